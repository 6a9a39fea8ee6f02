// Benchmark: CPU time of this client serving one 1080p25 camera stream to 1,
// 4 and 16 relay clients (one device stream, one session per client, every
// frame handed to the relay library), against ffmpeg decoding the stream
// once. What a client costs beyond the first is the serving cost per peer.
//   relay_fanout_bench [seconds]
//   (run from the source tree or with QELM2_TEST_SOURCE_DIR, QELM2_LOOPBACK_ONLY=1)
#include "controls/control_registry.h"
#include "controls/ts_relay.h"
#include "core/devinfo.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "relay/live_relay_session.h"
#include "relay/relay_server.h"
#include "tests/support/rtsp_camera.h"

#include <QApplication>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using qelmtest::CpuSeconds;
using qelmtest::RtspCamera;
using qelmtest::Spawn;

namespace {

void PumpFor(std::chrono::steady_clock::duration d)
{
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// CPU of serving `peers` clients for `seconds`, after the stream settled.
double Serve(RtspCamera& cam, int peers, int seconds)
{
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    auto* sink1 = new CRtspEvents(nullptr, &pull);
    auto* sink2 = new CRtspEvents(nullptr, &pull);
    DeviceInfo d{};
    std::snprintf(d.DevName, sizeof d.DevName, "%s", "Cam");
    std::snprintf(d.IPAddr, sizeof d.IPAddr, "%s", "127.0.0.1");
    d.DevType = 1;
    d.Online = 1;
    d.VideoPort = cam.Port();
    d.pRtspEvent1 = sink1;
    d.pRtspEvent2 = sink2;
    g_lstDevInfo.push_back(d);
    DeviceInfo* row = &g_lstDevInfo.back();
    for (int p = 0; p < peers; ++p) {
        TsVideoRequest req{};
        std::snprintf(req.szName, sizeof req.szName, "%s", "02-00-00-00-00-01:127.0.0.1");
        req.nStreamType = 1;
        req.nPeer = p + 1;
        OpenLiveRelay(row, &req, 100 + p);
    }
    PumpFor(std::chrono::seconds(3));
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    PumpFor(std::chrono::seconds(seconds));
    getrusage(RUSAGE_SELF, &r1);
    CloseAllLiveRelays();
    for (CRtspEvents* s : {sink1, sink2}) {
        s->DeleteStream();
        delete s;
    }
    g_lstDevInfo.clear();
    return CpuSeconds(r0, r1);
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    qelm::RegisterStandInFactories();
    for (const char* c : {qelm::kClsidRtspPull, qelm::kClsidAviRecord, qelm::kClsidStreamPlayer})
        qelm::EnableControlClass(c);
    relaysrv::SetLocalMac("02-00-00-00-00-01");
    RtspCamera cam(0, {"--width", "1920", "--height", "1080"});
    if (!cam.Running()) {
        std::fprintf(stderr, "camera did not start\n");
        return 1;
    }
    const double one = Serve(cam, 1, seconds), four = Serve(cam, 4, seconds), sixteen = Serve(cam, 16, seconds);

    const std::string t = std::to_string(seconds), url = cam.Url("/mpeg4");
    const pid_t ff = Spawn({"/usr/bin/ffmpeg", "-v", "fatal", "-rtsp_transport", "tcp", "-threads", "1", "-i",
                            url.c_str(), "-t", t.c_str(), "-an", "-f", "null", "-"});
    rusage rf{};
    int status = 0;
    wait4(ff, &status, 0, &rf);
    const double decode = CpuSeconds(rusage{}, rf);
    cam.Stop();

    const double perPeer4 = (four - one) / 3, perPeer16 = (sixteen - one) / 15;
    std::printf("serving for %d s: 1 client %.3f s, 4 clients %.3f s, 16 clients %.3f s CPU\n", seconds, one, four,
                sixteen);
    std::printf("per further client: %.4f s (4), %.4f s (16); ffmpeg decoding once: %.3f s\n", perPeer4, perPeer16,
                decode);
    std::printf("per client against one decode: %.3f (4), %.3f (16); goal under 0.1\n",
                decode > 0 ? perPeer4 / decode : 0.0, decode > 0 ? perPeer16 / decode : 0.0);
    return 0;
}
