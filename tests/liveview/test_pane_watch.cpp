// The video pane: stream addresses per device kind (read from the journal of
// stream-pull calls), refusals, stream reuse of busy sinks, talk in two steps,
// sound without a render, and PTZ command texts.
#include "liveview/video_wnd.h"

#include "controls/onvif/onvif_client.h"
#include "tests/liveview/liveview_test_util.h"
#include "res/strings.h"
#include "tests/peers/fake_onvif_camera.h"
#include "tests/support/stream_params.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace lvtest;

// One row of the address table: how a device is reached (visitMod), what kind it is, the
// resolution it asks for and its channel, against the driver call that must result.
struct UrlCase {
    int visitMod;
    int devType;
    const char* res;
    int channel;
    const char* call;   // journal name
    const char* expect; // URL, or the stream name for AddStreamEx
};
// googletest finds this overload by argument lookup and uses it to name a failing row; without it
// the struct would be printed as raw bytes.
inline void PrintTo(const UrlCase& c, std::ostream* os)
{
    *os << "mode " << c.visitMod << " type " << c.devType << " res '" << c.res << "' channel " << c.channel;
}

class PaneUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(PaneUrls, AddStreamArguments)
{
    const UrlCase& c = GetParam();
    Journal journal;
    Host host;
    Devices devs;
    DeviceInfo* d = devs.Add("Cam", "ID9", "127.0.0.1", 1, c.devType, c.visitMod, c.res);
    d->CurNVRChannel = c.channel;
    qelm::CopyBounded(d->DevSN, sizeof d->DevSN, "127.0.0.1");
    qelm::CopyBounded(d->p2pSvr, sizeof d->p2pSvr, "127.0.0.1");
    // The server list differs from the other addresses so that a p2p URL shows its parts: ID9
    // before the @, p2pSvr after it, the list behind the #.
    qelm::CopyBounded(d->p2pSvrList, sizeof d->p2pSvrList, "127.0.0.2");
    CWnd window;
    window.Create(nullptr, CRect(0, 0, 320, 240));
    CVideoWnd pane(&window, 0, 0);
    pane.Create(CVideoWnd::IDD, &window);
    pane.MoveVideoWnd(0, 0, 320, 240);

    ASSERT_EQ(pane.AddWatch(d, 0), 0);
    EXPECT_TRUE(pane.IsWatching());
    EXPECT_EQ(d->WatchFlag, 1);
    // Exactly "cif" counts as the sub-stream, type 0; other texts such as "D1", "x" or empty give
    // type 1.
    EXPECT_EQ(d->WatchStreamType, std::string(c.res) == "cif" ? 0 : 1);
    const auto calls = journal.Calls(c.call);
    ASSERT_EQ(calls.size(), 1u);
    if (std::string(c.call) == "StreamPullControl::AddStream") {
        EXPECT_EQ(calls[0][2], c.expect);
    } else {
        // AddStreamEx takes address, port and stream name as separate arguments, so the name is in
        // field 4 where AddStream has a whole URL in field 2.
        EXPECT_EQ(calls[0][2], "127.0.0.1");
        EXPECT_EQ(calls[0][3], "1");
        EXPECT_EQ(calls[0][4], c.expect);
    }
    EXPECT_NE(d->StreamId1, 0);
    EXPECT_EQ(pane.StopWatch(1), 0);
    EXPECT_EQ(d->StreamId1, 0);
    EXPECT_EQ(d->WatchFlag, 0);
    EXPECT_EQ(journal.Calls("StreamPullControl::DelStream").size(), 1u);
    // The first stop closed the stream and cleared the record; a second finds nothing watched and
    // says so with -1.
    EXPECT_EQ(pane.StopWatch(1), -1);
}

