// The relay server's handlers: names and rows, the login check, the device
// list, PTZ texts and the record searches, driven through the library's
// delivery and read back from the journal of its calls.
#include "relay_test_util.h"

#include "controls/control_registry.h"
#include "devices/device_services.h"
#include "mainwnd/login_globals.h"
#include "media/control_wrappers.h"

#include <cstring>

namespace relaytest {
// MFC dispatches through this table: a WM_TS_LOGIN_CHECK sent to a CServerHost window reaches
// OnLoginCheck only because of this entry. Without it the message falls through to CWnd's default
// handling and the handler never runs.
BEGIN_MESSAGE_MAP(CServerHost, CWnd)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &CServerHost::OnLoginCheck)
END_MESSAGE_MAP()
} // namespace relaytest

using namespace relaytest;

namespace {

// Builds a device row with the same text in both name arguments. The defaults give an online row
// with nvrChannel 0; on a type 4 row that 0 marks the NVR itself, while 1 and up name a channel
// behind it. Online is set afterwards because the helper takes no such argument.
DeviceInfo Row(const char* name, int type, const char* ip, int online = 1, int nvrChannel = 0)
{
    DeviceInfo d = pbtest::Device(name, name, type, ip, nvrChannel);
    d.Online = online;
    return d;
}

} // namespace

TEST(RelayNames, SplitRelayName)
{
    struct Case {
        const char* name;
        bool ok;
        const char* mac;
        const char* addr;
    } cases[] = {
        {"02-00-00-00-00-01:10.0.0.5", true, "02-00-00-00-00-01", "10.0.0.5"},
        {"mac:host:8000", true, "mac", "host:8000"}, // the first ':' splits
        {"mac:", true, "mac", ""},
        {":10.0.0.5", false, "", ""},
        {"no-colon", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        // Both buffers start with a marker, so a refused name can be seen to leave the MAC buffer
        // as it was. The address buffer is compared only after a successful split.
        char mac[40] = "x", addr[40] = "y";
        EXPECT_EQ(relaysrv::SplitRelayName(c.name, mac, sizeof mac, addr, sizeof addr), c.ok) << c.name;
        if (c.ok) {
            EXPECT_STREQ(mac, c.mac) << c.name;
            EXPECT_STREQ(addr, c.addr) << c.name;
        } else {
            EXPECT_STREQ(mac, "x") << c.name;
        }
    }
    // Four bytes cannot hold the eight characters of "long-mac" and a terminator, and the split
    // must fail rather than hand back a shortened MAC. The next call has a well-formed name but no
    // MAC buffer at all, which fails too.
    char small[4];
    char addr[40];
    EXPECT_FALSE(relaysrv::SplitRelayName("long-mac:1.2.3.4", small, sizeof small, addr, sizeof addr));
    EXPECT_FALSE(relaysrv::SplitRelayName("m:a", nullptr, 0, addr, sizeof addr));
}

// The lookup goes by address, channel and whether the row must be online. AddDevice returns the
// row inside the list, so the checks compare pointers and prove which of several rows with one
// address was picked.
TEST(RelayNames, FindRelayTargetTakesTheServingRow)
{
    pbtest::ListsGuard lists;
    lists.AddDevice(Row("NVR-A", 4, "10.0.0.9"));                 // the NVR's own row: never
    DeviceInfo* ch2 = lists.AddDevice(Row("Channel-2", 4, "10.0.0.9", 1, 2));
    DeviceInfo* ch3off = lists.AddDevice(Row("Channel-3", 4, "10.0.0.9", 0, 3));
    // Two type 0 rows share an address and carry no nvrChannel. What tells them apart is the digit
    // that ends the name: "DVS-Stream4" is channel 4.
    DeviceInfo* dvs1 = lists.AddDevice(Row("DVS-Stream1", 0, "10.0.0.7"));
    DeviceInfo* dvs4 = lists.AddDevice(Row("DVS-Stream4", 0, "10.0.0.7"));
    DeviceInfo* ipc = lists.AddDevice(Row("Cam", 1, "10.0.0.3"));

    EXPECT_EQ(relaysrv::RowChannel(*ch2), 2);
    EXPECT_EQ(relaysrv::RowChannel(*dvs4), 4); // the trailing digit on both sides
    EXPECT_EQ(relaysrv::RowChannel(*ipc), 0);

    // The last argument asks for online rows only. Channel 3 is offline, so it is found with false
    // and gives null with true. Channel 0 at the NVR's address matches nothing even with false,
    // which keeps the NVR's own row from being served.
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.9", 2, true), ch2);
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.9", 3, false), ch3off);
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.9", 3, true), nullptr);
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.9", 0, false), nullptr);
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.7", 1, true), dvs1);
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.7", 4, true), dvs4);
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.3", 7, true), ipc); // single-channel: any channel
    EXPECT_EQ(relaysrv::FindRelayTarget("10.0.0.4", 0, true), nullptr);

    // A relay name resolves only when its MAC equals the one set here, so the same address under
    // another MAC finds no row. Channel 0 is enough in these calls because the camera's row takes
    // any channel.
    relaysrv::SetLocalMac("02-00-00-00-00-01");
    EXPECT_EQ(relaysrv::RowOfRelayName("02-00-00-00-00-01:10.0.0.3", 0, true), ipc);
    EXPECT_EQ(relaysrv::RowOfRelayName("02-00-00-00-00-99:10.0.0.3", 0, true), nullptr); // one hop only
    relaysrv::SetLocalMac("");
    EXPECT_EQ(relaysrv::RowOfRelayName(":10.0.0.3", 0, true), nullptr); // no MAC here: no name splits
}

// Year comes first, '-' and '/' both separate the date, single digits are accepted and missing
// seconds read as 0. Month 13, hour 24 and text after the seconds are refused, so a value is never
// rolled over into the next year or day.
TEST(RelayNames, RequestTimesAreTheCanonicalText)
{
    struct Case {
        const char* text;
        bool ok;
        int y, mo, d, h, mi, s;
    } cases[] = {
        {"2026-12-11 23:05:09", true, 2026, 12, 11, 23, 5, 9},
        {"2026/1/2 3:04:05", true, 2026, 1, 2, 3, 4, 5},
        {"2026-12-11 23:05", true, 2026, 12, 11, 23, 5, 0},
        {"11.12.2026 23:05:09", false, 0, 0, 0, 0, 0, 0},
        {"2026-13-01 00:00:00", false, 0, 0, 0, 0, 0, 0},
        {"2026-12-11 24:00:00", false, 0, 0, 0, 0, 0, 0},
        {"2026-12-11 23:05:09 trailing", false, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The text is copied into a 30-byte array because the parser takes the field together with
        // its size, as it would a fixed-size field of a record.
        char field[30] = {};
        std::snprintf(field, sizeof field, "%s", c.text);
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        EXPECT_EQ(relaysrv::ParseRequestTime(field, sizeof field, &y, &mo, &d, &h, &mi, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s}))
                << c.text;
        }
    }
    // Thirty nines with no terminator: the parser has to stop at the size it was given and refuse,
    // since running on to look for a zero byte would read past the array.
    char unterminated[30];
    std::memset(unterminated, '9', sizeof unterminated);
    int v[6];
    EXPECT_FALSE(relaysrv::ParseRequestTime(unterminated, sizeof unterminated, v, v + 1, v + 2, v + 3, v + 4, v + 5));
}

