// Tests of the program log: line format, UDP copy, rotation, closing under load.
#include "core/log.h"

#include "core_test_util.h"
#include "platform/clock.h"
#include "platform/logsink.h"
#include "platform/text.h"
#include "tests/support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

using coretest::ReadAll;
using coretest::TempDir;
namespace fs = std::filesystem;

namespace {

// Drives the process-wide log from both of its ends: what WriteLog and its relatives produce is
// read back from the file and from a UDP socket on the loopback address. LogTest sets up both ends
// for each test, and the test then opens the log, writes, and compares what arrived. Lines wait in
// memory first, so FlushLog has to come before a check of the file, except where the test is about
// lines arriving by themselves. The log, its port, the user name and the test clock outlive a
// single test, which is why TearDown resets them.
constexpr long kRotate = 10485760;

// True when line is "[Qelm2]:<Www Mmm dd hh:mm:ss>  " followed by text.
bool IsLogLine(const std::string& line, const std::string& text)
{
    // asctime pads a one-digit day with a space, which is what the "_9" position allows for. The
    // prefix is 8 + 19 + 2 = 29 characters long.
    const std::string prefix = "[Qelm2]:AAA AAA _9 99:99:99  ";
    // Comparing the sizes first keeps substr from throwing on a line shorter than the prefix, and
    // rules out anything after the text.
    return line.size() == prefix.size() + text.size() &&
           coretest::MatchMask(line.substr(0, prefix.size()), prefix) && line.substr(prefix.size()) == text;
}

// A UDP listener on 127.0.0.1 that the log is pointed at.
class Listener {
public:
    Listener()
    {
        EXPECT_GT(m_net.port(), 0) << "no loopback port to listen on";
        // 300000 microseconds. Without a receive timeout, a test that expects silence would block
        // in recv for good.
        timeval tv{0, 300000};
        setsockopt(m_net.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    unsigned short port() const { return static_cast<unsigned short>(m_net.port()); }
    // The next datagram, or nullopt after 300 ms of silence.
    std::optional<std::string> Next()
    {
        // Larger than the longest line the tests expect (5149 bytes), because recv cuts a datagram
        // that does not fit and drops the rest.
        char buf[16384];
        ssize_t n = recv(m_net.fd(), buf, sizeof buf, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    qelmtest::LoopbackPeer m_net{SOCK_DGRAM};
};

class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_savedPort = LogUdpPort();
        SetLogUdpPort(m_listener.port());
        m_file = m_dir / "clientlog.txt";
    }
    void TearDown() override
    {
        // The result is ignored, as many tests have closed the log themselves and would get -3
        // here.
        CloseLog();
        SetLogUserName("");
        SetLogUdpPort(m_savedPort); // later tests (and repeats) see the default again
        qelm::ResetTestClock();
    }
    // Lists every entry except the live log, in whatever order the folder gives. A test that adds
    // other files must filter the result, and one that depends on order must sort it.
    std::vector<std::string> RotatedFiles() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_dir.path())) {
            std::string name = e.path().filename().string();
            if (name != "clientlog.txt")
                out.push_back(name);
        }
        return out;
    }

    TempDir m_dir;
    Listener m_listener;
    std::string m_file;
    unsigned short m_savedPort = 3000;
};

// asctime_r gives "Tue Dec  8 20:44:06 2026" and a newline; the first 19 characters leave out the
// year and the newline.
std::string AscTime19(const std::tm& t)
{
    char buf[64];
    asctime_r(&t, buf);
    return std::string(buf, 19);
}

// Uses no fixture, since LogTest would already have replaced the default port. It also relies on
// the other tests having closed the log and restored the port.
TEST(LogDefaults, ListenerPortIs3000AndClosedLogIsSilent)
{
    EXPECT_EQ(LogUdpPort(), 3000);
    EXPECT_FALSE(IsLogOpen());
    EXPECT_EQ(CloseLog(), -3);
    WriteLog(6, "nothing %d", 1); // must not crash nor send
}

