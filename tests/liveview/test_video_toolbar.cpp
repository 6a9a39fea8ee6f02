// The video toolbar: its buttons' pictures, tooltips and places, the button
// sets of the pages, the cloud packing, the main window placement and the
// clock, and the commands that reach the grids, the message box and the
// device control (broadcast, stop-all, lock, layouts, stop).
#include "liveview/video_toolbar_dlg.h"

#include "core/app_init.h"
#include "core/config_store.h"
#include "core/dev_index.h"
#include "core/recinfo.h"
#include "devices/dev_status.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/dlg_broadcast.h"
#include "tests/liveview/liveview_test_util.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <utility>

namespace {

using namespace lvtest;
using TB = CVideoToolbarDlg;

// The main window as the toolbar sees it.
class ToolbarHost : public Host {
public:
    // The overrides either hand out a field the test sets or store their argument in one, so a
    // test steers the toolbar through the host and afterwards reads back what the toolbar asked of
    // the main window.
    CVideoManagerDlg* ActiveVideoMgr() override { return active; }
    CResMsgDlg* MainMsgDlg() override { return box; }
    CVideoToolbarDlg* MainToolbar() override { return mainBar; }
    bool HasRecordRight() override { return recordRight; }
    // The number of requests is kept apart from the answer, so a test can tell a login that was
    // refused from one that was never asked for.
    bool VerifyUnlockLogin() override
    {
        ++unlockAsked;
        return unlockOk;
    }
    void EnableLockedWindows(bool enable) override { lockedWindowsEnabled = enable; }
    void OnDefaultRec() override { ++defaultRec; }
    void SetRecordAll(int on) override { recordAll = on; }
    int LayoutHeight() override { return layoutHeight; }
    CDlgBroadcast* BroadcastPage() override { return broadcast; }
    void StopPTZ() override { ++stopPtz; }
    bool SetDigitalZoomMode(int mode) override
    {
        zoomMode = mode;
        return true;
    }
    void SearchRecSetMouseMode(int mode) override { searchMouseMode = mode; }
    void MapSetZoomMode(int mode) override { mapZoomMode = mode; }
    void SearchRecSetPlayerLayout(int n) override { playerLayout = n; }

    // Not owned. SetUp fills box, NewBar fills mainBar for a mode 0 bar, and a broadcast test sets
    // broadcast to a page on its own stack; until then they are null.
    CResMsgDlg* box = nullptr;
    CVideoToolbarDlg* mainBar = nullptr;
    CDlgBroadcast* broadcast = nullptr;
    bool recordRight = true, unlockOk = true, lockedWindowsEnabled = true;
    // The -1 starts match no mode or flag that the tests expect, so a call that never arrives
    // cannot pass for one made with 0. A layoutHeight of 768 gives the unscaled placement, 768 *
    // 52 / 768 - 1 = 51.
    int unlockAsked = 0, defaultRec = 0, recordAll = -1, layoutHeight = 768, stopPtz = 0;
    int zoomMode = -1, searchMouseMode = -1, mapZoomMode = -1, playerLayout = 0;
};

// Holds a 1280 x 800 main window, a message box and the recording host. Bars come from NewBar
// after a test has set the globals it cares about, because creation already reads some of them.
class Toolbar : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The page and the display settings are process-wide, so a value left by another test
        // would change which buttons a new bar shows and where they stand.
        g_nCurPage = 0;
        g_DispInfoSetting = DispInfoSetting{};
        window.Create(nullptr, CRect(0, 0, 1280, 800));
        window.ShowWindow(SW_SHOW);
        box.Create(CResMsgDlg::IDD, &window);
        host.box = &box;
    }
    void TearDown() override
    {
        // The bars go first, while the host and the window they were created on still exist.
        bars.clear();
        g_DispInfoSetting = DispInfoSetting{};
        g_nCurPage = 0;
        g_nScreenWidth = savedWidth;
    }
    // The fixture owns the bar. The reference stays good when more bars are added, since the
    // vector moves pointers and not the bars themselves, but it dies with bars.clear().
    CVideoToolbarDlg& NewBar(int mode = 0)
    {
        bars.push_back(std::make_unique<CVideoToolbarDlg>(&window, mode));
        CVideoToolbarDlg& bar = *bars.back();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a reference.
        EXPECT_TRUE(bar.Create(TB::IDD, &window));
        bar.MoveWindow(10, 50, 1262, 40);
        bar.ShowWindow(SW_SHOW);
        // The newest mode 0 bar replaces the previous one as the main toolbar; the older one lives
        // on in the vector.
        if (mode == 0)
            host.mainBar = &bar;
        return bar;
    }
    // isVisibleTo asks whether the button would show if the bar did, so the state of the main
    // window has no influence. A button that does not exist counts as not shown.
    static bool Shown(CVideoToolbarDlg& bar, UINT id) { return bar.Button(id) && bar.Button(id)->isVisibleTo(&bar); }
    static int X(CVideoToolbarDlg& bar, UINT id) { return bar.Button(id)->x(); }
    static void Press(CVideoToolbarDlg& bar, UINT id) { bar.Button(id)->click(); }
    // A hidden box gives an empty string, so comparing with a message also proves that the box is
    // up.
    std::string BoxText() const { return box.isVisible() ? box.GetDlgItemText(CResMsgDlg::IDC_TEXT) : ""; }

    // Read when the fixture is built, which is before a test body can change the screen width;
    // TearDown writes it back.
    int savedWidth = g_nScreenWidth;
    ToolbarHost host;
    CWnd window;
    CResMsgDlg box;
    // Declared last so that it is destroyed before the window and the host above it, as members
    // are destroyed in reverse order.
    std::vector<std::unique_ptr<CVideoToolbarDlg>> bars;
};

