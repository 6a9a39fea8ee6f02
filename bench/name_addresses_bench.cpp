// Benchmark: pictures in a while from the test camera on 127.0.0.9 named
// "localhost", whose name gives 127.0.0.5 first (tests/support/name_addresses.h),
// or `dead` addresses 127.1.0.1... first, against the same camera by its
// literal address. The device's watch (controls/device/link_supervisor.h) and
// the stream pull start together, as a pane opened on a device at start; or
// the pull starts once the watch says online (`at-online`), as a pane opened
// on an online device. Prints the lines the program log got saying that no
// address of the name served.
//   name_addresses_bench <case> [seconds=60] [now|at-online] [dead=1] [answer-ms=0]
//   cases: literal, all-serve, no-connection (the first drop SYNs),
//   no-answer (the first take the connection and never answer), none-serve
//   (127.0.0.9 as well: no address serves); answer-ms:
//   the camera answers each connection's first request that late
// (run from the source tree, QELM2_LOOPBACK_ONLY=1)
#include "controls/device/device_real.h"
#include "core/log.h"
#include "controls/device/link_supervisor.h"
#include "controls/pull/stream_pull.h"
#include "tests/peers/rtsp_camera.h"
#include "tests/support/name_addresses.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using qelmtest::TwoAddressLocalhost;

namespace {

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The camera behind a door on ip:port that holds each connection's first
// request `holdMs` before passing it on: a camera that answers that late,
// then as fast as it can.
class SlowDoor {
public:
    SlowDoor(const char* ip, int port, const char* cameraIp, int holdMs)
        : m_net(SOCK_STREAM, 16, AF_INET, ip, port), m_camera(qelmtest::Ipv4Address(cameraIp, port)), m_holdMs(holdMs)
    {
        m_net.Start([this] { Accept(); });
    }
    ~SlowDoor()
    {
        m_net.Stop();
        for (std::thread& t : m_pipes)
            t.join();
    }
    bool Open() const { return m_net.fd() >= 0; }

private:
    void Accept()
    {
        while (!m_net.stopping()) {
            pollfd p{m_net.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1)
                if (const int c = accept(m_net.fd(), nullptr, nullptr); c >= 0)
                    m_pipes.emplace_back([this, c] { Pipe(c); });
        }
    }
    void Pipe(int client)
    {
        const int cam = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (cam < 0 || connect(cam, m_camera.get(), m_camera.len) != 0) {
            close(client);
            if (cam >= 0)
                close(cam);
            return;
        }
        bool held = false;
        char buf[65536];
        while (!m_net.stopping()) {
            pollfd p[2] = {{client, POLLIN, 0}, {cam, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            const int from = p[0].revents ? client : cam;
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            if (from == client && !held) {
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs));
            }
            qelmtest::SendAll(from == client ? cam : client, std::string(buf, size_t(n)));
        }
        close(client);
        close(cam);
    }

