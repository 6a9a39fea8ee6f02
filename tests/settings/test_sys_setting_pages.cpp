// The four preference pages of the system settings window: the display
// options written at once, the paired alarm-sound boxes and the time sync
// pushed to every registered row, the PTZ protocol library with its file and
// the PTZ panel's entries, and the logged-in user's folder.
#include "settings_test_util.h"

#include "controls/control_registry.h"
#include "core/helpers.h"
#include "core/login_save_path.h"
#include "devices/dev_tree.h"
#include "media/control_wrappers.h"
#include "ptz/ptz_dlg.h"
#include "ptz/ptz_texts.h"
#include "res/strings.h"
#include "settings/set_switch_stream_dlg.h"
#include "settings/setting_alarm_audio.h"
#include "settings/setting_ptz_protocol.h"
#include "settings/setting_save_path.h"
#include "settings/sys_setting_dlg.h"
#include "settings/sys_setting_host.h"
#include "controls/device/sim/device_sim.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"
#include "tests/support/wait_for.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>

#include <dlfcn.h>

namespace {

// The main window as the pages reach it.
struct FakeHost : ISysSettingHost {
    // Main window messages in the order they were shown; LastMsg() reads the newest, and tests
    // that count messages clear the list first.
    std::vector<std::wstring> msgs;
    // Stays null except in the PTZ protocol tests, which lend their own panel here.
    CPTZDlg* panel = nullptr;
    void* handle = nullptr;
    PtzProtocolFn fn = nullptr;
    // The path the PTZ page is told to load from. A test changes it to present a library without
    // the export or one that does not exist.
    std::string library;
    std::vector<int> restored;
    // Borrowed pointers: the test that fills the list owns the players and has to empty it before
    // they go.
    std::vector<CPlayBackAtl*> players;

    void ShowMainMsg(const std::wstring& text) override { msgs.push_back(text); }
    CPTZDlg* PtzPanel() override { return panel; }
    void* PtzLibraryHandle() override { return handle; }
    // Unloading arrives here as two nulls. The fake only records what it is given and closes no
    // handle it replaces; the one still held at the end is closed in TearDown.
    void SetPtzLibrary(void* h, PtzProtocolFn f) override
    {
        handle = h;
        fn = f;
    }
    std::string PtzLibraryPath() override { return library; }
    CVideoManagerDlg* MainGrid() override { return nullptr; }
    std::vector<Monitor> Monitors() override { return {}; }
    void RestorePageFromMonitor(int kind) override { restored.push_back(kind); }
    std::vector<CPlayBackAtl*> SearchRecPlayers() override { return players; }
};

std::string BinDir()
{
    // Taken from the test program's own folder, so the working directory does not matter. The
    // closing slash lets callers append a file name directly.
    return QCoreApplication::applicationDirPath().toStdString() + "/../../bin/";
}

class SysPagesTest : public settest::PageTest {
protected:
    void SetUp() override
    {
        settest::PageTest::SetUp();
        fake.library = BinDir() + "305PTZ.so";
        // The host is in place before a test makes its first page, because the pages ask it for
        // the library path, the panel and the players.
        SetSysSettingHost(&fake);
        RegisterSysSettingPage();
    }
    void TearDown() override
    {
        // The pages go first, while the host they were made with is still set; then the library,
        // and the host pointer last.
        pages.clear();
        // After this the function pointer kept beside the handle points into an unloaded library,
        // so nothing may call it.
        if (fake.handle)
            dlclose(fake.handle);
        SetSysSettingHost(nullptr);
        settest::PageTest::TearDown();
    }
    // The fixture owns the page; the returned pointer is good until pages is cleared. Earlier
    // pages stay alive next to a new one, and the newest is pages.back(), which several tests pick
    // up again after a loop.
    template <class Page>
    Page* Make()
    {
        auto page = std::make_unique<Page>(host.get());
        page->Create(Page::IDD, host.get());
        Page* p = page.get();
        pages.push_back(std::move(page));
        return p;
    }
    static void Click(CDialog* page, UINT id)
    {
        auto* b = page->GetDlgItemT<QAbstractButton>(id);
        // A failed ASSERT leaves only this helper, not the test that called it, but it keeps the
        // null button from being clicked.
        ASSERT_NE(b, nullptr) << id;
        b->click();
    }
    static bool Checked(CDialog* page, UINT id) { return page->IsDlgButtonChecked(id) != 0; }
    // Qt sends activated only when a user picks an entry, not when the index is set from code, so
    // the signal is sent by hand for a page that listens to it.
    static void Choose(CDialog* page, UINT id, int index)
    {
        auto* c = page->GetDlgItemT<QComboBox>(id);
        c->setCurrentIndex(index);
        emit c->activated(index);
    }
    std::wstring LastMsg() const { return fake.msgs.empty() ? std::wstring() : fake.msgs.back(); }

