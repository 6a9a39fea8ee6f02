// Password guessing on the relay service, slowed per source address and
// paced per user name. No I/O and no clock of its own: the transport hands it
// the time.
//
// | Who                      | After failure n                    | From threshold          |
// |--------------------------|------------------------------------|-------------------------|
// | a source address         | next check held firstDelay·2^(n-1) | refused unchecked, lock |
// | a user name, from an     | checks spaced userPaceMs apart,    | never refused           |
// |  address that failed     |  once `userAddresses` other        |                         |
// |  itself and is not yet   |  addresses failed for the name     |                         |
// |  good for the name       |                                    |                         |
//
// Penalties fall on the source, never on the account: an address that has not
// failed itself is checked at once, whatever others guess for the name, so
// addresses that guess for a name never keep its owner out (nor after a
// restart, when every address starts afresh). The name's pace caps how fast
// addresses that failed before guess at it together; an address where the
// user logged in before is never paced. Failures older than `forgetMs` are
// forgotten.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qelm::ts::net {

class LoginGuard {
public:
    struct Rules {
        int firstDelayMs = 500;
        int maxDelayMs = 30000;
        int lockAfter = 10;     // failures before the lock-out
        int lockMs = 60000;     // the lock-out, counted from the last failure
        int forgetMs = 900000;  // quiet time after which failures are forgotten
        int userAddresses = 2;  // other failing addresses before a user name is paced
        int userPaceMs = 1000;  // then its checks from failing addresses, one per this
        std::size_t maxTracked = 4096; // addresses and user names kept
    };
    enum class Verdict { Check, Wait, Refuse };
    struct Decision {
        Verdict verdict;
        int64_t untilMs; // Wait: ask again at this time; Refuse: locked until then
    };

    LoginGuard() = default;
    explicit LoginGuard(Rules rules) : m_rules(rules) {}

    // What to do with a login of user from addr now. A Refuse is counted
    // for the address's log line; a Check takes the name's pace slot.
    Decision Ask(const std::string& addr, const std::string& user, int64_t nowMs);
    void Failed(const std::string& addr, const std::string& user, int64_t nowMs);
    void Succeeded(const std::string& addr, const std::string& user, int64_t nowMs);

    struct Tally {
        int refused = 0; // refused unchecked (locked out)
        int failed = 0;  // checked and wrong
    };
    // What each address had since the last call (for one log line each).
    std::map<std::string, Tally> TakeTallies();

    // The hold after n failures.
    int64_t DelayMs(int failures) const;

private:
    struct Count {
        int failures = 0;
        int64_t last = 0;
    };
    struct UserCount {
        int64_t lastFailure = 0;
        int64_t lastCheck = INT64_MIN / 2;          // from an address not good for it
        std::map<std::string, int64_t> failingFrom; // address -> last failure
        std::set<std::string> goodFrom;             // addresses it logged in from
    };
    Decision Judge(const Count& c, int64_t nowMs) const;
    // The name's pace for addr, on top of d (the address's own verdict).
    Decision Pace(const UserCount& u, const std::string& addr, Decision d, int64_t nowMs) const;
    void Forget(int64_t nowMs);

    Rules m_rules;
    std::map<std::string, Count> m_addr;
    std::map<std::string, UserCount> m_user;
    std::map<std::string, Tally> m_tally;
};

} // namespace qelm::ts::net
