// The time line: rows of minute maps drawn into 8-bit palette images, three
// zooms over them, a slider for the zoomed views, clicks and double clicks.
#include "playback/playback_toll_bar.h"

#include "platform/fixed_field.h"
#include "platform/fonts.h"
#include "platform/message.h"
#include "platform/text.h"
#include "platform/wnd.h"
#include "res/strings.h"
#include "ui/skin_widgets.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct PaletteEntry {
    BYTE index;
    COLORREF colour;
};
// Pixels hold these indexes, not colours. InitPaletteImage loads the same table into each image it
// makes, which is why PasteImageRows may copy raw bytes from one image to another.
constexpr PaletteEntry kPalette[] = {
    {0, RGB(0, 0, 0)},         {1, RGB(248, 255, 248)}, {2, RGB(0, 220, 0)},     {3, RGB(220, 0, 0)},
    {4, RGB(220, 220, 220)},   {5, RGB(255, 0, 0)},     {6, RGB(0, 255, 0)},     {7, RGB(0, 0, 255)},
    {8, RGB(255, 255, 255)},   {9, RGB(255, 0, 0)},     {250, RGB(254, 254, 254)},
};

constexpr int kSecondScaleWidth = 57600; // 8 hours at 2 pixels a second
constexpr int kMinuteScaleWidth = 5760;  // a day at 4 pixels a minute

// Writes text into an image. The time line names the text's bottom edge for
// its boxes and names, and the top-left corner for its scales.
void TextTop(CxImage& img, int x, int top, const char* text, int size, int weight = 400)
{
    img.DrawString(nullptr, x, top, text, RGBQUAD{0, 0, 0, 0}, "Arial", size, weight);
}
// The top is the bottom edge less the font size, held at 0 near the image's upper edge: bottom 10
// with size 14 would give -4 and is drawn from 0.
void TextBottom(CxImage& img, int x, int bottom, const char* text, int size)
{
    TextTop(img, x, std::max(0, bottom - size), text, size);
}

// Both ends are included. Callers often pass the image width as x2, one past the last column, and
// rely on FillImageRect to clip it.
void HLine(CxImage& img, int x1, int x2, int y) { FillImageRect(&img, x1, y, x2, y, CPlayBackTollBar::kInk, true); }
void VLine(CxImage& img, int x, int y1, int y2) { FillImageRect(&img, x, y1, x, y2, CPlayBackTollBar::kInk, true); }

// Takes seconds of the day: 3725 gives 01:02:05, and the end of the day, 86400, gives 24:00:00
// rather than wrapping to zero.
void FormatTime(char* buf, size_t size, int sec)
{
    std::snprintf(buf, size, "%02d:%02d:%02d", sec / 3600, sec / 60 % 60, sec % 60);
}

} // namespace

// --- image routines ----------------------------------------------------------------------

int FillImageRect(CxImage* image, int x1, int y1, int x2, int y2, BYTE index, bool filled)
{
    // Negative results mean nothing was drawn: -1 for no usable image, -2 for one that is not
    // 8-bit. The code below writes one byte per pixel, so any other depth would be filled wrongly.
    if (!image || !image->IsValid())
        return -1;
    if (image->GetBpp() != 8)
        return -2;
    const int w = int(image->GetWidth()), h = int(image->GetHeight());
    // The corners may come in any order, but the clamping and the memset length below need them
    // ascending.
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    // Wholly outside: nothing to clamp onto.
    if (x2 < 0 || y2 < 0 || x1 >= w || y1 >= h)
        return 0;
    // Clips to the image with both edges included, so x2 equal to the width becomes the last
    // column. Without this the row writes would run past the pixel data.
    x1 = std::max(x1, 0);
    x2 = std::min(x2, w - 1);
    y1 = std::max(y1, 0);
    y2 = std::min(y2, h - 1);
    for (int y = y1; y <= y2; ++y) {
        BYTE* row = image->GetBits(DWORD(h - 1 - y)); // rows are stored bottom-up
        // Unfilled, only the first and last rows are solid and the rows between get their two end
        // pixels. The edges are the clipped ones, so a frame that reaches outside is closed at the
        // image border.
        if (filled || y == y1 || y == y2) {
            std::memset(row + x1, index, size_t(x2 - x1 + 1));
        } else {
            row[x1] = index;
            row[x2] = index;
        }
    }
    return 0;
}

