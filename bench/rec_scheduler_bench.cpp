// rec_scheduler_bench: 16 cameras recorded at once by the recording scheduler
// (pull, sink, MP4 writer) from the test camera on 127.0.0.1, side by side with
// 16 "ffmpeg -rtsp_transport tcp -i ... -c copy -f mp4" processes recording the
// same streams in the same run (video only: ffmpeg's MP4 muxer refuses the
// camera's G.711 audio). Prints CPU seconds per recorded stream for
// both and the video frames each recording holds.
//
//   QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen QELM2_TEST_SOURCE_DIR=<repo>
//       rec_scheduler_bench [seconds=600] [cameras=16]
// With --ours-only the scheduler records alone (a peer is measured apart:
// media_fair_bench.py), from cameras given as --camera HOST:PORT (one a
// group of 16 streams, in order) into --keep DIR, which is kept.
//
// With --passes, the scheduler's own cost at the scale of a large site: the
// passes over a plan that covers every device (switched off; on with every
// device recording; on with every device waiting for its stream), at each
// device count given (default 1000 10000). Prints the time and CPU of a pass,
// the longest another thread waited for the device-list lock meanwhile, and
// the device records the lookups read per pass.
//
//   QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen rec_scheduler_bench --passes [devices...]
//
// With --lost-folder, how soon a recording writes again when its folder goes:
// one camera recorded by an all-day plan (MP4, then AVI); 20 s in, the
// storage's Record folder is removed (in a second run the storage folder
// itself), and 10 s later the recording stops. Prints the seconds until a
// new file in the folder made again holds frames, and the gap in the
// recording (what was written before the removal went with the folder).
//
//   QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen QELM2_TEST_SOURCE_DIR=<repo>
//       rec_scheduler_bench --lost-folder
//
// With --read-only (as root: it mounts), an all-day plan of 30-s files on two
// storages (MP4, then AVI); 20 s in, the first storage's Record folder turns
// read-only (a read-only bind mount over it). Prints the seconds until a
// file on the second storage holds frames, the log lines of the minute
// after, and once the folder takes files again, the seconds until the file
// it cut is named and that file's length.
//
//   QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen QELM2_TEST_SOURCE_DIR=<repo>
//       rec_scheduler_bench --read-only
#include "bench/video_packets.h"
#include "controls/control_registry.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "media/control_wrappers.h"
#include "media/rec_scheme_manager.h"
#include "media/rec_targets.h"
#include "media/rtsp_events.h"
#include "tests/peers/rtsp_camera.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double Duration(const std::string& file)
{
    const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "' 2>/dev/null";
    double d = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (fscanf(p, "%lf", &d) != 1)
            d = 0;
        pclose(p);
    }
    return d;
}

// Video frames and seconds of all MP4 files under dir.
long FramesIn(const std::string& dir, double* seconds)
{
    long n = 0;
    *seconds = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".mp4") {
            n += CountVideoPackets(e.path().string());
            *seconds += Duration(e.path().string());
        }
    return n;
}

// Cameras with a record file begun under dir (<dir>/Record/<camera>/...).
int CamerasWriting(const std::string& dir)
{
    int n = 0;
    std::error_code ec;
    for (const auto& cam : fs::directory_iterator(dir + "/Record", ec)) {
        std::error_code inner;
        for (const auto& e : fs::recursive_directory_iterator(cam.path(), inner))
            if (e.is_regular_file()) {
                ++n;
                break;
            }
    }
    return n;
}

// Runs the UI event loop (which takes the streams' parameters) for a while.
void Pump(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct Options {
    int seconds = 600;
    int cameras = 16;
    bool oursOnly = false;
    std::string keep;
    std::vector<std::pair<std::string, int>> hosts;  // given cameras
};

Options Parse(int argc, char** argv)
{
    Options o;
    std::vector<std::string> plain;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--ours-only") {
            o.oursOnly = true;
        } else if (a == "--keep" && k + 1 < argc) {
            o.keep = argv[++k];
        } else if (a == "--camera" && k + 1 < argc) {
            const std::string hp = argv[++k];
            const size_t colon = hp.rfind(':');
            if (colon != std::string::npos)
                o.hosts.emplace_back(hp.substr(0, colon), std::atoi(hp.c_str() + colon + 1));
        } else {
            plain.push_back(a);
        }
    }
    if (!plain.empty())
        o.seconds = std::atoi(plain[0].c_str());
    if (plain.size() > 1)
        o.cameras = std::atoi(plain[1].c_str());
    return o;
}

