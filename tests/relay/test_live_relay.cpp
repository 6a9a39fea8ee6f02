// Live video for remote clients, from the RTSP camera fixture on 127.0.0.1:
// one device stream feeds every client that asks for it, each with its own
// answer and counters; a close ends only its client's session, and the
// device stream only when nothing else uses it. Served for real, a session
// the transport refuses, or one never answered, ends with its viewer too.
#include "relay_test_util.h"

#include "controls/relaylib/ts_net_transport.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "relay/live_relay_session.h"
#include "tests/media/media_test_util.h"
#include "tests/media/rtsp_sink_test_util.h"

#include <map>

using namespace relaytest;

namespace {

class LiveRelayTest : public RelayServerTest {
public:
    void SetUp() override
    {
        RelayServerTest::SetUp();
        ASSERT_TRUE(camera.Running());
        rtspsinktest::EnableControls();
        ASSERT_TRUE(pull.CreateDispatch());
        CRtspEvents::ResetStatusFilter();
        sink1 = new CRtspEvents(nullptr, &pull);
        sink2 = new CRtspEvents(nullptr, &pull);
        DeviceInfo d = pbtest::Device("Cam", "Cam", 1, "127.0.0.1");
        d.Online = 1;
        d.VideoPort = camera.Port();
        d.pRtspEvent1 = sink1;
        d.pRtspEvent2 = sink2;
        row = lists.AddDevice(d);
    }
    void TearDown() override
    {
        for (CRtspEvents* s : {sink1, sink2}) {
            s->CloseLiveRelay();
            s->DeleteStream();
            delete s;
        }
        RelayServerTest::TearDown();
    }
    void Ask(UINT msg, int type, int peer, const char* addr = "127.0.0.1", int handle = 40)
    {
        auto* r = Record<TsVideoRequest>(addr);
        r->nStreamType = type;
        r->nPeer = peer;
        Deliver(msg, r, handle);
    }
    // Frames reported per live handle.
    std::map<std::string, int> FramesByHandle()
    {
        std::map<std::string, int> out;
        for (const auto& c : Calls("TS_ReportAVData"))
            ++out[c.at(0)];
        return out;
    }
    std::vector<std::string> Urls()
    {
        std::vector<std::string> out;
        for (const auto& c : Calls("StreamPullControl::AddStream"))
            out.push_back(c.at(0));
        return out;
    }

    rtspsinktest::RtspCamera camera;
    CRtspPullCtrl pull;
    CRtspEvents* sink1 = nullptr;
    CRtspEvents* sink2 = nullptr;
    DeviceInfo* row = nullptr;
};

// The program serving for real, with a remote client logged in to it.
class ServedLiveRelayTest : public LiveRelayTest {
public:
    void TearDown() override
    {
        served.End();
        Pump(50); // the ends the transport posted
        LiveRelayTest::TearDown();
    }
    // A video request or close of the camera's main stream.
    void Send(uint16_t kind)
    {
        TsVideoRequest r{};
        std::snprintf(r.szName, sizeof r.szName, "%s", Name("127.0.0.1").c_str());
        r.nStreamType = 1;
        r.nPeer = 5;
        served.Send(kind, r);
    }

    ServedRelay served;
};

} // namespace

