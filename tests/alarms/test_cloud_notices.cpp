// Cloud device notices: from a fake alarm server on 127.0.0.1 through the
// session to the main window's handlers, with the device descriptions from
// a fake cloud service; and the restart of the session after its end.
#include "tests/peers/alarm_server_fixture.h"

#include "tests/devices/supervision_util.h"

#include "alarms/udp_login.h"
#include "core/cloud_client.h"
#include "core/log.h"
#include "devices/cloud_notices.h"
#include "platform/clock.h"
#include "platform/wnd.h"

#include <QThread>

#include <fstream>
#include <sstream>
#include <cstring>

namespace {

using alarmtest::Bytes;
using alarmtest::FakeAlarmServer;

// The main window's part: hands the session's messages to the handlers.
class MainWnd : public CWnd {
public:
    // The handle is made in the constructor, so m_hWnd is valid by the time SetUp hands it to the
    // notices as their owner. Without it the session would have no window to send its messages to.
    explicit MainWnd(CCloudNotices* n) : notices(n) { CreateHandle(); }
    CCloudNotices* notices;
    LRESULT OnLinkEnd(WPARAM w, LPARAM l) { return notices->OnCloudLinkEnd(w, l); }
    LRESULT OnNotify(WPARAM w, LPARAM l) { return notices->OnCloudNotify(w, l); }
    DECLARE_MESSAGE_MAP()
};
// The two messages are handed on with their WPARAM and LPARAM untouched, so a test that calls
// OnCloudNotify or OnCloudLinkEnd directly enters at the same point as a message from a real
// session.
BEGIN_MESSAGE_MAP(MainWnd, CWnd)
    ON_MESSAGE(WM_CLOUD_LINK_END, &MainWnd::OnLinkEnd)
    ON_MESSAGE(WM_CLOUD_NOTIFY, &MainWnd::OnNotify)
END_MESSAGE_MAP()

std::string RandomReply()
{
    // First reply of the pair each description takes: the tests script it before every Describe().
    // The length is counted from the body, 24 bytes here, so the header stays right if the body is
    // edited.
    const std::string body = "<xml><rnd>15</rnd></xml>";
    return "HTTP/1.1 200 OK\r\nSet-Cookie: PHPSESSID=abc; path=/\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A caller that passes its own head replaces both the error code and the address: "<err>5</err>"
// gives a refused reply that has no <ip> at all.
std::string Describe(const std::string& ls, const std::string& head = "<err>0</err><ip>1.2.3.4</ip>")
{
    return devtest::FakeCloud::Http("<xml>" + head + "<p2pserver>p2p.example</p2pserver>"
                                    "<relaysvrlist>r1;r2</relaysvrlist>" + ls + "</xml>");
}

// Makes the LPARAM of a notice: a heap copy of the whole 1232-byte block, because the Bytes value
// ends with this function. No test deletes the block after passing it on, so each call to a
// handler needs a block of its own.
LPARAM Block(uint64_t id, uint32_t type, const std::string& text)
{
    Bytes b = FakeAlarmServer::Notice(id, type, text);
    auto* block = new uint8_t[1232];
    std::memcpy(block, b.data(), 1232);
    return reinterpret_cast<LPARAM>(block);
}

// Joins the whole path for one test: the alarm server sends a notice, the CUdpLogin session passes
// it to wnd, wnd calls the notices, and these ask the fake cloud and change g_lstDevInfo. Tests
// about one handler skip the first steps and call the notices directly.
class CloudNoticesTest : public testing::Test {
public:
    void SetUp() override
    {
        devtest::ResetAll();
        suptest::StartDrivers();
        SetDeviceServices(&host);
        CloudAccount a;
        a.user = "acct";
        a.password = "pw";
        a.cloudHost = "127.0.0.1";
        a.cloudPort = cloud.port();
        a.alarmHost = "127.0.0.1";
        a.alarmPort = alarm.port();
        notices.SetAccount(a);
        notices.SetOwner(wnd.m_hWnd);
        // The owner window is set before Start(), so the session knows where to report from its
        // first moment. The factory captures the fixture, which outlives the sessions because
        // TearDown closes them.
        notices.SetSessionFactory([this](const char* u, const char* p, const char* h, int port, HWND owner) {
            ++sessions;
            auto s = std::make_unique<CUdpLogin>(u, p, h, port);
            // The raw pointer is taken before the session is moved into the returned interface
            // pointer. The tests need the concrete type to poll SessionId1(), which they use as
            // the sign that the login was answered.
            lastSession = s.get();
            s->SetOwnerWnd(owner);
            s->Start();
            return std::unique_ptr<ICloudSession>(std::move(s));
        });
    }
    void TearDown() override
    {
        // The session is closed first, while the fake server, the window and the device list it
        // works with still exist. The clock is reset last, as SessionEndsAndRestarts moves it
        // forward and later tests would start with that offset.
        notices.CloseSession();
        devtest::ResetAll();
        qelm::ResetTestClock();
    }
    // Counts rows and not devices: a recorder and its channel rows carry the same DevId, so a
    // recorder with two channels counts as 3. An address change that drops the channel rows
    // therefore shows as 1.
    int Count(const char* devId)
    {
        int n = 0;
        for (const DeviceInfo& d : g_lstDevInfo)
            n += std::strcmp(d.DevId, devId) == 0;
        return n;
    }
    // The result points into the global list. Look the record up again after a notice that may
    // remove or re-add it, as the tests do, and do not keep the old pointer.
    DeviceInfo* First(const char* devId)
    {
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevId, devId) == 0)
                return &d;
        return nullptr;
    }