TEST_F(LogTest, LineFormatFileAndDatagramAgree)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    // The time is taken on both sides of the write, so a second that ticks over in between still
    // matches one of the two stamps.
    std::string before = AscTime19(qelm::LocalNow());
    WriteLog(6, "CRtspEvents::MediaRecv(): StreamId = %d, name=%s", 7, "前门");
    FlushLog();
    std::string after = AscTime19(qelm::LocalNow());

    std::optional<std::string> datagram = m_listener.Next();
    ASSERT_TRUE(datagram);
    const std::string text = "  CRtspEvents::MediaRecv(): StreamId = 7, name=前门\n";
    EXPECT_TRUE(*datagram == "[Qelm2]:" + before + text || *datagram == "[Qelm2]:" + after + text) << *datagram;
    EXPECT_EQ(ReadAll(m_file), *datagram);
    EXPECT_FALSE(m_listener.Next()) << "one datagram per line";
}

TEST_F(LogTest, LevelsWithoutALowBitWriteNothing)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    struct {
        int level;
        // 256 and 512 have bits set, but none in the low byte, and count as off. 257 is 256 + 1,
        // and that one low bit is enough to write the line.
        bool written;
    } cases[] = {{0, false}, {256, false}, {512, false}, {3, true}, {6, true}, {255, true}, {257, true}};
    for (const auto& c : cases) {
        WriteLog(c.level, "level %d", c.level);
        FlushLog();
        std::optional<std::string> d = m_listener.Next();
        EXPECT_EQ(d.has_value(), c.written) << c.level;
        if (d) {
            EXPECT_TRUE(IsLogLine(*d, "level " + std::to_string(c.level) + "\n")) << *d;
        }
    }
}

// Whatever the level, "%n" stores how many characters came before it, so a
// stored count shows that a line was formatted.
TEST_F(LogTest, ALineThatIsOffIsNeverFormatted)
{
    // No count can be -1, so any formatting would show. The calls go from a closed log, through
    // levels that are off, to one line that is written.
    int stored = -1;
    WriteLog(kLogInfo, "abc%n", &stored); // the log is not open
    QLOG(kLogInfo, "abc%n", &stored);
    EXPECT_EQ(stored, -1);
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    for (int level : {0, 256, 512}) {
        WriteLog(level, "abc%n", &stored);
        QLOG(level, "abc%n", &stored);
        WriteLogRepeated("off", level, "abc%n", &stored);
        QLOG_REPEATED("off", level, "abc%n", &stored);
        EXPECT_EQ(stored, -1) << level;
    }
    // This line proves that "%n" does store a count here; otherwise the checks for -1 would pass
    // without meaning anything.
    QLOG(kLogInfo, "abcd%n", &stored);
    EXPECT_EQ(stored, 4) << "the count starts after the prefix";
}

// The function's name is part of the line the test expects, so renaming it breaks that test. The
// same goes for Writer and its Write, where the class name appears as well.
void WrittenFromHere(int n)
{
    QLOG(kLogInfo, "hello %d", n);
}

struct Writer {
    void Write() const
    {
        QLOG_REPEATED("writer", kLogError, "once %s", "only");
    }
};

TEST_F(LogTest, QlogLinesStartWithTheWritingFunction)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    WrittenFromHere(7);
    Writer().Write();
    // Same key and no time passed, so this call sends nothing, and the last check of the test
    // finds the listener silent.
    Writer().Write(); // held back
    FlushLog();
    std::optional<std::string> first = m_listener.Next();
    std::optional<std::string> second = m_listener.Next();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(IsLogLine(*first, "WrittenFromHere(): hello 7\n")) << *first;
    EXPECT_TRUE(IsLogLine(*second, "Writer::Write(): once only\n")) << *second;
    EXPECT_FALSE(m_listener.Next());
}

