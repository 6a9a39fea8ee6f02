// Tests of the stream sink CRtspEvents: status posts, parameters, renders fed
// by the frame-pull thread, MP4/AVI recording with rotation, the relay feed
// and the stream's end, against the RTSP camera fixture and synthetic streams.
#include "media/rtsp_events.h"

#include "core/devinfo.h"
#include "media/avi_reader.h"
#include "media/mp4_writer.h"
#include "controls/player/playback_control.h"
#include "core/userinfo.h"
#include "platform/clock.h"
#include "platform/record_write_stall.h"
#include "tests/media/media_test_util.h"
#include "tests/media/record_write_gate.h"
#include "tests/media/rtsp_sink_test_util.h"
#include "tests/media/small_drive.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_for.h"

#include <QImage>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using qelmtest::kStateWaitMs;

using namespace rtspsinktest;
namespace fs = std::filesystem;

// A device record in g_lstDevInfo for the test's streams, removed at the end.
class DevRecord {
public:
    explicit DevRecord(const char* devId, int32_t p2pLoginId = 0)
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.emplace_back();
        m_it = std::prev(g_lstDevInfo.end());
        snprintf(m_it->DevId, sizeof m_it->DevId, "%s", devId);
        m_it->P2pLoginId = p2pLoginId;
    }
    ~DevRecord()
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.erase(m_it);
    }
    void SetStream(int32_t id, int which = 1)
    {
        qelm::CsLock lock(g_csDevList);
        (which == 1 ? m_it->StreamId1 : m_it->StreamId2) = id;
    }

private:
    std::list<DeviceInfo>::iterator m_it;
};

// Until the sinks' status events are delivered and their posts arrived.
void Settle()
{
    ASSERT_TRUE(rtspsinktest::SettleStatuses([] { return !CRtspEvents::StatusesPending(); }));
}

// What every sink test needs: the controls, the sinks' targets, the pull
// driver and a pane to show video in.
struct EventsEnv {
    EventsEnv()
    {
        EnableControls();
        pull.CreateDispatch();
        CRtspEvents::ResetStatusFilter();
    }
    Targets targets;
    CRtspPullCtrl pull;
    rtspsinktest::RecorderWnd pane{nullptr, CRect(0, 0, 320, 240)};
};

int64_t Pictures(CStreamPlayerCtrl* w, int32_t renderId)
{
    return w && w->GetControl() ? w->GetControl()->DecodedPictures(renderId) : -1;
}

// True when the player shows a picture with both dark and bright parts (the
// fixture's moving ball), not an empty pane.
bool ShowsPicture(CStreamPlayerCtrl* w)
{
    if (!w || !w->GetControl())
        return false;
    const QImage img = w->GetControl()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int bright = 0, dark = 0;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) {
            const int g = qGray(img.pixel(x, y));
            bright += g > 160;
            dark += g < 60;
        }
    return bright > 20 && dark > 20;
}

// Render windows directly inside a pane.
int RendersIn(const QWidget& pane)
{
    int n = 0;
    for (QObject* child : pane.children())
        n += dynamic_cast<CStreamPlayerCtrl*>(child) != nullptr;
    return n;
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

StreamMediaParam MakeParams(const char* video, int w, int h, const char* audio = "", int rate = 0)
{
    StreamMediaParam p{};
    memcpy(p.marker, kStreamMediaMarker, sizeof kStreamMediaMarker);
    if (video[0]) {
        p.hasVideo = 1;
        snprintf(p.video.codecName, sizeof p.video.codecName, "%s", video);
        p.video.width = w;
        p.video.height = h;
        p.video.frameRate = 25;
    }
    if (audio[0]) {
        p.hasAudio = 1;
        snprintf(p.audio.codecName, sizeof p.audio.codecName, "%s", audio);
        p.audio.sampleRate = rate;
        p.audio.bitsPerSample = 16;
        p.audio.channels = 1;
    }
    return p;
}

// --- the camera: status, parameters, renders, recording -------------------------------

struct MountCase {
    const char* mount;
    const char* video;
    const char* audio;
    int sampleRate;
    const char* mp4Video;   // ffprobe's codec names in the MP4 record file
    const char* mp4Audio;
    bool bFrames;           // pictures come ahead of their showing
};

class RtspEventsCamera : public ::testing::TestWithParam<MountCase> {};

TEST_P(RtspEventsCamera, OpensShowsAndRecordsMp4)
{
    const MountCase& mc = GetParam();
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    EventsEnv env;
    DevRecord dev("CAM-0001");
    mp4test::TempDir dir;
    auto sink = std::make_unique<CRtspEvents>(nullptr, &env.pull);

    sink->SetMediaRenderMod(&env.pane, 1);
    const int32_t id = env.pull.AddStream(cam.Url(mc.mount).c_str(), "", "", 1);
    ASSERT_GT(id, 0);
    dev.SetStream(id);
    sink->SetStreamInfo(id, 1, 0, 0);

    // Connected: WM_STREAM_STATUS with code 5 and the device's DevId block.
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return env.targets.main.Count(WM_STREAM_STATUS) > 0; }, kStateWaitMs));
    const Posted& st = env.targets.main.got.front();
    EXPECT_EQ(st.lParam, 5);
    EXPECT_EQ(st.text, "CAM-0001");
    EXPECT_EQ(st.blockZeros, 128u - 8u) << "the rest of the 128-byte block is zero";
    EXPECT_STREQ(sink->GetDevId(), "CAM-0001");

    // Parameters as the camera sends them.
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink->GetVideoParamLength() == 536; }, kStateWaitMs));
    const VideoParam v = sink->GetVideoParam();
    const AudioParam a = sink->GetAudioParam();
    EXPECT_STREQ(v.codecName, mc.video);
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 240);
    EXPECT_GT(v.configLength, 0);
    EXPECT_STREQ(a.codecName, mc.audio);
    EXPECT_EQ(a.sampleRate, mc.sampleRate);
    EXPECT_EQ(sink->GetAudioParamLength(), 276);
    EXPECT_EQ(sink->HasAudio(), 1);

    // Frames reach the main render in the pane, which shows a real picture.
    CStreamPlayerCtrl* render = sink->GetMainRender();
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->GetParent(), &env.pane);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(render, sink->GetMainRenderId()) > 10; }, kStateWaitMs));
    EXPECT_TRUE(rtspsinktest::WaitFor([&] { return ShowsPicture(render); }, kStateWaitMs));
    EXPECT_EQ(sink->GetReceivedVideo(), 1);
    EXPECT_EQ(sink->IsPollFinished(), 0);

    // A scheduled MP4 recording with audio: "-av-1.mp4" that plays cleanly.
    sink->SetRecordAudio(1);
    const int32_t fileId = sink->StartRecord(id, 3600, 3600, dir.path().c_str(), 1, 0);
    ASSERT_GT(fileId, 0);
    EXPECT_EQ(sink->IsRecording(), 1);
    EXPECT_NE(sink->GetMp4FileName().find("-av-1.mp4.tmp"), std::string::npos) << sink->GetMp4FileName();
    // Two seconds of the camera's pictures, however long a busy machine takes
    // to hand them on: the sink's thread decodes each for the pane first.
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink->GetMp4VideoFrames() >= 50; }, kStateWaitMs));
    EXPECT_EQ(sink->StopRecord(), 0);
    EXPECT_EQ(sink->IsRecording(), 0);
    const auto files = FilesIn(dir.path(), ".mp4");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("-av-1.mp4"), std::string::npos);
    EXPECT_TRUE(FilesIn(dir.path(), ".tmp").empty());
    const auto streams = mp4test::ProbeStreams(files[0]);
    const auto* vs = mp4test::FindStream(streams, "video");
    const auto* as = mp4test::FindStream(streams, "audio");
    ASSERT_TRUE(vs && as);
    EXPECT_EQ(vs->at("codec_name"), mc.mp4Video);
    EXPECT_EQ(as->at("codec_name"), mc.mp4Audio);
    EXPECT_EQ(vs->at("width"), "320");
    EXPECT_GE(std::stoi(vs->at("nb_read_frames")), 40);
    EXPECT_EQ(mp4test::DecodeErrors(files[0]), "");

    // Decode times go forward, each picture is shown at or after its decoding,
    // no two pictures share a presentation time, and B-frames are shown after
    // they are decoded. How far apart the times are is the camera's: a camera
    // starved of CPU stamps irregularly (a GOP stamped 20 ms apart was seen),
    // so exact steps are checked on set stamps (test_mp4_timing.cpp) and by
    // the reader's tests, not here.
    const auto packets = mp4test::ProbeVideoPacketTimes(files[0]);
    ASSERT_GE(packets.size(), 40u);
    std::vector<int64_t> shown;
    bool reordered = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_GE(packets[i].pts, packets[i].dts) << "packet " << i;
        EXPECT_GT(packets[i].duration, 0) << "packet " << i;
        if (i > 0) {
            EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
            reordered |= packets[i].pts < packets[i - 1].pts;
        }
        shown.push_back(packets[i].pts);
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << "two pictures at one time";
    EXPECT_EQ(reordered, mc.bFrames);

    sink->DeleteStream();
    EXPECT_EQ(sink->GetStreamId(), 0);
    EXPECT_EQ(sink->GetStreamType(), -1);
    EXPECT_EQ(sink->IsPollFinished(), 1);
    EXPECT_EQ(sink->GetVideoParamLength(), 0);
    sink.reset();
}

INSTANTIATE_TEST_SUITE_P(Mounts, RtspEventsCamera,
                         ::testing::Values(MountCase{"/h264", "H264", "G711", 8000, "h264", "pcm_mulaw", false},
                                           MountCase{"/h265", "H265", "AAC", 16000, "hevc", "aac", false},
                                           MountCase{"/bframes", "H264", "G711", 8000, "h264", "pcm_mulaw", true}),
                         [](const auto& info) { return std::string(info.param.mount + 1); });

// Every device of a site gets two sinks at start-up and most never record:
// a sink's own size is memory first touched per device (tens of MB at 10,000).
TEST(RtspEvents, ASinkStaysSmall)
{
    EXPECT_LE(sizeof(CRtspEvents), 3u * 1024u);
}

TEST(RtspEvents, ManualRecordingWritesAviFiles)
{
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    EventsEnv env;
    DevRecord dev("CAM-AVI");
    mp4test::TempDir dir;
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = env.pull.AddStream(cam.Url("/h264").c_str(), "", "", 1);
    dev.SetStream(id, 2);
    sink.SetStreamInfo(id, 0, 0, 0);   // a sub stream, shown nowhere
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetVideoParamLength() == 536 && sink.HasAudio(); }, kStateWaitMs));
    EXPECT_EQ(sink.GetMainRender(), nullptr);
    EXPECT_EQ(sink.IsPollFinished(), 0) << "the parameters start the thread without a render";

    const int32_t fileId = sink.StartManualRecord((dir.path() + "/").c_str());
    ASSERT_GT(fileId, 0);
    EXPECT_EQ(sink.IsManualRecording(), 1);
    Pump(2500);
    EXPECT_EQ(sink.StopManualRecord(), 0);
    EXPECT_EQ(sink.IsManualRecording(), 0);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
    Pump(200);
    const auto files = FilesIn(dir.path(), ".avi");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("-av-2.avi"), std::string::npos) << files[0];
    const auto streams = mp4test::ProbeStreams(files[0]);
    ASSERT_TRUE(mp4test::FindStream(streams, "video"));
    EXPECT_TRUE(mp4test::FindStream(streams, "audio"));
    EXPECT_EQ(mp4test::DecodeErrors(files[0]), "");
}

bool HasPicture(CStreamPlayerCtrl* w)
{
    return w && w->GetControl() && w->GetControl()->HasPicture();
}

// A lost camera is posted, its pane clears unless the last picture is to be
// kept (a frozen picture must not pass for live video), and its return shows
// video again in the same render.
class RtspEventsLoss : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        m_saved = g_DispInfoSetting.ShowLastFrame;
        g_DispInfoSetting.ShowLastFrame = GetParam();
    }
    void TearDown() override { g_DispInfoSetting.ShowLastFrame = m_saved; }
    int m_saved = 0;
};

TEST_P(RtspEventsLoss, CameraLossAndReturnArePostedAndFramesResume)
{
    const bool keepLast = GetParam() != 0;
    RtspCamera cam;
    ASSERT_TRUE(cam.Running());
    const int port = cam.Port();
    EventsEnv env;
    DevRecord dev("CAM-BACK");
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetMediaRenderMod(&env.pane, 1);
    const int32_t id = env.pull.AddStream(cam.Url("/video").c_str(), "", "", 1);
    dev.SetStream(id);
    sink.SetStreamInfo(id, 1, 0, 0);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetMainRender(), sink.GetMainRenderId()) > 5; }, kStateWaitMs));
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return ShowsPicture(sink.GetMainRender()); }, kStateWaitMs));

    cam.Stop();
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return env.targets.main.Count(WM_STREAM_STATUS) >= 2; }, 10000));
    CStreamPlayerCtrl* render = sink.GetMainRender();
    ASSERT_NE(render, nullptr) << "the pane keeps its render for the stream's return";
    if (keepLast) {
        Pump(300);
        EXPECT_TRUE(HasPicture(render));
    } else {
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return !HasPicture(render) && !ShowsPicture(render); }, kStateWaitMs));
    }

    ASSERT_TRUE(cam.Start(port));
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return env.targets.main.Count(WM_STREAM_STATUS) >= 3; }, kStateWaitMs));
    std::vector<LPARAM> codes;
    for (const Posted& p : env.targets.main.got)
        if (p.msg == WM_STREAM_STATUS)
            codes.push_back(p.lParam);
    EXPECT_EQ(codes, (std::vector<LPARAM>{5, 6, 5}));
    const int64_t before = Pictures(sink.GetMainRender(), sink.GetMainRenderId());
    EXPECT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetMainRender(), sink.GetMainRenderId()) > before + 10; }, kStateWaitMs));
    EXPECT_TRUE(rtspsinktest::WaitFor([&] { return ShowsPicture(sink.GetMainRender()); }, kStateWaitMs));

    // Stopping the stream while the pane keeps its render: the same rule.
    sink.DeleteStream();
    if (keepLast) {
        Pump(300);
        EXPECT_TRUE(HasPicture(render));
    } else {
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return !HasPicture(render); }, kStateWaitMs));
    }
}

