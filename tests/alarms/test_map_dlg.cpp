// The map view, its add dialog and the map page in a test window, with real
// JPG pictures and the map files in a folder of the test's own.
#include "alarms/map/map_add_dlg.h"
#include "alarms/map/map_dlg.h"
#include "alarms/map/map_manager_dlg.h"
#include "alarms/map/map_video_dlg.h"
#include "core/devinfo.h"
#include "liveview/video_wnd.h"
#include "devices/device_list_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

class HostWnd : public CWnd {
public:
    HostWnd() { CreateHandle(); }
};

// Read as binary, so the length equals the file's size on disk, which FileSize() relies on. A file
// that does not exist gives an empty string and so a size of 0.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// sendEvent() calls the widget's handler before it returns, so tests can check the result on the
// next line. "button" is the one that changed and "held" those still down after the event; a move
// has no changed button.
void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void Click(QWidget* w, QPoint at, Qt::MouseButton b = Qt::LeftButton)
{
    Mouse(w, QEvent::MouseButtonPress, at, b, b);
    Mouse(w, QEvent::MouseButtonRelease, at, b, Qt::NoButton);
}

// Each test fills in the dialogs and clicks in a real CMapDlg, then reads the saved files back
// through mapfile. The view's questions go to "asked" and are answered with "answer", and all
// files live in a temporary folder that is removed with the fixture.
class MapViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The language is fixed because the tests compare captions and messages with resource
        // strings.
        SetBuiltinLanguage(ResLanguage::English);
        ASSERT_TRUE(dir.isValid());
        // The closing slash is needed: file names are appended to this string directly.
        folder = dir.path().toStdString() + "/MapData/";
        // Pictures larger than the view, so zoom and pan have room.
        for (const char* name : {"f1.jpg", "a.jpg", "b.jpg"}) {
            QImage img(1600, 1200, QImage::Format_RGB32);
            img.fill(QColor(40, 120, 200));
            ASSERT_TRUE(img.save(dir.filePath(name), "JPG"));
        }
        g_lstDevInfo.clear();
        for (const char* name : {"Cam-1", "Cam-2"}) {
            // The record is zeroed first, so the copied strings are followed by zeros. The address
            // appears again in the property text that a later test expects.
            DeviceInfo d{};
            std::strcpy(d.DevName, name);
            std::strcpy(d.IPAddr, "127.0.0.1");
            d.DevType = kDevTypeCamera;
            g_lstDevInfo.push_back(d);
        }
    }
    void TearDown() override
    {
        // The view is a child of the host window, so it must go first. If the host were destroyed
        // before it, Qt would delete the child and the view's own pointer would delete it a second
        // time.
        view.reset();
        host.reset();
        g_lstDevInfo.clear();
    }
    // A test may call this again to act as a restart on the same files, but must reset the view
    // first, because assigning the new host destroys the old one.
    void Build()
    {
        host = std::make_unique<HostWnd>();
        host->resize(820, 620);
        view = std::make_unique<CMapDlg>(host.get());
        // Folder and question hook are set before Create(), so no step of the creation can use
        // another folder or open a real question box.
        view->SetMapFolder(folder);
        view->m_askHook = [this](UINT id) {
            asked.push_back(id);
            return answer;
        };
        view->Create(CMapDlg::IDD, host.get());
        // The corners give a view of 800 by 600, the size the zoom and popup figures in the tests
        // below rest on.
        view->MoveWindow(CRect(10, 10, 810, 610));
        view->show();
        host->show();
        QApplication::processEvents();
    }
    std::string Pic(const char* name) const { return dir.filePath(name).toStdString(); }
    // The add dialog as an operator fills it in.
    void AddThroughDialog(UINT command, const char* name, const std::string& picture)
    {
        // Goes through the menu command, so the dialog opens in the mode of that command, top map
        // or sub-map. The file field is disabled for typing, but setText() works on it all the
        // same.
        view->OnMenuCommand(command);
        CAddMapDlg* dlg = view->AddMapDlg();
        ASSERT_TRUE(dlg->isVisible());
        dlg->GetDlgItemT<QLineEdit>(CAddMapDlg::IDC_EDIT_MAP_NAME)->setText(QString::fromUtf8(name));
        dlg->GetDlgItemT<QLineEdit>(CAddMapDlg::IDC_EDIT_MAP_FILE)->setText(QString::fromStdString(picture));
        dlg->GetDlgItemT<QPushButton>(CAddMapDlg::IDC_BTN_ADD)->click();
    }
    void RightClick(QPoint at)
    {
        // The menu stays open; the next one replaces it, as a click elsewhere would.
        Click(view.get(), at, Qt::RightButton);
        QApplication::processEvents();
    }
    // A sub-map placed through the context menu opened at `at`.
    void AddSub(const char* name, QPoint at, const char* pic = "a.jpg")
    {
        // The right click comes first because the place where the menu was opened becomes the
        // sub-map's hot spot: a click at (200,150) is saved as x 200, y 150. The new sub-map is
        // shown afterwards, so call ShowMap() before adding another to the same parent.
        RightClick(at);
        AddThroughDialog(CMapDlg::ID_MAP_ADD_SUB, name, Pic(pic));
    }
    // DropDevice() takes a screen position, so the point is converted from the view's own
    // coordinates, and the saved placement comes out as "at" again. A name not in the device list
    // drops nothing.
    void Drop(const char* dev, QPoint at)
    {
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevName, dev) == 0) {
                const QPoint g = view->mapToGlobal(at);
                view->DropDevice(CPoint(g.x(), g.y()), &d);
            }
    }
    std::string Msg() const { return view->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT); }
    std::size_t FileSize(const char* name) const { return ReadAll(folder + name).size(); }
    std::vector<MapInfo> SavedMaps() const { return mapfile::ParseMaps(ReadAll(folder + "MapInfo.dll")); }
    std::vector<MapDevInfo> SavedDevs() const
    {
        return mapfile::ParsePlacements(ReadAll(folder + "MapDevInfo.dll"));
    }
    // Menu entries carry their command id as the action's data, so they are found without regard
    // to their text or place. The result is null when the menu has no such entry.
    QAction* MenuAction(UINT id) const
    {
        for (QAction* a : view->ContextMenu()->actions())
            if (a->data().toUInt() == id)
                return a;
        return nullptr;
    }

    QTemporaryDir dir;
    std::string folder;
    std::unique_ptr<HostWnd> host;
    std::unique_ptr<CMapDlg> view;
    std::vector<UINT> asked;
    // Questions are answered with OK unless a test sets another answer before the command that
    // asks.
    int answer = IDOK;
};

