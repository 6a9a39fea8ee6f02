// The time a frame came off the network, as the stream pull hands it on: a
// reader that offers room for it gets it after the header, and a picture our
// RTSP session held while it probed keeps the time it came, not the time the
// probe let it go (a recording tells a slow camera's long steps from a
// clock's jump by it).
#include "controls/pull/stream_pull.h"

#include "platform/clock.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/peers/two_track_camera.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using pulltest::Send;
using qelmtest::kStateWaitMs;

// Our session holds a picture with no second one this long before it
// connects with it alone (the pull's least no-media limit).
constexpr int64_t kLonePictureHoldMs = 5000;

struct Read {
    int32_t headerLength = 0;
    ReceivedFrameHeader received{};
};

// The next video frame, read with a header buffer of headerRoom bytes.
bool ReadVideo(StreamPullControl& c, int32_t id, int32_t headerRoom, Read* out)
{
    static std::vector<uint8_t> buf(1u << 20);
    uint8_t header[32];
    std::memset(header, 0xAB, sizeof header);
    int32_t len = int32_t(buf.size());
    out->headerLength = headerRoom;
    if (c.ReadVideoFrame(id, id, buf.data(), &len, header, &out->headerLength) != 0)
        return false;
    std::memcpy(&out->received, header, sizeof out->received);
    return true;
}

// A camera that sends a picture every 6 s and nothing between: the probe
// holds its first picture 5 s, waiting for a second, and then hands it on.
TEST(StreamPullReceived, AHeldPictureKeepsTheTimeItCame)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    ASSERT_EQ(pictures.size(), 75u) << "ffmpeg made no test stream";
    std::atomic<int64_t> firstSentMs{0};
    pulltest::TwoTrackCamera cam(
        pictures,
        [&](int, size_t i) {
            if (i == 1)
                firstSentMs = qelm::SteadyMs();   // before the camera sends it
            return pulltest::Pace{1, 150, Send::kNothing}.At(i);
        },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    ASSERT_GT(cam.Peer().Port(), 0);
    StreamPullControl c;
    pulltest::Sink sink;
    pulltest::Advised adv(c, sink);
    int32_t id = 0;
    {
        qelmtest::ScopedEnv env("QELM2_RTSP_READER", "own");
        id = c.AddStream(cam.Peer().Url(), "", "", 1);
    }
    Read first;
    ASSERT_TRUE(pulltest::WaitFor([&] { return ReadVideo(c, id, sizeof(ReceivedFrameHeader), &first); },
                                  int(kLonePictureHoldMs) + kStateWaitMs))
        << "the first picture was not handed on";
    EXPECT_EQ(int32_t(sizeof(ReceivedFrameHeader)), first.headerLength);
    EXPECT_EQ(1, first.received.header.keyFrame);
    EXPECT_GE(first.received.receivedMs, firstSentMs.load()) << "received before it was sent";
    EXPECT_LT(first.received.receivedMs, firstSentMs.load() + kLonePictureHoldMs)
        << "the time the probe let it go, not the time it came: "
        << first.received.receivedMs - firstSentMs.load() << " ms after it was sent";

    // A reader that offers the header's 16 bytes gets those alone, as before.
    Read second;
    ASSERT_TRUE(pulltest::WaitFor([&] { return ReadVideo(c, id, sizeof(MediaFrameHeader), &second); },
                                  int(150 * pulltest::kPictureMs) + kStateWaitMs))
        << "the second picture was not handed on";
    EXPECT_EQ(int32_t(sizeof(MediaFrameHeader)), second.headerLength);
    EXPECT_NEAR(second.received.header.timeStamp - first.received.header.timeStamp, 150 * pulltest::kPictureMs, 1);
    uint8_t untouched[sizeof(int64_t)];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(0, std::memcmp(&second.received.receivedMs, untouched, sizeof untouched))
        << "bytes written past the 16 the reader offered";
    c.StopAll();
}

} // namespace
