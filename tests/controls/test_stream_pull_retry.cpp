// Tests of the stream pull's connection attempts: streams that keep failing
// wait without a thread each and back off, one that comes back is taken, a
// hostile answer is a failed attempt, and libavformat reads a stream for one
// attempt only.
#include "controls/pull/stream_pull.h"

#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/thread_count.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using pulltest::Advised;
using pulltest::FakeRtspPeer;
using pulltest::LogCapture;
using pulltest::Sink;
using pulltest::WaitFor;

// An RTSP address that takes each connection and closes it at once: every
// attempt fails quickly. Keeps when each connection came.
class ClosingPeer {
public:
    ClosingPeer() : m_peer(SOCK_STREAM, 256)
    {
        m_peer.Start([this] { Serve(); });
    }
    ~ClosingPeer() { m_peer.Stop(); }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(m_peer.port()) + "/live"; }
    std::size_t Count()
    {
        std::lock_guard g(m_lock);
        return m_times.size();
    }
    std::vector<Clock::time_point> Times()
    {
        std::lock_guard g(m_lock);
        return m_times;
    }

private:
    void Serve()
    {
        while (!m_peer.stopping()) {
            pollfd p{m_peer.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int c = accept(m_peer.fd(), nullptr, nullptr);
            if (c < 0)
                continue;
            {
                std::lock_guard g(m_lock);
                m_times.push_back(Clock::now());
            }
            close(c);
        }
    }

    qelmtest::LoopbackPeer m_peer;
    std::mutex m_lock;
    std::vector<Clock::time_point> m_times;
};

TEST(StreamPullRetry, ManyFailingStreamsHoldFewThreadsAndOneThatComesBackIsTaken)
{
    constexpr int kFailing = 200;
    // Well under one thread per stream: the pool's workers and a few others.
    constexpr int kMostExtraThreads = 48;
    qelmtest::RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    const int port = cam.Port();
    cam.Stop();  // the camera's stream fails until it comes back
    ClosingPeer peer;
    const int before = qelmtest::ThreadCount();
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    std::vector<int32_t> failing;
    for (int i = 0; i < kFailing; ++i)
        failing.push_back(c.AddStream(peer.Url(), "", "", 1));
    const int32_t comesBack = c.AddStream("rtsp://127.0.0.1:" + std::to_string(port) + "/video", "", "", 1);
    int most = 0;
    auto allFailed = [&] {
        most = std::max(most, qelmtest::ThreadCount() - before);
        return sink.Count(comesBack, StreamPullControl::kStatusFailed) == 1 &&
               std::all_of(failing.begin(), failing.end(),
                           [&](int32_t id) { return sink.Count(id, StreamPullControl::kStatusFailed) == 1; });
    };
    ASSERT_TRUE(WaitFor(allFailed, 60000));
    // And through the retries after it.
    ASSERT_TRUE(WaitFor([&] { return allFailed() && peer.Count() >= 2 * kFailing; }, 60000));
    EXPECT_LE(most, kMostExtraThreads) << "threads while " << kFailing + 1 << " streams fail";

    ASSERT_TRUE(cam.Start(port));
    ASSERT_TRUE(WaitFor([&] { return sink.Count(comesBack, StreamPullControl::kStatusConnected) == 1; }, 60000));
    EXPECT_EQ(sink.Count(comesBack, StreamPullControl::kStatusFailed), 1);
    for (int32_t id : failing) {
        EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 1) << "one failure report per outage";
        EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusConnected), 0);
    }
    // The log: a stream's failure once however often it is tried again, and
    // its recovery once.
    auto said = [&](int32_t id, const char* what) { return log.Count("stream " + std::to_string(id) + what); };
    for (int32_t id : {failing.front(), failing.back(), comesBack})
        EXPECT_EQ(said(id, " open failed"), 1) << "stream " << id;
    EXPECT_EQ(said(comesBack, " connected after "), 1);
    EXPECT_EQ(said(failing.front(), " connected after "), 0);
    c.StopAll();
    EXPECT_EQ(c.DelStream(comesBack), -1);
}

TEST(StreamPullRetry, AttemptsBackOffWhileTheyFail)
{
    ClosingPeer peer;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = c.AddStream(peer.Url(), "", "", 1);
    ASSERT_TRUE(WaitFor([&] { return peer.Count() >= 4; }, 60000));
    c.DelStream(id);
    const auto times = peer.Times();
    // A load can only stretch the pauses: each is at least the back-off.
    const int wantMs[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(times[i + 1] - times[i], std::chrono::milliseconds(wantMs[i] - 10)) << "pause " << i;
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 1);
}

