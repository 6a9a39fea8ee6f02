// Record files that lose their name while written: the writer tells, and
// lets such a file go. A recording from the RTSP camera fixture on 127.0.0.1
// whose folder goes while it writes (the storage's Record folder or the
// storage folder itself removed, or Record made impossible to make again)
// goes on in a new file in its folder made again and says so once; a folder
// that cannot be made, or turned read-only (a real read-only mount, where
// the test may mount), sends the recording to another storage of the plan
// or has it wait for the folder, and is never taken for a full disk: the
// plan stays on, whatever it does when full. Plans with either back end,
// and a pane's manual recording.
#include "controls/avi/avi_record.h"
#include "media/avi_recovery.h"
#include "media/mp4_writer.h"
#include "media/rec_scheme_manager.h"

#include "tests/media/audio_test_util.h"
#include "tests/media/rec_test_util.h"
#include "tests/media/small_drive.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace rectest;
using qelmtest::kStateWaitMs;

// The sink's line for a record file that lost its name, and for a record
// folder it cannot make again.
constexpr char kLostLine[] = "lost its name";
constexpr char kCannotMakeLine[] = "cannot make the record folder";
constexpr char kStartCannotMakeLine[] = "cannot make the folder";   // the scheduler, at a start
// The scheduler's line for a storage short of space.
constexpr char kFullDiskLine[] = "less than 5G";
// Free space of a disk the plan's rules take for full.
constexpr std::uint64_t kLowDisk = 4 * kGiB;
// A file being written holds this much once frames have reached it.
constexpr uintmax_t kWritten = 20000;

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

