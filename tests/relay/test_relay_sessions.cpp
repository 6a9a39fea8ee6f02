// Replays and downloads of record files for remote clients: which paths are
// served, the answers and reports in the journal, pacing at the speeds
// whose intervals are long, the stop rules and the end of every session.
#include "relay_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace relaytest;

namespace {

class RelaySessionTest : public RecordPlanTest {
public:
    void StartFile(UINT msg, const std::string& path, int handle = 21)
    {
        auto* r = Record<TsReplayRequest>("10.0.0.3");
        std::snprintf(r->szPath, sizeof r->szPath, "%s", path.c_str());
        r->nValueA = 3;
        r->nValueB = 4;
        r->nPeer = 8;
        Deliver(msg, r, handle);
    }
    void Control(UINT msg, const std::string& path, int value, int handle = 21)
    {
        auto* r = Record<TsReplayControl>("10.0.0.3");
        std::snprintf(r->szPath, sizeof r->szPath, "%s", path.c_str());
        r->nValue = value;
        Deliver(msg, r, handle);
    }
    void StartDay(int startSec, int handle = 31)
    {
        auto* r = Record<TsReplayByDateRequest>("10.0.0.3");
        r->nYear = 2026;
        r->nMonth = 3;
        r->nDay = 1;
        r->nStartSec = startSec;
        r->nPeer = 6;
        Deliver(WM_TS_REPLAY_BYDATE_START, r, handle);
    }
    // The number of frames once it stopped changing.
    size_t Settled()
    {
        size_t last = Count("TS_ReportReplayData");
        for (int i = 0; i < 50; ++i) {
            Pump(200);
            const size_t now = Count("TS_ReportReplayData");
            if (now == last)
                return now;
            last = now;
        }
        return last;
    }
};

} // namespace

TEST_F(RelaySessionTest, OnlyRecordFilesUnderAPlanAreServed)
{
    const std::string good = day + "100000-vv-1.avi";
    WriteAviFrames(good, 5, 25);
    const std::string secret = root + "/Config/UserInfo.xml";
    std::ofstream(secret) << "<users/>";
    fs::create_directories(storage + "/Record/Cam/Local/Schedule/x");
    const std::string link = day + "link.avi";
    ASSERT_EQ(0, symlink(secret.c_str(), link.c_str()));
    struct Case {
        std::string path;
        bool served;
    } cases[] = {
        {"Config/UserInfo.xml", false},
        {"../x", false},
        {secret, false},
        {day + "../../../../../../Config/UserInfo.xml", false},
        {link, false},                                    // a link out of the storage
        {storage + "/Record/Cam/Local/Schedule/x", false}, // a folder
        {day + "missing.avi", false},
        {"", false},
        {good, true},
        {day + "../1/" + "100000-vv-1.avi", true}, // ".." that stays inside
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsServableRecordPath(c.path.c_str(), nullptr), c.served) << c.path;

    for (const Case& c : cases) {
        if (c.served)
            continue;
        ClearJournal();
        StartFile(WM_TS_REPLAY_START, c.path);
        StartFile(WM_TS_DLOAD_START, c.path);
        const auto replay = Calls("TS_RspReplayStart"), dload = Calls("TS_RspDloadStart");
        ASSERT_EQ(replay.size(), 1u) << c.path;
        ASSERT_EQ(dload.size(), 1u) << c.path;
        EXPECT_EQ(replay[0].at(0), "1") << c.path;
        EXPECT_EQ(replay[0].at(6), "") << c.path; // no parameters
        EXPECT_EQ(dload[0].at(0), "1") << c.path;
        EXPECT_EQ(dload[0].at(7), "0") << c.path;
        EXPECT_EQ(RelaySessionMap().ReplayCount() + RelaySessionMap().DownloadCount(), 0u);
    }
}

