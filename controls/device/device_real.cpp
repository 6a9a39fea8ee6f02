// The real back end of the device control: RTSP log-in and supervision.
#include "controls/device/device_real.h"

#include "controls/onvif/onvif_http.h"
#include "controls/onvif/onvif_soap.h"
#include "platform/logsink.h"
#include "platform/netguard.h"
#include "platform/random.h"
#include "platform/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>

namespace qelm::realdev {

namespace {

using Clock = std::chrono::steady_clock;

// A null pointer means the caller has no stop flag, so the wait then ends by event, error or
// deadline.
bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Waits for one socket event in 50 ms slices so that a stop is seen.
// 1 ready, 0 timed out or stopped, -1 error.
int WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop)
{
    for (;;) {
        if (Stopped(stop))
            return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as
        // timed out. The deadline is tested before the poll: once it has passed, the answer is 0
        // even if the socket is ready.
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(std::min<long long>(left, 50)));
        // A hang-up or socket error also makes poll return a positive count, so 1 does not promise
        // usable data; the send or recv that follows finds the error.
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

std::string CNonce()
{
    return qelm::RandomHex(8, qelm::HexCase::Lower);
}

bool StartsWithNoCase(const std::string& s, const char* prefix)
{
    const size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

} // namespace

bool ParseRtspUrl(const std::string& url, RtspUrl* out)
{
    static const char kScheme[] = "rtsp://";
    if (!out || url.size() <= sizeof kScheme - 1 || !StartsWithNoCase(url, kScheme))
        return false;
    std::string rest = url.substr(sizeof kScheme - 1);
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    RtspUrl u;
    u.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last '@' ends the credentials, so a password that contains '@' does not leak into the
    // host.
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string portText;
    // An IPv6 literal is full of colons, so its brackets have to be taken off before a port is
    // looked for: "[::1]:554" gives host "::1" and port text "554".
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (u.host.empty())
        return false;
    if (!portText.empty()) {
        // Five digits at most keep atoi within int range (99999 at worst); the check after it then
        // turns away 0 and values above 65535.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        u.port = atoi(portText.c_str());
        if (u.port <= 0 || u.port > 65535)
            return false;
    }
    *out = std::move(u);
    return true;
}

// Logs a line the first time its key is seen in this process. Safe to call from several threads;
// the lock is released before the log call.
void LogOnce(const std::string& key, const std::string& line)
{
    static std::mutex m;
    static std::set<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(m);
        // Keys are never removed, so the set is bounded instead: once it holds 4097 of them, lines
        // with new keys are dropped too.
        if (seen.size() > 4096 || !seen.insert(key).second)
            return;
    }
    qelm::PlatformLog(kLogWarning, "%s", line.c_str());
}

std::string RtspRequest(const std::string& method, const std::string& uri, unsigned cseq, const std::string& extra)
{
    std::string out;
    WriteRtspRequest(&out, method, uri, cseq, extra);
    return out;
}

// Builds the request in the caller's string, replacing what it held, so the views must not point
// into *out. `extra` is either empty or whole header lines, each with its own CRLF, because the
// last CRLF appended here is the blank line that ends the header.
void WriteRtspRequest(std::string* out, std::string_view method, std::string_view uri, unsigned cseq,
                      std::string_view extra)
{
    char number[16];
    const auto end = std::to_chars(number, number + sizeof number, cseq).ptr;
    out->clear();
    out->append(method).append(" ").append(uri).append(" RTSP/1.0\r\nCSeq: ").append(number, end);
    out->append("\r\nUser-Agent: qelm2\r\n").append(extra).append("\r\n");
}

// Answers a 401 challenge with a complete header line, CRLF included, ready to be passed as
// `extra`. The digest is computed over access.url, so the request must carry that same URI. An
// unknown scheme or a Digest challenge that does not parse gives an empty string, which Login
// takes as "no second try".
std::string RtspAuthorization(const std::string& challenge, const DeviceAccess& access)
{
    onvif::DigestChallenge c;
    if (StartsWithNoCase(challenge, "Digest") && onvif::ParseDigestChallenge(challenge, &c))
        return "Authorization: " +
               onvif::DigestAuthorization(c, access.user, access.password, "DESCRIBE", access.url, CNonce(), 1) +
               "\r\n";
    if (StartsWithNoCase(challenge, "Basic"))
        return "Authorization: Basic " + onvif::Base64Encode(access.user + ":" + access.password) + "\r\n";
    return {};
}

// ---- RtspProbe ----

struct RtspProbe::Answer {
    int status = 0;
    std::string challenge;
};

RtspProbe::RtspProbe(DeviceAccess access, RtspLimits limits, const std::atomic<bool>* stop)
    : m_access(std::move(access)), m_limits(limits), m_stop(stop)
{
}

RtspProbe::~RtspProbe() { Close(); }

// May be called repeatedly: the descriptor is reset to -1, which Request also reads as "not
// connected".
void RtspProbe::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Opens a new connection in place of the old one. A bad URL or a guard refusal is marked
// permanent, since another try would end the same way; failed look-ups and connects are not
// marked.
int RtspProbe::Connect(Outcome* out)
{
    Close();
    RtspUrl u;
    std::string* reason = &out->reason;
    if (!ParseRtspUrl(m_access.url, &u)) {
        *reason = "not an RTSP URL: " + m_access.url;
        out->permanent = true;
        return -1;
    }
    // Names are looked up only where the guard allows them, so nothing
    // leaves the machine under loopback confinement.
    if (!qelm::NetAllowedHost(u.host.c_str(), "device control")) {
        *reason = "refused by the network guard: " + u.host;
        out->state = LinkState::Guarded;
        out->permanent = true;
        return -1;
    }
    qelm::Candidates addrs = qelm::CandidatesOf(u.host, u.port);
    if (addrs.addrs.empty()) {
        *reason = "cannot resolve " + u.host;
        return -1;
    }
    // The connect time starts after the name look-up. Login's own deadline is already running by
    // then, so a slow look-up or connect leaves less time for its requests.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_limits.connectMs);
    int err = 0;
    const auto wait = [&](std::vector<pollfd>& fds, Clock::time_point until) {
        return qelm::WaitSockets(fds, until, deadline, m_stop);
    };
    const int fd = qelm::ConnectFirst(std::move(addrs), "device control", wait, &err);
    if (fd < 0) {
        *reason = "connect to " + u.host + ":" + std::to_string(u.port) + " failed: " + strerror(err);
        return -1;
    }
    m_fd = fd;
    m_host = u.host;
    // Numbering restarts with the connection, so the first request carries CSeq 1; Request relies
    // on that to recognise a connection's first answer.
    m_cseq = 0;
    return 0;
}

// Sends one request and reads until a whole answer has been parsed, all under one deadline.
// *answer is filled on success alone. On failure the socket stays open, and the callers close it.
bool RtspProbe::Request(const std::string& method, const std::string& uri, const std::string& extra, Answer* answer,
                        Clock::time_point deadline, std::string* reason)
{
    if (m_fd < 0) {
        *reason = "not connected";
        return false;
    }
    const std::string request = RtspRequest(method, uri, ++m_cseq, extra);
    size_t sent = 0;
    while (sent < request.size()) {
        // A send may take just part of the request, so `sent` tracks the rest. MSG_NOSIGNAL turns
        // a write to a closed connection into an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *reason = method + ": the connection is gone";
            return false;
        }
        if (WaitFor(m_fd, POLLOUT, deadline, m_stop) != 1) {
            *reason = method + ": no room to send";
            return false;
        }
    }
    std::string raw;
    char buf[16384];
    for (;;) {
        if (!raw.empty()) {
            onvif::HttpReply reply;
            bool needMore = false;
            // The bytes gathered so far are parsed again from the start after each piece; needMore
            // separates an answer that is still incomplete from one that is not RTSP.
            const int p = onvif::ParseHttpReply(raw, false, &reply, &needMore, "RTSP/");
            if (p == onvif::kHttpOk) {
                if (m_cseq == 1)
                    qelm::AddressServed(m_host, m_fd);
                answer->status = reply.status;
                answer->challenge = reply.wwwAuthenticate;
                return true;
            }
            if (!needMore) {
                *reason = method + ": not an RTSP answer";
                return false;
            }
        }
        const int w = WaitFor(m_fd, POLLIN, deadline, m_stop);
        if (w != 1) {
            // The address took the request and said nothing: the next try
            // starts at another of the name's addresses.
            if (w == 0 && !Stopped(m_stop))
                qelm::AddressSilent(m_host, m_fd);
            *reason = method + (w == 0 ? ": no answer in time" : ": the connection failed");
            return false;
        }
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n == 0) {
            *reason = method + ": the device closed the connection";
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            *reason = method + ": " + strerror(errno);
            return false;
        }
        // Tested before the append, so `raw` never grows past maxAnswer, whatever the device
        // sends.
        if (raw.size() + size_t(n) > m_limits.maxAnswer) {
            *reason = method + ": the answer is larger than " + std::to_string(m_limits.maxAnswer) + " bytes";
            return false;
        }
        raw.append(buf, size_t(n));
    }
}

