// Writes an H.264 elementary stream (Annex B, one access unit delimiter
// before each picture, as ffmpeg's h264_metadata=aud=insert gives) into an
// AVI record file the way the recorder does, so end-to-end tests can lay
// real recordings into a plan's folders.
//   avi_record_writer IN.h264 OUT.avi WIDTH HEIGHT FPS
#include "controls/avi_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

struct Nal {
    size_t start; // the start code's first byte
    size_t body;  // the header byte
    size_t end;
};

std::vector<Nal> SplitNals(const std::vector<uint8_t>& b)
{
    std::vector<Nal> out;
    auto codeAt = [&](size_t i) -> size_t { // length of a start code at i, or 0
        if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            return 3;
        if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1)
            return 4;
        return 0;
    };
    for (size_t i = 0; i < b.size();) {
        const size_t n = codeAt(i);
        if (!n) {
            ++i;
            continue;
        }
        if (!out.empty())
            out.back().end = i;
        out.push_back({i, i + n, b.size()});
        i += n;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s IN.h264 OUT.avi WIDTH HEIGHT FPS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Nal> nals = SplitNals(bytes);
    if (nals.empty()) {
        std::fprintf(stderr, "no NAL units in %s\n", argv[1]);
        return 1;
    }

    AviVideoDesc video{};
    std::strcpy(video.codec, "H264");
    video.width = std::atoi(argv[3]);
    video.height = std::atoi(argv[4]);
    video.frameRate = std::atoi(argv[5]);
    video.bitRate = 2097152;
    // The first parameter sets are the description's configuration.
    for (const Nal& n : nals) {
        const int type = bytes[n.body] & 0x1F;
        if (type != 7 && type != 8)
            continue;
        const size_t len = n.end - n.start;
        if (video.configLength + len > sizeof video.config)
            break;
        std::memcpy(video.config + video.configLength, bytes.data() + n.start, len);
        video.configLength += int32_t(len);
        if (type == 8)
            break;
    }
    AviAudioDesc audio{};

    CWriteAviFile writer;
    writer.SetFileName(0, argv[2]);
    writer.SetMediaParam(0, 0, &audio, &video);
    if (writer.Start() != 1) {
        std::fprintf(stderr, "cannot start %s\n", argv[2]);
        return 1;
    }
    // One access unit per frame: from a delimiter to the next.
    size_t unitStart = nals[0].start;
    bool key = false;
    int frames = 0;
    auto flush = [&](size_t end) {
        if (end > unitStart) {
            if (writer.WriteVideoFrame(key ? 1 : 0, bytes.data() + unitStart, int(end - unitStart)) == 0)
                ++frames;
        }
        key = false;
        unitStart = end;
    };
    for (size_t i = 0; i < nals.size(); ++i) {
        const int type = bytes[nals[i].body] & 0x1F;
        if (type == 9 && i > 0)
            flush(nals[i].start);
        if (type == 5)
            key = true;
    }
    flush(bytes.size());
    if (writer.Stop() != 1 || writer.Failed()) {
        std::fprintf(stderr, "writing %s failed\n", argv[2]);
        return 1;
    }
    std::printf("%d frames\n", frames);
    return frames > 0 ? 0 : 1;
}
