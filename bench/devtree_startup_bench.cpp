// Benchmark: start-up with 1,000 and 10,000 device rows in DevInfo.xml, from
// reading the file to a filled device tree in the device panel (file load,
// registration with the stand-in controls, two stream sinks per row, the
// group view); then, on the filled panel, the status icons refreshed after
// status changes, the view by online state with its counts, and a search
// for the last row.
//   QT_QPA_PLATFORM=offscreen QELM2_LOOPBACK_ONLY=1 devtree_startup_bench [runs] [rows...]
//
// With --cloud, a cloud login's reply of that many cameras instead: parsed,
// taken as the device list, registered, the group view filled; prints the
// time and the process's RSS after each step. Then the same records as
// P2P devices of a local login, whose status thread asks a port where
// nothing listens (every answer fails at once): how long it took to write
// its answers back, and the longest another thread waited for the
// device-list lock meanwhile.
//   QT_QPA_PLATFORM=offscreen QELM2_LOOPBACK_ONLY=1 devtree_startup_bench --cloud [cameras...]
#include "controls/control_registry.h"
#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "mainwnd/cloud_login.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <tinyxml.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Dev(int type, const std::string& id, const std::string& name, const std::string& group, int n,
                int channel)
{
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.0.%d.%d", n / 250, n % 250 + 1);
    return "<Dev><DevType>" + std::to_string(type) + "</DevType><DevId>" + id + "</DevId><DevName>" + name +
           "</DevName><GroupName>" + group + "</GroupName><IPAddr>" + ip +
           "</IPAddr><PtzPort>5000</PtzPort><LoginName>admin</LoginName><LoginPsw>123456</LoginPsw>"
           "<Online>1</Online><CurNVRChannel>" + std::to_string(channel) + "</CurNVRChannel></Dev>\n";
}

// Per 1,000 rows: 600 IP cameras, 50 NVRs with four channels, 50 video
// servers with three streams, in 20 groups.
std::string MakeFile(int rows)
{
    // The size works in whole thousands: 600 cameras, 50 x 5 recorder rows and 50 x 3 stream rows
    // make 1,000. A request for 2,500 rows yields 2,000, and anything below 1,000 yields 1,000.
    const int k = std::max(1, rows / 1000), groups = 20 * k;
    std::string xml = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<DevInfo><DevList>\n";
    int n = 0;
    for (int i = 0; i < 600 * k; ++i, ++n)
        xml += Dev(1, "IPC" + std::to_string(i), "Camera " + std::to_string(i), "Group" + std::to_string(i % groups),
                   n, 0);
    for (int i = 0; i < 50 * k; ++i, ++n) {
        std::string id = "NVR" + std::to_string(i), g = "Group" + std::to_string(i % groups);
        // Channel 0 is the recorder's own row; its four channels follow with the same id and the
        // numbers 1 to 4.
        xml += Dev(4, id, id, g, n, 0);
        for (int c = 1; c <= 4; ++c)
            xml += Dev(4, id, "Channel-" + std::to_string(c), g, n, c);
    }
    for (int i = 0; i < 50 * k; ++i, ++n) {
        std::string id = "DVS" + std::to_string(i), g = "Group" + std::to_string(i % groups);
        // The three streams share id, address and channel 0, so the name alone tells them apart,
        // as in DVS0Stream1 and DVS0Stream2.
        for (int s = 1; s <= 3; ++s)
            xml += Dev(0, id, id + "Stream" + std::to_string(s), g, n, 0);
    }
    xml += "</DevList><GroupList>\n";
    // The comparison writes nType 1 for the first group and 0 for the others.
    for (int g = 0; g < groups; ++g)
        xml += "<Group><GroupName nType=\"" + std::to_string(g == 0) + "\">Group" + std::to_string(g) +
               "</GroupName></Group>\n";
    return xml + "</GroupList></DevInfo>\n";
}

void Measure(int rows, int runs);
void MeasureCloud(int cameras, int loginType);

} // namespace

int main(int argc, char** argv)
{
    // Both defaults are set before the application object exists and give way to values already in
    // the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QELM2_LOOPBACK_ONLY", "1", 0);
    QApplication app(argc, argv);
    qelm::RegisterStandInFactories();
    qelm::EnableControlClass(qelm::kClsidAuxPtz);
    qelm::EnableControlClass(qelm::kClsidRtspPull);
    if (argc > 1 && std::strcmp(argv[1], "--cloud") == 0) {
        std::vector<int> counts;
        for (int i = 2; i < argc; ++i)
            counts.push_back(std::atoi(argv[i]));
        // Runs every count as a cloud login (1) first, then every count again as a local login
        // (0), the case that waits for the status thread.
        for (int loginType : {1, 0})
            for (int n : counts.empty() ? std::vector<int>{1000, 10000} : counts)
                MeasureCloud(n, loginType);
        return 0;
    }
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {1000, 10000};
    for (int rows : sizes)
        Measure(rows, runs);
    return 0;
}

