// The device page's layout. The layout was drawn for Chinese captions; a
// language with longer ones widens a label to its text and moves the next
// column on, the three fields give up width to make room (never below what
// the column's widest combo choice needs), and the camera tools that find no
// room beside the others take a line of their own.
#include "devconfig/setting_dev_info_dlg.h"

#include "platform/wnd.h"
#include "res/strings.h"

#include <QComboBox>

#include <algorithm>
#include <initializer_list>

namespace {
constexpr int kFrameTop = 5; // the page's top and bottom edges to the frames
constexpr int kFormLeft = 30;
constexpr int kRowStep = 28;
constexpr int kLabelH = 20;
constexpr int kFieldH = 22;
// A field's width where the page has room, and the least it gives up to.
constexpr int kFieldW = 150;
constexpr int kMinFieldW = 110;
constexpr int kLabelGap = qelm::kCaptionGap; // a label's text to its field
constexpr int kColumnGap = 10; // a field to the next column's label
constexpr int kPageMargin = 14; // the page's right edge to the last control (inside the frame)
constexpr int kButtonW = 77;   // a skinned button where its caption fits
constexpr int kButtonH = 28;
constexpr int kButtonPad = 8;  // room for a widened button's rounded ends
constexpr int kDnsFieldW = 120;
constexpr int kToolStep = 79;  // camera tools' pitch where their captions fit
constexpr int kToolRowH = 32;  // a line of tools added below the usual ones

// Where the usual layout puts each column's label and field.
constexpr int kLabelX[3] = {30, 297, 520};
constexpr int kFieldOffset[3] = {105, 63, 95};

using Dlg = CSettingDevInfoDlg;

// Each column's labels, with the texts other states give them.
struct ColumnLabel {
    UINT id;
    std::initializer_list<unsigned> otherTexts;
};
const ColumnLabel kColumn0[] = {{Dlg::IDC_STATIC_SOURCE, {}},     {Dlg::IDC_STATIC_GROUP, {}},
                                {Dlg::IDC_STATIC_ADDR, {572, 628, 1430}},
                                {Dlg::IDC_STATIC_LOGIN, {}},      {Dlg::IDC_STATIC_VISITMOD, {}},
                                {Dlg::IDC_STATIC_GROUPNAME, {}},  {Dlg::IDC_STATIC_IP, {}},
                                {Dlg::IDC_STATIC_DNS1, {}}};
const ColumnLabel kColumn1[] = {{Dlg::IDC_STATIC_DEVNAME, {}},  {Dlg::IDC_STATIC_VIDEOPORT, {}},
                                {Dlg::IDC_STATIC_PSW, {}},      {Dlg::IDC_STATIC_PROTOCOL, {}},
                                {Dlg::IDC_STATIC_MASK, {}}};
const ColumnLabel kColumn2[] = {{Dlg::IDC_STATIC_DEVTYPE, {}},  {Dlg::IDC_STATIC_PTZPORT, {574, 1445}},
                                {Dlg::IDC_STATIC_PTZADDR, {}},  {Dlg::IDC_STATIC_STREAM, {}},
                                {Dlg::IDC_STATIC_GATEWAY, {}}};
// Each column's combo boxes with the texts other states fill them with: a
// column's fields are as wide as its widest choice needs, so that every
// choice shows whole once chosen. The group box lists the operator's own
// names, which no layout can promise room for, and is left out.
struct ColumnCombo {
    UINT id;
    std::initializer_list<unsigned> otherTexts;
};
const ColumnCombo kCombos0[] = {{Dlg::IDC_COMBO_VISITMOD, {}}};
const ColumnCombo kCombos1[] = {{Dlg::IDC_COMBO_PROTOCOL, {632, 633}}}; // "unicast", "multicast"
// "All", the five streams, "Sub Stream", "Main Stream"
const ColumnCombo kCombos2[] = {{Dlg::IDC_COMBO_DEVTYPE, {}},
                                {Dlg::IDC_COMBO_STREAM, {587, 588, 589, 590, 591, 592, 594, 598}}};
// A skinned button keeps its usual width while its caption fits it.
int ButtonWidth(int need)
{
    return need <= kButtonW ? kButtonW : need + kButtonPad;
}
} // namespace

