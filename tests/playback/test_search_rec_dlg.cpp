// The record search page hosted in a test window and driven through its
// controls; device searches go to the device simulator through the
// device-control component and come back through its event sink.
#include "playback_test_util.h"

#include "controls/control_registry.h"
#include "controls/journal.h"
#include "controls/relaylib/ts_relay.h"
#include "core/userinfo.h"
#include "media/aux_ptz_events.h"
#include "media/control_wrappers.h"
#include "media/sink_targets.h"
#include "platform/paths.h"
#include "playback/local_rec_search.h"
#include "playback/search_rec_dlg.h"
#include "playback/playback_toll_bar.h"
#include "res/strings.h"
#include "tests/media/sink_test_util.h"
#include "tests/support/scoped_env.h"
#include "ui/report_ctrl.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <memory>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace pbtest;
using auxsinktest::WaitFor;

// Builds the search page in a host window for each test, works it as an operator would and reads
// the outcome back from list, labels, buttons and page members. Local searches read record files
// written under a temporary folder that a plan names as its storage. Device searches go out
// through the control that Login creates, and answers return later as messages, so those tests
// wait before they check; Login must come first, as it supplies the AuxPtzId that Online puts into
// the device. Relay cases hand the page's handlers the texts a peer would send. Requests are
// compared with a journal that exists while QELM2_JOURNAL is set.
constexpr int kSearchPort = 5000;

// The page as the sinks reach it.
struct SearchPageTargets : auxsinktest::TestTargets {
    // Null until SetUp has created the page; the sinks ask for the window through SearchRecWnd at
    // the time they deliver.
    HWND page = nullptr;
    HWND SearchRecWnd() override { return page; }
};

// The page and the control are raw pointers that TearDown deletes. A test that deletes the page
// itself has to set the pointer to null, as the day search test does.
class SearchRecDlgTest : public testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        journal = root + "/journal.txt";
        host.Create(nullptr, CRect(0, 0, 1024, 768));
        page = new CSearchRecDlg(&host);
        ASSERT_TRUE(page->Create(CSearchRecDlg::IDD, &host));
        page->MoveWindow(0, 0, 1024, 768);
        // The handle exists from Create on, so the sinks are given the targets after the page and
        // not before it.
        targets.page = page->GetSafeHwnd();
        SetMediaSinkTargets(&targets);
        // The login type is global and decides how a recorder's slot is keyed: by address with 0,
        // by DevId with 1. It is set here and again in TearDown because one test changes it.
        g_DispInfoSetting.LoginType = 0;
    }
    void TearDown() override
    {
        // The targets go first, so that a late device event is not sent to a page about to be
        // deleted. The sink is then detached before its control is deleted, and the page goes
        // while its host still exists.
        SetMediaSinkTargets(nullptr);
        if (ctrl) {
            ctrl->Unadvise();
            delete ctrl;
        }
        delete page;
        DeviceSimulator::Instance().Clear();
        g_DispInfoSetting.LoginType = 0;
    }

    template <class T = QWidget>
    T* Item(UINT id)
    {
        // Null when the id is missing or the control has another type; Click and Choose check for
        // that, while Enabled and Visible expect a valid id.
        return dynamic_cast<T*>(page->GetDlgItem(id));
    }
    void Click(UINT id)
    {
        // A failed ASSERT in here leaves Click and not the calling test, which runs on with the
        // failure recorded. The check for enabled matters because click on a disabled button does
        // nothing and the test would then fail somewhere less clear.
        auto* b = Item<QAbstractButton>(id);
        ASSERT_TRUE(b) << id;
        ASSERT_TRUE(b->isEnabled()) << id;
        b->click();
        // Lets the messages that the click has posted run before the caller looks at the result.
        auxsinktest::Pump();
    }
    void SetSpan(int y, int m, int d, const QTime& from = QTime(0, 0, 0), const QTime& to = QTime(23, 59, 59))
    {
        // Both ends lie on the same day. The default runs from 00:00:00 to 23:59:59, the whole day
        // down to its last second.
        Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_START)->setDateTime(QDateTime(QDate(y, m, d), from));
        Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_END)->setDateTime(QDateTime(QDate(y, m, d), to));
    }
    // A choice as the operator makes it (the page hears of it).
    void Choose(UINT id, int index)
    {
        auto* c = Item<QComboBox>(id);
        ASSERT_TRUE(c) << id;
        c->setCurrentIndex(index);
        // Qt emits activated for a choice by the user but not for setCurrentIndex, so the signal
        // is sent by hand; without it the page's rules for the new choice would not run.
        emit c->activated(index);
        auxsinktest::Pump();
    }
    std::string Status() { return page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_STATUS); }
    int Rows() { return page->ResultList()->GetItemCount(); }
    bool Enabled(UINT id) { return Item(id)->isEnabled(); }
    // isHidden asks for the control's own state. isVisible would also depend on the parents, and
    // the host window is not shown in these tests.
    bool Visible(UINT id) { return !Item(id)->isHidden(); }

    // The device-control component on the simulator, its sink posting to
    // the page. Returns the device's AuxPtzId once it is logged in.
    int32_t Login(const SimDevice& device)
    {
        // One control serves all devices of a test and is built at the first login. The class must
        // be registered and enabled before CreateDispatch looks for it.
        if (!ctrl) {
            qelm::RegisterStandInFactories();
            qelm::EnableControlClass(qelm::kClsidAuxPtz);
            ctrl = new CAuxPtzCtrl;
            EXPECT_TRUE(ctrl->CreateDispatch());
            // The sink is attached before a device is added, otherwise the message that reports
            // the login could be missed.
            ctrl->Advise(&events);
        }
        DeviceSimulator::Instance().AddDevice(device);
        const int32_t id = ctrl->AddDevice(device.address.c_str(), device.port, device.user.c_str(),
                                           device.password.c_str());
        EXPECT_GT(id, 0);
        // The messages received are kept for the whole test and may concern several devices, so
        // both the id and the logged-in state must match. The wait also handles messages, which
        // the report needs to arrive at all.
        EXPECT_TRUE(WaitFor([&] {
            for (const auto& r : targets.main.got)
                if (r.msg == WM_DEV_STATUS && int32_t(r.wParam) == id && r.lParam == kDevStatusLoggedIn)
                    return true;
            return false;
        }));
        return id;
    }
    DeviceInfo Online(DeviceInfo d, int32_t auxPtzId)
    {
        // Works on a copy: the caller's device stays as it was, and the result carries the two
        // fields a device search needs, the id and the control.
        d.AuxPtzId = auxPtzId;
        d.pAuxPtzCtrl = ctrl;
        return d;
    }
    static SimDevice SimDev(const char* address, int type = 0)
    {
        SimDevice d;
        d.address = address;
        d.port = kSearchPort;
        d.user = "admin";
        d.password = "pw";
        d.type = type;
        return d;
    }
    // The journal's calls of one name, fields unescaped, without the result.
    std::vector<std::vector<std::string>> Calls(const std::string& name) { return JournalCallArgs(journal, name); }

    QTemporaryDir dir;
    std::string root, journal;
    CWnd host;
    CSearchRecDlg* page = nullptr;
    SearchPageTargets targets;
    auxsinktest::ControlClassesGuard classes;
    CAuxPtzCtrl* ctrl = nullptr;
    CAuxPTZEvents events;
    ListsGuard lists;
};

