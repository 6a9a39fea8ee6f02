// Tests of the cloud-account client against a scripted fake server on
// 127.0.0.1: exact request bytes, the login scrambling, every result code,
// silence, refusal, cut-off and oversized replies.
#include "core/cloud_client.h"

#include "core/textutil.h"
#include "tests/peers/fake_cloud_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The time-out of the cases that wait one out: short, since it always runs out.
constexpr int kTestTimeoutMs = 1000;
// The time-out of every other case: a loaded machine's exchange on loopback
// never comes near it, and half of it tells "at once" from "waited it out".
constexpr int kFarTimeoutMs = 60000;

using namespace fakecloud;

// Requests are compared as whole strings, so the tabs and blanks before the line end count as much
// as the text.
const std::string kContentType = "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\t\t\t\t\t   \r\n";

// Expected first request of a login. Its Host carries the port, unlike the login request that
// follows, and some of its lines end in a bare line feed; both matter to the byte-for-byte
// comparison.
std::string RandomRequest(int port)
{
    return "POST /comm/getrand.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n" + kContentType +
           "User-Agent: Mivra/dev\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n";
}

// Expected second request of a login. The cookie is put straight after the colon, so a caller
// passes it with the leading blank it had in Set-Cookie. The body must already be escaped, since
// Content-Length is taken from its size here.
std::string LoginRequest(const std::string& cookie, const std::string& body)
{
    return "POST /client/login.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n" + kContentType +
           "User-Agent: Mivra/dev\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: Keep-Alive\r\nCookie:" + cookie + "\r\n\r\n" + body;
}

// Answers the random request with "15" and a session cookie. The client returns everything after
// the colon of Set-Cookie, the blank and the path attribute included.
const std::string kRandomReply =
    Http("<xml><rnd>15</rnd></xml>", "Set-Cookie: PHPSESSID=abc; path=/\r\n");

// Credential of <xml><user>ADMIN</user><pass>ZZZZ~~~~</pass></xml> with the
// random "15", computed independently; it holds "/", "+" and "=".
const std::string kCredential15 = "BRoWJa9xMtIJCufdrI2/FbPQQOKLBahDGRwLFLd0DQi+RSrJCN5VNEDHN39bMoeUXz9=";

// Gives each test its own scripted server and points both the account and the report service at
// it. A test scripts the replies first, then calls the client, then looks at the requests that
// arrived.
class CloudClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QELM2_LOOPBACK_ONLY", "1", 1); // nothing may leave this machine
        // The long time-out is the default here; a test that has to wait one out sets
        // kTestTimeoutMs itself.
        SetCloudTimeout(kFarTimeoutMs);
        SetCloudAccountServer("127.0.0.1", m_server.port());
        SetCloudReportServer("127.0.0.1", m_server.port());
        ResetCloudSession();
    }
    // The time-out, the server addresses and the session are kept by the client, not by the
    // fixture. They are taken back here so that no later test in the process meets the port of a
    // server that is gone.
    void TearDown() override
    {
        SetCloudTimeout(0);
        SetCloudAccountServer(nullptr, 0);
        SetCloudReportServer(nullptr, 0);
        ResetCloudSession();
    }
    // Calls the transport directly, without the login or XML layers. On entry *len is the room in
    // body, on return the length of the text; without a cookie buffer the cookie size is passed as
    // 0.
    int Post(const std::string& request, char* body, int* len, char* cookie = nullptr)
    {
        return HttpPostRaw(cookie, cookie ? kCloudCookieSize : 0, len, "127.0.0.1", m_server.port(),
                           request.data(), static_cast<int>(request.size()), body);
    }
    // As a member it is built before SetUp, which needs its port, and destroyed after TearDown.
    FakeCloudServer m_server;
};

