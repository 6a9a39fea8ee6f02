// A stream connection to a host that may have several addresses: a name
// often does ("localhost": ::1 and 127.0.0.1), and a peer may serve on only
// one of them. The addresses race, each started a short delay after the one
// before while that one has not connected; the first to connect is used. What
// each address did for a name is remembered here, once for every user of the
// name (device log-in and watch, stream pull, ONVIF): the one that answered
// last is tried first, one that took the connection and never answered last,
// for as many addresses as the resolver gave the name. A try of a name that
// ends with none of its addresses serving says so in the log, once a minute
// per name.
#pragma once

#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qelm {

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Every address of host:port for a stream socket, in the resolver's order;
// empty when it does not resolve. Ask the network guard about the host first.
std::vector<SockAddr> StreamAddresses(const std::string& host, int port);

// Test hook: names are resolved by `r` in place of the system's resolver
// (nullptr: the system's again), so a test can give a name several addresses.
using NameResolver = std::vector<SockAddr> (*)(const std::string& host, int port);
void SetNameResolverForTests(NameResolver r);

// A name's addresses in the order to try them. The last `lastResort` did not
// serve last time (took a connection and gave no answer, or never took it):
// they start only once the others have failed, so that one that connects at
// once and says nothing does not win over a slow one that serves. `host`
// (empty for none) learns which addresses never took the connection.
struct Candidates {
    std::vector<SockAddr> addrs;
    std::size_t lastResort = 0;
    std::string host;
};

// `addrs` (host's, in the resolver's order) ordered by what each did last.
Candidates OrderedByService(const std::string& host, std::vector<SockAddr> addrs);
// StreamAddresses(host, port), ordered so.
Candidates CandidatesOf(const std::string& host, int port);

// How the connection `fd` to `host` went: it answered (its address is tried
// first from now on), or it was taken and gave no answer in the time allowed
// (its address is tried last). A literal host has one address: nothing kept.
void AddressServed(const std::string& host, int fd);
void AddressSilent(const std::string& host, int fd);
// The literal ("127.0.0.9", "[::1]") of the address of host:port that
// answered last, or "" when none did: for a reader that resolves on its own.
std::string ServedLiteral(const std::string& host, int port);
// Forgets every name's addresses (tests).
void ForgetServedAddresses();

// The connects of one attempt, non-blocking: whoever waits on the sockets
// calls Advance on every event and at NextStart().
class ConnectRace {
public:
    using Clock = std::chrono::steady_clock;
    // A loopback or LAN peer connects within a few milliseconds, a distant one
    // within a round trip: an address not connected by then gets company.
    static constexpr std::chrono::milliseconds kNextAttemptDelay{250};
    enum class State { kPending, kConnected, kFailed };

    ConnectRace(Candidates c, const char* what);
    ~ConnectRace();
    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;

    // Takes the sockets that are done and starts the addresses due by `now`.
    // A race that ends without a connection counts the addresses still
    // connecting as silent (and a name's says so in the log).
    State Advance(Clock::time_point now);
    // The sockets still connecting.
    std::vector<int> Fds() const;
    // When the next address starts if nothing connects before (max: never).
    Clock::time_point NextStart() const;
    // The connected socket, now the caller's (once kConnected).
    int TakeConnected();
    // Ends a race stopped from outside: its unanswered addresses are not
    // counted silent.
    void Cancel();
    // The last failure, 0 < Error(); EHOSTUNREACH when there was no address.
    int Error() const { return m_err; }

private:
    struct Attempt {
        int fd;
        std::size_t index;
    };
    bool MayStart(Clock::time_point now) const;
    bool WaitsForOthers() const;
    bool Start(Clock::time_point now);
    bool Collect();
    void Win(int fd);

    Candidates m_c;
    const char* m_what;
    std::vector<Attempt> m_pending;
    std::size_t m_next = 0;
    Clock::time_point m_nextStart{};
    int m_won = -1;
    bool m_connected = false;
    bool m_cancelled = false;
    int m_err = 0;
};

// Waits until one of `fds` (each with the events it asks) has an event or
// `until` has come: 0, or the errno that ends the whole attempt (ETIMEDOUT at
// the caller's deadline, ECANCELED on a stop).
using WaitWritable = std::function<int(std::vector<pollfd>& fds, ConnectRace::Clock::time_point until)>;

// A WaitWritable for a caller whose stop is a flag: polls in 50 ms slices so
// that `stop` (may be null) is seen; ETIMEDOUT at `deadline`.
int WaitSockets(std::vector<pollfd>& fds, ConnectRace::Clock::time_point until,
                ConnectRace::Clock::time_point deadline, const std::atomic<bool>* stop);

// A non-blocking stream socket connected to the first candidate that takes
// it, through the guard, or -1 with *err the last failure (0 < *err).
int ConnectFirst(Candidates c, const char* what, const WaitWritable& wait, int* err);

// For a request that may go twice (RTSP's OPTIONS): `fd`, connected to one
// of c's addresses, was sent `greeting` and has said nothing for
// kNextAttemptDelay. The others start one by one beside it, each
// kNextAttemptDelay after the one before while nothing has answered (at once
// when every one started is gone), each sent the same greeting once it
// connects, until one answers or the caller's time ends: a name whose every
// address but one takes the connection and never answers is still served.
// The first socket whose peer answers wins, its answer unread; the rest are
// closed, and those started before it count as silent. Non-blocking, as
// ConnectRace.
class AnswerRace {
public:
    using Clock = ConnectRace::Clock;
    enum class State { kPending, kAnswered, kFailed };

    AnswerRace(int fd, const Candidates& c, std::string greeting, const char* what);
    ~AnswerRace();
    AnswerRace(const AnswerRace&) = delete;
    AnswerRace& operator=(const AnswerRace&) = delete;

    State Advance(Clock::time_point now);
    // The sockets to wait on, each with its events.
    std::vector<pollfd> Polls() const;
    Clock::time_point NextStart() const;
    // The socket that answered, now the caller's (once kAnswered).
    int TakeAnswered();
    // The whole attempt ran out: every socket still silent (or still
    // connecting) counts so.
    void TimedOut();
    // Stopped from outside: nothing counts as silent.
    void Cancel();

private:
    static constexpr std::size_t kFirstTry = std::size_t(-1);  // the index of `fd`, not one of m_others
    struct Try {
        int fd;
        std::size_t index;  // in m_others
        bool greeted;       // connected and sent the greeting
    };
    bool AddressOf(const Try& t, SockAddr* a) const;
    void CloseAll(int keep, bool silent);
    void StartDue(Clock::time_point now);
    bool Greet(Try& t);
    bool Collect(Clock::time_point now);
    void Win(std::size_t winner);
    void Ended();

    Candidates m_others;  // the name's other addresses, in their order
    const char* m_what;
    std::string m_greeting;
    std::vector<Try> m_tries;  // in the order they started
    std::size_t m_next = 0;
    Clock::time_point m_nextStart{};
    int m_answered = -1;
    bool m_ended = false;
};

// AnswerRace, waited through `wait`: the socket that answered, or -1 with
// *err when `wait` ends it first or every socket is gone (`fd` closed then).
int AnswerFirst(int fd, const Candidates& c, const std::string& greeting, const char* what, const WaitWritable& wait,
                int* err);

} // namespace qelm