TEST_F(SearchRecDlgTest, StartsInByFileModeWithTheFormFilled)
{
    auto texts = [&](UINT id) {
        // Reads every entry in order, so the comparisons below also fix the position of each
        // choice, which the other tests use as a plain index.
        std::vector<std::string> out;
        auto* c = Item<QComboBox>(id);
        for (int i = 0; i < c->count(); ++i)
            out.push_back(c->itemText(i).toStdString());
        return out;
    };
    EXPECT_EQ((std::vector<std::string>{"Local Record", "Front-end Record"}), texts(CSearchRecDlg::IDC_COMBO_SOURCE));
    EXPECT_EQ((std::vector<std::string>{"All", "Schedule Record", "IO Alarm", "Motion Detect"}),
              texts(CSearchRecDlg::IDC_COMBO_RECTYPE));
    EXPECT_EQ((std::vector<std::string>{"Video", "Audio and Video"}), texts(CSearchRecDlg::IDC_COMBO_MEDIA));
    EXPECT_EQ((std::vector<std::string>{"All", "Main Stream", "Sub Stream"}), texts(CSearchRecDlg::IDC_COMBO_STREAM));
    // -1 stands for no limit on either side, so an untouched form does not restrict the size.
    EXPECT_EQ("-1", page->GetDlgItemText(CSearchRecDlg::IDC_EDIT_MINSIZE));
    EXPECT_EQ("-1", page->GetDlgItemText(CSearchRecDlg::IDC_EDIT_MAXSIZE));
    EXPECT_EQ(QTime(0, 0, 0), Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_START)->time());
    EXPECT_EQ(QTime(23, 59, 59), Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_END)->time());
    EXPECT_EQ("Please select device from device list in the left!",
              page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_TARGET));
    EXPECT_EQ(4, page->ResultList()->GetColumnCount());
    EXPECT_EQ("File Path", page->ResultList()->GetColumnHeading(0));
    // These buttons have no purpose before there is a result, a device or a recorder channel, so
    // the page has to start with them off.
    for (UINT id : {CSearchRecDlg::IDC_BTN_PREV, CSearchRecDlg::IDC_BTN_NEXT, CSearchRecDlg::IDC_BTN_DOWNLOAD,
                    CSearchRecDlg::IDC_BTN_DL_BYTIME, CSearchRecDlg::IDC_BTN_DL_STOP, CSearchRecDlg::IDC_TIME_SYNC,
                    CSearchRecDlg::IDC_BTN_SYNC_PLAY})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(Visible(CSearchRecDlg::IDC_LIST_RECORD));
    EXPECT_FALSE(Visible(CSearchRecDlg::IDC_DATE_QUERY));
    EXPECT_EQ(0, page->m_bSearchByDate);
    // An nIndex of -1 marks a free slot; 0 would already mean the first row of the time bar.
    for (const PlayBackStatus& c : page->m_oPBStatus)
        EXPECT_EQ(-1, c.nIndex);
    // Relay slots need -1 in the channel as well, because channel 0 is a valid one and a zeroed
    // slot would look like it.
    for (const RelayDayStatus& r : page->m_oRelayDayStatus)
        EXPECT_EQ(-1, r.nChannel);
}

// The main window builds the page through its factory and forwards clicks
// through the page's interface.
TEST_F(SearchRecDlgTest, FactoryBuildsThePageForTheMainWindow)
{
    RegisterSearchRecPage();
    CDialog* built = CreateRegisteredPage("CSearchRecDlg", &host);
    // The registration is global, so it is emptied once the page is built; a factory left behind
    // would reach into later tests.
    RegisterPageFactory("CSearchRecDlg", {});
    ASSERT_TRUE(built);
    // The main window knows the page as a plain dialog and gets at its functions through this
    // interface, so the cast must succeed on the object the factory returned.
    auto* forwards = dynamic_cast<ISearchRecForwards*>(built);
    ASSERT_TRUE(forwards);
    EXPECT_TRUE(built->GetSafeHwnd());
    DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    forwards->SetSearchDevInfo(&cam);
    EXPECT_EQ("cam1", built->GetDlgItemText(CSearchRecDlg::IDC_STATIC_TARGET));
    // This is a second page beside the fixture's, and the test owns it.
    delete built;
}

// The fill-pane button reaches the page through its forwards: every player
// takes the flag, whichever of the toolbar's two calls it is.
TEST_F(SearchRecDlgTest, FillPaneFlagReachesEveryPlayer)
{
    // A page whose players have their playback controls.
    qelm::RegisterStandInFactories();
    // The class has to be enabled before the page is created. The fixture's page was built in
    // SetUp, ahead of this line, which is why the test makes its own.
    qelm::EnableControlClass(qelm::kClsidPlayBack);
    std::unique_ptr<CSearchRecDlg> withPlayers(new CSearchRecDlg(&host));
    ASSERT_TRUE(withPlayers->Create(CSearchRecDlg::IDD, &host));
    auto* forwards = dynamic_cast<ISearchRecForwards*>(withPlayers.get());
    ASSERT_TRUE(forwards);
    // The journal starts after the page exists, so calls made while the players were set up are
    // not in it.
    qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
    for (const auto& [flag, players] : {std::pair{1, true}, std::pair{0, false}}) {
        SCOPED_TRACE(flag);
        // The journal grows over both rounds, so the count before the call separates this round's
        // entries from the earlier ones.
        const size_t before = Calls("PlayBack::SetStretchMode").size();
        forwards->SetStretchMode(flag, players);
        const auto calls = Calls("PlayBack::SetStretchMode");
        // Exactly one call per player: fewer would mean a player was left out, more that one was
        // told twice.
        ASSERT_EQ(before + CSearchRecDlg::kSlots, calls.size());
        for (size_t i = before; i < calls.size(); ++i)
            EXPECT_EQ(std::vector<std::string>{std::to_string(flag)}, calls[i]);
    }
}

TEST_F(SearchRecDlgTest, SourceAndMediaRules)
{
    auto* media = Item<QComboBox>(CSearchRecDlg::IDC_COMBO_MEDIA);
    auto* stream = Item<QComboBox>(CSearchRecDlg::IDC_COMBO_STREAM);
    // Made while the source is still local, to see that it survives the change of source, which
    // rebuilds the media choices.
    Choose(CSearchRecDlg::IDC_COMBO_MEDIA, 1);
    Choose(CSearchRecDlg::IDC_COMBO_SOURCE, 1);
    ASSERT_EQ(3, media->count());
    EXPECT_EQ("Picture", media->itemText(2).toStdString());
    EXPECT_EQ(1, media->currentIndex()) << "the choice is kept";
    // A picture belongs to neither stream, so the stream choice is switched off for it.
    Choose(CSearchRecDlg::IDC_COMBO_MEDIA, 2);
    EXPECT_FALSE(stream->isEnabled());
    // Going back removes the third entry while it is selected. The selection has to fall to entry
    // 0, and the stream choice that Picture had switched off must come back.
    Choose(CSearchRecDlg::IDC_COMBO_SOURCE, 0);
    EXPECT_EQ(2, media->count());
    EXPECT_EQ(0, media->currentIndex()) << "Picture is not a local choice";
    EXPECT_TRUE(stream->isEnabled());
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_DOWNLOAD));
}

