// Picture code shared by the players: scaling, fitting, zoom and snapshots.
#include "controls/picture/picture_view.h"

#include "controls/picture/cpu_features.h"
#include "controls/picture/yuv_rgb.h"

#include <QBackingStore>
#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace qelm {

namespace {

constexpr int kMaxSide = kMaxPictureSide;

bool IsYuv420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// Maps a pane point into the shown picture, in fractions of the whole picture.
QPointF ToPicture(const QPointF& pt, const QRectF& dst, const QRectF& zoom, bool flip)
{
    double fx = dst.width() > 0 ? (pt.x() - dst.left()) / dst.width() : 0;
    const double fy = dst.height() > 0 ? (pt.y() - dst.top()) / dst.height() : 0;
    if (flip)
        fx = 1 - fx;
    return {zoom.left() + std::clamp(fx, 0.0, 1.0) * zoom.width(), zoom.top() + std::clamp(fy, 0.0, 1.0) * zoom.height()};
}

#if defined(__x86_64__) || defined(__i386__)
// 32 outputs a step: each row's neighbours summed in pairs by a multiply-add
// with ones, the two rows' sums added, rounded and packed.
__attribute__((target("avx2"))) inline __m256i PairSums(const uint8_t* a, const uint8_t* b)
{
    const __m256i ones = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), ones),
                            _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), ones));
}

__attribute__((target("avx2"))) int HalveRowAvx2(const uint8_t* a, const uint8_t* b, uint8_t* d, int w)
{
    const __m256i two = _mm256_set1_epi16(2);
    int x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m256i lo = PairSums(a + 2 * x, b + 2 * x);
        const __m256i hi = PairSums(a + 2 * x + 32, b + 2 * x + 32);
        const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two), 2),
                                                   _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2));
        // The pack works within 128-bit halves: put its quarters in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_permute4x64_epi64(packed, 0xd8));
    }
    return x;
}
#endif

// dst (w x h) = 2x2 averages of src (2w x 2h). Without 256-bit vectors, the
// pairs are summed in 16-bit rows first so the compiler vectorises each loop.
void HalvePlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w, int h)
{
    std::vector<uint16_t> sums(size_t(2) * size_t(w));
    for (int y = 0; y < h; ++y) {
        const uint8_t* __restrict a = src + size_t(2 * y) * size_t(srcStride);
        const uint8_t* __restrict b = a + srcStride;
        uint16_t* __restrict s = sums.data();
        uint8_t* __restrict d = dst + size_t(y) * size_t(dstStride);
        int from = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (HasAvx2())
            from = HalveRowAvx2(a, b, d, w);
#endif
        const int n = 2 * w;
        for (int x = 2 * from; x < n; ++x)
            s[x] = uint16_t(a[x] + b[x]);
        for (int x = from; x < w; ++x)
            d[x] = uint8_t((s[2 * x] + s[2 * x + 1] + 2) >> 2);
    }
}

} // namespace

PictureBufferPool::~PictureBufferPool()
{
    // Only idle slots are left: a busy one keeps the pool alive.
    for (Slot& slot : m_slots)
        av_free(slot.buffer);
}

int64_t PictureBufferPool::Allocations() const
{
    std::lock_guard g(m_lock);
    return m_allocations;
}

PictureBufferPool::Slot* PictureBufferPool::Acquire(size_t bytes, bool* failed)
{
    std::lock_guard g(m_lock);
    Slot* slot = nullptr;
    for (Slot& s : m_slots) {
        if (!s.busy && s.buffer && s.bytes == bytes) {
            slot = &s;
            break;
        }
    }
    for (Slot& s : m_slots) {
        if (slot)
            break;
        if (!s.busy) {
            av_freep(&s.buffer);
            s.bytes = 0;
            s.buffer = static_cast<uint8_t*>(av_malloc(bytes));
            if (!s.buffer) {
                *failed = true;
                return nullptr;
            }
            s.bytes = bytes;
            ++m_allocations;
            slot = &s;
        }
    }
    if (slot) {
        slot->owner = this;
        slot->busy = true;
        slot->keep = shared_from_this();
    } else {
        ++m_allocations;  // the caller allocates a buffer of its own
    }
    return slot;
}

