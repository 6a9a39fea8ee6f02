// Tests of the device control's real back end: the RTSP log-in over a table
// of peers (the camera fixture with and without a log-in, silent, garbage,
// huge and closed peers), loopback confinement, and the control's sessions
// for devices the simulator does not list.
#include "controls/device/device_control.h"
#include "controls/device/device_real.h"
#include "controls/device/link_supervisor.h"
#include "controls/device/sim/device_sim.h"
#include "platform/tcp_connect.h"

#include "tests/controls/device_events_util.h"
#include "tests/controls/slow_camera.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/name_addresses.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qelm::realdev;

namespace {

using qelmtest::kStateWaitMs;

// A TCP peer on 127.0.0.1 (or ::1) that reads each request up to its blank
// line and answers what `answer` returns for it (nothing: keep silent).
class ScriptPeer {
public:
    // A backlog for peers that many devices reach at once.
    explicit ScriptPeer(std::function<std::string(const std::string&)> answer, int backlog = 8,
                        int family = AF_INET, const char* ipv4 = nullptr, int wantPort = 0)
        : m_answer(std::move(answer)), m_net(SOCK_STREAM, backlog, family, ipv4, wantPort)
    {
        port = m_net.port();
        m_net.Start([this] { Serve(); });
    }
    ~ScriptPeer() { m_net.Stop(); }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/mpeg4"; }
    int port = 0;
    std::atomic<int> connections{0};

private:
    void Serve()
    {
        std::vector<int> clients;
        std::vector<std::string> pending;
        while (!m_net.stopping()) {
            std::vector<pollfd> fds{{m_net.fd(), POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                clients.push_back(accept(m_net.fd(), nullptr, nullptr));
                pending.emplace_back();
                ++connections;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                std::string& p = pending[i - 1];
                p.append(buf, size_t(n));
                size_t end;
                while ((end = p.find("\r\n\r\n")) != std::string::npos) {
                    const std::string reply = m_answer(p.substr(0, end + 4));
                    p.erase(0, end + 4);
                    qelmtest::SendAll(fds[i].fd, reply);
                }
            }
        }
        for (int c : clients)
            close(c);
    }

    std::function<std::string(const std::string&)> m_answer;
    qelmtest::LoopbackPeer m_net;
};

std::string CSeqOf(const std::string& request)
{
    const size_t p = request.find("CSeq: ");
    return p == std::string::npos ? "0" : request.substr(p + 6, request.find("\r\n", p) - p - 6);
}

RtspLimits Short()
{
    RtspLimits l;
    l.connectMs = 1500;
    l.checkAnswerMs = 1500;
    l.exchangeMs = 4000;
    return l;
}

// For peers that always answer: a loaded machine's answer never comes near
// these, so a report of Lost there is the program's.
RtspLimits Roomy()
{
    RtspLimits l;
    l.connectMs = 15000;
    l.checkAnswerMs = 15000;
    l.exchangeMs = 30000;
    return l;
}

bool WaitFor(const std::function<bool()>& done, int ms)
{
    return qelmtest::WaitFor(done, ms, 20);
}

} // namespace

TEST(RtspUrlTest, PartsAndRefusals)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/mpeg4", true, "127.0.0.1", 8554, "/mpeg4"},
        {"rtsp://admin:pw@127.0.0.1/live", true, "127.0.0.1", 554, "/live"},
        {"RTSP://[::1]:9000", true, "::1", 9000, "/"},
        {"rtsp://127.0.0.1:0/x", false, "", 0, ""},
        {"rtsp://127.0.0.1:99999/x", false, "", 0, ""},
        {"rtsp://127.0.0.1:12ab/x", false, "", 0, ""},
        {"http://127.0.0.1/x", false, "", 0, ""},
        {"rtsp:///x", false, "", 0, ""},
        {"rtsp://[::1/x", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        RtspUrl u;
        EXPECT_EQ(ParseRtspUrl(c.url, &u), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
            EXPECT_EQ(u.path, c.path) << c.url;
        }
    }
}