INSTANTIATE_TEST_SUITE_P(ShowLastFrame, RtspEventsLoss, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? std::string("Kept") : std::string("Cleared"); });

// --- a synthetic stream: parameters that change while an MP4 file is written --------

// A synthetic stream: parameters A and frames of A, then parameters B and
// frames of B, each released by the test.
// A stream's variant: a name for it, then x264's options and ffmpeg's output
// options that make it (the same pictures under other sets), and a
// profile_idc its SPS names instead of x264's.
struct StreamVariant {
    std::string name, x264, output;
    int asProfile = 0;
};

struct TwoSizeStream {
    std::vector<mp4test::Frame> a, b;
    std::atomic<int> go{0};     // 1: send A, 2: then B
    std::atomic<int> sent{0};   // 1: A sent, 2: B sent

    using Variant = StreamVariant;
    static std::vector<mp4test::Frame> Make(int w, int h, int gop = 25, const Variant& variant = {})
    {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const std::string g = std::to_string(gop);
        const std::string path = mp4test::Streams::Get().Make(
            "sink-" + size + (gop == 25 ? "" : "-g" + g) + variant.name + ".h264",
            "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 50 -c:v libx264 -preset ultrafast -bf 0 -g " +
                g + " -pix_fmt yuv420p -x264-params repeat-headers=1" + variant.x264 + " " + variant.output +
                " -f h264");
        std::vector<mp4test::Frame> frames = mp4test::SplitStream(path, "h264");
        for (auto& f : frames)   // the pull control hands on 4-byte start codes
            f.data = variant.asProfile ? mp4test::WithH264Profile(f.data, variant.asProfile)
                                       : mp4test::AnnexB(mp4test::NalUnits(f.data));
        return frames;
    }

    void Serve(StreamPullFeed& feed)
    {
        feed.Status(5, "connected");
        feed.Params(MakeParams("H264", 320, 240));   // the test starts recording on these
        double ts = 0;
        auto send = [&](const std::vector<mp4test::Frame>& frames) {
            for (const auto& f : frames) {
                if (!feed.Wait(4))
                    return;
                feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, ts});
                ts += 40;
            }
        };
        while (go < 1 && feed.Wait(5)) {
        }
        send(a);
        sent = 1;
        while (go < 2 && feed.Wait(5)) {
        }
        feed.Params(MakeParams("H264", 640, 480));
        send(b);
        sent = 2;
        while (feed.Wait(20)) {
        }
    }
};

TEST(RtspEvents, ChangedParametersStartTheNextMp4File)
{
    EventsEnv env;
    DevRecord dev("SYN-1");
    mp4test::TempDir dir;
    TwoSizeStream stream;
    stream.a = TwoSizeStream::Make(320, 240);
    stream.b = TwoSizeStream::Make(640, 480);
    ASSERT_EQ(stream.a.size(), 50u);
    ASSERT_EQ(stream.b.size(), 50u);
    StreamPullControl::RegisterSchemeHandler(
        "sinksizes", [&](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
            stream.Serve(feed);
        });
    {
        CRtspEvents sink(nullptr, &env.pull);
        const int32_t id = env.pull.AddStream("sinksizes://cam", "", "", 0);
        dev.SetStream(id);
        sink.SetStreamInfo(id, 1, 0, 0);
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetVideoParamLength() == 536; }, kStateWaitMs));
        ASSERT_GT(sink.StartRecord(id, 3600, 3600, dir.path().c_str(), 1, 0), 0);
        stream.go = 1;
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.sent == 1; }, 10000));
        Pump(300);
        stream.go = 2;
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.sent == 2; }, 10000));
        Pump(500);
        EXPECT_EQ(sink.GetVideoParam().width, 640);
        sink.StopRecord();
        sink.DeleteStream();
    }
    StreamPullControl::UnregisterSchemeHandler("sinksizes");

    const auto files = FilesIn(dir.path(), ".mp4");
    ASSERT_EQ(files.size(), 2u) << "one file per set of parameters";
    std::vector<std::string> sizes;
    for (const std::string& f : files) {
        const auto streams = mp4test::ProbeStreams(f);
        const auto* vs = mp4test::FindStream(streams, "video");
        ASSERT_TRUE(vs) << f;
        sizes.push_back(vs->at("width") + "x" + vs->at("height"));
        EXPECT_EQ(vs->at("nb_read_frames"), "50") << f << ": no frame lost or misplaced";
        EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::string>{"320x240", "640x480"}));
}

// A steady synthetic stream of one size, frames paced like a camera.
struct SteadyStream {
    std::vector<mp4test::Frame> frames;
    std::atomic<int64_t> pushed{0};
    void Serve(StreamPullFeed& feed)
    {
        feed.Status(5, "connected");
        feed.Params(MakeParams("H264", 320, 240));
        double ts = 0;
        for (size_t i = 0; feed.Wait(10); ++i) {
            const auto& f = frames[i % frames.size()];
            feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, ts});
            ts += 40;
            ++pushed;
        }
    }
};

class RtspEventsSynthetic : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream.frames = TwoSizeStream::Make(320, 240);
        ASSERT_FALSE(stream.frames.empty());
        StreamPullControl::RegisterSchemeHandler(
            "sinksteady", [this](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
                stream.Serve(feed);
            });
    }
    void TearDown() override
    {
        StreamPullControl::UnregisterSchemeHandler("sinksteady");
        qelm::ResetTestClock();
    }
    int32_t Open(CRtspEvents& sink, DevRecord& dev, int32_t type = 1)
    {
        const int32_t id = env.pull.AddStream("sinksteady://cam", "", "", 0);
        dev.SetStream(id);
        sink.SetStreamInfo(id, type, 0, 0);
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetVideoParamLength() == 536; }, kStateWaitMs));
        return id;
    }
    // The frames outlive the pull control, whose destruction joins the
    // threads that serve them.
    SteadyStream stream;
    EventsEnv env;
};

// Seconds per file pass (the test clock moves) twice within one wall-clock
// second: three files, none overwritten, all playable.
TEST_F(RtspEventsSynthetic, Mp4FilesRotateAndNamesNeverCollide)
{
    DevRecord dev("SYN-ROT");
    mp4test::TempDir dir;
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = Open(sink, dev, 0);
    ASSERT_GT(sink.StartRecord(id, 3600, 60, dir.path().c_str(), 1, 0), 0);
    // Each file holds what was written before the clock moved on: wait for the
    // writes, not for the frames handed to the sink (a loaded machine lets
    // the sink fall a batch behind, and a file starts at a key frame).
    std::string previous;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetMp4FileName() != previous && sink.GetMp4VideoFrames() >= 10; },
                            kStateWaitMs))
            << "file " << i;
        previous = sink.GetMp4FileName();
        if (i < 2)
            qelm::AdvanceTestClock(std::chrono::milliseconds(60000));
    }
    sink.StopRecord();
    sink.DeleteStream();

    const auto files = FilesIn(dir.path(), ".mp4");
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> tails;
    for (const std::string& f : files) {
        const std::string name = fs::path(f).filename().string();
        tails.push_back(name.substr(6));
        const auto streams = mp4test::ProbeStreams(f);
        const auto* vs = mp4test::FindStream(streams, "video");
        ASSERT_TRUE(vs) << f;
        EXPECT_GE(std::stoi(vs->at("nb_read_frames")), 10) << f;
        EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
    }
    // Video only, a sub stream (digit 2); three names, none overwritten.
    const std::set<std::string> got(files.begin(), files.end());
    EXPECT_EQ(got.size(), 3u);
    for (const std::string& t : tails)
        EXPECT_TRUE(t == "-vv-2.mp4" || (t.rfind("-vv_", 0) == 0 && t.size() > 6 &&
                                         t.compare(t.size() - 6, 6, "-2.mp4") == 0))
            << t;
}

// A stream the test lets go frame by frame: frames[i % size] with stamps 40 ms
// apart, up to the count released.
struct GatedStream {
    std::vector<mp4test::Frame> frames;
    std::atomic<int> release{0};
    std::atomic<int> sent{0};
    void Serve(StreamPullFeed& feed)
    {
        feed.Status(5, "connected");
        feed.Params(MakeParams("H264", 320, 240));
        while (feed.Wait(4)) {
            if (sent < release) {
                const auto& f = frames[size_t(sent) % frames.size()];
                feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, sent * 40.0});
                ++sent;
            }
        }
    }
};

// A next file that falls due between key frames (its seconds passed, or the
// scheduler moved the recording to another folder: a new day, another
// storage), MP4 and AVI: the open file keeps the pictures up to the next key
// frame, which begins the next file; no picture falls between the two.
TEST(RtspEvents, NextRecordFileLosesNoPicture)
{
    struct Case {
        const char* what;
        int backEnd;    // 1 MP4, 0 AVI
        bool restart;   // else the seconds per file pass
    } cases[] = {
        {"MP4, seconds per file", 1, false},
        {"MP4, another folder", 1, true},
        {"AVI, seconds per file", 0, false},
        {"AVI, another folder", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ext = c.backEnd ? ".mp4" : ".avi";
        GatedStream stream;   // outlives the pull control, whose end joins its thread
        stream.frames = TwoSizeStream::Make(320, 240);   // key frames at 0 and 25
        ASSERT_EQ(stream.frames.size(), 50u);
        StreamPullControl::RegisterSchemeHandler(
            "sinkgated", [&](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
                stream.Serve(feed);
            });
        mp4test::TempDir dir;
        const std::string first = dir.path() + "/a/", second = c.restart ? dir.path() + "/b/" : first;
        {
            EventsEnv env;
            DevRecord dev("SYN-NEXT");
            CRtspEvents sink(nullptr, &env.pull);
            const int32_t id = env.pull.AddStream("sinkgated://cam", "", "", 0);
            dev.SetStream(id);
            sink.SetStreamInfo(id, 1, 0, 0);
            ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetVideoParamLength() == 536; }, kStateWaitMs));
            sink.SetRecordAudio(0);
            ASSERT_GT(sink.StartRecord(id, 3600, 60, first.c_str(), c.backEnd, 0), 0);
            stream.release = 10;
            // The first file holds pictures (MP4: all ten, which shows the
            // next file's start; an AVI file is made at its first picture).
            ASSERT_TRUE(rtspsinktest::WaitFor(
                [&] {
                    return c.backEnd ? sink.GetMp4VideoFrames() == 10 : FilesIn(first, ".avi.tmp").size() == 1;
                },
                kStateWaitMs));
            if (c.restart)
                EXPECT_GT(sink.RestartRecord(id, 3600, 60, second.c_str(), c.backEnd, 5), 0);
            else
                qelm::AdvanceTestClock(std::chrono::milliseconds(60000));
            stream.release = 60;   // on past the next key frame
            ASSERT_TRUE(rtspsinktest::WaitFor(
                [&] {
                    if (c.backEnd)
                        return sink.GetMp4VideoFrames() == 35 && FilesIn(second, ".mp4.tmp").size() == 1 &&
                               FilesIn(first, ".mp4").size() == 1;
                    return FilesIn(second, ".avi.tmp").size() == 1 && FilesIn(first, ".avi").size() == 1;
                },
                kStateWaitMs));
            sink.StopRecord();
            sink.DeleteStream();
        }
        StreamPullControl::UnregisterSchemeHandler("sinkgated");
        qelm::ResetTestClock();

        const auto a = FilesIn(first, ext), b = FilesIn(second, ext);
        ASSERT_EQ(c.restart ? a.size() + b.size() : a.size(), 2u);
        // The second of one second's names has "_2" after the time.
        const std::string older = c.restart ? a[0] : std::min(a[0], a[1]);
        const std::string newer = c.restart ? b[0] : std::max(a[0], a[1]);
        std::vector<int> counts;
        for (const std::string& f : {older, newer}) {
            const auto streams = mp4test::ProbeStreams(f);
            const auto* vs = mp4test::FindStream(streams, "video");
            ASSERT_TRUE(vs) << f;
            counts.push_back(std::stoi(vs->at("nb_read_frames")));
            EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
        }
        EXPECT_EQ(counts[0], 25) << "the old file goes on to the key frame that begins the new one";
        // The new file holds the rest; an AVI one as far as the stop took it.
        if (c.backEnd)
            EXPECT_EQ(counts[1], 35);
        else
            EXPECT_GE(counts[1], 1);
    }
}

// Holds a render's decoding back until the test lets it go (or ends).
class DecodeGate {
public:
    ~DecodeGate() { Open(); }
    std::function<void(int32_t)> Fn()
    {
        return [this](int32_t) {
            std::unique_lock<std::mutex> g(m_lock);
            ++m_waiting;
            m_cv.wait(g, [this] { return m_open; });
        };
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_open = true;
        }
        m_cv.notify_all();
    }
    int Waiting()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_waiting;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_waiting = 0;
};

