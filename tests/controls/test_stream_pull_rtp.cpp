// Tests of the stream pull, both readers, against cameras on 127.0.0.1 whose
// RTP is odd: numbering that jumps once or runs over both tracks plays at the
// camera's rate, packets that give no picture make the stream count as lost,
// be reconnected and say so once, and video that starts late or comes a
// picture every few seconds plays on one connection.
#include "controls/pull/stream_pull.h"

#include "controls/pull/rtsp_session.h"
#include "controls/pull/stream_shaper.h"

#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"
#include "tests/peers/two_track_camera.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using pulltest::Advised;
using pulltest::FakeRtspPeer;
using pulltest::LogCapture;
using pulltest::RtpSender;
using pulltest::Send;
using pulltest::Sink;
using pulltest::TwoTrackCamera;
using pulltest::kPictureMs;
using pulltest::kSoundPerPicture;
using qelmtest::kStateWaitMs;

constexpr int kSetupMs = 20000;   // the pull's set-up time, the first picture's limit

// The device page's protocol: RTP over the RTSP connection, or over UDP.
enum PullTransport : int32_t { kUdp = 0, kTcp = 1 };

int32_t AddStreamReadBy(const char* reader, StreamPullControl& c, const std::string& url, PullTransport transport = kTcp)
{
    qelmtest::ScopedEnv env("QELM2_RTSP_READER", reader);
    return c.AddStream(url, "", "", transport);
}

// The pictures and sound frames a stream hands on, by the camera's picture
// they belong to (from the time stamps, the first one handed on being 0).
struct Taken {
    std::set<long> pictures;
    size_t count = 0;   // pictures, over every connection
    size_t keep = 0;    // the first so many pictures are kept whole in units
    std::vector<std::pair<double, std::vector<uint8_t>>> units;   // stamp, bytes
    size_t sound = 0;
    bool haveFirst = false;
    double first = 0;

    void Drain(StreamPullControl& c, int32_t id)
    {
        pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader& h, const uint8_t* d, int32_t len) {
            if (!video) {
                ++sound;
                return;
            }
            ++count;
            if (units.size() < keep)
                units.emplace_back(h.timeStamp, std::vector<uint8_t>(d, d + len));
            if (!haveFirst)
                first = h.timeStamp, haveFirst = true;
            pictures.insert(std::lround((h.timeStamp - first) / kPictureMs));
        });
    }
    // Of the camera's pictures from..to-1, how many were handed on.
    size_t Within(long from, long to) const
    {
        return size_t(std::distance(pictures.lower_bound(from), pictures.lower_bound(to)));
    }
};

// The H.264 pictures a unit holds: its slices that begin a picture
// (first_mb_in_slice 0, the first bit after the NAL header).
size_t PicturesIn(const std::vector<uint8_t>& unit)
{
    size_t n = 0;
    for (const auto& [p, len] : qelm::SplitAnnexB(unit.data(), unit.size())) {
        const int type = p[0] & 0x1f;
        n += len > 1 && (type == 1 || type == 5) && (p[1] & 0x80) != 0;
    }
    return n;
}

struct NumberingCase {
    const char* name;
    const char* reader;   // QELM2_RTSP_READER
    PullTransport transport;
    uint16_t jump;        // where the video's numbering jumps, half-way; 0: none
    bool oneCounter;      // video and sound numbered by one counter
};

void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.name; }

class StreamPullNumbering : public ::testing::TestWithParam<NumberingCase> {};

// A camera whose video numbering jumps forward half-way through its 100
// pictures (by more than half the numbers, so that its packets look late; or
// by nearly all, so that they look a little late), or whose video and sound
// share one counter: the pull stays connected and hands on at least 90 % of
// those pictures, and of the 50 after the jump (so the picture comes back
// within 2 s of it), and of their sound.
TEST_P(StreamPullNumbering, PlaysAtTheCamerasRate)
{
    const NumberingCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    const size_t half = pictures.size() / 2;
    TwoTrackCamera cam(
        pictures, [](int, size_t) { return Send::kPicture; },
        [&](size_t i, RtpSender& video, RtpSender& audio) {
            if (i == 0 && k.oneCounter)
                audio.ShareCounter(video);
            if (i == half && k.jump)
                video.JumpSequence(k.jump);
        });
    ASSERT_GT(cam.Peer().Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy(k.reader, c, cam.Peer().Url(), k.transport);
    Taken taken;
    const long all = long(pictures.size());
    const auto played = [&] {
        taken.Drain(c, id);
        return taken.Within(0, all) >= pictures.size() * 9 / 10 && taken.Within(long(half), all) >= half * 9 / 10;
    };
    // The camera goes on after its 100 pictures: those later ones do not count.
    EXPECT_TRUE(qelmtest::WaitFor(played, kStateWaitMs))
        << taken.Within(0, all) << " of the first " << all << " pictures handed on, " << taken.Within(long(half), all)
        << " of the " << half << " after the jump; " << taken.sound << " sound frames; " << cam.Sent() << " sent";
    ASSERT_TRUE(qelmtest::WaitFor([&] { return cam.Done(); }, kStateWaitMs));
    taken.Drain(c, id);
    EXPECT_GE(taken.sound, pictures.size() * kSoundPerPicture * 9 / 10);
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0) << "the stream was lost";
    c.StopAll();
}

