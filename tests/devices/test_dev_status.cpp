// Device and stream status supervision: injected device-control and stream
// status events against a small device list, as the recorded forwarding
// calls, the journal of the device-control stand-in and the records show them.
#include "supervision_util.h"

#include "devices/dev_status.h"
#include "core/dev_index.h"
#include "core/log.h"
#include "media/rtsp_events.h"

#include <cstring>
#include <fstream>

namespace {

using suptest::Dev;

// Expected relay reports carry this one hardware address whatever device they are about, so Relay
// takes only the address, channel and state that differ.
const char* kMac = "00-11-22-33-44-55";

std::string Relay(const char* ip, int channel, int state)
{
    return std::string("TS_ReportDeviceState ") + kMac + ":" + ip + " " + std::to_string(channel) + " " +
           std::to_string(state);
}

class DevStatusTest : public testing::Test {
public:
    // Builds a list of 11 records with one device of each kind the rules tell apart. The number
    // after the address is the id by which the device control names the record in its events, and
    // the tests use these ids (11, 21, 31 to 33, 41, 51) directly. The list is global while the
    // fixture is new for each test, so it is reset before filling and again in TearDown.
    void SetUp() override
    {
        devtest::ResetAll();
        suptest::StartDrivers();
        // Calls made by the supervision code arrive at this object, which keeps them as text until
        // Take() collects them.
        SetDeviceServices(&host);
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // a place for its journal or log.
        ASSERT_TRUE(dir.isValid());
        journal = dir.filePath("journal.txt").toStdString();
        g_lstDevInfo.push_back(Dev("CAM1", "Gate", 1, "10.0.0.1", 11));
        for (int i = 1; i <= 5; ++i) {
            std::string name = "10.0.0.2-Stream" + std::to_string(i);
            // The first stream row alone holds the control id 21 and the other four hold 0. An
            // event for 21 therefore has to reach them by way of the device they share.
            g_lstDevInfo.push_back(Dev("10.0.0.2", name.c_str(), 0, "10.0.0.2", i == 1 ? 21 : 0));
        }
        // The recorder and its two channels share the id NVR1 but have separate control ids. The
        // channel rows start online, so a test can see them being taken offline together with the
        // recorder.
        g_lstDevInfo.push_back(Dev("NVR1", "Recorder", 4, "10.0.0.3", 31));
        DeviceInfo ch1 = Dev("NVR1", "Channel-1", 4, "10.0.0.3", 32, 1);
        ch1.CurNVRChannel = 1;
        DeviceInfo ch2 = Dev("NVR1", "Channel-2", 4, "10.0.0.3", 33, 1);
        ch2.CurNVRChannel = 2;
        g_lstDevInfo.push_back(ch1);
        g_lstDevInfo.push_back(ch2);
        DeviceInfo plt = Dev("9001", "Cloud", 1, "10.0.0.4", 41, 1);
        plt.nPltDev = 1;
        g_lstDevInfo.push_back(plt);
        g_lstDevInfo.push_back(Dev("MDEC", "Decoder", 5, "10.0.0.5", 51, 1));
    }
    void TearDown() override { devtest::ResetAll(); }

