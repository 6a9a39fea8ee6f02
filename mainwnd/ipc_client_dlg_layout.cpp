// CIPCClientDlg: page switches, the left column, maximise and restore.
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/main_pages.h"

#include "core/app_init.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "liveview/tvwall/tvwall_manager.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "mainwnd/page_dlg.h"
#include "platform/monitor.h"
#include "res/strings.h"
#include "ui/gdip_button.h"

#include <algorithm>

// A PageMonitor result of 0 counts as the main window. For a nonzero one, HidePage, PlaceCfgPage
// and LayoutForWindowState leave the page alone, so it keeps its own place and stays up while the
// main window shows something else.
bool CIPCClientDlg::PageOnMonitor(int pageKind) const
{
    return PageMonitor(pageKind) != 0;
}

// A null page is accepted, so the page switches can call this before a page has been made.
void CIPCClientDlg::HidePage(CWnd* page, int pageKind)
{
    if (page && !PageOnMonitor(pageKind))
        page->ShowWindow(SW_HIDE);
}

void CIPCClientDlg::HideCfgPage()
{
    // A device's configuration screen closes on every switch away, also
    // while the manager stays on a monitor of its own.
    if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(m_pCfgManagerDlg))
        cfg->HideDeviceConfig();
    HidePage(m_pCfgManagerDlg, kKindCfg);
}

// The page number is tested here, so SwitchTo must have stored the new page first; otherwise the
// popup would outlive the switch.
void CIPCClientDlg::HideMapPage()
{
    // Leaving the map page closes its video popup.
    if (g_nCurPage != 5)
        if (auto* map = dynamic_cast<IMapManagerForwards*>(m_pMapManagerDlg))
            map->CloseVideoPopup();
    HidePage(m_pMapManagerDlg, kKindMap);
}

// Places the device list, the PTZ and alarm buttons and the alarm list from g_nCurPage,
// m_bAlarmListShown and g_nLayoutHeight, so these must be up to date before the call. It moves the
// device list but never shows or hides it; that is left to the page switches.
void CIPCClientDlg::LayoutLeftColumn()
{
    const int H = g_nLayoutHeight;
    const int T = TitleHeight();
    if (!m_pDeviceListDlg)
        return;
    // Three states: live page with the alarm list closed or open, any other page.
    if (g_nCurPage == 0) {
        // The open alarm list pushes everything above it up by 300. With H = 768 and the list
        // closed, the device list ends at 712 and the buttons fill 712 to 735 and 735 to 758. With
        // it open they end at 412, 435 and 458, and the alarm list takes 458 to 735.
        const int shift = m_bAlarmListShown ? 300 : 0;
        m_pDeviceListDlg->MoveWindow(10, T + 39, 219, H - T - 95 - shift, TRUE);
        m_btnPtz->setGeometry(10, H - 56 - shift, 219, 23);
        m_btnAlarm->setGeometry(10, H - 33 - shift, 219, 23);
        m_btnPtz->show();
        m_btnAlarm->show();
        if (m_pAlarmListDlg) {
            m_pAlarmListDlg->MoveWindow(10, H - 310, 219, 277, TRUE);
            m_pAlarmListDlg->ShowWindow(m_bAlarmListShown ? SW_SHOW : SW_HIDE);
        }
    } else {
        // Without the two buttons the device list runs down to H - 10, which is 46 taller than on
        // the live page: two buttons of 23.
        m_pDeviceListDlg->MoveWindow(10, T + 39, 219, H - T - 49, TRUE);
        m_btnPtz->hide();
        m_btnAlarm->hide();
        if (m_pAlarmListDlg)
            m_pAlarmListDlg->ShowWindow(SW_HIDE);
    }
}

// Ignored off the live page, because the other pages have no room for the list; the flag then
// keeps its value.
void CIPCClientDlg::ShowAlarmList(int show)
{
    if (g_nCurPage != 0)
        return;
    m_bAlarmListShown = show ? 1 : 0;
    LayoutLeftColumn();
}

// Every page switch starts here. False means the page is already current, and the caller returns
// without touching anything. The new number is stored before the caller goes on, since HideMapPage
// and LayoutLeftColumn read it.
bool CIPCClientDlg::SwitchTo(int page)
{
    if (g_nCurPage == page)
        return false;
    g_nCurPage = page;
    update(QRect(15, TitleHeight() - 4, g_nScreenWidth - 15, 3));
    if (m_pLogToolDlg)
        m_pLogToolDlg->ShowWindow(SW_HIDE);
    return true;
}

// What belongs to the live page alone: the video toolbar, the grid, the PTZ panel.
void CIPCClientDlg::HideLivePageParts()
{
    if (m_pVideoToolbarDlg)
        m_pVideoToolbarDlg->ShowWindow(SW_HIDE);
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->ShowWindow(SW_HIDE);
    if (m_pPTZDlg)
        m_pPTZDlg->ShowWindow(SW_HIDE);
}

