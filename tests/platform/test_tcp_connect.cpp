// Tests of connecting to a host with several addresses: they race, the
// guard's refusal included, until one takes the connection; what each did
// for a name orders them next time.
#include "platform/tcp_connect.h"

#include "platform/logsink.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/name_addresses.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qelmtest::FullListener;
using qelmtest::Queued;

qelm::SockAddr Address(int family, const char* ip, int port)
{
    if (family != AF_INET6)
        return qelmtest::Ipv4Address(ip, port);
    qelm::SockAddr a;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, ip, &v6->sin6_addr);
    a.len = sizeof *v6;
    return a;
}

int PeerPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

using Clock = qelm::ConnectRace::Clock;

// Polls until `until`; the loopback answers a connect long before any
// machine's limit, so the whole attempt has a minute.
int WaitUntil(std::vector<pollfd>& fds, Clock::time_point until, Clock::time_point deadline)
{
    return qelm::WaitSockets(fds, until, deadline, nullptr);
}

int WaitLong(std::vector<pollfd>& fds, Clock::time_point until)
{
    static const Clock::time_point deadline = Clock::now() + std::chrono::minutes(10);
    return WaitUntil(fds, until, deadline);
}

// Listening sockets on 127.0.0.5 and 127.0.0.9 with one port: a name's two
// addresses. The first is left to each case.
struct TwoAddresses {
    int port = 0;
    int second = -1;
    TwoAddresses()
    {
        for (int tries = 0; tries < 20 && port == 0; ++tries) {
            second = qelmtest::BindLoopback(SOCK_STREAM, 8, &port, AF_INET, 0, "127.0.0.9");
            int same = 0;
            const int probe = qelmtest::BindLoopback(SOCK_STREAM, -1, &same, AF_INET, port, "127.0.0.5");
            if (probe >= 0) {
                close(probe);
                break;
            }
            close(second);
            second = -1;
            port = 0;
        }
    }
    ~TwoAddresses()
    {
        if (second >= 0)
            close(second);
    }
    qelm::SockAddr First() const { return Address(AF_INET, "127.0.0.5", port); }
    qelm::SockAddr Second() const { return Address(AF_INET, "127.0.0.9", port); }
};

std::string PeerIp(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "none";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

std::string Ip(const qelm::SockAddr& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.storage.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr, text, sizeof text);
    return text;
}

} // namespace

TEST(TcpConnectTest, EachAddressIsTriedUntilOneTakesIt)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    int listenPort = 0, refusedV4 = 0, refusedV6 = 0;
    const int listener = qelmtest::BindLoopback(SOCK_STREAM, 8, &listenPort);
    const int closedV4 = qelmtest::BindLoopback(SOCK_STREAM, -1, &refusedV4);  // bound, not listening
    const int closedV6 = qelmtest::BindLoopback(SOCK_STREAM, -1, &refusedV6, AF_INET6);
    ASSERT_GE(listener, 0);
    ASSERT_GE(closedV4, 0);
    const qelm::SockAddr open = Address(AF_INET, "127.0.0.1", listenPort);
    const qelm::SockAddr refusing = Address(AF_INET, "127.0.0.1", refusedV4);

    struct Case {
        const char* name;
        std::vector<qelm::SockAddr> addrs;
        int wantPort;  // 0: none takes it
        int wantErr;
    };
    std::vector<Case> cases = {
        {"the only address", {open}, listenPort, 0},
        {"refused, then one that listens", {refusing, open}, listenPort, 0},
        {"outside loopback, then one that listens", {Address(AF_INET, "10.1.2.3", 554), open}, listenPort, 0},
        {"every address refuses", {refusing, refusing}, 0, ECONNREFUSED},
        {"no address", {}, 0, EHOSTUNREACH},
    };
    if (closedV6 >= 0)
        cases.push_back({"::1 refused, then 127.0.0.1", {Address(AF_INET6, "::1", refusedV6), open}, listenPort, 0});
    for (const Case& c : cases) {
        int err = -1;
        const int fd = qelm::ConnectFirst({c.addrs, 0, {}}, "test", WaitLong, &err);
        if (c.wantPort == 0) {
            EXPECT_LT(fd, 0) << c.name;
            EXPECT_EQ(err, c.wantErr) << c.name << ": " << strerror(err);
            continue;
        }
        ASSERT_GE(fd, 0) << c.name << ": " << strerror(err);
        EXPECT_EQ(PeerPort(fd), c.wantPort) << c.name;
        const int accepted = accept(listener, nullptr, nullptr);
        EXPECT_GE(accepted, 0) << c.name;
        close(accepted);
        close(fd);
    }
    close(listener);
    close(closedV4);
    if (closedV6 >= 0)
        close(closedV6);
}