uintmax_t SizeOf(const std::string& file)
{
    std::error_code ec;
    const uintmax_t n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

// A record file of the folder still being written (".mp4.tmp", ".avi.tmp")
// that frames have reached; "" when none.
std::string WrittenFile(const std::string& folder)
{
    for (const std::string& f : FilesEndingIn(folder, ".tmp"))
        if (SizeOf(f) > kWritten)
            return f;
    return {};
}

// The folder's files with their sizes, for a failure's message.
std::string Listing(const std::string& folder)
{
    std::string out;
    for (const std::string& f : FilesEndingIn(folder, ""))
        out += f + " " + std::to_string(SizeOf(f)) + "\n";
    return out;
}

// Every finished record file of the folder plays, with its video.
void ExpectPlayable(const std::vector<std::string>& files)
{
    for (const std::string& f : files) {
        EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
        EXPECT_TRUE(mp4test::FindStream(mp4test::ProbeStreams(f), "video")) << f;
    }
}

// The MP4 writer tells a file that lost its name, whichever way it went, and
// lets it go quietly when it closes: nothing named, no journal left behind,
// no line about a failed rename.
TEST(RecFileLost, Mp4WriterTellsAFileThatLostItsName)
{
    using Act = std::function<void(const std::string& folder, const std::string& file)>;
    struct Case {
        const char* name;
        Act act;
        bool lost;
    } cases[] = {
        {"kept", [](const std::string&, const std::string&) {}, false},
        {"file removed", [](const std::string&, const std::string& f) { fs::remove(f); }, true},
        {"folder removed", [](const std::string& d, const std::string&) { fs::remove_all(d); }, true},
        {"folder moved away", [](const std::string& d, const std::string&) { fs::rename(d, d + "-old"); }, true},
        {"another file at its name",
         [](const std::string&, const std::string& f) {
             fs::remove(f);
             std::ofstream(f) << "x";
         },
         true},
    };
    const auto aus = mp4test::SplitStream(mp4test::Streams::Get().H264(), "h264");
    ASSERT_GE(aus.size(), 30u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audiotest::ScopedLog log("rec_file_lost");
        mp4test::TempDir root;
        const std::string folder = root.path() + "/rec";
        fs::create_directories(folder);
        const std::string name = folder + "/x.mp4";
        VideoParam v = mp4test::H264Param();
        CMP4Writer w;
        ASSERT_EQ(0, w.OpenWrite(name.c_str(), &v, nullptr));
        for (size_t i = 0; i < 30; ++i)
            w.WriteOneFrame(1, aus[i].data.data(), int(aus[i].data.size()), int64_t(i) * 40, aus[i].key);
        EXPECT_FALSE(w.NameLost());
        c.act(folder, name + ".tmp");
        EXPECT_EQ(w.NameLost(), c.lost);
        w.CloseFile();
        EXPECT_FALSE(w.NameLost()) << "nothing open";
        EXPECT_EQ(fs::exists(name), !c.lost);
        EXPECT_FALSE(fs::exists(name + ".tmp.idx"));
        EXPECT_EQ(CountOf(log.Text(), "rename"), 0u) << log.Text();
        if (!c.lost) {
            EXPECT_EQ(mp4test::DecodeErrors(name), "");
        }
    }
}

enum class Removal {
    kRecordFolder,    // <storage>/Record, recursively
    kStorageFolder,   // the storage folder itself
    kRecordBlocked,   // Record removed and a plain file put in its place
};

// A camera recorded by an all-day plan of the back end (1 MP4, 0 AVI) on
// STORAGES drives of the test's own, with its scheduler and lists.
struct PlanRecording {
    PlanRecording(int port, int storages, int backEnd) : drives(storages)
    {
        d = lists.AddCamera("Gate", "ID1", "127.0.0.1", port);
        plan = lists.AddPlan("Plan", {d}, drives.paths, 0, backEnd);
    }
    SinkEnv env;
    RecTargets targets;
    Drives drives;
    RecLists lists{&env.pull};
    DeviceInfo* d = nullptr;
    RecScheme* plan = nullptr;
    CRecSchemeManager sched;
};

// Runs scheduler passes for at least this long: a fault that logs once a
// second shows several times in it, a load only makes it longer.
constexpr auto kWatchFor = std::chrono::seconds(4);

class RecLostFolder : public ::testing::Test {
protected:
    void Watch(CRecSchemeManager& sched)
    {
        const auto until = std::chrono::steady_clock::now() + kWatchFor;
        qelmtest::WaitFor(
            [&] {
                sched.RunPass();
                return std::chrono::steady_clock::now() >= until;
            },
            kStateWaitMs);
    }
    void SetUp() override { PinWallClockToNoon(); }
    void TearDown() override { qelm::ResetTestClock(); }

    bool Recording(DeviceInfo* d)
    {
        return RecLists::Locked([&] { return d->RecFlag == 1; });
    }
    // Runs scheduler passes (and the UI thread) until pred holds.
    bool PassUntil(CRecSchemeManager& sched, const std::function<bool()>& pred)
    {
        return qelmtest::WaitFor(
            [&] {
                sched.RunPass();
                return pred();
            },
            kStateWaitMs);
    }
};

void Remove(Removal what, const std::string& storage)
{
    switch (what) {
    case Removal::kRecordFolder:
        fs::remove_all(storage + "Record");
        break;
    case Removal::kStorageFolder:
        fs::remove_all(storage);
        break;
    case Removal::kRecordBlocked:
        fs::remove_all(storage + "Record");
        std::ofstream(storage + "Record") << "not a folder";
        break;
    }
}

// A plan of either back end records; its Record folder or storage goes. The
// recording writes a new file in the folder made again (or, when it cannot
// be made, on the plan's second storage path), says so once, and every
// finished file plays.
TEST_F(RecLostFolder, RecordingGoesOnInANewFile)
{
    struct Case {
        const char* name;
        int backEnd;   // 1 MP4, 0 AVI
        Removal what;
    } cases[] = {
        {"MP4, Record removed", 1, Removal::kRecordFolder},
        {"AVI, Record removed", 0, Removal::kRecordFolder},
        {"MP4, storage removed", 1, Removal::kStorageFolder},
        {"AVI, storage removed", 0, Removal::kStorageFolder},
        {"MP4, Record cannot be made", 1, Removal::kRecordBlocked},
        {"AVI, Record cannot be made", 0, Removal::kRecordBlocked},
    };
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audiotest::ScopedLog log("rec_lost_folder");
        SinkEnv env;
        RecTargets targets;
        Drives drives{2};
        RecLists lists{&env.pull};
        DeviceInfo* d = lists.AddCamera("Gate", "ID1", "127.0.0.1", cam.Port());
        RecScheme* plan = lists.AddPlan("Plan", {d}, {drives.paths[0], drives.paths[1]}, 0, c.backEnd);
        CRecSchemeManager sched;
        const std::string first = TodayFolder(drives.paths[0], "Gate");
        ASSERT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(first).empty(); })) << log.Text();
        const std::string lost = WrittenFile(first);

        Remove(c.what, drives.paths[0]);
        const bool blocked = c.what == Removal::kRecordBlocked;
        const std::string next = blocked ? TodayFolder(drives.paths[1], "Gate") : first;
        EXPECT_TRUE(PassUntil(sched, [&] {
            const std::string f = WrittenFile(next);
            return !f.empty() && f != lost;
        })) << log.Text();
        EXPECT_TRUE(Recording(d));
        sched.OnStopRecord(plan, plan->SchemeName, 0);

        const std::string text = log.Text();
        EXPECT_EQ(CountOf(text, kLostLine), 1u) << text;
        EXPECT_EQ(CountOf(text, kCannotMakeLine), blocked ? 1u : 0u) << text;
        EXPECT_EQ(CountOf(text, "rename"), 0u) << "the lost file is let go quietly\n" << text;
        EXPECT_TRUE(FilesEndingIn(next, ".tmp").empty());
        const auto files = FilesEndingIn(next, c.backEnd ? ".mp4" : ".avi");
        EXPECT_EQ(files.size(), 1u);
        ExpectPlayable(files);
    }
}

