// The main window's close: the close button's confirmation and web-page
// boxes, the exit routine, the close handler's order with the subsystems'
// stop-and-join steps, the ignored early WM_CLOSE, and the saved panes of
// the further monitors.
#include "core/app_init.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/recover.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "liveview/video_manager_dlg.h"
#include "mainwnd/close_steps.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/login_globals.h"
#include "platform/dialog.h"
#include "platform/message.h"
#include "tests/core/config_globals.h"
#include "tests/support/watch_lock.h"
#include "tests/support/wait_for.h"
#include "tests/support/test_files.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QTemporaryDir>

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 20000)
{
    return qelmtest::WaitFor(done, ms, 20);
}

using qelmtest::ReadAll;

// The log is the witness in these tests: the window's own messages, the steps added by AddStep and
// the replaced password question all write to one file, and the order of its lines shows the order
// of the close. Each test has its own temporary folder for configuration, data and log, so that
// what a close saves can be read back.
class MainCloseTest : public ::testing::Test {
protected:
    qelmtest::WatchLock m_watchLock; // the exit routine ends the watchdog by name

    void SetUp() override
    {
        cfgtest::ResetConfigGlobals();
        g_lstRelayServer.clear();
        g_nCurPage = 0;
        g_nScreenWidth = 1920;
        g_nScreenHeight = 1080;
        for (int& r : g_UserRights)
            r = 1;
        g_DispInfoSetting.MonitorMode = 1;
        // A failed ASSERT here skips the test body, but TearDown still runs, which is why it tests
        // m_dlg before closing anything.
        ASSERT_TRUE(m_dir.isValid());
        m_config = m_dir.filePath("Config/").toStdString();
        QDir().mkpath(QString::fromStdString(m_config));
        SetConfigDir(m_config);
        setenv("QELM2_DATA", m_dir.path().toUtf8().constData(), 1);
        CloseLog();
        m_logPath = m_dir.filePath("clientlog.txt").toStdString();
        ASSERT_EQ(OpenLog(m_logPath.c_str()), 0);
    }

    void TearDown() override
    {
        // The window goes first, while its configuration folder, the log and the registered steps
        // are still in place, because the close uses them.
        if (m_dlg)
            CloseNow();
        for (int id : m_steps)
            UnregisterCloseStep(id);
        CloseLog();
        CDevTree::GetInstance()->StopP2PStatusThread();
        SetConfigDir("");
        unsetenv("QELM2_DATA");
        g_nScreenWidth = 1024;
        g_nScreenHeight = 768;
        g_nLayoutHeight = 768;
        g_nCurPage = 0;
    }

    CIPCClientDlg* Open()
    {
        m_dlg = new CIPCClientDlg(nullptr);
        // Takes the place of the password dialog. It notes the unlock value it was called with and
        // returns m_verifyAnswer, so a test can confirm or cancel without any typing.
        m_dlg->m_fnVerifyLogin = [this](int unlock) {
            m_verifies.push_back(unlock);
            WriteLog(kLogInfo, "test: verify login");
            return m_verifyAnswer;
        };
        m_dlg->Create(CIPCClientDlg::IDD, nullptr);
        m_dlg->show();
        QApplication::processEvents();
        return m_dlg;
    }

    // The close button, then the exit timer and the close handler; the window
    // object is deleted once its pages are gone.
    void ClickCloseAndWait()
    {
        m_dlg->OnBnClickedClose();
        // An empty main grid is the sign that the pages are gone and the object may be deleted. If
        // the wait fails, the ASSERT returns with m_dlg still set, and TearDown closes the window.
        ASSERT_TRUE(WaitFor([this] { return m_dlg->MainGrid() == nullptr; })) << "the close did not run";
        delete m_dlg;
        m_dlg = nullptr;
    }

    // Starts the exit routine directly, without the close button and what it does first. EXPECT
    // instead of ASSERT lets the window be deleted even after a failed wait.
    void CloseNow()
    {
        m_dlg->ExitApp();
        EXPECT_TRUE(WaitFor([this] { return m_dlg->MainGrid() == nullptr; }));
        delete m_dlg;
        m_dlg = nullptr;
    }

