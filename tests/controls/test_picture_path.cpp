// The live picture path: even scaled sizes against the exact fitted ones,
// the picture buffer pool under load, and frame readers that sleep until a
// frame is queued.
#include "controls/picture/picture_view.h"
#include "controls/picture/plane_scale.h"
#include "controls/pull/stream_pull.h"
#include "controls/picture/yuv_rgb.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

// An empty YUV 4:2:0 frame of that size, or null.
AVFrame* Yuv420Frame(int w, int h)
{
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(f, 32) < 0)
        av_frame_free(&f);
    return f;
}

// A 1080p-like YUV picture with smooth gradients, so a one-pixel change of
// scale moves colours by little.
AVFrame* GradientFrame(int w, int h)
{
    AVFrame* f = Yuv420Frame(w, h);
    if (!f)
        return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f->data[0][y * f->linesize[0] + x] = uint8_t(16 + (x * 200) / w);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
                f->data[p][y * f->linesize[p] + x] = uint8_t(p == 1 ? 60 + (y * 120) / (h / 2) : 200 - (x * 120) / (w / 2));
    return f;
}

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The pane as the players paint it, non-zoomed.
QImage PaintPane(const QImage& picture, QSize pane, bool fill, bool place)
{
    QImage out(pane, QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter p(&out);
    const QRectF fit = qelm::FitPicture(QRectF(QPoint(0, 0), pane), picture.size(), fill);
    if (place)
        qelm::DrawPicture(p, qelm::PlacePicture(fit, picture.size(), fill), picture);
    else
        p.drawImage(fit, picture, QRectF(picture.rect()));
    return out;
}

int ChannelDiff(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

} // namespace

TEST(PicturePath, EvenSizesShowTheSamePictureUpToTheBorder)
{
    struct Case {
        QSize source, pane;
        bool fill;
    };
    const Case cases[] = {
        {{1920, 1080}, {1673, 945}, false}, {{1920, 1080}, {1672, 941}, false}, {{1920, 1080}, {1920, 1080}, false},
        {{704, 576}, {415, 233}, false},    {{704, 576}, {416, 234}, false},    {{1920, 1080}, {415, 233}, false},
        {{704, 576}, {415, 233}, true},     {{1920, 1080}, {1673, 941}, true},  {{352, 288}, {321, 241}, true},
        {{640, 360}, {236, 131}, false},    {{640, 360}, {235, 133}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width() << "x" << c.source.height() << " in " << c.pane.width()
                                        << "x" << c.pane.height() << (c.fill ? " filled" : " fitted"));
        FramePtr f(GradientFrame(c.source.width(), c.source.height()));
        ASSERT_TRUE(f);
        const QSize exact = c.fill ? c.pane : c.source.scaled(c.pane, Qt::KeepAspectRatio);
        const QSize even = qelm::EvenPictureSize(exact, c.source);
        EXPECT_EQ(even.width() % 2, 0);
        EXPECT_EQ(even.height() % 2, 0);
        EXPECT_LE(exact.width() - even.width(), 1);
        EXPECT_LE(exact.height() - even.height(), 1);
        if (exact == c.source) {
            EXPECT_EQ(even, exact);  // not scaled: left alone
        }

        qelm::PictureScaler oldScaler, newScaler;
        const QImage before = qelm::FrameToImage(oldScaler, f.get(), exact);
        const QImage after = qelm::FrameToImage(newScaler, f.get(), even);
        ASSERT_EQ(before.size(), exact);
        ASSERT_EQ(after.size(), even);
        const QImage paneBefore = PaintPane(before, c.pane, c.fill, false);
        const QImage paneAfter = PaintPane(after, c.pane, c.fill, true);

        // Where today's picture was, the new one is, but for one column and
        // row at its edge.
        const QRect pic = qelm::FitPicture(QRectF(QPoint(0, 0), c.pane), exact, c.fill).toAlignedRect();
        const QRect inner = pic.adjusted(1, 1, -1, -1);
        int worst = 0, outside = 0;
        for (int y = 0; y < c.pane.height(); ++y) {
            for (int x = 0; x < c.pane.width(); ++x) {
                const QRgb a = paneBefore.pixel(x, y), b = paneAfter.pixel(x, y);
                if (inner.contains(x, y))
                    worst = std::max(worst, ChannelDiff(a, b));
                else if (!pic.contains(x, y) && a != b)
                    ++outside;
            }
        }
        EXPECT_LE(worst, 12);
        EXPECT_EQ(outside, 0);  // the margins stay black
        if (c.fill) {
            // Filling leaves no black column or row.
            for (int x : {0, c.pane.width() - 1})
                for (int y : {0, c.pane.height() / 2, c.pane.height() - 1})
                    EXPECT_NE(paneAfter.pixel(x, y), qRgb(0, 0, 0)) << x << "," << y;
        }
    }
}

TEST(PicturePath, FittedPicturesOfEvenSizeAreNeverStretched)
{
    // Every pane size a grid can give: the picture scaled for the pane (as
    // the players size it) is drawn at its own size, or the painter would
    // stretch it and lose its sharpness for nothing.
    for (const QSize source : {QSize(640, 360), QSize(704, 576), QSize(1920, 1080), QSize(352, 288)}) {
        for (int pw = 40; pw <= 1920; pw += 7) {
            for (int ph = 30; ph <= 1080; ph += 11) {
                const QSize pane(pw, ph);
                for (const bool fill : {false, true}) {
                    const QSize out = qelm::ViewPictureSize(pane, fill, false, source);
                    const QRectF fit = qelm::FitPicture(QRectF(QPoint(0, 0), pane), out, fill);
                    const QRectF placed = qelm::PlacePicture(fit, out, fill);
                    const QSizeF want = fill ? QSizeF(pane) : QSizeF(out);
                    ASSERT_EQ(placed.size(), want) << source.width() << "x" << source.height() << " in " << pw << "x"
                                                   << ph << (fill ? " filled" : " fitted");
                    ASSERT_TRUE(QRectF(QPoint(0, 0), pane).contains(placed)) << pw << "x" << ph;
                }
            }
        }
    }
}

TEST(PicturePath, HalvingMatchesAveragesOfTheSource)
{
    // 1080p into a quarter-size pane goes through the 2x2 halving first;
    // the result must equal a scale of the source done by swscale alone.
    FramePtr f(GradientFrame(1920, 1080));
    ASSERT_TRUE(f);
    qelm::PictureScaler halved;
    const QImage a = qelm::FrameToImage(halved, f.get(), QSize(480, 270));
    ASSERT_TRUE(halved.rows);  // the halving path was taken: rows from the halved source
    EXPECT_EQ(halved.rows->luma.SourceWidth(), 960);
    FramePtr g(GradientFrame(1920, 1080));
    g->width = 1918;  // not a multiple of four: no halving
    qelm::PictureScaler direct;
    const QImage b = qelm::FrameToImage(direct, g.get(), QSize(480, 270));
    ASSERT_FALSE(direct.rows);
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (int y = 2; y < a.height() - 2; ++y)
        for (int x = 2; x < a.width() - 2; ++x)
            worst = std::max(worst, ChannelDiff(a.pixel(x, y), b.pixel(x, y)));
    EXPECT_LE(worst, 12);
}

namespace {

// Noise in every sample of a YUV 4:2:0 frame, odd sides included, so a
// sample taken from the wrong place shows.
AVFrame* NoiseFrame(int w, int h, unsigned seed)
{
    AVFrame* f = Yuv420Frame(w, h);
    if (!f)
        return nullptr;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? (h + 1) / 2 : h); ++y)
            for (int x = 0; x < (p ? (w + 1) / 2 : w); ++x) {
                seed = seed * 1103515245u + 12345u;
                f->data[p][y * f->linesize[p] + x] = uint8_t(seed >> 16);
            }
    return f;
}