// Rows worth reading closely: type 4 in mode 1 gets its channel as a suffix (3 gives mpeg4-3), but
// in mode 0 channel 2 leaves no trace in h264-. In mode 3 type 4 asks for mpeg4cif even with an
// empty resolution, then appends the channel after the server list. Mode 2 passes a bare stream
// name, and its "x" row falls back to mpeg4.
INSTANTIATE_TEST_SUITE_P(
    ByModeAndType, PaneUrls,
    ::testing::Values(
        UrlCase{0, 1, "", 0, "StreamPullControl::AddStream", "rtsp://127.0.0.1:1/mpeg4"},
        UrlCase{0, 1, "cif", 0, "StreamPullControl::AddStream", "rtsp://127.0.0.1:1/mpeg4cif"},
        UrlCase{0, 0, "cif", 0, "StreamPullControl::AddStream", "rtsp://127.0.0.1:1/h264cif"},
        UrlCase{0, 0, "D1", 0, "StreamPullControl::AddStream", "rtsp://127.0.0.1:1/h264-D1"},
        UrlCase{0, 4, "", 2, "StreamPullControl::AddStream", "rtsp://127.0.0.1:1/h264-"},
        UrlCase{1, 4, "", 3, "StreamPullControl::AddStream", "dovra://127.0.0.1:1/mpeg4-3"},
        UrlCase{1, 4, "cif", 3, "StreamPullControl::AddStream", "dovra://127.0.0.1:1/mpeg4cif-3"},
        UrlCase{1, 1, "cif", 0, "StreamPullControl::AddStream", "dovra://127.0.0.1:1/mpeg4cif"},
        UrlCase{1, 0, "", 0, "StreamPullControl::AddStream", "dovra://127.0.0.1:1/h264-"},
        UrlCase{1, 0, "cif", 0, "StreamPullControl::AddStream", "dovra://127.0.0.1:1/h264cif"},
        UrlCase{2, 1, "cif", 0, "StreamPullControl::AddStreamEx", "mpeg4cif"},
        UrlCase{2, 1, "", 0, "StreamPullControl::AddStreamEx", "mpeg4"},
        UrlCase{2, 0, "x", 0, "StreamPullControl::AddStreamEx", "mpeg4"},
        UrlCase{2, 4, "cif", 0, "StreamPullControl::AddStreamEx", "mpeg4cif"},
        UrlCase{3, 4, "", 2, "StreamPullControl::AddStream", "p2p://ID9@127.0.0.1/mpeg4cif#127.0.0.2-2"},
        UrlCase{3, 1, "", 0, "StreamPullControl::AddStream", "p2p://ID9@127.0.0.1/mpeg4#127.0.0.2"},
        UrlCase{3, 1, "cif", 0, "StreamPullControl::AddStream", "p2p://ID9@127.0.0.1/mpeg4cif#127.0.0.2"}));

// Two panes side by side in one 640-wide window, with real sinks on the device records and a
// journal that lists the driver calls made.
class PaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.Create(nullptr, CRect(0, 0, 640, 240));
        for (int i = 0; i < 2; ++i) {
            panes[i] = std::make_unique<CVideoWnd>(&window, 0, 0);
            panes[i]->Create(CVideoWnd::IDD, &window);
            panes[i]->SetWndIndex(i);
            panes[i]->MoveVideoWnd(i * 320, 0, 320, 240);
        }
    }
    void TearDown() override
    {
        // Watches end before the records and their sinks go. A slot may be null because a test can
        // destroy its pane early.
        for (auto& p : panes)
            if (p)
                p->StopWatch(0);
        devs.Clear();
    }
    Journal journal;
    Host host;
    Devices devs;
    CWnd window;
    std::unique_ptr<CVideoWnd> panes[2];
};

TEST_F(PaneTest, RecordNotInTheListIsRefused)
{
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0);
    DeviceInfo stranger = *d;
    // Only the name differs from the listed record, and that is enough for the pane to treat it as
    // unknown.
    qelm::CopyBounded(stranger.DevName, sizeof stranger.DevName, "Gone");
    EXPECT_EQ(panes[0]->AddWatch(&stranger, 0), -1);
    EXPECT_FALSE(panes[0]->IsWatching());
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
    // A record without its sinks is refused too.
    stranger = *d;
    // This copy has the listed name again, so the missing sink alone is what causes the refusal.
    stranger.pRtspEvent2 = nullptr;
    EXPECT_EQ(panes[0]->AddWatch(&stranger, 0), -1);
}

TEST_F(PaneTest, BothSinksBusyClosesTheFirstStreamBeforeReusingIt)
{
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0, "");
    const int32_t a = devs.pull.AddStream("rtsp://127.0.0.1:1/mpeg4cif", "", "", 1);
    const int32_t b = devs.pull.AddStream("rtsp://127.0.0.1:1/mpeg4cif", "", "", 1);
    // Both sinks carry the sub-stream while the record asks for the main one, so neither stream
    // can be shared and one must give way.
    d->pRtspEvent1->SetStreamInfo(a, 0, 0, 0);
    d->pRtspEvent2->SetStreamInfo(b, 0, 0, 0);
    d->StreamId1 = a;
    d->StreamId2 = b;
    // Drops the two AddStream calls made for the set-up, so the counts below belong to AddWatch
    // alone.
    journal.Reset();
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    const auto del = journal.Calls("StreamPullControl::DelStream");
    ASSERT_EQ(del.size(), 1u);
    // With nothing recording, the first sink is the one freed; the second keeps its stream
    // untouched.
    EXPECT_EQ(del[0][2], std::to_string(a));
    const auto add = journal.Calls("StreamPullControl::AddStream");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0][2], "rtsp://127.0.0.1:1/mpeg4");
    EXPECT_NE(d->StreamId1, a);
    EXPECT_EQ(d->pRtspEvent1->GetStreamId(), d->StreamId1);
    EXPECT_EQ(d->pRtspEvent2->GetStreamId(), b);
}

