// The shared supervisor of real RTSP devices (see link_supervisor.h).
#include "controls/link_supervisor.h"

#include "controls/onvif_http.h"
#include "platform/netguard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qelm::realdev {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr std::uint64_t kWakeTag = 0;  // epoll data of the wake-up eventfd; watch ids start at 1
constexpr int kEventsPerWait = 256;
constexpr int kIdleWaitMs = 60000;     // nothing due: the wake-up eventfd ends the wait
// Due times this close are taken in one pass: a site's checks bunch into
// fewer wake-ups, each a few milliseconds early at most.
constexpr Ms kCoalesce{5};
// After a wake-up that brought answers while more are awaited, the worker
// pauses this long (only a command or a due time ends it) and then takes
// every answer come meanwhile: a bunch of checks costs one wake-up for its
// answers, not one each.
constexpr int kSweepMs = 5;
constexpr std::size_t kReadSlice = 16384;
constexpr std::string_view kAcceptSdp = "Accept: application/sdp\r\n";
// Ten thousand devices, each with its connection, and room for the rest.
constexpr rlim_t kWantedDescriptors = 65536;

enum class Step { Idle, Waiting, Resolving, Connecting, Options, Describe, DescribeAuth, Check };

const char* MethodOf(Step s)
{
    switch (s) {
    case Step::Options:
    case Step::Check: return "OPTIONS";
    case Step::Describe:
    case Step::DescribeAuth: return "DESCRIBE";
    default: return "";
    }
}

// One watched device; the worker's own.
struct WatchState {
    LinkSupervisor::Id id = 0;
    DeviceAccess access;
    DeviceLink::Report report;
    RtspLimits limits;
    DeviceLink::Timing timing;
    std::shared_ptr<std::atomic<bool>> finished;
    RtspUrl url;
    bool urlOk = false;

    Step step = Step::Idle;
    int fd = -1;
    bool polled = false;          // fd is in the epoll set
    std::uint32_t events = 0;     // and waits for these
    unsigned cseq = 0;
    std::string authorization;    // accepted at the log-in, reused by checks
    std::string out, in;
    std::size_t sent = 0;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    Clock::time_point exchangeDeadline;
    std::uint64_t timerSeq = 0;   // only the newest timer of a watch counts

    bool online = false, reported = false;
    LinkState last = LinkState::Lost;
    int retryMs = 0;
};

struct Timer {
    Clock::time_point when;
    LinkSupervisor::Id id;
    std::uint64_t seq;
    bool operator>(const Timer& o) const { return when > o.when; }
};

// The due times. Nearly all are "now plus a fixed delay" (the check period,
// a request's time-out, each back-off step), so each such delay keeps a queue
// that is in due order by itself: arming a device's timer is an append, and
// thousands of checks a second cost no heap work. Other due times (a log-in's
// whole-exchange deadline) go to a heap.
class DueTimes {
public:
    void After(Clock::time_point now, Ms delay, LinkSupervisor::Id id, std::uint64_t seq)
    {
        const Timer t{now + delay, id, seq};
        for (Queue& q : m_queues) {
            if (q.delay == delay) {
                // The steady clock never goes back, so the queue stays in order.
                q.timers.push_back(t);
                return;
            }
        }
        if (m_queues.size() < kMaxQueues) {
            m_queues.push_back({delay, {}});
            m_queues.back().timers.push_back(t);
            return;
        }
        m_heap.push(t);
    }
    void At(Clock::time_point when, LinkSupervisor::Id id, std::uint64_t seq) { m_heap.push({when, id, seq}); }

    bool Empty() const { return !Earliest(); }
    Clock::time_point Next() const { return Earliest()->when; }
    Timer Pop()
    {
        const Timer* first = Earliest();
        const Timer t = *first;
        if (!m_heap.empty() && first == &m_heap.top()) {
            m_heap.pop();
            return t;
        }
        for (Queue& q : m_queues) {
            if (!q.timers.empty() && first == &q.timers.front()) {
                q.timers.pop_front();
                break;
            }
        }
        return t;
    }

private:
    // Delays in use: the check period, the request and connect time-outs and
    // the four back-off steps fit; any more go to the heap.
    static constexpr std::size_t kMaxQueues = 8;
    struct Queue {
        Ms delay;
        std::deque<Timer> timers;
    };
    const Timer* Earliest() const
    {
        const Timer* first = m_heap.empty() ? nullptr : &m_heap.top();
        for (const Queue& q : m_queues)
            if (!q.timers.empty() && (!first || q.timers.front().when < first->when))
                first = &q.timers.front();
        return first;
    }

