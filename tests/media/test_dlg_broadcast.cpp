// The audio broadcast page: the trees, BroadcastInfo.xml, stopping a
// running broadcast on save, and members whose device was deleted.
#include "media/dlg_broadcast.h"

#include "controls/control_registry.h"
#include "core/config_store.h"
#include "core/devinfo.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tests/media/media_test_util.h"
#include "tests/media/sink_test_util.h"
#include "tests/support/scoped_env.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

// A name outside ASCII has different bytes in UTF-8 and GB18030, so the tests can tell which of
// the two was written to the file.
const char kGate[] = "大门摄像机";

// Plays the part of the page's surroundings: the tests set whether a broadcast runs and which
// driver exists, and read back the messages and stops the page asked for.
class FakeServices : public NoBroadcastServices {
public:
    bool running = false;
    int stopped = 0;
    std::vector<std::pair<unsigned, int>> msgs;
    CAuxPtzCtrl* ctrl = nullptr;
    std::vector<QIcon> icons;

    // The pointer leads into this object, so it is good only as long as the services object lives.
    const std::vector<QIcon>* StateIcons() override { return icons.empty() ? nullptr : &icons; }
    // The driver is borrowed from the test, which also has to take it back; null means that there
    // is none.
    CAuxPtzCtrl* AuxPtzCtrl() override { return ctrl; }
    bool IsBroadcastRunning() override { return running; }
    void SetBroadcastStopped() override
    {
        // The state changes as well as the count, so a later save sees that no broadcast runs and
        // stopped reveals a second stop.
        running = false;
        ++stopped;
    }
    void ShowMsg(unsigned id, int mode) override { msgs.push_back({id, mode}); }
};