constexpr int kStreamsPerCamera = 16;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

enum class PlanState { Off, Recording, Waiting };

const char* Word(PlanState s)
{
    return s == PlanState::Off ? "off" : s == PlanState::Recording ? "recording" : "waiting";
}

// One plan over DEVICES records without streams, in the state given; runs
// passes and prints their cost.
void ScaleRun(int devices, PlanState state, const std::string& storage, int passes)
{
    auto* plan = new RecScheme;
    std::snprintf(plan->SchemeName, sizeof plan->SchemeName, "Bench");
    std::snprintf(plan->StoragePath1, sizeof plan->StoragePath1, "%s", storage.c_str());
    plan->StorageScheme = 1;
    plan->OnOff = state == PlanState::Off ? 0 : 1;
    plan->RecFileTime = 1800;
    plan->RecStreamType = 1;
    plan->ReccordType = 1;
    plan->lstRecTime.push_back(RecTime{1, 8, 0, 86399});
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    {
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < devices; ++i) {
            g_lstDevInfo.emplace_back();
            DeviceInfo& d = g_lstDevInfo.back();
            std::memset(&d, 0, sizeof d);
            std::snprintf(d.DevName, sizeof d.DevName, "Camera %05d", i);
            std::snprintf(d.DevId, sizeof d.DevId, "ID%05d", i);
            std::snprintf(d.IPAddr, sizeof d.IPAddr, "127.1.%d.%d", i / 250, i % 250 + 1);
            d.VideoPort = 554;
            d.DevType = kDevTypeCamera;
            d.Online = 1;
            d.CurStoragePath = 1;
            if (state == PlanState::Recording) {
                d.RecFlag = 1;
                std::snprintf(d.RecSchemeName, sizeof d.RecSchemeName, "Bench");
                const std::string folder = RecordFolderPath(storage.c_str(), RecDeviceFolderName(d), "Schedule", today);
                std::snprintf(d.SavePath, sizeof d.SavePath, "%s", folder.c_str());
            }
            plan->lstDev.push_back(&d);
        }
        g_lstRecSchemeInfo.push_back(plan);
    }

    std::atomic<bool> done{false};
    std::atomic<long long> worstWaitUs{0};
    std::thread probe([&] {
        while (!done) {
            const auto t0 = std::chrono::steady_clock::now();
            { qelm::CsLock lock(g_csDevList); }
            const long long us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
            worstWaitUs = std::max(worstWaitUs.load(), us);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    CRecSchemeManager sched;
    sched.RunPass();   // the first pass makes the day folders
    worstWaitUs = 0;
    const size_t read0 = sched.RecordsRead();
    std::vector<double> ms;
    const double cpu0 = ThreadCpuSeconds();
    for (int p = 0; p < passes; ++p) {
        const auto t0 = std::chrono::steady_clock::now();
        sched.RunPass();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double cpu = ThreadCpuSeconds() - cpu0;
    done = true;
    probe.join();
    std::sort(ms.begin(), ms.end());
    std::printf("%6d devices, plan %-9s: pass min/median/max %8.2f/%8.2f/%8.2f ms, CPU %8.2f ms a pass "
                "(%5.1f%% of a core at one pass per 200 ms), longest lock wait %8.2f ms, records read %zu a pass\n",
                devices, Word(state), ms.front(), ms[ms.size() / 2], ms.back(), 1000 * cpu / passes,
                100 * cpu / passes / 0.2, worstWaitUs / 1000.0, (sched.RecordsRead() - read0) / size_t(passes));
    std::fflush(stdout);
    {
        qelm::CsLock lock(g_csDevList);
        g_lstRecSchemeInfo.clear();
        g_lstDevInfo.clear();
    }
    delete plan;
}

int ScaleMain(int argc, char** argv)
{
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1000, 10000};
    qelm::SetFreeBytesHook([](const std::string&) -> std::optional<std::uint64_t> { return 1ull << 40; });
    char tmpl[] = "/tmp/qelm2-recscale-XXXXXX";
    const std::string root = mkdtemp(tmpl) ? std::string(tmpl) + "/" : "/tmp/";
    for (PlanState state : {PlanState::Off, PlanState::Recording, PlanState::Waiting})
        for (int n : counts)
            ScaleRun(n, state, root, n > 2000 ? 5 : 20);
    fs::remove_all(root);
    return 0;
}

// An all-day plan of one storage, on the main stream, half-hour files.
RecScheme* BenchPlan(const std::string& storage, int backEnd, bool audio)
{
    auto* plan = new RecScheme;
    std::snprintf(plan->SchemeName, sizeof plan->SchemeName, "Bench");
    std::snprintf(plan->StoragePath1, sizeof plan->StoragePath1, "%s", storage.c_str());
    plan->StorageScheme = 1;
    plan->OnOff = 1;
    plan->RecFileTime = 1800;
    plan->RecAudio = audio ? 1 : 0;
    plan->RecStreamType = 1;
    plan->ReccordType = backEnd;
    plan->lstRecTime.push_back(RecTime{1, 8, 0, 86399});
    return plan;
}

// Camera "Cam01" on 127.0.0.1:PORT, the one member of PLAN, both listed.
DeviceInfo* AddBenchCamera(CRtspPullCtrl& pull, int port, RecScheme* plan)
{
    qelm::CsLock lock(g_csDevList);
    g_lstDevInfo.emplace_back();
    DeviceInfo* d = &g_lstDevInfo.back();
    std::memset(d, 0, sizeof *d);
    std::snprintf(d->DevName, sizeof d->DevName, "Cam01");
    std::snprintf(d->DevId, sizeof d->DevId, "ID01");
    std::snprintf(d->IPAddr, sizeof d->IPAddr, "127.0.0.1");
    d->VideoPort = port;
    d->DevType = kDevTypeCamera;
    d->Online = 1;
    d->RtpOverRtsp = 1;
    d->pRtspEvent1 = new CRtspEvents(nullptr, &pull);
    d->pRtspEvent2 = new CRtspEvents(nullptr, &pull);
    plan->lstDev.push_back(d);
    g_lstRecSchemeInfo.push_back(plan);
    return d;
}

void RemoveBenchCamera(DeviceInfo* d, RecScheme* plan)
{
    {
        qelm::CsLock lock(g_csDevList);
        g_lstRecSchemeInfo.clear();
    }
    delete d->pRtspEvent1;
    delete d->pRtspEvent2;
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.clear();
    }
    delete plan;
}

// A record file of the folder being written (".tmp") other than OLD that
// frames have reached (more than the headers); "" when none.
std::string NewFileWritten(const std::string& folder, const std::string& old)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string f = e.path().string();
        std::error_code size;
        if (f != old && e.path().extension() == ".tmp" && fs::file_size(f, size) > 20000 && !size)
            return f;
    }
    return {};
}

