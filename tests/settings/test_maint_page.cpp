// The device maintenance page against simulated devices logged in through a
// real device control: rows from version answers, the batch operations and
// their refusals, the storage area and its commands.
#include "controls/device/device_control.h"
#include "controls/device/sim/device_sim.h"
#include "controls/journal.h"
#include "core/dev_index.h"
#include "core/helpers.h"
#include "media/aux_ptz_events.h"
#include "media/control_wrappers.h"
#include "media/sink_targets.h"
#include "res/strings.h"
#include "settings/setting_maint_dlg.h"
#include "tests/settings/settings_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/window_sink_targets.h"
#include "ui/report_ctrl.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QRegularExpression>

#include <array>
#include <cstdlib>

// Drives the maintenance page with its own window messages and checks what reaches the devices and
// what the user sees. AddDevice puts a device in the simulator, logs it in through the control and
// lists its record; the version answer then travels through the event sink to the page, which
// makes the row. Tests press buttons and read cells, the message box and the call journal. Answers
// need a running event loop, so results are awaited with WaitUntil. The device list, the simulator
// and the sink targets are global, so setup and teardown order matters.
struct MaintPageAccess {
    // Sets the three busy flags directly, so that refusals can be tested in any combination
    // without a real transfer running.
    static void SetBusy(CSettingMaintDlg& p, int fw, int up, int down)
    {
        p.m_bFirmware = fw;
        p.m_bUpload = up;
        p.m_bDownload = down;
    }
};

namespace {

using settest::kStateWaitMs;
using settest::WaitUntil;
using Page = CSettingMaintDlg;

class ScopedTz {
public:
    // The member is initialised before the constructor body runs, so tzset already reads the new
    // TZ here.
    explicit ScopedTz(const char* tz) : m_env("TZ", tz) { tzset(); }
    ~ScopedTz() { tzset(); }

private:
    qelmtest::ScopedEnv m_env;
};

class MaintPageTest : public settest::PageTest {
protected:
    void SetUp() override
    {
        // The base comes first: it creates the host window that becomes the page's parent and the
        // Config folder for this test.
        settest::PageTest::SetUp();
        SetBuiltinLanguage(ResLanguage::English);
        journalPath = m_tmp.path().toStdString() + "/journal.txt";
        // The variable is in place before any device is added, so the log-ins and requests that
        // follow can be found in this test's own journal.
        journalEnv = std::make_unique<qelmtest::ScopedEnv>("QELM2_JOURNAL", journalPath.c_str());
        // The simulator is one instance for the whole process, so devices left by an earlier test
        // would otherwise still answer.
        DeviceSimulator::Instance().Clear();
        ctrl.AttachDispatch(std::make_shared<DeviceControl>());
        ctrl.Advise(&sink);
        page = new Page(host.get());
        page->Create(Page::IDD, host.get());
        page->setGeometry(0, 0, 781, 660);
        page->show();
        // The page's window handle is what leads answers to it, so it is filled in after Create
        // and before the targets are installed.
        targets.maint = page->GetSafeHwnd();
        SetMediaSinkTargets(&targets);
    }
    void TearDown() override
    {
        // Teardown runs from the answers inwards. The targets go first, so no answer is sent to a
        // deleted page; then the page, while its parent still exists; then the sink and the
        // control.
        SetMediaSinkTargets(nullptr);
        delete page;
        ctrl.Unadvise();
        ctrl.ReleaseDispatch();
        DeviceSimulator::Instance().Clear();
        journalEnv.reset();
        // The base goes last. It clears the device list, whose records point at ctrl, and as a
        // member ctrl still exists at that point.
        settest::PageTest::TearDown();
    }

    // A simulated device logged in and listed; its version answer makes its row.
    int32_t AddDevice(const char* name, const char* ip, SimDevice dev = {}, bool askVersion = true)
    {
        // The device is taken by value, so filling in address and log-in leaves the caller's copy
        // as it was and one description can serve several devices.
        dev.address = ip;
        dev.port = 5000;
        dev.user = "admin";
        // A device without storage of its own gets a mounted sd1 of 1024 MB, half used, and an
        // unmounted sd2. The storage tests rely on these numbers and on there being no third
        // entry.
        if (dev.storages.empty())
            dev.storages = {{"sd1", 1, 1024, 512, 512, 50}, {"sd2", 0, 0, 0, 0, 0}};
        DeviceSimulator::Instance().AddDevice(dev);
        // The returned id goes into the record's AuxPtzId, the value by which a later answer is
        // matched to its device.
        const int32_t id = ctrl.AddDevice(ip, 5000, "admin", "");
        DeviceInfo d = settest::MakeDevice(name, name);
        std::strcpy(d.IPAddr, ip);
        d.AuxPtzId = id;
        d.Online = 1;
        d.pAuxPtzCtrl = &ctrl;
        {
            // The block ends the lock before the waits below, which run the event loop and with it
            // the page's handling of answers.
            qelm::CsLock lock(g_csDevList);
            g_lstDevInfo.push_back(d);
        }
        if (askVersion) {
            // The request is refused until the log-in has completed, so it is repeated until it
            // returns 0. Refused tries don't show up in Calls when a code is given, and the later
            // request counts rely on that.
            EXPECT_TRUE(WaitUntil([&] { return ctrl.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "") == 0; },
                                  kStateWaitMs));
            EXPECT_TRUE(WaitUntil([&] { return page->FindRowByIp(ip) >= 0; }, kStateWaitMs)) << name;
        }
        return id;
    }
    // Returns the first record with this address, or null. With several channels on one address
    // that is the one listed first, and the pointer leads into the global list itself.
    DeviceInfo* Record(const char* ip)
    {
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.IPAddr, ip) == 0)
                return &d;
        return nullptr;
    }
    // A missing row gives a text of its own, so a check for an empty cell can't succeed just
    // because the row isn't there.
    std::string Cell(const char* ip, int col) const
    {
        const int row = page->FindRowByIp(ip);
        return row < 0 ? "<no row>" : page->List()->GetItemText(row, col);
    }
    // The row is looked up at each call, since new rows are put on top and shift the numbers of
    // the older ones.
    void Check(const char* ip, bool on = true) { page->List()->SetCheck(page->FindRowByIp(ip), on); }
    // The journaled calls named name, as fields.
    // Taken requests only (a device not yet logged in refuses them).
    std::vector<std::vector<std::string>> Calls(const std::string& name, int code = -1) const
    {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(journalPath);
        std::string line;
        while (std::getline(in, line)) {
            auto f = qelm::Journal::ParseLine(line);
            // Field 1 holds the call name, field 4 the request code and the last field the result.
            // For code 1005 a line counts if field 4 is "1005" and it ends in "=0"; without a
            // code, refused calls are returned as well.
            if (f.size() >= 2 && f[0] == "call" && f[1] == name && (code < 0 || (f.size() > 4 && f[4] == std::to_string(code) && f.back() == "=0")))
                out.push_back(f);
        }
        return out;
    }
    // Empties the file, so that the next Calls sees only what the following step sent.
    void ResetJournal() { std::ofstream(journalPath, std::ios::trunc); }
    // Declaring this overload hides the base's Msg(box) it calls, so the using line after it is
    // needed to bring that one back.
    std::string Msg() const { return Msg(page->MsgDlg()); }
    using settest::PageTest::Msg;
    std::string Text(UINT id) const { return page->GetDlgItemText(id); }
    // Sends the command straight to the page, so the handler has finished when this returns,
    // including any modal question. It also bypasses the button, so a disabled one can be tested.
    void Click(UINT id) { page->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

    std::string journalPath;
    std::unique_ptr<qelmtest::ScopedEnv> journalEnv;
    CAuxPtzCtrl ctrl;
    CAuxPTZEvents sink;
    qelmtest::WindowSinkTargets targets;  // the page under test gets the answers
    Page* page = nullptr;
};