TEST_F(Toolbar, EveryButtonHasItsPictureTooltipAndPlace)
{
    CVideoToolbarDlg& bar = NewBar();
    // The loop can only check the rows that are there. Counting them and comparing with 43
    // afterwards catches a row that was dropped from or added to the table.
    int count = 0;
    for (const TB::ButtonDef& d : TB::kButtons) {
        ++count;
        CGdipButton* b = bar.Button(d.id);
        ASSERT_NE(b, nullptr) << d.id;
        EXPECT_EQ(b->objectName().toStdString(), "id:" + std::to_string(d.id));
        // A row with image 0 names no picture to compare with.
        if (d.image) {
            EXPECT_EQ(bar.ButtonImage(d.id), d.image) << d.id;
        }
        EXPECT_EQ(bar.ButtonTooltip(d.id), d.tooltip) << d.id;
        // A negative x marks a row without a fixed place; its height, width and y are still
        // checked.
        if (d.x >= 0) {
            EXPECT_EQ(b->x(), d.x) << d.id;
        }
        EXPECT_EQ(b->y(), 10);
        EXPECT_EQ(b->height(), 22);
        EXPECT_EQ(b->width(), d.id == TB::IDC_SEP_1 || d.id == TB::IDC_SEP_2 ? 7 : 22) << d.id;
    }
    EXPECT_EQ(count, 43);
    // Pictures that were decoded, tooltips in the string table's words.
    EXPECT_EQ(bar.ButtonTooltip(TB::IDC_BTN_LOCK), 313u);
    // Hidden by the template or the initialisation; the separators are disabled.
    for (UINT id : {1285u, 1287u, 1380u, 1381u, 1382u, 1383u, 1386u, 1387u, 1388u, 1389u, 1505u})
        EXPECT_FALSE(Shown(bar, id)) << id;
    EXPECT_FALSE(bar.Button(TB::IDC_SEP_1)->isEnabled());
    EXPECT_FALSE(bar.Button(TB::IDC_SEP_2)->isEnabled());
    // This is the picture under the default settings. The next test sets FilpMode to 1 and gets
    // 233 instead.
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_FILL), 232);
}

// Nothing is called between creating a bar and reading it, so creation alone has to choose both
// pictures and report the recording state to the host.
TEST_F(Toolbar, FillAndScheduledRecordPicturesFollowTheSettingsAndTheLastPlan)
{
    g_DispInfoSetting.FilpMode = 1;
    Devices devs;
    // One device has to exist, or the plans would have no effect; the end of the test removes it
    // to show that.
    devs.Add("Gate", "G1", "127.0.0.1", 554, 1, 0);
    RecScheme on{}, off{};
    on.OnOff = 1;
    off.OnOff = 0;
    struct Case {
        std::vector<RecScheme*> plans;
        int image;
        UINT tip;
    };
    const Case cases[] = {
        {{&on}, 330, 332},
        {{&on, &off}, 331, 318}, // only the last plan counts
        {{&off, &on}, 330, 332},
        {{}, 331, 318},
    };
    for (const Case& c : cases) {
        g_lstRecSchemeInfo.assign(c.plans.begin(), c.plans.end());
        CVideoToolbarDlg& bar = NewBar();
        EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_DEFAULTREC), c.image);
        EXPECT_EQ(bar.ButtonTooltip(TB::IDC_BTN_DEFAULTREC), c.tip);
        // The host is shared by all cases, but the expected values run 1, 0, 1, 0, so a bar that
        // failed to call SetRecordAll would leave the previous case's value and fail.
        EXPECT_EQ(host.recordAll, c.image == 330 ? 1 : 0);
        EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_FILL), 233);
    }
    // No devices: nothing records whatever the plan says.
    devs.Clear();
    g_lstRecSchemeInfo.assign({&on});
    EXPECT_EQ(NewBar().ButtonImage(TB::IDC_BTN_DEFAULTREC), 331);
    // The global list holds pointers to on and off, which are locals of this test, so it must be
    // emptied before they go out of scope.
    g_lstRecSchemeInfo.clear();
}

