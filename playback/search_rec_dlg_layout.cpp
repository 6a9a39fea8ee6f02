// The record search page's layout: the players' panes, the controls below
// them, the page's place in the main window, the control colours and the
// time line's creation.
#include "playback/search_rec_dlg.h"

#include "core/app_init.h"
#include "core/helpers.h"
#include "core/log.h"
#include "devices/device_list_dlg.h"
#include "mainwnd/ipc_client_dlg.h"
#include "playback/playback_toll_bar.h"
#include "ui/gdip_button.h"
#include "ui/report_columns.h"
#include "ui/report_ctrl.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <limits>
#include <vector>

namespace {
// The stop-download button comes with the downloads.
constexpr UINT kIdStopDownload = 1220;
constexpr int kButtonH = 28;
constexpr int kModeButtonW = 77;
constexpr int kModeButtonGap = 8;
constexpr int kFlowGap = 5;      // a wider text's control to the next one
constexpr int kSpanX = 495;      // the download span's usual place
constexpr int kByTimeLineH = 26; // a line of by-time controls added below the legend
constexpr int kWidenedButtonPad = 8;

// A skinned button keeps its usual width while its caption fits it, else it
// is as wide as its caption with room for its rounded ends.
int CaptionWidth(QWidget* button, int usual)
{
    const int need = button ? qelm::TextWidthNeeded(button) : 0;
    return need <= usual ? usual : need + kWidenedButtonPad;
}

// The width that shows a spin box's whole text with its buttons and frame.
// (Its size hint is cached from before the page set the display format.)
int SpinBoxWidthFor(QAbstractSpinBox* box)
{
    QStyleOptionSpinBox opt;
    opt.initFrom(box);
    opt.rect = QRect(0, 0, 400, std::max(box->height(), 20));
    opt.frame = box->hasFrame();
    opt.buttonSymbols = box->buttonSymbols();
    opt.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField | QStyle::SC_SpinBoxUp |
                      QStyle::SC_SpinBoxDown;
    const QRect field = box->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, box);
    // The inner edit keeps a few pixels beside its text.
    return box->fontMetrics().horizontalAdvance(box->text()) + (opt.rect.width() - field.width()) + 8;
}
} // namespace

void CSearchRecDlg::CreateTimeBar()
{
    m_pTimeBar = new CPlayBackTollBar(this);
    m_pTimeBar->Create(CPlayBackTollBar::IDD, this);
    // text as the system gives it
    WriteLog(kLogInfo, "CPlatformRecDlg::OnInitDialog(): End create playback toolbar...");
    m_pTimeBar->SetLanguage(g_nLanguage == 1 ? 1 : g_nLanguage == 0 ? 0 : g_nLanguage == 2 ? 2 : 3);
    m_pTimeBar->ShowWindow(SW_SHOW);
}

// Labels on the page's grey, the legend on the colours it names. The labels
// draw no background of their own: the page paints it under them.
void CSearchRecDlg::PaintControlColours(QPainter& dc)
{
    struct Colour {
        UINT id;
        COLORREF colour;
    };
    const COLORREF grey = RGB(246, 246, 246);
    const Colour colours[] = {
        {IDC_STATIC_TARGET, grey},     {IDC_STATIC_STATUS, grey},        {IDC_STATIC_HINT, grey},
        {IDC_STATIC_DL_START, grey},   {IDC_STATIC_DL_END, grey},        {IDC_STATIC_DLSTATUS, grey},
        {IDC_STATIC_DLSTATE, grey},    {IDC_STATIC_NVRCHANNEL, grey},    {IDC_STATIC_DL_DEVNAME, grey},
        {IDC_CHECK_ALL, grey},         {IDC_STATIC_LEGEND_ALARM, RGB(255, 0, 0)},
        {IDC_STATIC_LEGEND_PLAN, RGB(0, 128, 0)}, {IDC_STATIC_LEGEND_NONE, RGB(192, 192, 192)},
    };
    for (const Colour& c : colours) {
        QWidget* w = GetDlgItem(c.id);
        if (w && !w->isHidden())
            dc.fillRect(w->geometry(), QColor(GetRValue(c.colour), GetGValue(c.colour), GetBValue(c.colour)));
    }
}

// ---------------------------------------------------------------------------
// Panes

