// CIPCClientDlg: moving the record search, alarm search, configuration, TV
// wall and map pages to further monitors and back. A monitor shows either its
// own grid (page kind 0) or one page; a page sits on at most one monitor.
#include "mainwnd/ipc_client_dlg.h"

#include "core/app_init.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "liveview/tvwall/tvwall_manager.h"
#include "liveview/video_manager_dlg.h"
#include "mainwnd/empty_page.h"
#include "mainwnd/main_pages.h"
#include "mainwnd/page_dlg.h"

namespace {

// Moves a page between the main window and a further monitor, for the tab that RClickedTabId
// reports. MovePageToMonitor puts the page on the monitor, sends it back if it is already there,
// or first restores the page it displaces. The state is held twice and both sides must agree:
// nPageKind in each monitor's entry and m_nPageMonitor per page kind. A page is a frameless
// top-level window while on a monitor and a child of the main window otherwise, so parent,
// geometry and both records change together.
void StandIn(CDialog* page, const char* op)
{
    if (auto* empty = dynamic_cast<CEmptyPage*>(page))
        QLOG(kLogInfo, "%s::%s not built, ignored.", empty->ClassName().c_str(), op);
}

// The tab ids from IDC_TAB_RECORD to IDC_TAB_MAP must run in the same order as the page kinds:
// IDC_TAB_RECORD gives 1, the next id 2. Other tabs give 0, for which MovablePage returns null.
int KindOfTab(UINT tabId)
{
    return tabId >= CPageDlg::IDC_TAB_RECORD && tabId <= CPageDlg::IDC_TAB_MAP
               ? int(tabId - CPageDlg::IDC_TAB_RECORD) + 1
               : 0;
}

} // namespace

CDialog* CIPCClientDlg::MovablePage(int kind) const
{
    switch (kind) {
    case kKindRecSearch: return m_pSearchRecDlg;
    case kKindAlarmSearch: return m_pSearchAlarmDlg;
    case kKindCfg: return m_pCfgManagerDlg;
    case kKindTVWall: return m_pTVWallManager;
    case kKindMap: return m_pMapManagerDlg;
    default: return nullptr;
    }
}

MonitorInfo* CIPCClientDlg::MonitorEntry(int n)
{
    // Monitors count from 1, so 0 or a number past the list gives null. The pointer is into the
    // list itself, so writes through it are kept.
    int i = 1;
    for (MonitorInfo& m : m_lstMonitorInfo)
        if (i++ == n)
            return &m;
    return nullptr;
}

// The page's own device list, which stands in for the main window's panel there.
void CIPCClientDlg::SetPageOnExtScreen(int kind, int on)
{
    CDialog* page = MovablePage(kind);
    switch (kind) {
    case kKindRecSearch:
        if (auto* rec = dynamic_cast<ISearchRecForwards*>(page))
            rec->SetOnExtScreen(on);
        break;
    case kKindCfg:
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(page))
            cfg->ShowDeviceList(on);
        break;
    case kKindMap:
        if (auto* map = dynamic_cast<IMapManagerForwards*>(page))
            map->ShowDeviceList(on);
        break;
    case kKindTVWall:
        if (auto* tvWall = dynamic_cast<CTVWallManager*>(page)) {
            tvWall->m_bOnExtMonitor = on;
            tvWall->ShowDeviceList(on);
        }
        break;
    case kKindAlarmSearch:
        if (auto* search = dynamic_cast<ISearchAlarmForwards*>(page))
            search->ShowDeviceList(on);
        else
            StandIn(page, "ShowDeviceList");
        break;
    default: StandIn(page, "ShowDeviceList"); break;
    }
}

namespace {
void CloseMapVideo(CDialog* page)
{
    if (auto* map = dynamic_cast<IMapManagerForwards*>(page))
        map->CloseVideoPopup();
}
} // namespace

// The configuration page keeps itself at its place in the main window
// unless it knows it sits on a monitor.
void CIPCClientDlg::SetPageMonitorNumber(int kind, int n)
{
    // 0 means the page is in the main window.
    m_nPageMonitor[kind] = n;
    if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(MovablePage(kind)))
        cfg->SetMonitorNumber(n);
}

void CIPCClientDlg::MakePageChild(CDialog* page)
{
    if (!page || page->parentWidget() == this)
        return;
    // Qt hides a widget when its parent changes, so a moved page has to be shown again. The test
    // above spares a page that is already a child.
    page->setParent(this, Qt::Widget);
}

void CIPCClientDlg::MakePageTopLevel(CDialog* page)
{
    if (!page || !page->parentWidget())
        return;
    page->setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
}

void CIPCClientDlg::OnMoveToMonitorCommand(UINT id)
{
    // ID_MOVE_TO_SCREEN1 gives 1. With two monitors in the list the third command gives 3 and is
    // ignored, as 2 >= 3 fails.
    const int n = int(id) - CPageDlg::ID_MOVE_TO_SCREEN1 + 1;
    if (n >= 1 && n <= 3 && int(m_lstMonitorInfo.size()) >= n)
        MovePageToMonitor(n);
}

