// A parent server's device list as it arrives, checked before the client
// keeps it: the trees walk it from the top through the cascaded-server
// entries, so it must form a tree of bounded depth and size.
#pragma once

#include "controls/relaylib/ts_relay.h"

#include <cstddef>
#include <vector>

namespace qelm::relay {

// Entries taken from one parent (a list of one full frame holds 23,301).
constexpr std::size_t kMaxParentEntries = 4096;
// Cascaded servers below one another; a client below a cascaded parent
// serves nobody, so real lists are one or two deep.
constexpr int kMaxCascadeDepth = 4;

struct ParentListCheck {
    int repeated = 0;  // cascaded-server entries whose own index an earlier one has
    int unreached = 0; // entries no kept server entry leads to (dangling, a loop, too deep)
    int overLimit = 0; // kept entries past the bound
};

// The entries reached from the top, in their order, at most maxEntries:
// the top level (parent index 0) and, below each cascaded-server entry with
// an own index of its own (not 0, not repeated), the entries naming it.
std::vector<RelayDevItem> CheckParentList(const std::vector<RelayDevItem>& items, ParentListCheck* report,
                                          std::size_t maxEntries = kMaxParentEntries);

} // namespace qelm::relay