// Both sinks busy with streams of the wrong kind, and one or both of them
// recording (a plan's recording, a manual one): a pane never closes a stream
// that records; with both recording it opens nothing.
TEST_F(PaneTest, BothSinksBusyNeverCloseAStreamThatRecords)
{
    // The choice traced by the cases: sink 1 gives way if it is not recording, otherwise sink 2,
    // and if both record nothing is opened.
    enum Rec { kNone, kPlan, kManual };
    struct Case {
        const char* name;
        Rec first, second;
        int closed;   // the sink whose stream is closed for the pane's: 1, 2, or 0 none
    } cases[] = {
        {"first records a plan", kPlan, kNone, 2},
        {"first records by hand", kManual, kNone, 2},
        {"second records", kNone, kPlan, 1},
        {"both record", kPlan, kManual, 0},
    };
    QTemporaryDir folder;
    const std::string dir = folder.path().toStdString() + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0, "");
        CRtspEvents* sinks[2] = {d->pRtspEvent1, d->pRtspEvent2};
        int32_t ids[2];
        for (int i = 0; i < 2; ++i) {
            ids[i] = devs.pull.AddStream("rtsp://127.0.0.1:1/mpeg4cif", "", "", 1);
            sinks[i]->SetStreamInfo(ids[i], 0, 0, 0);
            (i == 0 ? d->StreamId1 : d->StreamId2) = ids[i];
            // Delivers stream parameters by hand, since no camera is there to send them, before a
            // recording is started on the sink.
            const StreamMediaParam params = qelmtest::H264Params();
            sinks[i]->MediaRecv(ids[i], StreamPullControl::kMediaTypeParams, &params, 0);
            const Rec rec = i == 0 ? c.first : c.second;
            if (rec == kPlan) {
                sinks[i]->SetRecordAudio(0);
                ASSERT_GT(sinks[i]->StartRecord(ids[i], 3600, 60, dir.c_str(), 0, 0), 0);
            } else if (rec == kManual) {
                ASSERT_GT(sinks[i]->StartManualRecord(dir.c_str()), 0);
            }
        }
        journal.Reset();
        // For example, with sink 1 recording a plan, closed is 2: AddWatch returns 0 and the one
        // DelStream names ids[1]. With both recording, AddWatch returns -1 and no stream is opened
        // or closed.
        EXPECT_EQ(panes[0]->AddWatch(d, 0), c.closed ? 0 : -1);
        const auto del = journal.Calls("StreamPullControl::DelStream");
        if (c.closed) {
            ASSERT_EQ(del.size(), 1u);
            EXPECT_EQ(del[0][2], std::to_string(ids[c.closed - 1]));
            EXPECT_EQ(journal.Calls("StreamPullControl::AddStream").size(), 1u);
        } else {
            EXPECT_TRUE(del.empty());
            EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
        }
        // A sink whose stream was not closed must keep its id both in itself and on the record;
        // with closed 0 that check covers both sinks.
        for (int i = 0; i < 2; ++i)
            if (i + 1 != c.closed) {
                EXPECT_EQ(sinks[i]->GetStreamId(), ids[i]) << "sink " << i + 1;
                EXPECT_EQ((i == 0 ? d->StreamId1 : d->StreamId2), ids[i]) << "sink " << i + 1;
            }
        // The pane leaves first, then the recordings end, then the records go; d and sinks are not
        // used after Clear, and the next round adds a new device.
        panes[0]->StopWatch(0);
        for (CRtspEvents* s : sinks) {
            s->StopRecord();
            s->StopManualRecord();
        }
        devs.Clear();
    }
}

