// The relay transport: one thread polls the listening socket, the peers of
// the server half and the logins of the client half. Window messages and
// media callbacks are handed on outside the lock.
#include "controls/relaylib/ts_net_transport.h"

#include "controls/relaylib/ts_relay_callbacks.h"
#include "platform/logsink.h"
#include "platform/message.h"
#include "platform/netguard.h"
#include "platform/fixed_field.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelm::ts::net {

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the system time cannot fire or delay the stall,
// keep-alive and login timeouts built on it.
int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Gives the same steady clock as a plain millisecond count for the login guard. The guard's
// untilMs is compared with this value in AdmitLoginLocked, so both must stay on this one scale.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Reads at most max bytes, so a fixed field that is filled to its end without a terminator is
// still read within its bounds.
std::string UpperText(const char* p, std::size_t max)
{
    std::string s(p, strnlen(p, max));
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Backlog of the listening socket: the pool of waiting peers is kept by the
// thread, not by the kernel.
constexpr int kListenBacklog = 128;
// Peers left over after a pass stay in the kernel's backlog. The listening socket then still polls
// as readable, so the next pass of Loop takes them.
constexpr int kAcceptsPerPass = 8;

// Every socket the thread polls must be non-blocking, because ReadConn, WriteConn and AcceptLocked
// run until the call would block while they hold m_mu. TCP_NODELAY sends small frames such as
// answers and keep-alives without waiting to be merged.
void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Tests only the top octet, so the whole 127 block counts. The address is in network order and
// must go through ntohl before the shift. Text that does not parse is not loopback.
bool IsLoopback(const std::string& ip)
{
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Leaves the port out, so all connections from one host share the same text. The tallies and the
// waiting limit per address are keyed on it.
std::string SockAddrText(const sockaddr_in& a)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// Copies the head of a payload into a local T. The copy avoids reading a T through a char buffer
// of unknown alignment. The payload must hold at least sizeof(T) bytes, since nothing is checked
// here.
template <class T>
T Rec(const Frame& f)
{
    T v;
    std::memcpy(&v, f.payload.data(), sizeof v);
    return v;
}

// Makes a library record from raw bytes. T must be trivially copyable, and p must have sizeof(T)
// readable bytes, because the copy replaces the whole record.
template <class T>
T* NewCopy(const void* p)
{
    T* r = NewRecord<T>();
    std::memcpy(static_cast<void*>(r), p, sizeof(T));
    return r;
}

// Only records the delivery; nothing reaches the window until the caller runs the list after
// releasing m_mu. The lambda captures by value because msg, rec and l are gone by then.
void Post(std::vector<std::function<void()>>& later, UINT msg, void* rec, LPARAM l)
{
    later.emplace_back([=] { DeliverToWindow(msg, reinterpret_cast<WPARAM>(rec), l); });
}

// A library record that is the frame's payload byte for byte: the wire's
// table gives such a kind the exact size of its record.
void* NewPayloadRecord(const Frame& f)
{
    // The record has no static type here, so it is raw storage, and the registered deleter must be
    // the operator delete that matches this operator new.
    void* rec = ::operator new(f.payload.size());
    std::memcpy(rec, f.payload.data(), f.payload.size());
    return RegisterRecord(rec, [](void* q) { ::operator delete(q); });
}

// Turns the frame's head and trailing entries into a record with a separate array. The payload
// must really hold nCount entries behind the head. With a count of zero or less, no array is made.
TsDevListRecord* NewDevListRecord(const Frame& f)
{
    const auto head = Rec<DevListHead>(f);
    auto* rec = NewRecord<TsDevListRecord>();
    rec->nCount = head.nCount;
    if (head.nCount > 0) {
        rec->pItems = NewDevArray(rec, head.nCount);
        // If the array could not be had, the count goes back to 0, so that a reader never walks
        // nCount entries of a null pItems.
        if (rec->pItems)
            std::memcpy(static_cast<void*>(rec->pItems), f.payload.data() + sizeof head,
                        std::size_t(head.nCount) * sizeof(RelayDevRecord));
        else
            rec->nCount = 0;
    }
    return rec;
}

TsSearchEnd* NewSearchEndRecord(const Frame& f)
{
    // The first kSearchEndFixed bytes are copied as they came and whatever follows is the text. A
    // payload shorter than the fixed part would make the subtraction wrap, so that length is a
    // precondition.
    auto* rec = NewRecord<TsSearchEnd>();
    std::memcpy(static_cast<void*>(rec), f.payload.data(), kSearchEndFixed);
    const std::size_t len = f.payload.size() - kSearchEndFixed;
    if (len) {
        // The pointer is set after the fixed part is copied. It stays as NewRecord left it when
        // the frame has no text.
        rec->pText = NewArray(rec, len);
        if (rec->pText)
            std::memcpy(rec->pText, f.payload.data() + kSearchEndFixed, len);
    }
    return rec;
}

TsSearchByDateAnswer* NewByDateAnswerRecord(const Frame& f)
{
    auto* rec = NewRecord<TsSearchByDateAnswer>();
    std::memcpy(static_cast<void*>(rec), f.payload.data(), kByDateAnswerFixed);
    // The map is optional on the wire. A payload no longer than the head means that the answer
    // came without one, as RspReplaySearchByDate sends it when nMapSize is 0.
    if (f.payload.size() > sizeof(ByDateRspHead)) {
        rec->pMinuteMap = NewArray(rec, kTsMinuteMapSize);
        if (rec->pMinuteMap)
            std::memcpy(rec->pMinuteMap, f.payload.data() + sizeof(ByDateRspHead), kTsMinuteMapSize);
    }
    return rec;
}

// Compares a fixed name field with a string. The field may fill all kTsNameSize bytes without a
// terminator, so its length is taken with a bound.
bool SameName(const char* a, const std::string& b)
{
    return std::string(a, strnlen(a, kTsNameSize)) == b;
}

} // namespace

// State of one TCP connection of either half, guarded by m_mu once it is in m_conns. An entry
// whose fd is -1 is closed but stays in the map until the end of Loop's pass, so references held
// by the frame handlers remain valid after CloseLocked.
struct Transport::Conn {
    int id = 0;
    int fd = -1;
    bool server = false;     // accepted by the server half
    bool accepted = false;   // logged in
    // True from the moment a login frame is taken until its verdict is applied, including the time
    // it is held. Any further frame in that time closes the connection.
    bool checking = false;
    bool held = false;          // a login the guard holds back until heldUntil
    bool overflow = false;      // past the queue cap: closed by the thread
    // Set when a login is refused: nothing more is queued, and TimersLocked closes the connection
    // once the refusal has gone out.
    bool closeAfterFlush = false;
    // Why the connection ends. CloseLocked reads it to leave out the lost-parent message when this
    // side logged out itself.
    Ending ending = Ending::None;
    // Made anew for each accepted peer and sent as its first frame. AdmitServerFrameLocked puts it
    // into loginOffered, so the response is checked against this connection's own nonce.
    std::string nonce;
    std::string loginUser;      // upper case
    std::string loginOffered;   // "MD5:<nonce>:<response>"
    Clock::time_point heldUntil;
    std::string localIp;
    std::string peerIp;
    FrameReader reader;
    std::deque<std::vector<char>> out;
    // Bytes of the front frame already sent. It goes back to 0 when that frame is finished.
    std::size_t outOff = 0;
    // Sum of the full sizes of the frames in out. A half-sent front frame still counts in full
    // until its last byte is gone.
    std::size_t queued = 0;
    Clock::time_point opened = Clock::now();
    Clock::time_point lastRecv = Clock::now();
    Clock::time_point lastSend = Clock::now();
    Clock::time_point lastMoved = Clock::now(); // the queue last shrank or was empty
};

Transport::Transport() : Transport(Options()) {}

Transport::Transport(Options options) : m_opt(options), m_guard(options.guard) {}

// The thread uses this object, so it must be joined before the members go. Destroying a
// std::thread that is still joinable would also end the program.
Transport::~Transport()
{
    Shutdown();
}

Transport& Transport::Default()
{
    static Transport* t = new Transport; // outlives static destructors that may still call TS_
    return *t;
}

void Transport::EnsureThreadLocked()
{
    // A joinable thread is already running, so repeated starts and logins share it. Shutdown moves
    // m_thread out, which is why a later Start or Login can bring up a new one.
    if (m_thread.joinable())
        return;
    // The pipe is made once and kept. Both ends are non-blocking: a full pipe must not stall Wake,
    // and Loop's draining read must end when the pipe is empty.
    if (m_wake[0] < 0 && pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        PlatformLog(kLogError, "TS: no wake pipe: %s", std::strerror(errno));
        return;
    }
    m_quit = false;
    m_thread = std::thread([this] { Loop(); });
}

// Breaks Loop out of poll so that it rebuilds its descriptor list. A failed write to a full pipe
// can be ignored, because unread bytes already wake the thread. It takes no lock and may be called
// with or without m_mu.
void Transport::Wake()
{
    if (m_wake[1] >= 0) {
        const char c = 1;
        (void)!write(m_wake[1], &c, 1);
    }
}

void Transport::Shutdown()
{
    // The order matters. The server half stops first because its closing is done by the thread,
    // then the logins end, and only then is the thread told to quit.
    Stop();
    // The ids are gathered first because Logout takes m_mu itself and the mutex is not recursive.
    std::vector<int> logins;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto& [id, c] : m_conns)
            if (!c->server)
                logins.push_back(id);
    }
    for (int id : logins)
        Logout(id);
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_quit = true;
        // The thread is moved out under the lock but joined outside it, since Loop needs m_mu to
        // see m_quit and return.
        t = std::move(m_thread);
    }
    Wake();
    if (t.joinable())
        t.join();
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& [id, c] : m_conns)
        if (c->fd >= 0)
            close(c->fd);
    m_conns.clear();
    // The wake pipe is closed only after the join, because until then Loop may still poll and read
    // it. The -1 lets EnsureThreadLocked make a new pipe later.
    for (int& fd : m_wake)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

