// The device records by AuxPtzId (see dev_index.h).
#include "core/dev_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Finds device records by AuxPtzId or DevId, and those that are blinking, without walking
// g_lstDevInfo each time. The tables hold pointers into that list, so they are rebuilt when marked
// stale or when the list's size or end records differ from the stamp taken at the last build. Code
// that changes the list reports it through DevListChanged, which also advances a counter that
// stamps compare. DevFirstByKey is separate: a map filled once, in its constructor.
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

void DevListStamp::Take()
{
    m_taken = true;
    m_changes = DevListChangeCount();
    m_size = g_lstDevInfo.size();
    m_front = g_lstDevInfo.empty() ? nullptr : &g_lstDevInfo.front();
    m_back = g_lstDevInfo.empty() ? nullptr : &g_lstDevInfo.back();
}

bool DevListStamp::ShapeHolds() const
{
    const bool empty = g_lstDevInfo.empty();
    // Size and end addresses miss a swap in the middle of the list; Holds adds the change count
    // for that.
    return m_taken && g_lstDevInfo.size() == m_size && (empty ? nullptr : &g_lstDevInfo.front()) == m_front &&
           (empty ? nullptr : &g_lstDevInfo.back()) == m_back;
}

bool DevListStamp::Holds() const
{
    return ShapeHolds() && m_changes == DevListChangeCount();
}

namespace {
std::string_view IdOf(const DeviceInfo& d)
{
    // Bounded by the field size, so an id that fills the field needs no terminator.
    return std::string_view(d.DevId, strnlen(d.DevId, sizeof d.DevId));
}
} // namespace

void DevListIndex::Rebuild()
{
    m_byAuxPtzId.clear();
    m_byDevId.clear();
    m_held.clear();
    m_blinking.clear();
    for (DeviceInfo& d : g_lstDevInfo) {
        ++m_read;
        m_held.insert(&d);
        // Ids of 0 or below are left out, which is why ByAuxPtzId answers them with an empty
        // result. Records sharing an id stay in list order.
        if (d.AuxPtzId > 0)
            m_byAuxPtzId[d.AuxPtzId].push_back(&d);
        if (d.DevId[0])
            m_byDevId[std::string(IdOf(d))].push_back(&d);
        if (d.AlarmFlag)
            m_blinking.push_back(&d);
    }
    m_shape.Take();
    m_stale = false;
}

void DevListIndex::RebuildIfMoved()
{
    if (m_stale || !m_shape.ShapeHolds())
        Rebuild();
}

template <class Map, class Key, class Same>
std::vector<DeviceInfo*> DevListIndex::Find(const Map& map, const Key& key, Same same)
{
    ++m_lookups;
    const bool rebuilt = m_stale || !m_shape.ShapeHolds();
    if (rebuilt)
        Rebuild();
    auto valid = [&] {
        std::vector<DeviceInfo*> out;
        auto it = map.find(key);
        if (it != map.end())
            for (DeviceInfo* d : it->second)
                if (same(*d))
                    out.push_back(d);
        return out;
    };
    std::vector<DeviceInfo*> found = valid();
    // A miss may mean an id was edited in place, so one rebuild is tried, unless this call already
    // did one.
    if (found.empty() && !rebuilt) {
        Rebuild();
        found = valid();
    }
    return found;
}

std::vector<DeviceInfo*> DevListIndex::ByAuxPtzId(std::int32_t auxPtzId)
{
    if (auxPtzId <= 0) {
        ++m_lookups;
        return {};
    }
    return Find(m_byAuxPtzId, auxPtzId, [auxPtzId](const DeviceInfo& d) { return d.AuxPtzId == auxPtzId; });
}

std::vector<DeviceInfo*> DevListIndex::ByDevId(std::string_view devId)
{
    if (devId.empty()) {
        ++m_lookups;
        return {};
    }
    const std::string key(devId);
    return Find(m_byDevId, key, [devId](const DeviceInfo& d) { return IdOf(d) == devId; });
}

bool DevListIndex::Holds(const DeviceInfo* d)
{
    // No rebuild on a miss: an item whose record went is the common miss,
    // and every erase marks the index stale.
    RebuildIfMoved();
    // d is only compared as an address, not read, so it may point to a record that is gone.
    return d && m_held.count(d) != 0;
}

void DevListIndex::StartBlink(DeviceInfo& d)
{
    // Must precede the flag: a rebuild afterwards would list d itself, and the push below would
    // add it twice.
    RebuildIfMoved();
    const bool listed = std::find(m_blinking.begin(), m_blinking.end(), &d) != m_blinking.end();
    d.AlarmFlag = 1;
    d.BlinkCount = 0;
    if (!listed && m_held.count(&d))
        m_blinking.push_back(&d);
}

const std::vector<DeviceInfo*>& DevListIndex::Blinking()
{
    RebuildIfMoved();
    // Records whose alarm ended are dropped here, on reading. The returned reference is the live
    // table, which later calls may change.
    m_blinking.erase(std::remove_if(m_blinking.begin(), m_blinking.end(),
                                    [](const DeviceInfo* d) { return d->AlarmFlag == 0; }),
                     m_blinking.end());
    return m_blinking;
}

namespace {
std::atomic<std::size_t> walkRecordsRead{0};
}

DevFirstByKey::DevFirstByKey(Key key, const std::function<bool(const DeviceInfo&)>& keep) : m_key(key)
{
    m_first.reserve(g_lstDevInfo.size());
    for (DeviceInfo& d : g_lstDevInfo) {
        walkRecordsRead.fetch_add(1, std::memory_order_relaxed);
        // emplace keeps the first record of a key; an empty keep admits all.
        if (!keep || keep(d))
            m_first.emplace(KeyOf(d.DevName, d.DevId), &d);
    }
}

std::string DevFirstByKey::KeyOf(const char* name, const char* devId) const
{
    std::string k(name);
    if (m_key == Key::NameAndId) {
        // The zero byte keeps "ab" + "c" apart from "a" + "bc".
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
