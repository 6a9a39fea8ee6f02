// The main window's forwarding operations, as the lower layers reach them.
#include "mainwnd/main_services.h"

#include "controls/onvif/onvif.h"
#include "controls/relaylib/ts_relay.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/login_save_path.h"
#include "core/userinfo.h"
#include "devices/connect_status.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "devices/nvr_talk.h"
#include "devices/onvif_supervision.h"
#include "devices/search_dialogs.h"
#include "liveview/pane_sink_targets.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/login_dlg.h"
#include "media/dlg_broadcast.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/pane_remote_config.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/main_pages.h"
#include "platform/msgbox.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"
#include "liveview/tvwall/tvwall_manager.h"

#include <cstring>

namespace {
// Lets the page lookups be passed straight in: a page that does not exist becomes a null handle
// instead of a null dereference.
HWND HandleOf(const CWnd* w)
{
    return w ? w->m_hWnd : nullptr;
}

// Does nothing when there is no main window or no message dialog, so callers need not check first.
// Devices::ShowMsg uses it as its last resort, and the broadcast page's ShowMsg goes straight to
// it.
void ShowMainMsg(CIPCClientDlg* o, unsigned stringId, int mode)
{
    if (o && o->MsgDlg())
        o->MsgDlg()->ShowMsgW(LoadResStringW(stringId).c_str(), mode);
}

// Grids in routing order: the main grid, then the further monitors' grids.
std::vector<CVideoManagerDlg*> Grids(const CIPCClientDlg* o, bool onlyShown)
{
    // The position in this list is the grid number that GridPaneCount, AddWatch and
    // GridSetSpeakStatus take. Nothing is cached: the list is rebuilt on each call, so a number
    // holds only while the monitors and MonitorMode stay as they are.
    std::vector<CVideoManagerDlg*> grids;
    if (o->MainGrid())
        grids.push_back(o->MainGrid());
    // With a main grid and two monitors that have grids, onlyShown gives 1 entry while MonitorMode
    // is off and 3 while it is on; without onlyShown it gives 3 either way. The filter drops only
    // the tail, so the shown list is a prefix of the full one and a number means the same grid in
    // both.
    if (!onlyShown || g_DispInfoSetting.MonitorMode)
        for (const MonitorInfo& m : o->Monitors())
            if (m.pVideoManager)
                grids.push_back(m.pVideoManager);
    return grids;
}

// The pane that is w or holds it (its render area, a picture the player put
// there): index by index, the main grid first, then the further monitors'
// grids (only while MonitorMode is set).
struct PaneHit {
    // A null grid is the mark of no hit. Callers test it before they use index or gridNo, which
    // are -1 in that case.
    CVideoManagerDlg* grid = nullptr;
    int index = -1;
    // Position in the list of shown grids, so 0 is the main grid whenever there is one.
    int gridNo = -1;
};
// Walks from a window handle back to the pane around it. A handle without a window object, or a
// window outside the shown panes, gives the empty PaneHit.
PaneHit PaneOfWindow(const CIPCClientDlg* o, HWND w)
{
    CWnd* wnd = CWnd::FromHandle(w);
    if (!wnd)
        return {};
    const std::vector<CVideoManagerDlg*> grids = Grids(o, true);
    // Pane i is tried in each shown grid before pane i + 1, and the first match ends the search.
    for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
        for (size_t g = 0; g < grids.size(); ++g) {
            CVideoWnd* pane = grids[g]->GetPane(i);
            // Qt's isAncestorOf does not count a widget as its own ancestor, so the pane itself
            // needs the separate comparison. It also stays within one top-level window, so a
            // separate window opened from a pane does not match.
            if (pane && (pane == wnd || pane->isAncestorOf(wnd)))
                return PaneHit{grids[g], i, int(g)};
        }
    return {};
}
} // namespace

// --- device panel and supervision ---------------------------------------------

struct MainServices::Devices : IDeviceServices {
    explicit Devices(CIPCClientDlg* o) : o(o) {}
    // Borrowed, not owned. The main window must outlive this object, since nearly every method
    // here goes through it without a null check.
    CIPCClientDlg* o;