void CIPCClientDlg::ShowDevicePanelGrouped()
{
    if (m_pDeviceListDlg) {
        m_pDeviceListDlg->OnBnClickedBtnOrigGroup();
        m_pDeviceListDlg->ShowWindow(SW_SHOW);
    }
}

// Brings back the live page, with the alarm list closed however it was left.
void CIPCClientDlg::ShowLivePage()
{
    if (!SwitchTo(0))
        return;
    if (m_pAlarmListDlg)
        m_pAlarmListDlg->ShowWindow(SW_HIDE);
    // Cleared before LayoutLeftColumn runs, which would otherwise lay the column out for an open
    // list and show it again.
    m_bAlarmListShown = 0;
    HideCfgPage();
    HidePage(m_pSearchAlarmDlg, kKindAlarmSearch);
    HidePage(m_pSearchRecDlg, kKindRecSearch);
    HidePage(m_pTVWallManager, kKindTVWall);
    HideMapPage();
    if (m_pVideoToolbarDlg) {
        m_pVideoToolbarDlg->ShowPlaybackButtons(0);
        m_pVideoToolbarDlg->SetButtonMode(0, 0);
        m_pVideoToolbarDlg->ShowWindow(SW_SHOW);
    }
    LayoutLeftColumn();
    ShowDevicePanelGrouped();
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg: video manager dialog recover video windows.");
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->ShowWindow(SW_SHOW);
}

void CIPCClientDlg::ShowRecSearchPage()
{
    if (!SwitchTo(1))
        return;
    // This also hides the video toolbar, so a page that needs it must show it again afterwards, as
    // done below.
    HideLivePageParts();
    HidePage(m_pSearchAlarmDlg, kKindAlarmSearch);
    HideCfgPage();
    HidePage(m_pTVWallManager, kKindTVWall);
    HideMapPage();
    // The record search page shows the toolbar with its playback buttons.
    if (m_pVideoToolbarDlg) {
        m_pVideoToolbarDlg->SetButtonMode(0, 0);
        m_pVideoToolbarDlg->ShowPlaybackButtons(1);
        m_pVideoToolbarDlg->ShowWindow(SW_SHOW);
    }
    LayoutLeftColumn();
    ShowDevicePanelGrouped();
    if (m_pSearchRecDlg)
        m_pSearchRecDlg->ShowWindow(SW_SHOW);
}

// The toolbar hidden by HideLivePageParts stays hidden here, as on the configuration page.
void CIPCClientDlg::ShowAlarmSearchPage()
{
    if (!SwitchTo(2))
        return;
    HideLivePageParts();
    HidePage(m_pSearchRecDlg, kKindRecSearch);
    HideCfgPage();
    HidePage(m_pTVWallManager, kKindTVWall);
    HideMapPage();
    LayoutLeftColumn();
    ShowDevicePanelGrouped();
    if (m_pSearchAlarmDlg)
        m_pSearchAlarmDlg->ShowWindow(SW_SHOW);
}

// Opens the configuration page on the sub-page remembered in g_nCfgSubPage.
void CIPCClientDlg::ShowCfgPage()
{
    if (!SwitchTo(3))
        return;
    HideLivePageParts();
    LayoutLeftColumn();
    if (m_pDeviceListDlg)
        m_pDeviceListDlg->ShowWindow(SW_HIDE); // the configuration page has its own tree
    HidePage(m_pSearchAlarmDlg, kKindAlarmSearch);
    HidePage(m_pSearchRecDlg, kKindRecSearch);
    HidePage(m_pTVWallManager, kKindTVWall);
    HideMapPage();
    // Sub-page 2 is shown here, ahead of the repaint, which is why its case in the switch below
    // does nothing.
    if (g_nCfgSubPage == 2)
        ShowCfgRecordPage();
    update(QRect(15, TitleHeight() - 4, g_nScreenWidth - 15, 3));
    switch (g_nCfgSubPage) {
    case 0: ShowCfgDevicePage(); break;
    case 1: ShowCfgUserPage(); break;
    case 2: break;
    case 3: ShowCfgRemoteConfigPage(); break;
    case 4: ShowCfgMaintainPage(); break;
    // A remembered value outside 0 to 4 falls back on the login type: the record sub-page for a
    // nonzero type, the device sub-page for 0.
    default:
        if (g_DispInfoSetting.LoginType != 0)
            ShowCfgRecordPage();
        else
            ShowCfgDevicePage();
        break;
    }
    // The list goes back to its grouped view, but not through ShowDevicePanelGrouped, which would
    // also show the panel hidden above.
    if (m_pDeviceListDlg)
        m_pDeviceListDlg->OnBnClickedBtnOrigGroup();
}

