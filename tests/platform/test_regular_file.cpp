// Tests of the regular-file gate: what a path can hold besides a file, and
// that none of it is ever waited on or followed out of a root.
#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include "tests/media/small_drive.h"
#include "tests/support/pipe_trap.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace qelm;

namespace {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.path().toStdString() + "/root";
        outside = m_dir.path().toStdString() + "/outside";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        Write(root + "/file.mp4", "inside");
        Write(outside + "/secret.mp4", "outside");
        ASSERT_TRUE(qelmtest::MakePipe(root + "/pipe.mp4"));
        ASSERT_EQ(::mkdir((root + "/folder.mp4").c_str(), 0755), 0);
        ASSERT_EQ(::symlink((root + "/file.mp4").c_str(), (root + "/in-link.mp4").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/secret.mp4").c_str(), (root + "/out-link.mp4").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/pipe.mp4").c_str(), (root + "/pipe-link.mp4").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/gone.mp4").c_str(), (root + "/dangling.mp4").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (root + "/out-folder").c_str()), 0);
    }
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string root, outside;

private:
    QTemporaryDir m_dir;
};

TEST_F(RegularFileTest, OnlyRegularFilesOpenAndNothingIsWaitedOn)
{
    struct Case {
        std::string path;
        bool withRoot;
        bool opens;
        const char* content; // what a read finds when it opens
    } cases[] = {
        {root + "/file.mp4", false, true, "inside"},
        {root + "/file.mp4", true, true, "inside"},
        {root + "/in-link.mp4", true, true, "inside"},
        {root + "/out-link.mp4", false, true, "outside"}, // a configuration file may be a link
        {root + "/out-link.mp4", true, false, nullptr},   // a record may not lead out of its storage
        {root + "/out-folder/secret.mp4", true, false, nullptr},
        {root + "/pipe.mp4", false, false, nullptr},
        {root + "/pipe.mp4", true, false, nullptr},
        {root + "/pipe-link.mp4", false, false, nullptr},
        {root + "/folder.mp4", false, false, nullptr},
        {root + "/dangling.mp4", false, false, nullptr},
        {root + "/missing.mp4", false, false, nullptr},
        {"/dev/null", false, false, nullptr},
        {"", false, false, nullptr},
    };
    const std::vector<std::string> pipes{root + "/pipe.mp4"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.withRoot ? " under the root" : ""));
        const std::string r = c.withRoot ? root : std::string();
        bool isFile = false;
        int fd = -1;
        std::string text, why, readWhy;
        bool read = false;
        ASSERT_TRUE(qelmtest::FinishesWithoutWaitingOn(pipes, [&] {
            isFile = IsRegularFile(c.path, r, &why);
            fd = OpenRegularFile(c.path, O_RDONLY, r);
            if (!c.withRoot)
                read = ReadRegularFile(c.path, text, &readWhy);
        })) << "waited on a pipe";
        EXPECT_EQ(isFile, c.opens) << why;
        EXPECT_EQ(fd >= 0, c.opens);
        if (!c.opens) {
            EXPECT_FALSE(why.empty()) << "a refusal says why";
        }
        if (fd >= 0) {
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed over in blocking mode";
            char buf[16] = {};
            EXPECT_EQ(::read(fd, buf, sizeof buf), ssize_t(std::strlen(c.content)));
            EXPECT_STREQ(buf, c.content);
            ::close(fd);
        }
        if (!c.withRoot) {
            EXPECT_EQ(read, c.opens) << readWhy;
            if (read) {
                EXPECT_EQ(text, c.content);
            }
        }
    }
}

TEST_F(RegularFileTest, MissingIsToldApartFromRefused)
{
    std::string why;
    EXPECT_FALSE(IsRegularFile(root + "/missing.mp4", {}, &why));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(IsRegularFile(root + "/folder.mp4", {}, &why));
    EXPECT_NE(errno, ENOENT);
    EXPECT_EQ(why, "a folder");
    EXPECT_FALSE(IsRegularFile(root + "/pipe.mp4", {}, &why));
    EXPECT_EQ(why, "a pipe");
    EXPECT_FALSE(IsRegularFile("/dev/null", {}, &why));
    EXPECT_EQ(why, "a device");
}

TEST_F(RegularFileTest, CreatingWritesOnlyANewOrRegularFile)
{
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {root + "/new.tmp", true},
        {root + "/file.mp4", true}, // truncated and written again
        {root + "/pipe.mp4", false},
        {root + "/in-link.mp4", false}, // a created file never follows a link
        {root + "/out-link.mp4", false},
        {root + "/folder.mp4", false},
    };
    const std::vector<std::string> pipes{root + "/pipe.mp4"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int fd = -1;
        ASSERT_TRUE(qelmtest::FinishesWithoutWaitingOn(
            pipes, [&] { fd = OpenRegularFile(c.path, O_WRONLY | O_CREAT | O_TRUNC); }));
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "new", 3), 3);
            ::close(fd);
        }
    }
    std::string text;
    ASSERT_TRUE(ReadRegularFile(outside + "/secret.mp4", text));
    EXPECT_EQ(text, "outside") << "nothing written through a link";
}

TEST_F(RegularFileTest, ReadStopsAtItsLimit)
{
    Write(root + "/big.lang", std::string(1000, 'x'));
    std::string text, why;
    EXPECT_FALSE(ReadRegularFile(root + "/big.lang", text, &why, 999));
    EXPECT_TRUE(ReadRegularFile(root + "/big.lang", text, &why, 1000));
    EXPECT_EQ(text.size(), 1000u);
}