TEST_F(PaneTest, LeavingAStreamAnAlarmPaneStillShowsKeepsItsIdOnTheRecord)
{
    // The pane's stream stands on either sink: a sub-stream already on the
    // first sink sends the main stream to the second.
    struct Case {
        const char* name;
        // Decides which sink the pane's main stream lands on: false gives the first, true puts a
        // sub-stream there beforehand and pushes it to the second.
        bool firstSinkBusy;
        std::function<void(CVideoWnd&)> leave;
    };
    const Case cases[] = {
        {"stop, first sink", false, [](CVideoWnd& p) { EXPECT_EQ(p.StopWatch(1), 0); }},
        {"stop, second sink", true, [](CVideoWnd& p) { EXPECT_EQ(p.StopWatch(1), 0); }},
        {"clear, first sink", false, [](CVideoWnd& p) { EXPECT_EQ(p.ClearWatchInfo(), 0); }},
        {"clear, second sink", true, [](CVideoWnd& p) { EXPECT_EQ(p.ClearWatchInfo(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0, "");
        if (c.firstSinkBusy) {
            d->StreamId1 = devs.pull.AddStream("rtsp://127.0.0.1:1/mpeg4cif", "", "", 1);
            d->pRtspEvent1->SetStreamInfo(d->StreamId1, 0, 0, 0);
        }
        // The constructor's 1 makes this an alarm pane; the grid panes of the fixture pass 0.
        CVideoWnd alarm(&window, 1, 0);
        alarm.Create(CVideoWnd::IDD, &window);
        alarm.MoveVideoWnd(0, 0, 320, 240);
        // The order matters: the grid pane opens the stream, then the alarm pane joins it through
        // the sink's alarm render slot, which is what keeps the stream alive later.
        ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
        CRtspEvents* shown = c.firstSinkBusy ? d->pRtspEvent2 : d->pRtspEvent1;
        const int32_t id = shown->GetStreamId();
        ASSERT_NE(id, 0);
        ASSERT_EQ(alarm.AddWatch(d, 0), 0);
        ASSERT_NE(shown->GetAlarmRender(), nullptr);
        journal.Reset();

        c.leave(*panes[0]);
        EXPECT_TRUE(journal.Calls("StreamPullControl::DelStream").empty());
        EXPECT_EQ(shown->GetStreamId(), id);
        EXPECT_EQ(c.firstSinkBusy ? d->StreamId2 : d->StreamId1, id) << "the stream runs on for the alarm pane";
        EXPECT_EQ(d->WatchFlag, 1);
        // Stopped before the records go, since the alarm pane itself lives until the end of the
        // round.
        alarm.StopWatch(0);
        devs.Clear();
    }
}

// An alarm pane lets the stream it shows go when it stops, clears, or is given
// another device, whether it opened the stream itself or took it over from a
// grid pane that has stopped since; a recording on that stream goes on.
TEST_F(PaneTest, AnAlarmPaneLeavesItsStreamToARecordingAndElseClosesIt)
{
    using Leave = std::function<void(CVideoWnd&, DeviceInfo*)>;
    const Leave stop = [](CVideoWnd& p, DeviceInfo*) { EXPECT_EQ(p.StopWatch(1), 0); };
    const Leave clear = [](CVideoWnd& p, DeviceInfo*) { EXPECT_EQ(p.ClearWatchInfo(), 0); };
    const Leave other = [](CVideoWnd& p, DeviceInfo* o) { EXPECT_EQ(p.AddWatch(o, 0), 0); };
    const std::pair<const char*, Leave> leaves[] = {{"stop", stop}, {"clear", clear}, {"another device", other}};
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Twelve rounds: two origins of the stream, with and without a recording, times three ways to
    // leave.
    for (const bool takenOver : {false, true})
        for (const bool recording : {false, true})
            for (const auto& [name, leave] : leaves) {
                SCOPED_TRACE(std::string(name) + (takenOver ? ", taken over" : ", own stream") +
                             (recording ? ", recording" : ""));
                DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0, "");
                DeviceInfo* o = devs.Add("Other", "ID2", "127.0.0.2", 1, 1, 0, "");
                CVideoWnd alarm(&window, 1, 0);
                alarm.Create(CVideoWnd::IDD, &window);
                alarm.MoveVideoWnd(0, 0, 320, 240);
                if (takenOver) {
                    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
                }
                ASSERT_EQ(alarm.AddWatch(d, 0), 0);
                if (takenOver) {
                    ASSERT_EQ(panes[0]->StopWatch(1), 0);
                }
                CRtspEvents* shown = d->pRtspEvent1;
                const int32_t id = shown->GetStreamId();
                ASSERT_NE(id, 0);
                if (takenOver) {
                    ASSERT_NE(shown->GetAlarmRender(), nullptr);
                } else {
                    // An alarm pane that opened the stream itself shows up through IsRenderMedia,
                    // while one that joined a running stream is found in the alarm slot.
                    ASSERT_EQ(shown->IsRenderMedia(), 1);
                }
                if (recording) {
                    // The parameters a camera's stream would bring, then a recording on them.
                    StreamMediaParam params{};
                    memcpy(params.marker, kStreamMediaMarker, sizeof kStreamMediaMarker);
                    params.hasVideo = 1;
                    qelm::CopyBounded(params.video.codecName, sizeof params.video.codecName, "H264");
                    params.video.width = 320;
                    params.video.height = 240;
                    params.video.frameRate = 25;
                    shown->MediaRecv(id, StreamPullControl::kMediaTypeParams, &params, 0);
                    ASSERT_GT(shown->StartRecord(id, 3600, 60, folder.path().toUtf8().constData(), 1, 0), 0);
                }
                journal.Reset();

                leave(alarm, o);
                EXPECT_EQ(shown->GetAlarmRender(), nullptr);
                EXPECT_EQ(shown->IsRenderMedia(), 0);
                EXPECT_EQ(d->WatchFlag, 0) << "nothing shows the device";
                const auto del = journal.Calls("StreamPullControl::DelStream");
                if (recording) {
                    EXPECT_TRUE(del.empty()) << "the recording keeps its stream";
                    // The record keeps the stream id while WatchFlag is already 0: having a stream
                    // and being watched are tracked apart, and the recording still uses that
                    // stream.
                    EXPECT_EQ(d->StreamId1, id);
                    EXPECT_EQ(shown->IsRecording(), 1);
                    shown->StopRecord();
                } else {
                    ASSERT_EQ(del.size(), 1u);
                    EXPECT_EQ(del[0][2], std::to_string(id));
                    EXPECT_EQ(d->StreamId1, 0);
                }
                // In the last way of leaving the pane now watches the other device, so it has to
                // stop before both records go.
                alarm.StopWatch(0);
                devs.Clear();
            }
}

TEST_F(PaneTest, AFailedOpenLeavesNoStreamIdAndNoWatch)
{
    // A driver without its control answers -1 for every stream.
    CRtspPullCtrl dead;
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0);
    // The sinks made by Add are replaced by ones bound to the dead driver, so the failure comes
    // from opening the stream and not from an earlier refusal.
    delete d->pRtspEvent1;
    delete d->pRtspEvent2;
    d->pRtspEvent1 = new CRtspEvents(nullptr, &dead);
    d->pRtspEvent2 = new CRtspEvents(nullptr, &dead);
    EXPECT_EQ(panes[0]->AddWatch(d, 0), -1);
    EXPECT_FALSE(panes[0]->IsWatching());
    EXPECT_EQ(d->StreamId1, 0);
    // The driver's -1 must not be stored as an id: 0 stands for no stream, on the record and on
    // the sink alike.
    EXPECT_EQ(d->pRtspEvent1->GetStreamId(), 0);
    EXPECT_EQ(d->WatchFlag, 0);
}

TEST_F(PaneTest, AddressesThatDoNotFitAreRefused)
{
    DeviceInfo* p2p = devs.Add("P2P", "ID2", "127.0.0.1", 1, 1, 3);
    // Long server texts make the p2p address, which holds both of them, too big for the pane.
    std::string list(1400, 'l'), svr(700, 's');
    qelm::CopyBounded(p2p->p2pSvrList, sizeof p2p->p2pSvrList, list);
    qelm::CopyBounded(p2p->p2pSvr, sizeof p2p->p2pSvr, svr);
    EXPECT_EQ(panes[0]->AddWatch(p2p, 0), -1);
    DeviceInfo* named = devs.Add("Named", "ID3", "127.0.0.1", 1, 1, 2, "toolong");
    qelm::CopyBounded(named->DevSN, sizeof named->DevSN, "127.0.0.1");
    // In mode 2 the "x" row of the address table still opened as mpeg4; this longer resolution is
    // refused instead.
    EXPECT_EQ(panes[1]->AddWatch(named, 0), -1);
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStreamEx").empty());
    EXPECT_EQ(p2p->pRtspEvent1->GetStreamId(), 0);
}

TEST_F(PaneTest, OnvifCameraWithoutProfileIsQueriedAgain)
{
    DeviceInfo* d = devs.Add("Onvif", "ID4", "127.0.0.1", 1, 1, 0, "cif");
    d->OnvifDev = 1;
    qelm::CopyBounded(d->OnvifSerAddr, sizeof d->OnvifSerAddr, "http://127.0.0.1:1/onvif/device_service");
    // Nothing answers there: the pane asks, then gives up without a stream.
    EXPECT_EQ(panes[0]->AddWatch(d, 0), 0);
    // AddWatch returned 0 because a query was started, not because a stream was opened; the
    // failure shows once connecting ends.
    ASSERT_TRUE(WaitFor([&] { return !panes[0]->IsConnecting(); }, 30000));
    EXPECT_FALSE(panes[0]->IsWatching());
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
    EXPECT_EQ(d->WatchFlag, 0);
    // One profile with an address: "cif" opens profile 0, with no query.
    d->OnvifInfo.ProfileCount = 1;
    qelm::CopyBounded(d->OnvifInfo.Profiles[0].StreamUri, sizeof d->OnvifInfo.Profiles[0].StreamUri,
                      "rtsp://127.0.0.1:1/onvif0");
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    // With a profile at hand the open is finished when AddWatch returns, so there is no connecting
    // state to wait for.
    EXPECT_FALSE(panes[0]->IsConnecting());
    const auto add = journal.Calls("StreamPullControl::AddStream");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0][2], "rtsp://127.0.0.1:1/onvif0");
}

