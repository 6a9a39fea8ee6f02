// The hostile peers of bench/relay_hostile_soak.sh, and the good client it
// times. One attack per process, for SECONDS; lines of "key=value" words.
//   relay_hostile_peer idle PORT SECONDS [N [EACH]]  EACH (8) idle sockets from each of 127.1.1.1 to 127.1.1.N
//                                                   (4), re-opened when dropped
//   relay_hostile_peer wrong PORT USER TIMES ADDRS  TIMES wrong log-ins of USER's (USER "-": a name of each
//                                                   address's own) from each of ADDRS (comma-separated), each
//                                                   waiting for its answer
//   relay_hostile_peer guess PORT SECONDS USER [N]  8 sockets (or N, up to 250 threads taking turns) from
//                                                   127.1.2.1 (to 127.1.5.250 for N = 1,000) guessing USER's password
//   relay_hostile_peer rotate PORT SECONDS USER N [NETS [B]]   N sockets guessing USER's password, each guess
//                                                   from an address never used before, 7 to a /24: first those
//                                                   of NETS (comma-separated /24s as "127.0.0", or "-"; hosts
//                                                   11-17),
//                                                   then 127.B.0.11 on (B 20); each waits 5 s for its answer
//   relay_hostile_peer owner PORT USER DIGEST EVERY WAIT NETS [DELAY [PIECES [LINK]]]  a log-in of USER's with
//                                                   the right password from each NET.200 of NETS in turn (or
//                                                   NET itself, when it is an address), one every EVERY seconds,
//                                                   each held open up to WAIT seconds: its time printed;
//                                                   with DELAY, its login DELAY ms after the nonce came, in
//                                                   PIECES pieces (1; the first at once, the last then); LINK:
//                                                   ms each way of a slow link; each line ends
//                                                   with end= in, refused, unanswered (closed),
//                                                   no-nonce or no-connection
//   relay_hostile_peer deaf PORT SECONDS USER DIGEST   peers that never read, asking the device list on and on
//   relay_hostile_peer sessions PORT SECONDS USER DIGEST NAME PATH   300 downloads of PATH at once, again and again
//   relay_hostile_peer controls PORT SECONDS USER DIGEST   one logged-in peer sending replay controls (pause,
//                                                   step, continue) that name no session, as fast as TCP takes them
//   relay_hostile_peer parent SECONDS               a parent server (port printed) whose list has loops and
//                                                   23,301 entries, re-sent with a change notice every 2 s
//   relay_hostile_peer flipper SECONDS MAC [EVERY]  a parent server (port printed) whose list is in turn one
//                                                   channel carrying MAC, one carrying none, one good camera:
//                                                   a change with its notice after each answer, or (EVERY)
//                                                   once every EVERY seconds from the first answer
//   relay_hostile_peer late SECONDS MAC LATE       a parent server (port printed) listing Gate (127.0.0.1,
//                                                   recorded: state 3) and Yard (127.0.0.3) offline, both
//                                                   carrying MAC; LATE seconds after its first list it says
//                                                   Yard is online ("late online" printed)
//   relay_hostile_peer flood PORT SECONDS USER [N]  N threads (16) from 127.1.5.1 opening connections as fast
//                                                   as they can, each with a wrong log-in (refused unchecked
//                                                   once the address is locked); connections a second printed
//   relay_hostile_peer watch PORT SECONDS USER DIGEST NAME   watches NAME live: "frame ms=" (steady clock) for
//                                                   each video frame as it arrives
//   relay_hostile_peer doubtflood PORT SECONDS USER NETS EACH B   10 addresses in each of NETS /24s
//                                                   (127.B.n.1-10) first give two wrong log-ins each under
//                                                   a name of their own ("doubted" printed then); then EACH
//                                                   sockets from each send wrong log-ins of USER's, each
//                                                   again as soon as answered or closed, for SECONDS
//                                                   after the setup
//   relay_hostile_peer silent PORT SECONDS N RATE B   RATE connections a second in all from N addresses
//                                                   (127.B.0.1 on, 250 to a /24) in turn, each sending
//                                                   nothing, closed by us 2 s after it opened (sooner
//                                                   past 5,000 a second: 10,000 open at most)
//   relay_hostile_peer good PORT SECONDS USER DIGEST NAME [fresh|typo [FIRST]]   a log-in each second (its
//                                                   time printed) while watching NAME live (frames counted
//                                                   each second); with "fresh", each log-in from an address
//                                                   of its own, the FIRST-th (0) of 127.1.9.1 on first; with
//                                                   "typo", the same after a wrong password from it
#include "controls/relaylib/ts_net_transport.h"
#include "controls/relaylib/ts_relay.h"
#include "platform/message.h"
#include "platform/wnd.h"
#include "tests/support/ts_raw_peer.h"
#include "platform/fixed_field.h"