TEST_F(MapViewTest, AddMapsAndSubMapsAreSavedAndComeBack)
{
    Build();
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    EXPECT_EQ(view->CurrentMap(), "F1");
    // The file grows by 3084 bytes for each map: 3084 after the first and 6168 after the second. A
    // change to the saved record's layout breaks these checks, and files written before it would
    // no longer fit.
    EXPECT_EQ(FileSize("MapInfo.dll"), 3084u);

    AddSub("F1-A", QPoint(200, 150));
    ASSERT_EQ(FileSize("MapInfo.dll"), 6168u);
    const std::vector<MapInfo> saved = SavedMaps();
    EXPECT_EQ(saved[1].kind, 1);
    EXPECT_EQ(saved[1].parent, "F1");
    EXPECT_EQ(saved[1].x, 200);
    EXPECT_EQ(saved[1].y, 150);
    EXPECT_EQ(view->CurrentMap(), "F1-A");

    // A duplicate name is refused with 1005 and nothing changes.
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("b.jpg"));
    EXPECT_EQ(Msg(), LoadResString(1005));
    EXPECT_EQ(FileSize("MapInfo.dll"), 6168u);

    // The second view reads the two maps from the file. None is shown until one is chosen, so the
    // current name is empty.
    view.reset();
    Build();
    ASSERT_EQ(view->Maps().size(), 2u);
    EXPECT_EQ(view->CurrentMap(), "");
}

