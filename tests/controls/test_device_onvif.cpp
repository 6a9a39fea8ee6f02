// Tests of the device control's ONVIF back end: the command texts it takes,
// the fake ONVIF camera steered and maintained through the control's dispatch
// calls (which only queue work), and peers that stay silent, answer garbage
// or answer without end.
#include "controls/device/device_control.h"
#include "controls/device/device_onvif.h"
#include "controls/device/sim/device_sim.h"
#include "controls/onvif/onvif.h"

#include "tests/controls/device_events_util.h"
#include "tests/peers/fake_onvif_camera.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qelm::onvifdev;
using qelm::realdev::LinkState;
using qelm::realdev::Outcome;

namespace {

using qelmtest::kStateWaitMs;

bool OnvifWaitFor(const std::function<bool()>& done, int ms)
{
    return qelmtest::WaitFor(done, ms, 20);
}

struct ExchangeTimeout {
    explicit ExchangeTimeout(int ms) { OVF_SetTimeoutMs(ms); }
    ~ExchangeTimeout() { OVF_SetTimeoutMs(5000); }
};
// Exchanges end quickly, so that a dead peer shows within a test.
struct ShortTimeout : ExchangeTimeout {
    ShortTimeout() : ExchangeTimeout(800) {}
};

struct OnvifSink : IgnoredDeviceEvents {
    std::vector<std::pair<int32_t, int32_t>> status;
    std::vector<std::pair<int32_t, std::string>> ptz;   // code, text
    std::vector<std::pair<int32_t, std::string>> aux;   // packed code, text
    void StatusEvent(int32_t, int32_t type, const char*) override { status.emplace_back(0, type); }
    void PTZResponse(int32_t, int32_t code, const char* text) override { ptz.emplace_back(code, text); }
    void AUXResponse(int32_t, int32_t code, const char* text) override { aux.emplace_back(code, text); }
    int32_t Last() const { return status.empty() ? 0 : status.back().second; }
    const std::string* Aux(int32_t code) const
    {
        for (const auto& [c, t] : aux)
            if ((c & 0xFFFFFF) == code)
                return &t;
        return nullptr;
    }
    int32_t AuxResult(int32_t code) const
    {
        for (const auto& [c, t] : aux)
            if ((c & 0xFFFFFF) == code)
                return int32_t(int8_t(uint32_t(c) >> 24));
        return 99;
    }
};

// An HTTP peer on 127.0.0.1 answering every request with `reply` (empty:
// accept and stay silent until the peer goes).
class RawPeer {
public:
    explicit RawPeer(std::string reply) : m_reply(std::move(reply)), m_net(SOCK_STREAM, 16)
    {
        port = m_net.port();
        m_net.Start([this] { Serve(); });
    }
    ~RawPeer() { m_net.Stop(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/onvif/device_service"; }
    int port = 0;
    std::atomic<int> requests{0};

private:
    void Serve()
    {
        std::vector<int> clients;
        while (!m_net.stopping()) {
            pollfd p{m_net.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept(m_net.fd(), nullptr, nullptr);
            if (c < 0)
                continue;
            clients.push_back(c);
            ++requests;
            char buf[8192];
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 500) > 0)
                (void)recv(c, buf, sizeof buf, 0);
            qelmtest::SendAll(c, m_reply, m_net.stopFlag());
        }
        for (int c : clients)
            close(c);
    }

    std::string m_reply;
    qelmtest::LoopbackPeer m_net;
};

} // namespace

// The texts the PTZ senders build, and what each asks of an ONVIF camera.
TEST(OnvifDeviceTest, PtzTexts)
{
    struct Case {
        const char* text;
        bool ok;
        PtzAction::Kind kind;
        int direction;
        float pan, tilt;
        const char* preset;
    };
    const Case cases[] = {
        {"<xml>\t\t\t\t\t\t\t\t   <cmd>up</cmd>\t\t\t\t\t\t\t\t   <panspeed>10</panspeed>\t\t\t\t\t\t\t\t   "
         "<tiltspeed>1</tiltspeed>\t\t\t\t\t\t\t\t   </xml>",
         true, PtzAction::Move, 0, 1.0f, 0.1f, ""},
        {"<channelid>0</channelid>\n<xml><cmd>right_down</cmd><panspeed>3</panspeed><tiltspeed>7</tiltspeed></xml>",
         true, PtzAction::Move, 7, 0.3f, 0.7f, ""},
        {"<xml><cmd>auto</cmd><panspeed>5</panspeed><tiltspeed>5</tiltspeed></xml>", true, PtzAction::Move, 2, 0.5f,
         0.5f, ""},
        {"<xml>\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t  </xml>", true, PtzAction::Stop, 0, 0.5f, 0.5f, ""},
        {"<xml><cmd>zoomwide</cmd></xml>", true, PtzAction::Zoom, 9, 0.5f, 0.5f, ""},
        {"<xml>\n<cmd>GetPresetList</cmd>\n</xml>", true, PtzAction::PresetList, 0, 0.5f, 0.5f, ""},
        {"<xml><cmd>callpreset</cmd><preset>Gate</preset></xml>", true, PtzAction::GotoPreset, 0, 0.5f, 0.5f,
         "Gate"},
        {"<xml><cmd>setpreset</cmd><preset>7</preset><flag>1</flag></xml>", true, PtzAction::SetPreset, 0, 0.5f,
         0.5f, "7"},
        {"<xml><cmd>clearpreset</cmd><preset>7</preset></xml>", true, PtzAction::RemovePreset, 0, 0.5f, 0.5f, "7"},
        // What ONVIF PTZ has no call for.
        {"<xml><cmd>setpreset</cmd><preset>3</preset><flag>1</flag><r><b>08:00</b><e>09:00</e></r></xml>", false,
         PtzAction::Stop, 0, 0, 0, ""},
        {"<xml><cmd>IrisOpenAutoOff</cmd></xml>", false, PtzAction::Stop, 0, 0, 0, ""},
        {"<xml><cmd>Orbit</cmd></xml>", false, PtzAction::Stop, 0, 0, 0, ""},
        {"<xml><cmd>callpreset</cmd><preset></preset></xml>", false, PtzAction::Stop, 0, 0, 0, ""},
        {"not a command", false, PtzAction::Stop, 0, 0, 0, ""},
        // The keyboard's pieces: hexadecimal bytes, nothing else.
        {"<xml>\n<cmd>trans</cmd>\n<data>a0ff</data>\n</xml>", true, PtzAction::Serial, 0, 0.5f, 0.5f, ""},
        {"<xml>\n<cmd>trans</cmd>\n<data></data>\n</xml>", false, PtzAction::Stop, 0, 0, 0, ""},
        {"<xml>\n<cmd>trans</cmd>\n<data>a0f</data>\n</xml>", false, PtzAction::Stop, 0, 0, 0, ""},
        {"<xml>\n<cmd>trans</cmd>\n<data>zz</data>\n</xml>", false, PtzAction::Stop, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PtzAction a;
        std::string why;
        ASSERT_EQ(ParsePtzText(c.text, &a, &why), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.direction, c.direction);
        EXPECT_FLOAT_EQ(a.pan, c.pan);
        EXPECT_FLOAT_EQ(a.tilt, c.tilt);
        EXPECT_EQ(a.preset, c.preset);
    }
    PtzAction bytes;
    ASSERT_TRUE(ParsePtzText("<xml>\n<cmd>trans</cmd>\n<data>a0FF0011</data>\n</xml>", &bytes, nullptr));
    EXPECT_EQ(bytes.bytes, std::string("\xa0\xff\x00\x11", 4));
    std::string long64(OVF_PRESET_SIZE, 'p');
    PtzAction a;
    EXPECT_FALSE(ParsePtzText("<xml><cmd>callpreset</cmd><preset>" + long64 + "</preset></xml>", &a, nullptr));
}

TEST(OnvifDeviceTest, AnswersAndRequests)
{
    // Preset lists take the PTZ answer's form; what the form cannot carry is left out.
    EXPECT_EQ(PresetListAnswer({"1", "Gate", "a^b", "x#y", ""}), " 2^1^Gate^");
    EXPECT_EQ(PresetListAnswer({}), " 0^");

    std::time_t utc = 0;
    // 12:00 at UTC+5:30 (720 + 330) is 06:30 UTC; at UTC-3:30 (720 - 210) 15:30.
    ASSERT_TRUE(ParseTimeSetRequest("<REQUEST_PARAM  Time=\"20240102 12:00:00\"  TimeZone=\"1050\" />", &utc));
    EXPECT_EQ(utc, std::time_t(1704177000));
    ASSERT_TRUE(ParseTimeSetRequest("<REQUEST_PARAM  Time=\"20240102 12:00:00\"  TimeZone=\"510\" />", &utc));
    EXPECT_EQ(utc, std::time_t(1704209400));
    for (const char* bad : {"", "<REQUEST_PARAM Time=\"2024-01-02 12:00:00\" />",
                            "<REQUEST_PARAM Time=\"20241302 12:00:00\" TimeZone=\"720\" />",
                            "<REQUEST_PARAM Time=\"20240102 12:00:00\" TimeZone=\"abc\" />",
                            "<REQUEST_PARAM Time=\"20240102 12:00:00x\" TimeZone=\"720\" />"})
        EXPECT_FALSE(ParseTimeSetRequest(bad, &utc)) << bad;

    std::string v;
    EXPECT_TRUE(ParseFirmwareVersion("<s:Envelope><s:Body><tds:GetDeviceInformationResponse><tds:FirmwareVersion>"
                                     "V4.0.1</tds:FirmwareVersion></tds:GetDeviceInformationResponse></s:Body>"
                                     "</s:Envelope>",
                                     &v));
    EXPECT_EQ(v, "V4.0.1");
    EXPECT_FALSE(ParseFirmwareVersion("<html>FirmwareVersion</html>", &v));
    EXPECT_FALSE(ParseFirmwareVersion("<s:Envelope><tds:GetDeviceInformationResponse><tds:FirmwareVersion/>"
                                      "</tds:GetDeviceInformationResponse></s:Envelope>",
                                      &v));
}

// An ONVIF camera reached through the control's dispatch calls: log-in, PTZ
// in order without a dispatch call waiting for the camera, the preset list,
// version, time, restart, reset, and the refusals of what ONVIF cannot do.
TEST(OnvifDeviceTest, ControlSteersAndMaintainsTheCamera)
{
    DeviceSimulator::Instance().Clear();
    fakeonvif::Camera cam;
    cam.user = "admin";
    cam.password = "admin";
    cam.clockSkew = 7200;  // two hours ahead: log-ins are signed on its clock
    cam.Start();
    ASSERT_GT(cam.Port(), 0);
    OnvifSink sink;
    DeviceControl control;
    control.Advise(&sink);
    const int32_t id = control.AddDevice("127.0.0.1", cam.Port(), "admin", "admin");
    ASSERT_EQ(control.SetOnvifService(id, cam.DeviceUrl().c_str()), 0);
    EXPECT_EQ(control.SetOnvifService(999, cam.DeviceUrl().c_str()), -1);
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>up</cmd></xml>"), -1);  // not logged in yet
    ASSERT_TRUE(OnvifWaitFor([&] { return sink.Last() != 0; }, 20000));
    ASSERT_EQ(sink.Last(), kDevStatusLoggedIn);
    EXPECT_TRUE(control.IsReal(id));
    EXPECT_EQ(control.SetOnvifService(id, cam.DeviceUrl().c_str()), -1);  // handed over already

    // The camera holds the move: the press and the release are still taken at once.
    cam.Clear();
    cam.Hold("ContinuousMove");
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>left</cmd><panspeed>4</panspeed><tiltspeed>4</tiltspeed></xml>"), 0);
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>stop</cmd></xml>"), 0);
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>zoomtele</cmd></xml>"), 0);
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>stop</cmd></xml>"), 0);
    EXPECT_EQ(cam.Count("Stop"), 0);
    cam.Release();
    ASSERT_TRUE(OnvifWaitFor([&] { return cam.Accepted("Stop") == 2; }, 10000));
    const std::vector<fakeonvif::Request> moves = cam.AllRequests();
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0].op, "ContinuousMove");
    EXPECT_NE(moves[0].body.find("x=\"-0.400\""), std::string::npos) << moves[0].body;
    EXPECT_EQ(moves[1].op, "Stop");
    EXPECT_NE(moves[1].body.find("<tptz:PanTilt>true</tptz:PanTilt>"), std::string::npos);
    EXPECT_EQ(moves[2].op, "ContinuousMove");
    EXPECT_NE(moves[2].body.find("<tt:Zoom x=\"0.500\""), std::string::npos);
    EXPECT_NE(moves[3].body.find("<tptz:Zoom>true</tptz:Zoom>"), std::string::npos);  // the stop ends the zoom

