// Tests of the device simulator and the device-control stand-in: log-in,
// PTZ, maintenance answers, record search, status and alarm events, the journal.
#include "controls/device/device_control.h"
#include "controls/device/sim/device_sim.h"

#include "controls/journal.h"
#include "platform/logsink.h"
#include "tests/support/pipe_trap.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <algorithm>
#include <atomic>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One recorded callback. kind is the number SimSink gives the callback (1 status, 2 PTZ, 3 AUX, 4
// alarm, 5 media data, 6 media parameter, 7 replay end, 8 download progress); a and b hold its
// integers in an order that depends on the kind, and a field the callback has no value for stays 0
// or empty.
struct SimEv {
    int kind;
    int32_t id, a, b;
    std::string text;
    std::vector<uint8_t> bytes;
};

// Records what the control reports, so that a test makes a call, waits until Find sees the wanted
// event and then checks its fields. Nothing here removes events: a test clears the vector itself
// before it waits for a second event of the same kind and id.
class SimSink : public IDeviceControlEvents {
public:
    std::vector<SimEv> events;
    // The text goes straight into a std::string, so the control must pass a valid C string here
    // and in the other text callbacks; an empty one is fine, a null one is not.
    void StatusEvent(int32_t id, int32_t type, const char* text) override { events.push_back({1, id, type, 0, text, {}}); }
    void PTZResponse(int32_t id, int32_t code, const char* text) override { events.push_back({2, id, code, 0, text, {}}); }
    void AUXResponse(int32_t id, int32_t code, const char* text) override { events.push_back({3, id, code, 0, text, {}}); }
    void AlarmEvent(int32_t id, const uint8_t* info, int32_t length) override
    {
        // The bytes are copied, because the test compares them after the callback has returned. a
        // keeps the length as it was reported.
        events.push_back({4, id, length, 0, {}, std::vector<uint8_t>(info, info + length)});
    }
    void MediaDataRecv(int32_t id, const uint8_t* data, int32_t length, const int32_t* value, int32_t kind) override
    {
        // Only the first integer behind value is kept, so value must point to at least one. The
        // media kind goes to b, as a is taken.
        events.push_back({5, id, *value, kind, {}, std::vector<uint8_t>(data, data + length)});
    }
    void MediaParamRecv(int32_t id, const char* xml, int32_t kind) override { events.push_back({6, id, kind, 0, xml, {}}); }
    void NvrReplayEnd(int32_t id, int32_t code, int32_t channel) override { events.push_back({7, id, code, channel, {}, {}}); }
    void TimeDownloadProgress(int32_t id, int32_t value) override { events.push_back({8, id, value, 0, {}, {}}); }

    // Returns the oldest match, not the newest: after a log-in and an outage, Find(1, id) still
    // gives the log-in. The pointer goes into the vector, so it is valid only until the next event
    // is added or the vector is cleared.
    const SimEv* Find(int kind, int32_t id) const
    {
        for (const SimEv& e : events)
            if (e.kind == kind && e.id == id)
                return &e;
        return nullptr;
    }
};

// Waits until done returns true or ms milliseconds have run out, and tells which. Tests wrap it in
// ASSERT_TRUE, since dereferencing a Find result after a failed wait would read through a null
// pointer.
bool SimWaitFor(const std::function<bool()>& done, int ms = qelmtest::kStateWaitMs)
{
    return qelmtest::WaitFor(done, ms);
}

// Waits out the whole time by polling a condition that cannot come true. It serves where no event
// marks the end, above all to show that something does not happen.
void SimSettle(int ms = 100)
{
    SimWaitFor([] { return false; }, ms);
}

// The device most tests talk to. Its figures are repeated in the expected answers further down, so
// a change here must be carried over to them.
SimDevice Camera()
{
    SimDevice d;
    d.address = "127.0.0.1";
    d.port = 5000;
    d.user = "admin";
    d.password = "123456";
    d.presets = {"1", "5", "s2#08:00-09:00"};
    d.version = "V2.3.1";
    // Name, mounted flag, total, used, free and percent, as the 1014 answer prints them. The
    // figures agree with each other: 1024 used and 29412 free make 30436, and 1024 of 30436 is 3
    // percent.
    d.storages = {{"sd1", 1, 30436, 1024, 29412, 3}};
    // One ten-minute recording for each hour of the day. The 25th wraps round: i = 24 gives hour
    // 00 again, so it shares path and start time with the first file and differs in its length,
    // 1024 against 1000. 25 files are enough to need a second page of 20.
    for (int i = 0; i < 25; ++i) {
        char path[64], start[32];
        snprintf(path, sizeof(path), "/mnt/sd1/20261210/%02d0000-1.avi", i % 24);
        snprintf(start, sizeof(start), "20261210 %02d:00:00", i % 24);
        d.files.push_back({path, uint64_t(1000 + i), start, 600, 1, 'A', {}});
    }
    return d;
}

// Gives each test a fresh simulator holding only Camera(), a journal of its own and a control that
// reports to m_sink. The simulator is one instance for the whole process, so both SetUp and
// TearDown clear it; a device left behind would answer in the next test.
class DeviceSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run side by side out of each other's journal.
        // The file is removed first, because Journaled would also find lines left by an earlier
        // test of this process.
        m_journal = fs::temp_directory_path() / ("devsim_journal_" + std::to_string(getpid()) + ".txt");
        fs::remove(m_journal);
        // Set before the control is built, so that the variable is in place for whatever the
        // control journals from its first call on.
        setenv("QELM2_JOURNAL", m_journal.c_str(), 1);
        DeviceSimulator::Instance().Clear();
        DeviceSimulator::Instance().AddDevice(Camera());
        SimSettle(0);
        m_ctrl = std::make_unique<DeviceControl>();
        m_ctrl->Advise(&m_sink);
    }
    void TearDown() override
    {
        // Unadvise comes before the control is destroyed, and both come before the simulator is
        // cleared, so the removal of the devices finds no control that still reports to m_sink.
        m_ctrl->Unadvise();
        m_ctrl.reset();
        DeviceSimulator::Instance().Clear();
        SimSettle(0);
        unsetenv("QELM2_JOURNAL");
        fs::remove(m_journal);
    }

    // Adds a session for Camera() and waits for its first status, whatever that is: with a wrong
    // password the returned id belongs to a refused session. The status event stays in m_sink, so
    // a test that waits for a later status clears the events first.
    int32_t Login(const char* password = "123456")
    {
        const int32_t id = m_ctrl->AddDevice("127.0.0.1", 5000, "admin", password);
        EXPECT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
        return id;
    }

    // Reads the journal file anew on each call, so lines written since the last call are included.
    // A file that does not exist gives an empty list.
    std::vector<std::vector<std::string>> JournalLines()
    {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(m_journal);
        for (std::string line; std::getline(in, line);)
            out.push_back(qelm::Journal::ParseLine(line));
        return out;
    }

    // The wanted fields must stand next to each other and in order within one line. Fields before
    // and after them are ignored, so a test may leave out the end of a line, such as the result.
    // An empty want matches any line with at least one field.
    bool Journaled(const std::vector<std::string>& want)
    {
        for (const auto& fields : JournalLines()) {
            // A journal line may lead with fields of its own (time, thread):
            // look for the expected run anywhere in it.
            auto it = std::search(fields.begin(), fields.end(), want.begin(), want.end());
            if (it != fields.end())
                return true;
        }
        return false;
    }

    // m_ctrl is declared after m_sink and is therefore destroyed before it, which keeps the sink
    // alive as long as a control may hold its address.
    fs::path m_journal;
    SimSink m_sink;
    std::unique_ptr<DeviceControl> m_ctrl;
};

