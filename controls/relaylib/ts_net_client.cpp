// The transport's client half: logging in to a parent server (a blocking
// exchange on the caller's thread, LoginLink), then the login's frames on the
// poll thread (ClientFrame): answers become window messages, media goes to
// the callbacks. Logout, IsInner and the raw sends of tests are here too; a
// lost parent is reported by CloseLocked in ts_net_poll.cpp.
#include "controls/relaylib/ts_net_poll.h"
#include "controls/relaylib/ts_relay_callbacks.h"

#include "platform/fixed_field.h"
#include "platform/logsink.h"
#include "platform/message.h"
#include "platform/netguard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qelm::ts::net {

namespace {

bool IsLoopback(const std::string& ip)
{
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The frame has been through the reader's check, so the items fill the payload behind the 8-byte
// head: three devices make 8 + 3 x 360 = 1,088 bytes. nCount falls to 0 when the array could not
// be had, so that a reader of the record does not walk a null pItems.
TsDevListRecord* NewDevListRecord(const Frame& f)
{
    const auto head = Rec<DevListHead>(f);
    auto* rec = NewRecord<TsDevListRecord>();
    rec->nCount = head.nCount;
    if (head.nCount > 0) {
        rec->pItems = NewDevArray(rec, head.nCount);
        if (rec->pItems)
            std::memcpy(static_cast<void*>(rec->pItems), f.payload.data() + sizeof head,
                        std::size_t(head.nCount) * sizeof(RelayDevRecord));
        else
            rec->nCount = 0;
    }
    return rec;
}

// The copy stops short of pText, since that is a pointer of this process and not part of the wire.
// What lies behind the fixed part is the text with its NUL: a 70-byte payload has len 6, five
// characters and the NUL. A payload of just the fixed part carries no text, and no array is made.
TsSearchEnd* NewSearchEndRecord(const Frame& f)
{
    auto* rec = NewRecord<TsSearchEnd>();
    std::memcpy(static_cast<void*>(rec), f.payload.data(), kSearchEndFixed);
    const std::size_t len = f.payload.size() - kSearchEndFixed;
    if (len) {
        rec->pText = NewArray(rec, len);
        if (rec->pText)
            std::memcpy(rec->pText, f.payload.data() + kSearchEndFixed, len);
    }
    return rec;
}

// The record's own bytes end at 56, but the map starts at 64: nResult and nMapSize lie between and
// are not copied. A payload of 64 bytes has no map, one of 64 + 1,440 = 1,504 has it.
TsSearchByDateAnswer* NewByDateAnswerRecord(const Frame& f)
{
    auto* rec = NewRecord<TsSearchByDateAnswer>();
    std::memcpy(static_cast<void*>(rec), f.payload.data(), kByDateAnswerFixed);
    if (f.payload.size() > sizeof(ByDateRspHead)) {
        rec->pMinuteMap = NewArray(rec, kTsMinuteMapSize);
        if (rec->pMinuteMap)
            std::memcpy(rec->pMinuteMap, f.payload.data() + sizeof(ByDateRspHead), kTsMinuteMapSize);
    }
    return rec;
}

// The blocking side of a login: the socket being connected and the steps
// that wait on it, in short slices, serving messages sent to this thread
// meanwhile (the server may be in this process, checking the login on this
// thread), until the login's time is up.
class LoginLink {
public:
    // The clock starts here, through m_start's initializer, so connecting, the nonce and the
    // verdict share one allowance of waitMs and do not get one each.
    LoginLink(int fd, int waitMs) : m_fd(fd), m_waitMs(waitMs) {}

    // Waits in slices of 10 ms, so a sent message is served at most about that late. An
    // interrupted poll counts as an empty slice. False means the time is up or the socket has
    // failed.
    bool WaitFor(short events) const
    {
        while (MsSince(m_start) < m_waitMs) {
            pollfd p{m_fd, events, 0};
            const int r = poll(&p, 1, 10);
            // A hang-up together with POLLIN still counts as ready: a server may send its verdict
            // and close at once, and those last bytes must be read.
            if (r > 0)
                return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (p.revents & POLLIN);
            ProcessSentMessages();
        }
        return false;
    }

    // The reader is asked before the socket, because one recv may bring more than one frame.
    // Waiting first could then sit out the whole time with the wanted frame already in the buffer.
    bool ReadFrame(FrameReader& reader, Frame* f) const
    {
        for (;;) {
            const FrameReader::Result r = reader.Next(f);
            if (r == FrameReader::kFrame)
                return true;
            if (r == FrameReader::kBad || !WaitFor(POLLIN))
                return false;
            char buf[4096];
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            // Zero is the server closing in good order. EAGAIN and EINTR only mean another round,
            // which WaitFor still bounds.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                reader.Feed(buf, std::size_t(n));
        }
    }

    // Sends first and waits only when the socket takes nothing more, going on from off after a
    // partial send. MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE
    // could end the process.
    bool SendAll(const std::vector<char>& f) const
    {
        std::size_t off = 0;
        while (off < f.size()) {
            const ssize_t n = send(m_fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += std::size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else if (!WaitFor(POLLOUT))
                return false;
        }
        return true;
    }

    // Null once connected, else why not.
    const char* Connected() const
    {
        if (!WaitFor(POLLOUT))
            return "no connection";
        // Becoming writable only says that a non-blocking connect is over, not that it worked.
        // SO_ERROR holds its outcome, 0 for success.
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        return err ? std::strerror(err) : nullptr;
    }

    // The nonce answered and the server's verdict read: null when accepted,
    // else why not.
    const char* Exchange(FrameReader& reader, const char* user, const char* digest) const
    {
        // The order is fixed: nonce in, login out, verdict in. A frame of another kind at either
        // reading ends the attempt, even if it is well formed.
        Frame f;
        if (!ReadFrame(reader, &f) || f.kind != kNonce)
            return "no nonce from the server";
        const NonceRecord nonce = Rec<NonceRecord>(f);
        // Zeroed first, so that the padding and the unused ends of the text fields do not carry
        // stack bytes onto the wire. The digest itself is not sent, only its hash with this
        // connection's nonce.
        LoginRecord login{};
        qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, user);
        qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(nonce.szNonce, digest).c_str());
        if (!SendAll(EncodeRecord(kLogin, login)))
            return "the login did not go out";
        if (!ReadFrame(reader, &f) || f.kind != kLoginResult)
            return "no answer to the login";
        if (Rec<ResultRecord>(f).nResult != 0)
            return "refused";
        return nullptr;
    }

private:
    int m_fd;
    int m_waitMs;
    Clock::time_point m_start = Clock::now();
};

} // namespace

