// RecDevIndex: the device records by name, for the recording scheduler's
// lookups. A plan names its members; finding their records by scanning the
// whole list for every member made each pass grow with the square of the
// devices, under the lock the UI thread waits for.
#pragma once

#include "core/devinfo.h"

#include <cstring>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class RecDevIndex {
public:
    // Records named NAME, in list order. Built from g_lstDevInfo on the first
    // lookup; the caller holds g_csDevList from then until it is done with
    // the index (a record may go as soon as the lock is let go).
    const std::vector<DeviceInfo*>& ByName(std::string_view name);
    // True while D is a node of g_lstDevInfo.
    bool Listed(const DeviceInfo* d);
    // Forgets what it read (the list may have changed since).
    void Clear();
    // Records read into the index since it was made: one per record per build.
    size_t RecordsRead() const { return m_read; }

private:
    void Build();

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    bool m_built = false;
    size_t m_read = 0;
    std::unordered_map<std::string, std::vector<DeviceInfo*>, Hash, std::equal_to<>> m_byName;
    std::unordered_set<const DeviceInfo*> m_listed;
};