    FakeHost fake;
    std::vector<std::unique_ptr<CDialog>> pages;
};

// --- display and stream options ---------------------------------------------------------

TEST_F(SysPagesTest, DisplayPageShowsAndWritesEachSettingAtOnce)
{
    using D = CSetSwitchStreamDlg;
    // The stored snapshot format's radio: anything unknown ticks ".BMP".
    const struct {
        int fmt;
        UINT radio;
    } formats[] = {{0, D::IDC_RADIO_RAW}, {1, D::IDC_RADIO_JPG}, {2, D::IDC_RADIO_BMP}, {3, D::IDC_RADIO_BMP}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.fmt);
        g_DispInfoSetting.CapturePicFmt = f.fmt;
        // The setting is stored before the page is made, so each format needs a page of its own.
        D* page = Make<D>();
        for (UINT r : {D::IDC_RADIO_BMP, D::IDC_RADIO_JPG, D::IDC_RADIO_RAW})
            EXPECT_EQ(Checked(page, r), r == f.radio) << r;
        EXPECT_EQ(g_DispInfoSetting.CapturePicFmt, f.fmt); // showing writes nothing
    }
    // The clicks below go to the last page of the loop; its template number is checked before the
    // cast relies on its type.
    D* page = pages.back()->GetTemplateId() == D::IDD ? static_cast<D*>(pages.back().get()) : nullptr;
    ASSERT_NE(page, nullptr);
    // The last stored format was 3, which left BMP ticked. Its click comes last, after RAW, so
    // that it is a real change, and it writes 2, not the unknown 3.
    const struct {
        UINT radio;
        int fmt;
    } clicks[] = {{D::IDC_RADIO_JPG, 1}, {D::IDC_RADIO_RAW, 0}, {D::IDC_RADIO_BMP, 2}};
    for (const auto& c : clicks) {
        Click(page, c.radio);
        EXPECT_EQ(g_DispInfoSetting.CapturePicFmt, c.fmt) << c.radio;
    }

    // The boxes: each click writes its setting.
    const struct {
        UINT id;
        int32_t* value;
    } boxes[] = {{D::IDC_CHECK_AUTO_SWITCH, &g_DispInfoSetting.AutoSwitchStream},
                 {D::IDC_CHECK_LAST_FRAME, &g_DispInfoSetting.ShowLastFrame},
                 {D::IDC_CHECK_MONITOR_MODE, &g_DispInfoSetting.MonitorMode},
                 {D::IDC_CHECK_EXIT_CONFIRM, &g_DispInfoSetting.ExitConfirm}};
    // Two clicks bring every box back to where it began. The start is read from the box, so the
    // check holds whichever way the setting was stored.
    for (const auto& b : boxes) {
        const bool was = Checked(page, b.id);
        Click(page, b.id);
        EXPECT_EQ(*b.value, was ? 0 : 1) << b.id;
        Click(page, b.id);
        EXPECT_EQ(*b.value, was ? 1 : 0) << b.id;
    }
}

