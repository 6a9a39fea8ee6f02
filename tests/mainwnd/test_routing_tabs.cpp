// The main window's routing, further monitors, page tab bar and user list,
// in-process: stand-in configuration and record search pages log what
// reaches them; two further screens are given through the screens hook.
#include "core/app_init.h"
#include "core/dev_index.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "liveview/live_view_host.h"
#include "liveview/tvwall/tvwall_dlg.h"
#include "liveview/tvwall/tvwall_manager.h"
#include "liveview/video_manager_dlg.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/main_hooks.h"
#include "mainwnd/main_pages.h"
#include "media/sink_targets.h"
#include "mainwnd/page_dlg.h"
#include "mainwnd/user_list_dlg.h"
#include "res/strings.h"
#include "tests/core/config_globals.h"
#include "tests/support/watch_lock.h"
#include "ui/res_msg_dlg.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;
// Counts calls of FakeCfgPage::RefreshDevState. It stands apart from g_calls because refreshes
// arrive later through the event loop, and the tests poll this number until it moves.
int g_cfgStateRefreshes = 0;
// Each entry is "name/id", for example "Gate/IPC1". The list is replaced at each refresh, so it
// shows what the latest one named and not a sum over several.
std::vector<std::string> g_cfgStateKeys; // the rows of the last refresh
bool g_cfgStateAll = false;               // or every row

// Turns a null name into "none", since building a std::string from a null pointer is undefined.
// The pages pass null when they are handed no record, and the tests expect that word, as in
// "ShowGroup none".
std::string Name(const char* s)
{
    return s ? s : "none";
}

// Stands in for the configuration page. The overrides that a test looks at write to g_calls or the
// g_cfgState variables; the rest do nothing or return a fixed answer. It reads a record's name
// during the call and keeps no pointer, so a test may pass a local record.
class FakeCfgPage : public CDialog, public ICfgManagerForwards {
public:
    explicit FakeCfgPage(CWnd* parent) : CDialog(324, parent)
    {
        SetChildStyle(true);
        // The same name serves for the factory in SetUp and for the Page() lookups in the tests,
        // so the three strings have to stay equal.
        setProperty("qelm2_class", "CCfgManagerDlg");
    }
    bool HasRecordPage() override { return false; }
    void EnsureDefaultStrategy() override {}
    void AddDeviceToDefaultStrategy(const DeviceInfo&) override {}
    bool DefaultSchemeCreated() override { return false; }
    void ShowSubPage(int) override {}
    void ResizeForMainWindow(int) override {}
    void ShowDeviceList(int on) override { g_calls.push_back("cfg.ShowDeviceList " + std::to_string(on)); }
    void ShowDevicePage() override { g_calls.push_back("cfg.ShowDevicePage"); }
    void DisplayDevInfo(DeviceInfo* d) override { g_calls.push_back("cfg.DisplayDevInfo " + Name(d ? d->DevName : nullptr)); }
    void ShowDeviceConfig(DeviceInfo* d) override { g_calls.push_back("cfg.ShowDeviceConfig " + Name(d ? d->DevName : nullptr)); }
    void ShowMaintDeviceInfo(DeviceInfo* d) override { g_calls.push_back("cfg.ShowMaintDeviceInfo " + Name(d ? d->DevName : nullptr)); }
    void ShowUser(const User* u) override { g_calls.push_back("ShowUser " + Name(u ? u->UserName : nullptr)); }
    void ShowGroup(const UserGroup* g) override { g_calls.push_back("ShowGroup " + Name(g ? g->GroupName : nullptr)); }
    void ShowRole(const Role* r) override { g_calls.push_back("ShowRole " + Name(r ? r->RoleName : nullptr)); }
    void SetMonitorNumber(int) override {}
    void DisplayGroupInfo(DevGroupInfo*) override {}
    void DisplayVssInfo(const char* name) override { g_calls.push_back("cfg.DisplayVssInfo " + Name(name)); }
    void ClearDevInfo() override {}
    void HideDeviceConfig() override {}
    HWND MaintPageWnd() override { return nullptr; }
    void RemoveMaintRow(const char*) override {}
    void ShowRecScheme(RecScheme*) override {}
    void ShowRecordStrategyTree() override {}
    bool IsRecordPageVisible() override { return false; }
    void PostRecPageRefresh() override {}
    void SetRecordButtonCaption(unsigned) override {}
    void RefreshUserTree() override {}
    void RefreshRoleTree() override {}
    // A null pointer means every row, a set means just the rows it names. With null the key list
    // ends up empty and g_cfgStateAll is true; with {Gate/IPC1} the flag is false and the list
    // holds that one key. The old keys are cleared first in both cases, so a test can't see rows
    // of an earlier refresh.
    void RefreshDevState(const DevKeys* changed) override
    {
        ++g_cfgStateRefreshes;
        g_cfgStateKeys.clear();
        g_cfgStateAll = !changed;
        if (changed)
            for (const DevKey& k : *changed)
                g_cfgStateKeys.push_back(k.name + "/" + k.id);
    }
    void RefreshDevTree() override {}
    void ExpandDevChannels(DeviceInfo*) override {}
};

// Stands in for the record search page, on the same plan as FakeCfgPage: what the tests compare is
// logged, everything else is a stub.
class FakeRecPage : public CDialog, public ISearchRecForwards {
public:
    explicit FakeRecPage(CWnd* parent) : CDialog(149, parent)
    {
        SetChildStyle(true);
        setProperty("qelm2_class", "CSearchRecDlg");
    }
    void SetSearchDevInfo(DeviceInfo* d) override { g_calls.push_back("rec.SetSearchDevInfo " + Name(d ? d->DevName : nullptr)); }
    void SetOnExtScreen(int on) override { g_calls.push_back("rec.SetOnExtScreen " + std::to_string(on)); }
    void RefreshTimeBar() override { g_calls.push_back("rec.RefreshTimeBar"); }
    void ShowDevListGrouped() override { g_calls.push_back("rec.ShowDevListGrouped"); }
    void OnMediaDataRecv(int32_t, const uint8_t*, int32_t, const uint8_t*) override {}
    // This stub can't be empty like its neighbours: the text is handed over with the call, and the
    // page that receives it has to free it.
    void OnMediaParamRecv(int32_t, char* xml, int32_t) override { qelm::FreeText(xml); }
    void OnNVRReplayEnd(int32_t, int32_t, int32_t) override {}
    void SetSearchRemoteDevInfo(RelayDevItem*) override {}
    void ExpandDevChannels(DeviceInfo*) override {}
    void StopAllRelayReplay() override {}
    void DestroyPlayers() override {}
    int IsFullScreen() override { return 0; }
    void SwitchFullScreen() override {}
    void SetPlayerLayout(int) override {}
    void StopAllPlayback() override {}
    void ToggleSearchPanel() override {}
    void SetMouseMode(int) override {}
    // Logs both arguments in one string, so flag 1 with players set reads "rec.SetStretchMode 1
    // players" and with players clear "rec.SetStretchMode 1 page".
    void SetStretchMode(int flag, bool players) override
    {
        g_calls.push_back("rec.SetStretchMode " + std::to_string(flag) + (players ? " players" : " page"));
    }
};

