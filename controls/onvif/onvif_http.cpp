// HTTP exchanges of the ONVIF client (see onvif_http.h).
#include "controls/onvif/onvif_http.h"
#include "controls/wire_text.h"

#include "platform/netguard.h"
#include "platform/tcp_connect.h"

#include <md5.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qelm::onvif {

namespace {

using wire::EqualsNoCase;
using wire::Trim;

using Clock = std::chrono::steady_clock;

// Decimal or hex digits into a size; false on overflow or no digits.
bool ParseSize(std::string_view s, int base, std::size_t* out)
{
    // Reads digits up to the first other character, so "1a" is 26 in base 16 and 1 in base 10.
    // Text without a leading digit fails. Very large values stop growing instead of overflowing.
    s = Trim(s);
    if (s.empty())
        return false;
    std::size_t v = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        int d;
        const char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Anything past the reply bound is just "too big".
        if (v <= kMaxReply * 4)
            v = v * base + d;
    }
    if (i == 0)
        return false;
    *out = v;
    return true;
}

// Owns one socket and closes it whichever way HttpPost returns; a negative number stands for none.
// Copying is barred because two owners would close the same descriptor twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Waits for one event in slices, so a cancel is seen within 50 ms. Timed
// out only once the deadline has passed: a caller's budget ending at the same
// point is then spent too, not a fraction of a millisecond short of it.
int WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* cancel)
{
    for (;;) {
        if (cancel && cancel->load())
            return kHttpCancelled;
        const auto now = Clock::now();
        if (now >= deadline)
            return kHttpTimeout;
        // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, cancel ? 50 : left)));
        // Error and hang-up conditions also count as ready; the send or recv that follows reports
        // them.
        if (r > 0)
            return kHttpOk;
        if (r < 0 && errno != EINTR)
            return kHttpUnreachable;
    }
}

} // namespace

// Takes plain http only. After the scheme, "me@cam:8080/a?x#y" gives host "cam", port 8080 and
// path "/a?x". *out is written only on success.
bool ParseUrl(std::string_view url, Url* out)
{
    if (!out)
        return false;
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !EqualsNoCase(url.substr(0, scheme.size()), scheme))
        return false;
    url.remove_prefix(scheme.size());
    const std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view("/") : url.substr(end);
    // The last '@' ends the log-in part, so a name that holds an '@' itself does not end up in the
    // host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    Url u;
    std::string_view portText;
    // An IPv6 literal is kept without its brackets, "[::1]:81" giving "::1" and 81; HttpPost puts
    // them back for the Host header.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (u.host.empty() || u.host.size() > 255)
        return false;
    // No port text, or a colon with nothing after it, leaves the default of Url.
    if (!portText.empty()) {
        int port = 0;
        for (char c : portText) {
            // Testing before the multiplication keeps port small enough for int however many
            // digits follow. 70000 gets through the loop and fails the range test below; 700000
            // fails here at its last digit.
            if (c < '0' || c > '9' || port > 65535)
                return false;
            port = port * 10 + (c - '0');
        }
        if (port <= 0 || port > 65535)
            return false;
        u.port = port;
    }
    // Only a query or fragment came after the host: "?x" becomes "/?x".
    if (path.front() != '/')
        u.path = "/" + std::string(path);
    else
        u.path = std::string(path);
    // A fragment is for the client alone and does not belong in the request line.
    if (const std::size_t hash = u.path.find('#'); hash != std::string::npos)
        u.path.resize(hash);
    *out = std::move(u);
    return true;
}