// The device sub-page gets nearly the whole client area: in a 1024 x 768 client it spans 10 to
// 1016 across and ends at 758. The other sub-pages use CfgRect.
void CIPCClientDlg::PlaceCfgPage(bool deviceSubPage)
{
    if (!m_pCfgManagerDlg || PageOnMonitor(kKindCfg))
        return;
    if (deviceSubPage) {
        CRect client;
        GetClientRect(&client);
        m_pCfgManagerDlg->MoveWindow(CRect(10, TitleHeight() - 1, client.Width() - 8, client.Height() - 10), TRUE);
    } else {
        m_pCfgManagerDlg->MoveWindow(CfgRect(), TRUE);
    }
}

// Places the configuration page, then lets its own switch show the sub-page
// (the device sub-page's switch keeps g_nCfgSubPage itself).
void CIPCClientDlg::ShowCfgSubPage(int subPage)
{
    PlaceCfgPage(subPage == 0);
    // Only 1 and 2 are stored here, and before ShowSubPage is called, so that call already sees
    // the new number.
    if (subPage == 1 || subPage == 2)
        g_nCfgSubPage = subPage;
    if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(m_pCfgManagerDlg))
        cfg->ShowSubPage(subPage);
    if (m_pCfgManagerDlg)
        m_pCfgManagerDlg->ShowWindow(SW_SHOW);
}

void CIPCClientDlg::ShowCfgDevicePage() { ShowCfgSubPage(0); }
void CIPCClientDlg::ShowCfgUserPage() { ShowCfgSubPage(1); }
void CIPCClientDlg::ShowCfgRecordPage() { ShowCfgSubPage(2); }
void CIPCClientDlg::ShowCfgRemoteConfigPage() { ShowCfgSubPage(3); }
void CIPCClientDlg::ShowCfgMaintainPage() { ShowCfgSubPage(4); }

void CIPCClientDlg::ShowTVWallPage()
{
    if (!SwitchTo(4))
        return;
    HideLivePageParts();
    HidePage(m_pSearchAlarmDlg, kKindAlarmSearch);
    HidePage(m_pSearchRecDlg, kKindRecSearch);
    HideCfgPage();
    HideMapPage();
    CRect client;
    GetClientRect(&client);
    update(QRect(15, TitleHeight() - 4, client.Width() - 15, 3));
    if (m_pVideoToolbarDlg) {
        // The wall is the one page that passes 1 as the first button mode, so the other pages with
        // a toolbar set it back to 0.
        m_pVideoToolbarDlg->SetButtonMode(1, 0);
        m_pVideoToolbarDlg->ShowPlaybackButtons(0);
        m_pVideoToolbarDlg->ShowWindow(SW_SHOW);
    }
    ShowDevicePanelGrouped();
    LayoutLeftColumn();
    if (m_pTVWallManager) {
        // The rectangle matches the content area in LayoutForWindowState; change both together.
        // Its left edge of 235 leaves 6 beside the left column, which ends at 10 + 219 = 229.
        if (!PageOnMonitor(kKindTVWall))
            m_pTVWallManager->MoveWindow(
                CRect(235, TitleHeight() + 39, client.Width() - 8, client.Height() - 10), TRUE);
        m_pTVWallManager->ShowWindow(SW_SHOW);
    }
}

// Unlike the other pages with a device panel, this one switches the panel to its map list; leaving
// for one of those brings the grouped view back.
void CIPCClientDlg::ShowMapPage()
{
    if (!SwitchTo(5))
        return;
    HideLivePageParts();
    HidePage(m_pSearchAlarmDlg, kKindAlarmSearch);
    HidePage(m_pSearchRecDlg, kKindRecSearch);
    HideCfgPage();
    HidePage(m_pTVWallManager, kKindTVWall);
    if (m_pVideoToolbarDlg) {
        m_pVideoToolbarDlg->SetButtonMode(0, 0);
        m_pVideoToolbarDlg->ShowPlaybackButtons(0);
        m_pVideoToolbarDlg->ShowWindow(SW_SHOW);
    }
    LayoutLeftColumn();
    if (m_pDeviceListDlg) {
        m_pDeviceListDlg->OnBnClickedBtnMapList();
        m_pDeviceListDlg->ShowWindow(SW_SHOW);
    }
    if (m_pMapManagerDlg)
        m_pMapManagerDlg->ShowWindow(SW_SHOW);
}

