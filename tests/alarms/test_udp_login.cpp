// The alarm-server UDP session against a fake alarm server on 127.0.0.1,
// with the steady clock moved by the test hook for the 7 s and 22 s rules.
#include "tests/peers/alarm_server_fixture.h"

#include "alarms/udp_login.h"
#include "platform/clock.h"
#include "platform/wnd.h"
#include "tests/support/scoped_env.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using alarmtest::Bytes;
using alarmtest::FakeAlarmServer;
using alarmtest::WaitFor;

// The owner: keeps the end reasons and the notices posted to it.
class OwnerWnd : public CWnd {
public:
    OwnerWnd() { CreateHandle(); }
    std::vector<int> ends;
    std::vector<Bytes> notices;
    // Not owned: the fixture's unique_ptr holds the session, and Start sets this pointer again for
    // each new one.
    CUdpLogin* session = nullptr;
    bool take = true; // tell the session each notice was handled
    LRESULT OnLinkEnd(WPARAM w, LPARAM)
    {
        ends.push_back(static_cast<int>(w));
        return 0;
    }
    LRESULT OnNotify(WPARAM w, LPARAM l)
    {
        // The message carries a heap block that now belongs to this handler, so it is wrapped at
        // once to be freed on every path. The bytes are copied into notices before that happens.
        std::unique_ptr<uint8_t[]> block(reinterpret_cast<uint8_t*>(l));
        EXPECT_EQ(w, 2u);
        notices.emplace_back(block.get(), block.get() + 1232);
        // Reporting the notice as taken lets the session post another. While take is false, it
        // stops after kMaxNoticesInFlight unreported notices and holds the rest back.
        if (take && session)
            session->NoticeTaken();
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(OwnerWnd, CWnd)
    ON_MESSAGE(WM_CLOUD_LINK_END, &OwnerWnd::OnLinkEnd)
    ON_MESSAGE(WM_CLOUD_NOTIFY, &OwnerWnd::OnNotify)
END_MESSAGE_MAP()

// A server that accepts every login with the ids 0x11 and 0x22.
std::vector<Bytes> AcceptLogin(const Bytes& b)
{
    std::vector<Bytes> r;
    // The command is the 16-bit field at offset 10 of the header. For other commands, keep-alives
    // among them, the returned list is empty.
    if (qelm::LoadLE16(b.data() + 10) == udpmsg::kCmdLogin)
        r.push_back(FakeAlarmServer::LoginRsp(0, 0x11, 0x22));
    return r;
}

// Reads the device id, eight little-endian bytes right after the 16-byte header, from the highest
// byte down. Bytes E8 03 followed by six zeros give 0x03E8 = 1000.
uint64_t DevIdOf(const Bytes& notice)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | notice[16 + i];
    return v;
}

class UdpLoginTest : public testing::Test {
protected:
    void TearDown() override
    {
        // The session is stopped before the clock goes back, so it never sees time jump backwards.
        // The reset keeps one test's advances out of the next.
        if (session)
            session->Stop();
        qelm::ResetTestClock();
    }
    void Start(FakeAlarmServer& server, const char* user = "user", const char* host = "127.0.0.1")
    {
        session = std::make_unique<CUdpLogin>(user, "secret", host, server.port());
        // The window and the owner's back pointer are set before Start, because the session may
        // post to the owner as soon as it runs.
        session->SetOwnerWnd(owner.m_hWnd);
        owner.session = session.get();
        ASSERT_TRUE(session->Start());
    }
    // Moves the clock and waits until the session has looked at it.
    void Advance(int ms) { qelm::AdvanceTestClock(std::chrono::milliseconds(ms)); }

