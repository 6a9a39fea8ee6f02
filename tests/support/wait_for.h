// Waiting in a test for something that queued events or other threads bring
// about, with the UI thread's events running meanwhile.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace qelmtest {

// How long a test waits for a state that will come: long enough for a loaded
// machine, and free when the state comes at once.
inline constexpr int kStateWaitMs = 30000;

// True as soon as done() is; false once ms have gone by without it. Each
// round runs the pending events for at most sliceMs.
inline bool WaitFor(const std::function<bool()>& done, int ms, int sliceMs = 10)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
    }
    return true;
}

} // namespace qelmtest