QImage PictureBufferPool::Take(int w, int h, int lineBytes, size_t bytes)
{
    std::shared_ptr<uint8_t> block = TakeBlock(bytes);
    if (!block)
        return {};
    // The picture's cleanup lets its hold on the block go.
    auto* hold = new (std::nothrow) std::shared_ptr<uint8_t>(std::move(block));
    if (!hold)
        return {};
    QImage img(hold->get(), w, h, lineBytes, QImage::Format_RGB32,
               [](void* p) { delete static_cast<std::shared_ptr<uint8_t>*>(p); }, hold);
    if (img.isNull())
        delete hold;
    return img;
}

std::shared_ptr<uint8_t> PictureBufferPool::TakeBlock(size_t bytes)
{
    bool failed = false;
    Slot* slot = Acquire(bytes, &failed);
    if (failed)
        return {};
    if (!slot) {
        // Every slot is on screen or queued: a buffer of its own.
        auto* buf = static_cast<uint8_t*>(av_malloc(bytes));
        if (!buf)
            return {};
        try {
            return std::shared_ptr<uint8_t>(buf, [](uint8_t* p) { av_free(p); });
        } catch (const std::bad_alloc&) {
            return {};  // freed by the deleter
        }
    }
    try {
        return std::shared_ptr<uint8_t>(slot->buffer, [slot](uint8_t*) { Return(slot); });
    } catch (const std::bad_alloc&) {
        return {};  // the deleter has handed the slot back
    }
}

void PictureBufferPool::Return(void* info)
{
    auto* slot = static_cast<Slot*>(info);
    std::shared_ptr<PictureBufferPool> keep;  // released after the lock: it may end the pool
    std::lock_guard g(slot->owner->m_lock);
    keep = std::move(slot->keep);
    slot->busy = false;
}

void PictureScaler::Free()
{
    pool.reset();
    rows.reset();
    sws_freeContext(scale);
    sws_freeContext(convert);
    scale = convert = nullptr;
    av_freep(&planes[0]);
    planeW = planeH = 0;
    planeFormat = -1;
}

