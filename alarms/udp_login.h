// The alarm-server UDP session of the cloud mode: logs in, keeps the session
// alive, hands every device notice to its owner window (WM_CLOUD_NOTIFY) and
// reports its end (WM_CLOUD_LINK_END).
#pragma once

#include "core/thread.h"
#include "devices/cloud_notices.h"
#include "platform/types.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <netinet/in.h>

// The notices received and not yet handed to the owner: a repeat for a
// device whose latest waiting notice is of the same kind (online and offline
// count as one kind) takes that notice's place with its own content; past
// kMaxWaiting the newest are dropped. Not locked: its owner locks.
class CloudNoticeQueue {
public:
    static constexpr std::size_t kMaxWaiting = 512;
    using Block = std::array<uint8_t, 1232>;
    enum Result { Queued, Coalesced, Dropped };

    Result Push(const uint8_t* notice);
    bool Pop(Block* out);
    std::size_t Size() const { return m_entries.size(); }
    void Clear();

private:
    struct Entry {
        uint64_t seq;
        uint64_t devId;
        Block block;
    };
    std::deque<Entry> m_entries;
    std::unordered_map<uint64_t, uint64_t> m_latest; // device id -> seq of its latest waiting notice
    uint64_t m_nextSeq = 0;
};

class CUdpLogin : public CThread, public ICloudSession {
public:
    // Copies the texts (64, 64 and 260 bytes, cut); no socket, run flag 1,
    // no owner, session ids 0.
    CUdpLogin(const char* user, const char* password, const char* host, int port);
    ~CUdpLogin() override;

    void SetOwnerWnd(HWND owner) { m_hOwner = owner; }
    // Clears the run flag and waits for the thread.
    void Stop() override;
    // Sends the logout when session ids are held, then forgets them. UI
    // thread, while the session thread still runs.
    void Logout() override;
    int Run() override;
    // The owner has handled one notice: the next waiting one is posted.
    void NoticeTaken() override;

    // One datagram received from the server's address and port (the session
    // thread; also tests). What does not belong to this session is dropped
    // and counted.
    void OnPacket(const uint8_t* data, int length);

    // Datagrams dropped: from another sender, malformed, or not matching the
    // session's state and ids.
    uint64_t DroppedDatagrams() const { return m_nDropped; }
    // Notices merged into a waiting one, and notices dropped with the queue full.
    uint64_t NoticesReceived() const { return m_nNoticesReceived; }
    uint64_t CoalescedNotices() const { return m_nCoalesced; }
    uint64_t DroppedNotices() const { return m_nNoticesDropped; }
    // Notices posted to the owner and not yet taken are at most this many.
    static constexpr int kMaxNoticesInFlight = 16;

    // Times the session thread woke to look at its socket and clock: an
    // idle session wakes only when something is due.
    uint64_t Wakeups() const { return m_nWakeups; }
    // Longest the thread sleeps without looking at its clock: a moved clock
    // (a test's, or a resumed machine's) is seen within this.
    static constexpr int kMaxWaitMs = 1000;

    uint32_t SessionId1() const { return m_nSessionId1; }
    uint32_t SessionId2() const { return m_nSessionId2; }

    static constexpr int kRecvBufferSize = 1500;
    static constexpr uint32_t kKeepAliveMs = 7000;   // sent when more than 6,999 ms passed
    static constexpr uint32_t kTimeoutMs = 22000;    // ends when more than 21,999 ms passed

private:
    bool InitNetwork();
    void RunSession();
    void End(int reason);
    bool Resolve(sockaddr_in* out) const;
    void SendTo(const uint8_t* data, std::size_t length);
    void Drop(const char* why);
    void QueueNotice(const uint8_t* data);
    void PostWaitingNotices(); // under m_noticeLock

    char m_szUser[64] = {};
    char m_szPassword[64] = {};
    char m_szHost[260] = {};
    int m_nPort = 0;
    int m_socket = -1;                    // under m_sockLock once the thread runs
    std::mutex m_sockLock;
    sockaddr_in m_dest{};
    std::atomic<int> m_bRun{1};
    int m_wakeFd = -1;                    // an eventfd: Stop wakes the waiting thread
    std::atomic<uint64_t> m_nWakeups{0};
    HWND m_hOwner = nullptr;
    std::atomic<uint32_t> m_dwLastAnswer{0};
    std::atomic<uint32_t> m_dwLastKeepAlive{0};
    std::atomic<uint32_t> m_nSessionId1{0};
    std::atomic<uint32_t> m_nSessionId2{0};
    bool m_bRefusedPosted = false;
    bool m_bAwaitingLogin = true;         // the session thread's: a login went out unanswered
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<uint64_t> m_nNoticesReceived{0};
    std::atomic<uint64_t> m_nCoalesced{0};
    std::atomic<uint64_t> m_nNoticesDropped{0};
    std::mutex m_noticeLock;
    CloudNoticeQueue m_notices;           // under m_noticeLock
    int m_nInFlight = 0;                  // under m_noticeLock
};
