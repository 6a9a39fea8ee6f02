// Waiting in a test for something that queued events or other threads bring
// about, with the UI thread's events running meanwhile.
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <thread>

namespace qelmtest {

// How long a test waits for a state that will come: long enough for a loaded
// machine, and free when the state comes at once.
inline constexpr int kStateWaitMs = 30000;

// How often a wait looks again when no event came: another thread's state
// brings no event with it.
inline constexpr int kLookAgainMs = 2;

// True as soon as done() is; false once ms have gone by without it. Each
// round runs the pending events for at most sliceMs, then sleeps until the
// next event or kLookAgainMs (a round that never slept kept a core busy, and
// the tests that wait side by side starved the ones that work).
inline bool WaitFor(const std::function<bool()>& done, int ms, int sliceMs = 10)
{
    QElapsedTimer t;
    t.start();
    QAbstractEventDispatcher* events = QAbstractEventDispatcher::instance();
    QTimer wake;
    if (events) {
        wake.setTimerType(Qt::PreciseTimer);
        wake.start(kLookAgainMs);
    }
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
        if (events)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kLookAgainMs));
    }
    return true;
}

} // namespace qelmtest