    std::vector<Queue> m_queues;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_heap;
};

struct Resolved {
    LinkSupervisor::Id id;
    sockaddr_storage addr{};
    socklen_t len = 0;  // 0: not resolved
};

// A numeric host (IPv4 or IPv6 literal) as an address, without a lookup.
bool NumericAddress(const std::string& host, int port, sockaddr_storage* addr, socklen_t* len)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return false;
    std::memcpy(addr, list->ai_addr, list->ai_addrlen);
    *len = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

// An online device keeps its connection: a site of thousands needs more
// descriptors than the usual soft limit of 1,024, up to what the hard limit
// allows (nothing here uses select(), which could not take them).
void RaiseDescriptorLimit()
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max || r.rlim_cur >= kWantedDescriptors)
        return;
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, kWantedDescriptors);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

} // namespace

struct LinkSupervisor::Core {
    explicit Core(Options o) : options(o) {}
    ~Core()
    {
        if (epfd >= 0)
            ::close(epfd);
        if (quietFd >= 0)
            ::close(quietFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    Options options;
    int epfd = -1, wakeFd = -1;
    int quietFd = -1;  // the wake-up eventfd alone: the pause before a sweep
    bool sweepNext = false, fullSweep = false;

    // Shared with the handles, under `mutex`.
    mutable std::mutex mutex;
    std::condition_variable reportDone;
    std::unordered_set<Id> live;  // watches whose reports may still come
    std::deque<std::unique_ptr<WatchState>> added;
    std::vector<Id> removed;
    std::vector<Resolved> resolved;
    Id nextId = 1;
    Id reporting = 0;  // the watch whose report the worker is making
    bool quit = false;
    std::thread::id worker;

    // The name resolver: a lookup may take seconds, so names are looked up
    // on a thread of their own, started at the first name.
    std::deque<std::pair<Id, RtspUrl>> lookups;
    std::condition_variable lookupWake;
    bool resolverStarted = false;
    std::weak_ptr<Core> weakSelf;

    // The worker's own.
    std::unordered_map<Id, std::unique_ptr<WatchState>> watches;
    DueTimes timers;
    std::deque<Id> turn;  // due, waiting for a free exchange
    std::size_t busy = 0;

    void Wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void Run();
    int Wait(epoll_event* events, int waitMs);
    void TakeCommands();
    void FireTimers();
    void OnEvent(WatchState& w, std::uint32_t events);

    // The watch's one timer (a newer one replaces it): after a fixed delay, or at a time.
    void SetTimer(WatchState& w, Ms delay);
    void SetTimerAt(WatchState& w, Clock::time_point when);
    void Poll(WatchState& w, std::uint32_t events);
    void Unpoll(WatchState& w);
    void DrainKept(WatchState& w);
    void CloseConnection(WatchState& w);

    void Begin(WatchState& w);
    void StartLogin(WatchState& w);
    void Connect(WatchState& w);
    void OnConnected(WatchState& w, std::uint32_t events);
    void SendRequest(WatchState& w, Step step, std::string_view extra);
    void Flush(WatchState& w);
    void Receive(WatchState& w);
    void OnAnswer(WatchState& w, const onvif::HttpReply& reply);
    void Fail(WatchState& w, const std::string& reason, LinkState state = LinkState::Lost, bool permanent = false);
    void End(WatchState& w, Outcome o);
    void Report(WatchState& w, const Outcome& o);
    void Drop(Id id);
    void Resolve(WatchState& w);
    void OnResolved(const Resolved& r);
    static void ResolveLoop(const std::shared_ptr<Core>& self);
};

// ---- worker loop ----

void LinkSupervisor::Core::Run()
{
    pthread_setname_np(pthread_self(), "rtsp-supervise");  // for per-thread CPU figures
    epoll_event events[kEventsPerWait];
    for (;;) {
        TakeCommands();
        {
            std::lock_guard lock(mutex);
            if (quit)
                break;
        }
        FireTimers();
        TakeCommands();  // a timer may have started a lookup whose answer is in
        int waitMs = kIdleWaitMs;
        if (!timers.Empty()) {
            const auto left = std::chrono::ceil<Ms>(timers.Next() - Clock::now()).count();
            waitMs = int(std::clamp<long long>(left, 0, kIdleWaitMs));
        }
        const int n = Wait(events, waitMs);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
                continue;
            }
            auto it = watches.find(events[i].data.u64);
            if (it != watches.end())
                OnEvent(*it->second, events[i].events);
        }
        sweepNext = n > 0 && busy > 0;
        fullSweep = n == kEventsPerWait;
    }
    for (auto& [id, w] : watches) {
        CloseConnection(*w);
        w->finished->store(true);
    }
    watches.clear();
}