// --- the caller's side: log-in, log-out, sends ---------------------------------------------------

int Transport::Login(const char* addr, int port, const char* user, const char* digest)
{
    // Blocks the calling thread until the login is decided or its time is up. Returns the
    // connection's id, or 0 for each kind of failure. Host names are not resolved; the address
    // must be dotted IPv4.
    in_addr ip{};
    if (!addr || inet_pton(AF_INET, addr, &ip) != 1 || port <= 0 || port > 65535 || !user || !digest) {
        PLATFORM_LOG(kLogError, "login to %s:%d refused: not an IPv4 address and port", addr ? addr : "", port);
        return 0;
    }
    if (!NetAllowedIp(addr, "relay login"))
        return 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Must come before the connect: a blocking one would hold the thread for the system's own
    // timeout, without serving sent messages and without regard to loginWaitMs.
    SetNonBlocking(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = ip;
    const LoginLink link(fd, m_opt.loginWaitMs);
    // Until AddLoginConn takes the socket it belongs to this function, so each way out after this
    // point goes through fail, which closes it.
    auto fail = [&](const char* why) {
        PLATFORM_LOG(kLogCritical, "login to %s:%d failed: %s", addr, port, why);
        close(fd);
        return 0;
    };
    // EINPROGRESS is the normal answer of a non-blocking connect; the link then waits for the
    // outcome.
    if (GuardedConnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, "relay login") != 0 && errno != EINPROGRESS)
        return fail(std::strerror(errno));
    if (const char* why = link.Connected())
        return fail(why);
    // The connection is made before the exchange so that its own reader is used. Bytes that arrive
    // right behind the verdict stay buffered there and are not lost between the login and the poll
    // thread.
    auto conn = std::make_unique<Conn>();
    if (const char* why = link.Exchange(conn->reader, user, digest))
        return fail(why);
    return AddLoginConn(std::move(conn), fd);
}

