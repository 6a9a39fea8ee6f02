/*
 * Filters a flat device list in three passes. The first finds the server entries and groups
 * entries by the parent they name, the second walks down from parent index 0 and marks what it
 * reaches, and the third copies the marked entries, so the result keeps the list's order whatever
 * way the walk went.
 */
#include "relay/parent_list.h"

#include <map>
#include <unordered_map>
#include <utility>

namespace qelm::relay {

namespace {

constexpr int32_t kServerType = 3;

} // namespace

std::vector<RelayDevItem> CheckParentList(const std::vector<RelayDevItem>& items, ParentListCheck* report,
                                          std::size_t maxEntries)
{
    ParentListCheck r;
    std::vector<bool> kept(items.size(), false);
    std::vector<bool> dropped(items.size(), false);
    // Own index -> the first server entry that has it; later ones are dropped.
    std::unordered_map<int32_t, std::size_t> serverOf;
    std::unordered_multimap<int32_t, std::size_t> children;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const RelayDevItem& e = items[i];
        // Entries that name a repeated index still hang below the first server that has it.
        if (e.Type == kServerType && e.Index != 0 && !serverOf.emplace(e.Index, i).second) {
            dropped[i] = true;
            ++r.repeated;
        }
        if (e.ParentIndex != 0)
            children.emplace(e.ParentIndex, i);
    }
    // Walk from the top; each server's index is opened once, so a loop ends.
    std::vector<std::pair<int32_t, int>> open; // (server index, its depth)
    auto take = [&](std::size_t i, int depth) {
        if (dropped[i] || kept[i])
            return;
        kept[i] = true;
        const RelayDevItem& e = items[i];
        // The top is depth 0, so with a bound of 4 entries at depths 0 to 3 are kept. A server at
        // depth 3 stays in the list, but its index is not opened, and entries reachable only
        // through it count as unreached.
        if (e.Type == kServerType && e.Index != 0 && serverOf[e.Index] == i && depth + 1 < kMaxCascadeDepth)
            open.emplace_back(e.Index, depth + 1);
    };
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].ParentIndex == 0)
            take(i, 0);
    while (!open.empty()) {
        const auto [key, depth] = open.back();
        open.pop_back();
        auto [from, to] = children.equal_range(key);
        for (auto it = from; it != to; ++it)
            take(it->second, depth);
    }
    std::vector<RelayDevItem> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!kept[i]) {
            r.unreached += !dropped[i];
            continue;
        }
        if (out.size() >= maxEntries) {
            ++r.overLimit;
            continue;
        }
        out.push_back(items[i]);
    }
    if (report)
        *report = r;
    return out;
}

} // namespace qelm::relay