// --- rows and version answers --------------------------------------------------------------

// 100,000 open elements: the parser would recurse once per level.
const std::string kDeepAnswer = [] {
    std::string s;
    // The tag has 16 characters, so this makes 1,600,000 bytes with no closing tag. The string
    // lives as long as the program, so the case tables may keep its c_str().
    for (int i = 0; i < 100000; ++i)
        s += "<RESPONSE_PARAM>";
    return s;
}();

TEST_F(MaintPageTest, VersionAnswersFillRowsAndMarkV4Devices)
{
    // A version marks a V4 device when it begins with v4 in either case: "v40.2" counts, "4.0"
    // without the letter doesn't. An answer that parses but has an unknown root leaves the column
    // empty and isn't asked again, unlike an empty or unreadable one.
    struct Case {
        const char* answer;
        const char* version;   // column text
        int v4;
        int asked;             // 1012 requests in all
    } cases[] = {
        {"<RESPONSE_PARAM FileSystemVersion=\"V4.0.1\" />", "V4.0.1", 1, 1},
        {"<SystemInfo SoftwareVersion=\"v40.2\" />", "v40.2", 1, 1},
        {"<RESPONSE_PARAM FileSystemVersion=\"4.0\" />", "4.0", 0, 1},
        {"<RESPONSE_PARAM FileSystemVersion=\"V3.2\" />", "V3.2", 0, 1},
        {"<Other Version=\"V4\" />", "", 0, 1},
        // Empty or unreadable answers are asked again, but not without end.
        {"<RESPONSE_PARAM FileSystemVersion=\"\" />", "", 0, 1 + Page::kVersionRetries},
        {"not xml", "", 0, 1 + Page::kVersionRetries},
        // Nested past any file the program reads: refused unread, asked again.
        {kDeepAnswer.c_str(), "", 0, 1 + Page::kVersionRetries},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ResetJournal();
        // A new address per case gives each answer a row of its own, so the row count at the end
        // equals the number of cases.
        const std::string ip = "127.0.9." + std::to_string(++n);
        SimDevice dev;
        // The pair is the result and the answer text; a result of 0 means that the device accepts
        // the request.
        dev.answers[1012] = {0, c.answer};
        AddDevice(("Cam" + std::to_string(n)).c_str(), ip.c_str(), dev);
        const auto asked = [&] { return int(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1012).size()); };
        EXPECT_TRUE(WaitUntil([&] { return asked() >= c.asked; }, kStateWaitMs));
        WaitUntil([] { return false; }, 200);  // a further ask would show here
        EXPECT_EQ(Cell(ip.c_str(), 3), c.version);
        EXPECT_EQ(Cell(ip.c_str(), 0), "Cam" + std::to_string(n));
        EXPECT_EQ(Record(ip.c_str())->V4Device, c.v4);
        // The wait above ends as soon as enough requests were sent; this exact comparison after
        // the pause proves that no more followed.
        EXPECT_EQ(int(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1012).size()), c.asked);
    }
    EXPECT_EQ(page->List()->GetItemCount(), n);
    // Newest row on top.
    EXPECT_EQ(page->List()->GetItemText(0, 1), "127.0.9." + std::to_string(n));
}