// From here the poll thread owns the socket. Marking the connection accepted puts it under the
// keep-alive and silence timers, and makes its loss worth a WM_TS_PARENT_LOST. Both addresses are
// kept as text for IsInner.
int Transport::AddLoginConn(std::unique_ptr<Conn> conn, int fd)
{
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2);
    conn->fd = fd;
    conn->accepted = true;
    conn->localIp = SockAddrText(local);
    conn->peerIp = SockAddrText(peer);
    std::lock_guard<std::mutex> lock(m_mu);
    conn->id = m_nextConn++;
    const int id = conn->id;
    m_conns[id] = std::move(conn);
    // The thread comes before the wake, since starting it for the first time creates the pipe that
    // Wake writes to. A loop already waiting in poll does not have this socket in its list and
    // must be woken to rebuild it.
    EnsureThreadLocked();
    Wake();
    return id;
}

// Ignores ids that are unknown or belong to served peers. The work gathered in later runs after
// the lock is released, because m_mu is not recursive and a handler calling back into the
// transport would deadlock.
void Transport::Logout(int login)
{
    std::vector<std::function<void()>> later;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = m_conns.find(login);
        if (it == m_conns.end() || it->second->server)
            return;
        // Set before the close, which looks at it: a login ended by its owner is not reported as a
        // lost parent.
        it->second->ending = Ending::Logout;
        CloseLocked(login, "logged out", later);
    }
    for (auto& f : later)
        f();
}

// Finding the entry is not enough: a closed connection stays in the map with fd -1 until the
// loop's next clean-up. Served peers share the map and the ids, so they are ruled out too.
bool Transport::Connected(int login) const
{
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_conns.find(login);
    return it != m_conns.end() && !it->second->server && it->second->fd >= 0;
}

// Tells whether the parent is on this machine or on the subnet of the interface the login uses.
// The addresses are copied under the lock, so that listing the interfaces does not hold up the
// poll thread.
bool Transport::IsInner(int login)
{
    std::string local, peer;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = m_conns.find(login);
        if (it == m_conns.end() || it->second->server)
            return false;
        local = it->second->localIp;
        peer = it->second->peerIp;
    }
    if (IsLoopback(local) && IsLoopback(peer))
        return true;
    in_addr l{}, p{};
    if (inet_pton(AF_INET, local.c_str(), &l) != 1 || inet_pton(AF_INET, peer.c_str(), &p) != 1)
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool inner = false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        if (a->sin_addr.s_addr == l.s_addr)
            inner = (l.s_addr & m->sin_addr.s_addr) == (p.s_addr & m->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return inner;
}

// True means queued, not delivered. The wake is needed in both outcomes: after queueing, so that
// the loop asks for POLLOUT, and after an overflow, so that its timers close the connection soon.
bool Transport::Send(int login, std::vector<char> frame)
{
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_conns.find(login);
    if (it == m_conns.end() || it->second->server)
        return false;
    const bool queued = QueueLocked(*it->second, std::move(frame));
    Wake();
    return queued;
}

// The bytes go out as given, with no header put before them, so the caller has to supply whole
// frames if the peer is to accept them.
bool Transport::SendRaw(int login, const std::string& bytes)
{
    return Send(login, std::vector<char>(bytes.begin(), bytes.end()));
}

// Replaced under the lock that ClientFrame reads it under. Calls already queued hold their own
// copy, so the old tap may still run for frames read before the change.
void Transport::SetClientTap(std::function<void(int, const Frame&)> tap)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_tap = std::move(tap);
}

// --- the poll thread's side: what the parent server sends ----------------------------------------

