// The relay library's callback thread: media for the program's callbacks is
// queued and delivered there, never on the UI thread. A registration that is
// removed, or a session that is closed, is not called once the removing call
// has returned: queued media for it is dropped and a call in progress is
// waited out (on the UI thread while running the messages the callback may
// be sending to it).
#include "controls/relaylib/ts_relay_callbacks.h"

#include "controls/journal.h"
#include "controls/relaylib/ts_relay_internal.h"
#include "platform/logsink.h"
#include "platform/message.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstring>
#include <utility>

namespace qelm::ts {

namespace {

bool OnUiThread()
{
    // Before the application object exists this answers false, so a waiter then blocks plainly
    // instead of running sent messages.
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The leading letter keeps the kinds of session apart: RealKey("cam", 0, 2) gives "V|cam|0|2",
// while a replay and a download of the same login and path differ as "R|..." and "L|...".
std::string Key(const char* prefix, std::initializer_list<std::string> parts)
{
    std::string k(prefix);
    for (const std::string& p : parts) {
        k += '|';
        k += p;
    }
    return k;
}

std::string Str(const char* s)
{
    // Null and the empty string therefore give the same key.
    return s ? s : "";
}

} // namespace

std::string RealKey(const char* name, int streamType, int channel)
{
    return Key("V", {Str(name), std::to_string(streamType), std::to_string(channel)});
}

std::string ReplayKey(int login, const char* path)
{
    return Key("R", {std::to_string(login), Str(path)});
}

std::string ByDateKey(int login, const char* name, int channel)
{
    return Key("D", {std::to_string(login), Str(name), std::to_string(channel)});
}

std::string DownloadKey(int login, const char* path)
{
    return Key("L", {std::to_string(login), Str(path)});
}

CallbackHub& CallbackHub::Instance()
{
    static CallbackHub* hub = new CallbackHub; // its thread may outlive static destructors
    return *hub;
}

// --- registrations ---------------------------------------------------------------

void CallbackHub::SetGlobal(Job::Kind kind, void* cb, void* user)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Registration& r = m_global[static_cast<int>(kind)];
    const uint64_t old = r.id;
    r.cb = cb;
    r.user = user;
    // Ids are not reused, so the call in progress can be told from one made through the new
    // registration. Queued media is not dropped here; it goes to whichever callback is registered
    // when its turn comes.
    r.id = cb ? ++m_nextId : 0;
    // While nothing runs, m_inFlightId is 0, and so is the id of an empty registration. Without
    // the test of old, setting a first callback on an idle hub would wait for a call that does not
    // exist.
    WaitOut(lock, [&] { return old && m_inFlightId == old; });
}

void CallbackHub::SetRealData(const std::string& key, TsRealDataCallback cb, void* user)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    uint64_t old = 0;
    auto it = m_real.find(key);
    if (it != m_real.end()) {
        old = it->second.id;
        if (!cb)
            m_real.erase(it);
    }
    // Replacing a callback keeps the channel's queued media for the new one; only removal purges
    // it.
    if (cb) {
        Registration& r = m_real[key];
        r.cb = reinterpret_cast<void*>(cb);
        r.user = user;
        r.id = ++m_nextId;
    } else {
        PurgeLocked(key);
    }
    WaitOut(lock, [&] { return old && m_inFlightId == old; });
}

void CallbackHub::CloseSession(const std::string& key)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Live channels need no closed mark: once the registration is erased, RunLocked finds no
    // callback for media that still arrives.
    if (key[0] == 'V') {
        auto it = m_real.find(key);
        uint64_t old = 0;
        if (it != m_real.end()) {
            old = it->second.id;
            m_real.erase(it);
        }
        PurgeLocked(key);
        WaitOut(lock, [&] { return old && m_inFlightId == old; });
        return;
    }
    // The mark is set before the wait gives up the lock, so media queued during or after the close
    // is discarded in RunLocked. A repeated close adds no second entry to the order list.
    if (m_closed.insert(key).second) {
        m_closedOrder.push_back(key);
        // Keep the memory of closed sessions bounded: the oldest are long gone.
        while (m_closedOrder.size() > kMaxClosedSessions) {
            m_closed.erase(m_closedOrder.front());
            m_closedOrder.pop_front();
        }
    }
    PurgeLocked(key);
    // Compared by key, not by registration id, because every replay shares one global callback; a
    // call for another session does not hold up this close.
    WaitOut(lock, [&] { return m_inFlightKey == key; });
}

