// A peer of the relay transport that speaks the wire by hand, and the
// hostile frames a server must survive. The transport's tests and the
// relay_peer tool share them.
#pragma once

#include "controls/relaylib/ts_net_transport.h"
#include "platform/fixed_field.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qelm::tstest {

using namespace qelm::ts::net;

// A blocking socket peer.
class RawPeer {
public:
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer()
    {
        if (fd >= 0)
            close(fd);
    }
    // from: the source address (127.x.y.z gives peers of their own), or null.
    bool Connect(int port, int timeoutSeconds = 30, const char* from = nullptr)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            if (inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
                bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_timeout = timeoutSeconds;
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool SendBytes(const std::vector<char>& b)
    {
        return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // The next frame, or false when the server closed (or sent garbage or
    // nothing in time).
    bool Read(Frame* f)
    {
        for (;;) {
            const auto r = reader.Next(f);
            if (r == FrameReader::kFrame)
                return true;
            if (r == FrameReader::kBad)
                return false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout);
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 10) == 0) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                if (whileWaiting)
                    whileWaiting();
            }
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_ended = n == 0 || errno == ECONNRESET;
                return false;
            }
            reader.Feed(buf, std::size_t(n));
        }
    }
    // True when the server ends the connection (reads whatever comes first);
    // false when it is still open at the timeout.
    bool ClosedByServer()
    {
        Frame f;
        while (Read(&f)) {
        }
        return m_ended || reader.Next(&f) == FrameReader::kBad;
    }
    bool LogIn(const char* user, const char* digest)
    {
        return SendLogin(user, digest) && LoginAnswer() == 0;
    }
    // Reads the nonce and sends the login; false when no nonce came.
    bool SendLogin(const char* user, const char* digest)
    {
        Frame f;
        if (!Read(&f) || f.kind != kNonce)
            return false;
        NonceRecord n;
        std::memcpy(&n, f.payload.data(), sizeof n);
        LoginRecord login{};
        qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, user);
        qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(n.szNonce, digest).c_str());
        return SendBytes(EncodeRecord(kLogin, login));
    }
    // The login's result: 0 accepted, 1 refused, -1 no answer (closed).
    int LoginAnswer()
    {
        Frame f;
        if (!Read(&f) || f.kind != kLoginResult)
            return -1;
        ResultRecord r;
        std::memcpy(&r, f.payload.data(), sizeof r);
        return r.nResult;
    }
    int fd = -1;
    FrameReader reader;
    // Runs while a read waits (a test whose login check needs its own thread).
    std::function<void()> whileWaiting;

private:
    int m_timeout = 30;
    bool m_ended = false;
};

// A listening socket for a hand-written server.
struct RawServer {
    int fd = -1;
    int port = 0;
    RawServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd, 4);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~RawServer() { close(fd); }
    // Accepts one client and logs it in; the connection's socket.
    int AcceptAndLogIn()
    {
        const int c = accept(fd, nullptr, nullptr);
        NonceRecord n{};
        qelm::CopyZeroFilled(n.szNonce, sizeof n.szNonce, "0123456789ABCDEF0123456789ABCDEF");
        auto f = EncodeRecord(kNonce, n);
        send(c, f.data(), f.size(), MSG_NOSIGNAL);
        std::vector<char> buf(kHeaderSize + sizeof(LoginRecord));
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t r = recv(c, buf.data() + got, buf.size() - got, 0);
            if (r <= 0)
                break;
            got += std::size_t(r);
        }
        ResultRecord ok{0};
        f = EncodeRecord(kLoginResult, ok);
        send(c, f.data(), f.size(), MSG_NOSIGNAL);
        return c;
    }
};

// One hostile frame: its bytes, and whether it comes before the login
// (the others follow a good login).
struct HostileFrame {
    const char* what;
    std::vector<char> bytes;
    bool beforeLogin;
};

// Each of these closes the connection that sends it, and only that one.
inline std::vector<HostileFrame> HostileFrames(const char* name)
{
    TsVideoRequest vreq{};
    qelm::CopyZeroFilled(vreq.szName, kTsNameSize, name);
    TsVideoRequest unterminated{};
    std::memset(unterminated.szName, 'n', kTsNameSize);
    const DevListHead oneItem{0, 1};
    const DevListHead threeItems{0, 3};
    const std::vector<char> twoItems(2 * sizeof(RelayDevRecord));
    ByDateRspHead bd{};
    bd.nMapSize = int32_t(kTsMinuteMapSize);
    std::string badMap(kTsMinuteMapSize, 'A');
    badMap[100] = 'D';
    auto over = Encode(kReplayStart, nullptr, 0);
    const uint32_t len = uint32_t(kMaxPayload) + 100;
    std::memcpy(over.data() + 8, &len, 4);
    return {
        {"short", Encode(kVideoReq, &vreq, 10), false},
        {"long", Encode(kVideoReq, &vreq, sizeof vreq, "xx", 2), false},
        {"over 8 MiB", over, false},
        {"unterminated text", EncodeRecord(kVideoReq, unterminated), false},
        {"a server's frame", Encode(kDevList, &oneItem, sizeof oneItem), false},
        {"count mismatch", Encode(kDevList, &threeItems, sizeof threeItems, twoItems.data(), twoItems.size()), false},
        {"bad letters", Encode(kSearchByDateRsp, &bd, sizeof bd, badMap.data(), badMap.size()), false},
        {"a second login", EncodeRecord(kLogin, LoginRecord{}), false},
        {"request before login", Encode(kDevListReq, nullptr, 0), true},
    };
}

} // namespace qelm::tstest
