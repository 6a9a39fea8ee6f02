// Connection attempts of many streams on a few shared threads. An attempt
// waits in a due-time heap and runs on a free worker when due, so a stream
// waiting to retry holds no thread, and a site whose every stream fails costs
// at most `maxWorkers` threads. An attempt that turns into a running stream
// calls Detach(): its thread leaves the pool (which may start another worker
// for the attempts left) and stays the stream's until the attempt returns;
// then it goes back to the pool, or ends when the pool is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qelm {

class AttemptPool {
public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void()>;

    struct Options {
        std::size_t maxWorkers = 32;
        // A worker with nothing to do ends after this long.
        std::chrono::milliseconds idleExit{10000};
        std::string workerName = "pull connect";  // for per-thread CPU figures
    };

    explicit AttemptPool(Options options);
    // Drops the attempts still queued and waits for every thread it started:
    // an attempt under way must end on its own (its owner stops it first).
    ~AttemptPool();
    AttemptPool(const AttemptPool&) = delete;
    AttemptPool& operator=(const AttemptPool&) = delete;

    // The process's pool for stream connections; never destroyed, so a
    // worker still idle at exit touches nothing that is gone.
    static AttemptPool& Streams();

    // Runs job on a worker at `when`, or later when every worker is busy.
    void Post(Clock::time_point when, Job job);

    // Inside a job run by a pool: this thread stops counting as a worker
    // and takes `threadName`. Elsewhere it does nothing.
    static void Detach(const char* threadName);

    std::size_t Threads() const;  // alive now: workers and detached ones
    std::size_t Queued() const;

private:
    struct Entry {
        Clock::time_point when;
        std::uint64_t seq;
        Job job;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const
        {
            return a.when != b.when ? a.when > b.when : a.seq > b.seq;
        }
    };

    void Loop();
    bool StartWorker();  // under m_lock
    void WakeOne();      // under m_lock: someone must watch the heap
    Job TakeDue();       // under m_lock
    void ThreadEnds();   // under m_lock

    const Options m_options;
    mutable std::mutex m_lock;
    std::condition_variable m_leaderCv, m_followerCv, m_doneCv;
    std::vector<Entry> m_heap;  // a heap by Later
    std::uint64_t m_seq = 0;
    std::size_t m_workers = 0;    // threads counting against maxWorkers
    std::size_t m_threads = 0;    // workers and detached threads alive
    std::size_t m_followers = 0;  // idle workers waiting without a due time
    bool m_leader = false;        // an idle worker waits for the heap's first due time
    bool m_quit = false;
};

} // namespace qelm