#include <QApplication>

#include <linux/sockios.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace qelm::ts::net;
using qelm::tstest::RawPeer;
using Clock = std::chrono::steady_clock;

namespace {

double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void Out(const std::string& s)
{
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// Runs body on n threads until the end; each returns how many tries it made.
void Group(int n, Clock::time_point end, const std::function<void(int, std::atomic<long>&)>& body, const char* what)
{
    std::atomic<long> tries{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (Clock::now() < end)
                body(i, tries);
        });
    for (auto& t : threads)
        t.join();
    Out(std::string("attack ") + what + " tries=" + std::to_string(tries.load()));
}

int Idle(int port, Clock::time_point end, int addresses, int each)
{
    addresses = std::clamp(addresses, 1, 250);
    Group(addresses * std::clamp(each, 1, 64), end,
          [&](int i, std::atomic<long>& tries) {
              RawPeer p;
              const std::string from = "127.1.1." + std::to_string(1 + i % addresses);
              ++tries;
              if (!p.Connect(port, 5, from.c_str()))
                  return std::this_thread::sleep_for(std::chrono::milliseconds(50));
              p.ClosedByServer(); // sits until the server drops it (or 5 s pass)
          },
          "idle");
    return 0;
}

int Guess(int port, Clock::time_point end, const char* user, int addresses)
{
    // Address a is 127.1.(2 + a / 250).(1 + a % 250); each thread takes
    // the addresses in turn.
    std::atomic<long> refused{0};
    addresses = std::clamp(addresses, 1, 1000);
    const int threads = std::clamp(addresses, 8, 250);
    Group(threads, end,
          [&, turn = std::vector<int>(std::size_t(threads))](int i, std::atomic<long>& tries) mutable {
              const int a = (i + threads * turn[std::size_t(i)]++) % addresses;
              const std::string from = "127.1." + std::to_string(2 + a / 250) + "." + std::to_string(1 + a % 250);
              RawPeer p;
              if (!p.Connect(port, 5, from.c_str())) // the service is down (a restart): no spinning meanwhile
                  return std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (!p.SendLogin(user, "0123456789ABCDEF0123456789ABCDEF"))
                  return;
              ++tries;
              refused += p.LoginAnswer() != 0;
          },
          "guess");
    Out("guess refused=" + std::to_string(refused.load()));
    return 0;
}

std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at)
            out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

int Rotate(int port, Clock::time_point end, const char* user, int threads, const std::string& nets, int base)
{
    // Guess k's address: the k / 7-th /24 (those of nets first), host 11 + k % 7.
    constexpr int kPerNet = 7;
    const std::vector<std::string> first = nets == "-" ? std::vector<std::string>() : Split(nets);
    std::atomic<long> next{0}, answered{0};
    const auto start = Clock::now();
    Group(std::clamp(threads, 1, 250), end,
          [&](int, std::atomic<long>& tries) {
              const long k = next++;
              const long net = k / kPerNet;
              const std::string prefix =
                  net < long(first.size())
                      ? first[std::size_t(net)]
                      : "127." + std::to_string(base + (net - long(first.size())) / 256) + "." +
                            std::to_string((net - long(first.size())) % 256);
              const std::string from = prefix + "." + std::to_string(11 + k % kPerNet);
              RawPeer p;
              if (!p.Connect(port, 5, from.c_str()))
                  return std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (!p.SendLogin(user, "0123456789ABCDEF0123456789ABCDEF"))
                  return;
              ++tries;
              if (p.LoginAnswer() >= 0) {
                  ++answered;
                  Out("answer at=" + std::to_string(MsSince(start)));
              }
          },
          "rotate");
    Out("rotate addresses=" + std::to_string(next.load()) + " answered=" + std::to_string(answered.load()));
    return 0;
}

int Wrong(int port, const char* user, int times, const std::string& addrs)
{
    int answered = 0;
    int k = 0;
    for (const std::string& from : Split(addrs)) {
        // "-": each address under a name of its own
        const std::string name = std::string(user) == "-" ? "guest" + std::to_string(k++) : user;
        for (int i = 0; i < times; ++i) {
            RawPeer p;
            answered += p.Connect(port, 30, from.c_str()) &&
                        p.SendLogin(name.c_str(), "0123456789ABCDEF0123456789ABCDEF") && p.LoginAnswer() >= 0;
        }
    }
    Out("wrong answered=" + std::to_string(answered));
    return 0;
}

