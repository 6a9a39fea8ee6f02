// The cloud login: the reply parser (types, recorders and their channels,
// LAN addresses, carried P2P servers, bounds) and the import against a fake
// account service on 127.0.0.1, where a refusal must leave the local devices.
#include "mainwnd/cloud_login.h"

#include "core/cloud_client.h"
#include "core/helpers.h"
#include "core/recinfo.h"
#include "controls/control_registry.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "media/sink_targets.h"
#include "platform/wnd.h"
#include "tests/core/config_test_util.h"
#include "tests/peers/fake_cloud_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_for.h"
#include "tests/support/window_sink_targets.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using cloudlogin::Reply;

// Indexable view of the parsed records. The pointers refer into r, so the reply must outlive the
// vector and stay unmodified while the vector is used.
std::vector<const DeviceInfo*> Records(const Reply& r)
{
    std::vector<const DeviceInfo*> v;
    for (const DeviceInfo& d : r.devices)
        v.push_back(&d);
    return v;
}

// Drops ParseReply's return value and hands back just the filled reply, so a test that cares about
// success or failure has to call ParseReply itself. The fixed domain "cloud.test" turns up again
// in the expected DevDomainName.
Reply Parse(const std::string& body, bool digestPass = false)
{
    Reply r;
    cloudlogin::ParseReply(body.c_str(), "cloud.test", digestPass, r);
    return r;
}

// Wraps one device record. The text is inserted as it is, without escaping, so the caller must
// supply well-formed inner XML and pre-escape any nested document.
std::string Ls(const std::string& inner)
{
    return "<ls>" + inner + "</ls>";
}

