// The shared supervisor of real RTSP devices (see link_supervisor.h).
#include "controls/device/link_supervisor.h"

#include "controls/device/link_answer.h"
#include "controls/onvif/onvif_http.h"
#include "platform/netguard.h"
#include "platform/tcp_connect.h"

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

constexpr std::uint64_t kWakeTag = 0;  // epoll data of the wake-up eventfd; a watch's is never 0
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
// Due times taken from one clock reading at most this many times: a turn's
// checks share a reading instead of one each, and a long turn still moves on.
constexpr unsigned kUsesPerClockRead = 64;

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

// One watched device; the worker's own. What every check touches comes
// first, together: ten thousand of them are visited every 2 s, each one
// cold in the cache.
struct WatchState {
    LinkSupervisor::Id id = 0;
    std::uint32_t slot = 0;       // its place in the worker's table
    Step step = Step::Idle;
    int fd = -1;
    bool polled = false;          // fd is in the epoll set
    bool online = false, reported = false;
    std::uint32_t events = 0;     // and waits for these
    LinkState last = LinkState::Lost;
    unsigned cseq = 0;
    int retryMs = 0;
    std::uint64_t timerSeq = 0;   // only the newest timer of a watch counts (unique across watches)
    std::size_t sent = 0;
    RtspLimits limits;
    DeviceLink::Timing timing;
    // The check's request, made once per log-in: each check only counts its
    // CSeq up in place (checkCSeq is the number it holds).
    unsigned checkCSeq = 0;
    std::size_t checkCSeqAt = 0, checkCSeqLen = 0;
    std::string check;
    std::string in;

    DeviceAccess access;
    DeviceLink::Report report;
    std::shared_ptr<std::atomic<bool>> finished;
    RtspUrl url;
    bool urlOk = false;
    std::string authorization;    // accepted at the log-in, reused by checks
    std::string out;
    std::unique_ptr<qelm::ConnectRace> race;  // the host's addresses while connecting
    std::unique_ptr<qelm::Candidates> names;  // a name's several addresses, for answers
    std::unique_ptr<qelm::AnswerRace> answers;  // the first request on all of them
    Clock::time_point exchangeDeadline, connectDeadline;
};