TEST_F(MapViewTest, HotSpotOpensWithinNinePixelsOnly)
{
    Build();
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    AddSub("Sub", QPoint(200, 150));
    // The hot spot is at (200,150) and the limit holds for each axis alone: (191,159) is 9 off
    // both ways and opens, though it is almost 13 pixels away in a straight line. A distance of 10
    // on one axis is enough to miss.
    const struct {
        QPoint at;
        bool opens;
    } cases[] = {
        {{209, 150}, true}, {{191, 159}, true}, {{210, 150}, false}, {{200, 140}, false}, {{190, 150}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        // Needed in every turn, because a click that opened the sub-map leaves it shown and the
        // next click would land on the wrong map.
        view->ShowMap("F1");
        Click(view.get(), c.at);
        EXPECT_EQ(view->CurrentMap(), c.opens ? "Sub" : "F1");
    }
    // Back returns to the parent.
    view->ShowMap("Sub");
    view->OnMenuCommand(CMapDlg::ID_MAP_BACK);
    EXPECT_EQ(view->CurrentMap(), "F1");
}

TEST_F(MapViewTest, DeleteMapTakesItsWholeSubtreeAndItsPlacements)
{
    Build();
    // Builds two trees: Top alone, and F1 with A and B under it and A1 and A2 under A. Cam-1 is
    // placed below F1 and Cam-2 on Top, so deleting F1 must leave exactly one map and one
    // placement.
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "Top", Pic("f1.jpg"));
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    AddSub("A", QPoint(100, 100));
    AddSub("A1", QPoint(50, 50));
    view->ShowMap("A");
    AddSub("A2", QPoint(60, 60));
    Drop("Cam-1", QPoint(300, 300)); // on A
    view->ShowMap("F1");
    AddSub("B", QPoint(300, 100));
    view->ShowMap("Top");
    Drop("Cam-2", QPoint(40, 40));
    view->ShowMap("F1");

    answer = IDOK;
    view->OnMenuCommand(CMapDlg::ID_MAP_DELETE);
    // The question depends on the deleted map's own placements only. Cam-1 lies deeper in the tree
    // and is removed without asking.
    EXPECT_TRUE(asked.empty()); // nothing placed on F1 itself
    EXPECT_EQ(view->CurrentMap(), "");
    const std::vector<MapInfo> maps = SavedMaps();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].name, "Top");
    const std::vector<MapDevInfo> devs = SavedDevs();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].DevName, "Cam-2");

    // With a device on it the question comes first; Cancel keeps everything.
    view->ShowMap("Top");
    answer = IDCANCEL;
    view->OnMenuCommand(CMapDlg::ID_MAP_DELETE);
    ASSERT_EQ(asked, std::vector<UINT>{1007});
    EXPECT_EQ(view->Maps().size(), 1u);
}

