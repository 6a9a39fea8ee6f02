// Tests of the stream pull control against misbehaving RTSP peers on
// 127.0.0.1: what a peer announces or sends must not decide how much memory a
// connection takes, and the pull must fail or go on cleanly.
#include "controls/media_limits.h"
#include "controls/pull/stream_pull.h"
#include "controls/pull/stream_shaper.h"
#include "platform/logsink.h"
#include "tests/controls/avi_test_util.h"
#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"
#include "tests/controls/slow_camera.h"
#include "tests/controls/stream_pull_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pulltest::Advised;
using pulltest::LogCapture;
using pulltest::RtpSender;
using pulltest::Sink;
using pulltest::WaitFor;

long StatusKb(const char* key)
{
    long kb = -1;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, key, strlen(key)) == 0)
                kb = atol(line + strlen(key));
        fclose(f);
    }
    return kb;
}

// How far the process's resident memory peaks above where it was when this
// object was made (the kernel's peak is reset then, where it allows it).
class PeakGrowth {
public:
    PeakGrowth()
    {
        bool reset = false;
        if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
            reset = fputs("5", f) >= 0;
            reset = fclose(f) == 0 && reset;
        }
        m_base = reset ? StatusKb("VmRSS:") : StatusKb("VmHWM:");
    }
    long Mb() const { return std::max(0L, StatusKb("VmHWM:") - m_base) / 1024; }

private:
    long m_base;
};

using pulltest::FakeRtspPeer;
using Request = FakeRtspPeer::Request;

using pulltest::kVideoSdp;
using pulltest::SlowCamera;
using pulltest::ThreeSecondsOfPictures;

// A peer announcing a session description of 2 GB and sending it as fast as
// the client takes it: the attempt fails without the memory, and says so.
TEST(StreamPullLimits, AHugeSessionDescriptionFailsTheAttemptWithoutTakingTheMemory)
{
    FakeRtspPeer peer([](FakeRtspPeer& peer, int fd, const Request& r) {
        if (r.method == "OPTIONS")
            return peer.Send(fd, FakeRtspPeer::Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
        if (r.method != "DESCRIBE")
            return peer.Send(fd, FakeRtspPeer::Reply(r));
        const size_t announced = 2000000000;   // fits the client's int
        if (!peer.Send(fd, "RTSP/1.0 200 OK\r\nCSeq: " + r.cseq +
                               "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(announced) +
                               "\r\n\r\n"))
            return false;
        std::vector<char> body(1 << 20, 'v');
        for (size_t sent = 0; sent < announced && peer.Send(fd, body.data(), body.size()); sent += body.size()) {
        }
        return false;
    });
    ASSERT_GT(peer.Port(), 0);
    PeakGrowth growth;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    int32_t id = c.AddStream(peer.Url(), "", "", 1);
    ASSERT_TRUE(WaitFor([&] { return sink.Count(id, StreamPullControl::kStatusFailed) > 0; }, 30000));
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusConnected), 0);
    EXPECT_GE(peer.Count("DESCRIBE"), 1);
    c.DelStream(id);
    EXPECT_LT(growth.Mb(), 100) << "a connection attempt took the memory the peer announced";
}

