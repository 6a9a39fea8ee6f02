// The alarm panel: rows, log entries, relay reports, the filter, linkage
// blinking, relayed alarms and the alarm sounds through a recording output;
// and the alarm search page over real log files.
#include "alarms/alarm_list_dlg.h"
#include "alarms/search_alarm_dlg.h"
#include "controls/journal.h"
#include "controls/relaylib/ts_relay.h"
#include "core/devinfo.h"
#include "core/userinfo.h"
#include "devices/device_services.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "res/strings.h"
#include "tests/support/scoped_env.h"
#include "ui/report_ctrl.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <fstream>
#include <mutex>

namespace {

// Every output the panel opens, with what it got.
struct SoundLog {
    // The outputs hold it around their changes to the fields below, so a play driven from another
    // thread would still leave whole values.
    std::mutex m;
    int created = 0;
    // Goes up in CreateBuffer and down in the destructor, so it comes back to 0 once each output
    // that got its buffer has been destroyed.
    int alive = 0;
    // Steady-clock milliseconds, one per CreateBuffer and in call order. Only the differences
    // between them mean anything.
    std::vector<int64_t> createdAt;
    int64_t lastStopAt = 0;
    std::vector<uint8_t> firstBytes;
};

// A sink that makes no sound and notes its calls in a SoundLog. The log is shared with the fixture
// through a shared_ptr, so it can be read after the player has destroyed the output. CreateBuffer
// and Write report success whatever they get, so no test here runs into a failing device.
class RecordingOutput : public IAudioOutput {
public:
    explicit RecordingOutput(std::shared_ptr<SoundLog> l) : m_l(std::move(l)) {}
    ~RecordingOutput() override
    {
        std::lock_guard g(m_l->m);
        --m_l->alive;
    }
    // The tests read created as the number of plays: ten ticks of a sound must give ten calls
    // here.
    bool CreateBuffer(const PcmFormat&, int) override
    {
        std::lock_guard g(m_l->m);
        ++m_l->created;
        ++m_l->alive;
        m_l->createdAt.push_back(qelm::SteadyMs());
        return true;
    }
    void Play() override {}
    bool Write(const uint8_t* pcm, int n) override
    {
        std::lock_guard g(m_l->m);
        // Only the first block of the first play is kept. The test compares it with the whole
        // 1600-byte tone, so the player has to pass at least that much in one Write.
        if (m_l->firstBytes.empty())
            m_l->firstBytes.assign(pcm, pcm + n);
        // Nothing takes bytes away again: after writes of 1000 and 600 bytes Queued() stays at
        // 1600, as if the device had not played any of them yet.
        m_queued += n;
        return true;
    }
    int Queued() override { return m_queued; }
    void Reset() override {}
    void SetVolume(int) override {}
    // Each stop overwrites the one before, whichever output it came from, so the log ends up with
    // the time of the last stop of all.
    void Stop() override
    {
        std::lock_guard g(m_l->m);
        m_l->lastStopAt = qelm::SteadyMs();
    }

private:
    std::shared_ptr<SoundLog> m_l;
    int m_queued = 0;
};

// Value-initialises the record and then fills four fields, so a test sets anything else it needs,
// such as nPltDev, on the result. Texts longer than their array are cut by CopyBounded.
DeviceInfo Device(const char* name, const char* id, const char* ip, int type)
{
    DeviceInfo d{};
    qelm::CopyBounded(d.DevName, sizeof d.DevName, name);
    qelm::CopyBounded(d.DevId, sizeof d.DevId, id);
    qelm::CopyBounded(d.IPAddr, sizeof d.IPAddr, ip);
    d.DevType = type;
    return d;
}

// A valid alarm of 7 May 2024, 10:30. The tests break one field at a time from here, for example
// hour 25 for a time that cannot be shown.
_ALARM_INFO Alarm(int type, int second = 0, int hour = 10)
{
    _ALARM_INFO a{};
    a.year = 2024;
    a.month = 5;
    a.day = 7;
    a.hour = hour;
    a.minute = 30;
    a.second = second;
    a.alarmType = type;
    a.state = 1;
    return a;
}

// Reads the journal back and keeps the lines of one call. Field 1 holds the call's name, so its
// arguments start at index 2. A journal that was never written gives an empty result, the same as
// one without that call.
std::vector<std::vector<std::string>> JournalCalls(const std::string& path, const char* name)
{
    std::vector<std::vector<std::string>> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto f = qelm::Journal::ParseLine(line);
        if (f.size() > 1 && f[1] == name)
            out.push_back(f);
    }
    return out;
}

