// The PTZ panel: layout, press and release routing, the auto toggle, StopPTZ,
// advanced functions, the call row, the hidden add and delete rows and the
// preset answer.
#include "ptz/ptz_dlg.h"

#include "controls/onvif/onvif.h"
#include "controls/relaylib/ts_relay.h"
#include "core/helpers.h"
#include "core/log.h"
#include "media/sink_targets.h"
#include "platform/fixed_field.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "ptz/ptz_host.h"
#include "ptz/ptz_panel_common.h"
#include "ptz/ptz_pages.h"
#include "ptz/ptz_texts.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/skin_widgets.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QTabBar>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace ptztext;

// Turns presses on a floating panel into camera commands and keeps its preset lists current. A
// mouse message goes through PreTranslateMessage to OnMousePTZ, which finds the button in kRows
// and takes one of two paths: ONVIF cameras get calls queued on m_onvifCalls, others get a command
// text built by the library or built in, sent through the host and, for relay panes, also as a
// direction code. m_bMoving and m_nPressed carry a press over to its release or to StopPTZ. Preset
// answers arrive as a message that refills m_lists, the tab pages and the combos.
BEGIN_MESSAGE_MAP(CPTZDlg, CDialog)
    ON_MESSAGE(WM_PTZ_RESPONSE, &CPTZDlg::OnPtzResponse)
    ON_BN_CLICKED(CPTZDlg::IDC_BTN_CALL, &CPTZDlg::OnBnClickedBtnCallPreset)
    ON_BN_CLICKED(CPTZDlg::IDC_BTN_ADVANCE, &CPTZDlg::OnBnClickedBtnAdvancePtz)
    ON_BN_CLICKED(CPTZDlg::IDC_BTN_ADD, &CPTZDlg::OnBnClickedBtnAddPreset)
    ON_BN_CLICKED(CPTZDlg::IDC_BTN_DEL, &CPTZDlg::OnBnClickedBtnDelPreset)
END_MESSAGE_MAP()