TEST_F(Toolbar, PageButtonSets)
{
    // One bar walks through all the pages, so a button or a place left over from an earlier page
    // shows up on a later one.
    CVideoToolbarDlg& bar = NewBar();
    const UINT layouts[] = {1023, 1024, 1025, 1027, 1026, 1031, 1032, 1028, 1029, 1030, 1033, 1034};
    const UINT live[] = {1017, 1018, 1019, 1020, 1021, 1022, 1374, 1281, 1282, 1283, 1286, 1289, 1288, 1284};
    const UINT zoom[] = {1352, 1353, 1354, 1355};

    // Live page.
    bar.SetButtonMode(0, 0);
    for (UINT id : layouts)
        EXPECT_TRUE(Shown(bar, id)) << id;
    for (UINT id : live)
        EXPECT_TRUE(Shown(bar, id)) << id;
    for (UINT id : zoom)
        EXPECT_TRUE(Shown(bar, id)) << id;
    EXPECT_FALSE(Shown(bar, TB::IDC_BTN_TVWALL));
    EXPECT_EQ(X(bar, TB::IDC_BTN_PATROL), 431);

    // TV wall: patrol at 200 and the layout dialog only.
    g_nCurPage = 4;
    // The first argument selects the TV wall set. The patrol button is in both sets but moves from
    // 431 to 200, so its place is checked as well as its visibility.
    bar.SetButtonMode(1, 0);
    for (UINT id : layouts)
        EXPECT_FALSE(Shown(bar, id));
    for (UINT id : zoom)
        EXPECT_FALSE(Shown(bar, id));
    EXPECT_TRUE(Shown(bar, TB::IDC_BTN_PATROL));
    EXPECT_EQ(X(bar, TB::IDC_BTN_PATROL), 200);
    EXPECT_TRUE(Shown(bar, TB::IDC_BTN_TVWALL));
    EXPECT_FALSE(Shown(bar, TB::IDC_BTN_BROADCAST));

    // Record search: zoom tools plus the playback buttons.
    g_nCurPage = 1;
    // The arguments are the same as for the live page; the difference comes from g_nCurPage, which
    // therefore has to be set before the call.
    bar.SetButtonMode(0, 0);
    bar.ShowPlaybackButtons(1);
    for (UINT id : layouts)
        EXPECT_FALSE(Shown(bar, id));
    for (UINT id : zoom)
        EXPECT_TRUE(Shown(bar, id));
    // 1017 and 1283 belong to the live set too. That is why the return to the live page below
    // expects just the other four to be hidden.
    for (UINT id : {1380u, 1381u, 1382u, 1017u, 1383u, 1283u})
        EXPECT_TRUE(Shown(bar, id)) << id;
    EXPECT_EQ(X(bar, TB::IDC_BTN_FILL), 233);
    EXPECT_EQ(X(bar, TB::IDC_SEP_2), 299);
    EXPECT_FALSE(Shown(bar, TB::IDC_BTN_PATROL));
    EXPECT_FALSE(Shown(bar, TB::IDC_BTN_TVWALL));

    // Back to live: playback buttons gone, places restored.
    g_nCurPage = 0;
    // The playback buttons are switched off before the live set is laid out again. Fill then has
    // to go from 233 back to 497 and the second separator from 299 back to 663.
    bar.ShowPlaybackButtons(0);
    bar.SetButtonMode(0, 0);
    for (UINT id : {1380u, 1381u, 1382u, 1383u})
        EXPECT_FALSE(Shown(bar, id)) << id;
    EXPECT_EQ(X(bar, TB::IDC_BTN_FILL), 497);
    EXPECT_EQ(X(bar, TB::IDC_SEP_2), 663);
    EXPECT_TRUE(Shown(bar, TB::IDC_BTN_FULLSCREEN));

    // A patrolling picture is reset by every set change.
    bar.SetButtonImage(TB::IDC_BTN_PATROL, 238);
    // A second argument of 1 hides the live set although the page is still 0, where the same call
    // with 0 showed it.
    bar.SetButtonMode(0, 1);
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_PATROL), 240);
    for (UINT id : live)
        EXPECT_FALSE(Shown(bar, id)) << id;
}

