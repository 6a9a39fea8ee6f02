// The login guard's rules on a clock of the test's own, and the form its
// knowledge is kept in between runs.
#include "controls/relaylib/ts_login_guard.h"

#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// GCC names an AddressSanitizer build with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define QELM2_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELM2_TEST_ASAN 1
#endif
#endif

#if defined(QELM2_TEST_ASAN)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using qelm::ts::net::DecodeGuardState;
using qelm::ts::net::EncodeGuardState;
using qelm::ts::net::GuardState;
using qelm::ts::net::LoginGuard;
using qelm::ts::net::SourceTally;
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
    ASSERT_EQ(tallies.Kept().count("127.1.0.1"), 1u);
    EXPECT_EQ(tallies.Kept().at("127.1.0.1").failed, 4);
    EXPECT_EQ(tallies.Kept().at("127.1.0.1").refused, 1);
    EXPECT_TRUE(g.TakeTallies().Empty()) << "each window counts afresh";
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

namespace {

// Addresses that guess for one name, each asking again as soon as the guard
// lets it, on the test's clock; a check takes no time and fails.
class Siege {
public:
    Siege(LoginGuard& guard, int addresses, int64_t start) : g(guard)
    {
        for (int i = 0; i < addresses; ++i)
            guessers.push_back({"127.2." + std::to_string(i / 256) + "." + std::to_string(i % 256), start});
    }
    // Every ask due before t.
    void RunUntil(int64_t t)
    {
        for (;;) {
            auto next = std::min_element(guessers.begin(), guessers.end(),
                                         [](const Guesser& a, const Guesser& b) { return a.at < b.at; });
            if (next == guessers.end() || next->at >= t)
                return;
            const LoginGuard::Decision d = g.Ask(next->addr, "ADMIN", next->at);
            if (d.verdict == V::Check) {
                g.Failed(next->addr, "ADMIN", next->at);
                ++next->failures;
                ++checks;
                continue;
            }
            ASSERT_GT(d.untilMs, next->at);
            if (d.verdict == V::Refuse) {
                EXPECT_GE(next->failures, lockAfter) << next->addr << " refused before its own lock-out";
            }
            next->at = d.untilMs;
        }
    }
    int MostFailures() const
    {
        int most = 0;
        for (const Guesser& x : guessers)
            most = std::max(most, x.failures);
        return most;
    }

    struct Guesser {
        std::string addr;
        int64_t at;
        int failures = 0;
    };
    LoginGuard& g;
    std::vector<Guesser> guessers;
    int checks = 0;
    int lockAfter = LoginGuard::Rules{}.lockAfter;
};

} // namespace

// Addresses that guess for a name slow only themselves: the owner, from an
// address that never failed, gets the right password checked at once while
// 2, 8 or 64 others guess, also on a guard that starts afresh amid the
// guessing (a restart). The guessers stay at a try a minute each once locked
// out, and the name's pace keeps them together near one a second.
TEST(LoginGuard, GuessingAddressesNeverKeepTheOwnerOut)
{
    const LoginGuard::Rules rules; // the service's own
    constexpr int64_t kRunMs = 10 * 60 * 1000;
    constexpr int64_t kOwnerEveryMs = 7300;
    constexpr int64_t kOwnerWithinMs = 2000;
    for (const int addresses : {2, 8, 64})
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(std::to_string(addresses) + (restart ? " guessers, from a restart" : " guessers"));
            LoginGuard g(rules);
            const int64_t t0 = 1000;
            Siege siege(g, addresses, t0);
            if (!restart)
                siege.RunUntil(t0 + 5 * 60 * 1000); // the name is well under attack
            const int64_t from = restart ? t0 : t0 + 5 * 60 * 1000;
            int owner = 0;
            for (int64_t t = from; t < t0 + kRunMs; t += kOwnerEveryMs) {
                const std::string addr = "127.3." + std::to_string(owner / 256) + "." + std::to_string(owner % 256);
                ++owner;
                siege.RunUntil(t);
                int64_t at = t;
                LoginGuard::Decision d = g.Ask(addr, "ADMIN", at);
                while (d.verdict == V::Wait && d.untilMs - t <= kOwnerWithinMs) {
                    at = d.untilMs;
                    siege.RunUntil(at);
                    d = g.Ask(addr, "ADMIN", at);
                }
                ASSERT_EQ(d.verdict, V::Check) << "the owner from " << addr << " at " << t;
                EXPECT_LE(at - t, kOwnerWithinMs);
                g.Succeeded(addr, "ADMIN", at);
            }
            siege.RunUntil(t0 + kRunMs);
            const int minutes = int(kRunMs / 60000);
            EXPECT_LE(siege.MostFailures(), rules.lockAfter + minutes) << "a try a minute once locked out";
            // Each takes its turn: 64 share the name's checks of 10 minutes, 9 each.
            EXPECT_GE(siege.MostFailures(), std::min<long>(rules.lockAfter, siege.checks / addresses))
                << "the guessers did guess";
            EXPECT_LE(siege.checks, addresses + kRunMs / rules.userPaceMs + 1) << "the name's pace";
        }
}

// The name's pace holds back an address that failed itself, never refuses
// it, and spares the address where the user logged in before. A fresh
// address and a typo may take the slot a pace ahead, and the next typo has
// the slot after it kept; one more comes back when that slot is due (its
// wait held against it in nothing), and an address past one failure takes
// only a slot that is due.
TEST(LoginGuard, ANamesPaceHoldsFailedAddressesOnly)
{
    LoginGuard::Rules r;
    r.firstDelayMs = 100;
    r.userPaceMs = 1000;
    LoginGuard g(r);
    g.Succeeded("127.4.0.9", "ADMIN", 0);
    for (const char* a : {"127.4.0.1", "127.4.0.2", "127.4.0.3"})
        g.Failed(a, "ADMIN", 10);
    EXPECT_EQ(g.Ask("127.4.0.4", "ADMIN", 500).verdict, V::Check) << "a fresh address takes the slot";
    EXPECT_EQ(g.Ask("127.4.0.1", "ADMIN", 600).verdict, V::Check) << "a typo the slot a pace ahead";
    const LoginGuard::Decision kept = g.Ask("127.4.0.2", "ADMIN", 600);
    EXPECT_EQ(kept.verdict, V::Wait) << "its own hold is over, the name's pace is not";
    EXPECT_EQ(kept.untilMs, 1500) << "the next slot, kept for it";
    EXPECT_EQ(g.Ask("127.4.0.9", "ADMIN", 600).verdict, V::Check) << "the known address";
    EXPECT_EQ(g.Ask("127.4.0.1", "GUEST", 600).verdict, V::Check) << "another name";
    const LoginGuard::Decision behind = g.Ask("127.4.0.3", "ADMIN", 600);
    EXPECT_EQ(behind.verdict, V::Wait);
    EXPECT_EQ(behind.untilMs, 1500) << "back when the kept slot is due";
    EXPECT_EQ(g.Penalty("127.4.0.3", 600), 1) << "its failure alone";
    EXPECT_EQ(g.Ask("127.4.0.2", "ADMIN", 1500).verdict, V::Check);
    g.Failed("127.4.0.2", "ADMIN", 1500);
    EXPECT_EQ(g.Ask("127.4.0.2", "ADMIN", 3000).verdict, V::Wait) << "its hold is over; the next slot is at 3500";
    EXPECT_EQ(g.Ask("127.4.0.3", "ADMIN", 3500).verdict, V::Check) << "one check per pace";
    EXPECT_EQ(g.Ask("127.4.0.2", "ADMIN", 3500).verdict, V::Wait);
}

