// Tests of the recording scheduler on synthetic streams: folders, the stream
// opener's URLs and results, scheduled starts and stops, the day change, the
// storage-path rules, alarm recordings and the thread's stop.
#include "media/rec_scheme_manager.h"
#include "media/onvif_stream.h"

#include "controls/journal.h"
#include "core/config_store.h"
#include "core/dev_index.h"
#include "platform/cs_waiters.h"
#include "platform/regular_file.h"
#include "tests/media/rec_test_util.h"
#include "tests/support/stream_params.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

namespace {

using namespace rectest;

// The recorder's streams here: the ONVIF profile addresses point at a
// synthetic camera that connects, sends its parameters and then pictures
// (a key frame every 25), as a camera does: a recording's files hold them.
class RecScheduler : public ::testing::Test {
protected:
    void SetUp() override
    {
        PinWallClockToNoon();
        static const std::vector<mp4test::Frame> frames = [] {
            auto f = mp4test::SplitStream(mp4test::Streams::Get().H264("repeat-headers=1"), "h264");
            for (auto& one : f)   // the pull control hands on 4-byte start codes
                one.data = mp4test::AnnexB(mp4test::NalUnits(one.data));
            return f;
        }();
        ASSERT_FALSE(frames.empty());
        StreamPullControl::RegisterSchemeHandler(
            "recfake", [](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
                feed.Status(5, "connected");
                feed.Params(qelmtest::H264Params(176, 144));
                for (size_t i = 0; feed.Wait(20); ++i) {
                    const auto& f = frames[i % frames.size()];
                    feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, i * 40.0});
                }
            });
    }
    void TearDown() override
    {
        StreamPullControl::UnregisterSchemeHandler("recfake");
        qelm::ResetTestClock();
    }

    // Runs passes (pumping the UI thread, which takes the parameters) until
    // pred holds.
    bool PassUntil(const std::function<bool()>& pred, int ms = qelmtest::kStateWaitMs)
    {
        return rtspsinktest::WaitFor(
            [&] {
                sched.RunPass();
                return RecLists::Locked(pred);
            },
            ms);
    }
    // Stops every plan's recordings as the exit step does.
    void StopAll()
    {
        std::vector<RecScheme*> plans = RecLists::Locked([] { return std::vector<RecScheme*>(
                                                                  g_lstRecSchemeInfo.begin(), g_lstRecSchemeInfo.end()); });
        for (RecScheme* p : plans)
            if (p)
                sched.OnStopRecord(p, p->SchemeName, 0);
    }

    SinkEnv env;
    RecTargets targets;
    Drives drives{3};
    RecLists lists{&env.pull};
    CRecSchemeManager sched;
};

TEST(RecFolders, DeviceFolderNamesAndDayFolders)
{
    struct Case {
        const char* name;
        const char* id;
        int type;
        const char* folder;
    } cases[] = {
        {"Gate", "ID1", 1, "Gate"},
        {"a/b\\c", "ID1", 1, "a_b_c"},
        {"..", "ID1", 1, "_.."},
        {".", "ID1", 1, "_."},
        {"", "ID1", 1, "_"},
        {"Channel-3", "NVR9", 4, "NVR9-Channel-3"},
        {"x", "../..", 4, ".._..-x"},
    };
    for (const Case& c : cases) {
        DeviceInfo d{};
        snprintf(d.DevName, sizeof d.DevName, "%s", c.name);
        snprintf(d.DevId, sizeof d.DevId, "%s", c.id);
        d.DevType = c.type;
        EXPECT_EQ(RecDeviceFolderName(d), c.folder) << c.name;
    }
    std::tm date{};
    date.tm_year = 2026 - 1900;
    date.tm_mon = 2;
    date.tm_mday = 5;
    EXPECT_EQ(RecordFolderPath("/srv/rec/", "Gate", "Motion", date), "/srv/rec/Record/Gate/Local/Motion/2026/3/5/");
    EXPECT_EQ(RecordStorageRoot("/srv/rec/Record/Gate/Local/Motion/2026/3/5/"), "/srv/rec/");
    EXPECT_EQ(RecordStorageRoot("/srv/rec/Record/Gate/Local/Motion/2026/3/5"), "/srv/rec/");
    EXPECT_EQ(RecordStorageRoot("/srv/downloads/2026/3/5/"), "");
    EXPECT_STREQ(RecKindWord(2), "IO");
    EXPECT_EQ(RecKindWord(3), nullptr);
}

