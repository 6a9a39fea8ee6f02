// A pane's manual recording and a plan's recording of the same camera stream
// (the pane shows the plan's own stream), from the RTSP camera fixture on
// 127.0.0.1: ending either one (Manual Record again, a layout of nine panes,
// the plan switched off, an alarm recording's end) leaves the other one's
// files growing, every file is finished, and the plan's files carry sound
// only when the plan records sound. AVI and MP4 plans, main and sub-stream.
#include "liveview/video_manager_dlg.h"

#include "tests/liveview/liveview_test_util.h"
#include "tests/media/rec_test_util.h"
#include "tests/media/record_write_gate.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

namespace {

using lvtest::Devices;
using lvtest::GridHost;
using lvtest::Host;
using qelmtest::kStateWaitMs;
using qelmtest::WaitFor;
namespace fs = std::filesystem;

struct PlanCase {
    const char* name;
    int backEnd;    // 1 MP4, 0 AVI
    int main;       // 1 main stream, 0 sub-stream
    int recAudio;   // the plan's "Record audio"
};

const PlanCase kPlans[] = {
    {"AVI main without sound", 0, 1, 0},
    {"AVI main with sound", 0, 1, 1},
    {"MP4 main without sound", 1, 1, 0},
    {"MP4 main with sound", 1, 1, 1},
    {"AVI sub", 0, 0, 1},
    {"MP4 sub", 1, 0, 0},
};

constexpr uintmax_t kHeaderOnly = 4096;

uintmax_t TotalSize(const std::string& dir)
{
    uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        n += e.is_regular_file(ec) ? e.file_size(ec) : 0;
    return n;
}

// Finished record files of a folder (".avi" or ".mp4").
std::vector<std::string> Finished(const std::string& dir)
{
    auto files = rectest::FilesEndingIn(dir, ".avi");
    for (const std::string& f : rectest::FilesEndingIn(dir, ".mp4"))
        files.push_back(f);
    return files;
}

class LiveRecordings : public ::testing::Test {
protected:
    void SetUp() override
    {
        rectest::PinWallClockToNoon();
        ASSERT_TRUE(cam.Running());
        cam.Warm({"/mpeg4", "/mpeg4cif"});
        host.savePath = drives.root.path() + "/manual/";
    }
    void TearDown() override
    {
        EndCase();
        g_DispInfoSetting = DispInfoSetting{};
        qelm::ResetTestClock();
    }
    // The grid, the plan and the camera's record go; the next case begins
    // afresh.
    void EndCase()
    {
        for (RecScheme* p : plans) {
            {
                qelm::CsLock lock(g_csDevList);
                g_lstRecSchemeInfo.remove(p);
            }
            delete p;
        }
        plans.clear();
        plan = nullptr;
        sched.reset();
        grid.reset();
        host.main = nullptr;
        devs.Clear();
        d = nullptr;
        std::error_code ec;
        fs::remove_all(drives.paths[0] + "Record", ec);
        fs::remove_all(host.savePath, ec);
    }

    // The camera (on its main stream, or "cif": its sub-stream) and a grid
    // of four; the pane shows nothing yet.
    void MakeCamera(const char* key)
    {
        sched = std::make_unique<CRecSchemeManager>();
        grid = std::make_unique<GridHost>(800, 600, 4);
        host.main = grid->grid;
        d = devs.Add("Gate", "ID1", "127.0.0.1", cam.Port(), kDevTypeCamera, 0, key);
    }
    // A plan of every day for the camera (files of two seconds); the first
    // one made is `plan`.
    RecScheme* AddPlan(const char* name, int startType, int streamType, int backEnd, int recAudio)
    {
        auto* p = new RecScheme;
        snprintf(p->SchemeName, sizeof p->SchemeName, "%s", name);
        snprintf(p->StoragePath1, sizeof p->StoragePath1, "%s", drives.paths[0].c_str());
        p->StorageScheme = 1;
        p->OnOff = 1;
        p->PreRecTime = 5;
        p->RecFileTime = 2;
        p->RecAudio = recAudio;
        p->RecStreamType = streamType;
        p->StartType = startType;
        p->DetRecTime = 600;
        p->ReccordType = backEnd;
        p->lstRecTime.push_back(RecTime{1, 8, 0, 23 * 3600 + 59 * 60 + 59});
        p->lstDev.push_back(d);
        {
            qelm::CsLock lock(g_csDevList);
            g_lstRecSchemeInfo.push_back(p);
        }
        plans.push_back(p);
        if (!plan)
            plan = p;
        return p;
    }
    void ShowInPane0() { ASSERT_EQ(grid->grid->AddWatch(0, d, 0, 0, 0, 1, 0, 1), 0); }

