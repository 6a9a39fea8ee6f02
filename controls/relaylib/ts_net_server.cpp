// The transport's server half: listening, accepting, the log-in of a
// served peer (nonce, guard, check on a thread of its own), each peer's
// requests (ServerFrame) and the answers, media and notices that go back to
// it, with the live, replay, by-date and download sessions they open. The
// poll loop that drives it is in ts_net_poll.cpp.
#include "controls/relaylib/ts_net_poll.h"

#include "platform/fixed_field.h"
#include "platform/logsink.h"
#include "platform/message.h"
#include "platform/netguard.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace qelm::ts::net {

namespace {

std::string UpperText(const char* p, std::size_t max)
{
    std::string s(p, strnlen(p, max));
    for (char& ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Backlog of the listening socket. The pool of waiting peers is kept by the
// thread, which sees their addresses; the kernel only queues connections
// until the thread takes them. Past its queue the kernel drops a new
// handshake, whoever it comes from (the peer tries again 1 s later, then 2 s
// after that): it is as deep as the kernel allows (net.core.somaxconn), so
// a crowd of guessers waiting there never shuts a user's login out.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kAcceptsPerPass = 8;

bool SameName(const char* a, const std::string& b)
{
    return std::string(a, strnlen(a, kTsNameSize)) == b;
}

// A close names its stream by camera, stream type and channel.
bool SameStream(const TsVideoRequest& a, const TsVideoRequest& b)
{
    return a.nStreamType == b.nStreamType && a.nChannel == b.nChannel && SameName(a.szName, b.szName);
}

std::vector<char> NameFrame(uint16_t kind, const char* name, int channel, const void* tail, std::size_t tailSize)
{
    TsNameRecord rec{};
    qelm::CopyZeroFilled(rec.szName, sizeof rec.szName, name);
    rec.nChannel = channel;
    return Encode(kind, &rec, sizeof rec, tail, tailSize);
}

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

// --- the program's side: start, stop, and the answers, media and notices of the TS_ calls --------

bool Transport::Start(const char* addr, int port, int channels, int users, std::string* why)
{
    auto fail = [&](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    in_addr ip{};
    if (!addr || inet_pton(AF_INET, addr, &ip) != 1)
        return fail("not an IPv4 address");
    if (port < 0 || port > 65535 || channels <= 0 || users <= 0)
        return fail("port, channel or user count out of range");
    if (LoopbackOnly() && (ntohl(ip.s_addr) >> 24) != 127)
        return fail("only 127.0.0.0/8 in loopback mode");
    std::optional<LoginGuard> guard = GuardToStartWith();
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_listen >= 0)
        return fail("already serving");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = ip;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kListenBacklog) != 0) {
        const std::string e = std::strerror(errno);
        close(fd);
        return fail(e);
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    SetNonBlocking(fd);
    m_listen = fd;
    m_boundPort = ntohs(sa.sin_port);
    m_channels = channels;
    m_users = users;
    ++m_serverGen;
    TakeGuardLocked(std::move(guard));
    EnsureThreadLocked();
    Wake();
    return true;
}

bool Transport::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_listen < 0)
            return false;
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
            if (m_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return !m_stopServer; }))
                break;
        }
        ProcessSentMessages();
    }
    JoinChecks();
    JoinGuardWriter();
    std::optional<GuardState> guard;
    uint64_t changes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        guard = GuardSnapshotLocked(true);
        changes = m_guard.Changes();
    }
    if (guard)
        WriteGuardFile(*guard, changes);
    return true;
}

void Transport::StopServerLocked(std::vector<std::function<void()>>& later)
{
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
    {
        std::lock_guard<std::mutex> feed(m_feedMu);
        m_live.clear();
        m_handed.clear();
        m_backlog.clear();
    }
    m_handles.clear();
    m_asked.clear();
    m_starting.clear();
    m_presetWaiters.clear();
    m_stopServer = false;
}

