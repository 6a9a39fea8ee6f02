// The ONVIF client against a fake camera on 127.0.0.1, and its parsing of
// camera replies.
#include "controls/onvif/onvif.h"
#include "controls/onvif/onvif_client.h"
#include "controls/onvif/onvif_discovery.h"
#include "controls/onvif/onvif_events.h"
#include "controls/onvif/onvif_http.h"
#include "controls/onvif/onvif_soap.h"
#include "platform/logsink.h"
#include "tests/peers/fake_onvif_camera.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qelm::onvif;

namespace {

// Waits for a condition with a bound generous enough for a loaded machine.
bool OnvifWaitUntil(const std::function<bool()>& done, int ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // The condition is tried before the clock is read, so one that already holds succeeds even
        // with a bound of 0. Running out returns false, and the caller decides how to fail.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives a block of zero bytes: no profiles and empty addresses. Tests use it both as the output of
// OVF_GetDevInfo and, unfilled, as a block that names no camera.
std::unique_ptr<_OVF_DEV_INFO> Block()
{
    auto b = std::make_unique<_OVF_DEV_INFO>();
    std::memset(b.get(), 0, sizeof *b);
    return b;
}

// Each test gets its own fake camera on its own port, so recorded requests and changed settings do
// not carry over. The time-out is not tied to a camera, so SetUp puts it back to 5 seconds in case
// an earlier test changed it.
class OnvifCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        OVF_SetTimeoutMs(5000);
        cam.Start();
        ASSERT_GT(cam.Port(), 0);
    }
    fakeonvif::Camera cam;
};

} // namespace

TEST(OnvifWire, UrlsAndHttpReplies)
{
    // A missing port becomes 80 and a missing path "/". The scheme may be in capitals, the
    // brackets of an IPv6 host are dropped, a query stays in the path, and the log-in part and the
    // fragment go. Refused are https, an empty host, a port above 65535 and a port with a letter
    // in it.
    struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } urls[] = {
        {"http://192.168.1.20:8080/onvif/device_service", true, "192.168.1.20", 8080, "/onvif/device_service"},
        {"http://10.0.0.1", true, "10.0.0.1", 80, "/"},
        {"HTTP://[::1]:81/x?y", true, "::1", 81, "/x?y"},
        {"http://u:p@127.0.0.1/a#frag", true, "127.0.0.1", 80, "/a"},
        {"https://10.0.0.1/", false, "", 0, ""},
        {"http://:80/", false, "", 0, ""},
        {"http://1.2.3.4:99999/", false, "", 0, ""},
        {"http://1.2.3.4:8a/", false, "", 0, ""},
    };
    for (const auto& c : urls) {
        Url u;
        EXPECT_EQ(ParseUrl(c.url, &u), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
            EXPECT_EQ(u.path, c.path) << c.url;
        }
    }

    // The flag complete says that no more bytes will come, and more is the parser's answer that it
    // could still succeed with further bytes. A length of 9 with 3 bytes there is malformed either
    // way, but more is true only while complete is false. Without a length the body runs to the
    // end of the connection, so it is accepted only once complete is true.
    struct {
        std::string raw;
        bool complete;
        int rc;
        bool more;
        std::string body;
    } replies[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", false, kHttpOk, false, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, kHttpMalformed, true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, kHttpMalformed, false, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n", false, kHttpOk,
         false, "abcde"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", false, kHttpMalformed, true, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", false, kHttpTooBig, false,
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", false, kHttpTooBig, false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", false, kHttpTooBig, false, ""},
        {"HTTP/1.0 200 OK\r\n\r\nto the end", true, kHttpOk, false, "to the end"},
        {"HTTP/1.0 200 OK\r\n\r\nto the end", false, kHttpMalformed, true, ""},
        {"garbage\r\n\r\n", true, kHttpMalformed, false, ""},
    };
    for (const auto& c : replies) {
        HttpReply r;
        // The body is compared only for accepted replies. Bytes past the stated length are cut, so
        // "abcdef" with length 3 gives "abc"; the chunks of 3 and 2 bytes join to "abcde", and the
        // extension after the semicolon is ignored. Chunk sizes are hexadecimal: 200000 means
        // 2097152 bytes and is refused from the size line alone.
        bool more = false;
        EXPECT_EQ(ParseHttpReply(c.raw, c.complete, &r, &more), c.rc) << c.raw;
        EXPECT_EQ(more, c.more) << c.raw;
        if (c.rc == kHttpOk) {
            EXPECT_EQ(r.body, c.body) << c.raw;
        }
    }
}