// A plan of one storage that stops when full, whose Record folder cannot be
// made again: no full disk, so the plan stays on and its recording waits
// for the folder, said once; once the folder can be made, it records there.
TEST_F(RecLostFolder, FolderThatCannotBeMadeLeavesAPlanOfOneStorageWaiting)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    audiotest::ScopedLog log("rec_lost_only_storage");
    PlanRecording rec(cam.Port(), 1, 1);
    DeviceInfo* d = rec.d;
    RecScheme* plan = rec.plan;
    CRecSchemeManager& sched = rec.sched;
    RecLists::Locked([&] { return plan->StorageScheme = 0; });
    const std::string folder = TodayFolder(rec.drives.paths[0], "Gate");
    ASSERT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(folder).empty(); })) << log.Text();

    Remove(Removal::kRecordBlocked, rec.drives.paths[0]);
    EXPECT_TRUE(PassUntil(sched, [&] { return CountOf(log.Text(), kCannotMakeLine) > 0; })) << log.Text();
    Watch(sched);
    EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1) << log.Text();
    EXPECT_TRUE(Recording(d));

    fs::remove(rec.drives.paths[0] + "Record");
    EXPECT_TRUE(PassUntil(sched, [&] { return !WrittenFile(folder).empty(); })) << log.Text();
    EXPECT_TRUE(Recording(d));
    sched.OnStopRecord(plan, plan->SchemeName, 0);
    const std::string text = log.Text();
    EXPECT_EQ(CountOf(text, kLostLine), 1u) << text;
    EXPECT_EQ(CountOf(text, kCannotMakeLine), 1u) << text;
    EXPECT_EQ(CountOf(text, kFullDiskLine), 0u) << "no full disk\n" << text;
    EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty()) << Listing(folder);
    const auto files = FilesEndingIn(folder, ".mp4");
    EXPECT_EQ(files.size(), 1u) << Listing(folder);
    ExpectPlayable(files);
}

