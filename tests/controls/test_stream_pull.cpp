// Tests of the stream pull control stand-in against a real RTSP camera on
// 127.0.0.1 (tests/peers/rtsp_camera.py) and against silent peers.
#include "controls/pull/stream_pull.h"

#include "controls/device/device_real.h"
#include "controls/journal.h"
#include "tests/controls/stream_pull_test_util.h"
#include "platform/logsink.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/name_addresses.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_for.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>
#include <thread>
#include <mutex>

namespace {

using qelmtest::kStateWaitMs;

using Clock = std::chrono::steady_clock;

using pulltest::Advised;
using pulltest::LogCapture;
using pulltest::Sink;
using qelmtest::RtspCamera;

// One frame copied out of the reused read buffer, with its own header, so it stays valid when the
// next read overwrites that buffer.
struct ReadFrame {
    std::vector<uint8_t> data;
    MediaFrameHeader hdr;
};

// Reads the frames of one queue for ms milliseconds.
std::vector<ReadFrame> ReadFor(StreamPullControl& c, int32_t id, bool video, int ms)
{
    std::vector<ReadFrame> out;
    // One buffer of 1,560,576 bytes serves all reads. A frame that does not fit makes the read
    // return -3, which the loop below treats like an empty queue.
    std::vector<uint8_t> buf(0x17D000);
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        // Both lengths go in as the room available and come back as the size written, so they must
        // be set again before each read. Otherwise a short frame would shrink the room offered to
        // the next one.
        int32_t len = static_cast<int32_t>(buf.size());
        MediaFrameHeader h{};
        int32_t hlen = sizeof h;
        int32_t r = video ? c.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen)
                          : c.ReadAudioFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen);
        if (r == 0 && len > 0) {
            // The header is filled whole: 16 bytes, the same size that ReadVideoFrame demands at
            // least in the argument test below.
            EXPECT_EQ(hlen, 16);
            out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + len), h});
        } else {
            // Status and parameter events reach the sinks through this thread's event loop, so an
            // idle wait has to run it. The 5 ms sleep keeps an empty queue from spinning the
            // processor.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            usleep(5000);
        }
    }
    return out;
}

// Reads the frames of one queue until `count` came or timeoutMs passed: the
// test waits for frames, it does not time them (a loaded machine is slow).
std::vector<ReadFrame> ReadUntil(StreamPullControl& c, int32_t id, bool video, size_t count, int timeoutMs = 20000)
{
    // Collects in slices of 50 ms. A slice is kept whole, so more than `count` frames can come
    // back; on a time-out whatever came is returned, and the caller must check the size.
    std::vector<ReadFrame> out;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && Clock::now() < until) {
        auto more = ReadFor(c, id, video, 50);
        out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return out;
}

// NAL unit types of an Annex-B block, checking every start code is 4 bytes.
std::vector<int> NalTypes(const uint8_t* d, size_t n, bool hevc)
{
    // The bound i + 4 < n keeps the header byte at i + 3 inside the block, and leaves out a start
    // code with fewer than two bytes behind it. For 00 00 00 01 65 88 the match is at i = 1 and
    // the header byte is 65.
    std::vector<int> types;
    for (size_t i = 0; i + 4 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            EXPECT_TRUE(i >= 1 && d[i - 1] == 0) << "3-byte start code at " << i;
            // H.265 keeps the type in the six bits above the lowest one, H.264 in the low five
            // bits: 0x40 gives 32 for H.265, 0x65 gives 5 for H.264.
            types.push_back(hevc ? (d[i + 3] >> 1) & 0x3f : d[i + 3] & 0x1f);
            // Together with the loop's own step this lands on the header byte, so the zeros of one
            // start code are not matched twice.
            i += 2;
        }
    }
    return types;
}

bool Has(const std::vector<int>& v, int t)
{
    return std::find(v.begin(), v.end(), t) != v.end();
}

// One camera mount, the transport to pull it over (1 for TCP inside the RTSP connection, 0 for
// UDP) and what the control must report for it. An empty audio name with rate 0 means the mount
// has no sound.
struct MountCase {
    const char* mount;
    int32_t rtpOverRtsp;
    const char* video;
    const char* audio;
    int sampleRate;
};

// GoogleTest finds this overload by the argument's namespace and uses it to name the parameter in
// its messages; without it the struct would be printed as raw bytes.
void PrintTo(const MountCase& m, std::ostream* os)
{
    *os << m.mount << (m.rtpOverRtsp ? " tcp" : " udp");
}

// Holds no state: a case makes its own camera, control and sink, so nothing carries over from one
// mount to the next.
class StreamPullCamera : public ::testing::TestWithParam<MountCase> {};