    // A record of that name must be in the list, since the lookup result is dereferenced directly.
    DeviceInfo& Rec(const char* name) { return *devtest::FindDev(NameId(name), name); }
    // Gives the device id of the first record with the name. The pointer leads into that record,
    // so it is good only as long as the record stays in the list.
    static const char* NameId(const char* name)
    {
        for (const DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevName, name) == 0)
                return d.DevId;
        return "";
    }
    // Cameras "Site0".. of a site, AuxPtzIds from firstId on.
    static void AddSite(int cameras, int firstId, int online)
    {
        // The lock covers the whole change, the announcement included. AddSite(2000, 1000, 0) adds
        // Site0 to Site1999 with control ids 1000 to 2999, well clear of the ids set up for the
        // fixed records.
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < cameras; ++i) {
            const std::string n = "Site" + std::to_string(i);
            // Name and device id are the same text, so "Site7" finds the camera by either, and its
            // control id is firstId + 7.
            g_lstDevInfo.push_back(Dev(n.c_str(), n.c_str(), 1, "10.1.0.1", firstId + i, online));
        }
        // One announcement after the last record is enough for the batch, and lookups made
        // afterwards have to see the new cameras.
        DevListChanged();
    }
    // Writes the state straight into every stream row without sending an event, so it leaves no
    // alarm or report behind that a test would have to discard.
    void SetDvsOnline(int online)
    {
        for (DeviceInfo& d : g_lstDevInfo)
            if (d.DevType == kDevTypeVideoServer)
                d.Online = online;
    }

    QTemporaryDir dir;
    std::string journal;
    suptest::Host host;
};

