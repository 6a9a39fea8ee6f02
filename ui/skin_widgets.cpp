// Small skinned widgets and DrawImagePart.
#include "ui/skin_widgets.h"

#include "core/helpers.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/wnd.h"
#include "ui/image/ximage.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

// --- DrawImagePart -----------------------------------------------------------------------

int DrawImagePart(CxImage* image, CDC* dc, int x, int y, int w, int h, int srcX, int srcY, int srcW, int srcH)
{
    // An empty source part is turned away here, because with inclusive edges a width of 0 would
    // put the right edge left of the left one.
    if (!image || !dc || srcW <= 0 || srcH <= 0)
        return 0;
    // Crop takes the right and bottom edges inclusive.
    CxImage part;
    // For the thumb slice, srcX 23 and srcW 9 give a right edge of 31, so nine columns are taken.
    // When the crop fails nothing is drawn, and the caller cannot tell, since the result is the
    // same.
    if (image->Crop(srcX, srcY, srcX + srcW - 1, srcY + srcH - 1, &part))
        part.Stretch(*dc, x, y, w, h, SRCCOPY);
    return 0;
}

// --- CSkinSlider -----------------------------------------------------------------------

CSkinSlider::CSkinSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    // The result is ignored: without the picture m_pBar stays null and paintEvent falls back to
    // the base class.
    LoadBarBitmap(qelm::MakePath("%s\\Images\\bar.bmp", GetAppDir().c_str()).c_str());
}

// Defined here and not in the header, where CxImage is only declared: unique_ptr needs the
// complete type to delete it.
CSkinSlider::~CSkinSlider() = default;

BOOL CSkinSlider::LoadBarBitmap(const char* path)
{
    // The picture is loaded into a local holder and moved to m_pBar only once it is valid. A
    // failed load also drops the previous picture, so FALSE never leaves the old one on show.
    auto bar = std::make_unique<CxImage>(CXIMAGE_FORMAT_BMP);
    if (!path || !bar->Load(path, CXIMAGE_FORMAT_BMP) || !bar->IsValid()) {
        m_pBar.reset();
        update();
        return FALSE;
    }
    m_pBar = std::move(bar);
    update();
    return TRUE;
}

bool CSkinSlider::HasBarBitmap() const
{
    return m_pBar && m_pBar->IsValid();
}

void CSkinSlider::ShowThumb(BOOL bShow)
{
    // Any non-zero value becomes TRUE first, so that ShowThumb(2) on a shown thumb compares equal
    // and causes no repaint.
    bShow = bShow ? TRUE : FALSE;
    if (bShow == m_bShowThumb)
        return;
    m_bShowThumb = bShow;
    repaint();
}

void CSkinSlider::GetChannelRect(CRect* rect) const
{
    // The channel is a band 4 pixels high around the middle. A width of 200 gives 8 to 192; a
    // width of 10 gives 8 to 8, since max keeps the right edge from passing the left. That channel
    // has zero width, which ValueAt has to check before dividing.
    const int h = height();
    *rect = CRect(kChannelMargin, h / 2 - 2, std::max(kChannelMargin, width() - kChannelMargin), h / 2 + 2);
}

void CSkinSlider::GetThumbRect(CRect* rect) const
{
    CRect channel;
    GetChannelRect(&channel);
    const int span = maximum() - minimum();
    // The product is widened before the multiplication so that a large range does not overflow it.
    // For a range of 0 to 100, position 25 and a channel 184 wide, the offset is 46, the centre 54
    // and the thumb runs from 50 to 59. An empty range puts the thumb at the channel's left end.
    const long long offset = span > 0 ? static_cast<long long>(sliderPosition() - minimum()) * channel.Width() / span : 0;
    const int cx = channel.left + static_cast<int>(offset);
    *rect = CRect(cx - kThumbWidth / 2, 2, cx - kThumbWidth / 2 + kThumbWidth, std::max(2, height() - 2));
}

int CSkinSlider::ValueAt(int x) const
{
    CRect channel;
    GetChannelRect(&channel);
    if (channel.Width() <= 0)
        return minimum();
    const long long span = static_cast<long long>(maximum()) - minimum();
    // Clamping lets a drag run past either end of the channel and still give the minimum or
    // maximum.
    const long long pos = std::clamp(x - channel.left, 0, channel.Width());
    // Adding half the width rounds to the nearest value. With a range of 0 to 100 and a channel
    // from 8 to 192, x = 55 gives pos 47 and (4700 + 92) / 184 = 26, where plain division would
    // give 25.
    return minimum() + static_cast<int>((pos * span + channel.Width() / 2) / channel.Width());
}