TEST(RecStreamOpener, UrlForms)
{
    struct Case {
        int type, visit, stream;
        const char* resolution;
        const char* url;   // null: no form
        bool byName;
    } cases[] = {
        {1, 0, 1, "", "rtsp://192.168.1.10:554/mpeg4", false},
        {1, 0, 0, "", "rtsp://192.168.1.10:554/mpeg4cif", false},
        {1, 1, 1, "", "dovra://192.168.1.10:554/mpeg4", false},
        {1, 2, 0, "", "mpeg4cif", true},
        {1, 3, 1, "", "p2p://DEV1@svr/mpeg4#list", false},
        {1, 4, 1, "", nullptr, false},
        {0, 0, 1, "", "rtsp://192.168.1.10:554/h264-", false},
        {0, 0, 1, "cif", "rtsp://192.168.1.10:554/h264cif", false},
        {0, 0, 0, "d1", "rtsp://192.168.1.10:554/h264-d1", false},   // the stream type is not used
        {0, 2, 1, "d1", "h264-d1", true},
        {0, 3, 1, "", nullptr, false},
        {4, 3, 1, "", "p2p://DEV1@svr/mpeg4#list-3", false},
        {4, 0, 0, "", "dovra://10.0.0.7:8000/mpeg4cif-3", false},   // the caller's address
        {2, 0, 1, "", nullptr, false},
    };
    for (const Case& c : cases) {
        DeviceInfo d{}, r{};
        d.DevType = c.type;
        d.VisitMod = c.visit;
        snprintf(d.IPAddr, sizeof d.IPAddr, "192.168.1.10");
        d.VideoPort = 554;
        snprintf(d.DevId, sizeof d.DevId, "DEV1");
        snprintf(d.p2pSvr, sizeof d.p2pSvr, "svr");
        snprintf(d.p2pSvrList, sizeof d.p2pSvrList, "list");
        snprintf(d.Resolution, sizeof d.Resolution, "%s", c.resolution);
        d.CurNVRChannel = 3;
        snprintf(r.IPAddr, sizeof r.IPAddr, "10.0.0.7");
        r.VideoPort = 8000;
        r.CurNVRChannel = 3;
        std::string url;
        bool byName = false;
        const bool ok = BuildRecordUrl(d, r, c.stream, url, byName);
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.visit));
        EXPECT_EQ(ok, c.url != nullptr);
        if (c.url) {
            EXPECT_EQ(url, c.url);
            EXPECT_EQ(byName, c.byName);
        }
    }
    // Fields from devices and the cloud that would not fit 255 characters.
    DeviceInfo d{}, r{};
    d.DevType = kDevTypeCamera;
    d.VisitMod = 3;
    memset(d.p2pSvrList, 'x', 250);
    snprintf(d.DevId, sizeof d.DevId, "DEV1");
    std::string url;
    bool byName;
    EXPECT_FALSE(BuildRecordUrl(d, r, 1, url, byName));
    EXPECT_TRUE(url.empty());
}

// The profile of each stream of an ONVIF camera, as every opening (a
// pane's, a recording's) takes it.
TEST(OnvifStream, EachStreamTakesItsProfile)
{
    struct Case {
        const char* what;
        int count;
        std::vector<const char*> uris;
        int streamType;
        const char* want; // null: no address yet
    } cases[] = {
        {"two profiles, main", 2, {"rtsp://cam/main", "rtsp://cam/sub"}, 1, "rtsp://cam/main"},
        {"two profiles, sub", 2, {"rtsp://cam/main", "rtsp://cam/sub"}, 0, "rtsp://cam/sub"},
        {"one profile, main", 1, {"rtsp://cam/only"}, 1, "rtsp://cam/only"},
        {"one profile, sub", 1, {"rtsp://cam/only"}, 0, "rtsp://cam/only"},
        {"not described yet", 0, {}, 1, nullptr},
        {"the sub-stream's address missing", 2, {"rtsp://cam/main", ""}, 0, nullptr},
        {"a count past the table", 9, {"rtsp://cam/main", "rtsp://cam/sub"}, 0, "rtsp://cam/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _OVF_DEV_INFO info{};
        info.ProfileCount = c.count;
        for (size_t i = 0; i < c.uris.size(); ++i)
            snprintf(info.Profiles[i].StreamUri, sizeof info.Profiles[i].StreamUri, "%s", c.uris[i]);
        StreamProfile profile{};
        EXPECT_EQ(OnvifStreamOfType(info, c.streamType, &profile), c.want != nullptr);
        EXPECT_STREQ(profile.uri, c.want ? c.want : "");
    }
    // The recording opener takes the same profiles.
    QTemporaryDir dir;
    const std::string journal = dir.path().toStdString() + "/journal.txt";
    qelmtest::ScopedEnv journalEnv("QELM2_JOURNAL", journal.c_str());
    const auto opened = [&journal] {
        std::vector<std::string> urls;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);)
            if (const auto f = qelm::Journal::ParseLine(line); f.size() > 2 && f[1] == "StreamPullControl::AddStream")
                urls.push_back(f[2]);
        return urls;
    };
    SinkEnv env;
    RecTargets targets;
    RecLists lists(&env.pull);
    CRecSchemeManager sched;
    targets.onvifMain = "recnone://main";
    targets.onvifSub = "recnone://sub";
    DeviceInfo* cam = lists.AddCamera("Dome", "ONVIF1", "127.0.0.1", 0, 1);
    RecLists::Locked([&] { return targets.Describe(cam->OnvifInfo), 0; });
    EXPECT_EQ(sched.AddWatch(cam, 1, 0, 0), 1);
    EXPECT_EQ(sched.AddWatch(cam, 0, 0, 0), 2);
    EXPECT_EQ(opened(), (std::vector<std::string>{"recnone://main", "recnone://sub"}));
}