// Checks the scrambling without a server. The key is 128 hex digits, hence a buffer of 129 with
// the zero, and its first 32 digits are the MD5 of the random text.
TEST(CloudScrambleTest, LoginKeyAndEncodedCredential)
{
    char key[129];
    EXPECT_EQ(BuildLoginKey("12345", key), 128);
    EXPECT_STREQ(key, "827ccb0eea8a706c4c34a16891f84e7b5c61fe65f294e6880b5cbeea038ae420"
                      "da1df62d0428280179d0170450c8d639a38ddaf102a8224f5b0dbc7b88562bc7");
    // An empty random is valid input and gives a full key from the MD5 of nothing; only a null
    // pointer is refused. The login without a rnd element depends on this.
    EXPECT_EQ(BuildLoginKey("", key), 128);
    EXPECT_EQ(std::string(key, 32), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(BuildLoginKey(nullptr, key), -2);
    EXPECT_EQ(BuildLoginKey("1", nullptr), -2);

    std::vector<char> out(kCloudCredentialSize);
    const std::string xml = "<xml><user>ADMIN</user><pass>ZZZZ~~~~</pass></xml>";
    // The XML is 50 bytes long. Base64 turns it into 17 groups of four, so the call returns 68,
    // the last character being padding.
    EXPECT_EQ(EncodeLoginXml("15", xml.data(), static_cast<int>(xml.size()), out.data()),
              static_cast<int>(kCredential15.size()));
    EXPECT_EQ(out.data(), kCredential15);
    EXPECT_EQ(EncodeLoginXml(nullptr, xml.data(), 3, out.data()), -2);
    // Zero length is not an error: the call returns 0 and still terminates the output.
    EXPECT_EQ(EncodeLoginXml("15", xml.data(), 0, out.data()), 0);
    EXPECT_STREQ(out.data(), "");

    // One and a half times the length may reach 10,239, not more.
    std::string big(6827, 'a');
    // 6826 * 3 / 2 is 10239 and passes; its base64 is 2276 groups of four, 9104 characters. One
    // byte more gives 10240 and is refused.
    EXPECT_EQ(EncodeLoginXml("15", big.data(), 6826, out.data()), 9104);
    EXPECT_EQ(EncodeLoginXml("15", big.data(), 6827, out.data()), -1001);

    char md5[33];
    Md5HexLower("abc", 3, md5);
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
}

// Follows a whole login: the first reply supplies the random and the cookie, the second request
// carries the credential scrambled with that random and the same cookie. The body of the second
// reply is handed to the caller unchanged.
TEST_F(CloudClientTest, LoginSendsBothRequestsByteForByte)
{
    m_server.Script({Reply(kRandomReply), Reply(Http("<xml><err>0</err><msg>ok</msg></xml>"))});
    char body[4096];
    // Goes in as the size of the buffer and comes back as the length of the text, without its
    // zero.
    int len = sizeof body;
    ASSERT_EQ(CloudLogin("127.0.0.1", m_server.port(), "ADMIN", "ZZZZ~~~~", body, &len), kCloudOk);
    EXPECT_STREQ(body, "<xml><err>0</err><msg>ok</msg></xml>");
    EXPECT_EQ(len, static_cast<int>(std::strlen(body)));

    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], RandomRequest(m_server.port()));
    std::string credential = kCredential15;
    // A plus sign in a form body would be read as a blank, so it has to travel as %2B. This
    // credential holds one plus sign, so one replacement is enough; "/" and "=" are sent as they
    // are.
    credential.replace(credential.find('+'), 1, "%2B");
    EXPECT_EQ(requests[1], LoginRequest(" PHPSESSID=abc; path=/", "authcode=" + credential))
        << "Content-Length counts the escaped body";
}

// The device id is escaped more widely than the credential in the same body: its blank, "&" and
// "=" become %20, %26 and %3D, while the "=" that ends the credential stays. Unescaped, "&x=2"
// would read as a further form field.
TEST_F(CloudClientTest, LoginDeviceAddsTheEscapedDeviceId)
{
    m_server.Script({Reply(kRandomReply), Reply(Http("<xml><err>0</err></xml>"))});
    char body[1024];
    int len = sizeof body;
    ASSERT_EQ(CloudLoginDevice("127.0.0.1", m_server.port(), "ADMIN", "ZZZZ~~~~", "dev 1&x=2", body, &len), kCloudOk);
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string credential = kCredential15;
    credential.replace(credential.find('+'), 1, "%2B");
    EXPECT_EQ(requests[1], LoginRequest(" PHPSESSID=abc; path=/", "authcode=" + credential + "&devid=dev%201%26x%3D2"));
}