TEST_F(Toolbar, CloudLoginPacksTheLiveButtonsWithoutStreamTalkAndBroadcast)
{
    // Must be set before the bar is created, since the packed places are checked straight after
    // creation.
    g_DispInfoSetting.LoginType = 1;
    CVideoToolbarDlg& bar = NewBar();
    // Eleven buttons stand 33 pixels apart from 233 on, so the last one is at 233 + 10 * 33 = 563.
    const std::pair<UINT, int> init[] = {{1020, 233}, {1021, 266}, {1022, 299}, {1286, 332}, {1284, 365}, {1282, 398},
                                         {1283, 431}, {1288, 464}, {1019, 497}, {1281, 530}, {1289, 563}};
    for (auto [id, x] : init)
        EXPECT_EQ(X(bar, id), x) << id;
    EXPECT_FALSE(Shown(bar, TB::IDC_BTN_STREAM));
    EXPECT_FALSE(Shown(bar, TB::IDC_BTN_BROADCAST));

    bar.SetButtonMode(0, 0);
    // Setting the mode takes 1021 out of the row and the buttons after it close the gap: 1022
    // moves from 299 to 266, and the last of the ten stands at 233 + 9 * 33 = 530.
    const std::pair<UINT, int> live[] = {{1020, 233}, {1022, 266}, {1286, 299}, {1284, 332}, {1282, 365},
                                         {1283, 398}, {1288, 431}, {1019, 464}, {1281, 497}, {1289, 530}};
    for (auto [id, x] : live) {
        EXPECT_EQ(X(bar, id), x) << id;
        EXPECT_TRUE(Shown(bar, id)) << id;
    }
    for (UINT id : {1018u, 1021u, 1374u})
        EXPECT_FALSE(Shown(bar, id)) << id;

    // Lock and unlock never give talk or broadcast back.
    Press(bar, TB::IDC_BTN_LOCK);
    // The second press asks for the login, which the host grants by default, so the bar ends up
    // unlocked.
    Press(bar, TB::IDC_BTN_LOCK);
    EXPECT_EQ(bar.IsLocked(), 0);
    EXPECT_FALSE(bar.Button(TB::IDC_BTN_TALK)->isEnabled());
    EXPECT_FALSE(bar.Button(TB::IDC_BTN_BROADCAST)->isEnabled());
    // The counter-check: unlocking did enable ordinary buttons again, so talk and broadcast are
    // off because of the cloud login and not because of the lock.
    EXPECT_TRUE(bar.Button(TB::IDC_BTN_SOUND)->isEnabled());
}

TEST_F(Toolbar, PlacementAndClockFollowTheMainWindow)
{
    struct Case {
        int screenW, layoutH, maximised;
        CRect want;
        bool clock;
    };
    // The top follows the layout height in integer arithmetic: 1080 * 52 / 768 is 73, less 1 gives
    // 72, and the bar reaches down to 112. Maximised, the right edge is 8 short of the screen
    // width, 1912 for 1920. Not maximised it is 1016, even on a 1920 screen.
    const Case cases[] = {
        {1920, 1080, 1, CRect(10, 1080 * 52 / 768 - 1, 1912, 1080 * 52 / 768 - 1 + 40), true},
        {1920, 768, 0, CRect(10, 51, 1016, 91), false},
        {1024, 768, 1, CRect(10, 51, 1016, 91), false}, // too narrow for the clock
    };
    for (const Case& c : cases) {
        g_nScreenWidth = c.screenW;
        host.layoutHeight = c.layoutH;
        CVideoToolbarDlg& bar = NewBar();
        bar.ResizeForMainWindow(c.maximised);
        // Compared by width and height, because the right and bottom of a CRect lie one past the
        // last pixel while those of a QRect lie on it.
        EXPECT_EQ(bar.geometry(), QRect(c.want.left, c.want.top, c.want.Width(), c.want.Height())) << c.screenW;
        EXPECT_EQ(bar.ClockRunning(), c.clock) << c.screenW << " " << c.maximised;
        if (c.clock) {
            // "YYYY-MM-DD HH:MM:SS"
            const std::string t = bar.ClockText();
            // ASSERT, because the checks below index into the text and a shorter one would be read
            // past its end.
            ASSERT_EQ(t.size(), 19u) << t;
            EXPECT_EQ(t[4], '-');
            EXPECT_EQ(t[10], ' ');
            EXPECT_EQ(t[13], ':');
        }
    }
}

// The clock sits right of the layout buttons in the main window's width; a
// screen just wide enough for it, or a larger font, must not put it under them.
TEST_F(Toolbar, ClockNeverLiesUnderAButtonOrOffTheBar)
{
    const struct {
        int screenW, fontPx;
        bool shown;
    } cases[] = {
        {1920, 12, true}, {1920, 20, true}, {1920, 40, false}, // taller than the bar
        {1366, 16, true}, {1280, 16, true}, {1152, 22, false}, // no room beside the buttons
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenW) + " px screen, " + std::to_string(c.fontPx) + " px font");
        g_nScreenWidth = c.screenW;
        host.layoutHeight = 768;
        // SetUp made the window 1280 wide; it follows the screen width here so that the wider
        // cases have a parent as wide as the screen they stand for.
        window.resize(c.screenW, 768);
        CVideoToolbarDlg& bar = NewBar();
        QFont font = bar.font();
        font.setPixelSize(c.fontPx);
        // The font has to be in place before the resize, so that the clock is fitted with the size
        // under test.
        bar.setFont(font);
        bar.ResizeForMainWindow(1);
        // Running and being shown are separate things: the clock runs in all these cases, and an
        // empty rectangle is how the bar says that it found no room to show it.
        ASSERT_TRUE(bar.ClockRunning());
        const QRect clock = bar.ClockRect();
        EXPECT_EQ(!clock.isEmpty(), c.shown) << clock.x() << "," << clock.width();
        if (clock.isEmpty())
            continue;
        EXPECT_TRUE(bar.rect().contains(clock)) << clock.x() << "+" << clock.width() << " of " << bar.width();
        // Goes over the bar's child widgets and not the button table, so a widget added later is
        // covered too. A clock turned into a visible child widget would overlap itself and fail
        // here.
        for (const QObject* o : bar.children()) {
            const auto* w = qobject_cast<const QWidget*>(o);
            if (w && w->isVisibleTo(&bar)) {
                EXPECT_FALSE(w->geometry().intersects(clock)) << w->objectName().toStdString();
            }
        }
    }
}