void Transport::JoinChecks()
{
    std::vector<Check> checks;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        checks.swap(m_checks);
    }
    for (Check& c : checks) {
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

int Transport::OneShotHandleLocked()
{
    const int h = m_nextHandle++;
    if (m_nextHandle <= 0)
        m_nextHandle = 1;
    return h;
}

int Transport::NewHandleLocked(int conn)
{
    const int h = m_nextHandle++;
    if (m_nextHandle <= 0)
        m_nextHandle = 1;
    m_handles[h] = conn;
    return h;
}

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
    if (count < 0 || (count > 0 && !items))
        return false;
    // A list past the frame limit would close the peer's connection: it is cut, logged.
    const int fits = int((kMaxPayload - sizeof(DevListHead)) / sizeof(RelayDevRecord));
    if (count > fits) {
        PLATFORM_LOG(kLogError, "device list of %d entries cut to %d to fit one frame", count, fits);
        count = fits;
    }
    DevListHead head{result, count};
    std::lock_guard<std::mutex> lock(m_mu);
    QueueToHandleLocked(handle, Encode(kDevList, &head, sizeof head, items, std::size_t(count) * sizeof *items),
                        true);
    return true;
}

void Transport::ReportDeviceState(const char* name, int channel, int state)
{
    const int32_t s = state;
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
    a.text[sizeof a.text - 1] = 0;
    const std::vector<char> f = NameFrame(kAlarm, name, channel, &a, sizeof a);
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& [id, c] : m_conns)
        if (c->server && c->accepted)
            QueueLocked(*c, f);
    Wake();
}

int Transport::NewLiveLocked()
{
    const int live = m_nextLive++;
    if (m_nextLive <= 0)
        m_nextLive = 1;
    return live;
}

int Transport::RspDeviceVideo(int result, const char* name, int streamType, int channel, int peer, int handle,
                              const VideoParam* video, const AudioParam* audio)
{
    VideoRspHead head{};
    head.nResult = result;
    qelm::CopyZeroFilled(head.answer.szName, kTsNameSize, name);
    head.answer.nStreamType = streamType;
    head.answer.nChannel = channel;
    if (video) {
        head.nFlags |= 1;
        head.answer.video = *video;
    }
    if (audio) {
        head.nFlags |= 2;
        head.answer.audio = *audio;
    }
    Live l;
    qelm::CopyZeroFilled(l.req.szName, kTsNameSize, name);
    l.req.nStreamType = streamType;
    l.req.nChannel = channel;
    l.req.nPeer = peer;
    std::vector<std::function<void()>> later;
    int live = 0;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto h = m_handles.find(handle);
        l.conn = h != m_handles.end() ? h->second : 0;
        m_asked.erase(handle);
        if (result == 0 && (video || audio)) {
            std::lock_guard<std::mutex> feed(m_feedMu);
            int open = 0;
            for (auto& [id, o] : m_live)
                open += o.conn != 0;
            if (l.conn && open >= m_channels) {
                // The program took the request for open: it hears of its
                // end as of one closed before the answer.
                auto c = m_conns.find(l.conn);
                PLATFORM_LOG_REPEATED(PeerLineKey(c != m_conns.end() ? c->second->peerIp : "", "channels"), kLogCritical,
                                      "live video of \"%s\" refused: %d channels relayed already", head.answer.szName,
                                      open);
                head.nResult = 1;
                Post(later, WM_TS_VIDEO_REQ_END, NewCopy<TsVideoRequest>(&l.req), handle);
            } else {
                live = NewLiveLocked();
                m_live[live] = l;
            }
        }
        QueueToHandleLocked(handle, EncodeRecord(kVideoRsp, head), true);
    }
    for (auto& f : later)
        f();
    return live;
}