namespace {

// A slot kept for a held login that went away is kept for the next one
// instead, not left to hold the others back until it runs out.
TEST(LoginGuard, ASlotKeptForALoginThatWentAwayGoesToTheNext)
{
    const LoginGuard::Rules rules;
    LoginGuard g(rules);
    const int64_t t = 1000;
    for (const char* a : {"127.5.0.1", "127.5.0.2", "127.5.0.3"})
        g.Failed(a, "ADMIN", t); // the name is under attack
    EXPECT_EQ(g.Ask("127.6.0.1", "ADMIN", t).verdict, V::Check);
    EXPECT_EQ(g.Ask("127.6.0.2", "ADMIN", t).verdict, V::Check) << "the slot a pace ahead";
    EXPECT_EQ(g.Ask("127.6.0.3", "ADMIN", t).verdict, V::Wait) << "the next slot, kept for it";
    g.Abandoned("127.6.0.3", "ADMIN");
    const LoginGuard::Decision d = g.Ask("127.6.0.4", "ADMIN", t + 1);
    EXPECT_EQ(d.verdict, V::Wait);
    EXPECT_LE(d.untilMs, t + 1 + rules.userPaceMs) << "kept for the next";
    EXPECT_EQ(g.Penalty("127.6.0.4", t + 1), 0) << "not made to wait behind others";
}

// A slot kept for an address of a better standing (one in a /24 the name
// logged in from) is not run past by a fresh one: the next user's login
// still waits one slot at most.
TEST(LoginGuard, NoWorseStandingRunsPastASlotKeptForABetter)
{
    const LoginGuard::Rules rules;
    const int64_t pace = rules.userPaceMs;
    LoginGuard g(rules);
    for (const char* a : {"127.5.0.1", "127.5.0.2", "127.5.0.3"})
        g.Failed(a, "ADMIN", 0); // the name is under attack
    g.Succeeded("127.7.0.1", "ADMIN", 0);
    const int64_t t = 1000;
    EXPECT_EQ(g.Ask("127.8.0.1", "ADMIN", t).verdict, V::Check);
    EXPECT_EQ(g.Ask("127.7.0.2", "ADMIN", t).verdict, V::Check) << "the slot a pace ahead";
    const LoginGuard::Decision kept = g.Ask("127.7.0.3", "ADMIN", t);
    ASSERT_EQ(kept.verdict, V::Wait);
    EXPECT_EQ(kept.untilMs, t + pace) << "the next slot, kept for it";
    EXPECT_EQ(g.Ask("127.8.0.2", "ADMIN", kept.untilMs).verdict, V::Wait) << "a fresh address at the kept slot";
    EXPECT_EQ(g.Ask("127.7.0.3", "ADMIN", kept.untilMs).verdict, V::Check);
    g.Succeeded("127.7.0.3", "ADMIN", kept.untilMs);
    const LoginGuard::Decision next = g.Ask("127.7.0.4", "ADMIN", kept.untilMs + 10);
    EXPECT_LE(next.verdict == V::Check ? 0 : next.untilMs - (kept.untilMs + 10), pace) << "the next user";
}

// The heap's bytes in use (the sanitizer's count in a sanitized build).
std::size_t HeapBytes()
{
#if defined(QELM2_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Addresses that guess for one name, each asking again as soon as the guard
// lets it, through an attacker that makes at most one ask a millisecond (the
// rate a relay port takes new connections at); a check takes no time and fails.
class Rotation {
public:
    Rotation(LoginGuard& guard, int addresses, int64_t start) : g(guard)
    {
        for (int i = 0; i < addresses; ++i)
            due.push({start, i});
        n = addresses;
    }
    static std::string Addr(int i)
    {
        return "127." + std::to_string(4 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    }
    // Every ask before t; checks from countFrom on are counted.
    void RunUntil(int64_t t)
    {
        while (!due.empty()) {
            auto [at, i] = due.top();
            at = std::max(at, cursor);
            if (at >= t)
                return;
            due.pop();
            if (++inMs >= perMs) {
                cursor = at + 1;
                inMs = 0;
            } else {
                cursor = at;
            }
            const std::string addr = Addr(i);
            const LoginGuard::Decision d = g.Ask(addr, "ADMIN", at);
            if (d.verdict == V::Check) {
                g.Failed(addr, "ADMIN", at);
                checks += at >= countFrom;
                due.push({at + 1, i});
            } else {
                ASSERT_GT(d.untilMs, at);
                if (patient) {
                    due.push({d.untilMs, i});
                } else {
                    // Gives up on its held login and comes back on its turn.
                    g.Abandoned(addr, "ADMIN");
                    due.push({at + n, i});
                }
            }
        }
    }
    using Due = std::pair<int64_t, int>;
    LoginGuard& g;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    int n = 0;
    bool patient = true; // asks again when told; else gives up and asks again on its turn
    int perMs = 1;       // asks a millisecond at most
    int inMs = 0;
    int64_t cursor = 0;
    int64_t countFrom = 0;
    long checks = 0;
};

// Guessers as a relay client makes them: `threads` connections at a time,
// each taking the addresses in turn (thread i: i, i + threads, ...; named by
// `name`), waiting for its answer as long as the guard holds it, up to the
// client's 5 s (or waitMs; 0: for as long), then giving up on it; the next
// ask 1 ms after an answer. A check takes no time and fails. The owner's
// logins (Owner) ask beside them; the asks due at one time go in the order
// the transport asks held logins again (TimersLocked).
class Crew {
public:
    using Naming = std::function<std::string(int)>;
    Crew(LoginGuard& guard, int addresses, int threads, int64_t start, Naming naming = Rotation::Addr)
        : g(guard), n(addresses), name(std::move(naming))
    {
        for (int i = 0; i < threads; ++i)
            due.push({start, i, i, start});
        stride = threads;
    }
    // An owner's login from addr at `at` with the right password, held up to
    // waitMs (0: as long as the guard holds it); then, with retryMs, asked
    // again as the relay client's retry pass does, retryMs after the first.
    // Its index for In().
    int Owner(const std::string& addr, int64_t at, int64_t waitMs, int64_t retryMs)
    {
        owners.push_back({addr, waitMs, retryMs, at, std::nullopt});
        const int o = int(owners.size()) - 1;
        due.push({at, -1 - o, 0, at});
        return o;
    }
    // When owner o's right password was checked.
    std::optional<int64_t> In(int o) const { return owners[std::size_t(o)].in; }
    void RunUntil(int64_t t)
    {
        while (!due.empty() && due.top().at < t) {
            std::vector<Ask> batch;
            const int64_t at = due.top().at;
            for (; !due.empty() && due.top().at == at; due.pop())
                batch.push_back(due.top());
            std::stable_sort(batch.begin(), batch.end(),
                             [&](const Ask& a, const Ask& b) { return Order(a) < Order(b); });
            for (const Ask& a : batch)
                a.thread < 0 ? TakeOwner(a) : Take(a);
        }
    }
    static constexpr int64_t kClientWaitMs = 5000;
    struct Ask {
        int64_t at;
        int thread; // -1 - o: owner o
        int addr;
        int64_t since; // the connection's first ask
        bool operator>(const Ask& o) const { return std::tie(at, thread) > std::tie(o.at, o.thread); }
    };
    struct OwnerLogin {
        std::string addr;
        int64_t waitMs, retryMs, first;
        std::optional<int64_t> in;
    };
    LoginGuard& g;
    int n;
    Naming name;
    int stride = 1;
    int64_t waitMs = kClientWaitMs;
    int latest = 0; // the last address a guesser asked from
    std::priority_queue<Ask, std::vector<Ask>, std::greater<Ask>> due;
    std::vector<OwnerLogin> owners;
    long checks = 0;

private:
    std::string AddrOf(const Ask& a) const
    {
        return a.thread < 0 ? owners[std::size_t(-1 - a.thread)].addr : name(a.addr);
    }
    LoginGuard::Place Order(const Ask& a) const { return g.InLine(AddrOf(a), "ADMIN", a.at); }
    void Take(Ask a)
    {
        const std::string addr = name(a.addr);
        latest = std::max(latest, a.addr);
        const LoginGuard::Decision d = g.Ask(addr, "ADMIN", a.at);
        if (d.verdict == V::Wait && (waitMs == 0 || d.untilMs - a.since <= waitMs)) {
            due.push({d.untilMs, a.thread, a.addr, a.since});
            return;
        }
        if (d.verdict == V::Check) {
            g.Failed(addr, "ADMIN", a.at);
            ++checks;
        } else if (d.verdict == V::Wait) {
            g.Abandoned(addr, "ADMIN");
            a.at = a.since + waitMs;
        }
        const int next = int((int64_t(a.addr) + stride) % n);
        due.push({a.at + 1, a.thread, next, a.at + 1});
    }
    void TakeOwner(const Ask& a)
    {
        OwnerLogin& o = owners[std::size_t(-1 - a.thread)];
        const LoginGuard::Decision d = g.Ask(o.addr, "ADMIN", a.at);
        if (d.verdict == V::Check) {
            g.Succeeded(o.addr, "ADMIN", a.at);
            o.in = a.at;
        } else if (d.verdict == V::Wait && (o.waitMs == 0 || d.untilMs - a.since <= o.waitMs)) {
            due.push({d.untilMs, a.thread, 0, a.since});
        } else {
            g.Abandoned(o.addr, "ADMIN");
            if (o.retryMs && a.since == o.first)
                due.push({o.first + o.retryMs, a.thread, 0, o.first + o.retryMs});
        }
    }
};

// Users logging in one after the other while r's guessers go on, each
// from an address of its own (a login 150 ms after the one before was
// checked), from t: each has its right password checked within one slot of
// the name's pace.
void UsersLogInOneAfterAnother(LoginGuard& g, Rotation& r, int64_t t)
{
    constexpr int kLogins = 20;
    const int64_t pace = LoginGuard::Rules{}.userPaceMs;
    for (int i = 0; i < kLogins; ++i) {
        const std::string addr = "127.3.9." + std::to_string(i);
        r.RunUntil(t);
        int64_t at = t;
        LoginGuard::Decision d = g.Ask(addr, "ADMIN", at);
        while (d.verdict == V::Wait && d.untilMs - t <= 10 * pace) {
            at = d.untilMs;
            r.RunUntil(at);
            d = g.Ask(addr, "ADMIN", at);
        }
        ASSERT_EQ(d.verdict, V::Check) << "the user from " << addr;
        EXPECT_LE(at - t, pace) << "the user from " << addr << ", login " << i;
        g.Succeeded(addr, "ADMIN", at);
        t = at + 150;
    }
}

} // namespace

// What a name's guessers get does not grow with the addresses they take
// turns from, past the addresses the guard keeps too: once each address
// has asked (100 s for 100,000 at the attacker's rate), 4,200 to 100,000
// addresses get at most twice the checks of 4,000, and the owner, from an
// address never seen, has the right password checked within 2 s meanwhile.
TEST(LoginGuard, RotatingThroughMoreAddressesGetsNoMoreChecks)
{
    constexpr int64_t kRunMs = 10 * 60 * 1000;
    constexpr int64_t kCountFromMs = 2 * 60 * 1000;
    constexpr int64_t kOwnerEveryMs = 7300;
    constexpr int64_t kOwnerWithinMs = 2000;
    long base = 0;
    for (const int addresses : {4000, 4200, 20000, 100000}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        LoginGuard g;
        const int64_t t0 = 1000;
        Rotation r(g, addresses, t0);
        r.countFrom = t0 + kCountFromMs;
        int owner = 0;
        for (int64_t t = t0 + kCountFromMs; t < t0 + kRunMs; t += kOwnerEveryMs) {
            const std::string addr = "127.3." + std::to_string(owner / 256) + "." + std::to_string(owner % 256);
            ++owner;
            r.RunUntil(t);
            int64_t at = t;
            LoginGuard::Decision d = g.Ask(addr, "ADMIN", at);
            while (d.verdict == V::Wait && d.untilMs - t <= kOwnerWithinMs) {
                at = d.untilMs;
                r.RunUntil(at);
                d = g.Ask(addr, "ADMIN", at);
            }
            ASSERT_EQ(d.verdict, V::Check) << "the owner from " << addr << " at " << t;
            EXPECT_LE(at - t, kOwnerWithinMs);
            g.Succeeded(addr, "ADMIN", at);
        }
        r.RunUntil(t0 + kRunMs);
        const long perMinute = r.checks * 60000 / (kRunMs - kCountFromMs);
        if (addresses == 4000)
            base = perMinute;
        EXPECT_LE(perMinute, 2 * std::max(base, 1L)) << "checks a minute, against " << base << " from 4,000";
        EXPECT_LE(perMinute, 2 * 60000 / LoginGuard::Rules{}.userPaceMs) << "the name's pace";
    }
}

// Users logging in one after the other, each from an address of its own
// (a login 150 ms after the one before was checked), while 250 or 1,000
// addresses guess in turn for the same name: each waits one slot of the
// name's pace at most (a user's login right after another's takes the slot
// kept for it, never one behind the guessers), on a guard that has seen
// the guessers for minutes and on one started 5 s before (a restart).
// Guessers that wait for their answer and guessers that give up at once
// (their held login goes) alike.
TEST(LoginGuard, UsersLoggingInOneAfterAnotherWaitOneSlotAtMost)
{
    const LoginGuard::Rules rules;
    for (const int addresses : {250, 1000})
        for (const bool patient : {true, false})
            for (const bool restart : {false, true})
                for (const int perMs : {1, 10}) {
                    SCOPED_TRACE(std::to_string(addresses) + (patient ? " patient" : " impatient") +
                                 (restart ? " guessers, from a restart" : " guessers") + ", " + std::to_string(perMs) +
                                 " asks a ms");
                    LoginGuard g(rules);
                    const int64_t t0 = 1000;
                    Rotation r(g, addresses, t0);
                    r.patient = patient;
                    r.perMs = perMs;
                    UsersLogInOneAfterAnother(g, r, t0 + (restart ? 5000 : 120000));
                }
}

// Users logging in once a second (at once after a slower one) from
// addresses of their own while a crew
// of guessers starts (as a relay client makes them: up to 250 connections
// taking turns over 8 to 1,000 addresses) on a guard that never saw them,
// and on one that knew some of them (guessing went on from there): each
// user's right password is checked within 2 s, also while the guessers' new
// addresses ask for the first time; a user who mistyped first (a typo) has
// the right one checked within a slot of the name's pace.
TEST(LoginGuard, UsersLoggingInAsNewGuessersStartGetInWithinTwoSeconds)
{
    const LoginGuard::Rules rules;
    struct Case {
        int addresses;
        int knownBefore; // addresses that guessed (from 127.4.0.0) for 20 s before, while a user logged in
        bool typo;
    } cases[] = {{8, 0, false},  {64, 0, false},  {250, 0, false},  {1000, 0, false}, {8, 2, false},
                 {64, 8, false}, {250, 64, false}, {1000, 250, false}, {8, 8, true},     {250, 250, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " guessers, " + std::to_string(c.knownBefore) + " known" +
                     (c.typo ? ", a typo first" : ""));
        LoginGuard g(rules);
        int64_t t = 1000;
        if (c.knownBefore) {
            g.Succeeded("127.3.9.250", "ADMIN", t); // the users' network, where the name logged in before
            Crew(g, c.knownBefore, std::min(c.knownBefore, 250), t).RunUntil(t + 20000);
            t += 20000;
        }
        const int64_t start = t;
        Crew crew(g, c.addresses, std::clamp(c.addresses, 8, 250), t);
        if (c.knownBefore)
            t += 20; // the first user amid the new addresses' first asks
        // Asks until checked or the client gives up; when it was checked.
        auto logIn = [&](const std::string& addr, int64_t at) {
            LoginGuard::Decision d = g.Ask(addr, "ADMIN", at);
            const int64_t since = at;
            while (d.verdict == V::Wait && d.untilMs - since <= Crew::kClientWaitMs) {
                at = d.untilMs;
                crew.RunUntil(at);
                d = g.Ask(addr, "ADMIN", at);
            }
            if (d.verdict != V::Check)
                g.Abandoned(addr, "ADMIN");
            return d.verdict == V::Check ? std::optional<int64_t>(at) : std::nullopt;
        };
        constexpr int kUsers = 20;
        for (int i = 0; i < kUsers; ++i) {
            const std::string addr = "127.3.9." + std::to_string(i);
            crew.RunUntil(t);
            int64_t from = t;
            if (c.typo) {
                const std::optional<int64_t> wrong = logIn(addr, t);
                ASSERT_TRUE(wrong) << "the typo from " << addr;
                g.Failed(addr, "ADMIN", *wrong);
                from = *wrong;
            }
            const std::optional<int64_t> right = logIn(addr, from);
            ASSERT_TRUE(right) << "the user from " << addr;
            // Once a login went in from the users' /24, one slot; a fresh address amid fresh ones, 2 s.
            const bool known = i > 0 || c.knownBefore;
            EXPECT_LE(*right - from, c.typo || known ? rules.userPaceMs : 2000) << "the user from " << addr;
            g.Succeeded(addr, "ADMIN", *right);
            t = std::max(t + 1000, *right); // the next a second after this one began, or at once
        }
        crew.RunUntil(t);
        // Unpaced until userAddresses failed; then a check a pace, and the slot ahead and the one kept.
        EXPECT_LE(crew.checks + kUsers * (c.typo ? 2 : 1), (t - start) / rules.userPaceMs + rules.userAddresses + 3)
            << "the name's pace";
    }
}

// An address no one used before for each guess, 7 to a /24 (fewer than
// netGoneBad, so none of those /24s is known as guessers'), from 127.16.0.1 on.
std::string NeverSeen(int i)
{
    const int net = i / 7;
    return "127." + std::to_string(16 + net / 256) + "." + std::to_string(net % 256) + "." + std::to_string(1 + i % 7);
}

// 2, 8 or 16 guessers (connections as the relay client makes them, or
// held open as long as the guard holds them) each guessing from an address
// never seen before, and the owner logging in ten times over 5 minutes of
// it, each time from a /24 where the name never logged in (one nobody used,
// or the one of the guessers' latest addresses): a login held open is
// checked within 20 s, the relay client's (5 s, then its retry pass a minute
// later) at its first try or its retry; then a login from a /24 it logged
// in from within one slot. The name's pace holds for all.
TEST(LoginGuard, AnOwnerGetsInAmidARotationOfNeverSeenAddresses)
{
    const LoginGuard::Rules rules;
    constexpr int64_t kHeldWithinMs = 20000, kClientWaitMs = 5000, kRetryMs = 60000;
    constexpr int64_t kRotationBeforeMs = 60000, kTryEveryMs = 30000;
    constexpr int kTries = 10;
    struct Case {
        int guessers;
        bool patient; // the guessers' logins held open
        bool shared;  // the owner in the /24 of the guessers' latest address
        bool client;  // the owner's login the relay client's
    };
    std::vector<Case> cases;
    for (const int guessers : {2, 8, 16})
        for (const bool patient : {false, true})
            for (const bool shared : {false, true})
                for (const bool client : {false, true})
                    cases.push_back({guessers, patient, shared, client});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.guessers) + (c.patient ? " patient" : "") + " guessers" +
                     (c.shared ? ", the owner in their /24" : "") +
                     (c.client ? ", the relay client" : ", a login held open"));
        LoginGuard g(rules);
        const int64_t t0 = 1000;
        Crew crew(g, 1 << 30, c.guessers, t0, NeverSeen);
        crew.waitMs = c.patient ? 0 : Crew::kClientWaitMs;
        int64_t t = t0 + kRotationBeforeMs;
        std::vector<std::pair<int, int64_t>> tries;
        std::string firstNet;
        for (int i = 0; i < kTries; ++i, t += kTryEveryMs) {
            crew.RunUntil(t);
            const std::string guessersNet = NeverSeen(crew.latest);
            const std::string addr = c.shared ? guessersNet.substr(0, guessersNet.rfind('.')) + ".200"
                                              : "127.3." + std::to_string(i) + ".1";
            firstNet = i ? firstNet : addr.substr(0, addr.rfind('.'));
            tries.emplace_back(crew.Owner(addr, t, c.client ? kClientWaitMs : 0, c.client ? kRetryMs : 0), t);
        }
        const int64_t end = t + kRetryMs + kClientWaitMs;
        crew.RunUntil(end);
        const int known = crew.Owner(firstNet + ".201", end, 0, 0);
        crew.RunUntil(end + kHeldWithinMs);
        ASSERT_TRUE(crew.In(known)) << "from a /24 it logged in from";
        EXPECT_LE(*crew.In(known) - end, rules.userPaceMs) << "from a /24 it logged in from";
        int in = 0;
        for (const auto& [o, at] : tries) {
            const std::optional<int64_t> when = crew.In(o);
            if (!when) {
                ADD_FAILURE() << "the owner's try at " << at - t0 << " ms was never checked";
                continue;
            }
            ++in;
            EXPECT_LE(*when - at, c.client ? kRetryMs + kClientWaitMs : kHeldWithinMs)
                << "the owner's try at " << at - t0 << " ms";
            if (c.client) {
                EXPECT_TRUE(*when - at <= kClientWaitMs || *when - at >= kRetryMs) << "within its waits";
            }
        }
        EXPECT_LE(crew.checks + in + 1, (end + kHeldWithinMs - t0) / rules.userPaceMs + rules.userAddresses + 3)
            << "the name's pace";
    }
}

