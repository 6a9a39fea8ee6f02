// The records by stream id, kept between status deliveries.
#include "media/stream_rec_index.h"

#include "core/dev_index.h"

namespace {

bool Carries(const DeviceInfo& d, std::int32_t id)
{
    return d.StreamId1 == id || d.StreamId2 == id || d.P2pLoginId == id;
}

} // namespace

DeviceInfo* StreamRecIndex::First(std::int32_t id)
{
    if (!Current()) {
        Build();
        m_readThisRound = true;
    }
    auto it = m_byId.find(id);
    if (it != m_byId.end() && Carries(*it->second, id))
        return it->second;
    if (m_readThisRound)
        return nullptr;
    // Given, moved or cleared in place since the last read.
    Build();
    m_readThisRound = true;
    it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second;
}

bool StreamRecIndex::Current() const
{
    return m_stamp.Holds();
}

void StreamRecIndex::Build()
{
    m_byId.clear();
    m_byId.reserve(g_lstDevInfo.size() * 2);
    for (DeviceInfo& d : g_lstDevInfo) {
        ++m_read;
        // The first record of each id wins.
        for (std::int32_t id : {d.StreamId1, d.StreamId2, d.P2pLoginId})
            m_byId.emplace(id, &d);
    }
    m_stamp.Take();
}

StreamRecIndex& StreamRecords()
{
    static StreamRecIndex index;
    return index;
}