    HWND MainWnd() override { return o->m_hWnd; }
    bool IsDecoderOnTvWall(const DeviceInfo* d) override
    {
        auto* tvWall = dynamic_cast<CTVWallManager*>(o->m_pTVWallManager);
        // Only the result 1 counts as being on the wall; any other result reads as no. The cast of
        // a null manager gives null, so a missing wall also answers false.
        return tvWall && tvWall->FindDecoderMonitor(d, 0) == 1;
    }
    void UnbindTvWallCamera(const char* devId) override
    {
        if (auto* tvWall = dynamic_cast<CTVWallManager*>(o->m_pTVWallManager))
            tvWall->UnbindCamera(devId);
    }
    void RemoveMaintRow(const char* ip) override
    {
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->m_pCfgManagerDlg))
            cfg->RemoveMaintRow(ip);
    }
    void ReloadDevTrees() override { o->ReloadDevTrees(); }
    void UpdateDevTreeStatus() override { o->UpdateDevTreeStatus(); }
    void UpdateDevTreeStatusOf(const std::vector<const DeviceInfo*>& changed) override
    {
        o->UpdateDevTreeStatusOf(changed);
    }
    void PlayDevInFreePane(DeviceInfo* d) override { o->PlayDevInFreePane(d); }
    void OnStopWatch(DeviceInfo* d, int flag) override { o->OnStopWatch(d, flag); }
    void RemoveOnvifDevice(const char* addr) override
    {
        // The supervisor is asked for only while m_pServices is set and an address was given;
        // otherwise the call does nothing.
        if (o->m_pServices && addr)
            if (COnvifSupervisor* s = o->OnvifSupervisor())
                s->RemoveOnvifDevice(addr);
    }
    const char* LocalMac() override { return o->LocalMac(); }
    void SetRelayTarget(int t) override { o->m_bRelayToExtGrid = t; }
    bool ShowCfgSubPage(int subPage) override
    {
        // Sub-pages 0 to 4 are accepted. For -1 or 5 the shown page stays as it is and the caller
        // gets false.
        if (subPage < 0 || subPage > 4)
            return false;
        o->ShowCfgSubPage(subPage);
        return true;
    }
    // Tree clicks, drops and the settings pages' refreshes: the main window routes them.
    void OnDevTreeSelDevice(DeviceInfo* d) override { o->OnDevTreeSelDevice(d); }
    void OnDevTreeSelVssChannel(RelayDevItem* e) override { o->OnDevTreeSelVssChannel(e); }
    void ShowDevGroupInfo(DevGroupInfo* g) override { o->ShowDevGroupInfo(g); }
    void ShowRecScheme(RecScheme* plan) override { o->ShowRecScheme(plan); }
    // The drop is resolved by the window under it, not by the point, which is ignored here. The
    // three drops below do the opposite and pass on only the coordinates.
    void DropDevToPane(HWND target, DeviceInfo* d, CPoint) override { o->DropDevToPane(CWnd::FromHandle(target), d); }
    void DropDecoderToTVWall(DeviceInfo* d, CPoint pt) override { o->DropDecoderToTVWall(pt.x, pt.y, d); }
    void DropCameraToTVWall(DeviceInfo* d, CPoint pt) override { o->DropCameraToTVWall(pt.x, pt.y, d); }
    void DropDevToMap(DeviceInfo* d, CPoint pt) override { o->DropDevToMap(pt.x, pt.y, d); }
    // The map page.
    IMapManagerForwards* MapPage() { return dynamic_cast<IMapManagerForwards*>(o->Page("CMapManagerDlg")); }
    bool HasMapView() override { return MapPage() != nullptr; }
    std::vector<MapEntry> Maps() override
    {
        // An empty list can mean no map page or a page without maps; HasMapView tells the two
        // apart.
        std::vector<MapEntry> out;
        if (IMapManagerForwards* map = MapPage())
            for (auto& [name, parent] : map->MapNames())
                out.push_back(MapEntry{name, parent});
        return out;
    }
    std::vector<MapPlacement> MapPlacements() override
    {
        std::vector<MapPlacement> out;
        if (IMapManagerForwards* map = MapPage())
            for (auto& [onMap, channel] : map->PlacementNames())
                out.push_back(MapPlacement{onMap, channel});
        return out;
    }
    std::string CurrentMap() override
    {
        IMapManagerForwards* map = MapPage();
        return map ? map->CurrentMap() : std::string();
    }
    void ShowMap(const char* name) override
    {
        if (IMapManagerForwards* map = MapPage())
            map->ShowMap(name);
    }
    void MapRemoveDevice(const char* name) override
    {
        if (IMapManagerForwards* map = MapPage())
            map->RemoveDevice(name);
    }
    bool MapVideoHoldsTalk() override
    {
        IMapManagerForwards* map = MapPage();
        return map && map->VideoTalkOn();
    }
    void MapVideoSetSpeakStatus(const char* name, int value) override
    {
        if (IMapManagerForwards* map = MapPage())
            map->VideoSetSpeakStatus(name, value);
    }
    void ReloadRecSchemeTree() override { o->ReloadRecSchemeTree(); }
    void RefreshUserTree() override { o->RefreshUserTree(); }
    void RefreshRoleTree() override { o->RefreshRoleTree(); }
    void SelectDevTreeItemByText(const char* text) override { o->SelectDevTreeItemByText(text); }
    // Any non-zero value is stored as 1. LiveView::RecordAll reads the same flag and
    // LiveView::SetRecordAll writes it, so the device panel and the live view share one state.
    void SetDefaultRecordFlag(int on) override { o->m_bRecordAll = on ? 1 : 0; }
    void ClearDefaultRecordFlag() override { o->m_bRecordAll = 0; }
    void SetDefaultRecordCaption(unsigned id) override
    {
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->Page("CCfgManagerDlg")))
            cfg->SetRecordButtonCaption(id);
    }
    void SetSearchDevInfo(DeviceInfo* d) override
    {
        if (auto* page = dynamic_cast<ISearchRecForwards*>(o->Page("CSearchRecDlg")))
            page->SetSearchDevInfo(d);
    }
    bool IsCfgPageShown() override { return g_nCurPage == 3; }
    bool IsSearchRecShown() override { return g_nCurPage == 1; }
    void DisplayVssInfo(const char* name) override
    {
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->Page("CCfgManagerDlg")))
            cfg->DisplayVssInfo(name);
    }
    void SetMarqueeText(const char* text) override { o->SetMarqueeText(text); }
    void SetScheduledRecordSkin(unsigned image, unsigned tip) override
    {
        // A tip of 0 changes only the picture and keeps the present tooltip. SetRecordButton in
        // LiveView has no such exception and sets both.
        if (CVideoToolbarDlg* bar = o->VideoToolbar()) {
            bar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_DEFAULTREC, int(image));
            if (tip)
                bar->SetButtonTooltip(CVideoToolbarDlg::IDC_BTN_DEFAULTREC, tip);
        }
    }
    // Removal goes by device id alone; the second argument is ignored.
    void DeleteCloudDevice(const char* devId, int) override { RemoveCloudDeviceRows(devId); }
    // Finds the main grid's pane that is watching the stream of a device row, and returns its
    // index for use with RenamePaneDevice. Panes on further monitors are not searched. A null row,
    // no main grid or no match gives -1.
    int FindWatchPane(const DeviceInfo* row) override
    {
        CVideoManagerDlg* grid = o->MainGrid();
        if (!row || !grid)
            return -1;
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* p = grid->GetPane(i);
            // Idle panes and other devices drop out here, before the finer test below. Say panes 0
            // and 1 show channels 2 and 3 of one recorder and the row is channel 3: pane 0 passes
            // this test on its id but fails on the channel, so 1 is returned.
            if (!p || !p->IsWatching() || std::strcmp(p->DevCopy().DevId, row->DevId) != 0)
                continue;
            // A recorder's channels and a video server's streams share the device id.
            if (row->DevType == kDevTypeNvr ? p->DevCopy().CurNVRChannel == row->CurNVRChannel
                : row->DevType == kDevTypeVideoServer ? std::strcmp(p->DevCopy().DevName, row->DevName) == 0
                                                     : true)
                return i;
        }
        return -1;
    }
    void RenamePaneDevice(int pane, const DeviceInfo* row) override
    {
        // Folds three checks into one: no main grid, no row or no such pane leaves p null, and
        // nothing is renamed.
        CVideoWnd* p = o->MainGrid() && row ? o->MainGrid()->GetPane(pane) : nullptr;
        if (!p)
            return;
        // The bound is the size of the pane's own field, so a longer name from the row cannot run
        // past it.
        qelm::CopyBounded(p->DevCopy().GroupName, sizeof p->DevCopy().GroupName, row->GroupName);
        qelm::CopyBounded(p->DevCopy().DevName, sizeof p->DevCopy().DevName, row->DevName);
        // Qt only schedules the repaint here; the new names appear when the event loop next paints
        // the pane.
        p->update();
    }

    // Counts only shown grids, so valid numbers for GridPaneCount and AddWatch run from 0 to this
    // count minus 1.
    int GridCount() override { return int(Grids(o, true).size()); }
    int GridPaneCount(int grid) override
    {
        auto grids = Grids(o, true);
        // A number outside the list yields 0 panes, so a caller looping over the panes simply
        // finds none.
        return grid >= 0 && grid < int(grids.size()) ? grids[grid]->GetShownCount() : 0;
    }
    void EmptyAllPanes() override
    {
        // Takes the unfiltered list, so grids on further monitors are emptied even while
        // MonitorMode is off.
        for (CVideoManagerDlg* grid : Grids(o, false))
            grid->RemoveAllWatch();
    }
    bool IsTalkOn() override { return o->MainGrid() && o->MainGrid()->IsTalkOn(); }
    // The talk-on flag stays as it is; only the toolbar shows talk off.
    void ShowTalkOff() override
    {
        if (CVideoToolbarDlg* bar = o->VideoToolbar())
            bar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_TALK, kImgTalkOff);
    }
    // A relay channel dropped on a pane: that pane is selected and emptied.
    int EmptyPaneAt(HWND w) override
    {
        const PaneHit hit = PaneOfWindow(o, w);
        // No pane at the window returns -1 before anything is selected or stopped. Past this point
        // the pane pointer is known to be set, because PaneOfWindow only reports panes it has
        // tested.
        if (!hit.grid)
            return -1;
        hit.grid->SelectWnd(hit.index);
        CVideoWnd* pane = hit.grid->GetPane(hit.index);
        // Relay video and an ordinary watch are ended by different calls, and relay is tested
        // first. A pane with neither is only selected.
        if (pane->IsRelayOn())
            pane->CloseRelayVideo();
        else if (pane->IsWatching())
            pane->StopWatch(1);
        // Tells the caller main grid or further monitor, not which monitor: gridNo 0 gives 0,
        // while gridNo 1 and gridNo 2 both give 1.
        return hit.gridNo == 0 ? 0 : 1;
    }
    int AddWatch(int grid, int pane, DeviceInfo* d) override
    {
        auto grids = Grids(o, true);
        // An unknown grid returns -1 without starting anything; otherwise the result is that of
        // the grid's own AddWatch.
        if (grid < 0 || grid >= int(grids.size()))
            return -1;
        return grids[grid]->AddWatch(pane, d, 1, 0, 0, 1, 1, 1);
    }
    int GridSetSpeakStatus(int grid, const char* key, int value) override
    {
        // Unlike AddWatch this reaches hidden grids too, so a pane's talk state can be set while
        // MonitorMode is off. The number still names the same grid, as the shown grids come first
        // in the full list.
        auto grids = Grids(o, false);
        return grid >= 0 && grid < int(grids.size()) ? grids[grid]->SetSpeakStatus(key, value) : -1;
    }

    void OnvifUnsetAlarm(int32_t handle) override { OVF_UnSetCallBackAlarmInfo(handle); }
    // The leading :: selects the free function. Without it the name would resolve to this member
    // and the call would recurse without end.
    void AddOnvifEntry(DeviceInfo* d) override { ::AddOnvifEntry(d); }
    void TsNotifyUpdateDeviceList() override { TS_NotifyUpdateDeviceList(); }
    void TsReportDeviceState(const char* name, int ch, int state) override { TS_ReportDeviceState(name, ch, state); }
    int TsInviteDeviceVideo(int login, const char* name, int flag, int ch) override
    {
        return TS_InviteDeviceVideo(login, name, flag, ch);
    }
    std::vector<Qelm2Node> PendingRelayServers() override
    {
        // The hook is optional; while it is not set, there are simply no pending servers to
        // report.
        return MainHooks().pendingRelayServers ? MainHooks().pendingRelayServers() : std::vector<Qelm2Node>{};
    }
    bool ForgetPendingRelayServer(const Qelm2Node& node) override
    {
        // False also covers the case where no hook is set, so false does not prove that the server
        // was looked for.
        return MainHooks().forgetPendingRelayServer && MainHooks().forgetPendingRelayServer(node);
    }
    // A shown relay channel dropped again is closed before its new invitation.
    void CloseRelayPaneOf(const RelayDevItem* e) override
    {
        if (!e)
            return;
        // Searches hidden grids as well and does not stop at the first match, so a channel shown
        // in two panes is closed in both.
        for (CVideoManagerDlg* grid : Grids(o, false))
            for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
                CVideoWnd* p = grid->GetPane(i);
                // MAC, IP and device name must all be equal. Two channels behind one relay share
                // the first two and differ by name, so closing one leaves the other running.
                if (p && p->IsRelayOn() && std::strcmp(p->RelayCopy().Mac, e->Mac) == 0 &&
                    std::strcmp(p->RelayCopy().Ip, e->Ip) == 0 && std::strcmp(p->RelayCopy().DevName, e->DevName) == 0)
                    p->CloseRelayVideo();
            }
    }

    // Wider than LiveView::IsClosing: this one is also true once m_bCloseAllowed is set, even if
    // the window does not report closing yet.
    bool IsClosing() override { return o->IsClosing() != 0 || o->m_bCloseAllowed != 0; }
    bool HasRecScheduler() override { return o->HasRecScheduler(); }
    void ShowMsg(int owner, int stringId, unsigned mode) override
    {
        // The message goes to the grid's or the map's own display if that exists, and otherwise
        // falls through to the main window's dialog. With owner kMsgMap and no map page, for
        // example, the text still appears through ShowMainMsg. The map variant takes no mode.
        if (owner == kMsgGrid && o->MainGrid() && o->MainGrid()->MsgDlg())
            o->MainGrid()->MsgDlg()->ShowMsgW(LoadResStringW(unsigned(stringId)).c_str(), int(mode));
        else if (IMapManagerForwards* map = MapPage(); owner == kMsgMap && map)
            map->ShowMapMsg(unsigned(stringId));
        else
            ShowMainMsg(o, unsigned(stringId), int(mode));
    }
    bool HasRecordPage() override
    {
        auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->Page("CCfgManagerDlg"));
        return cfg && cfg->HasRecordPage();
    }
    void AddDeviceToDefaultStrategy(const DeviceInfo& d) override
    {
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->Page("CCfgManagerDlg")))
            cfg->AddDeviceToDefaultStrategy(d);
    }
    void EnsureDefaultStrategy() override
    {
        if (auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->Page("CCfgManagerDlg")))
            cfg->EnsureDefaultStrategy();
    }
    void SetMainTimer(unsigned id, unsigned ms) override { o->SetTimer(id, ms); }
    void KillMainTimer(unsigned id) override { o->KillTimer(id); }
    int AskYesNo(unsigned stringId) override
    {
        // Passes on the raw message box answer, so callers must compare with IDYES. Testing it as
        // a boolean would not work, because IDNO is non-zero too.
        return MessageBoxA(o->m_hWnd, LoadResString(stringId).c_str(), g_strTitle.c_str(), MB_YESNO);
    }
    void ShowLivePage() override { o->ShowLivePage(); }
    int RunCountDown(int seconds) override
    {
        CCountDownDlg dlg(o);
        // Must come before DoModal, which does not return until the dialog is closed.
        dlg.SetSeconds(seconds);
        return static_cast<int>(dlg.DoModal());
    }
    void RunModifyIpDlg(std::list<DeviceInfo>* list, CZizevaVEDCtrl* search) override
    {
        // Without a list the dialog is not opened at all, since SetDevList below needs an object
        // to refer to.
        if (!list)
            return;
        CModifyIPDlg dlg(o);
        dlg.SetDevList(*list);
        dlg.SetSearchCtrl(search);
        dlg.DoModal();
    }
    void PlayGroup(const char* name) override
    {
        if (CDeviceListDlg* panel = o->DeviceList()) {
            // OnAutoPlayGroup takes no name, so the group has to be selected in the panel before
            // it is called.
            panel->SelectGroupItem(name);
            panel->OnAutoPlayGroup();
        }
    }
    // The alarm pages, once built.
    IAlarmListForwards* AlarmList() { return dynamic_cast<IAlarmListForwards*>(o->Page("CAlarmListDlg")); }
    IAlmActForwards* AlmAct() { return dynamic_cast<IAlmActForwards*>(o->Page("CAlmActDlg")); }
    void OnDisplayAlarmInfo(DeviceInfo* device, const _ALARM_INFO* alarm) override
    {
        if (IAlarmListForwards* panel = AlarmList())
            panel->OnDisplayAlarmInfo(device, alarm);
    }
    bool AlarmActHoldsTalk() override
    {
        IAlmActForwards* act = AlmAct();
        // Without the alarm page nobody there can hold talk, hence false. LiveView::AlarmActTalkOn
        // ends up here as well.
        return act && act->HoldsTalk();
    }
    void AlarmActSetSpeakStatus(const char* key, int value) override
    {
        if (IAlmActForwards* act = AlmAct())
            act->SetSpeakStatus(key, value);
    }
};

