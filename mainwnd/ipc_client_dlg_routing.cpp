// CIPCClientDlg: the forwarders. Pages never call each other; they call the
// main window, which knows the current page, the configuration sub-page, the
// active grid and which pages sit on further monitors.
#include "mainwnd/ipc_client_dlg.h"

#include "devices/onvif_preset_reader.h"

#include "controls/onvif/onvif.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "liveview/tvwall/tvwall_manager.h"
#include "liveview/video_toolbar_dlg.h"
#include "mainwnd/page_dlg.h"
#include "ui/gdip_button.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/empty_page.h"
#include "mainwnd/main_pages.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QTreeWidget>

#include <cstring>
#include <vector>

namespace {

// Passes calls from one part of the window to another, mostly finding the target by dynamic_cast,
// so a null or unbuilt page fails the cast and the call is dropped or logged. A tree selection
// goes to the pages that are current or on a monitor, then to the main grid. Status changes are
// gathered until RefreshTreeStatusNow draws them in one pass. Calls that play, stop or silence
// video start with the main grid and may go on to the monitors' grids. Device lookups copy the
// record under g_csDevList.
ICfgManagerForwards* Cfg(CDialog* page)
{
    return dynamic_cast<ICfgManagerForwards*>(page);
}

ISearchRecForwards* Rec(CDialog* page)
{
    return dynamic_cast<ISearchRecForwards*>(page);
}

// A page not built yet: what is routed to it is only logged.
void LogUnbuiltPage(CDialog* page, const char* op)
{
    if (auto* empty = dynamic_cast<CEmptyPage*>(page))
        QLOG(kLogInfo, "%s::%s not built, ignored.", empty->ClassName().c_str(), op);
}

// Pane keys compare by device name and id.
bool SameDevice(const DeviceInfo& a, const DeviceInfo& b)
{
    return std::strcmp(a.DevName, b.DevName) == 0 && std::strcmp(a.DevId, b.DevId) == 0;
}

void UnselectFocused(CVideoManagerDlg* grid)
{
    if (CVideoWnd* focused = grid->GetPane(grid->GetSelectedIndex()))
        focused->SetSelected(0);
}

} // namespace

// --- device and user trees ---------------------------------------------------------

void CIPCClientDlg::OnDevTreeSelDevice(DeviceInfo* dev)
{
    // These are separate tests, not a chain: with the configuration page on a monitor and the
    // record page current, both get the device. dev is not checked for null before it is handed
    // on.
    if (g_nCurPage == 3 || PageOnMonitor(kKindCfg)) {
        ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg);
        // Only sub-pages 0, 3 and 4 take a device; on the others the selection changes nothing on
        // this page.
        switch (g_nCfgSubPage) {
        case 0:
            if (cfg)
                cfg->DisplayDevInfo(dev);
            break;
        case 3:
            if (cfg)
                cfg->ShowDeviceConfig(dev);
            break;
        case 4:
            if (cfg)
                cfg->ShowMaintDeviceInfo(dev);
            break;
        default: break;
        }
    }
    if (g_nCurPage == 1 || PageOnMonitor(kKindRecSearch)) {
        if (ISearchRecForwards* rec = Rec(m_pSearchRecDlg))
            rec->SetSearchDevInfo(dev);
        else
            LogUnbuiltPage(m_pSearchRecDlg, "SetSearchDevInfo");
    }
    if (g_nCurPage == 2 || PageOnMonitor(kKindAlarmSearch)) {
        if (auto* search = dynamic_cast<ISearchAlarmForwards*>(m_pSearchAlarmDlg))
            search->SetSearchDevice(dev);
        else
            LogUnbuiltPage(m_pSearchAlarmDlg, "SetSearchDevice");
    }
    if (g_nCurPage != 0 || !m_pVideoManagerDlg)
        return;
    // Selects the first pane in which the device is playing and returns, so the unselect below
    // runs only when no pane matches. Panes are matched by DevName alone, and only those of the
    // main grid.
    if (dev && dev->WatchFlag)
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* pane = m_pVideoManagerDlg->GetPane(i);
            if (pane && pane->IsWatching() && std::strcmp(pane->DevCopy().DevName, dev->DevName) == 0) {
                m_pVideoManagerDlg->SelectWnd(i);
                return;
            }
        }
    UnselectFocused(m_pVideoManagerDlg);
}

