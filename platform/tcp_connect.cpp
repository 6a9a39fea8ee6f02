// Stream connections over every address of a host (see tcp_connect.h).
#include "platform/tcp_connect.h"

#include "platform/logsink.h"
#include "platform/netguard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qelm {

namespace {

// Names kept at most; a site names each camera once, and past this the
// memory starts afresh rather than grow with whatever names come.
constexpr std::size_t kMaxNamesKept = 16384;
// Silent addresses kept per name before its first answer is seen (a user
// that marks without asking the order); after it, as many as it gave.
constexpr std::size_t kSilentKeptUnseen = 16;

std::atomic<NameResolver>& TestResolver()
{
    static std::atomic<NameResolver> r{nullptr};
    return r;
}

bool SameAddress(const SockAddr& a, const SockAddr& b)
{
    if (a.storage.ss_family != b.storage.ss_family)
        return false;
    if (a.storage.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a.storage);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b.storage);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.storage.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a.storage);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b.storage);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

int PortOf(const SockAddr& a)
{
    if (a.storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(a.storage).sin_port);
}

bool IsLiteral(const std::string& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Key(const std::string& host, int port)
{
    return host + '\n' + std::to_string(port);
}

// What each address of a name did last, for every user of the name.
class ServedAddresses {
public:
    static ServedAddresses& Instance()
    {
        static ServedAddresses s;
        return s;
    }

    void Served(const std::string& key, const SockAddr& a)
    {
        std::lock_guard<std::mutex> g(m_lock);
        Record& r = Make(key);
        r.served = a;
        r.hasServed = true;
        Unsilence(r, a);
    }
    void Silent(const std::string& key, const SockAddr& a)
    {
        std::lock_guard<std::mutex> g(m_lock);
        Record& r = Make(key);
        if (r.hasServed && SameAddress(r.served, a))
            r.hasServed = false;
        Unsilence(r, a);
        // A forgotten silence would come first again: a name keeps as many
        // as the resolver gave it addresses.
        const std::size_t kept = r.resolved ? r.resolved : kSilentKeptUnseen;
        if (r.silent.size() >= kept)
            r.silent.erase(r.silent.begin());
        r.silent.push_back(a);  // the latest silence last: tried after the older ones
    }
    // Served first, then the resolver's order, then the silent ones, the
    // longest silent first. What the name no longer has is forgotten.
    Candidates Order(const std::string& key, std::vector<SockAddr> addrs)
    {
        Candidates c;
        std::lock_guard<std::mutex> g(m_lock);
        Record& r = Make(key);
        r.resolved = addrs.size();
        r.silent.erase(std::remove_if(r.silent.begin(), r.silent.end(),
                                      [&](const SockAddr& s) {
                                          return std::none_of(addrs.begin(), addrs.end(), [&](const SockAddr& a) {
                                              return SameAddress(a, s);
                                          });
                                      }),
                       r.silent.end());
        if (r.hasServed)
            for (const SockAddr& a : addrs)
                if (SameAddress(a, r.served))
                    c.addrs.push_back(a);
        for (const SockAddr& a : addrs)
            if (!(r.hasServed && SameAddress(a, r.served)) && !IsSilent(r, a))
                c.addrs.push_back(a);
        for (const SockAddr& s : r.silent)
            for (const SockAddr& a : addrs)
                if (SameAddress(a, s)) {
                    c.addrs.push_back(a);
                    ++c.lastResort;
                    break;
                }
        return c;
    }
    bool ServedOf(const std::string& key, SockAddr* out)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_records.find(key);
        if (it == m_records.end() || !it->second.hasServed)
            return false;
        *out = it->second.served;
        return true;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_records.clear();
    }

private:
    struct Record {
        SockAddr served;
        bool hasServed = false;
        std::vector<SockAddr> silent;
        std::size_t resolved = 0;  // addresses in the resolver's latest answer
    };
    Record& Make(const std::string& key)
    {
        if (m_records.size() >= kMaxNamesKept && !m_records.count(key))
            m_records.clear();
        return m_records[key];
    }
    static bool IsSilent(const Record& r, const SockAddr& a)
    {
        return std::any_of(r.silent.begin(), r.silent.end(), [&](const SockAddr& s) { return SameAddress(s, a); });
    }
    static void Unsilence(Record& r, const SockAddr& a)
    {
        r.silent.erase(std::remove_if(r.silent.begin(), r.silent.end(),
                                      [&](const SockAddr& s) { return SameAddress(s, a); }),
                       r.silent.end());
    }

    std::mutex m_lock;
    std::unordered_map<std::string, Record> m_records;
};

