// The device list panel hosted in a stand-in main window, driven as a user
// drives it: layout, view buttons, search, clicks, double clicks, drags,
// right-click menus and relay requests.
#include "panel_host.h"

#include "core/recinfo.h"
#include "core/userinfo.h"
#include "res/strings.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>

#include <cstring>
#include <functional>

namespace {

using devtest::FindItem;
using devtest::PanelHost;

// Gives each test its own host window and the same starting data. Rows are clicked and dragged
// through PanelHost, which records what the panel asks of the main window as text lines, so most
// tests compare those lines, or the message shown, with literals. The device records themselves
// are global, which is why a test can change one through FindDev and see the panel act on it.
class PanelTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the panel is built, because the tests compare captions, tool tips, menu
        // entries and messages with English literals.
        SetBuiltinLanguage(ResLanguage::English);
        // The device lists and page variables are globals shared by the whole test program, so
        // they are emptied before the fixture is loaded; the other way round the fixture would be
        // lost.
        devtest::ResetAll();
        devtest::LoadFixture();
        host = std::make_unique<PanelHost>(900, 700);
        // Starts from the original grouping, the view in which a test finds groups such as Gate
        // and Default by their names.
        host->panel->OnBnClickedBtnOrigGroup();
    }
    void TearDown() override
    {
        // The window goes first: its tree was built from the global lists, so these may be emptied
        // only when no panel is left to read them.
        host.reset();
        devtest::ResetAll();
    }
    QTreeWidget* Tree() { return host->panel->Tree(); }
    std::unique_ptr<PanelHost> host;
};

TEST_F(PanelTest, LayoutAtTwoScreenSizes)
{
    // The panel runs the full height of the main window on 1080- and
    // 768-line screens.
    for (QSize size : {QSize(1920, 1080), QSize(1024, 768)}) {
        // The rectangles follow from h. With h = 1080 the buttons start at y 1057 and the tree
        // covers y 24 to 1054 (height 1031), which leaves two free pixel rows above the buttons;
        // with h = 768 the buttons start at 745 and the tree is 719 high.
        const int h = size.height();
        SCOPED_TRACE(h);
        host->resize(size);
        host->panel->MoveWindow(0, 0, 219, h);
        CDeviceListDlg* p = host->panel;
        // Two buttons of 108 pixels share the 219-pixel width: the first covers x 1 to 108, the
        // second x 110 to 217, so one column stays free on either side and one between them.
        EXPECT_EQ(p->Button(CDeviceListDlg::IDC_BTN_ORIG_GROUP)->geometry(), QRect(1, h - 23, 108, 23));
        EXPECT_EQ(p->Button(CDeviceListDlg::IDC_BTN_ONLINE_GROUP)->geometry(), QRect(110, h - 23, 108, 23));
        // The edit covers x 1 to 195 and the find button x 197 to 218, so they never overlap and
        // the button ends flush with the panel's right edge.
        EXPECT_EQ(p->SearchEdit()->geometry(), QRect(1, 1, 219 - 24, 22));
        EXPECT_EQ(p->Button(CDeviceListDlg::IDC_BTN_FIND)->geometry(), QRect(219 - 22, 1, 22, 22));
        EXPECT_EQ(p->Tree()->geometry(), QRect(1, 24, 217, h - 49));
        EXPECT_FALSE(p->Button(CDeviceListDlg::IDC_BTN_MAP_LIST)->isVisible());
        // Pictures are saved only when the environment variable names a directory. The online view
        // is opened for the second picture and the original one restored, so the next size is
        // measured in the same view as the first.
        if (const char* dir = std::getenv("QELM2_TEST_SHOTS")) {
            p->grab().save(QString("%1/device_list_%2x%3.png").arg(dir).arg(size.width()).arg(h));
            p->OnBnClickedBtnOnlineGroup();
            p->grab().save(QString("%1/device_list_online_%2x%3.png").arg(dir).arg(size.width()).arg(h));
            p->OnBnClickedBtnOrigGroup();
        }
    }
    EXPECT_EQ(host->panel->Button(CDeviceListDlg::IDC_BTN_FIND)->toolTip(), QString("Search Device"));
    EXPECT_EQ(host->panel->Button(CDeviceListDlg::IDC_BTN_ORIG_GROUP)->text(), QString("Original"));
}