int CSettingDevInfoDlg::WidthFor(UINT id, std::initializer_list<unsigned> otherTexts) const
{
    const QWidget* c = GetDlgItem(id);
    if (!c)
        return 0;
    int w = qelm::TextWidthNeeded(c);
    for (unsigned text : otherTexts)
        w = std::max(w, qelm::TextWidthNeeded(c, QString::fromStdString(LoadResString(text))));
    return w;
}

int CSettingDevInfoDlg::ComboWidthFor(UINT id, std::initializer_list<unsigned> otherTexts) const
{
    const auto* c = qobject_cast<const QComboBox*>(GetDlgItem(id));
    if (!c)
        return 0;
    int w = qelm::ComboWidthNeeded(c);
    for (unsigned text : otherTexts)
        w = std::max(w, qelm::ComboWidthNeeded(c, QString::fromStdString(LoadResString(text))));
    return w;
}

void CSettingDevInfoDlg::Place(UINT id, int x, int y, int w, int h)
{
    if (QWidget* c = GetDlgItem(id))
        c->setGeometry(x, y, w, h);
}

// Each column's label as wide as its widest text, the fields as wide as the
// page leaves them (never wider than usual, never below the least) and never
// narrower than the column's widest combo choice.
CSettingDevInfoDlg::FormColumns CSettingDevInfoDlg::ColumnsFor(int cx) const
{
    int need[3] = {}, comboNeed[3] = {};
    auto widest = [this](const auto& labels) {
        int w = 0;
        for (const ColumnLabel& l : labels)
            w = std::max(w, WidthFor(l.id, l.otherTexts));
        return w;
    };
    auto widestCombo = [this](const auto& combos) {
        int w = 0;
        for (const ColumnCombo& c : combos)
            w = std::max(w, ComboWidthFor(c.id, c.otherTexts));
        return w;
    };
    need[0] = widest(kColumn0);
    need[1] = widest(kColumn1);
    need[2] = widest(kColumn2);
    comboNeed[0] = widestCombo(kCombos0);
    comboNeed[1] = widestCombo(kCombos1);
    comboNeed[2] = widestCombo(kCombos2);
    // The usual places first; where even the least fields leave no room,
    // each column starts right after the one before it.
    FormColumns cols;
    for (bool packed : {false, true})
        for (int fieldW = kFieldW; fieldW >= kMinFieldW; --fieldW) {
            int x = kFormLeft;
            for (int c = 0; c < 3; ++c) {
                cols.fieldW[c] = std::max(fieldW, comboNeed[c]);
                cols.labelX[c] = packed ? x : std::max(kLabelX[c], x);
                cols.fieldX[c] = cols.labelX[c] + std::max(packed ? 0 : kFieldOffset[c], need[c] + kLabelGap);
                x = cols.fieldX[c] + cols.fieldW[c] + kColumnGap;
            }
            if (cols.fieldX[2] + cols.fieldW[2] <= cx - kPageMargin)
                return cols;
        }
    return cols;
}

void CSettingDevInfoDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    if (!m_bLaidOut)
        return;
    // The upper frame half the page high; the lower one from 15 below the
    // middle down to where it leaves the upper one's margin above the
    // page's bottom (as high as the upper one, it would end below the page).
    const int half = (cy - 25) / 2;
    Place(IDC_FRAME_TOP, 7, kFrameTop, cx - 14, half);
    const int lowTop = cy / 2 + 15;
    const int lowBottom = cy - kFrameTop;
    Place(IDC_FRAME_BOTTOM, 7, lowTop, cx - 14, lowBottom - lowTop);
    const FormColumns cols = ColumnsFor(cx);
    PlaceDeviceForm(cols, cx);
    const int listTop = PlaceSearchTools(cols, cx, lowTop + 25);
    Place(IDC_LIST_RESULT, 17, listTop, cx - 34, std::max(40, lowBottom - listTop - 8));
}