    // The camera in pane 0 of a grid of four, on the case's stream, with a
    // plan of every day recording that stream (files of two seconds).
    void ShowAndPlan(const PlanCase& c, int startType = 0)
    {
        // At four panes a sub-stream pane goes to the main stream by itself
        // unless the operator keeps it: here it keeps it.
        g_DispInfoSetting.AutoSwitchStream = c.main;
        MakeCamera(c.main ? "" : "cif");
        ShowInPane0();
        grid->grid->SelectWnd(0);
        AddPlan("Plan", startType, c.main, c.backEnd, c.recAudio);
        planFolder = rectest::TodayFolder(drives.paths[0], "Gate", startType == 0 ? "Schedule" : "Motion");
        manualFolder = grid->grid->ManualRecordFolder(*d);
    }

    // The sink that carries the camera's stream of that type; null when none.
    CRtspEvents* SinkOfType(int type)
    {
        for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
            if (s->GetStreamId() != 0 && s->GetStreamType() == type)
                return s;
        return nullptr;
    }

    bool Recording()
    {
        qelm::CsLock lock(g_csDevList);
        return d->RecFlag == 1;
    }
    // Scheduler passes (with the UI's events between) until the condition holds.
    bool PassUntil(const std::function<bool()>& done)
    {
        return WaitFor(
            [&] {
                sched->RunPass();
                return done();
            },
            kStateWaitMs);
    }
    // The plan records the stream the pane shows.
    void PlanRecordsThePanesStream()
    {
        ASSERT_TRUE(PassUntil([&] { return Recording(); }));
        CRtspEvents* s = d->pRtspEvent1->IsRecording() ? d->pRtspEvent1 : d->pRtspEvent2;
        ASSERT_TRUE(s->IsRenderMedia()) << "the plan records another stream than the pane's";
    }
    // The folder's files go on: two more finished files (a whole one among
    // them), with the scheduler's passes going on meanwhile.
    bool GoesOn(const std::string& folder)
    {
        const size_t before = Finished(folder).size();
        return PassUntil([&] { return Finished(folder).size() >= before + 2; });
    }
    bool ManualGrows()
    {
        const uintmax_t before = TotalSize(manualFolder);
        return PassUntil([&] { return TotalSize(manualFolder) > before + 60000; });
    }
    void StartManual()
    {
        ASSERT_EQ(grid->grid->ToggleManualRecord(), -1);
        ASSERT_TRUE(grid->grid->GetPane(0)->IsManualRecord());
        ASSERT_TRUE(ManualGrows()) << "the manual recording writes";
    }
    void StopPlan()
    {
        sched->OnStopRecord(plan, plan->SchemeName, 0);
        lvtest::Pump(100);
    }
    // Every file finished and readable; the plan's have sound only when the
    // plan records it (the sub-stream has none), the manual one the stream's.
    void ExpectFiles(const PlanCase& c)
    {
        EXPECT_TRUE(rectest::FilesEndingIn(planFolder, ".tmp").empty());
        EXPECT_TRUE(rectest::FilesEndingIn(manualFolder, ".tmp").empty());
        const auto planFiles = Finished(planFolder);
        EXPECT_GE(planFiles.size(), 2u);
        for (const std::string& f : planFiles) {
            // An MP4 file the plan's last rotation opened less than a group of
            // pictures before the stop holds no picture: a header alone.
            if (c.backEnd && fs::file_size(f) < kHeaderOnly)
                continue;
            const auto streams = mp4test::ProbeStreams(f);
            EXPECT_TRUE(mp4test::FindStream(streams, "video")) << f;
            EXPECT_EQ(mp4test::FindStream(streams, "audio") != nullptr, c.recAudio && c.main) << f;
            EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
        }
        const auto manual = rectest::FilesEndingIn(manualFolder, ".avi");
        ASSERT_FALSE(manual.empty());
        for (const std::string& f : manual) {
            const auto streams = mp4test::ProbeStreams(f);
            EXPECT_TRUE(mp4test::FindStream(streams, "video")) << f;
            EXPECT_EQ(mp4test::FindStream(streams, "audio") != nullptr, c.main == 1) << f;
            EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
        }
    }

