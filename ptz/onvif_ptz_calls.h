// The panel's ONVIF PTZ calls, made in the order given on a worker thread of
// their own: a camera that does not answer holds the worker for the ONVIF
// client's time-out, never the UI thread, and a press's stop still follows
// its move.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class COnvifPtzCalls {
public:
    COnvifPtzCalls() = default;
    // Makes the calls still queued (a stop must not be lost), then ends.
    ~COnvifPtzCalls();
    COnvifPtzCalls(const COnvifPtzCalls&) = delete;
    COnvifPtzCalls& operator=(const COnvifPtzCalls&) = delete;

    void Post(std::function<void()> call);
    // Returns once every call posted before has been made.
    void Drain();

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake, m_idle;
    std::deque<std::function<void()>> m_calls;
    bool m_busy = false, m_stop = false;
    std::thread m_thread; // started by the first call
};
