// The stream pull's own RTSP session, RTP over its connection or over UDP:
// sockets, handshake, the first media's probe and the read loop. The bytes themselves are read by
// rtsp_wire.h and rtp_depacketize.h.
#include "controls/pull/rtsp_session.h"

#include "controls/device/device_real.h"
#include "controls/onvif/onvif_http.h"
#include "controls/pull/media_watch.h"
#include "controls/pull/rtp_depacketize.h"
#include "controls/pull/rtsp_wire.h"
#include "controls/pull/stream_shaper.h"
#include "controls/pull/video_probe.h"
#include "platform/clock.h"
#include "platform/logsink.h"
#include "platform/netguard.h"
#include "platform/tcp_connect.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>

namespace qelm::rtsp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 256 * 1024;      // one read takes many packets
constexpr size_t kMaxMessage = 1 << 20;         // one answer, its description included
constexpr int kDefaultSessionTimeout = 60;      // seconds, when the SETUP answer gives none
constexpr int kVideoClock = 90000;
constexpr size_t kMaxProbeUnits = 250;          // units held back while the first picture is probed
constexpr size_t kMaxProbeBytes = 16u << 20;    // and their bytes: a second of 4K at a high rate
constexpr double kProbeSeconds = 1.0;           // as libavformat's analysis of the same stream
constexpr int kMaxRate = 240;
constexpr auto kReportEvery = std::chrono::seconds(5);
constexpr int kUdpPortTries = 32;               // binds tried for an even RTP port with the next one free
constexpr int kUdpReceiveBuffer = 4 << 20;      // a 4K key picture's burst of datagrams
constexpr size_t kMaxDatagram = 65536;
constexpr int kDatagramsPerRead = 256;          // then the RTSP connection is looked at again

enum Wait { kReady = 1, kTimedOut = 0, kStopped = -1, kError = -2 };

// Answer::status of what is no answer at all.
constexpr int kNotRtsp = -1;
constexpr int kTooLarge = -2;

std::string PercentDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The URL without "user:password@", and the credentials it carried.
std::string StripCredentials(const std::string& url, std::string* user, std::string* password)
{
    const size_t hostStart = url.find("://") + 3;
    const size_t slash = url.find('/', hostStart);
    const size_t at = url.rfind('@', slash == std::string::npos ? url.size() : slash);
    if (at == std::string::npos || at < hostStart)
        return url;
    const std::string info = url.substr(hostStart, at - hostStart);
    const size_t colon = info.find(':');
    *user = PercentDecode(info.substr(0, colon));
    *password = colon == std::string::npos ? std::string() : PercentDecode(info.substr(colon + 1));
    return url.substr(0, hostStart) + url.substr(at + 1);
}

bool StatusOk(int status) { return status >= 200 && status < 300; }

OffUdpCameras& Kept()
{
    static OffUdpCameras kept;
    return kept;
}

std::string WithoutCredentials(const std::string& url)
{
    std::string user, password;
    return StripCredentials(url, &user, &password);
}

// ---- the connection ----

// A read waits in recv itself (one call a batch, where poll then recv took
// two), the socket's receive time-out bounding it by the next deadline; a
// stop shuts the socket for reading, which ends that wait.
class Connection {
public:
    Connection(StopSignal& stop, ReadCounters* counters)
        : m_stop(stop), m_counters(counters ? counters : &m_ownCounters), m_buf(kReadBuffer)
    {
    }
    ~Connection()
    {
        if (m_fd >= 0) {
            m_stop.Watch(-1);
            ::close(m_fd);
        }
    }

    bool Open(const realdev::RtspUrl& u, Clock::time_point deadline, std::string* why);
    // Every byte, within the deadline.
    bool Send(const void* p, size_t n, Clock::time_point deadline);
    // Waits for bytes and reads as many as the buffer takes.
    Wait Fill(Clock::time_point deadline);
    const uint8_t* Data() const { return m_buf.data() + m_head; }
    size_t Size() const { return m_tail - m_head; }
    void Consume(size_t n) { m_head += n; }
    int Fd() const { return m_fd; }

private:
    Wait WaitFor(short events, Clock::time_point deadline) { return WaitOn(m_fd, events, deadline); }
    Wait WaitOn(int fd, short events, Clock::time_point deadline);
    int WaitRace(std::vector<pollfd>& fds, Clock::time_point until, Clock::time_point deadline);
    Wait AnswerFromAny(Clock::time_point deadline);
    bool TakeSocket(int fd);
    bool BoundRead(std::chrono::milliseconds left);

    StopSignal& m_stop;
    ReadCounters m_ownCounters;
    ReadCounters* m_counters;
    int m_fd = -1;
    std::string m_host;     // whose addresses learn whether this one answered
    bool m_heard = false;
    // The name's addresses and the first request: while nothing is heard,
    // the others may take the request beside this one (tcp_connect.h).
    qelm::Candidates m_addrs;
    std::string m_greeting;
    Clock::time_point m_greetedAt;
    bool m_companyTried = false;
    std::chrono::milliseconds m_readTimeout{0};   // the socket's, 0 = none set
    std::vector<uint8_t> m_buf;
    size_t m_head = 0, m_tail = 0;
};

Wait Connection::WaitOn(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return kTimedOut;
        pollfd p[2] = {{fd, events, 0}, {m_stop.Fd(), POLLIN, 0}};
        ++m_counters->waits;
        const int r = ::poll(p, 2, int(std::min<long long>(left, 60000)));
        if (r < 0 && errno != EINTR)
            return kError;
        if (r > 0 && p[1].revents)
            return kStopped;
        if (r > 0 && p[0].revents)
            return kReady;
    }
}

// The racing sockets of a connect (tcp_connect.h's WaitWritable), beside the stop.
int Connection::WaitRace(std::vector<pollfd>& fds, Clock::time_point until, Clock::time_point deadline)
{
    fds.push_back({m_stop.Fd(), POLLIN, 0});
    int r = 0;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            r = ETIMEDOUT;
            break;
        }
        if (now >= until)
            break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, until) - now).count();
        ++m_counters->waits;
        const int n = ::poll(fds.data(), fds.size(), int(std::min<long long>(left, 60000)));
        if (n < 0 && errno != EINTR) {
            r = errno;
            break;
        }
        if (n > 0) {
            r = fds.back().revents ? ECANCELED : 0;
            break;
        }
    }
    fds.pop_back();
    return r;
}

bool Connection::Open(const realdev::RtspUrl& u, Clock::time_point deadline, std::string* why)
{
    if (!qelm::NetAllowedHost(u.host.c_str(), "stream pull")) {
        *why = "refused by the network guard";
        return false;
    }
    qelm::Candidates addrs = qelm::CandidatesOf(u.host, u.port);
    if (addrs.addrs.empty()) {
        *why = "cannot resolve " + u.host;
        return false;
    }
    int err = 0;
    const auto wait = [&](std::vector<pollfd>& fds, Clock::time_point until) { return WaitRace(fds, until, deadline); };
    m_addrs = addrs;
    const int fd = qelm::ConnectFirst(std::move(addrs), "stream pull", wait, &err);
    if (fd < 0) {
        *why = std::string("connect failed: ") + strerror(err);
        return false;
    }
    m_host = u.host;
    if (!TakeSocket(fd)) {
        *why = "cannot make the socket block";
        return false;
    }
    return true;
}

bool Connection::TakeSocket(int fd)
{
    if (m_fd >= 0 && m_fd != fd) {
        m_stop.Watch(-1);
        ::close(m_fd);
    }
    m_fd = fd;
    m_readTimeout = std::chrono::milliseconds(0);
    // Reads block (bounded by the receive time-out); sends stay non-blocking.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    m_stop.Watch(m_fd);
    return true;
}

// The first request said nothing for a while on a name of several addresses:
// the others race to answer it beside this one (a dead service behind a live
// port would otherwise hold the whole set-up time). kReady once one answered.
Wait Connection::AnswerFromAny(Clock::time_point deadline)
{
    const auto company = m_greetedAt + qelm::ConnectRace::kNextAttemptDelay;
    std::vector<pollfd> self{{m_fd, POLLIN, 0}};
    const int w = WaitRace(self, std::min(company, deadline), deadline);
    if (w == ECANCELED)
        return kStopped;
    if (w != 0 || self[0].revents || Clock::now() < company)
        return kReady;   // the read below takes it
    m_companyTried = true;
    m_stop.Watch(-1);
    const int was = m_fd;
    m_fd = -1;
    int err = 0;
    const auto wait = [&](std::vector<pollfd>& fds, Clock::time_point until) { return WaitRace(fds, until, deadline); };
    const int fd = qelm::AnswerFirst(was, m_addrs, m_greeting, "stream pull", wait, &err);
    if (fd < 0)
        return err == ECANCELED ? kStopped : err == ETIMEDOUT ? kTimedOut : kError;
    return TakeSocket(fd) ? kReady : kError;
}