namespace {

// Peers that answer, refuse, stay silent or misbehave, with what a log-in at
// each must come to.
struct PeerTable {
    ScriptPeer open{[](const std::string& r) {
        return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\nContent-Length: 0\r\n\r\n";
    }};
    // Always refuses, even with credentials: a wrong password.
    ScriptPeer refusing{[](const std::string& r) {
        if (r.rfind("OPTIONS", 0) == 0)
            return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
        return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + CSeqOf(r) + "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
    }};
    ScriptPeer forbidden{[](const std::string& r) {
        return std::string(r.rfind("OPTIONS", 0) == 0 ? "RTSP/1.0 200 OK" : "RTSP/1.0 403 Forbidden") +
               "\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
    }};
    ScriptPeer notFound{[](const std::string& r) {
        return std::string(r.rfind("OPTIONS", 0) == 0 ? "RTSP/1.0 200 OK" : "RTSP/1.0 404 Not Found") +
               "\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
    }};
    ScriptPeer garbage{[](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\nnonsense\r\n\r\n"); }};
    ScriptPeer httpPeer{[](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }};
    ScriptPeer huge{[](const std::string& r) {
        return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\nContent-Length: 400000\r\n\r\n" +
               std::string(400000, 'x');
    }};
    ScriptPeer silent{[](const std::string&) { return std::string(); }};
    qelmtest::SilentServer backlog;  // never even accepts
    std::string closedUrl = [] {
        qelmtest::SilentServer gone;
        return "rtsp://127.0.0.1:" + std::to_string(gone.port) + "/mpeg4";
    }();

    struct Case {
        const char* name;
        std::string url;
        LinkState want;
        const char* reason;  // a part of the logged reason
        bool permanent;
    };
    std::vector<Case> Cases() const
    {
        return {
            {"answers", open.Url(), LinkState::Online, "", false},
            {"wrong password", refusing.Url(), LinkState::Refused, "401", false},
            {"forbidden", forbidden.Url(), LinkState::Refused, "403", false},
            {"no such stream", notFound.Url(), LinkState::Lost, "404", false},
            {"garbage", garbage.Url(), LinkState::Lost, "not an RTSP answer", false},
            {"an HTTP server", httpPeer.Url(), LinkState::Lost, "not an RTSP answer", false},
            {"huge answer", huge.Url(), LinkState::Lost, "larger than", false},
            {"silent", silent.Url(), LinkState::Lost, "no answer in time", false},
            {"never accepts", "rtsp://127.0.0.1:" + std::to_string(backlog.port) + "/mpeg4", LinkState::Lost,
             "no answer in time", false},
            {"closed port", closedUrl, LinkState::Lost, "connect", false},
            {"not RTSP", "http://127.0.0.1/x", LinkState::Lost, "not an RTSP URL", true},
        };
    }
};

} // namespace

// The log-in against peers that answer, refuse, stay silent or misbehave.
TEST(RtspProbeTest, LoginOverPeerTable)
{
    PeerTable peers;
    for (const PeerTable::Case& c : peers.Cases()) {
        RtspProbe probe({c.url, "admin", "admin"}, Short());
        const Outcome o = probe.Login();
        EXPECT_EQ(o.state, c.want) << c.name << ": " << o.reason;
        EXPECT_NE(o.reason.find(c.reason), std::string::npos) << c.name << ": " << o.reason;
    }
}

TEST(RtspProbeTest, AddressOutsideLoopbackIsNotContacted)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    for (const char* url : {"rtsp://10.1.2.3:554/mpeg4", "rtsp://example.com/mpeg4"}) {
        RtspProbe probe({url, "admin", "admin"}, Short());
        const Outcome o = probe.Login();
        EXPECT_EQ(o.state, LinkState::Guarded) << url;
        EXPECT_TRUE(o.permanent) << url;
        EXPECT_NE(o.reason.find("network guard"), std::string::npos) << o.reason;
    }
}

// The camera fixture, asking for no log-in, Basic, Digest or either.
TEST(RtspProbeTest, LoginAtTheCameraFixture)
{
    struct Case {
        std::vector<std::string> args;
        const char* user;
        const char* password;
        LinkState want;
    } cases[] = {
        {{}, "", "", LinkState::Online},
        {{"--user", "admin", "--password", "s3cret", "--auth", "basic"}, "admin", "s3cret", LinkState::Online},
        {{"--user", "admin", "--password", "s3cret", "--auth", "basic"}, "admin", "wrong", LinkState::Refused},
        {{"--user", "admin", "--password", "s3cret", "--auth", "digest"}, "admin", "s3cret", LinkState::Online},
        {{"--user", "admin", "--password", "s3cret", "--auth", "digest"}, "admin", "wrong", LinkState::Refused},
        {{"--user", "admin", "--password", "s3cret"}, "admin", "s3cret", LinkState::Online},
    };
    for (const Case& c : cases) {
        qelmtest::RtspCamera camera(0, c.args);
        ASSERT_TRUE(camera.Running());
        RtspProbe probe({camera.Url("/mpeg4"), c.user, c.password}, Roomy());
        const Outcome o = probe.Login();
        EXPECT_EQ(o.state, c.want) << c.args.size() << " " << c.password << ": " << o.reason;
        if (o.state == LinkState::Online) {  // the kept connection answers the cheap check
            EXPECT_EQ(probe.Check().state, LinkState::Online);
        }
    }
}

// A watched camera: online, lost when it stops, online again when it is back.
TEST(DeviceLinkTest, FollowsTheCameraGoingAndComing)
{
    qelmtest::RtspCamera camera;
    ASSERT_TRUE(camera.Running());
    std::mutex m;
    std::vector<LinkState> seen;
    auto last = [&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.empty() ? LinkState::Refused : seen.back();
    };
    DeviceLink::Timing timing;
    timing.checkMs = 200;
    timing.retryCapMs = 400;
    DeviceLink link({camera.Url("/mpeg4"), "", ""},
                    [&](const Outcome& o) {
                        std::lock_guard<std::mutex> lock(m);
                        seen.push_back(o.state);
                    },
                    Roomy(), timing);
    ASSERT_TRUE(WaitFor([&] { return last() == LinkState::Online; }, 20000));
    const int port = camera.Port();
    camera.Stop();
    ASSERT_TRUE(WaitFor([&] { return last() == LinkState::Lost; }, 20000));
    // The camera on its old port: a peer that took the port meanwhile is
    // not the program's fault.
    if (!camera.Start(port))
        GTEST_SKIP() << "port " << port << " was taken meanwhile";
    ASSERT_TRUE(WaitFor([&] { return last() == LinkState::Online; }, 20000));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<LinkState>{LinkState::Online, LinkState::Lost, LinkState::Online}));
}