class AlarmPanel : public ::testing::Test {
protected:
    // The journal path, the sound factory, the wave file and the globals are in place before the
    // panel is built, so whatever it reads while being created already comes from this test's
    // folder and settings.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.path().toStdString() + "/";
        m_journal = m_root + "journal.txt";
        m_env = std::make_unique<qelmtest::ScopedEnv>("QELM2_JOURNAL", m_journal.c_str());
        m_sound = std::make_shared<SoundLog>();
        // The factory captures this copy of the pointer and not the fixture, so it stays valid
        // however long the factory is kept.
        auto log = m_sound;
        qelm::SetAudioOutputFactory([log] { return std::make_unique<RecordingOutput>(log); });
        // The program's own tone for sound 1, so the sink's bytes can be compared.
        std::ofstream(m_root + "Alarm1.wav", std::ios::binary) << WaveBytes();
        // The starting state is filter off and sounds on. Tests that look only at rows turn
        // g_bAlarmAudio off themselves.
        g_DispInfoSetting.FilterAlarm = 0;
        g_bAlarmAudio = 1;
        m_panel = new CAlarmListDlg(nullptr, m_root);
        ASSERT_TRUE(m_panel->Create(CAlarmListDlg::IDD, nullptr));
    }
    // The panel goes first, while the factory and the device lists it works with still exist. The
    // globals are then put back, as they would otherwise carry over into the next test. If SetUp
    // stopped early, m_panel is still null and the delete does nothing.
    void TearDown() override
    {
        delete m_panel;
        qelm::SetAudioOutputFactory({});
        g_DispInfoSetting.FilterAlarm = 0;
        g_bAlarmAudio = 0;
        g_lstDevInfo.clear();
        g_lstRelayServer.clear();
    }
    // Builds a mono 16-bit wave file at 8000 samples a second, with 800 samples or 1600 bytes of
    // data. Each sample's byte pair is different: i = 200 gives low byte 72 and high byte 1. A
    // skipped, swapped or repeated piece therefore shows up in the comparison.
    static std::string WaveBytes()
    {
        std::string pcm;
        for (int i = 0; i < 800; ++i)
            pcm += char(i & 0x7f), pcm += char(i >> 7);
        // Shifts put the low byte first on any machine. The braces build the string from a list of
        // chars, so zero bytes stay in it, where a C string would end at the first one.
        auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
        auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
        // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk
        // and 8 for the data header make 36, plus 1600 of data. The samples start at offset 44,
        // which is where the sound test cuts.
        return "RIFF" + le32(uint32_t(36 + pcm.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
               le32(16000) + le16(2) + le16(16) + "data" + le32(uint32_t(pcm.size())) + pcm;
    }
    // Runs the event loop for at least that long; the panel's timers can only fire while a test is
    // in here. The short sleep keeps the wait from using a whole core.
    static void Pump(int ms)
    {
        const int64_t end = qelm::SteadyMs() + ms;
        while (qelm::SteadyMs() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(5);
        }
    }
    // Row 0 is the newest alarm. Column 0 holds the device, 1 the alarm's text and 2 its time.
    std::string Cell(int row, int col) const { return m_panel->List()->GetItemText(row, col); }

    // Declared first and so destroyed last, after the members that hold paths into the folder.
    QTemporaryDir m_dir;
    std::string m_root, m_journal;
    std::unique_ptr<qelmtest::ScopedEnv> m_env;
    std::shared_ptr<SoundLog> m_sound;
    CAlarmListDlg* m_panel = nullptr;
};

// Runs twelve alarms through one panel, so the rows pile up. An unknown type, a bad year or a bad
// month drops the alarm, while a bad hour keeps the row and only replaces its time text.
TEST_F(AlarmPanel, RowsTextsAndRelayReports)
{
    g_bAlarmAudio = 0;
    DeviceInfo cam = Device("cam:1", "cam:1", "127.0.0.21", 1);
    DeviceInfo nvr = Device("Channel-4", "nvr1", "127.0.0.22", 4);
    DeviceInfo dvs = Device("dvs-3", "dvs", "127.0.0.23", 0);
    DeviceInfo cloud = Device("p1", "CLOUD-ID", "127.0.0.24", 1);
    // Has the same type as cam, so this flag alone makes the first column show the id where cam
    // shows its address.
    cloud.nPltDev = 1;

    const struct {
        DeviceInfo* dev;
        _ALARM_INFO alarm;
        const char* devText; // null: no row
        // 0 stands for a row whose text column stays empty: type 15 on a type 4 device is accepted
        // but has no text.
        unsigned typeId;
        const char* time;
    } kCases[] = {
        {&cam, Alarm(14, 5), "127.0.0.21", 416, "10:30:05"},
        {&cam, Alarm(0), nullptr, 0, nullptr},
        {&cam, Alarm(26), nullptr, 0, nullptr},
        {&cam, [] { auto a = Alarm(25); a.state = 0; return a; }(), "127.0.0.21", 1087, "10:30:00"},
        {&cam, Alarm(14, 0, 25), "127.0.0.21", 416, "Invalid DateTime"},
        {&nvr, [] { auto a = Alarm(11); a.channelFlag = 1; a.channel = 3; return a; }(), "127.0.0.22:channel_4",
         437, "10:30:00"},
        {&nvr, Alarm(9), nullptr, 0, nullptr},
        {&nvr, Alarm(15), "127.0.0.22", 0, "10:30:00"},
        {&cloud, Alarm(14), "CLOUD-ID", 416, "10:30:00"},
        {&dvs, Alarm(15), "127.0.0.23", 417, "10:30:00"},
        {&cam, [] { auto a = Alarm(14); a.year = 1989; return a; }(), nullptr, 0, nullptr},
        {&cam, [] { auto a = Alarm(14); a.month = 13; return a; }(), nullptr, 0, nullptr},
    };
    for (const auto& c : kCases) {
        const int before = m_panel->List()->GetItemCount();
        m_panel->OnDisplayAlarmInfo(c.dev, &c.alarm);
        if (!c.devText) {
            EXPECT_EQ(m_panel->List()->GetItemCount(), before) << c.alarm.alarmType;
            continue;
        }
        // Must hold before the cells are read, since without a new row, row 0 would still be the
        // previous case's. Seven rows stay below the list's limit of sixteen, so the count really
        // grows by one each time.
        ASSERT_EQ(m_panel->List()->GetItemCount(), before + 1);
        EXPECT_EQ(Cell(0, 0), c.devText);
        EXPECT_EQ(Cell(0, 1), c.typeId ? LoadResString(c.typeId) : "");
        EXPECT_EQ(Cell(0, 2), c.time);
    }
    // Five of the twelve cases give no row. The other seven must each leave one waiting log entry
    // and one relay report.
    EXPECT_EQ(m_panel->LogWriter().Pending(), 7u);
    const auto reports = JournalCalls(m_journal, "TS_ReportAlarmInfo");
    ASSERT_EQ(reports.size(), 7u);
    // The reports are in alarm order: index 0 is the first cam alarm and index 6 the dvs one, the
    // last that was shown.
    EXPECT_EQ(reports[0][2], ":127.0.0.21");
    EXPECT_EQ(reports[0][3], "0");
    EXPECT_EQ(reports[6][2], ":127.0.0.23");
    EXPECT_EQ(reports[6][3], "3"); // a video server's channel from its name's last digit
}

// Seventeen alarms carry the seconds 0 to 16. The one of 10:30:00 has to fall off the bottom,
// which leaves 10:30:16 at the top and 10:30:01 in the last row.
TEST_F(AlarmPanel, SixteenRowsNewestOnTop)
{
    g_bAlarmAudio = 0;
    DeviceInfo cam = Device("cam", "cam", "127.0.0.21", 1);
    for (int i = 0; i < 17; ++i) {
        const _ALARM_INFO a = Alarm(14, i);
        m_panel->OnDisplayAlarmInfo(&cam, &a);
    }
    ASSERT_EQ(m_panel->List()->GetItemCount(), 16);
    EXPECT_EQ(Cell(0, 2), "10:30:16");
    EXPECT_EQ(Cell(15, 2), "10:30:01");
}

// g_bAlarmAudio is still 1 from SetUp, and types 1 and 2 belong to sound 4, so a filtered alarm
// that got as far as the sounds would show in timer 4.
TEST_F(AlarmPanel, FilterDropsConnectionAlarmsEverywhere)
{
    g_DispInfoSetting.FilterAlarm = 1;
    DeviceInfo cam = Device("cam", "cam", "127.0.0.21", 1);
    for (int type : {1, 2}) {
        const _ALARM_INFO a = Alarm(type);
        m_panel->OnDisplayAlarmInfo(&cam, &a);
        m_panel->AddAlarm("AA:127.0.0.5", &a);
    }
    EXPECT_EQ(m_panel->List()->GetItemCount(), 0);
    EXPECT_EQ(m_panel->LogWriter().Pending(), 0u);
    EXPECT_FALSE(m_panel->SoundTimerOn(4));
    EXPECT_TRUE(JournalCalls(m_journal, "TS_ReportAlarmInfo").empty());
}

// Both records have the same name and type and differ only in id and address. A lookup by name
// would blink the first one, so the alarm is raised on the second.
TEST_F(AlarmPanel, LinkageBlinksTheAlarmsOwnRecord)
{
    g_bAlarmAudio = 0;
    g_lstDevInfo.push_back(Device("Channel-1", "nvrA", "127.0.0.31", 4));
    g_lstDevInfo.push_back(Device("Channel-1", "nvrB", "127.0.0.32", 4));
    // Taken after the last push_back, so no later insertion can move the record it refers to.
    DeviceInfo& second = g_lstDevInfo.back();
    const _ALARM_INFO a = Alarm(11);
    m_panel->OnDisplayAlarmInfo(&second, &a);
    EXPECT_FALSE(m_panel->SoundTimerOn(2)); // linkage off and AlarmAudio 0: silence
    // Returns the new state, 1 for on and 0 for off. Type 11 on a type 4 device belongs to sound
    // 2, hence timer 2 in the checks around it.
    EXPECT_EQ(m_panel->ToggleAlarmLinkage(), 1);
    m_panel->OnDisplayAlarmInfo(&second, &a);
    EXPECT_EQ(g_lstDevInfo.front().AlarmFlag, 0);
    EXPECT_EQ(second.AlarmFlag, 1);
    EXPECT_TRUE(m_panel->SoundTimerOn(2)); // linkage plays whatever AlarmAudio says
    EXPECT_EQ(m_panel->ToggleAlarmLinkage(), 0);
}

// A relayed alarm names its channel as "Mac:Ip". The first call has the right Mac with another
// address and must be dropped, so both parts have to match.
TEST_F(AlarmPanel, RelayedAlarmsNeedAKnownChannel)
{
    std::list<RelayDevItem> items(1);
    std::strcpy(items.front().Mac, "AA-BB");
    std::strcpy(items.front().Ip, "127.0.0.5");
    Qelm2Node node;
    // The node holds only the address of the test's own list. Its copy in g_lstRelayServer points
    // to the same items, which is why the blink flag can be read from items below.
    node.pDevList = &items;
    g_lstRelayServer.push_back(node);
    const _ALARM_INFO motion = Alarm(14);
    m_panel->AddAlarm("AA-BB:127.0.0.9", &motion); // unknown: nothing
    EXPECT_EQ(m_panel->List()->GetItemCount(), 0);
    // AlarmFlag is only set while linkage is on, so it is switched on before the alarm that should
    // blink.
    m_panel->ToggleAlarmLinkage();
    m_panel->AddAlarm("AA-BB:127.0.0.5", &motion);
    ASSERT_EQ(m_panel->List()->GetItemCount(), 1);
    EXPECT_EQ(Cell(0, 0), "AA-BB:127.0.0.5");
    EXPECT_EQ(items.front().AlarmFlag, 1);
    // Stopping the writer puts the waiting entry on disk, so this has to come before the folder is
    // read. The day folder's name is then taken from the listing and not worked out from the
    // clock.
    m_panel->StopLogWriter();
    const auto files = QDir(QString::fromStdString(m_root + "Alarm")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(files.size(), 1);
    const auto entries =
        alarmlog::ReadFile(m_root + "Alarm/" + files[0].toStdString() + "/AA-BB_127.0.0.5.xml");
    ASSERT_EQ(entries.size(), 1u);
    // The log line format itself keeps a colon, so the underscore shows that the panel already
    // renames a relayed channel when it logs it. The search page looks for that same name.
    EXPECT_EQ(entries[0].devName, "AA-BB_127.0.0.5");
    EXPECT_EQ(entries[0].type, 14);
}

// A sound's timer id is a hundred times its number: 100 for sound 1, 300 for sound 3. Each tick
// plays once and raises the count; the tick that finds ten plays done stops the player and sets
// the count back to 0.
TEST_F(AlarmPanel, SoundCountsTicksAndCloseStopsRunningSounds)
{
    // Driven tick by tick: ten plays, the eleventh tick stops.
    m_panel->StartSound(1);
    m_panel->KillTimer(100); // the test gives the ticks itself
    for (int t = 0; t < 10; ++t)
        m_panel->OnSoundTimer(100);
    // Each play opens an output of its own, so ten ticks give ten. That alive is 0 after the
    // eleventh shows the last one was released too.
    EXPECT_EQ(m_sound->created, 10);
    EXPECT_EQ(m_panel->SoundCount(1), 10);
    EXPECT_TRUE(m_panel->Player().Playing());
    m_panel->OnSoundTimer(100);
    EXPECT_FALSE(m_panel->Player().Playing());
    EXPECT_EQ(m_panel->SoundCount(1), 0);
    EXPECT_EQ(m_sound->alive, 0);
    // 800 samples of two bytes. The first block may be longer than the tone, but its start must
    // match the file from offset 44 on, so no header byte may reach the sink.
    ASSERT_GE(m_sound->firstBytes.size(), 1600u);
    EXPECT_EQ(std::string(m_sound->firstBytes.begin(), m_sound->firstBytes.begin() + 1600), WaveBytes().substr(44));

    // The linkage window's close: a running sound stops at its next tick,
    // one that does not run stays as it is.
    m_panel->StartSound(1);
    m_panel->KillTimer(100);
    m_panel->OnSoundTimer(100);
    // Sound 1 has played once here and sound 2 was never started. The next tick would normally be
    // the second play of sound 1; after this call it has to stop the player instead.
    m_panel->StopRunningSounds();
    EXPECT_EQ(m_panel->SoundCount(2), 0);
    m_panel->OnSoundTimer(100);
    EXPECT_FALSE(m_panel->Player().Playing());

    // A missing file plays nothing; the ticks run on.
    m_panel->StartSound(3);
    // SetUp writes Alarm1.wav only, so sound 3 has no file. Its tick is counted all the same,
    // which gives 1.
    m_panel->KillTimer(300);
    m_panel->OnSoundTimer(300);
    EXPECT_FALSE(m_panel->Player().Playing());
    EXPECT_EQ(m_panel->SoundCount(3), 1);
}

// Uses the real timer. The alarms come about 200 ms apart, all within its first second, so the
// second and third meet a sound that is already started and must neither restart it nor add plays.
TEST_F(AlarmPanel, ThreeMotionAlarmsGiveOneSoundOfTenPlays)
{
    DeviceInfo cam = Device("cam", "cam", "127.0.0.21", 1);
    // Taken before the first alarm, so the time up to the last stop can only come out longer than
    // the sound's own run, never shorter.
    const int64_t first = qelm::SteadyMs();
    for (int i = 0; i < 3; ++i) {
        const _ALARM_INFO a = Alarm(14, i);
        m_panel->OnDisplayAlarmInfo(&cam, &a);
        Pump(200);
    }
    // Ten ticks of a second and the eleventh; a loaded machine may be late,
    // never early.
    const int64_t deadline = qelm::SteadyMs() + 60000;
    // Ends as soon as the timer is off. On a hang the deadline ends it and the ASSERT below
    // reports the failure.
    while (m_panel->SoundTimerOn(1) && qelm::SteadyMs() < deadline)
        Pump(100);
    ASSERT_FALSE(m_panel->SoundTimerOn(1));
    std::lock_guard g(m_sound->m);
    EXPECT_EQ(m_sound->created, 10);
    EXPECT_EQ(m_sound->alive, 0);
    // The eleventh tick comes about 11 seconds after the start, so the bound of 10 leaves a second
    // to spare.
    EXPECT_GE(m_sound->lastStopAt - first, 10000);
    // The plays keep the timer's beat: a late tick can sit close to the next
    // one, but no play comes before its second (an alarm adding plays would).
    for (size_t i = 1; i < m_sound->createdAt.size(); ++i)
        EXPECT_GE(m_sound->createdAt[i] - m_sound->createdAt[0], int64_t(i) * 900) << i;
}

// --- the search page -----------------------------------------------------------------

class AlarmSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_dir.path().toStdString() + "/";
        m_page = new CSearchAlarmDlg(CRect(0, 0, 900, 600), nullptr, m_root);
        ASSERT_TRUE(m_page->Create(CSearchAlarmDlg::IDD, nullptr));
    }
    void TearDown() override { delete m_page; }
    // Appends one line, so repeated calls for the same device and day fill one file. The day has
    // no leading zeros, as in "2024-5-1", and no declaration line is written, so the search has to
    // cope without one.
    void Log(const char* day, const AlarmLogEntry& e)
    {
        const std::string dir = m_root + "Alarm/" + day;
        alarmlog::MakeDirTree(dir);
        const std::string path = dir + "/" + alarmlog::FileNameOf(e.devName) + ".xml";
        std::ofstream(path, std::ios::app | std::ios::binary) << alarmlog::FormatLine(e) << "\n";
    }
    // Sets the start picker (1221) and the end picker (1222) to whole hours.
    void Range(int y1, int mo1, int d1, int h1, int y2, int mo2, int d2, int h2)
    {
        m_page->findChild<QDateTimeEdit*>("id:1221")->setDateTime(QDateTime(QDate(y1, mo1, d1), QTime(h1, 0, 0)));
        m_page->findChild<QDateTimeEdit*>("id:1222")->setDateTime(QDateTime(QDate(y2, mo2, d2), QTime(h2, 0, 0)));
    }
    QCheckBox* Box(int id) { return m_page->findChild<QCheckBox*>(QString("id:%1").arg(id)); }
    // The results hold the time as text; atoll brings back the full 64-bit seconds.
    std::vector<int64_t> Times()
    {
        std::vector<int64_t> t;
        for (const auto& r : m_page->Results())
            t.push_back(std::atoll(r.DateTime));
        return t;
    }

    QTemporaryDir m_dir;
    std::string m_root;
    CSearchAlarmDlg* m_page = nullptr;
};