void CIPCClientDlg::OnDevTreeSelVssChannel(RelayDevItem* channel)
{
    // Sub-page 0 is emptied here, as it would otherwise go on showing the device selected before
    // the channel.
    if ((g_nCurPage == 3 || PageOnMonitor(kKindCfg)) && g_nCfgSubPage == 0)
        if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
            cfg->ClearDevInfo();
    if (g_nCurPage == 1 || PageOnMonitor(kKindRecSearch))
        if (ISearchRecForwards* rec = Rec(m_pSearchRecDlg))
            rec->SetSearchRemoteDevInfo(channel);
    if (g_nCurPage == 2 || PageOnMonitor(kKindAlarmSearch)) {
        if (auto* search = dynamic_cast<ISearchAlarmForwards*>(m_pSearchAlarmDlg))
            search->SetSearchChannel(channel);
        else
            LogUnbuiltPage(m_pSearchAlarmDlg, "SetSearchChannel");
    }
    if (g_nCurPage != 0 || !m_pVideoManagerDlg)
        return;
    // Only states 2 and 4 count as shown. MAC and name must both match, so channels behind one MAC
    // stay apart as long as their names differ.
    if (channel && (channel->State == 2 || channel->State == 4))
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* pane = m_pVideoManagerDlg->GetPane(i);
            if (pane && pane->IsRelayOn() && std::strcmp(pane->RelayCopy().Mac, channel->Mac) == 0 &&
                std::strcmp(pane->RelayCopy().DevName, channel->DevName) == 0) {
                m_pVideoManagerDlg->SelectWnd(i);
                return;
            }
        }
    UnselectFocused(m_pVideoManagerDlg);
}

void CIPCClientDlg::ShowDevGroupInfo(DevGroupInfo* group)
{
    // Passed on whether or not the configuration page is visible; without a built page the call is
    // dropped with no log line. The forwarders down to ShowRoleInfo work the same way.
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->DisplayGroupInfo(group);
}

void CIPCClientDlg::ShowRecScheme(RecScheme* plan)
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->ShowRecScheme(plan);
}

void CIPCClientDlg::ReloadRecSchemeTree()
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->ShowRecordStrategyTree();
}

void CIPCClientDlg::RefreshUserTree()
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->RefreshUserTree();
}

void CIPCClientDlg::RefreshRoleTree()
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->RefreshRoleTree();
}

void CIPCClientDlg::ShowUserInfo(const User* user)
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->ShowUser(user);
}

void CIPCClientDlg::ShowGroupInfo(const UserGroup* group)
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->ShowGroup(group);
}

void CIPCClientDlg::ShowRoleInfo(const Role* role)
{
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->ShowRole(role);
}

void CIPCClientDlg::SelectDevTreeItemByText(const char* text)
{
    if (m_pDeviceListDlg && text)
        m_pDeviceListDlg->SelectGroupItem(text);
}

void CIPCClientDlg::SelectDevTreeDevice(const DeviceInfo* dev)
{
    if (m_pDeviceListDlg && dev)
        m_pDeviceListDlg->SelectDevItem(dev);
}

void CIPCClientDlg::SelectDevTreeVssChannel(const RelayDevItem* channel)
{
    if (m_pDeviceListDlg && channel)
        m_pDeviceListDlg->SelectVssChannel(channel);
}

void CIPCClientDlg::ExpandDevChannelsAll(DeviceInfo* dev)
{
    if (!dev)
        return;
    if (m_pDeviceListDlg) {
        // Selecting comes first because the expansion acts on the tree's current item.
        m_pDeviceListDlg->SelectDevItem(dev);
        if (QTreeWidgetItem* item = m_pDeviceListDlg->Tree()->currentItem())
            item->setExpanded(true);
    }
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
        cfg->ExpandDevChannels(dev);
    if (ISearchRecForwards* rec = Rec(m_pSearchRecDlg))
        rec->ExpandDevChannels(dev);
}

void CIPCClientDlg::UpdateDevTreeStatus()
{
    // A full refresh covers the single devices collected so far, so their keys are dropped.
    m_bTreeStatusAll = true;
    m_treeStatusKeys.clear();
    m_treeStatusSeen.clear();
    // The running timer is left alone: restarting it on each request would let a steady stream of
    // changes put the redraw off for ever.
    if (m_bTreeStatusQueued)
        return;
    m_bTreeStatusQueued = 1;
    SetTimer(kTimerTreeStatus, kTreeStatusBatchMs);
}