// Waits for work that the window finishes through the event loop, up to 20 seconds by default. The
// limit is generous because it costs time just when the condition doesn't come true. The callers
// check the result, so a timeout is reported at the wait and not as a puzzling value further on.
bool RoutingWaitFor(const std::function<bool()>& done, int ms = 20000)
{
    return qelmtest::WaitFor(done, ms, 20);
}

// Builds a monitor whose top edge is at 0 and whose work area is the full screen. Screen(1920,
// 1280, 720, false) spans x 1920 to 3200 and is named "s1920". With equal rectangles the expected
// page geometry is the plain monitor size, with no taskbar to subtract.
MonitorRect Screen(int x, int w, int h, bool primary)
{
    MonitorRect m;
    m.rcMonitor = CRect(x, 0, x + w, h);
    m.rcWork = m.rcMonitor;
    m.primary = primary;
    m.name = "s" + std::to_string(x);
    return m;
}

// The fixture for all tests here. SetUp prepares globals, log and page factories but opens no
// window; a test calls Open itself, because the number of further screens and sometimes the lists
// must be settled first. TearDown closes the window if the test has not done so.
class RoutingTest : public ::testing::Test {
protected:
    // A member and not a local of SetUp, so that it is still held while TearDown runs Close.
    qelmtest::WatchLock m_watchLock; // closing ends the watchdog by name

    void SetUp() override
    {
        // The reset comes first, since the lines below put their own values over the defaults it
        // leaves.
        cfgtest::ResetConfigGlobals();
        g_lstRelayServer.clear();
        g_nCurPage = 0;
        g_nCfgSubPage = 0;
        g_nScreenWidth = 1920;
        g_nScreenHeight = 1080;
        // Every right is granted, so a refusal in a test comes from the single right that the test
        // takes away.
        for (int& r : g_UserRights)
            r = 1;
        g_DispInfoSetting.LoginType = 0;
        // With 0 here the move menu does not open at all, so Move would fail in every test that
        // uses it.
        g_DispInfoSetting.MonitorMode = 1;
        ASSERT_TRUE(m_logDir.isValid());
        m_logPath = m_logDir.filePath("clientlog.txt").toStdString();
        // A log that is still open is closed first, so that the messages go to this test's own
        // file, the one LogHas reads.
        CloseLog();
        ASSERT_EQ(OpenLog(m_logPath.c_str()), 0);
        // A copy taken before Open changes the monitors hook. Open starts from it each time, and
        // TearDown puts it back for the next test.
        m_savedHooks = MainHooks();
        RegisterPageFactory("CCfgManagerDlg", [](CWnd* parent) -> CDialog* {
            auto* p = new FakeCfgPage(parent);
            p->Create(324, parent);
            return p;
        });
        RegisterPageFactory("CSearchRecDlg", [](CWnd* parent) -> CDialog* {
            auto* p = new FakeRecPage(parent);
            p->Create(149, parent);
            return p;
        });
        // Comes last, so that nothing logged during the setup counts for the test.
        g_calls.clear();
    }

    // The window goes first, while its page factories, hooks and log are still in place for
    // whatever the close does. After that the globals are put back, because they outlive the
    // fixture and would reach the next test.
    void TearDown() override
    {
        // A test may have closed the window itself, as the map page test does. Close sets m_dlg to
        // null, which keeps it from running twice.
        if (m_dlg)
            Close();
        RegisterPageFactory("CCfgManagerDlg", {});
        RegisterPageFactory("CSearchRecDlg", {});
        SetMainWindowHooks(m_savedHooks);
        CloseLog();
        CDevTree::GetInstance()->StopP2PStatusThread();
        g_nScreenWidth = 1024;
        g_nScreenHeight = 768;
        g_nLayoutHeight = 768;
        g_nCurPage = 0;
        g_nCfgSubPage = 0;
        // The user list test fills these three lists and does not empty them itself.
        g_lstUserInfo.clear();
        g_lstGroupInfo.clear();
        g_lstRoleInfo.clear();
    }

    // furtherScreens: 0, 1 or 2 screens beside the primary one.
    CIPCClientDlg* Open(int furtherScreens)
    {
        // Starts from the saved hooks and replaces the monitors function alone, so the other hooks
        // keep their values.
        MainWindowHooks hooks = m_savedHooks;
        // The count is captured by value because the hook is stored and called after Open has
        // returned, when the parameter is gone.
        hooks.monitors = [furtherScreens] {
            // The screens lie side by side without gaps: the primary from x 0 to 1920, the first
            // further one to 3200, the second to 4224. The monitor numbers in the tests count just
            // the further ones, so monitor 1 starts at x 1920 and monitor 2 at x 3200.
            std::vector<MonitorRect> s{Screen(0, 1920, 1080, true)};
            if (furtherScreens >= 1)
                s.push_back(Screen(1920, 1280, 720, false));
            if (furtherScreens >= 2)
                s.push_back(Screen(3200, 1024, 768, false));
            return s;
        };
        SetMainWindowHooks(hooks);
        m_dlg = new CIPCClientDlg(nullptr);
        m_dlg->Create(CIPCClientDlg::IDD, nullptr);
        m_dlg->show();
        // Lets events queued by show() run before the tab bar is looked up and the test begins.
        QApplication::processEvents();
        // The cast gives null if the page is missing or of another type. Most tests use m_bar
        // without a check, so a failure here would show as a crash in them.
        m_bar = dynamic_cast<CPageDlg*>(m_dlg->Page("CPageDlg"));
        return m_dlg;
    }

    // Runs the close to its end before deleting. The end is reached through the event loop, and
    // MainGrid() turning null is the sign for it. EXPECT and not ASSERT, so that the window is
    // deleted and both pointers are cleared even after a timeout.
    void Close()
    {
        m_dlg->ExitApp();
        EXPECT_TRUE(RoutingWaitFor([this] { return m_dlg->MainGrid() == nullptr; })) << "the close did not run";
        delete m_dlg;
        m_dlg = nullptr;
        m_bar = nullptr;
    }