// --- live view ------------------------------------------------------------------

struct MainServices::LiveView : ILiveViewHost {
    explicit LiveView(CIPCClientDlg* o) : o(o) {}
    CIPCClientDlg* o;

    HWND MainWnd() override { return o->m_hWnd; }
    void SetActiveVideoMgr(CVideoManagerDlg* g) override { o->m_pActiveVideoMgr = g; }
    CVideoManagerDlg* ActiveVideoMgr() override { return o->m_pActiveVideoMgr; }
    CVideoManagerDlg* MainGrid() override { return o->MainGrid(); }
    std::vector<CVideoManagerDlg*> ExtGrids() override
    {
        // The same grids as Grids(o, false) without the main one. MonitorMode is not consulted, so
        // callers may receive grids that are not shown at present.
        std::vector<CVideoManagerDlg*> grids;
        for (const MonitorInfo& m : o->Monitors())
            if (m.pVideoManager)
                grids.push_back(m.pVideoManager);
        return grids;
    }
    void UpdateDevTreeStatus() override { o->UpdateDevTreeStatus(); }
    void SelectDevTreeDevice(const DeviceInfo* d) override { o->SelectDevTreeDevice(d); }
    void SelectDevTreeVssChannel(const RelayDevItem* e) override { o->SelectDevTreeVssChannel(e); }
    bool SetDigitalZoomMode(int mode) override
    {
        o->SetDigitalZoomMode(mode);
        return true;
    }
    void ReleaseAudioCodec(int keep) override
    {
        if (CNvrTalkAudio* talk = o->NvrTalk())
            talk->ReleaseAudioCodec(keep);
    }
    bool IsLoginServerMode() override { return g_bUseLoginSvr != 0; }
    void AppendRcvStatus(const char*, DeviceInfo* d, int, int, uint32_t) override
    {
        // Only the device record is used; the other arguments are ignored, and a null device adds
        // nothing.
        if (d)
            AddRcvStatus(*d);
    }
    void FlushRcvStatus(const char* devId) override { ::FlushRcvStatus(devId); }