// The written file gets the mode asked for or a narrower one a regular file
// in its place had; what else sat there lends nothing and is never followed.
TEST_F(RegularFileTest, AtomicWritesNeverWidenTheModeAskedFor)
{
    Write(outside + "/shared.dat", "target");
    ASSERT_EQ(::chmod((outside + "/shared.dat").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> place; // what sits at the path before
        mode_t asked;
        bool written;
        mode_t mode; // the written file's
    } cases[] = {
        {"nothing", [](const std::string&) {}, 0600, true, 0600},
        {"a 0644 file", [](const std::string& p) { Write(p, "old"), ::chmod(p.c_str(), 0644); }, 0600, true, 0600},
        {"a 0600 file", [](const std::string& p) { Write(p, "old"), ::chmod(p.c_str(), 0600); }, 0644, true, 0600},
        {"a 0640 file", [](const std::string& p) { Write(p, "old"), ::chmod(p.c_str(), 0640); }, 0644, true, 0640},
        {"a 0644 pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, 0600, true, 0600},
        {"a link to a 0644 file",
         [this](const std::string& p) { ::symlink((outside + "/shared.dat").c_str(), p.c_str()); }, 0600, true,
         0600},
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, 0600, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = root + "/written-" + std::to_string(n++);
        c.place(path);
        errno = 0;
        EXPECT_EQ(WriteFileAtomic(path, "secret", c.asked), c.written) << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
        if (!c.written) {
            EXPECT_NE(errno, 0) << c.name << ": the caller is told why";
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name << ": left as it was";
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        std::string text;
        ASSERT_TRUE(ReadRegularFile(path, text)) << c.name;
        EXPECT_EQ(text, "secret") << c.name;
    }
    std::string text;
    ASSERT_TRUE(ReadRegularFile(outside + "/shared.dat", text));
    EXPECT_EQ(text, "target") << "a link's target is not written through";
}

} // namespace

// Folders are made below a root only through real folders or links that stay
// inside it; a link out of the root is never made through.
TEST_F(RegularFileTest, FoldersAreMadeOnlyInsideTheRoot)
{
    ASSERT_EQ(::symlink((root + "/folder.mp4").c_str(), (root + "/in-folder").c_str()), 0);
    struct Case {
        std::string path;
        bool made;
        const char* why = "";   // part of the reason a refusal gives
    } cases[] = {
        {root + "/a/b/c/", true},
        {root + "//a//d", true},
        {root + "/in-folder/x/y", true},
        {root + "/out-folder/x/y", false, "leads out of"},
        {root + "/file.mp4/x", false, "file.mp4 is a file"},
        {root + "/pipe.mp4/x", false, "pipe.mp4 is a pipe"},
        {root + "/dangling.mp4/x", false, "a broken link"},
        {outside + "/x", false, "is not under"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(MakeFolders(c.path, root, &why), c.made) << c.path << ": " << why;
        if (!c.made) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
        }
    }
    struct stat st {};
    EXPECT_NE(::lstat((outside + "/x").c_str(), &st), 0) << "nothing made through the link out";
    EXPECT_EQ(::lstat((root + "/folder.mp4/x/y").c_str(), &st), 0);
    EXPECT_TRUE(MakeFolders(outside + "/free/a")) << "without a root, an ordinary mkdir -p";
}

// A folder takes files when one can be made and named in it: the probe
// says which step a folder refuses, leaves nothing behind, and tells a
// read-only mount, which root's disregard of permission bits hides.
TEST_F(RegularFileTest, AFolderThatTakesNoFileIsTold)
{
    const auto entries = [](const std::string& dir) {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
            ++n;
        return n;
    };
    const size_t before = entries(root);
    EXPECT_EQ(FolderRefusesFiles(root), 0);
    EXPECT_EQ(FolderRefusesFiles(root + "/"), 0);
    EXPECT_EQ(entries(root), before) << "the probe leaves nothing";
    EXPECT_FALSE(OnReadOnlyMount(root));
    EXPECT_EQ(FolderRefusesFiles(root + "/none"), ENOENT);
    EXPECT_EQ(FolderRefusesFiles(root + "/file.mp4"), ENOTDIR);

    mp4test::ReadOnlyOver readOnly(root);
    if (!readOnly.mounted)
        GTEST_SKIP() << "this machine lets the test mount nothing";
    EXPECT_EQ(FolderRefusesFiles(root), EROFS);
    EXPECT_TRUE(OnReadOnlyMount(root));
    EXPECT_TRUE(OnReadOnlyMount(root + "/folder.mp4"));
    EXPECT_FALSE(OnReadOnlyMount(outside));
    readOnly.Lift();
    EXPECT_EQ(FolderRefusesFiles(root), 0);
    EXPECT_EQ(entries(root), before);
}

// Files and folders planted at names a probe of this process could foresee
// (its id and a count) do not make a folder that takes files look as if it
// took none.
TEST_F(RegularFileTest, PlantedNamesDoNotMakeAFolderRefuseFiles)
{
    constexpr int kPlanted = 256;   // far past the probes this process made before
    const std::string base = root + "/.qelm2-probe-" + std::to_string(::getpid()) + "-";
    for (int n = 0; n < kPlanted; ++n) {
        Write(base + std::to_string(n) + "-made", "planted");
        ASSERT_EQ(::mkdir((base + std::to_string(n) + "-named").c_str(), 0755), 0);
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(FolderRefusesFiles(root), 0) << i;
}