TEST_F(Toolbar, KeysAreSwallowedAndAButtonUpStopsThePtz)
{
    CVideoToolbarDlg& bar = NewBar();
    for (UINT key : {VK_ESCAPE, VK_RETURN, VK_SPACE}) {
        MSG m;
        m.message = WM_KEYDOWN;
        m.wParam = key;
        // True means that the message was consumed, so these keys go no further than the toolbar.
        EXPECT_TRUE(static_cast<CWnd&>(bar).PreTranslateMessage(&m)) << key;
    }
    MSG up;
    up.message = WM_LBUTTONUP;
    // False lets the release travel on to its target, while the host's counter shows that the
    // toolbar still used it to stop the movement.
    EXPECT_FALSE(static_cast<CWnd&>(bar).PreTranslateMessage(&up));
    EXPECT_EQ(host.stopPtz, 1);
}

TEST_F(Toolbar, LayoutsActOnTheMainGridAndStopNeedsASelectedGrid)
{
    // Both grids start with 16 panes, so a layout command that reached the extension grid by
    // mistake would change its 16.
    GridHost mainGrid(640, 480, 16);
    GridHost extGrid(640, 480, 16, 1);
    host.main = mainGrid.grid;
    host.ext = {extGrid.grid};
    CVideoToolbarDlg& bar = NewBar();

    // Stop before any pane of any grid was selected: nothing.
    host.active = nullptr;
    // The check is that the press returns at all while the active grid is null, although a main
    // grid exists.
    Press(bar, TB::IDC_BTN_STOP);

    extGrid.grid->SelectWnd(2); // the extension grid was selected last
    Press(bar, TB::IDC_BTN_4);
    EXPECT_EQ(mainGrid.grid->GetDisplayMode(), 4);
    EXPECT_EQ(extGrid.grid->GetDisplayMode(), 16);
    Press(bar, TB::IDC_BTN_64);
    EXPECT_EQ(mainGrid.grid->GetDisplayMode(), 64);

    // Zoom tools: the grids and the record search page, or the map.
    const std::pair<UINT, int> tools[] = {{1352, 0}, {1353, 3}, {1354, 1}, {1355, 2}};
    for (auto [id, mode] : tools) {
        Press(bar, id);
        EXPECT_EQ(host.zoomMode, mode);
        EXPECT_EQ(host.searchMouseMode, mode);
    }
    g_nCurPage = 5;
    Press(bar, TB::IDC_BTN_ZOOMIN);
    EXPECT_EQ(host.mapZoomMode, 1);
    g_nCurPage = 0;
}

TEST_F(Toolbar, StopAllAsksOnlyWithVideoAndConfirmationStopsEveryGrid)
{
    CVideoToolbarDlg& bar = NewBar();
    GridHost mainGrid(640, 480, 4);
    host.main = mainGrid.grid;
    Press(bar, TB::IDC_BTN_STOPALL);
    EXPECT_FALSE(box.isVisible()) << "asked with nothing playing";

    Devices devs;
    DeviceInfo* d = devs.Add("Gate", "G1", "127.0.0.1", 1, 1, 0);
    // Puts the device into pane 1, the pane that is examined after the confirmation. A result of 0
    // is success; without it there would be nothing to stop and the box would stay hidden.
    ASSERT_EQ(mainGrid.grid->AddWatch(1, d, 0, 0, 0, 1, 0, 0), 0);
    Press(bar, TB::IDC_BTN_STOPALL);
    ASSERT_TRUE(box.isVisible());
    EXPECT_EQ(box.GetMode(), CResMsgDlg::MODE_STOP_ALL_VIDEO);
    EXPECT_EQ(BoxText(), "Are you sure to close all surveillance video?");

    // Other pictures are set first, so the 176 and 177 expected below prove a reset and not just
    // an untouched start.
    bar.SetButtonImage(TB::IDC_BTN_SOUND, 212);
    bar.SetButtonImage(TB::IDC_BTN_TALK, 211);
    // The press above did no more than ask. The stopping happens in this handler, which the test
    // calls directly in place of answering the box.
    bar.OnStopAllConfirmed();
    EXPECT_FALSE(mainGrid.grid->GetPane(1)->IsWatching());
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_SOUND), 176);
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_TALK), 177);
}

