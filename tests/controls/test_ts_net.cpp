// The relay transport over 127.0.0.1: two transports (a server and a client)
// in one process, both delivering to one message window, and raw sockets for
// hostile peers and silent servers.
#include "controls/relaylib/ts_net_transport.h"

#include "platform/message.h"
#include "platform/wnd.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "tests/peers/rtsp_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/ts_raw_peer.h"
#include "tests/support/wait_for.h"
#include "platform/fixed_field.h"
#include "platform/logsink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qelm::ts::net;

namespace {

const char kName[] = "00:11:22:33:44:55:127.0.0.9";
const char kDigest[] = "e10adc3949ba59abbe56e057f20f883e";

// A request record addressed to kName.
template <class R>
R Named()
{
    R r{};
    qelm::CopyZeroFilled(r.szName, kTsNameSize, kName);
    return r;
}

bool PumpUntil(const std::function<bool()>& cond, int seconds = 30)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Got {
    UINT msg;
    std::vector<char> rec;   // the record's bytes
    std::vector<char> extra; // the array it points to
    LPARAM l;
};

std::size_t RecordSize(UINT msg)
{
    switch (msg) {
    case WM_TS_DEVLIST: return sizeof(TsDevListRecord);
    case WM_TS_CHANNEL_STATE:
    case WM_TS_ALARM:
    case WM_TS_PRESET_LIST_REQ:
    case WM_TS_REPLAY_BYDATE_STOPPED: return sizeof(TsNameRecord);
    case WM_TS_VIDEO_REQ:
    case WM_TS_VIDEO_CLOSE:
    case WM_TS_VIDEO_REQ_END: return sizeof(TsVideoRequest);
    case WM_TS_VIDEO_RSP: return sizeof(TsVideoAnswer);
    case WM_TS_SEARCH: return sizeof(TsSearchRequest);
    case WM_TS_SEARCH_END: return kSearchEndFixed;
    case WM_TS_REPLAY_START:
    case WM_TS_DLOAD_START: return sizeof(TsReplayRequest);
    case WM_TS_REPLAY_START_RSP: return sizeof(TsReplayStartAnswer);
    case WM_TS_REPLAY_CTRL:
    case WM_TS_REPLAY_SEEK:
    case WM_TS_REPLAY_SPEED:
    case WM_TS_DLOAD_STOP: return sizeof(TsReplayControl);
    case WM_TS_REPLAY_STOPPED:
    case WM_TS_DLOAD_ACK:
    case WM_TS_DLOAD_END: return sizeof(TsPathRecord);
    case WM_TS_PTZ: return sizeof(TsPtzRequest);
    case WM_TS_PRESET_LIST:
    case WM_TS_PRESET: return sizeof(TsPresetRecord);
    case WM_TS_PTZ_ADVANCE: return sizeof(TsPtzAdvanceRequest);
    case WM_TS_SEARCH_BYDATE: return sizeof(TsSearchByDateRequest);
    case WM_TS_SEARCH_BYDATE_RSP: return kByDateAnswerFixed;
    case WM_TS_REPLAY_BYDATE_START: return sizeof(TsReplayByDateRequest);
    case WM_TS_REPLAY_BYDATE_CTRL:
    case WM_TS_REPLAY_BYDATE_SEEK:
    case WM_TS_REPLAY_BYDATE_SPEED: return sizeof(TsReplayByDateControl);
    default: return 0;
    }
}

// Takes every relay message, keeps a copy of its record and releases it.
class CNetHostWnd : public CWnd {
public:
    std::mutex mutex;
    std::vector<Got> got;
    std::string user = "ADMIN";
    std::string digest = kDigest;
    std::atomic<int> checks{0};

    std::vector<Got> Of(UINT msg)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Got> out;
        for (const Got& g : got)
            if (g.msg == msg)
                out.push_back(g);
        return out;
    }
    bool WaitFor(UINT msg, std::size_t n = 1, int seconds = 30)
    {
        return PumpUntil([&] { return Of(msg).size() >= n; }, seconds);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        got.clear();
    }

    LRESULT Take(UINT msg, WPARAM w, LPARAM l)
    {
        Got g{msg, {}, {}, l};
        void* rec = reinterpret_cast<void*>(w);
        if (const std::size_t n = RecordSize(msg); n && rec) {
            g.rec.assign(static_cast<char*>(rec), static_cast<char*>(rec) + n);
            if (msg == WM_TS_DEVLIST) {
                auto* list = static_cast<TsDevListRecord*>(rec);
                if (list->pItems) {
                    g.extra.assign(reinterpret_cast<char*>(list->pItems),
                                   reinterpret_cast<char*>(list->pItems) + list->nCount * sizeof(RelayDevRecord));
                    TS_Delete(list->pItems, TS_DELETE_ARRAY);
                }
            } else if (msg == WM_TS_SEARCH_END) {
                auto* end = static_cast<TsSearchEnd*>(rec);
                if (end->pText) {
                    g.extra.assign(end->pText, end->pText + end->nTextRef);
                    TS_Delete(end->pText, TS_DELETE_ARRAY);
                }
            } else if (msg == WM_TS_SEARCH_BYDATE_RSP) {
                auto* ans = static_cast<TsSearchByDateAnswer*>(rec);
                if (ans->pMinuteMap) {
                    g.extra.assign(ans->pMinuteMap, ans->pMinuteMap + kTsMinuteMapSize);
                    TS_Delete(ans->pMinuteMap, TS_DELETE_ARRAY);
                }
            }
            TS_Delete(rec, TS_DELETE_RECORD);
        }
        if (msg == WM_TS_ALARM) {
            auto* alarm = reinterpret_cast<_ALARM_INFO*>(l);
            g.extra.assign(reinterpret_cast<char*>(alarm), reinterpret_cast<char*>(alarm) + sizeof *alarm);
            TS_Delete(alarm, TS_DELETE_RECORD);
            g.l = 0;
        }
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(std::move(g));
        return 0;
    }

protected:
    LRESULT OnLoginCheck(WPARAM w, LPARAM l)
    {
        ++checks;
        std::string u = reinterpret_cast<const char*>(w);
        for (char& c : u)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return u == user && qelm::ts::LoginDigestMatches(reinterpret_cast<const char*>(l), digest.c_str()) ? 0 : 1;
    }
#define TS_TAKE(M)                                                                                                   \
    LRESULT On_##M(WPARAM w, LPARAM l) { return Take(M, w, l); }
    TS_TAKE(WM_TS_PARENT_LOST)
    TS_TAKE(WM_TS_DEVLIST_REQ)
    TS_TAKE(WM_TS_DEVLIST)
    TS_TAKE(WM_TS_CHANNEL_STATE)
    TS_TAKE(WM_TS_ALARM)
    TS_TAKE(WM_TS_DEVLIST_CHANGED)
    TS_TAKE(WM_TS_VIDEO_REQ)
    TS_TAKE(WM_TS_VIDEO_RSP)
    TS_TAKE(WM_TS_VIDEO_CLOSE)
    TS_TAKE(WM_TS_VIDEO_REQ_END)
    TS_TAKE(WM_TS_SEARCH)
    TS_TAKE(WM_TS_SEARCH_END)
    TS_TAKE(WM_TS_REPLAY_START)
    TS_TAKE(WM_TS_REPLAY_START_RSP)
    TS_TAKE(WM_TS_REPLAY_CTRL)
    TS_TAKE(WM_TS_REPLAY_SEEK)
    TS_TAKE(WM_TS_REPLAY_SPEED)
    TS_TAKE(WM_TS_REPLAY_STOPPED)
    TS_TAKE(WM_TS_DLOAD_START)
    TS_TAKE(WM_TS_DLOAD_ACK)
    TS_TAKE(WM_TS_DLOAD_STOP)
    TS_TAKE(WM_TS_DLOAD_END)
    TS_TAKE(WM_TS_PTZ)
    TS_TAKE(WM_TS_PRESET_LIST_REQ)
    TS_TAKE(WM_TS_PRESET_LIST)
    TS_TAKE(WM_TS_PRESET)
    TS_TAKE(WM_TS_PTZ_ADVANCE)
    TS_TAKE(WM_TS_SEARCH_BYDATE)
    TS_TAKE(WM_TS_SEARCH_BYDATE_RSP)
    TS_TAKE(WM_TS_REPLAY_BYDATE_START)
    TS_TAKE(WM_TS_REPLAY_BYDATE_CTRL)
    TS_TAKE(WM_TS_REPLAY_BYDATE_SEEK)
    TS_TAKE(WM_TS_REPLAY_BYDATE_SPEED)
    TS_TAKE(WM_TS_REPLAY_BYDATE_STOPPED)
#undef TS_TAKE
    DECLARE_MESSAGE_MAP()
};

#define TS_ENTRY(M) ON_MESSAGE(M, &CNetHostWnd::On_##M)
BEGIN_MESSAGE_MAP(CNetHostWnd, CWnd)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &CNetHostWnd::OnLoginCheck)
    TS_ENTRY(WM_TS_PARENT_LOST)
    TS_ENTRY(WM_TS_DEVLIST_REQ)
    TS_ENTRY(WM_TS_DEVLIST)
    TS_ENTRY(WM_TS_CHANNEL_STATE)
    TS_ENTRY(WM_TS_ALARM)
    TS_ENTRY(WM_TS_DEVLIST_CHANGED)
    TS_ENTRY(WM_TS_VIDEO_REQ)
    TS_ENTRY(WM_TS_VIDEO_RSP)
    TS_ENTRY(WM_TS_VIDEO_CLOSE)
    TS_ENTRY(WM_TS_VIDEO_REQ_END)
    TS_ENTRY(WM_TS_SEARCH)
    TS_ENTRY(WM_TS_SEARCH_END)
    TS_ENTRY(WM_TS_REPLAY_START)
    TS_ENTRY(WM_TS_REPLAY_START_RSP)
    TS_ENTRY(WM_TS_REPLAY_CTRL)
    TS_ENTRY(WM_TS_REPLAY_SEEK)
    TS_ENTRY(WM_TS_REPLAY_SPEED)
    TS_ENTRY(WM_TS_REPLAY_STOPPED)
    TS_ENTRY(WM_TS_DLOAD_START)
    TS_ENTRY(WM_TS_DLOAD_ACK)
    TS_ENTRY(WM_TS_DLOAD_STOP)
    TS_ENTRY(WM_TS_DLOAD_END)
    TS_ENTRY(WM_TS_PTZ)
    TS_ENTRY(WM_TS_PRESET_LIST_REQ)
    TS_ENTRY(WM_TS_PRESET_LIST)
    TS_ENTRY(WM_TS_PRESET)
    TS_ENTRY(WM_TS_PTZ_ADVANCE)
    TS_ENTRY(WM_TS_SEARCH_BYDATE)
    TS_ENTRY(WM_TS_SEARCH_BYDATE_RSP)
    TS_ENTRY(WM_TS_REPLAY_BYDATE_START)
    TS_ENTRY(WM_TS_REPLAY_BYDATE_CTRL)
    TS_ENTRY(WM_TS_REPLAY_BYDATE_SEEK)
    TS_ENTRY(WM_TS_REPLAY_BYDATE_SPEED)
    TS_ENTRY(WM_TS_REPLAY_BYDATE_STOPPED)
END_MESSAGE_MAP()
#undef TS_ENTRY

template <class T>
std::vector<char> Bytes(const T& v)
{
    return std::vector<char>(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + sizeof v);
}

// A hand-speaking peer whose waits serve the login check this thread owes.
struct RawPeer : qelm::tstest::RawPeer {
    RawPeer() { whileWaiting = [] { qelm::ProcessSentMessages(); }; }
};

using qelm::tstest::RawServer;

class TsNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TS_Init();
        m_baseline = qelm::ts::LiveAllocations();
        ASSERT_TRUE(wnd.Create(nullptr, CRect(0, 0, 10, 10)));
        TS_SetMsgWnd(wnd.m_hWnd);
    }
    void TearDown() override
    {
        client.reset();
        server.reset();
        TS_SetMsgWnd(nullptr);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        TS_Release();
        EXPECT_EQ(qelm::ts::LiveAllocations(), m_baseline) << "library records leaked";
    }
    void Serve(int channels = 16, int users = 8, Transport::Options o = {})
    {
        server = std::make_unique<Transport>(o);
        std::string why;
        ASSERT_TRUE(server->Start("127.0.0.1", 0, channels, users, &why)) << why;
        ASSERT_GT(server->BoundPort(), 0);
    }
    int ServeAndLogIn()
    {
        Serve();
        return LogIn();
    }
    int LogIn(Transport::Options o = {})
    {
        if (!client)
            client = std::make_unique<Transport>(o);
        return client->Login("127.0.0.1", server->BoundPort(), "admin", kDigest);
    }

    CNetHostWnd wnd;
    std::unique_ptr<Transport> server;
    std::unique_ptr<Transport> client;
    std::size_t m_baseline = 0;
};

// --- login ------------------------------------------------------------------------------

TEST_F(TsNetTest, LoginAcceptsTheRightDigestOnlyAndNeverSendsIt)
{
    Serve(16, 8);
    struct Case {
        const char* user;
        const char* digest;
        bool accepted;
    } cases[] = {
        {"admin", kDigest, true},
        {"Admin", "E10ADC3949BA59ABBE56E057F20F883E", true}, // letter case does not matter
        {"admin", "00000000000000000000000000000000", false},
        {"guest", kDigest, false},
    };
    for (const Case& c : cases) {
        Transport t;
        const int id = t.Login("127.0.0.1", server->BoundPort(), c.user, c.digest);
        EXPECT_EQ(id > 0, c.accepted) << c.user << " " << c.digest;
        if (id > 0) {
            EXPECT_TRUE(t.IsInner(id)) << "loopback is the inner network";
        }
    }
    // The login record carries a response over the nonce, not the digest.
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->BoundPort()));
    Frame f;
    ASSERT_TRUE(peer.Read(&f));
    ASSERT_EQ(f.kind, kNonce);
    NonceRecord n;
    std::memcpy(&n, f.payload.data(), sizeof n);
    EXPECT_EQ(std::strlen(n.szNonce), 32u);
    EXPECT_NE(LoginResponse(n.szNonce, kDigest), "E10ADC3949BA59ABBE56E057F20F883E");
    EXPECT_FALSE(qelm::ts::LoginDigestMatches(("MD5:" + std::string(n.szNonce) + ":" + kDigest).c_str(), kDigest));
}