    // The move command as the tab's menu gives it.
    void Move(UINT tab, int monitor)
    {
        // Opening the menu is more than decoration: it makes this tab the right-clicked one, and
        // the command below carries no tab of its own. The menu doesn't open for the current
        // page's tab, so a test has to be on another page before it calls Move. A failed ASSERT
        // leaves just this helper, and the test goes on after it.
        ASSERT_TRUE(m_bar->OpenTabMenu(tab, QPoint(10, 10))) << tab;
        m_bar->CurrentMenu()->close();
        // The command ids follow one another, so monitor 1 gives ID_MOVE_TO_SCREEN1 and monitor 2
        // the id after it. Sending the number of the monitor where the page already is brings the
        // page home.
        m_bar->SendMessage(WM_COMMAND, CPageDlg::ID_MOVE_TO_SCREEN1 + monitor - 1, 0);
        QApplication::processEvents();
    }

    // Flushes first, because the file is read through a stream of its own and would miss text
    // still held by the logger. The search goes line by line, so a text with a line break in it is
    // not found; a file that can't be opened counts as not having the text.
    bool LogHas(const std::string& text)
    {
        FlushLog();
        std::ifstream f(m_logPath);
        std::string line;
        while (std::getline(f, line))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Returns the message only while its window is visible, and an empty string otherwise. A text
    // left over in a hidden message window therefore can't pass for a new denial.
    std::string MsgText()
    {
        auto* label = qobject_cast<QLabel*>(m_dlg->MsgDlg()->GetDlgItem(CResMsgDlg::IDC_TEXT));
        return label && m_dlg->MsgDlg()->isVisible() ? label->text().toStdString() : std::string();
    }

    // The directory and the log in it are deleted with the fixture object, which happens after
    // TearDown has closed the log.
    QTemporaryDir m_logDir;
    std::string m_logPath;
    MainWindowHooks m_savedHooks;
    CIPCClientDlg* m_dlg = nullptr;
    CPageDlg* m_bar = nullptr;

    // The tab handler of tab 1..6.
    void ClickTab(int tab)
    {
        // Calls the click handlers directly, without a mouse event, so tabs 5 and 6 can be chosen
        // although their buttons are hidden. A number outside 1 to 6 does nothing.
        switch (tab) {
        case 1: m_bar->OnBnClickedBtnVideo(); break;
        case 2: m_bar->OnBnClickedBtnRecord(); break;
        case 3: m_bar->OnBnClickedBtnAlarm(); break;
        case 4: m_bar->OnBnClickedBtnConfig(); break;
        case 5: m_bar->OnBnClickedBtnTVWall(); break;
        case 6: m_bar->OnBnClickedBtnMap(); break;
        }
    }
};

// --- tab bar -------------------------------------------------------------------------

constexpr UINT kVisible[9] = {1281, 1012, 1280, 1013, 1282, 1014, 1283, 1015, 1286};

// Status changes of a whole site at once (every camera coming online) ask
// for the trees' icons each time: they are refreshed once for the burst, and
// again for a change after it.
TEST_F(RoutingTest, ABurstOfStatusChangesRefreshesTheTreesOnce)
{
    Open(0);
    // Opening the window can ask for a refresh too. Letting it run before the counter is set to 0
    // keeps it out of the count.
    QApplication::processEvents();
    g_cfgStateRefreshes = 0;
    // The loop runs no events, so a refresh that is put off can't happen in between. That is why
    // the count must still be 0 right after 1000 calls; a count above 0 would mean a direct
    // refresh for each change.
    for (int i = 0; i < 1000; ++i)
        m_dlg->UpdateDevTreeStatus();
    EXPECT_EQ(g_cfgStateRefreshes, 0) << "refreshed while the burst was still arriving";
    ASSERT_TRUE(RoutingWaitFor([] { return g_cfgStateRefreshes > 0; }));
    EXPECT_EQ(g_cfgStateRefreshes, 1);
    m_dlg->UpdateDevTreeStatus();
    ASSERT_TRUE(RoutingWaitFor([] { return g_cfgStateRefreshes > 1; }));
    EXPECT_EQ(g_cfgStateRefreshes, 2);
}

// Status changes that name their records refresh those records' rows, each
// once; a change that names none in the same burst refreshes every row.
TEST_F(RoutingTest, StatusChangesOfNamedRecordsRefreshTheirRowsOnly)
{
    Open(0);
    QApplication::processEvents();
    DeviceInfo a{}, b{};
    std::strcpy(a.DevName, "Gate");
    std::strcpy(a.DevId, "IPC1");
    std::strcpy(b.DevName, "Yard");
    std::strcpy(b.DevId, "IPC2");
    g_cfgStateRefreshes = 0;
    m_dlg->UpdateDevTreeStatusOf({&a});
    // Record a is named in both calls of the burst. The refresh that follows has to carry two keys
    // and not three, with Gate before Yard.
    m_dlg->UpdateDevTreeStatusOf({&b, &a});
    ASSERT_TRUE(RoutingWaitFor([] { return g_cfgStateRefreshes > 0; }));
    EXPECT_EQ(g_cfgStateRefreshes, 1);
    EXPECT_FALSE(g_cfgStateAll);
    EXPECT_EQ(g_cfgStateKeys, (std::vector<std::string>{"Gate/IPC1", "Yard/IPC2"}));

    m_dlg->UpdateDevTreeStatusOf({&a});
    // The change without names sits between two with names, so the test covers both orders: names
    // seen earlier must not narrow the refresh to their rows, and names that come later must not
    // either.
    m_dlg->UpdateDevTreeStatus();
    m_dlg->UpdateDevTreeStatusOf({&b});
    ASSERT_TRUE(RoutingWaitFor([] { return g_cfgStateRefreshes > 1; }));
    EXPECT_EQ(g_cfgStateRefreshes, 2);
    EXPECT_TRUE(g_cfgStateAll);

    // The next burst starts afresh.
    m_dlg->UpdateDevTreeStatusOf({&b});
    ASSERT_TRUE(RoutingWaitFor([] { return g_cfgStateRefreshes > 2; }));
    EXPECT_FALSE(g_cfgStateAll);
    EXPECT_EQ(g_cfgStateKeys, (std::vector<std::string>{"Yard/IPC2"}));
}

// Each blink tick reads the records that blink, not every record of the site.
TEST_F(RoutingTest, BlinkTicksReadOnlyTheBlinkingRecords)
{
    Open(0);
    // Held until the test ends, since alarmed below refers to a record inside the list.
    qelm::CsLock lock(g_csDevList);
    for (int i = 0; i < 3000; ++i) {
        DeviceInfo d{};
        std::snprintf(d.DevName, sizeof d.DevName, "Cam%d", i);
        std::snprintf(d.DevId, sizeof d.DevId, "IPC%d", i);
        g_lstDevInfo.push_back(d);
    }
    DevListChanged();
    // The reference is taken after the last push_back, so no later insertion can move the record.
    // Number 1234 lies well inside the list, where a scan from the front would have to pass many
    // others.
    DeviceInfo& alarmed = *std::next(g_lstDevInfo.begin(), 1234);
    DevIndex().StartBlink(alarmed);
    // The counter is a running total, so its value before the ticks is subtracted. Three ticks
    // with one blinking record give 3; reading the whole list each time would give 9000.
    const std::size_t read = m_dlg->BlinkRecordsRead();
    for (int tick = 1; tick <= 3; ++tick)
        m_dlg->SendMessage(WM_TIMER, 400, 0);
    EXPECT_EQ(m_dlg->BlinkRecordsRead() - read, 3u);
    EXPECT_EQ(alarmed.BlinkCount, 3);
    EXPECT_EQ(alarmed.BlinkState, 1);
}

TEST_F(RoutingTest, TabPicturesPlacesAndCaptionsFollowTheCurrentTab)
{
    Open(0);
    ASSERT_NE(m_bar, nullptr);
    // The multiplication comes first in this integer sum: 1080 * 52 / 768 is 73, and less 35 the
    // bar starts at y 38. Written as 52 / 768 first, it would yield 0.
    EXPECT_EQ(m_bar->geometry(), QRect(0, 1080 * 52 / 768 - 35, 1030, 34));
    // Left to right from x 7, 31 high, edges 29 wide, tabs 136 wide or as
    // wide as their caption needs; the TV wall and map tabs hidden.
    int x = 7;
    // kVisible lists the buttons from left to right, ids from 1280 up being the edges. Each button
    // has to start where the one before ends: the first edge covers 7 to 36, and a tab of 136 then
    // reaches 172, where the next edge begins.
    for (int i = 0; i < 9; ++i) {
        QWidget* b = m_bar->GetDlgItem(kVisible[i]);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->isVisible()) << kVisible[i];
        const int w = kVisible[i] >= 1280 ? 29 : std::max(136, qelm::TextWidthNeeded(b));
        EXPECT_EQ(b->geometry(), QRect(x, 0, w, 31)) << kVisible[i];
        x += w;
    }
    for (UINT hidden : {1016u, 1017u, 1284u, 1285u})
        EXPECT_FALSE(m_bar->GetDlgItem(hidden)->isVisible()) << hidden;