namespace {

// Pooled planes for a picture of w x h, rows padded to the vector width (the
// painter reads no further); *out gets where each plane is to be written.
std::shared_ptr<PicturePlanes> PooledPlanes(PictureBufferPool& pool, int w, int h, int format, uint8_t* out[3])
{
    auto planes = std::make_shared<PicturePlanes>();
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    planes->stride[0] = (w + 31) & ~31;
    planes->stride[1] = planes->stride[2] = (cw + 31) & ~31;
    const size_t lumaBytes = size_t(planes->stride[0]) * size_t(h);
    const size_t chromaBytes = size_t(planes->stride[1]) * size_t(ch);
    std::shared_ptr<uint8_t> block = pool.TakeBlock(lumaBytes + 2 * chromaBytes);
    if (!block)
        return {};
    uint8_t* base = block.get();
    out[0] = base;
    out[1] = base + lumaBytes;
    out[2] = base + lumaBytes + chromaBytes;
    for (int k = 0; k < 3; ++k)
        planes->data[k] = out[k];
    planes->keep = std::move(block);
    planes->size = QSize(w, h);
    planes->fullRange = format == AV_PIX_FMT_YUVJ420P;
    return planes;
}

// The decoded frame's own planes, held by a reference: no copy at all.
std::shared_ptr<PicturePlanes> HeldPlanes(const AVFrame* f)
{
    AVFrame* ref = av_frame_clone(f);
    if (!ref)
        return {};
    // On a failed allocation the deleter still frees the reference.
    std::shared_ptr<const void> keep(ref, [](const void* p) {
        auto* frame = static_cast<AVFrame*>(const_cast<void*>(p));
        av_frame_free(&frame);
    });
    auto planes = std::make_shared<PicturePlanes>();
    for (int k = 0; k < 3; ++k) {
        planes->data[k] = ref->data[k];
        planes->stride[k] = ref->linesize[k];
    }
    planes->keep = std::move(keep);
    planes->size = QSize(f->width, f->height);
    planes->fullRange = f->format == AV_PIX_FMT_YUVJ420P;
    return planes;
}

void HalvePlanes(const AVFrame* f, uint8_t* const out[3], const int stride[3])
{
    const int w = f->width / 2, h = f->height / 2;
    for (int plane = 0; plane < 3; ++plane)
        HalvePlane(f->data[plane], f->linesize[plane], out[plane], stride[plane], plane ? w / 2 : w,
                   plane ? h / 2 : h);
}

// The frame halved by 2x2 averages into planes of their own: several times
// cheaper than swscale's scaler for the same step (1080p into a 960x540 pane
// needs no more).
std::shared_ptr<PicturePlanes> HalvedPlanes(PictureScaler& sc, const AVFrame* f)
{
    uint8_t* out[3] = {};
    std::shared_ptr<PicturePlanes> planes = PooledPlanes(*sc.pool, f->width / 2, f->height / 2, f->format, out);
    if (planes)
        HalvePlanes(f, out, planes->stride);
    return planes;
}

// The bilinear plan from a source of this size to `size`, kept while the
// sizes stay; null when the step does not suit it.
std::shared_ptr<const PictureRowScale> RowScale(PictureScaler& sc, QSize source, QSize size)
{
    const int w = size.width(), h = size.height();
    if (!PlaneScaler::Suits(source.width(), source.height(), w, h))
        return {};
    if (const PictureRowScale* rows = sc.rows.get()) {
        const PlaneScaler& l = rows->luma;
        if (l.SourceWidth() == source.width() && l.SourceHeight() == source.height() && l.OutWidth() == w &&
            l.OutHeight() == h)
            return sc.rows;
    }
    // A new plan, not the old one changed: pictures still shown hold it.
    auto rows = std::make_shared<PictureRowScale>();
    if (!rows->luma.Plan(source.width(), source.height(), w, h) ||
        !rows->chroma.Plan((source.width() + 1) / 2, (source.height() + 1) / 2, (w + 1) / 2, (h + 1) / 2))
        return {};
    sc.rows = rows;
    return rows;
}

// Scaled by swscale: areas to planes and a conversion, or straight to RGB32
// for other formats.
Picture SwscalePicture(PictureScaler& sc, const AVFrame* f, const PicturePlanes* halved, QSize size)
{
    const int w = size.width(), h = size.height();
    const int srcW = halved ? halved->size.width() : f->width, srcH = halved ? halved->size.height() : f->height;
    const uint8_t* const* srcData = halved ? halved->data : f->data;
    const int* srcStride = halved ? halved->stride : f->linesize;
    const bool twoStep = IsYuv420(f->format);
    const AVPixelFormat format = AVPixelFormat(f->format);
    if (twoStep && (sc.planeW != w || sc.planeH != h || sc.planeFormat != f->format)) {
        av_freep(&sc.planes[0]);
        sc.planeW = sc.planeH = 0;
        if (av_image_alloc(sc.planes, sc.strides, w, h, format, 32) < 0)
            return {};
        sc.planeW = w;
        sc.planeH = h;
        sc.planeFormat = f->format;
    }
    // Area averages shrink as smoothly as the bilinear tent for a sixth
    // less (upscaling, swscale takes them as bilinear).
    sc.scale = sws_getCachedContext(sc.scale, srcW, srcH, format, w, h, twoStep ? format : AV_PIX_FMT_BGRA,
                                    twoStep ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (twoStep)
        sc.convert = sws_getCachedContext(sc.convert, w, h, format, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                          nullptr, nullptr);
    if (!sc.scale || (twoStep && !sc.convert))
        return {};
    // swscale's vector code writes whole blocks of pixels past the end of a
    // line whose width is not a multiple of the block: give every line, and
    // the buffer's end, room for that.
    const int lineBytes = ((w + 31) & ~31) * 4;
    const size_t bytes = size_t(lineBytes) * size_t(h) + 256;
    QImage img = sc.pool->Take(w, h, lineBytes, bytes);
    if (img.isNull())
        return {};
    // bits() of a picture nobody else holds does not copy.
    uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
    int stride[4] = {lineBytes, 0, 0, 0};
    if (twoStep) {
        if (sws_scale(sc.scale, srcData, srcStride, 0, srcH, sc.planes, sc.strides) <= 0 ||
            sws_scale(sc.convert, sc.planes, sc.strides, 0, h, dst, stride) <= 0)
            return {};
    } else if (sws_scale(sc.scale, srcData, srcStride, 0, srcH, dst, stride) <= 0) {
        return {};
    }
    return Picture(std::move(img));
}

} // namespace

Picture FrameToPicture(PictureScaler& sc, const AVFrame* f, QSize size)
{
    if (!f || f->width <= 0 || f->height <= 0 || f->width > kMaxSide || f->height > kMaxSide || size.isEmpty())
        return {};
    if (!sc.pool)
        sc.pool = std::make_shared<PictureBufferPool>();
    if (!IsYuv420(f->format))
        return SwscalePicture(sc, f, nullptr, size);
    std::shared_ptr<PicturePlanes> source;
    const int w = size.width(), h = size.height();
    if (w * 2 <= f->width && h * 2 <= f->height && f->width % 4 == 0 && f->height % 4 == 0) {
        source = HalvedPlanes(sc, f);
        if (!source)
            return {};
    }
    const QSize sourceSize = source ? source->size : QSize(f->width, f->height);
    if (size != sourceSize) {
        // Bilinear rows down to half a side (the halving above leaves no
        // more for a fitted picture); areas beyond that.
        std::shared_ptr<const PictureRowScale> rows = RowScale(sc, sourceSize, size);
        if (!rows)
            return SwscalePicture(sc, f, source.get(), size);
        if (!source)
            source = HeldPlanes(f);
        if (!source)
            return {};
        source->scale = std::move(rows);
        source->size = size;
    } else if (!source) {
        source = HeldPlanes(f);
    }
    return source ? Picture(std::shared_ptr<const PicturePlanes>(std::move(source))) : Picture();
}

QImage FrameToImage(PictureScaler& sc, const AVFrame* f, QSize size)
{
    return FrameToPicture(sc, f, size).Image();
}

namespace {

// Pixels [from, to) of one row of samples as BGRA at out.
void ConvertSpan(const uint8_t* luma, const uint8_t* u, const uint8_t* v, int from, int to, bool fullRange,
                 uint8_t* out)
{
    if (from % 2 && from < to) {
        // An odd start shares its chroma sample with the pixel before it.
        YuvToBgraRow(luma + from, u + from / 2, v + from / 2, out, 1, fullRange);
        ++from;
        out += 4;
    }
    if (to > from)
        YuvToBgraRow(luma + from, u + from / 2, v + from / 2, out, to - from, fullRange);
}

// A picture's rows of samples at its own size: the planes' rows, or rows
// scaled into buffers that stay in the cache. A chroma row serves two rows
// of pixels and is scaled once for both.
class SampleRows {
public:
    explicit SampleRows(const PicturePlanes& planes) : m_planes(planes), m_scale(planes.scale.get())
    {
        if (!m_scale)
            return;
        const int w = planes.size.width(), cw = (w + 1) / 2;
        const int scratch = std::max(m_scale->luma.SourceWidth(), m_scale->chroma.SourceWidth());
        m_buffer.resize(size_t(w) + 2 * size_t(cw) + size_t(scratch));
        m_luma = m_buffer.data();
        m_u = m_luma + w;
        m_v = m_u + cw;
        m_scratch = m_v + cw;
    }