TEST(CloudReplyTest, DeviceTypeCodes)
{
    // Recorder codes 200, 201 and 400 all map to type 4, and 201 alone also sets V4Device. The
    // codes 300, 500 and 0 fall to type 0, and their record is still kept rather than dropped.
    struct Case {
        int code, type, second;
    } cases[] = {{100, 1, 0}, {200, 4, 0}, {201, 4, 1}, {300, 0, 0}, {400, 4, 0}, {500, 0, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        const Reply r = Parse("<xml><err>0</err>" +
                              Ls("<DevID>d</DevID><devip>1.2.3.4</devip><devtype>" + std::to_string(c.code) +
                                 "</devtype>") +
                              "</xml>");
        // Just the first record is examined, so the count is a lower bound; the assertion also
        // keeps front() from being called on an empty container.
        ASSERT_GE(r.devices.size(), 1u) << c.code;
        EXPECT_EQ(r.devices.front().DevType, c.type) << c.code;
        EXPECT_EQ(r.devices.front().V4Device, c.second) << c.code;
    }
}

TEST(CloudReplyTest, CameraRecordAndItsFixedFields)
{
    const Reply r = Parse("<xml><err>0</err><msg>hi</msg><ip>9.9.9.9</ip><p2pserver>p2p.a</p2pserver>"
                          "<relaysvrlist>r1;r2</relaysvrlist>" +
                          Ls("<DevID>ID1</DevID><devsn>SN1</devsn><devname>前门</devname><devtype>100</devtype>"
                             "<devip>5.6.7.8</devip><devwebport>80</devwebport><devptzport>6000</devptzport>"
                             "<devvideoport>554</devvideoport><devisonline>3</devisonline>"
                             "<devloginuser>u</devloginuser><devloginpass>pw</devloginpass>") +
                          "</xml>");
    ASSERT_EQ(r.devices.size(), 1u);
    const DeviceInfo& d = r.devices.front();
    EXPECT_STREQ(d.DevId, "ID1");
    EXPECT_STREQ(d.DevSN, "SN1");
    EXPECT_STREQ(d.DevName, "前门");
    EXPECT_STREQ(d.IPAddr, "5.6.7.8");
    EXPECT_EQ(d.WebPort, 80);
    EXPECT_EQ(d.PtzPort, 6000);
    EXPECT_EQ(d.VideoPort, 554);
    // The reply said 3, yet the field holds 1: the online value is normalised to a flag, not
    // copied.
    EXPECT_EQ(d.Online, 1);
    EXPECT_STREQ(d.LoginName, "u");
    EXPECT_STREQ(d.LoginPsw, "pw");
    // From here to VisitMod the reply carries no matching element; these values are set by the
    // parser for a camera record whatever the account service says.
    EXPECT_EQ(d.nPltDev, 1);
    EXPECT_EQ(d.RtpOverRtsp, 1);
    EXPECT_STREQ(d.Resolution, "cif");
    EXPECT_STREQ(d.DefRes, "cif");
    EXPECT_STREQ(d.GroupName, "Default");
    EXPECT_EQ(d.UseP2P, 1);
    EXPECT_EQ(d.VisitMod, 3);
    // Both P2P fields come from elements outside the device record, at the level of the whole
    // reply.
    EXPECT_STREQ(d.p2pSvr, "p2p.a");
    EXPECT_STREQ(d.p2pSvrList, "r1;r2");
    // Built as device ID, a dot and the domain given to ParseReply: "ID1" and "cloud.test" make
    // "ID1.cloud.test".
    EXPECT_STREQ(d.DevDomainName, "ID1.cloud.test");
    EXPECT_EQ(r.ip, "9.9.9.9");
    EXPECT_EQ(r.msg, "hi");

    // An MD5 digest is 32 hex digits, and the 33rd byte holds the terminator. With digestPass set,
    // the stored password must be this uppercase digest instead of the plain "pw".
    char digest[33];
    Md5HexUpper("pw", digest);
    const Reply hashed = Parse("<xml>" + Ls("<DevID>x</DevID><devip>1.1.1.1</devip><devloginpass>pw</devloginpass>") +
                               "</xml>", true);
    EXPECT_STREQ(hashed.devices.front().LoginPsw, digest);
}

TEST(CloudReplyTest, RecorderWithChannelRowsPortsAndStates)
{
    // Four channels with the state string "1011": one digit per channel, so channel 2 is the one
    // that is off. No devname is given, which makes the recorder's name fall back to its ID.
    const std::string nvr = "<DevID>N</DevID><devtype>200</devtype><devip>5.6.7.8</devip>"
                            "<devvideoport>8000</devvideoport><devptzport>9000</devptzport>"
                            "<devchannelcount>4</devchannelcount><devchannelstate>1011</devchannelstate>";
    // The same recorder is parsed once online and once offline, because its own state overrides
    // the digits of its channels.
    for (int online : {1, 0}) {
        const Reply r = Parse("<xml>" + Ls(nvr + "<devisonline>" + std::to_string(online) + "</devisonline>") +
                              "</xml>");
        const auto v = Records(r);
        // One row for the recorder itself, then one for each of the four channels, in channel
        // order.
        ASSERT_EQ(v.size(), 5u);
        EXPECT_EQ(v[0]->CurNVRChannel, 0);
        EXPECT_STREQ(v[0]->DevName, "N");
        // A recorder's ports are moved around compared with a camera's: the reply's PTZ port 9000
        // becomes CfgPort, its video port 8000 becomes PtzPort, and VideoPort is one below that,
        // 7999.
        EXPECT_EQ(v[0]->CfgPort, 9000);
        EXPECT_EQ(v[0]->PtzPort, 8000);
        EXPECT_EQ(v[0]->VideoPort, 7999);
        EXPECT_EQ(v[0]->RtpOverRtsp, 2);
        // Indexed from 0 while channel numbers start at 1, since row 0 is the recorder; hence i -
        // 1 below.
        const int expect[] = {1, 0, 1, 1};
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(v[i]->CurNVRChannel, i);
            EXPECT_EQ(v[i]->DevName, "Channel-" + std::to_string(i));
            // With the recorder online, channel 3 reads the third digit of "1011" and is 1; with
            // the recorder offline every channel is expected to be 0.
            EXPECT_EQ(v[i]->Online, online ? expect[i - 1] : 0) << i;
            EXPECT_EQ(v[i]->VideoPort, 7999);
        }
    }
}

