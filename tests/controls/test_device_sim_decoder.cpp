// Simulated decoders: play lists taken or refused, the stream of the first
// entry pulled from the RTSP test camera, stops and ends joining the worker.
#include "controls/device/device_control.h"
#include "controls/device/sim/device_sim.h"
#include "controls/journal.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace {

using qelmtest::kStateWaitMs;

// Checks how a simulated decoder takes, refuses and drops play lists sent through DeviceControl,
// and that its pull of a stream ends with a stop or with the control. The fixture registers three
// loopback devices with the process-wide simulator before creating the control, and the tests then
// read the results from the simulator's device records, not from events. Code 5001 sends a play
// list and 5002 stops it, both needing the flag. Waits run the Qt event loop on the test's own
// thread, so what is posted there gets delivered.
bool WaitUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        usleep(5000);
    }
    return true;
}

// Accepted calls carry this value; the first test sends a well-formed list with 0 instead and
// expects -1.
constexpr int32_t kFlag = 1831509057;

class DecoderSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceSimulator::Instance().Clear();
        // Types 2 and 5 are used as decoders below, while type 1 must refuse a play list.
        for (auto [addr, type] : {std::pair{"127.0.0.3", 2}, std::pair{"127.0.0.4", 5}, std::pair{"127.0.0.1", 1}}) {
            SimDevice d;
            d.address = addr;
            d.port = 5000;
            d.user = "admin";
            d.password = "admin";
            d.type = type;
            DeviceSimulator::Instance().AddDevice(d);
        }
        m_ctrl = std::make_unique<DeviceControl>();
    }
    void TearDown() override
    {
        // The control goes before the device table is emptied, because a decoder's worker may
        // still be running under it. After a test that already reset it, this does nothing.
        m_ctrl.reset();
        DeviceSimulator::Instance().Clear();
    }
    int32_t Login(const char* addr)
    {
        const int32_t id = m_ctrl->AddDevice(addr, 5000, "admin", "admin");
        // Polls with an empty stop, which answers 0 once the decoder is usable and has no list to
        // lose yet. For the type 1 device the second half is true at once, which ends the wait.
        EXPECT_TRUE(WaitUntil([&] { return m_ctrl->WriteAUXStringEx(id, "x", 5002, kFlag, "") == 0 ||
                                           DeviceSimulator::Instance().Device(addr, 5000)->type < 2; },
                              kStateWaitMs));
        return id;
    }
    // Returns a copy, so each call is a fresh reading of the record; the address must be
    // registered, as the pointer is dereferenced unchecked.
    SimDevice Dev(const char* addr) { return *DeviceSimulator::Instance().Device(addr, 5000); }
    static std::string List(const std::string& url)
    {
        // The url is inserted as it is, so it must need no XML escaping, unlike the user name.
        return "<PlayListConfig><SchemeEntry SchemeMode=\"0\" PlayTime=\"30\"><PlayEntry  Username=\"u&amp;1\" "
               "Password=\"\" Url=\"" + url + "\"  RtspOverTcp=\"1\" PtzPort=\"5000\" /></SchemeEntry></PlayListConfig>";
    }
    std::unique_ptr<DeviceControl> m_ctrl;
};

} // namespace

TEST_F(DecoderSimTest, OnlyWellFormedListsWithTheFlagChangeADecoder)
{
    const int32_t dec = Login("127.0.0.3");
    const int32_t cam = Login("127.0.0.1");
    const std::string good = List("rtsp://127.0.0.1:1/none");
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(dec, "SYSTEM_CONTROL_MESSAGE", 5001, kFlag, good.c_str()), 0);
    EXPECT_EQ(Dev("127.0.0.3").playList, good);
    EXPECT_EQ(Dev("127.0.0.3").playUrl, "rtsp://127.0.0.1:1/none");
    struct Case {
        const char* what;
        int32_t id, code, flag;
        std::string text;
    };
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    // The refused lists use port 2 where the accepted one has port 1, so a list taken by mistake
    // would show as a changed playList.
    const Case cases[] = {
        {"unparsable", dec, 5001, kFlag, "<PlayListConfig><SchemeEntry>"},
        {"another root", dec, 5001, kFlag, "<Other/>"},
        {"too deep", dec, 5001, kFlag, "<PlayListConfig>" + deep},
        {"wrong flag", dec, 5001, 0, List("rtsp://127.0.0.1:2/x")},
        {"stop with a text", dec, 5002, kFlag, "x"},
        {"not a decoder", cam, 5001, kFlag, List("rtsp://127.0.0.1:2/x")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_ctrl->WriteAUXStringEx(c.id, "SYSTEM_CONTROL_MESSAGE", c.code, c.flag, c.text.c_str()), -1) << c.what;
        EXPECT_EQ(Dev("127.0.0.3").playList, good) << c.what;
    }
    // The loop looks only at the decoder's record, so the camera's own one is checked here.
    EXPECT_TRUE(Dev("127.0.0.1").playList.empty());
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(dec, "SYSTEM_CONTROL_MESSAGE", 5002, kFlag, ""), 0);
    EXPECT_TRUE(Dev("127.0.0.3").playList.empty());
}

TEST_F(DecoderSimTest, ADecoderPullsItsFirstEntryUntilStoppedOrGone)
{
    qelmtest::RtspCamera camera;
    ASSERT_GT(camera.Port(), 0);
    const int32_t dec = Login("127.0.0.4");
    const std::string list = List(camera.Url("/mpeg4"));
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(dec, "SYSTEM_CONTROL_MESSAGE", 5001, kFlag, list.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Dev("127.0.0.4").videoPackets > 5; }, 60000));
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(dec, "SYSTEM_CONTROL_MESSAGE", 5002, kFlag, ""), 0);
    // Read after the stop has returned: if the worker were still pulling, the count would rise
    // during the 300 ms sleep.
    const int64_t stopped = Dev("127.0.0.4").videoPackets;
    usleep(300000);
    EXPECT_EQ(Dev("127.0.0.4").videoPackets, stopped) << "the worker went with the stop";

    // A new list replaces the running one; the control's end joins its worker.
    const std::string cif = List(camera.Url("/h264cif"));
    // The stop above has already ended the first pull, so this also shows that a decoder can start
    // again after a stop.
    ASSERT_EQ(m_ctrl->WriteAUXStringEx(dec, "SYSTEM_CONTROL_MESSAGE", 5001, kFlag, cif.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Dev("127.0.0.4").videoPackets > 2; }, 60000));
    m_ctrl.reset();
    // The record belongs to the simulator, so it can still be read with the control gone.
    const int64_t ended = Dev("127.0.0.4").videoPackets;
    usleep(300000);
    EXPECT_EQ(Dev("127.0.0.4").videoPackets, ended);
}