bool Transport::ReportAVData(int live, const char* name, int streamType, int channel, int kind, const char* data,
                             int len, const TsFrameInfo* info)
{
    std::lock_guard<std::mutex> lock(m_feedMu);
    auto it = m_live.find(live);
    if (it == m_live.end())
        return false;
    Live& l = it->second;
    if (!l.conn || !data || len < 0 || std::size_t(len) > kMaxPayload - sizeof(AvHead))
        return true;
    const std::size_t size = sizeof(AvHead) + std::size_t(len);
    std::size_t& backlog = m_backlog[l.conn];
    const bool key = info && info->nKeyFrame;
    // Never wait for a slow peer: past the limit video is dropped up to the
    // next key frame that fits, so the peer's decoder starts clean again.
    const bool fits = backlog + size <= m_opt.queueLimit;
    if (kind == 0) {
        if (!fits || (l.dropping && !key)) {
            if (!l.dropping)
                PLATFORM_LOG_REPEATED(PeerLineKey(std::to_string(l.conn), "slow"), kLogCritical,
                                      "peer %d is slow: live video of \"%s\" dropped to the next key frame", l.conn,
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
    backlog += size;
    m_handed.push_back({l.conn, Encode(kAvData, &head, sizeof head, data, std::size_t(len))});
    // Under the feed lock: a live session that exists keeps the wake-up pipe open.
    Wake();
    return true;
}

bool Transport::CloseDeviceVideo(int live)
{
    std::lock_guard<std::mutex> lock(m_feedMu);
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
    const std::size_t len = text ? std::min(std::strlen(text), kMaxPayload - kSearchEndFixed - 1) : 0;
    std::string t = text ? std::string(text, len) : std::string();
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
    std::memcpy(head.fixed, &ans, kByDateAnswerFixed);
    head.nResult = result;
    bool sound = map != nullptr;
    for (std::size_t i = 0; sound && i < kTsMinuteMapSize; ++i)
        sound = map[i] == 'A' || map[i] == 'B' || map[i] == 'C';
    if (map && !sound)
        PLATFORM_LOG(kLogError, "by-date answer of \"%s\": the minute map has other letters; sent without it",
                     ans.szName);
    head.nMapSize = sound ? int32_t(kTsMinuteMapSize) : 0;
    std::lock_guard<std::mutex> lock(m_mu);
    QueueToHandleLocked(handle, Encode(kSearchByDateRsp, &head, sizeof head, sound ? map : nullptr,
                                       sound ? kTsMinuteMapSize : 0),
                        true);
}

// A started replay or download: its media and end go to the asking peer.
void Transport::OpenPathSessionLocked(std::map<int, Session>& sessions, int handle, const TsReplayKey& key,
                                      const char* path, int peer)
{
    auto h = m_handles.find(handle);
    if (h == m_handles.end())
        return;
    Session s;
    s.conn = h->second;
    s.a = key.nValueA;
    s.b = key.nValueB;
    s.name = key.szName;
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
    QueueWaiting(handle, EncodeRecord(kind, rec), nullptr);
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
    m_starting.erase(handle);
    if (result == 0)
        OpenPathSessionLocked(m_replays, handle, ans.key, ans.szPath, req ? req->nPeer : 0);
    QueueToHandleLocked(handle, EncodeRecord(kReplayStartRsp, ans), result != 0);
}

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
        auto h = m_handles.find(handle);
        if (h == m_handles.end())
            return false;
        if (sessions && !sessions->count(handle))
            return false; // stopped by its peer: the rest of its media goes nowhere
        auto c = m_conns.find(h->second);
        if (c == m_conns.end() || c->second->fd < 0)
            return false;
        Conn& conn = *c->second;
        if (!session || conn.queued + frame.size() <= m_opt.queueLimit || conn.queued == 0) {
            QueueLocked(conn, std::move(frame));
            Wake();
            return true;
        }
        if (MsSince(start) > kStallMs) {
            std::vector<std::function<void()>> later;
            conn.ending = Ending::Lost;
            PLATFORM_LOG_REPEATED(PeerLineKey(conn.peerIp, "stalled"), kLogCritical, "peer %s took nothing for %d ms; closed",
                                  conn.peerIp.c_str(), kStallMs);
            CloseLocked(conn.id, "the peer does not read", later);
            lock.unlock();
            for (auto& f : later)
                f();
            return false;
        }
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
    if (len < 0 || (len > 0 && !data) || std::size_t(len) > kMaxPayload - sizeof(DloadDataHead))
        return;
    DloadDataHead head{};
    head.key = ReplayKey(req, a, b);
    head.nType = type;
    head.llOffset = offset;
    head.llSize = size;
    qelm::CopyZeroFilled(head.szPath, kTsPathSize, path);
    QueueWaiting(handle, Encode(kDloadData, &head, sizeof head, data, std::size_t(len)), &m_dloads);
}

void Transport::NotifyDloadStop(int handle, const TsReplayRequest* req, int a, int b, const char* path)
{
    EndPathSession(kDloadEnd, m_dloads, handle, req, a, b, path);
}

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
        if (it->channel == channel && it->name == rec.szName) {
            auto c = m_conns.find(it->conn);
            if (c != m_conns.end() && QueueLocked(*c->second, f))
                sent = 1;
            it = m_presetWaiters.erase(it);
        } else {
            ++it;
        }
    }
    Wake();
    return sent;
}

