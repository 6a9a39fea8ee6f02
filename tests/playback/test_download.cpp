// Downloads of the record search page: the device queue through the device
// simulator, the relay queue fed from another thread as the relay library
// does, and a recorder span as one MP4 checked with ffprobe.
#include "playback_test_util.h"
#include "tests/support/pipe_trap.h"

#include "controls/control_registry.h"
#include "controls/journal.h"
#include "media/aux_ptz_events.h"
#include "media/control_wrappers.h"
#include "media/sink_targets.h"
#include "platform/clock.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "playback/search_rec_dlg.h"
#include "res/strings.h"
#include "tests/media/sink_test_util.h"
#include "tests/support/scoped_env.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"
#include "tests/support/media_clips.h"
#include "tests/support/pipe_source.h"
#include "tests/support/test_files.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <functional>
#include <thread>

namespace {

using namespace pbtest;
using auxsinktest::WaitFor;

// Simulated devices all listen on this port. The tests tell them apart by address, and pass
// address and port together when they switch one offline or mark it busy.
constexpr int kPort = 5000;

// Hands the media sink's calls to the page under test. SetUp fills in both pointers before
// installing the object, and TearDown uninstalls it before the page is deleted, so no call reaches
// a dead page.
struct PageTargets : auxsinktest::TestTargets {
    HWND page = nullptr;
    CSearchRecDlg* dlg = nullptr;
    HWND SearchRecWnd() override { return page; }
    void OnTimeDownloadProgress(int32_t id, int32_t value) override
    {
        if (dlg)
            dlg->OnTimeDownloadProgress(id, value);
    }
};

using qelmtest::ReadAll;

using qelmtest::WriteRandom;

using qelmtest::PipeSource;

// The serving client's side of the relay download calls.
struct RelayPeer {
    // Held by both stubs while they touch the lists below, because the calls may come from
    // different threads.
    std::mutex mutex;
    std::vector<std::string> started, stopped;
    // The index runs over the whole test, not over one queue. With {1, 0, 1, 1} the second start
    // is refused, and a fifth would be accepted again.
    std::vector<int> answers;  // per start, in order; 1 when none left
    std::function<void(const std::string&)> onStart;  // a peer that answers before the call returns
};
// The relay calls are plain function pointers with no context argument, so the stubs find the
// test's peer here. It is valid only between SetUp and TearDown.
RelayPeer* g_peer = nullptr;

// Records the path and then looks up the scripted answer. A refused start is recorded too, so
// started lists what was asked for, not what was accepted.
int PeerStart(int, const char*, int, int, int, const char* path)
{
    int answer = 1;
    {
        std::lock_guard<std::mutex> lock(g_peer->mutex);
        g_peer->started.push_back(path);
        // Counted after the push, so the first start has n = 1 and takes answers[0].
        const size_t n = g_peer->started.size();
        answer = n <= g_peer->answers.size() ? g_peer->answers[n - 1] : 1;
    }
    // Runs after the lock is released: the mutex is not recursive, so a callback that led to
    // another start or stop would deadlock under it. A refused start sends no data.
    if (answer && g_peer->onStart)
        g_peer->onStart(path);
    return answer;
}

int PeerStop(int, const char*, int, int, const char* path)
{
    std::lock_guard<std::mutex> lock(g_peer->mutex);
    g_peer->stopped.push_back(path);
    return 0;
}

// Fixture for the device, relay and by-time tests. It builds a real search page in a temporary
// folder, swaps the relay calls for the stubs and creates the device control only when a test logs
// in. The page is then driven through its buttons, or by calling its event handlers directly.
class DownloadTest : public testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        journal = root + "/journal.txt";
        // Each test its own download folders: tests run side by side.
        data = std::make_unique<qelmtest::ScopedEnv>("QELM2_DATA", (root + "/data/").c_str());
        host.Create(nullptr, CRect(0, 0, 1024, 768));
        page = new CSearchRecDlg(&host);
        ASSERT_TRUE(page->Create(CSearchRecDlg::IDD, &host));
        page->MoveWindow(0, 0, 1024, 768);
        targets.page = page->GetSafeHwnd();
        targets.dlg = page;
        // Installed only after both pointers are set, so the first event already finds the page.
        SetMediaSinkTargets(&targets);
        g_peer = &peer;
        // The relay calls are static and outlive this page, so the earlier pair is kept and put
        // back in TearDown.
        saved = CSearchRecDlg::s_relayDload;
        CSearchRecDlg::s_relayDload = {&PeerStart, &PeerStop};
        fs::create_directories(root + "/src");
    }
    void TearDown() override
    {
        CSearchRecDlg::s_relayDload = saved;
        g_peer = nullptr;
        // Must come before the page is deleted, since the targets still point to it.
        SetMediaSinkTargets(nullptr);
        delete page;
        // Null in tests that never log in. The control is unadvised first because it holds a link
        // to events, a member of this fixture.
        if (ctrl) {
            ctrl->Unadvise();
            delete ctrl;
        }
        // The simulator and the test clock are shared by the whole process. Devices left behind,
        // or the time added by Feed, would carry over into the next test.
        DeviceSimulator::Instance().Clear();
        qelm::ResetTestClock();
    }

    // Gives null when the control is of another class than T, so asking for the wrong type fails
    // at the caller instead of misreading the widget.
    template <class T = QWidget>
    T* Item(UINT id)
    {
        return dynamic_cast<T*>(page->GetDlgItem(id));
    }
    // Clicks as a user would. Qt ignores click() on a disabled button, so the enabled check turns
    // a silent no-op into a failure. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    void Click(UINT id)
    {
        auto* b = Item<QAbstractButton>(id);
        ASSERT_TRUE(b) << id;
        ASSERT_TRUE(b->isEnabled()) << id;
        b->click();
        // Lets the work queued by the click run before the caller looks at the page.
        auxsinktest::Pump();
    }
    CReportCtrl* List() { return page->ResultList(); }
    // Column 2 holds the download state of a row; column 0 holds the remote path that RowOf
    // searches.
    std::string Cell(int row) { return List()->GetItemText(row, 2); }

    // Adds the device to the simulator, then to the control, and waits for its logged-in status.
    // The control is made on the first call and reused afterwards. A login that fails is reported
    // but the id is still returned.
    int32_t Login(const SimDevice& device)
    {
        if (!ctrl) {
            qelm::RegisterStandInFactories();
            qelm::EnableControlClass(qelm::kClsidAuxPtz);
            ctrl = new CAuxPtzCtrl;
            EXPECT_TRUE(ctrl->CreateDispatch());
            // Advised before a device is added, so the login status cannot be missed.
            ctrl->Advise(&events);
        }
        DeviceSimulator::Instance().AddDevice(device);
        const int32_t id =
            ctrl->AddDevice(device.address.c_str(), device.port, device.user.c_str(), device.password.c_str());
        // The main window's recorded messages are searched for this id, so the status of another
        // device does not end the wait.
        EXPECT_TRUE(WaitFor([&] {
            for (const auto& r : targets.main.got)
                if (r.msg == WM_DEV_STATUS && int32_t(r.wParam) == id && r.lParam == kDevStatusLoggedIn)
                    return true;
            return false;
        }));
        return id;
    }
    // Type 4 gets four channels and other types get one; the recorder test needs this to use
    // channel 2.
    static SimDevice SimDev(const char* address, int type = 0)
    {
        SimDevice d;
        d.address = address;
        d.port = kPort;
        d.user = "admin";
        d.password = "pw";
        d.type = type;
        d.channels = type == 4 ? 4 : 1;
        return d;
    }
    // The device's files listed by a front-end search, every row ticked.
    void ListDeviceFiles(const SimDevice& sim, int32_t id)
    {
        DeviceInfo cam = Device("CAM7", "front", 1, sim.address.c_str());
        cam.AuxPtzId = id;
        cam.pAuxPtzCtrl = ctrl;
        page->SetSearchDevInfo(&cam);
        // The span covers the whole day on which the tests' files start. The wait below expects
        // one row for each file, so a file dated on another day would make it time out.
        Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_START)->setDateTime(QDateTime(QDate(2026, 11, 20), QTime(0, 0)));
        Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_END)->setDateTime(QDateTime(QDate(2026, 11, 20), QTime(23, 59, 59)));
        auto* source = Item<QComboBox>(CSearchRecDlg::IDC_COMBO_SOURCE);
        source->setCurrentIndex(1);
        // Qt sends activated only for a choice made by the user, not for setCurrentIndex, so it is
        // sent by hand to make the page react.
        emit source->activated(1);
        auxsinktest::Pump();
        Click(CSearchRecDlg::IDC_BTN_SEARCH);
        // The results arrive after the click has returned, so the row count is waited for.
        ASSERT_TRUE(WaitFor([&] { return List()->GetItemCount() == int(sim.files.size()); }));
        // Unticked first so that the click surely ticks it, whatever state the box was in.
        // setChecked does not emit clicked.
        Item<QCheckBox>(CSearchRecDlg::IDC_CHECK_ALL)->setChecked(false);
        Click(CSearchRecDlg::IDC_CHECK_ALL);  // ticks it, and with it every row
        for (int r = 0; r < List()->GetItemCount(); ++r)
            EXPECT_TRUE(List()->GetCheck(r));
    }
    // Looks the row up by path so that tests need not assume the order of the results; -1 when the
    // path is not listed.
    int RowOf(const std::string& path)
    {
        for (int r = 0; r < List()->GetItemCount(); ++r)
            if (List()->GetItemText(r, 0) == path)
                return r;
        return -1;
    }
    // The name the result list's double click looks for a device file's copy under.
    std::string CopyOf(const std::string& remote)
    {
        // The folder must end in a separator, as the name is appended directly. A path without a
        // slash is used whole: rfind gives npos, and npos + 1 wraps to 0.
        return page->m_strDownloadPath + remote.substr(remote.rfind('/') + 1);
    }
    // Returns the arguments of each journalled call of that name, so index 0 is the call's first
    // argument. A call without arguments is left out.
    std::vector<std::vector<std::string>> Calls(const std::string& name)
    {
        std::vector<std::vector<std::string>> out;
        // A journal that was never written cannot be opened, and the result is then an empty list.
        std::ifstream in(journal);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = qelm::Journal::ParseLine(line);
            if (f.size() > 2 && f[0] == "call" && f[1] == name)
                out.push_back(std::vector<std::string>(f.begin() + 2, f.end()));
        }
        return out;
    }
    // Answers the next system message box; its text lands in *text.
    void AnswerNextBox(std::string* text)
    {
        // Must be armed before the click that raises the box. The timer polls from the event loop,
        // so it can answer while that click is still being handled.
        auto* timer = new QTimer(page);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, text] {
            const qelm::MessageBoxInfo box = qelm::LastMessageBox();
            // No box is up yet, or its window is already gone: the next tick, 10 ms later, tries
            // again.
            QWidget* w = box.hwnd ? qelm::WidgetFromHandle(box.hwnd) : nullptr;
            if (!w)
                return;
            *text = box.text;
            if (auto* b = w->findChild<QAbstractButton*>(QString("id:%1").arg(IDOK)))
                b->click();
            timer->stop();
            // Deleted later because the timer is still sending the signal that runs this code.
            timer->deleteLater();
        });
        timer->start();
    }

    // Declared first and so destroyed last: the folder is removed only after the members below,
    // which may use paths in it, are gone.
    QTemporaryDir dir;
    std::string root, journal;
    std::unique_ptr<qelmtest::ScopedEnv> data;
    CWnd host;
    CSearchRecDlg* page = nullptr;
    PageTargets targets;
    auxsinktest::ControlClassesGuard classes;
    CAuxPtzCtrl* ctrl = nullptr;
    CAuxPTZEvents events;
    ListsGuard lists;
    RelayPeer peer;
    CSearchRecDlg::RelayDloadCalls saved{};
};