    // The order of these members matters. The variable is set before a session can exist, and
    // members are destroyed in reverse, so the session goes before the window it posts to.
    qelmtest::ScopedEnv loopback{"QELM2_LOOPBACK_ONLY", "1"};
    OwnerWnd owner;
    std::unique_ptr<CUdpLogin> session;
};

TEST_F(UdpLoginTest, LoginKeepAliveAndLogout)
{
    // This server has no reply function, so the test itself decides when the login is answered.
    FakeAlarmServer server;
    // Eight characters longer than the 32-byte user field, to show the cut.
    const std::string user(40, 'u');
    Start(server, user.c_str());
    ASSERT_TRUE(WaitFor([&] { return !server.ReceivedCommand(udpmsg::kCmdLogin).empty(); }));
    const Bytes login = server.ReceivedCommand(udpmsg::kCmdLogin)[0];
    // A 16-byte header and a 64-byte body: the user at 16 and the password at 48, 32 bytes each.
    // The header carries the body length at 4 and its own length at 8.
    ASSERT_EQ(login.size(), 80u);
    EXPECT_EQ(std::string(login.begin(), login.begin() + 4), "kwzd");
    EXPECT_EQ(qelm::LoadLE32(login.data() + 4), 64u);
    EXPECT_EQ(qelm::LoadLE16(login.data() + 8), 16u);
    EXPECT_EQ(qelm::LoadLE32(login.data() + 12), 0u);
    EXPECT_EQ(std::string(login.begin() + 16, login.begin() + 48), std::string(32, 'u')); // cut, no end
    EXPECT_EQ(std::string(login.begin() + 48, login.begin() + 54), std::string("secret"));
    EXPECT_EQ(login[54], 0);

    // No session id yet: no keep-alive however long it waits.
    Advance(8000);
    Bytes marker = FakeAlarmServer::Packet(99, 16); // ignored by the client; proves a loop pass
    server.Send(marker);
    server.Send(FakeAlarmServer::LoginRsp(0, 0, 0, 159)); // too short: ignored
    // That nothing was sent cannot be waited for, so the test gives the session a fixed time to do
    // the wrong thing.
    QThread::msleep(50);
    EXPECT_TRUE(server.ReceivedCommand(udpmsg::kCmdKeepAlive).empty());

    server.Send(FakeAlarmServer::LoginRsp(0, 0x11, 0x22));
    ASSERT_TRUE(WaitFor([&] { return session->SessionId1() == 0x11; }));
    EXPECT_EQ(session->SessionId2(), 0x22u);
    // The clock is not moved again: the 8 s already gone make the first keep-alive due once the
    // ids are known.
    ASSERT_TRUE(WaitFor([&] { return !server.ReceivedCommand(udpmsg::kCmdKeepAlive).empty(); }));
    const Bytes keep = server.ReceivedCommand(udpmsg::kCmdKeepAlive)[0];
    // The header plus the two 4-byte session ids, at 16 and 20.
    ASSERT_EQ(keep.size(), 24u);
    EXPECT_EQ(qelm::LoadLE32(keep.data() + 16), 0x11u);
    EXPECT_EQ(qelm::LoadLE32(keep.data() + 20), 0x22u);

    Advance(7000);
    ASSERT_TRUE(WaitFor([&] { return server.ReceivedCommand(udpmsg::kCmdKeepAlive).size() >= 2; }));
    // Messages posted to the owner arrive through the event loop. Without this call, ends could be
    // empty just because nothing had been delivered yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(owner.ends.empty());

    session->Logout();
    ASSERT_TRUE(WaitFor([&] { return !server.ReceivedCommand(udpmsg::kCmdLogout).empty(); }));
    const Bytes logout = server.ReceivedCommand(udpmsg::kCmdLogout)[0];
    // In the logout packet the two ids are the last eight bytes, at 80 and 84. The session forgets
    // its own copy when it logs out, which is why the second Logout below has nothing to send.
    ASSERT_EQ(logout.size(), 88u);
    EXPECT_EQ(qelm::LoadLE32(logout.data() + 80), 0x11u);
    EXPECT_EQ(qelm::LoadLE32(logout.data() + 84), 0x22u);
    EXPECT_EQ(session->SessionId1(), 0u);
    session->Logout(); // nothing held: nothing sent
    session->Stop();   // stopped by its owner: no end message
    QThread::msleep(20);
    QCoreApplication::processEvents();
    EXPECT_TRUE(owner.ends.empty());
    EXPECT_EQ(server.ReceivedCommand(udpmsg::kCmdLogout).size(), 1u);
}

// An idle session sleeps on its socket: it wakes for a datagram, a keep-alive
// or time-out that is due, or at most once per kMaxWaitMs to look at its
// clock, never in a busy loop. (A slow machine only lowers the count.)
TEST_F(UdpLoginTest, IdleSessionWakesOnlyWhenSomethingIsDue)
{
    FakeAlarmServer server(AcceptLogin);
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return session->SessionId1() == 0x11; }));
    const uint64_t before = session->Wakeups();
    // This is real time, not the test clock, because the wake-ups being counted come from real
    // waits on the socket.
    QThread::msleep(1500);
    EXPECT_LE(session->Wakeups() - before, 4u);
    // A datagram still wakes it at once, and the keep-alive still goes out.
    server.Send(FakeAlarmServer::Packet(99, 16));
    ASSERT_TRUE(WaitFor([&] { return session->Wakeups() > before + 1; }));
    Advance(7000);
    ASSERT_TRUE(WaitFor([&] { return server.ReceivedCommand(udpmsg::kCmdKeepAlive).size() >= 1; }));
}

