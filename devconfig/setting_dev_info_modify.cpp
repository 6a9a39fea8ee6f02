// Deleting and changing devices: the teardown of every row of a device, the
// in-place rename, the re-registration at the same list position and the
// panes reopened afterwards.
#include "devconfig/devcfg_pages.h"
#include "core/dev_index.h"
#include "devconfig/setting_dev_info_dlg.h"
#include "devconfig/dev_form_checks.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/first_run.h"
#include "devices/dev_tree.h"
#include "devices/device_access.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/msgbox.h"
#include "platform/text.h"
#include "res/strings.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>

namespace {

bool FieldHasHash(const std::string& s)
{
    return s.find('#') != std::string::npos;
}

const char* const kModify = "CSettingDevInfoDlg::OnBnClickedBtnDevModify()";

} // namespace

int CSettingDevInfoDlg::FindWatchPane(const DeviceInfo* row)
{
    // A video server's stream panes reopen after a change as a camera's do.
    if (!row || (row->DevType != kDevTypeCamera && row->DevType != kDevTypeNvr && row->DevType != kDevTypeVideoServer))
        return -1;
    return DeviceServices()->FindWatchPane(row);
}

void CSettingDevInfoDlg::RenameInRecSchemes(const DeviceInfo* row)
{
    if (!row)
        return;
    qelm::CsLock lock(g_csDevList);
    for (RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        for (DeviceInfo* m : plan->lstDev)
            if (m && m != row && std::strcmp(m->DevId, row->DevId) == 0 && m->DevType == kDevTypeCamera)
                qelm::CopyBounded(m->DevName, sizeof m->DevName, row->DevName);
    }
}

void CSettingDevInfoDlg::OnBnClickedBtnDevDel()
{
    if (m_nDevSource == kDevSourceP2P) {
        const std::string domain = Text(IDC_EDIT_ADDR);
        if (domain.empty())
            return ShowMsg(613); // "Incomplete device config information!"
        DeleteCloudDevice(domain.substr(0, domain.find('.')).c_str(), 1);
        return;
    }
    const FormValues f = ReadForm();
    if ((f.type == 2 || (m_DevInfo.DevType == kDevTypeMultiDecoder && f.type == 5)) && DeviceServices()->IsDecoderOnTvWall(&m_DevInfo))
        return ShowMsg(634); // "The decoder is using, not allowed to modify o..."
    if (f.type == 3) {
        DeleteRelayServer(f);
        return;
    }
    IDeviceServices* s = DeviceServices();
    s->UnbindTvWallCamera(m_DevInfo.DevId);
    bool removed = false;
    std::vector<RemovedDevice> gone;
    {
        qelm::CsLock lock(g_csDevList);
        bool again = true;
        while (again) {
            again = false;
            for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end(); ++it) {
                if (std::strcmp(it->DevId, m_DevInfo.DevId) != 0)
                    continue;
                again = it->DevType == kDevTypeVideoServer || it->DevType == kDevTypeNvr;
                RemoveDeviceRecord(it, &gone, "CSettingDevInfoDlg::OnBnClickedBtnDevDel()");
                removed = true;
                break;
            }
        }
    }
    ReportRemovedDevices(gone);
    if (!removed)
        return ShowMsg(611); // "The device to be removed does not exist!"
    SaveDevInfo();
    s->ReloadDevTrees();
    ShowMsg(610); // "Remove device success!"
}

void CSettingDevInfoDlg::DeleteRelayServer(const FormValues& f)
{
    const int port = std::atoi(f.videoPort.c_str());
    for (auto it = g_lstRelayServer.begin(); it != g_lstRelayServer.end(); ++it) {
        if (f.name != it->DevName || f.addr != it->IPAddr || it->nPort != port)
            continue;
        TS_LoginOut(it->LoginId);
        if (it->pDevList) {
            for (const RelayDevItem& e : *it->pDevList)
                DeviceServices()->CloseRelayPaneOf(&e);
        }
        {
            std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
            delete it->pDevList;
            g_lstRelayServer.erase(it);
        }
        DeviceServices()->ReloadDevTrees();
        ShowMsg(610); // "Remove device success!"
        SaveVssInfo();
        return;
    }
    // A server whose login is being retried is in no list above: taking it
    // off the retry list stops the next pass from logging it in again.
    for (const Qelm2Node& p : DeviceServices()->PendingRelayServers()) {
        if (f.name != p.DevName || f.addr != p.IPAddr || p.nPort != port)
            continue;
        DeviceServices()->ForgetPendingRelayServer(p);
        ShowMsg(610); // "Remove device success!"
        SaveVssInfo();
        return;
    }
}