    void Row(int y, const uint8_t** luma, const uint8_t** u, const uint8_t** v)
    {
        const uint8_t* const* data = m_planes.data;
        const int* stride = m_planes.stride;
        if (!m_scale) {
            *luma = data[0] + size_t(y) * size_t(stride[0]);
            *u = data[1] + size_t(y / 2) * size_t(stride[1]);
            *v = data[2] + size_t(y / 2) * size_t(stride[2]);
            return;
        }
        m_scale->luma.ScaleRow(y, data[0], stride[0], m_luma, m_scratch);
        if (y / 2 != m_chromaRow) {
            m_scale->chroma.ScaleRow(y / 2, data[1], stride[1], m_u, m_scratch);
            m_scale->chroma.ScaleRow(y / 2, data[2], stride[2], m_v, m_scratch);
            m_chromaRow = y / 2;
        }
        *luma = m_luma;
        *u = m_u;
        *v = m_v;
    }

private:
    const PicturePlanes& m_planes;
    const PictureRowScale* m_scale;
    std::vector<uint8_t> m_buffer;
    uint8_t* m_luma = nullptr;
    uint8_t* m_u = nullptr;
    uint8_t* m_v = nullptr;
    uint8_t* m_scratch = nullptr;
    int m_chromaRow = -1;
};

} // namespace

void PicturePlanes::ConvertRows(int top, int bottom, int from, int to, uint8_t* out, qsizetype lineBytes) const
{
    const Span span{from, to, out};
    ConvertRows(top, bottom, &span, 1, lineBytes);
}

void PicturePlanes::ConvertRows(int top, int bottom, const Span* spans, size_t count, qsizetype lineBytes) const
{
    const int w = size.width();
    if (w < 1)
        return;
    SampleRows rows(*this);
    for (int y = top; y < bottom; ++y) {
        const uint8_t *luma, *u, *v;
        rows.Row(y, &luma, &u, &v);
        const qsizetype line = qsizetype(y - top) * lineBytes;
        for (size_t k = 0; k < count; ++k) {
            const int from = spans[k].from, to = spans[k].to;
            uint8_t* out = spans[k].out + line;
            if (from < w)
                ConvertSpan(luma, u, v, from, std::min(to, w), fullRange, out);
            if (to <= w || from >= to)
                continue;
            // The spare column repeats the last pixel.
            uint8_t* spare = out + qsizetype(w - from) * 4;
            if (from < w)
                memcpy(spare, spare - 4, 4);
            else
                ConvertSpan(luma, u, v, w - 1, w, fullRange, spare);
        }
    }
}

QImage Picture::Image() const
{
    if (!m_planes)
        return m_rgb;
    const QSize size = m_planes->size;
    QImage img(size, QImage::Format_RGB32);
    if (img.isNull())
        return {};
    m_planes->ConvertRows(0, size.height(), 0, size.width(), img.bits(), img.bytesPerLine());
    return img;
}

bool SaveFrameSnapshot(const AVFrame* f, const QString& path, const char* format)
{
    if (!f || f->width <= 0 || f->height <= 0 || path.isEmpty())
        return false;
    PictureScaler scaler;
    const QImage img = FrameToImage(scaler, f, QSize(f->width, f->height));
    return !img.isNull() && img.save(path, format, 90);
}

QSize EvenPictureSize(QSize out, QSize source)
{
    // A tiny picture costs nothing either way, and a pixel is much of it.
    constexpr int kSmall = 16;
    if (out == source || out.isEmpty())
        return out;
    const auto even = [](int n) { return n >= kSmall ? n & ~1 : n; };
    return QSize(even(out.width()), even(out.height()));
}

QSize ViewPictureSize(QSize view, bool fill, bool zoomed, QSize source)
{
    if (zoomed || view.isEmpty())
        return source;
    if (fill)
        return EvenPictureSize(view.boundedTo(QSize(kMaxPictureSide, kMaxPictureSide)), source);
    return EvenPictureSize(source.scaled(view, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)), source);
}

