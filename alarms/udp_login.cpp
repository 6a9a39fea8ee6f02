// The alarm-server UDP session.
#include "alarms/udp_login.h"

#include "alarms/udp_packets.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/netguard.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// Notices are copied and handed on as raw blocks of kNoticeSize bytes, so the build stops if a
// structure and its packet size drift apart.
static_assert(udpmsg::kNoticeSize == sizeof(CHS_DevAlarmNotify));
static_assert(udpmsg::kHeadSize == sizeof(CHS_MsgHead));

namespace {

// The wire carries GB2312 texts.
std::string WireText(const char* utf8)
{
    auto gb = qelm::Utf8ToGb18030(utf8);
    return gb ? *gb : std::string(utf8);
}

uint64_t NoticeDevId(const uint8_t* notice)
{
    return qelm::LoadLE64(notice + 16);
}

// Notices that say the same thing of a device when one follows another.
uint32_t NoticeKind(const uint8_t* notice)
{
    // Online and offline share one kind, as do the two "added" types, so the later state can
    // replace the earlier one while it waits.
    const uint32_t type = qelm::LoadLE32(notice + 24);
    switch (type) {
    case kCloudDevOffline: return kCloudDevOnline;
    case kCloudDevAdded2: return kCloudDevAdded;
    default: return type;
    }
}

} // namespace

// Merges a notice only into the device's newest waiting entry, which keeps the order of different
// kinds. Online followed by offline leaves one offline entry; online, added, offline leaves three,
// because "added" is the newest when offline comes.
CloudNoticeQueue::Result CloudNoticeQueue::Push(const uint8_t* notice)
{
    const uint64_t devId = NoticeDevId(notice);
    auto latest = m_latest.find(devId);
    if (latest != m_latest.end() && !m_entries.empty()) {
        // Sequence numbers in the queue have no gaps and entries leave only at the front, so the
        // difference is the index: front 7 and newest 9 give entry 2.
        Entry& e = m_entries[static_cast<std::size_t>(latest->second - m_entries.front().seq)];
        if (NoticeKind(e.block.data()) == NoticeKind(notice)) {
            std::memcpy(e.block.data(), notice, e.block.size());
            return Coalesced;
        }
    }
    // Tested after the merge, so a full queue still takes news for an entry that can be merged.
    if (m_entries.size() >= kMaxWaiting)
        return Dropped;
    Entry e{m_nextSeq++, devId, {}};
    std::memcpy(e.block.data(), notice, e.block.size());
    m_entries.push_back(e);
    m_latest[devId] = e.seq;
    return Queued;
}

bool CloudNoticeQueue::Pop(Block* out)
{
    if (m_entries.empty())
        return false;
    const Entry& e = m_entries.front();
    *out = e.block;
    auto latest = m_latest.find(e.devId);
    // If the device has a newer entry waiting, the index points to that one and must stay, or
    // later notices could not be merged into it.
    if (latest != m_latest.end() && latest->second == e.seq)
        m_latest.erase(latest);
    m_entries.pop_front();
    return true;
}

void CloudNoticeQueue::Clear()
{
    m_entries.clear();
    m_latest.clear();
}

CUdpLogin::CUdpLogin(const char* user, const char* password, const char* host, int port)
    : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    qelm::CopyBounded(m_szUser, sizeof m_szUser, user ? user : "");
    qelm::CopyBounded(m_szPassword, sizeof m_szPassword, password ? password : "");
    qelm::CopyBounded(m_szHost, sizeof m_szHost, host ? host : "");
    m_nPort = port;
}

CUdpLogin::~CUdpLogin()
{
    Stop();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

// The flag is cleared before the write, so the thread woken by it sees that it has to end. Without
// a wake descriptor it notices after kMaxWaitMs at the latest, unless a datagram comes sooner. The
// destructor calls this before closing the descriptor, which the thread may still be polling.
void CUdpLogin::Stop()
{
    m_bRun = 0;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
    }
    Join();
}

bool CUdpLogin::InitNetwork()
{
    // Sockets need no start-up here; kept as the step that may end with reason 1.
    return true;
}