    // Declared first, so the variable is set before the fake servers and the notices are built and
    // is put back only after they are destroyed.
    qelmtest::ScopedEnv loopback{"QELM2_LOOPBACK_ONLY", "1"};
    suptest::Host host;
    devtest::FakeCloud cloud;
    // Answers the login and nothing else. The command is the 16-bit little-endian number at offset
    // 10 of the datagram; for other commands the list stays empty, so nothing goes back.
    FakeAlarmServer alarm{[](const Bytes& b) {
        std::vector<Bytes> r;
        if (qelm::LoadLE16(b.data() + 10) == udpmsg::kCmdLogin)
            r.push_back(FakeAlarmServer::LoginRsp(0, 1, 2));
        return r;
    }};
    // Must stay above wnd, which keeps a pointer to it: members are built in this order and
    // destroyed in reverse, so the window goes before the object its handlers call.
    CCloudNotices notices;
    MainWnd wnd{&notices};
    int sessions = 0;
    CUdpLogin* lastSession = nullptr; // while the notices hold it
};

TEST_F(CloudNoticesTest, AddNoticeFromTheAlarmServer)
{
    // The largest 64-bit number, the same value as ~0ull in the notices below. It proves the id
    // stays unsigned all the way into text; a signed conversion would look for "-1" and find no
    // device.
    const char* id = "18446744073709551615";
    const std::string ls = std::string("<ls><DevID>") + id +
                           "</DevID><devsn>S1</devsn><devname></devname><devtype>100</devtype>"
                           "<devip>5.6.7.8</devip><devptzport>0</devptzport><devisonline>1</devisonline>"
                           "<devloginuser>admin</devloginuser><devloginpass>x</devloginpass></ls>";
    // Two replies for each description, so four serve the two add notices below. The wait for four
    // requests further down relies on this pairing.
    cloud.Script({RandomReply(), Describe(ls), RandomReply(), Describe(ls)});
    notices.StartSession();
    // Notices are sent only once the session has its id from the login reply, so the test does not
    // depend on how fast the login goes.
    ASSERT_TRUE(alarmtest::WaitFor([&] { return lastSession && lastSession->SessionId1() != 0; }));
    alarm.Send(FakeAlarmServer::Notice(~0ull, kCloudDevAdded, ""));
    ASSERT_TRUE(alarmtest::WaitFor([&] { return Count(id) == 1; }));
    DeviceInfo* d = First(id);
    EXPECT_STREQ(d->DevName, id); // an empty name becomes the id
    EXPECT_EQ(d->DevType, 1);
    EXPECT_EQ(d->nPltDev, 1);
    EXPECT_EQ(d->UseP2P, 1);
    EXPECT_EQ(d->VisitMod, 3);
    EXPECT_EQ(d->AuxPtzId, 0);
    EXPECT_STREQ(d->p2pSvr, "p2p.example");
    EXPECT_STREQ(d->p2pSvrList, "r1;r2");
    EXPECT_STREQ(d->GroupName, "Default");
    EXPECT_STREQ(d->Resolution, "cif");
    EXPECT_EQ(d->Online, 1);
    EXPECT_NE(d->pRtspEvent1, nullptr);

    // The same notice again: the device is there already.
    alarm.Send(FakeAlarmServer::Notice(~0ull, kCloudDevAdded2, ""));
    // The order of the waits matters. DescriptionsWaiting() is also 0 before the second notice has
    // arrived, so the fourth request must be seen first; then the queue must empty, and the events
    // still posted are handled before the rows are counted.
    ASSERT_TRUE(alarmtest::WaitFor([&] { return cloud.Requests().size() >= 4; }));
    ASSERT_TRUE(alarmtest::WaitFor([&] { return notices.DescriptionsWaiting() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Count(id), 1);

    alarm.Send(FakeAlarmServer::Notice(~0ull, kCloudDevOffline, ""));
    ASSERT_TRUE(alarmtest::WaitFor([&] { return First(id)->Online == 0; }));
    alarm.Send(FakeAlarmServer::Notice(~0ull, kCloudDevRemoved, ""));
    ASSERT_TRUE(alarmtest::WaitFor([&] { return Count(id) == 0; }));
}

TEST_F(CloudNoticesTest, AddVariants)
{
    // Registration address and ports from devreginfo; a recorder of code 201;
    // a refused reply; a device known by serial.
    const std::string reg = "&lt;r&gt;&lt;network&gt;&lt;ip&gt;192.168.5.5&lt;/ip&gt;&lt;web&gt;81&lt;/web&gt;"
                            "&lt;ptz&gt;5001&lt;/ptz&gt;&lt;ph&gt;1&lt;/ph&gt;&lt;video&gt;555&lt;/video&gt;"
                            "&lt;/network&gt;&lt;/r&gt;";
    cloud.Script({RandomReply(),
                  Describe("<ls><DevID>41</DevID><devname>Rec</devname><devtype>201</devtype><devip>1.2.3.4</devip>"
                           "<devptzport>9000</devptzport><devloginuser>u</devloginuser><devloginpass>p</devloginpass>"
                           "<devreginfo>" + reg + "</devreginfo></ls>"),
                  RandomReply(), Describe("<ls><DevID>42</DevID><devip>1.1.1.1</devip></ls>", "<err>5</err>")});
    // Take() empties the record of host calls, so the check at the end sees only what these
    // notices caused.
    host.Take();
    notices.OnCloudNotify(2, Block(41, kCloudDevAdded, ""));
    ASSERT_TRUE(alarmtest::WaitFor([&] { return First("41") != nullptr; }));
    DeviceInfo* d = First("41");
    EXPECT_EQ(d->DevType, 4);
    EXPECT_EQ(d->VisitMod, 1);
    EXPECT_EQ(d->RtpOverRtsp, 2);
    EXPECT_STREQ(d->IPAddr, "192.168.5.5");
    EXPECT_EQ(d->PtzPort, 5001);
    EXPECT_EQ(d->WebPort, 81);
    EXPECT_EQ(d->VideoPort, 555);
    EXPECT_GT(d->AuxPtzId, 0);
    notices.OnCloudNotify(2, Block(42, kCloudDevAdded, ""));
    // To show that something did not happen, the test first waits until the request is finished
    // and its events are handled. Counting straight after the notice would give 0 for an accepted
    // reply as well.
    ASSERT_TRUE(alarmtest::WaitFor([&] { return notices.DescriptionsWaiting() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Count("42"), 0);
    EXPECT_EQ(host.Take(), std::vector<std::string>{"ReloadDevTrees"}); // only the add that added
    // The block itself is a valid removal of device 41. Only the WPARAM differs, 3 where the
    // notices above have 2, so a handler that looked at the block alone would delete the device.
    notices.OnCloudNotify(3, Block(41, kCloudDevRemoved, "")); // not a notice
    EXPECT_EQ(Count("41"), 1);
}

TEST_F(CloudNoticesTest, AddressChangeReAddsWithFreshChannelState)
{
    DeviceInfo nvr = suptest::Dev("77", "Yard NVR", 4, "10.0.0.3", 0, 1);
    nvr.nPltDev = 1;
    nvr.NVRChannels = 2;
    std::strcpy(nvr.ChannelStates, "11");
    std::strcpy(nvr.GroupName, "Outside");
    std::strcpy(nvr.LoginName, "admin");
    std::strcpy(nvr.LoginPsw, "pw");
    nvr.WatchFlag = 1;
    g_lstDevInfo.push_back(nvr);
    // The channel rows are copies of the recorder's row with a channel number and another name.
    // They share DevId 77, so Count("77") is 3 before the change and must be 1 after it.
    for (int c = 1; c <= 2; ++c) {
        DeviceInfo ch = nvr;
        ch.CurNVRChannel = c;
        std::snprintf(ch.DevName, sizeof ch.DevName, "Channel-%d", c);
        g_lstDevInfo.push_back(ch);
    }
    host.Take();
    // The readable form is five key:value lines in the order ip, ptz, web, video, ph. The new
    // address comes with the notice, so no cloud reply is scripted, and the result is checked
    // without waiting.
    notices.OnCloudNotify(2, Block(77, kCloudDevMoved, "ip:10.1.2.3\r\nptz:8091\r\nweb:80\r\nvideo:554\r\nph:1"));
    ASSERT_EQ(Count("77"), 1);
    DeviceInfo* d = First("77");
    EXPECT_STREQ(d->IPAddr, "10.1.2.3");
    EXPECT_EQ(d->PtzPort, 8091);
    EXPECT_EQ(d->VideoPort, 554);
    // Name and group are carried over from the old record, while WatchFlag, set to 1 above, starts
    // again at 0. The next test uses that difference to tell an untouched record from a re-added
    // one.
    EXPECT_STREQ(d->DevName, "Yard NVR");
    EXPECT_STREQ(d->GroupName, "Outside");
    EXPECT_EQ(d->WatchFlag, 0);
    // Its channel rows went with it: the next count must make them again.
    EXPECT_EQ(d->NVRChannels, 0);
    EXPECT_STREQ(d->ChannelStates, "");
    EXPECT_GT(d->AuxPtzId, 0);

}

TEST_F(CloudNoticesTest, UnreadableAddressChangeKeepsTheDevice)
{
    QTemporaryDir logDir;
    const std::string logPath = logDir.filePath("clientlog.txt").toStdString();
    ASSERT_EQ(OpenLog(logPath.c_str()), 0);
    DeviceInfo cam = suptest::Dev("79", "Gate", 1, "10.0.0.9", 0, 1);
    cam.nPltDev = 1;
    std::strcpy(cam.LoginName, "admin");
    std::strcpy(cam.LoginPsw, "pw");
    cam.PtzPort = 5000;
    cam.VideoPort = 554;
    // Serves as a marker: a re-added record would have 0 here, as the test above shows, so finding
    // 1 afterwards proves the record was never replaced.
    cam.WatchFlag = 1;
    g_lstDevInfo.push_back(cam);
    const std::string full(1204, 'A'); // fills the field without an end
    const char* texts[] = {
        "ip:10.1.2.4\r\nptz:1\r\nweb:80\r\nvideo:554",                       // four lines
        "ip:10.1.2.4\r\nptz:1\r\nweb:80\r\nvideo:554\r\nph:1\r\nextra:1",    // six
        "",
        "10.1.2.4\r\nptz:1\r\nweb:80\r\nvideo:554\r\nph:1",                    // no key
        "ip:\r\nptz:1\r\nweb:80\r\nvideo:554\r\nph:1",                         // no address
        "ip:10.1.2.4\r\nptz:x1\r\nweb:80\r\nvideo:554\r\nph:1",                // port not a number
        "ip:10.1.2.4\r\nptz:1\r\nweb:80\r\nvideo:70000\r\nph:1",               // port past 65535
        full.c_str(),
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Bytes b = FakeAlarmServer::Notice(79, kCloudDevMoved, "");
        auto* block = new uint8_t[1232];
        std::memcpy(block, b.data(), 1232);
        // The text field starts at offset 28 and holds 1204 bytes, which ends exactly at 28 + 1204
        // = 1232, the size of the block. The text of 1204 letters leaves no room for a closing
        // zero, so the reader must stop at the field's length.
        std::memcpy(block + 28, text, std::min<std::size_t>(std::strlen(text), 1204));
        notices.OnCloudNotify(2, reinterpret_cast<LPARAM>(block));
        ASSERT_EQ(Count("79"), 1);
        const DeviceInfo* d = First("79");
        EXPECT_STREQ(d->IPAddr, "10.0.0.9");
        EXPECT_EQ(d->PtzPort, 5000);
        EXPECT_EQ(d->VideoPort, 554);
        EXPECT_EQ(d->WatchFlag, 1); // the same record, not a re-added copy
    }
    // The same through the session: a four-line change, then the device goes
    // offline; once that is in, the change before it was handled.
    notices.StartSession();
    ASSERT_TRUE(alarmtest::WaitFor([&] { return lastSession && lastSession->SessionId1() != 0; }));
    alarm.Send(FakeAlarmServer::Notice(79, kCloudDevMoved, "ip:10.1.2.4\r\nptz:1\r\nweb:80\r\nvideo:554"));
    alarm.Send(FakeAlarmServer::Notice(79, kCloudDevOffline, ""));
    ASSERT_TRUE(alarmtest::WaitFor([&] { return First("79") && First("79")->Online == 0; }));
    ASSERT_EQ(Count("79"), 1);
    EXPECT_STREQ(First("79")->IPAddr, "10.0.0.9");

    // The log must be flushed and closed before the file is read, or the last lines could be
    // absent from the count.
    FlushLog();
    CloseLog();
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    std::size_t lines = 0;
    const std::string needle = "address change of devid=79 not readable";
    // Each search starts one character after the last hit, so the same hit is not found twice.
    for (std::size_t at = 0; (at = log.str().find(needle, at)) != std::string::npos; ++at)
        ++lines;
    // Eight texts given to the handler and one sent through the session make 9 lines. Every
    // unreadable change is logged, even when the same device sends them in quick succession.
    EXPECT_EQ(lines, std::size(texts) + 1);
}

TEST_F(CloudNoticesTest, OnlineOfflineMarkTheFirstRecord)
{
    // Both rows have DevId 90 and start offline. Only the first in list order may change, so the
    // recorder has to stand before its channel, and the checks tell the rows apart by name.
    g_lstDevInfo.push_back(suptest::Dev("90", "Rec", 4, "10.0.0.3", 0, 0));
    DeviceInfo ch = suptest::Dev("90", "Channel-1", 4, "10.0.0.3", 0, 0);
    ch.CurNVRChannel = 1;
    g_lstDevInfo.push_back(ch);
    host.Take();
    notices.OnCloudNotify(2, Block(90, kCloudDevOnline, ""));
    EXPECT_EQ(devtest::FindDev("90", "Rec")->Online, 1);
    EXPECT_EQ(devtest::FindDev("90", "Channel-1")->Online, 0);
    notices.OnCloudNotify(2, Block(91, kCloudDevOffline, "")); // nobody: trees rebuilt anyway
    notices.OnCloudNotify(2, Block(90, kCloudDevNothing, ""));
    EXPECT_EQ(host.Take(), (std::vector<std::string>{"ReloadDevTrees", "ReloadDevTrees"}));
}

// An account service that takes connections and never answers; counts the
// connections the client gave up on.
class SilentService {
public:
    // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname()
    // reads back. The socket listens before the thread starts, so a client can connect as soon as
    // the constructor returns.
    SilentService()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_listen, 64);
        m_thread = std::thread([this] { Run(); });
    }
    // The thread is joined before any socket is closed, because Run() uses m_conns and m_listen
    // without a lock. Its poll() waits 10 ms at most, so the join is short.
    ~SilentService()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_conns)
            close(fd);
        close(m_listen);
    }
    int port() const { return m_port; }
    int Accepted() const { return m_accepted; }
    int ClosedByClient() const { return m_closed; }

private:
    // Each pass builds a fresh poll set with the listener at index 0 and the connections after it.
    // The second loop walks that copy, so connections can be added to or erased from m_conns
    // meanwhile; a new one is polled from the next pass on.
    void Run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (int fd : m_conns)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    m_conns.push_back(fd);
                    ++m_accepted;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                // Request bytes are read and dropped without an answer. A result of 0 or less
                // means the client's end is gone, which is what m_closed counts.
                const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ++m_closed;
                    m_conns.erase(std::find(m_conns.begin(), m_conns.end(), fds[i].fd));
                    close(fds[i].fd);
                }
            }
        }
    }
    int m_listen = -1;
    int m_port = 0;
    // The flag and the two counters are atomic because the test's thread uses them while Run() is
    // working; m_conns is touched by the test's side only after the join.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_closed{0};
    std::vector<int> m_conns;
    std::thread m_thread;
};

