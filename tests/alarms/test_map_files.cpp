// The map and placement files: record layout on disk, bounded reading of
// damaged files, memory in proportion to the files, parent loops, and saving
// into a missing folder.
#include "alarms/map/map_files.h"
#include "platform/text.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Builds the raw bytes of one map record. The zero fill gives each shorter text its terminator,
// which the 10-byte image path relies on. Texts longer than their field are cut to it, and one
// that fills the field ends up with no terminator.
std::string Record(int32_t kind, const std::string& name, const std::string& parent, int32_t x = 0, int32_t y = 0)
{
    _MAP_INFO r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    std::memcpy(r.image, "/tmp/p.jpg", 10);
    std::memcpy(r.parent, parent.data(), std::min(parent.size(), sizeof r.parent));
    r.x = x;
    r.y = y;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

std::string ReadMapFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies with memcpy because an offset into a string need not be aligned for an int32_t. It does
// no range check, so callers assert the file size first.
int32_t I32At(const std::string& b, std::size_t off)
{
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(MapFiles, LoaderReadsWholeRecordsOnly)
{
    // The 500-byte tail is shorter than a record, so it must vanish without costing the two before
    // it. In the A/B pair just one link is cleared: A keeps B, B loses A, and that is enough to
    // end the loop. A parent that names no map in the file is no loop and stays.
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> names;
        std::vector<std::string> parents;
    } cases[] = {
        {"empty file", "", {}, {}},
        {"one byte", std::string(1, 'x'), {}, {}},
        {"two records and a 500-byte tail", Record(0, "F1", "") + Record(1, "F2", "F1", 5, 6) + std::string(500, 'z'),
         {"F1", "F2"}, {"", "F1"}},
        {"self parent", Record(1, "Loop", "Loop"), {"Loop"}, {""}},
        {"two maps parent of each other", Record(1, "A", "B") + Record(1, "B", "A"), {"A", "B"}, {"B", ""}},
        {"parent not in the file stays", Record(1, "C", "Gone"), {"C"}, {"Gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MapInfo> maps = mapfile::ParseMaps(c.bytes);
        mapfile::BreakParentLoops(maps);
        // Must be an ASSERT: the loop below indexes the expected names and parents by the parsed
        // count.
        ASSERT_EQ(maps.size(), c.names.size());
        for (std::size_t i = 0; i < maps.size(); ++i) {
            EXPECT_EQ(maps[i].name, c.names[i]);
            EXPECT_EQ(maps[i].parent, c.parents[i]);
        }
    }
}

TEST(MapFiles, UnterminatedTextsEndInsideTheirFields)
{
    // No text field holds a zero byte, so a reader looking for a terminator would run into the
    // next field. A different letter in each field makes such an overrun visible in the
    // comparisons.
    _MAP_INFO r;
    std::memset(&r, 'A', sizeof r);
    std::memset(r.image, 'B', sizeof r.image);
    std::memset(r.parent, 'C', sizeof r.parent);
    r.x = 7;
    std::vector<MapInfo> maps =
        mapfile::ParseMaps(std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].name, std::string(1024, 'A'));
    EXPECT_EQ(maps[0].image, std::string(1024, 'B'));
    EXPECT_EQ(maps[0].x, 7);

    _MAP_DEV_INFO d;
    std::memset(&d, 'M', sizeof d);
    std::memset(d.DevName, 'D', sizeof d.DevName);
    // The three extra bytes are a partial second record, so the count must stay at 1.
    std::vector<MapDevInfo> devs =
        mapfile::ParsePlacements(std::string(reinterpret_cast<const char*>(&d), sizeof d) + std::string(3, '\0'));
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].map, std::string(1024, 'M'));
    EXPECT_EQ(devs[0].DevName, std::string(256, 'D'));

    // Saved again, each text is cut to leave its terminator.
    const std::string packed = mapfile::PackMaps(maps);
    // A 1024-letter text is saved as 1023 letters plus a zero, so the last byte of the field,
    // index 1023, is the terminator.
    ASSERT_EQ(packed.size(), sizeof(_MAP_INFO));
    EXPECT_EQ(packed[offsetof(_MAP_INFO, name) + 1023], '\0');
    EXPECT_EQ(packed[offsetof(_MAP_INFO, image) + 1023], '\0');
}

