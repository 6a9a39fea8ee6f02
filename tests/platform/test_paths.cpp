// Tests of paths: separators, drive letters, the data folder and the drives.
#include "platform/paths.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <set>

using namespace qelm;

namespace {

using qelmtest::ScopedEnv;

// The kernel's four escapes of a mount table field, undone.
std::string UnescapeMountName(const std::string& field)
{
    // Each escape is four characters long, a backslash and three octal digits. The comparison and
    // the skip below rely on that length.
    const std::pair<std::string, char> escapes[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The field is read once from left to right and decoded text is not looked at again:
        // "\134040" gives a backslash followed by "040", not a space. Near the end of the field
        // the comparison sees fewer than four characters and cannot match.
        auto e = std::find_if(std::begin(escapes), std::end(escapes),
                              [&](const auto& x) { return field.compare(i, 4, x.first) == 0; });
        out.push_back(e == std::end(escapes) ? field[i] : e->second);
        // Three here and one from the loop skip the whole escape.
        if (e != std::end(escapes))
            i += 3;
    }
    return out;
}

// The filesystem a folder is on, as a made-up mount table says: the device
// (first field) of the longest mount point that holds it.
DeviceOfFn TableDevices(const std::string& table)
{
    std::vector<std::pair<std::string, std::string>> mounts; // mount point, device
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, point;
        // A line with fewer than two fields names no mount and is passed over.
        if (!(fields >> device >> point))
            continue;
        mounts.emplace_back(UnescapeMountName(point), device);
    }
    // Holds its own copy of the mounts, since it is called after this function has returned.
    return [mounts](const std::string& path) -> std::optional<std::uint64_t> {
        std::string p = path;
        // Trailing slashes would defeat the comparison with a mount point; a lone "/" is kept.
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& m : mounts) {
            // A mount point holds a path only if the match ends at a slash or at the end of the
            // path, so "/t/data" does not hold "/t/datamnt". The root is a case of its own,
            // because the character after its "/" is not another slash.
            const bool holds = m.first == "/" ||
                               (p.compare(0, m.first.size(), m.first) == 0 &&
                                (p.size() == m.first.size() || p[m.first.size()] == '/'));
            if (holds && (!best || m.first.size() > best->first.size()))
                best = &m;
        }
        if (!best)
            return std::nullopt;
        // The hash of the device name stands in for a device number. Two lines with the same
        // device therefore count as one filesystem, which the bind mount tests depend on.
        return std::hash<std::string>{}(best->second);
    };
}

} // namespace

