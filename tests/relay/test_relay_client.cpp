// The relay client in a real main window: answers of the relay library handed
// in as it delivers them, relayed H.264 in a pane, the list merge, the lost
// parent and the channel states, checked in the journal of the TS_ calls.
#include "relay/relay_client.h"
#include "relay/parent_list.h"

#include "controls/control_registry.h"
#include "controls/journal.h"
#include "core/app_init.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/main_hooks.h"
#include "mainwnd/main_pages.h"
#include "media/sink_targets.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "media/relay_stream_player.h"
#include "res/strings.h"
#include "tests/core/config_globals.h"
#include "tests/media/media_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/ts_raw_peer.h"
#include "tests/support/wait_for.h"
#include "tests/support/watch_lock.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTreeWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace mp4test;

namespace {

using qelmtest::kStateWaitMs;

using Line = std::vector<std::string>;
constexpr int kLogin = 7;
// A relay name is a MAC text, a colon and an address, such as AA-BB-CC-00-11-22:10.0.0.1. This MAC
// must differ from the one the window under test reports, because devices carrying the program's
// own MAC are dropped from a parent's list.
constexpr const char* kParentMac = "AA-BB-CC-00-11-22";

// Returns false when the time runs out, so a condition that can't become true turns it into a
// plain pause; some tests use that to give an unwanted call time to appear.
bool ClientWaitFor(const std::function<bool()>& done, int ms = 20000)
{
    return qelmtest::WaitFor(done, ms, 5);
}

// The tests use type 3 for a server, 4 for a recorder's entries, 0 for a video server's channel
// and 1 for a camera. Fields not set here are zero, Index and ParentIndex among them, until
// Indexed fills them. A text too long for its field is cut and still terminated.
RelayDevRecord Rec(int type, const char* ip, const char* name, const char* mac, int state = 1)
{
    RelayDevRecord r{};
    r.DevType = type;
    std::snprintf(r.Ip, sizeof r.Ip, "%s", ip);
    std::snprintf(r.DevName, sizeof r.DevName, "%s", name);
    std::snprintf(r.Mac, sizeof r.Mac, "%s", mac);
    r.State = state;
    r.SecondStream = 1;
    return r;
}

// Record and array come from the relay library's own allocators, since the receiver releases them
// and the tests then expect LiveAllocations to be back at 0. Once delivered, the record must not
// be touched here again.
bool DeliverList(int login, const std::vector<RelayDevRecord>& items)
{
    auto* rec = qelm::ts::NewRecord<TsDevListRecord>();
    rec->pItems = qelm::ts::NewDevArray(rec, int(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        rec->pItems[i] = items[i];
    rec->nCount = int(items.size());
    return qelm::ts::DeliverToWindow(WM_TS_DEVLIST, reinterpret_cast<WPARAM>(rec), login);
}

// Size and frame rate match the clip made in SetUpTestSuite, 160 by 120 at 25 frames, so the
// frames of FeedFrames fit what is announced. The answer names its channel by the relay name; no
// login id goes with it.
bool DeliverVideoAnswer(const char* name, int stream, int channel)
{
    auto* rec = qelm::ts::NewRecord<TsVideoAnswer>();
    std::snprintf(rec->szName, sizeof rec->szName, "%s", name);
    rec->nStreamType = stream;
    rec->nChannel = channel;
    std::snprintf(rec->video.codecName, sizeof rec->video.codecName, "H264");
    rec->video.width = 160;
    rec->video.height = 120;
    rec->video.frameRate = 25;
    return qelm::ts::DeliverToWindow(WM_TS_VIDEO_RSP, reinterpret_cast<WPARAM>(rec), 0);
}

// The PTZ panel and the alarm list as the relay client reaches them: they
// keep what arrives.
struct FakePtzPanel : CDialog {
    // Static, so that a test can read the answers without finding the panel the main window made.
    // SetUp empties it, or a test would see the answers of the one before.
    static inline std::vector<std::string> got;
    BOOL PreTranslateMessage(MSG* m) override
    {
        // The message hands over both its source record and its text, so this handler deletes the
        // one and frees the other. A null source gives the prefix "?:" and a null text leaves the
        // rest of the entry empty.
        if (m->hwnd == m_hWnd && m->message == WM_PTZ_RESPONSE) {
            auto* who = reinterpret_cast<PtzAnswerSource*>(m->wParam);
            char* text = reinterpret_cast<char*>(m->lParam);
            got.push_back(std::string(who && who->kind == PtzAnswerSource::kRelay ? "relay:" : "?:") +
                          (text ? text : ""));
            delete who;
            qelm::FreeText(text);
            return TRUE;
        }
        return CDialog::PreTranslateMessage(m);
    }
};

struct FakeAlarmList : CDialog, IAlarmListForwards {
    static inline std::vector<std::string> got;
    void OnDisplayAlarmInfo(DeviceInfo*, const _ALARM_INFO*) override {}
    void AddAlarm(const char* key, const _ALARM_INFO* alarm) override
    {
        got.push_back(std::string(key) + "/" + std::to_string(alarm->channel));
    }
    int ToggleAlarmLinkage() override { return 0; }
    int IsLinkageOn() override { return 0; }
    void LinkageOff() override {}
};

// Each test runs the real main window with the relay client's hooks. Servers enter
// g_lstRelayServer through AddServer, answers are delivered as window messages, and results are
// read from the panes, that list and the journal. Messages are handled later than they are
// delivered, so a test waits for an effect before it checks what follows from it.
class RelayClientTest : public ::testing::Test {
protected:
    // The clip is made once and shared by the tests of a suite. Without B-frames its frames can be
    // fed in the order they are shown, and key frames 25 apart put two of them into the 30 frames
    // a test feeds. The left half is red and the right half is blue padding, which tells the
    // picture from an empty pane.
    static void SetUpTestSuite()
    {
        qelm::RegisterStandInFactories();
        qelm::EnableControlClass(qelm::kClsidStreamPlayer);
        const std::string video = Streams::Get().Make(
            "relay-client-red-blue.h264", "-f lavfi -i \"color=c=red:s=80x120:r=25,pad=160:120:0:0:blue\" "
                                          "-frames:v 40 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p -f h264");
        s_video = new std::vector<Frame>(SplitStream(video, "h264"));
    }
    // The suites derived from this fixture run this pair again for themselves, so the pointer is
    // cleared and the next suite loads its own frames.
    static void TearDownTestSuite()
    {
        delete s_video;
        s_video = nullptr;
    }

    // The window is created last. Cleared globals, the configuration folder, the environment
    // variables, the hooks and the page factories have to be in place before it, or it would start
    // with what an earlier test left.
    void SetUp() override
    {
        // Thirty frames are the most a test feeds at once, and fewer would leave the picture
        // checks without the data they count on.
        ASSERT_GE(s_video->size(), 30u) << "ffmpeg made no video";
        cfgtest::ResetConfigGlobals();
        g_lstRelayServer.clear();
        qelm::relay::ClearPendingRelayLogins();
        g_nCurPage = 0;
        g_nScreenWidth = 1920;
        g_nScreenHeight = 1080;
        for (int& r : g_UserRights)
            r = 1;
        ASSERT_TRUE(m_dir.isValid());
        m_config = m_dir.filePath("Config/").toStdString();
        QDir().mkpath(QString::fromStdString(m_config));
        SetConfigDir(m_config);
        setenv("QELM2_DATA", m_dir.path().toUtf8().constData(), 1);
        m_journal = m_dir.filePath("journal.txt").toStdString();
        setenv("QELM2_JOURNAL", m_journal.c_str(), 1);
        // The client's hooks are installed whole and then lose two. With no login maker and no
        // worker, nothing logs in in the background, so the server list and the TS_Login calls
        // hold just what the test itself caused.
        MainWindowHooks hooks;
        qelm::relay::InstallRelayClient(hooks);
        hooks.makeRelayLogin = nullptr;          // the tests hand the logins in
        hooks.startRelayLoginWorker = nullptr;
        SetMainWindowHooks(std::move(hooks));
        FakePtzPanel::got.clear();
        FakeAlarmList::got.clear();
        // Pages are made by class name, so the two fakes register under the real names and also
        // carry them in the qelm2_class property.
        RegisterPageFactory("CPTZDlg", [](CWnd* parent) -> CDialog* {
            auto* d = new FakePtzPanel;
            d->setProperty("qelm2_class", "CPTZDlg");
            d->Create(0, parent);
            return d;
        });
        RegisterPageFactory("CAlarmListDlg", [](CWnd* parent) -> CDialog* {
            auto* d = new FakeAlarmList;
            d->setProperty("qelm2_class", "CAlarmListDlg");
            d->Create(0, parent);
            return d;
        });
        TS_Init();
        m_dlg = new CIPCClientDlg(nullptr);
        m_dlg->Create(CIPCClientDlg::IDD, nullptr);
        m_dlg->show();
        QApplication::processEvents();
        ASSERT_TRUE(m_dlg->MainGrid());
    }

    void TearDown() override
    {
        // This runs even after SetUp stopped at a failed ASSERT, when there may be no window yet.
        // ExitApp does not finish at once, so the window is deleted after its grid is gone, or
        // after the wait has run out.
        if (m_dlg) {
            m_dlg->ExitApp();
            ClientWaitFor([this] { return m_dlg->MainGrid() == nullptr; });
            delete m_dlg;
            m_dlg = nullptr;
        }
        // The device lists are freed by hand before the nodes are cleared, because clearing the
        // nodes alone would leave them behind.
        for (Qelm2Node& s : g_lstRelayServer)
            delete s.pDevList;
        g_lstRelayServer.clear();
        qelm::relay::ClearPendingRelayLogins();
        // Hooks and page factories outlive the fixture, so they are emptied here; otherwise they
        // would still be set when the next test begins.
        SetMainWindowHooks({});
        RegisterPageFactory("CPTZDlg", {});
        RegisterPageFactory("CAlarmListDlg", {});
        RegisterPageFactory("CSearchRecDlg", {});
        CDevTree::GetInstance()->StopP2PStatusThread();
        SetConfigDir("");
        unsetenv("QELM2_DATA");
        unsetenv("QELM2_JOURNAL");
    }

    // A logged-in parent server without a list yet.
    Qelm2Node& AddServer(int login = kLogin, const char* name = "ParentA")
    {
        Qelm2Node node;
        node.LoginId = login;
        std::snprintf(node.DevName, sizeof node.DevName, "%s", name);
        // Address and port follow the login id. A test that plays the same parent logging in again
        // under a new id has to overwrite both afterwards.
        std::snprintf(node.IPAddr, sizeof node.IPAddr, "127.0.0.%d", login);
        node.nPort = 9000 + login;
        g_lstRelayServer.push_back(node);
        return g_lstRelayServer.back();
    }

    // Words 0 and 1 of a journal line are "call" and the function's name, so the arguments start
    // at index 2. For TS_InviteDeviceVideo, indices 2 to 5 are login id, relay name, stream and
    // channel. The file is read anew on each call and holds the whole test so far, so tests
    // compare with a count taken before the step they check.
    std::vector<Line> Calls(const std::string& name) const
    {
        std::vector<Line> out;
        QFile f(QString::fromStdString(m_journal));
        if (f.open(QIODevice::ReadOnly))
            while (!f.atEnd()) {
                Line l = qelm::Journal::ParseLine(f.readLine().toStdString());
                if (l.size() > 1 && l[0] == "call" && l[1] == name)
                    out.push_back(l);
            }
        return out;
    }

    // Searches the lists of all parents and gives the first entry of that name, or null. A newly
    // delivered list may replace the one the pointer leads into, so tests ask again instead of
    // keeping it.
    RelayDevItem* Entry(const char* devName)
    {
        for (Qelm2Node& s : g_lstRelayServer)
            if (s.pDevList)
                for (RelayDevItem& e : *s.pDevList)
                    if (std::strcmp(e.DevName, devName) == 0)
                        return &e;
        return nullptr;
    }

    // Times rise by 40 ms a frame, which is 25 frames a second, and sequence numbers start at 1.
    // Feeding ends with the clip, so a count above its length feeds fewer frames.
    void FeedFrames(const char* name, int stream, int channel, size_t count)
    {
        for (size_t i = 0; i < count && i < s_video->size(); ++i) {
            TsFrameInfo info{};
            info.nKeyFrame = (*s_video)[i].key ? 1 : 0;
            info.dTimeStamp = double(i) * 40;
            info.nSeq = uint32_t(i + 1);
            qelm::ts::FeedRealData(name, stream, channel, 0, reinterpret_cast<const char*>((*s_video)[i].data.data()),
                                   int((*s_video)[i].data.size()), info);
        }
    }

    // Compares every fourth pixel in both directions with the top left one. That is coarse, but
    // the two halves of the clip are far wider than the step, so a painted pane can't pass as
    // uniform.
    static bool Uniform(const QImage& img)
    {
        const QRgb first = img.pixel(0, 0);
        for (int y = 0; y < img.height(); y += 4)
            for (int x = 0; x < img.width(); x += 4)
                if (img.pixel(x, y) != first)
                    return false;
        return true;
    }

    std::string RelayName(const RelayDevItem& e) const { return std::string(e.Mac) + ":" + e.Ip; }

    static inline std::vector<Frame>* s_video = nullptr;
    qelmtest::WatchLock m_watchLock; // the exit routine ends the watchdog by name
    QTemporaryDir m_dir;
    std::string m_config;
    std::string m_journal;
    CIPCClientDlg* m_dlg = nullptr;
};

TEST_F(RelayClientTest, ListDropsOwnAndKnownDevicesAndALaterListCarriesStateAndClosesVanishedPanes)
{
    Qelm2Node& other = AddServer(8, "ParentB");
    other.pDevList = new std::list<RelayDevItem>{qelm::ts::UnpackRelayDevItem(Rec(1, "10.0.0.9", "dup", kParentMac))};
    AddServer();
    const std::string own = m_dlg->LocalMac();
    // Of these five entries "mine" falls out for its MAC and "dup" because ParentB has it. The
    // child server stays although it carries neither MAC nor address.
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(1, "10.0.0.2", "mine", own.c_str()),
                                     Rec(1, "10.0.0.9", "dup", kParentMac), Rec(0, "10.0.0.3", "dvs-Stream3", kParentMac),
                                     Rec(3, "", "child-server", "")}));
    ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.back().pDevList != nullptr; }));
    std::vector<std::string> names;
    for (const RelayDevItem& e : *g_lstRelayServer.back().pDevList)
        names.push_back(e.DevName);
    EXPECT_EQ(names, (std::vector<std::string>{"cam1", "dvs-Stream3", "child-server"}));

    // cam1 and the DVS channel shown; the next list keeps cam1 only.
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":10.0.0.1").c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") && Entry("cam1")->pPlayer; }));
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    // The channel goes into another pane than cam1, since the count of relay panes at the end
    // needs both to be on before the next list.
    grid->SelectWnd(1);
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":10.0.0.3").c_str(), 0, 3));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("dvs-Stream3")->pPlayer; }));
    EXPECT_EQ(Entry("cam1")->State, 2);
    CRelayStreamPlayer* camPlayer = Entry("cam1")->pPlayer;

    // The parent reports state 3 for cam1, but the channel is being shown here, so its entry keeps
    // state 2 and its player. dvs-Stream3 is missing from this list, and its disappearance is the
    // sign that the merge is done.
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac, 3)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("dvs-Stream3") == nullptr; }));
    ASSERT_TRUE(Entry("cam1"));
    EXPECT_EQ(Entry("cam1")->State, 2) << "the shown state is carried over";
    EXPECT_EQ(Entry("cam1")->pPlayer, camPlayer) << "and so is the player";
    int relayPanes = 0;
    for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
        if (grid->GetPane(i) && grid->GetPane(i)->IsRelayOn())
            ++relayPanes;
    EXPECT_EQ(relayPanes, 1) << "the vanished channel's pane closed";
    // The one close belongs to the vanished channel. A second would mean that cam1 was closed and
    // opened again instead of being carried over.
    const auto closes = Calls("TS_InviteCloseDeviceVideo");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0][3], std::string(kParentMac) + ":10.0.0.3");
    EXPECT_EQ(closes[0][5], "3") << "a video server's channel is its trailing digit";
    EXPECT_EQ(qelm::ts::LiveAllocations(), 0u) << "every record released";
}

