// Password guessing on the relay service, slowed per source address and per
// user name. No I/O and no clock of its own: the transport hands it the time.
//
// | Who                     | After failure n                    | From threshold          |
// |-------------------------|------------------------------------|-------------------------|
// | a source address        | next check held firstDelay·2^(n-1) | refused unchecked, lock |
// | a user name, from an    | the same, counted over the user's  | the same                |
// |  address not yet good   |  failures, once `userAddresses`    |                         |
// |  for it                 |  other addresses failed for it     |                         |
//
// A flood from one address raises only that address's count and the user's
// set of failing addresses by one, so the same user logs in from elsewhere;
// an address where the user logged in before is never slowed by the user's
// count. Failures older than `forgetMs` are forgotten.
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
        int userAddresses = 2;  // other failing addresses before a user name is slowed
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
    // for the address's log line.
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
        Count count;
        std::map<std::string, int64_t> failingFrom; // address -> last failure
        std::set<std::string> goodFrom;             // addresses it logged in from
    };
    Decision Judge(const Count& c, int64_t nowMs) const;
    void Forget(int64_t nowMs);

    Rules m_rules;
    std::map<std::string, Count> m_addr;
    std::map<std::string, UserCount> m_user;
    std::map<std::string, Tally> m_tally;
};

} // namespace qelm::ts::net