TEST_F(TsNetTest, UserCountRefusesTheLoginOverIt)
{
    Serve(16, 1);
    Transport a, b;
    EXPECT_GT(a.Login("127.0.0.1", server->BoundPort(), "admin", kDigest), 0);
    EXPECT_EQ(b.Login("127.0.0.1", server->BoundPort(), "admin", kDigest), 0);
    ASSERT_TRUE(server->Modify(16, 2));
    EXPECT_GT(b.Login("127.0.0.1", server->BoundPort(), "admin", kDigest), 0);
}

// A peer's time to log in is its own: a server pass that runs long (a busy
// machine) neither counts against a peer that answers its nonce at once,
// however late the nonce left, nor closes it with its login come and unread.
TEST_F(TsNetTest, APeerAnsweringAtOnceIsNotLateForTheServersSlowPasses)
{
    // Shared with the poll thread, which may run a pass after this body ends.
    auto slow = std::make_shared<std::atomic<bool>>(false);
    Transport::Options o;
    o.loginTimeoutMs = 300;
    // Each pass while slow outlasts the peer's whole time to log in: the
    // server's own delay, which the fixture makes (not a wait for a state).
    o.duringPass = [slow, ms = o.loginTimeoutMs] {
        if (*slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * ms));
    };
    Serve(16, 8, o);
    *slow = true;
    RawPeer p;
    ASSERT_TRUE(p.Connect(server->BoundPort()));
    ASSERT_TRUE(p.SendLogin("admin", kDigest)) << "no nonce";
    EXPECT_EQ(p.LoginAnswer(), 0) << "closed as late";
    *slow = false;
    EXPECT_EQ(wnd.checks, 1);
}

TEST_F(TsNetTest, PeerThatDoesNotLogInInTimeOrAsksFirstIsClosed)
{
    Transport::Options o;
    o.loginTimeoutMs = 300;
    Serve(16, 8, o);
    RawPeer silent;
    ASSERT_TRUE(silent.Connect(server->BoundPort()));
    EXPECT_TRUE(silent.ClosedByServer());

    RawPeer early;
    ASSERT_TRUE(early.Connect(server->BoundPort()));
    ASSERT_TRUE(early.SendBytes(Encode(kDevListReq, nullptr, 0)));
    EXPECT_TRUE(early.ClosedByServer());
    // A login frame claiming megabytes is refused from its header.
    RawPeer big;
    ASSERT_TRUE(big.Connect(server->BoundPort()));
    auto header = Encode(kLogin, nullptr, 0);
    const uint32_t len = 1u << 20;
    std::memcpy(header.data() + 8, &len, 4);
    ASSERT_TRUE(big.SendBytes(header));
    EXPECT_TRUE(big.ClosedByServer());

    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(wnd.Of(WM_TS_DEVLIST_REQ).empty()) << "no request before the login";
    EXPECT_EQ(wnd.checks, 0);
}

// --- requests and answers ------------------------------------------------------------------

TEST_F(TsNetTest, EveryRequestReachesTheWindowByteForByte)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);

    auto video = Named<TsVideoRequest>();
    video.nStreamType = 1;
    video.nChannel = 3;
    video.nPeer = 77;
    auto ptz = Named<TsPtzRequest>();
    ptz.nChannel = 2;
    ptz.nPanSpeed = 5;
    ptz.nTiltSpeed = 6;
    ptz.nCode = 9;
    auto adv = Named<TsPtzAdvanceRequest>();
    adv.nCode = 37;
    auto presetReq = Named<TsNameRecord>();
    presetReq.nChannel = 3;
    auto preset = std::make_unique<TsPresetRecord>();
    qelm::CopyZeroFilled(preset->szName, kTsNameSize, kName);
    preset->nChannel = 3;
    std::memset(preset->szText, 'x', kTsPresetTextSize - 1);
    auto search = Named<TsSearchRequest>();
    search.nStream = 2;
    search.llMinSize = -1;
    search.llMaxSize = 1LL << 40;
    qelm::CopyZeroFilled(search.szStart, 30, "2026-12-01 00:00:00");
    qelm::CopyZeroFilled(search.szEnd, 30, "2026-12-02 23:59:59");
    search.nPeer = 5;
    auto byDate = Named<TsSearchByDateRequest>();
    byDate.nYear = 2026;
    byDate.nMonth = 12;
    byDate.nDay = 11;
    auto replay = Named<TsReplayRequest>();
    replay.nValueA = 11;
    replay.nValueB = 12;
    qelm::CopyZeroFilled(replay.szPath, kTsPathSize, "/rec/Record/a.avi");
    replay.nPeer = 3;
    auto byDateStart = Named<TsReplayByDateRequest>();
    byDateStart.nChannel = 1;
    byDateStart.nStartSec = 3600;

    struct Case {
        uint16_t kind;
        UINT msg;
        std::vector<char> rec;
        bool handle;
    } cases[] = {
        {kVideoReq, WM_TS_VIDEO_REQ, Bytes(video), true},
        {kPtz, WM_TS_PTZ, Bytes(ptz), true},
        {kPtzAdvance, WM_TS_PTZ_ADVANCE, Bytes(adv), true},
        {kPresetListReq, WM_TS_PRESET_LIST_REQ, Bytes(presetReq), true},
        {kPreset, WM_TS_PRESET, Bytes(*preset), true},
        {kSearch, WM_TS_SEARCH, Bytes(search), true},
        {kSearchByDate, WM_TS_SEARCH_BYDATE, Bytes(byDate), true},
        {kReplayStart, WM_TS_REPLAY_START, Bytes(replay), true},
        {kByDateStart, WM_TS_REPLAY_BYDATE_START, Bytes(byDateStart), true},
        {kDloadStart, WM_TS_DLOAD_START, Bytes(replay), true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client->Send(login, Encode(c.kind, c.rec.data(), c.rec.size())));
        ASSERT_TRUE(wnd.WaitFor(c.msg)) << KindName(c.kind);
        const Got g = wnd.Of(c.msg).back();
        EXPECT_EQ(g.rec, c.rec) << KindName(c.kind);
        if (c.handle) {
            EXPECT_GT(g.l, 0) << KindName(c.kind);
        }
    }
    ASSERT_TRUE(client->Send(login, Encode(kDevListReq, nullptr, 0)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST_REQ));
}

TEST_F(TsNetTest, AnswersGoBackToTheAskingPeerByteForByte)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    auto ask = [&](uint16_t kind, const std::vector<char>& rec, UINT msg) {
        wnd.Clear();
        EXPECT_TRUE(client->Send(login, Encode(kind, rec.data(), rec.size())));
        EXPECT_TRUE(wnd.WaitFor(msg));
        return int(wnd.Of(msg).back().l);
    };

    // Device list: items byte for byte.
    std::vector<RelayDevRecord> items(2);
    std::memset(items.data(), 0, items.size() * sizeof items[0]);
    for (int i = 0; i < 2; ++i) {
        items[i].DevType = i;
        qelm::CopyZeroFilled(items[i].Ip, sizeof items[i].Ip, "127.0.0.9");
        qelm::CopyZeroFilled(items[i].DevName, sizeof items[i].DevName, i ? "cam-2" : "cam-1");
        items[i].Index = i + 1;
        items[i].State = 1;
    }
    int h = ask(kDevListReq, {}, WM_TS_DEVLIST_REQ);
    ASSERT_TRUE(server->RspDeviceList(0, h, items.data(), 2));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST));
    Got g = wnd.Of(WM_TS_DEVLIST).back();
    EXPECT_EQ(g.l, login);
    EXPECT_EQ(g.extra, std::vector<char>(reinterpret_cast<char*>(items.data()),
                                         reinterpret_cast<char*>(items.data()) + 2 * sizeof(RelayDevRecord)));

    // Live video answer.
    auto vreq = Named<TsVideoRequest>();
    vreq.nStreamType = 1;
    h = ask(kVideoReq, Bytes(vreq), WM_TS_VIDEO_REQ);
    VideoParam v{};
    qelm::CopyZeroFilled(v.codecName, sizeof v.codecName, "H264");
    v.width = 1920;
    v.height = 1080;
    AudioParam a{};
    qelm::CopyZeroFilled(a.codecName, sizeof a.codecName, "G711A");
    const int live = server->RspDeviceVideo(0, kName, 1, 0, 77, h, &v, &a);
    EXPECT_GT(live, 0);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_RSP));
    auto ans = Named<TsVideoAnswer>();
    ans.nStreamType = 1;
    ans.audio = a;
    ans.video = v;
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_RSP).back().rec, Bytes(ans));

    // Search answer with its text; by-date answer with its map.
    auto sreq = Named<TsSearchRequest>();
    h = ask(kSearch, Bytes(sreq), WM_TS_SEARCH);
    const std::string text = "/rec/Record/a.avi?15361|";
    server->RspReplaySearch(0, h, &sreq, 1, 1, 1, text.c_str());
    ASSERT_TRUE(wnd.WaitFor(WM_TS_SEARCH_END));
    g = wnd.Of(WM_TS_SEARCH_END).back();
    EXPECT_EQ(std::string(g.extra.data()), text);
    TsSearchEnd end;
    std::memcpy(&end, g.rec.data(), kSearchEndFixed);
    EXPECT_EQ(end.nCount, 1);
    EXPECT_STREQ(end.szName, kName);

    auto breq = Named<TsSearchByDateRequest>();
    breq.nYear = 2026;
    breq.nMonth = 12;
    breq.nDay = 11;
    h = ask(kSearchByDate, Bytes(breq), WM_TS_SEARCH_BYDATE);
    std::string map(kTsMinuteMapSize, 'A');
    map[60] = 'B';
    map[61] = 'C';
    server->RspReplaySearchByDate(0, h, &breq, 2, map.c_str());
    ASSERT_TRUE(wnd.WaitFor(WM_TS_SEARCH_BYDATE_RSP));
    g = wnd.Of(WM_TS_SEARCH_BYDATE_RSP).back();
    EXPECT_EQ(std::string(g.extra.begin(), g.extra.end()), map);
    TsSearchByDateAnswer bans;
    std::memcpy(&bans, g.rec.data(), kByDateAnswerFixed);
    EXPECT_EQ(bans.nChannel, 2);
    EXPECT_EQ(bans.nDay, 11);

    // Replay answer, frames, stop.
    auto rreq = Named<TsReplayRequest>();
    qelm::CopyZeroFilled(rreq.szPath, kTsPathSize, "/rec/Record/a.avi");
    h = ask(kReplayStart, Bytes(rreq), WM_TS_REPLAY_START);
    server->RspReplayStart(0, h, &rreq, 21, 22, &v, &a, rreq.szPath, 60);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START_RSP));
    TsReplayStartAnswer rans{};
    qelm::CopyZeroFilled(rans.key.szName, kTsNameSize, kName);
    rans.key.nValueA = 21;
    rans.key.nValueB = 22;
    rans.audio = a;
    rans.video = v;
    rans.nDuration = 60;
    qelm::CopyZeroFilled(rans.szPath, kTsPathSize, rreq.szPath);
    EXPECT_EQ(wnd.Of(WM_TS_REPLAY_START_RSP).back().rec, Bytes(rans));
    EXPECT_EQ(wnd.Of(WM_TS_REPLAY_START_RSP).back().l, login);
    // A control names its session by key and path: the window gets the start's handle.
    auto ctl = Named<TsReplayControl>();
    ctl.nValueA = 21;
    ctl.nValueB = 22;
    ctl.nValue = 3;
    qelm::CopyZeroFilled(ctl.szPath, kTsPathSize, rreq.szPath);
    EXPECT_EQ(ask(kReplayCtrl, Bytes(ctl), WM_TS_REPLAY_CTRL), h);
    EXPECT_EQ(wnd.Of(WM_TS_REPLAY_CTRL).back().rec, Bytes(ctl));
    server->NotifyReplayStop(h, &rreq, 21, 22, rreq.szPath);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_STOPPED));

    // Download refused: it ends at once for the asker.
    h = ask(kDloadStart, Bytes(rreq), WM_TS_DLOAD_START);
    server->RspDloadStart(1, h, &rreq, 0, 0, 0, 0, rreq.szPath);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_END));

    // Broadcasts: state, alarm, list changed; preset list only to the asker.
    server->ReportDeviceState(kName, 2, 3);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_CHANNEL_STATE));
    EXPECT_EQ(wnd.Of(WM_TS_CHANNEL_STATE).back().l, 3);
    _ALARM_INFO alarm{};
    alarm.alarmType = 14;
    qelm::CopyZeroFilled(alarm.text, sizeof alarm.text, "motion");
    server->ReportAlarmInfo(kName, 2, &alarm);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_ALARM));
    EXPECT_EQ(wnd.Of(WM_TS_ALARM).back().extra, Bytes(alarm));
    server->NotifyUpdateDeviceList();
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST_CHANGED));
    EXPECT_EQ(server->RspInvitePreset(kName, 3, "<presets/>"), 0) << "nobody asked";
    auto preq = Named<TsNameRecord>();
    preq.nChannel = 3;
    ask(kPresetListReq, Bytes(preq), WM_TS_PRESET_LIST_REQ);
    EXPECT_EQ(server->RspInvitePreset(kName, 3, "<presets/>"), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_PRESET_LIST));
    TsPresetRecord got;
    std::memcpy(&got, wnd.Of(WM_TS_PRESET_LIST).back().rec.data(), sizeof got);
    EXPECT_STREQ(got.szText, "<presets/>");
}

// --- media ----------------------------------------------------------------------------------

struct Frames {
    std::mutex mutex;
    std::vector<TsFrameInfo> infos;
    std::vector<int> sizes;
};

