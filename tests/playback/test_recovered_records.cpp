// Recordings a crash cut short, in each storage of a plan whatever form its
// path takes, and in the manual recordings' folders: the start's recovery
// finds each where the recorder wrote it, and the record search lists it.
#include "playback_test_util.h"

#include "core/helpers.h"
#include "core/userinfo.h"
#include "media/avi_reader.h"
#include "media/rec_recovery.h"
#include "playback/local_rec_search.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using namespace pbtest;

constexpr int kPictures = 40; // at 1 a second, as WriteAvi writes them

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An AVI record file as a crash leaves it: the header its writer began it
// with and its chunks, the last one cut in half; no index.
void WriteCutAvi(const std::string& path)
{
    const std::string finished = path + ".whole";
    WriteAvi(finished, kPictures);
    const std::vector<uint8_t> whole = Bytes(finished);
    fs::remove(finished);
    AviVideoDesc v{};
    std::strncpy(v.codec, "H264", sizeof(v.codec) - 1);
    v.width = 176;
    v.height = 144;
    v.frameRate = 1;
    v.bitRate = 256000;
    std::vector<uint8_t> cut = avi::BuildHeader(false, avi::kVideoH264, avi::kAudioG711, v, AviAudioDesc{});
    constexpr size_t kChunkBytes = 8 + 24;   // WriteAvi's pictures
    cut.insert(cut.end(), whole.begin() + long(cut.size()),
               whole.begin() + long(cut.size() + kPictures * kChunkBytes - kChunkBytes / 2));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(cut.data()), long(cut.size()));
}

class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvGuard()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

struct StorageCase {
    const char* what;
    std::string (*form)(const std::string& root); // the storage path as the plan holds it
    int slot;                                      // the plan's storage it is: 1 or 2
};

const StorageCase kStorageCases[] = {
    {"folder dialog, no separator at its end", [](const std::string& r) { return r + "/rec"; }, 1},
    {"separator at its end", [](const std::string& r) { return r + "/rec/"; }, 1},
    {"backslashes", [](const std::string& r) {
         std::string p = r + "\\rec\\";
         for (char& c : p)
             c = c == '/' ? '\\' : c;
         return p;
     }, 1},
    {"mapped drive D:\\rec\\", [](const std::string&) { return std::string("D:\\rec\\"); }, 1},
    {"mapped drive D:\\rec", [](const std::string&) { return std::string("D:\\rec"); }, 1},
    {"the plan's second storage, no separator", [](const std::string& r) { return r + "/second"; }, 2},
};

TEST(RecoveredRecordsTest, EveryStorageFormIsFoundWhereTheRecorderWroteItAndListed)
{
    for (const StorageCase& c : kStorageCases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        const EnvGuard data("QELM2_DATA", root + "/data/");
        ListsGuard lists;
        DeviceInfo* cam = lists.AddDevice(Device("CAM1", "cam1", 1, "127.0.0.11"));
        const std::string storage = c.form(root);
        lists.AddPlan("plan", c.slot == 1 ? std::vector<std::string>{storage}
                                          : std::vector<std::string>{root + "/first/", storage},
                      {cam});
        const std::string folder = RecFolder(storage, *cam, "Schedule", 2026, 11, 20);
        EXPECT_EQ(0u, folder.find(RecordRootFolder(storage.c_str()) + "/")) << folder;
        fs::create_directories(folder);
        WriteCutAvi(folder + "100000-vv-1.avi.tmp");

        EXPECT_EQ(1, RecoverInterruptedRecordings());
        EXPECT_FALSE(fs::exists(folder + "100000-vv-1.avi.tmp"));
        recsearch::ByFileFilter f;
        f.startKey = recsearch::TimeKey(2026, 11, 20, 0, 0, 0);
        f.endKey = recsearch::TimeKey(2026, 11, 20, 23, 59, 59);
        f.media = 2;
        std::list<RecFileItem> out;
        EXPECT_EQ(0, recsearch::SearchLocalRecFile(*cam, f, out));
        EXPECT_EQ(1u, out.size());
        if (out.size() != 1)
            continue;
        EXPECT_EQ(folder + "100000-vv-1.avi", out.front().szPath);
        EXPECT_EQ(kPictures - 1, recsearch::GetAviFileSeconds(out.front().szPath));
    }
}

// Manual recordings go to the user's save folder, one folder per device and
// day (under the recorder's name for its channels), or straight into it.
TEST(RecoveredRecordsTest, ManualRecordingFoldersAreLookedThrough)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    ListsGuard lists;
    _LOGIN_INFO user{};
    std::snprintf(user.UserName, sizeof user.UserName, "operator");
    std::snprintf(user.SavePath, sizeof user.SavePath, "%s", (root + "/manual").c_str());
    g_lstLoginInfo.push_back(user);
    const std::vector<std::string> files{root + "/manual/Gate/20261120/100000-av-2.avi",
                                         root + "/manual/NVR/Gate/20261120/100000-av-2.avi",
                                         root + "/manual/100000-av-2.avi"};
    for (const std::string& f : files) {
        fs::create_directories(fs::path(f).parent_path());
        WriteCutAvi(f + ".tmp");
    }
    const std::vector<RecordingFolder> folders = RecordingFolders();
    EXPECT_EQ(3, RecoverInterruptedRecordings());
    g_lstLoginInfo.pop_back();
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                            [](const RecordingFolder& f) { return f.path == GetAppDir() + "Video"; }));
    for (const std::string& f : files) {
        EXPECT_FALSE(fs::exists(f + ".tmp")) << f;
        CReadAviFile r;
        ASSERT_EQ(1, r.Open(f.c_str())) << f;
        EXPECT_FALSE(r.IndexRebuilt()) << f;
        EXPECT_EQ(kPictures - 1, r.GetVideoChunks()) << f;
    }
}

} // namespace