TEST_F(RelayServerTest, LoginCheck)
{
    // These globals are what the handler compares a request with. They are set in one letter case
    // and asked for in others, so the cases show that neither the user name nor the hex digest is
    // case-sensitive. An answer of 0 accepts and 1 refuses.
    std::snprintf(g_szLoginUser, sizeof g_szLoginUser, "%s", "Admin");
    std::snprintf(g_szLoginPsw, sizeof g_szLoginPsw, "%s", "21232F297A57A5A743894A0E4A801FC3");
    struct Case {
        const char* user;
        const char* digest;
        int answer;
    } cases[] = {
        {"admin", "21232f297a57a5a743894a0e4a801fc3", 0},
        {"ADMIN", "21232F297A57A5A743894A0E4A801FC3", 0},
        {"admin", "00000000000000000000000000000000", 1},
        {"guest", "21232F297A57A5A743894A0E4A801FC3", 1},
        {"", "", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qelm::ts::AskLoginCheck(c.user, c.digest), c.answer) << c.user << " " << c.digest;

    // Below a cascaded server this client accepts nobody.
    std::list<RelayDevItem> parentList(1);
    parentList.front().Type = 3;
    Qelm2Node server;
    server.LoginId = 4;
    server.pDevList = &parentList;
    // The node is copied into the global list, but its pDevList still points at the local
    // parentList. That is why changing ParentIndex below takes effect without adding the server
    // again, and why the list must be emptied before parentList goes out of scope.
    g_lstRelayServer.push_back(server);
    EXPECT_EQ(qelm::ts::AskLoginCheck("admin", "21232F297A57A5A743894A0E4A801FC3"), 1);
    parentList.front().ParentIndex = 2; // not at the top level: accepted again
    EXPECT_EQ(qelm::ts::AskLoginCheck("admin", "21232F297A57A5A743894A0E4A801FC3"), 0);
    g_lstRelayServer.clear();
    g_szLoginUser[0] = g_szLoginPsw[0] = 0;
    EXPECT_EQ(qelm::ts::AskLoginCheck("", ""), 1); // nobody logged in here
}

TEST_F(RelayServerTest, DeviceListRenumbersParentsAndLeavesOutWhatItCannotServe)
{
    Pump(10);
    EXPECT_EQ(relaysrv::AnswerDeviceList(7), 0); // nothing at all: a zero count
    auto rsp = Calls("TS_RspDeviceList");
    ASSERT_EQ(rsp.size(), 1u);
    // The journal holds the result, the handle of the request, the record pointer and the count.
    // An empty list still gets a reply, with a null pointer written as "0".
    EXPECT_EQ(rsp[0], (std::vector<std::string>{"0", "7", "0", "0"}));

    DeviceInfo cam = Row("Cam", 1, "10.0.0.3");
    cam.RecFlag = 1;
    std::snprintf(cam.DefRes, sizeof cam.DefRes, "%s", "cif");
    std::snprintf(cam.DevSN, sizeof cam.DevSN, "%s", "SN-1");
    lists.AddDevice(cam);
    // This row and the next are left out of the list because of their types, 2 and 5, and LongName
    // because its host does not fit a relay name. Being offline is no reason to leave a row out:
    // Off stays in with State 0.
    lists.AddDevice(Row("Decoder", 2, "10.0.0.20"));
    lists.AddDevice(Row("Wall", 5, "10.0.0.21"));
    lists.AddDevice(Row("Off", 1, "10.0.0.4", 0));
    lists.AddDevice(Row("LongName", 1, "a-host-name-far-too-long-for-a-relay-name.example"));

    // A parent's list: A(1) > S(2, a server) > B(5); C(9) under a parent
    // that does not exist is not reached.
    std::list<RelayDevItem> parent(4);
    // Fills one entry of the parent's list. Index and ParentIndex use the parent's own numbering,
    // where 0 as a parent means the top level.
    auto set = [](RelayDevItem& i, int type, const char* name, int idx, int par) {
        i.Type = type;
        std::snprintf(i.DevName, sizeof i.DevName, "%s", name);
        std::snprintf(i.Ip, sizeof i.Ip, "%s", "10.9.9.9");
        std::snprintf(i.Mac, sizeof i.Mac, "%s", "02-00-00-00-00-07");
        i.Index = idx;
        i.ParentIndex = par;
    };
    auto it = parent.begin();
    set(*it++, 1, "A", 1, 0);
    set(*it++, 3, "S", 2, 0);
    set(*it++, 1, "B", 5, 2);
    set(*it++, 1, "C", 9, 8);
    Qelm2Node server;
    std::snprintf(server.DevName, sizeof server.DevName, "%s", "Parent");
    std::snprintf(server.IPAddr, sizeof server.IPAddr, "%s", "127.0.0.5");
    server.pDevList = &parent;
    g_lstRelayServer.push_back(server);

    const std::vector<RelayDevRecord> items = relaysrv::BuildDeviceList();
    // The built records are a separate vector, so the global list can be emptied at once. A
    // failing ASSERT below returns from the test early and would otherwise leave a pointer to the
    // destroyed parent list behind.
    g_lstRelayServer.clear();
    // Indexes are given out afresh: own rows take 1 and 2, the server 3, then its devices follow.
    // A had parent 0 and now hangs under 3; S was 2 and becomes 5, so B, whose parent was 2, gets
    // parent 5 and index 6. Cam, online with RecFlag 1, has State 3.
    struct Want {
        int type;
        const char* name;
        int parent, index, state, second;
    } want[] = {
        {1, "Cam", 0, 1, 3, 0}, {1, "Off", 0, 2, 0, 1}, {3, "Parent", 0, 3, 0, 0},
        {1, "A", 3, 4, 0, 0},   {3, "S", 3, 5, 0, 0},   {1, "B", 5, 6, 0, 0},
    };
    // This has to stop the test, since the loop indexes want by the position in items and a longer
    // list would read past its end.
    ASSERT_EQ(items.size(), std::size(want));
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].DevType, want[i].type) << i;
        EXPECT_STREQ(items[i].DevName, want[i].name) << i;
        EXPECT_EQ(items[i].ParentIndex, want[i].parent) << i;
        EXPECT_EQ(items[i].Index, want[i].index) << i;
        EXPECT_EQ(items[i].State, want[i].state) << i;
        if (i < 2) {
            EXPECT_EQ(items[i].SecondStream, want[i].second) << i;
        }
    }
    // Own rows carry this client's MAC, which lets a remote client form their relay names. The
    // server's row has its address but no MAC.
    EXPECT_STREQ(items[0].Mac, kMac);
    EXPECT_STREQ(items[0].Ip, "10.0.0.3");
    EXPECT_STREQ(items[0].DevSN, "SN-1");
    EXPECT_STREQ(items[2].Ip, "127.0.0.5");
    EXPECT_STREQ(items[2].Mac, "");

    // The request through the library: the count is what was filled.
    ClearJournal();
    // The server list is empty by now, so the count is 2: Cam and Off.
    Deliver(WM_TS_DEVLIST_REQ, nullptr, 12);
    rsp = Calls("TS_RspDeviceList");
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0], (std::vector<std::string>{"0", "12", "ptr", "2"}));
}