// The three outcomes of a log-in. AddDevice gives a valid id even for a wrong password or an
// address with no device; the failure is told only by the later status event.
TEST_F(DeviceSimTest, LoginAnswersLaterWithTheStatusOfTheDevice)
{
    struct Case {
        const char* address;
        const char* password;
        int32_t status;
    } cases[] = {
        {"127.0.0.1", "123456", kDevStatusLoggedIn},
        {"127.0.0.1", "wrong", kDevStatusRefused},
        {"127.0.0.9", "123456", kDevStatusLost},  // no device there
    };
    for (const Case& c : cases) {
        const int32_t id = m_ctrl->AddDevice(c.address, 5000, "admin", c.password);
        ASSERT_GT(id, 0);
        // The events are not cleared between the cases, so this also needs each AddDevice to
        // return an id not used before.
        EXPECT_EQ(m_sink.Find(1, id), nullptr) << "the answer must not arrive inside the call";
        ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; })) << c.address << " " << c.password;
        EXPECT_EQ(m_sink.Find(1, id)->a, c.status) << c.address << " " << c.password;
    }
    EXPECT_TRUE(Journaled({"call", "CAuxPtzCtrl::AddDevice", "127.0.0.1", "5000", "admin", "wrong"}));
    EXPECT_TRUE(Journaled({"event", "CAuxPTZEvents::StatusEvent"}));
}

// A site's cameras log in at once and go off line together: each answer
// reads the sessions with its own device, never every camera's session.
TEST_F(DeviceSimTest, AnswersReadOnlyTheSessionsOfTheirDevice)
{
    // The bound at the end is 4 * 300 = 1200 reads. If each answer walked through every session,
    // the 300 log-ins alone would cost 300 * 300 = 90000.
    constexpr int kCameras = 300;
    auto address = [](int i) { return "127.1.0." + std::to_string(i + 1); };
    for (int i = 0; i < kCameras; ++i) {
        SimDevice d = Camera();
        d.address = address(i);
        DeviceSimulator::Instance().AddDevice(d);
    }
    // Taken before the first log-in, so that the difference at the end covers just the log-ins and
    // outages of this test.
    const size_t before = m_ctrl->SessionsRead();
    std::vector<int32_t> ids;
    for (int i = 0; i < kCameras; ++i)
        ids.push_back(m_ctrl->AddDevice(address(i).c_str(), 5000, "admin", "123456"));
    // True once each id has had a status of this type. It searches all events instead of using
    // Find, because Find would go on returning the log-in after the outage has been reported.
    auto answered = [&](int32_t type) {
        return std::all_of(ids.begin(), ids.end(), [&](int32_t id) {
            return std::any_of(m_sink.events.begin(), m_sink.events.end(),
                               [&](const SimEv& e) { return e.kind == 1 && e.id == id && e.a == type; });
        });
    };
    ASSERT_TRUE(SimWaitFor([&] { return answered(kDevStatusLoggedIn); }, 20000));
    for (int i = 0; i < kCameras; ++i)
        DeviceSimulator::Instance().SetOnline(address(i), 5000, false);
    ASSERT_TRUE(SimWaitFor([&] { return answered(kDevStatusLost); }, 20000));
    // A log-in and an outage per camera: a few reads each, however many cameras.
    EXPECT_LE(m_ctrl->SessionsRead() - before, size_t(4 * kCameras));
}

// Counts the deferred calls and timer events the UI thread is handed.
class DeferredWork : public QObject {
public:
    // Grows by one per matching event: the comparison result is a bool that is added as 0 or 1.
    int count = 0;
    // A filter on the application object sees the events of the objects in the main thread, so the
    // work is counted whichever object it is meant for. The destructor takes the filter off again.
    DeferredWork() { QCoreApplication::instance()->installEventFilter(this); }
    ~DeferredWork() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* target, QEvent* e) override
    {
        count += e->type() == QEvent::MetaCall || e->type() == QEvent::Timer;
        // The base class returns false, which lets the event go on to its target. Returning true
        // here would swallow the very calls that deliver the answers.
        return QObject::eventFilter(target, e);
    }
};

// A site registers every camera in one turn of the UI thread: the log-ins
// are handed on and answered by a few deferred calls, not a timer and a
// call per camera. Listed cameras are answered by the simulator, the others
// go to the real back end (without a stream they are reported lost at once).
TEST_F(DeviceSimTest, ManyLoginsOfOneTurnTakeAFewDeferredCalls)
{
    constexpr int kCameras = 300;
    // Network 0 holds the addresses added to the simulator, network 1 the ones it does not know.
    auto address = [](int i, int net) { return "127.1." + std::to_string(net) + "." + std::to_string(i + 1); };
    for (int i = 0; i < kCameras; ++i) {
        SimDevice d = Camera();
        d.address = address(i, 0);
        DeviceSimulator::Instance().AddDevice(d);
    }
    SimSettle(); // the simulator's own notices of its new devices
    std::vector<int32_t> ids;
    // Created after the settling and before the first log-in, so the count starts with the
    // log-ins.
    DeferredWork work;
    for (int net : {0, 1})
        for (int i = 0; i < kCameras; ++i)
            ids.push_back(m_ctrl->AddDevice(address(i, net).c_str(), 5000, "admin", "123456"));
    // 0 stands for no answer yet. all_of below uses the status itself as the condition, so it
    // turns true only when each id has a status other than 0.
    auto status = [&](int32_t id) {
        const SimEv* e = m_sink.Find(1, id);
        return e ? e->a : 0;
    };
    ASSERT_TRUE(SimWaitFor([&] { return std::all_of(ids.begin(), ids.end(), status); }, 20000));
    // ids holds the 300 listed cameras first and the 300 unlisted ones after them, so k < 300
    // decides which status is due.
    for (int k = 0; k < 2 * kCameras; ++k)
        EXPECT_EQ(status(ids[size_t(k)]), k < kCameras ? kDevStatusLoggedIn : kDevStatusLost) << k;
    // 600 log-ins may cost 20 events at most. One timer or call per camera would already give
    // hundreds.
    EXPECT_LE(work.count, 20);
}

