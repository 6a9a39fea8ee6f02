// The transport's poll loop and what both halves share: one thread polls the
// wake-up pipe, the listening socket and every connection (served peers and
// logins alike), reads frames and hands each to its half, queues the live
// media the sinks handed over, writes the queues, runs the timers and closes
// connections. Window messages and media callbacks are handed on outside the
// lock. The server half is in
// ts_net_server.cpp, the client half in ts_net_client.cpp.
#include "controls/relaylib/ts_net_poll.h"

#include "platform/logsink.h"
#include "platform/paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qelm::ts::net {

// Whole milliseconds, the fraction cut off: 1.9 ms counts as 1. Limits tested with > are therefore
// passed only once a full further millisecond has gone by.
int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Counted from Clock's own epoch, for the guard's calls. It is not the wall time that is saved in
// the guard's file, and the two must not be mixed.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The flags are read first so that others already set stay. TCP_NODELAY sends small frames, such
// as a bare 12-byte header, without waiting to fill a segment.
void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The address alone, without the port, so all connections from one machine share the same text in
// the guard and the tally.
std::string SockAddrText(const sockaddr_in& a)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// Everything is captured by value, as the caller's variables are gone when the closure runs.
// Closures run in the order they were added, which keeps messages in the order of their frames.
void Post(std::vector<std::function<void()>>& later, UINT msg, void* rec, LPARAM l)
{
    later.emplace_back([=] { DeliverToWindow(msg, reinterpret_cast<WPARAM>(rec), l); });
}

// The block has no C++ type, only the payload's bytes, so it is registered with a deleter that
// matches its operator new.
void* NewPayloadRecord(const Frame& f)
{
    void* rec = ::operator new(f.payload.size());
    std::memcpy(rec, f.payload.data(), f.payload.size());
    return RegisterRecord(rec, [](void* q) { ::operator delete(q); });
}

Transport::Transport() : Transport(Options()) {}

// Opens nothing: pipe and thread wait for EnsureThreadLocked. The guard built here from the rules
// stands until TakeGuardLocked puts one in its place.
Transport::Transport(Options options) : m_opt(options), m_guard(options.guard) {}

// The thread has to be joined before the members go, since it uses them and since destroying a
// joinable std::thread ends the program.
Transport::~Transport()
{
    Shutdown();
}

// Built on the first call, once even if several threads call together. Only the pointer is static,
// so ~Transport does not run at exit; whoever wants the thread joined calls Shutdown.
Transport& Transport::Default()
{
    static Transport* t = [] {
        Options o;
        o.guardFile = qelm::DataDir() + "RelayGuard.dat";
        return new Transport(o); // outlives static destructors that may still call TS_
    }();
    return *t;
}

// Does nothing while a thread is held, so each caller that needs the loop may call it. Without a
// pipe no thread is started, as nothing could wake it from poll.
void Transport::EnsureThreadLocked()
{
    if (m_thread.joinable())
        return;
    if (m_wake[0] < 0 && pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        PLATFORM_LOG(kLogError, "no wake pipe: %s", std::strerror(errno));
        return;
    }
    // A Shutdown before this leaves the flag set, and a new loop would return on its first pass.
    m_quit = false;
    m_thread = std::thread([this] { Loop(); });
}

void Transport::Wake()
{
    // The write may fail when the pipe is full, which does no harm: the bytes in it already wake
    // the loop, and it drains them all together.
    if (m_wake[1] >= 0) {
        const char c = 1;
        (void)!write(m_wake[1], &c, 1);
    }
}

// The order matters: the server is stopped and the logins are closed while the loop still runs,
// and only then is the thread told to quit. The transport can be started again afterwards.
void Transport::Shutdown()
{
    Stop();
    JoinGuardWriter();
    // The ids are gathered first because Logout takes m_mu itself.
    std::vector<int> logins;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto& [id, c] : m_conns)
            if (!c->server)
                logins.push_back(id);
    }
    for (int id : logins)
        Logout(id);
    // The thread is moved out and joined without the lock: the loop needs m_mu to see m_quit, so
    // joining under it would wait for ever.
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_quit = true;
        t = std::move(m_thread);
    }
    Wake();
    if (t.joinable())
        t.join();
    std::lock_guard<std::mutex> lock(m_mu);
    // The loop returns at m_quit without closing anything, so what it left open is closed here,
    // with no messages posted.
    for (auto& [id, c] : m_conns)
        if (c->fd >= 0)
            close(c->fd);
    m_conns.clear();
    for (int& fd : m_wake)
        if (fd >= 0) {
            close(fd);
            // Back to -1, which is how EnsureThreadLocked knows that it must make a new pipe.
            fd = -1;
        }
}