TEST(OnvifWire, PasswordDigestAndHttpDigest)
{
    // The worked example of the ONVIF programmer's guide.
    EXPECT_EQ(PasswordDigest(fakeonvif::Base64Decode("LKcI3S/PgrHPNiW2alOIhk=="), "2010-09-16T07:50:45Z",
                             "userpassword"),
              "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    // Three input bytes become four characters, so two bytes need one padding sign, three need
    // none and a single byte needs two.
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    EXPECT_EQ(Base64Encode("abc"), "YWJj");
    EXPECT_EQ(Base64Encode("a"), "YQ==");

    // RFC 2617's example.
    DigestChallenge c;
    // The qop value has a comma inside its quotes, so the challenge cannot simply be split at
    // commas.
    ASSERT_TRUE(ParseDigestChallenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                     &c));
    // The header is searched for its parts instead of compared whole, so the order of the
    // parameters is free. The request count 1 must be written as eight hexadecimal digits.
    const std::string h = DigestAuthorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b", 1);
    EXPECT_NE(h.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << h;
    EXPECT_NE(h.find("nc=00000001"), std::string::npos);
    // Another scheme and another hash algorithm are both refused, so no answer is computed that
    // the camera would not accept.
    EXPECT_FALSE(ParseDigestChallenge("Basic realm=\"x\"", &c));
    EXPECT_FALSE(ParseDigestChallenge("Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256", &c));
}

TEST(OnvifWire, AlarmTypesOfEvents)
{
    // An event gives an alarm only when its state begins: the same motion topic gives 14 for
    // "true" and 0 for "false". For an input, the token picks the type, DI_1 giving 15 and DI_2
    // giving 16, and a missing token counts as the first input. "1" is taken as true as well, and
    // a topic that is not mapped gives 0.
    struct {
        const char* topic;
        std::map<std::string, std::string> source, data;
        int type;
    } cases[] = {
        {"tns1:VideoSource/MotionAlarm", {}, {{"State", "true"}}, 14},
        {"tns1:VideoSource/MotionAlarm", {}, {{"State", "false"}}, 0},
        {"tns1:RuleEngine/CellMotionDetector/Motion", {}, {{"IsMotion", "true"}}, 14},
        {"tns1:Device/Trigger/DigitalInput", {{"InputToken", "DI_1"}}, {{"LogicalState", "true"}}, 15},
        {"tns1:Device/Trigger/DigitalInput", {{"InputToken", "DI_2"}}, {{"LogicalState", "true"}}, 16},
        {"tns1:Device/Trigger/DigitalInput", {{"InputToken", "DI_2"}}, {{"LogicalState", "false"}}, 0},
        {"tns1:Device/Trigger/DigitalInput", {}, {{"LogicalState", "1"}}, 15},
        {"tns1:VideoSource/ImageTooBlurry", {}, {{"State", "true"}}, 0},
    };
    for (const auto& c : cases) {
        EventMessage m;
        m.topic = c.topic;
        m.source = c.source;
        m.data = c.data;
        EXPECT_EQ(AlarmTypeOf(m), c.type) << c.topic;
    }

    // The callback's record: local time of the event, address, type, topic.
    EventMessage m;
    m.topic = "tns1:VideoSource/MotionAlarm";
    m.data["State"] = "true";
    m.utcTime = "2026-03-04T05:06:07.250Z";
    _OVF_ALARM_EVENT ev;
    ASSERT_TRUE(MakeAlarmEvent(m, "192.168.1.20", &ev));
    std::time_t t = 0;
    // The expected date and hour are worked out with localtime_r from the same instant, so they
    // follow the time zone of the machine running the test.
    ASSERT_TRUE(ParseXsDateTime(m.utcTime, &t));
    std::tm tm{};
    localtime_r(&t, &tm);
    EXPECT_STREQ(ev.CameraAddr, "192.168.1.20");
    EXPECT_EQ(ev.Year, tm.tm_year + 1900);
    EXPECT_EQ(ev.Month, tm.tm_mon + 1);
    EXPECT_EQ(ev.Day, tm.tm_mday);
    EXPECT_EQ(ev.DayOfWeek, tm.tm_wday);
    EXPECT_EQ(ev.Hour, tm.tm_hour);
    EXPECT_EQ(ev.Minute, 6);
    EXPECT_EQ(ev.Second, 7);
    // A time_t holds whole seconds, so the 250 has to come from the fraction ".250" of the text
    // itself.
    EXPECT_EQ(ev.Millisecond, 250);
    EXPECT_EQ(ev.AlarmType, 14);
    EXPECT_STREQ(ev.Text, "tns1:VideoSource/MotionAlarm");
    std::time_t shifted = 0;
    // The offset is subtracted: 07:06:07 at +02:00 is 05:06:07 UTC, the same second as the event
    // above, whose fraction does not count here.
    ASSERT_TRUE(ParseXsDateTime("2026-03-04T07:06:07+02:00", &shifted));
    EXPECT_EQ(shifted, t);
}

TEST(OnvifWire, HostileRepliesAreRefused)
{
    // Five thousand elements are opened and none is closed. The parser has to give up with false;
    // following such nesting by recursion could use up the stack.
    std::string deep = "<s:Envelope><s:Body>";
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    std::vector<ProfileInfo> profiles;
    EXPECT_FALSE(ParseProfiles(deep, &profiles));
    EXPECT_FALSE(ParseProfiles("<notxml", &profiles));
    // Malformed UTF-8 (TinyXML would trust the lead bytes) and embedded NULs.
    SoapFault fault;
    EXPECT_FALSE(ParseFault("<s:Envelope xmlns:tt=\"http\xff\xff\xff\"><s:Body><s:Fault/></s:Body></s:Envelope>", &fault));
    EXPECT_FALSE(ParseFault(std::string("<s:Envelope><s:Body><s:Fault/>\0</s:Body></s:Envelope>", 48), &fault));
    // A well-formed envelope of the same shape is accepted, even with its prefix undeclared, so
    // the parser does not simply refuse everything.
    EXPECT_TRUE(ParseFault("<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>", &fault));
    std::time_t t;
    // Month 13 must be refused. C time functions would normalise it into January of the next year
    // and give a plausible but wrong clock.
    EXPECT_FALSE(ParseSystemDateTime(
        "<s:Envelope xmlns:s=\"x\"><s:Body><GetSystemDateAndTimeResponse><SystemDateAndTime><UTCDateTime><Date>"
        "<Year>2026</Year><Month>13</Month><Day>1</Day></Date><Time><Hour>0</Hour><Minute>0</Minute><Second>0"
        "</Second></Time></UTCDateTime></SystemDateAndTime></GetSystemDateAndTimeResponse></s:Body></s:Envelope>",
        &t));
}

TEST_F(OnvifCamera, GetDevInfoFillsProfilesAndStreamsTheCameraGives)
{
    cam.profiles = 2;
    auto b = Block();
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", b.get()), 0);
    EXPECT_EQ(b->ProfileCount, 2);
    EXPECT_STREQ(b->Profiles[0].StreamUri, "rtsp://127.0.0.1:8554/Profile_1");
    EXPECT_EQ(b->Profiles[0].Width, 1920);
    EXPECT_EQ(b->Profiles[0].Height, 1080);
    EXPECT_STREQ(b->Profiles[1].StreamUri, "rtsp://127.0.0.1:8554/Profile_2");
    EXPECT_EQ(b->Profiles[1].Width, 640);
    EXPECT_STREQ(b->Profiles[1].Token, "Profile_2");
    EXPECT_EQ(b->EventSupport, 1);
    EXPECT_EQ(std::string(b->EventSerAddr), cam.Base() + "/onvif/events");
    EXPECT_EQ(std::string(b->PtzSerAddr), cam.Base() + "/onvif/ptz");
    // One query per profile, so the two addresses above were asked for separately and not derived
    // from one another.
    EXPECT_EQ(cam.Accepted("GetStreamUri"), 2);

    // More profiles than the block holds: the first four, and the count says four.
    cam.profiles = 6;
    // The block is used again without being zeroed, so each query has to overwrite what the one
    // before left in it.
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", b.get()), 0);
    EXPECT_EQ(b->ProfileCount, OVF_MAX_PROFILES);
    EXPECT_STREQ(b->Profiles[3].Token, "Profile_4");

    // Without events the flag stays 0.
    cam.withEvents = false;
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", b.get()), 0);
    EXPECT_EQ(b->EventSupport, 0);
    // The earlier queries stored an events address in this same block; finding it empty shows that
    // a query clears what the camera no longer offers.
    EXPECT_EQ(b->EventSerAddr[0], '\0');
}

TEST_F(OnvifCamera, LogInIsCheckedByTheCameraAndARefusalIsMinus99)
{
    // Rows vary the log-in scheme, the camera's clock in seconds, the password and the camera's
    // mode. A refusal has its own result code, so a caller can tell it from the -1 of a camera
    // that does not answer.
    struct {
        int auth;
        int skew;
        const char* password;
        int mode;
        int expect;
    } cases[] = {
        {fakeonvif::Camera::WsSecurity, 0, "secret", fakeonvif::Camera::Up, 0},
        {fakeonvif::Camera::WsSecurity, 0, "wrong", fakeonvif::Camera::Up, OVF_ERR_LOGIN_REFUSED},
        // The camera's clock runs two hours ahead: the token is made on its clock.
        {fakeonvif::Camera::WsSecurity, 7200, "secret", fakeonvif::Camera::Up, 0},
        {fakeonvif::Camera::WsSecurity, -7200, "secret", fakeonvif::Camera::Up, 0},
        {fakeonvif::Camera::HttpDigest, 0, "secret", fakeonvif::Camera::Up, 0},
        {fakeonvif::Camera::HttpDigest, 0, "wrong", fakeonvif::Camera::Up, OVF_ERR_LOGIN_REFUSED},
        {fakeonvif::Camera::WsSecurity, 0, "secret", fakeonvif::Camera::Refusing, OVF_ERR_LOGIN_REFUSED},
    };
    for (const auto& c : cases) {
        cam.auth = c.auth;
        cam.clockSkew = c.skew;
        cam.mode = c.mode;
        // The counts of the row before must go, or the check on accepted requests below would add
        // them up.
        cam.Clear();
        auto b = Block();
        const int rc = OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", c.password, b.get());
        EXPECT_EQ(rc, c.expect) << "auth " << c.auth << " skew " << c.skew << " password " << c.password;
        EXPECT_EQ(b->ProfileCount, c.expect == 0 ? 2 : 0);
        // This has to be checked before the OVF_GetCapabilities call below, which sends one more
        // request of the same name.
        EXPECT_EQ(cam.Accepted("GetCapabilities"), c.expect == 0 ? 1 : 0);
        // Reachability counts a refusal as an answer.
        char caps[OVF_CAPABILITIES_SIZE] = {};
        EXPECT_EQ(OVF_GetCapabilities(cam.DeviceUrl().c_str(), "admin", c.password, caps), c.expect);
    }
}

TEST_F(OnvifCamera, ReachabilityQueryIsOneExchangeUntilTheCamerasClockMoves)
{
    char caps[OVF_CAPABILITIES_SIZE] = {};
    // The first call may have to ask for the camera's clock. Its requests are cleared afterwards,
    // so the counts below show what a repeated call costs: the clock difference is remembered and
    // only the query itself is sent.
    ASSERT_EQ(OVF_GetCapabilities(cam.DeviceUrl().c_str(), "admin", "secret", caps), 0);
    cam.Clear();
    EXPECT_EQ(OVF_GetCapabilities(cam.DeviceUrl().c_str(), "admin", "secret", caps), 0);
    EXPECT_EQ(cam.Count("GetSystemDateAndTime"), 0);
    EXPECT_EQ(cam.Count("GetCapabilities"), 1);
    // The camera's clock jumps: the refused token leads to one new clock query.
    cam.clockSkew = -5000;
    cam.Clear();
    EXPECT_EQ(OVF_GetCapabilities(cam.DeviceUrl().c_str(), "admin", "secret", caps), 0);
    EXPECT_EQ(cam.Count("GetSystemDateAndTime"), 1);
    // Only the accepted request is counted here. The one with the outdated token was refused, the
    // clock was asked for once, and the repeat with a new token went through.
    EXPECT_EQ(cam.Accepted("GetCapabilities"), 1);
}

TEST_F(OnvifCamera, UnreachableAndSilentCamerasFailWithinTheTimeOut)
{
    // The address is taken while the camera runs, because it is used again after Stop.
    const std::string url = cam.DeviceUrl();
    cam.mode = fakeonvif::Camera::Silent;
    OVF_SetTimeoutMs(300);
    char caps[OVF_CAPABILITIES_SIZE] = {};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OVF_GetCapabilities(url.c_str(), "admin", "secret", caps), -1);
    // The lower bound shows that the call really waited for an answer instead of failing at once;
    // 250 leaves some slack below the 300 set above.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    OVF_SetTimeoutMs(5000);
    cam.Stop();
    EXPECT_EQ(OVF_GetCapabilities(url.c_str(), "admin", "secret", caps), -1);
    auto b = Block();
    EXPECT_EQ(OVF_GetDevInfo(url.c_str(), "admin", "secret", b.get()), -1);
    // Under loopback-only confinement a camera elsewhere is never contacted.
    qelmtest::ScopedEnv loop("QELM2_LOOPBACK_ONLY", "1");
    EXPECT_EQ(OVF_GetCapabilities("http://192.0.2.7/onvif/device_service", "admin", "secret", caps), -1);
    // Text that is not an address and a null pointer end in the same -1 as an unreachable camera,
    // so callers need no check of their own.
    EXPECT_EQ(OVF_GetCapabilities("not a url", "admin", "secret", caps), -1);
    EXPECT_EQ(OVF_GetCapabilities(nullptr, "admin", "secret", caps), -1);
}