// Two clients whose own login ids are equal (each client numbers its own
// logins): the close names the live stream by its handle.
TEST_F(LiveRelayTest, OneStreamFeedsEveryClientAndACloseEndsOnlyItsOwn)
{
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.Port()) + "/mpeg4";
    Ask(WM_TS_VIDEO_REQ, 1, 5);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportAVData") >= 10; }));
    const std::string first = FramesByHandle().begin()->first;
    Ask(WM_TS_VIDEO_REQ, 1, 5, "127.0.0.1", 41);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 2; }));
    EXPECT_EQ(Urls(), std::vector<std::string>{url}); // no second device stream
    EXPECT_EQ(LiveRelaySessionCount(sink1), 2);

    const auto answers = Calls("TS_RspDeviceVideo");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i].at(0), "0");
        EXPECT_EQ(answers[i].at(1), Name("127.0.0.1"));
        EXPECT_EQ(answers[i].at(2), "1");
        EXPECT_EQ(answers[i].at(4), "5");
        EXPECT_EQ(answers[i].at(5), std::to_string(40 + i));
        EXPECT_EQ(answers[i].at(6), "H264");
    }
    ASSERT_TRUE(WaitFor([&] { return FramesByHandle().size() == 2 && FramesByHandle().rbegin()->second >= 10; }));

    // Each client's video and audio counters run from 1 by one, on their own.
    std::map<std::string, std::vector<unsigned>> seqs, audio;
    for (const auto& c : Calls("TS_ReportAVData"))
        (c.at(4) == "0" ? seqs : audio)[c.at(0)].push_back(unsigned(std::stoul(c.at(7))));
    ASSERT_EQ(seqs.size(), 2u);
    for (const auto* kind : {&seqs, &audio})
        for (const auto& [handle, s] : *kind)
            for (size_t i = 0; i < s.size(); ++i)
                ASSERT_EQ(s[i], i + 1) << handle;

    // The first client leaves: the second is still fed, the stream stays.
    Ask(WM_TS_VIDEO_CLOSE, 1, 5, "127.0.0.1", std::stoi(first));
    EXPECT_EQ(LiveRelaySessionCount(sink1), 1);
    EXPECT_NE(row->StreamId1, 0);
    const auto closes = Calls("TS_CloseDeviceVideo");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].at(0), first);
    ClearJournal();
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportAVData") >= 5; }));
    const auto fed = FramesByHandle();
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_NE(fed.begin()->first, closes[0].at(0)); // the other client's session

    // The last one leaves: nobody watches here, so the device stream closes.
    Ask(WM_TS_VIDEO_CLOSE, 1, 5, "127.0.0.1", std::stoi(fed.begin()->first));
    EXPECT_EQ(LiveRelaySessionCount(sink1), 0);
    EXPECT_EQ(row->StreamId1, 0);
    EXPECT_EQ(sink1->GetStreamId(), 0);
}

TEST_F(LiveRelayTest, SubStreamRequestOpensTheCifStreamAndAPaneKeepsItOpen)
{
    row->WatchFlag = 1; // a pane shows the camera here
    Ask(WM_TS_VIDEO_REQ, 0, 5);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportAVData") >= 3; }));
    EXPECT_EQ(Urls(), std::vector<std::string>{"rtsp://127.0.0.1:" + std::to_string(camera.Port()) + "/mpeg4cif"});
    EXPECT_STREQ(row->Resolution, "cif"); // local panes follow
    Ask(WM_TS_VIDEO_CLOSE, 0, 5, "127.0.0.1", std::stoi(FramesByHandle().begin()->first));
    EXPECT_EQ(LiveRelaySessionCount(sink1), 0);
    EXPECT_NE(sink1->GetStreamId(), 0);
    EXPECT_EQ(Count("TS_CloseDeviceVideo"), 1u);
}

// A relay never ends a stream that records: not when its last client
// leaves a stream nobody watches, and not for a request of the other stream
// kind while both sinks are busy; a request that finds both recording is
// refused instead.
TEST_F(LiveRelayTest, ARelayNeverEndsAStreamThatRecords)
{
    mp4test::TempDir dir;
    Ask(WM_TS_VIDEO_REQ, 1, 5);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportAVData") >= 3; }));
    const std::string mainLive = FramesByHandle().begin()->first;
    const int32_t mainId = sink1->GetStreamId();
    ASSERT_GT(sink1->StartRecord(mainId, 3600, 3600, dir.path().c_str(), 1, 0), 0);

    // The second sink busy with the main stream too, and recording it.
    const int32_t otherId =
        pull.AddStream(("rtsp://127.0.0.1:" + std::to_string(camera.Port()) + "/mpeg4").c_str(), "", "", 1);
    ASSERT_GT(otherId, 0);
    row->StreamId2 = otherId;
    sink2->SetStreamInfo(otherId, 1, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return sink2->GetVideoParam().width != 0; }));
    ASSERT_GT(sink2->StartManualRecord((dir.path() + "/").c_str()), 0);

    Ask(WM_TS_VIDEO_REQ, 0, 6);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 2; }));
    EXPECT_EQ(Calls("TS_RspDeviceVideo").back().at(0), "1");
    EXPECT_EQ(sink1->GetStreamId(), mainId);
    EXPECT_EQ(sink2->GetStreamId(), otherId);

    // The manual recording ends: the sub stream takes that sink.
    sink2->StopManualRecord();
    Ask(WM_TS_VIDEO_REQ, 0, 6);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 3; }));
    EXPECT_EQ(Calls("TS_RspDeviceVideo").back().at(0), "0");
    EXPECT_EQ(sink2->GetStreamType(), 0);
    EXPECT_EQ(sink1->GetStreamId(), mainId);

    // The main stream's client leaves; nobody watches it, the plan records it.
    Ask(WM_TS_VIDEO_CLOSE, 1, 5, "127.0.0.1", std::stoi(mainLive));
    EXPECT_EQ(LiveRelaySessionCount(sink1), 0);
    EXPECT_EQ(sink1->GetStreamId(), mainId);
    EXPECT_EQ(row->StreamId1, mainId);
    EXPECT_EQ(sink1->IsRecording(), 1);
    const int32_t written = sink1->GetMp4VideoFrames();
    EXPECT_TRUE(WaitFor([&] { return sink1->GetMp4VideoFrames() >= written + 10; }));
    sink1->StopRecord();
}

