/*
 * Builds the row of buttons above the video panes and turns each press into a call on a pane grid
 * or on the live view host. One static table gives the buttons their ids, images, tooltips and
 * places, and its index also addresses the arrays that remember what each button shows now.
 * Presses arrive through command ranges at one dispatcher, which tries the two layout maps first
 * and then a switch. Several bars can exist, told apart by their mode number, and they share the
 * display settings, while the main bar holds the broadcast flag that counts. CreateControls has to
 * run before the image, tooltip and visibility helpers have any effect, as they look the buttons
 * up by id.
 */
#include "liveview/video_toolbar_dlg.h"

#include "core/app_init.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/recover.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "liveview/live_view_host.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "media/control_wrappers.h"
#include "media/dlg_broadcast.h"
#include "media/rtsp_events.h"
#include "platform/paths.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <ctime>

// Each row is id, image, tooltip string and x. A zero image or tooltip means none is set at start,
// and a negative x leaves the button where CreateControls put it. Some rows share an x, such as
// 233 for the stream and TV wall buttons, so the two must not be shown together. A row's position
// is also its index in m_images and m_tooltips.
const CVideoToolbarDlg::ButtonDef CVideoToolbarDlg::kButtons[kButtonCount] = {
    {IDC_BTN_POINTER, 294, 314, 50},
    {IDC_BTN_MOVE, 293, 315, 77},
    {IDC_BTN_ZOOMIN, 292, 316, 104},
    {IDC_BTN_ZOOMOUT, 295, 317, 131},
    {IDC_SEP_1, 343, 0, 175},
    {IDC_BTN_FULLSCREEN, 188, 300, 200},
    {IDC_BTN_STREAM, 187, 301, 233},
    {IDC_BTN_TVWALL, 239, 310, 233},
    {IDC_BTN_CAPTURE, 175, 303, 266},
    {IDC_BTN_PANEL, 1409, 1423, 266},
    {IDC_BTN_TALK, 177, 304, 299},
    {IDC_BTN_SOUND, 176, 305, 332},
    {IDC_BTN_P1, 179, 0, 332},
    {IDC_BTN_BROADCAST, 967, 1083, 365},
    {IDC_BTN_P2, 1408, 0, 365},
    {IDC_BTN_RECORD, 276, 311, 398},
    {IDC_BTN_P4, 180, 0, 398},
    {IDC_BTN_PATROL, 240, 309, 431},
    {IDC_BTN_P9, 183, 0, 431},
    {IDC_BTN_ALARMACT, 230, 307, 464},
    {IDC_BTN_P16, 184, 0, 464},
    {IDC_BTN_FILL, 232, 308, 497},
    {IDC_BTN_P25, 185, 0, 497},
    {IDC_BTN_LOCK, 280, 313, 530},
    {IDC_BTN_P36, 186, 0, 530},
    {IDC_BTN_STOP, 178, 302, 563},
    {IDC_BTN_STOPPLAY, 208, 0, 563},
    {IDC_BTN_STOPALL, 208, 306, 596},
    {IDC_BTN_DEFAULTREC, 331, 318, 629},
    {IDC_SEP_2, 343, 0, 663},
    {IDC_BTN_1, 179, 0, 683},
    {IDC_BTN_4, 180, 0, 708},
    {IDC_BTN_6, 181, 0, 733},
    {IDC_BTN_8, 182, 0, 758},
    {IDC_BTN_9, 183, 0, 783},
    {IDC_BTN_10, 328, 0, 808},
    {IDC_BTN_13, 325, 0, 833},
    {IDC_BTN_16, 184, 0, 858},
    {IDC_BTN_25, 185, 0, 883},
    {IDC_BTN_36, 186, 0, 908},
    {IDC_BTN_49, 326, 0, 933},
    {IDC_BTN_64, 327, 0, 958},
    {IDC_BTN_FLIP, 0, 0, -1},
};

