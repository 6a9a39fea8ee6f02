// Benchmark: CPU time of one live stream through the whole display path (pull,
// decode, scale to a pane, paint) against ffmpeg decoding the same stream.
//   stream_decode_bench [seconds] [pane width] [pane height]
//   (run from the source tree or with QELM2_TEST_SOURCE_DIR, QELM2_LOOPBACK_ONLY=1)
#include "controls/player/stream_player.h"
#include "controls/pull/stream_pull.h"
#include "tests/peers/rtsp_camera.h"

#include <QApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using qelmtest::CpuSeconds;
using qelmtest::RtspCamera;
using qelmtest::Spawn;

namespace {

// Keeps the stream's parameters; events arrive on the UI thread.
class ParamSink : public IStreamPullEvents {
public:
    // Status is ignored here: a connection that fails shows up in main as parameters that have not
    // come by its deadline.
    void OnStreamStatus(int32_t, int32_t, const char*, const void*) override {}
    // Takes just the parameter event that carries the marker; other media types and a null param
    // are dropped. A later one replaces the copy.
    void MediaRecv(int32_t, int32_t mediaType, const StreamMediaParam* param, int32_t) override
    {
        if (mediaType == StreamPullControl::kMediaTypeParams && param && HasStreamMediaMarker(*param)) {
            m_param = *param;
            m_have = true;
        }
    }
    bool Have() const { return m_have; }
    const StreamMediaParam& Param() const { return m_param; }

private:
    StreamMediaParam m_param{};
    // Needs no lock: main polls it between PumpFor calls, on the thread that delivers the events.
    bool m_have = false;
};

// Runs the UI thread's events for about d, at times a few milliseconds over. The sleep keeps the
// loop from spinning, which would add its own CPU to the measured figure.
void PumpFor(std::chrono::steady_clock::duration d)
{
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before QApplication is built, as Qt picks its platform then; the 0 leaves a value
    // already in the environment in force.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    const int paneW = argc > 2 ? atoi(argv[2]) : 960;
    const int paneH = argc > 3 ? atoi(argv[3]) : 540;
    QApplication app(argc, argv);

    RtspCamera cam(0, {"--width", "1920", "--height", "1080"});
    if (!cam.Running()) {
        fprintf(stderr, "camera did not start\n");
        return 1;
    }
    const std::string url = cam.Url("/video");

    // Ours: the frame-pull thread's loop into a shown player pane.
    rusage r0{}, r1{};
    // The reader thread writes frames and failed without a lock; main reads them after the join.
    size_t frames = 0, failed = 0;
    int64_t pictures = 0;
    {
        StreamPullControl pull;
        ParamSink sink;
        // Subscribed before AddStream, so that no parameter event can come before the sink
        // listens.
        const int32_t cookie = pull.Advise(&sink);
        StreamPlayerControl player;
        player.resize(paneW, paneH);
        player.show();
        const int32_t render = player.CreateRender("TEST");
        // The pane exists by now, so its creation is left out, while connecting and the wait for
        // parameters are counted. RUSAGE_SELF adds up the threads of this process but no child
        // process.
        getrusage(RUSAGE_SELF, &r0);
        const int32_t id = pull.AddStream(url, "", "", 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!sink.Have() && std::chrono::steady_clock::now() < deadline)
            PumpFor(std::chrono::milliseconds(10));
        if (!sink.Have()) {
            fprintf(stderr, "no media parameters from the camera\n");
            cam.Stop();
            return 1;
        }
        VideoParam video = sink.Param().video;
        player.SetupDecoder(StreamPlayerControl::kVideo, render, reinterpret_cast<const uint8_t*>(&video), sizeof video);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<uint8_t> buf(0x17D000);
            while (!stop) {
                // Holds the room in buf going in and the frame's size coming out, which InputData
                // then gets. Without the reset, the next read would be offered just the last
                // frame's length.
                int32_t len = static_cast<int32_t>(buf.size());
                MediaFrameHeader h{};
                int32_t hl = sizeof h;
                if (pull.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hl) == 0) {
                    ++frames;
                    failed += player.InputData(StreamPlayerControl::kVideo, render, buf.data(), len,
                                               reinterpret_cast<const uint8_t*>(&h), hl) != 0;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
        PumpFor(std::chrono::seconds(seconds));
        stop = true;
        // The thread holds references to pull, player and the counters, so it has to end before
        // they are read or destroyed.
        reader.join();
        pictures = player.DecodedPictures(render);
        pull.Unadvise(cookie);
        pull.StopAll();
        getrusage(RUSAGE_SELF, &r1);
    }
    const double ours = CpuSeconds(r0, r1);

    // ffmpeg with its default decoder threads, and with one thread as ours.
    const std::string t = std::to_string(seconds);
    // Gives the CPU seconds of one ffmpeg run from wait4's usage of that child alone, hence the
    // zero start value. If Spawn yields no process, the usage stays zero and the ratio prints as
    // 0.
    auto ffmpeg = [&](const char* threads) {
        const pid_t ff = Spawn({"/usr/bin/ffmpeg", "-v", "fatal", "-rtsp_transport", "tcp", "-threads", threads, "-i",
                                url.c_str(), "-t", t.c_str(), "-f", "null", "-"},
                               nullptr);
        rusage rf{};
        int status = 0;
        if (ff > 0)
            wait4(ff, &status, 0, &rf);
        return CpuSeconds(rusage{}, rf);
    };
    const double theirs = ffmpeg("0");
    const double theirs1 = ffmpeg("1");

    cam.Stop();
    // The cost is per frame read, not per picture decoded: 2 s of CPU over 250 frames prints 8.00
    // ms.
    printf("pull+decode+scale to %dx%d+paint: %zu frames read, %lld pictures, %zu refused, %d s, CPU %.3f s (%.2f ms/frame)\n",
           paneW, paneH, frames, static_cast<long long>(pictures), failed, seconds, ours,
           frames ? ours * 1000 / double(frames) : 0.0);
    printf("ffmpeg -f null (pull+decode), auto threads: CPU %.3f s; ratio ours/ffmpeg %.2f\n", theirs,
           theirs > 0 ? ours / theirs : 0.0);
    printf("ffmpeg -f null (pull+decode), 1 thread:     CPU %.3f s; ratio ours/ffmpeg %.2f\n", theirs1,
           theirs1 > 0 ? ours / theirs1 : 0.0);
    return 0;
}
