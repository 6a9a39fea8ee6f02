// Both halves of the relay library's transport. The server half listens,
// checks logins and turns peers' requests into window messages; the client
// half logs in to parent servers and turns their answers into window
// messages and media callbacks. The TS_ calls use one default instance; a
// test makes two and links them over 127.0.0.1. The code: the poll loop in
// ts_net_poll.cpp, the halves in ts_net_server.cpp and ts_net_client.cpp.
#pragma once

#include "controls/relaylib/ts_login_guard.h"
#include "controls/relaylib/ts_net.h"
#include "controls/relaylib/ts_source_tally.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qelm::ts::net {

class Transport {
public:
    struct Options {
        int loginTimeoutMs = 2000;    // a peer has this long to answer the nonce, from its leaving
        int keepAliveMs = 3000;       // a frame at least this often
        int deadAfterMs = 12000;      // silence after which a peer is lost
        int loginWaitMs = 5000;       // TS_Login's wait
        // Bytes waiting per connection: past it live video is dropped and
        // recorded media waits; past twice it the peer is closed.
        std::size_t queueLimit = 8u << 20;
        int stallMs = 10000;          // a queue that does not move for this long closes its peer
        int maxIdle = 64;             // connections that have sent no login yet, all addresses
        int maxPending = 64;          // logins waiting for the guard or their check, all addresses
        int maxPendingPerAddress = 4; // connections not yet logged in from one source address
        int maxSessionsPerPeer = 8;   // replays, by-date replays and downloads of one peer
        int maxSessions = 32;         // the same of all peers
        int tallyMs = 10000;          // refusals are logged once per this with a count (kTallyLines)
        LoginGuard::Rules guard;
        // Where the guard's knowledge outlives the process ("": it does not):
        // read at the first start, written after a change at most once per
        // guardSaveMs and at each stop. The default instance keeps it in
        // the data folder.
        std::string guardFile;
        int guardSaveMs = 10000;
        // Tests: run on the poll thread, under the connection lock, once a
        // pass after its accepts, reads and writes.
        std::function<void()> duringPass;
    };

    Transport();
    explicit Transport(Options options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    static Transport& Default();

    // Ends the server, every login and the thread.
    void Shutdown();

    // --- server half ---
    bool Start(const char* addr, int port, int channels, int users, std::string* why);
    bool Stop();
    bool Modify(int channels, int users);
    bool Serving() const;
    int BoundPort() const;
    int AcceptedPeers() const;

    bool RspDeviceList(int result, int handle, const RelayDevRecord* items, int count);
    void ReportDeviceState(const char* name, int channel, int state);
    void NotifyUpdateDeviceList();
    void ReportAlarmInfo(const char* name, int channel, const _ALARM_INFO* alarm);
    // Answers a video request; the live handle frames go with (0 when none
    // opens). Every request that opens no stream the program thought open
    // ends at the program with WM_TS_VIDEO_REQ_END and its request handle:
    // closed by its peer, or its peer gone, before the answer (at once; the
    // request is never answered, and a late answer's handle feeds nobody
    // until the program closes it), or an accepted answer refused over the
    // channel count (its peer gets nResult 1).
    int RspDeviceVideo(int result, const char* name, int streamType, int channel, int peer, int handle,
                       const VideoParam* video, const AudioParam* audio);
    // True while the live session is open (sent or dropped by its queue).
    // Never waits for the poll thread: the frame is handed over under the
    // feed lock and queued on the peer's connection by the next pass.
    bool ReportAVData(int live, const char* name, int streamType, int channel, int kind, const char* data, int len,
                      const TsFrameInfo* info);
    bool CloseDeviceVideo(int live);
    void RspReplaySearch(int result, int handle, const TsSearchRequest* req, int media, int source, int count,
                         const char* text);
    void RspReplaySearchByDate(int result, int handle, const TsSearchByDateRequest* req, int channel,
                               const char* map);
    void RspReplayStart(int result, int handle, const TsReplayRequest* req, int a, int b, const VideoParam* video,
                        const AudioParam* audio, const char* path, int duration);
    void ReportReplayData(int handle, const TsReplayRequest* req, int a, int b, int kind, const char* data, int len,
                          const TsFrameInfo* info, const char* path);
    void NotifyReplayStop(int handle, const TsReplayRequest* req, int a, int b, const char* path);
    void ReportReplayDataByDate(int handle, const TsReplayByDateRequest* req, int channel, int kind,
                                const char* data, int len, const TsFrameInfo* info, const VideoParam* video,
                                const AudioParam* audio, int first, int duration, int fileStartSec);
    void NotifyReplayStopByDate(int handle, const TsReplayByDateRequest* req, int channel);
    void RspDloadStart(int result, int handle, const TsReplayRequest* req, int a, int b, int type, int64_t size,
                       const char* path);
    void ReportDloadData(int handle, const TsReplayRequest* req, int a, int b, int type, const char* data, int len,
                         int64_t offset, int64_t size, const char* path);
    void NotifyDloadStop(int handle, const TsReplayRequest* req, int a, int b, const char* path);
    int RspInvitePreset(const char* name, int channel, const char* text);

    // --- client half ---
    int Login(const char* addr, int port, const char* user, const char* digest);
    void Logout(int login);
    bool IsInner(int login);
    bool Connected(int login) const;
    // Sends a request frame on a login; false when the login is unknown.
    bool Send(int login, std::vector<char> frame);
    // Sees every frame a login receives (before it is delivered), on the
    // transport's thread; for the relay_peer tool.
    void SetClientTap(std::function<void(int login, const Frame& frame)> tap);
    // Bytes straight onto a login's socket (tests of hostile peers).
    bool SendRaw(int login, const std::string& bytes);

    // Source addresses with a tally line of their own each tally period
    // (those with the most events); all others share one line.
    static constexpr std::size_t kTallyLines = 16;

    // Frames of live video a connection's queue dropped (all connections).
    uint64_t DroppedVideo() const { return m_droppedVideo; }

private:
    struct Conn;
    struct Live {
        int conn = 0;
        TsVideoRequest req{};
        bool dropping = false;
    };
    // A video request the program has not answered yet, nor its peer closed.
    struct Asked {
        int conn = 0;
        TsVideoRequest req{};
    };
    struct Session {
        int conn = 0;
        int a = 0;
        int b = 0;
        std::string name;
        std::string path;
        int channel = 0;
        int peer = 0;
    };
    enum class Ending { None, Lost, Logout };

    // The poll loop and what both halves share (ts_net_poll.cpp).
    void EnsureThreadLocked();
    void Loop();
    void Wake();
    void TimersLocked(std::vector<std::function<void()>>& later);
    void ReadConn(Conn& c, std::vector<std::function<void()>>& later);
    // A served peer past its time to answer the nonce, with nothing unread.
    bool LoginLateLocked(Conn& c, std::vector<std::function<void()>>& later);
    bool WriteConn(Conn& c);
    void CloseLocked(int id, const char* why, std::vector<std::function<void()>>& later);
    bool QueueLocked(Conn& c, std::vector<char> frame);
    // Live media handed over since the last pass goes onto its connections.
    void QueueHandedLocked();
    // Each live peer's backlog as the feed's drop rule sees it: its queue
    // now plus what was handed over since.
    void RefreshBacklogLocked();
    // Hands the frame's record to the program as the wire's table says;
    // the handle given (0 for none).
    int PostFrameLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later);