    // Presets: the list as the PTZ answer's text (the camera's 70-letter token cannot be sent back).
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>callpreset</cmd><preset>2</preset></xml>"), 0);
    EXPECT_EQ(control.PtzControl(id, "<xml>\n<cmd>GetPresetList</cmd>\n</xml>"), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return !sink.ptz.empty(); }, 10000));
    EXPECT_EQ(sink.ptz[0], std::make_pair(int32_t(0), std::string(" 2^1^2^")));
    EXPECT_EQ(cam.Accepted("GotoPreset"), 1);
    // What ONVIF PTZ has no call for is refused at once, not sent.
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>FocusFarAutoOff</cmd></xml>"), -1);

    // Maintenance: version, time, restart, reset; the rest refused as a device refuses.
    cam.Clear();
    EXPECT_EQ(control.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1012, 0, ""), 0);
    EXPECT_EQ(control.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1005, 0,
                                       "<REQUEST_PARAM  Time=\"20300101 00:00:00\"  TimeZone=\"720\" />"),
              0);
    EXPECT_EQ(control.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1007, 0, ""), 0);
    EXPECT_EQ(control.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1002, 0, ""), 0);
    EXPECT_EQ(control.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1014, 0, ""), 0);
    EXPECT_EQ(control.WriteAUXStringEx(id, "SYSTEM_CONTROL_MESSAGE", 1005, 0, "<REQUEST_PARAM Time=\"soon\" />"), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return sink.aux.size() >= 6; }, 15000));
    ASSERT_NE(sink.Aux(1012), nullptr);
    EXPECT_EQ(*sink.Aux(1012), "<RESPONSE_PARAM FileSystemVersion=\"V2.1.7\" />");
    EXPECT_EQ(sink.AuxResult(1012), 0);
    EXPECT_EQ(sink.AuxResult(1007), 0);
    EXPECT_EQ(sink.AuxResult(1002), 0);
    EXPECT_EQ(sink.AuxResult(1014), -1);
    int setTimeOk = 0, setTimeRefused = 0;
    for (const auto& [c, t] : sink.aux)
        if ((c & 0xFFFFFF) == 1005)
            (int8_t(uint32_t(c) >> 24) == 0 ? setTimeOk : setTimeRefused)++;
    EXPECT_EQ(setTimeOk, 1);
    EXPECT_EQ(setTimeRefused, 1);  // the malformed time never reached the camera
    EXPECT_EQ(cam.Accepted("GetDeviceInformation"), 1);
    EXPECT_EQ(cam.Accepted("SetSystemDateAndTime"), 1);
    EXPECT_EQ(cam.Accepted("SystemReboot"), 1);
    const std::vector<fakeonvif::Request> reset = cam.Requests("SetSystemFactoryDefault");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_NE(reset[0].body.find("Soft"), std::string::npos);
    const long long skew = cam.clockSkew.load();
    const long long expected = 1893456000LL - std::time(nullptr);  // 2030-01-01 UTC
    EXPECT_LT(std::llabs(skew - expected), 120);

    // Talk is refused as a device refuses it.
    sink.status.clear();
    EXPECT_EQ(control.Speak(id, 1), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return !sink.status.empty(); }, kStateWaitMs));
    EXPECT_EQ(sink.Last(), kDevStatusTalkFailed);

    EXPECT_EQ(control.DelDevice(id), 0);
    control.Unadvise();
}