namespace {

// In order of pane count, 1 to 64, which is not the order of the ids: 1027 (8 panes) stands before
// 1026 (9 panes).
constexpr UINT kLayoutIds[12] = {1023, 1024, 1025, 1027, 1026, 1031, 1032, 1028, 1029, 1030, 1033, 1034};
constexpr UINT kZoomIds[4] = {1352, 1353, 1354, 1355};
// The template's place of the flip button, which nothing shows.
constexpr int kFlipX = 985;

// A linear search; the -1 for an unknown id must be tested before the result indexes m_images or
// m_tooltips.
int IndexOf(UINT id)
{
    for (int i = 0; i < CVideoToolbarDlg::kButtonCount; ++i)
        if (CVideoToolbarDlg::kButtons[i].id == id)
            return i;
    return -1;
}

// Strings of the refusals and the question.
constexpr UINT kStrNoRecordRight = 285;
constexpr UINT kStrStopAllAsk = 319;
constexpr UINT kStrTalkBusy = 443;
constexpr UINT kStrBroadcasting = 1079;
constexpr UINT kStrNoBroadcastMembers = 1081;
constexpr UINT kStrSoundOn = 1088;

// Without a main message box the refusal stays silent, and the caller returns just the same.
void ShowMainMsg(UINT stringId)
{
    if (CResMsgDlg* box = LiveViewHost()->MainMsgDlg())
        box->ShowMsgW(LoadResStringW(stringId).c_str(), CResMsgDlg::MODE_INFO);
}

// The grid selected last, else the main grid. The result can still be null, so callers test it.
CVideoManagerDlg* ActiveGrid()
{
    ILiveViewHost* host = LiveViewHost();
    if (CVideoManagerDlg* g = host->ActiveVideoMgr())
        return g;
    return host->MainGrid();
}

bool IsCloudLogin() { return g_DispInfoSetting.LoginType != 0; }

} // namespace

// The ranges take in whole runs of ids, also ones without an action, which the switch in
// OnCommandButton drops. 1505 lies outside them and has its own handler.
BEGIN_MESSAGE_MAP(CVideoToolbarDlg, CDialog)
    ON_COMMAND_RANGE(1017, 1034, &CVideoToolbarDlg::OnCommandButton)
    ON_COMMAND_RANGE(1281, 1289, &CVideoToolbarDlg::OnCommandButton)
    ON_COMMAND_RANGE(1352, 1355, &CVideoToolbarDlg::OnCommandButton)
    ON_COMMAND_RANGE(1374, 1389, &CVideoToolbarDlg::OnCommandButton)
    ON_COMMAND(1505, &CVideoToolbarDlg::OnStopPlaybackCommand)
END_MESSAGE_MAP()

CVideoToolbarDlg::CVideoToolbarDlg(CWnd* pParent, int mode) : CDialog(IDD, pParent), m_nMode(mode)
{
    SetChildStyle(true);
}

CVideoToolbarDlg::~CVideoToolbarDlg() = default;

// Zero means "not a layout button", and OnCommandButton relies on that to tell layout presses from
// the rest. An id added here also belongs in kLayoutIds, or it will not be hidden, shown or locked
// with the others.
int CVideoToolbarDlg::LayoutOfButton(UINT id)
{
    switch (id) {
    case 1023: return 1;
    case 1024: return 4;
    case 1025: return 6;
    case 1027: return 8;
    case 1026: return 9;
    case 1031: return 10;
    case 1032: return 13;
    case 1028: return 16;
    case 1029: return 25;
    case 1030: return 36;
    case 1033: return 49;
    case 1034: return 64;
    default: return 0;
    }
}

// The same convention for the playback players: 0 for an id that sets no player layout. The counts
// differ from the live grid's, with 2 but without 6 or 8.
int CVideoToolbarDlg::PlayerLayoutOfButton(UINT id)
{
    switch (id) {
    case 1380: return 1;
    case 1381: return 2;
    case 1382: return 4;
    case 1387: return 9;
    case 1388: return 16;
    case 1389: return 25;
    case 1386: return 36;
    default: return 0;
    }
}

// The buttons are children of the bar, so Qt deletes them with it. Each gets its control id at
// once, because the Show and Button calls further down find it by that id.
void CVideoToolbarDlg::CreateControls()
{
    resize(1000, 40);
    for (const ButtonDef& d : kButtons) {
        auto* b = new CGdipButton(this);
        qelm::SetControlId(b, d.id);
        b->setFocusPolicy(Qt::NoFocus);
        b->setGeometry(d.x >= 0 ? d.x : kFlipX, kButtonY, d.id == IDC_SEP_1 || d.id == IDC_SEP_2 ? 7 : kButtonSize,
                       kButtonSize);
    }
    // Hidden in the template.
    for (UINT id : {1285u, 1287u, 1380u, 1381u, 1382u, 1383u, 1386u, 1387u, 1388u, 1389u})
        Show(id, false);
    // The separators are buttons too, so they are disabled to take no clicks.
    for (UINT id : {UINT(IDC_SEP_1), UINT(IDC_SEP_2)})
        if (CGdipButton* b = Button(id))
            b->setEnabled(false);
}

// Null both for an id outside the table and for a control not yet created; the setters below turn
// either case into no action.
CGdipButton* CVideoToolbarDlg::Button(UINT id) const
{
    return IndexOf(id) >= 0 ? GetDlgItemT<CGdipButton>(id) : nullptr;
}

int CVideoToolbarDlg::ButtonImage(UINT id) const
{
    const int i = IndexOf(id);
    return i >= 0 ? m_images[i] : 0;
}

UINT CVideoToolbarDlg::ButtonTooltip(UINT id) const
{
    const int i = IndexOf(id);
    return i >= 0 ? m_tooltips[i] : 0;
}