TEST_F(RelaySessionTest, DownloadsSendTheFileInChunksWithTheirOffsets)
{
    struct Case {
        size_t size;
        std::vector<std::pair<std::string, std::string>> chunks; // length, offset
    } cases[] = {
        {0, {}},
        {15361, {{"15360", "0"}, {"1", "15360"}}},
    };
    for (const Case& c : cases) {
        ClearJournal();
        const std::string path = day + "12000" + std::to_string(c.size % 10) + "-vv-1.avi";
        pbtest::WriteBytes(path, c.size);
        StartFile(WM_TS_DLOAD_START, path);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyDloadStop") == 1; })) << c.size;
        ASSERT_TRUE(AllEnded());
        const auto start = Calls("TS_RspDloadStart");
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0], (std::vector<std::string>{"0", "8", "21", Name("10.0.0.3"), "3", "4", "1",
                                                      std::to_string(c.size), path}));
        const auto data = Calls("TS_ReportDloadData");
        ASSERT_EQ(data.size(), c.chunks.size()) << c.size;
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(data[i].at(5), c.chunks[i].first);
            EXPECT_EQ(data[i].at(6), c.chunks[i].second);
            EXPECT_EQ(data[i].at(7), std::to_string(c.size));
        }
    }
}

TEST_F(RelaySessionTest, DownloadStoppedByTheClientOrByAShrinkingFileEnds)
{
    const std::string path = day + "130000-vv-1.avi";
    pbtest::WriteBytes(path, 4 * 1024 * 1024);
    StartFile(WM_TS_DLOAD_START, path);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportDloadData") >= 2; }));
    Control(WM_TS_DLOAD_STOP, path, 0, 99); // another session's handle: nothing
    Control(WM_TS_DLOAD_STOP, path, 0);
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(Count("TS_NotifyDloadStop"), 0u);
    EXPECT_LT(Count("TS_ReportDloadData"), 4u * 1024 * 1024 / 15360);

    // The file shrinks under the session: it ends, and its last report says
    // how much there was.
    ClearJournal();
    StartFile(WM_TS_DLOAD_START, path);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportDloadData") >= 1; }));
    ASSERT_EQ(0, truncate(path.c_str(), 40000));
    ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyDloadStop") == 1; }));
    ASSERT_TRUE(AllEnded());
    const auto data = Calls("TS_ReportDloadData");
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data.back().at(5), "0");
    EXPECT_EQ(data.back().at(6), data.back().at(7)); // offset = new total
    EXPECT_LE(std::stoll(data.back().at(7)), 4 * 1024 * 1024);
}

TEST_F(RelaySessionTest, ReplayByFilePlaysEveryFrameAtEachSpeedAndEnds)
{
    const std::string path = day + "140000-vv-1.avi";
    WriteAviFrames(path, 12, 25);
    // Normal, fast (a quarter interval) and slow (80 ms a frame, longer
    // than the clock's lateness window).
    for (int speed : {1, 3, 7}) {
        ClearJournal();
        StartFile(WM_TS_REPLAY_START, path);
        Control(WM_TS_REPLAY_SPEED, path, speed);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStop") == 1; })) << speed;
        ASSERT_TRUE(AllEnded());
        const auto start = Calls("TS_RspReplayStart");
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0].at(0), "0");
        EXPECT_EQ(start[0].at(6), "H264");
        EXPECT_EQ(start[0].at(7), ""); // video only
        const auto frames = Calls("TS_ReportReplayData");
        ASSERT_EQ(frames.size(), 12u) << speed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].at(4), "0");
            EXPECT_EQ(frames[i].at(6), std::to_string(i + 1));
        }
    }
}

// An MP4 plan's recordings play as AVI ones do: read by the MP4 recorder's
// read side, answered with their own parameters, every picture in order and
// the sound only at normal speed.
TEST_F(RelaySessionTest, Mp4RecordingReplaysByFileWithItsParametersAtEachSpeed)
{
    const std::string path = day + "141000-av-1.mp4";
    WriteMp4Frames(path, 2, true);
    struct Case {
        int speed;
        size_t sound; // frames of sound sent
    } cases[] = {{1, 50}, {3, 0}};
    for (const Case& c : cases) {
        ClearJournal();
        StartFile(WM_TS_REPLAY_START, path);
        Control(WM_TS_REPLAY_SPEED, path, c.speed);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStop") == 1; })) << c.speed;
        ASSERT_TRUE(AllEnded());
        const auto start = Calls("TS_RspReplayStart");
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0].at(0), "0");
        EXPECT_EQ(start[0].at(6), "H264");
        EXPECT_EQ(start[0].at(7), "G711");
        EXPECT_EQ(start[0].at(9), "2");
        const auto frames = Calls("TS_ReportReplayData");
        size_t video = 0, sound = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            (frames[i].at(4) == "0" ? video : sound)++;
            EXPECT_EQ(frames[i].at(6), std::to_string(i + 1));
        }
        EXPECT_EQ(video, 50u) << c.speed;
        // The speed may take effect after a few frames at normal speed.
        if (c.sound)
            EXPECT_EQ(sound, c.sound);
        else
            EXPECT_LT(sound, 10u);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].at(4), "0") << "the picture first at equal times";
    }
}

