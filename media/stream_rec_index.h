// StreamRecIndex: the record that carries each stream id (StreamId1,
// StreamId2 or P2pLoginId; the first in list order), for the delivery of
// stream statuses on the UI thread. A site whose streams fail and retry
// delivers statuses many times a second; a walk of every record per
// delivery held the UI thread and the device-list lock.
//
// It keeps node pointers, so it is read again on the first lookup after the
// list's change count (DevListChanged), size or ends moved. Stream ids are
// given and cleared in place without DevListChanged: a hit that no longer
// carries its id, or an id it does not know, reads the list again, at most
// once per round (NewRound), so an id just given is found and no lookup
// returns a record that went or carries the id no more. The caller holds
// g_csDevList for a lookup and while it uses the record.
#pragma once

#include "core/dev_index.h"
#include "core/devinfo.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class StreamRecIndex {
public:
    // The first record carrying ID; null when none does.
    DeviceInfo* First(std::int32_t id);
    // Lookups from here on may read the list once more.
    void NewRound() { m_readThisRound = false; }
    // Records read since the index was made: one per record per read.
    std::size_t RecordsRead() const { return m_read; }

private:
    bool Current() const;
    void Build();

    bool m_readThisRound = false;
    DevListStamp m_stamp;
    std::size_t m_read = 0;
    std::unordered_map<std::int32_t, DeviceInfo*> m_byId;
};

// The UI thread's index (used under g_csDevList).
StreamRecIndex& StreamRecords();
