// The video grid: pane geometry per layout, selection and its frame, zoom and
// full screen, keys, placement in a free pane, range refusal, recovery entries
// out of range, grid-wide talk rules, folders and PTZ dispatch.
#include "liveview/video_manager_dlg.h"

#include "core/app_init.h"
#include "core/helpers.h"
#include "platform/clock.h"
#include "liveview/video_wnd_coord.h"
#include "tests/liveview/liveview_test_util.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using qelmtest::kStateWaitMs;

using namespace lvtest;

// Drives a grid through its own calls, mouse messages and key clicks, then checks the pane
// widgets, what the host was told and the journal of control calls. GridGeometry compares the
// panes with the cells of CVideoWndCoord at two sizes. GridTest gives each test a fresh 800 x 600
// grid of sixteen panes, so a cell is 200 x 150, on a screen set to 1024 x 768. The device list,
// the saved pane entries and the display settings are globals, which the fixture's TearDown resets
// between tests.
MSG Msg(UINT m)
{
    MSG msg;
    msg.message = m;
    return msg;
}

struct SizeCase {
    int w, h;
};
// GoogleTest finds this by argument type and prints a failing parameter as 1024x768 instead of raw
// bytes.
inline void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.w << "x" << c.h;
}

class GridGeometry : public ::testing::TestWithParam<SizeCase> {};

// One grid goes through all the layouts in turn, so each pass also tests the change from the
// layout before. The expected cells come from CVideoWndCoord, so this checks that the panes follow
// that calculation, not the calculation itself.
TEST_P(GridGeometry, PanesFollowTheLayoutCells)
{
    const SizeCase s = GetParam();
    Host host;
    GridHost gh(s.w, s.h, 16);
    CVideoManagerDlg& g = *gh.grid;
    for (int layout : CVideoWndCoord::kLayouts) {
        // Layout 1 shows the selected pane, so pane 0 must be selected for cell 0 to be its place.
        g.SelectWnd(0);
        g.SetDisplayMode(layout, 0, 0);
        EXPECT_EQ(g.GetShownCount(), layout);
        CVideoWndCoord coord(0, 0, s.w, s.h, static_cast<uint32_t>(layout));
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* p = g.GetPane(i);
            ASSERT_NE(p, nullptr);
            if (i >= layout) {
                EXPECT_FALSE(p->isVisible()) << layout << " " << i;
                continue;
            }
            CVideoWndCoord::Cell c{};
            coord.GetCell(i, &c);
            EXPECT_EQ(p->geometry(), QRect(c.x, c.y, c.w, c.h)) << layout << " pane " << i;
            EXPECT_TRUE(p->isVisible() || layout == 1) << layout << " " << i;
            // The render area leaves a 2-pixel band on each side for the selection frame: a 256 x
            // 192 cell leaves 252 x 188.
            EXPECT_EQ(p->GetRenderArea()->geometry(), QRect(2, 2, c.w - 4, c.h - 4));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, GridGeometry, ::testing::Values(SizeCase{1920, 1080}, SizeCase{1024, 768}));

class GridTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Full screen takes its size from these globals, so the expected rectangles do not depend
        // on the real display.
        g_nScreenWidth = 1024;
        g_nScreenHeight = 768;
        gh = std::make_unique<GridHost>(800, 600, 16);
        host.main = gh->grid;
    }
    void TearDown() override
    {
        // The grid goes first, while the sinks its panes watch through still exist. The globals
        // are then reset so that no saved pane or layout reaches the next test.
        gh.reset();
        devs.Clear();
        g_lstSurStatus.clear();
        g_DispInfoSetting = DispInfoSetting{};
    }
    CVideoManagerDlg& G() { return *gh->grid; }
    void Dbl(int i)
    {
        // Calls the grid's handler directly with the pane number; no Qt mouse event is involved,
        // so the pane need not be visible or under a cursor.
        MSG m = Msg(WM_LBUTTONDBLCLK);
        G().OnWndMouseMsg(&m, i);
    }
    void Click(int i)
    {
        MSG m = Msg(WM_LBUTTONDOWN);
        G().OnWndMouseMsg(&m, i);
    }
    // A watching pane on a device nobody serves.
    DeviceInfo* Dev(const char* name)
    {
        // The name doubles as the device id, so a test can use the same string for calls that look
        // a device up by either.
        return devs.Add(name, name, "127.0.0.1", 1, 1, 0);
    }
    // Declared first so that the journal variable is set before Devices creates its controls, and
    // stays set until they are gone.
    Journal journal;
    Host host;
    Devices devs;
    std::unique_ptr<GridHost> gh;
};

