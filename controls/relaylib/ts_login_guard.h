// Password guessing on the relay service, slowed per source address and
// paced per user name. No I/O and no clock of its own: the transport hands it
// the time.
//
// | Who                      | What it gets                         | Past that               |
// |--------------------------|--------------------------------------|-------------------------|
// | a source address         | after failure n, held firstDelay·    | refused unchecked from  |
// |                          |  2^(n-1) (at most maxDelay)          |  lockAfter, for lockMs  |
// | a user name, once        | one check per userPaceMs from all    | never refused           |
// |  `userAddresses` other   |  addresses not good for it together: |                         |
// |  addresses failed for it |                                      |                         |
// |  known: never seen, in a | the slot a pace ahead, also past one | made to wait: one wait  |
// |   /24 it logged in from  |  kept for one no better, else the    |  behind others          |
// |  fresh: never seen, nor  |  slot kept for it (taken over from a |                         |
// |   is its /24 guessers'   |  worse standing, in this order)      |                         |
// |  a typo: one failure of  | the slot a pace ahead, else the slot |                         |
// |   its own and no wait    |  kept for it, after its own hold     |                         |
// |  doubted: more failures, | held as after failure n (n: its      | each wait behind, and   |
// |   a wait behind others,  |  waits), spread, then a slot that is |  each ask before a      |
// |   or a guessers' /24     |  due and kept for nobody             |  wait ends, is one more |
// | an address good for it   | checked at once, never paced         | -                       |
// A /24 is guessers' once `netGoneBad` of its addresses went past one
// failure or waited behind others, unless the name logged in from it.
// A kept slot whose held login went away (Abandoned) is free at once.
// The transport asks held logins again those with the fewest failures and
// waits first, and drops from the waiting room those it holds most against.
//
// | Kept (bounded)           | Entries        | Bytes      | Past the bound          |
// |--------------------------|----------------|------------|-------------------------|
// | source addresses, /24s   | maxTracked     | 32 each    | least penalised go      |
// | user names               | maxNames       | 184 each   | least penalised go      |
// | (name, address/24) good  | maxNames       | 16 each    | oldest go               |
// | tallies for the log      | kMaxTallies    | ~96 each   | counted afresh          |
// With the defaults at most 5.9 MiB (MaxBytes), allocated by Prepare (the
// transport's first start) or else on the first failure. Every call hashes its texts (with a secret seed) and looks at 2
// sets of 8 entries per table: its cost does not grow with the addresses or
// names, and nothing walks the tables (stale entries are taken over where
// they stand).
//
// Penalties fall on the source, never on the account. What any number of
// addresses get for a name is its pace; a fresh address, as its owner's
// new one, still gets in within one slot once the guessers have all waited
// (also one user's login right after another's), a typo within its hold
// and one slot, and an address where the user logged in before is never
// paced. The limits: an owner whose first ask, from a /24 where the name
// never logged in, comes while addresses the guard never saw, from /24s
// not yet known as guessers', ask too (the first round of a rotation
// through many /24s, or one through more addresses than maxTracked) may be
// made to wait with them; and so may its new address in a guessers' /24
// (one they share) where the name never logged in.
// Failures and suspicion older than `forgetMs` are forgotten.
//
// What it knows outlives the process through Export and Import (the
// transport keeps it in a file, ts_guard_state.h): a program started again
// amid the guessing knows the guessers and the addresses good for a name.
#pragma once

#include "controls/relaylib/ts_guard_state.h"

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
        int forgetMs = 900000;  // quiet time after which failures are forgotten
        int userAddresses = 2;  // other failing addresses before a user name is paced (at most 7)
        int userPaceMs = 1000;  // then its checks from addresses not good for it, one per this
        std::size_t maxTracked = 1u << 17; // source addresses kept
        std::size_t maxNames = 8192;       // user names kept, and good (name, address) pairs
        int netGoneBad = 8; // addresses of a /24 gone bad before a new one there is not fresh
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
    // kept for it is free for the next.
    void Abandoned(const std::string& addr, const std::string& user);
    // An address in good standing: at most one recent failure (a typo),
    // never made to wait behind others.
    bool GoodStanding(const std::string& addr, int64_t nowMs) const;
    // How much the guard holds against addr: its recent failures and waits
    // behind others (0: nothing). Whom to drop first, and to ask again last.
    int Penalty(const std::string& addr, int64_t nowMs) const;

    struct Tally {
        int refused = 0; // refused unchecked (locked out)
        int failed = 0;  // checked and wrong
    };
    // What each address had since the last call (for one log line each).
    std::map<std::string, Tally> TakeTallies();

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
    static constexpr std::size_t kMaxTallies = 4096;

private:
    static constexpr int kWays = 8;
    static constexpr int kRing = GuardState::kRing;
    struct Addr {
        uint64_t key = 0;
        int64_t lastFailure = INT64_MIN / 4;
        int64_t suspectAt = INT64_MIN / 4; // last made to wait behind another
        int32_t failures = 0;
        int32_t waits = 0; // times made to wait behind another: its hold grows as with failures
    };
    // What a login's address is to a name's pace, best first: never seen,
    // in a /24 the name logged in from; never seen (nor is its /24
    // guessers'); one failure of its own; anything more.
    enum class Standing { Known, Fresh, Typo, Doubted };
    struct Asker {
        uint64_t addr;
        uint64_t net; // its /24's key (0: none)
        Standing standing;
    };
    struct Name {
        uint64_t key = 0;
        int64_t lastFailure = INT64_MIN / 4;
        int32_t failures = 0;
        uint64_t keptFor = 0;   // the address a slot is kept for (0: none)
        Standing keptStanding = Standing::Fresh;
        int64_t keptAt = 0;     // and the slot's time
        int64_t tat = INT64_MIN / 4; // the next slot (each check moves it userPaceMs on)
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
    Decision Judge(const Addr* a, int64_t nowMs) const;
    // Recent failures and waits behind others: 0 fresh, 1 a typo (or one wait).
    int Rank(const Addr* a, int64_t nowMs) const;
    bool UnderAttack(const Name& u, uint64_t addr, int64_t nowMs) const;
    // The name's pace for who, whose own hold is d.
    Decision Pace(Name& u, Asker who, Decision d, int64_t nowMs);
    // A /24 has an entry of its own in the address table: failures counts
    // its addresses gone bad (past one failure, or made to wait behind
    // others), lastFailure the latest. The name's good pairs hold the /24s
    // it logged in from too.
    uint64_t NetKey(const std::string& addr) const;
    void GoneBad(uint64_t net, int64_t nowMs);
    Standing StandingOf(const Addr* a, uint64_t net, uint64_t name, int64_t nowMs) const;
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
    std::map<std::string, Tally> m_tally;
    uint64_t m_changes = 0;
};

} // namespace qelm::ts::net