void CIPCClientDlg::UpdateDevTreeStatusOf(const std::vector<const DeviceInfo*>& changed)
{
    if (!m_bTreeStatusAll)
        for (const DeviceInfo* d : changed) {
            // The key holds its own copies of name and id, as the record may change or go before
            // the refresh runs.
            DevKey key{d->DevName, d->DevId};
            // The zero byte keeps pairs apart that would otherwise join to the same text: name ab
            // with id c, and name a with id bc. It cannot occur inside either C string. insert
            // reports true only the first time, so a device is listed once.
            if (m_treeStatusSeen.insert(key.name + '\0' + key.id).second)
                m_treeStatusKeys.push_back(std::move(key));
        }
    if (m_bTreeStatusQueued)
        return;
    m_bTreeStatusQueued = 1;
    SetTimer(kTimerTreeStatus, kTreeStatusBatchMs);
}

void CIPCClientDlg::RefreshTreeStatusNow()
{
    KillTimer(kTimerTreeStatus);
    // The pending state is reset before the trees are touched, so a change reported during the
    // refresh starts a new timer instead of being lost.
    m_bTreeStatusQueued = 0;
    DevKeys keys;
    keys.swap(m_treeStatusKeys);
    m_treeStatusSeen.clear();
    // Null stands for a refresh of all devices. This must be read before m_bTreeStatusAll is
    // cleared, and the pointer is good only during this call since keys is local.
    const DevKeys* changed = m_bTreeStatusAll ? nullptr : &keys;
    m_bTreeStatusAll = false;
    if (m_pDeviceListDlg) {
        m_pDeviceListDlg->RefreshDevState(changed);
        m_pDeviceListDlg->RefreshVssState();
    }
    if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg)) {
        cfg->RefreshDevState(changed);
        if (cfg->IsRecordPageVisible())
            cfg->PostRecPageRefresh();
    }
}

void CIPCClientDlg::ReloadDevTrees()
{
    if (m_pDeviceListDlg)
        m_pDeviceListDlg->RefreshDevTree();
    if (g_DispInfoSetting.LoginType == 0)
        if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
            cfg->RefreshDevTree();
}

// --- drag and drop, playing --------------------------------------------------------

int CIPCClientDlg::DropDevToPane(CWnd* target, DeviceInfo* dev)
{
    // Returns 0 only for a target that is null or has no parent; a target outside the panes still
    // gives 1, with nothing played.
    if (!target || !target->GetParent())
        return 0;
    std::vector<CVideoManagerDlg*> grids;
    if (m_pVideoManagerDlg)
        grids.push_back(m_pVideoManagerDlg);
    // The monitors' grids take drops only in monitor mode, although OnStopWatch searches them in
    // either mode.
    if (g_DispInfoSetting.MonitorMode)
        for (const MonitorInfo& m : m_lstMonitorInfo)
            if (m.pVideoManager)
                grids.push_back(m.pVideoManager);
    for (CVideoManagerDlg* grid : grids)
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* pane = grid->GetPane(i);
            // The point may land on the pane or on anything inside it (its
            // render area, a picture the player put there).
            if (pane && (pane == target || pane->isAncestorOf(target))) {
                grid->AddWatch(i, dev, 1, 0, 0, 1, 0, 1);
                return 1;
            }
        }
    return 1;
}

void CIPCClientDlg::PlayDevInFreePane(DeviceInfo* dev)
{
    if (!dev || !m_pVideoManagerDlg)
        return;
    // Tries the main grid, then in monitor mode the first monitor grid with a free pane. If none
    // has one, the main grid is used anyway.
    CVideoManagerDlg* target = nullptr;
    if (m_pVideoManagerDlg->HasFreeWnd())
        target = m_pVideoManagerDlg;
    else if (g_DispInfoSetting.MonitorMode)
        for (const MonitorInfo& m : m_lstMonitorInfo)
            if (m.pVideoManager && m.pVideoManager->HasFreeWnd()) {
                target = m.pVideoManager;
                break;
            }
    if (!target)
        target = m_pVideoManagerDlg;
    // HasFreeWnd was asked only to choose the grid; the pane passed on is the one selected in it.
    target->AddWatch(target->GetSelectedIndex(), dev, 1, 1, 0, 1, 0, 1);
}

void CIPCClientDlg::PlayDevInPane(int pane, DeviceInfo* dev)
{
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->AddWatch(pane, dev, 1, 0, 0, 1, 0, 1);
}