// The day search reads the folder on a worker: the UI thread runs on while
// it reads (here: while it is held before its first record), and the row and
// file list arrive when it is done. Closing the page meanwhile stops it.
TEST_F(SearchRecDlgTest, DaySearchLeavesTheUiThreadFree)
{
    const DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    lists.AddPlan("plan", {root + "/d1"}, {lists.AddDevice(cam)});
    const std::string folder = RecFolder(root + "/d1", cam, "Schedule", 2026, 11, 20);
    // Two records, the second with no bytes: it has to be listed all the same, with a length of 0.
    WriteBytes(folder + "080000-vv-1.avi", 10);
    WriteBytes(folder + "090000-vv-1.mp4", 0);

    std::mutex lock;
    std::condition_variable cv;
    bool released = false, heldTooLong = false;
    const auto uiThread = std::this_thread::get_id();
    bool onUiThread = false;
    // The hook runs in the thread that reads the folder. It notes whether that is the UI thread
    // and then waits until the test releases it, which keeps the search unfinished for as long as
    // the test wants.
    recsearch::SetDayScanHook([&](const std::string&) {
        std::unique_lock<std::mutex> g(lock);
        onUiThread = onUiThread || std::this_thread::get_id() == uiThread;
        // Bounded, so that a search on the UI thread fails the test instead of hanging it.
        heldTooLong = !cv.wait_for(g, std::chrono::seconds(20), [&] { return released; }) || heldTooLong;
    });
    Click(CSearchRecDlg::IDC_BTN_BYDATE);
    // The date is set before the device, since in by-date mode it is the device selection that
    // starts the search.
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_QUERY)->setDate(QDate(2026, 11, 20));
    DeviceInfo sel = cam;
    page->SetSearchDevInfo(&sel);
    {
        // The flag is changed under the lock that the waiting side holds while it checks it;
        // otherwise the wake-up could fall between check and wait and be lost.
        std::lock_guard<std::mutex> g(lock);
        released = true;
    }
    cv.notify_all();
    // A search on this thread would have run the hook before SetSearchDevInfo returned, so the
    // flag would already be set here.
    EXPECT_FALSE(onUiThread) << "the day folder was read on the UI thread";
    EXPECT_TRUE(WaitFor([&] { return page->m_oPBStatus[0].oDayMap.lstFile.size() == 2u; }));
    // The hook refers to local variables of this test, so it is removed as soon as the search has
    // delivered its files.
    recsearch::SetDayScanHook(nullptr);
    EXPECT_FALSE(heldTooLong);
    const CTimeBarRow* row = page->m_pTimeBar->GetRow(0);
    ASSERT_TRUE(row);
    EXPECT_STREQ("cam1", row->szName);
    EXPECT_EQ(2u, page->m_oPBStatus[0].oDayMap.lstFile.size());
    // The list is in time order, so the last entry is the empty record of 09:00:00.
    EXPECT_EQ(0, page->m_oPBStatus[0].oDayMap.lstFile.back().nDuration) << "an empty record has no length";

    // A search still running when the page closes ends with it: its result
    // is dropped, never delivered to the page that is gone.
    std::atomic<bool> entered{false};
    // The pause at each record keeps the second search busy long enough for the page to be closed
    // in the middle of it.
    recsearch::SetDayScanHook([&](const std::string&) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    page->SetSearchDevInfo(&sel);
    // Makes sure that the worker is really reading; without the wait the page could be gone before
    // the search had begun, and nothing would be tested.
    EXPECT_TRUE(WaitFor([&] { return entered.load(); }));
    delete page;
    // TearDown deletes the page again, which is harmless on a null pointer.
    page = nullptr;
    recsearch::SetDayScanHook(nullptr);
    // A result that had been queued in spite of the closing would be delivered here and would
    // reach the deleted page.
    auxsinktest::Pump();
}

TEST_F(SearchRecDlgTest, ModesAndPanelKeepResultsAndSlots)
{
    const DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    lists.AddPlan("plan", {root + "/d1"}, {lists.AddDevice(cam)});
    WriteBytes(RecFolder(root + "/d1", cam, "Schedule", 2026, 11, 20) + "080000-vv-1.avi", 10);
    // The search works on a copy of the device and not on the entry in the plan's list, as a
    // selection in the device tree would hand it over.
    DeviceInfo sel = cam;
    page->SetSearchDevInfo(&sel);
    SetSpan(2026, 11, 20);
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    ASSERT_EQ(1, Rows());

    Click(CSearchRecDlg::IDC_BTN_BYDATE);
    EXPECT_EQ(1, page->m_bSearchByDate);
    EXPECT_FALSE(Visible(CSearchRecDlg::IDC_LIST_RECORD));
    EXPECT_TRUE(Visible(CSearchRecDlg::IDC_DATE_QUERY));
    // The day has to be in place before the device is selected again, because that selection
    // starts the day search in this mode.
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_QUERY)->setDate(QDate(2026, 11, 20));
    page->SetSearchDevInfo(&sel);
    EXPECT_EQ(0, page->m_oPBStatus[0].nIndex);
    EXPECT_TRUE(WaitFor([&] { return page->m_oPBStatus[0].oDayMap.lstFile.size() == 1u; }));

    Click(CSearchRecDlg::IDC_BTN_BYFILE);
    // Neither mode clears the other's result: the file list still has its row, and the day
    // search's slot is still taken.
    EXPECT_EQ(1, Rows());
    EXPECT_EQ(0, page->m_oPBStatus[0].nIndex);

    // Panel off: nothing of it shows; on again: the current mode only.
    page->ToggleSearchPanel();
    // The ids cover both modes and the mode buttons themselves. The date field was hidden before,
    // so it also shows that switching the panel off does not turn the other mode's controls on.
    for (UINT id : {CSearchRecDlg::IDC_LIST_RECORD, CSearchRecDlg::IDC_BTN_BYFILE, CSearchRecDlg::IDC_BTN_BYDATE,
                    CSearchRecDlg::IDC_BTN_CUT, CSearchRecDlg::IDC_DATE_QUERY, CSearchRecDlg::IDC_BTN_SEARCH})
        EXPECT_FALSE(Visible(id)) << id;
    page->ToggleSearchPanel();
    EXPECT_TRUE(Visible(CSearchRecDlg::IDC_LIST_RECORD));
    EXPECT_TRUE(Visible(CSearchRecDlg::IDC_BTN_CUT));
    EXPECT_FALSE(Visible(CSearchRecDlg::IDC_DATE_QUERY));
    EXPECT_EQ(1, Rows());
}

TEST_F(SearchRecDlgTest, LocalSearchRefusalsAndEmptyResult)
{
    // The refusals are met one after the other: no device, a wrong span, no plan with a storage,
    // and at last a search that runs and finds nothing. Each step removes just the cause of the
    // message before.
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ("Select device to be queried!", page->LastMessage());

    DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    page->SetSearchDevInfo(&cam);
    EXPECT_EQ("cam1", page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_TARGET));
    EXPECT_EQ("Double click record to playback!", page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_HINT));
    // The end lies one second before the start, the smallest span that must be refused.
    SetSpan(2026, 11, 20, QTime(10, 0, 0), QTime(9, 59, 59));
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ("Wrong time range,please reset!", page->LastMessage());

    SetSpan(2026, 11, 20, QTime(10, 0, 0), QTime(10, 0, 0)); // start equal to end is a span
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ("Without record strategy,the device can't match corresponding storage path!", page->LastMessage());
    EXPECT_EQ("", Status());

    // The plan names a storage in which nothing has been written, so the search now runs and the
    // message changes from a missing path to an empty result.
    lists.AddPlan("plan", {root + "/d1"}, {lists.AddDevice(cam)});
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ("Query result is empty!", page->LastMessage());
    EXPECT_EQ("", Status());
    EXPECT_EQ(0, Rows());

    // While a download runs the target stays.
    page->m_bDownload = 1;
    // Files being fetched belong to the current device and its download folder, so a new selection
    // must be ignored until the download has ended.
    DeviceInfo other = Device("CAM2", "cam2", 1, "127.0.0.12");
    page->SetSearchDevInfo(&other);
    EXPECT_EQ("cam1", page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_TARGET));
    // Set back by hand, as no real download exists that could end and clear it.
    page->m_bDownload = 0;
}