TEST_F(CloudNoticesTest, AddNoticesNeverWaitOnTheAccountService)
{
    SilentService silent;
    CloudAccount a = notices.Account();
    a.cloudPort = silent.port();
    // A separate object and not the fixture's, so the test can destroy it while a request is still
    // out.
    auto waiting = std::make_unique<CCloudNotices>();
    waiting->SetAccount(a);
    SetCloudTimeout(5000);
    // The time-out is global to the process. The destructor puts the default back even when an
    // ASSERT leaves the test early.
    struct RestoreTimeout {
        ~RestoreTimeout() { SetCloudTimeout(kCloudTimeoutMs); }
    } restore;

    // Each handler returns while its request is still out: no request has
    // ended (timed out) by the time all ten are handled.
    for (uint64_t id = 500; id < 510; ++id)
        waiting->OnCloudNotify(2, Block(id, kCloudDevAdded, ""));
    EXPECT_EQ(silent.ClosedByClient(), 0);
    EXPECT_EQ(waiting->DescriptionsWaiting(), 10u);
    // A repeat is asked once; a flood of new ids stops at the bound.
    waiting->OnCloudNotify(2, Block(505, kCloudDevAdded2, ""));
    // Id 505 is one of the ten already waiting, from 500 to 509, so the number stays at 10
    // although the notice type differs.
    EXPECT_EQ(waiting->DescriptionsWaiting(), 10u);
    // Offers twice as many new ids as the bound allows, on top of the ten waiting, so the bound is
    // surely reached; ids beyond it are dropped and not queued.
    for (uint64_t id = 1000; id < 1000 + 2 * CCloudNotices::kMaxDescriptionsWaiting; ++id)
        waiting->OnCloudNotify(2, Block(id, kCloudDevAdded, ""));
    EXPECT_EQ(waiting->DescriptionsWaiting(), CCloudNotices::kMaxDescriptionsWaiting);
    ASSERT_TRUE(alarmtest::WaitFor([&] { return silent.Accepted() >= 1; }));
    // Closing with a request out does not wait for the service either.
    waiting.reset();
    EXPECT_EQ(silent.ClosedByClient(), 0);
    EXPECT_EQ(Count("500"), 0);
}