// An exchange that a budget cuts short ends no sooner than the budget does,
// so the caller sees it spent and starts no further exchange in its last
// fraction of a millisecond. Many short budgets, as an early end is a matter
// of where in a millisecond the budget falls; a load only makes them later.
TEST_F(OnvifCamera, AnExchangeCutShortByItsBudgetLeavesItSpent)
{
    cam.mode = fakeonvif::Camera::Silent;
    SoapCall call;
    call.address = cam.DeviceUrl();
    call.action = "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime";
    call.body = "<tds:GetSystemDateAndTime/>";
    Url url;
    ASSERT_TRUE(ParseUrl(call.address, &url));
    for (int i = 0; i < 20; ++i) {
        // The budget is not handed to Call: it applies to exchanges made while this object lives,
        // so it has to be created first. Each round makes a new one, since a spent budget leaves
        // nothing for the next.
        OperationBudget budget(7);
        EXPECT_EQ(Call(call, nullptr), kCallFailed);
        EXPECT_TRUE(budget.Spent()) << "exchange " << i << " ended before its budget";
        // The same for one POST and its own deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(6);
        HttpReply reply;
        EXPECT_EQ(HttpPost(url, "", "application/soap+xml", call.body, deadline, &reply), kHttpTimeout);
        // The clock is read after HttpPost has returned, so a value before the deadline can only
        // mean that the POST gave up early.
        EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "POST " << i << " timed out early";
    }
}