TEST(DownloadNames, LocalNamesAndPercentages)
{
    // Both kinds of slash end a folder part, even mixed in one path. What remains is refused as
    // empty when it is nothing, "." or "..", while "..x" is an ordinary name.
    struct {
        const char* remote;
        const char* name;
    } names[] = {
        {"/mnt/sd/rec/0001.mp4", "0001.mp4"},
        {"C:\\Rec\\cam1\\20240101.avi", "20240101.avi"},
        {"/mnt/sd\\odd/x.avi", "x.avi"},
        {"/mnt/sd/rec/", ""},
        {"/mnt/sd/rec/.", ""},
        {"/mnt/sd/rec/..", ""},
        {"C:\\Rec\\..", ""},
        {"", ""},
        {"plain.avi", "plain.avi"},
        {"/mnt/..x", "..x"},
    };
    for (const auto& c : names)
        EXPECT_EQ(c.name, CSearchRecDlg::SafeFileName(c.remote)) << c.remote;

    // Percentages round down, so 999 of 1000 is 99 and 100 is shown only when all is there. A
    // total of 0 gives 0 instead of a division by zero. The last two rows would overflow 64 bits
    // if done were first multiplied by 100.
    struct {
        int64_t done, total;
        int32_t percent;
    } percents[] = {
        {40, 100, 40}, {0, 0, 0}, {5, 0, 0}, {999, 1000, 99}, {1000, 1000, 100},
        {INT64_MAX / 2, INT64_MAX, 49}, {INT64_MAX, INT64_MAX, 100},
    };
    for (const auto& c : percents)
        EXPECT_EQ(c.percent, CSearchRecDlg::DownloadPercent(c.done, c.total)) << c.done << "/" << c.total;
}