TEST(DeviceLinkTest, RefusedLoginEndsTheWatchAndStopDoesNotWaitForThePeer)
{
    ScriptPeer refusing([](const std::string& r) {
        return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + CSeqOf(r) + "\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n";
    });
    std::atomic<int> reports{0};
    DeviceLink refused({refusing.Url(), "admin", "bad"}, [&](const Outcome& o) {
        EXPECT_EQ(o.state, LinkState::Refused);
        ++reports;
    });
    ASSERT_TRUE(WaitFor([&] { return refused.Finished(); }, 20000));
    EXPECT_EQ(reports.load(), 1);

    // A silent peer with a minute-long time-out: the stop still ends the
    // worker at once (well before the peer's time-out could).
    ScriptPeer silent([](const std::string&) { return std::string(); });
    RtspLimits slow;
    slow.checkAnswerMs = slow.exchangeMs = 60000;
    QElapsedTimer t;
    t.start();
    {
        DeviceLink link({silent.Url(), "", ""}, nullptr, slow, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(t.elapsed(), 30000);
}

namespace {

// The first report of each of a set of links, and when it came.
class FirstReports {
public:
    explicit FirstReports(size_t n) : m_first(n), m_at(n), m_start(std::chrono::steady_clock::now()) {}
    DeviceLink::Report For(size_t i)
    {
        return [this, i](const Outcome& o) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_first[i]) {
                m_first[i] = o;
                m_at[i] = std::chrono::steady_clock::now() - m_start;
            }
        };
    }
    bool All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::all_of(m_first.begin(), m_first.end(), [](const auto& o) { return o.has_value(); });
    }
    Outcome Of(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first[i].value_or(Outcome{});
    }
    std::chrono::steady_clock::duration At(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_at[i];
    }

private:
    std::mutex m_mutex;
    std::vector<std::optional<Outcome>> m_first;
    std::vector<std::chrono::steady_clock::duration> m_at;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace

// A camera that builds its stream before it answers DESCRIBE (seconds on a
// busy camera) is one the stream pull connects to; with the control's own
// limits its log-in waits as long as the pull's set-up does: any answer
// inside the set-up time is online at the first attempt, one past it is
// offline, at the set-up time and not before. The cases run side by side.
TEST(DeviceLinkTest, ASlowDescribeLogsInWithinTheSetupTime)
{
    struct Case {
        int describeMs;
        LinkState first;
    };
    const Case cases[] = {{6000, LinkState::Online}, {19000, LinkState::Online}, {21000, LinkState::Lost}};
    const std::vector<mp4test::Frame> aus = pulltest::ThreeSecondsOfPictures();
    ASSERT_FALSE(aus.empty()) << "ffmpeg made no test stream";
    std::vector<std::unique_ptr<pulltest::SlowCamera>> cams;
    for (const Case& k : cases) {
        const int ms = k.describeMs;
        cams.push_back(std::make_unique<pulltest::SlowCamera>(
            aus, [ms](const std::string& m) { return m == "DESCRIBE" ? ms : 0; }));
        ASSERT_GT(cams.back()->Peer().Port(), 0);
    }
    auto supervisor = std::make_shared<LinkSupervisor>();
    FirstReports reports(std::size(cases));
    std::vector<std::unique_ptr<DeviceLink>> links;
    for (size_t i = 0; i < std::size(cases); ++i)
        links.push_back(std::make_unique<DeviceLink>(DeviceAccess{cams[i]->Peer().Url(), "admin", "admin"},
                                                     reports.For(i), RtspLimits{}, DeviceLink::Timing{},
                                                     supervisor));
    ASSERT_TRUE(WaitFor([&] { return reports.All(); }, 90000));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("DESCRIBE answered after " + std::to_string(cases[i].describeMs) + " ms");
        const Outcome o = reports.Of(i);
        EXPECT_EQ(o.state, cases[i].first) << o.reason;
        if (cases[i].first == LinkState::Online) {
            EXPECT_EQ(cams[i]->Peer().Count("DESCRIBE"), 1) << "one attempt";
        } else {
            EXPECT_NE(o.reason.find("DESCRIBE: no answer in time"), std::string::npos) << o.reason;
            // A load can only make the report later.
            EXPECT_GE(reports.At(i), std::chrono::milliseconds(19500)) << "told offline before the set-up time";
        }
    }
}