TEST_F(Toolbar, LockDisablesAndACancelledUnlockKeepsItLocked)
{
    GridHost mainGrid(640, 480, 4);
    host.main = mainGrid.grid;
    CVideoToolbarDlg& bar = NewBar();
    Press(bar, TB::IDC_BTN_LOCK);
    EXPECT_EQ(bar.IsLocked(), 1);
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_LOCK), 279);
    EXPECT_FALSE(mainGrid.grid->isEnabled());
    EXPECT_FALSE(host.lockedWindowsEnabled);
    EXPECT_FALSE(bar.Button(TB::IDC_BTN_16)->isEnabled());
    // The lock button has to stay enabled, as it is also the way to unlock.
    EXPECT_TRUE(bar.Button(TB::IDC_BTN_LOCK)->isEnabled());
    // Locking is free; the login is asked for on the way back, where the count goes from 0 to 1.
    EXPECT_EQ(host.unlockAsked, 0);

    // A refused login must leave everything as it was: the bar still locked and the grid still
    // disabled.
    host.unlockOk = false;
    Press(bar, TB::IDC_BTN_LOCK);
    EXPECT_EQ(host.unlockAsked, 1);
    EXPECT_EQ(bar.IsLocked(), 1);
    EXPECT_FALSE(mainGrid.grid->isEnabled());

    host.unlockOk = true;
    Press(bar, TB::IDC_BTN_LOCK);
    EXPECT_EQ(bar.IsLocked(), 0);
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_LOCK), 280);
    EXPECT_TRUE(mainGrid.grid->isEnabled());
    EXPECT_TRUE(host.lockedWindowsEnabled);
    EXPECT_TRUE(bar.Button(TB::IDC_BTN_16)->isEnabled());
}

TEST_F(Toolbar, ScheduledRecordNeedsTheRecordRight)
{
    CVideoToolbarDlg& bar = NewBar();
    // Changed after the bar was created, and switched back between the presses, so the right has
    // to be looked up on each press and not remembered.
    host.recordRight = false;
    Press(bar, TB::IDC_BTN_DEFAULTREC);
    EXPECT_EQ(host.defaultRec, 0);
    EXPECT_EQ(BoxText(), "Without record management permission,please contact administrator!");
    host.recordRight = true;
    Press(bar, TB::IDC_BTN_DEFAULTREC);
    EXPECT_EQ(host.defaultRec, 1);
}

// Adds a private configuration directory and a device control whose calls can be read from the
// journal, so a broadcast starts from a member file written by the test.
class ToolbarBroadcast : public Toolbar {
protected:
    void SetUp() override
    {
        Toolbar::SetUp();
        SetConfigDir(dir.path().toStdString() + "/");
        savedAux = g_pAuxPtzCtrl;
        // The global now points into this fixture, so TearDown must put the old pointer back
        // before devs is destroyed.
        g_pAuxPtzCtrl = &devs.aux;
    }
    void TearDown() override
    {
        g_pAuxPtzCtrl = savedAux;
        SetConfigDir("");
        Toolbar::TearDown();
    }
    // Has to run before LoadBroadcastInfo, which reads the file. The stream is closed on return,
    // so the content is complete by then. Ids and names are written without escaping and must not
    // contain XML special characters.
    void WriteMembers(const char* audio, const std::vector<std::pair<std::string, std::string>>& members)
    {
        std::ofstream f(dir.path().toStdString() + "/BroadcastInfo.xml");
        f << "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<BroadcastList audio=\"" << audio << "\">\n";
        for (const auto& [id, name] : members)
            f << "<DevInfo DevId=\"" << id << "\" DevName=\"" << name << "\" />\n";
        f << "</BroadcastList>\n";
    }
    QTemporaryDir dir;
    Journal journal;
    Devices devs;
    CAuxPtzCtrl* savedAux = nullptr;
};