// --- PTZ ---------------------------------------------------------------------------------

class RelayPtzTest : public RelayServerTest {
public:
    void SetUp() override
    {
        RelayServerTest::SetUp();
        qelm::RegisterStandInFactories();
        // The factories and the control class are put in place before CreateDispatch creates the
        // control. If that fails, the ASSERT ends the set-up, as no PTZ text could be journaled
        // without it.
        qelm::EnableControlClass(qelm::kClsidAuxPtz);
        ASSERT_TRUE(ctrl.CreateDispatch());
    }
    // Ties a row to the fixture's single PTZ control. The id goes out as the first argument of
    // PtzControl, so the journal tells which row a text was meant for.
    DeviceInfo* Add(DeviceInfo d, int auxId)
    {
        d.AuxPtzId = auxId;
        d.pAuxPtzCtrl = &ctrl;
        return lists.AddDevice(d);
    }
    // Joins the id and the text of each PtzControl call as "41|<xml>...". Comparing the whole
    // vector then also fails on an extra or a missing call.
    std::vector<std::string> Texts()
    {
        std::vector<std::string> out;
        for (const auto& c : Calls("CAuxPtzCtrl::PtzControl"))
            out.push_back(c.at(0) + "|" + c.at(1));
        return out;
    }
    CAuxPtzCtrl ctrl;
};