INSTANTIATE_TEST_SUITE_P(Cameras, StreamPullNumbering,
                         ::testing::Values(NumberingCase{"own_jump_looks_late", "own", kTcp, 40000, false},
                                           NumberingCase{"own_jump_looks_a_little_late", "own", kTcp, 65000, false},
                                           NumberingCase{"own_one_counter", "own", kTcp, 0, true},
                                           NumberingCase{"ffmpeg_jump_looks_late", "ffmpeg", kTcp, 40000, false},
                                           NumberingCase{"ffmpeg_one_counter", "ffmpeg", kTcp, 0, true},
                                           NumberingCase{"udp_jump_looks_late", "own", kUdp, 40000, false},
                                           NumberingCase{"udp_jump_looks_a_little_late", "own", kUdp, 65000, false},
                                           NumberingCase{"udp_jump_ahead", "own", kUdp, 2000, false},
                                           NumberingCase{"udp_one_counter", "own", kUdp, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class StreamPullZeroStamp : public ::testing::TestWithParam<const char*> {};

// A camera whose video stamps start at 0 and whose PLAY names no first
// stamp: each of its first pictures is handed on alone, a picture time after
// the one before (libavformat takes a first stamp of 0 for none, and stamps
// the second picture 0 as well).
TEST_P(StreamPullZeroStamp, HandsOnEachPictureAlone)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    ASSERT_FALSE(pictures.empty()) << "ffmpeg made no test stream";
    TwoTrackCamera cam(
        pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {});
    cam.StartVideoAt(0);
    ASSERT_GT(cam.Peer().Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy(GetParam(), c, cam.Peer().Url());
    Taken taken;
    taken.keep = 10;
    ASSERT_TRUE(qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return taken.units.size() >= taken.keep;
        },
        kStateWaitMs))
        << taken.count << " pictures handed on";
    for (size_t i = 0; i < taken.units.size(); ++i) {
        EXPECT_EQ(PicturesIn(taken.units[i].second), 1u) << "unit " << i;
        if (i > 0) {
            EXPECT_NEAR(taken.units[i].first - taken.units[i - 1].first, kPictureMs, 1) << "unit " << i;
        }
    }
    c.StopAll();
}

INSTANTIATE_TEST_SUITE_P(Cameras, StreamPullZeroStamp, ::testing::Values("own", "ffmpeg"),
                         [](const auto& info) { return std::string(info.param); });

struct LossCase {
    const char* name;
    const char* reader;
    size_t goodFirst;   // pictures the first connection sends before the rest
    Send rest;          // what it sends then, and later connections throughout...
    bool recovers;      // ... unless the camera plays honestly again from its second
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class StreamPullNoPicture : public ::testing::TestWithParam<LossCase> {};

// A camera whose packets give no picture while its sound goes on (pieces
// that make no unit, or units of junk under a key picture's header, which
// are units but no pictures): the stream counts as lost after the no-media
// limit and is tried again, and the log says why once, however many attempts
// fail for the same reason.
TEST_P(StreamPullNoPicture, IsReconnectedAndSaysWhyOnce)
{
    const LossCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    ASSERT_FALSE(pictures.empty()) << "ffmpeg made no test stream";
    TwoTrackCamera cam(
        pictures,
        [&](int connection, size_t i) {
            if (connection > 1)
                return k.recovers ? Send::kPicture : k.rest;
            return i <= k.goodFirst ? Send::kPicture : k.rest;
        },
        [](size_t, RtpSender&, RtpSender&) {});
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy(k.reader, c, peer.Url());
    Taken taken;
    const auto reconnected = [&] {
        taken.Drain(c, id);
        // Played again, or two attempts after the first ended.
        return k.recovers ? sink.Count(id, StreamPullControl::kStatusConnected) >= 2 && taken.count >= k.goodFirst + 10
                          : peer.Count("PLAY") >= 3;
    };
    // Before its first picture a stream has the set-up time: a camera whose
    // later connections give no picture fails each after it.
    const int limitMs = k.recovers ? 0 : 2 * kSetupMs;
    EXPECT_TRUE(qelmtest::WaitFor(reconnected, limitMs + kStateWaitMs))
        << peer.Count("PLAY") << " PLAYs, " << sink.Count(id, StreamPullControl::kStatusConnected)
        << " connected, " << taken.count << " pictures";
    EXPECT_EQ(log.Count("packets but no picture"), 1) << "the reason, once; " << log.Text();
    if (k.goodFirst > 0) {
        EXPECT_GE(sink.Count(id, StreamPullControl::kStatusFailed), 1) << "the loss was not reported";
    }
    c.StopAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullNoPicture,
    ::testing::Values(LossCase{"own_fragments_from_the_start", "own", 0, Send::kFragments, false},
                      LossCase{"own_junk_under_the_cameras_source_after_pictures", "own", 25, Send::kJunk, true},
                      LossCase{"own_fragments_after_pictures", "own", 25, Send::kFragments, false},
                      LossCase{"own_sound_only_after_pictures", "own", 25, Send::kSound, true},
                      LossCase{"ffmpeg_sound_only_after_pictures", "ffmpeg", 25, Send::kSound, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RtpPaceCase {
    const char* name;
    const char* reader;
    PullTransport transport;
    size_t firstPicture;   // the picture time of the first picture (from 1)
    size_t every;          // then one picture every so many picture times
    Send between;          // what the times between send
    size_t pictures;       // pictures to wait for
    bool videoOnly = false;   // a camera without sound
};

void PrintTo(const RtpPaceCase& c, std::ostream* os) { *os << c.name; }

class StreamPullPace : public ::testing::TestWithParam<RtpPaceCase> {};

// A camera whose video starts seconds after PLAY (a long key-picture
// interval), with sound or nothing before it, or that sends one picture every
// few seconds: every picture it sends is handed on, on its first connection.
TEST_P(StreamPullPace, PlaysOnOneConnection)
{
    const RtpPaceCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    ASSERT_EQ(pictures.size(), 75u) << "ffmpeg made no test stream";
    // Key pictures every 25: each case's first picture and every later one
    // it sends alone is a key picture.
    ASSERT_EQ((k.firstPicture - 1) % 25, 0u);
    ASSERT_TRUE(k.every == 1 || k.every % 25 == 0);
    TwoTrackCamera cam(
        pictures,
        [&](int, size_t i) { return pulltest::Pace{k.firstPicture, k.every, k.between}.At(i); },
        [](size_t, RtpSender&, RtpSender&) {});
    if (k.videoOnly)
        cam.VideoOnly();
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy(k.reader, c, peer.Url(), k.transport);
    Taken taken;
    // Our reader hands a slow camera's picture on as it comes: each one before
    // the camera sends the next (libavformat's UDP path knows a picture whole
    // only when the next begins). Read what was sent before what was handed on.
    const bool atOnce = std::string(k.reader) == "own" && k.every > 1;
    size_t lateAt = 0;   // a picture still not handed on when the next had gone (from 1)
    // The camera's picture times are 40 ms each: wait for what it takes to send
    // them, and the whole wait for a state besides.
    const int sendMs = int((k.firstPicture + k.every * k.pictures) * kPictureMs);
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            const size_t sent = cam.PicturesSent();
            taken.Drain(c, id);
            if (atOnce && !lateAt && sent >= taken.count + 2)
                lateAt = taken.count + 1;
            return taken.count >= k.pictures;
        },
        sendMs + kStateWaitMs))
        << taken.count << " pictures handed on of " << cam.PicturesSent() << " sent; " << peer.Count("PLAY")
        << " PLAYs";
    taken.Drain(c, id);
    EXPECT_EQ(lateAt, 0u) << "picture " << lateAt << " was not handed on before the next was sent";
    EXPECT_EQ(peer.Count("PLAY"), 1) << "the camera was connected again";
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0);
    EXPECT_EQ(log.Count("no picture"), 0) << log.Text();
    EXPECT_TRUE(log.OwnSession(id) == (std::string(k.reader) == "own")) << log.Text();
    // Every picture sent so far is handed on, once.
    const size_t sentSoFar = cam.PicturesSent();
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return taken.count >= sentSoFar;
        },
        kStateWaitMs))
        << taken.count << " pictures handed on of " << sentSoFar << " sent";
    EXPECT_EQ(taken.pictures.size(), taken.count) << "a picture handed on twice";
    const StreamMediaParam* p = sink.LastParams(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->video.width, 176) << "the picture's size was not probed";
    // Our reader connects with its first picture whole: its first parameters
    // are its last (a change would begin a new record file). libavformat's
    // path still gives a second block once the first picture's sets come.
    if (std::string(k.reader) == "own") {
        EXPECT_EQ(sink.params.size(), 1u) << "first width " << sink.params.front().second.video.width;
    }
    c.StopAll();
}

