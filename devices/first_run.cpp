// Removal by id and the first-run discovery.
#include "devices/first_run.h"

#include "core/dev_index.h"
#include "core/log.h"
#include "core/probes.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_access.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/text.h"
#include "res/strings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kDefaultUser = "admin";
constexpr const char* kDefaultPassword = "580317";
// Both the group name written into decoder records and the name of the group that
// AddSearchedDevices creates; the two must stay equal for the records to have a group.
constexpr const char* kDecoderGroup = "Decoder";
constexpr unsigned kAskChangeIp = 1499;
// Runs parallel to kStreamKeys: index k must mean the same stream in both tables.
constexpr unsigned kStreamNames[kVideoServerStreams] = {588, 589, 590, 591, 592};
constexpr const char* kStreamKeys[kVideoServerStreams] = {"10", "20", "30", "40", "cif"};

enum class Layout { VideoServer, Decoder, MultiDecoder, Nvr, DovraNvr, Camera };

// A text field of a search block: it may fill its field without a terminator.
template <std::size_t N>
std::string_view Field(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

// Compares the model exactly, except for "NVR-", which may stand anywhere in the text. A plain
// "NVR" has no dash and so is settled before that test. Anything unrecognised, an empty model
// included, counts as a camera.
Layout LayoutOf(std::string_view model)
{
    if (model == "ENC4-RX700")
        return Layout::VideoServer;
    if (model == "DCD-RX700")
        return Layout::Decoder;
    if (model == "MDCD-RX700")
        return Layout::MultiDecoder;
    if (model == "NVR")
        return Layout::Nvr;
    if (model.find("NVR-") != std::string_view::npos)
        return Layout::DovraNvr;
    return Layout::Camera;
}

// The next address after count devices, kept within 1 to 255: count 0 gives 1, 254 gives 255, and
// from 255 on the result is 0.
int PtzAddrFor(std::size_t count)
{
    return count + 1 > 255 ? 0 : static_cast<int>(count + 1);
}

// One equal field out of name, id and address is enough, so a renamed device is still recognised
// by its id or address. The caller holds g_csDevList during the walk.
bool IsKnown(const DeviceInfo& e)
{
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevName, e.DevName) == 0 || std::strcmp(d.DevId, e.DevId) == 0 ||
            std::strcmp(d.IPAddr, e.IPAddr) == 0)
            return true;
    return false;
}

// Fills the run-time members of d itself, so it must run before Append, which stores a copy. The
// sinks are made even when there is no control object; the control id and the time settings are
// then left out.
void Register(DeviceInfo& d, bool sinks, bool timeSync)
{
    d.pAuxPtzCtrl = g_pAuxPtzCtrl;
    d.pAuxPTZEvents = g_pAuxPTZEvents;
    if (sinks) {
        d.pRtspEvent1 = new CRtspEvents(nullptr, g_pRtspPullCtrl);
        d.pRtspEvent2 = new CRtspEvents(nullptr, g_pRtspPullCtrl);
    }
    if (!g_pAuxPtzCtrl)
        return;
    // The id returned here is stored first because the SetTimeSync call below addresses the device
    // by it.
    d.AuxPtzId = g_pAuxPtzCtrl->AddDevice(d.IPAddr, d.PtzPort, d.LoginName, d.LoginPsw);
    GiveDeviceControlStream(g_pAuxPtzCtrl, d);
    if (timeSync) {
        const DispInfoSetting& cfg = g_DispInfoSetting;
        g_pAuxPtzCtrl->SetTimeSync(d.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
    }
}

void Append(const DeviceInfo& d)
{
    qelm::CsLock lock(g_csDevList);
    g_lstDevInfo.push_back(d);
    DevListChanged();
}

} // namespace

// A record from a search block: its fields, the default account, and the
// single-row fields of its layout.
DeviceInfo VideoServerStreamRow(const DeviceInfo& d, int k)
{
    // Everything but the name and the resolution key stays as in d. The rows therefore share one
    // DevId, by which RemoveDeviceById finds them all. k indexes both stream tables unchecked and
    // must be 0 to 4.
    DeviceInfo row = d;
    qelm::CopyBounded(row.DevName, std::string(d.DevId) + "-" + LoadResString(kStreamNames[k]));
    qelm::CopyBounded(row.Resolution, kStreamKeys[k]);
    return row;
}