TEST_F(SysPagesTest, DisplayPagePaneCountsAndAnUnlistedStoredCount)
{
    using D = CSetSwitchStreamDlg;
    // A count that is not in the list shows as "4": both 7 and 0 do. 10 is listed and shows as
    // itself.
    const struct {
        int stored;
        const char* shown;
    } cases[] = {{7, "4"}, {0, "4"}, {16, "16"}, {1, "1"}, {64, "64"}, {10, "10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        g_DispInfoSetting.DefDisplayMode = c.stored;
        D* page = Make<D>();
        auto* combo = page->GetDlgItemT<QComboBox>(D::IDC_COMBO_DISPLAY_MODE);
        EXPECT_EQ(combo->count(), 12);
        EXPECT_EQ(combo->currentText().toStdString(), c.shown);
        EXPECT_EQ(g_DispInfoSetting.DefDisplayMode, c.stored); // kept until the combo changes
    }
    D* page = static_cast<D*>(pages.back().get());
    // Entries count from 0, so 7 is the eighth, with 16 panes, and 11 is the last of the twelve,
    // with 64.
    Choose(page, D::IDC_COMBO_DISPLAY_MODE, 7);
    EXPECT_EQ(g_DispInfoSetting.DefDisplayMode, 16);
    Choose(page, D::IDC_COMBO_DISPLAY_MODE, 11);
    EXPECT_EQ(g_DispInfoSetting.DefDisplayMode, 64);
    // Index 12 lies just past the end and -1 is an empty selection; both give 4, as an unlisted
    // stored count does.
    EXPECT_EQ(D::PaneCountOfEntry(12), 4);
    EXPECT_EQ(D::PaneCountOfEntry(-1), 4);
}

// --- the frame with these pages ------------------------------------------------------

TEST_F(SysPagesTest, FrameHoldsThePagesRestoresTheFolderAndRereadsExitConfirm)
{
    // Stored before the window makes its pages, so that the box starts unticked and the later tick
    // can only come from reading the setting again.
    g_DispInfoSetting.ExitConfirm = 0;
    auto dlg = std::make_unique<CSysSettingDlg>(host.get());
    dlg->Create(CSysSettingDlg::IDD, host.get());
    auto* storage = dynamic_cast<CSettingSavePath*>(dlg->GetPage(CSysSettingDlg::kStorage));
    auto* display = dynamic_cast<CSetSwitchStreamDlg*>(dlg->GetPage(CSysSettingDlg::kSwitchStream));
    ASSERT_NE(storage, nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_NE(dynamic_cast<CSettingPtzProtocol*>(dlg->GetPage(CSysSettingDlg::kPtz)), nullptr);
    EXPECT_NE(dynamic_cast<CSettingAlarmAudio*>(dlg->GetPage(CSysSettingDlg::kTimeAlarm)), nullptr);
    for (int p = 0; p < CSysSettingDlg::kPageCount; ++p) {
        QWidget* page = dlg->GetPage(static_cast<CSysSettingDlg::Page>(p));
        EXPECT_EQ(page->geometry().topLeft(), QPoint(10, 30)) << p;
        // All pages share one place and one width, measured against the storage page; their
        // heights are not compared.
        EXPECT_EQ(page->width(), dlg->GetPage(CSysSettingDlg::kStorage)->width()) << p;
    }

    dlg->show();
    EXPECT_FALSE(Checked(display, CSetSwitchStreamDlg::IDC_CHECK_EXIT_CONFIRM));
    g_DispInfoSetting.ExitConfirm = 1; // as the exit question may change it
    // The setting was changed behind the page's back while the window was open; hiding and showing
    // is what makes the page read it again.
    dlg->hide();
    dlg->show();
    EXPECT_TRUE(Checked(display, CSetSwitchStreamDlg::IDC_CHECK_EXIT_CONFIRM));

    // A tab change shows exactly one page.
    for (int t = 0; t < dlg->Tabs()->count(); ++t) {
        dlg->Tabs()->setCurrentIndex(t);
        // Tab numbers and page numbers are the same, so page p may be visible only when tab p is
        // current. Every page is looked at, which also catches one left showing from the tab
        // before.
        for (int p = 0; p < CSysSettingDlg::kPageCount; ++p)
            EXPECT_EQ(dlg->GetPage(static_cast<CSysSettingDlg::Page>(p))->isVisible(), p == t) << t << " " << p;
    }

    quint64 stamp = 0;
    // Enter on any of these pages leaves the window open; Esc closes the
    // window as every dialog's Esc does (the close box's way: hidden, the page
    // kept), never the page alone.
    for (CSysSettingDlg::Page p : {CSysSettingDlg::kStorage, CSysSettingDlg::kPtz, CSysSettingDlg::kSwitchStream,
                                   CSysSettingDlg::kTimeAlarm}) {
        dlg->Tabs()->setCurrentIndex(p);
        // Escape has to come last, since it hides the window the other two keys are tested on; the
        // show() after the loop brings it back for the next page.
        for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            press.setTimestamp(++stamp); // a press of its own: the input filter offers each event once
            QApplication::sendEvent(dlg->GetPage(p), &press);
            EXPECT_EQ(dlg->isVisible(), key != Qt::Key_Escape) << p << " " << key;
            // isVisible() would be false for every page of a hidden window. isVisibleTo() asks
            // whether the page would show if the window did, so it tells a hidden window from a
            // page that closed itself.
            EXPECT_TRUE(dlg->GetPage(p)->isVisibleTo(dlg.get())) << p << " " << key;
        }
        dlg->show();
    }

    // A typed folder, another tab, back: the stored folder again.
    dlg->Tabs()->setCurrentIndex(CSysSettingDlg::kStorage);
    auto* edit = storage->GetDlgItemT<QLineEdit>(CSettingSavePath::IDC_EDIT_PATH);
    edit->setText("/typed/not/saved");
    dlg->Tabs()->setCurrentIndex(CSysSettingDlg::kPtz);
    dlg->Tabs()->setCurrentIndex(CSysSettingDlg::kStorage);
    EXPECT_EQ(edit->text().toStdString(), storage->StoredPath());
}

// Every caption fits its control in both built-in languages, whatever the font.
TEST_F(SysPagesTest, CaptionsFitTheirControlsInBothLanguages)
{
    const ResLanguage was = GetBuiltinLanguage();
    for (ResLanguage lang : {ResLanguage::Chinese, ResLanguage::English}) {
        SetBuiltinLanguage(lang);
        // The pages of the previous language are dropped and new ones made, so that the captions
        // measured belong to the language just set.
        pages.clear();
        std::vector<CDialog*> made = {Make<CSettingSavePath>(), Make<CSettingPtzProtocol>(),
                                      Make<CSetSwitchStreamDlg>(), Make<CSettingAlarmAudio>()};
        for (CDialog* page : made) {
            // A push button has no mark and is given 8 pixels beyond its text. A check box or
            // radio button gets twice the text height plus 4: with a height of 15 that is 34
            // pixels more than the text.
            for (QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
                // The box's mark and its gap take about two text heights.
                const int need = b->fontMetrics().horizontalAdvance(b->text()) +
                                 (qobject_cast<QPushButton*>(b) ? 8 : 2 * b->fontMetrics().height() + 4);
                EXPECT_LE(need, b->width()) << b->text().toStdString();
            }
            for (QLabel* l : page->findChildren<QLabel*>())
                EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
            for (QWidget* w : page->findChildren<QWidget*>()) {
                // A geometry is relative to the widget's own parent, so only direct children can
                // be compared with the page's rectangle; the inner parts of a combo box, for
                // example, use other coordinates.
                if (w->parentWidget() == page) {
                    EXPECT_TRUE(page->rect().contains(w->geometry())) << w->objectName().toStdString();
                }
            }
        }
    }
    // The built-in language is shared by the whole process and goes back to what it was for the
    // tests that follow.
    SetBuiltinLanguage(was);
}

// --- alarm sound and time sync ------------------------------------------------------------

TEST_F(SysPagesTest, AlarmSoundBoxesActAsOneChoice)
{
    using A = CSettingAlarmAudio;
    // The stored value follows the "all" box: 1 when it is ticked, 0 otherwise. Clicking a ticked
    // "all" hands the tick to "linkage", and clicking an unticked one takes it away; the last row
    // does the same from the other box.
    const struct {
        int stored;
        UINT click;
        bool all, linkage;
        int audio;
    } cases[] = {
        {1, A::IDC_CHECK_ALARM_ALL, false, true, 0},     {0, A::IDC_CHECK_ALARM_ALL, true, false, 1},
        {0, A::IDC_CHECK_ALARM_LINKAGE, false, false, 0}, // a ticked 1369 clicked: both unticked
        {1, A::IDC_CHECK_ALARM_LINKAGE, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.click));
        g_bAlarmAudio = c.stored;
        A* page = Make<A>();
        EXPECT_EQ(Checked(page, A::IDC_CHECK_ALARM_ALL), c.stored == 1);
        // Any stored value but 1 ticks the linkage box, so a new page has exactly one of the two
        // ticked.
        EXPECT_EQ(Checked(page, A::IDC_CHECK_ALARM_LINKAGE), c.stored != 1);
        Click(page, c.click);
        EXPECT_EQ(Checked(page, A::IDC_CHECK_ALARM_ALL), c.all);
        EXPECT_EQ(Checked(page, A::IDC_CHECK_ALARM_LINKAGE), c.linkage);
        EXPECT_EQ(g_bAlarmAudio, c.audio);
    }
    A* page = static_cast<A*>(pages.back().get());
    Click(page, A::IDC_CHECK_FILTER);
    EXPECT_EQ(g_DispInfoSetting.FilterAlarm, 1);
    Click(page, A::IDC_CHECK_FILTER);
    EXPECT_EQ(g_DispInfoSetting.FilterAlarm, 0);
}