TEST_F(RelayClientTest, RelayedVideoIsPaintedInAPaneAndItsCloseTellsTheParent)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    // The parent's channel is in the device panel under "VSS" and its server.
    ASSERT_TRUE(ClientWaitFor([&] {
        return !m_dlg->DeviceList()->Tree()->findItems("cam1", Qt::MatchRecursive | Qt::MatchExactly).isEmpty();
    }));
    const std::string name = std::string(kParentMac) + ":10.0.0.1";
    // An answer without codecs, or for nobody's channel, shows nothing.
    auto* empty = qelm::ts::NewRecord<TsVideoAnswer>();
    std::snprintf(empty->szName, sizeof empty->szName, "%s", name.c_str());
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_VIDEO_RSP, reinterpret_cast<WPARAM>(empty), 0));
    ASSERT_TRUE(DeliverVideoAnswer("00-00-00-00-00-00:1.2.3.4", 1, 0));
    ASSERT_TRUE(DeliverVideoAnswer(name.c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1")->pPlayer != nullptr; }));
    EXPECT_EQ(Entry("cam1")->State, 2);
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    CVideoWnd* pane = grid->GetPane(grid->GetSelectedIndex());
    ASSERT_TRUE(pane && pane->IsRelayOn());
    EXPECT_EQ(pane->GetRelayStreamType(), 1);
    const auto regs = Calls("TS_SetRealDataCallback");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0][3], name);

    FeedFrames(name.c_str(), 1, 0, 30);
    // The clip is red on the left, blue on the right: both must show.
    ASSERT_TRUE(ClientWaitFor([&] {
        // The middle row is sampled at every fourth pixel. The limits of 180 and 80 leave room for
        // the colour shift of lossy yuv420p video, and a pane in one colour fails, whichever
        // colour it is.
        const QImage shot = pane->GetRenderArea()->grab().toImage();
        bool red = false, blue = false;
        for (int x = 0; x < shot.width(); x += 4) {
            const QRgb c = shot.pixel(x, shot.height() / 2);
            red = red || (qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80);
            blue = blue || (qBlue(c) > 180 && qRed(c) < 80 && qGreen(c) < 80);
        }
        return red && blue && !Uniform(shot);
    })) << "relayed frames reach the pane";
    // Pictures to look at (QELM2_SHOT_DIR names a folder to keep them).
    if (const char* out = std::getenv("QELM2_SHOT_DIR"))
        for (QSize size : {QSize(1920, 1080), QSize(1024, 768)}) {
            m_dlg->resize(size);
            QApplication::processEvents();
            m_dlg->grab().toImage().save(
                QString("%1/relay-pane-%2x%3.png").arg(out).arg(size.width()).arg(size.height()));
        }

    // Asked with the MAC alone, the lookup gives the parent's login id, and 0 for a MAC that no
    // parent lists.
    EXPECT_EQ(CVideoWnd::GetRelayServerHandle(kParentMac), kLogin);
    EXPECT_EQ(CVideoWnd::GetRelayServerHandle("nobody"), 0);
    // This question takes the whole relay name. A name under the program's own MAC gives 0, as its
    // own devices belong to no parent.
    EXPECT_EQ(qelm::ts::QueryUserId(name.c_str()), kLogin);
    EXPECT_EQ(qelm::ts::QueryUserId((std::string(m_dlg->LocalMac()) + ":10.0.0.1").c_str()), 0);

    // The same channel answered again is not shown twice.
    ASSERT_TRUE(DeliverVideoAnswer(name.c_str(), 1, 0));
    QApplication::processEvents();
    EXPECT_EQ(Calls("TS_SetRealDataCallback").size(), 1u);

    // Closing undoes the showing: the player goes, the state falls from 2 back to 1, and the
    // parent is told once, under its login id.
    pane->CloseRelayVideo();
    EXPECT_FALSE(pane->IsRelayOn());
    EXPECT_EQ(Entry("cam1")->pPlayer, nullptr);
    EXPECT_EQ(Entry("cam1")->State, 1);
    const auto closes = Calls("TS_InviteCloseDeviceVideo");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0][2], std::to_string(kLogin));
    // Frames after the close reach no player.
    FeedFrames(name.c_str(), 1, 0, 5);
    QApplication::processEvents();
}