int PasteImageRows(CxImage* dst, const CxImage* src, int top)
{
    // Each refusal has its own code and comes before any copying, so a failed paste leaves dst
    // unchanged.
    if (!dst || !dst->IsValid())
        return -1;
    if (!src || !src->IsValid())
        return -2;
    if (dst->GetBpp() != src->GetBpp())
        return -3;
    // Whole stored rows are copied with one memcpy each, so the width and the row length in bytes
    // must both match.
    if (dst->GetWidth() != src->GetWidth() || dst->GetRowBytes() != src->GetRowBytes())
        return -4;
    const int dh = int(dst->GetHeight()), sh = int(src->GetHeight());
    // The source must fit completely; a band that would hang over the bottom is refused, not
    // clipped.
    if (top < 0 || top + sh > dh)
        return -5;
    // The cast only serves the GetBits calls; the source is read, never written.
    auto* s = const_cast<CxImage*>(src);
    // Both images are stored bottom-up, so a row counted from the top is turned round in each.
    // With dh 100, sh 20 and top 2, the source's first visible row is stored row 19 and lands in
    // stored row 97.
    for (int y = 0; y < sh; ++y)
        std::memcpy(dst->GetBits(DWORD(dh - 1 - (top + y))), s->GetBits(DWORD(sh - 1 - y)), dst->GetRowBytes());
    return 0;
}

BOOL CPlayBackTollBar::InitPaletteImage(CxImage* image, int w, int h)
{
    // A width or height of zero or less is refused before Create, which leaves an older picture in
    // place. Callers that must not keep it destroy the image first, as OnSize does.
    if (!image || w <= 0 || h <= 0 || !image->Create(DWORD(w), DWORD(h), 8))
        return FALSE;
    for (const PaletteEntry& p : kPalette)
        image->SetPaletteColor(p.index, p.colour);
    image->SetTransIndex(kTransparent);
    image->Clear(kBackground);
    return TRUE;
}

// Draws one day's map as a band, one pixel column per minute. The image is made afresh on each
// call, so nothing of an earlier map shows through.
int CPlayBackTollBar::DrawRowImage(CxImage* image, const char* pMinuteMap)
{
    if (!InitPaletteImage(image, kDayMinutes, kRowBand))
        return -1;
    // The band is blank by now despite the error code; RemoveRow passes null just to get that
    // blank picture.
    if (!pMinuteMap)
        return -2;
    // A full map has no terminator: never read past a day of letters.
    const int len = int(strnlen(pMinuteMap, kDayMinutes));
    // Each run of equal letters becomes one rectangle: "AAB" is drawn as columns 0 to 1, then
    // column 2. Minutes after the end of a short map keep the background.
    for (int a = 0; a < len;) {
        int b = a;
        while (b + 1 < len && pMinuteMap[b + 1] == pMinuteMap[a])
            ++b;
        // Any letter other than A and B, including the C of an empty map, is drawn as no record.
        const BYTE index = pMinuteMap[a] == 'A' ? kPlan : pMinuteMap[a] == 'B' ? kAlarm : kNoRecord;
        FillImageRect(image, a, 3, b, 14, index, true);
        a = b + 1;
    }
    return 0;
}

// --- the control ---------------------------------------------------------------------------

CPlayBackTollBar::CPlayBackTollBar(CWnd* pOwner) : CDialog(IDD, pOwner), m_pOwner(pOwner)
{
    SetChildStyle(pOwner != nullptr);
    qelm::SetSkinFontFace(m_fontBold, QStringLiteral("Arial"));
    m_fontBold.setPixelSize(14);
    m_fontBold.setWeight(QFont::Black);
    // Copied after the face and pixel size are set, so the two fonts differ only in weight.
    m_fontNormal = m_fontBold;
    m_fontNormal.setWeight(QFont::Normal);
}

CPlayBackTollBar::~CPlayBackTollBar()
{
    // The map holds plain pointers that this control owns. Rows taken off by RemoveRow are still
    // in it and are freed here too.
    for (auto& [row, p] : m_mapRows)
        delete p;
}