TEST_F(DownloadTest, DeviceQueueCopiesTickedRowsAndMarksEach)
{
    SimDevice sim = SimDev("127.0.0.31");
    // The last path ends in "..", which leaves no usable local name.
    const char* kFiles[] = {"/mnt/sd/20261120/080000-av-1.mp4", "/mnt/sd/20261120/081000-av-1.mp4",
                            "/mnt/sd/20261120/082000-av-1.mp4", "/mnt/sd/20261120/083000-av-1.mp4",
                            "/mnt/sd/20261120/.."};
    // Three sources of 1000, 301000 and 601000 bytes, each from its own seed, so a copy stored
    // under the wrong name would not compare equal.
    for (int i = 0; i < 3; ++i)
        WriteRandom(root + "/src/" + std::to_string(i), size_t(1000 + i * 300000), unsigned(i + 7));
    for (int i = 0; i < 5; ++i) {
        char start[32];
        std::snprintf(start, sizeof start, "20261120 08:%02d:00", i * 10);
        // The fourth has nothing to copy: the device reports a failure.
        sim.files.push_back(
            {kFiles[i], uint64_t(1000), start, 60, 1, 'A', i < 3 ? root + "/src/" + std::to_string(i) : std::string()});
    }
    const int32_t id = Login(sim);
    ListDeviceFiles(sim, id);
    // The rows are looked up before the download, as the list may be in another order than kFiles.
    const int failing = RowOf(kFiles[3]), unsafe = RowOf(kFiles[4]);
    ASSERT_GE(failing, 0);
    ASSERT_GE(unsafe, 0);
    // An earlier copy under the second file's name gives way to the new one.
    std::ofstream(CopyOf(kFiles[1])) << "earlier";
    {
        // The journal is on only for this block, so the calls made while logging in and searching
        // stay out of it.
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
        EXPECT_EQ(1, page->m_bDownload);
        EXPECT_EQ(LoadResStringW(464), Item<CGdipButton>(CSearchRecDlg::IDC_BTN_DOWNLOAD)->GetButtonTextW());
        EXPECT_EQ(RC_CHKBOX_DISABLED, List()->GetCheckboxMode());
        // The queue refers to its file by row number, so the controls that would replace the rows
        // are off while it runs.
        for (UINT b : {CSearchRecDlg::IDC_BTN_SEARCH, CSearchRecDlg::IDC_BTN_PREV, CSearchRecDlg::IDC_BTN_NEXT})
            EXPECT_FALSE(Item(b)->isEnabled()) << b;
        // The page clears this flag when the last ticked row is done, failed rows included.
        ASSERT_TRUE(WaitFor([&] { return page->m_bDownload == 0; }, 30000));
        auxsinktest::Pump();
    }
    EXPECT_EQ(RC_CHKBOX_NORMAL, List()->GetCheckboxMode());
    EXPECT_EQ(LoadResStringW(465), Item<CGdipButton>(CSearchRecDlg::IDC_BTN_DOWNLOAD)->GetButtonTextW());
    EXPECT_TRUE(Item(CSearchRecDlg::IDC_BTN_SEARCH)->isEnabled());
    for (int i = 0; i < 3; ++i) {
        const int row = RowOf(kFiles[i]);
        EXPECT_EQ("Download complete", Cell(row)) << kFiles[i];
        // The double click finds the copy under the name it looks for.
        EXPECT_TRUE(ReadAll(root + "/src/" + std::to_string(i)) == ReadAll(CopyOf(kFiles[i]))) << kFiles[i];
    }
    EXPECT_EQ("Download failed", Cell(failing));
    EXPECT_EQ("Download failed", Cell(unsafe));
    // No download was asked under a name that is not a file of the folder.
    const auto calls = Calls("CAuxPtzCtrl::DownloadFile");
    // Five rows were ticked but four calls were made: the row ending in ".." fails before the
    // device is asked. In each call c[2] is the remote path and c[3] the local one.
    ASSERT_EQ(4u, calls.size());
    for (const auto& c : calls) {
        EXPECT_EQ(std::to_string(id), c[0]);
        EXPECT_EQ(page->m_strDownloadPath + c[2].substr(c[2].rfind('/') + 1), c[3]);
    }
    // The progress of a device that reports no size reads 0 %.
    page->m_bDownload = 1;
    // The queue is over by now, so the flag set above makes the page accept progress again, and
    // the text lands in the row it worked on last.
    page->OnDownloadProgress(WPARAM(id), LPARAM(qelm::NewText("<RESPONSE_PARAM start=\"5\" filesize=\"0\"/>")));
    EXPECT_EQ("Downloading... (0%)...", Cell(page->m_nDownloadRow));
    page->OnDownloadProgress(WPARAM(id), LPARAM(qelm::NewText("<RESPONSE_PARAM start=\"40\" filesize=\"100\"/>")));
    EXPECT_EQ("Downloading... (40%)...", Cell(page->m_nDownloadRow));
    // Three messages that must change nothing: one from another device, one with another root
    // element and one that is not XML. The cell keeps its 40 %.
    page->OnDownloadProgress(WPARAM(id + 1), LPARAM(qelm::NewText("<RESPONSE_PARAM start=\"50\" filesize=\"100\"/>")));
    page->OnDownloadProgress(WPARAM(id), LPARAM(qelm::NewText("<OTHER start=\"50\" filesize=\"100\"/>")));
    page->OnDownloadProgress(WPARAM(id), LPARAM(qelm::NewText("not xml")));
    EXPECT_EQ("Downloading... (40%)...", Cell(page->m_nDownloadRow));
    // Leaves the page idle again, as no real download stands behind the flag.
    page->m_bDownload = 0;
}