// Works in two stages: the fields common to all models are filled first, then the switch
// overwrites those that its layout treats differently, such as the group, the ports and
// RtpOverRtsp. Keep that order, or the common values would replace the special ones. Fields not
// named here stay zero.
DeviceInfo DiscoveryEntry(const IpcSearchInfo& b, const char* group, int ptzAddr)
{
    DeviceInfo d{};
    qelm::CopyBounded(d.DevSN, Field(b.serial));
    qelm::CopyBounded(d.Status, Field(b.status));
    d.Auth = b.auth;
    d.VideoPort = b.videoPort;
    d.PtzPort = b.ptzPort;
    d.WebPort = b.webPort;
    qelm::CopyBounded(d.MACAddr, Field(b.mac));
    d.EnableDHCP = b.dhcp;
    // Id, address and, further down, the name all start as the same text, the address from the
    // block.
    qelm::CopyBounded(d.DevId, Field(b.address));
    qelm::CopyBounded(d.IPAddr, Field(b.address));
    qelm::CopyBounded(d.NetMask, Field(b.mask));
    qelm::CopyBounded(d.GateWay, Field(b.gateway));
    qelm::CopyBounded(d.DNS1, Field(b.dns1));
    qelm::CopyBounded(d.DNS2, Field(b.dns2));
    qelm::CopyBounded(d.GroupName, group);
    qelm::CopyBounded(d.LoginName, kDefaultUser);
    qelm::CopyBounded(d.LoginPsw, kDefaultPassword);
    d.PtzAddr = ptzAddr;
    d.RtpOverRtsp = 1;
    // The raw block travels with the entry, so AddSearchedDevices can build the record anew from
    // it later.
    std::memcpy(d.SearchRecord, &b, sizeof b);

    const std::string_view model = Field(b.model);
    qelm::CopyBounded(d.DevName, Field(b.address));
    switch (LayoutOf(model)) {
    case Layout::VideoServer:
        d.DevType = kDevTypeVideoServer;
        break;
    case Layout::Decoder:
    case Layout::MultiDecoder:
        d.DevType = LayoutOf(model) == Layout::Decoder ? 2 : 5;
        // Decoders leave the caller's group for their own.
        qelm::CopyBounded(d.GroupName, kDecoderGroup);
        break;
    case Layout::Nvr:
    case Layout::DovraNvr:
        d.DevType = kDevTypeNvr;
        d.VisitMod = 1;
        d.RtpOverRtsp = 2;
        d.DovraNvr = LayoutOf(model) == Layout::DovraNvr ? 1 : 0;
        // A recorder's ports are read differently: the control port is the one after the video
        // port, and the block's ptzPort becomes the configuration port. With videoPort 8000 and
        // ptzPort 9000, PtzPort is 8001 and CfgPort 9000.
        d.PtzPort = b.videoPort + 1;
        d.CfgPort = b.ptzPort;
        break;
    case Layout::Camera:
        d.DevType = kDevTypeCamera;
        d.VisitMod = model.find("KX265") != std::string_view::npos ? 1 : 0;
        break;
    }
    // Video servers are left out because VideoServerStreamRow sets a key for each stream; decoders
    // get no resolution at all.
    if (d.DevType == kDevTypeNvr || d.DevType == kDevTypeCamera) {
        qelm::CopyBounded(d.Resolution, "cif");
        qelm::CopyBounded(d.DefRes, "cif");
    }
    return d;
}

// Leaves an empty text when there are no groups; a null or zero-sized target is not touched.
void GetDefaultGroupName(char* out, std::size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = 0;
    for (const DevGroupInfo& g : g_lstDevGroupInfo)
        if (g.nType == 1) {
            qelm::CopyBounded(out, size, g.GroupName);
            return;
        }
    if (!g_lstDevGroupInfo.empty())
        qelm::CopyBounded(out, size, g_lstDevGroupInfo.front().GroupName);
}

