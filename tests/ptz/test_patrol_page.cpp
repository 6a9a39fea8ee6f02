// The patrol page and its add-patrol dialog on real windows: slot filling by
// tree clicks and focus, the checks in their order, player duplicates seen
// only in saved tours, relay entries gone while the dialog is open, and the
// message of a save that could not be written.
#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "ptz/add_patrol_dlg.h"
#include "ptz/config_patrol.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Builds a device list entry for the tests. Channel 0 is the device itself, a higher number a
// channel of the recorder with the same id. All entries share one address, which shows up again in
// the slot text of a channel. The texts are copied unchecked, so they must fit their fields.
DeviceInfo Record(int type, const char* name, const char* id, int channel = 0)
{
    DeviceInfo d;
    // Fields not set below are then zero and not leftovers from the stack.
    std::memset(&d, 0, sizeof d);
    d.DevType = type;
    d.Online = 1;
    d.CurNVRChannel = channel;
    std::strcpy(d.DevName, name);
    std::strcpy(d.DevId, id);
    std::strcpy(d.IPAddr, "10.0.0.7");
    return d;
}

// Finds the first row, parents before children, whose first column equals the text exactly, or
// null when there is none.
QTreeWidgetItem* Item(QTreeWidget* tree, const char* text)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0) == QString::fromUtf8(text))
            return *it;
    return nullptr;
}

// Fixture for the page and its dialog. The global device list is filled before the page is built,
// and the dialogs made by Dialog add their points to the page's own list, so a test can act in a
// dialog and then look at the rows. The helpers call the handlers directly, without mouse or
// keyboard.
class PatrolPageTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_config = m_tmp.path().toStdString() + "/Config/";
        QDir().mkpath(QString::fromStdString(m_config));
        CloseLog();
        SetConfigDir(m_config);
        {
            // The lock ends with this block, so it is not held while the page is built below.
            qelm::CsLock lock(g_csDevList);
            g_lstDevInfo.clear();
            // Three cameras of type 1, a recorder of type 4 with one channel, and two decoders of
            // types 2 and 5. The decoder types are also the kinds passed to Dialog, which decide
            // the layouts on offer.
            g_lstDevInfo.push_back(Record(1, "Gate", "IPC1"));
            g_lstDevInfo.push_back(Record(1, "Yard", "IPC2"));
            g_lstDevInfo.push_back(Record(1, "Hall", "IPC3"));
            g_lstDevInfo.push_back(Record(4, "Recorder", "NVR1"));
            g_lstDevInfo.push_back(Record(4, "Channel-1", "NVR1", 1));
            g_lstDevInfo.push_back(Record(2, "WallDec", "DEC2"));
            g_lstDevInfo.push_back(Record(5, "BigDec", "DEC5"));
        }
        g_lstRelayServer.clear();
        m_page = std::make_unique<CConfigPatrol>(nullptr);
        m_page->Create(CConfigPatrol::IDD, nullptr);
    }
    void TearDown() override
    {
        // The page goes before the lists are emptied, so it cannot look at entries that are gone.
        m_page.reset();
        g_lstRelayServer.clear();
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.clear();
        SetConfigDir("");
    }

    // Create opens the dialog without a modal loop, so the test keeps control and can call its
    // handlers. The row counts for editing. The page is the parent, so the dialog must go before
    // it; as a local of the test body it does, because TearDown runs later.
    std::unique_ptr<CAddPatrolDlg> Dialog(int kind, int mode = CAddPatrolDlg::kAdd, int row = 0)
    {
        auto dlg = std::make_unique<CAddPatrolDlg>(kind, mode, row, m_page->PointList(), m_page.get());
        dlg->Create(CAddPatrolDlg::IDD, m_page.get());
        return dlg;
    }
    // The message shown since the last call ("" when none), then hidden:
    // the page's box, or the box of a dialog open over it.
    std::string TakeMsg()
    {
        // All visible boxes are hidden in one pass, so a message is reported once. With several
        // open, the text of the last one visited wins.
        std::string text;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = dynamic_cast<CResMsgDlg*>(w);
            if (!box || !box->isVisible())
                continue;
            if (auto* label = box->findChild<QLabel*>("id:1284"))
                text = label->text().toStdString();
            box->hide();
        }
        return text;
    }
    // The slot edits follow the stay edit in their ids, so slot 1 is IDC_EDIT_STAY + 1, and k = 0
    // would be the stay time itself.
    static std::string Slot(CAddPatrolDlg& d, int k) { return d.GetDlgItemText(CAddPatrolDlg::IDC_EDIT_STAY + k); }
    // The event is sent straight to the edit and handled before the call returns. Real focus would
    // need an active window, which a test run may not have.
    static void Focus(CAddPatrolDlg& d, int k)
    {
        QFocusEvent in(QEvent::FocusIn);
        QApplication::sendEvent(d.GetDlgItem(CAddPatrolDlg::IDC_EDIT_STAY + k), &in);
    }
    static void Click(CAddPatrolDlg& d, const char* text)
    {
        QTreeWidgetItem* item = Item(d.Tree(), text);
        // The texts of all rows are collected so that a failure shows what the tree did hold.
        std::string all;
        for (QTreeWidgetItemIterator it(d.Tree()); *it; ++it)
            all += (*it)->text(0).toStdString() + "|";
        ASSERT_NE(item, nullptr) << text << " in " << all;
        // The ASSERT above returns before this call when the row is missing, so the handler never
        // gets a null item from here.
        d.OnClickDevTree(item);
    }
    std::vector<std::string> Row(int row)
    {
        std::vector<std::string> cells;
        for (int c = 0; c < m_page->PointList()->GetColumnCount(); ++c)
            cells.push_back(m_page->PointList()->GetItemText(row, c));
        return cells;
    }

    QTemporaryDir m_tmp;
    std::string m_config;
    std::unique_ptr<CConfigPatrol> m_page;
};

} // namespace