    // pictures[i] is the number in the file name of button kVisible[i], so 2 stands for
    // "tab2.png". The current tab has picture 2 and the other tabs 4. In the rows for 5 and 6 no
    // visible tab has picture 2, since the current one is hidden. The page is the tab less one,
    // and tab 1 comes last so that it is entered from another tab.
    struct Case {
        int tab, page, videoTab;
        int pictures[9];
    } cases[] = {
        {2, 1, 1, {8, 4, 7, 2, 3, 4, 5, 4, 6}},
        {3, 2, 1, {8, 4, 5, 4, 7, 2, 3, 4, 6}},
        {4, 3, 0, {8, 4, 5, 4, 5, 4, 7, 2, 9}},
        {6, 5, 0, {8, 4, 5, 4, 5, 4, 5, 4, 9}},
        {5, 4, 0, {8, 4, 5, 4, 5, 4, 5, 4, 6}},
        {1, 0, 1, {1, 2, 3, 4, 5, 4, 5, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        ClickTab(c.tab);
        EXPECT_EQ(m_bar->CurrentTab(), c.tab);
        EXPECT_EQ(g_nCurPage, c.page);
        EXPECT_EQ(g_bVideoTab, c.videoTab);
        for (int i = 0; i < 9; ++i)
            EXPECT_TRUE(m_bar->ButtonPicture(kVisible[i]).ends_with("tab" + std::to_string(c.pictures[i]) + ".png"))
                << kVisible[i] << " " << m_bar->ButtonPicture(kVisible[i]);
        // Tab ids 1012 to 1017 stand for tabs 1 to 6, so 1013 less 1011 is tab 2. The two hidden
        // tabs are checked as well.
        for (UINT tab = 1012; tab <= 1017; ++tab)
            EXPECT_EQ(m_bar->CaptionColor(tab), tab - 1011 == UINT(c.tab) ? CPageDlg::kCurrentCaption : 0u) << tab;
        // The device panel's map list only on the map page.
        EXPECT_EQ(m_dlg->DeviceList()->GetDlgItem(CDeviceListDlg::IDC_BTN_MAP_LIST)->isEnabled(), c.page == 5);
    }
}

TEST_F(RoutingTest, ARefusedTabChangesNothingButShowsItsDenial)
{
    Open(0);
    // The alarm tab is the starting point because no case below clicks it. After each refusal the
    // bar must still show tab 3 and page 2.
    m_bar->OnBnClickedBtnAlarm();
    std::vector<std::string> before;
    for (UINT id : CPageDlg::kButtonOrder)
        before.push_back(m_bar->ButtonPicture(id));
    struct Case {
        int right;
        int tab;
        unsigned denial;
    } cases[] = {
        {kRightSurPTZ, 1, 284}, {kRightRecord, 2, 285}, {kRightUserManager, 4, 287},
        {kRightTvWallMap, 5, 290}, {kRightTvWallMap, 6, 293},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.denial);
        // The right is taken away just for the click and given back at once, so each case is
        // refused for its own right.
        g_UserRights[c.right] = 0;
        // The tab handlers set this to 0 or 1. With 7 as a marker, a refused click that writes
        // either value is found.
        g_bVideoTab = 7;
        ClickTab(c.tab);
        g_UserRights[c.right] = 1;
        EXPECT_EQ(MsgText(), LoadResString(c.denial));
        EXPECT_EQ(m_bar->CurrentTab(), 3);
        EXPECT_EQ(g_nCurPage, 2);
        EXPECT_EQ(g_bVideoTab, 7);
        std::vector<std::string> after;
        for (UINT id : CPageDlg::kButtonOrder)
            after.push_back(m_bar->ButtonPicture(id));
        EXPECT_EQ(after, before);
        EXPECT_EQ(m_bar->CaptionColor(CPageDlg::IDC_TAB_ALARM), CPageDlg::kCurrentCaption);
    }
}

TEST_F(RoutingTest, TheMoveMenuOpensOnlyWhereItMayAndChecksThePagesMonitor)
{
    Open(2);
    // Each case sets the monitor mode, the current page and perhaps one missing right, then asks
    // for the menu of one tab. The first row opens; the refused ones differ from an opening case
    // in one condition, so each shows which condition stops the menu.
    struct Case {
        int monitorMode;
        UINT tab;
        int curPage;
        int right; // the tab's right, -1 to leave it
        bool opens;
    } cases[] = {
        {1, 1013, 0, -1, true},             {1, 1014, 0, -1, true},  {1, 1015, 0, -1, true},
        {1, 1012, 1, -1, false},            // the live tab has no menu
        {1, 1013, 1, -1, false},            // the current page's tab
        {0, 1013, 0, -1, false},            // further monitors switched off
        {1, 1013, 0, kRightRecord, false},  // without the right
        {1, 1015, 0, kRightUserManager, false},
        {1, 1017, 0, -1, true},             // hidden, but a movable page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tab << " page " << c.curPage << " mode " << c.monitorMode);
        g_DispInfoSetting.MonitorMode = c.monitorMode;
        g_nCurPage = c.curPage;
        if (c.right >= 0)
            g_UserRights[c.right] = 0;
        // A refused menu must leave the remembered tab as it was. Otherwise a later move command
        // would act on a tab whose menu was not shown.
        const UINT before = m_bar->RClickedTabId();
        EXPECT_EQ(m_bar->OpenTabMenu(c.tab, QPoint(5, 5)), c.opens);
        EXPECT_EQ(m_bar->RClickedTabId(), c.opens ? c.tab : before);
        if (c.opens) {
            ASSERT_NE(m_bar->CurrentMenu(), nullptr);
            const QList<QAction*> items = m_bar->CurrentMenu()->actions();
            // There are three items although this window has two further monitors. No page has
            // been moved yet, so none is checked.
            ASSERT_EQ(items.size(), 3);
            EXPECT_EQ(items[0]->text().toStdString(), LoadResString(948));
            EXPECT_EQ(items[2]->text().toStdString(), LoadResString(957));
            for (QAction* a : items)
                EXPECT_FALSE(a->isChecked());
            m_bar->CurrentMenu()->close();
        }
        if (c.right >= 0)
            g_UserRights[c.right] = 1;
    }
    // Back to the values Move needs: further monitors on, and a current page other than the record
    // search.
    g_DispInfoSetting.MonitorMode = 1;
    g_nCurPage = 0;

    // With the record search page on monitor 2 its item 2 is checked.
    Move(CPageDlg::IDC_TAB_RECORD, 2);
    ASSERT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindRecSearch), 2);
    ASSERT_TRUE(m_bar->OpenTabMenu(CPageDlg::IDC_TAB_RECORD, QPoint(5, 5)));
    const QList<QAction*> items = m_bar->CurrentMenu()->actions();
    EXPECT_FALSE(items[0]->isChecked());
    EXPECT_TRUE(items[1]->isChecked());
    EXPECT_FALSE(items[2]->isChecked());
    m_bar->CurrentMenu()->close();
    EXPECT_TRUE(LogHas("CPageDlg: init record button menu, nMonitor=2"));
    // A command past the monitors listed does nothing.
    m_bar->SendMessage(WM_COMMAND, CPageDlg::ID_MOVE_TO_SCREEN3, 0);
    // The record tab is still the one right-clicked last, so a command for a third monitor that
    // was not ignored would show as a changed monitor here.
    EXPECT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindRecSearch), 2);
}