QRectF PlacePicture(const QRectF& dst, QSize picture, bool fill)
{
    const double dw = dst.width() - picture.width();
    const double dh = dst.height() - picture.height();
    // A fitted place follows the even picture's own proportions, which the
    // rounding down and evening of its sides moved: its other side can come
    // out up to three pixels longer.
    const double slack = fill ? 1.0 : 3.0;
    if (dw < 0 || dh < 0 || dw > slack || dh > slack || (dw == 0 && dh == 0))
        return dst;
    if (fill)
        return QRectF(dst.toAlignedRect());
    // Whole pixels, so the copy is not resampled.
    const QPointF c = dst.center();
    return QRectF(std::floor(c.x() - picture.width() / 2.0 + 0.5), std::floor(c.y() - picture.height() / 2.0 + 0.5),
                  picture.width(), picture.height());
}

void DrawPicture(QPainter& p, const QRectF& placed, const QImage& img)
{
    const int w = img.width(), h = img.height();
    const QPointF at = placed.topLeft();
    const double dw = placed.width() - w, dh = placed.height() - h;
    if (dw == 0 && dh == 0) {
        p.drawImage(at, img);
        return;
    }
    if (dw < 0 || dh < 0 || dw > 1 || dh > 1 || w < 1 || h < 1) {
        p.drawImage(placed, img, QRectF(img.rect()));
        return;
    }
    p.drawImage(at, img);
    if (dw > 0)
        p.drawImage(QRectF(at.x() + w, at.y(), 1, h), img, QRectF(w - 1, 0, 1, h));
    if (dh > 0)
        p.drawImage(QRectF(at.x(), at.y() + h, w, 1), img, QRectF(0, h - 1, w, 1));
    if (dw > 0 && dh > 0)
        p.drawImage(QRectF(at.x() + w, at.y() + h, 1, 1), img, QRectF(w - 1, h - 1, 1, 1));
}