namespace {

// An attacker that stages never-seen addresses (NeverSeen): each asks once
// for the name and goes (a guess when checked), perSecond of them a second
// from `from`, or `burst` of them 1 ms apart; it keeps 8 logins open from
// its oldest staged addresses not yet checked, once they asked useAfterMs
// before (so it has the most of them when the owner comes) and while they
// asked within the forget time (an older one would ask as a new address),
// each asking again when told, the next one opened when one is checked; with
// refreshEveryMs, it asks once more from every staged address not yet
// checked that often. The owner's login from addr, the relay client's:
// held 5 s, then again a minute after each try. The asks due at one time go
// in the transport's order (InLine).
class Stager {
public:
    struct Plan {
        int perSecond = 0;  // staged a second, from `from` on
        int burst = 0;      // or staged at once, ending at `from` + burst ms
        int64_t useAfterMs = 0;
        int64_t refreshEveryMs = 0;
    };
    Stager(LoginGuard& guard, const Plan& plan, int64_t from) : g(guard), m_plan(plan)
    {
        const int staged = plan.burst ? plan.burst : 1;
        for (int k = 0; k < staged; ++k)
            Push(plan.burst ? from + k : from, kStage, k);
        for (int t = 0; t < kOpen; ++t)
            Push(from + 1, kOpenLogin, -1);
        if (plan.refreshEveryMs)
            Push(from + plan.refreshEveryMs, kRefresh, 0);
    }
    void Owner(const std::string& addr, int64_t at)
    {
        m_owner = addr;
        m_ownerTry = at;
        Push(at, kOwner, 0);
    }
    // Runs until the owner is in or t; when the owner was checked.
    std::optional<int64_t> RunUntil(int64_t t)
    {
        while (!m_due.empty() && m_due.top().at < t && !m_in) {
            const int64_t at = m_due.top().at;
            std::vector<Ev> batch;
            for (; !m_due.empty() && m_due.top().at == at; m_due.pop())
                batch.push_back(m_due.top());
            std::stable_sort(batch.begin(), batch.end(), [&](const Ev& a, const Ev& b) { return Order(a) < Order(b); });
            for (const Ev& e : batch)
                Take(e);
        }
        return m_in;
    }
    // The addresses staged before t.
    int StagedBefore(int64_t t) const
    {
        return int(std::count_if(m_staged.begin(), m_staged.end(), [&](const Staged& s) { return s.at < t; }));
    }

private:
    static constexpr int kOpen = 8;
    static constexpr int64_t kClientWaitMs = 5000, kRetryMs = 60000;
    enum Kind { kStage, kOpenLogin, kRefresh, kOwner };
    struct Ev {
        int64_t at;
        long seq;
        Kind kind;
        int who; // kStage: its index; kOpenLogin: the staged address it holds (-1: the next)
        bool operator>(const Ev& o) const { return std::tie(at, seq) > std::tie(o.at, o.seq); }
    };
    struct Staged {
        int64_t at;
        int64_t lastAsk;
        bool checked = false;
    };
    void Push(int64_t at, Kind kind, int who) { m_due.push({at, m_seq++, kind, who}); }
    std::string AddrOf(const Ev& e) const
    {
        return e.kind == kOwner ? m_owner : NeverSeen(e.kind == kStage ? e.who : std::max(e.who, 0));
    }
    LoginGuard::Place Order(const Ev& e) const { return g.InLine(AddrOf(e), "ADMIN", e.at); }
    // A guess from staged address k: checked (and failed), or held.
    bool Guess(int k, int64_t at)
    {
        m_staged[std::size_t(k)].lastAsk = at;
        const LoginGuard::Decision d = g.Ask(NeverSeen(k), "ADMIN", at);
        EXPECT_NE(d.verdict, V::Refuse);
        if (d.verdict != V::Check)
            return false;
        g.Failed(NeverSeen(k), "ADMIN", at);
        m_staged[std::size_t(k)].checked = true;
        return true;
    }
    void Take(const Ev& e)
    {
        switch (e.kind) {
        case kStage:
            m_staged.push_back({e.at, e.at});
            if (!Guess(e.who, e.at))
                g.Abandoned(NeverSeen(e.who), "ADMIN");
            if (m_plan.perSecond)
                Push(e.at + 1000 / m_plan.perSecond, kStage, e.who + 1);
            return;
        case kOpenLogin:
            return Open(e);
        case kRefresh:
            for (std::size_t k = 0; k < m_staged.size(); ++k)
                if (!m_staged[k].checked && !Guess(int(k), e.at))
                    g.Abandoned(NeverSeen(int(k)), "ADMIN");
            Push(e.at + m_plan.refreshEveryMs, kRefresh, 0);
            return;
        case kOwner:
            return Owner(e.at);
        }
    }
    void Open(Ev e)
    {
        if (e.who < 0) {
            // The oldest staged address not checked, not held by another, that asked within the forget time.
            const int64_t forget = LoginGuard::Rules{}.forgetMs;
            while (m_next < m_staged.size() &&
                   (m_staged[m_next].checked || e.at - m_staged[m_next].lastAsk >= forget - 1000))
                ++m_next;
            if (m_next == m_staged.size() || e.at - m_staged[m_next].lastAsk < m_plan.useAfterMs)
                return Push(e.at + 100, kOpenLogin, -1);
            e.who = int(m_next++);
        }
        if (Guess(e.who, e.at))
            return Push(e.at + 1, kOpenLogin, -1);
        const LoginGuard::Decision d = g.Ask(NeverSeen(e.who), "ADMIN", e.at);
        Push(d.untilMs, kOpenLogin, e.who);
    }
    void Owner(int64_t at)
    {
        const LoginGuard::Decision d = g.Ask(m_owner, "ADMIN", at);
        if (d.verdict == V::Check) {
            g.Succeeded(m_owner, "ADMIN", at);
            m_in = at;
        } else if (d.verdict == V::Wait && d.untilMs - m_ownerTry <= kClientWaitMs) {
            Push(d.untilMs, kOwner, 0);
        } else {
            g.Abandoned(m_owner, "ADMIN");
            m_ownerTry += kRetryMs;
            Push(m_ownerTry, kOwner, 0);
        }
    }
    LoginGuard& g;
    Plan m_plan;
    std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> m_due;
    long m_seq = 0;
    std::vector<Staged> m_staged;
    std::size_t m_next = 0;
    std::string m_owner;
    int64_t m_ownerTry = 0;
    std::optional<int64_t> m_in;
};

} // namespace