TEST(CloudReplyTest, ChannelCountStateAndTextsAreBounded)
{
    // Longer than the limits checked below, so each copy into a fixed field has to be cut.
    const std::string longText(5000, 'x');
    const Reply r = Parse("<xml>" +
                          Ls("<DevID>" + longText + "</DevID><devname>" + longText + "</devname><devtype>400</devtype>"
                             "<devip>" + longText + "</devip><devisonline>1</devisonline>"
                             "<devchannelcount>100000</devchannelcount>"
                             "<devchannelstate>" + std::string(200, '1') + "</devchannelstate>"
                             "<devloginpass>" + longText + "</devloginpass><devsn>" + longText + "</devsn>") +
                          Ls("<DevID>neg</DevID><devtype>200</devtype><devip>1.1.1.1</devip>"
                             "<devchannelcount>-5</devchannelcount><devvideoport>-99999999999</devvideoport>") +
                          "</xml>");
    const auto v = Records(r);
    // The first recorder is capped at kMaxNvrChannels rows plus its own. The second asks for -5
    // channels, gets none, and contributes a single row.
    ASSERT_EQ(v.size(), 1u + cloudlogin::kMaxNvrChannels + 1u);
    EXPECT_EQ(v[0]->NVRChannels, cloudlogin::kMaxNvrChannels);
    EXPECT_EQ(std::strlen(v[0]->DevName), 256u); // at most 256 characters of the name
    // One byte of the array stays reserved for the terminator, so the longest stored text is the
    // field's size less one.
    EXPECT_EQ(std::strlen(v[0]->DevId), sizeof(v[0]->DevId) - 1);
    EXPECT_EQ(std::strlen(v[0]->LoginPsw), sizeof(v[0]->LoginPsw) - 1);
    EXPECT_EQ(std::strlen(v[0]->DevSN), sizeof(v[0]->DevSN) - 1);
    // The row of the last permitted channel still finds its digit in the state string, which shows
    // that the cap on rows does not shift the state lookup.
    EXPECT_EQ(v[cloudlogin::kMaxNvrChannels]->Online, 1);
    // A negative count is stored as 0, not kept as -5, and the record itself survives along with
    // its out-of-range video port.
    EXPECT_EQ(v.back()->NVRChannels, 0);
    EXPECT_STREQ(v.back()->DevId, "neg");

    // a name that does not fit is cut at a character, never inside one
    std::string names;
    // The character takes three bytes in UTF-8, so 300 of them make 900 bytes, and a cut at an
    // arbitrary byte could leave a partial character at the end.
    for (int i = 0; i < 300; ++i)
        names += "摄";
    const Reply wide = Parse("<xml>" + Ls("<DevID>w</DevID><devip>1.1.1.1</devip><devname>" + names +
                                          "</devname>") + "</xml>");
    const char* cut = wide.devices.front().DevName;
    EXPECT_TRUE(qelm::IsValidUtf8(cut));
    // 127 characters are 381 bytes; a 128th would need 384 bytes plus the terminator.
    EXPECT_EQ(std::strlen(cut), 127u * 3); // whole characters up to the field's size
}

TEST(CloudReplyTest, LanAddressP2pServerCarriedAndSkippedDevices)
{
    // The registration info is an XML document carried as escaped text inside the outer one, so
    // its tags become visible to a parser after the entities are decoded.
    const std::string reg = "&lt;reg&gt;&lt;network&gt;&lt;ip&gt;192.168.1.9&lt;/ip&gt;&lt;web&gt;81&lt;/web&gt;"
                            "&lt;ptz&gt;6001&lt;/ptz&gt;&lt;ph&gt;1&lt;/ph&gt;&lt;video&gt;555&lt;/video&gt;"
                            "&lt;/network&gt;&lt;/reg&gt;";
    const Reply r = Parse("<xml><ip>9.9.9.9</ip><p2pserver>first</p2pserver>" +
                          Ls("<DevID>a</DevID><devip>9.9.9.9</devip><devwebport>80</devwebport>"
                             "<devptzport>6000</devptzport><devvideoport>554</devvideoport><devreginfo>" + reg +
                             "</devreginfo>") +
                          Ls("<DevID>b</DevID><devip>8.8.8.8</devip><p2pserver>second</p2pserver><devreginfo>" +
                             reg + "</devreginfo><devptzport>6000</devptzport>") +
                          Ls("<DevID>skipped</DevID><devname>no address</devname>") +
                          Ls("<DevID>c</DevID><devip>7.7.7.7</devip><devname></devname>") + "</xml>");
    const auto v = Records(r);
    // Four records were sent; the one without a devip is dropped, and the following one is still
    // read.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_STREQ(v[0]->IPAddr, "192.168.1.9");
    EXPECT_EQ(v[0]->WebPort, 81);
    EXPECT_EQ(v[0]->PtzPort, 6001);
    EXPECT_EQ(v[0]->VideoPort, 555);
    // Device a names no P2P server and takes the one in force at that point of the reply. Device b
    // brings "second", which then stays in force for device c as well.
    EXPECT_STREQ(v[0]->p2pSvr, "first");
    EXPECT_STREQ(v[1]->IPAddr, "8.8.8.8"); // another network: its public address
    EXPECT_EQ(v[1]->PtzPort, 6000);
    EXPECT_STREQ(v[1]->p2pSvr, "second");
    EXPECT_STREQ(v[2]->p2pSvr, "second");
    // An empty devname counts as a missing one, so the ID is used.
    EXPECT_STREQ(v[2]->DevName, "c");
}

