// MP4 recording benchmark: a 1,000-second H.264 + G.711 recording written
// from memory through CMP4Writer, beside ffmpeg muxing the same elementary
// streams with "-c copy"; wall time and memory of both, and what the writer's
// samples cost on their way (bytes copied, write calls, syncs).
//   mp4_record_bench [work folder] [seconds]
// The test streams are made with ffmpeg in the work folder on the first run.
#include "controls/media_params.h"
#include "media/mp4_writer.h"
#include "tests/media/media_test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One packet of the elementary stream, held in memory so that reading the input is no part of the
// timed writing.
struct Frame {
    std::vector<uint8_t> data;
    bool key;
};

// The field is matched as a prefix and the number read right after it, so the name must carry its
// colon: "VmRSS:" leaves atol the blanks and digits, and it stops at " kB". A field that is not
// found gives 0.
long StatusKb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return 0;
}

// Gives the command's exit code, or -1 when it was ended by a signal or could not be started, so
// any non-zero result means failure.
int Shell(const std::string& cmd)
{
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The raw H.264 demuxer cuts the stream into one packet per picture. Each packet's bytes are
// copied out before the unref releases them. A file that cannot be opened gives an empty list.
std::vector<Frame> SplitH264(const std::string& path)
{
    std::vector<Frame> frames;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), av_find_input_format("h264"), nullptr) != 0)
        return frames;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        frames.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return frames;
}

// Runs a command under /usr/bin/time: its wall time and peak resident memory
// (measured by time, so none of this process's memory is counted).
bool Measure(const std::string& cmd, double& seconds, long& maxRssKb)
{
    const std::string stats = fs::temp_directory_path() / "qelm2-bench-time.txt";
    // The order of %e (elapsed seconds) and %M (peak kB) must match the order of extraction below.
    // With -o the figures stay apart from what the command itself prints.
    const int rc = Shell("/usr/bin/time -f '%e %M' -o '" + stats + "' " + cmd);
    std::ifstream in(stats);
    in >> seconds >> maxRssKb;
    fs::remove(stats);
    return rc == 0;
}

// ffprobe prints one line per stream; the line ends become blanks so the answer fits one line of
// the report. With 2>&1 its error text lands there too.
std::string Probe(const std::string& file)
{
    FILE* p = popen(("ffprobe -v error -show_entries stream=codec_name,nb_frames -of csv=p=0 '" + file + "' 2>&1").c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    for (char& c : out)
        if (c == '\n')
            c = ' ';
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp/qelm2-mp4-bench";
    const int seconds = argc > 2 ? atoi(argv[2]) : 1000;
    fs::create_directories(dir);
    // The length is part of the name, so a run with another length makes its own streams instead
    // of reusing these.
    const std::string video = dir + "/v" + std::to_string(seconds) + ".h264";
    const std::string audio = dir + "/a" + std::to_string(seconds) + ".ul";
    if (!fs::exists(video)) {
        printf("making %d s of 640x360 H.264 at 25 fps...\n", seconds);
        fflush(stdout);
        // Without B-frames (-bf 0) the stored order is the display order, which lets the write
        // loop stamp frame i simply as i * 40 ms. -g 25 puts a key frame at least once a second.
        if (Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t " + std::to_string(seconds) +
                  " -c:v libx264 -preset ultrafast -tune zerolatency -b:v 1M -bf 0 -g 25 -pix_fmt yuv420p -f h264 '" +
                  video + "'") != 0)
            return 1;
    }
    if (!fs::exists(audio) &&
        Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(seconds) +
              " -c:a pcm_mulaw -f mulaw '" + audio + "'") != 0)
        return 1;

    // Everything in memory first.
    const std::vector<Frame> frames = SplitH264(video);
    // Holds the mu-law bytes as they are in the file, one byte per sample, not decoded PCM.
    std::vector<uint8_t> pcm;
    {
        std::ifstream in(audio, std::ios::binary);
        pcm.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t videoBytes = 0;
    for (const auto& f : frames)
        videoBytes += f.data.size();
    // At 8000 bytes a second, 320 bytes last 40 ms, the same as one picture at 25 fps. 1000 s give
    // 8,000,000 / 320 = 25,000 frames; a shorter rest at the end is left out.
    const size_t audioFrames = pcm.size() / 320;
    printf("input: %zu video frames (%.1f MB), %zu G.711 frames of 320 bytes\n", frames.size(), videoBytes / 1e6,
           audioFrames);

    // CMP4Writer from memory.
    const std::string ours = dir + "/ours.mp4";
    fs::remove(ours);
    // Read once both streams are loaded, so the growth reported later leaves out the memory they
    // occupy.
    const long rssBefore = StatusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    CMP4Writer::WriteCounts counts;
    {
        VideoParam v = mp4test::H264Param(640, 360);
        AudioParam a = mp4test::G711Param();
        CMP4Writer w;
        if (w.OpenWrite(ours.c_str(), &v, &a) != 0)
            return 2;
        // Each pass writes the 40 ms of both tracks that start at i * 40, so i = 25 is stamped
        // 1000 ms. The longer track goes on alone once the other has run out.
        for (size_t i = 0; i < frames.size() || i < audioFrames; ++i) {
            if (i < frames.size())
                w.WriteOneFrame(1, frames[i].data.data(), int(frames[i].data.size()), int64_t(i) * 40, frames[i].key);
            if (i < audioFrames)
                w.WriteOneFrame(0, pcm.data() + i * 320, 320, int64_t(i) * 40, 1);
        }
        // Taken before CloseFile, so the counts leave out the work of closing, while the wall time
        // includes it.
        counts = w.GetWriteCounts();
        w.CloseFile();
    }
    const double ourSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // VmHWM is the highest resident size since the process began, not only during the writing.
    const long ourPeak = StatusKb("VmHWM:");

    // ffmpeg muxing the same streams. Its mp4 mode takes no mu-law track, so
    // the QuickTime mode of the same muxer writes it.
    const std::string theirs = dir + "/ffmpeg.mov";
    double ffSeconds = 0;
    long ffPeak = 0;
    // Raw streams carry no container timing, so the picture rate and the sample rate are given for
    // each input.
    const bool ffOk = Measure("ffmpeg -nostdin -v error -y -f h264 -framerate 25 -i '" + video +
                                  "' -f mulaw -ar 8000 -i '" + audio + "' -c copy -f mov '" + theirs + "'",
                              ffSeconds, ffPeak);

    // Both tracks count: the default 1000 s make about 25,000 + 25,000 samples.
    const double samples = double(frames.size() + audioFrames);
    printf("CMP4Writer: %.3f s wall (%.0f samples/s), peak RSS %ld kB (%ld kB before writing; %.1f bytes/sample)\n",
           ourSeconds, samples / ourSeconds, ourPeak, rssBefore, (ourPeak - rssBefore) * 1024.0 / samples);
    printf("            %s\n", Probe(ours).c_str());
    printf("            before the close: %.2f bytes copied per sample byte, %.4f write calls and %.4f syncs "
           "per sample (%llu, %llu)\n",
           double(counts.copiedBytes) / double(videoBytes + audioFrames * 320),
           double(counts.writeCalls) / samples, double(counts.syncCalls) / samples,
           static_cast<unsigned long long>(counts.writeCalls), static_cast<unsigned long long>(counts.syncCalls));
    printf("ffmpeg -c copy: %.3f s wall, peak RSS %ld kB%s\n", ffSeconds, ffPeak, ffOk ? "" : " (FAILED)");
    printf("            %s\n", Probe(theirs).c_str());
    return 0;
}