// A wait that ends the attempt (a stop, the deadline) ends it for every
// address: they share it, so the next is not tried.
TEST(TcpConnectTest, AnEndedWaitTriesNoFurtherAddress)
{
    int port = 0;
    const int listener = qelmtest::BindLoopback(SOCK_STREAM, 8, &port);
    ASSERT_GE(listener, 0);
    const qelm::SockAddr open = Address(AF_INET, "127.0.0.1", port);
    int waits = 0;
    int err = 0;
    const auto stop = [&](std::vector<pollfd>&, Clock::time_point) {
        ++waits;
        return ECANCELED;
    };
    const int fd = qelm::ConnectFirst({{open, open}, 0, {}}, "test", stop, &err);
    if (waits == 0) {
        // The loopback took the first connect at once: nothing to wait for.
        EXPECT_GE(fd, 0);
        close(fd);
    } else {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(err, ECANCELED);
        EXPECT_EQ(waits, 1);
    }
    close(listener);
}

TEST(TcpConnectTest, LocalhostResolvesToLoopbackAddresses)
{
    const auto addrs = qelm::StreamAddresses("localhost", 554);
    ASSERT_FALSE(addrs.empty());
    for (const qelm::SockAddr& a : addrs)
        EXPECT_TRUE(a.storage.ss_family == AF_INET || a.storage.ss_family == AF_INET6);
    EXPECT_EQ(qelm::StreamAddresses("127.0.0.1", 80).size(), 1u);
}

// A name's first address that never takes the connection (its SYNs dropped)
// does not hold up the next: that one starts beside it after a short delay
// and the first to connect is used. One that connects at once is used alone;
// a slow one that connects after the delay is still used.
TEST(TcpConnectTest, AddressesRaceAndTheFirstToConnectIsUsed)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    TwoAddresses two;
    ASSERT_NE(two.port, 0) << "no port free on both addresses";
    // The whole attempt may take far longer than the delay between starts.
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    const auto wait = [&](std::vector<pollfd>& fds, Clock::time_point until) { return WaitUntil(fds, until, deadline); };
    {
        FullListener dropping("127.0.0.5", two.port);
        ASSERT_TRUE(dropping.Full());
        int err = 0;
        const int fd = qelm::ConnectFirst({{two.First(), two.Second()}, 0, {}}, "test", wait, &err);
        ASSERT_GE(fd, 0) << strerror(err);
        EXPECT_EQ(PeerIp(fd), "127.0.0.9") << "the first address takes no connection";
        close(fd);
        close(accept(two.second, nullptr, nullptr));
    }
    {
        int bound = 0;
        const int first = qelmtest::BindLoopback(SOCK_STREAM, 8, &bound, AF_INET, two.port, "127.0.0.5");
        ASSERT_GE(first, 0);
        int err = 0;
        const int fd = qelm::ConnectFirst({{two.First(), two.Second()}, 0, {}}, "test", wait, &err);
        ASSERT_GE(fd, 0) << strerror(err);
        EXPECT_EQ(PeerIp(fd), "127.0.0.5") << "both serve";
        EXPECT_EQ(Queued(two.second), 0u) << "the second was not started";
        close(fd);
        close(first);
    }
    {
        // Slow: its queue gets room only once the second (not listening:
        // refused) is out, and its SYN is sent again.
        close(two.second);
        int bound = 0;
        two.second = qelmtest::BindLoopback(SOCK_STREAM, -1, &bound, AF_INET, two.port, "127.0.0.9");
        FullListener slow("127.0.0.5", two.port);
        ASSERT_TRUE(slow.Full());
        const auto roomWhenAlone = [&](std::vector<pollfd>& fds, Clock::time_point until) {
            if (until == Clock::time_point::max() && slow.Full())
                slow.Room();
            return WaitUntil(fds, until, deadline);
        };
        int err = 0;
        const int fd = qelm::ConnectFirst({{two.First(), two.Second()}, 0, {}}, "test", roomWhenAlone, &err);
        ASSERT_GE(fd, 0) << strerror(err);
        EXPECT_EQ(PeerIp(fd), "127.0.0.5") << "slow but alive";
        close(fd);
    }
}