TEST_F(SearchRecDlgTest, LocalResultsInPagesOfTwenty)
{
    const DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    lists.AddPlan("plan", {root + "/d1"}, {lists.AddDevice(cam)});
    const std::string folder = RecFolder(root + "/d1", cam, "Schedule", 2026, 11, 20);
    // The names run from 080000 to 081900, one record a minute, so the order of the list can be
    // told from the names.
    for (int i = 0; i < 20; ++i)
        WriteBytes(folder + "08" + (i < 10 ? "0" : "") + std::to_string(i) + "00-vv-1.avi", 10);
    DeviceInfo sel = cam;
    page->SetSearchDevInfo(&sel);
    SetSpan(2026, 11, 20);

    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    // 20 records fill one page exactly. The page count is rounded up, so 20 gives 1 and not 2, and
    // there is no empty page for the next button to open.
    EXPECT_EQ(20, Rows());
    EXPECT_EQ("Total 1 Pages, Current Page 1 Pages", Status());
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_NEXT));
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_PREV));

    // The 21st record opens a second page. It starts in the last second of the span, so it also
    // shows that the end of the span belongs to it.
    WriteBytes(folder + "235959-vv-1.avi", 10);
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ(20, Rows());
    EXPECT_EQ("Total 2 Pages, Current Page 1 Pages", Status());
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_PREV));
    Click(CSearchRecDlg::IDC_BTN_NEXT);
    ASSERT_EQ(1, Rows());
    EXPECT_EQ(folder + "235959-vv-1.avi", page->ResultList()->GetItemText(0, 0));
    // The size column shows the bytes of the file, here the 10 written above.
    EXPECT_EQ("10", page->ResultList()->GetItemText(0, 1));
    EXPECT_EQ("Total 2 Pages, Current Page 2 Pages", Status());
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_NEXT));
    // Going back has to show the first page from its first record and to turn both buttons round
    // again.
    Click(CSearchRecDlg::IDC_BTN_PREV);
    EXPECT_EQ(20, Rows());
    EXPECT_EQ(folder + "080000-vv-1.avi", page->ResultList()->GetItemText(0, 0));
    EXPECT_TRUE(Enabled(CSearchRecDlg::IDC_BTN_NEXT));
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_PREV));
}

TEST_F(SearchRecDlgTest, DeviceSearchAsksEveryPageAndListsEachFileOnce)
{
    // 45 files take three answers at 20 a page: 20, 20 and 5.
    SimDevice sim = SimDev("127.0.0.21");
    for (int i = 0; i < 45; ++i) {
        char start[32], path[64];
        std::snprintf(start, sizeof start, "20261120 08:%02d:00", i);
        std::snprintf(path, sizeof path, "/mnt/sd/20261120/08%02d00-av-1.mp4", i);
        // The size carries the file's number, 1000 to 1044, so a row that is out of place would
        // show a wrong size; row 44 must read 1044.
        sim.files.push_back({path, uint64_t(1000 + i), start, 60, 1, 'A', {}});
    }
    const int32_t id = Login(sim);
    DeviceInfo cam = Online(Device("CAM7", "front", 1, "127.0.0.21"), id);
    page->SetSearchDevInfo(&cam);
    SetSpan(2026, 11, 20);
    Choose(CSearchRecDlg::IDC_COMBO_SOURCE, 1);
    // Entry 1 is the main stream and travels as StreamIndex 1. The minimum size is left at -1 and
    // goes out unchanged.
    Choose(CSearchRecDlg::IDC_COMBO_STREAM, 1);
    Item<QLineEdit>(CSearchRecDlg::IDC_EDIT_MAXSIZE)->setText("1048576");
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        Click(CSearchRecDlg::IDC_BTN_SEARCH);
        ASSERT_TRUE(WaitFor([&] { return Rows() == 45; })) << Rows();
        // One more round of messages after the last row, so that a fourth request, if the page
        // made one, would be in the journal before it is compared.
        auxsinktest::Pump();
    }
    // The request is compared character by character, with the tabs and blanks between its
    // attributes.
    const std::string B = "\t\t\t\t\t ";
    std::vector<std::vector<std::string>> expect;
    // Pages are counted from 0, so 45 files are asked for with pages 0, 1 and 2, and nothing but
    // the page number differs.
    for (int p = 0; p < 3; ++p)
        expect.push_back({std::to_string(id), "SYSTEM_CONTROL_MESSAGE", "1021", "0",
                          "<REQUEST_PARAM\t\t\t\t     " + B + "StartTime=\"20261120 00:00:00\"" + B +
                              "EndTime=\"20261120 23:59:59\"" + B + "MediaType=\"VIDEO\"" + B + "StreamIndex=\"1\"" +
                              B + "MinSize=\"-1\"" + B + "MaxSize=\"1048576\"" + B + "Page=\"" + std::to_string(p) +
                              "\"\t\t            />"});
    EXPECT_EQ(expect, Calls("CAuxPtzCtrl::WriteAUXStringEx"));
    EXPECT_EQ("/mnt/sd/20261120/080000-av-1.mp4", page->ResultList()->GetItemText(0, 0));
    EXPECT_EQ("1044", page->ResultList()->GetItemText(44, 1));
    EXPECT_EQ("Total: 45", Status());
    EXPECT_TRUE(Enabled(CSearchRecDlg::IDC_BTN_DOWNLOAD));
    EXPECT_FALSE(Enabled(CSearchRecDlg::IDC_BTN_NEXT)) << "all pages came without the paging buttons";

    // The same file twice in an answer, and again in the next: one row.
    const std::string repeat = "<RECORD_FILE FilePath=\"/mnt/sd/x.mp4\" FileLength=\"5\"/>";
    // The fixed answer takes the place of the simulator's own file list. It announces 30 files, so
    // the page asks twice, and each time the same three entries come back.
    DeviceSimulator::Instance().SetAnswer(sim.address, kSearchPort, 1021,
                                          {0, "<RESPONSE_PARAM FileCount=\"30\">" + repeat + repeat +
                                                  "<RECORD_FILE FilePath=\"/mnt/sd/x.mp4\" FileLength=\"6\"/>"
                                                  "</RESPONSE_PARAM>"});
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    // 30 files at 20 a page are two pages, so index 2 means that both answers have been taken in.
    // The six entries received leave two rows: x.mp4 with size 5 and with size 6.
    ASSERT_TRUE(WaitFor([&] { return page->m_nDevPageIndex == 2; }));
    EXPECT_EQ(2, Rows()) << "same path with another size is another file";
}

// A device that reports more files than it sends must not keep the page asking.
TEST_F(SearchRecDlgTest, DeviceAnswerWithoutFilesEndsThePaging)
{
    SimDevice sim = SimDev("127.0.0.22");
    // 1000 files would mean 50 pages at 20 each, and none of them would bring anything.
    sim.answers[1021] = {0, "<RESPONSE_PARAM FileCount=\"1000\"></RESPONSE_PARAM>"};
    const int32_t id = Login(sim);
    DeviceInfo cam = Online(Device("CAM8", "side", 1, "127.0.0.22"), id);
    page->SetSearchDevInfo(&cam);
    Choose(CSearchRecDlg::IDC_COMBO_SOURCE, 1);
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        Click(CSearchRecDlg::IDC_BTN_SEARCH);
        // The index moves on when the answer has been handled, so the page has made its decision
        // about a further request by then.
        ASSERT_TRUE(WaitFor([&] { return page->m_nDevPageIndex >= 1; }));
        // Gives a second request several rounds to appear; without this the count below could be
        // read too early.
        for (int i = 0; i < 5; ++i)
            auxsinktest::Pump();
    }
    EXPECT_EQ(1u, Calls("CAuxPtzCtrl::WriteAUXStringEx").size());
    EXPECT_EQ(1, page->m_nDevPageIndex);
    EXPECT_EQ(0, Rows());
}