// The range runs from 23:00 to 01:00 on the next day. The entries at 22:30 and 01:30 miss it by
// half an hour on either side, and 23:30 and 00:30 lie in it, one in each day's folder.
TEST_F(AlarmSearch, RangeOverMidnightOpensBothDays)
{
    DeviceInfo cam = Device("cam1", "cam1", "127.0.0.21", 1);
    const int64_t t2230 = alarmlog::LocalSeconds(2024, 4, 30, 22, 30, 0);
    const int64_t t2330 = alarmlog::LocalSeconds(2024, 4, 30, 23, 30, 0);
    const int64_t t0030 = alarmlog::LocalSeconds(2024, 5, 1, 0, 30, 0);
    const int64_t t0130 = alarmlog::LocalSeconds(2024, 5, 1, 1, 30, 0);
    for (int64_t t : {t2230, t2330})
        Log("2024-4-30", {"cam1", t, 14, "Motion Detect"});
    for (int64_t t : {t0030, t0130})
        Log("2024-5-1", {"cam1", t, 14, "Motion Detect"});
    // This entry and the next two lie inside the range, so only their type or their device can
    // keep them out of the results.
    Log("2024-5-1", {"cam1", t0030, 9, "USB Space Shortage"});
    Log("2024-5-1", {"cam1", t0030, 18, "Record Begin"});
    Log("2024-5-1", {"other", t0030, 14, "Motion Detect"});
    m_page->SetSearchDevice(&cam);
    Range(2024, 4, 30, 23, 2024, 5, 1, 1);

    // Nothing checked (the state after start): nothing found.
    ASSERT_TRUE(m_page->SearchAlarmLogs());
    EXPECT_TRUE(m_page->Results().empty());

    Box(1225)->click(); // "All": never 9 or 18
    EXPECT_TRUE(Box(1217)->isChecked());
    ASSERT_TRUE(m_page->SearchAlarmLogs());
    EXPECT_EQ(Times(), (std::vector<int64_t>{t2330, t0030}));

    // The second click on "All" has to clear the single boxes again. If 1217 stayed checked, the
    // click on it below would turn it off and nothing would be found.
    Box(1225)->click();
    Box(1217)->click(); // only "Motion Detect"
    ASSERT_TRUE(m_page->SearchAlarmLogs());
    EXPECT_EQ(Times(), (std::vector<int64_t>{t2330, t0030}));
    m_page->ShowResults();
    ASSERT_EQ(m_page->List()->GetItemCount(), 2);
    // The list pads month and day with zeros, unlike the folder names.
    EXPECT_EQ(m_page->List()->GetItemText(0, 2), "2024-04-30 23:30:00");
    EXPECT_EQ(m_page->List()->GetItemText(0, 1), LoadResString(416));

    // A reversed range makes the search return false, while the search with nothing checked
    // returned true with no results.
    Range(2024, 5, 1, 1, 2024, 4, 30, 23); // start after end
    EXPECT_FALSE(m_page->SearchAlarmLogs());
}