void CPlayBackTollBar::CreateControls()
{
    resize(600, 300);
    m_pSlider = new CSkinSlider(this);
    qelm::SetControlId(m_pSlider, IDC_SLIDER);
    // Line and page steps move the zoomed views by a minute and ten.
    m_pSlider->setSingleStep(60);
    m_pSlider->setPageStep(600);
    // Qt emits actionTriggered after the slider position has moved but before the value follows.
    // The handler therefore reads sliderPosition, and OnHScroll can still correct it.
    QObject::connect(m_pSlider, &QAbstractSlider::actionTriggered, this, [this](int action) {
        UINT code = SB_ENDSCROLL;
        switch (action) {
        case QAbstractSlider::SliderSingleStepSub: code = SB_LINEUP; break;
        case QAbstractSlider::SliderSingleStepAdd: code = SB_LINEDOWN; break;
        case QAbstractSlider::SliderPageStepSub: code = SB_PAGEUP; break;
        case QAbstractSlider::SliderPageStepAdd: code = SB_PAGEDOWN; break;
        case QAbstractSlider::SliderMove: code = SB_THUMBTRACK; break;
        case QAbstractSlider::SliderToMinimum: code = SB_TOP; break;
        case QAbstractSlider::SliderToMaximum: code = SB_BOTTOM; break;
        default: break;
        }
        OnHScroll(code, m_pSlider->sliderPosition());
    });
    const UINT ids[3] = {IDC_ZOOM_DAY, IDC_ZOOM_MINUTE, IDC_ZOOM_SECOND};
    for (int i = 0; i < 3; ++i) {
        m_pZoom[i] = new QLabel(this);
        qelm::SetControlId(m_pZoom[i], ids[i]);
        // Clicks on a label are the control's own (its hit test picks the zoom).
        m_pZoom[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_pZoom[i]->setAlignment(Qt::AlignCenter);
    }
}

BOOL CPlayBackTollBar::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pSlider->setRange(0, kDaySeconds);
    // The dialog starts with no rows, so any left from an earlier initialisation are freed before
    // the map is cleared.
    for (auto& [row, p] : m_mapRows)
        delete p;
    m_mapRows.clear();
    SetLanguage(0);
    SetZoomFonts(IDC_ZOOM_DAY);
    const UINT texts[3] = {1092, 1093, 1094};
    for (int i = 0; i < 3; ++i)
        m_pZoom[i]->setText(QString::fromStdWString(LoadResStringW(texts[i])));
    m_pSlider->hide();
    // Must come after the fonts and texts are set, because OnSize measures the labels to space
    // them.
    OnSize(SIZE_RESTORED, width(), height());
    return TRUE;
}

int CPlayBackTollBar::SetLanguage(int) { return 0; }

void CPlayBackTollBar::SetZoomFonts(UINT boldId)
{
    for (QLabel* l : m_pZoom)
        if (l)
            l->setFont(qelm::ControlId(l) == boldId ? m_fontBold : m_fontNormal);
}

// --- size ---------------------------------------------------------------------------------

void CPlayBackTollBar::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    // A size event can come before CreateControls has made the slider; there is nothing to lay out
    // then.
    if (!m_pSlider)
        return;
    // Remembered so that SyncSize can tell when the window has changed size without this method
    // having run.
    m_nSizedW = cx;
    m_nSizedH = cy;
    // The view lies right of the name column, and the rows between the scale and the bottom strip.
    // Either value can be zero or negative in a small window.
    const int vw = cx - kNameWidth, rh = cy - (kScaleHeight + kBottom);
    BuildDayScale(vw);
    m_pSlider->setGeometry(kNameWidth, cy - 14, std::max(vw, 0), 14);
    m_nViewWidth = vw;

    // InitPaletteImage leaves the old picture alone when it refuses a size. Destroying first makes
    // the images invalid in that case, which SetRow and Compose check for.
    m_imgRows.Destroy();
    m_imgNames.Destroy();
    // Only whole rows count. SetRow and HitRow both use this as the limit on row numbers.
    m_nRowCount = rh > 0 ? rh / kRowPitch : 0;
    if (InitPaletteImage(&m_imgRows, kDayMinutes, rh) && InitPaletteImage(&m_imgNames, kNameWidth, rh)) {
        const int bottom = m_nRowCount * kRowPitch;
        VLine(m_imgNames, kNameWidth - 1, 0, bottom);
        // Draws the line above each row and the one below the last. When the last falls just past
        // the image, FillImageRect drops it.
        for (int y = 0; y <= bottom; y += kRowPitch) {
            HLine(m_imgNames, 0, kNameWidth, y);
            HLine(m_imgRows, 0, kDayMinutes, y);
        }
    }
    // As wide as the time needs in the font there is, within the name column.
    const long timeWidth = CxImage::StringWidth("00:00:00", "Arial", kViewTimeSize);
    m_nViewTimeWidth = int(std::clamp<long>(timeWidth + 1, 50, kNameWidth - kViewTimeX));
    InitPaletteImage(&m_imgViewTime, m_nViewTimeWidth, 16);
    InitPaletteImage(&m_imgClickTime, 84, 16);
    // The letters' pitch keeps a reading gap between the widest of them in
    // bold (a full-width letter), 18 pixels at least; their labels are as
    // tall as the letters' line (a full-width letter's is taller than a
    // Latin one's). Measured in the font each label shows, bold or not.
    int letterW = 0, lineH = 14;
    for (QLabel* l : m_pZoom) {
        if (!l)
            continue;
        // Makes Qt settle the label's final font, style included, before it is measured.
        l->ensurePolished();
        QFont bold = l->font();
        bold.setBold(true);
        for (const QFont& f : {l->font(), bold, m_fontBold}) {
            const QFontMetrics fm(f);
            const QRect line = fm.boundingRect(QRect(0, 0, 200, 100), Qt::AlignCenter, l->text());
            letterW = std::max({letterW, fm.horizontalAdvance(l->text()), line.width()});
            lineH = std::max(lineH, line.height());
        }
    }
    // The labels are 2 pixels narrower than the pitch, which leaves each the widest letter plus
    // the caption gap.
    const int pitch = std::max(18, letterW + qelm::kCaptionGap + 2);
    for (int i = 0; i < 3; ++i) {
        const int x = 12 + i * pitch;
        // The click area stays 12 by 14 whatever the label's size. With pitch 26 the first area
        // starts at 12 and its label at 6, 24 wide, so both are centred on 18.
        m_rcZoom[i] = CRect(x, 16, x + 12, 16 + 14);
        // The label is centred on its click area and a little larger: a
        // full-width letter in bold does not fit in 12 pixels.
        if (m_pZoom[i])
            m_pZoom[i]->setGeometry(x - (pitch - 14) / 2, 16 + (14 - lineH) / 2, pitch - 2, lineH);
    }
    // The rows and names images were just made blank, so the rows still in use are drawn again
    // from their stored maps.
    RebuildRowImages();
    WriteViewTime();
    update();
}

