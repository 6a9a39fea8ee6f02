// ONVIF supervision (see onvif_supervision.h).
#include "devices/onvif_supervision.h"

#include "controls/alarm_info.h"
#include "core/log.h"
#include "devices/device_services.h"
#include "devices/onvif_profile.h"
#include "media/sink_targets.h"
#include "platform/clock.h"
#include "platform/fixed_field.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// Owns its entries. The list and each entry's Removed flag are used under g_csOnvifEntry; State
// and LastCheck are written by the reachability thread without it once an entry is listed.
std::vector<OnvifDeviceEntry*> g_vecOnvifEntry;
CRITICAL_SECTION g_csOnvifEntry;

namespace {

// The main window the threads and the alarm callback post to; set on the
// UI thread by Start, read by the other threads.
std::atomic<HWND> g_hOnvifMainWnd{nullptr};

// Compares at most N characters, so a field filled to its last byte without a terminator is not
// read past its end. A null text matches nothing.
template <std::size_t N>
bool SameText(const char (&field)[N], const char* text)
{
    return text && std::strncmp(field, text, N) == 0;
}

// The window gets its own heap copy, since the entry may be freed before the message is handled. A
// successful post hands the copy over and OnOnvifStatus deletes it; after a failed post it is
// deleted here.
void PostStatus(const OnvifDeviceEntry& entry, LPARAM fromInfo)
{
    auto* copy = new (std::nothrow) OnvifDeviceEntry(entry);
    if (!copy)
        return;
    if (!PostMessage(g_hOnvifMainWnd.load(), WM_ONVIF_STATUS, reinterpret_cast<WPARAM>(copy), fromInfo,
                     [](WPARAM w, LPARAM) { delete reinterpret_cast<OnvifDeviceEntry*>(w); }))
        delete copy;
}

// Fills only the address and state, as OnOnvifStatus reads nothing else. The 1 marks the result of
// an information query, which alone may lift a refused log-in.
void PostInfoStatus(const char* serviceAddr, int state)
{
    OnvifDeviceEntry e{};
    qelm::CopyZeroFilled(e.ServiceAddr, serviceAddr);
    e.State = state;
    PostStatus(e, 1);
}

void FreeAlarmPayload(WPARAM wParam, LPARAM lParam)
{
    delete reinterpret_cast<_ALARM_SOURCE*>(wParam);
    delete reinterpret_cast<_ALARM_INFO*>(lParam);
}

// A subscription the information thread made outside the lock, for a record
// it saw holding no handle.
struct SubscribeJob {
    // Only compared with the addresses of listed records, not dereferenced: the record may leave
    // the list while the lock is free.
    const DeviceInfo* record;
    std::string serviceAddr, eventAddr, user, password;
};

// Counts entries added or marked for removal: with nothing to check, the
// reachability thread sleeps until the count moves instead of polling the
// empty list.
std::mutex g_entryWakeLock;
std::condition_variable g_entryWake;
std::uint64_t g_entryChanges = 0;

std::uint64_t EntryChanges()
{
    std::lock_guard<std::mutex> lock(g_entryWakeLock);
    return g_entryChanges;
}

// Raises the count under the lock, so that a thread between testing the count and starting its
// wait cannot miss the change.
void NoteEntryChange()
{
    {
        std::lock_guard<std::mutex> lock(g_entryWakeLock);
        ++g_entryChanges;
    }
    g_entryWake.notify_all();
}

} // namespace

int AddOnvifEntry(DeviceInfo* device)
{
    if (!device)
        return -1;
    auto* e = new OnvifDeviceEntry{};
    qelm::CopyZeroFilled(e->ServiceAddr, device->OnvifSerAddr);
    // Zeroed first because GetIpFromUrl leaves the buffer alone when the prefix is not found;
    // IPAddr is then empty.
    char ip[256] = {};
    GetIpFromUrl(e->ServiceAddr, ip);
    qelm::CopyZeroFilled(e->IPAddr, ip);
    qelm::CopyZeroFilled(e->User, device->LoginName);
    qelm::CopyZeroFilled(e->Password, device->LoginPsw);
    // -10 differs from both results of a check, so the first one is posted whichever it is. A
    // LastCheck of 0 makes the entry due once the tick count has reached the interval.
    e->State = -10;
    e->LastCheck = 0;
    {
        qelm::CsLock lock(g_csOnvifEntry);
        g_vecOnvifEntry.push_back(e);
    }
    NoteEntryChange();
    return 0;
}