bool PeerOf(int fd, SockAddr* a)
{
    a->len = sizeof a->storage;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a->storage), &a->len) == 0;
}

void MarkSilent(const std::string& host, const SockAddr& a)
{
    if (!host.empty())
        ServedAddresses::Instance().Silent(Key(host, PortOf(a)), a);
}

// A try of a name ended with none of its addresses serving: said once a
// minute per name, however many users try it how often.
void NoAddressServed(const std::string& host, const SockAddr& any, std::size_t tried, std::size_t all,
                     const char* what, const char* how)
{
    if (host.empty() || tried == 0)
        return;
    const std::string name = host + ":" + std::to_string(PortOf(any));
    PLATFORM_LOG_REPEATED("no address served " + name, kLogWarning, "%s: no address of %s %s (%zu of %zu tried)",
                          what, name.c_str(), how, tried, all);
}

// A non-blocking connect to a through the guard: the socket, or -1 with
// errno. *now: it connected at once.
int StartConnect(const SockAddr& a, const char* what, bool* now)
{
    const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    *now = GuardedConnect(fd, a.get(), a.len, what) == 0;
    if (*now || errno == EINPROGRESS)
        return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// How a connecting socket with poll events `revents` ended: 0 connected,
// else the error.
int ConnectOutcome(int fd, short revents)
{
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
        soErr = EIO;
    if (soErr == 0 && (revents & POLLOUT))
        return 0;
    return soErr ? soErr : ECONNREFUSED;
}

} // namespace

void SetNameResolverForTests(NameResolver r)
{
    TestResolver().store(r);
}

std::vector<SockAddr> StreamAddresses(const std::string& host, int port)
{
    if (const NameResolver r = TestResolver().load(); r && !IsLiteral(host))
        return r(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<SockAddr> out;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SockAddr a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
}

Candidates OrderedByService(const std::string& host, std::vector<SockAddr> addrs)
{
    if (addrs.size() < 2 || IsLiteral(host))
        return Candidates{std::move(addrs), 0, {}};
    const std::string key = Key(host, PortOf(addrs.front()));
    Candidates c = ServedAddresses::Instance().Order(key, std::move(addrs));
    c.host = host;
    return c;
}

Candidates CandidatesOf(const std::string& host, int port)
{
    return OrderedByService(host, StreamAddresses(host, port));
}

void AddressServed(const std::string& host, int fd)
{
    SockAddr a;
    if (IsLiteral(host) || !PeerOf(fd, &a))
        return;
    ServedAddresses::Instance().Served(Key(host, PortOf(a)), a);
}

void AddressSilent(const std::string& host, int fd)
{
    SockAddr a;
    if (IsLiteral(host) || !PeerOf(fd, &a))
        return;
    ServedAddresses::Instance().Silent(Key(host, PortOf(a)), a);
}

std::string ServedLiteral(const std::string& host, int port)
{
    SockAddr a;
    if (IsLiteral(host) || !ServedAddresses::Instance().ServedOf(Key(host, port), &a))
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (a.storage.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr, text, sizeof text);
        return std::string("[") + text + "]";
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr, text, sizeof text);
    return text;
}

void ForgetServedAddresses()
{
    ServedAddresses::Instance().Clear();
}