TEST_F(MaintPageTest, ChannelsOfOneAddressShareARowAndRowsGoWithTheirLogin)
{
    const int32_t id = AddDevice("Nvr", "127.0.8.1");
    // Works on a copy, so the name can be changed and the record appended without touching the
    // first channel.
    DeviceInfo ch = *Record("127.0.8.1");
    std::strcpy(ch.DevName, "Channel-2");
    g_lstDevInfo.push_back(ch);
    ctrl.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "");
    // That no second row appears can't be waited for, so the loop simply runs for a fixed time.
    settest::WaitUntil([] { return false; }, 100);
    EXPECT_EQ(page->List()->GetItemCount(), 1);

    DeviceInfo renamed = *Record("127.0.8.1");
    std::strcpy(renamed.DevName, "Recorder");
    page->UpdateDeviceName(&renamed);
    EXPECT_EQ(Cell("127.0.8.1", 0), "Recorder");
    // Null is accepted and changes nothing.
    page->UpdateDeviceName(nullptr);
    page->RemoveDeviceRow("127.0.8.1");
    EXPECT_EQ(page->FindRowByIp("127.0.8.1"), -1);
    page->RemoveDeviceRow("127.0.8.1");  // no row: nothing
}

TEST_F(MaintPageTest, RowsAreFoundByAddressAfterASortAndARemoval)
{
    const char* ips[] = {"127.0.7.1", "127.0.7.2", "127.0.7.3"};
    for (const char* ip : ips)
        AddDevice(ip, ip);
    // Sorting moves rows without the page adding or removing any, so an address index that kept
    // old row numbers would now read the wrong cells.
    page->List()->SortItems(1, TRUE);  // the user sorts by address: rows move
    for (const char* ip : ips)
        EXPECT_EQ(Cell(ip, 1), ip);
    page->RemoveDeviceRow("127.0.7.2");
    EXPECT_EQ(page->FindRowByIp("127.0.7.2"), -1);
    EXPECT_EQ(Cell("127.0.7.1", 1), "127.0.7.1");
    EXPECT_EQ(Cell("127.0.7.3", 1), "127.0.7.3");
}

// Every camera of a site answers the version request at log-in: each answer
// finds its record through the device index and its row through the page's
// own index, reading no other row's text.
TEST_F(MaintPageTest, VersionAnswersOfASiteReadNoOtherRows)
{
    constexpr int kCameras = 1500;
    constexpr int kFirstId = 5000;
    auto ip = [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
    {
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < kCameras; ++i) {
            const std::string name = "Site" + std::to_string(i);
            DeviceInfo d = settest::MakeDevice(name.c_str(), name.c_str());
            std::strcpy(d.IPAddr, ip(i).c_str());
            d.AuxPtzId = kFirstId + i;
            d.Online = 1;
            g_lstDevInfo.push_back(d);
        }
        // The records were added directly to the list, so the device index has to be told before
        // the first lookup.
        DevListChanged();
    }
    // Hands an answer straight to the page without simulator or sink, so the counters below
    // measure the page's work alone. The block is given away with the call and not used here
    // again.
    auto answer = [this](int32_t id, const char* text) {
        auto* block = new DevConfigResponse;
        block->auxPtzId = id;
        block->code = 1012;
        block->text = qelm::NewText(text);
        page->OnDevConfigResponse(1012, reinterpret_cast<LPARAM>(block));
    };
    // These counters run on from earlier work, so the checks compare differences and not totals.
    const size_t cells = page->List()->CellReads(), lookups = DevIndex().Lookups(),
                 read = DevIndex().RecordsRead();
    for (int round = 0; round < 2; ++round) // the rows made, then the rows found
        for (int i = 0; i < kCameras; ++i)
            answer(kFirstId + i, "<RESPONSE_PARAM FileSystemVersion=\"V2.0\"/>");
    ASSERT_EQ(page->List()->GetItemCount(), kCameras);
    EXPECT_EQ(Cell(ip(7).c_str(), 3), "V2.0");
    // The limit for 3000 answers is 6004 cell reads, about two per answer, with the read by Cell
    // included. Searching the rows by text would cost over a million reads per round at 1500 rows.
    EXPECT_LE(page->List()->CellReads() - cells, size_t(4 * kCameras) + 4);
    // Exactly one index lookup per answer, 3000 in all.
    EXPECT_EQ(DevIndex().Lookups() - lookups, size_t(2 * kCameras));
    EXPECT_LE(DevIndex().RecordsRead() - read, size_t(2 * g_lstDevInfo.size()));
}

// --- batch operations -----------------------------------------------------------------------

TEST_F(MaintPageTest, TimeZoneIsSevenTwentyLessTheStandardBias)
{
    // The value is 720 plus the minutes east of UTC: Shanghai 720 + 480 = 1200, Kolkata 720 + 330
    // = 1050, St. John's 720 - 210 = 510. New York stays at 720 - 300 = 420 in summer too, because
    // the standard offset is used.
    const struct {
        const char* tz;
        long value;
    } zones[] = {{"UTC", 720}, {"Asia/Shanghai", 1200}, {"Asia/Kolkata", 1050}, {"America/St_Johns", 510},
                 {"America/New_York", 420}};
    for (const auto& z : zones) {
        ScopedTz tz(z.tz);
        EXPECT_EQ(Page::TimeZoneValue(), z.value) << z.tz;
        const std::string xml = Page::TimeRequestXml();
        // The pattern is anchored at both ends and keeps the double spaces, so the request text is
        // fixed down to its spacing; the time itself is checked for form only.
        EXPECT_TRUE(QRegularExpression("^<REQUEST_PARAM  Time=\"\\d{8} \\d\\d:\\d\\d:\\d\\d\"  TimeZone=\"" +
                                       QString::number(z.value) + "\" />$")
                        .match(QString::fromStdString(xml))
                        .hasMatch())
            << xml;
    }
    EXPECT_EQ(Page::StorageRequestXml("sd2"), "<REQUEST_PARAM DevName = \"sd2\" />");
}