// --- server half -----------------------------------------------------------------

bool Transport::Start(const char* addr, int port, int channels, int users, std::string* why)
{
    // Gives the reason to the caller if it asked for one, and returns false so that each check can
    // end in a single return.
    auto fail = [&](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    in_addr ip{};
    if (!addr || inet_pton(AF_INET, addr, &ip) != 1)
        return fail("not an IPv4 address");
    // Port 0 is allowed and lets the kernel pick a free port, whose number is read back below for
    // BoundPort.
    if (port < 0 || port > 65535 || channels <= 0 || users <= 0)
        return fail("port, channel or user count out of range");
    if (LoopbackOnly() && (ntohl(ip.s_addr) >> 24) != 127)
        return fail("only 127.0.0.0/8 in loopback mode");
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_listen >= 0)
        return fail("already serving");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::strerror(errno));
    int one = 1;
    // Without SO_REUSEADDR, a restart soon after a stop could fail to bind while old connections
    // on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = ip;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kListenBacklog) != 0) {
        // The text is taken before close, which may change errno.
        const std::string e = std::strerror(errno);
        close(fd);
        return fail(e);
    }
    socklen_t len = sizeof sa;
    // Reads back the address that was really bound. With port 0, sa still held 0 until this call.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // AcceptLocked accepts until there is nothing left while it holds the lock, so the listening
    // socket must not block.
    SetNonBlocking(fd);
    m_listen = fd;
    m_boundPort = ntohs(sa.sin_port);
    m_channels = channels;
    m_users = users;
    ++m_serverGen;
    EnsureThreadLocked();
    Wake();
    return true;
}

// Stops the server half and returns false if it was not serving. The peers are closed by the
// thread, while this call waits and serves sent messages. It must not be called with m_mu held.
bool Transport::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_listen < 0)
            return false;
        // Only the thread clears m_stopServer. If no thread runs, the wait below would never end,
        // so the listener is closed right here.
        if (m_thread.joinable()) {
            m_stopServer = true;
        } else {
            std::vector<std::function<void()>> later;
            StopServerLocked(later);
        }
    }
    Wake();
    // The thread closes the peers; login checks wait for this (UI) thread.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mu);
            // Waits in slices of 10 ms and serves sent messages between them with the lock
            // released. A handler that runs then may call back into the transport, which would
            // deadlock if the lock were held.
            if (m_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return !m_stopServer; }))
                break;
        }
        ProcessSentMessages();
    }
    JoinChecks();
    return true;
}

// Closes every peer and forgets all state of the server half. Clearing m_stopServer comes last and
// is what lets Stop leave its wait.
void Transport::StopServerLocked(std::vector<std::function<void()>>& later)
{
    // The ids are copied first, so the closing of peers does not depend on an iterator into
    // m_conns.
    std::vector<int> peers;
    for (auto& [id, c] : m_conns)
        if (c->server)
            peers.push_back(id);
    for (int id : peers)
        CloseLocked(id, "the relay service stops", later);
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
    m_boundPort = 0;
    m_live.clear();
    m_handles.clear();
    m_starting.clear();
    m_presetWaiters.clear();
    m_stopServer = false;
}

// Joins the login checks that are still running. The list is swapped out under the lock and waited
// on without it, because a check needs m_mu to store its result.
void Transport::JoinChecks()
{
    std::vector<Check> checks;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        checks.swap(m_checks);
    }
    for (Check& c : checks) {
        // A plain join could deadlock: the check may be waiting for this very thread to answer its
        // message. Messages are therefore served until the check says it is done.
        while (!*c.done) {
            ProcessSentMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        c.thread.join();
    }
}

bool Transport::Modify(int channels, int users)
{
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_listen < 0 || channels <= 0 || users <= 0)
        return false;
    // The new limits hold for later decisions only. Peers already logged in and live channels
    // already open are not closed when the numbers go down.
    m_channels = channels;
    m_users = users;
    return true;
}

bool Transport::Serving() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_listen >= 0;
}

int Transport::BoundPort() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_boundPort;
}

int Transport::AcceptedPeers() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    int n = 0;
    for (auto& [id, c] : m_conns)
        n += c->server && c->accepted;
    return n;
}

// Draws from the same counter as NewHandleLocked but makes no entry in m_handles. An answer that
// quotes such a handle therefore finds no peer, and the request does not count as open.
int Transport::OneShotHandleLocked()
{
    const int h = m_nextHandle++;
    if (m_nextHandle <= 0)
        m_nextHandle = 1;
    return h;
}

// Ties a request to the connection that asked. The entry lets the program's later answer find its
// peer, and it counts towards kMaxOpenRequests until the answer or the end of the session removes
// it.
int Transport::NewHandleLocked(int conn)
{
    const int h = m_nextHandle++;
    if (m_nextHandle <= 0)
        m_nextHandle = 1;
    m_handles[h] = conn;
    return h;
}

// Takes a frame for sending by the thread; the caller calls Wake where one is needed. It returns
// false if the connection is closed, is about to close, or has run past its cap.
bool Transport::QueueLocked(Conn& c, std::vector<char> frame)
{
    if (c.fd < 0 || c.closeAfterFlush || c.overflow)
        return false;
    // A peer that does not read is not let grow this process: past the cap it
    // is closed (one frame always goes, however large, into an empty queue).
    if (c.queued > 0 && c.queued + frame.size() > 2 * m_opt.queueLimit) {
        PlatformLog(kLogCritical, "TS: %s %s has %zu bytes waiting; closed", c.server ? "peer" : "server", c.peerIp.c_str(),
                    c.queued);
        // Only marked here, since callers may be looping over m_conns and have no list for
        // deferred calls. TimersLocked does the closing.
        c.overflow = true;
        return false;
    }
    // An empty queue cannot stall, so the stall time starts with the first frame put into it.
    // Otherwise an idle connection would look stuck as soon as it had something to send.
    if (c.out.empty())
        c.lastMoved = Clock::now();
    c.queued += frame.size();
    c.out.push_back(std::move(frame));
    return true;
}

// Sends an answer to the peer behind a handle. With take, the handle is used up even if the
// connection is gone or refuses the frame, so a request is answered at most once and stops
// counting as open.
bool Transport::QueueToHandleLocked(int handle, std::vector<char> frame, bool take)
{
    auto it = m_handles.find(handle);
    if (it == m_handles.end())
        return false;
    const int conn = it->second;
    if (take)
        m_handles.erase(it);
    auto c = m_conns.find(conn);
    if (c == m_conns.end())
        return false;
    const bool queued = QueueLocked(*c->second, std::move(frame));
    Wake();
    return queued;
}

bool Transport::RspDeviceList(int result, int handle, const RelayDevRecord* items, int count)
{
    // False is returned for bad arguments only. A handle whose peer has gone meanwhile still gives
    // true.
    if (count < 0 || (count > 0 && !items))
        return false;
    // A list past the frame limit would close the peer's connection: it is cut, logged.
    const int fits = int((kMaxPayload - sizeof(DevListHead)) / sizeof(RelayDevRecord));
    if (count > fits) {
        PlatformLog(kLogError, "TS: device list of %d entries cut to %d to fit one frame", count, fits);
        count = fits;
    }
    DevListHead head{result, count};
    std::lock_guard<std::mutex> lock(m_mu);
    QueueToHandleLocked(handle, Encode(kDevList, &head, sizeof head, items, std::size_t(count) * sizeof *items),
                        true);
    return true;
}