TEST_F(GridTest, OnlyKeyMessagesCountAsAltF4)
{
    // Bit 29 of lParam is the Alt state in Windows key messages. VK_F4 is 0x73, which is 115, so a
    // message of another kind can carry both values by chance; the message number has to be
    // checked as well.
    const LPARAM alt = LPARAM(1) << 29;
    struct Case {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        BOOL consumed;
    } cases[] = {
        {"Alt+F4", WM_KEYDOWN, VK_F4, alt, TRUE},
        {"Alt+F4 as a system key", WM_SYSKEYDOWN, VK_F4, alt, TRUE},
        {"F4 alone", WM_KEYDOWN, VK_F4, 0, FALSE},
        // A posted answer from device handle 115 whose heap text has bit 29.
        {"posted message with 115 and bit 29", WM_USER + 5100, 115, alt | 0x1000, FALSE},
    };
    for (const Case& c : cases) {
        MSG msg{};
        msg.hwnd = G().m_hWnd;
        msg.message = c.message;
        msg.wParam = c.wParam;
        msg.lParam = c.lParam;
        EXPECT_EQ(static_cast<CWnd&>(G()).PreTranslateMessage(&msg), c.consumed) << c.what;
    }
}

TEST_F(GridTest, SelectionFrameIsRedOnlyOnTheSelectedPane)
{
    Click(3);
    EXPECT_EQ(G().GetSelectedIndex(), 3);
    EXPECT_EQ(host.active, &G());
    const QImage sel = G().GetPane(3)->grab().toImage();
    const QImage other = G().GetPane(2)->grab().toImage();
    // Rows 0 and 1 belong to the frame band and row 2 is the first of the render area, black while
    // nothing plays. Sampling 1 and 2 therefore pins the frame's thickness as well as its colour.
    EXPECT_EQ(sel.pixelColor(sel.width() / 2, 1), QColor(255, 0, 0));
    EXPECT_EQ(sel.pixelColor(sel.width() / 2, sel.height() - 1), QColor(255, 0, 0));
    EXPECT_EQ(sel.pixelColor(sel.width() - 1, sel.height() / 2), QColor(255, 0, 0));
    EXPECT_EQ(sel.pixelColor(0, sel.height() / 2), QColor(255, 0, 0));
    EXPECT_EQ(sel.pixelColor(sel.width() / 2, 2), QColor(0, 0, 0));
    EXPECT_EQ(other.pixelColor(other.width() / 2, 1), QColor(0xEC, 0xE9, 0xD8));
}

TEST_F(GridTest, LayoutChangesAndTheSelection)
{
    // Pane 12 does not exist among four, so the selection falls back to 0, and going back to
    // sixteen panes does not bring 12 back.
    Click(12);
    G().SetDisplayMode(4, 0, 0);
    EXPECT_EQ(G().GetSelectedIndex(), 0);
    G().SetDisplayMode(16, 0, 0);
    EXPECT_EQ(G().GetSelectedIndex(), 0);
    // The current layout again does nothing; a forced one lays out anew.
    G().GetPane(3)->MoveVideoWnd(0, 0, 10, 10);
    G().SetDisplayMode(16, 0, 0);
    // The width of 10 set by hand serves as a marker: had the panes been laid out again it would
    // be 800 / 4 = 200, as after the forced call below.
    EXPECT_EQ(G().GetPane(3)->geometry().width(), 10);
    G().SetDisplayMode(16, 0, 1);
    EXPECT_EQ(G().GetPane(3)->geometry().width(), 200);
    // A value that is no layout is only stored.
    G().SetDisplayMode(7, 0, 0);
    EXPECT_EQ(G().GetDisplayMode(), 7);
    // The stored mode and the number of panes shown can differ: the mode reads 7 while the sixteen
    // panes stay as they were.
    EXPECT_EQ(G().GetShownCount(), 16);
    // Layout 1 keeps the selection and shows that pane alone.
    G().SetDisplayMode(16, 0, 0);
    Click(5);
    G().SetDisplayMode(1, 0, 0);
    EXPECT_EQ(G().GetSelectedIndex(), 5);
    EXPECT_TRUE(G().GetPane(5)->isVisible());
    EXPECT_FALSE(G().GetPane(0)->isVisible());
    EXPECT_EQ(G().GetPane(5)->geometry(), QRect(0, 0, 800, 600));
}

