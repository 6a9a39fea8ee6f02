// CVideoManagerDlg: panes, layouts, selection, zoom, full screen and keys.
#include "liveview/video_manager_dlg.h"

#include "core/app_init.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "liveview/live_view_host.h"
#include "liveview/pane_sink_targets.h"
#include "liveview/video_wnd_coord.h"
#include "platform/message.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QThread>
#include <QWindow>

// Shows a fixed set of panes that are created once and then moved, shown or hidden as the picture
// changes. SetDisplayMode arranges them in a layout; zooming shows one pane alone and remembers
// its place, and full screen turns the grid into a top-level window and lays it out again. These
// paths share the selected index, the shown count and the zoom and full-screen flags, from which a
// double-click picks its next step. The window holds itself to m_rcCurrent, so that rectangle has
// to be set before a move. The patrol timer starts after the panes exist and stops before they go.
BEGIN_MESSAGE_MAP(CVideoManagerDlg, CDialog)
    ON_MESSAGE(WM_GRID_PTZ_CMD, &CVideoManagerDlg::OnGridPtzCmd)
END_MESSAGE_MAP()

CVideoManagerDlg::CVideoManagerDlg(int left, int top, int right, int bottom, CWnd* pParent, int popup)
    : CDialog(IDD, pParent), m_rcNormal(left, top, right, bottom), m_rcCurrent(left, top, right, bottom),
      m_bPopup(popup), m_pParent(pParent)
{
    // A popup, or a grid without a parent, is not a child window; the popup gets its frameless
    // flags in OnInitDialog.
    SetChildStyle(popup == 0 && pParent != nullptr);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    setPalette(pal);
}

CVideoManagerDlg::~CVideoManagerDlg()
{
    // Before anything a pass reads goes away; it waits for a running pass.
    StopPatrolTimer();
    // The loop variable refers to the array slot itself, so clearing it makes GetPane return null
    // for a deleted pane while the later ones are still being stopped.
    for (CVideoWnd*& pane : m_pVideoWnd) {
        if (!pane)
            continue;
        pane->StopWatch(1);
        delete pane;
        pane = nullptr;
    }
    if (m_pMsgDlg) {
        m_pMsgDlg->DestroyWindow();
        delete m_pMsgDlg;
        m_pMsgDlg = nullptr;
    }
}

void RegisterPanePicturesRequest(); // pane_pictures.cpp

// A second call does not double anything: the message dialog and each pane are created only where
// the pointer is still null.
BOOL CVideoManagerDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    RegisterLiveViewSinkTargets();
    RegisterPanePicturesRequest();
    if (m_bPopup)
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg();
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    MoveWindow(m_rcCurrent, TRUE);
    for (int i = 0; i < kPaneCount; ++i) {
        if (m_pVideoWnd[i])
            continue;
        auto* pane = new CVideoWnd(this, 0, 0);
        pane->Create(CVideoWnd::IDD, this);
        pane->SetWndIndex(i);
        pane->ShowWindow(SW_HIDE);
        m_pVideoWnd[i] = pane;
    }
    SetDisplayMode(g_DispInfoSetting.DefDisplayMode, 0, 0);
    StartPatrolTimer();
    // Set last: until now ApplyLayout skipped OnLayoutApplied, and SnapBack let the window move
    // freely.
    m_bInitialised = 1;
    return TRUE;
}

// Null for an index outside the grid and for a pane not created yet, so callers test the result.
CVideoWnd* CVideoManagerDlg::GetPane(int index) const
{
    return index >= 0 && index < kPaneCount ? m_pVideoWnd[index] : nullptr;
}

void CVideoManagerDlg::SetDisplayMode(int mode, int full, int force)
{
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoManagerDlg: display mode. mode=%d", mode);
    if (CVideoWndCoord::IsLayout(mode))
        ApplyLayout(mode, full, force);
    // Stored after ApplyLayout, which compares the new layout with the mode before this call.
    m_nDisplayMode = mode;
}

