// Deleting and changing devices: teardown, in-place rename, re-registration
// at the same place (plans included) and the panes reopened afterwards.
#include "devcfg_host.h"

#include "controls/onvif/onvif.h"

namespace {

using devcfgtest::JournalCalls;
using devcfgtest::PageTest;
using devcfgtest::Row;
using Dlg = CSettingDevInfoDlg;

// Deletes and changes devices through the page's buttons and checks that the device list, the
// recording plan, the device control registrations and the open panes stay in step. Rows are
// registered with the device control, selected as from the tree, edited on the form and then
// changed or deleted, often with the journal on; this list picks the calls of interest out of it.
// A rename keeps the registration, while a changed connection registers the device again in its
// old place and a timer reopens its pane. Further tests cover relay servers, which live in
// VssInfo.xml, and ONVIF cameras, which depend on a service address.
const std::vector<std::string> kModifyAuxCalls = {"CAuxPtzCtrl::AddDevice\t", "CAuxPtzCtrl::AddDeviceEx\t",
                                            "CAuxPtzCtrl::DelDevice\t", "CAuxPtzCtrl::WriteAUXStringEx\t"};

// The plan holds pointers straight into g_lstDevInfo. Whenever the page removes or replaces a row
// it must also update the plan, or the pointer is left to a row that no longer exists.
class ChangeTest : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        page->FillGroupCombo();
        AddRegistered(Row("Yard", "A", "Alpha", 1, "127.0.0.2"));
        // Gate stands between Alpha and Zulu so that a row put back at either end is noticed. Its
        // id equals its address, as for a device added by address.
        AddRegistered(Row("Yard", "127.0.0.3", "Gate", 1, "127.0.0.3", 554, 8091));
        AddRegistered(Row("Yard", "Z", "Zulu", 1, "127.0.0.4"));
        plan = new RecScheme;
        std::strcpy(plan->SchemeName, "P");
        for (DeviceInfo& d : g_lstDevInfo)
            plan->lstDev.push_back(&d);
        g_lstRecSchemeInfo.push_back(plan);
    }
    // Takes a copy, registers it and stores the id in it before the push, so the listed row
    // already carries its registration.
    void AddRegistered(DeviceInfo d)
    {
        d.AuxPtzId = g_pAuxPtzCtrl->AddDevice(d.IPAddr, d.PtzPort, d.LoginName, d.LoginPsw);
        d.pAuxPtzCtrl = g_pAuxPtzCtrl;
        g_lstDevInfo.push_back(d);
    }
    // Selects a row in the tree as the operator would.
    void Select(const char* name)
    {
        // The selection is a copy of the row. It keeps the old values while the page changes or
        // removes the listed one.
        g_SelDevInfo = *Find(name);
        page->DisplayDevInfo(&g_SelDevInfo);
    }
    // A click with the journal on. Tests that do not look at device control calls use Click
    // directly.
    void Press(UINT id)
    {
        qelmtest::ScopedEnv env("QELM2_JOURNAL", Journal().c_str());
        Click(id);
    }
    // Follows each plan pointer to its row, so it shows the name the device has now, not the one
    // it had when the plan was made.
    std::vector<std::string> PlanNames() const
    {
        std::vector<std::string> out;
        for (const DeviceInfo* d : plan->lstDev)
            out.emplace_back(d->DevName);
        return out;
    }
    RecScheme* plan = nullptr;
};

TEST_F(ChangeTest, DeleteTearsDownAndSaves)
{
    Select("Gate");
    // Read before the delete, because the row is gone when the journal is checked.
    const int id = Find("Gate")->AuxPtzId;
    Press(Dlg::IDC_BTN_DEV_DEL);
    EXPECT_EQ(LastMsg(), Str(610));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Zulu"}));
    EXPECT_EQ(PlanNames(), (std::vector<std::string>{"Alpha", "Zulu"}));
    // Exactly one call, with Gate's own id: the registrations of Alpha and Zulu must not be
    // touched.
    EXPECT_EQ(JournalCalls(Journal(), kModifyAuxCalls),
              std::vector<std::string>{"CAuxPtzCtrl::DelDevice\t" + std::to_string(id)});
    EXPECT_TRUE(host->Called("UnbindTvWallCamera 127.0.0.3"));
    EXPECT_TRUE(host->Called("TS_ReportDeviceState AA:BB:127.0.0.3 0 0"));
    EXPECT_TRUE(host->Called("ReloadDevTrees"));
    EXPECT_EQ(devcfgtest::ReadFile(DevInfoPath()).find(">Gate</DevName>"), std::string::npos);

    // The form still shows Gate, but the list has no such row any more, so the page answers 611
    // and not 610.
    Press(Dlg::IDC_BTN_DEV_DEL); // gone already
    EXPECT_EQ(LastMsg(), Str(611));
}