// The keyboard's pieces go through the camera's serial pass-through where it
// offers one, in order; a camera without one refuses them once it is known.
TEST(OnvifDeviceTest, KeyboardDataThroughTheSerialPort)
{
    DeviceSimulator::Instance().Clear();
    for (const bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "with a serial port" : "without");
        fakeonvif::Camera cam;
        cam.user = "admin";
        cam.password = "admin";
        cam.withSerial = serial;
        cam.Start();
        ASSERT_GT(cam.Port(), 0);
        OnvifSink sink;
        DeviceControl control;
        control.Advise(&sink);
        const int32_t id = control.AddDevice("127.0.0.1", cam.Port(), "admin", "admin");
        ASSERT_EQ(control.SetOnvifService(id, cam.DeviceUrl().c_str()), 0);
        ASSERT_TRUE(OnvifWaitFor([&] { return sink.Last() == kDevStatusLoggedIn; }, 20000));
        const char* pieces[] = {"<xml>\n<cmd>trans</cmd>\n<data>a0011d</data>\n</xml>",
                                "<xml>\n<cmd>trans</cmd>\n<data>ff00</data>\n</xml>"};
        EXPECT_EQ(control.PtzControl(id, pieces[0]), 0); // queued while the port is not known yet
        if (serial) {
            EXPECT_EQ(control.PtzControl(id, pieces[1]), 0);
            ASSERT_TRUE(OnvifWaitFor([&] { return cam.SerialData().size() == 5; }, 10000));
            EXPECT_EQ(cam.SerialData(), std::string("\xa0\x01\x1d\xff\x00", 5));
            EXPECT_EQ(cam.Accepted("GetSerialPorts"), 1); // looked up once
        } else {
            ASSERT_TRUE(OnvifWaitFor([&] { return cam.Accepted("GetCapabilities") >= 2; }, 10000));
            ASSERT_TRUE(OnvifWaitFor([&] { return control.PtzControl(id, pieces[1]) == -1; }, 10000));
            EXPECT_EQ(cam.Count("SendReceiveSerialCommand"), 0);
        }
        EXPECT_EQ(control.DelDevice(id), 0);
        control.Unadvise();
    }
}