void CVideoManagerDlg::ApplyLayout(int n, int full, int force)
{
    // Applying the same layout again is skipped unless a zoom has to be undone, SwitchFullScreen
    // is under way or the caller forces it, as after a change of size. On this return the full
    // argument has no effect.
    if (m_nDisplayMode == n && !m_bLayoutInProgress && !m_bZoomed && !force)
        return;
    m_bFullScreen = full ? 1 : 0;
    // The mark is taken off before the loop below, which may change m_nSelected.
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(0);
    CRect rc;
    GetClientRect(&rc);
    const CVideoWndCoord coord(rc.left, rc.top, rc.right, rc.bottom, static_cast<uint32_t>(n));
    if (n == 13 || n == 16)
        for (CVideoWnd* pane : m_pVideoWnd)
            if (pane)
                pane->ShowWindow(SW_HIDE);
    for (int i = 0; i < kPaneCount; ++i) {
        CVideoWnd* pane = m_pVideoWnd[i];
        if (!pane)
            continue;
        CVideoWndCoord::Cell c{};
        if (i < n && coord.GetCell(i, &c)) {
            pane->m_bInLayout = 1;
            pane->MoveVideoWnd(c.x, c.y, c.w, c.h);
            // Layout 1 shows only the selected pane, wherever it is.
            if (n != 1)
                pane->ShowWindow(SW_SHOW);
        } else {
            pane->m_bInLayout = 0;
            pane->ShowWindow(SW_HIDE);
        }
        // A selection outside the new layout falls back to pane 0: with pane 6 selected and n = 4,
        // 6 > 3 resets it. Layout 1 is exempt because it can show any pane.
        if (n != 1 && m_nSelected > n - 1)
            m_nSelected = 0;
    }
    if (n == 1) {
        // The one pane shown is the selected one, in the only cell.
        CVideoWndCoord::Cell c{};
        coord.GetCell(0, &c);
        // The loop above gave the single cell to pane 0. With pane 5 selected, pane 0 leaves the
        // layout here and pane 5 takes the cell.
        for (int i = 0; i < kPaneCount; ++i)
            if (m_pVideoWnd[i] && i != m_nSelected) {
                m_pVideoWnd[i]->m_bInLayout = 0;
                m_pVideoWnd[i]->ShowWindow(SW_HIDE);
            }
        if (CVideoWnd* sel = GetPane(m_nSelected)) {
            sel->m_bInLayout = 1;
            sel->MoveVideoWnd(c.x, c.y, c.w, c.h);
            sel->ShowWindow(SW_SHOW);
        }
    }
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(1);
    const int before = m_nShownCount;
    m_nShownCount = n;
    m_bZoomed = 0;
    // With a single pane there is nothing to zoom, so a double-click in full screen leaves it
    // instead.
    m_bDblClkLeavesFull = n == 1 ? 1 : 0;
    if (m_bInitialised)
        OnLayoutApplied(n, before);
}

// An index outside the grid is ignored. The sound is dealt with first, while m_nSelected still
// names the old pane.
void CVideoManagerDlg::SelectWnd(int index)
{
    if (index < 0 || index >= kPaneCount)
        return;
    if (index != m_nSelected && m_bSoundOn) {
        OnSound();
        // text as the system gives it
        WriteLog(kLogInfo, "Change the video sound. close=%d, open=%d", m_nSelected, index);
    }
    if (CVideoWnd* old = GetPane(m_nSelected))
        old->SetSelected(0);
    m_nSelected = index;
    if (CVideoWnd* pane = GetPane(index))
        pane->SetSelected(1);
    LiveViewHost()->SetActiveVideoMgr(this);
}

void CVideoManagerDlg::OnWndMouseMsg(MSG* pMsg, int index)
{
    if (!pMsg || index < 0 || index >= kPaneCount)
        return;
    CVideoWnd* pane = m_pVideoWnd[index];
    if (!pane)
        return;
    switch (pMsg->message) {
    case WM_LBUTTONDOWN:
    // Either button selects the pane, and the host's buttons and device tree are then brought in
    // line with it.
    case WM_RBUTTONDOWN: {
        if (CVideoWnd* sel = GetPane(m_nSelected))
            sel->SetSelected(0);
        if (index != m_nSelected && m_bSoundOn) {
            const int old = m_nSelected;
            // OnSound runs twice, once with the old pane selected and once with the new one, so
            // the assignment has to stay between the calls.
            OnSound();
            m_nSelected = index;
            LiveViewHost()->SetActiveVideoMgr(this);
            OnSound();
            // text as the system gives it
            WriteLog(kLogInfo, "Change the video sound. close=%d, open=%d", old, index);
        }
        m_nSelected = index;
        LiveViewHost()->SetActiveVideoMgr(this);
        ILiveViewHost* host = LiveViewHost();
        host->SetTalkButtonImage(pane->IsTalkOn() ? kImgTalkOn : kImgTalkOff);
        if (pane->IsManualRecord())
            host->SetRecordButton(kImgRecordOn, kStrRecordStop);
        else
            host->SetRecordButton(kImgRecordOff, kStrRecordStart);
        host->SetPatrolButtonImage(IsPatrolActive(index) ? kImgPatrolOn : kImgPatrolOff);
        pane->SetSelected(1);
        if (pane->IsWatching())
            host->SelectDevTreeDevice(&pane->DevCopy());
        else if (pane->IsRelayOn())
            host->SelectDevTreeVssChannel(&pane->RelayCopy());
        pane->setFocus();
        break;
    }
    case WM_LBUTTONDBLCLK:
        // In a window with nine panes, the first double-click shows the pane alone and the second
        // brings the nine back. With one pane shown, the first enters full screen and the second
        // leaves it. In full screen with several panes, double-clicks zoom and restore.
        if (m_bFullScreen) {
            if (m_bDblClkLeavesFull) {
                m_bDblClkLeavesFull = 0;
                SwitchFullScreen();
            } else if (m_bZoomInFullScreen) {
                RestoreZoomWnd();
            } else {
                ZoomWnd(index);
            }
        } else if (m_nShownCount == 1 && !m_bZoomed) {
            SwitchFullScreen();
            // Set after the switch, because ApplyLayout writes this flag on the way.
            m_bDblClkLeavesFull = 1;
        } else if (!m_bZoomed) {
            const int before = m_nShownCount;
            m_bZoomed = 1;
            ShowPaneAlone(index);
            OnPaneZoomed(index, before);
        } else {
            ShowLayoutAgain(m_bZoomed);
            OnZoomEnded(m_nSelected);
        }
        break;
    default:
        break;
    }
}