    // A step that logs its name, so its place among the log lines shows.
    void AddStep(CloseStage stage, const std::string& name)
    {
        // The name is captured by value because the step runs long after this call. The id is kept
        // so that TearDown can unregister it.
        m_steps.push_back(RegisterCloseStep(stage, name, [name] { WriteLog(kLogInfo, "test: step %s", name.c_str()); }));
    }

    // Flushes first, since lines still in the writer's buffer would be missing from the file.
    std::vector<std::string> LogLines()
    {
        FlushLog();
        std::ifstream f(m_logPath);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }

    // Gives the index of the first line from "from" on that contains the text, or -1. Searching
    // again from the result plus 1 finds the next occurrence.
    int At(const std::vector<std::string>& lines, const std::string& text, int from = 0)
    {
        for (int i = from; i < int(lines.size()); ++i)
            if (lines[i].find(text) != std::string::npos)
                return i;
        return -1;
    }

    QTemporaryDir m_dir;
    std::string m_config;
    std::string m_logPath;
    CIPCClientDlg* m_dlg = nullptr;
    std::vector<int> m_verifies;
    int m_verifyAnswer = IDOK;
    std::vector<int> m_steps;
};

// The steps are registered in a different order from the one they run in: the alarm log writer is
// added before the relay sessions and the relay replays, yet it is expected after both. The stage
// decides, not the time of registration. The confirmation comes after the linkage is off and
// before the recording stops.
TEST_F(MainCloseTest, TheCloseRunsEveryStepInItsOrder)
{
    g_DispInfoSetting.ExitConfirm = 1;
    AddStep(CloseStage::LinkageOff, "linkage off");
    AddStep(CloseStage::AlarmLogWriter, "alarm log writer joined");
    AddStep(CloseStage::RelaySessions, "relay sessions and downloads joined");
    AddStep(CloseStage::RelayReplays, "relay replays stopped");
    AddStep(CloseStage::BeforePages, "tv wall stopped");
    Open();
    // The recording threads have to be running first, so that the close has something to stop.
    ASSERT_TRUE(WaitFor([this] { return m_dlg->HasRecScheduler(); })) << "the recording threads did not start";
    ClickCloseAndWait();
    EXPECT_EQ(m_verifies, std::vector<int>{0});

    const std::vector<std::string> lines = LogLines();
    const char* order[] = {
        "test: step linkage off",
        "test: verify login",
        "CIPCClientDlg::OnClose():Stop record thread.",
        "CIPCClientDlg::OnClose():Stop record file manager thread.",
        "TerminProcessByName Watch.exe start...",
        "TerminProcessByName Watch.exe start...",
        "test: step relay replays stopped",
        "test: step relay sessions and downloads joined",
        "test: step alarm log writer joined",
        "CIPCClientDlg::OnClose():save the surveillance status",
        "CIPCClientDlg::OnClose():Release all com control.",
        "CIPCClientDlg::OnClose(): RTSP pull control stop all.",
        "CIPCClientDlg::OnClose(): Delete pRtspEvent1 && pRtspEvent2",
        "test: step tv wall stopped",
        "CIPCClientDlg::DestroyActiveDlg(): Begin destroy active dialog.",
        "CIPCClientDlg::DestroyActiveDlg(): End destroy active dialog.",
    };
    // Each search begins behind the line found before, so a message in the wrong place counts as
    // missing. This also makes the two equal TerminProcessByName entries ask for two separate
    // lines in the log.
    int pos = 0;
    for (const char* want : order) {
        const int at = At(lines, want, pos);
        ASSERT_GE(at, 0) << "missing or out of order: " << want;
        pos = at + 1;
    }
    // Each step once.
    EXPECT_EQ(At(lines, "test: step tv wall stopped", At(lines, "test: step tv wall stopped") + 1), -1);
}