TEST_F(SearchRecDlgTest, DeviceSearchFailuresAndRecorderChannels)
{
    // Without a device-control component: only logged, result 0, no message.
    DeviceInfo cam = Device("CAM9", "lost", 1, "127.0.0.23");
    // This device has neither an id nor a control, unlike those that pass through Online.
    page->SetSearchDevInfo(&cam);
    Choose(CSearchRecDlg::IDC_COMBO_SOURCE, 1);
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ("", page->LastMessage());
    // No answer can come and no failure is reported, so the status text stays as the search set
    // it.
    EXPECT_EQ("Searching, please waiting...", Status());

    // A component that refuses (the device is not logged in).
    SimDevice sim = SimDev("127.0.0.24");
    // Needed for the control it creates: the next device gets that control together with an id
    // which no login has returned.
    Login(sim);
    DeviceInfo gone = Online(Device("CAM10", "gone", 1, "127.0.0.25"), 999);
    page->SetSearchDevInfo(&gone);
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    EXPECT_EQ("Network connect timeout,please re-try!", page->LastMessage());
    // A refused request must take the waiting text back, since nothing will arrive to replace it.
    EXPECT_EQ("", Status());

    // Answers that are no XML or hold no file.
    EXPECT_EQ(-1, page->OnSearchRemoteRecFileResponse(5, LPARAM(qelm::NewText("garbage"))));
    // A well-formed answer with no file is no error: the result is 0 and the operator is told that
    // nothing was found.
    EXPECT_EQ(0, page->OnSearchRemoteRecFileResponse(5, LPARAM(qelm::NewText("<RESPONSE_PARAM FileCount=\"0\"/>"))));
    EXPECT_EQ("Query result is empty!", page->LastMessage());
}

TEST_F(SearchRecDlgTest, RelaySearchesAreServedOnlyByTheirDevice)
{
    TsSearchRequest req{};
    std::snprintf(req.szName, sizeof req.szName, "00-11:127.0.0.31");
    req.nMedia = 3;
    req.nSource = 0;
    req.nPeer = 77;
    // 12 is the number of the request, which comes back in the answer; 31 is the AuxPtzId of the
    // device that is to serve it. Request and device answer are brought together by that id.
    page->QueueRelaySearch(&req, 12, 31);
    const std::string answer = "<RESPONSE_PARAM FileCount=\"30\"><RECORD_FILE FilePath=\"/a.mp4\" FileLength=\"1\"/>"
                               "<RECORD_FILE FilePath=\"/b.mp4\" FileLength=\"22\"/></RESPONSE_PARAM>";
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        // Another device's answer belongs to the page.
        page->OnSearchRemoteRecFileResponse(
            32, LPARAM(qelm::NewText("<RESPONSE_PARAM FileCount=\"1\"><RECORD_FILE FilePath=\"/c.mp4\" "
                                     "FileLength=\"3\"/></RESPONSE_PARAM>")));
        // The answer of device 32 leaves the request waiting and fills the page's own list with
        // one row, the state the next checks compare against.
        EXPECT_EQ(1u, page->m_lstRelaySearch.size());
        EXPECT_EQ(1, Rows());
        EXPECT_TRUE(Calls("TS_RspReplaySearch").empty());

        // The announced total of 30 is passed on as it is, though this text holds two files: the
        // peer does its own paging and needs the full number.
        page->OnSearchRemoteRecFileResponse(31, LPARAM(qelm::NewText(answer.c_str())));
        EXPECT_TRUE(page->m_lstRelaySearch.empty());
        EXPECT_EQ(1, Rows()) << "the page's list is not touched";
        EXPECT_EQ(1u, page->m_lstRecFile.size()) << "nor its results";

        // A text too long to send is answered as a failure, not left waiting.
        page->QueueRelaySearch(&req, 13, 31);
        // 2100 paths of more than 1000 characters each add up to over 2.1 million characters.
        std::string big = "<RESPONSE_PARAM FileCount=\"2100\">";
        const std::string path(1000, 'p');
        for (int i = 0; i < 2100; ++i)
            big += "<RECORD_FILE FilePath=\"/" + path + std::to_string(i) + "\" FileLength=\"1\"/>";
        big += "</RESPONSE_PARAM>";
        page->OnSearchRemoteRecFileResponse(31, LPARAM(qelm::NewText(big.c_str())));
        // The request leaves the queue on failure too. If it stayed, it would take the next answer
        // of device 31, which belongs to another request.
        EXPECT_TRUE(page->m_lstRelaySearch.empty());

        // No file: a failure answer.
        page->QueueRelaySearch(&req, 14, 31);
        page->OnSearchRemoteRecFileResponse(31, LPARAM(qelm::NewText("<RESPONSE_PARAM FileCount=\"0\"/>")));
    }
    const auto calls = Calls("TS_RspReplaySearch");
    // One answer for each request, in the order they were queued. The first field is 0 for success
    // and 1 for failure; peer, number, name, media and source are repeated so that the peer can
    // match them.
    ASSERT_EQ(3u, calls.size());
    // The files travel as one text in which each item is a path, a question mark, the size and a
    // bar.
    EXPECT_EQ((std::vector<std::string>{"0", "77", "12", "00-11:127.0.0.31", "3", "0", "30", "/a.mp4?1|/b.mp4?22|"}),
              calls[0]);
    EXPECT_EQ((std::vector<std::string>{"1", "77", "13", "00-11:127.0.0.31", "3", "0", "0", ""}), calls[1]);
    EXPECT_EQ((std::vector<std::string>{"1", "77", "14", "00-11:127.0.0.31", "3", "0", "0", ""}), calls[2]);
}