    // The main toolbar's pictures.
    void SetToolbarImage(UINT id, int image)
    {
        if (CVideoToolbarDlg* bar = o->VideoToolbar())
            bar->SetButtonImage(id, image);
    }
    void SetTalkButtonImage(int i) override { SetToolbarImage(CVideoToolbarDlg::IDC_BTN_TALK, i); }
    void SetSoundButtonImage(int i) override { SetToolbarImage(CVideoToolbarDlg::IDC_BTN_SOUND, i); }
    void SetPatrolButtonImage(int i) override { SetToolbarImage(CVideoToolbarDlg::IDC_BTN_PATROL, i); }
    void SetRecordButton(int image, UINT tip) override
    {
        if (CVideoToolbarDlg* bar = o->VideoToolbar()) {
            bar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_RECORD, image);
            bar->SetButtonTooltip(CVideoToolbarDlg::IDC_BTN_RECORD, tip);
        }
    }
    CVideoToolbarDlg* MainToolbar() override { return o->VideoToolbar(); }
    CVideoToolbarDlg* SearchRecToolbar() override
    {
        CWnd* page = o->Page("CSearchRecDlg");
        if (!page)
            return nullptr;
        // findChildren searches all levels here, so the toolbar may sit anywhere inside the page,
        // and the first one found is returned. The dynamic_cast goes by the C++ type and does not
        // rely on the toolbar class having a Qt meta-object of its own.
        for (QWidget* child : page->findChildren<QWidget*>())
            if (auto* bar = dynamic_cast<CVideoToolbarDlg*>(child))
                return bar;
        return nullptr;
    }
    CResMsgDlg* MainMsgDlg() override { return o->MsgDlg(); }
    bool IsClosing() override { return o->IsClosing() != 0; }
    int LayoutHeight() override { return g_nLayoutHeight; }
    void FocusMainWindow() override { o->SetFocus(); }
    bool HasRecordRight() override { return g_UserRights[kRightRecord] != 0; }
    bool VerifyUnlockLogin() override
    {
        CLoginDlg dlg(nullptr, 1, 1);
        // The dialog blocks until it is answered. Only IDOK unlocks; cancelling or closing it
        // counts as a refusal.
        return dlg.DoModal() == IDOK;
    }
    void EnableLockedWindows(bool enable) override { o->EnableLockedWindows(enable); }
    int CheckTalkBusy() override { return o->CheckTalkBusy(); }
    int StopAllSound() override { return o->StopAllSound(); }
    // Goes through the registered device services instead of the owner, so those must be set
    // whenever the live view host is reachable. Register and Unregister keep to that order.
    bool AlarmActTalkOn() override { return DeviceServices()->AlarmActHoldsTalk(); }
    void ApplyFullDisplay() override { o->ApplyFullDisplay(); }
    int RecordAll() override { return o->m_bRecordAll; }
    void SetRecordAll(int on) override { o->m_bRecordAll = on ? 1 : 0; }
    // The logged-in user's folder of manual recordings and snapshots.
    std::string SavePath() override { return CurrentSavePath(); }
    void OnDefaultRec() override { o->OnDefaultRec(); }
    void ShowTVWallLayoutDlg() override { o->ShowTVWallLayoutDlg(); }
    void TVWallPatrol() override
    {
        if (auto* tvWall = dynamic_cast<CTVWallManager*>(o->m_pTVWallManager))
            tvWall->Patrol();
    }
    bool TVWallOnExtMonitor() override
    {
        auto* tvWall = dynamic_cast<CTVWallManager*>(o->m_pTVWallManager);
        return tvWall && tvWall->m_bOnExtMonitor;
    }
    int ToggleAlarmLinkage() override
    {
        // The panel's own result is returned. Without the page the request is logged and answered
        // with 0, and no state changes.
        if (auto* panel = dynamic_cast<IAlarmListForwards*>(o->Page("CAlarmListDlg")))
            return panel->ToggleAlarmLinkage();
        QLOG(kLogInfo, "the alarm list has no linkage switch yet.");
        return 0;
    }
    void MapSetZoomMode(int mode) override
    {
        if (auto* map = dynamic_cast<IMapManagerForwards*>(o->Page("CMapManagerDlg")))
            map->SetZoomMode(mode);
    }
    void MapVideoToggleFullScreen() override
    {
        if (auto* map = dynamic_cast<IMapManagerForwards*>(o->Page("CMapManagerDlg")))
            map->VideoToggleFullScreen();
    }
    bool AlarmActSoundOn() override
    {
        auto* act = dynamic_cast<IAlmActForwards*>(o->Page("CAlmActDlg"));
        return act && act->PaneSoundOn();
    }
    void AlarmActToggleFullScreen() override
    {
        if (auto* act = dynamic_cast<IAlmActForwards*>(o->Page("CAlmActDlg")))
            act->ToggleFullScreen();
    }
    CDlgBroadcast* BroadcastPage() override
    {
        CWnd* frame = o->Page("CSysSettingDlg");
        if (!frame)
            return nullptr;
        // Looks at direct children only, unlike SearchRecToolbar: a broadcast page nested one
        // level deeper in the settings frame would not be found.
        for (QWidget* child : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (auto* page = dynamic_cast<CDlgBroadcast*>(child))
                return page;
        return nullptr;
    }
    bool HasSurPtzRight() override { return g_UserRights[kRightSurPTZ] != 0; }
    bool HasUserManagerRight() override { return g_UserRights[kRightUserManager] != 0; }
    bool IsPtzPanelVisible() override
    {
        CWnd* panel = o->Page("CPTZDlg");
        // A panel that does not exist counts as not visible.
        return panel && panel->IsWindowVisible();
    }
    void RefreshOnvifPresets(const DeviceInfo& d) override { o->RequestOnvifPresets(d); }
    void StopPTZ() override
    {
        if (auto* panel = dynamic_cast<IPtzPanelForwards*>(o->Page("CPTZDlg")))
            panel->StopPTZ();
    }
    void ClearPresetCombos() override
    {
        if (auto* panel = dynamic_cast<IPtzPanelForwards*>(o->Page("CPTZDlg")))
            panel->ClearPresetCombos();
    }
    // The configuration opens for the active grid, not necessarily the main one.
    void ShowRemoteConfig(const DeviceInfo& d) override { ShowPaneRemoteConfig(o->ActiveGrid(), d); }
    ISearchRecForwards* SearchRec() { return dynamic_cast<ISearchRecForwards*>(o->Page("CSearchRecDlg")); }
    // Tests only that the page exists. The methods below also need it to offer ISearchRecForwards,
    // and do nothing otherwise.
    bool HasSearchRecPage() override { return o->Page("CSearchRecDlg") != nullptr; }
    void SearchRecSetPlayerLayout(int n) override
    {
        if (ISearchRecForwards* page = SearchRec())
            page->SetPlayerLayout(n);
    }
    void SearchRecStopAllPlayback() override
    {
        if (ISearchRecForwards* page = SearchRec())
            page->StopAllPlayback();
    }
    void SearchRecToggleSearchPanel() override
    {
        if (ISearchRecForwards* page = SearchRec())
            page->ToggleSearchPanel();
    }
    void SearchRecSwitchFullScreen() override
    {
        if (ISearchRecForwards* page = SearchRec())
            page->SwitchFullScreen();
    }
    void SearchRecSetMouseMode(int mode) override
    {
        if (ISearchRecForwards* page = SearchRec())
            page->SetMouseMode(mode);
    }
    void SearchRecSetStretchMode(int flag, bool players) override
    {
        if (ISearchRecForwards* page = SearchRec())
            page->SetStretchMode(flag, players);
    }
};