TEST_F(ToolbarBroadcast, StartsWithOnlineMembersAndStopsResettingThem)
{
    DeviceInfo* gate = devs.Add("Gate", "G1", "127.0.0.1", 1, 1, 0);
    DeviceInfo* yard = devs.Add("Yard", "Y1", "127.0.0.1", 1, 1, 0);
    // Both devices are in the member file, but Yard is offline, so a single add call with Gate's
    // id 11 is expected.
    yard->Online = 0;
    gate->AuxPtzId = 11;
    yard->AuxPtzId = 12;
    WriteMembers("0", {{"G1", "Gate"}, {"Y1", "Yard"}});
    CDlgBroadcast page;
    ASSERT_TRUE(page.Create(CDlgBroadcast::IDD));
    page.LoadBroadcastInfo();
    host.broadcast = &page;
    const int format = page.GetAudioFormat();
    CVideoToolbarDlg& bar = NewBar();

    Press(bar, TB::IDC_BTN_BROADCAST);
    EXPECT_EQ(bar.m_bBroadcasting, 1);
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_BROADCAST), 968);
    auto start = journal.Calls("CAuxPtzCtrl::StartBroadcast");
    ASSERT_EQ(start.size(), 1u);
    // The expected arguments follow the format the page reports, so the test holds for either one.
    const std::vector<std::string> want =
        format == CDlgBroadcast::kFormatAAC ? std::vector<std::string>{"1", "16000", "16", "2"}
                                            : std::vector<std::string>{"0", "8000", "16", "1"};
    // Entries 2 to 5 of the record are the four format arguments; the end iterator lies one past
    // the last.
    EXPECT_EQ(std::vector<std::string>(start[0].begin() + 2, start[0].begin() + 6), want);
    auto added = journal.Calls("CAuxPtzCtrl::AddBroadcastDevice");
    ASSERT_EQ(added.size(), 1u) << "the offline member is not added";
    EXPECT_EQ(added[0][2], "11");
    EXPECT_EQ(gate->BroadcastState, 1);

    // While it runs, talk and sound are refused.
    Press(bar, TB::IDC_BTN_TALK);
    EXPECT_EQ(BoxText(), "Ongoing radio, turn off and then operate");

    // Emptied here so that the counts below belong to the stopping press alone.
    journal.Reset();
    Press(bar, TB::IDC_BTN_BROADCAST);
    EXPECT_EQ(bar.m_bBroadcasting, 0);
    EXPECT_EQ(bar.ButtonImage(TB::IDC_BTN_BROADCAST), 967);
    EXPECT_EQ(journal.Calls("CAuxPtzCtrl::StartBroadcast").size(), 1u) << "made on the stopping press too";
    EXPECT_EQ(journal.Calls("CAuxPtzCtrl::StopBroadcast").size(), 1u);
    EXPECT_EQ(journal.Calls("CAuxPtzCtrl::AddBroadcastDevice").size(), 0u);
    EXPECT_EQ(gate->BroadcastState, 0);
}

TEST_F(ToolbarBroadcast, RefusalsChangeNothing)
{
    CVideoToolbarDlg& bar = NewBar();
    // No page, or no member still in the device list.
    Press(bar, TB::IDC_BTN_BROADCAST);
    EXPECT_EQ(BoxText(), "Please add the equipment to be broadcast");
    // Z9 is in the file but not in the device list, so the page has a member without a device
    // behind it.
    WriteMembers("0", {{"Z9", "Gone"}});
    CDlgBroadcast page;
    ASSERT_TRUE(page.Create(CDlgBroadcast::IDD));
    page.LoadBroadcastInfo();
    host.broadcast = &page;
    Press(bar, TB::IDC_BTN_BROADCAST);
    EXPECT_EQ(BoxText(), "Please add the equipment to be broadcast");
    EXPECT_EQ(bar.m_bBroadcasting, 0);
    EXPECT_TRUE(journal.Calls("CAuxPtzCtrl::StartBroadcast").empty());
}

// What the device supervision shows of a talk answer: the grid's pane marks
// and its message box.
class TalkShown : public NoDeviceServices {
public:
    int GridSetSpeakStatus(int grid, const char* key, int on) override
    {
        shown.push_back("pane " + std::to_string(grid) + " " + key + " " + std::to_string(on));
        return 0; // a pane of the main grid shows the device
    }
    void ShowMsg(int owner, int grid, unsigned id) override
    {
        shown.push_back("msg " + std::to_string(owner) + " " + std::to_string(grid) + " " + std::to_string(id));
    }
    // Hands over what has gathered and leaves the list empty, so each check sees just what
    // happened since the one before.
    std::vector<std::string> Take() { return std::exchange(shown, {}); }
    std::vector<std::string> shown;
};

// The page's view of the main window: the toolbar's flag and button.
class PageServices : public NoBroadcastServices {
public:
    // Keeps a reference, so the services must be unhooked before the bar is destroyed.
    explicit PageServices(CVideoToolbarDlg& bar) : bar(bar) {}
    CAuxPtzCtrl* AuxPtzCtrl() override { return g_pAuxPtzCtrl; }
    bool IsBroadcastRunning() override { return bar.m_bBroadcasting != 0; }
    // Leaves the toolbar as its own stopping press does: flag 0 and picture 967.
    void SetBroadcastStopped() override
    {
        bar.m_bBroadcasting = 0;
        bar.SetButtonImage(TB::IDC_BTN_BROADCAST, 967);
    }
    CVideoToolbarDlg& bar;
};