// A description of thousands of media sections: a few streams are taken
// (each one is set up with the peer and probed), not thousands.
TEST(StreamPullLimits, ThousandsOfMediaSectionsTakeOnlyAFewStreams)
{
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=many\r\nt=0 0\r\n";
    for (int i = 0; i < 5000; ++i)
        sdp += "m=" + std::string(i % 5 ? "video" : "application") + " 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
               "a=control:track" + std::to_string(i) + "\r\n";
    FakeRtspPeer peer([&sdp](FakeRtspPeer& peer, int fd, const Request& r) {
        if (r.method == "DESCRIBE")
            return peer.Send(fd, FakeRtspPeer::Reply(r, "Content-Type: application/sdp\r\n", sdp));
        if (r.method == "SETUP")
            return peer.Send(fd, FakeRtspPeer::SetupReply(r));
        if (r.method == "PLAY") {
            peer.Send(fd, FakeRtspPeer::Reply(r, "Session: 4711\r\n"));
            return false;   // and no media
        }
        return peer.Send(fd, FakeRtspPeer::Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    });
    ASSERT_GT(peer.Port(), 0);
    PeakGrowth growth;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    int32_t id = c.AddStream(peer.Url(), "", "", 1);
    ASSERT_TRUE(WaitFor([&] { return sink.Count(id, StreamPullControl::kStatusFailed) > 0; }, 60000));
    c.DelStream(id);
    EXPECT_GE(peer.Count("SETUP"), 1);
    EXPECT_LE(peer.Count("SETUP"), int(StreamPullControl::kMaxMediaStreams));
    EXPECT_LT(growth.Mb(), 100);
}


// A camera whose one picture is a slice in fragments that go on for 70 MB
// before they end. That unit is dropped and logged, nothing over the limit
// reaches the readers, and the pictures after it still do.
TEST(StreamPullLimits, FragmentsThatNeverEndAreDroppedAndTheStreamGoesOn)
{
    const std::string file = avitest::Streams::Get().H264(3);
    ASSERT_FALSE(file.empty()) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> aus = mp4test::SplitStream(file, "h264");
    ASSERT_EQ(aus.size(), 75u);
    const std::string& sdp = kVideoSdp;
    FakeRtspPeer peer([&](FakeRtspPeer& peer, int fd, const Request& r) {
        bool answered = false;
        if (!peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        RtpSender rtp(peer, fd);
        uint32_t ts = 0;
        for (size_t i = 0; i < 25; ++i, ts += 3600)
            if (!rtp.AccessUnit(aus[i].data, ts))
                return false;
        std::vector<uint8_t> piece(60000, 0xFF);   // as large as interleaved packets go
        piece[0] = 0x5C;                            // FU-A of a non-IDR slice
        const size_t pieces = (70u << 20) / piece.size();
        for (size_t k = 0; k < pieces; ++k) {
            piece[1] = static_cast<uint8_t>((k == 0 ? 0x80 : 0) | (k + 1 == pieces ? 0x40 : 0) | 1);
            if (!rtp.Packet(piece.data(), piece.size(), k + 1 == pieces, ts))
                return false;
        }
        ts += 3600;
        for (size_t i = 25; i < aus.size(); ++i, ts += 3600)
            if (!rtp.AccessUnit(aus[i].data, ts))
                return false;
        while (!peer.Stopped())
            usleep(20000);
        return false;
    });
    ASSERT_GT(peer.Port(), 0);

    std::mutex logLock;
    std::vector<std::string> log;
    qelm::SetPlatformLogSink([&](int, const std::string& line) {
        std::lock_guard<std::mutex> g(logLock);
        log.push_back(line);
    });
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    int32_t id = c.AddStream(peer.Url(), "", "", 1);
    std::vector<uint8_t> buf(2 * qelm::AccessUnitAssembler::kMaxAccessUnit);
    int frames = 0, tooLarge = 0;
    WaitFor(
        [&] {
            int32_t len = static_cast<int32_t>(buf.size());
            MediaFrameHeader h{};
            int32_t hlen = sizeof h;
            int32_t r = c.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen);
            frames += r == 0;
            tooLarge += r == -3;
            return frames >= 60;
        },
        180000);   // 70 MB through libav's parser takes seconds under the sanitizers
    c.DelStream(id);
    qelm::SetPlatformLogSink({});
    EXPECT_EQ(tooLarge, 0) << "a unit over the limit was queued";
    EXPECT_GE(frames, 60) << "the pictures after the long unit did not come";
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0);
    std::lock_guard<std::mutex> g(logLock);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("access unit of over") != std::string::npos && l.find("dropped") != std::string::npos;
    }));
}

