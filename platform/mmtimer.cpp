// The multimedia timer thread.
#include "platform/mmtimer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct MmTimer {
    UINT period = 0;
    bool periodic = false;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    Clock::time_point due;
};

// One mutex guards the timer table and m_running. The thread gives it up only while waiting or
// while a callback runs.
class TimerThread {
public:
    static TimerThread& Instance()
    {
        // Never destroyed: timers may be killed from static destructors.
        static TimerThread* instance = new TimerThread;
        return *instance;
    }

    UINT Add(const MmTimer& t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first timer starts the thread.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
        // 0 is skipped when the counter wraps, as it means failure to callers and "no callback
        // running" in m_running.
        UINT id = ++m_nextId;
        if (id == 0)
            id = ++m_nextId;
        m_timers[id] = t;
        // The thread may be asleep until a later due time: with one timer due in 500 ms, a new 20
        // ms timer must wake it to choose again.
        m_cv.notify_all();
        return id;
    }

    bool Kill(UINT id)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool found = m_timers.erase(id) > 0;
        // A one-shot leaves the table before its callback runs, so a kill during that callback
        // finds no entry but still matches m_running and succeeds.
        if (!found && m_running != id)
            return false;
        // Wait out a callback in flight, unless this is that callback.
        if (std::this_thread::get_id() != m_thread.get_id())
            m_idle.wait(lock, [&] { return m_running != id; });
        return true;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_timers.empty()) {
                m_cv.wait(lock);
                continue;
            }
            // On equal due times the lower id goes first, since the map is ordered and the
            // comparison is strict.
            auto next = m_timers.begin();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (it->second.due < next->second.due)
                    next = it;
            const auto now = Clock::now();
            if (next->second.due > now) {
                // A copy: a kill during the wait frees the entry.
                const Clock::time_point due = next->second.due;
                // Whatever ends the wait, the loop selects afresh, because timers may have been
                // added or killed meanwhile.
                m_cv.wait_until(lock, due);
                continue;
            }
            const UINT id = next->first;
            MmTimer t = next->second;
            if (t.periodic) {
                // Keep the cadence; after a long stall skip the missed ticks.
                next->second.due += std::chrono::milliseconds(t.period);
                // With period 40 and due 1000, a tick handled at 1010 leaves the next at 1040.
                // Handled at 1100, 1040 is already past, so the next is 1140.
                if (next->second.due < now)
                    next->second.due = now + std::chrono::milliseconds(t.period);
            } else {
                m_timers.erase(next);
            }
            // Set before unlocking, so a kill that gets the lock next sees the callback as in
            // flight and waits for it.
            m_running = id;
            // Unlocked so that the callback can set or kill timers itself.
            lock.unlock();
            t.callback(id, 0, t.user, 0, 0);
            lock.lock();
            m_running = 0;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_idle;
    std::map<UINT, MmTimer> m_timers;
    std::thread m_thread;
    UINT m_nextId = 0;
    UINT m_running = 0;
};

} // namespace

MMRESULT timeGetDevCaps(TIMECAPS* ptc, UINT cbtc)
{
    if (!ptc || cbtc < sizeof(TIMECAPS))
        return MMSYSERR_INVALPARAM;
    ptc->wPeriodMin = 1;
    ptc->wPeriodMax = 1000000;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT)
{
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT)
{
    return TIMERR_NOERROR;
}

MMRESULT timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK fptc, DWORD_PTR dwUser, UINT fuEvent)
{
    // A periodic timer with zero delay would be due again at once and keep the thread spinning.
    if (!fptc || uDelay == 0)
        return 0;
    MmTimer t;
    t.period = uDelay;
    t.periodic = (fuEvent & TIME_PERIODIC) != 0;
    t.callback = fptc;
    t.user = dwUser;
    t.due = Clock::now() + std::chrono::milliseconds(uDelay);
    return TimerThread::Instance().Add(t);
}

MMRESULT timeKillEvent(UINT uTimerID)
{
    return TimerThread::Instance().Kill(uTimerID) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}