std::string ReadText(const std::string& path)
{
    // A file that does not exist reads as empty text, which a test below uses to show that nothing
    // was saved.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Gives the labels in tree order; a null parent or one without children gives an empty list.
std::vector<std::string> Texts(const QTreeWidgetItem* parent)
{
    std::vector<std::string> out;
    for (int i = 0; parent && i < parent->childCount(); ++i)
        out.push_back(qelm::FromQ(parent->child(i)->text(0)));
    return out;
}

// Needs a parent that is not null. It compares the whole label and returns null if no child has
// it.
QTreeWidgetItem* Child(const QTreeWidgetItem* parent, const std::string& text)
{
    for (int i = 0; i < parent->childCount(); ++i)
        if (qelm::FromQ(parent->child(i)->text(0)) == text)
            return parent->child(i);
    return nullptr;
}

class DlgBroadcastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetConfigDir(m_dir.path() + "/");
        // The configuration folder and the services are in place before any test makes a page.
        SetBroadcastServices(&m_services);
        // Fourteen icons cover the highest index used, 10. The brightest has a red value of 13 *
        // 15 = 195, within the range of a colour.
        for (int i = 0; i < 14; ++i) {
            QPixmap p(16, 16);
            p.fill(QColor(i * 15, 0, 0));
            m_services.icons.push_back(QIcon(p));
        }
        // The numbers after the id are type, channel, online, recording and watched. The mix gives
        // one offered row for each of three states: watched, offline and recording.
        Add(kGate, "A001", 1, 0, 1, 0, 1);
        Add("Lobby", "B002", 1, 0, 0);
        Add("NVR", "N1", 4, 0, 1);        // the NVR's own row: never a member
        Add("Channel-1", "N1", 4, 1, 1, 1, 0);
        Add("Decoder", "D9", 2, 0, 1);     // decoders take no part
    }
    void TearDown() override
    {
        // The pages go first, while the device records and the services they use still exist.
        m_dlgs.clear();
        {
            qelm::CsLock lock(g_csDevList);
            for (auto it : m_added) {
                // Records start zeroed, so in tests that set no sinks these deletes act on null
                // and do nothing. Sinks put on a record that is still listed belong to the fixture
                // from then on.
                delete it->pRtspEvent1;
                delete it->pRtspEvent2;
                g_lstDevInfo.erase(it);
            }
        }
        SetBroadcastServices(nullptr);
        SetConfigDir("");
    }

    DeviceInfo& Add(const char* name, const char* id, int type, int channel, int online, int rec = 0, int watch = 0)
    {
        qelm::CsLock lock(g_csDevList);
        DeviceInfo d{};
        qelm::CopyBounded(d.DevName, sizeof(d.DevName), name);
        qelm::CopyBounded(d.DevId, sizeof(d.DevId), id);
        d.DevType = type;
        d.CurNVRChannel = channel;
        d.Online = online;
        d.RecFlag = rec;
        d.WatchFlag = watch;
        // The record is copied into the list. Iterators and references into a std::list stay valid
        // while other records are added or erased, so both can be kept.
        m_added.push_back(g_lstDevInfo.insert(g_lstDevInfo.end(), d));
        return *m_added.back();
    }
    void Remove(const char* name)
    {
        qelm::CsLock lock(g_csDevList);
        for (auto it = m_added.begin(); it != m_added.end(); ++it)
            if (std::string((*it)->DevName) == name) {
                g_lstDevInfo.erase(*it);
                // The iterator is dropped here too, otherwise TearDown would erase the same record
                // again. Erasing invalidates the loop's own iterator, hence the return at once. An
                // unknown name changes nothing.
                m_added.erase(it);
                return;
            }
    }
    // A page as the settings dialog makes it (the load timer is not waited for).
    CDlgBroadcast& NewPage()
    {
        // Each page has its own allocation, so references returned earlier stay valid when the
        // vector grows; some tests use an older page after making a new one.
        m_dlgs.push_back(std::make_unique<CDlgBroadcast>());
        CDlgBroadcast& dlg = *m_dlgs.back();
        EXPECT_TRUE(dlg.Create(CDlgBroadcast::IDD));
        return dlg;
    }
    void Check(CDlgBroadcast& dlg, const std::string& text)
    {
        // The offered devices hang below a single root item. A tick alone does not make a device a
        // member; the Add button has to be clicked afterwards.
        QTreeWidgetItem* item = Child(dlg.DeviceTree()->topLevelItem(0), text);
        ASSERT_NE(item, nullptr) << text;
        item->setCheckState(0, Qt::Checked);
    }
    // The button's handlers have run by the time click returns, so tests can check the result
    // directly.
    static void Click(CDlgBroadcast& dlg, UINT id) { dlg.GetDlgItemT<QAbstractButton>(id)->click(); }
    // Reads the file from disk on each call, so it shows the state after the last save.
    std::string File() const { return ReadText(m_dir / "BroadcastInfo.xml"); }

    mp4test::TempDir m_dir;
    FakeServices m_services;
    std::vector<std::list<DeviceInfo>::iterator> m_added;
    std::vector<std::unique_ptr<CDlgBroadcast>> m_dlgs;
};

} // namespace

TEST_F(DlgBroadcastTest, PageStartsWithG711AndTheStringTableTexts)
{
    CDlgBroadcast& dlg = NewPage();
    EXPECT_TRUE(dlg.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_G711));
    EXPECT_FALSE(dlg.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_AAC));
    EXPECT_TRUE(dlg.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_MONO));
    EXPECT_TRUE(dlg.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_8000));
    // The page is not shown yet, so isVisible would be false for each of its controls. isVisibleTo
    // tells whether this one would appear together with the page.
    EXPECT_FALSE(dlg.GetDlgItem(CDlgBroadcast::IDC_RADIO_MONO)->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.GetAudioFormat(), CDlgBroadcast::kFormatG711);
    EXPECT_FALSE(dlg.GetDlgItemText(CDlgBroadcast::IDC_BTN_ADD).empty());
    EXPECT_FALSE(dlg.GetDlgItemText(CDlgBroadcast::IDC_STATIC_BROADCAST).empty());
    ASSERT_NE(dlg.BroadcastRoot(), nullptr);
    EXPECT_EQ(dlg.BroadcastRoot()->childCount(), 0);

    // Decoders and the NVR's own row are not offered; a channel row is
    // named after its NVR's id; icons follow the state.
    const QTreeWidgetItem* root = dlg.DeviceTree()->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    // The rows keep the order of the device list. The label of a channel joins the NVR's id and
    // the channel's name with a hyphen.
    EXPECT_EQ(Texts(root), (std::vector<std::string>{kGate, "Lobby", "N1-Channel-1"}));
    // The icon's index is stored beside the icon, which lets the state be compared as a number.
    EXPECT_EQ(root->child(0)->data(0, Qt::UserRole + 2).toInt(), 7);  // online, watched
    EXPECT_EQ(root->child(1)->data(0, Qt::UserRole + 2).toInt(), 2);  // offline
    EXPECT_EQ(root->child(2)->data(0, Qt::UserRole + 2).toInt(), 6);  // online, recording
    EXPECT_FALSE(root->child(0)->icon(0).isNull());

    // Enter and Escape do not close the page.
    dlg.show();
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&dlg, &press);
    }
    // The same rule is checked on the second path a key can take: code 27 is Escape, and a true
    // result means that the message was handled.
    MSG msg;
    msg.message = WM_KEYDOWN;
    msg.wParam = 27;
    EXPECT_TRUE(dlg.PreTranslateMessage(&msg));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_NE(dlg.GetSafeHwnd(), nullptr);
}