TEST_F(PanelTest, ViewButtonsSwitchTreesAndCaptionColours)
{
    CDeviceListDlg* p = host->panel;
    QTest::mouseClick(p->Button(CDeviceListDlg::IDC_BTN_ONLINE_GROUP), Qt::LeftButton);
    EXPECT_EQ(p->m_nViewMode, 2);
    // The same position in the tree, the first child of the root, holds the online group in one
    // view and the first original group in the other, so its text proves that the tree was really
    // rebuilt and not just the mode number changed.
    EXPECT_EQ(Tree()->topLevelItem(0)->child(0)->text(0), QString("Online(4)"));
    EXPECT_EQ(p->Button(CDeviceListDlg::IDC_BTN_ONLINE_GROUP)->GetTextColor(), kSelectedCaptionColor);
    // Colour 0 is the caption colour of a button that is not selected; checking both buttons
    // catches a switch that colours the new one but forgets to reset the old one.
    EXPECT_EQ(p->Button(CDeviceListDlg::IDC_BTN_ORIG_GROUP)->GetTextColor(), 0u);
    QTest::mouseClick(p->Button(CDeviceListDlg::IDC_BTN_ORIG_GROUP), Qt::LeftButton);
    EXPECT_EQ(p->m_nViewMode, 1);
    EXPECT_EQ(Tree()->topLevelItem(0)->child(0)->text(0), QString("Default"));
    // The plan tree replaces the device tree in the same widget and hides the grouping buttons.
    // RefreshDevTree is the way back: it must clear m_bPlanTree and show the buttons again.
    p->ShowRecordStrategyTree();
    EXPECT_EQ(p->m_bPlanTree, 1);
    EXPECT_FALSE(p->Button(CDeviceListDlg::IDC_BTN_ORIG_GROUP)->isVisible());
    p->RefreshDevTree();
    EXPECT_EQ(p->m_bPlanTree, 0);
    EXPECT_TRUE(p->Button(CDeviceListDlg::IDC_BTN_ORIG_GROUP)->isVisible());
}

TEST_F(PanelTest, EnterInTheSearchEditSearchesAndContinues)
{
    QLineEdit* edit = host->panel->SearchEdit();
    edit->setFocus();
    QTest::keyClicks(edit, "Channel");
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_NE(Tree()->currentItem(), nullptr);
    EXPECT_EQ(Tree()->currentItem()->text(0), QString("Channel-1"));
    // The text is unchanged, so the second Return has to go on from the current row: starting over
    // would select Channel-1 again instead of Channel-2.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(Tree()->currentItem()->text(0), QString("Channel-2"));
    // Checked before the failing search below, so that its message cannot be mistaken for one
    // raised by the two searches that found something.
    EXPECT_EQ(host->MsgText(), "");
    edit->clear();
    QTest::keyClicks(edit, "zzz");
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(host->MsgText(), "Search result is null!");
}

TEST_F(PanelTest, ClicksReachTheMainWindow)
{
    host->Click(FindItem(Tree(), "Gate"));
    // The whole list is compared, so order and number count too. A group is shown first and the
    // device selection dropped after it; for a device the two calls come the other way round.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"ShowDevGroupInfo Gate", "OnDevTreeSelDevice none"}));
    host->calls.clear();
    host->Click(FindItem(Tree(), "Cam2"));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"OnDevTreeSelDevice Cam2", "ShowDevGroupInfo none"}));
    // Besides the call, the click must leave the selected device in this global.
    EXPECT_STREQ(g_SelDevInfo.DevName, "Cam2");
    host->calls.clear();
    host->Click(FindItem(Tree(), "NVR-A"));
    // A recorder's row is reported as a device, not as a group, although it has channels of its
    // own.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"OnDevTreeSelDevice NVR-A", "ShowDevGroupInfo none"}));
    host->calls.clear();
    host->Click(FindItem(Tree(), "Channel-3"));
    // For a channel the device call comes alone, without the call that clears the group display.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"OnDevTreeSelDevice Channel-3"}));
}