bool Connection::Send(const void* p, size_t n, Clock::time_point deadline)
{
    if (!m_heard && m_greeting.empty()) {
        m_greeting.assign(static_cast<const char*>(p), n);
        m_greetedAt = Clock::now();
    }
    auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        const ssize_t k = ::send(m_fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            b += k;
            n -= size_t(k);
        } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        } else if (WaitFor(POLLOUT, deadline) != kReady) {
            return false;
        }
    }
    return true;
}

// The socket's receive time-out, set again only when it would let a read
// outlast the deadline by more than kReadSlack (a stream's deadlines move
// with every batch: setting it each time would cost a call a batch).
bool Connection::BoundRead(std::chrono::milliseconds left)
{
    constexpr std::chrono::milliseconds kReadSlack{250};
    if (m_readTimeout.count() > 0 && m_readTimeout <= left + kReadSlack)
        return true;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return false;
    m_readTimeout = left;
    return true;
}

Wait Connection::Fill(Clock::time_point deadline)
{
    if (m_head == m_tail) {
        m_head = m_tail = 0;
    } else if (m_buf.size() - m_tail < kReadBuffer / 4) {
        if (m_head == 0)
            m_buf.resize(m_buf.size() * 2);   // one chunk larger than the buffer: a large answer
        else
            memmove(m_buf.data(), m_buf.data() + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
    if (!m_heard && !m_companyTried && m_addrs.addrs.size() > 1 && !m_greeting.empty()) {
        if (const Wait w = AnswerFromAny(deadline); w != kReady)
            return w;
    }
    for (;;) {
        if (m_stop.Raised())
            return kStopped;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Taken and never answered: the name's next address goes first next time.
            if (!m_heard)
                qelm::AddressSilent(m_host, m_fd);
            return kTimedOut;
        }
        if (!BoundRead(left))
            return kError;
        ++m_counters->reads;
        const ssize_t n = ::recv(m_fd, m_buf.data() + m_tail, m_buf.size() - m_tail, 0);
        if (n > 0) {
            if (!m_heard)
                qelm::AddressServed(m_host, m_fd);
            m_heard = true;
            m_tail += size_t(n);
            return kReady;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return m_stop.Raised() ? kStopped : kError;
        // The time-out ended the read: the loop looks at the deadline, and
        // the next read waits for what is left of it, not again for as long
        // as a time-out set when the deadline was nearer.
        if (errno != EINTR)
            m_readTimeout = std::chrono::milliseconds(0);
    }
}

// ---- RTP over UDP ----

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

socklen_t AddressSize(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int PortOf(const sockaddr_storage& a)
{
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

sockaddr_storage WithPort(sockaddr_storage a, int port)
{
    if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(uint16_t(port));
    return a;
}

// "a.b.c.d", "[v6]", with ":port" when asked for.
std::string AddressText(const sockaddr_storage& a, bool withPort)
{
    char text[INET6_ADDRSTRLEN] = "?";
    const bool v6 = a.ss_family == AF_INET6;
    inet_ntop(a.ss_family, v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr),
              text, sizeof text);
    std::string s = v6 ? "[" + std::string(text) + "]" : std::string(text);
    return withPort ? s + ":" + std::to_string(PortOf(a)) : s;
}

// A sender as DroppedSenders keeps it: its address, and its port when the
// port is what was refused.
DroppedSenders::Sender SenderOf(const sockaddr_storage& a, bool withPort)
{
    DroppedSenders::Sender s{};
    if (a.ss_family == AF_INET6)
        memcpy(s.data(), &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
    else
        memcpy(s.data(), &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    const int port = withPort ? PortOf(a) : 0;
    s[16] = uint8_t(port >> 8);
    s[17] = uint8_t(port);
    return s;
}

// Why the address a SETUP answer names as its source (RFC 2326, 12.39) is
// not taken: nullptr when it is. Only a unicast literal of the RTSP
// connection's family is (a name would need a look-up in the middle of the
// set-up, and the sockets take only that family); in loopback mode only a
// loopback one, as the camera's reports go to it.
const char* SourceRefused(const std::string& text, int family, sockaddr_storage* out)
{
    sockaddr_storage a{};
    a.ss_family = sa_family_t(family);
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    const bool literal = family == AF_INET ? inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1
                                           : inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1;
    if (!literal)
        return family == AF_INET ? "not an IPv4 address" : "not an IPv6 address";
    bool unicast = false;
    if (family == AF_INET) {
        const uint32_t host = ntohl(v4.sin_addr.s_addr);
        unicast = host != INADDR_ANY && host != INADDR_BROADCAST && !IN_MULTICAST(host);
    } else {
        unicast = !IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) && !IN6_IS_ADDR_MULTICAST(&v6.sin6_addr);
    }
    if (!unicast)
        return "not a unicast address";
    if (qelm::LoopbackOnly() && !qelm::LoopbackAddress(reinterpret_cast<const sockaddr*>(&a), AddressSize(a)))
        return "outside loopback (QELM2_LOOPBACK_ONLY)";
    *out = a;
    return nullptr;
}

// A track's two datagram sockets: RTP on an even port, RTCP on the next,
// both bound on the local address of the RTSP connection before the SETUP
// names them.
class UdpPair {
public:
    UdpPair() = default;
    ~UdpPair() { Close(); }
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;

    bool Open(const sockaddr_storage& local);
    int Rtp() const { return m_fd[0]; }
    int Rtcp() const { return m_fd[1]; }
    int Port() const { return m_port; }
    bool IsOpen() const { return m_fd[0] >= 0; }

private:
    void Close()
    {
        for (int& fd : m_fd) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    static int Bound(const sockaddr_storage& at)
    {
        const int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), AddressSize(at)) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    int m_fd[2] = {-1, -1};
    int m_port = 0;
};

bool UdpPair::Open(const sockaddr_storage& local)
{
    for (int i = 0; i < kUdpPortTries; ++i) {
        Close();
        m_fd[0] = Bound(WithPort(local, 0));
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        if (m_fd[0] < 0 || ::getsockname(m_fd[0], reinterpret_cast<sockaddr*>(&got), &len) != 0)
            break;
        m_port = PortOf(got);
        if (m_port % 2 != 0 || m_port >= 65535)
            continue;
        m_fd[1] = Bound(WithPort(local, m_port + 1));
        if (m_fd[1] < 0)
            continue;
        // Best effort: the kernel caps it at its own maximum.
        ::setsockopt(m_fd[0], SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
        return true;
    }
    Close();
    return false;
}

AVCodecID ProbeCodec(Codec codec)
{
    return codec == Codec::kH264 ? AV_CODEC_ID_H264 : codec == Codec::kH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_MPEG4;
}

// Frames per second from the smallest step between distinct time stamps.
int RateFromStamps(std::vector<int64_t> ts, int clock)
{
    std::sort(ts.begin(), ts.end());
    int64_t step = 0;
    for (size_t i = 1; i < ts.size(); ++i)
        if (ts[i] > ts[i - 1] && (step == 0 || ts[i] - ts[i - 1] < step))
            step = ts[i] - ts[i - 1];
    if (step <= 0)
        return 0;
    const double rate = double(clock) / double(step);
    return rate >= 1 && rate <= kMaxRate ? int(rate + 0.5) : 0;
}

// ---- time: RTP time stamps to the pull's ----

// Each track counts from its first unit. The tracks are put on one line once,
// when the stream connects: by the camera's sender reports when every track
// has had one by then, else by when each track's first unit came. The line
// never moves afterwards: a time stamp that jumps when a later report comes
// (as libavformat's do) breaks the decode times of B-frames and the durations
// of recorded samples.
struct TrackClock {
    int clock = kVideoClock;
    bool haveBase = false;
    int64_t base = 0;
    Clock::time_point arrival;
    bool haveReport = false;
    int64_t reportRtp = 0;
    uint64_t reportNtp = 0;
    int64_t offset = 0;   // ticks from the line's zero to this track's first unit

    void Seen(int64_t ts)
    {
        if (!haveBase) {
            haveBase = true;
            base = ts;
            arrival = Clock::now();
        }
    }
    void Report(uint64_t ntp, uint32_t rtp)
    {
        if (!haveBase)
            return;
        reportRtp = base + static_cast<int32_t>(rtp - static_cast<uint32_t>(base));
        reportNtp = ntp;
        haveReport = true;
    }
    // Seconds on the camera's clock of the first unit.
    double StartNtp() const { return double(reportNtp) / 4294967296.0 - double(reportRtp - base) / clock; }
    int64_t Ticks(int64_t ts) const { return offset + (ts - base); }
};

// Returns the arrival time of the line's zero, for a track that starts later.
Clock::time_point LineUp(TrackClock* tracks[], size_t n)
{
    Clock::time_point zero = Clock::now();
    for (size_t i = 0; i < n; ++i)
        zero = std::min(zero, tracks[i]->arrival);
    bool reports = true;
    for (size_t i = 0; i < n; ++i)
        reports &= tracks[i]->haveReport;
    double first = 0;
    for (size_t i = 0; i < n; ++i) {
        const double start = reports ? tracks[i]->StartNtp()
                                     : std::chrono::duration<double>(tracks[i]->arrival.time_since_epoch()).count();
        first = i == 0 ? start : std::min(first, start);
    }
    for (size_t i = 0; i < n; ++i) {
        const double start = reports ? tracks[i]->StartNtp()
                                     : std::chrono::duration<double>(tracks[i]->arrival.time_since_epoch()).count();
        tracks[i]->offset = int64_t((start - first) * tracks[i]->clock + 0.5);
    }
    return zero;
}

} // namespace

// ---- a source on trial ----

// Over UDP, a source not held yet: its packets made into units apart from
// the stream's and decoded, kept from the last one a decoder can begin at,
// until the decoder makes a whole picture of them without an error (a sound
// frame is one as it comes; a stream refreshed without key pictures proves
// itself at its recovery).
// A sender that only sends costs a depacketizer, a decoder and kMaxBytes.
class SourceTrial : public UnitSink {
public:
    static constexpr size_t kMaxUnits = 64;
    static constexpr size_t kMaxBytes = 8u << 20;
    struct Kept {
        std::vector<uint8_t> data;
        int64_t ts;
        bool key;
    };

    SourceTrial(const SdpMedia& media, bool video, std::vector<uint8_t> sets)
        : m_depack(std::make_unique<Depacketizer>(media)), m_codec(media.codec), m_video(video),
          m_sets(std::move(sets))
    {
    }
    void Packet(const RtpPacket& p) { m_depack->Packet(p, *this); }
    bool Proved() const { return m_proved; }
    std::unique_ptr<Depacketizer> TakeDepacketizer() { return std::move(m_depack); }
    const std::vector<Kept>& Units() const { return m_units; }

    void Unit(const uint8_t* d, size_t n, int64_t ts, bool key) override
    {
        // What came before a picture a decoder begins at is of no use after it.
        const bool restart = m_video && BeginsDecoding(m_codec, d, n);
        if (restart || m_units.size() >= kMaxUnits || m_bytes + n > kMaxBytes) {
            m_units.clear();
            m_bytes = 0;
        }
        m_units.push_back({std::vector<uint8_t>(d, d + n), ts, key});
        m_bytes += n;
        if (!m_video) {
            m_proved = true;
            return;
        }
        if (!m_probe)
            m_probe = std::make_unique<VideoProbe>(ProbeCodec(m_codec), m_sets.data(), m_sets.size(), true);
        m_proved = m_probe->Feed(d, n);
    }
    void Oversized(size_t) override {}

private:
    std::unique_ptr<Depacketizer> m_depack;
    Codec m_codec;
    bool m_video;
    std::vector<uint8_t> m_sets;
    std::unique_ptr<VideoProbe> m_probe;
    std::vector<Kept> m_units;
    size_t m_bytes = 0;
    bool m_proved = false;
};

// ---- the session ----

class LiveSession : UnitSink {
public:
    LiveSession(StreamPullFeed& feed, const PullLimits& limits, Transport transport, StopSignal& stop)
        : m_feed(feed), m_limits(limits), m_udp(transport == Transport::kUdp), m_stop(stop),
          m_conn(stop, limits.counters), m_ssrc(std::random_device{}())
    {
    }
    PullResult Run(const std::string& url, const std::string& user, const std::string& password);

private:
    struct Track {
        SdpMedia media;
        std::string url;
        int rtp = -1, rtcp = -1;
        std::unique_ptr<Depacketizer> depack;
        TrackClock clock;
        RtpSourceHold source;
        std::unique_ptr<SourceTrial> trials[RtpSourceHold::kTrials];
        // Over UDP: the sockets, the camera's address and ports, the order.
        UdpPair udp;
        sockaddr_storage namedFrom{};   // the source address its SETUP answer named; family 0: none
        sockaddr_storage heard{};    // the camera's address its last datagram taken came from: the reports go there
        sockaddr_storage heldFrom{};   // where the source held by its picture brought it from
        PeerPort rtpFrom, rtcpFrom;
        std::unique_ptr<RtpReorder> reorder;
    };
    struct Held {
        bool video;
        std::vector<uint8_t> data;
        int64_t ts;
        bool key;
        int64_t receivedMs;   // came off the network (qelm::SteadyMs)
    };

    PullResult Handshake(const std::string& url);
    PullResult Describe(const std::string& url, Sdp* sdp, std::string* base);
    PullResult Setup(Track& t);
    void TakeRtpInfo(const Answer& a, int used);
    std::string SetupTransport(Track& t);
    bool TakeTransport(Track& t, const Answer& a);
    void TakeSource(Track& t, const std::string& source);
    bool Request(const std::string& method, const std::string& uri, const std::string& extra, Answer* a);
    std::string Authorization(const std::string& method, const std::string& uri) const;
    bool Pump(Answer* answer, int cseq);
    void Frame(uint8_t channel, const uint8_t* d, size_t n);
    bool Rtp(Track& t, const uint8_t* d, size_t n, int port = 0);
    void Try(Track& t, size_t slot, bool fresh, const RtpPacket& p, Clock::time_point now);
    void Promote(Track& t, size_t slot);
    void Rival(Track& t, size_t slot);
    void Named(Track& t, int port);
    std::vector<uint8_t> KnownSets(const Track& t) const;
    bool Rtcp(Track& t, const uint8_t* d, size_t n);
    Wait WaitMedia(Clock::time_point deadline);
    void ReadDatagrams(Track& t, int fd, bool rtcp);
    bool FromCamera(const Track& t, const sockaddr_storage& from) const;
    void Dropped(const Track& t, const sockaddr_storage& from, bool rtcp);
    void ExpireWaiting(Clock::time_point now);
    Clock::time_point WaitingDeadline() const;
    PullResult Stream();
    void KeepAlive();
    void SendReports();
    void Teardown();

    // UnitSink: units of the track being depacketized.
    void Unit(const uint8_t* data, size_t size, int64_t ts, bool key) override;
    void Oversized(size_t bytes) override;
    void Deliver(bool video, const uint8_t* data, size_t size, int64_t ticks, bool key, int64_t receivedMs);
    void Hold(bool video, const uint8_t* data, size_t size, int64_t ts, bool key);
    bool ProbeDone(Clock::time_point now) const;
    Clock::time_point PictureAlone() const;
    void Connect();
    void FillParams();
    void Handed(bool video);
    void Check(const uint8_t* data, size_t size);
    PullResult Lose(const std::string& why);

    StreamPullFeed& m_feed;
    PullLimits m_limits;
    bool m_udp;
    StopSignal& m_stop;
    Connection m_conn;
    // Our reports' source, chosen at random for each session: a camera that
    // keeps a UDP client alive by its reports tells two sessions of one
    // host apart by it (one source for all, and it keeps only one).
    const uint32_t m_ssrc;
    sockaddr_storage m_peer{};   // the camera's RTSP address
    DroppedSenders m_dropped;   // the senders whose datagrams the log named
    std::vector<uint8_t> m_datagram;
    realdev::DeviceAccess m_access;
    onvif::DigestChallenge m_digest;
    bool m_useDigest = false, m_useBasic = false;
    unsigned m_cseq = 0;
    std::string m_session;
    int m_timeoutSec = kDefaultSessionTimeout;
    bool m_getParameter = false;
    Clock::time_point m_deadline;   // of the request under way: the set-up's end, or a keep-alive's
    bool m_inSetup = true;          // until the stream runs: then a request has the I/O time
    bool m_overrun = false;   // a message over kMaxMessage came: nothing after it is read
    bool m_rival = false;     // a second source brought pictures over UDP: the session ends (Rival)

    Track m_tracks[2];   // video, audio
    Track* m_current = nullptr;
    uint64_t m_units = 0;   // units made of the held sources' packets

    // Output, as libavformat's path makes it.
    bool m_connected = false;
    std::deque<Held> m_held;
    size_t m_heldBytes = 0;
    bool m_heldFull = false;
    bool m_replaying = false;   // the held units go out at the connection
    std::string m_why;   // why the set-up failed, for the log
    bool m_refused = false;   // the camera answered with an error status
    // What the camera said of RTP over its RTSP connection when the attempt
    // failed (PullLimits::word), set where it failed.
    InterleavedWord m_word = InterleavedWord::kNoAnswer;
    bool m_packetSeen = false;   // an RTP packet of a track came
    StreamMediaParam m_params{};
    std::unique_ptr<AccessUnitAssembler> m_assembler;
    bool m_joinUnits = false;   // video units of one stamp come apart: Add joins them
    bool m_haveVideoTs = false;
    int64_t m_lastVideoTs = 0;
    AdtsFramer m_adts;
    std::vector<uint8_t> m_adtsOut;
    std::optional<MediaWatch> m_watch;   // from the stream's start
    PictureCheck m_pictures;   // which video units count as pictures for the watch
    std::unique_ptr<VideoProbe> m_probe;
    int m_frameRate = 0;
    std::unique_ptr<PictureSize> m_size;   // the video's, from Connect on
    std::string m_root;   // the aggregate URL: PLAY, keep-alives, TEARDOWN
    Clock::time_point m_zero;   // when the time line's zero came
};

std::string LiveSession::Authorization(const std::string& method, const std::string& uri) const
{
    if (m_useDigest) {
        return "Authorization: " + onvif::DigestAuthorization(m_digest, m_access.user, m_access.password, method, uri,
                                                             std::to_string(m_cseq * 2654435761u), 1) +
               "\r\n";
    }
    if (m_useBasic)
        return realdev::RtspAuthorization("Basic", m_access);
    return {};
}

bool LiveSession::Request(const std::string& method, const std::string& uri, const std::string& extra, Answer* a)
{
    std::string headers = extra + Authorization(method, uri);
    if (!m_session.empty())
        headers += "Session: " + m_session + "\r\n";
    const unsigned cseq = ++m_cseq;
    const std::string text = realdev::RtspRequest(method, uri, cseq, headers);
    // The set-up's answers share its whole time: a camera that builds its
    // stream before it answers DESCRIBE may take most of it. Once streaming,
    // a keep-alive has the I/O time (m_deadline is set for each).
    const auto deadline = m_deadline;
    if (a)
        m_word = InterleavedWord::kNoAnswer;   // until its answer comes
    if (!m_conn.Send(text.data(), text.size(), deadline))
        return false;
    if (!a)
        return true;
    while (!Pump(a, int(cseq))) {
        const Wait w = m_conn.Fill(deadline);
        if (w == kTimedOut)
            m_why = method + " not answered in time";
        if (w != kReady)
            return false;
    }
    // A read may return past its deadline (the socket's time-out is kept
    // while it is near): a set-up answer read after the set-up time came too
    // late, whatever the read says.
    if (m_inSetup && Clock::now() > deadline) {
        m_why = method + " not answered in time";
        return false;
    }
    // An answer too large or not RTSP at all fails the attempt: libavformat
    // would only read it slower, a byte a call, for the whole set-up time.
    if (a->status == kTooLarge)
        m_why = method + " answered with over " + std::to_string(kMaxMessage) + " bytes";
    else if (a->status == kNotRtsp)
        m_why = method + " answered with no RTSP answer";
    m_word = a->status == 503 ? InterleavedWord::kBusy : InterleavedWord::kAnswered;
    return a->status >= 0;
}

// Takes whole chunks from the buffer; true once the answer of cseq came
// (what follows it stays in the buffer). cseq -1: media only.
bool LiveSession::Pump(Answer* answer, int cseq)
{
    for (;;) {
        const Chunk c = NextChunk(m_conn.Data(), m_conn.Size(), kMaxMessage);
        if (c.kind == ChunkKind::kNeedMore)
            return false;
        if (c.kind == ChunkKind::kTooLarge) {
            // Nothing further can be read in step: the attempt ends here,
            // while streaming too (reading on would only drop the rest of a
            // message that may never end, at full speed, until the I/O limit).
            m_conn.Consume(m_conn.Size());
            m_overrun = true;
            if (!answer)
                return false;
            answer->status = kTooLarge;
            return true;
        }
        m_conn.Consume(c.size);   // the chunk's bytes stay valid until the next Fill
        if (c.kind == ChunkKind::kFrame) {
            Frame(c.channel, c.data, c.dataSize);
        } else if (c.kind == ChunkKind::kMessage && answer && cseq >= 0) {
            Answer a;
            if (!ParseAnswer(std::string_view(reinterpret_cast<const char*>(c.data), c.dataSize), &a))
                a.status = kNotRtsp;
            if (a.status == kNotRtsp || a.cseq == cseq || a.cseq < 0) {
                *answer = std::move(a);
                return true;
            }
        }
    }
}

PullResult LiveSession::Describe(const std::string& url, Sdp* sdp, std::string* base)
{
    Answer a;
    const std::string accept = "Accept: application/sdp\r\n";
    if (!Request("DESCRIBE", url, accept, &a))
        return PullResult::kFailed;
    if (a.status == 401 && !m_useDigest && !m_useBasic) {
        for (const std::string& ch : a.challenges)
            if (strncasecmp(ch.c_str(), "Digest", 6) == 0 && onvif::ParseDigestChallenge(ch, &m_digest))
                m_useDigest = true;
        m_useBasic = !m_useDigest && std::any_of(a.challenges.begin(), a.challenges.end(), [](const std::string& ch) {
            return strncasecmp(ch.c_str(), "Basic", 5) == 0;
        });
        if (!m_useDigest && !m_useBasic) {
            m_word = InterleavedWord::kAnswered;
            return a.challenges.empty() ? PullResult::kFailed : PullResult::kFallback;
        }
        if (!Request("DESCRIBE", url, accept, &a))
            return PullResult::kFailed;
    }
    if (!StatusOk(a.status)) {
        m_why = "DESCRIBE answered " + std::to_string(a.status);
        m_refused = true;
        return PullResult::kFailed;
    }
    *base = a.contentBase.empty() ? url : a.contentBase;
    if (!ParseSdp(a.body, sdp, size_t(m_limits.maxMedia))) {
        m_word = InterleavedWord::kAnswered;
        m_why = "DESCRIBE answered with no session description";
        return PullResult::kFailed;
    }
    return PullResult::kConnected;
}

// The Transport header a track's SETUP asks for; empty when no UDP ports
// could be had.
std::string LiveSession::SetupTransport(Track& t)
{
    if (!m_udp) {
        const int channel = &t == &m_tracks[0] ? 0 : 2;
        return "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
               std::to_string(channel + 1) + "\r\n";
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    socklen_t peerLen = sizeof m_peer;
    if (::getsockname(m_conn.Fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ::getpeername(m_conn.Fd(), reinterpret_cast<sockaddr*>(&m_peer), &peerLen) != 0 || !t.udp.Open(local))
        return {};
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(t.udp.Port()) + "-" +
           std::to_string(t.udp.Port() + 1) + "\r\n";
}

// False when the answer's transport is not the one asked for.
bool LiveSession::TakeTransport(Track& t, const Answer& a)
{
    if (!m_udp)
        return InterleavedChannels(a.transport, &t.rtp, &t.rtcp);
    UdpTransport u;
    if (!UdpServerTransport(a.transport, &u))
        return false;
    t.rtpFrom = PeerPort(u.serverRtp);
    t.rtcpFrom = PeerPort(u.serverRtcp);
    t.namedFrom = {};
    t.heard = m_peer;
    if (!u.source.empty())
        TakeSource(t, u.source);
    // The camera's source: no other is taken within the session (RtpSourceHold).
    if (u.haveSsrc)
        t.source.Expect(u.ssrc);
    return true;
}

// The camera said over its RTSP connection, which a stranger does not see,
// that it sends the track from another address (two network cards): that
// address is taken beside its RTSP address, which stays the camera's (behind
// an address translation a camera may name its own inner address). One it
// names that cannot be taken leaves the RTSP address alone, said once.
void LiveSession::TakeSource(Track& t, const std::string& source)
{
    sockaddr_storage a{};
    const char* why = SourceRefused(source, m_peer.ss_family, &a);
    if (!why) {
        t.namedFrom = a;
        t.heard = a;
        return;
    }
    const char* kind = &t == &m_tracks[0] ? "video" : "sound";
    PLATFORM_LOG_REPEATED("stream source refused " + std::to_string(m_feed.StreamId()), kLogWarning,
                          "stream %d %s: the camera names source=%s, %s: datagrams are taken from its RTSP address %s",
                          m_feed.StreamId(), kind, source.c_str(), why, AddressText(m_peer, false).c_str());
}

PullResult LiveSession::Setup(Track& t)
{
    Answer a;
    const std::string transport = SetupTransport(t);
    if (transport.empty()) {
        m_why = "no UDP ports for RTP";
        return PullResult::kFailed;
    }
    if (!Request("SETUP", t.url, transport, &a))
        return PullResult::kFailed;
    t.source = RtpSourceHold(!m_udp);   // nobody else sends on the RTSP connection
    if (!StatusOk(a.status))
        m_word = SetupStatusWord(a.status);
    if (a.status == 461)
        return PullResult::kFallback;   // no RTP over RTSP here
    if (!StatusOk(a.status)) {
        m_why = "SETUP answered " + std::to_string(a.status);
        m_refused = true;
        return PullResult::kFailed;
    }
    if (!TakeTransport(t, a)) {
        m_word = InterleavedWord::kRefused;   // another transport than the one asked for
        return PullResult::kFallback;
    }
    if (a.session.empty()) {
        m_word = InterleavedWord::kAnswered;
        return PullResult::kFallback;
    }
    m_session = a.session;
    if (a.timeoutSec > 0)
        m_timeoutSec = a.timeoutSec;
    t.depack = std::make_unique<Depacketizer>(t.media);
    if (m_udp)
        t.reorder = std::make_unique<RtpReorder>(*t.depack);
    t.clock.clock = t.media.clockRate;
    return PullResult::kConnected;
}

PullResult LiveSession::Handshake(const std::string& url)
{
    Answer a;
    if (!Request("OPTIONS", url, {}, &a))
        return PullResult::kFailed;
    m_getParameter = a.publicMethods.find("GET_PARAMETER") != std::string::npos;
    Sdp sdp;
    std::string base;
    PullResult r = Describe(url, &sdp, &base);
    if (r != PullResult::kConnected)
        return r;
    int vi = -1, ai = -1;
    m_word = InterleavedWord::kAnswered;   // what follows, until a request goes out
    if (!ChooseMedia(sdp, &vi, &ai))
        return PullResult::kFallback;
    m_root = ControlUrl(base, sdp.control);
    const std::string& root = m_root;
    int used = 0;
    for (int i : {vi, ai}) {
        if (i < 0)
            continue;
        Track& t = m_tracks[i == vi ? 0 : 1];
        t.media = sdp.media[size_t(i)];
        t.url = ControlUrl(root, t.media.control);
        if ((r = Setup(t)) != PullResult::kConnected)
            return r;
        ++used;
    }
    if (!Request("PLAY", root, "Range: npt=0.000-\r\n", &a))
        return PullResult::kFailed;
    if (!StatusOk(a.status))
        return PullResult::kFailed;
    TakeRtpInfo(a, used);
    return PullResult::kConnected;
}

// Over UDP, the numbers the PLAY answer names for each track: the camera's
// source is the one that continues from them (RtpSourceHold). Datagrams that
// came before the answer wait in their sockets and are judged after it.
void LiveSession::TakeRtpInfo(const Answer& a, int used)
{
    if (!m_udp || a.rtpInfo.empty())
        return;
    const std::vector<RtpStart> entries = ParseRtpInfo(a.rtpInfo);
    for (Track& t : m_tracks) {
        RtpStart start;
        if (t.depack && RtpStartOf(entries, t.url, used == 1, &start))
            t.source.Named(start, t.media.clockRate);
    }
}

void LiveSession::Frame(uint8_t channel, const uint8_t* d, size_t n)
{
    for (Track& t : m_tracks) {
        if (!t.depack)
            continue;
        if (channel == t.rtp) {
            Rtp(t, d, n);
            return;
        }
        if (channel == t.rtcp) {
            Rtcp(t, d, n);
            return;
        }
    }
}

// False for what is no RTP packet of the track. port: the camera's that
// sent it over UDP.
bool LiveSession::Rtp(Track& t, const uint8_t* d, size_t n, int port)
{
    RtpPacket p;
    if (!ParseRtp(d, n, &p) || p.payloadType != t.media.payloadType)
        return false;
    m_packetSeen = true;
    const auto now = Clock::now();
    size_t slot = 0;
    bool fresh = false;
    const RtpSourceHold::Verdict v = t.source.Judge({p.ssrc, port}, {p.seq, p.timestamp}, now, &slot, &fresh);
    if (v == RtpSourceHold::Verdict::kDrop || m_rival)
        return true;
    if (v == RtpSourceHold::Verdict::kTry) {
        Try(t, slot, fresh, p, now);
        return true;
    }
    m_current = &t;
    if (v == RtpSourceHold::Verdict::kNamed)
        Named(t, port);
    if (v == RtpSourceHold::Verdict::kNewSource) {
        // A camera may alternate sources packet by packet: folded.
        const char* kind = &t == &m_tracks[0] ? "video" : "sound";
        PLATFORM_LOG_REPEATED("stream new source " + std::to_string(m_feed.StreamId()) + " " + kind, kLogInfo,
                              "stream %d %s comes from a new source", m_feed.StreamId(), kind);
        t.depack->NewSource();
    }
    if (m_watch)
        m_watch->Packet();
    const uint64_t before = m_units;
    if (t.reorder)
        t.reorder->Packet(d, n, p, now, *this);
    else
        t.depack->Packet(p, *this);   // the RTSP connection keeps the order
    // The source the camera named, from the port that brought its unit.
    if (m_udp && t.source.AnyPort() && m_units != before) {
        t.source.Latch(port);
        t.rtpFrom.Sent(port);
    }
    return true;
}

// The source that follows the numbers the PLAY answer named came: held from
// now. One held by its picture meanwhile gives way, its unit left unfinished.
void LiveSession::Named(Track& t, int port)
{
    for (auto& trial : t.trials)
        trial.reset();
    t.rtpFrom.Sent(port);
    if (!t.source.TookOver())
        return;
    const char* kind = &t == &m_tracks[0] ? "video" : "sound";
    PLATFORM_LOG_REPEATED("stream rtp-info followed " + std::to_string(m_feed.StreamId()) + " " + kind, kLogInfo,
                          "stream %d %s: a source follows the RTP-Info of its PLAY answer: taken from now on",
                          m_feed.StreamId(), kind);
    t.reorder->NewSource(*this);
}

// The parameter sets the stream knows, for a decoder of a new source: an
// encoder restarted with the same settings may not send them again.
std::vector<uint8_t> LiveSession::KnownSets(const Track& t) const
{
    if (&t != &m_tracks[0] || !m_assembler || t.media.codec == Codec::kMpeg4)
        return t.media.config;
    std::vector<uint8_t> sets(3 * (VideoShaper::kMaxParamSet + 4));
    sets.resize(m_assembler->Shaper().Config(sets.data(), sets.size()));
    return sets.empty() ? t.media.config : sets;
}

void LiveSession::Try(Track& t, size_t slot, bool fresh, const RtpPacket& p, Clock::time_point now)
{
    std::unique_ptr<SourceTrial>& trial = t.trials[slot];
    if (fresh || !trial)
        trial = std::make_unique<SourceTrial>(t.media, &t == &m_tracks[0], KnownSets(t));
    trial->Packet(p);
    if (!trial->Proved())
        return;
    if (t.source.Rival())
        return Rival(t, slot);
    bool unmatched = false;
    const bool may = t.source.MayProve(now, &unmatched);
    if (unmatched) {
        const char* kind = &t == &m_tracks[0] ? "video" : "sound";
        PLATFORM_LOG_REPEATED("stream rtp-info unmatched " + std::to_string(m_feed.StreamId()) + " " + kind,
                              kLogWarning, "stream %d %s: no packet follows the RTP-Info of its PLAY answer",
                              m_feed.StreamId(), kind);
    }
    if (may)
        Promote(t, slot);
}

// Over UDP, a camera that named neither its source nor its numbers: a second
// source brought pictures while the first is held. Either may be a stranger
// sending with the camera's address: the session ends and the camera is read
// over its RTSP connection from now on, where nobody else sends. A camera
// that said it serves no RTP there has no other way to play: the held source
// stays, the second is dropped, and a held source that falls silent (an
// encoder restarted) is set up again by the no-media watch. The line says
// what is known: which source is shown, and that nothing tells it apart.
void LiveSession::Rival(Track& t, size_t slot)
{
    const char* kind = &t == &m_tracks[0] ? "video" : "sound";
    const std::string id = std::to_string(m_feed.StreamId());
    if (!Kept().Move(m_access.url)) {
        const RtpSource held = t.source.Held(), second = t.source.OnTrial(slot);
        PLATFORM_LOG_REPEATED("stream second source dropped " + id, kLogWarning,
                              "stream %d %s: a second source brought pictures over UDP (SSRC %08X from %s): dropped. "
                              "The camera names nothing that tells its own source apart and plays over UDP only: the "
                              "first source to bring pictures is the one shown (SSRC %08X from %s)",
                              m_feed.StreamId(), kind, second.ssrc,
                              AddressText(WithPort(t.heard, second.port), true).c_str(), held.ssrc,
                              AddressText(WithPort(t.heldFrom, held.port), true).c_str());
        t.source.KeepHeld();
        for (auto& trial : t.trials)
            trial.reset();
        return;
    }
    PLATFORM_LOG_REPEATED("stream second source " + id, kLogWarning,
                          "stream %d %s: a second source brought pictures over UDP: read over the RTSP connection "
                          "from now on",
                          m_feed.StreamId(), kind);
    m_rival = true;
}

// A source on trial brought the first picture: the stream is its from now.
void LiveSession::Promote(Track& t, size_t slot)
{
    // An unnamed port is not latched here: the hold keeps to the source's
    // own, and a source from another port of the host is still tried, since
    // one that brings pictures too is a rival (the first may be a stranger's).
    t.source.Proved(slot);
    t.heldFrom = t.heard;   // the datagram that brought its picture
    const std::unique_ptr<SourceTrial> trial = std::move(t.trials[slot]);
    for (auto& other : t.trials)
        other.reset();
    m_current = &t;
    t.reorder->NewSource(*this);   // what the old source left waiting goes on first
    t.reorder.reset();
    t.depack = trial->TakeDepacketizer();
    t.reorder = std::make_unique<RtpReorder>(*t.depack);
    if (m_watch)
        m_watch->Packet();
    for (const SourceTrial::Kept& u : trial->Units())
        Unit(u.data.data(), u.data.size(), u.ts, u.key);
}

// False for what is no RTCP packet of the track's held source. A sender
// report proves no source: anyone can send one.
bool LiveSession::Rtcp(Track& t, const uint8_t* d, size_t n)
{
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
    uint32_t rtp = 0;
    if (!ParseSenderReport(d, n, &ssrc, &ntp, &rtp) || !t.source.Reports(ssrc))
        return false;
    t.clock.Report(ntp, rtp);
    return true;
}

// Over UDP: waits for the RTSP connection or a datagram, and reads every
// datagram that came. A datagram from any host but the camera's (its RTSP
// address, and the source its SETUP answer named), or from a port of it other
// than the track's (PeerPort), is dropped unread and said (Dropped): a host
// on the network must not put pictures into the stream.
Wait LiveSession::WaitMedia(Clock::time_point deadline)
{
    pollfd p[6];
    nfds_t n = 0;
    p[n++] = {m_stop.Fd(), POLLIN, 0};
    p[n++] = {m_conn.Fd(), POLLIN, 0};
    for (const Track& t : m_tracks)
        if (t.udp.IsOpen()) {
            p[n++] = {t.udp.Rtp(), POLLIN, 0};
            p[n++] = {t.udp.Rtcp(), POLLIN, 0};
        }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return kTimedOut;
    if (m_limits.counters)
        ++m_limits.counters->waits;
    const int r = ::poll(p, n, int(std::min<long long>(left, 60000)));
    if (r < 0)
        return errno == EINTR ? kTimedOut : kError;
    if (r == 0)
        return kTimedOut;
    if (p[0].revents || m_stop.Raised())
        return kStopped;
    nfds_t i = 2;
    for (Track& t : m_tracks)
        if (t.udp.IsOpen()) {
            if (p[i].revents)
                ReadDatagrams(t, t.udp.Rtp(), false);
            if (p[i + 1].revents)
                ReadDatagrams(t, t.udp.Rtcp(), true);
            i += 2;
        }
    if (p[1].revents)
        return m_conn.Fill(Clock::now() + m_limits.io);   // readable: returns at once
    return kReady;
}

void LiveSession::ReadDatagrams(Track& t, int fd, bool rtcp)
{
    m_datagram.resize(kMaxDatagram);
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        if (m_limits.counters)
            ++m_limits.counters->reads;
        const ssize_t k = ::recvfrom(fd, m_datagram.data(), m_datagram.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (k < 0)
            return;   // none left (or an ICMP error: the next datagram comes all the same)
        PeerPort& port = rtcp ? t.rtcpFrom : t.rtpFrom;
        if (!FromCamera(t, from) || !port.Allows(PortOf(from))) {
            Dropped(t, from, rtcp);
            continue;
        }
        t.heard = from;
        // The RTP port is latched by the source the camera named, the RTCP
        // port by its sender report.
        if (!rtcp)
            Rtp(t, m_datagram.data(), size_t(k), PortOf(from));
        else if (Rtcp(t, m_datagram.data(), size_t(k)))
            port.Sent(PortOf(from));
    }
}

// Says, once per session and sender (DroppedSenders) and folded per stream,
// whose datagrams were dropped and why: a camera whose RTP comes from an
// address other than its RTSP address is otherwise never heard, without a word.
void LiveSession::Dropped(const Track& t, const sockaddr_storage& from, bool rtcp)
{
    const bool host = FromCamera(t, from);
    if (!m_dropped.Say(SenderOf(from, host), qelm::SteadyMs()))
        return;
    const PeerPort& port = rtcp ? t.rtcpFrom : t.rtpFrom;
    std::string camera = AddressText(m_peer, false) + " (its RTSP address; its SETUP answer names no source)";
    if (host)
        camera = "port " + std::to_string(port.Port()) + " (the port it named or first sent from)";
    else if (t.namedFrom.ss_family != 0)
        camera = AddressText(m_peer, false) + " (its RTSP address) or " + AddressText(t.namedFrom, false) +
                 " (the source its SETUP answer names)";
    PLATFORM_LOG_REPEATED("stream dropped sender " + std::to_string(m_feed.StreamId()), kLogWarning,
                          "stream %d %s %s: datagrams from %s dropped: the camera sends from %s", m_feed.StreamId(),
                          &t == &m_tracks[0] ? "video" : "sound", rtcp ? "RTCP" : "RTP", AddressText(from, true).c_str(),
                          camera.c_str());
}

// The camera's addresses: its RTSP address, and the source its SETUP answer
// named.
bool LiveSession::FromCamera(const Track& t, const sockaddr_storage& from) const
{
    return SameHost(from, m_peer) || (t.namedFrom.ss_family != 0 && SameHost(from, t.namedFrom));
}

void LiveSession::ExpireWaiting(Clock::time_point now)
{
    for (Track& t : m_tracks)
        if (t.reorder && t.reorder->Deadline() <= now) {
            m_current = &t;
            t.reorder->Expire(now, *this);
        }
}

Clock::time_point LiveSession::WaitingDeadline() const
{
    auto deadline = Clock::time_point::max();
    for (const Track& t : m_tracks)
        if (t.reorder)
            deadline = std::min(deadline, t.reorder->Deadline());
    return deadline;
}

void LiveSession::Unit(const uint8_t* data, size_t size, int64_t ts, bool key)
{
    ++m_units;
    const bool video = m_current == &m_tracks[0];
    if (video)
        Check(data, size);
    TrackClock& clock = m_current->clock;
    const bool newPicture = video && (!m_haveVideoTs || ts != m_lastVideoTs);
    if (video) {
        // The marker ends a picture: one that comes in several units of a
        // stamp (a camera that marks every slice) is joined by stamp instead.
        if (m_haveVideoTs && ts == m_lastVideoTs && !m_joinUnits) {
            m_joinUnits = true;
            PLATFORM_LOG_REPEATED("stream joins parts " + std::to_string(m_feed.StreamId()), kLogInfo,
                                  "stream %d marks parts of pictures: joined by time stamp", m_feed.StreamId());
        }
        m_haveVideoTs = true;
        m_lastVideoTs = ts;
    }
    if (!clock.haveBase && m_connected) {
        clock.Seen(ts);   // a track that starts after the others
        clock.offset = int64_t(std::chrono::duration<double>(clock.arrival - m_zero).count() * clock.clock);
    }
    clock.Seen(ts);
    if (m_connected) {
        Deliver(video, data, size, m_current->clock.Ticks(ts), key, qelm::SteadyMs());
        return;
    }
    // While the first pictures are probed, a picture's first unit (a sound
    // unit) is what is handed on.
    if (!video || newPicture)
        Handed(video);
    Hold(video, data, size, ts, key);
    if (video && m_probe)
        m_probe->Feed(data, size);
}

// Keeps a unit until the probe is done. Sound before a stream's first
// picture (a camera whose video starts at a key picture seconds after PLAY)
// keeps only its latest, and gives way to that picture's units: the probe
// waits for the picture whole, for its size and parameter sets.
void LiveSession::Hold(bool video, const uint8_t* data, size_t size, int64_t ts, bool key)
{
    const auto fits = [&] { return m_held.size() < kMaxProbeUnits && m_heldBytes + size <= kMaxProbeBytes; };
    while (m_tracks[0].depack && !m_held.empty() && !m_held.front().video && !fits()) {
        m_heldBytes -= m_held.front().data.size();
        m_held.pop_front();
    }
    if (!fits()) {
        m_heldFull = true;
        return;
    }
    m_held.push_back({video, std::vector<uint8_t>(data, data + size), ts, key, qelm::SteadyMs()});
    m_heldBytes += size;
}

void LiveSession::Oversized(size_t bytes)
{
    PLATFORM_LOG_REPEATED("stream oversized " + std::to_string(m_feed.StreamId()), kLogError,
                          "stream %d access unit of over %zu bytes dropped", m_feed.StreamId(), bytes);
}

// receivedMs: when the unit came off the network, which a unit held while
// the stream was probed keeps (a recording tells a slow camera's long steps
// from a clock's jump by it).
void LiveSession::Deliver(bool video, const uint8_t* data, size_t size, int64_t ticks, bool key, int64_t receivedMs)
{
    struct VideoOut : AccessUnitAssembler::Output {
        LiveSession& s;
        int64_t receivedMs;
        VideoOut(LiveSession& s_, int64_t r) : s(s_), receivedMs(r) {}
        void Unit(const uint8_t* d, size_t n, const MediaFrameHeader& hdr, bool setsChanged) override
        {
            if (s.m_size->Unit(d, n, setsChanged) || setsChanged) {
                s.FillParams();
                s.m_feed.Params(s.m_params);
            }
            s.m_feed.PushVideo(d, n, hdr, receivedMs);
            s.Handed(true);
        }
        void Oversized(size_t bytes) override { s.Oversized(bytes); }
    };
    if (video) {
        VideoOut out(*this, receivedMs);
        if (m_joinUnits)
            m_assembler->Add(data, size, ticks, key, out);
        else
            m_assembler->AddWhole(data, size, ticks, key, out);
        return;
    }
    MediaFrameHeader h{};
    h.keyFrame = 1;   // audio frames stand alone
    h.timeStamp = double(ticks) * 1000.0 / m_tracks[1].clock.clock;
    if (m_adts.Enabled()) {
        if (!m_adts.Frame(data, size, m_adtsOut))
            return;
        m_feed.PushAudio(m_adtsOut.data(), m_adtsOut.size(), h, receivedMs);
    } else {
        m_feed.PushAudio(data, size, h, receivedMs);
    }
    Handed(false);
}

// Whether the held source's video units count as pictures for the watch
// (media_watch.h PictureCheck): junk under a key picture's header is none.
void LiveSession::Check(const uint8_t* data, size_t size)
{
    const auto now = Clock::now();
    const Codec codec = m_tracks[0].media.codec;
    if (!m_pictures.Due(now) || !BeginsDecoding(codec, data, size))
        return;
    const std::vector<uint8_t> sets = KnownSets(m_tracks[0]);
    VideoProbe alone(ProbeCodec(codec), sets.data(), sets.size(), true);
    m_pictures.Checked(alone.Feed(data, size) || alone.Flush(), now);
}

void LiveSession::Handed(bool video)
{
    if (video && !m_pictures.Counts())
        return;   // a unit, but no picture the source was seen to bring
    if (m_watch && !m_replaying)   // held units were counted as they came
        m_watch->Handed(video, Clock::now());
}

// The stream ends for want of media: a loss once connected, else a failed
// attempt with its reason.
PullResult LiveSession::Lose(const std::string& why)
{
    if (!m_connected) {
        m_why = why;
        m_word = InterleavedWord::kSilent;   // played, and brought no picture
        return PullResult::kFailed;
    }
    m_feed.Lost(why);
    return PullResult::kConnected;
}

bool LiveSession::ProbeDone(Clock::time_point now) const
{
    if (m_heldFull)
        return true;
    if (!m_tracks[0].depack)
        return !m_held.empty();   // sound alone: its first packet, which may come after PLAY's answer
    std::vector<int64_t> stamps;
    for (const Held& h : m_held)
        if (h.video)
            stamps.push_back(h.ts);
    if (stamps.empty())
        return false;
    const auto [lo, hi] = std::minmax_element(stamps.begin(), stamps.end());
    const bool second = double(*hi - *lo) >= kProbeSeconds * m_tracks[0].clock.clock;
    const bool rate = m_tracks[0].media.frameRate > 0 || RateFromStamps(stamps, m_tracks[0].clock.clock) > 0;
    // A picture and its rate, or libavformat's second of media with its size,
    // or a picture alone (a camera that sends one every few seconds).
    return (m_probe->Got() && rate) || (second && m_probe->Width() > 0) || (m_probe->Got() && now >= PictureAlone());
}

// When the one picture probed so far counts as alone: no second within the
// no-media floor. A camera's rate below one picture a second is none anyway.
Clock::time_point LiveSession::PictureAlone() const
{
    if (!m_watch || m_watch->Count() != 1)
        return Clock::time_point::max();
    return m_watch->Last() + m_watch->Floor();
}

void LiveSession::FillParams()
{
    const Track& v = m_tracks[0];
    if (!v.depack)
        return;
    VideoParam& p = m_params.video;
    m_params.hasVideo = 1;
    static const char* const kNames[] = {"", "H264", "H265", "MPEG4"};
    snprintf(p.codecName, sizeof p.codecName, "%s", kNames[int(v.media.codec)]);
    p.width = m_size->Width();
    p.height = m_size->Height();
    p.frameRate = m_frameRate;
    p.bitRate = 0;   // libavformat gives RTP video none
    memset(p.config, 0, sizeof p.config);
    if (v.media.codec == Codec::kMpeg4) {
        const size_t n = v.media.config.size();
        p.configLength = 0;
        if (n <= sizeof p.config) {
            if (n)
                memcpy(p.config, v.media.config.data(), n);
            p.configLength = static_cast<int16_t>(n);
        }
    } else {
        p.configLength = static_cast<int16_t>(m_assembler->Shaper().Config(p.config, sizeof p.config));
    }
}

// The parameter sets of the first key unit held, for a description without
// them (libavformat takes them from the stream into the extradata too).
static std::vector<uint8_t> InBandSets(bool hevc, const std::vector<std::vector<uint8_t>>& units)
{
    static const uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> sets;
    for (const auto& u : units) {
        for (auto [p, n] : SplitAnnexB(u.data(), u.size())) {
            const int t = hevc ? (p[0] >> 1) & 0x3f : p[0] & 0x1f;
            if (hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8)) {
                sets.insert(sets.end(), kStart, kStart + sizeof kStart);
                sets.insert(sets.end(), p, p + n);
            }
        }
        if (!sets.empty())
            break;
    }
    return sets;
}

void LiveSession::Connect()
{
    m_connected = true;
    memcpy(m_params.marker, kStreamMediaMarker, sizeof kStreamMediaMarker);
    const Track& v = m_tracks[0];
    if (v.depack) {
        const Codec c = v.media.codec;
        m_assembler = std::make_unique<AccessUnitAssembler>(
            c == Codec::kH264 ? PullVideoCodec::kH264 : c == Codec::kH265 ? PullVideoCodec::kH265 : PullVideoCodec::kOther,
            1, v.clock.clock);
        std::vector<uint8_t> sets = v.media.config;
        if (sets.empty() && c != Codec::kMpeg4) {
            std::vector<std::vector<uint8_t>> units;
            for (const Held& h : m_held)
                if (h.video)
                    units.push_back(h.data);
            sets = InBandSets(c == Codec::kH265, units);
        }
        if (!sets.empty() && c != Codec::kMpeg4)
            m_assembler->Shaper().SetExtradata(sets.data(), sets.size());
        std::vector<int64_t> stamps;
        for (const Held& h : m_held)
            if (h.video)
                stamps.push_back(h.ts);
        m_frameRate = v.media.frameRate ? v.media.frameRate : RateFromStamps(stamps, v.clock.clock);
        m_size = std::make_unique<PictureSize>(ProbeCodec(c));
        m_size->Start(m_probe->Width(), m_probe->Height(), sets.data(), sets.size());
        FillParams();
        m_assembler->SetReorderDepth(m_probe->ReorderDepth(), 1000.0 / (m_frameRate > 0 ? m_frameRate : 25));
    }
    const Track& a = m_tracks[1];
    if (a.depack) {
        AudioParam& p = m_params.audio;
        m_params.hasAudio = 1;
        const bool aac = a.media.codec == Codec::kAac;
        snprintf(p.codecName, sizeof p.codecName, "%s", aac ? "AAC" : "G711");
        p.sampleRate = a.media.clockRate;
        p.bitsPerSample = 16;
        p.channels = a.media.channels;
        if (aac)
            m_adts.Configure(a.media.config[0] >> 3, p.sampleRate, p.channels);
    }
    PLATFORM_LOG_REPEATED("stream own session " + std::to_string(m_feed.StreamId()), kLogInfo,
                          "stream %d read by its own RTSP session (%s%s%s)", m_feed.StreamId(),
                          m_params.video.codecName, m_params.hasAudio && m_params.hasVideo ? " " : "",
                          m_params.audio.codecName);
    m_feed.Status(StreamPullControl::kStatusConnected, "connected");
    m_feed.Params(m_params);
    m_probe.reset();
    TrackClock* clocks[2];
    size_t n = 0;
    for (Track& t : m_tracks)
        if (t.depack && t.clock.haveBase)
            clocks[n++] = &t.clock;
    m_zero = LineUp(clocks, n);
    m_replaying = true;
    while (!m_held.empty() && !m_feed.Stopped()) {
        Held h = std::move(m_held.front());
        m_held.pop_front();
        Deliver(h.video, h.data.data(), h.data.size(), m_tracks[h.video ? 0 : 1].clock.Ticks(h.ts), h.key,
                h.receivedMs);
    }
    m_replaying = false;
}

// Cameras watch their clients' RTCP as well as their requests: a receiver
// report every few seconds, as other clients send them, keeps the session's
// source alive at the camera.
void LiveSession::SendReports()
{
    const auto deadline = Clock::now() + m_limits.io;
    const std::vector<uint8_t> rr = ReceiverReport(m_ssrc);
    for (const Track& t : m_tracks) {
        if (!t.depack)
            continue;
        if (m_udp) {
            if (t.rtcpFrom.Port() <= 0)
                continue;   // the camera named no port for them, nor sent from one
            const sockaddr_storage to = WithPort(t.heard, t.rtcpFrom.Port());
            qelm::GuardedSendTo(t.udp.Rtcp(), rr.data(), rr.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                                AddressSize(to), "stream pull");
            continue;
        }
        std::vector<uint8_t> frame = {'$', static_cast<uint8_t>(t.rtcp), static_cast<uint8_t>(rr.size() >> 8),
                                      static_cast<uint8_t>(rr.size())};
        frame.insert(frame.end(), rr.begin(), rr.end());
        m_conn.Send(frame.data(), frame.size(), deadline);
    }
}

void LiveSession::KeepAlive()
{
    // Its answer comes between the frames and is skipped there.
    m_deadline = Clock::now() + m_limits.io;
    Request(m_getParameter ? "GET_PARAMETER" : "OPTIONS", m_root, {}, nullptr);
}

void LiveSession::Teardown()
{
    m_deadline = Clock::now() + std::chrono::milliseconds(200);
    Request("TEARDOWN", m_root, {}, nullptr);
}

PullResult LiveSession::Stream()
{
    m_inSetup = false;
    const auto keepAliveEvery = std::chrono::seconds(std::max(1, m_timeoutSec / 2));
    auto nextKeepAlive = Clock::now() + keepAliveEvery;
    auto nextReport = Clock::now() + kReportEvery;
    const auto start = Clock::now();
    const auto probeDeadline = start + m_limits.setup;
    const auto firstMediaBy =
        m_limits.firstMedia.count() > 0 ? start + m_limits.firstMedia : Clock::time_point::max();
    m_why.clear();
    m_word = InterleavedWord::kAnswered;   // it played: a close before any packet is no refusal, nor down
    m_watch.emplace(m_limits.io, m_limits.setup, m_tracks[0].depack != nullptr, start);
    if (m_tracks[0].depack)
        m_probe = std::make_unique<VideoProbe>(ProbeCodec(m_tracks[0].media.codec), m_tracks[0].media.config.data(),
                                               m_tracks[0].media.config.size());
    for (;;) {
        Pump(nullptr, -1);
        if (m_overrun) {
            PLATFORM_LOG_REPEATED("stream pull overrun " + std::to_string(m_feed.StreamId()), kLogError,
                                  "stream %d: a message inside the stream over %zu bytes", m_feed.StreamId(),
                                  kMaxMessage);
            m_word = InterleavedWord::kAnswered;
            return m_connected ? PullResult::kConnected : PullResult::kFailed;
        }
        if (m_rival)
            return m_connected ? PullResult::kConnected : PullResult::kFailed;   // said once, in Rival
        const auto now = Clock::now();
        ExpireWaiting(now);
        const std::string lost = m_watch->Lost(now);
        if (!lost.empty())
            return Lose(lost);
        if (!m_connected && (ProbeDone(now) || now > probeDeadline)) {
            if (m_held.empty())
                return Lose("no media in the set-up time");
            Connect();
        }
        if (!m_connected && !m_packetSeen && now >= firstMediaBy)
            return Lose("no media within " + std::to_string((m_limits.firstMedia.count() + 999) / 1000) +
                        " s of PLAY");
        if (m_feed.Stopped())
            return m_connected ? PullResult::kConnected : PullResult::kFailed;
        if (now >= nextKeepAlive) {
            KeepAlive();
            nextKeepAlive = now + keepAliveEvery;
        }
        if (now >= nextReport) {
            SendReports();
            nextReport = now + kReportEvery;
        }
        auto deadline = std::min({m_watch->Deadline(), nextKeepAlive, nextReport, WaitingDeadline()});
        if (!m_connected)
            deadline = std::min({deadline, probeDeadline, PictureAlone(), m_packetSeen ? deadline : firstMediaBy});
        const Wait w = m_udp ? WaitMedia(deadline) : m_conn.Fill(deadline);
        if (w == kStopped || w == kError)
            return m_connected ? PullResult::kConnected : PullResult::kFailed;
    }
}

PullResult LiveSession::Run(const std::string& rawUrl, const std::string& user, const std::string& password)
{
    std::string urlUser, urlPassword;
    const std::string url = StripCredentials(rawUrl, &urlUser, &urlPassword);
    m_access.url = url;
    m_access.user = user.empty() ? urlUser : user;
    m_access.password = user.empty() ? urlPassword : password;
    realdev::RtspUrl u;
    if (!realdev::ParseRtspUrl(url, &u))
        return PullResult::kFallback;
    m_deadline = Clock::now() + m_limits.setup;
    PullResult r = PullResult::kFailed;
    // A busy camera's kernel still takes the connection at once: a connect
    // that lasts is a host that is down, failed in the I/O time.
    if (m_conn.Open(u, std::min(m_deadline, Clock::now() + m_limits.io), &m_why))
        r = Handshake(url);
    if (r == PullResult::kFailed && !m_feed.Stopped())
        m_feed.OpenFailed(m_why.empty() ? "no answer" : m_why, m_refused);
    if (r == PullResult::kConnected) {
        r = Stream();
        if (r == PullResult::kFailed && !m_why.empty() && !m_feed.Stopped())
            m_feed.OpenFailed(m_why, false);   // the media never came as they should
    }
    if (!m_session.empty())
        Teardown();
    if (m_limits.word)
        *m_limits.word = r == PullResult::kConnected ? InterleavedWord::kPlayed : m_word;
    return r;
}

StopSignal::~StopSignal()
{
    Disarm();
}

void StopSignal::Raise()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_raised = true;
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RD);   // a blocked read returns at once; the TEARDOWN still goes out
    const uint64_t one = 1;
    if (m_fd >= 0 && ::write(m_fd, &one, sizeof one) < 0) {
        // already raised to the counter's top: still readable
    }
}

void StopSignal::Watch(int socket)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_socket = socket;
    if (m_raised && m_socket >= 0)
        ::shutdown(m_socket, SHUT_RD);
}

bool StopSignal::Raised()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_raised;
}

bool StopSignal::Arm()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0)
        m_fd = ::eventfd(m_raised ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_fd >= 0;
}