TEST_F(TsNetTest, LiveMediaReachesTheChannelCallback)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    Frames frames;
    TS_SetRealDataCallback(
        [](const char*, int, int, int, const char*, int len, const TsFrameInfo* info, void* user) {
            auto* f = static_cast<Frames*>(user);
            std::lock_guard<std::mutex> lock(f->mutex);
            f->infos.push_back(*info);
            f->sizes.push_back(len);
            return 1;
        },
        kName, 1, 0, &frames);
    auto vreq = Named<TsVideoRequest>();
    vreq.nStreamType = 1;
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
    VideoParam v{};
    const int live = server->RspDeviceVideo(0, kName, 1, 0, 0, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr);
    ASSERT_GT(live, 0);
    std::vector<char> data(100000, 'v');
    for (uint32_t i = 1; i <= 20; ++i) {
        TsFrameInfo info{};
        info.nKeyFrame = i % 10 == 1;
        info.nSeq = i;
        info.dTimeStamp = i * 40.0;
        EXPECT_TRUE(server->ReportAVData(live, kName, 1, 0, 0, data.data(), int(data.size()), &info));
    }
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(frames.mutex);
        return frames.infos.size() == 20;
    }));
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(frames.infos[i].nSeq, i + 1);
        EXPECT_EQ(frames.sizes[i], 100000);
    }
    EXPECT_TRUE(server->CloseDeviceVideo(live));
    EXPECT_FALSE(server->ReportAVData(live, kName, 1, 0, 0, data.data(), 10, nullptr));
    TS_SetRealDataCallback(nullptr, kName, 1, 0, nullptr);
}

TEST_F(TsNetTest, SlowPeerLosesVideoToTheNextKeyFrameAndNeverBlocksTheSender)
{
    Transport::Options o;
    o.queueLimit = 256 * 1024;
    Serve(16, 8, o);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->BoundPort()));
    ASSERT_TRUE(peer.LogIn("admin", kDigest));
    auto vreq = Named<TsVideoRequest>();
    ASSERT_TRUE(peer.SendBytes(EncodeRecord(kVideoReq, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
    VideoParam v{};
    const int live = server->RspDeviceVideo(0, kName, 0, 0, 0, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr);
    ASSERT_GT(live, 0);
    // The peer reads nothing while 200 frames of 200 kB go out, more than
    // the socket buffers hold: the sender never waits, video is dropped.
    std::vector<char> data(200000, 'v');
    uint32_t seq = 0;
    auto sendFrame = [&](bool key) {
        TsFrameInfo info{};
        info.nKeyFrame = key;
        info.nSeq = ++seq;
        EXPECT_TRUE(server->ReportAVData(live, kName, 0, 0, 0, data.data(), int(data.size()), &info));
    };
    for (int i = 0; i < 200; ++i)
        sendFrame(seq % 25 == 0);
    EXPECT_GT(server->DroppedVideo(), 0u);

    // Now the peer reads: every gap in what arrives ends at a key frame.
    std::mutex mutex;
    std::vector<AvHead> heads;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Frame f;
        while (peer.Read(&f) && f.kind != kChannelState) {
            if (f.kind != kAvData)
                continue;
            AvHead head;
            std::memcpy(&head, f.payload.data(), sizeof head);
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(head);
        }
        done = true;
    });
    // Key frames until one sent after the drops comes through.
    const uint32_t firstAfter = seq + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!heads.empty() && heads.back().info.nSeq >= firstAfter)
                break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        sendFrame(true);
        sendFrame(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server->CloseDeviceVideo(live);
    server->ReportDeviceState(kName, 0, 1); // marks the end for the reader
    reader.join();
    ASSERT_FALSE(heads.empty());
    EXPECT_GE(heads.back().info.nSeq, firstAfter) << "video resumes once the peer reads";
    uint32_t last = 0;
    int gaps = 0;
    for (const AvHead& h : heads) {
        if (h.info.nSeq != last + 1) {
            ++gaps;
            EXPECT_TRUE(h.info.nKeyFrame) << "frame " << h.info.nSeq << " after " << last;
        }
        last = h.info.nSeq;
    }
    EXPECT_GT(gaps, 0);
}

// Holds the server's poll thread in the middle of a pass, under its
// connection lock, as a long pass of accepts and closes would.
struct PassHold {
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    bool inside = false;
    bool released = false;
    void During()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed || released)
            return;
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    bool Inside()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return inside;
    }
    void Set(bool PassHold::*flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->*flag = true;
        cv.notify_all();
    }
};

// A live frame is handed over without waiting for the poll thread's
// connection work, and reaches the viewer once the pass goes on. What is
// handed over while the thread is held counts against the peer's queue
// limit, so a held thread never lets frames pile up.
TEST_F(TsNetTest, LiveFramesNeverWaitForConnectionWork)
{
    // Shared with the poll thread, which may run a pass after this body ends.
    auto hold = std::make_shared<PassHold>();
    Transport::Options o;
    o.queueLimit = 256 * 1024;
    o.duringPass = [hold] { hold->During(); };
    Serve(16, 8, o);
    const int login = LogIn();
    ASSERT_GT(login, 0);
    Frames frames;
    TS_SetRealDataCallback(
        [](const char*, int, int, int, const char*, int len, const TsFrameInfo* info, void* user) {
            auto* f = static_cast<Frames*>(user);
            std::lock_guard<std::mutex> lock(f->mutex);
            f->infos.push_back(*info);
            f->sizes.push_back(len);
            return 1;
        },
        kName, 1, 0, &frames);
    auto vreq = Named<TsVideoRequest>();
    vreq.nStreamType = 1;
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
    VideoParam v{};
    const int live = server->RspDeviceVideo(0, kName, 1, 0, 0, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr);
    ASSERT_GT(live, 0);

    hold->Set(&PassHold::armed);
    ASSERT_TRUE(PumpUntil([&] { return hold->Inside(); }));
    std::atomic<int> handed{0};
    std::thread sink([&] {
        std::vector<char> data(100000, 'v');
        for (uint32_t i = 1; i <= 10; ++i) {
            TsFrameInfo info{};
            info.nKeyFrame = i == 1;
            info.nSeq = i;
            EXPECT_TRUE(server->ReportAVData(live, kName, 1, 0, 0, data.data(), int(data.size()), &info));
            ++handed;
        }
    });
    EXPECT_TRUE(PumpUntil([&] { return handed == 10; }, 10)) << "the hand-off waited for the held pass";
    hold->Set(&PassHold::released);
    sink.join();
    EXPECT_EQ(server->DroppedVideo(), 8u) << "two frames fit the queue limit";
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(frames.mutex);
        return frames.infos.size() == 2;
    }));
    EXPECT_EQ(frames.infos[0].nSeq, 1u);
    EXPECT_EQ(frames.infos[1].nSeq, 2u);
    TS_SetRealDataCallback(nullptr, kName, 1, 0, nullptr);
}

// --- hostile frames -------------------------------------------------------------------------

TEST(TsNetFrames, BadFramesAreRefusedByTheParser)
{
    auto vreq = Named<TsVideoRequest>();
    auto header = [](uint16_t kind, uint32_t len) {
        std::vector<char> h(kHeaderSize);
        const uint32_t magic = kMagic;
        const uint16_t version = kVersion;
        std::memcpy(h.data(), &magic, 4);
        std::memcpy(h.data() + 4, &version, 2);
        std::memcpy(h.data() + 6, &kind, 2);
        std::memcpy(h.data() + 8, &len, 4);
        return h;
    };
    struct Case {
        std::string what;
        std::vector<char> bytes;
    };
    std::vector<Case> cases = {
        {"length over 8 MiB", header(kAvData, uint32_t(kMaxPayload + 1))},
        {"bad magic", std::vector<char>(kHeaderSize, 'Z')},
        {"unknown kind", header(999, 0)},
    };
    // The hostile frames that are bad in themselves, not by when they come.
    for (auto& h : qelm::tstest::HostileFrames(kName))
        if (!h.beforeLogin && std::string(h.what) != "a second login")
            cases.push_back({h.what, h.bytes});
    for (const Case& c : cases) {
        FrameReader r;
        r.Feed(c.bytes.data(), c.bytes.size());
        Frame f;
        EXPECT_EQ(r.Next(&f), FrameReader::kBad) << c.what;
        EXPECT_FALSE(r.Error().empty()) << c.what;
    }
    // A sound frame split anywhere comes out whole.
    const auto good = EncodeRecord(kVideoReq, vreq);
    for (std::size_t cut = 0; cut <= good.size(); ++cut) {
        FrameReader r;
        Frame f;
        r.Feed(good.data(), cut);
        if (cut < good.size()) {
            EXPECT_EQ(r.Next(&f), FrameReader::kNone);
        }
        r.Feed(good.data() + cut, good.size() - cut);
        ASSERT_EQ(r.Next(&f), FrameReader::kFrame) << cut;
        EXPECT_EQ(f.payload, Bytes(vreq));
    }
}

TEST_F(TsNetTest, HostileFramesCloseOnlyTheirConnection)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    for (const auto& c : qelm::tstest::HostileFrames(kName)) {
        RawPeer bad;
        ASSERT_TRUE(bad.Connect(server->BoundPort()));
        if (!c.beforeLogin) {
            ASSERT_TRUE(bad.LogIn("admin", kDigest)) << c.what;
        }
        ASSERT_TRUE(bad.SendBytes(c.bytes));
        EXPECT_TRUE(bad.ClosedByServer()) << c.what;
        // The good peer still asks and is answered.
        wnd.Clear();
        ASSERT_TRUE(client->Send(login, Encode(kDevListReq, nullptr, 0)));
        ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST_REQ)) << c.what;
        ASSERT_TRUE(server->RspDeviceList(0, int(wnd.Of(WM_TS_DEVLIST_REQ).back().l), nullptr, 0));
        ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST)) << c.what;
    }
    EXPECT_TRUE(wnd.Of(WM_TS_VIDEO_REQ).empty());
    EXPECT_TRUE(client->Connected(login));
}

TEST_F(TsNetTest, BadFrameOrSilenceFromTheServerLosesTheParent)
{
    Transport::Options o;
    o.keepAliveMs = 100;
    o.deadAfterMs = 600;
    RawServer raw;
    client = std::make_unique<Transport>(o);
    std::thread accept([&] {
        const int c = raw.AcceptAndLogIn();
        // Silent from here on: keep-alives find it.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        close(c);
    });
    const int login = client->Login("127.0.0.1", raw.port, "admin", kDigest);
    ASSERT_GT(login, 0);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_PARENT_LOST));
    EXPECT_EQ(wnd.Of(WM_TS_PARENT_LOST).back().l, login);
    accept.join();

    wnd.Clear();
    std::thread accept2([&] {
        const int c = raw.AcceptAndLogIn();
        ByDateRspHead bd{};
        bd.nMapSize = int32_t(kTsMinuteMapSize);
        std::string badMap(kTsMinuteMapSize, 'A');
        badMap[7] = 'Z';
        const auto f = Encode(kSearchByDateRsp, &bd, sizeof bd, badMap.data(), badMap.size());
        send(c, f.data(), f.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        close(c);
    });
    const int login2 = client->Login("127.0.0.1", raw.port, "admin", kDigest);
    ASSERT_GT(login2, 0);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_PARENT_LOST));
    EXPECT_EQ(wnd.Of(WM_TS_PARENT_LOST).back().l, login2);
    EXPECT_TRUE(wnd.Of(WM_TS_SEARCH_BYDATE_RSP).empty());
    accept2.join();
}

// --- ends ----------------------------------------------------------------------------------

// Two peers watch one camera (their own login ids are both 1): a close
// from one names its own stream by the stream's handle, the other's stream
// goes on; a close of a stream the peer does not have ends nothing.
TEST_F(TsNetTest, AVideoCloseEndsOnlyItsPeersStream)
{
    Serve();
    Transport a, b;
    const int la = a.Login("127.0.0.1", server->BoundPort(), "admin", kDigest);
    const int lb = b.Login("127.0.0.1", server->BoundPort(), "admin", kDigest);
    ASSERT_GT(la, 0);
    ASSERT_GT(lb, 0);
    auto vreq = Named<TsVideoRequest>();
    vreq.nStreamType = 1;
    vreq.nPeer = 1;
    VideoParam v{};
    int live[2] = {};
    Transport* peers[2] = {&a, &b};
    const int logins[2] = {la, lb};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peers[i]->Send(logins[i], EncodeRecord(kVideoReq, vreq)));
        ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ, std::size_t(i + 1)));
        live[i] = server->RspDeviceVideo(0, kName, 1, 0, 1, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr);
        ASSERT_GT(live[i], 0);
    }
    auto other = vreq;
    other.nStreamType = 0; // a stream a does not have
    ASSERT_TRUE(a.Send(la, EncodeRecord(kVideoClose, other)));
    ASSERT_TRUE(a.Send(la, EncodeRecord(kVideoClose, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_CLOSE));
    ASSERT_TRUE(a.Send(la, Encode(kDevListReq, nullptr, 0)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST_REQ)); // all of a's frames are in
    ASSERT_EQ(wnd.Of(WM_TS_VIDEO_CLOSE).size(), 1u);
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_CLOSE).back().l, live[0]);
    TsFrameInfo info{};
    EXPECT_FALSE(server->ReportAVData(live[0], kName, 1, 0, 0, "x", 1, &info));
    EXPECT_TRUE(server->ReportAVData(live[1], kName, 1, 0, 0, "x", 1, &info)) << "b's stream goes on";
}

// A peer closes its video before the program answers (it asked twice for
// one camera, one close): the program hears at once that the oldest request
// ended, by its request handle, whether or not an answer ever comes; a late
// answer to it reaches no peer (which would take it for its other request of
// the camera) and holds no channel, so the one channel is free for the other.
TEST_F(TsNetTest, AVideoClosedBeforeItsAnswerEndsAtOnce)
{
    Serve(1, 8);
    const int login = LogIn();
    ASSERT_GT(login, 0);
    auto vreq = Named<TsVideoRequest>();
    vreq.nStreamType = 1;
    int asked[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
        ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ, std::size_t(i + 1)));
        asked[i] = int(wnd.Of(WM_TS_VIDEO_REQ).back().l);
    }
    auto other = vreq;
    other.nStreamType = 0; // asked for by nobody
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoClose, other)));
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoClose, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ_END));
    ASSERT_TRUE(client->Send(login, Encode(kDevListReq, nullptr, 0)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST_REQ)); // both closes are in
    ASSERT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).size(), 1u);
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).back().l, asked[0]);
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).back().rec, Bytes(vreq));
    EXPECT_TRUE(wnd.Of(WM_TS_VIDEO_CLOSE).empty()) << "no stream is open yet";

    VideoParam v{};
    TsFrameInfo info{};
    const int late = server->RspDeviceVideo(0, kName, 1, 0, 0, asked[0], &v, nullptr);
    const int open = server->RspDeviceVideo(0, kName, 1, 0, 0, asked[1], &v, nullptr);
    EXPECT_GT(open, 0) << "the closed request holds no channel";
    EXPECT_TRUE(server->ReportAVData(open, kName, 1, 0, 0, "x", 1, &info));
    server->CloseDeviceVideo(late); // as the program's ended session does
    server->ReportDeviceState(kName, 0, 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_CHANNEL_STATE)); // all the server sent is in
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_RSP).size(), 1u) << "the closed request is not answered";
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).size(), 1u) << "its end is heard once";

    // The next close ends the open stream.
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoClose, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_CLOSE));
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_CLOSE).back().l, open);
    EXPECT_FALSE(server->ReportAVData(open, kName, 1, 0, 0, "x", 1, &info));
}