TEST_F(RelayPtzTest, DirectionAndFunctionTextsAreByteExact)
{
    Add(Row("Cam", 1, "10.0.0.3"), 41);
    // The tabs and spaces are part of the expected bytes and differ from one command to another,
    // so they must not be tidied. Speeds 3 and 5 appear for codes 1 and 16 but not for stop. Code
    // 17 has no command, yet the control is still called, with an empty text.
    struct Case {
        int code;
        const char* text;
    } dirs[] = {
        {1, "<xml>\t\t\t\t\t\t\t\t   <cmd>up</cmd>\t\t\t\t\t\t\t\t   <panspeed>3</panspeed>\t\t\t\t\t\t\t\t   "
            "<tiltspeed>5</tiltspeed>\t\t\t\t\t\t\t\t   </xml>"},
        {9, "<xml>\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t  </xml>"},
        {16, "<xml>\t\t\t\t\t\t\t\t\t\t <cmd>auto</cmd>\t\t\t\t\t\t\t\t\t\t <panspeed>3</panspeed>\t\t\t\t\t\t\t\t\t\t "
             "<tiltspeed>5</tiltspeed>\t\t\t\t\t\t\t\t\t\t </xml>"},
        {17, ""},
    };
    for (const Case& c : dirs) {
        ClearJournal();
        // Each delivery takes a new record, and the test does not touch or free it after Deliver.
        // No channel is set: a type 1 row serves any.
        auto* r = Record<TsPtzRequest>("10.0.0.3");
        r->nCode = c.code;
        r->nPanSpeed = 3;
        r->nTiltSpeed = 5;
        Deliver(WM_TS_PTZ, r, 1);
        EXPECT_EQ(Texts(), std::vector<std::string>{std::string("41|") + c.text}) << c.code;
    }
    // The same rule holds for the function codes: 37 is answered with a command, while 38 gives
    // one call with an empty text.
    struct Adv {
        int code;
        const char* text;
    } advs[] = {
        {1, "<xml>\t\t\t\t\t\t  <cmd>BLCOff</cmd>\t\t\t\t\t\t  </xml>"},
        {28, "<xml>\t\t\t\t\t\t\t  <cmd>ScanOn</cmd>\t\t\t\t\t\t\t  </xml>"},
        {37, "<xml>\t\t\t\t\t\t  <cmd>Wiper2Off</cmd>\t\t\t\t\t\t  </xml>"},
        {38, ""},
    };
    for (const Adv& c : advs) {
        ClearJournal();
        auto* r = Record<TsPtzAdvanceRequest>("10.0.0.3");
        r->nCode = c.code;
        Deliver(WM_TS_PTZ_ADVANCE, r, 1);
        EXPECT_EQ(Texts(), std::vector<std::string>{std::string("41|") + c.text}) << c.code;
    }
    ClearJournal();
    Deliver(WM_TS_PRESET_LIST_REQ, Record<TsNameRecord>("10.0.0.3"), 1);
    EXPECT_EQ(Texts(), std::vector<std::string>{"41|<xml>\n<cmd>GetPresetList</cmd>\n</xml>"});
}

