// Benchmark: the stream pull's own session over UDP, in figures over a while.
//   stream_pull_udp_bench two <second path> <phases> <phase seconds>
//     two sessions to the test camera (tests/peers/rtsp_camera.py): /mpeg4
//     (a pane) and the second path (a plan: /mpeg4 or the sub stream
//     /mpeg4cif); the pictures a second of each in every phase.
//   stream_pull_udp_bench forged <port|source> <seconds>
//     a camera of 25 pictures a second with 375 forged packets a second to
//     the client's video port, from another port of the camera's host or
//     from its own port under another source: the least pictures a second,
//     the log lines, and the forged pictures handed on.
//   stream_pull_udp_bench junk <silent|late|late8> <per second> <seconds>
//     junk (RTP of the video's type under a source of its own, no picture in
//     it) at that rate beside a camera of 25 pictures a second over UDP.
//     silent: the camera is silent 1.5 s every 10 s, the junk comes from its
//     own port; late: the camera names no port nor source in its SETUP
//     answer and sends its first picture 1.5 s after PLAY (late8: 8 s), the
//     junk comes from another port of its host. Prints the camera's pictures
//     a second, the junk handed on and the bytes handed on (what a plan
//     records); rate 0 is the camera alone.
//   stream_pull_udp_bench restarts <tcp|udp> <every> <seconds>
//     a camera whose encoder restarts every that many pictures under a new
//     source and numbering (0: never), over the RTSP connection or UDP: the
//     pictures handed on in the seconds.
// (run from the source tree, QELM2_LOOPBACK_ONLY=1)
#include "controls/pull/stream_pull.h"
#include "platform/logsink.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/peers/two_track_camera.h"
#include "controls/pull/stream_shaper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUdp = 0;   // the device page's RtpOverRtsp
constexpr size_t kFloodPerPicture = 15;   // 375 a second
constexpr uint32_t kForgerSource = 0xBADC0DE;

// Reads what a stream queued: pictures (and their stamps), sound dropped.
size_t Drain(StreamPullControl& c, int32_t id, std::vector<double>* stamps = nullptr)
{
    size_t n = 0;
    pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader& h, const uint8_t*, int32_t) {
        n += video;
        if (video && stamps)
            stamps->push_back(h.timeStamp);
    });
    return n;
}

int Two(const char* second, int phases, int phaseSeconds)
{
    qelmtest::RtspCamera cam;
    if (!cam.Running()) {
        fprintf(stderr, "the test camera did not start\n");
        return 1;
    }
    StreamPullControl c;
    const int32_t ids[2] = {c.AddStream(cam.Url("/mpeg4"), "", "", kUdp), c.AddStream(cam.Url(second), "", "", kUdp)};
    // Until both play: the phases count from there.
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        if (Drain(c, ids[0]) && Drain(c, ids[1]))
            break;
        c.WaitFrame(ids[0], ids[0], 20, 1);
    }
    double least[2] = {1e9, 1e9};
    for (int p = 0; p < phases; ++p) {
        size_t n[2] = {0, 0};
        const auto start = Clock::now();
        for (auto until = start + std::chrono::seconds(phaseSeconds); Clock::now() < until;) {
            for (int i = 0; i < 2; ++i)
                n[i] += Drain(c, ids[i]);
            c.WaitFrame(ids[0], ids[0], 20, 1);
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        printf("  phase %d: /mpeg4 %.1f, %s %.1f pictures a second\n", p + 1, n[0] / secs, second, n[1] / secs);
        for (int i = 0; i < 2; ++i)
            least[i] = std::min(least[i], n[i] / secs);
    }
    c.StopAll();
    printf("two /mpeg4 + %s over UDP, %d phases of %d s: least /mpeg4 %.1f, %s %.1f pictures a second\n", second,
           phases, phaseSeconds, least[0], second, least[1]);
    return 0;
}

// The 100 pictures of the test stream, else a word on stderr.
bool HasTestStream(const std::vector<mp4test::Frame>& pictures)
{
    if (pictures.size() == 100)
        return true;
    fprintf(stderr, "ffmpeg made no test stream\n");
    return false;
}