TEST_F(SearchRecDlgTest, ByDateSlotsLocalAndRecorderChannels)
{
    SimDevice nvr = SimDev("127.0.0.41", 4);
    nvr.channels = 4;
    // The record lies on channel 3 alone, from 10:00:00 for 120 seconds, so channel 2 has to come
    // back with an empty day.
    nvr.files.push_back({"/nvr/ch3.mp4", 100, "20261120 10:00:00", 120, 3, 'B', {}});
    const int32_t id = Login(nvr);
    // Both channels share DevId, address and AuxPtzId; the channel number is all that tells their
    // answers apart.
    DeviceInfo ch2 = Online(Device("NVR1", "Channel-2", 4, "127.0.0.41", 2), id);
    DeviceInfo ch3 = Online(Device("NVR1", "Channel-3", 4, "127.0.0.41", 3), id);
    lists.AddDevice(ch2);
    lists.AddDevice(ch3);

    Click(CSearchRecDlg::IDC_BTN_BYDATE);
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_QUERY)->setDate(QDate(2026, 11, 20));
    page->m_oRelayDayStatus[1].nIndex = 1; // a relay channel owns row 1
    std::snprintf(page->m_oRelayDayStatus[1].szName, sizeof page->m_oRelayDayStatus[1].szName, "relay");
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        // Channel 2 takes slot 0 and channel 3 slot 1, the row held by the relay channel, which
        // has to give way.
        page->SetSearchDevInfo(&ch2);
        page->SetSearchDevInfo(&ch3);
        // Index 600 is the minute of 10:00 (10 * 60), and the letter is the record type the file
        // was given.
        ASSERT_TRUE(WaitFor([&] { return page->m_oPBStatus[1].oDayMap.szMinuteMap[600] == 'B'; }));
        auxsinktest::Pump();
    }
    const std::string D = "\t\t\t\t\t  ";
    const auto calls = Calls("CAuxPtzCtrl::WriteAUXStringEx");
    ASSERT_EQ(2u, calls.size());
    // The second request is that of channel 3. It names channel and day, while the recorder is
    // addressed by the id in front.
    EXPECT_EQ((std::vector<std::string>{std::to_string(id), "NVR_REPLAY_MESSAGE", "3001", "0",
                                        "<REQUEST_PARAM" + D + "ChannelId=\"3\"" + D + "Time=\"20261120\"" + D + "/>"}),
              calls[1]);
    // The map has 24 * 60 = 1440 bytes, and C fills the minutes that hold no record.
    EXPECT_EQ(std::string(1440, 'C'), std::string(page->m_oPBStatus[0].oDayMap.szMinuteMap, 1440))
        << "channel 3's answer fills only its slot";
    // Both kinds of slot share the rows of the time bar. The relay slot must be freed when its row
    // is taken, or two owners would answer for one row.
    EXPECT_EQ(-1, page->m_oRelayDayStatus[1].nIndex);
    EXPECT_STREQ("", page->m_oRelayDayStatus[1].szName);
    EXPECT_EQ(1, page->m_oPBStatus[1].nIndex);
    // With login type 0 the key is the recorder's address; the last part of this test shows DevId
    // in its place.
    EXPECT_STREQ("127.0.0.41", page->m_oPBStatus[1].szDevKey);
    EXPECT_EQ("NVR1_Channel-3", page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_NVRCHANNEL));
    EXPECT_STREQ("Channel-3", page->m_oNvrDevInfo.DevName);
    EXPECT_TRUE(Enabled(CSearchRecDlg::IDC_BTN_DL_BYTIME));
    // Two slots are in use, so the next new channel goes to slot 2.
    EXPECT_EQ(2, page->m_nNextSlot);

    // The same channel again reuses its slot (and asks again); an over-long
    // map is cut to a day.
    page->SetSearchDevInfo(&ch3);
    EXPECT_EQ(2, page->m_nNextSlot);
    ASSERT_TRUE(WaitFor([&] { return page->m_oPBStatus[1].oDayMap.szMinuteMap[600] == 'B'; }));
    // 3000 letters are sent for a map of 1440 bytes. The comparison over all 1440 shows that the
    // whole day was filled, and the two checks after it that the fields beside the map still hold
    // sensible values.
    page->OnQueryNVRRecFileResponse(
        WPARAM(id), LPARAM(qelm::NewText(("<RESPONSE_PARAM ChannelId=\"3\" Stream=\"" + std::string(3000, 'A') + "\"/>")
                                             .c_str())));
    EXPECT_EQ(std::string(1440, 'A'), std::string(page->m_oPBStatus[1].oDayMap.szMinuteMap, 1440));
    EXPECT_EQ(-1, page->m_oPBStatus[1].oDayMap.nCurFile);
    EXPECT_EQ(3, page->m_oPBStatus[1].oDayMap.nChannel);

    // With a cloud login a channel that holds a slot is refused.
    g_DispInfoSetting.LoginType = 1;
    page->SetSearchDevInfo(&ch2); // keys its slot by DevId now
    EXPECT_STREQ("NVR1", page->m_oPBStatus[0].szDevKey);
    page->SetSearchDevInfo(&ch2);
    EXPECT_EQ(2, page->m_nNextSlot) << "the counter moved to the slot that would have been used";
    // The refused channel must not leave a half-filled slot at the place the counter points to.
    EXPECT_EQ(-1, page->m_oPBStatus[2].nIndex);
}

TEST_F(SearchRecDlgTest, DownloadFolderFollowsTheLastPlanAndStaysUnderRecord)
{
    // DataDir follows this variable, so the folder for a device without a plan is created inside
    // the temporary directory.
    qelmtest::ScopedEnv data("QELM2_DATA", (root + "/data").c_str());
    DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    DeviceInfo* member = lists.AddDevice(cam);
    lists.AddPlan("first", {root + "/d1"}, {member});
    // The device is in two plans and the later one decides. Its first storage is empty, so the
    // second one, d2, is used.
    lists.AddPlan("second", {"", root + "/d2"}, {member});
    page->SetSearchDevInfo(&cam);
    EXPECT_EQ(root + "/d2/Record/cam1/Remotion/", page->m_strDownloadPath);
    EXPECT_TRUE(fs::is_directory(page->m_strDownloadPath));

    // The DevId holds steps to parent folders. Used as a folder name without change, it would lead
    // out of Record.
    DeviceInfo odd = Device("../../escape", "no plan", 1, "127.0.0.12");
    page->SetSearchDevInfo(&odd);
    const std::string path = page->m_strDownloadPath;
    // 7 is the length of Record and its slash. This prefix alone would not be enough, as a path
    // can begin with it and still climb out further on.
    EXPECT_EQ(qelm::DataDir() + "Record/", path.substr(0, qelm::DataDir().size() + 7));
    EXPECT_TRUE(fs::is_directory(path));
    // The path ends with a slash, so the first parent_path removes just that and the other two
    // remove two folder names. What is left must be Record itself; equivalent compares the folders
    // on disk, so parent steps inside the text cannot hide a different place.
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path().parent_path().parent_path(), root + "/data/Record"))
        << path;
}

TEST_F(SearchRecDlgTest, PicturesAtBothScreenSizes)
{
    const DeviceInfo cam = Device("CAM1", "cam1", 1, "127.0.0.11");
    lists.AddPlan("plan", {root + "/d1"}, {lists.AddDevice(cam)});
    const std::string folder = RecFolder(root + "/d1", cam, "Schedule", 2026, 11, 20);
    // 25 records are more than one page, so the pictures show a full list and an active next
    // button.
    for (int i = 0; i < 25; ++i)
        WriteBytes(folder + "09" + (i < 10 ? "0" : "") + std::to_string(i) + "00-av-1.mp4", 1000 + size_t(i));
    DeviceInfo sel = cam;
    page->SetSearchDevInfo(&sel);
    SetSpan(2026, 11, 20);
    // The files are named with av, and the choice of audio and video is what finds them.
    Choose(CSearchRecDlg::IDC_COMBO_MEDIA, 1);
    Click(CSearchRecDlg::IDC_BTN_SEARCH);
    const char* shots = std::getenv("QELM2_PLAYBACK_SHOTS");
    for (QSize size : {QSize(1920, 1080), QSize(1024, 768)}) {
        // The host is resized before the page, so that the page does not stick out of its parent.
        host.resize(size);
        page->MoveWindow(0, 0, size.width(), size.height());
        auxsinktest::Pump();
        // grab renders the page into a picture without the window being on the screen.
        const QPixmap picture = page->grab();
        EXPECT_EQ(size, picture.size());
        // The search panel stays inside the page.
        const QRect list = Item(CSearchRecDlg::IDC_LIST_RECORD)->geometry();
        EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(list)) << size.width();
        // Pictures are saved when the variable names a folder; the checks on the geometry run in
        // either case.
        if (shots)
            picture.save(QString("%1/search_rec_%2x%3.png").arg(shots).arg(size.width()).arg(size.height()));
    }
    // By date, on the smaller screen.
    Click(CSearchRecDlg::IDC_BTN_BYDATE);
    // The page still has the size of the loop's last round, 1024 x 768.
    const QRect date = Item(CSearchRecDlg::IDC_DATE_QUERY)->geometry();
    EXPECT_TRUE(QRect(0, 0, 1024, 768).contains(date));
    if (shots)
        page->grab().save(QString("%1/search_rec_bydate_1024x768.png").arg(shots));
}