namespace {

// The planes' picture placed at target in the image, inside the region. The
// region's rectangles come in bands of the same rows: each band's rows are
// scaled once for all of its rectangles. Rows and columns past the picture
// (one at most) repeat its last.
void ConvertRegion(const PicturePlanes& planes, const QRegion& region, const QRect& target, QImage& image)
{
    const int h = planes.size.height();
    uint8_t* bits = image.bits();
    const qsizetype lineBytes = image.bytesPerLine();
    std::vector<PicturePlanes::Span> spans;
    const auto draw = [&](const QRect& band) {
        const int top = band.top() - target.top(), bottom = band.bottom() + 1 - target.top();
        planes.ConvertRows(top, std::min(bottom, h), spans.data(), spans.size(), lineBytes);
        if (bottom <= h)
            return;
        for (PicturePlanes::Span& s : spans)
            s.out += qsizetype(h - top) * lineBytes;
        planes.ConvertRows(h - 1, h, spans.data(), spans.size(), lineBytes);
    };
    QRect band;
    for (const QRect& r : region) {
        if (!spans.empty() && (r.top() != band.top() || r.bottom() != band.bottom())) {
            draw(band);
            spans.clear();
        }
        band = r;
        spans.push_back({r.left() - target.left(), r.right() + 1 - target.left(),
                         bits + qsizetype(r.top()) * lineBytes + qsizetype(r.left()) * 4});
    }
    if (!spans.empty())
        draw(band);
}

// Converts planes straight into the painter's image when nothing stands in
// the way: an RGB32 image at whole-pixel offsets, painted without clipping,
// opacity or another mode of its own. Only inside the region the painter may
// paint (for a widget: its dirty part less its children), and only at the
// picture's size or one spare column and row, which repeat its last ones.
bool DrawPlanes(QPainter& p, const QRectF& placed, const PicturePlanes& planes)
{
    const int w = planes.size.width(), h = planes.size.height();
    const QRect at = placed.toRect();
    if (QRectF(at) != placed || at.width() < w || at.height() < h || at.width() > w + 1 || at.height() > h + 1)
        return false;
    QPaintEngine* engine = p.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || p.hasClipping() || p.opacity() < 1.0 ||
        p.compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return false;
    auto* image = static_cast<QImage*>(device);
    const QImage::Format format = image->format();
    // A shared image would be copied by bits(), away from the engine's buffer.
    if (image->devicePixelRatio() != 1.0 || !image->isDetached() ||
        (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
         format != QImage::Format_ARGB32_Premultiplied))
        return false;
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) || t.dy() != std::floor(t.dy()))
        return false;
    const QRect target = at.translated(int(t.dx()), int(t.dy()));
    QRegion region(target);
    const QRegion clip = engine->systemClip();
    if (!clip.isEmpty())
        region &= clip;
    if (auto* widget = dynamic_cast<QWidget*>(p.device()))
        region &= QRect(QPoint(int(t.dx()), int(t.dy())), widget->size());
    region &= image->rect();
    ConvertRegion(planes, region, target, *image);
    return true;
}

} // namespace

void DrawPicture(QPainter& p, const QRectF& placed, const Picture& picture)
{
    const PicturePlanes* planes = picture.Planes();
    if (planes && DrawPlanes(p, placed, *planes))
        return;
    DrawPicture(p, placed, picture.Image());
}