void CIPCClientDlg::DropDecoderToTVWall(int x, int y, DeviceInfo* dev)
{
    if (!m_pTVWallManager || !dev)
        return;
    // Refused before the wall is asked, so an offline decoder is not bound.
    if (!dev->Online) {
        if (m_pResMsgDlg)
            // "The device offline,can't do the operation!"
            m_pResMsgDlg->ShowMsgW(LoadResStringW(821).c_str(), CResMsgDlg::MODE_INFO);
        return;
    }
    if (auto* tvWall = dynamic_cast<CTVWallManager*>(m_pTVWallManager))
        tvWall->BindDecoder(CPoint(x, y), dev);
}

void CIPCClientDlg::DropCameraToTVWall(int x, int y, DeviceInfo* dev)
{
    if (!m_pTVWallManager || !dev)
        return;
    if (!dev->Online) {
        if (m_pResMsgDlg)
            // "The device offline,can't do the operation!"
            m_pResMsgDlg->ShowMsgW(LoadResStringW(821).c_str(), CResMsgDlg::MODE_INFO);
        return;
    }
    if (auto* tvWall = dynamic_cast<CTVWallManager*>(m_pTVWallManager))
        tvWall->OnDecodeStreaming(CPoint(x, y), dev);
}

void CIPCClientDlg::DropDevToMap(int x, int y, DeviceInfo* dev)
{
    if (auto* map = dynamic_cast<IMapManagerForwards*>(m_pMapManagerDlg))
        map->DropDevice(x, y, dev);
    else if (m_pMapManagerDlg)
        LogUnbuiltPage(m_pMapManagerDlg, "DropDevice");
}

void CIPCClientDlg::OnStopWatch(DeviceInfo* dev, int flag)
{
    if (!dev)
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnStopWatch(): Begin...");
    std::vector<CVideoManagerDlg*> grids;
    if (m_pVideoManagerDlg)
        grids.push_back(m_pVideoManagerDlg);
    for (const MonitorInfo& m : m_lstMonitorInfo) // whatever MonitorMode
        if (m.pVideoManager)
            grids.push_back(m.pVideoManager);
    for (CVideoManagerDlg* grid : grids)
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* pane = grid->GetPane(i);
            if (pane && pane->IsWatching() && SameDevice(pane->DevCopy(), *dev)) {
                grid->StopWatch(i, flag);
                // Ends the search in this grid only: the next grid may show the device too. Within
                // one grid just the first matching pane is stopped.
                break;
            }
        }
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnStopWatch(): End.");
}

// --- lookups and PTZ -----------------------------------------------------------------

int CIPCClientDlg::FindDevByName(const char* name, DeviceInfo* out)
{
    if (!name)
        return -1;
    // Held over both search and copy, as another thread may change the list. out gets a copy that
    // outlives the lock; pass null to ask only whether the name exists.
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevName, name) == 0) {
            if (out)
                *out = d;
            return 0;
        }
    return -1;
}

int CIPCClientDlg::GetSelPaneDevInfo(DeviceInfo* out)
{
    CVideoManagerDlg* grid = ActiveGrid();
    DeviceInfo* dev = nullptr;
    // The ONVIF workers rewrite records under the lock: copy under it too.
    qelm::CsLock lock(g_csDevList);
    if (!grid || grid->GetSelectedDevice(&dev) != 0 || !dev)
        return -1;
    if (out)
        *out = *dev;
    return 0;
}

namespace {
// A device that takes no command of this kind.
constexpr UINT kStrPtzRefused = 1762;
} // namespace

int CIPCClientDlg::SendPtzCmd(const char* cmd, bool sayRefusal)
{
    CVideoManagerDlg* grid = ActiveGrid();
    if (!grid)
        return -1;
    // A refusal is returned to the caller whether or not it was reported to the operator.
    const int result = grid->SendPtzCmdToSelected(cmd);
    if (result == CVideoWnd::kPtzRefused && sayRefusal)
        SayPtzRefusedOnce(grid, cmd);
    return result;
}