struct ReaderCase {
    const char* name;
    bool libav;   // QELM2_RTSP_READER=ffmpeg: libavformat reads the stream
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class StreamPullEndlessMessage : public ::testing::TestWithParam<ReaderCase> {};

// A camera that streams honest video, then starts an answer inside the stream
// whose header never ends: the attempt ends once the message is over what
// the reader takes (the connection is shut on bytes not yet read), and the
// stream is tried again after the back-off. Our session read on, dropping
// what came, and libavformat a byte a call, until no media had come for the
// I/O time-out.
TEST_P(StreamPullEndlessMessage, EndsTheAttemptOnItsSize)
{
    const std::string file = avitest::Streams::Get().H264(3);
    ASSERT_FALSE(file.empty()) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> aus = mp4test::SplitStream(file, "h264");
    ASSERT_FALSE(aus.empty());
    const std::string& sdp = kVideoSdp;
    constexpr size_t kEndless = size_t(64) << 20;
    std::atomic<bool> seen{false};   // the test saw the stream connected
    std::atomic<int> plays{0};
    std::mutex lock;
    std::vector<FakeRtspPeer::Fed> fed;
    FakeRtspPeer peer([&](FakeRtspPeer& peer, int fd, const Request& r) {
        bool answered = false;
        if (!peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        const bool first = plays++ == 0;
        RtpSender rtp(peer, fd);
        uint32_t ts = 0;
        for (size_t i = 0; !peer.Stopped() && (!first || !seen); ++i, ts += 3600) {
            if (!rtp.AccessUnit(aus[i % aus.size()].data, ts))
                return false;
            usleep(40000);   // the camera's own pace
        }
        if (!first)
            return false;
        std::string lines;
        while (lines.size() < (64u << 10))
            lines += "X-Filler: " + std::string(100, 'a') + "\r\n";
        FakeRtspPeer::Fed f;
        if (peer.Send(fd, "RTSP/1.0 200 OK\r\nCSeq: 7\r\n"))
            f = peer.Feed(fd, lines, kEndless);
        std::lock_guard g(lock);
        fed.push_back(f);
        return false;
    });
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    if (GetParam().libav)
        setenv("QELM2_RTSP_READER", "ffmpeg", 1);
    const int32_t id = c.AddStream(peer.Url(), "", "", 1);
    unsetenv("QELM2_RTSP_READER");
    ASSERT_TRUE(WaitFor([&] { return sink.Count(id, StreamPullControl::kStatusConnected) > 0; }, 30000));
    seen = true;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard g(lock);
            return !fed.empty();
        },
        60000));
    EXPECT_TRUE(WaitFor([&] { return plays.load() >= 2; }, 30000)) << "not tried again";
    c.DelStream(id);
    std::lock_guard g(lock);
    EXPECT_TRUE(fed[0].reset) << "the reader took all " << fed[0].sent << " bytes it was sent";
    // Past the message's bound, only what the two sockets' buffers held.
    EXPECT_LT(fed[0].sent, kEndless / 4) << "the endless message was read on";
    EXPECT_EQ(log.Count("stream " + std::to_string(id) + ": a message inside the stream"), 1);
}