// Where nothing answers, a device is still told offline without the set-up
// time: a refused connect at once, a connect that is never answered (a full
// listen queue drops it) at the connect time, with the control's own limits.
TEST(DeviceLinkTest, ADeadAddressIsToldOfflineByItsConnect)
{
    const std::string closedUrl = [] {
        qelmtest::SilentServer gone;
        return "rtsp://127.0.0.1:" + std::to_string(gone.port) + "/mpeg4";
    }();
    int fullPort = 0;
    const int full = qelmtest::BindLoopback(SOCK_STREAM, 0, &fullPort);
    ASSERT_GE(full, 0);
    const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // takes the queue's one place
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fullPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    struct Case {
        const char* name;
        std::string url;
        const char* reason;
        std::chrono::milliseconds notBefore;
    };
    const Case cases[] = {
        {"refused", closedUrl, "Connection refused", std::chrono::milliseconds(0)},
        {"never answered", "rtsp://127.0.0.1:" + std::to_string(fullPort) + "/mpeg4", "timed out",
         std::chrono::milliseconds(RtspLimits{}.connectMs - 500)},
    };
    auto supervisor = std::make_shared<LinkSupervisor>();
    FirstReports reports(std::size(cases));
    std::vector<std::unique_ptr<DeviceLink>> links;
    for (size_t i = 0; i < std::size(cases); ++i)
        links.push_back(std::make_unique<DeviceLink>(DeviceAccess{cases[i].url, "admin", "admin"}, reports.For(i),
                                                     RtspLimits{}, DeviceLink::Timing{}, supervisor));
    ASSERT_TRUE(WaitFor([&] { return reports.All(); }, 60000));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Outcome o = reports.Of(i);
        EXPECT_EQ(o.state, LinkState::Lost) << cases[i].name;
        // Ended by the connect, not by the whole log-in's time.
        EXPECT_NE(o.reason.find("connect to"), std::string::npos) << cases[i].name << ": " << o.reason;
        EXPECT_NE(o.reason.find(cases[i].reason), std::string::npos) << cases[i].name << ": " << o.reason;
        EXPECT_GE(reports.At(i), cases[i].notBefore) << cases[i].name;
    }
    links.clear();
    close(queued);
    close(full);
}

using qelmtest::ThreadCount;

namespace {

// What each of a set of links reported, from whatever thread.
class Reports {
public:
    explicit Reports(size_t n) : m_seen(n) {}
    DeviceLink::Report For(size_t i)
    {
        return [this, i](const Outcome& o) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen[i].push_back(o);
        };
    }
    std::vector<Outcome> Of(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen[i];
    }
    bool All(LinkState state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::all_of(m_seen.begin(), m_seen.end(),
                           [&](const auto& v) { return !v.empty() && v.back().state == state; });
    }
    bool AllReported()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::none_of(m_seen.begin(), m_seen.end(), [](const auto& v) { return v.empty(); });
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<Outcome>> m_seen;
};

RtspLimits Deaf()
{
    RtspLimits l;
    l.connectMs = l.checkAnswerMs = l.exchangeMs = 60000;
    return l;
}

} // namespace

// A name may have several addresses (localhost: 127.0.0.1 and, on many
// systems, ::1 first) and a camera may listen on only one of them: the log-in
// and the supervisor's watch reach it on whichever it is. The other address
// holds the same port bound, not listening, so it refuses.
TEST(LinkSupervisorTest, ReachesAPeerOnAnyOfItsNamesAddresses)
{
    std::set<int> families;
    for (const qelm::SockAddr& a : qelm::StreamAddresses("localhost", 554))
        families.insert(a.storage.ss_family);
    ASSERT_FALSE(families.empty()) << "localhost does not resolve";
    auto supervisor = std::make_shared<LinkSupervisor>();
    for (const int family : families) {
        const int other = family == AF_INET ? AF_INET6 : AF_INET;
        std::unique_ptr<ScriptPeer> peer;
        int refusing = -1;
        for (int tries = 0; refusing < 0 && tries < 20; ++tries) {
            peer = std::make_unique<ScriptPeer>([](const std::string& r) {
                return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
            }, 8, family);
            int port = 0;
            refusing = families.count(other) ? qelmtest::BindLoopback(SOCK_STREAM, -1, &port, other, peer->port) : 0;
        }
        ASSERT_GE(refusing, 0) << "no port free on both addresses";
        const std::string url = "rtsp://localhost:" + std::to_string(peer->port) + "/mpeg4";
        const char* name = family == AF_INET ? "127.0.0.1" : "::1";

        RtspProbe probe({url, "admin", "admin"}, Roomy());
        const Outcome o = probe.Login();
        EXPECT_EQ(o.state, LinkState::Online) << "log-in, peer on " << name << ": " << o.reason;

        Reports reports(1);
        DeviceLink link(DeviceAccess{url, "admin", "admin"}, reports.For(0), Roomy(), DeviceLink::Timing{},
                        supervisor);
        ASSERT_TRUE(WaitFor([&] { return reports.AllReported(); }, kStateWaitMs)) << name;
        EXPECT_EQ(reports.Of(0).front().state, LinkState::Online)
            << "watch, peer on " << name << ": " << reports.Of(0).front().reason;
        if (refusing > 0)
            close(refusing);
    }
}