    qelmtest::RtspCamera cam;
    Host host;
    rectest::Drives drives{1};
    Devices devs;
    rectest::RecTargets targets;
    std::unique_ptr<CRecSchemeManager> sched;
    std::unique_ptr<GridHost> grid;
    DeviceInfo* d = nullptr;
    std::vector<RecScheme*> plans;
    RecScheme* plan = nullptr;   // the first of them
    std::string planFolder;
    std::string manualFolder;
};

// Manual Record on and off (the pane menu's item twice): the plan's files
// go on, with sound only when the plan records it.
TEST_F(LiveRecordings, ManualRecordOnAndOffLeavesThePlanRecording)
{
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(c.name);
        ShowAndPlan(c);
        PlanRecordsThePanesStream();
        StartManual();
        EXPECT_TRUE(GoesOn(planFolder)) << "the plan records while the manual recording runs";
        ASSERT_EQ(grid->grid->ToggleManualRecord(), -1);
        EXPECT_FALSE(grid->grid->GetPane(0)->IsManualRecord());
        EXPECT_TRUE(GoesOn(planFolder)) << "the plan's recording stopped with the manual one";
        StopPlan();
        ExpectFiles(c);
        EndCase();
    }
}

// The Manual Record button beside an AVI plan's recording on a disk whose
// write is held: each press returns with the writer held and the pane
// shows the recording's new state at once; once the disk goes on the
// manual file is finished whole and the plan's recording went on.
TEST_F(LiveRecordings, ManualRecordButtonNeverWaitsForAStuckRecordWrite)
{
    const PlanCase& c = kPlans[1];
    ShowAndPlan(c);
    PlanRecordsThePanesStream();
    auto handedOver = [&] {
        return !d->pRtspEvent1->IsChangePending() && !d->pRtspEvent2->IsChangePending();
    };
    EXPECT_TRUE(rectest::RecordWriteGate().HeldThrough(kStateWaitMs, [&] {
        EXPECT_EQ(grid->grid->ToggleManualRecord(), -1);
    })) << "the start waited for the stuck write";
    EXPECT_TRUE(grid->grid->GetPane(0)->IsManualRecord());
    ASSERT_TRUE(WaitFor(handedOver, kStateWaitMs));
    ASSERT_TRUE(ManualGrows()) << "the manual recording writes";
    EXPECT_TRUE(rectest::RecordWriteGate().HeldThrough(kStateWaitMs, [&] {
        EXPECT_EQ(grid->grid->ToggleManualRecord(), -1);
    })) << "the stop waited for the stuck write";
    EXPECT_FALSE(grid->grid->GetPane(0)->IsManualRecord());
    ASSERT_TRUE(WaitFor(handedOver, kStateWaitMs));
    EXPECT_TRUE(GoesOn(planFolder)) << "the plan's recording stopped with the manual one";
    StopPlan();
    ExpectFiles(c);
}

// A layout of nine panes ends the manual recording (the pane goes to its
// sub-stream): the plan's recording of the main stream goes on.
TEST_F(LiveRecordings, ManualRecordingEndedByNinePanesLeavesThePlanRecording)
{
    const PlanCase cases[] = {kPlans[0], kPlans[3]};
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShowAndPlan(c);
        PlanRecordsThePanesStream();
        StartManual();
        grid->grid->SetDisplayMode(9, 0, 0);
        EXPECT_FALSE(grid->grid->GetPane(0)->IsManualRecord());
        EXPECT_TRUE(GoesOn(planFolder)) << "the plan's recording stopped with the manual one";
        StopPlan();
        ExpectFiles(c);
        EndCase();
    }
}

// The plan switched off while a manual recording runs: the manual
// recording goes on.
TEST_F(LiveRecordings, PlanStoppingLeavesTheManualRecording)
{
    for (const PlanCase& c : {kPlans[0], kPlans[2], kPlans[5]}) {
        SCOPED_TRACE(c.name);
        ShowAndPlan(c);
        PlanRecordsThePanesStream();
        StartManual();
        EXPECT_TRUE(GoesOn(planFolder));
        {
            qelm::CsLock lock(g_csDevList);
            plan->OnOff = 0;
        }
        ASSERT_TRUE(PassUntil([&] { return !Recording(); }));
        EXPECT_TRUE(ManualGrows()) << "the manual recording stopped with the plan's";
        ASSERT_EQ(grid->grid->ToggleManualRecord(), -1);
        ExpectFiles(c);
        EndCase();
    }
}