namespace {

// How a button's release stops: the stop text of its group.
enum class Group { Direction, Diagonal, Lens, Auto };

// Marks buttons without an ONVIF direction of their own. Iris and focus then go out as command
// text even to an ONVIF camera, while auto is handled by PressAuto.
constexpr int kNoOnvif = -1;
// Zoom is recognised by "direction >= kZoomTele", so these two must stay above the move directions
// 0 to 7 and above kNoOnvif.
constexpr int kZoomTele = 8, kZoomWide = 9;
// texts as the system gives them
constexpr const char* kLibMissing = "CPTZDlg::OnMousePTZ: g_pMainDlg->PTZ_GetPtzProtocolData address is null.";
constexpr const char* kAdvLibMissing =
    "CPTZDlg::OnBnClickedBtnAdvancePtz(): g_pMainDlg->PTZ_GetPtzProtocolData address is null.";
// Typed texts longer than a preset record are cut by the field itself.
constexpr int kMaxTyped = int(ptzpreset::kMaxItem);

// One control of the panel. CreateControls derives the widget from the fields: a picture makes a
// button, a text without a picture makes a label, and neither makes the edit field or a combo box.
struct Place {
    UINT id;
    int x, y, w, h;
    UINT text;   // tooltip or caption string, 0 none
    UINT image;  // picture id, 0 none
    bool visible;
};

// Template 136 in pixels.
constexpr Place kPlaces[] = {
    {CPTZDlg::IDC_BTN_UP, 57, 21, 15, 15, 340, 160, true},
    {CPTZDlg::IDC_BTN_DOWN, 57, 92, 15, 15, 341, 157, true},
    {CPTZDlg::IDC_BTN_LEFT, 20, 56, 15, 15, 342, 158, true},
    {CPTZDlg::IDC_BTN_RIGHT, 94, 59, 15, 15, 343, 159, true},
    {CPTZDlg::IDC_BTN_LEFT_UP, 33, 33, 15, 15, 1468, 348, true},
    {CPTZDlg::IDC_BTN_RIGHT_UP, 84, 35, 15, 15, 1469, 350, true},
    {CPTZDlg::IDC_BTN_LEFT_DOWN, 33, 80, 15, 15, 1470, 351, true},
    {CPTZDlg::IDC_BTN_RIGHT_DOWN, 81, 80, 15, 15, 1471, 352, true},
    {CPTZDlg::IDC_BTN_AUTO, 50, 49, 31, 31, 1472, 353, true},
    {CPTZDlg::IDC_BTN_IRIS_OPEN, 140, 20, 22, 22, 344, 166, true},
    {CPTZDlg::IDC_BTN_IRIS_CLOSE, 175, 20, 22, 22, 345, 167, true},
    {CPTZDlg::IDC_BTN_FOCUS_FAR, 140, 55, 22, 22, 346, 170, true},
    {CPTZDlg::IDC_BTN_FOCUS_NEAR, 175, 55, 22, 22, 347, 165, true},
    {CPTZDlg::IDC_BTN_ZOOM_TELE, 140, 90, 22, 22, 348, 168, true},
    {CPTZDlg::IDC_BTN_ZOOM_WIDE, 175, 90, 22, 22, 349, 169, true},
    {CPTZDlg::IDC_STATIC_PAN, 6, 143, 54, 25, 350, 0, true},
    {CPTZDlg::IDC_COMBO_PAN, 60, 140, 50, 100, 0, 0, true},
    {CPTZDlg::IDC_STATIC_TILT, 110, 143, 54, 23, 351, 0, true},
    {CPTZDlg::IDC_COMBO_TILT, 164, 140, 50, 100, 0, 0, true},
    {CPTZDlg::IDC_STATIC_CALL, 6, 180, 54, 25, 353, 0, true},
    {CPTZDlg::IDC_COMBO_PRESET, 60, 178, 128, 100, 0, 0, true},
    {CPTZDlg::IDC_BTN_CALL, 193, 178, 23, 23, 359, 173, true},
    {CPTZDlg::IDC_STATIC_ADVANCE, 6, 215, 54, 25, 355, 0, true},
    {CPTZDlg::IDC_COMBO_ADVANCE, 60, 213, 128, 250, 0, 0, true},
    {CPTZDlg::IDC_BTN_ADVANCE, 193, 213, 23, 23, 359, 173, true},
    {CPTZDlg::IDC_STATIC_ADD, 6, 169, 54, 25, 352, 0, false},
    {CPTZDlg::IDC_EDIT_ADD, 60, 169, 128, 23, 0, 0, false},
    {CPTZDlg::IDC_BTN_ADD, 193, 169, 23, 23, 356, 174, false},
    {CPTZDlg::IDC_STATIC_DEL, 6, 238, 54, 26, 354, 0, false},
    {CPTZDlg::IDC_COMBO_ENTRIES, 60, 239, 128, 100, 0, 0, false},
    {CPTZDlg::IDC_BTN_DEL, 193, 239, 23, 23, 358, 171, false},
};
// The tab control and the pages' area, right of the painted pad.
constexpr int kTabX = 230, kTabY = 6, kTabW = 402, kTabH = 288;
// The call, advanced, add and delete rows below the speeds: a caption, then
// a field and a button; wider captions move the fields and the tabs right.
constexpr int kRowsTop = 169, kRowCaptionW = 54, kRowFieldX = 60;

// Combo boxes are drop-down lists: their height is the closed field's.
constexpr int kComboHeight = 23;

// The width a caption needs to show its text and keep its gap to the field after it.
int CaptionNeed(QWidget* l, UINT text)
{
    return qelm::TextWidthNeeded(l, QString::fromStdWString(LoadResStringW(text))) + qelm::kCaptionGap;
}

// How much the widest row caption needs beyond the template's width.
int RowCaptionShift(const CWnd& dlg)
{
    // Starting from the template width keeps the shift from going negative. A widest caption
    // needing 70 pixels gives 70 - 54 = 16. The speed captions start at y 143, above kRowsTop, and
    // are left to LayOutSpeedRow.
    int need = kRowCaptionW;
    for (const Place& p : kPlaces)
        if (p.y >= kRowsTop && p.x < kRowFieldX && !p.image && p.text)
            if (QWidget* l = dlg.GetDlgItem(p.id))
                need = std::max(need, CaptionNeed(l, p.text));
    return need - kRowCaptionW;
}

// The speed row: each caption as wide as its text and gap, the tilt caption
// a gap after the pan box (the template puts it right against it), each box
// right after its caption; the template's places where they leave room.
void LayOutSpeedRow(CWnd& dlg)
{
    // x is the right edge of the control placed last. If the pan caption needs 70 pixels instead
    // of 54, it runs from 6 to 76, the pan box from 76 to 126, and the tilt caption starts at 126
    // plus the gap. The x > 0 test keeps the gap away from the first caption.
    int x = 0;
    for (UINT id : {CPTZDlg::IDC_STATIC_PAN, CPTZDlg::IDC_COMBO_PAN, CPTZDlg::IDC_STATIC_TILT, CPTZDlg::IDC_COMBO_TILT}) {
        // The search result is used unchecked, so the four ids must stay in kPlaces.
        const Place& p = *std::find_if(std::begin(kPlaces), std::end(kPlaces), [id](const Place& q) { return q.id == id; });
        QWidget* w = dlg.GetDlgItem(id);
        const bool caption = p.text != 0;
        const int left = std::max(p.x, caption && x > 0 ? x + qelm::kCaptionGap : x);
        const int width = caption ? std::max(p.w, CaptionNeed(w, p.text)) : p.w;
        w->setGeometry(left, w->y(), width, w->height());
        x = left + width;
    }
}

// Cleared by the first OnInitDialog; panels set up after that one do not set tooltips.
bool g_bFirstTooltips = true;

// ContinuousMove's direction of the auto pan.
constexpr int kOnvifLeft = 2;

// The ONVIF calls of a press and of its release, made in order off the UI
// thread (a silent camera holds each for the client's time-out).
void PostOnvifMove(COnvifPtzCalls& calls, DeviceInfo dev, int direction, int pan, int tilt)
{
    // The device is captured by value because the call runs later on the worker, when the caller's
    // record is gone. The lambda is mutable so that it can pass a non-const pointer into its copy.
    // Speeds 1 to 10 become 0.1 to 1.0, and zoom uses the pan speed alone.
    calls.Post([dev, direction, pan, tilt]() mutable {
        if (direction >= kZoomTele)
            OVF_PTZ_Zoom(&dev.OnvifInfo, direction, float(pan / 10.0), dev.LoginName, dev.LoginPsw);
        else
            OVF_PTZ_ContinuousMove(&dev.OnvifInfo, direction, float(pan / 10.0), float(tilt / 10.0), dev.LoginName,
                                   dev.LoginPsw);
    });
}

void PostOnvifStop(COnvifPtzCalls& calls, DeviceInfo dev, bool zoom)
{
    // Zoom and pan/tilt are stopped by different ONVIF calls, so the caller has to know which of
    // the two is running.
    calls.Post([dev, zoom]() mutable {
        if (zoom)
            OVF_PTZ_StopZoom(&dev.OnvifInfo, dev.LoginName, dev.LoginPsw);
        else
            OVF_PTZ_StopMove(&dev.OnvifInfo, dev.LoginName, dev.LoginPsw);
    });
}

} // namespace

// One of the fifteen PTZ buttons, in hit-test order.
struct CPTZDlg::ButtonRow {
    UINT id;
    int code;             // relay direction code of the press
    int onvif;            // ContinuousMove direction, 8/9 zoom, kNoOnvif
    const char* libName;  // library name of the press
    Group group;
    // "Action: ..." with the text (%s), or with name and text: texts as the system gives them
    const char* pressLog;
    const char* releaseLog;
};