// Time synchronisation keeps an ONVIF camera's clock: a camera an hour off
// is set right after its log-in; one within the allowed difference is left.
TEST(OnvifDeviceTest, TimeSyncSetsAClockThatIsOff)
{
    DeviceSimulator::Instance().Clear();
    ShortTimeout shortTimeout;
    fakeonvif::Camera off, close;
    for (fakeonvif::Camera* c : {&off, &close}) {
        c->user = "admin";
        c->password = "admin";
        c->Start();
    }
    off.clockSkew = 3600;
    close.clockSkew = 3;
    OnvifSink sink;
    DeviceControl control;
    control.Advise(&sink);
    for (fakeonvif::Camera* c : {&off, &close}) {
        const int32_t id = control.AddDevice("127.0.0.1", c->Port(), "admin", "admin");
        control.SetOnvifService(id, c->DeviceUrl().c_str());
        control.SetTimeSync(id, 1, 10, 60);
    }
    ASSERT_TRUE(OnvifWaitFor([&] { return off.Accepted("SetSystemDateAndTime") == 1; }, 20000));
    EXPECT_LT(std::abs(off.clockSkew.load()), 5);
    // Both logged in and checked: the close one was asked its time but not set.
    ASSERT_TRUE(OnvifWaitFor([&] { return close.Count("GetSystemDateAndTime") >= 3; }, 20000));
    EXPECT_EQ(close.Count("SetSystemDateAndTime"), 0);
    control.Unadvise();
}