void CPlayBackTollBar::BuildDayScale(int width)
{
    m_imgDayScale.Destroy();
    if (!InitPaletteImage(&m_imgDayScale, width, kScaleHeight))
        return;
    HLine(m_imgDayScale, 0, width, 6);
    // One tick per half hour, longer and numbered on the hour. Each x is worked out from k, so
    // rounding does not add up: at width 960, k 3 (01:30) is at 60. The tick for 24 falls at the
    // width itself and is clipped.
    for (int k = 0; k <= 48; ++k) {
        const int x = int(double(k) * width / 48.0);
        VLine(m_imgDayScale, x, 6, k % 2 == 0 ? 15 : 11);
        if (k % 2 == 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%d", k / 2);
            TextTop(m_imgDayScale, x, 13, text, 12);
        }
    }
}

// The minute and second scales do not depend on the size: built once, when
// first shown.
void CPlayBackTollBar::EnsureMinuteScale()
{
    // A valid image counts as built. If creation fails it stays invalid and is tried again at the
    // next paint in this zoom.
    if (m_imgMinuteScale.IsValid() || !InitPaletteImage(&m_imgMinuteScale, kMinuteScaleWidth, kScaleHeight))
        return;
    HLine(m_imgMinuteScale, 0, kMinuteScaleWidth, 0);
    for (int m = 0; m < kDayMinutes; ++m) {
        const int x = 4 * m, mm = m % 60;
        // Ticks are deepest at ten minutes, shorter at five and shortest between. Only the
        // ten-minute ticks carry a time.
        VLine(m_imgMinuteScale, x, 0, mm % 10 == 0 ? 9 : mm % 5 == 0 ? 6 : 3);
        if (mm % 10 == 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%02d:%02d", m / 60, mm);
            TextTop(m_imgMinuteScale, x + 1, 16, text, 12);
        }
    }
}

void CPlayBackTollBar::EnsureSecondScales()
{
    for (int part = 0; part < 3; ++part) {
        CxImage& img = m_imgSecondScale[part];
        if (img.IsValid() || !InitPaletteImage(&img, kSecondScaleWidth, kScaleHeight))
            continue;
        HLine(img, 0, kSecondScaleWidth, 0);
        // Each part covers 28800 seconds, and s counts from the start of its own part. In part 1,
        // s 30 is at x 60 and is labelled 08:00:30.
        for (int s = 0; s < kSecondScaleWidth / 2; ++s) {
            const int x = 2 * s, ss = s % 60;
            const int depth = ss % 30 == 0 ? 8 : ss % 10 == 0 ? 6 : ss % 5 == 0 ? 4 : 2;
            VLine(img, x, 0, depth);
            if (ss % 30 == 0) {
                char text[12];
                const int sec = part * 8 * 3600 + s;
                FormatTime(text, sizeof text, sec);
                TextTop(img, x, 16, text, 12);
            }
        }
    }
}