int CUdpLogin::Run()
{
    if (!InitNetwork()) {
        End(kLinkNoNetwork);
        return 0;
    }
    RunSession();
    // Closing under the lock means that SendTo and Logout find either an open socket or -1, not a
    // descriptor that has just been closed.
    std::lock_guard<std::mutex> g(m_sockLock);
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
    return 0;
}

// Takes the first IPv4 address found. It fails for an empty host, one that NetAllowedHost turns
// down, or a failed lookup. The lookup is given no service, so the port is filled in afterwards.
bool CUdpLogin::Resolve(sockaddr_in* out) const
{
    if (!m_szHost[0] || !qelm::NetAllowedHost(m_szHost, "alarm server"))
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(m_szHost, nullptr, &hints, &res) != 0 || !res)
        return false;
    *out = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    out->sin_port = htons(static_cast<uint16_t>(m_nPort));
    freeaddrinfo(res);
    return true;
}

void CUdpLogin::SendTo(const uint8_t* data, std::size_t length)
{
    std::lock_guard<std::mutex> g(m_sockLock);
    if (m_socket < 0)
        return;
    qelm::GuardedSendTo(m_socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&m_dest),
                        sizeof m_dest, "alarm server");
}

// Only tells the owner; it does not stop the thread. RunSession returns after its own calls, while
// after a refused login the loop goes on until Stop, an error or the time-out.
void CUdpLogin::End(int reason)
{
    // A server that fails every attempt the same way would fill the log.
    char key[48];
    std::snprintf(key, sizeof key, "UdpLogin end %d", reason);
    QLOG_REPEATED(key, kLogInfo, "session ended, reason=%d", reason);
    PostMessage(m_hOwner, WM_CLOUD_LINK_END, static_cast<WPARAM>(reason), 0);
}

void CUdpLogin::RunSession()
{
    sockaddr_in dest{};
    if (!Resolve(&dest)) {
        End(kLinkNoHost);
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        End(kLinkNoSocket);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_sockLock);
        m_socket = fd;
        m_dest = dest;
    }
    // Two zero ids mean that no session is held; keep-alives, notices and Logout all depend on
    // this.
    m_nSessionId1 = 0;
    m_nSessionId2 = 0;
    m_bAwaitingLogin = true;
    uint8_t login[udpmsg::kLoginSize];
    udpmsg::BuildLogin(login, WireText(m_szUser), WireText(m_szPassword));
    // The time-out counts from the send: take the time first, so an answer
    // (or a moved clock) right after the send is measured from it.
    m_dwLastAnswer = timeGetTime();
    m_dwLastKeepAlive = m_dwLastAnswer.load();
    SendTo(login, sizeof login);

    // MSG_TRUNC makes recvmsg report a longer datagram's real length.
    uint8_t buffer[kRecvBufferSize];
    for (;;) {
        if (!m_bRun)
            return;
        // Sleep on the socket until a datagram comes or the next keep-alive
        // or the time-out is due.
        const uint32_t start = timeGetTime();
        const bool holding = m_nSessionId1 != 0 || m_nSessionId2 != 0;
        // Signed 64-bit arithmetic lets a deadline that is 50 ms past come out as -50, which the
        // clamp turns into 0. The upper limit also keeps the sleep short if the millisecond clock
        // wraps in between.
        int64_t waitMs = int64_t(m_dwLastAnswer.load()) + kTimeoutMs - start;
        if (holding)
            waitMs = std::min<int64_t>(waitMs, int64_t(m_dwLastKeepAlive.load()) + kKeepAliveMs - start);
        waitMs = std::clamp<int64_t>(waitMs, 0, kMaxWaitMs);
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = poll(p, m_wakeFd >= 0 ? 2 : 1, static_cast<int>(waitMs));
        ++m_nWakeups;
        // An interrupted poll is no failure: it skips the read and goes on to the timer checks
        // below.
        if (ready < 0 && errno != EINTR) {
            End(kLinkWaitFailed);
            return;
        }
        if (!m_bRun)
            return;
        // An error on the socket also leads to recvmsg, which then returns it and ends the
        // session.
        if (ready > 0 && (p[0].revents & (POLLIN | POLLERR))) {
            iovec iov{buffer, sizeof buffer};
            sockaddr_in from{};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
            if (n < 0) {
                End(kLinkRecvFailed);
                return;
            }
            // Only the server speaks for the session: anyone else's datagram,
            // whatever it holds, changes nothing.
            const bool fromServer = msg.msg_namelen >= sizeof from && from.sin_family == AF_INET &&
                                    from.sin_addr.s_addr == dest.sin_addr.s_addr && from.sin_port == dest.sin_port;
            if (!fromServer) {
                Drop("from another sender");
            } else if ((msg.msg_flags & MSG_TRUNC) || n > static_cast<ssize_t>(sizeof buffer)) {
                End(kLinkRecvFailed);
                return;
            } else {
                OnPacket(buffer, static_cast<int>(n));
            }
        }
        const uint32_t now = timeGetTime();
        // Being above the limit less one is the same as having reached it, so a wake-up exactly at
        // the deadline acts at once instead of going round again.
        if (now - m_dwLastKeepAlive > kKeepAliveMs - 1 && (m_nSessionId1 != 0 || m_nSessionId2 != 0)) {
            m_dwLastKeepAlive = now;
            uint8_t keep[udpmsg::kKeepAliveSize];
            udpmsg::BuildKeepAlive(keep, m_nSessionId1, m_nSessionId2);
            SendTo(keep, sizeof keep);
        }
        // Sending a keep-alive does not move this time; only its answer does, so a silent server
        // ends the session.
        if (now - m_dwLastAnswer > kTimeoutMs - 1) {
            End(kLinkTimeout);
            return;
        }
    }
}