namespace {

std::vector<char> NameFrame(uint16_t kind, const char* name, int channel, const void* tail, std::size_t tailSize)
{
    // Builds the frame kinds that begin with a name and channel. Anything specific to the kind
    // follows as the tail, for instance the state or the alarm.
    TsNameRecord rec{};
    qelm::CopyZeroFilled(rec.szName, sizeof rec.szName, name);
    rec.nChannel = channel;
    return Encode(kind, &rec, sizeof rec, tail, tailSize);
}

} // namespace

void Transport::ReportDeviceState(const char* name, int channel, int state)
{
    const int32_t s = state;
    // Encoded once before the lock is taken; each logged-in peer then gets its own copy in its
    // queue.
    const std::vector<char> f = NameFrame(kChannelState, name, channel, &s, sizeof s);
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& [id, c] : m_conns)
        if (c->server && c->accepted)
            QueueLocked(*c, f);
    Wake();
}

void Transport::NotifyUpdateDeviceList()
{
    const std::vector<char> f = Encode(kDevListChanged, nullptr, 0);
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& [id, c] : m_conns)
        if (c->server && c->accepted)
            QueueLocked(*c, f);
    Wake();
}

void Transport::ReportAlarmInfo(const char* name, int channel, const _ALARM_INFO* alarm)
{
    if (!alarm)
        return;
    _ALARM_INFO a = *alarm;
    // The text is ended by force in a local copy, so the caller's alarm is not changed and
    // receivers can read the field as a string.
    a.text[sizeof a.text - 1] = 0;
    const std::vector<char> f = NameFrame(kAlarm, name, channel, &a, sizeof a);
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& [id, c] : m_conns)
        if (c->server && c->accepted)
            QueueLocked(*c, f);
    Wake();
}

int Transport::RspDeviceVideo(int result, const char* name, int streamType, int channel, int peer, int handle,
                              const VideoParam* video, const AudioParam* audio)
{
    // Answers a live video request and, if it succeeds with at least one of video and audio, opens
    // a live entry. The returned number is what ReportAVData and CloseDeviceVideo take; 0 means
    // nothing was opened.
    VideoRspHead head{};
    head.nResult = result;
    qelm::CopyZeroFilled(head.answer.szName, kTsNameSize, name);
    head.answer.nStreamType = streamType;
    head.answer.nChannel = channel;
    if (video) {
        // Bit 1 marks the video parameters as given and bit 2 the audio parameters, so a zeroed
        // block can be told from one that was passed.
        head.nFlags |= 1;
        head.answer.video = *video;
    }
    if (audio) {
        head.nFlags |= 2;
        head.answer.audio = *audio;
    }
    std::lock_guard<std::mutex> lock(m_mu);
    auto h = m_handles.find(handle);
    // The connection is looked up before the answer is sent, because sending takes the handle out
    // of m_handles.
    const int conn = h != m_handles.end() ? h->second : 0;
    int live = 0;
    if (result == 0 && (video || audio)) {
        int open = 0;
        for (auto& [id, l] : m_live)
            open += l.conn != 0;
        // Entries without a connection are not counted. With m_channels at 4 and four entries
        // open, a fifth request is answered with result 1 and the function returns 0, even though
        // the program reported success.
        if (conn && open >= m_channels) {
            PlatformLog(kLogCritical, "TS: live video of \"%s\" refused: %d channels relayed already", head.answer.szName,
                        open);
            head.nResult = 1;
        } else {
            live = m_nextLive++;
            if (m_nextLive <= 0)
                m_nextLive = 1;
            Live l;
            l.conn = conn;
            qelm::CopyZeroFilled(l.req.szName, kTsNameSize, name);
            l.req.nStreamType = streamType;
            l.req.nChannel = channel;
            l.req.nPeer = peer;
            m_live[live] = l;
        }
    }
    QueueToHandleLocked(handle, EncodeRecord(kVideoRsp, head), true);
    return live;
}

bool Transport::ReportAVData(int live, const char* name, int streamType, int channel, int kind, const char* data,
                             int len, const TsFrameInfo* info)
{
    // Sends one block of live media to the peer of a live entry. False means only that the entry
    // no longer exists; a block that was dropped, was too large or has lost its peer still gives
    // true.
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_live.find(live);
    if (it == m_live.end())
        return false;
    Live& l = it->second;
    auto c = m_conns.find(l.conn);
    if (c == m_conns.end() || !data || len < 0 || std::size_t(len) > kMaxPayload - sizeof(AvHead))
        return true;
    Conn& conn = *c->second;
    const bool key = info && info->nKeyFrame;
    // Never wait for a slow peer: past the limit video is dropped up to the
    // next key frame that fits, so the peer's decoder starts clean again.
    const bool fits = conn.queued + sizeof(AvHead) + std::size_t(len) <= m_opt.queueLimit;
    if (kind == 0) {
        // Video stays off after a drop even when there is room again, until a key frame fits.
        // Example: a frame that does not fit sets dropping, the next two delta frames fit but are
        // skipped, and a key frame that fits clears it.
        if (!fits || (l.dropping && !key)) {
            if (!l.dropping)
                PlatformLog(kLogCritical, "TS: peer %d is slow: live video of \"%s\" dropped to the next key frame", conn.id,
                            l.req.szName);
            l.dropping = true;
            ++m_droppedVideo;
            return true;
        }
        l.dropping = false;
    } else if (!fits) {
        return true;
    }
    AvHead head{};
    qelm::CopyZeroFilled(head.szName, kTsNameSize, name);
    head.nStreamType = streamType;
    head.nChannel = channel;
    head.nKind = kind;
    if (info)
        head.info = *info;
    QueueLocked(conn, Encode(kAvData, &head, sizeof head, data, std::size_t(len)));
    Wake();
    return true;
}

bool Transport::CloseDeviceVideo(int live)
{
    std::lock_guard<std::mutex> lock(m_mu);
    // Ends the relaying only on this side: no frame goes to the peer. ReportAVData returns false
    // for this number from now on.
    return m_live.erase(live) != 0;
}

void Transport::RspReplaySearch(int result, int handle, const TsSearchRequest* req, int media, int source,
                                int count, const char* text)
{
    TsSearchEnd end{};
    if (req)
        qelm::CopyZeroFilled(end.szName, kTsNameSize, req->szName);
    end.reserved40 = media;
    end.reserved44 = source;
    end.nCount = count;
    end.nResult = result;
    // The text is cut so that the head, the text and one terminator fit in a single payload.
    const std::size_t len = text ? std::min(std::strlen(text), kMaxPayload - kSearchEndFixed - 1) : 0;
    std::string t = text ? std::string(text, len) : std::string();
    // Holds the text's length with its terminator: "abc" gives 4, an empty text gives 1, and no
    // text gives 0 with no tail at all.
    end.nTextRef = text ? uint32_t(len + 1) : 0;
    std::lock_guard<std::mutex> lock(m_mu);
    QueueToHandleLocked(handle, Encode(kSearchEnd, &end, kSearchEndFixed, text ? t.c_str() : nullptr,
                                       text ? len + 1 : 0),
                        true);
}

void Transport::RspReplaySearchByDate(int result, int handle, const TsSearchByDateRequest* req, int channel,
                                      const char* map)
{
    ByDateRspHead head{};
    TsSearchByDateAnswer ans{};
    if (req) {
        qelm::CopyZeroFilled(ans.szName, kTsNameSize, req->szName);
        ans.nYear = req->nYear;
        ans.nMonth = req->nMonth;
        ans.nDay = req->nDay;
    }
    ans.nChannel = channel;
    // Only the fixed part of the answer travels, because a pointer of this process would mean
    // nothing to the peer. The map follows the head as raw bytes.
    std::memcpy(head.fixed, &ans, kByDateAnswerFixed);
    head.nResult = result;
    bool sound = map != nullptr;
    // The map is sent only if each of its kTsMinuteMapSize bytes is one of the three letters. A
    // single other byte leaves the whole map out, while the rest of the answer still goes.
    for (std::size_t i = 0; sound && i < kTsMinuteMapSize; ++i)
        sound = map[i] == 'A' || map[i] == 'B' || map[i] == 'C';
    if (map && !sound)
        PlatformLog(kLogError, "TS: by-date answer of \"%s\": the minute map has other letters; sent without it",
                    ans.szName);
    head.nMapSize = sound ? int32_t(kTsMinuteMapSize) : 0;
    std::lock_guard<std::mutex> lock(m_mu);
    QueueToHandleLocked(handle, Encode(kSearchByDateRsp, &head, sizeof head, sound ? map : nullptr,
                                       sound ? kTsMinuteMapSize : 0),
                        true);
}