// Follows one stream through its life: the connected event and parameters first, then video, then
// sound if the mount has any. The later checks on frames depend on the codec settled by the first
// part.
TEST_P(StreamPullCamera, OpensReportsParametersAndDeliversFrames)
{
    const MountCase& mc = GetParam();
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    LogCapture log;
    StreamPullControl c;
    Sink sink;
    // Declared after the control and the sink, so it is destroyed before them and its registration
    // ends while both still exist.
    Advised adv(c, sink);

    // A positive id says only that the stream was accepted. Whether the camera could be reached
    // comes later, as status 5 (connected) or 6 (failed).
    int32_t id = c.AddStream(cam.Url(mc.mount), "admin", "pw", mc.rtpOverRtsp);
    ASSERT_GT(id, 0);
    // The status and the parameters are separate events, so the wait covers both before either is
    // looked at.
    ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 5) > 0 && sink.LastParams(id); }, kStateWaitMs));
    EXPECT_EQ(sink.Count(id, 6), 0);
    EXPECT_TRUE(log.OwnSession(id)) << "over TCP and UDP alike our own session reads it";

    const StreamMediaParam& p = *sink.LastParams(id);
    bool hevc = strcmp(mc.video, "H265") == 0;
    EXPECT_TRUE(HasStreamMediaMarker(p));
    EXPECT_TRUE(p.hasVideo);
    EXPECT_STREQ(p.video.codecName, mc.video);
    EXPECT_EQ(p.video.width, 320);
    EXPECT_EQ(p.video.height, 240);
    EXPECT_GT(p.video.configLength, 0);
    EXPECT_LE(p.video.configLength, 256);
    // The configuration block must carry the parameter sets a decoder needs before its first
    // picture: types 32, 33 and 34 (VPS, SPS, PPS) for H.265, types 7 and 8 (SPS, PPS) for H.264.
    auto cfg = NalTypes(p.video.config, static_cast<size_t>(p.video.configLength), hevc);
    if (hevc) {
        EXPECT_TRUE(Has(cfg, 32) && Has(cfg, 33) && Has(cfg, 34));
    } else {
        EXPECT_TRUE(Has(cfg, 7) && Has(cfg, 8));
    }
    // For a mount without sound the audio half must be blank throughout: no flag, an empty codec
    // name, rate 0 and 0 channels. With sound, one channel is expected.
    EXPECT_EQ(p.hasAudio != 0, mc.audio[0] != 0);
    EXPECT_STREQ(p.audio.codecName, mc.audio);
    EXPECT_EQ(p.audio.sampleRate, mc.sampleRate);
    EXPECT_EQ(p.audio.channels, mc.audio[0] ? 1 : 0);

    // Eleven frames give ten neighbouring pairs for the time stamp check below.
    auto frames = ReadUntil(c, id, true, 11);
    ASSERT_GT(frames.size(), 10u);
    int keys = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto types = NalTypes(frames[i].data.data(), frames[i].data.size(), hevc);
        // Stops the test on a block without a NAL unit. A non-empty list also proves at least five
        // bytes, so the three indexed next exist.
        ASSERT_FALSE(types.empty());
        // The OR is 0 only if all three bytes are 0. With the start code check in NalTypes this
        // means a frame begins directly with a 4-byte start code.
        EXPECT_EQ(frames[i].data[0] | frames[i].data[1] | frames[i].data[2], 0);
        // Type 35 in H.265 and type 9 in H.264 are access-unit delimiters, which must have been
        // taken out before the frame was queued.
        EXPECT_FALSE(Has(types, hevc ? 35 : 9)) << "access-unit delimiter kept";
        // A reader may begin decoding at any key frame, so the frame has to bring its sequence
        // parameter set along: type 33 for H.265, type 7 for H.264.
        if (frames[i].hdr.keyFrame) {
            ++keys;
            EXPECT_TRUE(Has(types, hevc ? 33 : 7)) << "key frame without parameter sets";
        }
        if (i > 0) {
            // Strictly greater: two frames with the same stamp fail as well as two in the wrong
            // order.
            EXPECT_GT(frames[i].hdr.timeStamp, frames[i - 1].hdr.timeStamp);
        }
    }
    EXPECT_GE(keys, 1);

    // Without sound the audio queue must stay empty for 100 ms. The stream is not removed here; it
    // ends with the control at the end of the scope.
    if (!p.hasAudio) {
        EXPECT_TRUE(ReadFor(c, id, false, 100).empty());
        return;
    }
    auto audio = ReadUntil(c, id, false, 1);
    ASSERT_FALSE(audio.empty());
    // AAC frames come with their ADTS header: the twelve sync bits are FF and the high half of the
    // next byte. The header takes at least 7 bytes, so a size above 7 also proves there is a
    // payload.
    if (strcmp(mc.audio, "AAC") == 0) {
        for (auto& f : audio)
            ASSERT_TRUE(f.data.size() > 7 && f.data[0] == 0xFF && (f.data[1] & 0xF0) == 0xF0) << "no ADTS header";
    }
    EXPECT_EQ(c.DelStream(id), 0);
}

INSTANTIATE_TEST_SUITE_P(Mounts, StreamPullCamera,
                         ::testing::Values(MountCase{"/h264", 1, "H264", "G711", 8000},
                                           MountCase{"/h264", 0, "H264", "G711", 8000},
                                           MountCase{"/h265", 1, "H265", "AAC", 16000},
                                           MountCase{"/h265", 0, "H265", "AAC", 16000},
                                           MountCase{"/sdpsets", 1, "H264", "", 0}),
                         [](const auto& info) {
                             // Skips the leading slash, since GoogleTest accepts only letters,
                             // digits and underscores in a case name: "/h264" over TCP becomes
                             // "h264_tcp".
                             return std::string(info.param.mount + 1) + (info.param.rtpOverRtsp ? "_tcp" : "_udp");
                         });

// Takes the camera through running, stopped and running again. The counts of status 5 must go 1,
// then 2, with a single status 6 between them, and the stream keeps its id throughout.
TEST(StreamPull, ReconnectsWhenTheCameraComesBack)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    // Kept so that the camera can return on the same port: the stream retries the URL it was given
    // and would not find a camera elsewhere.
    int port = cam.Port();
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    int32_t id = c.AddStream(cam.Url("/video"), "", "", 1);
    ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 5) == 1; }, kStateWaitMs));
    EXPECT_FALSE(ReadUntil(c, id, true, 1).empty());

    cam.Stop();
    // Waits until the loss has been reported before the camera starts again, so that the second
    // connected event belongs to a new session.
    ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 6) == 1; }, kStateWaitMs));
    ASSERT_TRUE(cam.Start(port));
    ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 5) == 2; }, kStateWaitMs));
    EXPECT_EQ(sink.Count(id, 6), 1) << "one failure report per outage";
    ReadFor(c, id, true, 100);   // drop what was queued before the loss
    EXPECT_FALSE(ReadUntil(c, id, true, 1).empty());
}