TEST(CloudReplyTest, ErrStopsTheWalkAndNonXmlIsAnEmptySuccess)
{
    // The error comes before the record, so the walk ends without reading any device.
    const Reply refused = Parse("<xml><err>1</err>" + Ls("<DevID>a</DevID><devip>1.1.1.1</devip>") + "</xml>");
    EXPECT_EQ(refused.err, 1);
    EXPECT_TRUE(refused.devices.empty());
    // Here the error stands between two records: the one already read stays in the list and the
    // one after it is never reached. A caller must therefore look at err before using the devices.
    const Reply late = Parse("<xml>" + Ls("<DevID>a</DevID><devip>1.1.1.1</devip>") + "<err>7</err>" +
                             Ls("<DevID>b</DevID><devip>1.1.1.1</devip>") + "</xml>");
    EXPECT_EQ(late.err, 7);
    EXPECT_EQ(late.devices.size(), 1u);
    // Text that is no XML at all and an empty body both return true with no devices; the
    // mismatched tags return false. In each case err stays 0, so the return value is what tells
    // them apart.
    for (const char* body : {"not xml at all", "", "<a><b></a>"}) {
        Reply r;
        // Broken inside its root: no account's list, so no success either.
        EXPECT_EQ(cloudlogin::ParseReply(body, "cloud.test", false, r), std::strcmp(body, "<a><b></a>") != 0)
            << body;
        EXPECT_EQ(r.err, 0) << body;
        EXPECT_TRUE(r.devices.empty()) << body;
    }
    // 5000 nested tags that are never closed: parsing has to come back from that depth, and
    // without devices.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    EXPECT_TRUE(Parse("<xml>" + deep + "</xml>").devices.empty());
}

// The import against a fake account service.
class CloudImportTest : public cfgtest::ConfigTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the steps below write a configuration file and fill
        // global lists on top of its set-up.
        ConfigTest::SetUp();
        SetCloudTimeout(2000);
        // Sends the report that follows a login to the second local server, where the tests can
        // count it.
        SetCloudReportServer("127.0.0.1", m_report.port());
        DeviceInfo local{};
        std::strcpy(local.DevName, "local-camera");
        std::strcpy(local.IPAddr, "127.0.0.5");
        // The list receives a copy, so the plan below must point at the list's element and not at
        // the local variable, which is gone when SetUp returns.
        g_lstDevInfo.push_back(local);
        // The file has to exist before LoadRecInfo reads it. It lists no devices, so a plan
        // freshly loaded from it has an empty device list.
        Write("RecInfo.xml", "<?xml version=\"1.0\" encoding=\"gb2312\" ?><RecInfo><RecScheme>"
                             "<SchemeName>night</SchemeName><StoragePath1>/tmp/</StoragePath1></RecScheme></RecInfo>");
        LoadRecInfo();
        ASSERT_FALSE(g_lstRecSchemeInfo.empty());
        // Kept for comparing by address: if the list still holds this very pointer after a login,
        // the plans were not loaded again.
        m_plan = g_lstRecSchemeInfo.front();
        m_plan->lstDev.push_back(&g_lstDevInfo.front());
    }
    void TearDown() override
    {
        // These are global settings and would carry over into later tests, as would the login
        // session, so they are cleared before the base fixture is torn down.
        SetCloudTimeout(0);
        SetCloudReportServer(nullptr, 0);
        ResetCloudSession();
        ConfigTest::TearDown();
    }
    void Script(const std::string& loginBody)
    {
        // A login takes two exchanges in this order: the first reply hands out a random number and
        // a session cookie, the second answers the login itself. Call this before LoginAndImport,
        // as the replies are served from the script.
        m_server.Script({fakecloud::Reply(fakecloud::Http("<xml><rnd>15</rnd></xml>", "Set-Cookie: s=1\r\n")),
                         fakecloud::Reply(fakecloud::Http(loginBody))});
        m_report.Script({fakecloud::Reply(fakecloud::Http("<xml><err>0</err></xml>"))});
    }
    fakecloud::FakeCloudServer m_server;
    fakecloud::FakeCloudServer m_report;
    RecScheme* m_plan = nullptr;
};

