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
// With "program": the CPU of a running program (the real client, its panes
// reopened from Recover.xml; liveview_program_bench.py starts it) against
// N ffmpeg on that URL, over the same steady window.
//   liveview_grid_bench program PID URL [panes] [seconds]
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
#include "tests/peers/rtsp_camera.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using qelmtest::RtspCamera;
using qelmtest::Spawn;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the event loop as the program does, asleep between events: polling it
// here would add the bench's own wake-ups to our figure.
void PumpFor(std::chrono::milliseconds d)
{
    QEventLoop loop;
    QTimer::singleShot(int(d.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

void SleepFor(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(d);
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

// CPU seconds a process (0: this one) has used so far, all its threads, user
// and system, from /proc.
double ProcessCpu(pid_t pid)
{
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/stat" : std::string("/proc/self/stat"));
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

// CPU of some processes over one steady window: the same measure for ours
// and for the peers.
struct Window {
    double wall = 0;     // seconds
    double cpu = 0;      // CPU seconds of all of them
    int busy = 0;        // how many used any CPU in it
    int64_t pictures = -1;  // pictures they decoded in it, where known
    int slow = 0;        // peers that decoded under 24 pictures a second
    double PerSecond() const { return wall > 0 ? cpu / wall : 0; }
    double PerPicture() const { return pictures > 0 ? cpu / double(pictures) : 0; }
};

Window MeasureWindow(const std::vector<pid_t>& pids, int seconds,
                     const std::function<void(std::chrono::milliseconds)>& wait)
{
    std::vector<double> c0;
    for (pid_t p : pids)
        c0.push_back(p >= 0 ? ProcessCpu(p) : 0);
    const auto t0 = Clock::now();
    wait(std::chrono::seconds(seconds));
    Window w;
    for (size_t k = 0; k < pids.size(); ++k) {
        const double used = pids[k] >= 0 ? std::max(0.0, ProcessCpu(pids[k]) - c0[k]) : 0;
        w.busy += used > 0;
        w.cpu += used;
    }
    w.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return w;
}

// Frames an ffmpeg passed on so far, from the last block of its progress
// file: those written, less those it duplicated to keep its output's rate,
// plus those it dropped. Without a parser it passes a sliced key frame on as
// one frame a slice, so this counts more than the camera's pictures: it
// tells a starved client, not the cost of a picture.
int64_t ProgressFrames(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    int64_t frame = -1, dup = 0, drop = 0;
    while (std::getline(in, line)) {
        if (line.rfind("frame=", 0) == 0)
            frame = std::atoll(line.c_str() + 6);
        else if (line.rfind("dup_frames=", 0) == 0)
            dup = std::atoll(line.c_str() + 11);
        else if (line.rfind("drop_frames=", 0) == 0)
            drop = std::atoll(line.c_str() + 12);
    }
    return frame < 0 ? -1 : frame - dup + drop;
}

// One ffmpeg decoder per URL, as a user's single-thread reference. The first
// client decodes before the rest connect (many at once can hang the test
// camera). Each writes its progress: the window starts once every client
// passes pictures on, and a client the camera starved in it is told apart
// from one that decoded all the way.
Window MeasureFfmpeg(const std::vector<std::string>& urls, int seconds)
{
    const std::string t = std::to_string(seconds + 60);  // ended by us after the window
    char folder[] = "/tmp/qelm2-ffmpeg-XXXXXX";
    if (!mkdtemp(folder)) {
        fprintf(stderr, "no folder for ffmpeg's progress\n");
        return {};
    }
    std::vector<pid_t> pids;
    std::vector<std::string> progress;
    const auto spawn = [&](size_t k) {
        return Spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "fatal", "-stats_period", "0.1", "-progress",
                      progress[k].c_str(), "-timeout", "10000000", "-rtsp_transport", "tcp", "-threads", "1", "-i",
                      urls[k].c_str(), "-t", t.c_str(), "-f", "null", "-"},
                     nullptr);
    };
    const auto ended = [](pid_t p) {
        int status = 0;
        return p <= 0 || waitpid(p, &status, WNOHANG) == p;
    };
    for (size_t k = 0; k < urls.size(); ++k) {
        progress.push_back(std::string(folder) + "/" + std::to_string(k));
        pids.push_back(spawn(k));
        if (k == 0) {
            // Decoding once it spends CPU beyond its start-up. The camera can
            // turn away a client that comes as the last one leaves: a peer's
            // hiccup, so that client is started again.
            const auto until = Clock::now() + std::chrono::seconds(15);
            for (int tries = 1; Clock::now() < until; SleepFor(std::chrono::milliseconds(50))) {
                if (!ended(pids[0])) {
                    if (ProcessCpu(pids[0]) >= 0.3)
                        break;
                } else if (tries++ < 3) {
                    fprintf(stderr, "the first ffmpeg client ended at its start; starting it again\n");
                    pids[0] = spawn(0);
                } else {
                    pids[0] = -1;
                    break;
                }
            }
        }
    }
    // The window starts once every client passes pictures on: probing a
    // stream takes several seconds when many start at once.
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (size_t k = 0; k < progress.size() && Clock::now() < until;)
        if (ProgressFrames(progress[k]) > 0)
            ++k;
        else
            SleepFor(std::chrono::milliseconds(100));
    SleepFor(std::chrono::seconds(1));
    for (pid_t& p : pids)
        if (p <= 0)
            p = -1;
    std::vector<int64_t> f0;
    for (const std::string& path : progress)
        f0.push_back(ProgressFrames(path));
    Window w = MeasureWindow(pids, seconds, SleepFor);
    w.pictures = 0;
    for (size_t k = 0; k < progress.size(); ++k) {
        const int64_t f1 = ProgressFrames(progress[k]);
        const int64_t decoded = f0[k] >= 0 && f1 >= f0[k] ? f1 - f0[k] : 0;
        w.slow += double(decoded) < 24.0 * w.wall;
    }
    w.pictures = int64_t(25.0 * w.wall * double(pids.size()) + 0.5);  // at the camera's rate
    // A client stuck in the peer may not end on SIGTERM: kill it after a grace.
    for (pid_t p : pids)
        if (p > 0)
            kill(p, SIGTERM);
    const auto grace = Clock::now() + std::chrono::seconds(3);
    for (pid_t p : pids) {
        int status = 0;
        while (p > 0 && waitpid(p, &status, WNOHANG) == 0) {
            if (Clock::now() > grace) {
                kill(p, SIGKILL);
                waitpid(p, &status, 0);
                break;
            }
            SleepFor(std::chrono::milliseconds(20));
        }
    }
    for (const std::string& path : progress)
        unlink(path.c_str());
    rmdir(folder);
    return w;
}

void PrintRatio(const char* what, const Window& ours, const Window& theirs)
{
    if (theirs.busy == 0 || theirs.PerSecond() < 0.005) {
        fprintf(stderr, "ffmpeg did not decode in the window (the camera stalled?): no ratio\n");
        return;
    }
    printf("ffmpeg %s -threads 1 -f null (%d decoding): CPU %.3f s per second\n", what, theirs.busy,
           theirs.PerSecond());
    if (theirs.slow > 0) {
        // Nothing to compare with: a starved client spends little.
        printf("  %d ffmpeg clients decoded under 24 pictures a second (the camera starved them): no ratio\n",
               theirs.slow);
        return;
    }
    printf("ratio ours/ffmpeg: CPU %.2f\n", theirs.PerSecond() > 0 ? ours.PerSecond() / theirs.PerSecond() : 0.0);
    if (ours.pictures > 0 && theirs.pictures > 0)
        printf("per picture: ours %.2f ms, ffmpeg %.2f ms, ratio %.2f\n", ours.PerPicture() * 1000,
               theirs.PerPicture() * 1000, ours.PerPicture() / theirs.PerPicture());
}

// A full-screen grid of `panes` cameras, all on the test camera, one client
// opened (and its pictures waited for) before the rest.
class Grid {
public:
    Grid(const RtspCamera& cam, int panes, const char* resolution, int autoSwitch)
    {
        qelm::RegisterStandInFactories();
        for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord, qelm::kClsidStreamPlayer})
            qelm::EnableControlClass(c);
        m_pull.CreateDispatch();
        for (int i = 0; i < panes; ++i) {
            DeviceInfo d{};
            const std::string name = "Cam" + std::to_string(i);
            qelm::CopyBounded(d.DevName, sizeof d.DevName, name);
            qelm::CopyBounded(d.DevId, sizeof d.DevId, name);
            qelm::CopyBounded(d.IPAddr, sizeof d.IPAddr, "127.0.0.1");
            qelm::CopyBounded(d.Resolution, sizeof d.Resolution, resolution);
            d.VideoPort = cam.Port();
            d.DevType = kDevTypeCamera;
            d.RtpOverRtsp = 1;
            d.Online = 1;
            d.pRtspEvent1 = new CRtspEvents(nullptr, &m_pull);
            d.pRtspEvent2 = new CRtspEvents(nullptr, &m_pull);
            g_lstDevInfo.push_back(d);
        }
        g_DispInfoSetting.DefDisplayMode = panes;
        g_DispInfoSetting.AutoSwitchStream = autoSwitch;
        m_window.Create(nullptr, CRect(0, 0, 1920, 1080));
        m_window.ShowWindow(SW_SHOW);
        m_grid = new CVideoManagerDlg(0, 0, 1920, 1080, &m_window, 0);
        m_grid->Create(CVideoManagerDlg::IDD, &m_window);
        m_grid->ShowWindow(SW_SHOW);
        int i = 0;
        for (DeviceInfo& d : g_lstDevInfo) {
            m_grid->AddWatch(i, &d, 0, 0, 0, 1, 0, 0);
            if (i++ == 0) {
                const auto until = Clock::now() + std::chrono::seconds(15);
                while (Pictures(d) == 0 && Clock::now() < until)
                    PumpFor(std::chrono::milliseconds(20));
            }
        }
        PumpFor(std::chrono::seconds(3));  // every pane running
    }
    ~Grid()
    {
        m_grid->RemoveAllWatch();
        delete m_grid;
        for (DeviceInfo& d : g_lstDevInfo) {
            delete d.pRtspEvent1;
            delete d.pRtspEvent2;
        }
        g_lstDevInfo.clear();
    }
    Grid(const Grid&) = delete;
    Grid& operator=(const Grid&) = delete;

    CVideoManagerDlg* operator->() const { return m_grid; }

    // Our CPU over a steady window, with the pictures each pane showed.
    Window Measure(int seconds, double& minFps, double& sumFps)
    {
        std::vector<int64_t> p0;
        for (DeviceInfo& d : g_lstDevInfo)
            p0.push_back(Pictures(d));
        Window w = MeasureWindow({0}, seconds, PumpFor);
        minFps = 1e9;
        sumFps = 0;
        w.pictures = 0;
        size_t i = 0;
        for (DeviceInfo& d : g_lstDevInfo) {
            const int64_t shown = Pictures(d) - p0[i++];
            w.pictures += shown;
            minFps = std::min(minFps, double(shown) / w.wall);
            sumFps += double(shown) / w.wall;
        }
        return w;
    }

private:
    CRtspPullCtrl m_pull;
    CWnd m_window;
    CVideoManagerDlg* m_grid = nullptr;
};

// The sink that renders for a device now and its render id.
std::pair<CRtspEvents*, long> Rendering(DeviceInfo& d)
{
    for (CRtspEvents* s : {d.pRtspEvent1, d.pRtspEvent2})
        if (s->GetMainRender())
            return {s, long(s->GetMainRenderId())};
    return {nullptr, 0};
}

DeviceInfo* DeviceOfPane(CVideoWnd* pane)
{
    for (DeviceInfo& r : g_lstDevInfo)
        if (std::string(r.DevName) == pane->DevCopy().DevName)
            return &r;
    return nullptr;
}

int SwitchBench(int seconds)
{
    RtspCamera cam(0, {"--width", "1280", "--height", "720", "--fps", "25"});
    if (!cam.Running()) {
        fprintf(stderr, "camera did not start\n");
        return 1;
    }
    const int panes = 36;
    Window ours;
    {
        Grid grid(cam, panes, "cif", 1);
        // Layout 4: panes 0-3 reopen on the main stream, on a new render.
        std::vector<std::pair<CRtspEvents*, long>> before;
        for (int k = 0; k < 4; ++k)
            before.push_back(Rendering(*DeviceOfPane(grid->GetPane(k))));
        const auto t0 = Clock::now();
        grid->SetDisplayMode(4, 0, 0);
        const auto until = t0 + std::chrono::seconds(20);
        bool all = false;
        while (!all && Clock::now() < until) {
            PumpFor(std::chrono::milliseconds(5));
            all = true;
            for (int k = 0; k < 4 && all; ++k) {
                CVideoWnd* pane = grid->GetPane(k);
                DeviceInfo* d = DeviceOfPane(pane);
                all = d && pane->DevCopy().Resolution[0] == 0 && Rendering(*d) != before[size_t(k)] &&
                      Pictures(*d) > 0;
            }
        }
        const double switchMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        printf("36 sub -> layout 4: panes 0-3 paint main-stream pictures after %.0f ms%s (goal <= 2000)\n",
               switchMs, all ? "" : " (not all did)");
        PumpFor(std::chrono::seconds(2));
        double minFps = 0, sumFps = 0;
        ours = grid.Measure(seconds, minFps, sumFps);
    }
    printf("ours, 4 main + 32 hidden sub: CPU %.2f s per second\n", ours.PerSecond());
    fflush(stdout);
    std::vector<std::string> urls;
    for (int k = 0; k < panes; ++k)
        urls.push_back(cam.Url(k < 4 ? "/mpeg4" : "/mpeg4cif"));
    const Window theirs = MeasureFfmpeg(urls, seconds);
    cam.Stop();
    PrintRatio("4 main + 32 sub", ours, theirs);
    return 0;
}

int GridBench(int panes, int seconds, bool full)
{
    RtspCamera cam(0, {"--width", full ? "1920" : "640", "--height", full ? "1080" : "360", "--fps", "25"});
    if (!cam.Running()) {
        fprintf(stderr, "camera did not start\n");
        return 1;
    }
    Window ours;
    double minFps = 0, sumFps = 0;
    {
        Grid grid(cam, panes, "", 0);
        ours = grid.Measure(seconds, minFps, sumFps);
    }
    printf("%d panes, %d s: pictures per pane per second min %.1f, mean %.1f (camera 25)\n", panes, seconds, minFps,
           sumFps / panes);
    if (minFps < 1) {
        // A pane without pictures is the camera stalling (it can, on a loaded
        // machine) or a fault: either way no figure to compare.
        fprintf(stderr, "a pane showed no pictures in the window: no figures\n");
        cam.Stop();
        return 1;
    }
    printf("ours: CPU %.3f s per second (%.2f ms per picture)\n", ours.PerSecond(), ours.PerPicture() * 1000);
    fflush(stdout);
    const Window theirs = MeasureFfmpeg(std::vector<std::string>(size_t(panes), cam.Url("/mpeg4")), seconds);
    cam.Stop();
    PrintRatio(("x" + std::to_string(panes)).c_str(), ours, theirs);
    return 0;
}

// A program already running with its panes open: its CPU, then ffmpeg's.
int ProgramBench(pid_t pid, const std::string& url, int panes, int seconds)
{
    if (pid <= 0 || kill(pid, 0) != 0) {
        fprintf(stderr, "no process %d\n", int(pid));
        return 1;
    }
    const Window ours = MeasureWindow({pid}, seconds, SleepFor);
    printf("program %d, %d panes: CPU %.3f s per second\n", int(pid), panes, ours.PerSecond());
    fflush(stdout);
    if (panes > 0)
        PrintRatio(("x" + std::to_string(panes)).c_str(), ours, MeasureFfmpeg(std::vector<std::string>(size_t(panes), url), seconds));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "program") {
        if (argc < 4) {
            fprintf(stderr, "usage: %s program PID URL [panes] [seconds]\n", argv[0]);
            return 2;
        }
        return ProgramBench(pid_t(atoi(argv[2])), argv[3], argc > 4 ? atoi(argv[4]) : 1, argc > 5 ? atoi(argv[5]) : 10);
    }
    QApplication app(argc, argv);
    if (mode == "switch")
        return SwitchBench(argc > 2 ? atoi(argv[2]) : 10);
    std::vector<std::string> args;
    bool full = false;
    for (int k = 1; k < argc; ++k) {
        if (strcmp(argv[k], "--1080p") == 0)
            full = true;
        else
            args.emplace_back(argv[k]);
    }
    return GridBench(args.size() > 0 ? atoi(args[0].c_str()) : 16, args.size() > 1 ? atoi(args[1].c_str()) : 10, full);
}