// A camera named by a host whose first address does not serve (takes no
// connection, or takes one and never answers) is pulled from its second: by
// the own session, which moves on from a silent address, and by libavformat,
// handed the address that served the name's device log-in.
TEST(StreamPull, PullsACameraWhoseNamesFirstAddressDoesNotServe)
{
    // Declared first, so the variable is set before a control or a probe exists and is restored
    // only after they are gone.
    qelmtest::ScopedEnv loopback("QELM2_LOOPBACK_ONLY", "1");
    using Name = qelmtest::TwoAddressLocalhost;
    // The camera listens on the second address alone. The peer on the first address takes the same
    // port number, because the URL names one port for both.
    RtspCamera cam(0, {"--address", Name::kSecond});
    ASSERT_TRUE(cam.Running());
    enum class First { kTakesNoConnection, kNeverAnswers };
    struct Case {
        const char* name;
        First first;
        bool libavformat;
    };
    // The own session faces both kinds of dead first address. The libavformat reader faces only
    // the silent one, after a log-in through the probe.
    const Case cases[] = {
        {"takes no connection", First::kTakesNoConnection, false},
        {"never answers", First::kNeverAnswers, false},
        {"never answers, libavformat after a log-in", First::kNeverAnswers, true},
    };
    for (const Case& c : cases) {
        Name name;
        std::unique_ptr<qelmtest::FullListener> drops;
        int silent = -1, bound = 0;
        if (c.first == First::kTakesNoConnection) {
            // Fullness is asserted before the pull: a listener that still had room would accept
            // the connection, and the case would no longer be the one named.
            drops = std::make_unique<qelmtest::FullListener>(Name::kFirst, cam.Port());
            ASSERT_TRUE(drops->Full()) << c.name;
        } else {
            // Nothing accepts or reads on this socket. The kernel completes connections up to the
            // backlog, so a client gets connected and then waits for an answer that never comes.
            silent = qelmtest::BindLoopback(SOCK_STREAM, 8, &bound, AF_INET, cam.Port(), Name::kFirst);
            ASSERT_GE(silent, 0) << c.name;
        }
        const std::string url = "rtsp://localhost:" + std::to_string(cam.Port()) + "/video";
        std::optional<qelmtest::ScopedEnv> reader;
        if (c.libavformat) {
            // Held in an optional so that the setting lasts for this case only and is gone before
            // the next one starts.
            reader.emplace("QELM2_RTSP_READER", "ffmpeg");
            qelm::realdev::RtspLimits quick;
            // Bounds an exchange with the silent address to 4 seconds. The log-in gets two tries
            // and stops at the first that is online; its outcome is not asserted, so a failure
            // shows in the pull that follows.
            quick.exchangeMs = 4000;
            for (int i = 0; i < 2; ++i)
                if (qelm::realdev::RtspProbe({url, "", ""}, quick).Login().state == qelm::realdev::LinkState::Online)
                    break;
        }
        {
            // The inner block ends the control before the silent socket is closed, so the first
            // address stays silent for as long as the stream lives.
            StreamPullControl ctl;
            Sink sink;
            Advised adv(ctl, sink);
            const int32_t id = ctl.AddStream(url, "", "", 1);
            // At least one connected event, not exactly one: a session that had to connect again
            // still passes, as long as a frame follows.
            EXPECT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 5) >= 1; }, kStateWaitMs)) << c.name;
            EXPECT_FALSE(ReadUntil(ctl, id, true, 1).empty()) << c.name;
            ctl.StopAll();
        }
        if (silent >= 0)
            close(silent);
    }
}

TEST(StreamPull, SeveralStreamsAtOnce)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    std::vector<int32_t> ids;
    // Looks at the streams added so far. The call after the second stream therefore waits for
    // those two only, the later call for all six.
    auto all = [&] {
        for (int32_t id : ids)
            if (!sink.Count(id, 5))
                return false;
        return true;
    };
    // One client per mount first: the test camera asserts when many arrive
    // before its stream runs.
    for (int i = 0; i < 6; ++i) {
        ids.push_back(c.AddStream(cam.Url(i % 2 ? "/h265" : "/h264"), "", "", 1));
        if (i == 1) {
            ASSERT_TRUE(pulltest::WaitFor(all, 60000));
        }
    }
    ASSERT_TRUE(pulltest::WaitFor(all, 60000));
    // Every stream delivers frames of its own. A loaded machine (or the
    // camera) may be slow: the test waits for the frames, it does not time
    // them (the rate is the benchmark's business).
    std::vector<size_t> counts(ids.size());
    std::vector<uint8_t> buf(0x17D000);
    auto enough = [&] { return std::all_of(counts.begin(), counts.end(), [](size_t n) { return n > 10; }); };
    const auto until = Clock::now() + std::chrono::seconds(60);
    // Goes round the streams, taking at most one frame from each in a pass, and ends when all have
    // more than 10 or after 60 seconds. Frames come straight from the queues, so no event loop is
    // needed here.
    while (!enough() && Clock::now() < until) {
        for (size_t i = 0; i < ids.size(); ++i) {
            int32_t len = static_cast<int32_t>(buf.size());
            MediaFrameHeader h{};
            int32_t hlen = sizeof h;
            if (c.ReadVideoFrame(ids[i], ids[i], buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hlen) == 0)
                ++counts[i];
        }
        usleep(2000);
    }
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_GT(counts[i], 10u) << "stream " << ids[i];
    // StopAll ends every stream: none of them is known afterwards.
    c.StopAll();
    // -1 is the answer for an unknown id; a stream that was still there would give 0.
    for (int32_t id : ids)
        EXPECT_EQ(c.DelStream(id), -1) << "stream " << id;
}

// Accepts RTSP clients and never answers: tells how many sent a request and
// in which order they hung up (by the order they connected).
class HoldingServer {
public:
    // Binds to port 0, so the system picks a free port, which getsockname then reads back. If a
    // step fails, `port` stays 0 and no thread starts; the test must check `port` before it
    // connects.
    HoldingServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // Started last, when the socket is listening and `port` is set, because Run uses the
        // socket at once.
        m_thread = std::thread([this] { Run(); });
    }
    // The thread is joined before the sockets are closed. After that nobody else touches the
    // client list, so it can be walked without the lock.
    ~HoldingServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const Client& c : m_clients)
            if (c.fd >= 0)
                close(c.fd);
        if (m_fd >= 0)
            close(m_fd);
    }
    // Counts clients that have sent something, not messages: a second request on the same
    // connection does not raise it.
    int Requests()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    // Returns a copy taken under the lock. An entry is the client's place in the order of
    // connecting, so {1, 0} says the second to connect was the first to leave.
    std::vector<int> HungUp()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_hungUp;
    }

    int port = 0;

private:
    // A client that hung up keeps its entry with fd -1. Removing it would shift the later ones and
    // change the numbers that HungUp reports.
    struct Client {
        int fd;
        bool asked;
    };
    void Run()
    {
        while (!m_stop) {
            // Rebuilt for each round: slot 0 is the listener and slot i belongs to client i - 1.
            // Closed clients keep their slot, since poll ignores a negative descriptor.
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            for (const Client& c : m_clients)
                fds.push_back({c.fd, short(c.fd >= 0 ? POLLIN : 0), 0});
            // The 20 ms limit is what lets the loop notice `m_stop` when no client does anything.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept(m_fd, nullptr, nullptr);
                // The new client has no slot in `fds` yet. The loop below runs to the size of
                // `fds`, so it is first looked at in the next round.
                if (fd >= 0)
                    m_clients.push_back({fd, false});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // Taken after the accept above, which may have moved the vector's storage; nothing
                // is added while this reference is in use.
                Client& c = m_clients[i - 1];
                if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                // Does not block, as poll has just reported the descriptor. A result of 0 is an
                // orderly close and a negative one an error such as a reset; both count as hanging
                // up. Later data from a client is read and dropped.
                const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                std::lock_guard<std::mutex> g(m_lock);
                if (n > 0 && !c.asked) {
                    c.asked = true;
                    ++m_requests;
                } else if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    m_hungUp.push_back(int(i - 1));
                }
            }
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    // Atomic because the destructor sets it on the test's thread while Run reads it on its own.
    std::atomic<bool> m_stop{false};
    std::vector<Client> m_clients; // the server thread's own
    // Guards the two results below, which the server thread writes and the test reads while it
    // waits.
    std::mutex m_lock;
    int m_requests = 0;
    std::vector<int> m_hungUp;
};