// --- the poll thread's side: accepts, logins and the peers' requests -----------------------------

// Login checks answered on their threads.
void Transport::AnswerLoginChecksLocked()
{
    while (!m_checkResults.empty()) {
        const CheckResult r = m_checkResults.front();
        m_checkResults.pop_front();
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
        ResultRecord res{r.result == 0 && accepted < m_users ? 0 : 1};
        if (r.result == 0 && res.nResult)
            PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "users"), kLogCritical,
                                  "peer %s refused: %d users logged in already", c.peerIp.c_str(), accepted);
        QueueLocked(c, EncodeRecord(kLoginResult, res));
        if (res.nResult == 0) {
            c.accepted = true;
            // Its silence counts from the answer: until then the peer waited
            // for us (a held login may wait longer than a silent peer may).
            c.lastRecv = Clock::now();
            c.reader.SetLimit(kMaxPayload);
            PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "logged in"), kLogAlert, "peer %s logged in", c.peerIp.c_str());
        } else {
            c.closeAfterFlush = true;
        }
    }
}

void Transport::LogTalliesLocked()
{
    m_lastTally = Clock::now();
    SourceTally all = m_guard.TakeTallies();
    all.Add(m_tally);
    m_tally = {};
    for (const std::string& line : all.TakeLines(kTallyLines, m_opt.tallyMs / 1000))
        PLATFORM_LOG(kLogCritical, "%s", line.c_str());
}

void Transport::AdmitLoginLocked(Conn& c)
{
    const LoginGuard::Decision d = m_guard.Ask(c.peerIp, c.loginUser, NowMs());
    c.held = d.verdict == LoginGuard::Verdict::Wait;
    if (c.held) {
        c.heldUntil = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, d.untilMs - NowMs()));
    } else if (d.verdict == LoginGuard::Verdict::Refuse) {
        QueueLocked(c, EncodeRecord(kLoginResult, ResultRecord{1}));
        c.closeAfterFlush = true;
    } else {
        StartCheck(c.id, c.peerIp, c.loginUser, c.loginOffered);
    }
    Wake();
}

std::map<std::string, Transport::RoomSource> Transport::WaitingRoomLocked(int64_t nowMs, int* idle, int* logins)
{
    std::map<std::string, RoomSource> sources;
    *idle = *logins = 0;
    for (auto& [id, c] : m_conns) { // ids grow: the first seen is the oldest
        if (!c->server || c->accepted || c->fd < 0 || c->closeAfterFlush)
            continue;
        RoomSource& s = sources[c->peerIp];
        ++s.waiting;
        if (!c->checking) {
            ++*idle;
            if (!s.idle)
                s.idle = c.get();
        } else {
            ++*logins;
            // A check that runs is left to it, and a held login in good
            // standing goes only when all wait so.
            if (!s.doubted && c->held && !m_guard.GoodStanding(c->peerIp, c->loginUser, nowMs))
                s.doubted = c.get();
        }
    }
    return sources;
}

void Transport::DropWaitingLocked(Conn& c, const char* why, std::vector<std::function<void()>>& later)
{
    ++m_tally.Of(c.peerIp).dropped;
    c.ending = Ending::Lost;
    CloseLocked(c.id, why, later);
}