struct Plane {
    std::vector<uint8_t> samples;
    int w = 0, h = 0;
    const uint8_t* Row(int y) const { return samples.data() + size_t(y) * size_t(w); }
};

// The way pictures were made before scaling and conversion became one pass:
// the source halved while the picture is at most half of it, scaled planes
// written whole, then converted.
QImage TwoStepPicture(const AVFrame* f, QSize out)
{
    Plane src[3];
    for (int p = 0; p < 3; ++p) {
        src[p].w = p ? (f->width + 1) / 2 : f->width;
        src[p].h = p ? (f->height + 1) / 2 : f->height;
        for (int y = 0; y < src[p].h; ++y)
            src[p].samples.insert(src[p].samples.end(), f->data[p] + y * f->linesize[p],
                                  f->data[p] + y * f->linesize[p] + src[p].w);
    }
    if (out.width() * 2 <= f->width && out.height() * 2 <= f->height && f->width % 4 == 0 && f->height % 4 == 0) {
        for (Plane& plane : src) {
            Plane half;
            half.w = plane.w / 2;
            half.h = plane.h / 2;
            for (int y = 0; y < half.h; ++y)
                for (int x = 0; x < half.w; ++x) {
                    const uint8_t* a = plane.Row(2 * y) + 2 * x;
                    const uint8_t* b = plane.Row(2 * y + 1) + 2 * x;
                    half.samples.push_back(uint8_t((a[0] + a[1] + b[0] + b[1] + 2) >> 2));
                }
            plane = std::move(half);
        }
    }
    Plane scaled[3];
    for (int p = 0; p < 3; ++p) {
        Plane& s = scaled[p];
        s.w = p ? (out.width() + 1) / 2 : out.width();
        s.h = p ? (out.height() + 1) / 2 : out.height();
        s.samples.resize(size_t(s.w) * size_t(s.h));
        if (s.w == src[p].w && s.h == src[p].h) {
            s = src[p];
            continue;
        }
        qelm::PlaneScaler scaler;
        EXPECT_TRUE(scaler.Plan(src[p].w, src[p].h, s.w, s.h));
        scaler.Scale(src[p].samples.data(), src[p].w, s.samples.data(), s.w);
    }
    QImage img(out, QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y)
        qelm::YuvToBgraRow(scaled[0].Row(y), scaled[1].Row(y / 2), scaled[2].Row(y / 2), img.scanLine(y),
                           out.width(), false);
    return img;
}

} // namespace