// A pane whose decoding cannot keep up (held back here for good) costs the
// recording nothing: the file holds every picture the camera sent, far past
// what the pull's queue holds while nobody reads it, and the pane gives way,
// skipping to a key picture, which the log says once.
TEST(RtspEvents, SlowPaneNeverCostsTheRecordingAPicture)
{
    constexpr int kPictures = 2 * int(StreamPullControl::kMaxVideoFrames) + 50;   // a multiple of 25
    GatedStream stream;   // outlives the pull control, whose end joins its thread
    stream.frames = TwoSizeStream::Make(320, 240);   // key frames at 0 and 25
    ASSERT_EQ(stream.frames.size(), 50u);
    StreamPullControl::RegisterSchemeHandler(
        "sinkslowpane", [&](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
            stream.Serve(feed);
        });
    mp4test::TempDir dir;
    qelmtest::LogCapture log;
    {
        EventsEnv env;
        DevRecord dev("SYN-SLOWPANE");
        CRtspEvents sink(nullptr, &env.pull);
        sink.SetMediaRenderMod(&env.pane, 1);
        const int32_t id = env.pull.AddStream("sinkslowpane://cam", "", "", 0);
        dev.SetStream(id);
        sink.SetStreamInfo(id, 1, 0, 0);
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetVideoParamLength() == 536 && sink.GetMainRender(); }, kStateWaitMs));
        StreamPlayerControl* player = sink.GetMainRender()->GetControl();
        const int32_t renderId = sink.GetMainRenderId();
        DecodeGate gate;   // opened before the sink goes
        player->SetDecodeGate(gate.Fn());
        sink.SetRecordAudio(0);
        ASSERT_GT(sink.StartRecord(id, 3600, 3600, dir.path().c_str(), 1, 0), 0);

        // A key picture's group at a time, each once the recording took the
        // last: the camera never outruns the sink, only the pane falls behind.
        for (int n = 25; n <= kPictures; n += 25) {
            stream.release = n;
            ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetMp4VideoFrames() == n; }, kStateWaitMs))
                << "the recording holds " << sink.GetMp4VideoFrames() << " of " << n << " pictures";
        }
        EXPECT_EQ(gate.Waiting(), 1) << "the pane's first picture is held back";
        EXPECT_GT(player->SkippedPictures(renderId), 0);
        EXPECT_EQ(log.Count("falls behind"), 1) << "one episode, said once\n" << log.Text();

        // Let go, the pane shows pictures again, from a key picture on.
        const int64_t before = Pictures(sink.GetMainRender(), renderId);
        gate.Open();
        stream.release = kPictures + 25;
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetMainRender(), renderId) > before + 20; }, kStateWaitMs));
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetMp4VideoFrames() == kPictures + 25; }, kStateWaitMs));
        sink.StopRecord();
        sink.DeleteStream();
    }
    StreamPullControl::UnregisterSchemeHandler("sinkslowpane");

    const auto files = FilesIn(dir.path(), ".mp4");
    ASSERT_EQ(files.size(), 1u);
    const auto streams = mp4test::ProbeStreams(files[0]);
    const auto* vs = mp4test::FindStream(streams, "video");
    ASSERT_TRUE(vs);
    EXPECT_EQ(std::stoi(vs->at("nb_read_frames")), kPictures + 25);
    EXPECT_EQ(mp4test::DecodeErrors(files[0]), "");
}

// A rotation whose open fails (the folder cannot be made: a plain file stands
// at its name) retries at the next frames, and the next file starts as soon
// as the folder can be made, not a file length later.
TEST_F(RtspEventsSynthetic, FailedRotationRetriesSoon)
{
    DevRecord dev("SYN-FAIL");
    mp4test::TempDir dir;
    const std::string folder = dir.path() + "/rec";
    fs::create_directory(folder);
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = Open(sink, dev);
    ASSERT_GT(sink.StartRecord(id, 3600, 60, folder.c_str(), 1, 0), 0);
    const int64_t at = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 30; }, kStateWaitMs));

    fs::rename(folder, dir.path() + "/moved");
    std::ofstream(folder) << "not a folder";
    qelm::AdvanceTestClock(std::chrono::milliseconds(60000));
    // The file ends at the next key frame; its next one cannot be opened.
    EXPECT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetMp4FileName().empty(); }, kStateWaitMs)) << "no file could be opened";
    Pump(200);
    EXPECT_EQ(sink.GetMp4FileName(), "") << "and none opened after a few more frames";
    EXPECT_EQ(sink.IsRecording(), 1) << "the recording itself goes on";
    fs::remove(folder);
    fs::create_directory(folder);
    // The test clock stands still: a file length later would never come.
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.GetMp4FileName().empty(); }, kStateWaitMs)) << "reopened at the next frames";
    const int64_t at2 = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at2 + 40; }, kStateWaitMs));
    sink.StopRecord();
    sink.DeleteStream();
    const auto files = FilesIn(folder, ".mp4");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mp4test::DecodeErrors(files[0]), "");
}

// A full drive while recording: no file is left per try, and once space is
// back the recording goes on in a new file that plays; no ".tmp" stays.
TEST_F(RtspEventsSynthetic, FullDriveLeavesNoFilePerTryAndRecoversWhenSpaceReturns)
{
    DevRecord dev("SYN-FULL");
    mp4test::TempDir dir;
    mp4test::SmallDrive drive(dir.path() + "/drive");
    if (!drive.mounted)
        GTEST_SKIP() << "cannot mount a small drive here";
    const std::string folder = drive.path + "/rec";
    fs::create_directory(folder);
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = Open(sink, dev);
    ASSERT_GT(sink.StartRecord(id, 3600, 60, folder.c_str(), 1, 0), 0);
    int64_t at = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 30; }, kStateWaitMs));

    mp4test::SmallDrive::Fill(drive.path + "/filler");
    auto frames = [&](int n) {
        const int64_t from = stream.pushed;
        return rtspsinktest::WaitFor([&] { return stream.pushed > from + n; }, kStateWaitMs);
    };
    ASSERT_TRUE(frames(10));
    for (int i = 0; i < 3; ++i) { // three file lengths, each a rotation on a full drive
        qelm::AdvanceTestClock(std::chrono::milliseconds(60000));
        ASSERT_TRUE(frames(5));
    }
    for (int i = 0; i < 5; ++i) { // five seconds of tries
        qelm::AdvanceTestClock(std::chrono::milliseconds(1100));
        ASSERT_TRUE(frames(5));
    }
    EXPECT_EQ(sink.IsRecording(), 1);
    EXPECT_LE(FilesIn(folder, ".tmp").size(), 1u) << "a file per try was left";
    EXPECT_LE(FilesIn(folder, ".mp4").size(), 3u) << "a file per try was named";
    const auto duringFull = FilesIn(folder, ".mp4");

    fs::remove(drive.path + "/filler");
    qelm::AdvanceTestClock(std::chrono::milliseconds(60000));
    ASSERT_TRUE(frames(5));
    qelm::AdvanceTestClock(std::chrono::milliseconds(1100));
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.GetMp4FileName().empty(); }, kStateWaitMs)) << "space is back";
    ASSERT_TRUE(frames(40));
    sink.StopRecord();
    sink.DeleteStream();
    EXPECT_TRUE(FilesIn(folder, ".tmp").empty());
    std::vector<std::string> after;
    for (const std::string& f : FilesIn(folder, ".mp4"))
        if (std::find(duringFull.begin(), duringFull.end(), f) == duringFull.end())
            after.push_back(f);
    ASSERT_FALSE(after.empty()) << "the recording after the space came back";
    for (const std::string& f : after)
        EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
}

// Record file names: audio marker, stream digit, numbering of taken names.
TEST(RtspEvents, MakeRecordFileNameCases)
{
    EventsEnv env;
    mp4test::TempDir dir;
    struct Case {
        int32_t streamType;
        bool streamAudio;
        int32_t recordAudio;
        const char* tail;
    };
    const Case cases[] = {
        {1, true, 1, "-av-1.mp4.tmp"},
        {1, true, 0, "-vv-1.mp4.tmp"},
        {0, false, 1, "-vv-2.mp4.tmp"},
        {0, true, 1, "-av-2.mp4.tmp"},
    };
    for (const Case& c : cases) {
        CRtspEvents sink(nullptr, &env.pull);
        sink.SetStreamInfo(4242, c.streamType, 0, c.recordAudio);
        const StreamMediaParam p = MakeParams("H264", 320, 240, c.streamAudio ? "G711" : "", 8000);
        sink.MediaRecv(4242, 17, &p, 0);
        char name[1024];
        ASSERT_EQ(sink.MakeRecordFileName(dir.path().c_str(), name, sizeof name), 0);
        const std::string s = name;
        EXPECT_EQ(s.substr(s.size() - strlen(c.tail)), c.tail) << s;
        EXPECT_EQ(s.rfind(dir.path() + "/", 0), 0u) << s;
        sink.SetStreamInfo(0, -1, 0, 0);   // keep DeleteStream off the pull control
    }

    CRtspEvents sink(nullptr, &env.pull);
    sink.SetStreamInfo(4242, 1, 0, 0);
    char name[1100];
    EXPECT_EQ(sink.MakeRecordFileName(nullptr, name, sizeof name), -1);
    EXPECT_EQ(sink.MakeRecordFileName(dir.path().c_str(), nullptr, 10), -1);
    EXPECT_EQ(sink.MakeRecordFileName(dir.path().c_str(), name, 8), -1) << "does not fit";
    // Taken names, finished or still ".tmp", are skipped: a second file in the
    // same second never overwrites the first. Names are taken for the next
    // few seconds so the check does not depend on when it runs.
    std::time_t now = qelm::WallNow();
    for (int i = 0; i < 4; ++i) {
        std::time_t t = now + i;
        std::tm tm{};
        localtime_r(&t, &tm);
        char hms[16];
        snprintf(hms, sizeof hms, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        mp4test::WriteFile(dir / (std::string(hms) + "-vv-1.mp4"), {1});
        mp4test::WriteFile(dir / (std::string(hms) + "-vv_2-1.mp4.tmp"), {1});
    }
    ASSERT_EQ(sink.MakeRecordFileName((dir.path() + "\\").c_str(), name, sizeof name), 0);
    const std::string s = name;
    EXPECT_EQ(s.substr(s.size() - 15), "-vv_3-1.mp4.tmp") << s;
    EXPECT_FALSE(fs::exists(s));
    sink.SetStreamInfo(0, -1, 0, 0);
}

// --- status events -----------------------------------------------------------------------------

TEST(RtspEvents, StatusFilterAndPosts)
{
    EventsEnv env;
    DevRecord devA("DEV-A");
    DevRecord devB("DEV-B", 901);
    devA.SetStream(101);
    devB.SetStream(202, 2);
    CRtspEvents sink1(nullptr, &env.pull);
    CRtspEvents sink2(nullptr, &env.pull);   // every sink sees every event: one post all the same

    struct Step {
        int32_t id;
        int32_t code;
        const char* text;
        UINT expect;          // 0: nothing posted
        const char* devId;
    };
    const Step steps[] = {
        {101, 5, "", WM_STREAM_STATUS, "DEV-A"},
        {101, 5, "", 0, nullptr},                    // repeat of the last pair
        {202, 5, "", WM_STREAM_STATUS, "DEV-B"},     // same code, other stream
        {101, 5, "", WM_STREAM_STATUS, "DEV-A"},     // after another pair
        {101, 6, "", WM_STREAM_STATUS, "DEV-A"},
        {101, 63, "", WM_STREAM_STATUS, "DEV-A"},
        {101, 75, "", WM_STREAM_STATUS, "DEV-A"},
        {101, 76, "", 0, nullptr},                   // no meaning for the sink
        {303, 5, "", 0, nullptr},                    // no record carries the stream
        {901, 77, "1,0,1,1", WM_CHANNEL_STATES, nullptr},
        {101, 10, "", 0, nullptr},                   // empty PTZ answer
        {202, 10, "3^1^2^3", WM_PTZ_RESPONSE, nullptr},
    };
    size_t mainBefore = 0, ptzBefore = 0;
    for (const Step& s : steps) {
        sink1.OnStreamStatus(s.id, s.code, s.text, nullptr);
        sink2.OnStreamStatus(s.id, s.code, s.text, nullptr);
        Settle();
        const size_t mainNew = env.targets.main.got.size() - mainBefore;
        const size_t ptzNew = env.targets.ptz.got.size() - ptzBefore;
        SCOPED_TRACE("stream " + std::to_string(s.id) + " code " + std::to_string(s.code));
        if (!s.expect) {
            EXPECT_EQ(mainNew + ptzNew, 0u);
        } else if (s.expect == WM_PTZ_RESPONSE) {
            ASSERT_EQ(ptzNew, 1u);
            EXPECT_EQ(env.targets.ptz.got.back().text, s.text);
            EXPECT_EQ(env.targets.ptz.got.back().ptzKind, PtzAnswerSource::kStream);
            EXPECT_EQ(env.targets.ptz.got.back().ptzDevId, "DEV-B");
        } else {
            ASSERT_EQ(mainNew, 1u);
            const Posted& p = env.targets.main.got.back();
            EXPECT_EQ(p.msg, s.expect);
            if (s.expect == WM_STREAM_STATUS) {
                EXPECT_EQ(p.text, s.devId);
                EXPECT_EQ(p.lParam, s.code);
            } else {
                EXPECT_EQ(p.wParam, 901u | kChannelStatesFromStream) << "the record's P2pLoginId, marked as the stream sink's";
                EXPECT_EQ(p.text, s.text);
            }
        }
        mainBefore = env.targets.main.got.size();
        ptzBefore = env.targets.ptz.got.size();
    }

    // Code 7: the device's alarm, keyed by its DevId.
    _ALARM_INFO alarm{};
    alarm.year = 2026;
    alarm.month = 12;
    alarm.day = 10;
    alarm.alarmType = 14;
    snprintf(alarm.text, sizeof alarm.text, "motion");
    sink1.OnStreamStatus(202, 7, "", &alarm);
    sink1.OnStreamStatus(202, 7, "", &alarm);    // repeat: filtered
    Settle();
    ASSERT_EQ(env.targets.main.Count(WM_DEV_ALARM), 1);
    const Posted& p = env.targets.main.got.back();
    EXPECT_EQ(p.source.kind, kAlarmSourceDevId);
    EXPECT_STREQ(p.source.devId, "DEV-B");
    EXPECT_EQ(memcmp(&p.alarm, &alarm, sizeof alarm), 0);
}

// Statuses that come in one burst reach the main window in their order, as
// one batch per run of stream states; other events keep their place.
TEST(RtspEvents, BurstOfStatusesIsPostedInOrderAsBatches)
{
    EventsEnv env;
    DevRecord devA("DEV-A");
    DevRecord devB("DEV-B", 901);
    devA.SetStream(101);
    devB.SetStream(202);
    CRtspEvents sink(nullptr, &env.pull);
    sink.OnStreamStatus(101, 5, "", nullptr);
    sink.OnStreamStatus(202, 5, "", nullptr);
    sink.OnStreamStatus(303, 6, "", nullptr);       // no record: nothing
    sink.OnStreamStatus(901, 77, "1,0", nullptr);
    sink.OnStreamStatus(101, 6, "", nullptr);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return env.targets.main.got.size() >= 3; }, 10000));
    Pump(20);
    const auto& got = env.targets.main.got;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msg, WM_STREAM_STATUS_BATCH);
    EXPECT_EQ(got[0].statuses, (std::vector<std::pair<std::string, int32_t>>{{"DEV-A", 5}, {"DEV-B", 5}}));
    EXPECT_EQ(got[1].msg, WM_CHANNEL_STATES);
    EXPECT_EQ(got[1].text, "1,0");
    EXPECT_EQ(got[2].msg, WM_STREAM_STATUS);
    EXPECT_EQ(got[2].text, "DEV-A");
    EXPECT_EQ(got[2].lParam, 6);
    EXPECT_STREQ(sink.GetDevId(), "DEV-A");
}