void CIPCClientDlg::SayPtzRefusedOnce(CVideoManagerDlg* grid, const char* cmd)
{
    // A command the device has no way to take is said once per device, so a
    // held button or a tour does not bury the operator in boxes.
    CVideoWnd* pane = grid->GetPane(grid->GetSelectedIndex());
    // Tested before the insert below, so a device is not marked as reported when no box could be
    // shown.
    if (!pane || !m_pResMsgDlg)
        return;
    const DeviceInfo& d = pane->DevCopy();
    // The set is keyed by DevId alone, so a second, different command to the same device is not
    // reported either. strnlen stops at the end of the array if the id fills it without a
    // terminator.
    if (!m_ptzRefusalShown.insert(std::string(d.DevId, strnlen(d.DevId, sizeof d.DevId))).second)
        return;
    const std::string text = cmd ? cmd : "";
    // Cuts the command name out of the text. With the opening tag at 3 and the closing tag at 12,
    // the name starts at 8 and has 12 - 3 - 5 = 4 characters, the opening tag being 5 long.
    // Without an opening tag the whole text is shown; without a closing one, all that follows the
    // opening tag.
    const size_t at = text.find("<cmd>"), end = text.find("</cmd>");
    const std::string name = at != std::string::npos && end > at ? text.substr(at + 5, end - at - 5) : text;
    std::wstring shown;
    AnsiToWide(std::string(d.DevName, strnlen(d.DevName, sizeof d.DevName)) + ": " + LoadResString(kStrPtzRefused) +
                   " (" + name + ")",
               shown);
    m_pResMsgDlg->ShowMsgW(shown.c_str(), CResMsgDlg::MODE_INFO);
}

// Uses the main grid even if a monitor's grid is the active one, unlike SendPtzCmd.
void CIPCClientDlg::SendKeyboardPtzCmd(const char* cmd)
{
    // The keyboard thread: the grid carries the text to the UI thread.
    if (CVideoManagerDlg* grid = m_pVideoManagerDlg)
        grid->SendPtzCmd(cmd);
}

int CIPCClientDlg::GetSelPanePtzAddr()
{
    return m_pVideoManagerDlg ? m_pVideoManagerDlg->GetSelectedPtzAddr() : 0;
}

int CIPCClientDlg::GetOnvifPresets(DeviceInfo* dev, std::list<std::string>& presets)
{
    if (!dev)
        return -1;
    // The result is 0 whether or not presets were read; the caller has to look at the list.
    ReadOnvifPresets(*dev, presets);
    return 0;
}

void CIPCClientDlg::RequestOnvifPresets(const DeviceInfo& dev)
{
    if (IsClosing())
        return;
    if (!m_pPresetReader)
        m_pPresetReader = std::make_unique<COnvifPresetReader>();
    // Copied because dev is the caller's record and may be gone when the answer arrives.
    const std::string name(dev.DevName, strnlen(dev.DevName, sizeof dev.DevName));
    m_pPresetReader->Request(dev, [this, name](const std::list<std::string>& presets) {
        QLOG(kLogInfo, "%d ONVIF presets of %s", int(presets.size()), name.c_str());
        // Stored before the panel is looked for, so the presets are kept even if there is no PTZ
        // panel to take them.
        m_lstPtzPresets = presets;
        if (auto* panel = dynamic_cast<IPtzPanelForwards*>(m_pPTZDlg))
            panel->SetOnvifPresets(presets);
    });
}

// --- grid-wide operations -------------------------------------------------------------

int CIPCClientDlg::CheckTalkBusy()
{
    // Returns -1 if talk is in use and 0 if it is free. The main grid counts even when it is the
    // active one; a monitor's grid is passed over when it is active.
    if (m_pVideoManagerDlg && m_pVideoManagerDlg->IsTalkOn())
        return -1;
    for (const MonitorInfo& m : m_lstMonitorInfo)
        if (m.pVideoManager && m.pVideoManager != m_pActiveVideoMgr && m.pVideoManager->IsTalkOn())
            return -1;
    // The map's video popup and the alarm-linkage pane come with their pages.
    if (DeviceServices()->MapVideoHoldsTalk() || DeviceServices()->AlarmActHoldsTalk())
        return -1;
    return 0;
}

int CIPCClientDlg::StopAllSound()
{
    // Stays -1 if nothing was silenced, and then the toolbar button keeps its picture.
    int result = -1;
    if (m_pVideoManagerDlg && m_pVideoManagerDlg->IsSoundOn()) {
        m_pVideoManagerDlg->OnSound();
        result = 0;
    }
    for (const MonitorInfo& m : m_lstMonitorInfo)
        if (m.pVideoManager && m.pVideoManager->IsSoundOn()) {
            m.pVideoManager->OnSound();
            result = 0;
            break;
        }
    if (auto* map = dynamic_cast<IMapManagerForwards*>(m_pMapManagerDlg); map && map->VideoStopSound())
        result = 0;
    // The alarm-linkage pane (37) is silenced too.
    if (auto* act = dynamic_cast<IAlmActForwards*>(m_pAlmActDlg); act && act->PaneSoundOn()) {
        act->PaneSoundOff();
        result = 0;
    }
    if (result == 0 && m_pVideoToolbarDlg)
        m_pVideoToolbarDlg->SetButtonImage(CVideoToolbarDlg::IDC_BTN_SOUND, 176);
    return result;
}