// Two streams hang in a handshake that never ends. The older is client 0 and the removed one
// client 1, so hang-ups must read {1} after DelStream and {1, 0} after StopAll.
TEST(StreamPull, DelStreamAndStopAllInterruptAConnectionAtOnce)
{
    HoldingServer server;
    ASSERT_GT(server.port, 0);
    // Held by pointer so that the control can be destroyed in the middle of the test, while the
    // server is still there to see the connection close.
    auto c = std::make_unique<StreamPullControl>();
    Sink sink;
    int32_t cookie = c->Advise(&sink);
    // The older stream first, each inside its RTSP handshake before the next:
    // a removed stream that waited for its handshake to time out would hang
    // up after the older one, which times out first.
    const int32_t older = c->AddStreamEx("127.0.0.1", static_cast<uint16_t>(server.port), "mpeg4", "u", "p", 1);
    // The call returns at once: the handshake, which this server never
    // answers, ends only at the set-up time-out.
    EXPECT_EQ(sink.Count(older, StreamPullControl::kStatusFailed), 0) << "AddStreamEx waited for the handshake";
    // Makes sure the older stream is the first connection, which fixes its number at 0 before the
    // second stream is added.
    ASSERT_TRUE(pulltest::WaitFor([&] { return server.Requests() == 1; }, 20000));
    const int32_t removed = c->AddStream("rtsp://127.0.0.1:" + std::to_string(server.port) + "/x", "", "", 1);
    ASSERT_TRUE(pulltest::WaitFor([&] { return server.Requests() == 2; }, 20000));
    EXPECT_GT(older, 0);
    EXPECT_GT(removed, older);

    EXPECT_EQ(c->DelStream(removed), 0);
    // A machine stalled for a whole handshake timeout before the call came back cannot tell.
    const bool stalled = sink.Count(older, StreamPullControl::kStatusFailed) > 0;
    EXPECT_EQ(c->DelStream(removed), -1);
    ASSERT_TRUE(pulltest::WaitFor([&] { return !server.HungUp().empty(); }, 20000));
    if (stalled)
        GTEST_SKIP() << "the older stream timed out before the removal returned";
    EXPECT_EQ(server.HungUp().front(), 1) << "the removed stream hung up only after the older one timed out";

    // StopAll ends the older one the same way, with no failure raised for either.
    c->StopAll();
    // The registration is taken back by hand before the control goes, since this test uses no
    // Advised object to do it.
    c->Unadvise(cookie);
    c.reset();
    ASSERT_TRUE(pulltest::WaitFor([&] { return server.HungUp().size() == 2; }, 20000));
    // Checks the whole order, not only the size: the older stream's connection was still open when
    // the removed one closed.
    EXPECT_EQ(server.HungUp(), (std::vector<int>{1, 0}));
    EXPECT_EQ(sink.Count(removed, StreamPullControl::kStatusConnected) +
                  sink.Count(older, StreamPullControl::kStatusConnected),
              0);
    EXPECT_EQ(sink.Count(removed, StreamPullControl::kStatusFailed), 0);
}

TEST(StreamPull, RefusedAndPeerlessUrlsFailWithAStatusEvent)
{
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    // 192.0.2.1 is a documentation address: the guard refuses it before any traffic.
    auto t0 = Clock::now();
    // These calls hand out ids even for URLs that cannot be served; the failure comes as an event
    // on the id. The dovra and p2p streams have no scheme handler registered during this test.
    int32_t refused = c.AddStream("rtsp://192.0.2.1:554/live", "", "", 1);
    int32_t dovra = c.AddStream("dovra://127.0.0.1:6000/1", "", "", 0);
    int32_t p2p = c.AddStream("p2p://ABCDEF0123\r\nonlylogin=true", "", "", 0);
    ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(refused, 6) && sink.Count(dovra, 6) && sink.Count(p2p, 6); }, 20000));
    // Refused before any attempt: far inside the 5 s a connection may take.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    // The sum is 0 only if none of the three ever reported connected.
    EXPECT_EQ(sink.Count(refused, 5) + sink.Count(dovra, 5) + sink.Count(p2p, 5), 0);
}

// A site of thousands of P2P log-ins: a stream with no peer fails without a
// worker of its own. Lines logged off this thread wait at a gate, so a worker
// per stream would show as a thread still running and no status delivered.
TEST(StreamPull, PeerlessStreamsFailWithoutAThreadEach)
{
    constexpr int kStreams = 200;
    const std::thread::id self = std::this_thread::get_id();
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool open = false;
    // The sink holds up any other thread that logs, for up to 60 seconds or until the gate opens.
    // The test's own thread passes, or it would block itself inside AddStream.
    qelm::SetPlatformLogSink([&](int, const std::string&) {
        if (std::this_thread::get_id() == self)
            return;
        std::unique_lock<std::mutex> g(gateLock);
        gateCv.wait_for(g, std::chrono::seconds(60), [&] { return open; });
    });
    // Taken before the control exists, so that threads the control starts are part of the
    // difference.
    const int before = qelmtest::ThreadCount();
    {
        StreamPullControl c;
        Sink sink;
        Advised adv(c, sink);
        std::vector<int32_t> ids;
        for (int i = 0; i < kStreams; ++i)
            ids.push_back(c.AddStream("p2p://CAM" + std::to_string(i) + "@127.0.0.1/mpeg4cif#\r\nonlylogin=true",
                                      "admin", "x", 1));
        // Allows two more threads in all for 200 streams; a worker for each would stand at the
        // gate and be counted here.
        EXPECT_LE(qelmtest::ThreadCount(), before + 2);
        // The gate is still closed, so these events must have come without waiting for a thread
        // that logs.
        EXPECT_TRUE(pulltest::WaitFor([&] { return sink.statuses.size() >= ids.size(); }, 20000));
        for (int32_t id : ids)
            EXPECT_EQ(sink.Count(id, StreamPullControl::kStatusFailed), 1) << id;
        {
            // Set under the lock, so that a waiter cannot test the flag, miss the notification and
            // then sleep on.
            std::lock_guard<std::mutex> g(gateLock);
            open = true;
        }
        gateCv.notify_all();
        // A failed stream stays known until it is removed, hence 0 and not -1.
        for (int32_t id : ids)
            EXPECT_EQ(c.DelStream(id), 0);
    }
    // The sink refers to locals of this test and must be taken out before they end. The control is
    // already gone by then.
    qelm::SetPlatformLogSink({});
}