// A manual recording during a motion alarm's recording (AVI with its
// pre-record, and MP4): ending it leaves the alarm's recording going on,
// the alarm's end leaves a manual recording going on, and an alarm that
// begins while a manual recording runs records as its plan says (its sound
// only when the plan records sound, whatever the manual recording takes).
TEST_F(LiveRecordings, ManualRecordingDuringAnAlarmRecording)
{
    for (const PlanCase& c : {kPlans[0], kPlans[3]}) {
        SCOPED_TRACE(c.name);
        ShowAndPlan(c, 1);
        ASSERT_TRUE(PassUntil([&] { return d->pRtspEvent1->GetVideoParamLength() > 0; })) << "armed";
        auto alarm = [&] {
            qelm::CsLock lock(g_csDevList);
            plan->DetRecTime = 600;
            d->MotionAlarmType = 14;
        };
        alarm();
        PlanRecordsThePanesStream();
        StartManual();
        ASSERT_EQ(grid->grid->ToggleManualRecord(), -1);
        EXPECT_TRUE(GoesOn(planFolder)) << "the alarm's recording stopped with the manual one";

        StartManual();
        {
            qelm::CsLock lock(g_csDevList);
            plan->DetRecTime = 0;   // the alarm's time is up at the next pass
        }
        ASSERT_TRUE(PassUntil([&] { return !Recording(); }));
        EXPECT_TRUE(ManualGrows()) << "the manual recording stopped with the alarm's";

        alarm();
        PlanRecordsThePanesStream();
        EXPECT_TRUE(GoesOn(planFolder)) << "an alarm begun during the manual recording";
        EXPECT_TRUE(ManualGrows()) << "the manual recording stopped when the alarm began";
        ASSERT_EQ(grid->grid->ToggleManualRecord(), -1);
        StopPlan();
        ExpectFiles(c);
        EndCase();
    }
}


// An alarm plan keeps the camera's sub-stream open for its recording, armed
// with its pre-record, while a scheduled plan records the main stream. No
// door beside them ends that stream: a pane that asks for the sub-stream
// shows it, a pane that showed it leaves it open, the scheduled plan's stop
// closes only its own.
TEST_F(LiveRecordings, AlarmPlansArmedStreamOutlivesTheDoorsBesideIt)
{
    enum class Door { kPaneShows, kPaneLeaves, kScheduledPlanStops };
    const std::pair<const char*, Door> doors[] = {
        {"a pane asks for the sub-stream", Door::kPaneShows},
        {"the pane that showed it leaves", Door::kPaneLeaves},
        {"the scheduled plan stops", Door::kScheduledPlanStops},
    };
    for (const auto& [name, door] : doors) {
        SCOPED_TRACE(name);
        g_DispInfoSetting.AutoSwitchStream = 0;   // a sub-stream pane keeps it
        MakeCamera("cif");
        if (door == Door::kPaneLeaves)
            ShowInPane0();
        AddPlan("Scheduled", 0, 1, 0, 0);
        AddPlan("Alarm", 1, 0, 0, 0);
        CRtspEvents* armed = nullptr;
        ASSERT_TRUE(PassUntil([&] {
            armed = SinkOfType(0);
            return Recording() && armed && armed->GetArmedPreRecord() > 0 && armed->GetVideoParamLength() > 0;
        })) << "the main stream recorded and the sub-stream armed";
        CRtspEvents* recording = SinkOfType(1);
        ASSERT_TRUE(recording && recording->IsRecording());
        const int32_t armedId = armed->GetStreamId();

        if (door == Door::kPaneShows) {
            ShowInPane0();
            EXPECT_TRUE(armed->IsRenderMedia()) << "the pane shows the armed stream";
        } else if (door == Door::kPaneLeaves) {
            ASSERT_TRUE(armed->IsRenderMedia());
            EXPECT_EQ(grid->grid->StopWatch(0, 1), 0);
        } else {
            sched->OnStopRecord(plan, plan->SchemeName, 0);
            lvtest::Pump(100);
            EXPECT_EQ(recording->GetStreamId(), 0) << "the stream opened for the scheduled plan alone stays open";
        }
        EXPECT_EQ(armed->GetStreamId(), armedId) << "the alarm plan's stream was closed";
        EXPECT_GT(armed->GetArmedPreRecord(), 0);
        EndCase();
    }
}