TEST_F(DownloadTest, StoppingTheDeviceQueueMarksTheRowAndDropsThePartialCopy)
{
    SimDevice sim = SimDev("127.0.0.32");
    // The files are served from a pipe, so the first download is still under way when the test
    // stops it.
    PipeSource pipe(root + "/src/pipe");
    sim.files.push_back({"/mnt/sd/20261120/080000-av-1.mp4", 1, "20261120 08:00:00", 60, 1, 'A', pipe.Path()});
    sim.files.push_back({"/mnt/sd/20261120/090000-av-1.mp4", 1, "20261120 09:00:00", 60, 1, 'A', pipe.Path()});
    const int32_t id = Login(sim);
    ListDeviceFiles(sim, id);
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    // Kept now because the checks after the stop still need the row that was being copied.
    const int row = page->m_nDownloadRow;
    ASSERT_TRUE(WaitFor([&] { return Cell(row) == "Downloading... (0%)..."; }, 30000)) << Cell(row);
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        // While a queue runs the same button stops it.
        Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    }
    EXPECT_EQ(0, page->m_bDownload);
    EXPECT_EQ("Stop Download", Cell(row));
    EXPECT_EQ(RC_CHKBOX_NORMAL, List()->GetCheckboxMode());
    EXPECT_EQ(LoadResStringW(465), Item<CGdipButton>(CSearchRecDlg::IDC_BTN_DOWNLOAD)->GetButtonTextW());
    EXPECT_EQ(1u, Calls("CAuxPtzCtrl::StopDownload").size());
    EXPECT_FALSE(fs::exists(CopyOf(List()->GetItemText(row, 0))));
    // Gives a late end event the chance to arrive; it would turn the row into a completed or
    // failed one.
    auxsinktest::Pump();
    EXPECT_EQ("Stop Download", Cell(row)) << "no end event after a stop";

    // An end event of another device, or with no queue running: only logged.
    page->OnTransferEnd(WPARAM(id), 16);
    page->OnTransferEnd(WPARAM(id + 5), 16);
    EXPECT_EQ("Stop Download", Cell(row));
}

TEST_F(DownloadTest, AFollowingFileTheDeviceRefusesIsFailedAndTheQueueGoesOn)
{
    SimDevice sim = SimDev("127.0.0.33");
    PipeSource pipe(root + "/src/pipe");
    for (int i = 0; i < 3; ++i) {
        char path[64], start[32];
        // Paths and start times rise together: 080000, 080100 and 080200 start at 08:00, 08:01 and
        // 08:02.
        std::snprintf(path, sizeof path, "/mnt/sd/20261120/08%02d00-av-1.mp4", i);
        std::snprintf(start, sizeof start, "20261120 08:%02d:00", i);
        sim.files.push_back({path, 1, start, 60, 1, 'A', pipe.Path()});
    }
    const int32_t id = Login(sim);
    ListDeviceFiles(sim, id);
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    // The first row is under way, and the pipe keeps it from finishing by itself.
    ASSERT_EQ(0, page->m_nDownloadRow);
    // The device goes away; the first file's end then finds the others refused.
    DeviceSimulator::Instance().SetOnline(sim.address, kPort, false);
    auxsinktest::Pump();
    // The end event is delivered by hand. Within this one call the page completes row 0, asks for
    // rows 1 and 2, finds both refused and ends the queue, so the checks below need no wait.
    page->OnTransferEnd(WPARAM(id), 16);
    EXPECT_EQ("Download complete", Cell(0));
    EXPECT_EQ("Download failed", Cell(1));
    EXPECT_EQ("Download failed", Cell(2));
    EXPECT_EQ(0, page->m_bDownload) << "nothing is under way: the queue is over";
    EXPECT_EQ(RC_CHKBOX_NORMAL, List()->GetCheckboxMode());
}

