// Benchmark: serving one 1080p25 H.264 stream over the relay transport to 1,
// 4 and 16 remote clients (relay_peer processes on 127.0.0.1), as CPU time of
// the serving process per peer, against decoding the same stream once.
//   relay_fanout_bench [seconds] [path to relay_peer]
//   (QELM2_LOOPBACK_ONLY=1; needs /usr/bin/ffmpeg with libx264 to make the clip)
#include "bench/relay_bench_server.h"
#include "controls/relaylib/ts_net_transport.h"
#include "platform/message.h"
#include "platform/wnd.h"
#include "tests/peers/rtsp_camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QApplication>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using qelm::ts::net::Transport;
using qelmtest::CpuSeconds;
using qelmtest::Spawn;

namespace {

const char kName[] = "00:11:22:33:44:55:127.0.0.9";

struct Packet {
    std::vector<char> data;
    bool key = false;
};

std::vector<int> g_lives;

double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<Packet> ReadClip(const std::string& path)
{
    std::vector<Packet> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0)
        return out;
    avformat_find_stream_info(fmt, nullptr);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        Packet p;
        p.data.assign(reinterpret_cast<char*>(pkt->data), reinterpret_cast<char*>(pkt->data) + pkt->size);
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(p));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// CPU seconds of decoding every packet once, on one thread.
double DecodeOnce(const std::vector<Packet>& packets)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const double start = ThreadCpu();
    int frames = 0;
    for (const Packet& p : packets) {
        std::vector<uint8_t> buf(p.data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(buf.data(), p.data.data(), p.data.size());
        pkt->data = buf.data();
        pkt->size = int(p.data.size());
        if (avcodec_send_packet(ctx, pkt) == 0)
            while (avcodec_receive_frame(ctx, frame) == 0)
                ++frames;
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0)
        ++frames;
    const double cpu = ThreadCpu() - start;
    std::printf("decoded %d frames\n", frames);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return cpu;
}

void Pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    std::string self(4096, '\0');
    self.resize(std::size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size()))));
    const std::string peerTool =
        argc > 2 ? argv[2] : self.substr(0, self.rfind('/')) + "/../tests/bin/relay_peer";
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    char dir[] = "/tmp/relay-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string clip = std::string(dir) + "/clip.h264";
    const std::string duration = std::to_string(seconds);
    const pid_t ff = Spawn({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1920x1080:rate=25", "-t", duration.c_str(), "-c:v", "libx264", "-preset",
                            "veryfast", "-g", "50", "-b:v", "4M", "-f", "h264", clip.c_str()});
    int status = 0;
    if (ff <= 0 || waitpid(ff, &status, 0) != ff || status != 0) {
        std::fprintf(stderr, "could not make the clip\n");
        return 1;
    }
    const std::vector<Packet> packets = ReadClip(clip);
    std::size_t bytes = 0;
    for (const Packet& p : packets)
        bytes += p.data.size();
    std::printf("clip: %zu frames, %.1f Mbit/s\n", packets.size(), bytes * 8.0 / seconds / 1e6);
    const double decode = DecodeOnce(packets);
    std::printf("decoding it once: %.3f s CPU (%.1f%% of one core)\n", decode, 100.0 * decode / seconds);

    TS_Init();
    Transport server;
    relaybench::AcceptingWnd wnd(server, [](int live) { g_lives.push_back(live); });
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    TS_SetMsgWnd(wnd.m_hWnd);
    std::string why;
    if (!server.Start("127.0.0.1", 0, 64, 64, &why)) {
        std::fprintf(stderr, "cannot serve: %s\n", why.c_str());
        return 1;
    }
    const std::string port = std::to_string(server.BoundPort());
    const std::string wait = std::to_string(seconds + 30);

    // The pacing loop's own cost (no peer) is taken off each figure.
    double idle = 0;
    for (int peers : {0, 1, 4, 16}) {
        g_lives.clear();
        std::vector<pid_t> pids;
        std::vector<int> outs;
        std::atomic<bool> draining{true};
        for (int i = 0; i < peers; ++i) {
            int out = -1;
            const pid_t pid = Spawn({peerTool.c_str(), "127.0.0.1", port.c_str(), "admin", "x", "video", kName, "1",
                                     "0", "wait", wait.c_str()},
                                    &out);
            if (pid <= 0) {
                std::fprintf(stderr, "cannot start %s\n", peerTool.c_str());
                return 1;
            }
            pids.push_back(pid);
            outs.push_back(out);
            // The server takes only a few connections that have not logged in
            // yet: on a loaded machine the peers start in small groups.
            const auto groupDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((i + 1) % 4 == 0 && int(g_lives.size()) < i + 1 && std::chrono::steady_clock::now() < groupDeadline)
                Pump(10);
        }
        // The peers' lines are read and thrown away.
        std::thread drain([&] {
            std::vector<pollfd> fds;
            for (int fd : outs)
                fds.push_back({fd, POLLIN, 0});
            char buf[65536];
            while (draining) {
                if (poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                for (pollfd& p : fds)
                    if (p.revents & POLLIN)
                        (void)!read(p.fd, buf, sizeof buf);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (int(g_lives.size()) < peers && std::chrono::steady_clock::now() < deadline)
            Pump(10);
        if (int(g_lives.size()) < peers) {
            std::fprintf(stderr, "only %zu of %d peers asked for video\n", g_lives.size(), peers);
            return 1;
        }
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        uint32_t seq = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            TsFrameInfo info{};
            info.nKeyFrame = packets[i].key;
            info.nSeq = ++seq;
            info.dTimeStamp = double(i) * 40.0;
            for (int live : g_lives)
                server.ReportAVData(live, kName, 1, 0, 0, packets[i].data.data(), int(packets[i].data.size()),
                                    &info);
            const auto due = start + std::chrono::milliseconds(40 * int64_t(i + 1));
            while (std::chrono::steady_clock::now() < due) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(5)));
            }
        }
        getrusage(RUSAGE_SELF, &after);
        const double serving = CpuSeconds(before, after);
        if (peers == 0) {
            idle = serving;
            std::printf("pacing alone: %.3f s CPU\n", idle);
        } else {
            const double net = std::max(0.0, serving - idle);
            std::printf("%2d peers: serving %.3f s CPU (%.3f s past pacing), %.4f s per peer = %.3f of decoding "
                        "once; %llu video frames dropped\n",
                        peers, serving, net, net / peers, net / peers / decode,
                        static_cast<unsigned long long>(server.DroppedVideo()));
        }
        std::fflush(stdout);
        for (int live : g_lives)
            server.CloseDeviceVideo(live);
        for (pid_t pid : pids)
            kill(pid, SIGTERM);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
        draining = false;
        drain.join();
        for (int fd : outs)
            close(fd);
        Pump(300);
    }
    server.Stop();
    TS_SetMsgWnd(nullptr);
    TS_Release();
    unlink(clip.c_str());
    rmdir(dir);
    return 0;
}