// The five stream rows share the id V. Deleting from any one of them has to remove them all, and
// each is reported with its own number, 1 to 5, where the single camera above was reported with 0.
TEST_F(ChangeTest, DeleteTakesEveryRowOfAVideoServer)
{
    for (int k = 1; k <= 5; ++k)
        AddRegistered(Row("Yard", "V", ("V-Stream" + std::to_string(k)).c_str(), 0, "127.0.0.7"));
    Select("V-Stream1");
    Press(Dlg::IDC_BTN_DEV_DEL);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Gate", "Zulu"}));
    for (int k = 1; k <= 5; ++k)
        EXPECT_TRUE(host->Called("TS_ReportDeviceState AA:BB:127.0.0.7 " + std::to_string(k) + " 0")) << k;
}

TEST_F(ChangeTest, ReRegisteringAVideoServerGivesItsFiveStreamRowsTheOldPlace)
{
    for (int k = 1; k <= 5; ++k)
        AddRegistered(Row("Yard", "127.0.0.7", ("V-Stream" + std::to_string(k)).c_str(), 0, "127.0.0.7"));
    // The plan gets only the second of the five rows, so the check at the end can tell whether the
    // position within the server was kept.
    plan->lstDev.push_back(Find("V-Stream2"));
    Select("V-Stream2");
    Type(Dlg::IDC_EDIT_VIDEOPORT, "8554");
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    std::vector<std::string> rows;
    for (int k = 1; k <= 5; ++k)
        rows.push_back("127.0.0.7-" + LoadResString(587 + k));
    std::vector<std::string> want = {"Alpha", "Gate", "Zulu"};
    want.insert(want.end(), rows.begin(), rows.end());
    EXPECT_EQ(Names(), want);
    // One edit on the second row's form must reach the other four as well, as they are streams of
    // the same server.
    for (const std::string& name : rows) {
        ASSERT_NE(Find(name.c_str()), nullptr) << name;
        EXPECT_EQ(Find(name.c_str())->VideoPort, 8554) << name;
    }
    EXPECT_STREQ(Find(rows[4].c_str())->Resolution, "cif");
    // The plan held the second row: it holds the new second row.
    EXPECT_EQ(PlanNames(), (std::vector<std::string>{"Alpha", "Gate", "Zulu", rows[1]}));
}

TEST_F(ChangeTest, DecoderOnTheTvWallCannotGo)
{
    AddRegistered(Row("Yard", "X", "Dec", 2));
    Select("Dec");
    host->decoderOnWall = true;
    // Both buttons must refuse with 634 while the wall uses the decoder, since a changed address
    // would replace its row just as a delete would remove it.
    for (UINT button : {Dlg::IDC_BTN_DEV_DEL, Dlg::IDC_BTN_DEV_MODIFY}) {
        ClearMsg();
        // An unchanged form makes the modify button do nothing and show nothing, so the address is
        // changed to get as far as the wall check.
        if (button == Dlg::IDC_BTN_DEV_MODIFY)
            Type(Dlg::IDC_EDIT_ADDR, "127.0.0.99");
        Click(button);
        EXPECT_EQ(LastMsg(), Str(634));
        EXPECT_NE(Find("Dec"), nullptr);
    }
}