TEST_F(CloudNoticesTest, ServerThatAnswersEveryLoginWronglyIsRetriedWithBackoff)
{
    QTemporaryDir logDir;
    const std::string logPath = logDir.filePath("clientlog.txt").toStdString();
    ASSERT_EQ(OpenLog(logPath.c_str()), 0);
    // Same login reply as the fixture's server but for the fourth argument, 1600. The session
    // rejects it and ends with reason 4, as the log lines below show, so every login leads to
    // another failure.
    FakeAlarmServer oversized([](const Bytes& b) {
        std::vector<Bytes> r;
        if (qelm::LoadLE16(b.data() + 10) == udpmsg::kCmdLogin)
            r.push_back(FakeAlarmServer::LoginRsp(0, 1, 2, 1600));
        return r;
    });
    CloudAccount a = notices.Account();
    a.alarmPort = oversized.port();
    notices.SetAccount(a);
    notices.StartSession();
    ASSERT_TRUE(alarmtest::WaitFor([&] { return !oversized.ReceivedCommand(udpmsg::kCmdLogin).empty(); },
                                   qelmtest::kStateWaitMs));
    // From the first on, at once this would be thousands of sessions; with
    // the back-off from 1 s, a few at most however slow or fast the machine is.
    alarmtest::WaitFor([] { return false; }, 2500);
    const std::size_t logins = oversized.ReceivedCommand(udpmsg::kCmdLogin).size();
    EXPECT_LE(logins, 3u);
    EXPECT_LE(notices.NextBackoffMs(), 7000);
    notices.CloseSession();
    FlushLog();
    CloseLog();
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.str().find(needle, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // The same failure within the minute is written once.
    EXPECT_EQ(count("CUdpLogin::End(): session ended, reason=4"), 1u);
    // The session and the notices each write a line of their own about the same end, so both texts
    // are counted, and each must appear once however many sessions failed.
    EXPECT_EQ(count("alarm server session ended, reason=4"), 1u);
}

// A session without thread or network that notes its calls in the test's list. "start" is written
// by the constructor, so the list also shows when the factory was called. The list must outlive
// the session, which the CloseSession() at the end of the test sees to.
class FakeSession : public ICloudSession {
public:
    explicit FakeSession(std::vector<std::string>* log) : m_log(log) { m_log->push_back("start"); }
    void Logout() override { m_log->push_back("logout"); }
    void Stop() override { m_log->push_back("stop"); }

private:
    std::vector<std::string>* m_log;
};

TEST_F(CloudNoticesTest, SessionEndsAndRestarts)
{
    std::vector<std::string> log;
    notices.SetSessionFactory([&](const char* u, const char*, const char* h, int port, HWND owner) {
        EXPECT_STREQ(u, "acct");
        EXPECT_STREQ(h, "127.0.0.1");
        EXPECT_EQ(port, alarm.port());
        EXPECT_EQ(owner, wnd.m_hWnd);
        return std::unique_ptr<ICloudSession>(new FakeSession(&log));
    });
    // First wait 100 ms and cap 400 ms, so the real waits in this test stay short. The cap is also
    // the age at which a session counts as having lasted.
    notices.SetBackoff(100, 400);
    notices.StartSession();
    notices.OnCloudLinkEnd(kLinkTimeout, 0); // it waited out its time-out: again at once
    EXPECT_EQ(log, (std::vector<std::string>{"start", "stop", "start"}));
    // Moves the clock by exactly the cap: an age of 400 ms already counts as lasting, so the
    // restart is immediate.
    qelm::AdvanceTestClock(std::chrono::milliseconds(400));
    notices.OnCloudLinkEnd(kLinkRecvFailed, 0); // lived past the cap: again at once
    EXPECT_EQ(log, (std::vector<std::string>{"start", "stop", "start", "stop", "start"}));
    EXPECT_FALSE(notices.RestartPending());
    notices.OnCloudLinkEnd(kLinkRecvFailed, 0); // ended soon after it began: later
    EXPECT_TRUE(notices.RestartPending());
    ASSERT_TRUE(alarmtest::WaitFor([&] { return notices.HasSession(); }));
    // With the quick end above these make six in a row: the wait doubles from 100 to 200 to 400
    // and then stays there. Each turn waits for the new session, since an end without a session is
    // ignored.
    for (int i = 0; i < 5; ++i) {
        notices.OnCloudLinkEnd(kLinkRecvFailed, 0);
        ASSERT_TRUE(alarmtest::WaitFor([&] { return notices.HasSession(); }));
    }
    EXPECT_EQ(notices.NextBackoffMs(), 400); // doubled up to the cap
    qelm::AdvanceTestClock(std::chrono::milliseconds(400));
    notices.OnCloudLinkEnd(kLinkWaitFailed, 0); // a session that lasted starts the count again
    EXPECT_TRUE(notices.HasSession());

    log.clear();
    notices.OnCloudLinkEnd(kLinkNoHost, 0); // ended before the network: later
    EXPECT_EQ(log, std::vector<std::string>{"stop"});
    EXPECT_TRUE(notices.RestartPending());
    notices.OnCloudLinkEnd(kLinkNoHost, 0); // no session meanwhile: a stale end changes nothing
    ASSERT_TRUE(alarmtest::WaitFor([&] { return notices.HasSession(); }));
    // One "stop" and one "start" prove that the stale end neither stopped anything nor planned a
    // second restart.
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "start"}));
    notices.OnCloudLinkEnd(kLinkNoSocket, 0);
    // This is the second quick end since the count started again: 100 for the first, 200 now.
    EXPECT_EQ(notices.NextBackoffMs(), 200); // doubles while ends stay quick
    ASSERT_TRUE(alarmtest::WaitFor([&] { return notices.HasSession(); }));

    log.clear();
    host.Take();
    // A refusal is final: the session is stopped, the message appears once although the end is
    // reported twice, and no restart is planned.
    notices.OnCloudLinkEnd(kLinkRefused, 0);
    notices.OnCloudLinkEnd(kLinkRefused, 0);
    EXPECT_EQ(log, std::vector<std::string>{"stop"});
    EXPECT_EQ(host.Take(), std::vector<std::string>{"ShowMsg 0 0 1433"});
    EXPECT_FALSE(notices.HasSession());
    EXPECT_FALSE(notices.RestartPending());

    // An explicit start still works after a refusal. The list is cleared after it, so only the
    // calls of the close remain: the logout comes first, then the stop.
    notices.StartSession();
    log.clear();
    notices.CloseSession();
    EXPECT_EQ(log, (std::vector<std::string>{"logout", "stop"}));
    notices.OnCloudLinkEnd(kLinkTimeout, 0); // after the close: nothing restarts
    EXPECT_FALSE(notices.HasSession());
}

} // namespace