// What became of one of the owner's tries: its login's answer (0 in, 1
// refused), or where it stopped.
enum OwnerEnd { kNoConnection = -3, kNoNonce = -2, kUnanswered = -1 };

const char* OwnerEndText(int end)
{
    switch (end) {
    case 0: return "in";
    case 1: return "refused";
    case kUnanswered: return "unanswered";
    case kNoNonce: return "no-nonce";
    default: return "no-connection";
    }
}

// One log-in of the owner's from `from`, held open up to wait seconds. With
// delayMs, its login that long after the nonce came, in `pieces` pieces
// (the first at once, the last then); with linkMs, over a link that takes
// that long each way (the nonce, the login and the answer each that late).
int OwnerLogin(int port, const std::string& from, const char* user, const char* digest, int wait, int delayMs,
               int pieces, int linkMs)
{
    RawPeer p;
    if (!p.Connect(port, wait, from.c_str()))
        return kNoConnection;
    if (delayMs <= 0 && pieces <= 1 && linkMs <= 0) {
        if (!p.SendLogin(user, digest))
            return kNoNonce;
        const int answer = p.LoginAnswer();
        return answer < 0 ? kUnanswered : answer;
    }
    Frame nonce;
    if (!p.Read(&nonce) || nonce.kind != kNonce)
        return kNoNonce;
    auto sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, ms))); };
    // The nonce's way here and the login's way there, as one wait: the
    // server sees the same times.
    sleep(2 * linkMs);
    NonceRecord n;
    std::memcpy(&n, nonce.payload.data(), sizeof n);
    LoginRecord login{};
    qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, user);
    qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(n.szNonce, digest).c_str());
    const std::vector<char> frame = EncodeRecord(kLogin, login);
    pieces = std::clamp(pieces, 1, 8);
    const auto nonceAt = Clock::now();
    for (int k = 0; k < pieces; ++k) {
        sleep(int(delayMs * (pieces == 1 ? 1.0 : double(k) / (pieces - 1)) - MsSince(nonceAt)));
        const std::size_t from = frame.size() * std::size_t(k) / std::size_t(pieces);
        const std::size_t to = frame.size() * std::size_t(k + 1) / std::size_t(pieces);
        if (!p.SendBytes(std::vector<char>(frame.begin() + std::ptrdiff_t(from), frame.begin() + std::ptrdiff_t(to))))
            return kUnanswered;
    }
    const int answer = p.LoginAnswer();
    sleep(linkMs); // the answer's way
    return answer < 0 ? kUnanswered : answer;
}

int Owner(int port, const char* user, const char* digest, int every, int wait, const std::string& nets, int delayMs,
          int pieces, int linkMs)
{
    std::vector<std::thread> tries;
    for (const std::string& net : Split(nets)) {
        tries.emplace_back([=] {
            const std::string from = std::count(net.begin(), net.end(), '.') == 3 ? net : net + ".200";
            const auto at = Clock::now();
            const int end = OwnerLogin(port, from, user, digest, wait, delayMs, pieces, linkMs);
            Out("login ok=" + std::to_string(end == 0) + " ms=" + std::to_string(MsSince(at)) + " from=" + from +
                " end=" + OwnerEndText(end));
        });
        std::this_thread::sleep_for(std::chrono::seconds(every));
    }
    for (std::thread& t : tries)
        t.join();
    return 0;
}

int Flood(int port, Clock::time_point end, const char* user, int threads)
{
    std::atomic<long> answered{0};
    const auto start = Clock::now();
    std::vector<long> perSecond;
    std::atomic<bool> counting{true};
    std::atomic<long> opened{0};
    std::thread seconds([&] {
        long last = 0;
        while (counting) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const long now = opened.load();
            perSecond.push_back(now - last);
            last = now;
        }
    });
    Group(std::clamp(threads, 1, 256), end,
          [&](int, std::atomic<long>& tries) {
              RawPeer p;
              if (!p.Connect(port, 5, "127.1.5.1"))
                  return;
              ++tries;
              ++opened;
              // The answer, or the close of a connection dropped for a newer one.
              if (p.SendLogin(user, "0123456789ABCDEF0123456789ABCDEF"))
                  answered += p.LoginAnswer() >= 0;
          },
          "flood");
    counting = false;
    seconds.join();
    std::sort(perSecond.begin(), perSecond.end());
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Out("flood connections=" + std::to_string(opened.load()) + " per_second=" +
        std::to_string(long(double(opened.load()) / wall)) +
        (perSecond.empty() ? std::string()
                           : " min=" + std::to_string(perSecond.front()) + " max=" + std::to_string(perSecond.back())) +
        " answered=" + std::to_string(answered.load()));
    return 0;
}