void CallbackHub::OpenSession(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed.erase(key)) {
        // The order list must lose the key too. If a key were closed, opened and closed again, a
        // leftover older entry would reach the front first and evict the newer mark early.
        for (auto it = m_closedOrder.begin(); it != m_closedOrder.end(); ++it) {
            if (*it == key) {
                m_closedOrder.erase(it);
                break;
            }
        }
    }
}

void CallbackHub::CloseLogin(int login)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closedLogins.size() >= kMaxClosedSessions)
        m_closedLogins.erase(m_closedLogins.begin());
    m_closedLogins.insert(login);
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // Live media is tied to a channel and a user-id question to a name, so neither ends with a
        // login.
        if (it->kind != Job::Real && it->kind != Job::UserId && it->login == login) {
            m_queuedBytes -= it->data.size() + sizeof(Job);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    WaitOut(lock, [&] { return m_inFlightLogin == login; });
}

void CallbackHub::Clear()
{
    // The queue is left as it is: jobs still in it find no callback when their turn comes.
    // m_nextId keeps counting, so later registrations still get fresh ids.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (Registration& r : m_global)
        r = Registration{};
    m_real.clear();
    m_closed.clear();
    m_closedOrder.clear();
    m_closedLogins.clear();
}

// --- the queue and its thread -----------------------------------------------------

bool CallbackHub::Enqueue(Job job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_released)
        return false;
    // The size of the job itself is counted, so jobs without data also use up the limit. Each
    // place that takes a job out must subtract the same sum.
    const std::size_t bytes = job.data.size() + sizeof(Job);
    if (m_queuedBytes + bytes > kMaxQueuedBytes) {
        if (!m_overflowLogged) {
            // A peer that sends faster than the program takes can start such an episode at every frame.
            PLATFORM_LOG_REPEATED("relay callback queue full", kLogError,
                                  "the callback queue holds %zu bytes; media is dropped until it drains", m_queuedBytes);
            m_overflowLogged = true;
        }
        return false;
    }
    // An accepted job ends the overflow episode, and the next refusal is logged again.
    m_overflowLogged = false;
    m_queuedBytes += bytes;
    m_queue.push_back(std::move(job));
    EnsureThreadLocked();
    // The delivery thread and the callers in WaitOut share this condition variable; waking just
    // one could reach a waiter that has no use for the job.
    m_cv.notify_all();
    return true;
}

void CallbackHub::PostAfterQueued(UINT msg, void* record)
{
    bool behind = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty queue is not enough: the last block may have been taken out and still be in its
        // callback.
        behind = !m_queue.empty() || m_inFlightId != 0;
    }
    // The local reference keeps the record alive if Enqueue refuses and destroys the job, so the
    // direct delivery below still has it.
    auto posted = std::make_shared<Job::Posted>();
    posted->msg = msg;
    posted->record = record;
    if (behind) {
        Job job;
        job.kind = Job::Message;
        job.posted = posted;
        if (Enqueue(std::move(job)))
            return;
    }
    // Emptying the field hands the record to the window; otherwise ~Posted would release it as
    // well.
    DeliverToWindow(msg, reinterpret_cast<WPARAM>(std::exchange(posted->record, nullptr)), 0);
}

