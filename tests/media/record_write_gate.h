// A stuck disk under the record writers, for tests: RecordWriteGate holds
// every write of a record file that passes qelm::RecordWritePause while it
// is closed (one gate at a time: the hook is the program's one).
#pragma once

#include "platform/record_write_stall.h"
#include "tests/support/wait_for.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rectest {

// Holds every write of a record file while closed (a stuck disk): the
// writer waits in it, under the locks it writes under, until it opens.
class RecordWriteGate {
public:
    RecordWriteGate()
    {
        std::shared_ptr<State> state = m_state;
        qelm::SetRecordWriteHook([state] {
            std::unique_lock<std::mutex> g(state->lock);
            ++state->held;
            state->cv.wait(g, [&] { return !state->closed; });
            --state->held;
        });
    }
    ~RecordWriteGate()
    {
        Open();
        qelm::SetRecordWriteHook(nullptr);
    }
    void Close()
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        m_state->closed = true;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> g(m_state->lock);
            m_state->closed = false;
        }
        m_state->cv.notify_all();
    }
    // Closed, with a writer waiting in it.
    bool Holding() const
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        return m_state->closed && m_state->held > 0;
    }
    // Opens after ms unless told first: a test that would wait for the held
    // writer comes back then.
    void OpenAfter(int ms, std::atomic<bool>& told)
    {
        std::unique_lock<std::mutex> g(m_state->lock);
        m_state->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return told.load(); });
        g.unlock();
        Open();
    }
    void Tell()
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        m_state->cv.notify_all();
    }

    // Closed (once a writer waits in it, up to ms), calls step, and opens
    // after ms unless step returned first: whether step returned while a
    // writer was held. Opens again either way.
    bool HeldThrough(int ms, const std::function<void()>& step)
    {
        Close();
        if (!qelmtest::WaitFor([&] { return Holding(); }, ms)) {
            Open();
            return false;   // no writer came to be held
        }
        std::atomic<bool> returned{false};
        std::thread disk([&] { OpenAfter(ms, returned); });
        step();
        const bool held = Holding();
        returned = true;
        Tell();
        disk.join();
        return held;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        bool closed = false;
        int held = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace rectest