int DoubtFlood(int port, Clock::time_point end, const char* user, int nets, int each, int base)
{
    const auto length = end - Clock::now(); // the flood's, after the setup
    std::vector<std::string> addrs;
    for (int n = 0; n < std::clamp(nets, 1, 250); ++n)
        for (int h = 1; h <= 10; ++h)
            addrs.push_back("127." + std::to_string(base) + "." + std::to_string(n) + "." + std::to_string(h));
    // Two wrong log-ins from each under a name of its own: no name's pace
    // slows them, and the guard doubts each address.
    const char kWrong[] = "0123456789ABCDEF0123456789ABCDEF";
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> setup;
    for (int t = 0; t < 50; ++t)
        setup.emplace_back([&] {
            for (std::size_t i; (i = next++) < addrs.size();)
                for (int k = 0; k < 2; ++k) {
                    RawPeer p;
                    if (p.Connect(port, 30, addrs[i].c_str()))
                        p.LogIn(("guest" + std::to_string(i)).c_str(), kWrong);
                }
        });
    for (std::thread& t : setup)
        t.join();
    Out("doubted addresses=" + std::to_string(addrs.size()));
    end = Clock::now() + length;
    std::atomic<long> answered{0}, closed{0};
    const auto start = Clock::now();
    Group(int(addrs.size()) * std::clamp(each, 1, 16), end,
          [&](int i, std::atomic<long>& tries) {
              RawPeer p;
              if (!p.Connect(port, 30, addrs[std::size_t(i) % addrs.size()].c_str()))
                  return std::this_thread::sleep_for(std::chrono::milliseconds(50));
              ++tries;
              if (p.SendLogin(user, kWrong) && p.LoginAnswer() >= 0)
                  ++answered;
              else
                  ++closed;
          },
          "doubtflood");
    Out("doubtflood per_second=" + std::to_string(long(double(answered + closed) / (MsSince(start) / 1000))) +
        " answered=" + std::to_string(answered.load()) + " closed=" + std::to_string(closed.load()));
    return 0;
}