TEST_F(RelayClientTest, ALostParentClearsItsPanesReportsOfflineAndIsRetried)
{
    AddServer();
    // "Channel-2" and "nvr" share the recorder's address, so the name decides: the entry named
    // after a channel is reported offline with the 2 from its name, the recorder itself is not.
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(4, "10.0.0.5", "Channel-2", kParentMac),
                                     Rec(4, "10.0.0.5", "nvr", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    const std::string name = std::string(kParentMac) + ":10.0.0.1";
    ASSERT_TRUE(DeliverVideoAnswer(name.c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1")->pPlayer != nullptr; }));
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    CVideoWnd* pane = grid->GetPane(grid->GetSelectedIndex());
    ASSERT_TRUE(pane->IsRelayOn());

    // The lost parent is named by its login id. Its node leaves g_lstRelayServer with its
    // channels, so from here on the test looks for it among the pending logins.
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_PARENT_LOST, 0, kLogin));
    ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.empty(); }));
    EXPECT_FALSE(pane->IsRelayOn());
    // Frames still queued for the channel reach nobody.
    FeedFrames(name.c_str(), 1, 0, 5);
    const auto reports = Calls("TS_ReportDeviceState");
    ASSERT_EQ(reports.size(), 2u) << "the camera and the recorder's channel, not the recorder";
    EXPECT_EQ(reports[0][2], name);
    EXPECT_EQ(reports[1][3], "2");
    const auto pending = qelm::relay::PendingRelayLogins();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_STREQ(pending[0].IPAddr, "127.0.0.7");
    EXPECT_NE(m_dlg->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT).find("ParentA"), std::string::npos);

    // A retry pass that cannot log in keeps it pending.
    qelm::relay::RelayLoginPass(m_dlg->m_hWnd);
    EXPECT_EQ(qelm::relay::PendingRelayLogins().size(), 1u);
    EXPECT_EQ(Calls("TS_Login").size(), 1u);

    // The device page sees it through the main window and deletes it: no
    // pass tries it again.
    const auto seen = DeviceServices()->PendingRelayServers();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_STREQ(seen[0].DevName, "ParentA");
    EXPECT_TRUE(DeviceServices()->ForgetPendingRelayServer(seen[0]));
    EXPECT_FALSE(DeviceServices()->ForgetPendingRelayServer(seen[0]));
    // The journal counts the whole test. Finding 1 again after this pass, and not 2, means that no
    // login was tried for the forgotten server.
    qelm::relay::RelayLoginPass(m_dlg->m_hWnd);
    EXPECT_EQ(Calls("TS_Login").size(), 1u);
}

// The parent restarts: the child logs in again (a new login id, the same
// address) and its first list brings the lost channels back to their panes,
// on the streams they had; a channel the parent lists no more leaves its
// pane empty.
TEST_F(RelayClientTest, PanesOfALostParentShowItsChannelsAgainAfterItsNextLogIn)
{
    AddServer();
    const std::vector<RelayDevRecord> both = {Rec(1, "10.0.0.1", "cam1", kParentMac),
                                              Rec(1, "10.0.0.2", "cam2", kParentMac)};
    ASSERT_TRUE(DeliverList(kLogin, both));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam2") != nullptr; }));
    const std::string cam1 = std::string(kParentMac) + ":10.0.0.1", cam2 = std::string(kParentMac) + ":10.0.0.2";
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    // Pane 0 gets cam1 on stream 1 and pane 1 gets cam2 on stream 0. The streams differ so that a
    // pane coming back on the wrong one is noticed.
    grid->SelectWnd(0);
    ASSERT_TRUE(DeliverVideoAnswer(cam1.c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(0)->IsRelayOn(); }));
    ASSERT_TRUE(DeliverVideoAnswer(cam2.c_str(), 0, 0)); // the sub-stream, in the next free pane
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(1)->IsRelayOn(); }));
    // Answers nobody waits for would go to the selected pane.
    grid->SelectWnd(3);

    // Each row is one loss followed by one new log-in. In "listed" is what the parent sends next,
    // in "invited" the requests expected for it, in pane order. The second row lists cam1 alone,
    // so there is one request and pane 1 ends up empty.
    struct Restart {
        const char* what;
        int login;
        std::vector<RelayDevRecord> listed;
        std::vector<std::string> invited; // relay name and stream
    };
    const Restart restarts[] = {
        {"both listed again", 8, both, {cam1 + "/1", cam2 + "/0"}},
        {"cam2 removed meanwhile", 9, {both[0]}, {cam1 + "/1"}},
    };
    // Each round loses the login made in the round before: first 7, then 8.
    int lost = kLogin;
    for (const Restart& r : restarts) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_PARENT_LOST, 0, lost));
        ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.empty(); }));
        EXPECT_FALSE(grid->GetPane(0)->IsRelayOn()) << "a lost parent's panes are cleared";
        EXPECT_FALSE(grid->GetPane(1)->IsRelayOn());
        // Logged in again by the retry worker: the same address, a new login.
        Qelm2Node& again = AddServer(r.login);
        std::snprintf(again.IPAddr, sizeof again.IPAddr, "127.0.0.%d", kLogin);
        again.nPort = 9000 + kLogin;
        const size_t before = Calls("TS_InviteDeviceVideo").size();
        ASSERT_TRUE(DeliverList(r.login, r.listed));
        // The wait ends at the expected number or above it; the exact comparison after another
        // round of events catches a request too many.
        ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceVideo").size() >= before + r.invited.size(); }));
        QApplication::processEvents();
        const auto invites = Calls("TS_InviteDeviceVideo");
        ASSERT_EQ(invites.size(), before + r.invited.size());
        for (size_t i = 0; i < r.invited.size(); ++i) {
            const Line& l = invites[before + i];
            EXPECT_EQ(l[2], std::to_string(r.login));
            EXPECT_EQ(l[3] + "/" + l[4], r.invited[i]);
            EXPECT_EQ(l[5], "0");
        }
        // The answers come back to the panes that waited, not the selected one.
        for (const std::string& name : {cam1, cam2})
            ASSERT_TRUE(DeliverVideoAnswer(name.c_str(), name == cam1 ? 1 : 0, 0));
        ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(0)->IsRelayOn(); }));
        QApplication::processEvents();
        EXPECT_EQ(grid->GetPane(0)->RelayName(), cam1);
        EXPECT_EQ(grid->GetPane(0)->GetRelayStreamType(), 1);
        EXPECT_EQ(grid->GetPane(1)->IsRelayOn(), r.listed.size() == 2);
        if (r.listed.size() == 2) {
            EXPECT_EQ(grid->GetPane(1)->RelayName(), cam2);
            EXPECT_EQ(grid->GetPane(1)->GetRelayStreamType(), 0);
        } else {
            EXPECT_TRUE(grid->GetPane(1)->IsFree());
            EXPECT_EQ(grid->GetPane(1)->AwaitedRelay(), nullptr) << "nothing left to wait for";
        }
        EXPECT_TRUE(grid->GetPane(3)->IsFree());
        EXPECT_EQ(grid->GetSelectedIndex(), 3) << "the panes come back without taking the selection";
        lost = r.login;
    }
    // The pane shows the channel's frames again.
    FeedFrames(cam1.c_str(), 1, 0, 30);
    EXPECT_TRUE(ClientWaitFor([&] { return !Uniform(grid->GetPane(0)->GetRenderArea()->grab().toImage()); }));
}

// After the parent's next log-in a channel it lists offline is asked for
// when the parent says it is online; a pane the operator stopped while its
// parent was away waits for nothing.
TEST_F(RelayClientTest, AnAwaitedChannelListedOfflineIsAskedForOnceOnlineAndAStoppedPaneIsNot)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(1, "10.0.0.2", "cam2", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam2") != nullptr; }));
    const std::string cam1 = std::string(kParentMac) + ":10.0.0.1", cam2 = std::string(kParentMac) + ":10.0.0.2";
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    grid->SelectWnd(0);
    ASSERT_TRUE(DeliverVideoAnswer(cam1.c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(0)->IsRelayOn(); }));
    ASSERT_TRUE(DeliverVideoAnswer(cam2.c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(1)->IsRelayOn(); }));
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_PARENT_LOST, 0, kLogin));
    // After the loss a pane keeps the channel it showed as its awaited relay. The next list is
    // matched against this, and it is what the operator's stop has to clear.
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(1)->AwaitedRelay() != nullptr; }));
    grid->SelectWnd(1);
    grid->StopSelectedWatch();
    EXPECT_EQ(grid->GetPane(1)->AwaitedRelay(), nullptr) << "the operator's stop";

    Qelm2Node& again = AddServer(8);
    std::snprintf(again.IPAddr, sizeof again.IPAddr, "127.0.0.%d", kLogin);
    again.nPort = 9000 + kLogin;
    const size_t before = Calls("TS_InviteDeviceVideo").size();
    // cam1 is listed with state 0, offline, so its pane goes on waiting without a request. cam2 is
    // online, but its pane no longer awaits it. Together the list must cause no invitation at all.
    ASSERT_TRUE(DeliverList(8, {Rec(1, "10.0.0.1", "cam1", kParentMac, 0), Rec(1, "10.0.0.2", "cam2", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    QApplication::processEvents();
    EXPECT_EQ(Calls("TS_InviteDeviceVideo").size(), before) << "cam1 offline, cam2's pane stopped";
    EXPECT_NE(grid->GetPane(0)->AwaitedRelay(), nullptr);

    auto* online = qelm::ts::NewRecord<TsNameRecord>();
    std::snprintf(online->szName, sizeof online->szName, "%s", cam1.c_str());
    // The last argument, 1, reports the channel online. This message alone, without a new list,
    // makes the pane ask, and the request carries the new login id 8 instead of the lost 7.
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_CHANNEL_STATE, reinterpret_cast<WPARAM>(online), 1));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceVideo").size() == before + 1; }));
    const Line invite = Calls("TS_InviteDeviceVideo").back();
    EXPECT_EQ(invite[2], "8");
    EXPECT_EQ(invite[3], cam1);
    ASSERT_TRUE(DeliverVideoAnswer(cam1.c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(0)->IsRelayOn(); }));
    EXPECT_EQ(grid->GetPane(0)->AwaitedRelay(), nullptr);
}