TEST_F(DownloadTest, DeviceRefusingTheFirstFileLeavesThePageIdle)
{
    SimDevice sim = SimDev("127.0.0.34");
    sim.files.push_back({"/mnt/sd/20261120/080000-av-1.mp4", 1, "20261120 08:00:00", 60, 1, 'A', ""});
    const int32_t id = Login(sim);
    ListDeviceFiles(sim, id);
    // The rows were listed while the device was online; only the download request meets an offline
    // device.
    DeviceSimulator::Instance().SetOnline(sim.address, kPort, false);
    auxsinktest::Pump();
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    EXPECT_EQ(0, page->m_bDownload);
    // A refused first file leaves its row blank, unlike a refused later file, which is marked
    // failed: the queue never started.
    EXPECT_EQ("", Cell(0));
    // With no ticked row nothing happens.
    List()->SetCheck(0, FALSE);
    // Online again, so that the missing tick is the only reason left for no download.
    DeviceSimulator::Instance().SetOnline(sim.address, kPort, true);
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    }
    EXPECT_EQ(0, page->m_bDownload);
    EXPECT_TRUE(Calls("CAuxPtzCtrl::DownloadFile").empty());
}

// ---------------------------------------------------------------------------
// Relay

class RelayDownloadTest : public DownloadTest {
public:
    void SetUp() override
    {
        // The base comes first: it creates the page and installs the relay stubs used below.
        DownloadTest::SetUp();
        // Makes the download button use the relay calls instead of the device control.
        page->m_bRelaySource = 1;
        std::snprintf(page->m_oRelayDev.Ip, sizeof page->m_oRelayDev.Ip, "%s", "127.0.0.41");
        std::snprintf(page->m_oRelayDev.Mac, sizeof page->m_oRelayDev.Mac, "%s", "00:11:22:33:44:55");
        page->m_strDownloadPath = root + "/down/";
        fs::create_directories(page->m_strDownloadPath);
        // No search has run in these tests, so the button is enabled by hand; Click refuses a
        // disabled one.
        Item(CSearchRecDlg::IDC_BTN_DOWNLOAD)->setEnabled(true);
    }
    // Adds ticked rows straight to the list. On an empty list the row number equals the position
    // in paths, which the tests rely on.
    void AddRows(const std::vector<std::string>& paths)
    {
        for (const std::string& p : paths) {
            const int row = List()->InsertItem(List()->GetItemCount(), p.c_str());
            List()->SetCheck(row, TRUE);
        }
    }
    // Blocks fed on another thread as the library's callback thread does.
    void Feed(const std::string& path, const std::vector<std::pair<std::string, int>>& blocks, int64_t total)
    {
        std::thread t([&] {
            // Starts from 0 in each call, so a file fed in two calls reports only the second
            // call's bytes as received.
            int64_t received = 0;
            for (const auto& [data, advanceMs] : blocks) {
                // The clock moves before the block is handed over, so advanceMs is the gap in
                // front of that block.
                qelm::AdvanceTestClock(std::chrono::milliseconds(advanceMs));
                received += int64_t(data.size());
                page->OnRelayDownloadData(data.data(), int32_t(data.size()), received, total, path.c_str());
            }
        });
        // The thread is joined before the queued work is pumped, so the page has taken every block
        // before the list is updated and checked.
        t.join();
        auxsinktest::Pump();
    }
};

