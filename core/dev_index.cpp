// The device records by AuxPtzId (see dev_index.h).
#include "core/dev_index.h"

#include <atomic>

DevListIndex& DevIndex()
{
    static DevListIndex index;
    return index;
}

namespace {
std::atomic<std::uint64_t> changeCount{0};
}

void DevListChanged()
{
    changeCount.fetch_add(1, std::memory_order_relaxed);
    DevIndex().Changed();
}

std::uint64_t DevListChangeCount()
{
    return changeCount.load(std::memory_order_relaxed);
}

bool DevListIndex::ShapeMoved() const
{
    const bool empty = g_lstDevInfo.empty();
    return g_lstDevInfo.size() != m_size || (empty ? nullptr : &g_lstDevInfo.front()) != m_front ||
           (empty ? nullptr : &g_lstDevInfo.back()) != m_back;
}

void DevListIndex::Rebuild()
{
    m_byAuxPtzId.clear();
    for (DeviceInfo& d : g_lstDevInfo) {
        ++m_read;
        if (d.AuxPtzId > 0)
            m_byAuxPtzId[d.AuxPtzId].push_back(&d);
    }
    m_size = g_lstDevInfo.size();
    m_front = g_lstDevInfo.empty() ? nullptr : &g_lstDevInfo.front();
    m_back = g_lstDevInfo.empty() ? nullptr : &g_lstDevInfo.back();
    m_stale = false;
}

std::vector<DeviceInfo*> DevListIndex::Valid(std::int32_t auxPtzId) const
{
    std::vector<DeviceInfo*> out;
    auto it = m_byAuxPtzId.find(auxPtzId);
    if (it == m_byAuxPtzId.end())
        return out;
    for (DeviceInfo* d : it->second)
        if (d->AuxPtzId == auxPtzId)
            out.push_back(d);
    return out;
}

std::vector<DeviceInfo*> DevListIndex::ByAuxPtzId(std::int32_t auxPtzId)
{
    ++m_lookups;
    if (auxPtzId <= 0)
        return {};
    bool rebuilt = false;
    if (m_stale || ShapeMoved()) {
        Rebuild();
        rebuilt = true;
    }
    std::vector<DeviceInfo*> found = Valid(auxPtzId);
    if (found.empty() && !rebuilt) {
        Rebuild();
        found = Valid(auxPtzId);
    }
    return found;
}

namespace {
std::atomic<std::size_t> walkRecordsRead{0};
}

DevFirstByKey::DevFirstByKey(Key key, const std::function<bool(const DeviceInfo&)>& keep) : m_key(key)
{
    m_first.reserve(g_lstDevInfo.size());
    for (DeviceInfo& d : g_lstDevInfo) {
        walkRecordsRead.fetch_add(1, std::memory_order_relaxed);
        if (!keep || keep(d))
            m_first.emplace(KeyOf(d.DevName, d.DevId), &d);
    }
}

std::string DevFirstByKey::KeyOf(const char* name, const char* devId) const
{
    std::string k(name);
    if (m_key == Key::NameAndId) {
        k.push_back('\0');
        k += devId;
    }
    return k;
}

DeviceInfo* DevFirstByKey::Find(const char* name, const char* devId) const
{
    auto it = m_first.find(KeyOf(name, devId));
    return it == m_first.end() ? nullptr : it->second;
}

std::size_t DevFirstByKey::TotalRead()
{
    return walkRecordsRead.load(std::memory_order_relaxed);
}