TEST(MapFiles, SavedRecordsKeepTheirLayoutAndCutAtACharacter)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The folder does not exist yet: saving creates it.
    const std::string folder = tmp.path().toStdString() + "/MapData/";
    MapInfo top{0, "一楼", "/pics/一楼.jpg", "", 0, 0};
    std::string longName;
    // 600 characters make 1200 bytes in the file's encoding, more than the 1024-byte field, so
    // saving has to cut the name.
    for (int i = 0; i < 600; ++i)
        longName += "图"; // two bytes each in GB18030
    MapInfo sub{1, longName, "/pics/b.jpg", "一楼", 200, 150};
    MapDevInfo dev{"一楼", "Cam-1", 1, 321, -4};
    ASSERT_TRUE(mapfile::Save(folder, {top, sub}, {dev}));

    const std::string maps = ReadMapFile(folder + "MapInfo.dll");
    ASSERT_EQ(maps.size(), 2 * sizeof(_MAP_INFO));
    // Two characters of two bytes each fill bytes 4 to 7, right after the 4-byte kind; the
    // terminator follows at 8.
    EXPECT_EQ(maps.substr(4, 4), *qelm::Utf8ToGb18030("一楼"));
    EXPECT_EQ(maps[8], '\0');
    const std::size_t second = sizeof(_MAP_INFO);
    EXPECT_EQ(I32At(maps, second), 1);
    // The parent starts at 4 + 1024 + 1024 = 2052 and ends at 3076, where x begins. Adding '\0' as
    // a char puts the terminator into the comparison.
    EXPECT_EQ(maps.substr(second + 2052, 5), *qelm::Utf8ToGb18030("一楼") + '\0');
    EXPECT_EQ(I32At(maps, second + 3076), 200);
    EXPECT_EQ(I32At(maps, second + 3080), 150);
    // 511 whole characters fit before the terminator; no half character.
    const std::string name = maps.substr(second + 4, 1024);
    // The field has room for 1023 bytes of text. 511 characters take 1022 and a 512th would need
    // 1024, so the zero sits at 1022. Read back as UTF-8, each character takes three bytes, hence
    // 511 * 3.
    EXPECT_EQ(name.find('\0'), 1022u);
    EXPECT_EQ(qelm::ReadGbField(name.data(), 1024), longName.substr(0, 511 * 3));

    const std::string devs = ReadMapFile(folder + "MapDevInfo.dll");
    ASSERT_EQ(devs.size(), sizeof(_MAP_DEV_INFO));
    // The device name follows the 1024-byte map name and takes 256 bytes, which puts the three
    // integers at 1280, 1284 and 1288.
    EXPECT_EQ(devs.substr(1024, 6), std::string("Cam-1") + '\0');
    EXPECT_EQ(I32At(devs, 1280), 1);
    EXPECT_EQ(I32At(devs, 1284), 321);
    EXPECT_EQ(I32At(devs, 1288), -4);

    // Only the two files: no temporary file is left beside them.
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files).size(), 2);

    std::vector<MapInfo> backMaps;
    std::vector<MapDevInfo> backDevs;
    mapfile::Load(folder, backMaps, backDevs);
    ASSERT_EQ(backMaps.size(), 2u);
    EXPECT_EQ(backMaps[0].name, "一楼");
    EXPECT_EQ(backMaps[1].parent, "一楼");
    ASSERT_EQ(backDevs.size(), 1u);
    EXPECT_EQ(backDevs[0].DevName, "Cam-1");
}

TEST(MapFiles, MissingFilesGiveEmptyListsAndTooManyRecordsAreCut)
{
    QTemporaryDir tmp;
    // Both lists start with one entry, so finding them empty proves that Load clears old content
    // even when there is no file to read.
    std::vector<MapInfo> maps{MapInfo{}};
    std::vector<MapDevInfo> devs{MapDevInfo{}};
    mapfile::Load(tmp.path().toStdString() + "/none/", maps, devs);
    EXPECT_TRUE(maps.empty());
    EXPECT_TRUE(devs.empty());

    // All-zero records still count as records, so what limits the result here is the cap: the last
    // three are left out.
    const std::string many((mapfile::kMaxRecords + 3) * sizeof(_MAP_DEV_INFO), '\0');
    EXPECT_EQ(mapfile::ParsePlacements(many).size(), mapfile::kMaxRecords);
}

// The process's peak resident memory in KiB since the last ResetPeakMemory.
long PeakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    // The line has the form "VmHWM:  1234 kB". stol skips the blanks after the six-character label
    // and stops at the unit. Without such a line the result is -1, which the caller's ASSERT_GT
    // catches.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool ResetPeakMemory()
{
    // On Linux, writing 5 here sets the recorded peak back to the current resident size. The flush
    // forces the write out now, so a refusal shows in the returned stream state.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// The main window loads the maps on the UI thread at every log-in: a file
// of a few records must not cost a buffer sized for kMaxRecords of them
// (hundreds of MB, zeroed, held the window up for seconds on a busy machine).
TEST(MapFiles, LoadingSmallFilesTakesMemoryForTheirRecordsOnly)
{
    QTemporaryDir tmp;
    const std::string folder = tmp.path().toStdString() + "/";
    std::vector<MapInfo> maps{MapInfo{}};
    maps[0].name = "F1";
    std::vector<MapDevInfo> devs{MapDevInfo{}};
    devs[0].map = "F1";
    devs[0].DevName = "Gate";
    ASSERT_TRUE(mapfile::Save(folder, maps, devs));

    // The peak never falls by itself. Without this reset, the large buffer of the test above could
    // already have raised it, and growth during Load would go unseen.
    ASSERT_TRUE(ResetPeakMemory());
    const long before = PeakMemoryKiB();
    ASSERT_GT(before, 0);
    // The lists still hold the saved entries, so a size of 1 afterwards also shows that Load
    // replaces them and does not append.
    mapfile::Load(folder, maps, devs);
    const long grown = PeakMemoryKiB() - before;
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(devs.size(), 1u);
    // The size in KiB of a buffer for kMaxRecords map records. Staying under a sixteenth of it
    // leaves room for ordinary allocations but not for such a buffer.
    const long cap = long(sizeof(_MAP_INFO) * mapfile::kMaxRecords / 1024);
    EXPECT_LT(grown, cap / 16) << "KiB of peak memory grown while reading two one-record files";
}

} // namespace