// Gives the device list five rows and a working control, and reads from the journal which rows the
// OK button reached and with what values.
class TimeSyncTest : public SysPagesTest {
protected:
    void SetUp() override
    {
        SysPagesTest::SetUp();
        qelm::RegisterStandInFactories();
        qelm::EnableControlClass(qelm::kClsidAuxPtz);
        ASSERT_TRUE(aux.CreateDispatch());
        // The global pointer is borrowed for the test. TearDown puts the old one back before aux,
        // a member of this fixture, is destroyed.
        saved = g_pAuxPtzCtrl;
        g_pAuxPtzCtrl = &aux;
        // A camera, two recorder channel rows, a row never registered and
        // one whose registration failed.
        for (int id : {3, 5, 6, 0, -1}) {
            // The ids 3, 5 and 6 count as registered and 0 and -1 do not, so a push is expected to
            // make three calls.
            DeviceInfo d{};
            std::snprintf(d.DevName, sizeof d.DevName, "Row%d", id);
            d.AuxPtzId = id;
            // Only row 3 carries a control of its own; rows 5 and 6 are expected to get the push
            // all the same.
            d.pAuxPtzCtrl = id == 3 ? &aux : nullptr;
            g_lstDevInfo.push_back(d);
        }
        journal = m_tmp.filePath("journal.txt").toStdString();
    }
    void TearDown() override
    {
        // The rows hold pointers to aux, so the list is emptied while aux still exists.
        g_lstDevInfo.clear();
        g_pAuxPtzCtrl = saved;
        SysPagesTest::TearDown();
    }
    // Presses OK and returns only the time sync calls of that one press. The old journal is
    // deleted first, and the variable is set for the click alone, so calls made while building the
    // page or by another click are left out.
    std::vector<std::string> OkCalls(CSettingAlarmAudio* page)
    {
        std::remove(journal.c_str());
        {
            qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
            Click(page, CSettingAlarmAudio::IDC_BTN_OK);
        }
        return qelmtest::JournalCalls(journal, {"CAuxPtzCtrl::SetTimeSync\t"});
    }
    CAuxPtzCtrl aux;
    CAuxPtzCtrl* saved = nullptr;
    std::string journal;
};

