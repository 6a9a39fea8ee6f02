/*
 * Runs posted calls one at a time on a worker started by the first Post; m_lock guards queue and
 * flags and is released during a call.
 */
#include "ptz/onvif_ptz_calls.h"

COnvifPtzCalls::~COnvifPtzCalls()
{
    // Must precede m_stop, since Run quits on that flag even with calls queued.
    Drain();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void COnvifPtzCalls::Post(std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(std::move(call));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }
    m_wake.notify_one();
}

void COnvifPtzCalls::Drain()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait(lock, [this] { return m_calls.empty() && !m_busy; });
}

void COnvifPtzCalls::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_calls.empty(); });
        if (m_stop)
            break;
        std::function<void()> call = std::move(m_calls.front());
        m_calls.pop_front();
        // Keeps Drain waiting while the last call, already off the queue, still runs.
        m_busy = true;
        lock.unlock();
        call();
        lock.lock();
        m_busy = false;
        if (m_calls.empty())
            m_idle.notify_all();
    }
    m_busy = false;
    m_idle.notify_all();
}