// A peer that goes before its videos are answered: the program hears at
// once that each request ended, as the loss would have ended open streams.
TEST_F(TsNetTest, APeerThatGoesBeforeItsVideoIsAnsweredEndsItsRequests)
{
    Serve(1, 8);
    const int login = LogIn();
    ASSERT_GT(login, 0);
    auto vreq = Named<TsVideoRequest>();
    std::vector<std::vector<char>> records;
    for (int type : {1, 0}) {
        vreq.nStreamType = type;
        records.push_back(Bytes(vreq));
        ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
    }
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ, 2));
    client->Logout(login);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ_END, 2));
    const auto asked = wnd.Of(WM_TS_VIDEO_REQ);
    const auto ended = wnd.Of(WM_TS_VIDEO_REQ_END);
    ASSERT_EQ(ended.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ended[i].l, asked[i].l);
        EXPECT_EQ(ended[i].rec, records[i]);
    }
    EXPECT_TRUE(wnd.Of(WM_TS_VIDEO_CLOSE).empty());
}

TEST_F(TsNetTest, APeerThatGoesEndsItsSessionsAndALogoutIsNoLoss)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    auto vreq = Named<TsVideoRequest>();
    vreq.nStreamType = 1;
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
    VideoParam v{};
    const int live = server->RspDeviceVideo(0, kName, 1, 0, 0, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr);
    ASSERT_GT(live, 0);
    auto rreq = Named<TsReplayRequest>();
    qelm::CopyZeroFilled(rreq.szPath, kTsPathSize, "/rec/Record/a.avi");
    ASSERT_TRUE(client->Send(login, EncodeRecord(kReplayStart, rreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START));
    const int h = int(wnd.Of(WM_TS_REPLAY_START).back().l);
    server->RspReplayStart(0, h, &rreq, 1, 2, &v, nullptr, rreq.szPath, 10);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START_RSP));
    ASSERT_TRUE(client->Send(login, EncodeRecord(kDloadStart, rreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_START));
    const int dh = int(wnd.Of(WM_TS_DLOAD_START).back().l);
    server->RspDloadStart(0, dh, &rreq, 1, 2, 0, 100, rreq.szPath);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_ACK));

    client->Logout(login);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_CLOSE));
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_CLOSE).back().rec, Bytes(vreq));
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_CLOSE).back().l, live) << "the stream's handle";
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_CTRL));
    const Got ctl = wnd.Of(WM_TS_REPLAY_CTRL).back();
    EXPECT_EQ(ctl.l, h);
    TsReplayControl c;
    std::memcpy(&c, ctl.rec.data(), sizeof c);
    EXPECT_EQ(c.nValue, 5);
    EXPECT_STREQ(c.szPath, "/rec/Record/a.avi");
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_STOP));
    EXPECT_EQ(wnd.Of(WM_TS_DLOAD_STOP).back().l, dh);
    EXPECT_FALSE(server->ReportAVData(live, kName, 1, 0, 0, "x", 1, nullptr)) << "the live session ended";
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(wnd.Of(WM_TS_PARENT_LOST).empty()) << "a logout is no loss";
}

TEST_F(TsNetTest, StopJoinsWhileALoginCheckWaitsForThisThread)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    // A peer whose check is asked of this (UI) thread while it stops.
    std::atomic<bool> sent{false};
    std::thread peerThread([&] {
        RawPeer p;
        if (!p.Connect(server->BoundPort()))
            return;
        Frame f;
        if (!p.Read(&f))
            return;
        LoginRecord l{};
        qelm::CopyZeroFilled(l.szUser, sizeof l.szUser, "admin");
        p.SendBytes(EncodeRecord(kLogin, l));
        sent = true;
        p.ClosedByServer();
    });
    while (!sent)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(server->Serving());
    peerThread.join();
    ASSERT_TRUE(wnd.WaitFor(WM_TS_PARENT_LOST));
    EXPECT_FALSE(server->Stop()) << "stopped already";
}

} // namespace

// --- the relay_peer tool ---------------------------------------------------------------------

namespace {

std::string ToolPath()
{
    char buf[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? std::size_t(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "relay_peer";
}

std::string HexOf(const std::vector<char>& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : b) {
        out += digits[(uint8_t(c) >> 4) & 15];
        out += digits[uint8_t(c) & 15];
    }
    return out;
}

} // namespace

TEST_F(TsNetTest, RelayPeerToolPrintsOneLinePerAnswerAndSendsRawFrames)
{
    Serve();
    const std::string tool = ToolPath();
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool;
    const std::string port = std::to_string(server->BoundPort());
    TsVideoRequest unterminated{};
    std::memset(unterminated.szName, 'n', kTsNameSize);
    const std::string bad = HexOf(EncodeRecord(kVideoReq, unterminated));
    int out = -1;
    const pid_t pid = qelmtest::Spawn({tool.c_str(), "127.0.0.1", port.c_str(), "admin", kDigest, "devlist", "until",
                                       "devlist", "30", "raw", bad.c_str(), "wait", "30"},
                                      &out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DEVLIST_REQ));
    RelayDevRecord item{};
    qelm::CopyZeroFilled(item.Ip, sizeof item.Ip, "127.0.0.9");
    qelm::CopyZeroFilled(item.DevName, sizeof item.DevName, "gate camera");
    item.Index = 1;
    item.State = 1;
    ASSERT_TRUE(server->RspDeviceList(0, int(wnd.Of(WM_TS_DEVLIST_REQ).back().l), &item, 1));
    // Its lines, until it ends (the raw frame closes its connection).
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, std::size_t(n));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    }
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(text, "login id=1\n"
                    "devlist login=1 result=0 count=1\n"
                    "item index=1 parent=0 type=0 state=1 second=0 ip=127.0.0.9 mac= name=gate_camera\n"
                    "lost\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(wnd.Of(WM_TS_VIDEO_REQ).empty());
}

// --- limits, recorded media, the TS_ client calls -------------------------------------------

TEST_F(TsNetTest, ChannelCountRefusesLiveVideoOverIt)
{
    Serve(1, 8);
    const int login = LogIn();
    ASSERT_GT(login, 0);
    auto vreq = Named<TsVideoRequest>();
    VideoParam v{};
    std::vector<int> lives;
    for (int channel : {1, 2}) {
        vreq.nChannel = channel;
        wnd.Clear();
        ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
        ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
        lives.push_back(
            server->RspDeviceVideo(0, kName, 0, channel, 0, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr));
        ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_RSP));
    }
    EXPECT_GT(lives[0], 0);
    EXPECT_EQ(lives[1], 0) << "one channel relayed already";
    // The program took the refused request for open: it hears of its end.
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ_END));
    ASSERT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).size(), 1u);
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).back().l, wnd.Of(WM_TS_VIDEO_REQ).back().l);
    auto ended = Named<TsVideoRequest>();
    ended.nChannel = 2;
    EXPECT_EQ(wnd.Of(WM_TS_VIDEO_REQ_END).back().rec, Bytes(ended));
    // Once the first ends, the channel is free again.
    server->CloseDeviceVideo(lives[0]);
    wnd.Clear();
    ASSERT_TRUE(client->Send(login, EncodeRecord(kVideoReq, vreq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
    EXPECT_GT(server->RspDeviceVideo(0, kName, 0, 2, 0, int(wnd.Of(WM_TS_VIDEO_REQ).back().l), &v, nullptr), 0);
}

struct Recorded {
    std::mutex mutex;
    std::vector<char> download;
    int64_t received = 0;
    int64_t total = 0;
    std::vector<uint32_t> replaySeq;
    std::vector<int> byDateNew;
    std::string byDateCodec;
};

TEST_F(TsNetTest, RecordedMediaAndDownloadBlocksReachTheirCallbacksWhole)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    Recorded rec;
    TS_SetDownloadRealDataCallback(
        [](int, const char*, int, int, int, const char* data, int len, int64_t received, int64_t total, const char*,
           void* user) {
            auto* r = static_cast<Recorded*>(user);
            std::lock_guard<std::mutex> lock(r->mutex);
            r->download.insert(r->download.end(), data, data + len);
            r->received = received;
            r->total = total;
            return 1;
        },
        &rec);
    TS_SetRealReplayCallback(
        [](int, const TsReplayKey*, int, int, int, const char*, int, const TsFrameInfo* info, const char*,
           void* user) {
            auto* r = static_cast<Recorded*>(user);
            std::lock_guard<std::mutex> lock(r->mutex);
            r->replaySeq.push_back(info->nSeq);
            return 1;
        },
        &rec);
    TS_SetReplayByDateCallback(
        [](int, const char*, int, int, const char*, int, const TsFrameInfo*, const VideoParam* video,
           const AudioParam*, int newFile, int, int, void* user) {
            auto* r = static_cast<Recorded*>(user);
            std::lock_guard<std::mutex> lock(r->mutex);
            r->byDateNew.push_back(newFile);
            if (video)
                r->byDateCodec = video->codecName;
            return 1;
        },
        &rec);

    // A download of 15,361 bytes in blocks of 4,096.
    auto req = Named<TsReplayRequest>();
    qelm::CopyZeroFilled(req.szPath, kTsPathSize, "/rec/Record/a.avi");
    ASSERT_TRUE(client->Send(login, EncodeRecord(kDloadStart, req)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_START));
    const int dh = int(wnd.Of(WM_TS_DLOAD_START).back().l);
    std::vector<char> file(15361);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = char(i * 7 + i / 251);
    server->RspDloadStart(0, dh, &req, 0, 0, 0, int64_t(file.size()), req.szPath);
    for (std::size_t off = 0; off < file.size(); off += 4096) {
        const int len = int(std::min<std::size_t>(4096, file.size() - off));
        server->ReportDloadData(dh, &req, 0, 0, 0, file.data() + off, len, int64_t(off), int64_t(file.size()),
                                req.szPath);
    }
    server->NotifyDloadStop(dh, &req, 0, 0, req.szPath);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_END));

    // A by-file replay of 30 frames.
    ASSERT_TRUE(client->Send(login, EncodeRecord(kReplayStart, req)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START));
    const int rh = int(wnd.Of(WM_TS_REPLAY_START).back().l);
    VideoParam v{};
    qelm::CopyZeroFilled(v.codecName, sizeof v.codecName, "H264");
    server->RspReplayStart(0, rh, &req, 0, 0, &v, nullptr, req.szPath, 30);
    for (uint32_t i = 1; i <= 30; ++i) {
        TsFrameInfo info{};
        info.nSeq = i;
        server->ReportReplayData(rh, &req, 0, 0, 0, "frame", 5, &info, req.szPath);
    }
    server->NotifyReplayStop(rh, &req, 0, 0, req.szPath);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_STOPPED));

    // A by-date replay over two files.
    auto breq = Named<TsReplayByDateRequest>();
    breq.nChannel = 1;
    ASSERT_TRUE(client->Send(login, EncodeRecord(kByDateStart, breq)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_BYDATE_START));
    const int bh = int(wnd.Of(WM_TS_REPLAY_BYDATE_START).back().l);
    for (int i = 0; i < 4; ++i) {
        TsFrameInfo info{};
        info.nSeq = uint32_t(i + 1);
        const bool first = i % 2 == 0;
        server->ReportReplayDataByDate(bh, &breq, 1, 0, "f", 1, &info, first ? &v : nullptr, nullptr, first ? 1 : 0,
                                       60, 3600 * i);
    }
    server->NotifyReplayStopByDate(bh, &breq, 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_BYDATE_STOPPED));

    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(rec.mutex);
        return rec.download.size() == file.size() && rec.replaySeq.size() == 30 && rec.byDateNew.size() == 4;
    }));
    EXPECT_EQ(rec.download, file);
    EXPECT_EQ(rec.received, int64_t(file.size()));
    EXPECT_EQ(rec.total, int64_t(file.size()));
    for (uint32_t i = 0; i < 30; ++i)
        EXPECT_EQ(rec.replaySeq[i], i + 1);
    EXPECT_EQ(rec.byDateNew, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(rec.byDateCodec, "H264");
    TS_SetDownloadRealDataCallback(nullptr, nullptr);
    TS_SetRealReplayCallback(nullptr, nullptr);
    TS_SetReplayByDateCallback(nullptr, nullptr);
}

