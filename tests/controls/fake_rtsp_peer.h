// Shared by the stream pull tests: a misbehaving RTSP server on 127.0.0.1
// whose answers each test writes itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pulltest {

// A misbehaving RTSP server on 127.0.0.1 (or another loopback address). Each
// request goes to the test's handler on the connection's own thread; the
// handler writes what it likes and returns false to close the connection.
class FakeRtspPeer {
public:
    struct Request {
        std::string method;
        std::string cseq;
        std::string text;
    };
    using Handler = std::function<bool(FakeRtspPeer& peer, int fd, const Request& r)>;

    explicit FakeRtspPeer(Handler handler, std::string host = "127.0.0.1")
        : m_handler(std::move(handler)), m_host(std::move(host))
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, m_host.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~FakeRtspPeer()
    {
        m_stop = true;
        if (m_accept.joinable())
            m_accept.join();
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (int fd : m_open)
                shutdown(fd, SHUT_RDWR);   // ends sends the client no longer takes
        }
        for (std::thread& t : m_connections)
            t.join();
        if (m_listen >= 0)
            close(m_listen);
    }
    FakeRtspPeer(const FakeRtspPeer&) = delete;
    FakeRtspPeer& operator=(const FakeRtspPeer&) = delete;

    int Port() const { return m_port; }
    // The server restarts: every connection is closed now, and those that
    // come in the next `resetFor` are reset as they come.
    void GoDown(std::chrono::milliseconds resetFor)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_upAt = std::chrono::steady_clock::now() + resetFor;
        ++m_restarts;
        for (int fd : m_open)
            shutdown(fd, SHUT_RDWR);
    }
    // Restarts so far: a handler that sends its media elsewhere (over UDP)
    // stops when the count changes.
    int Restarts() const { return m_restarts; }
    std::string Url() const { return "rtsp://" + m_host + ":" + std::to_string(m_port) + "/live"; }
    bool Stopped() const { return m_stop; }
    int Count(const std::string& method) const
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_counts.find(method);
        return it == m_counts.end() ? 0 : it->second;
    }

    // False when the client went away or the peer is stopping.
    bool Send(int fd, const void* p, size_t n) const
    {
        auto* b = static_cast<const char*>(p);
        while (n && !m_stop) {
            ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            b += k;
            n -= static_cast<size_t>(k);
        }
        return n == 0;
    }
    bool Send(int fd, const std::string& s) const { return Send(fd, s.data(), s.size()); }

    // How a client took bytes fed to it: how many went out, and whether it
    // shut the connection on bytes it had not read (the kernel then resets
    // it) rather than after reading them all.
    struct Fed {
        size_t sent = 0;
        bool reset = false;
    };
    // Sends filler, again and again, until total bytes went out or the client
    // went; then waits for the client to close (or the peer to stop).
    Fed Feed(int fd, const std::string& filler, size_t total) const
    {
        Fed f;
        while (f.sent < total && !m_stop) {
            const ssize_t k = send(fd, filler.data(), std::min(filler.size(), total - f.sent), MSG_NOSIGNAL);
            if (k <= 0) {
                f.reset = errno == ECONNRESET || errno == EPIPE;
                return f;
            }
            f.sent += static_cast<size_t>(k);
        }
        char sink[4096];
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t k = recv(fd, sink, sizeof sink, 0);
            if (k == 0)
                return f;   // closed after reading all
            if (k < 0) {
                f.reset = errno == ECONNRESET;
                return f;
            }
        }
        return f;
    }

    static std::string Reply(const Request& r, const std::string& headers = "", const std::string& body = "")
    {
        std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + r.cseq + "\r\n" + headers;
        if (!body.empty())
            s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return s + "\r\n" + body;
    }
    // The interleaved channels a SETUP asks for ("0-1" when it names none).
    static std::string Channels(const Request& r)
    {
        size_t p = r.text.find("interleaved=");
        return p == std::string::npos ? "0-1" : r.text.substr(p + 12, r.text.find_first_of(";\r", p) - p - 12);
    }
    // The SETUP answer for RTP over the RTSP connection, on the channels asked for.
    static std::string SetupReply(const Request& r)
    {
        return Reply(r, "Session: 4711\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + Channels(r) + "\r\n");
    }
    // Answers a request as a camera serving SDP does. True when it was PLAY
    // and its answer went out: the caller then sends the media; otherwise
    // *answered says whether the answer went out.
    bool AnswerAsCamera(int fd, const Request& r, const std::string& sdp, bool* answered) const
    {
        *answered = false;
        if (r.method == "DESCRIBE")
            *answered = Send(fd, Reply(r, "Content-Type: application/sdp\r\n", sdp));
        else if (r.method == "SETUP")
            *answered = Send(fd, SetupReply(r));
        else if (r.method != "PLAY")
            *answered = Send(fd, Reply(r, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
        else
            return Send(fd, Reply(r, "Session: 4711\r\n"));
        return false;
    }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> g(m_lock);
            if (std::chrono::steady_clock::now() < m_upAt) {
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(fd);
                continue;
            }
            m_open.push_back(fd);
            m_connections.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd)
    {
        std::string buf;
        bool open = true;
        while (open && !m_stop) {
            if (!buf.empty() && buf[0] == '$') {   // the client's RTCP on its channel: skip it
                if (buf.size() >= 4) {
                    size_t len = 4 + ((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]));
                    if (buf.size() >= len) {
                        buf.erase(0, len);
                        continue;
                    }
                }
            } else if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) {
                Request r;
                r.text = buf.substr(0, end + 4);
                buf.erase(0, end + 4);
                r.method = r.text.substr(0, r.text.find(' '));
                size_t c = r.text.find("CSeq:");
                if (c != std::string::npos) {
                    size_t b = r.text.find_first_not_of(' ', c + 5);
                    r.cseq = r.text.substr(b, r.text.find('\r', b) - b);
                }
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    ++m_counts[r.method];
                }
                open = m_handler(*this, fd, r);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_open.erase(std::find(m_open.begin(), m_open.end(), fd));
        close(fd);
    }

    Handler m_handler;
    std::string m_host;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    mutable std::mutex m_lock;
    std::vector<int> m_open;
    std::vector<std::thread> m_connections;
    std::map<std::string, int> m_counts;
    std::chrono::steady_clock::time_point m_upAt{};   // under m_lock
    std::atomic<int> m_restarts{0};
};

} // namespace pulltest
