/*
 * Maps device names to record pointers and reads both tables again from g_lstDevInfo when the
 * stamp no longer holds. ByName also compares the present name of each record it hits with the one
 * asked for. A list it found is part of the map, so the reference ends with the next rebuild.
 */
#include "media/rec_dev_index.h"

#include "core/dev_index.h"

#include <cstring>

namespace {

std::string_view NameOf(const DeviceInfo& d)
{
    return {d.DevName, strnlen(d.DevName, sizeof d.DevName)};
}

} // namespace

const std::vector<DeviceInfo*>& RecDevIndex::ByName(std::string_view name)
{
    static const std::vector<DeviceInfo*> kNone;
    m_lookups.fetch_add(1, std::memory_order_relaxed);
    bool rebuilt = false;
    if (!Current()) {
        Build();
        rebuilt = true;
    }
    auto it = m_byName.find(name);
    if (it == m_byName.end())
        return kNone;
    // A fresh build has just read the names, so only older entries need the check. After a rebuild
    // the loop must not go on, as the list it walks is gone.
    if (!rebuilt) {
        for (const DeviceInfo* d : it->second) {
            if (NameOf(*d) != name) {
                Build();
                it = m_byName.find(name);
                return it == m_byName.end() ? kNone : it->second;
            }
        }
    }
    return it->second;
}

bool RecDevIndex::Listed(const DeviceInfo* d)
{
    if (!Current())
        Build();
    return m_listed.count(d) != 0;
}

bool RecDevIndex::Current() const
{
    return m_stamp.Holds();
}

void RecDevIndex::Build()
{
    m_byName.clear();
    m_listed.clear();
    m_byName.reserve(g_lstDevInfo.size());
    m_listed.reserve(g_lstDevInfo.size());
    for (DeviceInfo& d : g_lstDevInfo) {
        m_read.fetch_add(1, std::memory_order_relaxed);
        m_byName[std::string(NameOf(d))].push_back(&d);
        m_listed.insert(&d);
    }
    m_stamp.Take();
}