void CSearchRecDlg::GetPaneRects(int nPanes, int nSelPlayer, int W, int P, int Q, CRect rc[kSlots])
{
    for (int i = 0; i < kSlots; ++i)
        rc[i] = CRect(0, 0, 0, 0);
    auto at = [&](int i, int x, int y, int w, int h) { rc[i] = CRect(x, y, x + w, y + h); };
    switch (nPanes) {
    case 1:
        if (nSelPlayer >= 0 && nSelPlayer <= 3)
            at(nSelPlayer, Q + 3, 3, W - Q - 11, P);
        return;
    case 2:
        at(0, Q + 3, 3, (W - Q) / 2, P);
        at(1, Q + (W - Q) / 2 + 8, 3, (W - Q - 22) / 2, P);
        return;
    case 4:
        at(0, Q + 3, 3, (W - Q) / 2, P / 2 - 2);
        at(1, Q + (W - Q) / 2 + 8, 3, (W - Q - 22) / 2, P / 2 - 2);
        at(2, Q + 3, P / 2 + 5, (W - Q) / 2, P / 2 - 2);
        at(3, Q + (W - Q) / 2 + 8, P / 2 + 5, (W - Q - 22) / 2, P / 2 - 2);
        return;
    default: break;
    }
    if (nPanes <= 0)
        return;
    int n = 1;
    while (n * n < nPanes)
        ++n;
    const int cw = (W - Q) / n, ch = P / n;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
            if (j * n + k < kSlots)
                at(j * n + k, Q + k * cw + 2, j * ch + 2, cw - 4, ch - 4);
}

// ---------------------------------------------------------------------------
// Page layout

void CSearchRecDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    m_rcPage = CRect(x(), y(), x() + cx, y() + cy);
    if (m_bInitDone)
        LayoutControls();
}

void CSearchRecDlg::OnMove(int x, int y)
{
    CDialog::OnMove(x, y);
    m_rcPage = CRect(x, y, x + width(), y + height());
}

void CSearchRecDlg::LayoutControls()
{
    if (!m_bInitDone)
        return;
    const int W = width(), H = height();

    // 1. Players' height and left offset.
    int P = H - 360, Q = 0;
    const bool compact = m_bFullScreen || !m_bShowSearchPanel;
    if (m_pDevListDlg) {
        // On an extension monitor the page brings its own device panel; the
        // players cover the page in full screen, so it goes away there too.
        if (m_bOnExtScreen && !compact) {
            m_pDevListDlg->MoveWindow(5, 5, 220, H - 5);
            m_pDevListDlg->ShowWindow(SW_SHOW);
        } else {
            m_pDevListDlg->ShowWindow(SW_HIDE);
        }
    }
    if (m_bOnExtScreen)
        Q = 225;
    if (compact) {
        Q = 0;
        P = H - 5;
    }

    // 2. Players.
    CRect panes[kSlots];
    GetPaneRects(m_nPlayerCount, m_nSelPlayer, W, P, Q, panes);
    for (CPlayBackAtl* p : m_pPlayer)
        if (p)
            p->hide();
    for (int i = 0; i < kSlots; ++i) {
        if (!m_pPlayer[i] || panes[i].IsRectEmpty())
            continue;
        m_pPlayer[i]->MoveWindow(panes[i]);
        m_pPlayer[i]->show();
    }

    // 3. Panel state.
    ApplyPanelState();
    if (compact) {
        update();
        return;
    }

    // 4. The controls below the players.
    const int y1 = P + 35, y3 = P + 38;
    LayoutModeButtons(Q, P + 15);
    const int timeBarDown = LayoutByTimeControls(Q, y1, W - Q - 8);
    LayoutByFileForm(Q, y3, W, H);
    if (m_pTimeBar)
        m_pTimeBar->setGeometry(Q + 3, y3 + 65 + timeBarDown, W - Q - 12, H - y3 - 68 - timeBarDown);

    // 5.
    update();
}

// The file/time/cut buttons above the forms, each as wide as its caption.
void CSearchRecDlg::LayoutModeButtons(int Q, int y)
{
    int x = 3;
    for (UINT id : {IDC_BTN_BYFILE, IDC_BTN_BYDATE, IDC_BTN_CUT}) {
        QWidget* c = GetDlgItem(id);
        if (!c)
            continue;
        const int w = CaptionWidth(c, kModeButtonW);
        c->setGeometry(Q + x, y, w, kButtonH);
        x += w + kModeButtonGap;
    }
}