    // The server half (ts_net_server.cpp).
    void AcceptLocked(std::vector<std::function<void()>>& later);
    void ServerFrame(Conn& c, const Frame& f, std::vector<std::function<void()>>& later);
    // The login, side and request-rate checks of a served peer's frame;
    // false when the frame was taken care of (or the connection closed).
    bool AdmitServerFrameLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later);
    // Ends the peer's live stream of that camera, or its unanswered request
    // of it when it has none yet.
    void EndLiveLocked(Conn& c, const TsVideoRequest& req, std::vector<std::function<void()>>& later);
    // The next live handle (under m_feedMu).
    int NewLiveLocked();
    void ReplayControlLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later);
    void ByDateControlLocked(Conn& c, const Frame& f, std::vector<std::function<void()>>& later);
    void EndSessionsLocked(int conn, std::vector<std::function<void()>>& later);
    bool QueueToHandleLocked(int handle, std::vector<char> frame, bool take);
    // Media of a session (in sessions) waits for room; notices (null) do not.
    bool QueueWaiting(int handle, std::vector<char> frame, const std::map<int, Session>* sessions);
    void OpenPathSessionLocked(std::map<int, Session>& sessions, int handle, const TsReplayKey& key, const char* path,
                               int peer);
    // Sends a replay's or download's end notice and forgets the session.
    void EndPathSession(uint16_t kind, std::map<int, Session>& sessions, int handle, const TsReplayRequest* req, int a,
                        int b, const char* path);
    int NewHandleLocked(int conn);
    int OneShotHandleLocked(); // a handle no answer needs
    static constexpr std::size_t kMaxOpenRequests = 512;
    void StartCheck(int conn, const std::string& addr, const std::string& user, const std::string& offered);
    // Answers the logins whose checks are over (accepted, or refused and closed after the answer).
    void AnswerLoginChecksLocked();
    // A login frame's way: checked now, held for the guard, or refused unchecked.
    void AdmitLoginLocked(Conn& c);
    // The waiting room, in two parts that never make room for each other:
    // connections that have sent no login yet, and logins waiting for the
    // guard or their check. Per source address: how many wait in both, its
    // oldest idle connection, and its oldest held login the guard doubts.
    struct RoomSource {
        int waiting = 0;
        Conn* idle = nullptr;
        Conn* doubted = nullptr;
    };
    std::map<std::string, RoomSource> WaitingRoomLocked(int64_t nowMs, int* idle, int* logins);
    // Room for a newcomer from addr, which always gets its place: past the
    // address's places its own oldest goes (an idle one first), past
    // maxIdle the idle one of the source with the most waiting (one a login
    // went in from last; between equals, one the guard doubts first); only
    // one that has sent nothing, unread, goes as idle.
    void MakeIdleRoomLocked(const std::string& addr, std::vector<std::function<void()>>& later);
    // The idle connection of the source with the most waiting, of those no
    // login went in from first (between equals, of a source the guard
    // doubts, then the oldest), or null.
    static Conn* MostCrowdedIdle(const std::map<std::string, RoomSource>& sources);
    // Room for c's login among the logins waiting; false when c is the one
    // to go (the guard doubts it and none of the others that may go).
    bool MakeLoginRoomLocked(const Conn& c, std::vector<std::function<void()>>& later);
    void DropWaitingLocked(Conn& c, const char* why, std::vector<std::function<void()>>& later);
    // The held login the guard puts last in line (between equals the newest), or null.
    Conn* LastInLineLocked(int64_t nowMs);
    // False (and the refusal answered) when a start would pass the session caps.
    bool AdmitSessionLocked(Conn& c, const Frame& f);
    void LogTalliesLocked();
    void StopServerLocked(std::vector<std::function<void()>>& later);
    void JoinChecks();

    // The guard's file (ts_net_guard_file.cpp). Before the first start
    // takes the lock, a guard is made with its tables (no failure allocates
    // them under the lock) and what the file kept; a snapshot taken under
    // the lock is written outside it.
    std::optional<LoginGuard> GuardToStartWith() const;
    void TakeGuardLocked(std::optional<LoginGuard> guard);
    // The snapshot to write, when one is due (or always): nullopt when none.
    std::optional<GuardState> GuardSnapshotLocked(bool always);
    void WriteGuardFile(const GuardState& state, uint64_t changes);
    // The poll thread never waits on the disk: a due snapshot is written on
    // a thread of its own, one at a time.
    void StartGuardWriteLocked(GuardState state);
    void JoinGuardWriter();

    // The client half (ts_net_client.cpp).
    void ClientFrame(Conn& c, const Frame& f, std::vector<std::function<void()>>& later);
    void MediaFrame(int login, const Frame& f, std::vector<std::function<void()>>& later);
    // A logged-in client connection joins the polled ones; its login id.
    int AddLoginConn(std::unique_ptr<Conn> conn, int fd);

    Options m_opt;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_thread;
    bool m_quit = false;
    int m_wake[2] = {-1, -1};
    static constexpr int kTimerPassMs = 200; // the timers run at least this often
    int m_timerWaitMs = kTimerPassMs;        // the next poll's wait: to the earliest held login

    // server
    int m_listen = -1;
    int m_boundPort = 0;
    int m_channels = 0;
    int m_users = 0;
    bool m_stopServer = false;
    uint64_t m_serverGen = 0;
    int m_nextHandle = 1;
    int m_nextLive = 1;
    std::map<int, int> m_handles;              // request handle -> connection
    std::map<int, Asked> m_asked;              // video request handle -> request, until answered or closed
    std::map<int, Session> m_replays, m_byDate, m_dloads; // request handle -> session
    struct Waiter {
        int conn;
        std::string name;
        int channel;
    };
    std::vector<Waiter> m_presetWaiters;
    struct Check {
        std::thread thread;
        std::shared_ptr<bool> done;
    };
    std::vector<Check> m_checks;
    struct CheckResult {
        int conn;
        int result;
        std::string addr;
        std::string user;
    };
    std::deque<CheckResult> m_checkResults;
    std::set<int> m_starting; // replay and download starts not answered yet
    LoginGuard m_guard;
    std::atomic<bool> m_guardTaken{false}; // the file was read (once a transport)
    uint64_t m_guardSnapshot = 0;     // the guard's changes at the last snapshot
    std::chrono::steady_clock::time_point m_guardSnapshotAt{};
    std::mutex m_guardFileMu;         // one writer at a time, the newest last
    uint64_t m_guardWritten = 0;      // the changes of the snapshot written last
    bool m_guardWriteFailing = false; // said once in the log until a write succeeds
    std::thread m_guardWriter;        // under m_mu
    std::atomic<bool> m_guardWriting{false};
    // What each source address did since the last tally lines, with the
    // guard's: bounded however many addresses come, as are the lines.
    SourceTally m_tally;
    std::chrono::steady_clock::time_point m_lastTally = std::chrono::steady_clock::now();

    // Live media, which the sinks' threads hand over without m_mu so that
    // a frame never waits for connection work. Lock order: m_mu, then
    // m_feedMu; ReportAVData takes m_feedMu alone, and the poll thread holds
    // it only to take the handed frames and note the backlogs.
    mutable std::mutex m_feedMu;
    std::map<int, Live> m_live; // live handle -> session
    struct Handed {
        int conn;
        std::vector<char> frame;
    };
    std::vector<Handed> m_handed;
    std::map<int, std::size_t> m_backlog; // connection -> bytes queued or handed over

    // both
    int m_nextConn = 1;
    std::map<int, std::unique_ptr<Conn>> m_conns;
    std::function<void(int, const Frame&)> m_tap;
    std::atomic<uint64_t> m_droppedVideo{0};
};

} // namespace qelm::ts::net