// --- rows ---------------------------------------------------------------------------------

const CTimeBarRow* CPlayBackTollBar::GetRow(int nRow) const
{
    // A row taken off by RemoveRow is still found here, with nRow -1, so a caller must compare
    // nRow before using it.
    auto it = m_mapRows.find(nRow);
    return it == m_mapRows.end() ? nullptr : it->second;
}

// A hidden window hears of its new size only when shown; rows set meanwhile
// must use the size it has.
void CPlayBackTollBar::SyncSize()
{
    if (m_pSlider && (width() != m_nSizedW || height() != m_nSizedH))
        OnSize(SIZE_RESTORED, width(), height());
}

int CPlayBackTollBar::SetRow(const char* pMinuteMap, const char* pName, int nRow)
{
    // Comes first because the checks below depend on the rows image and row count of the present
    // size.
    SyncSize();
    if (nRow < 0)
        return -1;
    // The band is pasted 2 pixels below the row's top line and must fit the image whole.
    if (!m_imgRows.IsValid() || kRowPitch * nRow + 2 + kRowBand > int(m_imgRows.GetHeight()))
        return -2;
    if (nRow >= m_nRowCount)
        return -3;
    // The lookup creates the slot, so it waits until the checks have passed; a refused row leaves
    // no empty entry behind. A removed row's object is found and used again.
    CTimeBarRow*& p = m_mapRows[nRow];
    if (!p)
        p = new CTimeBarRow;
    if (!p->image)
        p->image = std::make_unique<CxImage>();
    qelm::CopyFullWidth(p->szMinutes, pMinuteMap);
    if (pName && *pName) {
        qelm::CopyBounded(p->szName, pName);
    } else {
        // Without a name the row is called by its number, such as video3 for row 3.
        char name[32];
        std::snprintf(name, sizeof name, "video%d", nRow);
        qelm::CopyBounded(p->szName, name);
    }
    p->nRow = nRow;
    // -1 means no position yet; a new map does not keep the cursor of the old one.
    p->nCursor = -1;
    DrawRowAndName(p);
    update();
    return 0;
}

// The row's picture from its map, pasted into the rows image, and its name.
void CPlayBackTollBar::DrawRowAndName(CTimeBarRow* p)
{
    const int r = p->nRow;
    DrawRowImage(p->image.get(), p->szMinutes);
    PasteImageRows(&m_imgRows, p->image.get(), kRowPitch * r + 2);
    HLine(m_imgRows, 0, kDayMinutes, kRowPitch * r + kRowPitch);
    if (m_imgNames.IsValid()) {
        // Clears only the inside of the name cell, sparing the line above it and the column's
        // right border.
        FillImageRect(&m_imgNames, 0, kRowPitch * r + 1, kNameWidth - 2, kRowPitch * r + kRowPitch - 1, kBackground,
                      true);
        TextBottom(m_imgNames, 0, kRowPitch * r + 18, p->szName, 14);
        HLine(m_imgNames, 0, kNameWidth, kRowPitch * r + kRowPitch);
    }
}

void CPlayBackTollBar::SetRowDate(int nRow, int nYear, int nMonth, int nDay)
{
    auto it = m_mapRows.find(nRow);
    if (it == m_mapRows.end())
        return;
    it->second->nYear = nYear;
    it->second->nMonth = nMonth;
    it->second->nDay = nDay;
}

int CPlayBackTollBar::RemoveRow(int nRow)
{
    SyncSize();
    auto it = m_mapRows.find(nRow);
    // An unknown row, or one already taken off, is not an error.
    if (it == m_mapRows.end() || it->second->nRow != nRow)
        return 0;
    CTimeBarRow* p = it->second;
    if (!p->image)
        p->image = std::make_unique<CxImage>();
    DrawRowImage(p->image.get(), nullptr);
    PasteImageRows(&m_imgRows, p->image.get(), kRowPitch * nRow + 2);
    FillImageRect(&m_imgNames, 0, kRowPitch * nRow, 82, kRowPitch * nRow + 22, kBackground, true);
    // The object stays in the map and nRow -1 marks it as unused; drawing, cursor calls and clicks
    // skip it until SetRow fills it again.
    p->nRow = -1;
    p->nCursor = -1;
    update();
    return 0;
}

int CPlayBackTollBar::SetRowPos(int nRow, int nSecond)
{
    // The end of the day, kDaySeconds itself, is accepted as a position.
    if (nSecond < 0 || nSecond > kDaySeconds)
        return -1;
    auto it = m_mapRows.find(nRow);
    if (it == m_mapRows.end() || it->second->nRow < 0)
        return -2;
    it->second->nCursor = nSecond;
    update();
    return 0;
}