// What a name's addresses did orders them for every later user of the name:
// the one that answered first, one taken but silent last (the latest
// silence last of all). A literal host keeps nothing.
TEST(TcpConnectTest, ServedAndSilentAddressesOrderTheNextTry)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    TwoAddresses two;
    ASSERT_NE(two.port, 0);
    int bound = 0;
    const int first = qelmtest::BindLoopback(SOCK_STREAM, 8, &bound, AF_INET, two.port, "127.0.0.5");
    ASSERT_GE(first, 0);
    enum Note { kServed, kSilent };
    struct Step {
        Note note;
        const char* ip;
    };
    struct Case {
        const char* name;
        const char* host;
        std::vector<Step> steps;
        std::vector<std::string> want;
        std::size_t lastResort;
    };
    const std::vector<Case> cases = {
        {"nothing known", "cam.test", {}, {"127.0.0.5", "127.0.0.9"}, 0},
        {"the second served", "cam.test", {{kServed, "127.0.0.9"}}, {"127.0.0.9", "127.0.0.5"}, 0},
        {"the first silent", "cam.test", {{kSilent, "127.0.0.5"}}, {"127.0.0.9", "127.0.0.5"}, 1},
        {"both silent, the second last", "cam.test", {{kSilent, "127.0.0.5"}, {kSilent, "127.0.0.9"}},
         {"127.0.0.5", "127.0.0.9"}, 2},
        {"silent, then served again", "cam.test", {{kSilent, "127.0.0.5"}, {kServed, "127.0.0.5"}},
         {"127.0.0.5", "127.0.0.9"}, 0},
        {"served, then silent", "cam.test", {{kServed, "127.0.0.9"}, {kSilent, "127.0.0.9"}},
         {"127.0.0.5", "127.0.0.9"}, 1},
        {"another name learns nothing", "other.test", {{kServed, "127.0.0.9"}}, {"127.0.0.5", "127.0.0.9"}, 0},
        {"a literal host keeps nothing", "127.0.0.5", {{kServed, "127.0.0.9"}}, {"127.0.0.5", "127.0.0.9"}, 0},
    };
    for (const Case& c : cases) {
        qelm::ForgetServedAddresses();
        for (const Step& s : c.steps) {
            int err = 0;
            const int fd = qelm::ConnectFirst({{Address(AF_INET, s.ip, two.port)}, 0, {}}, "test", WaitLong, &err);
            ASSERT_GE(fd, 0) << c.name;
            const std::string noted = std::string(c.host) == "other.test" ? "cam.test" : c.host;
            if (s.note == kServed)
                qelm::AddressServed(noted, fd);
            else
                qelm::AddressSilent(noted, fd);
            close(fd);
            close(accept(std::string(s.ip) == "127.0.0.5" ? first : two.second, nullptr, nullptr));
        }
        const qelm::Candidates got = qelm::OrderedByService(c.host, {two.First(), two.Second()});
        std::vector<std::string> ips;
        for (const qelm::SockAddr& a : got.addrs)
            ips.push_back(Ip(a));
        EXPECT_EQ(ips, c.want) << c.name;
        EXPECT_EQ(got.lastResort, c.lastResort) << c.name;
    }
    qelm::ForgetServedAddresses();
    close(first);
}

