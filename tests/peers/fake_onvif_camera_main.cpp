// The fake ONVIF camera as a program of its own, for end-to-end tests of the
// real program: prints "PORT <n>" once it listens on 127.0.0.1, then one
// "REQUEST <operation>" line per request it gets, before it answers it, until
// SIGTERM or SIGINT.
//   fake_onvif_camera [--port N] [--user U] [--password P] [--digest] [--refusing]
//                     [--skew S] [--address 127.0.0.x]... [--discovery] [--serial]
//                     [--streams rtsp://127.0.0.1:N]
// --streams: the RTSP camera behind the profiles (the first profile is its
// "/mpeg4", the others its "/mpeg4cif").
// --skew: seconds the camera's clock runs ahead of ours (SetSystemDateAndTime
// sets it right).
// Each --address is one more camera on that loopback address ("CAMERA <address>
// <port>" once it listens; its requests are "REQUEST <address> <operation>").
// --discovery starts one WS-Discovery responder for all of them and prints
// "DISCOVERY 127.0.0.1:<port>".
// --serial offers a DeviceIO serial port; each piece it gets is printed as
// "SERIAL <hex>" after its request line.
#include "tests/peers/fake_onvif_camera.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// A request's lines, written whole and flushed before the camera answers it.
void PrintRequest(std::mutex& out, const std::string& address, const fakeonvif::Request& r)
{
    std::string hex;
    if (r.op == "SendReceiveSerialCommand")
        for (unsigned char b : fakeonvif::Base64Decode(fakeonvif::Element(r.body, "Binary"))) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
    std::lock_guard<std::mutex> lock(out);
    if (!address.empty())
        std::printf("REQUEST %s %s\n", address.c_str(), r.op.c_str());
    else
        std::printf("REQUEST %s\n", r.op.c_str());
    if (r.op == "SendReceiveSerialCommand")
        std::printf("SERIAL %s\n", hex.c_str());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> addresses;
    std::string user, password, streams;
    bool digest = false, refusing = false, discovery = false, serial = false;
    int port = 0, skew = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--user" && hasValue)
            user = argv[++i];
        else if (a == "--password" && hasValue)
            password = argv[++i];
        else if (a == "--port" && hasValue)
            port = std::atoi(argv[++i]);
        else if (a == "--address" && hasValue)
            addresses.push_back(argv[++i]);
        else if (a == "--digest")
            digest = true;
        else if (a == "--skew" && hasValue)
            skew = std::atoi(argv[++i]);
        else if (a == "--refusing")
            refusing = true;
        else if (a == "--discovery")
            discovery = true;
        else if (a == "--serial")
            serial = true;
        else if (a == "--streams" && hasValue)
            streams = argv[++i];
        else {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return 2;
        }
    }
    const bool named = !addresses.empty();
    if (!named)
        addresses.push_back("127.0.0.1");
    std::mutex out; // request lines from many serving threads
    std::vector<std::unique_ptr<fakeonvif::Camera>> cameras;
    for (const std::string& address : addresses) {
        auto camera = std::make_unique<fakeonvif::Camera>();
        camera->address = address;
        if (!user.empty())
            camera->user = user;
        if (!password.empty())
            camera->password = password;
        if (digest)
            camera->auth = fakeonvif::Camera::HttpDigest;
        if (refusing)
            camera->mode = fakeonvif::Camera::Refusing;
        camera->clockSkew = skew;
        camera->withSerial = serial;
        camera->streamBase = streams;
        camera->SetPort(port);
        camera->onRequest = [&out, named, address](const fakeonvif::Request& r) {
            PrintRequest(out, named ? address : std::string(), r);
        };
        cameras.push_back(std::move(camera));
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    {
        std::lock_guard<std::mutex> lock(out); // the first lines before any request's
        for (auto& camera : cameras) {
            camera->Start();
            if (camera->Port() <= 0) {
                std::printf("ERROR cannot listen on %s\n", camera->address.c_str());
                return 1;
            }
            if (named)
                std::printf("CAMERA %s %d\n", camera->address.c_str(), camera->Port());
        }
        std::printf("PORT %d\n", cameras.front()->Port());
        if (discovery)
            std::printf("DISCOVERY %s\n", cameras.front()->StartDiscovery().c_str());
        std::fflush(stdout);
    }
    while (!g_stop)
        usleep(100 * 1000);
    for (auto& camera : cameras)
        camera->Stop();
    return 0;
}