// ---- the race ----

ConnectRace::ConnectRace(Candidates c, const char* what) : m_c(std::move(c)), m_what(what), m_err(EHOSTUNREACH)
{
    m_c.lastResort = std::min(m_c.lastResort, m_c.addrs.size());
}

ConnectRace::~ConnectRace()
{
    for (const Attempt& a : m_pending) {
        if (!m_connected)
            MarkSilent(m_c.host, m_c.addrs[a.index]);
        ::close(a.fd);
    }
    if (!m_connected && !m_cancelled && !m_c.addrs.empty())
        NoAddressServed(m_c.host, m_c.addrs.front(), m_next, m_c.addrs.size(), m_what, "took the connection");
    if (m_won >= 0)
        ::close(m_won);
}

// The next address starts when the one before has not connected in the
// delay, or at once when nothing is connecting; a last-resort one only once
// every other has failed.
bool ConnectRace::MayStart(Clock::time_point now) const
{
    if (m_won >= 0 || m_next >= m_c.addrs.size() || WaitsForOthers())
        return false;
    return m_pending.empty() || now >= m_nextStart;
}

// The next is a last-resort address while another is still connecting.
bool ConnectRace::WaitsForOthers() const
{
    const std::size_t firstLast = m_c.addrs.size() - m_c.lastResort;
    return m_next >= firstLast &&
           std::any_of(m_pending.begin(), m_pending.end(), [&](const Attempt& a) { return a.index < firstLast; });
}

// Starts the next address; true when it connected at once.
bool ConnectRace::Start(Clock::time_point now)
{
    const std::size_t index = m_next++;
    bool connected = false;
    const int fd = StartConnect(m_c.addrs[index], m_what, &connected);
    if (fd < 0) {
        m_err = errno;
        return false;
    }
    if (connected) {
        Win(fd);
        return true;
    }
    m_pending.push_back({fd, index});
    m_nextStart = now + kNextAttemptDelay;
    return false;
}

// Looks at the connecting sockets: true when one connected.
bool ConnectRace::Collect()
{
    if (m_pending.empty())
        return false;
    std::vector<pollfd> fds;
    for (const Attempt& a : m_pending)
        fds.push_back({a.fd, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), 0) <= 0)
        return false;
    std::vector<Attempt> still;
    int won = -1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents || won >= 0) {
            still.push_back(m_pending[i]);
            continue;
        }
        const int outcome = ConnectOutcome(fds[i].fd, fds[i].revents);
        if (outcome == 0) {
            won = fds[i].fd;
            continue;
        }
        m_err = outcome;
        ::close(fds[i].fd);
    }
    m_pending = std::move(still);
    if (won < 0)
        return false;
    Win(won);
    return true;
}

void ConnectRace::Win(int fd)
{
    for (const Attempt& a : m_pending)
        ::close(a.fd);
    m_pending.clear();
    m_won = fd;
    m_connected = true;
}

ConnectRace::State ConnectRace::Advance(Clock::time_point now)
{
    if (m_won >= 0 || Collect())
        return State::kConnected;
    while (MayStart(now))
        if (Start(now))
            return State::kConnected;
    if (m_pending.empty() && m_next >= m_c.addrs.size())
        return State::kFailed;
    return State::kPending;
}

std::vector<int> ConnectRace::Fds() const
{
    std::vector<int> out;
    for (const Attempt& a : m_pending)
        out.push_back(a.fd);
    return out;
}

ConnectRace::Clock::time_point ConnectRace::NextStart() const
{
    if (m_next >= m_c.addrs.size() || WaitsForOthers())
        return Clock::time_point::max();
    return m_nextStart;
}

void ConnectRace::Cancel()
{
    for (const Attempt& a : m_pending)
        ::close(a.fd);
    m_pending.clear();
    m_next = m_c.addrs.size();
    m_cancelled = true;
}