// The linkage step runs before the question and is the one thing a cancel does not prevent. The
// recording goes on and the window is not closing, so a second click starts from the beginning and
// asks again, which makes two verify calls.
TEST_F(MainCloseTest, CancellingTheConfirmationKeepsEverythingRunning)
{
    g_DispInfoSetting.ExitConfirm = 1;
    m_verifyAnswer = IDCANCEL;
    AddStep(CloseStage::LinkageOff, "linkage off");
    Open();
    ASSERT_TRUE(WaitFor([this] { return m_dlg->HasRecScheduler(); }));
    m_dlg->OnBnClickedClose();
    EXPECT_EQ(m_verifies, std::vector<int>{0});
    EXPECT_EQ(m_dlg->IsClosing(), 0);
    EXPECT_TRUE(m_dlg->HasRecScheduler());
    EXPECT_EQ(m_dlg->m_bCloseAllowed, 0);
    // Only the linkage went off.
    EXPECT_GE(At(LogLines(), "test: step linkage off"), 0);
    EXPECT_EQ(At(LogLines(), "Stop record thread."), -1);

    // The next click asks again and closes.
    m_verifyAnswer = IDOK;
    ClickCloseAndWait();
    EXPECT_EQ(m_verifies, (std::vector<int>{0, 0}));
}

TEST_F(MainCloseTest, WithoutConfirmationNoPasswordIsAsked)
{
    g_DispInfoSetting.ExitConfirm = 0;
    Open();
    ClickCloseAndWait();
    EXPECT_TRUE(m_verifies.empty());
}

TEST_F(MainCloseTest, CloseBeforeTheExitRoutineIsIgnored)
{
    Open();
    // Another program's WM_CLOSE and the window system's close.
    ::PostMessage(m_dlg->m_hWnd, WM_CLOSE, 0, 0);
    m_dlg->close();
    // The posted message needs the event loop to arrive. Without these ten rounds the checks below
    // would pass simply because it had not been handled yet.
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_NE(m_dlg->MainGrid(), nullptr);
    EXPECT_TRUE(m_dlg->isVisible());
    EXPECT_EQ(At(LogLines(), "DestroyActiveDlg(): Begin"), -1);
}

// The captions stand for message boxes that a web page can leave open. The last one differs from
// the first by a single blank and has to stay, so a caption that is merely similar does not count.
TEST_F(MainCloseTest, WebPageBoxesAreClosedBeforeTheConfirmation)
{
    g_DispInfoSetting.ExitConfirm = 1;
    struct Box {
        const char* caption;
        bool closed;
    } boxes[] = {{"Message from webpage", true},
                 {"来自网页的消息", true},
                 {"Windows Internet Explorer", true},
                 {"Microsoft Internet Explorer", true},
                 {"Message from web page", false}};
    std::vector<CDialog*> windows;
    for (const Box& b : boxes) {
        auto* w = new CDialog(0, nullptr);
        w->Create(0, nullptr);
        w->setWindowTitle(QString::fromUtf8(b.caption));
        w->show();
        windows.push_back(w);
    }
    Open();
    std::vector<bool> shownAtConfirm;
    // Replaces the hook that Open has just installed, so it must come after Open. It notes which
    // boxes are visible at the moment of the question; looking after the click would not prove the
    // order.
    m_dlg->m_fnVerifyLogin = [&](int) {
        for (CDialog* w : windows)
            shownAtConfirm.push_back(w->isVisible());
        return IDCANCEL;
    };
    m_dlg->OnBnClickedClose();
    ASSERT_EQ(shownAtConfirm.size(), windows.size());
    for (size_t i = 0; i < windows.size(); ++i)
        EXPECT_EQ(shownAtConfirm[i], !boxes[i].closed) << boxes[i].caption;
    for (CDialog* w : windows) {
        w->DestroyWindow();
        delete w;
    }
}

