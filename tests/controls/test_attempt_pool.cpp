// Tests of the shared connection-attempt workers (controls/pull/attempt_pool.h).
#include "controls/pull/attempt_pool.h"

#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using qelm::AttemptPool;
using Clock = AttemptPool::Clock;
using std::chrono::milliseconds;

// Runs small pools through their paces: start order, the limit on threads, detaching, and what
// happens to waiting jobs when a pool is destroyed. Jobs report through atomics or a mutex-guarded
// list, which the test thread polls for up to 20 seconds. Where a count must hold still while it
// is checked, the jobs block on a Gate that the test opens afterwards.
AttemptPool::Options Small(std::size_t workers, int idleMs = 10000)
{
    return {workers, milliseconds(idleMs), "test pool"};
}

// A gate the jobs wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait()
    {
        std::unique_lock g(m);
        // The predicate makes a late caller return at once if the gate is already open, and sends
        // a spurious wake-up back to waiting.
        cv.wait(g, [&] { return open; });
    }
    void Open()
    {
        {
            // Setting the flag under the lock keeps a waiter from missing the notify between its
            // check and its sleep.
            std::lock_guard g(m);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(AttemptPool, RunsJobsInDueOrderAndNotBeforeTheirTime)
{
    AttemptPool pool(Small(1));
    std::mutex m;
    std::vector<std::pair<int, Clock::time_point>> ran;
    const auto t0 = Clock::now();
    const int delays[] = {300, 100, 200};
    for (int d : delays)
        pool.Post(t0 + milliseconds(d), [&, d] {
            std::lock_guard g(m);
            ran.emplace_back(d, Clock::now());
        });
    ASSERT_TRUE(qelmtest::WaitFor([&] { std::lock_guard g(m); return ran.size() == 3; }, 20000));
    std::lock_guard g(m);
    for (std::size_t i = 0; i < ran.size(); ++i) {
        // Posted as 300, 100, 200, the jobs must run as 100, 200, 300; the single worker makes the
        // recorded order the running order.
        EXPECT_EQ(ran[i].first, 100 * int(i + 1));
        // Due times a few milliseconds apart share a wake-up; none runs earlier.
        EXPECT_GE(ran[i].second - t0, milliseconds(ran[i].first - 5));
    }
}

TEST(AttemptPool, BoundsItsThreadsAndRunsEveryJob)
{
    constexpr int kJobs = 40;
    AttemptPool pool(Small(3));
    Gate gate;
    std::atomic<int> running{0}, most{0}, done{0};
    for (int i = 0; i < kJobs; ++i)
        pool.Post(Clock::now(), [&] {
            const int now = ++running;
            int seen = most.load();
            // A failed exchange reloads seen, so a job with now = 2 stops once another has stored
            // 3.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.Wait();
            --running;
            ++done;
        });
    // With three jobs held at the gate the counts are steady: 40 - 3 = 37 remain queued.
    ASSERT_TRUE(qelmtest::WaitFor([&] { return running.load() == 3; }, 20000));
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(pool.Queued(), std::size_t(kJobs - 3));
    gate.Open();
    ASSERT_TRUE(qelmtest::WaitFor([&] { return done.load() == kJobs; }, 20000));
    EXPECT_EQ(most.load(), 3);
    EXPECT_LE(pool.Threads(), 3u);
}

TEST(AttemptPool, ADetachedJobLeavesItsWorkerToTheOthers)
{
    AttemptPool pool(Small(1, 100));
    Gate gate;
    std::atomic<bool> longDetached{false}, shortRan{false}, longDone{false};
    pool.Post(Clock::now(), [&] {
        AttemptPool::Detach("test stream");
        longDetached = true;
        gate.Wait();
        longDone = true;
    });
    ASSERT_TRUE(qelmtest::WaitFor([&] { return longDetached.load(); }, 20000));
    // The only worker runs a stream now: the next attempt still gets a thread.
    pool.Post(Clock::now(), [&] { shortRan = true; });
    ASSERT_TRUE(qelmtest::WaitFor([&] { return shortRan.load(); }, 20000));
    // The detached thread, still held at the gate, counts along with the one that ran the short
    // job.
    EXPECT_EQ(pool.Threads(), 2u);
    gate.Open();
    ASSERT_TRUE(qelmtest::WaitFor([&] { return longDone.load(); }, 20000));
    // Back to a full pool, then idle: every thread ends.
    ASSERT_TRUE(qelmtest::WaitFor([&] { return pool.Threads() == 0; }, 20000));
}

TEST(AttemptPool, DetachOutsideAPoolChangesNothing)
{
    AttemptPool::Detach("not a worker");
    AttemptPool pool(Small(1));
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(AttemptPool, GoingDropsTheQueuedJobsWithoutRunningThem)
{
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    {
        AttemptPool pool(Small(2));
        pool.Post(Clock::now() + std::chrono::hours(1), [held, &ran] { ran = true; });
        // One reference is the test's own, the other the queued job's capture; falling back to 1
        // shows the job was destroyed.
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(ran.load());
}

} // namespace