INSTANTIATE_TEST_SUITE_P(Readers, StreamPullEndlessMessage,
                         ::testing::Values(ReaderCase{"OwnSession", false}, ReaderCase{"Libavformat", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound on what one step of libavformat's may read leaves the largest
// picture the pull takes whole: one of nearly 4 MB in 1400-byte packets, a
// few checks of the interrupt callback each, read by libavformat, comes
// through with the pictures around it.
TEST(StreamPullLimits, LibavformatReadsTheLargestPictureWhole)
{
    const std::string file = avitest::Streams::Get().H264(3);
    ASSERT_FALSE(file.empty()) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> aus = mp4test::SplitStream(file, "h264");
    ASSERT_EQ(aus.size(), 75u);
    const std::string& sdp = kVideoSdp;
    constexpr size_t kLarge = qelm::AccessUnitAssembler::kMaxAccessUnit - (64u << 10);
    FakeRtspPeer peer([&](FakeRtspPeer& peer, int fd, const Request& r) {
        bool answered = false;
        if (!peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        RtpSender rtp(peer, fd);
        uint32_t ts = 0;
        for (size_t i = 0; i < aus.size() && !peer.Stopped(); ++i, ts += 3600) {
            if (i == 25) {   // a non-IDR slice of kLarge bytes, in its own time stamp
                std::vector<uint8_t> large = {0, 0, 0, 1, 0x41};
                large.resize(kLarge, 0x5A);
                if (!rtp.AccessUnit(large, ts))
                    return false;
                ts += 3600;
            }
            if (!rtp.AccessUnit(aus[i].data, ts))
                return false;
            usleep(20000);   // the camera's own pace
        }
        while (!peer.Stopped())
            usleep(20000);
        return false;
    });
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    setenv("QELM2_RTSP_READER", "ffmpeg", 1);
    const int32_t id = c.AddStream(peer.Url(), "", "", 1);
    unsetenv("QELM2_RTSP_READER");
    std::vector<uint8_t> buf(qelm::AccessUnitAssembler::kMaxAccessUnit);
    int frames = 0;
    size_t largest = 0;
    WaitFor(
        [&] {
            int32_t len = static_cast<int32_t>(buf.size());
            MediaFrameHeader h{};
            int32_t hlen = sizeof h;
            if (c.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen) == 0) {
                ++frames;
                largest = std::max(largest, size_t(len));
            }
            return frames >= 60 && largest >= kLarge;
        },
        60000);
    c.DelStream(id);
    EXPECT_GE(largest, kLarge) << "the large picture did not come whole";
    EXPECT_GE(frames, 60);
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0);
}

// Reads the stream's pictures until it connected and 5 came, within ms.
bool ConnectsAndDelivers(StreamPullControl& c, Sink& sink, int32_t id, int ms)
{
    std::vector<uint8_t> buf(qelm::AccessUnitAssembler::kMaxAccessUnit);
    int frames = 0;
    return WaitFor(
        [&] {
            int32_t len = static_cast<int32_t>(buf.size());
            MediaFrameHeader h{};
            int32_t hlen = sizeof h;
            frames += c.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen) == 0;
            return sink.Count(id, StreamPullControl::kStatusConnected) > 0 && frames >= 5;
        },
        ms);
}

// A camera (or a busy machine) answering each request of the session's set-up
// in 1.5 s: each answer comes well within the I/O time-out, the set-up as a
// whole takes longer than it. The pull connects and delivers, with no failure.
TEST(StreamPullLimits, ACameraSlowToAnswerEachRequestStillConnects)
{
    const std::vector<mp4test::Frame> aus = ThreeSecondsOfPictures();
    ASSERT_FALSE(aus.empty()) << "ffmpeg made no test stream";
    SlowCamera cam(aus, [](const std::string&) { return 1500; });
    ASSERT_GT(cam.Peer().Port(), 0);

    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = c.AddStream(cam.Peer().Url(), "", "", 1);
    EXPECT_TRUE(ConnectsAndDelivers(c, sink, id, 60000));
    c.DelStream(id);
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0) << "the slow set-up was given up";
    EXPECT_EQ(cam.Peer().Count("PLAY"), 1) << "one set-up, not a retry";
}