int Forged(const char* how, int seconds)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    if (!HasTestStream(pictures))
        return 1;
    pulltest::TwoTrackCamera cam(
        pictures, [](int, size_t) { return pulltest::Send::kPicture; },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    if (strcmp(how, "source") == 0)
        cam.IntrudeOnCameraPort(kForgerSource);
    else
        cam.IntrudeFrom("127.0.0.1");
    cam.SetIntruderFlood(kFloodPerPicture);
    std::atomic<int> lines{0};
    qelm::SetPlatformLogSink([&](int, const std::string&) { ++lines; });
    StreamPullControl c;
    const int32_t id = c.AddStream(cam.Peer().Url(), "", "", kUdp);
    std::vector<double> stamps;
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && stamps.empty();) {
        Drain(c, id, &stamps);
        c.WaitFrame(id, id, 20, 1);
    }
    const size_t intrudedBefore = cam.Intruded(), sentBefore = cam.PicturesSent();
    const int linesBefore = lines;
    double least = 1e9;
    size_t total = 0;
    for (int s = 0; s < seconds; ++s) {
        size_t n = 0;
        const auto start = Clock::now();
        for (auto until = start + std::chrono::seconds(1); Clock::now() < until;) {
            n += Drain(c, id, &stamps);
            c.WaitFrame(id, id, 20, 1);
        }
        least = std::min(least, n / std::chrono::duration<double>(Clock::now() - start).count());
        total += n;
    }
    const size_t forgedSent = cam.Intruded() - intrudedBefore, sent = cam.PicturesSent() - sentBefore;
    c.StopAll();
    qelm::SetPlatformLogSink({});
    // The camera's pictures are 40 ms apart; a forged one is stamped between.
    size_t forged = 0;
    for (double t : stamps) {
        const double steps = (t - stamps.front()) / pulltest::kPictureMs;
        forged += std::fabs(steps - std::round(steps)) > 1e-3;
    }
    printf("forged from the camera's %s, %zu forged packets in %d s (%.0f a second): least %.1f pictures a second, "
           "%zu pictures of %zu sent, %d log lines, %zu forged pictures handed on\n",
           strcmp(how, "source") == 0 ? "port under another source" : "host, another port", forgedSent, seconds,
           double(forgedSent) / seconds, least, total, sent, lines - linesBefore, forged);
    return 0;
}

bool IsJunk(const uint8_t* d, size_t n)
{
    for (const auto& [p, len] : qelm::SplitAnnexB(d, n))
        if (len == pulltest::kJunkBytes && p[0] == pulltest::kJunkNal)
            return true;
    return false;
}

constexpr size_t kTenSeconds = 250;     // picture times
constexpr size_t kSilentTimes = 37;     // 1.5 s
constexpr size_t kRestartSource = 0x0D15EA5E;

// What a stream handed on over the seconds from its adding.
struct Handed {
    size_t pictures = 0, junk = 0, bytes = 0;
    double firstMs = -1;   // from the adding to the first picture
};

Handed Pull(pulltest::TwoTrackCamera& cam, int transport, int seconds)
{
    StreamPullControl c;
    const auto start = Clock::now();
    const int32_t id = c.AddStream(cam.Peer().Url(), "", "", transport);
    Handed h;
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
        pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
            h.bytes += size_t(len);
            if (!video)
                return;
            const bool junk = IsJunk(d, size_t(len));
            ++(junk ? h.junk : h.pictures);
            if (!junk && h.firstMs < 0)
                h.firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        });
        c.WaitFrame(id, id, 20, 1);
    }
    c.StopAll();
    return h;
}

int Junk(const char* how, int perSecond, int seconds)
{
    const bool silent = strcmp(how, "silent") == 0;
    const size_t late = strcmp(how, "late8") == 0 ? 200 : kSilentTimes;
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    if (!HasTestStream(pictures))
        return 1;
    pulltest::TwoTrackCamera cam(
        pictures,
        [&](int, size_t i) {
            const bool quiet = silent ? (i - 1) % kTenSeconds >= kTenSeconds - kSilentTimes : i <= late;
            return quiet ? pulltest::Send::kNothing : pulltest::Send::kPicture;
        },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    cam.NameNoSource();
    if (!silent)
        cam.NameNoPorts();
    if (perSecond > 0)
        cam.SendJunk(size_t(perSecond), silent);
    const Handed h = Pull(cam, kUdp, seconds);
    printf("junk %s, %d a second, %d s: %.1f pictures a second (first at %.0f ms), %zu junk handed on of %zu sent, "
           "%zu KiB handed on\n",
           how, perSecond, seconds, double(h.pictures) / seconds, h.firstMs, h.junk, cam.JunkSent(), h.bytes / 1024);
    return 0;
}

int Restarts(const char* how, int every, int seconds)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    if (!HasTestStream(pictures))
        return 1;
    // A restart begins at a key picture (every 25th of the test stream's).
    pulltest::TwoTrackCamera cam(
        pictures, [](int, size_t) { return pulltest::Send::kPicture; },
        [every](size_t i, pulltest::RtpSender& video, pulltest::RtpSender& audio) {
            if (every <= 0 || i == 0 || i % size_t(every) != 0)
                return;
            video.SetSsrc(uint32_t(kRestartSource + i));
            video.JumpSequence(30000);
            audio.SetSsrc(uint32_t(kRestartSource + i + 1));
            audio.JumpSequence(20000);
        });
    const Handed h = Pull(cam, strcmp(how, "tcp") == 0 ? 1 : kUdp, seconds);
    printf("restarts over %s every %d pictures, %d s: %zu pictures handed on of %zu sent (first at %.0f ms)\n", how,
           every, seconds, h.pictures, cam.PicturesSent(), h.firstMs);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "two") == 0)
        return Two(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 4 && strcmp(argv[1], "forged") == 0)
        return Forged(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "junk") == 0)
        return Junk(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 5 && strcmp(argv[1], "restarts") == 0)
        return Restarts(argv[2], atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: %s two <second path> <phases> <phase seconds> | forged <port|source> <seconds> | "
                    "junk <silent|late|late8> <per second> <seconds> | restarts <tcp|udp> <every> <seconds>\n",
            argv[0]);
    return 2;
}