TEST_F(MapViewTest, DropsMovesAndRemovalsReachTheFile)
{
    Build();
    // No map shown: nothing is placed.
    Drop("Cam-1", QPoint(100, 100));
    EXPECT_TRUE(view->Placements().empty());

    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F2", Pic("b.jpg"));
    view->ShowMap("F1");
    Drop("Cam-1", QPoint(100, 120));
    // One placement takes 1292 bytes in the file, and its position is saved in the view's
    // coordinates.
    ASSERT_EQ(FileSize("MapDevInfo.dll"), 1292u);
    EXPECT_EQ(SavedDevs()[0].x, 100);
    EXPECT_EQ(SavedDevs()[0].y, 120);

    // Dropping it again asks 1006: Cancel leaves it, OK moves it to F2.
    view->ShowMap("F2");
    // A device can be on one map only, so a second drop is a move that has to be confirmed. After
    // Cancel the saved map is still F1; after OK there is still one placement, now on F2 at x 400.
    answer = IDCANCEL;
    Drop("Cam-1", QPoint(400, 300));
    EXPECT_EQ(SavedDevs()[0].map, "F1");
    answer = IDOK;
    Drop("Cam-1", QPoint(400, 300));
    EXPECT_EQ(asked, (std::vector<UINT>{1006, 1006}));
    ASSERT_EQ(SavedDevs().size(), 1u);
    EXPECT_EQ(SavedDevs()[0].map, "F2");
    EXPECT_EQ(SavedDevs()[0].x, 400);

    // Delete Device from the menu of a right click on the marker is saved.
    Drop("Cam-2", QPoint(100, 100));
    // The marker is at (400,300), so this click, 5 pixels off on each axis, still selects it.
    RightClick(QPoint(405, 295));
    EXPECT_EQ(view->SelectedDevice(), "Cam-1");
    EXPECT_EQ(view->PropertyText(), LoadResString(1003) + ":Cam-1\n" + LoadResString(1004) + ":127.0.0.1");
    view->OnMenuCommand(CMapDlg::ID_MAP_DELETE_DEVICE);
    ASSERT_EQ(SavedDevs().size(), 1u);
    EXPECT_EQ(SavedDevs()[0].DevName, "Cam-2");

    // A removed device record takes its placement with it once the caller is done.
    view->RemoveDevice("Cam-2");
    // The removal is put off: straight after the call the file still holds the placement, and only
    // the next pass of the event loop takes it out.
    EXPECT_EQ(SavedDevs().size(), 1u);
    QApplication::processEvents();
    EXPECT_TRUE(SavedDevs().empty());
}

TEST_F(MapViewTest, ContextMenuEnablingAndPropertyTexts)
{
    Build();
    RightClick(QPoint(50, 50));
    ASSERT_NE(view->ContextMenu(), nullptr);
    // With no map shown there is nothing to put a sub-map or a device on, so both entries are
    // disabled, while adding a top map stays possible.
    EXPECT_FALSE(MenuAction(CMapDlg::ID_MAP_ADD_SUB)->isEnabled());
    EXPECT_FALSE(MenuAction(CMapDlg::ID_MAP_DELETE_DEVICE)->isEnabled());
    EXPECT_EQ(MenuAction(CMapDlg::ID_MAP_ADD)->text().toStdString(), LoadResString(942));

    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    AddSub("S", QPoint(300, 300));
    // Adding S left S on view, so F1 must be shown again before the device is dropped on it.
    view->ShowMap("F1");
    Drop("Cam-1", QPoint(100, 100));
    RightClick(QPoint(100, 100));
    EXPECT_TRUE(MenuAction(CMapDlg::ID_MAP_DELETE_DEVICE)->isEnabled());
    EXPECT_TRUE(MenuAction(CMapDlg::ID_MAP_ADD_SUB)->isEnabled());
    // An empty spot after the marker: no device selected any more.
    RightClick(QPoint(600, 500));
    EXPECT_FALSE(MenuAction(CMapDlg::ID_MAP_DELETE_DEVICE)->isEnabled());
    EXPECT_EQ(view->PropertyText(), LoadResString(1000) + ":" + Pic("f1.jpg") + "\n" + LoadResString(1001) + ":F1");
    // Near the hot spot of S the text describes the sub-map: its own picture, and label 1002 in
    // place of the 1001 used for the map itself.
    RightClick(QPoint(305, 295));
    EXPECT_EQ(view->PropertyText(), LoadResString(1000) + ":" + Pic("a.jpg") + "\n" + LoadResString(1002) + ":S");
    view->OnMenuCommand(CMapDlg::ID_MAP_PROPERTY);
    EXPECT_EQ(Msg(), view->PropertyText());
}