TEST_F(ChangeTest, RenameInPlaceKeepsTheRegistration)
{
    // Together with watchPane this makes Gate look open in pane 3, so the rename also has to
    // update the pane's caption.
    Find("Gate")->WatchFlag = 1;
    host->watchPane = 3;
    Select("Gate");
    const int id = Find("Gate")->AuxPtzId;
    Type(Dlg::IDC_EDIT_DEVNAME, "Front");
    ChooseGroup("Default");
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    ASSERT_NE(Find("Front"), nullptr);
    EXPECT_EQ(Find("Front")->AuxPtzId, id);
    EXPECT_STREQ(Find("Front")->GroupName, "Default");
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Front", "Zulu"}));
    EXPECT_EQ(PlanNames(), (std::vector<std::string>{"Alpha", "Front", "Zulu"}));
    // The one device control call goes to the existing id. A DelDevice or AddDevice here would
    // mean that a mere rename had dropped the connection.
    EXPECT_EQ(JournalCalls(Journal(), kModifyAuxCalls),
              std::vector<std::string>{"CAuxPtzCtrl::WriteAUXStringEx\t" + std::to_string(id) +
                                       "\tSYSTEM_CONTROL_MESSAGE\t1012\t0\t"});
    EXPECT_TRUE(host->Called("RenamePaneDevice 3 Front"));
    EXPECT_TRUE(host->Called("SelectDevTreeItem Front"));
    EXPECT_TRUE(host->Called("TS_NotifyUpdateDeviceList"));

    ClearMsg();
    // The calls of the first rename are removed, so the empty list below shows that pressing the
    // button without a change reaches the host with nothing.
    host->calls.clear();
    Select("Front");
    Press(Dlg::IDC_BTN_DEV_MODIFY); // nothing changed
    EXPECT_EQ(LastMsg(), "");
    EXPECT_TRUE(host->calls.empty());

    // Another device already has this name, so the in-place rename is refused too.
    Type(Dlg::IDC_EDIT_DEVNAME, "Alpha");
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(1545));
}

TEST_F(ChangeTest, ReRegistrationTakesTheOldPlaceInListAndPlans)
{
    Find("Gate")->WatchFlag = 1;
    host->watchPane = 5;
    Select("Gate");
    const int oldId = Find("Gate")->AuxPtzId;
    Choose(Dlg::IDC_COMBO_STREAM, 1); // main stream: the connection changes
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Gate", "Zulu"}));
    const DeviceInfo* gate = Find("Gate");
    EXPECT_NE(gate->AuxPtzId, oldId);
    EXPECT_STREQ(gate->DevId, "127.0.0.3");
    EXPECT_STREQ(gate->Resolution, "");
    // The plan now points at the new row, in the old row's place.
    EXPECT_EQ(PlanNames(), (std::vector<std::string>{"Alpha", "Gate", "Zulu"}));
    // Compares the pointer as well as the names, as the new row has the same name as the old one.
    EXPECT_EQ(*std::next(plan->lstDev.begin()), gate);
    const auto calls = JournalCalls(Journal(), kModifyAuxCalls);
    // Delete first, then add. The two calls in this order show that the old registration ended
    // before the new one began.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "CAuxPtzCtrl::DelDevice\t" + std::to_string(oldId));
    // The prefix is 31 characters long: 22 for the call's name, a tab, and 8 for "127.0.0.".
    EXPECT_EQ(calls[1].substr(0, 31), "CAuxPtzCtrl::AddDevice\t127.0.0.");
    EXPECT_TRUE(host->Called("OnStopWatch Gate 1"));
    EXPECT_FALSE(host->Called("OnStopWatch Gate 0")); // stopped once, for the change

    // The pane reopens when the timer fires.
    ASSERT_EQ(page->ReopenPanes().size(), 1u);
    EXPECT_FALSE(host->Called("AddWatch 0 5 Gate 127.0.0.3"));
    // The timer message is sent by hand, so the test does not have to wait for it.
    page->SendMessage(WM_TIMER, Dlg::TIMER_REOPEN_PANES, 0);
    EXPECT_TRUE(host->Called("AddWatch 0 5 Gate 127.0.0.3"));
    EXPECT_TRUE(page->ReopenPanes().empty());
}

// Gate's id was its address, so a new address changes the id too. The waiting pane has to be
// reopened with the new name and id, as the old ones no longer find a row.
TEST_F(ChangeTest, NewAddressBecomesTheDeviceId)
{
    Find("Gate")->WatchFlag = 1;
    host->watchPane = 2;
    Select("Gate");
    Type(Dlg::IDC_EDIT_ADDR, "127.0.0.30");
    Type(Dlg::IDC_EDIT_DEVNAME, "Gate2");
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    ASSERT_NE(Find("Gate2"), nullptr);
    EXPECT_STREQ(Find("Gate2")->DevId, "127.0.0.30");
    EXPECT_STREQ(page->ShownDevice().DevName, "Gate2");
    page->SendMessage(WM_TIMER, Dlg::TIMER_REOPEN_PANES, 0);
    EXPECT_TRUE(host->Called("AddWatch 0 2 Gate2 127.0.0.30"));
}