TEST_F(RelayDownloadTest, FilesGoThroughTmpToAviWithThrottledProgress)
{
    // The dot in the folder name "cam1.d" checks that the ending is replaced in the file name, not
    // in the folder.
    const std::string a = "C:\\Rec\\cam1.d\\20240101.avi", b = "C:\\Rec\\cam1\\20240102.avi";
    AddRows({a, "C:\\Rec\\cam1\\unticked.avi", b});
    // The queue must step over the unticked middle row, from row 0 to row 2.
    List()->SetCheck(1, FALSE);
    int updates = 0;
    // Counts only changes of the state cell in row 0 whose text starts with the progress wording,
    // so the final "Download complete" is not counted.
    QObject::connect(List(), &QTreeWidget::itemChanged, [&](QTreeWidgetItem* item, int column) {
        if (column == 2 && List()->indexOfTopLevelItem(item) == 0 &&
            item->text(2).startsWith(QString::fromStdString(LoadResString(496))))
            ++updates;
    });
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    ASSERT_EQ(std::vector<std::string>{a}, peer.started);
    EXPECT_EQ(1, page->m_bDownload);
    EXPECT_EQ(RC_CHKBOX_DISABLED, List()->GetCheckboxMode());

    // Progress at most every 800 ms: exactly 800 after the last gives none.
    Feed(a, {{"first-", 1000}, {"second-", 800}, {"third-", 1}, {"fourth-", 100}, {"fifth", 800}}, 31);
    // The gaps are 1000, 800, 1, 100 and 800 ms. The first block shows; the second comes at
    // exactly 800 and does not; the third makes it 801 and shows; the fourth is 100 later; the
    // fifth makes it 900 and shows.
    EXPECT_EQ(3, updates);
    EXPECT_EQ("Downloading... (100%)...", Cell(0));
    // Even with all 31 bytes received the file keeps its temporary name until the end event.
    EXPECT_TRUE(fs::exists(root + "/down/20240101.tmp"));

    page->OnRelayDownloadEnd(b.c_str());  // not the file under way
    EXPECT_TRUE(fs::exists(root + "/down/20240101.tmp"));
    page->OnRelayDownloadEnd(a.c_str());
    EXPECT_FALSE(fs::exists(root + "/down/20240101.tmp"));
    EXPECT_EQ("first-second-third-fourth-fifth", ReadAll(root + "/down/20240101.avi"));
    EXPECT_EQ("Download complete", Cell(0));
    // The end of one file starts the next within the same call.
    EXPECT_EQ((std::vector<std::string>{a, b}), peer.started);
    EXPECT_EQ(2, page->m_nDownloadRow);

    // An earlier copy of the same name: "Download complete" means the file
    // asked for is there, so the new copy replaces it.
    std::ofstream(root + "/down/20240102.avi") << "earlier copy, longer than the new one";
    Feed(b, {{"new", 1000}}, 0);
    EXPECT_EQ("Downloading... (0%)...", Cell(2)) << "no total: 0 %";
    EXPECT_EQ("earlier copy, longer than the new one", ReadAll(root + "/down/20240102.avi"))
        << "the earlier copy stays whole until the new one is";
    page->OnRelayDownloadEnd(b.c_str());
    EXPECT_EQ("new", ReadAll(root + "/down/20240102.avi"));
    EXPECT_FALSE(fs::exists(root + "/down/20240102.tmp"));
    // With no total announced there is no size to check against, so three bytes count as a
    // complete file.
    EXPECT_EQ("Download complete", Cell(2));
    EXPECT_EQ(0, page->m_bDownload);
    EXPECT_EQ(RC_CHKBOX_NORMAL, List()->GetCheckboxMode());
    for (int r = 0; r < 3; ++r)
        EXPECT_NE("Stop Download", Cell(r));
}

TEST_F(RelayDownloadTest, AnEmptyFileIsMadeAndAShortOneFailsWithoutAPartialCopy)
{
    const std::string empty = "C:\\Rec\\cam1\\empty.avi", shortFile = "C:\\Rec\\cam1\\short.avi",
                      whole = "C:\\Rec\\cam1\\whole.avi";
    AddRows({empty, shortFile, whole});
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    // No block at all: the end still makes the (empty) file.
    page->OnRelayDownloadEnd(empty.c_str());
    EXPECT_TRUE(fs::exists(root + "/down/empty.avi"));
    EXPECT_EQ(0u, fs::file_size(root + "/down/empty.avi"));
    EXPECT_EQ("Download complete", Cell(0));
    // Fewer bytes than announced: failed, nothing left behind.
    Feed(shortFile, {{"abc", 10}}, 10);
    // Only 3 of the 10 announced bytes came, so the end event turns into a failure and the
    // temporary file is removed.
    page->OnRelayDownloadEnd(shortFile.c_str());
    EXPECT_EQ("Download failed", Cell(1));
    EXPECT_FALSE(fs::exists(root + "/down/short.avi"));
    EXPECT_FALSE(fs::exists(root + "/down/short.tmp"));
    // All of it: complete.
    Feed(whole, {{"0123456789", 10}}, 10);
    page->OnRelayDownloadEnd(whole.c_str());
    EXPECT_EQ("Download complete", Cell(2));
    EXPECT_EQ("0123456789", ReadAll(root + "/down/whole.avi"));
}

// A copy keeps the kind of recording it is: an MP4 plan's file stays ".mp4".
TEST_F(RelayDownloadTest, ACopyKeepsTheKindOfItsRecording)
{
    // The ending picks the local one without regard to case: ".MP4" is stored as ".mp4", while
    // ".avi" stays as it is.
    const std::string mp4 = "/rec/Gate/Local/Schedule/2026/5/1/101010-av-1.mp4",
                      upper = "/rec/Gate/Local/Schedule/2026/5/1/101020-av-1.MP4",
                      avi = "/rec/Gate/Local/Schedule/2026/5/1/101030-av-1.avi";
    AddRows({mp4, upper, avi});
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    struct Case {
        std::string remote;
        std::string local;
    } cases[] = {{mp4, "101010-av-1.mp4"}, {upper, "101020-av-1.mp4"}, {avi, "101030-av-1.avi"}};
    // The cases follow the row order, because each end event starts the next row and an event for
    // a file not under way is ignored.
    for (const Case& c : cases) {
        Feed(c.remote, {{"bytes", 10}}, 5);
        page->OnRelayDownloadEnd(c.remote.c_str());
        EXPECT_EQ("bytes", ReadAll(root + "/down/" + c.local)) << c.remote;
    }
    EXPECT_EQ("Download complete", Cell(0));
    EXPECT_EQ("Download complete", Cell(2));
}

TEST_F(RelayDownloadTest, ARefusedDownloadFailsItsRowMakesNoFileAndTheQueueGoesOn)
{
    const std::string refused = "C:\\Rec\\cam1\\refused.avi", next = "C:\\Rec\\cam1\\next.avi";
    AddRows({refused, next});
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    // This refusal comes after the start call was accepted, unlike an answer of 0 from the call
    // itself. It fails the row and starts the next one.
    page->OnRelayDownloadRefused(refused.c_str());
    EXPECT_EQ("Download failed", Cell(0));
    EXPECT_FALSE(fs::exists(root + "/down/refused.avi"));
    EXPECT_FALSE(fs::exists(root + "/down/refused.tmp"));
    Feed(next, {{"abc", 3}}, 3);
    page->OnRelayDownloadEnd(next.c_str());
    EXPECT_EQ("Download complete", Cell(1));
    EXPECT_EQ("abc", ReadAll(root + "/down/next.avi"));
}