double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Waits up to a minute for NewFileWritten (FOLDER, OLD).
std::string WaitNewFileWritten(const std::string& folder, const std::string& old)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::string f;
    while ((f = NewFileWritten(folder, old)).empty() && SecondsSince(t0) < 60)
        Pump(0.01);
    return f;
}

// Today's record folder of the bench camera on STORAGE.
std::string BenchFolder(const std::string& storage)
{
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    return RecordFolderPath(storage.c_str(), "Cam01", "Schedule", today);
}

// One camera, one plan of the back end; 20 s in, the Record folder (or the
// storage) is removed; 10 s later the recording stops. Prints the seconds
// until a new file holds frames, and the recording's gap: the time from the
// removal to the stop less the finished new file's length.
void LostFolderRun(CRtspPullCtrl& pull, int port, int backEnd, bool wholeStorage)
{
    char tmpl[] = "/tmp/qelm2-reclost-XXXXXX";
    const std::string storage = mkdtemp(tmpl) ? std::string(tmpl) + "/" : "/tmp/qelm2-reclost/";
    RecScheme* plan = BenchPlan(storage, backEnd, true);
    DeviceInfo* d = AddBenchCamera(pull, port, plan);
    CRecSchemeManager sched;
    sched.Start();
    const std::string folder = BenchFolder(storage);
    const auto since = SecondsSince;
    const auto written = [&](const std::string& old) { return WaitNewFileWritten(folder, old); };
    const std::string lost = written("");
    Pump(20);
    const auto removed = std::chrono::steady_clock::now();
    fs::remove_all(wholeStorage ? storage : storage + "Record");
    const std::string next = written(lost);
    const double toNewFile = since(removed);
    Pump(10);
    const double toStop = since(removed);
    sched.Stop();
    sched.OnStopRecord(plan, plan->SchemeName, 0);
    const std::string finished = next.empty() ? next : next.substr(0, next.size() - 4);   // without ".tmp"
    const double length = finished.empty() ? 0 : Duration(finished);
    std::printf("%s, %s removed: a new file holds frames after %.2f s%s; gap %.2f s (%.2f s from the removal to "
                "the stop, %.2f s recorded)\n",
                backEnd ? "MP4" : "AVI", wholeStorage ? "storage folder" : "Record folder", toNewFile,
                next.empty() ? " (none within 60 s)" : "", toStop - length, toStop, length);
    std::fflush(stdout);
    RemoveBenchCamera(d, plan);
    fs::remove_all(storage);
}