TEST_F(LogTest, OpenAndCloseResults)
{
    // The failure codes differ: -2 when the file cannot be opened, -1 when a log is already open,
    // -3 when there is none to close. OpenLog does not create the missing folder.
    EXPECT_EQ(OpenLog((m_dir / "missing/clientlog.txt").c_str()), -2);
    EXPECT_FALSE(IsLogOpen());
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    EXPECT_EQ(OpenLog(m_file.c_str()), -1);
    // Returns 0 because the refused second open left the first log running.
    EXPECT_EQ(CloseLog(), 0);
    EXPECT_EQ(CloseLog(), -3);
    WriteLog(6, "after close");
    EXPECT_FALSE(m_listener.Next());
    EXPECT_EQ(ReadAll(m_file), "");
}

TEST_F(LogTest, AppendsToAnExistingFile)
{
    coretest::WriteAll(m_file, "old line\n");
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    WriteLog(6, "new");
    FlushLog();
    std::string all = ReadAll(m_file);
    EXPECT_EQ(all.rfind("old line\n[Qelm2]:", 0), 0u) << all;
}

TEST_F(LogTest, OpenProgramLogCreatesTheDriveFolderUnderTheDataFolder)
{
    setenv("QELM2_DATA", m_dir.path().c_str(), 1);
    int r = OpenProgramLog("Qelm");
    // Removed before the ASSERT, which could leave the test early and let the variable reach later
    // tests.
    unsetenv("QELM2_DATA");
    ASSERT_EQ(r, 0);
    WriteLog(6, "hello");
    FlushLog();
    EXPECT_NE(ReadAll(m_dir / "Qelm-Log/clientlog.txt").find("  hello\n"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutAtACharacterBoundary)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    std::string longText;
    for (int i = 0; i < 3000; ++i)
        longText += "前"; // 3 bytes each: 9000 bytes
    // If 5119 bytes of text fit, 1706 whole characters take 5118 of them and the last byte must
    // stay unused. A cut at the plain byte limit would leave a third of a character and fail the
    // UTF-8 check.
    WriteLog(6, "%s", longText.c_str());
    FlushLog();
    std::optional<std::string> d = m_listener.Next();
    ASSERT_TRUE(d);
    EXPECT_LE(d->size(), 8u + 19u + 2u + 5119u + 1u);
    EXPECT_EQ(d->back(), '\n');
    EXPECT_TRUE(qelm::IsValidUtf8(*d));
    EXPECT_EQ(ReadAll(m_file), *d);
}

TEST_F(LogTest, WriteLogTimeWritesADatedLineToTheFileOnly)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    WriteLogTime(6, "stamp %s", "x");
    FlushLog();
    // The dated line carries neither the tag nor a weekday, and the listener must not see it.
    EXPECT_FALSE(m_listener.Next());
    std::string all = ReadAll(m_file);
    EXPECT_TRUE(coretest::MatchMask(all, "99-99-99 99:99:99 stamp x\n")) << all;
    // A level that is off applies here too: the file must stay byte for byte as it was.
    WriteLogTime(0, "level 0");
    FlushLog();
    EXPECT_EQ(ReadAll(m_file), all);
}