TEST_F(UdpLoginTest, NoAnswerEndsAfter22Seconds)
{
    FakeAlarmServer server;
    Start(server);
    // Waits until the server has heard from the client, so the session is already running when the
    // clock moves. A jump made before that would not count towards its 22 s.
    ASSERT_TRUE(WaitFor([&] { return server.HasClient(); }));
    Advance(21000);
    QThread::msleep(30);
    QCoreApplication::processEvents();
    EXPECT_TRUE(owner.ends.empty());
    // 21 s + 1 s reaches the limit exactly. The check before this step shows that 21 s of silence
    // do not yet end the session.
    Advance(1000);
    ASSERT_TRUE(WaitFor([&] { return !owner.ends.empty(); }));
    EXPECT_EQ(owner.ends, std::vector<int>{kLinkTimeout});
}

TEST_F(UdpLoginTest, RefusedLoginPostsSevenOnce)
{
    FakeAlarmServer server([](const Bytes& b) {
        std::vector<Bytes> r;
        if (qelm::LoadLE16(b.data() + 10) == udpmsg::kCmdLogin) {
            // Answers one login with two refusals to show that the second posts no further end
            // message. The ids 5 and 6 in them must not be stored, so SessionId1 stays 0.
            r.push_back(FakeAlarmServer::LoginRsp(1, 5, 6));
            r.push_back(FakeAlarmServer::LoginRsp(1, 5, 6));
        }
        return r;
    });
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return !owner.ends.empty(); }));
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.ends, std::vector<int>{kLinkRefused});
    EXPECT_EQ(session->SessionId1(), 0u);
}

TEST_F(UdpLoginTest, NoticesAreCutOrDropped)
{
    FakeAlarmServer server(AcceptLogin);
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return session->SessionId1() == 0x11; }));
    // The largest possible device id, in a datagram 68 bytes longer than the 1232 the owner
    // receives. The mark at index 1299 lies in the part that is cut off.
    Bytes longNotice = FakeAlarmServer::Notice(~0ull, 100001002, "ip:1.2.3.4", 1300);
    longNotice[1299] = 0x5A;
    // Sent first, so that if it were passed on it would show up as notices[0] or as a second
    // entry.
    server.Send(FakeAlarmServer::Notice(7, 100001003, "x", 1000)); // too short: dropped
    server.Send(longNotice);
    ASSERT_TRUE(WaitFor([&] { return !owner.notices.empty(); }));
    QThread::msleep(30);
    QCoreApplication::processEvents();
    ASSERT_EQ(owner.notices.size(), 1u);
    EXPECT_EQ(owner.notices[0], Bytes(longNotice.begin(), longNotice.begin() + 1232));
    EXPECT_TRUE(owner.ends.empty());
}

TEST_F(UdpLoginTest, DatagramLongerThanTheBufferEndsTheSession)
{
    FakeAlarmServer server;
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return server.HasClient(); }));
    // 1300 bytes are cut and delivered in the test above, but 1600 end the session with a receive
    // error. That holds for the server's own datagrams; a forged one of this size is merely
    // dropped, as a later test shows.
    server.Send(FakeAlarmServer::Notice(7, 100001002, "", 1600));
    ASSERT_TRUE(WaitFor([&] { return !owner.ends.empty(); }));
    EXPECT_EQ(owner.ends, std::vector<int>{kLinkRecvFailed});
    EXPECT_TRUE(owner.notices.empty());
}

