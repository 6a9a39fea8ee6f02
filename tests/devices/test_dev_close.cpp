// The close's two sink steps, the end of every open stream and the deletion
// of every sink: with several frame-pull threads still running, each one is
// told to stop before the step waits for any of them.
#include "devices_test_util.h"

#include "controls/control_registry.h"
#include "controls/pull/stream_pull.h"
#include "media/rtsp_events.h"
#include "media/sink_targets.h"
#include "tests/support/stream_params.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using qelmtest::kStateWaitMs;

constexpr const char kScheme[] = "closegate";
constexpr int kRunning = 3;

// Holds every frame-pull thread that hands it a frame until it opens.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    int held = 0;
    bool open = false;

    void Pass()
    {
        std::unique_lock<std::mutex> g(lock);
        ++held;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
    bool WaitHeld(int n)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::milliseconds(kStateWaitMs), [&] { return held >= n; });
    }
};

// A relay session whose video hand-over waits at the gate: the sink's thread
// is inside it, its stop not yet seen, until the gate opens.
class GatedRelay : public LiveRelayFeed {
public:
    explicit GatedRelay(Gate& gate) : m_gate(gate) {}
    int IsAnswered() const override { return 1; }
    void RspDeviceVideo(const VideoParam*, const AudioParam*) override {}
    void SendVideo(const uint8_t*, int32_t, const MediaFrameHeader*) override { m_gate.Pass(); }
    void SendAudio(const uint8_t*, int32_t, const MediaFrameHeader*) override {}
    void Close() override {}

private:
    Gate& m_gate;
};

struct CloseStep {
    const char* name;
    void (*run)();
};

void PrintTo(const CloseStep& step, std::ostream* os)
{
    *os << step.name;
}

class DeviceCloseTest : public testing::TestWithParam<CloseStep> {
protected:
    void SetUp() override
    {
        devtest::ResetAll();
        qelm::RegisterStandInFactories();
        for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord})
            qelm::EnableControlClass(c);
        ASSERT_TRUE(pull.CreateDispatch());
        StreamPullControl::RegisterSchemeHandler(kScheme, [](StreamPullFeed& feed, const std::string&,
                                                             const std::string&, const std::string&) {
            feed.Status(StreamPullControl::kStatusConnected, "connected");
            const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
            for (double ts = 0; feed.Wait(10); ts += 40)
                feed.PushVideo(frame, sizeof frame, MediaFrameHeader{1, 0, ts});
        });
    }
    void TearDown() override
    {
        gate.Open(); // whatever happened, no thread stays held
        DeleteDeviceSinks();
        pull.StopAll();
        StreamPullControl::UnregisterSchemeHandler(kScheme);
        devtest::ResetAll();
    }

    // A record whose first sink pulls frames into a gated relay and whose
    // second never ran.
    CRtspEvents* AddRunningRecord(int i)
    {
        qelm::CsLock lock(g_csDevList);
        DeviceInfo& d = g_lstDevInfo.emplace_back();
        snprintf(d.DevId, sizeof d.DevId, "CLOSE%d", i);
        d.pRtspEvent1 = new CRtspEvents(nullptr, &pull);
        d.pRtspEvent2 = new CRtspEvents(nullptr, &pull);
        const int32_t id = pull.AddStream((std::string(kScheme) + "://cam").c_str(), "", "", 0);
        d.StreamId1 = id;
        CRtspEvents* sink = d.pRtspEvent1;
        sink->SetStreamInfo(id, 1, 0, 0);
        sink->InstallLiveRelay(new GatedRelay(gate));
        const StreamMediaParam params = qelmtest::H264Params();
        sink->MediaRecv(id, StreamPullControl::kMediaTypeParams, &params, 0); // starts the thread
        return sink;
    }

    CRtspPullCtrl pull;
    Gate gate;
};

// While the step waits for the first thread (held at the gate), every other
// running sink must already have been told to stop; the gate then opens, so
// a step that tells them one at a time fails here rather than hangs.
TEST_P(DeviceCloseTest, EveryRunningThreadIsToldBeforeAnyIsWaitedFor)
{
    std::vector<CRtspEvents*> running;
    for (int i = 0; i < kRunning; ++i)
        running.push_back(AddRunningRecord(i));
    ASSERT_TRUE(gate.WaitHeld(kRunning)) << "every thread at the gate";

    bool allTold = false;
    std::thread watcher([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateWaitMs);
        while (!allTold && std::chrono::steady_clock::now() < until) {
            allTold = std::all_of(running.begin(), running.end(), [](CRtspEvents* s) { return s->IsPollStopping(); });
            if (!allTold)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gate.Open();
    });
    GetParam().run();
    watcher.join();
    EXPECT_TRUE(allTold) << GetParam().name << " waited for a thread before telling the others to stop";
}

INSTANTIATE_TEST_SUITE_P(Steps, DeviceCloseTest,
                         testing::Values(CloseStep{"CloseDeviceStreams", [] {
                                                       CloseDeviceStreams();
                                                       for (DeviceInfo& d : g_lstDevInfo)
                                                           EXPECT_EQ(d.StreamId1, 0) << d.DevId;
                                                   }},
                                         CloseStep{"DeleteDeviceSinks", [] {
                                                       DeleteDeviceSinks();
                                                       for (DeviceInfo& d : g_lstDevInfo)
                                                           EXPECT_EQ(d.pRtspEvent1, nullptr) << d.DevId;
                                                   }}),
                         [](const testing::TestParamInfo<CloseStep>& info) { return std::string(info.param.name); });

} // namespace