// A command for a session that is not logged in fails at once through its return value, so there
// is no answer event to wait for. An id without a session is treated like a refused one.
TEST_F(DeviceSimTest, RefusedOrUnknownLoginTakesNoCommands)
{
    const int32_t bad = Login("wrong");
    EXPECT_EQ(m_ctrl->PtzControl(bad, "<xml><cmd>Orbit</cmd></xml>"), -1);
    EXPECT_EQ(m_ctrl->WriteAUXStringEx(bad, "SYSTEM_CONTROL_MESSAGE", 1012, 0, ""), -1);
    EXPECT_EQ(m_ctrl->PtzControl(9999, "<xml><cmd>Orbit</cmd></xml>"), -1);
}

TEST_F(DeviceSimTest, PtzCommandTextIsJournaledExactlyAndPresetListAnswered)
{
    const int32_t id = Login();
    // The long runs of tabs and blanks are part of the check: the journal must give back the text
    // character for character, which shows that tabs inside a field survive being written and
    // parsed again.
    const char* up = "<xml>\t\t\t\t\t\t\t\t   <cmd>up</cmd>\t\t\t\t\t\t\t\t   <panspeed>5</panspeed>\t\t\t\t\t\t\t\t   "
                     "<tiltspeed>5</tiltspeed>\t\t\t\t\t\t\t\t   </xml>";
    EXPECT_EQ(m_ctrl->PtzControl(id, up), 0);
    EXPECT_TRUE(Journaled({"call", "CAuxPtzCtrl::PtzControl", std::to_string(id), up, "=0"}));

    EXPECT_EQ(m_ctrl->PtzControl(id, "<xml>\n<cmd>GetPresetList</cmd>\n</xml>"), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(2, id) != nullptr; }));
    // The answer is a blank, the number of entries and then each entry, with ^ closing the number
    // and each entry. Three presets of Camera() give 3^, then 1^, 5^ and the timed s2 entry.
    EXPECT_EQ(m_sink.Find(2, id)->text, " 3^1^5^s2#08:00-09:00^");
    EXPECT_EQ(m_sink.Find(2, id)->a, 0);

    // A preset set on the device shows in the next list.
    m_sink.events.clear();
    EXPECT_EQ(m_ctrl->PtzControl(id, "<xml>\t<cmd>setpreset</cmd>\t<preset>7</preset>\t<flag>1</flag>\t</xml>"), 0);
    // This form of the request puts a channel id in front of the xml. With channel 0 on a plain
    // device it reads the same list that the command without a channel has just changed.
    EXPECT_EQ(m_ctrl->PtzControl(id, "<channelid>0</channelid>\n<xml>\n<cmd>GetPresetList</cmd>\n</xml>"), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(2, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(2, id)->text, " 4^1^5^s2#08:00-09:00^7^");
}

TEST_F(DeviceSimTest, MaintenanceRequestsAreAnsweredByCode)
{
    const int32_t id = Login();
    struct Case {
        int32_t code;
        const char* request;
        int32_t result;
        // The order of the cases matters: 1014 comes before 1017, because formatting sd1 sets its
        // used figure to 0 and the storage answer would no longer show 1024.
        const char* answer;  // nullptr: not compared
    } cases[] = {
        {1012, "", 0, "<RESPONSE_PARAM FileSystemVersion=\"V2.3.1\" />"},
        {1014, "", 0,
         "<RESPONSE_PARAM><STORAGE DevName=\"sd1\" Mounted=\"1\" Total=\"30436\" Used=\"1024\" Free=\"29412\" "
         "Percent=\"3\" /></RESPONSE_PARAM>"},
        {1017, "<REQUEST_PARAM DevName = \"sd1\" />", 0, ""},
        {1018, "<REQUEST_PARAM DevName = \"usb\" />", -1, ""},  // no such storage
        {1002, "", 0, ""},
    };
    for (const Case& c : cases) {
        m_sink.events.clear();
        // The return value says only that the request was taken. Whether it succeeded comes with
        // the answer: 1018 for the missing usb storage returns 0 here and reports -1 in the event.
        ASSERT_EQ(m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", c.code, 0, c.request), 0);
        ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; })) << c.code;
        const SimEv& e = *m_sink.Find(3, id);
        // The event code packs two values: the low 24 bits are the request code, the top byte is
        // the signed result. For 1018 with result -1 the value is 0xFF0003FA: the mask gives 0x3FA
        // = 1018, and the top byte 0xFF read as int8_t gives -1.
        EXPECT_EQ(e.a & 0xFFFFFF, c.code);
        EXPECT_EQ(int8_t(uint32_t(e.a) >> 24), c.result) << c.code;
        EXPECT_EQ(e.text, c.answer) << c.code;
    }
    EXPECT_TRUE(Journaled({"call", "CAuxPtzCtrl::WriteAUXStringEx", std::to_string(id), "SYSTEM_CONTROL_MESSAGE",
                           "1012", "0", "", "=0"}));

    // A configured answer replaces the simulated one.
    DeviceSimulator::Instance().SetAnswer("127.0.0.1", 5000, 1012, {0, "<SystemInfo SoftwareVersion=\"X9\" />"});
    m_sink.events.clear();
    m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "");
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(3, id)->text, "<SystemInfo SoftwareVersion=\"X9\" />");
}