TEST_F(PanelTest, DoubleClicksPlayOnlineDevicesOnly)
{
    struct Case {
        const char* item;
        const char* call; // null: refused
        const char* msg;
    };
    // The field is set to 5 while the expected call says ch=3, so a panel that passed this field
    // on as the channel would fail here.
    devtest::FindDev("NVR001", "Channel-3")->NVRChannels = 5;
    const Case cases[] = {
        {"Cam2", "PlayDevInFreePane Cam2 res=cif ch=0", ""},
        {"Side", "PlayDevInFreePane Side res=cif ch=0", ""}, // refused by the cloud, not offline
        {"Channel-3", "PlayDevInFreePane Channel-3 res= ch=3", ""},
        {"Channel-2", nullptr, "The device offline,can't do the operation!"},
    };
    // The expected call for Side carries res=cif, taken from the record changed here. Channel-3
    // gets no such value and its call is expected with nothing after res=.
    std::strcpy(devtest::FindDev("IPC003", "Side")->DefRes, "cif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Calls and message are cleared for every row of the table, so that nothing left by the
        // row before can satisfy or spoil its checks.
        host->calls.clear();
        host->panel->m_pMsgDlg->hide();
        host->DoubleClick(FindItem(Tree(), c.item));
        // A double click may report a selection as well, so the play call is looked for among the
        // calls instead of comparing the list. For a refused row the last call must not begin with
        // PlayDevInFreePane; rfind with position 0 tests just the beginning of the text.
        if (c.call)
            EXPECT_TRUE(host->Called(c.call)) << (host->calls.empty() ? "" : host->calls.back());
        else
            EXPECT_TRUE(host->calls.empty() || host->calls.back().rfind("PlayDevInFreePane", 0) != 0);
        EXPECT_EQ(host->MsgText(), c.msg);
    }
    // Elsewhere than the live page a double click does nothing.
    g_nCurPage = 3;
    host->calls.clear();
    host->DoubleClick(FindItem(Tree(), "Cam2"));
    EXPECT_FALSE(host->Called("PlayDevInFreePane Cam2 res=cif ch=0"));
}

TEST_F(PanelTest, CloudLoginRefusesDevicesWithoutCredentials)
{
    g_DispInfoSetting.LoginType = 1;
    // A zero in the first character makes the password an empty string. Cam2 played on the same
    // double click in the test above, so the refusal can only come from the login type together
    // with the missing password.
    devtest::FindDev("IPC001", "Cam2")->LoginPsw[0] = 0;
    host->DoubleClick(FindItem(Tree(), "Cam2"));
    EXPECT_EQ(host->MsgText(), "Please add the device manager for the device login user name and password");
    EXPECT_FALSE(host->Called("PlayDevInFreePane Cam2 res=cif ch=0"));
}