// --- media sinks ------------------------------------------------------------------

struct MainServices::Sinks : IMediaSinkTargets {
    explicit Sinks(CIPCClientDlg* o) : o(o) {}
    CIPCClientDlg* o;

    HWND MainWnd() override { return o->m_hWnd; }
    HWND PtzPanelWnd() override { return HandleOf(o->Page("CPTZDlg")); }
    HWND SearchRecWnd() override { return HandleOf(o->Page("CSearchRecDlg")); }
    HWND MaintPageWnd() override
    {
        auto* cfg = dynamic_cast<ICfgManagerForwards*>(o->m_pCfgManagerDlg);
        return cfg ? cfg->MaintPageWnd() : nullptr;
    }
    void OnNVRSpeakMediaData(int32_t id, const uint8_t* data, int32_t length, const int32_t* value) override
    {
        if (CNvrTalkAudio* talk = o->NvrTalk())
            talk->OnNVRSpeakMediaData(id, data, length, value);
    }
    int OnNVRSpeakParam(int32_t id, char* xml) override
    {
        // The text goes to the talk object and is not touched here afterwards; it is freed in this
        // method only when there is no talk object to take it. Adding a free on this path would
        // risk releasing it twice.
        if (CNvrTalkAudio* talk = o->NvrTalk())
            return talk->OnNVRSpeakParam(id, xml);
        qelm::FreeText(xml);
        return -1;
    }
    ISearchRecForwards* SearchPage() { return dynamic_cast<ISearchRecForwards*>(o->Page("CSearchRecDlg")); }
    void OnMediaDataRecv(int32_t id, const uint8_t* data, int32_t length, const int32_t* pointer, int32_t) override
    {
        // The cast changes only the pointer type, not the data: the page gets the same address as
        // bytes. The last argument is not passed on.
        if (ISearchRecForwards* page = SearchPage())
            page->OnMediaDataRecv(id, data, length, reinterpret_cast<const uint8_t*>(pointer));
    }
    void OnMediaParamRecv(int32_t id, char* xml, int32_t kind) override
    {
        // Same ownership rule as in OnNVRSpeakParam: either the page receives the text or it is
        // freed here. Dropping the else branch would leak one buffer for each message that arrives
        // without a page.
        if (ISearchRecForwards* page = SearchPage())
            page->OnMediaParamRecv(id, xml, kind);
        else
            qelm::FreeText(xml);
    }
    void OnNVRReplayEnd(int32_t id, int32_t code, int32_t channel) override
    {
        if (ISearchRecForwards* page = SearchPage())
            page->OnNVRReplayEnd(id, code, channel);
    }
    void OnTimeDownloadProgress(int32_t id, int32_t value) override
    {
        // Download progress has an interface of its own on the same page, so it is cast separately
        // from SearchPage.
        if (auto* page = dynamic_cast<ISearchRecDownloads*>(o->Page("CSearchRecDlg")))
            page->OnTimeDownloadProgress(id, value);
    }
    // These three are plain fallback answers. Register puts the live view's targets in front of
    // this object, so they stand only for what those pass on.
    bool IsAlarmPane(CWnd*) override { return false; }
    bool IsMapPane(CWnd*) override { return false; }
    void ResetWatchInfo(CWnd*) override {}
};