// A camera of 64 profiles whose stream addresses never come: reading it
// takes one budget in all (a few exchanges' worth), not a time-out per
// profile, and a cancel (the program closing) ends it at once.
TEST_F(OnvifCamera, GetDevInfoHasOneBudgetAndEndsOnCancel)
{
    cam.profiles = 64;
    // The camera goes on answering other requests; only the stream address queries wait until
    // Release.
    cam.Hold("GetStreamUri");
    const std::string url = cam.DeviceUrl();
    // One query running in its own thread. The thread writes rc before it sets done, and rc is
    // read only after the join, so it needs no lock. The thread refers to this object, which
    // therefore has to stay in place until the join.
    struct Run {
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread t;
    };
    auto start = [&](Run& run) {
        run.t = std::thread([&run, url] {
            auto b = Block();
            run.rc = OVF_GetDevInfo(url.c_str(), "admin", "secret", b.get());
            run.done = true;
        });
    };
    auto waitDone = [](Run& run, int seconds) {
        // Fifty naps of 20 ms make one second, so the bound is roughly the given number of
        // seconds, and the last look at done decides the result.
        for (int i = 0; i < seconds * 50 && !run.done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return run.done.load();
    };

    Run budgeted;
    start(budgeted);
    // Generous for a loaded machine; a time-out per profile would be 320 s.
    const bool ended = waitDone(budgeted, 90);
    if (!ended)
        cam.Release(); // let the thread end before failing
    // The join comes before the assertion, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the whole program.
    budgeted.t.join();
    ASSERT_TRUE(ended) << "the query outlived its budget";
    EXPECT_EQ(budgeted.rc, -1) << "no stream address came";
    // With 64 profiles waiting, at most two queries may have been sent: the budget is shared by
    // the profiles and is gone before the rest get a turn.
    EXPECT_LE(cam.Count("GetStreamUri"), 2) << "each profile was waited for in turn";

    cam.Clear();
    cam.Hold("GetStreamUri");
    Run cancelled;
    start(cancelled);
    // The cancel must hit an exchange in flight, so this waits, for up to about 10 seconds, until
    // the camera has seen the query.
    for (int i = 0; i < 500 && cam.Count("GetStreamUri") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(cam.Count("GetStreamUri"), 1);
    CancelCalls();
    const bool stopped = waitDone(cancelled, 30);
    cam.Release();
    cancelled.t.join();
    // The cancel stays in force until this call. Resuming only after the join keeps the cancelled
    // query from starting another exchange.
    ResumeCalls();
    ASSERT_TRUE(stopped) << "the cancel did not end the exchange in flight";
    EXPECT_EQ(cancelled.rc, -1);
    EXPECT_EQ(cam.Count("GetStreamUri"), 1) << "no exchange starts after the cancel";
    auto b = Block();
    EXPECT_EQ(OVF_GetDevInfo(url.c_str(), "admin", "secret", b.get()), 0) << "calls work again once resumed";
}

TEST_F(OnvifCamera, PtzAndPresetCallsReachTheCameraWithTheBlocksTokens)
{
    auto b = Block();
    // The calls below take no camera address. The PTZ address and the profile token come from this
    // block, so it has to be filled first.
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", b.get()), 0);
    cam.Clear();
    // The code picks the signs and axes, and the two speeds give the sizes: 6 with 0.5 and 0.3
    // becomes x 0.500 and y 0.300, while 1 becomes x 0.000 and y -0.300. Code 8 is refused before
    // anything is sent.
    EXPECT_EQ(OVF_PTZ_ContinuousMove(b.get(), 6, 0.5f, 0.3f, "admin", "secret"), 0);
    EXPECT_EQ(OVF_PTZ_ContinuousMove(b.get(), 1, 0.5f, 0.3f, "admin", "secret"), 0);
    EXPECT_EQ(OVF_PTZ_ContinuousMove(b.get(), 8, 0.5f, 0.3f, "admin", "secret"), -1);
    EXPECT_EQ(OVF_PTZ_StopMove(b.get(), "admin", "secret"), 0);
    EXPECT_EQ(OVF_PTZ_Zoom(b.get(), 9, 0.4f, "admin", "secret"), 0);
    EXPECT_EQ(OVF_PTZ_StopZoom(b.get(), "admin", "secret"), 0);
    EXPECT_EQ(OVF_PTZ_GotoPreset(b.get(), "admin", "secret", "2"), 0);
    EXPECT_EQ(OVF_PTZ_RemovePreset(b.get(), "admin", "secret", "1"), 0);
    EXPECT_EQ(OVF_PTZ_AddPreset(b.get(), "admin", "secret", "7"), 0);

    auto moves = cam.Requests("ContinuousMove");
    // Zooming is sent as a ContinuousMove too, so the two accepted moves and the zoom make three,
    // and the refused code adds none.
    ASSERT_EQ(moves.size(), 3u);
    for (const auto& r : moves) {
        EXPECT_EQ(r.path, "/onvif/ptz");
        EXPECT_EQ(fakeonvif::Element(r.body, "ProfileToken"), "Profile_1");
    }
    EXPECT_NE(moves[0].body.find("PanTilt x=\"0.500\" y=\"0.300\""), std::string::npos) << moves[0].body;
    EXPECT_NE(moves[1].body.find("PanTilt x=\"0.000\" y=\"-0.300\""), std::string::npos) << moves[1].body;
    EXPECT_NE(moves[2].body.find("Zoom x=\"-0.400\""), std::string::npos) << moves[2].body;
    auto stops = cam.Requests("Stop");
    ASSERT_EQ(stops.size(), 2u);
    // Moving and zooming are stopped separately, so ending one does not have to halt the other.
    EXPECT_EQ(fakeonvif::Element(stops[0].body, "PanTilt"), "true");
    EXPECT_EQ(fakeonvif::Element(stops[1].body, "Zoom"), "true");
    // at(0) throws when the request never arrived, which fails the test instead of reading past
    // the end of the list.
    EXPECT_EQ(fakeonvif::Element(cam.Requests("GotoPreset").at(0).body, "PresetToken"), "2");
    EXPECT_EQ(fakeonvif::Element(cam.Requests("RemovePreset").at(0).body, "PresetToken"), "1");
    // A new preset is sent by name, since the camera chooses the token. That is why the list below
    // shows "PresetA" and not "7".
    EXPECT_EQ(fakeonvif::Element(cam.Requests("SetPreset").at(0).body, "PresetName"), "7");
    EXPECT_EQ(cam.Accepted("ContinuousMove"), 3);

    // 256 entries of 64 bytes; a token that would not fit is left out. The
    // camera dropped preset 1 and keeps the new one under its own token.
    std::vector<char> presets(256 * OVF_PRESET_SIZE, 0);
    // count goes in as the number of entries the buffer has room for and comes out as the number
    // written. Entries lie OVF_PRESET_SIZE bytes apart.
    int count = 256;
    EXPECT_EQ(OVF_PTZ_GetPresets(b.get(), "admin", "secret", presets.data(), &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(presets.data(), "2");
    EXPECT_STREQ(presets.data() + OVF_PRESET_SIZE, "PresetA");
    // Removing a preset the camera does not have is refused.
    EXPECT_NE(OVF_PTZ_RemovePreset(b.get(), "admin", "secret", "1"), 0);
    count = 1; // room for one only
    EXPECT_EQ(OVF_PTZ_GetPresets(b.get(), "admin", "secret", presets.data(), &count), 0);
    // The camera still has two presets, but the call keeps to the room it was given and succeeds
    // with a shortened list.
    EXPECT_EQ(count, 1);

    // A wrong password is refused by the camera; an empty block reaches nothing.
    EXPECT_EQ(OVF_PTZ_StopMove(b.get(), "admin", "wrong"), OVF_ERR_LOGIN_REFUSED);
    auto empty = Block();
    cam.Clear();
    EXPECT_EQ(OVF_PTZ_StopMove(empty.get(), "admin", "secret"), -1);
    EXPECT_EQ(OVF_PTZ_StopMove(nullptr, "admin", "secret"), -1);
    // Both calls failed before any exchange: without a PTZ address there is nowhere to send the
    // stop.
    EXPECT_EQ(cam.Count("Stop"), 0);
    // A camera without PTZ service leaves no PTZ address.
    cam.withPtz = false;
    ASSERT_EQ(OVF_GetDevInfo(cam.DeviceUrl().c_str(), "admin", "secret", b.get()), 0);
    // The block had a PTZ address until this refill, so the -1 shows that the old address was
    // removed and is not used again.
    EXPECT_EQ(OVF_PTZ_StopMove(b.get(), "admin", "secret"), -1);
}

TEST_F(OnvifCamera, NetworkChangeSendsAddressPrefixGatewayAndDns)
{
    // The buffer starts with text in it, so the empty string expected after the call shows that
    // success clears an old message.
    char error[512] = "x";
    EXPECT_EQ(OVF_SetNetworkInterface(cam.DeviceUrl().c_str(), "admin", "secret", "127.0.0.9", "255.255.255.0",
                                      "127.0.0.1", "127.0.0.53", error, sizeof error),
              0);
    EXPECT_STREQ(error, "");
    const auto set = cam.Requests("SetNetworkInterfaces");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(fakeonvif::Element(set[0].body, "InterfaceToken"), "eth0");
    EXPECT_EQ(fakeonvif::Element(set[0].body, "Address"), "127.0.0.9");
    // The mask is turned into a prefix length by its leading one bits: three full bytes of 8 bits
    // make 24.
    EXPECT_EQ(fakeonvif::Element(set[0].body, "PrefixLength"), "24");
    EXPECT_EQ(fakeonvif::Element(cam.Requests("SetNetworkDefaultGateway").at(0).body, "IPv4Address"), "127.0.0.1");
    EXPECT_EQ(fakeonvif::Element(cam.Requests("SetDNS").at(0).body, "IPv4Address"), "127.0.0.53");

    EXPECT_EQ(OVF_SetNetworkInterface(cam.DeviceUrl().c_str(), "admin", "secret", "127.0.0.9", "255.0.255.0", "", "",
                                      error, sizeof error),
              -1);
    EXPECT_STRNE(error, "");
    // This mask is a proper one, so here it is the camera's refusal of the password that gives the
    // result code and the text.
    EXPECT_EQ(OVF_SetNetworkInterface(cam.DeviceUrl().c_str(), "admin", "bad", "127.0.0.9", "255.255.0.0", "", "",
                                      error, sizeof error),
              OVF_ERR_LOGIN_REFUSED);
    EXPECT_STREQ(error, "log-in refused");
}

namespace {
// Guards g_alarms, which the alarm callback fills while the test thread reads it.
std::mutex g_alarmMutex;
std::vector<_OVF_ALARM_EVENT> g_alarms;
// Stores a copy of the record, so nothing here depends on how long the caller keeps its own.
int RecordAlarm(_OVF_ALARM_EVENT* e)
{
    std::lock_guard<std::mutex> lock(g_alarmMutex);
    g_alarms.push_back(*e);
    return 0;
}
std::size_t AlarmCount()
{
    std::lock_guard<std::mutex> lock(g_alarmMutex);
    return g_alarms.size();
}
} // namespace

TEST_F(OnvifCamera, EventsReachTheCallbackAndUnsetUnsubscribesOnce)
{
    {
        // The list is global and may hold alarms of an earlier test, so it is emptied before the
        // subscription starts.
        std::lock_guard<std::mutex> lock(g_alarmMutex);
        g_alarms.clear();
    }
    const std::string events = cam.Base() + "/onvif/events";
    // A handle above 0 means subscribed. Failure is 0 and not a negative code, as the refused
    // attempts at the end of this test show.
    const std::int32_t h = OVF_SetCallBackAlarmInfo(events.c_str(), "admin", "secret", &RecordAlarm, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(SubscriptionCount(), 1);
    EXPECT_EQ(cam.Accepted("CreatePullPointSubscription"), 1);

    cam.QueueMotion(false); // an ended motion is no alarm
    cam.QueueMotion(true);
    cam.QueueInput("DI_2", true);
    ASSERT_TRUE(OnvifWaitUntil([] { return AlarmCount() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(g_alarmMutex);
        // The ended motion was queued first, so if it had been passed on it would be in the list
        // by now. Exactly two entries mean that it was dropped.
        ASSERT_EQ(g_alarms.size(), 2u);
        EXPECT_EQ(g_alarms[0].AlarmType, 14);
        // The record carries only the host of the events address, without port or path.
        EXPECT_STREQ(g_alarms[0].CameraAddr, "127.0.0.1");
        EXPECT_EQ(g_alarms[1].AlarmType, 16);
    }
    // Pulls go to the subscription's own address, logged in.
    const auto pulls = cam.Requests("PullMessages");
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls[0].path, "/onvif/subscription/1");
    EXPECT_GE(cam.Accepted("PullMessages"), 1);

    const auto t0 = std::chrono::steady_clock::now();
    OVF_UnSetCallBackAlarmInfo(h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // The subscription is gone by the time the call returns, so this needs no waiting.
    EXPECT_EQ(SubscriptionCount(), 0);
    EXPECT_EQ(cam.Count("Unsubscribe"), 1);
    EXPECT_EQ(cam.Requests("Unsubscribe").at(0).path, "/onvif/subscription/1");
    OVF_UnSetCallBackAlarmInfo(h); // a second time: nothing more
    OVF_UnSetCallBackAlarmInfo(0);
    EXPECT_EQ(cam.Count("Unsubscribe"), 1);

    // Nothing subscribes where the camera refuses or nothing answers.
    EXPECT_EQ(OVF_SetCallBackAlarmInfo(events.c_str(), "admin", "wrong", &RecordAlarm, 0), 0);
    EXPECT_EQ(OVF_SetCallBackAlarmInfo("", "admin", "secret", &RecordAlarm, 0), 0);
    EXPECT_EQ(SubscriptionCount(), 0);
}

TEST_F(OnvifCamera, UnsetStopsAPullThatTheCameraHoldsOpen)
{
    // A long time-out: without the cancel, the held pull would outlast the bound below.
    OVF_SetTimeoutMs(60000);
    const std::string events = cam.Base() + "/onvif/events";
    const std::int32_t h = OVF_SetCallBackAlarmInfo(events.c_str(), "admin", "secret", &RecordAlarm, 0);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(OnvifWaitUntil([&] { return cam.Count("PullMessages") >= 1; }));
    cam.mode = fakeonvif::Camera::Silent; // the next pull hangs
    // The camera counts a request even when it leaves it unanswered, so a second pull here means
    // one is pending when the callback is unset.
    ASSERT_TRUE(OnvifWaitUntil([&] { return cam.Count("PullMessages") >= 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    OVF_UnSetCallBackAlarmInfo(h);
    // The pull is cancelled at once; only the short Unsubscribe waits.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(SubscriptionCount(), 0);
    // The time-out outlives this test, and a test without the OnvifCamera fixture would otherwise
    // run with 60 seconds.
    OVF_SetTimeoutMs(5000);
}

TEST_F(OnvifCamera, DiscoveryProbeIsAnsweredByALoopbackTarget)
{
    const std::string target = cam.StartDiscovery();
    // Points the probe at the fake camera instead of the multicast group, which keeps the search
    // on this machine.
    OVF_SetProbeTarget(target.c_str());
    OVF_SetSearchWaitMs(1500);
    char found[8][256] = {};
    // Goes in as the number of rows in found and comes out as the number of cameras found, which
    // is also the return value.
    int count = 8;
    EXPECT_EQ(OVF_Search(found, &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string(found[0]), cam.DeviceUrl());
    EXPECT_GE(cam.Probes(), 1);

    char addr[256] = {};
    EXPECT_EQ(OVF_GetAddrByIP("127.0.0.1", addr), 0);
    EXPECT_EQ(std::string(addr), cam.DeviceUrl());
    // addr still holds the address found just before, so the empty string shows that a failed
    // lookup clears the output.
    EXPECT_EQ(OVF_GetAddrByIP("127.0.0.2", addr), -1);
    EXPECT_STREQ(addr, "");

    OVF_StartSearch();
    // OVF_StartSearch leaves the search running in the background, so the count is polled. The
    // result stays readable after the search has been stopped.
    ASSERT_TRUE(OnvifWaitUntil([] { return OVF_GetSearchCount() == 1; }));
    OVF_StopSearch();
    char info[256] = {};
    OVF_GetSearchInfo(info, 0);
    EXPECT_EQ(std::string(info), cam.DeviceUrl());
    // Index 5 lies past the single result and must empty the buffer, which still holds the address
    // read above.
    OVF_GetSearchInfo(info, 5);
    EXPECT_STREQ(info, "");
    // Takes the target away again, since it would otherwise still apply in later tests.
    OVF_SetProbeTarget("");
}

TEST(OnvifDiscovery, MulticastProbeIsRefusedAndLoggedUnderLoopbackOnly)
{
    qelmtest::ScopedEnv loop("QELM2_LOOPBACK_ONLY", "1");
    // Both ways of naming a target are cleared, so ProbeTarget falls back to the standard
    // WS-Discovery multicast group and port.
    qelmtest::ScopedEnv target("QELM2_ONVIF_PROBE_TARGET", nullptr);
    OVF_SetProbeTarget("");
    EXPECT_EQ(ProbeTarget(), "239.255.255.250:3702");
    std::vector<std::string> lines;
    std::mutex m;
    // The sink refers to two local variables, so it has to be taken out again before they go out
    // of scope. The mutex allows for log lines that come from another thread.
    qelm::SetPlatformLogSink([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    });
    std::vector<std::string> found;
    EXPECT_EQ(Probe(50, &found, nullptr), -1);
    char out[4][256];
    int count = 4;
    OVF_SetSearchWaitMs(50);
    // The plain search does not pass on the -1 of Probe: it reports no cameras and sets count from
    // 4 to 0.
    EXPECT_EQ(OVF_Search(out, &count), 0);
    EXPECT_EQ(count, 0);
    qelm::SetPlatformLogSink({});
    bool logged = false;
    for (const auto& l : lines)
        logged = logged || l.find("refused ONVIF discovery probe to 239.255.255.250:3702") != std::string::npos;
    EXPECT_TRUE(logged);

    // The environment variable names the target when no setter did.
    qelmtest::ScopedEnv other("QELM2_ONVIF_PROBE_TARGET", "127.0.0.1:3999");
    EXPECT_EQ(ProbeTarget(), "127.0.0.1:3999");
}
