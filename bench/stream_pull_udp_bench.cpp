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
//   stream_pull_udp_bench junk <silent|silent45|late|late8> <per second> <seconds>
//     junk (RTP of the video's type under a source of its own, no picture in
//     it) at that rate beside a camera of 25 pictures a second over UDP.
//     silent: the camera is silent 1.5 s every 10 s (silent45: 4.5 s), the
//     junk comes from its own port; late: the camera names no port nor
//     source in its SETUP answer and sends its first picture 1.5 s after
//     PLAY (late8: 8 s), the junk comes from another port of its host. Prints the camera's pictures
//     a second, the junk handed on and the bytes handed on (what a plan
//     records); rate 0 is the camera alone.
//   stream_pull_udp_bench restarts <tcp|udp> <every> <seconds>
//     a camera whose encoder restarts every that many pictures under a new
//     source and numbering (0: never), over the RTSP connection or UDP: the
//     pictures handed on in the seconds, and the longest time between two.
//   stream_pull_udp_bench forger <none|pictures|named|late|report|slices|
//                         info|info100|infolate|infonoports|infoalone|
//                         nothing|nothingnoports|nothingalone> <sessions> <seconds>
//     beside a camera of 25 pictures a second over UDP, one session (a pane)
//     or two (a pane and a plan): pictures, named: the camera is silent 1.5 s
//     every 10 s and, 1.1 s into its first silence, a forger sends 640x480
//     pictures (a key every 5) from the camera's address and port under a
//     source of its own for 12 s, then 2 junk datagrams a second (named: the
//     camera names its source in its SETUP answer); late: the camera names
//     no port nor source and is silent its first 1.5 s, the forger the same
//     from another port of its host 1.1 s after the camera's first picture;
//     report: that camera, and junk under a source of its own with a sender
//     report every second from another port of its host; slices: the
//     pausing camera and 10,000 junk datagrams a second shaped as slices
//     from its own port, under a new source every 5; none: the pausing
//     camera alone. Prints each session's camera pictures a second in every
//     10 s, the forged pictures and the junk handed on, and the bytes handed
//     on (what a plan records).
//     From the SETUP answer on, the forger's key pictures at the camera's
//     pace beside a camera of 25 pictures a second, a key picture at once
//     after PLAY, that names no source: info: the camera names its numbers
//     (RTP-Info) and its ports; info100: the forger at 100 a second; infolate:
//     the camera's first picture 0.5 s after PLAY (its first key 1 s);
//     infonoports: the camera names no port and is silent its first 1.5 s,
//     the forger on another port of its host; nothing: the camera names
//     neither source nor numbers, the forger's pictures for 10 s of each
//     session, then 2 junk datagrams a second; nothingnoports: that camera
//     silent its first 1.5 s naming no port, the forger on another port of
//     its host for 12 s, then junk; a mode ending in "alone" (infoalone,
//     infolatealone, infonoportsalone, nothingalone, nothingnoportsalone):
//     its camera without a forger, the control. Prints as above, the time of the last
//     forged picture handed on, and the process's CPU (the camera's threads
//     are in it).
//   stream_pull_udp_bench address <control|unnamed|named|forger> <seconds>
//     a camera over UDP with its RTSP on 127.0.0.9: control, its media from
//     there; unnamed, from 127.0.0.10, its SETUP answer naming no source;
//     named, the same naming source=127.0.0.10; forger, named and a forger
//     on 127.0.0.1 sending 640x480 pictures under its own source to the
//     client's video port from the SETUP answer on. Prints the pictures a
//     second in every 10 s, the forged handed on, the PLAYs, the program
//     log's lines naming 127.0.0.10 and when the first came, and the CPU of
//     every thread of the process by name over the run.
//   stream_pull_udp_bench refused <restart|keyonce|soundonce|keyoncerestart|
//                         alone|infolate6|infolate6alone|restart400|restart500|
//                         restartsilent|down60> <sessions> <seconds>
//     a camera of 25 pictures a second over UDP that names neither source
//     nor numbers and answers 461 to RTP over its RTSP connection, one
//     session (a pane) or two (a pane and a plan): restart, its encoder
//     restarts under new sources 15 s in; keyonce, a forger sends one key
//     picture from its address and port under a source of its own 5 s in
//     (soundonce: one sound datagram; keyoncerestart: and its encoder
//     restarts 15 s in, once it is read over UDP again); alone, the camera alone, their
//     control; infolate6, a camera that names its numbers (RTP-Info), its
//     first picture 6 s after PLAY, and a forger's pictures from its SETUP
//     answer on for the whole run (infolate6alone: its control). restart400,
//     restart500: restart, the camera answering 400 or 500 in place of 461;
//     restartsilent: restart, the camera setting up and playing RTP over its
//     RTSP connection and sending nothing there; down60: restart, the camera
//     serving RTP both ways, and 10 s into its first session over its RTSP
//     connection it is down for 60 s (connections closed, new ones reset).
//     Prints the pictures a second in every 10 s, the longest gap between
//     two pictures after the event (down60: its going down) and when it
//     ended, the forged pictures handed on, the refused SETUPs, the PLAYs and
//     the video's SETUPs over the RTSP connection and over UDP.
// (run from the source tree, QELM2_LOOPBACK_ONLY=1)
#include "controls/pull/stream_pull.h"
#include "core/log.h"
#include "platform/logsink.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/peers/two_track_camera.h"
#include "controls/pull/stream_shaper.h"

