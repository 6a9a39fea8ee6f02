// The rendering half of CxImage, the only part that uses Qt: stretch blits
// into a painter, text drawn onto the image, and images made from a QImage.
#include "ui/image/ximage.h"

#include "platform/fonts.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cstring>

namespace {

// Draws a stored image through a Qt painter, and turns Qt pictures and text back into stored
// pixels. Image rows lie bottom-up while QImage rows run top-down, so the drawing path flips its
// transform and the import path reverses the row order. Text takes both worlds: DrawString renders
// into a scratch QImage, imports it with CreateFromHBITMAP, then stamps the lit pixels onto the
// image. StringWidth measures with the same font builder as DrawString. A raster operation without
// a Qt match here falls back to a plain overwrite.
QPainter::CompositionMode ModeFor(DWORD rop)
{
    switch (rop) {
    case SRCPAINT: return QPainter::RasterOp_SourceOrDestination;
    case SRCAND: return QPainter::RasterOp_SourceAndDestination;
    case SRCINVERT: return QPainter::RasterOp_SourceXorDestination;
    default: return QPainter::CompositionMode_Source;
    }
}

// Reads n entries from pal, so n must not exceed the palette's length; 0 gives an empty table.
// qRgb sets alpha to 255, so indexed pixels are drawn opaque whatever the palette's fourth byte
// holds.
QList<QRgb> ColorTable(const RGBQUAD* pal, DWORD n)
{
    QList<QRgb> table;
    table.reserve(static_cast<qsizetype>(n));
    for (DWORD i = 0; i < n; ++i)
        table.append(qRgb(pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue));
    return table;
}

// GDI's font height: negative is the character height, positive the cell
// height (ascent + descent), 0 the default size.
void SetFontHeight(QFont& font, long height)
{
    // A character height maps straight to a pixel size: -16 gives 16 pixels, and sizes above 4096
    // are capped. A height of 0 passes both branches and leaves the font's own size.
    if (height < 0) {
        font.setPixelSize(static_cast<int>(std::min<long>(-height, 4096)));
    } else if (height > 0) {
        const int cell = static_cast<int>(std::min<long>(height, 4096));
        int px = cell;
        font.setPixelSize(px);
        const int measured = QFontMetrics(font).height();
        // A font set to the cell height usually measures taller, so the size is scaled down in
        // proportion: cell 20 measured as 24 gives 20 * 20 / 24 = 16. Rounding and hinting can
        // still leave it too tall, hence the step-down loop, which stops at 1 pixel. A font that
        // measures shorter is not enlarged.
        if (measured > cell) {
            px = std::max(1, px * cell / measured);
            font.setPixelSize(px);
            while (px > 1 && QFontMetrics(font).height() > cell)
                font.setPixelSize(--px);
        }
    }
}

// The font DrawString writes with: the skin's face for the name, a height
// as SetFontHeight takes it, no smoothing (every touched pixel gets the full
// colour, so crisp glyphs read best).
QFont StringFont(const char* font, long lSize, long lWeight, bool italic, bool underline)
{
    QFont f;
    if (font && *font)
        qelm::SetSkinFontFace(f, QString::fromUtf8(font, static_cast<qsizetype>(strnlen(font, 31))));
    // Comes after the face is set, because a positive height is fitted by measuring that face.
    SetFontHeight(f, lSize);
    // A weight of 0 or less keeps the font's default; others are held to 1..1000, the range Qt
    // accepts.
    if (lWeight > 0)
        f.setWeight(static_cast<QFont::Weight>(std::clamp<long>(lWeight, 1, 1000)));
    f.setItalic(italic);
    f.setUnderline(underline);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

} // namespace

// Draws the whole image by passing its full size as the source rectangle; the checks for an empty
// image or idle painter are made in StretchPart.
long CxImage::Stretch(QPainter& dc, long xoffset, long yoffset, long xsize, long ysize, DWORD dwRop)
{
    return StretchPart(dc, xoffset, yoffset, xsize, ysize, 0, 0, GetWidth(), GetHeight(), dwRop);
}

// Wraps or copies the pixels into a QImage and lets the painter scale the source rectangle into
// the target one. Since row 0 of that QImage is the bottom row, srcY counts from the bottom of the
// image. Returns 1 once drawn, 0 when there is no image, no active painter or no usable QImage.
long CxImage::StretchPart(QPainter& dc, long xoffset, long yoffset, long xsize, long ysize, long srcX, long srcY,
                          long srcWidth, long srcHeight, DWORD dwRop)
{
    if (!pDib || !dc.isActive())
        return 0;
    const long w = GetWidth();
    const long h = GetHeight();
    srcX = std::clamp<long>(srcX, 0, w);
    srcY = std::clamp<long>(srcY, 0, h);
    srcWidth = std::clamp<long>(srcWidth, 0, w);
    srcHeight = std::clamp<long>(srcHeight, 0, h);

    // The pixel rows as they are, bottom-up: the painter flips them, so the
    // true-colour and 8-bit blocks are drawn without a copy of their pixels.
    QImage rows;
    // The wrapped cases borrow pImage, with dwEffWidth as the row stride, so the pixel block must
    // outlive rows; both stay within this call.
    switch (head.biBitCount) {
    case 24:
        rows = QImage(pImage, static_cast<int>(w), static_cast<int>(h), info.dwEffWidth, QImage::Format_BGR888);
        break;
    case 8:
        rows = QImage(pImage, static_cast<int>(w), static_cast<int>(h), info.dwEffWidth, QImage::Format_Indexed8);
        rows.setColorTable(ColorTable(GetPalette(), head.biClrUsed));
        break;
    case 1:
        rows = QImage(pImage, static_cast<int>(w), static_cast<int>(h), info.dwEffWidth, QImage::Format_Mono);
        rows.setColorTable(ColorTable(GetPalette(), head.biClrUsed));
        break;
    default: // 4 bits: Qt has no such format
        rows = QImage(static_cast<int>(w), static_cast<int>(h), QImage::Format_Indexed8);
        if (rows.isNull())
            return 0;
        rows.setColorTable(ColorTable(GetPalette(), head.biClrUsed));
        // Row y of the copy takes image row y, the same bottom-up order as the wrapped blocks, so
        // one flip below suits every format.
        for (long y = 0; y < h; ++y) {
            uchar* line = rows.scanLine(static_cast<int>(y));
            for (long x = 0; x < w; ++x)
                line[x] = BlindGetPixelIndex(x, y);
        }
        break;
    }
    if (rows.isNull())
        return 0;

    // The hint, mode and transform set below belong to this blit; save and restore give the
    // caller's painter back its own.
    dc.save();
    dc.setRenderHint(QPainter::SmoothPixmapTransform, false); // COLORONCOLOR
    dc.setCompositionMode(ModeFor(dwRop));
    QTransform flip;
    // Puts the origin at the target's bottom edge and lets y grow upwards. With yoffset 10 and
    // ysize 100, stored row 0 starts at y = 110 and the last row ends at y = 10.
    flip.translate(static_cast<qreal>(xoffset), static_cast<qreal>(yoffset) + static_cast<qreal>(ysize));
    flip.scale(1.0, -1.0);
    // The true argument combines the flip with the transform already on the painter instead of
    // replacing it.
    dc.setTransform(flip, true);
    dc.drawImage(QRectF(0, 0, static_cast<qreal>(xsize), static_cast<qreal>(ysize)), rows,
                 QRectF(srcX, srcY, srcWidth, srcHeight));
    dc.restore();
    return 1;
}

// Measures upright text, so an italic overhang is not counted. Returns 0 without a GUI
// application; null text counts as empty.
long CxImage::StringWidth(const char* text, const char* font, long lSize, long lWeight)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return 0;
    const QFont f = StringFont(font, lSize, lWeight, false, false);
    return QFontMetrics(f)
        .boundingRect(QRect(0, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(text ? text : ""))
        .width();
}

// Paints the text white on black in a scratch bitmap and sets color on the image wherever that
// bitmap is lit, so the background shows through between the glyphs. The painter argument is
// unused. x and y give the top left corner of the text, y counted from the top of the image.
long CxImage::DrawString(QPainter* /*dc*/, long x, long y, const char* text, RGBQUAD color, const char* font,
                         long lSize, long lWeight, BYTE bItalic, BYTE bUnderline, bool bSetAlpha)
{
    if (!pDib)
        return 1;
    // Fonts need the GUI; without it there is nothing to render text with.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return 0;

    const QFont f = StringFont(font, lSize, lWeight, bItalic != 0, bUnderline != 0);
    const QString str = QString::fromUtf8(text ? text : "");
    const QRect r = QFontMetrics(f).boundingRect(QRect(0, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, str);
    const int bottom = r.height();
    const int right = r.width();
    // Wider than measured by its height, to leave room for an italic overhang.
    const int bmpWidth = right + bottom;
    const int bmpHeight = bottom;
    if (bmpWidth <= 0 || bmpHeight <= 0)
        return 1;

    QImage bmp(bmpWidth, bmpHeight, QImage::Format_RGB32);
    if (bmp.isNull())
        return 1;
    bmp.fill(Qt::black);
    {
        // The inner block ends the painter before the bitmap is read.
        QPainter p(&bmp);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(0, 0, bmpWidth, bmpHeight), Qt::AlignLeft | Qt::AlignTop, str);
    }
    CxImage glyphs;
    if (!glyphs.CreateFromHBITMAP(bmp, false))
        return 1;

    const long height = GetHeight();
    // Both images count rows from the bottom, so y is turned round. With height 100, y 10 and a
    // 20-row bitmap, j = 0 lands on row 70 and j = 19 on row 89, ten rows below the top. Blue can
    // stand for all channels because the text is white on black.
    for (long i = 0; i < bmpWidth; ++i)
        for (long j = 0; j < bmpHeight; ++j)
            if (glyphs.BlindGetPixelColor(i, j, false).rgbBlue != 0)
                SetPixelColor(x + i, height - y - bmpHeight + j, color, bSetAlpha);
    return 1;
}

// An alpha channel that is zero throughout counts as absent, otherwise such a picture would import
// as fully transparent. One nonzero value is enough, so an opaque picture also returns true.
bool CxImage::HBitmapHasAlpha(const QImage& bitmap)
{
    if (bitmap.isNull() || bitmap.depth() != 32 || !bitmap.hasAlphaChannel())
        return false;
    for (int y = 0; y < bitmap.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(bitmap.constScanLine(y));
        for (int x = 0; x < bitmap.width(); ++x)
            if (qAlpha(line[x]) != 0)
                return true;
    }
    return false;
}

// Drops the old image first, so a null bitmap leaves this one empty. Alpha is kept only when asked
// for and present; otherwise the pixels are converted and copied row by row.
bool CxImage::CreateFromHBITMAP(const QImage& bitmap, bool bTransparency)
{
    Destroy();
    if (bitmap.isNull())
        return false;
    const DWORD w = static_cast<DWORD>(bitmap.width());
    const DWORD h = static_cast<DWORD>(bitmap.height());
    if (bTransparency && HBitmapHasAlpha(bitmap)) {
        // 32-bit rows, blue, green, red, alpha; QImage rows run top-down.
        const QImage argb = bitmap.convertToFormat(QImage::Format_ARGB32);
        if (argb.isNull()) {
            SetLastErrorText("GetDIBits failed");
            return false;
        }
        return CreateFromBuffer(argb.constBits(), w, h, 32, static_cast<DWORD>(argb.bytesPerLine()), true);
    }
    if (!Create(w, h, static_cast<DWORD>(bitmap.depth()), 0))
        return false;
    QImage rows;
    // Chooses by the bit count Create settled on, not by the bitmap's depth, so the converted rows
    // match the layout they are copied into.
    switch (head.biBitCount) {
    case 1: rows = bitmap.convertToFormat(QImage::Format_Mono); break;
    case 8: rows = bitmap.convertToFormat(QImage::Format_Indexed8); break;
    default: rows = bitmap.convertToFormat(QImage::Format_BGR888); break;
    }
    if (rows.isNull() || static_cast<DWORD>(rows.width()) != w || static_cast<DWORD>(rows.height()) != h) {
        SetLastErrorText("GetDIBits failed");
        return false;
    }
    if (head.biClrUsed) {
        const QList<QRgb> table = rows.colorTable();
        RGBQUAD* pal = GetPalette();
        // The shorter of the two tables sets the count, so neither is overrun.
        const DWORD n = std::min<DWORD>(head.biClrUsed, static_cast<DWORD>(table.size()));
        for (DWORD i = 0; i < n; ++i)
            pal[i] = RGBQUAD{static_cast<BYTE>(qBlue(table[i])), static_cast<BYTE>(qGreen(table[i])),
                             static_cast<BYTE>(qRed(table[i])), 0};
        info.last_c_isvalid = false;
    }
    // Takes the smaller stride, so the copy stays inside both rows. A 24-bit row 5 pixels wide has
    // 15 bytes, padded to 16.
    const std::size_t bytes = std::min<std::size_t>(info.dwEffWidth, static_cast<std::size_t>(rows.bytesPerLine()));
    // The top row of the QImage goes to the highest row number, h - 1.
    for (DWORD y = 0; y < h; ++y)
        std::memcpy(GetBits(h - 1 - y), rows.constScanLine(static_cast<int>(y)), bytes);
    return true;
}