TEST_F(GridTest, DoubleClickZoomsInsideTheGridAndBack)
{
    Dbl(6);
    EXPECT_TRUE(G().IsZoomed());
    EXPECT_EQ(G().GetShownCount(), 1);
    EXPECT_EQ(G().GetSelectedIndex(), 6);
    EXPECT_EQ(G().GetPane(6)->geometry(), QRect(0, 0, 800, 600));
    EXPECT_FALSE(G().GetPane(0)->isVisible());
    Dbl(6);
    EXPECT_FALSE(G().IsZoomed());
    EXPECT_EQ(G().GetShownCount(), 16);
    // Pane 6 of a 4 x 4 layout is in column 6 % 4 = 2 and row 6 / 4 = 1, hence 2 * 200 = 400 and 1
    // * 150 = 150.
    EXPECT_EQ(G().GetPane(6)->geometry(), QRect(400, 150, 200, 150));
    // A layout while zoomed lays out normally.
    Dbl(2);
    // Sixteen was the layout before the zoom too, yet the call is not skipped as a repeat: it has
    // to end the zoom and show the hidden panes.
    G().SetDisplayMode(16, 0, 0);
    EXPECT_FALSE(G().IsZoomed());
    EXPECT_EQ(G().GetPane(2)->geometry(), QRect(400, 0, 200, 150));
    EXPECT_TRUE(G().GetPane(9)->isVisible());
}

TEST_F(GridTest, FullScreenStates)
{
    // One pane: a double click enters full screen, the next leaves.
    G().SetDisplayMode(1, 0, 0);
    Dbl(0);
    EXPECT_TRUE(G().IsFullScreen());
    EXPECT_EQ(G().GetCurrentRect(), CRect(0, 0, 1024, 768));
    EXPECT_EQ(G().geometry(), QRect(0, 0, 1024, 768));
    Dbl(0);
    EXPECT_FALSE(G().IsFullScreen());
    // Leaving full screen must also put the grid back under its old parent, or its geometry would
    // no longer be relative to the test window.
    EXPECT_EQ(G().parentWidget(), &gh->window);
    EXPECT_EQ(G().geometry(), QRect(0, 0, 800, 600));

    // Sixteen panes in full screen: double click zooms, the next restores.
    G().SetDisplayMode(16, 0, 0);
    G().SwitchFullScreen();
    ASSERT_TRUE(G().IsFullScreen());
    // Sixteen cells of 1024 x 768 are 256 x 192 each; pane 15 is in column 3 and row 3, so it
    // starts at 768, 576.
    EXPECT_EQ(G().GetPane(15)->geometry(), QRect(768, 576, 256, 192));
    Dbl(9);
    EXPECT_TRUE(G().IsZoomedInFullScreen());
    EXPECT_EQ(G().GetPane(9)->geometry(), QRect(0, 0, 1024, 768));
    Dbl(9);
    EXPECT_FALSE(G().IsZoomedInFullScreen());
    EXPECT_EQ(G().GetShownCount(), 16);

    // Enter, Alt+F4 do nothing; Esc leaves full screen.
    G().GetPane(9)->setFocus();
    // The keys are sent to a pane, not to the grid, so this also covers their way from the focused
    // pane to the grid.
    QTest::keyClick(G().GetPane(9), Qt::Key_Return);
    QTest::keyClick(G().GetPane(9), Qt::Key_F4, Qt::AltModifier);
    EXPECT_TRUE(G().IsFullScreen());
    EXPECT_TRUE(G().isVisible());
    QTest::keyClick(G().GetPane(9), Qt::Key_Escape);
    EXPECT_FALSE(G().IsFullScreen());
    EXPECT_EQ(G().geometry(), QRect(0, 0, 800, 600));

    // Entering full screen while zoomed inside the grid shows that pane alone.
    Dbl(4);
    ASSERT_TRUE(G().IsZoomed());
    G().SwitchFullScreen();
    EXPECT_EQ(G().GetDisplayMode(), 1);
    EXPECT_EQ(G().GetPane(4)->geometry(), QRect(0, 0, 1024, 768));
    // Entering turned the zoom into layout 1, and leaving does not undo that: the sixteen panes do
    // not come back by themselves.
    G().SwitchFullScreen();
    EXPECT_EQ(G().GetDisplayMode(), 1);
}

