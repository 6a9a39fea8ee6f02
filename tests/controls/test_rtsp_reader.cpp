// What the own RTSP reader costs per picture, through a camera on 127.0.0.1
// that sends each picture in one burst: the calls its socket takes, and when
// each picture is handed on.
#include "controls/pull/rtsp_session.h"
#include "tests/controls/avi_test_util.h"
#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pulltest::FakeRtspPeer;
using pulltest::RtpSender;

// A feed that counts the pictures handed on and lets the camera wait for one.
class CountingFeed : public StreamPullFeed {
public:
    int32_t StreamId() const override { return 1; }
    bool Stopped() const override { return m_stop; }
    bool Wait(int) override { return !m_stop; }
    void Status(int32_t, const std::string&) override {}
    void OpenFailed(const std::string&, bool) override {}
    void Lost(const std::string&) override {}
    void Params(const StreamMediaParam&) override {}
    void PushVideo(const uint8_t*, size_t, const MediaFrameHeader&) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_pictures;
        }
        m_cv.notify_all();
    }
    void PushAudio(const uint8_t*, size_t, const MediaFrameHeader&) override {}
    void PushVideo(const uint8_t* data, size_t len, const MediaFrameHeader& hdr, int64_t) override
    {
        PushVideo(data, len, hdr);
    }
    void PushAudio(const uint8_t*, size_t, const MediaFrameHeader&, int64_t) override {}

    // True once n pictures came within ms.
    bool WaitPictures(int n, int ms)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_pictures >= n || m_stop; }) &&
               m_pictures >= n;
    }
    int Pictures()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_pictures;
    }
    void Stop() { m_stop = true; }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_cv;
    int m_pictures = 0;
};

constexpr size_t kProbeUnits = 25;   // a second, sent at once: the probe's picture and rate

// 75 pictures, each in one burst: the first second at once, then one at a
// time, each only once the one before was handed on (or 10 s passed: a
// picture held back). What the reader's socket took for those, and whether
// each was handed on before the next came.
struct BurstRun {
    int pictures = 0;
    int heldBack = -1;   // the first picture not handed on before the next came
    qelm::rtsp::ReadCounters steady;
};

BurstRun PicturesOneBurstEach()
{
    BurstRun run;
    const std::string file = avitest::Streams::Get().H264(3);
    if (file.empty())
        return run;
    const std::vector<mp4test::Frame> aus = mp4test::SplitStream(file, "h264");
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track0\r\n";
    CountingFeed feed;
    qelm::rtsp::ReadCounters counters;
    std::atomic<bool> sent{false};
    qelm::rtsp::ReadCounters atSteady;
    std::mutex steadyLock;
    FakeRtspPeer peer([&](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) {
        bool answered = false;
        if (!peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        RtpSender rtp(peer, fd);
        rtp.SetBatched(true);
        uint32_t ts = 0;
        for (size_t i = 0; i < aus.size(); ++i, ts += 3600) {
            if (!rtp.AccessUnit(aus[i].data, ts))
                return false;
            if (i + 1 < kProbeUnits)
                continue;
            if (!feed.WaitPictures(int(i + 1), run.heldBack < 0 ? 10000 : 0) && run.heldBack < 0)
                run.heldBack = int(i);
            if (i + 1 == kProbeUnits) {
                std::lock_guard<std::mutex> g(steadyLock);
                atSteady = counters;   // the reader waits in its next call: counted already
            }
        }
        sent = true;
        while (!peer.Stopped() && !feed.Stopped())
            usleep(5000);
        return false;
    });
    if (peer.Port() <= 0)
        return run;
    qelm::rtsp::PullLimits limits;
    limits.counters = &counters;
    qelm::rtsp::StopSignal stop;
    std::thread reader([&] { qelm::rtsp::PullLive(feed, peer.Url(), "", "", limits, qelm::rtsp::Transport::kTcp, stop); });
    for (int k = 0; k < 3000 && !sent; ++k)
        usleep(10000);
    feed.WaitPictures(int(aus.size()), 10000);
    run.pictures = feed.Pictures();
    feed.Stop();
    stop.Raise();
    reader.join();
    std::lock_guard<std::mutex> g(steadyLock);
    run.steady.reads = counters.reads - atSteady.reads;
    run.steady.waits = counters.waits - atSteady.waits;
    return run;
}

// Each picture goes on as its last packet comes, not when the next picture's
// first packet shows its stamp ended (a whole picture interval later).
TEST(OwnReader, HandsEachPictureOnWhenItsLastPacketComes)
{
    const BurstRun run = PicturesOneBurstEach();
    ASSERT_GT(run.pictures, 0) << "ffmpeg made no test stream, or the reader never connected";
    EXPECT_EQ(run.heldBack, -1) << "picture " << run.heldBack << " waited for the next one";
    EXPECT_EQ(run.pictures, 75);
}

// A burst costs the socket one call: the read waits itself, no poll before it.
TEST(OwnReader, ReadsEachBurstWithOneCall)
{
    const BurstRun run = PicturesOneBurstEach();
    ASSERT_EQ(run.pictures, 75);
    const double bursts = 75 - kProbeUnits;
    const double calls = double(run.steady.reads + run.steady.waits);
    EXPECT_LE(calls / bursts, 1.2) << run.steady.reads << " reads and " << run.steady.waits << " waits for "
                                   << bursts << " bursts";
}

} // namespace