#include <sys/resource.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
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
    double longestGapMs = 0;   // between two pictures
};

// The longest time between two pictures handed on, from the first.
struct Gaps {
    Clock::time_point last{};
    double longestMs = 0;
    void Picture()
    {
        const auto now = Clock::now();
        if (last != Clock::time_point{})
            longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
};

Handed Pull(pulltest::TwoTrackCamera& cam, int transport, int seconds)
{
    StreamPullControl c;
    const auto start = Clock::now();
    const int32_t id = c.AddStream(cam.Peer().Url(), "", "", transport);
    Handed h;
    Gaps gaps;
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
        pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
            h.bytes += size_t(len);
            if (!video)
                return;
            const bool junk = IsJunk(d, size_t(len));
            ++(junk ? h.junk : h.pictures);
            if (!junk && h.firstMs < 0)
                h.firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!junk)
                gaps.Picture();
        });
        c.WaitFrame(id, id, 20, 1);
    }
    c.StopAll();
    h.longestGapMs = gaps.longestMs;
    return h;
}

int Junk(const char* how, int perSecond, int seconds)
{
    const bool silent = strncmp(how, "silent", 6) == 0;
    const size_t quietTimes = strcmp(how, "silent45") == 0 ? 3 * kSilentTimes + 1 : kSilentTimes;   // 4.5 s
    const size_t late = strcmp(how, "late8") == 0 ? 200 : kSilentTimes;
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    if (!HasTestStream(pictures))
        return 1;
    pulltest::TwoTrackCamera cam(
        pictures,
        [&](int, size_t i) {
            const bool quiet = silent ? (i - 1) % kTenSeconds >= kTenSeconds - quietTimes : i <= late;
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
    printf("restarts over %s every %d pictures, %d s: %zu pictures handed on of %zu sent (first at %.0f ms, longest "
           "gap %.0f ms)\n",
           how, every, seconds, h.pictures, cam.PicturesSent(), h.firstMs, h.longestGapMs);
    return 0;
}

// The forger from the SETUP answer on, and what the camera names (Forger).
void ForgeFromSetup(pulltest::TwoTrackCamera& cam, const std::string& how,
                    const std::vector<mp4test::Frame>& forgedPictures, int seconds)
{
    const bool info = how.rfind("info", 0) == 0;
    const bool noPorts = how.find("noports") != std::string::npos;
    if (info)
        cam.NameRtpInfo();
    if (noPorts)
        cam.NameNoPorts();
    if (how.find("alone") != std::string::npos)
        return;
    // For the whole run, else the nothing cases' 10 s (12 s) then junk.
    const size_t times = info ? size_t(seconds) * 25 : noPorts ? 300 : kTenSeconds;
    cam.Forge(forgedPictures, kForgerSource, !noPorts, 1, times);
    cam.ForgeFromSetup(how == "info100" ? 4 : 1);
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Forger(const std::string& how, int sessions, int seconds)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    if (!HasTestStream(pictures) || forgedPictures.empty())
        return 1;
    const pulltest::Slices forgedSlices(forgedPictures);
    const bool fromSetup = how.rfind("info", 0) == 0 || how.rfind("nothing", 0) == 0;
    const bool late = how == "late" || how == "report";
    constexpr size_t kIntoSilence = 28;    // 1.12 s: past the silence after which another source was once tried
    constexpr size_t kForgeTimes = 300;    // 12 s
    const size_t silentFirst = how.rfind("infolate", 0) == 0                 ? 12
                               : how.find("noports") != std::string::npos ? kSilentTimes
                                                                          : 0;
    pulltest::TwoTrackCamera cam(
        pictures,
        [&](int, size_t i) {
            const bool quiet = fromSetup ? i <= silentFirst
                               : late    ? i <= kSilentTimes
                                         : (i - 1) % kTenSeconds >= kTenSeconds - kSilentTimes;
            return quiet ? pulltest::Send::kNothing : pulltest::Send::kPicture;
        },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    if (fromSetup)
        ForgeFromSetup(cam, how, forgedPictures, seconds);
    if (how != "named")
        cam.NameNoSource();
    if (late)
        cam.NameNoPorts();
    const double cpuFrom = CpuSeconds();
    const size_t firstSilence = kTenSeconds - kSilentTimes + 1;
    if (how == "pictures" || how == "named")
        cam.Forge(forgedPictures, kForgerSource, true, firstSilence + kIntoSilence, kForgeTimes);
    if (how == "late")
        cam.Forge(forgedPictures, kForgerSource, false, kSilentTimes + 1 + kIntoSilence, kForgeTimes);
    if (how == "report") {
        cam.SendJunk(5, false);
        cam.ReportJunk();
    }
    if (how == "slices") {
        cam.SendJunk(10000, true);
        cam.NewJunkSourceEvery(5);
    }
    StreamPullControl c;
    // One after the other: the camera aims each connection at the client
    // ports of the last SETUP. The pane's first picture before the plan's
    // SETUP; the phases count from the start all the same.
    const auto start = Clock::now();
    std::vector<int32_t> ids = {c.AddStream(cam.Peer().Url(), "", "", kUdp)};
    size_t early = 0;
    for (auto until = start + std::chrono::seconds(5); sessions > 1 && !early && Clock::now() < until;) {
        early += Drain(c, ids[0]);
        c.WaitFrame(ids[0], ids[0], 20, 1);
    }
    if (sessions > 1)
        ids.push_back(c.AddStream(cam.Peer().Url(), "", "", kUdp));
    struct Counts {
        size_t pictures = 0, forged = 0, junk = 0, bytes = 0;
        double lastForged = -1;   // s from the start
    };
    std::vector<Counts> total(ids.size());
    std::vector<double> least(ids.size(), 1e9);
    std::vector<size_t> n0 = {early, 0};
    for (int phase = 0; phase * 10 < seconds; ++phase) {
        std::vector<size_t> n(ids.size(), 0);
        if (phase == 0)
            n.assign(n0.begin(), n0.begin() + long(ids.size()));
        const auto from = phase == 0 ? start : Clock::now();
        while (Clock::now() < start + std::chrono::seconds(std::min(seconds, (phase + 1) * 10))) {
            for (size_t k = 0; k < ids.size(); ++k)
                pulltest::ReadQueued(c, ids[k], [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
                    total[k].bytes += size_t(len);
                    if (!video)
                        return;
                    if (forgedSlices.In(d, size_t(len))) {
                        ++total[k].forged;
                        total[k].lastForged = std::chrono::duration<double>(Clock::now() - start).count();
                    }
                    else if (IsJunk(d, size_t(len)))
                        ++total[k].junk;
                    else
                        ++n[k];
                });
            c.WaitFrame(ids[0], ids[0], 20, 1);
        }
        const double secs = std::chrono::duration<double>(Clock::now() - from).count();
        printf("  %2d-%2d s:", phase * 10, std::min(seconds, (phase + 1) * 10));
        for (size_t k = 0; k < ids.size(); ++k) {
            printf(" %s %.1f", k == 0 ? "pane" : "plan", n[k] / secs);
            least[k] = std::min(least[k], n[k] / secs);
            total[k].pictures += n[k];
        }
        printf(" pictures a second\n");
    }
    const double cpu = CpuSeconds() - cpuFrom;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    c.StopAll();
    // The camera's own pace: a forger sending from its loop slows it.
    printf("forger %s, %d session(s), %d s, the camera's first connection sent %zu pictures, %zu forged pictures and "
           "%zu junk sent:",
           how.c_str(), sessions, seconds, cam.PicturesSent(), cam.ForgedSent(), cam.JunkSent());
    for (size_t k = 0; k < ids.size(); ++k)
        printf(" %s least %.1f pictures a second, %zu forged (the last at %.1f s) and %zu junk handed on, %zu KiB;",
               k == 0 ? "pane" : "plan", least[k], total[k].forged, total[k].lastForged, total[k].junk,
               total[k].bytes / 1024);
    printf(" %.3f cores (the process, the camera's threads in it), %d PLAYs\n", cpu / wall, cam.Peer().Count("PLAY"));
    return 0;
}

// A camera over UDP that names neither its source nor its numbers and
// answers 461 to RTP over its RTSP connection (Refused), or 400 or 500, or
// plays nothing there, or serves it and goes down a while, and what comes.
struct RefusedStory {
    size_t eventAt = 0;   // the first connection's picture time; 0: none
    bool goesDown = false;   // it goes down 10 s into its first session over its RTSP connection
    static constexpr int kDownSeconds = 60;
    explicit RefusedStory(pulltest::TwoTrackCamera& cam, const std::string& how,
                          const std::vector<mp4test::Frame>& forgedPictures)
    {
        constexpr size_t kRestartAt = 375;   // 15 s
        constexpr size_t kOnceAt = 125;      // 5 s
        constexpr size_t kLate = 150;        // 6 s
        if (how == "restart400" || how == "restart500")
            cam.RefuseInterleaved(how == "restart400" ? 400 : 500);
        else if (how == "restartsilent")
            cam.SilentInterleaved();
        else if (how == "down60")
            goesDown = true;
        else
            cam.RefuseInterleaved();
        if (how.rfind("restart", 0) == 0 || how == "down60")
            cam.RestartAt(1, eventAt = kRestartAt);
        cam.NameNoSource();
        if (how.rfind("infolate6", 0) == 0) {
            cam.NameRtpInfo();
            eventAt = kLate + 1;
            if (how == "infolate6") {
                cam.Forge(forgedPictures, kForgerSource, true, 1, 25 * 3600);
                cam.ForgeFromSetup();
            }
        } else if (how == "keyonce" || how == "soundonce" || how == "keyoncerestart") {
            cam.ForgeOnce(forgedPictures, kForgerSource, eventAt = kOnceAt, how == "soundonce");
            if (how == "keyoncerestart")
                cam.RestartAt(1, kRestartAt);
        }
    }
};

int Refused(const std::string& how, int sessions, int seconds)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    if (!HasTestStream(pictures) || forgedPictures.empty())
        return 1;
    const pulltest::Slices forgedSlices(forgedPictures);
    const size_t silent = how.rfind("infolate6", 0) == 0 ? 150 : 0;
    pulltest::TwoTrackCamera cam(
        pictures, [&](int, size_t i) { return i <= silent ? pulltest::Send::kNothing : pulltest::Send::kPicture; },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    const RefusedStory story(cam, how, forgedPictures);
    std::atomic<int64_t> eventNs{0};   // when the first connection came to the event, from the start
    const auto start = Clock::now();
    // down60: 10 s after the first media over the RTSP connection (whichever session's).
    cam.SetReport([&, times = size_t(0), overConnection = Clock::time_point{}, down = false](
                      const pulltest::Event& e) mutable {
        if (e.kind == pulltest::Event::kSent && e.connection == 1 && ++times == story.eventAt && !story.goesDown)
            eventNs = (Clock::now() - start).count();
        if (!story.goesDown || down || e.kind != pulltest::Event::kSent || cam.InterleavedSetups() == 0)
            return;
        if (overConnection == Clock::time_point{})
            overConnection = Clock::now();
        if (Clock::now() - overConnection < std::chrono::seconds(10))
            return;
        down = true;
        eventNs = (Clock::now() - start).count();
        cam.Peer().GoDown(std::chrono::seconds(RefusedStory::kDownSeconds));
    });
    StreamPullControl c;
    std::vector<int32_t> ids = {c.AddStream(cam.Peer().Url(), "", "", kUdp)};
    for (auto until = start + std::chrono::seconds(5); sessions > 1 && Clock::now() < until;)
        if (c.WaitFrame(ids[0], ids[0], 20, 1) > 0)
            break;
    if (sessions > 1)
        ids.push_back(c.AddStream(cam.Peer().Url(), "", "", kUdp));
    std::vector<size_t> n(ids.size()), forged(ids.size());
    std::vector<double> last(ids.size(), 0), gap(ids.size(), 0), back(ids.size(), -1), first(ids.size(), -1);
    for (int phase = 0; phase * 10 < seconds; ++phase) {
        std::fill(n.begin(), n.end(), 0);
        const auto from = Clock::now();
        while (Clock::now() < start + std::chrono::seconds(std::min(seconds, (phase + 1) * 10))) {
            for (size_t k = 0; k < ids.size(); ++k)
                pulltest::ReadQueued(c, ids[k], [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
                    if (!video)
                        return;
                    if (forgedSlices.In(d, size_t(len))) {
                        ++forged[k];
                        return;
                    }
                    ++n[k];
                    const double at = std::chrono::duration<double>(Clock::now() - start).count();
                    if (first[k] < 0)
                        first[k] = at;
                    const double event = double(eventNs.load()) / 1e9;
                    if (eventNs.load() && last[k] >= event - 1 && at - last[k] > gap[k])
                        gap[k] = at - last[k], back[k] = at - event;
                    last[k] = at;
                });
            c.WaitFrame(ids[0], ids[0], 20, 1);
        }
        const double secs = std::chrono::duration<double>(Clock::now() - from).count();
        printf("  %2d-%2d s:", phase * 10, std::min(seconds, (phase + 1) * 10));
        for (size_t k = 0; k < ids.size(); ++k)
            printf(" %s %.1f", k == 0 ? "pane" : "plan", double(n[k]) / secs);
        printf(" pictures a second\n");
    }
    c.StopAll();
    printf("refused %s, %d session(s), %d s: the event at %.1f s;", how.c_str(), sessions, seconds,
           double(eventNs.load()) / 1e9);
    for (size_t k = 0; k < ids.size(); ++k)
        printf(" %s first camera picture at %.1f s, longest gap after the event %.1f s, pictures back %.1f s after "
               "it, %zu forged handed on;",
               k == 0 ? "pane" : "plan", first[k], gap[k], back[k], forged[k]);
    if (story.goesDown)
        for (size_t k = 0; k < ids.size(); ++k)
            printf(" %s back %.1f s after the camera's return;", k == 0 ? "pane" : "plan",
                   back[k] - RefusedStory::kDownSeconds);
    printf(" %d refused SETUPs, %d PLAYs, video SETUPs %d over the RTSP connection and %d over UDP, %zu forged sent\n",
           cam.Refusals(), cam.Peer().Count("PLAY"), cam.InterleavedSetups(), cam.UdpSetups(), cam.ForgedSent());
    return 0;
}

// CPU seconds of each thread of the process so far, summed by thread name.
std::map<std::string, double> ThreadCpu()
{
    std::map<std::string, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream stat(base + "/stat"), comm(base + "/comm");
        std::string text((std::istreambuf_iterator<char>(stat)), {}), name;
        std::getline(comm, name);
        const size_t p = text.rfind(')');
        unsigned long long ut = 0, st = 0;
        if (p != std::string::npos &&
            sscanf(text.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
            out[name] += double(ut + st) / tick;
    }
    if (d)
        closedir(d);
    return out;
}

// Lines of the file that hold text.
int LinesWith(const std::string& path, const std::string& text)
{
    FlushLog();
    std::ifstream f(path);
    int n = 0;
    for (std::string line; std::getline(f, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

int Address(const std::string& how, int seconds)
{
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(4);
    const std::vector<mp4test::Frame> forgedPictures = pulltest::ForgedPictures();
    if (!HasTestStream(pictures) || forgedPictures.empty())
        return 1;
    const pulltest::Slices forgedSlices(forgedPictures);
    char dir[] = "/tmp/udp_address_benchXXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string logPath = std::string(dir) + "/clientlog.txt";
    if (OpenLog(logPath.c_str()) != 0) {
        fprintf(stderr, "the program log did not open\n");
        return 1;
    }
    pulltest::TwoTrackCamera cam(
        pictures, [](int, size_t) { return pulltest::Send::kPicture; },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {}, "127.0.0.9");
    const char* media = how == "control" ? "127.0.0.9" : "127.0.0.10";
    cam.SendMediaFrom(media);
    if (how == "named" || how == "forger")
        cam.NameSourceAddress(media);
    if (how == "forger")   // from the SETUP answer on: a forged picture at every picture time
        cam.Forge(forgedPictures, kForgerSource, false, 1, size_t(seconds) * 25 + 250);
    const std::map<std::string, double> cpuBefore = ThreadCpu();
    StreamPullControl c;
    const auto start = Clock::now();
    const int32_t id = c.AddStream(cam.Peer().Url(), "", "", kUdp);
    size_t total = 0, forged = 0;
    double least = 1e9, firstLine = -1;
    for (int phase = 0; phase * 10 < seconds; ++phase) {
        size_t n = 0;
        const auto from = Clock::now();
        while (Clock::now() < start + std::chrono::seconds(std::min(seconds, (phase + 1) * 10))) {
            pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader&, const uint8_t* d, int32_t len) {
                if (video && forgedSlices.In(d, size_t(len)))
                    ++forged;
                else
                    n += video;
            });
            c.WaitFrame(id, id, 20, 1);
            if (firstLine < 0 && LinesWith(logPath, "datagrams from 127.0.0.10") > 0)
                firstLine = std::chrono::duration<double>(Clock::now() - start).count();
        }
        const double secs = std::chrono::duration<double>(Clock::now() - from).count();
        printf("  %2d-%2d s: %.1f pictures a second\n", phase * 10, std::min(seconds, (phase + 1) * 10), n / secs);
        least = std::min(least, n / secs);
        total += n;
    }
    c.StopAll();
    const std::map<std::string, double> cpuAfter = ThreadCpu();
    const int lines = LinesWith(logPath, "datagrams from 127.0.0.10");
    printf("address %s, %d s: least %.1f pictures a second, %zu pictures of %zu sent, %zu forged handed on of %zu "
           "sent, %d PLAYs, %d log lines naming 127.0.0.10 (the first at %.1f s)\n  CPU s by thread:",
           how.c_str(), seconds, least, total, cam.PicturesSent(), forged, cam.ForgedSent(), cam.Peer().Count("PLAY"),
           lines, firstLine);
    for (const auto& [name, sec] : cpuAfter) {
        const auto b = cpuBefore.find(name);
        const double used = sec - (b == cpuBefore.end() ? 0 : b->second);
        if (used >= 0.005)
            printf(" %s %.2f;", name.c_str(), used);
    }
    printf("\n");
    CloseLog();
    std::remove(logPath.c_str());
    rmdir(dir);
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
    if (argc == 5 && strcmp(argv[1], "forger") == 0)
        return Forger(argv[2], std::clamp(atoi(argv[3]), 1, 2), atoi(argv[4]));
    if (argc == 4 && strcmp(argv[1], "address") == 0)
        return Address(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "refused") == 0)
        return Refused(argv[2], std::clamp(atoi(argv[3]), 1, 2), atoi(argv[4]));
    fprintf(stderr, "usage: %s two <second path> <phases> <phase seconds> | forged <port|source> <seconds> | "
                    "junk <silent|silent45|late|late8> <per second> <seconds> | restarts <tcp|udp> <every> <seconds> | "
                    "forger <none|pictures|named|late|report|slices|info|info100|infolate|infonoports|infoalone|"
                    "nothing|nothingnoports|nothingalone> <1|2> <seconds> | "
                    "address <control|unnamed|named|forger> <seconds> | "
                    "refused <restart|keyonce|soundonce|keyoncerestart|alone|infolate6|infolate6alone|restart400|"
                    "restart500|restartsilent|down60> <1|2> <seconds>\n",
            argv[0]);
    return 2;
}