// Controls side by side on one line, each at its usual place while the
// texts before it fit theirs; a wider text widens its control and moves the
// next ones on. With `from` the first one starts there and each follows the
// last, packed. Returns where the last one ends.
int CSearchRecDlg::FlowLine(int Q, const std::vector<FlowItem>& items, int from)
{
    int end = from >= 0 ? from - kFlowGap : std::numeric_limits<int>::min() / 2;
    for (const FlowItem& it : items) {
        QWidget* c = GetDlgItem(it.id);
        if (!c)
            continue;
        const int need = qelm::TextWidthNeeded(c);
        const int w = dynamic_cast<CGdipButton*>(c) ? CaptionWidth(c, it.w) : std::max(it.w, need);
        const int x = std::max(from >= 0 ? 0 : it.x, end + kFlowGap);
        c->setGeometry(Q + x, it.y, w, it.h);
        // A status label pushes on only by its text (its place is wider than
        // its text and than the room before the next one).
        end = x + (it.byText ? std::max(need, 1) : w);
    }
    return end;
}

// The by-time controls: the download status line, the query date with the
// sync time and its play button, the download span with its buttons, the
// legend. Where the span or its buttons would pass `right`, they take a line
// of their own below the legend; returns how far that moves the time bar.
int CSearchRecDlg::LayoutByTimeControls(int Q, int y1, int right)
{
    FlowLine(Q, {{IDC_STATIC_DL_DEVNAME, 420, y1 - 10, 80, 18, true},
                 {IDC_STATIC_NVRCHANNEL, 505, y1 - 10, 140, 18, true},
                 {IDC_STATIC_DLSTATUS, 605, y1 - 10, 140, 18, true},
                 {IDC_STATIC_DLSTATE, 750, y1 - 10, 30, 20, true}});
    auto fieldWidth = [this](UINT id, int w) {
        auto* box = dynamic_cast<QAbstractSpinBox*>(GetDlgItem(id));
        return box ? std::max(w, SpinBoxWidthFor(box)) : w;
    };
    const int syncEnd = FlowLine(Q, {{IDC_STATIC_QUERYDATE, 3, y1 + 15, 100, 20},
                                     {IDC_DATE_QUERY, 108, y1 + 15, 110, 20},
                                     {IDC_CHECK_SYNC, 240, y1 + 15, 150, 20},
                                     {IDC_TIME_SYNC, 400, y1 + 15, fieldWidth(IDC_TIME_SYNC, 70), 20}});
    auto span = [&](int x, int y) {
        return std::vector<FlowItem>{{IDC_STATIC_DL_START, x, y + 2, 55, 20},
                                     {IDC_TIME_DL_START, x + 63, y, fieldWidth(IDC_TIME_DL_START, 70), 20},
                                     {IDC_STATIC_DL_END, x + 140, y + 2, 50, 20},
                                     {IDC_TIME_DL_END, x + 195, y, fieldWidth(IDC_TIME_DL_END, 70), 20}};
    };
    auto labelNeed = [this](UINT id, int w) { return std::max(w, qelm::TextWidthNeeded(GetDlgItem(id))); };
    const int spanW = labelNeed(IDC_STATIC_DL_START, 55) + 8 + fieldWidth(IDC_TIME_DL_START, 70) + 7 +
                      labelNeed(IDC_STATIC_DL_END, 50) + 5 + fieldWidth(IDC_TIME_DL_END, 70);
    // The span stays at its place, or moves left to end at the page's edge,
    // never onto the sync time.
    const int spanX = std::max(syncEnd + 6, std::min(kSpanX, right - spanW));
    const bool wide = g_nLanguage == 5;
    const FlowItem legend[4] = {
        {IDC_STATIC_LEGEND_ALARM, 3, y1 + 43, wide ? 130 : 100, 15},
        {IDC_STATIC_LEGEND_PLAN, wide ? 143 : 100, y1 + 43, wide ? 170 : 100, 15},
        {IDC_STATIC_LEGEND_NONE, wide ? 323 : 210, y1 + 43, wide ? 170 : 100, 15},
        {IDC_STATIC_DBLCLK, wide ? 543 : 295, y1 + 43, wide ? 175 : 160, 15}};
    std::vector<FlowItem> line2(std::begin(legend), std::end(legend));
    line2.push_back({IDC_BTN_SYNC_PLAY, 455, y1 + 39, 55, 20});
    const std::vector<FlowItem> buttons = {{IDC_BTN_DL_BYTIME, 590, y1 + 37, 80, 20},
                                           {IDC_BTN_DL_STOP, 680, y1 + 37, 80, 20}};
    const int playEnd = FlowLine(Q, line2);
    const int buttonsW = CaptionWidth(GetDlgItem(IDC_BTN_DL_BYTIME), 80) + kFlowGap +
                         CaptionWidth(GetDlgItem(IDC_BTN_DL_STOP), 80);
    const int buttonsX = std::max(playEnd + kFlowGap, 590);
    if (spanX + spanW <= right && buttonsX + buttonsW <= right) {
        FlowLine(Q, span(spanX, y1 + 12));
        // At their places, or after the play button where its line reaches them.
        FlowLine(Q, buttons, buttonsX > 590 ? buttonsX : -1);
        return 0;
    }
    // Their own line: the span, then its buttons.
    const int y = y1 + 37 + kByTimeLineH;
    std::vector<FlowItem> own = span(3, y);
    for (FlowItem b : buttons) {
        b.y = y;
        own.push_back(b);
    }
    FlowLine(Q, own, 3);
    return kByTimeLineH;
}