TEST_F(DeviceSimTest, RecordSearchReturnsTheFilesOfThePageAndTheDayMap)
{
    const int32_t id = Login();
    // The client's request: one line with tab and blank gaps.
    auto request = [](int page) {
        return std::string("<REQUEST_PARAM\t\t\t\t     \t\t\t\t\t StartTime=\"20261210 00:00:00\"\t\t\t\t\t "
                           "EndTime=\"20261210 23:59:59\"\t\t\t\t\t MediaType=\"VIDEO\"\t\t\t\t\t \t\t\t\t\t "
                           "MinSize=\"-1\"\t\t\t\t\t MaxSize=\"-1\"\t\t\t\t\t Page=\"") +
               std::to_string(page) + "\"\t\t            />";
    };
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1021, 0, request(1).c_str()), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; }));
    // A reference into the recorded event, good only until the events are cleared below.
    const std::string& text = m_sink.Find(3, id)->text;
    EXPECT_EQ(m_sink.Find(3, id)->a, 1021);
    // rfind with position 0 tests whether the text starts with the tag. FileCount is the number of
    // all files found, 25, not the 5 on this page.
    EXPECT_EQ(text.rfind("<RESPONSE_PARAM FileCount=\"25\">", 0), 0u) << text;
    // Page 1 holds files 21 to 25 of 20 a page.
    size_t n = 0;
    // ++p steps past the start of the last match; without it find would return the same position
    // for ever.
    for (size_t p = 0; (p = text.find("<RECORD_FILE ", p)) != std::string::npos; ++p)
        ++n;
    EXPECT_EQ(n, 5u);
    // The first file of the page is i = 20: hour 20 gives the path 200000-1.avi, and its length is
    // 1000 + 20 = 1020.
    EXPECT_NE(text.find("FilePath=\"/mnt/sd1/20261210/200000-1.avi\" FileLength=\"1020\""), std::string::npos);

    m_sink.events.clear();
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(id, "NVR_REPLAY_MESSAGE", 3001, 0,
                                       "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"1\"\t\t\t\t\t  Time=\"20261210\"\t\t\t\t\t  />"),
              0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; }));
    const std::string& day = m_sink.Find(3, id)->text;
    const std::string prefix = "<RESPONSE_PARAM ChannelId=\"1\" Stream=\"";
    ASSERT_EQ(day.rfind(prefix, 0), 0u);
    // The day map has 1440 characters, one for each minute. The first recording starts at 00:00
    // and lasts 600 seconds, so minutes 0 to 9 carry its kind A and minute 10 is the first without
    // a recording.
    const std::string map = day.substr(prefix.size(), 1440);
    EXPECT_EQ(map.substr(0, 10), std::string(10, 'A'));   // 00:00 for 600 s
    EXPECT_EQ(map[10], 'C');
}

// The session outlives the outage: commands fail with -1 while the device is away, and the same id
// is reported logged in again without a new AddDevice.
TEST_F(DeviceSimTest, DeviceGoingOfflineAndBackSendsStatusEvents)
{
    const int32_t id = Login();
    ASSERT_EQ(m_sink.Find(1, id)->a, kDevStatusLoggedIn);
    m_sink.events.clear();
    DeviceSimulator::Instance().SetOnline("127.0.0.1", 5000, false);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusLost);
    EXPECT_EQ(m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, ""), -1);

    m_sink.events.clear();
    DeviceSimulator::Instance().SetOnline("127.0.0.1", 5000, true);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusLoggedIn);
}

// A device of type 4 follows its log-in with two more status events, the number of channels and
// one digit per channel for their states. The order is part of the check, which is why they are
// collected into a list and compared as a whole.
TEST_F(DeviceSimTest, RecorderAnnouncesItsChannelsAndTheirStates)
{
    SimDevice nvr;
    nvr.address = "127.0.0.2";
    nvr.port = 5000;
    nvr.user = "admin";
    nvr.password = "admin";
    nvr.type = 4;
    nvr.channels = 4;
    nvr.channelStates = "1101";
    DeviceSimulator::Instance().AddDevice(nvr);
    const int32_t id = m_ctrl->AddDevice("127.0.0.2", 5000, "admin", "admin");
    // Counts events of every kind and id. That works because this recorder is the only device a
    // session was opened to in this test.
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.events.size() >= 3; }));
    std::vector<std::pair<int32_t, std::string>> got;
    for (const SimEv& e : m_sink.events)
        if (e.id == id && e.kind == 1)
            got.emplace_back(e.a, e.text);
    const std::vector<std::pair<int32_t, std::string>> want = {
        {kDevStatusLoggedIn, ""}, {kDevStatusNvrChannels, "4"}, {kDevStatusChannelStates, "1101"}};
    EXPECT_EQ(got, want);

    m_sink.events.clear();
    // The new event carries the whole string again, not only the first channel, which is the one
    // that changed.
    DeviceSimulator::Instance().SetChannelStates("127.0.0.2", 5000, "0101");
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusChannelStates);
    EXPECT_EQ(m_sink.Find(1, id)->text, "0101");

    m_sink.events.clear();
    DeviceSimulator::Instance().RemoveDevice("127.0.0.2", 5000);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
    // A recorder that disappears is reported with a status of its own, not with the kDevStatusLost
    // that a camera gives.
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusNvrLost);
}

// Four threads send commands and open and close sessions while the main thread switches the camera
// on and off. Return values are ignored, since a command may hit the camera in either state; what
// counts is that the run ends and the first session recovers.
TEST_F(DeviceSimTest, CallsFromWorkerThreadsWhileDevicesChange)
{
    const int32_t id = Login();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 200 && !stop; ++i) {
                m_ctrl->PtzControl(id, "<xml>\n<cmd>GetPresetList</cmd>\n</xml>");
                m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "");
                m_ctrl->DelDevice(m_ctrl->AddDevice("127.0.0.1", 5000, "admin", "123456"));
            }
        });
    for (int i = 0; i < 20; ++i) {
        // Odd turns switch the camera on. The pause after each switch gives the main thread time
        // to take in the answers while the workers go on.
        DeviceSimulator::Instance().SetOnline("127.0.0.1", 5000, i % 2 != 0);
        SimSettle(5);
    }
    stop = true;
    for (std::thread& w : workers)
        w.join();
    DeviceSimulator::Instance().SetOnline("127.0.0.1", 5000, true);
    // Longer than two log-in delays, so that answers still on their way have arrived before the
    // events are read.
    SimSettle(2 * DeviceControl::kLoginDelayMs + 50);
    // The first log-in is online again at the end.
    const SimEv* last = nullptr;
    for (const SimEv& e : m_sink.events)
        if (e.kind == 1 && e.id == id)
            last = &e;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->a, kDevStatusLoggedIn);
}

TEST_F(DeviceSimTest, InjectedAlarmAndEventsReachLoggedInControls)
{
    const int32_t id = Login();
    // A second session to the same device, with a wrong password. It shows below that an injected
    // event goes by session state and not just by address.
    const int32_t refused = Login("wrong");
    m_sink.events.clear();
    // Only the length and the unchanged content matter to the checks. The simulator must hand on
    // all 176 bytes, and the journal notes the length.
    std::vector<uint8_t> alarm(176, 0);
    alarm[36] = 14;  // motion
    SimEvent e;
    e.kind = 4;
    e.bytes = alarm;
    // The alarm goes in before the status event. The wait below looks for the status only and then
    // expects the alarm to be there already, so it also checks that events keep their order.
    DeviceSimulator::Instance().Inject("127.0.0.1", 5000, e);
    SimEvent st;
    st.kind = 1;
    st.a = 26;
    st.text = "<channels/>";
    DeviceSimulator::Instance().Inject("127.0.0.1", 5000, st);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
    ASSERT_NE(m_sink.Find(4, id), nullptr);
    EXPECT_EQ(m_sink.Find(4, id)->bytes, alarm);
    EXPECT_EQ(m_sink.Find(1, id)->a, 26);
    EXPECT_EQ(m_sink.Find(1, id)->text, "<channels/>");
    EXPECT_EQ(m_sink.Find(4, refused), nullptr);
    EXPECT_TRUE(Journaled({"event", "CAuxPTZEvents::AlarmEvent", std::to_string(id), "176"}));
}