TEST(RecStreamOpener, Results)
{
    SilentServer silent;   // a camera address that never answers
    ASSERT_GT(silent.port, 0);
    SinkEnv env;
    RecTargets targets;
    RecLists lists(&env.pull);
    CRecSchemeManager sched;
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", silent.port);

    EXPECT_EQ(sched.AddWatch(nullptr, 1, 0, 0), -1);
    DeviceInfo stranger{};
    snprintf(stranger.DevName, sizeof stranger.DevName, "Nobody");
    EXPECT_EQ(sched.AddWatch(&stranger, 1, 0, 0), 0);

    RecLists::Locked([&] { return cam->Online = 0; });
    EXPECT_EQ(sched.AddWatch(cam, 1, 0, 0), 0) << "offline: never opened";
    EXPECT_EQ(cam->pRtspEvent1->GetStreamId(), 0);

    RecLists::Locked([&] { return cam->Online = -1; });
    EXPECT_EQ(sched.AddWatch(cam, 1, 3, 1), 1);
    EXPECT_GT(cam->pRtspEvent1->GetStreamId(), 0);
    EXPECT_EQ(cam->StreamId1, cam->pRtspEvent1->GetStreamId());
    EXPECT_EQ(cam->pRtspEvent1->GetStreamType(), 1);
    EXPECT_EQ(sched.AddWatch(cam, 0, 0, 0), 2);
    EXPECT_EQ(cam->pRtspEvent2->GetStreamType(), 0);
    EXPECT_EQ(cam->CurStreamType, 0);
    EXPECT_EQ(sched.AddWatch(cam, 0, 0, 0), 0) << "both sinks busy";

    // Login-server mode refuses a host-and-stream device without a serial.
    targets.loginServer = true;
    RecLists::Locked([&] { return cam->VisitMod = 2; });
    EXPECT_EQ(sched.AddWatch(cam, 1, 0, 0), -1);
    targets.loginServer = false;

    // A device type without a stream form is refused before the pull control.
    DeviceInfo* decoder = lists.AddCamera("Dec", "ID2", "127.0.0.1", silent.port);
    RecLists::Locked([&] { return decoder->DevType = kDevTypeDecoder; });
    EXPECT_EQ(sched.AddWatch(decoder, 1, 0, 0), 0);
    EXPECT_EQ(decoder->pRtspEvent1->GetStreamId(), 0);
}