// However a broadcast ends for a member, before or after the member answered
// it, the member's next talk is a talk: a refusal says "speak failed" and
// takes the pane's talk mark off, an acceptance puts it on.
TEST_F(ToolbarBroadcast, EveryEndLeavesTheMembersNextTalkATalk)
{
    enum Way { kPage, kToolbar, kMemberLost };
    struct Case {
        Way way;
        bool answered;      // the member confirmed the broadcast before it ended
        bool refusedFirst;  // the order of the two talks after it
    };
    std::vector<Case> cases;
    // Three ways to end, each with and without an answer and with both orders of the talks: 3 * 2
    // * 2 = 12 cases.
    for (Way way : {kPage, kToolbar, kMemberLost})
        for (bool answered : {true, false})
            for (bool refusedFirst : {true, false})
                cases.push_back({way, answered, refusedFirst});
    // A refusal shows two things in this order, the mark taken off the pane and then the message;
    // an acceptance shows the mark alone.
    const std::vector<std::string> refused{"pane 0 Gate 0", "msg 3 0 272"}, accepted{"pane 0 Gate 1"};
    constexpr int32_t kGateId = 61; // unknown to the device control: no answer of its own
    TalkShown shown;
    SetDeviceServices(&shown);
    WriteMembers("1", {{"G1", "Gate"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.way == kPage ? "page" : c.way == kToolbar ? "toolbar" : "member lost") +
                     (c.answered ? ", answered" : ", not answered") +
                     (c.refusedFirst ? ", refused talk first" : ", accepted talk first"));
        devs.Clear();
        // A new device for each case, so no broadcast or talk state is carried over from the case
        // before.
        DeviceInfo* gate = devs.Add("Gate", "G1", "127.0.0.1", 1, 1, 0);
        gate->AuxPtzId = kGateId;
        DevListChanged();
        CDlgBroadcast page;
        ASSERT_TRUE(page.Create(CDlgBroadcast::IDD));
        page.LoadBroadcastInfo();
        page.RefreshBroadcastTree();
        host.broadcast = &page;
        bars.clear();
        CVideoToolbarDlg& bar = NewBar();
        PageServices pageServices(bar);
        SetBroadcastServices(&pageServices);

        Press(bar, TB::IDC_BTN_BROADCAST);
        ASSERT_EQ(bar.m_bBroadcasting, 1);
        ASSERT_EQ(gate->BroadcastState, 1);
        if (c.answered) {
            // The same talk answer means different things by state. While the member waits at 1 it
            // confirms the broadcast and moves it to 2; after the broadcast it has to count as a
            // talk.
            OnDevStatusResponse(kGateId, kDevEvTalkOk);
            ASSERT_EQ(gate->BroadcastState, 2);
            ASSERT_EQ(gate->pRtspEvent1->GetBroadcastStatus(), 1);
        }
        EXPECT_TRUE(shown.Take().empty()) << "a broadcast answer touches no pane";

        switch (c.way) {
        case kPage:
            page.OnBnClickedOk();
            EXPECT_EQ(bar.m_bBroadcasting, 0);
            break;
        case kToolbar:
            Press(bar, TB::IDC_BTN_BROADCAST);
            EXPECT_EQ(bar.m_bBroadcasting, 0);
            break;
        case kMemberLost:
            OnDevStatusResponse(kGateId, kDevEvLost);
            // The member logs in again, so the talks that follow go to a device that is back. The
            // toolbar's flag is not checked here, since losing a member is not a stop of the
            // broadcast.
            OnDevStatusResponse(kGateId, kDevEvLoggedIn);
            break;
        }
        EXPECT_EQ(gate->BroadcastState, 0);
        EXPECT_EQ(gate->pRtspEvent1->GetBroadcastStatus(), 0);
        EXPECT_EQ(gate->pRtspEvent2->GetBroadcastStatus(), 0);
        // Throws away whatever the ending itself displayed, so the lists compared below hold the
        // talk answers alone.
        shown.Take();

        // Both answers are given in either order, so whichever comes first must not leave
        // something behind that changes how the second is taken.
        for (bool refusal : {c.refusedFirst, !c.refusedFirst}) {
            OnDevStatusResponse(kGateId, refusal ? kDevEvTalkFailed : kDevEvTalkOk);
            EXPECT_EQ(shown.Take(), refusal ? refused : accepted) << (refusal ? "a refused talk" : "an accepted talk");
        }
        EXPECT_EQ(gate->BroadcastState, 0);

        // The services and the page are locals of this round, so the global and the host let go of
        // them before they are destroyed. The main toolbar pointer is cleared as well, because its
        // bar goes with bars.clear().
        SetBroadcastServices(nullptr);
        host.broadcast = nullptr;
        bars.clear();
        host.mainBar = nullptr;
    }
    SetDeviceServices(nullptr);
}

} // namespace