TEST_F(RoutingTest, NoMoveMenuWithoutAFurtherMonitor)
{
    // SetUp left the monitor mode at 1, so the refusal comes from the missing screen and not from
    // the setting.
    Open(0);
    EXPECT_FALSE(m_bar->OpenTabMenu(CPageDlg::IDC_TAB_RECORD, QPoint(5, 5)));
    EXPECT_EQ(m_bar->CurrentMenu(), nullptr);
}

// --- further monitors -----------------------------------------------------------------

TEST_F(RoutingTest, PagesMoveToFurtherMonitorsAndBack)
{
    Open(2);
    QWidget* rec = m_dlg->Page("CSearchRecDlg");
    // With two further screens the front entry is monitor 1 and the back entry monitor 2. Each has
    // its own grid, which makes room for a page and returns when the page leaves.
    CVideoManagerDlg* grid1 = m_dlg->Monitors().front().pVideoManager;
    CVideoManagerDlg* grid2 = m_dlg->Monitors().back().pVideoManager;
    ASSERT_TRUE(grid1 && grid2);
    EXPECT_TRUE(grid1->isVisible());

    // To monitor 1: a top-level window over the monitor, its own device list, monitor 1's grid hidden.
    g_calls.clear();
    Move(CPageDlg::IDC_TAB_RECORD, 1);
    EXPECT_TRUE(rec->isWindow());
    // As a top-level window the page is placed in desktop coordinates, so x is the left edge of
    // monitor 1 and not 0.
    EXPECT_EQ(rec->geometry(), QRect(1920, 0, 1280, 720));
    EXPECT_TRUE(rec->isVisible());
    EXPECT_FALSE(grid1->isVisible());
    EXPECT_EQ(m_dlg->Monitors().front().nPageKind, 1);
    EXPECT_EQ(m_dlg->m_bPageOnMonitor, 1);
    // The page learns that it is on a further screen before its device list and time bar are set
    // up. The comparison covers this order too.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"rec.SetOnExtScreen 1", "rec.ShowDevListGrouped", "rec.RefreshTimeBar"}));
    // It stays there across page switches.
    m_bar->OnBnClickedBtnAlarm();
    m_bar->OnBnClickedBtnVideo();
    EXPECT_TRUE(rec->isVisible());

    // 1 to 2: monitor 1's grid comes back.
    Move(CPageDlg::IDC_TAB_RECORD, 2);
    EXPECT_EQ(rec->geometry(), QRect(3200, 0, 1024, 768));
    EXPECT_TRUE(grid1->isVisible());
    EXPECT_FALSE(grid2->isVisible());
    EXPECT_EQ(m_dlg->Monitors().front().nPageKind, 0);
    EXPECT_EQ(m_dlg->Monitors().back().nPageKind, 1);
    EXPECT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindRecSearch), 2);

    // The configuration page onto monitor 2 takes its place; record search goes home hidden.
    g_calls.clear();
    Move(CPageDlg::IDC_TAB_CONFIG, 2);
    QWidget* cfg = m_dlg->Page("CCfgManagerDlg");
    EXPECT_TRUE(cfg->isWindow());
    EXPECT_EQ(cfg->geometry(), QRect(3200, 0, 1024, 768));
    EXPECT_FALSE(rec->isWindow());
    EXPECT_EQ(rec->parentWidget(), m_dlg);
    EXPECT_FALSE(rec->isVisible());
    // At home the coordinates are those of the main window again. With 73 for 1080 * 52 / 768, the
    // page starts at x 235 and y 112 and is 1677 wide and 958 high.
    EXPECT_EQ(rec->geometry(), QRect(235, 1080 * 52 / 768 + 39, 1920 - 235 - 8, 1080 - 10 - (1080 * 52 / 768 + 39)));
    EXPECT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindRecSearch), 0);
    // The grid stays hidden through the exchange, since the configuration page now takes the
    // monitor that the record search has left.
    EXPECT_FALSE(grid2->isVisible());
    // The page that gives way is finished first, with its flag back at 0, and then the new one is
    // prepared. On its way home the record search gets no call for a grouped device list.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"rec.SetOnExtScreen 0", "rec.RefreshTimeBar", "cfg.ShowDeviceList 1",
                                                 "cfg.ShowDevicePage"}));

    // The same command again brings it back and shows monitor 2's grid.
    Move(CPageDlg::IDC_TAB_CONFIG, 2);
    EXPECT_FALSE(cfg->isWindow());
    EXPECT_EQ(cfg->parentWidget(), m_dlg);
    EXPECT_TRUE(grid2->isVisible());
    EXPECT_EQ(m_dlg->Monitors().back().nPageKind, 0);
    EXPECT_EQ(m_dlg->m_bPageOnMonitor, 0);
}

