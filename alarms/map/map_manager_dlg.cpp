/*
 * Hosts the map page: it creates the map view, a device list and a toolbar, and divides its client
 * area between them. A single flag selects between the map alone and the map with list and
 * toolbar, and changes of size or position lead back to the same layout routine. Most other
 * methods pass a request to the map view or its video popup, and do nothing or return an empty
 * result while that window does not exist. The children must be created before the first layout,
 * which an init flag enforces.
 */
#include "alarms/map/map_manager_dlg.h"

#include "alarms/map/map_dlg.h"
#include "alarms/map/map_video_dlg.h"
#include "core/app_init.h"
#include "core/helpers.h"
#include "devices/device_list_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "liveview/video_wnd.h"
#include "platform/monitor.h"
#include "platform/paths.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"

#include <QPainter>

// Lets a page be made by name without the caller knowing this class. The page starts with the
// restored rectangle; ResizeForMainWindow corrects it when the main window is maximised.
void RegisterMapManagerPage()
{
    RegisterPageFactory("CMapManagerDlg", [](CWnd* parent) -> CDialog* {
        const CRect rc = CMapManagerDlg::PageRectFor(0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        auto* page = new CMapManagerDlg(rc, parent);
        page->Create(CMapManagerDlg::IDD, parent);
        return page;
    });
}

CRect CMapManagerDlg::PageRectFor(int maximised, int screenW, int screenH)
{
    // The main window's layout height: the screen's while maximised, else the restored one,
    // so the page lines up with the device panel beside it.
    const int layoutH = maximised ? screenH : RestoredLayoutHeight();
    // Multiplies before dividing, since 52 / 768 alone would be 0. Maximised on a 1920 x 1080
    // screen, 1080 * 52 / 768 is 73, so the top is 112 and the page is (235, 112, 1912, 1070).
    const int top = layoutH * 52 / 768 + 39;
    return maximised ? CRect(235, top, screenW - 8, screenH - 10) : CRect(235, top, RestoredLayoutWidth() - 8, RestoredLayoutHeight() - 10);
}

CMapManagerDlg::CMapManagerDlg(const CRect& pageRect, CWnd* parent) : CDialog(IDD, parent), m_rcPage(pageRect)
{
    // Set in the constructor because the style has to be known before Create makes the window.
    SetChildStyle(true);
}

CMapManagerDlg::~CMapManagerDlg() = default;

BOOL CMapManagerDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pMapDlg = new CMapDlg(this);
    m_pMapDlg->Create(CMapDlg::IDD, this);
    m_pMapDlg->ShowWindow(SW_SHOW);

    m_pDevListDlg = new CDeviceListDlg(this);
    // The mode is assigned between construction and Create, so it is already in place when the
    // list initialises itself.
    m_pDevListDlg->m_nListMode = 5;
    m_pDevListDlg->Create(CDeviceListDlg::IDD, this);
    m_pDevListDlg->ShowWindow(SW_HIDE);

    m_pToolbar = new CVideoToolbarDlg(this, 2);
    m_pToolbar->Create(CVideoToolbarDlg::IDD, this);
    m_pToolbar->MoveWindow(10, 0, GetSystemMetrics(SM_CXSCREEN) - 18, kToolbarHeight, TRUE);
    m_pToolbar->SetButtonMode(0, 1);
    m_pToolbar->ShowWindow(SW_HIDE);

    m_pMapDlg->SetSceneLists(m_pDevListDlg, false);
    // Raised only once all three children exist, because LayoutChildren uses their pointers
    // without testing them. Size or move events arriving during creation return early, and the
    // explicit call below makes up for them.
    m_bInit = 1;
    LayoutChildren();
    return TRUE;
}

