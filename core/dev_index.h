// DevListIndex: the device records by AuxPtzId and by DevId, for what the UI
// thread looks up once per device event (status answers, stream states,
// alarms, maintenance answers), the records it holds (tree items check their
// pointer) and the records whose alarm icon blinks. Scanning
// the list per event made a site's log-in grow with the square of its
// cameras: each record is a node of its own, so every scan touched them all.
//
// It keeps node pointers, so it must never outlive a node: it is rebuilt
// on the first lookup after DevListChanged (which every insertion and
// removal of g_lstDevInfo calls, and every registration that sets AuxPtzId),
// or after the list's size or ends moved (one that forgot to call it). Each
// hit's id is checked again on lookup, and an id that finds nothing
// rebuilds once, so an id changed in place is neither kept nor missed.
// A rebuild also takes every record whose AlarmFlag is set into the blink
// set, so a record flagged without StartBlink still blinks after the next
// change of the list.
// The caller holds g_csDevList for the lookup and while it uses the records.
#pragma once

#include "core/devinfo.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// When an index of g_lstDevInfo read it: the list's change count, size and
// end nodes. An index keeps node pointers, so it holds only while all of
// them are the same (a change that forgot DevListChanged still moves the
// size or an end). Used under g_csDevList.
class DevListStamp {
public:
    void Take();   // the list as it is now
    void Forget() { m_taken = false; }
    bool Holds() const;        // taken, and nothing changed since
    bool ShapeHolds() const;   // taken, same size and ends

private:
    bool m_taken = false;
    std::uint64_t m_changes = 0;
    std::size_t m_size = 0;
    const DeviceInfo* m_front = nullptr;
    const DeviceInfo* m_back = nullptr;
};

class DevListIndex {
public:
    // Records with this AuxPtzId (above 0), in list order.
    std::vector<DeviceInfo*> ByAuxPtzId(std::int32_t auxPtzId);
    // Records with this DevId (not empty), in list order.
    std::vector<DeviceInfo*> ByDevId(std::string_view devId);
    // Whether d is a record of the list now (a tree item's pointer may not be).
    bool Holds(const DeviceInfo* d);

    // Sets d's alarm flag and restarts its blink; d is a record of the list.
    void StartBlink(DeviceInfo& d);
    // The records whose AlarmFlag is set, in the order they began to blink;
    // records whose flag was cleared leave the set here.
    const std::vector<DeviceInfo*>& Blinking();
    // The list changed shape or a record changed its AuxPtzId.
    void Changed() { m_stale = true; }

    // Work done, for tests: records read by rebuilds, and lookups.
    std::size_t RecordsRead() const { return m_read; }
    std::size_t Lookups() const { return m_lookups; }

private:
    void Rebuild();
    void RebuildIfMoved();
    template <class Map, class Key, class Same>
    std::vector<DeviceInfo*> Find(const Map& map, const Key& key, Same same);

    bool m_stale = true;
    DevListStamp m_shape;
    std::unordered_map<std::int32_t, std::vector<DeviceInfo*>> m_byAuxPtzId;
    std::unordered_map<std::string, std::vector<DeviceInfo*>> m_byDevId;
    std::unordered_set<const DeviceInfo*> m_held;
    std::vector<DeviceInfo*> m_blinking;
    std::size_t m_read = 0;
    std::size_t m_lookups = 0;
};

// A record by the key a tree row keeps of it: DevName and DevId.
struct DevKey {
    std::string name, id;
};
using DevKeys = std::vector<DevKey>;

// The one index of g_lstDevInfo (guarded by g_csDevList).
DevListIndex& DevIndex();
// Marks the index stale; call it with g_csDevList held after inserting or
// removing records of g_lstDevInfo or setting a listed record's AuxPtzId or
// DevName.
void DevListChanged();
// How many times DevListChanged was called: an index of the list built at
// one count holds while the count stays the same.
std::uint64_t DevListChangeCount();

// The first record of each name (or name and id) that KEEP accepts, read in
// one walk: a plan's 10,000 members are found without a walk per member.
// Built and used under g_csDevList (a record may go once it is let go).
class DevFirstByKey {
public:
    enum class Key { Name, NameAndId };
    explicit DevFirstByKey(Key key, const std::function<bool(const DeviceInfo&)>& keep = {});
    DeviceInfo* Find(const char* name, const char* devId = "") const;

    // Records read by every such walk of the process, for tests.
    static std::size_t TotalRead();

private:
    std::string KeyOf(const char* name, const char* devId) const;

    Key m_key;
    std::unordered_map<std::string, DeviceInfo*> m_first;
};
