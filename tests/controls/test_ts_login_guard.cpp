// The login guard's rules on a clock of the test's own.
#include "controls/relaylib/ts_login_guard.h"

#include <gtest/gtest.h>

using qelm::ts::net::LoginGuard;
using V = LoginGuard::Verdict;

TEST(LoginGuard, HoldGrowsThenLocksThenEndsAndIsForgotten)
{
    LoginGuard::Rules r;
    r.firstDelayMs = 100;
    r.maxDelayMs = 300;
    r.lockAfter = 4;
    r.lockMs = 5000;
    r.forgetMs = 60000;
    LoginGuard g(r);
    int64_t t = 1000;
    struct Step {
        int64_t at;   // ms after the last failure
        V verdict;
    } afterFailure[] = {
        {50, V::Wait}, {100, V::Check},  // first hold: 100 ms
        {150, V::Wait}, {200, V::Check}, // doubled
        {299, V::Wait}, {300, V::Check}, // capped at maxDelayMs
    };
    for (int n = 0; n < 3; ++n) {
        g.Failed("127.1.0.1", "ADMIN", t);
        EXPECT_EQ(g.Ask("127.1.0.1", "ADMIN", t + afterFailure[2 * n].at).verdict, afterFailure[2 * n].verdict) << n;
        EXPECT_EQ(g.Ask("127.1.0.1", "ADMIN", t + afterFailure[2 * n + 1].at).verdict, afterFailure[2 * n + 1].verdict)
            << n;
        t += afterFailure[2 * n + 1].at;
    }
    g.Failed("127.1.0.1", "ADMIN", t);
    const LoginGuard::Decision locked = g.Ask("127.1.0.1", "ADMIN", t + 4000);
    EXPECT_EQ(locked.verdict, V::Refuse);
    EXPECT_EQ(locked.untilMs, t + 5000);
    EXPECT_EQ(g.Ask("127.1.0.2", "ADMIN", t + 1).verdict, V::Check) << "one address does not slow the user";
    EXPECT_EQ(g.Ask("127.1.0.1", "ADMIN", t + 5000).verdict, V::Check) << "the lock-out ends";
    EXPECT_EQ(g.Ask("127.1.0.1", "ADMIN", t + 60000).verdict, V::Check);
    const auto tallies = g.TakeTallies();
    ASSERT_EQ(tallies.count("127.1.0.1"), 1u);
    EXPECT_EQ(tallies.at("127.1.0.1").failed, 4);
    EXPECT_EQ(tallies.at("127.1.0.1").refused, 1);
    EXPECT_TRUE(g.TakeTallies().empty()) << "each window counts afresh";
}

TEST(LoginGuard, ManyMadeUpAddressesAndNamesStayBounded)
{
    LoginGuard::Rules r;
    r.maxTracked = 64;
    r.lockAfter = 1;
    LoginGuard g(r);
    for (int i = 0; i < 1000; ++i)
        g.Failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "U" + std::to_string(i), i);
    // The latest stay locked; the first ones have given way.
    EXPECT_EQ(g.Ask("10.0.3.231", "U999", 1000).verdict, V::Refuse);
    EXPECT_EQ(g.Ask("10.0.0.0", "U0", 1000).verdict, V::Check);
}