int LinkSupervisor::Core::Wait(epoll_event* events, int waitMs)
{
    if (sweepNext) {
        if (!fullSweep) {
            epoll_event ev;
            ::epoll_wait(quietFd, &ev, 1, std::min(waitMs, kSweepMs));
        }
        waitMs = 0;
    }
    return ::epoll_wait(epfd, events, kEventsPerWait, waitMs);
}

void LinkSupervisor::Core::TakeCommands()
{
    std::deque<std::unique_ptr<WatchState>> newWatches;
    std::vector<Id> gone;
    std::vector<Resolved> answers;
    {
        std::lock_guard lock(mutex);
        newWatches.swap(added);
        gone.swap(removed);
        answers.swap(resolved);
    }
    for (auto& w : newWatches) {
        WatchState& ref = *w;
        watches.emplace(w->id, std::move(w));
        ref.retryMs = ref.timing.retryFirstMs;
        Begin(ref);
    }
    for (const Resolved& r : answers)
        OnResolved(r);
    for (Id id : gone)
        Drop(id);
}

void LinkSupervisor::Core::FireTimers()
{
    const auto horizon = Clock::now() + kCoalesce;
    while (!timers.Empty() && timers.Next() <= horizon) {
        const Timer t = timers.Pop();
        auto it = watches.find(t.id);
        if (it == watches.end() || it->second->timerSeq != t.seq)
            continue;
        WatchState& w = *it->second;
        switch (w.step) {
        case Step::Idle: Begin(w); break;
        case Step::Waiting: break;
        case Step::Resolving: Fail(w, "cannot resolve " + w.url.host); break;
        case Step::Connecting:
            Fail(w, "connect to " + w.url.host + ":" + std::to_string(w.url.port) + " failed: " + strerror(ETIMEDOUT));
            break;
        default: Fail(w, std::string(MethodOf(w.step)) + ": no answer in time"); break;
        }
    }
}

void LinkSupervisor::Core::OnEvent(WatchState& w, std::uint32_t events)
{
    if (w.step == Step::Idle || w.step == Step::Waiting) {
        DrainKept(w);
        return;
    }
    if (w.step == Step::Connecting) {
        OnConnected(w, events);
        return;
    }
    if (w.sent < w.out.size()) {
        Flush(w);
        return;
    }
    Receive(w);
}

// ---- timers and sockets ----

void LinkSupervisor::Core::SetTimer(WatchState& w, Ms delay)
{
    timers.After(Clock::now(), delay, w.id, ++w.timerSeq);
}

void LinkSupervisor::Core::SetTimerAt(WatchState& w, Clock::time_point when)
{
    timers.At(when, w.id, ++w.timerSeq);
}

void LinkSupervisor::Core::Poll(WatchState& w, std::uint32_t events)
{
    if (w.polled && w.events == events)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = w.id;
    if (::epoll_ctl(epfd, w.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd, &ev) == 0) {
        w.polled = true;
        w.events = events;
    }
}

// A kept connection between checks: the device closed it (the next check then
// logs in afresh, as a failed check would), or sent what nobody asked for.
void LinkSupervisor::Core::DrainKept(WatchState& w)
{
    char buf[kReadSlice];
    for (;;) {
        const ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        CloseConnection(w);
        return;
    }
}

void LinkSupervisor::Core::Unpoll(WatchState& w)
{
    if (w.polled)
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, w.fd, nullptr);
    w.polled = false;
}

void LinkSupervisor::Core::CloseConnection(WatchState& w)
{
    if (w.fd < 0)
        return;
    Unpoll(w);
    ::close(w.fd);
    w.fd = -1;
}

// ---- one exchange ----

void LinkSupervisor::Core::Begin(WatchState& w)
{
    if (busy >= options.maxBusy) {
        w.step = Step::Waiting;
        turn.push_back(w.id);
        return;
    }
    ++busy;
    if (w.online && w.fd >= 0) {
        SendRequest(w, Step::Check, w.authorization);
        return;
    }
    StartLogin(w);
}

