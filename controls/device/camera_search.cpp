// The camera search stand-in: a search collects the simulator's list of
// devices as their answers come due; network changes are applied to that list.
#include "controls/device/camera_search.h"

#include "controls/journal.h"
#include "platform/fixed_field.h"
#include "platform/netguard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Reads a fixed text field of a record. A text that fills all N bytes has no terminator, so the
// length is capped at N instead of being left to strlen.
template <size_t N>
std::string Get(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

std::string Dotted(uint32_t netOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = netOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The spread of answers without a delay of their own.
constexpr int kSpreadMs = 2000;

} // namespace

// Takes the address and mask from the first suitable interface, then the gateway and name servers
// from the system's files. A source that can't be opened or has no match leaves its values empty.
HostNetValues ReadHostNetValues()
{
    HostNetValues v;
    if (qelm::LoopbackOnly()) {
        v.address = "127.0.0.1";
        v.mask = "255.0.0.0";
        v.gateway = "127.0.0.1";
        v.dns1 = "127.0.0.1";
        return v;
    }
    std::string ifName;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface may be listed without an address, so the pointer is tested before its
            // family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
                (i->ifa_flags & IFF_LOOPBACK) || !i->ifa_netmask)
                continue;
            v.address = Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            v.mask = Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            ifName = i->ifa_name ? i->ifa_name : "";
            break;
        }
        freeifaddrs(list);
    }
    // /proc/net/route: interface, destination, gateway (hex, network order).
    std::ifstream route("/proc/net/route");
    std::string line;
    // The first line holds the column titles.
    std::getline(route, line);
    while (std::getline(route, line)) {
        std::istringstream in(line);
        std::string iface, dest, gw;
        if (!(in >> iface >> dest >> gw) || dest != "00000000")
            continue;
        // The gateway has to belong to the interface whose address was taken. If none was found,
        // the first default route of any interface is used.
        if (!ifName.empty() && iface != ifName)
            continue;
        // The hex text is the address word as the host holds it in memory, so it needs no byte
        // swap: on a little-endian machine 0101A8C0 is stored as C0 A8 01 01, which is
        // 192.168.1.1.
        v.gateway = Dotted(static_cast<uint32_t>(std::stoul(gw, nullptr, 16)));
        break;
    }
    std::ifstream resolv("/etc/resolv.conf");
    while (std::getline(resolv, line)) {
        std::istringstream in(line);
        std::string key, server;
        in_addr probe{};
        // inet_pton with AF_INET also rejects IPv6 name servers, so these don't use up one of the
        // two places.
        if (!(in >> key >> server) || key != "nameserver" || inet_pton(AF_INET, server.c_str(), &probe) != 1)
            continue;
        (v.dns1.empty() ? v.dns1 : v.dns2) = server;
        if (!v.dns2.empty())
            break;
    }
    return v;
}

CameraSearch::CameraSearch(DeviceSimulator& sim) : m_sim(sim) {}

// Starts over, even during a running search: earlier results are dropped and the simulator's
// current list is copied with a due time for each device. No timer runs; later calls to CollectDue
// move the answers on.
int32_t CameraSearch::StartSearch()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_searching = true;
        m_start = std::chrono::steady_clock::now();
        m_found.clear();
        m_pending.clear();
        const std::vector<SimFoundDevice> all = m_sim.FoundDevices();
        const int n = int(all.size());
        for (int i = 0; i < n; ++i) {
            // A delay of 0 or more is used as it stands. Others are spread by list position: with
            // four devices and no delays set, they fall due at 500, 1000, 1500 and 2000 ms.
            const int due = all[size_t(i)].delayMs >= 0 ? all[size_t(i)].delayMs : kSpreadMs * (i + 1) / n;
            m_pending.emplace_back(due, all[size_t(i)]);
        }
        // CollectDue stops at the first answer not yet due, so the list must ascend by time. The
        // stable sort keeps devices with equal times in the simulator's order.
        std::stable_sort(m_pending.begin(), m_pending.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Devices with a delay of 0 are thus found before this call returns.
        CollectDue();
    }
    qelm::Journal::Call("CZizevaVEDCtrl::StartSearch", {}, 0);
    return 0;
}

// The caller holds m_mutex. Found devices are only appended, so an index handed out earlier keeps
// its device until the next StartSearch.
void CameraSearch::CollectDue()
{
    if (!m_searching)
        return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    size_t taken = 0;
    while (taken < m_pending.size() && m_pending[taken].first <= elapsed)
        m_found.push_back(m_pending[taken++].second);
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(taken));
}

int32_t CameraSearch::StopSearch()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Answers that fell due since the last poll still count, so they are collected before the
        // flag is cleared; afterwards CollectDue would do nothing. m_found is kept, and its
        // records can still be read and changed.
        CollectDue();
        m_searching = false;
        m_pending.clear();
    }
    qelm::Journal::Call("CZizevaVEDCtrl::StopSearch", {}, 0);
    return 0;
}

// Polling this is what makes new devices appear while a search runs.
int32_t CameraSearch::GetDeviceCount()
{
    int32_t n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CollectDue();
        n = int32_t(m_found.size());
    }
    qelm::Journal::Call("CZizevaVEDCtrl::GetDeviceCount", {}, n);
    return n;
}