// Work queued outside the lock holds its sink: a record's teardown deleting
// the sink meanwhile waits until the work has released it.
TEST(RecSinkUse, DeleteWaitsForTheUse)
{
    SinkEnv env;
    auto* sink = new CRtspEvents(nullptr, &env.pull);
    sink->AddUse();
    std::atomic<bool> deleted{false};
    std::thread teardown([&] {
        delete sink;
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(deleted) << "the sink is still in use";
    sink->ReleaseUse();
    teardown.join();
    EXPECT_TRUE(deleted);
}

// A scheduled recording starts in today's folder and reports state 2; the
// plan switched off stops it, deletes the stream opened for it and reports 3.
TEST_F(RecScheduler, ScheduledRecordingStartsAndStops)
{
    DeviceInfo* cam = lists.AddCamera("Cam/1", "ID1", "127.0.0.1", 554, 1);
    RecScheme* plan = lists.AddPlan("Plan", {cam}, {drives.paths[0]});

    ASSERT_TRUE(PassUntil([&] { return cam->RecFlag == 1; }));
    EXPECT_EQ(targets.ovfQueries, 1) << "the ONVIF description is fetched once";
    const std::string folder = TodayFolder(drives.paths[0], "Cam_1");
    EXPECT_STREQ(cam->SavePath, folder.c_str());
    EXPECT_EQ(cam->CurStoragePath, 1);
    EXPECT_STREQ(cam->RecSchemeName, "Plan");
    EXPECT_EQ(cam->RecTimeDuration, 1);
    EXPECT_EQ(cam->pRtspEvent1->IsRecording(), 1);
    EXPECT_EQ(FilesEndingIn(folder, ".mp4.tmp").size(), 1u);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return cam->pRtspEvent1->GetMp4VideoFrames() > 0; }, qelmtest::kStateWaitMs))
        << "the plan's file holds pictures";
    EXPECT_EQ(targets.Reports(), std::vector<std::string>{"00:11:22:33:44:55:127.0.0.1 0 2"});
    Pump(50);
    EXPECT_GE(env.targets.mainWnd.Count(WM_DEVSTATUS_REFRESH), 1);

    RecLists::Locked([&] { return plan->OnOff = 0; });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 0);
    EXPECT_STREQ(cam->RecSchemeName, "");
    EXPECT_EQ(cam->pRtspEvent1->IsRecording(), 0);
    EXPECT_EQ(cam->pRtspEvent1->GetStreamId(), 0) << "the stream opened only for recording is gone";
    EXPECT_EQ(cam->StreamId1, 0);
    EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty());
    EXPECT_EQ(FilesEndingIn(folder, ".mp4").size(), 1u);
    EXPECT_EQ(targets.Reports().back(), "00:11:22:33:44:55:127.0.0.1 0 3");
    sched.RunPass();
    EXPECT_EQ(targets.Reports().size(), 2u) << "a switched-off plan costs nothing after its first stop";

    // On and off again: the second stop is made, not taken as done by the first.
    RecLists::Locked([&] { return plan->OnOff = 1; });
    ASSERT_TRUE(PassUntil([&] { return cam->RecFlag == 1; }));
    RecLists::Locked([&] { return plan->OnOff = 0; });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 0);
    EXPECT_STREQ(cam->RecSchemeName, "");
    EXPECT_EQ(cam->pRtspEvent1->IsRecording(), 0);
}

// A device folder that is a link out of the storage folder: the scheduler
// makes nothing through it and records nothing there; a link that stays in
// the storage folder is used as it is.
TEST_F(RecScheduler, DeviceFolderLinkedOutOfTheStorageIsRefused)
{
    const std::string storage = drives.paths[0];
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const std::string record = storage + "/Record";
    ASSERT_TRUE(qelm::MakeFolders(record + "/Inside"));
    ASSERT_EQ(::symlink(outside.path().toStdString().c_str(), (record + "/Cam_1").c_str()), 0);
    ASSERT_EQ(::symlink((record + "/Inside").c_str(), (record + "/Cam_2").c_str()), 0);

    DeviceInfo* out = lists.AddCamera("Cam/1", "ID1", "127.0.0.1", 554, 1);
    DeviceInfo* in = lists.AddCamera("Cam/2", "ID2", "127.0.0.1", 554, 1);
    lists.AddPlan("Plan", {out, in}, {storage});

    ASSERT_TRUE(PassUntil([&] { return in->RecFlag == 1; }));
    EXPECT_EQ(FilesEndingIn(TodayFolder(storage, "Inside"), ".mp4.tmp").size(), 1u);
    for (int i = 0; i < 5; ++i)
        sched.RunPass();
    EXPECT_EQ(RecLists::Locked([&] { return out->RecFlag; }), 0);
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty())
        << "nothing is made outside the storage folder";
    StopAll();
}

// The segment's bounds are strict; its end stops the recording.
TEST_F(RecScheduler, SegmentEndStopsOnlyItsOwnRow)
{
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    RecScheme* plan = lists.AddPlan("Plan", {cam}, {drives.paths[0]});
    ASSERT_TRUE(PassUntil([&] { return cam->RecFlag == 1; }));
    const std::tm now = qelm::LocalNow();
    const int tod = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    RecLists::Locked([&] {
        // A second row ending now: the running recording (row 1) keeps going.
        plan->lstRecTime.push_back(RecTime{2, 8, 0, tod});
        return 0;
    });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 1);
    RecLists::Locked([&] {
        plan->lstRecTime.front().EndTime = tod;   // row 1 ends now too
        return 0;
    });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 0);
}