// A slow camera: its stream addresses are asked for off the UI thread. The
// camera holds every GetStreamUri until the test releases it, so a pane that
// waited for it could not return from AddWatch while it is held.
class PaneSlowOnvif : public PaneTest {
protected:
    void SetUp() override
    {
        PaneTest::SetUp();
        // The hold is set before the server starts, so that the first request to arrive is already
        // caught.
        cam.Hold("GetStreamUri");
        cam.Start();
        d = devs.Add("Slow", "ID5", "127.0.0.1", 1, 1, 0, "");
        d->OnvifDev = 1;
        qelm::CopyBounded(d->OnvifSerAddr, sizeof d->OnvifSerAddr, cam.DeviceUrl());
        qelm::CopyBounded(d->LoginName, sizeof d->LoginName, "admin");
        qelm::CopyBounded(d->LoginPsw, sizeof d->LoginPsw, "secret");
    }
    void TearDown() override
    {
        // A test that stopped early may have left its query waiting on the camera; releasing it
        // first lets the query end before panes, records and server go.
        cam.Release();
        PaneTest::TearDown();
        cam.Stop();
    }
    // Waits until the pane's query has reached the held request.
    void WaitHeld() { ASSERT_TRUE(WaitFor([&] { return cam.Count("GetStreamUri") >= 1; }, 30000)); }
    fakeonvif::Camera cam;
    DeviceInfo* d = nullptr;
};