// Judges the reply from its first byte on each call and keeps no state between calls. While
// complete is false, *needMore tells a reply that is still short from a broken one, as both return
// kHttpMalformed. *reply is written only on kHttpOk.
int ParseHttpReply(std::string_view raw, bool complete, HttpReply* reply, bool* needMore,
                   std::string_view protocol)
{
    if (needMore)
        *needMore = false;
    if (!reply)
        return kHttpMalformed;
    auto more = [&] {
        if (needMore && !complete)
            *needMore = true;
        return kHttpMalformed;
    };
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return more();
    std::string_view head = raw.substr(0, headEnd);
    std::string_view rest = raw.substr(headEnd + 4);
    // Status line: HTTP/1.x NNN text
    const std::size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // 12 is the length of "HTTP/1.1 200", the shortest status line taken.
    if (status.size() < 12 || status.substr(0, protocol.size()) != protocol)
        return kHttpMalformed;
    const std::size_t sp = status.find(' ');
    if (sp == std::string_view::npos || sp + 4 > status.size())
        return kHttpMalformed;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (status[i] < '0' || status[i] > '9')
            return kHttpMalformed;
        code = code * 10 + (status[i] - '0');
    }
    HttpReply r;
    r.status = code;
    bool chunked = false, haveLength = false;
    std::size_t length = 0;
    std::string_view headers = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!headers.empty()) {
        const std::size_t e = headers.find("\r\n");
        std::string_view line = headers.substr(0, e);
        headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            if (!ParseSize(value, 10, &length))
                return kHttpMalformed;
            haveLength = true;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            chunked = value.find("chunked") != std::string_view::npos;
        } else if (EqualsNoCase(name, "WWW-Authenticate")) {
            // Keep a Digest challenge over any other scheme offered.
            if (r.wwwAuthenticate.empty() || (value.size() >= 6 && EqualsNoCase(value.substr(0, 6), "Digest")))
                if (value.size() < 4096)
                    r.wwwAuthenticate = std::string(value);
        }
    }
    // Chunked framing wins over Content-Length when both are given. "5", "hello" and "0" on lines
    // of their own give the body "hello"; whatever follows the size 0 is ignored.
    if (chunked) {
        std::string body;
        for (;;) {
            const std::size_t e = rest.find("\r\n");
            if (e == std::string_view::npos)
                return more();
            std::size_t size = 0;
            std::string_view sizeText = rest.substr(0, e);
            // Cuts off chunk extensions: "1a;x=1" is read as size 26.
            sizeText = sizeText.substr(0, sizeText.find(';'));
            if (!ParseSize(sizeText, 16, &size))
                return kHttpMalformed;
            rest.remove_prefix(e + 2);
            if (size == 0)
                break;
            // Tested before the data has arrived, so a huge announced chunk fails without being
            // collected first.
            if (body.size() + size > kMaxReply)
                return kHttpTooBig;
            // The 2 is the line end after the chunk's data, which must have come too.
            if (rest.size() < size + 2)
                return more();
            body.append(rest.substr(0, size));
            rest.remove_prefix(size + 2);
        }
        r.body = std::move(body);
    } else if (haveLength) {
        if (length > kMaxReply)
            return kHttpTooBig;
        if (rest.size() < length)
            return more();
        // Bytes beyond the announced length are left out of the body.
        r.body = std::string(rest.substr(0, length));
    } else if (protocol != "HTTP/") {
        // An RTSP answer without a length has no body.
    } else {
        // Body runs to the end of the connection.
        if (!complete)
            return more();
        if (rest.size() > kMaxReply)
            return kHttpTooBig;
        r.body = std::string(rest);
    }
    *reply = std::move(r);
    return kHttpOk;
}

// One deadline covers connecting, sending and receiving. kHttpOk means that a reply was parsed,
// whatever its status; a 401 or 500 is for the caller to judge.
int HttpPost(const Url& url, const std::string& headers, const std::string& contentType, const std::string& body,
             Clock::time_point deadline, HttpReply* reply, const std::atomic<bool>* cancel)
{
    if (!reply)
        return kHttpMalformed;
    // Names are looked up only when the guard allows them (in loopback mode
    // only literals and localhost), so no query leaves under confinement.
    if (!qelm::NetAllowedHost(url.host.c_str(), "ONVIF request"))
        return kHttpUnreachable;
    int connectErr = 0;
    Fd sock(qelm::ConnectFirst(qelm::CandidatesOf(url.host, url.port), "ONVIF request",
                               [&](std::vector<pollfd>& fds, Clock::time_point until) {
                                   return qelm::WaitSockets(fds, until, deadline, cancel);
                               },
                               &connectErr));
    if (sock.get() < 0)
        return connectErr == ECANCELED ? kHttpCancelled : connectErr == ETIMEDOUT ? kHttpTimeout : kHttpUnreachable;
    std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != 80)
        hostHeader += ":" + std::to_string(url.port);
    // `headers` must be empty or whole lines that each end in CRLF, since the next header follows
    // directly. "Connection: close" lets a camera that sends no Content-Length mark the end of its
    // body by closing.
    std::string request = "POST " + url.path + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // May take only part of the request, hence the running count. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE, which by default ends the
        // process.
        const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return kHttpUnreachable;
        if (int w = WaitFor(sock.get(), POLLOUT, deadline, cancel); w != kHttpOk)
            return w;
    }
    std::string raw;
    char buf[16384];
    for (;;) {
        bool needMore = false;
        if (!raw.empty()) {
            // Tried before each wait, so a reply with a length or chunks ends as soon as it is
            // whole, without waiting for the camera to close.
            const int p = ParseHttpReply(raw, false, reply, &needMore);
            if (!needMore)
                return p;
        }
        if (int w = WaitFor(sock.get(), POLLIN, deadline, cancel); w != kHttpOk) {
            // Taken and unanswered: the name's next address goes first next time.
            if (w == kHttpTimeout && raw.empty())
                qelm::AddressSilent(url.host, sock.get());
            return w;
        }
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        // raw is empty only until the first bytes are stored, so the address is reported once per
        // exchange.
        if (n > 0 && raw.empty())
            qelm::AddressServed(url.host, sock.get());
        // The camera closed: now a body without a length counts as finished, and any other
        // shortfall as malformed.
        if (n == 0)
            return ParseHttpReply(raw, true, reply);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return raw.empty() ? kHttpUnreachable : ParseHttpReply(raw, true, reply);
        }
        // The extra 16384 leaves room for headers and chunk framing beside a body of the largest
        // size.
        if (raw.size() + static_cast<std::size_t>(n) > kMaxReply + 16384)
            return kHttpTooBig;
        raw.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads name=value pairs after "Digest"; names it does not know are skipped. realm="a,b",