// Peers that are no camera: silence, garbage and an endless answer each end
// in "lost" within the time-out, a refusal ends the watch, an address outside
// loopback is never contacted, and stopping never waits past one exchange.
TEST(OnvifDeviceTest, BadPeersAreLost)
{
    ShortTimeout shortTimeout;
    qelmtest::ScopedEnv loopback("QELM2_LOOPBACK_ONLY", "1");
    fakeonvif::Camera silent, refusing;
    silent.mode = fakeonvif::Camera::Silent;
    refusing.mode = fakeonvif::Camera::Refusing;
    silent.Start();
    refusing.Start();
    RawPeer garbage("NOT HTTP AT ALL\r\n\r\n\x01\x02\x03");
    std::string huge = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: 4194304\r\n\r\n";
    huge += std::string(4 << 20, 'a');
    RawPeer endless(huge);

    struct Case {
        std::string name, url;
        LinkState state;
        bool permanent;
    };
    const Case cases[] = {
        {"silent", silent.DeviceUrl(), LinkState::Lost, false},
        {"garbage", garbage.Url(), LinkState::Lost, false},
        {"huge", endless.Url(), LinkState::Lost, false},
        {"refusing", refusing.DeviceUrl(), LinkState::Refused, false},
        {"outside", "http://10.20.30.40/onvif/device_service", LinkState::Guarded, true},  // the guard: never tried
        {"not http", "ftp://127.0.0.1/x", LinkState::Lost, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::vector<Outcome> seen;
        OnvifLink::Timing t;
        t.retryCapMs = 300;
        auto link = std::make_unique<OnvifLink>(
            OnvifAccess{c.url, "admin", "secret"},
            [&](const Outcome& o) {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back(o);
            },
            nullptr, t);
        // Work for a camera that is not there is taken or refused, never waited for.
        std::string why;
        link->Ptz("<xml><cmd>up</cmd></xml>", &why);
        ASSERT_TRUE(OnvifWaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(m);
                return !seen.empty();
            },
            20000));
        {
            std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(seen.front().state, c.state);
            EXPECT_EQ(seen.front().permanent, c.permanent);
            EXPECT_FALSE(seen.front().reason.empty());
        }
        if (c.state == LinkState::Refused || c.permanent) {
            EXPECT_TRUE(OnvifWaitFor([&] { return link->Finished(); }, kStateWaitMs));
        }
        link.reset();  // joins: at most the exchange under way
    }
    EXPECT_EQ(garbage.requests.load() > 0, true);
    EXPECT_EQ(endless.requests.load() > 0, true);
    EXPECT_EQ(refusing.Accepted("GetCapabilities"), 0);
}