void LinkSupervisor::Core::StartLogin(WatchState& w)
{
    CloseConnection(w);
    w.step = Step::Resolving;  // no longer a check: a failure now ends the exchange
    w.exchangeDeadline = Clock::now() + Ms(w.limits.exchangeMs);
    if (!w.urlOk) {
        Fail(w, "not an RTSP URL: " + w.access.url, LinkState::Lost, true);
        return;
    }
    // Names are looked up only where the guard allows them, so nothing
    // leaves the machine under loopback confinement.
    if (!qelm::NetAllowedHost(w.url.host.c_str(), "device control")) {
        Fail(w, "refused by the network guard: " + w.url.host, LinkState::Lost, true);
        return;
    }
    if (NumericAddress(w.url.host, w.url.port, &w.addr, &w.addrLen)) {
        Connect(w);
        return;
    }
    SetTimerAt(w, w.exchangeDeadline);
    Resolve(w);
}

void LinkSupervisor::Core::Connect(WatchState& w)
{
    w.fd = ::socket(w.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (w.fd < 0) {
        Fail(w, "no socket");
        return;
    }
    w.cseq = 0;
    w.step = Step::Connecting;
    const int rc = qelm::GuardedConnect(w.fd, reinterpret_cast<const sockaddr*>(&w.addr), w.addrLen, "device control");
    if (rc == 0) {
        OnConnected(w, EPOLLOUT);
        return;
    }
    if (errno != EINPROGRESS) {
        Fail(w, "connect to " + w.url.host + ":" + std::to_string(w.url.port) + " failed: " + strerror(errno));
        return;
    }
    Poll(w, EPOLLOUT);
    SetTimer(w, Ms(w.limits.connectMs));
}

void LinkSupervisor::Core::OnConnected(WatchState& w, std::uint32_t events)
{
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
        soErr = EIO;
    if (soErr == 0 && !(events & EPOLLOUT))
        return;
    if (soErr != 0) {
        Fail(w, "connect to " + w.url.host + ":" + std::to_string(w.url.port) + " failed: " + strerror(soErr));
        return;
    }
    w.authorization.clear();
    SendRequest(w, Step::Options, {});
}

void LinkSupervisor::Core::SendRequest(WatchState& w, Step step, std::string_view extra)
{
    w.step = step;
    WriteRtspRequest(&w.out, MethodOf(step), w.access.url, ++w.cseq, extra);
    w.sent = 0;
    w.in.clear();
    if (step != Step::Check && w.exchangeDeadline < Clock::now() + Ms(w.limits.requestMs))
        SetTimerAt(w, w.exchangeDeadline);
    else
        SetTimer(w, Ms(w.limits.requestMs));
    Flush(w);
}

void LinkSupervisor::Core::Flush(WatchState& w)
{
    while (w.sent < w.out.size()) {
        const ssize_t n = ::send(w.fd, w.out.data() + w.sent, w.out.size() - w.sent, MSG_NOSIGNAL);
        if (n > 0) {
            w.sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Poll(w, EPOLLOUT);
            return;
        }
        Fail(w, std::string(MethodOf(w.step)) + ": the connection is gone");
        return;
    }
    Poll(w, EPOLLIN);
}

void LinkSupervisor::Core::Receive(WatchState& w)
{
    const std::string method = MethodOf(w.step);
    char buf[kReadSlice];
    for (;;) {
        const ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
        if (n == 0) {
            Fail(w, method + ": the device closed the connection");
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            Fail(w, method + ": " + strerror(errno));
            return;
        }
        if (w.in.size() + std::size_t(n) > w.limits.maxAnswer) {
            Fail(w, method + ": the answer is larger than " + std::to_string(w.limits.maxAnswer) + " bytes");
            return;
        }
        w.in.append(buf, std::size_t(n));
        onvif::HttpReply reply;
        bool needMore = false;
        const int p = onvif::ParseHttpReply(w.in, false, &reply, &needMore, "RTSP/");
        if (p == onvif::kHttpOk) {
            OnAnswer(w, reply);
            return;
        }
        if (!needMore) {
            Fail(w, method + ": not an RTSP answer");
            return;
        }
    }
}

// The same steps as RtspProbe::Login and Check, one answer at a time.
void LinkSupervisor::Core::OnAnswer(WatchState& w, const onvif::HttpReply& reply)
{
    const int status = reply.status;
    const bool ok = status >= 200 && status < 300;
    switch (w.step) {
    case Step::Options: SendRequest(w, Step::Describe, kAcceptSdp); return;
    case Step::Describe:
        if (status == 401 && !reply.wwwAuthenticate.empty()) {
            w.authorization = RtspAuthorization(reply.wwwAuthenticate, w.access);
            if (!w.authorization.empty()) {
                SendRequest(w, Step::DescribeAuth, std::string(kAcceptSdp) + w.authorization);
                return;
            }
        }
        [[fallthrough]];
    case Step::DescribeAuth:
        if (ok) {
            End(w, {LinkState::Online, {}});
        } else if (status == 401 || status == 403) {
            Fail(w, "the device refused the log-in (" + std::to_string(status) + ")", LinkState::Refused);
        } else {
            Fail(w, "DESCRIBE answered " + std::to_string(status));
        }
        return;
    case Step::Check:
        if (ok)
            End(w, {LinkState::Online, {}});
        else
            Fail(w, "OPTIONS answered " + std::to_string(status));
        return;
    default: return;
    }
}

void LinkSupervisor::Core::Fail(WatchState& w, const std::string& reason, LinkState state, bool permanent)
{
    CloseConnection(w);
    Outcome o;
    o.state = state;
    o.reason = reason;
    o.permanent = permanent;
    End(w, std::move(o));
}

// An exchange is over: report a change, then plan the next one.
void LinkSupervisor::Core::End(WatchState& w, Outcome o)
{
    // A kept connection may simply have been closed by the device: one
    // fresh log-in tells that from a device that is gone.
    if (w.step == Step::Check && o.state != LinkState::Online) {
        StartLogin(w);
        return;
    }
    --busy;
    w.step = Step::Idle;
    if (w.fd >= 0)
        Poll(w, EPOLLIN);  // stays in the set: a close by the device is seen at once
    if (!w.reported || o.state != w.last) {
        w.reported = true;
        w.last = o.state;
        Report(w, o);
    }
    if (o.state == LinkState::Refused || o.permanent) {
        {
            std::lock_guard lock(mutex);
            live.erase(w.id);
        }
        Drop(w.id);  // frees w
    } else {
        w.online = o.state == LinkState::Online;
        if (w.online) {
            w.retryMs = w.timing.retryFirstMs;
            SetTimer(w, Ms(w.timing.checkMs));
        } else {
            SetTimer(w, Ms(w.retryMs));
            w.retryMs = std::min(w.retryMs * 2, w.timing.retryCapMs);
        }
    }
    while (busy < options.maxBusy && !turn.empty()) {
        auto it = watches.find(turn.front());
        turn.pop_front();
        if (it != watches.end() && it->second->step == Step::Waiting)
            Begin(*it->second);
    }
}

void LinkSupervisor::Core::Report(WatchState& w, const Outcome& o)
{
    {
        std::lock_guard lock(mutex);
        if (!live.count(w.id))
            return;
        reporting = w.id;
    }
    if (w.report)
        w.report(o);
    {
        std::lock_guard lock(mutex);
        reporting = 0;
    }
    reportDone.notify_all();
}

void LinkSupervisor::Core::Drop(Id id)
{
    auto it = watches.find(id);
    if (it == watches.end())
        return;
    WatchState& w = *it->second;
    if (w.step != Step::Idle && w.step != Step::Waiting)
        --busy;
    CloseConnection(w);
    w.finished->store(true);
    watches.erase(it);
}

// ---- names ----

void LinkSupervisor::Core::Resolve(WatchState& w)
{
    {
        std::lock_guard lock(mutex);
        lookups.emplace_back(w.id, w.url);
    }
    lookupWake.notify_one();
    if (resolverStarted)
        return;
    // Detached: a lookup under way may outlast the supervisor; the core it
    // holds stays alive until it ends.
    try {
        std::thread([core = weakSelf.lock()] { ResolveLoop(core); }).detach();
        resolverStarted = true;
    } catch (const std::system_error&) {
        Fail(w, "no thread to look up " + w.url.host);
    }
}

void LinkSupervisor::Core::OnResolved(const Resolved& r)
{
    auto it = watches.find(r.id);
    if (it == watches.end() || it->second->step != Step::Resolving)
        return;
    WatchState& w = *it->second;
    if (r.len == 0) {
        Fail(w, "cannot resolve " + w.url.host);
        return;
    }
    w.addr = r.addr;
    w.addrLen = r.len;
    Connect(w);
}

void LinkSupervisor::Core::ResolveLoop(const std::shared_ptr<Core>& self)
{
    for (;;) {
        std::pair<Id, RtspUrl> job;
        {
            std::unique_lock lock(self->mutex);
            self->lookupWake.wait(lock, [&] { return self->quit || !self->lookups.empty(); });
            if (self->quit)
                return;
            job = std::move(self->lookups.front());
            self->lookups.pop_front();
        }
        Resolved r{job.first};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(job.second.host.c_str(), std::to_string(job.second.port).c_str(), &hints, &list) == 0 &&
            list) {
            std::memcpy(&r.addr, list->ai_addr, list->ai_addrlen);
            r.len = list->ai_addrlen;
        }
        if (list)
            freeaddrinfo(list);
        {
            std::lock_guard lock(self->mutex);
            self->resolved.push_back(r);
        }
        self->Wake();
    }
}

