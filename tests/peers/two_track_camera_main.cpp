// The two-track test camera as a program of its own, for end-to-end tests of
// the real program: H.264 pictures and mu-law sound on 127.0.0.1, over the
// RTSP connection or over UDP as the client's SETUP asks, whose video
// starts late or comes one picture every few seconds, and which answers
// DESCRIBE before any picture. Prints "PORT <n>" once it listens, then
// "PLAY <connection> <url>" for each PLAY it answered and "PICTURE
// <connection> <n>" for each picture it sent (n: that connection's pictures
// so far), until SIGTERM or SIGINT.
//   two_track_camera [--first-picture N] [--every N] [--between sound|nothing]
//                    [--silent N] [--names source|info|nothing] [--ports yes|no]
//                    [--forge N] [--forge-per-time K] [--forge-from camera|other]
//                    [--start-at N] [--busy-once yes|no] [--reboot-at S] [--reboot-for S]
// Picture times are 40 ms, counted from 1 at PLAY; the first picture goes at
// picture time --first-picture, then one every --every picture times; the
// times between send sound alone or nothing. The test stream has a key
// picture every 25 picture times: a picture sent alone is one of them.
// Over UDP: --silent sends nothing in the first N picture times; --names
// says what the SETUP and PLAY answers name (the source, by default; info:
// RTP-Info and no source; nothing); --ports no names no server_port;
// --forge N: a forger sends 640x480 key pictures of one colour under its own
// source from the SETUP answer on, K in each picture time, for N picture
// times of each connection, then 2 junk datagrams a second, from the
// camera's video port or another port of its host.
// --start-at N: each connection's pictures start at the stream's N-th (13:
// its first key picture 0.5 s after PLAY, as a camera joined mid-group);
// --busy-once yes: its first SETUP asking for RTP over the RTSP connection
// is answered 503; --reboot-at S: S seconds after its first PLAY it
// restarts, its connections closed and new ones reset for --reboot-for
// seconds (5).
#include "tests/peers/two_track_camera.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// What the camera names and the forger beside it (over UDP).
struct Udp {
    size_t silent = 0;
    std::string names = "source";
    bool ports = true;
    size_t forge = 0, forgePerTime = 1;
    bool forgeFromCamera = true;
    size_t startAt = 0;
    bool busyOnce = false;
    int rebootAt = 0, rebootFor = 5;   // seconds; 0: never

    bool Parse(const std::string& a, const std::string& v)
    {
        const int n = atoi(v.c_str());
        if (a == "--silent" && n >= 0)
            silent = size_t(n);
        else if (a == "--names" && (v == "source" || v == "info" || v == "nothing"))
            names = v;
        else if (a == "--ports" && (v == "yes" || v == "no"))
            ports = v == "yes";
        else if (a == "--forge" && n > 0)
            forge = size_t(n);
        else if (a == "--forge-per-time" && n > 0)
            forgePerTime = size_t(n);
        else if (a == "--forge-from" && (v == "camera" || v == "other"))
            forgeFromCamera = v == "camera";
        else if (a == "--start-at" && n >= 0)
            startAt = size_t(n);
        else if (a == "--busy-once" && (v == "yes" || v == "no"))
            busyOnce = v == "yes";
        else if (a == "--reboot-at" && n > 0)
            rebootAt = n;
        else if (a == "--reboot-for" && n > 0)
            rebootFor = n;
        else
            return false;
        return true;
    }

    // Before the first connection.
    bool Apply(pulltest::TwoTrackCamera& camera) const
    {
        if (names != "source")
            camera.NameNoSource();
        if (names == "info")
            camera.NameRtpInfo();
        if (!ports)
            camera.NameNoPorts();
        camera.StartPicturesAt(startAt);
        if (busyOnce)
            camera.RefuseInterleaved(503, 1);
        if (!forge)
            return true;
        std::vector<mp4test::Frame> forged = pulltest::ForgedPictures();
        if (forged.empty())
            return false;
        camera.Forge(std::move(forged), kForgerSource, forgeFromCamera, 1, forge);
        camera.ForgeFromSetup(forgePerTime);
        return true;
    }