// The page makes its copy at the end and judges it by the announced size:
// an end that overtook blocks still queued for the callback thread (a busy
// machine) made it throw away a good download.
TEST_F(TsNetTest, ADownloadsEndReachesTheWindowAfterItsLastBlock)
{
    const int login = ServeAndLogIn();
    ASSERT_GT(login, 0);
    struct Held {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool go = false;
        std::size_t bytes = 0;
    } held;
    TS_SetDownloadRealDataCallback(
        [](int, const char*, int, int, int, const char*, int len, int64_t, int64_t, const char*, void* user) {
            auto* h = static_cast<Held*>(user);
            std::unique_lock<std::mutex> lock(h->mutex);
            h->bytes += std::size_t(len);
            h->entered = true;
            h->cv.wait(lock, [h] { return h->go; }); // the callback thread stays behind
            return 1;
        },
        &held);

    auto req = Named<TsReplayRequest>();
    qelm::CopyZeroFilled(req.szPath, kTsPathSize, "/rec/Record/b.mp4");
    ASSERT_TRUE(client->Send(login, EncodeRecord(kDloadStart, req)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_START));
    const int dh = int(wnd.Of(WM_TS_DLOAD_START).back().l);
    const std::vector<char> file(3 * 4096, 'm');
    server->RspDloadStart(0, dh, &req, 0, 0, 0, int64_t(file.size()), req.szPath);
    server->ReportDloadData(dh, &req, 0, 0, 0, file.data(), 4096, 0, int64_t(file.size()), req.szPath);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(held.mutex);
        return held.entered;
    }));
    for (std::size_t off = 4096; off < file.size(); off += 4096)
        server->ReportDloadData(dh, &req, 0, 0, 0, file.data() + off, 4096, int64_t(off), int64_t(file.size()),
                                req.szPath);
    server->NotifyDloadStop(dh, &req, 0, 0, req.szPath);
    // An alarm after the end on the same connection: once it shows, the
    // client has read the end.
    _ALARM_INFO alarm{};
    alarm.alarmType = 14;
    server->ReportAlarmInfo(kName, 0, &alarm);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_ALARM));
    EXPECT_TRUE(wnd.Of(WM_TS_DLOAD_END).empty()) << "the end overtook blocks the callback has not had";

    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.go = true;
    }
    held.cv.notify_all();
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_END));
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        EXPECT_EQ(held.bytes, file.size());
    }
    TS_SetDownloadRealDataCallback(nullptr, nullptr);
}