TEST_F(GridTest, TheGridStaysWhereItPutItself)
{
    G().move(50, 60);
    // Events run here so that a correction made in answer to the move has happened before the
    // geometry is read.
    Pump(10);
    EXPECT_EQ(G().geometry(), QRect(0, 0, 800, 600));
    G().ResizeForMainWindow(0);
    const int top = 768 * 52 / 768 + 39;
    EXPECT_EQ(G().GetNormalRect(), CRect(235, top, 1016, 758));
    // The grid is 1016 - 235 = 781 wide, so a cell is 781 / 4 = 195 and the last pane ends at 780,
    // one pixel short of the edge. QRect::right() is the last pixel inside, hence the + 1.
    EXPECT_EQ(G().GetPane(15)->geometry().right() + 1, (1016 - 235) / 4 * 4);
}

TEST_F(GridTest, PlacementSearchesAFreePaneFromTheSelectedOne)
{
    // Panes 5 (selected) busy, 0-4 free: the device goes to pane 6.
    ASSERT_EQ(G().AddWatch(5, Dev("A"), 1, 0, 0, 1, 0, 1), 0);
    ASSERT_EQ(G().GetSelectedIndex(), 5);
    // Asks for pane 5 again, now with 1 as the fourth argument. The search runs upwards from
    // there, and the selection moves to the pane it finds.
    ASSERT_EQ(G().AddWatch(5, Dev("B"), 1, 1, 0, 1, 0, 1), 0);
    EXPECT_TRUE(G().GetPane(6)->IsWatching());
    EXPECT_STREQ(G().GetPane(6)->DevCopy().DevName, "B");
    EXPECT_STREQ(G().GetPane(5)->DevCopy().DevName, "A");
    EXPECT_EQ(G().GetSelectedIndex(), 6);
    // Recover entries were saved for both.
    EXPECT_EQ(g_lstSurStatus.size(), 2u);
    // Range check: outside the layout, nothing happens.
    EXPECT_EQ(G().AddWatch(16, Dev("C"), 1, 0, 0, 1, 1, 1), -100);
    // Pane 16 exists as an object, since the grid creates kPaneCount panes whatever the layout,
    // but a layout of sixteen ends at index 15. The refusal must come before the pane or the
    // selection is touched.
    EXPECT_FALSE(G().GetPane(16)->IsWatching());
    EXPECT_EQ(G().GetSelectedIndex(), 6);
}

TEST_F(GridTest, PlayingAShownDeviceInASmallLayoutClearsItsPaneAndAsksForTheMainStream)
{
    G().SetDisplayMode(4, 0, 0);
    DeviceInfo* d = devs.Add("Cam", "Cam", "127.0.0.1", 1, 1, 0, "cif");
    ASSERT_EQ(G().AddWatch(2, d, 1, 0, 0, 1, 0, 0), 0);
    // Drops the opening of pane 2, so the counts below belong to the second AddWatch alone: one
    // stream closed and one opened.
    journal.Reset();
    ASSERT_EQ(G().AddWatch(0, d, 1, 0, 0, 1, 0, 1), 0);
    EXPECT_FALSE(G().GetPane(2)->IsWatching());
    EXPECT_TRUE(G().GetPane(0)->IsWatching());
    const auto add = journal.Calls("StreamPullControl::AddStream");
    ASSERT_EQ(add.size(), 1u);
    // Fields 0 and 1 are the kind and the name, so field 2 is the first argument, the stream's
    // URL. The size is asserted first because an empty result would make this index invalid.
    EXPECT_EQ(add[0][2], "rtsp://127.0.0.1:1/mpeg4");
    EXPECT_EQ(journal.Calls("StreamPullControl::DelStream").size(), 1u);
}