TEST_F(DeviceSimTest, TalkAndReplayAnswers)
{
    const int32_t id = Login();
    m_sink.events.clear();
    EXPECT_EQ(m_ctrl->Speak(id, 1), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusTalkOk);

    // An unknown recording is refused by the return value. A download of an unknown file behaves
    // differently: the call below returns 0 and the failure follows as a status event.
    EXPECT_EQ(m_ctrl->StartFileReplay(id, "/mnt/sd1/20261210/no-such.avi"), -1);
    EXPECT_EQ(m_ctrl->StartFileReplay(id, "/mnt/sd1/20261210/010000-1.avi"), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(6, id) != nullptr; }));
    EXPECT_EQ(m_sink.Find(6, id)->a, 1);
    // The path is that of the recording with i = 1 in Camera(), and the seconds are its length of
    // 600.
    EXPECT_NE(m_sink.Find(6, id)->text.find("<VideoSeconds>600</VideoSeconds>"), std::string::npos);

    EXPECT_EQ(m_ctrl->DownloadFile(id, 0, "/nowhere.avi", "/tmp/x.avi"), 0);
    // Searches by status value, because the first status of this id is still kDevStatusTalkOk and
    // Find would stop there.
    ASSERT_TRUE(SimWaitFor([&] {
        for (const SimEv& ev : m_sink.events)
            if (ev.kind == 1 && ev.a == kDevStatusDownloadFailed)
                return true;
        return false;
    }));
}

TEST_F(DeviceSimTest, DeletingTheControlWithEventsQueuedIsSafe)
{
    const int32_t id = m_ctrl->AddDevice("127.0.0.1", 5000, "admin", "123456");
    // AddDevice is called directly, since Login would wait for the very answer that has to be
    // outstanding when the control goes.
    m_ctrl->Unadvise();
    m_ctrl.reset();  // the log-in answer is still queued
    // Waits well past the moment the answer was due. m_sink itself is still alive, so an answer
    // delivered in spite of Unadvise would be recorded and fail the next check.
    SimSettle(2 * DeviceControl::kLoginDelayMs + 50);
    EXPECT_EQ(m_sink.Find(1, id), nullptr);
    // TearDown calls Unadvise through m_ctrl, so the test has to leave a control behind.
    m_ctrl = std::make_unique<DeviceControl>();
}

TEST_F(DeviceSimTest, DemoFileLoads)
{
    const char* src = getenv("QELM2_TEST_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // Takes away Camera(), which has the same address and port as the camera in the file.
    // Otherwise the checks could pass on the device from SetUp.
    DeviceSimulator::Instance().Clear();
    std::string error;
    ASSERT_TRUE(DeviceSimulator::Instance().LoadFile(std::string(src) + "/tests/fixtures/DeviceSim.xml", &error))
        << error;
    auto nvr = DeviceSimulator::Instance().Device("127.0.0.2", 5000);
    ASSERT_TRUE(nvr.has_value());
    EXPECT_EQ(nvr->type, 4);
    EXPECT_EQ(nvr->channels, 8);
    auto cam = DeviceSimulator::Instance().Device("127.0.0.1", 5000);
    ASSERT_TRUE(cam.has_value());
    EXPECT_EQ(cam->presets.size(), 3u);
    EXPECT_EQ(cam->files.size(), 2u);
    EXPECT_EQ(cam->files[1].kind, 'B');
    EXPECT_EQ(DeviceSimulator::Instance().FoundDevices().size(), 2u);

    const fs::path bad = fs::temp_directory_path() / "devsim_bad.xml";
    // The device has an address but no port. The temporary stream is closed at the end of the
    // statement, so the text is on disk before LoadFile opens it.
    std::ofstream(bad) << "<DeviceSim><Device Address=\"127.0.0.1\"/></DeviceSim>";
    EXPECT_FALSE(DeviceSimulator::Instance().LoadFile(bad.string(), &error));
    EXPECT_FALSE(DeviceSimulator::Instance().LoadFile("/nonexistent/DeviceSim.xml", &error));
    fs::remove(bad);
    // A pipe in the file's place is refused, not waited on.
    const fs::path pipe = fs::temp_directory_path() / ("devsim_pipe_" + std::to_string(getpid()) + ".xml");
    // Opening a pipe for reading normally blocks until a writer appears, so a plain open in
    // LoadFile would hang the program here.
    ASSERT_TRUE(qelmtest::MakePipe(pipe.string()));
    EXPECT_TRUE(qelmtest::FinishesWithoutWaitingOn(
        pipe.string(), [&] { EXPECT_FALSE(DeviceSimulator::Instance().LoadFile(pipe.string(), &error)); }));
    fs::remove(pipe);
}

// The simulator's file against hostile or foreign input, through real files.
class DeviceSimFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceSimulator::Instance().Clear();
        // The sink holds this fixture's address, so TearDown has to replace it before m_log is
        // destroyed.
        qelm::SetPlatformLogSink([this](int, const std::string& line) { m_log.push_back(line); });
    }
    void TearDown() override
    {
        qelm::SetPlatformLogSink({});
        DeviceSimulator::Instance().Clear();
        SimSettle(0);
        fs::remove(m_path);
    }
    // Overwrites the one file of the fixture and returns what LoadFile says. Binary mode keeps NUL
    // bytes and line ends as given, and the stream is closed before the load begins.
    bool Load(const std::string& text, std::string* error)
    {
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
        return DeviceSimulator::Instance().LoadFile(m_path.string(), error);
    }
    static std::string Repeat(const std::string& s, size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    }

    fs::path m_path = fs::temp_directory_path() / ("devsim_file_" + std::to_string(getpid()) + ".xml");
    std::vector<std::string> m_log;
};