// A storage whose Record folder cannot be made when the plan starts is left
// for another storage of the plan, whatever the plan does when full (from
// the third path on to the first), or, the plan's only one, waited for: the
// plan stays on and records there once the folder can be made. The folder
// that cannot be made is said once, not on every pass.
TEST_F(RecLostFolder, FolderThatCannotBeMadeAtTheStartIsLeftOrWaitedFor)
{
    struct Case {
        const char* name;
        int storageScheme;   // 0 stop when full, 1 delete the oldest
        int storages;
        int from;            // the storage path the device starts on
        int to;              // the one it records on (the same: it waits)
    } cases[] = {
        {"delete the oldest, path 1 of 2", 1, 2, 1, 2},
        {"stop when full, path 1 of 2", 0, 2, 1, 2},
        {"stop when full, path 3 of 3", 0, 3, 3, 1},
        {"stop when full, the only path", 0, 1, 1, 1},
    };
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audiotest::ScopedLog log("rec_lost_at_start");
        PlanRecording rec(cam.Port(), c.storages, 1);
        DeviceInfo* d = rec.d;
        RecScheme* plan = rec.plan;
        CRecSchemeManager& sched = rec.sched;
        RecLists::Locked([&] {
            d->CurStoragePath = c.from;
            return plan->StorageScheme = c.storageScheme;
        });
        const std::string blocked = rec.drives.paths[size_t(c.from - 1)];
        Remove(Removal::kRecordBlocked, blocked);
        const std::string next = TodayFolder(rec.drives.paths[size_t(c.to - 1)], "Gate");
        if (c.to == c.from) {
            EXPECT_TRUE(PassUntil(sched, [&] { return CountOf(log.Text(), kStartCannotMakeLine) > 0; }))
                << log.Text();
            Watch(sched);
            EXPECT_FALSE(Recording(d));
            EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1) << log.Text();
            fs::remove(blocked + "Record");
        }
        ASSERT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(next).empty(); })) << log.Text();
        Watch(sched);
        EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1) << log.Text();
        EXPECT_EQ(RecLists::Locked([&] { return d->CurStoragePath; }), c.to);
        sched.OnStopRecord(plan, plan->SchemeName, 0);

        const std::string text = log.Text();
        EXPECT_EQ(CountOf(text, kStartCannotMakeLine), 1u) << text;
        EXPECT_EQ(CountOf(text, kFullDiskLine), 0u) << "no full disk\n" << text;
        const auto files = FilesEndingIn(next, ".mp4");
        EXPECT_EQ(files.size(), 1u) << Listing(next);
        ExpectPlayable(files);
    }
}

// A motion plan of one storage that stops when full, whose Record folder
// cannot be made while it waits for an alarm, stays on; once the folder can
// be made, an alarm records there.
TEST_F(RecLostFolder, AlarmPlanWaitingOnAFolderThatCannotBeMadeStaysOn)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    audiotest::ScopedLog log("rec_lost_alarm");
    SinkEnv env;
    RecTargets targets;
    Drives drives{1};
    RecLists lists{&env.pull};
    DeviceInfo* d = lists.AddCamera("Gate", "ID1", "127.0.0.1", cam.Port());
    RecScheme* plan = lists.AddPlan("Plan", {d}, {drives.paths[0]}, 1);
    RecLists::Locked([&] { return plan->StorageScheme = 0; });
    CRecSchemeManager sched;
    Remove(Removal::kRecordBlocked, drives.paths[0]);
    EXPECT_TRUE(PassUntil(sched, [&] { return CountOf(log.Text(), kStartCannotMakeLine) > 0; })) << log.Text();
    Watch(sched);
    EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1) << log.Text();

    fs::remove(drives.paths[0] + "Record");
    const std::string folder = TodayFolder(drives.paths[0], "Gate", "Motion");
    EXPECT_TRUE(PassUntil(sched, [&] { return fs::is_directory(folder) && d->pRtspEvent1->GetVideoParamLength() > 0; }))
        << log.Text();
    RecLists::Locked([&] { return d->MotionAlarmType = 14; });
    EXPECT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(folder).empty(); })) << log.Text();
    sched.OnStopRecord(plan, plan->SchemeName, 0);
    EXPECT_EQ(CountOf(log.Text(), kStartCannotMakeLine), 1u) << log.Text();
    EXPECT_EQ(FilesEndingIn(folder, ".mp4").size(), 1u) << Listing(folder);
}