TEST_F(RelayPtzTest, PresetsReachTheNvrChannelAndOversizedTextsAreDropped)
{
    Add(Row("NVR", 4, "10.0.0.9"), 50);
    // Both rows have the same address and id, so the channel shows only in the text. Request
    // channel 3 is sent as channelid 2, because the number in the prefix counts from 0.
    Add(Row("Channel-3", 4, "10.0.0.9", 1, 3), 50);
    auto* r = Record<TsPresetRecord>("10.0.0.9");
    r->nChannel = 3;
    std::strcpy(r->szText, "<xml><cmd>gotopreset</cmd><preset>4</preset></xml>");
    Deliver(WM_TS_PRESET, r, 1);
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "50|<channelid>2</channelid>\n<xml><cmd>gotopreset</cmd><preset>4</preset></xml>"});

    // A text that fills the record: with the channel prefix it cannot go whole.
    ClearJournal();
    r = Record<TsPresetRecord>("10.0.0.9");
    r->nChannel = 3;
    std::memset(r->szText, 'x', sizeof r->szText); // not even terminated
    Deliver(WM_TS_PRESET, r, 1);
    EXPECT_TRUE(Texts().empty());

    // Another client's MAC, an unknown address: nothing is sent.
    ClearJournal();
    // This name is written by hand because it needs a MAC other than the local one. The request
    // after it has a name with an address no row has, and the one check at the end covers both.
    r = qelm::ts::NewRecord<TsPresetRecord>();
    std::strcpy(r->szName, "02-00-00-00-00-99:10.0.0.9");
    r->nChannel = 3;
    std::strcpy(r->szText, "<xml/>");
    Deliver(WM_TS_PRESET, r, 1);
    auto* p = Record<TsPtzRequest>("10.0.0.77");
    p->nCode = 1;
    Deliver(WM_TS_PTZ, p, 1);
    EXPECT_TRUE(Texts().empty());
}

// --- record search --------------------------------------------------------------------------

class RelaySearchTest : public RelayServerTest {
public:
    // The base set-up runs first because storage is placed under its root. cam points at the row
    // inside the list, and the plan ties that row to the storage folder the searches look through.
    void SetUp() override
    {
        RelayServerTest::SetUp();
        storage = root + "/store";
        cam = lists.AddDevice(Row("Cam", 1, "10.0.0.3"));
        lists.AddPlan("plan", {storage}, {cam});
    }
    std::string Folder(const char* kind, int y, int m, int d)
    {
        return pbtest::RecFolder(storage, *cam, kind, y, m, d);
    }
    // Sends one search for the camera. The defaults for media and stream do not narrow the result,
    // so a test names only what it wants to filter by. Peer 77 and handle 9 are fixed so that the
    // answer can be matched to the request.
    void Search(const char* start, const char* end, int media = 2, int kind = 1, int stream = 2)
    {
        auto* r = Record<TsSearchRequest>("10.0.0.3");
        std::snprintf(r->szStart, sizeof r->szStart, "%s", start);
        std::snprintf(r->szEnd, sizeof r->szEnd, "%s", end);
        r->nSource = 1;
        r->nMedia = media;
        r->nKind = kind;
        r->nStream = stream;
        r->llMinSize = -2;
        r->llMaxSize = -1;
        r->nPeer = 77;
        Deliver(WM_TS_SEARCH, r, 9);
    }
    std::string storage;
    DeviceInfo* cam = nullptr;
};