// The number is stored only when the button exists and the image is positive, so ButtonImage
// reports the last image asked for on a real button.
void CVideoToolbarDlg::SetButtonImage(UINT id, int image)
{
    const int i = IndexOf(id);
    CGdipButton* b = Button(id);
    if (i < 0 || !b || image <= 0)
        return;
    m_images[i] = image;
    b->LoadImageResource(UINT(image), "PNG");
    b->setProperty("qelm2_image", image);
    b->update();
}

void CVideoToolbarDlg::SetButtonTooltip(UINT id, UINT stringId)
{
    const int i = IndexOf(id);
    CGdipButton* b = Button(id);
    if (i < 0 || !b || !stringId)
        return;
    m_tooltips[i] = stringId;
    b->SetTooltipTextW(LoadResStringW(stringId).c_str());
    b->setProperty("qelm2_tooltip", stringId);
    b->setProperty("qelm2_tooltip_text", QString::fromStdWString(LoadResStringW(stringId)));
}

void CVideoToolbarDlg::Show(UINT id, bool show)
{
    if (CGdipButton* b = Button(id))
        b->setVisible(show);
}

void CVideoToolbarDlg::MoveX(UINT id, int x)
{
    if (CGdipButton* b = Button(id))
        b->move(x, kButtonY);
}

int CVideoToolbarDlg::InitialFillImage() const { return g_DispInfoSetting.FilpMode ? 233 : 232; }

BOOL CVideoToolbarDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The generic pass comes first, as the fill image, the record button and the cloud packing
    // below override what the table set.
    for (const ButtonDef& d : kButtons) {
        if (d.image)
            SetButtonImage(d.id, d.image);
        if (d.tooltip)
            SetButtonTooltip(d.id, d.tooltip);
        if (d.x >= 0)
            MoveX(d.id, d.x);
    }
    SetButtonImage(IDC_BTN_FILL, InitialFillImage());

    // The last plan decides whether "record all" shows running.
    ILiveViewHost* host = LiveViewHost();
    // Each plan overwrites the result, so the last non-null one wins: plans on, then off, give 0.
    // An empty device list gives 0 whatever the plans say.
    int recordAll = 0;
    {
        qelm::CsLock lock(g_csDevList);
        for (const RecScheme* plan : g_lstRecSchemeInfo)
            if (plan)
                recordAll = plan->OnOff != 0 && !g_lstDevInfo.empty() ? 1 : 0;
    }
    // Only the bar with mode 0 passes the state to the host; the others just show it.
    if (m_nMode == 0)
        host->SetRecordAll(recordAll);
    SetButtonImage(IDC_BTN_DEFAULTREC, recordAll ? 330 : 331);
    SetButtonTooltip(IDC_BTN_DEFAULTREC, recordAll ? 332 : 318);

    // With two buttons hidden, the remaining eleven close the gap from x 233 in steps of 33, so
    // the last one lands at 233 + 10 * 33 = 563.
    if (IsCloudLogin()) {
        Show(IDC_BTN_STREAM, false);
        Show(IDC_BTN_BROADCAST, false);
        const UINT packed[] = {IDC_BTN_CAPTURE, IDC_BTN_TALK,    IDC_BTN_SOUND, IDC_BTN_RECORD,
                               IDC_BTN_PATROL,  IDC_BTN_ALARMACT, IDC_BTN_FILL,  IDC_BTN_LOCK,
                               IDC_BTN_STOP,    IDC_BTN_STOPALL, IDC_BTN_DEFAULTREC};
        int x = 233;
        for (UINT id : packed) {
            MoveX(id, x);
            x += 33;
        }
    }
    for (UINT id : {1387u, 1388u, 1389u, 1386u, 1505u})
        Show(id, false);
    if (g_nScreenWidth >= kClockMinScreenWidth)
        StartClock();
    return TRUE;
}