bool PaintsOnWindow(QPainter& p)
{
    const auto* widget = dynamic_cast<const QWidget*>(p.device());
    QBackingStore* store = widget ? widget->backingStore() : nullptr;
    const QPaintEngine* engine = p.paintEngine();
    return store && engine && engine->paintDevice() == store->paintDevice();
}

void FillAroundPictures(QPainter& p, const QRect& area, const QRectF* pictures, size_t count)
{
    QRegion bare(area);
    for (size_t k = 0; k < count; ++k) {
        const QRectF& r = pictures[k];
        const int left = int(std::ceil(r.left())), top = int(std::ceil(r.top()));
        const int right = int(std::floor(r.right())), bottom = int(std::floor(r.bottom()));
        if (right > left && bottom > top)
            bare -= QRect(left, top, right - left, bottom - top);
    }
    for (const QRect& r : bare)
        p.fillRect(r, Qt::black);
}

QRectF FitPicture(const QRectF& all, const QSize& source, bool fill)
{
    if (fill || source.isEmpty())
        return all;
    QSizeF s(source);
    s.scale(all.size(), Qt::KeepAspectRatio);
    return QRectF(all.center().x() - s.width() / 2, all.center().y() - s.height() / 2, s.width(), s.height());
}

void PictureZoom::SetMode(int32_t mode)
{
    m_mode = mode;
    if (mode == kOff)
        m_part = QRectF(0, 0, 1, 1);
    m_dragging = false;
}

QRectF PictureZoom::SourceRect(const QSize& img) const
{
    return QRectF(m_part.x() * img.width(), m_part.y() * img.height(), m_part.width() * img.width(),
                  m_part.height() * img.height());
}

QRect PictureZoom::DragFrame() const
{
    return m_dragging && m_mode == kIn ? QRect(m_dragStart, m_dragNow).normalized() : QRect();
}

void PictureZoom::Clamp()
{
    QRectF z = m_part;
    z.setWidth(std::clamp(z.width(), 1.0 / 16, 1.0));
    z.setHeight(std::clamp(z.height(), 1.0 / 16, 1.0));
    z.moveLeft(std::clamp(z.left(), 0.0, 1.0 - z.width()));
    z.moveTop(std::clamp(z.top(), 0.0, 1.0 - z.height()));
    m_part = z;
}

bool PictureZoom::Press(const QPoint& at, bool leftButton)
{
    if (m_mode == kOff || !leftButton)
        return false;
    m_dragStart = m_dragNow = at;
    m_dragging = true;
    return true;
}

bool PictureZoom::Move(const QPoint& now, const QRectF& dst, bool flip)
{
    if (!m_dragging)
        return false;
    if (m_mode == kMove && dst.width() > 0 && dst.height() > 0) {
        double dx = (now.x() - m_dragNow.x()) / dst.width() * m_part.width();
        if (flip)
            dx = -dx;
        m_part.translate(-dx, -(now.y() - m_dragNow.y()) / dst.height() * m_part.height());
        Clamp();
    }
    m_dragNow = now;
    return true;
}

bool PictureZoom::Release(const QPoint& end, const QRectF& dst, bool flip)
{
    if (!m_dragging)
        return false;
    m_dragging = false;
    if (m_mode == kIn) {
        const QRect sel = QRect(m_dragStart, end).normalized();
        if (sel.width() > 4 && sel.height() > 4) {
            const QPointF a = ToPicture(sel.topLeft(), dst, m_part, flip);
            const QPointF b = ToPicture(sel.bottomRight(), dst, m_part, flip);
            m_part = QRectF(a, b).normalized();
        } else {
            const QPointF c = ToPicture(end, dst, m_part, flip);
            m_part = QRectF(c.x() - m_part.width() / 4, c.y() - m_part.height() / 4, m_part.width() / 2,
                            m_part.height() / 2);
        }
        Clamp();
    } else if (m_mode == kOut) {
        const QPointF c = m_part.center();
        m_part = QRectF(c.x() - m_part.width(), c.y() - m_part.height(), m_part.width() * 2, m_part.height() * 2);
        Clamp();
    }
    return true;
}

} // namespace qelm