// A camera reached over RTSP alone refuses time synchronisation, and the
// page names it in the main window's message box.
TEST_F(TimeSyncTest, OkNamesTheDevicesThatRefuse)
{
    using A = CSettingAlarmAudio;
    DeviceSimulator::Instance().Clear();
    qelmtest::RtspCamera camera(0, {"--user", "admin", "--password", "admin"});
    ASSERT_TRUE(camera.Running());
    const int32_t id = aux.AddDevice("127.0.0.1", 5000, "admin", "admin");
    ASSERT_GT(id, 0);
    ASSERT_EQ(aux.GetControl()->SetStreamUrl(id, camera.Url("/mpeg4").c_str()), 0);
    // The camera is reached over the network, so the test waits until the control reports the
    // device as real before it goes on.
    ASSERT_TRUE(qelmtest::WaitFor([&] { return aux.GetControl()->IsReal(id); }, 20000, 20));
    DeviceInfo cam{};
    std::snprintf(cam.DevName, sizeof cam.DevName, "Porch");
    cam.AuxPtzId = id;
    cam.pAuxPtzCtrl = &aux;
    // The camera joins the five rows already listed; the message has to name it and leave out
    // Row3, which accepts the time.
    g_lstDevInfo.push_back(cam);

    // Stored as off so that the click below is a change; OK pushes nothing when nothing has
    // changed.
    g_DispInfoSetting.SyncTimeEnable = 0;
    A* page = Make<A>();
    Click(page, A::IDC_CHECK_SYNC_TIME);
    // From here on the list holds only what OK shows, so exactly one message means that all
    // refusals share one box.
    fake.msgs.clear();
    Click(page, A::IDC_BTN_OK);
    ASSERT_EQ(fake.msgs.size(), 1u);
    const std::wstring& shown = fake.msgs.front();
    // Position 0: the message opens with the text of string 1761, and the device names come after
    // it.
    EXPECT_EQ(shown.find(LoadResStringW(1761)), 0u);
    EXPECT_NE(shown.find(L"Porch"), std::wstring::npos);
    EXPECT_EQ(shown.find(L"Row3"), std::wstring::npos); // the others took it
    // Switched off again: nothing to refuse.
    Click(page, A::IDC_CHECK_SYNC_TIME);
    fake.msgs.clear();
    Click(page, A::IDC_BTN_OK);
    EXPECT_TRUE(fake.msgs.empty());
    aux.DelDevice(id);
}

TEST_F(TimeSyncTest, OkPushesChangesToEveryRegisteredRowInListOrder)
{
    using A = CSettingAlarmAudio;
    g_DispInfoSetting.SyncTimeEnable = 1;
    A* page = Make<A>();
    auto* interval = page->GetDlgItemT<QLineEdit>(A::IDC_EDIT_INTERVAL);
    auto* diff = page->GetDlgItemT<QLineEdit>(A::IDC_EDIT_DIFF);
    EXPECT_EQ(interval->text(), "60");
    EXPECT_EQ(diff->text(), "10");
    EXPECT_EQ(interval->maxLength(), 3);
    EXPECT_EQ(diff->maxLength(), 3);
    EXPECT_TRUE(interval->isEnabled());

    EXPECT_TRUE(OkCalls(page).empty()); // nothing changed

    // One changed field sends the whole set. The journaled values are the row's id, the switch,
    // the difference and the interval, so row 3 reads 3, 1, 10, 120.
    interval->setText("120");
    EXPECT_EQ(OkCalls(page), (std::vector<std::string>{"CAuxPtzCtrl::SetTimeSync\t3\t1\t10\t120",
                                                        "CAuxPtzCtrl::SetTimeSync\t5\t1\t10\t120",
                                                        "CAuxPtzCtrl::SetTimeSync\t6\t1\t10\t120"}));
    EXPECT_EQ(g_DispInfoSetting.SyncTimeInterval, 120);
    // The first OK stored the new interval, so a second press finds nothing changed and stays
    // silent.
    EXPECT_TRUE(OkCalls(page).empty());

    Click(page, A::IDC_CHECK_SYNC_TIME);
    EXPECT_FALSE(interval->isEnabled());
    EXPECT_FALSE(diff->isEnabled());
    // Switching off is pushed as well, with 0 for the switch; the difference and the interval
    // travel along unchanged although their edits are now disabled.
    EXPECT_EQ(OkCalls(page), (std::vector<std::string>{"CAuxPtzCtrl::SetTimeSync\t3\t0\t10\t120",
                                                        "CAuxPtzCtrl::SetTimeSync\t5\t0\t10\t120",
                                                        "CAuxPtzCtrl::SetTimeSync\t6\t0\t10\t120"}));
    EXPECT_EQ(g_DispInfoSetting.SyncTimeEnable, 0);

    // Only digits reach the edits; an empty one counts 0.
    Click(page, A::IDC_CHECK_SYNC_TIME);
    diff->setText("");
    // Typed keys pass through the edit's input rules one at a time, which setText() does not test:
    // of "7x-" only the 7 stays.
    QTest::keyClicks(diff, "7x-");
    EXPECT_EQ(diff->text(), "7");
    // The edit still holds "120", already at its limit of three characters, so the four typed
    // digits cannot make it longer.
    QTest::keyClicks(interval, "9999");
    EXPECT_EQ(interval->text().size(), 3);
    interval->setText("");
    // One call for each of the three registered rows, with the empty interval taken as 0.
    EXPECT_EQ(OkCalls(page).size(), 3u);
    EXPECT_EQ(g_DispInfoSetting.SyncTimeInterval, 0);
    EXPECT_EQ(g_DispInfoSetting.SyncTimeDiff, 7);
}