TEST_F(PanelTest, DragAndDropOnAPaneAndOnEmptySpace)
{
    host->Drag(FindItem(Tree(), "Cam2"), host->PaneCenter());
    EXPECT_TRUE(host->Called("DropDevToPane pane Cam2"));
    EXPECT_EQ(host->panel->m_bDragging, 0);
    // The record in the global list is read again after the drop, since the call text alone says
    // nothing about the resolution.
    EXPECT_STREQ(devtest::FindDev("IPC001", "Cam2")->Resolution, "cif");
    host->calls.clear();
    // Offline: refused with 821.
    host->Drag(FindItem(Tree(), "Channel-2"), host->PaneCenter());
    EXPECT_EQ(host->MsgText(), "The device offline,can't do the operation!");
    EXPECT_TRUE(host->Actions().empty());
    // Nothing under the cursor on the live page: nothing happens.
    host->Drag(FindItem(Tree(), "Cam2"), QPoint(5000, 5000));
    EXPECT_TRUE(host->Actions().empty());
    // TV wall and map pages pass the position whatever lies under it.
    g_nCurPage = 4;
    // The tree depends on the current page, so it is rebuilt after the page number changes and
    // before Decoder1 is looked up in it.
    host->panel->RefreshDevTree();
    host->Drag(FindItem(Tree(), "Decoder1"), QPoint(5000, 5000));
    host->Drag(FindItem(Tree(), "Cam2"), QPoint(5000, 5000));
    g_nCurPage = 5;
    host->Drag(FindItem(Tree(), "Cam2"), QPoint(5000, 5000));
    // The list was empty before these three drags and is not cleared between them, so the
    // comparison shows that each made exactly one drop, in this order, and that page 4 treats a
    // decoder and a camera differently.
    EXPECT_EQ(host->Actions(), (std::vector<std::string>{"DropDecoderToTVWall Decoder1", "DropCameraToTVWall Cam2",
                                                     "DropDevToMap Cam2"}));
    // Groups and nodes cannot be dragged.
    host->calls.clear();
    g_nCurPage = 0;
    // A click on NVR-A reports it like a device, but for dragging its row counts as a node, so
    // nothing is dropped even with a pane under the cursor.
    host->Drag(FindItem(Tree(), "NVR-A"), host->PaneCenter());
    EXPECT_TRUE(host->Actions().empty());
}

