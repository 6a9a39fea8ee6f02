// A whole site of RTSP cameras on one port for the site bench: camera i is
// 127.1.(i / 250).(i % 250 + 1); one socket bound to the port on every
// address takes them all, and a connection not made over loopback is closed
// at once. OPTIONS is answered, DESCRIBE asks for Digest (no qop) and answers
// a small SDP once the log-in is right.
//   rtsp_site_responder [--port P] [--user U] [--password W]
// Prints "PORT p", then reads commands on stdin, one a line:
//   offline FIRST COUNT   cameras FIRST.. close their connections and refuse new ones
//   online FIRST COUNT    and take them back
//   stats                 prints "requests N connections N"
#include "controls/onvif/onvif_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Last octets run from 1 to 250, so CameraOf treats .0 and .251 to .255 as no camera.
constexpr int kCamerasPerBlock = 250;
// The third octet gives 256 blocks of 250, 64000 cameras in all; this sizes Site::offline and
// bounds the range a command may name.
constexpr int kMaxCameras = 256 * kCamerasPerBlock;
constexpr char kRealm[] = "site";
// One fixed nonce serves every challenge, so DigestOk can recompute the hash without keeping
// anything per connection.
constexpr char kNonce[] = "5173a0e2bd4f";
constexpr std::size_t kMaxRequest = 16384;

// Camera index of a 127.1.x.y address; -1 for any other.
int CameraOf(const sockaddr_in& a)
{
    const std::uint32_t ip = ntohl(a.sin_addr.s_addr);
    if ((ip >> 16) != 0x7F01)
        return -1;
    const int x = int((ip >> 8) & 0xFF), y = int(ip & 0xFF);
    if (y < 1 || y > kCamerasPerBlock)
        return -1;
    return x * kCamerasPerBlock + y - 1;
}