namespace {

// The name and values every answer of a replay or download echoes.
TsReplayKey ReplayKey(const TsReplayRequest* req, int a, int b)
{
    TsReplayKey key{};
    if (req)
        qelm::CopyZeroFilled(key.szName, kTsNameSize, req->szName);
    key.nValueA = a;
    key.nValueB = b;
    return key;
}

} // namespace

// A started replay or download: its media and end go to the asking peer.
void Transport::OpenPathSessionLocked(std::map<int, Session>& sessions, int handle, const TsReplayKey& key,
                                      const char* path, int peer)
{
    // No session is opened if the handle is unknown, which is the case when the peer went away
    // before the program answered. It must run before the handle is taken out of m_handles.
    auto h = m_handles.find(handle);
    if (h == m_handles.end())
        return;
    Session s;
    s.conn = h->second;
    s.a = key.nValueA;
    s.b = key.nValueB;
    s.name = key.szName;
    // The caller passes the path as cut for the answer, the same text the peer receives.
    // ReplayControlLocked later compares a peer's control with it.
    s.path = path;
    s.peer = peer;
    sessions[handle] = s;
}

void Transport::EndPathSession(uint16_t kind, std::map<int, Session>& sessions, int handle,
                               const TsReplayRequest* req, int a, int b, const char* path)
{
    TsPathRecord rec{};
    rec.key = ReplayKey(req, a, b);
    qelm::CopyZeroFilled(rec.szPath, kTsPathSize, path);
    // The end frame is queued without the session map, so it goes out even when the peer has
    // stopped the session itself and the entry is gone. It also does not wait for room.
    QueueWaiting(handle, EncodeRecord(kind, rec), nullptr);
    // QueueWaiting takes m_mu itself, so the lock is taken only now. The handle is removed after
    // the end frame, which needs it to find the peer.
    std::lock_guard<std::mutex> lock(m_mu);
    sessions.erase(handle);
    m_handles.erase(handle);
}

void Transport::RspReplayStart(int result, int handle, const TsReplayRequest* req, int a, int b,
                               const VideoParam* video, const AudioParam* audio, const char* path, int duration)
{
    TsReplayStartAnswer ans{};
    ans.key = ReplayKey(req, a, b);
    if (audio)
        ans.audio = *audio;
    if (video)
        ans.video = *video;
    ans.nResult = result;
    ans.nDuration = duration;
    qelm::CopyZeroFilled(ans.szPath, kTsPathSize, path);
    std::lock_guard<std::mutex> lock(m_mu);
    // The start is answered, so it leaves the starting set. On success it counts from here as a
    // session instead, under the same lock, so AdmitSessionLocked never counts it twice or not at
    // all.
    m_starting.erase(handle);
    if (result == 0)
        OpenPathSessionLocked(m_replays, handle, ans.key, ans.szPath, req ? req->nPeer : 0);
    // On success the handle stays valid, because the media and the end of the session use it. A
    // refusal takes it at once.
    QueueToHandleLocked(handle, EncodeRecord(kReplayStartRsp, ans), result != 0);
}

// Queues a frame for a handle. With a session map it may block the calling session thread until
// there is room; with null it queues at once. False means that the peer or the session is gone.
bool Transport::QueueWaiting(int handle, std::vector<char> frame, const std::map<int, Session>* sessions)
{
    const bool session = sessions != nullptr;
    // Recorded media and file blocks are not dropped: the session thread
    // waits while its peer's queue is full, and gives up when the peer goes.
    // A peer whose queue has no room for kStallMs is closed, so that no session
    // thread (and no stop that joins it) waits on it for ever.
    const int kStallMs = m_opt.stallMs;
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        // Everything is looked up anew in each round, because the wait releases the lock and the
        // handle, session or connection may be removed meanwhile.
        auto h = m_handles.find(handle);
        if (h == m_handles.end())
            return false;
        if (sessions && !sessions->count(handle))
            return false; // stopped by its peer: the rest of its media goes nowhere
        auto c = m_conns.find(h->second);
        if (c == m_conns.end() || c->second->fd < 0)
            return false;
        Conn& conn = *c->second;
        // An empty queue takes a frame of any size. Without that, a frame larger than queueLimit
        // would wait until the stall time and close a healthy peer.
        if (!session || conn.queued + frame.size() <= m_opt.queueLimit || conn.queued == 0) {
            QueueLocked(conn, std::move(frame));
            Wake();
            return true;
        }
        // The time runs from the start of this call, not from the last byte the peer took.
        if (MsSince(start) > kStallMs) {
            std::vector<std::function<void()>> later;
            conn.ending = Ending::Lost;
            PlatformLog(kLogCritical, "TS: peer %s took nothing for %d ms; closed", conn.peerIp.c_str(), kStallMs);
            CloseLocked(conn.id, "the peer does not read", later);
            // The deferred calls deliver messages to the window, whose handlers may call the
            // transport again, so the lock is released first.
            lock.unlock();
            for (auto& f : later)
                f();
            return false;
        }
        // WriteConn, CloseLocked and each pass of Loop signal m_cv. The 50 ms limit makes sure the
        // stall time is still checked when no signal comes.
        m_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void Transport::ReportReplayData(int handle, const TsReplayRequest* req, int a, int b, int kind, const char* data,
                                 int len, const TsFrameInfo* info, const char* path)
{
    if (!data || len < 0 || std::size_t(len) > kMaxPayload - sizeof(ReplayDataHead))
        return;
    ReplayDataHead head{};
    head.key = ReplayKey(req, a, b);
    head.nKind = kind;
    if (info)
        head.info = *info;
    qelm::CopyZeroFilled(head.szPath, kTsPathSize, path);
    // Passing m_replays makes the call wait for room, and makes it give up as soon as the peer has
    // stopped this replay.
    QueueWaiting(handle, Encode(kReplayData, &head, sizeof head, data, std::size_t(len)), &m_replays);
}

void Transport::NotifyReplayStop(int handle, const TsReplayRequest* req, int a, int b, const char* path)
{
    EndPathSession(kReplayStopped, m_replays, handle, req, a, b, path);
}

void Transport::ReportReplayDataByDate(int handle, const TsReplayByDateRequest* req, int channel, int kind,
                                       const char* data, int len, const TsFrameInfo* info, const VideoParam* video,
                                       const AudioParam* audio, int first, int duration, int fileStartSec)
{
    if (!data || len < 0 || std::size_t(len) > kMaxPayload - sizeof(ByDateDataHead))
        return;
    ByDateDataHead head{};
    if (req)
        qelm::CopyZeroFilled(head.szName, kTsNameSize, req->szName);
    head.nChannel = channel;
    head.nKind = kind;
    if (info)
        head.info = *info;
    if (video) {
        // The same two bits are read in MediaFrame, which passes null for a parameter block whose
        // bit is not set.
        head.nFlags |= 1;
        head.video = *video;
    }
    if (audio) {
        head.nFlags |= 2;
        head.audio = *audio;
    }
    head.bNewFile = first;
    head.nSeconds = duration;
    head.nFileStartSec = fileStartSec;
    QueueWaiting(handle, Encode(kByDateData, &head, sizeof head, data, std::size_t(len)), &m_byDate);
}

void Transport::NotifyReplayStopByDate(int handle, const TsReplayByDateRequest* req, int channel)
{
    // The same order as in EndPathSession: the stop frame first, while the handle still leads to
    // the peer, then the session and its handle.
    QueueWaiting(handle, NameFrame(kByDateStopped, req ? req->szName : nullptr, channel, nullptr, 0), nullptr);
    std::lock_guard<std::mutex> lock(m_mu);
    m_byDate.erase(handle);
    m_handles.erase(handle);
}

void Transport::RspDloadStart(int result, int handle, const TsReplayRequest* req, int a, int b, int type,
                              int64_t size, const char* path)
{
    DloadAckRecord rec{};
    rec.nResult = result;
    rec.nType = type;
    rec.llSize = size;
    rec.path.key = ReplayKey(req, a, b);
    qelm::CopyZeroFilled(rec.path.szPath, kTsPathSize, path);
    std::lock_guard<std::mutex> lock(m_mu);
    m_starting.erase(handle);
    if (result == 0)
        OpenPathSessionLocked(m_dloads, handle, rec.path.key, rec.path.szPath, req ? req->nPeer : 0);
    QueueToHandleLocked(handle, EncodeRecord(kDloadAck, rec), result != 0);
}

void Transport::ReportDloadData(int handle, const TsReplayRequest* req, int a, int b, int type, const char* data,
                                int len, int64_t offset, int64_t size, const char* path)
{
    // Unlike replay media, a block of zero length without data is accepted, so a frame can carry
    // only the offset and size.
    if (len < 0 || (len > 0 && !data) || std::size_t(len) > kMaxPayload - sizeof(DloadDataHead))
        return;
    DloadDataHead head{};
    head.key = ReplayKey(req, a, b);
    head.nType = type;
    // The offset of the block's first byte. The receiving side adds the block's length before it
    // reports progress.
    head.llOffset = offset;
    head.llSize = size;
    qelm::CopyZeroFilled(head.szPath, kTsPathSize, path);
    QueueWaiting(handle, Encode(kDloadData, &head, sizeof head, data, std::size_t(len)), &m_dloads);
}

void Transport::NotifyDloadStop(int handle, const TsReplayRequest* req, int a, int b, const char* path)
{
    EndPathSession(kDloadEnd, m_dloads, handle, req, a, b, path);
}

// Sends one preset list to every waiter for this name and channel. It returns 1 if at least one
// frame was queued, not the number of peers.
int Transport::RspInvitePreset(const char* name, int channel, const char* text)
{
    TsPresetRecord rec{};
    qelm::CopyZeroFilled(rec.szName, kTsNameSize, name);
    rec.nChannel = channel;
    qelm::CopyZeroFilled(rec.szText, kTsPresetTextSize, text);
    const std::vector<char> f = EncodeRecord(kPresetList, rec);
    int sent = 0;
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_presetWaiters.begin(); it != m_presetWaiters.end();) {
        // The waiter's name is compared with the cut copy in the record, because the waiter's own
        // name also came from a field of that size.
        if (it->channel == channel && it->name == rec.szName) {
            auto c = m_conns.find(it->conn);
            if (c != m_conns.end() && QueueLocked(*c->second, f))
                sent = 1;
            // The waiter is dropped whether or not its frame could be queued, so one request never
            // gets two lists.
            it = m_presetWaiters.erase(it);
        } else {
            ++it;
        }
    }
    Wake();
    return sent;
}

