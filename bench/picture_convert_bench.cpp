// Benchmark: the scale-and-convert pass of a decoded 1080p YUV 4:2:0 picture
// alone: the decoding thread's share (FrameToPicture: halving into planes at
// exactly half, nothing for a picture scaled while painted), then the
// painter's, fitted (scaled while converted) or halved into an RGB32 window
// buffer, as DrawPicture does it. The time of one picture with the caches warm, with the
// source or the window buffer flushed from them first (as when the decoding
// thread wrote it on another core, or the display server read it last), and
// both; the least of many runs, so the machine's other work weighs little.
// What each picture reads and writes is printed beside it: once the caches are
// cold the step costs what its bytes cost, whatever the arithmetic.
//   picture_convert_bench [WxH ...]   (default 1672x940 960x540)
#include "controls/picture/picture_view.h"

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr int kSourceW = 1920, kSourceH = 1080;
constexpr int kRuns = 200;
constexpr int kCacheLine = 64;

void Flush(const uint8_t* p, size_t bytes)
{
#if defined(__x86_64__) || defined(__i386__)
    for (size_t i = 0; i < bytes; i += kCacheLine)
        _mm_clflush(p + i);
    _mm_mfence();
#else
    (void)p;
    (void)bytes;
#endif
}

// A picture with detail in every row and column, so no path is short-cut.
AVFrame* MakeFrame()
{
    AVFrame* f = av_frame_alloc();
    if (!f)
        return nullptr;
    f->width = kSourceW;
    f->height = kSourceH;
    f->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(f, 32) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    for (int p = 0; p < 3; ++p) {
        const int w = p ? kSourceW / 2 : kSourceW, h = p ? kSourceH / 2 : kSourceH;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f->data[p][y * f->linesize[p] + x] = uint8_t((x * 7 + y * 3 + p * 50) & 0xff);
    }
    return f;
}

enum class Cold { None, Source, Window, Both };

// The decoding thread's share, with the decoded frame in the caches or not
// (as when it was decoded long before its time to be shown).
double MeasureMake(const AVFrame* frame, QSize size, bool coldSource)
{
    qelm::PictureScaler scaler;
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        if (coldSource) {
            for (int p = 0; p < 3; ++p)
                Flush(frame->data[p], size_t(frame->linesize[p]) * size_t(p ? (kSourceH + 1) / 2 : kSourceH));
        }
        const auto t0 = std::chrono::steady_clock::now();
        const qelm::Picture picture = qelm::FrameToPicture(scaler, frame, size);
        const auto t1 = std::chrono::steady_clock::now();
        if (picture.isNull())
            return -1;
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

double Measure(const qelm::PicturePlanes& planes, QImage& window, Cold cold)
{
    const int w = planes.size.width(), h = planes.size.height();
    // The picture where a pane would put it: not at the buffer's corner.
    uint8_t* at = window.bits() + 70 * window.bytesPerLine() + 124 * 4;
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        if (cold == Cold::Source || cold == Cold::Both) {
            const int srcH = planes.scale ? planes.scale->luma.SourceHeight() : h;
            for (int p = 0; p < 3; ++p)
                Flush(planes.data[p], size_t(planes.stride[p]) * size_t(p ? (srcH + 1) / 2 : srcH));
        }
        if (cold == Cold::Window || cold == Cold::Both)
            Flush(window.bits(), size_t(window.sizeInBytes()));
        const auto t0 = std::chrono::steady_clock::now();
        planes.ConvertRows(0, h, 0, w, at, window.bytesPerLine());
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<QSize> sizes;
    for (int k = 1; k < argc; ++k) {
        int w = 0, h = 0;
        if (sscanf(argv[k], "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > kSourceW || h > kSourceH) {
            fprintf(stderr, "usage: picture_convert_bench [WxH ...] (16x16 to %dx%d)\n", kSourceW, kSourceH);
            return 2;
        }
        sizes.emplace_back(w, h);
    }
    if (sizes.empty())
        sizes = {QSize(1672, 940), QSize(960, 540)};
    AVFrame* frame = MakeFrame();
    QImage window(kSourceW, kSourceH, QImage::Format_RGB32);
    if (!frame || window.isNull())
        return 1;
    window.fill(0);
    for (const QSize size : sizes) {
        qelm::PictureScaler scaler;
        const qelm::Picture picture = qelm::FrameToPicture(scaler, frame, size);
        const qelm::PicturePlanes* planes = picture.Planes();
        if (!planes) {
            fprintf(stderr, "%dx%d: not a picture of planes\n", size.width(), size.height());
            return 1;
        }
        // Bytes of the planes the painter reads, and of the window it writes.
        const QSize read = planes->scale ? QSize(planes->scale->luma.SourceWidth(), planes->scale->luma.SourceHeight())
                                         : planes->size;
        const double readMb = read.width() * read.height() * 1.5 / 1e6;
        const double writtenMb = size.width() * size.height() * 4.0 / 1e6;
        // At half a side or less the decoding thread halves the frame first.
        const bool halved = size.width() * 2 <= kSourceW && size.height() * 2 <= kSourceH;
        printf("%dx%d from %dx%d, least of %d runs:\n", size.width(), size.height(), kSourceW, kSourceH, kRuns);
        printf("  decoding thread reads %.1f MB, writes %.1f MB: %.3f ms, %.3f ms with the frame flushed\n",
               halved ? kSourceW * kSourceH * 1.5 / 1e6 : 0.0, halved ? readMb : 0.0, MeasureMake(frame, size, false),
               MeasureMake(frame, size, true));
        printf("  painter reads %.1f MB%s, writes %.1f MB:\n", readMb, planes->scale ? " (scaled)" : "", writtenMb);
        const struct {
            Cold cold;
            const char* name;
        } cases[] = {{Cold::None, "caches warm"},
                     {Cold::Source, "source flushed"},
                     {Cold::Window, "window flushed"},
                     {Cold::Both, "both flushed"}};
        for (const auto& c : cases)
            printf("    %-15s %.3f ms\n", c.name, Measure(*planes, window, c.cold));
    }
    av_frame_free(&frame);
    return 0;
}