// A camera whose first answer to DESCRIBE waits for its stream to be built
// (seconds on a busy camera): any answer inside the set-up time connects at
// the first attempt, with either reader; one past it fails the attempt, at
// the set-up time and not before, and the log says the time ran out. The
// cases run side by side.
TEST(StreamPullLimits, ASlowDescribeConnectsWithinTheSetupTime)
{
    struct Case {
        int describeMs;
        bool libav;
        bool connects;
    };
    const Case cases[] = {
        {6000, false, true}, {19000, false, true}, {21000, false, false},
        {6000, true, true},  {19000, true, true},  {21000, true, false},
    };
    const std::vector<mp4test::Frame> aus = ThreeSecondsOfPictures();
    ASSERT_FALSE(aus.empty()) << "ffmpeg made no test stream";
    std::vector<std::unique_ptr<SlowCamera>> cams;
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    std::vector<int32_t> ids;
    const auto added = std::chrono::steady_clock::now();
    for (const Case& k : cases) {
        const int ms = k.describeMs;
        cams.push_back(std::make_unique<SlowCamera>(aus, [ms](const std::string& m) { return m == "DESCRIBE" ? ms : 0; }));
        ASSERT_GT(cams.back()->Peer().Port(), 0);
        if (k.libav)
            setenv("QELM2_RTSP_READER", "ffmpeg", 1);
        ids.push_back(c.AddStream(cams.back()->Peer().Url(), "", "", 1));
        unsetenv("QELM2_RTSP_READER");
    }
    std::vector<std::chrono::steady_clock::duration> failedAt(ids.size());
    WaitFor(
        [&] {
            bool all = true;
            for (size_t i = 0; i < ids.size(); ++i) {
                const bool failed = sink.Count(ids[i], StreamPullControl::kStatusFailed) > 0;
                if (failed && failedAt[i].count() == 0)
                    failedAt[i] = std::chrono::steady_clock::now() - added;
                all &= cases[i].connects ? sink.Count(ids[i], StreamPullControl::kStatusConnected) > 0 : failed;
            }
            return all;
        },
        90000);
    for (size_t i = 0; i < ids.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(std::string(k.libav ? "libavformat" : "own session") + ", DESCRIBE answered after " +
                     std::to_string(k.describeMs) + " ms");
        if (k.connects) {
            EXPECT_TRUE(ConnectsAndDelivers(c, sink, ids[i], 30000));
            EXPECT_EQ(sink.Count(ids[i], StreamPullControl::kStatusFailed), 0);
            EXPECT_EQ(cams[i]->Peer().Count("DESCRIBE"), 1) << "one attempt";
            EXPECT_EQ(cams[i]->Peer().Count("PLAY"), 1);
        } else {
            // A load can only make the failure later.
            EXPECT_GT(failedAt[i].count(), 0) << "never given up";
            EXPECT_GE(failedAt[i], std::chrono::milliseconds(19500)) << "given up before the set-up time";
            EXPECT_EQ(sink.Count(ids[i], StreamPullControl::kStatusConnected), 0);
            EXPECT_EQ(cams[i]->Peer().Count("PLAY"), 0);
            const std::string failed = "stream " + std::to_string(ids[i]) + " open failed: ";
            EXPECT_EQ(log.Count(failed + (k.libav ? "the set-up time (20 s) ran out" : "DESCRIBE not answered in time")), 1)
                << log.Text();
        }
    }
    for (int32_t id : ids)
        c.DelStream(id);
}

// The cap refuses blocks no real stream needs and leaves room for those a
// 4K or 8K stream does.
TEST(MediaAllocationCap, RefusesHugeBlocksAndStillDecodesA4KKeyFrame)
{
    qelm::LimitMediaAllocations();
    for (size_t n : {qelm::kMaxMediaAllocation + 1, size_t(2000000000)}) {
        void* p = av_malloc(n);
        EXPECT_EQ(p, nullptr) << n;
        av_free(p);
    }
    uint8_t* planes[4] = {};
    int strides[4] = {};
    EXPECT_GT(av_image_alloc(planes, strides, 7680, 4320, AV_PIX_FMT_YUV420P, 1), 0) << "an 8K YUV snapshot";
    av_freep(&planes[0]);

    const std::string file = avitest::Streams::Get().Make(
        "uhd.h264", "-f lavfi -i testsrc2=size=3840x2160:rate=25 -frames:v 1 -c:v libx264 -preset ultrafast "
                    "-pix_fmt yuv420p -f h264");
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> frame = mp4test::ReadFile(file);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(frame.size())), 0);
    memcpy(pkt->data, frame.data(), frame.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    avcodec_send_packet(ctx, nullptr);
    EXPECT_EQ(avcodec_receive_frame(ctx, f), 0);
    EXPECT_EQ(f->width, 3840);
    EXPECT_EQ(f->height, 2160);
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

} // namespace