// The pane that showed a device before a change of its port and log-in
// reopens on the device as it is now, not on the old row's stream.
TEST_F(ChangeTest, AReopenedPaneShowsTheDeviceAsItNowIs)
{
    for (int k = 1; k <= 5; ++k)
        AddRegistered(Row("Yard", "127.0.0.7", ("V-Stream" + std::to_string(k)).c_str(), 0, "127.0.0.7"));
    // A recorder with two channels: channel 0 is the row "Rec", the others are "Channel-1" and
    // "Channel-2", all with the same id and address.
    for (int ch = 0; ch <= 2; ++ch) {
        DeviceInfo c = Row("Yard", "127.0.0.8", ch ? ("Channel-" + std::to_string(ch)).c_str() : "Rec", 4, "127.0.0.8",
                           554, 555);
        c.CfgPort = 8000;
        c.CurNVRChannel = ch;
        AddRegistered(c);
    }
    struct Case {
        const char* label;
        const char* select;     // the device on the form
        const char* watched;    // its row a pane shows
        std::string name;       // typed in the name field
        std::string reopenedAs; // the row the pane shows after
        int channel;
    };
    // In the recorder case the form holds Rec while the pane shows Channel-2. Its values are
    // compared with Rec's row because the channel rows return only after the recorder has logged
    // in again.
    const Case cases[] = {
        {"camera", "Gate", "Gate", "Gate-B", "Gate-B", 0},
        {"video server", "V-Stream2", "V-Stream2", "V-Stream2", "127.0.0.7-" + LoadResString(589), 0},
        {"recorder channel", "Rec", "Channel-2", "Rec", "Rec", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Find(c.watched)->WatchFlag = 1;
        host->watchPane = 4;
        // Emptied on each pass, so that the count of one below refers to this case alone.
        host->reopened.clear();
        Select(c.select);
        Type(Dlg::IDC_EDIT_DEVNAME, c.name.c_str());
        // Port, login, password and stream all change at once, so a pane that reopened from the
        // old row would differ in each of them.
        Type(Dlg::IDC_EDIT_VIDEOPORT, "8554");
        Type(Dlg::IDC_EDIT_LOGIN, "op");
        Type(Dlg::IDC_EDIT_PSW, "pw2");
        Choose(Dlg::IDC_COMBO_STREAM, 1);
        Press(Dlg::IDC_BTN_DEV_MODIFY);
        ASSERT_EQ(LastMsg(), Str(614));
        page->SendMessage(WM_TIMER, Dlg::TIMER_REOPEN_PANES, 0);
        ASSERT_EQ(host->reopened.size(), 1u);
        const DeviceInfo& shown = host->reopened.front();
        // The row as it stands after the change. Ports, registration and event must come from it
        // and not from a copy made before.
        const DeviceInfo* now = Find(c.reopenedAs.c_str());
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(shown.VideoPort, 8554);
        EXPECT_STREQ(shown.LoginName, "op");
        EXPECT_STREQ(shown.LoginPsw, "pw2");
        EXPECT_EQ(shown.PtzPort, now->PtzPort);
        EXPECT_STREQ(shown.Resolution, now->Resolution);
        EXPECT_EQ(shown.AuxPtzId, now->AuxPtzId);
        EXPECT_EQ(shown.pRtspEvent1, now->pRtspEvent1);
        EXPECT_STREQ(shown.DevId, now->DevId);
        // The channel has to survive the change: 2 for the recorder's pane, 0 for the other two
        // cases.
        EXPECT_EQ(int(shown.CurNVRChannel), c.channel);
        // A recorder's channel row comes back by its own name once the
        // recorder has logged in again.
        EXPECT_STREQ(shown.DevName, c.channel ? c.watched : c.reopenedAs.c_str());
    }
}

// Only the PTZ port is edited, which still registers the device again. The type must come through
// as 5, and DovraNvr must stay 0.
TEST_F(ChangeTest, MultiChannelDecoderKeepsItsTypeUnlessTheChoiceChanged)
{
    AddRegistered(Row("Yard", "M", "Multi", 5, "127.0.0.6"));
    Select("Multi");
    EXPECT_EQ(Combo(Dlg::IDC_COMBO_DEVTYPE)->currentIndex(), 5);
    Type(Dlg::IDC_EDIT_PTZPORT, "9100"); // a connection change, type untouched
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    ASSERT_NE(Find("Multi"), nullptr);
    EXPECT_EQ(Find("Multi")->DevType, 5);
    EXPECT_EQ(Find("Multi")->DovraNvr, 0);
    EXPECT_EQ(Find("Multi")->PtzPort, 9100);
}

// Cancelling leaves the row at type 1. The form keeps the chosen type 4, so the second press only
// needs the other answer.
TEST_F(ChangeTest, TypeChangeAsksFirst)
{
    Select("Gate");
    Choose(Dlg::IDC_COMBO_DEVTYPE, 4);
    AnswerBox(IDCANCEL);
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(boxText, Str(629));
    EXPECT_EQ(Find("Gate")->DevType, 1);

    AnswerBox(IDOK);
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    ASSERT_NE(Find("Gate"), nullptr);
    EXPECT_EQ(Find("Gate")->DevType, 4);
    // The ports follow from the video port for this type: with Gate's 554, PTZ is 555 and
    // configuration 556. The old PTZ port 8091 is not kept.
    EXPECT_EQ(Find("Gate")->PtzPort, Find("Gate")->VideoPort + 1);
    EXPECT_EQ(Find("Gate")->CfgPort, 556);
}

TEST_F(ChangeTest, UntouchedPasswordKeepsTheStoredDigest)
{
    std::strcpy(g_szVendorNumber, "7");
    // An MD5 digest in hex is 32 characters, plus one for the terminating zero.
    char digest[33];
    Md5HexUpper("secret", digest);
    std::strcpy(Find("Gate")->LoginPsw, digest);
    struct Case {
        const char* typed; // nullptr: the field keeps the digest it shows
        const char* stored;
    };
    char other[33];
    Md5HexUpper("other", other);
    // The password field shows the stored digest. If it is left alone the digest must be stored as
    // it is, since hashing it again would give a password the device does not know; typed text is
    // hashed. The second pass works on the row the first one left.
    for (const Case& c : {Case{nullptr, digest}, Case{"other", other}}) {
        Select("Gate");
        EXPECT_EQ(Field(Dlg::IDC_EDIT_PSW), Find("Gate")->LoginPsw);
        if (c.typed)
            Type(Dlg::IDC_EDIT_PSW, c.typed);
        // The first pass stores 1, so the second has to use another value to count as a change.
        Type(Dlg::IDC_EDIT_PTZADDR, c.typed ? "2" : "1"); // forces a re-registration
        Click(Dlg::IDC_BTN_DEV_MODIFY);
        ASSERT_NE(Find("Gate"), nullptr);
        EXPECT_STREQ(Find("Gate")->LoginPsw, c.stored);
    }
}

TEST_F(ChangeTest, ChangeRefusals)
{
    struct Case {
        const char* label;
        const char* name;
        const char* addr;
        const char* vport;
        unsigned msg;
    };
    const Case cases[] = {
        {"no address", "Gate", "", "554", 613},
        {"no video port", "Gate", "127.0.0.3", "", 613},
        {"hash", "Ga#te", "127.0.0.9", "554", 630},
        {"other device's name", "Alpha", "127.0.0.9", "554", 1545},
        {"other device's address", "Gate", "127.0.0.2", "554", 1545},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Loads Gate again on each pass, so nothing typed for the previous case is carried over.
        Select("Gate");
        Type(Dlg::IDC_EDIT_DEVNAME, c.name);
        Type(Dlg::IDC_EDIT_ADDR, c.addr);
        Type(Dlg::IDC_EDIT_VIDEOPORT, c.vport);
        Click(Dlg::IDC_BTN_DEV_MODIFY);
        EXPECT_EQ(LastMsg(), Str(c.msg));
        EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Gate", "Zulu"}));
    }
    // With no device on the form there is nothing to change, and the page says so with 612.
    page->DisplayDevInfo(nullptr);
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(612));
}

