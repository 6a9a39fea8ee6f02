// A recording stream sink for the crash tests: frames of a test H.264 stream
// (and, given a mu-law file, its G.711 sound) fed to the stream pull at 25 a
// second, taken by a CRtspEvents that records them, as a plan does to MP4
// (the default) or AVI, or as a manual recording, and shows nothing. Prints
// the pictures handed to the pull so far after each one, until it is killed.
#include "controls/control_registry.h"
#include "controls/media_params.h"
#include "controls/pull/stream_pull.h"
#include "core/devinfo.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "tests/media/media_test_util.h"
#include "tests/support/stream_params.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kFrameMs = 40;
constexpr int kSoundRate = 8000;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s <record folder> <video.h264> [mp4|avi|manual] [sound.ul]\n", argv[0]);
        return 2;
    }
    const std::string how = argc > 3 ? argv[3] : "mp4";
    std::vector<uint8_t> sound;
    if (argc > 4)
        sound = mp4test::ReadFile(argv[4]);
    QCoreApplication app(argc, argv);
    std::vector<mp4test::Frame> frames = mp4test::SplitStream(argv[2], "h264");
    if (frames.empty())
        return 3;
    for (auto& f : frames)   // the pull control hands on 4-byte start codes
        f.data = mp4test::AnnexB(mp4test::NalUnits(f.data));

    qelm::RegisterStandInFactories();
    qelm::EnableControlClass(qelm::kClsidRtspPull);
    qelm::EnableControlClass(qelm::kClsidAviRecord);
    std::atomic<bool> recording{false};
    StreamPullControl::RegisterSchemeHandler(
        "crashfeed", [&](StreamPullFeed& feed, const std::string&, const std::string&, const std::string&) {
            feed.Status(StreamPullControl::kStatusConnected, "connected");
            StreamMediaParam params = qelmtest::H264Params(320, 240, 1000 / kFrameMs);
            if (!sound.empty()) {
                params.hasAudio = 1;
                snprintf(params.audio.codecName, sizeof params.audio.codecName, "G711");
                params.audio.sampleRate = kSoundRate;
                params.audio.bitsPerSample = 16;
                params.audio.channels = 1;
            }
            feed.Params(params);
            while (!recording && feed.Wait(5)) {
            }
            double ts = 0;
            const size_t soundBytes = size_t(kSoundRate) * kFrameMs / 1000; // mu-law: a byte a sample
            for (size_t i = 0; feed.Wait(kFrameMs); ++i) {
                const auto& f = frames[i % frames.size()];
                if (sound.size() >= soundBytes) {
                    const size_t at = (i * soundBytes) % (sound.size() - sound.size() % soundBytes);
                    feed.PushAudio(sound.data() + at, soundBytes, MediaFrameHeader{0, 0, ts});
                }
                feed.PushVideo(f.data.data(), f.data.size(), MediaFrameHeader{f.key ? 1 : 0, 0, ts});
                ts += kFrameMs;
                printf("%zu\n", i + 1);
                fflush(stdout);
            }
        });

    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.emplace_back();
        snprintf(g_lstDevInfo.back().DevId, sizeof g_lstDevInfo.back().DevId, "CRASH-1");
    }
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    CRtspEvents sink(nullptr, &pull);
    const int32_t id = pull.AddStream("crashfeed://cam", "", "", 0);
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.back().StreamId1 = id;
    }
    sink.SetStreamInfo(id, 1, 0, 0);
    QTimer start;
    QObject::connect(&start, &QTimer::timeout, [&] {
        if (recording || sink.GetVideoParamLength() == 0)
            return;
        const int32_t file = how == "manual" ? sink.StartManualRecord(argv[1])
                                             : (sink.SetRecordAudio(sound.empty() ? 0 : 1),
                                                sink.StartRecord(id, 3600, 3600, argv[1], how == "avi" ? 0 : 1, 0));
        if (file <= 0) {
            fprintf(stderr, "recording did not start\n");
            QCoreApplication::exit(4);
        }
        recording = true;
    });
    start.start(10);
    return QCoreApplication::exec();
}