// A camera that answers and refuses the stream (an error status at SETUP, as
// one without that stream does) is asked again later than one that is down:
// past the 4 s a camera that comes back is looked for at. Its failure is
// logged once for all the attempts.
TEST(StreamPullRetry, AStreamTheCameraRefusesBacksOffFurtherAndIsLoggedOnce)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track0\r\n";
    std::mutex lock;
    std::vector<Clock::time_point> setups;
    FakeRtspPeer peer([&](FakeRtspPeer& p, int fd, const FakeRtspPeer::Request& r) {
        if (r.method == "DESCRIBE")
            return p.Send(fd, FakeRtspPeer::Reply(r, "Content-Type: application/sdp\r\n", sdp));
        if (r.method == "SETUP") {
            {
                std::lock_guard g(lock);
                setups.push_back(Clock::now());
            }
            return p.Send(fd, "RTSP/1.0 454 Session Not Found\r\nCSeq: " + r.cseq + "\r\n\r\n");
        }
        return p.Send(fd, FakeRtspPeer::Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    });
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = c.AddStream(peer.Url(), "", "", 1);
    ASSERT_TRUE(WaitFor([&] { return peer.Count("SETUP") >= 5; }, 90000));
    c.DelStream(id);
    std::vector<Clock::time_point> times;
    {
        std::lock_guard g(lock);
        times = setups;
    }
    // A load can only stretch the pauses: each is at least the back-off.
    const int wantMs[] = {1000, 2000, 4000, 8000};
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(times[i + 1] - times[i], std::chrono::milliseconds(wantMs[i] - 10)) << "pause " << i;
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 1);
    EXPECT_EQ(log.Count("stream " + std::to_string(id) + " open failed: SETUP answered 454"), 1);
    EXPECT_EQ(log.Count(" open failed"), 1);
}

// True for a request of the pull's own session, false for libavformat's.
bool ByOwnSession(const FakeRtspPeer::Request& r)
{
    return r.text.find("User-Agent: qelm2\r\n") != std::string::npos;
}

// Sends filler until the client goes (false then).
bool Endless(FakeRtspPeer& peer, int fd, const std::string& filler)
{
    while (peer.Send(fd, filler)) {
    }
    return false;
}

// How a hostile camera answers OPTIONS.
enum class Hostile { kEndlessHeaders, kEndlessLine, kShortBody, kHugeBody };

struct HostileMode {
    const char* name;
    Hostile how;
};

const HostileMode kHostileModes[] = {
    {"header lines without end", Hostile::kEndlessHeaders},
    {"capital letters without a line end", Hostile::kEndlessLine},
    {"Content-Length larger than sent", Hostile::kShortBody},
    {"a huge Content-Length", Hostile::kHugeBody},
};

bool AnswerHostile(Hostile how, FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r)
{
    const std::string status = "RTSP/1.0 200 OK\r\nCSeq: " + r.cseq + "\r\n";
    switch (how) {
    case Hostile::kEndlessHeaders:
        return peer.Send(fd, status) && Endless(peer, fd, "X-Filler: " + std::string(100, 'a') + "\r\n");
    case Hostile::kEndlessLine:
        return Endless(peer, fd, std::string(4096, 'A'));
    case Hostile::kShortBody:   // and keeps the connection open
        return peer.Send(fd, status + "Content-Length: 1000\r\n\r\nv=0\r\n");
    case Hostile::kHugeBody:
        return peer.Send(fd, status + "Content-Length: 4000000000\r\n\r\n") && Endless(peer, fd, std::string(4096, 'v'));
    }
    return false;
}

// A camera answering OPTIONS as a mode says; keeps when our session's
// requests came and counts libavformat's.
class HostileCamera {
public:
    explicit HostileCamera(Hostile how)
        : m_peer([this, how](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) {
              {
                  std::lock_guard g(m_lock);
                  if (ByOwnSession(r))
                      m_own.push_back(Clock::now());
                  else
                      ++m_libav;
              }
              return AnswerHostile(how, peer, fd, r);
          })
    {
    }
    std::string Url() const { return m_peer.Url(); }
    std::vector<Clock::time_point> Own()
    {
        std::lock_guard g(m_lock);
        return m_own;
    }
    int Libav()
    {
        std::lock_guard g(m_lock);
        return m_libav;
    }

private:
    std::mutex m_lock;
    std::vector<Clock::time_point> m_own;
    int m_libav = 0;
    FakeRtspPeer m_peer;   // last: its threads go before what they touch
};