TEST_F(DlgBroadcastTest, IconRules)
{
    // Online is looked at first: any value other than 1 in these cases gives 2, even with both
    // flags set. Online devices give 3 without flags, 6 when recording, 7 when watched and 10 when
    // both.
    struct Case {
        int online, rec, watch, icon;
    } cases[] = {{1, 1, 1, 10}, {1, 0, 1, 7}, {1, 1, 0, 6}, {1, 0, 0, 3}, {0, 1, 1, 2}, {-1, 0, 0, 2}};
    for (const Case& c : cases) {
        DeviceInfo d{};
        d.Online = c.online;
        d.RecFlag = c.rec;
        d.WatchFlag = c.watch;
        EXPECT_EQ(CDlgBroadcast::StateIcon(d), c.icon) << c.online << c.rec << c.watch;
    }
}

// The first start writes the template and keeps G.711 for this run; the
// next start reads the template's audio "0" as AAC.
TEST_F(DlgBroadcastTest, FirstStartWritesTheTemplate)
{
    // The load is called directly instead of waiting for the page's timer. The configuration
    // folder is new, so there is no file yet.
    CDlgBroadcast& first = NewPage();
    first.LoadBroadcastInfo();
    EXPECT_EQ(File(), std::string(CDlgBroadcast::kTemplate));
    EXPECT_TRUE(first.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_G711));
    EXPECT_EQ(first.GetAudioFormat(), CDlgBroadcast::kFormatG711);

    // A second page on the same folder stands for the next start of the program and finds the file
    // that the first one wrote.
    CDlgBroadcast& next = NewPage();
    next.LoadBroadcastInfo();
    EXPECT_FALSE(next.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_G711));
    EXPECT_TRUE(next.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_AAC));
    EXPECT_EQ(next.GetAudioFormat(), CDlgBroadcast::kFormatAAC);
    EXPECT_TRUE(next.GetMembers().empty());
}