// Each pass has two locked halves with the poll between them, so other threads can queue, log in
// or log out while it waits. fds and ids run in parallel: id 0 is the wake pipe, -1 the listening
// socket, other ids a connection.
void Transport::Loop()
{
    std::vector<pollfd> fds;
    std::vector<int> ids;
    int wait = kTimerPassMs;
    for (;;) {
        std::vector<std::function<void()>> later;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (m_quit)
                return;
            if (m_stopServer) {
                StopServerLocked(later);
                m_cv.notify_all();
            }
            // Worked out by the last TimersLocked, so that a held login is asked again when it is
            // due and not a full timer pass later.
            wait = m_timerWaitMs;
            QueueHandedLocked();
            fds.clear();
            ids.clear();
            fds.push_back({m_wake[0], POLLIN, 0});
            ids.push_back(0);
            if (m_listen >= 0) {
                fds.push_back({m_listen, POLLIN, 0});
                ids.push_back(-1);
            }
            for (auto& [id, c] : m_conns) {
                if (c->fd < 0)
                    continue;
                // POLLOUT is asked for only with something to send. An idle socket is nearly
                // always writable, and poll would return at once, again and again.
                fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
                ids.push_back(id);
            }
        }
        // Run before the poll, so that what the server's stop lined up does not wait for the next
        // event.
        for (auto& f : later)
            f();
        later.clear();
        poll(fds.data(), fds.size(), wait);
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (fds[0].revents & POLLIN) {
                char buf[256];
                // Emptied completely, or the next poll would return at once. The pipe is
                // non-blocking, so the last read fails and does not hang.
                while (read(m_wake[0], buf, sizeof buf) > 0) {
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (ids[i] == -1) {
                    if ((fds[i].revents & POLLIN) && m_listen >= 0)
                        AcceptLocked(later);
                    continue;
                }
                // The lock was free during the poll, so a Logout may have closed this connection
                // since. Its entry may still be there with fd -1, which is why the descriptor is
                // compared as well.
                auto it = m_conns.find(ids[i]);
                if (it == m_conns.end() || it->second->fd != fds[i].fd)
                    continue;
                Conn& c = *it->second;
                // Hang-ups and errors are read as well: recv takes what is still there and then
                // reports the end, so the closing is handled in one place.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    ReadConn(c, later);
                if (c.fd >= 0 && (fds[i].revents & POLLOUT) && !WriteConn(c))
                    CloseLocked(c.id, "the peer went away", later);
            }
            if (m_opt.duringPass)
                m_opt.duringPass();
            TimersLocked(later);
            RefreshBacklogLocked();
            // Connections whose ending was run: forget them.
            for (auto it = m_conns.begin(); it != m_conns.end();)
                it = it->second->fd < 0 ? m_conns.erase(it) : std::next(it);
            m_cv.notify_all();
        }
        for (auto& f : later)
            f();
    }
}

void Transport::TimersLocked(std::vector<std::function<void()>>& later)
{
    AnswerLoginChecksLocked();
    // Logins the guard held are asked again when it said (the poll waits no
    // longer), in the guard's line: the first of those due at once takes the
    // name's slot, the next keeps the one after it.
    const Clock::time_point now = Clock::now();
    // One reading for all, so the places in line are compared as of the same instant.
    const int64_t nowMs = NowMs();
    std::vector<std::pair<LoginGuard::Place, Conn*>> due;
    for (auto& [id, c] : m_conns)
        if (c->fd >= 0 && c->held && now >= c->heldUntil)
            due.emplace_back(m_guard.InLine(c->peerIp, c->loginUser, nowMs), c.get());
    // Equal places go by id, and ids count upwards, so the older connection comes first.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
    });
    for (auto& [penalty, c] : due)
        AdmitLoginLocked(*c);
    // Keep-alives, silent peers, logins never made, queues that do not
    // move, closes after flush.
    std::vector<int> ending;
    Clock::time_point next = now + std::chrono::milliseconds(kTimerPassMs);
    for (auto& [id, cp] : m_conns) {
        Conn& c = *cp;
        if (c.fd < 0)
            continue;
        // Logins held again by the admitting above count here too, so the next pass is not later
        // than the earliest of them.
        if (c.held)
            next = std::min(next, c.heldUntil);
        if ((c.closeAfterFlush && c.out.empty()) || c.overflow) {
            ending.push_back(id);
            continue;
        }
        // lastMoved is renewed by each byte the peer takes, so a slow peer that still reads is
        // kept; only a queue that stands still for stallMs ends it.
        if (!c.out.empty() && MsSince(c.lastMoved) > m_opt.stallMs) {
            PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "stalled"), kLogCritical,
                                  "%s %s took nothing for %d ms (%zu bytes waiting); closed",
                                  c.server ? "peer" : "server", c.peerIp.c_str(), m_opt.stallMs, c.queued);
            ending.push_back(id);
            continue;
        }
        if (c.server && !c.accepted && !c.checking && LoginLateLocked(c, later)) {
            ++m_tally.Of(c.peerIp).late;
            ending.push_back(id);
            continue;
        }
        // Any received bytes count as life, keep-alives included. keepAliveMs on one side must
        // therefore stay well under deadAfterMs on the other, or idle connections are cut.
        if (c.accepted && MsSince(c.lastRecv) > m_opt.deadAfterMs) {
            PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "silent"), kLogCritical, "%s %s silent for %d ms; closed",
                                  c.server ? "peer" : "server", c.peerIp.c_str(), m_opt.deadAfterMs);
            ending.push_back(id);
            continue;
        }
        if (c.accepted && c.out.empty() && MsSince(c.lastSend) > m_opt.keepAliveMs)
            QueueLocked(c, Encode(kKeepAlive, nullptr, 0));
    }
    // An ending recorded earlier is kept; only connections without one are marked lost.
    for (int id : ending) {
        auto it = m_conns.find(id);
        if (it != m_conns.end() && it->second->ending == Ending::None)
            it->second->ending = Ending::Lost;
        CloseLocked(id, "ended", later);
    }
    if (MsSince(m_lastTally) >= m_opt.tallyMs)
        LogTalliesLocked();
    // Starting a write joins the writer before it, which would block here under the lock while
    // that one still writes. So no new write begins until the flag is down.
    if (!m_guardWriting)
        if (std::optional<GuardState> guard = GuardSnapshotLocked(false))
            StartGuardWriteLocked(std::move(*guard));
    // One is added because the cast cuts the fraction: with 4.6 ms to go the wait is 5, not 4, and
    // the loop does not wake just too early. A time already past is clamped to 0.
    m_timerWaitMs = int(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1, 0, kTimerPassMs));
}