// Three states: the TV wall set, which ignores zoomOnly; the zoom tools alone, for zoomOnly or a
// page other than 0; and the full live set. Each branch both shows and hides, so that it works
// from whichever state was set before.
void CVideoToolbarDlg::SetButtonMode(int tvWallSet, int zoomOnly)
{
    if (tvWallSet) {
        for (UINT id : kLayoutIds)
            Show(id, false);
        for (UINT id : {1017u, 1018u, 1019u, 1020u, 1021u, 1022u, 1281u, 1282u, 1283u, 1286u, 1289u, 1288u})
            Show(id, false);
        for (UINT id : kZoomIds)
            Show(id, false);
        Show(IDC_SEP_1, false);
        Show(IDC_SEP_2, false);
        // Placed directly left of the TV wall button at 233. The full live set has to move it
        // back, which it does below for both login kinds.
        MoveX(IDC_BTN_PATROL, 200);
        Show(IDC_BTN_PATROL, true);
        Show(IDC_BTN_TVWALL, true);
        Show(IDC_BTN_BROADCAST, false);
    } else {
        Show(IDC_BTN_TVWALL, false);
        for (UINT id : kZoomIds)
            Show(id, true);
        if (g_nCurPage != 0 || zoomOnly) {
            for (UINT id : kLayoutIds)
                Show(id, false);
            for (UINT id : {1017u, 1018u, 1019u, 1020u, 1021u, 1022u, 1281u, 1282u, 1283u, 1286u, 1289u, 1288u,
                            1284u, 1374u})
                Show(id, false);
            Show(IDC_SEP_1, false);
            Show(IDC_SEP_2, false);
        } else {
            for (UINT id : kLayoutIds)
                Show(id, true);
            for (UINT id : {1018u, 1019u, 1020u, 1021u, 1022u, 1374u, 1281u, 1282u, 1283u, 1286u, 1289u, 1288u,
                            1017u, 1284u})
                Show(id, true);
            Show(IDC_SEP_1, true);
            Show(IDC_SEP_2, true);
            // Has to follow the loops above, which have just shown these buttons again. Talk is
            // hidden here as well, unlike in OnInitDialog, so ten buttons are packed and the last
            // stands at 530.
            if (IsCloudLogin()) {
                Show(IDC_BTN_STREAM, false);
                Show(IDC_BTN_TALK, false);
                Show(IDC_BTN_BROADCAST, false);
                const UINT packed[] = {IDC_BTN_CAPTURE, IDC_BTN_SOUND, IDC_BTN_RECORD, IDC_BTN_PATROL,
                                       IDC_BTN_ALARMACT, IDC_BTN_FILL, IDC_BTN_LOCK,   IDC_BTN_STOP,
                                       IDC_BTN_STOPALL, IDC_BTN_DEFAULTREC};
                int x = 233;
                for (UINT id : packed) {
                    MoveX(id, x);
                    x += 33;
                }
            } else {
                MoveX(IDC_BTN_PATROL, 431);
            }
        }
    }
    // Every mode change puts the patrol button back to its image from the table.
    SetButtonImage(IDC_BTN_PATROL, 240);
    // Hidden and shown again so that it repaints.
    if (isVisible()) {
        ShowWindow(SW_HIDE);
        ShowWindow(SW_SHOW);
    }
}

// Playback has its own compact row: the fill button goes to 233 and the second separator to 299.
// Turning it off moves both back to their table places, 497 and 663, but leaves the fill button's
// visibility alone.
void CVideoToolbarDlg::ShowPlaybackButtons(int show)
{
    if (show) {
        for (UINT id : {1380u, 1381u, 1382u, 1017u, 1383u})
            Show(id, true);
        MoveX(IDC_BTN_FILL, 233);
        Show(IDC_BTN_FILL, true);
        MoveX(IDC_SEP_2, 299);
        Show(IDC_SEP_1, true);
        Show(IDC_SEP_2, true);
    } else {
        for (UINT id : {1380u, 1381u, 1382u, 1017u, 1383u})
            Show(id, false);
        MoveX(IDC_BTN_FILL, 497);
        MoveX(IDC_SEP_2, 663);
        Show(IDC_SEP_1, false);
        Show(IDC_SEP_2, false);
    }
}

void CVideoToolbarDlg::ResizeForMainWindow(int maximised)
{
    // Scales a top of 52 in a 768 high layout. The product is taken before the integer division to
    // keep precision: a height of 1080 gives 56160 / 768 = 73, less 1, so 72.
    const int top = LiveViewHost()->LayoutHeight() * 52 / 768 - 1;
    const int right = maximised ? g_nScreenWidth - 8 : RestoredLayoutWidth() - 8;
    MoveWindow(10, top, right - 10, 40, TRUE);
    // Maximised on a screen narrower than the clock's minimum, neither branch runs and the clock
    // stays as it was.
    if (maximised && g_nScreenWidth >= kClockMinScreenWidth)
        StartClock();
    else if (!maximised)
        StopClock();
}

void CVideoToolbarDlg::EnableStreamButton(BOOL enable)
{
    if (CGdipButton* b = Button(IDC_BTN_STREAM))
        b->setEnabled(enable != FALSE);
}

// --- clock ---------------------------------------------------------------------

void CVideoToolbarDlg::StartClock()
{
    SetTimer(kTimerClock, 1000);
    m_bClockRunning = true;
    // Called at once, since ClockRect yields nothing while the text is empty and the first tick is
    // a second away.
    UpdateClock();
}

void CVideoToolbarDlg::StopClock()
{
    KillTimer(kTimerClock);
    m_bClockRunning = false;
    // The empty text together with the cleared flag makes ClockRect return an empty box, so the
    // repaint below removes the clock.
    m_strClock.clear();
    update();
}