// A pane's manual recording (AVI) of the camera's main stream into
// <drive>/Video/, with its scheduler and lists.
struct ManualRecording {
    explicit ManualRecording(int port)
    {
        d = lists.AddCamera("Gate", "ID1", "127.0.0.1", port);
        folder = drives.paths[0] + "Video/";
        fs::create_directories(folder);
    }
    // Opens the stream and records until frames reach the first file.
    bool Start()
    {
        if (sched.AddWatch(d, 1, 0, 1) <= 0)
            return false;
        s = d->pRtspEvent1;
        return qelmtest::WaitFor([&] { return s->GetVideoParamLength() > 0; }, kStateWaitMs) &&
               s->StartManualRecord(folder.c_str()) > 0 &&
               qelmtest::WaitFor([&] { return !WrittenFile(folder).empty(); }, kStateWaitMs);
    }
    SinkEnv env;
    RecTargets targets;
    Drives drives{1};
    RecLists lists{&env.pull};
    DeviceInfo* d = nullptr;
    CRecSchemeManager sched;
    CRtspEvents* s = nullptr;
    std::string folder;
};

// A pane's manual recording (AVI, outside any plan) whose folder is removed
// goes on in a new file in the folder made again.
TEST_F(RecLostFolder, ManualRecordingGoesOnInANewFile)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    audiotest::ScopedLog log("rec_lost_manual");
    ManualRecording rec(cam.Port());
    ASSERT_TRUE(rec.Start()) << log.Text();
    const std::string& folder = rec.folder;
    const std::string lost = WrittenFile(folder);

    fs::remove_all(folder);
    EXPECT_TRUE(qelmtest::WaitFor(
        [&] {
            const std::string f = WrittenFile(folder);
            return !f.empty() && f != lost;
        },
        kStateWaitMs))
        << log.Text();
    rec.s->StopManualRecord();
    // Handed to the sink's thread, which finishes the file.
    ASSERT_TRUE(qelmtest::WaitFor([&] { return !rec.s->IsChangePending(); }, kStateWaitMs));

    const std::string text = log.Text();
    EXPECT_EQ(CountOf(text, kLostLine), 1u) << text;
    EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty());
    const auto files = FilesEndingIn(folder, ".avi");
    EXPECT_EQ(files.size(), 1u);
    ExpectPlayable(files);
}

// --- a record folder turned read-only ------------------------------------------------------------

// The lines that say a folder takes no file (the sink's or the scheduler's),
// and any line that quotes the refusal.
constexpr char kTakesNoFileLine[] = "takes no";
constexpr char kReadOnlyText[] = "Read-only file system";

class RecReadOnlyFolder : public RecLostFolder {
protected:
    // Runs BODY for a plan of each back end (MP4, then AVI) on STORAGES
    // drives, with a log of its own.
    template <class Body>
    void ForEachBackEnd(int storages, const char* tag, Body body)
    {
        RtspCamera cam;
        ASSERT_TRUE(cam.Running());
        for (int backEnd : {1, 0}) {
            SCOPED_TRACE(backEnd ? "MP4" : "AVI");
            audiotest::ScopedLog log(tag);
            PlanRecording rec(cam.Port(), storages, backEnd);
            body(rec, log, backEnd);
            if (HasFatalFailure() || IsSkipped())
                return;
        }
    }
    // Lines about the refusal over the whole run: a few, never one per try.
    // Which place meets it first is the folder's timing: each says it once.
    static void ExpectFewLines(const std::string& text)
    {
        EXPECT_EQ(CountOf(text, kTakesNoFileLine), 1u) << text;
        for (const char* place : {"cannot rename", "MP4 rename", "AVI writer: cannot create", "cannot create a record file"})
            EXPECT_LE(CountOf(text, place), 1u) << place << "\n" << text;
        EXPECT_LE(CountOf(text, kReadOnlyText), 3u) << "the rename, the folder and the AVI writer, once each\n" << text;
        EXPECT_EQ(CountOf(text, "MP4CreateProviderEx"), 0u) << text;
    }
};