// The zoom used in full screen; it has its own flag, while the zoom in the window uses m_bZoomed.
// Both keep the pane's place in m_rcZoom.
void CVideoManagerDlg::ZoomWnd(int index)
{
    if (!GetPane(index))
        return;
    // Read before ShowPaneAlone sets the count to 1, so that OnPaneZoomed learns how many panes
    // were shown.
    const int before = m_nShownCount;
    m_bZoomInFullScreen = 1;
    ShowPaneAlone(index);
    OnPaneZoomed(index, before);
}

// Selects the pane and shows it alone over the whole grid; its place is kept
// in m_rcZoom for the way back.
void CVideoManagerDlg::ShowPaneAlone(int index)
{
    // Callers must have checked that this pane exists, since it is used below without a test.
    CVideoWnd* pane = GetPane(index);
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(0);
    m_nSelected = index;
    LiveViewHost()->SetActiveVideoMgr(this);
    // Hiding leaves m_bInLayout alone; ShowLayoutAgain relies on it to know which panes to bring
    // back.
    for (CVideoWnd* p : m_pVideoWnd)
        if (p)
            p->ShowWindow(SW_HIDE);
    // Has to come before the move, or the size of the whole grid would be kept as the pane's
    // place.
    pane->GetWndPos(&m_rcZoom);
    CRect rc;
    GetClientRect(&rc);
    CVideoWndCoord::Cell c{};
    CVideoWndCoord(rc.left, rc.top, rc.right, rc.bottom, 1).GetCell(0, &c);
    pane->MoveVideoWnd(c.x, c.y, c.w, c.h);
    pane->ShowWindow(SW_SHOW);
    pane->SetSelected(1);
    m_nShownCount = 1;
}

void CVideoManagerDlg::RestoreZoomWnd()
{
    ShowLayoutAgain(m_bZoomInFullScreen);
    OnZoomEnded(m_nSelected);
}

// Undoes ShowPaneAlone when zoomed is set (and clears it), then shows the
// layout's panes again with the selection.
void CVideoManagerDlg::ShowLayoutAgain(int& zoomed)
{
    if (zoomed) {
        zoomed = 0;
        // The pane to put back is found through the selection, so m_nSelected must still be the
        // zoomed pane.
        if (CVideoWnd* sel = GetPane(m_nSelected)) {
            sel->SetSelected(0);
            sel->MoveVideoWnd(m_rcZoom.left, m_rcZoom.top, m_rcZoom.Width(), m_rcZoom.Height());
        }
    }
    // The zoom had set the count to 1, so it is counted again from the panes that belong to the
    // layout.
    m_nShownCount = 0;
    for (CVideoWnd* p : m_pVideoWnd)
        if (p && p->m_bInLayout) {
            p->ShowWindow(SW_SHOW);
            ++m_nShownCount;
        }
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(1);
}