// Upper half: label/field pairs in three columns, the device buttons, the
// group form.
void CSettingDevInfoDlg::PlaceDeviceForm(const FormColumns& cols, int cx)
{
    auto row = [](int r) { return 30 + r * kRowStep; };
    auto pair = [&](int r, int c, UINT label, UINT field) {
        Place(label, cols.labelX[c], row(r) + 3, cols.fieldX[c] - cols.labelX[c] - kLabelGap, kLabelH);
        Place(field, cols.fieldX[c], row(r), cols.fieldW[c], kFieldH);
    };
    Place(IDC_STATIC_SOURCE, cols.labelX[0], row(0) + 3, cols.fieldX[0] - cols.labelX[0] - kLabelGap, kLabelH);
    Place(IDC_RADIO_LOCAL, cols.fieldX[0], row(0), cols.fieldW[0], kFieldH);
    Place(IDC_RADIO_P2P, cols.fieldX[1], row(0), cols.fieldW[1], kFieldH);
    Place(IDC_RADIO_ONVIF, cols.fieldX[2], row(0), cols.fieldW[2], kFieldH);
    pair(1, 0, IDC_STATIC_GROUP, IDC_COMBO_GROUP);
    pair(1, 1, IDC_STATIC_DEVNAME, IDC_EDIT_DEVNAME);
    pair(1, 2, IDC_STATIC_DEVTYPE, IDC_COMBO_DEVTYPE);
    pair(2, 0, IDC_STATIC_ADDR, IDC_EDIT_ADDR);
    pair(2, 1, IDC_STATIC_VIDEOPORT, IDC_EDIT_VIDEOPORT);
    pair(2, 2, IDC_STATIC_PTZPORT, IDC_EDIT_PTZPORT);
    pair(3, 0, IDC_STATIC_LOGIN, IDC_EDIT_LOGIN);
    pair(3, 1, IDC_STATIC_PSW, IDC_EDIT_PSW);
    pair(3, 2, IDC_STATIC_PTZADDR, IDC_EDIT_PTZADDR);
    pair(4, 0, IDC_STATIC_VISITMOD, IDC_COMBO_VISITMOD);
    pair(4, 1, IDC_STATIC_PROTOCOL, IDC_COMBO_PROTOCOL);
    pair(4, 2, IDC_STATIC_STREAM, IDC_COMBO_STREAM);
    PlaceButtonRow({IDC_BTN_DEV_ADD, IDC_BTN_DEV_DEL, IDC_BTN_DEV_MODIFY}, cols.fieldX[0], row(5) + 4);
    Place(IDC_STATIC_NOTE, cols.labelX[2], row(5) + 8, std::max(0, cx - kPageMargin - cols.labelX[2]), kLabelH);
    Place(IDC_STATIC_GROUPCFG, kFormLeft, row(6) + 10, 250, kLabelH);
    Place(IDC_STATIC_GROUPNAME, cols.labelX[0], row(7) + 6, cols.fieldX[0] - cols.labelX[0] - kLabelGap, kLabelH);
    Place(IDC_EDIT_GROUPNAME, cols.fieldX[0], row(7) + 3, cols.fieldW[0], kFieldH);
    PlaceButtonRow({IDC_BTN_GROUP_ADD, IDC_BTN_GROUP_DEL, IDC_BTN_GROUP_MODIFY},
                   cols.fieldX[0] + cols.fieldW[0] + kColumnGap + 2, row(7));
    Place(IDC_STATIC_CFGINFO, kFormLeft, 12, 1, 1);
}

// Skinned buttons side by side from x, each as wide as its caption needs;
// returns where the row ends.
int CSettingDevInfoDlg::PlaceButtonRow(std::initializer_list<UINT> ids, int x, int y)
{
    for (UINT id : ids) {
        const int w = ButtonWidth(WidthFor(id, {}));
        Place(id, x, y, w, kButtonH);
        x += w + 5;
    }
    return x - 5;
}