// An answer too large or not RTSP at all is a failed attempt of our own
// session, with the back-off of any failure: handing it to libavformat, which
// reads an answer a byte at a time, cost a core per stream for the whole
// set-up time of every attempt.
TEST(StreamPullRetry, AHostileAnswerFailsTheAttemptAndBacksOffWithoutFallingBack)
{
    constexpr size_t kAttempts = 3;
    std::vector<std::unique_ptr<HostileCamera>> cams;
    for (const HostileMode& m : kHostileModes)
        cams.push_back(std::make_unique<HostileCamera>(m.how));
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    std::vector<int32_t> ids;
    for (const auto& cam : cams)
        ids.push_back(c.AddStream(cam->Url(), "", "", 1));
    // Every camera asked kAttempts times, or one handed to libavformat.
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::all_of(cams.begin(), cams.end(),
                               [&](const auto& cam) { return cam->Own().size() >= kAttempts || cam->Libav() > 0; });
        },
        90000));
    c.StopAll();
    for (size_t i = 0; i < cams.size(); ++i) {
        SCOPED_TRACE(kHostileModes[i].name);
        EXPECT_EQ(cams[i]->Libav(), 0) << "handed to libavformat";
        const auto times = cams[i]->Own();
        EXPECT_GE(times.size(), kAttempts);
        if (times.size() < kAttempts)
            continue;
        // A load can only stretch the pauses: each is at least the back-off.
        EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(1000 - 10));
        EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(2000 - 10));
        EXPECT_EQ(sink.Count(ids[i], StreamPullControl::kStatusFailed), 1);
        EXPECT_EQ(sink.Count(ids[i], StreamPullControl::kStatusConnected), 0);
        EXPECT_EQ(log.Count("stream " + std::to_string(ids[i]) + " open failed: OPTIONS"), 1);
    }
}

// A camera whose description names a codec our session does not read (Motion
// JPEG) is read by libavformat for that attempt only: the next attempt asks our
// session again, so a camera that changes its stream is read by it once more.
TEST(StreamPullRetry, AFallbackToLibavformatLastsOneAttempt)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\n"
                            "a=rtpmap:26 JPEG/90000\r\na=control:track0\r\n";
    std::mutex lock;
    int ownDescribes = 0, libavDescribes = 0;
    FakeRtspPeer peer([&](FakeRtspPeer& p, int fd, const FakeRtspPeer::Request& r) {
        if (r.method == "DESCRIBE") {
            {
                std::lock_guard g(lock);
                ++(ByOwnSession(r) ? ownDescribes : libavDescribes);
            }
            return p.Send(fd, FakeRtspPeer::Reply(r, "Content-Type: application/sdp\r\n", sdp));
        }
        if (r.method == "SETUP")   // the attempt fails, whichever reader made it
            return p.Send(fd, "RTSP/1.0 454 Session Not Found\r\nCSeq: " + r.cseq + "\r\n\r\n");
        return p.Send(fd, FakeRtspPeer::Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    });
    ASSERT_GT(peer.Port(), 0);
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    const int32_t id = c.AddStream(peer.Url(), "", "", 1);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard g(lock);
            return libavDescribes >= 2;
        },
        60000));
    c.DelStream(id);
    std::lock_guard g(lock);
    EXPECT_GE(ownDescribes, 2) << "our session was not asked again after a fallback";
}

// How our session is sent to libavformat, or how libavformat gets the
// stream without it.
enum class ToLibav { kSetup461, kUnknownLogin, kUnreadCodec, kUdp, kAskedFor };