TEST_F(TsNetTest, ClientCallsPackTheirRecordsAndTimesAsText)
{
    Serve();
    const int login = TS_Login("127.0.0.1", server->BoundPort(), "admin", kDigest);
    ASSERT_GT(login, 0);
    EXPECT_NE(TS_IsInnerIp(login), 0);

    ASSERT_EQ(TS_InviteDeviceVideo(login, kName, 1, 2), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_VIDEO_REQ));
    TsVideoRequest v;
    std::memcpy(&v, wnd.Of(WM_TS_VIDEO_REQ).back().rec.data(), sizeof v);
    EXPECT_STREQ(v.szName, kName);
    EXPECT_EQ(v.nStreamType, 1);
    EXPECT_EQ(v.nChannel, 2);

    ASSERT_EQ(TS_SetPtzDirection(login, kName, 0, 3, 9, 5, 6), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_PTZ));
    TsPtzRequest p;
    std::memcpy(&p, wnd.Of(WM_TS_PTZ).back().rec.data(), sizeof p);
    EXPECT_EQ(p.nChannel, 3);
    EXPECT_EQ(p.nCode, 9);
    EXPECT_EQ(p.nPanSpeed, 5);
    EXPECT_EQ(p.nTiltSpeed, 6);

    const TsSystemTime end{2026, 12, 5, 5, 23, 59, 58, 0};
    ASSERT_EQ(TS_InviteReplaySearch(login, kName, 2, 1, 3, 1, 1, 0, 46361.47498842593, &end, -1, -1), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_SEARCH));
    TsSearchRequest s;
    std::memcpy(&s, wnd.Of(WM_TS_SEARCH).back().rec.data(), sizeof s);
    EXPECT_STREQ(s.szStart, "2026-12-05 11:23:59");
    EXPECT_STREQ(s.szEnd, "2026-12-05 23:59:58");
    EXPECT_EQ(s.nMedia, 3);
    EXPECT_EQ(s.llMinSize, -1);

    ASSERT_EQ(TS_InviteReplayStartByDate(login, kName, 1, 46361.0, 3600), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_BYDATE_START));
    TsReplayByDateRequest b;
    std::memcpy(&b, wnd.Of(WM_TS_REPLAY_BYDATE_START).back().rec.data(), sizeof b);
    EXPECT_EQ(b.nYear, 2026);
    EXPECT_EQ(b.nMonth, 12);
    EXPECT_EQ(b.nDay, 5);
    EXPECT_EQ(b.nStartSec, 3600);
    const int bh = int(wnd.Of(WM_TS_REPLAY_BYDATE_START).back().l);
    ASSERT_EQ(TS_InviteReplaySpeedByDate(login, kName, 1, 9), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_BYDATE_SPEED));
    EXPECT_EQ(wnd.Of(WM_TS_REPLAY_BYDATE_SPEED).back().l, bh);

    // By-file controls find their session by key and path.
    ASSERT_EQ(TS_InviteReplayStart(login, kName, 1, 2, 1, "/rec/Record/b.avi"), 1);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START));
    TsReplayRequest rreq;
    std::memcpy(&rreq, wnd.Of(WM_TS_REPLAY_START).back().rec.data(), sizeof rreq);
    const int rh = int(wnd.Of(WM_TS_REPLAY_START).back().l);
    server->RspReplayStart(0, rh, &rreq, 41, 42, nullptr, nullptr, rreq.szPath, 10);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START_RSP));
    auto key = Named<TsReplayKey>();
    key.nValueA = 41;
    key.nValueB = 42;
    struct Control {
        std::function<int()> call;
        UINT msg;
        int value;
    } controls[] = {
        {[&] { return TS_InviteReplayPre(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 1},
        {[&] { return TS_InviteReplayNext(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 2},
        {[&] { return TS_InviteReplayPause(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 3},
        {[&] { return TS_InvitePeplayContinue(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 4},
        {[&] { return TS_InviteModuleReplayPause(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 6},
        {[&] { return TS_InviteModulePeplayContinue(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 7},
        {[&] { return TS_InviteReplaySpeed(login, &key, 41, 42, 9, rreq.szPath); }, WM_TS_REPLAY_SPEED, 9},
        {[&] { return TS_InviteReplaySeek(login, &key, 41, 42, 15, rreq.szPath); }, WM_TS_REPLAY_SEEK, 15},
        {[&] { return TS_InviteReplayStop(login, &key, 41, 42, rreq.szPath); }, WM_TS_REPLAY_CTRL, 5},
    };
    for (const Control& c : controls) {
        wnd.Clear();
        ASSERT_EQ(c.call(), 1);
        ASSERT_TRUE(wnd.WaitFor(c.msg)) << c.value;
        const Got g = wnd.Of(c.msg).back();
        TsReplayControl ctl;
        std::memcpy(&ctl, g.rec.data(), sizeof ctl);
        EXPECT_EQ(ctl.nValue, c.value);
        EXPECT_EQ(g.l, rh);
    }
    TS_LoginOut(login);
    EXPECT_EQ(TS_InviteDeviceList(login), 0) << "logged out";
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_BYDATE_CTRL)) << "the by-date session ends with its peer";
    EXPECT_TRUE(wnd.Of(WM_TS_PARENT_LOST).empty());
}

TEST_F(TsNetTest, MediaOfASessionItsPeerStoppedGoesNowhere)
{
    Serve();
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->BoundPort()));
    ASSERT_TRUE(peer.LogIn("admin", kDigest));
    auto req = Named<TsReplayRequest>();
    qelm::CopyZeroFilled(req.szPath, kTsPathSize, "/rec/Record/a.avi");
    ASSERT_TRUE(peer.SendBytes(EncodeRecord(kReplayStart, req)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START));
    const int h = int(wnd.Of(WM_TS_REPLAY_START).back().l);
    server->RspReplayStart(0, h, &req, 1, 2, nullptr, nullptr, req.szPath, 10);
    Frame f;
    ASSERT_TRUE(peer.Read(&f));
    ASSERT_EQ(f.kind, kReplayStartRsp);
    auto stop = Named<TsReplayControl>();
    stop.nValueA = 1;
    stop.nValueB = 2;
    stop.nValue = 5;
    qelm::CopyZeroFilled(stop.szPath, kTsPathSize, req.szPath);
    ASSERT_TRUE(peer.SendBytes(EncodeRecord(kReplayCtrl, stop)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_CTRL));
    // The session thread has not seen the stop yet and sends on.
    TsFrameInfo info{};
    server->ReportReplayData(h, &req, 1, 2, 0, "late", 4, &info, req.szPath);
    server->NotifyReplayStop(h, &req, 1, 2, req.szPath);
    ASSERT_TRUE(peer.Read(&f));
    EXPECT_EQ(f.kind, kReplayStopped) << KindName(f.kind);
}

// A login that came in time is answered however long its check took: a
// refusal checked after the peer's time to log in has run out is still sent,
// not dropped with the connection as a login never made.
TEST_F(TsNetTest, ALoginCheckedAfterTheTimeToLogInStillGetsItsAnswer)
{
    Transport::Options o;
    o.loginTimeoutMs = 300;
    Serve(16, 8, o);
    const std::pair<const char*, int> logins[] = {{kDigest, 0}, {"0123456789abcdef0123456789abcdef", 1}};
    for (const auto& [digest, want] : logins) {
        RawPeer p;
        ASSERT_TRUE(p.Connect(server->BoundPort()));
        ASSERT_TRUE(p.SendLogin("admin", digest)) << "no nonce";
        // The check waits for this thread: it is served only once the
        // peer's time to log in is over (the fixture's delay, as a busy
        // machine's would be).
        const auto sent = std::chrono::steady_clock::now();
        p.whileWaiting = [&, sent] {
            if (std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(3 * o.loginTimeoutMs))
                qelm::ProcessSentMessages();
        };
        EXPECT_EQ(p.LoginAnswer(), want) << (want ? "refusal" : "acceptance") << " dropped";
    }
}

// A login whose check took longer than a peer may stay silent (the guard
// held it, or the check waited) is answered, not closed as silent: its
// silence counts from the answer.
TEST_F(TsNetTest, ALoginCheckedLateIsAnsweredNotClosedAsSilent)
{
    Transport::Options o;
    o.deadAfterMs = 50;
    Serve(16, 8, o);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->BoundPort()));
    ASSERT_TRUE(peer.SendLogin("admin", kDigest));
    // The check waits for this thread, which answers it only after more
    // than the silence allowed has passed since the login frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * o.deadAfterMs));
    EXPECT_EQ(peer.LoginAnswer(), 0);
}

TEST_F(TsNetTest, LoginToAServerThatSaysNothingGivesUp)
{
    RawServer raw;
    Transport::Options o;
    o.loginWaitMs = 300;
    Transport t(o);
    std::thread silent([&] {
        const int c = ::accept(raw.fd, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        close(c);
    });
    EXPECT_EQ(t.Login("127.0.0.1", raw.port, "admin", kDigest), 0);
    silent.join();
    EXPECT_EQ(t.Login("127.0.0.1", 1, "admin", kDigest), 0) << "nobody listens";
    EXPECT_EQ(t.Login("8.8.8.8", 8899, "admin", kDigest), 0) << "loopback only";
}

TEST(TsNetLogin, DigestMatchTakesTheNonceResponseOrAPlainDigest)
{
    const std::string nonce = "00112233445566778899AABBCCDDEEFF";
    const std::string response = LoginResponse(nonce, kDigest);
    struct Case {
        std::string offered;
        bool matches;
    } cases[] = {
        {"MD5:" + nonce + ":" + response, true},
        {"MD5:" + nonce + ":" + LoginResponse(nonce, "E10ADC3949BA59ABBE56E057F20F883E"), true},
        {"md5:" + nonce + ":" + response, false},        // the transport writes "MD5:"
        {"MD5:" + nonce + "0:" + response, false},       // another nonce
        {"MD5:" + nonce + ":" + LoginResponse(nonce, "x"), false},
        {"MD5:" + nonce, false},
        {"MD5::" + LoginResponse("", kDigest), false},
        {"E10ADC3949BA59ABBE56E057F20F883E", true},      // a plain digest, any letter case
        {"e10adc3949ba59abbe56e057f20f883f", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qelm::ts::LoginDigestMatches(c.offered.c_str(), kDigest), c.matches) << c.offered;
    EXPECT_FALSE(qelm::ts::LoginDigestMatches(nullptr, kDigest));
    EXPECT_FALSE(qelm::ts::LoginDigestMatches("x", nullptr));
}

// --- hostile peers: admission and limits --------------------------------------------------

namespace {

// A source address of its own for peer n of group g (127.1.g.n).
std::string From(int g, int n)
{
    return "127.1." + std::to_string(g) + "." + std::to_string(n);
}

} // namespace

TEST_F(TsNetTest, IdleConnectionsNeverLockAGoodLoginOut)
{
    Serve();
    // Idle sockets from one address, then from many, each more than the pool
    // held before: the oldest waiting ones give way, a good login gets in.
    struct Case {
        const char* what;
        int addresses;
        int each;
    } cases[] = {
        {"one address", 1, 12},
        {"many addresses", 24, 4},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<RawPeer>> idle;
        for (int a = 0; a < c.addresses; ++a)
            for (int i = 0; i < c.each; ++i) {
                idle.push_back(std::make_unique<RawPeer>());
                ASSERT_TRUE(idle.back()->Connect(server->BoundPort(), 30, From(10, a + 1).c_str())) << c.what;
            }
        Frame f;
        ASSERT_TRUE(idle.back()->Read(&f)) << "the newest idle one has its nonce";
        Transport good;
        EXPECT_GT(good.Login("127.0.0.1", server->BoundPort(), "admin", kDigest), 0) << c.what;
        if (c.addresses == 1) {
            EXPECT_TRUE(idle.front()->ClosedByServer()) << "the oldest from the address gave way";
        }
    }
}

namespace {

// Starts p's connection from `from` without waiting for its handshake.
void StartConnect(RawPeer& p, int port, const std::string& from)
{
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ASSERT_EQ(bind(p.fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << from << ": " << std::strerror(errno);
}

// The handshake is over (the kernel queued the connection for the server).
bool Established(int fd)
{
    pollfd w{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    return poll(&w, 1, 0) == 1 && (w.revents & POLLOUT) &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

} // namespace

// Connections the poll thread has not taken yet wait in the kernel's queue;
// past it the kernel drops a new handshake, whoever it comes from (its peer
// tries again 1 s later, then 2 s after that). A crowd of guessers waiting
// there never shuts a user's new connection out: the queue holds them all,
// and the thread, which sees the addresses, chooses whom to drop.
TEST_F(TsNetTest, ACrowdTheThreadHasNotTakenYetNeverShutsANewConnectionOut)
{
    constexpr int kCrowd = 300; // past the old queue of 128
    std::ifstream cap("/proc/sys/net/core/somaxconn");
    int somaxconn = 0;
    if (cap >> somaxconn && somaxconn <= kCrowd)
        GTEST_SKIP() << "the kernel queues at most " << somaxconn << " connections per socket";
    auto hold = std::make_shared<PassHold>();
    Transport::Options o;
    o.duringPass = [hold] { hold->During(); };
    Serve(16, 8, o);
    const int port = server->BoundPort();
    // The thread takes nothing meanwhile: all wait in the kernel's queue.
    hold->Set(&PassHold::armed);
    ASSERT_TRUE(qelmtest::WaitFor([&] { return hold->Inside(); }, qelmtest::kStateWaitMs));
    std::vector<std::unique_ptr<RawPeer>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<RawPeer>());
        StartConnect(*crowd.back(), port, From(30 + i / 250, 1 + i % 250));
    }
    RawPeer user;
    StartConnect(user, port, From(39, 1));
    const bool queued = qelmtest::WaitFor([&] { return Established(user.fd); }, qelmtest::kStateWaitMs);
    hold->Set(&PassHold::released);
    ASSERT_TRUE(queued) << "the user's handshake was dropped behind the crowd";
    // The thread takes them all; the crowd gives way, the user logs in.
    fcntl(user.fd, F_SETFL, fcntl(user.fd, F_GETFL, 0) & ~O_NONBLOCK);
    user.whileWaiting = [] { qelm::ProcessSentMessages(); };
    ASSERT_TRUE(user.SendLogin("admin", kDigest));
    EXPECT_EQ(user.LoginAnswer(), 0);
}

TEST_F(TsNetTest, PasswordGuessingIsSlowedPerAddressAndPerUserOnly)
{
    Transport::Options o;
    o.guard.firstDelayMs = 100;
    o.guard.lockAfter = 3;
    o.guard.lockMs = 600000;
    o.guard.userAddresses = 2;
    o.guard.userPaceMs = 200;
    Serve(16, 8, o);
    // A good login from its own address first: that address is known good.
    ASSERT_GT(LogIn(), 0);
    const int checksBefore = wnd.checks;
    auto attempt = [&](const std::string& from, const char* digest, const char* user = "admin") {
        RawPeer p;
        if (!p.Connect(server->BoundPort(), 30, from.c_str()) || !p.SendLogin(user, digest))
            return -2;
        return p.LoginAnswer();
    };
    const char kWrong[] = "00000000000000000000000000000000";
    // A flood from one address: every guess refused, only the first few checked.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(attempt(From(20, 1), kWrong), 0);
    EXPECT_EQ(wnd.checks - checksBefore, o.guard.lockAfter) << "guesses past the threshold are not checked";
    EXPECT_EQ(attempt(From(20, 1), kDigest), 1) << "the locked address is refused even the right digest";
    // The same user still logs in from another address, and from the known one.
    EXPECT_EQ(attempt(From(20, 2), kDigest), 0);
    Transport again;
    EXPECT_GT(again.Login("127.0.0.1", server->BoundPort(), "admin", kDigest), 0);

    // Guesses on the user from more addresses only pace the name's checks
    // from addresses that failed: a new address is checked at once, and so
    // is the one it logged in from, and other user names.
    for (int a = 3; a <= 4; ++a)
        for (int i = 0; i < o.guard.lockAfter; ++i)
            EXPECT_EQ(attempt(From(20, a), kWrong), 1);
    const int checks = wnd.checks;
    EXPECT_EQ(attempt(From(20, 9), kDigest), 0) << "a new address for the guessed user";
    EXPECT_EQ(wnd.checks, checks + 1) << "checked";
    Transport known;
    EXPECT_GT(known.Login("127.0.0.1", server->BoundPort(), "admin", kDigest), 0);
    wnd.user = "GUEST";
    EXPECT_EQ(attempt(From(20, 9), kDigest, "guest"), 0) << "another user name from the same new address";
}

// Addresses that guessed the user's password until locked out, on a running
// service or on one restarted amid the guessing: the owner, from an address
// of his own that never failed, gets in with the right digest.
TEST_F(TsNetTest, GuessingAddressesNeverKeepTheOwnerOut)
{
    Transport::Options o;
    o.guard.firstDelayMs = 20;
    o.guard.lockAfter = 3;
    o.guard.userPaceMs = 100;
    auto attempt = [&](const std::string& from, const char* digest) {
        RawPeer p;
        if (!p.Connect(server->BoundPort(), 30, from.c_str()) || !p.SendLogin("admin", digest))
            return -2;
        return p.LoginAnswer();
    };
    const char kWrong[] = "00000000000000000000000000000000";
    int group = 30;
    for (const int guessers : {2, 8})
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(std::to_string(guessers) + (restart ? " guessers, restarted" : " guessers"));
            ++group;
            Serve(16, 8, o);
            for (int round = 0; round < (restart ? 2 : 1); ++round) {
                if (round == 1)
                    Serve(16, 8, o); // the guessers go on against a guard that starts afresh
                for (int a = 1; a <= guessers; ++a)
                    for (int i = 0; i < o.guard.lockAfter; ++i)
                        EXPECT_EQ(attempt(From(group, a), kWrong), 1);
                EXPECT_EQ(attempt(From(group, 1), kDigest), 1) << "a locked-out guesser stays out";
            }
            const int checks = wnd.checks;
            EXPECT_EQ(attempt(From(group, 200), kDigest), 0) << "the owner from an address of his own";
            EXPECT_EQ(wnd.checks, checks + 1);
            server.reset();
        }
}

namespace {

// Addresses guessing admin's password on threads of their own, the next
// address at each try: each sends a wrong login and waits for its answer
// up to patienceMs (a short patience keeps the pool of waiting connections
// full and turning over as in a flood). Address a of group g:
// 127.(10 + a / 250).g.(1 + a % 250), or as naming gives it. Guessers
// stand for other machines: each thread runs at the lowest priority, so
// that they take the CPU the server and the tests beside them leave, not a
// share per thread.
class Guessers {
public:
    using Naming = std::function<std::string(int a, int group)>;
    Guessers(int port, int addresses, int group, int patienceMs, int threads = 64, Naming naming = Spread)
    {
        for (int t = 0; t < threads; ++t)
            m_threads.emplace_back([=, this] {
                setpriority(PRIO_PROCESS, id_t(gettid()), 19);
                for (int k = t; !m_stop; k += threads) {
                    const std::string from = naming(k % addresses, group);
                    qelm::tstest::RawPeer p;
                    if (!p.Connect(port, 2, from.c_str()) || !p.SendLogin("admin", "00000000000000000000000000000000"))
                        continue;
                    pollfd w{p.fd, POLLIN, 0};
                    poll(&w, 1, patienceMs);
                    ++tries;
                }
            });
    }
    ~Guessers()
    {
        m_stop = true;
        for (auto& t : m_threads)
            t.join();
    }
    static std::string Spread(int a, int group)
    {
        return "127." + std::to_string(10 + a / 250) + "." + std::to_string(group) + "." + std::to_string(1 + a % 250);
    }
    // 7 to a /24 (fewer than make it guessers'), each /24 of its own: 127.(20 + g).(a / 7).(11 + a % 7).
    static std::string NeverSeen(int a, int group)
    {
        return "127." + std::to_string(20 + group) + "." + std::to_string(a / 7 % 256) + "." +
               std::to_string(11 + a % 7);
    }
    std::atomic<long> tries{0};

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Serves the sent messages (the login checks) for ms.
void PumpFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        qelm::ProcessSentMessages();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A login from from; answerAfterMs: the client takes that long to answer
// the nonce. The answer: 0 accepted, 1 refused, -1 none (why says which
// step failed).
int SlowLogin(int port, const std::string& from, const char* digest, int answerAfterMs, std::string* why = nullptr)
{
    auto fail = [&](const char* step) {
        if (why)
            *why = from + ": " + step;
        return -1;
    };
    RawPeer p;
    Frame f;
    if (!p.Connect(port, 30, from.c_str()))
        return fail("no connection");
    if (!p.Read(&f) || f.kind != kNonce)
        return fail("no nonce");
    const auto nonceAt = std::chrono::steady_clock::now();
    PumpFor(answerAfterMs);
    NonceRecord n;
    std::memcpy(&n, f.payload.data(), sizeof n);
    LoginRecord login{};
    qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, "admin");
    qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(n.szNonce, digest).c_str());
    if (!p.SendBytes(EncodeRecord(kLogin, login)))
        return fail("login not sent");
    // Our own lateness, told apart from the server's: a test thread the
    // machine starved answers late through no fault of the server.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - nonceAt);
    const int r = p.LoginAnswer();
    const std::string noAnswer = "no answer, login sent " + std::to_string(took.count()) + " ms after the nonce came";
    return r < 0 ? fail(noAnswer.c_str()) : r;
}

} // namespace

// 250 and 1,000 addresses guessing keep the pool of waiting connections
// full, each new one pushing another out: the logins from addresses in good
// standing (fresh, or after one wrong password of their own: a typo) are
// never the ones pushed, not even from a client that answers its nonce
// slowly (while its connection is the oldest waiting), on a running
// service, right after the service was stopped and started again amid the
// guessing (as the relay settings do; the guard remembers the guessers),
// and right after a transport started afresh from the guard's file (as
// after a program restart).
namespace {

enum class Restart { kNone, kService, kProgram };

struct CrowdCase {
    const char* name;
    int addresses;
    Restart restart;
    bool typo;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

// Each row its own test, so that the rows run side by side.
class TsNetCrowd : public TsNetTest, public ::testing::WithParamInterface<std::tuple<int, CrowdCase>> {};

} // namespace

TEST_P(TsNetCrowd, GuessersNeverPushAGoodLoginOutOfTheWaitingRoom)
{
    constexpr int kLogins = 20;
    const int row = std::get<0>(GetParam());
    const CrowdCase& c = std::get<1>(GetParam());
    const int group = 61 + row;
    QTemporaryDir dir;
    Transport::Options kept;
    kept.guardFile = dir.filePath("RelayGuard.dat").toStdString();
    Serve(16, 8, kept);
    const int port = server->BoundPort();
    Guessers guess(port, c.addresses, group, 50);
    // Every address has guessed a few times: the first round of a guard that
    // never saw them is over.
    auto warm = [&] {
        const long from = guess.tries;
        while (guess.tries < from + 4 * c.addresses)
            PumpFor(10);
    };
    warm();
    std::string why;
    if (c.restart == Restart::kService) {
        ASSERT_TRUE(server->Stop());
        ASSERT_TRUE(server->Start("127.0.0.1", port, 16, 8, &why)) << why;
    } else if (c.restart == Restart::kProgram) {
        server.reset();
        server = std::make_unique<Transport>(kept);
        ASSERT_TRUE(server->Start("127.0.0.1", port, 16, 8, &why)) << why;
    }
    const long from = guess.tries;
    int in = 0;
    std::string lost;
    for (int i = 0; i < kLogins; ++i) {
        std::string why;
        const std::string user = "127.2." + std::to_string(group) + "." + std::to_string(1 + i);
        if (c.typo) {
            EXPECT_EQ(SlowLogin(port, user, "0123456789abcdef0123456789abcdef", 0, &why), 1) << why;
        }
        in += SlowLogin(port, user, kDigest, 100, &why) == 0;
        lost += why.empty() ? "" : why + "; ";
    }
    EXPECT_EQ(in, kLogins) << lost;
    EXPECT_GT(guess.tries, from + 2 * c.addresses);
    server.reset();
}

namespace {

const CrowdCase kCrowds[] = {
    {"g250", 250, Restart::kNone, false},
    {"g250_typo", 250, Restart::kNone, true},
    {"g250_service_restarted", 250, Restart::kService, false},
    {"g250_service_restarted_typo", 250, Restart::kService, true},
    {"g250_program_restarted", 250, Restart::kProgram, false},
    {"g250_program_restarted_typo", 250, Restart::kProgram, true},
    {"g1000", 1000, Restart::kNone, false},
    {"g1000_typo", 1000, Restart::kNone, true},
    {"g1000_service_restarted", 1000, Restart::kService, false},
    {"g1000_service_restarted_typo", 1000, Restart::kService, true},
    {"g1000_program_restarted", 1000, Restart::kProgram, false},
    {"g1000_program_restarted_typo", 1000, Restart::kProgram, true},
};

} // namespace

// Each row's addresses and logins in a group of their own (61 + the row).
INSTANTIATE_TEST_SUITE_P(Rows, TsNetCrowd,
                         ::testing::ValuesIn([] {
                             std::vector<std::tuple<int, CrowdCase>> rows;
                             for (const CrowdCase& c : kCrowds)
                                 rows.emplace_back(int(rows.size()), c);
                             return rows;
                         }()),
                         [](const auto& info) { return std::string(std::get<1>(info.param).name); });

// Guessers each guessing from an address never seen before (2 or 16 at a
// time, each giving up after 5 of the name's slots), and the owner logging
// in from /24s where the name never logged in, each login held open: each
// time it waits for the logins held before it and its own check, however
// long the rotation has gone on.
TEST_F(TsNetTest, AnOwnerGetsInAmidARotationOfNeverSeenAddresses)
{
    Transport::Options o;
    o.guard.userPaceMs = 100;
    int group = 80;
    for (const int guessers : {2, 16}) {
        SCOPED_TRACE(std::to_string(guessers) + " guessers");
        ++group;
        Serve(16, 8, o);
        const int port = server->BoundPort();
        Guessers guess(port, 1 << 30, group, 5 * o.guard.userPaceMs, guessers, Guessers::NeverSeen);
        while (guess.tries < 20 * guessers)
            PumpFor(10);
        for (int i = 0; i < 5; ++i) {
            const int before = wnd.checks;
            std::string why;
            const std::string owner = "127." + std::to_string(40 + i) + "." + std::to_string(group) + ".1";
            EXPECT_EQ(SlowLogin(port, owner, kDigest, 0, &why), 0) << why;
            EXPECT_LE(wnd.checks - before, guessers + 2) << "the logins held before it, one running, its own";
        }
        server.reset();
    }
}

// Held logins from new addresses past the waiting room's size: the one the
// guard puts last in line gives way for each newer connection, so those
// that waited longer keep their places and the room keeps its size.
TEST_F(TsNetTest, PastTheWaitingRoomTheLastInLineGivesWay)
{
    constexpr int kRoom = 8;
    Transport::Options o;
    o.maxPending = kRoom;
    o.guard.userPaceMs = 600000; // no slot comes during the test
    Serve(16, 8, o);
    const int port = server->BoundPort();
    const char kWrong[] = "00000000000000000000000000000000";
    // The name paced, its slot and the one ahead taken.
    for (int a = 1; a <= 4; ++a)
        EXPECT_EQ(SlowLogin(port, From(85, a), kWrong, 0), 1);
    auto hold = [&](int group) {
        auto p = std::make_unique<RawPeer>();
        EXPECT_TRUE(p->Connect(port, 30, From(group, 1).c_str()) && p->SendLogin("admin", kWrong));
        PumpFor(50); // held
        return p;
    };
    // Open: no answer and no close.
    auto open = [](RawPeer& p) {
        pollfd w{p.fd, POLLIN, 0};
        return poll(&w, 1, 0) == 0;
    };
    // Two wrong passwords from one address, one from another (for another name).
    auto failFor = [&](const std::string& from, int times) {
        for (int i = 0; i < times; ++i) {
            RawPeer p;
            ASSERT_TRUE(p.Connect(port, 30, from.c_str()) && p.SendLogin("guest", kWrong));
            EXPECT_EQ(p.LoginAnswer(), 1) << from;
        }
    };
    failFor(From(84, 1), 2);
    failFor(From(84, 2), 1);
    std::vector<std::unique_ptr<RawPeer>> first, later;
    for (int i = 0; i < kRoom; ++i)
        first.push_back(hold(86 + i));
    for (int i = 0; i < kRoom; ++i)
        later.push_back(hold(86 + kRoom + i));
    PumpFor(100);
    for (int i = 0; i < kRoom; ++i) {
        // Each newer connection took the place of the last in line: the newest of the first, then each later one.
        const bool kept = i < kRoom - 1;
        EXPECT_EQ(open(*first[std::size_t(i)]), kept) << "of the first, login " << i;
        EXPECT_EQ(open(*later[std::size_t(i)]), i == kRoom - 1) << "of the later, login " << i;
    }
    // Past the room, a login the guard doubts (two wrong passwords of its
    // own, for another name) goes at once, unanswered, and the logins in
    // good standing stay; one a step better (a single wrong password) still
    // takes the place of the last in line.
    RawPeer doubted;
    ASSERT_TRUE(doubted.Connect(port, 30, From(84, 1).c_str()) && doubted.SendLogin("admin", kDigest));
    EXPECT_EQ(doubted.LoginAnswer(), -1) << "the doubted login";
    EXPECT_TRUE(open(*later.back()));
    for (int i = 0; i < kRoom - 1; ++i)
        EXPECT_TRUE(open(*first[std::size_t(i)])) << "of the first, login " << i;
    RawPeer typo;
    ASSERT_TRUE(typo.Connect(port, 30, From(84, 2).c_str()) && typo.SendLogin("admin", kWrong));
    EXPECT_TRUE(later.back()->ClosedByServer()) << "the last in line gave way to the typo";
    EXPECT_TRUE(open(typo)) << "a typo, a place of its own";
}

// An owner who logged in from its address before, now doubted by the guard
// (its /24 guessers', or two wrong passwords of its own), amid a waiting
// room full of connections from never-seen addresses that send nothing: the
// idle ones give way, every login of the owner reaches the guard and gets
// in at its pace; with no doubt, the same.
TEST_F(TsNetTest, IdleConnectionsNeverKeepADoubtedLoginFromTheGuard)
{
    constexpr int kIdleAddresses = 16;
    constexpr int kTries = 3;
    Transport::Options o;
    o.loginTimeoutMs = 600000; // the idle ones stay unless the room drops them
    o.guard.firstDelayMs = 20;
    o.guard.userPaceMs = 100;
    const int idleEach = o.maxIdle / kIdleAddresses;
    const char kWrong[] = "00000000000000000000000000000000";
    struct Case {
        const char* what;
        int neighbours;  // other addresses of its /24, each failing twice
        int ownFailures; // wrong passwords from its own address
    } cases[] = {
        {"its /24 guessers'", 9, 0},
        {"two wrong passwords of its own", 0, 2},
        {"no doubt", 0, 0},
    };
    int group = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++group;
        Serve(16, 8, o);
        const int port = server->BoundPort();
        const std::string owner = From(group, 1);
        ASSERT_EQ(SlowLogin(port, owner, kDigest, 0), 0) << "the owner logged in from there before";
        for (int a = 0; a < c.neighbours; ++a)
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(SlowLogin(port, From(group, 2 + a), kWrong, 0), 1);
        for (int i = 0; i < c.ownFailures; ++i)
            EXPECT_EQ(SlowLogin(port, owner, kWrong, 0), 1);
        std::vector<std::unique_ptr<RawPeer>> idle;
        for (int a = 0; a < kIdleAddresses; ++a)
            for (int i = 0; i < idleEach; ++i) {
                idle.push_back(std::make_unique<RawPeer>());
                const std::string from = "127.5." + std::to_string(group) + "." + std::to_string(1 + a);
                Frame nonce;
                ASSERT_TRUE(idle.back()->Connect(port, 30, from.c_str()) && idle.back()->Read(&nonce)) << from;
            }
        for (int i = 0; i < kTries; ++i) {
            std::string why;
            EXPECT_EQ(SlowLogin(port, owner, kDigest, 0, &why), 0) << "try " << i << ": " << why;
        }
        server.reset();
    }
}

// A full room of idle connections and a newcomer: a login that came
// before the newcomer but is not read yet is no idle connection; it is read
// and answered, and the idle ones keep their places.
TEST_F(TsNetTest, ALoginNotReadYetIsNoIdleConnection)
{
    constexpr int kRoom = 8;
    auto hold = std::make_shared<PassHold>();
    Transport::Options o;
    o.maxIdle = kRoom;
    o.loginTimeoutMs = 600000;
    o.duringPass = [hold] { hold->During(); };
    Serve(16, 8, o);
    const int port = server->BoundPort();
    // The client first, so that it is the oldest of equals.
    RawPeer client;
    Frame nonce;
    ASSERT_TRUE(client.Connect(port, 30, From(120, 1).c_str()) && client.Read(&nonce) && nonce.kind == kNonce);
    NonceRecord n;
    std::memcpy(&n, nonce.payload.data(), sizeof n);
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < kRoom - 1; ++i) {
        idle.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(idle.back()->Connect(port, 30, From(121, 1 + i).c_str()) && idle.back()->Read(&nonce));
    }
    // Its login and the newcomer come while the thread is held: both wait for its next pass.
    hold->Set(&PassHold::armed);
    ASSERT_TRUE(qelmtest::WaitFor([&] { return hold->Inside(); }, qelmtest::kStateWaitMs));
    LoginRecord login{};
    qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, "admin");
    qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(n.szNonce, kDigest).c_str());
    RawPeer newcomer;
    const bool sent = client.SendBytes(EncodeRecord(kLogin, login));
    const bool connected = newcomer.Connect(port, 30, From(122, 1).c_str());
    hold->Set(&PassHold::released);
    ASSERT_TRUE(sent && connected);
    EXPECT_EQ(client.LoginAnswer(), 0) << "the login read, not dropped as idle";
    EXPECT_TRUE(newcomer.Read(&nonce) && nonce.kind == kNonce) << "the newcomer has its place";
    for (std::size_t i = 0; i < idle.size(); ++i) {
        pollfd w{idle[i]->fd, POLLIN, 0};
        EXPECT_EQ(poll(&w, 1, 0), 0) << "idle " << i << " kept its place";
    }
}

// A login flood from addresses the guard doubts (two wrong passwords each,
// under names of their own), each holding one waiting connection at a time:
// the owner's connection between its nonce and its login, the oldest idle
// one, is never dropped for their newcomers while theirs can go, and its
// login is answered; from a new address and from one it logged in from.
TEST_F(TsNetTest, ADoubtedFloodNeverDropsAGoodConnectionBeforeItsLogin)
{
    constexpr int kRoom = 8;
    constexpr int kFlood = 3 * kRoom;
    Transport::Options o;
    o.maxIdle = kRoom;
    o.loginTimeoutMs = 600000; // the idle ones stay unless the room drops them
    o.guard.firstDelayMs = 1;
    Serve(16, 8, o);
    const int port = server->BoundPort();
    const char kWrong[] = "00000000000000000000000000000000";
    for (int a = 0; a < kFlood; ++a)
        for (int i = 0; i < 2; ++i) {
            RawPeer p;
            ASSERT_TRUE(p.Connect(port, 30, From(130, 1 + a).c_str()));
            EXPECT_TRUE(p.SendLogin(("guest" + std::to_string(a)).c_str(), kWrong));
            EXPECT_EQ(p.LoginAnswer(), 1);
        }
    struct Case {
        const char* what;
        bool known;
    } cases[] = {{"a new address", false}, {"its known address", true}};
    int group = 131;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string owner = From(group++, 1);
        if (c.known) {
            ASSERT_EQ(SlowLogin(port, owner, kDigest, 0), 0) << "the owner logged in from there before";
        }
        RawPeer mine;
        Frame nonce;
        ASSERT_TRUE(mine.Connect(port, 30, owner.c_str()) && mine.Read(&nonce) && nonce.kind == kNonce);
        // Its login on its way: the flood's connections come, each newer than it.
        std::vector<std::unique_ptr<RawPeer>> flood;
        for (int a = 0; a < kFlood; ++a) {
            flood.push_back(std::make_unique<RawPeer>());
            Frame theirs;
            ASSERT_TRUE(flood.back()->Connect(port, 30, From(130, 1 + a).c_str()) && flood.back()->Read(&theirs));
        }
        NonceRecord n;
        std::memcpy(&n, nonce.payload.data(), sizeof n);
        LoginRecord login{};
        qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, "admin");
        qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(n.szNonce, kDigest).c_str());
        ASSERT_TRUE(mine.SendBytes(EncodeRecord(kLogin, login)));
        EXPECT_EQ(mine.LoginAnswer(), 0) << "its connection dropped before its login was read";
    }
}

// An owner that logged in from its address before, its next login coming
// a while after its nonce (whole, or in pieces around the wait), while more
// connections than the idle room holds come from fresh addresses, one each
// and sending nothing: the fresh ones give way before it, however many
// come; and a /24 where its neighbours gave wrong passwords (under names of
// their own) does not outweigh its own good login.
TEST_F(TsNetTest, AnIdleFloodNeverDropsASourceWithAGoodLoginOnRecord)
{
    constexpr int kRoom = 8;
    constexpr int kFlood = 3 * kRoom;
    Transport::Options o;
    o.maxIdle = kRoom;
    o.loginTimeoutMs = 600000; // the idle ones stay unless the room drops them
    o.guard.firstDelayMs = 1;
    const char kWrong[] = "00000000000000000000000000000000";
    struct Case {
        const char* what;
        std::size_t before; // bytes of its login sent before the flood
        int neighbours;     // other addresses of its /24, each failing twice
    } cases[] = {
        {"its login whole after the flood", 0, 0},
        {"its login in pieces around the flood", 20, 0},
        {"its /24 guessers'", 0, 9},
    };
    int group = 140;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        group += 2;
        Serve(16, 8, o);
        const int port = server->BoundPort();
        const std::string owner = From(group, 1);
        ASSERT_EQ(SlowLogin(port, owner, kDigest, 0), 0) << "the owner logged in from there before";
        for (int a = 0; a < c.neighbours; ++a)
            for (int i = 0; i < 2; ++i) {
                RawPeer p;
                ASSERT_TRUE(p.Connect(port, 30, From(group, 2 + a).c_str()));
                EXPECT_TRUE(p.SendLogin(("guest" + std::to_string(a)).c_str(), kWrong));
                EXPECT_EQ(p.LoginAnswer(), 1);
            }
        RawPeer mine;
        Frame nonce;
        ASSERT_TRUE(mine.Connect(port, 30, owner.c_str()) && mine.Read(&nonce) && nonce.kind == kNonce);
        NonceRecord n;
        std::memcpy(&n, nonce.payload.data(), sizeof n);
        LoginRecord login{};
        qelm::CopyZeroFilled(login.szUser, sizeof login.szUser, "admin");
        qelm::CopyZeroFilled(login.szResponse, sizeof login.szResponse, LoginResponse(n.szNonce, kDigest).c_str());
        const std::vector<char> frame = EncodeRecord(kLogin, login);
        const auto cut = frame.begin() + std::ptrdiff_t(c.before);
        if (c.before) {
            ASSERT_TRUE(mine.SendBytes(std::vector<char>(frame.begin(), cut)));
        }
        std::vector<std::unique_ptr<RawPeer>> flood;
        for (int a = 0; a < kFlood; ++a) {
            flood.push_back(std::make_unique<RawPeer>());
            Frame theirs;
            ASSERT_TRUE(flood.back()->Connect(port, 30, From(group + 1, 1 + a).c_str()) &&
                        flood.back()->Read(&theirs));
        }
        EXPECT_TRUE(flood.front()->ClosedByServer()) << "the oldest fresh one gave way";
        ASSERT_TRUE(mine.SendBytes(std::vector<char>(cut, frame.end())));
        EXPECT_EQ(mine.LoginAnswer(), 0) << "its connection dropped before its login was read";
        server.reset();
    }
}