void Transport::MakeIdleRoomLocked(const std::string& addr, std::vector<std::function<void()>>& later)
{
    // A newcomer has sent nothing yet, as the idle ones: it is let in, and
    // to keep the room's size one that has had its time gives way. Idle
    // connections never take a login's place, nor logins theirs: a flood of
    // idle ones costs a login no more than its own round trip, and a flood
    // of logins leaves a client slow to send its own its place.
    const int64_t now = NowMs();
    bool ownChecked = false; // the address's places
    for (;;) {
        int idle = 0, logins = 0;
        std::map<std::string, RoomSource> sources = WaitingRoomLocked(now, &idle, &logins);
        const RoomSource& own = sources[addr];
        Conn* drop = nullptr;
        if (!ownChecked && own.waiting >= m_opt.maxPendingPerAddress)
            drop = own.idle ? own.idle : own.doubted;
        if (!drop) {
            ownChecked = true;
            if (idle >= m_opt.maxIdle)
                drop = MostCrowdedIdle(sources);
        }
        if (!drop)
            return;
        // A login that came after this pass's poll is not idle: it is read
        // and takes its way, and the room is looked at again.
        if (!drop->checking) {
            ReadConn(*drop, later);
            if (drop->fd < 0 || drop->checking)
                continue;
        }
        DropWaitingLocked(*drop, "dropped for a newer connection", later);
        if (ownChecked)
            return;
        ownChecked = true;
    }
}

Transport::Conn* Transport::MostCrowdedIdle(const std::map<std::string, RoomSource>& sources)
{
    // A source a login went in from last; then the one with the most
    // waiting; between equals, one the guard doubts, then the oldest. A
    // good client's login comes a round trip after its nonce, or in pieces:
    // amid a flood from sources that each hold one connection at a time, it
    // is the oldest of equals while it sends it, and a flood of R a second
    // leaves the oldest with no login on record maxIdle / R seconds.
    Conn* drop = nullptr;
    std::tuple<bool, int, bool, int> worst{};
    for (auto& [a, s] : sources) {
        if (!s.idle)
            continue;
        const std::tuple<bool, int, bool, int> score{!s.idle->recorded, s.waiting, s.idle->doubted, -s.idle->id};
        if (!drop || score > worst) {
            worst = score;
            drop = s.idle;
        }
    }
    return drop;
}

bool Transport::MakeLoginRoomLocked(const Conn& c, std::vector<std::function<void()>>& later)
{
    const int64_t now = NowMs();
    int idle = 0, logins = 0;
    const std::map<std::string, RoomSource> sources = WaitingRoomLocked(now, &idle, &logins);
    if (logins < m_opt.maxPending)
        return true;
    // From a source the guard doubts before any in good standing, then the
    // one with the most waiting and the most held against it; between
    // equals, the oldest login.
    Conn* drop = nullptr;
    std::tuple<bool, int, int> worst{};
    for (auto& [a, s] : sources) {
        if (!s.doubted)
            continue;
        const int penalty = m_guard.Penalty(a, now);
        const std::tuple<bool, int, int> score{penalty >= LoginGuard::kDoubted, s.waiting + penalty, -s.doubted->id};
        if (!drop || score > worst) {
            worst = score;
            drop = s.doubted;
        }
    }
    // One in good standing never gives way to a new login the guard
    // doubts, whatever their count: the new one goes.
    if ((!drop || !std::get<0>(worst)) && m_guard.Penalty(c.peerIp, now) >= LoginGuard::kDoubted)
        return false;
    // All in good standing: the last in line gives way, so those that
    // waited longer keep their places (and the room its size).
    if (!drop)
        drop = LastInLineLocked(now);
    if (drop)
        DropWaitingLocked(*drop, "dropped for a newer login", later);
    return true;
}

Transport::Conn* Transport::LastInLineLocked(int64_t nowMs)
{
    Conn* last = nullptr;
    LoginGuard::Place worst{};
    for (auto& [id, c] : m_conns) {
        if (!c->server || c->accepted || c->fd < 0 || c->closeAfterFlush || !c->held)
            continue;
        const LoginGuard::Place p = m_guard.InLine(c->peerIp, c->loginUser, nowMs);
        if (!last || !(p < worst)) {
            last = c.get();
            worst = p;
        }
    }
    return last;
}