TEST_F(MaintPageTest, SyncTimeSendsOneRequestPerCheckedDevice)
{
    ScopedTz tz("Asia/Kolkata");
    AddDevice("A", "127.0.7.1");
    AddDevice("B", "127.0.7.2");
    AddDevice("C", "127.0.7.3");
    Check("127.0.7.1");
    Check("127.0.7.3");
    ResetJournal();
    // Must be armed before the click: the question is modal, and Click doesn't return until the
    // timer has answered it.
    auto ok = AnswerNextBox(IDOK);
    Click(Page::IDC_BTN_SET_TIME);
    EXPECT_EQ(ok->text, LoadResString(968));
    const auto sent = Calls("CAuxPtzCtrl::WriteAUXStringEx", 1005);
    // A and C were checked and B wasn't, so two requests are expected. Both carry 1050, the value
    // for Kolkata.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& f : sent) {
        EXPECT_EQ(f[3], "SYSTEM_CONTROL_MESSAGE");
        EXPECT_NE(f[6].find("TimeZone=\"1050\" />"), std::string::npos) << f[6];
    }
    EXPECT_EQ(Msg(), LoadResString(967));

    // Cancel sends nothing.
    ResetJournal();
    auto cancel = AnswerNextBox(IDCANCEL);
    Click(Page::IDC_BTN_SET_TIME);
    // Proves that the question did appear, so the empty journal comes from Cancel and not from a
    // click that did nothing.
    EXPECT_EQ(cancel->shown, 1);
    EXPECT_TRUE(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1005).empty());
}

TEST_F(MaintPageTest, BusyTransfersRefuseInTheirOrder)
{
    AddDevice("A", "127.0.6.1");
    // The paths are filled in so that the check for an empty path passes. The files needn't exist,
    // because these cases are refused before a transfer starts.
    page->SetDlgItemText(Page::IDC_EDIT_FIRMWARE, "/nonexistent.bin");
    page->SetDlgItemText(Page::IDC_EDIT_CONFIG, "/nonexistent.xml");
    page->SetDlgItemText(Page::IDC_EDIT_FOLDER, m_tmp.path().toStdString().c_str());
    enum Op { kUpgrade, kUpload, kDownload, kRestart, kReset, kTime };
    // Indexed by Op, so the order must follow the enum.
    const UINT buttons[] = {Page::IDC_BTN_UPGRADE, Page::IDC_BTN_UPLOAD_CNF, Page::IDC_BTN_DOWNLOAD,
                            Page::IDC_BTN_RESTART, Page::IDC_BTN_RESET, Page::IDC_BTN_SET_TIME};
    // With several flags set, firmware is reported before upload and upload before download: 1,1,1
    // gives 825, 0,1,1 gives 832 and 0,0,1 gives 836. Restart and time name a running firmware
    // transfer with 823 instead.
    const struct {
        Op op;
        int fw, up, down;
        bool checked;
        unsigned message;
    } cases[] = {
        {kUpgrade, 1, 1, 1, true, 825}, {kUpgrade, 0, 1, 1, true, 832}, {kUpgrade, 0, 0, 1, true, 836},
        {kUpload, 1, 0, 0, true, 825},  {kDownload, 0, 1, 0, true, 832},
        {kRestart, 1, 1, 0, true, 823}, {kReset, 0, 0, 1, true, 836},   {kTime, 1, 0, 0, true, 823},
        // Nothing checked: time tells that before the flags, the others after.
        {kTime, 1, 0, 0, false, 922},   {kRestart, 1, 0, 0, false, 823}, {kRestart, 0, 0, 0, false, 922},
        {kUpgrade, 0, 0, 0, false, 922}, {kReset, 0, 0, 0, false, 922},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " flags " << c.fw << c.up << c.down);
        MaintPageAccess::SetBusy(*page, c.fw, c.up, c.down);
        Check("127.0.6.1", c.checked);
        // Msg returns an empty text for a hidden box, so the check after the click needs a message
        // from this very case.
        HideMsg(page->MsgDlg());
        ResetJournal();
        // The clock button can ask its question before it refuses. The busy reset case is refused
        // before its question, so it needs no answer here.
        if (c.op == kTime)
            AnswerNextBox(IDOK);
        Click(buttons[c.op]);
        EXPECT_EQ(Msg(), LoadResString(c.message));
        EXPECT_TRUE(Calls("CAuxPtzCtrl::UploadFile").empty());
        EXPECT_TRUE(Calls("CAuxPtzCtrl::DownloadFile").empty());
    }
    // The path is asked for before anything else.
    MaintPageAccess::SetBusy(*page, 1, 1, 1);
    // All three flags are still set, yet an empty path is reported first.
    const struct {
        UINT edit, button;
        unsigned message;
    } paths[] = {{Page::IDC_EDIT_FIRMWARE, Page::IDC_BTN_UPGRADE, 822},
                 {Page::IDC_EDIT_CONFIG, Page::IDC_BTN_UPLOAD_CNF, 830},
                 {Page::IDC_EDIT_FOLDER, Page::IDC_BTN_DOWNLOAD, 831}};
    for (const auto& p : paths) {
        page->SetDlgItemText(p.edit, "");
        Click(p.button);
        EXPECT_EQ(Msg(), LoadResString(p.message));
    }
}

TEST_F(MaintPageTest, FactoryResetAsksFirstThenRestartsWhatAnswers)
{
    AddDevice("A", "127.0.5.1");
    AddDevice("B", "127.0.5.2");
    Check("127.0.5.1");
    ResetJournal();
    // The first round declines, to show that nothing is sent without consent; the journal stays
    // empty for request 1002.
    auto no = AnswerNextBox(IDNO);
    Click(Page::IDC_BTN_RESET);
    EXPECT_EQ(no->text, LoadResString(Page::kResetQuestion));
    EXPECT_TRUE(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1002).empty());

    auto yes = AnswerNextBox(IDYES);
    Click(Page::IDC_BTN_RESET);
    EXPECT_EQ(yes->shown, 1);
    // B is listed but not checked, so a single reset request goes out.
    EXPECT_EQ(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1002).size(), 1u);
    // The device's reset answer restarts it.
    ASSERT_TRUE(WaitUntil([&] { return Cell("127.0.5.1", 2) == LoadResString(923); }, kStateWaitMs));
    // The page sends the restart, 1007, by itself once the reset is answered, and just once.
    EXPECT_EQ(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1007).size(), 1u);
    EXPECT_EQ(Cell("127.0.5.2", 2), "");
    // Its next version answer clears the status.
    // (the device takes it once back from its restart)
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The device is away while it restarts and refuses requests, so the request is
            // repeated until it is taken.
            return ctrl.WriteAUXStringEx(Record("127.0.5.1")->AuxPtzId, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "") == 0;
        },
        kStateWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return Cell("127.0.5.1", 2).empty(); }, kStateWaitMs));
}