TEST(PicturePath, ScaledAsPaintedIsTheTwoStepPictureExactly)
{
    // Scaled while converted, row by row, the picture has the very pixels
    // of scaled planes converted afterwards: as a whole, and painted into a
    // window's image in pieces (bands of several spans, spare column and
    // row) while the decoder has moved on to another size.
    struct Case {
        QSize source, out;
    };
    const Case cases[] = {
        {{1920, 1080}, {1672, 940}}, {{1920, 1080}, {1920, 1080}}, {{1920, 1080}, {960, 540}},
        {{1920, 1080}, {836, 470}},  {{1920, 1080}, {480, 270}},   {{640, 360}, {476, 268}},
        {{640, 360}, {236, 131}},    {{704, 576}, {1273, 1019}},   {{352, 288}, {1920, 1080}},
        {{33, 7}, {31, 7}},          {{5, 3}, {64, 36}},           {{5, 3}, {3, 2}},
        {{4, 4}, {2, 2}},            {{8, 8}, {3, 3}},             {{1, 1}, {3, 2}},
        {{17, 16}, {9, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width() << "x" << c.source.height() << " to " << c.out.width()
                                        << "x" << c.out.height());
        FramePtr f(NoiseFrame(c.source.width(), c.source.height(), unsigned(c.out.width())));
        ASSERT_TRUE(f);
        qelm::PictureScaler scaler;
        const qelm::Picture picture = qelm::FrameToPicture(scaler, f.get(), c.out);
        ASSERT_TRUE(picture.Planes());
        ASSERT_EQ(picture.size(), c.out);
        const QImage want = TwoStepPicture(f.get(), c.out);
        // The next picture is of another size: this one keeps its plan.
        ASSERT_FALSE(qelm::FrameToPicture(scaler, f.get(), c.out + QSize(2, 2)).isNull());
        EXPECT_EQ(picture.Image(), want);

        // Painted into a window's image one spare column and row past the
        // picture, which repeat its last.
        const int w = c.out.width(), h = c.out.height();
        QImage canvas(c.out + QSize(3, 3), QImage::Format_RGB32);
        canvas.fill(Qt::blue);
        const QRect place(QPoint(1, 1), c.out + QSize(1, 1));
        {
            QPainter p(&canvas);
            qelm::DrawPicture(p, QRectF(place), picture);
        }
        // A band of rows in two spans around a hole (as around a child
        // window), the right one taking the spare column.
        QImage band(canvas.size(), QImage::Format_RGB32);
        band.fill(Qt::blue);
        const int top = h / 3, left = w / 3, right = std::max(left, 2 * w / 3);
        const qelm::PicturePlanes::Span spans[] = {{0, left, band.scanLine(top)},
                                                   {right, w + 1, band.scanLine(top) + 4 * right}};
        picture.Planes()->ConvertRows(top, h, spans, 2, band.bytesPerLine());
        int wrong = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x) {
                const QRgb pixel = want.pixel(std::min(x - 1, w - 1), std::min(y - 1, h - 1));
                const QRgb painted = place.contains(x, y) ? pixel : qRgb(0, 0, 255);
                const bool inBand = y >= top && y < h && (x < left || (x >= right && x <= w));
                const QRgb banded = inBand ? want.pixel(std::min(x, w - 1), y) : qRgb(0, 0, 255);
                if ((canvas.pixel(x, y) != painted || band.pixel(x, y) != banded) && ++wrong <= 3)
                    ADD_FAILURE() << "at " << x << "," << y;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(PicturePath, HalvingIsTheRoundedMeanOfEachTwoByTwoBlock)
{
    // Noise, so a sample taken from the wrong place shows; widths whose rows
    // end inside and outside the vector steps.
    for (const int w : {1920, 1280, 704, 360}) {
        SCOPED_TRACE(w);
        const int h = 360;
        FramePtr f(GradientFrame(w, h));
        ASSERT_TRUE(f);
        unsigned seed = 11;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? h / 2 : h); ++y)
                for (int x = 0; x < (p ? w / 2 : w); ++x) {
                    seed = seed * 1103515245u + 12345u;
                    f->data[p][y * f->linesize[p] + x] = uint8_t(seed >> 16);
                }
        qelm::PictureScaler scaler;
        const qelm::Picture picture = qelm::FrameToPicture(scaler, f.get(), QSize(w / 2, h / 2));
        const qelm::PicturePlanes* half = picture.Planes();
        ASSERT_TRUE(half);
        ASSERT_EQ(half->size, QSize(w / 2, h / 2));
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? w / 4 : w / 2, ph = p ? h / 4 : h / 2;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    const uint8_t* a = f->data[p] + 2 * y * f->linesize[p] + 2 * x;
                    const uint8_t* b = a + f->linesize[p];
                    const int want = (a[0] + a[1] + b[0] + b[1] + 2) >> 2;
                    ASSERT_EQ(half->data[p][y * half->stride[p] + x], want)
                        << "plane " << p << " at " << x << "," << y;
                }
        }
    }
}