// --- client half -------------------------------------------------------------------

namespace {

// The blocking side of a login: the socket being connected and the steps
// that wait on it, in short slices, serving messages sent to this thread
// meanwhile (the server may be in this process, checking the login on this
// thread), until the login's time is up.
class LoginLink {
public:
    LoginLink(int fd, int waitMs) : m_fd(fd), m_waitMs(waitMs) {}

    // Waits for an event until the login's time is up. The time runs from the construction of the
    // object, so connecting, reading and sending all share the one limit.
    bool WaitFor(short events) const
    {
        while (MsSince(m_start) < m_waitMs) {
            pollfd p{m_fd, events, 0};
            const int r = poll(&p, 1, 10);
            if (r > 0)
                return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (p.revents & POLLIN);
            ProcessSentMessages();
        }
        return false;
    }

    bool ReadFrame(FrameReader& reader, Frame* f) const
    {
        // Looks for a complete frame in what was already received before it waits, since one recv
        // may have brought several frames.
        for (;;) {
            const FrameReader::Result r = reader.Next(f);
            if (r == FrameReader::kFrame)
                return true;
            if (r == FrameReader::kBad || !WaitFor(POLLIN))
                return false;
            char buf[4096];
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                reader.Feed(buf, std::size_t(n));
        }
    }

    bool SendAll(const std::vector<char>& f) const
    {
        // The socket is non-blocking, so a send may take only part of the frame. The offset keeps
        // the place, and the wait runs only when nothing could be sent.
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
        // A non-blocking connect reports its end by becoming writable. SO_ERROR then tells whether
        // it succeeded.
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        return err ? std::strerror(err) : nullptr;
    }

    // The nonce answered and the server's verdict read: null when accepted,
    // else why not.
    const char* Exchange(FrameReader& reader, const char* user, const char* digest) const
    {
        // The server speaks first. Its nonce and the caller's digest are turned into the response,
        // so the digest itself is not put into the login frame.
        Frame f;
        if (!ReadFrame(reader, &f) || f.kind != kNonce)
            return "no nonce from the server";
        const NonceRecord nonce = Rec<NonceRecord>(f);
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

// Logs in to a server and returns the connection's id, or 0 on failure. It blocks for up to
// loginWaitMs while serving sent messages. m_mu is not held during the exchange, since a server
// half in this process needs it to answer.
int Transport::Login(const char* addr, int port, const char* user, const char* digest)
{
    in_addr ip{};
    if (!addr || inet_pton(AF_INET, addr, &ip) != 1 || port <= 0 || port > 65535 || !user || !digest) {
        PlatformLog(kLogError, "TS: login to %s:%d refused: not an IPv4 address and port", addr ? addr : "", port);
        return 0;
    }
    if (!NetAllowedIp(addr, "relay login"))
        return 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    SetNonBlocking(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = ip;
    const LoginLink link(fd, m_opt.loginWaitMs);
    auto fail = [&](const char* why) {
        PlatformLog(kLogCritical, "TS: login to %s:%d failed: %s", addr, port, why);
        close(fd);
        return 0;
    };
    // EINPROGRESS is the normal result for a non-blocking connect; Connected waits for the
    // outcome.
    if (GuardedConnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, "relay login") != 0 && errno != EINPROGRESS)
        return fail(std::strerror(errno));
    if (const char* why = link.Connected())
        return fail(why);
    auto conn = std::make_unique<Conn>();
    // The exchange reads through the connection's own reader, so bytes that arrive right behind
    // the verdict stay with the connection.
    if (const char* why = link.Exchange(conn->reader, user, digest))
        return fail(why);
    return AddLoginConn(std::move(conn), fd);
}

int Transport::AddLoginConn(std::unique_ptr<Conn> conn, int fd)
{
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2);
    conn->fd = fd;
    // The verdict was read before this call, so the connection enters the map as logged in, and
    // the thread polls it only from now on.
    conn->accepted = true;
    conn->localIp = SockAddrText(local);
    conn->peerIp = SockAddrText(peer);
    std::lock_guard<std::mutex> lock(m_mu);
    conn->id = m_nextConn++;
    const int id = conn->id;
    m_conns[id] = std::move(conn);
    EnsureThreadLocked();
    Wake();
    return id;
}

void Transport::Logout(int login)
{
    std::vector<std::function<void()>> later;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = m_conns.find(login);
        if (it == m_conns.end() || it->second->server)
            return;
        // Set before closing, so that CloseLocked does not report a lost parent for a logout the
        // program asked for.
        it->second->ending = Ending::Logout;
        CloseLocked(login, "logged out", later);
    }
    for (auto& f : later)
        f();
}

bool Transport::Connected(int login) const
{
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_conns.find(login);
    // A closed connection can stay in the map until the thread's pass ends, so the descriptor is
    // tested too.
    return it != m_conns.end() && !it->second->server && it->second->fd >= 0;
}

// Tells whether the server is on the same subnet as this host. The addresses are copied out so
// that the interface list is read without the lock.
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

// Queues a frame on a login only; the id of an accepted peer is refused. True means queued, not
// sent.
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

bool Transport::SendRaw(int login, const std::string& bytes)
{
    return Send(login, std::vector<char>(bytes.begin(), bytes.end()));
}

void Transport::SetClientTap(std::function<void(int, const Frame&)> tap)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_tap = std::move(tap);
}

// --- the thread -------------------------------------------------------------------------

void Transport::Loop()
{
    // The two lists run in parallel: ids[i] says whose descriptor fds[i] is, with the wake pipe
    // always first and -1 for the listener.
    std::vector<pollfd> fds;
    std::vector<int> ids;
    for (;;) {
        std::vector<std::function<void()>> later;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (m_quit)
                return;
            if (m_stopServer) {
                // The stop is done at the start of a pass, before the poll list is built, so the
                // closed listener and peers are not in it.
                StopServerLocked(later);
                m_cv.notify_all();
            }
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
                // Asks for POLLOUT only when something is queued. A socket with room is nearly
                // always writable, and poll would return at once again and again.
                fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
                ids.push_back(id);
            }
        }
        for (auto& f : later)
            f();
        later.clear();
        // Polls without the lock so other threads can queue meanwhile. The limit of 200 ms is what
        // makes the timers run when no socket has anything to report.
        poll(fds.data(), fds.size(), 200);
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (fds[0].revents & POLLIN) {
                char buf[256];
                while (read(m_wake[0], buf, sizeof buf) > 0) {
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (ids[i] == -1) {
                    if ((fds[i].revents & POLLIN) && m_listen >= 0)
                        AcceptLocked(later);
                    continue;
                }
                auto it = m_conns.find(ids[i]);
                // The connection may have been closed while the lock was free, and the kernel may
                // have given its number to another socket. The result counts only if the entry
                // still has the same descriptor.
                if (it == m_conns.end() || it->second->fd != fds[i].fd)
                    continue;
                Conn& c = *it->second;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    ReadConn(c, later);
                // The descriptor is tested again because ReadConn may just have closed the
                // connection.
                if (c.fd >= 0 && (fds[i].revents & POLLOUT) && !WriteConn(c))
                    CloseLocked(c.id, "the peer went away", later);
            }
            TimersLocked(later);
            // Connections whose ending was run: forget them.
            for (auto it = m_conns.begin(); it != m_conns.end();)
                it = it->second->fd < 0 ? m_conns.erase(it) : std::next(it);
            m_cv.notify_all();
        }
        for (auto& f : later)
            f();
    }
}