TEST_F(RelaySearchTest, SpanOverDaysReturnsAviAndMp4FilesInTheWindowByTheSameRules)
{
    const std::string d1 = Folder("Schedule", 2026, 3, 1), d2 = Folder("Motion", 2026, 3, 2),
                      d3 = Folder("Schedule", 2026, 3, 3);
    // The start time in the file name decides, not the folder's day: 22:59:59 on the first day
    // misses a window that opens at 23:00, and 00:59:59 on the third is inside one that closes at
    // 01:00. The sizes differ among the finished files, so each shows up in the answer by its own
    // number.
    pbtest::WriteBytes(d1 + "225959-vv-1.mp4", 10);  // before 23:00: out
    pbtest::WriteBytes(d1 + "230500-vv-1.avi", 11);
    pbtest::WriteBytes(d2 + "120000-av-2.avi", 12);
    pbtest::WriteBytes(d2 + "120100-av-1.mp4", 13);  // an MP4 plan's recording
    pbtest::WriteBytes(d2 + "120200-av-1.avi.tmp", 14); // still being written
    pbtest::WriteBytes(d2 + "120300-vv-2.mp4.tmp", 14);
    pbtest::WriteBytes(d2 + "120400-vv-2.mp4", 17);
    pbtest::WriteBytes(d3 + "005959-vv-1.mp4", 15);
    pbtest::WriteBytes(d3 + "010001-vv-1.avi", 16);  // after 01:00: out
    // The answer is one string of "path?size|" entries in order of time, with AVI and MP4 files
    // mixed and the Motion folder included.
    const std::string all = d1 + "230500-vv-1.avi?11|" + d2 + "120000-av-2.avi?12|" + d2 + "120100-av-1.mp4?13|" +
                            d2 + "120400-vv-2.mp4?17|" + d3 + "005959-vv-1.mp4?15|";
    struct Case {
        int media;
        int stream;
        const char* what;
        std::string text;
        int count;
    } cases[] = {
        {2, 2, "any", all, 5},
        {3, 2, "video only: no \"-av\"", d1 + "230500-vv-1.avi?11|" + d2 + "120400-vv-2.mp4?17|" + d3 +
                                              "005959-vv-1.mp4?15|", 3},
        {2, 0, "sub-stream: names ending in 2", d2 + "120000-av-2.avi?12|" + d2 + "120400-vv-2.mp4?17|", 2},
        {2, 1, "main stream: names ending in 1", d1 + "230500-vv-1.avi?11|" + d2 + "120100-av-1.mp4?13|" + d3 +
                                                   "005959-vv-1.mp4?15|", 3},
    };
    for (const Case& c : cases) {
        ClearJournal();
        Search("2026-03-01 23:00:00", "2026-03-03 01:00:00", c.media, 1, c.stream);
        const auto rsp = Calls("TS_RspReplaySearch");
        // Exactly one answer is required before rsp[0] is read. It carries the result, the peer
        // and the handle first, then the number of files at 6 and their text at 7.
        ASSERT_EQ(rsp.size(), 1u) << c.what;
        EXPECT_EQ(rsp[0].at(0), "0") << c.what;
        EXPECT_EQ(rsp[0].at(1), "77");
        EXPECT_EQ(rsp[0].at(2), "9");
        EXPECT_EQ(rsp[0].at(6), std::to_string(c.count)) << c.what;
        EXPECT_EQ(rsp[0].at(7), c.text) << c.what;
    }
}

