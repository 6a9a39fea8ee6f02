// Picture code shared by the players in this folder: decoded frames to Qt
// images, where a picture sits in its pane, the mouse zoom, snapshots.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRectF>
#include <QSize>
#include <QString>

#include "controls/picture/plane_scale.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QPainter;
struct AVFrame;
struct SwsContext;

namespace qelm {

// Pictures larger than this on a side are refused: no source sends them, and
// they would make the conversion buffers unbounded.
inline constexpr int kMaxPictureSide = 8192;

// Picture buffers of one render, reused from picture to picture: a fresh
// multi-megabyte block per picture costs page faults on every write, and the
// UI thread frees what the decoding thread allocated. A picture's cleanup
// hands its buffer back; a buffer returned after the pool's owner is gone, or
// of a size no longer wanted, is freed. Any thread may return a buffer.
class PictureBufferPool : public std::enable_shared_from_this<PictureBufferPool> {
public:
    // One picture on screen, one being painted from, one being written.
    static constexpr int kSlots = 3;

    PictureBufferPool() = default;
    PictureBufferPool(const PictureBufferPool&) = delete;
    PictureBufferPool& operator=(const PictureBufferPool&) = delete;
    ~PictureBufferPool();

    // An RGB32 picture on a pooled buffer (or a buffer of its own when every
    // slot is still in use); null when out of memory.
    QImage Take(int width, int height, int lineBytes, size_t bytes);

    // A pooled block of bytes, handed back when the last holder lets it go;
    // null when out of memory.
    std::shared_ptr<uint8_t> TakeBlock(size_t bytes);

    // Buffers allocated so far, pooled or not; for checking reuse.
    int64_t Allocations() const;

private:
    struct Slot {
        PictureBufferPool* owner = nullptr;
        uint8_t* buffer = nullptr;
        size_t bytes = 0;
        bool busy = false;
        std::shared_ptr<PictureBufferPool> keep;  // set while a picture holds the buffer
    };
    static void Return(void* slot);
    // A free slot's buffer of this size, null when every slot is busy (or
    // out of memory: *failed).
    Slot* Acquire(size_t bytes, bool* failed);

    mutable std::mutex m_lock;
    Slot m_slots[kSlots];
    int64_t m_allocations = 0;
};

// Bilinear rows from a YUV 4:2:0 source to a picture of another size,
// planned once per size; the pictures of that size share the plan while the
// decoding thread may plan the next size.
struct PictureRowScale {
    PlaneScaler luma, chroma;
};

// A picture of a YUV 4:2:0 source as its planes, which the painter converts
// straight into the window: converting into a picture of its own first would
// cost a second pass over every pixel to copy it to the screen. A scaled
// picture keeps its source's planes and is scaled while it is converted, a
// row at a time in the cache, instead of through scaled planes written once
// and read again.
struct PicturePlanes {
    std::shared_ptr<const void> keep;  // holds the planes: a pooled block, or the decoded frame
    const uint8_t* data[3] = {};       // at the picture's size, or the size `scale` takes
    int stride[3] = {};
    QSize size;
    bool fullRange = false;  // JPEG-range samples
    std::shared_ptr<const PictureRowScale> scale;  // null: the planes are at the picture's size

    // Pixels [from, to) of rows [top, bottom) as BGRA, a row every lineBytes
    // from out. `to` may be one past the width: that pixel repeats the last.
    void ConvertRows(int top, int bottom, int from, int to, uint8_t* out, qsizetype lineBytes) const;
    // The same for several spans of the same rows, each row scaled once.
    struct Span {
        int from, to;
        uint8_t* out;  // where the span's first row goes
    };
    void ConvertRows(int top, int bottom, const Span* spans, size_t count, qsizetype lineBytes) const;
    // Pixels [from, to) of row y as BGRA at out.
    void ConvertRow(int y, int from, int to, uint8_t* out) const { ConvertRows(y, y + 1, from, to, out, 0); }
};

// A decoded picture ready to paint: its planes, or RGB32.
class Picture {
public:
    Picture() = default;
    explicit Picture(QImage rgb) : m_rgb(std::move(rgb)) {}
    explicit Picture(std::shared_ptr<const PicturePlanes> planes) : m_planes(std::move(planes)) {}

    bool isNull() const { return m_planes ? m_planes->size.isEmpty() : m_rgb.isNull(); }
    QSize size() const { return m_planes ? m_planes->size : m_rgb.size(); }
    const PicturePlanes* Planes() const { return m_planes.get(); }
    // As RGB32 (planes converted on each call: for zoomed, mirrored or
    // unusual painting only).
    QImage Image() const;

private:
    QImage m_rgb;
    std::shared_ptr<const PicturePlanes> m_planes;
};

// Decoded pictures of a chosen size. YUV 4:2:0 sources are pictures as their
// planes where they keep their size (the decoded frame held, not copied), are
// halved, or are scaled by at most half a side (bilinear rows of our own,
// done as they are painted); the rest are scaled by swscale (areas, or
// straight to RGB32).
struct PictureScaler {
    PictureScaler() = default;
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;
    ~PictureScaler() { Free(); }
    void Free();

