// Benchmark: watching the test camera's 1080p25 H.264 stream through a
// parent relay server against pulling it directly. The parent is a second
// process of this program: it pulls the camera with the stream pull control
// as a device sink does and serves each frame over the relay transport. The
// client logs in, asks for the video and hands every frame to a relay stream
// player (decode and paint). Latency is the time from a frame's arrival at
// the parent's sink to its arrival at the client's InputData, on one clock
// (CLOCK_MONOTONIC, shared by both processes), past the stream's first
// second. CPU is each process's over the same stretch; the direct run pulls
// and decodes in the client alone.
//   relay_latency_bench [seconds] [rounds]   (QELM2_LOOPBACK_ONLY=1, from the source tree)
#include "bench/relay_bench_server.h"
#include "controls/control_registry.h"
#include "controls/pull/stream_pull.h"
#include "controls/relaylib/ts_net_transport.h"
#include "controls/relaylib/ts_relay.h"
#include "media/relay_stream_player.h"
#include "platform/message.h"
#include "platform/wnd.h"
#include "tests/peers/rtsp_camera.h"

#include <QApplication>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qelm::ts::net::Transport;
using qelmtest::CpuSeconds;
using qelmtest::RtspCamera;
using qelmtest::Spawn;

namespace {

const char kName[] = "02-00-00-00-00-0A:127.0.0.1";

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}

// --- the parent -------------------------------------------------------------

std::atomic<int> g_live{0};

// Prints "PORT n", serves one client for the given seconds after its video
// request, then prints one "frame <source ms> <arrival ns>" line per frame
// and "cpu <s>".
int ParentMain(int argc, char** argv)
{
    const std::string url = argv[2];
    const int seconds = std::atoi(argv[3]);
    QApplication app(argc, argv);
    TS_Init();
    Transport server;
    relaybench::AcceptingWnd wnd(server, [](int live) { g_live = live; });
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    TS_SetMsgWnd(wnd.m_hWnd);
    std::string why;
    if (!server.Start("127.0.0.1", 0, 8, 8, &why)) {
        std::fprintf(stderr, "parent: cannot serve: %s\n", why.c_str());
        return 1;
    }
    std::printf("PORT %d\n", server.BoundPort());
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_live && std::chrono::steady_clock::now() < deadline)
        Pump(10);
    if (!g_live) {
        std::fprintf(stderr, "parent: no video request\n");
        return 1;
    }

    // The sink's poll loop: wait for a frame, read it, hand it to the relay.
    StreamPullControl pull;
    const int32_t id = pull.AddStream(url, "", "", 1);
    std::vector<std::pair<double, int64_t>> arrivals;
    arrivals.reserve(size_t(seconds) * 40);
    std::atomic<bool> run{true};
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::thread poll([&] {
        relaybench::PullVideoFrames(pull, id, run, [&](const uint8_t* data, int32_t len, const MediaFrameHeader& h) {
            arrivals.emplace_back(h.timeStamp, NowNs());
            TsFrameInfo info{};
            info.nKeyFrame = h.keyFrame;
            info.dTimeStamp = h.timeStamp;
            server.ReportAVData(g_live, kName, 1, 0, 0, reinterpret_cast<const char*>(data), len, &info);
        });
    });
    Pump(seconds * 1000);
    run = false;
    poll.join();
    getrusage(RUSAGE_SELF, &r1);
    pull.StopAll();
    for (const auto& [ts, ns] : arrivals)
        std::printf("frame %.3f %lld\n", ts, static_cast<long long>(ns));
    std::printf("cpu %.4f\nend\n", CpuSeconds(r0, r1));
    std::fflush(stdout);
    server.CloseDeviceVideo(g_live);
    server.Stop();
    TS_SetMsgWnd(nullptr);
    TS_Release();
    return 0;
}

// --- the client -------------------------------------------------------------

struct Arrivals {
    std::mutex lock;
    std::vector<std::pair<double, int64_t>> frames;
    CRelayStreamPlayer* player = nullptr;
};

int OnRealData(const char*, int, int, int kind, const char* data, int len, const TsFrameInfo* info, void* user)
{
    auto* a = static_cast<Arrivals*>(user);
    if (kind != 0 || !info)
        return 1;
    {
        std::lock_guard<std::mutex> g(a->lock);
        a->frames.emplace_back(info->dTimeStamp, NowNs());
    }
    MediaFrameHeader h{};
    h.keyFrame = info->nKeyFrame;
    h.timeStamp = info->dTimeStamp;
    a->player->InputData(0, reinterpret_cast<const uint8_t*>(data), len, &h);
    return 1;
}

struct Result {
    double median = 0, p99 = 0;  // ms
    double clientCpu = 0, parentCpu = 0;
    size_t frames = 0;
};

CRelayStreamPlayer* OpenPlayer(CWnd& host)
{
    auto* player = new CRelayStreamPlayer;
    if (player->Open(&host) != 0) {
        delete player;
        return nullptr;
    }
    VideoParam v{};
    std::snprintf(v.codecName, sizeof v.codecName, "H264");
    v.width = 1920;
    v.height = 1080;
    v.frameRate = 25;
    player->SetVideoParam(&v);
    return player;
}