// Late video: 6 s (150 picture times) or 8 s of sound or of nothing, then
// 25 pictures a second. Slow video: one picture every 6 s or 10 s, with sound
// between or nothing, or from a camera without sound (libavformat's analysis
// then has no sound to end it). Over the RTSP connection and over UDP.
INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullPace,
    ::testing::Values(RtpPaceCase{"own_video_after_6s_of_sound", "own", kTcp, 151, 1, Send::kSound, 100},
                      RtpPaceCase{"own_video_after_6s_of_nothing", "own", kTcp, 151, 1, Send::kNothing, 100},
                      RtpPaceCase{"own_video_after_8s_of_sound", "own", kTcp, 201, 1, Send::kSound, 100},
                      RtpPaceCase{"own_a_picture_every_6s", "own", kTcp, 1, 150, Send::kNothing, 3},
                      RtpPaceCase{"own_a_picture_every_10s_with_sound", "own", kTcp, 1, 250, Send::kSound, 3},
                      RtpPaceCase{"ffmpeg_video_after_6s_of_sound", "ffmpeg", kTcp, 151, 1, Send::kSound, 100},
                      RtpPaceCase{"ffmpeg_video_after_6s_of_nothing", "ffmpeg", kTcp, 151, 1, Send::kNothing, 100},
                      RtpPaceCase{"ffmpeg_a_picture_every_6s", "ffmpeg", kTcp, 1, 150, Send::kNothing, 3},
                      RtpPaceCase{"ffmpeg_a_picture_every_6s_with_sound", "ffmpeg", kTcp, 1, 150, Send::kSound, 3},
                      RtpPaceCase{"ffmpeg_a_picture_every_10s", "ffmpeg", kTcp, 1, 250, Send::kNothing, 3},
                      RtpPaceCase{"ffmpeg_a_picture_every_10s_with_sound", "ffmpeg", kTcp, 1, 250, Send::kSound, 3},
                      RtpPaceCase{"own_video_only_every_10s", "own", kTcp, 1, 250, Send::kNothing, 3, true},
                      RtpPaceCase{"udp_video_after_6s_of_sound", "own", kUdp, 151, 1, Send::kSound, 100},
                      RtpPaceCase{"udp_video_after_6s_of_nothing", "own", kUdp, 151, 1, Send::kNothing, 100},
                      RtpPaceCase{"udp_video_after_8s_of_sound", "own", kUdp, 201, 1, Send::kSound, 100},
                      RtpPaceCase{"udp_a_picture_every_6s", "own", kUdp, 1, 150, Send::kNothing, 3},
                      RtpPaceCase{"udp_a_picture_every_6s_with_sound", "own", kUdp, 1, 150, Send::kSound, 3},
                      RtpPaceCase{"udp_a_picture_every_10s", "own", kUdp, 1, 250, Send::kNothing, 3},
                      RtpPaceCase{"udp_a_picture_every_10s_with_sound", "own", kUdp, 1, 250, Send::kSound, 3},
                      RtpPaceCase{"udp_video_only_every_10s", "own", kUdp, 1, 250, Send::kNothing, 3, true},
                      RtpPaceCase{"ffmpeg_video_only_every_10s", "ffmpeg", kTcp, 1, 250, Send::kNothing, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Who sends pictures of its own to the client's video port besides the camera.
enum class Intruder {
    kNone,
    kOtherHost,       // a second host
    kOtherPort,       // the camera's host, from another port, under the camera's source
    kOtherSource,     // the camera's own port, under another source
};

struct UdpCase {
    const char* name;
    RtpSender::Order order;   // each picture's packets from the second second on
    Intruder intruder = Intruder::kNone;
    size_t largeBytes = 0;    // picture 30 is a slice this large, its datagrams sent in one burst
    size_t flood = 0;         // the intruder's forged packets every picture time, in place of pictures
    bool restart = false;     // the camera restarts once under a new source and numbering
    bool overRtsp = false;    // restart: RTP over the RTSP connection instead
    // The camera's RTSP on kRtspHost, its media from kMediaHost, which its
    // SETUP answers name as their source; the intruder on kThirdHost.
    bool namedSource = false;
};

constexpr const char* kRtspHost = "127.0.0.9";
constexpr const char* kMediaHost = "127.0.0.10";
constexpr const char* kThirdHost = "127.0.0.2";

constexpr uint32_t kForgerSource = 0xBADC0DE;
constexpr uint32_t kRestartedSource = 0x0D15EA5E;

// The camera restarts after picture `last` under a new source and a
// numbering far from the old.
TwoTrackCamera::Numbering RestartAfter(size_t last)
{
    return [last](size_t i, RtpSender& video, RtpSender& audio) {
        if (i != last)
            return;
        video.SetSsrc(kRestartedSource);
        video.JumpSequence(30000);
        audio.SetSsrc(kRestartedSource + 1);
        audio.JumpSequence(20000);
    };
}

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

class StreamPullUdp : public ::testing::TestWithParam<UdpCase> {
protected:
    void ExpectRestartFollowed(const UdpCase& k);
    void ExpectSetUpAgainAfterRestart();
};

// Over UDP anyone who can send with the camera's address can send, so the
// camera's source is the session's: this rule changed the case, which was
// followed within the session before. The camera sends 100 pictures, then
// restarts under a new source (kept, and named in its later SETUP answers):
// its new source's packets are dropped, the no-media watch ends the session
// and the new one plays all 100 pictures of its connection; none of the new
// source's on the first connection is handed on.
void StreamPullUdp::ExpectSetUpAgainAfterRestart()
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    TwoTrackCamera cam(
        pictures,
        [&](int connection, size_t i) {
            return connection == 1 || i <= pictures.size() ? Send::kPicture : Send::kNothing;
        },
        RestartAfter(pictures.size()));
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    Taken taken;
    const size_t both = 2 * pictures.size();
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return taken.count >= both;
        },
        int(both) * kPictureMs + kSetupMs + kStateWaitMs))
        << taken.count << " pictures handed on, " << peer.Count("PLAY") << " PLAYs";
    EXPECT_EQ(peer.Count("PLAY"), 2) << "the session was not set up again once";
    EXPECT_EQ(taken.count, both) << "the new source's pictures on the first connection were handed on";
    c.StopAll();
}

// Over the RTSP connection: the camera sends 100 pictures, then restarts at
// a key picture under a new source and a numbering far from the old, and
// sends 100 more.
void StreamPullUdp::ExpectRestartFollowed(const UdpCase& k)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    const size_t times = 2 * pictures.size();
    TwoTrackCamera cam(
        pictures, [&](int, size_t i) { return i <= times ? Send::kPicture : Send::kNothing; },
        RestartAfter(pictures.size()));
    cam.SetOrder(k.order);
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), k.overRtsp ? kTcp : kUdp);
    Taken taken;
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return taken.pictures.count(long(times) - 1) > 0;
        },
        int(times) * kPictureMs + kStateWaitMs))
        << taken.count << " pictures handed on, the last " << (taken.pictures.empty() ? -1 : *taken.pictures.rbegin());
    EXPECT_EQ(peer.Count("PLAY"), 1) << "the camera was connected again";
    const long restart = long(pictures.size());
    EXPECT_EQ(taken.Within(0, restart), pictures.size()) << "the pictures before the restart";
    // Two seconds of pictures after the restart at most are missed, and from
    // the first handed on every one comes.
    const auto first = taken.pictures.lower_bound(restart);
    ASSERT_NE(first, taken.pictures.end());
    EXPECT_EQ(*first, restart) << "over the RTSP connection the new source is taken at once";
    EXPECT_EQ(taken.Within(*first, long(times)), size_t(long(times) - *first));
    EXPECT_EQ(taken.count, taken.pictures.size()) << "a picture handed on twice";
    c.StopAll();
}

// Over UDP (and, for a restart, over the RTSP connection too): packets that
// come out of order make their picture whole; a lost
// packet drops its picture only, and the stream goes on; pictures or a flood
// sent from another host than the camera's, from another port of its host or
// from its port under another source are never handed on, nor do they cost
// the camera a picture or the log more than a few lines; a picture of many
// hundred datagrams comes whole. The camera sends 100 pictures (25 a
// second), then nothing: exactly those it sent whole are handed on, on one
// connection. A camera that restarts under a new source is followed over
// the RTSP connection, where nobody else sends, from its first picture; over
// UDP through a new set-up.
TEST_P(StreamPullUdp, HandsOnTheCamerasWholePicturesOnly)
{
    const UdpCase& k = GetParam();
    if (k.restart && !k.overRtsp)
        return ExpectSetUpAgainAfterRestart();
    if (k.restart)
        return ExpectRestartFollowed(k);
    std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    if (k.largeBytes) {
        std::vector<uint8_t> large = {0, 0, 0, 1, 0x41};   // a non-IDR slice
        large.resize(k.largeBytes, 0x5A);
        pictures[30].data = large;
    }
    constexpr size_t kOrderFrom = 26;   // the first key picture comes whole: the stream connects with it
    // The intruder sends in the picture times between the camera's own, or
    // its flood in every one.
    const size_t every = k.intruder != Intruder::kNone && !k.flood ? 2 : 1;
    const size_t times = pictures.size() * every;
    TwoTrackCamera cam(
        pictures, [&](int, size_t i) { return i <= times && (i - 1) % every == 0 ? Send::kPicture : Send::kNothing; },
        [](size_t, RtpSender&, RtpSender&) {}, k.namedSource ? kRtspHost : "127.0.0.1");
    if (k.namedSource) {
        cam.SendMediaFrom(kMediaHost);
        cam.NameSourceAddress(kMediaHost);
    }
    cam.SetOrder(k.order, kOrderFrom);
    const char* intruderHost = k.intruder == Intruder::kOtherHost ? kThirdHost : "127.0.0.1";
    if (k.intruder == Intruder::kOtherHost || k.intruder == Intruder::kOtherPort)
        cam.IntrudeFrom(intruderHost);
    if (k.intruder == Intruder::kOtherSource)
        cam.IntrudeOnCameraPort(kForgerSource);
    cam.SetIntruderFlood(k.flood);
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    // The pictures sent whole, by picture time from 0.
    std::set<long> whole;
    for (size_t t = 0; t < times; t += every) {
        const bool lost = k.order == RtpSender::Order::kSecondLost && t + 1 >= kOrderFrom &&
                          RtpSender::PacketsOf(pictures[t % pictures.size()].data) > 1;
        if (!lost)
            whole.insert(long(t));
    }
    ASSERT_GT(whole.size(), pictures.size() / 2);
    Taken taken;
    const bool done = qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return cam.Sent() >= times && taken.count >= whole.size();
        },
        int(times) * kPictureMs + kStateWaitMs);
    const bool oneConnection = peer.Count("PLAY") == 1;   // before the camera's silence ends the stream
    EXPECT_TRUE(done) << taken.count << " of " << whole.size() << " whole pictures handed on";
    EXPECT_TRUE(oneConnection) << "the camera was connected again";
    // Stamps count picture times of 40 ms from the first handed on.
    std::set<long> got;
    for (long p : taken.pictures)
        got.insert(p);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(taken.count, taken.pictures.size()) << "a picture handed on twice";
    if (k.intruder != Intruder::kNone) {
        EXPECT_GE(cam.Intruded(), k.flood ? times * k.flood : pictures.size() - 1);
        EXPECT_LE(log.Count(""), 10) << log.Text();
    }
    // A sender turned away for its address or port is said, once.
    if (k.intruder == Intruder::kOtherHost || k.intruder == Intruder::kOtherPort)
        EXPECT_EQ(log.Count(std::string("video RTP: datagrams from ") + intruderHost + ":"), 1) << log.Text();
    c.StopAll();
}