// An alarm plan (AVI, five seconds of pre-record) whose camera a pane shows
// on the plan's stream: the scheduler's passes arm the pre-record once, not
// on each pass, and the pane closed and opened again or the camera gone and
// back arm it again only where the stream is another. Each alarm's file
// holds the seconds before the alarm.
TEST_F(LiveRecordings, ShownAlarmPlanArmsItsPreRecordOnce)
{
    mp4test::TempDir dir;
    const std::string journal = dir.path() + "/journal.txt";
    const qelmtest::ScopedEnv journalOn("QELM2_JOURNAL", journal.c_str());
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    auto calls = [&](const char* name) { return qelmtest::JournalCalls(journal, {std::string(name) + "\t"}).size(); };
    auto setUps = [&] { return calls("CAviRecordCtrl::SetPreRecord"); };
    auto said = [&] { return log.Count("CRtspEvents::SetPreRecTime(): m_nRecBufTime="); };
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            sched->RunPass();
            lvtest::Pump(1);
        }
    };
    ShowAndPlan(kPlans[0], 1);
    plan->RecFileTime = 600;   // an alarm's recording is one file
    ASSERT_TRUE(PassUntil([&] {
        CRtspEvents* s = SinkOfType(1);
        return s && s->GetArmedPreRecord() > 0 && s->GetVideoParamLength() > 0;
    })) << "armed";
    const size_t armedSetUps = setUps();
    const int armedSaid = said();
    passes(50);
    EXPECT_EQ(setUps(), armedSetUps) << "set up again with nothing changed";
    EXPECT_EQ(said(), armedSaid) << "said again with nothing changed";

    // Pictures in the pre-record of an alarm begun once the camera sent
    // two seconds more than it holds since `since` (frames to the control).
    constexpr int kFps = 25;
    auto alarmPreRecordPictures = [&](size_t since) {
        const size_t wanted = since + size_t(kFps * (plan->PreRecTime + 2));
        if (!PassUntil([&] { return calls("CAviRecordCtrl::WriteVideo") >= wanted; }))
            return -1;
        const auto before = Finished(planFolder);
        {
            qelm::CsLock lock(g_csDevList);
            plan->DetRecTime = 600;
            d->MotionAlarmType = 14;
        }
        if (!PassUntil([&] { return Recording(); }))
            return -1;
        {
            qelm::CsLock lock(g_csDevList);
            plan->DetRecTime = 0;   // the alarm's time is up at the next pass
        }
        if (!PassUntil([&] { return !Recording() && Finished(planFolder).size() > before.size(); }))
            return -1;
        // The frames the recording took after its begin are not the pre-record.
        const auto order = qelmtest::JournalCalls(journal, {"CAviRecordCtrl::WriteVideo\t",
                                                            "CAviRecordCtrl::BeginRecordFile\t",
                                                            "CAviRecordCtrl::StopRecordFile\t"});
        int after = 0;
        bool recording = false;
        for (const std::string& c : order) {
            if (c.rfind("CAviRecordCtrl::BeginRecordFile", 0) == 0)
                after = 0, recording = true;
            else if (c.rfind("CAviRecordCtrl::StopRecordFile", 0) == 0)
                recording = false;
            else
                after += recording;
        }
        std::string file;
        for (const std::string& f : Finished(planFolder))
            if (std::find(before.begin(), before.end(), f) == before.end())
                file = f;
        const auto streams = mp4test::ProbeStreams(file);
        const auto* vs = mp4test::FindStream(streams, "video");
        return vs ? std::stoi(vs->at("nb_read_frames")) - after : -1;
    };
    // Five seconds by when the frames came: a loaded machine bunches them.
    const int kHeld = kFps * (plan->PreRecTime - 1);
    EXPECT_GE(alarmPreRecordPictures(0), kHeld) << "an alarm while the pane shows the stream";

    ASSERT_EQ(grid->grid->StopWatch(0, 1), 0);
    passes(20);
    ShowInPane0();
    ASSERT_TRUE(PassUntil([&] { return SinkOfType(1) && SinkOfType(1)->GetArmedPreRecord() > 0; }));
    passes(50);
    EXPECT_GE(alarmPreRecordPictures(calls("CAviRecordCtrl::WriteVideo")), kHeld)
        << "an alarm after the pane was closed and opened again";

    const int port = cam.Port();
    cam.Stop();
    ASSERT_TRUE(cam.Start(port)) << "the camera comes back on its port";
    const size_t back = calls("CAviRecordCtrl::WriteVideo");
    ASSERT_TRUE(PassUntil([&] { return calls("CAviRecordCtrl::WriteVideo") > back + kFps; })) << "reconnected";
    passes(50);
    EXPECT_GE(alarmPreRecordPictures(calls("CAviRecordCtrl::WriteVideo")), kHeld)
        << "an alarm after the camera was gone and came back";

    EXPECT_LE(setUps(), 3u) << "the control set up again without a change";
    EXPECT_LE(said(), 3) << "said again without a change";
    StopPlan();
}

} // namespace