TEST_F(MapViewTest, AlarmBlinkOnlyOnTheShownMapWithoutReadingThePicture)
{
    Build();
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F2", Pic("b.jpg"));
    Drop("Cam-2", QPoint(60, 60));
    view->ShowMap("F1");
    Drop("Cam-1", QPoint(100, 100));
    // Taken after both maps have been shown, so the loads that belong to switching maps are
    // already in the number.
    const int loads = view->PictureLoads();
    for (int phase : {1, 0, 1}) {
        view->SetDeviceAlarm("Cam-1", phase);
        view->SetDeviceAlarm("Cam-2", phase);
        // repaint() draws at once, so a picture read caused by the alarm would already be counted
        // in this turn. Placement 0 is Cam-2, dropped first on F2, and 1 is Cam-1 on F1.
        view->repaint();
        EXPECT_EQ(view->Placements()[1].alarm, phase);
        EXPECT_EQ(view->Placements()[0].alarm, 0); // on F2, not shown
    }
    EXPECT_EQ(view->PictureLoads(), loads);
}

TEST_F(MapViewTest, ZoomAndPanStayWithinThePicture)
{
    Build();
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    const CRect client(0, 0, view->width(), view->height());
    ASSERT_EQ(view->ImageRect().Width(), client.Width());
    view->SetZoomMode(1);
    Click(view.get(), QPoint(400, 300));
    // One zoom step adds a tenth of the difference between picture and view on each side: (1600 -
    // 800) / 10 = 80. A click in the centre then puts the left edge at -80 and makes the width
    // 960.
    const int dW = (1600 - client.Width()) / 10;
    EXPECT_EQ(view->ImageRect().left, -dW);
    EXPECT_EQ(view->ImageRect().Width(), client.Width() + 2 * dW);

    view->SetZoomMode(3);
    const struct {
        // Each drag goes on from where the last one ended: -80 + 50 = -30; -30 + 50 = 20, held at
        // 0; 0 - 30 = -30; -30 - 500 = -530, held at -160, where the right edge of the 960 wide
        // picture meets the view's.
        int dx;
        int left;
    } drags[] = {{50, std::min(0, -dW + 50)}, {50, 0}, {-30, -30}, {-500, -2 * dW}};
    for (const auto& d : drags) {
        SCOPED_TRACE(d.dx);
        const QPoint from(400, 300);
        Mouse(view.get(), QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        Mouse(view.get(), QEvent::MouseMove, from + QPoint(d.dx, 0), Qt::NoButton, Qt::LeftButton);
        Mouse(view.get(), QEvent::MouseButtonRelease, from + QPoint(d.dx, 0), Qt::LeftButton, Qt::NoButton);
        EXPECT_EQ(view->ImageRect().left, d.left);
        EXPECT_EQ(view->ImageRect().Width(), client.Width() + 2 * dW);
    }

    // Zooming out never makes the picture smaller than the view.
    view->SetZoomMode(2);
    for (int i = 0; i < 5; ++i)
        Click(view.get(), QPoint(400, 300));
    EXPECT_EQ(view->ImageRect().Width(), client.Width());

    // Mode 0 shows the map as it was.
    view->SetZoomMode(1);
    Click(view.get(), QPoint(400, 300));
    view->SetZoomMode(0);
    EXPECT_EQ(view->ImageRect(), client);
    EXPECT_EQ(view->MouseMode(), 0);
}

TEST_F(MapViewTest, AddDialogChecksItsFields)
{
    Build();
    view->OnMenuCommand(CMapDlg::ID_MAP_ADD);
    CAddMapDlg* dlg = view->AddMapDlg();
    auto* name = dlg->GetDlgItemT<QLineEdit>(CAddMapDlg::IDC_EDIT_MAP_NAME);
    auto* file = dlg->GetDlgItemT<QLineEdit>(CAddMapDlg::IDC_EDIT_MAP_FILE);
    EXPECT_FALSE(file->isEnabled());
    EXPECT_EQ(qelm::FromQ(dlg->windowTitle()), LoadResString(1010));

    name->setFocus();
    // One key more than the field takes: 31 are typed and 30 stay.
    QTest::keyClicks(name, QString(31, QLatin1Char('x')));
    EXPECT_EQ(name->text().size(), 30);

    const struct {
        const char* name;
        std::string file;
        UINT msg;
    } cases[] = {{"", Pic("f1.jpg"), 1008}, {"M", "", 1009}};
    // Each case leaves one field empty and fills the other, so each message has one possible
    // cause. The dialog must stay open after a refusal, which also lets the second case use it
    // without a new command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        name->setText(QString::fromUtf8(c.name));
        file->setText(QString::fromStdString(c.file));
        dlg->GetDlgItemT<QPushButton>(CAddMapDlg::IDC_BTN_ADD)->click();
        EXPECT_EQ(dlg->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT), LoadResString(c.msg));
        EXPECT_TRUE(dlg->isVisible());
    }
    EXPECT_TRUE(view->Maps().empty());
    dlg->GetDlgItemT<QPushButton>(CAddMapDlg::IDC_BTN_CANCEL)->click();
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(MapViewTest, MarkerClickOpensThePopupAtTheViewCentre)
{
    Build();
    AddThroughDialog(CMapDlg::ID_MAP_ADD, "F1", Pic("f1.jpg"));
    Drop("Cam-1", QPoint(100, 100));
    // Zoom mode is switched on so the click could mean either thing: on a marker it opens the
    // popup, and the mode goes back to 0.
    view->SetZoomMode(1);
    Click(view.get(), QPoint(104, 96));
    CMapVideodlg* popup = view->VideoDlg();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(view->MouseMode(), 0);
    EXPECT_EQ(popup->windowTitle().toStdString(), "Cam-1");
    const QPoint centre = view->mapToGlobal(QPoint(view->width() / 2, view->height() / 2));
    CRect placed;
    popup->GetWindowRect(&placed);
    EXPECT_EQ(placed.Width(), 352);
    EXPECT_EQ(placed.Height(), 288);
    // The popup's lower right corner sits at the view's centre. In an 800 by 600 view that is
    // (400,300), so the 352 by 288 popup starts 48 pixels from the left and 12 from the top.
    EXPECT_EQ(QPoint(placed.right, placed.bottom), centre);
    popup->OnClose();
    EXPECT_FALSE(popup->isVisible());

    // A marker whose device is gone opens nothing.
    g_lstDevInfo.clear();
    Click(view.get(), QPoint(100, 100));
    EXPECT_FALSE(popup->isVisible());
}