int ConnectRace::TakeConnected()
{
    const int fd = m_won;
    m_won = -1;
    return fd;
}

int WaitSockets(std::vector<pollfd>& fds, ConnectRace::Clock::time_point until,
                ConnectRace::Clock::time_point deadline, const std::atomic<bool>* stop)
{
    constexpr long long kStopSliceMs = 50;
    for (;;) {
        if (stop && stop->load())
            return ECANCELED;
        const auto now = ConnectRace::Clock::now();
        if (now >= deadline)
            return ETIMEDOUT;
        if (now >= until)
            return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, until) - now).count();
        const int r = ::poll(fds.data(), fds.size(), int(std::min<long long>(left, kStopSliceMs)));
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return errno;
    }
}

int ConnectFirst(Candidates c, const char* what, const WaitWritable& wait, int* err)
{
    ConnectRace race(std::move(c), what);
    for (;;) {
        const ConnectRace::State s = race.Advance(ConnectRace::Clock::now());
        if (s == ConnectRace::State::kConnected) {
            *err = 0;
            return race.TakeConnected();
        }
        if (s == ConnectRace::State::kFailed) {
            *err = race.Error();
            return -1;
        }
        std::vector<pollfd> fds;
        for (const int fd : race.Fds())
            fds.push_back({fd, POLLOUT, 0});
        if (const int w = wait(fds, race.NextStart()); w != 0) {
            if (w == ECANCELED)
                race.Cancel();
            *err = w;
            return -1;
        }
    }
}

namespace {

// The other addresses of c than the one `fd` is connected to.
Candidates OthersThan(int fd, const Candidates& c)
{
    Candidates others;
    others.host = c.host;
    SockAddr self;
    const bool known = PeerOf(fd, &self);
    for (std::size_t i = 0; i < c.addrs.size(); ++i) {
        if (known && SameAddress(c.addrs[i], self))
            continue;
        others.addrs.push_back(c.addrs[i]);
        if (i >= c.addrs.size() - c.lastResort)
            ++others.lastResort;
    }
    return others;
}

// 1: the peer said something; 0: nothing yet; -1: it closed or failed.
int Answered(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

} // namespace

AnswerRace::AnswerRace(int fd, const Candidates& c, std::string greeting, const char* what)
    : m_others(OthersThan(fd, c)), m_what(what), m_greeting(std::move(greeting))
{
    m_tries.push_back({fd, kFirstTry, true});
}

AnswerRace::~AnswerRace()
{
    CloseAll(-1, false);
}

// The address a try went to; the first's is its peer's.
bool AnswerRace::AddressOf(const Try& t, SockAddr* a) const
{
    if (t.index != kFirstTry) {
        *a = m_others.addrs[t.index];
        return true;
    }
    return PeerOf(t.fd, a);
}

// Closes every try but `keep`; with `silent`, each counts so, in the order
// they started (the longest silent first next time).
void AnswerRace::CloseAll(int keep, bool silent)
{
    for (const Try& t : m_tries) {
        if (t.fd == keep)
            continue;
        SockAddr a;
        if (silent && AddressOf(t, &a))
            MarkSilent(m_others.host, a);
        ::close(t.fd);
    }
    m_tries.clear();
}

// The next address starts when the latest has not answered in the delay, or
// at once when none is left in the race.
void AnswerRace::StartDue(Clock::time_point now)
{
    while (m_next < m_others.addrs.size() && (m_tries.empty() || now >= m_nextStart)) {
        const std::size_t index = m_next++;
        bool connected = false;
        const int fd = StartConnect(m_others.addrs[index], m_what, &connected);
        if (fd < 0)
            continue;
        Try t{fd, index, false};
        if (connected && !Greet(t)) {
            ::close(fd);
            continue;
        }
        m_tries.push_back(t);
        m_nextStart = now + ConnectRace::kNextAttemptDelay;
    }
}

bool AnswerRace::Greet(Try& t)
{
    t.greeted = ::send(t.fd, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                ssize_t(m_greeting.size());
    return t.greeted;
}

// Looks at every try: connects done are greeted, a gone one leaves room for
// the next at once; true when one answered.
bool AnswerRace::Collect(Clock::time_point now)
{
    std::vector<pollfd> fds = Polls();
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) < 0)
        return false;
    for (std::size_t i = 0; i < m_tries.size(); ++i)
        if (m_tries[i].greeted && fds[i].revents && Answered(m_tries[i].fd) > 0) {
            Win(i);
            return true;
        }
    std::vector<Try> still;
    for (std::size_t i = 0; i < m_tries.size(); ++i) {
        Try t = m_tries[i];
        bool gone = false;
        if (fds[i].revents)
            gone = t.greeted ? Answered(t.fd) < 0 : ConnectOutcome(t.fd, fds[i].revents) != 0 || !Greet(t);
        if (!gone) {
            still.push_back(t);
            continue;
        }
        ::close(t.fd);
        m_nextStart = now;
    }
    m_tries = std::move(still);
    return false;
}

