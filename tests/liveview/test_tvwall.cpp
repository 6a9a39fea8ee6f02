// The TV wall: cells, free areas, mouse editing, TVWall.xml, play entries,
// play lists and the decoder patrol.
#include "core/config_store.h"
#include "core/log.h"
#include "liveview/patrol_tours.h"
#include "liveview/tvwall/tvwall_dlg.h"
#include "devices/device_list_dlg.h"
#include "liveview/tvwall/tvwall_manager.h"
#include "liveview/video_toolbar_dlg.h"
#include "tests/liveview/liveview_test_util.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the line
// ends as they are on disk, which the exact comparison with the template needs.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts matches that do not overlap, since each search resumes behind the last hit. The searched
// text must not be empty: it would match at the same position again and the loop would not end.
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

// Sends one mouse event straight to the widget. The handler has run when this returns, so a test
// can check the wall's state on the next line. As in Qt, button is the one that changed (none for
// a move) and buttons are those still held afterwards, so a release passes NoButton there.
void Mouse(QWidget* w, QEvent::Type type, QPoint pt, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, QPointF(pt), QPointF(w->mapToGlobal(pt)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// A left-button drag from a to b through the middle.
void Drag(QWidget* w, QPoint a, QPoint b)
{
    // The points are in the widget's own coordinates. The second move reaches b before the
    // release, so the selection already ends there when the button goes up.
    Mouse(w, QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::LeftButton);
    Mouse(w, QEvent::MouseMove, (a + b) / 2, Qt::NoButton, Qt::LeftButton);
    Mouse(w, QEvent::MouseMove, b, Qt::NoButton, Qt::LeftButton);
    Mouse(w, QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::NoButton);
}

// No move lies between press and release. That is what separates a click from a drag: on an empty
// cell it draws nothing, while a drag of a few pixels makes a monitor.
void Click(QWidget* w, QPoint a, Qt::MouseButton button = Qt::LeftButton)
{
    Mouse(w, QEvent::MouseButtonPress, a, button, button);
    Mouse(w, QEvent::MouseButtonRelease, a, button, Qt::NoButton);
}

// A tour list the test fills itself. It is registered as the source of tours for as long as it
// lives, so it has to be declared in the test that needs it, and a test without one has no tours
// from here.
class TestTours : public IPatrolTours {
public:
    TestTours() { SetPatrolTours(this); }
    ~TestTours() override { WithdrawPatrolTours(this); }
    const std::list<PatrolTour>& Tours() const override { return list; }
    // The reference stays good while further tours are added, because the tours sit in a
    // std::list, whose elements do not move.
    PatrolTour& Add(const char* name)
    {
        list.emplace_back();
        qelm::CopyBounded(list.back().name, sizeof list.back().name, name);
        return list.back();
    }
    // Builds a point from a display mode, a stay time in text form and device names. The record
    // starts zeroed, so name slots that are not filled read as empty strings. Names after the
    // sixteenth are dropped.
    static PatrolPoint Point(const char* mode, const char* stay, std::vector<const char*> names)
    {
        PatrolPoint p{};
        qelm::CopyBounded(p.DispMode, sizeof p.DispMode, mode);
        qelm::CopyBounded(p.StayTime, sizeof p.StayTime, stay);
        for (size_t k = 0; k < names.size() && k < 16; ++k)
            qelm::CopyBounded(p.DevName[k], sizeof p.DevName[k], names[k]);
        return p;
    }
    std::list<PatrolTour> list;
};

// A wall in a test window; its file in a temporary Config folder.
class TVWallTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        // The closing slash is needed: FilePath() puts the file name directly behind this string.
        m_config = m_tmp.path().toStdString() + "/Config/";
        QDir().mkpath(QString::fromStdString(m_config));
        CloseLog();
        SetConfigDir(m_config);
    }
    // The wall goes first, while its parent window, the temporary folder and the configured
    // directory still exist; the fixture's members are destroyed only after TearDown. Deleting a
    // null pointer does nothing, so tests that build no wall here need no special case.
    void TearDown() override
    {
        delete m_wall;
        m_wall = nullptr;
        SetConfigDir("");
    }
    // rows x cols over w x h.
    CTVWallDlg& MakeWall(int rows, int cols, int w, int h)
    {
        // The window is 40 pixels larger each way than the wall, so the whole wall fits inside it.
        m_window.Create(nullptr, CRect(0, 0, w + 40, h + 40));
        m_window.ShowWindow(SW_SHOW);
        m_wall = new CTVWallDlg(&m_window);
        // Create reads TVWall.xml and takes the sizes from it, so the test's own rows and columns
        // have to be set after it. SetWallRect comes later still, as the cells are built from
        // those sizes.
        m_wall->Create(CTVWallDlg::IDD, &m_window);
        // The X member holds the number of rows and the Y member the number of columns, which is
        // easy to swap by mistake.
        m_wall->m_nTVWallX = rows;
        m_wall->m_nTVWallY = cols;
        m_wall->SetWallRect(CRect(0, 0, w, h));
        m_wall->MoveWindow(CRect(0, 0, w, h));
        m_wall->ShowWindow(SW_SHOW);
        lvtest::Pump(10);
        return *m_wall;
    }
    // The centre of cell n.
    QPoint CellCentre(int n) const
    {
        // Looks the cell up by its number instead of its position in the list. An unknown number
        // records a failure and gives (0, 0), so the test goes on and may report further failures
        // that only follow from it.
        for (const TVWallCell& c : m_wall->Cells())
            if (c.nIndex == n)
                return QPoint((c.ptBx + c.ptEx) / 2, (c.ptBy + c.ptEy) / 2);
        ADD_FAILURE() << "no cell " << n;
        return {};
    }
    // BindDecoder and OnDecodeStreaming take screen coordinates, while the mouse helpers take the
    // wall's own. Use this one for the former and CellCentre for the latter.
    CPoint ScreenCentre(int n) const
    {
        const QPoint g = m_wall->mapToGlobal(CellCentre(n));
        return CPoint(g.x(), g.y());
    }
    std::string FilePath() const { return m_config + "TVWall.xml"; }

    // Removes the folder and all files in it when the fixture is destroyed.
    QTemporaryDir m_tmp;
    std::string m_config;
    CWnd m_window;
    // Owned by the fixture once MakeWall has set it. A test that deletes the wall itself must set
    // this to null, or TearDown deletes it a second time.
    CTVWallDlg* m_wall = nullptr;
};

} // namespace

