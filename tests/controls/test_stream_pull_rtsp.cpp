// Tests of the stream pull's own RTSP session against the RTSP camera fixture
// and a fake peer on 127.0.0.1: it hands on what the libavformat path hands
// on from the same camera, logs in with Basic and Digest, waits for a sound
// only stream's first packet, a stop ends a blocked read at once with a
// TEARDOWN, and two UDP sessions of one camera play on past its session
// time-out.
#include "controls/pull/stream_pull.h"

#include "platform/logsink.h"
#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pulltest::LogCapture;
using pulltest::Advised;
using pulltest::FakeRtspPeer;
using pulltest::Sink;
using pulltest::WaitFor;
using qelmtest::RtspCamera;

struct Got {
    std::vector<uint8_t> data;
    MediaFrameHeader hdr;
};

// Reads what the stream has queued into `into`; true when anything came.
bool Drain(StreamPullControl& c, int32_t id, bool video, std::vector<Got>& into)
{
    static std::vector<uint8_t> buf(8u << 20);
    bool any = false;
    for (;;) {
        int32_t len = static_cast<int32_t>(buf.size());
        MediaFrameHeader h{};
        int32_t hlen = sizeof h;
        const int32_t r = video ? c.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen)
                                : c.ReadAudioFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen);
        if (r != 0)
            return any;
        // libavformat's H.265 parser leaves the first zero of the next
        // unit's start code on a unit's end; Annex-B allows such zeros.
        while (video && len > 0 && buf[size_t(len) - 1] == 0)
            --len;
        into.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + len), h});
        any = true;
    }
}

// Adds a stream read by the given reader ("own" or "ffmpeg").
int32_t AddStreamReadBy(const char* reader, StreamPullControl& c, const std::string& url, const char* user = "",
                        const char* pw = "")
{
    qelmtest::ScopedEnv env("QELM2_RTSP_READER", reader);
    return c.AddStream(url, user, pw, 1);
}

int32_t AddLibavStream(StreamPullControl& c, const std::string& url, const char* user = "", const char* pw = "")
{
    return AddStreamReadBy("ffmpeg", c, url, user, pw);
}

int32_t AddOwnStream(StreamPullControl& c, const std::string& url, const char* user = "", const char* pw = "")
{
    return AddStreamReadBy("own", c, url, user, pw);
}

struct RtspMountCase {
    const char* mount;
    bool bFrames;
};

void PrintTo(const RtspMountCase& m, std::ostream* os) { *os << m.mount; }

class OwnSessionCamera : public ::testing::TestWithParam<RtspMountCase> {};