TEST_F(RelaySessionTest, StopControlEndsSilentlyAndCloseNotifiesEveryReplay)
{
    const std::string path = day + "150000-vv-1.avi";
    WriteAviFrames(path, 25 * 60, 25);
    StartFile(WM_TS_REPLAY_START, path);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayData") >= 3; }));
    Control(WM_TS_REPLAY_CTRL, path, 5);
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(Count("TS_NotifyReplayStop"), 0u);

    ClearJournal();
    StartFile(WM_TS_REPLAY_START, path, 21);
    StartFile(WM_TS_REPLAY_START, path, 22);
    StartFile(WM_TS_DLOAD_START, path, 23);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayData") >= 4; }));
    RegisterRelaySessionCloseStep(); // as app/ does at start
    RunCloseSteps(CloseStage::RelaySessions);
    EXPECT_EQ(Count("TS_NotifyReplayStop"), 2u);
    EXPECT_EQ(RelaySessionMap().ReplayCount() + RelaySessionMap().DownloadCount(), 0u);

    // Requests that arrive after that are refused: nothing outlives the close.
    ClearJournal();
    StartFile(WM_TS_REPLAY_START, path);
    StartFile(WM_TS_DLOAD_START, path);
    StartDay(36000);
    RelaySessionMap().SetClosed(false);
    EXPECT_EQ(RelaySessionMap().ReplayCount() + RelaySessionMap().DownloadCount() +
                  RelaySessionMap().ReplayByDateCount(),
              0u);
    ASSERT_EQ(Calls("TS_RspReplayStart").size(), 1u);
    EXPECT_EQ(Calls("TS_RspReplayStart")[0].at(0), "1");
    EXPECT_EQ(Calls("TS_RspDloadStart")[0].at(0), "1");
    EXPECT_EQ(Count("TS_NotifyReplayStopByDate"), 1u);
}

TEST_F(RelaySessionTest, ReplayByDateStartsAfterAGapAndPassesFromFileToFile)
{
    WriteAviFrames(day + "100000-vv-1.avi", 50, 25); // 36000..36002
    WriteAviFrames(day + "100010-vv-1.avi", 50, 25); // 36010..36012
    pbtest::WriteBytes(day + "100020-vv-1.avi.tmp", 100);
    StartDay(36005); // in the gap: the second file from its start
    ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStopByDate") == 1; }));
    ASSERT_TRUE(AllEnded());
    auto frames = Calls("TS_ReportReplayDataByDate");
    ASSERT_EQ(frames.size(), 50u);
    EXPECT_EQ(frames[0].at(9), "1");
    EXPECT_EQ(frames[0].at(7), "H264");
    EXPECT_EQ(frames[0].at(11), "36010");
    EXPECT_EQ(frames[1].at(9), "0");
    EXPECT_EQ(frames[1].at(7), "");

    ClearJournal();
    StartDay(100); // before the first file: both, each with its parameters
    ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStopByDate") == 1; }));
    frames = Calls("TS_ReportReplayDataByDate");
    ASSERT_EQ(frames.size(), 100u);
    EXPECT_EQ(frames[0].at(11), "36000");
    EXPECT_EQ(frames[50].at(9), "1");
    EXPECT_EQ(frames[50].at(11), "36010");
    EXPECT_EQ(frames[99].at(6), "100");

    ClearJournal();
    StartDay(50000); // after the last file: only the stop notice
    ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStopByDate") == 1; }));
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(Count("TS_ReportReplayDataByDate"), 0u);
}