    static constexpr uint32_t kForgerSource = 0xBADC0DE;
};

bool ParsePace(int argc, char** argv, pulltest::Pace* pace, Udp* udp)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (udp->Parse(a, v))
            continue;
        if (a == "--first-picture" && atoi(v.c_str()) > 0)
            pace->firstPicture = size_t(atoi(v.c_str()));
        else if (a == "--every" && atoi(v.c_str()) > 0)
            pace->every = size_t(atoi(v.c_str()));
        else if (a == "--between" && (v == "sound" || v == "nothing"))
            pace->between = v == "sound" ? pulltest::Send::kSound : pulltest::Send::kNothing;
        else
            return false;
    }
    // The test stream has a key picture every 25: a picture sent alone must be one.
    const bool keys = (pace->firstPicture - 1) % 25 == 0 && (pace->every == 1 || pace->every % 25 == 0);
    return argc % 2 == 1 && keys;
}

// Prints the camera's events; connections report from their own threads.
class Printer {
public:
    void operator()(const pulltest::Event& e)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (e.kind == pulltest::Event::kPlayed && !m_played) {
            m_played = true;
            m_firstPlay = std::chrono::steady_clock::now();
        }
        if (e.kind == pulltest::Event::kPlayed)
            std::printf("PLAY %d %s\n", e.connection, e.url.c_str());
        else if (e.what == pulltest::Send::kPicture)
            std::printf("PICTURE %d %zu\n", e.connection, ++m_pictures[e.connection]);
        else
            return;
        std::fflush(stdout);
    }

    // Seconds since the first PLAY, -1 before it.
    double SinceFirstPlay()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_played ? std::chrono::duration<double>(std::chrono::steady_clock::now() - m_firstPlay).count() : -1;
    }

private:
    std::mutex m_lock;
    std::map<int, size_t> m_pictures;
    bool m_played = false;
    std::chrono::steady_clock::time_point m_firstPlay;
};

} // namespace

int main(int argc, char** argv)
{
    pulltest::Pace pace;
    Udp udp;
    if (!ParsePace(argc, argv, &pace, &udp)) {
        std::fprintf(stderr, "usage: %s [--first-picture N] [--every N] [--between sound|nothing] [--silent N] "
                             "[--names source|info|nothing] [--ports yes|no] [--forge N] [--forge-per-time K] "
                             "[--forge-from camera|other] [--start-at N] [--busy-once yes|no] [--reboot-at S] "
                             "[--reboot-for S]\n", argv[0]);
        return 2;
    }
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    if (pictures.empty()) {
        std::printf("ERROR ffmpeg made no test stream\n");
        return 1;
    }
    Printer printer;
    pulltest::TwoTrackCamera camera(
        pictures, [pace, silent = udp.silent](int, size_t i) { return i <= silent ? pulltest::Send::kNothing : pace.At(i); },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    if (!udp.Apply(camera)) {
        std::printf("ERROR ffmpeg made no forged stream\n");
        return 1;
    }
    camera.SetReport([&printer](const pulltest::Event& e) { printer(e); });
    if (camera.Peer().Port() <= 0) {
        std::printf("ERROR cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::printf("PORT %d\n", camera.Peer().Port());
    std::fflush(stdout);
    bool rebooted = udp.rebootAt == 0;
    while (!g_stop) {
        usleep(100 * 1000);   // the camera's own clock, not a wait for a state
        if (!rebooted && printer.SinceFirstPlay() >= udp.rebootAt) {
            rebooted = true;
            camera.Peer().GoDown(std::chrono::seconds(udp.rebootFor));
            std::printf("REBOOT\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
