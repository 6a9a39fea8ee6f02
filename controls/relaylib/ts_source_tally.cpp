/*
 * Turns events counted per source address into a bounded set of log lines. Callers raise the
 * counts behind the reference Of gives, Add merges a second tally by the same path, and TakeLines
 * formats the result and empties the tally. Once the map is full, new addresses share one set of
 * counts, which goes into the closing line with the addresses below the top. No lock is taken
 * here.
 */
#include "controls/relaylib/ts_source_tally.h"

#include <algorithm>
#include <cstdio>

namespace qelm::ts::net {

namespace {

std::string Line(const std::string& from, int periodS, const SourceCounts& c)
{
    // Six ints of 11 characters make the longest text 204 characters, so it fits; from is joined
    // outside the buffer, whatever its length.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  " in the last %d s: %d wrong logins, %d logins refused unchecked, %d waiting connections "
                  "dropped, %d without a login in time, %d session starts refused",
                  periodS, c.failed, c.refused, c.dropped, c.late, c.sessions);
    return "from " + from + buf;
}

} // namespace

SourceCounts& SourceCounts::operator+=(const SourceCounts& o)
{
    failed += o.failed;
    refused += o.refused;
    dropped += o.dropped;
    late += o.late;
    sessions += o.sessions;
    return *this;
}

SourceCounts& SourceTally::Of(const std::string& addr)
{
    // Looked up before the bound is checked, so an address already kept goes on with its own
    // counts when the map is full.
    if (auto it = m_kept.find(addr); it != m_kept.end())
        return it->second;
    if (m_kept.size() >= kMaxAddresses) {
        m_unkeptAny = true;
        return m_unkept;
    }
    return m_kept[addr];
}

void SourceTally::Add(const SourceTally& other)
{
    for (const auto& [addr, counts] : other.m_kept)
        Of(addr) += counts;
    m_unkept += other.m_unkept;
    m_unkeptAny = m_unkeptAny || other.m_unkeptAny;
}

std::vector<std::string> SourceTally::TakeLines(std::size_t top, int periodS)
{
    std::vector<const std::pair<const std::string, SourceCounts>*> order;
    order.reserve(m_kept.size());
    for (const auto& entry : m_kept)
        order.push_back(&entry);
    const std::size_t shown = std::min(top, order.size());
    // The map is in address order: a stable sort keeps it between equals.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->second.Total() > b->second.Total(); });
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < shown; ++i)
        lines.push_back(Line(order[i]->first, periodS, order[i]->second));
    SourceCounts others = m_unkept;
    for (std::size_t i = shown; i < order.size(); ++i)
        others += order[i]->second;
    if (order.size() > shown || m_unkeptAny) {
        // With top 2 and 5 kept addresses this says "3 other addresses".
        std::string from = std::to_string(order.size() - shown) + " other addresses";
        if (m_unkeptAny)
            from += " and more past the " + std::to_string(kMaxAddresses) + " counted one by one";
        lines.push_back(Line(from, periodS, others));
    }
    // The pointers in order lead into m_kept, so it is cleared after the last line is built.
    m_kept.clear();
    m_unkept = {};
    m_unkeptAny = false;
    return lines;
}

} // namespace qelm::ts::net