TEST_F(UdpLoginTest, HostsThatCannotBeReached)
{
    FakeAlarmServer server;
    // An empty host, a host name, and an address outside loopback while QELM2_LOOPBACK_ONLY is
    // set. Each must end with kLinkNoHost before a datagram reaches the server.
    for (const char* host : {"", "alarm.example.com", "10.1.2.3"}) {
        SCOPED_TRACE(host);
        // The owner is shared by all rounds. An end reason left from the last host would satisfy
        // the wait at once.
        owner.ends.clear();
        Start(server, "user", host);
        ASSERT_TRUE(WaitFor([&] { return !owner.ends.empty(); }));
        EXPECT_EQ(owner.ends, std::vector<int>{kLinkNoHost});
        session->Stop();
    }
    EXPECT_TRUE(server.Received().empty());
}

TEST_F(UdpLoginTest, OnlyTheServersDatagramsForThisSessionCount)
{
    FakeAlarmServer server(AcceptLogin);
    alarmtest::Forger forger;
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return session->SessionId1() == 0x11; }));
    // The forger needs the client's port to reach its socket; its datagrams then differ from real
    // ones by their sender.
    const int client = server.ClientPort();

    // Takes the packet by value, so the shared notice stays intact while each case changes one
    // header byte.
    auto withHead = [](Bytes b, std::size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    const Bytes removed = FakeAlarmServer::Notice(5, kCloudDevRemoved, "");
    struct Case {
        const char* what;
        bool fromServer;
        Bytes data;
    };
    // Five datagrams from a stranger, then six from the server that are malformed or come too
    // late. For the body length, a 1232-byte notice has a body of 1216 = 0x04C0, so a low byte of
    // 0xC1 claims one byte too many. The magic is matched by case: 'K' is not 'k'.
    const Case cases[] = {
        {"forged login answer", false, FakeAlarmServer::LoginRsp(0, 9, 9)},
        {"forged refusal", false, FakeAlarmServer::LoginRsp(1, 0, 0)},
        {"forged notice", false, removed},
        {"forged keep-alive answer", false, FakeAlarmServer::Packet(udpmsg::kCmdKeepAliveRsp, 16)},
        {"forged datagram past the buffer", false, FakeAlarmServer::Notice(5, kCloudDevRemoved, "", 1600)},
        {"no magic", true, withHead(removed, 0, 'K')},
        {"body length that does not match", true, withHead(removed, 4, 0xC1)},
        {"header length not 16", true, withHead(FakeAlarmServer::Packet(udpmsg::kCmdKeepAliveRsp, 16), 8, 20)},
        {"shorter than a header", true, Bytes(10, 0)},
        {"second login answer with other ids", true, FakeAlarmServer::LoginRsp(0, 9, 9)},
        {"refusal after the acceptance", true, FakeAlarmServer::LoginRsp(1, 0, 0)},
    };
    for (const Case& c : cases) {
        if (c.fromServer)
            server.Send(c.data);
        else
            forger.SendTo(client, c.data);
    }
    server.Send(FakeAlarmServer::LoginRsp(0, 0x11, 0x22)); // the same answer again changes nothing
    // A notice of the server's behind them all: once it is in, they were read.
    const Bytes online = FakeAlarmServer::Notice(77, kCloudDevOnline, "");
    server.Send(online);
    ASSERT_TRUE(WaitFor([&] { return !owner.notices.empty(); }));
    QThread::msleep(30);
    QCoreApplication::processEvents();

    // One drop for each case, 11 in all. The repeated login answer with the same ids is therefore
    // not counted as dropped.
    EXPECT_EQ(session->DroppedDatagrams(), std::size(cases));
    EXPECT_EQ(session->SessionId1(), 0x11u);
    EXPECT_EQ(session->SessionId2(), 0x22u);
    EXPECT_TRUE(owner.ends.empty());
    EXPECT_EQ(owner.notices, std::vector<Bytes>{online});
}

