// A fake alarm server on 127.0.0.1: receives the session's datagrams, keeps
// them, and sends what a test asks to the client that last spoke.
#pragma once

#include "alarms/udp_packets.h"
#include "tests/support/wait_for.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace alarmtest {

using Bytes = std::vector<uint8_t>;

// One background thread receives datagrams while the test thread queries and sends. m_mutex guards
// the received list and the client address, which both threads use; the port, the socket and the
// reply function are set before the thread starts and stay unchanged while it runs.
class FakeAlarmServer {
public:
    // reply: what to answer to each datagram (may be empty).
    explicit FakeAlarmServer(std::function<std::vector<Bytes>(const Bytes&)> reply = nullptr)
        : m_reply(std::move(reply))
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one and getsockname below reads it
        // back.
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Started last, since Run uses the socket at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeAlarmServer()
    {
        m_stop = true;
        // Run sees the flag after its current poll, at most about 10 ms when idle. Joining before
        // the close keeps the thread from using a closed descriptor.
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }
    std::vector<Bytes> Received()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_received;
    }
    std::vector<Bytes> ReceivedCommand(uint16_t command)
    {
        std::vector<Bytes> out;
        // Received returns a copy, so the lock is not held during the scan. Datagrams shorter than
        // the 16-byte header are skipped.
        for (const Bytes& b : Received())
            if (b.size() >= 16 && qelm::LoadLE16(b.data() + 10) == command)
                out.push_back(b);
        return out;
    }
    void Send(const Bytes& b)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // Before any datagram has arrived there is no address to send to, and the packet is
        // silently dropped.
        if (m_haveClient)
            sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&m_client), sizeof m_client);
    }
    bool HasClient()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_haveClient;
    }
    // The client's port as the server saw it (0 before it spoke).
    int ClientPort()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_haveClient ? ntohs(m_client.sin_port) : 0;
    }

    // Builds a zeroed packet with a 16-byte header; length counts the header and must be at least
    // 16. A length of 160 stores 144 at offset 4.
    static Bytes Packet(uint16_t command, std::size_t length)
    {
        Bytes b(length, 0);
        std::memcpy(b.data(), "kwzd", 4);
        qelm::StoreLE32(b.data() + 4, uint32_t(length - 16));
        qelm::StoreLE16(b.data() + 8, 16);
        qelm::StoreLE16(b.data() + 10, command);
        return b;
    }
    static Bytes LoginRsp(uint32_t result, uint32_t id1, uint32_t id2, std::size_t length = 160)
    {
        Bytes b = Packet(udpmsg::kCmdLoginRsp, length);
        qelm::StoreLE32(b.data() + 16, result);
        qelm::StoreLE32(b.data() + 24, id1);
        qelm::StoreLE32(b.data() + 28, id2);
        return b;
    }
    static Bytes Notice(uint64_t devId, uint32_t type, const std::string& text, std::size_t length = 1232)
    {
        Bytes b = Packet(udpmsg::kCmdNotice, length);
        // Low byte first: 0x0102 puts 0x02 at offset 16 and 0x01 at 17.
        for (int i = 0; i < 8; ++i)
            b[16 + i] = uint8_t(devId >> (8 * i));
        qelm::StoreLE32(b.data() + 24, type);
        // At most 1203 bytes are copied, ending at offset 1231, so the default 1232-byte packet
        // keeps a final zero. A smaller length needs a shorter text.
        std::memcpy(b.data() + 28, text.data(), std::min<std::size_t>(text.size(), 1203));
        return b;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buf[4096];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            Bytes b(buf, buf + n);
            std::vector<Bytes> replies;
            {
                // Recorded before replying, so a client that has its answer can count on its
                // request being in Received. The latest sender replaces the earlier client.
                std::lock_guard<std::mutex> g(m_mutex);
                m_client = from;
                m_haveClient = true;
                m_received.push_back(b);
            }
            // Called on the receiving thread with the mutex released, so the function may itself
            // call Received or Send without deadlock.
            if (m_reply)
                replies = m_reply(b);
            for (const Bytes& r : replies)
                sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::function<std::vector<Bytes>(const Bytes&)> m_reply;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
    sockaddr_in m_client{};
    bool m_haveClient = false;
    std::thread m_thread;
};

// Another peer on 127.0.0.1 that writes to the client's port as if it were
// the server.
class Forger {
public:
    Forger()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding gives this socket its own port, so its packets share the server's IP address but
        // not its source port.
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Forger() { close(m_fd); }
    void SendTo(int port, const Bytes& b)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int m_fd = -1;
};

// Runs the calling thread's Qt events between checks, so queued signals and timers can make the
// condition true. The condition is tested before the clock, so one that already holds succeeds
// even with ms at 0.
inline bool WaitFor(const std::function<bool()>& done, int ms = qelmtest::kStateWaitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace alarmtest