TEST(PicturePath, UnscaledAndHalvedPicturesArePlanesThatOutliveTheirFrame)
{
    // A picture at the decoded size holds the decoder's frame; one at half
    // its size is halved into a buffer of its own. Either way the decoder
    // may move on: the picture stays whole, and converts as swscale does.
    for (const QSize out : {QSize(1920, 1080), QSize(960, 540)}) {
        SCOPED_TRACE(out.width());
        FramePtr f(GradientFrame(1920, 1080));
        ASSERT_TRUE(f);
        qelm::PictureScaler scaler;
        const qelm::Picture picture = qelm::FrameToPicture(scaler, f.get(), out);
        ASSERT_TRUE(picture.Planes());
        EXPECT_EQ(picture.size(), out);
        SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, out.width(), out.height(),
                                         AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
        ASSERT_TRUE(sws);
        QImage ref(out, QImage::Format_RGB32);
        uint8_t* dst[4] = {ref.bits(), nullptr, nullptr, nullptr};
        int stride[4] = {int(ref.bytesPerLine()), 0, 0, 0};
        sws_scale(sws, f->data, f->linesize, 0, 1080, dst, stride);
        sws_freeContext(sws);
        f.reset();  // the decoder's next frame
        const QImage img = picture.Image();
        ASSERT_EQ(img.size(), out);
        int worst = 0;
        for (int y = 0; y < out.height(); y += 7)
            for (int x = 0; x < out.width(); x += 5)
                worst = std::max(worst, ChannelDiff(img.pixel(x, y), ref.pixel(x, y)));
        EXPECT_LE(worst, 4);
    }
}