// --- PTZ protocol ----------------------------------------------------------------------------

class PtzProtocolTest : public SysPagesTest {
protected:
    void SetUp() override
    {
        SysPagesTest::SetUp();
        panel = std::make_unique<CPTZDlg>(nullptr);
        ASSERT_TRUE(panel->Create(CPTZDlg::IDD, nullptr));
        // The page reaches the panel only through the host, so the panel is created first and then
        // lent to it.
        fake.panel = panel.get();
        file = m_config + CSettingPtzProtocol::kFileName;
    }
    void TearDown() override
    {
        // The host forgets the panel and the pages are destroyed before the panel itself, so no
        // page can reach a deleted one. The base clears an already empty list afterwards.
        fake.panel = nullptr;
        pages.clear();
        panel.reset();
        SysPagesTest::TearDown();
    }
    // The panel's list has 40 built-in entries and grows to 58 when a protocol is chosen, so the
    // count tells which of the two it shows.
    int Entries() const { return panel->GetDlgItemT<QComboBox>(CPTZDlg::IDC_COMBO_ADVANCE)->count(); }
    // The click flips the box, so this needs a page whose box is still unticked; on a ticked one
    // it would switch the protocol off.
    void ChooseAndSave(CSettingPtzProtocol* page)
    {
        Click(page, CSettingPtzProtocol::IDC_CHECK_PROTOCOL);
        Choose(page, CSettingPtzProtocol::IDC_COMBO_PROTOCOL, 0);
        Click(page, CSettingPtzProtocol::IDC_BTN_SAVE);
    }
    std::unique_ptr<CPTZDlg> panel;
    std::string file;
};