// A cell's number is column * rows + row. With 3 rows and 2 columns, cell 4 is column 1, row 1,
// and covers (100, 100) to (200, 200). Neighbours share their edge value: cell 0 ends at x = 100,
// where cell 3 begins.
TEST(TVWallCells, AreNumberedDownEachColumnWithTheRemainderUncovered)
{
    struct Case {
        int rows, cols, w, h;
        std::vector<std::array<int, 5>> expect; // index, left, top, right, bottom
    };
    // Cell sizes are whole-number quotients: 205 / 2 = 102 and 307 / 2 = 153, so two cells reach
    // 204 and 306. A row or column count of zero or less gives no cells at all.
    const Case cases[] = {
        {3, 2, 200, 300, {{0, 0, 0, 100, 100}, {1, 0, 100, 100, 200}, {2, 0, 200, 100, 300},
                          {3, 100, 0, 200, 100}, {4, 100, 100, 200, 200}, {5, 100, 200, 200, 300}}},
        // 205 x 307 over 2 x 2: the cells end at 204 and 306, the strip stays bare.
        {2, 2, 205, 307, {{0, 0, 0, 102, 153}, {1, 0, 153, 102, 306}, {2, 102, 0, 204, 153}, {3, 102, 153, 204, 306}}},
        {1, 1, 50, 40, {{0, 0, 0, 50, 40}}},
        {0, 3, 100, 100, {}},
        {3, -1, 100, 100, {}},
    };
    for (const Case& c : cases) {
        const auto cells = BuildTVWallCells(c.rows, c.cols, c.w, c.h);
        // Has to stop the test on a mismatch, because the loop below indexes the expected list by
        // the positions of the actual one.
        ASSERT_EQ(cells.size(), c.expect.size()) << c.rows << "x" << c.cols;
        for (size_t i = 0; i < cells.size(); ++i) {
            const auto& e = c.expect[i];
            EXPECT_EQ((std::array<int, 5>{cells[i].nIndex, cells[i].ptBx, cells[i].ptBy, cells[i].ptEx, cells[i].ptEy}), e)
                << c.rows << "x" << c.cols << " cell " << i;
        }
    }
}