TEST_F(CloudImportTest, AcceptedAccountReplacesDevicesAndReloadsPlans)
{
    Script("<xml><err>0</err><ip>1.1.1.1</ip>" +
           Ls("<DevID>c1</DevID><devtype>100</devtype><devip>2.2.2.2</devip><devisonline>1</devisonline>") +
           Ls("<DevID>c2</DevID><devtype>100</devtype><devip>2.2.2.3</devip>") +
           Ls("<DevID>n1</DevID><devtype>200</devtype><devip>2.2.2.4</devip><devisonline>1</devisonline>"
              "<devchannelcount>2</devchannelcount><devchannelstate>10</devchannelstate>") +
           "</xml>");
    const auto outcome = cloudlogin::LoginAndImport("127.0.0.1", m_server.port(), "acct", "DIGEST");
    EXPECT_TRUE(outcome.ok());
    std::vector<std::string> names;
    for (const DeviceInfo& d : g_lstDevInfo)
        names.push_back(d.DevName);
    // "local-camera" is gone, cameras without a name show their ID, and the recorder's two
    // channels follow directly behind it.
    EXPECT_EQ(names, (std::vector<std::string>{"c1", "c2", "n1", "Channel-1", "Channel-2"}));
    ASSERT_FALSE(g_lstRecSchemeInfo.empty());
    // The plans are taken from the global list again and not through m_plan, which belongs to the
    // state before the reload. A plan that kept its old entry would point at a removed device
    // record.
    for (RecScheme* plan : g_lstRecSchemeInfo)
        EXPECT_TRUE(plan->lstDev.empty()) << "plans read again, none refers to a removed record";
    EXPECT_EQ(m_server.Requests().size(), 2u);
    // Guards the index below; an accepted login sends exactly one report.
    ASSERT_EQ(m_report.Requests().size(), 1u);
    EXPECT_NE(m_report.Requests()[0].find("POST /report/postphonepv.php"), std::string::npos);
}

TEST_F(CloudImportTest, RefusedOrFailedLoginLeavesTheLocalDevicesAndPlans)
{
    Script("<xml><err>3</err>" + Ls("<DevID>c1</DevID><devip>2.2.2.2</devip>") + "</xml>");
    auto outcome = cloudlogin::LoginAndImport("127.0.0.1", m_server.port(), "acct", "DIGEST");
    // The two results are separate: code tells whether the exchange worked, err is the answer of
    // the account service. A refusal is a completed exchange, so code is 0 while err is 3.
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, 3);
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    EXPECT_STREQ(g_lstDevInfo.front().DevName, "local-camera");
    // Same pointer, so the plan was not reloaded, and its entry still refers to the local device's
    // own record.
    ASSERT_EQ(g_lstRecSchemeInfo.front(), m_plan);
    EXPECT_EQ(m_plan->lstDev.front(), &g_lstDevInfo.front());

    // nobody listens: the exchange fails
    const int port = m_server.port();
    // The script holds a single closing exchange and no reply, so the login cannot complete. This
    // kind of failure shows in code.
    m_server.Script({fakecloud::Exchange{fakecloud::Exchange::Close, {}, false}});
    outcome = cloudlogin::LoginAndImport("127.0.0.1", port, "acct", "DIGEST");
    EXPECT_NE(outcome.code, 0);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(g_lstDevInfo.size(), 1u);
    EXPECT_EQ(g_lstRecSchemeInfo.front(), m_plan);
}