// Check, add, OK: the file holds the members in GB18030, and a new page
// reads them back.
TEST_F(DlgBroadcastTest, ChosenMembersRoundTripThroughTheFile)
{
    CDlgBroadcast& dlg = NewPage();
    // Needed before the save below: it creates the file, and a save without a file writes nothing,
    // as the running broadcast test shows.
    dlg.LoadBroadcastInfo();
    Check(dlg, kGate);
    Check(dlg, "N1-Channel-1");
    Click(dlg, CDlgBroadcast::IDC_BTN_ADD);
    Click(dlg, CDlgBroadcast::IDC_BTN_ADD);  // a second add does not duplicate
    EXPECT_EQ(Texts(dlg.BroadcastRoot()), (std::vector<std::string>{kGate, "N1-Channel-1"}));
    Click(dlg, CDlgBroadcast::IDC_RADIO_G711);
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);

    // The two clicks on Add asked for no message; this single one comes from OK.
    EXPECT_EQ(m_services.msgs, (std::vector<std::pair<unsigned, int>>{{1080, 2}}));
    const std::string file = File();
    const std::string gbName = *qelm::Utf8ToGb18030(kGate);
    EXPECT_NE(file.find("audio=\"1\""), std::string::npos) << file;
    EXPECT_NE(file.find("<DevInfo DevId=\"A001\" DevName=\"" + gbName + "\""), std::string::npos) << file;
    // The file gets the device's own name, not the label N1-Channel-1 that the tree shows.
    EXPECT_NE(file.find("<DevInfo DevId=\"N1\" DevName=\"Channel-1\""), std::string::npos) << file;
    EXPECT_EQ(file.find(kGate), std::string::npos);  // not UTF-8
    EXPECT_EQ(dlg.GetMembers(), (std::vector<BroadcastMember>{{"A001", kGate}, {"N1", "Channel-1"}}));

    CDlgBroadcast& again = NewPage();
    again.LoadBroadcastInfo();
    // Both pages are alive, so the members read from the file are compared directly with those
    // that were saved.
    EXPECT_EQ(again.GetMembers(), dlg.GetMembers());
    EXPECT_TRUE(again.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_G711));
    EXPECT_EQ(again.BroadcastRoot()->childCount(), 0);  // shown at the next refresh
    again.RefreshBroadcastTree();
    EXPECT_EQ(Texts(again.BroadcastRoot()), (std::vector<std::string>{kGate, "N1-Channel-1"}));

    // AAC and one member removed.
    again.BroadcastRoot()->child(0)->setCheckState(0, Qt::Checked);
    Click(again, CDlgBroadcast::IDC_BTN_REMOVE);
    Click(again, CDlgBroadcast::IDC_RADIO_AAC);
    // The two format buttons exclude each other, so choosing AAC clears G.711.
    EXPECT_FALSE(again.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_G711));
    Click(again, CDlgBroadcast::IDC_BTN_OK);
    EXPECT_EQ(again.GetAudioFormat(), CDlgBroadcast::kFormatAAC);
    EXPECT_EQ(again.GetMembers(), (std::vector<BroadcastMember>{{"N1", "Channel-1"}}));
    // AAC is stored as 0 and G.711 as 1.
    EXPECT_NE(File().find("audio=\"0\""), std::string::npos);
    EXPECT_EQ(File().find("A001"), std::string::npos);
}

TEST_F(DlgBroadcastTest, ClickingAnItemWithChildrenTogglesThem)
{
    CDlgBroadcast& dlg = NewPage();
    QTreeWidgetItem* root = dlg.DeviceTree()->topLevelItem(0);
    // One child is ticked beforehand to make the start uneven. All end up ticked, so the click
    // sets one common state; flipping each child would have cleared this one.
    root->child(1)->setCheckState(0, Qt::Checked);
    dlg.OnClickTreeItem(dlg.DeviceTree(), root, false);
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_EQ(root->child(i)->checkState(0), Qt::Checked) << i;
    EXPECT_EQ(dlg.DeviceTree()->currentItem(), root);
    // The last argument decides the result: false ticks the children, true clears them.
    dlg.OnClickTreeItem(dlg.DeviceTree(), root, true);
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_EQ(root->child(i)->checkState(0), Qt::Unchecked) << i;
    // A leaf has nothing to toggle.
    dlg.OnClickTreeItem(dlg.DeviceTree(), root->child(0), false);
    EXPECT_EQ(root->child(0)->checkState(0), Qt::Unchecked);
}

// The file may name devices that are gone, NVR rows and elements without an id.
TEST_F(DlgBroadcastTest, LoadKeepsOnlyDevicesThatExist)
{
    // Four elements must be dropped: an unknown id, the NVR's own row, one without an id, and one
    // whose id B002 exists but under another name. Id and name therefore both have to match. The
    // camera's name is put in as GB18030 bytes, not UTF-8.
    std::string text = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<BroadcastList audio=\"7\">\n"
                       "<DevInfo DevId=\"Z9\" DevName=\"Gone\" />\n"
                       "<DevInfo DevId=\"N1\" DevName=\"NVR\" />\n"
                       "<DevInfo DevName=\"Lobby\" />\n"
                       "<DevInfo DevId=\"B002\" DevName=\"Lobby\" />\n"
                       "<DevInfo DevId=\"B002\" DevName=\"Other name\" />\n"
                       "<DevInfo DevId=\"A001\" DevName=\"" +
                       *qelm::Utf8ToGb18030(kGate) + "\" />\n</BroadcastList>";
    WriteText(m_dir / "BroadcastInfo.xml", text);
    CDlgBroadcast& dlg = NewPage();
    dlg.LoadBroadcastInfo();
    // The members come in the order of the file, with B002 first, although A001 is first in the
    // device list.
    EXPECT_EQ(dlg.GetMembers(), (std::vector<BroadcastMember>{{"B002", "Lobby"}, {"A001", kGate}}));
    // The audio value 7 is neither of the two known formats, and the page ends up with G.711.
    EXPECT_EQ(dlg.GetAudioFormat(), CDlgBroadcast::kFormatG711);
    // Loading leaves the broadcast tree empty, so it is filled before the save.
    dlg.RefreshBroadcastTree();
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);
    // The file is written from the members that were kept, so a dropped element disappears from it
    // with the next save.
    EXPECT_EQ(File().find("Gone"), std::string::npos);
    EXPECT_NE(File().find("B002"), std::string::npos);
}

