// Password guessing on the relay service, slowed per source address and
// paced per user name. No I/O and no clock of its own: the transport hands it
// the time.
//
// | Who                      | What it gets                         | Past that               |
// |--------------------------|--------------------------------------|-------------------------|
// | a source address         | after failure n, held firstDelay·    | refused unchecked from  |
// |                          |  2^(n-1) (at most maxDelay)          |  lockAfter, for lockMs  |
// | a user name, once        | one check per userPaceMs from all    | never refused           |
// |  `userAddresses` other   |  addresses not good for it together, |                         |
// |  addresses failed for it |  in line: the best standing first,   |                         |
// |                          |  then the one that has waited longest|                         |
// |  (none in a guessers' /24)                                      |                         |
// |  known: no failure, in a | the slot a pace ahead; else the next |                         |
// |   /24 it logged in from  |  slot, kept for the first in line    |                         |
// |  fresh: no failure       |  (taken over by one before it), the  |                         |
// |  a typo: one failure     |  others back when that one is due    |                         |
// |                          |  (each after its own hold); typos by |                         |
// |                          |  their failure, the latest first     |                         |
// |  doubted: more failures, | as above, but only the slot that is  |                         |
// |   or a guessers' /24     |  due, never the one a pace ahead     |                         |
// | an address good for it   | checked at once, never paced         | -                       |
// A wait counts from the address's first ask until it is checked, across
// its connections, and never against it; it lapses only once the address
// has not asked for `forgetMs`. A /24 is guessers' for an address
// once `netGoneBad` other addresses of it went past one failure or were
// held behind another (one that logs in counts no more), also where the
// name logged in from it: guessers there, each with a failure or none of
// its own, would otherwise stand before every new user. A kept slot whose
// held login went away (Abandoned) is free at once. The transport asks held
// logins again in line (InLine) and drops from its room for waiting logins
// those the guard doubts first, then those it holds most against
// (Penalty); one in good standing never for a new login it doubts; when
// all wait in good standing, the last in line. Connections that have sent
// no login have a room of their own: they never take a login's place, and
// past its size the source with the most waiting gives way (between equals
// one the guard doubts, then the oldest), an address a login went in from
// (LoggedInFrom) last, whether its own login is whole or still in pieces.
//
// | Kept (bounded)           | Entries        | Bytes      | Past the bound          |
// |--------------------------|----------------|------------|-------------------------|
// | source addresses, /24s   | maxTracked     | 32 each    | least penalised go; of  |
// |                          |                |            |  waits, the latest      |
// | user names               | maxNames       | 200 each   | least penalised go      |
// | (name, address/24) good, | maxNames       | 16 each    | oldest go               |
// |  (any name, address) good|                |            |                         |
// | tallies for the log      | kMaxTallies    | ~96 each   | counted together        |
// With the defaults at most 6.1 MiB (MaxBytes), allocated by Prepare (the
// transport's first start) or else on the first failure. Every call hashes its texts (with a secret seed) and looks at 2
// sets of 8 entries per table: its cost does not grow with the addresses or
// names, and nothing walks the tables (stale entries are taken over where
// they stand).
//
// Penalties fall on the source, never on the account. What any number of
// addresses get for a name is its pace. A login waits one slot for each
// login before it in line that asks while it waits: those of a better
// standing, and those of its own that asked first. So an owner from a fresh
// address waits at most (the logins held before it + 1) slots, however long
// a rotation through new addresses lasts: 16 guessers' connections, 17 s;
// the transport's room for waiting logins (64), 65 s at worst. A client that gives up
// and comes back (the relay client: 5 s, again a minute later) keeps its
// place; a typo waits its hold and about one slot; an address where the
// user logged in before is never paced. Logins that come once a pace take
// every slot: a wait the first of them had (the slot a pace ahead taken
// just before it) stays with each one after it. The limits: amid more
// held logins than the waiting room holds, the owner's new login is the
// last in line and may be dropped for a newer login (its place kept
// for its next try); an attacker that asked from N addresses it never
// guessed from (at most netGoneBad to a /24) before the owner's first ask,
// and asks from each again within the forget time of its last ask while the
// owner waits, goes first: N slots (3,600 addresses, each asked from again
// every 14 minutes, about 4 asks a second, keep it out an hour); asked from
// once before, they lapse within the forget time (1,000 or 3,600 at once,
// or 2 a second from 15 minutes before: the relay client in at 900-960 s,
// its try after the line a minute on); and a new address of the
// owner's (or a typo) in a guessers' /24 waits as doubted, in line with the
// guessers there by its wait, also where the name logged in from that /24.
// Failures more than `forgetMs` ago are forgotten, and waits not asked for
// in as long.
//
// What it knows outlives the process through Export and Import (the
// transport keeps it in a file, ts_guard_state.h): a program started again
// amid the guessing knows the guessers and the addresses good for a name.
#pragma once