// Lines of the log file from byte FROM on.
size_t LinesFrom(const std::string& log, size_t from, std::string* text)
{
    FlushLog();
    std::ifstream in(log, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str().substr(std::min(from, ss.str().size()));
    return size_t(std::count(text->begin(), text->end(), '\n'));
}

void ReadOnlyRun(CRtspPullCtrl& pull, int port, int backEnd, const std::string& log)
{
    char tmpl[] = "/tmp/qelm2-recro-XXXXXX";
    const std::string root = mkdtemp(tmpl) ? std::string(tmpl) + "/" : "/tmp/qelm2-recro/";
    const std::string storage1 = root + "s1/", storage2 = root + "s2/";
    fs::create_directories(storage1 + "Record");
    fs::create_directories(storage2);
    RecScheme* plan = BenchPlan(storage1, backEnd, true);
    std::snprintf(plan->StoragePath2, sizeof plan->StoragePath2, "%s", storage2.c_str());
    plan->RecFileTime = 30;
    DeviceInfo* d = AddBenchCamera(pull, port, plan);
    CRecSchemeManager sched;
    sched.Start();
    const std::string folder1 = BenchFolder(storage1);
    const std::string folder2 = BenchFolder(storage2);
    const auto since = SecondsSince;
    const auto written = [](const std::string& folder) { return WaitNewFileWritten(folder, ""); };
    const std::string cut = written(folder1);
    Pump(20);
    std::string text;
    LinesFrom(log, 0, &text);
    const size_t mark = text.size();
    const std::string record = storage1 + "Record";
    const bool mounted = ::mount(record.c_str(), record.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, record.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    const auto turned = std::chrono::steady_clock::now();
    const std::string next = mounted ? written(folder2) : std::string();
    const double toNext = since(turned);
    while (since(turned) < 60)
        Pump(0.1);
    const size_t lines = LinesFrom(log, mark, &text);
    ::umount2(record.c_str(), MNT_DETACH);
    const auto lifted = std::chrono::steady_clock::now();
    const std::string named = cut.substr(0, cut.size() - 4);
    while (!fs::exists(named) && since(lifted) < 60)
        Pump(0.1);
    const double toNamed = since(lifted);
    sched.Stop();
    sched.OnStopRecord(plan, plan->SchemeName, 0);
    std::printf("%s: %s; next storage writes after %.2f s; %zu log lines in the minute after:\n%s"
                "the cut file named %.2f s after the folder takes files again, %.1f s long\n",
                backEnd ? "MP4" : "AVI", mounted ? "read-only" : "could not mount", toNext, lines, text.c_str(),
                toNamed, fs::exists(named) ? Duration(named) : 0.0);
    std::fflush(stdout);
    RemoveBenchCamera(d, plan);
    fs::remove_all(root);
}

// The controls, a storage of plenty and the test camera, for RUN (one
// camera's scenarios one after another).
int WithOneCamera(int argc, char** argv, const std::function<void(CRtspPullCtrl&, int port)>& run)
{
    QApplication app(argc, argv);
    qelm::RegisterStandInFactories();
    for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord, qelm::kClsidStreamPlayer})
        qelm::EnableControlClass(c);
    qelm::SetFreeBytesHook([](const std::string&) -> std::optional<std::uint64_t> { return 1ull << 40; });
    qelmtest::RtspCamera cam;
    if (!cam.Running()) {
        std::fprintf(stderr, "camera fixture did not start\n");
        return 1;
    }
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    run(pull, cam.Port());
    return 0;
}