// Whether a spin box shows its whole text: the style's text field at the
// box's own size against the text's width.
bool ShowsWholeText(QWidget* c)
{
    // Date and time fields are spin boxes in Qt; for a control of another kind the answer is
    // false.
    auto* box = dynamic_cast<QAbstractSpinBox*>(c);
    if (!box)
        return false;
    QStyleOptionSpinBox opt;
    // Takes size, font and state from the box itself, so that the style computes for this box and
    // not for a default one.
    opt.initFrom(box);
    opt.frame = box->hasFrame();
    opt.buttonSymbols = box->buttonSymbols();
    // All parts are named because the room for the text is what frame and arrow buttons leave
    // over.
    opt.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField | QStyle::SC_SpinBoxUp |
                      QStyle::SC_SpinBoxDown;
    const QRect field = box->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, box);
    // The 4 pixels are spare room, so that a text fitting to the exact pixel does not count as
    // whole.
    return field.width() >= box->fontMetrics().horizontalAdvance(box->text()) + 4;
}

// The search form's time range and size rows on the page of a restored or
// small main window (781 x 667) and of a full HD one, in both languages:
// every field and text is whole (fonts differ between machines, so "whole"
// is the control's own size hint, not a pixel count), inside the query group,
// clear of the others, and the buttons and the list below them.
TEST_F(SearchRecDlgTest, SearchFormFieldsAndHintsAreWholeAtEverySize)
{
    // The language is global for the program; it is remembered here and set back at the end.
    const ResLanguage was = GetBuiltinLanguage();
    const UINT ids[] = {CSearchRecDlg::IDC_STATIC_TIMERANGE, CSearchRecDlg::IDC_DATE_START, CSearchRecDlg::IDC_STATIC_TO,
                        CSearchRecDlg::IDC_DATE_END,        CSearchRecDlg::IDC_STATIC_SIZE, CSearchRecDlg::IDC_EDIT_MINSIZE,
                        CSearchRecDlg::IDC_STATIC_TO2,      CSearchRecDlg::IDC_EDIT_MAXSIZE, CSearchRecDlg::IDC_STATIC_SIZEHINT,
                        CSearchRecDlg::IDC_COMBO_RECTYPE,   CSearchRecDlg::IDC_COMBO_STREAM};
    for (ResLanguage lang : {ResLanguage::Chinese, ResLanguage::English}) {
        SetBuiltinLanguage(lang);
        CWnd frame;
        frame.Create(nullptr, CRect(0, 0, 1920, 1080));
        // Created after the language is set, so that its labels are measured in that language;
        // hence a new page for each round.
        auto* form = new CSearchRecDlg(&frame);
        ASSERT_TRUE(form->Create(CSearchRecDlg::IDD, &frame));
        frame.show(); // a hidden page gets no resize and so no layout
        form->show();
        for (QSize size : {QSize(781, 667), QSize(1677, 979)}) {
            SCOPED_TRACE(testing::Message() << (lang == ResLanguage::English ? "en " : "zh ") << size.width());
            form->MoveWindow(0, 0, size.width(), size.height());
            auxsinktest::Pump();
            // Proves that the layout has run for this size, since otherwise the old geometry would
            // be measured. The button's right edge lies 15 below the page width, so at 781 it must
            // be 766.
            ASSERT_EQ(form->GetDlgItem(CSearchRecDlg::IDC_BTN_DOWNLOAD)->geometry().right(), size.width() - 15)
                << "laid out at this size";
            const QRect group = form->GetDlgItem(CSearchRecDlg::IDC_GROUP_QUERY)->geometry();
            // Collects the rectangles already checked. Each control is compared with those before
            // it, so every pair is looked at once.
            std::vector<std::pair<UINT, QRect>> shown;
            for (UINT id : ids) {
                QWidget* c = form->GetDlgItem(id);
                ASSERT_TRUE(c) << id;
                const QRect r = c->geometry();
                if (auto* label = dynamic_cast<QLabel*>(c)) {
                    // A label does not wrap here, so its width must cover the full length of its
                    // text in its own font.
                    EXPECT_GE(r.width(), label->fontMetrics().horizontalAdvance(label->text())) << id << " clipped";
                } else if (dynamic_cast<QDateTimeEdit*>(c)) {
                    EXPECT_TRUE(ShowsWholeText(c)) << id << " clipped at " << r.width();
                }
                EXPECT_TRUE(group.contains(r)) << id << " leaves the group";
                for (const auto& [other, o] : shown)
                    EXPECT_FALSE(r.intersects(o)) << id << " covers " << other;
                shown.emplace_back(id, r);
            }
            const QRect search = form->GetDlgItem(CSearchRecDlg::IDC_BTN_SEARCH)->geometry();
            const QRect list = form->GetDlgItem(CSearchRecDlg::IDC_LIST_RECORD)->geometry();
            // No field may reach below the top of the search button, and the list in turn starts
            // under that button.
            for (const auto& [id, r] : shown)
                EXPECT_LE(r.bottom(), search.top()) << id << " over the buttons";
            EXPECT_LE(search.bottom(), list.top());
            EXPECT_TRUE(group.contains(list));
            EXPECT_GE(list.height(), 80) << "the list keeps rows to show";

            // By date: the sync time and the download span's fields whole, on the page, apart.
            form->OnBnClickedBtnByDate();
            auxsinktest::Pump();
            const UINT byDate[] = {CSearchRecDlg::IDC_TIME_SYNC, CSearchRecDlg::IDC_STATIC_DL_START,
                                   CSearchRecDlg::IDC_TIME_DL_START, CSearchRecDlg::IDC_STATIC_DL_END,
                                   CSearchRecDlg::IDC_TIME_DL_END};
            std::vector<std::pair<UINT, QRect>> placed;
            for (UINT id : byDate) {
                QWidget* c = form->GetDlgItem(id);
                ASSERT_TRUE(c) << id;
                const QRect r = c->geometry();
                // Where the page has room every text is whole; on the small page the
                // fields share what the row leaves (how much depends on the fonts).
                if (size.width() > 1000) {
                    if (auto* label = dynamic_cast<QLabel*>(c)) {
                        EXPECT_GE(r.width(), label->fontMetrics().horizontalAdvance(label->text())) << id << " clipped";
                    } else {
                        EXPECT_TRUE(ShowsWholeText(c)) << id << " clipped at " << r.width();
                    }
                }
                // The lower limit also holds on the small page, where the fields may be shortened
                // but must not shrink to nothing.
                EXPECT_GE(r.width(), 50) << id;
                EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(r)) << id << " leaves the page";
                for (const auto& [other, o] : placed)
                    EXPECT_FALSE(r.intersects(o)) << id << " covers " << other;
                placed.emplace_back(id, r);
            }
            // Back to the by-file form, because the next size begins with the checks on that mode.
            form->OnBnClickedBtnByFile();
            auxsinktest::Pump();
        }
        // Deleted while its parent frame still exists; the frame itself ends with this round.
        delete form;
    }
    SetBuiltinLanguage(was);
}


// --- a parent relay server's channel -------------------------------------------

RelayDevItem RelayEntry(int type, const char* name)
{
    // Builds the entry of the relay tree that the operator would click. Mac and Ip form the name
    // used in relay calls, while DevName is what the page shows.
    RelayDevItem e;
    e.Type = type;
    std::snprintf(e.Ip, sizeof e.Ip, "10.0.0.3");
    std::snprintf(e.Mac, sizeof e.Mac, "AA-BB-CC-00-11-22");
    std::snprintf(e.DevName, sizeof e.DevName, "%s", name);
    e.State = 1;
    return e;
}