// A plan of either back end records; the storage's Record folder turns
// read-only. The file being written is finished at once; a plan of two
// storages goes on on its second, a plan of one waits for the folder,
// whether it deletes the oldest or stops when full (a folder that takes no
// file is no full disk): it stays on. A few lines say so, however long the
// folder stays read-only. Once it takes files again, the finished file gets
// its name (and a waiting plan records there again): everything written plays.
TEST_F(RecReadOnlyFolder, RecordingLeavesAFolderTurnedReadOnly)
{
    struct Case {
        const char* name;
        int backEnd;         // 1 MP4, 0 AVI
        int storages;        // 2: the plan goes to its second; 1: it waits
        int storageScheme;   // 1 delete the oldest, 0 stop when full
    } cases[] = {
        {"MP4, two storages", 1, 2, 1},
        {"AVI, two storages", 0, 2, 1},
        {"MP4, one storage", 1, 1, 1},
        {"AVI, one storage", 0, 1, 1},
        {"MP4, two storages, stop when full", 1, 2, 0},
        {"MP4, one storage, stop when full", 1, 1, 0},
        {"AVI, one storage, stop when full", 0, 1, 0},
    };
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audiotest::ScopedLog log("rec_read_only");
        PlanRecording rec(cam.Port(), c.storages, c.backEnd);
        Drives& drives = rec.drives;
        DeviceInfo* d = rec.d;
        RecScheme* plan = rec.plan;
        CRecSchemeManager& sched = rec.sched;
        // Short files: the next file comes soon, and with it the name of the waiting one.
        RecLists::Locked([&] {
            plan->StorageScheme = c.storageScheme;
            return plan->RecFileTime = 3;
        });
        const std::string first = TodayFolder(drives.paths[0], "Gate");
        ASSERT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(first).empty(); })) << log.Text();

        mp4test::ReadOnlyOver readOnly(drives.paths[0] + "Record");
        if (!readOnly.mounted)
            GTEST_SKIP() << "this machine lets the test mount nothing";
        if (c.storages == 2) {
            const std::string next = TodayFolder(drives.paths[1], "Gate");
            EXPECT_TRUE(PassUntil(sched, [&] { return !WrittenFile(next).empty(); })) << log.Text();
        }
        Watch(sched);
        EXPECT_TRUE(Recording(d));
        EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1);
        ExpectFewLines(log.Text());
        EXPECT_EQ(CountOf(log.Text(), kFullDiskLine), 0u) << log.Text();
        const auto waiting = FilesEndingIn(first, ".tmp");
        ASSERT_EQ(waiting.size(), 1u) << "the finished file waits for its name";

        // Named by the recording's next file made once the folder lets it:
        // on the second storage, or here again.
        readOnly.Lift();
        const std::string ext = c.backEnd ? ".mp4" : ".avi";
        const std::string named = waiting[0].substr(0, waiting[0].size() - 4);
        EXPECT_TRUE(PassUntil(sched, [&] { return fs::exists(named) && FilesEndingIn(first, ".idx").empty(); }))
            << Listing(first) << log.Text();
        EXPECT_FALSE(fs::exists(waiting[0]));
        ExpectPlayable({named});
        EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1);
        sched.OnStopRecord(plan, plan->SchemeName, 0);
        if (c.storages == 1) {
            const auto files = FilesEndingIn(first, ext);
            EXPECT_TRUE(!files.empty() && files.back() > named) << "recorded here again\n" << Listing(first);
        }
        for (const std::string& storage : drives.paths) {
            const std::string folder = TodayFolder(storage, "Gate");
            EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty()) << Listing(folder);
            EXPECT_TRUE(FilesEndingIn(folder, ".idx").empty()) << Listing(folder);
            // Every file plays but the one the stop ended, which may have
            // been stopped before its first key frame.
            auto files = FilesEndingIn(folder, ext);
            if (!files.empty())
                files.pop_back();
            ExpectPlayable(files);
        }
        ExpectFewLines(log.Text());
    }
}