// The cases run in table order on one device list, and what one leaves in the records is there for
// the next. The case that clears the guard's cause depends on this: it has no preparation and
// needs the Guarded mark set by the case just above it. Moving, removing or inserting a case can
// change what later ones start from.
TEST_F(DevStatusTest, DeviceEventsChangeStatesReportsAndAlarms)
{
    struct Case {
        const char* what;
        // The types are the event codes of the device control. As the case names show, 4 is a
        // log-in, 2 and 3 are losses and 5 is a refusal.
        int auxPtzId, type;
        // Optional preparation of the records. It runs before the recorded calls are discarded, so
        // it cannot add to the expected ones.
        std::function<void(DevStatusTest&)> before;
        // Compared as a whole and in order, so an extra, missing or swapped call fails the case.
        // An empty list states that the event must cause no call.
        std::vector<std::string> calls;
        std::vector<std::string> control;   // journal of the device-control stand-in
        std::function<void(DevStatusTest&)> check;
    };
    // Filled before the table because the cases copy these lists when they are built.
    std::vector<std::string> dvsUp, dvsDown;
    for (int i = 1; i <= 5; ++i) {
        // The alarm is expected once for each stream row but names Stream1 each time, the row that
        // holds the control id. Only the relay channel counts from 1 to 5.
        dvsUp.push_back("Alarm 10.0.0.2-Stream1 2");
        dvsUp.push_back(Relay("10.0.0.2", i, 1));
        dvsDown.push_back("Alarm 10.0.0.2-Stream1 1");
        dvsDown.push_back(Relay("10.0.0.2", i, 0));
    }
    dvsUp.push_back("UpdateDevTreeStatus");
    // For the video server the maintenance row is removed before anything else, whereas for a
    // camera that call comes last. With five pairs and the closing refresh, this list has 12
    // entries and the log-in list 11.
    dvsDown.insert(dvsDown.begin(), "RemoveMaintRow 10.0.0.2");
    dvsDown.push_back("UpdateDevTreeStatus");
    // Start of the journal line for the request sent after a log-in; each case appends the id of
    // its device. A video server gets one such request, not one per stream.
    const std::string version = "CAuxPtzCtrl::WriteAUXStringEx\t";

    const Case cases[] = {
        {"camera logs in", 11, 4, [](DevStatusTest& t) { t.Rec("Gate").Online = 0; },
         {"Alarm Gate 2", Relay("10.0.0.1", 0, 1), "UpdateDevTreeStatus"},
         {version + "11\tSYSTEM_CONTROL_MESSAGE\t1012\t0\t"},
         [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Gate").Online, 1); }},
        {"recording camera logs in: online and recording", 11, 4,
         [](DevStatusTest& t) {
             t.Rec("Gate").Online = 0;
             // The flag makes the log-in send two relay reports for the same channel, state 1 and
             // then state 2.
             t.Rec("Gate").RecFlag = 1;
         },
         {"Alarm Gate 2", Relay("10.0.0.1", 0, 1), Relay("10.0.0.1", 0, 2), "UpdateDevTreeStatus"},
         {version + "11\tSYSTEM_CONTROL_MESSAGE\t1012\t0\t"}, nullptr},
        {"online camera refused", 11, 5, [](DevStatusTest& t) { t.Rec("Gate").Online = 1; },
         {"Alarm Gate 1", Relay("10.0.0.1", 0, 0), "UpdateDevTreeStatus", "UpdateDevTreeStatus",
          "RemoveMaintRow 10.0.0.1"},
         {}, [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Gate").Online, -1); }},
        {"online camera's host refused by the network guard: refused, and the record keeps why", 11,
         kDevEvGuarded, [](DevStatusTest& t) { t.Rec("Gate").Online = 1; },
         {"UpdateDevTreeStatus", "Alarm Gate 1", Relay("10.0.0.1", 0, 0), "UpdateDevTreeStatus",
          "UpdateDevTreeStatus", "RemoveMaintRow 10.0.0.1"},
         {},
         [](DevStatusTest& t) {
             // A refusal is kept apart from a plain loss: -1 here, against 0 for a device that is
             // merely offline.
             EXPECT_EQ(t.Rec("Gate").Online, -1);
             // Online alone cannot tell this refusal from one made by the camera, so the cause has
             // a field of its own. The next case starts from this value.
             EXPECT_EQ(t.Rec("Gate").Guarded, 1);
         }},
        {"the control's next word about it clears the guard's cause", 11, 2, nullptr,
         {"UpdateDevTreeStatus", "RemoveMaintRow 10.0.0.1"}, {},
         [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Gate").Guarded, 0); }},
        {"offline camera lost: nothing to report", 11, 2, [](DevStatusTest& t) { t.Rec("Gate").Online = 0; },
         {"RemoveMaintRow 10.0.0.1"}, {}, [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Gate").Online, 0); }},
        {"platform camera lost falls back to P2P", 41, 2, nullptr, {"Alarm Cloud 1", "RemoveMaintRow 10.0.0.4"},
         {"CAuxPtzCtrl::DelDevice\t41"},
         [](DevStatusTest& t) {
             DeviceInfo& d = t.Rec("Cloud");
             // The row stays online although the loss was alarmed, which is why this case expects
             // no offline relay report and no tree refresh.
             EXPECT_EQ(d.Online, 1);
             EXPECT_EQ(d.UseP2P, 1);
             EXPECT_EQ(d.VisitMod, 3);
             EXPECT_EQ(d.AuxPtzId, 0); // the dropped registration is not used again
         }},
        {"multi-channel decoder lost: no alarm", 51, 2, nullptr,
         {Relay("10.0.0.5", 0, 0), "UpdateDevTreeStatus", "RemoveMaintRow 10.0.0.5"}, {},
         [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Decoder").Online, 0); }},
        {"video server lost: every stream row", 21, 2, [](DevStatusTest& t) { t.SetDvsOnline(1); }, dvsDown, {},
         [](DevStatusTest&) {
             // The event named only id 21, so the check covers all stream rows, including the four
             // that hold id 0.
             for (const DeviceInfo& d : g_lstDevInfo) {
                 if (d.DevType == kDevTypeVideoServer) {
                     EXPECT_EQ(d.Online, 0) << d.DevName;
                 }
             }
         }},
        {"video server logs in: every stream row", 21, 4, [](DevStatusTest& t) { t.SetDvsOnline(0); }, dvsUp,
         {version + "21\tSYSTEM_CONTROL_MESSAGE\t1012\t0\t"},
         [](DevStatusTest&) {
             for (const DeviceInfo& d : g_lstDevInfo) {
                 if (d.DevType == kDevTypeVideoServer) {
                     EXPECT_EQ(d.Online, 1) << d.DevName;
                 }
             }
         }},
        {"NVR logs in: version only", 31, 4, nullptr, {}, {version + "31\tSYSTEM_CONTROL_MESSAGE\t1012\t0\t"},
         [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Recorder").Online, 0); }},
        {"NVR lost with its channel states", 31, 3,
         [](DevStatusTest& t) {
             t.Rec("Recorder").Online = 1;
             // Made non-empty so that the check for an empty text proves that the loss cleared it.
             std::strcpy(t.Rec("Recorder").ChannelStates, "11");
         },
         {"RemoveMaintRow 10.0.0.3", "UpdateDevTreeStatus"}, {},
         [](DevStatusTest& t) {
             EXPECT_EQ(t.Rec("Recorder").Online, 0);
             EXPECT_STREQ(t.Rec("Recorder").ChannelStates, "");
             // The event was for the recorder's own id 31. The channels have ids 32 and 33 and
             // follow because they belong to the same recorder.
             EXPECT_EQ(t.Rec("Channel-1").Online, 0);
             EXPECT_EQ(t.Rec("Channel-2").Online, 0);
         }},
        {"NVR refused", 31, 5, nullptr, {"RemoveMaintRow 10.0.0.3", "UpdateDevTreeStatus"}, {},
         [](DevStatusTest& t) { EXPECT_EQ(t.Rec("Recorder").Online, -1); }},
        {"a channel row's own id: no log-in event for it", 32, 4, nullptr, {}, {}, nullptr},
        {"id 0 matches no unregistered row", 0, 4, [](DevStatusTest& t) { t.SetDvsOnline(0); }, {}, {},
         [](DevStatusTest& t) { EXPECT_EQ(t.Rec("10.0.0.2-Stream2").Online, 0); }},
        {"unknown id", 999, 2, nullptr, {}, {}, nullptr},
        {"type without a rule", 11, 12, nullptr, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before(*this);
        // Discards whatever the preparation and the previous case caused, leaving only the calls
        // of the event under test.
        host.Take();
        // The journal is a file, so lines of earlier cases would otherwise be counted again. If
        // there is no file yet, the removal fails without harm.
        std::remove(journal.c_str());
        {
            qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
            OnDevStatusResponse(c.auxPtzId, c.type);
        }
        EXPECT_EQ(host.Take(), c.calls);
        // Only these two functions are compared, so other device-control calls in the journal do
        // not affect a case.
        EXPECT_EQ(suptest::JournalCalls(journal, {"CAuxPtzCtrl::WriteAUXStringEx", "CAuxPtzCtrl::DelDevice"}),
                  c.control);
        if (c.check)
            c.check(*this);
    }
}

// Every camera of a site logs in and is lost once: each event finds its
// record through the index, which reads the list a few times in all.
TEST_F(DevStatusTest, ASiteOfCamerasIsReadAFewTimesNotOncePerEvent)
{
    constexpr int kCameras = 2000;
    // Chosen above the fixed records' ids, the highest of which is 51, so that comparing with it
    // later picks out just the cameras of the site.
    constexpr int kFirstId = 1000;
    AddSite(kCameras, kFirstId, 0);
    // The counters run on across lookups, so they are noted after the site is added and only the
    // difference is judged.
    const size_t lookups = DevIndex().Lookups(), read = DevIndex().RecordsRead();
    // All cameras log in before the first is lost, which makes 4000 events, each changing a record
    // between two lookups.
    for (int type : {kDevEvLoggedIn, kDevEvLost})
        for (int i = 0; i < kCameras; ++i)
            OnDevStatusResponse(kFirstId + i, type);
    EXPECT_EQ(DevIndex().Lookups() - lookups, size_t(2 * kCameras));
    // With 2011 records the limit is 4022 reads, two passes over the list. Searching the list for
    // each event could take about 4000 times 2011, some eight million, so changes to Online must
    // not make the index read the list again.
    EXPECT_LE(DevIndex().RecordsRead() - read, size_t(2 * g_lstDevInfo.size()));
    for (const DeviceInfo& d : g_lstDevInfo) {
        if (d.AuxPtzId >= kFirstId) {
            ASSERT_EQ(d.Online, 0) << d.DevName;
        }
    }
    EXPECT_EQ(Rec("Site7").LinkUp, 0);
}

// A site's cameras lose and regain their streams and raise alarms: each
// status and alarm finds its records through the index, which reads the list
// a few times in all, and the trees are asked to refresh just those rows.
TEST_F(DevStatusTest, StreamStatusesAndAlarmsOfASiteReadTheListAFewTimes)
{
    constexpr int kCameras = 2000;
    constexpr int kFirstId = 1000;
    // The cameras start online so that status 6 is a real change for each one; a device already
    // offline asks for no tree refresh.
    AddSite(kCameras, kFirstId, 1);
    host.Take();
    const size_t lookups = DevIndex().Lookups(), read = DevIndex().RecordsRead();
    _ALARM_INFO input = devsup::MakeConnectionAlarm(16);
    for (int i = 0; i < kCameras; ++i) {
        const std::string id = "Site" + std::to_string(i);
        // A zeroed block for each message, handed over with the call: the test neither frees it
        // nor touches it afterwards.
        char* block = new char[128]();
        std::strcpy(block, id.c_str());
        OnStreamStatus(block, 6);
        _ALARM_SOURCE byId{};
        byId.kind = kAlarmSourceDevId;
        std::strcpy(byId.devId, id.c_str());
        ASSERT_TRUE(DispatchDeviceAlarm(&byId, &input)) << id;
        // The same camera is now named by its control id instead of its device id, so both ways of
        // finding a record are counted.
        _ALARM_SOURCE byHandle{};
        byHandle.kind = kAlarmSourceAuxPtzId;
        byHandle.auxPtzId = kFirstId + i;
        ASSERT_TRUE(DispatchDeviceAlarm(&byHandle, &input)) << id;
    }
    // One lookup for the status and one for each of the two alarms, 6000 in all.
    EXPECT_EQ(DevIndex().Lookups() - lookups, size_t(3 * kCameras));
    EXPECT_LE(DevIndex().RecordsRead() - read, size_t(2 * g_lstDevInfo.size()));
    EXPECT_EQ(Rec("Site7").Online, 0);
    // One key per lost stream, in the order of the messages. The alarms add none, so entry 7 is
    // still Site7.
    EXPECT_EQ(host.treeKeys.size(), size_t(kCameras));
    EXPECT_EQ(host.treeKeys[7], "Site7");
}

// A broadcast in progress takes the answer before any pane is considered. Only with BroadcastState
// back at 0 do the later steps reach the grids, the popup or the map, so the order of the blocks
// matters.
TEST_F(DevStatusTest, TalkAnswers)
{
    DeviceInfo& gate = Rec("Gate");
    // Broadcast: requested, then confirmed without touching a pane.
    gate.BroadcastState = 1;
    OnDevStatusResponse(11, kDevEvTalkOk);
    EXPECT_EQ(gate.BroadcastState, 2);
    EXPECT_TRUE(host.Take().empty());
    // The same answer ends a broadcast that was already confirmed, taking the state from 2 to 0.
    OnDevStatusResponse(11, kDevEvTalkFailed);
    EXPECT_EQ(gate.BroadcastState, 0);
    EXPECT_TRUE(host.Take().empty());
    gate.BroadcastState = 1;
    OnDevStatusResponse(11, kDevEvTalkFailed); // a refused broadcast is silent
    EXPECT_EQ(gate.BroadcastState, 0);
    EXPECT_TRUE(host.Take().empty());

    // Talk in an extension grid's pane.
    host.grids = 2;
    // Only grid 1 holds the pane, yet grid 0 is asked first, so both calls are expected in that
    // order.
    host.paneKeys[1].insert("Gate");
    OnDevStatusResponse(11, kDevEvTalkOk);
    EXPECT_EQ(host.Take(), (std::vector<std::string>{"GridSetSpeakStatus 0 Gate 1", "GridSetSpeakStatus 1 Gate 1"}));
    OnDevStatusResponse(11, kDevEvTalkFailed);
    EXPECT_EQ(host.Take(), (std::vector<std::string>{"GridSetSpeakStatus 0 Gate 0", "GridSetSpeakStatus 1 Gate 0",
                                                     "ShowMsg 3 1 272"}));
    // The alarm-linkage popup holds the talk: its own message box.
    host.almTalk = true;
    // The pane key is still in grid 1, but while the popup holds the talk no grid is called.
    OnDevStatusResponse(11, kDevEvTalkFailed);
    EXPECT_EQ(host.Take(), (std::vector<std::string>{"AlmActSetSpeakStatus Gate 0", "ShowMsg 1 0 272"}));
    // An NVR channel's pane key is address and name; channel rows match talk answers.
    host.almTalk = false;
    host.mapTalk = true;
    OnDevStatusResponse(33, kDevEvTalkOk);
    EXPECT_EQ(host.Take(), (std::vector<std::string>{"MapSetSpeakStatus 10.0.0.3-Channel-2 1"}));
    host.mapTalk = false;
    // With neither the map nor the popup marked as holding the talk, a stop goes to grid 0 and to
    // the popup, and unlike a failure it shows no message.
    OnDevStatusResponse(33, kDevEvTalkStopped);
    EXPECT_EQ(host.Take(), (std::vector<std::string>{"GridSetSpeakStatus 0 10.0.0.3-Channel-2 0",
                                                     "AlmActSetSpeakStatus 10.0.0.3-Channel-2 0"}));
}

// Status 6 takes a device offline and 5 brings it back, but not symmetrically: a recorder's loss
// also clears its channels, while its return leaves them offline.
TEST_F(DevStatusTest, StreamStatusCodes)
{
    auto post = [](const char* id, int code) {
        char* block = new char[128]();
        std::strcpy(block, id);
        OnStreamStatus(block, code);
    };
    Rec("Recorder").Online = 1;
    std::strcpy(Rec("Recorder").ChannelStates, "11");
    post("NVR1", 6);
    EXPECT_EQ(host.Take(), std::vector<std::string>{"UpdateDevTreeStatus"});
    EXPECT_EQ(Rec("Recorder").Online, 0);
    EXPECT_EQ(Rec("Channel-1").Online, 0);
    EXPECT_EQ(Rec("Channel-2").Online, 0);
    EXPECT_STREQ(Rec("Recorder").ChannelStates, "");
    post("NVR1", 6); // already offline: no refresh
    EXPECT_TRUE(host.Take().empty());
    post("NVR1", 5);
    EXPECT_EQ(host.Take(), std::vector<std::string>{"UpdateDevTreeStatus"});
    EXPECT_EQ(Rec("Recorder").Online, 1);
    EXPECT_EQ(Rec("Channel-1").Online, 0); // the channels follow their own states
    post("NVR1", 64);                      // the sink's other codes change nothing
    post("nobody", 6);
    OnStreamStatus(nullptr, 6);
    EXPECT_TRUE(host.Take().empty());
    EXPECT_EQ(Rec("Recorder").Online, 1);
}

// A batch of stream statuses ends as the same messages one by one would, in
// their order, with one tree refresh for the batch.
TEST_F(DevStatusTest, StreamStatusBatchActsAsItsMessagesInOrder)
{
    // Zeroes the whole entry first, then copies the id without a length check, which suits the
    // short ids used here.
    auto entry = [](const char* id, int32_t code) {
        StreamStatusBatch::Entry e{};
        std::strcpy(e.devId, id);
        e.code = code;
        return e;
    };
    // Starting states are set so that the first message for each known device changes its record:
    // Gate from 0 to 1, Recorder and Cloud from 1 to 0.
    Rec("Recorder").Online = 1;
    Rec("Channel-1").Online = 1;
    Rec("Gate").Online = 0;
    Rec("Cloud").Online = 1;
    std::strcpy(Rec("Recorder").ChannelStates, "11");
    StreamStatusBatch batch;
    // Six of the eight messages change a record; the unknown id and code 64 do not. Gate goes 0,
    // 1, 0, 1 and Cloud 1, 0, 1. The recorder's loss adds three keys, its own and those of two
    // channels, which gives the eight keys expected below. Keeping only the last message per
    // device would lose the repeated ones.
    batch.entries = {entry("CAM1", 5), entry("NVR1", 6),  entry("9001", 6), entry("9001", 5),
                     entry("CAM1", 6), entry("nobody", 6), entry("NVR1", 64), entry("CAM1", 5)};
    ApplyStreamStatuses(batch);
    EXPECT_EQ(host.Take(), std::vector<std::string>{"UpdateDevTreeStatus"});
    // The rows to refresh: each record as it changed, a recorder's channels with it.
    EXPECT_EQ(host.treeKeys, (std::vector<std::string>{"Gate", "Recorder", "Channel-1", "Channel-2", "Cloud",
                                                       "Cloud", "Gate", "Gate"}));
    EXPECT_EQ(Rec("Gate").Online, 1);
    EXPECT_EQ(Rec("Recorder").Online, 0);
    EXPECT_EQ(Rec("Channel-1").Online, 0);
    EXPECT_EQ(Rec("Channel-2").Online, 0);
    EXPECT_STREQ(Rec("Recorder").ChannelStates, "");
    EXPECT_EQ(Rec("Cloud").Online, 1);
    batch.entries = {entry("NVR1", 6), entry("CAM1", 5), entry("nobody", 5)}; // nothing changes
    ApplyStreamStatuses(batch);
    EXPECT_TRUE(host.Take().empty());
}

// A watched camera: the pane's stream reports the loss before the device
// control does. Each outage is alarmed once, however the two reports meet.
TEST_F(DevStatusTest, WatchedCameraLossIsAlarmedOncePerOutage)
{
    auto streamLost = [] {
        char* block = new char[16]();
        std::strcpy(block, "CAM1");
        OnStreamStatus(block, 6);
    };
    // Taking the calls empties the record, so each use sees only the alarms since the previous
    // one. Tree refreshes and relay reports are dropped because their number does not matter here.
    auto alarms = [this] {
        std::vector<std::string> out;
        for (const std::string& call : host.Take())
            if (call.rfind("Alarm ", 0) == 0)
                out.push_back(call);
        return out;
    };
    Rec("Gate").Online = 0;
    OnDevStatusResponse(11, kDevEvLoggedIn);
    EXPECT_EQ(alarms(), std::vector<std::string>{"Alarm Gate 2"});
    // The second round shows that a log-in ends the outage: the loss after it must be alarmed
    // again.
    for (int outage = 0; outage < 2; ++outage) {
        streamLost();
        // The stream has already set Online to 0 when the device control reports the loss. The
        // alarm must still come, so Online alone cannot decide whether an outage was announced.
        ASSERT_EQ(Rec("Gate").Online, 0);
        OnDevStatusResponse(11, kDevEvLost);
        OnDevStatusResponse(11, kDevEvLost); // a second word on the same outage
        EXPECT_EQ(alarms(), std::vector<std::string>{"Alarm Gate 1"}) << outage;
        OnDevStatusResponse(11, kDevEvLoggedIn);
        EXPECT_EQ(alarms(), std::vector<std::string>{"Alarm Gate 2"}) << outage;
    }
}

TEST_F(DevStatusTest, AlarmHookMarksTheChannelForRecording)
{
    host.scheduler = true;
    for (DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevName, "Channel-2") == 0) {
            // The copy keeps the recorder id and channel number and differs only in name, so
            // marking it too shows that rows are matched by channel.
            DeviceInfo copy = d;
            std::strcpy(copy.DevName, "Channel-2b"); // a second row of the same channel
            g_lstDevInfo.push_back(copy);
            // Leaves the loop right after the list has grown, so the iteration never continues
            // over a changed list.
            break;
        }
    _ALARM_INFO motion = devsup::MakeConnectionAlarm(14);
    OnDeviceAlarm(&Rec("Channel-2"), &motion);
    EXPECT_EQ(host.Take(), std::vector<std::string>{"Alarm Channel-2 14"});
    EXPECT_EQ(Rec("Channel-2").MotionAlarmType, 14);
    EXPECT_EQ(Rec("Channel-2b").MotionAlarmType, 14);
    // The mark must not spread to the other channel or to the recorder's own row, though all of
    // them share one device id.
    EXPECT_EQ(Rec("Channel-1").MotionAlarmType, 0);
    EXPECT_EQ(Rec("Recorder").MotionAlarmType, 0);
    _ALARM_INFO input = devsup::MakeConnectionAlarm(16);
    _ALARM_SOURCE src{};
    src.kind = kAlarmSourceAuxPtzId;
    src.auxPtzId = 11;
    EXPECT_TRUE(DispatchDeviceAlarm(&src, &input));
    EXPECT_EQ(Rec("Gate").IOAlarmType, 16);
    src.auxPtzId = 0; // unregistered rows hold 0
    EXPECT_FALSE(DispatchDeviceAlarm(&src, &input));
    // Discards the calls of the dispatched alarms, so the last check sees only what happens while
    // closing.
    host.Take();
    host.closing = true;
    OnDeviceAlarm(&Rec("Gate"), &input);
    EXPECT_TRUE(host.Take().empty());
}

} // namespace

namespace {

// Returns the messages without their prefix. The blanks and the time make 29 characters, so
// shorter lines and lines with no message are skipped. A file that cannot be opened gives an empty
// list, which fails every expected text.
std::vector<std::string> LogMessages(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        // "[Qelm2]:" + 19 characters of time + two blanks + the message.
        if (line.size() > 29)
            out.push_back(line.substr(29));
    }
    return out;
}

TEST_F(DevStatusTest, LogTexts)
{
    const std::string path = dir.filePath("clientlog.txt").toStdString();
    // Ends any log already open, so that the lines of this test go to its own file.
    CloseLog();
    ASSERT_EQ(OpenLog(path.c_str()), 0);
    Rec("Gate").Online = 0;
    OnDevStatusResponse(11, kDevEvLoggedIn);
    OnDevStatusResponse(11, kDevEvLost);
    SetDvsOnline(0);
    OnDevStatusResponse(21, kDevEvLoggedIn);
    OnDevStatusResponse(11, kDevEvTalkOk);
    OnDevStatusResponse(11, kDevEvTalkFailed);
    // Closed before reading back, so that the file is complete when it is searched.
    CloseLog();
    const std::vector<std::string> lines = LogMessages(path);
    // Each text must equal a whole message, the double blank after "Receive" included. Order is
    // not checked and further messages are allowed. Stream5 appears although only id 21 was sent,
    // since the log-in is written for the other stream rows as well.
    for (const char* want : {
             "CIPCClientDlg::OnDevStatusResponse: DevName=Gate login ok!",
             "CIPCClientDlg::OnDevStatusResponse: get system version info,DevName=Gate, lAuxPtzId=11",
             "CIPCClientDlg::OnDevStatusResponse: The device offline. DevName=Gate, lAuxPtzId=11",
             "CIPCClientDlg::OnDevStatusResponse(): get dvs system version info,DevName=10.0.0.2-Stream1, lAuxPtzId=21",
             "CIPCClientDlg::OnDevStatusResponse(): DVS DevName=10.0.0.2-Stream5 login ok!",
             "CIPCClientDlg::OnDevStatusResponse(): Receive  EVENT_STARTAUDIOOK, AuxPtzId=11",
             "CIPCClientDlg::OnDevStatusResponse(): Receive  EVENT_STARTAUDIOFAILED, AuxPtzId=11",
         })
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
}

} // namespace