struct Timer {
    Clock::time_point when;
    std::uint32_t slot;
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
    void After(Clock::time_point now, Ms delay, std::uint32_t slot, std::uint64_t seq)
    {
        const Timer t{now + delay, slot, seq};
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
    void At(Clock::time_point when, std::uint32_t slot, std::uint64_t seq) { m_heap.push({when, slot, seq}); }

    bool Empty() const { return !Earliest(); }
    Clock::time_point Next() const { return Earliest()->when; }
    // Takes the earliest due time if it is not later than `horizon`.
    bool PopDue(Clock::time_point horizon, Timer* out)
    {
        const Timer* first = Earliest();
        if (!first || first->when > horizon)
            return false;
        *out = *first;
        if (!m_heap.empty() && first == &m_heap.top()) {
            m_heap.pop();
            return true;
        }
        for (Queue& q : m_queues) {
            if (!q.timers.empty() && first == &q.timers.front()) {
                q.timers.pop_front();
                break;
            }
        }
        return true;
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
    qelm::Candidates addrs;  // none: not resolved
};

// A numeric host (IPv4 or IPv6 literal) as an address, without a lookup.
bool NumericAddress(const std::string& host, int port, qelm::Candidates* addrs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return false;
    qelm::SockAddr a;
    std::memcpy(&a.storage, list->ai_addr, list->ai_addrlen);
    a.len = list->ai_addrlen;
    *addrs = qelm::Candidates{{a}, 0, {}};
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

    // The worker's own. Watches sit in slots, so that a due time or a
    // socket event finds its watch by index; ids are looked up only for
    // commands.
    std::vector<std::unique_ptr<WatchState>> watchSlots;
    std::vector<std::uint32_t> freeSlots;
    std::unordered_map<Id, std::uint32_t> slotOf;
    std::uint64_t nextTimerSeq = 0;
    Clock::time_point now = Clock::now();
    unsigned nowUses = 0;
    DueTimes timers;
    std::deque<Id> turn;  // due, waiting for a free exchange
    std::size_t busy = 0;

    // Counted by the worker alone; read by Counts().
    struct Counters {
        std::atomic<std::uint64_t> turns{0}, checks{0}, requestTexts{0}, answerParses{0}, clockReads{0};
        static void Bump(std::atomic<std::uint64_t>& c)
        {
            c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    } work;

    void Wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void Run();
    int Wait(epoll_event* events, int waitMs);
    void ReadClock();
    Clock::time_point Now();
    WatchState* Find(Id id);
    WatchState* FromEvent(std::uint64_t data);
    void Insert(std::unique_ptr<WatchState> w);
    void TakeCommands();
    void FireTimers();
    void OnEvent(WatchState& w);

    // The watch's one timer (a newer one replaces it): after a fixed delay, or at a time.
    void SetTimer(WatchState& w, Ms delay);
    void SetTimerAt(WatchState& w, Clock::time_point when);
    void Poll(WatchState& w, std::uint32_t events);
    void Unpoll(WatchState& w);
    void DrainKept(WatchState& w);
    void CloseConnection(WatchState& w);

    void Begin(WatchState& w);
    void StartLogin(WatchState& w);
    void Connect(WatchState& w, qelm::Candidates addrs);
    void Race(WatchState& w);
    void OnConnected(WatchState& w);
    void NoAnswer(WatchState& w);
    void StartAnswerRace(WatchState& w);
    void RaceAnswers(WatchState& w);
    void SendRequest(WatchState& w, Step step, std::string_view extra);
    void SendCheck(WatchState& w);
    const std::string& Out(const WatchState& w) const { return w.step == Step::Check ? w.check : w.out; }
    void Flush(WatchState& w);
    void Receive(WatchState& w);
    void OnAnswer(WatchState& w, int status, const std::string& challenge);
    void Fail(WatchState& w, const std::string& reason, LinkState state = LinkState::Lost, bool permanent = false);
    void End(WatchState& w, Outcome o);
    void Report(WatchState& w, const Outcome& o);
    void Drop(Id id);
    void Resolve(WatchState& w);
    void OnResolved(Resolved& r);
    static void ResolveLoop(const std::shared_ptr<Core>& self);
};

// ---- worker loop ----

void LinkSupervisor::Core::Run()
{
    pthread_setname_np(pthread_self(), "rtsp-supervise");  // for per-thread CPU figures
    epoll_event events[kEventsPerWait];
    ReadClock();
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
            ReadClock();
            const auto left = std::chrono::ceil<Ms>(timers.Next() - now).count();
            waitMs = int(std::clamp<long long>(left, 0, kIdleWaitMs));
        }
        const int n = Wait(events, waitMs);
        ReadClock();
        Counters::Bump(work.turns);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
                continue;
            }
            if (WatchState* w = FromEvent(events[i].data.u64))
                OnEvent(*w);
        }
        sweepNext = n > 0 && busy > 0;
        fullSweep = n == kEventsPerWait;
    }
    for (auto& w : watchSlots) {
        if (!w)
            continue;
        if (w->race)
            w->race->Cancel();
        CloseConnection(*w);
        w->finished->store(true);
    }
    watchSlots.clear();
    slotOf.clear();
}

void LinkSupervisor::Core::ReadClock()
{
    now = Clock::now();
    nowUses = 0;
    Counters::Bump(work.clockReads);
}

// The time for a due time: the turn's reading, read again after a number of uses.
Clock::time_point LinkSupervisor::Core::Now()
{
    if (++nowUses >= kUsesPerClockRead)
        ReadClock();
    return now;
}

WatchState* LinkSupervisor::Core::Find(Id id)
{
    auto it = slotOf.find(id);
    return it == slotOf.end() ? nullptr : watchSlots[it->second].get();
}

// An event's data: the slot plus one, and the low half of the watch's id, so
// that an event of a watch gone meanwhile finds nothing.
WatchState* LinkSupervisor::Core::FromEvent(std::uint64_t data)
{
    const std::uint64_t slot = (data & 0xFFFFFFFFu) - 1;
    if (slot >= watchSlots.size() || !watchSlots[slot] || std::uint32_t(watchSlots[slot]->id) != std::uint32_t(data >> 32))
        return nullptr;
    return watchSlots[slot].get();
}

void LinkSupervisor::Core::Insert(std::unique_ptr<WatchState> w)
{
    std::uint32_t slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = std::uint32_t(watchSlots.size());
        watchSlots.emplace_back();
    }
    w->slot = slot;
    slotOf.emplace(w->id, slot);
    watchSlots[slot] = std::move(w);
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
        Insert(std::move(w));
        ref.retryMs = ref.timing.retryFirstMs;
        Begin(ref);
    }
    for (Resolved& r : answers)
        OnResolved(r);
    for (Id id : gone)
        Drop(id);
}

