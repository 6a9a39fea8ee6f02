// Benchmark: what one live render's picture path costs a frame, decoding on
// the feeding thread or on the render's own (DecodeOnOwnThread). The camera
// fixture's stream (its ball on black, x264 as the camera encodes it, 1080p
// or the 640x360 sub stream, with 8 mu-law sound frames a second) is made
// once and fed from a worker thread at the camera's pace, as the pull does,
// into a render the size of one pane of the live bench's grid. Prints CPU
// (user, system), minor faults and context switches a frame. Under
// `valgrind --tool=callgrind` the same run gives instruction counts, which a
// loaded machine does not stretch (pace it slower then: the render must keep up).
//   render_path_cost_bench <inline|own> [1080p|360p] [frames] [ms between frames]
#include "controls/player/stream_player.h"
#include "tests/peers/rtsp_camera.h"

#include <QApplication>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct Unit {
    std::vector<uint8_t> data;
    bool key = false;
};

constexpr int kFps = 25;
constexpr int kSoundEvery = 3;          // a sound frame after every third picture: 8 a second
constexpr size_t kSoundBytes = 1000;    // 125 ms of 8 kHz mu-law
constexpr int kWarmUpFrames = 50;       // decoders and scaler set up, left out of the figures

bool MakeStream(const std::string& path, int w, int h, int frames)
{
    const std::string pipeline =
        "videotestsrc pattern=ball num-buffers=" + std::to_string(frames) + " ! video/x-raw,width=" +
        std::to_string(w) + ",height=" + std::to_string(h) + ",framerate=25/1 ! videoconvert ! x264enc "
        "tune=zerolatency speed-preset=ultrafast key-int-max=25 sliced-threads=false ! "
        "video/x-h264,profile=baseline,stream-format=byte-stream,alignment=au ! filesink location=" + path;
    const std::string cmd = "/usr/bin/python3 -c \"import gi; gi.require_version('Gst', '1.0'); "
                            "from gi.repository import Gst; Gst.init(None); p = Gst.parse_launch('" + pipeline +
                            "'); p.set_state(Gst.State.PLAYING); p.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, "
                            "Gst.MessageType.EOS | Gst.MessageType.ERROR); p.set_state(Gst.State.NULL)\"";
    return std::system(cmd.c_str()) == 0;
}

std::vector<Unit> ReadUnits(const std::string& path)
{
    std::vector<Unit> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

void Print(const char* what, const rusage& a, const rusage& b, int frames)
{
    const double cpu = qelmtest::CpuSeconds(a, b);
    const double sys = qelmtest::Seconds(b.ru_stime) - qelmtest::Seconds(a.ru_stime);
    printf("%s: %d pictures, CPU %.3f s (%.1f us a picture, system %.1f), minor faults %.2f, "
           "context switches %.2f voluntary + %.2f forced a picture\n",
           what, frames, cpu, cpu * 1e6 / frames, sys * 1e6 / frames, double(b.ru_minflt - a.ru_minflt) / frames,
           double(b.ru_nvcsw - a.ru_nvcsw) / frames, double(b.ru_nivcsw - a.ru_nivcsw) / frames);
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const bool own = argc > 1 && strcmp(argv[1], "own") == 0;
    const bool full = !(argc > 2 && strcmp(argv[2], "360p") == 0);
    const int frames = argc > 3 ? std::max(kWarmUpFrames + 1, atoi(argv[3])) : 500;
    const int paceMs = argc > 4 ? atoi(argv[4]) : 1000 / kFps;
    QApplication app(argc, argv);

    const std::string file = "/tmp/qelm2-render-path-" + std::string(full ? "1080p" : "360p") + "-" +
                             std::to_string(frames) + ".h264";
    std::vector<Unit> units = ReadUnits(file);
    if (int(units.size()) < frames && (!MakeStream(file, full ? 1920 : 640, full ? 1080 : 360, frames) ||
                                       int((units = ReadUnits(file)).size()) < frames)) {
        fprintf(stderr, "could not make the stream %s\n", file.c_str());
        return 1;
    }

    StreamPlayerControl player;
    player.resize(full ? QSize(1672, 940) : QSize(1672 / 8, 940 / 8));   // one pane, or one of 64
    const int32_t id = player.CreateRender("TEST");
    if (own)
        player.DecodeOnOwnThread(id);
    VideoParam v{};
    strcpy(v.codecName, "H264");
    v.width = full ? 1920 : 640;
    v.height = full ? 1080 : 360;
    v.frameRate = kFps;
    AudioParam a{};
    strcpy(a.codecName, "G711");
    a.sampleRate = 8000;
    a.bitsPerSample = 16;
    a.channels = 1;
    if (player.SetupDecoder(StreamPlayerControl::kVideo, id, reinterpret_cast<const uint8_t*>(&v), sizeof v) != 0 ||
        player.SetupDecoder(StreamPlayerControl::kAudio, id, reinterpret_cast<const uint8_t*>(&a), sizeof a) != 0) {
        fprintf(stderr, "no decoder\n");
        return 1;
    }

    rusage r0{}, r1{};
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const std::vector<uint8_t> sound(kSoundBytes, 0xff);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            if (i == kWarmUpFrames)
                getrusage(RUSAGE_SELF, &r0);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(paceMs) * i);
            MediaFrameHeader h{units[size_t(i)].key ? 1 : 0, 0, double(i) * 1000 / kFps};
            player.InputData(StreamPlayerControl::kVideo, id, units[size_t(i)].data.data(),
                             int32_t(units[size_t(i)].data.size()), reinterpret_cast<const uint8_t*>(&h), sizeof h);
            if (i % kSoundEvery == 0)
                player.InputData(StreamPlayerControl::kAudio, id, sound.data(), int32_t(sound.size()),
                                 reinterpret_cast<const uint8_t*>(&h), sizeof h);
        }
        done = true;
    });
    QTimer check;   // the UI thread runs its loop, as the program's does
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done && player.DecodedPictures(id) + player.SkippedPictures(id) >= frames)
            QApplication::quit();
    });
    check.start(100);
    QApplication::exec();
    getrusage(RUSAGE_SELF, &r1);
    feeder.join();
    Print(own ? "own thread" : "feeder's thread", r0, r1, frames - kWarmUpFrames);
    printf("left out %lld\n", static_cast<long long>(player.SkippedPictures(id)));
    return 0;
}
