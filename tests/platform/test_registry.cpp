// Tests of the registry calls on the file-backed hive.
#include "platform/registry.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace qelm;
namespace fs = std::filesystem;

namespace {

// Runs the registry calls against a hive file in a temporary directory that is new for each test.
// The fixture points the process-wide hive path at that file; tests then change keys and values
// through handles and read them back. ReloadRegistryHive drops what is held in memory, so a read
// after it shows what reached the file, while a read without it shows the state in memory. Tests
// of failed saves make the file impossible to replace and check that memory was rolled back. The
// RegistryParseTest cases use no file and hand text straight to the parser and formatter.
std::vector<BYTE> Raw(const std::string& s)
{
    return std::vector<BYTE>(s.begin(), s.end());
}

// Appends the terminating zero that string values carry as part of their data, so the stored size
// is one more than the text length: "old" becomes 4 bytes. Raw alone gives a value without a
// terminator.
std::vector<BYTE> Sz(const std::string& s)
{
    std::vector<BYTE> v = Raw(s);
    v.push_back(0);
    return v;
}

std::string ReadFile(const std::string& path)
{
    return qelmtest::ReadAll(path);
}

// Gives each test its own directory and hive. The hive path is shared by the whole process, so a
// test that changes it relies on SetUp to set it afresh for the next one.
class RegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qelm2-registry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_hive = m_dir + "/Registry.xml";
        SetRegistryHivePath(m_hive);
    }
    void TearDown() override
    {
        SetRegistryHivePath("");
        chmod(m_dir.c_str(), 0755);
        // With an error code, a directory that cannot be removed does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Creates or opens a key and hands the handle to the caller, who must close it. The check is
    // an EXPECT because an ASSERT can only be used in a function returning void; after a failure
    // the test goes on with whatever handle is left, null unless the call set it.
    HKEY Create(const char* path, REGSAM sam = KEY_ALL_ACCESS, DWORD options = REG_OPTION_NON_VOLATILE)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, options, sam, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    LONG Set(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data)
    {
        return RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    }

    // The value's type and bytes, or the error code.
    std::pair<LONG, std::pair<DWORD, std::vector<BYTE>>> Get(HKEY key, const char* name)
    {
        DWORD type = 0, size = 0;
        // With no buffer the call reports only type and size, which is enough to size the buffer
        // for the second call.
        LONG r = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        if (r != ERROR_SUCCESS)
            return {r, {}};
        // The spare byte keeps data() non-null for an empty value; a null pointer would turn the
        // second call into another size query. The resize below cuts the spare byte off again.
        std::vector<BYTE> data(size + 1);
        r = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
        data.resize(size);
        return {r, {type, data}};
    }

    std::string m_dir;
    std::string m_hive;
};

} // namespace