// Decodes the credential of a login request back to the XML it carries.
std::string LoginXml(const std::string& request, const std::string& random)
{
    // Takes everything up to the end of the request, so it suits the body of CloudLogin, where
    // nothing follows the credential, but not that of a device login with its devid field.
    std::string code = request.substr(request.find("authcode=") + 9);
    for (std::size_t at; (at = code.find("%2B")) != std::string::npos;)
        code.replace(at, 3, "+");
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the text's size is
    // enough.
    std::vector<unsigned char> raw(code.size());
    int n = Base64DecodeBuf(code.data(), static_cast<int>(code.size()), raw.data(), static_cast<int>(raw.size()));
    char key[129];
    BuildLoginKey(random.c_str(), key);
    std::string xml;
    // XOR with the same key undoes itself, so the scrambling is reversed by applying it again. The
    // key starts over after 128 bytes, and a count of zero or less leaves the XML empty.
    for (int i = 0; i < n; ++i)
        xml.push_back(static_cast<char>(raw[static_cast<std::size_t>(i)] ^ key[i % 128]));
    return xml;
}

// Sends all five reserved XML characters. Without the escaping, the password would close its own
// element and add another one to the login document.
TEST_F(CloudClientTest, LoginXmlEscapesReservedCharacters)
{
    m_server.Script({Reply(kRandomReply), Reply(Http("<xml><err>0</err></xml>"))});
    char body[1024];
    int len = sizeof body;
    ASSERT_EQ(CloudLogin("127.0.0.1", m_server.port(), "a<b>&\"c'", "p</pass><x>", body, &len), kCloudOk);
    EXPECT_EQ(LoginXml(m_server.Requests().at(1), "15"),
              "<xml><user>a&lt;b&gt;&amp;&quot;c&apos;</user><pass>p&lt;/pass&gt;&lt;x&gt;</pass></xml>");
}

// A random reply without rnd does not stop the login as long as it brings a cookie. The err of 3
// in the second reply does not change the result either: kCloudOk says that the exchange worked,
// and the caller reads the server's verdict from the body.
TEST_F(CloudClientTest, RandomWithoutRndStillLogsIn)
{
    m_server.Script({Reply(Http("<xml><other/></xml>", "Set-Cookie:k=v\r\n")), Reply(Http("<xml><err>3</err></xml>"))});
    char body[1024];
    int len = sizeof body;
    ASSERT_EQ(CloudLogin("127.0.0.1", m_server.port(), "u", "p", body, &len), kCloudOk);
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // This Set-Cookie has no blank after its colon, and neither has the Cookie line sent back: the
    // value is copied without trimming or adding.
    EXPECT_NE(requests[1].find("\r\nCookie:k=v\r\n"), std::string::npos);
    EXPECT_EQ(LoginXml(requests[1], ""), "<xml><user>u</user><pass>p</pass></xml>") << "scrambled with the empty random's key";
}