// A cloud site's P2P log-in streams, which have no peer here, all failing at
// once: every device hears of it, through a bounded number of messages and
// without a thread per stream.
TEST(RtspEvents, SiteOfPeerlessLoginStreamsFailsInAFewMessages)
{
    constexpr int kDevices = 500;
    EventsEnv env;
    CRtspEvents sink(nullptr, &env.pull);
    std::list<DevRecord> records;
    const int threads = qelmtest::ThreadCount();
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = "P2P" + std::to_string(i);
        const int32_t stream =
            env.pull.AddStream(("p2p://" + id + "@127.0.0.1/mpeg4cif#\r\nonlylogin=true").c_str(), "admin", "x", 1);
        records.emplace_back(id.c_str(), stream);
    }
    EXPECT_LE(qelmtest::ThreadCount(), threads + 2);
    std::vector<std::pair<std::string, int32_t>> heard;
    ASSERT_TRUE(rtspsinktest::WaitFor(
        [&] {
            heard.clear();
            for (const Posted& p : env.targets.main.got) {
                if (p.msg == WM_STREAM_STATUS)
                    heard.emplace_back(p.text, static_cast<int32_t>(p.lParam));
                heard.insert(heard.end(), p.statuses.begin(), p.statuses.end());
            }
            return heard.size() >= static_cast<size_t>(kDevices);
        },
        20000));
    ASSERT_EQ(heard.size(), static_cast<size_t>(kDevices));
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(heard[i], std::make_pair("P2P" + std::to_string(i), int32_t{6})) << i;
    EXPECT_LE(env.targets.main.got.size(), 4u) << "one message per burst, not one per device";
}

// The PTZ answer names its device by a copy: the sink's next event, before
// the panel handles the answer, must not change whose answer it is.
TEST(RtspEvents, PtzAnswerKeepsItsDeviceWhenTheSinkMovesOn)
{
    EventsEnv env;
    DevRecord devA("DEV-A");
    DevRecord devB("DEV-B");
    devA.SetStream(111);
    devB.SetStream(222);
    CRtspEvents sink(nullptr, &env.pull);
    sink.OnStreamStatus(222, 10, "2^1^2", nullptr);
    sink.OnStreamStatus(111, 5, "", nullptr); // nothing delivered yet
    Settle();
    ASSERT_EQ(env.targets.ptz.Count(WM_PTZ_RESPONSE), 1);
    EXPECT_EQ(env.targets.ptz.got.back().ptzDevId, "DEV-B");
    EXPECT_EQ(env.targets.ptz.got.back().text, "2^1^2");
}

// A device id longer than the posted blocks is cut to fit them, terminated.
TEST(RtspEvents, LongDevIdIsCutToTheBlocks)
{
    EventsEnv env;
    const std::string longId(300, 'K');
    DevRecord dev(longId.c_str());
    dev.SetStream(606);
    CRtspEvents sink(nullptr, &env.pull);
    sink.OnStreamStatus(606, 5, "", nullptr);
    _ALARM_INFO alarm{};
    sink.OnStreamStatus(606, 7, "", &alarm);
    Settle();
    ASSERT_EQ(env.targets.main.got.size(), 2u);
    EXPECT_EQ(env.targets.main.got[0].text, longId.substr(0, 127));
    EXPECT_EQ(std::string(env.targets.main.got[1].source.devId, strnlen(env.targets.main.got[1].source.devId, 64)),
              longId.substr(0, 63));
    EXPECT_EQ(std::string(sink.GetDevId()), longId);
}

TEST(RtspEvents, StatusPostToAMissingWindowFreesItsBlock)
{
    EnableControls();
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    CRtspEvents::ResetStatusFilter();
    SetMediaSinkTargets(nullptr);   // no main window: the post fails, nothing leaks (ASan)
    DevRecord dev("DEV-NOWND");
    dev.SetStream(555);
    CRtspEvents sink(nullptr, &pull);
    _ALARM_INFO alarm{};
    sink.OnStreamStatus(555, 5, "", nullptr);
    sink.OnStreamStatus(555, 7, "", &alarm);
    sink.OnStreamStatus(555, 77, "x", nullptr);
    Settle();
    EXPECT_STREQ(sink.GetDevId(), "DEV-NOWND");
}

// --- parameters ------------------------------------------------------------------------------

// A camera whose parameters change with every key picture (two sizes, two
// sound rates in turn): what the sink says of each change is folded in the
// log, once a minute per stream and kind, not a line per picture.
TEST(RtspEvents, ParametersChangingEveryPictureAreFoldedInTheLog)
{
    mp4test::TempDir dir;
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    EventsEnv env;
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetStreamInfo(77, 1, 0, 0);
    const StreamMediaParam params[] = {MakeParams("H264", 640, 360, "G711", 8000),
                                       MakeParams("H264", 320, 240, "G711", 16000)};
    for (int i = 0; i < 100; ++i)
        sink.MediaRecv(77, 17, &params[i % 2], 0);
    EXPECT_EQ(sink.GetVideoParam().width, 320);
    for (const char* said : {"MediaType=", "): VideoParam=", "): AudioParam=", "audio parameter changed"})
        EXPECT_EQ(log.Count(said), 1) << said;
}

TEST(RtspEvents, MediaRecvAcceptsOnlyItsStreamAndTheMarker)
{
    EventsEnv env;
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetStreamInfo(77, 1, 0, 0);
    StreamMediaParam p = MakeParams("H264", 640, 360, "G711", 8000);
    sink.MediaRecv(78, 17, &p, 0);   // another stream
    sink.MediaRecv(77, 16, &p, 0);   // another media type
    StreamMediaParam bad = p;
    snprintf(bad.marker, sizeof bad.marker, "BremulH264x");
    sink.MediaRecv(77, 17, &bad, 0);
    EXPECT_EQ(sink.GetVideoParamLength(), 0);
    sink.MediaRecv(77, 17, &p, 0);
    EXPECT_EQ(sink.GetVideoParamLength(), 536);
    EXPECT_EQ(sink.GetVideoParam().width, 640);
    EXPECT_EQ(sink.HasAudio(), 1);
    EXPECT_EQ(env.targets.main.Count(WM_STOP_TALK), 0);

    // New audio parameters stop a talk (the stored rate was set) ...
    StreamMediaParam q = MakeParams("H264", 640, 360, "G711", 16000);
    sink.MediaRecv(77, 17, &q, 0);
    Pump(20);
    ASSERT_EQ(env.targets.main.Count(WM_STOP_TALK), 1);
    EXPECT_EQ(env.targets.main.got.back().wParam, 77u);
    // ... audio gone: zeroed; the first audio after none posts nothing.
    StreamMediaParam v = MakeParams("H264", 640, 360);
    sink.MediaRecv(77, 17, &v, 0);
    EXPECT_EQ(sink.HasAudio(), 0);
    EXPECT_EQ(sink.GetAudioParam().sampleRate, 0);
    Pump(20);
    EXPECT_EQ(env.targets.main.Count(WM_STOP_TALK), 2);
    sink.MediaRecv(77, 17, &p, 0);
    Pump(20);
    EXPECT_EQ(env.targets.main.Count(WM_STOP_TALK), 2);

    // An ONVIF stream takes its size from the profile.
    CRtspEvents onvif(nullptr, &env.pull);
    onvif.SetStreamInfo(79, 1, 0, 0);
    onvif.SetUseProfileSize(1);
    StreamProfile prof{};
    prof.width = 1280;
    prof.height = 720;
    onvif.SetStreamProfile(&prof);
    onvif.SetStreamProfile(nullptr);
    StreamMediaParam o = MakeParams("H264", 0, 0);
    o.video.frameRate = 0;
    onvif.MediaRecv(79, 17, &o, 0);
    EXPECT_EQ(onvif.GetVideoParam().width, 1280);
    EXPECT_EQ(onvif.GetVideoParam().height, 720);
    EXPECT_EQ(onvif.GetVideoParam().frameRate, 25);
    onvif.SetStreamInfo(0, -1, 0, 0);
    sink.SetStreamInfo(0, -1, 0, 0);
}

// A render with width 0 in the parameters still gets a decoder, at 1920x1080.
TEST(RtspEvents, ZeroSizeParametersSetUpA1080Decoder)
{
    EventsEnv env;
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetMediaRenderMod(&env.pane, 1);
    sink.SetStreamInfo(88, 1, 0, 0);
    StreamMediaParam p = MakeParams("H264", 0, 0);
    p.video.frameRate = 0;
    sink.MediaRecv(88, 17, &p, 0);
    ASSERT_NE(sink.GetMainRender(), nullptr);
    EXPECT_EQ(sink.GetVideoParam().width, 1920);
    EXPECT_EQ(sink.GetVideoParam().height, 1080);
    EXPECT_EQ(sink.GetVideoParam().frameRate, 25);
    sink.SetStreamInfo(0, -1, 0, 0);
}

// --- renders -------------------------------------------------------------------------------------

TEST_F(RtspEventsSynthetic, AlarmPaneToGridPaneKeepsTwoRendersFed)
{
    DevRecord dev("SYN-ALARM");
    rtspsinktest::RecorderWnd alarmPane(nullptr, CRect(0, 0, 320, 240));
    rtspsinktest::RecorderWnd gridPane(nullptr, CRect(0, 0, 320, 240));
    env.targets.alarmPanes.insert(&alarmPane);
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetMediaRenderMod(&alarmPane, 1);
    Open(sink, dev);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetMainRender(), sink.GetMainRenderId()) > 3; }, kStateWaitMs));

    sink.DisplayMediaStream(&gridPane, 1);
    EXPECT_TRUE(env.targets.resetPanes.empty()) << "an alarm pane is not reset";
    CStreamPlayerCtrl* main = sink.GetMainRender();
    CStreamPlayerCtrl* alarm = sink.GetAlarmRender();
    ASSERT_TRUE(main && alarm);
    EXPECT_EQ(main->GetParent(), &gridPane);
    EXPECT_EQ(alarm->GetParent(), &alarmPane);
    EXPECT_EQ(sink.IsRenderMedia(), 1);
    const int64_t m0 = Pictures(main, sink.GetMainRenderId());
    const int64_t a0 = Pictures(alarm, sink.GetAlarmRenderId());
    auto bothFed = [&] {
        return Pictures(main, sink.GetMainRenderId()) > m0 + 10 && Pictures(alarm, sink.GetAlarmRenderId()) > a0 + 10;
    };
    ASSERT_TRUE(rtspsinktest::WaitFor(bothFed, kStateWaitMs));

    // Moving the stream on to another grid pane re-parents the render and
    // resets the pane that had it.
    rtspsinktest::RecorderWnd other(nullptr, CRect(0, 0, 200, 100));
    sink.DisplayMediaStream(&other, 1);
    EXPECT_EQ(sink.GetMainRender(), main);
    EXPECT_EQ(main->GetParent(), &other);
    ASSERT_EQ(env.targets.resetPanes.size(), 1u);
    EXPECT_EQ(env.targets.resetPanes[0], &gridPane);

    // Sound goes to the alarm render for the alarm pane, to the main one otherwise.
    EXPECT_EQ(sink.OpenAlarmPaneSound(), 0);
    EXPECT_EQ(sink.CloseAlarmPaneSound(), 0);
    sink.CloseAlarmActPlayer();
    EXPECT_EQ(sink.GetAlarmRender(), nullptr);
    EXPECT_EQ(sink.OpenSound(), 0);
    EXPECT_EQ(sink.CloseSound(), 0);
    sink.CloseAllDecoder();
    EXPECT_EQ(sink.IsRenderMedia(), 0);
    EXPECT_EQ(sink.OpenSound(), -1);
    EXPECT_EQ(sink.OpenAlarmPaneSound(), -1);
    EXPECT_EQ(sink.OpenMapPaneSound(), -1);
    EXPECT_EQ(sink.SnapShot("/tmp/x.jpg"), -1);
    sink.DeleteStream();
}

// Panes reopened at start-up are laid out after their streams were opened:
// the render made when the stream's parameters come fills the pane as it is
// then, not the pane's size when the stream was opened.
TEST_F(RtspEventsSynthetic, RenderTakesThePaneSizeAtItsCreation)
{
    DevRecord dev("SYN-GROW");
    rtspsinktest::RecorderWnd pane(nullptr, CRect(0, 0, 160, 90));
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetMediaRenderMod(&pane, 1);
    pane.MoveWindow(0, 0, 640, 360, FALSE);  // the layout changes to one pane
    Open(sink, dev);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetMainRender(), sink.GetMainRenderId()) > 3; }, kStateWaitMs));
    CStreamPlayerCtrl* render = sink.GetMainRender();
    ASSERT_TRUE(render && render->GetControl());
    CRect inPane;
    pane.GetClientRect(&inPane);
    EXPECT_EQ(render->GetControl()->size(), QSize(inPane.Width(), inPane.Height()));
    sink.DeleteStream();
}

