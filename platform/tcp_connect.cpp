// Stream connections over every address of a host (see tcp_connect.h).
#include "platform/tcp_connect.h"

#include "platform/netguard.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelm {

std::vector<SockAddr> StreamAddresses(const std::string& host, int port)
{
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

namespace {

// One address: 0 connected, else the errno; *final when no other may follow.
int TryOne(int fd, const SockAddr& a, const char* what, const WaitWritable& wait, bool* final)
{
    if (GuardedConnect(fd, a.get(), a.len, what) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    if (const int w = wait(fd); w != 0) {
        *final = true;
        return w;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
        return EIO;
    return soErr;
}

} // namespace

int ConnectFirst(const std::vector<SockAddr>& addrs, const char* what, const WaitWritable& wait, int* err)
{
    *err = EHOSTUNREACH;
    for (const SockAddr& a : addrs) {
        const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *err = errno;
            continue;
        }
        bool final = false;
        *err = TryOne(fd, a, what, wait, &final);
        if (*err == 0)
            return fd;
        ::close(fd);
        if (final)
            break;
    }
    return -1;
}

} // namespace qelm