int CPlayBackTollBar::GetRowPos(int nRow) const
{
    auto it = m_mapRows.find(nRow);
    // 0 is returned for a missing row, a removed row and a row without a cursor as well as for
    // midnight, so callers cannot tell these apart.
    if (it == m_mapRows.end() || it->second->nRow < 0 || it->second->nCursor < 0)
        return 0;
    return it->second->nCursor;
}

void CPlayBackTollBar::RebuildRowImages()
{
    // Asks for no repaint, so OnPaint can call it without starting another paint; RebuildRows is
    // the variant that does.
    for (auto& [index, p] : m_mapRows)
        if (p->image && p->nRow >= 0)
            DrawRowAndName(p);
}

void CPlayBackTollBar::RebuildRows()
{
    RebuildRowImages();
    update();
}

// --- drawing ------------------------------------------------------------------------------

void CPlayBackTollBar::Redraw(int nZoom)
{
    // Any other number keeps the present zoom. OnHScroll passes -1 to refresh after a move.
    if (nZoom >= 1 && nZoom <= 3)
        m_nZoom = nZoom;
    if (m_pSlider)
        m_pSlider->setVisible(m_nZoom == 2 || m_nZoom == 3);
    WriteViewTime();
    update();
}

void CPlayBackTollBar::WriteViewTime()
{
    if (!m_imgViewTime.IsValid())
        return;
    m_imgViewTime.Clear(kBackground);
    char text[16] = {};
    // The day view starts at midnight whatever the slider holds; the zoomed views show the second
    // at their left edge.
    if (m_nZoom == 1)
        FormatTime(text, sizeof text, 0);
    else if (m_nSliderSec >= 0)
        FormatTime(text, sizeof text, m_nSliderSec);
    TextBottom(m_imgViewTime, 0, 15, text, kViewTimeSize);
}

void CPlayBackTollBar::OnPaint()
{
    QPainter dc(this);
    dc.fillRect(rect(), QColor(248, 255, 248));
    RebuildRowImages();
    Compose(dc);
}