// A device that refuses a restart or a clock setting is not left showing
// success: its row says so, the others keep theirs.
TEST_F(MaintPageTest, RefusedRestartAndTimeShowOnTheirRows)
{
    ScopedTz tz("UTC");
    struct Case {
        const char* what;
        int32_t code;
        UINT button;
        int box;  // the answer to the question the button asks; 0: none
        unsigned rowText;
    } cases[] = {
        {"restart", 1007, Page::IDC_BTN_RESTART, 0, Page::kRebootRefused},
        {"time", 1005, Page::IDC_BTN_SET_TIME, IDOK, Page::kTimeRefused},
    };
    AddDevice("Refuses", "127.0.9.1");
    AddDevice("Takes", "127.0.9.2", [] {
        SimDevice d;
        // B is also left unchecked in the restart round, so its empty status at the end shows that
        // neither round wrote a failure to its row.
        d.rebootMs = 60000;  // stays away for the whole test
        return d;
    }());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The refusal is set after the log-in, so the device gets its row in the normal way and
        // fails just this one request.
        DeviceSimulator::Instance().SetAnswer("127.0.9.1", 5000, c.code, {-1, ""});
        Check("127.0.9.1");
        // B takes part in the time round only, as the device that accepts while its neighbour
        // refuses.
        Check("127.0.9.2", c.code == 1005);
        if (c.box)
            AnswerNextBox(c.box);
        Click(c.button);
        EXPECT_TRUE(WaitUntil([&] { return Cell("127.0.9.1", 2) == LoadResString(c.rowText); }, kStateWaitMs))
            << Cell("127.0.9.1", 2);
        // The row must also be free again, or the page would go on treating it as restarting.
        EXPECT_EQ(page->StateOf("127.0.9.1"), Page::RowState::Idle);
    }
    EXPECT_EQ(Cell("127.0.9.2", 2), "");
    // The other checks compare through the resource table; this one pins the English wording
    // itself.
    EXPECT_EQ(LoadResString(Page::kRebootRefused), "Reboot failed!");
}

// The fixed-size buttons show their whole caption whatever the font.
TEST_F(MaintPageTest, ButtonCaptionsFitTheirButtons)
{
    const std::pair<UINT, unsigned> buttons[] = {
        {Page::IDC_BTN_RESET, 827},      {Page::IDC_BTN_SET_TIME, 966},    {Page::IDC_BTN_UPLOAD_CNF, 828},
        {Page::IDC_BTN_DOWNLOAD, 829},   {Page::IDC_BTN_SD1_FORMAT, 853},  {Page::IDC_BTN_SD1_UNMOUNT, 854},
    };
    for (const auto& [id, text] : buttons) {
        QWidget* b = page->GetDlgItem(id);
        ASSERT_NE(b, nullptr);
        // Measured with the button's own font against the resource text, so a wider font shows up
        // here as a failure.
        EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(QString::fromStdString(LoadResString(text))), b->width())
            << id;
    }
    // The check boxes' captions share their width with the box.
    for (const auto& [id, text] : {std::pair<UINT, unsigned>{Page::IDC_CHECK_ALL, 585}, {Page::IDC_CHECK_INVERT, 586}}) {
        QWidget* c = page->GetDlgItem(id);
        // Twelve pixels are set aside for the box in front of the caption.
        EXPECT_LE(QFontMetrics(c->font()).horizontalAdvance(QString::fromStdString(LoadResString(text))),
                  c->width() - 12)
            << id;
    }
    // The positions stay those of the layout.
    EXPECT_EQ(page->GetDlgItem(Page::IDC_BTN_RESET)->geometry(), QRect(70, 445, 80, 28));
    // The reset button covers 70 to 149, so this one starts two pixels after it.
    EXPECT_EQ(page->GetDlgItem(Page::IDC_BTN_SET_TIME)->geometry(), QRect(152, 445, 80, 28));
}

TEST_F(MaintPageTest, UploadsArePolledAndAFailedStartKeepsTheStartedRowsFollowed)
{
    const std::string firmware = m_tmp.path().toStdString() + "/fw.bin";
    std::ofstream(firmware) << "V4.0.1\n";
    SimDevice upgrading;
    upgrading.upgradeMs = 600000;  // still writing its firmware when the test looks
    AddDevice("A", "127.0.4.1", upgrading);
    // The id is kept because the finish messages sent below carry it in place of a pointer.
    const int32_t bId = AddDevice("B", "127.0.4.2", upgrading);
    Check("127.0.4.1");
    Check("127.0.4.2");
    // B (top row) starts, then A refuses: B is still followed.
    DeviceSimulator::Instance().SetOnline("127.0.4.1", 5000, false);
    page->SetDlgItemText(Page::IDC_EDIT_FIRMWARE, firmware.c_str());
    Click(Page::IDC_BTN_UPGRADE);
    // The refused start is reported, but the flag stays set because B's transfer is already under
    // way.
    EXPECT_EQ(Msg(), LoadResString(965));
    EXPECT_EQ(page->FirmwareBusy(), 1);
    ASSERT_TRUE(WaitUntil([&] { return Cell("127.0.4.2", 2) == LoadResString(825); }, kStateWaitMs));
    EXPECT_EQ(page->StateOf("127.0.4.2"), Page::RowState::Upgrading);
    EXPECT_EQ(page->FirmwareBusy(), 1);
    // A row that goes with its camera leaves the other rows' transfer counted.
    page->RemoveDeviceRow("127.0.4.1");
    EXPECT_EQ(page->FirmwareBusy(), 1);

    // A finished upgrade frees the row and the flag.
    page->SendMessage(WM_DEV_CONFIG_RESPONSE, 20001, bId);
    EXPECT_EQ(page->StateOf("127.0.4.2"), Page::RowState::Idle);
    EXPECT_EQ(page->FirmwareBusy(), 0);
    // A failed one says so.
    page->SendMessage(WM_DEV_CONFIG_RESPONSE, 20002, bId);
    // The failure text is written even though the row was already idle from the message before.
    EXPECT_EQ(Cell("127.0.4.2", 2), LoadResString(868));
}