bool RunRelay(const std::string& self, const std::string& url, int seconds, CWnd& host, Result* out)
{
    const std::string secs = std::to_string(seconds);
    int fd = -1;
    const pid_t pid = Spawn({self.c_str(), "--parent", url.c_str(), secs.c_str()}, &fd);
    if (pid <= 0)
        return false;
    std::string text;
    auto readSome = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            char buf[65536];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                text.append(buf, size_t(n));
            return n > 0;
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
        if (!readSome(100))
            break;
    int port = 0;
    if (std::sscanf(text.c_str(), "PORT %d", &port) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fd);
        return false;
    }

    Arrivals a;
    a.player = OpenPlayer(host);
    const int login = TS_Login("127.0.0.1", port, "admin", "x");
    if (login <= 0 || !a.player) {
        std::fprintf(stderr, "relay: login %d\n", login);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fd);
        delete a.player;
        return false;
    }
    TS_SetRealDataCallback(&OnRealData, kName, 1, 0, &a);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    TS_InviteDeviceVideo(login, kName, 1, 0);
    // The client's UI thread runs (pictures are painted) while the parent
    // serves; its report comes when it ends.
    while (text.find("\nend\n") == std::string::npos) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (!readSome(5))
            break;
        if (std::chrono::steady_clock::now() > until + std::chrono::seconds(seconds + 30))
            break;
    }
    getrusage(RUSAGE_SELF, &r1);
    TS_SetRealDataCallback(nullptr, kName, 1, 0, nullptr);
    TS_InviteCloseDeviceVideo(login, kName, 1, 0);
    TS_LoginOut(login);
    a.player->Close();
    delete a.player;
    waitpid(pid, nullptr, 0);
    close(fd);

    std::map<double, int64_t> sent;
    double parentCpu = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        double ts = 0;
        long long ns = 0;
        if (std::sscanf(line.c_str(), "frame %lf %lld", &ts, &ns) == 2)
            sent.emplace(ts, ns);
        else
            std::sscanf(line.c_str(), "cpu %lf", &parentCpu);
    }
    std::vector<double> delays;
    {
        // The first second is the session's start (login, first key frame),
        // not the steady stream the figures are about.
        std::lock_guard<std::mutex> g(a.lock);
        const int64_t from = a.frames.empty() ? 0 : a.frames.front().second + 1000000000;
        for (const auto& [ts, ns] : a.frames)
            if (auto it = sent.find(ts); it != sent.end() && ns >= from)
                delays.push_back(double(ns - it->second) / 1e6);
    }
    if (delays.empty())
        return false;
    std::sort(delays.begin(), delays.end());
    out->median = delays[delays.size() / 2];
    out->p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    out->frames = delays.size();
    out->clientCpu = CpuSeconds(r0, r1);
    out->parentCpu = parentCpu;
    return true;
}

// The client pulls the camera itself, as a pane of a local camera does.
bool RunDirect(const std::string& url, int seconds, CWnd& host, Result* out)
{
    CRelayStreamPlayer* player = OpenPlayer(host);
    if (!player)
        return false;
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    StreamPullControl pull;
    const int32_t id = pull.AddStream(url, "", "", 1);
    std::atomic<bool> run{true};
    std::atomic<size_t> frames{0};
    std::thread poll([&] {
        relaybench::PullVideoFrames(pull, id, run, [&](const uint8_t* data, int32_t len, const MediaFrameHeader& h) {
            ++frames;
            player->InputData(0, data, len, &h);
        });
    });
    Pump(seconds * 1000);
    run = false;
    poll.join();
    pull.StopAll();
    getrusage(RUSAGE_SELF, &r1);
    player->Close();
    delete player;
    out->clientCpu = CpuSeconds(r0, r1);
    out->frames = frames;
    return frames > 0;
}

double Median3(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 4 && std::strcmp(argv[1], "--parent") == 0)
        return ParentMain(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::string self(4096, '\0');
    self.resize(std::size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size()))));

    QApplication app(argc, argv);
    qelm::RegisterStandInFactories(); // the players' stream player control
    qelm::EnableControlClass(qelm::kClsidStreamPlayer);
    RtspCamera cam(0, {"--width", "1920", "--height", "1080"});
    if (!cam.Running()) {
        std::fprintf(stderr, "camera did not start\n");
        return 1;
    }
    const std::string url = cam.Url("/video");
    TS_Init();
    CWnd host;
    host.Create(nullptr, CRect(0, 0, 960, 540));
    host.ShowWindow(SW_SHOW);

    // One pull first: the camera's pipeline runs before the measured ones.
    {
        Result warm;
        RunDirect(url, 3, host, &warm);
    }
    std::vector<double> medians, p99s, ratios, parentCpus;
    for (int round = 1; round <= rounds; ++round) {
        Result relay, direct;
        if (!RunRelay(self, url, seconds, host, &relay)) {
            std::fprintf(stderr, "round %d: the relayed run failed\n", round);
            return 1;
        }
        if (!RunDirect(url, seconds, host, &direct)) {
            std::fprintf(stderr, "round %d: the direct run failed\n", round);
            return 1;
        }
        const double ratio = direct.clientCpu > 0 ? relay.clientCpu / direct.clientCpu : 0;
        std::printf("round %d: %zu frames matched; added latency median %.2f ms, p99 %.2f ms; client CPU %.3f s "
                    "relayed, %.3f s direct (%.2fx); parent CPU %.3f s over %d s\n",
                    round, relay.frames, relay.median, relay.p99, relay.clientCpu, direct.clientCpu, ratio,
                    relay.parentCpu, seconds);
        std::fflush(stdout);
        medians.push_back(relay.median);
        p99s.push_back(relay.p99);
        ratios.push_back(ratio);
        parentCpus.push_back(relay.parentCpu);
    }
    auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
        std::printf("%-26s min %.2f / median %.2f / max %.2f %s\n", what, *std::min_element(v.begin(), v.end()),
                    Median3(v), *std::max_element(v.begin(), v.end()), unit);
    };
    line("added latency, median:", medians, "ms (goal < 50)");
    line("added latency, p99:", p99s, "ms");
    line("client CPU relayed/direct:", ratios, "(goal <= 1.10)");
    line("parent CPU:", parentCpus, "s");
    TS_Release();
    return 0;
}