// A camera named by a host whose first address does not serve: it takes no
// connection (its SYNs dropped) or takes one and never answers. The log-in
// and the supervisor's watch reach the camera on the second address: the
// watch at its first log-in (the second takes the unanswered OPTIONS beside
// the first), the log-in at the try after a silent one, and every later one
// there too; a name whose addresses all serve is reached on the first. A
// second address that answers 200 ms late still serves.
TEST(LinkSupervisorTest, ReachesACameraWhoseNamesFirstAddressDoesNotServe)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    using Name = qelmtest::TwoAddressLocalhost;
    enum class First { kServes, kTakesNoConnection, kNeverAnswers };
    struct Case {
        const char* name;
        First first;
        int secondAnswerMs;
    };
    const Case cases[] = {
        {"the first serves too", First::kServes, 0},
        {"the first takes no connection", First::kTakesNoConnection, 0},
        {"the first never answers", First::kNeverAnswers, 0},
        {"the first never answers, the second after 200 ms", First::kNeverAnswers, 200},
    };
    auto supervisor = std::make_shared<LinkSupervisor>();
    for (const Case& c : cases) {
        Name name;
        const auto answer = [&](const std::string& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.secondAnswerMs));  // the peer's own pace
            return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
        };
        std::unique_ptr<ScriptPeer> second, firstServes;
        std::unique_ptr<qelmtest::FullListener> firstDrops;
        int firstSilent = -1;
        for (int tries = 0; tries < 20; ++tries) {
            second = std::make_unique<ScriptPeer>(answer, 8, AF_INET, Name::kSecond);
            int bound = 0;
            if (c.first == First::kServes)
                firstServes = std::make_unique<ScriptPeer>(answer, 8, AF_INET, Name::kFirst, second->port);
            else if (c.first == First::kTakesNoConnection)
                firstDrops = std::make_unique<qelmtest::FullListener>(Name::kFirst, second->port);
            else
                firstSilent = qelmtest::BindLoopback(SOCK_STREAM, 8, &bound, AF_INET, second->port, Name::kFirst);
            if ((firstServes && firstServes->port == second->port) || (firstDrops && firstDrops->Full()) ||
                firstSilent >= 0)
                break;
            firstServes.reset();
            firstDrops.reset();
        }
        ASSERT_TRUE(firstServes || firstDrops || firstSilent >= 0) << c.name << ": no port free on both addresses";
        const std::string url = "rtsp://localhost:" + std::to_string(second->port) + "/mpeg4";

        RtspProbe probe({url, "admin", "admin"}, Short());
        Outcome o = probe.Login();
        if (c.first == First::kNeverAnswers) {
            EXPECT_NE(o.reason.find("OPTIONS: no answer in time"), std::string::npos) << c.name << ": " << o.reason;
            o = probe.Login();
        }
        EXPECT_EQ(o.state, LinkState::Online) << c.name << ", log-in: " << o.reason;
        o = RtspProbe({url, "admin", "admin"}, Short()).Login();
        EXPECT_EQ(o.state, LinkState::Online) << c.name << ", the next log-in: " << o.reason;
        if (c.first == First::kServes)
            EXPECT_EQ(second->connections.load(), 0) << c.name;

        qelm::ForgetServedAddresses();  // the watch learns on its own
        const int secondBefore = second->connections.load();
        Reports reports(1);
        {
            DeviceLink link(DeviceAccess{url, "admin", "admin"}, reports.For(0), Short(), DeviceLink::Timing{},
                            supervisor);
            EXPECT_TRUE(WaitFor([&] { return reports.All(LinkState::Online); }, kStateWaitMs))
                << c.name << ", watch: " << (reports.Of(0).empty() ? "" : reports.Of(0).back().reason);
            // The silent address's OPTIONS was taken beside it by the other.
            EXPECT_EQ(reports.Of(0).front().state, LinkState::Online) << c.name << ": " << reports.Of(0).front().reason;
        }
        if (c.first == First::kServes)
            EXPECT_EQ(second->connections.load(), secondBefore) << c.name;
        if (firstSilent >= 0)
            close(firstSilent);
    }
}

// A camera named by a host whose many addresses before it do not serve: 20
// that take the log-in's OPTIONS and never answer (the camera answering at
// once, or after 3 s), or 50 that take no connection. The watch logs in
// under the real limits: a try goes on through the addresses until one
// answers, and what each did is kept for every address the name has.
TEST(LinkSupervisorTest, ReachesACameraBehindManyAddressesThatDoNotServe)
{
    qelmtest::ScopedEnv env("QELM2_LOOPBACK_ONLY", "1");
    using Kind = qelmtest::DeadAddresses::Kind;
    struct Case {
        const char* name;
        int dead;
        Kind kind;
        int answerMs;
    };
    const Case cases[] = {
        {"20 that never answer", 20, Kind::kSilent, 0},
        {"20 that never answer, the camera after 3 s", 20, Kind::kSilent, 3000},
        {"50 that take no connection", 50, Kind::kDropsSyns, 0},
    };
    auto supervisor = std::make_shared<LinkSupervisor>();
    for (const Case& c : cases) {
        std::vector<std::string> ips = qelmtest::SpareAddresses(c.dead + 1);
        qelmtest::LocalhostAddresses name(ips);
        const auto answer = [&](const std::string& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answerMs));  // the peer's own pace
            return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
        };
        std::unique_ptr<ScriptPeer> camera;
        std::unique_ptr<qelmtest::DeadAddresses> dead;
        for (int tries = 0; tries < 20 && !dead; ++tries) {
            camera = std::make_unique<ScriptPeer>(answer, 8, AF_INET, ips.back().c_str());
            dead = std::make_unique<qelmtest::DeadAddresses>(std::vector<std::string>(ips.begin(), ips.end() - 1),
                                                             camera->port, c.kind);
            if (!dead->Ready())
                dead.reset();
        }
        ASSERT_TRUE(dead) << c.name << ": no port free on every address";
        const std::string url = "rtsp://localhost:" + std::to_string(camera->port) + "/mpeg4";
        Reports reports(1);
        DeviceLink link(DeviceAccess{url, "admin", "admin"}, reports.For(0), RtspLimits{}, DeviceLink::Timing{},
                        supervisor);
        // Nothing here waits on the machine's pace: a try reaches what it
        // reaches, and the next goes on from there.
        EXPECT_TRUE(WaitFor([&] { return reports.All(LinkState::Online); }, 120000))
            << c.name << ": " << (reports.Of(0).empty() ? "no report" : reports.Of(0).back().reason);
    }
}

