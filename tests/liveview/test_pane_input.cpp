// Pane input: a locked grid swallows clicks and keys until the unlock login,
// a short click selects while a held button drags and swaps, no drag while a
// zoom tool is on, the zoom cursors are the pane's own, the context menus'
// texts, checks and states, and remote configuration on its own copy.
#include "liveview/video_wnd.h"

#include "liveview/video_manager_dlg.h"
#include "tests/liveview/liveview_test_util.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <map>

namespace {

using qelmtest::kStateWaitMs;

using namespace lvtest;

// Plays the application around the grid: answers the unlock login with a preset result, counts how
// often it was asked, and keeps a copy of each device handed over for remote configuration instead
// of opening a window.
class InputHost : public Host {
public:
    bool VerifyUnlockLogin() override
    {
        ++unlockAsked;
        return unlockOk;
    }
    bool HasUserManagerRight() override { return true; }
    void ShowRemoteConfig(const DeviceInfo& d) override { configured.push_back(d); }
    bool SetDigitalZoomMode(int mode) override
    {
        if (main)
            main->SetDigitalZoomMode(mode);
        return true;
    }
    int unlockAsked = 0;
    bool unlockOk = false;
    std::vector<DeviceInfo> configured;
};

// wParam carries the key code for key messages; global is a screen position, given where the place
// counts, as for a drop or a menu, and (0, 0) otherwise.
MSG InputMsg(UINT m, WPARAM w = 0, QPoint global = {})
{
    MSG msg;
    msg.message = m;
    msg.wParam = w;
    msg.pt.x = global.x();
    msg.pt.y = global.y();
    return msg;
}

// The message goes straight into the pane's filter through the CWnd base, with no Qt event in
// between; TRUE means the pane swallowed it. Taking m by value gives each call its own copy to
// point at.
BOOL Pre(CVideoWnd* pane, MSG m) { return static_cast<CWnd*>(pane)->PreTranslateMessage(&m); }

QPoint Centre(CVideoWnd* pane) { return pane->mapToGlobal(pane->rect().center()); }

// Texts of a menu and its popups by command id.
std::map<UINT, QAction*> Items(QMenu* menu)
{
    // Popup entries are lifted into the same map as top-level ones, while the popup's own title
    // and separators are left out. Where an id may be absent, ask count() first, because
    // operator[] would insert a null action.
    std::map<UINT, QAction*> out;
    for (QAction* a : menu->actions()) {
        if (a->menu())
            for (QAction* s : a->menu()->actions())
                out[s->data().toUInt()] = s;
        else if (!a->isSeparator())
            out[a->data().toUInt()] = a;
    }
    return out;
}

class PaneInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        gh = std::make_unique<GridHost>(800, 600, 4);
        host.main = gh->grid;
        // Pane 0 gets A on its sub-stream ("cif"), pane 1 gets B on its main stream (empty
        // resolution); pane 2 stays empty for the tests that need a pane with nothing shown.
        a = devs.Add("A", "A", "127.0.0.1", 1, 1, 0, "cif");
        b = devs.Add("B", "B", "127.0.0.1", 1, 1, 0, "");
        ASSERT_EQ(G().AddWatch(0, a, 0, 0, 0, 1, 0, 0), 0);
        ASSERT_EQ(G().AddWatch(1, b, 0, 0, 0, 1, 0, 0), 0);
    }
    void TearDown() override
    {
        // The grid goes before the records its panes watch. The globals are put back because tests
        // change the display mode, login type and page, and the next test would inherit them.
        gh.reset();
        devs.Clear();
        g_DispInfoSetting = DispInfoSetting{};
        g_nCurPage = 0;
    }
    CVideoManagerDlg& G() { return *gh->grid; }
    CVideoWnd* P(int i) { return G().GetPane(i); }

    InputHost host;
    Devices devs;
    std::unique_ptr<GridHost> gh;
    DeviceInfo* a = nullptr;
    DeviceInfo* b = nullptr;
};