int CVideoManagerDlg::SwitchFullScreen()
{
    // Gets ApplyLayout past its early return, as the mode usually stays the same while the size
    // changes. ApplyLayout also updates m_bFullScreen, which is why the direction is worked out
    // beforehand.
    m_bLayoutInProgress = 1;
    const bool entering = !m_bFullScreen;
    if (!entering) {
        m_rcCurrent = m_rcNormal;
        // Back into the saved parent before the move, so the rectangle is
        // read in the parent's coordinates again.
        if (m_bHasSavedParent) {
            setParent(m_pSavedParent, m_pSavedParent ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint);
            m_bHasSavedParent = false;
        }
        MoveWindow(m_rcCurrent, TRUE);
    } else {
        // Set before the move, because SnapBack would otherwise return the window to its old
        // rectangle.
        m_rcCurrent = CRect(0, 0, g_nScreenWidth, g_nScreenHeight);
        m_pSavedParent = parentWidget();
        // A flag of its own is needed, since a null saved parent is valid: the grid was then a
        // top-level window already.
        m_bHasSavedParent = true;
        setParent(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        MoveWindow(m_rcCurrent, TRUE);
    }
    // A zoomed pane stays alone across the switch, as layout 1.
    SetDisplayMode(m_bZoomed ? 1 : m_nDisplayMode, entering ? 1 : 0, 0);
    if (CWnd* main = CWnd::FromHandle(LiveViewHost()->MainWnd()))
        main->SetFocus();
    m_bLayoutInProgress = 0;
    // Qt hides a widget when setParent is called, so it has to be shown again.
    show();
    if (entering)
        raise();
    return 0;
}

void CVideoManagerDlg::OnEscKey(MSG* pMsg)
{
    if (pMsg && pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE && m_bFullScreen) {
        SwitchFullScreen();
        if (CWnd* main = CWnd::FromHandle(LiveViewHost()->MainWnd()))
            main->SetFocus();
    }
}

BOOL CVideoManagerDlg::PreTranslateMessage(MSG* pMsg)
{
    // Escape and Enter end here even outside full screen, so the base class does not get to handle
    // them.
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE) {
        OnEscKey(pMsg);
        return TRUE;
    }
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN)
        return TRUE;
    // Alt+F4 is a key message; posted messages share the numbers (device
    // handles, heap texts) and must reach their handlers.
    const bool key = pMsg->message == WM_KEYDOWN || pMsg->message == WM_SYSKEYDOWN || pMsg->message == WM_KEYUP ||
                     pMsg->message == WM_SYSKEYUP;
    // Bit 29 of lParam tells that Alt was down in a key message; Qt's modifiers are asked as well.
    if (key && pMsg->wParam == VK_F4 &&
        ((pMsg->lParam & (LPARAM(1) << 29)) || (QApplication::keyboardModifiers() & Qt::AltModifier)))
        return TRUE;
    // The window is compared so that one grid does not take a step meant for another.
    if (pMsg->message == WM_PATROL_STEP && pMsg->hwnd == m_hWnd) {
        char* name = reinterpret_cast<char*>(pMsg->lParam);
        // The message owns the text, which must be a new[] array of at least 256 chars. Clearing
        // lParam keeps the freed pointer from being used if the message is looked at again.
        pMsg->lParam = 0;
        if (name) {
            name[255] = 0;
            OnPatrolWatch(int(pMsg->wParam), name);
        }
        delete[] name;
        return TRUE;
    }
    return CDialog::PreTranslateMessage(pMsg);
}

// Undoes a move or resize that did not come through m_rcCurrent. MoveWindow can bring OnMove and
// OnSize back here, and m_bSnapping stops that from recursing.
void CVideoManagerDlg::SnapBack()
{
    if (!m_bInitialised || m_bSnapping)
        return;
    const QRect want(m_rcCurrent.left, m_rcCurrent.top, m_rcCurrent.Width(), m_rcCurrent.Height());
    if (geometry() == want)
        return;
    m_bSnapping = true;
    MoveWindow(m_rcCurrent, TRUE);
    m_bSnapping = false;
}

void CVideoManagerDlg::OnMove(int x, int y)
{
    CDialog::OnMove(x, y);
    SnapBack();
}

void CVideoManagerDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    SnapBack();
}

void CVideoManagerDlg::ResizeForMainWindow(int maximised)
{
    // Integer arithmetic scales the top edge with the screen: a height of 1080 gives 1080 * 52 /
    // 768 = 73, plus 39 makes 112.
    const int top = g_nScreenHeight * 52 / 768 + 39;
    CRect rc = maximised ? CRect(235, top, g_nScreenWidth - 8, g_nScreenHeight - 10) : CRect(235, top, RestoredLayoutWidth() - 8, RestoredLayoutHeight() - 10);
    m_rcNormal = m_rcCurrent = rc;
    MoveWindow(rc, TRUE);
    // Forced, because the mode is unchanged and the panes would otherwise keep the cells of the
    // old size.
    SetDisplayMode(m_nDisplayMode, 0, 1);
}

int CVideoManagerDlg::LockScreen()
{
    m_bScreenLocked = 1;
    return 0;
}


// Text that arrives before OnInitDialog has made the message dialog is dropped.
void CVideoManagerDlg::ShowMsgW(const std::wstring& text)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(text.c_str(), CResMsgDlg::MODE_INFO, 0);
}
