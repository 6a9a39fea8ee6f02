// What each source address did to the relay service since the last tally
// line, for the log. No I/O: the transport writes the lines it gives.
//
// | Kept                    | Entries       | Past the bound                          |
// |-------------------------|---------------|-----------------------------------------|
// | an address's counts     | kMaxAddresses | its events counted with the others'     |
// | the lines of one period | top + 1       | the others in one line: count, totals   |
//
// Whatever the number of addresses, a period costs at most kMaxAddresses
// entries and gives at most `top` lines of the addresses with the most
// events and one line of all the others, so every event is in some line.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qelm::ts::net {

struct SourceCounts {
    int failed = 0;   // checked and wrong
    int refused = 0;  // refused unchecked (locked out)
    int dropped = 0;  // waiting connections dropped for newer ones
    int late = 0;     // did not answer the nonce in time
    int sessions = 0; // session starts refused
    long Total() const { return long(failed) + refused + dropped + late + sessions; }
    SourceCounts& operator+=(const SourceCounts& o);
};

class SourceTally {
public:
    static constexpr std::size_t kMaxAddresses = 4096;

    // The counts an event of addr goes to: its own, or past the bound those
    // of the addresses not kept one by one.
    SourceCounts& Of(const std::string& addr);
    // Adds what another tally counted.
    void Add(const SourceTally& other);
    bool Empty() const { return m_kept.empty() && !m_unkeptAny; }
    const std::map<std::string, SourceCounts>& Kept() const { return m_kept; }

    // The period's lines (then counts afresh): one for each of the `top`
    // addresses with the most events (between equals, by address), then one
    // for all the others, "from <address>" or "from N other addresses"
    // followed by " in the last <periodS> s: <counts>".
    std::vector<std::string> TakeLines(std::size_t top, int periodS);

private:
    std::map<std::string, SourceCounts> m_kept;
    SourceCounts m_unkept; // addresses past the bound, together
    bool m_unkeptAny = false;
};

} // namespace qelm::ts::net