// 15 forged packets every picture time: 375 a second.
constexpr size_t kFlood = 15;

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullUdp,
    ::testing::Values(UdpCase{"in_order", RtpSender::Order::kInOrder},
                      UdpCase{"pairs_swapped", RtpSender::Order::kSwapped},
                      UdpCase{"second_packet_lost", RtpSender::Order::kSecondLost},
                      UdpCase{"pictures_from_another_host", RtpSender::Order::kInOrder, Intruder::kOtherHost},
                      UdpCase{"pictures_from_the_cameras_host_another_port", RtpSender::Order::kInOrder,
                              Intruder::kOtherPort},
                      UdpCase{"pictures_from_the_cameras_port_another_source", RtpSender::Order::kInOrder,
                              Intruder::kOtherSource},
                      UdpCase{"a_flood_from_the_cameras_host_another_port", RtpSender::Order::kInOrder,
                              Intruder::kOtherPort, 0, kFlood},
                      UdpCase{"a_flood_from_the_cameras_port_another_source", RtpSender::Order::kInOrder,
                              Intruder::kOtherSource, 0, kFlood},
                      UdpCase{"a_picture_of_1_mb", RtpSender::Order::kInOrder, Intruder::kNone, 1u << 20},
                      UdpCase{"the_camera_restarts_under_a_new_source", RtpSender::Order::kInOrder,
                              Intruder::kNone, 0, 0, true},
                      UdpCase{"the_camera_restarts_under_a_new_source_over_the_rtsp_connection",
                              RtpSender::Order::kInOrder, Intruder::kNone, 0, 0, true, true},
                      UdpCase{"from_the_source_its_setup_answer_names_pictures_from_a_third_host",
                              RtpSender::Order::kInOrder, Intruder::kOtherHost, 0, 0, false, false, true},
                      UdpCase{"from_the_source_its_setup_answer_names_a_flood_from_a_third_host",
                              RtpSender::Order::kInOrder, Intruder::kOtherHost, 0, kFlood, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Over the RTSP connection a camera whose packets alternate two sources,
// picture by picture: each change is taken at once, every picture handed
// on, and the log says so folded (once a minute per stream and kind), not a
// line per change.
TEST(StreamPullSources, AlternatingOverTheRtspConnectionIsFoldedInTheLog)
{
    mp4test::TempDir dir;
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    TwoTrackCamera cam(
        pictures, [&](int, size_t i) { return i <= pictures.size() ? Send::kPicture : Send::kNothing; },
        [](size_t i, RtpSender& video, RtpSender&) { video.SetSsrc(i % 2 ? 0x1234 : 0x5678); });
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kTcp);
    Taken taken;
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return taken.count >= pictures.size();
        },
        int(pictures.size()) * kPictureMs + kStateWaitMs))
        << taken.count << " pictures handed on";
    EXPECT_EQ(peer.Count("PLAY"), 1) << "the camera was connected again";
    EXPECT_EQ(log.Count("video comes from a new source"), 1);
    c.StopAll();
}

// A camera whose every connection plays 3 pictures, then hangs up or falls
// silent: the stream is connected and lost again and again, and the log
// says so once (folded, once a minute per stream and kind), not a line per
// attempt.
TEST(StreamPullSources, ACameraLostOnEveryConnectionIsFoldedInTheLog)
{
    struct Case {
        Send after;         // what the camera does after its 3 pictures
        int connections;    // to wait for (a silence is lost after the no-media floor, 5 s)
        const char* said;
    };
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    for (const Case& k : {Case{Send::kHangUp, 4, " read by its own RTSP session"}, Case{Send::kNothing, 3, " lost: "}}) {
        mp4test::TempDir dir;
        qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
        ASSERT_TRUE(log.IsOpen());
        TwoTrackCamera cam(
            pictures, [&](int, size_t i) { return i <= 3 ? Send::kPicture : k.after; },
            [](size_t, RtpSender&, RtpSender&) {});
        FakeRtspPeer& peer = cam.Peer();
        ASSERT_GT(peer.Port(), 0);
        StreamPullControl c;
        Sink sink;
        Advised adv(c, sink);
        const int32_t id = AddStreamReadBy("own", c, peer.Url(), kTcp);
        // A connection that played resets the retry to its first second.
        EXPECT_TRUE(qelmtest::WaitFor(
            [&] { return sink.Count(id, StreamPullControl::kStatusConnected) >= k.connections; },
            k.connections * kSetupMs / 2 + kStateWaitMs))
            << k.said << ": " << sink.Count(id, StreamPullControl::kStatusConnected) << " connections";
        c.StopAll();
        EXPECT_EQ(log.Count("stream " + std::to_string(id) + k.said), 1) << k.said;
    }
}

// A sender of junk (RTP of the video's type under a source of its own, no
// picture in it) on the camera's host, and a camera that is silent a while.
struct JunkCase {
    const char* name;
    bool fromCameraPort;   // else from another port of the camera's host
    bool namePorts;        // the SETUP answer names the camera's ports
    size_t silentFrom, silentTo;   // picture times (from 1) the camera sends nothing
    size_t firstKept;      // picture time of the first picture a decoder can begin at, from then on
    enum Sender {
        kJunk,      // 5 junk datagrams a second
        kReports,   // and a sender report under the junk's source every second
        kPictures,  // pictures of its own under its own source, from 1.1 s into the silence on
    } sender = kJunk;
    bool nameSource = false;   // the SETUP answer names the camera's source
};

void PrintTo(const JunkCase& c, std::ostream* os) { *os << c.name; }

class StreamPullJunk : public ::testing::TestWithParam<JunkCase> {};

// A unit that holds the junk's slice (the shaper puts the stream's sets in
// front of it, as of any key picture's).
bool IsJunk(const std::vector<uint8_t>& unit)
{
    for (const auto& [p, len] : qelm::SplitAnnexB(unit.data(), unit.size()))
        if (len == pulltest::kJunkBytes && p[0] == pulltest::kJunkNal)
            return true;
    return false;
}