void LinkSupervisor::Core::FireTimers()
{
    const auto horizon = now + kCoalesce;
    Timer t;
    while (timers.PopDue(horizon, &t)) {
        if (t.slot >= watchSlots.size() || !watchSlots[t.slot] || watchSlots[t.slot]->timerSeq != t.seq)
            continue;
        WatchState& w = *watchSlots[t.slot];
        switch (w.step) {
        case Step::Idle: Begin(w); break;
        case Step::Waiting: break;
        case Step::Resolving: Fail(w, "cannot resolve " + w.url.host); break;
        case Step::Connecting:
            if (now + kCoalesce < w.connectDeadline)
                Race(w);
            else
                Fail(w, "connect to " + w.url.host + ":" + std::to_string(w.url.port) + " failed: " + strerror(ETIMEDOUT));
            break;
        default:
            if (now + kCoalesce >= w.exchangeDeadline || w.step != Step::Options || !w.names)
                NoAnswer(w);
            else if (w.answers)
                RaceAnswers(w);
            else
                StartAnswerRace(w);
            break;
        }
    }
}

void LinkSupervisor::Core::OnEvent(WatchState& w)
{
    if (w.step == Step::Idle || w.step == Step::Waiting) {
        DrainKept(w);
        return;
    }
    if (w.step == Step::Connecting) {
        Race(w);
        return;
    }
    if (w.answers) {
        RaceAnswers(w);
        return;
    }
    if (w.sent < Out(w).size()) {
        Flush(w);
        return;
    }
    Receive(w);
}

// ---- timers and sockets ----

void LinkSupervisor::Core::SetTimer(WatchState& w, Ms delay)
{
    w.timerSeq = ++nextTimerSeq;
    timers.After(Now(), delay, w.slot, w.timerSeq);
}

void LinkSupervisor::Core::SetTimerAt(WatchState& w, Clock::time_point when)
{
    w.timerSeq = ++nextTimerSeq;
    timers.At(when, w.slot, w.timerSeq);
}

void LinkSupervisor::Core::Poll(WatchState& w, std::uint32_t events)
{
    if (w.polled && w.events == events)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (std::uint64_t(w.id) << 32) | (std::uint64_t(w.slot) + 1);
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
    w.race.reset();  // its sockets leave the epoll set as they close
    w.answers.reset();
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
        SendCheck(w);
        return;
    }
    StartLogin(w);
}

void LinkSupervisor::Core::StartLogin(WatchState& w)
{
    CloseConnection(w);
    w.step = Step::Resolving;  // no longer a check: a failure now ends the exchange
    w.exchangeDeadline = Now() + Ms(w.limits.exchangeMs);
    if (!w.urlOk) {
        Fail(w, "not an RTSP URL: " + w.access.url, LinkState::Lost, true);
        return;
    }
    // Names are looked up only where the guard allows them, so nothing
    // leaves the machine under loopback confinement.
    if (!qelm::NetAllowedHost(w.url.host.c_str(), "device control")) {
        Fail(w, "refused by the network guard: " + w.url.host, LinkState::Guarded, true);
        return;
    }
    qelm::Candidates numeric;
    if (NumericAddress(w.url.host, w.url.port, &numeric)) {
        Connect(w, std::move(numeric));
        return;
    }
    SetTimerAt(w, w.exchangeDeadline);
    Resolve(w);
}

void LinkSupervisor::Core::Connect(WatchState& w, qelm::Candidates addrs)
{
    if (addrs.addrs.size() > 1)
        w.names = std::make_unique<qelm::Candidates>(addrs);
    else
        w.names.reset();
    w.race = std::make_unique<qelm::ConnectRace>(std::move(addrs), "device control");
    w.cseq = 0;
    w.step = Step::Connecting;
    w.connectDeadline = Now() + Ms(w.limits.connectMs);
    Race(w);
}