TEST_F(PatrolPageTest, TreeClicksFillTheLayoutsSlotsInTurnUntilASlotHasTheFocus)
{
    // Tab 1 holds the decoder tours; without this call the page stays on the tab it opened with.
    m_page->Tabs()->setCurrentIndex(1);
    auto d = Dialog(2);
    EXPECT_TRUE(d->IsDlgButtonChecked(CAddPatrolDlg::IDC_RADIO_FOUR));
    for (const char* name : {"Gate", "Yard", "Hall"})
        Click(*d, name);
    // Three clicks with no slot focused fill slots 1 to 3 and leave slot 4 free.
    EXPECT_EQ((std::vector<std::string>{Slot(*d, 1), Slot(*d, 2), Slot(*d, 3), Slot(*d, 4)}),
              (std::vector<std::string>{"Gate", "Yard", "Hall", ""}));
    // The recorder's row is found by its id NVR1, not by its name Recorder.
    Click(*d, "NVR1"); // an NVR's own row gives nothing
    EXPECT_EQ(Slot(*d, 4), "");
    // From here on filling in turn is over: both clicks below go to slot 4, and the second
    // replaces the first.
    Focus(*d, 4);
    Click(*d, "Channel-1");
    Click(*d, "Gate");
    EXPECT_EQ(Slot(*d, 4), "Gate"); // the focused slot takes every further device
    EXPECT_EQ(Slot(*d, 1), "Gate");

    auto big = Dialog(5);
    // CheckDlgButton changes the button but not the layout, so the old button is cleared, the new
    // one set, and the handler then called as a click would do.
    big->CheckDlgButton(CAddPatrolDlg::IDC_RADIO_FOUR, 0);
    big->CheckDlgButton(CAddPatrolDlg::IDC_RADIO_SIXTEEN, 1);
    big->OnBnClickedLayout(CAddPatrolDlg::IDC_RADIO_SIXTEEN);
    // Slot 12 exists in the sixteen-pane layout but not in the four-pane one chosen next.
    Focus(*big, 12);
    big->CheckDlgButton(CAddPatrolDlg::IDC_RADIO_SIXTEEN, 0);
    big->CheckDlgButton(CAddPatrolDlg::IDC_RADIO_FOUR, 1);
    big->OnBnClickedLayout(CAddPatrolDlg::IDC_RADIO_FOUR);
    // The focus from slot 12 is pulled back to 4, the last slot left. Without that, the next click
    // would fill a slot the layout does not have.
    EXPECT_EQ(big->FocusedSlot(), 4);
    Click(*big, "Channel-1");
    EXPECT_EQ(Slot(*big, 4), "10.0.0.7:Channel-1");
}