TEST(PicturePath, ShrunkPicturesMatchTheBilinearScaler)
{
    // The path's own scaler against swscale's bilinear scale straight to
    // BGRA, the reference of what a pane shows: smooth areas the same to a
    // few levels, sharp edges (bars of one pixel and wider) on average too.
    struct Case {
        QSize source, out;
    };
    const Case cases[] = {{{1920, 1080}, {1672, 940}}, {{1920, 1080}, {1916, 1076}}, {{704, 576}, {414, 232}},
                          {{640, 360}, {1672, 940}}, {{1920, 1080}, {960, 540}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width() << "x" << c.source.height() << " to " << c.out.width()
                                        << "x" << c.out.height());
        for (bool bars : {false, true}) {
            FramePtr f(GradientFrame(c.source.width(), c.source.height()));
            ASSERT_TRUE(f);
            if (bars)
                for (int y = 0; y < f->height; ++y)
                    for (int x = 0; x < f->width; ++x)
                        if ((x / (1 + y / 64)) % 2)
                            f->data[0][y * f->linesize[0] + x] = 235;
            qelm::PictureScaler scaler;
            const QImage ours = qelm::FrameToImage(scaler, f.get(), c.out);
            ASSERT_EQ(ours.size(), c.out);
            QImage ref(c.out, QImage::Format_RGB32);
            SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), c.out.width(),
                                             c.out.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            ASSERT_TRUE(sws);
            uint8_t* dst[4] = {ref.bits(), nullptr, nullptr, nullptr};
            int stride[4] = {int(ref.bytesPerLine()), 0, 0, 0};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
            sws_freeContext(sws);
            int worst = 0;
            double sum = 0;
            for (int y = 1; y < c.out.height() - 1; ++y) {
                for (int x = 1; x < c.out.width() - 1; ++x) {
                    const int d = ChannelDiff(ours.pixel(x, y), ref.pixel(x, y));
                    worst = std::max(worst, d);
                    sum += d;
                }
            }
            const double mean = sum / double((c.out.width() - 2) * (c.out.height() - 2));
            if (!bars) {
                EXPECT_LE(worst, 6);
            }
            EXPECT_LE(mean, bars ? 12.0 : 2.0);
        }
    }
}