void CPlayBackTollBar::Compose(CDC& dc)
{
    const int W = width(), H = height();
    const int VW = W - kNameWidth, RH = H - (kScaleHeight + kBottom);
    if (m_nZoom < 1 || m_nZoom > 3)
        return;
    if (m_imgNames.IsValid())
        m_imgNames.Stretch(dc, 0, kScaleHeight, kNameWidth, RH);
    if (m_imgViewTime.IsValid())
        m_imgViewTime.Stretch(dc, kViewTimeX, 1, m_nViewTimeWidth, 16);
    if (VW > 0 && RH > 0 && m_imgRows.IsValid()) {
        CxImage view;
        if (m_nZoom == 1) {
            // Works on a copy, so the scaling and the cursors drawn over it never reach m_imgRows.
            view.Copy(m_imgRows);
            view.Resample(VW, RH, 1);
            for (auto& [index, p] : m_mapRows) {
                if (p->nRow < 0)
                    continue;
                // Scales seconds to the view's width: noon, 43200, in a view 960 wide is at x 480.
                const int x = p->nCursor * VW / kDaySeconds;
                FillImageRect(&view, x, kRowPitch * p->nRow, x + 1, kRowPitch * p->nRow + kRowPitch, kCursor, true);
            }
            if (m_imgDayScale.IsValid())
                m_imgDayScale.Stretch(dc, kNameWidth, 5, VW, kScaleHeight);
            view.Stretch(dc, kNameWidth, kScaleHeight, VW, RH);
        } else if (m_nZoom == 2) {
            // The rows image has one column per minute and this view four pixels per minute. From
            // 10:00 (36000) with a width of 800, columns 600 to 800 are cut out and widened four
            // times.
            const int m0 = m_nSliderSec / 60;
            if (m_imgRows.Crop(m0, 0, m0 + VW / 4, RH - 1, &view)) {
                view.Resample(long(view.GetWidth()) * 4, RH, 1);
                for (auto& [index, p] : m_mapRows) {
                    if (p->nRow < 0)
                        continue;
                    // Four pixels a minute is 15 seconds a pixel, so a cursor 900 seconds into the
                    // view is at x 60.
                    const int x = (p->nCursor - m_nSliderSec) / 15;
                    if (x >= 0 && x <= VW)
                        FillImageRect(&view, x, kRowPitch * p->nRow, x + 1, kRowPitch * p->nRow + kRowPitch, kCursor,
                                      true);
                }
                // Near the end of the day the cut can be narrower than the view, so only the part
                // that exists is drawn.
                const int w = std::min<int>(VW, int(view.GetWidth()));
                DrawImagePart(&view, &dc, kNameWidth, kScaleHeight, w, RH, 0, 0, w, RH);
            }
            EnsureMinuteScale();
            const int sx = m0 * 4, w = std::min(VW, kMinuteScaleWidth - sx);
            if (w > 0)
                DrawImagePart(&m_imgMinuteScale, &dc, kNameWidth, 0, w, kScaleHeight, sx, 0, w, kScaleHeight);
        } else {
            // A minute is 120 pixels wide here, and the cut can only start on a whole minute. The
            // offset o skips the seconds before the view's start: for 36030, m0 is 600 and o is
            // 60.
            const int m0 = m_nSliderSec / 60, o = (m_nSliderSec % 60) * 2;
            if (m_imgRows.Crop(m0, 0, m0 + VW / 120 + 1, RH - 1, &view)) {
                view.Resample(long(view.GetWidth()) * 120, RH, 1);
                for (auto& [index, p] : m_mapRows) {
                    if (p->nRow < 0)
                        continue;
                    const int d = 2 * (p->nCursor - m_nSliderSec);
                    if (d < VW) {
                        // A cursor earlier than the view is held at its left edge. Adding o is
                        // needed because the picture starts on the minute, not on the slider's
                        // second.
                        const int x = std::max(d, 0) + o;
                        FillImageRect(&view, x, kRowPitch * p->nRow, x + 1, kRowPitch * p->nRow + kRowPitch, kCursor,
                                      true);
                    }
                }
                const int w = std::min<int>(VW, int(view.GetWidth()) - o);
                if (w > 0)
                    DrawImagePart(&view, &dc, kNameWidth, kScaleHeight, w, RH, o, 0, w, RH);
            }
            // The scale of the whole day is 172,800 pixels in three images;
            // a view across 08:00 or 16:00 joins two of them.
            EnsureSecondScales();
            // p is the place on the day-long scale and x the place in the view. From p 57500 with
            // a width of 800, the first pass draws 100 pixels of part 0 and the second 700 of part
            // 1; the loop also stops at the end of the day.
            int p = 2 * m_nSliderSec, x = 0;
            while (x < VW && p < 3 * kSecondScaleWidth) {
                const int part = p / kSecondScaleWidth, sx = p % kSecondScaleWidth;
                const int w = std::min(VW - x, kSecondScaleWidth - sx);
                DrawImagePart(&m_imgSecondScale[part], &dc, kNameWidth + x, 0, w, kScaleHeight, sx, 0, w,
                              kScaleHeight);
                x += w;
                p += w;
            }
        }
    }
    if (m_imgClickTime.IsValid())
        m_imgClickTime.Stretch(dc, 0, H - 14, 84, 16);
}

// --- mouse --------------------------------------------------------------------------------

bool CPlayBackTollBar::HitRow(CPoint point, int* pRow, int* pX) const
{
    const int x = point.x - kNameWidth, y = point.y - kScaleHeight;
    // Division rounds towards zero, so a point just above the rows also gives row 0; the test for
    // y above 0 rules it out. The row and x are stored even when the result is false.
    const int r = y / kRowPitch;
    *pRow = r;
    *pX = x;
    // A band outside the rows that fit would name a slot the page does not have.
    return y > 0 && r < m_nRowCount && kRowPitch * r + 2 < y && y < kRowPitch * r + kRowBand;
}

void CPlayBackTollBar::OnLButtonUp(UINT nFlags, CPoint point)
{
    CDialog::OnLButtonUp(nFlags, point);
    int r = 0, x = 0;
    // Clicks on the name column have x of 0 or less and set no time.
    if (HitRow(point, &r, &x) && x > 0 && m_nViewWidth > 0) {
        int sec = 0;
        switch (m_nZoom) {
        case 1: sec = x * kDaySeconds / m_nViewWidth; break;
        // 15 seconds a pixel: x 10 is 150 seconds after the view's start. The double click rounds
        // the same point down to the whole minute, 120.
        case 2: sec = x * 60 / 4 + m_nSliderSec; break;
        default: sec = x / 2 + m_nSliderSec; break;
        }
        // Kept as the moment the minute and second zooms centre on when they are next chosen.
        m_nClickSec = sec;
        char text[48];
        if (m_imgClickTime.IsValid()) {
            FillImageRect(&m_imgClickTime, 0, 0, 79, 16, kBackground, true);
            FormatTime(text, sizeof text, sec);
            TextBottom(m_imgClickTime, 0, 10, text, 14);
        }
        if (m_imgNames.IsValid()) {
            const int rh = int(m_imgNames.GetHeight());
            FillImageRect(&m_imgNames, 0, rh - 12, 80, rh, kBackground, true);
            const CTimeBarRow* row = GetRow(r);
            // Rules out a removed row, which GetRow still returns.
            if (row && row->nRow == r) {
                std::snprintf(text, sizeof text, "CH:%d %d-%02d-%02d", r, row->nYear, row->nMonth, row->nDay);
                TextBottom(m_imgNames, 0, rh - 2, text, 14);
            }
        }
        update();
    }
    if (m_rcZoom[0].PtInRect(point))
        OnZoomDay();
    else if (m_rcZoom[1].PtInRect(point))
        OnZoomMinute();
    else if (m_rcZoom[2].PtInRect(point))
        OnZoomSecond();
}