// HitTest walks this table from the top and returns the first visible match. A null pressLog
// selects the general log line with the library name, and a null releaseLog leaves the release
// unlogged.
static const CPTZDlg::ButtonRow kRows[] = {
    {CPTZDlg::IDC_BTN_UP, kDirUp, 0, "up", Group::Direction, "Action: PTZ up, %s", "Action: PTZ up stop, %s"},
    {CPTZDlg::IDC_BTN_LEFT, kDirLeft, 2, "left", Group::Direction, "Action: PTZ left, %s", "Action: PTZ left stop, %s"},
    {CPTZDlg::IDC_BTN_RIGHT, kDirRight, 3, "right", Group::Direction, "Action: PTZ right, %s",
     "Action: PTZ right stop, %s"},
    {CPTZDlg::IDC_BTN_DOWN, kDirDown, 1, "down", Group::Direction, "Action: PTZ down, %s", "Action: PTZ down stop, %s"},
    {CPTZDlg::IDC_BTN_IRIS_OPEN, kDirIrisOpen, kNoOnvif, "Iris+", Group::Lens, "Action: Iris+, cmd=%s",
     "Action: stop Iris+, cmd=%s"},
    {CPTZDlg::IDC_BTN_IRIS_CLOSE, kDirIrisClose, kNoOnvif, "Iris-", Group::Lens, "Action: Iris-, cmd=%s",
     "Action: stop Iris-, cmd=%s"},
    {CPTZDlg::IDC_BTN_FOCUS_FAR, kDirFocusFar, kNoOnvif, "Focus+", Group::Lens, "Action: Focus+, cmd=%s",
     "Action: stop Focus+, cmd=%s"},
    {CPTZDlg::IDC_BTN_FOCUS_NEAR, kDirFocusNear, kNoOnvif, "Focus-", Group::Lens, "Action: Focus-, cmd=%s",
     "Action: stop Focus-, cmd=%s"},
    // The library's zoom names are the other way round.
    {CPTZDlg::IDC_BTN_ZOOM_TELE, kDirZoomTele, kZoomTele, "Zoom-", Group::Lens, "Action: Zoom+, cmd=%s",
     "Action: stop Zoom+, cmd=%s"},
    {CPTZDlg::IDC_BTN_ZOOM_WIDE, kDirZoomWide, kZoomWide, "Zoom+", Group::Lens, "Action: Zoom-, cmd=%s",
     "Action: stop Zoom-, cmd=%s"},
    {CPTZDlg::IDC_BTN_LEFT_UP, kDirLeftUp, 4, "left_up", Group::Diagonal, nullptr, nullptr},
    {CPTZDlg::IDC_BTN_RIGHT_UP, kDirRightUp, 6, "right_up", Group::Diagonal, nullptr, nullptr},
    {CPTZDlg::IDC_BTN_LEFT_DOWN, kDirLeftDown, 5, "left_down", Group::Diagonal, nullptr, nullptr},
    {CPTZDlg::IDC_BTN_RIGHT_DOWN, kDirRightDown, 7, "right_down", Group::Diagonal, nullptr, nullptr},
    {CPTZDlg::IDC_BTN_AUTO, kDirAuto, kNoOnvif, "auto", Group::Auto, nullptr, nullptr},
};

void RegisterPtzPanel()
{
    RegisterPageFactory("CPTZDlg", [](CWnd* parent) -> CDialog* {
        // Returns a panel with a live window or null; a failed Create deletes the object here.
        auto* panel = new CPTZDlg(parent);
        if (!panel->Create(CPTZDlg::IDD, parent)) {
            delete panel;
            return nullptr;
        }
        return panel;
    });
}

CPTZDlg::CPTZDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    // A popup owned by the main window; Enter and Esc never close it.
    SetChildStyle(false);
    SetToolWindowStyle(true);
    SetKeysKeepOpen(true);
    // Only the page objects are made here. Their windows follow in OnInitDialog, which is why
    // other methods test GetSafeHwnd before using a page.
    m_pPresetPage = new CPTZPresetDlg(this);
    m_pHomingPage = new CPTZHomingDlg(this);
    m_pPatrolPage = new CPTZPatrolDlg(this);
    m_pScanPage = new CPTZScanDlg(this);
}

CPTZDlg::~CPTZDlg() = default;

void CPTZDlg::CreateControls()
{
    resize(kWidth, kHeight);
    // A first size from the template; OnInitDialog fixes it again once the caption widths are
    // known.
    setFixedSize(kWidth, kHeight);
    auto place = [](QWidget* w, const Place& p) {
        w->setGeometry(p.x, p.y, p.w, p.h);
        qelm::SetControlId(w, p.id);
    };
    for (const Place& p : kPlaces) {
        if (p.image) {
            auto* b = new CGdipButton(this);
            place(b, p);
            // The two lists grow together, because OnPaint uses one index for a button and its
            // picture.
            m_buttons.push_back(b);
            m_buttonImages.push_back(p.image);
        } else if (p.id == IDC_EDIT_ADD) {
            // This row has neither text nor picture, so it must be picked out before the last
            // branch, which would make it a combo box.
            m_pEditAdd = new QLineEdit(this);
            m_pEditAdd->setMaxLength(kMaxTyped);
            place(m_pEditAdd, p);
        } else if (p.text) {
            auto* l = new CTransparentStatic(this);
            place(l, p);
            m_labels.push_back(l);
        } else {
            auto* c = new QComboBox(this);
            place(c, p);
            c->setGeometry(p.x, p.y, p.w, kComboHeight);
            const bool editable = p.id == IDC_COMBO_PRESET || p.id == IDC_COMBO_ENTRIES;
            c->setEditable(editable);
            if (editable) {
                c->lineEdit()->setMaxLength(kMaxTyped);
                // Enter in the field would otherwise add the typed text to the list, and
                // EntryTexts would then report it as an existing entry.
                c->setInsertPolicy(QComboBox::NoInsert);
            }
            switch (p.id) {
            case IDC_COMBO_PAN: m_pComboPan = c; break;
            case IDC_COMBO_TILT: m_pComboTilt = c; break;
            case IDC_COMBO_PRESET: m_pComboPreset = c; break;
            case IDC_COMBO_ENTRIES: m_pComboEntries = c; break;
            // The advanced combo is the one id left over. A further combo in kPlaces needs its own
            // case, or it would overwrite this pointer.
            default: m_pComboAdvance = c; break;
            }
        }
    }
    m_pTab = new QTabBar(this);
    m_pTab->setGeometry(kTabX, kTabY, kTabW, 26);
    m_pTab->setExpanding(false);
    qelm::SetControlId(m_pTab, IDC_TAB);
    // Fires on changes made by code too, so OnInitDialog blocks it while adding tabs.
    QObject::connect(m_pTab, &QTabBar::currentChanged, this, [this](int) { OnTcnSelchangeTab(); });
}