TEST_F(PaneSlowOnvif, PaneConnectsWhileTheCameraIsSlowAndOpensOnItsAnswer)
{
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    // A timeout in here is reported but does not end the test, as a fatal assertion returns just
    // from the function it stands in.
    WaitHeld();
    // Still held: the UI thread is free and the pane says it is connecting.
    EXPECT_TRUE(panes[0]->IsConnecting());
    // A connecting pane already counts as watching and taken, so that its place is not treated as
    // free while the answer is pending.
    EXPECT_TRUE(panes[0]->IsWatching());
    EXPECT_FALSE(panes[0]->IsFree());
    EXPECT_STREQ(panes[0]->DevCopy().DevName, "Slow");
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
    auto* label = panes[0]->GetRenderArea()->findChild<QLabel*>();
    ASSERT_TRUE(label);
    // isVisibleTo asks whether the label would show once its pane does, so the check holds even if
    // the window is not on screen.
    EXPECT_TRUE(label->isVisibleTo(panes[0].get()));
    EXPECT_EQ(label->text().toStdString(), LoadResString(1710));
    // Pictures of the connecting pane, for looking at.
    if (const char* dir = std::getenv("QELM2_PICTURES"))
        for (const QSize size : {QSize(1920, 1080), QSize(1024, 768)}) {
            // Runs when QELM2_PICTURES is set, naming the target folder; the label has to fill the
            // render area at either size.
            window.resize(size);
            panes[0]->MoveVideoWnd(0, 0, size.width(), size.height());
            EXPECT_EQ(label->size(), panes[0]->GetRenderArea()->size());
            panes[0]->grab().save(QString("%1/pane-connecting-%2x%3.png").arg(dir).arg(size.width()).arg(size.height()));
        }
    cam.Release();
    ASSERT_TRUE(WaitFor([&] { return !panes[0]->IsConnecting(); }, 30000));
    EXPECT_FALSE(label->isVisibleTo(panes[0].get()));
    const auto add = journal.Calls("StreamPullControl::AddStream");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0][2], "rtsp://127.0.0.1:8554/Profile_1");
    EXPECT_TRUE(panes[0]->IsWatching());
    EXPECT_EQ(d->WatchFlag, 1);
    EXPECT_EQ(d->OnvifInfo.ProfileCount, 2) << "the answer is kept for the next open";
    EXPECT_NE(d->StreamId1, 0);
}