// A day recorded by an AVI plan and then an MP4 plan plays through: the
// MP4 file's first frame brings its own parameters and start second.
TEST_F(RelaySessionTest, ReplayByDatePassesFromAnAviToAnMp4Recording)
{
    WriteAviFrames(day + "100000-vv-1.avi", 50, 25); // 36000..36002
    WriteMp4Frames(day + "100010-av-1.mp4", 2, true); // 36010..36012
    StartDay(100);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStopByDate") == 1; }));
    ASSERT_TRUE(AllEnded());
    const auto frames = Calls("TS_ReportReplayDataByDate");
    ASSERT_EQ(frames.size(), 150u); // 50 AVI pictures, 50 MP4 pictures and their sound
    EXPECT_EQ(frames[50].at(9), "1");
    EXPECT_EQ(frames[50].at(4), "0");
    EXPECT_EQ(frames[50].at(7), "H264");
    EXPECT_EQ(frames[50].at(8), "G711");
    EXPECT_EQ(frames[50].at(10), "2");
    EXPECT_EQ(frames[50].at(11), "36010");
    EXPECT_EQ(frames[149].at(6), "150");

    // A seek into the MP4 file's second second: from its key frame there.
    ClearJournal();
    StartDay(36011);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStopByDate") == 1; }));
    const auto tail = Calls("TS_ReportReplayDataByDate");
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail[0].at(11), "36010");
    EXPECT_LE(tail.size(), 50u); // from the key frame of second 1: at most the last 25 pictures and their sound
    EXPECT_GE(tail.size(), 2u);
}

// A recording that cannot be read marks no minute on the day map; the day
// plays on past it to the files the map shows.
TEST_F(RelaySessionTest, ReplayByDatePassesOverARecordingThatCannotBeRead)
{
    WriteAviFrames(day + "100000-vv-1.avi", 50, 25);
    pbtest::WriteBytes(day + "100005-vv-1.mp4", 100); // not an MP4 inside
    pbtest::WriteBytes(day + "100006-vv-1.avi", 0);
    WriteMp4Frames(day + "100010-vv-1.mp4", 2, false);
    for (int start : {100, 36005}) {
        ClearJournal();
        StartDay(start);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStopByDate") == 1; })) << start;
        ASSERT_TRUE(AllEnded());
        const auto frames = Calls("TS_ReportReplayDataByDate");
        ASSERT_EQ(frames.size(), start == 100 ? 100u : 50u) << start;
        EXPECT_EQ(frames[frames.size() - 50].at(9), "1");
        EXPECT_EQ(frames[frames.size() - 50].at(11), "36010");
    }
}

TEST_F(RelaySessionTest, PauseHoldsFramesAndContinueResumesThem)
{
    const std::string path = day + "160000-vv-1.avi";
    WriteAviFrames(path, 25 * 60, 25);
    StartFile(WM_TS_REPLAY_START, path);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayData") >= 3; }));
    Control(WM_TS_REPLAY_CTRL, path, 3);
    const size_t held = Settled(); // a frame read as the pause came may still go out
    Pump(500);
    EXPECT_EQ(Count("TS_ReportReplayData"), held);
    Control(WM_TS_REPLAY_CTRL, path, 4);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayData") >= held + 5; }));

    // Speed 0: one frame, then the session pauses itself.
    Control(WM_TS_REPLAY_SPEED, path, 0);
    const size_t stepped = Settled();
    Pump(500);
    EXPECT_EQ(Count("TS_ReportReplayData"), stepped);
    Control(WM_TS_REPLAY_CTRL, path, 5);
    ASSERT_TRUE(AllEnded());
}

TEST_F(RelaySessionTest, ReplayByDateSeeksToAnotherFileOnItsOwnThread)
{
    WriteAviFrames(day + "100000-vv-1.avi", 25 * 60, 25); // 36000..36060
    WriteAviFrames(day + "110000-vv-1.avi", 25 * 60, 25); // 39600..39660
    StartDay(36000);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayDataByDate") >= 3; }));
    auto* seek = Record<TsReplayByDateControl>("10.0.0.3");
    seek->nValue = 39630;
    Deliver(WM_TS_REPLAY_BYDATE_SEEK, seek, 31);
    auto second = [&] {
        for (const auto& f : Calls("TS_ReportReplayDataByDate"))
            if (f.at(11) == "39600")
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(second));
    auto* stop = Record<TsReplayByDateControl>("10.0.0.3");
    stop->nValue = 5;
    Deliver(WM_TS_REPLAY_BYDATE_CTRL, stop, 31);
    ASSERT_TRUE(AllEnded());
    EXPECT_EQ(Count("TS_NotifyReplayStopByDate"), 1u); // a by-date session always says it ended
    const auto frames = Calls("TS_ReportReplayDataByDate");
    size_t firstOfSecond = 0;
    while (frames[firstOfSecond].at(11) != "39600")
        ++firstOfSecond;
    EXPECT_EQ(frames[firstOfSecond].at(9), "1"); // its parameters come with it
    EXPECT_LT(firstOfSecond, size_t(25 * 60));
}