// Members are kept by id and name: a device deleted after it was chosen is
// neither shown, nor touched when a running broadcast is stopped, nor saved.
TEST_F(DlgBroadcastTest, MemberWhoseDeviceWasDeleted)
{
    CDlgBroadcast& dlg = NewPage();
    Check(dlg, kGate);
    Check(dlg, "Lobby");
    Click(dlg, CDlgBroadcast::IDC_BTN_ADD);
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);
    ASSERT_EQ(dlg.GetMembers().size(), 2u);

    Remove(kGate);
    {
        // The lookup is done with the device list locked, like the other accesses to the list
        // here. The member itself is still kept, but its record is no longer found.
        qelm::CsLock lock(g_csDevList);
        EXPECT_EQ(CDlgBroadcast::FindMemberRecord(dlg.GetMembers()[0]), nullptr);
        EXPECT_NE(CDlgBroadcast::FindMemberRecord(dlg.GetMembers()[1]), nullptr);
    }
    // A new record may take the freed memory; it is not the member.
    Add("Stranger", "C003", 1, 0, 1);
    // No driver is set in this test, so the page has to record the stop without one to call. Both
    // members from the first save are still held at this point, one of them without a device.
    m_services.running = true;
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);  // stops the broadcast, saves
    EXPECT_EQ(m_services.stopped, 1);
    EXPECT_EQ(dlg.GetMembers(), (std::vector<BroadcastMember>{{"B002", "Lobby"}}));
    EXPECT_EQ(File().find("A001"), std::string::npos);
    dlg.RefreshBroadcastTree();
    EXPECT_EQ(Texts(dlg.BroadcastRoot()), (std::vector<std::string>{"Lobby"}));
}