TEST(PathsTest, NormalizePath)
{
    // Runs of slashes and backslashes, mixed or not, shrink to one slash, at the start of a path
    // too. A trailing separator stays, and letter case is left alone.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a\\b\\c.xml", "a/b/c.xml"},
        {"a//b", "a/b"},
        {"a\\\\b/\\c", "a/b/c"},
        {"/abs//Config\\UserInfo.xml", "/abs/Config/UserInfo.xml"},
        {"//server\\share", "/server/share"},
        {"Images\\Bar.BMP", "Images/Bar.BMP"},
        {"dir\\", "dir/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST(PathsTest, ProgramDirAndMakePath)
{
    const std::string& dir = ProgramDir();
    EXPECT_EQ(dir, QCoreApplication::applicationDirPath().toStdString() + "/");
    // The folder already ends in a slash and the format adds a backslash. The pair becomes one
    // slash, so a caller need not care whether the folder ends in a separator.
    EXPECT_EQ(MakePath("%s\\Config\\UserInfo.xml", dir.c_str()), dir + "Config/UserInfo.xml");
    EXPECT_EQ(MakePath("%s\\%s-Log\\%04d.txt", "/x/", "Corvane", 7), "/x/Corvane-Log/0007.txt");
}

TEST(PathsTest, DataDirFollowsTheVariable)
{
    {
        ScopedEnv env("QELM2_DATA", nullptr);
        EXPECT_EQ(DataDir(), ProgramDir());
    }
    {
        ScopedEnv env("QELM2_DATA", "/srv/qelm-data");
        EXPECT_EQ(DataDir(), "/srv/qelm-data/");
    }
    {
        // Whatever number of slashes the variable ends in, the result ends in exactly one, so
        // names can be appended directly.
        ScopedEnv env("QELM2_DATA", "/srv/qelm-data//");
        EXPECT_EQ(DataDir(), "/srv/qelm-data/");
    }
}

TEST(PathsTest, ResolveDrivePath)
{
    ScopedEnv env("QELM2_DATA", "/srv/data");
    // Every drive letter, upper or lower case, leads to the one data folder. "1:" is no drive
    // letter and stays an ordinary name, and paths without a drive only have their separators put
    // right.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"D:\\Record\\x", "/srv/data/Record/x"},
        {"d:/Record//x", "/srv/data/Record/x"},
        {"K:\\Corvane-Log\\", "/srv/data/Corvane-Log/"},
        {"E:\\", "/srv/data/"},
        {"D:", "/srv/data/"},
        {"/var\\rec", "/var/rec"},
        {"Config\\a.xml", "Config/a.xml"},
        {"1:\\x", "1:/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveDrivePath(c.in), c.out) << c.in;
}

TEST(PathsTest, DriveListFromVariable)
{
    {
        // Entries are split at colons: the empty one between "::" is dropped, backslashes become
        // slashes and each folder ends in a slash.
        ScopedEnv env("QELM2_DRIVES", "/mnt/a:/mnt/b/::/mnt\\c");
        EXPECT_EQ(DriveList(), (std::vector<std::string>{"/mnt/a/", "/mnt/b/", "/mnt/c/"}));
    }
    {
        // Ten entries are given and the first eight kept, in their order.
        ScopedEnv env("QELM2_DRIVES", "/1:/2:/3:/4:/5:/6:/7:/8:/9:/10");
        std::vector<std::string> drives = DriveList();
        ASSERT_EQ(drives.size(), 8u);
        EXPECT_EQ(drives.front(), "/1/");
        EXPECT_EQ(drives.back(), "/8/");
    }
}

// The machine's own mount table: the root filesystem is never a drive of its
// own (recordings would land at "/Record"); the data folder stands in for it.
TEST(PathsTest, DriveListFromMounts)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qelm2-drives-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string data = std::string(tmpl) + "/data/";
    ScopedEnv drivesEnv("QELM2_DRIVES", nullptr);
    ScopedEnv dataEnv("QELM2_DATA", data.c_str());
    std::vector<std::string> drives = DriveList();
    EXPECT_LE(drives.size(), 8u);
    std::set<std::string> seen;
    // Two different paths can lie on one filesystem, so the devices are checked for repeats apart
    // from the names.
    std::set<std::uint64_t> devices;
    for (const std::string& d : drives) {
        SCOPED_TRACE(d);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back(), '/');
        EXPECT_TRUE(seen.insert(d).second) << "listed twice";
        const std::optional<std::uint64_t> device = DeviceOf(d);
        ASSERT_TRUE(device.has_value());
        EXPECT_TRUE(devices.insert(*device).second) << "a filesystem listed twice";
        EXPECT_NE(d, "/");
        EXPECT_NE(d, "/proc/");
        EXPECT_NE(d, "/sys/");
        EXPECT_NE(d, "/dev/");
        if (d == data)
            continue; // not created yet: the folder it will be in counts
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_EQ(seen.count(data), 1u) << "the data folder is a drive";
    rmdir(tmpl);
}

// Mount tables made up around folders of the test's own.
TEST(PathsTest, DrivesFromMountTables)
{
    char tmpl[] = "/tmp/qelm2-mounts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string t = tmpl;
    // "/datamnt" begins with the letters of "/data", so comparing paths by bare prefix would mix
    // the two up.
    for (const char* dir : {"/data", "/m1", "/m2", "/ro", "/with space", "/datamnt"})
        ASSERT_EQ(mkdir((t + dir).c_str(), 0755), 0) << dir;
    // An ordinary file used as a mount point below, which must not become a drive.
    FILE* f = std::fopen((t + "/hosts").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // Of these only "/m1" and "/with space" may become drives. The others drop out: proc and tmpfs
    // by their type, "/ro" as read-only, "/hosts" as a file, and "/gone" because it does not
    // exist.
    const std::string others = "proc /proc proc rw 0 0\n"
                               "/dev/b " + t + "/m1 ext4 rw,relatime 0 0\n"
                               "/dev/c " + t + "/ro ext4 ro,relatime 0 0\n"
                               "tmpfs " + t + "/m2 tmpfs rw 0 0\n"
                               "/dev/d " + t + "/hosts ext4 rw 0 0\n"
                               "/dev/e " + t + "/gone ext4 rw 0 0\n"
                               "/dev/f " + t + "/with\\040space ext4 rw 0 0\n";
    // The data folder takes the place of the root's line, so a root at the end of the table puts
    // it last, and without a root line it comes first. On a mount of its own it replaces that
    // mount. On a read-only mount it is no drive, and the root does not become one in its stead.
    struct Case {
        const char* name;
        std::string table;
        std::string data;
        std::vector<std::string> drives;
    } cases[] = {
        {"root first", "/dev/vda / ext4 rw 0 0\n" + others, t + "/data",
         {t + "/data/", t + "/m1/", t + "/with space/"}},
        {"container root", "overlay / overlay rw 0 0\n" + others, t + "/data/",
         {t + "/data/", t + "/m1/", t + "/with space/"}},
        {"root later", others + "/dev/vda / ext4 rw 0 0\n", t + "/data",
         {t + "/m1/", t + "/with space/", t + "/data/"}},
        {"no root", others, t + "/data", {t + "/data/", t + "/m1/", t + "/with space/"}},
        {"data on a mount of its own, not yet created",
         "/dev/vda / ext4 rw 0 0\n/dev/g " + t + "/datamnt ext4 rw 0 0\n" + others, t + "/datamnt/prog",
         {t + "/datamnt/prog/", t + "/m1/", t + "/with space/"}},
        {"data on a read-only mount", "/dev/vda / ext4 rw 0 0\n/dev/c " + t + "/ro ext4 ro 0 0\n", t + "/ro/x",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.table);
        EXPECT_EQ(DrivesFromMounts(in, c.data, TableDevices(c.table)), c.drives);
    }

    // At most eight, the data folder among them.
    std::string many = "/dev/vda / ext4 rw 0 0\n";
    // Ten repeats of the same two mounts must count as two drives and not use up the limit of
    // eight.
    for (int i = 0; i < 10; ++i)
        many += "/dev/x " + t + "/m1 ext4 rw 0 0\n/dev/y " + t + "/m2 ext4 rw 0 0\n";
    for (int i = 0; i < 10; ++i) {
        const std::string dir = t + "/n" + std::to_string(i);
        mkdir(dir.c_str(), 0755);
        many += "/dev/z" + std::to_string(i) + " " + dir + " xfs rw 0 0\n";
    }
    std::istringstream in(many);
    const std::vector<std::string> drives = DrivesFromMounts(in, t + "/data", TableDevices(many));
    // The data folder, "/m1" and "/m2" make three, which leaves room for "/n0" to "/n4" and none
    // for the last five.
    EXPECT_EQ(drives, (std::vector<std::string>{t + "/data/", t + "/m1/", t + "/m2/", t + "/n0/", t + "/n1/",
                                                 t + "/n2/", t + "/n3/", t + "/n4/"}));

    std::filesystem::remove_all(t);
}

// The kernel escapes a space, a tab, a line feed and a backslash in a mount
// point's name; the drive is the folder of that very name, and paths built on
// it stay in it.
TEST(PathsTest, MountNamesWithEscapesStayTheirOwnFolders)
{
    char tmpl[] = "/tmp/qelm2-escapes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string t = tmpl;
    // The first entry guards against decoding twice: "C\134040lit" is a folder named "C\040lit",
    // and a second pass would turn it into "C lit".
    struct Case {
        const char* field; // as the mount table writes it
        const char* name;  // the folder's real name
    } cases[] = {
        {"C\\134040lit", "C\\040lit"},
        {"H\\134", "H\\"},
        {"\\134lead", "\\lead"},
        {"two\\040words", "two words"},
        {"tab\\011x", "tab\tx"},
        {"line\\012x", "line\nx"},
        {"odd\\077", "odd\\077"}, // not an escape the kernel writes
        {"a\\134b\\134c", "a\\b\\c"}, // past the eighth drive: paths only
    };
    ASSERT_EQ(mkdir((t + "/data").c_str(), 0755), 0);
    std::string table = "/dev/vda / ext4 rw 0 0\n";
    std::vector<std::string> expected{t + "/data/"};
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(mkdir((t + "/" + c.name).c_str(), 0755), 0) << c.name;
        // The data folder and the first seven cases fill the eight places. The last case still
        // gets its folder and table line, but is only used for the path checks below.
        if (expected.size() < 8)
            expected.push_back(t + "/" + c.name + "/");
        // Each mount gets a device name of its own, as equal names would be merged into one drive.
        table += "/dev/x" + std::to_string(n++) + " " + t + "/" + c.field + " ext4 rw 0 0\n";
    }
    std::istringstream in(table);
    EXPECT_EQ(DrivesFromMounts(in, t + "/data", TableDevices(table)), expected);

    // Recording folders, free space and the filesystem of such a drive are
    // those of the folder itself, never of a namesake under its parent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string drive = t + "/" + c.name + "/";
        // A backslash that belongs to the name of an existing folder is kept, while those of the
        // format become slashes. Telling them apart needs the folders on disk, so they are removed
        // only at the end.
        EXPECT_EQ(MakePath("%s\\Record\\dev\\", drive.c_str()), drive + "Record/dev/");
        EXPECT_EQ(ResolveDrivePath(t + "/" + c.name + "\\Record"), drive + "Record");
        EXPECT_EQ(NormalizePath(drive), drive);
    }
    // Backslashes past the existing part are still separators.
    EXPECT_EQ(NormalizePath(t + "/H\\\\no\\such"), t + "/H\\/no/such");
    EXPECT_EQ(NormalizePath(t + "\\no\\such"), t + "/no/such");
    std::filesystem::remove_all(t);
}

// A filesystem mounted more than once (bind mounts) is one drive: the mount
// nearest the root, or the data folder for the root's filesystem.
TEST(PathsTest, ABindMountedFilesystemIsOneDrive)
{
    char tmpl[] = "/tmp/qelm2-binds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string t = tmpl;
    // Parents stand before their subfolders, since mkdir creates one level at a time.
    for (const char* dir : {"/data", "/netns", "/m1", "/m1/sub", "/m2", "/datamnt", "/datamnt/prog", "/again"})
        ASSERT_EQ(mkdir((t + dir).c_str(), 0755), 0) << dir;
    const std::string root = "/dev/vda / ext4 rw 0 0\n";
    // "/m1" wins over "/m1/sub" whichever line comes first. At equal depth the earlier line
    // decides, so "/m2" stays and "/m1" goes. A filesystem that holds the data folder is listed as
    // the data folder alone.
    struct Case {
        const char* name;
        std::string table;
        std::string data;
        std::vector<std::string> drives;
    } cases[] = {
        {"the root's filesystem bound elsewhere", root + "/dev/vda " + t + "/netns ext4 rw 0 0\n", t + "/data",
         {t + "/data/"}},
        {"a drive bound deeper", root + "/dev/b " + t + "/m1 ext4 rw 0 0\n/dev/b " + t + "/m1/sub ext4 rw 0 0\n",
         t + "/data", {t + "/data/", t + "/m1/"}},
        {"the deeper mount first", root + "/dev/b " + t + "/m1/sub ext4 rw 0 0\n/dev/b " + t + "/m1 ext4 rw 0 0\n",
         t + "/data", {t + "/data/", t + "/m1/"}},
        {"equal depth: the first", root + "/dev/b " + t + "/m2 ext4 rw 0 0\n/dev/b " + t + "/m1 ext4 rw 0 0\n",
         t + "/data", {t + "/data/", t + "/m2/"}},
        {"the data folder's filesystem bound elsewhere",
         root + "/dev/g " + t + "/datamnt ext4 rw 0 0\n/dev/g " + t + "/again ext4 rw 0 0\n", t + "/datamnt/prog",
         {t + "/datamnt/prog/"}},
        {"two filesystems stay two", root + "/dev/b " + t + "/m1 ext4 rw 0 0\n/dev/c " + t + "/m2 ext4 rw 0 0\n",
         t + "/data", {t + "/data/", t + "/m1/", t + "/m2/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.table);
        EXPECT_EQ(DrivesFromMounts(in, c.data, TableDevices(c.table)), c.drives);
    }
    std::filesystem::remove_all(t);
}

TEST(PathsTest, FreeSpaceAndSameDrive)
{
    // The path does not exist, so the answer has to come from the nearest folder above it that
    // does.
    auto space = FreeSpace("/tmp/qelm2-not-there/deeper/still");
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->available, space->total);

    EXPECT_TRUE(SameDrive("/tmp", "/tmp/qelm2-not-there/x"));
    EXPECT_TRUE(SameDrive(ProgramDir(), ProgramDir() + "Config/"));
    // /proc is a filesystem of its own although its path lies under the root, so comparing the
    // paths alone would not be enough.
    EXPECT_FALSE(SameDrive("/proc/self", "/"));
}