// The pull control holds a camera's first media until it knows the stream,
// then queues it all at once with the parameters: the first key frame is
// queued before the parameters reach the sink. The render the parameters
// make must have its decoder before the frame-pull thread can feed it, or
// that key frame is dropped and the first picture waits a whole key-frame
// interval. Here the camera sends one key frame and nothing after its
// followers, so a dropped key frame leaves the pane without a picture; and
// the journal shows the order: the video decoder is set up before the
// thread starts (registers as the stream's reader), so no frame can come
// first, however the threads are scheduled.
struct KeyFrameFirstStream {
    std::vector<mp4test::Frame> frames;   // a key frame and its followers
    std::atomic<int> queued{0};           // streams whose frames are all queued
    void Serve(StreamPullFeed& feed)
    {
        feed.Status(5, "connected");
        feed.Params(MakeParams("H264", 320, 240));
        double ts = 0;
        for (const auto& f : frames) {
            feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, ts});
            ts += 40;
        }
        ++queued;
        while (feed.Wait(20)) {
        }
    }
};

TEST(RtspEvents, KeyFrameQueuedBeforeTheParametersIsShown)
{
    KeyFrameFirstStream stream;
    const std::vector<mp4test::Frame> all = TwoSizeStream::Make(320, 240);
    ASSERT_TRUE(all.size() > 10 && all[0].key);
    stream.frames.assign(all.begin(), all.begin() + 10);
    ASSERT_EQ(std::count_if(stream.frames.begin(), stream.frames.end(), [](const auto& f) { return f.key; }), 1);
    StreamPullControl::RegisterSchemeHandler(
        "sinkkeyfirst", [&stream](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
            stream.Serve(feed);
        });
    mp4test::TempDir dir;
    const std::string journal = dir.path() + "/journal.txt";
    {
        const qelmtest::ScopedEnv journalOn("QELM2_JOURNAL", journal.c_str());
        EventsEnv env;
        DevRecord dev("SYN-KEYFIRST");
        for (int round = 0; round < 3; ++round) {
            std::ofstream(journal, std::ios::trunc);
            CRtspEvents sink(nullptr, &env.pull);
            sink.SetMediaRenderMod(&env.pane, 1);
            const int queuedBefore = stream.queued;
            const int32_t id = env.pull.AddStream("sinkkeyfirst://cam", "", "", 0);
            dev.SetStream(id);
            sink.SetStreamInfo(id, 1, 0, 0);
            // The events wait for this thread; the frames are queued meanwhile.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateWaitMs);
            while (stream.queued == queuedBefore && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            ASSERT_GT(stream.queued, queuedBefore);
            ASSERT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetMainRender(), sink.GetMainRenderId()) > 0; },
                                kStateWaitMs))
                << "round " << round << ": the key frame queued before the parameters was not decoded";
            const std::vector<std::string> order = qelmtest::JournalCalls(
                journal, {"CStreamPlayerCtrl::SetupDecoder\t1\t", "StreamPullControl::RegisterReader\t"});
            ASSERT_EQ(order.size(), 2u);
            EXPECT_EQ(order[0].substr(0, order[0].find('\t')), "CStreamPlayerCtrl::SetupDecoder")
                << "round " << round << ": the frame-pull thread started before the render had its decoder";
            sink.DeleteStream();
        }
    }
    StreamPullControl::UnregisterSchemeHandler("sinkkeyfirst");
}

// The scheduler's thread closes the renders while frames flow, and a pane is
// destroyed with its render inside: the thread never feeds a dead player.
TEST_F(RtspEventsSynthetic, RendersGoSafelyFromOtherThreadsAndWithTheirPane)
{
    DevRecord dev("SYN-THR");
    CRtspEvents sink(nullptr, &env.pull);
    auto pane = std::make_unique<rtspsinktest::RecorderWnd>(nullptr, CRect(0, 0, 160, 120));
    rtspsinktest::RecorderWnd alarmPane(nullptr, CRect(0, 0, 160, 120));
    sink.SetMediaRenderMod(pane.get(), 1);
    Open(sink, dev);
    sink.CreateAlarmActPlayer(&alarmPane);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return Pictures(sink.GetAlarmRender(), sink.GetAlarmRenderId()) > 3; }, kStateWaitMs));

    std::thread scheduler([&] {
        sink.CloseAllDecoder();
        sink.CloseAlarmActPlayer();
    });
    scheduler.join();
    EXPECT_EQ(sink.GetMainRender(), nullptr) << "detached at once";
    EXPECT_EQ(sink.GetAlarmRender(), nullptr);
    EXPECT_EQ(RendersIn(alarmPane), 1) << "the window goes on the UI thread";
    Pump(50);
    EXPECT_EQ(RendersIn(alarmPane), 0);

    sink.DisplayMediaStream(pane.get(), 0);
    ASSERT_NE(sink.GetMainRender(), nullptr);
    const int64_t at = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 5; }, kStateWaitMs));
    pane.reset();   // the pane and its render die first
    EXPECT_EQ(sink.GetMainRender(), nullptr);
    Pump(300);      // frames keep coming and find no render
    sink.DeleteStream();
}

// --- relay -------------------------------------------------------------------------------------

struct FakeRelay : LiveRelayFeed {
    std::atomic<int> answered{0}, videos{0}, closes{0};
    std::atomic<int> videoBeforeAnswer{0};
    int videoWidth = 0;
    bool* deleted;
    explicit FakeRelay(bool* d) : deleted(d) {}
    ~FakeRelay() override { *deleted = true; }
    int IsAnswered() const override { return answered > 0; }
    void RspDeviceVideo(const VideoParam* v, const AudioParam*) override
    {
        videoWidth = v ? v->width : 0;
        ++answered;
    }
    void SendVideo(const uint8_t*, int32_t, const MediaFrameHeader*) override
    {
        if (!answered)
            ++videoBeforeAnswer;
        ++videos;
    }
    void SendAudio(const uint8_t*, int32_t, const MediaFrameHeader*) override {}
    void Close() override { ++closes; }
};

TEST_F(RtspEventsSynthetic, RelaySessionIsAnsweredOnceThenFed)
{
    DevRecord dev("SYN-RELAY");
    CRtspEvents sink(nullptr, &env.pull);
    bool deleted = false;
    auto* relay = new FakeRelay(&deleted);
    sink.InstallLiveRelay(relay);
    EXPECT_EQ(sink.IsRelayRequested(), 1);
    EXPECT_EQ(sink.IsRelayFeeding(), 1);
    Open(sink, dev);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return relay->videos > 20; }, kStateWaitMs));
    EXPECT_EQ(relay->answered, 1);
    EXPECT_EQ(relay->videoBeforeAnswer, 0);
    EXPECT_EQ(relay->videoWidth, 320);

    sink.SetRelayRequested(0);
    sink.CloseLiveRelay();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(sink.IsRelayFeeding(), 0);
    sink.CloseLiveRelay();   // nothing left: no effect
    sink.DeleteStream();
}

// A relay session whose hand-off does not come back until released.
struct StuckRelay : LiveRelayFeed {
    std::mutex mutex;
    std::condition_variable cv;
    bool stuck = false;
    bool released = false;
    int IsAnswered() const override { return 1; }
    void RspDeviceVideo(const VideoParam*, const AudioParam*) override {}
    void SendVideo(const uint8_t*, int32_t, const MediaFrameHeader*) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        stuck = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void SendAudio(const uint8_t*, int32_t, const MediaFrameHeader*) override {}
    void Close() override {}
    // Waits until a hand-off is stuck (or a minute passes), runs then and
    // releases it.
    void ReleaseOnceStuck(const std::function<void()>& then)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::minutes(1), [&] { return stuck; });
        then();
        released = true;
        cv.notify_all();
    }
};

// The pane has each frame before the relay gets it, and goes on getting
// them while a relay hand-off waits: the pull's thread feeds it, not the
// thread that hands frames to the relay and the recorders.
TEST_F(RtspEventsSynthetic, PaneGetsItsFramesWhileTheRelayHandOffWaits)
{
    constexpr size_t kMorePictures = 50;   // two seconds of the stream, all while the hand-off waits
    mp4test::TempDir dir;
    const std::string journal = dir.path() + "/journal.txt";
    const qelmtest::ScopedEnv journalOn("QELM2_JOURNAL", journal.c_str());
    DevRecord dev("SYN-FIRST");
    rtspsinktest::RecorderWnd pane(nullptr, CRect(0, 0, 160, 120));
    CRtspEvents sink(nullptr, &env.pull);
    auto* relay = new StuckRelay;
    sink.SetMediaRenderMod(&pane, 1);
    sink.InstallLiveRelay(relay);
    const auto paneFrames = [&] {
        return qelmtest::JournalCalls(journal, {"CStreamPlayerCtrl::InputData\t1\t"}).size();
    };
    // Released from another thread: the stuck hand-off holds the sink's
    // lock, which the UI thread may wait for meanwhile.
    std::size_t first = 0, fed = 0;
    std::thread releaser([&] {
        relay->ReleaseOnceStuck([&] {
            first = paneFrames();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateWaitMs);
            while ((fed = paneFrames()) < first + kMorePictures && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));   // polls the journal for the state
        });
    });
    Open(sink, dev);
    releaser.join();
    EXPECT_GE(first, 1u) << "the first frame reached the pane before the relay took it";
    EXPECT_GE(fed, first + kMorePictures) << "the pane's frames went on while the hand-off waited";
    sink.CloseLiveRelay();
    sink.DeleteStream();
}

// A sink whose frames go to its pane alone reads none of them: the pull's
// thread hands them to the pane and the sink's thread sleeps with nothing
// queued for it. Each use that begins meanwhile takes the stream from the
// frame it began at (its begin makes the pull queue again, not the thread's
// next wake); once it ends the thread sleeps again.
TEST_F(RtspEventsSynthetic, PaneAloneLeavesTheSinkThreadAsleepUntilAUseBegins)
{
    constexpr size_t kPaneFrames = 25;   // a quarter of a second of the stream, two batch passes of a reader
    mp4test::TempDir dir;
    const std::string journal = dir.path() + "/journal.txt";
    const qelmtest::ScopedEnv journalOn("QELM2_JOURNAL", journal.c_str());
    bool relayDeleted = false;
    struct Case {
        const char* name;
        std::function<int32_t(CRtspEvents&, int32_t)> begin;   // > 0 begun
        std::function<void(CRtspEvents&)> end;
    };
    const std::string folder = dir.path() + "/rec";
    const Case cases[] = {
        {"plan MP4", [&](CRtspEvents& s, int32_t id) { return s.StartRecord(id, 3600, 60, folder.c_str(), 1, 0); },
         [](CRtspEvents& s) { s.StopRecord(); }},
        {"plan AVI", [&](CRtspEvents& s, int32_t id) { return s.StartRecord(id, 3600, 60, folder.c_str(), 0, 0); },
         [](CRtspEvents& s) { s.StopRecord(); }},
        {"manual", [&](CRtspEvents& s, int32_t) { return s.StartManualRecord(folder.c_str()); },
         [](CRtspEvents& s) { s.StopManualRecord(); }},
        {"pre-record", [](CRtspEvents& s, int32_t) { return s.SetPreRecTime(5, 0) == 0 ? 1 : 0; },
         [](CRtspEvents& s) { s.SetPreRecTime(0, 0); }},
        {"relay", [&](CRtspEvents& s, int32_t) { s.InstallLiveRelay(new FakeRelay(&relayDeleted)); return 1; },
         [](CRtspEvents& s) { s.CloseLiveRelay(); }},
    };
    DevRecord dev("SYN-PARK");
    RecorderWnd pane(nullptr, CRect(0, 0, 160, 120));
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetMediaRenderMod(&pane, 1);
    const int32_t id = Open(sink, dev);
    const auto reads = [&] { return qelmtest::JournalCalls(journal, {"StreamPullControl::ReadVideoFrame\t"}); };
    const auto paneFrames = [&] {
        return qelmtest::JournalCalls(journal, {"CStreamPlayerCtrl::InputData\t1\t"}).size();
    };
    // The pane takes kPaneFrames more while the sink's thread reads none.
    const auto readsNothing = [&] {
        const size_t before = reads().size(), from = paneFrames();
        return WaitFor([&] { return paneFrames() >= from + kPaneFrames; }, kStateWaitMs) && reads().size() == before;
    };
    ASSERT_TRUE(WaitFor(readsNothing, kStateWaitMs)) << "the pane alone: the sink's thread reads on";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = reads().size();
        ASSERT_GT(c.begin(sink, id), 0);
        const int64_t begunBy = stream.pushed;   // frames the pull had handed on when the use had begun
        ASSERT_TRUE(WaitFor([&] { return reads().size() > before; }, kStateWaitMs));
        const std::string first = reads()[before];
        const double stamp = std::stod(first.substr(first.rfind('\t') + 1));
        EXPECT_LE(stamp, 40.0 * double(begunBy + 1)) << "the use's first frame came later than its begin: " << first;
        c.end(sink);
        EXPECT_TRUE(WaitFor(readsNothing, kStateWaitMs)) << "the use ended: the sink's thread reads on";
    }
    EXPECT_TRUE(relayDeleted);
    EXPECT_GT(Pictures(sink.GetMainRender(), sink.GetMainRenderId()), 0);
    sink.DeleteStream();
}

// --- the end of a stream --------------------------------------------------------------------