// An attacker stages never-seen addresses (each asks once for the name and
// goes), 1 or 2 a second from 15 minutes before the owner comes and on, or
// 1,000 or 3,600 at once before, and asks again from its oldest while the
// owner waits, retrying as the relay client does (5 s, again each minute):
// the owner's wait, asked for again, does not lapse, so only addresses that
// asked before it go first, at most those the guard still holds (asked
// within the forget time): one slot each. An attacker that asks once more
// from each staged address before the forget time is over keeps them all
// before the owner: 3,600, an hour. A user who comes back to a wait just
// within the forget time keeps its place; just after it, it asks as new.
TEST(LoginGuard, AnOwnersPlaceInLineHoldsWhileItAsks)
{
    const LoginGuard::Rules rules;
    const int64_t pace = rules.userPaceMs, forget = rules.forgetMs;
    // The relay client's next try after the line's end comes up to a minute later.
    constexpr int64_t kRetryMs = 60000;
    const int64_t use = forget - 10000;
    struct Case {
        Stager::Plan plan;
        int64_t stagedFromMs; // before the owner
        int64_t withinMs;
    } cases[] = {
        {{1, 0, use, 0}, forget, forget + 10 * pace},
        {{2, 0, use, 0}, forget, forget + 10 * pace},
        {{1, 0, use, 0}, 4 * forget, forget + 10 * pace},
        {{0, 1000, 0, 0}, 2000, 1000 * pace + 10 * pace},
        {{0, 3600, 0, 0}, 5000, forget + kRetryMs + 10 * pace},
        {{0, 3600, 0, forget - kRetryMs}, 5000, 3600 * pace + kRetryMs + 10 * pace},
    };
    for (const Case& c : cases) {
        const std::string what = c.plan.perSecond ? std::to_string(c.plan.perSecond) + " a second from " +
                                                        std::to_string(c.stagedFromMs / 1000) + " s before"
                                                  : std::to_string(c.plan.burst) + " at once before" +
                                                        (c.plan.refreshEveryMs ? ", asked again in time" : "");
        SCOPED_TRACE(what);
        LoginGuard g(rules);
        const int64_t t0 = 1000, owner = t0 + c.stagedFromMs;
        Stager s(g, c.plan, t0);
        s.RunUntil(owner);
        s.Owner("127.3.77.1", owner);
        const std::optional<int64_t> in = s.RunUntil(owner + 2 * c.withinMs);
        ASSERT_TRUE(in) << "the owner never in";
        std::printf("staged %s (%d): the owner in after %.0f s\n", what.c_str(), s.StagedBefore(owner),
                    double(*in - owner) / 1000);
        EXPECT_LE(*in - owner, c.withinMs);
        EXPECT_LE(*in - owner, s.StagedBefore(owner) * pace + kRetryMs) << "one slot for each staged before it";
    }

    // A user who gives up and comes back just within the forget time goes
    // before an address that first asked after it; just after, behind it.
    for (const int64_t away : {forget - 1000, forget + 1000}) {
        SCOPED_TRACE("back after " + std::to_string(away / 1000) + " s");
        LoginGuard g(rules);
        for (const char* a : {"127.5.0.1", "127.5.0.2", "127.5.0.3"})
            g.Failed(a, "ADMIN", 0); // the name is under attack
        const int64_t t = 1000;
        EXPECT_EQ(g.Ask("127.6.0.1", "ADMIN", t).verdict, V::Check);
        EXPECT_EQ(g.Ask("127.6.0.2", "ADMIN", t).verdict, V::Check) << "the slot a pace ahead";
        EXPECT_EQ(g.Ask("127.7.0.1", "ADMIN", t).verdict, V::Wait) << "the user";
        g.Abandoned("127.7.0.1", "ADMIN");
        EXPECT_EQ(g.Ask("127.8.0.1", "ADMIN", t + 10).verdict, V::Wait) << "a later address";
        g.Abandoned("127.8.0.1", "ADMIN");
        for (const char* a : {"127.5.0.1", "127.5.0.2", "127.5.0.3"})
            g.Failed(a, "ADMIN", t + away / 2); // still under attack
        for (const char* a : {"127.9.0.1", "127.9.0.2"}) // the slot and the one ahead
            EXPECT_EQ(g.Ask(a, "ADMIN", t + away - 5000).verdict, V::Check);
        EXPECT_EQ(g.Ask("127.8.0.1", "ADMIN", t + away - 5000).verdict, V::Wait) << "the later one asks again";
        g.Abandoned("127.8.0.1", "ADMIN");
        const bool first = g.InLine("127.7.0.1", "ADMIN", t + away) < g.InLine("127.8.0.1", "ADMIN", t + away);
        EXPECT_EQ(first, away < forget);
    }
}