// Covers the ways a login ends early: bad arguments before any connection, a missing cookie after
// the first reply, and a transport failure in the first exchange.
TEST_F(CloudClientTest, LoginRefusals)
{
    char body[1024];
    int len = sizeof body;
    EXPECT_EQ(CloudLogin("127.0.0.1", m_server.port(), "", "p", body, &len), kCloudNoUser);
    EXPECT_EQ(CloudLogin("127.0.0.1", m_server.port(), "u", nullptr, body, &len), kCloudNoUser);
    EXPECT_EQ(CloudLogin("127.0.0.1", m_server.port(), "u", "p", nullptr, &len), kCloudNoBuffer);
    // Nothing is scripted up to here, so an empty list shows that the argument checks come before
    // the network.
    EXPECT_TRUE(m_server.Requests().empty());

    // No session cookie: no login request follows.
    m_server.Script({Reply(Http("<xml><rnd>1</rnd></xml>"))});
    // Each call may overwrite len, with 0 after a failure, so the buffer size has to be set again
    // before the next one.
    len = sizeof body;
    EXPECT_EQ(CloudLogin("127.0.0.1", m_server.port(), "u", "p", body, &len), kCloudNoCookie);
    EXPECT_EQ(len, 0);
    // Leaves a wrongly sent second request time to arrive; counting at once could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_server.Requests().size(), 1u);

    // A transport failure of the random request is returned as it is.
    m_server.Script({Exchange{Exchange::Silent, {}, false}});
    len = sizeof body;
    // The silent server makes this call wait out its time-out, so it is shortened only now.
    SetCloudTimeout(kTestTimeoutMs);
    EXPECT_EQ(CloudLoginDevice("127.0.0.1", m_server.port(), "u", "p", "d", body, &len), kCloudTimeout);
}

// The device query is a single exchange without random or cookie. Its password shows why the
// fields are escaped: "&", "=" and "+" would each change the meaning of the form body.
TEST_F(CloudClientTest, GetDevInfoRequestAndChecks)
{
    m_server.Script({Reply(Http("<xml><err>0</err><ls><devisonline>1</devisonline></ls></xml>"))});
    char body[1024];
    int len = sizeof body;
    ASSERT_EQ(CloudGetDevInfo("127.0.0.1", m_server.port(), "D1", "admin", "p&s=s+w", body, &len), kCloudOk);
    const std::string content = "devid=D1&devuser=admin&devpass=p%26s%3Ds%2Bw";
    EXPECT_EQ(m_server.Requests().at(0),
              "POST /client/getdevinfo.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n" + kContentType +
                  "User-Agent: Mivra/dev\nHost: 127.0.0.1:" + std::to_string(m_server.port()) +
                  "\r\nContent-Length: " + std::to_string(content.size()) +
                  "\r\nConnection: Keep-Alive\r\n\r\n" + content);

    // A device id that is empty or null and a missing buffer have result codes of their own, so a
    // caller can tell them from network failures.
    len = sizeof body;
    EXPECT_EQ(CloudGetDevInfo("127.0.0.1", m_server.port(), "", "u", "p", body, &len), kCloudNoDevId);
    EXPECT_EQ(CloudGetDevInfo("127.0.0.1", m_server.port(), nullptr, "u", "p", body, &len), kCloudNoDevId);
    EXPECT_EQ(CloudGetDevInfo("127.0.0.1", m_server.port(), "D1", "u", "p", nullptr, &len), kCloudNoBuffer);
}