TEST_F(LiveRelayTest, RequestsThatCannotBeServedGetOneRefusal)
{
    DeviceInfo off = pbtest::Device("Off", "Off", 1, "127.0.0.2");
    off.pRtspEvent1 = sink1;
    off.pRtspEvent2 = sink2;
    lists.AddDevice(off); // offline
    DeviceInfo bare = pbtest::Device("Bare", "Bare", 1, "127.0.0.3");
    bare.Online = 1;
    lists.AddDevice(bare); // no sinks
    Ask(WM_TS_VIDEO_REQ, 1, 5, "127.0.0.2");
    Ask(WM_TS_VIDEO_REQ, 1, 5, "127.0.0.3");
    Ask(WM_TS_VIDEO_REQ, 1, 5, "127.0.0.9");
    auto* foreign = qelm::ts::NewRecord<TsVideoRequest>();
    std::strcpy(foreign->szName, "02-00-00-00-00-99:127.0.0.1");
    Deliver(WM_TS_VIDEO_REQ, foreign, 40);
    const auto answers = Calls("TS_RspDeviceVideo");
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.at(0), "1");
        EXPECT_EQ(a.at(6), "");
        EXPECT_EQ(a.at(7), "");
    }
    EXPECT_TRUE(Urls().empty());
}

TEST_F(LiveRelayTest, StoppingTheServiceEndsEveryRelay)
{
    Ask(WM_TS_VIDEO_REQ, 1, 5);
    Ask(WM_TS_VIDEO_REQ, 0, 6);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 2; }));
    EXPECT_EQ(Urls().size(), 2u); // main on the first sink, sub on the second
    CloseAllLiveRelays();
    EXPECT_EQ(Count("TS_CloseDeviceVideo"), 2u);
    EXPECT_EQ(sink1->GetStreamId(), 0);
    EXPECT_EQ(sink2->GetStreamId(), 0);
    EXPECT_EQ(row->StreamId1 + row->StreamId2, 0);
}

// The transport refuses an answer over its channel count (the viewer gets
// nResult 1): the refused session leaves its sink at once and sends no
// frame, and the device stream ends with the other viewer's close.
TEST_F(ServedLiveRelayTest, AnAnswerRefusedOverTheChannelCountEndsItsSession)
{
    served.Serve(1);
    Send(qelm::ts::net::kVideoReq);
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 1 && Count("TS_ReportAVData") >= 3; }));
    Send(qelm::ts::net::kVideoReq); // the same camera again: past the one channel
    ASSERT_TRUE(WaitFor([&] { return Count("TS_RspDeviceVideo") == 2; }));
    EXPECT_TRUE(WaitFor([&] { return LiveRelaySessionCount(sink1) == 1; })) << "the refused session is left";
    ClearJournal();
    ASSERT_TRUE(WaitFor([&] { return Count("TS_ReportAVData") >= 10; }));
    const auto fed = FramesByHandle();
    EXPECT_EQ(fed.count("0"), 0u) << "frames of the refused session went to the library";

    Send(qelm::ts::net::kVideoClose);
    EXPECT_TRUE(WaitFor([&] { return LiveRelaySessionCount(sink1) == 0 && sink1->GetStreamId() == 0; }))
        << "the device stream outlives its last viewer";
    EXPECT_EQ(row->StreamId1, 0);
}