TEST_F(ChangeTest, RelayServerRenameIsWrittenToVssInfo)
{
    const std::string path = dir.filePath("VssInfo.xml").toStdString();
    // Starts from an empty list, so a name found in the file later was put there by the page.
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<VssList />\n";
    Qelm2Node s;
    std::strcpy(s.DevName, "Parent");
    std::strcpy(s.IPAddr, "127.0.0.1");
    std::strcpy(s.LoginName, "op");
    s.nPort = 8899;
    s.LoginId = 9;
    g_lstRelayServer.push_back(s);
    // Relay servers are kept in a list of their own and shown by name, not through the device
    // selection, which the next line empties.
    page->DisplayVssInfo("Parent");
    g_SelDevInfo = DeviceInfo{};
    Type(Dlg::IDC_EDIT_DEVNAME, "Upstream");
    AnswerBox(IDOK); // the type differs from the empty selection
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    EXPECT_STREQ(g_lstRelayServer.front().DevName, "Upstream");
    EXPECT_NE(devcfgtest::ReadFile(path).find("DevName=\"Upstream\""), std::string::npos);

    // Delete: logged out, erased and written.
    page->DisplayVssInfo("Upstream");
    Click(Dlg::IDC_BTN_DEV_DEL);
    EXPECT_EQ(LastMsg(), Str(610));
    EXPECT_TRUE(g_lstRelayServer.empty());
    EXPECT_EQ(devcfgtest::ReadFile(path).find("Upstream"), std::string::npos);
}