// Doesn't collect due answers itself: an index is valid only for devices already moved by
// StartSearch, StopSearch or GetDeviceCount. On failure the caller's buffer is left untouched.
int32_t CameraSearch::GetDevice(int32_t index, uint8_t* record, int32_t length)
{
    int32_t result = -1;
    if (record && length == kRecordSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= 0 && size_t(index) < m_found.size()) {
            const SimFoundDevice& f = m_found[size_t(index)];
            // Zeroed first, so that the fields not set below, such as onvif and the reserved ones,
            // go out as zeros.
            IpcSearchInfo info{};
            qelm::CopyZeroFilled(info.serial, f.serial);
            qelm::CopyZeroFilled(info.model, f.model);
            qelm::CopyZeroFilled(info.user, f.user);
            qelm::CopyZeroFilled(info.password, f.password);
            qelm::CopyZeroFilled(info.status, f.status);
            info.auth = f.auth;
            info.videoPort = f.videoPort;
            info.ptzPort = f.ptzPort;
            info.webPort = f.webPort;
            qelm::CopyZeroFilled(info.mac, f.mac);
            info.dhcp = f.dhcp;
            qelm::CopyZeroFilled(info.address, f.address);
            qelm::CopyZeroFilled(info.mask, f.mask);
            qelm::CopyZeroFilled(info.gateway, f.gateway);
            qelm::CopyZeroFilled(info.dns1, f.dns1);
            qelm::CopyZeroFilled(info.dns2, f.dns2);
            // Copied as bytes because the caller's buffer need not be aligned for the struct.
            memcpy(record, &info, sizeof(info));
            result = 0;
        }
    }
    qelm::Journal::Call("CZizevaVEDCtrl::GetDevice", {index, record, length}, result);
    return result;
}

// Both callers hold m_mutex. The device is looked up by MAC and serial because m_found is ordered
// by due time, so its index there can differ from the simulator's. Only the first match is
// updated; without a match the simulator's list stays as it is.
void CameraSearch::UpdateSimulator(const SimFoundDevice& f)
{
    // The camera keeps its settings for the next search.
    size_t i = 0;
    for (const SimFoundDevice& g : m_sim.FoundDevices()) {
        if (g.mac == f.mac && g.serial == f.serial) {
            m_sim.UpdateFound(i, f);
            break;
        }
        ++i;
    }
}

// Only the DHCP flag and the five network texts are taken from the record; changes to other
// fields, such as the serial or ports, are ignored.
int32_t CameraSearch::SetNetParam(int32_t index, const uint8_t* record, int32_t length)
{
    int32_t result = -1;
    if (record && length == kRecordSize) {
        IpcSearchInfo info;
        memcpy(&info, record, sizeof(info));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= 0 && size_t(index) < m_found.size()) {
            SimFoundDevice& f = m_found[size_t(index)];
            // A device set to fail returns its own non-zero code in place of -1, and nothing is
            // changed.
            if (f.fail) {
                result = f.fail;
            } else {
                // f refers into m_found, so a later GetDevice in the same search already shows the
                // new values.
                f.dhcp = info.dhcp;
                f.address = Get(info.address);
                f.mask = Get(info.mask);
                f.gateway = Get(info.gateway);
                f.dns1 = Get(info.dns1);
                f.dns2 = Get(info.dns2);
                UpdateSimulator(f);
                result = 0;
            }
        }
    }
    qelm::Journal::Call("CZizevaVEDCtrl::SetNetParam", {index, record, length}, result);
    return result;
}

// Reads the host's network afresh on each call. An index outside 1 to 4 gives an empty text, as
// does a value that is unknown.
std::string CameraSearch::GetNetValue(uint32_t index)
{
    const HostNetValues v = ReadHostNetValues();
    std::string value;
    switch (index) {
    case 1: value = v.mask; break;
    case 2: value = v.gateway; break;
    case 3: value = v.dns1; break;
    case 4: value = v.dns2; break;
    default: break;
    }
    qelm::Journal::Call("CZizevaVEDCtrl::GetNetValue", {index}, value);
    return value;
}

std::string CameraSearch::GetLocalNetInfo()
{
    const std::string value = ReadHostNetValues().address;
    qelm::Journal::Call("CZizevaVEDCtrl::GetLocalNetInfo", {}, value);
    return value;
}

// The record must be present and of the right size, but the restored values come from the device's
// loaded set, not from its contents.
int32_t CameraSearch::ModifyDevice(int32_t index, const uint8_t* record, int32_t length)
{
    int32_t result = -1;
    if (record && length == kRecordSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= 0 && size_t(index) < m_found.size()) {
            SimFoundDevice& f = m_found[size_t(index)];
            if (f.fail) {
                result = f.fail;
            } else {
                // SetNetParam leaves the loaded set alone, so the reset works after any number of
                // changes.
                f.dhcp = f.loaded.dhcp;
                f.address = f.loaded.address;
                f.mask = f.loaded.mask;
                f.gateway = f.loaded.gateway;
                f.dns1 = f.loaded.dns1;
                f.dns2 = f.loaded.dns2;
                UpdateSimulator(f);
                result = 0;
            }
        }
    }
    qelm::Journal::Call("CZizevaVEDCtrl::ModifyDevice", {index, record, length}, result);
    return result;
}