// With a vendor number the password field shows the stored digest: a field
// still holding it keeps it, anything typed is digested.
std::string CSettingDevInfoDlg::StoredPasswordFor(const FormValues& f, const DeviceInfo& old) const
{
    if (!g_szVendorNumber[0] || f.psw == old.LoginPsw)
        return f.psw;
    char md5[33];
    Md5HexUpper(f.psw.c_str(), md5);
    return md5;
}

bool CSettingDevInfoDlg::OnvifReachChanged(const FormValues& f, const DeviceInfo& old)
{
    return f.addr != old.IPAddr || f.onvifPort != devform::OnvifFieldPort(old.IPAddr, old.OnvifSerAddr) ||
           f.login != old.LoginName || f.psw != old.LoginPsw;
}

void CSettingDevInfoDlg::OnBnClickedBtnDevModify()
{
    if (m_nDevSource == kDevSourceP2P) {
        for (UINT id : {IDC_EDIT_ADDR, IDC_EDIT_LOGIN, IDC_EDIT_PSW})
            if (Text(id).empty()) {
                GetDlgItem(id)->setFocus();
                return;
            }
        const std::string domain = Text(IDC_EDIT_ADDR);
        const std::string devId = domain.substr(0, domain.find('.'));
        bool present = false;
        {
            qelm::CsLock lock(g_csDevList);
            for (const DeviceInfo& d : g_lstDevInfo)
                if (devId == d.DevId && d.nPltDev != 0)
                    present = true;
        }
        if (present)
            AddCloudDevice(1); // replaces the old rows only once the service answered
        return;
    }
    const FormValues f = ReadForm();
    if (!m_DevInfo.DevName[0] && f.type != 3)
        return ShowMsg(612); // "Please select device to be modified!"
    // A multi-channel decoder (DevType 5) shows as index 5 too.
    const int shownType = g_SelDevInfo.DevType == kDevTypeMultiDecoder ? 5 : g_SelDevInfo.DevType + g_SelDevInfo.DovraNvr;
    const bool typeChanged = f.type != shownType;
    if (typeChanged) {
        const std::string q = LoadResString(629); // "Ensure to modify device type?"
        if (MessageBoxA(qelm::HandleOf(this), q.c_str(), g_strTitle.c_str(), MB_OKCANCEL | MB_ICONWARNING) != IDOK)
            return;
    }
    if (f.group.empty() || f.name.empty() || f.addr.empty() || f.login.empty())
        return ShowMsg(613); // "Incomplete device config information!"
    const std::string stream = f.stream == 0 ? "cif" : "";
    const DeviceInfo& sel = g_SelDevInfo;
    // An ONVIF camera's port fields are not its own (it is reached at its service address).
    const bool onvif = m_nDevSource == kDevSourceOnvif && sel.OnvifDev == 1;
    const bool reRegister =
        onvif ? OnvifReachChanged(f, sel) || typeChanged
              : f.addr != sel.IPAddr || std::atoi(f.videoPort.c_str()) != sel.VideoPort ||
                    std::atoi(f.ptzPort.c_str()) != (sel.DevType == kDevTypeNvr ? sel.CfgPort : sel.PtzPort) ||
                    std::atoi(f.ptzAddr.c_str()) != sel.PtzAddr || f.login != sel.LoginName ||
                    f.psw != sel.LoginPsw || f.protocol != sel.RtpOverRtsp || f.visitMod != sel.VisitMod ||
                    (sel.DevType != kDevTypeVideoServer && stream != sel.Resolution) || typeChanged;
    if (reRegister)
        ModifyReRegister(f);
    else
        ModifyInPlace(f);
}