TEST(StreamPull, SchemeHandlerServesItsStreams)
{
    // The handler table is shared by all controls, so a test that registers a scheme has to
    // unregister it; otherwise later tests that expect a failure for that scheme would be served.
    StreamPullControl::RegisterSchemeHandler("dovra", [](StreamPullFeed& feed, const std::string& url,
                                                         const std::string&, const std::string&) {
        EXPECT_EQ(url, "dovra://127.0.0.1:6000/1");
        StreamMediaParam p{};
        memcpy(p.marker, kStreamMediaMarker, sizeof kStreamMediaMarker);
        p.hasVideo = 1;
        strcpy(p.video.codecName, "H264");
        feed.Status(5, "connected");
        feed.Params(p);
        feed.Params(p);   // unchanged: not raised again
        const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
        // Wait returns false once the stream is to end, and returning from the handler is what
        // ends it. Until then a frame is pushed about every 10 ms, stamped 0, 40, 80 and so on.
        for (int i = 0; feed.Wait(10); ++i)
            feed.PushVideo(frame, sizeof frame, MediaFrameHeader{1, 0, 40.0 * i});
    });
    StreamPullControl c;
    Sink sink;
    Advised adv(c, sink);
    int32_t id = c.AddStream("dovra://127.0.0.1:6000/1", "", "", 0);
    ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 5) == 1 && sink.LastParams(id); }, kStateWaitMs));
    auto frames = ReadUntil(c, id, true, 1, kStateWaitMs);
    EXPECT_FALSE(frames.empty());
    c.DelStream(id);
    StreamPullControl::UnregisterSchemeHandler("dovra");
    // The condition never holds, so this simply lets 50 ms pass, in which a second parameters
    // event would have arrived before the count is checked.
    pulltest::WaitFor([] { return false; }, 50);
    EXPECT_EQ(sink.params.size(), 1u);
}

// Walks through the results of a read: -1 for an unknown stream or an empty queue, -2 for bad
// arguments, -3 for a frame larger than the buffer, 0 for a frame delivered.
TEST(StreamPull, ReadChecksItsArgumentsAndTheBufferSize)
{
    StreamPullControl::RegisterSchemeHandler("p2p", [](StreamPullFeed& feed, const std::string&, const std::string&,
                                                       const std::string&) {
        // The frame of 1000 bytes is queued ahead of the one of 10, so the reader's buffer of 100
        // is too small for the first and large enough for the second.
        std::vector<uint8_t> big(1000, 7);
        feed.PushVideo(big.data(), big.size(), MediaFrameHeader{1, 0, 0});
        feed.PushVideo(big.data(), 10, MediaFrameHeader{0, 0, 40});
        while (feed.Wait(10)) {
        }
    });
    StreamPullControl c;
    int32_t id = c.AddStream("p2p://X", "", "", 0);
    std::vector<uint8_t> buf(100);
    MediaFrameHeader h{};
    int32_t hlen = 16, len = 100;
    auto hp = reinterpret_cast<uint8_t*>(&h);
    EXPECT_EQ(c.ReadVideoFrame(id + 1000, 0, buf.data(), &len, hp, &hlen), -1);
    EXPECT_EQ(c.ReadVideoFrame(id, id, nullptr, &len, hp, &hlen), -2);
    // Room for 8 bytes cannot hold the 16-byte header, so the call is refused although the frame
    // buffer itself is fine.
    hlen = 8;
    EXPECT_EQ(c.ReadVideoFrame(id, id, buf.data(), &len, hp, &hlen), -2);
    hlen = 16;
    // The handler pushes from the stream's thread, so reads give -1 until the first frame is
    // queued. The length is set again on each try because a call may change it.
    ASSERT_TRUE(pulltest::WaitFor(
        [&] {
            len = 100;
            return c.ReadVideoFrame(id, id, buf.data(), &len, hp, &hlen) == -3;   // 1000 bytes do not fit
        },
        kStateWaitMs));
    len = 100;
    // The read that returned -3 took the large frame off the queue; the next one gets the 10-byte
    // frame with stamp 40.
    EXPECT_EQ(c.ReadVideoFrame(id, id, buf.data(), &len, hp, &hlen), 0);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(h.timeStamp, 40.0);
    len = 100;
    EXPECT_EQ(c.ReadAudioFrame(id, id, buf.data(), &len, hp, &hlen), -1);
    StreamPullControl::UnregisterSchemeHandler("p2p");
}

// A reader that falls behind: each queue keeps its newest frames within its
// byte budget as well as its frame count, and a frame larger than a whole
// budget is refused.
TEST(StreamPull, QueuesKeepTheNewestFramesWithinTheirByteBudgets)
{
    std::atomic<bool> pushed{false};
    StreamPullControl::RegisterSchemeHandler("p2p", [&pushed](StreamPullFeed& feed, const std::string&,
                                                              const std::string&, const std::string&) {
        // Twenty frames of 1 MiB overrun the video budget. The newest eight, numbers 12 to 19, are
        // expected to remain, with stamps 480 to 760.
        std::vector<uint8_t> frame(1 << 20, 0x11);
        for (int i = 0; i < 20; ++i)
            feed.PushVideo(frame.data(), frame.size(), MediaFrameHeader{1, 0, 40.0 * i});
        // One byte over the whole budget: refused outright, without pushing out frames that were
        // already queued. Its stamp 9999 would show up in the drained list.
        std::vector<uint8_t> tooBig(StreamPullControl::kMaxVideoBytes + 1, 0x22);
        feed.PushVideo(tooBig.data(), tooBig.size(), MediaFrameHeader{1, 0, 9999});
        // Fifty frames of 64 KiB overrun the audio budget. Sixteen remain, 1 MiB in all: numbers
        // 34 to 49, with stamps 680 to 980.
        std::vector<uint8_t> audio(64 << 10, 0x33);
        for (int i = 0; i < 50; ++i)
            feed.PushAudio(audio.data(), audio.size(), MediaFrameHeader{0, 0, 20.0 * i});
        // Set after the last push, so the queues have their final content when the test starts to
        // drain them.
        pushed = true;
        while (feed.Wait(10)) {
        }
    });
    StreamPullControl c;
    int32_t id = c.AddStream("p2p://X", "", "", 0);
    ASSERT_TRUE(pulltest::WaitFor([&] { return pushed.load(); }, 10000));

    struct Queued {
        std::vector<double> stamps;
        size_t bytes = 0;
    };
    // Reads until -1 reports an empty queue. The 2 MiB buffer holds any of the 1 MiB frames, so a
    // result other than 0 or -1 means a frame that should not have been queued.
    auto drain = [&](bool video) {
        Queued q;
        std::vector<uint8_t> buf(2 << 20);
        for (;;) {
            int32_t len = static_cast<int32_t>(buf.size());
            MediaFrameHeader h{};
            int32_t hlen = sizeof h;
            auto hp = reinterpret_cast<uint8_t*>(&h);
            int32_t r = video ? c.ReadVideoFrame(id, id, buf.data(), &len, hp, &hlen)
                              : c.ReadAudioFrame(id, id, buf.data(), &len, hp, &hlen);
            if (r == -1)
                return q;
            EXPECT_EQ(r, 0) << "a frame over the budget was queued";
            if (r == 0) {
                q.stamps.push_back(h.timeStamp);
                q.bytes += static_cast<size_t>(len);
            }
        }
    };
    Queued video = drain(true);
    std::vector<double> newest;
    for (int i = 12; i < 20; ++i)
        newest.push_back(40.0 * i);
    EXPECT_EQ(video.stamps, newest);
    EXPECT_LE(video.bytes, size_t(StreamPullControl::kMaxVideoBytes));

    Queued audio = drain(false);
    ASSERT_EQ(audio.stamps.size(), 16u);
    EXPECT_EQ(audio.stamps.front(), 20.0 * 34);
    EXPECT_EQ(audio.stamps.back(), 20.0 * 49);
    EXPECT_LE(audio.bytes, size_t(StreamPullControl::kMaxAudioBytes));
    c.DelStream(id);
    StreamPullControl::UnregisterSchemeHandler("p2p");
}