// The result of a report is the number in the first err element, so 5 wins over 6 and a negative
// number comes through unchanged. A missing or empty err counts as 0. The text that is not XML
// still ends in </xml>, which lets it through the transport and makes it fail in the parsing.
TEST_F(CloudClientTest, ReportRequestsAndTheirResults)
{
    struct {
        const char* name;
        std::string reply;
        int result;
    } cases[] = {
        {"err given", Http("<xml><msg>x</msg><err>5</err><err>6</err></xml>"), 5},
        {"no err", Http("<xml><msg>x</msg></xml>"), 0},
        {"empty err", Http("<xml><err></err></xml>"), 0},
        {"negative err", Http("<xml><err>-8378952</err></xml>"), -8378952},
        {"not XML", Http("not a document</xml>"), kCloudBadReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.Script({Reply(c.reply)});
        EXPECT_EQ(CloudPostReport("D 9", 1, 0), c.result);
    }
    const std::string content = "devid=D%209&constat=1&p2ptype=0";
    EXPECT_EQ(m_server.Requests().at(0),
              "POST /report/postreport.php HTTP/1.1\r\nx-requested-with:XMLHttpRequest\r\n"
              "Accept-Language: zh-cn\r\nReferer: http://127.0.0.1/\r\nAccept: */*\r\n" +
                  kContentType + "User-Agent: Mozilla/4.0\r\nHost: 127.0.0.1\r\nContent-Length:" +
                  std::to_string(content.size()) + "\r\n\r\n" + content);

    m_server.Script({Reply(Http("<xml><err>1</err></xml>"))});
    EXPECT_EQ(CloudPostPhonePv(), kCloudOk) << "the reply is not read";
    // The body is the same for each call: "type=3" is 6 bytes, which is the length in the header.
    EXPECT_EQ(m_server.Requests().back(),
              "POST /report/postphonepv.php HTTP/1.1\r\nx-requested-with: XMLHttpRequest\r\n"
              "Accept-Language: zh-cn\r\nReferer: http://127.0.0.1/\r\nAccept: */*\r\n" +
                  kContentType + "User-Agent: Mozilla/4.0\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\ntype=3");
}

// Expected rename request. An empty cookie still leaves the "Cookie:" line in place, and content
// has to be escaped already because its size becomes the Content-Length.
std::string RenameRequest(const std::string& cookie, const std::string& content)
{
    return "POST /client/setdevname.php HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
           "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nUser-Agent: Parlund/v1.1\r\n"
           "Host: 127.0.0.1\r\nConnection:Keep-Alive\r\nCookie:" +
           cookie + "\r\nContent-Length:" + std::to_string(content.size()) + "\r\n\r\n" + content;
}

// Follows the session cookie through its life: empty before a login, set by CloudLogin, and
// untouched by CloudLoginDevice. The name is sent as UTF-8 with each byte escaped, so two Chinese
// characters become six escapes.
TEST_F(CloudClientTest, RenameCarriesTheSessionCookie)
{
    m_server.Script({Reply(Http("<xml><ret>0</ret></xml>"))});
    EXPECT_EQ(CloudSetDevName("D1", "前门", "admin", "pw"), 0);
    const std::string content = "devid=D1&devname=%E5%89%8D%E9%97%A8&u=admin&p=pw";
    EXPECT_EQ(m_server.Requests().at(0), RenameRequest("", content)) << "no login yet: an empty cookie";

    // The first two replies serve the login and the third the rename. The number in ret is the
    // result of the rename, here 4.
    m_server.Script({Reply(kRandomReply), Reply(Http("<xml><err>0</err></xml>")), Reply(Http("<xml><ret>4</ret></xml>"))});
    char body[1024];
    int len = sizeof body;
    ASSERT_EQ(CloudLogin("127.0.0.1", m_server.port(), "u", "p", body, &len), kCloudOk);
    EXPECT_EQ(CloudSetDevName("D1", "Gate", "admin", "pw"), 4);
    EXPECT_EQ(m_server.Requests().back(),
              RenameRequest(" PHPSESSID=abc; path=/", "devid=D1&devname=Gate&u=admin&p=pw"));

    // A device login does not replace the session cookie.
    m_server.Script({Reply(Http("<xml><rnd>1</rnd></xml>", "Set-Cookie: other\r\n")), Reply(Http("<xml></xml>")),
                     Reply(Http("<xml><ret>0</ret></xml>"))});
    len = sizeof body;
    // This exchange brings the cookie "other"; the rename after it must still send the one from
    // CloudLogin.
    ASSERT_EQ(CloudLoginDevice("127.0.0.1", m_server.port(), "u", "p", "D1", body, &len), kCloudOk);
    EXPECT_EQ(CloudSetDevName("D1", "Gate", "admin", "pw"), 0);
    EXPECT_NE(m_server.Requests().back().find("\r\nCookie: PHPSESSID=abc; path=/\r\n"), std::string::npos);

    // Unlike a report, a rename does not pass the transport's code on: a closed connection and an
    // unreadable reply both give -1.
    m_server.Script({Exchange{Exchange::Close, {}, false}});
    EXPECT_EQ(CloudSetDevName("D1", "Gate", "admin", "pw"), -1) << "a failed exchange";
    m_server.Script({Reply(Http("junk</xml>"))});
    EXPECT_EQ(CloudSetDevName("D1", "Gate", "admin", "pw"), -1) << "a reply that is not XML";
}

// A reply counts as whole when it has a blank line after the header and its data end in </xml>.
// One line feed behind the tag is enough to spoil it if the peer then closes. A close gives
// kCloudBadReply, while a peer that stays connected and sends nothing more gives kCloudTimeout.
TEST_F(CloudClientTest, TransportResults)
{
    const std::string request = "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
    struct {
        const char* name;
        Exchange step;
        int result;
        const char* body;
    } cases[] = {
        {"whole reply", Reply(Http("<xml>1</xml>")), kCloudOk, "<xml>1</xml>"},
        {"empty body", Reply("HTTP/1.0 200 OK\r\n\r\n</xml>"), kCloudOk, "</xml>"},
        {"closed without </xml>", Reply(Http("<xml>1</xml>\n")), kCloudBadReply, ""},
        {"closed before a word", Exchange{Exchange::Close, {}, false}, kCloudBadReply, ""},
        {"no header separator", Reply("<xml>1</xml>"), kCloudBadReply, ""},
        {"silence", Exchange{Exchange::Silent, {}, false}, kCloudTimeout, ""},
        {"stalls after part of a reply", Reply("HTTP/1.0 200 OK\r\n\r\n<xml>", true), kCloudTimeout, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.Script({c.step});
        char body[256];
        // Filled with "x", the buffer has no zero where the text should end, so the comparison
        // below passes only if the call writes the terminator itself.
        std::memset(body, 'x', sizeof body);
        body[sizeof body - 1] = '\0';
        int len = sizeof body;
        // Only the cases that expect a time-out get the short one; with the long one, a slow
        // machine cannot turn another result into kCloudTimeout.
        SetCloudTimeout(c.result == kCloudTimeout ? kTestTimeoutMs : kFarTimeoutMs);
        EXPECT_EQ(Post(request, body, &len), c.result);
        if (c.result == kCloudOk) {
            EXPECT_STREQ(body, c.body);
        }
        // The failing cases have an empty body in the table, so this also requires a length of 0
        // after each failure.
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.body)));
    }
    EXPECT_EQ(m_server.Requests().front(), request);
}