TEST_F(SearchRecDlgTest, RelayFileListKeepsCompleteItemsWithinTheirLimits)
{
    // Longer than the path field, to show that the text is cut instead of written past its end.
    const std::string longPath(2000, 'p');
    // An item counts once its closing bar has arrived. So the text a?1|b?2 gives one file and the
    // same text with a bar at its end gives two. Without a question mark the whole item is taken
    // as the size and the path stays empty.
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> items;
    } cases[] = {
        {"a?1|b?2", {{"a", "1"}}},
        {"a?1|b?2|", {{"a", "1"}, {"b", "2"}}},
        {"nosize|", {{"", "nosize"}}},
        {"", {}},
        {longPath + "?" + std::string(400, '9') + "|", {{longPath.substr(0, 1023), std::string(259, '9')}}},
    };
    for (const Case& c : cases) {
        // Every call replaces the previous list. If results were added up, the empty text in the
        // fourth case could not leave an empty list.
        page->ParseRelayFileList(c.text.c_str());
        std::vector<std::pair<std::string, std::string>> got;
        for (const RecFileItem& f : page->m_lstRecFile)
            got.emplace_back(f.szPath, f.szSize);
        EXPECT_EQ(got, c.items) << c.text.substr(0, 40);
    }
    page->ParseRelayFileList(nullptr); // nothing happens
    // A null text is ignored and, unlike an empty one, does not clear the list: the one item of
    // the last case is still there.
    EXPECT_EQ(page->m_lstRecFile.size(), 1u);
}

TEST_F(SearchRecDlgTest, RelaySearchSendsTheFormAsValuesAndPagesWhatArrives)
{
    qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
    // Type 0 is a video server, whose channel number is taken from the end of the name, here 3.
    RelayDevItem entry = RelayEntry(0, "dvs-Stream3");
    page->SetSearchRemoteDevInfo(&entry);
    EXPECT_EQ(page->m_bRelaySource, 1);
    // The operator picked the channel by its name; the relay name is what travels.
    EXPECT_EQ("dvs-Stream3", page->GetDlgItemText(CSearchRecDlg::IDC_STATIC_TARGET));
    // A relay channel offers a single source, so the choice between local and front-end records is
    // gone.
    EXPECT_EQ(Item<QComboBox>(CSearchRecDlg::IDC_COMBO_SOURCE)->count(), 1);
    EXPECT_NE(page->m_strDownloadPath.find("VSS/NoName/dvs-Stream3"), std::string::npos) << page->m_strDownloadPath;

    // Start after end: refused with 491.
    SetSpan(2026, 5, 2);
    // Only the end is moved, to the day before the start, so the range is wrong by its date and
    // not by its time of day.
    Item<QDateTimeEdit>(CSearchRecDlg::IDC_DATE_END)->setDateTime(QDateTime(QDate(2026, 5, 1), QTime(0, 0)));
    EXPECT_FALSE(page->SearchRelayRecFile(0));
    EXPECT_EQ(page->LastMessage(), "Wrong time range,please reset!");
    // The refusal comes before anything is sent.
    EXPECT_TRUE(Calls("TS_InviteReplaySearch").empty());

    SetSpan(2026, 5, 1);
    Choose(CSearchRecDlg::IDC_COMBO_STREAM, 1);
    Choose(CSearchRecDlg::IDC_COMBO_RECTYPE, 3);
    Item<QLineEdit>(CSearchRecDlg::IDC_EDIT_MINSIZE)->setText("-1");
    Item<QLineEdit>(CSearchRecDlg::IDC_EDIT_MAXSIZE)->setText("5000");
    EXPECT_TRUE(page->SearchRelayRecFile(0));
    const auto sent = Calls("TS_InviteReplaySearch");
    ASSERT_EQ(sent.size(), 1u);
    // login, name, stream, channel, media, kind, source, page, start, end, min, max
    EXPECT_EQ(sent[0][0], "-1") << "no server lists it";
    EXPECT_EQ(sent[0][1], "AA-BB-CC-00-11-22:10.0.0.3");
    EXPECT_EQ(sent[0][2], "1");
    EXPECT_EQ(sent[0][3], "3") << "the trailing digit of a video server's channel";
    // The record type travels under its own number and not as the index of the choice: entry 3,
    // motion detection, goes out as 4.
    EXPECT_EQ(sent[0][5], "4");
    EXPECT_EQ(sent[0][6], "1");
    EXPECT_EQ(sent[0][10], "-2") << "no limit travels as -2";
    EXPECT_EQ(sent[0][11], "5000");

    // 45 items announced as 50: the pages follow what was parsed.
    std::string text;
    for (int i = 0; i < 45; ++i)
        text += "/rec/f" + std::to_string(i) + ".avi?" + std::to_string(1000 + i) + "|";
    TsSearchEnd end{};
    // The announced number is larger than the number of items in the text. Counting with it would
    // promise the operator five files that do not exist.
    end.nCount = 50;
    end.pText = text.data();
    page->OnRelaySearchFinished(&end);
    EXPECT_EQ(page->m_nTotalCount, 45);
    EXPECT_EQ(Rows(), 20);
    // 45 files at 20 a page: 20, 20 and 5.
    EXPECT_EQ(page->m_nPageCount, 3);

    // A failure keeps the results and says 489.
    end.nResult = 1;
    // The same structure with a result other than 0. The text is still in it, so the unchanged 45
    // entries show that a failed answer leaves the earlier results alone.
    page->OnRelaySearchFinished(&end);
    EXPECT_EQ(page->LastMessage(), "Query result is empty!");
    EXPECT_EQ(page->m_lstRecFile.size(), 45u);
}

TEST_F(SearchRecDlgTest, RelayByDateTakesOneSlotPerChannelAndDrawsItsAnswer)
{
    qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
    // The mode is set directly and without the button, because the test needs the page's decision
    // and not the change of controls.
    page->m_bSearchByDate = 1;
    RelayDevItem entry = RelayEntry(1, "cam");
    page->SetSearchRemoteDevInfo(&entry);
    page->SetSearchRemoteDevInfo(&entry); // the same channel again: nothing
    ASSERT_EQ(Calls("TS_InviteReplaySearchByDate").size(), 1u);
    int slot = -1;
    // The slot is looked up by its own number in nIndex, so the test does not depend on which row
    // the page picks.
    for (int i = 0; i < CSearchRecDlg::kSlots; ++i)
        if (page->m_oRelayDayStatus[i].nIndex == i)
            slot = i;
    ASSERT_GE(slot, 0);
    std::string map(1440, 'C');
    // 30 minutes from minute 60 on, 01:00 to 01:29, are marked; the rest of the day stays without
    // a record.
    map.replace(60, 30, std::string(30, 'A'));
    // The answer is matched by name and channel, and its date is stored in the slot along with the
    // map.
    page->OnRelaySearchByDateResponse("AA-BB-CC-00-11-22:10.0.0.3", 0, map.c_str(), 2026, 5, 1);
    EXPECT_EQ(std::string(page->m_oRelayDayStatus[slot].szMinuteMap, 1440), map);
    EXPECT_EQ(page->m_oRelayDayStatus[slot].nDay, 1);
    ASSERT_TRUE(page->m_pTimeBar->GetRow(slot));
    EXPECT_STREQ(page->m_pTimeBar->GetRow(slot)->szName, "cam") << "the row is named as the tree names it";
    // An answer for no slot changes nothing.
    page->OnRelaySearchByDateResponse("AA-BB-CC-00-11-22:10.0.0.3", 5, map.c_str(), 2026, 5, 2);
    // The answer for channel 5 carried day 2; the slot of channel 0 still shows day 1.
    EXPECT_EQ(page->m_oRelayDayStatus[slot].nDay, 1);
    if (const char* shots = std::getenv("QELM2_PLAYBACK_SHOTS"))
        for (QSize size : {QSize(1920, 1080), QSize(1024, 768)}) {
            page->MoveWindow(0, 0, size.width(), size.height());
            page->grab().save(QString("%1/search_rec_relay_%2x%3.png").arg(shots).arg(size.width()).arg(size.height()));
        }
}

} // namespace