// The small frames queued for a stream's reader, each followed by a space.
std::string ReadAll(StreamPullControl& c, int32_t id, bool video)
{
    // Stops at the first read that is not 0, which is an empty queue as long as the frames fit in
    // 64 bytes. Frames V0 and V1 come back as "V0 V1 ".
    std::string read;
    std::vector<uint8_t> buf(64);
    int32_t len = int32_t(buf.size());
    MediaFrameHeader h{};
    int32_t hlen = sizeof h;
    auto hp = reinterpret_cast<uint8_t*>(&h);
    while ((video ? c.ReadVideoFrame(id, id, buf.data(), &len, hp, &hlen)
                  : c.ReadAudioFrame(id, id, buf.data(), &len, hp, &hlen)) == 0) {
        read += std::string(reinterpret_cast<const char*>(buf.data()), size_t(len)) + " ";
        len = int32_t(buf.size());
    }
    return read;
}

// A tap takes what waits for the reader first, in the order it was queued
// (video and sound together), then each frame as it is queued, on the
// stream's thread and while the reader reads nothing; the reader still reads
// every frame. A tap taken away gets nothing more.
TEST(StreamPull, FrameTapTakesEachFrameOnceInOrder)
{
    // Frames by their first byte: 'V' or 'A' and their number.
    const std::vector<std::string> before{"V0", "A0", "V1"}, after{"A1", "V2"}, untapped{"V3"};
    // The test raises `step` and the handler answers by raising `pushed` when the frames are in,
    // so neither side relies on timing. The first push needs no step, so `pushed` runs one ahead:
    // 1, 2, 3.
    std::atomic<int> step{0};     // 1: push `after`, 2: push `untapped`
    std::atomic<int> pushed{0};   // steps done
    std::thread::id streamThread;
    StreamPullControl::RegisterSchemeHandler("p2p", [&](StreamPullFeed& feed, const std::string&,
                                                         const std::string&, const std::string&) {
        streamThread = std::this_thread::get_id();
        auto push = [&](const std::vector<std::string>& frames) {
            for (const std::string& f : frames) {
                // The name carries the header: "V2" becomes a key frame with stamp 2 and "A1" a
                // sound frame with stamp 1. Only one digit is read.
                const MediaFrameHeader h{f[0] == 'V', 0, double(f[1] - '0')};
                if (f[0] == 'V')
                    feed.PushVideo(reinterpret_cast<const uint8_t*>(f.data()), f.size(), h);
                else
                    feed.PushAudio(reinterpret_cast<const uint8_t*>(f.data()), f.size(), h);
            }
            ++pushed;
        };
        push(before);
        // Wait both paces the loop at 2 ms and ends it when the stream is removed. Step 1 pushes
        // `after`, step 2 pushes `untapped`.
        for (int done = 0; feed.Wait(2);) {
            if (step > done)
                push(++done == 1 ? after : untapped);
        }
    });
    struct Tap : IStreamFrameTap {
        std::mutex lock;
        std::vector<std::string> frames;
        std::vector<std::thread::id> threads;
        // Frames arrive from the stream's thread while the test reads the list, so both take the
        // lock. The bytes are copied during the call.
        void OnFrame(bool video, const uint8_t* data, int32_t length, const MediaFrameHeader&) override
        {
            std::lock_guard<std::mutex> g(lock);
            frames.emplace_back(reinterpret_cast<const char*>(data), size_t(length));
            EXPECT_EQ(frames.back()[0], video ? 'V' : 'A');
            threads.push_back(std::this_thread::get_id());
        }
        std::vector<std::string> Frames()
        {
            std::lock_guard<std::mutex> g(lock);
            return frames;
        }
    };
    auto tap = std::make_shared<Tap>();
    StreamPullControl c;
    EXPECT_EQ(c.SetFrameTap(12345, tap), -1) << "no such stream";
    const int32_t id = c.AddStream("p2p://X", "", "", 0);
    // Three frames must be waiting before the tap is set, or they would reach it as new ones and
    // the hand-over would go untested.
    ASSERT_TRUE(pulltest::WaitFor([&] { return pushed == 1; }, kStateWaitMs));

    ASSERT_EQ(c.SetFrameTap(id, tap), 0);
    // Checked without a wait: the waiting frames are handed over before SetFrameTap returns.
    EXPECT_EQ(tap->Frames(), before) << "what was queued, in its order";
    step = 1;
    std::vector<std::string> tapped = before;
    tapped.insert(tapped.end(), after.begin(), after.end());
    ASSERT_TRUE(pulltest::WaitFor([&] { return tap->Frames().size() >= tapped.size(); }, kStateWaitMs));
    EXPECT_EQ(tap->Frames(), tapped);
    // Only the last frame is compared, as it was certainly queued after the tap was set and so
    // must have come on the stream's own thread.
    EXPECT_EQ(tap->threads.back(), streamThread);

    ASSERT_EQ(c.SetFrameTap(id, nullptr), 0);
    step = 2;
    // The count reaches 3 after V3 has been queued, so a tap that was still attached would have it
    // by now.
    ASSERT_TRUE(pulltest::WaitFor([&] { return pushed == 3; }, kStateWaitMs));
    EXPECT_EQ(tap->Frames(), tapped) << "a tap taken away gets nothing more";

    const auto drain = [&](bool video) { return ReadAll(c, id, video); };
    // The tap gets copies and takes nothing away: all six frames are still there, video and sound
    // each in their own order.
    EXPECT_EQ(drain(true), "V0 V1 V2 V3 ") << "the reader still reads every frame";
    EXPECT_EQ(drain(false), "A0 A1 ");
    c.DelStream(id);
    StreamPullControl::UnregisterSchemeHandler("p2p");
}