void RemoveDeviceById(const char* devId)
{
    if (!devId)
        return;
    // Copied because the caller's pointer may lie inside a record that the loop below removes.
    const std::string id = devId;
    IDeviceServices* s = DeviceServices();
    s->UnbindTvWallCamera(id.c_str());
    std::vector<RemovedDevice> removed;
    {
        qelm::CsLock lock(g_csDevList);
        // Each round searches again from the start, since the removed record's iterator can no
        // longer be used. A video server with five rows takes five removals and a sixth search
        // that finds nothing and ends the loop.
        for (;;) {
            auto it = g_lstDevInfo.begin();
            while (it != g_lstDevInfo.end() && id != it->DevId)
                ++it;
            if (it == g_lstDevInfo.end())
                break;
            // Read before the removal, as the record is gone afterwards. Only types 0 and 4 can
            // have further rows; for others the first hit ends the search.
            const int type = it->DevType;
            RemoveDeviceRecord(it, &removed);
            if (type != 0 && type != 4)
                break;
        }
    }
    // Reported from the collected list once the lock is released.
    ReportRemovedDevices(removed);
}

CFirstRunDiscovery::CFirstRunDiscovery() = default;
CFirstRunDiscovery::~CFirstRunDiscovery()
{
    *m_alive = false;
}

CZizevaVEDCtrl* CFirstRunDiscovery::SearchCtrl()
{
    // Created and initialised once, then shared by all passes; the object keeps ownership and
    // callers get a bare pointer.
    if (!m_pSearch) {
        m_pSearch = std::make_unique<CZizevaVEDCtrl>();
        m_pSearch->CreateDispatch();
    }
    return m_pSearch.get();
}

void CFirstRunDiscovery::Arm(bool force)
{
    bool empty;
    {
        // The lock covers just the look at the list, not the timer call.
        qelm::CsLock lock(g_csDevList);
        empty = g_lstDevInfo.empty();
    }
    if (force || (empty && g_DispInfoSetting.LoginType == 0))
        DeviceServices()->SetMainTimer(kTimerSearch, 1500);
}

bool CFirstRunDiscovery::OnTimer(unsigned id)
{
    if (id == kTimerSearch) {
        RunSearch();
        return true;
    }
    if (id == kTimerPlayDefault) {
        // Stopped at its first tick, so the default group is started once per arming.
        DeviceServices()->KillMainTimer(kTimerPlayDefault);
        DeviceServices()->PlayGroup("Default");
        return true;
    }
    return false;
}

// One pass searches, waits for the count-down, collects the answers and adds the devices. If the
// user accepts the address change, the pass ends early and arms kTimerSearch again; the second
// pass finds m_bIpChangeOffered set, skips the question and goes on to the add.
void CFirstRunDiscovery::RunSearch()
{
    IDeviceServices* s = DeviceServices();
    // Stopped before the count-down, so the timer cannot start another pass while this one is
    // waiting.
    s->KillMainTimer(kTimerSearch);
    CZizevaVEDCtrl* search = SearchCtrl();
    search->StartSearch();
    // A copy of the pointer, because m_alive itself goes with the object while this function may
    // still be on the stack.
    const std::shared_ptr<bool> alive = m_alive;
    const int counted = s->RunCountDown(m_bIpChangeOffered ? 15 : 10);
    // Must come before any use of a member or of search, which m_pSearch owns and frees with the
    // object. The same test follows each later modal step.
    if (!*alive)
        return;
    // Cancel leaves both result lists as they were, adds nothing and does not arm the play timer.
    if (counted == IDCANCEL) {
        search->StopSearch();
        return;
    }
    m_lstSearchDev.clear();
    CollectSearchResults();
    // Cleared even when it is not refilled, so that the second pass finds it empty and cannot ask
    // again.
    m_lstForeignDev.clear();
    if (!m_bIpChangeOffered)
        CollectForeignCameras();

    if (!m_lstForeignDev.empty()) {
        const int answer = s->AskYesNo(kAskChangeIp);
        if (!*alive)
            return;
        if (answer == IDYES) {
            s->RunModifyIpDlg(&m_lstForeignDev, search);
            if (!*alive)
                return;
            m_bIpChangeOffered = true;
            search->StopSearch();
            // Nothing from this pass is added: the addresses may just have changed, so the devices
            // are searched afresh after one second.
            s->SetMainTimer(kTimerSearch, 1000);
            return;
        }
    }
    search->StopSearch();
    AddSearchedDevices();
    s->SetMainTimer(kTimerPlayDefault, 4000);
}