// The TV wall page (its tab stays hidden from operators, but the page moves
// like the others): a window over the monitor with its own device list and
// a wall as large as the monitor allows; page switches leave it there; the
// same command brings it home at the main window's page rectangle.
TEST_F(RoutingTest, TheTvWallPageMovesToAFurtherMonitorAndBack)
{
    Open(1);
    auto* wall = dynamic_cast<CTVWallManager*>(m_dlg->Page("CTVWallManager"));
    ASSERT_TRUE(wall);
    ASSERT_TRUE(wall->Wall());
    CVideoManagerDlg* grid1 = m_dlg->Monitors().front().pVideoManager;
    m_bar->OnBnClickedBtnTVWall();
    m_bar->OnBnClickedBtnVideo(); // the menu opens on a page that is not shown
    Move(CPageDlg::IDC_TAB_TVWALL, 1);
    EXPECT_TRUE(wall->isWindow());
    EXPECT_EQ(wall->geometry(), QRect(1920, 0, 1280, 720));
    EXPECT_TRUE(wall->isVisible());
    EXPECT_FALSE(grid1->isVisible());
    EXPECT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindTVWall), 1);
    EXPECT_EQ(wall->m_bOnExtMonitor, 1);
    ASSERT_TRUE(wall->DeviceList());
    EXPECT_TRUE(wall->DeviceList()->isVisible()) << "its own device list";
    const QRect onMonitor = wall->Wall()->geometry();
    // The wall's exact size is left open: it must be wider than 640, half the monitor, and must
    // lie within the page's 1280 by 720. The same rectangle is compared again after the page
    // switches below.
    EXPECT_GT(onMonitor.width(), 1280 / 2);
    EXPECT_TRUE(QRect(0, 0, 1280, 720).contains(onMonitor)) << onMonitor.x() << "," << onMonitor.y();
    // Switches and window-state changes of the main window leave it there.
    m_bar->OnBnClickedBtnRecord();
    m_bar->OnBnClickedBtnTVWall();
    m_bar->OnBnClickedBtnVideo();
    QApplication::processEvents();
    EXPECT_TRUE(wall->isVisible());
    EXPECT_EQ(wall->geometry(), QRect(1920, 0, 1280, 720));
    EXPECT_EQ(wall->Wall()->geometry(), onMonitor);

    Move(CPageDlg::IDC_TAB_TVWALL, 1);
    EXPECT_FALSE(wall->isWindow());
    EXPECT_EQ(wall->parentWidget(), m_dlg);
    EXPECT_TRUE(grid1->isVisible());
    EXPECT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindTVWall), 0);
    EXPECT_EQ(wall->m_bOnExtMonitor, 0);
    m_bar->OnBnClickedBtnTVWall();
    QApplication::processEvents();
    EXPECT_TRUE(wall->isVisible());
    // mapTo turns the page's corner into main window coordinates, which gives 235 and 73 + 39 =
    // 112, the corner where the record search page also comes to lie.
    EXPECT_EQ(wall->mapTo(m_dlg, QPoint(0, 0)), QPoint(235, 1080 * 52 / 768 + 39));
    EXPECT_EQ(wall->Wall()->width(), wall->width());
}

TEST_F(RoutingTest, RestoringFromTheDisplaySettingsLeavesNoMonitorClaimingThePage)
{
    Open(1);
    Move(CPageDlg::IDC_TAB_RECORD, 1);
    QWidget* rec = m_dlg->Page("CSearchRecDlg");
    ASSERT_TRUE(rec->isWindow());
    // The display settings page switches the further monitors off.
    m_dlg->RestorePageFromMonitor(CIPCClientDlg::kKindRecSearch);
    // The parent, the monitor's entry, the main window's flag and PageMonitor are checked one by
    // one, because each records the page's place and all must agree once it is home.
    EXPECT_FALSE(rec->isWindow());
    EXPECT_EQ(rec->parentWidget(), m_dlg);
    EXPECT_EQ(m_dlg->Monitors().front().nPageKind, 0);
    EXPECT_EQ(m_dlg->m_bPageOnMonitor, 0);
    EXPECT_EQ(m_dlg->PageMonitor(CIPCClientDlg::kKindRecSearch), 0);
    // The next switch shows it in the main window.
    m_bar->OnBnClickedBtnRecord();
    EXPECT_TRUE(rec->isVisible());
    EXPECT_EQ(rec->mapTo(m_dlg, QPoint(0, 0)), QPoint(235, 1080 * 52 / 768 + 39));
}

// --- routing ---------------------------------------------------------------------------