// ---- LinkSupervisor ----

LinkSupervisor::LinkSupervisor(Options options) : m_core(std::make_shared<Core>(options))
{
    RaiseDescriptorLimit();
    m_core->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    m_core->quietFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_core->epfd < 0 || m_core->quietFd < 0 || m_core->wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "link supervisor");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(m_core->epfd, EPOLL_CTL_ADD, m_core->wakeFd, &ev);
    ::epoll_ctl(m_core->quietFd, EPOLL_CTL_ADD, m_core->wakeFd, &ev);
    m_core->weakSelf = m_core;
    std::shared_ptr<Core> core = m_core;
    m_thread = std::thread([core] { core->Run(); });
    std::lock_guard lock(m_core->mutex);
    m_core->worker = m_thread.get_id();
}

LinkSupervisor::~LinkSupervisor()
{
    {
        std::lock_guard lock(m_core->mutex);
        m_core->quit = true;
    }
    m_core->lookupWake.notify_all();
    m_core->Wake();
    // The last handle may go from a report on the worker itself: the worker
    // then ends on its own, keeping the core alive until it does.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

std::shared_ptr<LinkSupervisor> LinkSupervisor::Shared()
{
    static std::mutex m;
    static std::weak_ptr<LinkSupervisor> shared;
    std::lock_guard lock(m);
    std::shared_ptr<LinkSupervisor> s = shared.lock();
    if (!s) {
        s = std::make_shared<LinkSupervisor>();
        shared = s;
    }
    return s;
}

LinkSupervisor::Id LinkSupervisor::Watch(DeviceAccess access, DeviceLink::Report report, RtspLimits limits,
                                         DeviceLink::Timing timing, std::shared_ptr<std::atomic<bool>> finished)
{
    auto w = std::make_unique<WatchState>();
    w->urlOk = ParseRtspUrl(access.url, &w->url);
    w->access = std::move(access);
    w->report = std::move(report);
    w->limits = limits;
    w->timing = timing;
    w->finished = std::move(finished);
    Id id;
    {
        std::lock_guard lock(m_core->mutex);
        id = w->id = m_core->nextId++;
        m_core->live.insert(id);
        m_core->added.push_back(std::move(w));
    }
    m_core->Wake();
    return id;
}

void LinkSupervisor::Unwatch(Id id, bool wait)
{
    {
        std::unique_lock lock(m_core->mutex);
        m_core->live.erase(id);
        m_core->removed.push_back(id);
        if (wait && std::this_thread::get_id() != m_core->worker)
            m_core->reportDone.wait(lock, [&] { return m_core->reporting != id; });
    }
    m_core->Wake();
}

std::size_t LinkSupervisor::Watching() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->live.size();
}

std::thread::id LinkSupervisor::WorkerId() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->worker;
}

// ---- DeviceLink ----

DeviceLink::DeviceLink(DeviceAccess access, Report report, RtspLimits limits, Timing timing,
                       std::shared_ptr<LinkSupervisor> supervisor)
{
    try {
        m_supervisor = supervisor ? std::move(supervisor) : LinkSupervisor::Shared();
        m_id = m_supervisor->Watch(std::move(access), std::move(report), limits, timing, m_finished);
    } catch (const std::system_error&) {
        m_supervisor.reset();
        m_finished->store(true);
        if (report)
            report({LinkState::Lost, "no thread for the device"});
    }
}

DeviceLink::~DeviceLink()
{
    if (m_supervisor)
        m_supervisor->Unwatch(m_id, true);
}

void DeviceLink::RequestStop()
{
    if (m_supervisor)
        m_supervisor->Unwatch(m_id, false);
}

} // namespace qelm::realdev