// Connects, then sends OPTIONS, DESCRIBE and, when challenged, DESCRIBE once more with
// credentials, all within exchangeMs. On success the connection stays open for Check; every other
// way out leaves it closed.
Outcome RtspProbe::Login()
{
    Outcome out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_limits.exchangeMs);
    if (Connect(&out) != 0)
        return out;
    const std::string& uri = m_access.url;
    Answer a;
    // Getting an answer is what counts here; the OPTIONS status is not looked at.
    if (!Request("OPTIONS", uri, {}, &a, deadline, &out.reason))
        return Close(), out;
    // A header left from an earlier log-in must not be reused: its challenge belonged to that
    // exchange. If the device asks for no credentials, this stays empty and Check sends none.
    m_authorization.clear();
    const std::string accept = "Accept: application/sdp\r\n";
    if (!Request("DESCRIBE", uri, accept, &a, deadline, &out.reason))
        return Close(), out;
    // One retry at most. A 401 on the second DESCRIBE, or a challenge that gave no header, falls
    // through with status 401 and ends as Refused.
    if (a.status == 401 && !a.challenge.empty()) {
        m_authorization = RtspAuthorization(a.challenge, m_access);
        if (!m_authorization.empty() &&
            !Request("DESCRIBE", uri, accept + m_authorization, &a, deadline, &out.reason))
            return Close(), out;
    }
    if (a.status >= 200 && a.status < 300) {
        out.state = LinkState::Online;
        return out;
    }
    Close();
    if (a.status == 401 || a.status == 403) {
        out.state = LinkState::Refused;
        out.reason = "the device refused the log-in (" + std::to_string(a.status) + ")";
    } else {
        out.reason = "DESCRIBE answered " + std::to_string(a.status);
    }
    return out;
}

// Sends OPTIONS over the connection that Login left open. After a failure or a status outside 200
// to 299 the connection is closed, so further checks report "not connected" until Login succeeds
// again.
Outcome RtspProbe::Check()
{
    Outcome out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_limits.checkAnswerMs);
    Answer a;
    if (!Request("OPTIONS", m_access.url, m_authorization, &a, deadline, &out.reason)) {
        Close();
        return out;
    }
    if (a.status >= 200 && a.status < 300) {
        out.state = LinkState::Online;
        return out;
    }
    Close();
    out.reason = "OPTIONS answered " + std::to_string(a.status);
    return out;
}

} // namespace qelm::realdev
