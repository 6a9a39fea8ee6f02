// Keystroke latency of the serial PTZ keyboard: a byte written on the master
// side of a pseudo-terminal (linked as COM3) goes through QSerialPort, the
// reader thread and a hop to the UI thread, as the grid makes it, to the
// device control, which hands the text to the simulated camera. 1,000
// keystrokes, one at a time; prints the median and the 99th percentile.
//   ptz_keyboard_bench [keystrokes]
#include "controls/device/device_control.h"
#include "controls/device/sim/device_sim.h"
#include "core/helpers.h"
#include "ptz/ptz_keyboard_text.h"
#include "ptz/ptz_keyboard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

// All steps here share one thread: it writes a byte, then runs the event loop until the queued
// call for that byte has raised arrived, so two keystrokes are never under way together. The COM3
// link and the parameter file come before the reader starts.
int main(int argc, char** argv)
{
    setenv("QELM2_LOOPBACK_ONLY", "1", 1);
    QCoreApplication app(argc, argv);
    // Text that is no number gives 0 from atoi and is raised to 1, so ms holds at least one sample
    // when the percentiles are read.
    const int keys = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

    QTemporaryDir dir;
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    // In line mode the terminal would hold input back until a line end, which no keystroke here
    // sends. The raw setting outlasts this slave descriptor because the master stays open.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
    std::filesystem::create_symlink(name, dir.path().toStdString() + "/COM3");
    setenv(kComDirVariable, dir.path().toLocal8Bit().constData(), 1);

    SetKeyboardParamsDir(dir.path().toStdString());
    const std::string file = KeyboardParamsPath();
    std::ofstream(file, std::ios::trunc) << "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=10,Verify=NONE,"
                                            "FlowControl=NONE";

    SimDevice cam;
    cam.address = "127.0.0.1";
    cam.port = 5000;
    cam.user = "admin";
    cam.password = "123456";
    DeviceSimulator::Instance().AddDevice(cam);
    DeviceControl control;
    const int32_t id = control.AddDevice("127.0.0.1", 5000, "admin", "123456");

    std::atomic<int> arrived{0};
    std::atomic<int> refused{0};
    // The queued call runs after this callback has returned, so it takes its own copy of the text
    // rather than the pointer.
    CPTZKeyboardCtrl kb([&](const char* text) {
        const std::string copy = text;
        QMetaObject::invokeMethod(
            &app,
            [&, copy] {
                if (control.PtzControl(id, copy.c_str()) != 0)
                    ++refused;
                ++arrived;
            },
            Qt::QueuedConnection);
    });
    if (kb.StartHandleKCMsg() != 0) {
        std::fprintf(stderr, "the reader did not start\n");
        return 1;
    }
    // processEvents does not sleep when nothing is pending, so the wait adds no timer delay to the
    // latency, at the price of a busy core. The last done() counts a result that came in right at
    // the deadline.
    auto pump = [&](int ms, const std::function<bool()>& done) {
        QElapsedTimer w;
        w.start();
        while (!done() && w.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        return done();
    };
    if (!pump(20000, [&] { return kb.IsPortOpen(); })) {
        std::fprintf(stderr, "COM3 did not open\n");
        return 1;
    }

    std::vector<double> ms;
    ms.reserve(std::size_t(keys));
    for (int k = 0; k < keys; ++k) {
        // Runs through 0x20 to 0x6F: k = 79 gives 0x6F and k = 80 starts again at 0x20. No byte is
        // zero, which would end the C string early.
        const unsigned char byte = static_cast<unsigned char>(0x20 + k % 0x50);
        const int before = arrived.load();
        QElapsedTimer timer;
        timer.start();
        if (::write(master, &byte, 1) != 1)
            return 1;
        if (!pump(5000, [&] { return arrived.load() > before; })) {
            std::fprintf(stderr, "keystroke %d lost\n", k);
            return 1;
        }
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    kb.StopHandleKBMsg();
    std::filesystem::remove(file);
    std::sort(ms.begin(), ms.end());
    // With 1,000 sorted samples the median is index 500 and the 99th percentile index 990, the
    // tenth largest.
    std::printf("keystrokes %d, refused %d: median %.2f ms, p99 %.2f ms, max %.2f ms\n", keys, refused.load(),
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    return 0;
}