TEST_F(RelayClientTest, ALoginWithoutListIsLoggedOutAndRetried)
{
    // The node goes to the window with the message, so the test does not delete it. It arrives as
    // a login that worked, but id 11 did not come from TS_Login, so no list can be had for it and
    // the client has to give it up.
    auto* rec = new Qelm2Node;
    rec->LoginId = 11;
    std::snprintf(rec->IPAddr, sizeof rec->IPAddr, "127.0.0.11");
    rec->nPort = 9011;
    ASSERT_TRUE(PostMessage(m_dlg->m_hWnd, WM_VSS_LOGIN_OK, reinterpret_cast<WPARAM>(rec), 0));
    ASSERT_TRUE(ClientWaitFor([&] { return !Calls("TS_LoginOut").empty(); }));
    EXPECT_TRUE(g_lstRelayServer.empty());
    ASSERT_EQ(qelm::relay::PendingRelayLogins().size(), 1u);
    // The same server failing again is listed once.
    auto* again = new Qelm2Node(qelm::relay::PendingRelayLogins()[0]);
    ASSERT_TRUE(PostMessage(m_dlg->m_hWnd, WM_VSS_LOGIN_FAILED, reinterpret_cast<WPARAM>(again), 0));
    QApplication::processEvents();
    // There is no event to wait for when nothing should change, so a pause of 100 ms gives a wrong
    // second entry time to appear.
    ClientWaitFor([] { return false; }, 100);
    EXPECT_EQ(qelm::relay::PendingRelayLogins().size(), 1u);
    // Taken as a copy, because the same node is asked for twice, the second time when the list no
    // longer holds it. The results are 0 for removed, -2 for not found and -1 for a null node.
    const Qelm2Node first = qelm::relay::PendingRelayLogins()[0];
    EXPECT_EQ(qelm::relay::RemovePendingRelayLogin(&first), 0);
    EXPECT_EQ(qelm::relay::RemovePendingRelayLogin(&first), -2);
    EXPECT_EQ(qelm::relay::RemovePendingRelayLogin(nullptr), -1);
}

TEST_F(RelayClientTest, ChannelStatesFollowTheTable)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    // By these rows state 2 is shown here, 3 is recorded by the parent and 4 is both. Report 2
    // turns 1 into 3 and 2 into 4; report 3 takes the recording away again, so 4 becomes 2 and 3
    // becomes 1. Report 1 leaves a shown channel at 2, and report 0 puts a recorded one at 0.
    struct Case {
        int before, report, after;
    } cases[] = {{0, 1, 1}, {2, 1, 2}, {2, 2, 4}, {1, 2, 3}, {4, 3, 2}, {2, 3, 2}, {3, 3, 1}, {3, 0, 0}};
    for (const Case& c : cases) {
        // The state is set by hand, so each row stands alone, whatever the row before it left.
        Entry("cam1")->State = c.before;
        auto* rec = qelm::ts::NewRecord<TsNameRecord>();
        std::snprintf(rec->szName, sizeof rec->szName, "%s:10.0.0.1", kParentMac);
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_CHANNEL_STATE, reinterpret_cast<WPARAM>(rec), c.report));
        EXPECT_TRUE(ClientWaitFor([&] { return Entry("cam1")->State == c.after; }, kStateWaitMs))
            << c.before << " + " << c.report << " -> " << c.after << ", got " << Entry("cam1")->State;
    }
    EXPECT_EQ(qelm::ts::LiveAllocations(), 0u);
}


TEST_F(RelayClientTest, StreamSwitchReinvitesButNotForAVideoServerAndADragMovesThePlayer)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(0, "10.0.0.3", "dvs-Stream2", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    grid->SelectWnd(0);
    // The camera is first shown on stream 0, so that the later switch to the main stream, 1, has
    // something to change.
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":10.0.0.1").c_str(), 0, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1")->pPlayer != nullptr; }));
    grid->SelectWnd(1);
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":10.0.0.3").c_str(), 0, 2));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("dvs-Stream2")->pPlayer != nullptr; }));
    CVideoWnd* cam = grid->GetPane(0);
    CVideoWnd* dvs = grid->GetPane(1);
    ASSERT_TRUE(cam->IsRelayOn() && dvs->IsRelayOn());

    // A drag swaps the two relay panes without a relay call; the players move.
    CRelayStreamPlayer* camPlayer = Entry("cam1")->pPlayer;
    const size_t invitesBefore = Calls("TS_InviteDeviceVideo").size();
    // From here on the two names are those of panes, not of devices: the pane called "cam" shows
    // the video server's channel and the pane called "dvs" shows the camera. The checks below read
    // crosswise for that reason.
    grid->ChangeDispWnd(cam, dvs);
    EXPECT_EQ(std::string(dvs->RelayCopy().DevName), "cam1");
    EXPECT_EQ(std::string(cam->RelayCopy().DevName), "dvs-Stream2");
    // It is still the same player object; its widget has become a child of the other pane's render
    // area.
    EXPECT_EQ(camPlayer->GetPlayer()->parentWidget(), dvs->GetRenderArea());
    EXPECT_TRUE(Calls("TS_InviteCloseDeviceVideo").empty());

    // The video server's channel has one stream: nothing happens.
    EXPECT_EQ(cam->RelaySwitchMainStream(), 1);
    EXPECT_TRUE(cam->IsRelayOn());
    EXPECT_EQ(Calls("TS_InviteDeviceVideo").size(), invitesBefore);
    // The camera is closed and asked again for the main stream, same channel.
    EXPECT_EQ(dvs->RelaySwitchMainStream(), 1);
    EXPECT_FALSE(dvs->IsRelayOn());
    EXPECT_EQ(dvs->ZoomSwitched(), 1);
    const auto invites = Calls("TS_InviteDeviceVideo");
    ASSERT_EQ(invites.size(), invitesBefore + 1);
    EXPECT_EQ(invites.back()[2], std::to_string(kLogin));
    EXPECT_EQ(invites.back()[3], std::string(kParentMac) + ":10.0.0.1");
    EXPECT_EQ(invites.back()[4], "1");
    EXPECT_EQ(invites.back()[5], "0");
    EXPECT_EQ(Entry("cam1")->pPlayer, nullptr);
}

// A file written before panes were kept: each channel is asked for on its
// own stream and channel into an open pane, whatever the parent does with it
// (recorded there: state 3), one listed offline once the parent says it is
// online; a channel of a port no parent has is not asked for.
TEST_F(RelayClientTest, AnOlderFilesChannelsAreAskedForUnlessOfflineAndThatOneOnceOnline)
{
    const Qelm2Node& server = AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(4, "10.0.0.5", "Channel-12", kParentMac),
                                     Rec(1, "10.0.0.2", "off", kParentMac, 0), Rec(1, "10.0.0.3", "rec", kParentMac, 3)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("rec") != nullptr; }));
    // The field "channel" is the number the request must carry. "Channel-12" asks for 12, both
    // digits of its name, and a plain camera asks for 0. The last row is cam1 once more under a
    // port one higher than its parent's, so it matches no server.
    struct Case {
        const char* name;
        const char* ip;
        int port;
        const char* channel; // "" when nothing is asked
    } cases[] = {{"cam1", "10.0.0.1", server.nPort, "0"},
                 {"Channel-12", "10.0.0.5", server.nPort, "12"},
                 {"off", "10.0.0.2", server.nPort, ""},
                 {"rec", "10.0.0.3", server.nPort, "0"},
                 {"cam1", "10.0.0.1", server.nPort + 1, ""}};
    std::ofstream file(m_config + "RemoteDevInfo.xml");
    file << "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<DevList>";
    for (const Case& c : cases)
        file << "<RemodeDev ParentIp=\"" << server.IPAddr << "\" ParentPort=\"" << c.port << "\" MyIp=\"" << c.ip
             << "\" Mac=\"" << kParentMac << "\" DevName=\"" << c.name << "\" />";
    file << "</DevList>";
    // Closed before the timer message, since text still in the stream's buffer would be missing
    // when the window reads the file.
    file.close();
    const size_t before = Calls("TS_InviteDeviceVideo").size();
    // The timer message starts the reading of the file. SendMessage returns after the message is
    // handled, so the requests can be read from the journal right away.
    SendMessage(m_dlg->m_hWnd, WM_TIMER, CIPCClientDlg::kTimerRemoteVideo, 0);
    std::vector<std::string> asked, expected;
    const std::vector<Line> invites = Calls("TS_InviteDeviceVideo");
    for (size_t i = before; i < invites.size(); ++i)
        asked.push_back(invites[i][3] + "/" + invites[i][5]);
    for (const Case& c : cases)
        if (c.channel[0])
            expected.push_back(std::string(kParentMac) + ":" + c.ip + "/" + c.channel);
    // The requests follow the order of the file. Here they are three: cam1 on channel 0,
    // Channel-12 on 12 and rec on 0.
    EXPECT_EQ(asked, expected);

    // "off" comes online: its pane asks for it, once.
    auto* online = qelm::ts::NewRecord<TsNameRecord>();
    std::snprintf(online->szName, sizeof online->szName, "%s:10.0.0.2", kParentMac);
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_CHANNEL_STATE, reinterpret_cast<WPARAM>(online), 1));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceVideo").size() == before + expected.size() + 1; }));
    EXPECT_EQ(Calls("TS_InviteDeviceVideo").back()[3], std::string(kParentMac) + ":10.0.0.2");
}