// --- recording threads ----------------------------------------------------------

struct MainServices::Records : IRecordTargets {
    // LocalMac() must already return valid text when MainServices is built, since a std::string
    // cannot be made from null. A later change of the address is not picked up.
    explicit Records(CIPCClientDlg* o) : mac(o->LocalMac()) {}
    // Copied: the recording threads may ask while the window closes.
    std::string mac;

    void TsReportDeviceState(const char* name, int ch, int state) override { TS_ReportDeviceState(name, ch, state); }
    std::string LocalMac() override { return mac; }
    HWND RecPageWnd() override { return nullptr; }
    bool IsLoginServerMode() override { return g_bUseLoginSvr != 0; }
    int OvfGetDevInfo(const char* addr, const char* user, const char* pwd, _OVF_DEV_INFO* info) override
    {
        return OVF_GetDevInfo(addr, user, pwd, info);
    }
};

// --- broadcast page -----------------------------------------------------------------

struct MainServices::Broadcast : IBroadcastServices {
    explicit Broadcast(CIPCClientDlg* o) : o(o) {}
    CIPCClientDlg* o;

    // Hands out the tree's own list, not a copy: the caller must not free it, and changes made by
    // the tree show through.
    const std::vector<QIcon>* StateIcons() override { return &CDevTree::GetInstance()->m_ImageList; }
    CAuxPtzCtrl* AuxPtzCtrl() override { return g_pAuxPtzCtrl; }
    // The running state lives in the toolbar, so without a toolbar no broadcast counts as running.
    bool IsBroadcastRunning() override { return o->VideoToolbar() && o->VideoToolbar()->m_bBroadcasting != 0; }
    void SetBroadcastStopped() override
    {
        if (CVideoToolbarDlg* bar = o->VideoToolbar()) {
            // Flag and picture change together, so the button never shows a broadcast that
            // IsBroadcastRunning denies.
            bar->m_bBroadcasting = 0;
            bar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_BROADCAST, kImgBroadcastIdle);
        }
    }
    void ShowMsg(unsigned stringId, int mode) override { ShowMainMsg(o, stringId, mode); }
};

