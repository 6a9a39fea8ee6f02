// The shared connection-attempt workers (see attempt_pool.h). One idle worker
// at most waits for the heap's first due time (the leader); the others wait
// untimed, so a due attempt wakes one thread, not every idle one.
#include "controls/pull/attempt_pool.h"

#include "platform/logsink.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace qelm {

namespace {

// Attempts due this close are taken at once: fewer wake-ups, each at most
// a few milliseconds early.
constexpr auto kCoalesce = std::chrono::milliseconds(5);
constexpr std::size_t kStreamWorkers = 32;

struct WorkerSlot {
    AttemptPool* pool = nullptr;
    bool detached = false;
};
thread_local WorkerSlot t_slot;

void NameThread(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace

AttemptPool::AttemptPool(Options options) : m_options(std::move(options)) {}

AttemptPool::~AttemptPool()
{
    std::vector<Entry> dropped;
    std::unique_lock lock(m_lock);
    m_quit = true;
    dropped.swap(m_heap);
    m_leaderCv.notify_all();
    m_followerCv.notify_all();
    m_doneCv.wait(lock, [&] { return m_threads == 0; });
}

AttemptPool& AttemptPool::Streams()
{
    static AttemptPool* pool = new AttemptPool(Options{kStreamWorkers, std::chrono::milliseconds(10000), "pull connect"});
    return *pool;
}

void AttemptPool::Post(Clock::time_point when, Job job)
{
    std::lock_guard lock(m_lock);
    if (m_quit)
        return;
    const bool first = m_heap.empty() || when < m_heap.front().when;
    m_heap.push_back({when, ++m_seq, std::move(job)});
    std::push_heap(m_heap.begin(), m_heap.end(), Later{});
    if (m_leader) {
        if (first)
            m_leaderCv.notify_one();
        return;
    }
    WakeOne();
}

void AttemptPool::WakeOne()
{
    if (m_followers > 0)
        m_followerCv.notify_one();
    else if (m_workers < m_options.maxWorkers)
        StartWorker();
    // else every worker is busy: the first to finish looks at the heap
}

bool AttemptPool::StartWorker()
{
    try {
        std::thread([this] { Loop(); }).detach();
    } catch (const std::system_error&) {
        PLATFORM_LOG(kLogError, "no thread for a worker (%zu running)", m_threads);
        return false;
    }
    ++m_workers;
    ++m_threads;
    return true;
}

void AttemptPool::Detach(const char* threadName)
{
    AttemptPool* pool = t_slot.pool;
    if (!pool || t_slot.detached)
        return;
    t_slot.detached = true;
    NameThread(threadName);
    std::lock_guard lock(pool->m_lock);
    --pool->m_workers;
    if (!pool->m_heap.empty() && !pool->m_leader)
        pool->WakeOne();
}

AttemptPool::Job AttemptPool::TakeDue()
{
    if (m_heap.empty() || m_heap.front().when > Clock::now() + kCoalesce)
        return {};
    std::pop_heap(m_heap.begin(), m_heap.end(), Later{});
    Job job = std::move(m_heap.back().job);
    m_heap.pop_back();
    return job;
}

void AttemptPool::ThreadEnds()
{
    --m_threads;
    if (m_threads == 0)
        m_doneCv.notify_all();
}

void AttemptPool::Loop()
{
    NameThread(m_options.workerName);
    t_slot = {this, false};
    std::unique_lock lock(m_lock);
    while (!m_quit) {
        if (Job job = TakeDue()) {
            // More waits: hand the watch over before this thread is busy.
            if (!m_heap.empty() && !m_leader)
                WakeOne();
            lock.unlock();
            job();
            job = nullptr;  // what it holds goes outside the lock
            lock.lock();
            if (t_slot.detached) {
                if (m_quit || m_workers >= m_options.maxWorkers)
                    break;  // a full pool: this thread ends
                t_slot.detached = false;
                ++m_workers;
                NameThread(m_options.workerName);
            }
            continue;
        }
        if (!m_heap.empty() && !m_leader) {
            m_leader = true;
            const Clock::time_point due = m_heap.front().when;  // the heap may move while this waits
            m_leaderCv.wait_until(lock, due);
            m_leader = false;
            continue;
        }
        ++m_followers;
        const bool timedOut = m_followerCv.wait_for(lock, m_options.idleExit) == std::cv_status::timeout;
        --m_followers;
        // A wake-up lost to the time-out still finds its work in the heap.
        if (timedOut && (m_heap.empty() || m_leader))
            break;
    }
    if (!t_slot.detached)
        --m_workers;
    t_slot = {};
    ThreadEnds();
}

std::size_t AttemptPool::Threads() const
{
    std::lock_guard lock(m_lock);
    return m_threads;
}

std::size_t AttemptPool::Queued() const
{
    std::lock_guard lock(m_lock);
    return m_heap.size();
}

} // namespace qelm