// This program closes with a parent's channels in panes 0, 1 and 2 and starts
// again: each pane asks for its channel on its stream, whether the parent
// records it (state 3) or not, and the answer comes back to it, not to the
// selected pane; a channel the parent removed meanwhile leaves its pane
// empty. The same whether the parent's list comes before the start-up reads
// the file or after it.
TEST_F(RelayClientTest, AChildsRestartBringsEachChannelBackToItsPaneWhateverItsParentDoesWithIt)
{
    const std::string cam1 = std::string(kParentMac) + ":10.0.0.1", cam2 = std::string(kParentMac) + ":10.0.0.2",
                      cam3 = std::string(kParentMac) + ":10.0.0.3";
    const RelayDevRecord recorded = Rec(1, "10.0.0.1", "cam1", kParentMac, 3), plain = Rec(1, "10.0.0.2", "cam2", kParentMac),
                         removed = Rec(1, "10.0.0.3", "cam3", kParentMac);
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    for (const bool listFirst : {false, true}) {
        SCOPED_TRACE(listFirst ? "the list before the file is read" : "the file read before the list");
        const int login = listFirst ? 20 : 10;
        AddServer(login);
        ASSERT_TRUE(DeliverList(login, {recorded, plain, removed}));
        ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam3") != nullptr; }));
        // Row i is shown in pane i. The names are references, so the loop further down can leave
        // out cam3 by comparing the addresses of the strings.
        const struct {
            const std::string& name;
            int stream;
        } shown[] = {{cam1, 1}, {cam2, 0}, {cam3, 1}};
        for (int i = 0; i < 3; ++i) {
            grid->SelectWnd(i);
            ASSERT_TRUE(DeliverVideoAnswer(shown[i].name.c_str(), shown[i].stream, 0));
            ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(i)->IsRelayOn(); }));
        }
        // Saved while the three panes are on, as at a close. The steps after it wipe the state
        // that the file has to bring back.
        m_dlg->SaveRemoteDevInfo();

        // As at a new start: no parent, no pane showing or awaiting anything.
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_PARENT_LOST, 0, login));
        ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.empty(); }));
        // A lost parent leaves its panes waiting for their channels, and that alone would bring
        // them back at the next list. The panes are made to forget, so only the file can do it.
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
            grid->GetPane(i)->ForgetAwaitedRelay();
        qelm::relay::ClearPendingRelayLogins();
        grid->SelectWnd(3);

        const size_t before = Calls("TS_InviteDeviceVideo").size();
        Qelm2Node& again = AddServer(login + 1);
        // The parent comes back under a new id, 11 or 21, but the file names it by address, so the
        // address and port of the first log-in are restored.
        std::snprintf(again.IPAddr, sizeof again.IPAddr, "127.0.0.%d", login);
        again.nPort = 9000 + login;
        if (!listFirst)
            SendMessage(m_dlg->m_hWnd, WM_TIMER, CIPCClientDlg::kTimerRemoteVideo, 0);
        EXPECT_EQ(Calls("TS_InviteDeviceVideo").size(), before) << "nothing asked before the parent's list";
        ASSERT_TRUE(DeliverList(login + 1, {recorded, plain}));
        ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam2") != nullptr; }));
        if (listFirst)
            SendMessage(m_dlg->m_hWnd, WM_TIMER, CIPCClientDlg::kTimerRemoteVideo, 0);
        ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceVideo").size() >= before + 2; }));
        QApplication::processEvents();
        std::vector<std::string> asked;
        const std::vector<Line> invites = Calls("TS_InviteDeviceVideo");
        for (size_t i = before; i < invites.size(); ++i) {
            const Line& l = invites[i];
            EXPECT_EQ(l[2], std::to_string(login + 1));
            asked.push_back(l[3] + "/" + l[4] + "/" + l[5]);
        }
        // cam3 was saved as well but is not in the new list, so two requests are right. cam1 is
        // asked for although it is listed with state 3.
        EXPECT_EQ(asked, (std::vector<std::string>{cam1 + "/1/0", cam2 + "/0/0"}));

        for (const auto& s : shown)
            if (&s.name != &cam3)
                ASSERT_TRUE(DeliverVideoAnswer(s.name.c_str(), s.stream, 0));
        ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(0)->IsRelayOn() && grid->GetPane(1)->IsRelayOn(); }));
        QApplication::processEvents();
        EXPECT_EQ(grid->GetPane(0)->RelayName(), cam1);
        EXPECT_EQ(grid->GetPane(0)->GetRelayStreamType(), 1);
        EXPECT_EQ(grid->GetPane(1)->RelayName(), cam2);
        EXPECT_EQ(grid->GetPane(1)->GetRelayStreamType(), 0);
        EXPECT_TRUE(grid->GetPane(2)->IsFree());
        EXPECT_EQ(grid->GetPane(2)->AwaitedRelay(), nullptr) << "the removed channel awaits nothing";
        EXPECT_TRUE(grid->GetPane(3)->IsFree());
        EXPECT_EQ(grid->GetSelectedIndex(), 3) << "the panes come back without taking the selection";

        // Cleared for the next order.
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_PARENT_LOST, 0, login + 1));
        ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.empty(); }));
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
            grid->GetPane(i)->ForgetAwaitedRelay();
        qelm::relay::ClearPendingRelayLogins();
    }
}

// The start-up reads the remembered channels from the configuration folder
// (where the close writes them), before a slow parent sent its list: the
// channel is invited when the list comes, once.
TEST_F(RelayClientTest, ARememberedChannelWaitsForItsParentsList)
{
    const Qelm2Node& server = AddServer();
    std::ofstream(m_config + "RemoteDevInfo.xml")
        << "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<DevList><RemodeDev ParentIp=\"" << server.IPAddr
        << "\" ParentPort=\"" << server.nPort << "\" MyIp=\"10.0.0.1\" Mac=\"" << kParentMac
        << "\" DevName=\"cam1\" /></DevList>";
    const size_t before = Calls("TS_InviteDeviceVideo").size();
    // The parent is logged in but has no list yet, so the channel read here can't be found and has
    // to be remembered.
    SendMessage(m_dlg->m_hWnd, WM_TIMER, CIPCClientDlg::kTimerRemoteVideo, 0);
    EXPECT_EQ(Calls("TS_InviteDeviceVideo").size(), before);

    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceVideo").size() == before + 1; }));
    EXPECT_EQ(Calls("TS_InviteDeviceVideo").back()[3], std::string(kParentMac) + ":10.0.0.1");
    // The first list used up the remembered channel. The same list again must not ask for it a
    // second time, and the pause gives such a request time to show.
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac)}));
    ClientWaitFor([] { return false; }, 200);
    EXPECT_EQ(Calls("TS_InviteDeviceVideo").size(), before + 1) << "a later list invites nothing more";
}