// The main grid is empty at the close, so an entry of monitor 0 is out of date and has to
// disappear from the file. The grid of monitor 1 is not part of the main window's panes, so its
// entry must be carried over.
TEST_F(MainCloseTest, RecoverKeepsTheFurtherMonitorsEntries)
{
    std::snprintf(g_szUserName, sizeof g_szUserName, "%s", "admin");
    {
        std::ofstream f(m_config + "Recover.xml");
        f << kRecoverTemplate;
    }
    // A pane of monitor 1's grid, saved when it was placed; the main grid shows nothing.
    SurStauts s{};
    std::snprintf(s.DevId, sizeof s.DevId, "%s", "IPC-M1");
    std::snprintf(s.DevName, sizeof s.DevName, "%s", "Yard");
    s.WndNo = 2;
    s.MonitorNum = 1;
    s.DispMode = 4;
    g_lstSurStatus.push_back(s);
    // Differs from the first entry in device id and monitor number alone, so the monitor number
    // explains the different outcome.
    SurStauts gone = s;
    std::snprintf(gone.DevId, sizeof gone.DevId, "%s", "IPC-M0");
    gone.MonitorNum = 0;
    g_lstSurStatus.push_back(gone);
    Open();
    CloseNow();
    const std::string recover = ReadAll(m_config + "Recover.xml");
    EXPECT_NE(recover.find("IPC-M1"), std::string::npos) << recover;
    EXPECT_EQ(recover.find("IPC-M0"), std::string::npos) << recover;
    g_szUserName[0] = 0;
}

// The three channels have the states 2, 1 and 4, and the file must hold "cam1" and "cam3": state 1
// is left out. Each saved element also carries the address and port of the parent server.
TEST_F(MainCloseTest, RemoteDevInfoHoldsTheWatchedParentChannels)
{
    std::list<RelayDevItem> channels(3);
    int n = 0;
    for (RelayDevItem& c : channels) {
        std::snprintf(c.Ip, sizeof c.Ip, "10.0.0.%d", ++n);
        std::snprintf(c.Mac, sizeof c.Mac, "%s", "00-11-22-33-44-55");
        std::snprintf(c.DevName, sizeof c.DevName, "cam%d", n);
    }
    auto it = channels.begin();
    (it++)->State = 2;
    (it++)->State = 1;
    it->State = 4;
    Qelm2Node server;
    server.LoginId = 7;
    std::snprintf(server.IPAddr, sizeof server.IPAddr, "%s", "127.0.0.1");
    server.nPort = 9000;
    server.pDevList = &channels;
    g_lstRelayServer.push_back(server);
    Open();
    m_dlg->SaveRemoteDevInfo();
    // The server entry points to the local channel list. It is removed before the first ASSERT
    // that could leave the test, so the global list does not keep a pointer to a list that is
    // gone.
    g_lstRelayServer.clear();
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile((m_config + "RemoteDevInfo.xml").c_str()));
    std::vector<std::string> names;
    for (TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
        EXPECT_STREQ(e->Value(), "RemodeDev");
        EXPECT_STREQ(e->Attribute("ParentIp"), "127.0.0.1");
        EXPECT_STREQ(e->Attribute("ParentPort"), "9000");
        names.push_back(e->Attribute("DevName"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cam1", "cam3"}));
}

// Steps of one stage run in the order they were registered, and "c" does not run because it
// belongs to another stage. "a" removes "b" while the stage is running, so the runner must notice
// a step that has gone and still reach "d".
TEST(CloseSteps, RunInStageAndRegistrationOrderAndMayUnregister)
{
    std::vector<std::string> ran;
    // Captured by reference, because "b" gets its id after the step that removes it has been
    // registered.
    int second = 0;
    const int a = RegisterCloseStep(CloseStage::RelaySessions, "a", [&] {
        ran.push_back("a");
        UnregisterCloseStep(second); // a later step removed by an earlier one does not run
    });
    second = RegisterCloseStep(CloseStage::RelaySessions, "b", [&] { ran.push_back("b"); });
    const int c = RegisterCloseStep(CloseStage::AlarmLogWriter, "c", [&] { ran.push_back("c"); });
    const int d = RegisterCloseStep(CloseStage::RelaySessions, "d", [&] { ran.push_back("d"); });
    EXPECT_EQ(CloseStepNames(CloseStage::RelaySessions), (std::vector<std::string>{"a", "b", "d"}));
    RunCloseSteps(CloseStage::RelaySessions);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "d"}));
    for (int id : {a, c, d})
        UnregisterCloseStep(id);
    EXPECT_TRUE(CloseStepNames(CloseStage::RelaySessions).empty());
}

} // namespace

