#include "controls/relaylib/ts_login_guard.h"

#include "platform/random.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qelm::ts::net {

namespace {

uint64_t Mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t PairKey(uint64_t name, uint64_t addr)
{
    const uint64_t k = Mix(name ^ (addr * 0x100000001b3ULL));
    return k ? k : 1;
}

// The good pair of an address with no name (no name's key is 0): some
// login went in from it.
constexpr uint64_t kAnyName = 0;

} // namespace

template <class E>
E* LoginGuard::Table<E>::Find(uint64_t key)
{
    if (places.empty())
        return nullptr;
    for (const std::size_t set : {key % sets, Mix(key) % sets})
        for (int w = 0; w < kWays; ++w)
            if (places[set * kWays + w].key == key)
                return &places[set * kWays + w];
    return nullptr;
}

template <class E>
template <class Weight>
E* LoginGuard::Table<E>::Place(uint64_t key, Weight weight)
{
    if (E* e = Find(key))
        return e;
    Allocate();
    E* best = nullptr;
    int bestFree = -1;
    for (const std::size_t set : {key % sets, Mix(key) % sets}) {
        // An empty place in the emptier set, else the lowest weight of both.
        int free = 0;
        E* firstFree = nullptr;
        for (int w = 0; w < kWays; ++w) {
            E& e = places[set * kWays + w];
            if (e.key == 0) {
                ++free;
                firstFree = firstFree ? firstFree : &e;
            } else if (bestFree < 0 && (!best || weight(e) < weight(*best))) {
                best = &e;
            }
        }
        if (free > bestFree && firstFree) {
            best = firstFree;
            bestFree = free;
        }
    }
    *best = E{};
    best->key = key;
    return best;
}

template <class E>
void LoginGuard::Table<E>::Allocate()
{
    if (places.empty())
        places.assign(sets * kWays, E{});
}

template <class E>
void LoginGuard::Table<E>::Erase(uint64_t key)
{
    if (E* e = Find(key))
        *e = E{};
}

LoginGuard::LoginGuard(Rules rules) : m_rules(rules)
{
    m_rules.userAddresses = std::clamp(m_rules.userAddresses, 0, kRing - 1);
    auto sets = [](std::size_t n) { return std::max<std::size_t>(1, (n + kWays - 1) / kWays); };
    m_addrs.sets = sets(m_rules.maxTracked);
    m_names.sets = sets(m_rules.maxNames);
    m_good.sets = sets(m_rules.maxNames);
    qelm::RandomBytes(&m_keySeed, sizeof m_keySeed);
}

void LoginGuard::Prepare()
{
    m_addrs.Allocate();
    m_names.Allocate();
    m_good.Allocate();
}

std::size_t LoginGuard::MaxBytes() const
{
    constexpr std::size_t kTallyBytes = 96; // a map node with an address of up to 15 characters
    return (m_addrs.sets * sizeof(Addr) + m_names.sets * sizeof(Name) + m_good.sets * sizeof(Good)) * kWays +
           kMaxTallies * kTallyBytes;
}

uint64_t LoginGuard::Key(const std::string& s) const
{
    // Eight bytes a round through a bijective mix, from the secret seed.
    uint64_t h = m_keySeed;
    for (std::size_t i = 0; i < s.size(); i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, s.data() + i, std::min<std::size_t>(8, s.size() - i));
        h = Mix(h ^ chunk);
    }
    h = Mix(h ^ s.size());
    return h ? h : 1;
}

int64_t LoginGuard::DelayMs(int failures) const
{
    if (failures <= 0)
        return 0;
    int64_t d = m_rules.firstDelayMs;
    for (int i = 1; i < failures && d < m_rules.maxDelayMs; ++i)
        d *= 2;
    return std::min<int64_t>(d, m_rules.maxDelayMs);
}

LoginGuard::Addr* LoginGuard::FindAddr(uint64_t key, int64_t nowMs) const
{
    Addr* a = m_addrs.Find(key);
    return a && (Live(a->lastFailure, nowMs) || Asking(*a, nowMs)) ? a : nullptr;
}

LoginGuard::Addr& LoginGuard::PlaceAddr(uint64_t key, int64_t nowMs)
{
    // Stale entries go first, then those with the fewest failures, then the
    // oldest failure; of those that only wait, the latest wait (the longest
    // keep their places in line).
    Addr& a = *m_addrs.Place(key, [&](const Addr& e) {
        if (Live(e.lastFailure, nowMs))
            return std::pair<int64_t, int64_t>(e.failures, e.lastFailure);
        return Asking(e, nowMs) ? std::pair<int64_t, int64_t>(0, -e.waitFrom) : std::pair<int64_t, int64_t>(-1, 0);
    });
    if (!Live(a.lastFailure, nowMs))
        a.failures = 0;
    if (!Asking(a, nowMs)) {
        a.waitFrom = kNever;
        a.askedS = 0;
        a.behind = a.behind && a.failures > 0;
    }
    return a;
}