TEST_F(PaneInput, LockedGridSwallowsInputUntilTheUnlockLogin)
{
    // Pane 1 is selected first so that a click leaking through to pane 0 would move the selection
    // and be seen.
    G().SelectWnd(1);
    G().LockScreen();
    for (UINT m : {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
        EXPECT_TRUE(Pre(P(0), InputMsg(m))) << m;
    EXPECT_TRUE(Pre(P(0), InputMsg(WM_KEYDOWN, 'A')));
    EXPECT_EQ(G().GetSelectedIndex(), 1) << "a click in a locked grid selected a pane";
    EXPECT_EQ(P(0)->CurrentMenu(), nullptr);
    EXPECT_EQ(host.unlockAsked, 0);

    // Esc asks for the login; a refused login keeps the lock.
    EXPECT_TRUE(Pre(P(0), InputMsg(WM_KEYDOWN, VK_ESCAPE)));
    EXPECT_EQ(host.unlockAsked, 1);
    EXPECT_TRUE(G().IsScreenLocked());
    host.unlockOk = true;
    EXPECT_TRUE(Pre(P(0), InputMsg(WM_KEYDOWN, VK_ESCAPE)));
    EXPECT_FALSE(G().IsScreenLocked());
    Pre(P(0), InputMsg(WM_LBUTTONDOWN));
    Pre(P(0), InputMsg(WM_LBUTTONUP));
    EXPECT_EQ(G().GetSelectedIndex(), 0);
}

TEST_F(PaneInput, EnterIsSwallowed)
{
    EXPECT_TRUE(Pre(P(0), InputMsg(WM_KEYDOWN, VK_RETURN)));
}

TEST_F(PaneInput, ShortClickSelectsAndAHeldButtonDragsAndSwaps)
{
    // Short: selected, no drag.
    Pre(P(1), InputMsg(WM_LBUTTONDOWN));
    EXPECT_EQ(G().GetSelectedIndex(), 1);
    EXPECT_TRUE(P(1)->IsButtonHeld());
    Pre(P(1), InputMsg(WM_LBUTTONUP));
    // Gives a drag still pending after the button-up time to start; the release must have
    // cancelled it.
    Pump(700);
    EXPECT_FALSE(P(1)->IsDragging());
    EXPECT_STREQ(P(1)->DevCopy().DevName, "B");

    // Held past the delay: the drag starts; released over pane 0, they swap.
    Pre(P(1), InputMsg(WM_LBUTTONDOWN));
    ASSERT_TRUE(WaitFor([&] { return P(1)->IsDragging() != 0; }, kStateWaitMs));
    // The drop target comes from the point in the message, so the centre of pane 0 is passed in
    // screen coordinates.
    Pre(P(1), InputMsg(WM_LBUTTONUP, 0, Centre(P(0))));
    EXPECT_FALSE(P(1)->IsDragging());
    EXPECT_STREQ(P(0)->DevCopy().DevName, "B");
    EXPECT_STREQ(P(1)->DevCopy().DevName, "A");

    // Not on another page than live.
    g_nCurPage = 1;
    Pre(P(1), InputMsg(WM_LBUTTONDOWN));
    ASSERT_TRUE(WaitFor([&] { return P(1)->IsDragging() != 0; }, kStateWaitMs));
    Pre(P(1), InputMsg(WM_LBUTTONUP, 0, Centre(P(0))));
    // Off the live page the drag still starts, but the drop changes nothing: pane 1 keeps the A it
    // got from the first swap.
    EXPECT_STREQ(P(1)->DevCopy().DevName, "A");
}

TEST_F(PaneInput, NoDragWhileZoomingAndTheCursorsAreThePanes)
{
    EXPECT_STREQ(P(2)->CursorName(), "aero_arrow.cur"); // nothing shown
    // Mode 0 comes last, so the loop also checks the way back to the arrow and ends with zoom off.
    const std::pair<int, const char*> modes[] = {{1, "big.cur"}, {2, "small.cur"}, {3, "hand.cur"}, {0, "aero_arrow.cur"}};
    for (auto [mode, file] : modes) {
        G().SetDigitalZoomMode(mode);
        EXPECT_STREQ(P(0)->CursorName(), file);
        Pre(P(0), InputMsg(WM_MOUSEMOVE));
        EXPECT_TRUE(P(0)->testAttribute(Qt::WA_SetCursor)) << file;
        EXPECT_STREQ(P(2)->CursorName(), "aero_arrow.cur");
    }
    // Nothing system-wide: the application has no override cursor.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    G().SetDigitalZoomMode(1);
    Pre(P(0), InputMsg(WM_LBUTTONDOWN));
    // With a zoom tool on, the press does not count as a held button, so there is nothing for a
    // drag to start from.
    EXPECT_FALSE(P(0)->IsButtonHeld());
    Pump(700);
    EXPECT_FALSE(P(0)->IsDragging());
    Pre(P(0), InputMsg(WM_LBUTTONUP));
    G().SetDigitalZoomMode(0);
}

TEST_F(PaneInput, MenusSpeakOfThePane)
{
    struct Case {
        const char* what;
        int pane;
        std::function<void()> before;
        bool layoutPopup;
        std::map<UINT, std::string> texts;
    };
    // The rows build on one another: FilpMode set by the second row is still 1 in the third, and
    // the third leaves the grid in full screen until the toggle after the loop.
    const Case cases[] = {
        {"sub-stream pane", 0, [] {}, true,
         {{CVideoWnd::ID_STREAM, "Display Main Stream"}, {CVideoWnd::ID_FULL_SCREEN, "Full Screen"},
          {CVideoWnd::ID_ZOOM_IN, "Zoom In"}, {CVideoWnd::ID_ZOOM_OUT, "Zoom Out"}, {CVideoWnd::ID_LAYOUT_16, "16"},
          {CVideoWnd::ID_REMOTE_CONFIG, "Remote Config"}, {CVideoWnd::ID_FULL_DISPLAY, "Full Display"}}},
        {"main-stream pane", 1, [] { g_DispInfoSetting.FilpMode = 1; }, true,
         {{CVideoWnd::ID_STREAM, "Display Sub Stream"}, {CVideoWnd::ID_FULL_DISPLAY, "Default Display"}}},
        {"full screen", 0, [this] { G().SwitchFullScreen(); }, false,
         {{CVideoWnd::ID_FULL_SCREEN, "Exit Full Screen"}, {CVideoWnd::ID_LOCK_SCREEN, "Lock Screen"}}},
    };
    for (const Case& c : cases) {
        c.before();
        Pre(P(c.pane), InputMsg(WM_RBUTTONDOWN, 0, Centre(P(c.pane))));
        QMenu* menu = P(c.pane)->CurrentMenu();
        ASSERT_NE(menu, nullptr) << c.what;
        EXPECT_EQ(G().GetSelectedIndex(), c.pane) << c.what;
        auto items = Items(menu);
        for (const auto& [id, text] : c.texts) {
            ASSERT_TRUE(items.count(id)) << c.what << " " << id;
            EXPECT_EQ(items[id]->text().toStdString(), text) << c.what << " " << id;
        }
        // The sub-menus' titles speak the table's language too.
        QStringList titles;
        for (QAction* a : menu->actions())
            if (a->menu())
                titles << a->text();
        EXPECT_TRUE(titles.contains("Digital Zoom")) << c.what << " " << titles.join(",").toStdString();
        // In full screen both the layout popup and remote configuration disappear, so one flag
        // serves for both checks.
        EXPECT_EQ(items.count(CVideoWnd::ID_LAYOUT_1) == 1, c.layoutPopup) << c.what;
        EXPECT_EQ(items.count(CVideoWnd::ID_REMOTE_CONFIG) == 1, c.layoutPopup) << c.what;
        EXPECT_TRUE(items[CVideoWnd::ID_FULL_SCREEN]->isEnabled());
        EXPECT_TRUE(items[CVideoWnd::ID_STREAM]->isVisible());
        menu->close();
    }
    G().SwitchFullScreen();

    Pre(P(0), InputMsg(WM_RBUTTONDOWN, 0, Centre(P(0))));
    auto items = Items(P(0)->CurrentMenu());
    EXPECT_TRUE(items[CVideoWnd::ID_SPEAK]->isCheckable());
    EXPECT_FALSE(items[CVideoWnd::ID_SPEAK]->isChecked());

    // A layout command acts on the pane's grid.
    items[CVideoWnd::ID_LAYOUT_9]->trigger();
    EXPECT_EQ(G().GetDisplayMode(), 9);
    P(0)->CurrentMenu()->close();
}

TEST_F(PaneInput, FurtherMonitorGreysFullScreenAndCloudHidesTheStreamItem)
{
    GridHost ext(640, 480, 4, 1);
    DeviceInfo* c = devs.Add("C", "C", "127.0.0.1", 1, 1, 0, "cif");
    ASSERT_EQ(ext.grid->AddWatch(0, c, 0, 0, 0, 1, 0, 0), 0);
    CVideoWnd* pane = ext.grid->GetPane(0);
    // Two separate causes meet here: the grid built for a further monitor greys Full Screen, and
    // LoginType 1 hides the stream item. TearDown restores LoginType.
    g_DispInfoSetting.LoginType = 1;
    Pre(pane, InputMsg(WM_RBUTTONDOWN, 0, Centre(pane)));
    auto items = Items(pane->CurrentMenu());
    EXPECT_FALSE(items[CVideoWnd::ID_FULL_SCREEN]->isEnabled());
    EXPECT_FALSE(items[CVideoWnd::ID_STREAM]->isVisible());
    pane->CurrentMenu()->close();
}

TEST_F(PaneInput, RemoteConfigurationOfAChannelGoesThroughItsRecorderOnACopy)
{
    DeviceInfo* nvr = devs.Add("Recorder", "NVR1", "127.0.0.9", 1, 4, 0);
    nvr->CurNVRChannel = 0;
    DeviceInfo* channel = devs.Add("Yard", "NVR1", "127.0.0.9", 1, 4, 0);
    // Both records share id and address and differ in name and channel; channel 0 is the recorder
    // itself, 3 one of its inputs.
    channel->CurNVRChannel = 3;
    // Writes the pane's own record directly, so the menu command is tested without opening a
    // stream.
    P(2)->DevCopy() = *channel;
    P(2)->OnMenuCommand(CVideoWnd::ID_REMOTE_CONFIG);
    ASSERT_EQ(host.configured.size(), 1u);
    EXPECT_STREQ(host.configured[0].DevName, "Recorder");
    // The pane still names its channel.
    EXPECT_STREQ(P(2)->DevCopy().DevName, "Yard");
    EXPECT_EQ(P(2)->DevCopy().CurNVRChannel, 3);

    // An ONVIF camera is configured from its web page.
    P(2)->DevCopy().OnvifDev = 1;
    P(2)->OnMenuCommand(CVideoWnd::ID_REMOTE_CONFIG);
    // Still the one entry from before: for an ONVIF device the host is not asked to open its
    // configuration.
    EXPECT_EQ(host.configured.size(), 1u);
}

} // namespace