void CSkinSlider::paintEvent(QPaintEvent* e)
{
    if (!HasBarBitmap()) {
        QSlider::paintEvent(e);
        return;
    }
    ++m_nPaints;
    QPainter dc(this);
    const int w = width(), h = height();
    const int H = static_cast<int>(m_pBar->GetHeight());
    // The background goes first over the whole control; the end pieces and then the thumb are
    // painted on top, so this order must stay.
    DrawImagePart(m_pBar.get(), &dc, 0, 0, w, h, 13, 0, 1, H);
    CRect channel;
    GetChannelRect(&channel);
    if (channel.left != 0)
        DrawImagePart(m_pBar.get(), &dc, 0, 0, channel.left, h, 0, 0, 1, H);
    if (channel.right != w)
        DrawImagePart(m_pBar.get(), &dc, channel.right, 0, w - channel.right, h, 0, 0, 1, H);
    if (m_bShowThumb) {
        CRect thumb;
        GetThumbRect(&thumb);
        // Nine source columns fill a thumb kThumbWidth wide, so the slice is stretched only in
        // height.
        DrawImagePart(m_pBar.get(), &dc, thumb.left, thumb.top, thumb.Width(), thumb.Height(), 23, 0, 9, H);
    }
    // Tick marks and the focus rectangle are not drawn.
}

void CSkinSlider::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(e);
        return;
    }
    CRect thumb;
    GetThumbRect(&thumb);
    const CPoint p(static_cast<int>(e->position().x()), static_cast<int>(e->position().y()));
    // A drag starts only on a visible thumb. m_bDragging is what the move and release handlers
    // test before they take an event for themselves.
    if (m_bShowThumb && thumb.PtInRect(p)) {
        m_bDragging = true;
        setSliderDown(true);
    } else {
        // A click beside the thumb pages towards the click, as a track bar does.
        triggerAction(p.x < thumb.left ? SliderPageStepSub : SliderPageStepAdd);
    }
    e->accept();
}

void CSkinSlider::mouseMoveEvent(QMouseEvent* e)
{
    if (!m_bDragging) {
        QSlider::mouseMoveEvent(e);
        return;
    }
    // The thumb's centre goes to the pointer; the point where the thumb was grabbed is not kept.
    setSliderPosition(ValueAt(static_cast<int>(e->position().x())));
    e->accept();
}

void CSkinSlider::mouseReleaseEvent(QMouseEvent* e)
{
    if (!m_bDragging) {
        QSlider::mouseReleaseEvent(e);
        return;
    }
    m_bDragging = false;
    // The final position is set before the slider is let go, because with tracking off it is
    // setSliderDown(false) that makes the value follow the position.
    setSliderPosition(ValueAt(static_cast<int>(e->position().x())));
    setSliderDown(false);
    e->accept();
}

// --- CSkinStatic -----------------------------------------------------------------------

namespace {
// Shared by the published property and the drawing, so both describe the same layout. Without a
// word-wrap flag, lines break only at newlines in the text.
constexpr int kSkinStaticFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic;
}

CSkinStatic::CSkinStatic(QWidget* parent) : QLabel(parent)
{
    setProperty(qelm::kTextFlagsProperty, kSkinStaticFlags);
}

void CSkinStatic::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // QLabel's own painting is not called, so the label's alignment setting has no effect on what
    // is drawn.
    p.fillRect(rect(), qelm::ToQColor(RGB(248, 255, 248)));
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), kSkinStaticFlags, text());
}

// --- CTGroupBox --------------------------------------------------------------------------

void CTGroupBox::GetCaptionSpan(int* x1, int* x2) const
{
    const QFontMetrics fm(font());
    // The spaces around the title keep the frame line from touching the text; they count in the
    // measured width.
    const QString caption = QStringLiteral(" %1 ").arg(title());
    // The '&' of a mnemonic is not drawn, so "&File" is measured as " File ".
    const int cw = fm.horizontalAdvance(QString(caption).remove(QLatin1Char('&')));
    const int L = 0, R = width() - 1;
    int left;
    // BS_CENTER (0x0300) holds the bits of both BS_LEFT and BS_RIGHT, so it serves as the mask,
    // and no style at all counts as left. With width 200 and a caption 50 wide, right starts at
    // 139, centre at 75 and left at 10.
    switch (m_dwStyle & BS_CENTER) {
    case BS_RIGHT: left = R - 10 - cw; break;
    case BS_CENTER: left = (width() - cw) / 2; break;
    default: left = L + 10; break;
    }
    if (x1)
        *x1 = left;
    if (x2)
        *x2 = left + cw;
}

void CTGroupBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(font());
    const QFontMetrics fm(font());
    const QString caption = QStringLiteral(" %1 ").arg(title());
    const int ch = fm.height();
    // The last pixel row and column, so that the whole frame is visible.
    const int L = 0, T = 0, R = width() - 1, B = height() - 1;
    // The top line runs through the middle of the caption's height.
    const int y = T + ch / 2;
    int x1 = 0, x2 = 0;
    GetCaptionSpan(&x1, &x2);

    const QColor shadow(160, 160, 160);    // COLOR_BTNSHADOW
    const QColor highlight(255, 255, 255); // COLOR_BTNHIGHLIGHT
    // Each outline is an open line. Those along the top stop at x1 and resume at x2, which leaves
    // the caption's gap without erasing anything.
    auto poly = [&](const QColor& c, std::initializer_list<QPoint> pts) {
        p.setPen(QPen(c, 1));
        p.drawPolyline(QPolygon(QList<QPoint>(pts)));
    };
    if (m_dwStyle & BS_FLAT) {
        poly(Qt::black, {{x1, y}, {L, y}, {L, B}, {R, B}, {R, y}, {x2, y}});
        poly(highlight, {{x1, y + 1}, {L + 1, y + 1}, {L + 1, B - 1}, {R - 1, B - 1}, {R - 1, y + 1}, {x2, y + 1}});
    } else {
        // The etched look is a grey frame with a white one shifted a pixel right and down. The
        // white top line is drawn in two pieces, one on each side of the caption.
        poly(shadow, {{x1, y}, {L, y}, {L, B - 1}, {R - 1, B - 1}, {R - 1, y}, {x2, y}});
        poly(highlight, {{x1, y + 1}, {L + 1, y + 1}, {L + 1, B - 1}});
        poly(highlight, {{L, B}, {R, B}, {R, y - 1}});
        poly(highlight, {{R - 2, y + 1}, {x2, y + 1}});
    }
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic | Qt::TextDontClip;
    if (isEnabled()) {
        p.setPen(palette().color(QPalette::Active, QPalette::WindowText));
        p.drawText(QRect(x1, y - ch / 2, x2 - x1, ch), flags, caption);
    } else {
        // Greyed: an embossed caption with its top-left corner at (x1, T).
        const int top = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic | Qt::TextDontClip;
        // White goes first, one pixel right and down, so that the grey text covers it and leaves
        // only a light edge.
        p.setPen(highlight);
        p.drawText(QRect(x1 + 1, T + 1, x2 - x1, ch), top, caption);
        p.setPen(shadow);
        p.drawText(QRect(x1, T, x2 - x1, ch), top, caption);
    }
}

// --- CTransparentStatic ---------------------------------------------------------------------

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent)
{
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setProperty(qelm::kTextFlagsProperty, TextFlags());
}

void CTransparentStatic::SetStyle(DWORD style)
{
    m_dwStyle = style;
    // The property holds a copy of the flags, so it must be set again after each style change,
    // once m_dwStyle has its new value.
    setProperty(qelm::kTextFlagsProperty, TextFlags());
    update();
}

void CTransparentStatic::SetTextW(const wchar_t* text)
{
    setText(text ? QString::fromWCharArray(text) : QString());
}

void CTransparentStatic::SetText(const char* text)
{
    setText(QString::fromUtf8(text ? text : ""));
}

void CTransparentStatic::PaintText()
{
    // Painting happens in the paint event; this asks for it now.
    repaint();
}

void CTransparentStatic::SetTextColor(COLORREF color)
{
    m_crText = color;
    update();
}