TEST_F(GridTest, RecoveryEntriesOutOfRangeAreSkipped)
{
    DeviceInfo* d = Dev("A");
    // The first two pairs have a pane number outside the grid with a good layout; the last two
    // have a good pane with a value that is no layout.
    for (auto [wnd, mode] : {std::pair{70, 16}, {-1, 16}, {3, 7}, {3, 100}}) {
        SurStauts s{};
        // Id and name match a listed device, so the pane number or the layout alone is what keeps
        // the entry from opening.
        qelm::CopyBounded(s.DevId, sizeof s.DevId, d->DevId);
        qelm::CopyBounded(s.DevName, sizeof s.DevName, d->DevName);
        s.WndNo = wnd;
        s.DispMode = mode;
        g_lstSurStatus.push_back(s);
    }
    EXPECT_EQ(G().RecoverSurveillance(), 0);
    for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
        EXPECT_FALSE(G().GetPane(i)->IsWatching()) << i;
    // A stored layout that is none of the twelve saves within the 64 panes.
    G().SetDisplayMode(100, 0, 0);
    EXPECT_EQ(G().SaveSurStatus(), 0);
}

TEST_F(GridTest, RecoveryReopensOnlyThisMonitorsEntries)
{
    DeviceInfo* a = Dev("A");
    DeviceInfo* b = Dev("B");
    auto entry = [](DeviceInfo* d, int wnd, int monitor, int mode) {
        SurStauts s{};
        qelm::CopyBounded(s.DevId, sizeof s.DevId, d->DevId);
        qelm::CopyBounded(s.DevName, sizeof s.DevName, d->DevName);
        s.WndNo = wnd;
        s.MonitorNum = monitor;
        s.DispMode = mode;
        return s;
    };
    // The grid is monitor 0, so the first entry is its own and the second belongs to monitor 1.
    // The layout must become 9; a 4 would mean the other monitor's entry was used.
    g_lstSurStatus = {entry(a, 2, 0, 9), entry(b, 1, 1, 4)};
    SurStauts gone = entry(a, 3, 0, 9);
    // The id still matches device A, so this entry stays closed only if the name is compared too.
    qelm::CopyBounded(gone.DevName, sizeof gone.DevName, "Deleted");
    g_lstSurStatus.push_back(gone);
    G().RecoverSurveillance();
    EXPECT_EQ(G().GetDisplayMode(), 9);
    EXPECT_TRUE(G().GetPane(2)->IsWatching());
    EXPECT_FALSE(G().GetPane(1)->IsWatching());
    EXPECT_FALSE(G().GetPane(3)->IsWatching());
}

