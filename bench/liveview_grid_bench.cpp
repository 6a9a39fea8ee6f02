// Benchmark: a live grid of N panes (1, 16, 36, 64) each showing its own
// stream of the test camera (640x360, or 1920x1080 with --1080p, 25 fps)
// through the whole live path (pane, sink, pull, decode, scale, paint),
// against N ffmpeg processes decoding the same streams to null. Both are
// measured in CPU time over a steady window after warm-up; ffmpeg's
// connection and probing fall outside it.
//   liveview_grid_bench [panes] [seconds] [--1080p]
// With "switch": 36 panes on the sub-stream (1280x720 camera, sub 640x360),
// then layout 4: the time until panes 0-3 paint main-stream pictures, and
// the CPU of 4 main + 32 hidden sub streams against ffmpeg on that mix.
//   liveview_grid_bench switch [seconds]
//   (run with QELM2_TEST_SOURCE_DIR=<source tree>, QELM2_LOOPBACK_ONLY=1)
#include "controls/control_registry.h"
#include "core/app_init.h"
#include "core/devinfo.h"
#include "core/userinfo.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/text.h"
#include "tests/support/rtsp_camera.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using qelmtest::CpuSeconds;
using qelmtest::RtspCamera;
using qelmtest::Spawn;

namespace {

// Runs the event loop as the program does, asleep between events: polling it
// here would add the bench's own wake-ups to our figure.
void PumpFor(std::chrono::milliseconds d)
{
    QEventLoop loop;
    QTimer::singleShot(int(d.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

int64_t Pictures(DeviceInfo& d)
{
    for (CRtspEvents* s : {d.pRtspEvent1, d.pRtspEvent2}) {
        CStreamPlayerCtrl* r = s->GetMainRender();
        if (r && r->GetControl())
            return r->GetControl()->DecodedPictures(s->GetMainRenderId());
    }
    return 0;
}

// CPU seconds a child has used so far (user and system), from /proc.
double ChildCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        else if (i == 15)
            stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The sink that renders for a device now and its render id.
std::pair<CRtspEvents*, long> Rendering(DeviceInfo& d)
{
    for (CRtspEvents* s : {d.pRtspEvent1, d.pRtspEvent2})
        if (s->GetMainRender())
            return {s, long(s->GetMainRenderId())};
    return {nullptr, 0};
}

int SwitchBench(int argc, char** argv, int seconds)
{
    QApplication app(argc, argv);
    RtspCamera cam(0, {"--width", "1280", "--height", "720", "--fps", "25"});
    if (!cam.Running()) {
        fprintf(stderr, "camera did not start\n");
        return 1;
    }
    qelm::RegisterStandInFactories();
    for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord, qelm::kClsidStreamPlayer})
        qelm::EnableControlClass(c);
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    const int panes = 36;
    for (int i = 0; i < panes; ++i) {
        DeviceInfo d{};
        const std::string name = "Cam" + std::to_string(i);
        qelm::CopyBounded(d.DevName, sizeof d.DevName, name);
        qelm::CopyBounded(d.DevId, sizeof d.DevId, name);
        qelm::CopyBounded(d.IPAddr, sizeof d.IPAddr, "127.0.0.1");
        qelm::CopyBounded(d.Resolution, sizeof d.Resolution, "cif");
        d.VideoPort = cam.Port();
        d.DevType = 1;
        d.RtpOverRtsp = 1;
        d.Online = 1;
        d.pRtspEvent1 = new CRtspEvents(nullptr, &pull);
        d.pRtspEvent2 = new CRtspEvents(nullptr, &pull);
        g_lstDevInfo.push_back(d);
    }
    g_DispInfoSetting.DefDisplayMode = panes;
    g_DispInfoSetting.AutoSwitchStream = 1;
    CWnd window;
    window.Create(nullptr, CRect(0, 0, 1920, 1080));
    window.ShowWindow(SW_SHOW);
    auto* grid = new CVideoManagerDlg(0, 0, 1920, 1080, &window, 0);
    grid->Create(CVideoManagerDlg::IDD, &window);
    grid->ShowWindow(SW_SHOW);
    int i = 0;
    for (DeviceInfo& d : g_lstDevInfo) {
        grid->AddWatch(i, &d, 0, 0, 0, 1, 0, 0);
        if (i++ == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (Pictures(d) == 0 && std::chrono::steady_clock::now() < until)
                PumpFor(std::chrono::milliseconds(20));
        }
    }
    PumpFor(std::chrono::seconds(3));

    // Layout 4: panes 0-3 reopen on the main stream, on a new render.
    std::vector<std::pair<CRtspEvents*, long>> before;
    for (int k = 0; k < 4; ++k)
        for (DeviceInfo& r : g_lstDevInfo)
            if (std::string(r.DevName) == grid->GetPane(k)->DevCopy().DevName)
                before.push_back(Rendering(r));
    const auto t0 = std::chrono::steady_clock::now();
    grid->SetDisplayMode(4, 0, 0);
    const auto until = t0 + std::chrono::seconds(20);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < until) {
        PumpFor(std::chrono::milliseconds(5));
        all = true;
        for (int k = 0; k < 4 && all; ++k) {
            CVideoWnd* pane = grid->GetPane(k);
            DeviceInfo* d = nullptr;
            for (DeviceInfo& r : g_lstDevInfo)
                if (std::string(r.DevName) == pane->DevCopy().DevName)
                    d = &r;
            all = d && pane->DevCopy().Resolution[0] == 0 && Rendering(*d) != before[size_t(k)] &&
                  Pictures(*d) > 0;
        }
    }
    const double switchMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("36 sub -> layout 4: panes 0-3 paint main-stream pictures after %.0f ms%s (goal <= 2000)\n", switchMs,
           all ? "" : " (not all did)");
    PumpFor(std::chrono::seconds(2));

    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto c0 = std::chrono::steady_clock::now();
    PumpFor(std::chrono::seconds(seconds));
    getrusage(RUSAGE_SELF, &r1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    const double ours = CpuSeconds(r0, r1) / wall;
    printf("ours, 4 main + 32 hidden sub: CPU %.2f s per second\n", ours);
    fflush(stdout);
    grid->RemoveAllWatch();
    delete grid;
    for (DeviceInfo& d : g_lstDevInfo) {
        delete d.pRtspEvent1;
        delete d.pRtspEvent2;
    }
    g_lstDevInfo.clear();

    const std::string t = std::to_string(seconds + 2);
    std::vector<pid_t> pids;
    for (int k = 0; k < panes; ++k) {
        const std::string url = cam.Url(k < 4 ? "/mpeg4" : "/mpeg4cif");
        pids.push_back(Spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "fatal", "-timeout", "10000000", "-rtsp_transport",
                              "tcp", "-threads", "1", "-i", url.c_str(), "-t", t.c_str(), "-f", "null", "-"},
                             nullptr));
        if (k == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    double theirs = 0;
    for (pid_t p : pids) {
        rusage rf{};
        int status = 0;
        if (p > 0 && wait4(p, &status, 0, &rf) == p)
            theirs += CpuSeconds(rusage{}, rf);
    }
    cam.Stop();
    const double theirsPerSec = theirs / double(seconds + 2);
    printf("ffmpeg 4 main + 32 sub -threads 1 -f null: CPU %.2f s per second; ratio ours/ffmpeg %.2f\n", theirsPerSec,
           theirsPerSec > 0 ? ours / theirsPerSec : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc > 1 && std::string(argv[1]) == "switch")
        return SwitchBench(argc, argv, argc > 2 ? atoi(argv[2]) : 10);
    std::vector<std::string> args;
    bool full = false;
    for (int k = 1; k < argc; ++k) {
        if (strcmp(argv[k], "--1080p") == 0)
            full = true;
        else
            args.emplace_back(argv[k]);
    }
    const int panes = args.size() > 0 ? atoi(args[0].c_str()) : 16;
    const int seconds = args.size() > 1 ? atoi(args[1].c_str()) : 10;
    QApplication app(argc, argv);

    RtspCamera cam(0, {"--width", full ? "1920" : "640", "--height", full ? "1080" : "360", "--fps", "25"});
    if (!cam.Running()) {
        fprintf(stderr, "camera did not start\n");
        return 1;
    }
    qelm::RegisterStandInFactories();
    for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord, qelm::kClsidStreamPlayer})
        qelm::EnableControlClass(c);
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    for (int i = 0; i < panes; ++i) {
        DeviceInfo d{};
        const std::string name = "Cam" + std::to_string(i);
        qelm::CopyBounded(d.DevName, sizeof d.DevName, name);
        qelm::CopyBounded(d.DevId, sizeof d.DevId, name);
        qelm::CopyBounded(d.IPAddr, sizeof d.IPAddr, "127.0.0.1");
        d.VideoPort = cam.Port();
        d.DevType = 1;
        d.RtpOverRtsp = 1;
        d.Online = 1;
        d.pRtspEvent1 = new CRtspEvents(nullptr, &pull);
        d.pRtspEvent2 = new CRtspEvents(nullptr, &pull);
        g_lstDevInfo.push_back(d);
    }