int CTransparentStatic::TextFlags() const
{
    int flags = 0;
    // With both bits set neither branch applies and the text is left-aligned.
    if (m_dwStyle & SS_CENTER && !(m_dwStyle & SS_RIGHT))
        flags |= Qt::AlignHCenter;
    else if (m_dwStyle & SS_RIGHT && !(m_dwStyle & SS_CENTER))
        flags |= Qt::AlignRight;
    else
        flags |= Qt::AlignLeft;
    if (m_dwStyle & SS_CENTERIMAGE)
        flags |= Qt::AlignVCenter | Qt::TextSingleLine;
    else
        flags |= Qt::AlignTop;
    if (!(m_dwStyle & SS_NOPREFIX))
        flags |= Qt::TextShowMnemonic;
    // SS_WORDELLIPSIS is covered too, as its value is the other two ellipsis bits together. Style
    // 0 gives left, top, mnemonics and word wrap.
    if (!(m_dwStyle & (0x4 | 0x8 | SS_CENTERIMAGE | SS_ENDELLIPSIS | SS_PATHELLIPSIS)))
        flags |= Qt::TextWordWrap;
    return flags;
}

bool CTransparentStatic::ElideMode(Qt::TextElideMode* mode) const
{
    // The masked bits are compared as a whole, since SS_WORDELLIPSIS contains both other values.
    // On false *mode is left unset, so callers must test the result first.
    switch (m_dwStyle & SS_ELLIPSISMASK) {
    case SS_ENDELLIPSIS: *mode = Qt::ElideRight; return true;
    case SS_PATHELLIPSIS: *mode = Qt::ElideMiddle; return true;
    case SS_WORDELLIPSIS: *mode = Qt::ElideRight; return true;
    default: return false;
    }
}

void CTransparentStatic::paintEvent(QPaintEvent*)
{
    // Nothing is erased: the text lands on whatever the area shows.
    QPainter p(this);
    p.setFont(font());
    p.setPen(qelm::ToQColor(m_crText));
    QString s = text();
    Qt::TextElideMode elide;
    if (ElideMode(&elide)) {
        const QFontMetrics fm(font());
        // Each line is shortened on its own to the full width, because elidedText would treat the
        // whole text as one line. Only the local copy changes; text() keeps the full string.
        QStringList lines = s.split(QLatin1Char('\n'));
        for (QString& line : lines)
            line = fm.elidedText(line, elide, width());
        s = lines.join(QLatin1Char('\n'));
    }
    p.drawText(rect(), TextFlags(), s);
}

// --- CXImageButton -----------------------------------------------------------------------

CXImageButton::CXImageButton(QWidget* parent) : QPushButton(parent)
{
    // Otherwise a push button in a dialog could become the default one and be pressed by Enter.
    setAutoDefault(false);
    setProperty(qelm::kOwnFaceProperty, true);
    // The caption's font is the button's own, so that whoever measures the
    // button's text measures what it draws.
    setFont(CaptionFont());
}

QFont CXImageButton::CaptionFont()
{
    QFont f;
    // The families are tried in order, so the later ones serve systems without the first.
    f.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei")});
    f.setPointSize(11);
    return f;
}

BOOL CXImageButton::SetImagePath(const char* path)
{
    // Only the path is stored, and TRUE says nothing about the file, which is first opened when
    // painting. Null removes the picture.
    m_strImagePath = path ? path : "";
    update();
    return TRUE;
}

void CXImageButton::SetButtonTextW(const wchar_t* text)
{
    m_strCaption = text ? text : L"";
    // Until this is set no caption is drawn, even if setText was called. It stays set afterwards,
    // also for a null text, which draws as empty.
    m_bDrawCaption = TRUE;
    // The button's own text is kept equal for measuring and for the mnemonic shortcut, while
    // painting uses m_strCaption. Calling setText alone therefore does not change the drawn
    // caption.
    setText(QString::fromStdWString(m_strCaption));
    update();
}

void CXImageButton::SetTextColor(COLORREF color)
{
    m_crText = color;
    update();
}

void CXImageButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    CRect rc;
    rc = CRect(rect());
    // The picture is decoded on every paint; a missing file draws nothing.
    if (!m_strImagePath.empty())
        m_gdi.DrawImageFile(m_strImagePath.c_str(), rc, &p);
    // The caption comes after the picture, which would otherwise cover it. QPushButton's own
    // painting is not called, so no frame, pressed or focus look appears.
    if (m_bDrawCaption) {
        p.setFont(font());
        p.setPen(qelm::ToQColor(m_crText));
        p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, QString::fromStdWString(m_strCaption));
    }
}