TEST_F(DeviceSimFileTest, FilesThatAreRefusedOrRead)
{
    const std::string device = "<Device Address=\"127.0.0.9\" Port=\"5000\" User=\"门卫\"/>";
    struct Case {
        const char* what;
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {"nested tens of thousands deep", "<DeviceSim>" + device + Repeat("<a>", 60000) + Repeat("</a>", 60000) +
                                              "</DeviceSim>",
         false},
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceSim>" + device +
                                        "</DeviceSim>",
         true},
        {"text that is not UTF-8", "<DeviceSim><Device Address=\"127.0.0.9\" Port=\"5000\" User=\"\xC3\"/></DeviceSim>",
         false},
        {"a NUL byte", std::string("<DeviceSim>\0", 12) + device + "</DeviceSim>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed after the byte-order-mark case, whose device would otherwise still be found when
        // the next file is refused.
        DeviceSimulator::Instance().Clear();
        std::string error;
        EXPECT_EQ(Load(c.text, &error), c.loads) << error;
        auto d = DeviceSimulator::Instance().Device("127.0.0.9", 5000);
        EXPECT_EQ(d.has_value(), c.loads);
        if (c.loads) {
            EXPECT_EQ(d->user, "门卫");
        } else {
            // The message must name the file, so that whoever reads it knows which one was
            // refused.
            EXPECT_NE(error.find(m_path.string()), std::string::npos) << error;
        }
    }
}

// Many empty records: each kind takes the first ones up to its bound and
// refuses the rest with one log line.
TEST_F(DeviceSimFileTest, RecordCountsAreBounded)
{
    const size_t kTop = 10000, kNested = 100000;
    std::string devices;
    // Ports run from 1 to 10003. With the two preset devices placed in front, the file has 10005
    // devices.
    for (size_t i = 0; i < kTop + 3; ++i)
        devices += "<Device Address=\"127.0.1.1\" Port=\"" + std::to_string(1 + i) + "\"/>";
    // The nested records share one bound across kinds and devices. The first device has 50000
    // presets, the second 25002 presets and 25002 recordings, together 100004, which is 4 too
    // many.
    const std::string presets = "<Device Address=\"127.0.0.9\" Port=\"1\">" + Repeat("<Preset>1</Preset>", kNested / 2) +
                                "</Device><Device Address=\"127.0.0.9\" Port=\"2\">" +
                                Repeat("<Preset>1</Preset><RecordFile/>", kNested / 4 + 2) + "</Device>";
    std::string error;
    // Too many records do not make the load fail; it succeeds with the first ones.
    ASSERT_TRUE(Load("<DeviceSim>" + presets + devices + Repeat("<Found/>", kTop + 4) + "</DeviceSim>", &error))
        << error;

    EXPECT_EQ(DeviceSimulator::Instance().FoundDevices().size(), kTop);
    auto first = DeviceSimulator::Instance().Device("127.0.0.9", 1);
    auto second = DeviceSimulator::Instance().Device("127.0.0.9", 2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->presets.size() + second->presets.size() + second->files.size(), kNested);
    // Two of the 10000 places go to the preset devices, which leaves 9998 for this address: port
    // 9998 is the last one loaded and 9999 the first refused.
    EXPECT_TRUE(DeviceSimulator::Instance().Device("127.0.1.1", int32_t(kTop - 2)).has_value());
    EXPECT_FALSE(DeviceSimulator::Instance().Device("127.0.1.1", int32_t(kTop - 1)).has_value())
        << "the two devices with presets came first";

    // Counts log lines that contain the text. Expecting exactly 1 shows that the refusal is logged
    // once per kind and not once per record.
    auto count = [&](const std::string& part) {
        return std::count_if(m_log.begin(), m_log.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("10005 Device records, the first 10000 loaded, the rest refused."), 1);
    EXPECT_EQ(count("10004 Found records, the first 10000 loaded, the rest refused."), 1);
    EXPECT_EQ(count("100004 Preset, Storage and RecordFile records, the first 100000 loaded, the rest refused."), 1);
}

} // namespace

// --- what maintenance does to a device ---

namespace {

// Returns a copy of the device as it is now, so each call shows the current state and changing the
// result does not touch the simulator.
std::optional<SimDevice> TheCamera() { return DeviceSimulator::Instance().Device("127.0.0.1", 5000); }

// Edits the simulated camera in place. ASSERT_TRUE leaves only this helper when the camera is
// missing: the failure is recorded, but the calling test goes on.
void ChangeCamera(const std::function<void(SimDevice&)>& change)
{
    ASSERT_TRUE(DeviceSimulator::Instance().Update("127.0.0.1", 5000, change));
}

// Puts the text into a temporary file named after the process and returns its path with the file
// already closed. Removing it is up to the caller.
fs::path TempFile(const std::string& name, const std::string& text)
{
    const fs::path p = fs::temp_directory_path() / ("devsim_" + std::to_string(getpid()) + "_" + name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
}

// Reads the file unchanged, line ends included. A missing file gives an empty string, the same as
// an empty file.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the signed result from the top byte of an AUX answer's code. The shift is done unsigned
// and the sign comes back with int8_t: a top byte of 0xFD gives -3.
int8_t ResultOf(const SimEv& e) { return int8_t(uint32_t(e.a) >> 24); }

} // namespace

// The cases run on one device and build on each other. The last one, for instance, expects sd2 to
// be still empty from the format two cases earlier, so they cannot be reordered freely.
TEST_F(DeviceSimTest, CommandsChangeTheDeviceBeforeItAnswers)
{
    ChangeCamera([](SimDevice& d) {
        // The two configurations differ, so the factory case can show that one was copied over the
        // other. The second storage shows that a command touches only the storage it names.
        d.factoryConfig = "<Config Factory=\"1\" />";
        d.config = "<Config Edited=\"1\" />";
        d.storages.push_back({"sd2", 1, 1000, 400, 600, 40});
        d.formatMs = 50;
    });
    const int32_t id = Login();
    struct Case {
        const char* what;
        int32_t code;
        const char* request;
        int32_t result;
        std::function<bool(const SimDevice&)> changed;
        std::vector<std::string> journal;
    } cases[] = {
        {"clock", 1005, "<REQUEST_PARAM  Time=\"20261211 10:20:30\"  TimeZone=\"1050\" />", 0,
         [](const SimDevice& d) { return d.clock == "20261211 10:20:30" && d.timeZone == 1050; },
         {"DeviceSim::ClockSet", "127.0.0.1", "5000", "20261211 10:20:30", "1050"}},
        {"factory configuration", 1002, "", 0, [](const SimDevice& d) { return d.config == "<Config Factory=\"1\" />"; },
         {"DeviceSim::FactoryRestore", "127.0.0.1", "5000"}},
        {"format sd2 only", 1017, "<REQUEST_PARAM DevName = \"sd2\" />", 0,
         [](const SimDevice& d) {
             // Formatting clears used and percent and gives the whole 1000 back to free. sd1 must
             // keep its 1024.
             return d.storages[1].used == 0 && d.storages[1].percent == 0 && d.storages[1].free == 1000 &&
                    d.storages[0].used == 1024;
         },
         {"DeviceSim::Formatted", "127.0.0.1", "5000", "sd2"}},
        {"unmount sd1", 1018, "<REQUEST_PARAM DevName = \"sd1\" />", 0,
         [](const SimDevice& d) { return d.storages[0].mounted == 0 && d.storages[1].mounted == 1; },
         {"DeviceSim::Unmounted", "127.0.0.1", "5000", "sd1"}},
        {"format of a storage it lacks", 1017, "<REQUEST_PARAM DevName = \"usb\" />", -1,
         [](const SimDevice& d) { return d.storages.size() == 2 && d.storages[1].used == 0; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_sink.events.clear();
        ASSERT_EQ(m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", c.code, 0, c.request), 0);
        ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; }));
        EXPECT_EQ(ResultOf(*m_sink.Find(3, id)), c.result);
        // The effect is in place when the answer arrives: a client asking
        // for the storage state then reads the new figures.
        EXPECT_TRUE(c.changed(*TheCamera()));
        // The failed format has no journal line to look for, and an empty run would match any line
        // and prove nothing.
        if (!c.journal.empty()) {
            EXPECT_TRUE(Journaled(c.journal));
        }
    }
}

TEST_F(DeviceSimTest, RestartGoesOffLineThenComesBack)
{
    // A short reboot time keeps the test quick; the same 100 appears in the journal line checked
    // below.
    ChangeCamera([](SimDevice& d) { d.rebootMs = 100; });
    const int32_t id = Login();
    m_sink.events.clear();
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1007, 0, ""), 0);
    // Collects the status values of this session in order. The log-in from before the command was
    // cleared, so the list starts with the outage.
    auto statuses = [&] {
        std::vector<int32_t> s;
        for (const SimEv& e : m_sink.events)
            if (e.kind == 1 && e.id == id)
                s.push_back(e.a);
        return s;
    };
    ASSERT_TRUE(SimWaitFor([&] { return statuses().size() >= 2; }, 10000));
    EXPECT_EQ(statuses(), (std::vector<int32_t>{kDevStatusLost, kDevStatusLoggedIn}));
    EXPECT_TRUE(Journaled({"DeviceSim::Reboot", "127.0.0.1", "5000", "100"}));
    EXPECT_TRUE(Journaled({"DeviceSim::Rebooted", "127.0.0.1", "5000"}));

    // A silent device takes the command and never answers it.
    DeviceSimulator::Instance().SetAnswer("127.0.0.1", 5000, 1017, {0, "", true});
    m_sink.events.clear();
    EXPECT_EQ(m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1017, 0, "<REQUEST_PARAM DevName = \"sd1\" />"), 0);
    SimSettle(300);
    EXPECT_EQ(m_sink.Find(3, id), nullptr);
    EXPECT_EQ(TheCamera()->storages[0].used, 1024);
}