// A delete that waited for the silent peer would take the pull's 20 s set-up
// time-out; a busy machine stretches a prompt return, never that far.
constexpr auto kFarInsideTheHandshake = std::chrono::seconds(5);

TEST(RtspEvents, DeleteStreamReturnsAtOnce)
{
    EventsEnv env;
    // Never started: nothing to wait for.
    {
        CRtspEvents idle(nullptr, &env.pull);
        auto t0 = Clock::now();
        idle.DeleteStream();
        EXPECT_LT(Clock::now() - t0, kFarInsideTheHandshake);
        EXPECT_EQ(idle.IsPollFinished(), 1);
    }
    // Inside the RTSP handshake of a peer that never answers.
    SilentServer silent;
    ASSERT_GT(silent.port, 0);
    DevRecord dev("SILENT");
    CRtspEvents sink(nullptr, &env.pull);
    sink.SetMediaRenderMod(&env.pane, 1);
    const int32_t id =
        env.pull.AddStream(("rtsp://127.0.0.1:" + std::to_string(silent.port) + "/x").c_str(), "", "", 1);
    dev.SetStream(id);
    sink.SetStreamInfo(id, 1, 0, 0);
    Pump(300);
    auto t0 = Clock::now();
    sink.DeleteStream();
    EXPECT_LT(Clock::now() - t0, kFarInsideTheHandshake);
    EXPECT_EQ(sink.GetStreamId(), 0);
}

// Times the calling thread blocked (slept or waited) so far.
long BlockingWaits()
{
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return use.ru_nvcsw;
}

// The close deletes every record's two sinks, most of which never carried a
// stream: such a sink ends its stream and goes without blocking once. Counted
// as the deleting thread's voluntary context switches (a pause or a wait is
// one each), so a loaded machine changes nothing; a stray block elsewhere in
// the process is allowed for by the margin.
TEST(RtspEvents, SinkThatNeverRanGoesWithoutWaiting)
{
    EventsEnv env;
    constexpr int kSinks = 100;
    std::vector<std::unique_ptr<CRtspEvents>> sinks;
    for (int i = 0; i < kSinks; ++i)
        sinks.push_back(std::make_unique<CRtspEvents>(nullptr, &env.pull));
    const long before = BlockingWaits();
    for (auto& sink : sinks) {
        sink->DeleteStream();
        sink.reset();
    }
    EXPECT_LT(BlockingWaits() - before, kSinks / 10);
}

// A stream deleted right after its parameters arrived: the thread is joined
// before DeleteStream returns, so the sink can go at once.
TEST_F(RtspEventsSynthetic, SinkDeletedRightAfterItsThreadStarts)
{
    DevRecord dev("SYN-DEL");
    for (int i = 0; i < 5; ++i) {
        auto sink = std::make_unique<CRtspEvents>(nullptr, &env.pull);
        sink->SetMediaRenderMod(&env.pane, 1);
        const int32_t id = env.pull.AddStream("sinksteady://cam", "", "", 0);
        dev.SetStream(id);
        sink->SetStreamInfo(id, 1, 0, 0);
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return sink->GetVideoParamLength() == 536; }, kStateWaitMs));
        EXPECT_EQ(sink->IsPollFinished(), 0) << "running from the moment it exists";
        sink.reset();   // DeleteStream joins; ASan catches a thread on a freed sink
    }
}

// AVI back end: changed parameters end the file and begin the next.
TEST_F(RtspEventsSynthetic, AviRecordingFollowsChangedParameters)
{
    DevRecord dev("SYN-AVI");
    mp4test::TempDir dir;
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = Open(sink, dev);
    sink.SetRecordAudio(0);
    const int32_t first = sink.StartRecord(id, 3600, 600, (dir.path() + "/").c_str(), 0, 0);
    ASSERT_GT(first, 0);
    const int64_t at = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 30; }, kStateWaitMs));
    StreamMediaParam p = MakeParams("H264", 320, 240);
    p.video.bitRate = 512000;   // differs from what the stream sent
    sink.MediaRecv(id, 17, &p, 0);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
    EXPECT_GT(sink.GetRecordFileId(), first);
    EXPECT_EQ(sink.IsRecording(), 1);
    const int64_t at2 = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at2 + 30; }, kStateWaitMs));
    sink.StopRecord();
    sink.DeleteStream();
    Pump(100);
    EXPECT_EQ(FilesIn(dir.path(), ".avi").size(), 2u);
}


// The scheduler's thread acts on the recording while the sink's thread
// switches the AVI file for changed parameters (after the old file ended,
// before the next file begins): whatever it did, at most one recording runs
// on, and the stop finishes every file. A recording begun with the new
// parameters keeps its file: a second one would begin at the next key frame
// and lose the pictures before it.
TEST_F(RtspEventsSynthetic, RecordingChangedDuringAnAviFileSwitchIsNeverLeftRunning)
{
    using Step = CRtspEvents::MediaSwitchStep;
    enum class Act { kStart, kRestart, kStop };
    struct GapCase {
        const char* name;
        bool recordingBefore;
        Step at;
        Act act;
        bool recordingAfter;
    };
    const GapCase cases[] = {
        {"the plan's next file begun after the old file ended", true, Step::kOldFilesEnded, Act::kRestart, true},
        {"the plan's recording begun after the old file ended", false, Step::kOldFilesEnded, Act::kStart, true},
        {"the plan's recording stopped after the old file ended", true, Step::kOldFilesEnded, Act::kStop, false},
        {"the plan's recording begun with the new parameters", false, Step::kNewParamsStored, Act::kStart, true},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        DevRecord dev("SYN-GAP");
        mp4test::TempDir dir;
        const std::string folder = dir.path() + "/";
        CRtspEvents sink(nullptr, &env.pull);
        const int32_t id = Open(sink, dev);
        auto start = [&] {
            sink.SetRecordAudio(0);
            return sink.StartRecord(id, 3600, 600, folder.c_str(), 0, 0);
        };
        auto fileOpen = [&] { return !FilesIn(dir.path(), ".tmp").empty(); };
        if (c.recordingBefore) {
            ASSERT_GT(start(), 0);
            ASSERT_TRUE(rtspsinktest::WaitFor(fileOpen, kStateWaitMs));
        }
        std::atomic<int> hooked{0};
        std::atomic<int32_t> begun{0};
        const std::thread::id uiThread = std::this_thread::get_id();
        sink.SetMediaSwitchHook([&](Step step) {
            EXPECT_NE(std::this_thread::get_id(), uiThread) << "the switch is the sink's thread's";
            if (step != c.at || hooked++)
                return;
            if (step == Step::kOldFilesEnded) {
                EXPECT_TRUE(FilesIn(dir.path(), ".tmp").empty()) << "the old file ended first";
            }
            // The scheduler's own thread, as in the program. The sink's
            // thread, which writes the files, is here meanwhile: a start's
            // file opens at its next key frame, after the switch.
            std::thread scheduler([&] {
                if (c.act == Act::kStart)
                    EXPECT_GT(begun = start(), 0);
                else if (c.act == Act::kRestart)
                    EXPECT_GT(sink.RestartRecord(id, 3600, 600, folder.c_str(), 0, 0), 0);
                else
                    sink.StopRecord();
            });
            scheduler.join();
        });
        StreamMediaParam p = MakeParams("H264", 320, 240);
        p.video.bitRate = 512000;   // differs from what the stream sent
        sink.MediaRecv(id, 17, &p, 0);
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return hooked > 0 && !sink.IsChangePending(); }, kStateWaitMs));
        sink.SetMediaSwitchHook(nullptr);
        ASSERT_EQ(hooked, 1);
        EXPECT_EQ(sink.IsRecording(), c.recordingAfter ? 1 : 0);
        if (c.at == Step::kNewParamsStored) {
            EXPECT_EQ(sink.GetRecordFileId(), begun) << "the recording begun with the new parameters goes on";
        }
        if (c.recordingAfter) {
            ASSERT_TRUE(rtspsinktest::WaitFor(fileOpen, kStateWaitMs));
        } else {
            const int64_t at = stream.pushed;
            ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 60; }, kStateWaitMs));
        }
        sink.StopRecord();
        EXPECT_EQ(FilesIn(dir.path(), ".tmp"), std::vector<std::string>{}) << "a recording left running";
        // The file the switch begins; a recording begun and stopped within
        // the switch may have made a short one of its own.
        const size_t atLeast = (c.recordingBefore ? 1u : 0u) + (c.recordingAfter ? 1u : 0u);
        if (c.at == Step::kNewParamsStored) {
            EXPECT_EQ(FilesIn(dir.path(), ".avi").size(), 1u) << "one file, from the start on";
        } else if (c.recordingAfter) {
            EXPECT_GE(FilesIn(dir.path(), ".avi").size(), atLeast);
        } else {
            EXPECT_EQ(FilesIn(dir.path(), ".avi").size(), atLeast) << "no file begun after the stop";
        }
        sink.DeleteStream();
    }
}


using rectest::RecordWriteGate;

// A change of parameters comes while the sink's thread is stuck in a write
// of its AVI record file (a stuck disk), under the AVI control's lock: the
// event's handler, on the UI thread, returns with the writer still held,
// and the change is made once the disk goes on: the recording (a plan's or
// a manual one) goes on in a next file, every file whole. (The MP4 writer,
// a library of its own, has a hook of its own: the slow-disk bench covers
// it.)
TEST_F(RtspEventsSynthetic, ChangeOfParametersNeverWaitsForAStuckRecordWrite)
{
    struct RecordingCase {
        const char* name;
        bool plan;   // else a manual recording
    };
    const RecordingCase cases[] = {{"AVI plan", true}, {"manual recording", false}};
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        DevRecord dev("SYN-STUCK");
        mp4test::TempDir dir;
        const std::string folder = dir.path() + "/";
        CRtspEvents sink(nullptr, &env.pull);
        const int32_t id = Open(sink, dev);
        if (c.plan) {
            sink.SetRecordAudio(0);
            ASSERT_GT(sink.StartRecord(id, 3600, 600, folder.c_str(), 0, 0), 0);
        } else {
            ASSERT_GT(sink.StartManualRecord(folder.c_str()), 0);
        }
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !FilesIn(dir.path(), ".tmp").empty(); }, kStateWaitMs));
        bool heldThrough = false;
        {
            RecordWriteGate gate;
            gate.Close();
            ASSERT_TRUE(rtspsinktest::WaitFor([&] { return gate.Holding(); }, kStateWaitMs)) << "a write held";
            std::atomic<bool> returned{false};
            std::thread disk([&] { gate.OpenAfter(kStateWaitMs, returned); });
            StreamMediaParam p = MakeParams("H264", 320, 240);
            p.video.bitRate = 512000;   // differs from what the stream sent
            sink.MediaRecv(id, 17, &p, 0);
            heldThrough = gate.Holding();
            returned = true;
            gate.Tell();
            disk.join();
        }
        EXPECT_TRUE(heldThrough) << "the handler waited for the stuck write";
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
        const int64_t at = stream.pushed;
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 60; }, kStateWaitMs));
        sink.StopRecord();
        sink.StopManualRecord();
        // The stop is handed to the sink's thread, which finishes the file.
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
        const std::vector<std::string> files = FilesIn(dir.path(), ".avi");
        EXPECT_EQ(files.size(), 2u) << "the file before the change and the one after";
        for (const std::string& f : files)
            EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
        sink.DeleteStream();
    }
}

// The pane's manual recording button beside a plan's AVI recording on a
// disk whose write is held: the start and the stop each return while the
// writer is held, the recording's state follows at once, and once the disk
// goes on the manual file is whole, with its index; a start and a stop both
// handed over while held leave no file and nothing recording.
TEST_F(RtspEventsSynthetic, ManualRecordingNeverWaitsForAStuckRecordWrite)
{
    DevRecord dev("SYN-MANSTUCK");
    mp4test::TempDir planDir, manualDir;
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = Open(sink, dev);
    sink.SetRecordAudio(0);
    ASSERT_GT(sink.StartRecord(id, 3600, 600, (planDir.path() + "/").c_str(), 0, 0), 0);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !FilesIn(planDir.path(), ".tmp").empty(); }, kStateWaitMs));
    const std::string manualFolder = manualDir.path() + "/";
    auto whileHeld = [](const std::function<void()>& step) {
        return RecordWriteGate().HeldThrough(kStateWaitMs, step);
    };

    int32_t fileId = 0;
    EXPECT_TRUE(whileHeld([&] { fileId = sink.StartManualRecord(manualFolder.c_str()); }))
        << "the start waited for the stuck write";
    EXPECT_GT(fileId, 0);
    EXPECT_EQ(sink.IsManualRecording(), 1);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !FilesIn(manualDir.path(), ".tmp").empty(); }, kStateWaitMs))
        << "the manual file begun";
    const int64_t at = stream.pushed;
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return stream.pushed > at + 30; }, kStateWaitMs));

    EXPECT_TRUE(whileHeld([&] { EXPECT_EQ(sink.StopManualRecord(), 0); })) << "the stop waited for the stuck write";
    EXPECT_EQ(sink.IsManualRecording(), 0);
    EXPECT_EQ(sink.IsRecording(), 1) << "the plan's recording goes on";
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
    EXPECT_TRUE(FilesIn(manualDir.path(), ".tmp").empty());
    std::vector<std::string> files = FilesIn(manualDir.path(), ".avi");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mp4test::DecodeErrors(files[0]), "") << files[0];

    // Pressed twice while the disk is held: nothing begun, nothing left running.
    EXPECT_TRUE(whileHeld([&] {
        EXPECT_GT(sink.StartManualRecord(manualFolder.c_str()), 0);
        EXPECT_EQ(sink.StopManualRecord(), 0);
    })) << "the start and stop waited for the stuck write";
    EXPECT_EQ(sink.IsManualRecording(), 0);
    ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
    EXPECT_EQ(sink.StreamUses() & CRtspEvents::kUseManualRecording, 0u);
    EXPECT_TRUE(FilesIn(manualDir.path(), ".tmp").empty());
    for (const std::string& f : FilesIn(manualDir.path(), ".avi"))
        EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;

    sink.StopRecord();
    files = FilesIn(planDir.path(), ".avi");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mp4test::DecodeErrors(files[0]), "") << files[0];
    sink.DeleteStream();
}