TEST_F(PatrolPageTest, TheChecksComeInOrderAndAcceptedPointsBecomeRows)
{
    m_page->Tabs()->setCurrentIndex(1);
    auto d = Dialog(5);
    // The cases go through the checks in order, and some break two rules at once to show which
    // comes first. An empty stay time is reported although a device is set; 9 is refused before
    // the empty slots are noticed; 10 passes and the empty slots are reported. Then comes the same
    // device twice, and at last a valid point with a gap in slot 2.
    const struct {
        const char* stay;
        std::vector<const char*> fill; // slots 1.. of the four-pane layout
        std::wstring message;
        int rows;
    } cases[] = {
        {"", {"Gate"}, LoadResStringW(907), 0},
        {"9", {}, LoadResStringW(912), 0},
        {"10", {"", "", "", ""}, LoadResStringW(908), 0},
        {"10", {"", "Gate", "", " Gate "}, L"Gate" + LoadResStringW(1467), 0},
        {"10", {"Gate", "", "Yard"}, L"", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stay);
        d->SetDlgItemText(CAddPatrolDlg::IDC_EDIT_STAY, c.stay);
        // Slots past the end of a case's list are cleared, or devices from the case before would
        // remain. " Gate " with its blanks still counts as a second Gate.
        for (int k = 1; k <= 4; ++k)
            d->SetDlgItemText(CAddPatrolDlg::IDC_EDIT_STAY + k, k <= static_cast<int>(c.fill.size()) ? c.fill[k - 1] : "");
        d->OnBnClickedAdd();
        EXPECT_EQ(TakeMsg(), QString::fromStdWString(c.message).toStdString());
        // Refused points add nothing, so the count stays 0 until the last case makes it 1.
        EXPECT_EQ(m_page->PointList()->GetItemCount(), c.rows);
    }
    // Slot 3 on the main stream, slot 1 on the sub stream.
    d->GetDlgItemT<QComboBox>(CAddPatrolDlg::kStreamBoxes[2])->setCurrentIndex(0);
    // The boxes count from 0 and the slots from 1, so box 0 belongs to slot 1. Index 0 is the main
    // stream, index 1 the sub stream.
    d->GetDlgItemT<QComboBox>(CAddPatrolDlg::kStreamBoxes[0])->setCurrentIndex(1);
    // The slots still hold Gate and Yard from the accepted case, so this adds a second row with
    // the same devices. On this tab a device may come back in another row, just not twice within
    // one point.
    d->OnBnClickedAdd();
    const auto row = Row(1);
    // After the number and the stay time come slots 1 to 4, each device joined to its stream by a
    // colon. The empty slots 2 and 4 keep their cells, so positions are not shifted.
    EXPECT_EQ((std::vector<std::string>(row.begin(), row.begin() + 6)),
              (std::vector<std::string>{"1", "10", "Gate:SubStream", "", "Yard:MainStream", ""}));

    // Editing that row: four panes again, the streams as stored.
    auto edit = Dialog(5, CAddPatrolDlg::kEdit, 1);
    EXPECT_TRUE(edit->IsDlgButtonChecked(CAddPatrolDlg::IDC_RADIO_FOUR));
    // The stored "Yard:MainStream" is taken apart again: the name goes to the slot, the stream to
    // its box.
    EXPECT_EQ(Slot(*edit, 3), "Yard");
    EXPECT_EQ(edit->GetDlgItemT<QComboBox>(CAddPatrolDlg::kStreamBoxes[2])->currentIndex(), 0);
    EXPECT_EQ(edit->GetDlgItemText(CAddPatrolDlg::IDC_EDIT_STAY), "10");
}