// Writes every case, closes the key, drops the hive from memory and compares type and bytes as
// read back from the file.
TEST_F(RegistryTest, ValuesSurviveARestart)
{
    // The cases are data that a text format can easily lose or alter: runs of spaces, tabs,
    // carriage returns, markup characters, a zero inside a string, a missing terminator, bytes
    // that are not UTF-8, and a type number with no named constant. "Embedded" passes the length 3
    // explicitly, since a plain literal would end at its inner zero.
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {"Language", REG_SZ, Sz("中文")},
        {"Number", REG_DWORD, {7, 0, 0, 0x80}},
        {"Blob", REG_BINARY, {0, 1, 0xFF, 0, 0x7F}},
        {"Empty", REG_BINARY, {}},
        {"Spaces", REG_SZ, Sz("  two  spaces\tand tab  ")},
        {"Markup", REG_EXPAND_SZ, Sz("<a href=\"x\">&amp; &#x41; 'q'</a>")},
        {"Lines", REG_SZ, Sz("line1\r\nline2")},
        {"Unterminated", REG_SZ, Raw("abc")},
        {"Embedded", REG_SZ, Sz(std::string("a\0b", 3))},
        {"BadUtf8", REG_SZ, Sz("\xFF\xFE")},
        {"", REG_SZ, Sz("default value")},
        {"Odd=\"name\" &#x41;", 0x12345678u, {1, 2, 3}},
    };
    HKEY key = Create("SOFTWARE\\Qelm2Test\\Settings");
    for (const Case& c : cases)
        ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    RegCloseKey(key);

    ReloadRegistryHive();
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Settings", 0, KEY_READ, &key), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = Get(key, c.name);
        ASSERT_EQ(got.first, ERROR_SUCCESS);
        EXPECT_EQ(got.second.first, c.type);
        EXPECT_EQ(got.second.second, c.data);
    }
    RegCloseKey(key);

    // Saved whole: the file holds the hive and no temporary file is left over.
    std::string text = ReadFile(m_hive);
    EXPECT_NE(text.find("中文"), std::string::npos) << "strings are kept as readable text";
    // The hive must be the sole entry of the directory; a temporary file left by a save would make
    // the count 2.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(RegistryTest, NamesMatchIgnoringCaseAndKeepTheirCase)
{
    HKEY key = Create("Software\\MyVendor\\Client");
    ASSERT_EQ(Set(key, "ServerPort", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    RegCloseKey(key);

    HKEY other = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\myvendor\\CLIENT", 0, KEY_ALL_ACCESS, &other),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(other, "SERVERPORT").second.second, (std::vector<BYTE>{1, 0, 0, 0}));
    // Writing under another spelling replaces the data of the existing value; it neither adds a
    // second value nor renames the first.
    ASSERT_EQ(Set(other, "serverport", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_EQ(Get(other, "ServerPort").second.second, (std::vector<BYTE>{2, 0, 0, 0}));
    RegCloseKey(other);

    // Creating a key that exists under another spelling opens it, and the disposition tells the
    // two outcomes apart.
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\MYVENDOR\\client", 0, nullptr, 0, KEY_READ, nullptr,
                              &other, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(other);

    // The search in the file is case-sensitive, so it shows which spelling was stored: the one
    // used at creation, not that of the later open or write.
    std::string text = ReadFile(m_hive);
    EXPECT_NE(text.find("\"MyVendor\""), std::string::npos);
    EXPECT_NE(text.find("\"ServerPort\""), std::string::npos);
    EXPECT_EQ(text.find("serverport"), std::string::npos);
    EXPECT_EQ(text.find("myvendor"), std::string::npos);
}

TEST_F(RegistryTest, QueryFollowsWin32Semantics)
{
    DWORD disposition = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(Set(key, "Path", REG_SZ, Sz("D:\\Record")), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // "D:\Record" is nine characters, and the terminator makes ten bytes.
    EXPECT_EQ(size, 10u);

    char small[4] = {'x', 'x', 'x', 'x'};
    size = sizeof small;
    // A buffer of 4 bytes is too small for 10: the call fails and replaces the size with the one
    // needed, so a caller can retry with a larger buffer.
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);

    char exact[10];
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size), ERROR_SUCCESS);
    EXPECT_STREQ(exact, "D:\\Record");

    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A buffer without a size pointer is refused, as the call could not know how much it may
    // write.
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), nullptr),
              ERROR_INVALID_PARAMETER);
    // Starts as a non-null dummy, so the null check below proves that a failed open clears the
    // handle.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchVendor", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Qelm2Test", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND)
        << "roots are separate trees";
    RegCloseKey(key);
}