// A server whose login is retried is in no list the page shows: it stays in
// the file while others are saved, and deleting it ends its retries.
TEST_F(ChangeTest, APendingRelayServerIsKeptInVssInfoAndItsDeleteEndsItsRetries)
{
    const std::string path = dir.filePath("VssInfo.xml").toStdString();
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<VssList />\n";
    Qelm2Node down;
    std::strcpy(down.DevName, "Down");
    std::strcpy(down.IPAddr, "127.0.0.9");
    std::strcpy(down.LoginName, "op");
    down.nPort = 8899;
    // The pending server is held by the host and not in g_lstRelayServer, so saving has to gather
    // entries from both places.
    host->pendingRelay.push_back(down);
    Qelm2Node up = down;
    std::strcpy(up.DevName, "Up");
    std::strcpy(up.IPAddr, "127.0.0.8");
    up.LoginId = 9;
    g_lstRelayServer.push_back(up);
    page->SaveVssInfo();
    const std::string saved = devcfgtest::ReadFile(path);
    EXPECT_NE(saved.find("DevName=\"Up\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("DevName=\"Down\" IPAddr=\"127.0.0.9\""), std::string::npos) << saved;

    // Another name or port at that address is not the pending server.
    struct Case {
        const char* name;
        const char* port;
        bool gone;
    };
    // Name, address and port must all agree. "Other" and port 8898 leave the server waiting, and
    // only "Down" with 8899 removes it.
    for (const Case& c : {Case{"Other", "8899", false}, Case{"Down", "8898", false}, Case{"Down", "8899", true}}) {
        SCOPED_TRACE(std::string(c.name) + ":" + c.port);
        // The form is filled by hand because a pending server cannot be picked from a list. Choice
        // 3 is the relay server type.
        Choose(Dlg::IDC_COMBO_DEVTYPE, 3);
        Type(Dlg::IDC_EDIT_DEVNAME, c.name);
        Type(Dlg::IDC_EDIT_ADDR, "127.0.0.9");
        Type(Dlg::IDC_EDIT_VIDEOPORT, c.port);
        Click(Dlg::IDC_BTN_DEV_DEL);
        EXPECT_EQ(host->pendingRelay.empty(), c.gone);
    }
    EXPECT_EQ(LastMsg(), Str(610));
    // Deleting the pending server must leave the connected one alone, both in the list and in the
    // file.
    EXPECT_EQ(g_lstRelayServer.size(), 1u);
    const std::string after = devcfgtest::ReadFile(path);
    EXPECT_EQ(after.find("Down"), std::string::npos) << after;
    EXPECT_NE(after.find("DevName=\"Up\""), std::string::npos) << after;
}

} // namespace