void CSettingDevInfoDlg::ModifyInPlace(const FormValues& f)
{
    if (f.group == g_SelDevInfo.GroupName && f.name == g_SelDevInfo.DevName)
        return;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (f.name != m_DevInfo.DevName && f.name == d.DevName && std::strcmp(d.DevName, m_DevInfo.DevName) != 0)
                return ShowMsg(1545); // "The modified device name already exists, plea..."
    }
    const bool nameChanged = f.name != m_DevInfo.DevName;
    bool renamed = false;
    std::vector<DeviceInfo> maintRows;
    {
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo) {
            if (std::strcmp(d.DevId, m_DevInfo.DevId) != 0)
                continue;
            qelm::CopyBounded(d.GroupName, sizeof d.GroupName, f.group);
            const bool named = d.DevType == kDevTypeCamera || d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder ||
                               (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0);
            if (nameChanged && named) {
                qelm::CopyBounded(d.DevName, sizeof d.DevName, f.name);
                maintRows.push_back(d);
                if (g_pAuxPtzCtrl && d.AuxPtzId > 0)
                    g_pAuxPtzCtrl->WriteAUXStringEx(d.AuxPtzId, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "");
                RenameInRecSchemes(&d);
                renamed = true;
            }
            if (d.WatchFlag) {
                const int pane = FindWatchPane(&d);
                if (pane >= 0)
                    DeviceServices()->RenamePaneDevice(pane, &d);
            }
        }
        if (renamed)
            DevListChanged();   // indexes by name read the list again
    }
    for (const DeviceInfo& d : maintRows)
        DevCfgPages()->UpdateMaintDeviceName(d);
    if (renamed)
        qelm::CopyBounded(m_DevInfo.DevName, sizeof m_DevInfo.DevName, f.name);
    qelm::CopyBounded(m_DevInfo.GroupName, sizeof m_DevInfo.GroupName, f.group);
    SaveDevInfo();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(614); // "Modify device information success!"
    DeviceServices()->SelectDevTreeItemByText(renamed ? f.name.c_str() : "");
    DeviceServices()->TsNotifyUpdateDeviceList();
}

namespace {

// Where the device's rows stood in each plan, by row order, so the new rows
// take the same places.
struct PlanSlot {
    RecScheme* plan;
    std::size_t index;
    std::size_t ordinal;
};

std::vector<PlanSlot> PlanSlotsOf(const char* devId)
{
    std::vector<const DeviceInfo*> oldRows;
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevId, devId) == 0)
            oldRows.push_back(&d);
    std::vector<PlanSlot> places;
    for (RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        std::size_t index = 0;
        for (const DeviceInfo* m : plan->lstDev) {
            for (std::size_t k = 0; k < oldRows.size(); ++k)
                if (m == oldRows[k])
                    places.push_back(PlanSlot{plan, index, k});
            ++index;
        }
    }
    return places;
}

// The teardown took the old rows out of the plans; the places are in
// ascending order per plan, so inserting restores each place.
void RestorePlanSlots(const std::vector<PlanSlot>& places, const std::vector<DeviceInfo*>& added)
{
    for (const PlanSlot& slot : places) {
        auto pos = slot.plan->lstDev.begin();
        std::advance(pos, std::min(slot.index, slot.plan->lstDev.size()));
        slot.plan->lstDev.insert(pos, added[std::min(slot.ordinal, added.size() - 1)]);
    }
}

} // namespace

void CSettingDevInfoDlg::ModifyRelayServer(const FormValues& f)
{
    const int port = std::atoi(f.videoPort.c_str());
    for (const Qelm2Node& s : g_lstRelayServer)
        if (f.name == s.DevName) {
            if (f.addr == s.IPAddr && s.nPort == port)
                return;
            return ShowMsg(608); // "The device already exist!"
        }
    for (Qelm2Node& s : g_lstRelayServer)
        if (f.addr == s.IPAddr && s.nPort == port) {
            qelm::CopyBounded(s.DevName, 256, f.name);
            DeviceServices()->ReloadDevTrees();
            ShowMsg(614); // "Modify device information success!"
            SaveVssInfo(); // the new name outlives the run
            return;
        }
}