// nonce=xyz gives realm "a,b" and nonce "xyz", the quotes protecting the comma.
bool ParseDigestChallenge(std::string_view header, DigestChallenge* out)
{
    if (!out)
        return false;
    header = Trim(header);
    if (header.size() < 6 || !EqualsNoCase(header.substr(0, 6), "Digest"))
        return false;
    header.remove_prefix(6);
    DigestChallenge c;
    while (!header.empty()) {
        while (!header.empty() && (header.front() == ' ' || header.front() == ',' || header.front() == '\t'))
            header.remove_prefix(1);
        const std::size_t eq = header.find('=');
        if (eq == std::string_view::npos)
            break;
        std::string_view name = Trim(header.substr(0, eq));
        header.remove_prefix(eq + 1);
        std::string value;
        if (!header.empty() && header.front() == '"') {
            header.remove_prefix(1);
            std::size_t i = 0;
            for (; i < header.size() && header[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (header[i] == '\\' && i + 1 < header.size())
                    ++i;
                value += header[i];
            }
            header.remove_prefix(std::min(i + 1, header.size()));
        } else {
            const std::size_t e = header.find(',');
            value = std::string(Trim(header.substr(0, e)));
            header = e == std::string_view::npos ? std::string_view() : header.substr(e);
        }
        if (value.size() > 1024)
            return false;
        if (EqualsNoCase(name, "realm"))
            c.realm = value;
        else if (EqualsNoCase(name, "nonce"))
            c.nonce = value;
        else if (EqualsNoCase(name, "opaque"))
            c.opaque = value;
        else if (EqualsNoCase(name, "qop"))
            c.qop = value;
        else if (EqualsNoCase(name, "algorithm"))
            c.algorithm = value;
    }
    // No answer can be computed without a nonce, and a missing algorithm means MD5. With any other
    // algorithm Call reports a refusal.
    if (c.nonce.empty() || (!c.algorithm.empty() && !EqualsNoCase(c.algorithm, "MD5")))
        return false;
    *out = std::move(c);
    return true;
}

// Lower-case hex matters here, as the digest scheme hashes these texts again.
std::string Md5Hex(std::string_view text)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &ctx);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// uri must be exactly what stands in the request line, because the camera hashes it as well; Call
// uses url.path for both. The password enters the header only through the hash.
std::string DigestAuthorization(const DigestChallenge& c, const std::string& user, const std::string& password,
                                const std::string& method, const std::string& uri, const std::string& cnonce,
                                unsigned nc)
{
    const std::string ha1 = Md5Hex(user + ":" + c.realm + ":" + password);
    const std::string ha2 = Md5Hex(method + ":" + uri);
    // qop may list several options; "auth" is the one spoken here.
    const bool qopAuth = c.qop.find("auth") != std::string::npos;
    // Eight hex digits and the terminator: 1 becomes "00000001". The same text goes into the hash
    // and the header, where the two must agree.
    char ncText[9];
    std::snprintf(ncText, sizeof ncText, "%08x", nc);
    // The shorter form is the older one, for a camera that does not offer "auth" in qop.
    std::string response = qopAuth ? Md5Hex(ha1 + ":" + c.nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2)
                                   : Md5Hex(ha1 + ":" + c.nonce + ":" + ha2);
    // Puts a backslash before quotes and backslashes and drops line ends, so a value cannot begin
    // a header line of its own.
    auto quote = [](const std::string& v) {
        std::string q = "\"";
        for (char ch : v) {
            if (ch == '"' || ch == '\\')
                q += '\\';
            if (ch != '\r' && ch != '\n')
                q += ch;
        }
        return q + "\"";
    };
    std::string h = "Digest username=" + quote(user) + ", realm=" + quote(c.realm) + ", nonce=" + quote(c.nonce) +
                    ", uri=" + quote(uri) + ", response=\"" + response + "\"";
    if (!c.opaque.empty())
        h += ", opaque=" + quote(c.opaque);
    if (!c.algorithm.empty())
        h += ", algorithm=MD5";
    if (qopAuth)
        h += ", qop=auth, nc=" + std::string(ncText) + ", cnonce=" + quote(cnonce);
    return h;
}

} // namespace qelm::onvif