// A paused reader has nothing queued (what waited is dropped) while the tap
// takes every frame; resumed, it reads the frames queued from then on.
TEST(StreamPull, PausedReaderHasNothingQueuedWhileItsTapTakesEveryFrame)
{
    std::atomic<int> step{0};     // each step pushes one video and one sound frame
    std::atomic<int> pushed{0};
    StreamPullControl::RegisterSchemeHandler("p2p", [&](StreamPullFeed& feed, const std::string&,
                                                         const std::string&, const std::string&) {
        // Catches up one step at a time: when `step` goes from 1 to 3, two pairs are pushed,
        // numbered 1 and 2.
        for (int done = 0; feed.Wait(2);) {
            if (step <= done)
                continue;
            const std::string v = "V" + std::to_string(done), a = "A" + std::to_string(done);
            feed.PushVideo(reinterpret_cast<const uint8_t*>(v.data()), v.size(), MediaFrameHeader{1, 0, 40.0 * done});
            feed.PushAudio(reinterpret_cast<const uint8_t*>(a.data()), a.size(), MediaFrameHeader{0, 0, 40.0 * done});
            // Raised only after both frames of the pair are queued, so a test that sees the number
            // can read either queue.
            pushed = ++done;
        }
    });
    struct Tap : IStreamFrameTap {
        std::mutex lock;
        std::string frames;
        void OnFrame(bool, const uint8_t* data, int32_t length, const MediaFrameHeader&) override
        {
            std::lock_guard<std::mutex> g(lock);
            frames += std::string(reinterpret_cast<const char*>(data), size_t(length)) + " ";
        }
    };
    auto tap = std::make_shared<Tap>();
    StreamPullControl c;
    EXPECT_EQ(c.SetReaderPaused(12345, 12345, 1), -1) << "no such stream";
    const int32_t id = c.AddStream("p2p://X", "", "", 0);
    // No step has been given yet, so nothing is queued and the tap starts with the very first
    // pair.
    ASSERT_EQ(c.SetFrameTap(id, tap), 0);
    const auto drain = [&](bool video) { return ReadAll(c, id, video); };
    const auto push = [&](int to) {
        step = to;
        ASSERT_TRUE(pulltest::WaitFor([&] { return pushed == to; }, kStateWaitMs));
    };
    push(1);
    // Pair 0 is waiting for the reader at this point, which is what shows that pausing also drops
    // what was queued earlier.
    ASSERT_EQ(c.SetReaderPaused(id, id, 1), 0);
    push(3);
    EXPECT_EQ(drain(true), "") << "what was queued is dropped, and nothing queued while paused";
    EXPECT_EQ(drain(false), "");
    EXPECT_EQ(c.WaitFrame(id, id, 0, 1), 1);
    // Resuming brings nothing back: pairs 1 and 2 went to the tap alone, and the reader continues
    // with pair 3.
    ASSERT_EQ(c.SetReaderPaused(id, id, 0), 0);
    push(4);
    EXPECT_EQ(drain(true), "V3 ");
    EXPECT_EQ(drain(false), "A3 ");
    // Held to the end of the test. Step 4 was the last, so the stream's thread has no more frames
    // to hand over and does not need this lock while the stream is removed.
    std::lock_guard<std::mutex> g(tap->lock);
    EXPECT_EQ(tap->frames, "V0 A0 V1 A1 V2 A2 V3 A3 ") << "the tap took every frame";
    c.DelStream(id);
    StreamPullControl::UnregisterSchemeHandler("p2p");
}

// Frame buffers are reused from frame to frame: each frame comes out with its
// own size and bytes, whether the buffer it reuses was larger, smaller, or one
// too large to keep, and a frame refused for the reader's buffer still hands
// its buffer on.
TEST(StreamPull, FramesComeOutWholeThroughReusedBuffers)
{
    // Large and small sizes alternate, so a reused buffer has to shrink and grow. The seventh,
    // 1,572,864 bytes, is the largest.
    const std::vector<size_t> sizes{1000, 10, 5000, 1, 70000, 300, (3u << 20) / 2, 17, 200000, 2};
    std::atomic<int> read{0};
    StreamPullControl::RegisterSchemeHandler("p2p", [&](StreamPullFeed& feed, const std::string&,
                                                         const std::string&, const std::string&) {
        for (size_t k = 0; k < sizes.size(); ++k) {
            // Frame k is filled with the value k + 1, so bytes left over from another frame are
            // recognised by their value.
            std::vector<uint8_t> frame(sizes[k], uint8_t(k + 1));
            feed.PushVideo(frame.data(), frame.size(), MediaFrameHeader{1, 0, 40.0 * double(k)});
            feed.PushAudio(frame.data(), std::min<size_t>(frame.size(), 64), MediaFrameHeader{0, 0, double(k)});
            // Lockstep: the next pair is pushed only after the test has finished with this one, so
            // buffers are free again for reuse. Wait also ends this when the stream is removed
            // early.
            while (read.load() <= int(k) && feed.Wait(1)) {
            }
        }
        while (feed.Wait(10)) {
        }
    });
    StreamPullControl c;
    int32_t id = c.AddStream("p2p://X", "", "", 0);
    std::vector<uint8_t> buf(2 << 20);
    for (size_t k = 0; k < sizes.size(); ++k) {
        MediaFrameHeader h{};
        int32_t hlen = sizeof h, len = 0;
        auto hp = reinterpret_cast<uint8_t*>(&h);
        ASSERT_TRUE(pulltest::WaitFor(
            [&] {
                len = int32_t(buf.size());
                hlen = sizeof h;
                return c.ReadVideoFrame(id, id, buf.data(), &len, hp, &hlen) == 0;
            },
            kStateWaitMs))
            << "frame " << k;
        ASSERT_EQ(size_t(len), sizes[k]) << "frame " << k;
        EXPECT_EQ(h.timeStamp, 40.0 * double(k));
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + len, [&](uint8_t b) { return b == uint8_t(k + 1); }))
            << "frame " << k << " holds bytes of another";
        int32_t audio = -1;
        ASSERT_TRUE(pulltest::WaitFor(
            [&] {
                // For odd k the room is 8 bytes. Frame 1 (10 bytes) and frame 7 (17 bytes) are
                // then refused, while frame 3 (1 byte) and frame 9 (2 bytes) still fit.
                len = k % 2 ? 8 : int32_t(buf.size());   // every other audio frame too large for the buffer
                hlen = sizeof h;
                audio = c.ReadAudioFrame(id, id, buf.data(), &len, hp, &hlen);
                return audio != -1;
            },
            kStateWaitMs));
        // The refusal is expected only when both hold: an odd k and a frame over 8 bytes. In all
        // other cases the frame must be delivered.
        EXPECT_EQ(audio, sizes[k] > 8 && k % 2 ? -3 : 0) << "audio " << k;
        if (audio == 0) {
            EXPECT_EQ(size_t(len), std::min<size_t>(sizes[k], 64));
        }
        // Lets the handler go on to the next pair; raised only after both the video and the audio
        // frame have been taken.
        read = int(k) + 1;
    }
    c.DelStream(id);
    StreamPullControl::UnregisterSchemeHandler("p2p");
}