// Runs once in each pass of Loop. It applies finished login checks first, so that a peer accepted
// now is judged below by the rules for logged-in peers.
void Transport::TimersLocked(std::vector<std::function<void()>>& later)
{
    // Login checks answered on their threads.
    while (!m_checkResults.empty()) {
        const CheckResult r = m_checkResults.front();
        m_checkResults.pop_front();
        // The guard is told the result before the connection is looked up, so the attempt counts
        // even when the peer has already hung up.
        if (r.result == 0)
            m_guard.Succeeded(r.addr, r.user, NowMs());
        else
            m_guard.Failed(r.addr, r.user, NowMs());
        auto it = m_conns.find(r.conn);
        if (it == m_conns.end() || it->second->fd < 0)
            continue;
        Conn& c = *it->second;
        c.checking = false;
        int accepted = 0;
        for (auto& [id, o] : m_conns)
            accepted += o->server && o->accepted;
        // The user limit is applied at the verdict, not when the peer connects. With m_users at 2
        // and two peers logged in, a correct login still gets result 1. This connection is not in
        // the count yet.
        ResultRecord res{r.result == 0 && accepted < m_users ? 0 : 1};
        if (r.result == 0 && res.nResult)
            PlatformLog(kLogCritical, "TS: peer %s refused: %d users logged in already", c.peerIp.c_str(), accepted);
        QueueLocked(c, EncodeRecord(kLoginResult, res));
        if (res.nResult == 0) {
            c.accepted = true;
            // Until now the reader took nothing larger than a login record. The limit is raised
            // only for a peer that was accepted.
            c.reader.SetLimit(kMaxPayload);
            PlatformLog(kLogAlert, "TS: peer %s logged in", c.peerIp.c_str());
        } else {
            c.closeAfterFlush = true;
        }
    }
    // Keep-alives, silent peers, logins never made or held back, queues
    // that do not move, closes after flush.
    std::vector<int> ending;
    for (auto& [id, cp] : m_conns) {
        Conn& c = *cp;
        if (c.fd < 0)
            continue;
        if (c.held && Clock::now() >= c.heldUntil)
            AdmitLoginLocked(c);
        // A refused peer is closed only when its queue is empty, so it gets the verdict first.
        // Overflow does not wait, since that peer is not reading.
        if ((c.closeAfterFlush && c.out.empty()) || c.overflow) {
            ending.push_back(id);
            continue;
        }
        // Measures time without progress, not the queue's size: a slow peer that keeps taking
        // bytes moves lastMoved and stays.
        if (!c.out.empty() && MsSince(c.lastMoved) > m_opt.stallMs) {
            PlatformLog(kLogCritical, "TS: %s %s took nothing for %d ms (%zu bytes waiting); closed",
                        c.server ? "peer" : "server", c.peerIp.c_str(), m_opt.stallMs, c.queued);
            ending.push_back(id);
            continue;
        }
        // The time limit does not run out during a check or a hold, because the peer has done its
        // part and waits for this side.
        if (c.server && !c.accepted && !c.checking && MsSince(c.opened) > m_opt.loginTimeoutMs) {
            ++m_tally[c.peerIp].late;
            ending.push_back(id);
            continue;
        }
        // An idle connection lives on the other side's keep-alives, so deadAfterMs must be larger
        // than the interval at which those are sent.
        if (c.accepted && MsSince(c.lastRecv) > m_opt.deadAfterMs) {
            PlatformLog(kLogCritical, "TS: %s %s silent for %d ms; closed", c.server ? "peer" : "server", c.peerIp.c_str(),
                        m_opt.deadAfterMs);
            ending.push_back(id);
            continue;
        }
        // Needed only with an empty queue; waiting frames will show the other side that this one
        // is alive.
        if (c.accepted && c.out.empty() && MsSince(c.lastSend) > m_opt.keepAliveMs)
            QueueLocked(c, Encode(kKeepAlive, nullptr, 0));
    }
    for (int id : ending) {
        auto it = m_conns.find(id);
        // A reason that was already set is kept.
        if (it != m_conns.end() && it->second->ending == Ending::None)
            it->second->ending = Ending::Lost;
        CloseLocked(id, "ended", later);
    }
    if (MsSince(m_lastTally) >= m_opt.tallyMs)
        LogTalliesLocked();
}

void Transport::LogTalliesLocked()
{
    m_lastTally = Clock::now();
    std::map<std::string, LoginGuard::Tally> guard = m_guard.TakeTallies();
    // The guard and the transport count separately, so the addresses of both are merged to give
    // one line for each, with zeros where one side has no entry.
    std::set<std::string> addrs;
    for (const auto& [a, t] : guard)
        addrs.insert(a);
    for (const auto& [a, t] : m_tally)
        addrs.insert(a);
    for (const std::string& a : addrs) {
        const LoginGuard::Tally g = guard.count(a) ? guard[a] : LoginGuard::Tally{};
        const Tally t = m_tally.count(a) ? m_tally[a] : Tally{};
        PlatformLog(kLogCritical,
                    "TS: from %s in the last %d s: %d wrong logins, %d logins refused unchecked, %d waiting "
                    "connections dropped, %d without a login in time, %d session starts refused",
                    a.c_str(), m_opt.tallyMs / 1000, g.failed, g.refused, t.dropped, t.late, t.sessions);
    }
    m_tally.clear();
}

// Asks the guard what to do with a login: hold it, refuse it or check it. It runs once when the
// login frame arrives and again from TimersLocked when the hold is over, and the guard may answer
// differently then.
void Transport::AdmitLoginLocked(Conn& c)
{
    const LoginGuard::Decision d = m_guard.Ask(c.peerIp, c.loginUser, NowMs());
    c.held = d.verdict == LoginGuard::Verdict::Wait;
    if (c.held) {
        // The guard's time is turned into a time from now. A moment that has already passed is
        // taken as zero, so the next pass asks again.
        c.heldUntil = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, d.untilMs - NowMs()));
    } else if (d.verdict == LoginGuard::Verdict::Refuse) {
        QueueLocked(c, EncodeRecord(kLoginResult, ResultRecord{1}));
        c.closeAfterFlush = true;
    } else {
        StartCheck(c.id, c.peerIp, c.loginUser, c.loginOffered);
    }
    Wake();
}

// Called before a new peer is added, and closes at most one waiting connection. With a limit of 4
// per address and four waiting from it, the oldest goes, and the newcomer makes it four again.
void Transport::MakePendingRoomLocked(const std::string& addr, std::vector<std::function<void()>>& later)
{
    // Oldest first (ids grow); a connection whose check runs is left to it.
    int total = 0, fromAddr = 0;
    Conn* oldest = nullptr;
    Conn* oldestFromAddr = nullptr;
    for (auto& [id, c] : m_conns) {
        if (!c->server || c->accepted || c->fd < 0 || c->closeAfterFlush)
            continue;
        ++total;
        const bool mine = c->peerIp == addr;
        fromAddr += mine;
        // A running check counts towards the totals but is not chosen. A held login has no check
        // running yet, so it can be.
        if (c->checking && !c->held)
            continue;
        if (!oldest)
            oldest = c.get();
        if (mine && !oldestFromAddr)
            oldestFromAddr = c.get();
    }
    // The limit per address comes first, so an address that uses up its places gives up one of its
    // own connections and not another's.
    Conn* drop = fromAddr >= m_opt.maxPendingPerAddress ? oldestFromAddr
                 : total >= m_opt.maxPending           ? oldest
                                                       : nullptr;
    if (!drop)
        return;
    ++m_tally[drop->peerIp].dropped;
    drop->ending = Ending::Lost;
    CloseLocked(drop->id, "dropped for a newer connection", later);
}

