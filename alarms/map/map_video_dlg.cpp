/*
 * Keeps one video pane in a window of its own. OnInitDialog builds the pane, PlayDevice points it
 * at a device, and the pane then follows the window's size. Full screen swaps both rectangles for
 * the host window's and keeps the old ones in m_rcWindow and m_rcPane until the next toggle.
 * Closing ends what the pane is doing but only hides the window, so a later PlayDevice uses the
 * same pane again.
 */
#include "alarms/map/map_video_dlg.h"

#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "liveview/video_toolbar_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/text.h"

CMapVideodlg::CMapVideodlg(CWnd* parent) : CDialog(IDD, parent)
{
    setWindowFlags(Qt::Window);
    resize(kWidth, kHeight);
}

CMapVideodlg::~CMapVideodlg()
{
    if (m_pVideoWnd) {
        m_pVideoWnd->StopWatch(1);
        delete m_pVideoWnd;
        m_pVideoWnd = nullptr;
    }
}

BOOL CMapVideodlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pVideoWnd = new CVideoWnd(this, 0, 1);
    m_pVideoWnd->Create(IDD_PANE, this);
    m_pVideoWnd->MoveVideoWnd(0, 0, width(), height());
    m_pVideoWnd->ShowWindow(SW_SHOW);
    SetWindowText(g_strTitle.c_str());
    m_bInit = 1;
    return TRUE;
}

BOOL CMapVideodlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CMapVideodlg::OnSize(UINT, int cx, int cy)
{
    // m_bInit holds off size events until the pane is ready. In full screen ToggleFullScreen
    // places the pane itself, and a resize here would cover the 30 pixels it leaves free at the
    // bottom.
    if (m_bInit && m_pVideoWnd && !m_bFullScreen)
        m_pVideoWnd->MoveVideoWnd(0, 0, cx, cy);
}

void CMapVideodlg::PlayDevice(DeviceInfo* device)
{
    if (!device || !m_pVideoWnd)
        return;
    if (m_pVideoWnd->IsWatching())
        m_pVideoWnd->StopWatch(1);
    m_pVideoWnd->AddWatch(device, 0);
    SetWindowText(device->DevName);
}

void CMapVideodlg::SetSpeakStatus(const char* devName, int value)
{
    if (!m_pVideoWnd || !devName || std::string(devName) != m_pVideoWnd->DevCopy().DevName)
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "CMapVideodlg:set the map video speak status, nValue=%d", value);
    m_pVideoWnd->SetSpeakStatus(value);
}

CWnd* CMapVideodlg::FullScreenHost()
{
    if (!g_pMainDlg)
        return nullptr;
    // The map page on a further monitor with its own list, else the main window.
    if (g_pMainDlg->PageMonitor(5))
        if (CWnd* page = g_pMainDlg->Page("CMapManagerDlg"))
            return page;
    return g_pMainDlg;
}

void CMapVideodlg::ToggleFullScreen()
{
    if (!m_pVideoWnd)
        return;
    if (!m_bFullScreen) {
        m_rcPane = CRect(m_pVideoWnd->x(), m_pVideoWnd->y(), m_pVideoWnd->x() + m_pVideoWnd->width(),
                         m_pVideoWnd->y() + m_pVideoWnd->height());
        GetWindowRect(&m_rcWindow);
        CRect host(0, 0, 1024, 768);
        if (CWnd* h = FullScreenHost())
            h->GetWindowRect(&host);
        // Set before the move, because MoveWindow can lead to OnSize, which must already see full
        // screen.
        m_bFullScreen = 1;
        MoveWindow(host, TRUE);
        m_pVideoWnd->MoveVideoWnd(0, 0, host.Width(), host.Height() - 30);
    } else {
        // Cleared first as well: OnSize may then fit the pane to the window, and the saved
        // rectangle is put back last.
        m_bFullScreen = 0;
        MoveWindow(m_rcWindow, TRUE);
        m_pVideoWnd->MoveVideoWnd(m_rcPane.left, m_rcPane.top, m_rcPane.Width(), m_rcPane.Height());
    }
}

void CMapVideodlg::OnClose()
{
    if (m_pVideoWnd && m_pVideoWnd->IsWatching()) {
        CVideoToolbarDlg* bar = g_pMainDlg ? g_pMainDlg->VideoToolbar() : nullptr;
        // ToggleSpeak flips the state, so it may run only while talk is on.
        if (m_pVideoWnd->IsTalkOn()) {
            m_pVideoWnd->ToggleSpeak();
            if (bar)
                bar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_TALK, 177);
        }
        if (m_pVideoWnd->IsSoundOn()) {
            m_pVideoWnd->OpenSound();
            if (bar)
                bar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_SOUND, 176);
        }
        if (m_pVideoWnd->IsManualRecord())
            m_pVideoWnd->StopManualRec();
        m_pVideoWnd->StopWatch(1);
    }
    // Restores the saved rectangles before hiding, so the window next appears at its normal size.
    if (m_bFullScreen)
        ToggleFullScreen();
    hide();
}
