/*
 * Turns a GuardState into one flat byte string and back. Encoding writes the head, then the
 * addresses, names and good pairs in that order, and decoding reads the same fields in the same
 * order, so a change to one side needs the same change to the other. Decoding settles the counts
 * and the total length first, because the Reader does not check bounds; field errors are gathered
 * in one flag and judged at the end.
 */
#include "controls/relaylib/ts_guard_state.h"

#include "platform/byte_order.h"

namespace qelm::ts::net {

namespace {

constexpr char kStateMagic[4] = {'Q', 'L', 'G', 'S'};
constexpr uint32_t kStateVersion = 1;
constexpr std::size_t kHeadBytes = 40;
constexpr std::size_t kAddrBytes = 32;
// 24 bytes of fixed fields and 8 ring entries of 16 bytes make 152.
constexpr std::size_t kNameBytes = 24 + GuardState::kRing * 16;
constexpr std::size_t kGoodBytes = 16;

void Put32(std::string& b, uint32_t v)
{
    AppendLE32(b, v);
}

void Put64(std::string& b, uint64_t v)
{
    AppendLE32(b, uint32_t(v));
    AppendLE32(b, uint32_t(v >> 32));
}

// Reads the records in order; any field out of its range spoils the whole.
class Reader {
public:
    explicit Reader(std::string_view b) : m_b(b) {}
    uint32_t U32()
    {
        const uint32_t v = LoadLE32(m_b.data() + m_at);
        m_at += 4;
        return v;
    }
    uint64_t U64()
    {
        const uint64_t v = LoadLE64(m_b.data() + m_at);
        m_at += 8;
        return v;
    }
    // Key 0 marks an empty place in the guard's tables, so no record may carry it.
    uint64_t Key()
    {
        const uint64_t k = U64();
        m_bad |= k == 0;
        return k;
    }
    int32_t Count()
    {
        // A stored value with its top bit set turns negative here, 0xFFFFFFFF to -1, and is
        // refused like one that is too large.
        const int32_t n = int32_t(U32());
        m_bad |= n < 0 || n > GuardState::kMaxCount;
        return n;
    }
    // kNoAge (-1) passes only where the field may mean never; other negative ages spoil the state.
    int64_t Age(bool noneAllowed)
    {
        const int64_t a = int64_t(U64());
        m_bad |= !(a >= 0 && a <= GuardState::kMaxAgeMs) && !(noneAllowed && a == GuardState::kNoAge);
        return a;
    }
    void Check(bool ok) { m_bad |= !ok; }
    bool Bad() const { return m_bad; }

private:
    std::string_view m_b;
    std::size_t m_at = 0;
    bool m_bad = false;
};

} // namespace

// Ranges are not checked here: a count or age beyond the limits is written as it is, and
// DecodeGuardState then refuses the whole state.
std::string EncodeGuardState(const GuardState& s)
{
    std::string b;
    b.reserve(kHeadBytes + s.addrs.size() * kAddrBytes + s.names.size() * kNameBytes + s.good.size() * kGoodBytes);
    b.append(kStateMagic, sizeof kStateMagic);
    Put32(b, kStateVersion);
    Put64(b, s.seed);
    Put64(b, uint64_t(s.savedWallMs));
    Put32(b, uint32_t(s.addrs.size()));
    Put32(b, uint32_t(s.names.size()));
    Put32(b, uint32_t(s.good.size()));
    Put32(b, 0);
    for (const GuardState::Addr& a : s.addrs) {
        Put64(b, a.key);
        Put32(b, uint32_t(a.failures));
        Put32(b, uint32_t(a.waits));
        Put64(b, uint64_t(a.failureAgeMs));
        Put64(b, uint64_t(a.suspectAgeMs));
    }
    for (const GuardState::Name& n : s.names) {
        Put64(b, n.key);
        Put32(b, uint32_t(n.failures));
        Put32(b, 0);
        Put64(b, uint64_t(n.failureAgeMs));
        for (const GuardState::Recent& r : n.recent) {
            Put64(b, r.addr);
            Put64(b, uint64_t(r.ageMs));
        }
    }
    for (const GuardState::Good& g : s.good) {
        Put64(b, g.key);
        Put64(b, uint64_t(g.ageMs));
    }
    return b;
}

std::optional<GuardState> DecodeGuardState(std::string_view bytes, std::size_t maxEntries, std::string* why)
{
    auto fail = [&](const char* text) -> std::optional<GuardState> {
        if (why)
            *why = text;
        return std::nullopt;
    };
    // The size test comes first, so the head can be read without further checks.
    if (bytes.size() < kHeadBytes || bytes.substr(0, sizeof kStateMagic) != std::string_view(kStateMagic, sizeof kStateMagic))
        return fail("not a login guard state");
    Reader r(bytes.substr(sizeof kStateMagic));
    if (r.U32() != kStateVersion)
        return fail("a version this program does not read");
    GuardState s;
    s.seed = r.U64();
    s.savedWallMs = int64_t(r.U64());
    // A braced list is evaluated left to right, which keeps the three reads in file order. The
    // 64-bit type keeps the length sum below from wrapping where size_t is 32 bits.
    const uint64_t counts[3] = {r.U32(), r.U32(), r.U32()};
    r.U32();
    if (counts[0] > maxEntries || counts[1] > maxEntries || counts[2] > maxEntries)
        return fail("more entries than the guard keeps");
    // With 2 addresses, 1 name and 3 good pairs the length must be 40 + 64 + 152 + 48 = 304.
    // Passing this keeps every read below inside the bytes.
    if (bytes.size() != kHeadBytes + counts[0] * kAddrBytes + counts[1] * kNameBytes + counts[2] * kGoodBytes)
        return fail("its length does not match its counts");
    s.addrs.resize(counts[0]);
    for (GuardState::Addr& a : s.addrs) {
        a.key = r.Key();
        a.failures = r.Count();
        a.waits = r.Count();
        a.failureAgeMs = r.Age(true);
        a.suspectAgeMs = r.Age(true);
    }
    s.names.resize(counts[1]);
    for (GuardState::Name& n : s.names) {
        n.key = r.Key();
        n.failures = r.Count();
        r.U32();
        n.failureAgeMs = r.Age(true);
        for (GuardState::Recent& e : n.recent) {
            // Read with U64, not Key, since an empty ring entry has address 0; the check below
            // ties that to kNoAge.
            e.addr = r.U64();
            e.ageMs = r.Age(true);
            r.Check((e.addr == 0) == (e.ageMs == GuardState::kNoAge));
        }
    }
    s.good.resize(counts[2]);
    for (GuardState::Good& g : s.good) {
        g.key = r.Key();
        g.ageMs = r.Age(false);
    }
    if (r.Bad())
        return fail("a field out of its range");
    return s;
}

} // namespace qelm::ts::net