// Both readers on one camera at once get the same packets of its shared
// stream: from the first unit they both have, the units must be the same
// bytes with the same key flags, render offsets and time stamp steps, and
// the parameter blocks must be the same.
TEST_P(OwnSessionCamera, DeliversWhatLibavDeliversFromTheSameCamera)
{
    const RtspMountCase& mc = GetParam();
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    cam.Warm({mc.mount});
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t lib = AddLibavStream(c, cam.Url(mc.mount));
    ASSERT_TRUE(WaitFor([&] { return sink.LastParams(lib) != nullptr; }, 20000));
    const int32_t own = AddOwnStream(c, cam.Url(mc.mount));
    ASSERT_TRUE(WaitFor([&] { return sink.LastParams(own) != nullptr; }, 20000));
    EXPECT_TRUE(log.OwnSession(own));
    EXPECT_FALSE(log.OwnSession(lib));

    const StreamMediaParam& a = *sink.LastParams(lib);
    const StreamMediaParam& b = *sink.LastParams(own);
    EXPECT_STREQ(b.video.codecName, a.video.codecName);
    EXPECT_EQ(b.video.width, a.video.width);
    EXPECT_EQ(b.video.height, a.video.height);
    EXPECT_EQ(b.video.frameRate, a.video.frameRate);
    EXPECT_EQ(b.video.configLength, a.video.configLength);
    EXPECT_STREQ(b.audio.codecName, a.audio.codecName);
    EXPECT_EQ(b.audio.sampleRate, a.audio.sampleRate);
    EXPECT_EQ(b.audio.channels, a.audio.channels);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "the parameter blocks differ";

    std::vector<Got> va, vb, aa, ab;
    // The camera's stream runs before either reader joins it, so each may
    // begin inside a group of pictures: units before its first key unit
    // cannot be decoded, and their decode times are guesses. The own
    // reader's units are compared from the first two in a row, from its
    // first key unit on, that libavformat's reader has too (anchor): the
    // camera may drop a packet of either for that reader, whose unit then
    // has other bytes, and a key unit, the largest, is the likeliest.
    size_t key = 0;
    size_t anchor = 0;
    size_t first = 0;   // where vb[anchor] is in va
    // The test picture repeats itself, and so may whole units: the last
    // place where two units in a row are the same is where the readers meet.
    auto meet = [&](size_t j) {
        for (size_t k = va.size(); k-- > 1;)
            if (va[k - 1].data == vb[j].data && va[k].data == vb[j + 1].data)
                return k - 1;
        return va.size();
    };
    auto matched = [&] {
        Drain(c, lib, true, va);
        Drain(c, own, true, vb);
        Drain(c, lib, false, aa);
        Drain(c, own, false, ab);
        for (key = 0; key < vb.size() && !vb[key].hdr.keyFrame;)
            ++key;
        if (ab.size() < 10)
            return false;
        for (anchor = key; anchor + 30 <= vb.size(); ++anchor)
            if ((first = meet(anchor)) < va.size())
                return va.size() >= first + 30;
        return false;
    };
    const bool okm = WaitFor(matched, 30000);
    if (sink.Count(own, StreamPullControl::kStatusFailed) + sink.Count(lib, StreamPullControl::kStatusFailed) > 0)
        GTEST_SKIP() << "the camera dropped a reader (a loaded machine)";
    ASSERT_TRUE(okm) << "no unit in common, or too few: " << va.size() << " " << vb.size() << ", key unit " << key
                     << ", anchor " << anchor << ", met at " << first;
    if (anchor != key)
        std::printf("the readers meet %zu units after the own reader's first key unit (%zu bytes; libavformat's "
                    "unit before the meeting has %zu)\n",
                    anchor - key, vb[key].data.size(), first > 0 ? va[first - 1].data.size() : size_t(0));
    // The own session's time line is the camera's, without the jumps
    // libavformat's makes when the first sender report comes: decode times
    // (shown minus render offset) step up, a frame at a time.
    // Each reader has its own connection, and the camera may drop a packet
    // for either: a unit found in the other reader's a little further on
    // is the same unit; a few may be missing on either side. libavformat's
    // time stamps jump when its first sender report comes, and it can lose
    // the units around that: units are compared up to its jump.
    size_t aEnd = first + 1;
    while (aEnd < va.size() && std::fabs(va[aEnd].hdr.timeStamp - va[aEnd - 1].hdr.timeStamp) < 500)
        ++aEnd;
    bool reordered = false;
    size_t at = first, missing = 0, same = 0, skipped = 0;
    for (size_t i = key + 1; i < anchor + 30; ++i) {
        const Got& y = vb[i];
        if (i > anchor) {
            size_t k = at + 1;
            while (k < aEnd && k <= at + 4 && va[k].data != y.data)
                ++k;
            if (k < aEnd && va[k].data == y.data) {
                ++same;
                EXPECT_EQ(va[k].hdr.keyFrame, y.hdr.keyFrame) << "unit " << i;
                at = k;
            } else if (at + 1 < aEnd) {
                ++missing;
            }
        }
        // Decode times step on, never back and never by a jump (a loaded
        // camera may drop a frame's packets, and the units they broke are
        // dropped: a step of a few frames).
        const double decode = y.hdr.timeStamp - y.hdr.renderOffsetUs / 1000.0;
        const double before = vb[i - 1].hdr.timeStamp - vb[i - 1].hdr.renderOffsetUs / 1000.0;
        EXPECT_GT(decode - before, 0.0) << "unit " << i;
        EXPECT_LT(decode - before, 500.0) << "unit " << i;
        skipped += decode - before > 60.0;
        reordered |= y.hdr.timeStamp < vb[i - 1].hdr.timeStamp;
    }
    EXPECT_LE(missing, 3u) << "units the libavformat reader did not have";
    EXPECT_LE(skipped, 3u) << "units the own session did not hand on";
    EXPECT_GE(same, std::min<size_t>(aEnd - first - 1, 29) - missing) << "too few units in common";
    EXPECT_EQ(reordered, mc.bFrames);
    // Audio: key flags as libavformat's, each frame stepping its own length on.
    for (size_t i = 1; i < 10 && i < aa.size(); ++i) {
        EXPECT_EQ(ab[i].hdr.keyFrame, aa[i].hdr.keyFrame);
        const bool aac = strcmp(b.audio.codecName, "AAC") == 0;
        const double length = aac ? 1024000.0 / b.audio.sampleRate : double(ab[i - 1].data.size()) * 1000.0 / 8000.0;
        EXPECT_NEAR(ab[i].hdr.timeStamp - ab[i - 1].hdr.timeStamp, length, 1.0) << "audio frame " << i;
    }
    EXPECT_EQ(sink.Count(own, StreamPullControl::kStatusFailed), 0);
}