// An address that took a connection and said nothing starts only once the
// others have failed, so it cannot win over a slow one that serves; a try in
// which none connects counts the unanswered ones silent, so the next try
// reaches the silent one that came back.
TEST(TcpConnectTest, ASilentAddressStartsOnlyWhenTheOthersFail)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    qelm::ForgetServedAddresses();
    TwoAddresses two;
    ASSERT_NE(two.port, 0);
    FullListener dropping("127.0.0.5", two.port);
    ASSERT_TRUE(dropping.Full());
    qelm::Candidates c = qelm::OrderedByService("cam.test", {two.First(), two.Second()});
    c.lastResort = 1;  // the second was silent last time
    const auto briefly = [&](std::vector<pollfd>& fds, Clock::time_point until) {
        // Long past the delay between starts, the last resort stays out.
        EXPECT_EQ(until, Clock::time_point::max());
        EXPECT_EQ(fds.size(), 1u);
        return WaitUntil(fds, until, Clock::now() + qelm::ConnectRace::kNextAttemptDelay * 2);
    };
    int err = 0;
    int fd = -1;
    EXPECT_LT(fd = qelm::ConnectFirst(c, "test", briefly, &err), 0) << PeerIp(fd);
    EXPECT_EQ(Queued(two.second), 0u);
    // The next try: the first, never connected, is now the latest silence.
    fd = qelm::ConnectFirst(qelm::OrderedByService("cam.test", {two.First(), two.Second()}), "test", WaitLong, &err);
    ASSERT_GE(fd, 0) << strerror(err);
    EXPECT_EQ(PeerIp(fd), "127.0.0.9");
    close(fd);
    qelm::ForgetServedAddresses();
}

namespace {

// A peer on ip:port that answers each connection's first bytes with "ok",
// `answerMs` after they came (its own pace).
class AnsweringPeer {
public:
    AnsweringPeer(const char* ip, int port, int answerMs)
        : m_net(SOCK_STREAM, 8, AF_INET, ip, port), m_answerMs(answerMs)
    {
        m_net.Start([this] { Serve(); });
    }
    ~AnsweringPeer() { m_net.Stop(); }
    bool Listening() const { return m_net.fd() >= 0; }

private:
    void Serve()
    {
        std::vector<int> clients;
        while (!m_net.stopping()) {
            pollfd p{m_net.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) == 1)
                clients.push_back(accept(m_net.fd(), nullptr, nullptr));
            for (int c : clients) {
                char buf[256];
                if (recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_answerMs));
                    qelmtest::SendAll(c, "ok");
                }
            }
        }
        for (int c : clients)
            close(c);
    }
    qelmtest::LoopbackPeer m_net;
    int m_answerMs;
};

} // namespace