TEST_F(RelayClientTest, StartUpLoginsCreateAMissingFileAndReadAPaddedOne)
{
    const std::string path = m_config + "VssInfo.xml";
    std::remove(path.c_str());
    {
        // Start and Join run the logins to their end, and the object is gone when the block
        // closes, so nothing is still writing when the file is read.
        CQelm2Login login(m_dlg->m_hWnd);
        login.Start();
        login.Join();
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comparison covers the whole file, so even one NUL after the closing tag would fail it.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<VssList>\n</VssList>") << "the text, no padding";

    // A file from an older version, padded with NULs: its server is logged
    // in to (refused here: no peer listens) and retried; a name that does not
    // resolve now is retried too.
    std::string padded = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<VssList><Qelm2Node DevName=\"P\" "
                         "IPAddr=\"127.0.0.1\" LoginName=\"admin\" Password=\"ABC\" nPort=\"9\" />"
                         "<Qelm2Node DevName=\"Q\" IPAddr=\"relay.example\" LoginName=\"admin\" Password=\"ABC\" "
                         "nPort=\"9\" /></VssList>";
    // The zeros fill the file up to 2048 bytes after the closing tag. The reader must take the
    // document before them instead of refusing the file.
    padded.resize(2048, '\0');
    std::ofstream(path, std::ios::binary) << padded;
    {
        CQelm2Login login(m_dlg->m_hWnd);
        login.Start();
        login.Join();
    }
    const auto logins = Calls("TS_Login");
    // Two servers but one call: names under .example are reserved and do not resolve, so the
    // second server fails before TS_Login is reached.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0][2], "127.0.0.1");
    EXPECT_EQ(logins[0][3], "9");
    // A failed login reaches the pending list through the window, after the login object is done,
    // hence the wait.
    ASSERT_TRUE(ClientWaitFor([] { return qelm::relay::PendingRelayLogins().size() == 2; }));
    EXPECT_STREQ(qelm::relay::PendingRelayLogins()[1].IPAddr, "relay.example");
}

TEST_F(RelayClientTest, AlarmAndPresetAnswersReachTheirPanelsAndAreReleased)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(0, "10.0.0.3", "dvs-Stream2", kParentMac)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    // An alarm travels as two records, the channel's name in the first and the alarm in the
    // second, and the receiver has to release both.
    auto* name = qelm::ts::NewRecord<TsNameRecord>();
    std::snprintf(name->szName, sizeof name->szName, "%s:10.0.0.1", kParentMac);
    auto* alarm = qelm::ts::NewRecord<_ALARM_INFO>();
    alarm->channel = 5;
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_ALARM, reinterpret_cast<WPARAM>(name), reinterpret_cast<LPARAM>(alarm)));
    ASSERT_TRUE(ClientWaitFor([] { return !FakeAlarmList::got.empty(); }));
    EXPECT_EQ(FakeAlarmList::got[0], std::string(kParentMac) + ":10.0.0.1/5");

    // Delivers one preset answer. Its text says why it should be dropped, so an answer that
    // wrongly reaches the panel can be recognised in the recorded list.
    auto preset = [&](const char* ip, int channel, const char* text) {
        auto* rec = qelm::ts::NewRecord<TsPresetRecord>();
        std::snprintf(rec->szName, sizeof rec->szName, "%s:%s", kParentMac, ip);
        rec->nChannel = channel;
        std::snprintf(rec->szText, sizeof rec->szText, "%s", text);
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_PRESET_LIST, reinterpret_cast<WPARAM>(rec), 0));
    };
    // No relay pane selected: nobody gets it.
    preset("10.0.0.1", 0, "none");
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    grid->SelectWnd(0);
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":10.0.0.3").c_str(), 0, 2));
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(0)->IsRelayOn(); }));
    preset("10.0.0.3", 1, "wrong-channel");
    preset("10.0.0.1", 0, "other-pane");
    preset("10.0.0.3", 2, "1,2,3");
    ASSERT_TRUE(ClientWaitFor([] { return !FakePtzPanel::got.empty(); }));
    // Zero live allocations mean that the dropped answers were released as well as the one
    // delivered. The check of the panel comes after this, when no answer is still on its way.
    ASSERT_TRUE(ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }));
    EXPECT_EQ(FakePtzPanel::got, (std::vector<std::string>{"relay:1,2,3"}));

    // The notice says that the list changed but does not bring it, so the client has to ask for
    // the new one.
    qelm::ts::DeliverToWindow(WM_TS_DEVLIST_CHANGED, 0, kLogin);
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceList").size() == 1; }));
}


TEST_F(RelayClientTest, APatrolPointOfAParentIsInvitedAndItsAnswerShownInThePatrolPane)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", "cam1", kParentMac), Rec(1, "10.0.0.2", "off", kParentMac, 0)}));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("cam1") != nullptr; }));
    CVideoManagerDlg* grid = m_dlg->MainGrid();
    grid->StopPatrolTimer(); // passes stepped by hand
    grid->SelectWnd(0);
    // A patrol point names its channel by device name, here ending in ":cam1", while a relay name
    // ends in the address. The request checked below shows that the client turned the one into the
    // other.
    const std::string point = std::string(kParentMac) + ":cam1";
    EXPECT_TRUE(grid->IsPatrolPointOnline(point.c_str()));
    EXPECT_FALSE(grid->IsPatrolPointOnline((std::string(kParentMac) + ":off").c_str()));
    WndPatrolPoint p;
    std::snprintf(p.name, sizeof p.name, "%s", point.c_str());
    p.stayTime = 30;
    // Pane 2 patrols while pane 0 stays selected, so the answer must go to the pane that asked and
    // not to the selected one.
    ASSERT_EQ(grid->AddPatrolPoint(2, p), 0);
    ASSERT_EQ(grid->StartPatrol(2), 0);
    grid->PatrolPass();
    ASSERT_TRUE(ClientWaitFor([&] { return !Calls("TS_InviteDeviceVideo").empty(); }));
    const Line invite = Calls("TS_InviteDeviceVideo").back();
    EXPECT_EQ(invite[2], std::to_string(kLogin));
    EXPECT_EQ(invite[3], std::string(kParentMac) + ":10.0.0.1");
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":10.0.0.1").c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return grid->GetPane(2)->IsRelayOn(); }));
    EXPECT_FALSE(grid->GetPane(0)->IsRelayOn());
    EXPECT_EQ(grid->GetSelectedIndex(), 0) << "the patrol's answer leaves the selection";
    grid->StopPatrol(2);
}

} // namespace

namespace {

// Takes the record by value, so one "top" can be used in several lists. Index is the entry's own
// number and ParentIndex the number of the server it hangs under, with 0 for the top level.
RelayDevRecord Indexed(RelayDevRecord r, int index, int parent)
{
    r.Index = index;
    r.ParentIndex = parent;
    return r;
}

// Names come in list order. A parent without a list gives the same empty result as one with an
// empty list, so callers wait for pDevList first where the difference counts.
std::vector<std::string> NamesOf(const Qelm2Node& s)
{
    std::vector<std::string> out;
    if (s.pDevList)
        for (const RelayDevItem& e : *s.pDevList)
            out.push_back(e.DevName);
    return out;
}

TEST_F(RelayClientTest, AHostileParentsLoopsAndDanglingIndicesAreDroppedBeforeTheTrees)
{
    const RelayDevRecord top = Rec(3, "127.0.0.50", "top", "");
    const RelayDevRecord cam = Rec(1, "10.0.0.1", "cam", kParentMac);
    // In the first row "b" repeats index 1 below 2, which would make "top" and "a" each other's
    // ancestor, so "b" goes while "cam" stays under "a". In the second, "a" and "b" hang only
    // below each other and can't be reached from the top. "lost" names parent 9, which is not in
    // its list.
    struct Case {
        const char* what;
        std::vector<RelayDevRecord> items;
        // Entries are kept in the order sent. The last row shows the depth limit: "top", "d2",
        // "d3" and "d4" are four levels and stay, "d5" is the fifth and goes, and "d6" below it
        // goes too.
        std::vector<std::string> kept;
    } cases[] = {
        {"a loop through a repeated index",
         {Indexed(top, 1, 0), Indexed(Rec(3, "127.0.0.51", "a", ""), 2, 1), Indexed(Rec(3, "127.0.0.52", "b", ""), 1, 2),
          Indexed(cam, 3, 2)},
         {"top", "a", "cam"}},
        {"a loop nobody leads to",
         {Indexed(top, 1, 0), Indexed(Rec(3, "127.0.0.51", "a", ""), 5, 6), Indexed(Rec(3, "127.0.0.52", "b", ""), 6, 5)},
         {"top"}},
        {"a server its own parent", {Indexed(top, 1, 0), Indexed(Rec(3, "127.0.0.51", "self", ""), 2, 2)}, {"top"}},
        {"a dangling parent",
         {Indexed(Rec(1, "10.0.0.7", "cam7", kParentMac), 1, 0), Indexed(Rec(1, "10.0.0.2", "lost", kParentMac), 2, 9)},
         {"cam7"}},
        {"servers nested past the depth",
         {Indexed(top, 1, 0), Indexed(Rec(3, "127.0.0.51", "d2", ""), 2, 1), Indexed(Rec(3, "127.0.0.52", "d3", ""), 3, 2),
          Indexed(Rec(3, "127.0.0.53", "d4", ""), 4, 3), Indexed(Rec(3, "127.0.0.54", "d5", ""), 5, 4),
          Indexed(Rec(3, "127.0.0.55", "d6", ""), 6, 5)},
         {"top", "d2", "d3", "d4"}},
    };
    int login = kLogin;
    for (const Case& c : cases) {
        // Each row gets a parent of its own, from id 8 on, so all the lists are present together
        // when the trees are rebuilt at the end.
        Qelm2Node& server = AddServer(++login, c.what);
        ASSERT_TRUE(DeliverList(login, c.items)) << c.what;
        ASSERT_TRUE(ClientWaitFor([&] { return server.pDevList != nullptr; })) << c.what;
        EXPECT_EQ(NamesOf(server), c.kept) << c.what;
    }
    // The trees were built from every list (a loop would have recursed them).
    m_dlg->ReloadDevTrees();
    EXPECT_EQ(qelm::ts::LiveAllocations(), 0u);
}

// A hand-written parent on the transport: a list whose indices loop, then a
// burst of change notices ahead of the next list.
TEST_F(RelayClientTest, AHostileParentOnTheTransportIsCheckedAndAskedOneListAtATime)
{
    using namespace qelm::ts::net;
    qelm::tstest::RawServer parent;
    int conn = -1;
    // TS_Login waits for the parent's answer, so the accepting side runs on a second thread. That
    // thread writes the connection number, which is why the join comes before its first use.
    std::thread accept([&] { conn = parent.AcceptAndLogIn(); });
    const int login = TS_Login("127.0.0.1", parent.port, "admin", "E10ADC3949BA59ABBE56E057F20F883E");
    accept.join();
    ASSERT_GT(login, 0);
    Qelm2Node& server = AddServer(login);
    // A list goes out as one frame: the head with the count, then the records as they lie in
    // memory. MSG_NOSIGNAL turns a closed connection into a failed send, which the test reports,
    // instead of a signal that would end the program.
    auto sendList = [&](const std::vector<RelayDevRecord>& items) {
        const DevListHead head{0, int32_t(items.size())};
        const auto f = Encode(kDevList, &head, sizeof head, items.data(), items.size() * sizeof(RelayDevRecord));
        return send(conn, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
    };
    // The same loop as in the first row of the test above, this time coming in through the
    // connection instead of being handed to the window.
    ASSERT_TRUE(sendList({Indexed(Rec(3, "127.0.0.50", "top", ""), 1, 0), Indexed(Rec(3, "127.0.0.51", "a", ""), 2, 1),
                          Indexed(Rec(3, "127.0.0.52", "b", ""), 1, 2), Indexed(Rec(1, "10.0.0.1", "cam", kParentMac), 3, 2)}));
    ASSERT_TRUE(ClientWaitFor([&] { return server.pDevList != nullptr; }));
    EXPECT_EQ(NamesOf(server), (std::vector<std::string>{"top", "a", "cam"}));
    m_dlg->ReloadDevTrees();

    // Ten notices, then the list they would ask for: one request for the
    // first notice and one more (a second after it) for those that came while
    // it was awaited.
    const auto notice = Encode(kDevListChanged, nullptr, 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(send(conn, notice.data(), notice.size(), MSG_NOSIGNAL), ssize_t(notice.size()));
    ASSERT_TRUE(sendList({Indexed(Rec(1, "10.0.0.2", "cam2", kParentMac), 1, 0)}));
    ASSERT_TRUE(ClientWaitFor([&] { return NamesOf(server) == std::vector<std::string>{"cam2"}; }));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceList").size() >= 2; }));
    // Two requests for ten notices: the wait above ends at two or more, and this exact count would
    // show a third.
    EXPECT_EQ(Calls("TS_InviteDeviceList").size(), 2u);
    TS_LoginOut(login);
    close(conn);
}

// The steady clock held still for a test: only AdvanceTestClock moves it.
struct FrozenClock {
    // The destructor puts the clock back even when an ASSERT leaves the test early; a clock still
    // frozen would hold up the timing of later tests.
    FrozenClock() { qelm::FreezeTestClock(); }
    ~FrozenClock() { qelm::ResetTestClock(); }
};

// A parent that sends a change notice after each answer: each list costs a
// tree rebuild, so its notices ask at most once a second, none is lost.
TEST_F(RelayClientTest, AParentsChangeNoticesAskItsListAtMostOnceASecond)
{
    FrozenClock frozen;
    AddServer();
    ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_DEVLIST_CHANGED, 0, kLogin));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceList").size() == 1; }));
    // A round starts with round + 1 requests made. Its two notices add none while the clock stands
    // still, and moving it by 1000 ms releases a single request for both. So round 0 ends with 2
    // requests and round 2 with 4.
    for (int round = 0; round < 3; ++round) {
        // A notice while the list is asked, and one after its answer.
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_DEVLIST_CHANGED, 0, kLogin));
        ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "10.0.0.1", ("cam" + std::to_string(round)).c_str(), kParentMac)}));
        ASSERT_TRUE(ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }));
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_DEVLIST_CHANGED, 0, kLogin));
        // The twenty passes give a request sent too early the chance to reach the journal before
        // the count is checked.
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
        EXPECT_EQ(Calls("TS_InviteDeviceList").size(), size_t(round + 1)) << "asked again within the second";
        qelm::AdvanceTestClock(std::chrono::milliseconds(1000));
        ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceList").size() == size_t(round + 2); }));
    }
}