// The first round keeps the page's font, the second sets 14 points. Both must leave the pickers
// wide enough without pushing them into the label between them.
TEST_F(AlarmSearch, TimePickersShowTheirWholeText)
{
    // A font wider than the default must not clip the date and time either.
    for (int points : {0, 14}) {
        if (points) {
            QFont f = m_page->font();
            f.setPointSize(points);
            m_page->setFont(f);
        }
        m_page->resize(900, 600);
        m_page->show();
        // The font changed after the page was created, so the positions are worked out anew before
        // anything is measured.
        m_page->LayoutControls();
        // Lets pending resize and layout events arrive, so the line edits inside the pickers have
        // their final width.
        QCoreApplication::processEvents();
        auto* start = m_page->findChild<QDateTimeEdit*>("id:1221");
        auto* end = m_page->findChild<QDateTimeEdit*>("id:1222");
        QWidget* to = m_page->findChild<QWidget*>("id:1243");
        for (QDateTimeEdit* p : {start, end}) {
            EXPECT_GE(p->width(), p->sizeHint().width()) << points;
            auto* edit = p->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            // The picker's own width is not enough, as its buttons take part of it; the inner edit
            // must hold the whole text.
            EXPECT_GE(edit->width(), QFontMetrics(edit->font()).horizontalAdvance(edit->text())) << points;
        }
        EXPECT_LT(start->geometry().right(), to->geometry().left()) << points;
        EXPECT_LT(to->geometry().right(), end->geometry().left()) << points;
    }
}