// A first request that gets no answer gives the name's other addresses the
// same request beside it; the first to answer is used. A first address that
// answers after the delay still wins over a second that never answers.
TEST(TcpConnectTest, AnUnansweredRequestIsRacedOnTheOtherAddresses)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    TwoAddresses two;
    ASSERT_NE(two.port, 0);
    close(two.second);  // each case sets up its own second
    two.second = -1;
    const std::string greeting = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    enum Peer { kSilent, kAnswers, kLateAnswers, kRefuses };
    struct Case {
        const char* name;
        Peer first, second;
        const char* want;  // nullptr: none answers
    };
    const Case cases[] = {
        {"the first silent, the second answers", kSilent, kAnswers, "127.0.0.9"},
        {"the first answers after the delay, the second silent", kLateAnswers, kSilent, "127.0.0.5"},
        {"the first silent, the second refuses", kSilent, kRefuses, nullptr},
    };
    for (const Case& c : cases) {
        qelm::ForgetServedAddresses();
        std::vector<std::unique_ptr<AnsweringPeer>> peers;
        std::vector<int> listeners;
        for (const auto& [peer, ip] : {std::pair{c.first, "127.0.0.5"}, std::pair{c.second, "127.0.0.9"}}) {
            int bound = 0;
            if (peer == kAnswers || peer == kLateAnswers)
                peers.push_back(std::make_unique<AnsweringPeer>(ip, two.port, peer == kAnswers ? 0 : 600));
            else
                listeners.push_back(qelmtest::BindLoopback(SOCK_STREAM, peer == kSilent ? 8 : -1, &bound, AF_INET,
                                                           two.port, ip));
        }
        const qelm::Candidates names = qelm::OrderedByService("cam.test", {two.First(), two.Second()});
        int err = 0;
        const int first = qelm::ConnectFirst({{two.First()}, 0, {}}, "test", WaitLong, &err);
        ASSERT_GE(first, 0) << c.name;
        ASSERT_EQ(send(first, greeting.data(), greeting.size(), MSG_NOSIGNAL), ssize_t(greeting.size()));
        // None answering: the whole attempt ends a while past the delay.
        const auto deadline = Clock::now() + (c.want ? std::chrono::seconds(60) : std::chrono::seconds(1));
        const auto wait = [&](std::vector<pollfd>& fds, Clock::time_point until) {
            return WaitUntil(fds, until, deadline);
        };
        const int fd = qelm::AnswerFirst(first, names, greeting, "test", wait, &err);
        if (!c.want) {
            EXPECT_LT(fd, 0) << c.name;
            EXPECT_EQ(err, ETIMEDOUT) << c.name;
        } else {
            ASSERT_GE(fd, 0) << c.name << ": " << strerror(err);
            EXPECT_EQ(PeerIp(fd), c.want) << c.name;
            char buf[8];
            EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 2) << c.name << ": the answer is left to read";
            close(fd);
        }
        // What did not answer goes last next time.
        const qelm::Candidates next = qelm::OrderedByService("cam.test", {two.First(), two.Second()});
        EXPECT_EQ(Ip(next.addrs.back()), c.first == kSilent ? "127.0.0.5" : "127.0.0.9") << c.name;
        for (int l : listeners)
            close(l);
    }
    qelm::ForgetServedAddresses();
}

namespace {

// Drives a race on a clock of its own, a delay between starts per turn, so
// that what each address does, not the machine's pace, decides it; `real`
// bounds the whole in case nothing ever comes.
template <typename Race>
typename Race::State RunOnOwnClock(Race& race, std::chrono::seconds real,
                                   const std::function<std::vector<pollfd>()>& polls)
{
    const auto end = Clock::now() + real;
    auto now = Clock::now();
    for (;;) {
        const auto s = race.Advance(now);
        if (s != Race::State::kPending || Clock::now() >= end)
            return s;
        std::vector<pollfd> fds = polls();
        poll(fds.data(), fds.size(), 20);
        now += qelm::ConnectRace::kNextAttemptDelay;
    }
}

} // namespace