// The peer's own time only: from its nonce's leaving (a pass of ours that
// ran long does not count against it), and its login may be unread yet,
// having come after this pass's poll. A login that came is never late,
// however long its check took: a refusal waiting to go ends the connection
// once sent (or at the stall limit).
bool Transport::LoginLateLocked(Conn& c, std::vector<std::function<void()>>& later)
{
    if (!c.loginOffered.empty() || c.nonceSent == Clock::time_point{} ||
        MsSince(c.nonceSent) <= m_opt.loginTimeoutMs)
        return false;
    // This last read may itself close the connection or start the login's check. In both cases the
    // peer is not counted as late.
    ReadConn(c, later);
    return c.fd >= 0 && !c.checking;
}

// At most 64 reads of 64 KiB, 4 MiB in a pass, so one busy sender cannot keep the others waiting.
// What is left makes the next poll return at once.
void Transport::ReadConn(Conn& c, std::vector<std::function<void()>>& later)
{
    char buf[65536];
    for (int round = 0; round < 64 && c.fd >= 0; ++round) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (c.ending == Ending::None)
                c.ending = Ending::Lost;
            CloseLocked(c.id, "the peer closed the connection", later);
            return;
        }
        if (n < 0)
            return;
        c.lastRecv = Clock::now();
        c.reader.Feed(buf, std::size_t(n));
        Frame f;
        // One read may hold several frames or only part of one, so the reader is asked until it
        // has none complete. Handling a frame may close the connection, hence the look at fd after
        // each.
        for (;;) {
            const FrameReader::Result r = c.reader.Next(&f);
            if (r == FrameReader::kNone)
                break;
            if (r == FrameReader::kBad) {
                PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "bad frame"), kLogError,
                                      "bad frame from %s: %s; connection closed", c.peerIp.c_str(),
                                      c.reader.Error().c_str());
                c.ending = Ending::Lost;
                CloseLocked(c.id, "bad frame", later);
                return;
            }
            if (c.server)
                ServerFrame(c, f, later);
            else
                ClientFrame(c, f, later);
            if (c.fd < 0)
                return;
        }
    }
}

