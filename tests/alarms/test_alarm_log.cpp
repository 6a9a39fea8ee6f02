// Alarm log files: names, line format, the writer (first line, append, last
// entries at stop, GB18030), the reader (torn and foreign lines), the day
// folder cleanup and the type table.
#include "alarms/alarm_log.h"
#include "alarms/alarm_types.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads in binary, so the bytes are compared as they are on disk. A file that is not there gives
// an empty string, which then fails the caller's comparison.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// bytes can be read on the next line.
void Spit(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the name of the folder the writer uses now: the local date without leading zeros. tm
// counts years from 1900 and months from 0, so 124, 4 and 7 become "2024-5-7".
std::string Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday);
}

// Slashes, backslashes and colons become underscores. Dots are replaced only when they are the
// whole name, as "." and ".." would name a folder; in ".._x" they are ordinary characters and
// stay.
TEST(AlarmLogNames, FileNamesCannotLeaveTheDayFolder)
{
    const struct {
        const char* devName;
        const char* file;
    } kCases[] = {
        {"cam:1", "cam_1"}, {"a/b", "a_b"}, {"a\\b", "a_b"}, {".", "_"}, {"..", "__"},
        {"../x", ".._x"},   {"Channel-1", "Channel-1"},        {"127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(alarmlog::FileNameOf(c.devName), c.file) << c.devName;
}

TEST(AlarmLogLines, FormatEscapesAndReadsBack)
{
    AlarmLogEntry plain{"cam:1", 1714600000, 14, "Motion Detect"};
    EXPECT_EQ(alarmlog::FormatLine(plain),
              "<AlarmLog DevName=\"cam:1\" DateTime=\"1714600000\" Type=\"14\" AlarmInfo=\"Motion Detect\" />");

    // A quote, an ampersand and angle brackets must not break the line.
    AlarmLogEntry odd{"a\"b<c>&d", 5000000000LL, 25, "say \"hi\" & <bye>"};
    const std::string line = alarmlog::FormatLine(odd);
    // The raw quotes may not appear in the line, since they would end the attribute early.
    EXPECT_EQ(line.find("\"hi\""), std::string::npos);
    AlarmLogEntry back;
    ASSERT_TRUE(alarmlog::ParseLine(line, &back));
    EXPECT_EQ(back.devName, odd.devName);
    // The value is above 4294967296, the range of 32 bits, so a narrower type anywhere on the way
    // would change it.
    EXPECT_EQ(back.dateTime, 5000000000LL); // 64-bit seconds survive
    EXPECT_EQ(back.type, 25);
    EXPECT_EQ(back.alarmInfo, odd.alarmInfo);

    // Apart from the two labelled cases: a different element name, a number followed by a letter,
    // the file's declaration line and an empty line. ReadFile meets such lines in real files, so
    // parsing has to refuse them and not return half an entry.
    for (const char* bad : {"<AlarmLog DevName=\"x\" DateTime=\"1\" Type=\"2\"", // torn
                            "<AlarmLog DevName=\"x\" DateTime=\"1\" Type=\"2\" />",  // no AlarmInfo
                            "<Other DevName=\"x\" DateTime=\"1\" Type=\"2\" AlarmInfo=\"\" />",
                            "<AlarmLog DevName=\"x\" DateTime=\"1a\" Type=\"2\" AlarmInfo=\"\" />",
                            alarmlog::kDeclaration, ""})
        EXPECT_FALSE(alarmlog::ParseLine(bad, &back)) << bad;
}

// The writer's thread is not started here: Push only queues, and SaveAlmInfo writes at once in the
// test's own thread. The declaration belongs to the creation of the file, so the second save must
// add just its one line after the unchanged first content.
TEST(AlarmLogWriter, CreatesWithDeclarationThenAppends)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    AlarmLogWriter writer(root);
    writer.Push({"cam:1", 1714600000, 14, "Motion Detect"});
    writer.Push({"", 1714600001, 14, "no name: skipped"});
    writer.SaveAlmInfo();
    const std::string file = root + "Alarm/" + Today() + "/cam_1.xml";
    const std::string first = std::string(alarmlog::kDeclaration) + "\n" +
                              "<AlarmLog DevName=\"cam:1\" DateTime=\"1714600000\" Type=\"14\" AlarmInfo=\"Motion Detect\" />\n";
    EXPECT_EQ(Slurp(file), first);

    writer.Push({"cam:1", 1714600002, 1, "Device Disconneted"});
    writer.SaveAlmInfo();
    EXPECT_EQ(Slurp(file), first +
                               "<AlarmLog DevName=\"cam:1\" DateTime=\"1714600002\" Type=\"1\" AlarmInfo=\"Device "
                               "Disconneted\" />\n");
    // A save empties the queue; entries left in it would be written a second time by the next one.
    EXPECT_EQ(writer.Pending(), 0u);
}

TEST(AlarmLogWriter, WritesGb18030AndKeepsTheLastEntriesAtStop)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    // Written as UTF-8 bytes, so the test does not depend on the encoding of its source. The
    // file's name keeps this form, while the text inside the file is GB18030.
    const std::string name = "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba"; // three CJK characters
    {
        AlarmLogWriter writer(root);
        writer.Start();
        writer.Push({name, 1714600000, 14, "x"});
        writer.Stop(); // well before the first ten-second save
    }
    const std::string bytes = Slurp(root + "Alarm/" + Today() + "/" + name + ".xml");
    ASSERT_FALSE(bytes.empty());
    // value() throws if the conversion fails, which ends the test here and not in a comparison
    // with an empty name.
    const std::string gbName = qelm::Utf8ToGb18030(name).value();
    EXPECT_NE(bytes.find("DevName=\"" + gbName + "\""), std::string::npos);
    // The reader has to convert back, so the name must come out in UTF-8 again.
    const auto entries = alarmlog::ReadFile(root + "Alarm/" + Today() + "/" + name + ".xml");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].devName, name);
}