TEST_F(MapViewTest, PopupFullScreenAndBack)
{
    Build();
    CMapVideodlg* popup = view->VideoDlg();
    popup->MoveWindow(100, 80, CMapVideodlg::kWidth, CMapVideodlg::kHeight);
    popup->show();
    QApplication::processEvents();
    CWnd* host = CMapVideodlg::FullScreenHost();
    // Used when FullScreenHost() gives null. The pane is then 1024 by 738, as full screen keeps 30
    // pixels free below it; back in the small window the pane fills everything.
    CRect hostRect(0, 0, 1024, 768); // no main window here: its restored size
    if (host)
        host->GetWindowRect(&hostRect);
    CRect before;
    popup->GetWindowRect(&before);
    popup->ToggleFullScreen();
    ASSERT_EQ(popup->IsFullScreen(), 1);
    // Sizes only: the offscreen platform may add a frame margin to places.
    CRect r;
    popup->GetWindowRect(&r);
    EXPECT_EQ(r.Width(), hostRect.Width());
    EXPECT_EQ(r.Height(), hostRect.Height());
    EXPECT_EQ(popup->Pane()->geometry(), QRect(0, 0, hostRect.Width(), hostRect.Height() - 30));
    popup->ToggleFullScreen();
    popup->GetWindowRect(&r);
    // The whole rectangle is compared here, place included, because both values were read from the
    // same window in the same state.
    EXPECT_EQ(r, before);
    EXPECT_EQ(popup->Pane()->geometry(), QRect(0, 0, CMapVideodlg::kWidth, CMapVideodlg::kHeight));
    // Closing leaves full screen too and hides the popup.
    popup->ToggleFullScreen();
    popup->OnClose();
    EXPECT_EQ(popup->IsFullScreen(), 0);
    EXPECT_FALSE(popup->isVisible());
}