TEST(PicturePath, PanesArePaintedBlackOnlyWhereNoPictureCovers)
{
    // A pane keeps what it painted last (it paints opaque): after a full-pane
    // picture, a smaller or shifted one must leave no old pixel showing,
    // while the pixels under the new picture are not painted twice.
    struct Case {
        QRectF picture;
        std::vector<QRectF> others;
    };
    const QSize pane(64, 48);
    const Case cases[] = {
        {{8, 0, 48, 48}, {}},            // fitted, bars left and right
        {{0, 6.5, 64, 35}, {}},          // fractional top and bottom
        {{0, 0, 64, 48}, {}},            // the whole pane
        {{2, 2, 20, 20}, {{30, 20, 20, 20}}},  // two pictures
        {{0.25, 0.75, 0.5, 0.5}, {}},    // under a pixel: all black
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.picture.x() << "," << c.picture.y() << " " << c.picture.width() << "x"
                                        << c.picture.height());
        QImage canvas(pane, QImage::Format_RGB32);
        canvas.fill(qRgb(200, 10, 10));  // the last picture
        std::vector<QRectF> rects{c.picture};
        rects.insert(rects.end(), c.others.begin(), c.others.end());
        {
            QPainter p(&canvas);
            qelm::FillAroundPictures(p, canvas.rect(), rects.data(), rects.size());
        }
        int wrong = 0;
        for (int y = 0; y < pane.height(); ++y) {
            for (int x = 0; x < pane.width(); ++x) {
                bool inside = false;  // wholly under a picture
                for (const QRectF& r : rects)
                    inside |= r.contains(QRectF(x, y, 1, 1));
                wrong += canvas.pixel(x, y) != (inside ? qRgb(200, 10, 10) : qRgb(0, 0, 0));
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(PicturePath, BuffersAreReusedUnderAStormWhilePanesClose)
{
    // Decoding threads make pictures as fast as they can while a "UI" thread
    // keeps the latest of each and drops it later; panes close (their scaler
    // goes) while pictures of theirs are still held.
    FramePtr f(GradientFrame(704, 576));
    ASSERT_TRUE(f);
    constexpr int kPanes = 4;
    constexpr int kPictures = 150;
    std::mutex m;
    std::vector<qelm::Picture> shown(kPanes);
    std::vector<std::shared_ptr<qelm::PictureBufferPool>> pools(kPanes);
    std::atomic<bool> done{false};
    std::thread ui([&] {
        std::vector<qelm::Picture> painting;
        while (!done) {
            {
                std::lock_guard g(m);
                painting = shown;  // shared, as a paint event takes them
            }
            for (const qelm::Picture& pic : painting)
                if (const qelm::PicturePlanes* planes = pic.Planes())
                    (void)planes->data[0][0];
            painting.clear();  // freed on this thread
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> decoders;
    for (int pane = 0; pane < kPanes; ++pane) {
        decoders.emplace_back([&, pane] {
            auto scaler = std::make_unique<qelm::PictureScaler>();
            for (int i = 0; i < kPictures; ++i) {
                const QSize size = i < kPictures / 2 ? QSize(415, 339) : QSize(208, 170);  // a resize half-way
                qelm::Picture pic = qelm::FrameToPicture(*scaler, f.get(), qelm::EvenPictureSize(size, QSize(704, 576)));
                ASSERT_TRUE(pic.Planes());
                std::lock_guard g(m);
                shown[pane] = std::move(pic);
            }
            std::lock_guard g(m);
            pools[pane] = scaler->pool;
            scaler.reset();  // the pane closes; its last picture is still shown
        });
    }
    for (auto& t : decoders)
        t.join();
    for (int pane = 0; pane < kPanes; ++pane) {
        ASSERT_TRUE(pools[pane]);
        // Each size needs a few buffers, not one per picture. A picture the
        // UI still held when every slot was busy gets one of its own.
        EXPECT_LT(pools[pane]->Allocations(), kPictures / 4) << "pane " << pane;
    }
    pools.clear();
    done = true;
    ui.join();
    std::lock_guard g(m);
    for (const qelm::Picture& pic : shown)
        EXPECT_EQ(pic.size(), QSize(208, 170));
    shown.clear();  // the last buffers go back to pools nobody owns
}

TEST(PicturePath, OnePictureAtATimeUsesTwoBuffers)
{
    FramePtr f(GradientFrame(1920, 1080));
    ASSERT_TRUE(f);
    qelm::PictureScaler scaler;
    qelm::Picture shown;
    for (int i = 0; i < 50; ++i) {
        qelm::Picture next = qelm::FrameToPicture(scaler, f.get(), QSize(1672, 940));
        ASSERT_FALSE(next.isNull());
        shown = std::move(next);
    }
    ASSERT_TRUE(scaler.pool);
    EXPECT_LE(scaler.pool->Allocations(), 2);
}

namespace {

// A pane painting one picture as the players do, over a child of its own.
class PicturePane : public QWidget {
public:
    using QWidget::QWidget;
    qelm::Picture picture;
    bool fill = false;

    QRectF Placed() const
    {
        return qelm::PlacePicture(qelm::FitPicture(QRectF(rect()), picture.size(), fill), picture.size(), fill);
    }
    // The pane as it looked when pictures were RGB32 before painting.
    QImage Expected() const
    {
        QImage out(size(), QImage::Format_RGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        qelm::DrawPicture(p, Placed(), picture.Image());
        return out;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QRectF placed = Placed();
        qelm::FillAroundPictures(p, rect(), &placed, 1);
        qelm::DrawPicture(p, placed, picture);
    }
};

} // namespace

TEST(PicturePath, PlanesArePaintedIntoTheWindowOnlyWhereThePaneMayPaint)
{
    // The real window's buffer, read back through the screen: a pane at an
    // odd place with a child over it, repainted in part with a new picture.
    // Where it may paint it shows exactly the picture converted the old way;
    // the child and the rest of the window keep their pixels.
    FramePtr a(GradientFrame(1920, 1080)), b(GradientFrame(1920, 1080));
    ASSERT_TRUE(a && b);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x)
            if ((x / 7 + y / 5) % 2)
                b->data[0][y * b->linesize[0] + x] = 235;  // fine bars, unlike a
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "filled" : "fitted");
        QWidget top;
        top.resize(600, 400);
        QPalette pal = top.palette();
        pal.setColor(QPalette::Window, QColor(0, 0, 255));
        top.setPalette(pal);
        top.setAutoFillBackground(true);
        auto* pane = new PicturePane(&top);
        pane->setAttribute(Qt::WA_OpaquePaintEvent);
        pane->setGeometry(7, 5, 503, 291);
        pane->fill = fill;
        auto* child = new QWidget(pane);
        QPalette green = child->palette();
        green.setColor(QPalette::Window, QColor(0, 255, 0));
        child->setPalette(green);
        child->setAutoFillBackground(true);
        child->setGeometry(21, 30, 40, 40);
        qelm::PictureScaler scaler;
        const auto scaled = [&](const AVFrame* f) {
            const QSize exact = fill ? pane->size() : QSize(1920, 1080).scaled(pane->size(), Qt::KeepAspectRatio);
            return qelm::FrameToPicture(scaler, f, qelm::EvenPictureSize(exact, QSize(1920, 1080)));
        };
        pane->picture = scaled(a.get());
        ASSERT_TRUE(pane->picture.Planes());
        top.show();
        for (int i = 0; i < 500 && !(top.windowHandle() && top.windowHandle()->isExposed()); ++i) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(top.windowHandle() && top.windowHandle()->isExposed());
        pane->repaint();
        const QImage expectA = pane->Expected();
        const auto window = [&] { return top.screen()->grabWindow(top.winId()).toImage().convertToFormat(QImage::Format_RGB32); };
        const auto check = [&](const QImage& shot, const QRect& newPart, const QImage& expectB) {
            int wrong = 0;
            for (int y = 0; y < top.height(); ++y) {
                for (int x = 0; x < top.width(); ++x) {
                    const QPoint inPane = QPoint(x, y) - pane->pos();
                    QRgb want = qRgb(0, 0, 255);
                    if (pane->rect().contains(inPane)) {
                        if (child->geometry().contains(inPane))
                            want = qRgb(0, 255, 0);
                        else if (newPart.contains(inPane))
                            want = expectB.pixel(inPane);
                        else
                            want = expectA.pixel(inPane);
                    }
                    if (shot.pixel(x, y) != want && ++wrong <= 3)
                        ADD_FAILURE() << "at " << x << "," << y;
                }
            }
            EXPECT_EQ(wrong, 0);
        };
        check(window(), QRect(), expectA);
        pane->picture = scaled(b.get());
        const QRect part(31, 17, 45, 101);  // odd edges, across the child
        pane->repaint(part);
        check(window(), part, pane->Expected());
        // Painted into a plain picture: straight into an RGB32 one, through
        // the converted picture into any other; the same pixels either way.
        for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_RGB888}) {
            QImage canvas(pane->size(), format);
            canvas.fill(Qt::black);
            {
                QPainter p(&canvas);
                qelm::DrawPicture(p, pane->Placed(), pane->picture);
            }
            EXPECT_EQ(canvas, pane->Expected().convertToFormat(format)) << int(format);
        }
    }
}

// --- frame readers -------------------------------------------------------------------------------

namespace {

// A stream source the test drives: it pushes what the test queues, and
// nothing else, so a stall is a stall.
struct DrivenSource {
    std::mutex m;
    std::condition_variable cv;
    int videoToPush = 0;
    int audioToPush = 0;

    void Run(StreamPullFeed& feed)
    {
        const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
        while (!feed.Stopped()) {
            int v = 0, a = 0;
            {
                std::unique_lock g(m);
                cv.wait_for(g, std::chrono::milliseconds(20), [&] { return videoToPush || audioToPush; });
                std::swap(v, videoToPush);
                std::swap(a, audioToPush);
            }
            for (; v > 0; --v)
                feed.PushVideo(frame, sizeof frame, MediaFrameHeader{1, 0, 0});
            for (; a > 0; --a)
                feed.PushAudio(frame, sizeof frame, MediaFrameHeader{0, 1, 0});
        }
    }
    void Push(int video, int audio)
    {
        {
            std::lock_guard g(m);
            videoToPush += video;
            audioToPush += audio;
        }
        cv.notify_all();
    }
};

DrivenSource* g_source = nullptr;

class FrameReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_source = &source;
        StreamPullControl::RegisterSchemeHandler("p2p", [](StreamPullFeed& feed, const std::string&,
                                                           const std::string&, const std::string&) {
            g_source->Run(feed);
        });
        id = control.AddStream("p2p://127.0.0.1/driven", "", "", 0);
        ASSERT_GT(id, 0);
    }
    void TearDown() override
    {
        control.StopAll();
        StreamPullControl::UnregisterSchemeHandler("p2p");
        g_source = nullptr;
    }
    int32_t Read(bool video)
    {
        uint8_t buf[64];
        MediaFrameHeader h{};
        int32_t len = sizeof buf, hlen = sizeof h;
        auto* hp = reinterpret_cast<uint8_t*>(&h);
        return video ? control.ReadVideoFrame(id, id, buf, &len, hp, &hlen)
                     : control.ReadAudioFrame(id, id, buf, &len, hp, &hlen);
    }

    DrivenSource source;
    StreamPullControl control;
    int32_t id = 0;
};

} // namespace