void CVideoToolbarDlg::UpdateClock()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    m_strClock = text;
    update();
}

void CVideoToolbarDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != kTimerClock) {
        CDialog::OnTimer(nIDEvent);
        return;
    }
    // A hidden bar keeps its old text; the first tick after it is shown brings it up to date.
    if (isVisible())
        UpdateClock();
}

void CVideoToolbarDlg::OnPaint()
{
    QPainter p(this);
    // Shared by all bars and loaded on the first paint only. A failed load is not tried again, and
    // the plain fill is used from then on.
    static QImage background;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        background.load(QString::fromStdString(qelm::MakePath("%s\\Images\\VideoTablebk.png", GetAppDir().c_str())));
    }
    if (!background.isNull())
        p.drawImage(rect(), background);
    else
        p.fillRect(rect(), QColor(0xF6, 0xF4, 0xF5));
    const QRect box = ClockRect();
    if (box.isEmpty())
        return;
    const QString text = QString::fromStdString(m_strClock);
    const COLORREF bk = m_bOwnDevList ? kClockBkOwnList : kClockBk;
    p.fillRect(box, QColor(GetRValue(bk), GetGValue(bk), GetBValue(bk)));
    p.setPen(Qt::black);
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
}

QRect CVideoToolbarDlg::ClockRect() const
{
    if (!m_bClockRunning || m_strClock.empty())
        return {};
    // Right-aligned to the parent's client width, as the toolbar spans it,
    // but kept on the bar.
    const QWidget* parent = parentWidget();
    const int W = parent ? parent->width() : width();
    const QFontMetrics fm(font());
    const int tw = fm.horizontalAdvance(QString::fromStdString(m_strClock));
    // With a parent 1912 wide and a text 120 wide, the box starts at 1912 - 120 - 35 = 1757 and is
    // 145 wide, so its last pixel is 1901, which just fits a bar of 1902.
    QRect box(W - tw - 35, 10, tw + 25, fm.height());
    if (box.right() >= width())
        box.moveRight(width() - 1);
    // A font too tall for the bar means no clock instead of a cut one.
    if (box.bottom() >= height())
        return {};
    // A screen just wide enough, or a wider font, leaves no room beside the
    // buttons: then no clock rather than one drawn under them.
    for (const QObject* o : children()) {
        // Tests isHidden, not isVisible, so a button counts as taking room even while the bar
        // itself is not on screen. Buttons hidden by the current mode do not count.
        const auto* w = qobject_cast<const QWidget*>(o);
        if (w && !w->isHidden() && w->geometry().intersects(box))
            return {};
    }
    // On a bar narrower than the box, the shift to the right edge above leaves a negative left,
    // and then no clock is drawn.
    return box.left() >= 0 ? box : QRect();
}

// --- input ---------------------------------------------------------------------

BOOL CVideoToolbarDlg::PreTranslateMessage(MSG* pMsg)
{
    ILiveViewHost* host = LiveViewHost();
    switch (pMsg->message) {
    case WM_KEYDOWN:
        // Swallowed here because a dialog's default handling takes Escape as cancel and Return as
        // OK, which would close the bar.
        if (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN || pMsg->wParam == VK_SPACE)
            return TRUE;
        break;
    case WM_MOUSEMOVE:
        // The flag limits the focus change to the first move after the mouse enters; OnMouseLeave
        // clears it for the next visit.
        if (!host->IsClosing() && !m_bHoverTracking) {
            m_bHoverTracking = 1;
            host->FocusMainWindow();
        }
        break;
    case WM_LBUTTONUP:
        // A PTZ move started elsewhere stops when the button comes up here.
        host->StopPTZ();
        break;
    default:
        break;
    }
    return CDialog::PreTranslateMessage(pMsg);
}

void CVideoToolbarDlg::OnMouseLeave()
{
    m_bHoverTracking = 0;
    CDialog::OnMouseLeave();
}

// --- commands ----------------------------------------------------------------------

void CVideoToolbarDlg::OnStopPlaybackCommand() { LiveViewHost()->SearchRecStopAllPlayback(); }

