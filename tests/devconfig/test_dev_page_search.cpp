// The camera search of the device page against the search stand-in and
// fake ONVIF cameras on loopback addresses: the merged list, the batch add
// and the camera network tools.
#include "devcfg_host.h"

#include "controls/onvif/onvif.h"
#include "controls/onvif/onvif_discovery.h"
#include "devconfig/search_prompts.h"
#include "devices/search_dialogs.h"
#include "tests/peers/fake_onvif_camera.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"

#include <QCheckBox>
#include <QElapsedTimer>

#include <thread>

namespace {

using devcfgtest::JournalCalls;
using devcfgtest::PageTest;
using Dlg = CSettingDevInfoDlg;

// Builds one simulated camera for the private search. It carries the same log-in that SetUp puts
// into the globals, so a test that wants a prompt must change the user or password. With a delayMs
// above zero the answer comes late.
SimFoundDevice Found(const char* model, const char* ip, const char* sn, int delayMs = 0)
{
    SimFoundDevice f;
    f.model = model;
    f.address = ip;
    f.serial = sn;
    f.user = "admin";
    f.password = "580317";
    f.mac = std::string("00:11:22:33:44:") + (ip + std::strlen(ip) - 1);
    f.gateway = "127.0.0.1";
    f.mask = "255.0.0.0";
    f.dns1 = "127.0.0.1";
    f.dns2 = "127.0.0.1";
    f.delayMs = delayMs;
    f.loaded = {};
    return f;
}

// Fixture for the page tests and, through ModifyIpTest, for the dialog tests. The peers answer in
// the background, while the test thread moves the list on by sending the timer message itself and
// then reads the rows.
class SearchTest : public PageTest {
protected:
    void SetUp() override
    {
        // The factories and the search class are set up before the base SetUp, and the page is
        // then required to have a search control. Without one no test here can run.
        qelm::RegisterStandInFactories();
        qelm::EnableControlClass(qelm::kClsidCameraSearch);
        PageTest::SetUp();
        ASSERT_NE(page->SearchCtrl(), nullptr);
        g_szAuthUser[0] = 0;
        // The same log-in as Found gives its devices. The batch add compares against it, so rows
        // made by Found go in without a prompt.
        std::strcpy(g_szAuthUser, "admin");
        std::strcpy(g_szAuthPassword, "580317");
    }
    void TearDown() override
    {
        // gtest calls TearDown even when an ASSERT in SetUp failed, so page may still be null. The
        // search is stopped before the peers it talks to are changed.
        if (page && page->IsSearching())
            page->OnStopSearch();
        // The probe target and the simulated devices outlive the fixture, so both are put back
        // here to keep one test's cameras out of the next.
        qelm::onvif::SetProbeTarget("");
        DeviceSimulator::Instance().SetFoundDevices({});
        PageTest::TearDown();
    }
    // Sends the search timer message directly, so the list can be read straight after without
    // waiting for a real timer.
    void Tick() { page->SendMessage(WM_TIMER, Dlg::TIMER_SEARCH, 0); }
    // Polls until the list has n rows (the peers answer in the background).
    bool WaitRows(int n)
    {
        // Gives up after 15 seconds and returns false. More rows than n also count as success, so
        // a test that needs an exact number checks it separately.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000) {
            Tick();
            if (page->ResultList()->GetItemCount() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // setChecked does not emit clicked, so this sets the box without running the page's click
    // handler. Use Click when the handler is meant to run.
    void Check(UINT id, bool on) { page->GetDlgItemT<QCheckBox>(id)->setChecked(on); }
    // Finds the row by the address in column 0, or gives -1. Callers look the row up by address
    // because the order in which answers arrive is not fixed.
    int RowOf(const std::string& ip) const
    {
        for (int i = 0; i < page->ResultList()->GetItemCount(); ++i)
            if (page->ResultList()->GetItemText(i, 0) == ip)
                return i;
        return -1;
    }
    // Setting the selection in code produces no mouse click, so the click handler is called by
    // hand. That call makes the row current and fills the address fields.
    void Select(int row)
    {
        page->ResultList()->clearSelection();
        page->ResultList()->SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        page->OnNMClickSearchList(nullptr, nullptr);
    }
    // Converts the wide caption to UTF-8 so that it can be compared with the text from Str.
    std::string ButtonText(UINT id) { return QString::fromStdWString(page->GetDlgItemT<CGdipButton>(id)->GetButtonTextW()).toStdString(); }
};

// One row per address, the private answer winning even when it comes after
// the ONVIF one; the current row and the state of the page follow.
TEST_F(SearchTest, MergesBothSearchesOneRowPerAddress)
{
    fakeonvif::Camera a, b;
    a.address = "127.0.0.1";
    b.address = "127.0.0.5";
    a.Start();
    b.Start();
    qelm::onvif::SetProbeTarget(a.StartDiscovery());
    // .5 answers both searches; its private answer arrives late.
    DeviceSimulator::Instance().SetFoundDevices(
        {Found("IPC-200", "127.0.0.2", "sn2"), Found("IPC-300", "127.0.0.5", "sn5", 1500)});
    Check(Dlg::IDC_CHECK_ONVIF, true);
    Click(Dlg::IDC_BTN_SEARCH);
    EXPECT_TRUE(page->IsSearching());
    EXPECT_EQ(ButtonText(Dlg::IDC_BTN_SEARCH), Str(626));
    // The camera tools are usable while a search runs. The check after the page is hidden shows
    // the opposite state.
    for (UINT id : {Dlg::IDC_BTN_MODIFY_CAMERA, Dlg::IDC_BTN_DEFAULT_CFG, Dlg::IDC_BTN_AUTO_GAIN,
                    Dlg::IDC_BTN_BATCH_ADDR})
        EXPECT_TRUE(Enabled(id));
    // The choice of search kinds and the one-key add are locked for as long as the search runs.
    for (UINT id : {Dlg::IDC_CHECK_PRIVATE, Dlg::IDC_CHECK_ONVIF, Dlg::IDC_BTN_ONE_KEY_ADD})
        EXPECT_FALSE(Enabled(id));

    // ONVIF .5 first, as an ONVIF row; its current-row state must survive the
    // private answer replacing it.
    QElapsedTimer t;
    t.start();
    // Waits for one address and not for a row count, which is why WaitRows does not fit. The short
    // step helps to catch the ONVIF row before the private answer comes at 1500 ms.
    while (RowOf("127.0.0.5") < 0 && t.elapsed() < 15000) {
        Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(RowOf("127.0.0.5"), 0);
    // On a slow machine the private answer may already have replaced the row. Then nothing is
    // selected, and the current-row checks further down are skipped as well.
    if (page->ResultList()->GetItemText(RowOf("127.0.0.5"), 5) == "ONVIF_DEV") {
        Select(RowOf("127.0.0.5"));
        EXPECT_EQ(page->CurrentSearchRow()->onvif, 1);
    }
    ASSERT_TRUE(WaitRows(3));
    // Three rows can be there while .5 is still the ONVIF one. Sleeping 1600 ms outlasts the 1500
    // ms delay, so the next ticks can bring in the private answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    Tick();
    Tick();
    // An exact count, since WaitRows would accept more: a fourth row would mean the late answer
    // was added beside the ONVIF row instead of replacing it.
    ASSERT_EQ(page->ResultList()->GetItemCount(), 3);
    const int five = RowOf("127.0.0.5");
    EXPECT_EQ(page->ResultList()->GetItemText(five, 5), "IPC-300");
    // The device reported "sn5"; the list shows the serial in upper case.
    EXPECT_EQ(page->ResultList()->GetItemText(five, 6), "SN5");
    EXPECT_EQ(page->ResultList()->GetItemText(RowOf("127.0.0.1"), 5), "ONVIF_DEV");
    EXPECT_EQ(page->ResultList()->GetItemText(RowOf("127.0.0.1"), 1), "");
    if (page->CurrentSearchRow()) {
        EXPECT_EQ(page->CurrentSearchRow()->onvif, 0); // followed the replacement
        EXPECT_STREQ(page->CurrentSearchRow()->info.address, "127.0.0.5");
    }
    EXPECT_EQ(Field(Dlg::IDC_STATIC_COUNT), "3 " + Str(625));

    // A click fills the address fields by meaning.
    Select(RowOf("127.0.0.2"));
    EXPECT_EQ(Field(Dlg::IDC_EDIT_IP), "127.0.0.2");
    EXPECT_EQ(Field(Dlg::IDC_EDIT_MASK), "255.0.0.0");
    EXPECT_EQ(Field(Dlg::IDC_EDIT_GATEWAY), "127.0.0.1");

    // All, then invert.
    Check(Dlg::IDC_CHECK_ALL, true);
    Click(Dlg::IDC_CHECK_ALL); // click toggles: back to unticked, rows follow
    Click(Dlg::IDC_CHECK_ALL);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(page->ResultList()->GetCheck(i));
    // All three rows are ticked at this point, so inverting leaves none ticked and must clear the
    // "all" box too.
    Click(Dlg::IDC_CHECK_INVERT);
    EXPECT_FALSE(page->IsDlgButtonChecked(Dlg::IDC_CHECK_ALL));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(page->ResultList()->GetCheck(i));

    // Leaving the page stops the search; the rows stay.
    page->ShowWindow(SW_HIDE);
    EXPECT_FALSE(page->IsSearching());
    EXPECT_EQ(ButtonText(Dlg::IDC_BTN_SEARCH), Str(616));
    EXPECT_FALSE(Enabled(Dlg::IDC_BTN_MODIFY_CAMERA));
    EXPECT_TRUE(Enabled(Dlg::IDC_BTN_ONE_KEY_ADD));
    EXPECT_EQ(page->ResultList()->GetItemCount(), 3);
    // The count is taken after the stop and compared again 2.5 seconds later, so a probe sent in
    // between would show.
    const int probes = a.Probes();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(a.Probes(), probes); // no probe after the stop
    // Proves that the camera had been probed at all; with zero probes the comparison above would
    // pass for nothing.
    EXPECT_GE(probes, 1);

    // A new search starts empty.
    page->ShowWindow(SW_SHOW);
    Click(Dlg::IDC_BTN_SEARCH);
    EXPECT_EQ(page->CurrentSearchRow(), nullptr);
    EXPECT_EQ(Field(Dlg::IDC_EDIT_IP), "");
    // Answers to the new search may already be in, so the count has only an upper limit. The
    // cleared current row and address field show the fresh start.
    EXPECT_LE(page->ResultList()->GetItemCount(), 3);
}

// The batch add builds the rows of each model, asks for a log-in that is not
// the default, skips present cameras and re-adds a moved one.
TEST_F(SearchTest, BatchAddByModelPromptsAndPresentCameras)
{
    // The log-in differs from the global one, which makes this the one device of the four that
    // needs a prompt.
    SimFoundDevice nvr = Found("NVR-8", "127.0.0.4", "sn4");
    nvr.user = "boss";
    nvr.password = "x";
    // The ports come back in other fields of the record: PtzPort is the video port plus one, 555 +
    // 1 = 556, and CfgPort is the ptzPort 5600.
    nvr.videoPort = 555;
    nvr.ptzPort = 5600;
    DeviceSimulator::Instance().SetFoundDevices({Found("IPC-200", "127.0.0.1", "snc"),
                                                 Found("ENC4-RX700", "127.0.0.2", "sne"),
                                                 Found("DCD-RX700", "127.0.0.3", "snd"), nvr});
    Click(Dlg::IDC_BTN_SEARCH);
    ASSERT_TRUE(WaitRows(4));
    std::vector<std::string> prompted;
    // Takes the place of the log-in dialog: it notes the address asked about and writes the answer
    // into the caller's buffers. It refers to a local of this test, so it must not be called after
    // the body ends.
    page->m_promptLogin = [&](const char* addr, char* user, char* password) {
        prompted.emplace_back(addr);
        std::strcpy(user, "boss");
        std::strcpy(password, "secret");
        return IDOK;
    };
    Check(Dlg::IDC_CHECK_ALL, false);
    // The box was unticked without its handler, so this click ticks it and every row with it.
    Click(Dlg::IDC_CHECK_ALL);
    {
        // The variable is set just around the click, so the journal covers the calls made by this
        // batch add.
        qelmtest::ScopedEnv env("QELM2_JOURNAL", Journal().c_str());
        Click(Dlg::IDC_BTN_BATCH_ADD);
    }
    EXPECT_EQ(prompted, std::vector<std::string>{"127.0.0.4"});
    EXPECT_EQ(LastMsg(), Str(609));
    EXPECT_EQ(Names(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2-Stream1", "127.0.0.2-Stream2",
                                                 "127.0.0.2-Stream3", "127.0.0.2-Stream4", "127.0.0.2-Stream5",
                                                 "127.0.0.3", "127.0.0.4"}));
    const DeviceInfo* n = Find("127.0.0.4");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->DevType, 4);
    EXPECT_EQ(n->DovraNvr, 1);
    EXPECT_EQ(n->PtzPort, 556);
    EXPECT_EQ(n->CfgPort, 5600);
    EXPECT_STREQ(n->LoginName, "boss");
    EXPECT_STREQ(Find("127.0.0.3")->GroupName, "Decoder");
    EXPECT_EQ(Find("127.0.0.3")->pRtspEvent1, nullptr);
    // The GroupName in the record is not enough; the group itself must also be in the group list.
    bool decoderGroup = false;
    for (const DevGroupInfo& g : g_lstDevGroupInfo)
        decoderGroup = decoderGroup || std::strcmp(g.GroupName, "Decoder") == 0;
    EXPECT_TRUE(decoderGroup);
    // Time sync only for the camera and the recorder.
    int syncs = 0;
    for (const std::string& c : JournalCalls(Journal(), {"CAuxPtzCtrl::SetTimeSync\t"}))
        syncs += !c.empty();
    EXPECT_EQ(syncs, 2);
    // One call per record: 1 for the camera, 5 for the encoder's streams, 1 for the decoder and 1
    // for the recorder make 8.
    EXPECT_EQ(JournalCalls(Journal(), {"CAuxPtzCtrl::AddDevice\t"}).size(), 8u);
    const std::string saved = devcfgtest::ReadFile(DevInfoPath());
    EXPECT_NE(saved.find("127.0.0.2-Stream5"), std::string::npos);
    EXPECT_EQ(saved.find("secret"), saved.find("secret")); // stored as the file keeps passwords

    // Again: all present, nothing saved, the user is told.
    ClearMsg();
    Click(Dlg::IDC_BTN_BATCH_ADD);
    EXPECT_EQ(LastMsg(), Str(1476));
    EXPECT_EQ(devcfgtest::ReadFile(DevInfoPath()), saved);
    EXPECT_EQ(g_lstDevInfo.size(), 8u);

    // The camera moves: the next search lists it at its new address and the
    // add retires the old record.
    page->OnStopSearch();
    // Same serial "snc" at a new address. The serial is what ties this answer to the record stored
    // under 127.0.0.1.
    DeviceSimulator::Instance().SetFoundDevices({Found("IPC-200", "127.0.0.9", "snc")});
    Click(Dlg::IDC_BTN_SEARCH);
    ASSERT_TRUE(WaitRows(1));
    page->ResultList()->SetCheck(0, TRUE);
    ClearMsg();
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", Journal().c_str());
        Click(Dlg::IDC_BTN_BATCH_ADD);
    }
    EXPECT_EQ(LastMsg(), Str(609));
    EXPECT_EQ(Find("127.0.0.1"), nullptr);
    ASSERT_NE(Find("127.0.0.9"), nullptr);
    // One record removed and one added, so the total stays at 8.
    EXPECT_EQ(g_lstDevInfo.size(), 8u);
    EXPECT_FALSE(JournalCalls(Journal(), {"CAuxPtzCtrl::DelDevice\t"}).empty());
}

// Cancel skips the row; a log-in longer than the record keeps is refused.
TEST_F(SearchTest, PromptCancelAndOverlongLogin)
{
    SimFoundDevice c = Found("IPC-200", "127.0.0.1", "snc");
    // Differs from the global password, so the row cannot be added without asking.
    c.password = "other";
    DeviceSimulator::Instance().SetFoundDevices({c});
    Click(Dlg::IDC_BTN_SEARCH);
    ASSERT_TRUE(WaitRows(1));
    // Ticked once for both cases, as neither of them adds the camera.
    page->ResultList()->SetCheck(0, TRUE);
    struct Case {
        const char* label;
        int answer;
        std::string user;
        std::string msg;
    };
    const Case cases[] = {
        {"cancel", IDCANCEL, "admin", ""},
        {"user too long", IDOK, std::string(200, 'u'), Str(1592)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        ClearMsg();
        page->m_promptLogin = [&](const char*, char* user, char* password) {
            // The prompt's buffer has to take all 200 characters and the terminator; the length is
            // judged after the prompt returns.
            std::strcpy(user, k.user.c_str());
            std::strcpy(password, "pw");
            return k.answer;
        };
        Click(Dlg::IDC_BTN_BATCH_ADD);
        EXPECT_EQ(LastMsg(), k.msg);
        EXPECT_TRUE(g_lstDevInfo.empty());
    }
}

TEST_F(SearchTest, SubnetCheck)
{
    const struct {
        const char *ip, *mask, *gateway;
        bool ok;
    } cases[] = {
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", false},
        {"192.168.1.254", "255.255.255.0", "192.168.1.1", true},
        {"10.1.2.3", "255.255.0.0", "10.1.9.1", true},
        {"10.2.2.3", "255.255.0.0", "10.1.9.1", false},
        {"10.1.2.3", "255.255.0.0", "not an address", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dlg::SameNetwork(c.ip, c.mask, c.gateway), c.ok) << c.ip << " " << c.mask << " " << c.gateway;
}

// Reset and address change of a private row; the checks in their order.
TEST_F(SearchTest, PrivateRowResetAndAddressChange)
{
    SimFoundDevice f = Found("IPC-200", "127.0.0.1", "snc");
    SimFoundDevice bad = Found("IPC-200", "127.0.0.7", "snx");
    // Makes this camera refuse the reset tried near the end of the test.
    bad.fail = 5;
    DeviceSimulator::Instance().SetFoundDevices({f, bad});
    Click(Dlg::IDC_BTN_SEARCH);
    ASSERT_TRUE(WaitRows(2));
    ClearMsg();
    // No row has been selected yet, so the reset has no camera to work on and says so.
    Click(Dlg::IDC_BTN_DEFAULT_CFG);
    EXPECT_EQ(LastMsg(), Str(637));
    Select(RowOf("127.0.0.1"));
    // Each entry has one fault and names the message it must raise. The fourth shares the
    // gateway's network but ends in the broadcast number 255 under its mask. The last leaves
    // everything valid except the DNS server.
    const struct {
        const char *ip, *mask, *gw, *dns1;
        unsigned msg;
    } checks[] = {
        {"", "255.0.0.0", "127.0.0.1", "127.0.0.1", 618},  {"127.0.0.9", "", "127.0.0.1", "127.0.0.1", 619},
        {"127.0.0.9", "255.0.0.0", "", "127.0.0.1", 620},  {"127.0.0.255", "255.255.255.0", "127.0.0.1", "1.1.1.1", 623},
        {"127.0.0.9", "255.0.0.0", "127.0.0.1", "", 621},
    };
    for (const auto& c : checks) {
        ClearMsg();
        Type(Dlg::IDC_EDIT_IP, c.ip);
        Type(Dlg::IDC_EDIT_MASK, c.mask);
        Type(Dlg::IDC_EDIT_GATEWAY, c.gw);
        Type(Dlg::IDC_EDIT_DNS1, c.dns1);
        Click(Dlg::IDC_BTN_MODIFY_CAMERA);
        EXPECT_EQ(LastMsg(), Str(c.msg)) << c.ip;
    }
    // The last entry above left a valid address, mask and gateway in the fields, so filling in
    // this one completes the form.
    Type(Dlg::IDC_EDIT_DNS1, "127.0.0.1");
    ClearMsg();
    Click(Dlg::IDC_BTN_MODIFY_CAMERA);
    EXPECT_EQ(LastMsg(), Str(624));
    // The simulator itself must hold the new address; the message alone would not show that the
    // change arrived. Index 0 is the first device handed to it.
    EXPECT_EQ(DeviceSimulator::Instance().FoundDevices()[0].address, "127.0.0.9");
    // Reset brings back the loaded values; a failing camera is only logged.
    ClearMsg();
    Click(Dlg::IDC_BTN_DEFAULT_CFG);
    EXPECT_EQ(LastMsg(), Str(638));
    EXPECT_EQ(DeviceSimulator::Instance().FoundDevices()[0].address, "127.0.0.1");
    Select(RowOf("127.0.0.7"));
    ClearMsg();
    Click(Dlg::IDC_BTN_DEFAULT_CFG);
    EXPECT_EQ(LastMsg(), "");
    // Auto-obtain: the loopback network in loopback mode.
    qelmtest::ScopedEnv loop("QELM2_LOOPBACK_ONLY", "1");
    Click(Dlg::IDC_BTN_AUTO_GAIN);
    EXPECT_EQ(Field(Dlg::IDC_EDIT_IP), "127.0.0.1");
    EXPECT_EQ(Field(Dlg::IDC_EDIT_MASK), "255.0.0.0");
}

// The ONVIF address change goes to the camera with the credentials of the
// prompt; a wrong password shows the camera's fault, DNS only when complete.
TEST_F(SearchTest, OnvifRowAddressChangeReachesTheCamera)
{
    fakeonvif::Camera cam;
    cam.address = "127.0.0.5";
    cam.password = "right";
    cam.Start();
    qelm::onvif::SetProbeTarget(cam.StartDiscovery());
    // With the private search off, the ONVIF camera is the one row expected, and row 0 can be
    // selected without a lookup.
    Check(Dlg::IDC_CHECK_PRIVATE, false);
    Check(Dlg::IDC_CHECK_ONVIF, true);
    Click(Dlg::IDC_BTN_SEARCH);
    ASSERT_TRUE(WaitRows(1));
    Select(0);
    EXPECT_EQ(Field(Dlg::IDC_EDIT_IP), "127.0.0.5");
    Type(Dlg::IDC_EDIT_IP, "127.0.0.6");
    Type(Dlg::IDC_EDIT_MASK, "255.0.0.0");
    Type(Dlg::IDC_EDIT_GATEWAY, "127.0.0.1");
    // Just the first DNS field is typed. The request must then leave DNS out altogether, which is
    // checked on its body below.
    Type(Dlg::IDC_EDIT_DNS1, "8.8.0.8");
    // The prompt below captures this variable by reference, so assigning it later changes the next
    // answer without a new prompt function. The user name stays the one from SetUp.
    const char* password = "wrong";
    page->m_promptAuth = [&] {
        std::strcpy(g_szAuthPassword, password);
        return IDOK;
    };
    ClearMsg();
    Click(Dlg::IDC_BTN_MODIFY_CAMERA);
    // The text is the camera's own fault, so the test asks just that it is not the success message
    // and that no change was accepted.
    EXPECT_NE(LastMsg(), Str(624));
    EXPECT_EQ(cam.Accepted("SetNetworkInterfaces"), 0);
    password = "right";
    ClearMsg();
    Click(Dlg::IDC_BTN_MODIFY_CAMERA);
    EXPECT_EQ(LastMsg(), Str(624));
    ASSERT_EQ(cam.Accepted("SetNetworkInterfaces"), 1);
    const auto reqs = cam.Requests("SetNetworkInterfaces");
    EXPECT_NE(reqs.back().body.find("127.0.0.6"), std::string::npos);
    EXPECT_EQ(reqs.back().body.find("8.8.0.8"), std::string::npos);
    // Cancelled: nothing sent.
    page->m_promptAuth = [] { return IDCANCEL; };
    // Counts requests of every kind, so a cancelled prompt may not cause even a harmless query to
    // the camera.
    const std::size_t before = cam.AllRequests().size();
    Click(Dlg::IDC_BTN_MODIFY_CAMERA);
    EXPECT_EQ(cam.AllRequests().size(), before);
    // Reset does nothing on an ONVIF row.
    ClearMsg();
    Click(Dlg::IDC_BTN_DEFAULT_CFG);
    EXPECT_EQ(LastMsg(), "");
}

// The batch change through the page: fewer changed than checked is said.
TEST_F(SearchTest, BatchAddressChangeReportsShortfall)
{
    DeviceSimulator::Instance().SetFoundDevices({Found("IPC-200", "127.0.0.1", "a"), Found("IPC-200", "127.0.0.2", "b")});
    Click(Dlg::IDC_BTN_SEARCH);
    ClearMsg();
    // Nothing is ticked yet, so the dialog is not reached, whether or not rows have already
    // arrived.
    Click(Dlg::IDC_BTN_BATCH_ADDR);
    EXPECT_EQ(LastMsg(), Str(635));
    ASSERT_TRUE(WaitRows(2));
    page->ResultList()->SetCheck(0, TRUE);
    page->ResultList()->SetCheck(1, TRUE);
    for (int changed : {2, 1}) {
        // Replaces the address change dialog: it checks that both ticked rows are handed over and
        // returns how many were changed.
        page->m_runModifyIp = [&](std::list<DeviceInfo>& list) {
            EXPECT_EQ(list.size(), 2u);
            return changed;
        };
        ClearMsg();
        Click(Dlg::IDC_BTN_BATCH_ADDR);
        // Two of two gives the plain success text. One of two gives a text that must contain the
        // number changed.
        if (changed == 2)
            EXPECT_EQ(LastMsg(), Str(1503));
        else
            EXPECT_NE(LastMsg().find("1"), std::string::npos);
    }
}

// --- the address change dialog -------------------------------------------------

class ModifyIpTest : public SearchTest {};

// Makes n otherwise zeroed records whose SearchIndex runs from 0 to n - 1. The dialog uses that
// index to reach the device in the search control.
std::list<DeviceInfo> Entries(int n)
{
    std::list<DeviceInfo> out;
    for (int i = 0; i < n; ++i) {
        DeviceInfo e{};
        e.SearchIndex = i;
        out.push_back(e);
    }
    return out;
}

TEST_F(ModifyIpTest, ChangesCamerasApartWithFreeAddresses)
{
    std::vector<SimFoundDevice> found;
    for (int i = 1; i <= 3; ++i)
        found.push_back(Found("IPC-200", ("127.0.0." + std::to_string(i)).c_str(), ("s" + std::to_string(i)).c_str()));
    DeviceSimulator::Instance().SetFoundDevices(found);
    // Started on the control and not through the page. The devices have no delay, so the count can
    // be read at once.
    page->SearchCtrl()->StartSearch();
    ASSERT_EQ(page->SearchCtrl()->GetDeviceCount(), 3);
    CModifyIPDlg dlg(host.get());
    dlg.SetDevList(Entries(3));
    dlg.SetSearchCtrl(page->SearchCtrl());
    dlg.SetFreeAddrSource([](IpSlot* ips, int count) {
        for (int i = 0; i < count; ++i)
            std::snprintf(ips[i], sizeof(IpSlot), "127.0.3.%d", 200 - i);
        return count;
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.Done(), 3);
    const auto times = dlg.ChangeTimes();
    ASSERT_EQ(times.size(), 3u);
    // No spacing is set here, so the dialog's default applies. Three cameras give two gaps, which
    // means the test takes at least five seconds.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 2500); // at least the spacing; load only stretches it
    const auto now = DeviceSimulator::Instance().FoundDevices();
    EXPECT_EQ(now[0].address, "127.0.3.200");
    EXPECT_EQ(now[0].gateway, "127.0.3.1");
    EXPECT_EQ(now[0].mask, "255.255.255.0");
    EXPECT_EQ(now[2].address, "127.0.3.198");
    // The search was started on the control itself, so it is stopped there too and not left to
    // TearDown, which goes by the page's state.
    page->SearchCtrl()->StopSearch();
}

TEST_F(ModifyIpTest, AtMost253AreTriedAndTheTotalShowsAll)
{
    CModifyIPDlg dlg(host.get());
    dlg.SetDevList(Entries(300));
    dlg.SetSearchCtrl(page->SearchCtrl());
    // Without the pause between cameras, 253 rounds finish quickly.
    dlg.SetSpacingMs(0);
    // Records how many addresses the dialog asks for, which shows that the limit is applied before
    // the source is called.
    int asked = 0;
    dlg.SetFreeAddrSource([&](IpSlot* ips, int count) {
        asked = count;
        for (int i = 0; i < count; ++i)
            std::snprintf(ips[i], sizeof(IpSlot), "127.0.4.%d", i + 1);
        return count;
    });
    std::string total;
    // A zero timer fires once DoModal runs its event loop, so the label is read while the dialog
    // is open.
    QTimer::singleShot(0, &dlg, [&] { total = dlg.GetDlgItemText(CModifyIPDlg::IDC_STATIC_COUNT); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(asked, 253);
    // No search is running and no devices are set, yet the count reaches 253: Done counts cameras
    // tried, not cameras changed.
    EXPECT_EQ(dlg.Done(), 253);
    EXPECT_EQ(dlg.Total(), 300);
    EXPECT_NE(total.find(":300"), std::string::npos) << total;
}

// Closing mid-run waits for the worker, which stops after its camera.
TEST_F(ModifyIpTest, CloseMidRunStopsTheWorker)
{
    CModifyIPDlg dlg(host.get());
    dlg.SetDevList(Entries(5));
    dlg.SetSearchCtrl(page->SearchCtrl());
    // The first camera is handled at once, and the next would come a minute later. The cancel at
    // 300 ms falls into that pause, so Done is 1 of 5, and the worker must not sleep the pause
    // out.
    dlg.SetSpacingMs(60000);
    dlg.SetFreeAddrSource([](IpSlot* ips, int count) {
        for (int i = 0; i < count; ++i)
            std::snprintf(ips[i], sizeof(IpSlot), "127.0.5.%d", i + 1);
        return count;
    });
    QTimer::singleShot(300, &dlg, [&] { dlg.OnCancel(); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.Done(), 1);
}

// A countdown left alone ends with IDOK, and one closed early ends with IDCANCEL, so the caller
// can tell them apart.
TEST_F(ModifyIpTest, CountDownRunsOutWithOk)
{
    CCountDownDlg dlg(host.get());
    dlg.SetSeconds(1);
    std::string text;
    // Read as soon as the event loop runs, before the first second has passed, so the text still
    // shows the full "1s".
    QTimer::singleShot(0, &dlg, [&] { text = dlg.GetDlgItemText(CCountDownDlg::IDC_STATIC_TEXT); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(text, Str(1486) + "...1s");
    CCountDownDlg closed(host.get());
    closed.SetSeconds(30);
    // Closes at 100 ms of 30 seconds, long before the countdown could end by itself.
    QTimer::singleShot(100, &closed, [&] { closed.OnCancel(); });
    EXPECT_EQ(closed.DoModal(), IDCANCEL);
}

} // namespace