bool Transport::AdmitSessionLocked(Conn& c, const Frame& f)
{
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
    ++m_tally.Of(c.peerIp).sessions;
    // Refused as a start the program cannot serve is answered.
    if (f.kind == kByDateStart) {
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
        // places, and past the room's size the most crowded source gives
        // way; whoever the newcomer is, its login reaches the guard.
        MakeIdleRoomLocked(SockAddrText(sa), later);
        SetNonBlocking(fd);
        auto c = std::make_unique<Conn>();
        c->id = m_nextConn++;
        c->fd = fd;
        c->server = true;
        c->peerIp = SockAddrText(sa);
        c->doubted = m_guard.Penalty(c->peerIp, NowMs()) >= LoginGuard::kDoubted;
        c->recorded = !c->doubted && m_guard.LoggedInFrom(c->peerIp);
        c->nonce = NewNonce();
        c->reader.SetLimit(sizeof(LoginRecord)); // nothing larger before the login
        NonceRecord n{};
        qelm::CopyZeroFilled(n.szNonce, sizeof n.szNonce, c->nonce.c_str());
        QueueLocked(*c, EncodeRecord(kNonce, n));
        m_conns[c->id] = std::move(c);
    }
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
    {
        std::lock_guard<std::mutex> feed(m_feedMu);
        endEach(m_live,
                [&](const Live& l, int live) { Post(later, WM_TS_VIDEO_CLOSE, NewCopy<TsVideoRequest>(&l.req), live); });
    }
    auto stopControl = [&](UINT msg) {
        return [&later, msg](const Session& s, int handle) {
            auto* rec = NewRecord<TsReplayControl>();
            qelm::CopyZeroFilled(rec->szName, kTsNameSize, s.name.c_str());
            rec->nValueA = s.a;
            rec->nValueB = s.b;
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
    // Its unanswered video requests end now, as its close would end them.
    for (auto it = m_asked.begin(); it != m_asked.end();) {
        if (it->second.conn == conn) {
            Post(later, WM_TS_VIDEO_REQ_END, NewCopy<TsVideoRequest>(&it->second.req), it->first);
            it = m_asked.erase(it);
        } else {
            ++it;
        }
    }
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

void Transport::ServerFrame(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    if (!AdmitServerFrameLocked(c, f, later))
        return;
    switch (f.kind) {
    case kLogin:
        PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "twice"), kLogError, "peer %s logged in twice; connection closed",
                              c.peerIp.c_str());
        c.ending = Ending::Lost;
        CloseLocked(c.id, "second login", later);
        return;
    case kVideoClose:
        return EndLiveLocked(c, Rec<TsVideoRequest>(f), later);
    case kPresetListReq: {
        const auto req = Rec<TsNameRecord>(f);
        if (m_presetWaiters.size() < 1024)
            m_presetWaiters.push_back({c.id, std::string(req.szName), req.nChannel});
        break;
    }
    case kReplayStart:
    case kDloadStart:
    case kByDateStart:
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
        m_starting.insert(h);
    } else if (f.kind == kVideoReq) {
        m_asked[h] = Asked{c.id, Rec<TsVideoRequest>(f)};
    } else if (f.kind == kByDateStart) {
        const auto req = Rec<TsReplayByDateRequest>(f);
        Session s;
        s.conn = c.id;
        s.name = std::string(req.szName);
        s.channel = req.nChannel;
        s.peer = req.nPeer;
        m_byDate[h] = s;
    }
}

bool Transport::AdmitServerFrameLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    if (!IsClientKind(f.kind)) {
        PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "wrong side"), kLogError,
                              "peer %s sent a %s frame a server does not take; connection closed", c.peerIp.c_str(),
                              KindName(f.kind));
        c.ending = Ending::Lost;
        CloseLocked(c.id, "frame of the wrong side", later);
        return false;
    }
    if (!c.accepted) {
        if (f.kind != kLogin || c.checking) {
            PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "before login"), kLogError,
                                  "peer %s sent a %s frame before its login was accepted; connection closed",
                                  c.peerIp.c_str(), KindName(f.kind));
            c.ending = Ending::Lost;
            CloseLocked(c.id, "frame before login", later);
            return false;
        }
        const LoginRecord login = Rec<LoginRecord>(f);
        c.loginUser = UpperText(login.szUser, sizeof login.szUser);
        c.loginOffered = std::string("MD5:") + c.nonce + ":" + login.szResponse;
        if (!MakeLoginRoomLocked(c, later)) {
            DropWaitingLocked(c, "no room among the waiting logins", later);
            return false;
        }
        c.checking = true;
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
    PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, "unanswered"), kLogError,
                          "peer %s has %zu requests unanswered; connection closed", c.peerIp.c_str(), open);
    c.ending = Ending::Lost;
    CloseLocked(c.id, "too many requests", later);
    return false;
}