// Users logging in once a second (the next a second after the one before
// began), each from an address of its own in a /24 the name logged in from,
// amid guessers as a relay client makes them: 250 connections taking turns
// over 250 or 1,000 addresses of a few /24s, so those are guessers' while
// most of their addresses failed once or never (the name's pace reaches
// few). Also where the name logged in from the guessers' first /24 before,
// and on a guard started again from what the last one knew. None of the
// guessers stands before a user: each user is checked at once.
TEST(LoginGuard, GuessersOfAGuessersNetNeverTakeTheSlotAheadFromAUser)
{
    const LoginGuard::Rules rules;
    struct Case {
        int addresses;
        bool theirsKnown; // the name logged in from the guessers' first /24
        bool restart;     // the users on a guard started from the last one's knowledge
    } cases[] = {{250, false, false}, {1000, false, false}, {250, true, false},
                 {1000, true, false}, {250, false, true},  {1000, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " guessers" + (c.theirsKnown ? ", the name logged in from theirs" : "") +
                     (c.restart ? ", a restart" : ""));
        int64_t t = 1000;
        LoginGuard before(rules);
        before.Succeeded("127.3.9.250", "ADMIN", t);
        if (c.theirsKnown)
            before.Succeeded(Rotation::Addr(c.addresses), "ADMIN", t);
        auto crew = std::make_unique<Crew>(before, c.addresses, 250, t);
        t += 60000;
        crew->RunUntil(t);
        LoginGuard again(rules);
        if (c.restart) {
            const std::optional<GuardState> kept =
                DecodeGuardState(EncodeGuardState(before.Export(t)), rules.maxTracked);
            ASSERT_TRUE(kept);
            again.Import(*kept, t, 3000);
            crew = std::make_unique<Crew>(again, c.addresses, 250, t);
            t += 5000; // the guessers back first
        }
        // A slot or more apart, at any point of a slot.
        for (int i = 0; i < 20; ++i, t += rules.userPaceMs + i * 397 % rules.userPaceMs) {
            crew->RunUntil(t);
            const int user = crew->Owner("127.3.9." + std::to_string(i), t, 0, 0);
            crew->RunUntil(t + rules.userPaceMs);
            EXPECT_EQ(crew->In(user), std::optional<int64_t>(t)) << "the user at " << t;
        }
    }
}