TEST_F(TVWallTest, FreeAreasRefuseEveryOverlapIncludingACrossing)
{
    // 3 x 3 cells of 100: a monitor down the middle column (cells 3..5).
    CTVWallDlg& wall = MakeWall(3, 3, 300, 300);
    // Cell 3 is the top and cell 5 the bottom of the middle column, with centres (150, 50) and
    // (150, 250). The monitor therefore covers x 100 to 200 over the full height of 300.
    Drag(&wall, CellCentre(3), CellCentre(5));
    ASSERT_EQ(wall.Monitors().size(), 1u);
    ASSERT_EQ(wall.Monitors()[0].ptBx, 100);
    ASSERT_EQ(wall.Monitors()[0].ptEx, 200);
    struct Case {
        const char* what;
        int x1, y1, x2, y2, free;
    };
    // The crossing is the telling case: neither rectangle has a corner inside the other, so a test
    // of corners alone would call it free. Touching is allowed: an area ending at x = 100 shares
    // only the monitor's edge. The same holds for an area shrunk to a point, which is taken at
    // (150, 150) but free at (100, 150).
    const Case cases[] = {
        {"plus-shaped crossing", 0, 100, 300, 200, 0},
        {"a corner inside", 150, 50, 250, 150, 0},
        {"encloses it", 0, 0, 300, 300, 0},
        {"left column, sharing an edge", 0, 0, 100, 300, 1},
        {"right column, sharing an edge", 200, 0, 300, 300, 1},
        {"a point inside", 150, 150, 150, 150, 0},
        {"a point on its edge", 100, 150, 100, 150, 1},
        {"a point outside", 50, 50, 50, 50, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wall.IsFreeArea(c.x1, c.y1, c.x2, c.y2), c.free) << c.what;
    // The crossing drawn with the mouse is abandoned too.
    Drag(&wall, CellCentre(1), CellCentre(7));
    // Cells 1 to 7 are the middle row, 0 to 300 across and 100 to 200 down: the same rectangle as
    // the first case of the table.
    EXPECT_EQ(wall.Monitors().size(), 1u);
}

TEST_F(TVWallTest, DrawingMergesCellsAndAbandonsBackwardsOrOverlappingSelections)
{
    CTVWallDlg& wall = MakeWall(3, 2, 200, 300);
    // From (150, 150) to (50, 50). A selection has to run right and down, so that its first cell
    // is the top left one.
    Drag(&wall, CellCentre(4), CellCentre(0));
    EXPECT_TRUE(wall.Monitors().empty()) << "up-left drag";
    Click(&wall, CellCentre(2));
    EXPECT_TRUE(wall.Monitors().empty()) << "a click adds nothing";

    Drag(&wall, CellCentre(0), CellCentre(4));
    ASSERT_EQ(wall.Monitors().size(), 1u);
    const TVWallMonitor& m = wall.Monitors()[0];
    // The begin and end cells are opposite corners, not a range of numbers. From 0 to 4 in this 3
    // x 2 wall the monitor covers cells 0, 1, 3 and 4; cell 2 lies between the two numbers but
    // stays free, and is used for the next monitor.
    EXPECT_EQ(m.nIndex, 0);
    EXPECT_EQ(m.nBegin, 0);
    EXPECT_EQ(m.nEnd, 4);
    // Status 1 is a monitor without a decoder. In the tests below it becomes 2 with a decoder
    // bound, 3 once a camera has been sent to it and 4 while it patrols.
    EXPECT_EQ(m.Status, 1);
    EXPECT_EQ((std::array<int, 4>{m.ptBx, m.ptBy, m.ptEx, m.ptEy}), (std::array<int, 4>{0, 0, 200, 200}));

    // A drag that stays in its cell makes a one-cell monitor.
    Mouse(&wall, QEvent::MouseButtonPress, CellCentre(2) - QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    // The press was at (40, 240) and this move ends at (50, 250), both in cell 2. No release
    // follows, so until EndSelection the selection is still open.
    Mouse(&wall, QEvent::MouseMove, CellCentre(2), Qt::NoButton, Qt::LeftButton);
    // Released over the main window: the page ends the selection.
    wall.EndSelection();
    ASSERT_EQ(wall.Monitors().size(), 2u);
    EXPECT_EQ(wall.Monitors()[1].nBegin, 2);
    EXPECT_EQ(wall.Monitors()[1].nEnd, 2);
    EXPECT_EQ(wall.Monitors()[1].nIndex, 1);

    // Into an existing monitor: abandoned.
    Drag(&wall, CellCentre(5), CellCentre(1));
    EXPECT_EQ(wall.Monitors().size(), 2u);

    // The saved file holds both.
    const std::string file = ReadAll(FilePath());
    // No test step asks for a save: drawing a monitor writes the file by itself.
    EXPECT_EQ(Count(file, "<Monitor>"), 2);
}

TEST_F(TVWallTest, DraggingAMonitorSwapsPlacesAndRightPressDeletesWithoutSending)
{
    lvtest::Devices devices;
    // The fifth argument is the device type. In these tests 2 is a decoder and 1 a camera.
    DeviceInfo* dec = devices.Add("Dec-1", "D1", "127.0.0.3", 554, 2, 0);
    CTVWallDlg& wall = MakeWall(2, 2, 200, 200);
    Drag(&wall, CellCentre(0), CellCentre(1)); // left column, monitor 0
    // Cell 2 is the top of the right column. Cell 3 stays free, so the two monitors differ in size
    // and the swap below can be told from a plain move.
    Drag(&wall, CellCentre(2), CellCentre(2) + QPoint(5, 5)); // one cell, monitor 1
    ASSERT_EQ(wall.Monitors().size(), 2u);
    ASSERT_EQ(wall.BindDecoder(ScreenCentre(2), dec), 1);

    lvtest::Journal journal;
    // A drag that starts on a monitor moves it instead of drawing. Dropped on another monitor, the
    // two trade cells and rectangles, while number, status and decoder stay with each monitor. So
    // monitor 0 goes from cells 0 and 1 to cell 2, and monitor 1 takes the column along with
    // Dec-1.
    Drag(&wall, CellCentre(0), CellCentre(2));
    const TVWallMonitor& a = wall.Monitors()[0];
    const TVWallMonitor& b = wall.Monitors()[1];
    EXPECT_EQ(a.nIndex, 0);
    EXPECT_EQ(a.nBegin, 2);
    EXPECT_EQ(a.nEnd, 2);
    EXPECT_EQ(a.Status, 1);
    EXPECT_EQ(b.nIndex, 1);
    EXPECT_EQ(b.nBegin, 0);
    EXPECT_EQ(b.nEnd, 1);
    EXPECT_EQ(b.Status, 2);
    EXPECT_EQ(b.decoder.name, "Dec-1");
    // The selection frame follows the dragged monitor to its new place.
    EXPECT_EQ(wall.SelectedRect(), CRect(a.ptBx, a.ptBy, a.ptEx, a.ptEy));

    // Right-pressing the framed monitor deletes it and its frame; nothing goes to a decoder.
    Click(&wall, CellCentre(2), Qt::RightButton);
    // After the swap, cell 2 belongs to monitor 0, which has no decoder.
    ASSERT_EQ(wall.Monitors().size(), 1u);
    EXPECT_EQ(wall.SelectedRect(), CRect(0, 0, 0, 0));
    // This is the monitor with Dec-1 bound, so it is the deletion that could have sent something
    // to a device. The journal check below covers it.
    Click(&wall, CellCentre(0), Qt::RightButton);
    EXPECT_TRUE(wall.Monitors().empty());
    EXPECT_TRUE(journal.Calls("CAuxPtzCtrl::WriteAUXStringEx").empty());
    // With the last monitor gone, the file has no monitor list element left, not even an empty
    // one.
    EXPECT_EQ(ReadAll(FilePath()).find("MonitorList"), std::string::npos);

    // The next monitor's number is the count of those left.
    Drag(&wall, CellCentre(0), CellCentre(0) + QPoint(5, 5));
    Drag(&wall, CellCentre(1), CellCentre(1) + QPoint(5, 5));
    Click(&wall, CellCentre(0), Qt::RightButton);
    Drag(&wall, CellCentre(2), CellCentre(2) + QPoint(5, 5));
    ASSERT_EQ(wall.Monitors().size(), 2u);
    // The monitors drawn first got 0 and 1. Removing number 0 left one, so the new monitor is
    // numbered 1 as well. Code that looks a monitor up by its number must allow for two with the
    // same one.
    EXPECT_EQ(wall.Monitors()[0].nIndex, 1);
    EXPECT_EQ(wall.Monitors()[1].nIndex, 1);
}

TEST_F(TVWallTest, ADecoderServesOneMonitorAndGoneRecordsCountAsNone)
{
    lvtest::Devices devices;
    DeviceInfo* dec = devices.Add("Dec-1", "D1", "127.0.0.3", 554, 2, 0);
    DeviceInfo* cam = devices.Add("Cam-1", "C1", "127.0.0.1", 554, 1, 0);
    CTVWallDlg& wall = MakeWall(2, 2, 200, 200);
    Drag(&wall, CellCentre(0), CellCentre(0) + QPoint(5, 5));
    Drag(&wall, CellCentre(2), CellCentre(2) + QPoint(5, 5));
    // Cell 1 is the lower left one, which no monitor covers. The call returns 0 and binds nothing.
    EXPECT_EQ(wall.BindDecoder(ScreenCentre(1), dec), 0) << "no monitor there";
    ASSERT_EQ(wall.BindDecoder(ScreenCentre(0), dec), 1);
    ASSERT_EQ(wall.OnDecodeStreaming(ScreenCentre(0), cam), 1);
    EXPECT_EQ(wall.Monitors()[0].Status, 3);
    EXPECT_EQ(wall.FindDecoderMonitor(dec, 0), 1);

    // Bound elsewhere: the first monitor is free again.
    ASSERT_EQ(wall.BindDecoder(ScreenCentre(2), dec), 1);
    // Binding to a second monitor takes the decoder off the first, along with its camera: status 3
    // falls back to 1, not to 2.
    EXPECT_EQ(wall.Monitors()[0].Status, 1);
    EXPECT_TRUE(wall.Monitors()[0].decoder.empty());
    EXPECT_TRUE(wall.Monitors()[0].camera.empty());
    EXPECT_EQ(wall.Monitors()[1].Status, 2);

    ASSERT_EQ(wall.OnDecodeStreaming(ScreenCentre(2), cam), 1);
    // The camera is named by its id, C1, not by its display name, Cam-1. Afterwards status 3 no
    // longer means that a camera is set, so the camera field has to be checked by itself.
    wall.UnbindCamera("C1");
    EXPECT_EQ(wall.Monitors()[1].Status, 3) << "the status stays";
    EXPECT_TRUE(wall.Monitors()[1].camera.empty());

    // The decoder's record goes without the device page: no patrol, no send.
    devices.Clear();
    lvtest::Journal journal;
    wall.Invalidate();
    lvtest::Pump(10); // paints with the record gone
    // The monitor still had Dec-1 bound when the records were cleared. Painting and the patrol
    // therefore cannot rely on the pointer once given to BindDecoder; they must treat a decoder
    // without a record as no decoder.
    EXPECT_EQ(wall.OnPatrol(), -1);
    EXPECT_TRUE(journal.Calls("CAuxPtzCtrl::WriteAUXStringEx").empty());
}

TEST_F(TVWallTest, TheFileStartsAsTheTemplateAndKeepsTheWallAcrossAReload)
{
    {
        CTVWallDlg& wall = MakeWall(3, 2, 200, 300);
        // The template says 10 x 10 although the wall was made 3 x 2: the file is written during
        // Create, and MakeWall sets its sizes afterwards without saving. They reach the file with
        // the first monitor drawn.
        EXPECT_EQ(ReadAll(FilePath()),
                  std::string("<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n"
                              "\t\t\t\t\t\t   <TVWallInfo>\n\t\t\t\t\t\t   <TVWallX>10</TVWallX>\n"
                              "\t\t\t\t\t\t   <TVWallY>10</TVWallY>\n\t\t\t\t\t\t   <MonitorList>\n"
                              "\t\t\t\t\t\t   </MonitorList>\n\t\t\t\t\t\t   </TVWallInfo>"));
        Drag(&wall, CellCentre(0), CellCentre(4));
        // Cells 2 and 5 form the bottom row, from (0, 200) to (200, 300). It only shares an edge
        // with the first monitor, so it is accepted.
        Drag(&wall, CellCentre(2), CellCentre(5));
    }
    const std::string file = ReadAll(FilePath());
    EXPECT_NE(file.find("<TVWallX>3</TVWallX>"), std::string::npos) << file;
    EXPECT_NE(file.find("<TVWallY>2</TVWallY>"), std::string::npos);
    // Matching the whole element fixes the order of its fields and the indentation too, so a
    // change of either in the writer fails here.
    EXPECT_NE(file.find("<Monitor>\n            <nIndex>1</nIndex>\n            <nBegin>2</nBegin>\n"
                        "            <nEnd>5</nEnd>\n            <ptBx>0</ptBx>\n            <ptBy>200</ptBy>\n"
                        "            <ptEx>200</ptEx>\n            <ptEy>300</ptEy>\n            <Status>1</Status>\n"
                        "            <DevName></DevName>\n            <DecName></DecName>\n        </Monitor>"),
              std::string::npos)
        << file;
    delete m_wall;
    m_wall = nullptr;
    // This wall is given neither sizes nor a rectangle, so all that is checked below can only come
    // from the file.
    CTVWallDlg again;
    again.Create(CTVWallDlg::IDD, nullptr);
    EXPECT_EQ(again.m_nTVWallX, 3);
    EXPECT_EQ(again.m_nTVWallY, 2);
    ASSERT_EQ(again.Monitors().size(), 2u);
    EXPECT_EQ(again.Monitors()[1].nBegin, 2);
    EXPECT_EQ(again.Monitors()[1].nEnd, 5);
    EXPECT_EQ(again.Monitors()[1].ptEy, 300);
}

TEST_F(TVWallTest, OddFilesLoadSafelyAndSavesMendThem)
{
    struct Case {
        const char* what;
        const char* file;
        int rows, cols;
        bool keptAside;
    };
    // Each size is judged by itself and falls back to 8 alone: zero rows become 8 while the 4
    // columns beside them stay. A file that does not parse gives 8 for both, and a copy of it is
    // kept under a name containing "damaged".
    const Case cases[] = {
        {"zero rows", "<TVWallInfo><TVWallX>0</TVWallX><TVWallY>4</TVWallY></TVWallInfo>", 8, 4, false},
        {"negative and huge", "<TVWallInfo><TVWallX>-3</TVWallX><TVWallY>100000</TVWallY></TVWallInfo>", 8, 8, false},
        {"text", "<TVWallInfo><TVWallX>abc</TVWallX><TVWallY>12</TVWallY></TVWallInfo>", 8, 12, false},
        {"damaged", "<TVWallInfo><TVWallX>4", 8, 8, true},
    };
    for (const Case& c : cases) {
        // Starting from an empty folder keeps the copy set aside in one round from being counted
        // in the next.
        fs::remove_all(m_config);
        fs::create_directories(m_config);
        // The stream is a temporary, closed at the end of this statement, so the wall reads the
        // complete file.
        std::ofstream(FilePath(), std::ios::binary) << c.file;
        CTVWallDlg wall;
        wall.Create(CTVWallDlg::IDD, nullptr);
        EXPECT_EQ(wall.m_nTVWallX, c.rows) << c.what;
        EXPECT_EQ(wall.m_nTVWallY, c.cols) << c.what;
        wall.SetWallRect(CRect(0, 0, 100, 100));
        EXPECT_FALSE(wall.Cells().empty()) << c.what;
        int aside = 0;
        for (const auto& e : fs::directory_iterator(m_config))
            aside += e.path().filename().string().find("damaged") != std::string::npos;
        EXPECT_EQ(aside, c.keptAside ? 1 : 0) << c.what;
    }
    // A file without the sizes gets them at the next save.
    std::ofstream(FilePath(), std::ios::binary) << "<?xml version=\"1.0\" encoding=\"gb2312\" ?><TVWallInfo><Other>1</Other></TVWallInfo>";
    CTVWallDlg wall;
    wall.Create(CTVWallDlg::IDD, nullptr);
    wall.m_nTVWallX = 4;
    wall.m_nTVWallY = 6;
    // Resetting the wall saves it. The sizes are added to the existing document, rows before
    // columns, and an element the wall does not know stays in place.
    wall.ResetWall();
    const std::string file = ReadAll(FilePath());
    EXPECT_NE(file.find("<TVWallX>4</TVWallX>"), std::string::npos) << file;
    EXPECT_NE(file.find("<TVWallY>6</TVWallY>"), std::string::npos) << file;
    EXPECT_NE(file.find("<Other>1</Other>"), std::string::npos) << file;
    EXPECT_LT(file.find("TVWallX"), file.find("TVWallY"));
}

TEST_F(TVWallTest, PlayEntriesTakeTheirFormFromTheDeviceAndEscapeItsTexts)
{
    lvtest::Devices devices;
    DeviceInfo* ipc = devices.Add("Cam-1", "C1", "127.0.0.1", 8554, 1, 0);
    // The password holds all five characters that XML has to escape: double quote, ampersand, both
    // angle brackets and the apostrophe.
    qelm::CopyBounded(ipc->LoginName, sizeof ipc->LoginName, "admin");
    qelm::CopyBounded(ipc->LoginPsw, sizeof ipc->LoginPsw, "p\"w&<d>'");
    ipc->PtzPort = 5000;
    // The last argument is the resolution text. For this type it becomes part of the main stream's
    // path, h264-10, while the sub-stream is h264cif whatever it says.
    DeviceInfo* dvs = devices.Add("DVS-1", "V1", "127.0.0.5", 554, 0, 0, "10");
    dvs->RtpOverRtsp = 0;
    dvs->PtzPort = 5001;
    DeviceInfo* ch = devices.Add("Channel-1", "N1", "127.0.0.9", 554, 4, 0);
    ch->CurNVRChannel = 1;
    // An ONVIF camera's port fields are not its own: its profiles say where it streams.
    DeviceInfo* dome = devices.Add("Dome-1", "O1", "127.0.0.11", 0, 1, 0);
    dome->OnvifDev = 1;
    dome->OnvifInfo.ProfileCount = 2;
    qelm::CopyBounded(dome->OnvifInfo.Profiles[0].StreamUri, sizeof dome->OnvifInfo.Profiles[0].StreamUri,
                      "rtsp://127.0.0.11:8554/main&1");
    qelm::CopyBounded(dome->OnvifInfo.Profiles[1].StreamUri, sizeof dome->OnvifInfo.Profiles[1].StreamUri,
                      "rtsp://127.0.0.11:8554/second");
    // With no profile there is no address to play, so the entry is empty; the RTSP form with port
    // 0 must not be used in its place.
    devices.Add("Dome-2", "O2", "127.0.0.12", 0, 1, 0)->OnvifDev = 1; // profiles not told yet
    const std::string pw = "Password=\"p&quot;w&amp;&lt;d&gt;&apos;\"";
    struct Case {
        const char* text;
        int index;
        std::string expect;
    };
    // The text is a device name and a stream, optionally with an address in front. Without a
    // stream, as in "Cam-1", the sub-stream is taken. Index 0 leaves PlayIndex out; other values
    // are written. The login goes into its own attributes, not into the URL. A name without a
    // record and an empty text both give an empty entry.
    const Case cases[] = {
        {"DVS-1:MainStream", 0,
         "<PlayEntry  Username=\"\" Password=\"\" Url=\"rtsp://127.0.0.5:554/h264-10\"  RtspOverTcp=\"0\" PtzPort=\"5001\" />"},
        {"DVS-1:SubStream", 2,
         "<PlayEntry  PlayIndex=\"2\" Username=\"\" Password=\"\" Url=\"rtsp://127.0.0.5:554/h264cif\"  RtspOverTcp=\"0\" PtzPort=\"5001\" />"},
        {"Cam-1:MainStream", 0,
         "<PlayEntry  Username=\"admin\" " + pw + " Url=\"rtsp://127.0.0.1:8554/mpeg4\"  RtspOverTcp=\"1\" PtzPort=\"5000\" />"},
        {"Cam-1:SubStream", 0,
         "<PlayEntry  Username=\"admin\" " + pw + " Url=\"rtsp://127.0.0.1:8554/mpeg4cif\"  RtspOverTcp=\"1\" PtzPort=\"5000\" />"},
        {"Cam-1", 3,
         "<PlayEntry  PlayIndex=\"3\" Username=\"admin\" " + pw + " Url=\"rtsp://127.0.0.1:8554/mpeg4cif\"  RtspOverTcp=\"1\" PtzPort=\"5000\" />"},
        {"Cam-1:MainStream", 1,
         "<PlayEntry  PlayIndex=\"1\" Username=\"admin\" " + pw + " Url=\"rtsp://127.0.0.1:8554/mpeg4\"  RtspOverTcp=\"1\" PtzPort=\"5000\" />"},
        {"127.0.0.9:Channel-1:MainStream", 0,
         "<PlayEntry  Username=\"\" Password=\"\" Url=\"rtsp://127.0.0.9:554/mpeg4\"  RtspOverTcp=\"1\" PtzPort=\"0\" />"},
        {"Dome-1:MainStream", 0,
         "<PlayEntry  Username=\"\" Password=\"\" Url=\"rtsp://127.0.0.11:8554/main&amp;1\"  RtspOverTcp=\"1\" PtzPort=\"0\" />"},
        {"Dome-1:SubStream", 2,
         "<PlayEntry  PlayIndex=\"2\" Username=\"\" Password=\"\" Url=\"rtsp://127.0.0.11:8554/second\"  RtspOverTcp=\"1\" PtzPort=\"0\" />"},
        {"Dome-2:MainStream", 0, ""},
        {"Nobody:MainStream", 0, ""},
        {"", 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CTVWallDlg::MakePlayEntry(c.text, c.index), c.expect) << c.text;
    // Every entry is a well-formed element whose values read back as stored.
    TiXmlDocument doc;
    doc.Parse(CTVWallDlg::MakePlayEntry("Cam-1:MainStream", 0).c_str());
    ASSERT_FALSE(doc.Error());
    EXPECT_STREQ(doc.RootElement()->Attribute("Password"), "p\"w&<d>'");
    // Names that repeat: the last record decides.
    devices.Add("Cam-1", "C2", "127.0.0.7", 554, 1, 0);
    EXPECT_NE(CTVWallDlg::MakePlayEntry("Cam-1:MainStream", 0).find("127.0.0.7"), std::string::npos);
}

// Modes 1, 9 and 16 give each of the three names an entry with a PlayIndex. Modes 0 and 4 and the
// unknown x are single-picture forms: only the first name gets an entry, and it has no index. Mode
// 4 is thus not a four-picture mode.
TEST_F(TVWallTest, TourPointsBecomeSchemeEntriesByDisplayMode)
{
    lvtest::Devices devices;
    DeviceInfo* dec = devices.Add("Dec-1", "D1", "127.0.0.3", 554, 2, 0);
    for (const char* n : {"A", "B", "C"})
        devices.Add(n, n, "127.0.0.1", 554, 1, 0);
    struct Case {
        const char* mode;
        int names;
        int entries;   // PlayEntry elements
        int empties;   // entries left empty (names matching nobody)
        bool indexed;
    };
    const Case cases[] = {
        {"0", 3, 1, 0, false}, {"1", 3, 3, 1, true}, {"4", 3, 1, 0, false},
        {"9", 3, 3, 6, true},  {"16", 3, 3, 13, true}, {"x", 2, 1, 0, false},
    };
    for (const Case& c : cases) {
        std::list<PatrolTour> tours(1);
        qelm::CopyBounded(tours.back().name, sizeof tours.back().name, "Dec-1");
        std::vector<const char*> names = {"A:MainStream", "B:SubStream", "C:MainStream"};
        names.resize(size_t(c.names));
        tours.back().points.push_back(TestTours::Point(c.mode, "15", names));
        const std::string list = CTVWallDlg::BuildPatrolPlayList(dec, tours);
        // Searching backwards from position 0 can match only there, so this tests how the list
        // begins. Mode and stay time are passed on as the texts of the tour, even the mode "x".
        EXPECT_EQ(list.rfind(std::string("<PlayListConfig><SchemeEntry SchemeMode=\"") + c.mode + "\" PlayTime=\"15\">", 0), 0u)
            << c.mode;
        EXPECT_EQ(Count(list, "<PlayEntry "), c.entries) << c.mode;
        EXPECT_EQ(Count(list, "PlayIndex="), c.indexed ? c.entries : 0) << c.mode;
        if (c.indexed) {
            // Indexes count from 1, so the third name has 3.
            EXPECT_NE(list.find("PlayIndex=\"3\""), std::string::npos) << c.mode;
        }
        // 17 is the length of the closing tag. The size is checked first because size() - 17 is
        // unsigned and would wrap on a shorter list, making substr throw.
        EXPECT_TRUE(list.size() > 17 && list.substr(list.size() - 17) == "</PlayListConfig>") << c.mode;
        (void)c.empties;
    }
    // No tour of that decoder, the last of two with its name wins.
    std::list<PatrolTour> tours(2);
    for (PatrolTour& t : tours)
        qelm::CopyBounded(t.name, sizeof t.name, "Dec-1");
    tours.front().points.push_back(TestTours::Point("0", "5", {"A:MainStream"}));
    tours.back().points.push_back(TestTours::Point("0", "7", {"B:MainStream"}));
    // Both tours carry the decoder's name; the later one, with a stay of 7, must be used, and
    // nothing of the one with 5 may appear.
    EXPECT_NE(CTVWallDlg::BuildPatrolPlayList(dec, tours).find("PlayTime=\"7\""), std::string::npos);
    EXPECT_EQ(CTVWallDlg::BuildPatrolPlayList(dec, tours).find("PlayTime=\"5\""), std::string::npos);
    EXPECT_EQ(CTVWallDlg::BuildPatrolPlayList(nullptr, tours), "");
    tours.clear();
    EXPECT_EQ(CTVWallDlg::BuildPatrolPlayList(dec, tours), "");
}

TEST_F(TVWallTest, PatrolStartsAndStopsTheDecoderAndRefusesWithoutTourOrDecoder)
{
    lvtest::Host host;
    lvtest::Devices devices;
    DeviceInfo* dec = devices.Add("Dec-1", "D1", "127.0.0.3", 554, 2, 0);
    DeviceInfo* cam = devices.Add("Cam-1", "C1", "127.0.0.1", 8554, 1, 0);
    devices.Add("Cam-2", "C2", "127.0.0.1", 8554, 1, 0);
    TestTours tours;
    CTVWallDlg& wall = MakeWall(2, 2, 200, 200);
    int image = 0;
    wall.SetPatrolImageSink([&](int i, bool) { image = i; });
    EXPECT_EQ(wall.OnPatrol(), -1) << "nothing selected";
    Drag(&wall, CellCentre(0), CellCentre(0) + QPoint(5, 5));
    Drag(&wall, CellCentre(2), CellCentre(2) + QPoint(5, 5));
    // A click on a monitor selects it. This one has no decoder, so the patrol is refused for that
    // reason and not for a missing selection.
    Click(&wall, CellCentre(2));
    EXPECT_EQ(wall.OnPatrol(), -1) << "no decoder: 921";
    ASSERT_EQ(wall.BindDecoder(ScreenCentre(0), dec), 1);
    EXPECT_EQ(wall.OnPatrol(), -1) << "no tour: 920";

    PatrolTour& t = tours.Add("Dec-1");
    t.points.push_back(TestTours::Point("1", "20", {"Cam-1:MainStream", "Cam-2:SubStream", "Cam-1:SubStream"}));
    lvtest::Journal journal;
    ASSERT_EQ(wall.OnDecodeStreaming(ScreenCentre(0), cam), 1);
    // No click follows the one on cell 2, yet the patrol runs on the monitor of cell 0: giving a
    // monitor a decoder or a camera also selects it.
    ASSERT_EQ(wall.OnPatrol(), 0);
    EXPECT_EQ(wall.Monitors()[0].Status, 4);
    EXPECT_EQ(image, CTVWallDlg::kImgPatrolOn);
    ASSERT_EQ(wall.OnPatrol(), 0);
    // The second call stops the patrol. The status goes to 2 and not back to 3, although a camera
    // was playing before the patrol began.
    EXPECT_EQ(wall.Monitors()[0].Status, 2);
    EXPECT_EQ(image, CTVWallDlg::kImgPatrolOff);

    const auto calls = journal.Calls("CAuxPtzCtrl::WriteAUXStringEx");
    // One message per action, in order: the camera sent to the monitor, the patrol's start and its
    // stop. The refused calls came before the journal was created.
    ASSERT_EQ(calls.size(), 3u);
    // A single camera travels as a play list too: one scheme of mode 0 with a play time of 30 and
    // one main stream entry without an index.
    const std::string one = "<PlayListConfig><SchemeEntry SchemeMode=\"0\" PlayTime=\"30\">" +
                            CTVWallDlg::MakePlayEntry("Cam-1:MainStream", 0) + "</SchemeEntry></PlayListConfig>";
    // The first and last fields are copied from the call itself, so only the ones between them are
    // really compared.
    EXPECT_EQ(calls[0], (std::vector<std::string>{calls[0][0], "CAuxPtzCtrl::WriteAUXStringEx", "7",
                                                  "SYSTEM_CONTROL_MESSAGE", "5001", "1831509057", one, calls[0].back()}));
    EXPECT_EQ(calls[1][4], "5001");
    EXPECT_EQ(Count(calls[1][6], "<PlayEntry "), 3);
    EXPECT_EQ(Count(calls[1][6], "PlayIndex="), 3);
    // Starting uses 5001, the same command as playing one camera. Stopping is 5002 with an empty
    // text.
    EXPECT_EQ(calls[2][4], "5002");
    EXPECT_EQ(calls[2][6], "");

    // Without a device-control handle nothing is sent and nothing changes.
    dec->AuxPtzId = 0;
    journal.Reset();
    // Decoder and tour are still there, so only the missing handle can refuse. It has to be
    // checked before the status changes, or the wall would show a patrol that never started.
    EXPECT_EQ(wall.OnPatrol(), -1);
    EXPECT_EQ(wall.Monitors()[0].Status, 2);
    EXPECT_TRUE(journal.Calls("CAuxPtzCtrl::WriteAUXStringEx").empty());
}

TEST_F(TVWallTest, KeysThatWouldCloseTheWallAreSwallowed)
{
    CTVWallDlg& wall = MakeWall(2, 2, 100, 100);
    struct Case {
        UINT message;
        WPARAM w;
        LPARAM l;
        BOOL swallowed;
    };
    // Bit 29 of lParam is set by Windows while Alt is held. So Alt+F4 is swallowed, and the same
    // message without the bit passes. The last row carries the same parameters in a mouse message:
    // the message has to be checked before the key.
    const Case cases[] = {
        {WM_KEYDOWN, VK_ESCAPE, 0, TRUE},
        {WM_KEYDOWN, VK_RETURN, 0, TRUE},
        {WM_SYSKEYDOWN, VK_F4, LPARAM(1) << 29, TRUE},
        {WM_SYSKEYDOWN, VK_F4, 0, FALSE},
        {WM_KEYDOWN, 'A', 0, FALSE},
        {WM_LBUTTONDOWN, VK_F4, LPARAM(1) << 29, FALSE},
    };
    for (const Case& c : cases) {
        MSG msg;
        msg.hwnd = wall.m_hWnd;
        msg.message = c.message;
        msg.wParam = c.w;
        msg.lParam = c.l;
        EXPECT_EQ(wall.PreTranslateMessage(&msg), c.swallowed) << c.message << " " << c.w;
    }
}

// OK takes the chosen sizes, clears the monitors, rebuilds the cells and saves. A box without a
// choice leaves its size alone, so a value from outside the list survives opening and confirming
// the dialog.
TEST_F(TVWallTest, TheLayoutDialogResetsTheWallAndKeepsSizesItCannotShow)
{
    lvtest::Host host;
    CTVWallDlg& wall = MakeWall(3, 2, 200, 300);
    Drag(&wall, CellCentre(0), CellCentre(4));
    CDrawTVwallDlg layout(&wall, &m_window);
    layout.Create(CDrawTVwallDlg::IDD, &m_window);
    auto* rows = layout.GetDlgItemT<QComboBox>(CDrawTVwallDlg::IDC_COMBO_ROWS);
    auto* cols = layout.GetDlgItemT<QComboBox>(CDrawTVwallDlg::IDC_COMBO_COLS);
    ASSERT_TRUE(rows && cols);
    ASSERT_EQ(rows->count(), 20);
    EXPECT_EQ(rows->itemText(0), "1");
    EXPECT_EQ(rows->itemText(19), "20");
    EXPECT_EQ(rows->currentText(), "3");
    EXPECT_EQ(cols->currentText(), "2");
    EXPECT_EQ(layout.GetWindowText(), "TV Wall layout");
    // The lists start at 1, so index 3 is 4 rows and index 5 is 6 columns, giving the 24 cells
    // checked below.
    rows->setCurrentIndex(3);
    cols->setCurrentIndex(5);
    layout.OnOK();
    EXPECT_EQ(wall.m_nTVWallX, 4);
    EXPECT_EQ(wall.m_nTVWallY, 6);
    EXPECT_TRUE(wall.Monitors().empty());
    EXPECT_EQ(wall.Cells().size(), 24u);
    EXPECT_EQ(host.patrolImage, CTVWallDlg::kImgPatrolOff);
    const std::string file = ReadAll(FilePath());
    EXPECT_NE(file.find("<TVWallX>4</TVWallX>"), std::string::npos);
    EXPECT_NE(file.find("<TVWallY>6</TVWallY>"), std::string::npos);

    // A stored size the list does not offer: no choice, and OK keeps it.
    wall.m_nTVWallX = 30;
    // Filling the dialog again puts the current sizes into the boxes; 30 lies beyond the last
    // entry, 20.
    layout.OnInitDialog();
    EXPECT_EQ(rows->currentIndex(), -1);
    layout.OnOK();
    EXPECT_EQ(wall.m_nTVWallX, 30);
    EXPECT_EQ(wall.m_nTVWallY, 6);
}

TEST_F(TVWallTest, ThePageShowsItsOwnPanelAndToolbarOnlyOnAFurtherMonitor)
{
    lvtest::Host host;
    // In the main window: the page at its place, the wall over all of it.
    m_window.Create(nullptr, CRect(0, 0, 1100, 800));
    m_window.ShowWindow(SW_SHOW);
    // The page is 1016 - 235 = 781 wide and 758 - 91 = 667 high, and the wall starts at the page's
    // own origin.
    CTVWallManager page(CRect(235, 91, 1016, 758), &m_window);
    page.Create(CTVWallManager::IDD, &m_window);
    page.MoveWindow(CRect(235, 91, 1016, 758));
    page.ShowWindow(SW_SHOW);
    lvtest::Pump(20);
    CTVWallDlg& wall = *page.Wall();
    EXPECT_EQ(wall.geometry(), QRect(0, 0, 781, 667));
    EXPECT_FALSE(page.DeviceList()->isVisible());
    EXPECT_FALSE(page.Toolbar()->isVisible());
    // This wall belongs to the page, so the fixture must not hold it: TearDown would delete it
    // again.
    m_wall = nullptr;

    // A monitor drawn there keeps its cells when the wall shrinks.
    wall.m_nTVWallX = 2;
    wall.m_nTVWallY = 2;
    // The new row and column counts take effect only when the cells are rebuilt, even though the
    // rectangle is unchanged. Each cell is now 390 x 333, and the drag below stays within cell 0.
    wall.SetWallRect(CRect(0, 0, 781, 667));
    Drag(&wall, QPoint(100, 100), QPoint(120, 120));
    ASSERT_EQ(wall.Monitors().size(), 1u);

    // Moved to a further monitor: panel 220 wide below a 40-pixel toolbar, the wall beside it.
    page.setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
    page.m_bOnExtMonitor = 1;
    page.ShowDeviceList(1);
    page.MoveWindow(CRect(0, 0, 1280, 720));
    // Changing a widget's parent hides it in Qt, so the page has to be shown again after each move
    // between the windows.
    page.ShowWindow(SW_SHOW);
    page.LayoutChildren();
    lvtest::Pump(20);
    // The wall starts 5 pixels beyond the 220 wide panel: 1280 - 225 = 1055 wide and 720 - 40 =
    // 680 high.
    EXPECT_EQ(wall.geometry(), QRect(225, 40, 1055, 680));
    EXPECT_EQ(page.DeviceList()->geometry(), QRect(0, 40, 220, 680));
    EXPECT_TRUE(page.DeviceList()->isVisible());
    EXPECT_TRUE(page.Toolbar()->isVisible());
    EXPECT_EQ(page.DeviceList()->m_nListMode, 4);
    const TVWallMonitor& m = wall.Monitors()[0];
    // The monitor keeps its cell, not its pixels: cell 0 of the resized wall is 1055 / 2 = 527 by
    // 680 / 2 = 340.
    EXPECT_EQ((std::array<int, 4>{m.ptBx, m.ptBy, m.ptEx, m.ptEy}), (std::array<int, 4>{0, 0, 527, 340}));
    // A picture is saved only when the environment names a folder for it; the checks do not depend
    // on it.
    if (const char* out = getenv("QELM2_LIVEVIEW_SHOTS"))
        page.grab().save(QString::fromUtf8(out) + "/tvwall-page-monitor-1280x720.png");

    // Back in the main window, restored: the place follows the screen height.
    page.setParent(&m_window, Qt::Widget);
    page.m_bOnExtMonitor = 0;
    page.ShowDeviceList(0);
    page.ResizeForMainWindow(0);
    page.ShowWindow(SW_SHOW);
    lvtest::Pump(20);
    // The top works out at 52 + 39 = 91, so the page is back at the rectangle it was created with.
    EXPECT_EQ(page.geometry(), QRect(235, 768 * 52 / 768 + 39, 1016 - 235, 758 - (768 * 52 / 768 + 39)));
    EXPECT_EQ(wall.geometry(), QRect(0, 0, 1016 - 235, 758 - 91));
    EXPECT_FALSE(page.DeviceList()->isVisible());
}