TEST_F(MaintPageTest, FirmwareProgressShowsPercentsAndAFailureMidway)
{
    const std::string firmware = m_tmp.path().toStdString() + "/fw.bin";
    std::ofstream(firmware) << "V4.0.1\n";
    SimDevice slow, failing;
    // The upload is stretched to 2.5 seconds so that the polling catches percentages on the way.
    slow.uploadMs = failing.uploadMs = 2500;
    slow.upgradeMs = 600000;  // still writing its firmware when the test looks
    failing.uploadFailAt = 40;
    AddDevice("Slow", "127.0.4.11", slow);
    AddDevice("Failing", "127.0.4.12", failing);
    Check("127.0.4.11");
    Check("127.0.4.12");
    // Collects the successive texts of the slow device's cell. A text is added when it differs
    // from the last one, so the list shows the course of the transfer without repeats.
    std::vector<std::string> seen;
    page->SetDlgItemText(Page::IDC_EDIT_FIRMWARE, firmware.c_str());
    Click(Page::IDC_BTN_UPGRADE);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string s = Cell("127.0.4.11", 2);
            if (seen.empty() || seen.back() != s)
                seen.push_back(s);
            return s == LoadResString(825) && Cell("127.0.4.12", 2) == LoadResString(826);
        },
        kStateWaitMs))
        << Cell("127.0.4.11", 2) << " / " << Cell("127.0.4.12", 2);
    // WaitUntil tests its condition before it first runs the event loop, so the first entry is the
    // text the click itself left.
    EXPECT_EQ(seen.front(), LoadResString(823));
    bool percent = false;
    // One or two digits are allowed, so a jump straight to 100% wouldn't count as progress.
    for (const std::string& s : seen)
        percent |= QRegularExpression("^Firmware Uploading\\(\\d{1,2}%\\)$").match(QString::fromStdString(s)).hasMatch();
    EXPECT_TRUE(percent) << "no progress shown";

    // A file that cannot be read is refused with the page's message.
    page->SendMessage(WM_DEV_CONFIG_RESPONSE, 20001, Record("127.0.4.11")->AuxPtzId);
    HideMsg(page->MsgDlg());
    page->SetDlgItemText(Page::IDC_EDIT_FIRMWARE, (m_tmp.path().toStdString() + "/missing.bin").c_str());
    Click(Page::IDC_BTN_UPGRADE);
    EXPECT_EQ(Msg(), LoadResString(965));
    // A start that failed must not leave the page busy, or later transfers would be refused.
    EXPECT_EQ(page->FirmwareBusy(), 0);
}

TEST_F(MaintPageTest, FinalTextsThatContainTheProgressTextAreNotPolledAgain)
{
    const std::string cfg = m_tmp.path().toStdString() + "/c.xml";
    std::ofstream(cfg) << "<Config/>";
    AddDevice("A", "127.0.3.1");
    Check("127.0.3.1");
    page->SetDlgItemText(Page::IDC_EDIT_CONFIG, cfg.c_str());
    Click(Page::IDC_BTN_UPLOAD_CNF);
    ASSERT_TRUE(WaitUntil([&] { return Cell("127.0.3.1", 2) == LoadResString(834); }, kStateWaitMs));
    // The flag is already down when the final text shows, before the timer is fired by hand below.
    EXPECT_EQ(page->UploadBusy(), 0);
    ResetJournal();
    // Calls the poll directly instead of waiting for the timer. The row is finished, so no
    // progress request may go out and the text must stay.
    page->OnTimer(Page::kTimerUpload);
    EXPECT_TRUE(Calls("CAuxPtzCtrl::GetUploadProgress").empty());
    EXPECT_EQ(Cell("127.0.3.1", 2), LoadResString(834));
}

// --- storage ----------------------------------------------------------------------------------