TEST_F(RoutingTest, ATreeClickGoesToTheCurrentPageAndToPagesOnMonitors)
{
    Open(2);
    DeviceInfo dev{};
    std::strcpy(dev.DevName, "Gate");
    struct Case {
        int page, subPage;
        std::vector<std::string> calls;
    } alone[] = {
        {0, 0, {}},
        {1, 0, {"rec.SetSearchDevInfo Gate"}},
        {2, 0, {}},
        {3, 0, {"cfg.DisplayDevInfo Gate"}},
        {3, 1, {}},
        {3, 2, {}},
        {3, 3, {"cfg.ShowDeviceConfig Gate"}},
        {3, 4, {"cfg.ShowMaintDeviceInfo Gate"}},
        {5, 0, {}},
    };
    // The page numbers are set directly and no tab is clicked, so the log holds what the tree
    // click causes and nothing from a page switch. On page 3 the sub-page decides which call is
    // made, and sub-pages 1 and 2 get none.
    for (const Case& c : alone) {
        SCOPED_TRACE(testing::Message() << c.page << "/" << c.subPage);
        g_nCurPage = c.page;
        g_nCfgSubPage = c.subPage;
        g_calls.clear();
        DeviceServices()->OnDevTreeSelDevice(&dev);
        EXPECT_EQ(g_calls, c.calls);
    }
    // Back to page 0, because the last case left page 5 current and Move relies on neither of the
    // two tabs being the current one.
    g_nCurPage = 0;
    g_nCfgSubPage = 0;
    // Pages on monitors receive the click whatever page is current.
    Move(CPageDlg::IDC_TAB_RECORD, 1);
    Move(CPageDlg::IDC_TAB_CONFIG, 2);
    const Case onMonitors[] = {
        {0, 0, {"cfg.DisplayDevInfo Gate", "rec.SetSearchDevInfo Gate"}},
        {2, 2, {"rec.SetSearchDevInfo Gate"}},
        {5, 4, {"cfg.ShowMaintDeviceInfo Gate", "rec.SetSearchDevInfo Gate"}},
    };
    // Sub-page 2 takes no clicks even with the configuration page on a monitor, so the second case
    // reaches the record search alone. Where both are called, the configuration page comes first.
    for (const Case& c : onMonitors) {
        SCOPED_TRACE(testing::Message() << "on monitors " << c.page << "/" << c.subPage);
        g_nCurPage = c.page;
        g_nCfgSubPage = c.subPage;
        g_calls.clear();
        DeviceServices()->OnDevTreeSelDevice(&dev);
        EXPECT_EQ(g_calls, c.calls);
    }
    // Back home: only the current page again.
    g_nCurPage = 2;
    g_nCfgSubPage = 0;
    // The record search page is on monitor 1, so the same command sends it home. Page 2 is
    // current, so it gets no click there. The configuration page is still on monitor 2 and
    // receives the one call expected.
    Move(CPageDlg::IDC_TAB_RECORD, 1);
    g_calls.clear();
    DeviceServices()->OnDevTreeSelDevice(&dev);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cfg.DisplayDevInfo Gate"}));
}

// A parent relay server clicked in the configuration page's tree is shown
// on the device page, and the fill-pane flag reaches the record search page.
TEST_F(RoutingTest, RelayServerSettingsAndFillFlagReachTheirPages)
{
    Open(0);
    g_nCurPage = 3;
    g_calls.clear();
    DeviceServices()->DisplayVssInfo("Upstream");
    LiveViewHost()->SearchRecSetStretchMode(1, true);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cfg.DisplayVssInfo Upstream", "rec.SetStretchMode 1 players"}));
}

TEST_F(RoutingTest, RecordAllTogglesEveryPlanFromItsOwnFlag)
{
    Open(0);
    m_dlg->OnDefaultRec(); // no plan: nothing
    EXPECT_EQ(m_dlg->m_bRecordAll, 0);
    EXPECT_TRUE(LogHas("CIPCClientDlg::OnDefaultRec():g_lstRecSchemeInfo.size()==0"));
    RecScheme on, off;
    on.OnOff = 1;
    off.OnOff = 0;
    {
        qelm::CsLock lock(g_csDevList);
        // The list holds pointers to the two local plans, so it has to be emptied before they go
        // out of scope, as the end of this test does.
        g_lstRecSchemeInfo = {&on, &off};
    }
    // The first toggle enables every plan, also one that was on already; the second disables every plan.
    m_dlg->OnDefaultRec();
    EXPECT_EQ(m_dlg->m_bRecordAll, 1);
    // The plans start as 1 and 0. The first toggle makes both 1, a sum of 2, and the second makes
    // both 0. Flipping each plan by its own value would give 0 and 1, with a sum of 1 each time.
    EXPECT_EQ(on.OnOff + off.OnOff, 2);
    m_dlg->OnDefaultRec();
    EXPECT_EQ(m_dlg->m_bRecordAll, 0);
    EXPECT_EQ(on.OnOff + off.OnOff, 0);
    EXPECT_TRUE(LogHas("CIPCClientDlg::OnDefaultRec(): Begin..."));
    EXPECT_TRUE(LogHas("CIPCClientDlg::OnDefaultRec(): End."));
    qelm::CsLock lock(g_csDevList);
    g_lstRecSchemeInfo.clear();
}

// --- user list ----------------------------------------------------------------------------

TEST_F(RoutingTest, UserListClicksGoByTheItemUnderTheCursor)
{
    // Appends a record with every byte set to zero and returns a reference to it, so the caller
    // can fill in the names it needs. The memset is right just for plain structs without members
    // that manage memory.
    auto add = [](auto& list) -> auto& {
        list.emplace_back();
        auto& rec = list.back();
        std::memset(&rec, 0, sizeof rec);
        return rec;
    };
    std::strcpy(add(g_lstGroupInfo).GroupName, "Guards");
    std::strcpy(add(g_lstGroupInfo).GroupName, "Empty");
    User& u = add(g_lstUserInfo);
    std::strcpy(u.UserName, "op1");
    std::strcpy(u.GroupName, "Guards");
    std::strcpy(add(g_lstRoleInfo).RoleName, "Viewer");
    Open(0);

    // A second user list besides the main window's own, placed on the stack. It is destroyed when
    // the test body ends, before TearDown deletes its parent, so the parent does not delete it
    // too.
    CUserListDlg list(m_dlg);
    list.Create(CUserListDlg::IDD, m_dlg);
    list.resize(300, 400);
    list.show();
    QApplication::processEvents();
    // Two trees, one above the other.
    EXPECT_EQ(list.UserTree()->geometry(), QRect(1, 1, 298, 188));
    EXPECT_EQ(list.RoleTree()->geometry(), QRect(1, 210, 298, 188));

    QTreeWidget* users = list.UserTree();
    QTreeWidgetItem* root = users->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->childCount(), 2);
    // Sends a real mouse click to the middle of the item's row. The row has to be shown, as a
    // collapsed item has no rectangle to hit. A null item means a point 5 pixels above the lower
    // edge, below the few rows of these trees.
    auto click = [](QTreeWidget* tree, QTreeWidgetItem* item) {
        const QPoint at = item ? tree->visualItemRect(item).center() : QPoint(20, tree->viewport()->height() - 5);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    // The root entry of the user tree stands for no record, so both kinds are called with null and
    // logged as "none". The other rows expect one call, and empty space none.
    struct Case {
        QTreeWidget* tree;
        QTreeWidgetItem* item;
        std::vector<std::string> calls;
    } cases[] = {
        {users, root, {"ShowUser none", "ShowGroup none"}},
        {users, root->child(0), {"ShowGroup Guards"}},
        {users, root->child(0)->child(0), {"ShowUser op1"}},
        {users, root->child(1), {"ShowGroup Empty"}}, // a group without users is still a group
        {users, nullptr, {}},                         // empty space
        {list.RoleTree(), list.RoleTree()->topLevelItem(0), {"ShowRole none"}},
        {list.RoleTree(), list.RoleTree()->topLevelItem(0)->child(0), {"ShowRole Viewer"}},
        {list.RoleTree(), nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item ? c.item->text(0).toStdString() : "empty space");
        g_calls.clear();
        click(c.tree, c.item);
        EXPECT_EQ(g_calls, c.calls);
    }
    // The selection moved by the keyboard shows nothing.
    g_calls.clear();
    // Moves the selection once from code and once by the Down key. Neither is a click, so neither
    // may reach the configuration page.
    users->setCurrentItem(root->child(0)->child(0));
    QTest::keyClick(users, Qt::Key_Down);
    EXPECT_TRUE(g_calls.empty());
    // A rebuild through the main window keeps the root selected and every item expanded.
    std::strcpy(add(g_lstRoleInfo).RoleName, "Admin2");
    list.RefreshRoleTree();
    EXPECT_EQ(list.RoleTree()->topLevelItem(0)->childCount(), 2);
}