// A camera that never gives its parameters: the session is never answered,
// and its viewer's close, or its lost connection, ends it and the device
// stream all the same.
TEST_F(ServedLiveRelayTest, AnUnansweredSessionEndsWithItsViewer)
{
    qelmtest::SilentServer silent;
    ASSERT_GT(silent.port, 0);
    row->VideoPort = silent.port;
    served.Serve(8);
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "lost");
        if (!served.login)
            served.LogIn();
        Send(qelm::ts::net::kVideoReq);
        ASSERT_TRUE(WaitFor([&] { return LiveRelaySessionCount(sink1) == 1 && sink1->GetStreamId() != 0; }));
        if (close) {
            Send(qelm::ts::net::kVideoClose);
        } else {
            served.viewer.Logout(served.login);
            served.login = 0;
        }
        EXPECT_TRUE(WaitFor([&] { return LiveRelaySessionCount(sink1) == 0 && sink1->GetStreamId() == 0; }));
        EXPECT_EQ(row->StreamId1, 0);
    }
    EXPECT_EQ(Count("TS_RspDeviceVideo"), 0u);
    EXPECT_EQ(Count("StreamPullControl::DelStream"), 2u);
}

TEST(LiveRelayUrls, EachAccessModeAndKindHasItsAddress)
{
    struct Case {
        int visit, type, stream;
        const char* resolution;
        int nvrChannel;
        const char* url;
        const char* streamName;
    } cases[] = {
        {0, 1, 1, "", 0, "rtsp://10.0.0.3:554/mpeg4", ""},
        {0, 1, 0, "", 0, "rtsp://10.0.0.3:554/mpeg4cif", ""},
        {0, 0, 0, "20", 0, "rtsp://10.0.0.3:554/h264cif", ""},
        {0, 0, 1, "20", 0, "rtsp://10.0.0.3:554/h264-20", ""}, // a video server's channel key stays
        {0, 4, 1, "", 3, "rtsp://10.0.0.3:554/h264-", ""},
        {1, 4, 0, "", 3, "dovra://10.0.0.3:554/mpeg4cif-3", ""},
        {1, 1, 1, "", 0, "dovra://10.0.0.3:554/mpeg4", ""},
        {1, 0, 0, "10", 0, "dovra://10.0.0.3:554/h264cif", ""},
        {1, 0, 1, "10", 0, "dovra://10.0.0.3:554/h264-10", ""},
        {2, 1, 0, "", 0, "", "mpeg4cif"},
        {2, 4, 1, "", 2, "", "mpeg4"},
        {2, 4, 0, "", 2, "", "mpeg4cif"},
        {3, 1, 1, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        DeviceInfo d = pbtest::Device("D", "D", c.type, "10.0.0.3", c.nvrChannel);
        d.VisitMod = c.visit;
        d.VideoPort = 554;
        std::snprintf(d.Resolution, sizeof d.Resolution, "%s", c.resolution);
        std::string name;
        EXPECT_EQ(LiveRelayUrl(d, c.stream, &name), c.url) << c.visit << "/" << c.type << "/" << c.stream;
        EXPECT_EQ(name, c.streamName) << c.visit << "/" << c.type << "/" << c.stream;
    }
    // An ONVIF camera (no port of its own): its profiles, main the first and sub the second.
    DeviceInfo dome = pbtest::Device("Dome", "Dome", kDevTypeCamera, "10.0.0.3", 0);
    dome.OnvifDev = 1;
    std::string name;
    EXPECT_EQ(LiveRelayUrl(dome, 1, &name), "") << "not described yet";
    dome.OnvifInfo.ProfileCount = 2;
    std::snprintf(dome.OnvifInfo.Profiles[0].StreamUri, sizeof dome.OnvifInfo.Profiles[0].StreamUri, "rtsp://d/main");
    std::snprintf(dome.OnvifInfo.Profiles[1].StreamUri, sizeof dome.OnvifInfo.Profiles[1].StreamUri, "rtsp://d/sub");
    EXPECT_EQ(LiveRelayUrl(dome, 1, &name), "rtsp://d/main");
    EXPECT_EQ(LiveRelayUrl(dome, 0, &name), "rtsp://d/sub");
}