BOOL CPTZDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadResStringW(250).c_str()); // "PTZ Control"
    const bool tooltips = g_bFirstTooltips;
    g_bFirstTooltips = false;
    // Measured before anything is placed, since the window width, the rows, the tabs and the pages
    // all move by the same amount.
    const int shift = RowCaptionShift(*this);
    setFixedSize(kWidth + shift, kHeight);
    for (const Place& p : kPlaces) {
        QWidget* w = GetDlgItem(p.id);
        if (!w)
            continue;
        if (auto* b = dynamic_cast<CGdipButton*>(w)) {
            b->LoadImageResource(p.image);
            if (tooltips)
                b->SetTooltipTextW(LoadResStringW(p.text).c_str(), TRUE);
        } else if (auto* l = dynamic_cast<CTransparentStatic*>(w)) {
            l->SetTextW(LoadResStringW(p.text).c_str());
        }
        // Only the rows below the speeds move. With a shift of 16 a caption grows from 54 to 70,
        // its field goes from x 60 to 76 and its button from 193 to 209.
        const bool row = p.y >= kRowsTop;
        const int x = row && p.x >= kRowFieldX ? p.x + shift : p.x;
        const int cw = row && p.x < kRowFieldX ? p.w + shift : p.w;
        w->setGeometry(x, p.y, cw, dynamic_cast<QComboBox*>(w) ? kComboHeight : p.h);
        // The add and delete rows are created but stay hidden; their handlers still read the
        // fields in them.
        w->setVisible(p.visible);
    }
    // Has to come after the loop, which puts the speed row at its template places and sets the y
    // and height used here.
    LayOutSpeedRow(*this);
    m_pTab->move(kTabX + shift, kTabY);
    m_pEditAdd->clear();
    m_pComboPan->clear();
    m_pComboTilt->clear();
    for (int i = 1; i <= 10; ++i) {
        m_pComboPan->addItem(QString::number(i));
        m_pComboTilt->addItem(QString::number(i));
    }
    // Item 4 is speed 5. Elsewhere the speed is read as index plus one, so the items must stay 1
    // to 10 in order.
    m_pComboPan->setCurrentIndex(4);
    m_pComboTilt->setCurrentIndex(4);
    // The base entries come first: AddLibraryAdvanceEntries appends only to a list of exactly that
    // length.
    FillAdvancePtzCombo();
    if (PtzHost()->PtzLibraryLoaded())
        AddLibraryAdvanceEntries();

    // Old tabs go first, so that running the set-up again does not double them.
    while (m_pTab->count())
        m_pTab->removeTab(0);
    {
        // The first tab added becomes current and would signal a change, sending OnTcnSelchangeTab
        // to pages that are created further down.
        const QSignalBlocker block(m_pTab);
        for (UINT id = 1487; id <= 1490; ++id)
            m_pTab->addTab(QString::fromStdWString(LoadResStringW(id)));
        m_pTab->setCurrentIndex(0);
    }
    // The pages fill the tab's display area.
    const QRect area(kTabX + shift, kTabY + m_pTab->sizeHint().height() + 2, kTabW,
                     kTabH - m_pTab->sizeHint().height() - 2);
    const struct {
        CDialog* page;
        UINT idd;
    } pages[] = {{m_pPresetPage, 360}, {m_pHomingPage, 361}, {m_pPatrolPage, 1291}, {m_pScanPage, 1292}};
    for (const auto& p : pages) {
        // A page that already has a window is only placed and shown again. The preset page is the
        // visible one, matching tab 0 selected above.
        if (!p.page->GetSafeHwnd())
            p.page->Create(p.idd, this);
        p.page->setGeometry(area);
        p.page->ShowWindow(p.page == m_pPresetPage ? SW_SHOW : SW_HIDE);
    }
    return TRUE;
}

// --- painting and showing ------------------------------------------------------------