TEST_F(PatrolPageTest, PlayerDevicesAreRefusedOnlyWhenASavedTourHasThem)
{
    auto d = Dialog(0);
    // Kind 0 is the player, for which the layout choice is disabled.
    EXPECT_FALSE(d->GetDlgItem(CAddPatrolDlg::IDC_RADIO_ONE)->isEnabled());
    Click(*d, "Gate");
    d->OnBnClickedAdd();
    d->OnBnClickedAdd(); // an unsaved row does not count
    EXPECT_EQ(TakeMsg(), "");
    // Both adds were taken, with the same device and without the test typing a stay time.
    EXPECT_EQ(m_page->PointList()->GetItemCount(), 2);
    // The save turns the two rows into a stored tour, and only then does the duplicate check below
    // find Gate.
    m_page->OnBnClickedSave();
    EXPECT_EQ(TakeMsg(), LoadResString(888));
    d->OnBnClickedAdd();
    EXPECT_EQ(TakeMsg(), LoadResString(893));
    EXPECT_EQ(m_page->PointList()->GetItemCount(), 2);

    // Editing a row: no stay time until one is typed.
    auto edit = Dialog(0, CAddPatrolDlg::kEdit, 0);
    EXPECT_EQ(Slot(*edit, 1), "Gate");
    // The same button that added a row without complaint now asks for the stay time, because an
    // edit dialog does not start with one.
    edit->OnBnClickedAdd();
    EXPECT_EQ(TakeMsg(), LoadResString(907));
}

TEST_F(PatrolPageTest, RelayItemsAreResolvedByTheirKeyWhenClicked)
{
    // The test owns the entries; the server node below holds a plain pointer to them, so the list
    // must live as long as a dialog may look things up in it.
    auto entries = std::make_unique<std::list<RelayDevItem>>();
    RelayDevItem cam{};
    cam.Type = 1;
    cam.State = 1;
    std::strcpy(cam.Ip, "10.0.0.20");
    std::strcpy(cam.DevName, "RemoteCam");
    std::strcpy(cam.Mac, "00:11:22:33:44:55");
    // Recorder and channel share address and hardware address and differ in name alone, so a key
    // without the name could not tell them apart.
    RelayDevItem nvr = cam; // the recorder's own entry, then its channel
    nvr.Type = 4;
    std::strcpy(nvr.Ip, "10.0.0.30");
    std::strcpy(nvr.DevName, "RemoteNvr");
    RelayDevItem channel = nvr;
    std::strcpy(channel.DevName, "RemoteNvr-1");
    entries->push_back(cam);
    entries->push_back(nvr);
    entries->push_back(channel);
    g_bVideoTab = 1;
    Qelm2Node server;
    std::strcpy(server.DevName, "Parent");
    server.pDevList = entries.get();
    // The node is copied into the global list, but the copied pointer still leads to the same
    // entries. That is why removing one later is seen by the open dialog.
    g_lstRelayServer.push_back(server);

    // The relay entries are in place before this call, because the tree is filled when the dialog
    // is created.
    auto d = Dialog(0);
    ASSERT_NE(Item(d->Tree(), "VSS"), nullptr);
    QTreeWidgetItem* nvrItem = Item(d->Tree(), "RemoteNvr-1");
    ASSERT_NE(nvrItem, nullptr);
    EXPECT_TRUE(d->IsRelayItem(nvrItem));
    d->OnClickDevTree(nvrItem);
    // The slot text is the key: hardware address, IP address and name, joined by colons.
    EXPECT_EQ(Slot(*d, 1), "00:11:22:33:44:55:10.0.0.30:RemoteNvr-1");

    // The list changes while the dialog is open: the freed entry is not read.
    QTreeWidgetItem* camItem = Item(d->Tree(), "RemoteCam");
    ASSERT_NE(camItem, nullptr);
    // Slot 1 is emptied first, so that anything the click writes would show.
    d->SetSlotText("", 1);
    // Frees the first entry, RemoteCam, while its tree row stays. A row that kept a pointer to it
    // would now read freed memory; a search by key just finds nothing.
    entries->pop_front();
    d->OnClickDevTree(camItem);
    EXPECT_EQ(Slot(*d, 1), "");
    

    auto decoder = Dialog(2); // decoder tours take no relay devices
    decoder->OnClickDevTree(Item(decoder->Tree(), "RemoteNvr-1"));
    EXPECT_EQ(Slot(*decoder, 1), "");
}