// --- map page ----------------------------------------------------------------------

class FakeMapPage : public CDialog, public IMapManagerForwards {
public:
    explicit FakeMapPage(CWnd* parent) : CDialog(323, parent)
    {
        SetChildStyle(true);
        setProperty("qelm2_class", "CMapManagerDlg");
    }
    // Set by ShowDeviceList and returned by OwnDeviceListShown, so the main window reads back what
    // it last told the page. The test uses it to see that the page on a further monitor has been
    // given its own list.
    int ownList = 0;
    void ShowDeviceList(int shown) override
    {
        ownList = shown;
        g_calls.push_back("map.ShowDeviceList " + std::to_string(shown));
    }
    int OwnDeviceListShown() override { return ownList; }
    void ResizeForMainWindow(int) override {}
    void CloseVideoPopup() override { g_calls.push_back("map.CloseVideoPopup"); }
    void DropDevice(int x, int y, DeviceInfo* d) override
    {
        g_calls.push_back("map.DropDevice " + std::to_string(x) + "," + std::to_string(y) + " " + Name(d ? d->DevName : nullptr));
    }
    void SetDeviceAlarm(const char* n, int phase) override { g_calls.push_back("map.SetDeviceAlarm " + Name(n) + " " + std::to_string(phase)); }
    void SetOwnListAlarmIcon(const char* n, int phase) override { g_calls.push_back("map.OwnList " + Name(n) + " " + std::to_string(phase)); }
    void SetZoomMode(int mode) override { g_calls.push_back("map.SetZoomMode " + std::to_string(mode)); }
    void ShowMap(const char*) override {}
    void RemoveDevice(const char*) override {}
    std::vector<std::pair<std::string, std::string>> MapNames() override { return {}; }
    std::vector<std::pair<std::string, std::string>> PlacementNames() override { return {}; }
    std::string CurrentMap() override { return {}; }
    bool VideoTalkOn() override { return false; }
    void VideoSetSpeakStatus(const char*, int) override {}
    void VideoToggleFullScreen() override {}
    bool VideoStopSound() override { return false; }
    void ShowMapMsg(unsigned) override {}
};

// The one-second blink reaches the map while its page is current or shows its
// own list; drops go to the map; leaving the page closes its video popup.
TEST_F(RoutingTest, MapPageGetsBlinksDropsAndThePopupClose)
{
    // Must be registered before Open. SetUp and TearDown know nothing of this factory, so the test
    // removes it itself at the end.
    RegisterPageFactory("CMapManagerDlg", [](CWnd* parent) -> CDialog* {
        auto* p = new FakeMapPage(parent);
        p->Create(323, parent);
        return p;
    });
    Open(1);
    auto* page = dynamic_cast<FakeMapPage*>(m_dlg->Page("CMapManagerDlg"));
    ASSERT_NE(page, nullptr);
    DeviceInfo dev{};
    std::strcpy(dev.DevName, "Cam");
    dev.AlarmFlag = 1;
    g_lstDevInfo.push_back(dev);
    // Sends one blink tick and returns a copy of the calls it caused. The log is cleared inside,
    // so each use stands for a single tick.
    auto blink = [&] {
        g_calls.clear();
        m_dlg->SendMessage(WM_TIMER, 400, 0);
        return g_calls;
    };

    // Live page: only the main panel blinks.
    EXPECT_EQ(blink(), std::vector<std::string>{});
    ClickTab(6);
    ASSERT_EQ(g_nCurPage, 5);
    // The page's own list is told before the map itself, with the same phase for both. The phase
    // changes from tick to tick, here 0 and then 1.
    EXPECT_EQ(blink(), (std::vector<std::string>{"map.OwnList Cam 0", "map.SetDeviceAlarm Cam 0"}));
    EXPECT_EQ(blink(), (std::vector<std::string>{"map.OwnList Cam 1", "map.SetDeviceAlarm Cam 1"}));

    g_calls.clear();
    // The list holds a copy of dev, so the drop passes the record in the list and not the local
    // one.
    DeviceServices()->DropDevToMap(&g_lstDevInfo.back(), CPoint(300, 200));
    EXPECT_EQ(g_calls, std::vector<std::string>{"map.DropDevice 300,200 Cam"});

    g_calls.clear();
    ClickTab(1);
    EXPECT_EQ(g_calls, std::vector<std::string>{"map.CloseVideoPopup"});

    // On a further monitor with its own list the map keeps blinking.
    Move(CPageDlg::IDC_TAB_MAP, 1);
    // The live page is current again after the click on tab 1, so the own list is what lets the
    // next blink reach the map.
    EXPECT_EQ(page->ownList, 1);
    EXPECT_FALSE(blink().empty());

    DeleteDeviceSinks(); // the records go before the close: their sinks with them
    g_lstDevInfo.clear();
    // Closes here and not in TearDown, so that the window is gone before the map page's factory is
    // removed on the next line.
    Close();
    RegisterPageFactory("CMapManagerDlg", {});
}

} // namespace