// The operator may fill panes in the seconds between the device tree and the
// recovery: those panes keep what the operator put there, unopened again, and
// the saves before the recovery keep the rest of the last session's panes.
TEST_F(GridTest, PanesFilledBeforeTheRecoveryStayAndTheLastSessionsOthersReopen)
{
    DeviceInfo* a = Dev("A");
    DeviceInfo* b = Dev("B");
    DeviceInfo* c = Dev("C");
    DeviceInfo* d = Dev("D");
    auto read = [](DeviceInfo* dev, int wnd) {   // an entry as read from the file
        SurStauts s{};
        qelm::CopyBounded(s.DevId, sizeof s.DevId, dev->DevId);
        qelm::CopyBounded(s.DevName, sizeof s.DevName, dev->DevName);
        s.WndNo = wnd;
        s.DispMode = 16;
        // Marks an entry that was read but not yet reopened; saves before the recovery keep such
        // entries although their panes are empty.
        s.Pending = true;
        return s;
    };
    auto saved = [] {
        std::vector<std::string> names;
        for (const SurStauts& s : g_lstSurStatus)
            names.push_back(std::string(s.DevName) + "@" + std::to_string(s.WndNo));
        // Sorted because the order of the list is not part of what is checked.
        std::sort(names.begin(), names.end());
        return names;
    };
    // Traced through: C fills pane 0, which had no entry. D takes pane 2 and replaces B's entry. E
    // takes pane 3 from A's second entry and is then stopped, which leaves neither. What remains
    // is A@1, C@0 and D@2.
    g_lstSurStatus = {read(a, 1), read(b, 2), read(a, 3)};
    ASSERT_EQ(G().AddWatch(0, c, 1, 0, 0, 1, 0, 1), 0);
    ASSERT_EQ(G().AddWatch(2, d, 1, 0, 0, 1, 0, 1), 0);         // where B was
    ASSERT_EQ(G().AddWatch(3, Dev("E"), 1, 0, 0, 1, 0, 1), 0);  // where A was, then stopped
    ASSERT_EQ(G().StopWatch(3, 1), 0);
    EXPECT_EQ(saved(), (std::vector<std::string>{"A@1", "C@0", "D@2"}));

    journal.Reset();
    EXPECT_EQ(G().RecoverSurveillance(), 0);
    EXPECT_STREQ(G().GetPane(0)->DevCopy().DevName, "C");
    EXPECT_STREQ(G().GetPane(1)->DevCopy().DevName, "A");
    EXPECT_STREQ(G().GetPane(2)->DevCopy().DevName, "D");
    EXPECT_FALSE(G().GetPane(3)->IsWatching());
    EXPECT_EQ(G().GetDisplayMode(), 16);
    EXPECT_EQ(journal.Calls("StreamPullControl::AddStream").size(), 1u) << "only A's pane opens";
    EXPECT_TRUE(journal.Calls("StreamPullControl::DelStream").empty()) << "no pane closes";
    // After the recovery a save keeps what the panes show, and only that.
    ASSERT_EQ(G().StopWatch(1, 1), 0);
    // A's entry is no longer pending once reopened, so stopping pane 1 removes it for good instead
    // of keeping it as a leftover of the last session.
    EXPECT_EQ(saved(), (std::vector<std::string>{"C@0", "D@2"}));
}

TEST_F(GridTest, OneTalkerPerGridAndOfflineRefusals)
{
    DeviceInfo* a = Dev("A");
    DeviceInfo* b = Dev("B");
    ASSERT_EQ(G().AddWatch(5, a, 0, 0, 0, 1, 0, 1), 0);
    ASSERT_EQ(G().AddWatch(2, b, 0, 0, 0, 1, 0, 1), 0);
    G().SelectWnd(5);
    G().OnSpeak();
    // OnSpeak by itself leaves the pane pending; this call plays the part of the device's answer,
    // which turns talk on and changes the button.
    G().SetSpeakStatus("A", 1);
    EXPECT_TRUE(G().GetPane(5)->IsTalkOn());
    EXPECT_EQ(host.talkImage, kImgTalkOn);
    G().SelectWnd(2);
    // Refused because pane 5 of the same grid is talking. The pane must not stay pending either,
    // or a later answer could turn it on.
    EXPECT_EQ(G().OnSpeak(), -1);
    EXPECT_FALSE(G().GetPane(2)->IsTalkPending());
    EXPECT_EQ(G().OnStopSpeak("A"), 0);
    G().SetSpeakStatus("A", 0);
    EXPECT_FALSE(G().GetPane(5)->IsTalkOn());
    EXPECT_EQ(host.talkImage, kImgTalkOff);
    G().OnSpeak();
    EXPECT_TRUE(G().GetPane(2)->IsTalkPending());
    // Ends B's pending request, so that the refusal below can come from the offline state and not
    // from a talk already under way.
    G().SetSpeakStatus("B", 0);
    EXPECT_EQ(G().OnStopSpeak("Nobody"), -1);

    b->Online = 0;
    EXPECT_EQ(G().OnSpeak(), -1);
    // Unlike OnSpeak, sound on an offline device returns 0; the refusal shows only in the sound
    // staying off.
    EXPECT_EQ(G().OnSound(), 0);
    EXPECT_FALSE(G().IsSoundOn());
}