void CIPCClientDlg::ReleaseMonitor(int n)
{
    // Clears the monitor's entry and shows its grid, but leaves the page and m_nPageMonitor alone;
    // the caller sets those.
    if (n < 1)
        return;
    MonitorInfo* e = MonitorEntry(n);
    if (!e)
        return;
    if (e->pVideoManager)
        e->pVideoManager->ShowWindow(SW_SHOW);
    e->nPageKind = 0;
}

void CIPCClientDlg::RestorePageFromMonitor(int kind)
{
    // Leaves the page hidden and does not bring the monitor's grid back; a caller that empties the
    // monitor shows the grid itself.
    CDialog* page = MovablePage(kind);
    if (!page)
        return;
    page->ShowWindow(SW_HIDE);
    SetPageOnExtScreen(kind, 0);
    SetPageMonitorNumber(kind, 0);
    // Whoever calls (the move command or the display settings), the page is
    // the main window's child again and no monitor claims it any more.
    MakePageChild(page);
    // The entries are rescanned since other pages may still be out: with kinds 2 and 5 on two
    // monitors, restoring 2 leaves the flag at 1 because of 5.
    int anyOnMonitor = 0;
    for (MonitorInfo& m : m_lstMonitorInfo) {
        if (m.nPageKind == kind)
            m.nPageKind = 0;
        anyOnMonitor |= m.nPageKind != 0;
    }
    m_bPageOnMonitor = anyOnMonitor;
    const int width = m_bMaximized ? g_nScreenWidth : RestoredLayoutWidth();
    page->MoveWindow(CRect(235, TitleHeight() + 39, width - 8, g_nLayoutHeight - 10), TRUE);
    switch (kind) {
    case kKindRecSearch:
        if (auto* rec = dynamic_cast<ISearchRecForwards*>(page))
            rec->RefreshTimeBar();
        break;
    case kKindTVWall:
        if (auto* tvWall = dynamic_cast<CTVWallManager*>(page)) {
            // Read after MoveWindow, so the wall is laid out for the new size; m_rcPage holds the
            // place in the main window instead.
            CRect rc;
            page->GetClientRect(&rc);
            tvWall->m_rcPage = CRect(235, TitleHeight() + 39, width - 8, g_nLayoutHeight - 10);
            tvWall->SetWallRect(rc);
            tvWall->LayoutChildren();
        }
        break;
    case kKindMap: CloseMapVideo(page); break;
    default: break;
    }
}

void CIPCClientDlg::MovePageToMonitor(int n)
{
    if (!g_DispInfoSetting.MonitorMode || !m_pPageDlg)
        return;
    MonitorInfo* e = MonitorEntry(n);
    if (!e)
        return;
    const int k = KindOfTab(m_pPageDlg->RClickedTabId());
    CDialog* page = MovablePage(k);
    if (!page)
        return;

    if (e->nPageKind == k) {
        // Already there: back into the main window, the monitor's grid shown again.
        RestorePageFromMonitor(k);
        e->nPageKind = 0;
        MakePageChild(page);
        if (e->pVideoManager)
            e->pVideoManager->ShowWindow(SW_SHOW);
        if (k == kKindMap)
            CloseMapVideo(page);
        m_bPageOnMonitor = 0;
        return;
    }

    // Kept in a variable because RestorePageFromMonitor clears e->nPageKind, and later steps still
    // need to know whether a page was displaced.
    const bool replacing = e->nPageKind != 0;
    if (!replacing) {
        if (e->pVideoManager)
            e->pVideoManager->ShowWindow(SW_HIDE);
    } else {
        RestorePageFromMonitor(e->nPageKind);
    }
    // Read before SetPageMonitorNumber overwrites it. A page going from monitor 2 to 3 must
    // release 2, which gets its grid back; otherwise two entries would claim the page.
    const int from = m_nPageMonitor[k];
    if (from && from != n)
        ReleaseMonitor(from);
    if (replacing)
        for (int other = kKindRecSearch; other <= kKindMap; ++other)
            if (other != k && !m_nPageMonitor[other]) // one on another monitor stays there
                MakePageChild(MovablePage(other));

    // Must precede MoveWindow: a child's position counts from its parent, while rcMonitor is meant
    // for a top-level window.
    MakePageTopLevel(page);
    SetPageOnExtScreen(k, 1);
    SetPageMonitorNumber(k, n);
    page->MoveWindow(e->rcMonitor, TRUE);
    switch (k) {
    case kKindRecSearch:
        if (auto* rec = dynamic_cast<ISearchRecForwards*>(page)) {
            rec->ShowDevListGrouped();
            if (!replacing)
                rec->RefreshTimeBar();
        }
        break;
    case kKindAlarmSearch:
        if (auto* search = dynamic_cast<ISearchAlarmForwards*>(page))
            search->ShowDevListGrouped();
        else
            StandIn(page, "ShowGroupView");
        break;
    case kKindCfg:
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(page))
            cfg->ShowDevicePage();
        break;
    case kKindTVWall:
        if (auto* tvWall = dynamic_cast<CTVWallManager*>(page)) {
            CRect rc;
            page->GetClientRect(&rc);
            tvWall->SetWallRect(rc);
            tvWall->LayoutChildren();
        }
        break;
    case kKindMap:
        if (!replacing)
            CloseMapVideo(page);
        break;
    default: break;
    }
    page->ShowWindow(SW_SHOW);
    e->nPageKind = k;
    m_bPageOnMonitor = 1;
}