TEST_F(LogTest, RotatesAtTheThresholdWithTheUserTrailer)
{
    // 8 December 2026, 20:44:06 local time.
    std::tm target{};
    target.tm_year = 126;
    target.tm_mon = 11;
    target.tm_mday = 8;
    target.tm_hour = 20;
    target.tm_min = 44;
    target.tm_sec = 6;
    target.tm_isdst = -1;
    // Only the wall clock is shifted; the first argument, the other clock's advance, stays zero.
    // With tm_isdst at -1, mktime works out daylight saving itself.
    qelm::AdvanceTestClock(std::chrono::milliseconds(0), std::chrono::seconds(mktime(&target) - qelm::WallNow()));

    coretest::WriteAll(m_file, "");
    // truncate extends the empty file to 40 bytes below the limit. "short" makes a line of 29 + 5
    // + 1 = 35 bytes and leaves 5 to spare; the next line has 29 + 31 + 1 = 61 bytes and crosses
    // it.
    ASSERT_EQ(truncate(m_file.c_str(), kRotate - 40), 0);
    SetLogUserName("admin");
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);

    WriteLog(6, "short"); // the file stays below the threshold
    EXPECT_TRUE(RotatedFiles().empty());
    WriteLog(6, "this line crosses the threshold");
    FlushLog();

    std::vector<std::string> rotated = RotatedFiles();
    ASSERT_EQ(rotated.size(), 1u);
    // The clock keeps running after it was set to second 06. The final 9 in the mask accepts any
    // digit, so a rotation up to three seconds later still matches.
    EXPECT_TRUE(coretest::MatchMask(rotated[0], "clientlog-26-12-08-20-44-09.txt")) << rotated[0];
    std::string old = ReadAll(m_dir / rotated[0]);
    // The line that crosses the limit stays in the old file, and the user trailer comes after it
    // as the last thing written there.
    const std::string trailer = "this line crosses the threshold\n================= LOGIN USER : admin=================\n";
    ASSERT_GE(old.size(), trailer.size());
    EXPECT_EQ(old.substr(old.size() - trailer.size()), trailer);

    EXPECT_EQ(ReadAll(m_file), "") << "a new file is started";
    WriteLog(6, "next");
    FlushLog();
    std::string fresh = ReadAll(m_file);
    EXPECT_TRUE(IsLogLine(fresh, "next\n")) << fresh;
}

TEST_F(LogTest, FileAtTheThresholdWhenOpenedRotatesAfterTheFirstLine)
{
    coretest::WriteAll(m_file, "");
    ASSERT_EQ(truncate(m_file.c_str(), kRotate), 0);
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    // Opening a file that is already at the limit does not rotate it. The size is acted on after a
    // line is written, so the new file starts empty.
    WriteLog(6, "first");
    FlushLog();
    EXPECT_EQ(RotatedFiles().size(), 1u);
    EXPECT_EQ(ReadAll(m_file), "");
}

TEST_F(LogTest, DatagramsGoOnWhenTheRotatedFileCannotBeReopened)
{
    const std::string folder = m_dir / "log";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/clientlog.txt";
    coretest::WriteAll(file, "");
    // One byte below the limit, so whichever line comes first triggers the rotation.
    ASSERT_EQ(truncate(file.c_str(), kRotate - 1), 0);
    ASSERT_EQ(OpenLog(file.c_str()), 0);
    // Has to follow OpenLog: on Linux the open file stays writable after its name is gone, so the
    // failure first shows up at the rotation.
    fs::remove_all(folder); // rename and reopen will both fail

    WriteLog(6, "rotation fails here");
    FlushLog();
    // Takes the first line's datagram off the socket, so that the next read can only return the
    // second one.
    ASSERT_TRUE(m_listener.Next());
    WriteLog(6, "still sent");
    FlushLog();
    std::optional<std::string> d = m_listener.Next();
    ASSERT_TRUE(d);
    EXPECT_NE(d->find("still sent\n"), std::string::npos);

    // Closing still ends the log although it has no file.
    EXPECT_EQ(CloseLog(), -3);
    EXPECT_FALSE(IsLogOpen());
    WriteLog(6, "after close");
    EXPECT_FALSE(m_listener.Next());
}

TEST_F(LogTest, PlatformRefusalsLandInTheLogWhileItIsOpen)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    qelm::PlatformLog(3, "NetGuard: refused %s", "probe");
    FlushLog();
    ASSERT_TRUE(m_listener.Next());
    EXPECT_NE(ReadAll(m_file).find("  NetGuard: refused probe\n"), std::string::npos);
    CloseLog();
    // With the log closed, platform lines go to stderr instead, so the capture has to begin before
    // the call.
    testing::internal::CaptureStderr();
    qelm::PlatformLog(3, "after close");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("after close"), std::string::npos);
}