// The by-file form: device, source, record type, media, stream, the time
// range and size rows, the buttons and the result list.
void CSearchRecDlg::LayoutByFileForm(int Q, int y3, int W, int H)
{
    auto place = [this, Q](UINT id, int x, int y, int w, int h) {
        if (QWidget* c = GetDlgItem(id))
            c->setGeometry(Q + x, y, w, h);
    };
    // A combo box's height there counted its list; here it is the box's own.
    auto combo = [this, Q](UINT id, int x, int y, int w) {
        if (QWidget* c = GetDlgItem(id))
            c->setGeometry(Q + x, y, w, std::max(c->sizeHint().height(), 22));
    };
    auto need = [this](UINT id) { return qelm::TextWidthNeeded(GetDlgItem(id)); };
    auto widest = [this](UINT id) {
        auto* c = GetDlgItemT<QComboBox>(id);
        return c ? qelm::ComboWidthNeeded(c) : 0;
    };
    // The first combo boxes as wide as their widest item, the second label
    // column as wide as its texts; what comes after them moves on by as much.
    const int sourceW = std::max({100, widest(IDC_COMBO_SOURCE), widest(IDC_COMBO_MEDIA)});
    const int typeX = 199 + sourceW - 100;
    const int typeW = std::max({70, need(IDC_STATIC_RECTYPE), need(IDC_STATIC_STREAM)});
    const int shift = typeX - 199 + typeW - 70;
    const int extra = LayoutRangeRows(Q, y3, W - Q - 12, shift);
    place(IDC_GROUP_QUERY, 3, y3 + 15, W - Q - 10, H - y3 - 18);
    place(IDC_STATIC_DEVNAME, 14, y3 + 34, 85, 25);
    place(IDC_STATIC_SOURCE, 14, y3 + 64, 70, 25);
    place(IDC_STATIC_MEDIA, 14, y3 + 92, 70, 25);
    // The prompt in the target's place on one line where the page has room;
    // the hint after it.
    const int targetW = std::max(220, std::min(need(IDC_STATIC_TARGET), W - Q - 14 - 104));
    place(IDC_STATIC_TARGET, 104, y3 + 31, targetW, 23);
    const int hintX = std::max(324, 104 + targetW + kFlowGap);
    place(IDC_STATIC_HINT, hintX, y3 + 26, std::max(100, std::min(350, W - Q - 14 - hintX)), 33);
    combo(IDC_COMBO_SOURCE, 89, y3 + 64, sourceW);
    combo(IDC_COMBO_MEDIA, 89, y3 + 92, sourceW);
    place(IDC_STATIC_RECTYPE, typeX, y3 + 64, typeW, 25);
    place(IDC_STATIC_STREAM, typeX, y3 + 92, typeW, 25);
    combo(IDC_COMBO_RECTYPE, 279 + shift, y3 + 64, 100);
    combo(IDC_COMBO_STREAM, 279 + shift, y3 + 92, 100);

    const int rowY = y3 + 120 + extra;
    const int pagingEnd = FlowLine(Q, {{IDC_BTN_SEARCH, 14, rowY, 57, 28}, {IDC_BTN_PREV, 71, rowY, 57, 28},
                                       {IDC_BTN_NEXT, 128, rowY, 57, 28}});
    FlowLine(Q, {{IDC_CHECK_ALL, std::max(205, pagingEnd + 20), rowY + 5, 50, 20},
                 {IDC_STATIC_STATUS, 275, rowY + 10, 260, 20}});
    int x = W - Q - 14;
    for (UINT id : {UINT(IDC_BTN_DOWNLOAD), kIdStopDownload}) {
        if (QWidget* c = GetDlgItem(id)) {
            const int w = CaptionWidth(c, id == kIdStopDownload ? 57 : 80);
            x -= w;
            c->setGeometry(Q + x, rowY, w, kButtonH);
        }
    }
    place(IDC_LIST_RECORD, 14, y3 + 153 + extra, W - Q - 28, std::max(40, H - y3 - 166 - extra));
    // The file path takes what the other columns leave, so that every
    // heading shows where the list has room for them all.
    if (m_pList)
        reportcols::FitColumnToRoom(m_pList, 0);
}