TEST(AlarmLogReader, ATornOrForeignLineLosesOnlyItself)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/x.xml";
    // The file has two good lines with a foreign one between them and a cut-off one without a line
    // end. The reader must go on after the foreign line to reach the entry with time 2.
    Spit(path, std::string(alarmlog::kDeclaration) + "\n" + alarmlog::FormatLine({"x", 1, 14, "a"}) + "\n" +
                   "garbage <AlarmLog\n" + alarmlog::FormatLine({"x", 2, 15, "b"}) + "\n" +
                   "<AlarmLog DevName=\"x\" DateTime=\"3\" Ty"); // being appended
    const auto entries = alarmlog::ReadFile(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].dateTime, 1);
    EXPECT_EQ(entries[1].dateTime, 2);
    // A missing file counts as one without entries.
    EXPECT_TRUE(alarmlog::ReadFile(path + ".missing").empty());
}

// The limit lies between 15 and 14 days: on 20 May the folder of 5 May goes and that of 6 May
// stays. A name that is no valid date, such as month 13, is left alone whatever its age.
TEST(AlarmLogCleanup, OldDayFoldersGoEverythingElseStays)
{
    QTemporaryDir dir;
    const std::string alarm = dir.path().toStdString() + "/Alarm/";
    const std::string outside = dir.path().toStdString() + "/outside";
    ASSERT_TRUE(alarmlog::MakeDirTree(outside));
    Spit(outside + "/keep.txt", "x");
    const struct {
        const char* name;
        bool folder;
        bool stays;
    } kCases[] = {
        {"2024-5-1", true, false}, {"2024-5-5", true, false}, // 19 and 15 days before 20 May
        {"2024-5-6", true, true},  {"2024-5-20", true, true}, {"foo", true, true},
        {"2024-13-1", true, true}, {"2024-4-1", false, true}, // a plain file named like a date
        {"2024-4", true, true},                              // month and day empty: no date
    };
    for (const auto& c : kCases) {
        if (c.folder) {
            ASSERT_TRUE(alarmlog::MakeDirTree(alarm + c.name));
            Spit(alarm + c.name + "/cam.xml", "x");
        } else {
            alarmlog::MakeDirTree(alarm);
            Spit(alarm + c.name, "x");
        }
    }
    // The link's name is a date 48 days back, so by its name alone it would be deleted. It has to
    // stay because it is a link and not a folder, and the file behind it must survive too.
    ASSERT_EQ(::symlink(outside.c_str(), (alarm + "2024-4-2").c_str()), 0);
    // A fixed time is passed in, so the ages do not depend on the day the test runs.
    const std::time_t now = std::time_t(alarmlog::LocalSeconds(2024, 5, 20, 10, 0, 0));
    alarmlog::DeleteOldLogs(alarm, now);
    for (const auto& c : kCases) {
        struct stat st {};
        // lstat looks at the entry itself and does not follow links, which matters for the check
        // of the link below.
        EXPECT_EQ(::lstat((alarm + c.name).c_str(), &st) == 0, c.stays) << c.name;
    }
    struct stat st {};
    EXPECT_EQ(::lstat((alarm + "2024-4-2").c_str(), &st), 0);
    EXPECT_EQ(Slurp(outside + "/keep.txt"), "x");
}