// Connections from many addresses, each dropped for a newer one: a tally
// period writes at most kTallyLines lines of single addresses and one of all
// the others, whatever the number of addresses, and the lines count every
// drop.
TEST_F(TsNetTest, TallyLinesAreBoundedWhateverTheAddressesAndCountEveryEvent)
{
    constexpr int kAddresses = 1000;
    constexpr int kTallyMs = 1000;
    qelmtest::LogCapture log;
    Transport::Options o;
    o.maxIdle = 1;
    o.loginTimeoutMs = 600000;
    o.tallyMs = kTallyMs;
    Serve(16, 8, o);
    const int port = server->BoundPort();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<RawPeer> last;
    for (int a = 0; a < kAddresses; ++a) {
        auto p = std::make_unique<RawPeer>();
        Frame nonce;
        ASSERT_TRUE(p->Connect(port, 30, From(140 + a / 250, 1 + a % 250).c_str()) && p->Read(&nonce));
        last = std::move(p); // the one before it was dropped when it came
    }
    const std::regex dropped(R"(in the last \d+ s: .* (\d+) waiting connections dropped)");
    auto tally = [&](int* lines) {
        int sum = 0;
        *lines = 0;
        std::istringstream text(log.Text());
        std::smatch m;
        for (std::string line; std::getline(text, line);)
            if (std::regex_search(line, m, dropped)) {
                ++*lines;
                sum += std::stoi(m[1]);
            }
        return sum;
    };
    int lines = 0;
    EXPECT_TRUE(qelmtest::WaitFor([&] { return tally(&lines) == kAddresses - 1; }, qelmtest::kStateWaitMs))
        << tally(&lines) << " drops in the lines";
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count() / kTallyMs + 2;
    EXPECT_LE(lines, periods * long(Transport::kTallyLines + 1)) << "in " << periods << " periods";
    EXPECT_GE(log.Count(" other addresses in the last "), 1);
}