TEST_F(RegistryTest, HandlesAndAccess)
{
    HKEY key = Create("SOFTWARE\\Qelm2Test");
    // A made-up handle value. It and null must be answered with an error code, not followed as a
    // pointer.
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7777));
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(bogus, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(nullptr, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A closed handle stays invalid: closing it again or writing through it is reported as an
    // error.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Set(key, "x", REG_DWORD, {1, 0, 0, 0}), ERROR_INVALID_HANDLE);
    // Closing a predefined root succeeds and leaves it usable; the calls below still open and
    // delete keys under it.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

    // A key opened for reading cannot be written through.
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(Set(readOnly, "x", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);

    // A handle outlives its key: calls on it then fail.
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test"), ERROR_SUCCESS);
    // The error differs from that of a closed handle: the handle is still valid, only its key is
    // gone, and it still has to be closed.
    EXPECT_EQ(RegQueryValueExA(readOnly, "x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeleteKeyAndValue)
{
    HKEY leaf = Create("SOFTWARE\\Qelm2Test\\Devices\\Cam1");
    ASSERT_EQ(Set(leaf, "IP", REG_SZ, Sz("127.0.0.1")), ERROR_SUCCESS);
    // The number is stored low byte first: 0x2A, 0x02 is 0x022A, or 554.
    ASSERT_EQ(Set(leaf, "Port", REG_DWORD, {0x2A, 0x02, 0, 0}), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteValueA(leaf, "ip"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(leaf, "IP"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(leaf);

    // Devices still holds Cam1. Children have to be deleted before their parent, the order used
    // further down.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Devices"), ERROR_ACCESS_DENIED)
        << "a key with subkeys is not deleted";
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Devices\\Cam2"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED) << "a root key is not deleted";

    // Reading from the file again shows that the deletion of IP was saved, and that Port beside it
    // was left alone.
    ReloadRegistryHive();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Devices\\Cam1", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(key, "IP").first, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(key, "Port").second.second, (std::vector<BYTE>{0x2A, 0x02, 0, 0}));
    RegCloseKey(key);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\qelm2test\\devices\\cam1"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Devices"), ERROR_SUCCESS);
    ReloadRegistryHive();
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Devices", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, HiveInUnwritableFolderRefusesChanges)
{
    const std::string ro = m_dir + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    std::string hive = ro + "/Registry.xml";
    const std::string probe = ro + "/probe";
    // Tries whether the mode bits bind this user. If the probe file can be created, the hive path
    // is moved below a regular file, where creation fails for root as well.
    if (FILE* f = std::fopen(probe.c_str(), "w")) {
        // Root ignores the mode bits; nobody can create a file under a
        // regular file, though.
        std::fclose(f);
        std::remove(probe.c_str());
        std::ofstream(m_dir + "/plainfile") << "x";
        hive = m_dir + "/plainfile/Registry.xml";
    }
    SetRegistryHivePath(hive);

    // The value goes directly onto the root key, so the refusal comes from setting a value and not
    // from creating a key first.
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, "Lost", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "Lost").first, ERROR_FILE_NOT_FOUND) << "a refused value must not stay in memory";
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_ACCESS_DENIED);
    // Creating SOFTWARE\New would have added SOFTWARE on the way; the failed call must take back
    // that parent too.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    chmod(ro.c_str(), 0755);
}

TEST_F(RegistryTest, FailedSaveUndoesEachKindOfChange)
{
    HKEY key = Create("SOFTWARE\\Qelm2Test");
    ASSERT_EQ(Set(key, "Kept", REG_SZ, Sz("old")), ERROR_SUCCESS);
    RegCloseKey(Create("SOFTWARE\\Qelm2Test\\Sub"));
    // The file text before any failing call, the reference for the comparisons at the end.
    const std::string saved = ReadFile(m_hive);

    // A folder where the hive file was: the temporary file is written, but
    // nothing (not even root) can rename it over the folder.
    const std::string aside = m_dir + "/aside.xml";
    ASSERT_EQ(std::rename(m_hive.c_str(), aside.c_str()), 0);
    ASSERT_EQ(mkdir(m_hive.c_str(), 0755), 0);
    std::ofstream(m_hive + "/occupied") << "x";

    EXPECT_EQ(Set(key, "Lost", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get(key, "Lost").first, ERROR_FILE_NOT_FOUND) << "a refused value must not stay in memory";
    // The other spelling addresses the existing value, so this is an overwrite, and undoing it
    // must bring back the old data rather than remove the value.
    EXPECT_EQ(Set(key, "kept", REG_SZ, Sz("new")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get(key, "Kept").second.second, Sz("old"));
    EXPECT_EQ(RegDeleteValueA(key, "Kept"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get(key, "Kept").second.second, Sz("old"));
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Sub"), ERROR_ACCESS_DENIED);
    HKEY fresh = nullptr;
    // Needs two new levels at once. After the failure not even the upper one, A, may remain.
    EXPECT_EQ(RegCreateKeyExA(key, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &fresh, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExA(key, "A", 0, KEY_READ, &fresh), ERROR_FILE_NOT_FOUND);
    // Sub can still be opened, so the refused deletion was undone.
    ASSERT_EQ(RegOpenKeyExA(key, "Sub", 0, KEY_READ, &fresh), ERROR_SUCCESS);
    RegCloseKey(fresh);

    // No temporary file is left behind, and in memory the hive is what the
    // file holds.
    fs::remove_all(m_hive);
    ASSERT_EQ(std::rename(aside.c_str(), m_hive.c_str()), 0);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
    // Parsing the saved text and formatting it again gives the same bytes, so comparing file texts
    // is a fair test of equal content.
    EXPECT_EQ(FormatRegistryHive(*ParseRegistryHive(saved)), saved);
    ASSERT_EQ(Set(key, "Kept", REG_SZ, Sz("old")), ERROR_SUCCESS); // an unchanged value: the same file again
    EXPECT_EQ(ReadFile(m_hive), saved);
    RegCloseKey(key);
}

TEST_F(RegistryTest, DefaultHiveIsInTheDataFolder)
{
    const std::string data = m_dir + "/data";
    const char* old = std::getenv("QELM2_DATA");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("QELM2_DATA", data.c_str(), 1);
    SetRegistryHivePath("");
    HKEY key = Create("SOFTWARE\\Qelm2Test");
    EXPECT_EQ(Set(key, "Where", REG_SZ, Sz("data folder")), ERROR_SUCCESS);
    RegCloseKey(key);
    // The test never creates the data folder, so finding the text there also shows that saving
    // makes the folder.
    EXPECT_NE(ReadFile(data + "/Registry.xml").find("data folder"), std::string::npos);
    // The environment belongs to the whole process, so the variable is put back, or removed if it
    // was not set before.
    if (saved)
        setenv("QELM2_DATA", saved->c_str(), 1);
    else
        unsetenv("QELM2_DATA");
}

TEST_F(RegistryTest, VolatileKeysAreNotSaved)
{
    // The parent is created first with the default options, so only Session is volatile and the
    // last two opens can tell the two kinds apart.
    RegCloseKey(Create("SOFTWARE\\Qelm2Test"));
    HKEY key = Create("SOFTWARE\\Qelm2Test\\Session", KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
    ASSERT_EQ(Set(key, "Pid", REG_DWORD, {1, 2, 3, 4}), ERROR_SUCCESS);
    EXPECT_EQ(Get(key, "Pid").first, ERROR_SUCCESS);
    RegCloseKey(key);
    ReloadRegistryHive();
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test\\Session", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qelm2Test", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, DamagedHiveIsSetAsideAndStartsEmpty)
{
    // Well-formed up to where it stops, but with no closing tags, like a file cut short. The
    // temporary stream is destroyed at the end of the statement, so the text is on disk before the
    // reload.
    std::ofstream(m_hive) << "<Registry><Key name=\"HKEY_LOCAL_MACHINE\">";
    ReloadRegistryHive();
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(fs::exists(m_hive + ".bad"));
    // After the damaged file is set aside, the empty hive must accept new keys and values.
    key = Create("SOFTWARE\\Qelm2Test");
    EXPECT_EQ(Set(key, "After", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Four threads write ten values each through one shared handle, and all 40 must be in the file.
TEST_F(RegistryTest, ConcurrentWritersAllPersist)
{
    HKEY key = Create("SOFTWARE\\Qelm2Test");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([key, t] {
            for (int i = 0; i < 10; ++i) {
                std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
                // Each value encodes its writer and index, so a write stored under the wrong name
                // shows: v3_9 must hold 309.
                DWORD v = static_cast<DWORD>(t * 100 + i);
                // The result is not checked here; a failed write shows up in the main thread as a
                // missing name.
                RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    ReloadRegistryHive();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
            DWORD v = 0, size = sizeof v;
            // The handle was opened before the reload and still works after it, now reading the
            // values loaded from the file.
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(v, static_cast<DWORD>(t * 100 + i));
        }
    }
    RegCloseKey(key);
}

TEST(RegistryParseTest, RejectsWhatIsNotAHive)
{
    // 20000 nested keys that are never closed. The parser has to refuse them without running out
    // of stack.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "<Key name='a'>";
    // Includes well-formed XML with the wrong root element, a zero byte, and bytes that are not
    // valid UTF-8. The zero is added as a string of length one because a literal would end there.
    const std::string cases[] = {
        "",
        "not xml at all",
        "<Registry>",
        "<Other><Key name=\"HKEY_USERS\"/></Other>",
        "<Registry>" + std::string(1, '\0') + "<Key name='x'/></Registry>",
        "<Registry><Key name='\xFF'/></Registry>",
        "<Registry>\xEF",
        "<Registry>" + deep,
    };
    // Only the first 60 characters are printed on failure, as the nested case is 280,000
    // characters long.
    for (const std::string& c : cases)
        EXPECT_FALSE(ParseRegistryHive(c).has_value()) << testing::PrintToString(c.substr(0, 60));
}

TEST(RegistryParseTest, SkipsMalformedEntriesAndKeepsFirstOfDuplicates)
{
    // Bad entries are dropped one by one without rejecting the hive. An odd number of hex digits,
    // non-hex digits, a missing type or name, and a dword of 4294967296, one above the 32-bit
    // maximum, each cost just that value. A key without a name is lost with its contents. Of names
    // equal but for case, the first stays.
    auto roots = ParseRegistryHive(R"(<?xml version="1.0"?>
<Registry>
  <Key name="HKEY_LOCAL_MACHINE">
    <Value name="good" type="3" hex="0aFF"/>
    <Value name="oddhex" type="3" hex="abc"/>
    <Value name="nothex" type="3" hex="zz"/>
    <Value name="notype" hex="00"/>
    <Value name="bigdword" type="4" dword="4294967296"/>
    <Value name="GOOD" type="1" text="second"/>
    <Value type="1" text="no name"/>
    <Key><Value name="lost" type="1" text="x"/></Key>
    <Key name="Sub"><Value name="a" type="4" dword="4294967295"/></Key>
    <Key name="sub"><Value name="b" type="4" dword="1"/></Key>
  </Key>
  <Key name="HKEY_LOCAL_MACHINE"/>
</Registry>)");
    ASSERT_TRUE(roots.has_value());
    // The second HKEY_LOCAL_MACHINE is dropped as a duplicate, leaving one root.
    ASSERT_EQ(roots->size(), 1u);
    const RegistryKey& hklm = (*roots)[0];
    // Of the seven values directly under the root, only the first "good" survives; the later
    // "GOOD" does not replace its data.
    ASSERT_EQ(hklm.values.size(), 1u);
    EXPECT_EQ(hklm.values[0].name, "good");
    EXPECT_EQ(hklm.values[0].data, (std::vector<BYTE>{0x0A, 0xFF}));
    ASSERT_EQ(hklm.subkeys.size(), 1u);
    EXPECT_EQ(hklm.subkeys[0].name, "Sub");
    // The duplicate "sub" is dropped whole: its value b is not merged into "Sub".
    ASSERT_EQ(hklm.subkeys[0].values.size(), 1u);
    // 4294967295 is the largest dword that fits, so all four bytes are 0xFF.
    EXPECT_EQ(hklm.subkeys[0].values[0].data, (std::vector<BYTE>{0xFF, 0xFF, 0xFF, 0xFF}));

    // What the formatter writes, the parser reads back unchanged.
    auto again = ParseRegistryHive(FormatRegistryHive(*roots));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *roots);
}