TEST_F(PaneSlowOnvif, AnswerAfterAStopOrAnotherWatchIsDropped)
{
    struct Case {
        const char* name;
        std::function<void(CVideoWnd&)> leave;
    };
    DeviceInfo* other = devs.Add("Plain", "ID6", "127.0.0.1", 1, 1, 0, "");
    const Case cases[] = {
        {"stop", [](CVideoWnd& p) { EXPECT_EQ(p.StopWatch(1), 0); }},
        {"clear", [](CVideoWnd& p) { EXPECT_EQ(p.ClearWatchInfo(), 0); }},
        {"another device", [&](CVideoWnd& p) { EXPECT_EQ(p.AddWatch(other, 0), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.Reset();
        cam.Clear();
        // The last round released the camera, so the hold is set anew for each way of leaving.
        cam.Hold("GetStreamUri");
        ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
        WaitHeld();
        c.leave(*panes[0]);
        EXPECT_FALSE(panes[0]->IsConnecting());
        cam.Release();
        // The stale answer arrives and changes nothing.
        ASSERT_TRUE(WaitFor([&] { return !journal.Calls("OVF_GetDevInfo").empty(); }, 30000));
        // The journal entry shows that the query is through; pumping gives its answer time to
        // reach the UI thread, where it must be dropped.
        Pump(200);
        for (const auto& call : journal.Calls("StreamPullControl::AddStream"))
            EXPECT_EQ(call[2].find("8554"), std::string::npos) << call[2];
        EXPECT_EQ(d->WatchFlag, 0);
        EXPECT_EQ(d->StreamId1, 0);
        // After the third way the pane still watches the plain device; this lets the next round
        // start from a free pane.
        panes[0]->StopWatch(0);
    }
}

TEST_F(PaneSlowOnvif, PaneClosedWhileItsQueryRunsFreesTheAnswer)
{
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    WaitHeld();
    // The program's close cancels ONVIF calls first, then the panes go.
    qelm::onvif::CancelCalls();
    panes[0].reset();
    // The pane was destroyed with its query outstanding. Calls are resumed right after, because
    // CancelCalls is tied to no pane or device and would otherwise reach into later tests.
    qelm::onvif::ResumeCalls();
    Pump(100);
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
    EXPECT_EQ(d->WatchFlag, 0);
}

TEST_F(PaneTest, TalkWaitsForTheDeviceAnswer)
{
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0);
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    CVideoWnd& p = *panes[0];
    // Talk is a two-step state: ToggleSpeak sends the request and marks it pending, SetSpeakStatus
    // brings the device's answer and turns the mark into on or off.
    p.ToggleSpeak();
    EXPECT_TRUE(p.IsTalkPending());
    EXPECT_FALSE(p.IsTalkOn());
    p.SetSpeakStatus(1);
    EXPECT_TRUE(p.IsTalkOn());
    EXPECT_FALSE(p.IsTalkPending());
    // Stop: pending and sound clear at once, talk stays on until the answer.
    p.ToggleSpeak();
    EXPECT_TRUE(p.IsTalkOn());
    EXPECT_FALSE(p.IsTalkPending());
    EXPECT_FALSE(p.IsSoundOn());
    p.SetSpeakStatus(0);
    EXPECT_FALSE(p.IsTalkOn());
    EXPECT_EQ(journal.Calls("CAuxPtzCtrl::Speak").size(), 2u);
}

TEST_F(PaneTest, SoundWithoutARenderSucceedsAndClears)
{
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0);
    EXPECT_EQ(panes[0]->OpenSound(), -1);
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    // Opening sound on a sink whose player does not exist yet fails.
    EXPECT_EQ(panes[0]->OpenSound(), -1);
    // After the failure the mark must stay off, or the next call would be taken as switching sound
    // off.
    EXPECT_FALSE(panes[0]->IsSoundOn());
    // With no rendering sink at all the pane only keeps its mark.
    d->pRtspEvent1->CloseAllDecoder();
    EXPECT_EQ(panes[0]->OpenSound(), 0);
    EXPECT_TRUE(panes[0]->IsSoundOn());
    EXPECT_EQ(panes[0]->OpenSound(), 0);
    // OpenSound toggles: the second call succeeds as well and takes the mark back.
    EXPECT_FALSE(panes[0]->IsSoundOn());
}

TEST_F(PaneTest, StreamSwitchesAndRefusals)
{
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, 1, 0, "");
    DeviceInfo* dvs = devs.Add("Dvs", "ID2", "127.0.0.1", 1, 0, 0, "");
    ASSERT_EQ(panes[0]->AddWatch(d, 0), 0);
    ASSERT_EQ(panes[1]->AddWatch(dvs, 0), 0);
    EXPECT_EQ(panes[1]->SwitchCifD1(), -1);
    EXPECT_EQ(panes[0]->SwitchCifD1(), 0);
    EXPECT_STREQ(panes[0]->DevCopy().Resolution, "cif");
    EXPECT_EQ(panes[0]->AutoSwitchAllowed(), 0);
    EXPECT_EQ(panes[0]->SwitchCifD1(), 0);
    EXPECT_STREQ(panes[0]->DevCopy().Resolution, "");
    const auto add = journal.Calls("StreamPullControl::AddStream");
    // Two opens from the first watches and two from the switches, so entries 2 and 3 are the
    // switches in order.
    ASSERT_EQ(add.size(), 4u);
    EXPECT_EQ(add[2][2], "rtsp://127.0.0.1:1/mpeg4cif");
    EXPECT_EQ(add[3][2], "rtsp://127.0.0.1:1/mpeg4");
    // The old stream of each switch was closed first.
    EXPECT_EQ(journal.Calls("StreamPullControl::DelStream").size(), 2u);
    d->nPltDev = 1;
    panes[0]->DevCopy().nPltDev = 1;
    EXPECT_EQ(panes[0]->ZoomSwitchMainStream(), 0);
    EXPECT_EQ(panes[0]->ZoomSwitched(), 0);
}