// Opens a connection from `from` without waiting for its handshake: its fd, or -1.
int OpenFrom(int port, const std::string& from)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int Silent(int port, Clock::time_point end, int addresses, int rate, int base)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    addresses = std::max(1, addresses);
    const int threads = std::clamp(rate / 4000 + 1, 1, 8);
    // Held open at most 2 s, and never more than 10,000 at once (the open files' limit).
    const double holdMs = std::clamp(1e7 / std::max(rate, 1), 100.0, 2000.0);
    std::atomic<long> opened{0}, failed{0}, next{0};
    const auto start = Clock::now();
    std::vector<std::thread> group;
    for (int t = 0; t < threads; ++t)
        group.emplace_back([&] {
            std::deque<std::pair<Clock::time_point, int>> open; // closed holdMs after they opened
            long mine = 0;
            while (Clock::now() < end) {
                const long due = long(MsSince(start) * rate / 1000 / threads);
                for (; mine < due; ++mine) {
                    const long a = next++ % addresses;
                    const long net = a / 250;
                    const std::string from = "127." + std::to_string(base + net / 256) + "." +
                                             std::to_string(net % 256) + "." + std::to_string(1 + a % 250);
                    const int fd = OpenFrom(port, from);
                    if (fd < 0) {
                        ++failed;
                        continue;
                    }
                    ++opened;
                    open.emplace_back(Clock::now(), fd);
                }
                while (!open.empty() && MsSince(open.front().first) > holdMs) {
                    close(open.front().second);
                    open.pop_front();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (auto& [at, fd] : open)
                close(fd);
        });
    for (std::thread& t : group)
        t.join();
    Out("silent connections=" + std::to_string(opened.load()) + " per_second=" +
        std::to_string(long(double(opened.load()) / (MsSince(start) / 1000))) + " failed=" +
        std::to_string(failed.load()));
    return 0;
}

int Deaf(int port, Clock::time_point end, const char* user, const char* digest)
{
    std::atomic<long> closed{0};
    Group(4, end,
          [&](int i, std::atomic<long>& tries) {
              RawPeer p;
              const std::string from = "127.1.3." + std::to_string(1 + i);
              if (!p.Connect(port, 5, from.c_str()))
                  return;
              const int small = 4096;
              setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
              // A send blocked on a connection the server closed ends here.
              const timeval wait{2, 0};
              setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
              if (!p.LogIn(user, digest))
                  return std::this_thread::sleep_for(std::chrono::milliseconds(200));
              ++tries;
              const std::vector<char> ask = Encode(kDevListReq, nullptr, 0);
              std::vector<char> burst;
              for (int k = 0; k < 64; ++k)
                  burst.insert(burst.end(), ask.begin(), ask.end());
              // Never reads: asks for 15 s (the server's close stays unseen
              // behind the unread answers), then comes again.
              const auto since = Clock::now();
              while (Clock::now() < end && MsSince(since) < 15000 && p.SendBytes(burst))
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              int unsent = 0;
              if (ioctl(p.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
                  ++closed; // the server takes no more requests: it stopped reading or closed
          },
          "deaf");
    Out("deaf stalled=" + std::to_string(closed.load()));
    return 0;
}

int Sessions(int port, Clock::time_point end, const char* user, const char* digest, const char* name,
             const char* path)
{
    std::atomic<long> refused{0}, started{0};
    Group(2, end,
          [&](int i, std::atomic<long>& tries) {
              RawPeer p;
              const std::string from = "127.1.4." + std::to_string(1 + i);
              if (!p.Connect(port, 5, from.c_str()) || !p.LogIn(user, digest))
                  return std::this_thread::sleep_for(std::chrono::milliseconds(200));
              TsReplayRequest req{};
              qelm::CopyZeroFilled(req.szName, kTsNameSize, name);
              qelm::CopyZeroFilled(req.szPath, kTsPathSize, path);
              for (int k = 0; k < 300; ++k, ++tries)
                  if (!p.SendBytes(EncodeRecord(kDloadStart, req)))
                      return;
              // Reads the answers (the blocks too) for 5 s, then goes.
              const auto round = Clock::now();
              Frame f;
              while (MsSince(round) < 5000 && p.Read(&f))
                  if (f.kind == kDloadAck) {
                      DloadAckRecord r;
                      std::memcpy(&r, f.payload.data(), sizeof r);
                      (r.nResult ? refused : started) += 1;
                  }
          },
          "sessions");
    Out("sessions started=" + std::to_string(started.load()) + " refused=" + std::to_string(refused.load()));
    return 0;
}

int Controls(int port, Clock::time_point end, const char* user, const char* digest)
{
    RawPeer p;
    if (!p.Connect(port, 5, "127.1.6.1") || !p.LogIn(user, digest)) {
        Out("controls error=login");
        return 1;
    }
    std::vector<char> burst;
    for (int k = 0; k < 256; ++k) {
        TsReplayControl ctl{};
        qelm::CopyZeroFilled(ctl.szPath, kTsPathSize, "/no/such/session.avi");
        ctl.nValue = 1 + k % 3; // pause, step, continue
        const std::vector<char> f = EncodeRecord(kReplayCtrl, ctl);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    long sent = 0;
    while (Clock::now() < end && p.SendBytes(burst))
        sent += 256;
    Out("controls sent=" + std::to_string(sent));
    return 0;
}

// The hostile parent: accepts any log-in and answers each list request.
class ParentWnd : public CWnd {
public:
    explicit ParentWnd(Transport& t) : m_t(t)
    {
        const char mac[] = "0A-0B-0C-0D-0E-0F";
        auto add = [&](int type, const std::string& ip, const std::string& name, int index, int parent) {
            RelayDevRecord r{};
            r.DevType = type;
            qelm::CopyZeroFilled(r.Ip, sizeof r.Ip, ip.c_str());
            qelm::CopyZeroFilled(r.DevName, sizeof r.DevName, name.c_str());
            if (type != 3)
                qelm::CopyZeroFilled(r.Mac, sizeof r.Mac, mac);
            r.Index = index;
            r.ParentIndex = parent;
            r.State = 1;
            m_items.push_back(r);
        };
        // Cascaded servers whose indices loop (1 -> 2 -> 1) and an entry naming nobody.
        add(3, "127.0.0.61", "loop-a", 1, 0);
        add(3, "127.0.0.62", "loop-b", 2, 1);
        add(3, "127.0.0.63", "loop-c", 1, 2);
        add(1, "10.9.9.9", "dangling", 4, 77);
        for (int i = 0; m_items.size() < 23301; ++i)
            add(1, "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                       std::to_string(i & 255),
                "cam" + std::to_string(i), 10 + i, 0);
    }
    long answered = 0;

protected:
    LRESULT OnLoginCheck(WPARAM, LPARAM) { return 0; }
    LRESULT OnListReq(WPARAM, LPARAM l)
    {
        ++answered;
        // Each answer differs a little, so the client cannot skip it as the same list.
        m_items.back().State = int32_t(answered & 1);
        m_t.RspDeviceList(0, int(l), m_items.data(), int(m_items.size()));
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    Transport& m_t;
    std::vector<RelayDevRecord> m_items;
};

BEGIN_MESSAGE_MAP(ParentWnd, CWnd)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &ParentWnd::OnLoginCheck)
    ON_MESSAGE(WM_TS_DEVLIST_REQ, &ParentWnd::OnListReq)
END_MESSAGE_MAP()

int Parent(Clock::time_point end)
{
    TS_Init();
    Transport server;
    ParentWnd wnd(server);
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    TS_SetMsgWnd(wnd.m_hWnd);
    std::string why;
    if (!server.Start("127.0.0.1", 0, 16, 16, &why)) {
        Out("parent error=" + why);
        return 1;
    }
    Out("parent port=" + std::to_string(server.BoundPort()));
    auto notice = Clock::now();
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (MsSince(notice) >= 2000) {
            notice = Clock::now();
            server.NotifyUpdateDeviceList();
        }
    }
    Out("attack parent lists=" + std::to_string(wnd.answered));
    TS_SetMsgWnd(nullptr);
    server.Shutdown();
    return 0;
}

// The flipping parent: each list it gives is, in turn, one channel carrying
// MAC (the child's own), one carrying none, one good camera. EVERY 0: a change
// notice after each answer, so the child asks again at once; otherwise the
// list changes once every EVERY seconds, each change with its notice.
class FlipWnd : public CWnd {
public:
    FlipWnd(Transport& t, const char* mac) : m_t(t), m_mac(mac) {}
    long answered = 0, kind = 0;
    bool hostile = true;

protected:
    LRESULT OnLoginCheck(WPARAM, LPARAM) { return 0; }
    LRESULT OnListReq(WPARAM, LPARAM l)
    {
        ++answered;
        RelayDevRecord r{};
        r.DevType = 1;
        r.State = 1;
        const char* macs[] = {m_mac.c_str(), "", "0A-0B-0C-0D-0E-0F"};
        qelm::CopyZeroFilled(r.Mac, sizeof r.Mac, macs[kind % 3]);
        qelm::CopyZeroFilled(r.Ip, sizeof r.Ip, kind % 3 == 1 ? "127.0.0.4" : "127.0.0.1");
        qelm::CopyZeroFilled(r.DevName, sizeof r.DevName, kind % 3 == 2 ? "Lane" : "Gate");
        m_t.RspDeviceList(0, int(l), &r, 1);
        if (hostile) {
            ++kind;
            m_t.NotifyUpdateDeviceList();
        }
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    Transport& m_t;
    std::string m_mac;
};

BEGIN_MESSAGE_MAP(FlipWnd, CWnd)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &FlipWnd::OnLoginCheck)
    ON_MESSAGE(WM_TS_DEVLIST_REQ, &FlipWnd::OnListReq)
END_MESSAGE_MAP()

int Flipper(Clock::time_point end, const char* mac, int every)
{
    TS_Init();
    Transport server;
    FlipWnd wnd(server, mac);
    wnd.hostile = every <= 0;
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    TS_SetMsgWnd(wnd.m_hWnd);
    std::string why;
    if (!server.Start("127.0.0.1", 0, 16, 16, &why)) {
        Out("flipper error=" + why);
        return 1;
    }
    Out("flipper port=" + std::to_string(server.BoundPort()));
    auto changed = Clock::now(), said = Clock::now();
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (MsSince(said) >= 1000) {
            said = Clock::now();
            Out("flipper lists=" + std::to_string(wnd.answered));
        }
        if (!wnd.hostile && wnd.answered == 0)
            changed = Clock::now(); // the changes are timed from the first list the child has
        if (!wnd.hostile && MsSince(changed) >= every * 1000.0) {
            changed = Clock::now();
            ++wnd.kind;
            server.NotifyUpdateDeviceList();
        }
    }
    Out("flipper lists=" + std::to_string(wnd.answered));
    TS_SetMsgWnd(nullptr);
    server.Shutdown();
    return 0;
}

// The honest parent whose camera comes online late: Gate recorded, Yard
// offline until LATE seconds after the first list.
class LateWnd : public CWnd {
public:
    LateWnd(Transport& t, const char* mac) : m_t(t), m_mac(mac) {}
    long answered = 0;
    bool yardOnline = false;

protected:
    LRESULT OnLoginCheck(WPARAM, LPARAM) { return 0; }
    LRESULT OnListReq(WPARAM, LPARAM l)
    {
        ++answered;
        RelayDevRecord r[2] = {};
        const struct {
            const char *ip, *name;
            int state;
        } cams[] = {{"127.0.0.1", "Gate", 3}, {"127.0.0.3", "Yard", yardOnline ? 1 : 0}};
        for (int i = 0; i < 2; ++i) {
            r[i].DevType = 1;
            r[i].State = cams[i].state;
            r[i].SecondStream = 1;
            qelm::CopyZeroFilled(r[i].Mac, sizeof r[i].Mac, m_mac.c_str());
            qelm::CopyZeroFilled(r[i].Ip, sizeof r[i].Ip, cams[i].ip);
            qelm::CopyZeroFilled(r[i].DevName, sizeof r[i].DevName, cams[i].name);
        }
        m_t.RspDeviceList(0, int(l), r, 2);
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    Transport& m_t;
    std::string m_mac;
};

BEGIN_MESSAGE_MAP(LateWnd, CWnd)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &LateWnd::OnLoginCheck)
    ON_MESSAGE(WM_TS_DEVLIST_REQ, &LateWnd::OnListReq)
END_MESSAGE_MAP()

int Late(Clock::time_point end, const char* mac, int late)
{
    TS_Init();
    Transport server;
    LateWnd wnd(server, mac);
    wnd.Create(nullptr, CRect(0, 0, 10, 10));
    TS_SetMsgWnd(wnd.m_hWnd);
    std::string why;
    if (!server.Start("127.0.0.1", 0, 16, 16, &why)) {
        Out("late error=" + why);
        return 1;
    }
    Out("late port=" + std::to_string(server.BoundPort()));
    auto first = Clock::now();
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (wnd.answered == 0)
            first = Clock::now(); // timed from the first list the child has
        else if (!wnd.yardOnline && MsSince(first) >= late * 1000.0) {
            wnd.yardOnline = true;
            server.ReportDeviceState((std::string(mac) + ":127.0.0.3").c_str(), 0, 1);
            Out("late online");
        }
    }
    TS_SetMsgWnd(nullptr);
    server.Shutdown();
    return 0;
}

// A log-in from an address of its own, n-th of the run: ok and its time.
// typo: a wrong password from the address first (not timed).
std::pair<bool, double> FreshLogin(int port, int n, const char* user, const char* digest, bool typo)
{
    const std::string from = "127.1." + std::to_string(9 + n / 250) + "." + std::to_string(1 + n % 250);
    if (typo) {
        RawPeer wrong;
        if (wrong.Connect(port, 5, from.c_str()))
            wrong.LogIn(user, "FEDCBA9876543210FEDCBA9876543210");
    }
    RawPeer p;
    const auto at = Clock::now();
    const bool ok = p.Connect(port, 5, from.c_str()) && p.LogIn(user, digest);
    return {ok, MsSince(at)};
}

// Logs in and asks NAME's live main stream; the connection's id, or <= 0.
int LoginAndWatch(Transport& t, int port, const char* user, const char* digest, const char* name)
{
    const int id = t.Login("127.0.0.1", port, user, digest);
    if (id > 0) {
        TsVideoRequest r{};
        qelm::CopyZeroFilled(r.szName, kTsNameSize, name);
        r.nStreamType = 1;
        r.nPeer = id;
        t.Send(id, EncodeRecord(kVideoReq, r));
    }
    return id;
}

// The arrival of each live video frame, on the steady clock (as the bench's
// time.monotonic); the bench makes the per-second counts and gaps.
int Watch(int port, Clock::time_point end, const char* user, const char* digest, const char* name)
{
    Transport watch;
    watch.SetClientTap([&](int, const Frame& f) {
        if (f.kind != kAvData)
            return;
        AvHead h;
        std::memcpy(&h, f.payload.data(), sizeof h);
        if (h.nKind == 0) {
            const auto ms = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
            Out("frame ms=" + std::to_string(ms));
        }
    });
    int live = 0;
    while (Clock::now() < end) {
        if (!live || !watch.Connected(live)) {
            live = LoginAndWatch(watch, port, user, digest, name);
            Out("login ok=" + std::to_string(live > 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    watch.Shutdown();
    return 0;
}

int Good(int port, Clock::time_point end, const char* user, const char* digest, const char* name, bool fresh,
         bool typo, int first)
{
    std::atomic<long> frames{0};
    Transport watch;
    watch.SetClientTap([&](int, const Frame& f) {
        if (f.kind == kAvData) {
            AvHead h;
            std::memcpy(&h, f.payload.data(), sizeof h);
            frames += h.nKind == 0;
        }
    });
    auto startWatch = [&] { return LoginAndWatch(watch, port, user, digest, name); };
    int live = startWatch();
    auto second = Clock::now();
    long last = 0;
    int n = 0;
    int tries = 0;
    while (Clock::now() < end) {
        const auto at = Clock::now();
        if (fresh) {
            const auto [ok, ms] = FreshLogin(port, first + tries++, user, digest, typo);
            Out("login ok=" + std::to_string(ok) + " ms=" + std::to_string(ms));
        } else {
            Transport t;
            const int id = t.Login("127.0.0.1", port, user, digest);
            Out("login ok=" + std::to_string(id > 0) + " ms=" + std::to_string(MsSince(at)));
            t.Shutdown();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 1000 - int(MsSince(at)))));
        if (MsSince(second) >= 1000) {
            const long now = frames.load();
            Out("video second=" + std::to_string(++n) + " frames=" + std::to_string(now - last) +
                " connected=" + std::to_string(watch.Connected(live)));
            last = now;
            second = Clock::now();
            if (!watch.Connected(live))
                live = startWatch();
        }
    }
    watch.Shutdown();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: relay_hostile_peer ATTACK [PORT] SECONDS [args] (see the source)\n");
        return 2;
    }
    QApplication app(argc, argv);
    const std::string what = argv[1];
    if (what == "parent")
        return Parent(Clock::now() + std::chrono::seconds(std::atoi(argv[2])));
    if (what == "flipper")
        return Flipper(Clock::now() + std::chrono::seconds(std::atoi(argv[2])), argc > 3 ? argv[3] : "",
                       argc > 4 ? std::atoi(argv[4]) : 0);
    if (what == "late" && argc > 4)
        return Late(Clock::now() + std::chrono::seconds(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
    if (argc < 4)
        return 2;
    const int port = std::atoi(argv[2]);
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    auto arg = [&](int i) { return i < argc ? argv[i] : ""; };
    if (what == "idle")
        return Idle(port, end, *arg(4) ? std::atoi(arg(4)) : 4, *arg(5) ? std::atoi(arg(5)) : 8);
    if (what == "wrong")
        return Wrong(port, argv[3], std::atoi(arg(4)), arg(5));
    if (what == "guess")
        return Guess(port, end, arg(4), *arg(5) ? std::atoi(arg(5)) : 1);
    if (what == "rotate")
        return Rotate(port, end, arg(4), std::atoi(arg(5)), arg(6), *arg(7) ? std::atoi(arg(7)) : 20);
    if (what == "owner")
        return Owner(port, argv[3], arg(4), std::atoi(arg(5)), std::atoi(arg(6)), arg(7), std::atoi(arg(8)),
                     std::atoi(arg(9)), std::atoi(arg(10)));
    if (what == "flood")
        return Flood(port, end, arg(4), *arg(5) ? std::atoi(arg(5)) : 16);
    if (what == "doubtflood")
        return DoubtFlood(port, end, arg(4), std::atoi(arg(5)), std::atoi(arg(6)), std::atoi(arg(7)));
    if (what == "silent")
        return Silent(port, end, std::atoi(arg(4)), std::atoi(arg(5)), std::atoi(arg(6)));
    if (what == "watch")
        return Watch(port, end, arg(4), arg(5), arg(6));
    if (what == "deaf")
        return Deaf(port, end, arg(4), arg(5));
    if (what == "controls")
        return Controls(port, end, arg(4), arg(5));
    if (what == "sessions")
        return Sessions(port, end, arg(4), arg(5), arg(6), arg(7));
    if (what == "good")
        return Good(port, end, arg(4), arg(5), arg(6), *arg(7) != 0, std::string(arg(7)) == "typo",
                    std::atoi(arg(8)));
    std::fprintf(stderr, "unknown attack %s\n", what.c_str());
    return 2;
}
