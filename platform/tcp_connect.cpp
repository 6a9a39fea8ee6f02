// Stream connections over every address of a host (see tcp_connect.h).
#include "platform/tcp_connect.h"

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
// Silent addresses kept per name: more than any name has.
constexpr std::size_t kMaxSilentKept = 16;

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
        if (r.silent.size() >= kMaxSilentKept)
            r.silent.erase(r.silent.begin());
        r.silent.push_back(a);  // the latest silence last: tried after the older ones
    }
    // Served first, then the resolver's order, then the silent ones, the
    // longest silent first.
    Candidates Order(const std::string& key, std::vector<SockAddr> addrs)
    {
        Candidates c;
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_records.find(key);
        if (it == m_records.end()) {
            c.addrs = std::move(addrs);
            return c;
        }
        const Record& r = it->second;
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
        if (!m_connected && !m_c.host.empty()) {
            const SockAddr& addr = m_c.addrs[a.index];
            ServedAddresses::Instance().Silent(Key(m_c.host, PortOf(addr)), addr);
        }
        ::close(a.fd);
    }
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
    const SockAddr& a = m_c.addrs[index];
    const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_err = errno;
        return false;
    }
    if (GuardedConnect(fd, a.get(), a.len, m_what) == 0) {
        Win(fd);
        return true;
    }
    if (errno != EINPROGRESS) {
        m_err = errno;
        ::close(fd);
        return false;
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
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
            soErr = EIO;
        if (soErr == 0 && (fds[i].revents & POLLOUT)) {
            won = fds[i].fd;
            continue;
        }
        m_err = soErr ? soErr : ECONNREFUSED;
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
    : m_fd(fd), m_host(c.host), m_greeting(std::move(greeting)), m_company(OthersThan(fd, c), what), m_greeted{fd}
{
}

AnswerRace::~AnswerRace()
{
    CloseAll(-1, false);
}

void AnswerRace::CloseAll(int keep, bool silent)
{
    for (const int g : m_greeted) {
        if (g == keep)
            continue;
        if (silent)
            AddressSilent(m_host, g);
        ::close(g);
    }
    m_greeted.clear();
}

AnswerRace::State AnswerRace::Advance(Clock::time_point now)
{
    if (m_answered >= 0)
        return State::kAnswered;
    if (m_racing) {
        const ConnectRace::State s = m_company.Advance(now);
        if (s == ConnectRace::State::kConnected) {
            const int g = m_company.TakeConnected();
            const auto n = ::send(g, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == ssize_t(m_greeting.size()))
                m_greeted.push_back(g);
            else
                ::close(g);
        }
        m_racing = s == ConnectRace::State::kPending;
    }
    for (std::size_t i = 0; i < m_greeted.size();) {
        const int g = m_greeted[i];
        const int a = Answered(g);
        if (a > 0) {
            // The first address lost to an answer: it was silent.
            if (g != m_fd && std::find(m_greeted.begin(), m_greeted.end(), m_fd) != m_greeted.end())
                AddressSilent(m_host, m_fd);
            CloseAll(g, false);
            m_answered = g;
            return State::kAnswered;
        }
        if (a < 0) {
            ::close(g);
            m_greeted.erase(m_greeted.begin() + std::ptrdiff_t(i));
            continue;
        }
        ++i;
    }
    return m_greeted.empty() && !m_racing ? State::kFailed : State::kPending;
}

std::vector<pollfd> AnswerRace::Polls() const
{
    std::vector<pollfd> fds;
    for (const int g : m_greeted)
        fds.push_back({g, POLLIN, 0});
    if (m_racing)
        for (const int p : m_company.Fds())
            fds.push_back({p, POLLOUT, 0});
    return fds;
}

AnswerRace::Clock::time_point AnswerRace::NextStart() const
{
    return m_racing ? m_company.NextStart() : Clock::time_point::max();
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
}

void AnswerRace::Cancel()
{
    m_company.Cancel();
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