struct PtzCase {
    int devType;
    int channel;
    const char* expect;
};
inline void PrintTo(const PtzCase& c, std::ostream* os)
{
    *os << "type " << c.devType << " channel " << c.channel;
}

class PanePtz : public ::testing::TestWithParam<PtzCase> {};

TEST_P(PanePtz, CommandText)
{
    const PtzCase& c = GetParam();
    Journal journal;
    Host host;
    Devices devs;
    DeviceInfo* d = devs.Add("Cam", "ID1", "127.0.0.1", 1, c.devType, 1);
    d->CurNVRChannel = c.channel;
    CWnd window;
    window.Create(nullptr, CRect(0, 0, 320, 240));
    CVideoWnd pane(&window, 0, 0);
    pane.Create(CVideoWnd::IDD, &window);
    EXPECT_EQ(pane.SendPtzCmd("<xml>\n<cmd>up</cmd>\n</xml>"), -1);   // not watching
    ASSERT_EQ(pane.AddWatch(d, 0), 0);
    pane.SendPtzCmd("<xml>\n<cmd>up</cmd>\n</xml>");
    const auto calls = journal.Calls("CAuxPtzCtrl::PtzControl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][3], c.expect);
    pane.StopWatch(0);
}

// The record counts channels from 1 and the command from 0, so channel 1 is sent as 0 and channel
// 4 as 3. The type 1 device gets the command without the prefix.
INSTANTIATE_TEST_SUITE_P(ChannelPrefix, PanePtz,
                         ::testing::Values(PtzCase{4, 1, "<channelid>0</channelid>\n<xml>\n<cmd>up</cmd>\n</xml>"},
                                           PtzCase{4, 4, "<channelid>3</channelid>\n<xml>\n<cmd>up</cmd>\n</xml>"},
                                           PtzCase{1, 0, "<xml>\n<cmd>up</cmd>\n</xml>"}));

TEST_F(PaneTest, PtzCommandLongerThanTheBufferIsRefused)
{
    DeviceInfo* nvr = devs.Add("Channel-1", "ID1", "127.0.0.1", 1, 4, 1);
    nvr->CurNVRChannel = 1;
    ASSERT_EQ(panes[0]->AddWatch(nvr, 0), 0);
    const std::string prefix = "<channelid>0</channelid>\n";
    // The buffer holds prefix, command and the closing zero. The prefix is 25 characters, so a
    // command of kPtzBufSize - 26 just fits, while one character more fills the buffer and leaves
    // no room for the zero.
    const std::string fits(CVideoWnd::kPtzBufSize - 1 - prefix.size(), 'x');
    const std::string over(CVideoWnd::kPtzBufSize - prefix.size(), 'x');
    panes[0]->SendPtzCmd(fits.c_str());
    EXPECT_EQ(panes[0]->SendPtzCmd(over.c_str()), -1);
    const auto calls = journal.Calls("CAuxPtzCtrl::PtzControl");
    ASSERT_EQ(calls.size(), 1u);
    // Just the fitting command went out, whole; the longer one was refused rather than cut short.
    EXPECT_EQ(calls[0][3], prefix + fits);
}

} // namespace