bool CSettingDevInfoDlg::CheckReRegister(const FormValues& f, std::string* psw)
{
    // A multi-channel decoder shows as index 5 and is a decoder all the same.
    const bool decoder = f.type == 2 || (g_SelDevInfo.DevType == kDevTypeMultiDecoder && f.type == 5);
    if (!decoder && (f.videoPort.empty() || f.ptzPort.empty()))
        return ShowMsg(613), false; // "Incomplete device config information!"
    if (decoder && DeviceServices()->IsDecoderOnTvWall(&m_DevInfo))
        return ShowMsg(634), false; // "The decoder is using, not allowed to modify o..."
    if (FieldHasHash(f.name) || FieldHasHash(f.addr) || FieldHasHash(f.login))
        return ShowMsg(630), false; // "can not contain # character"
    if (!CheckAddressAndPorts(f, decoder))
        return false;
    *psw = StoredPasswordFor(f, g_SelDevInfo);
    if (f.login.size() >= sizeof(DeviceInfo::LoginName) || psw->size() >= sizeof(DeviceInfo::LoginPsw))
        return ShowMsg(607), false; // "Incomplete device information!"
    const int vp = std::atoi(f.videoPort.c_str());
    const int pp = std::atoi(f.ptzPort.c_str());
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& d : g_lstDevInfo) {
        if (std::strcmp(d.DevName, m_DevInfo.DevName) == 0)
            continue;
        if (f.name == d.DevName || (f.addr == d.IPAddr && d.VideoPort == vp && d.PtzPort == pp && d.DevType != kDevTypeNvr))
            return ShowMsg(1545), false; // "The modified device name already exists, plea..."
    }
    return true;
}

void CSettingDevInfoDlg::ModifyReRegister(const FormValues& f)
{
    if (f.type == 3)
        return ModifyRelayServer(f);
    std::string psw;
    if (!CheckReRegister(f, &psw))
        return;
    std::vector<RemovedDevice> gone;
    std::vector<WatchedOldRow> watched;
    std::vector<DeviceInfo*> added;
    bool removed = false;
    {
        qelm::CsLock lock(g_csDevList);
        const std::vector<PlanSlot> planSlots = PlanSlotsOf(m_DevInfo.DevId);
        const auto at = TakeOutOldRows(&gone, &watched, &removed);
        if (removed) {
            added = InsertReRegistered(BaseRowFromForm(f, psw), f, at);
            RestorePlanSlots(planSlots, added);
            NoteReopenPanes(watched, added);
        }
    }
    if (!removed)
        return ShowMsg(615); // "The device to be modified is not exist!"
    ReportRemovedDevices(gone);
    IDeviceServices* s = DeviceServices();
    for (DeviceInfo* row : added)
        if (row->OnvifDev) {
            if (row->OnvifSerAddr[0])
                s->AddOnvifEntry(row);
            else
                QueryOnvifServiceAddr(row);
        }
    s->ReloadDevTrees();
    SaveDevInfo();
    ShowMsg(614); // "Modify device information success!"
    s->TsNotifyUpdateDeviceList();
    if (!m_lstReopenPane.empty())
        SetTimer(TIMER_REOPEN_PANES, kReopenDelayMs);
}

std::list<DeviceInfo>::iterator CSettingDevInfoDlg::TakeOutOldRows(std::vector<RemovedDevice>* gone,
                                                                   std::vector<WatchedOldRow>* watched, bool* removed)
{
    std::list<DeviceInfo>::iterator at = g_lstDevInfo.end();
    for (std::size_t ordinal = 0;; ++ordinal) {
        auto it = g_lstDevInfo.begin();
        while (it != g_lstDevInfo.end() && std::strcmp(it->DevId, m_DevInfo.DevId) != 0)
            ++it;
        if (it == g_lstDevInfo.end())
            return at;
        if (it->WatchFlag) {
            const int pane = FindWatchPane(&*it);
            DeviceServices()->OnStopWatch(&*it, 1);
            it->WatchFlag = 0; // stopped here, not again in the teardown
            if (pane >= 0)
                watched->push_back(WatchedOldRow{pane, ordinal, *it});
        }
        at = RemoveDeviceRecord(it, gone, kModify);
        *removed = true;
    }
}

void CSettingDevInfoDlg::NoteReopenPanes(const std::vector<WatchedOldRow>& watched, const std::vector<DeviceInfo*>& added)
{
    if (added.empty())
        return;
    for (const WatchedOldRow& w : watched) {
        // A video server's stream k comes back as its new stream k.
        ReopenPaneItem item{*added[std::min(w.ordinal, added.size() - 1)], w.pane};
        // A recorder's channel row comes back with the recorder once it
        // has logged in: the pane asks for that channel of the new row.
        if (item.dev.DevType == kDevTypeNvr && w.old.DevType == kDevTypeNvr && w.old.CurNVRChannel > 0) {
            item.dev.CurNVRChannel = w.old.CurNVRChannel;
            qelm::CopyBounded(item.dev.DevName, sizeof item.dev.DevName, w.old.DevName);
        }
        m_lstReopenPane.push_back(item);
    }
}