// Past midnight the running recording moves into the new day's folder.
TEST_F(RecScheduler, DayChangeMovesToTheNewDayFolder)
{
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    lists.AddPlan("Plan", {cam}, {drives.paths[0]});
    ASSERT_TRUE(PassUntil([&] { return cam->RecFlag == 1; }));
    // The day's file holds pictures (a file closed before its first key
    // frame is not kept).
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return cam->pRtspEvent1->GetMp4VideoFrames() > 0; }, qelmtest::kStateWaitMs));
    const std::string day1 = TodayFolder(drives.paths[0], "Cam");
    const std::tm now = qelm::LocalNow();
    const int tod = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    qelm::AdvanceTestClock(std::chrono::milliseconds(0), std::chrono::seconds(86400 - tod + 10));
    const std::string day2 = TodayFolder(drives.paths[0], "Cam");
    ASSERT_NE(day1, day2);
    sched.RunPass();
    EXPECT_STREQ(cam->SavePath, day2.c_str());
    EXPECT_EQ(cam->RecFlag, 1);
    // The day's file goes on to the next key frame, which begins the new day's.
    EXPECT_TRUE(rtspsinktest::WaitFor(
        [&] { return FilesEndingIn(day2, ".mp4.tmp").size() == 1u && FilesEndingIn(day1, ".tmp").empty(); },
        qelmtest::kStateWaitMs));
    EXPECT_EQ(FilesEndingIn(day1, ".mp4").size(), 1u);
    StopAll();
    EXPECT_TRUE(FilesEndingIn(day2, ".tmp").empty());
}

// The 5 GiB rule: exactly 5 GiB is enough, one byte less moves on to the
// next set path (ring 1, 2, 3, 1) and restarts the recording there.
TEST_F(RecScheduler, LowSpaceSwitchesThePath)
{
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    lists.AddPlan("Plan", {cam}, {drives.paths[0], drives.paths[1], drives.paths[2]});
    drives.SetFree(0, 5 * kGiB);
    ASSERT_TRUE(PassUntil([&] { return cam->RecFlag == 1; }));
    EXPECT_EQ(cam->CurStoragePath, 1);

    const int expected[] = {2, 3, 1};
    for (int step = 0; step < 3; ++step) {
        const int from = step == 0 ? 0 : expected[step - 1] - 1;
        drives.SetFree(from, 5 * kGiB - 1);
        drives.SetFree(expected[step] - 1, 100 * kGiB);
        sched.RunPass();
        EXPECT_EQ(cam->CurStoragePath, expected[step]) << step;
        const std::string folder = TodayFolder(drives.paths[size_t(expected[step] - 1)], "Cam");
        EXPECT_STREQ(cam->SavePath, folder.c_str());
        // The next file begins at the next key frame.
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return FilesEndingIn(folder, ".mp4.tmp").size() == 1u; }, qelmtest::kStateWaitMs))
            << folder;
        EXPECT_EQ(cam->RecFlag, 1);
    }
}

// StorageScheme 0 with one path and a low disk: the recording stops, the plan
// switches itself off, and RecInfo.xml holds OnOff 0 after the next save.
TEST_F(RecScheduler, StopWhenFullSwitchesThePlanOff)
{
    mp4test::TempDir config;
    SetConfigDir(config.path());
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    RecScheme* plan = lists.AddPlan("FullStop", {cam}, {drives.paths[0]});
    RecLists::Locked([&] { return plan->StorageScheme = 0; });
    ASSERT_TRUE(PassUntil([&] { return cam->RecFlag == 1; }));

    drives.SetFree(0, 4 * kGiB);
    sched.RunPass();
    EXPECT_EQ(plan->OnOff, 0);
    EXPECT_EQ(cam->RecFlag, 0);
    sched.RunPass();
    EXPECT_EQ(plan->OnOff, 0) << "the plan stays off";
    EXPECT_EQ(cam->RecFlag, 0);

    { std::ofstream(config.path() + "/RecInfo.xml") << kRecInfoTemplate; }
    SaveRecInfo();
    std::ifstream in(config.path() + "/RecInfo.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    const size_t at = xml.find("FullStop");
    ASSERT_NE(at, std::string::npos) << xml;
    EXPECT_NE(xml.find("<OnOff>0</OnOff>", at), std::string::npos) << xml;
    SetConfigDir("");
}

// A motion plan: the stream is opened while armed, an alarm starts a
// "Motion" recording that ends DetRecTime later; an IO alarm does nothing
// for it; a second alarm while recording changes nothing.
TEST_F(RecScheduler, MotionAlarmRecordsForDetRecTime)
{
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    RecScheme* plan = lists.AddPlan("Motion", {cam}, {drives.paths[0]}, 1);
    RecLists::Locked([&] { return plan->DetRecTime = 60; });
    ASSERT_TRUE(PassUntil([&] { return cam->pRtspEvent1->GetVideoParamLength() > 0; }));
    const std::string folder = TodayFolder(drives.paths[0], "Cam", "Motion");
    EXPECT_STREQ(cam->SavePath, folder.c_str());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(cam->RecFlag, 0) << "armed, not recording";

    RecLists::Locked([&] { return cam->IOAlarmType = 15; });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 0) << "a motion plan ignores IO alarms";

    RecLists::Locked([&] { return cam->MotionAlarmType = 14; });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 1);
    EXPECT_EQ(FilesEndingIn(folder, ".mp4.tmp").size(), 1u);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return cam->pRtspEvent1->GetMp4VideoFrames() > 0; }, qelmtest::kStateWaitMs))
        << "the alarm's file holds pictures";
    const std::time_t started = cam->AlarmRecTime;

    qelm::AdvanceTestClock(std::chrono::milliseconds(0), std::chrono::seconds(30));
    RecLists::Locked([&] { return cam->MotionAlarmType = 14; });
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 1);
    EXPECT_EQ(cam->AlarmRecTime, started) << "not restarted or lengthened";

    qelm::AdvanceTestClock(std::chrono::milliseconds(0), std::chrono::seconds(31));
    sched.RunPass();
    EXPECT_EQ(cam->RecFlag, 0);
    EXPECT_EQ(cam->MotionAlarmType, 0);
    EXPECT_EQ(cam->IOAlarmType, 15) << "only the motion mark is cleared";
    EXPECT_GT(cam->pRtspEvent1->GetStreamId(), 0) << "the stream stays open and armed";
    EXPECT_TRUE(FilesEndingIn(folder, ".tmp").empty());
    EXPECT_EQ(FilesEndingIn(folder, ".mp4").size(), 1u);
}

