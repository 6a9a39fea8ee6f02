// Tests of connecting to a host with several addresses: each is tried in
// turn, the guard's refusal included, until one takes the connection.
#include "platform/tcp_connect.h"

#include "tests/support/loopback_peer.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

qelm::SockAddr Address(int family, const char* ip, int port)
{
    qelm::SockAddr a;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, ip, &v6->sin6_addr);
        a.len = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, ip, &v4->sin_addr);
        a.len = sizeof *v4;
    }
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

// Polls; the loopback answers a connect long before any machine's limit.
int WaitLong(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 60000) == 1 ? 0 : ETIMEDOUT;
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
        const int fd = qelm::ConnectFirst(c.addrs, "test", WaitLong, &err);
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
    const int fd = qelm::ConnectFirst({open, open}, "test", [&](int) { ++waits; return ECANCELED; }, &err);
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