BOOL CMapManagerDlg::PreTranslateMessage(MSG* pMsg)
{
    // Returning TRUE marks the key as handled, so Enter and Escape do not reach the base dialog,
    // where by MFC convention they would close the page.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CMapManagerDlg::OnPaint()
{
    QPainter p(this);
    CGdiManger().DrawImageFile(qelm::MakePath("%s\\Images\\Pagebk.jpg", GetAppDir().c_str()).c_str(),
                               CRect(0, 0, width(), height()), &p);
}

// With the device list shown, the toolbar takes the top strip, the list the left column, and the
// map the rest after a gap of 5. Otherwise the map gets the whole client area.
void CMapManagerDlg::LayoutChildren()
{
    // Moving children or switching the list to its map view can raise further events; the second
    // flag stops such a nested call from starting another layout halfway through this one.
    if (!m_bInit || m_bLayingOut)
        return;
    m_bLayingOut = true;
    CRect rc;
    GetClientRect(&rc);
    CRect view = rc;
    if (m_bShowDevList) {
        m_pDevListDlg->MoveWindow(0, kToolbarHeight, kListWidth, rc.Height() - kToolbarHeight, TRUE);
        m_pDevListDlg->OnBnClickedBtnMapList();
        m_pDevListDlg->ShowWindow(SW_SHOW);
        // 18 is the left margin of 10 plus 8 on the right; the maximum keeps a very narrow page
        // from giving a negative width.
        m_pToolbar->MoveWindow(10, 0, std::max(0, rc.Width() - 18), kToolbarHeight, TRUE);
        m_pToolbar->SetButtonMode(0, 1);
        m_pToolbar->ShowWindow(SW_SHOW);
        view = CRect(kListWidth + 5, kToolbarHeight, rc.right, rc.bottom);
    } else {
        m_pDevListDlg->ShowWindow(SW_HIDE);
        m_pToolbar->ShowWindow(SW_HIDE);
    }
    // The rectangle is handed over before the move, so the map view already has its new bounds
    // when the resize reaches it.
    m_pMapDlg->SetLayoutRect(view.left, view.top, view.right, view.bottom);
    m_pMapDlg->MoveWindow(view, TRUE);
    m_bLayingOut = false;
}

void CMapManagerDlg::OnSize(UINT, int, int)
{
    LayoutChildren();
}

void CMapManagerDlg::OnMove(int, int)
{
    // In the main window the page keeps its rectangle; moves come only from
    // the main window's layout, which sets the rectangle first.
    LayoutChildren();
}

// The flag is stored even before the children exist; LayoutChildren then returns at once, and the
// layout at the end of OnInitDialog picks the flag up.
void CMapManagerDlg::ShowDeviceList(int shown)
{
    m_bShowDevList = shown ? 1 : 0;
    if (m_pToolbar)
        m_pToolbar->SetDeviceListShown(shown == 1);
    if (m_pMapDlg)
        m_pMapDlg->SetSceneLists(m_pDevListDlg, shown == 1);
    LayoutChildren();
}

// The new rectangle is recorded even when the page is not moved. The direct layout call covers a
// move to an unchanged rectangle, which may raise no size event.
void CMapManagerDlg::ResizeForMainWindow(int maximised)
{
    m_rcPage = PageRectFor(maximised, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    if (m_bShowDevList)
        return; // on its monitor it keeps that monitor's rectangle
    MoveWindow(m_rcPage, TRUE);
    LayoutChildren();
}

// Goes through the popup's own close handler, so its closing steps run instead of the window
// merely being hidden.
void CMapManagerDlg::CloseVideoPopup()
{
    if (m_pMapDlg && m_pMapDlg->VideoDlg())
        m_pMapDlg->VideoDlg()->OnClose();
}

// The position stays in screen coordinates; the map view expects it that way.
void CMapManagerDlg::DropDevice(int screenX, int screenY, DeviceInfo* device)
{
    if (m_pMapDlg)
        m_pMapDlg->DropDevice(CPoint(screenX, screenY), device);
}

void CMapManagerDlg::SetDeviceAlarm(const char* devName, int phase)
{
    if (m_pMapDlg)
        m_pMapDlg->SetDeviceAlarm(devName, phase);
}

// Updates this page's list only, and only while it is on show; the marker on the map is handled by
// SetDeviceAlarm.
void CMapManagerDlg::SetOwnListAlarmIcon(const char* devName, int phase)
{
    if (m_pDevListDlg && m_bShowDevList)
        m_pDevListDlg->SetDevAlarmIcon(devName, phase);
}

void CMapManagerDlg::SetZoomMode(int mode)
{
    if (m_pMapDlg)
        m_pMapDlg->SetZoomMode(mode);
}

void CMapManagerDlg::ShowMap(const char* name)
{
    if (m_pMapDlg)
        m_pMapDlg->ShowMap(name);
}

void CMapManagerDlg::RemoveDevice(const char* devName)
{
    if (m_pMapDlg)
        m_pMapDlg->RemoveDevice(devName);
}

// Gives (name, parent) pairs in list order, with an empty parent for a top-level map. They are
// copies, so later changes to the map list do not affect the caller.
std::vector<std::pair<std::string, std::string>> CMapManagerDlg::MapNames()
{
    std::vector<std::pair<std::string, std::string>> out;
    if (m_pMapDlg)
        for (const MapInfo& m : m_pMapDlg->Maps())
            out.emplace_back(m.name, m.parent);
    return out;
}

// Pairs are (map, device), so the container comes first here, unlike in MapNames.
std::vector<std::pair<std::string, std::string>> CMapManagerDlg::PlacementNames()
{
    std::vector<std::pair<std::string, std::string>> out;
    if (m_pMapDlg)
        for (const MapDevInfo& d : m_pMapDlg->Placements())
            out.emplace_back(d.map, d.DevName);
    return out;
}

std::string CMapManagerDlg::CurrentMap()
{
    return m_pMapDlg ? m_pMapDlg->CurrentMap() : std::string();
}

// The popup and its video pane can each be absent; either case counts as no talk running.
bool CMapManagerDlg::VideoTalkOn()
{
    CMapVideodlg* v = m_pMapDlg ? m_pMapDlg->VideoDlg() : nullptr;
    return v && v->Pane() && v->Pane()->IsTalkOn();
}

void CMapManagerDlg::VideoSetSpeakStatus(const char* devName, int value)
{
    if (CMapVideodlg* v = m_pMapDlg ? m_pMapDlg->VideoDlg() : nullptr)
        v->SetSpeakStatus(devName, value);
}

void CMapManagerDlg::VideoToggleFullScreen()
{
    if (CMapVideodlg* v = m_pMapDlg ? m_pMapDlg->VideoDlg() : nullptr)
        v->ToggleFullScreen();
}

// True means sound was on and OpenSound was called; false means there was nothing to stop. Testing
// first keeps OpenSound from being called on a silent pane.
bool CMapManagerDlg::VideoStopSound()
{
    CMapVideodlg* v = m_pMapDlg ? m_pMapDlg->VideoDlg() : nullptr;
    if (!v || !v->Pane() || !v->Pane()->IsSoundOn())
        return false;
    v->Pane()->OpenSound();
    return true;
}

// Borrows the map view's message box, so the message is dropped if that box has not been created.
void CMapManagerDlg::ShowMapMsg(unsigned stringId)
{
    if (m_pMapDlg && m_pMapDlg->MsgDlg())
        m_pMapDlg->MsgDlg()->ShowMsgW(LoadResStringW(stringId).c_str(), CResMsgDlg::MODE_INFO);
}