// Both entries lie in the range and "All" is checked, so the target alone decides which one is
// found.
TEST_F(AlarmSearch, TargetsAndTheirLogNames)
{
    const int64_t t = alarmlog::LocalSeconds(2024, 5, 7, 12, 0, 0);
    // A local device is shown by its id and found under the name its alarms
    // are logged with; a quote in a value reads back.
    DeviceInfo cam = Device("Front door", "ID-77", "127.0.0.21", 1);
    Log("2024-5-7", {"Front door", t, 14, "say \"hi\""});
    Log("2024-5-7", {"AA-BB_127.0.0.5", t + 1, 15, "Alarm input high to low"});
    Range(2024, 5, 7, 0, 2024, 5, 7, 23);
    Box(1225)->click();

    EXPECT_FALSE(m_page->SearchAlarmLogs()); // no target yet
    m_page->SetSearchDevice(&cam);
    EXPECT_EQ(m_page->findChild<QLabel*>("id:1233")->text().toStdString(), "ID-77");
    ASSERT_TRUE(m_page->SearchAlarmLogs());
    ASSERT_EQ(m_page->Results().size(), 1u);
    EXPECT_STREQ(m_page->Results().front().AlarmInfo, "say \"hi\"");

    RelayDevItem item{};
    std::strcpy(item.Mac, "AA-BB");
    std::strcpy(item.Ip, "127.0.0.5");
    // Replaces the device as target: the result must be the type 15 entry alone, without the one
    // found for cam before.
    m_page->SetSearchChannel(&item);
    EXPECT_EQ(m_page->findChild<QLabel*>("id:1233")->text().toStdString(), "AA-BB_127.0.0.5");
    ASSERT_TRUE(m_page->SearchAlarmLogs());
    ASSERT_EQ(m_page->Results().size(), 1u);
    EXPECT_EQ(std::atoi(m_page->Results().front().Type), 15);
}

} // namespace