// The queue is bounded: a camera that holds every request still costs the
// caller nothing, and work past the bound is refused with a reason.
TEST(OnvifDeviceTest, QueueIsBounded)
{
    fakeonvif::Camera cam;
    cam.user = "admin";
    cam.password = "admin";
    cam.Start();
    std::atomic<bool> online{false};
    OnvifLink::Timing t;
    t.maxQueue = 4;
    OnvifLink link(OnvifAccess{cam.DeviceUrl(), "admin", "admin"},
                   [&](const Outcome& o) { online = o.state == LinkState::Online; }, nullptr, t);
    ASSERT_TRUE(OnvifWaitFor([&] { return online.load(); }, 20000));
    cam.Hold("ContinuousMove");
    std::string why;
    EXPECT_EQ(link.Ptz("<xml><cmd>up</cmd></xml>", &why), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return cam.Count("ContinuousMove") == 1; }, 10000));  // under way, held
    int taken = 0, refused = 0;
    for (int i = 0; i < 10; ++i)
        (link.Ptz("<xml><cmd>down</cmd></xml>", &why) == 0 ? taken : refused)++;
    EXPECT_EQ(taken, 4);
    EXPECT_EQ(refused, 6);
    EXPECT_NE(why.find("too many"), std::string::npos);
    cam.Release();
}