// Tries started before the one that answered had longer and said nothing:
// they count as silent; the later ones had less time and count as nothing.
void AnswerRace::Win(std::size_t winner)
{
    m_answered = m_tries[winner].fd;
    for (std::size_t i = 0; i < m_tries.size(); ++i) {
        SockAddr a;
        if (i < winner && m_tries[i].greeted && AddressOf(m_tries[i], &a))
            MarkSilent(m_others.host, a);
        if (i != winner)
            ::close(m_tries[i].fd);
    }
    m_tries.clear();
}

AnswerRace::State AnswerRace::Advance(Clock::time_point now)
{
    if (m_answered >= 0 || Collect(now))
        return State::kAnswered;
    StartDue(now);
    if (!m_tries.empty())
        return State::kPending;
    Ended();
    return State::kFailed;
}

std::vector<pollfd> AnswerRace::Polls() const
{
    std::vector<pollfd> fds;
    for (const Try& t : m_tries)
        fds.push_back({t.fd, short(t.greeted ? POLLIN : POLLOUT), 0});
    return fds;
}

AnswerRace::Clock::time_point AnswerRace::NextStart() const
{
    return m_next < m_others.addrs.size() ? m_nextStart : Clock::time_point::max();
}

int AnswerRace::TakeAnswered()
{
    const int fd = m_answered;
    m_answered = -1;
    return fd;
}

void AnswerRace::TimedOut()
{
    CloseAll(-1, true);
    if (m_answered < 0)
        Ended();
}

// The try ended with no answer: said once (the first address counted too).
void AnswerRace::Ended()
{
    if (m_ended || m_others.addrs.empty())
        return;
    m_ended = true;
    NoAddressServed(m_others.host, m_others.addrs.front(), m_next + 1, m_others.addrs.size() + 1, m_what, "answered");
}

void AnswerRace::Cancel()
{
    m_next = m_others.addrs.size();
    m_ended = true;
    CloseAll(-1, false);
}

int AnswerFirst(int fd, const Candidates& c, const std::string& greeting, const char* what, const WaitWritable& wait,
                int* err)
{
    AnswerRace race(fd, c, greeting, what);
    for (;;) {
        const AnswerRace::State s = race.Advance(AnswerRace::Clock::now());
        if (s == AnswerRace::State::kAnswered) {
            *err = 0;
            return race.TakeAnswered();
        }
        if (s == AnswerRace::State::kFailed) {
            *err = ECONNRESET;
            return -1;
        }
        std::vector<pollfd> fds = race.Polls();
        if (const int w = wait(fds, race.NextStart()); w != 0) {
            if (w == ECANCELED)
                race.Cancel();
            else if (w == ETIMEDOUT)
                race.TimedOut();
            *err = w;
            return -1;
        }
    }
}

} // namespace qelm