TEST_F(UdpLoginTest, ForgedKeepAliveAnswerDoesNotHoldTheSession)
{
    FakeAlarmServer server(AcceptLogin);
    alarmtest::Forger forger;
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return session->SessionId1() == 0x11; }));
    Advance(21000);
    forger.SendTo(server.ClientPort(), FakeAlarmServer::Packet(udpmsg::kCmdKeepAliveRsp, 16));
    // The forged answer must have been read before the clock moves on. Had it counted as a sign of
    // life at 21 s, the 22 s would start again and the next second would not end the session.
    ASSERT_TRUE(WaitFor([&] { return session->DroppedDatagrams() == 1; }));
    Advance(1000);
    ASSERT_TRUE(WaitFor([&] { return !owner.ends.empty(); }));
    EXPECT_EQ(owner.ends, std::vector<int>{kLinkTimeout});
}

TEST_F(UdpLoginTest, NoticeFloodIsBoundedAndRepeatsMerge)
{
    FakeAlarmServer server(AcceptLogin);
    Start(server);
    ASSERT_TRUE(WaitFor([&] { return session->SessionId1() == 0x11; }));
    owner.take = false; // the owner is busy: what it has not taken piles up in the session

    // Sent in small bursts, each read before the next, so that no datagram is
    // lost in the socket's buffer and the counts below are exact.
    auto sendAll = [&](const std::vector<Bytes>& all) {
        std::size_t sent = 0;
        while (sent < all.size()) {
            const auto before = session->NoticesReceived();
            // At most 20 at a time, fewer in the last burst. NoticesReceived also counts notices
            // that are then merged or dropped, so the wait below works even when the queue is
            // full.
            const std::size_t burst = std::min<std::size_t>(20, all.size() - sent);
            for (std::size_t i = 0; i < burst; ++i)
                server.Send(all[sent + i]);
            sent += burst;
            ASSERT_TRUE(WaitFor([&] { return session->NoticesReceived() == before + burst; }));
        }
    };
    // The first kMaxNoticesInFlight are posted, the next kMaxWaiting fill the queue, and the last
    // 40 find no room.
    const std::size_t kDevices = CloudNoticeQueue::kMaxWaiting + CUdpLogin::kMaxNoticesInFlight + 40;
    std::vector<Bytes> distinct;
    for (std::size_t i = 0; i < kDevices; ++i)
        distinct.push_back(FakeAlarmServer::Notice(1000 + i, kCloudDevOnline, ""));
    sendAll(distinct);
    // One waiting device goes offline and online again and again: one notice waits for it.
    const uint64_t flapping = 1000 + CUdpLogin::kMaxNoticesInFlight + 7;
    std::vector<Bytes> flaps;
    for (int i = 0; i < 300; ++i)
        flaps.push_back(FakeAlarmServer::Notice(flapping, i % 2 ? kCloudDevOnline : kCloudDevOffline, ""));
    // The loop ends on an online notice (i = 299), so this offline one with its own text shows
    // that the newest content wins. It brings the merged notices to 300 + 1 = 301.
    flaps.push_back(FakeAlarmServer::Notice(flapping, kCloudDevOffline, "last"));
    sendAll(flaps);

    EXPECT_EQ(owner.notices.size(), std::size_t(CUdpLogin::kMaxNoticesInFlight));
    EXPECT_EQ(session->DroppedNotices(), 40u);
    EXPECT_EQ(session->CoalescedNotices(), 301u);

    // The owner catches up: every waiting notice comes, in order, and no more.
    owner.take = true;
    // Reports the notices that arrived while take was false. Each call makes room for a waiting
    // one, and from then on OnNotify reports them itself.
    for (int i = 0; i < CUdpLogin::kMaxNoticesInFlight; ++i)
        session->NoticeTaken();
    const std::size_t expected = CloudNoticeQueue::kMaxWaiting + CUdpLogin::kMaxNoticesInFlight;
    ASSERT_TRUE(WaitFor([&] { return owner.notices.size() >= expected; }));
    QThread::msleep(30);
    QCoreApplication::processEvents();
    ASSERT_EQ(owner.notices.size(), expected);
    int flappingSeen = 0;
    for (std::size_t i = 0; i < owner.notices.size(); ++i) {
        const Bytes& n = owner.notices[i];
        // An unbroken run of ids shows that the 40 dropped notices were the newest, and that the
        // merged one kept its place in the queue.
        EXPECT_EQ(DevIdOf(n), 1000 + i);
        if (DevIdOf(n) == flapping) {
            ++flappingSeen;
            // After the 8-byte id at 16 come the type at 24 and the text at 28.
            EXPECT_EQ(qelm::LoadLE32(n.data() + 24), kCloudDevOffline);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.data() + 28)), "last");
        }
    }
    EXPECT_EQ(flappingSeen, 1);
}