// A camera first reached at a service address where nothing answers is
// reached again at the address found later; the log-in follows it there.
TEST(OnvifDeviceTest, ServiceAddressFoundLater)
{
    DeviceSimulator::Instance().Clear();
    ShortTimeout shortTimeout;
    RawPeer dead("");  // accepts and stays silent
    fakeonvif::Camera cam;
    cam.user = "admin";
    cam.password = "admin";
    cam.Start();
    OnvifSink sink;
    DeviceControl control;
    control.Advise(&sink);
    const int32_t id = control.AddDevice("127.0.0.1", 80, "admin", "admin");
    ASSERT_EQ(control.SetOnvifService(id, dead.Url().c_str()), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return sink.Last() == kDevStatusLost; }, 20000));
    EXPECT_EQ(control.SetOnvifService(id, dead.Url().c_str()), -1);  // the same address: nothing to do
    ASSERT_EQ(control.SetOnvifService(id, cam.DeviceUrl().c_str()), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return sink.Last() == kDevStatusLoggedIn; }, 20000));
    EXPECT_EQ(control.PtzControl(id, "<xml><cmd>stop</cmd></xml>"), 0);
    ASSERT_TRUE(OnvifWaitFor([&] { return cam.Accepted("Stop") == 1; }, 10000));
    control.Unadvise();
}

using qelmtest::ThreadCount;

// Many cameras take turns on a few shared workers, not a thread each; deaf
// ones, their exchanges waiting out the time-out, hold up nobody meanwhile.
TEST(OnvifDeviceTest, ManyCamerasOnAFewWorkers)
{
    fakeonvif::Camera cam;
    cam.user = "admin";
    cam.password = "admin";
    cam.Start();
    RawPeer deaf("");
    // Deaf exchanges outlast the whole test (a stop still ends them at once):
    // a camera online before any deaf report then shows nobody waited for
    // them, however slowly a loaded machine lets the camera answer.
    ExchangeTimeout longer(600000);
    const int before = ThreadCount();
    constexpr int kDeaf = 6, kCameras = 150;
    OnvifLink::Timing t;
    t.checkMs = 60000;  // logged in, then quiet
    std::atomic<int> deafReports{0}, online{0}, deafAtFirstOnline{-1};
    std::vector<std::unique_ptr<OnvifLink>> links;
    for (int i = 0; i < kDeaf; ++i)
        links.push_back(std::make_unique<OnvifLink>(OnvifAccess{deaf.Url(), "admin", "admin"},
                                                    [&](const Outcome&) { ++deafReports; }, nullptr, t));
    ASSERT_TRUE(OnvifWaitFor([&] { return deaf.requests.load() >= kDeaf; }, 20000));
    for (int i = 0; i < kCameras; ++i)
        links.push_back(std::make_unique<OnvifLink>(
            OnvifAccess{cam.DeviceUrl(), "admin", "admin"},
            [&](const Outcome& o) {
                if (o.state == LinkState::Online && ++online == 1)
                    deafAtFirstOnline = deafReports.load();
            },
            nullptr, t));
    ASSERT_TRUE(OnvifWaitFor([&] { return online.load() == kCameras; }, 120000));
    EXPECT_EQ(deafAtFirstOnline.load(), 0);
    EXPECT_LE(OnvifWorkers(), 32u);
    // Once the camera's own connection threads are done, what is left is the pool.
    EXPECT_TRUE(OnvifWaitFor([&] { return ThreadCount() - before <= 40; }, 20000)) << ThreadCount() - before;
    links.clear();
}
