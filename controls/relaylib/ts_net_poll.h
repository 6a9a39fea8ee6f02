// What the transport's three files share: a connection's state and the
// small helpers both halves use (the poll loop in ts_net_poll.cpp, the server
// half in ts_net_server.cpp, the client half in ts_net_client.cpp). Private
// to those files: callers include ts_net_transport.h.
#pragma once

#include "controls/relaylib/ts_net_transport.h"

#include <netinet/in.h>

#include <cstring>

namespace qelm::ts::net {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t);
int64_t NowMs();
void SetNonBlocking(int fd);
std::string SockAddrText(const sockaddr_in& a);
// The key of a line a peer can make us write again and again (a frame or a
// request it repeats, a connection it opens again): such lines go through
// the repeated-line rule, once a minute per peer address and kind.
inline std::string PeerLineKey(const std::string& peerIp, const char* kind)
{
    return "relay peer " + peerIp + " " + kind;
}

template <class T>
T Rec(const Frame& f)
{
    T v;
    std::memcpy(&v, f.payload.data(), sizeof v);
    return v;
}

template <class T>
T* NewCopy(const void* p)
{
    T* r = NewRecord<T>();
    std::memcpy(static_cast<void*>(r), p, sizeof(T));
    return r;
}

void Post(std::vector<std::function<void()>>& later, UINT msg, void* rec, LPARAM l);
// A library record that is the frame's payload byte for byte: the wire's
// table gives such a kind the exact size of its record.
void* NewPayloadRecord(const Frame& f);

struct Transport::Conn {
    int id = 0;
    int fd = -1;
    bool server = false;     // accepted by the server half
    bool accepted = false;   // logged in
    bool checking = false;
    bool held = false;          // a login the guard holds back until heldUntil
    bool doubted = false;       // the guard doubted its source when it came (whom the idle room drops first)
    bool recorded = false;      // a login went in from its source before it came, undoubted (dropped last)
    bool overflow = false;      // past the queue cap: closed by the thread
    bool closeAfterFlush = false;
    Ending ending = Ending::None;
    std::string nonce;
    std::string loginUser;      // upper case
    std::string loginOffered;   // "MD5:<nonce>:<response>"
    Clock::time_point heldUntil;
    std::string localIp;
    std::string peerIp;
    FrameReader reader;
    std::deque<std::vector<char>> out;
    std::size_t outOff = 0;
    std::size_t queued = 0;
    Clock::time_point nonceSent{};  // a served peer's nonce left: its time to log in runs from here
    Clock::time_point lastRecv = Clock::now();
    Clock::time_point lastSend = Clock::now();
    Clock::time_point lastMoved = Clock::now(); // the queue last shrank or was empty
};

} // namespace qelm::ts::net
