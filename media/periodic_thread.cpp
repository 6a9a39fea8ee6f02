/*
 * Runs a derived class's cycle on its own thread, the first at once and each later one a full
 * period after the last has ended. Stop raises the quit flag, wakes the pause, polls up to about
 * five seconds for the thread to end and then calls Kill. The flag is tested only between cycles,
 * so a long RunCycle has to ask Quitting itself.
 */
#include "media/periodic_thread.h"

#include "core/log.h"

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <thread>

CPeriodicThread::CPeriodicThread(int periodMs, const char* startLog, const char* busyLog, const char* exitLog,
                                 const char* threadName)
    : m_periodMs(periodMs), m_startLog(startLog), m_busyLog(busyLog), m_exitLog(exitLog), m_threadName(threadName)
{
}

int CPeriodicThread::Start()
{
    if (IsRunning())
        return -1;
    m_bQuit = false;
    if (JThread::Start() != 0)
        return -1;
    WriteLog(kLogInfo, "%s", m_startLog);
    return 0;
}

void CPeriodicThread::Stop()
{
    if (!IsRunning())
        return;
    {
        // Set under the wait's mutex: otherwise the notify could fall between the predicate's test
        // and the sleep, and the thread would sleep out its period.
        std::lock_guard<std::mutex> g(m_waitLock);
        m_bQuit = true;
    }
    m_waitCv.notify_all();
    const std::time_t start = std::time(nullptr);
    while (IsRunning() && std::time(nullptr) - start < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (IsRunning())
        WriteLog(kLogCritical, "%s", m_busyLog);
    Kill();
}

void* CPeriodicThread::Thread()
{
    ThreadStarted();
    pthread_setname_np(pthread_self(), m_threadName);
    while (!m_bQuit) {
        RunCycle();
        std::unique_lock<std::mutex> g(m_waitLock);
        m_waitCv.wait_for(g, std::chrono::milliseconds(m_periodMs), [this] { return m_bQuit.load(); });
    }
    if (m_exitLog)
        WriteLog(kLogInfo, "%s", m_exitLog);
    return nullptr;
}