int ReadOnlyMain(int argc, char** argv)
{
    const std::string log = "/tmp/qelm2-recro-" + std::to_string(getpid()) + ".log";
    OpenLog(log.c_str());
    const int rc = WithOneCamera(argc, argv, [&](CRtspPullCtrl& pull, int port) {
        for (int backEnd : {1, 0})
            ReadOnlyRun(pull, port, backEnd, log);
    });
    CloseLog();
    fs::remove(log);
    return rc;
}

int LostFolderMain(int argc, char** argv)
{
    return WithOneCamera(argc, argv, [](CRtspPullCtrl& pull, int port) {
        for (int backEnd : {1, 0})
            for (bool wholeStorage : {false, true})
                LostFolderRun(pull, port, backEnd, wholeStorage);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--passes") == 0)
        return ScaleMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--lost-folder") == 0)
        return LostFolderMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--read-only") == 0)
        return ReadOnlyMain(argc, argv);
    const Options opt = Parse(argc, argv);
    const int seconds = opt.seconds;
    const int cameras = opt.cameras;
    QApplication app(argc, argv);
    qelm::RegisterStandInFactories();
    for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord, qelm::kClsidStreamPlayer})
        qelm::EnableControlClass(c);
    qelm::SetFreeBytesHook([](const std::string&) -> std::optional<std::uint64_t> { return 1ull << 40; });

    std::optional<qelmtest::RtspCamera> cam;
    std::vector<std::pair<std::string, int>> hosts = opt.hosts;
    if (hosts.empty()) {
        cam.emplace();
        if (!cam->Running()) {
            std::fprintf(stderr, "camera fixture did not start\n");
            return 1;
        }
        hosts.emplace_back("127.0.0.1", cam->Port());
    }
    const auto hostOf = [&](int i) { return hosts[std::min(size_t(i / kStreamsPerCamera), hosts.size() - 1)]; };
    char tmpl[] = "/tmp/qelm2-recbench-XXXXXX";
    const std::string root = !opt.keep.empty() ? opt.keep : mkdtemp(tmpl) ? tmpl : "/tmp";
    const std::string ours = root + "/ours/", theirs = root + "/ffmpeg/";
    fs::create_directories(ours);
    fs::create_directories(theirs);

    CRtspPullCtrl pull;
    pull.CreateDispatch();
    // video only on both sides: ffmpeg's MP4 muxer takes no G.711
    RecScheme* plan = BenchPlan(ours, 1, false);
    {
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < cameras; ++i) {
            g_lstDevInfo.emplace_back();
            DeviceInfo& d = g_lstDevInfo.back();
            std::memset(&d, 0, sizeof d);
            std::snprintf(d.DevName, sizeof d.DevName, "Cam%02d", i + 1);
            std::snprintf(d.DevId, sizeof d.DevId, "ID%02d", i + 1);
            std::snprintf(d.IPAddr, sizeof d.IPAddr, "%s", hostOf(i).first.c_str());
            d.VideoPort = hostOf(i).second;
            d.DevType = kDevTypeCamera;
            d.Online = 1;
            d.RtpOverRtsp = 1;
            d.pRtspEvent1 = new CRtspEvents(nullptr, &pull);
            d.pRtspEvent2 = new CRtspEvents(nullptr, &pull);
            plan->lstDev.push_back(&d);
        }
        g_lstRecSchemeInfo.push_back(plan);
    }

    // One client first: the camera's shared stream must be running before
    // the rest connect.
    std::vector<pid_t> ffmpegs;
    const std::string dur = std::to_string(seconds);
    auto startFfmpeg = [&](int i) {
        if (opt.oursOnly)
            return;
        const std::string url = "rtsp://" + hostOf(i).first + ":" + std::to_string(hostOf(i).second) + "/mpeg4";
        const std::string out = theirs + "cam" + std::to_string(i) + ".mp4";
        ffmpegs.push_back(qelmtest::Spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                           "-i", url.c_str(), "-an", "-c", "copy", "-t", dur.c_str(), "-f", "mp4",
                                           out.c_str()}));
    };
    startFfmpeg(0);
    Pump(opt.oursOnly ? 0.5 : 3);

    rusage selfStart{};
    getrusage(RUSAGE_SELF, &selfStart);
    CRecSchemeManager sched;
    sched.Start();
    for (int i = 1; i < cameras; ++i)
        startFfmpeg(i);
    if (opt.oursOnly) {
        // The seconds count from when every camera writes its file, so that
        // a window measured from outside sees all of them recording. A
        // loaded machine slows the test camera's answers to many at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (CamerasWriting(ours) < cameras && std::chrono::steady_clock::now() < until)
            Pump(0.1);
        std::printf("recording %d of %d\n", CamerasWriting(ours), cameras);
        std::fflush(stdout);
    }
    const auto t0 = std::chrono::steady_clock::now();
    Pump(seconds);
    sched.Stop();
    sched.OnStopRecord(plan, plan->SchemeName, 0);
    rusage selfEnd{};
    getrusage(RUSAGE_SELF, &selfEnd);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    double ffCpu = 0;
    for (pid_t pid : ffmpegs) {
        int status = 0;
        rusage ru{};
        if (wait4(pid, &status, 0, &ru) == pid)
            ffCpu += qelmtest::Seconds(ru.ru_utime) + qelmtest::Seconds(ru.ru_stime);
    }
    const double ourCpu = qelmtest::CpuSeconds(selfStart, selfEnd);
    double ourSecs = 0, ffSecs = 0;
    const long ourFrames = FramesIn(ours, &ourSecs), ffFrames = FramesIn(theirs, &ffSecs);
    std::printf("streams %d, %.0f s\n", cameras, wall);
    std::printf("ours:   CPU %.2f s total, %.3f s per stream (%.2f%% of a core each), video frames %ld (%.0f per stream)\n",
                ourCpu, ourCpu / cameras, 100.0 * ourCpu / cameras / wall, ourFrames, double(ourFrames) / cameras);
    if (!opt.oursOnly)
        std::printf("ffmpeg: CPU %.2f s total, %.3f s per stream (%.2f%% of a core each), video frames %ld (%.0f per stream)\n",
                ffCpu, ffCpu / cameras, 100.0 * ffCpu / cameras / wall, ffFrames, double(ffFrames) / cameras);
    // The camera sends 25 fps: fewer frames per recorded second means loss.
    std::printf("frames per recorded second: ours %.3f (%.0f s recorded), ffmpeg %.3f (%.0f s recorded); camera 25\n",
                ourSecs > 0 ? ourFrames / ourSecs : 0.0, ourSecs, ffSecs > 0 ? ffFrames / ffSecs : 0.0, ffSecs);

    {
        qelm::CsLock lock(g_csDevList);
        g_lstRecSchemeInfo.clear();
    }
    for (DeviceInfo& d : g_lstDevInfo) {
        delete d.pRtspEvent1;
        delete d.pRtspEvent2;
    }
    g_lstDevInfo.clear();
    delete plan;
    if (opt.keep.empty())
        fs::remove_all(root);
    return 0;
}