// A name whose every address but the last takes the request and says nothing
// (or takes no connection) is served in one try: the addresses go on starting
// beside the silent ones until one answers, a slow one too. Those that were
// silent go last next time, the one that answered no longer.
TEST(TcpConnectTest, ManySilentAddressesBeforeTheOneThatAnswers)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    using Kind = qelmtest::DeadAddresses::Kind;
    const std::string greeting = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    struct Case {
        const char* name;
        int silent, dropping;
        int answerMs;
    };
    const Case cases[] = {
        {"20 silent, then one that answers", 20, 0, 0},
        {"10 silent and 10 taking no connection, then one that answers", 10, 10, 0},
        {"20 silent, then one that answers after 3 s", 20, 0, 3000},
    };
    for (const Case& c : cases) {
        qelm::ForgetServedAddresses();
        const std::vector<std::string> ips = qelmtest::SpareAddresses(c.silent + c.dropping + 1);
        std::unique_ptr<AnsweringPeer> answers;
        std::unique_ptr<qelmtest::DeadAddresses> silent, dropping;
        int port = 0;
        for (int tries = 0; tries < 20; ++tries) {
            qelmtest::LoopbackPeer probe(SOCK_STREAM, -1, AF_INET, ips.back().c_str());
            port = probe.port();
            silent = std::make_unique<qelmtest::DeadAddresses>(
                std::vector<std::string>(ips.begin(), ips.begin() + c.silent), port, Kind::kSilent);
            dropping = std::make_unique<qelmtest::DeadAddresses>(
                std::vector<std::string>(ips.begin() + c.silent, ips.end() - 1), port, Kind::kDropsSyns);
            if (silent->Ready() && dropping->Ready())
                break;
            port = 0;
        }
        ASSERT_NE(port, 0) << c.name << ": no port free on every address";
        answers = std::make_unique<AnsweringPeer>(ips.back().c_str(), port, c.answerMs);
        ASSERT_TRUE(answers->Listening()) << c.name;
        std::vector<qelm::SockAddr> addrs;
        for (const std::string& ip : ips)
            addrs.push_back(qelmtest::Ipv4Address(ip.c_str(), port));
        const qelm::Candidates names = qelm::OrderedByService("cam.test", addrs);
        int err = 0;
        const int first = qelm::ConnectFirst({{addrs.front()}, 0, {}}, "test", WaitLong, &err);
        ASSERT_GE(first, 0) << c.name;
        ASSERT_EQ(send(first, greeting.data(), greeting.size(), MSG_NOSIGNAL), ssize_t(greeting.size()));

        qelm::AnswerRace race(first, names, greeting, "test");
        const auto s = RunOnOwnClock(race, std::chrono::seconds(60), [&] { return race.Polls(); });
        ASSERT_EQ(int(s), int(qelm::AnswerRace::State::kAnswered)) << c.name;
        const int fd = race.TakeAnswered();
        EXPECT_EQ(PeerIp(fd), ips.back()) << c.name;
        close(fd);
        const qelm::Candidates next = qelm::OrderedByService("cam.test", addrs);
        EXPECT_EQ(Ip(next.addrs.front()), ips[size_t(c.silent)]) << c.name << ": the silent ones go last";
        EXPECT_EQ(next.lastResort, size_t(c.silent)) << c.name;
    }
    qelm::ForgetServedAddresses();
}