bool Transport::AdmitSessionLocked(Conn& c, const Frame& f)
{
    // Starts the program has not answered yet count as sessions too; otherwise a burst of requests
    // could pass the limits before the first answer. By-date sessions are in their map from the
    // start.
    int mine = 0, all = int(m_starting.size());
    for (int h : m_starting) {
        auto it = m_handles.find(h);
        mine += it != m_handles.end() && it->second == c.id;
    }
    for (const auto* sessions : {&m_replays, &m_byDate, &m_dloads})
        for (const auto& [h, s] : *sessions) {
            ++all;
            mine += s.conn == c.id;
        }
    if (mine < m_opt.maxSessionsPerPeer && all < m_opt.maxSessions)
        return true;
    ++m_tally[c.peerIp].sessions;
    // Refused as a start the program cannot serve is answered.
    if (f.kind == kByDateStart) {
        // The refusal is the answer the asking side expects for this kind: by-date starts have no
        // result frame, so they get a stop.
        const auto req = Rec<TsReplayByDateRequest>(f);
        QueueLocked(c, NameFrame(kByDateStopped, req.szName, req.nChannel, nullptr, 0));
    } else {
        const auto req = Rec<TsReplayRequest>(f);
        if (f.kind == kReplayStart) {
            TsReplayStartAnswer ans{};
            ans.key = ReplayKey(&req, 0, 0);
            ans.nResult = 1;
            qelm::CopyZeroFilled(ans.szPath, kTsPathSize, req.szPath);
            QueueLocked(c, EncodeRecord(kReplayStartRsp, ans));
        } else {
            DloadAckRecord rec{};
            rec.nResult = 1;
            rec.path.key = ReplayKey(&req, 0, 0);
            qelm::CopyZeroFilled(rec.path.szPath, kTsPathSize, req.szPath);
            QueueLocked(c, EncodeRecord(kDloadAck, rec));
        }
    }
    Wake();
    return false;
}

void Transport::AcceptLocked(std::vector<std::function<void()>>& later)
{
    // A few per pass: peers that reconnect as fast as they are dropped must
    // not keep this thread from the others.
    for (int pass = 0; pass < kAcceptsPerPass; ++pass) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Idle connections never lock others out: each address has a few
        // places, and the oldest waiting one gives way to a newcomer.
        MakePendingRoomLocked(SockAddrText(sa), later);
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set
        // for each one.
        SetNonBlocking(fd);
        auto c = std::make_unique<Conn>();
        c->id = m_nextConn++;
        c->fd = fd;
        c->server = true;
        c->peerIp = SockAddrText(sa);
        c->nonce = NewNonce();
        c->reader.SetLimit(sizeof(LoginRecord)); // nothing larger before the login
        NonceRecord n{};
        qelm::CopyZeroFilled(n.szNonce, sizeof n.szNonce, c->nonce.c_str());
        // Queued after fd is set, because QueueLocked refuses a connection without a descriptor.
        QueueLocked(*c, EncodeRecord(kNonce, n));
        m_conns[c->id] = std::move(c);
    }
}

void Transport::ReadConn(Conn& c, std::vector<std::function<void()>>& later)
{
    char buf[65536];
    // At most 64 reads of 64 KiB, 4 MiB in all, are taken from one connection in a pass, so a fast
    // sender cannot keep the thread from the others. The rest stays in the socket and poll reports
    // it again.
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
        // One read may complete several frames or none. Each is handled before more is read, and
        // kNone means the rest of a frame is still to come.
        for (;;) {
            const FrameReader::Result r = c.reader.Next(&f);
            if (r == FrameReader::kNone)
                break;
            if (r == FrameReader::kBad) {
                PlatformLog(kLogError, "TS: bad frame from %s: %s; connection closed", c.peerIp.c_str(),
                            c.reader.Error().c_str());
                c.ending = Ending::Lost;
                CloseLocked(c.id, "bad frame", later);
                return;
            }
            if (c.server)
                ServerFrame(c, f, later);
            else
                ClientFrame(c, f, later);
            // A handler may have closed the connection. The object is still there, but its
            // remaining frames must not be handled.
            if (c.fd < 0)
                return;
        }
    }
}

// Sends until the queue is empty or the socket is full. False means a real error and makes Loop
// close the connection; a full socket gives true and the rest waits for the next POLLOUT.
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
            // The frame's size leaves the count only when its last byte is sent. f refers to the
            // front element, so this must come before pop_front.
            c.queued -= f.size();
            c.out.pop_front();
            c.outOff = 0;
        }
        c.lastSend = Clock::now();
    }
    // Wakes session threads that wait for room in QueueWaiting.
    m_cv.notify_all();
    return true;
}

// The one place where a listed connection is closed while the transport runs. A second call for
// the same id does nothing. The entry stays with fd -1, and the caller must run later after
// releasing the lock.
void Transport::CloseLocked(int id, const char* why, std::vector<std::function<void()>>& later)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end() || it->second->fd < 0)
        return;
    Conn& c = *it->second;
    // Peers that never logged in are counted in the tally, not logged one by one.
    if (c.accepted || !c.server)
        PlatformLog(kLogAlert, "TS: connection %d (%s) closed: %s", id, c.peerIp.c_str(), why);
    close(c.fd);
    c.fd = -1;
    c.out.clear();
    c.queued = 0;
    if (c.server) {
        // A lost peer ends its sessions in the program. A lost login tells the window instead,
        // with the login's id as the second parameter.
        EndSessionsLocked(id, later);
    } else if (c.ending != Ending::Logout && c.accepted) {
        const int login = id;
        later.emplace_back([login] { DeliverToWindow(WM_TS_PARENT_LOST, 0, login); });
    }
    m_cv.notify_all();
    Wake();
}

void Transport::EndSessionsLocked(int conn, std::vector<std::function<void()>>& later)
{
    // A peer that goes ends its sessions as its close and stop requests would.
    auto endEach = [conn](auto& sessions, auto&& end) {
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second.conn != conn) {
                ++it;
                continue;
            }
            end(it->second, it->first);
            it = sessions.erase(it);
        }
    };
    endEach(m_live, [&](const Live& l, int) { Post(later, WM_TS_VIDEO_CLOSE, NewCopy<TsVideoRequest>(&l.req), 0); });
    auto stopControl = [&](UINT msg) {
        // The returned lambda outlives the call that makes it, so msg is captured by value; later
        // belongs to the enclosing function and can be a reference.
        return [&later, msg](const Session& s, int handle) {
            auto* rec = NewRecord<TsReplayControl>();
            qelm::CopyZeroFilled(rec->szName, kTsNameSize, s.name.c_str());
            rec->nValueA = s.a;
            rec->nValueB = s.b;
            // The same value that ReplayControlLocked and ByDateControlLocked take as the stop of
            // a session.
            rec->nValue = 5;
            qelm::CopyZeroFilled(rec->szPath, kTsPathSize, s.path.c_str());
            Post(later, msg, rec, handle);
        };
    };
    endEach(m_replays, stopControl(WM_TS_REPLAY_CTRL));
    endEach(m_dloads, stopControl(WM_TS_DLOAD_STOP));
    endEach(m_byDate, [&](const Session& s, int handle) {
        auto* rec = NewRecord<TsReplayByDateControl>();
        qelm::CopyZeroFilled(rec->szName, kTsNameSize, s.name.c_str());
        rec->nChannel = s.channel;
        rec->nValue = 5;
        Post(later, WM_TS_REPLAY_BYDATE_CTRL, rec, handle);
    });
    // With the handles gone, an answer or media block the program still sends for this peer finds
    // no connection and is dropped.
    for (auto it = m_handles.begin(); it != m_handles.end();) {
        if (it->second == conn) {
            m_starting.erase(it->first);
            it = m_handles.erase(it);
        } else {
            ++it;
        }
    }
    m_presetWaiters.erase(std::remove_if(m_presetWaiters.begin(), m_presetWaiters.end(),
                                         [&](const Waiter& w) { return w.conn == conn; }),
                          m_presetWaiters.end());
}