// A fast peer's first block can arrive on its thread before the invitation
// returns: it is written, not dropped (the copy would be short).
TEST_F(RelayDownloadTest, AFirstBlockBeforeTheInvitationReturnsIsKept)
{
    const std::string a = "C:\\Rec\\cam1\\fast.avi";
    AddRows({a});
    // Runs inside the start call, while the click is still being handled. The join holds the click
    // until the block is taken, so a handler that waited for the click's thread would hang here.
    peer.onStart = [&](const std::string& path) {
        std::thread t([&] { page->OnRelayDownloadData("head-", 5, 5, 9, path.c_str()); });
        t.join();
    };
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    peer.onStart = nullptr;
    // Reports 4 of 9 bytes, as Feed counts from 0 again. The row must still complete, since
    // "head-" and "tail" together make the nine bytes announced.
    Feed(a, {{"tail", 10}}, 9);
    page->OnRelayDownloadEnd(a.c_str());
    EXPECT_EQ("Download complete", Cell(0));
    EXPECT_EQ("head-tail", ReadAll(root + "/down/fast.avi"));
}

TEST_F(RelayDownloadTest, StopClosesAndRemovesTheTmp)
{
    const std::string a = "C:\\Rec\\cam1\\20240101.avi";
    AddRows({a});
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    Feed(a, {{"part", 1000}}, 100);
    ASSERT_TRUE(fs::exists(root + "/down/20240101.tmp"));
    // The second click stops the queue: the peer is told the path, the file is closed and the
    // partial copy is removed.
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    EXPECT_EQ(std::vector<std::string>{a}, peer.stopped);
    EXPECT_EQ("Stop Download", Cell(0));
    EXPECT_FALSE(page->m_fileDownload);
    EXPECT_FALSE(fs::exists(root + "/down/20240101.tmp"));
    // Blocks still in flight after the stop are dropped.
    Feed(a, {{"late", 1000}}, 100);
    EXPECT_FALSE(fs::exists(root + "/down/20240101.tmp"));
    EXPECT_EQ("Stop Download", Cell(0));

    // The next download starts a file of its own.
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    Feed(a, {{"whole", 1000}}, 5);
    page->OnRelayDownloadEnd(a.c_str());
    // Neither "part" nor "late" from the stopped download may show up in the new file.
    EXPECT_EQ("whole", ReadAll(root + "/down/20240101.avi"));
}

TEST_F(RelayDownloadTest, UnwritableOrRefusedFilesEndFailedAndTheQueueGoesOn)
{
    // The first name is nothing but an ending, so no base name is left for the local file.
    const std::string bad = "C:\\Rec\\cam1\\.avi", refused = "C:\\Rec\\cam1\\r.avi", ok = "C:\\Rec\\cam1\\ok.avi",
                      unwritable = "C:\\Rec\\cam1\\w.avi";
    AddRows({bad, refused, ok, unwritable});
    // The answers go with the rows in order: only the second start is refused at the call.
    peer.answers = {1, 0, 1, 1};
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    Feed(bad, {{"x", 1000}}, 1);
    page->OnRelayDownloadEnd(bad.c_str());
    EXPECT_EQ("Download failed", Cell(0)) << "a name that is no file cannot be written";
    // The end of the first file asks for this one, is refused at once and goes on to row 2 in the
    // same call.
    EXPECT_EQ("Download failed", Cell(1));
    EXPECT_EQ(2, page->m_nDownloadRow);
    EXPECT_EQ(1, page->m_bDownload);
    Feed(ok, {{"fine", 1000}}, 4);
    // The folder goes away under the next file: its blocks cannot be kept.
    page->OnRelayDownloadEnd(ok.c_str());
    EXPECT_EQ("Download complete", Cell(2));
    // The end of the third file has already started the fourth, so the folder disappears after the
    // request and before the first block.
    fs::remove_all(root + "/down");
    Feed(unwritable, {{"lost", 1000}}, 4);
    page->OnRelayDownloadEnd(unwritable.c_str());
    EXPECT_EQ("Download failed", Cell(3));
    EXPECT_EQ(0, page->m_bDownload);

    // A refused first file changes nothing.
    peer.answers.assign(peer.started.size(), 1);
    // Four starts have been made so far, so the four ones cover them and this 0 answers the fifth.
    // A sixth would be accepted, so an idle page shows that the next row was not tried.
    peer.answers.push_back(0);
    Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
    EXPECT_EQ(0, page->m_bDownload);
    EXPECT_EQ(RC_CHKBOX_NORMAL, List()->GetCheckboxMode());
}