LoginGuard::Name& LoginGuard::PlaceName(uint64_t key, int64_t nowMs)
{
    ++m_changes;
    // Stale names go first, then those with the fewest failures, then the oldest.
    Name& u = *m_names.Place(key, [&](const Name& e) {
        return Live(e.lastFailure, nowMs) ? std::pair<int64_t, int64_t>(e.failures, e.lastFailure)
                                          : std::pair<int64_t, int64_t>(-1, 0);
    });
    if (!Live(u.lastFailure, nowMs))
        u.failures = 0;
    return u;
}

LoginGuard::Decision LoginGuard::Judge(const Addr* a, int64_t nowMs) const
{
    if (!a)
        return {Verdict::Check, nowMs};
    int64_t ready = nowMs;
    if (a->failures > 0 && Live(a->lastFailure, nowMs)) {
        if (a->failures >= m_rules.lockAfter && nowMs - a->lastFailure < m_rules.lockMs)
            return {Verdict::Refuse, a->lastFailure + m_rules.lockMs};
        ready = a->lastFailure + DelayMs(a->failures);
    }
    return nowMs < ready ? Decision{Verdict::Wait, ready} : Decision{Verdict::Check, nowMs};
}

int LoginGuard::Rank(const Addr* a, int64_t nowMs) const
{
    return a && Live(a->lastFailure, nowMs) ? a->failures : 0;
}

LoginGuard::Name* LoginGuard::Paced(uint64_t name, uint64_t addr, int64_t nowMs) const
{
    Name* u = m_names.Find(name);
    if (!u || !Live(u->lastFailure, nowMs) || m_good.Find(PairKey(name, addr)))
        return nullptr;
    int others = 0;
    for (const Name::Recent& r : u->recent)
        others += r.addr != 0 && r.addr != addr && Live(r.at, nowMs);
    return others >= m_rules.userAddresses ? u : nullptr;
}

uint64_t LoginGuard::NetKey(const std::string& addr) const
{
    const std::size_t dot = addr.rfind('.');
    return dot == std::string::npos ? 0 : Key(addr.substr(0, dot) + ".*");
}

void LoginGuard::GoneBad(uint64_t net, int64_t nowMs)
{
    if (!net)
        return;
    Addr& n = PlaceAddr(net, nowMs);
    ++n.failures;
    n.lastFailure = nowMs;
    ++m_changes;
}

LoginGuard::Standing LoginGuard::StandingOf(const Addr* a, uint64_t net, uint64_t name, int64_t nowMs) const
{
    const int failures = Rank(a, nowMs);
    if (failures > 1 || GuessersNet(a, net, nowMs))
        return Standing::Doubted;
    return failures ? Standing::Typo : net && m_good.Find(PairKey(name, net)) ? Standing::Known : Standing::Fresh;
}

bool LoginGuard::CountsInNet(const Addr* a, int64_t nowMs) const
{
    return a && (a->behind || Rank(a, nowMs) > 1);
}

bool LoginGuard::GuessersNet(const Addr* a, uint64_t net, int64_t nowMs) const
{
    // The others of its /24 gone bad (it may be one of them).
    const Addr* n = net ? FindAddr(net, nowMs) : nullptr;
    const int others = n ? n->failures - CountsInNet(a, nowMs) : 0;
    return others >= m_rules.netGoneBad;
}

LoginGuard::Asker LoginGuard::InLine(uint64_t addr, uint64_t net, const Addr* a, uint64_t name, int64_t nowMs) const
{
    const Standing standing = StandingOf(a, net, name, nowMs);
    const int64_t since = a && Asking(*a, nowMs) ? a->waitFrom : nowMs;
    return {addr, standing, standing == Standing::Typo ? -a->lastFailure : since, since};
}