TEST_F(RelayClientTest, ChangeNoticesAskOneListAtATimeAndALargeListIsBounded)
{
    AddServer();
    // The first notice asks for the list. The four others find that request open and are
    // remembered together until its answer comes.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_DEVLIST_CHANGED, 0, kLogin));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceList").size() == 1; }));
    // The answer: the notices that came meanwhile ask once more, then no more.
    std::vector<RelayDevRecord> big;
    for (int i = 0; i < 23301; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof ip, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
        big.push_back(Indexed(Rec(1, ip, ("cam" + std::to_string(i)).c_str(), kParentMac), i + 1, 0));
    }
    ASSERT_TRUE(DeliverList(kLogin, big));
    ASSERT_TRUE(ClientWaitFor([&] { return Calls("TS_InviteDeviceList").size() == 2; }));
    // No notice came between the second request and this answer, so a third request must not
    // follow.
    ASSERT_TRUE(DeliverList(kLogin, big));
    ASSERT_TRUE(ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }));
    EXPECT_EQ(Calls("TS_InviteDeviceList").size(), 2u);
    const std::vector<std::string> names = NamesOf(g_lstRelayServer.back());
    // The limit cuts the tail: the first kMaxParentEntries stay in their order, and the last name
    // is one below the limit because numbering starts at 0.
    ASSERT_EQ(names.size(), qelm::relay::kMaxParentEntries);
    EXPECT_EQ(names.front(), "cam0");
    EXPECT_EQ(names.back(), "cam" + std::to_string(qelm::relay::kMaxParentEntries - 1));
}

} // namespace

// A client whose MAC text is set, as a copy beside another on one machine is
// started (17 characters: the longest a relay list carries).
class RelayTwinTest : public RelayClientTest {
protected:
    static constexpr const char* kOwnMac = "02-00-00-00-00-0B";
    // A member of the fixture is built before SetUp creates the window, so the window finds the
    // MAC text already set, and it lasts until after TearDown.
    qelmtest::ScopedEnv m_mac{"QELM2_MAC", kOwnMac};

    // The same name may stand elsewhere in the tree, so only a row directly under "VSS" counts.
    // The result is null while the tree has no such row, and the caller polls for it.
    QTreeWidgetItem* ServerRow(const char* name)
    {
        for (QTreeWidgetItem* i : m_dlg->DeviceList()->Tree()->findItems(name, Qt::MatchRecursive | Qt::MatchExactly))
            if (i->parent() && i->parent()->text(0) == QLatin1String("VSS"))
                return i;
        return nullptr;
    }
};

TEST_F(RelayTwinTest, ChannelsThisProgramCannotPlayAreLeftOutAndTheParentsRowAndTheLogSayWhyOnce)
{
    ASSERT_EQ(std::string(m_dlg->LocalMac()), kOwnMac);
    qelmtest::ProgramLogFile log(m_dir.filePath("clientlog.txt").toStdString());
    ASSERT_TRUE(log.IsOpen());
    // "Twin" sends channels with this program's own MAC, so nothing is kept. In "NoCard" the
    // channels have no MAC to be named by, but the child server stays, as it is no channel.
    // "Apart" has nothing refused, so it expects neither note nor log line.
    struct Case {
        const char* parent;
        std::vector<RelayDevRecord> list;
        std::vector<std::string> kept;
        UINT note;          // the text below the parent's row, 0 none
        const char* logged; // the log line's cause
    } cases[] = {
        {"Twin", {Rec(1, "127.0.0.1", "Gate", kOwnMac), Rec(0, "127.0.0.3", "dvs-Stream1", kOwnMac)}, {},
         CDevTree::kStrRelaySameMac, "they carry this program's own MAC text 02-00-00-00-00-0B"},
        {"NoCard", {Rec(1, "127.0.0.4", "Door", ""), Rec(3, "", "child-server", ""), Rec(0, "127.0.0.5", "dvs-Stream1", "")},
         {"child-server"}, CDevTree::kStrRelayNoMac, "they carry no MAC text"},
        {"Apart", {Rec(1, "127.0.0.1", "Lane", kParentMac)}, {"Lane"}, 0, nullptr},
    };
    int login = kLogin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        const int id = login++;
        AddServer(id, c.parent);
        // A parent sends its list again and again: the cause is said once.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(DeliverList(id, c.list));
            // Back at zero, the list has been taken and released, so the second round is a
            // separate arrival and the checks below come after both.
            ASSERT_TRUE(ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }));
        }
        // AddServer appends, so the last node is the parent of this row.
        const Qelm2Node& server = g_lstRelayServer.back();
        ASSERT_TRUE(ClientWaitFor([&] { return server.pDevList != nullptr; }));
        std::vector<std::string> kept;
        for (const RelayDevItem& e : *server.pDevList)
            kept.push_back(e.DevName);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(CDevTree::RelayRefusalText(server.Refusal), c.note);

        QTreeWidgetItem* row = nullptr;
        ASSERT_TRUE(ClientWaitFor([&] { return (row = ServerRow(c.parent)) != nullptr; }));
        std::string text = c.note ? LoadResString(c.note) : std::string();
        // The resource text holds one %s for the parent's name, which is filled in here to get the
        // text the user sees.
        if (c.note)
            text.replace(text.find("%s"), 2, c.parent);
        const QString note = QString::fromUtf8(text.c_str());
        if (c.note)
            EXPECT_EQ(m_dlg->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT), text) << "the message box says it too";
        std::vector<std::string> below;
        for (int i = 0; i < row->childCount(); ++i)
            below.push_back(row->child(i)->text(0).toStdString());
        // The note is the first row below the parent, above the channels kept. So "Twin" has the
        // note alone, and "NoCard" has the note and then "child-server".
        std::vector<std::string> expected = c.kept;
        if (c.note)
            expected.insert(expected.begin(), note.toStdString());
        EXPECT_EQ(below, expected) << "the tree lists no channel the relay refuses, and says why";
        EXPECT_EQ(row->toolTip(0).toStdString(), text);
        const std::string line = std::string("Relay parent ") + c.parent + " (";
        EXPECT_EQ(log.Count(line), c.logged ? 1 : 0);
        if (c.logged)
            EXPECT_EQ(log.Count(c.logged), 1);
    }
    // The checks above would also pass if both causes shared one text, so the two are compared
    // with each other as well.
    ASSERT_FALSE(LoadResString(CDevTree::kStrRelaySameMac).empty());
    EXPECT_NE(LoadResString(CDevTree::kStrRelaySameMac), LoadResString(CDevTree::kStrRelayNoMac));

    // The apart parent's channel plays as before.
    ASSERT_TRUE(DeliverVideoAnswer((std::string(kParentMac) + ":127.0.0.1").c_str(), 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("Lane") && Entry("Lane")->pPlayer; }));
}