// Sets the window's rectangle for the maximised or restored state, then fits the title buttons and
// pages to it. The flag and g_nLayoutHeight are set first, because the positions below are worked
// out from them.
void CIPCClientDlg::LayoutForWindowState(int maximised)
{
    m_bMaximized = maximised ? 1 : 0;
    const int W = g_nScreenWidth;
    CRect rc;
    // Only the restored branch uses this corner; the maximised one replaces the whole rectangle.
    GetWindowRect(&rc);
    struct Btn {
        CGdipButton* b;
        int fromRight;
    };
    // At 1024 wide the restored buttons sit at 992, 966, 940 and 914.
    const Btn buttons[] = {{m_btnClose, 32}, {m_btnMaximize, 58}, {m_btnMinimize, 84}, {m_btnSetting, 110}};
    const CRect work = qelm::PrimaryWorkArea();
    if (m_bMaximized) {
        g_nLayoutHeight = g_nScreenHeight;
        rc = CRect(work.left, work.top, work.left + W, work.top + g_nScreenHeight);
        for (const Btn& b : buttons)
            b.b->setGeometry(W - b.fromRight, 2, 26, 17);
    } else {
        // 1024 x 768, or the work area where that is smaller; the corner
        // stays, but the window stays on the work area.
        const int w = RestoredLayoutWidth(), h = RestoredLayoutHeight();
        g_nLayoutHeight = h;
        // The inner min pulls the window back from the right edge and the outer max keeps it from
        // passing the left one. On a work area from 0 to 1920, a window 1024 wide at 1200 moves to
        // 896.
        const int left = std::max<int>(work.left, std::min<int>(rc.left, work.right - w));
        const int top = std::max<int>(work.top, std::min<int>(rc.top, work.bottom - h));
        rc = CRect(left, top, left + w, top + h);
        for (const Btn& b : buttons)
            b.b->setGeometry(w - b.fromRight, 2, 26, 17);
    }
    m_btnMaximize->SetTooltipTextW(LoadResStringW(m_bMaximized ? 1510 : 1509).c_str(), TRUE);
    SetWindowPos(nullptr, rc.left, rc.top, rc.Width(), rc.Height(), SWP_SHOWWINDOW);
    const int T = TitleHeight();
    const int H = g_nLayoutHeight;
    const int width = m_bMaximized ? W : RestoredLayoutWidth();
    if (m_pPageDlg)
        m_pPageDlg->Reposition(width);
    if (m_pVideoToolbarDlg)
        m_pVideoToolbarDlg->ResizeForMainWindow(m_bMaximized);
    if (m_pCfgManagerDlg && !PageOnMonitor(kKindCfg)) {
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(m_pCfgManagerDlg))
            cfg->ResizeForMainWindow(m_bMaximized);
        else
            m_pCfgManagerDlg->MoveWindow(CRect(10, T - 1, width - 8, H - 10), TRUE);
    }
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->ResizeForMainWindow(m_bMaximized);
    const CRect content(235, T + 39, width - 8, H - 10);
    const std::pair<CDialog*, int> pages[] = {{m_pSearchRecDlg, kKindRecSearch},
                                              {m_pSearchAlarmDlg, kKindAlarmSearch},
                                              {m_pTVWallManager, kKindTVWall},
                                              {m_pMapManagerDlg, kKindMap}};
    // Hidden pages are moved too: the record search, alarm search and map switches only show their
    // page and rely on it being in place already.
    for (const auto& [page, kind] : pages)
        if (page && !PageOnMonitor(kind))
            page->MoveWindow(content, TRUE);
    // The map, like the wall below, first gets its new rectangle from the loop and only then
    // adapts its contents.
    if (auto* map = dynamic_cast<IMapManagerForwards*>(m_pMapManagerDlg); map && !PageOnMonitor(kKindMap))
        map->ResizeForMainWindow(m_bMaximized);
    if (auto* tvWall = dynamic_cast<CTVWallManager*>(m_pTVWallManager); tvWall && !PageOnMonitor(kKindTVWall))
        tvWall->ResizeForMainWindow(m_bMaximized);
    if (m_pAlarmListDlg)
        m_pAlarmListDlg->MoveWindow(10, H - 310, 219, 277, TRUE);
    if (m_pDeviceListDlg) {
        // The button's own hidden state tells which column layout LayoutLeftColumn last chose.
        // Qt's isHidden does not depend on the parent being visible, as isVisible would. The
        // figures repeat those of LayoutLeftColumn and must change with them.
        if (!m_btnPtz->isHidden()) {
            const int shift = m_bAlarmListShown ? 300 : 0;
            m_pDeviceListDlg->MoveWindow(10, T + 39, 219, H - T - 95 - shift, TRUE);
            m_btnPtz->setGeometry(10, H - 56 - shift, 219, 23);
            m_btnAlarm->setGeometry(10, H - 33 - shift, 219, 23);
        } else {
            m_pDeviceListDlg->MoveWindow(10, T + 39, 219, H - T - 49, TRUE);
        }
    }
    Invalidate();
}