void CVideoToolbarDlg::OnCommandButton(UINT id)
{
    ILiveViewHost* host = LiveViewHost();
    // Both layout maps are asked before the switch, so an id they know never reaches it.
    if (LayoutOfButton(id)) {
        OnLayout(id);
        return;
    }
    if (const int players = PlayerLayoutOfButton(id)) {
        host->SearchRecSetPlayerLayout(players);
        return;
    }
    switch (id) {
    case IDC_BTN_PANEL: host->SearchRecToggleSearchPanel(); break;
    case IDC_BTN_FULLSCREEN: OnFullScreen(); break;
    case IDC_BTN_STREAM:
        if (CVideoManagerDlg* g = ActiveGrid())
            g->SwitchCifD1();
        break;
    case IDC_BTN_STOP:
        // Only a grid selected before: no fallback to the main grid.
        if (CVideoManagerDlg* g = host->ActiveVideoMgr())
            g->StopSelectedWatch();
        break;
    case IDC_BTN_CAPTURE:
        if (CVideoManagerDlg* g = ActiveGrid())
            g->SnapShot();
        break;
    case IDC_BTN_TALK: OnTalk(); break;
    case IDC_BTN_SOUND: OnSound(); break;
    case IDC_BTN_BROADCAST: OnBroadcast(); break;
    case IDC_BTN_STOPALL: OnStopAll(); break;
    // The image follows the state the host returns, not one kept here: nonzero shows 229, zero
    // shows 230.
    case IDC_BTN_ALARMACT: SetButtonImage(IDC_BTN_ALARMACT, host->ToggleAlarmLinkage() ? 229 : 230); break;
    case IDC_BTN_FILL: OnFillScreen(); break;
    case IDC_BTN_PATROL: OnPatrol(); break;
    case IDC_BTN_TVWALL: host->ShowTVWallLayoutDlg(); break;
    case IDC_BTN_RECORD:
        if (CVideoManagerDlg* g = ActiveGrid())
            g->ToggleManualRecord();
        break;
    case IDC_BTN_FLIP:
        if (CVideoManagerDlg* g = host->MainGrid())
            g->OnVideoFlip();
        break;
    case IDC_BTN_LOCK: OnLock(); break;
    case IDC_BTN_DEFAULTREC: OnBnClickedBtnDefaultRec(); break;
    case IDC_BTN_POINTER: OnZoomTool(0); break;
    case IDC_BTN_MOVE: OnZoomTool(3); break;
    case IDC_BTN_ZOOMIN: OnZoomTool(1); break;
    case IDC_BTN_ZOOMOUT: OnZoomTool(2); break;
    default: break;
    }
}

void CVideoToolbarDlg::OnLayout(UINT id)
{
    // Always the main grid, whichever grid was selected last.
    CVideoManagerDlg* grid = LiveViewHost()->MainGrid();
    if (!grid)
        return;
    grid->SetDisplayMode(LayoutOfButton(id), 0, 0);
    // Saved after the layout change, because SaveSurStatus writes the grid's current display mode
    // into each pane's entry and goes through only as many panes as that mode has. SaveRecoverInfo
    // comes last, once the list is rebuilt.
    grid->SaveSurStatus();
    SaveRecoverInfo();
}

void CVideoToolbarDlg::OnFullScreen()
{
    ILiveViewHost* host = LiveViewHost();
    // On page 0 a bar of mode 3 still goes to the playback page. On pages other than 0 and 1, bars
    // of other modes do nothing.
    if (g_nCurPage == 1 || m_nMode == 3)
        host->SearchRecSwitchFullScreen();
    else if (g_nCurPage == 0)
        if (CVideoManagerDlg* g = host->MainGrid())
            g->SwitchFullScreen();
}

void CVideoToolbarDlg::OnTalk()
{
    ILiveViewHost* host = LiveViewHost();
    CVideoToolbarDlg* main = host->MainToolbar();
    // The main bar's flag decides, whichever bar was pressed; a bar's own flag serves only when
    // there is no main bar.
    if ((main ? main : this)->m_bBroadcasting) {
        ShowMainMsg(kStrBroadcasting);
        return;
    }
    CVideoManagerDlg* mainGrid = host->MainGrid();
    // Stands before the busy test, so that a press can end the main grid's own talk.
    if (mainGrid && mainGrid->IsTalkOn()) {
        mainGrid->OnSpeak();
        return;
    }
    // Comes before the busy test, so a refused talk also leaves the sound off.
    host->StopAllSound();
    if (host->CheckTalkBusy()) {
        ShowMainMsg(kStrTalkBusy);
        return;
    }
    if (CVideoManagerDlg* g = ActiveGrid())
        g->OnSpeak();
}

void CVideoToolbarDlg::OnSound()
{
    ILiveViewHost* host = LiveViewHost();
    CVideoToolbarDlg* main = host->MainToolbar();
    if ((main ? main : this)->m_bBroadcasting) {
        ShowMainMsg(kStrBroadcasting);
        return;
    }
    if (host->CheckTalkBusy()) {
        ShowMainMsg(kStrTalkBusy);
        return;
    }
    // Any sound on anywhere: this press only switches it all off.
    if (host->StopAllSound() == 0) {
        host->SetSoundButtonImage(kImgSoundOff);
        return;
    }
    // Reached only when StopAllSound returned nonzero, so a second press is needed to move the
    // sound from one pane to another.
    if (CVideoManagerDlg* g = ActiveGrid())
        g->OnSound();
}