DeviceInfo CSettingDevInfoDlg::BaseRowFromForm(const FormValues& f, const std::string& psw) const
{
    DeviceInfo base = g_SelDevInfo;
    base.RecFlag = 0;
    base.WatchFlag = 0;
    base.AuxPtzId = 0;
    base.StreamId1 = base.StreamId2 = 0;
    base.P2pLoginId = 0;
    base.pRtspEvent1 = base.pRtspEvent2 = nullptr;
    FillRowFromForm(base, f, true);
    qelm::CopyBounded(base.LoginPsw, sizeof base.LoginPsw, psw);
    qelm::CopyBounded(base.DevId, sizeof base.DevId, f.addr);
    // A multi-channel decoder keeps its own type while the choice did.
    const int shownType = g_SelDevInfo.DevType == kDevTypeMultiDecoder ? 5 : g_SelDevInfo.DevType + g_SelDevInfo.DovraNvr;
    if (g_SelDevInfo.DevType == kDevTypeMultiDecoder && f.type == shownType)
        base.DevType = kDevTypeMultiDecoder;
    base.DovraNvr = f.type == 5 && base.DevType != kDevTypeMultiDecoder ? 1 : 0;
    if (base.DevType == kDevTypeCamera || base.DevType == kDevTypeDecoder || base.DevType == kDevTypeNvr || base.DevType == kDevTypeMultiDecoder) {
        base.NVRChannels = 0;
        base.CurNVRChannel = 0;
    }
    if (base.DevType == kDevTypeNvr) {
        base.PtzPort = base.VideoPort + 1;
        base.CfgPort = std::atoi(f.ptzPort.c_str());
    }
    return base;
}

std::vector<DeviceInfo*> CSettingDevInfoDlg::InsertReRegistered(const DeviceInfo& base, const FormValues& f,
                                                                std::list<DeviceInfo>::iterator at)
{
    std::vector<DeviceInfo*> added;
    if (base.DevType == kDevTypeVideoServer) {
        for (int k = 0; k < kVideoServerStreams; ++k) {
            DeviceInfo row = VideoServerStreamRow(base, k);
            row.DefRes[0] = 0;
            RegisterRow(row, kModify, false);
            added.push_back(&*g_lstDevInfo.insert(at, row));
            DevListChanged();
        }
        return added;
    }
    DeviceInfo row = base;
    qelm::CopyBounded(row.DevName, sizeof row.DevName, f.name);
    if (row.OnvifDev)
        RegisterChangedOnvifCamera(row, f);
    else
        RegisterRow(row, kModify, row.DevType != kDevTypeDecoder && row.DevType != kDevTypeMultiDecoder);
    row.WatchFlag = 0;
    added.push_back(&*g_lstDevInfo.insert(at, row));
    DevListChanged();
    m_DevInfo = row;
    return added;
}

void CSettingDevInfoDlg::RegisterChangedOnvifCamera(DeviceInfo& row, const FormValues& f)
{
    GiveDeviceSinks(row, true);
    row.OnvifAlarmHandle = 0;
    row.OnvifInfo = _OVF_DEV_INFO{};
    row.OnvifInfoTries = 0;
    // A camera at a new address or port has another service address.
    if (f.addr != g_SelDevInfo.IPAddr ||
        f.onvifPort != devform::OnvifFieldPort(g_SelDevInfo.IPAddr, g_SelDevInfo.OnvifSerAddr))
        row.OnvifSerAddr[0] = 0;
    if (!f.onvifService.empty())
        qelm::CopyBounded(row.OnvifSerAddr, sizeof row.OnvifSerAddr, f.onvifService);
    // The old registration went with the teardown.
    RegisterOnvifCamera(g_pAuxPtzCtrl, row);
    if (g_pAuxPtzCtrl && row.AuxPtzId > 0) {
        const DispInfoSetting& cfg = g_DispInfoSetting;
        g_pAuxPtzCtrl->SetTimeSync(row.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
    }
}

void CSettingDevInfoDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent == TIMER_SEARCH) {
        OnTimerSearch();
        CDialog::OnTimer(nIDEvent);
        return;
    }
    if (nIDEvent == TIMER_REOPEN_PANES) {
        KillTimer(TIMER_REOPEN_PANES);
        while (!m_lstReopenPane.empty()) {
            ReopenPaneItem item = m_lstReopenPane.front();
            m_lstReopenPane.pop_front();
            DeviceServices()->AddWatch(0, item.nPane, &item.dev);
        }
        return;
    }
    CDialog::OnTimer(nIDEvent);
}