#include "controls/relaylib/ts_guard_state.h"
#include "controls/relaylib/ts_source_tally.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qelm::ts::net {

class LoginGuard {
public:
    struct Rules {
        int firstDelayMs = 500;
        int maxDelayMs = 30000;
        int lockAfter = 10;     // failures before the lock-out
        int lockMs = 60000;     // the lock-out, counted from the last failure
        int forgetMs = 900000;  // failures longer ago than this are forgotten, and waits not asked for as long
        int userAddresses = 2;  // other failing addresses before a user name is paced (at most 7)
        int userPaceMs = 1000;  // then its checks from addresses not good for it, one per this
        std::size_t maxTracked = 1u << 17; // source addresses kept
        std::size_t maxNames = 8192;       // user names kept, and good (name, address) pairs
        int netGoneBad = 8; // other addresses of a /24 gone bad before one there is not fresh
    };
    enum class Verdict { Check, Wait, Refuse };
    struct Decision {
        Verdict verdict;
        int64_t untilMs; // Wait: ask again at this time; Refuse: locked until then
    };

    LoginGuard() : LoginGuard(Rules()) {}
    explicit LoginGuard(Rules rules);

    // What to do with a login of user from addr now. A Refuse is counted
    // for the address's log line; a Check takes the name's pace slot.
    Decision Ask(const std::string& addr, const std::string& user, int64_t nowMs);
    void Failed(const std::string& addr, const std::string& user, int64_t nowMs);
    void Succeeded(const std::string& addr, const std::string& user, int64_t nowMs);
    // A held login of user from addr went away before its check: a slot
    // kept for it is free for the next (its wait goes on counting).
    void Abandoned(const std::string& addr, const std::string& user);
    // An address in good standing for user's logins: neither locked out nor
    // doubted (at most one failure of its own, not in a guessers' /24
    // unless user logged in from the address itself).
    bool GoodStanding(const std::string& addr, const std::string& user, int64_t nowMs) const;
    // How much the guard holds against addr: its recent failures (0:
    // nothing, 1: a typo); from kDoubted on, it is not in good standing
    // (doubted or locked out), whatever its failures; its /24's guessers
    // count only where no login went in from addr itself. Whom to drop
    // first from the waiting room.
    int Penalty(const std::string& addr, int64_t nowMs) const;
    // A login went in from addr (any name, kept as the good pairs are):
    // what its connections show before their login is read.
    bool LoggedInFrom(const std::string& addr) const;
    static constexpr int kDoubted = 2;
    // A held login's place in the line for its name's next slot: the
    // transport asks those due at one time again from the lowest.
    struct Place {
        int standing;
        int64_t order; // among its standing
        auto operator<=>(const Place&) const = default;
    };
    Place InLine(const std::string& addr, const std::string& user, int64_t nowMs) const;

    // What each address had since the last call (failed and refused), for
    // the transport's tally lines.
    SourceTally TakeTallies();

    // What the guard knows now, times as ages (seed and records; the
    // caller sets the wall clock of the save).
    GuardState Export(int64_t nowMs) const;
    // Takes over what an Export held downMs ago (the process was down that
    // long), in place of what it knows: before its first login.
    void Import(const GuardState& state, int64_t nowMs, int64_t downMs);
    // Counts the changes to what Export would give (to save only after one).
    uint64_t Changes() const { return m_changes; }

    // Allocates the tables now (else the first failure does).
    void Prepare();