// Lower half: the address row, the DNS row with the camera tools, the search
// row; returns the result list's top.
int CSettingDevInfoDlg::PlaceSearchTools(const FormColumns& cols, int cx, int y1)
{
    auto labelW = [&](int c) { return cols.fieldX[c] - cols.labelX[c] - kLabelGap; };
    Place(IDC_STATIC_IP, cols.labelX[0], y1 + 3, labelW(0), kLabelH);
    Place(IDC_EDIT_IP, cols.fieldX[0], y1, cols.fieldW[0], kFieldH);
    Place(IDC_STATIC_MASK, cols.labelX[1], y1 + 3, labelW(1), kLabelH);
    Place(IDC_EDIT_MASK, cols.fieldX[1], y1, cols.fieldW[1], kFieldH);
    Place(IDC_STATIC_GATEWAY, cols.labelX[2], y1 + 3, labelW(2), kLabelH);
    Place(IDC_EDIT_GATEWAY, cols.fieldX[2], y1, cols.fieldW[2], kFieldH);

    // The DNS row is narrower, so that the four camera tools fit beside it
    // on a 1024-pixel screen where their captions are short enough.
    const int dnsY = y1 + kRowStep;
    Place(IDC_STATIC_DNS1, cols.labelX[0], dnsY + 3, labelW(0), kLabelH);
    Place(IDC_EDIT_DNS1, cols.fieldX[0], dnsY, kDnsFieldW, kFieldH);
    const int dns2X = cols.fieldX[0] + kDnsFieldW + 7;
    const int dns2Need = WidthFor(IDC_STATIC_DNS2, {});
    Place(IDC_STATIC_DNS2, dns2X, dnsY + 3, std::max(60, dns2Need), kLabelH);
    const int dns2FieldX = dns2X + std::max(63, dns2Need + kLabelGap);
    Place(IDC_EDIT_DNS2, dns2FieldX, dnsY, kDnsFieldW, kFieldH);

    const UINT tools[] = {IDC_BTN_AUTO_GAIN, IDC_BTN_MODIFY_CAMERA, IDC_BTN_DEFAULT_CFG, IDC_BTN_BATCH_ADDR};
    int toolsW = 0;
    for (UINT id : tools)
        toolsW += ButtonWidth(WidthFor(id, {})) + kToolStep - kButtonW;
    int x = dns2FieldX + kDnsFieldW + 10, y = dnsY - 3, extra = 0;
    if (x + toolsW > cx - kPageMargin) {
        x = cols.fieldX[0];
        y += kToolRowH;
        extra = kToolRowH;
    }
    for (UINT id : tools) {
        const int w = ButtonWidth(WidthFor(id, {}));
        Place(id, x, y, w, kButtonH);
        x += w + kToolStep - kButtonW;
    }
    return PlaceSearchRow(cx, y1 + 2 * kRowStep + 6 + extra);
}

// The search row: count and protocols on the left, the search and add
// buttons on the right; where the two would meet, the right ones go to a
// line below. Returns the result list's top.
int CSettingDevInfoDlg::PlaceSearchRow(int cx, int toolY)
{
    struct Item {
        UINT id;
        int minW, gap; // width where the text fits; gap to the next one
        bool button;
        std::initializer_list<unsigned> otherTexts;
    };
    const Item left[] = {{IDC_STATIC_DEVNUM, 80, 2, false, {}},
                         {IDC_STATIC_COUNT, 30, 4, false, {}},
                         {IDC_STATIC_SEARCH_PROTO, 80, 6, false, {}},
                         {IDC_CHECK_PRIVATE, 70, 2, false, {}},
                         {IDC_CHECK_ONVIF, 60, 2, false, {}}};
    // From the right edge leftwards; the search button's caption changes
    // while a search runs.
    const Item right[] = {{IDC_BTN_BATCH_ADD, kButtonW, 3, true, {}},
                          {IDC_BTN_SEARCH, kButtonW, 3, true, {582, 616, 626}},
                          {IDC_CHECK_ALL, 52, 4, false, {}},
                          {IDC_CHECK_INVERT, 52, 4, false, {}},
                          {IDC_BTN_ONE_KEY_ADD, kButtonW, 3, true, {}}};
    auto width = [this](const Item& it) {
        const int need = WidthFor(it.id, it.otherTexts);
        return it.button ? ButtonWidth(need) : std::max(it.minW, need);
    };
    int leftEnd = kFormLeft;
    for (const Item& it : left) {
        Place(it.id, leftEnd, toolY + 4, width(it), kLabelH);
        leftEnd += width(it) + it.gap;
    }
    int rightW = 0;
    for (const Item& it : right)
        rightW += width(it) + it.gap;
    const bool ownLine = cx - 20 - rightW < leftEnd + kColumnGap;
    const int y = ownLine ? toolY + kToolRowH : toolY;
    int x = cx - 20;
    for (const Item& it : right) {
        x -= width(it);
        Place(it.id, x, it.button ? y : y + 4, width(it), it.button ? kButtonH : kLabelH);
        x -= it.gap;
    }
    return y + 34;
}