int CallbackHub::QueryUserId(const char* name)
{
    auto answer = std::make_shared<Job::Answer>();
    std::future<int> result = answer->promise.get_future();
    Job job;
    job.kind = Job::UserId;
    job.name = Str(name);
    job.answer = answer;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Queueing here and waiting would deadlock, since the thread that must answer is the one
        // asking.
        if (std::this_thread::get_id() == m_threadId) {
            // Asked from inside a callback: this is the library's thread already.
            RunLocked(lock, job);
            // With no callback registered nothing sets the promise, and get() would block for
            // good.
            return answer->set ? result.get() : 0;
        }
    }
    answer.reset(); // the job holds the only reference: dropping it answers 0
    if (!Enqueue(std::move(job)))
        return 0;
    if (!OnUiThread())
        return result.get();
    // The callback may send a message to the UI thread, which would never return if this thread
    // only waited.
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        ProcessSentMessages();
    return result.get();
}

void CallbackHub::EnsureThreadLocked()
{
    if (m_thread.joinable())
        return;
    // The thread keeps the generation it was started with; Stop raises m_generation, and the
    // mismatch tells this thread alone to end.
    const uint64_t gen = m_generation;
    m_thread = std::thread([this, gen] { Loop(gen); });
    // The new thread's loop first needs the mutex held here, so it cannot run a job before its id
    // is stored.
    m_threadId = m_thread.get_id();
}

void CallbackHub::Loop(uint64_t gen)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [&] { return gen != m_generation || !m_queue.empty(); });
        // Tested before the queue is touched, so a stopped thread leaves jobs queued since then to
        // its successor.
        if (gen != m_generation)
            break;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= job.data.size() + sizeof(Job);
        RunLocked(lock, job);
    }
    // A thread detached by Stop can end after a later one. If generation 1 ends after 2, the value
    // stays 2.
    if (m_exitedGeneration < gen)
        m_exitedGeneration = gen;
    m_cv.notify_all();
}

void CallbackHub::Stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        return;
    // The first Stop takes gen 1 and leaves m_generation at 2; the wait below lasts until
    // m_exitedGeneration reaches 1.
    const uint64_t gen = m_generation++;
    DropQueueLocked();
    m_cv.notify_all();
    if (std::this_thread::get_id() == m_threadId) {
        // Stopped from inside a callback: the thread ends when it returns.
        m_thread.detach();
        m_threadId = {};
        return;
    }
    // Waiting here before join() lets the UI thread keep answering messages from the last
    // callback, which a bare join would block.
    WaitOut(lock, [&] { return m_exitedGeneration < gen; });
    std::thread t = std::move(m_thread);
    m_threadId = {};
    lock.unlock();
    t.join();
}

void CallbackHub::SetReleased(bool released)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = released;
}

void CallbackHub::DropQueueLocked()
{
    m_queue.clear(); // unanswered user-id questions answer 0 as their jobs go
    m_queuedBytes = 0;
}