// An account of thousands of cameras: each one a record of its own, in the
// reply's order, named and addressed as the reply says.
TEST_F(CloudImportTest, LargeAccountImportsEveryCameraInOrder)
{
    constexpr int kCameras = 3000;
    std::string body = "<xml><err>0</err><ip>1.1.1.1</ip><p2pserver>127.0.0.1</p2pserver>";
    for (int i = 0; i < kCameras; ++i)
        body += Ls("<DevID>cam" + std::to_string(i) + "</DevID><devtype>100</devtype><devip>127.1." +
                   std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "</devip>" +
                   (i % 7 == 0 ? "<devname>Gate " + std::to_string(i) + "</devname>" : std::string()));
    body += "</xml>";
    Script(body);
    const auto outcome = cloudlogin::LoginAndImport("127.0.0.1", m_server.port(), "acct", "DIGEST");
    ASSERT_TRUE(outcome.ok());
    ASSERT_EQ(g_lstDevInfo.size(), static_cast<size_t>(kCameras));
    int i = 0;
    for (const DeviceInfo& d : g_lstDevInfo) {
        const std::string id = "cam" + std::to_string(i);
        // An assertion, not an expectation: once the order slips, every later camera would be
        // reported too.
        ASSERT_EQ(d.DevId, id);
        EXPECT_EQ(d.DevName, i % 7 == 0 ? "Gate " + std::to_string(i) : id);
        EXPECT_EQ(d.IPAddr, "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        // The domain is the server address given to the login, here 127.0.0.1.
        EXPECT_EQ(d.DevDomainName, id + ".127.0.0.1");
        EXPECT_EQ(d.nPltDev, 1);
        ++i;
    }
}

// A reply that breaks off midway is refused as a bad reply: the local devices
// and plans stay, and the next login, answered whole, imports normally.
TEST_F(CloudImportTest, ReplyBrokenMidwayLeavesTheLocalDevicesAndTheNextLoginWorks)
{
    std::string cameras;
    // The addresses repeat after 250 cameras, so cam0 and cam250 share one; the 500 records
    // expected further down show that devices are not merged by address.
    for (int i = 0; i < 500; ++i)
        cameras += Ls("<DevID>cam" + std::to_string(i) + "</DevID><devip>2.2.2." + std::to_string(i % 250) +
                      "</devip>");
    // The devip of the middle record is never closed. 500 good records come before it and would be
    // easy to import, so this checks that nothing is taken over until the whole reply has parsed.
    Script("<xml><err>0</err>" + cameras + "<ls><DevID>bad</DevID><devip>2.2.2.2</ls>" + cameras + "</xml>");
    auto outcome = cloudlogin::LoginAndImport("127.0.0.1", m_server.port(), "acct", "DIGEST");
    EXPECT_EQ(outcome.code, kCloudBadReply);
    EXPECT_FALSE(outcome.ok());
    ASSERT_EQ(g_lstDevInfo.size(), 1u);
    EXPECT_STREQ(g_lstDevInfo.front().DevName, "local-camera");
    ASSERT_EQ(g_lstRecSchemeInfo.front(), m_plan);
    EXPECT_EQ(m_plan->lstDev.front(), &g_lstDevInfo.front());

    // The earlier failure must leave no state behind that spoils a new login, so both exchanges
    // are scripted again and run against the same servers.
    Script("<xml><err>0</err>" + cameras + "</xml>");
    outcome = cloudlogin::LoginAndImport("127.0.0.1", m_server.port(), "acct", "DIGEST");
    EXPECT_TRUE(outcome.ok());
    ASSERT_EQ(g_lstDevInfo.size(), 500u);
    EXPECT_STREQ(g_lstDevInfo.front().DevId, "cam0");
    EXPECT_STREQ(g_lstDevInfo.back().DevId, "cam499");
}

// The main window as the registration reaches it: the stream states posted
// to it, one by one or in batches, and the messages that carried them.
class StatusWnd : public CWnd {
public:
    // The window needs a real handle at once, because the handle is what the services and sink
    // targets are given to post to.
    StatusWnd() { CreateHandle(); }
    std::vector<std::string> devIds; // in the order heard
    // Counts the status messages handled, single or batch, while devIds grows by one per device;
    // the gap between the two shows the batching.
    int messages = 0;

    BOOL PreTranslateMessage(MSG* m) override
    {
        if (m->message == WM_STREAM_STATUS) {
            // Posted messages carry ownership of their data in wParam. The receiver has to free
            // it, here as a char array and below as a batch object, and the IDs are copied out
            // before that happens.
            std::unique_ptr<char[]> block(reinterpret_cast<char*>(m->wParam));
            devIds.emplace_back(block.get());
        } else if (m->message == WM_STREAM_STATUS_BATCH) {
            std::unique_ptr<StreamStatusBatch> batch(reinterpret_cast<StreamStatusBatch*>(m->wParam));
            for (const StreamStatusBatch::Entry& e : batch->entries)
                devIds.emplace_back(e.devId);
        } else {
            return CWnd::PreTranslateMessage(m);
        }
        // Reached for the two status messages alone, since anything else has already gone to the
        // base class. TRUE marks the message as consumed.
        ++messages;
        return TRUE;
    }
};

// Answers the request for the main window and leaves the rest to the base class. The handle must
// be set before the registration asks for it.
class LoginServices : public NoDeviceServices {
public:
    HWND main = nullptr;
    HWND MainWnd() override { return main; }
};

// A cloud account of thousands of cameras through the login and the device
// registration: every camera gets its P2P log-in stream in the reply's order,
// and what each costs is bounded by count: no thread per camera, and the
// failures of the log-in streams (no P2P peer here) reach the main window in
// a few messages, not one per camera.
TEST_F(CloudImportTest, LargeAccountIsRegisteredWithoutAThreadOrAMessagePerCamera)
{
    constexpr int kCameras = 1000;
    std::string body = "<xml><err>0</err><ip>1.1.1.1</ip><p2pserver>127.0.0.1</p2pserver>";
    // All cameras share one address, so the ID is the thing that tells their streams apart.
    for (int i = 0; i < kCameras; ++i)
        body += Ls("<DevID>cam" + std::to_string(i) + "</DevID><devtype>100</devtype><devip>127.2.0.1</devip>");
    Script(body + "</xml>");
    ASSERT_TRUE(cloudlogin::LoginAndImport("127.0.0.1", m_server.port(), "acct", "DIGEST").ok());
    ASSERT_EQ(g_lstDevInfo.size(), static_cast<size_t>(kCameras));

    qelm::RegisterStandInFactories();
    qelm::EnableControlClass(qelm::kClsidAuxPtz);
    qelm::EnableControlClass(qelm::kClsidRtspPull);
    // Declared ahead of the sink targets that use its handle, so it is destroyed after them.
    StatusWnd wnd;
    LoginServices services;
    services.main = wnd.m_hWnd;
    SetDeviceServices(&services);
    qelmtest::WindowSinkTargets targets(wnd.m_hWnd);
    SetMediaSinkTargets(&targets);
    g_DispInfoSetting.LoginType = 1;
    QTemporaryDir dir;
    const std::string journal = dir.filePath("journal.txt").toStdString();
    // Measured after the window and servers exist, so the difference below covers what Init adds.
    const int threads = qelmtest::ThreadCount();
    {
        // The journal variable is set just for the duration of Init, which ends the recording
        // scope with the block.
        qelmtest::ScopedEnv env("QELM2_JOURNAL", journal.c_str());
        CDevTree::GetInstance()->Init();
    }
    // Two extra threads are allowed for the whole account, against 1000 cameras.
    EXPECT_LE(qelmtest::ThreadCount(), threads + 2) << "a thread per camera";

    std::vector<std::string> urls;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("call\tStreamPullControl::AddStream\t", 0) == 0)
            urls.push_back(line.substr(line.find("p2p://"), line.find("@") - line.find("p2p://")));
    // Must hold before urls is indexed by device below.
    ASSERT_EQ(urls.size(), static_cast<size_t>(kCameras));
    int i = 0;
    for (const DeviceInfo& d : g_lstDevInfo) {
        EXPECT_EQ(urls[i], "p2p://cam" + std::to_string(i)) << i;
        EXPECT_GT(d.P2pLoginId, 0) << d.DevId;
        EXPECT_NE(d.pRtspEvent1, nullptr) << d.DevId;
        ++i;
    }

    // Waits for the failures to arrive, ending as soon as enough IDs were heard. The exact
    // comparison after it catches a camera reported twice.
    EXPECT_TRUE(qelmtest::WaitFor([&] { return wnd.devIds.size() >= static_cast<size_t>(kCameras); }, 120000));
    ASSERT_EQ(wnd.devIds.size(), static_cast<size_t>(kCameras));
    for (int k = 0; k < kCameras; ++k)
        EXPECT_EQ(wnd.devIds[k], "cam" + std::to_string(k));
    // 1000 failures in at most four messages means an average of at least 250 devices per message.
    EXPECT_LE(wnd.messages, 4) << "one message per burst of failures";

    // Streams are stopped first, then the sinks deleted, and then the pointers to the local
    // targets and services are withdrawn while those objects still exist.
    g_pRtspPullCtrl->StopAll();
    DeleteDeviceSinks();
    SetMediaSinkTargets(nullptr);
    SetDeviceServices(nullptr);
    g_DispInfoSetting.LoginType = 0;
}

} // namespace