// The whole peer table watched at once by one worker: every device comes to
// what a lone log-in comes to; a refusal or a bad URL ends its watch.
TEST(LinkSupervisorTest, PeerTableOnOneWorker)
{
    PeerTable peers;
    const auto cases = peers.Cases();
    auto supervisor = std::make_shared<LinkSupervisor>();
    Reports reports(cases.size());
    std::vector<std::unique_ptr<DeviceLink>> links;
    for (size_t i = 0; i < cases.size(); ++i)
        links.push_back(std::make_unique<DeviceLink>(DeviceAccess{cases[i].url, "admin", "admin"}, reports.For(i),
                                                     Short(), DeviceLink::Timing{}, supervisor));
    ASSERT_TRUE(WaitFor([&] { return reports.AllReported(); }, 20000));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Outcome o = reports.Of(i).front();
        EXPECT_EQ(o.state, cases[i].want) << cases[i].name << ": " << o.reason;
        EXPECT_NE(o.reason.find(cases[i].reason), std::string::npos) << cases[i].name << ": " << o.reason;
        EXPECT_EQ(o.permanent, cases[i].permanent) << cases[i].name;
        const bool ends = cases[i].want == LinkState::Refused || cases[i].permanent;
        if (ends)
            EXPECT_TRUE(WaitFor([&] { return links[i]->Finished(); }, kStateWaitMs)) << cases[i].name;
        else
            EXPECT_FALSE(links[i]->Finished()) << cases[i].name;
    }
}

// Hundreds of devices cost the one worker, not a thread each, and every one
// of them keeps being checked.
TEST(LinkSupervisorTest, ManyDevicesOnOneThread)
{
    constexpr size_t kDevices = 300;
    std::atomic<size_t> checks{0};
    ScriptPeer open([&](const std::string& r) {
        if (r.rfind("OPTIONS", 0) == 0)
            ++checks;
        return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
    }, int(kDevices));
    const int before = ThreadCount();
    DeviceLink::Timing timing;
    timing.checkMs = 200;
    Reports reports(kDevices);
    std::vector<std::unique_ptr<DeviceLink>> links;
    for (size_t i = 0; i < kDevices; ++i)
        links.push_back(std::make_unique<DeviceLink>(DeviceAccess{open.Url(), "", ""}, reports.For(i), Roomy(), timing));
    ASSERT_TRUE(WaitFor([&] { return reports.All(LinkState::Online); }, 60000));
    EXPECT_LE(ThreadCount() - before, 2);
    const size_t seen = checks.load();
    EXPECT_TRUE(WaitFor([&] { return checks.load() >= seen + 2 * kDevices; }, 60000));
    for (size_t i = 0; i < kDevices; ++i)
        EXPECT_EQ(reports.Of(i).size(), 1u) << i << ": " << reports.Of(i).front().reason;  // no change, no report
}

// A check costs its send and its answer, not the making of its request or a
// clock reading of its own: the request made at the log-in (with its Digest
// answer) goes again with the next CSeq written in place, exactly as a request
// made afresh would read, also where the number grows a digit.
TEST(LinkSupervisorTest, ChecksReuseTheirRequestAndShareClockReadings)
{
    constexpr size_t kDevices = 20;
    constexpr size_t kChecksEach = 15;   // CSeq 4 and on: past 9 and 10
    std::mutex m;
    std::vector<std::string> checks;
    ScriptPeer digest([&](const std::string& r) {
        const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n";
        const bool signed_ = r.find("\r\nAuthorization: Digest ") != std::string::npos;
        if (r.rfind("DESCRIBE", 0) == 0 && !signed_)
            return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + CSeqOf(r) +
                   "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"0a1b2c\"\r\n\r\n";
        if (r.rfind("OPTIONS", 0) == 0 && signed_) {
            std::lock_guard<std::mutex> lock(m);
            checks.push_back(r);
        }
        return ok;
    }, int(kDevices));
    auto supervisor = std::make_shared<LinkSupervisor>();
    DeviceLink::Timing timing;
    timing.checkMs = 50;
    Reports reports(kDevices);
    std::vector<std::unique_ptr<DeviceLink>> links;
    for (size_t i = 0; i < kDevices; ++i)
        links.push_back(std::make_unique<DeviceLink>(DeviceAccess{digest.Url(), "admin", "secret"}, reports.For(i),
                                                     Roomy(), timing, supervisor));
    ASSERT_TRUE(WaitFor([&] { return reports.All(LinkState::Online); }, 60000));
    const LinkSupervisor::Work before = supervisor->Counts();
    ASSERT_TRUE(WaitFor([&] { return supervisor->Counts().checks >= before.checks + kDevices * kChecksEach; },
                        60000));
    const LinkSupervisor::Work after = supervisor->Counts();
    links.clear();
    const std::uint64_t sent = after.checks - before.checks;
    EXPECT_LE(after.requestTexts - before.requestTexts, 2 * kDevices) << sent << " checks";
    EXPECT_LE(after.clockReads - before.clockReads, 2 * (after.turns - before.turns) + sent / 16 + 2)
        << sent << " checks in " << after.turns - before.turns << " turns";
    EXPECT_EQ(after.answerParses - before.answerParses, 0u) << "a check reads only the status and the length";

    std::lock_guard<std::mutex> lock(m);
    std::set<std::string> numbers;
    for (const std::string& r : checks) {
        const std::string cseq = CSeqOf(r);
        numbers.insert(cseq);
        const size_t a = r.find("Authorization: ");
        ASSERT_NE(a, std::string::npos);
        const std::string auth = r.substr(a, r.find("\r\n", a) + 2 - a);
        EXPECT_EQ(r, RtspRequest("OPTIONS", digest.Url(), unsigned(std::stoul(cseq)), auth));
    }
    for (const char* n : {"4", "9", "10", "11"})
        EXPECT_TRUE(numbers.count(n)) << "CSeq " << n;
    for (size_t i = 0; i < kDevices; ++i)
        EXPECT_EQ(reports.Of(i).size(), 1u) << i;
}