// Looks the entry up by pointer value without reading through it. While the reachability thread
// runs, call this on that thread only, as it uses entry pointers outside the lock. An entry not
// found also gives 0.
int DeleteOnvifEntry(OnvifDeviceEntry* entry)
{
    if (!entry)
        return -1;
    OnvifDeviceEntry* found = nullptr;
    {
        qelm::CsLock lock(g_csOnvifEntry);
        for (auto it = g_vecOnvifEntry.begin(); it != g_vecOnvifEntry.end(); ++it) {
            if (*it == entry) {
                found = *it;
                g_vecOnvifEntry.erase(it);
                break;
            }
        }
    }
    // Only an entry still in the list is ours to free: a stale pointer
    // (already deleted, or its memory reused by a new entry) frees nothing.
    delete found;
    return 0;
}

// Copies the event into two heap blocks that travel in one message. Once posted they belong to the
// receiver; after a failed post both are freed here and the result is still 0. An alarm type of 0
// or less is ignored.
int OnvifAlarmCallback(_OVF_ALARM_EVENT* event)
{
    if (!event || event->AlarmType <= 0)
        return 0;
    auto* source = new (std::nothrow) _ALARM_SOURCE{};
    if (!source)
        return -1;
    source->kind = kAlarmSourceCameraAddr;
    qelm::CopyZeroFilled(source->cameraAddr, event->CameraAddr);
    auto* alarm = new (std::nothrow) _ALARM_INFO{};
    if (!alarm) {
        delete source;
        return -2;
    }
    // Field by field: the event's u16 date fields do not line up with the
    // alarm's i32 ones, and its order (day of week before day) differs.
    alarm->year = event->Year;
    alarm->month = event->Month;
    alarm->day = event->Day;
    alarm->dayOfWeek = event->DayOfWeek;
    alarm->hour = event->Hour;
    alarm->minute = event->Minute;
    alarm->second = event->Second;
    alarm->alarmType = event->AlarmType;
    alarm->state = 1;
    alarm->onvif = 1;
    qelm::CopyZeroFilled(alarm->text, event->Text);
    if (!PostMessage(g_hOnvifMainWnd.load(), WM_DEV_ALARM, reinterpret_cast<WPARAM>(source),
                     reinterpret_cast<LPARAM>(alarm), &FreeAlarmPayload))
        FreeAlarmPayload(reinterpret_cast<WPARAM>(source), reinterpret_cast<LPARAM>(alarm));
    return 0;
}

COnvifSupervisor::~COnvifSupervisor()
{
    Stop();
}

void COnvifSupervisor::SetTimings(std::uint32_t checkIntervalMs, DWORD infoIntervalMs)
{
    m_checkIntervalMs = checkIntervalMs;
    m_infoIntervalMs = infoIntervalMs;
}

// Does nothing while either thread is unjoined, so a restart needs Stop first. The window and both
// flags are set before the threads exist, because their first pass reads them.
void COnvifSupervisor::Start()
{
    if (m_check.joinable() || m_info.joinable())
        return;
    g_hOnvifMainWnd = DeviceServices()->MainWnd();
    m_stop = false;
    m_closing = false;
    // The thread id is known (and its queue exists) before Start returns,
    // so a removal right after start reaches it.
    std::promise<void> ready;
    auto started = ready.get_future();
    m_check = std::thread([this, &ready] {
        MSG msg;
        // Removes nothing; it is here so that the thread has its message queue before its id is
        // published.
        PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
        m_checkThreadId = GetCurrentThreadId();
        ready.set_value();
        OnvifOnlineCheckThread();
    });
    started.wait();
    m_info = std::thread([this] {
        m_infoThreadId = GetCurrentThreadId();
        OnvifInfoThread();
    });
}

// Does not notify m_wake, so an information thread in its pause sees the flag only when the pause
// ends. The reachability thread does not test this flag.
void COnvifSupervisor::SetClosing()
{
    m_closing = true;
}

// The order matters: entries are freed only after both joins, because the reachability thread
// works with raw pointers to them. A camera query in progress is not interrupted, so a join lasts
// until it returns.
void COnvifSupervisor::Stop()
{
    {
        // Set under m_mutex so that Pause cannot test m_stop, miss the change and then sleep
        // through the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_closing = true;
    }
    m_wake.notify_all();
    {
        std::lock_guard<std::mutex> lock(g_entryWakeLock);  // no lost wake-up between its check and its wait
    }
    g_entryWake.notify_all();
    if (m_check.joinable())
        m_check.join();
    if (m_info.joinable())
        m_info.join();
    m_checkThreadId = 0;
    m_infoThreadId = 0;
    std::vector<OnvifDeviceEntry*> left;
    {
        qelm::CsLock lock(g_csOnvifEntry);
        left.swap(g_vecOnvifEntry);
    }
    for (OnvifDeviceEntry* e : left)
        delete e;
}