// The guard's file: written a moment after a change while serving (a
// program killed keeps what was written) and at a stop, the owner's alone;
// a transport started from it knows what the last one knew; a damaged one
// is no harm: the service starts and the guard starts afresh.
TEST_F(TsNetTest, TheGuardsFileOutlivesTheTransportAndADamagedOneIsNoHarm)
{
    QTemporaryDir dir;
    Transport::Options o;
    o.guardFile = dir.filePath("RelayGuard.dat").toStdString();
    o.guardSaveMs = 50;
    auto kept = [&] {
        std::string bytes;
        std::ifstream f(o.guardFile, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
        return DecodeGuardState(bytes, o.guard.maxTracked);
    };
    Serve(16, 8, o);
    EXPECT_EQ(SlowLogin(server->BoundPort(), "127.4.1.1", "0123456789abcdef0123456789abcdef", 0), 1);
    ASSERT_TRUE(qelmtest::WaitFor([&] { return kept() && kept()->addrs.size() == 1; }, 30000))
        << "written while serving";
    struct stat st {};
    ASSERT_EQ(stat(o.guardFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SlowLogin(server->BoundPort(), "127.4.1.2", kDigest, 0), 0);
    server.reset();
    ASSERT_TRUE(kept());
    EXPECT_EQ(kept()->good.size(), 3u)
        << "written at the stop: the login's address and its /24, the address for any name";

    o.guardSaveMs = 60000;
    Serve(16, 8, o);
    EXPECT_EQ(SlowLogin(server->BoundPort(), "127.4.1.3", kDigest, 0), 0);
    server.reset();
    ASSERT_TRUE(kept());
    EXPECT_EQ(kept()->addrs.size(), 1u) << "the failing address, from the last run";
    EXPECT_EQ(kept()->good.size(), 5u) << "both addresses and their /24, both for any name";

    for (const std::string& damage : {std::string(), std::string("QLGS"), "QLGS" + std::string(60, 'x')}) {
        SCOPED_TRACE("file: \"" + damage + "\"");
        std::ofstream(o.guardFile, std::ios::binary | std::ios::trunc) << damage;
        Serve(16, 8, o);
        EXPECT_EQ(SlowLogin(server->BoundPort(), "127.4.1.4", kDigest, 0), 0);
        server.reset();
        ASSERT_TRUE(kept()) << "written afresh";
        EXPECT_EQ(kept()->good.size(), 3u);
        EXPECT_TRUE(kept()->addrs.empty());
    }
}

// The guard's file holds the seed that must stay the owner's: whatever sat
// at its path, what the transport writes there is the owner's alone, or it is
// not written and the log says so.
TEST_F(TsNetTest, TheGuardsFileIsTheOwnersAloneWhateverSatAtItsPath)
{
    QTemporaryDir dir;
    const std::string shared = dir.filePath("shared.dat").toStdString();
    std::ofstream(shared, std::ios::binary) << "shared";
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::function<int(const std::string&)> place;
        bool written;
    } cases[] = {
        {"a 0644 file",
         [](const std::string& p) { return (std::ofstream(p) << "x").good() ? ::chmod(p.c_str(), 0644) : -1; }, true},
        {"a pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); }, true},
        {"a link to a 0644 file", [&](const std::string& p) { return ::symlink(shared.c_str(), p.c_str()); }, true},
        {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }, false},
    };
    std::mutex mu;
    std::vector<std::string> lines;
    qelm::SetPlatformLogSink([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(line);
    });
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transport::Options o;
        o.guardFile = dir.filePath(QString("guard-%1.dat").arg(n++)).toStdString();
        ASSERT_EQ(c.place(o.guardFile), 0);
        Serve(16, 8, o);
        EXPECT_EQ(SlowLogin(server->BoundPort(), "127.4.2.1", "0123456789abcdef0123456789abcdef", 0), 1);
        server.reset(); // writes at the stop
        struct stat st {};
        ASSERT_EQ(::lstat(o.guardFile.c_str(), &st), 0);
        if (c.written) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("login guard file " + o.guardFile + " not written") != std::string::npos;
        })) << "a refusal in the log";
    }
    qelm::SetPlatformLogSink({});
    std::string text;
    std::ifstream(shared, std::ios::binary) >> text;
    EXPECT_EQ(text, "shared") << "nothing written through the link";
}

// A user whose own address failed once (a typo) and who then gives the
// right password is checked before the guessers of the name: at most the
// check that runs and one more come between its login and its check.
TEST_F(TsNetTest, ATypoWaitsForNoGuessersCheck)
{
    int group = 70;
    for (const int addresses : {8, 250}) {
        SCOPED_TRACE(std::to_string(addresses) + " guessers");
        ++group;
        Serve();
        Guessers guess(server->BoundPort(), addresses, group, 5000, std::min(addresses, 64));
        const long from = guess.tries;
        while (guess.tries < from + 4 * addresses)
            PumpFor(10);
        for (int i = 0; i < 3; ++i) {
            const std::string user = "127.3." + std::to_string(group) + "." + std::to_string(1 + i);
            EXPECT_EQ(SlowLogin(server->BoundPort(), user, "0123456789abcdef0123456789abcdef", 0), 1) << "the typo";
            const int before = wnd.checks;
            EXPECT_EQ(SlowLogin(server->BoundPort(), user, kDigest, 0), 0);
            EXPECT_LE(wnd.checks - before, 3) << "its own check, the one that ran and one more";
        }
        server.reset();
    }
}

// Lines a peer can make the service write again and again (a control
// naming no session, a second login, a frame before its login or a bad
// one, each as often as it likes) go through the repeated-line rule, once a
// minute per peer and kind with a count, never straight to the log: a flood
// of them cannot push the log's earlier lines out.
TEST_F(TsNetTest, LinesAPeerCanRepeatGoThroughTheRepeatedLineRule)
{
    std::mutex mu;
    std::vector<std::string> plain;
    std::vector<std::pair<std::string, std::string>> repeated; // key, line
    qelm::SetPlatformLogSink([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        plain.push_back(line);
    });
    qelm::SetPlatformRepeatLogSink([&](const std::string& key, int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        repeated.emplace_back(key, line);
    });
    Serve();
    const int port = server->BoundPort();
    constexpr int kTimes = 40;
    // One logged-in connection sends the frame kTimes over.
    auto loggedIn = [&](std::vector<char> frame) {
        return [frame, port](const std::string& from) {
            RawPeer p;
            ASSERT_TRUE(p.Connect(port, 30, from.c_str()) && p.LogIn("admin", kDigest));
            std::vector<char> burst;
            for (int i = 0; i < kTimes; ++i)
                burst.insert(burst.end(), frame.begin(), frame.end());
            ASSERT_TRUE(p.SendBytes(burst));
        };
    };
    // A connection each time, with these bytes after the nonce (and a login first).
    auto eachTime = [port](std::vector<char> bytes, bool login) {
        return [bytes, login, port](const std::string& from) {
            for (int i = 0; i < kTimes; ++i) {
                RawPeer p;
                ASSERT_TRUE(p.Connect(port, 30, from.c_str()));
                Frame nonce;
                ASSERT_TRUE(login ? p.LogIn("admin", kDigest) : p.Read(&nonce));
                ASSERT_TRUE(p.SendBytes(bytes));
                EXPECT_TRUE(p.ClosedByServer());
            }
        };
    };
    LoginRecord second{};
    qelm::CopyZeroFilled(second.szUser, sizeof second.szUser, "admin");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> provoke;
        const char* text;
    } cases[] = {
        {"replay controls naming no session", loggedIn(EncodeRecord(kReplayCtrl, TsReplayControl{})), "names no session"},
        {"replay seeks naming no session", loggedIn(EncodeRecord(kReplaySeek, TsReplayControl{})), "names no session"},
        {"download stops naming no session", loggedIn(EncodeRecord(kDloadStop, TsReplayControl{})), "names no session"},
        {"by-date controls naming no session", loggedIn(EncodeRecord(kByDateCtrl, TsReplayByDateControl{})),
         "names no session"},
        {"a second login", eachTime(EncodeRecord(kLogin, second), true), "logged in twice"},
        {"a bad frame", eachTime(std::vector<char>(kHeaderSize, 'x'), false), "bad frame from"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = From(95, ++n);
        c.provoke(from);
        auto count = [&](const auto& lines, auto line) {
            std::lock_guard<std::mutex> lock(mu);
            return std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
                return line(l).find(c.text) != std::string::npos && line(l).find(from) != std::string::npos;
            });
        };
        auto lineOf = [](const std::pair<std::string, std::string>& l) { return l.second; };
        EXPECT_TRUE(qelmtest::WaitFor([&] { return count(repeated, lineOf) >= kTimes; }, 30000))
            << count(repeated, lineOf) << " lines through the rule";
        EXPECT_EQ(count(plain, [](const std::string& l) { return l; }), 0) << "straight to the log";
        std::lock_guard<std::mutex> lock(mu);
        std::set<std::string> keys;
        for (const auto& [key, line] : repeated)
            if (line.find(c.text) != std::string::npos && line.find(from) != std::string::npos)
                keys.insert(key);
        ASSERT_EQ(keys.size(), 1u) << "one key for the peer and the kind";
        EXPECT_NE(keys.begin()->find(from), std::string::npos) << *keys.begin();
    }
    qelm::SetPlatformRepeatLogSink({});
    qelm::SetPlatformLogSink({});
}

TEST_F(TsNetTest, APeerThatDoesNotReadIsClosedPastItsCapOrWhenItsQueueStands)
{
    _ALARM_INFO alarm{};
    std::snprintf(alarm.text, sizeof alarm.text, "%s", std::string(sizeof alarm.text - 1, 'x').c_str());
    const std::size_t frame = kHeaderSize + sizeof(TsNameRecord) + sizeof alarm;
    struct Case {
        const char* what;
        std::size_t queueLimit;
        int stallMs;
    } cases[] = {
        {"past the cap", 256u << 10, 600000},
        {"queue stands", 256u << 20, 300},
    };
    for (const Case& c : cases) {
        Transport::Options o;
        o.queueLimit = c.queueLimit;
        o.stallMs = c.stallMs;
        o.deadAfterMs = 600000; // silence alone closes nothing here
        Serve(16, 8, o);
        RawPeer deaf;
        ASSERT_TRUE(deaf.Connect(server->BoundPort()));
        const int rcv = 4096;
        setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        ASSERT_TRUE(deaf.LogIn("admin", kDigest));
        ASSERT_TRUE(PumpUntil([&] { return server->AcceptedPeers() == 1; }));
        // More than the socket buffers hold, so that the rest must wait here.
        for (std::size_t sent = 0; sent < (32u << 20) && server->AcceptedPeers() == 1; sent += frame)
            server->ReportAlarmInfo(kName, 0, &alarm);
        EXPECT_TRUE(PumpUntil([&] { return server->AcceptedPeers() == 0; })) << c.what;
        server.reset();
    }
}

TEST_F(TsNetTest, SessionsPastTheCapsAreRefusedWithAnAnswer)
{
    Transport::Options o;
    o.maxSessionsPerPeer = 2;
    o.maxSessions = 3;
    Serve(16, 8, o);
    const int login = LogIn();
    ASSERT_GT(login, 0);
    auto req = Named<TsReplayRequest>();
    qelm::CopyZeroFilled(req.szPath, kTsPathSize, "/rec/Record/a.avi");
    auto byDate = Named<TsReplayByDateRequest>();
    // Two downloads take this peer's places; a third, a replay and a by-date
    // replay are each refused as the program refuses what it cannot serve.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client->Send(login, EncodeRecord(kDloadStart, req)));
    ASSERT_TRUE(client->Send(login, EncodeRecord(kReplayStart, req)));
    ASSERT_TRUE(client->Send(login, EncodeRecord(kByDateStart, byDate)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_END));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START_RSP));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_BYDATE_STOPPED));
    TsReplayStartAnswer refused;
    std::memcpy(&refused, wnd.Of(WM_TS_REPLAY_START_RSP)[0].rec.data(), sizeof refused);
    EXPECT_EQ(refused.nResult, 1);
    EXPECT_STREQ(refused.szPath, req.szPath);
    ASSERT_TRUE(wnd.WaitFor(WM_TS_DLOAD_START, 2));
    EXPECT_EQ(wnd.Of(WM_TS_DLOAD_START).size(), 2u);
    EXPECT_TRUE(wnd.Of(WM_TS_REPLAY_START).empty());
    EXPECT_TRUE(wnd.Of(WM_TS_REPLAY_BYDATE_START).empty());

    // A second peer has the one place left of all peers.
    Transport other;
    const int second = other.Login("127.0.0.1", server->BoundPort(), "admin", kDigest);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(other.Send(second, EncodeRecord(kReplayStart, req)));
    ASSERT_TRUE(other.Send(second, EncodeRecord(kReplayStart, req)));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START));
    ASSERT_TRUE(wnd.WaitFor(WM_TS_REPLAY_START_RSP, 2));
    EXPECT_EQ(wnd.Of(WM_TS_REPLAY_START).size(), 1u);

    // A refused start (the file is missing) gives its place back.
    const int h = int(wnd.Of(WM_TS_DLOAD_START)[0].l);
    server->RspDloadStart(1, h, &req, 0, 0, 0, 0, req.szPath);
    ASSERT_TRUE(client->Send(login, EncodeRecord(kDloadStart, req)));
    EXPECT_TRUE(wnd.WaitFor(WM_TS_DLOAD_START, 3));
}