void CVideoToolbarDlg::OnStopAll()
{
    ILiveViewHost* host = LiveViewHost();
    // Looks for one pane in use and stops at the first, so that the question is not asked over
    // empty grids.
    bool found = false;
    if (CVideoManagerDlg* g = host->MainGrid())
        for (int i = 0; i < CVideoManagerDlg::kPaneCount && !found; ++i)
            if (CVideoWnd* pane = g->GetPane(i))
                found = pane->IsWatching() || pane->IsRelayOn();
    if (!found)
        for (CVideoManagerDlg* g : host->ExtGrids())
            for (int i = 0; g && i < CVideoManagerDlg::kPaneCount && !found; ++i)
                if (CVideoWnd* pane = g->GetPane(i))
                    found = pane->IsWatching() != 0; // relay video there does not count
    if (!found)
        return;
    // This only asks. The stopping itself is in OnStopAllConfirmed, so without a message box
    // nothing is stopped.
    if (CResMsgDlg* box = host->MainMsgDlg())
        box->ShowMsgW(LoadResStringW(kStrStopAllAsk).c_str(), CResMsgDlg::MODE_STOP_ALL_VIDEO);
}

void CVideoToolbarDlg::OnStopAllConfirmed()
{
    ILiveViewHost* host = LiveViewHost();
    if (CVideoManagerDlg* g = host->MainGrid()) {
        g->RemoveAllWatch();
        // With no pane watching any more, this drops the grid's finished entries and adds none.
        // Entries still pending from the last session stay in the list.
        g->SaveSurStatus();
    }
    for (CVideoManagerDlg* g : host->ExtGrids())
        if (g) {
            g->RemoveAllWatch();
            g->SaveSurStatus();
        }
    // Written once, after the main and the extra grids have all updated the shared list.
    SaveRecoverInfo();
    SetButtonImage(IDC_BTN_SOUND, kImgSoundOff);
    SetButtonImage(IDC_BTN_TALK, kImgTalkOff);
}

void CVideoToolbarDlg::OnBroadcast()
{
    ILiveViewHost* host = LiveViewHost();
    CVideoManagerDlg* mainGrid = host->MainGrid();
    // This refusal and the next stand before the stop branch, so they apply to a stopping press as
    // well.
    if (host->CheckTalkBusy() || host->AlarmActTalkOn()) {
        ShowMainMsg(kStrTalkBusy);
        return;
    }
    if ((mainGrid && mainGrid->IsSoundOn()) || host->AlarmActSoundOn()) {
        ShowMainMsg(kStrSoundOn);
        return;
    }
    CDlgBroadcast* page = host->BroadcastPage();
    // Without a page the format is G711: 8000 Hz and one channel. AAC gives 16000 Hz and two
    // channels. Both use 16 bits.
    const int codec = page ? page->GetAudioFormat() : CDlgBroadcast::kFormatG711;
    const int rate = codec == CDlgBroadcast::kFormatAAC ? 16000 : 8000;
    const int channels = codec == CDlgBroadcast::kFormatAAC ? 2 : 1;
    CAuxPtzCtrl* ctrl = g_pAuxPtzCtrl;
    // The main bar's flag is the one the page and the close clear.
    CVideoToolbarDlg* main = host->MainToolbar();
    if ((main ? main : this)->m_bBroadcasting != 0) {
        // Made on the stopping press too: the component expects it. A stop
        // needs no members: the page may have been saved empty meanwhile.
        if (ctrl)
            ctrl->StartBroadcast(codec, rate, 16, channels);
        StopBroadcast();
        return;
    }
    // Asked only for a start, as the stop branch has already returned.
    if (!page || page->GetMembers().empty()) {
        ShowMainMsg(kStrNoBroadcastMembers);
        return;
    }
    const std::vector<BroadcastMember> members = page->GetMembers();
    if (ctrl)
        ctrl->StartBroadcast(codec, rate, 16, channels);
    {
        // Held over the whole loop, because each d points to a shared device record that is read
        // and written here.
        qelm::CsLock lock(g_csDevList);
        for (const BroadcastMember& m : members) {
            DeviceInfo* d = CDlgBroadcast::FindMemberRecord(m);
            // A member that is not found, is offline or has no control is passed over without a
            // message, and the broadcast goes on with the rest.
            if (d && d->Online != 0 && d->pAuxPtzCtrl) {
                d->pAuxPtzCtrl->AddBroadcastDevice(d->AuxPtzId);
                d->BroadcastState = 1;
            }
        }
    }
    SetBroadcasting(1);
}

void CVideoToolbarDlg::StopBroadcast()
{
    EndBroadcast(g_pAuxPtzCtrl);
    SetBroadcasting(0);
}