// A plan of one storage that stops when full, whose Record folder flips
// read-only and back every second: it stays on, records on between the
// flips, and names every file it finished meanwhile; nothing is left
// ".tmp" after its stop.
TEST_F(RecReadOnlyFolder, FolderFlippingReadOnlyNeverSwitchesThePlanOff)
{
    constexpr int kFlips = 4;
    constexpr auto kFlipEvery = std::chrono::seconds(1);
    ForEachBackEnd(1, "rec_read_only_flips", [&](PlanRecording& rec, audiotest::ScopedLog& log, int backEnd) {
        DeviceInfo* d = rec.d;
        RecScheme* plan = rec.plan;
        CRecSchemeManager& sched = rec.sched;
        RecLists::Locked([&] {
            plan->StorageScheme = 0;
            return plan->RecFileTime = 3;   // the next file, which names the cut ones, comes soon
        });
        const std::string folder = TodayFolder(rec.drives.paths[0], "Gate");
        ASSERT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(folder).empty(); })) << log.Text();

        // The flips are what the folder does, not a state to wait for.
        for (int i = 0; i < kFlips; ++i) {
            mp4test::ReadOnlyOver readOnly(rec.drives.paths[0] + "Record");
            if (!readOnly.mounted)
                GTEST_SKIP() << "this machine lets the test mount nothing";
            for (bool writable : {false, true}) {
                const auto until = std::chrono::steady_clock::now() + kFlipEvery;
                while (std::chrono::steady_clock::now() < until) {
                    sched.RunPass();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (!writable)
                    readOnly.Lift();
            }
            EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1) << i << "\n" << log.Text();
        }
        const auto cut = FilesEndingIn(folder, ".tmp");
        EXPECT_TRUE(PassUntil(sched, [&] {
            const std::string f = WrittenFile(folder);
            return !f.empty() && FilesEndingIn(folder, ".tmp").size() == 1u &&
                   std::find(cut.begin(), cut.end(), f) == cut.end();
        })) << Listing(folder) << log.Text();
        EXPECT_TRUE(Recording(d));
        EXPECT_EQ(RecLists::Locked([&] { return plan->OnOff; }), 1);
        sched.OnStopRecord(plan, plan->SchemeName, 0);
        EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty()) << Listing(folder);
        EXPECT_TRUE(FilesEndingIn(folder, ".idx").empty()) << Listing(folder);
        auto files = FilesEndingIn(folder, backEnd ? ".mp4" : ".avi");
        EXPECT_GE(files.size(), 2u) << Listing(folder);
        if (!files.empty())
            files.pop_back();   // the stop may end it before its first key frame
        ExpectPlayable(files);
        EXPECT_EQ(CountOf(log.Text(), kFullDiskLine), 0u) << log.Text();
        ExpectFewLines(log.Text());
    });
}

// A plan of one storage that stops when full, on a disk below 5 GiB whose
// Record folder is also read-only, is switched off: the disk is full, as
// without the refusal. The finished file left without its name is named by
// the start's recovery once the folder takes files again.
TEST_F(RecReadOnlyFolder, ReadOnlyFolderOnAFullDiskSwitchesOffAPlanOfOneStorage)
{
    ForEachBackEnd(1, "rec_read_only_off", [&](PlanRecording& rec, audiotest::ScopedLog& log, int backEnd) {
        Drives& drives = rec.drives;
        DeviceInfo* d = rec.d;
        RecScheme* plan = rec.plan;
        CRecSchemeManager& sched = rec.sched;
        RecLists::Locked([&] { return plan->StorageScheme = 0; });
        const std::string folder = TodayFolder(drives.paths[0], "Gate");
        ASSERT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(folder).empty(); })) << log.Text();

        mp4test::ReadOnlyOver readOnly(drives.paths[0] + "Record");
        if (!readOnly.mounted)
            GTEST_SKIP() << "this machine lets the test mount nothing";
        EXPECT_TRUE(PassUntil(sched, [&] { return CountOf(log.Text(), kTakesNoFileLine) > 0; })) << log.Text();
        drives.SetFree(0, kLowDisk);
        EXPECT_TRUE(PassUntil(sched, [&] { return RecLists::Locked([&] { return plan->OnOff == 0; }); }))
            << log.Text();
        EXPECT_FALSE(Recording(d));
        Watch(sched);
        ExpectFewLines(log.Text());
        EXPECT_EQ(FilesEndingIn(folder, ".tmp").size(), 1u);

        readOnly.Lift();
        const std::string record = drives.paths[0] + "Record";
        EXPECT_EQ(avirecovery::RecoverTempFiles(record, 6) + CMP4Writer::RecoverTempFiles(record.c_str()), 1);
        EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty());
        EXPECT_TRUE(FilesEndingIn(folder, ".idx").empty());
        const auto files = FilesEndingIn(folder, backEnd ? ".mp4" : ".avi");
        EXPECT_EQ(files.size(), 1u);
        ExpectPlayable(files);
    });
}

