// Benchmark: N real RTSP devices watched by the device control's supervisor
// (controls/device/link_supervisor.h), without the program around it, against
// rtsp_site_responder (started from beside this program). Prints the time to
// every device online, the CPU of the supervisor's thread and of the whole
// process over a steady window of checks every 2 s, threads and RSS, and the
// time for `flap` devices to be seen offline and back. Wake-ups are the
// supervisor thread's voluntary context switches; the work per check is the
// supervisor's own count (LinkSupervisor::Counts).
//   link_supervisor_bench [devices=10000] [seconds=20] [flap=1000]
#include "controls/device/device_real.h"
#include "controls/device/link_supervisor.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qelm::realdev;
using Clock = std::chrono::steady_clock;

namespace {

// Snapshot of running totals: main takes one on either side of the steady window and subtracts, so
// only the differences of supervisor, all and wakeUps are used, while threads is printed as it
// stands in the later one.
struct ThreadCpu {
    double supervisor = 0, all = 0;  // seconds
    long long wakeUps = 0;           // the supervisor's voluntary context switches
    int threads = 0;
};

// Matching at position 0 keeps out the line that starts with "nonvoluntary"; 24 is the length of
// the matched label. A file that cannot be opened gives 0.
long long VoluntarySwitches(const std::string& taskDir)
{
    std::ifstream f(taskDir + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::atoll(line.c_str() + 24);
    return 0;
}

// Adds up user and system time over the threads alive at the moment of the call, picking out the
// supervisor by its thread name.
ThreadCpu Sample()
{
    ThreadCpu out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        ++out.threads;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream stat(base + "/stat"), comm(base + "/comm");
        std::string s((std::istreambuf_iterator<char>(stat)), {}), name;
        std::getline(comm, name);
        // The thread name stands in parentheses and may itself hold spaces or a ')', so fields are
        // counted from the last ')'. Two characters on is the state, field 3.
        const size_t p = s.rfind(')');
        unsigned long long ut = 0, st = 0;
        // Skips fields 3 to 13 and reads 14 and 15, user and system time in clock ticks. A thread
        // that ended after it was listed leaves no text to parse: it stays in the thread count but
        // adds no time.
        if (p == std::string::npos ||
            sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
            continue;
        const double sec = double(ut + st) / tick;
        out.all += sec;
        // Linux keeps at most 15 characters of a thread name; this one has 14, so it compares
        // whole.
        if (name == "rtsp-supervise") {
            out.supervisor += sec;
            out.wakeUps += VoluntarySwitches(base);
        }
    }
    if (d)
        closedir(d);
    return out;
}

long RssMb()
{
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

// Polls every 20 ms, so a time measured around it can be about that much too long. The condition
// is tested before the deadline; false means the time ran out.
bool WaitUntil(const std::function<bool()>& done, double seconds)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double Since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    // Capped at devices so that the count awaited after the offline command, devices - flap,
    // cannot go below zero.
    const int flap = std::min(argc > 3 ? std::atoi(argv[3]) : 1000, devices);
    // Set before popen so that the responder inherits it too.
    setenv("QELM2_LOOPBACK_ONLY", "1", 1);
    std::string self(argv[0]);
    // Keeps the path up to and including the last slash. Without a slash, rfind gives npos, npos +
    // 1 wraps to 0, and the bare name is left for the shell to find.
    const std::string responderPath = self.substr(0, self.rfind('/') + 1) + "rtsp_site_responder";
    const std::string portFile = "/tmp/link_supervisor_bench." + std::to_string(getpid());
    // The pipe runs one way, into the responder's input for the later commands, so its output goes
    // through a file.
    FILE* responder = popen((responderPath + " > " + portFile).c_str(), "w");
    int port = 0;
    // Reopened on each try, since the file may still be missing or empty.
    WaitUntil([&] {
        std::ifstream f(portFile);
        std::string word;
        return f >> word >> port && word == "PORT" && port > 0;
    }, 10);
    if (!responder || port <= 0) {
        std::fprintf(stderr, "the responder did not start\n");
        return 1;
    }
    // The callbacks hold references to this and to online, so both are declared before links and
    // outlive it.
    std::vector<std::atomic<int>> state(static_cast<size_t>(devices));  // 0 none, 1 online, 2 not
    std::atomic<int> online{0};
    std::vector<std::unique_ptr<DeviceLink>> links;
    const auto t0 = Clock::now();
    for (int i = 0; i < devices; ++i) {
        // 250 devices share each third number and the last runs from 1 to 250: device 9999 ends in
        // 39 and 250.
        const std::string url = "rtsp://127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":" +
                                std::to_string(port) + "/mpeg4";
        links.push_back(std::make_unique<DeviceLink>(DeviceAccess{url, "admin", "123456"}, [&, i](const Outcome& o) {
            const int now = o.state == LinkState::Online ? 1 : 2;
            const int was = state[size_t(i)].exchange(now);
            // Adds only the change, so repeated reports do not count twice: 0 to 1 or 2 to 1 adds
            // one, 1 to 2 takes one off, 0 to 2 or 1 to 1 adds nothing.
            online += (now == 1) - (was == 1);
        }));
    }
    const bool all = WaitUntil([&] { return online.load() == devices; }, 120);
    std::printf("devices %d: all online %s %.2fs (%d online)\n", devices, all ? "in" : "NOT within", Since(t0),
                online.load());
    const std::shared_ptr<LinkSupervisor> supervisor = LinkSupervisor::Shared();  // the links' own
    const LinkSupervisor::Work wa = supervisor->Counts();
    const ThreadCpu a = Sample();
    const auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadCpu b = Sample();
    const double wall = Since(t1);
    const LinkSupervisor::Work wb = supervisor->Counts();
    // CPU seconds over wall seconds: 0.5 s used in a 20 s window prints as 2.50%. The process
    // figure sums all threads and can pass 100%.
    std::printf("  steady %ds: supervisor thread %.2f%% of one core (%.0f wake-ups/s), process %.2f%%, threads %d, "
                "RSS %ld MB\n",
                seconds, (b.supervisor - a.supervisor) / wall * 100, double(b.wakeUps - a.wakeUps) / wall,
                (b.all - a.all) / wall * 100, b.threads, RssMb());
    // At least 1, so a window without checks does not divide by zero.
    const double checks = std::max<double>(1, double(wb.checks - wa.checks));
    std::printf("  %.0f checks/s in %.0f turns/s; per check: %.3f requests made, %.3f answers read whole, "
                "%.3f clock readings\n",
                checks / wall, double(wb.turns - wa.turns) / wall, double(wb.requestTexts - wa.requestTexts) / checks,
                double(wb.answerParses - wa.answerParses) / checks, double(wb.clockReads - wa.clockReads) / checks);
    std::fprintf(responder, "offline 0 %d\n", flap);
    // The stream is buffered; without the flush the command could stay here while the wait runs
    // out.
    std::fflush(responder);
    auto t2 = Clock::now();
    const bool gone = WaitUntil([&] { return online.load() == devices - flap; }, 120);
    // Kept now because t2 is restarted for the way back.
    const double goneS = Since(t2);
    std::fprintf(responder, "online 0 %d\n", flap);
    std::fflush(responder);
    t2 = Clock::now();
    const bool back = WaitUntil([&] { return online.load() == devices; }, 120);
    std::printf("  %d offline seen in %.2fs%s, back online in %.2fs%s\n", flap, goneS, gone ? "" : " (not all)",
                Since(t2), back ? "" : " (not all)");
    // Links go first, while the responder still runs and the state their callbacks write to
    // exists. pclose then closes the responder's input and waits for it to exit.
    links.clear();
    pclose(responder);
    unlink(portFile.c_str());
    return 0;
}