bool COnvifSupervisor::Pause(DWORD ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
    return !m_stop.load();
}

// Entries already marked are passed over: with two entries for one address, the first call marks
// the first and a second call the other. An unknown address also gives 0.
int COnvifSupervisor::RemoveOnvifDevice(const char* serviceAddr)
{
    if (!serviceAddr)
        return -1;
    bool marked = false;
    {
        qelm::CsLock lock(g_csOnvifEntry);
        for (OnvifDeviceEntry* e : g_vecOnvifEntry) {
            if (!e->Removed && SameText(e->ServiceAddr, serviceAddr)) {
                e->Removed = 1;
                marked = true;
                break;
            }
        }
    }
    // Only a wake-up travels: the entry stays in the list, marked, until the
    // thread sweeps it, so no pointer can be freed twice or reach a new entry.
    if (marked && m_checkThreadId.load())
        PostThreadMessage(m_checkThreadId.load(), WM_ONVIF_REMOVE_CAMERA, 0, 0);
    if (marked)
        NoteEntryChange();
    return 0;
}

// Collects first and deletes afterwards, because DeleteOnvifEntry erases from the vector being
// walked and would invalidate the loop's iterators.
void COnvifSupervisor::SweepRemoved()
{
    std::vector<OnvifDeviceEntry*> gone;
    {
        qelm::CsLock lock(g_csOnvifEntry);
        for (OnvifDeviceEntry* e : g_vecOnvifEntry)
            if (e->Removed)
                gone.push_back(e);
    }
    for (OnvifDeviceEntry* e : gone)
        DeleteOnvifEntry(e);
}

// Each pass drops marked entries, copies the remaining pointers and queries the cameras that are
// due. Queries run without g_csOnvifEntry, so a slow camera does not block adding or removing, but
// it does delay the cameras after it and the next sweep.
void COnvifSupervisor::OnvifOnlineCheckThread()
{
    QLOG(kLogInfo, "start");
    while (!m_stop) {
        // Read before the list is copied: an entry added after the copy makes the count differ, so
        // the wait below returns at once instead of missing it.
        const std::uint64_t changes = EntryChanges();
        MSG msg;
        bool removal = false;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            removal = removal || msg.message == WM_ONVIF_REMOVE_CAMERA;
        // Marked entries go every pass; the message only brings it forward.
        (void)removal;
        SweepRemoved();
        std::vector<OnvifDeviceEntry*> entries;
        {
            qelm::CsLock lock(g_csOnvifEntry);
            entries.reserve(g_vecOnvifEntry.size());
            for (OnvifDeviceEntry* e : g_vecOnvifEntry)
                if (!e->Removed)
                    entries.push_back(e);
        }
        if (entries.empty()) {
            std::unique_lock<std::mutex> lock(g_entryWakeLock);
            g_entryWake.wait(lock, [&] { return m_stop.load() || g_entryChanges != changes; });
            continue;
        }
        // The unsigned difference below survives the wrap of the tick counter: with LastCheck
        // 4294960000 and now 1000 it is 8296 ms, less than the default 60000, so the camera is not
        // due.
        const std::uint32_t now = GetTickCount();
        for (OnvifDeviceEntry* e : entries) {
            if (m_stop)
                break;
            // Only this thread frees entries, so e stays valid here even when
            // a removal marks it meanwhile.
            if (now - e->LastCheck < m_checkIntervalMs.load())
                continue;
            e->LastCheck = now;
            char caps[OVF_CAPABILITIES_SIZE] = {};
            const int rc = OVF_GetCapabilities(e->ServiceAddr, e->User, e->Password, caps);
            // A refused log-in counts as reachable, since the camera did answer; the information
            // thread reports the refusal.
            const int state = rc == 0 || rc == OVF_ERR_LOGIN_REFUSED ? 1 : 0;
            // Only changes are posted: after the initial -10, results of 1, 1 and 0 give two
            // messages, 1 and 0.
            if (state != e->State) {
                e->State = state;
                PostStatus(*e, 0);
            }
        }
        if (!Pause(200))
            break;
    }
    QLOG(kLogInfo, "end");
}