void CPTZDlg::OnPaint()
{
    // The background is composed off screen because it is needed twice: once for the window and
    // once as the backdrop the buttons capture. Where the picture does not reach, the fill colour
    // shows.
    QImage canvas(width(), height(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(QColor(0xF6, 0xF4, 0xF5));
    {
        QPainter mem(&canvas);
        const std::string path = qelm::MakePath("%s\\Images\\Ptzbk.png", GetAppDir().c_str());
        m_gdi.DrawImageFile(path.c_str(), CRect(0, 0, kBkWidth, kBkHeight), &mem);
    }
    {
        // The blocks end one painter before the next begins; Qt allows one active painter on a
        // device at a time.
        QPainter p(this);
        p.drawImage(0, 0, canvas);
    }
    QPainter mem(&canvas);
    for (size_t i = 0; i < m_buttons.size(); ++i) {
        // Each button takes the fresh backdrop first and then loads its picture again, so the
        // order of these two calls matters.
        m_buttons[i]->CaptureBackground(&mem);
        m_buttons[i]->LoadImageResource(m_buttonImages[i]);
    }
}

void CPTZDlg::OnShowWindow(BOOL bShow, UINT nStatus)
{
    CDialog::OnShowWindow(bShow, nStatus);
    // A zero status means the panel was shown by a direct call and not because its owner changed
    // state. From then on each show places it over the owner, until OnCancel clears the flag.
    if (bShow && nStatus == 0)
        m_bPopup = 1;
    if (m_bPopup && bShow)
        ptzpanel::PopUpOverOwner(this, m_pParentWnd);
}

void CPTZDlg::OnCancel()
{
    // Closing only hides the panel. Clearing the flag keeps a later show with a nonzero status
    // from popping it up over the owner.
    m_bPopup = 0;
    ShowWindow(SW_HIDE);
}

void CPTZDlg::OnDestroy()
{
    CDialog::OnDestroy();
    // Skips pages whose window was not created or is already gone.
    for (CDialog* page : {static_cast<CDialog*>(m_pPresetPage), static_cast<CDialog*>(m_pHomingPage),
                          static_cast<CDialog*>(m_pPatrolPage), static_cast<CDialog*>(m_pScanPage)})
        if (page && page->GetSafeHwnd())
            page->DestroyWindow();
}

void CPTZDlg::OnTcnSelchangeTab()
{
    const int sel = m_pTab->currentIndex();
    // Must list the pages in the order OnInitDialog adds the tabs. A current index of -1 hides all
    // four.
    CDialog* pages[] = {m_pPresetPage, m_pHomingPage, m_pPatrolPage, m_pScanPage};
    for (int i = 0; i < 4; ++i)
        pages[i]->ShowWindow(i == sel ? SW_SHOW : SW_HIDE);
}

// --- press and release ---------------------------------------------------------------

BOOL CPTZDlg::PreTranslateMessage(MSG* pMsg)
{
    // The lambda drops OnMousePTZ's result; whether the message ends here depends on RouteMessage
    // alone.
    if (ptzpanel::RouteMessage(pMsg, [this](int down, int x, int y) { OnMousePTZ(down, x, y); }))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

// Takes screen coordinates, because each button's rectangle is mapped to the screen before the
// test. Hidden buttons are passed over, and null means no button was hit.
const CPTZDlg::ButtonRow* CPTZDlg::HitTest(int x, int y) const
{
    for (const ButtonRow& r : kRows) {
        QWidget* w = GetDlgItem(r.id);
        if (!w || !w->isVisible())
            continue;
        const QRect screen(w->mapToGlobal(QPoint(0, 0)), w->size());
        if (screen.contains(x, y))
            return &r;
    }
    return nullptr;
}

std::string CPTZDlg::LibraryText(const char* name, int v1, int v2, const char* missingLog)
{
    return ptzpanel::LibraryText(name, v1, v2, missingLog);
}

// An empty text sends nothing at all, not even the relay direction. The code, pan and tilt matter
// to relay panes only; the text carries the command for the others.
void CPTZDlg::Deliver(const std::string& text, int code, int pan, int tilt, bool relay)
{
    if (text.empty())
        return;
    PtzHost()->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
    if (relay)
        PtzHost()->SetRelayPtzDirection(code, pan, tilt);
}

// Handles both press (down nonzero) and release. Returns 0 when the point is on a button and -1
// otherwise, even if a release outside the buttons has just sent a stop.
int CPTZDlg::OnMousePTZ(int down, int x, int y)
{
    IPtzHost* host = PtzHost();
    const ButtonRow* hit = HitTest(x, y);
    const ButtonRow* pressed = nullptr;
    // Finds the row of the press still held. m_nPressed is 0 when there is none, and no row has
    // that id.
    for (const ButtonRow& r : kRows)
        if (int(r.id) == m_nPressed)
            pressed = &r;
    // Away from the buttons only one case matters: the release of a press that set something
    // moving, such as dragging off "up" before letting go.
    if (!hit && !(down == 0 && pressed && m_bMoving))
        return -1;
    const int pan = m_pComboPan->currentIndex() + 1;
    const int tilt = m_pComboTilt->currentIndex() + 1;
    DeviceInfo dev{};
    const bool haveDev = host->SelPaneDevInfo(&dev) == 0;
    const bool relay = host->SelPaneRelay(nullptr);
    if (!haveDev && !relay)
        return hit ? 0 : -1;

    if (!down) {
        // The auto button toggles on the press, so letting go of it must not stop the pan it has
        // just started.
        if (hit && hit->group == Group::Auto)
            return 0;
        // A release also stops what its press started, wherever it lands.
        const ButtonRow& b = hit ? *hit : *pressed;
        Release(b, pan, tilt, haveDev ? &dev : nullptr, relay);
        // Decides whether an ONVIF camera needs a second stop when the release lands on another
        // button. Pressing zoom and releasing on "up" makes Release stop the move, so the zoom is
        // stopped here as well. Pressing "up" and releasing on "left" needs one stop, as both are
        // moves. Releasing on an iris button sends no ONVIF stop, so the pressed button's stop is
        // added.
        const bool pressedZoom = pressed && pressed->onvif >= kZoomTele;
        const bool sameStop = b.onvif != kNoOnvif && (b.onvif >= kZoomTele) == pressedZoom;
        if (pressed && &b != pressed && haveDev && dev.OnvifDev && pressed->onvif != kNoOnvif && !sameStop)
            PostOnvifStop(m_onvifCalls, dev, pressedZoom);
        m_nPressed = 0;
        return hit ? 0 : -1;
    }

    if (hit->group == Group::Auto) {
        // An auto press is not remembered, so a later release away from the buttons finds no
        // pressed row.
        m_nPressed = 0;
        PressAuto(pan, tilt, haveDev ? &dev : nullptr, relay);
        return 0;
    }
    // Kept so the release and StopPTZ can tell what was started, even after the pointer has left
    // the button.
    m_nPressed = int(hit->id);
    // ONVIF cameras leave here without a command text. Their iris and focus buttons have no ONVIF
    // direction and carry on below.
    if (haveDev && dev.OnvifDev && hit->onvif != kNoOnvif) {
        PostOnvifMove(m_onvifCalls, dev, hit->onvif, pan, tilt);
        m_bMoving = 1;
        return 0;
    }
    std::string text;
    // The library, once loaded, builds the text from the button's name; otherwise the built-in
    // table builds it from the direction code.
    if (host->PtzLibraryLoaded())
        text = LibraryText(hit->libName, pan, tilt, kLibMissing);
    else
        text = PanelPressText(hit->code, pan, tilt);
    if (hit->pressLog)
        WriteLog(kLogInfo, hit->pressLog, text.c_str());
    else
        // text as the system gives it
        WriteLog(kLogInfo, "Action: PTZ %s, %s", hit->libName, text.c_str());
    m_bMoving = 1;
    Deliver(text, hit->code, pan, tilt, relay);
    return 0;
}

// Sends the stop that fits row b, which is the button under the pointer or, away from the buttons,
// the pressed one. dev is null when the pane has no device record, which leaves the text path.
void CPTZDlg::Release(const ButtonRow& b, int pan, int tilt, const DeviceInfo* dev, bool relay)
{
    IPtzHost* host = PtzHost();
    if (dev && dev->OnvifDev && b.onvif != kNoOnvif) {
        PostOnvifStop(m_onvifCalls, *dev, b.onvif >= kZoomTele);
        m_bMoving = 0;
        return;
    }
    std::string text;
    // The library knows a single "stop", while the built-in texts differ by group. Auto does not
    // get this far, since OnMousePTZ returns on its release and does not remember its press.
    if (host->PtzLibraryLoaded())
        text = LibraryText("stop", pan, tilt, kLibMissing);
    else
        text = StopText(b.group == Group::Direction  ? StopKind::Directions
                        : b.group == Group::Diagonal ? StopKind::Diagonals
                                                     : StopKind::Lens);
    if (b.releaseLog)
        WriteLog(kLogInfo, b.releaseLog, text.c_str());
    m_bMoving = 0;
    Deliver(text, kDirStop, pan, tilt, relay);
}

// Flips the auto pan: the stored state says whether this press starts or stops it. The new state
// goes back through the host because dev points to the caller's local copy. A pane without a
// device record keeps its state in the relay flag instead.
void CPTZDlg::PressAuto(int pan, int tilt, DeviceInfo* dev, bool relay)
{
    IPtzHost* host = PtzHost();
    const char* name;
    int code;
    if (dev) {
        if (dev->PtzAutoOn) {
            host->SetPtzAutoOn(dev->DevId, 0);
            if (dev->OnvifDev) {
                // The ONVIF auto pan is a plain move to the left, so the move stop ends it and not
                // the zoom stop.
                PostOnvifStop(m_onvifCalls, *dev, false);
                return;
            }
            name = "stop", code = kDirStop;
        } else {
            host->SetPtzAutoOn(dev->DevId, 1);
            if (dev->OnvifDev) {
                PostOnvifMove(m_onvifCalls, *dev, kOnvifLeft, pan, tilt);
                return;
            }
            name = "auto", code = kDirAuto;
        }
    } else {
        // The flag is read before it is flipped: an old value of 1 stores 0 and sends "stop", an
        // old value of 0 stores 1 and sends "auto".
        const int on = host->SelPaneRelayAutoPan();
        host->SetSelPaneRelayAutoPan(on ? 0 : 1);
        name = on ? "stop" : "auto";
        code = on ? kDirStop : kDirAuto;
    }
    const std::string text =
        host->PtzLibraryLoaded() ? LibraryText(name, pan, tilt, kLibMissing) : NamedMoveText(name, pan, tilt);
    // text as the system gives it
    WriteLog(kLogInfo, "Action: PTZ %s, %s", name, text.c_str());
    m_bMoving = 1;
    Deliver(text, code, pan, tilt, relay);
}

// Ends a running movement without needing a mouse position, and does nothing when m_bMoving is
// clear. With neither a device record nor a relay pane it returns with the flags unchanged, so a
// later call can still send the stop.
void CPTZDlg::StopPTZ()
{
    if (!m_bMoving)
        return;
    IPtzHost* host = PtzHost();
    DeviceInfo dev{};
    if (host->SelPaneDevInfo(&dev) != 0) {
        // A relay pane has no record: its parent server gets the stop code.
        if (host->SelPaneRelay(nullptr)) {
            host->SetRelayPtzDirection(kDirStop, 0, 0);
            m_bMoving = 0;
            m_nPressed = 0;
        }
        return;
    }
    if (dev.OnvifDev) {
        // No button row is at hand here, so the remembered id tells a zoom from a move.
        PostOnvifStop(m_onvifCalls, dev, m_nPressed == IDC_BTN_ZOOM_TELE || m_nPressed == IDC_BTN_ZOOM_WIDE);
        m_bMoving = 0;
        m_nPressed = 0;
        return;
    }
    const std::string text =
        host->PtzLibraryLoaded() ? LibraryText("stop", 0, 0, kLibMissing) : StopText(StopKind::StopPtz);
    host->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
    host->SetRelayPtzDirection(kDirStop, 0, 0);
    m_bMoving = 0;
    m_nPressed = 0;
}

// --- advanced functions --------------------------------------------------------------

void CPTZDlg::FillAdvancePtzCombo()
{
    // The position in this list is the command number given to AdvanceText and, plus one, to the
    // relay. An entry inserted in the middle would shift the commands after it.
    static const UINT kStrings[kAdvanceBaseCount] = {360, 361, 362, 363, 364, 365, 366, 367, 368, 369,
                                                     370, 371, 372, 373, 374, 375, 376, 377, 378, 379,
                                                     380, 381, 382, 389, 390, 391, 392, 393, 394, 395,
                                                     396, 397, 398, 399, 423, 424, 425, 1409, 1410, 1411};
    m_pComboAdvance->clear();
    for (UINT id : kStrings)
        m_pComboAdvance->addItem(QString::fromStdWString(LoadResStringW(id)));
    m_pComboAdvance->setCurrentIndex(0);
}

void CPTZDlg::AddLibraryAdvanceEntries()
{
    // Guards against adding the entries twice, and against adding them before the base list is
    // filled.
    if (m_pComboAdvance->count() != kAdvanceBaseCount)
        return;
    // "Assist", "Open", "Close"
    const std::wstring assist = LoadResStringW(1021), open = LoadResStringW(1022), close = LoadResStringW(1023);
    // Adds an open and a close entry for each number, so number n opens at kAdvanceBaseCount + 2 *
    // (n - 1). Number 3 takes offsets 4 and 5. AdvanceLibraryName receives these same indexes.
    for (int n = 1; n <= 9; ++n) {
        const std::wstring digit = std::to_wstring(n);
        m_pComboAdvance->addItem(QString::fromStdWString(assist + digit + open));
        m_pComboAdvance->addItem(QString::fromStdWString(assist + digit + close));
    }
}

void CPTZDlg::OnBnClickedBtnAdvancePtz()
{
    IPtzHost* host = PtzHost();
    const int i = m_pComboAdvance->currentIndex();
    std::string text;
    // Three kinds of entry: most base entries use the built-in text with or without the library,
    // 27 and 28 prefer the library when it is loaded, and those past the base list need it. No
    // selection (-1) ends in the last branch and sends nothing.
    if ((i >= 0 && i <= 26) || (i >= 29 && i < kAdvanceBaseCount)) {
        text = AdvanceText(i);
    } else if (i == 27 || i == 28) {
        // A library that is loaded but lacks its function is logged and the command dropped; the
        // built-in text serves only when no library is loaded.
        if (!host->PtzLibraryLoaded())
            text = AdvanceText(i);
        else if (!host->PtzLibraryFn()) {
            WriteLog(kLogInfo, "%s", kAdvLibMissing);
            return;
        } else
            text = LibraryText(i == 27 ? "AutoScan" : "stop", 0, 0, kAdvLibMissing);
    } else if (i >= kAdvanceBaseCount && i < kAdvanceLibCount) {
        if (!host->PtzLibraryLoaded()) {
            // text as the system gives it
            WriteLog(kLogInfo, "CPTZDlg::OnBnClickedBtnAdvancePtz(): g_pMainDlg->m_hPtzDllInst address is null.");
            return;
        }
        if (!host->PtzLibraryFn()) {
            WriteLog(kLogInfo, "%s", kAdvLibMissing);
            return;
        }
        text = LibraryText(AdvanceLibraryName(i).c_str(), 0, 0, kAdvLibMissing);
    } else {
        return;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "Action: advance ptz, PtzCmd=%s", text.c_str());
    host->SendPtzCmd(text.c_str(), PtzRefusalNote::MainWindowOnce);
    // The relay counts these functions from one, so entry 0 is sent as 1.
    if (host->SelPaneRelay(nullptr))
        host->SetRelayPtzAdvance(i + 1);
}

// --- presets ---------------------------------------------------------------------------

std::vector<std::string> CPTZDlg::EntryTexts() const
{
    std::vector<std::string> items;
    for (int i = 0; i < m_pComboEntries->count(); ++i)
        items.push_back(m_pComboEntries->itemText(i).toStdString());
    return items;
}

// The callers rely on these results: 0 for a plain number, 1 for a rule with "#" and "-" times, 2
// for the scan form with a digit second, and negative values for refused input. The check collects
// its log lines and they are written here.
int CPTZDlg::CheckPresetText(const std::string& text)
{
    std::vector<std::string> log;
    const int r = ptzpreset::CheckPresetText(text, PtzHost()->PtzLibraryLoaded(), EntryTexts(), &log);
    for (const std::string& line : log)
        WriteLog(kLogInfo, "%s", line.c_str());
    return r;
}

void CPTZDlg::OnBnClickedBtnCallPreset()
{
    IPtzHost* host = PtzHost();
    const std::string text = m_pComboPreset->currentText().toStdString();
    if (text.empty())
        return;
    RelayDevItem node{};
    // A relay pane's parent server gets the typed text as it is, before the local check.
    if (host->SelPaneRelay(&node)) {
        TS_SetPtzPreset(host->RelayLoginId(node), RelayName(node).c_str(), 0, RelayChannel(node), kOpPanelCall,
                        CallPresetText(Sender::Panel, text).c_str());
        // Remembered so that OnPtzResponse can select the same entry after refilling the combo.
        m_nPresetIndex = m_pComboPreset->currentIndex();
        return;
    }
    std::string cmd;
    const int check = CheckPresetText(text);
    if (check == 0) {
        // Only 1 to 255 pass; 0 or 256 brings up the message and sends nothing.
        const int n = ptzpreset::NumberOf(text);
        if (n < 1 || n > 255) {
            host->ShowMainMsg(388); // "Preset range from 1 to 255,please confirm!"
            return;
        }
        if (host->PtzLibraryLoaded())
            cmd = LibraryText("PreCall", 0, n, kLibMissing);
        else
            cmd = CallPresetText(Sender::Panel, text);
    } else if (check == 2) {
        // Splits a text such as "t3@act": the digit gives scan 3, the third character is skipped,
        // and "act" from position 3 on selects "ActScan". "stop" there selects "StopScan". Texts
        // beginning with "s" add points and cannot be called.
        const char f = text[0];
        const int d = text.size() > 1 ? text[1] - '0' : -1;
        const std::string action = text.size() > 3 ? text.substr(3) : std::string();
        if (f == 's' || d < 0 || d > 7 || (action != "act" && action != "stop")) {
            host->ShowMainMsg(384); // "Input incorrectly,please confirm!"
            return;
        }
        cmd = LibraryText(action == "act" ? "ActScan" : "StopScan", d, 0, kLibMissing);
    }
    // text as the system gives it
    WriteLog(kLogInfo, "Action: call preset number, PtzCmd=%s", cmd.c_str());
    host->SendPtzCmd(cmd.c_str(), PtzRefusalNote::MainWindowOnce);
    m_nPresetIndex = m_pComboPreset->currentIndex();
}

void CPTZDlg::OnBnClickedBtnAddPreset()
{
    IPtzHost* host = PtzHost();
    const std::string text = m_pEditAdd->text().toStdString();
    // Unlike the call row, the text is checked before the relay branch, so refused input does not
    // reach the parent server either.
    const int check = CheckPresetText(text);
    if (check == -1 || check == -2 || check == -3) {
        host->ShowMainMsg(check == -1 ? 384 : check == -2 ? 385 : 386);
        return;
    }
    RelayDevItem node{};
    if (host->SelPaneRelay(&node)) {
        TS_SetPtzPreset(host->RelayLoginId(node), RelayName(node).c_str(), 0, RelayChannel(node), kOpAdd, text.c_str());
        return;
    }
    std::string cmd;
    if (check == 0) {
        const int n = ptzpreset::NumberOf(text);
        if (n < 1 || n > 255) {
            host->ShowMainMsg(383); // "Input error, preset range is 1-255."
            return;
        }
        cmd = host->PtzLibraryLoaded() ? LibraryText("Preset", 0, n, kLibMissing) : SetPresetText(Sender::Panel, text);
    } else if (check == 1) {
        // Takes apart a text such as "s3#08:00-09:30". The "#" is at 2, so the number is the one
        // character after the prefix, "3"; the start time is the five characters from 3 and the
        // end time the five from 9. Without a prefix the number starts at 0 and the command is
        // "setpreset".
        const bool prefixed = text[0] == 's' || text[0] == 'o';
        const size_t hash = text.find('#'), dash = text.find('-');
        const std::string number = text.substr(prefixed ? 1 : 0, hash - (prefixed ? 1 : 0));
        const int n = ptzpreset::NumberOf(number);
        // The number between prefix and "#" must be all number and from 1 to 8.
        if (!ptzpreset::IsNumber(number) || n < 1 || n > 8) {
            host->ShowMainMsg(387); // "Rules point range from 1to 8,please confirm!"
            return;
        }
        const char* name = text[0] == 's' ? "SetOrbit" : text[0] == 'o' ? "SetScan" : "setpreset";
        cmd = TimedSetText(Sender::Panel, name, number, text.substr(hash + 1, 5), text.substr(dash + 1, 5));
    } else {
        // "sD@..." adds protocol scan points, "tD@..." sets the scan.
        const int d = text.size() > 1 ? text[1] - '0' : -1;
        if ((text[0] != 's' && text[0] != 't') || d < 0 || d > 7) {
            host->ShowMainMsg(384); // "Input incorrectly,please confirm!"
            return;
        }
        cmd = LibraryText(text[0] == 's' ? "AddScan" : "SetScan", d, 0, kLibMissing);
    }
    // text as the system gives it
    WriteLog(kLogInfo, "Action: set preset number, PtzCmd=%s", cmd.c_str());
    host->SendPtzCmd(cmd.c_str(), PtzRefusalNote::MainWindowOnce);
}

void CPTZDlg::OnBnClickedBtnDelPreset()
{
    IPtzHost* host = PtzHost();
    const std::string text = m_pComboEntries->currentText().toStdString();
    if (text.empty()) {
        // text as the system gives it
        WriteLog(kLogInfo, "CPTZDlg::OnBnClickedBtnDelPreset(): The delete preset number is empty.");
        return;
    }
    std::string cmd;
    // With the library loaded this row deletes scans only: the text needs an "@" and a digit from
    // 0 to 7 in second place. This is decided before the relay test, so a relay pane is treated
    // the same way.
    if (host->PtzLibraryLoaded()) {
        const int d = text.size() > 1 ? text[1] - '0' : -1;
        if (text.find('@') == std::string::npos || d < 0 || d > 7) {
            host->ShowMainMsg(384); // "Input incorrectly,please confirm!"
            return;
        }
        cmd = LibraryText("DelScan", d, 0, kLibMissing);
    } else {
        RelayDevItem node{};
        if (host->SelPaneRelay(&node)) {
            TS_SetPtzPreset(host->RelayLoginId(node), RelayName(node).c_str(), 0, RelayChannel(node), kOpDelete,
                            text.c_str());
            return;
        }
        // "s" and "o" mark rule entries, of which only the digit after the letter is sent: "s3..."
        // becomes "DelOrbit" with "3". A digit outside 1 to 8 ends the handler without a message.
        if (text[0] == 's' || text[0] == 'o') {
            const int n = text.size() > 1 ? text[1] - '0' : 0;
            if (n < 1 || n > 8)
                return;
            cmd = PanelDeleteText(text[0] == 's' ? "DelOrbit" : "DelScan", text.substr(1, 1));
        } else {
            // An entry without such a letter is sent whole as the preset to clear.
            cmd = PanelDeleteText("clearpreset", text);
        }
    }
    // text as the system gives it
    WriteLog(kLogInfo, "Action: delete preset, PtzCmd=%s", cmd.c_str());
    host->SendPtzCmd(cmd.c_str(), PtzRefusalNote::MainWindowOnce);
}

void CPTZDlg::ClearPresetCombos()
{
    // The combos and the edit field are made with the window, so before that there is nothing to
    // clear.
    if (!GetSafeHwnd())
        return;
    m_pComboPreset->clear();
    m_pComboPreset->setEditText(QString());
    m_pComboEntries->clear();
    m_pComboEntries->setEditText(QString());
    m_pEditAdd->clear();
}

void CPTZDlg::SetOnvifPresets(const std::list<std::string>& presets)
{
    // Replaces the presets alone; the homing, patrol and scan lists stay. Each name is copied into
    // the record's fixed field, and the page is redrawn only if its window exists.
    m_lists.presets.clear();
    for (const std::string& p : presets) {
        PTZPresetItem item;
        qelm::CopyZeroFilled(item.text, p);
        m_lists.presets.push_back(item);
    }
    if (m_pPresetPage && m_pPresetPage->GetSafeHwnd())
        m_pPresetPage->RefreshPresetList(m_lists.presets);
}

void CPTZDlg::RefreshPages()
{
    m_pPresetPage->RefreshPresetList(m_lists.presets);
    m_pHomingPage->RefreshScheduleList(m_lists.homing);
    m_pPatrolPage->RefreshScheduleList(m_lists.patrol);
    m_pScanPage->RefreshScheduleList(m_lists.scan);
}

// Takes ownership of both message parameters, so the sender must pass a source made with new and a
// text FreeText can release, and must not use them afterwards.
LRESULT CPTZDlg::OnPtzResponse(WPARAM wParam, LPARAM lParam)
{
    auto* who = reinterpret_cast<PtzAnswerSource*>(wParam);
    char* text = reinterpret_cast<char*>(lParam);
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZDlg: recv ptz response,begin parse...");
    // Parsing works on a copy: an answer that fails halfway leaves m_lists, the pages and the
    // combos as they were.
    ptzpreset::PresetLists lists = m_lists;
    if (ParsePtzResponse(text, lists) == 0) {
        m_lists = std::move(lists);
        RefreshPages();
        std::vector<std::string> presets, entries;
        ptzpreset::ComboItems(text, presets, entries);
        m_pComboPreset->clear();
        m_pComboEntries->clear();
        for (const std::string& p : presets)
            m_pComboPreset->addItem(QString::fromStdString(p));
        for (const std::string& e : entries)
            m_pComboEntries->addItem(QString::fromStdString(e));
        // Selects the entry called last if the new list still reaches that far. With index 4
        // remembered and three entries received, nothing is selected.
        m_pComboPreset->setCurrentIndex(m_nPresetIndex < m_pComboPreset->count() ? m_nPresetIndex : -1);
        m_pComboEntries->setCurrentIndex(m_pComboEntries->count() ? 0 : -1);
        // Comes before the clean-up below, as it still needs both the source and the text.
        ptzpanel::ForwardAnswer(who, text);
    }
    // Reached after a failed parse too, so neither parameter leaks.
    delete who;
    qelm::FreeText(text);
    return 0;
}