// Each try of a name whose addresses take no connection reaches those not
// tried before: what is kept of the name covers every address it has, so a
// name with more such addresses than a try reaches is served within a few.
TEST(TcpConnectTest, EveryAddressOfANameIsReachedOverItsTries)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    qelm::ForgetServedAddresses();
    constexpr int kDropping = 50;
    constexpr int kStartsPerTry = 20;
    const std::vector<std::string> ips = qelmtest::SpareAddresses(kDropping + 1);
    std::unique_ptr<qelmtest::LoopbackPeer> serves;
    std::unique_ptr<qelmtest::DeadAddresses> dropping;
    for (int tries = 0; tries < 20; ++tries) {
        serves = std::make_unique<qelmtest::LoopbackPeer>(SOCK_STREAM, 8, AF_INET, ips.back().c_str());
        dropping = std::make_unique<qelmtest::DeadAddresses>(std::vector<std::string>(ips.begin(), ips.end() - 1),
                                                             serves->port(), qelmtest::DeadAddresses::Kind::kDropsSyns);
        if (serves->fd() >= 0 && dropping->Ready())
            break;
        dropping.reset();
    }
    ASSERT_TRUE(dropping) << "no port free on every address";
    std::vector<qelm::SockAddr> addrs;
    for (const std::string& ip : ips)
        addrs.push_back(qelmtest::Ipv4Address(ip.c_str(), serves->port()));
    std::string reached;
    int tries = 0;
    for (; tries < 4 && reached.empty(); ++tries) {
        qelm::ConnectRace race(qelm::OrderedByService("cam.test", addrs), "test");
        auto now = Clock::now();
        for (int i = 0; i < kStartsPerTry; ++i, now += qelm::ConnectRace::kNextAttemptDelay) {
            std::vector<pollfd> fds;
            for (const int fd : race.Fds())
                fds.push_back({fd, POLLOUT, 0});
            poll(fds.data(), fds.size(), 20);
            if (race.Advance(now) == qelm::ConnectRace::State::kConnected) {
                const int fd = race.TakeConnected();
                reached = PeerIp(fd);
                close(fd);
                break;
            }
        }
    }
    EXPECT_EQ(reached, ips.back());
    EXPECT_EQ(tries, 3) << "each try reaches " << kStartsPerTry << " addresses not tried before";
    qelm::ForgetServedAddresses();
}

// A try of a name that ends with none of its addresses serving says so, once,
// through the repeated-line rule under the name: a name that stays dead
// costs a line a minute, not one per try; a try that is served says nothing.
TEST(TcpConnectTest, ATryWithNoAddressServingSaysSoOnceUnderTheName)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    qelm::ForgetServedAddresses();
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> lines;  // key, line
    qelm::SetPlatformRepeatLogSink([&](const std::string& key, int, const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.emplace_back(key, line);
    });
    TwoAddresses two;
    ASSERT_NE(two.port, 0);
    const std::string greeting = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    int bound = 0;
    const int first = qelmtest::BindLoopback(SOCK_STREAM, 8, &bound, AF_INET, two.port, "127.0.0.5");
    ASSERT_GE(first, 0);
    const std::vector<qelm::SockAddr> addrs = {two.First(), two.Second()};
    const auto briefly = [&](std::vector<pollfd>& fds, Clock::time_point until) {
        return WaitUntil(fds, until, Clock::now() + qelm::ConnectRace::kNextAttemptDelay * 4);
    };
    for (int i = 0; i < 2; ++i) {
        // Both take the request and never answer.
        int err = 0;
        const int fd = qelm::ConnectFirst({{two.First()}, 0, {}}, "test", WaitLong, &err);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL), ssize_t(greeting.size()));
        EXPECT_LT(qelm::AnswerFirst(fd, qelm::OrderedByService("cam.test", addrs), greeting, "test", briefly, &err), 0);
        EXPECT_EQ(err, ETIMEDOUT);
    }
    close(first);
    close(two.second);  // none takes the connection now
    two.second = -1;
    int err = 0;
    EXPECT_LT(qelm::ConnectFirst(qelm::OrderedByService("cam.test", addrs), "test", WaitLong, &err), 0);
    // A literal host is the caller's to tell.
    EXPECT_LT(qelm::ConnectFirst(qelm::OrderedByService("127.0.0.5", addrs), "test", WaitLong, &err), 0);
    qelm::SetPlatformRepeatLogSink({});
    const std::string key = lines.empty() ? "" : lines.front().first;
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& [k, line] : lines) {
        EXPECT_EQ(k, key) << line;
        EXPECT_NE(line.find("cam.test:" + std::to_string(two.port)), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].second.find("answered (2 of 2 tried)"), std::string::npos) << lines[0].second;
    EXPECT_NE(lines[2].second.find("took the connection (2 of 2 tried)"), std::string::npos) << lines[2].second;
    qelm::ForgetServedAddresses();
}