TEST_F(GridTest, SnapshotAndRecordFolders)
{
    QTemporaryDir dir;
    host.savePath = dir.path().toStdString();
    DeviceInfo* nvr = devs.Add("NVR-A", "N1", "10.0.0.9", 1, 4, 1);
    // Shares its id and address with the recorder's record above. ManualRecordFolder is given this
    // record alone, so it must find the other one to put NVR-A in the path.
    DeviceInfo* ch = devs.Add("Channel-3", "N1", "10.0.0.9", 1, 4, 1);
    ch->CurNVRChannel = 3;
    (void)nvr;
    DeviceInfo* cam = Dev("Gate");
    const std::string base = host.savePath + "/";
    EXPECT_EQ(G().SnapshotFolder(*ch), base + "10.0.0.9/Channel-3/");
    const std::string rec = G().ManualRecordFolder(*ch);
    const std::tm now = qelm::LocalNow();
    char date[40];   // room for any int the compiler cannot rule out
    std::snprintf(date, sizeof date, "%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    EXPECT_EQ(rec, base + "NVR-A/Channel-3/" + date + "/");
    ch->nPltDev = 1;
    // With nPltDev set, the device id replaces the address as the parent folder.
    EXPECT_EQ(G().SnapshotFolder(*ch), base + "N1/Channel-3/");

    // A camera's snapshot folder has its separator and exists after a snapshot.
    EXPECT_EQ(G().SnapshotFolder(*cam), base + "Gate/");
    ASSERT_EQ(G().AddWatch(0, cam, 0, 0, 0, 1, 0, 1), 0);
    G().SelectWnd(0);
    G().SnapShot();
    // The camera delivers no picture, so the test checks the folder and not a file in it.
    EXPECT_TRUE(QDir(QString::fromStdString(base + "Gate")).exists());

    // Without a storage folder the program's Picture and Video folders are used.
    host.savePath.clear();
    EXPECT_EQ(G().SnapshotFolder(*cam), GetAppDir() + "Picture/Gate/");
    // rfind from position 0 giving 0 means the path starts with this text; the date folder after
    // it is left out of the comparison.
    EXPECT_EQ(G().ManualRecordFolder(*cam).rfind(GetAppDir() + "Video/Gate/", 0), 0u);
}

TEST_F(GridTest, KeyboardPtzGoesToTheSelectedOrEveryWatchingPane)
{
    ASSERT_EQ(G().AddWatch(0, Dev("A"), 0, 0, 0, 1, 0, 1), 0);
    ASSERT_EQ(G().AddWatch(1, Dev("B"), 0, 0, 0, 1, 0, 1), 0);
    G().SelectWnd(3);
    journal.Reset();
    G().SendPtzCmd("<xml>\n<cmd>left</cmd>\n</xml>");
    // Pane 3 is selected but watches nothing, so the command is dropped although panes 0 and 1
    // could take it.
    EXPECT_TRUE(journal.Calls("CAuxPtzCtrl::PtzControl").empty());
    G().SelectWnd(1);
    G().SendPtzCmd("<xml>\n<cmd>left</cmd>\n</xml>");
    EXPECT_EQ(journal.Calls("CAuxPtzCtrl::PtzControl").size(), 1u);
    // With this mode the selection no longer matters: both watching panes get the command, one
    // call each.
    g_DispInfoSetting.KbConfigMode = 1;
    journal.Reset();
    G().SendPtzCmd("<xml>\n<cmd>left</cmd>\n</xml>");
    EXPECT_EQ(journal.Calls("CAuxPtzCtrl::PtzControl").size(), 2u);
}

TEST_F(GridTest, KeyboardPtzFromAnotherThreadRunsOnTheUiThread)
{
    ASSERT_EQ(G().AddWatch(0, Dev("A"), 0, 0, 0, 1, 0, 1), 0);
    G().SelectWnd(0);
    journal.Reset();
    std::thread reader([this] { G().SendPtzCmd("<xml>\n<cmd>right</cmd>\n</xml>"); });
    // After the join the reader has finished, and this thread has run no events since. A command
    // carried out directly would already be in the journal, so the empty check proves it was
    // handed over.
    reader.join();
    // Nothing reached the pane from the reader's thread.
    EXPECT_TRUE(journal.Calls("CAuxPtzCtrl::PtzControl").empty());
    // WaitFor runs the event loop, which delivers the queued command; the time is an upper limit,
    // not a fixed delay.
    EXPECT_TRUE(WaitFor([&] { return journal.Calls("CAuxPtzCtrl::PtzControl").size() == 1; }, kStateWaitMs));
}

} // namespace