// The host's addresses race (tcp_connect.h): each connecting socket is
// watched under the watch's tag, and the timer wakes the next start.
void LinkSupervisor::Core::Race(WatchState& w)
{
    const qelm::ConnectRace::State s = w.race->Advance(Clock::now() + kCoalesce);
    if (s == qelm::ConnectRace::State::kFailed) {
        const int err = w.race->Error();
        w.race.reset();
        Fail(w, "connect to " + w.url.host + ":" + std::to_string(w.url.port) + " failed: " + strerror(err));
        return;
    }
    if (s == qelm::ConnectRace::State::kConnected) {
        w.fd = w.race->TakeConnected();
        w.race.reset();
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, w.fd, nullptr);  // added while it raced, or never
        w.polled = false;
        OnConnected(w);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = (std::uint64_t(w.id) << 32) | (std::uint64_t(w.slot) + 1);
    for (const int fd : w.race->Fds())
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);  // EEXIST for those already in
    SetTimerAt(w, std::min(w.race->NextStart(), w.connectDeadline));
}

void LinkSupervisor::Core::OnConnected(WatchState& w)
{
    w.authorization.clear();
    w.check.clear();
    SendRequest(w, Step::Options, {});
}

// A connection that took a request and gave no answer in time: its address
// is tried last next time, for every user of the name.
void LinkSupervisor::Core::NoAnswer(WatchState& w)
{
    if (w.answers)
        w.answers->TimedOut();
    else if (w.fd >= 0)
        qelm::AddressSilent(w.url.host, w.fd);
    Fail(w, std::string(MethodOf(w.step)) + ": no answer in time");
}

// A log-in's OPTIONS unanswered for a while on a name of several addresses:
// the others take it beside this one (tcp_connect.h), as the stream pull does.
void LinkSupervisor::Core::StartAnswerRace(WatchState& w)
{
    if (w.sent < w.out.size()) {
        SetTimerAt(w, w.exchangeDeadline);
        return;
    }
    Unpoll(w);
    w.answers = std::make_unique<qelm::AnswerRace>(w.fd, *w.names, w.out, "device control");
    w.fd = -1;
    RaceAnswers(w);
}

void LinkSupervisor::Core::RaceAnswers(WatchState& w)
{
    const qelm::AnswerRace::State s = w.answers->Advance(Clock::now() + kCoalesce);
    if (s == qelm::AnswerRace::State::kFailed) {
        w.answers.reset();
        Fail(w, "OPTIONS: the device closed the connection");
        return;
    }
    if (s == qelm::AnswerRace::State::kAnswered) {
        w.fd = w.answers->TakeAnswered();
        w.answers.reset();
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, w.fd, nullptr);
        Poll(w, EPOLLIN);
        Receive(w);
        return;
    }
    for (const pollfd& p : w.answers->Polls()) {
        epoll_event ev{};
        ev.events = p.events & POLLIN ? EPOLLIN : EPOLLOUT;
        ev.data.u64 = (std::uint64_t(w.id) << 32) | (std::uint64_t(w.slot) + 1);
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, p.fd, &ev) != 0 && errno == EEXIST)
            ::epoll_ctl(epfd, EPOLL_CTL_MOD, p.fd, &ev);
    }
    SetTimerAt(w, std::min(w.answers->NextStart(), w.exchangeDeadline));
}

void LinkSupervisor::Core::SendRequest(WatchState& w, Step step, std::string_view extra)
{
    w.step = step;
    WriteRtspRequest(&w.out, MethodOf(step), w.access.url, ++w.cseq, extra);
    Counters::Bump(work.requestTexts);
    w.sent = 0;
    w.in.clear();
    // Every answer of a log-in has the whole exchange; a name's first one
    // gets company after a while (StartAnswerRace).
    const bool company = step == Step::Options && w.names;
    SetTimerAt(w, company ? std::min(w.exchangeDeadline, Now() + qelm::ConnectRace::kNextAttemptDelay)
                          : w.exchangeDeadline);
    Flush(w);
}

// A check sends the request made at the log-in with the next CSeq written
// over the old one; only when the number grows a digit is it made again.
void LinkSupervisor::Core::SendCheck(WatchState& w)
{
    w.step = Step::Check;
    ++w.cseq;
    bool counted = !w.check.empty() && w.checkCSeq + 1 == w.cseq;
    if (counted) {
        char* digits = w.check.data() + w.checkCSeqAt;
        std::size_t i = w.checkCSeqLen;
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i > 0)
            ++digits[i - 1];
        else
            counted = false;  // 99 -> 100: one digit more
    }
    if (!counted) {
        WriteRtspRequest(&w.check, "OPTIONS", w.access.url, w.cseq, w.authorization);
        Counters::Bump(work.requestTexts);
        // The number follows the request line, which holds the URL.
        static constexpr std::string_view kCSeq = "\r\nCSeq: ";
        const std::size_t at = w.check.find(kCSeq, std::string_view("OPTIONS ").size() + w.access.url.size());
        const std::size_t end = at == std::string::npos ? at : w.check.find('\r', at + kCSeq.size());
        w.checkCSeqAt = at + kCSeq.size();
        w.checkCSeqLen = end == std::string::npos ? 0 : end - w.checkCSeqAt;  // 0: made afresh each time
    }
    w.checkCSeq = w.cseq;
    Counters::Bump(work.checks);
    w.sent = 0;
    w.in.clear();
    SetTimer(w, Ms(w.limits.checkAnswerMs));
    Flush(w);
}