void Transport::ClientFrame(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    // Runs on the poll thread with m_mu held, so windows and callbacks are not called here, only
    // lined up in later. After the close c is still a valid entry, and ReadConn sees from its fd
    // that it must stop.
    if (!IsServerTurnKind(f.kind)) {
        PLATFORM_LOG(kLogError, "server %s sent a %s frame out of turn; connection closed", c.peerIp.c_str(),
                     KindName(f.kind));
        CloseLocked(c.id, "frame out of turn", later);
        return;
    }
    // The tap and the frame are both copied: the call comes after the lock is gone, when m_tap may
    // have been replaced and the reader's frame overwritten by the next one.
    if (m_tap) {
        auto tap = m_tap;
        const int id = c.id;
        Frame copy = f;
        later.emplace_back([tap, id, copy] { tap(id, copy); });
    }
    const char* p = f.payload.data();
    switch (f.kind) {
    case kDevList:
        return Post(later, WM_TS_DEVLIST, NewDevListRecord(f), c.id);
    case kVideoRsp:
        // Only the answer goes to the window; the result and the flags before it are left out.
        return Post(later, WM_TS_VIDEO_RSP, NewCopy<TsVideoAnswer>(p + offsetof(VideoRspHead, answer)), 0);
    case kChannelState:
        return Post(later, WM_TS_CHANNEL_STATE, NewCopy<TsNameRecord>(p), Rec<ChannelStateRecord>(f).nState);
    case kAlarm: {
        // Post carries one record and a number, while an alarm needs two records, the name in
        // wParam and the alarm in lParam. Both are copied now because the frame does not outlive
        // this call.
        auto* name = NewCopy<TsNameRecord>(p);
        auto* alarm = NewCopy<_ALARM_INFO>(p + sizeof(TsNameRecord));
        later.emplace_back([name, alarm] {
            DeliverToWindow(WM_TS_ALARM, reinterpret_cast<WPARAM>(name), reinterpret_cast<LPARAM>(alarm));
        });
        return;
    }
    case kSearchEnd:
        return Post(later, WM_TS_SEARCH_END, NewSearchEndRecord(f), 0);
    case kSearchByDateRsp:
        return Post(later, WM_TS_SEARCH_BYDATE_RSP, NewByDateAnswerRecord(f), 0);
    case kDloadAck: {
        // A refused download ends at once for the one that asked.
        const UINT msg = Rec<DloadAckRecord>(f).nResult == 0 ? WM_TS_DLOAD_ACK : WM_TS_DLOAD_END;
        return Post(later, msg, NewCopy<TsPathRecord>(p + offsetof(DloadAckRecord, path)), 0);
    }
    case kAvData:
    case kReplayData:
    case kByDateData:
    case kDloadData:
        return MediaFrame(c.id, f, later);
    case kDloadEnd: {
        // The file's blocks reach their callback on the callback thread: an
        // end posted straight to the window overtook the last of them on a
        // busy machine, and the copy was judged short and thrown away.
        void* rec = NewPayloadRecord(f);
        later.emplace_back([rec] { CallbackHub::Instance().PostAfterQueued(WM_TS_DLOAD_END, rec); });
        return;
    }
    default:
        PostFrameLocked(c, f, later);
        return;
    }
}

// Each case copies the head and the media bytes out of the frame, as the feeding happens later and
// without the lock. The closures keep the login's id and not the connection, which may be gone by
// then.
void Transport::MediaFrame(int login, const Frame& f, std::vector<std::function<void()>>& later)
{
    switch (f.kind) {
    case kAvData: {
        const auto head = Rec<AvHead>(f);
        std::vector<char> data(f.payload.begin() + sizeof head, f.payload.end());
        later.emplace_back([head, data = std::move(data)] {
            FeedRealData(head.szName, head.nStreamType, head.nChannel, head.nKind, data.data(), int(data.size()),
                         head.info);
        });
        return;
    }
    case kReplayData: {
        const auto head = Rec<ReplayDataHead>(f);
        std::vector<char> data(f.payload.begin() + sizeof head, f.payload.end());
        later.emplace_back([login, head, data = std::move(data)] {
            FeedReplayData(login, head.key, head.nKind, data.data(), int(data.size()), head.info, head.szPath);
        });
        return;
    }
    case kByDateData: {
        const auto head = Rec<ByDateDataHead>(f);
        std::vector<char> data(f.payload.begin() + sizeof head, f.payload.end());
        later.emplace_back([login, head, data = std::move(data)] {
            // The flags are bits: 3 passes both parameter blocks, 2 only the audio one, 0 neither.
            // The pointers lead into the closure's own head, so they hold for the length of this
            // call only.
            FeedReplayDataByDate(login, head.szName, head.nChannel, head.nKind, data.data(), int(data.size()),
                                 head.info, (head.nFlags & 1) ? &head.video : nullptr,
                                 (head.nFlags & 2) ? &head.audio : nullptr, head.bNewFile, head.nSeconds,
                                 head.nFileStartSec);
        });
        return;
    }
    case kDloadData: {
        const auto head = Rec<DloadDataHead>(f);
        std::vector<char> data(f.payload.begin() + sizeof head, f.payload.end());
        later.emplace_back([login, head, data = std::move(data)] {
            // The callback gets the position after this block, not its start: a block of 1,024
            // bytes at offset 4,096 is reported as 5,120 of llSize.
            FeedDownloadData(login, head.key.szName, head.key.nValueA, head.key.nValueB, data.data(),
                             int(data.size()), head.llOffset + int64_t(data.size()), head.llSize, head.szPath);
        });
        return;
    }
    default:
        return;
    }
}

} // namespace qelm::ts::net