    qelmtest::LoopbackPeer m_net;
    qelm::SockAddr m_camera;
    int m_holdMs;
    std::vector<std::thread> m_pipes;  // the accepting thread's own
};

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? atoi(argv[2]) : 60;
    const bool atOnline = argc > 3 && strcmp(argv[3], "at-online") == 0;
    if (mode != "literal" && mode != "all-serve" && mode != "no-connection" && mode != "no-answer" &&
        mode != "none-serve") {
        fprintf(stderr,
                "usage: %s <literal|all-serve|no-connection|no-answer|none-serve> [seconds] [now|at-online] [dead] "
                "[answer-ms]\n",
                argv[0]);
        return 2;
    }
    const int deadCount = argc > 4 ? std::max(1, atoi(argv[4])) : 1;
    const int answerMs = argc > 5 ? atoi(argv[5]) : 0;
    if (mode == "all-serve" && deadCount > 1) {
        fprintf(stderr, "all-serve has one first address\n");
        return 2;
    }
    std::vector<std::string> ips = deadCount == 1 ? std::vector<std::string>{TwoAddressLocalhost::kFirst}
                                                  : qelmtest::SpareAddresses(deadCount);
    const char* camAt = TwoAddressLocalhost::kSecond;
    ips.push_back(camAt);
    qelmtest::LocalhostAddresses name(ips);
    ips.pop_back();
    const std::string logPath = "/tmp/name_addresses_bench." + std::to_string(getpid()) + ".log";
    OpenLog(logPath.c_str());
    // A slow camera: the camera itself on 127.0.0.10, behind a door on camAt;
    // none-serve: camAt as dead as the others.
    const bool aside = answerMs > 0 || mode == "none-serve";
    if (mode == "none-serve")
        ips.push_back(camAt);
    qelmtest::RtspCamera cam(0, {"--address", aside ? "127.0.0.10" : camAt});
    if (!cam.Running()) {
        fprintf(stderr, "camera did not start\n");
        return 1;
    }
    const int port = cam.Port();
    std::unique_ptr<SlowDoor> door;
    if (answerMs > 0 && !(door = std::make_unique<SlowDoor>(camAt, port, "127.0.0.10", answerMs))->Open()) {
        fprintf(stderr, "the slow camera's door could not open\n");
        return 1;
    }
    std::unique_ptr<qelmtest::DeadAddresses> dead;
    std::unique_ptr<qelmtest::RtspCamera> firstCam;
    if (mode == "no-connection" || mode == "no-answer" || mode == "none-serve")
        dead = std::make_unique<qelmtest::DeadAddresses>(ips, port,
                                                         mode == "no-connection"
                                                             ? qelmtest::DeadAddresses::Kind::kDropsSyns
                                                             : qelmtest::DeadAddresses::Kind::kSilent);
    else if (mode == "all-serve")
        firstCam = std::make_unique<qelmtest::RtspCamera>(
            port, std::vector<std::string>{"--address", TwoAddressLocalhost::kFirst});
    if ((dead && !dead->Ready()) || (mode == "all-serve" && !firstCam->Running())) {
        fprintf(stderr, "the first address could not be set up\n");
        return 1;
    }
    const std::string url = (mode == "literal" ? "rtsp://" + std::string(camAt) : std::string("rtsp://localhost")) +
                            ":" + std::to_string(port) + "/video";

    const auto start = Clock::now();
    std::atomic<bool> online{false};
    Clock::time_point onlineAt{};
    std::string lastReason;
    std::mutex reasonLock;
    qelm::realdev::DeviceLink link({url, "", ""}, [&](const qelm::realdev::Outcome& o) {
        std::lock_guard<std::mutex> g(reasonLock);
        lastReason = o.reason;
        if (o.state == qelm::realdev::LinkState::Online && !online.exchange(true))
            onlineAt = Clock::now();
    });
    StreamPullControl pull;
    int32_t id = -1;
    size_t pictures = 0;
    Clock::time_point firstPicture{};
    std::vector<uint8_t> buf(0x17D000);
    const auto until = start + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (id < 0 && (!atOnline || online))
            id = pull.AddStream(url, "", "", 1);
        int32_t len = int32_t(buf.size());
        MediaFrameHeader h{};
        int32_t hl = sizeof h;
        if (id > 0 && pull.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hl) == 0) {
            if (pictures++ == 0)
                firstPicture = Clock::now();
            continue;
        }
        usleep(5000);
    }
    pull.StopAll();
    printf("%s (%s): online %s s, first picture %s s, %zu pictures in %d s\n", mode.c_str(),
           atOnline ? "pull at online" : "pull at start",
           online ? std::to_string(Seconds(start, onlineAt)).substr(0, 5).c_str() : "never",
           pictures ? std::to_string(Seconds(start, firstPicture)).substr(0, 5).c_str() : "never", pictures, seconds);
    if (!online) {
        std::lock_guard<std::mutex> g(reasonLock);
        printf("  last report: %s\n", lastReason.c_str());
    }
    FlushLog();
    std::ifstream log(logPath);
    int noneServed = 0;
    for (std::string line; std::getline(log, line);)
        noneServed += line.find("no address of localhost") != std::string::npos;
    printf("  %d log lines saying no address served (%d dead before the camera, its answers %d ms late)\n",
           noneServed, mode == "literal" || mode == "all-serve" ? 0 : deadCount, answerMs);
    CloseLog();
    unlink(logPath.c_str());
    return 0;
}