    std::shared_ptr<PictureRowScale> rows;  // source rows to picture rows, bilinear
    SwsContext* scale = nullptr;    // source to planes by areas (or straight to RGB32)
    SwsContext* convert = nullptr;  // planes to RGB32, same size
    uint8_t* planes[4] = {};        // the scaled picture, in the source's YUV format
    int strides[4] = {};
    int planeW = 0, planeH = 0, planeFormat = -1;
    std::shared_ptr<PictureBufferPool> pool;  // the pictures' buffers
};

// A decoded frame as a picture of the given size; null on a bad frame or size.
Picture FrameToPicture(PictureScaler& scaler, const AVFrame* frame, QSize size);

// The same as RGB32.
QImage FrameToImage(PictureScaler& scaler, const AVFrame* frame, QSize size);

// The size to scale a picture to for an output of `out` from a source of
// `source`: even sides when scaling, as odd ones send the converter down a
// path several times slower. The painter centres the one column or row less.
QSize EvenPictureSize(QSize out, QSize source);

// The size a decoding thread scales a source picture to for a view of that
// size: the view's (at most kMaxPictureSide a side) when filling, the source
// fitted into it otherwise, both evened as above; the source's own while
// zoomed (the painter cuts the zoomed part out of it) or with no view yet.
// The players' one rule, so both show a source alike.
QSize ViewPictureSize(QSize view, bool fill, bool zoomed, QSize source);

// Where a picture goes inside the rectangle meant for it. A picture a little
// smaller than it (the even sizes above) is not stretched: fitted, up to three
// pixels less on a side, it is centred at its own size; filling, one pixel
// less, it keeps the whole rectangle and DrawPicture repeats its last column
// and row into the spare pixel.
QRectF PlacePicture(const QRectF& dst, QSize picture, bool fill);

// Draws the whole picture into the rectangle PlacePicture gave.
void DrawPicture(QPainter& p, const QRectF& placed, const QImage& picture);

// The same for a picture that may be planes: converted straight into the
// painter's image where it is the window's (or any RGB32) image at whole-pixel
// offsets, inside the region the painter may paint; else through Image().
void DrawPicture(QPainter& p, const QRectF& placed, const Picture& picture);

// Whether the painter draws into the window's own buffer, which keeps what
// it was given until painted again (not a grab's picture of the widget).
bool PaintsOnWindow(QPainter& p);

// Paints black what of the area the pictures leave bare. Under a picture
// stays unpainted: filling it too would cost a second pass over every pixel.
// Pixels a picture covers only in part are painted black first.
void FillAroundPictures(QPainter& p, const QRect& area, const QRectF* pictures, size_t count);

// Saves the frame at its own size as "JPG" or "BMP"; false on failure.
bool SaveFrameSnapshot(const AVFrame* frame, const QString& path, const char* format);

// Where a picture of the source size goes in the area: all of it when filling,
// else centred with its proportions kept.
QRectF FitPicture(const QRectF& area, const QSize& source, bool fill);

// The shown part of a picture (fractions of it) and the mouse modes that
// change it: 1 zoom in (click or drag a frame), 2 zoom out, 3 move.
class PictureZoom {
public:
    enum Mode : int32_t { kOff = 0, kIn = 1, kOut = 2, kMove = 3 };

    // A new mode; leaving the zoom modes (kOff) shows the whole picture again.
    void SetMode(int32_t mode);
    int32_t Mode() const { return m_mode; }
    QRectF Part() const { return m_part; }
    bool Zoomed() const { return m_part != QRectF(0, 0, 1, 1); }
    // The part of an image of this size to draw.
    QRectF SourceRect(const QSize& image) const;
    // The frame being dragged in zoom-in mode, or null.
    QRect DragFrame() const;

    // Mouse handling over a picture drawn at dst. Each returns true when it
    // took the event; Move and Release also when the shown part changed.
    bool Press(const QPoint& at, bool leftButton);
    bool Move(const QPoint& at, const QRectF& dst, bool flip);
    bool Release(const QPoint& at, const QRectF& dst, bool flip);

private:
    void Clamp();

    int32_t m_mode = kOff;
    QRectF m_part{0, 0, 1, 1};
    QPoint m_dragStart;
    QPoint m_dragNow;
    bool m_dragging = false;
};

} // namespace qelm