// Lines wait in memory only briefly: without any flush call they reach the
// file and the listener, in order, one datagram each.
TEST_F(LogTest, QueuedLinesReachFileAndListenerOnTheirOwn)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    for (int i = 0; i < 50; ++i)
        WriteLog(6, "queued %d", i);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searching for the newline too avoids stopping on a half-written last line. The 30 seconds
    // are only an upper bound for a slow machine and run on the real clock.
    while (ReadAll(m_file).find("queued 49\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string all = ReadAll(m_file);
    std::size_t pos = 0;
    for (int i = 0; i < 50; ++i) {
        const std::size_t end = all.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "line " << i << " missing";
        EXPECT_TRUE(IsLogLine(all.substr(pos, end - pos), "queued " + std::to_string(i))) << all.substr(pos, end - pos);
        std::optional<std::string> d = m_listener.Next();
        ASSERT_TRUE(d) << "datagram " << i;
        // The datagram includes the newline, hence end + 1; the comparison of the line's format
        // above leaves it out.
        EXPECT_EQ(*d, all.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    // Nothing may follow the fiftieth line, which also rules out lines written twice.
    EXPECT_EQ(pos, all.size());
}

TEST_F(LogTest, ManyThreadsWriteWhileTheLogCloses)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                WriteLog(6, "CWorker::Run(): thread %d line %d", t, i);
                written.fetch_add(1);
            }
        });
    }
    // Closing waits for 2000 finished calls, so that it meets all the traffic of running writers
    // instead of an idle log.
    while (written.load() < 2000)
        std::this_thread::yield();
    EXPECT_EQ(CloseLog(), 0);
    // Gives the writers time to go on calling WriteLog after the close, which has to be harmless.
    // They are joined before the file is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& w : writers)
        w.join();

    std::string all = ReadAll(m_file);
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back(), '\n');
    std::size_t pos = 0;
    int lines = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        std::string text = all.substr(pos, end - pos);
        std::size_t at = text.find("  CWorker::Run(): thread ");
        ASSERT_NE(at, std::string::npos) << text;
        // Skipping the two spaces at the match gives the message, and rebuilding the whole line
        // from it shows that the prefix is complete and starts the line.
        ASSERT_TRUE(IsLogLine(text, text.substr(at + 2))) << text;
        std::size_t lineAt = text.find(" line ", at);
        ASSERT_NE(lineAt, std::string::npos) << text;
        // " line " is six characters long, and only digits may follow it. Two lines run together
        // by competing threads would fail here.
        ASSERT_EQ(text.find_first_not_of("0123456789", lineAt + 6), std::string::npos) << text;
        pos = end + 1;
        ++lines;
    }
    EXPECT_GE(lines, 1000);
}

} // namespace

namespace {

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last part without a newline still counts as a line; taking the text's end then also
        // ends the loop.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(needle) != std::string::npos)
            out.push_back(line.substr(line.find("  ") + 2));
        at = end + 1;
    }
    return out;
}

} // namespace

TEST_F(LogTest, RepeatedFailureIsWrittenOnceAMinuteWithItsCount)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    for (int i = 0; i < 5; ++i)
        WriteLogRepeated("test-repeat-a", 6, "peer failed, reason=%d", 4);
    WriteLogRepeated("test-repeat-b", 6, "other failure"); // a key of its own
    qelm::AdvanceTestClock(std::chrono::milliseconds(kLogRepeatMs / 2));
    WriteLogRepeated("test-repeat-a", 6, "peer failed, reason=%d", 4); // still within the minute
    qelm::AdvanceTestClock(std::chrono::milliseconds(kLogRepeatMs / 2 + 1000));
    // The first of the five calls was written and four were held back, and the one at half the
    // interval makes five. This call comes a second after the full interval, so it is written with
    // that count, and counting starts again.
    WriteLogRepeated("test-repeat-a", 6, "peer failed, reason=%d", 4);
    WriteLogRepeated("test-repeat-a", 6, "peer failed, reason=%d", 4);
    qelm::AdvanceTestClock(std::chrono::milliseconds(kLogRepeatMs + 1000));
    // Only the second of the two calls before this was held back, so the count is 1. It counts
    // lines held back, not calls.
    WriteLogRepeated("test-repeat-a", 6, "peer failed, reason=%d", 4);
    FlushLog();
    const std::string text = ReadAll(m_file);
    EXPECT_EQ(LinesWith(text, "peer failed"),
              (std::vector<std::string>{"peer failed, reason=4", "peer failed, reason=4 (repeated 5 times)",
                                        "peer failed, reason=4 (repeated 1 times)"}));
    EXPECT_EQ(LinesWith(text, "other failure"), std::vector<std::string>{"other failure"});
}