namespace {

// Milliseconds since t0 on the steady clock, which changes of the system time do not affect.
double Ms(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The second number in statm is the resident size in pages. With 4,096-byte pages, 25,600 of them
// give 100 MB. An unreadable file gives 0.
double RssMb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Reads the process's thread count from its status file, stopping at the first line that matches;
// 0 if there is none.
int Threads()
{
    int n = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Threads: %d", &n) == 1)
                break;
        std::fclose(f);
    }
    return n;
}

// Builds a login reply in which every camera is online and has its own id, serial and address:
// camera 250 is C100250 at 127.1.1.1.
std::string CloudReply(int cameras)
{
    std::string xml = "<xml><err>0</err><ip>127.0.0.2</ip><p2pserver>127.0.0.1</p2pserver>"
                      "<relaysvrlist>127.0.0.1:8000</relaysvrlist>";
    for (int i = 0; i < cameras; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof ip, "127.1.%d.%d", i / 250, i % 250 + 1);
        xml += "<ls><DevID>C" + std::to_string(100000 + i) + "</DevID><devsn>SN" + std::to_string(i) +
               "</devsn><devname>Cloud camera " + std::to_string(i) + "</devname><devtype>100</devtype><devip>" + ip +
               "</devip><devwebport>80</devwebport><devptzport>5000</devptzport><devvideoport>554</devvideoport>"
               "<devisonline>1</devisonline><devloginuser>admin</devloginuser><devloginpass>123456</devloginpass>"
               "</ls>";
    }
    return xml + "</xml>";
}

