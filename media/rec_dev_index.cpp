#include "media/rec_dev_index.h"

const std::vector<DeviceInfo*>& RecDevIndex::ByName(std::string_view name)
{
    static const std::vector<DeviceInfo*> kNone;
    Build();
    auto it = m_byName.find(name);
    return it == m_byName.end() ? kNone : it->second;
}

bool RecDevIndex::Listed(const DeviceInfo* d)
{
    Build();
    return m_listed.count(d) != 0;
}

void RecDevIndex::Clear()
{
    m_built = false;
    m_byName.clear();
    m_listed.clear();
}

void RecDevIndex::Build()
{
    if (m_built)
        return;
    m_built = true;
    m_byName.reserve(g_lstDevInfo.size());
    m_listed.reserve(g_lstDevInfo.size());
    for (DeviceInfo& d : g_lstDevInfo) {
        ++m_read;
        m_byName[std::string(d.DevName, strnlen(d.DevName, sizeof d.DevName))].push_back(&d);
        m_listed.insert(&d);
    }
}