// The server keeps the connection open after the reply. A client that waited for the close would
// sit out the 60 seconds, so finishing within 30 shows that </xml> ended the read.
TEST_F(CloudClientTest, ReplyEndingInXmlEndsTheReadAtOnce)
{
    m_server.Script({Reply(Http("<xml>fast</xml>"), /*hold=*/true)});
    char body[256];
    int len = sizeof body;
    auto start = Clock::now();
    EXPECT_EQ(Post("GET\r\n\r\n", body, &len), kCloudOk);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kFarTimeoutMs / 2));
    EXPECT_STREQ(body, "<xml>fast</xml>");
}

// A time-out for each read alone would start afresh with every byte and let a slow peer hold the
// client for as long as it sends. The exchange as a whole therefore needs a limit.
TEST_F(CloudClientTest, ReplyPacedSlowerThanTheDeadlineTimesOut)
{
    // A byte every 50 ms never lets a single wait run out; the whole reply
    // would take about 20 s.
    const std::string reply = Http("<xml>" + std::string(380, 'd') + "</xml>");
    // Keeps the case meaningful: 400 bytes at 50 ms each take 20 seconds. A much shorter reply
    // could end before the deadline and succeed.
    ASSERT_GT(reply.size(), 400u);
    m_server.Script({Paced(reply, 1, 50)});
    SetCloudTimeout(kTestTimeoutMs);
    char body[1024];
    int len = sizeof body;
    auto start = Clock::now();
    EXPECT_EQ(Post("x\r\n\r\n", body, &len), kCloudTimeout);
    EXPECT_EQ(len, 0);
    // The deadline is kCloudExchangeWaits waits; allow a busy machine plenty.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10 * kCloudExchangeWaits * kTestTimeoutMs));

    // Pieces with short gaps that end well within the deadline still make a reply.
    SetCloudTimeout(kFarTimeoutMs);
    m_server.Script({Paced(Http("<xml>slow but whole</xml>"), 20, 100)});
    len = sizeof body;
    EXPECT_EQ(Post("x\r\n\r\n", body, &len), kCloudOk);
    EXPECT_STREQ(body, "<xml>slow but whole</xml>");
}