// A pipe where the download writes (its ".tmp") or where it finishes (the
// ".avi"): neither is waited on, the row ends failed and the received bytes
// are kept under the ".tmp" name.
TEST_F(RelayDownloadTest, PipesInTheDownloadFolderAreNotWaitedOn)
{
    const std::string a = "C:\\Rec\\cam1\\20240101.avi", b = "C:\\Rec\\cam1\\20240102.avi";
    // The first pipe stands where the first file would be written, the second where the second
    // file would get its final name.
    const std::string tmpPipe = root + "/down/20240101.tmp", aviPipe = root + "/down/20240102.avi";
    ASSERT_TRUE(qelmtest::MakePipe(tmpPipe));
    ASSERT_TRUE(qelmtest::MakePipe(aviPipe));
    AddRows({a, b});
    // Opening a pipe for writing normally blocks until someone reads it, so the whole queue runs
    // under a helper that fails if either pipe is waited on.
    ASSERT_TRUE(qelmtest::FinishesWithoutWaitingOn({tmpPipe, aviPipe}, [&] {
        Click(CSearchRecDlg::IDC_BTN_DOWNLOAD);
        Feed(a, {{"lost", 1000}}, 4);
        page->OnRelayDownloadEnd(a.c_str());
        Feed(b, {{"kept", 1000}}, 4);
        page->OnRelayDownloadEnd(b.c_str());
    }));
    EXPECT_EQ("Download failed", Cell(0));
    EXPECT_EQ("Download failed", Cell(1));
    EXPECT_EQ("kept", ReadAll(root + "/down/20240102.tmp"));
    // The pipe is still there: the finished download did not replace it.
    EXPECT_TRUE(fs::is_fifo(aviPipe));
    EXPECT_EQ(0, page->m_bDownload);
}

// ---------------------------------------------------------------------------
// Download by time

using qelmtest::MakeClip;

using qelmtest::ProbeDuration;

TEST_F(DownloadTest, SpanOfARecorderChannelBecomesAnMp4)
{
    ASSERT_TRUE(MakeClip(root + "/src/a.mp4", 10));
    ASSERT_TRUE(MakeClip(root + "/src/b.mp4", 10));
    SimDevice sim = SimDev("127.0.0.35", 4);
    // Two clips of ten seconds, one right after the other on channel 2. Together they fill the
    // requested span from 10:00:00 to 10:00:20.
    sim.files.push_back({"/rec/2/a.mp4", 1, "20261210 10:00:00", 10, 2, 'A', root + "/src/a.mp4"});
    sim.files.push_back({"/rec/2/b.mp4", 1, "20261210 10:00:10", 10, 2, 'A', root + "/src/b.mp4"});
    const int32_t id = Login(sim);
    DeviceInfo nvr = Device("NVR9", "Channel-2", 4, sim.address.c_str(), 2);
    nvr.AuxPtzId = id;
    nvr.pAuxPtzCtrl = ctrl;
    page->m_oNvrDevInfo = nvr;
    Click(CSearchRecDlg::IDC_BTN_BYDATE);
    // The recorder is set on the page directly, so the two buttons are enabled by hand for Click
    // to accept them.
    Item(CSearchRecDlg::IDC_BTN_DL_BYTIME)->setEnabled(true);
    Item(CSearchRecDlg::IDC_BTN_DL_STOP)->setEnabled(true);
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_QUERY)->setDate(QDate(2026, 12, 10));
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_TIME_DL_START)->setTime(QTime(10, 0, 0));
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_TIME_DL_END)->setTime(QTime(10, 0, 20));
    auto* label = Item<QLabel>(CSearchRecDlg::IDC_STATIC_DLSTATE);
    // A known text, so the check after the click can tell that the page has set the label anew.
    label->setText("old");
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        Click(CSearchRecDlg::IDC_BTN_DL_BYTIME);
        EXPECT_NE("old", label->text().toStdString());
        // The label shows the bare progress number, and 100 means the file is finished.
        ASSERT_TRUE(WaitFor([&] { return label->text() == "100"; }, 60000)) << label->text().toStdString();
    }
    // The path is built from the device and channel names, then the date with the start and end
    // times.
    const std::string file = root + "/data/Record/NVR9_Channel-2/Remotion/20261210_100000-100020.mp4";
    const auto calls = Calls("CAuxPtzCtrl::DownloadByTime");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<std::string>{std::to_string(id), "2", "20261210100000", "20261210100020", file, "=0"}),
              calls[0]);
    // Twenty seconds means both clips are in the file; either one alone would give about ten.
    EXPECT_NEAR(20.0, ProbeDuration(file), 1.15);

    // Progress of another device leaves the label alone.
    page->OnTimeDownloadProgress(id + 1, 7);
    EXPECT_EQ("100", label->text().toStdString());

    // Equal times: message 1479 and nothing sent; a replay under way: 1480.
    std::string box;
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_TIME_DL_END)->setTime(QTime(10, 0, 0));
    AnswerNextBox(&box);
    {
        // A journal of its own: the file appears only if a call is made, so its absence below
        // shows that nothing was sent.
        qelmtest::ScopedEnv env("QELM2_JOURNAL", (root + "/j2.txt").c_str());
        Click(CSearchRecDlg::IDC_BTN_DL_BYTIME);
    }
    EXPECT_EQ(LoadResString(1479), box);
    EXPECT_FALSE(fs::exists(root + "/j2.txt"));
    // A valid span again, so the running replay is the only reason left for the second message.
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_TIME_DL_END)->setTime(QTime(10, 0, 20));
    DeviceSimulator::Instance().SetActivity(sim.address, kPort, DeviceSimulator::kActivityNvrReplay, true);
    box.clear();
    AnswerNextBox(&box);
    Click(CSearchRecDlg::IDC_BTN_DL_BYTIME);
    // Cleared before the stop is tested, so the stop does not meet a device marked as replaying.
    DeviceSimulator::Instance().SetActivity(sim.address, kPort, DeviceSimulator::kActivityNvrReplay, false);
    EXPECT_EQ(LoadResString(1480), box);

    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        Click(CSearchRecDlg::IDC_BTN_DL_STOP);
    }
    const auto stops = Calls("CAuxPtzCtrl::StopDownloadByTime");
    // The stop goes out although the download has already finished, and it names both the device
    // and the channel.
    ASSERT_EQ(1u, stops.size());
    EXPECT_EQ(std::to_string(id), stops[0][0]);
    EXPECT_EQ("2", stops[0][1]);
}

} // namespace
