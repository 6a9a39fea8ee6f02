// A host name with several addresses, and an address that takes no
// connection: what a test needs to show how a name's addresses are tried.
#pragma once

#include "platform/tcp_connect.h"
#include "tests/support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace qelmtest {

inline qelm::SockAddr Ipv4Address(const char* ip, int port)
{
    qelm::SockAddr a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &v4->sin_addr);
    a.len = sizeof *v4;
    return a;
}

// While it lives, "localhost" resolves to `ips` in that order (as a private
// hosts file would give it), and no address of any name is known to have
// served. One at a time.
class LocalhostAddresses {
public:
    explicit LocalhostAddresses(std::vector<std::string> ips)
    {
        qelm::ForgetServedAddresses();
        Ips() = std::move(ips);
        qelm::SetNameResolverForTests(&Resolve);
    }
    ~LocalhostAddresses()
    {
        qelm::SetNameResolverForTests(nullptr);
        qelm::ForgetServedAddresses();
    }
    LocalhostAddresses(const LocalhostAddresses&) = delete;
    LocalhostAddresses& operator=(const LocalhostAddresses&) = delete;

private:
    static std::vector<std::string>& Ips()
    {
        static std::vector<std::string> ips;
        return ips;
    }
    static std::vector<qelm::SockAddr> Resolve(const std::string& host, int port)
    {
        std::vector<qelm::SockAddr> out;
        if (host == "localhost")
            for (const std::string& ip : Ips())
                out.push_back(Ipv4Address(ip.c_str(), port));
        return out;
    }
};

// "localhost" resolves to 127.0.0.5, then 127.0.0.9.
class TwoAddressLocalhost : public LocalhostAddresses {
public:
    static constexpr const char* kFirst = "127.0.0.5";
    static constexpr const char* kSecond = "127.0.0.9";
    TwoAddressLocalhost() : LocalhostAddresses({kFirst, kSecond}) {}
};

// 127.1.0.1, 127.1.0.2, ...: n addresses apart from any a test gives a name.
inline std::vector<std::string> SpareAddresses(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    return out;
}

// A listener on ip:port whose accept queue is full, so that the kernel drops
// every SYN to it: a connect goes unanswered, as to a host behind a firewall
// that drops. Room() lets one more in.
class FullListener {
public:
    FullListener(const char* ip, int port)
    {
        int bound = 0;
        m_fd = BindLoopback(SOCK_STREAM, 0, &bound, AF_INET, port, ip);
        const qelm::SockAddr a = Ipv4Address(ip, port);
        for (int i = 0; m_fd >= 0 && i < 64 && !Full(); ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c >= 0 && connect(c, a.get(), a.len) == 0)
                m_fillers.push_back(c);
            else if (c >= 0)
                close(c);
        }
    }
    ~FullListener()
    {
        for (int c : m_fillers)
            close(c);
        if (m_fd >= 0)
            close(m_fd);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // The kernel's own test: more queued than the backlog allows.
    bool Full() const
    {
        tcp_info ti{};
        socklen_t len = sizeof ti;
        return m_fd >= 0 && getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_unacked > ti.tcpi_sacked;
    }
    void Room()
    {
        const int c = accept(m_fd, nullptr, nullptr);
        if (c >= 0)
            m_fillers.push_back(c);
    }

private:
    int m_fd = -1;
    std::vector<int> m_fillers;
};

// Addresses on one port that do not serve: each takes the connection and
// never answers (its accept queue takes what comes), or takes none.
class DeadAddresses {
public:
    enum class Kind { kSilent, kDropsSyns };
    DeadAddresses(const std::vector<std::string>& ips, int port, Kind kind)
    {
        for (const std::string& ip : ips) {
            int bound = 0;
            if (kind == Kind::kSilent) {
                m_silent.push_back(BindLoopback(SOCK_STREAM, 64, &bound, AF_INET, port, ip.c_str()));
                m_ready = m_ready && m_silent.back() >= 0;
            } else {
                m_drops.push_back(std::make_unique<FullListener>(ip.c_str(), port));
                m_ready = m_ready && m_drops.back()->Full();
            }
        }
    }
    ~DeadAddresses()
    {
        for (int fd : m_silent)
            if (fd >= 0)
                close(fd);
    }
    DeadAddresses(const DeadAddresses&) = delete;
    DeadAddresses& operator=(const DeadAddresses&) = delete;

    // Every address is set up (its port was free).
    bool Ready() const { return m_ready; }

private:
    std::vector<int> m_silent;
    std::vector<std::unique_ptr<FullListener>> m_drops;
    bool m_ready = true;
};

// Connections waiting in a listener's accept queue.
inline unsigned Queued(int listener)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? ti.tcpi_unacked : 0;
}

} // namespace qelmtest