// Each way a plan's AVI recording begins a file (the scheduler's start and
// restart, changed parameters) after a manual recording of the stream
// ended: the file the sink says it began is made.
TEST_F(RtspEventsSynthetic, PlanFileBegunAfterAManualRecordingEndedIsMade)
{
    enum class Begin { kStart, kRestart, kNewParams };
    const std::pair<const char*, Begin> cases[] = {
        {"the scheduler's start", Begin::kStart},
        {"the scheduler's restart", Begin::kRestart},
        {"changed parameters", Begin::kNewParams},
    };
    for (const auto& [name, begin] : cases) {
        SCOPED_TRACE(name);
        DevRecord dev("SYN-MAN");
        mp4test::TempDir planDir, manualDir;
        const std::string folder = planDir.path() + "/";
        CRtspEvents sink(nullptr, &env.pull);
        const int32_t id = Open(sink, dev);
        int32_t before = 0;
        if (begin != Begin::kStart) {
            sink.SetRecordAudio(0);
            before = sink.StartRecord(id, 3600, 600, folder.c_str(), 0, 0);
            ASSERT_GT(before, 0);
        }
        ASSERT_GT(sink.StartManualRecord((manualDir.path() + "/").c_str()), 0);
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !FilesIn(manualDir.path(), ".tmp").empty(); }, kStateWaitMs));
        EXPECT_EQ(sink.StopManualRecord(), 0);
        // The plan's file so far, finished by the begin below.
        const size_t finished = begin == Begin::kStart ? 0u : 1u;

        if (begin == Begin::kStart) {
            sink.SetRecordAudio(0);
            EXPECT_GT(sink.StartRecord(id, 3600, 600, folder.c_str(), 0, 0), 0);
        } else if (begin == Begin::kRestart) {
            EXPECT_GT(sink.RestartRecord(id, 3600, 600, folder.c_str(), 0, 0), 0);
        } else {
            StreamMediaParam p = MakeParams("H264", 320, 240);
            p.video.bitRate = 512000;   // differs from what the stream sent
            sink.MediaRecv(id, 17, &p, 0);
            ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
        }
        ASSERT_EQ(sink.IsRecording(), 1);
        if (begin == Begin::kRestart) {
            // The recording goes on: its next file begins at the next key frame.
            EXPECT_EQ(sink.GetRecordFileId(), before);
            EXPECT_TRUE(rtspsinktest::WaitFor([&] { return FilesIn(planDir.path(), ".avi").size() == finished; }, kStateWaitMs))
                << "the file before the restart finished";
        } else {
            EXPECT_NE(sink.GetRecordFileId(), before);
        }
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return !FilesIn(planDir.path(), ".tmp").empty(); }, kStateWaitMs))
            << "a file begun and never made";
        sink.StopRecord();
        EXPECT_EQ(FilesIn(planDir.path(), ".avi").size(), finished + 1);
        sink.DeleteStream();
    }
}


// The width an AVI record file's header gives its pictures.
int AviWidth(const std::string& path)
{
    CReadAviFile reader;
    if (reader.Open(path.c_str()) != 1)
        return -1;
    uint8_t type = 0;
    VideoParam video{};
    AudioParam audio{};
    return reader.GetMediaParam(&type, &video, &audio) == 0 ? video.width : -1;
}

// Pictures in the AVI file of an alarm's recording begun and ended at once
// on an armed stream: its pre-record alone, once three seconds of frames (at
// most 100 a second) came after the arming; -1 when there is no such file.
int AlarmFilePictures(CRtspEvents& sink, int32_t id, int32_t preSeconds, const SteadyStream& stream,
                      int64_t armedAt)
{
    mp4test::TempDir dir;
    if (!rtspsinktest::WaitFor([&] { return stream.pushed >= armedAt + 300; }, kStateWaitMs))
        return -1;
    if (sink.StartRecord(id, 3600, 3600, dir.path().c_str(), 0, preSeconds) <= 0)
        return -1;
    sink.StopRecord();
    const auto files = FilesIn(dir.path(), ".avi");
    if (files.size() != 1u || mp4test::DecodeErrors(files[0]) != "")
        return -1;
    const auto streams = mp4test::ProbeStreams(files[0]);
    const auto* vs = mp4test::FindStream(streams, "video");
    return vs ? std::stoi(vs->at("nb_read_frames")) : -1;
}

// An alarm plan's armed pre-record keeps the seconds before the alarm while
// nothing records the stream yet: the alarm's AVI file begins with them.
TEST_F(RtspEventsSynthetic, ArmedPreRecordHoldsTheSecondsBeforeTheAlarm)
{
    DevRecord dev("SYN-PRE");
    CRtspEvents sink(nullptr, &env.pull);
    const int32_t id = Open(sink, dev);
    sink.SetPreRecTime(2, 0);
    // The two seconds before the start, from their first key frame.
    EXPECT_GE(AlarmFilePictures(sink, id, 2, stream, stream.pushed), 100);
    sink.DeleteStream();
}

// The scheduler arms an alarm plan's pre-record on each of its passes while
// a pane shows the stream: the AVI control is set up, and the log says so,
// once per stream and change of what the pre-record rests on (its seconds,
// the stream's parameters, the stream itself); what changes nothing leaves
// it armed, and the alarm's file still holds the seconds before it.
TEST_F(RtspEventsSynthetic, PreRecordIsArmedOncePerStreamAndChange)
{
    mp4test::TempDir dir;
    const std::string journal = dir.path() + "/journal.txt";
    const qelmtest::ScopedEnv journalOn("QELM2_JOURNAL", journal.c_str());
    qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
    ASSERT_TRUE(log.IsOpen());
    DevRecord dev("SYN-PREONCE");
    CRtspEvents sink(nullptr, &env.pull);
    int32_t id = Open(sink, dev);
    int32_t seconds = 2;
    int64_t armedAt = 0;
    auto setUps = [&] { return int(qelmtest::JournalCalls(journal, {"CAviRecordCtrl::SetPreRecord\t"}).size()); };
    auto said = [&] { return log.Count("CRtspEvents::SetPreRecTime(): m_nRecBufTime="); };
    auto alarm = [&] { EXPECT_GE(AlarmFilePictures(sink, id, seconds, stream, armedAt), 50 * seconds); };
    const StreamMediaParam same = MakeParams("H264", 320, 240);
    const StreamMediaParam larger = MakeParams("H264", 640, 480);

    struct Step {
        const char* name;
        std::function<void()> change;
        int setUps;       // SetPreRecord calls to the control
        int said;         // log lines
        bool alarmAfter;  // the alarm's file holds the seconds before it
    };
    const Step steps[] = {
        {"the first passes", [] {}, 1, 1, true},
        {"passes after an alarm's recording", [] {}, 0, 0, false},
        {"other seconds", [&] { seconds = 3; }, 1, 1, false},
        {"the same parameters again (a reconnect)", [&] { sink.MediaRecv(id, 17, &same, 0); }, 0, 0, true},
        {"changed parameters", [&] { sink.MediaRecv(id, 17, &larger, 0); }, 1, 0, false},
        {"the parameters back", [&] { sink.MediaRecv(id, 17, &same, 0); }, 1, 0, false},
        {"the stream closed and opened again",
         [&] {
             sink.DeleteStream();
             id = Open(sink, dev);
         },
         1, 1, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int setUpsBefore = setUps(), saidBefore = said();
        step.change();
        // Parameters that came are the sink's thread's to arm with.
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !sink.IsChangePending(); }, kStateWaitMs));
        armedAt = stream.pushed;
        for (int pass = 0; pass < 50; ++pass)
            sink.SetPreRecTime(seconds, 0);
        EXPECT_EQ(setUps() - setUpsBefore, step.setUps);
        EXPECT_EQ(said() - saidBefore, step.said);
        if (step.alarmAfter)
            alarm();
    }
    sink.DeleteStream();
}

// The camera changes its picture size while a manual recording runs, alone
// or beside a plan's AVI or MP4 recording of the stream: the manual
// recording goes on in a new file whose header has the new size (the old
// one's frames would be described wrongly), and the plan's goes on too.
TEST_F(RtspEventsSynthetic, ManualRecordingFollowsChangedParameters)
{
    const std::pair<const char*, int> cases[] = {
        {"a manual recording alone", -1},
        {"beside a plan's AVI recording", 0},
        {"beside a plan's MP4 recording", 1},
    };
    for (const auto& [name, planBackEnd] : cases) {
        SCOPED_TRACE(name);
        DevRecord dev("SYN-MSIZE");
        mp4test::TempDir planDir, manualDir;
        CRtspEvents sink(nullptr, &env.pull);
        const int32_t id = Open(sink, dev);
        if (planBackEnd >= 0) {
            sink.SetRecordAudio(0);
            ASSERT_GT(sink.StartRecord(id, 3600, 600, (planDir.path() + "/").c_str(), planBackEnd, 0), 0);
        }
        ASSERT_GT(sink.StartManualRecord((manualDir.path() + "/").c_str()), 0);
        ASSERT_TRUE(rtspsinktest::WaitFor([&] { return !FilesIn(manualDir.path(), ".tmp").empty(); }, kStateWaitMs));

        StreamMediaParam p = MakeParams("H264", 640, 480);
        sink.MediaRecv(id, 17, &p, 0);
        EXPECT_EQ(sink.IsManualRecording(), 1);
        EXPECT_EQ(sink.IsRecording(), planBackEnd >= 0 ? 1 : 0);
        EXPECT_TRUE(rtspsinktest::WaitFor(
            [&] { return FilesIn(manualDir.path(), ".avi").size() == 1 && !FilesIn(manualDir.path(), ".tmp").empty(); },
            kStateWaitMs))
            << "the manual recording's file before the change finished, and the next one made";
        EXPECT_EQ(sink.StopManualRecord(), 0);
        sink.StopRecord();
        sink.DeleteStream();
        Pump(100);

        std::vector<int> widths;
        for (const std::string& f : FilesIn(manualDir.path(), ".avi"))
            widths.push_back(AviWidth(f));
        std::sort(widths.begin(), widths.end());
        EXPECT_EQ(widths, (std::vector<int>{320, 640})) << "one manual file per set of parameters";
        EXPECT_EQ(FilesIn(manualDir.path(), ".tmp"), std::vector<std::string>{});
    }
}

// --- a camera whose parameters keep changing ------------------------------------------------

// A camera whose pictures alternate between 320x240 and 640x480, runs of
// `run` pictures, each run beginning at a key picture with its own parameter
// sets and announced before it as the pull announces them. The steady clock
// stands still but for the camera, which moves it 40 ms a picture: a minute
// of the camera's time passes in a few seconds, whatever the machine's load.
struct FlippingCamera {
    struct Size {
        std::vector<mp4test::Frame> frames;
        StreamMediaParam params;
    };
    Size sizes[2];
    int run = 1;
    int pictures = 0;
    // At each change the camera waits for the sink to have the new
    // parameters (a file begun within 2 s is then told from a late event).
    bool waitsForSink = false;
    std::function<bool(int width)> announced;   // set before go
    // Real milliseconds between pictures: 40 keeps what the sink has queued
    // at a change (its batch of 100 ms) to a few pictures, as a camera's.
    int paceMs = 1;
    std::atomic<bool> go{false};
    std::atomic<int> sent{0};

    // Runs take turns between two encodings; with a cycle of n, every nth
    // run is of the second.
    int cycle = 2;
    struct Encoding {
        int width, height;
        TwoSizeStream::Variant variant;
    };
    static inline const Encoding kTwoSizes[2] = {{320, 240, {}}, {640, 480, {}}};

    FlippingCamera(int run_, int pictures_, const Encoding (&encodings)[2] = kTwoSizes)
        : run(run_), pictures(pictures_)
    {
        const int gop = run == 1 ? 1 : 25;
        for (int k = 0; k < 2; ++k) {
            Size& s = sizes[k];
            const Encoding& e = encodings[k];
            s.frames = TwoSizeStream::Make(e.width, e.height, gop, e.variant);
            s.params = MakeParams("H264", e.width, e.height);
            std::vector<std::vector<uint8_t>> sets;
            for (const auto& unit : mp4test::NalUnits(s.frames.at(0).data))
                if (mp4test::H264Type(unit) == 7 || mp4test::H264Type(unit) == 8)
                    sets.push_back(unit);
            const std::vector<uint8_t> config = mp4test::AnnexB(sets);
            memcpy(s.params.video.config, config.data(), config.size());
            s.params.video.configLength = int16_t(config.size());
        }
    }

    void Serve(StreamPullFeed& feed)
    {
        feed.Status(5, "connected");
        feed.Params(sizes[0].params);
        while (!go && feed.Wait(5)) {
        }
        double ts = 0;
        for (int i = 0; i < pictures && feed.Wait(paceMs); ++i) {
            const Size& s = sizes[SetOf(i / run)];
            if (i % run == 0 && i > 0 && SetOf(i / run) != SetOf(i / run - 1)) {
                feed.Params(s.params);
                while (announced && !announced(s.params.video.width) && feed.Wait(1)) {
                }
            }
            const mp4test::Frame& f = s.frames[(i % run) % s.frames.size()];
            feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, ts});
            ts += 40;
            qelm::AdvanceTestClock(std::chrono::milliseconds(40));
            ++sent;
        }
        while (feed.Wait(20)) {
        }
    }
    int SetOf(int runIndex) const { return runIndex % cycle == cycle - 1 ? 1 : 0; }
};

// The same pictures under other sets: a VUI with a colour description, and
// sets of another id.
const TwoSizeStream::Variant kVui709{"-vui709", "", "-color_primaries bt709 -color_trc bt709 -colorspace bt709"};
const TwoSizeStream::Variant kSpsId1{"-sps1", ":sps-id=1", ""};