TEST_F(RelaySearchTest, BadRequestsAreAnsweredWithOne)
{
    // One good recording exists on 1 March, so the first three requests fail for what is wrong in
    // them and not for want of files. A valid search that finds nothing gets the same answer:
    // result 1, count 0 and no text.
    pbtest::WriteBytes(Folder("Schedule", 2026, 3, 1) + "100000-vv-1.avi", 10);
    struct Case {
        const char* start;
        const char* end;
        int kind;
    } cases[] = {
        {"01.03.2026 00:00", "2026-03-01 23:59:59", 1}, // not the canonical text
        {"2026-03-02 00:00:00", "2026-03-01 00:00:00", 1}, // ends before it starts
        {"2026-03-01 00:00:00", "2026-03-01 23:59:59", 9}, // no such kind
        {"2026-03-05 00:00:00", "2026-03-06 00:00:00", 1}, // nothing recorded
    };
    for (const Case& c : cases) {
        ClearJournal();
        Search(c.start, c.end, 2, c.kind);
        auto rsp = Calls("TS_RspReplaySearch");
        ASSERT_EQ(rsp.size(), 1u) << c.start;
        EXPECT_EQ(rsp[0].at(0), "1") << c.start;
        EXPECT_EQ(rsp[0].at(6), "0") << c.start;
        EXPECT_EQ(rsp[0].at(7), "") << c.start;
    }
}

TEST_F(RelaySearchTest, ByDateAlwaysAnswersWithTheDaysMinuteLetters)
{
    // Fifty frames at 25 a second last two seconds, so each AVI marks a single minute. 10:00 is
    // minute 10 * 60 = 600 and 10:10 is 610. The MP4 starts at minute 630 and its 70 seconds run
    // into 631.
    relaytest::WriteAviFrames(Folder("Schedule", 2026, 3, 1) + "100000-vv-1.avi", 50, 25);
    relaytest::WriteAviFrames(Folder("IO", 2026, 3, 1) + "101000-vv-1.avi", 50, 25);
    relaytest::WriteMp4Frames(Folder("Schedule", 2026, 3, 1) + "103000-vv-1.mp4", 70, false);
    auto* r = Record<TsSearchByDateRequest>("10.0.0.3");
    r->nYear = 2026;
    r->nMonth = 3;
    r->nDay = 1;
    r->nPeer = 5;
    Deliver(WM_TS_SEARCH_BYDATE, r, 4);
    auto* empty = Record<TsSearchByDateRequest>("10.0.0.3");
    empty->nYear = 2026;
    empty->nMonth = 3;
    empty->nDay = 2;
    Deliver(WM_TS_SEARCH_BYDATE, empty, 5);
    // A name with another client's MAC finds no camera here, but it is still answered with result
    // 0 and a map without recordings, just like the empty day before it.
    auto* foreign = qelm::ts::NewRecord<TsSearchByDateRequest>();
    std::strcpy(foreign->szName, "02-00-00-00-00-99:10.0.0.3");
    foreign->nYear = 2026;
    foreign->nMonth = 3;
    foreign->nDay = 1;
    Deliver(WM_TS_SEARCH_BYDATE, foreign, 6);

    auto rsp = Calls("TS_RspReplaySearchByDate");
    ASSERT_EQ(rsp.size(), 3u);
    for (const auto& a : rsp) {
        EXPECT_EQ(a.at(0), "0");
        // The map has one letter for each of the 24 * 60 minutes. The length is asserted because
        // the checks below index into it.
        ASSERT_EQ(a.at(5).size(), 1440u);
    }
    // 'A' stands for the Schedule recording, 'B' for the one in the IO folder and 'C' for a minute
    // with nothing recorded.
    EXPECT_EQ(rsp[0].at(5)[600], 'A');
    EXPECT_EQ(rsp[0].at(5)[610], 'B');
    EXPECT_EQ(rsp[0].at(5)[620], 'C');
    EXPECT_EQ(rsp[0].at(5).substr(630, 3), "AAC"); // 70 s of MP4: two minutes
    EXPECT_EQ(rsp[1].at(5), std::string(1440, 'C'));
    EXPECT_EQ(rsp[2].at(5), std::string(1440, 'C'));
    // The answer also carries the day's local midnight in epoch seconds. tm counts years from 1900
    // and months from 0, so 126 and 2 mean March 2026, and -1 lets mktime work out daylight saving
    // time itself.
    std::tm day{};
    day.tm_year = 126;
    day.tm_mon = 2;
    day.tm_mday = 1;
    day.tm_isdst = -1;
    EXPECT_EQ(rsp[0].at(6), std::to_string(std::mktime(&day)));
}