TEST_F(MaintPageTest, StorageAnswersFillTheirGroupsInOrder)
{
    AddDevice("A", "127.0.2.1");
    // Choosing the device makes the page ask for its storage; the numbers come from the defaults
    // set in AddDevice.
    page->ShowDeviceInfo(Record("127.0.2.1"));
    ASSERT_TRUE(WaitUntil([&] { return Text(1332) == "Total space : 1024(MB)"; }, kStateWaitMs));
    EXPECT_EQ(Text(Page::IDC_STATIC_STORAGE), "Device Name:A");
    EXPECT_EQ(Text(1333), "Used space : 512(MB)");
    EXPECT_EQ(Text(1342), "Percent : 50%");
    EXPECT_EQ(Text(1335), "Total space : 0(MB)Unmount");
    EXPECT_EQ(Text(1338), "Total space :");  // no third child: USB as it was

    // Format needs a size and unmount needs a mounted card: 512 MB unmounted allows format alone,
    // 64 MB mounted allows both, 0 MB allows neither. The last three rows must keep the 64 MB
    // state, so they have to follow the row that sets it.
    const struct {
        const char* answer;
        const char* sd1Total;
        bool format, unmount;
    } cases[] = {
        {"<RESPONSE_PARAM><S Mounted=\"0\" Total=\"0\" /></RESPONSE_PARAM>", "Total space : 0(MB)Unmount", false, false},
        {"<RESPONSE_PARAM><S Mounted=\"0\" Total=\"512\" /></RESPONSE_PARAM>", "Total space : 512(MB)Unmount", true,
         false},
        {"<RESPONSE_PARAM><S Mounted=\"1\" Total=\"64\" /></RESPONSE_PARAM>", "Total space : 64(MB)", true, true},
        // Not parsed, or another root: the texts stay.
        {"<RESPONSE_PARAM><S", "Total space : 64(MB)", true, true},
        {"<Other><S Mounted=\"0\" Total=\"9\" /></Other>", "Total space : 64(MB)", true, true},
        {kDeepAnswer.c_str(), "Total space : 64(MB)", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto* block = new DevConfigResponse;
        block->auxPtzId = Record("127.0.2.1")->AuxPtzId;
        block->text = qelm::NewText(c.answer);
        // SendMessage returns after the page has handled the block, so the texts can be read
        // without waiting.
        page->SendMessage(WM_DEV_CONFIG_RESPONSE, 1014, reinterpret_cast<LPARAM>(block));
        EXPECT_EQ(Text(1332), c.sd1Total);
        EXPECT_EQ(page->GetDlgItem(Page::IDC_BTN_SD1_FORMAT)->isEnabled(), c.format);
        EXPECT_EQ(page->GetDlgItem(Page::IDC_BTN_SD1_UNMOUNT)->isEnabled(), c.unmount);
    }
}

TEST_F(MaintPageTest, FormatAndUnmountReportTheDevicesAnswer)
{
    SimDevice failing;
    // The device refuses request 1017, which makes its format end in message 931 while its log-in
    // and storage answers work as usual.
    failing.answers[1017] = {-1, ""};
    AddDevice("Good", "127.0.1.1");
    AddDevice("Bad", "127.0.1.2", failing);
    const struct {
        const char* ip;
        UINT button;
        unsigned question, result;
    } cases[] = {
        {"127.0.1.1", Page::IDC_BTN_SD1_FORMAT, 928, 929},
        {"127.0.1.1", Page::IDC_BTN_SD1_UNMOUNT, 927, 930},
        {"127.0.1.2", Page::IDC_BTN_SD1_FORMAT, 928, 931},
        {"127.0.1.2", Page::IDC_BTN_SD3_UNMOUNT, 927, 932},  // no USB storage: the device refuses
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // The storage commands go to the device shown last, so it is chosen before each click.
        page->ShowDeviceInfo(Record(c.ip));
        HideMsg(page->MsgDlg());
        ResetJournal();
        auto yes = AnswerNextBox(IDYES);
        Click(c.button);
        EXPECT_EQ(yes->text, LoadResString(c.question));
        ASSERT_TRUE(WaitUntil([&] { return !Msg().empty(); }, kStateWaitMs));
        EXPECT_EQ(Msg(), LoadResString(c.result));
        // Both flags must be down once the result is shown, whether it was a success or a failure.
        EXPECT_EQ(page->FormatBusy() + page->UnmountBusy(), 0);
        const auto sent = Calls("CAuxPtzCtrl::WriteAUXStringEx");
        ASSERT_FALSE(sent.empty());
        // The first 24 characters end with the equals sign, so this checks that the command came
        // first and which form it has, not which storage it names.
        EXPECT_EQ(sent[0][6].substr(0, 24), "<REQUEST_PARAM DevName =");
    }
}

TEST_F(MaintPageTest, SilentStorageCommandTimesOutAndAsksForTheStateAgain)
{
    AddDevice("A", "127.0.0.51");
    page->ShowDeviceInfo(Record("127.0.0.51"));
    // Waits for the storage answer, which enables the button; going offline earlier would leave no
    // state for the format to start from.
    WaitUntil([&] { return page->GetDlgItem(Page::IDC_BTN_SD1_FORMAT)->isEnabled(); }, kStateWaitMs);
    // The device drops off without answering the format.
    DeviceSimulator::Instance().SetOnline("127.0.0.51", 5000, false);
    AnswerNextBox(IDYES);
    Click(Page::IDC_BTN_SD1_FORMAT);
    EXPECT_EQ(page->FormatBusy(), 1);
    // While the format runs, the title names the device together with the busy text, and the
    // format button is locked.
    EXPECT_EQ(Text(Page::IDC_STATIC_STORAGE), "Device Name:A   " + LoadResString(933));
    EXPECT_FALSE(page->GetDlgItem(Page::IDC_BTN_SD1_FORMAT)->isEnabled());
    // Another device chosen meanwhile gets only its version asked.
    AddDevice("B", "127.0.0.52");
    ResetJournal();
    page->ShowDeviceInfo(Record("127.0.0.52"));
    // Asking B for its storage now would mix its state with A's unfinished command, so the title
    // also stays with A.
    EXPECT_TRUE(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1014).empty());
    EXPECT_EQ(Text(Page::IDC_STATIC_STORAGE), "Device Name:A   " + LoadResString(933));

    // Fires the timeout by hand. It clears the flag, moves the title to B, chosen in the meantime,
    // and sends the storage request that was held back.
    page->OnTimer(Page::kTimerStorage);
    EXPECT_EQ(page->FormatBusy(), 0);
    EXPECT_EQ(Text(Page::IDC_STATIC_STORAGE), "Device Name:B");
    EXPECT_EQ(Calls("CAuxPtzCtrl::WriteAUXStringEx", 1014).size(), 1u);
}