void CUdpLogin::Drop(const char* why)
{
    const uint64_t n = ++m_nDropped;
    char key[64];
    std::snprintf(key, sizeof key, "UdpLogin drop %s", why);
    QLOG_REPEATED(key, kLogInfo, "datagram dropped (%s), %llu dropped in this session", why,
                  static_cast<unsigned long long>(n));
}

// Sorts a datagram by the session's state. One login answer is taken for the login sent; notices
// and keep-alive answers count only while ids are held.
void CUdpLogin::OnPacket(const uint8_t* data, int length)
{
    if (!data || length < 0)
        return;
    const udpmsg::ServerPacket p = udpmsg::ParseServerPacket(data, static_cast<std::size_t>(length));
    const bool loggedIn = m_nSessionId1 != 0 || m_nSessionId2 != 0;
    switch (p.kind) {
    case udpmsg::ServerPacket::Malformed:
        Drop("malformed");
        break;
    case udpmsg::ServerPacket::ShortNotice:
        // text as the system gives it
        WriteLogRepeated("UdpLogin short notice", kLogInfo,
                         "UdpLogin: recv CHSMSG_DEVALARM_NOTIFY message error, nBufLen < sizeof(CHS_DevAlarmNotify)");
        break;
    case udpmsg::ServerPacket::Notice:
        // The server sends notices to a session it has accepted.
        if (!loggedIn)
            Drop("notice before the login answer");
        else
            QueueNotice(data);
        break;
    case udpmsg::ServerPacket::LoginRefused:
        if (!m_bAwaitingLogin) {
            Drop("login answer not asked for");
            break;
        }
        // Once refused, a later acceptance finds no login pending and is dropped.
        m_bAwaitingLogin = false;
        // The owner stops the session in answer; one message is enough.
        if (!m_bRefusedPosted) {
            m_bRefusedPosted = true;
            End(kLinkRefused);
        }
        break;
    case udpmsg::ServerPacket::LoginAccepted:
        // UDP may deliver an answer twice, so a repeat with the same ids passes quietly. Other ids
        // must not replace those of the running session.
        if (m_bAwaitingLogin) {
            m_bAwaitingLogin = false;
            m_nSessionId1 = p.id1;
            m_nSessionId2 = p.id2;
        } else if (p.id1 != m_nSessionId1 || p.id2 != m_nSessionId2) {
            Drop("login answer not asked for");
        }
        break;
    case udpmsg::ServerPacket::KeepAliveRsp:
        // Keep-alives go out only while ids are held.
        if (loggedIn)
            m_dwLastAnswer = timeGetTime();
        else
            Drop("keep-alive answer before the login answer");
        break;
    case udpmsg::ServerPacket::Ignored:
        break;
    }
}