bool Loopback(const sockaddr_in& a)
{
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

// Returns the value of a header, or an empty string when it is absent. The key starts with the
// line break, so a name matches only at the start of a line, in any letter case, and never inside
// a value or the request line.
std::string Header(const std::string& req, const char* name)
{
    const std::string key = std::string("\r\n") + name + ":";
    std::size_t p = 0;
    for (;;) {
        p = req.find("\r\n", p);
        if (p == std::string::npos)
            return {};
        if (strncasecmp(req.c_str() + p, key.c_str(), key.size()) == 0)
            break;
        p += 2;
    }
    std::size_t v = p + key.size();
    while (v < req.size() && req[v] == ' ')
        ++v;
    // If no line break follows, the count is still larger than what is left, and substr stops at
    // the end of the string.
    return req.substr(v, req.find("\r\n", v) - v);
}

std::string Param(const std::string& h, const char* name)
{
    const std::string key = std::string(name) + "=";
    std::size_t p = h.find(key);
    // A match counts only at the start or after a space or comma; otherwise a search for nonce=
    // would stop inside cnonce=.
    while (p != std::string::npos && p > 0 && h[p - 1] != ' ' && h[p - 1] != ',')
        p = h.find(key, p + 1);
    if (p == std::string::npos)
        return {};
    p += key.size();
    // A quoted value may hold commas and spaces, so it runs to the closing quote, or to the end if
    // there is none; a bare one such as nc=00000001 ends at the first comma or space.
    if (p < h.size() && h[p] == '"') {
        const std::size_t e = h.find('"', p + 1);
        return h.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    }
    return h.substr(p, h.find_first_of(", ", p) - p);
}

// State shared by the accept, serve and command steps, all run from main's single loop, so it has
// no lock. Both maps are keyed by descriptor and must be cleared together, because the kernel
// gives a closed number to a later connection.
struct Site {
    std::string user = "admin", password = "123456";
    std::vector<bool> offline = std::vector<bool>(kMaxCameras, false);
    std::unordered_map<int, int> cameraOf;  // fd -> camera
    // Bytes received that do not yet make up a whole request.
    std::unordered_map<int, std::string> pending;
    unsigned long long requests = 0;

    // Recomputes the digest from the site's own user, password, realm and nonce and compares it
    // with the client's; only the uri, qop, nc and cnonce are taken from the header.
    bool DigestOk(const std::string& req, const std::string& method) const
    {
        const std::string h = Header(req, "Authorization");
        if (strncasecmp(h.c_str(), "Digest ", 7) != 0 || Param(h, "username") != user)
            return false;
        const std::string ha1 = qelm::onvif::Md5Hex(user + ":" + kRealm + ":" + password);
        const std::string ha2 = qelm::onvif::Md5Hex(method + ":" + Param(h, "uri"));
        // The challenge offers no qop, which gives the short form of the hash; a client that sends
        // one anyway is checked with the longer form.
        const std::string qop = Param(h, "qop");
        const std::string want =
            qop.empty() ? qelm::onvif::Md5Hex(ha1 + ":" + kNonce + ":" + ha2)
                        : qelm::onvif::Md5Hex(ha1 + ":" + kNonce + ":" + Param(h, "nc") + ":" + Param(h, "cnonce") +
                                              ":" + qop + ":" + ha2);
        return Param(h, "response") == want;
    }

    std::string Answer(const std::string& req)
    {
        ++requests;
        // The client's sequence number is sent back so that it can pair the reply with its
        // request.
        const std::string cseq = "CSeq: " + Header(req, "CSeq") + "\r\n";
        const std::string method = req.substr(0, req.find(' '));
        if (method == "OPTIONS")
            return "RTSP/1.0 200 OK\r\n" + cseq + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
        if (method == "DESCRIBE") {
            // A first DESCRIBE without Authorization ends here and learns the realm and nonce; the
            // repeat with a digest gets the SDP, so such a log-in adds two to the request count.
            if (!DigestOk(req, method))
                return "RTSP/1.0 401 Unauthorized\r\n" + cseq + "WWW-Authenticate: Digest realm=\"" + kRealm +
                       "\", nonce=\"" + kNonce + "\"\r\n\r\n";
            const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=site\r\nt=0 0\r\n"
                                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
            return "RTSP/1.0 200 OK\r\n" + cseq + "Content-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        }
        return "RTSP/1.0 454 Session Not Found\r\n" + cseq + "\r\n";
    }
};

// Forgets a connection everywhere. It erases from both maps, so callers must not hold a reference
// or iterator to this entry afterwards.
void Drop(int ep, Site& site, int fd)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    site.cameraOf.erase(fd);
    site.pending.erase(fd);
}

void Accept(int ep, int listener, Site& site)
{
    // Takes every waiting connection; the listener is non-blocking, so accept4 fails once the
    // queue is empty and ends the loop.
    for (;;) {
        sockaddr_in peer{}, local{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        len = sizeof local;
        // The listener is bound to every address, so only the accepted socket's local address
        // tells which camera the client dialled.
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        const int camera = CameraOf(local);
        // The camera < 0 test must come before the offline lookup, which it keeps from a negative
        // index. An offline camera's client sees its connection open and then close.
        if (!Loopback(peer) || !Loopback(local) || camera < 0 || site.offline[std::size_t(camera)]) {
            close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        site.cameraOf[fd] = camera;
    }
}

void Serve(int ep, Site& site, int fd)
{
    char buf[8192];
    // This reference dies when Drop erases the entry, hence the return after each Drop below.
    std::string& p = site.pending[fd];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            Drop(ep, site, fd);
            return;
        }
        if (n < 0)
            break;
        p.append(buf, std::size_t(n));
    }
    std::size_t end;
    std::string out;
    // A read may bring several requests or part of one: each is cut at its blank line and answered
    // in order, the replies leave in one send, and the rest waits for the next read.
    while ((end = p.find("\r\n\r\n")) != std::string::npos) {
        out += site.Answer(p.substr(0, end + 4));
        p.erase(0, end + 4);
    }
    // Whole requests are already removed, so the limit applies only to the unfinished rest.
    if (p.size() > kMaxRequest) {
        Drop(ep, site, fd);
        return;
    }
    // Answers are small: the socket buffer takes them whole.
    if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
        Drop(ep, site, fd);
}

// Runs one command and prints one line in reply, after the change is made, so the driver can wait
// for it. "offline 10 5" covers cameras 10 to 14; a missing count stays 0 and gets the "?" reply.
void Command(int ep, Site& site, const std::string& line)
{
    std::istringstream in(line);
    std::string what;
    int first = 0, count = 0;
    in >> what >> first >> count;
    if (what == "stats") {
        std::printf("requests %llu connections %zu\n", site.requests, site.cameraOf.size());
    } else if ((what == "offline" || what == "online") && first >= 0 && count > 0 && first + count <= kMaxCameras) {
        for (int i = first; i < first + count; ++i)
            site.offline[std::size_t(i)] = what == "offline";
        if (what == "offline") {
            // Descriptors are collected first because Drop erases from cameraOf, which would
            // invalidate the iterator of the loop over it.
            std::vector<int> gone;
            for (const auto& [fd, camera] : site.cameraOf)
                if (camera >= first && camera < first + count)
                    gone.push_back(fd);
            for (int fd : gone)
                Drop(ep, site, fd);
        }
        std::printf("%s %d %d\n", what.c_str(), first, count);
    } else {
        std::printf("? %s\n", line.c_str());
    }
    // Stdout to a pipe is buffered, so without the flush the driver would not see the reply.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    Site site;
    int port = 0;
    // Options are read in pairs: an unknown one is skipped with its value, and a lone last
    // argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port")
            port = std::atoi(argv[i + 1]);
        else if (a == "--user")
            site.user = argv[i + 1];
        else if (a == "--password")
            site.password = argv[i + 1];
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // every 127.1.x.y; others are closed on accept
    a.sin_port = htons(std::uint16_t(port));
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free one, and getsockname writes it back into a for the PORT
    // line.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("rtsp_site_responder");
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    ev.data.fd = STDIN_FILENO;
    epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
    // Printed after listen, so the driver can connect as soon as it reads the line.
    std::printf("PORT %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    std::string input;
    epoll_event events[256];
    for (;;) {
        // On failure n is -1, the loop below does nothing and the wait starts again. Events are
        // level-triggered, so descriptors beyond the 256 come up in a later wait.
        const int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                Accept(ep, listener, site);
            } else if (fd == STDIN_FILENO) {
                char buf[4096];
                const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
                if (r <= 0)
                    return 0;  // the driver is gone
                input.append(buf, std::size_t(r));
                // A read can end in the middle of a command; only complete lines are run and the
                // rest stays in input.
                for (std::size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1))
                    Command(ep, site, input.substr(0, nl));
            } else {
                Serve(ep, site, fd);
            }
        }
    }
}