// Deaf peers (silent, or never accepting) with minute-long limits: a device
// that answers is logged in meanwhile.
TEST(LinkSupervisorTest, DeafPeersDoNotHoldUpOthers)
{
    std::atomic<int> heard{0};
    ScriptPeer silent([&](const std::string&) {
        ++heard;
        return std::string();
    });
    qelmtest::SilentServer backlog;
    ScriptPeer open([](const std::string& r) { return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n"; });
    auto supervisor = std::make_shared<LinkSupervisor>();
    constexpr int kDeaf = 20;
    std::atomic<int> deafReports{0};
    std::vector<std::unique_ptr<DeviceLink>> deaf;
    for (int i = 0; i < kDeaf; ++i) {
        const std::string url =
            i % 2 ? silent.Url() : "rtsp://127.0.0.1:" + std::to_string(backlog.port) + "/mpeg4";
        deaf.push_back(std::make_unique<DeviceLink>(DeviceAccess{url, "", ""}, [&](const Outcome&) { ++deafReports; },
                                                    Deaf(), DeviceLink::Timing{}, supervisor));
    }
    ASSERT_TRUE(WaitFor([&] { return heard.load() == kDeaf / 2; }, 20000));
    Reports quick(1);
    DeviceLink link({open.Url(), "", ""}, quick.For(0), Deaf(), {}, supervisor);
    ASSERT_TRUE(WaitFor([&] { return quick.All(LinkState::Online); }, 20000));
    EXPECT_EQ(deafReports.load(), 0);
}

// A supervisor lifts a soft descriptor limit of 1,024 (a kept connection per
// online device) as far as the hard limit lets it.
TEST(LinkSupervisorTest, DescriptorLimitMadeRoomForASite)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 1024)
        GTEST_SKIP() << "the hard descriptor limit is " << saved.rlim_max;
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        LinkSupervisor supervisor;
    }
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(saved.rlim_max, 65536));
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A device removed while its probe waits on the peer: the connection is
// closed at once, and a report under way is waited for by the handle.
TEST(LinkSupervisorTest, RemovedWhileItsProbeIsUnderWay)
{
    int port = 0;
    const int listener = qelmtest::BindLoopback(SOCK_STREAM, 4, &port);
    ASSERT_GE(listener, 0);
    auto supervisor = std::make_shared<LinkSupervisor>();
    std::atomic<int> reports{0};
    auto link = std::make_unique<DeviceLink>(DeviceAccess{"rtsp://127.0.0.1:" + std::to_string(port) + "/x", "", ""},
                                             [&](const Outcome&) { ++reports; }, Deaf(), DeviceLink::Timing{},
                                             supervisor);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char buf[4096];
    p = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_GT(recv(peer, buf, sizeof buf, 0), 0);  // the OPTIONS, unanswered
    link.reset();
    EXPECT_EQ(supervisor->Watching(), 0u);
    p = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0);  // closed well before its minute
    EXPECT_EQ(reports.load(), 0);
    close(peer);
    close(listener);

    ScriptPeer open([](const std::string& r) { return "RTSP/1.0 200 OK\r\nCSeq: " + CSeqOf(r) + "\r\n\r\n"; });
    std::mutex m;
    std::condition_variable cv;
    bool inReport = false, release = false;
    auto blocking = std::make_unique<DeviceLink>(
        DeviceAccess{open.Url(), "", ""},
        [&](const Outcome&) {
            std::unique_lock<std::mutex> lock(m);
            inReport = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
            inReport = false;
        },
        Roomy(), DeviceLink::Timing{}, supervisor);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inReport; }));
    }
    bool runningAtReturn = true;
    std::thread remover([&] {
        blocking.reset();
        std::lock_guard<std::mutex> lock(m);
        runningAtReturn = inReport;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    remover.join();
    EXPECT_FALSE(runningAtReturn);
}

namespace {

struct StatusSink : IgnoredDeviceEvents {
    std::vector<std::pair<int32_t, int32_t>> status;  // id, type
    std::vector<std::pair<int32_t, int32_t>> aux;     // id, packed code
    void StatusEvent(int32_t id, int32_t type, const char*) override { status.emplace_back(id, type); }
    void AUXResponse(int32_t id, int32_t code, const char*) override { aux.emplace_back(id, code); }
    int32_t Last(int32_t id) const
    {
        for (auto it = status.rbegin(); it != status.rend(); ++it)
            if (it->first == id)
                return it->second;
        return 0;
    }
};

} // namespace

// Devices the simulator does not list: logged in over their stream, refused
// with a wrong password, lost without a stream; what RTSP cannot carry is
// answered as a refusing device answers.
TEST(DeviceControlRealTest, SessionsOfUnlistedDevices)
{
    DeviceSimulator::Instance().Clear();
    qelmtest::RtspCamera camera(0, {"--user", "admin", "--password", "admin"});
    ASSERT_TRUE(camera.Running());
    StatusSink sink;
    DeviceControl control;
    control.Advise(&sink);
    const std::string url = camera.Url("/mpeg4");
    const int32_t good = control.AddDevice("127.0.0.1", 5000, "admin", "admin");
    EXPECT_EQ(control.SetStreamUrl(good, url.c_str()), 0);
    const int32_t bad = control.AddDevice("127.0.0.1", 5000, "admin", "nope");
    EXPECT_EQ(control.SetStreamUrl(bad, url.c_str()), 0);
    const int32_t none = control.AddDevice("127.0.0.1", 5001, "admin", "admin");  // no stream given
    EXPECT_EQ(control.SetStreamUrl(999, url.c_str()), -1);
    // Under loopback confinement a name but localhost is refused unlooked-up, and said so once.
    qelmtest::ScopedEnv confined("QELM2_LOOPBACK_ONLY", "1");
    const int32_t named = control.AddDevice("camhost", 554, "admin", "admin");
    EXPECT_EQ(control.SetStreamUrl(named, "rtsp://camhost:554/mpeg4"), 0);

    ASSERT_TRUE(WaitFor([&] { return sink.Last(good) && sink.Last(bad) && sink.Last(none) && sink.Last(named); },
                        20000));
    EXPECT_EQ(sink.Last(good), kDevStatusLoggedIn);
    EXPECT_EQ(sink.Last(bad), kDevStatusRefused);
    EXPECT_EQ(sink.Last(none), kDevStatusLost);
    EXPECT_EQ(sink.Last(named), kDevStatusGuarded);
    EXPECT_TRUE(control.IsReal(good));
    EXPECT_EQ(control.SetStreamUrl(good, url.c_str()), -1);  // handed over already

    // Taken, and answered as refused (no maintenance channel over RTSP).
    EXPECT_EQ(control.WriteAUXStringEx(good, "SYSTEM_CONTROL_MESSAGE", 1012, 0, ""), 0);
    EXPECT_EQ(control.WriteAUXStringEx(none, "SYSTEM_CONTROL_MESSAGE", 1012, 0, ""), -1);
    EXPECT_EQ(control.PtzControl(good, "<cmd>up</cmd>"), -1);
    // No open protocol sets an RTSP camera's clock: switching time sync on is
    // refused, switching it off costs nothing.
    EXPECT_EQ(control.SetTimeSync(good, 1, 10, 60), -1);
    EXPECT_EQ(control.SetTimeSync(good, 0, 10, 60), 0);
    ASSERT_TRUE(WaitFor([&] { return !sink.aux.empty(); }, kStateWaitMs));
    EXPECT_EQ(sink.aux.front(), std::make_pair(good, PackAuxCode(-1, 1012)));

    EXPECT_EQ(control.DelDevice(good), 0);
    EXPECT_EQ(control.DelDevice(good), -1);
    // The refusal was said once: no later try of the name made another.
    EXPECT_EQ(std::count(sink.status.begin(), sink.status.end(), std::make_pair(named, int32_t(kDevStatusGuarded))), 1);
    control.Unadvise();
}

// A device the simulator lists stays simulated even when a stream is given.
TEST(DeviceControlRealTest, ListedDevicesStaySimulated)
{
    DeviceSimulator& sim = DeviceSimulator::Instance();
    sim.Clear();
    SimDevice d;
    d.address = "127.0.0.1";
    d.port = 5555;
    d.user = "admin";
    d.password = "admin";
    sim.AddDevice(d);
    StatusSink sink;
    DeviceControl control;
    control.Advise(&sink);
    const int32_t id = control.AddDevice("127.0.0.1", 5555, "admin", "admin");
    control.SetStreamUrl(id, "rtsp://127.0.0.1:1/none");
    ASSERT_TRUE(WaitFor([&] { return sink.Last(id) != 0; }, kStateWaitMs));
    EXPECT_EQ(sink.Last(id), kDevStatusLoggedIn);
    EXPECT_FALSE(control.IsReal(id));
    control.Unadvise();
    sim.Clear();
}