// Nine neighbours of the owner's /24 give two wrong passwords each under
// names of their own: the /24 is guessers', but not for the address the
// owner logged in from, on this guard or on one started from what it
// knew; a new address there still is doubted, and the owner's own two
// wrong passwords still count.
TEST(LoginGuard, AGuessersNetNeverOutweighsAnAddresssOwnGoodLogin)
{
    const LoginGuard::Rules rules;
    int64_t t = 1000;
    LoginGuard before(rules);
    before.Succeeded("127.8.0.1", "ADMIN", t);
    for (int a = 2; a <= 10; ++a)
        for (int i = 0; i < 2; ++i, t += rules.maxDelayMs)
            before.Failed("127.8.0." + std::to_string(a), "GUEST" + std::to_string(a), t);
    const std::optional<GuardState> kept = DecodeGuardState(EncodeGuardState(before.Export(t)), rules.maxTracked);
    ASSERT_TRUE(kept);
    LoginGuard again(rules);
    again.Import(*kept, t, 3000);
    for (LoginGuard* g : {&before, &again}) {
        SCOPED_TRACE(g == &before ? "this guard" : "started again");
        EXPECT_TRUE(g->LoggedInFrom("127.8.0.1"));
        EXPECT_FALSE(g->LoggedInFrom("127.8.0.11"));
        EXPECT_EQ(g->Penalty("127.8.0.1", t), 0) << "its own good login";
        EXPECT_TRUE(g->GoodStanding("127.8.0.1", "ADMIN", t));
        EXPECT_GE(g->Penalty("127.8.0.11", t), LoginGuard::kDoubted) << "a new address of the guessers' /24";
        EXPECT_FALSE(g->GoodStanding("127.8.0.11", "ADMIN", t));
    }
    for (int i = 0; i < 2; ++i, t += rules.maxDelayMs)
        before.Failed("127.8.0.1", "GUEST", t);
    EXPECT_GE(before.Penalty("127.8.0.1", t), LoginGuard::kDoubted) << "its own failures";
    EXPECT_FALSE(before.GoodStanding("127.8.0.1", "ADMIN", t));
}