void CIPCClientDlg::SetDigitalZoomMode(int mode)
{
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->SetDigitalZoomMode(mode);
    // Reaches the monitors' grids in either mode, while ApplyFullDisplay does so only in monitor
    // mode.
    for (const MonitorInfo& m : m_lstMonitorInfo)
        if (m.pVideoManager)
            m.pVideoManager->SetDigitalZoomMode(mode);
}

void CIPCClientDlg::ApplyFullDisplay()
{
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->ApplyFullDisplay();
    if (g_DispInfoSetting.MonitorMode)
        for (const MonitorInfo& m : m_lstMonitorInfo)
            if (m.pVideoManager)
                m.pVideoManager->ApplyFullDisplay();
}

void CIPCClientDlg::OnDefaultRec()
{
    {
        // The lock ends with this block, before the toolbar and page are updated. With no plans
        // the function returns from here and m_bRecordAll keeps its value.
        qelm::CsLock lock(g_csDevList);
        if (g_lstRecSchemeInfo.empty()) {
            // text as the system gives it
            WriteLog(kLogInfo, "CIPCClientDlg::OnDefaultRec():g_lstRecSchemeInfo.size()==0");
            return;
        }
        // text as the system gives it
        WriteLog(kLogInfo, "CIPCClientDlg::OnDefaultRec(): Begin...");
        // The scheduler reads the flags under the same lock on its next pass.
        for (RecScheme* plan : g_lstRecSchemeInfo)
            if (plan)
                plan->OnOff = m_bRecordAll ? 0 : 1;
    }
    // Flipped only after the loop, which reads the old value: from 0, the plans get OnOff 1 and
    // the flag becomes 1, so the toolbar button takes image 330 and tooltip 332, and the page's
    // button caption 253.
    m_bRecordAll = m_bRecordAll ? 0 : 1;
    if (m_pVideoToolbarDlg) {
        m_pVideoToolbarDlg->SetButtonImage(CVideoToolbarDlg::IDC_BTN_DEFAULTREC, m_bRecordAll ? 330 : 331);
        m_pVideoToolbarDlg->SetButtonTooltip(CVideoToolbarDlg::IDC_BTN_DEFAULTREC, m_bRecordAll ? 332 : 318);
        if (ICfgManagerForwards* cfg = Cfg(m_pCfgManagerDlg))
            cfg->SetRecordButtonCaption(m_bRecordAll ? 253 : 252);
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnDefaultRec(): End.");
}

void CIPCClientDlg::EnableLockedWindows(bool enable)
{
    // The video grid is not among these windows and keeps its state. The casts are needed because
    // a braced list in a range for must have one element type.
    const BOOL on = enable ? TRUE : FALSE;
    for (CWnd* w : {static_cast<CWnd*>(m_pPageDlg), static_cast<CWnd*>(m_pDeviceListDlg), static_cast<CWnd*>(m_pPTZDlg),
                    static_cast<CWnd*>(m_pTVWallManager), static_cast<CWnd*>(m_pSearchRecDlg),
                    static_cast<CWnd*>(m_pSearchAlarmDlg), static_cast<CWnd*>(m_pCfgManagerDlg),
                    static_cast<CWnd*>(m_pMapManagerDlg)})
        if (w)
            w->EnableWindow(on);
    for (QWidget* b : {static_cast<QWidget*>(m_btnClose), static_cast<QWidget*>(m_btnMinimize),
                       static_cast<QWidget*>(m_btnSetting), static_cast<QWidget*>(m_btnPtz),
                       static_cast<QWidget*>(m_btnMaximize)})
        if (b)
            b->setEnabled(enable);
}

void CIPCClientDlg::ShowTVWallLayoutDlg()
{
    CDialog* layout = m_pDrawTVwallDlg;
    if (!layout)
        return;
    layout->CenterWindow();
    CRect rc;
    layout->GetWindowRect(&rc);
    // Filled only when the wall is on a monitor, and then used as an offset: a dialog centred at
    // 400,200 with the page at 1920,0 goes to 2320,200.
    CRect page;
    if (m_pTVWallManager && PageOnMonitor(kKindTVWall))
        m_pTVWallManager->GetWindowRect(&page);
    layout->SetWindowPos(wndTopMost, rc.left + page.left, rc.top + page.top, rc.Width(), rc.Height(),
                         SWP_SHOWWINDOW);
}


