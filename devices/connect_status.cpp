// Connect-status reports.
#include "devices/connect_status.h"

#include "core/cloud_client.h"
#include "core/log.h"
#include "media/rtsp_events.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// Turns stream starts into one-time connection reports. Starts wait in a list of their own until
// they are old enough or their device is flushed; then QueueConnectStatus looks the device up
// again, reads the sink's flag and passes a report to the worker through a locked list. The worker
// takes reports out one by one and sends each with no lock held. The wake mutex guards just the
// stop and queued flags; where both are needed, g_csConnectStatus is taken first.
std::list<_RCV_STATUS> g_lstRcvStatus;
std::list<_CONNECT_STATUS*> g_lstConnectStatus;
CRITICAL_SECTION g_csConnectStatus;

namespace {

std::thread g_worker;
std::mutex g_wakeMutex;
std::condition_variable g_wake;
bool g_stop = false;
// Reports queued since the worker last looked: it sleeps until one comes
// instead of polling the queue.
bool g_queued = false;
// Set once the worker has been stopped (the program closes): a report queued
// then would never be sent, so none is queued.
std::atomic<bool> g_closed{false};

void FreeQueuedReports()
{
    qelm::CsLock lock(g_csConnectStatus);
    for (_CONNECT_STATUS* r : g_lstConnectStatus)
        delete r;
    g_lstConnectStatus.clear();
}

void ConnectStatusThread()
{
    // The queued flag says that something came, not how much, so the list itself decides: after
    // three reports and one wake-up, three turns send them and the fourth goes to wait.
    for (;;) {
        _CONNECT_STATUS* report = nullptr;
        {
            qelm::CsLock lock(g_csConnectStatus);
            if (!g_lstConnectStatus.empty()) {
                report = g_lstConnectStatus.front();
                g_lstConnectStatus.pop_front();
            }
        }
        if (!report) {
            std::unique_lock<std::mutex> lock(g_wakeMutex);
            // A report queued between the empty look at the list and this wait has already set
            // g_queued, so the wait returns at once and no wake-up is lost.
            g_wake.wait(lock, [] { return g_stop || g_queued; });
            if (g_stop)
                return;
            g_queued = false;
            continue;
        }
        CloudPostReport(report->devId, report->constat, report->p2ptype);
        delete report;
        // A stop that comes during a send is seen here, so the reports still queued are left for
        // StopConnectStatusThread to free.
        std::lock_guard<std::mutex> lock(g_wakeMutex);
        if (g_stop)
            return;
    }
}

} // namespace

void AddRcvStatus(const DeviceInfo& dev)
{
    if (dev.nPltDev == 0)
        return;
    _RCV_STATUS s{};
    qelm::CopyBounded(s.devId, sizeof s.devId, dev.DevId);
    qelm::CopyBounded(s.devName, sizeof s.devName, dev.DevName);
    s.p2ptype = dev.UseP2P == 0 ? 1 : 0;
    s.startTick = timeGetTime();
    g_lstRcvStatus.push_back(s);
}

int QueueConnectStatus(const _RCV_STATUS* status)
{
    if (!status)
        return -1;
    if (g_closed.load())
        return 0;
    auto* report = new (std::nothrow) _CONNECT_STATUS{};
    if (!report)
        return 0;
    bool have = false;
    {
        qelm::CsLock lock(g_csDevList);
        const DeviceInfo* byId = nullptr;
        // Id and name together pick the exact record; failing that, the first record with the same
        // id is used, so a device renamed since the start is still reported.
        for (const DeviceInfo& d : g_lstDevInfo) {
            if (std::strcmp(d.DevId, status->devId) != 0)
                continue;
            if (std::strcmp(d.DevName, status->devName) == 0) {
                byId = &d;
                break;
            }
            if (!byId)
                byId = &d;
        }
        if (byId && byId->pRtspEvent1) {
            report->constat = byId->pRtspEvent1->GetReceivedVideo() ? 1 : 0;
            have = true;
        }
    }
    if (!have) {
        delete report;
        return 0;
    }
    qelm::CopyBounded(report->devId, sizeof report->devId, status->devId);
    report->p2ptype = status->p2ptype;
    qelm::CsLock lock(g_csConnectStatus);
    // Tested again under the list lock because the first test may be out of date. Stop sets the
    // flag before it empties the list under this lock, so a report is either pushed in time to be
    // freed there or dropped here.
    if (g_closed.load()) {
        delete report; // the worker stopped meanwhile
        return 0;
    }
    g_lstConnectStatus.push_back(report);
    {
        std::lock_guard<std::mutex> wake(g_wakeMutex);
        g_queued = true;
    }
    g_wake.notify_one();
    return 0;
}

int FlushRcvStatus(const char* devId)
{
    if (!devId)
        return -1;
    for (auto it = g_lstRcvStatus.begin(); it != g_lstRcvStatus.end();) {
        if (std::strcmp(it->devId, devId) == 0) {
            QueueConnectStatus(&*it);
            it = g_lstRcvStatus.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

void OnConnectStatusTimer()
{
    const uint32_t now = timeGetTime();
    for (auto it = g_lstRcvStatus.begin(); it != g_lstRcvStatus.end();) {
        // The unsigned difference stays right when the tick counter wraps: a start at 4294966296
        // and a now of 7000 give 8000, which is due.
        if (static_cast<uint32_t>(now - it->startTick) >= kConnectReportAgeMs) {
            QueueConnectStatus(&*it);
            // The entry goes whether or not a report was queued, so there is no second try.
            it = g_lstRcvStatus.erase(it);
        } else {
            ++it;
        }
    }
}

void StartConnectStatusThread()
{
    if (g_worker.joinable())
        return;
    g_closed = false;
    {
        // After an earlier stop the flag is still set; without this reset the new worker would
        // leave at its first empty queue.
        std::lock_guard<std::mutex> lock(g_wakeMutex);
        g_stop = false;
    }
    g_worker = std::thread(ConnectStatusThread);
}

void StopConnectStatusThread()
{
    if (g_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(g_wakeMutex);
            g_stop = true;
        }
        g_wake.notify_all();
        g_worker.join();
    }
    // What the worker had not sent yet goes with it; the panes the close
    // stops afterwards queue nothing more.
    g_closed = true;
    FreeQueuedReports();
}

bool IsConnectStatusThreadRunning()
{
    return g_worker.joinable();
}