// Only builds the service objects; nothing can be reached through the global accessors until
// Register is called. The services keep the window pointer, apart from Records, which copies what
// it needs.
MainServices::MainServices(CIPCClientDlg* o)
    : owner(o), devices(std::make_unique<Devices>(o)), liveView(std::make_unique<LiveView>(o)),
      sinks(std::make_unique<Sinks>(o)), records(std::make_unique<Records>(o)),
      broadcast(std::make_unique<Broadcast>(o))
{
}

MainServices::~MainServices()
{
    // Runs before the members are destroyed, so the global pointers are cleared while the service
    // objects still exist.
    Unregister();
}

// Publishes the service objects through global setters that take raw pointers; ownership stays
// with this object. Unregister must therefore run before the objects go away.
void MainServices::Register()
{
    SetDeviceServices(devices.get());
    SetLiveViewHost(liveView.get());
    SetMediaSinkTargets(sinks.get());
    // Has to follow SetMediaSinkTargets, because it wraps whatever target is set at that moment.
    RegisterLiveViewSinkTargets(); // the panes' answers in front of ours
    SetRecordTargets(records.get());
    SetBroadcastServices(broadcast.get());
    // The actions below capture this copy of the window pointer, not the MainServices object. The
    // toolbar is looked up when the action runs, so it need not exist yet.
    CIPCClientDlg* o = owner;
    CResMsgDlg::SetModeActions({[o] { o->ExitApp(); },
                                [o] {
                                    if (CVideoToolbarDlg* bar = o->VideoToolbar())
                                        bar->OnStopAllConfirmed();
                                }});
    registered = true;
}

void MainServices::Unregister()
{
    // Makes a second call harmless, so an explicit Unregister followed by the destructor works. An
    // object that was never registered also leaves the globals of another one alone.
    if (!registered)
        return;
    registered = false;
    // Teardown mirrors Register: the message dialog's actions go first and the device services
    // last, since LiveView::AlarmActTalkOn still relies on them.
    CResMsgDlg::SetModeActions({});
    SetBroadcastServices(nullptr);
    SetRecordTargets(nullptr);
    SetMediaSinkTargets(nullptr);
    // Repeated after the target is cleared so that the wrapper lets go of the Sinks object. Placed
    // before SetMediaSinkTargets(nullptr), it would wrap the old target again.
    RegisterLiveViewSinkTargets(); // the panes' answers now wrap nothing
    SetLiveViewHost(nullptr);
    SetDeviceServices(nullptr);
}