    g_DispInfoSetting.DefDisplayMode = panes;
    g_DispInfoSetting.AutoSwitchStream = 0;
    CWnd window;
    window.Create(nullptr, CRect(0, 0, 1920, 1080));
    window.ShowWindow(SW_SHOW);
    auto* grid = new CVideoManagerDlg(0, 0, 1920, 1080, &window, 0);
    grid->Create(CVideoManagerDlg::IDD, &window);
    grid->ShowWindow(SW_SHOW);

    // One client first (the camera's pipeline starts), then the rest.
    int i = 0;
    for (DeviceInfo& d : g_lstDevInfo) {
        grid->AddWatch(i, &d, 0, 0, 0, 1, 0, 0);
        if (i++ == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (Pictures(d) == 0 && std::chrono::steady_clock::now() < until)
                PumpFor(std::chrono::milliseconds(20));
        }
    }
    PumpFor(std::chrono::seconds(3));   // every pane running
    
    std::vector<int64_t> p0;
    for (DeviceInfo& d : g_lstDevInfo)
        p0.push_back(Pictures(d));
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    PumpFor(std::chrono::seconds(seconds));
    getrusage(RUSAGE_SELF, &r1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double minFps = 1e9, sumFps = 0;
    i = 0;
    for (DeviceInfo& d : g_lstDevInfo) {
        const double fps = double(Pictures(d) - p0[i++]) / wall;
        minFps = std::min(minFps, fps);
        sumFps += fps;
    }
    const double ours = CpuSeconds(r0, r1);
    printf("%d panes, %d s: pictures per pane per second min %.1f, mean %.1f (camera 25)\n", panes, seconds, minFps,
           sumFps / panes);
    printf("ours: CPU %.2f s per second (%.1f ms per picture)\n", ours / wall,
           sumFps > 0 ? ours * 1000 / (sumFps * wall) : 0.0);
    fflush(stdout);
    grid->RemoveAllWatch();
    delete grid;
    for (DeviceInfo& d : g_lstDevInfo) {
        delete d.pRtspEvent1;
        delete d.pRtspEvent2;
    }
    g_lstDevInfo.clear();

    // ffmpeg: one process per pane on the same stream. One client first, so
    // the camera's pipeline runs before the rest connect (many at once can
    // hang the test camera); then the same warm-up and window as ours.
    const std::string url = cam.Url("/mpeg4");
    const std::string t = std::to_string(seconds + 60);  // ended by us after the window
    std::vector<pid_t> pids;
    for (int k = 0; k < panes; ++k) {
        pids.push_back(Spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "fatal", "-timeout", "10000000", "-rtsp_transport",
                              "tcp", "-threads", "1", "-i", url.c_str(), "-t", t.c_str(), "-f", "null", "-"},
                             nullptr));
        if (k == 0) {
            // Decoding once it spends CPU beyond its start-up.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (pids[0] > 0 && ChildCpu(pids[0]) < 0.3 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every client running
    std::vector<double> c0;
    for (pid_t p : pids)
        c0.push_back(p > 0 ? ChildCpu(p) : 0);
    const auto f0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double theirs = 0;
    int running = 0;
    for (size_t k = 0; k < pids.size(); ++k) {
        const double c = pids[k] > 0 ? ChildCpu(pids[k]) : 0;
        running += c > c0[k];
        theirs += std::max(0.0, c - c0[k]);
    }
    const double fwall = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    // A client stuck in the peer may not end on SIGTERM: kill it after a grace.
    for (pid_t p : pids)
        if (p > 0)
            kill(p, SIGTERM);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (pid_t p : pids) {
        int status = 0;
        while (p > 0 && waitpid(p, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > grace) {
                kill(p, SIGKILL);
                waitpid(p, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    cam.Stop();
    const double theirsPerSec = theirs / fwall;
    const double oursPerSec = ours / wall;
    // Per picture: ours by the pictures it showed, ffmpeg's at the camera's rate.
    const double oursPerPicture = sumFps > 0 ? ours / (sumFps * wall) : 0.0;
    const double theirsPerPicture = running > 0 ? theirs / (running * 25.0 * fwall) : 0.0;
    printf("ffmpeg x%d (%d decoding) -threads 1 -f null: CPU %.2f s per second (%.1f ms per picture)\n", panes,
           running, theirsPerSec, theirsPerPicture * 1000);
    printf("ratio ours/ffmpeg: CPU %.2f, per picture %.2f\n", theirsPerSec > 0 ? oursPerSec / theirsPerSec : 0.0,
           theirsPerPicture > 0 ? oursPerPicture / theirsPerPicture : 0.0);
    return 0;
}