TEST_F(RelayTwinTest, AnswersNamedWithoutAMacPartAreReleasedAndSaidOnceByOnePath)
{
    AddServer();
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "127.0.0.4", "Door", "")}));
    ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.back().pDevList != nullptr; }));
    qelmtest::ProgramLogFile log(m_dir.filePath("clientlog.txt").toStdString());
    ASSERT_TRUE(log.IsOpen());
    for (int round = 0; round < 2; ++round) {
        // The name starts with the colon, so its MAC part is empty, as it would be for the listed
        // "Door". Three kinds of answer carry it, each delivered twice.
        auto* state = qelm::ts::NewRecord<TsNameRecord>();
        std::snprintf(state->szName, sizeof state->szName, ":127.0.0.4");
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_CHANNEL_STATE, reinterpret_cast<WPARAM>(state), 1));
        ASSERT_TRUE(DeliverVideoAnswer(":127.0.0.4", 1, 0));
        auto* name = qelm::ts::NewRecord<TsNameRecord>();
        std::snprintf(name->szName, sizeof name->szName, ":127.0.0.4");
        auto* alarm = qelm::ts::NewRecord<_ALARM_INFO>();
        ASSERT_TRUE(qelm::ts::DeliverToWindow(WM_TS_ALARM, reinterpret_cast<WPARAM>(name),
                                              reinterpret_cast<LPARAM>(alarm)));
        ASSERT_TRUE(ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }));
    }
    EXPECT_TRUE(FakeAlarmList::got.empty());
    // The fourth path is a direct call that returns its answer instead of going through the
    // window; 0 stands for no user.
    EXPECT_EQ(qelm::relay::TsGetUserIdCallback(":127.0.0.4", nullptr), 0);
    // Repeats are held back for each path on its own. So four lines are expected, one for each
    // kind, although the first three kinds came twice.
    for (const char* what : {"channel state", "video answer", "alarm", "user id question"})
        EXPECT_EQ(log.Count(std::string("Relay ") + what + " for \":127.0.0.4\" dropped: the name has no MAC part"), 1)
            << what;
    for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
        EXPECT_FALSE(m_dlg->MainGrid()->GetPane(i) && m_dlg->MainGrid()->GetPane(i)->IsRelayOn());
}

// A hostile parent answers each list request in turn with channels carrying
// the child's MAC text, channels without one and one good camera.
TEST_F(RelayTwinTest, AParentThatFlipsItsListIsLoggedOnceAMinutePerCauseAndBoxedOncePerCausePerLogIn)
{
    qelmtest::ProgramLogFile log(m_dir.filePath("clientlog.txt").toStdString());
    ASSERT_TRUE(log.IsOpen());
    // The good list clears the refusal, so the next list with a cause is a change again. Without
    // it the parent would merely alternate between the two causes.
    const std::vector<RelayDevRecord> flips[] = {
        {Rec(1, "127.0.0.1", "Gate", kOwnMac)}, {Rec(1, "127.0.0.4", "Door", "")}, {Rec(1, "127.0.0.1", "Lane", kParentMac)}};
    CResMsgDlg* box = m_dlg->MsgDlg();
    auto note = [](UINT id) {
        std::string text = LoadResString(id);
        return text.replace(text.find("%s"), 2, "Flip");
    };
    // Each log-in of the parent: its boxes, and whether the row said the cause of each list.
    auto logIn = [&](int rounds) {
        AddServer(kLogin, "Flip");
        std::vector<std::string> boxes;
        for (int i = 0; i < rounds * 3; ++i) {
            // ASSERT can't be used in a lambda that returns a value, so a failed step comes back
            // as a text that no box shows and fails the caller's comparison.
            if (!DeliverList(kLogin, flips[i % 3]) || !ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }))
                return std::vector<std::string>{"list not taken"};
            const RelayRefusal expected =
                i % 3 == 0 ? RelayRefusal::SameMac : i % 3 == 1 ? RelayRefusal::NoMac : RelayRefusal::None;
            if (g_lstRelayServer.back().Refusal != expected)
                return std::vector<std::string>{"row wrong at list " + std::to_string(i)};
            if (box->isVisible()) {
                boxes.push_back(box->GetDlgItemText(CResMsgDlg::IDC_TEXT));
                // Closed as soon as it is read, so that a box found visible after a later list is
                // a new one.
                box->OnBnClickedOk();
            }
        }
        return boxes;
    };
    // With the clock held still the 90 lists fall into one period of the log limit, however long
    // they take to handle.
    FrozenClock frozen;
    const std::vector<std::string> causes{note(CDevTree::kStrRelaySameMac), note(CDevTree::kStrRelayNoMac)};
    // Thirty rounds of three lists bring each cause thirty times, yet one box for each is
    // expected, in the order of the causes.
    EXPECT_EQ(logIn(30), causes);
    // 90 changes of the parent's choosing: once per cause and the line that says it is over.
    EXPECT_EQ(log.Count("Relay parent Flip ("), 3);

    // A minute on, the parent logged in again: its causes are news to this log-in, and the
    // log says each with the count it held back.
    qelm::AdvanceTestClock(std::chrono::milliseconds(kLogRepeatMs));
    // The node goes with its list, as after a log-out. The one that logIn adds next is new, so its
    // causes count as not yet said.
    delete g_lstRelayServer.back().pDevList;
    g_lstRelayServer.pop_back();
    EXPECT_EQ(logIn(2), causes);
    EXPECT_EQ(log.Count("Relay parent Flip ("), 6);
    // Three lines from each log-in make the six above. In the first log-in each message came up 30
    // times; one was written and 29 were held back, and the first line after the pause states that
    // number.
    EXPECT_EQ(log.Count("(repeated 29 times)"), 3);
}

// The operator adds a parent on the device page: the box that stays says why
// its cameras are left out, or that the list came.
TEST_F(RelayTwinTest, AParentAddedOnTheDevicePageLeavesTheCauseOfItsRefusalInTheBox)
{
    // These two globals tell the client that the device page is open, the case in which the box is
    // to stay with its last text.
    g_nCurPage = 3;
    g_nCfgSubPage = 0;
    struct Case {
        const char* mac;
        // 1067 is the text for a list that came with nothing refused. It has no place for the
        // parent's name, so the replacement below is skipped for it.
        UINT shown;
    } cases[] = {{"", CDevTree::kStrRelayNoMac}, {kOwnMac, CDevTree::kStrRelaySameMac}, {kParentMac, 1067}};
    int login = kLogin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        AddServer(login, "Added");
        ASSERT_TRUE(DeliverList(login++, {Rec(1, "127.0.0.1", "Gate", c.mac)}));
        ASSERT_TRUE(ClientWaitFor([] { return qelm::ts::LiveAllocations() == 0; }));
        std::string text = LoadResString(c.shown);
        if (c.shown != 1067)
            text.replace(text.find("%s"), 2, "Added");
        EXPECT_TRUE(m_dlg->MsgDlg()->isVisible());
        EXPECT_EQ(m_dlg->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT), text);
        m_dlg->MsgDlg()->OnBnClickedOk();
    }
}

// A copy given its MAC address as such addresses are usually written.
class RelayColonMacTest : public RelayClientTest {
protected:
    // Colons and a lower-case digit are what sets this text apart from the form in relay names.
    // Left as it is, it could not be used in one, because a relay name is split at its first
    // colon.
    qelmtest::ScopedEnv m_mac{"QELM2_MAC", "02:00:00:00:00:0b"};
};

TEST_F(RelayColonMacTest, TheCopyIsNamedInTheFormRelayNamesCarryAndItsParentsCameraPlays)
{
    EXPECT_STREQ(m_dlg->LocalMac(), "02-00-00-00-00-0B");
    AddServer();
    // The two MAC texts differ in their last digit alone. 0A is the parent's and its camera stays;
    // 0B is this program's and is dropped, although the variable spells it differently.
    ASSERT_TRUE(DeliverList(kLogin, {Rec(1, "127.0.0.1", "Gate", "02-00-00-00-00-0A"),
                                     Rec(1, "127.0.0.2", "Mine", "02-00-00-00-00-0B")}));
    ASSERT_TRUE(ClientWaitFor([&] { return g_lstRelayServer.back().pDevList != nullptr; }));
    EXPECT_EQ(Entry("Mine"), nullptr) << "its own MAC text, as the parent names it";
    ASSERT_TRUE(DeliverVideoAnswer("02-00-00-00-00-0A:127.0.0.1", 1, 0));
    ASSERT_TRUE(ClientWaitFor([&] { return Entry("Gate") && Entry("Gate")->pPlayer; }));
}

TEST(RelayMacText, QelmMacIsTakenOnlyWhenARelayNameCanCarryIt)
{
    // A text with colons is taken only as a full address, six pairs of hex digits with colons
    // throughout, which can be rewritten with dashes. A text without colons is taken as it stands
    // if it fits the 17 characters, even when it is no address, such as "copy-a".
    struct Case {
        const char* text;
        const char* taken; // nullptr: refused
    } cases[] = {
        {"02-00-00-00-00-0B", "02-00-00-00-00-0B"}, // 17: the field's length
        {"02-00-00-00-00-0B1", nullptr},            // 18: cut in the field, it would name nothing
        {"", ""},                                   // no MAC text, as a machine without a card
        {"02:00:00:00:00:0B", "02-00-00-00-00-0B"}, // as MAC addresses are written: the card's form
        {"02:00:00:00:00:0b", "02-00-00-00-00-0B"},
        {"02:00:00:00:00:0G", nullptr}, // a name splits at its first ':'
        {"02:00:00:00:0:0B", nullptr},
        {"02:00:00:00:00-0B", nullptr},
        {"copy:a", nullptr},
        {"copy-a", "copy-a"},
    };
    for (const Case& c : cases) {
        // For a refused text the return value alone is checked; what the output then holds is left
        // open by this test.
        std::string taken = "unset";
        EXPECT_EQ(CIPCClientDlg::RelayMacText(c.text, &taken), c.taken != nullptr) << c.text;
        if (c.taken)
            EXPECT_EQ(taken, c.taken) << c.text;
    }
}