// Each pass queues records without a profile under the device-list lock, queries the cameras
// without it, then locks again to store the block in every record with that address. SetClosing
// lets the current pass finish; Stop ends it between two cameras or subscriptions.
void COnvifSupervisor::OnvifInfoThread()
{
    std::list<_OVF_GET_INFO> queue;
    while (!m_closing && !m_stop) {
        {
            qelm::CsLock lock(g_csDevList);
            for (DeviceInfo& d : g_lstDevInfo) {
                if (d.OnvifDev != 1 || d.OnvifInfo.ProfileCount > 0 || !d.OnvifSerAddr[0] || d.OnvifInfoTries >= 3)
                    continue;
                // Counted on queueing, not by outcome: a refused log-in uses up an attempt too,
                // and at a count of three the record is passed over.
                ++d.OnvifInfoTries;
                _OVF_GET_INFO item{};
                qelm::CopyZeroFilled(item.ServiceAddr, d.OnvifSerAddr);
                qelm::CopyZeroFilled(item.User, d.LoginName);
                qelm::CopyZeroFilled(item.Password, d.LoginPsw);
                queue.push_back(item);
            }
        }
        for (const _OVF_GET_INFO& item : queue) {
            if (m_stop)
                break;
            auto block = std::make_unique<_OVF_DEV_INFO>();
            std::memset(block.get(), 0, sizeof *block);
            const int rc = OVF_GetDevInfo(item.ServiceAddr, item.User, item.Password, block.get());
            if (rc == OVF_ERR_LOGIN_REFUSED) {
                PostInfoStatus(item.ServiceAddr, -1);
                continue;
            }
            if (rc != 0)
                continue;
            const bool events = block->EventSupport != 0 && block->EventSerAddr[0] != '\0';
            const std::string eventAddr(block->EventSerAddr, strnlen(block->EventSerAddr, sizeof block->EventSerAddr));
            std::vector<SubscribeJob> jobs;
            {
                qelm::CsLock lock(g_csDevList);
                for (DeviceInfo& d : g_lstDevInfo) {
                    if (!SameText(d.OnvifSerAddr, item.ServiceAddr))
                        continue;
                    d.OnvifInfo = *block;
                    // The strings are copied because the job runs after the lock is released, when
                    // the record may no longer exist.
                    if (d.OnvifAlarmHandle == 0 && events)
                        jobs.push_back({&d, item.ServiceAddr, eventAddr, d.LoginName, d.LoginPsw});
                    if (d.Online == -1)
                        PostInfoStatus(item.ServiceAddr, 1);
                }
            }
            // Subscribing talks to the camera: never while holding the device
            // list, which the UI thread needs.
            for (const SubscribeJob& job : jobs) {
                if (m_stop)
                    break;
                const std::int32_t handle = OVF_SetCallBackAlarmInfo(job.eventAddr.c_str(), job.user.c_str(),
                                                                     job.password.c_str(), &OnvifAlarmCallback, 0);
                if (handle <= 0)
                    continue;
                bool kept = false;
                {
                    qelm::CsLock lock(g_csDevList);
                    for (DeviceInfo& d : g_lstDevInfo) {
                        // The record may have gone or changed meanwhile.
                        if (&d == job.record && d.OnvifDev == 1 && d.OnvifAlarmHandle == 0 &&
                            SameText(d.OnvifSerAddr, job.serviceAddr.c_str())) {
                            d.OnvifAlarmHandle = handle;
                            kept = true;
                            break;
                        }
                    }
                }
                // No record took the handle, so nothing would be left to release it by; it is
                // given back here.
                if (!kept)
                    OVF_UnSetCallBackAlarmInfo(handle);
            }
        }
        queue.clear();
        if (!Pause(m_infoIntervalMs.load()))
            break;
    }
}

LRESULT COnvifSupervisor::OnOnvifStatus(WPARAM wParam, LPARAM lParam)
{
    // Takes ownership before anything else, so the copy is freed on each way out.
    std::unique_ptr<OnvifDeviceEntry> entry(reinterpret_cast<OnvifDeviceEntry*>(wParam));
    if (!entry)
        return -1;
    bool changed = false;
    {
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo) {
            if (d.OnvifDev != 1 || !SameText(d.OnvifSerAddr, entry->ServiceAddr))
                continue;
            // A refused log-in stays until the information query succeeds.
            if (d.Online != entry->State && (d.Online != -1 || lParam == 1)) {
                // With Online at -1, a reachability post of 1 (lParam 0) changes nothing, while an
                // information post of 1 (lParam 1) sets Online to 1.
                d.Online = entry->State;
                changed = true;
            }
            break;
        }
    }
    // Runs after the device-list lock is released, and only when a record really changed.
    if (changed)
        DeviceServices()->UpdateDevTreeStatus();
    return 0;
}