// False only for a real send error; a full socket is true and the rest waits for the next POLLOUT.
// If 600 of a 1,000-byte frame went, outOff is 600 and queued still counts all 1,000, since it
// drops by whole frames.
bool Transport::WriteConn(Conn& c)
{
    while (!c.out.empty()) {
        const std::vector<char>& f = c.out.front();
        const ssize_t n = send(c.fd, f.data() + c.outOff, f.size() - c.outOff, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.outOff += std::size_t(n);
        if (n > 0)
            c.lastMoved = Clock::now();
        if (c.outOff == f.size()) {
            c.queued -= f.size();
            c.out.pop_front();
            c.outOff = 0;
            if (c.server && !c.accepted && c.nonceSent == Clock::time_point{})
                c.nonceSent = Clock::now();  // the first frame a served peer gets
        }
        c.lastSend = Clock::now();
    }
    m_cv.notify_all();
    return true;
}

// Needs m_mu. A second call finds fd -1 and returns, so an ending is reported once. The entry is
// left in the map because callers up the stack still hold a reference to it; the loop erases it at
// the end of a pass.
void Transport::CloseLocked(int id, const char* why, std::vector<std::function<void()>>& later)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end() || it->second->fd < 0)
        return;
    Conn& c = *it->second;
    // Peers that never logged in are counted in the tally, not logged one by one.
    if (c.accepted || !c.server)
        PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "closed"), kLogAlert, "connection %d (%s) closed: %s", id,
                              c.peerIp.c_str(), why);
    if (c.server && c.held)
        m_guard.Abandoned(c.peerIp, c.loginUser);
    close(c.fd);
    c.fd = -1;
    // Frames not yet sent are dropped. Whoever needs them delivered sets closeAfterFlush and does
    // not close directly.
    c.out.clear();
    c.queued = 0;
    if (c.server) {
        EndSessionsLocked(id, later);
    } else if (c.ending != Ending::Logout && c.accepted) {
        const int login = id;
        later.emplace_back([login] { DeliverToWindow(WM_TS_PARENT_LOST, 0, login); });
    }
    m_cv.notify_all();
    // The close may come from another thread, through Logout, while the loop polls the old
    // descriptor; waking it rebuilds the list and removes the entry.
    Wake();
}

// False means the frame was dropped. The cap is twice queueLimit: with a limit of 1,000,000, a
// frame of 200,000 is refused when 1,900,000 bytes wait.
bool Transport::QueueLocked(Conn& c, std::vector<char> frame)
{
    if (c.fd < 0 || c.closeAfterFlush || c.overflow)
        return false;
    // A peer that does not read is not let grow this process: past the cap it
    // is closed (one frame always goes, however large, into an empty queue).
    if (c.queued > 0 && c.queued + frame.size() > 2 * m_opt.queueLimit) {
        PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "overflow"), kLogCritical, "%s %s has %zu bytes waiting; closed",
                              c.server ? "peer" : "server", c.peerIp.c_str(), c.queued);
        // Only marked here: there is no list at hand for the closing's messages, so TimersLocked
        // does the close.
        c.overflow = true;
        return false;
    }
    // A queue that starts from empty gets a fresh time; otherwise a long idle connection would
    // look stalled with its first frame.
    if (c.out.empty())
        c.lastMoved = Clock::now();
    c.queued += frame.size();
    c.out.push_back(std::move(frame));
    return true;
}

// The list is swapped out so that m_feedMu is held only for a moment and the feeding threads
// hardly wait. m_feedMu is taken inside m_mu here, so code holding it must not ask for m_mu.
// Frames for connections that are gone are dropped.
void Transport::QueueHandedLocked()
{
    std::vector<Handed> handed;
    {
        std::lock_guard<std::mutex> feed(m_feedMu);
        handed.swap(m_handed);
    }
    for (Handed& h : handed) {
        auto it = m_conns.find(h.conn);
        if (it != m_conns.end())
            QueueLocked(*it->second, std::move(h.frame));
    }
}

// For each connection with a live stream: bytes queued plus bytes handed over but not queued yet,
// so 300 and 200 give 500. Two streams on one connection set the same figure and do not add it
// twice.
void Transport::RefreshBacklogLocked()
{
    std::map<int, std::size_t> backlog;
    std::lock_guard<std::mutex> feed(m_feedMu);
    for (const auto& [handle, l] : m_live) {
        auto it = m_conns.find(l.conn);
        if (l.conn && it != m_conns.end())
            backlog[l.conn] = it->second->queued;
    }
    for (const Handed& h : m_handed)
        if (auto it = backlog.find(h.conn); it != backlog.end())
            it->second += h.frame.size();
    m_backlog.swap(backlog);
}

// Returns the handle posted as lParam. A 0 does not prove that nothing was posted: the None and
// Session cases post with 0, while a kind without a message and the Live case post nothing.
int Transport::PostFrameLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    const Delivery d = DeliveryOf(f.kind);
    if (d.message == 0)
        return 0;
    int handle = 0;
    switch (d.handle) {
    case Handle::Request: handle = NewHandleLocked(c.id); break;
    case Handle::OneShot: handle = OneShotHandleLocked(); break;
    case Handle::Login: handle = c.id; break;
    case Handle::None:
    case Handle::Session: break;
    case Handle::Live: return 0; // the server half posts it with the stream's handle
    }
    // A frame without payload gives a null wParam, so no empty record has to be freed.
    Post(later, d.message, f.payload.empty() ? nullptr : NewPayloadRecord(f), handle);
    return handle;
}

} // namespace qelm::ts::net