// Failures from many addresses for many names: what the guard keeps stays
// within its bound, and it still judges the latest right.
TEST(LoginGuard, ManyAddressesTimesManyNamesStayWithinTheBound)
{
    struct Case {
        int addresses;
        int names;
    } cases[] = {{4096, 1}, {1, 4096}, {4096, 64}, {4096, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses x " + std::to_string(c.names) + " names");
        std::vector<std::string> addrs, names;
        for (int i = 0; i < c.addresses; ++i)
            addrs.push_back(Rotation::Addr(i));
        for (int i = 0; i < c.names; ++i)
            names.push_back("USER" + std::to_string(i));
        const std::size_t before = HeapBytes();
        std::size_t most = 0;
        {
            LoginGuard g;
            // All within the time failures are kept: 20 a millisecond.
            int64_t i = 0;
            for (const std::string& n : names)
                for (const std::string& a : addrs) {
                    g.Failed(a, n, 1000 + i / 20);
                    if ((++i & 0xffff) == 0)
                        most = std::max(most, HeapBytes() - before);
                }
            most = std::max(most, HeapBytes() - before);
            const int64_t now = 1000 + i / 20;
            EXPECT_LE(most, g.MaxBytes()) << "the heap grew by more than the guard's bound";
            EXPECT_EQ(g.Ask(addrs.back(), names.back(), now).verdict, c.names > 9 || c.addresses == 1 ? V::Refuse : V::Wait)
                << "the latest address is held or locked out";
            if (c.addresses > 2) {
                const LoginGuard::Decision fresh = g.Ask("127.9.9.9", names.back(), now);
                EXPECT_LE(fresh.verdict == V::Check ? now : fresh.untilMs, now + LoginGuard::Rules{}.userPaceMs)
                    << "a fresh address waits one slot at most";
            }
            EXPECT_EQ(g.Ask("127.9.9.9", "NOBODY", now).verdict, V::Check) << "a name nobody guessed";
        }
        EXPECT_LE(LoginGuard().MaxBytes(), 8u << 20) << "the bound of the header's table";
    }
}

// A guard started again from what the last one knew (a program restart,
// the process down 3 s, its clock another) while 250 or 1,000 patient
// guessers all come back at once: users logging in one after the other
// from addresses of their own each wait one slot at most, the owner's
// usual address is checked at once, and a locked-out guesser stays locked
// out for the rest of its time. A restart after more than the forget time
// starts afresh.
TEST(LoginGuard, AGuardStartedFromWhatTheLastKnewHoldsTheGuessersBackAtOnce)
{
    const LoginGuard::Rules rules;
    constexpr int64_t kDownMs = 3000;
    for (const int addresses : {250, 1000}) {
        SCOPED_TRACE(std::to_string(addresses) + " guessers");
        LoginGuard before(rules);
        const int64_t t0 = 1000, saved = t0 + 120000;
        Rotation(before, addresses, t0).RunUntil(saved);
        before.Succeeded("127.3.8.1", "ADMIN", saved - 60000);
        const std::string locked = "127.3.7.1";
        for (int i = 0; i < rules.lockAfter; ++i)
            before.Failed(locked, "ADMIN", saved - 1000 + i);
        const LoginGuard::Decision lock = before.Ask(locked, "ADMIN", saved);
        ASSERT_EQ(lock.verdict, V::Refuse);
        const std::optional<GuardState> kept =
            DecodeGuardState(EncodeGuardState(before.Export(saved)), rules.maxTracked);
        ASSERT_TRUE(kept);

        LoginGuard g(rules);
        const int64_t start = 7000000;
        g.Import(*kept, start, kDownMs);
        const LoginGuard::Decision still = g.Ask(locked, "ADMIN", start);
        EXPECT_EQ(still.verdict, V::Refuse) << locked;
        EXPECT_EQ(still.untilMs - start, lock.untilMs - saved - kDownMs) << "the rest of its lock-out";
        Rotation r(g, addresses, start);
        r.RunUntil(start + 50);
        EXPECT_EQ(g.Ask("127.3.8.1", "ADMIN", start + 50).verdict, V::Check) << "the owner's usual address";
        UsersLogInOneAfterAnother(g, r, start + 100);

        LoginGuard late(rules);
        late.Import(*kept, start, rules.forgetMs);
        EXPECT_EQ(late.Ask(locked, "ADMIN", start).verdict, V::Check) << "forgotten after the forget time";
        const GuardState none = late.Export(start);
        EXPECT_TRUE(none.addrs.empty() && none.names.empty());
        EXPECT_EQ(none.good.size(), 3u)
            << "the good pairs (the address and its /24, the address for any name) are kept until pushed out";
    }
}

// The file's form: what was saved comes back whole; anything else is
// refused whole, saying why.
TEST(GuardState, WhatWasSavedComesBackAndAnythingElseIsRefused)
{
    GuardState s;
    s.seed = 0x0123456789abcdefULL;
    s.savedWallMs = 1765700000000;
    s.addrs = {{11, 3, 0, 500, GuardState::kNoAge}, {12, 0, 2, GuardState::kNoAge, 10}};
    GuardState::Name n;
    n.key = 21;
    n.failures = 4;
    n.failureAgeMs = 100;
    n.recent[0] = {11, 100};
    n.recent[3] = {12, 9000};
    s.names = {n};
    s.good = {{31, 0}};
    const std::string bytes = EncodeGuardState(s);
    ASSERT_EQ(bytes.size(), 40u + 2 * 32 + 152 + 16);
    const std::optional<GuardState> back = DecodeGuardState(bytes, 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seed, s.seed);
    EXPECT_EQ(back->savedWallMs, s.savedWallMs);
    ASSERT_EQ(back->addrs.size(), 2u);
    EXPECT_EQ(back->addrs[1].waits, 2);
    EXPECT_EQ(back->addrs[1].failureAgeMs, GuardState::kNoAge);
    EXPECT_EQ(back->addrs[1].suspectAgeMs, 10);
    ASSERT_EQ(back->names.size(), 1u);
    EXPECT_EQ(back->names[0].recent[3].addr, 12u);
    EXPECT_EQ(back->names[0].recent[3].ageMs, 9000);
    EXPECT_EQ(back->names[0].recent[4].ageMs, GuardState::kNoAge);
    ASSERT_EQ(back->good.size(), 1u);
    EXPECT_EQ(back->good[0].key, 31u);

    constexpr std::size_t kAddr0 = 40, kName0 = 40 + 2 * 32, kGood0 = kName0 + 152;
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
        const char* why;
    } cases[] = {
        {"nothing", [](std::string& b) { b.clear(); }, "not a login guard state"},
        {"another magic", [](std::string& b) { b[0] = 'X'; }, "not a login guard state"},
        {"another version", [](std::string& b) { b[4] = 2; }, "version"},
        {"a byte short", [](std::string& b) { b.pop_back(); }, "length"},
        {"a byte more", [](std::string& b) { b.push_back(0); }, "length"},
        {"more addresses than kept", [](std::string& b) { qelm::StoreLE32(&b[24], 9); }, "more entries"},
        {"a count that overflows", [](std::string& b) { qelm::StoreLE32(&b[28], 0xffffffffu); }, "more entries"},
        {"an address key 0", [](std::string& b) { qelm::StoreLE64(&b[kAddr0], 0); }, "range"},
        {"negative failures", [](std::string& b) { qelm::StoreLE32(&b[kAddr0 + 8], 0x80000000u); }, "range"},
        {"an age below never", [](std::string& b) { qelm::StoreLE64(&b[kAddr0 + 16], uint64_t(-2)); }, "range"},
        {"an age past the bound",
         [](std::string& b) { qelm::StoreLE64(&b[kAddr0 + 32 + 24], uint64_t(GuardState::kMaxAgeMs + 1)); }, "range"},
        {"a ring entry aged without an address",
         [](std::string& b) { qelm::StoreLE64(&b[kName0 + 24 + 5 * 16 + 8], 7); }, "range"},
        {"a ring address never failed", [](std::string& b) { qelm::StoreLE64(&b[kName0 + 24 + 8], uint64_t(-1)); },
         "range"},
        {"a good pair aged never", [](std::string& b) { qelm::StoreLE64(&b[kGood0 + 8], uint64_t(-1)); }, "range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = bytes;
        c.spoil(b);
        std::string why;
        EXPECT_FALSE(DecodeGuardState(b, 8, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The transport prepares its guard before it serves: the first failure,
// under the transport's lock, then allocates no table.
TEST(LoginGuard, APreparedGuardAllocatesNoTableAtItsFirstFailure)
{
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        LoginGuard g;
        if (prepared)
            g.Prepare();
        const std::size_t before = HeapBytes();
        g.Failed("127.5.0.1", "ADMIN", 1000);
        const std::size_t grew = HeapBytes() - before;
        if (prepared)
            EXPECT_LT(grew, 4096u);
        else
            EXPECT_GT(grew, g.MaxBytes() / 2) << "the tables, at the first failure";
    }
}

// More addresses than are kept one by one, a few of them busy: the busiest
// get a line each, all the others one line, and the lines hold every event;
// what is kept stays within its bound.
TEST(SourceTally, LinesAndEntriesAreBoundedAndHoldEveryEvent)
{
    constexpr int kAddresses = 5000;
    constexpr std::size_t kTop = 16;
    SourceTally t;
    long events = 0;
    for (int a = 0; a < kAddresses; ++a) {
        const std::string addr = "127.2." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
        const int times = a % 1000 == 999 ? 50 : 1; // busy: 4 kept one by one, the last past the bound
        for (int i = 0; i < times; ++i, ++events)
            ++(i % 2 ? t.Of(addr).late : t.Of(addr).dropped);
    }
    EXPECT_LE(t.Kept().size(), SourceTally::kMaxAddresses);
    std::vector<std::string> lines = t.TakeLines(kTop, 10);
    ASSERT_EQ(lines.size(), kTop + 1);
    long seen = 0;
    const std::regex counts(R"(: (\d+) wrong logins, (\d+) logins refused unchecked, (\d+) waiting connections )"
                            R"(dropped, (\d+) without a login in time, (\d+) session starts refused$)");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, counts)) << line;
        for (int k = 1; k <= 5; ++k)
            seen += std::stol(m[k]);
    }
    EXPECT_EQ(seen, events);
    EXPECT_NE(lines.back().find(std::to_string(SourceTally::kMaxAddresses - kTop) + " other addresses and more"),
              std::string::npos)
        << lines.back();
    // The busy ones kept one by one come first, however late they came.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(lines[i].find(".250 in the last 10 s: 0 wrong logins, 0 logins refused unchecked, 25 waiting"),
                  std::string::npos)
            << lines[i];
    EXPECT_TRUE(t.Empty()) << "each period counts afresh";
}
