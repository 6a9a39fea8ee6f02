// RecDevIndex: the device records by name, for the recording scheduler's
// lookups. A plan names its members; finding their records by scanning the
// whole list for every member made each pass grow with the square of the
// devices, under the lock the UI thread waits for, and reading the list
// again on every pass still cost a walk of every record five times a second.
//
// It keeps node pointers, so it is read again on the first lookup after the
// list's change count moved (DevListChanged), its size or ends moved (a
// change that forgot to say so), or Clear. A hit whose record no longer
// carries the name (renamed in place) reads the list again too, so no lookup
// returns a record that is gone or named otherwise. The caller holds
// g_csDevList for a lookup and while it uses the records.
#pragma once

#include "core/dev_index.h"
#include "core/devinfo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class RecDevIndex {
public:
    // Records named NAME, in list order.
    const std::vector<DeviceInfo*>& ByName(std::string_view name);
    // True while D is a node of g_lstDevInfo.
    bool Listed(const DeviceInfo* d);
    // Reads the list again on the next lookup.
    void Clear() { m_stamp.Forget(); }
    // Records read into the index since it was made: one per record per build.
    size_t RecordsRead() const { return m_read.load(std::memory_order_relaxed); }
    // Names looked up, for tests.
    size_t Lookups() const { return m_lookups.load(std::memory_order_relaxed); }

private:
    bool Current() const;
    void Build();

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    DevListStamp m_stamp;
    std::atomic<size_t> m_read{0};
    std::atomic<size_t> m_lookups{0};
    std::unordered_map<std::string, std::vector<DeviceInfo*>, Hash, std::equal_to<>> m_byName;
    std::unordered_set<const DeviceInfo*> m_listed;
};