TEST_F(PtzProtocolTest, SavedChoiceIsWrittenAppliedAfterARestartAndForgottenOnCancel)
{
    using P = CSettingPtzProtocol;
    P* page = Make<P>();
    // Making the page is enough to have the template on disk; nothing has been saved yet.
    EXPECT_EQ(settest::ReadFile(file), P::kTemplate);
    EXPECT_FALSE(Checked(page, P::IDC_CHECK_PROTOCOL));
    auto* combo = page->GetDlgItemT<QComboBox>(P::IDC_COMBO_PROTOCOL);
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(combo->itemText(0).toStdWString(), LoadResStringW(1020));

    // Ticked but nothing chosen: nothing stored, nothing loaded, and it says so.
    Click(page, P::IDC_CHECK_PROTOCOL);
    EXPECT_TRUE(combo->isEnabled());
    Click(page, P::IDC_BTN_SAVE);
    EXPECT_EQ(LastMsg(), LoadResStringW(P::kStrNothingChosen));
    EXPECT_EQ(settest::ReadFile(file), P::kTemplate);
    EXPECT_EQ(fake.handle, nullptr);

    Choose(page, P::IDC_COMBO_PROTOCOL, 0);
    Click(page, P::IDC_BTN_SAVE);
    EXPECT_EQ(LastMsg(), LoadResStringW(261));
    EXPECT_NE(settest::ReadFile(file).find("<PtzProtocol SelIndex=\"0\" />"), std::string::npos);
    EXPECT_NE(fake.handle, nullptr);
    ASSERT_NE(fake.fn, nullptr);
    char out[256] = {};
    // The library's answer for "up" at speeds 5 and 6 has to match, character for character, the
    // text the panel builds without a library.
    EXPECT_EQ(fake.fn(3, "up", 5, 6, out), 0);
    EXPECT_EQ(std::string(out), ptztext::PanelPressText(ptztext::kDirUp, 5, 6));
    // For a command it does not answer, the function returns -1 and also clears the buffer, which
    // still held the text of the call before.
    EXPECT_EQ(fake.fn(3, "Open1", 0, 0, out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Entries(), 58);
    // The 18 added entries follow the 40 built-in ones: the numbers 1 to 9 with two endings each,
    // from index 40 to 57.
    auto* adv = panel->GetDlgItemT<QComboBox>(CPTZDlg::IDC_COMBO_ADVANCE);
    EXPECT_EQ(adv->itemText(40).toStdWString(), LoadResStringW(1021) + L"1" + LoadResStringW(1022));
    EXPECT_EQ(adv->itemText(57).toStdWString(), LoadResStringW(1021) + L"9" + LoadResStringW(1023));
    Click(page, P::IDC_BTN_SAVE); // again: still 18 entries, one library
    EXPECT_EQ(Entries(), 58);

    // Unticking unloads and gives the panel its 40 built-in entries back.
    Click(page, P::IDC_CHECK_PROTOCOL);
    EXPECT_EQ(fake.handle, nullptr);
    EXPECT_EQ(fake.fn, nullptr);
    EXPECT_EQ(Entries(), 40);
    EXPECT_FALSE(combo->isEnabled());

    // A restart with the choice stored applies it a second later.
    P* again = Make<P>();
    // Unticking the first page unloaded the library but left the choice in the file, which is why
    // a new page comes up ticked.
    EXPECT_TRUE(Checked(again, P::IDC_CHECK_PROTOCOL));
    EXPECT_EQ(again->GetDlgItemT<QComboBox>(P::IDC_COMBO_PROTOCOL)->currentIndex(), 0);
    // The library is not loaded when the page is made but from a timer; qWaitFor keeps the event
    // loop running so that the timer can fire, and returns as soon as the handle is set.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fake.handle != nullptr; }, 30000));
    EXPECT_EQ(Entries(), 58);

    // Cancel forgets the choice; the panel keeps its 58 entries.
    Click(again, P::IDC_BTN_CANCEL);
    EXPECT_EQ(fake.handle, nullptr);
    // Cancel and unticking differ: both unload the library, but Cancel takes the choice out of the
    // file and leaves the panel's entries, while unticking does the reverse.
    EXPECT_EQ(Entries(), 58);
    EXPECT_FALSE(Checked(again, P::IDC_CHECK_PROTOCOL));
    EXPECT_EQ(settest::ReadFile(file).find("SelIndex"), std::string::npos);
    P* third = Make<P>();
    EXPECT_FALSE(Checked(third, P::IDC_CHECK_PROTOCOL));
}

TEST_F(PtzProtocolTest, SaveSaysWhatBecameOfTheLibraryAndTheFile)
{
    using P = CSettingPtzProtocol;
    // A library that loads counts as saved even without the export; the page then has a handle but
    // no function. Only a library that does not load changes the message.
    const struct {
        const char* library;
        bool loads, hasExport;
        UINT msg;
    } cases[] = {
        {"305PTZ.so", true, true, 261},
        {"305PTZ_NoExport.so", true, false, 261}, // the panel reports the missing export on use
        {"NoSuchLibrary.so", false, false, P::kStrLibraryNotLoaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        // Without the file of the case before, the new page starts unticked, as ChooseAndSave
        // needs.
        std::remove(file.c_str());
        fake.library = BinDir() + c.library;
        P* page = Make<P>();
        ChooseAndSave(page);
        EXPECT_EQ(LastMsg(), LoadResStringW(c.msg));
        EXPECT_EQ(fake.handle != nullptr, c.loads);
        EXPECT_EQ(fake.fn != nullptr, c.hasExport);
        EXPECT_EQ(Entries(), 58); // the entries follow the choice, library or not
        // The choice is kept in every case: the library may come later.
        EXPECT_NE(settest::ReadFile(file).find("SelIndex=\"0\""), std::string::npos);
        // Unticking unloads the library, so the next case starts without a handle and its check
        // cannot pass on an old one.
        Click(page, P::IDC_CHECK_PROTOCOL);
    }
    EXPECT_NE(LogText().find("NoSuchLibrary.so"), std::string::npos);

    // A file that cannot be read is not overwritten, and Save says so.
    fake.library = BinDir() + "305PTZ.so";
    P* page = Make<P>();
    // The file is broken only after the page was made, so it is Save that meets the unreadable
    // text. It must leave every character in place and report that nothing was written.
    std::ofstream(file, std::ios::trunc) << "<PtzProtocol><broken";
    ChooseAndSave(page);
    EXPECT_EQ(LastMsg(), LoadResStringW(P::kStrNotWritten));
    EXPECT_EQ(settest::ReadFile(file), "<PtzProtocol><broken");
}

// --- the user's folder ------------------------------------------------------------------------

class SavePathTest : public SysPagesTest {
protected:
    // The record starts zeroed and both texts are copied within the size of their fields.
    void AddLogin(const char* user, const char* folder)
    {
        _LOGIN_INFO e{};
        qelm::CopyBounded(e.UserName, sizeof e.UserName, user);
        qelm::CopyBounded(e.SavePath, sizeof e.SavePath, folder);
        g_lstLoginInfo.push_back(e);
    }
    static QLineEdit* Edit(CSettingSavePath* page)
    {
        return page->GetDlgItemT<QLineEdit>(CSettingSavePath::IDC_EDIT_PATH);
    }
};

TEST_F(SavePathTest, SaveTrimsRefusesBlanksAndStoresInTheUsersRecord)
{
    using S = CSettingSavePath;
    // Two records carry the name admin and another user comes before them, so the test shows that
    // the folder comes from the first record with the right name, not from the first in the list.
    AddLogin("guest", "/guest/folder");
    AddLogin("admin", "/old/folder");
    AddLogin("admin", "/second/entry");
    S* page = Make<S>();
    EXPECT_EQ(Edit(page)->text(), "/old/folder");
    EXPECT_EQ(page->StoredPath(), "/old/folder");
    EXPECT_EQ(CurrentSavePath(), "/old/folder");

    for (const char* blank : {"", "   ", " \t "}) {
        Edit(page)->setText(blank);
        Click(page, S::IDC_BTN_SAVE);
        EXPECT_EQ(LastMsg(), LoadResStringW(956)) << '"' << blank << '"';
        // A refused text leaves the stored folder alone, so each blank is tried against the same
        // starting point.
        EXPECT_EQ(page->StoredPath(), "/old/folder");
    }

    // Longer than the login record holds: refused, not cut.
    Edit(page)->setText("/" + QString(600, QChar(0x5F55)));
    Click(page, S::IDC_BTN_SAVE);
    // The text has 601 characters, and outside the slash each takes three bytes in UTF-8, so it is
    // far longer than it looks.
    EXPECT_EQ(LastMsg(), LoadResStringW(S::kStrTooLong));
    EXPECT_EQ(page->StoredPath(), "/old/folder");

    Edit(page)->setText("  /new folder/pictures \t");
    Click(page, S::IDC_BTN_SAVE);
    EXPECT_EQ(LastMsg(), LoadResStringW(723));
    // Only the blanks and tabs at the two ends are cut; the one inside "new folder" stays.
    EXPECT_EQ(page->StoredPath(), "/new folder/pictures");
    EXPECT_EQ(CurrentSavePath(), "/new folder/pictures");
    std::vector<std::string> saved;
    for (const _LOGIN_INFO& e : g_lstLoginInfo)
        saved.push_back(e.SavePath);
    // Only the first admin record changes; the guest's and the second admin's keep their folders.
    EXPECT_EQ(saved, (std::vector<std::string>{"/guest/folder", "/new folder/pictures", "/second/entry"}));

    // Cancel only empties the edit.
    Click(page, S::IDC_BTN_CANCEL);
    EXPECT_EQ(Edit(page)->text(), "");
    EXPECT_EQ(page->StoredPath(), "/new folder/pictures");
    // Cancel left the stored folder as it was, so the emptied edit can be filled from it again.
    page->RestoreStoredPath();
    EXPECT_EQ(Edit(page)->text(), "/new folder/pictures");

    // Browse puts the chosen folder into the edit only.
    std::vector<std::optional<std::string>> answers = {std::string("/chosen"), std::nullopt};
    // Stands in for the folder dialog and hands out the prepared answers in order, an empty
    // optional being a cancelled dialog. The two Browse clicks below use up both.
    page->SetFolderChooser([&answers](S*) {
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
    });
    Click(page, S::IDC_BTN_BROWSE);
    EXPECT_EQ(Edit(page)->text(), "/chosen");
    Click(page, S::IDC_BTN_BROWSE); // cancelled: unchanged
    EXPECT_EQ(Edit(page)->text(), "/chosen");
    EXPECT_EQ(page->StoredPath(), "/new folder/pictures");
}

TEST_F(SavePathTest, AUserWithoutARecordKeepsTheFolderForThisRunAndIsTold)
{
    using S = CSettingSavePath;
    // The only record belongs to admin, so this user has no place to store a folder; the edit
    // starts empty and does not borrow admin's.
    std::strcpy(g_szUserName, "visitor");
    AddLogin("admin", "/admin/folder");
    S* page = Make<S>();
    EXPECT_EQ(Edit(page)->text(), "");
    Edit(page)->setText("/run/only");
    Click(page, S::IDC_BTN_SAVE);
    EXPECT_EQ(LastMsg(), LoadResStringW(S::kStrRunOnly));
    EXPECT_EQ(CurrentSavePath(), "/run/only");
    // The folder of the other user must not be touched by the save.
    EXPECT_STREQ(g_lstLoginInfo.front().SavePath, "/admin/folder");
    EXPECT_NE(LogText().find("visitor has no login record"), std::string::npos);
    SetCurrentSavePath(""); // the run's folder is process-wide
}

TEST_F(SavePathTest, SaveGivesTheRecordSearchPlayersTheFolder)
{
    using S = CSettingSavePath;
    qelm::RegisterStandInFactories();
    qelm::EnableControlClass(qelm::kClsidPlayBack);
    AddLogin("admin", "");
    std::vector<std::unique_ptr<CPlayBackAtl>> players;
    for (int i = 0; i < 2; ++i) {
        players.push_back(std::make_unique<CPlayBackAtl>());
        // The players need a window of their own to exist but are not looked at, so one pixel is
        // enough.
        ASSERT_TRUE(players.back()->Create(host.get(), CRect(0, 0, 1, 1), 10000 + i, nullptr));
        fake.players.push_back(players.back().get());
    }
    const std::string journal = m_tmp.filePath("journal.txt").toStdString();
    S* page = Make<S>();
    for (int language : {0, 1, 2}) {
        SCOPED_TRACE(language);
        g_nLanguage = language;
        std::remove(journal.c_str());
        // The same folder is saved in each round, so the players must be told on every save and
        // not only when the folder changes.
        Edit(page)->setText("/shots");
        {
            qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
            Click(page, S::IDC_BTN_SAVE);
        }
        // The number before the folder is 1 for language 1 and 0 for the other two, so language 2
        // is passed as 0 and not as itself.
        const std::string call = "PlayBack::SetCapturePath\t" + std::to_string(language == 1 ? 1 : 0) + "\t/shots";
        // The same call is expected twice, once for each player.
        EXPECT_EQ(qelmtest::JournalCalls(journal, {"PlayBack::SetCapturePath"}), (std::vector<std::string>{call, call}));
    }
    g_nLanguage = 0;
    // The players are destroyed when this test returns, while the page lives until TearDown, so
    // the host must not offer them any longer.
    fake.players.clear();
}

} // namespace