// Disk queries run without the device-list lock: while the drive is being
// measured, another thread can take the lock.
TEST_F(RecScheduler, DiskQueriesRunOutsideTheDeviceListLock)
{
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    lists.AddPlan("Plan", {cam}, {drives.paths[0]});
    std::atomic<int> calls{0}, blocked{0};
    qelm::SetFreeBytesHook([&](const std::string&) -> std::optional<std::uint64_t> {
        ++calls;
        std::thread other([&] {
            if (TryEnterCriticalSection(&g_csDevList))
                LeaveCriticalSection(&g_csDevList);
            else
                ++blocked;
        });
        other.join();
        return 100 * kGiB;
    });
    sched.RunPass();
    EXPECT_GT(calls, 0);
    EXPECT_EQ(blocked, 0);
}

// Start and Stop: a second start is refused; Stop returns once the thread
// has ended, and the thread works without the test driving it.
TEST_F(RecScheduler, ThreadStartsOnceAndStopsCooperatively)
{
    DeviceInfo* cam = lists.AddCamera("Cam", "ID1", "127.0.0.1", 554, 1);
    lists.AddPlan("Plan", {cam}, {drives.paths[0]});
    CRecSchemeManager thread;
    EXPECT_EQ(thread.Start(), 0);
    EXPECT_EQ(thread.Start(), -1);
    EXPECT_TRUE(rtspsinktest::WaitFor([&] { return RecLists::Locked([&] { return cam->RecFlag == 1; }); }, 10000));
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.Start(), 0) << "startable again after a stop";
    thread.Stop();
    StopAll();
    EXPECT_EQ(cam->RecFlag, 0);
}

} // namespace

// A large site: every pass looks its members up by name, so the records it
// reads grow with the devices, not with their square. Bare records (no
// streams) in three plan states: switched off, on with every device
// recording into today's folder, on with every device waiting for a stream.
TEST_F(RecScheduler, PassReadsEachRecordAFewTimesAtAnySize)
{
    enum State { Off, Recording, Waiting };
    struct Case {
        State state;
        int devices;
    };
    for (const Case c : {Case{Off, 100}, Case{Off, 1000}, Case{Recording, 100}, Case{Recording, 1000},
                         Case{Waiting, 100}, Case{Waiting, 1000}}) {
        SCOPED_TRACE("state " + std::to_string(c.state) + ", devices " + std::to_string(c.devices));
        std::vector<DeviceInfo*> devs;
        RecScheme* plan = nullptr;
        {
            qelm::CsLock lock(g_csDevList);
            for (int i = 0; i < c.devices; ++i) {
                DeviceInfo& d = g_lstDevInfo.emplace_back();
                std::memset(&d, 0, sizeof d);
                snprintf(d.DevName, sizeof d.DevName, "Cam%d", i);
                snprintf(d.DevId, sizeof d.DevId, "ID%d", i);
                snprintf(d.IPAddr, sizeof d.IPAddr, "127.1.%d.%d", i / 250, i % 250 + 1);
                d.DevType = kDevTypeCamera;
                d.Online = 1;
                d.CurStoragePath = 1;
                if (c.state == Recording) {
                    d.RecFlag = 1;
                    snprintf(d.RecSchemeName, sizeof d.RecSchemeName, "Big");
                    snprintf(d.SavePath, sizeof d.SavePath, "%s",
                             TodayFolder(drives.paths[0], d.DevName).c_str());
                }
                devs.push_back(&d);
            }
        }
        plan = lists.AddPlan("Big", devs, {drives.paths[0]});
        RecLists::Locked([&] { return plan->OnOff = c.state == Off ? 0 : 1; });
        sched.RunPass();   // the first pass makes the folders
        const size_t before = sched.RecordsRead();
        sched.RunPass();
        EXPECT_LE(sched.RecordsRead() - before, size_t(2 * c.devices));
        // Nothing changed: the records by name are kept, not read again.
        const size_t kept = sched.RecordsRead();
        for (int pass = 0; pass < 3; ++pass)
            sched.RunPass();
        EXPECT_LE(sched.RecordsRead() - kept, size_t(c.devices)) << "three passes with nothing changed";
        if (c.state == Off) {
            const size_t lookups = sched.Lookups();
            sched.RunPass();
            EXPECT_EQ(sched.Lookups(), lookups) << "a switched-off plan already stopped is not walked again";
        }
        EXPECT_EQ(RecLists::Locked([&] { return devs.back()->RecFlag; }), c.state == Recording ? 1 : 0);
        qelm::CsLock lock(g_csDevList);
        plan->lstDev.clear();
        g_lstDevInfo.remove_if([&](const DeviceInfo& d) {
            return std::find(devs.begin(), devs.end(), &d) != devs.end();
        });
        DevListChanged();
    }
}