// Times one login of the given size step by step: parse, take over the list, register, fill the
// group view and, for a local login, wait for the status thread. A probe thread measures the waits
// for the device-list lock from before registration until that work is done.
void MeasureCloud(int cameras, int loginType)
{
    g_DispInfoSetting.LoginType = loginType;
    // Baseline for both memory figures. The reply text is built after it and so counts as growth,
    // and the figure after registering includes that of parsing.
    const double rss0 = RssMb();
    const std::string body = CloudReply(cameras);
    auto t0 = std::chrono::steady_clock::now();
    cloudlogin::Reply reply;
    cloudlogin::ParseReply(body.c_str(), "127.0.0.1", false, reply);
    const double parse = Ms(t0);
    const double rssParsed = RssMb();
    {
        qelm::CsLock lock(g_csDevList);
        // The swap moves the parsed list in without copying its records, which keeps the lock
        // short. The previous list ends up in the reply and is freed below, outside the lock.
        g_lstDevInfo.swap(reply.devices);
        g_lstDevGroupInfo.clear();
        g_lstDevGroupInfo.emplace_back();
        // The new group record is zeroed as raw bytes before its name is written, so its other
        // fields start at 0.
        std::memset(&g_lstDevGroupInfo.back(), 0, sizeof(DevGroupInfo));
        std::snprintf(g_lstDevGroupInfo.back().GroupName, sizeof g_lstDevGroupInfo.back().GroupName, "Default");
    }
    reply.devices.clear();
    std::atomic<bool> done{false};
    std::atomic<long long> worstWaitUs{0};
    // Takes and releases the lock about once a millisecond and keeps the longest wait. This thread
    // alone writes worstWaitUs, so a plain load and store is enough to update the maximum.
    std::thread probe([&] {
        while (!done) {
            const auto p0 = std::chrono::steady_clock::now();
            { qelm::CsLock lock(g_csDevList); }
            const long long us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - p0).count();
            worstWaitUs = std::max(worstWaitUs.load(), us);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    CDevTree* dt = CDevTree::GetInstance();
    // Port and delay are set ahead of Init so that the status queries use them from the start.
    dt->SetCloudInfoPort(9);
    dt->SetP2PDelay(0);
    CDeviceListDlg panel;
    panel.Create(CDeviceListDlg::IDD, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    dt->Init();
    {
        // The thread writes every camera online again: it is done when the last one is.
        qelm::CsLock lock(g_csDevList);
        // The reply marked every camera online, so without this reset the wait below would end at
        // once.
        for (DeviceInfo& d : g_lstDevInfo)
            d.Online = 0;
    }
    const double init = Ms(t1);
    const double rssInit = RssMb();
    const int threadsInit = Threads();
    auto t2 = std::chrono::steady_clock::now();
    panel.OnBnClickedBtnOrigGroup();
    const double fill = Ms(t2);
    // Skipped for a cloud login. The lock is released before each sleep, otherwise the status
    // thread could not write the answers this loop waits for.
    for (; loginType == 0;) {
        {
            qelm::CsLock lock(g_csDevList);
            if (!g_lstDevInfo.empty() && g_lstDevInfo.back().Online == 1)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Measured from t1, so it includes registering and the group view; for a cloud login it is
    // little more than those two.
    const double p2p = Ms(t1);
    done = true;
    // After the join nothing writes worstWaitUs any more, so the value printed below is final.
    probe.join();
    dt->StopP2PStatusThread();
    std::printf("%s %6d cameras: reply %5.1f MB parsed in %7.1f ms (RSS +%6.1f MB), registered in %7.1f ms "
                "(RSS +%6.1f MB), group view %7.1f ms, status thread done after %8.1f ms, longest lock wait %8.1f ms, "
                "RSS %6.1f MB, %d threads after registering\n",
                loginType ? "cloud login" : "local P2P  ", cameras, body.size() / 1e6, parse, rssParsed - rss0, init, rssInit - rss0, fill, p2p,
                worstWaitUs / 1000.0, RssMb(), threadsInit);
    std::fflush(stdout);
    // Clears the sinks of this size so that the next measurement registers its devices afresh.
    DeleteDeviceSinks();
}

// Writes one file and loads it in each run into a new panel. The worst time kept covers loading,
// registering and filling the tree; the later steps are printed per run only.
void Measure(int rows, int runs)
{
    QTemporaryDir dir;
    std::string path = dir.filePath("DevInfo.xml").toStdString();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(path) << MakeFile(rows);
    double worst = 0;
    for (int r = 0; r < runs; ++r) {
        CDeviceListDlg panel;
        panel.Create(CDeviceListDlg::IDD, nullptr);
        // Starts after the panel exists, so creating the window is not part of the figure.
        auto t0 = std::chrono::steady_clock::now();
        TiXmlDocument doc;
        // A file that does not load ends the whole measurement for this size, without a summary
        // line.
        if (qelm::cfg::LoadXmlFile(path, doc) != qelm::cfg::LoadResult::Ok)
            return;
        LoadDevList(doc.RootElement()->FirstChildElement("DevList"));
        LoadDevGroupList(doc.RootElement()->FirstChildElement("GroupList"));
        CDevTree::GetInstance()->Init();
        panel.OnBnClickedBtnOrigGroup();
        auto t1 = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        int items = 0;
        // Counted after t1 was taken, so walking the tree does not add to the time.
        for (QTreeWidgetItemIterator it(panel.Tree()); *it; ++it)
            ++items;
        // A tenth of the devices change state, then the icons are refreshed.
        {
            qelm::CsLock lock(g_csDevList);
            int i = 0;
            for (DeviceInfo& d : g_lstDevInfo)
                if (i++ % 10 == 0)
                    d.Online = d.Online == 1 ? 0 : 1;
        }
        auto t2 = std::chrono::steady_clock::now();
        panel.RefreshDevState();
        const double refresh = Ms(t2);
        auto t3 = std::chrono::steady_clock::now();
        panel.OnBnClickedBtnOnlineGroup();
        const double online = Ms(t3);
        QString last;
        // The last camera in list order wins. The type test is needed because recorder and video
        // server rows follow the cameras in the file; with 1,000 rows the last camera written is
        // Camera 599.
        for (const DeviceInfo& d : g_lstDevInfo)
            if (d.DevType == kDevTypeCamera)
                last = QString::fromUtf8(d.DevName);
        auto t4 = std::chrono::steady_clock::now();
        // A result of 0 is taken as found; anything else adds the note to the output line.
        const int found = CDevTree::GetInstance()->FindInTree(panel.Tree(), last.toUtf8().constData());
        const double find = Ms(t4);
        std::printf("%6d rows, run %d: %6d tree items, file to filled tree %8.1f ms, status icons %8.1f ms, "
                    "online view %8.1f ms, search %6.1f ms%s\n",
                    rows, r + 1, items, ms, refresh, online, find, found == 0 ? "" : " (not found)");
        std::fflush(stdout);
        worst = std::max(worst, ms);
        // Each run must register its sinks from nothing, or later runs would not measure the same
        // work.
        DeleteDeviceSinks();
    }
    std::printf("%6d rows: worst %.1f ms from file to filled tree\n", rows, worst);
}

} // namespace