TEST_F(DeviceSimTest, ConfigurationDownloadsAndUploadsRoundTrip)
{
    ChangeCamera([](SimDevice& d) {
        d.config = "<Config>\n  <Video Bitrate=\"2048\" />\n</Config>";
        d.downloadMs = 200;
    });
    const int32_t id = Login();
    const fs::path local = fs::temp_directory_path() / ("devsim_cfg_" + std::to_string(getpid()) + ".xml");
    fs::remove(local);
    m_sink.events.clear();
    ASSERT_EQ(m_ctrl->DownloadFile(id, 0, "/mnt/nand/config.xml", local.c_str()), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }, 10000));
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusDownloadDone);
    // Progress stays readable after the end: 100 for a finished download, -1 for the broken one
    // below.
    EXPECT_EQ(m_ctrl->GetDownloadProgress(id), 100);
    EXPECT_EQ(ReadAll(local), TheCamera()->config);

    // An edited file sent back replaces the device's configuration.
    std::string edited = ReadAll(local);
    // Replaces 4 characters by 4 others, so the length is unchanged and only the content can show
    // that the upload arrived.
    edited.replace(edited.find("2048"), 4, "4096");
    std::ofstream(local, std::ios::binary | std::ios::trunc) << edited;
    ASSERT_EQ(m_ctrl->UploadFile(id, 0, local.c_str()), 0);
    // Watches the device itself, since the stored configuration is the effect that counts here.
    ASSERT_TRUE(SimWaitFor([&] { return TheCamera()->config == edited; }));
    EXPECT_TRUE(Journaled({"DeviceSim::ConfigReplaced", "127.0.0.1", "5000", std::to_string(edited.size())}));

    // A download that breaks off leaves no file and says so.
    ChangeCamera([](SimDevice& d) { d.downloadFailAt = 50; });
    // Removes the copy from the first download, so that a file found afterwards could only come
    // from the broken one.
    fs::remove(local);
    m_sink.events.clear();
    ASSERT_EQ(m_ctrl->DownloadFile(id, 0, "/mnt/nand/config.xml", local.c_str()), 0);
    ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(1, id) != nullptr; }, 10000));
    EXPECT_EQ(m_sink.Find(1, id)->a, kDevStatusDownloadFailed);
    EXPECT_EQ(m_ctrl->GetDownloadProgress(id), -1);
    EXPECT_FALSE(fs::exists(local));
    fs::remove(local);
}

// The simulator reads the image as text: the first line is the version, without its line end, and
// a Result= line gives the result to report. An empty first line is answered with -1. A failed
// upgrade leaves the version alone, so the later cases still expect V4.0.1 from the first one.
TEST_F(DeviceSimTest, FirmwareUpgradeAnswersAndRebootsWithItsVersion)
{
    ChangeCamera([](SimDevice& d) {
        d.rebootMs = 50;
        d.upgradeMs = 50;
    });
    const int32_t id = Login();
    struct Case {
        const char* what;
        std::string file;
        int32_t result;
        std::string version;  // after the upgrade
    } cases[] = {
        {"a good image", "V4.0.1\r\nbinary...\n", 0, "V4.0.1"},
        {"an image the device rejects", "V5.0.0\nResult=-3\n", -3, "V4.0.1"},
        {"no version line", "\n\x01\x02", -1, "V4.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path fw = TempFile("fw.bin", c.file);
        m_sink.events.clear();
        // Kind 1 sends firmware, where the configuration test sends its file as kind 0.
        ASSERT_EQ(m_ctrl->UploadFile(id, 1, fw.c_str()), 0);
        ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; }, 10000));
        // A copy and not a reference, because events go on arriving while the device restarts and
        // may move the vector's contents.
        const SimEv answer = *m_sink.Find(3, id);
        EXPECT_EQ(answer.a & 0xFFFFFF, 1009);
        EXPECT_EQ(ResultOf(answer), c.result);
        if (c.result == 0) {
            // It restarts with the new firmware and logs in again.
            ASSERT_TRUE(SimWaitFor([&] {
                int n = 0;
                for (const SimEv& e : m_sink.events)
                    n += e.kind == 1 && e.id == id && e.a == kDevStatusLoggedIn;
                return n > 0;
            }, 10000));
            m_sink.events.clear();
            m_ctrl->WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "");
            ASSERT_TRUE(SimWaitFor([&] { return m_sink.Find(3, id) != nullptr; }));
            EXPECT_EQ(m_sink.Find(3, id)->text, "<RESPONSE_PARAM FileSystemVersion=\"V4.0.1\" />");
        }
        EXPECT_EQ(TheCamera()->version, c.version);
        fs::remove(fw);
    }
}