// A drag ends on every path, and the pointer grab and the drag label go with
// it: a grab left behind locks every click of the desktop. The release goes
// through the window system, so it reaches whatever holds the grab.
TEST_F(PanelTest, EveryWayOutOfADragEndsItAndReleasesTheGrab)
{
    // One way of ending a drag: end carries it out, given the target in screen coordinates, and
    // drops says whether the pane must receive the device.
    struct Case {
        const char* name;
        std::function<void(PanelHost&, QPoint target)> end;
        bool drops;
    };
    // The event is built by hand so that the button state can be chosen freely; the last case
    // needs a move that reports no button while a drag is still running.
    auto sendMove = [](QWidget* to, QPoint screen, Qt::MouseButtons buttons) {
        QMouseEvent move(QEvent::MouseMove, to->mapFromGlobal(screen), screen, Qt::NoButton, buttons,
                         Qt::NoModifier);
        QApplication::sendEvent(to, &move);
    };
    const Case cases[] = {
        {"release over a pane", [](PanelHost& h, QPoint t) {
             // QTest expects a position inside the widget, while the target is a screen position,
             // hence the mapping.
             QTest::mouseRelease(h.Viewport(), Qt::LeftButton, {}, h.Viewport()->mapFromGlobal(t));
         }, true},
        {"Esc", [](PanelHost& h, QPoint) { QTest::keyClick(h.panel->window(), Qt::Key_Escape); }, false},
        {"another button", [](PanelHost& h, QPoint t) {
             QTest::mousePress(h.Viewport(), Qt::RightButton, {}, h.Viewport()->mapFromGlobal(t));
         }, false},
        {"the program loses the focus", [](PanelHost&, QPoint) {
             // Sent straight to the application object, where Qt delivers this event when the
             // program loses the focus, so no second program is needed.
             QEvent e(QEvent::ApplicationDeactivate);
             QApplication::sendEvent(qApp, &e);
         }, false},
        {"the panel hidden", [](PanelHost& h, QPoint) { h.panel->hide(); }, false},
        {"a move without the button (the release went elsewhere)", [&](PanelHost& h, QPoint t) {
             sendMove(h.Viewport(), t, Qt::NoButton);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->panel->show();
        host->calls.clear();
        const QPoint from = host->Center(FindItem(Tree(), "Cam2"));
        QTest::mousePress(host->Viewport(), Qt::LeftButton, {}, from);
        sendMove(host->Viewport(), host->Viewport()->mapToGlobal(from + QPoint(20, 0)), Qt::LeftButton);
        // An assertion that stops the test: if the 20-pixel move started no drag, the checks after
        // the ending would hold without proving anything.
        ASSERT_EQ(host->panel->m_bDragging, 1);
        const QPoint target = host->PaneCenter();
        // The cursor is put on the pane before every ending, so a cancelled drag has a valid
        // target under it. Otherwise a missing drop could just mean that there was nothing to drop
        // on.
        sendMove(host->Viewport(), target, Qt::LeftButton);
        c.end(*host, target);
        EXPECT_EQ(host->panel->m_bDragging, 0);
        EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
        // The drag label is recognised as a visible top-level QLabel of window type ToolTip;
        // looking through all top-level widgets also finds one that the panel has lost track of.
        bool labelShown = false;
        for (QWidget* w : QApplication::topLevelWidgets())
            labelShown |= w->isVisible() && qobject_cast<QLabel*>(w) && w->windowType() == Qt::ToolTip;
        EXPECT_FALSE(labelShown);
        // Compared as two flags, so a missing drop on release and an unwanted one after a cancel
        // both fail.
        EXPECT_EQ(host->Called("DropDevToPane pane Cam2"), c.drops);
        QTest::mouseRelease(host->Viewport(), Qt::LeftButton, {}, from); // whatever is still down
        // The next drag starts and drops as usual.
        host->panel->show();
        host->calls.clear();
        host->Drag(FindItem(Tree(), "Cam2"), host->PaneCenter());
        EXPECT_TRUE(host->Called("DropDevToPane pane Cam2"));
    }
}

TEST_F(PanelTest, ARebuildBetweenPressAndMoveStartsNoDrag)
{
    // A reload posted by a worker can rebuild the tree while the button is
    // down: the pressed item is gone, and no drag may start from it.
    QPoint at = host->Center(FindItem(Tree(), "Cam2"));
    QTest::mousePress(host->Viewport(), Qt::LeftButton, {}, at);
    host->panel->RefreshDevTree();
    QPoint step = at + QPoint(20, 0);
    // The same 20-pixel move with the left button down starts a drag in the test above, so here
    // only the rebuild in between can be what prevents it.
    QMouseEvent move(QEvent::MouseMove, step, host->Viewport()->mapToGlobal(step), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(host->Viewport(), &move);
    EXPECT_EQ(host->panel->m_bDragging, 0);
    QTest::mouseRelease(host->Viewport(), Qt::LeftButton, {}, step);
    EXPECT_TRUE(host->Actions().empty());
}

TEST_F(PanelTest, ItemsOfRemovedGroupsAndPlansReachNothing)
{
    // The pages remove groups and plans and rebuild afterwards; a click in
    // between must not hand the main window a deleted record.
    QTreeWidgetItem* store = FindItem(Tree(), "Store");
    g_lstDevGroupInfo.remove_if([](const DevGroupInfo& g) { return std::strcmp(g.GroupName, "Store") == 0; });
    host->calls.clear();
    host->Click(store);
    // The row still exists, because the tree was not rebuilt, so the click is reported as usual,
    // but with none in place of the removed group.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"ShowDevGroupInfo none", "OnDevTreeSelDevice none"}));

    auto* plan = new RecScheme;
    std::strcpy(plan->SchemeName, "Night");
    // The list holds plain pointers and the test owns the plan. It is added before the tree is
    // built, so that Night gets a row.
    g_lstRecSchemeInfo.push_back(plan);
    host->panel->ShowRecordStrategyTree();
    QTreeWidgetItem* item = FindItem(Tree(), "Night");
    host->Click(item);
    EXPECT_TRUE(host->Called("ShowRecScheme"));
    // Clearing the list frees nothing, so the plan is deleted separately. The row outlives it, and
    // a click that used a pointer kept by the row instead of looking the plan up in the list would
    // read freed memory.
    g_lstRecSchemeInfo.clear();
    delete plan;
    host->calls.clear();
    host->Click(item);
    EXPECT_TRUE(host->Actions().empty());
}

TEST_F(PanelTest, MapListShowsTheFirstMapAndClicksShowMaps)
{
    host->maps = {{"Site", ""}, {"Floor1", "Site"}};
    CDeviceListDlg* p = host->panel;
    // The layout test finds this button hidden in the normal panel, so it has to be shown before a
    // user could click it.
    p->Button(CDeviceListDlg::IDC_BTN_MAP_LIST)->show();
    QTest::mouseClick(p->Button(CDeviceListDlg::IDC_BTN_MAP_LIST), Qt::LeftButton);
    EXPECT_EQ(p->m_nViewMode, 3);
    // Opening the list shows the first map by itself, before any row is clicked, and selects that
    // map's row as well.
    EXPECT_EQ(host->Actions(), std::vector<std::string>{"ShowMap Site"});
    EXPECT_EQ(Tree()->currentItem()->text(0), QString("Site"));
    host->Click(FindItem(Tree(), "Floor1"));
    EXPECT_EQ(host->Actions().back(), "ShowMap Floor1");
    host->calls.clear();
    host->Click(Tree()->topLevelItem(0)); // the root shows nothing
    EXPECT_TRUE(host->Actions().empty());
}

// Adds one relay server with four entries to the starting data. The server's node only points to
// items, which the fixture owns, so a test can change items and rebuild the tree without touching
// the node.
class RelayPanelTest : public PanelTest {
protected:
    void SetUp() override
    {
        // Has to run first, since it empties the globals; a server added before it would be lost,
        // and the panel would not exist yet.
        PanelTest::SetUp();
        // The states used are 0 for offline, 1 for online and 2 for online and already being
        // watched.
        auto add = [&](int type, const char* ip, const char* name, int state) {
            RelayDevItem e;
            e.Type = type;
            std::strcpy(e.Ip, ip);
            std::strcpy(e.DevName, name);
            std::strcpy(e.Mac, "00:11");
            e.State = state;
            items.push_back(e);
        };
        add(0, "10.0.0.4", "DVSStream3", 1);
        // Two entries with the same type and address: this one stands for the recorder itself, the
        // next for one of its channels.
        add(4, "10.0.0.5", "Recorder", 1);
        add(4, "10.0.0.5", "Channel-12", 2);
        add(1, "10.0.0.6", "Offline", 0);
        Qelm2Node server;
        server.LoginId = 9;
        std::strcpy(server.DevName, "Relay1");
        server.pDevList = &items;
        g_lstRelayServer.push_back(server);
        // Fixes the number before the channel in the expected requests at 0; the test that turns
        // the switch on expects 1.
        g_DispInfoSetting.AutoSwitchStream = 0;
        host->panel->RefreshDevTree();
    }
    std::list<RelayDevItem> items;
};

TEST_F(RelayPanelTest, DropsAndDoubleClicksRequestChannelsByTheirRules)
{
    // A request line holds the server's LoginId, the entry's Mac and Ip, the stream and the
    // channel. The channel is read from the end of the name: DVSStream3 gives 3 and Channel-12
    // gives 12, so both digits count for a recorder's channel.
    host->Drag(FindItem(Tree(), "Stream3"), host->PaneCenter());
    EXPECT_EQ(host->Actions(), (std::vector<std::string>{"EmptyPaneAt", "TS_InviteDeviceVideo 9 00:11:10.0.0.4 0 3",
                                                     "SetRelayTarget 0"}));
    host->calls.clear();
    host->Drag(FindItem(Tree(), "Channel-12"), host->PaneCenter()); // watched: its pane is closed first
    EXPECT_EQ(host->Actions(), (std::vector<std::string>{"EmptyPaneAt", "CloseRelayPaneOf Channel-12",
                                                     "TS_InviteDeviceVideo 9 00:11:10.0.0.5 0 12", "SetRelayTarget 0"}));
    host->calls.clear();
    host->DoubleClick(FindItem(Tree(), "Stream3")); // a video server's row: its trailing digit, as on a drop
    // Unlike a drop, a double click names no pane, so neither EmptyPaneAt nor SetRelayTarget is
    // expected around the request.
    EXPECT_EQ(host->Actions(), (std::vector<std::string>{"TS_InviteDeviceVideo 9 00:11:10.0.0.4 0 3"}));
    host->calls.clear();
    g_DispInfoSetting.AutoSwitchStream = 1; // 16 panes: no switch
    host->gridPanes = 4;
    host->DoubleClick(FindItem(Tree(), "Channel-12"));
    // With the switch on and four panes, the number before the channel is 1. Only the last call is
    // compared, because this entry is already watched and other calls may come before the request.
    EXPECT_EQ(host->calls.back(), "TS_InviteDeviceVideo 9 00:11:10.0.0.5 1 12");
    host->calls.clear();
    host->DoubleClick(FindItem(Tree(), "Offline"));
    EXPECT_EQ(host->MsgText(), "The device offline,can't do the operation!");
    // The counter is not affected by clearing calls: two drops and two double clicks make four,
    // and the offline entry adds none.
    EXPECT_EQ(host->invites, 4);
}

TEST_F(RelayPanelTest, RelayGroupPlayRequestsOnlineEntries)
{
    host->Click(FindItem(Tree(), "Relay1"), Qt::RightButton);
    ASSERT_NE(host->panel->CurrentMenu(), nullptr);
    host->panel->CurrentMenu()->actions().front()->trigger();
    // The panes are emptied once, before the first request. Recorder is online but gets no request
    // of its own, only its channel does, and the offline entry is left out.
    EXPECT_EQ(host->Actions(), (std::vector<std::string>{"EmptyAllPanes", "TS_InviteDeviceVideo 9 00:11:10.0.0.4 0 3",
                                                         "TS_InviteDeviceVideo 9 00:11:10.0.0.5 0 12"}));
}

TEST_F(RelayPanelTest, RelayGroupPlayCountsEveryExtensionGrid)
{
    // Five grids of one pane each take five channels; the sixth waits.
    items.clear();
    for (int i = 1; i <= 6; ++i) {
        RelayDevItem e;
        e.Type = 1;
        std::snprintf(e.Ip, sizeof e.Ip, "10.0.1.%d", i);
        std::snprintf(e.DevName, sizeof e.DevName, "Cam%d", i);
        std::strcpy(e.Mac, "00:11");
        e.State = 1;
        items.push_back(e);
    }
    // The rows were built from the entries just cleared, so the tree is rebuilt before it is used
    // again.
    host->panel->RefreshDevTree();
    g_DispInfoSetting.MonitorMode = 1;
    // Room is grids times panes, 5 x 1 = 5. Counting the panes of a single grid would give one
    // request, and ignoring the limit would give six.
    host->grids = 5;
    host->gridPanes = 1;
    host->Click(FindItem(Tree(), "Relay1"), Qt::RightButton);
    ASSERT_NE(host->panel->CurrentMenu(), nullptr);
    host->panel->CurrentMenu()->actions().front()->trigger();
    EXPECT_EQ(host->invites, 5);
    EXPECT_FALSE(host->Called("TS_InviteDeviceVideo 9 00:11:10.0.1.6 0 0"));
}

TEST_F(RelayPanelTest, RightClickMenusByPageAndItem)
{
    // Yields an empty list when no menu is open, which is how the rows without a menu are checked
    // further down.
    auto menuTexts = [&] {
        std::vector<std::string> out;
        if (QMenu* m = host->panel->CurrentMenu())
            for (QAction* a : m->actions())
                out.push_back(a->text().toStdString());
        return out;
    };
    // Closes the menu and lets pending events run before the next click; a menu left current would
    // make a row that opens none look as if it had one.
    auto closeMenu = [&] {
        if (QMenu* m = host->panel->CurrentMenu())
            m->close();
        QApplication::processEvents();
    };
    // Live page: a group, a relay server.
    host->Click(FindItem(Tree(), "Gate"), Qt::RightButton);
    EXPECT_EQ(menuTexts(), std::vector<std::string>{"Auto play the group's device"});
    // The row the menu was opened on is remembered, since the chosen entry runs later and has to
    // know its group.
    EXPECT_EQ(host->panel->m_hCurGroupItem, FindItem(Tree(), "Gate"));
    closeMenu();
    // A quick second right click on the row pressed last, which Qt gives only
    // as a double click, opens the menu again (and leaves the group open).
    host->Click(FindItem(Tree(), "Gate"));
    host->Click(FindItem(Tree(), "Gate"), Qt::RightButton);
    closeMenu();
    const QPoint at = host->Center(FindItem(Tree(), "Gate"));
    QMouseEvent second(QEvent::MouseButtonDblClick, at, host->Viewport()->mapToGlobal(at), Qt::RightButton,
                       Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(host->Viewport(), &second);
    ASSERT_TRUE(host->panel->CurrentMenu());
    EXPECT_TRUE(host->panel->CurrentMenu()->isVisible());
    EXPECT_TRUE(FindItem(Tree(), "Gate")->isExpanded());
    closeMenu();
    host->Click(FindItem(Tree(), "Relay1"), Qt::RightButton);
    EXPECT_EQ(menuTexts(), std::vector<std::string>{"Auto play the group's device"});
    closeMenu();
    host->Click(FindItem(Tree(), "Cam2"), Qt::RightButton);
    EXPECT_TRUE(menuTexts().empty());
    // Configuration page, devices: groups sort and delete, rows move, channels rename.
    g_nCurPage = 3;
    g_nCfgSubPage = 0;
    // The sub page also takes part in choosing the menu, so both numbers are set before the
    // rebuild and the rows are looked up again afterwards.
    host->panel->RefreshDevTree();
    host->Click(FindItem(Tree(), "Default"), Qt::RightButton);
    EXPECT_EQ(menuTexts(), (std::vector<std::string>{"Sort Ascending", "Sort Descending", "Delete All"}));
    closeMenu();
    host->Click(FindItem(Tree(), "Cam2"), Qt::RightButton);
    EXPECT_EQ(menuTexts(), (std::vector<std::string>{"Move Up", "Move Down"}));
    closeMenu();
    host->Click(FindItem(Tree(), "Channel-3"), Qt::RightButton);
    EXPECT_EQ(menuTexts(), std::vector<std::string>{"Modify Alias"});
    closeMenu();
    // Live page in cloud-login mode: rename for devices, not for channels.
    g_nCurPage = 0;
    g_DispInfoSetting.LoginType = 1;
    host->panel->RefreshDevTree();
    host->Click(FindItem(Tree(), "Cam2"), Qt::RightButton);
    EXPECT_EQ(menuTexts(), std::vector<std::string>{"Modify Alias"});
    // The text of the row clicked is kept in this global while the rename menu is open.
    EXPECT_EQ(g_strRClickText, "Cam2");
    closeMenu();
    host->Click(FindItem(Tree(), "Channel-3"), Qt::RightButton);
    EXPECT_TRUE(menuTexts().empty());
}

} // namespace