// Appends to m_lstSearchDev without clearing it, which RunSearch does beforehand. The result is 0
// with or without devices; the list tells what was found.
int CFirstRunDiscovery::CollectSearchResults()
{
    CZizevaVEDCtrl* search = SearchCtrl();
    const int n = search->GetDeviceCount();
    if (n <= 0)
        return 0;
    IpSlot ips[32];
    const int count = GetLocalIpList(ips, 32);
    char group[TextSize(256)];
    GetDefaultGroupName(group, sizeof group);
    // Walking backwards while putting local devices in front keeps those in index order ahead of
    // the foreign ones, which end up in reverse. With indices 0 to 3 where 1 and 3 are local, the
    // list becomes 1, 3, 2, 0.
    for (int i = n - 1; i >= 0; --i) {
        IpcSearchInfo block{};
        if (search->GetDevice(i, reinterpret_cast<uint8_t*>(&block), int32_t(sizeof block)) != 0)
            continue;
        // This control address counts just the entries found so far; AddSearchedDevices works out
        // the final one.
        DeviceInfo entry = DiscoveryEntry(block, group, PtzAddrFor(m_lstSearchDev.size()));
        entry.SearchIndex = i;
        if (IsSameSubnet(entry.IPAddr, ips, count))
            m_lstSearchDev.push_front(entry);
        else
            m_lstSearchDev.push_back(entry);
    }
    return 0;
}

// Copies the entries and leaves the originals in m_lstSearchDev, so foreign cameras are still
// added when the user declines the address change.
int CFirstRunDiscovery::CollectForeignCameras()
{
    IpSlot ips[32];
    const int count = GetLocalIpList(ips, 32);
    for (const DeviceInfo& e : m_lstSearchDev)
        if (!IsSameSubnet(e.IPAddr, ips, count))
            m_lstForeignDev.push_back(e);
    return 0;
}

// Adds the found devices that are not yet listed, then saves and refreshes once for the whole
// batch. With an empty search list it returns before any of that.
int CFirstRunDiscovery::AddSearchedDevices()
{
    if (m_lstSearchDev.empty())
        return -1;
    IDeviceServices* s = DeviceServices();
    char group[TextSize(256)];
    GetDefaultGroupName(group, sizeof group);
    bool decoderAdded = false;
    for (const DeviceInfo& entry : m_lstSearchDev) {
        bool known;
        std::size_t count;
        {
            // Held for the lookup and the count alone; Append takes the lock again for itself.
            qelm::CsLock lock(g_csDevList);
            known = IsKnown(entry);
            count = g_lstDevInfo.size();
        }
        if (known)
            continue;
        IpcSearchInfo block;
        std::memcpy(&block, entry.SearchRecord, sizeof block);
        // Built anew so that the control address follows the device list as it is now. After a
        // video server has filled an empty list with five rows, the next device gets address 6.
        DeviceInfo d = DiscoveryEntry(block, group, PtzAddrFor(count));
        d.SearchIndex = entry.SearchIndex;
        if (d.DevType == kDevTypeVideoServer) {
            // Five rows with one control address between them, but each is registered separately
            // and gets its own sinks.
            for (int i = 0; i < kVideoServerStreams; ++i) {
                DeviceInfo row = VideoServerStreamRow(d, i);
                Register(row, true, false);
                Append(row);
                if (s->HasRecordPage())
                    s->AddDeviceToDefaultStrategy(row);
            }
        } else if (d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder) {
            // Decoders get no stream sinks, no time settings and no place in the recording
            // strategy.
            Register(d, false, false);
            Append(d);
            decoderAdded = true;
        } else {
            Register(d, true, true);
            Append(d);
            if (s->HasRecordPage())
                s->AddDeviceToDefaultStrategy(d);
        }
        QLOG(kLogInfo, "DevName=%s, ip=%s, DevType=%d", d.DevName, d.IPAddr, d.DevType);
    }
    if (decoderAdded) {
        bool have = false;
        for (const DevGroupInfo& g : g_lstDevGroupInfo)
            have = have || std::strcmp(g.GroupName, kDecoderGroup) == 0;
        // The group is created once, after the loop, and only if no group has that name yet.
        if (!have) {
            DevGroupInfo g{};
            qelm::CopyBounded(g.GroupName, kDecoderGroup);
            g.nType = 0;
            qelm::CsLock lock(g_csDevList);
            g_lstDevGroupInfo.push_back(g);
        }
    }
    // Comes after the group has been added, and runs even if all found devices were known already.
    SaveDevInfo();
    if (s->HasRecordPage())
        s->EnsureDefaultStrategy();
    s->ReloadDevTrees();
    s->TsNotifyUpdateDeviceList();
    return 0;
}