LoginGuard::Decision LoginGuard::Pace(Name& u, const Asker& who, uint64_t net, Decision d, int64_t nowMs)
{
    const int64_t pace = m_rules.userPaceMs;
    if (u.kept.addr && nowMs - u.keptAt > 2 * pace)
        u.kept.addr = 0; // its address did not come back for it in time
    // The first in line: the one the slot is kept for, else one before it.
    const bool first = !u.kept.addr || u.kept.addr == who.addr || who.Before(u.kept);
    // Any but the doubted may take the slot a pace ahead.
    const int64_t slot = std::max(nowMs, u.tat - (who.standing == Standing::Doubted ? 0 : pace));
    if (first && d.verdict == Verdict::Check && slot == nowMs) {
        u.kept.addr = 0;
        u.tat = std::max(u.tat, nowMs) + pace;
        return d;
    }
    if (!first) // back when the slot kept for the first is due, to be first for the next
        return Waits(who, net, {Verdict::Wait, std::max(u.keptAt > nowMs ? u.keptAt : nowMs + pace,
                                                        d.verdict == Verdict::Wait ? d.untilMs : nowMs)},
                     true, nowMs);
    if (d.verdict == Verdict::Wait && d.untilMs > slot)
        return Waits(who, net, d, false, nowMs); // its own hold ends after the slot: no slot kept for it
    u.kept = who;
    u.keptAt = slot;
    return Waits(who, net, {Verdict::Wait, slot}, false, nowMs);
}

LoginGuard::Decision LoginGuard::Waits(const Asker& who, uint64_t net, Decision d, bool behind, int64_t nowMs)
{
    Addr& a = PlaceAddr(who.addr, nowMs);
    a.waitFrom = who.since;
    // Asked for again: the wait goes on (rounded up, so it never lapses early).
    constexpr int64_t kMaxAskedS = (int64_t(1) << 31) - 1;
    a.askedS = uint32_t(std::min((nowMs - who.since + 999) / 1000, kMaxAskedS));
    if (behind && !a.behind) {
        a.behind = true;
        ++m_changes;
        if (a.failures <= 1)
            GoneBad(net, nowMs);
    }
    return d;
}

LoginGuard::Decision LoginGuard::Ask(const std::string& addr, const std::string& user, int64_t nowMs)
{
    const uint64_t ak = Key(addr);
    const Addr* a = FindAddr(ak, nowMs);
    const Decision d = Judge(a, nowMs);
    if (d.verdict == Verdict::Refuse) {
        ++m_tally.Of(addr).refused;
        return d;
    }
    const uint64_t nk = Key(user);
    Name* u = Paced(nk, ak, nowMs);
    if (!u)
        return d;
    const uint64_t net = NetKey(addr);
    return Pace(*u, InLine(ak, net, a, nk, nowMs), net, d, nowMs);
}

void LoginGuard::Failed(const std::string& addr, const std::string& user, int64_t nowMs)
{
    const uint64_t ak = Key(addr);
    Addr& a = PlaceAddr(ak, nowMs);
    ++m_changes;
    const bool wasGood = !a.behind && a.failures <= 1;
    ++a.failures;
    a.lastFailure = nowMs;
    a.waitFrom = kNever; // its wait ended with its check
    a.askedS = 0;
    if (wasGood && a.failures > 1)
        GoneBad(NetKey(addr), nowMs);
    Name& u = PlaceName(Key(user), nowMs);
    ++u.failures;
    u.lastFailure = nowMs;
    Name::Recent* slot = &u.recent[0];
    for (Name::Recent& r : u.recent) {
        if (r.addr == ak) {
            slot = &r;
            break;
        }
        if (r.at < slot->at)
            slot = &r;
    }
    *slot = {ak, nowMs};
    ++m_tally.Of(addr).failed;
}

void LoginGuard::Succeeded(const std::string& addr, const std::string& user, int64_t nowMs)
{
    ++m_changes;
    const uint64_t ak = Key(addr);
    const uint64_t nk = Key(user);
    const uint64_t net = NetKey(addr);
    // An address that logged in is no guesser: its /24 counts it no more.
    if (CountsInNet(FindAddr(ak, nowMs), nowMs))
        if (Addr* n = net ? FindAddr(net, nowMs) : nullptr; n && n->failures > 0)
            --n->failures;
    m_addrs.Erase(ak);
    if (Name* u = m_names.Find(nk)) {
        for (Name::Recent& r : u->recent)
            if (r.addr == ak)
                r = {};
        if (u->kept.addr == ak)
            u->kept.addr = 0;
    }
    auto good = [&](uint64_t pair) { m_good.Place(pair, [](const Good& e) { return e.at; })->at = nowMs; };
    good(PairKey(nk, ak));
    if (net)
        good(PairKey(nk, net));
    good(PairKey(kAnyName, ak)); // what its connections show before their login is read
}

void LoginGuard::Abandoned(const std::string& addr, const std::string& user)
{
    Name* u = m_names.Find(Key(user));
    if (u && u->kept.addr == Key(addr))
        u->kept.addr = 0;
}

bool LoginGuard::GoodStanding(const std::string& addr, const std::string& user, int64_t nowMs) const
{
    const uint64_t ak = Key(addr);
    const uint64_t nk = Key(user);
    const Addr* a = FindAddr(ak, nowMs);
    if (Judge(a, nowMs).verdict == Verdict::Refuse)
        return false;
    // Its /24's guessers do not outweigh the name's own good login from it.
    if (m_good.Find(PairKey(nk, ak)))
        return Rank(a, nowMs) < kDoubted;
    return StandingOf(a, NetKey(addr), nk, nowMs) != Standing::Doubted;
}