// The link sits one level down, so the recursion has to test each entry and unlink it. Going
// through it would delete the target's content.
TEST(AlarmLogCleanup, DeleteDirTreeRemovesLinksNotTheirTargets)
{
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    ASSERT_TRUE(alarmlog::MakeDirTree(base + "/target/sub"));
    Spit(base + "/target/sub/precious", "x");
    ASSERT_TRUE(alarmlog::MakeDirTree(base + "/tree/deeper"));
    ASSERT_EQ(::symlink((base + "/target").c_str(), (base + "/tree/deeper/link").c_str()), 0);
    EXPECT_TRUE(alarmlog::DeleteDirTree(base + "/tree"));
    EXPECT_FALSE(alarmlog::DirExists(base + "/tree"));
    EXPECT_EQ(Slurp(base + "/target/sub/precious"), "x");
}

// The text depends on the device type as well: type 1 gives 403 on a type 1 device and 428 on a
// type 4 one. The state matters in the rows for type 25, where 1 gives 1086 and 0 gives 1087. An
// alarm can be accepted with text 0, as type 15 on device type 4.
TEST(AlarmTypes, TablesGiveTextAndSound)
{
    const struct {
        int devType, type, state;
        bool accepted;
        unsigned text;
        int sound;
    } kCases[] = {
        {1, 1, 0, true, 403, 4},    {1, 2, 0, true, 404, 4},    {1, 6, 0, true, 408, 3},
        {1, 9, 0, true, 411, 3},    {1, 10, 0, true, 412, 2},   {1, 14, 0, true, 416, 1},
        {1, 15, 0, true, 417, 2},   {1, 18, 0, true, 420, 5},   {1, 21, 0, true, 426, 1},
        {1, 23, 0, true, 1419, 0},  {1, 24, 0, true, 1420, 0},  {1, 25, 1, true, 1086, 0},
        {1, 25, 0, true, 1087, 0},  {1, 0, 0, false, 0, 0},     {1, 26, 0, false, 0, 0},
        {1, -3, 0, false, 0, 0},    {0, 14, 0, true, 416, 1},   {4, 1, 0, true, 428, 4},
        {4, 6, 0, true, 433, 3},    {4, 8, 0, true, 435, 3},    {4, 9, 0, false, 0, 0},
        {4, 10, 0, true, 436, 3},   {4, 11, 0, true, 437, 2},   {4, 12, 0, true, 438, 2},
        {4, 14, 0, true, 444, 1},   {4, 15, 0, true, 0, 5},     {4, 26, 0, true, 0, 5},
        {4, 0, 0, false, 0, 0},
    };
    for (const auto& c : kCases) {
        const AlarmTypeInfo info = ClassifyAlarm(c.devType, c.type, c.state);
        EXPECT_EQ(info.accepted, c.accepted) << c.devType << "/" << c.type;
        // A refused alarm has no meaningful text or sound, so neither is checked.
        if (c.accepted) {
            EXPECT_EQ(info.textId, c.text) << c.devType << "/" << c.type;
            EXPECT_EQ(info.sound, c.sound) << c.devType << "/" << c.type;
        }
    }
}

TEST(AlarmTimes, TextAndSeconds)
{
    EXPECT_EQ(alarmlog::TimeText(9, 5, 7), "09:05:07");
    // Each value is just outside its range, so 24:00:00 and a second of 60 count as invalid too.
    for (auto [h, m, s] : {std::tuple{24, 0, 0}, std::tuple{0, 60, 0}, std::tuple{0, 0, 60}, std::tuple{-1, 0, 0}})
        EXPECT_EQ(alarmlog::TimeText(h, m, s), "Invalid DateTime");
    // Past 2038 the seconds need 64 bits.
    EXPECT_GT(alarmlog::LocalSeconds(2040, 1, 1, 0, 0, 0), int64_t(INT32_MAX));
}

} // namespace