TEST_F(PatrolPageTest, ASaveThatCannotBeWrittenSaysSoAndKeepsTheTourInMemory)
{
    auto d = Dialog(0);
    Click(*d, "Gate");
    d->OnBnClickedAdd();
    // A write past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the save can report.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // Only the soft limit is lowered. The hard one stays, so the process may raise the limit back
    // without special rights.
    rlimit small = before;
    small.rlim_cur = 32; // a full disk, also for root
    setrlimit(RLIMIT_FSIZE, &small);
    m_page->OnBnClickedSave();
    // The limit goes back before the signal handling; the other way round, a write in between
    // could end the test program. Both come before the checks, whose output may go to a file.
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(TakeMsg(), LoadResString(CConfigPatrol::kStrSaveFailed));
    // The tour stays in the list although it did not reach the disk, so the operator's input is
    // not lost with the failed write.
    ASSERT_EQ(PatrolTours().size(), 1u);
    EXPECT_STREQ(PatrolTours().front().points[0].DevName[0], "Gate");
}

TEST_F(PatrolPageTest, AddOnTheDecoderTabTakesTheDecodersKindOrTwoWhenItIsGone)
{
    m_page->Tabs()->setCurrentIndex(1);
    // The second of the listed decoders; the next check makes sure that it is BigDec before
    // anything relies on it.
    m_page->findChild<QListWidget*>("id:1313")->setCurrentRow(1);
    ASSERT_STREQ(m_page->CurrentTarget(), "BigDec");
    // The dialog is modal: it is looked at, then cancelled, from a timer.
    auto nineEnabled = [this] {
        // Stays -1 if the dialog was never looked at, which matches neither expected value. The
        // timer holds a reference to it and is deleted before the lambda returns.
        int seen = -1;
        auto* timer = new QTimer(m_page.get());
        // The Add below blocks in the dialog's own event loop, so the look inside has to come from
        // a timer that this loop serves.
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, &seen] {
            // Until the dialog is up there is no such modal window, and the next tick tries again.
            auto* dlg = dynamic_cast<CAddPatrolDlg*>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            seen = dlg->GetDlgItem(CAddPatrolDlg::IDC_RADIO_NINE)->isEnabled() ? 1 : 0;
            // Stopped before the dialog ends, so no further tick can act on a dialog that is
            // closing.
            timer->stop();
            dlg->EndDialog(IDCANCEL);
        });
        timer->start();
        // Returns once the timer has ended the dialog.
        m_page->OnBnClickedAdd();
        delete timer;
        return seen;
    };
    // Kind 5, taken from BigDec's entry, offers nine panes.
    EXPECT_EQ(nineEnabled(), 1);
    {
        // The block gives the lock back before the next Add, which has to look the decoder up in
        // this list.
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.remove_if([](const DeviceInfo& d) { return std::strcmp(d.DevName, "BigDec") == 0; });
    }
    EXPECT_EQ(nineEnabled(), 0); // deleted since the list was built: kind 2
}