void CallbackHub::PurgeLocked(const std::string& key)
{
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // Questions and window messages have an empty session key and so survive the purge of a
        // session.
        if (it->SessionKey() == key) {
            m_queuedBytes -= it->data.size() + sizeof(Job);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
}

// Blocks until busy() is false. The caller holds the lock, and it is held again on return, but it
// is released in between, so callers change the registrations or marks first.
template <class Busy>
void CallbackHub::WaitOut(std::unique_lock<std::mutex>& lock, Busy busy)
{
    // A callback that changes its own registration does not wait for itself.
    if (std::this_thread::get_id() == m_threadId)
        return;
    const bool ui = OnUiThread();
    while (busy()) {
        if (!ui) {
            m_cv.wait(lock);
            continue;
        }
        // Sent messages do not signal the condition variable, so the UI thread wakes every 5 ms to
        // look for them.
        m_cv.wait_for(lock, std::chrono::milliseconds(5));
        if (busy()) {
            // A message handler may call back into the hub, and the mutex is not recursive.
            lock.unlock();
            ProcessSentMessages();
            lock.lock();
        }
    }
}

std::string Job::SessionKey() const
{
    switch (kind) {
    case Real: return RealKey(name.c_str(), streamType, channel);
    case Replay: return ReplayKey(login, path.c_str());
    case ByDate: return ByDateKey(login, name.c_str(), channel);
    case Download: return DownloadKey(login, path.c_str());
    case UserId:
    case Message: break;
    }
    return {};
}

Job::Posted::~Posted()
{
    if (record)
        ReleaseAllocation(record);
}

// Runs one job with the lock held on entry and exit; the callback itself
// runs unlocked.
void CallbackHub::RunLocked(std::unique_lock<std::mutex>& lock, Job& job)
{
    if (job.kind == Job::Message) {
        lock.unlock();
        DeliverToWindow(job.posted->msg, reinterpret_cast<WPARAM>(std::exchange(job.posted->record, nullptr)), 0);
        lock.lock();
        return;
    }
    // A copy, because the entry may be replaced or erased while the callback runs unlocked.
    Registration reg;
    const std::string key = job.SessionKey();
    if (job.kind == Job::Real) {
        auto it = m_real.find(key);
        if (it != m_real.end())
            reg = it->second;
    } else {
        if (job.kind != Job::UserId && (m_closed.count(key) || m_closedLogins.count(job.login)))
            return;
        reg = m_global[static_cast<int>(job.kind)];
    }
    if (!reg.cb)
        return;
    // Set under the same lock as the lookup: whoever removes the registration either does so
    // before the lookup or sees this id and waits.
    m_inFlightId = reg.id;
    m_inFlightKey = key;
    // 0 for the kinds CloseLogin leaves alone, so it does not wait for them.
    m_inFlightLogin = job.kind == Job::Real || job.kind == Job::UserId ? 0 : job.login;
    lock.unlock();

    const char* data = job.data.empty() ? nullptr : job.data.data();
    const int len = static_cast<int>(job.data.size());
    int r = 0;
    switch (job.kind) {
    case Job::Real:
        r = reinterpret_cast<TsRealDataCallback>(reg.cb)(job.name.c_str(), job.streamType, job.channel, job.mediaKind,
                                                         data, len, &job.info, reg.user);
        Journal::Event("TsRealDataCallback", {job.name, job.streamType, job.channel, job.mediaKind, len, r});
        break;
    case Job::Replay:
        r = reinterpret_cast<TsReplayDataCallback>(reg.cb)(job.login, &job.key, job.key.nValueA, job.key.nValueB,
                                                           job.mediaKind, data, len, &job.info, job.path.c_str(),
                                                           reg.user);
        Journal::Event("TsReplayDataCallback", {job.login, job.mediaKind, len, job.path, r});
        break;
    case Job::ByDate:
        r = reinterpret_cast<TsReplayByDateCallback>(reg.cb)(
            job.login, job.name.c_str(), job.channel, job.mediaKind, data, len, &job.info,
            job.hasVideo ? &job.video : nullptr, job.hasAudio ? &job.audio : nullptr, job.newFile, job.seconds,
            job.fileStartSec, reg.user);
        Journal::Event("TsReplayByDateCallback",
                       {job.login, job.name, job.channel, job.mediaKind, len, job.newFile, job.fileStartSec, r});
        break;
    case Job::Download:
        r = reinterpret_cast<TsDownloadDataCallback>(reg.cb)(job.login, job.name.c_str(), job.key.nValueA,
                                                             job.key.nValueB, 1, data, len, job.received, job.total,
                                                             job.path.c_str(), reg.user);
        Journal::Event("TsDownloadDataCallback", {job.login, job.name, len, job.received, job.total, job.path, r});
        break;
    case Job::UserId:
        r = reinterpret_cast<TsGetUserIdCallback>(reg.cb)(job.name.c_str(), reg.user);
        Journal::Event("TsGetUserIdCallback", {job.name, r});
        if (job.answer) {
            // The flag keeps ~Answer from setting the promise a second time, which would throw.
            job.answer->promise.set_value(r);
            job.answer->set = true;
        }
        break;
    case Job::Message:
        break; // delivered above
    }

    lock.lock();
    m_inFlightId = 0;
    m_inFlightKey.clear();
    m_inFlightLogin = 0;
    // Waiters off the UI thread sleep without a timeout and depend on this wake-up.
    m_cv.notify_all();
}

} // namespace qelm::ts