// The time range row (label, start, "To", end) and the size row (label,
// minimum, "To", maximum, unit hint) at their places from x 394 on lines
// y3+64 and y3+92, each control at least as wide as its content. A group
// that would pass `right` moves to the next line: the two lines beside the
// combo boxes start at x 394, the lines below them at the form's left edge.
// `shift` moves the two lines beside the combo boxes on with them. Returns
// the height the lines below the two add.
int CSearchRecDlg::LayoutRangeRows(int Q, int y3, int right, int shift)
{
    struct Item {
        UINT id;
        int x, w; // place and width where the text fits
    };
    auto natural = [this](const Item& it) {
        QWidget* c = GetDlgItem(it.id);
        if (!c)
            return it.w;
        int w = c->sizeHint().width();
        if (auto* box = dynamic_cast<QAbstractSpinBox*>(c))
            w = SpinBoxWidthFor(box);
        else if (auto* label = dynamic_cast<QLabel*>(c))
            w = label->fontMetrics().horizontalAdvance(label->text()) + 4;
        else if (dynamic_cast<QLineEdit*>(c))
            w = it.w; // an edit's width is its own choice, not its text's
        return std::max(it.w, w);
    };
    // Groups stay on one line: a "To" with the field after it.
    const std::vector<std::vector<Item>> rows[2] = {
        {{{IDC_STATIC_TIMERANGE, 394, 65}, {IDC_DATE_START, 464, 140}}, {{IDC_STATIC_TO, 606, 20}, {IDC_DATE_END, 631, 140}}},
        {{{IDC_STATIC_SIZE, 394, 65}, {IDC_EDIT_MINSIZE, 464, 100}},
         {{IDC_STATIC_TO2, 569, 20}, {IDC_EDIT_MAXSIZE, 591, 100}},
         {{IDC_STATIC_SIZEHINT, 696, g_nScreenWidth < 1280 ? 80 : 100}}},
    };
    const int kLineStep = 28, kFormLeft = 14;
    // Lines 0 and 1 lie beside the combo boxes; the ones below span the form.
    auto lineLeft = [&](int line, int specX) { return line < 2 ? specX + shift : kFormLeft; };
    int line = 0, lastLine = 0;
    for (int r = 0; r < 2; ++r) {
        line = std::max(line, r);
        int x = -1, prevSpecRight = 0, fieldX = 0;
        for (const std::vector<Item>& group : rows[r]) {
            int width = 0, specRight = -1;
            for (const Item& it : group) {
                width += (specRight < 0 ? 0 : it.x - specRight) + natural(it);
                specRight = it.x + it.w;
            }
            // A group keeps a reading gap from the one before it (the
            // template's start field and "To" stood 2 pixels apart).
            int at = x < 0 ? lineLeft(line, group.front().x)
                           : x + std::max(qelm::kCaptionGap, group.front().x - prevSpecRight);
            if (x >= 0 && at + width > right) {
                ++line;
                at = lineLeft(line, rows[r].front().front().x);
                // "To" and its field under the row's first field, the field in line with it.
                if (group.size() == 2 && fieldX > 0)
                    at = std::max(at, fieldX - natural(group[0]) - (group[1].x - group[0].x - group[0].w));
            }
            specRight = -1;
            for (const Item& it : group) {
                if (specRight >= 0)
                    at += it.x - specRight;
                const int w = natural(it);
                if (QWidget* c = GetDlgItem(it.id))
                    c->setGeometry(Q + at, y3 + 64 + line * kLineStep, w, 25);
                if (&group == &rows[r].front() && &it == &group.back())
                    fieldX = at;
                at += w;
                specRight = it.x + it.w;
            }
            x = at;
            prevSpecRight = specRight;
        }
        lastLine = std::max(lastLine, line);
        ++line;
    }
    return std::max(0, lastLine - 1) * kLineStep;
}

// ---------------------------------------------------------------------------
// Placement in the main window

void CSearchRecDlg::ResizePage(BOOL bFullSize)
{
    const int h = g_nLayoutHeight;
    CRect rc(235, h * 52 / 768 + 39, RestoredLayoutWidth() - 8, RestoredLayoutHeight() - 10);
    if (bFullSize) {
        rc.right = g_nScreenWidth - 8;
        rc.bottom = g_nScreenHeight - 10;
    }
    m_rcPage = rc;
    MoveWindow(rc, TRUE);
}