// Each stream's events go to the sink that claimed it, not to every sink: a
// client of many panes must not pay panes squared for its events. A stream
// nobody claimed is heard once, by the first sink.
TEST(StreamPull, EventsGoToTheStreamsOwnSink)
{
    StreamPullControl c;
    constexpr int kSinks = 50;
    // Created at full size and never resized, because the control keeps the address of a sink for
    // as long as it is advised.
    std::vector<Sink> sinks(kSinks);
    std::vector<std::unique_ptr<Advised>> advised;
    for (Sink& s : sinks)
        advised.push_back(std::make_unique<Advised>(c, s));
    std::vector<int32_t> ids;
    for (int i = 0; i < kSinks; ++i) {
        ids.push_back(c.AddStream("dovra://127.0.0.1/" + std::to_string(i), "", "", 0));
        // Claimed right after AddStream. The failure is delivered through this thread's event
        // loop, which has not run since, so it still goes to the chosen sink.
        c.SetEventSink(ids.back(), advised[size_t(i)]->cookie);
    }
    const int32_t unclaimed = c.AddStream("dovra://127.0.0.1/free", "", "", 0);
    ASSERT_TRUE(pulltest::WaitFor(
        [&] {
            for (int i = 0; i < kSinks; ++i)
                if (sinks[size_t(i)].Count(ids[size_t(i)], 6) != 1)
                    return false;
            return sinks[0].Count(unclaimed, 6) == 1;
        },
        kStateWaitMs));
    // Leaves time for events sent to the wrong sink to be queued, then delivers them, so that the
    // counts below would show them.
    usleep(100000);
    QCoreApplication::processEvents();
    for (int i = 0; i < kSinks; ++i) {
        // The first sink hears its own stream and the unclaimed one. That makes 51 events for 51
        // streams, where telling all 50 sinks would make 2550.
        const size_t own = i == 0 ? 2u : 1u;
        EXPECT_EQ(sinks[size_t(i)].statuses.size(), own) << "sink " << i << " heard other streams";
    }

    // An owner that goes away leaves its stream to the first sink.
    int32_t next = c.AddStream("dovra://127.0.0.1/again", "", "", 0);
    c.SetEventSink(next, advised[3]->cookie);
    // The claim is dropped with the registration, before the event loop has run, so the failure
    // still waiting has to find another sink.
    advised[3].reset();
    ASSERT_TRUE(pulltest::WaitFor([&] { return sinks[0].Count(next, 6) == 1; }, kStateWaitMs));
    EXPECT_EQ(sinks[3].Count(next, 6), 0);
}

TEST(StreamPull, NoEventReachesAnUnadvisedSink)
{
    StreamPullControl c;
    Sink kept, gone;
    Advised adv(c, kept);
    int32_t cookie = c.Advise(&gone);
    int32_t id = c.AddStream("dovra://127.0.0.1/1", "", "", 0);
    // A plain sleep on purpose: WaitFor would deliver the event, and it has to be still
    // undelivered when the sink is withdrawn.
    usleep(200000);   // the status is queued for the UI thread by now
    c.Unadvise(cookie);
    ASSERT_TRUE(pulltest::WaitFor([&] { return kept.Count(id, 6) == 1; }, kStateWaitMs));
    EXPECT_TRUE(gone.statuses.empty());
}

} // namespace

namespace {

TEST(StreamPull, CallsAndEventsGoToTheJournal)
{
    // The process id keeps test runs at the same time from sharing a file, and the unlink removes
    // one left behind by an earlier process with that id.
    std::string path = "/tmp/qelm2_stream_pull_journal_" + std::to_string(getpid()) + ".txt";
    unlink(path.c_str());
    // Set before the control is created, and unset only after the block below has destroyed it, so
    // its whole life is recorded.
    setenv("QELM2_JOURNAL", path.c_str(), 1);
    {
        StreamPullControl c;
        Sink sink;
        Advised adv(c, sink);
        int32_t id = c.AddStream("dovra://127.0.0.1/1", "admin", "secret", 0);
        ASSERT_TRUE(pulltest::WaitFor([&] { return sink.Count(id, 6) == 1; }, kStateWaitMs));
        c.DelStream(id);
    }
    unsetenv("QELM2_JOURNAL");
    std::vector<std::vector<std::string>> lines;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, f))
            lines.push_back(qelm::Journal::ParseLine(buf));
        fclose(f);
    }
    unlink(path.c_str());
    // Gives the first line of that kind and name, or null. The pointer leads into `lines`, which
    // must not change while it is used.
    auto find = [&](const char* kind, const char* name) -> const std::vector<std::string>* {
        for (auto& l : lines)
            if (l.size() >= 2 && l[0] == kind && l[1] == name)
                return &l;
        return nullptr;
    };
    const auto* add = find("call", "StreamPullControl::AddStream");
    ASSERT_TRUE(add);
    // Field 0 is the kind and field 1 the name; the call's arguments start at field 2, so the URL,
    // user and password are fields 2 to 4.
    ASSERT_EQ(add->size(), 7u);
    EXPECT_EQ((*add)[2], "dovra://127.0.0.1/1");
    EXPECT_EQ((*add)[3], "admin");
    EXPECT_EQ((*add)[4], "***") << "no password in the journal";
    const auto* status = find("event", "StreamPullControl::OnStreamStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)[3], "6");
    EXPECT_TRUE(find("call", "StreamPullControl::DelStream"));
    // The test never calls StopAll itself; this entry comes from the control and its helper going
    // out of scope.
    EXPECT_TRUE(find("call", "StreamPullControl::StopAll"));
}

} // namespace
