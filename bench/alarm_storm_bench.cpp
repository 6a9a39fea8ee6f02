// Alarm storm: 16 devices each raising 20 alarms a second for a while (60 s
// by default) into the alarm panel, with its log writer running. Reports the
// UI time per alarm (mean, 99th percentile, worst), the longest stall of the
// UI thread seen by a 5 ms timer, and whether every alarm reached the files.
//   alarm_storm_bench [seconds]
#include "alarms/alarm_list_dlg.h"
#include "core/devinfo.h"
#include "media/audio_renderer.h"
#include "platform/sync.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the place of a sound device: every call succeeds and the samples are dropped, so the alarm
// sound needs no hardware and adds little to the timings.
class SilentOutput : public IAudioOutput {
public:
    bool CreateBuffer(const PcmFormat&, int) override { return true; }
    void Play() override {}
    bool Write(const uint8_t*, int) override { return true; }
    // A constant 1,048,576 whatever was written, so a caller never sees the queue run empty.
    int Queued() override { return 1 << 20; }
    void Reset() override {}
    void SetVolume(int) override {}
    void Stop() override {}
};

// Counts the log entries in all files below the Alarm folder. The root must end in a slash, and
// the folder must exist or the iterator throws.
size_t CountLines(const std::string& root)
{
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "Alarm")) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path());
        std::string line;
        // An entry is a line that starts with the tag; the blank after the name keeps longer tag
        // names out.
        while (std::getline(in, line))
            n += line.rfind("<AlarmLog ", 0) == 0 ? 1 : 0;
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    // Must precede QApplication, which picks its platform when constructed. The final 0 keeps a
    // value already set by the user.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1 second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    constexpr int kDevices = 16;
    constexpr int kPerSecond = 20;
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    qelm::SetAudioOutputFactory([] { return std::make_unique<SilentOutput>(); });
    g_bAlarmAudio = 1;
    for (int i = 0; i < kDevices; ++i) {
        DeviceInfo d{};
        std::snprintf(d.DevName, sizeof d.DevName, "cam:%d", i);
        std::snprintf(d.DevId, sizeof d.DevId, "cam:%d", i);
        std::snprintf(d.IPAddr, sizeof d.IPAddr, "127.0.0.%d", 10 + i);
        d.DevType = kDevTypeCamera;
        g_lstDevInfo.push_back(d);
    }
    auto* panel = new CAlarmListDlg(nullptr, root);
    panel->Create(CAlarmListDlg::IDD, nullptr);

    std::vector<double> costs;
    // Room for every alarm up front, 60 x 16 x 20 = 19,200 by default, so the vector does not
    // reallocate during the storm.
    costs.reserve(size_t(seconds) * kDevices * kPerSecond);
    double worstStall = 0;
    auto lastBeat = Clock::now();
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        // The gap between two beats includes the timer's own 5 ms. A UI thread blocked for 30 ms
        // therefore shows up as a gap of at least about 30.
        worstStall = std::max(worstStall, std::chrono::duration<double, std::milli>(now - lastBeat).count());
        lastBeat = now;
    });
    beat.start(5);

    const auto start = Clock::now();
    long sent = 0;
    QTimer storm;
    QObject::connect(&storm, &QTimer::timeout, [&] {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= seconds) {
            storm.stop();
            app.quit();
            return;
        }
        // The number due follows from the elapsed time, not from the count of ticks: after 0.5 s
        // it is 160. A late tick sends the backlog in one burst, so the average rate holds.
        const long due = long(elapsed * kDevices * kPerSecond);
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        while (sent < due) {
            _ALARM_INFO a{};
            a.year = tm.tm_year + 1900;
            a.month = tm.tm_mon + 1;
            a.day = tm.tm_mday;
            a.hour = tm.tm_hour;
            a.minute = tm.tm_min;
            a.second = tm.tm_sec;
            a.alarmType = sent % 3 == 0 ? 14 : 15;
            auto it = g_lstDevInfo.begin();
            // Takes the devices in turn. The walk to the record comes before t0 and is not charged
            // to the alarm.
            std::advance(it, sent % kDevices);
            // Taken before the lock, so waiting for the device list counts as part of the alarm's
            // cost.
            const auto t0 = Clock::now();
            {
                qelm::CsLock lock(g_csDevList); // as the main window dispatches
                panel->OnDisplayAlarmInfo(&*it, &a);
            }
            costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ++sent;
        }
    });
    storm.start(10);
    // Restarts the beat clock so that the set-up time is not reported as a stall.
    lastBeat = Clock::now();
    app.exec();
    beat.stop();
    // The writer has to stop before the files are counted, or entries it still held would be taken
    // for lost.
    panel->StopLogWriter();
    const size_t logged = CountLines(root);
    delete panel;

    std::sort(costs.begin(), costs.end());
    double sum = 0;
    for (double c : costs)
        sum += c;
    const double mean = costs.empty() ? 0 : sum / double(costs.size());
    // With 19,200 sorted costs the index is 19,199 x 0.99, cut to 19,007.
    const double p99 = costs.empty() ? 0 : costs[size_t(double(costs.size() - 1) * 0.99)];
    const double worst = costs.empty() ? 0 : costs.back();
    std::printf("alarms sent            %ld in %d s (%d devices x %d/s)\n", sent, seconds, kDevices, kPerSecond);
    std::printf("UI time per alarm      mean %.3f ms, p99 %.3f ms, worst %.3f ms (goal < 1 ms)\n", mean, p99, worst);
    std::printf("longest UI stall       %.1f ms (goal <= 20 ms)\n", worstStall);
    std::printf("alarms in the files    %zu of %ld %s\n", logged, sent, logged == size_t(sent) ? "(all)" : "(MISSING)");
    // Exit code 0 needs all three: every sent alarm logged, a mean under 1 ms and no stall above
    // 20 ms.
    return logged == size_t(sent) && mean < 1.0 && worstStall <= 20.0 ? 0 : 1;
}