// A plan that starts on a storage whose Record folder is read-only records
// on its next storage; the folder is said once.
TEST_F(RecReadOnlyFolder, ReadOnlyFolderAtTheStartSendsThePlanToItsNextStorage)
{
    ForEachBackEnd(2, "rec_read_only_start", [&](PlanRecording& rec, audiotest::ScopedLog& log, int backEnd) {
        Drives& drives = rec.drives;
        DeviceInfo* d = rec.d;
        RecScheme* plan = rec.plan;
        CRecSchemeManager& sched = rec.sched;
        fs::create_directories(TodayFolder(drives.paths[0], "Gate"));
        mp4test::ReadOnlyOver readOnly(drives.paths[0] + "Record");
        if (!readOnly.mounted)
            GTEST_SKIP() << "this machine lets the test mount nothing";
        const std::string next = TodayFolder(drives.paths[1], "Gate");
        EXPECT_TRUE(PassUntil(sched, [&] { return Recording(d) && !WrittenFile(next).empty(); })) << log.Text();
        Watch(sched);
        sched.OnStopRecord(plan, plan->SchemeName, 0);
        const std::string text = log.Text();
        EXPECT_EQ(CountOf(text, kTakesNoFileLine), 1u) << text;
        EXPECT_EQ(CountOf(text, "MP4CreateProviderEx"), 0u) << text;
        EXPECT_TRUE(FilesEndingIn(TodayFolder(drives.paths[0], "Gate"), "").empty());
        ExpectPlayable(FilesEndingIn(next, backEnd ? ".mp4" : ".avi"));
    });
}

// A pane's manual recording whose folder turns read-only finishes its file
// and waits for the folder, saying so once; once the folder takes files
// again it records there, and the finished file has its name.
TEST_F(RecReadOnlyFolder, ManualRecordingWaitsForAFolderTurnedReadOnly)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    audiotest::ScopedLog log("rec_read_only_manual");
    ManualRecording rec(cam.Port());
    ASSERT_TRUE(rec.Start()) << log.Text();
    const std::string& folder = rec.folder;

    mp4test::ReadOnlyOver readOnly(folder);
    if (!readOnly.mounted)
        GTEST_SKIP() << "this machine lets the test mount nothing";
    Watch(rec.sched);
    ExpectFewLines(log.Text());
    const auto waiting = FilesEndingIn(folder, ".tmp");
    ASSERT_EQ(waiting.size(), 1u) << "the finished file waits for its name";

    readOnly.Lift();
    EXPECT_TRUE(
        qelmtest::WaitFor([&] { return !fs::exists(waiting[0]) && !WrittenFile(folder).empty(); }, kStateWaitMs))
        << log.Text();
    rec.s->StopManualRecord();
    // Handed to the sink's thread, which finishes the file.
    ASSERT_TRUE(qelmtest::WaitFor([&] { return !rec.s->IsChangePending(); }, kStateWaitMs));
    const std::string text = log.Text();
    ExpectFewLines(text);
    EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty()) << text;
    const auto files = FilesEndingIn(folder, ".avi");
    EXPECT_EQ(files.size(), 2u) << text;
    ExpectPlayable(files);
}

} // namespace