struct FallbackCase {
    const char* name;
    ToLibav how;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

// Answers our session so that the attempt goes to libavformat.
bool AnswerOwnSession(ToLibav how, FakeRtspPeer& p, int fd, const FakeRtspPeer::Request& r)
{
    const std::string h264 = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track0\r\n";
    const std::string jpeg = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\n"
                             "a=rtpmap:26 JPEG/90000\r\na=control:track0\r\n";
    if (r.method == "DESCRIBE" && how == ToLibav::kUnknownLogin)
        return p.Send(fd, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.cseq + "\r\nWWW-Authenticate: Negotiate\r\n\r\n");
    if (r.method == "DESCRIBE")
        return p.Send(fd, FakeRtspPeer::Reply(r, "Content-Type: application/sdp\r\n",
                                              how == ToLibav::kUnreadCodec ? jpeg : h264));
    if (r.method == "SETUP")
        return p.Send(fd, "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + r.cseq + "\r\n\r\n");
    return p.Send(fd, FakeRtspPeer::Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
}

class StreamPullFallback : public ::testing::TestWithParam<FallbackCase> {};

// A camera that sends each attempt on to libavformat and answers libavformat
// with header lines that never end (2 MB of them here). libavformat reads an
// answer a byte a call, each read a wait and a call: the attempt ends once it
// has read as much as a set-up may (the connection is shut on bytes not yet
// read), not at the set-up time limit after reading all it was sent, and the
// next attempt comes after the back-off.
TEST_P(StreamPullFallback, AnAnswerWithoutEndEndsTheAttemptOnItsSize)
{
    const ToLibav how = GetParam().how;
    std::mutex lock;
    std::vector<FakeRtspPeer::Fed> fed;
    std::vector<Clock::time_point> ends, starts;   // of libavformat's connections; of every attempt
    FakeRtspPeer peer([&](FakeRtspPeer& p, int fd, const FakeRtspPeer::Request& r) {
        const bool own = ByOwnSession(r);
        // Each attempt begins with our session (a camera set to UDP too),
        // unless libavformat was asked for.
        if (r.method == "OPTIONS" && (own || how == ToLibav::kAskedFor)) {
            std::lock_guard g(lock);
            starts.push_back(Clock::now());
        }
        if (own)
            return AnswerOwnSession(how, p, fd, r);
        std::string lines;
        while (lines.size() < (16u << 10))
            lines += "X-Filler: " + std::string(100, 'a') + "\r\n";
        const FakeRtspPeer::Fed f = p.Send(fd, "RTSP/1.0 200 OK\r\nCSeq: " + r.cseq + "\r\n")
                                        ? p.Feed(fd, lines, 2u << 20)
                                        : FakeRtspPeer::Fed{};
        std::lock_guard g(lock);
        fed.push_back(f);
        ends.push_back(Clock::now());
        return false;
    });
    ASSERT_GT(peer.Port(), 0);
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    if (how == ToLibav::kAskedFor)
        setenv("QELM2_RTSP_READER", "ffmpeg", 1);
    const int32_t id = c.AddStream(peer.Url(), "", "", how == ToLibav::kUdp ? 0 : 1);
    unsetenv("QELM2_RTSP_READER");
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard g(lock);
            return starts.size() >= 2 && !ends.empty();
        },
        90000));
    c.DelStream(id);
    std::lock_guard g(lock);
    EXPECT_TRUE(fed[0].reset) << "libavformat read all " << fed[0].sent << " bytes it was sent";
    EXPECT_EQ(log.Count("stream " + std::to_string(id) + " open failed: an answer read a byte at a time past"), 1);
    // A load can only stretch the pause.
    EXPECT_GE(starts[1] - ends[0], std::chrono::milliseconds(1000 - 100)) << "tried again before the back-off";
    EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusConnected), 0);
}

INSTANTIATE_TEST_SUITE_P(Doors, StreamPullFallback,
                         ::testing::Values(FallbackCase{"Setup461", ToLibav::kSetup461},
                                           FallbackCase{"UnknownLogin", ToLibav::kUnknownLogin},
                                           FallbackCase{"UnreadCodec", ToLibav::kUnreadCodec},
                                           FallbackCase{"Udp", ToLibav::kUdp},
                                           FallbackCase{"AskedForLibav", ToLibav::kAskedFor}),
                         [](const auto& info) { return std::string(info.param.name); });

// The eventfds this process holds now.
int EventFdCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strstr(target, "eventfd"))
                ++n;
        }
        closedir(d);
    }
    return n;
}

struct IdleStreamCase {
    const char* name;
    bool rtsp;   // RTSP streams that keep failing, else streams of a scheme handler
};

void PrintTo(const IdleStreamCase& c, std::ostream* os) { *os << c.name; }

class StreamPullStopSignal : public ::testing::TestWithParam<IdleStreamCase> {};

// A stream holds the descriptor that stops a blocked RTSP read only while its
// session runs: a cloud site's thousands of P2P streams, or RTSP streams
// waiting to retry, hold none.
TEST_P(StreamPullStopSignal, StreamsWithoutARunningSessionHoldNoStopDescriptor)
{
    constexpr int kStreams = 120;
    // At most the pool's 32 attempts run a session at once.
    constexpr int kMostExtra = kStreams / 2;
    ClosingPeer peer;
    StreamPullControl::RegisterSchemeHandler("p2p", [](StreamPullFeed& f, const std::string&, const std::string&,
                                                        const std::string&) {
        while (f.Wait(50)) {
        }
    });
    const int before = EventFdCount();
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    std::vector<int32_t> ids;
    for (int i = 0; i < kStreams; ++i)
        ids.push_back(c.AddStream(GetParam().rtsp ? peer.Url() : "p2p://device" + std::to_string(i), "", "", 1));
    if (GetParam().rtsp) {
        ASSERT_TRUE(WaitFor(
            [&] {
                return peer.Count() >= 2 * kStreams &&
                       std::all_of(ids.begin(), ids.end(),
                                   [&](int32_t id) { return sink.Count(id, StreamPullControl::kStatusFailed) == 1; });
            },
            60000));
    }
    EXPECT_LE(EventFdCount() - before, kMostExtra) << kStreams << " streams";
    c.StopAll();
    StreamPullControl::UnregisterSchemeHandler("p2p");
    EXPECT_LE(EventFdCount() - before, 0) << "after every stream stopped";
}

INSTANTIATE_TEST_SUITE_P(Idle, StreamPullStopSignal,
                         ::testing::Values(IdleStreamCase{"P2P", false}, IdleStreamCase{"RtspRetrying", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