// Over UDP, beside a camera on 127.0.0.1: 5 junk datagrams a second from the
// camera's own port while the camera falls silent for 1.5 s between its
// pictures, or from another port of its host (with a sender report under
// the junk's source every second, or not) before the first picture of a
// camera that names no port in its SETUP answer nor its source; or a forger
// that sends pictures of its own under its own source from the camera's own
// port from 1.1 s into the camera's silence, the camera naming its source or
// not. The camera's pictures are handed on (from the first a decoder can
// begin at), none of the junk nor of the forged pictures, on one connection;
// but a camera that names nothing, held by its first picture, is read over
// its RTSP connection from the next connection on once the forger's
// pictures come (a second source: this rule changed that case, which stayed
// on its first connection before).
TEST_P(StreamPullJunk, KeepsToTheCameraThatBringsPictures)
{
    const JunkCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    ASSERT_FALSE(forgedPictures.empty()) << "ffmpeg made no forged stream";
    const pulltest::Slices forgedSlices(forgedPictures);
    const size_t times = k.silentTo + pictures.size();
    const auto sends = [&](size_t i) { return i <= times && (i < k.silentFrom || i > k.silentTo); };
    TwoTrackCamera cam(
        pictures, [&](int, size_t i) { return sends(i) ? Send::kPicture : Send::kNothing; },
        [](size_t, RtpSender&, RtpSender&) {});
    if (k.sender == JunkCase::kPictures)
        cam.Forge(forgedPictures, kForgerSource, k.fromCameraPort, k.silentFrom + 28, times);
    else
        cam.SendJunk(5, k.fromCameraPort);
    if (k.sender == JunkCase::kReports)
        cam.ReportJunk();
    if (!k.nameSource)
        cam.NameNoSource();
    if (!k.namePorts)
        cam.NameNoPorts();
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    size_t expected = 0;
    for (size_t i = k.firstKept; i <= times; ++i)
        expected += sends(i);
    size_t camera = 0, junk = 0, forged = 0;
    const auto drain = [&] {
        pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
            if (video)
                ++(forgedSlices.In(d, size_t(len)) ? forged
                   : IsJunk(std::vector<uint8_t>(d, d + len)) ? junk
                                                             : camera);
        });
    };
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            drain();
            return cam.Sent() >= times && camera >= expected;
        },
        int(times) * kPictureMs + kStateWaitMs))
        << camera << " of the camera's " << expected << " pictures handed on, " << junk << " junk, " << forged
        << " forged; " << cam.JunkSent() << " junk sent, " << cam.ForgedSent() << " forged";
    EXPECT_EQ(junk, 0u);
    EXPECT_EQ(forged, 0u);
    const bool secondSource = k.sender == JunkCase::kPictures && !k.nameSource;
    EXPECT_EQ(peer.Count("PLAY"), secondSource ? 2 : 1) << "the camera was connected again";
    EXPECT_GT(k.sender == JunkCase::kPictures ? cam.ForgedSent() : cam.JunkSent(), 5u);
    c.StopAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullJunk,
    ::testing::Values(
        JunkCase{"junk_from_the_cameras_port_in_its_silence", true, true, 26, 62, 1},
        JunkCase{"junk_from_another_port_before_a_camera_that_names_none", false, false, 1, 37, 51},
        JunkCase{"junk_and_reports_from_another_port_before_a_camera_that_names_none", false, false, 1, 37, 51,
                 JunkCase::kReports},
        JunkCase{"pictures_from_the_cameras_port_in_its_silence", true, true, 26, 62, 1, JunkCase::kPictures},
        JunkCase{"pictures_from_the_cameras_port_in_the_silence_of_one_that_names_its_source", true, true, 26, 62, 1,
                 JunkCase::kPictures, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera over UDP that names no source in its SETUP answer, and a forger
// that sends with the camera's address (from its port, or another of its
// host) key pictures of its own under a source of its own from the SETUP
// answer on: they wait in the client's socket ahead of any of the camera's.
struct ForgerCase {
    const char* name;
    bool rtpInfo;          // the PLAY answer names each track's first numbers
    int seqOff = 0;        // the first packet's number this far past the one named
    bool packetBefore = false;   // a packet of the video goes before the PLAY answer
    size_t silentFirst = 0;      // picture times the camera sends nothing after PLAY
    bool namePorts = true;       // else the forger sends from another port of the camera's host
    size_t forgedPerTime = 1;    // the forger's pictures each picture time (25 a second each)
    bool forger = true;
    enum Outcome {
        kCamera,           // the camera's pictures from its first key picture, none forged, one connection
        kOverConnection,   // a second source: one line, and the camera's pictures over the RTSP connection
        kUnmatched,        // one line, and the camera's pictures from the one it then takes on
        kNamedLate,        // judged unmatched, the forger's held; the camera's from its first on, one connection
    } outcome = kCamera;
    bool udpOnly = false;   // the camera answers 461 to RTP over its RTSP connection
};

void PrintTo(const ForgerCase& c, std::ostream* os) { *os << c.name; }

class StreamPullForger : public ::testing::TestWithParam<ForgerCase> {};

// The camera sends 100 pictures (200 when it misnames its numbers), 25 a
// second, a key picture every 25 from its first. A camera that named its
// numbers is held from its first packet: none of the forger's pictures is
// handed on, every one of the camera's from its first key picture is, on one
// connection, and nothing is said. One whose numbers are off by a few
// packets (lost, or one sent before the answer) is the same camera. One that
// named nothing is held by the first picture, the forger's: the camera's
// picture is a second source's, said once, and the camera is read over its
// RTSP connection from the next connection on. One whose packets never follow
// the numbers it named is, said once, one that named nothing. One that named
// them but comes after that judgement (6 s late) takes the stream from the
// forger held meanwhile with its first packet, on the same connection: only
// the camera could send what follows its numbers.
TEST_P(StreamPullForger, OnlyTheCamerasPicturesAreHandedOn)
{
    const ForgerCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    ASSERT_FALSE(forgedPictures.empty()) << "ffmpeg made no forged stream";
    const pulltest::Slices forgedSlices(forgedPictures);
    const size_t times = k.silentFirst + (k.outcome == ForgerCase::kUnmatched ? 200 : 100);
    const auto sends = [&](int connection, size_t i) {
        return i <= times && (connection > 1 || i > k.silentFirst);
    };
    TwoTrackCamera cam(
        pictures, [&](int connection, size_t i) { return sends(connection, i) ? Send::kPicture : Send::kNothing; },
        [](size_t, RtpSender&, RtpSender&) {});
    cam.NameNoSource();
    if (!k.namePorts)
        cam.NameNoPorts();
    if (k.rtpInfo)
        cam.NameRtpInfo(k.seqOff);
    if (k.packetBefore)
        cam.PacketBeforePlayAnswer();
    if (k.udpOnly)
        cam.RefuseInterleaved();
    if (k.forger) {
        cam.Forge(forgedPictures, kForgerSource, k.namePorts, 1, times);
        cam.ForgeFromSetup(k.forgedPerTime);
    }
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    mp4test::TempDir dir;
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    // The camera's pictures of the first connection from its first key
    // picture (picture times 1, 26, 51 ... of its stream); of the second
    // connection, over the RTSP connection, every one.
    size_t firstKey = k.silentFirst + 1;
    while ((firstKey - k.silentFirst - 1) % 25 != 0)
        ++firstKey;
    if (k.outcome == ForgerCase::kUnmatched)
        firstKey += 125;   // taken after kUnmatchedFor (4 s): from a key picture after it
    size_t expected = 0;
    for (size_t i = firstKey; i <= times; ++i)
        expected += sends(1, i);
    if (k.outcome == ForgerCase::kOverConnection)
        expected = times;
    size_t camera = 0, forged = 0;
    const bool done = qelmtest::WaitFor(
        [&] {
            pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
                if (video)
                    ++(forgedSlices.In(d, size_t(len)) ? forged : camera);
            });
            return camera >= expected;
        },
        int(2 * times) * kPictureMs + 2 * kStateWaitMs);
    EXPECT_TRUE(done) << camera << " of the camera's " << expected << " pictures handed on, " << forged
                      << " forged; " << cam.ForgedSent() << " forged sent";
    const int played = peer.Count("PLAY");
    const int secondSource = log.Count("a second source brought pictures");
    const int unmatched = log.Count("no packet follows the RTP-Info");
    c.StopAll();
    if (k.forger)
        EXPECT_GT(cam.ForgedSent(), 5u);
    switch (k.outcome) {
    case ForgerCase::kCamera:
        EXPECT_EQ(forged, 0u);
        EXPECT_EQ(played, 1) << "the camera was connected again";
        EXPECT_EQ(secondSource + unmatched, 0);
        break;
    case ForgerCase::kOverConnection:
        // The forger's pictures were held until the camera's first key
        // picture came: its own 5 from the SETUP answer, its pictures in
        // the camera's silence, and at most a second's while the camera's
        // picture is proved and the session ends.
        EXPECT_LE(forged, (5 + k.silentFirst + 25) * k.forgedPerTime);
        EXPECT_EQ(played, 2);
        EXPECT_EQ(secondSource, 1);
        EXPECT_EQ(unmatched, k.rtpInfo ? 1 : 0);
        break;
    case ForgerCase::kUnmatched:
        EXPECT_EQ(forged, 0u);
        EXPECT_EQ(played, 1) << "the camera was connected again";
        EXPECT_EQ(unmatched, 1);
        EXPECT_EQ(secondSource, 0);
        break;
    case ForgerCase::kNamedLate:
        // Held after kUnmatchedFor (4 s), until the camera's first picture.
        EXPECT_LE(forged, (5 + k.silentFirst) * k.forgedPerTime);
        EXPECT_EQ(played, 1) << "the camera was connected again";
        EXPECT_EQ(unmatched, 1);
        EXPECT_EQ(secondSource, 0);
        break;
    }
    EXPECT_EQ(cam.Refusals(), 0) << "moved onto the RTSP connection";
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullForger,
    ::testing::Values(
        ForgerCase{"rtp_info_forger_at_25", true},
        ForgerCase{"rtp_info_forger_at_100", true, 0, false, 0, true, 4},
        ForgerCase{"rtp_info_first_picture_half_a_second_late", true, 0, false, 12},
        ForgerCase{"rtp_info_no_ports_silent_1500_ms_forger_on_another_port", true, 0, false, 37, false},
        ForgerCase{"rtp_info_first_packet_3_past_the_named", true, 3},
        ForgerCase{"rtp_info_first_packet_64_past_the_named", true, 64},
        ForgerCase{"rtp_info_a_packet_before_the_play_answer", true, 0, true},
        ForgerCase{"rtp_info_first_picture_8_s_late_no_forger", true, 0, false, 200, true, 1, false},
        ForgerCase{"rtp_info_never_followed", true, 1000, false, 0, true, 1, false, ForgerCase::kUnmatched},
        ForgerCase{"rtp_info_first_picture_6_s_late_udp_only", true, 0, false, 150, true, 1, true,
                   ForgerCase::kNamedLate, true},
        ForgerCase{"names_nothing_forger_at_25", false, 0, false, 0, true, 1, true, ForgerCase::kOverConnection},
        ForgerCase{"names_nothing_no_ports_silent_1500_ms_forger_on_another_port", false, 0, false, 37, false, 1, true,
                   ForgerCase::kOverConnection}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera over UDP that names neither its source nor its numbers and
// serves no RTP over its RTSP connection, and what brings a second source
// into its session at picture time kSecondAt: its encoder restarting under
// new sources, or a forger sending once from its address and ports. What
// the camera answers to RTP over its RTSP connection: 461, another client
// error, 500 (its every attempt there answered, none played), or a SETUP and
// PLAY that send nothing there.
struct RefusedCase {
    const char* name;
    std::vector<std::pair<int, size_t>> restarts;   // connection, picture time
    enum Forgery { kNone, kKeyPicture, kSound } forgery = kNone;   // once, on the first connection
    int answer = 461;   // the SETUP's status; 0: set up and played, and nothing sent there
    const char* why = "the camera refuses RTP over its RTSP connection";   // the line that sends it back
};

constexpr int kMovedUnplayedMs = 60000;   // the pull's: every attempt over the connection answered, none played

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class StreamPullRefusedConnection : public ::testing::TestWithParam<RefusedCase> {};

constexpr size_t kSecondAt = 51;   // 2 s in, a key picture of the camera's
constexpr size_t kPicturesAfter = 50;

// The second source is said, and the camera is moved onto its RTSP
// connection, which it refuses once (a 461 or 400), or plays without a
// packet for 5 s: it is read over UDP again at once, said once, under the
// rules of a camera that named nothing, and never moved again. A camera that
// answers 500 there is asked again, at the pace of a refused stream, until
// its attempts were all answered and none played for 60 s. A later second
// source (its encoder restarting again) is said and dropped, and the held
// source's silence sets the session up again. After each, the camera's
// pictures come again on a new session; none forged.
TEST_P(StreamPullRefusedConnection, IsReadOverUdpAgainAtOnce)
{
    const RefusedCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    ASSERT_FALSE(forgedPictures.empty()) << "ffmpeg made no forged stream";
    const pulltest::Slices forgedSlices(forgedPictures);
    TwoTrackCamera cam(
        pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {});
    cam.NameNoSource();
    if (k.answer)
        cam.RefuseInterleaved(k.answer);
    else
        cam.SilentInterleaved();
    for (const auto& [connection, at] : k.restarts)
        cam.RestartAt(connection, at);
    if (k.forgery != RefusedCase::kNone)
        cam.ForgeOnce(forgedPictures, kForgerSource, kSecondAt, k.forgery == RefusedCase::kSound);
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    mp4test::TempDir dir;
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    const int seconds = int(k.restarts.size()) + (k.forgery != RefusedCase::kNone);
    const int sessions = 1 + seconds;
    size_t camera = 0, forged = 0, after = 0;   // after: the camera's handed on in the last session
    const bool done = qelmtest::WaitFor(
        [&] {
            const bool last = sink.Count(id, StreamPullControl::kStatusConnected) >= sessions;
            pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
                if (video && forgedSlices.In(d, size_t(len)))
                    ++forged;
                else if (video)
                    ++camera, after += last;
            });
            return after >= kPicturesAfter;
        },
        sessions * kSetupMs + kStateWaitMs + (k.answer == 500 ? kMovedUnplayedMs : 0));
    EXPECT_TRUE(done) << camera << " of the camera's pictures, " << after << " in session " << sessions << ", "
                      << sink.Count(id, StreamPullControl::kStatusConnected) << " sessions, " << cam.Refusals()
                      << " refused SETUPs, " << peer.Count("PLAY") << " PLAYs";
    const int played = peer.Count("PLAY");
    const int refusals = cam.Refusals();
    c.StopAll();
    if (k.answer == 500)
        EXPECT_GE(refusals, 4) << "read over UDP again before its 60 s of answers";
    else
        EXPECT_EQ(refusals, k.answer ? 1 : 0) << "moved onto the RTSP connection again";
    EXPECT_EQ(played, sessions + (k.answer ? 0 : 1));
    EXPECT_EQ(forged, 0u);
    EXPECT_EQ(log.Count("a second source brought pictures"), seconds);
    EXPECT_EQ(log.Count("over its RTSP connection: read over UDP again"), 1);
    EXPECT_EQ(log.Count(k.why), 1);
    if (k.forgery != RefusedCase::kNone)
        EXPECT_GE(cam.ForgedSent(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullRefusedConnection,
    ::testing::Values(RefusedCase{"its_encoder_restarts", {{1, kSecondAt}}},
                      RefusedCase{"its_encoder_restarts_again_after_the_move_back", {{1, kSecondAt}, {2, 2 * kSecondAt}}},
                      RefusedCase{"a_forged_key_picture_once", {}, RefusedCase::kKeyPicture},
                      RefusedCase{"a_forged_sound_datagram_once", {}, RefusedCase::kSound},
                      RefusedCase{"its_encoder_restarts_answering_400", {{1, kSecondAt}}, RefusedCase::kNone, 400},
                      RefusedCase{"its_encoder_restarts_answering_500", {{1, kSecondAt}}, RefusedCase::kNone, 500,
                                  "the camera answered every attempt for 60 s and played none over its RTSP connection"},
                      RefusedCase{"its_encoder_restarts_playing_nothing_there", {{1, kSecondAt}}, RefusedCase::kNone, 0,
                                  "the camera played and sent no picture over its RTSP connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera that serves RTP both ways, set to UDP, names neither its source
// nor its numbers, and a forger racing each of its UDP sessions from the
// SETUP answer on: the first session moves it onto its RTSP connection. Then
// the camera is down a while, or busy once: what it said is not that it
// serves no RTP there.
struct MovedCase {
    const char* name;
    bool busyOnce;     // its first SETUP asking for RTP over the RTSP connection is answered 503
    int downMs;        // 3 s into its first session over that connection it restarts: connections reset this long
    int sessions;      // connected sessions until the camera plays after it (the race ends the first before it connects)
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class StreamPullMovedCamera : public ::testing::TestWithParam<MovedCase> {};

constexpr size_t kForgerRace = 250;   // the forger's pictures in each UDP session: 10 s

// The camera stays on its RTSP connection: every later attempt goes there,
// and once it is back the camera's pictures come again there, none forged
// after the first session's race (which ends it before it connects), and
// nothing says it went back to UDP.
TEST_P(StreamPullMovedCamera, StaysOnItsRtspConnection)
{
    const MovedCase& k = GetParam();
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    ASSERT_FALSE(forgedPictures.empty()) << "ffmpeg made no forged stream";
    const pulltest::Slices forgedSlices(forgedPictures);
    TwoTrackCamera cam(
        pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {});
    cam.NameNoSource();
    cam.Forge(forgedPictures, kForgerSource, true, 1, kForgerRace);
    cam.ForgeFromSetup();
    if (k.busyOnce)
        cam.RefuseInterleaved(503, 1);
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    if (k.downMs > 0) {
        cam.SetReport([&peer, &k, times = size_t(0)](const pulltest::Event& e) mutable {
            if (e.kind == pulltest::Event::kSent && e.connection == 2 && ++times == 75)
                peer.GoDown(std::chrono::milliseconds(k.downMs));
        });
    }
    mp4test::TempDir dir;
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    size_t camera = 0, forged = 0, forgedLater = 0, after = 0;
    const bool done = qelmtest::WaitFor(
        [&] {
            const int sessions = sink.Count(id, StreamPullControl::kStatusConnected);
            pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
                if (video && forgedSlices.In(d, size_t(len)))
                    ++forged, forgedLater += sessions >= k.sessions;
                else if (video)
                    ++camera, after += sessions >= k.sessions;
            });
            return after >= kPicturesAfter;
        },
        k.sessions * kSetupMs + k.downMs + kStateWaitMs);
    EXPECT_TRUE(done) << camera << " of the camera's pictures, " << after << " in session " << k.sessions << ", "
                      << sink.Count(id, StreamPullControl::kStatusConnected) << " sessions, "
                      << cam.InterleavedSetups() << " SETUPs over the RTSP connection, " << cam.UdpSetups()
                      << " over UDP";
    const int udpSetups = cam.UdpSetups();
    c.StopAll();
    EXPECT_EQ(udpSetups, 1) << "read over UDP again";
    EXPECT_GE(cam.InterleavedSetups(), k.sessions);
    EXPECT_LE(forged, (5 + 25) * 1u) << "the first race's: its 5 from the SETUP answer, a second's";
    EXPECT_EQ(forgedLater, 0u);
    EXPECT_EQ(log.Count("a second source brought pictures"), 1);
    EXPECT_EQ(log.Count("read over UDP again"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullMovedCamera,
    ::testing::Values(MovedCase{"busy_once", true, 0, 1},
                      MovedCase{"restarts_reset_3_s", false, 3000, 2},
                      MovedCase{"busy_once_then_restarts_reset_8_s", true, 8000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The program's list of cameras moved off UDP, full: the next camera moved
// takes the place of the one moved first, however its URL sorts; one that
// came back stays back, and is not moved again.
TEST(OffUdpCameras, DropsTheOldestAndKeepsTheOnesThatCameBack)
{
    qelm::rtsp::OffUdpCameras kept;
    const auto url = [](size_t i) {
        return "rtsp://127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":554/live";
    };
    const std::string oldest = "rtsp://127.9.9.9:554/live";   // sorts after every other
    ASSERT_TRUE(kept.Move(oldest));
    for (size_t i = 1; i < qelm::rtsp::OffUdpCameras::kMax; ++i)
        ASSERT_TRUE(kept.Move(url(i)));
    kept.Back(url(1));
    EXPECT_FALSE(kept.Move(url(1))) << "moved again after it came back";
    ASSERT_TRUE(kept.Move(url(qelm::rtsp::OffUdpCameras::kMax)));
    EXPECT_EQ(kept.Size(), qelm::rtsp::OffUdpCameras::kMax);
    EXPECT_FALSE(kept.Moved(oldest)) << "the oldest was kept";
    EXPECT_TRUE(kept.CameBack(url(1))) << "a later one went in its place";
    EXPECT_FALSE(kept.Moved(url(1)));
    EXPECT_TRUE(kept.Moved(url(2)));
    EXPECT_TRUE(kept.Moved(url(qelm::rtsp::OffUdpCameras::kMax)));
}

// The client sources of the receiver reports read so far at a camera's RTCP
// socket fd, by the client port that sent them.
void ReadReports(int fd, std::map<int, std::set<uint32_t>>* sources)
{
    uint8_t d[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = recvfrom(fd, d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) >= 8) {
        if (d[1] == 201)   // a receiver report
            (*sources)[ntohs(from.sin_port)].insert(uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 |
                                                    uint32_t(d[6]) << 8 | d[7]);
        len = sizeof from;
    }
}

constexpr int kReportWaitMs = 3 * 5000 + kStateWaitMs;   // reports come every few seconds

struct AddressCase {
    const char* name;
    const char* mediaFrom;   // the camera's RTP and RTCP
    const char* source;      // its SETUP answers' source=, "" none
    bool plays;
    const char* said;        // what the log says once per session
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class StreamPullUdpAddress : public ::testing::TestWithParam<AddressCase> {};

// A camera over UDP with its RTSP on 127.0.0.9 whose media come from
// mediaFrom, its SETUP answers naming source or not, and a stranger on
// 127.0.0.1 that sends sender reports to the client's video RTCP port: a
// camera whose media come from its RTSP address or an address it names is
// heard, its receiver reports go where its media come from, and the
// stranger's reports are turned away. Every
// sender turned away, and every source not taken (a name, an address outside
// loopback in loopback mode, a multicast one), is said once per session,
// naming the address: a camera whose media come from an address it does not
// name is never heard (a stranger could send the same), but not without a
// word.
TEST_P(StreamPullUdpAddress, IsHeardFromTheSourceItNamesAndSaysWhomItTurnsAway)
{
    const AddressCase& k = GetParam();
    qelmtest::ScopedEnv loopback("QELM2_LOOPBACK_ONLY", "1");   // the rule the outside source meets
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    TwoTrackCamera cam(pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {},
                       kRtspHost);
    cam.SendMediaFrom(k.mediaFrom);
    cam.NameSourceAddress(k.source);
    cam.SendJunk(0, false);   // from 127.0.0.1: its sender reports only
    cam.ReportJunk();
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    Taken taken;
    const std::string stranger = "video RTCP: datagrams from 127.0.0.1:";
    if (k.plays) {
        EXPECT_TRUE(qelmtest::WaitFor(
            [&] {
                taken.Drain(c, id);
                return taken.count >= pictures.size();
            },
            kSetupMs + int(pictures.size()) * kPictureMs + kStateWaitMs))
            << taken.count << " pictures handed on\n" << log.Text();
        std::map<int, std::set<uint32_t>> reports;
        EXPECT_TRUE(qelmtest::WaitFor(
            [&] {
                ReadReports(cam.VideoRtcpFd(), &reports);
                return !reports.empty();
            },
            kReportWaitMs))
            << "no receiver report came to the camera's RTCP port on " << k.mediaFrom;
        EXPECT_EQ(peer.Count("PLAY"), 1) << "the camera was connected again";
        EXPECT_EQ(log.Count(k.said), 1) << log.Text();
        EXPECT_TRUE(qelmtest::WaitFor([&] { return log.Count(stranger) > 0; }, kReportWaitMs)) << log.Text();
        EXPECT_EQ(log.Count(stranger), 1) << log.Text();
    } else {
        // Said at once, and again by the session after the no-media watch
        // ended the first, not for each of its datagrams.
        EXPECT_TRUE(qelmtest::WaitFor([&] { return log.Count(k.said) > 0; }, kSetupMs + kStateWaitMs)) << log.Text();
        EXPECT_TRUE(qelmtest::WaitFor([&] { return peer.Count("PLAY") >= 2; }, 2 * kSetupMs + kStateWaitMs));
        const int lines = log.Count(k.said);
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, peer.Count("PLAY")) << log.Text();
        EXPECT_LE(log.Count(stranger), peer.Count("PLAY")) << log.Text();
        taken.Drain(c, id);
        EXPECT_EQ(taken.count, 0u) << "pictures from an address the camera did not name were handed on";
    }
    c.StopAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StreamPullUdpAddress,
    ::testing::Values(
        AddressCase{"named_source", kMediaHost, kMediaHost, true,
                    "video RTCP: datagrams from 127.0.0.1:"},
        // Behind an address translation a camera may name its inner address.
        AddressCase{"a_source_it_does_not_send_from", kRtspHost, "127.0.0.11", true,
                    "video RTCP: datagrams from 127.0.0.1:"},
        AddressCase{"media_from_an_address_it_does_not_name", kMediaHost, "", false,
                    "RTP: datagrams from 127.0.0.10:"},  // video or sound, whichever came first
        AddressCase{"a_source_that_is_no_address", kMediaHost, "camera.example", false,
                    "video: the camera names source=camera.example, not an IPv4 address"},
        AddressCase{"a_source_outside_loopback", kRtspHost, "192.0.2.10", true,
                    "video: the camera names source=192.0.2.10, outside loopback (QELM2_LOOPBACK_ONLY)"},
        AddressCase{"a_multicast_source", kRtspHost, "239.1.1.1", true,
                    "video: the camera names source=239.1.1.1, not a unicast address"}),
    [](const auto& info) { return std::string(info.param.name); });

// Senders from 40 addresses beside a camera over UDP, each sending to the
// client's video port all along: the camera plays, and the program log says
// it once (folded per stream, once a minute), not a line per address.
TEST(StreamPullUdpAddressFlood, IsOneLineInTheProgramLog)
{
    mp4test::TempDir dir;
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    ASSERT_EQ(pictures.size(), 100u) << "ffmpeg made no test stream";
    std::vector<std::unique_ptr<pulltest::LoopbackUdp>> senders;
    for (int i = 1; i <= 40; ++i)
        senders.push_back(std::make_unique<pulltest::LoopbackUdp>(("127.1.0." + std::to_string(i)).c_str()));
    std::atomic<size_t> sent{0};
    TwoTrackCamera cam(pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {});
    cam.SetReport([&](const pulltest::Event& e) {
        if (e.kind != pulltest::Event::kSent)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(cam.VideoClientPort()));
        const uint8_t rtp[16] = {0x80, 96, 0, 1, 0, 0, 0, 1, 0xBA, 0xD0, 0, 1, 0x65, 0, 0, 0};
        for (const auto& s : senders)
            sent += sendto(s->Fd(), rtp, sizeof rtp, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
    });
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy("own", c, peer.Url(), kUdp);
    Taken taken;
    // The senders send after each picture time's picture: the pull may hand
    // the last picture on before they are through.
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            taken.Drain(c, id);
            return taken.count >= pictures.size() && sent.load() >= 40u * pictures.size();
        },
        kSetupMs + int(pictures.size()) * kPictureMs + kStateWaitMs))
        << taken.count << " pictures handed on";
    EXPECT_GE(sent.load(), 40u * pictures.size());
    EXPECT_EQ(peer.Count("PLAY"), 1) << "the camera was connected again";
    EXPECT_EQ(log.Count("dropped: the camera sends from 127.0.0.1"), 1);
    c.StopAll();
}

// Two sessions of the program to one camera over UDP (a pane and a plan):
// each sends its receiver reports to the camera's RTCP port under a source
// of its own. A camera keeps its UDP clients' sources by SSRC, as RTP asks
// of it, and keeps each client alive by its reports: two sessions under one
// source are one client to it, and the other lapses.
TEST(StreamPullUdpReports, EachSessionReportsUnderASourceOfItsOwn)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    ASSERT_EQ(pictures.size(), 75u) << "ffmpeg made no test stream";
    TwoTrackCamera cam(pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {});
    FakeRtspPeer& peer = cam.Peer();
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    // One after the other: the camera aims each connection at the client
    // ports of the last SETUP.
    const int32_t first = AddStreamReadBy("own", c, peer.Url(), kUdp);
    ASSERT_TRUE(qelmtest::WaitFor([&] { return sink.Count(first, StreamPullControl::kStatusConnected) > 0; }, kSetupMs));
    const int32_t second = AddStreamReadBy("own", c, peer.Url(), kUdp);
    ASSERT_TRUE(qelmtest::WaitFor([&] { return sink.Count(second, StreamPullControl::kStatusConnected) > 0; }, kSetupMs));
    // Sources by the client port that reported under them.
    std::map<int, std::set<uint32_t>> sources;
    const bool both = qelmtest::WaitFor(
        [&] {
            ReadReports(cam.VideoRtcpFd(), &sources);
            return sources.size() >= 2;
        },
        kReportWaitMs);
    ASSERT_TRUE(both) << sources.size() << " sessions reported";
    std::set<uint32_t> all;
    for (const auto& [port, ssrcs] : sources) {
        EXPECT_EQ(ssrcs.size(), 1u) << "a session changed its source";
        all.insert(ssrcs.begin(), ssrcs.end());
    }
    EXPECT_EQ(all.size(), sources.size()) << "two sessions reported under one source";
    c.StopAll();
}

struct NewSizeCase {
    const char* name;
    const char* reader;   // QELM2_RTSP_READER
    PullTransport transport;
};

void PrintTo(const NewSizeCase& c, std::ostream* os) { *os << c.name; }

class StreamPullNewSize : public ::testing::TestWithParam<NewSizeCase> {};

// A camera whose operator set another resolution: its pictures go from
// 176x144 to 640x480 with new parameter sets in the stream, and back. Each
// parameter block handed on for new sets states the size those sets give
// (the record file begun for them takes its size from the block).
TEST_P(StreamPullNewSize, ParametersStateTheNewSize)
{
    const NewSizeCase& k = GetParam();
    const std::vector<mp4test::Frame> first = pulltest::TestPictures(2);
    const std::vector<mp4test::Frame> second = pulltest::ForgedPictures();
    ASSERT_EQ(first.size(), 50u) << "ffmpeg made no test stream";
    ASSERT_EQ(second.size(), 50u) << "ffmpeg made no test stream";
    std::vector<mp4test::Frame> pictures = first;
    pictures.insert(pictures.end(), second.begin(), second.end());
    // The sequence parameter set each size's first picture brings.
    auto spsOf = [](const mp4test::Frame& f) {
        for (const auto& [p, len] : qelm::SplitAnnexB(f.data.data(), f.data.size()))
            if ((p[0] & 0x1f) == 7)
                return std::vector<uint8_t>(p, p + len);
        return std::vector<uint8_t>{};
    };
    const std::vector<uint8_t> spsFirst = spsOf(first[0]), spsSecond = spsOf(second[0]);
    ASSERT_FALSE(spsFirst.empty());
    ASSERT_FALSE(spsSecond.empty());
    auto holds = [](const StreamMediaParam& p, const std::vector<uint8_t>& sps) {
        const uint8_t* c = p.video.config;
        return std::search(c, c + p.video.configLength, sps.begin(), sps.end()) != c + p.video.configLength;
    };
    TwoTrackCamera cam(
        pictures, [](int, size_t) { return Send::kPicture; }, [](size_t, RtpSender&, RtpSender&) {});
    ASSERT_GT(cam.Peer().Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = AddStreamReadBy(k.reader, c, cam.Peer().Url(), k.transport);
    // Back at the first size after the second: both changes were handed on.
    size_t seen = 0;
    bool second_ = false, back = false;
    const auto changedTwice = [&] {
        pulltest::ReadQueued(c, id, [](bool, const MediaFrameHeader&, const uint8_t*, int32_t) {});
        for (; seen < sink.params.size(); ++seen) {
            if (sink.params[seen].first != id)
                continue;
            const StreamMediaParam& p = sink.params[seen].second;
            if (holds(p, spsSecond)) {
                second_ = true;
                EXPECT_EQ(p.video.width, 640) << "block " << seen;
                EXPECT_EQ(p.video.height, 480) << "block " << seen;
            } else if (holds(p, spsFirst)) {
                back |= second_;
                EXPECT_EQ(p.video.width, 176) << "block " << seen;
                EXPECT_EQ(p.video.height, 144) << "block " << seen;
            }
        }
        return back;
    };
    EXPECT_TRUE(qelmtest::WaitFor(changedTwice, int(pictures.size() + 10) * kPictureMs + kSetupMs))
        << "new size handed on: " << second_ << ", back: " << back;
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 0) << "the stream was lost";
    c.StopAll();
}

INSTANTIATE_TEST_SUITE_P(Cameras, StreamPullNewSize,
                         ::testing::Values(NewSizeCase{"own", "own", kTcp}, NewSizeCase{"own_udp", "own", kUdp},
                                           NewSizeCase{"ffmpeg", "ffmpeg", kTcp}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