TEST(MapPage, OwnListAndMapToolsOnlyOnAFurtherMonitor)
{
    SetBuiltinLanguage(ResLanguage::English);
    HostWnd host;
    host.resize(1024, 768);
    // The page is a child of the host on the stack. It is deleted by hand at the end, while the
    // host still exists, which takes it off the host's list of children, so it is not deleted
    // twice.
    auto* page = new CMapManagerDlg(CMapManagerDlg::PageRectFor(0, 1024, 768), &host);
    page->Create(CMapManagerDlg::IDD, &host);
    page->MoveWindow(CMapManagerDlg::PageRectFor(0, 1024, 768));
    page->show();
    host.show();
    QApplication::processEvents();
    EXPECT_EQ(CMapManagerDlg::PageRectFor(0, 1920, 1080), CRect(235, 91, 1016, 758));
    // On a further monitor the rectangle follows the screen's size: the top is 1080 * 52 / 768 =
    // 73 in whole numbers, plus 39, so 112, and the right and bottom edges stay 8 and 10 pixels
    // inside. For monitor 0 the same screen gives a rectangle of 781 by 667.
    EXPECT_EQ(CMapManagerDlg::PageRectFor(1, 1920, 1080), CRect(235, 1080 * 52 / 768 + 39, 1912, 1070));
    EXPECT_FALSE(page->OwnDeviceList()->isVisible());
    EXPECT_FALSE(page->Toolbar()->isVisible());
    EXPECT_EQ(page->MapDlg()->geometry(), QRect(0, 0, page->width(), page->height()));
    EXPECT_EQ(page->OwnDeviceList()->m_nListMode, 5);

    page->ShowDeviceList(1);
    // With the list on, the toolbar takes the top 40 pixels, the list the left 220, and the map
    // starts at 225. On 1280 by 1024 that leaves the map 1055 by 984.
    page->resize(1280, 1024);
    QApplication::processEvents();
    EXPECT_TRUE(page->OwnDeviceList()->isVisible());
    EXPECT_EQ(page->OwnDeviceList()->geometry(), QRect(0, 40, 220, 1024 - 40));
    EXPECT_TRUE(page->Toolbar()->isVisible());
    EXPECT_EQ(page->Toolbar()->Mode(), 2);
    for (UINT id : {1352u, 1353u, 1354u, 1355u})
        EXPECT_TRUE(page->Toolbar()->GetDlgItem(id)->isVisible()) << id;
    EXPECT_FALSE(page->Toolbar()->GetDlgItem(CVideoToolbarDlg::IDC_BTN_TALK)->isVisible());
    EXPECT_EQ(page->MapDlg()->geometry(), QRect(225, 40, 1280 - 225, 1024 - 40));

    // Pictures of the page as a further monitor shows it, to look at.
    if (const char* pics = std::getenv("QELM2_PICTURES"))
        for (QSize size : {QSize(1920, 1080), QSize(1024, 768)}) {
            page->resize(size);
            QApplication::processEvents();
            page->grab().save(QString("%1/map-page-monitor-%2.png").arg(pics).arg(size.width()), "PNG");
        }

    // Turning the list off must hide the toolbar as well, since both belong to the same switch.
    page->ShowDeviceList(0);
    QApplication::processEvents();
    EXPECT_FALSE(page->OwnDeviceList()->isVisible());
    EXPECT_FALSE(page->Toolbar()->isVisible());
    delete page;
}

} // namespace