    // The hold after n failures.
    int64_t DelayMs(int failures) const;
    // The bytes the tables may take at most (they are allocated on the first failure).
    std::size_t MaxBytes() const;
    static constexpr std::size_t kMaxTallies = SourceTally::kMaxAddresses;

private:
    static constexpr int kWays = 8;
    static constexpr int kRing = GuardState::kRing;
    struct Addr {
        uint64_t key = 0;
        int64_t lastFailure = INT64_MIN / 4;
        int64_t waitFrom = INT64_MIN / 4; // its first ask for a name's slot not yet checked
        int32_t failures = 0;
        uint32_t behind : 1 = 0;  // held behind another once: counted in its /24
        uint32_t askedS : 31 = 0; // its latest ask for the slot, in whole seconds after waitFrom (rounded up)
    };
    static_assert(sizeof(Addr) == 32, "the bytes the header's table gives");
    // What a login's address is to a name's pace, best first: no failure,
    // in a /24 the name logged in from; no failure; one failure of its own;
    // anything more, or in a guessers' /24.
    enum class Standing { Known, Fresh, Typo, Doubted };
    // Where a login stands in the line for a name's slot: by standing,
    // then by order (lower first): when its wait began, and for a typo the
    // latest failure first (a user corrects at once; a guesser's typo is
    // one of many).
    struct Asker {
        uint64_t addr;
        Standing standing;
        int64_t order;
        int64_t since; // its wait began
        bool Before(const Asker& o) const
        {
            return standing != o.standing ? standing < o.standing : order < o.order;
        }
    };
    struct Name {
        uint64_t key = 0;
        int64_t lastFailure = INT64_MIN / 4;
        Asker kept{};           // the first in line, the next slot kept for it (addr 0: none)
        int64_t keptAt = 0;     // and the slot's time
        int64_t tat = INT64_MIN / 4; // the next slot (each check moves it userPaceMs on)
        int32_t failures = 0;
        struct Recent {
            uint64_t addr = 0;
            int64_t at = INT64_MIN / 4;
        } recent[kRing];        // the last addresses that failed for it
    };
    struct Good {
        uint64_t key = 0;
        int64_t at = 0;
    };
    // A fixed table: each key has two sets of kWays places.
    template <class E>
    struct Table {
        std::size_t sets = 1;
        std::vector<E> places; // allocated on the first insert
        E* Find(uint64_t key);
        // The entry of key, or a place taken over for it: an empty one, else
        // the one the weight puts first (the lowest).
        template <class Weight>
        E* Place(uint64_t key, Weight weight);
        void Erase(uint64_t key);
        void Allocate();
    };

    uint64_t Key(const std::string& s) const;
    static constexpr int64_t kNever = INT64_MIN / 4;
    bool Live(int64_t at, int64_t nowMs) const { return nowMs - at < m_rules.forgetMs; }
    // The address waits for a name's slot: it asked for it within forgetMs.
    bool Asking(const Addr& a, int64_t nowMs) const { return Live(a.waitFrom + int64_t(a.askedS) * 1000, nowMs); }
    Decision Judge(const Addr* a, int64_t nowMs) const;
    // Recent failures: 0 none, 1 a typo.
    int Rank(const Addr* a, int64_t nowMs) const;
    // The name's pace, when it is paced for addr: nullptr when it is not.
    Name* Paced(uint64_t name, uint64_t addr, int64_t nowMs) const;
    // Where a login of name from addr (in the /24 net; its entry a) stands in line.
    Asker InLine(uint64_t addr, uint64_t net, const Addr* a, uint64_t name, int64_t nowMs) const;
    // The name's pace for who, whose own hold is d.
    Decision Pace(Name& u, const Asker& who, uint64_t net, Decision d, int64_t nowMs);
    // who (in the /24 net) waits for the decision d: its wait counts on
    // (behind: held behind another, which counts in its /24).
    Decision Waits(const Asker& who, uint64_t net, Decision d, bool behind, int64_t nowMs);
    // A /24 has an entry of its own in the address table: failures counts
    // its addresses gone bad (past one failure, or held behind another),
    // lastFailure the latest. The name's good pairs hold the /24s it logged
    // in from too.
    uint64_t NetKey(const std::string& addr) const;
    void GoneBad(uint64_t net, int64_t nowMs);
    Standing StandingOf(const Addr* a, uint64_t net, uint64_t name, int64_t nowMs) const;
    // The address (entry a) counts among its /24's gone bad: past one
    // failure, or held behind another.
    bool CountsInNet(const Addr* a, int64_t nowMs) const;
    // Its /24 (net) is guessers' for the address (entry a).
    bool GuessersNet(const Addr* a, uint64_t net, int64_t nowMs) const;
    Addr* FindAddr(uint64_t key, int64_t nowMs) const;
    Addr& PlaceAddr(uint64_t key, int64_t nowMs);
    Name& PlaceName(uint64_t key, int64_t nowMs);

    Rules m_rules;
    // Keys are hashed with a secret of the process's: names made up to land
    // in the sets of a name under attack would push its pace out.
    uint64_t m_keySeed = 0;
    mutable Table<Addr> m_addrs;
    mutable Table<Name> m_names;
    mutable Table<Good> m_good;
    SourceTally m_tally;
    uint64_t m_changes = 0;
};

} // namespace qelm::ts::net