void Transport::EndLiveLocked(Conn& c, const TsVideoRequest& req, std::vector<std::function<void()>>& later)
{
    // The program hears which live stream ends, by its handle: another
    // peer's stream of the same camera goes on. Before the answer there is
    // no stream yet: the program hears at once that the request ended, by
    // its request handle, whether or not an answer ever comes; the request
    // gets no answer (the peer takes answers by camera, and would take it
    // for a later request of the same one). A close of a stream this peer
    // neither has nor asked for ends nothing.
    {
        std::lock_guard<std::mutex> feed(m_feedMu);
        for (auto it = m_live.begin(); it != m_live.end(); ++it) {
            if (it->second.conn == c.id && SameStream(req, it->second.req)) {
                Post(later, WM_TS_VIDEO_CLOSE, NewCopy<TsVideoRequest>(&it->second.req), it->first);
                m_live.erase(it);
                return;
            }
        }
    }
    for (auto it = m_asked.begin(); it != m_asked.end(); ++it) // the oldest request first
        if (it->second.conn == c.id && SameStream(req, it->second.req)) {
            Post(later, WM_TS_VIDEO_REQ_END, NewCopy<TsVideoRequest>(&it->second.req), it->first);
            m_handles.erase(it->first);
            m_asked.erase(it);
            return;
        }
}

void Transport::ReplayControlLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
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
        PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, KindName(f.kind)), kLogCritical,
                              "peer %s: %s of \"%s\" names no session; ignored", c.peerIp.c_str(), KindName(f.kind),
                              ctl.szPath);
        return;
    }
    if (f.kind == kDloadStop || (f.kind == kReplayCtrl && ctl.nValue == 5))
        map.erase(handle); // stopped by its peer: nothing to end when the peer goes
    Post(later, DeliveryOf(f.kind).message, NewPayloadRecord(f), handle);
}

void Transport::ByDateControlLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later)
{
    const auto ctl = Rec<TsReplayByDateControl>(f);
    int handle = 0;
    for (auto& [h, s] : m_byDate)
        if (s.conn == c.id && s.channel == ctl.nChannel && SameName(ctl.szName, s.name)) {
            handle = h;
            break;
        }
    if (!handle) {
        PLATFORM_LOG_REPEATED(PeerLineKey(c.peerIp, KindName(f.kind)), kLogCritical,
                              "peer %s: %s of \"%s\" names no session; ignored", c.peerIp.c_str(), KindName(f.kind),
                              ctl.szName);
        return;
    }
    if (f.kind == kByDateCtrl && ctl.nValue == 5)
        m_byDate.erase(handle);
    Post(later, DeliveryOf(f.kind).message, NewPayloadRecord(f), handle);
}

} // namespace qelm::ts::net

namespace qelm::ts {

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
        const std::size_t colon = offered.find(':', 4);
        if (colon == std::string::npos)
            return false;
        const std::string nonce = offered.substr(4, colon - 4);
        const std::string response = upper(offered.substr(colon + 1));
        return !nonce.empty() && response == net::LoginResponse(nonce, szDigest);
    }
    return upper(offered) == upper(szDigest);
}

} // namespace qelm::ts