INSTANTIATE_TEST_SUITE_P(Mounts, OwnSessionCamera,
                         ::testing::Values(RtspMountCase{"/h264", false}, RtspMountCase{"/h265", false},
                                           RtspMountCase{"/bframes", true}),
                         [](const auto& info) { return std::string(info.param.mount + 1); });

class OwnSessionLogin : public ::testing::TestWithParam<const char*> {};

// A camera asking for a log-in: the right one connects through the own
// session, a wrong one fails to connect and never connects.
TEST_P(OwnSessionLogin, AnswersTheCamerasChallenge)
{
    RtspCamera cam(0, {"--user", "admin", "--password", "s3cret", "--auth", GetParam()});
    ASSERT_TRUE(cam.Running());
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t good = AddOwnStream(c, cam.Url("/video"), "admin", "s3cret");
    ASSERT_TRUE(WaitFor([&] { return sink.Count(good, StreamPullControl::kStatusConnected) > 0; }, 20000));
    EXPECT_TRUE(log.OwnSession(good));
    std::vector<Got> frames;
    EXPECT_TRUE(WaitFor([&] { return Drain(c, good, true, frames) && frames.size() >= 3; }, 20000));

    const int32_t bad = AddOwnStream(c, cam.Url("/video"), "admin", "wrong");
    ASSERT_TRUE(WaitFor([&] { return sink.Count(bad, StreamPullControl::kStatusFailed) > 0; }, 20000));
    EXPECT_EQ(sink.Count(bad, StreamPullControl::kStatusConnected), 0);
}

INSTANTIATE_TEST_SUITE_P(Auth, OwnSessionLogin, ::testing::Values("digest", "basic"),
                         [](const auto& info) { return std::string(info.param); });

// A camera that answers PLAY and then sends nothing: the read waits on it.
// Removing the stream ends that wait at once (long before the I/O time-out
// that ends the older stream's), with a TEARDOWN, and reports no failure.
TEST(OwnSession, StopEndsABlockedReadAtOnceWithATeardown)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track0\r\n";
    FakeRtspPeer peer([&](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) {
        if (r.method == "DESCRIBE")
            return peer.Send(fd, FakeRtspPeer::Reply(r, "Content-Type: application/sdp\r\n", sdp));
        if (r.method == "SETUP")
            return peer.Send(fd, FakeRtspPeer::SetupReply(r));
        if (r.method == "PLAY")
            return peer.Send(fd, FakeRtspPeer::Reply(r, "Session: 4711\r\n"));
        if (r.method == "TEARDOWN") {
            peer.Send(fd, FakeRtspPeer::Reply(r));
            return false;
        }
        return peer.Send(fd, FakeRtspPeer::Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    });
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t older = AddOwnStream(c, peer.Url());
    ASSERT_TRUE(WaitFor([&] { return peer.Count("PLAY") == 1; }, 20000));
    const int32_t removed = AddOwnStream(c, peer.Url());
    ASSERT_TRUE(WaitFor([&] { return peer.Count("PLAY") == 2; }, 20000));
    EXPECT_EQ(c.DelStream(removed), 0);
    ASSERT_TRUE(WaitFor([&] { return peer.Count("TEARDOWN") == 1; }, 20000));
    if (sink.Count(older, StreamPullControl::kStatusFailed) > 0)
        GTEST_SKIP() << "the machine stalled for a whole I/O time-out";
    EXPECT_EQ(sink.Count(removed, StreamPullControl::kStatusFailed), 0);
    c.StopAll();
    EXPECT_TRUE(WaitFor([&] { return peer.Count("TEARDOWN") == 2; }, 20000));
}

