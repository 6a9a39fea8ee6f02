// Tests of critical sections, thread ids and interlocked operations.
#include "platform/sync.h"

#include "platform/cs_waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

// Follows the hold count through its whole life: three entries by one thread need three leaves
// before another thread can get in, and a successful TryEnterCriticalSection counts as an entry
// like the others.
TEST(SyncTest, CriticalSectionIsReentrant)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs); // the same thread again: no deadlock
    EXPECT_TRUE(TryEnterCriticalSection(&cs));

    // The probe needs a second thread, because the owner's own try would succeed by re-entry. A
    // successful probe leaves on the thread that entered, and the join makes `got` complete before
    // it is read.
    auto tryFromOtherThread = [&cs] {
        BOOL got = FALSE;
        std::thread([&] {
            got = TryEnterCriticalSection(&cs);
            if (got)
                LeaveCriticalSection(&cs);
        }).join();
        return got;
    };
    EXPECT_FALSE(tryFromOtherThread());
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(tryFromOtherThread()) << "still held once";
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(tryFromOtherThread());
    DeleteCriticalSection(&cs);
}

TEST(SyncTest, CriticalSectionExcludesOtherThreads)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // A plain long relies on the section alone, so increments lost between threads would leave the
    // total below 30000.
    long counter = 0; // deliberately not atomic
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                qelm::CsLock lock(&cs);
                // Nests a second entry, given by reference instead of pointer; both locks are
                // released at the end of each round, after `inside` has dropped back.
                qelm::CsLock again(cs);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is inside too.
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 6 * 5000);
    EXPECT_EQ(overlaps.load(), 0);
    DeleteCriticalSection(&cs);
}

// A watched section tells a holder that a thread waits for it and when that
// thread got in; an unwatched one counts nothing.
TEST(SyncTest, WatchedSectionCountsItsWaiters)
{
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "not watched");
        // Each pass has its own section, so the unwatched pass uses one that WatchWaiters was
        // never called on.
        static CRITICAL_SECTION sections[2];
        CRITICAL_SECTION* cs = &sections[watched ? 0 : 1];
        if (watched) {
            ASSERT_TRUE(qelm::WatchWaiters(cs));
        }
        EnterCriticalSection(cs);
        const unsigned before = qelm::WaitedEntriesOf(cs);
        std::atomic<bool> in{false};
        std::thread other([&] {
            EnterCriticalSection(cs);
            in = true;
            LeaveCriticalSection(cs);
        });
        if (watched) {
            // Without this wait the other thread could arrive after the release and enter without
            // waiting, and the count would not reach before + 1. The unwatched pass skips it, as
            // its waiter count stays 0 and the loop would not end.
            while (qelm::WaitersOf(cs) == 0)
                std::this_thread::yield();   // until the other thread blocks
        }
        // A blocked thread is a waiter but not yet a waited entry; that count rises only once it
        // gets in.
        EXPECT_EQ(qelm::WaitedEntriesOf(cs), before);
        LeaveCriticalSection(cs);
        other.join();
        EXPECT_TRUE(in);
        EXPECT_EQ(qelm::WaitersOf(cs), 0);
        EXPECT_EQ(qelm::WaitedEntriesOf(cs), watched ? before + 1 : 0u);
    }
}

TEST(SyncTest, ThreadIdsAreSmallStableAndDistinct)
{
    DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    std::vector<DWORD> ids(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the ids are read after
    // the joins.
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&ids, i] { ids[i] = GetCurrentThreadId(); });
    for (auto& th : threads)
        th.join();
    std::set<DWORD> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    // The set drops duplicates, so 8 threads plus this one must leave 9 ids.
    EXPECT_EQ(distinct.size(), ids.size() + 1);
    EXPECT_EQ(distinct.count(0u), 0u);
    EXPECT_LT(*distinct.rbegin(), 1000000u);
}

TEST(SyncTest, Interlocked)
{
    volatile LONG v = 5;
    // Increment and decrement return the new value; the exchanges and the add below return the old
    // one.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 42), 5);
    EXPECT_EQ(v, 42);
    // The new value comes before the comparand: 42 is not 41, so 7 is not stored.
    EXPECT_EQ(InterlockedCompareExchange(&v, 7, 41), 42);
    EXPECT_EQ(v, 42) << "no exchange when the comparand differs";
    EXPECT_EQ(InterlockedCompareExchange(&v, 7, 42), 42);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 7);
    EXPECT_EQ(v, 10);

    volatile LONG shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            // Each round nets +1, so 4 threads of 10000 rounds end at 40000 unless an update is
            // lost.
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&shared);
                InterlockedIncrement(&shared);
                InterlockedDecrement(&shared);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared, 4 * 10000);
}

TEST(SyncTest, SleepWaitsAtLeastTheTime)
{
    auto start = std::chrono::steady_clock::now();
    Sleep(20);
    // Only a lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    Sleep(0);
}
