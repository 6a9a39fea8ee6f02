// MP4 times of a B-frame stream whose stamps misbehave: frames go through the
// stream pull's decode clock into CMP4Writer as a camera's would, and ffprobe
// and ffmpeg read the file back. Decode times must only go forward, every
// frame must be there, and the pictures must be shown in the order the
// encoder made them, each at a time of its own.
#include "controls/media_params.h"
#include "controls/pull/stream_shaper.h"
#include "media/mp4_writer.h"
#include "tests/media/media_test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

using namespace mp4test;

namespace {

// One access unit in decode order with the encoder's presentation time.
struct TimedUnit {
    std::vector<uint8_t> data;
    bool key = false;
    double shownMs = 0;
};

// 8 s of H.264 at 25 fps with two B-frames between references, closed GOPs.
std::vector<TimedUnit> BFrameUnits()
{
    const std::string path =
        mp4test::Streams::Get().Make("vbf2.ts", "-f lavfi -i testsrc2=size=176x144:rate=25 -t 8 -c:v libx264 -preset veryfast "
                                       "-pix_fmt yuv420p -bf 2 -x264-params "
                                       "b-pyramid=none:b-adapt=0:keyint=25:min-keyint=25:scenecut=0:open-gop=0 "
                                       "-f mpegts");
    std::vector<TimedUnit> units;
    AVFormatContext* ctx = nullptr;
    if (path.empty() || avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
        return units;
    avformat_find_stream_info(ctx, nullptr);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        const AVRational tb = ctx->streams[pkt->stream_index]->time_base;
        units.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                         double(pkt->pts) * 1000.0 * tb.num / tb.den});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    if (!units.empty()) {
        const double first = std::min_element(units.begin(), units.end(), [](auto& a, auto& b) {
                                 return a.shownMs < b.shownMs;
                             })->shownMs;
        for (TimedUnit& u : units)
            u.shownMs -= first;
    }
    return units;
}

// What the camera's stamps do to a unit's presentation time (ms), given its
// index in decode order and its true time.
struct StampCase {
    const char* name;
    double (*stamp)(size_t index, double shownMs, const std::vector<TimedUnit>& units);
    // Stamps that jump inside a GOP leave the order of that GOP's pictures
    // unknown without reading the pictures themselves: checked outside it.
    bool jumpInGop = false;
};

size_t KeyAfter(const std::vector<TimedUnit>& units, size_t from)
{
    for (size_t i = from; i < units.size(); ++i)
        if (units[i].key)
            return i;
    return units.size();
}

const StampCase kStampCases[] = {
    {"Steady", [](size_t, double t, const std::vector<TimedUnit>&) { return t; }},
    // A loaded camera skipped pictures: its stamps leave a gap of one, then
    // two pictures, halfway through GOPs.
    {"CameraSkipsPictures",
     [](size_t, double t, const std::vector<TimedUnit>&) {
         return t + (t >= 1500 ? 40 : 0) + (t >= 4500 ? 80 : 0);
     }},
    // Stamps 30 fps apart as whole milliseconds (the sink hands the writer
    // whole ms), a frame's time rounded either way.
    {"WholeMillisecondStamps",
     [](size_t, double t, const std::vector<TimedUnit>&) { return std::floor(t * (100.0 / 3) / 40); }},
    // The camera's clock goes back 5 s at a key frame (an encoder restart).
    {"ClockBackAtKeyFrame",
     [](size_t i, double t, const std::vector<TimedUnit>& u) { return t - (i >= KeyAfter(u, 100) ? 5000 : 0); }},
    // ... and far forward, an hour.
    {"ClockForwardAtKeyFrame",
     [](size_t i, double t, const std::vector<TimedUnit>& u) {
         return t + (i >= KeyAfter(u, 100) ? 3600.0 * 1000 : 0);
     }},
    // Back 5 s, or ahead an hour, between two pictures of a GOP.
    {"ClockBackInAGop",
     [](size_t i, double t, const std::vector<TimedUnit>& u) { return t - (i >= KeyAfter(u, 100) + 7 ? 5000 : 0); },
     true},
    {"ClockForwardInAGop",
     [](size_t i, double t, const std::vector<TimedUnit>& u) {
         return t + (i >= KeyAfter(u, 100) + 7 ? 3600.0 * 1000 : 0);
     },
     true},
};

// The indices of order without those of [from, to).
std::vector<size_t> Without(const std::vector<size_t>& order, size_t from, size_t to)
{
    std::vector<size_t> out;
    for (size_t i : order)
        if (i < from || i >= to)
            out.push_back(i);
    return out;
}

class Mp4BFrameTiming : public ::testing::TestWithParam<StampCase> {};

TEST_P(Mp4BFrameTiming, DecodeTimesGoForwardAndPicturesKeepTheirOrder)
{
    const std::vector<TimedUnit> units = BFrameUnits();
    ASSERT_GE(units.size(), 150u) << "no test video";
    const StampCase& c = GetParam();
    TempDir dir;
    const std::string name = dir / "b.mp4";
    VideoParam v = H264Param();
    AudioParam a = G711Param();
    CMP4Writer w;
    ASSERT_EQ(0, w.OpenWrite(name.c_str(), &v, &a));
    qelm::DecodeClock clock;
    clock.Reset(1, 40);   // the depth libavformat probes for such a stream
    const std::vector<uint8_t> pcm(320, 0x7F);
    for (size_t i = 0; i < units.size(); ++i) {
        const double shown = c.stamp(i, units[i].shownMs, units);
        const double offset = clock.Offset(shown);
        const auto& u = units[i];
        ASSERT_EQ(0, w.WriteOneFrame(1, u.data.data(), int(u.data.size()), int64_t(shown), u.key,
                                     int32_t(std::min(offset * 1000 + 0.5, 2.0e9))));  // as the pull clamps it
        w.WriteOneFrame(0, pcm.data(), int(pcm.size()), int64_t(i) * 40, 1);
    }
    w.CloseFile();

    const auto packets = ProbeVideoPacketTimes(name);
    ASSERT_EQ(units.size(), packets.size()) << "every frame is in the file";
    for (size_t i = 1; i < packets.size(); ++i)
        ASSERT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
    // Shown in the encoder's order: ranks of the file's presentation times
    // are the ranks of the true ones, and no two share a time.
    std::vector<size_t> truth(units.size()), file(units.size());
    std::iota(truth.begin(), truth.end(), 0);
    std::iota(file.begin(), file.end(), 0);
    std::sort(truth.begin(), truth.end(), [&](size_t x, size_t y) { return units[x].shownMs < units[y].shownMs; });
    std::sort(file.begin(), file.end(), [&](size_t x, size_t y) { return packets[x].pts < packets[y].pts; });
    if (c.jumpInGop) {
        const size_t from = KeyAfter(units, 100);
        const size_t to = KeyAfter(units, from + 1);
        EXPECT_EQ(Without(truth, from, to), Without(file, from, to));
    } else {
        EXPECT_EQ(truth, file);
    }
    for (size_t k = 1; k < file.size(); ++k)
        EXPECT_LT(packets[file[k - 1]].pts, packets[file[k]].pts) << "two pictures at one time";
    for (const PacketTimes& p : packets)
        EXPECT_LT(std::abs(p.pts - p.dts), 90000) << "a picture shown a second or more off its decode time";
    EXPECT_EQ(DecodeErrors(name), "");
}

INSTANTIATE_TEST_SUITE_P(Stamps, Mp4BFrameTiming, ::testing::ValuesIn(kStampCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