// The platform layer's repeating failures (a stream of a camera that stays
// down fails to open every second) take the same once-a-minute rule; its
// other lines are written each time.
TEST_F(LogTest, PlatformRepeatedFailureIsWrittenOnceAMinute)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    for (int i = 0; i < 5; ++i) {
        qelm::PlatformLogRepeated("test-pull-open 7", 3, "stream %d open failed", 7);
        qelm::PlatformLog(3, "stream %d plain", 7);
    }
    // Same format but another key, so it is written at once although stream 7 is being held back.
    qelm::PlatformLogRepeated("test-pull-open 8", 3, "stream %d open failed", 8);
    FlushLog();
    const std::string text = ReadAll(m_file);
    EXPECT_EQ(LinesWith(text, "open failed"), (std::vector<std::string>{"stream 7 open failed", "stream 8 open failed"}));
    EXPECT_EQ(LinesWith(text, "plain").size(), 5u);
}

// Per-device keys of a site at the device file's limit: each device's
// repeated line is held back, however many devices repeat at once.
TEST_F(LogTest, RepeatedLinesOfEveryDeviceOfALargeSiteAreHeldBack)
{
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    constexpr int kDevices = 12000;
    // Each key returns only after 11999 others, so forgetting keys to make room would let lines
    // through again. Of the 36000 calls only the first round's 12000 are written, about 600 KB,
    // which is too little to rotate the file.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kDevices; ++i)
            WriteLogRepeated(("test-dev " + std::to_string(i)).c_str(), 6, "device %d waiting", i);
    FlushLog();
    EXPECT_EQ(LinesWith(ReadAll(m_file), " waiting").size(), size_t(kDevices));
}

TEST_F(LogTest, RotationKeepsABoundedNumberOfRotatedFiles)
{
    // Older rotations, and files of other names that are not the log's.
    for (int i = 0; i < kMaxRotatedLogs + 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "clientlog-00-01-%02d-10-00-00.txt", i + 1);
        coretest::WriteAll(m_dir / std::string(name), "old\n");
    }
    coretest::WriteAll(m_dir / "notes.txt", "mine\n");
    coretest::WriteAll(m_dir / "clientlog-copy.doc", "mine\n");
    coretest::WriteAll(m_file, "");
    ASSERT_EQ(truncate(m_file.c_str(), kRotate), 0);
    // The folder holds three rotations more than the limit, and the coming one makes four.
    // Removing the four oldest, days 01 to 04, leaves day 05 as the first, whatever the limit is.
    ASSERT_EQ(OpenLog(m_file.c_str()), 0);
    WriteLog(6, "rotates now");
    FlushLog();

    std::vector<std::string> rotated;
    for (const std::string& name : RotatedFiles())
        if (name.rfind("clientlog-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
            rotated.push_back(name);
    // The stamps have a fixed width and begin with the year, so sorting by name is sorting by age.
    std::sort(rotated.begin(), rotated.end());
    ASSERT_EQ(rotated.size(), static_cast<std::size_t>(kMaxRotatedLogs));
    // The oldest went; the one just rotated (it holds the line) stays.
    EXPECT_EQ(rotated.front(), "clientlog-00-01-05-10-00-00.txt");
    EXPECT_NE(ReadAll(m_dir / rotated.back()).find("rotates now"), std::string::npos);
    // Neither of these files may be removed: one lacks the log's name at the start, the other has
    // it but a different ending.
    EXPECT_EQ(ReadAll(m_dir / "notes.txt"), "mine\n");
    EXPECT_EQ(ReadAll(m_dir / "clientlog-copy.doc"), "mine\n");
}