// The cookie may be stored only once the body is known to fit. Otherwise a call that failed would
// still have changed the caller's session.
TEST_F(CloudClientTest, BodyTooLargeLeavesTheCookieAlone)
{
    m_server.Script({Reply(Http("<xml>0123456789</xml>", "Set-Cookie: new\r\n"))});
    char cookie[kCloudCookieSize] = "old";
    char body[21]; // the body needs 22 with its zero
    int len = sizeof body;
    // The text is 5 + 10 + 6 = 21 characters, so a buffer of 21 has no room for the zero, while
    // the one of 22 below fits exactly.
    EXPECT_EQ(Post("x\r\n\r\n", body, &len, cookie), kCloudTooBig);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(cookie, "old");

    m_server.Script({Reply(Http("<xml>0123456789</xml>", "Set-Cookie: new\r\nX: 1\r\n"))});
    char fits[22];
    len = sizeof fits;
    EXPECT_EQ(Post("x\r\n\r\n", fits, &len, cookie), kCloudOk);
    EXPECT_EQ(len, 21);
    // The cookie ends at its own line, before the "X: 1" header, and keeps the blank that followed
    // the colon.
    EXPECT_STREQ(cookie, " new");
}

// The search for Set-Cookie stops at the end of the header, so the same words in a body do not
// count. Without a cookie in the header the caller's buffer keeps what it held.
TEST_F(CloudClientTest, CookieIsTakenFromTheHeaderOnly)
{
    m_server.Script({Reply("HTTP/1.0 200 OK\r\nX: y\r\n\r\n<xml>Set-Cookie: body</xml>")});
    char cookie[kCloudCookieSize] = "kept";
    char body[256];
    int len = sizeof body;
    EXPECT_EQ(Post("x\r\n\r\n", body, &len, cookie), kCloudOk);
    EXPECT_STREQ(cookie, "kept");

    // A long cookie is cut to the buffer, never past it.
    const std::string longCookie(3000, 'c');
    m_server.Script({Reply(Http("<xml></xml>", "Set-Cookie:" + longCookie + "\r\n"))});
    len = sizeof body;
    EXPECT_EQ(Post("x\r\n\r\n", body, &len, cookie), kCloudOk);
    // One place of the buffer is for the zero, so kCloudCookieSize - 1 characters remain, and the
    // call still succeeds although the value was cut.
    EXPECT_EQ(std::string(cookie), std::string(kCloudCookieSize - 1, 'c'));
}

// The body alone is 4096 bytes larger than kCloudRecvSize and never reaches an end tag. The result
// is kCloudBadReply; kCloudTooBig is what a whole reply gives when the caller's buffer is too
// small for it.
TEST_F(CloudClientTest, TooMuchDataIsAFailure)
{
    std::string flood = "HTTP/1.0 200 OK\r\n\r\n" + std::string(kCloudRecvSize + 4096, 'z');
    m_server.Script({Reply(flood)});
    std::vector<char> body(1024);
    int len = static_cast<int>(body.size());
    EXPECT_EQ(Post("x\r\n\r\n", body.data(), &len), kCloudBadReply);
    EXPECT_EQ(len, 0);
}