void CUdpLogin::QueueNotice(const uint8_t* data)
{
    CloudNoticeQueue::Result r;
    {
        // Push and post share one lock with NoticeTaken, which changes the same queue and count.
        // Logging is left until the lock is free.
        std::lock_guard<std::mutex> g(m_noticeLock);
        r = m_notices.Push(data);
        PostWaitingNotices();
    }
    switch (r) {
    case CloudNoticeQueue::Queued:
        // text as the system gives it
        WriteLog(kLogInfo, "UdpLogin: recv CHSMSG_DEVALARM_NOTIFY message.");
        break;
    case CloudNoticeQueue::Coalesced:
        ++m_nCoalesced;
        QLOG_REPEATED("UdpLogin coalesced", kLogInfo,
                      "recv CHSMSG_DEVALARM_NOTIFY message, merged with the device's waiting notice");
        break;
    case CloudNoticeQueue::Dropped:
        ++m_nNoticesDropped;
        QLOG_REPEATED("UdpLogin notices dropped", kLogError,
                      "recv CHSMSG_DEVALARM_NOTIFY message dropped, %zu notices wait already",
                      CloudNoticeQueue::kMaxWaiting);
        break;
    }
    ++m_nNoticesReceived; // last, so a reader that sees it sees the rest
}

// The caller must hold m_noticeLock. At most kMaxNoticesInFlight blocks are out with the owner at
// a time; the rest stay in the queue, where newer notices can still be merged into them.
void CUdpLogin::PostWaitingNotices()
{
    CloudNoticeQueue::Block next;
    while (m_nInFlight < kMaxNoticesInFlight && m_notices.Pop(&next)) {
        auto* block = new (std::nothrow) uint8_t[udpmsg::kNoticeSize];
        if (!block)
            continue;
        std::memcpy(block, next.data(), udpmsg::kNoticeSize);
        // A posted block belongs to the message, with a function to free it passed along; if the
        // post fails, it is freed here and not counted.
        if (PostMessage(m_hOwner, WM_CLOUD_NOTIFY, 2, reinterpret_cast<LPARAM>(block),
                        [](WPARAM, LPARAM l) { delete[] reinterpret_cast<uint8_t*>(l); }))
            ++m_nInFlight;
        else
            delete[] block;
    }
}

// Has to be called once for each notice the owner has handled. Otherwise the count stays at its
// limit and nothing more is posted. The zero test keeps an extra call from pushing it below zero.
void CUdpLogin::NoticeTaken()
{
    std::lock_guard<std::mutex> g(m_noticeLock);
    if (m_nInFlight > 0)
        --m_nInFlight;
    PostWaitingNotices();
}

// Must come before Stop, since Run closes the socket as it ends and nothing could be sent
// afterwards. The ids are cleared even if the host cannot be resolved.
void CUdpLogin::Logout()
{
    const uint32_t id1 = m_nSessionId1, id2 = m_nSessionId2;
    if (id1 == 0 && id2 == 0)
        return;
    sockaddr_in dest{};
    // Resolved before the lock is taken, so a slow name lookup does not hold up SendTo.
    if (Resolve(&dest)) {
        uint8_t out[udpmsg::kLogoutSize];
        udpmsg::BuildLogout(out, WireText(m_szUser), WireText(m_szPassword), id1, id2);
        std::lock_guard<std::mutex> g(m_sockLock);
        if (m_socket >= 0)
            qelm::GuardedSendTo(m_socket, out, sizeof out, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest),
                                sizeof dest, "alarm server");
    }
    m_nSessionId1 = 0;
    m_nSessionId2 = 0;
}