// Only a raised alarm under a running alarm plan starts anything from the
// walk of every record, so an idle pass of a site without one (no plan, a
// schedule plan, an alarm plan off or out of its hours) looks at no record
// for alarms; a running motion or IO plan has every record looked at.
TEST_F(RecScheduler, IdlePassLooksAtNoRecordForAlarmsWithoutARunningAlarmPlan)
{
    constexpr int kDevices = 100;
    constexpr int kPasses = 3;
    const int noon = 12 * 3600;
    struct Case {
        const char* name;
        int startType;   // -1: no plan
        int onOff;
        RecTime seg;
        bool scans;
    } cases[] = {
        {"no plan", -1, 0, {}, false},
        {"schedule plan on", 0, 1, {1, 8, 0, 86399}, false},
        {"motion plan off", 1, 0, {1, 8, 0, 86399}, false},
        {"IO plan on, its hours over", 2, 1, {1, 8, 0, noon - 3600}, false},
        {"IO plan on, another day", 2, 1, {1, (qelm::LocalNow().tm_wday + 1) % 7 + 1, 0, 86399}, false},
        {"motion plan running", 1, 1, {1, 8, 0, 86399}, true},
        {"IO plan running", 2, 1, {1, 8, noon - 3600, noon + 3600}, true},
    };
    std::vector<DeviceInfo*> devs;
    {
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < kDevices; ++i) {
            DeviceInfo& d = g_lstDevInfo.emplace_back();
            std::memset(&d, 0, sizeof d);
            snprintf(d.DevName, sizeof d.DevName, "Cam%d", i);
            snprintf(d.DevId, sizeof d.DevId, "ID%d", i);
            devs.push_back(&d);
        }
        DevListChanged();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecScheme plan;
        snprintf(plan.SchemeName, sizeof plan.SchemeName, "Idle");
        plan.StartType = c.startType;
        plan.OnOff = c.onOff;
        plan.lstRecTime.push_back(c.seg);
        if (c.startType >= 0)
            RecLists::Locked([&] { g_lstRecSchemeInfo.push_back(&plan); return 0; });
        const size_t before = sched.AlarmRecordsScanned();
        for (int pass = 0; pass < kPasses; ++pass)
            sched.RunPass();
        const size_t scanned = sched.AlarmRecordsScanned() - before;
        if (c.scans)
            EXPECT_GE(scanned, size_t(kPasses * kDevices));
        else
            EXPECT_EQ(scanned, 0u);
        RecLists::Locked([&] { g_lstRecSchemeInfo.remove(&plan); return 0; });
    }
    qelm::CsLock lock(g_csDevList);
    g_lstDevInfo.remove_if([&](const DeviceInfo& d) { return std::find(devs.begin(), devs.end(), &d) != devs.end(); });
    DevListChanged();
}