// The sizes of a file's decoded pictures, in order, one entry per run.
std::vector<std::pair<std::string, int>> DecodedSizeRuns(const std::string& file)
{
    const mp4test::CommandResult r = mp4test::Run("ffprobe -v error -select_streams v -show_entries frame=width,height "
                                                  "-of csv=p=0 '" + file + "'");
    std::vector<std::pair<std::string, int>> runs;
    for (std::string line : mp4test::Lines(r.out)) {
        line = line.substr(0, line.find_last_not_of(',') + 1);   // a key picture's empty side data
        if (line.empty())
            continue;
        if (runs.empty() || runs.back().first != line)
            runs.emplace_back(line, 0);
        ++runs.back().second;
    }
    return runs;
}

struct FlipRecording {
    const char* name;
    int backEnd;   // the plan's: 0 AVI, 1 MP4; -1 a manual recording
};
const FlipRecording kFlipRecordings[] = {{"AVI plan", 0}, {"MP4 plan", 1}, {"manual recording", -1}};

// Records the camera until it sent all its pictures; the record files.
// With paneShown, a pane shows the stream too: the pictures it decoded or
// skipped (falling behind) go there.
std::vector<std::string> RecordFlippingCamera(FlippingCamera& camera, const FlipRecording& rec,
                                              const std::string& folder, int64_t* paneShown = nullptr)
{
    EventsEnv env;
    DevRecord dev("SYN-FLIP");
    StreamPullControl::RegisterSchemeHandler(
        "sinkflip", [&](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
            camera.Serve(feed);
        });
    qelm::FreezeTestClock();
    {
        CRtspEvents sink(nullptr, &env.pull);
        if (paneShown)
            sink.SetMediaRenderMod(&env.pane, 1);
        const int32_t id = env.pull.AddStream("sinkflip://cam", "", "", 0);
        dev.SetStream(id);
        sink.SetStreamInfo(id, 1, 0, 0);
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return sink.GetVideoParamLength() == 536; }, kStateWaitMs));
        if (rec.backEnd >= 0) {
            sink.SetRecordAudio(0);
            EXPECT_GT(sink.StartRecord(id, 3600, 3600, (folder + "/").c_str(), rec.backEnd, 0), 0);
        } else {
            EXPECT_GT(sink.StartManualRecord((folder + "/").c_str()), 0);
        }
        if (camera.waitsForSink)
            camera.announced = [&](int width) { return sink.GetVideoParam().width == width; };
        camera.go = true;
        EXPECT_TRUE(rtspsinktest::WaitFor([&] { return camera.sent == camera.pictures; }, 120000));
        Pump(300);
        if (paneShown) {
            auto shown = [&] {
                CStreamPlayerCtrl* render = sink.GetMainRender();
                const int32_t renderId = sink.GetMainRenderId();
                return render ? Pictures(render, renderId) + render->GetControl()->SkippedPictures(renderId) : 0;
            };
            rtspsinktest::WaitFor([&] { return shown() >= camera.pictures; }, 10000);
            *paneShown = shown();
        }
        sink.StopRecord();
        sink.StopManualRecord();
        sink.DeleteStream();
    }
    StreamPullControl::UnregisterSchemeHandler("sinkflip");
    qelm::ResetTestClock();
    Pump(100);
    // In the order they were written: names begun within one second follow
    // no order of their own.
    std::vector<std::string> files = FilesIn(folder, rec.backEnd == 1 ? ".mp4" : ".avi");
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return files;
}

// A camera that changes its picture size at every picture, or once a second,
// for a minute: at most one file begun for changed parameters in 10 s, each
// file decoded whole and of one size, and one log line (a count after it)
// that the parameters keep changing. AVI and MP4 plans, and a manual
// recording, go by the one rule.
TEST(RtspEvents, ParametersThatKeepChangingBeginAFileAtMostEveryTenSeconds)
{
    const std::pair<const char*, int> cameras[] = {{"every picture", 1}, {"once a second", 25}};
    for (const auto& [cameraName, run] : cameras) {
        for (const FlipRecording& rec : kFlipRecordings) {
            SCOPED_TRACE(std::string(cameraName) + ", " + rec.name);
            mp4test::TempDir dir;
            qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
            ASSERT_TRUE(log.IsOpen());
            const std::string folder = dir.path() + "/rec";
            fs::create_directories(folder);
            FlippingCamera camera(run, 60 * 25);
            const std::vector<std::string> files = RecordFlippingCamera(camera, rec, folder);
            EXPECT_GE(files.size(), 2u);
            EXPECT_LE(files.size(), 10u) << "a next file at most every 10 s of the camera's minute";
            EXPECT_EQ(FilesIn(folder, ".tmp"), std::vector<std::string>{});
            for (const std::string& f : files) {
                EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
                const auto runs = DecodedSizeRuns(f);
                std::string seen;
                for (const auto& [size, n] : runs)
                    seen += " " + size + " x" + std::to_string(n);
                EXPECT_EQ(runs.size(), 1u) << f << ": the pictures of one set of parameters:" << seen;
            }
            const int said = log.Count("keeps changing its parameters");
            EXPECT_GE(said, 1);
            EXPECT_LE(said, 2) << "once a minute per stream";
            const int leftOut = log.Count("pictures of other parameters were left out of the record files");
            EXPECT_GE(leftOut, 1) << "how many pictures the files left out";
            EXPECT_LE(leftOut, 2) << "once a minute per stream";
        }
    }
}

// Honest cameras beside the pace: one that changes its size once, one that
// changes it twice 5 s apart (an operator trying a setting and taking it
// back), and one twice 11 s apart: each new size's file begun within 2 s
// (50 pictures) of its change, and no picture left out of the files: those
// the sink had queued when a change came go into the file they belong to.
TEST(RtspEvents, ASizeChangedOnceOrTwiceBeginsItsFileAtOnceAndLosesNoPicture)
{
    struct CameraCase {
        const char* name;
        int run;
        int pictures;
    };
    const CameraCase cameras[] = {
        {"once", 100, 200}, {"twice, 5 s apart", 125, 3 * 125}, {"twice, 11 s apart", 275, 2 * 275 + 100}};
    for (const CameraCase& c : cameras) {
        for (const FlipRecording& rec : kFlipRecordings) {
            SCOPED_TRACE(std::string(c.name) + ", " + rec.name);
            mp4test::TempDir dir;
            FlippingCamera camera(c.run, c.pictures);
            camera.waitsForSink = true;
            camera.paceMs = 40;
            const std::vector<std::string> files = RecordFlippingCamera(camera, rec, dir.path());
            const int runs = (c.pictures + c.run - 1) / c.run;
            ASSERT_EQ(files.size(), size_t(runs)) << "a file per size";
            int recorded = 0;
            for (int k = 0; k < runs; ++k) {
                const auto sizes = DecodedSizeRuns(files[size_t(k)]);
                ASSERT_EQ(sizes.size(), 1u) << files[size_t(k)];
                EXPECT_EQ(sizes[0].first, k % 2 ? "640,480" : "320,240");
                const int ran = std::min(c.run, c.pictures - k * c.run);
                if (k > 0)
                    EXPECT_GE(sizes[0].second, ran - 50) << files[size_t(k)] << ": begun within 2 s of the change";
                recorded += sizes[0].second;
            }
            EXPECT_EQ(recorded, c.pictures) << "no picture left out";
        }
    }
}

// Cameras whose parameter sets change bytes but not the pictures: groups
// taking turns between two encodings whose SPS differ only in the VUI's
// colour description, or only in the set ids, and a stream whose other
// sets come in one group of five. No file is begun for them and no picture
// is left out: every picture is in the one file, which decodes whole; the
// pane shows them all.
TEST(RtspEvents, ParameterSetsOfOtherBytesForTheSamePicturesGoOnInTheRunningFile)
{
    struct CameraCase {
        const char* name;
        TwoSizeStream::Variant other;
        int cycle;
    };
    const CameraCase cameras[] = {{"VUI, taking turns", kVui709, 2}, {"set ids, taking turns", kSpsId1, 2},
                                  {"VUI, one group in five", kVui709, 5}};
    constexpr int kPictures = 60 * 25;
    for (const CameraCase& c : cameras) {
        for (const FlipRecording& rec : kFlipRecordings) {
            SCOPED_TRACE(std::string(c.name) + ", " + rec.name);
            mp4test::TempDir dir;
            qelmtest::ProgramLogFile log(dir.path() + "/clientlog.txt");
            ASSERT_TRUE(log.IsOpen());
            const std::string folder = dir.path() + "/rec";
            fs::create_directories(folder);
            const FlippingCamera::Encoding encodings[2] = {{320, 240, {}}, {320, 240, c.other}};
            FlippingCamera camera(25, kPictures, encodings);
            camera.cycle = c.cycle;
            ASSERT_NE(camera.sizes[0].params.video.configLength, 0);
            ASSERT_NE(memcmp(camera.sizes[0].params.video.config, camera.sizes[1].params.video.config,
                             size_t(camera.sizes[0].params.video.configLength)),
                      0)
                << "the two encodings' sets differ";
            int64_t pane = 0;
            const std::vector<std::string> files = RecordFlippingCamera(camera, rec, folder, &pane);
            ASSERT_EQ(files.size(), 1u) << "no file begun for sets of the same pictures";
            EXPECT_EQ(mp4test::DecodeErrors(files[0]), "") << files[0];
            const auto runs = DecodedSizeRuns(files[0]);
            ASSERT_EQ(runs.size(), 1u) << files[0];
            EXPECT_GE(runs[0].second, kPictures * 95 / 100) << "pictures recorded of " << kPictures;
            EXPECT_GE(pane, kPictures * 9 / 10) << "pictures the pane decoded or skipped of " << kPictures;
            EXPECT_EQ(log.Count("keeps changing its parameters"), 0);
            EXPECT_EQ(log.Count("left out of the record files"), 0);
        }
    }
}

// The size a record file's header states for its pictures, "width,height".
std::string StatedSize(const std::string& path)
{
    VideoParam video{};
    AudioParam audio{};
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".avi") == 0) {
        CReadAviFile reader;
        uint8_t type = 0;
        if (reader.Open(path.c_str()) != 1 || reader.GetMediaParam(&type, &video, &audio) != 0)
            return "unreadable";
    } else {
        CMP4Writer reader;
        if (reader.OpenRead(path.c_str(), &video, &audio) != 0)
            return "unreadable";
    }
    return std::to_string(video.width) + "," + std::to_string(video.height);
}

// A camera of the 2005 High 4:4:4 (144), whose sets carry the chroma fields
// as High 4:4:4 Predictive's do, taking turns between 320x240 and 640x480
// every 2 s for a minute: no file holds a picture of another size than it
// states; the pace still keeps the files few.
TEST(RtspEvents, NoFileHoldsPicturesOfAnotherSizeThanItStatesWhateverTheProfile)
{
    const TwoSizeStream::Variant k444As144{"-444-10bit-as144", "", "-pix_fmt yuv444p10le", 144};
    const FlippingCamera::Encoding encodings[2] = {{320, 240, k444As144}, {640, 480, k444As144}};
    for (const FlipRecording& rec : kFlipRecordings) {
        SCOPED_TRACE(rec.name);
        mp4test::TempDir dir;
        FlippingCamera camera(50, 60 * 25, encodings);
        ASSERT_EQ(camera.sizes[1].frames.at(0).data.at(5), 144) << "the SPS names the old profile";
        const std::vector<std::string> files = RecordFlippingCamera(camera, rec, dir.path());
        EXPECT_GE(files.size(), 2u) << "a file per size at least";
        EXPECT_LE(files.size(), 10u) << "a next file at most every 10 s of the camera's minute";
        for (const std::string& f : files) {
            EXPECT_EQ(mp4test::DecodeErrors(f), "") << f;
            const auto runs = DecodedSizeRuns(f);
            std::string seen;
            for (const auto& [size, n] : runs)
                seen += " " + size + " x" + std::to_string(n);
            ASSERT_FALSE(runs.empty()) << f;
            EXPECT_EQ(runs.size(), 1u) << f << ":" << seen;
            EXPECT_EQ(runs[0].first, StatedSize(f)) << f << ":" << seen;
        }
    }
}

// The program's own player plays such a file whole: every picture of both
// encodings, to its end.
TEST(RtspEvents, FileOfSetsTakingTurnsPlaysWholeInTheProgramsPlayer)
{
    struct EndSink : IPlayBackEvents {
        void OnPlayBackMessage(int32_t type, const char*) override { ended |= type == PlayBackControl::kEnded; }
        void OnPlayBackCommand(int32_t, int32_t) override {}
        void OnPlayBackMouse(int32_t, int32_t, int32_t) override {}
        bool ended = false;
    };
    constexpr int kPictures = 4 * 25;
    for (const auto& other : {kVui709, kSpsId1}) {
        for (const FlipRecording& rec : {kFlipRecordings[0], kFlipRecordings[1]}) {
            SCOPED_TRACE(other.name + ", " + rec.name);
            const FlippingCamera::Encoding encodings[2] = {{320, 240, {}}, {320, 240, other}};
            mp4test::TempDir dir;
            FlippingCamera camera(25, kPictures, encodings);
            const std::vector<std::string> files = RecordFlippingCamera(camera, rec, dir.path());
            ASSERT_EQ(files.size(), 1u);
            EndSink sink;
            PlayBackControl player;
            player.resize(640, 400);
            player.SetEventSink(&sink);
            player.show();
            ASSERT_EQ(player.OpenFile(files[0].c_str()), 0);
            EXPECT_TRUE(rtspsinktest::WaitFor([&] { return sink.ended; }, 60000));
            EXPECT_EQ(player.FramesShown(), kPictures);
            player.SetEventSink(nullptr);
        }
    }
}

} // namespace