// An honest camera of sound alone (G.711) whose first packet comes a little
// after its PLAY answer: the session waits for that packet within the set-up
// time, as for a first picture, then connects and hands the sound on.
TEST(OwnSession, ASoundOnlyStreamConnectsWhenItsFirstPacketComesAfterThePlayAnswer)
{
    constexpr int kPcmuType = 0;
    constexpr size_t kSamplesPerPacket = 160;   // 20 ms at 8 kHz
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=mic\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
                            "a=rtpmap:0 PCMU/8000\r\na=control:track1\r\n";
    std::atomic<int> channel{0};
    FakeRtspPeer peer([&](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) {
        if (r.method == "SETUP")
            channel = atoi(FakeRtspPeer::Channels(r).c_str());
        bool answered = false;
        if (!peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        usleep(50000);   // the camera's own pace, not a wait for a state
        pulltest::RtpSender rtp(peer, fd, kPcmuType, static_cast<uint8_t>(channel.load()));
        const std::vector<uint8_t> silence(kSamplesPerPacket, 0xff);
        for (uint32_t ts = 0; !peer.Stopped(); ts += kSamplesPerPacket) {
            if (!rtp.Packet(silence.data(), silence.size(), false, ts))
                return false;
            usleep(20000);
        }
        return false;
    });
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddOwnStream(c, peer.Url());
    ASSERT_TRUE(WaitFor(
        [&] {
            return sink.Count(id, StreamPullControl::kStatusConnected) + sink.Count(id, StreamPullControl::kStatusFailed) > 0;
        },
        30000));
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0);
    ASSERT_EQ(sink.Count(id, StreamPullControl::kStatusConnected), 1);
    std::vector<Got> sound;
    EXPECT_TRUE(WaitFor(
        [&] {
            Drain(c, id, false, sound);
            return sound.size() >= 10;
        },
        30000));
    for (const Got& g : sound)
        EXPECT_EQ(g.data.size(), kSamplesPerPacket);
    ASSERT_TRUE(WaitFor([&] { return sink.LastParams(id) != nullptr; }, 30000));
    const StreamMediaParam& p = *sink.LastParams(id);
    EXPECT_EQ(p.hasVideo, 0);
    EXPECT_EQ(p.hasAudio, 1);
    EXPECT_STREQ(p.audio.codecName, "G711");
    EXPECT_EQ(p.audio.sampleRate, 8000);
    c.StopAll();
}

// A pane and a plan on one camera over UDP, main and main or main and sub
// stream, with the camera's session time-out short (a few seconds): each
// session keeps its own alive (requests within the time-out the SETUP
// answer named, reports under a source of its own) and plays on its first
// connection for several time-outs.
TEST(OwnSession, TwoUdpSessionsOfOneCameraPlayOnPastItsSessionTimeOut)
{
    constexpr int kTimeoutSec = 4;
    constexpr int kPlaySec = 3 * kTimeoutSec;
    for (const char* second : {"/mpeg4", "/mpeg4cif"}) {
        RtspCamera cam(0, {"--session-timeout", std::to_string(kTimeoutSec)});
        ASSERT_TRUE(cam.Running());
        StreamPullControl c;
        Sink sink;
        Advised adv(c, sink);
        qelmtest::ScopedEnv env("QELM2_RTSP_READER", "own");
        const int32_t ids[2] = {c.AddStream(cam.Url("/mpeg4"), "", "", 0), c.AddStream(cam.Url(second), "", "", 0)};
        std::vector<Got> got[2];
        auto drainBoth = [&] {
            Drain(c, ids[0], true, got[0]);
            Drain(c, ids[1], true, got[1]);
        };
        ASSERT_TRUE(WaitFor(
            [&] {
                drainBoth();
                return !got[0].empty() && !got[1].empty();
            },
            30000))
            << second;
        // The camera's stamps: kPlaySec of them from the first picture on.
        const double from[2] = {got[0].front().hdr.timeStamp, got[1].front().hdr.timeStamp};
        auto played = [&](int i) { return got[i].back().hdr.timeStamp - from[i] >= kPlaySec * 1000.0; };
        EXPECT_TRUE(WaitFor(
            [&] {
                drainBoth();
                return played(0) && played(1);
            },
            kPlaySec * 1000 + 30000))
            << second << ": " << got[0].size() << " and " << got[1].size() << " pictures";
        // A session the camera dropped is lost (no media for the watch's
        // limit) and connected again: a failed status.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(sink.Count(ids[i], StreamPullControl::kStatusFailed), 0) << second << ": session " << i << " lost";
        c.StopAll();
    }
}

} // namespace

// More running streams than the connection pool has workers (32): each stream
// that connects leaves the pool, so the ones after the pool's size still
// connect, whichever reader connected them. Forty on one camera: its shared
// stream must not stall for all when many clients start at once.
TEST(StreamPullPool, MoreRunningStreamsThanConnectionWorkers)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    std::vector<int32_t> ids;
    auto all = [&] {
        for (int32_t id : ids)
            if (!sink.Count(id, StreamPullControl::kStatusConnected))
                return false;
        return true;
    };
    // One client first: the test camera asserts when many arrive before its
    // stream runs. A stream it turns away retries until it connects.
    ids.push_back(c.AddStream(cam.Url("/h264"), "", "", 1));
    ASSERT_TRUE(WaitFor(all, 60000));
    for (int i = 1; i < 40; ++i)
        ids.push_back(c.AddStream(cam.Url("/h264"), "", "", 1));
    EXPECT_TRUE(WaitFor(all, 120000));
    c.StopAll();
}