bool LoginGuard::LoggedInFrom(const std::string& addr) const
{
    return m_good.Find(PairKey(kAnyName, Key(addr))) != nullptr;
}

int LoginGuard::Penalty(const std::string& addr, int64_t nowMs) const
{
    const Addr* a = FindAddr(Key(addr), nowMs);
    const int failures = Rank(a, nowMs);
    // Its /24's guessers do not outweigh a good login of its own.
    const bool guessers = GuessersNet(a, NetKey(addr), nowMs) && !LoggedInFrom(addr);
    // A typo's one failure ranks it below any address not in good standing.
    const bool good = !guessers && failures < kDoubted && Judge(a, nowMs).verdict != Verdict::Refuse;
    return good ? failures : std::max(kDoubted, failures + guessers);
}

LoginGuard::Place LoginGuard::InLine(const std::string& addr, const std::string& user, int64_t nowMs) const
{
    const uint64_t ak = Key(addr);
    const Asker who = InLine(ak, NetKey(addr), FindAddr(ak, nowMs), Key(user), nowMs);
    return {int(who.standing), who.order};
}

GuardState LoginGuard::Export(int64_t nowMs) const
{
    auto age = [&](int64_t at) {
        return Live(at, nowMs) ? std::clamp<int64_t>(nowMs - at, 0, GuardState::kMaxAgeMs) : GuardState::kNoAge;
    };
    // Past the file's bound a count changes nothing: the hold is long at its longest by then.
    auto count = [](int32_t n) { return std::clamp(n, 0, GuardState::kMaxCount); };
    GuardState s;
    s.seed = m_keySeed;
    // A wait is not kept (its logins end with the process): whether the
    // address was held behind another, as its count of waits.
    for (const Addr& a : m_addrs.places)
        if (a.key && Live(a.lastFailure, nowMs))
            s.addrs.push_back({a.key, count(a.failures), a.behind ? 1 : 0, age(a.lastFailure), GuardState::kNoAge});
    for (const Name& n : m_names.places) {
        if (!n.key || !Live(n.lastFailure, nowMs))
            continue;
        GuardState::Name& e = s.names.emplace_back();
        e.key = n.key;
        e.failures = count(n.failures);
        e.failureAgeMs = age(n.lastFailure);
        for (int i = 0; i < kRing; ++i)
            if (n.recent[i].addr && Live(n.recent[i].at, nowMs))
                e.recent[i] = {n.recent[i].addr, age(n.recent[i].at)};
    }
    for (const Good& g : m_good.places)
        if (g.key)
            s.good.push_back({g.key, std::clamp<int64_t>(nowMs - g.at, 0, GuardState::kMaxAgeMs)});
    return s;
}

void LoginGuard::Import(const GuardState& state, int64_t nowMs, int64_t downMs)
{
    // The keys were made with the saved seed: it is this guard's from now on.
    m_keySeed = state.seed;
    std::fill(m_addrs.places.begin(), m_addrs.places.end(), Addr{});
    std::fill(m_names.places.begin(), m_names.places.end(), Name{});
    std::fill(m_good.places.begin(), m_good.places.end(), Good{});
    m_tally = {};
    downMs = std::clamp<int64_t>(downMs, 0, GuardState::kMaxAgeMs);
    auto at = [&](int64_t ageMs) { return ageMs < 0 ? kNever : nowMs - downMs - ageMs; };
    for (const GuardState::Addr& a : state.addrs) {
        if (!Live(at(a.failureAgeMs), nowMs))
            continue;
        Addr& e = PlaceAddr(a.key, nowMs);
        e.failures = a.failures;
        e.lastFailure = at(a.failureAgeMs);
        e.behind = a.waits > 0;
    }
    for (const GuardState::Name& n : state.names) {
        if (!Live(at(n.failureAgeMs), nowMs))
            continue;
        Name& e = PlaceName(n.key, nowMs);
        e.failures = n.failures;
        e.lastFailure = at(n.failureAgeMs);
        for (int i = 0; i < kRing; ++i)
            e.recent[i] = {n.recent[i].addr, at(n.recent[i].ageMs)};
    }
    for (const GuardState::Good& g : state.good)
        m_good.Place(g.key, [](const Good& e) { return e.at; })->at = at(g.ageMs);
}

SourceTally LoginGuard::TakeTallies()
{
    return std::exchange(m_tally, {});
}

} // namespace qelm::ts::net
