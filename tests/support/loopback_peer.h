// A socket bound to a free port on 127.0.0.1 (or ::1) with the thread that serves it:
// the set-up every hand-written test peer (HTTP, RTSP, UDP) starts from.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qelmtest {

// Binds a socket of `type` (SOCK_STREAM or SOCK_DGRAM) to 127.0.0.1 (or ::1
// for AF_INET6; or `ipv4`, another address of 127/8) on `wantPort` or a free
// port and, for a stream socket, listens with `backlog` (below 0: does not
// listen). Returns the socket and sets *port, or returns -1 and leaves *port 0.
inline int BindLoopback(int type, int backlog, int* port, int family = AF_INET, int wantPort = 0,
                        const char* ipv4 = nullptr)
{
    *port = 0;
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(uint16_t(wantPort));
        len = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (ipv4)
            inet_pton(AF_INET, ipv4, &v4->sin_addr);
        v4->sin_port = htons(uint16_t(wantPort));
        len = sizeof *v4;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ((type & 0xF) == SOCK_STREAM && backlog >= 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return fd;
}

// Sends all of `data` unless the peer goes (or `stop` turns true) first.
inline bool SendAll(int fd, const std::string& data, const std::atomic<bool>* stop = nullptr)
{
    for (size_t sent = 0; sent < data.size();) {
        if (stop && *stop)
            return false;
        const ssize_t w = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        sent += size_t(w);
    }
    return true;
}

// The bound socket and its serving thread. Its owner starts the thread once
// its own members are set up, and stops it before they go: Stop() in the
// owner's destructor (it is also called here, as a last resort).
class LoopbackPeer {
public:
    explicit LoopbackPeer(int type = SOCK_STREAM, int backlog = 8, int family = AF_INET, const char* ipv4 = nullptr,
                          int wantPort = 0)
    {
        m_fd = BindLoopback(type, backlog, &m_port, family, wantPort, ipv4);
    }
    ~LoopbackPeer()
    {
        Stop();
        if (m_fd >= 0)
            close(m_fd);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Runs `serve` on the thread; nothing runs when the socket could not be bound.
    void Start(std::function<void()> serve)
    {
        if (m_fd >= 0)
            m_thread = std::thread(std::move(serve));
    }
    // Asks the serving loop to end (it polls stopping()) and waits for it.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int fd() const { return m_fd; }
    int port() const { return m_port; }
    bool stopping() const { return m_stop; }
    const std::atomic<bool>* stopFlag() const { return &m_stop; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace qelmtest