TEST_F(MaintPageTest, OfflineDeviceIsRefusedAndAllInvertWork)
{
    AddDevice("A", "127.0.0.61");
    AddDevice("B", "127.0.0.62");
    DeviceInfo off = *Record("127.0.0.61");
    // The copy is set offline and the listed record stays online, so the refusal must come from
    // the record passed in.
    off.Online = 0;
    page->ShowDeviceInfo(&off);
    EXPECT_EQ(Msg(), LoadResString(821));
    // A refused device isn't taken over as the current one, so later storage commands have no
    // address from it.
    EXPECT_EQ(page->CurrentIp(), "");

    auto* all = page->GetDlgItemT<QCheckBox>(Page::IDC_CHECK_ALL);
    auto* invert = page->GetDlgItemT<QCheckBox>(Page::IDC_CHECK_INVERT);
    all->click();
    EXPECT_TRUE(page->List()->GetCheck(0) && page->List()->GetCheck(1));
    Check("127.0.0.61", false);
    // Before this click the first device is unchecked and the second checked; afterwards they have
    // changed places.
    invert->click();
    // Not all rows are checked any more, so the box for all must have cleared itself.
    EXPECT_FALSE(all->isChecked());
    EXPECT_TRUE(page->List()->GetCheck(page->FindRowByIp("127.0.0.61")));
    EXPECT_FALSE(page->List()->GetCheck(page->FindRowByIp("127.0.0.62")));
    invert->click();  // unchecking leaves the rows alone
    EXPECT_TRUE(page->List()->GetCheck(page->FindRowByIp("127.0.0.61")));
}

} // namespace

TEST_F(MaintPageTest, PathRowsKeepTheirButtonsInsideANarrowPage)
{
    host->show();
    // The template's width, the page beside the device list on a 1024x768 screen, and narrower.
    for (int w : {781, 770, 700}) {
        host->resize(w, 667);
        page->setGeometry(0, 0, w, 667);
        // The list keeps 20 pixels on either side, so 781 gives 741. Waiting for it also makes
        // sure that the new layout is in place before the other positions are read.
        ASSERT_TRUE(WaitUntil([&] { return page->List()->width() == w - 40; }, kStateWaitMs)) << w;
        const QRect group = page->GetDlgItem(1293)->geometry();
        // right() is the last pixel inside, so w - 11 leaves a margin of ten: for 781 the box ends
        // at 770 and 771 to 780 stay free.
        EXPECT_EQ(group.right(), w - 11) << w;
        for (const auto& row : {std::array<UINT, 3>{Page::IDC_EDIT_FIRMWARE, Page::IDC_BTN_BROWSE_FIRMWARE,
                                                    Page::IDC_BTN_UPGRADE},
                                std::array<UINT, 3>{Page::IDC_EDIT_CONFIG, Page::IDC_BTN_BROWSE_CONFIG,
                                                    Page::IDC_BTN_UPLOAD_CNF},
                                std::array<UINT, 3>{Page::IDC_EDIT_FOLDER, Page::IDC_BTN_BROWSE_FOLDER,
                                                    Page::IDC_BTN_DOWNLOAD}}) {
            // Each triple lists the edit field, the browse button and the action button from left
            // to right, and the strict comparisons rule out any overlap.
            const QRect edit = page->GetDlgItem(row[0])->geometry();
            const QRect browse = page->GetDlgItem(row[1])->geometry();
            const QRect act = page->GetDlgItem(row[2])->geometry();
            EXPECT_LT(edit.right(), browse.left()) << w;
            EXPECT_LT(browse.right(), act.left()) << w;
            EXPECT_LT(act.right(), group.right()) << w;
            // The action button keeps its size at all three widths, so a narrow page must not be
            // made to fit by squeezing it.
            EXPECT_EQ(act.size(), QSize(77, 23)) << w;
        }
    }
}

// Pictures of the page in the manager's page area of a 1920x1080 and a
// 1024x768 screen; saved only when QELM2_SETTINGS_SHOTS names a folder.
namespace {

TEST_F(MaintPageTest, PicturesAtTwoScreenSizes)
{
    SimDevice nvr;
    nvr.type = 4;
    nvr.version = "V4.0.1";
    AddDevice("Gate", "127.0.0.71");
    AddDevice("Yard NVR", "127.0.0.72", nvr);
    page->ShowDeviceInfo(Record("127.0.0.71"));
    ASSERT_TRUE(WaitUntil([&] { return Text(1332) == "Total space : 1024(MB)"; }, kStateWaitMs));
    Check("127.0.0.71");
    page->SetDlgItemText(Page::IDC_EDIT_FIRMWARE, "/tmp/firmware.bin");
    // The page sizes follow from the manager's layout: 1024 - 18 - 225 = 781 wide, and 768 - 10 -
    // 51 - 40 = 667 high.
    const struct {
        int screenW, screenH, pageW, pageH;
    } sizes[] = {{1920, 1080, 1677, 958}, {1024, 768, 781, 667}};
    for (const auto& s : sizes) {
        host->resize(s.pageW, s.pageH);
        host->show();
        page->setGeometry(0, 0, s.pageW, s.pageH);
        // The list follows the width; the storage area keeps its places.
        EXPECT_TRUE(WaitUntil([&] { return page->List()->geometry() == QRect(20, 60, s.pageW - 40, 200); }, kStateWaitMs))
            << page->List()->width();
        // The same rectangle is expected at both sizes, so the storage area neither moves nor
        // stretches with the page.
        EXPECT_EQ(page->GetDlgItem(Page::IDC_BTN_SD3_UNMOUNT)->geometry(), QRect(547, 630, 77, 22));
        // The page is drawn in every run, so the check for an empty picture works without a folder
        // to save to.
        const QImage img = page->grab().toImage();
        EXPECT_FALSE(img.isNull());
        if (const char* dir = std::getenv("QELM2_SETTINGS_SHOTS"))
            img.save(QString::fromStdString(std::string(dir) + "/maint_page_" + std::to_string(s.screenW) + "x" +
                                            std::to_string(s.screenH) + ".png"));
    }
}

} // namespace