void LinkSupervisor::Core::Flush(WatchState& w)
{
    const std::string& out = Out(w);
    while (w.sent < out.size()) {
        const ssize_t n = ::send(w.fd, out.data() + w.sent, out.size() - w.sent, MSG_NOSIGNAL);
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
    const std::string_view method = MethodOf(w.step);
    char buf[kReadSlice];
    for (;;) {
        const ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
        if (n == 0) {
            Fail(w, std::string(method) + ": the device closed the connection");
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            Fail(w, std::string(method) + ": " + strerror(errno));
            return;
        }
        if (w.in.size() + std::size_t(n) > w.limits.maxAnswer) {
            Fail(w, std::string(method) + ": the answer is larger than " + std::to_string(w.limits.maxAnswer) +
                        " bytes");
            return;
        }
        w.in.append(buf, std::size_t(n));
        // A check needs the status alone; the whole reader takes the log-in's
        // answers and whatever the short one leaves to it.
        if (w.step == Step::Check) {
            int status = 0;
            const CheckAnswer a = ReadCheckAnswer(w.in, &status);
            if (a == CheckAnswer::Partial)
                continue;
            if (a == CheckAnswer::Whole) {
                OnAnswer(w, status, {});
                return;
            }
        }
        onvif::HttpReply reply;
        bool needMore = false;
        Counters::Bump(work.answerParses);
        const int p = onvif::ParseHttpReply(w.in, false, &reply, &needMore, "RTSP/");
        if (p == onvif::kHttpOk) {
            OnAnswer(w, reply.status, reply.wwwAuthenticate);
            return;
        }
        if (!needMore) {
            Fail(w, std::string(method) + ": not an RTSP answer");
            return;
        }
    }
}

// The same steps as RtspProbe::Login and Check, one answer at a time.
void LinkSupervisor::Core::OnAnswer(WatchState& w, int status, const std::string& challenge)
{
    const bool ok = status >= 200 && status < 300;
    switch (w.step) {
    case Step::Options:
        qelm::AddressServed(w.url.host, w.fd);
        SendRequest(w, Step::Describe, kAcceptSdp);
        return;
    case Step::Describe:
        if (status == 401 && !challenge.empty()) {
            w.authorization = RtspAuthorization(challenge, w.access);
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
        WatchState* next = Find(turn.front());
        turn.pop_front();
        if (next && next->step == Step::Waiting)
            Begin(*next);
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
    auto it = slotOf.find(id);
    if (it == slotOf.end())
        return;
    const std::uint32_t slot = it->second;
    WatchState& w = *watchSlots[slot];
    if (w.step != Step::Idle && w.step != Step::Waiting)
        --busy;
    if (w.race)
        w.race->Cancel();  // unwatched, not unanswered
    CloseConnection(w);
    w.finished->store(true);
    slotOf.erase(it);
    watchSlots[slot].reset();
    freeSlots.push_back(slot);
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

void LinkSupervisor::Core::OnResolved(Resolved& r)
{
    WatchState* found = Find(r.id);
    if (!found || found->step != Step::Resolving)
        return;
    WatchState& w = *found;
    if (r.addrs.addrs.empty()) {
        Fail(w, "cannot resolve " + w.url.host);
        return;
    }
    Connect(w, std::move(r.addrs));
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
        Resolved r{job.first, qelm::CandidatesOf(job.second.host, job.second.port)};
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

LinkSupervisor::Work LinkSupervisor::Counts() const
{
    const Core::Counters& c = m_core->work;
    constexpr auto r = std::memory_order_relaxed;
    return {c.turns.load(r), c.checks.load(r), c.requestTexts.load(r), c.answerParses.load(r), c.clockReads.load(r)};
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