namespace {

// The stored service address names the old host, .20, so it cannot be kept at .21. With no answer
// to the new query it stays empty, and the old entry leaves supervision.
TEST_F(ChangeTest, OnvifCameraAtANewAddressAsksForItsServiceAddressAgain)
{
    DeviceInfo cam = Row("Yard", "127.0.0.20", "Door", 1, "127.0.0.20");
    cam.OnvifDev = 1;
    std::strcpy(cam.OnvifSerAddr, "http://127.0.0.20/onvif/device_service");
    g_lstDevInfo.push_back(cam);
    OVF_SetProbeTarget("127.0.0.1:9"); // nobody answers the new address
    OVF_SetSearchWaitMs(100);
    Select("Door");
    Click(Dlg::IDC_RADIO_LOCAL); // the address field is editable for the change
    Type(Dlg::IDC_EDIT_ADDR, "127.0.0.21");
    Click(Dlg::IDC_BTN_DEV_MODIFY);
    // The query still needs the probe target, so it must end before the target is reset.
    page->JoinOnvifQueries();
    OVF_SetProbeTarget("");
    ASSERT_NE(Find("Door"), nullptr);
    EXPECT_STREQ(Find("Door")->IPAddr, "127.0.0.21");
    EXPECT_EQ(Find("Door")->OnvifDev, 1);
    EXPECT_GT(Find("Door")->AuxPtzId, 0);  // registered again with the device control
    EXPECT_STREQ(Find("Door")->OnvifSerAddr, "");
    EXPECT_TRUE(host->Called("RemoveOnvifDevice http://127.0.0.20/onvif/device_service"));
    EXPECT_TRUE(host->onvifEntries.empty()); // not supervised at the old service address
}

TEST_F(ChangeTest, OnvifCameraOnANewPortIsRegisteredThereAndARenameStaysInPlace)
{
    // Both port fields of the row are 0. The camera's real port, 8090, is found only in its
    // service address.
    DeviceInfo cam = Row("Yard", "127.0.0.20", "Door", 1, "127.0.0.20", 0, 0);
    cam.OnvifDev = 1;
    std::strcpy(cam.OnvifSerAddr, "http://127.0.0.20:8090/onvif/device_service");
    AddRegistered(cam);
    Select("Gate"); // the port fields show Gate's, which the camera does not use
    Select("Door");
    // The address field is built from the service address, host and port together. Gate's 554 and
    // 8091, left in the port fields, must not count as a change when the camera is renamed.
    EXPECT_EQ(Field(Dlg::IDC_EDIT_ADDR), "127.0.0.20:8090");

    const int id = Find("Door")->AuxPtzId;
    Type(Dlg::IDC_EDIT_DEVNAME, "Porch");
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    ASSERT_NE(Find("Porch"), nullptr);
    EXPECT_EQ(Find("Porch")->AuxPtzId, id); // the same registration
    EXPECT_FALSE(host->Called("RemoveOnvifDevice http://127.0.0.20:8090/onvif/device_service"));
    for (const std::string& call : JournalCalls(Journal(), kModifyAuxCalls))
        EXPECT_EQ(call.find("CAuxPtzCtrl::DelDevice"), std::string::npos) << call;

    ClearMsg();
    Select("Porch");
    // Only the port differs, from 8090 to 8091, yet this is a changed connection and no longer a
    // rename.
    Type(Dlg::IDC_EDIT_ADDR, "127.0.0.20:8091");
    Press(Dlg::IDC_BTN_DEV_MODIFY);
    EXPECT_EQ(LastMsg(), Str(614));
    ASSERT_NE(Find("Porch"), nullptr);
    // Nobody is asked this time: the known address gets the new port and keeps its path.
    EXPECT_STREQ(Find("Porch")->OnvifSerAddr, "http://127.0.0.20:8091/onvif/device_service");
    const auto calls = JournalCalls(Journal(), kModifyAuxCalls);
    const std::vector<std::string> moved = {"CAuxPtzCtrl::DelDevice\t" + std::to_string(id),
                                            "CAuxPtzCtrl::AddDevice\t127.0.0.20\t8091\t"};
    // Looks for the start of each call anywhere in the journal, as the log-in follows the port and
    // the journal may also hold calls from the rename.
    for (const std::string& want : moved)
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                                [&](const std::string& c) { return c.rfind(want, 0) == 0; }))
            << want;
    EXPECT_GT(Find("Porch")->AuxPtzId, 0);
    EXPECT_TRUE(host->Called("RemoveOnvifDevice http://127.0.0.20:8090/onvif/device_service"));
    // Exactly one entry, at the new port. A second one would mean that the camera was supervised
    // twice.
    EXPECT_EQ(host->onvifEntries, std::vector<std::string>{"127.0.0.20 http://127.0.0.20:8091/onvif/device_service"});
}

} // namespace