// Runs one login check on a thread of its own and leaves the result in m_checkResults for
// TimersLocked. The arguments are copied into the lambda because the connection may be gone before
// the check ends.
void Transport::StartCheck(int conn, const std::string& addr, const std::string& user, const std::string& offered)
{
    // The check waits for the UI thread: never on this thread.
    auto done = std::make_shared<bool>(false);
    std::thread t([this, conn, addr, user, offered, done] {
        const int r = AskLoginCheck(user.c_str(), offered.c_str());
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_checkResults.push_back({conn, r, addr, user});
            *done = true;
        }
        // The check needs no lock after it has set the flag, so joining it below while m_mu is
        // held cannot deadlock.
        Wake();
    });
    m_checks.push_back({std::move(t), done});
    // Checks that are over are joined here, so they do not pile up.
    for (auto it = m_checks.begin(); it != m_checks.end();) {
        if (*it->done && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = m_checks.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles one frame of a peer. Cases that break go on to be posted to the window; cases that
// return are finished or were refused.
void Transport::ServerFrame(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    if (!AdmitServerFrameLocked(c, f, later))
        return;
    switch (f.kind) {
    case kLogin:
        PlatformLog(kLogError, "TS: peer %s logged in twice; connection closed", c.peerIp.c_str());
        c.ending = Ending::Lost;
        CloseLocked(c.id, "second login", later);
        return;
    case kVideoClose:
        // The live entry goes now, so no more media is queued for it while the close message is
        // still on its way to the program.
        EndLiveLocked(c, Rec<TsVideoRequest>(f));
        break;
    case kPresetListReq: {
        const auto req = Rec<TsNameRecord>(f);
        if (m_presetWaiters.size() < 1024)
            m_presetWaiters.push_back({c.id, std::string(req.szName), req.nChannel});
        break;
    }
    case kReplayStart:
    case kDloadStart:
    case kByDateStart:
        // A refused start has already been answered there and must not reach the program.
        if (!AdmitSessionLocked(c, f))
            return;
        break;
    case kReplayCtrl:
    case kReplaySeek:
    case kReplaySpeed:
    case kDloadStop:
        return ReplayControlLocked(c, f, later);
    case kByDateCtrl:
    case kByDateSeek:
    case kByDateSpeed:
        return ByDateControlLocked(c, f, later);
    default:
        break;
    }
    const int h = PostFrameLocked(c, f, later);
    if (f.kind == kReplayStart || f.kind == kDloadStart) {
        // PostFrameLocked has only put the message on the list, which runs after the lock is
        // released. The handle is therefore recorded before the program can answer it.
        m_starting.insert(h);
    } else if (f.kind == kByDateStart) {
        const auto req = Rec<TsReplayByDateRequest>(f);
        Session s;
        s.conn = c.id;
        s.name = std::string(req.szName);
        s.channel = req.nChannel;
        s.peer = req.nPeer;
        // By-date replays have no start answer that could open the session later, so it is opened
        // with the request.
        m_byDate[h] = s;
    }
}

// Decides whether a frame goes on to ServerFrame. False does not always mean a closed connection:
// a first login frame is taken here and also returns false.
bool Transport::AdmitServerFrameLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    if (!IsClientKind(f.kind)) {
        PlatformLog(kLogError, "TS: peer %s sent a %s frame a server does not take; connection closed", c.peerIp.c_str(),
                    KindName(f.kind));
        c.ending = Ending::Lost;
        CloseLocked(c.id, "frame of the wrong side", later);
        return false;
    }
    if (!c.accepted) {
        if (f.kind != kLogin || c.checking) {
            PlatformLog(kLogError, "TS: peer %s sent a %s frame before its login was accepted; connection closed",
                        c.peerIp.c_str(), KindName(f.kind));
            c.ending = Ending::Lost;
            CloseLocked(c.id, "frame before login", later);
            return false;
        }
        const LoginRecord login = Rec<LoginRecord>(f);
        // Set before the guard is asked, so a second frame sent before the verdict closes the
        // connection instead of starting another check.
        c.checking = true;
        // Upper case makes the guard count different spellings of one user name together.
        c.loginUser = UpperText(login.szUser, sizeof login.szUser);
        c.loginOffered = std::string("MD5:") + c.nonce + ":" + login.szResponse;
        AdmitLoginLocked(c);
        return false;
    }
    if (f.kind == kKeepAlive || f.kind == kLogin)
        return true;
    // A peer that asks faster than it is answered is not let pile up messages.
    std::size_t open = 0;
    for (const auto& [h, conn] : m_handles)
        open += conn == c.id;
    if (open < kMaxOpenRequests)
        return true;
    PlatformLog(kLogError, "TS: peer %s has %zu requests unanswered; connection closed", c.peerIp.c_str(), open);
    c.ending = Ending::Lost;
    CloseLocked(c.id, "too many requests", later);
    return false;
}

// Posts a frame to the window as the table for its kind says, and returns the handle the message
// carries. A kind without a message gives 0 and nothing is posted.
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
    }
    Post(later, d.message, f.payload.empty() ? nullptr : NewPayloadRecord(f), handle);
    return handle;
}

void Transport::EndLiveLocked(Conn& c, const TsVideoRequest& req)
{
    // Removes the first entry that matches in peer, stream type, channel and name. If the same
    // video was opened twice, one request closes one of them.
    for (auto it = m_live.begin(); it != m_live.end(); ++it) {
        const TsVideoRequest& r = it->second.req;
        if (it->second.conn == c.id && r.nStreamType == req.nStreamType && r.nChannel == req.nChannel &&
            SameName(req.szName, r.szName)) {
            m_live.erase(it);
            return;
        }
    }
}

void Transport::ReplayControlLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    // Finds the peer's own session that a control names and passes the control on with that
    // session's handle. Downloads are matched by path alone, replays also by both values.
    const auto ctl = Rec<TsReplayControl>(f);
    std::map<int, Session>& map = f.kind == kDloadStop ? m_dloads : m_replays;
    int handle = 0;
    for (auto& [h, s] : map)
        if (s.conn == c.id && s.path == ctl.szPath &&
            (f.kind == kDloadStop || (s.a == ctl.nValueA && s.b == ctl.nValueB))) {
            handle = h;
            break;
        }
    if (!handle) {
        PlatformLog(kLogCritical, "TS: peer %s: %s of \"%s\" names no session; ignored", c.peerIp.c_str(), KindName(f.kind),
                    ctl.szPath);
        return;
    }
    if (f.kind == kDloadStop || (f.kind == kReplayCtrl && ctl.nValue == 5))
        map.erase(handle); // stopped by its peer: nothing to end when the peer goes
    Post(later, DeliveryOf(f.kind).message, NewPayloadRecord(f), handle);
}

void Transport::ByDateControlLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    // By-date sessions have no path, so the peer, the channel and the name together pick the
    // session.
    const auto ctl = Rec<TsReplayByDateControl>(f);
    int handle = 0;
    for (auto& [h, s] : m_byDate)
        if (s.conn == c.id && s.channel == ctl.nChannel && SameName(ctl.szName, s.name)) {
            handle = h;
            break;
        }
    if (!handle) {
        PlatformLog(kLogCritical, "TS: peer %s: %s of \"%s\" names no session; ignored", c.peerIp.c_str(), KindName(f.kind),
                    ctl.szName);
        return;
    }
    if (f.kind == kByDateCtrl && ctl.nValue == 5)
        m_byDate.erase(handle);
    Post(later, DeliveryOf(f.kind).message, NewPayloadRecord(f), handle);
}

void Transport::ClientFrame(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    if (!IsServerTurnKind(f.kind)) {
        PlatformLog(kLogError, "TS: server %s sent a %s frame out of turn; connection closed", c.peerIp.c_str(),
                    KindName(f.kind));
        CloseLocked(c.id, "frame out of turn", later);
        return;
    }
    if (m_tap) {
        // The tap is called later without the lock and may be replaced by then, so the function
        // and the frame are both copied. It is put on the list before the frame's own message and
        // so runs first.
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
        return Post(later, WM_TS_VIDEO_RSP, NewCopy<TsVideoAnswer>(p + offsetof(VideoRspHead, answer)), 0);
    case kChannelState:
        return Post(later, WM_TS_CHANNEL_STATE, NewCopy<TsNameRecord>(p), Rec<ChannelStateRecord>(f).nState);
    case kAlarm: {
        auto* name = NewCopy<TsNameRecord>(p);
        auto* alarm = NewCopy<_ALARM_INFO>(p + sizeof(TsNameRecord));
        // This message carries two records, the name and the alarm, one in each parameter, so Post
        // with its single record does not serve.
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
    default:
        PostFrameLocked(c, f, later);
        return;
    }
}

// Splits a media frame into its head and data and defers the callback. The data is copied because
// the frame is reused for the next one before the list runs.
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
            // Passes the position after this block, not its start: an offset of 4096 with 1024
            // bytes is reported as 5120 of llSize.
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

namespace qelm::ts {

// Checks an offered login against the stored digest. It accepts the form with a nonce that the
// transport builds, or the digest itself in either letter case. A null argument never matches.
bool LoginDigestMatches(const char* szOffered, const char* szDigest)
{
    if (!szOffered || !szDigest)
        return false;
    const std::string offered = szOffered;
    auto upper = [](std::string s) {
        for (char& ch : s)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    if (offered.rfind("MD5:", 0) == 0) {
        // The search starts behind the prefix. For "MD5:ab12:9f" the second colon is at 8, so the
        // nonce is the 4 characters from 4 on and the response becomes "9F".
        const std::size_t colon = offered.find(':', 4);
        // Text with the prefix but no second colon fails here and is not compared as a plain
        // digest.
        if (colon == std::string::npos)
            return false;
        const std::string nonce = offered.substr(4, colon - 4);
        const std::string response = upper(offered.substr(colon + 1));
        // The response is computed anew from the nonce and the stored digest. Only the offered one
        // is put in upper case, so LoginResponse must return upper case for a match.
        return !nonce.empty() && response == net::LoginResponse(nonce, szDigest);
    }
    return upper(offered) == upper(szDigest);
}

} // namespace qelm::ts