TEST_F(FrameReader, IsWokenByAQueuedFrame)
{
    // The reader waits far longer than the test may take: only a frame ends
    // its wait with 0.
    auto waiting = std::async(std::launch::async, [&] { return control.WaitFrame(id, id, 60000, 0); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    source.Push(1, 0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(Read(true), 0);
    EXPECT_EQ(Read(true), -1);
    // Frames already queued: no wait at all.
    source.Push(2, 0);
    EXPECT_EQ(control.WaitFrame(id, id, 60000, 0), 0);
}

TEST_F(FrameReader, AudioWakesOnlyAReaderThatWantsIt)
{
    source.Push(0, 1);
    EXPECT_EQ(control.WaitFrame(id, id, 60000, 1), 0);
    EXPECT_EQ(control.WaitFrame(id, id, 50, 0), 1);  // audio alone does not wake a video reader
    EXPECT_EQ(Read(false), 0);
}

TEST_F(FrameReader, StoppedWhileWaiting)
{
    auto waiting = std::async(std::launch::async, [&] { return control.WaitFrame(id, id, 60000, 1); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(control.DelStream(id), 0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_EQ(control.WaitFrame(id, id, 60000, 1), -1);  // gone: at once
}

TEST_F(FrameReader, TimesOutWhenTheStreamStalls)
{
    source.Push(1, 0);
    EXPECT_EQ(control.WaitFrame(id, id, 60000, 0), 0);
    EXPECT_EQ(Read(true), 0);
    // Nothing more comes.
    EXPECT_EQ(control.WaitFrame(id, id, 100, 1), 1);
    EXPECT_EQ(control.WaitFrame(id, id, 0, 1), 1);
    EXPECT_EQ(control.WaitFrame(id + 1000, id, 100, 1), -1);  // unknown stream
}