namespace {

// Both kinds of recording, 20 s each: the AVI at 10 pictures a second, the
// MP4 at 25.
struct TwentySeconds {
    const char* name;
    int fps;
};
constexpr TwentySeconds kTwentySeconds[] = {{"-vv-1.avi", 10}, {"-vv-1.mp4", 25}};

void WriteTwentySeconds(const std::string& path, const TwentySeconds& kind)
{
    if (kind.fps == 10)
        WriteAviFrames(path, 200, 10);
    else
        WriteMp4Frames(path, 20, false);
}

} // namespace

TEST_F(RelaySessionTest, BackFromSecondFifteenStartsTheFileAgain)
{
    for (const TwentySeconds& kind : kTwentySeconds) {
        ClearJournal();
        const std::string path = day + "170000" + kind.name;
        WriteTwentySeconds(path, kind);
        StartFile(WM_TS_REPLAY_START, path);
        Control(WM_TS_REPLAY_SPEED, path, 3); // four times as fast, every frame
        ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayData") >= size_t(15 * kind.fps); })) << kind.name;
        Control(WM_TS_REPLAY_CTRL, path, 1); // second 15: back to 0, at the normal pace
        Pump(300);
        Control(WM_TS_REPLAY_SPEED, path, 3);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStop") == 1; }, 60000)) << kind.name;
        ASSERT_TRUE(AllEnded());
        EXPECT_GE(Count("TS_ReportReplayData"), size_t(35 * kind.fps)) << kind.name; // 15 s and then the whole file
    }
}

TEST_F(RelaySessionTest, SeekByFileMovesTheReaderOnTheSessionThread)
{
    for (const TwentySeconds& kind : kTwentySeconds) {
        ClearJournal();
        const std::string path = day + "180000" + kind.name;
        WriteTwentySeconds(path, kind);
        StartFile(WM_TS_REPLAY_START, path);
        Control(WM_TS_REPLAY_SPEED, path, 3);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportReplayData") >= 3; })) << kind.name;
        Control(WM_TS_REPLAY_SEEK, path, 18, 77); // another session's handle: nothing
        Control(WM_TS_REPLAY_SEEK, path, 18);
        ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStop") == 1; }, 60000)) << kind.name;
        ASSERT_TRUE(AllEnded());
        // The frames before the seek and the last two seconds, not the whole file.
        EXPECT_LT(Count("TS_ReportReplayData"), size_t(15 * kind.fps)) << kind.name;
        EXPECT_GE(Count("TS_ReportReplayData"), size_t(2 * kind.fps)) << kind.name;
    }
}

// A client that steers while the session waits for its first frame: a step
// and a seek move the reader in the order they were sent. Counted frames
// tell where it went, however late the first frame comes.
TEST_F(RelaySessionTest, StepAndSeekSentTogetherMoveTheReaderInTheirOrder)
{
    struct Case {
        const char* what;
        std::vector<std::pair<UINT, int>> sent;
        int minSeconds, maxSeconds; // of the file played from there to its end
    } cases[] = {
        {"back, then second 14", {{WM_TS_REPLAY_CTRL, 1}, {WM_TS_REPLAY_SEEK, 14}}, 5, 9},
        {"forward, then second 12", {{WM_TS_REPLAY_CTRL, 2}, {WM_TS_REPLAY_SEEK, 12}}, 7, 11},
    };
    int n = 0;
    for (const TwentySeconds& kind : kTwentySeconds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
            ClearJournal();
            const std::string path = day + "19000" + std::to_string(n++) + kind.name;
            WriteTwentySeconds(path, kind);
            StartFile(WM_TS_REPLAY_START, path);
            Control(WM_TS_REPLAY_SPEED, path, 3); // four times as fast, every frame
            for (const auto& [msg, value] : c.sent)
                Control(msg, path, value);
            ASSERT_TRUE(WaitFor([&] { return Count("TS_NotifyReplayStop") == 1; }, 60000));
            ASSERT_TRUE(AllEnded());
            EXPECT_GE(Count("TS_ReportReplayData"), size_t(c.minSeconds * kind.fps));
            EXPECT_LE(Count("TS_ReportReplayData"), size_t(c.maxSeconds * kind.fps));
        }
}