// Saving while a broadcast runs switches the broadcast mark off in the
// members' sinks and stops the broadcast on the device-control driver.
TEST_F(DlgBroadcastTest, SaveStopsARunningBroadcast)
{
    auxsinktest::ControlClassesGuard classes;
    mp4test::TempDir journalDir;
    const std::string journal = journalDir / "journal.txt";
    // The journal is the test's view of the driver: a call to StopBroadcast shows up in this file
    // by name. The variable is set before the control is made.
    qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
    qelm::ResetControlClasses();
    qelm::RegisterStandInFactories();
    // Only the device-control class is enabled, as the page needs no other control here.
    qelm::EnableControlClass(qelm::kClsidAuxPtz);
    CAuxPtzCtrl ctrl;
    ASSERT_TRUE(ctrl.CreateDispatch());
    m_services.ctrl = &ctrl;

    // The pointer is used after the lock is released. That works because the record stays in the
    // list until TearDown and list nodes do not move.
    DeviceInfo* lobby = nullptr;
    {
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::string(d.DevName) == "Lobby")
                lobby = &d;
        lobby->pRtspEvent1 = new CRtspEvents(nullptr, nullptr);
        lobby->pRtspEvent2 = new CRtspEvents(nullptr, nullptr);
        // Both marks start at 1, so the zeros at the end can only come from the save.
        lobby->pRtspEvent1->SetBroadcastStatus(1);
        lobby->pRtspEvent2->SetBroadcastStatus(1);
    }

    // No members yet: a save leaves the running broadcast running.
    CDlgBroadcast& dlg = NewPage();
    // Three saves follow. The decision to stop looks at the members held before the save: none at
    // the first, still none at the second, and Lobby at the third, which is the one that stops the
    // broadcast.
    m_services.running = true;
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);
    EXPECT_TRUE(m_services.running);
    EXPECT_EQ(ReadText(journal).find("CAuxPtzCtrl::StopBroadcast"), std::string::npos);
    EXPECT_EQ(File(), "");  // no file to load: nothing saved

    dlg.LoadBroadcastInfo();  // writes the template
    Check(dlg, "Lobby");
    Click(dlg, CDlgBroadcast::IDC_BTN_ADD);
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);
    EXPECT_TRUE(m_services.running);  // the members were empty before this save
    EXPECT_NE(File().find("B002"), std::string::npos);

    // Nothing was changed since the last save; the difference is that Lobby is now a stored
    // member.
    Click(dlg, CDlgBroadcast::IDC_BTN_OK);
    EXPECT_FALSE(m_services.running);
    EXPECT_EQ(m_services.stopped, 1);
    // A device has two sinks, and the mark has to go from both.
    EXPECT_EQ(lobby->pRtspEvent1->GetBroadcastStatus(), 0);
    EXPECT_EQ(lobby->pRtspEvent2->GetBroadcastStatus(), 0);
    EXPECT_NE(ReadText(journal).find("CAuxPtzCtrl::StopBroadcast"), std::string::npos);
    // The driver is local to this test, while the pages live until TearDown, so the services must
    // not go on pointing to it.
    m_services.ctrl = nullptr;
}

// The page as it looks, for a person to compare with the layout.
TEST_F(DlgBroadcastTest, Picture)
{
    CDlgBroadcast& dlg = NewPage();
    dlg.LoadBroadcastInfo();
    Check(dlg, kGate);
    Click(dlg, CDlgBroadcast::IDC_BTN_ADD);
    dlg.show();
    const QImage image = dlg.grab().toImage();
    // The size is the one part of the look that is checked automatically.
    EXPECT_EQ(image.width(), 495);
    EXPECT_EQ(image.height(), 333);
    // The image is written only when the variable names a folder; an ordinary run leaves no file
    // behind.
    if (const char* out = std::getenv("QELM2_PICTURE_DIR"))
        image.save(QString::fromUtf8(out) + "/broadcast_page.png");
}

// The page loads its choice 3 s after it was made, and a mouse click on an
// item's text toggles the item's children.
TEST_F(DlgBroadcastTest, LoadTimerAndMouseClick)
{
    // The file has to exist before the page is made, because the timer starts running with the
    // page.
    WriteText(m_dir / "BroadcastInfo.xml",
              "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<BroadcastList audio=\"0\">\n"
              "<DevInfo DevId=\"B002\" DevName=\"Lobby\" />\n</BroadcastList>");
    CDlgBroadcast& dlg = NewPage();
    // Creating the page loads nothing by itself; the members appear only when the timer fires.
    EXPECT_TRUE(dlg.GetMembers().empty());
    // The limit is ten times the timer's 3 s, which leaves room for a slow machine; the wait ends
    // as soon as a member appears.
    EXPECT_TRUE(auxsinktest::WaitFor([&] { return !dlg.GetMembers().empty(); }, 30000));
    EXPECT_EQ(dlg.GetMembers(), (std::vector<BroadcastMember>{{"B002", "Lobby"}}));
    EXPECT_TRUE(dlg.IsDlgButtonChecked(CDlgBroadcast::IDC_RADIO_AAC));

    dlg.show();
    QTreeWidget* tree = dlg.DeviceTree();
    QTreeWidgetItem* root = tree->topLevelItem(0);
    const QRect rect = tree->visualItemRect(root);
    // The point lies near the right end of the row, away from the check box at its left, where a
    // click would change the root's own tick.
    const QPoint onText(rect.right() - 10, rect.center().y());
    // The click goes to the viewport, since item rectangles are given in its coordinates and it is
    // the widget that receives the mouse events.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, onText);
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_EQ(root->child(i)->checkState(0), Qt::Checked) << i;
    EXPECT_EQ(tree->currentItem(), root);
}