namespace {

// A keyboard reader that logs what the main window asks of it.
struct LoggingKeyboard : IKeyboardCtrl {
    int StartHandleKCMsg() override
    {
        WriteLog(kLogInfo, "test: keyboard start");
        return 0;
    }
    int StopHandleKBMsg() override
    {
        WriteLog(kLogInfo, "test: keyboard stop");
        return 0;
    }
    // The fixed text has to return in the "keyboard set" line, which shows that the window hands
    // back the parameters it has read.
    int GetKeyboardParams(std::string& out) override
    {
        out = "Switch=1,COMPort=3";
        WriteLog(kLogInfo, "test: keyboard get");
        return 0;
    }
    int SetKeyboardControlParams(const char* params) override
    {
        WriteLog(kLogInfo, "test: keyboard set %s", params);
        return 0;
    }
    // Logged from the destructor, so the line marks the moment the reader is really gone, not just
    // told to stop.
    ~LoggingKeyboard() override { WriteLog(kLogInfo, "test: keyboard deleted"); }
};

} // namespace

// With the switch off, no reader is made and no close step is added. With it on, the reader starts
// after the pages exist and is deleted before they are destroyed.
TEST_F(MainCloseTest, TheKeyboardReaderStartsWithTheSwitchAndEndsBeforeThePages)
{
    MainWindowHooks hooks;
    hooks.makeKeyboardCtrl = [] { return std::make_unique<LoggingKeyboard>(); };
    SetMainWindowHooks(std::move(hooks));
    // A guard instead of plain statements at the end, so that the hooks and the switch are put
    // back even when an ASSERT leaves the test early.
    struct Reset {
        ~Reset()
        {
            SetMainWindowHooks({});
            g_nKeyboardSwitch = 0;
        }
    } reset;
    for (int keyboardSwitch : {0, 1}) {
        SCOPED_TRACE(keyboardSwitch);
        g_nKeyboardSwitch = keyboardSwitch;
        g_DispInfoSetting.ExitConfirm = 0;
        AddStep(CloseStage::BeforePages, "grids still there");
        // No joystick page here reads a file: the switch stays as set.
        Open();
        EXPECT_EQ(m_dlg->KeyboardCtrl() != nullptr, keyboardSwitch != 0);
        const std::vector<std::string> names = CloseStepNames(CloseStage::BeforePages);
        EXPECT_EQ(std::count(names.begin(), names.end(), "PTZ keyboard"), keyboardSwitch);
        CloseNow();
        // The log covers both rounds, so the round with the switch off has to come first: its
        // check that no keyboard line exists would fail after the other round.
        const std::vector<std::string> lines = LogLines();
        if (keyboardSwitch == 0) {
            EXPECT_EQ(At(lines, "test: keyboard"), -1);
            EXPECT_EQ(At(lines, "Begin init PTZ keyboard"), -1);
            continue;
        }
        const char* order[] = {
            "CIPCClientDlg::CreateActiveDlg():End create active dialog...",
            "CIPCClientDlg::OnInitDialog(): Begin init PTZ keyboard",
            "test: keyboard start",
            "test: keyboard get",
            "test: keyboard set Switch=1,COMPort=3",
            "CIPCClientDlg::OnInitDialog(): End init PTZ keyboard",
            "test: keyboard deleted",
            "CIPCClientDlg::DestroyActiveDlg(): Begin destroy active dialog.",
        };
        int pos = 0;
        for (const char* want : order) {
            const int at = At(lines, want, pos);
            ASSERT_GE(at, 0) << "missing or out of order: " << want;
            pos = at + 1;
        }
        EXPECT_EQ(At(lines, "test: keyboard deleted", At(lines, "test: keyboard deleted") + 1), -1);
        // The keyboard's step is gone after the close, so one name fewer remains. The steps this
        // test added in both rounds stay until TearDown.
        EXPECT_TRUE(CloseStepNames(CloseStage::BeforePages).size() == names.size() - 1);
    }
}