// A site's first pass opens a bounded number of streams under the
// device-list lock and later passes the rest; the folder texts are made once
// and follow a rename in place.
TEST_F(RecScheduler, APassOpensABoundedNumberOfStreamsAndKeepsItsFolders)
{
    targets.onvifMain = targets.onvifSub = "recnone://main";   // fails at once, without a thread
    constexpr int kCameras = CRecSchemeManager::kOpensPerPass + 20;
    std::vector<DeviceInfo*> cams;
    for (int i = 0; i < kCameras; ++i) {
        const std::string n = std::to_string(i);
        DeviceInfo* d = lists.AddCamera(("Cam" + n).c_str(), ("ID" + n).c_str(), "127.0.0.1", 554, 1);
        RecLists::Locked([&] { return targets.Describe(d->OnvifInfo), 0; });
        cams.push_back(d);
    }
    lists.AddPlan("Site", cams, {drives.paths[0]});
    auto opened = [&] {
        return RecLists::Locked([&] {
            return std::count_if(cams.begin(), cams.end(), [](const DeviceInfo* d) { return d->StreamId1 > 0; });
        });
    };
    sched.RunPass();
    EXPECT_EQ(opened(), CRecSchemeManager::kOpensPerPass);
    const std::uint64_t built = RecLists::Locked([&] { return sched.FoldersBuilt(); });
    EXPECT_EQ(built, std::uint64_t(kCameras));
    sched.RunPass();
    EXPECT_EQ(opened(), kCameras);
    EXPECT_EQ(RecLists::Locked([&] { return sched.FoldersBuilt(); }), built) << "nothing changed, nothing built";

    RecLists::Locked([&] {   // as the device list's rename does
        snprintf(cams[3]->DevName, sizeof cams[3]->DevName, "Porch");
        DevListChanged();
        return 0;
    });
    sched.RunPass();
    EXPECT_STREQ(RecLists::Locked([&] { return cams[3]->SavePath; }), TodayFolder(drives.paths[0], "Porch").c_str());
}

// A thread that waits for g_csDevList while a pass walks a plan of many
// members (the UI thread, on a site of thousands of cameras) gets the lock
// within kMembersPerHold members, not after the whole walk. What it changes
// meanwhile ends the walk there, and the pass touches no plan or record that
// is gone; with nothing changed the walk goes on to every member.
TEST_F(RecScheduler, AWaiterForTheDeviceListGetsItDuringALongWalk)
{
    targets.onvifMain = targets.onvifSub = "recnone://main";   // fails at once, without a thread
    constexpr int kCameras = 300;
    struct Case {
        const char* name;
        bool walksOn;
    } cases[] = {{"nothing changed", true}, {"the plan deleted", false}, {"the list changed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DeviceInfo*> cams;
        for (int i = 0; i < kCameras; ++i) {
            const std::string n = std::string(c.name).substr(0, 3) + std::to_string(i);
            DeviceInfo* d = lists.AddCamera(("Cam" + n).c_str(), ("ID" + n).c_str(), "127.0.0.1", 554, 1);
            RecLists::Locked([&] { return targets.Describe(d->OnvifInfo), 0; });
            cams.push_back(d);
        }
        RecScheme* plan = lists.AddPlan("Site", cams, {drives.paths[0]});
        lists.Disown(plan);
        const std::uint64_t foldersBefore = RecLists::Locked([&] { return sched.FoldersBuilt(); });
        const size_t lookupsBefore = sched.Lookups();
        size_t lookupsSeen = 0;
        std::thread waiter;
        // The first opening of the walk (its first member) starts a thread
        // that waits for the lock the pass holds.
        targets.onLoginServerQuery = [&] {
            if (waiter.joinable())
                return;
            waiter = std::thread([&] {
                qelm::CsLock lock(g_csDevList);
                lookupsSeen = sched.Lookups();
                if (std::strcmp(c.name, "the plan deleted") == 0) {
                    g_lstRecSchemeInfo.remove(plan);
                    delete plan;
                    plan = nullptr;
                } else if (std::strcmp(c.name, "the list changed") == 0) {
                    cams.back()->DevName[0] = 0;   // no longer a member by name
                    DevListChanged();
                }
            });
            ASSERT_TRUE(rtspsinktest::WaitFor([] { return qelm::WaitersOf(&g_csDevList) > 0; }, 10000));
        };
        sched.RunPass();
        targets.onLoginServerQuery = nullptr;
        ASSERT_TRUE(waiter.joinable());
        waiter.join();
        EXPECT_LT(lookupsSeen, lookupsBefore + kCameras) << "the waiter got the lock before the walk ended";
        EXPECT_GT(lookupsSeen, lookupsBefore);
        const std::uint64_t built = RecLists::Locked([&] { return sched.FoldersBuilt(); }) - foldersBefore;
        if (c.walksOn)
            EXPECT_EQ(built, std::uint64_t(kCameras));
        else
            EXPECT_LT(built, std::uint64_t(kCameras));
        RecLists::Locked([&] {
            if (plan) {
                g_lstRecSchemeInfo.remove(plan);
                delete plan;
            }
            return 0;
        });
    }
}