TEST_F(CloudClientTest, RefusedAndForbiddenConnections)
{
    // A port nobody listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // With port 0 the system picks a free port on bind, and getsockname tells which. Closing the
    // socket leaves a port number that refuses connections.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
    close(fd);
    const int deadPort = ntohs(a.sin_port);

    char body[256];
    int len = sizeof body;
    auto start = Clock::now();
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "127.0.0.1", deadPort, "x", 1, body), kCloudConnect);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kFarTimeoutMs / 2))
        << "a refusal does not wait for the time-out";

    // Outside the loopback network nothing is sent, and names are not looked up.
    len = sizeof body;
    // The loopback switch from SetUp applies here. A numeric address outside loopback fails like a
    // connection, as does port 0, while a name or an empty host counts as no host at all.
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "192.0.2.1", 80, "x", 1, body), kCloudConnect);
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "cloud.example.com", 80, "x", 1, body), kCloudNoHost);
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "", 80, "x", 1, body), kCloudNoHost);
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "127.0.0.1", 0, "x", 1, body), kCloudConnect);
    EXPECT_EQ(HttpPostRaw(nullptr, 0, nullptr, "127.0.0.1", deadPort, "x", 1, body), kCloudNoBuffer);
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "127.0.0.1", deadPort, "x", 1, nullptr), kCloudNoBuffer);

    // Unconfigured services have no host.
    SetCloudReportServer(nullptr, 0);
    SetCloudAccountServer(nullptr, 0);
    // Clearing the addresses is not enough: the client then looks at these variables, as the end
    // of this test shows, and one set in the developer's shell would supply a host.
    unsetenv("QELM2_CLOUD_REPORT");
    unsetenv("QELM2_CLOUD_ACCOUNT");
    EXPECT_EQ(CloudPostReport("d", 1, 1), kCloudNoHost);
    // The missing host also becomes the rename's general -1, while the report above returns its
    // code.
    EXPECT_EQ(CloudSetDevName("d", "n", "u", "p"), -1);

    // The environment names them.
    setenv("QELM2_CLOUD_REPORT", ("127.0.0.1:" + std::to_string(m_server.port())).c_str(), 1);
    m_server.Script({Reply(Http("<xml><err>2</err></xml>"))});
    EXPECT_EQ(CloudPostReport("d", 1, 1), 2);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("QELM2_CLOUD_REPORT");
}

// Covers the wait for the connection itself, before a byte is sent. Its result is the same as for
// a refusal, so only the time spent tells the two apart.
TEST_F(CloudClientTest, ConnectionThatNeverCompletesTimesOut)
{
    // A listener whose backlog is full: further handshakes get no answer.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    // A backlog of 0 may still admit a connection or so, which is why several fillers follow
    // instead of one.
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a blocking connect would hang here as soon as the queue is full.
        // The outcome of each connect does not matter and is not looked at.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Lets the fillers' handshakes take up the queue before the client tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetCloudTimeout(kTestTimeoutMs);
    char body[256];
    int len = sizeof body;
    auto start = Clock::now();
    EXPECT_EQ(HttpPostRaw(nullptr, 0, &len, "127.0.0.1", ntohs(a.sin_port), "x", 1, body), kCloudConnect);
    // At least 950 ms must have passed, which shows that the client waited; the 50 ms allow for
    // timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTestTimeoutMs - 50));
    // The fillers stay open until the call has returned, as they are what keeps the queue full.
    for (int f : fillers)
        close(f);
    close(lfd);
}

// A reset in the middle of the request must give kCloudSend, not kCloudBadReply, which stands for
// a peer that closes instead of replying.
TEST_F(CloudClientTest, PeerThatResetsDuringTheSendGivesSendFailure)
{
    // Far more than the socket buffers hold, so the send is still going when
    // the peer resets the connection.
    m_server.Script({Exchange{Exchange::Reset, {}, false}});
    // 16 MiB is 16,777,216 bytes, which still fits the int that Post casts the size to.
    std::string huge(16 * 1024 * 1024, 'q');
    char body[256];
    int len = sizeof body;
    EXPECT_EQ(Post(huge, body, &len), kCloudSend);
}

} // namespace