TEST(CloudNoticeQueueTest, RepeatsMergeOnlyIntoTheDevicesLatestNoticeOfTheSameKind)
{
    CloudNoticeQueue q;
    auto push = [&](uint64_t dev, uint32_t type) {
        return q.Push(FakeAlarmServer::Notice(dev, type, std::to_string(type)).data());
    };
    EXPECT_EQ(push(1, kCloudDevRemoved), CloudNoticeQueue::Queued);
    EXPECT_EQ(push(1, kCloudDevAdded), CloudNoticeQueue::Queued);   // removed then added: both stay
    // Both kinds of "added" merge with each other, as online and offline do. The newer notice
    // replaces the content, so Added2 is what comes out below.
    EXPECT_EQ(push(1, kCloudDevAdded2), CloudNoticeQueue::Coalesced);
    EXPECT_EQ(push(2, kCloudDevOnline), CloudNoticeQueue::Queued);
    EXPECT_EQ(push(2, kCloudDevOffline), CloudNoticeQueue::Coalesced);
    // Device 1 has an older removal waiting, but its latest notice is an add. Merging into the
    // older one would put the add last and leave the device looking present.
    EXPECT_EQ(push(1, kCloudDevRemoved), CloudNoticeQueue::Queued); // after the add: its own place
    std::vector<std::pair<uint64_t, uint32_t>> order;
    CloudNoticeQueue::Block b;
    while (q.Pop(&b)) {
        const Bytes n(b.begin(), b.end());
        order.emplace_back(DevIdOf(n), qelm::LoadLE32(n.data() + 24));
    }
    // The order is that of first queueing: device 2's merged notice stays ahead of device 1's
    // second removal.
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint32_t>>{
                         {1, kCloudDevRemoved}, {1, kCloudDevAdded2}, {2, kCloudDevOffline}, {1, kCloudDevRemoved}}));
    // Popped: a new notice of the device waits again on its own.
    EXPECT_EQ(push(2, kCloudDevOnline), CloudNoticeQueue::Queued);
}

TEST(UdpPackets, ServerPacketKinds)
{
    struct Case {
        Bytes data;
        udpmsg::ServerPacket::Kind kind;
    };
    // Sizes are whole datagrams, header included, and the pairs sit on either side of a limit. 15
    // bytes are less than a header; 16 zero bytes are long enough but lack the magic. A notice
    // needs 1232 bytes, so 1231 is short. A non-zero login result is a refusal, and an unknown
    // command is ignored, not malformed.
    const Case cases[] = {
        {Bytes(15, 0), udpmsg::ServerPacket::Malformed},
        {Bytes(16, 0), udpmsg::ServerPacket::Malformed},
        {FakeAlarmServer::LoginRsp(0, 1, 2, 159), udpmsg::ServerPacket::Ignored},
        {FakeAlarmServer::LoginRsp(0, 1, 2), udpmsg::ServerPacket::LoginAccepted},
        {FakeAlarmServer::LoginRsp(3, 1, 2), udpmsg::ServerPacket::LoginRefused},
        {FakeAlarmServer::Packet(10, 16), udpmsg::ServerPacket::KeepAliveRsp},
        {FakeAlarmServer::Packet(2, 1231), udpmsg::ServerPacket::ShortNotice},
        {FakeAlarmServer::Packet(2, 1232), udpmsg::ServerPacket::Notice},
        {FakeAlarmServer::Packet(5, 80), udpmsg::ServerPacket::Ignored},
    };
    for (const Case& c : cases)
        EXPECT_EQ(udpmsg::ParseServerPacket(c.data.data(), c.data.size()).kind, c.kind) << c.data.size();
}

} // namespace