// Writes the flag to this bar and to the main one, so that the tests in OnTalk, OnSound and
// OnBroadcast agree from either. The image changes on the main bar only, or on this one if there
// is none.
void CVideoToolbarDlg::SetBroadcasting(int on)
{
    m_bBroadcasting = on;
    CVideoToolbarDlg* main = LiveViewHost()->MainToolbar();
    if (main && main != this)
        main->m_bBroadcasting = on;
    (main ? main : this)->SetButtonImage(IDC_BTN_BROADCAST, on ? kImgBroadcastOn : kImgBroadcastIdle);
}

void CVideoToolbarDlg::OnFillScreen()
{
    ILiveViewHost* host = LiveViewHost();
    // Any nonzero value becomes 0, so the setting is 0 or 1 from here on. It is changed before the
    // host is told to apply it.
    g_DispInfoSetting.FilpMode = g_DispInfoSetting.FilpMode ? 0 : 1;
    const int flag = g_DispInfoSetting.FilpMode;
    host->ApplyFullDisplay();
    if (host->HasSearchRecPage())
        host->SearchRecSetStretchMode(flag, true);
    // This bar may also be one of the first two; setting the same image twice does no harm.
    for (CVideoToolbarDlg* bar : {host->MainToolbar(), host->SearchRecToolbar(), this})
        if (bar)
            bar->SetButtonImage(IDC_BTN_FILL, flag ? 233 : 232);
    if (g_nCurPage == 1)
        host->SearchRecSetStretchMode(flag, false);
}

void CVideoToolbarDlg::OnPatrol()
{
    ILiveViewHost* host = LiveViewHost();
    // A bar of mode 1 patrols the TV wall only while the wall is on an extra monitor. Otherwise
    // just the bar of mode 0 acts, and the current page decides between grid and wall.
    if (host->TVWallOnExtMonitor() && m_nMode == 1) {
        host->TVWallPatrol();
        return;
    }
    if (m_nMode != 0)
        return;
    if (g_nCurPage == 0) {
        if (CVideoManagerDlg* g = ActiveGrid())
            g->TogglePatrol();
    } else if (g_nCurPage == 4) {
        host->TVWallPatrol();
    }
}

void CVideoToolbarDlg::OnLock()
{
    ILiveViewHost* host = LiveViewHost();
    // A cancelled unlock leaves everything locked.
    if (m_bLocked && !host->VerifyUnlockLogin())
        return;
    // Taken from the state before the change: a locked bar gives TRUE, so this press enables
    // everything.
    const BOOL enable = m_bLocked ? TRUE : FALSE;
    if (CVideoManagerDlg* g = host->MainGrid())
        g->EnableWindow(enable);
    for (CVideoManagerDlg* g : host->ExtGrids())
        if (g)
            g->EnableWindow(enable);
    host->EnableLockedWindows(enable != FALSE);
    for (UINT id : kLayoutIds)
        if (CGdipButton* b = Button(id))
            b->setEnabled(enable);
    for (UINT id : kZoomIds)
        if (CGdipButton* b = Button(id))
            b->setEnabled(enable);
    // Not the whole set that SetButtonMode handles: 1282 and 1288 are left out and keep working
    // while the rest is locked.
    for (UINT id : {1017u, 1018u, 1019u, 1020u, 1021u, 1022u, 1281u, 1283u, 1286u, 1374u, 1284u, 1289u})
        if (CGdipButton* b = Button(id))
            b->setEnabled(enable);
    // Has to come after the loop above, which on unlocking would otherwise leave these two enabled
    // for a cloud login.
    if (IsCloudLogin())
        for (UINT id : {1374u, 1021u})
            if (CGdipButton* b = Button(id))
                b->setEnabled(false);
    SetButtonImage(IDC_BTN_LOCK, m_bLocked ? 280 : 279);
    // Flipped last, since the enable value and the image choice above both read the old state.
    m_bLocked = m_bLocked ? 0 : 1;
}

// The mode numbers come from OnCommandButton: 0 pointer, 1 zoom in, 2 zoom out, 3 move. The map
// takes the mode alone; elsewhere live view and playback both get it, so the tool stays the same
// when the page changes.
void CVideoToolbarDlg::OnZoomTool(int mode)
{
    ILiveViewHost* host = LiveViewHost();
    if (m_nMode == 2 || g_nCurPage == 5) {
        host->MapSetZoomMode(mode);
        return;
    }
    host->SetDigitalZoomMode(mode);
    host->SearchRecSetMouseMode(mode);
}

void CVideoToolbarDlg::OnBnClickedBtnDefaultRec()
{
    ILiveViewHost* host = LiveViewHost();
    // Tested before anything is logged or changed. The button's image is not touched in this
    // method, whether the press is refused or carried out.
    if (!host->HasRecordRight()) {
        ShowMainMsg(kStrNoRecordRight);
        return;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoToolbarDlg::OnBnClickedBtnDefaultRec(): Begin...");
    host->OnDefaultRec();
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoToolbarDlg::OnBnClickedBtnDefaultRec(): End.");
}