TEST_F(DeviceSimFileTest, MaintenanceSettingsAreRead)
{
    std::string error;
    ASSERT_TRUE(Load("<DeviceSim><Device Address=\"127.0.0.9\" Port=\"5000\" RebootMs=\"1500\" DownloadMs=\"3000\" "
                     "DownloadFailAt=\"40\" UpgradeMs=\"2000\" FormatMs=\"-5\">"
                     "<Config><Video Bitrate=\"2048\"/></Config>"
                     "<Answer Code=\"1017\" Result=\"-1\"/><Answer Code=\"1014\" Silent=\"1\"/>"
                     "<Answer Code=\"1012\" Text=\"&lt;SystemInfo SoftwareVersion=&quot;V4.2&quot; /&gt;\"/>"
                     "</Device></DeviceSim>",
                     &error))
        << error;
    const SimDevice d = *DeviceSimulator::Instance().Device("127.0.0.9", 5000);
    EXPECT_EQ(d.rebootMs, 1500);
    EXPECT_EQ(d.downloadMs, 3000);
    EXPECT_EQ(d.downloadFailAt, 40);
    EXPECT_EQ(d.upgradeMs, 2000);
    // The file says -5: a negative time is read as 0 and does not make the load fail.
    EXPECT_EQ(d.formatMs, 0);
    // The configuration is written out again from the parsed xml, hence the blank before the slash
    // that the file does not have. It also becomes the factory configuration, so a factory restore
    // leads back to what was loaded.
    EXPECT_NE(d.config.find("<Video Bitrate=\"2048\" />"), std::string::npos) << d.config;
    EXPECT_EQ(d.config, d.factoryConfig);
    EXPECT_EQ(d.answers.at(1017).result, -1);
    EXPECT_TRUE(d.answers.at(1014).silent);
    // The text stands escaped in the attribute and must arrive unescaped, ready to be sent as the
    // answer.
    EXPECT_EQ(d.answers.at(1012).text, "<SystemInfo SoftwareVersion=\"V4.2\" />");
}

TEST_F(DeviceSimTest, PtzCameraKeepsMovesPresetsAndTimedEntries)
{
    // The PTZ state as the texts leave it, on a plain device and on the
    // channels of a recorder, checked through the list answer and Device().
    SimDevice d;
    const std::string up =
        "<xml>\t<cmd>up</cmd>\t<panspeed>10</panspeed>\t<tiltspeed>1</tiltspeed>\t</xml>";
    // Commands that only change the state return an empty string; GetPresetList returns the list
    // text.
    ASSERT_EQ(qelm::sim::ApplyPtzCommand(d, up), "");
    EXPECT_EQ(d.ptz[0].move, "up");
    EXPECT_EQ(d.ptz[0].pan, 10);
    EXPECT_EQ(d.ptz[0].tilt, 1);
    qelm::sim::ApplyPtzCommand(d, "<xml>\t<cmd>stop</cmd>\t</xml>");
    EXPECT_EQ(d.ptz[0].move, "");

    // The steps work on the same device, so each list shows the sum of all the steps before it.
    // Preset 3 and preset 3 with a time are separate entries and are cleared separately. In the
    // list, SetOrbit entries begin with s and SetScan entries with o.
    const struct {
        const char* text;
        const char* answer; // the list after it
    } steps[] = {
        {"<xml><cmd>setpreset</cmd><preset>3</preset><flag>1</flag></xml>", " 1^3^"},
        {"<xml><cmd>setpreset</cmd><preset>3</preset><flag>1</flag><r><b>08:00</b><e>09:00</e></r></xml>",
         " 2^3^3#08:00-09:00^"},
        {"<xml><cmd>SetOrbit</cmd><preset>1</preset><flag>1</flag><r><b>10:00</b><e>11:00</e></r></xml>",
         " 3^3^3#08:00-09:00^s1#10:00-11:00^"},
        {"<xml><cmd>SetScan</cmd><preset>2</preset><flag>1</flag><r><b>12:00</b><e>13:00</e></r></xml>",
         " 4^3^3#08:00-09:00^s1#10:00-11:00^o2#12:00-13:00^"},
        // The page sends what its row shows, blank included.
        {"<xml><cmd>clearpreset</cmd><preset> 3</preset></xml>", " 3^3#08:00-09:00^s1#10:00-11:00^o2#12:00-13:00^"},
        {"<xml><cmd>clearpreset</cmd><preset> 3#08:00-09:00</preset></xml>", " 2^s1#10:00-11:00^o2#12:00-13:00^"},
        {"<xml><cmd>DelOrbit</cmd><preset>1</preset></xml>", " 1^o2#12:00-13:00^"},
        {"<xml><cmd>DelScan</cmd><preset>2</preset></xml>", " 0^"},
    };
    const std::string list = "<xml>\n<cmd>GetPresetList</cmd>\n</xml>";
    for (const auto& s : steps) {
        qelm::sim::ApplyPtzCommand(d, s.text);
        EXPECT_EQ(qelm::sim::ApplyPtzCommand(d, list), s.answer) << s.text;
    }

    // A recorder keeps one camera per channel.
    SimDevice nvr;
    nvr.type = 4;
    nvr.presets = {"9"};
    qelm::sim::ApplyPtzCommand(nvr, "<channelid>1</channelid>\n<xml><cmd>setpreset</cmd><preset>4</preset></xml>");
    qelm::sim::ApplyPtzCommand(nvr, "<channelid>1</channelid>\n<xml><cmd>Orbit</cmd></xml>");
    EXPECT_EQ(qelm::sim::ApplyPtzCommand(nvr, "<channelid>1</channelid>\n" + list), " 1^4^");
    EXPECT_EQ(qelm::sim::ApplyPtzCommand(nvr, list), " 1^9^");
    // Commands for channelid 1 are kept at index 2, and commands without a channel id at index 0.
    // The device's own preset 9 shows only in the list without a channel.
    EXPECT_TRUE(nvr.ptz[2].orbit);
    EXPECT_FALSE(nvr.ptz[0].orbit);
    // The three texts sent with channelid 1 are the preset, the orbit and the list request, so a
    // request that changes nothing is recorded too.
    EXPECT_EQ(nvr.ptz[2].texts.size(), 3u);
}