void StopSignal::Disarm()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

PullResult PullLive(StreamPullFeed& feed, const std::string& url, const std::string& user,
                    const std::string& password, const PullLimits& limits, Transport transport, StopSignal& stop)
{
    if (!stop.Arm())
        return PullResult::kFallback;   // no descriptor: libavformat, whose stop needs none, reads it
    PullResult r;
    {
        LiveSession session(feed, limits, transport, stop);
        r = session.Run(url, user, password);
    }
    stop.Disarm();
    return r;
}

bool OffUdpCameras::Move(const std::string& url)
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_back.find(url);
    if (it != m_back.end())
        return !it->second;
    Add(url, false);
    return true;
}

bool OffUdpCameras::Back(const std::string& url)
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_back.find(url);
    if (it == m_back.end()) {
        Add(url, true);
        return true;
    }
    const bool first = !it->second;
    it->second = true;
    return first;
}

void OffUdpCameras::Add(const std::string& url, bool back)
{
    if (m_order.size() >= kMax) {
        m_back.erase(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(url);
    m_back[url] = back;
}

bool OffUdpCameras::Moved(const std::string& url) const
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_back.find(url);
    return it != m_back.end() && !it->second;
}

bool OffUdpCameras::CameBack(const std::string& url) const
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_back.find(url);
    return it != m_back.end() && it->second;
}

size_t OffUdpCameras::Size() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_order.size();
}

bool KeptOffUdp(const std::string& url)
{
    return Kept().Moved(WithoutCredentials(url));
}

bool BackOnUdp(const std::string& url)
{
    return Kept().Back(WithoutCredentials(url));
}

bool OwnReaderEnabled()
{
    const char* v = getenv("QELM2_RTSP_READER");
    return !v || strcmp(v, "ffmpeg") != 0;
}

} // namespace qelm::rtsp