void CPlayBackTollBar::OnLButtonDblClk(UINT nFlags, CPoint point)
{
    CDialog::OnLButtonDblClk(nFlags, point);
    int r = 0, x = 0;
    if (!HitRow(point, &r, &x) || !m_pOwner || !::IsWindow(m_pOwner->GetSafeHwnd()))
        return;
    // Sent in place of a time when the double click falls on the name column, so the owner can
    // tell the two apart.
    int sec = kNameColumn;
    if (x > 0) {
        switch (m_nZoom) {
        case 1: sec = m_nViewWidth > 0 ? x * kDaySeconds / m_nViewWidth : 0; break;
        case 2: sec = (x / 4) * 60 + m_nSliderSec; break;
        default: sec = x / 2 + m_nSliderSec; break;
        }
    }
    ::PostMessage(m_pOwner->GetSafeHwnd(), WM_TIMEBAR_DBLCLK, WPARAM(r), LPARAM(sec));
}

// --- zoom and slider ---------------------------------------------------------------------------

void CPlayBackTollBar::OnZoomDay()
{
    SetZoomFonts(IDC_ZOOM_DAY);
    Redraw(1);
}

void CPlayBackTollBar::OnZoomMinute()
{
    // The seconds the view can show at four pixels a minute. A width of 960 shows 14400, so the
    // last start is 72000, and a click at 43200 starts the view at 36000 with the click in the
    // middle.
    const int a = std::min((m_nViewWidth / 4) * 60, kDaySeconds);
    const int hi = std::max(kDaySeconds - a, 0);
    m_nSliderSec = std::clamp(m_nClickSec - a / 2, 0, hi);
    {
        // Range and value change without signals, and Redraw below refreshes the view once. The
        // range goes first, as the slider would clamp the value to the old one.
        const QSignalBlocker block(m_pSlider);
        m_pSlider->setRange(0, hi);
        m_pSlider->setValue(m_nSliderSec);
    }
    m_pSlider->update();
    SetZoomFonts(IDC_ZOOM_MINUTE);
    Redraw(2);
}

void CPlayBackTollBar::OnZoomSecond()
{
    const int span = std::min(m_nViewWidth / 2, kDaySeconds);
    const int hi = std::max(kDaySeconds - span, 0);
    // Two pixels a second, so a quarter of the width in seconds is half the view: at width 960 a
    // click at 43200 starts the view at 42960.
    m_nSliderSec = std::clamp(m_nClickSec - m_nViewWidth / 4, 0, hi);
    {
        const QSignalBlocker block(m_pSlider);
        m_pSlider->setRange(0, hi);
        m_pSlider->setValue(m_nSliderSec);
    }
    m_pSlider->update();
    SetZoomFonts(IDC_ZOOM_SECOND);
    Redraw(3);
}

void CPlayBackTollBar::OnHScroll(UINT nSBCode, int nPos)
{
    switch (nSBCode) {
    case SB_LINEUP:
    case SB_LINEDOWN:
    case SB_PAGEUP:
    case SB_PAGEDOWN:
    case SB_THUMBTRACK: break;
    default: return;
    }
    m_nSliderSec = nPos;
    if (m_nZoom == 2) {
        m_nSliderSec = nSBCode == SB_LINEDOWN ? nPos - nPos % 60 + 60 : nPos - nPos % 60;
        const QSignalBlocker block(m_pSlider);
        // Puts the thumb on the minute the view shows. Qt takes the slider's value from this
        // position after the handler returns, so the correction lasts.
        m_pSlider->setSliderPosition(m_nSliderSec);
    }
    Redraw(-1);
}
