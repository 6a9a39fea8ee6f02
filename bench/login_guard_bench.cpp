// Benchmark: the cost of one login guard call as the addresses and names it
// has seen grow. For each size (addresses x names, every address failing for
// every name, all within the time failures are kept) it prints the time of the
// first Failed() (it allocates the tables), the mean and the worst time of
// Failed() and of Ask() over the last 100,000 calls of each (at most; the
// first excluded), and the heap the guard holds, against its bound (MaxBytes).
//   login_guard_bench
#include "controls/relaylib/ts_login_guard.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using qelm::ts::net::LoginGuard;
using Clock = std::chrono::steady_clock;

namespace {

std::string Addr(int i)
{
    return "127." + std::to_string(4 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

struct Cost {
    double sum = 0, worst = 0;
    long n = 0;
    void Add(double us)
    {
        sum += us;
        worst = std::max(worst, us);
        ++n;
    }
};

template <class F>
double Us(F f)
{
    const auto t = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

} // namespace

int main()
{
    struct Size {
        int addresses, names;
    } sizes[] = {{4096, 1}, {4096, 24}, {100000, 1}, {4096, 4096}};
    std::printf("%-14s %12s %12s %12s %12s %12s %10s %10s\n", "addr x names", "first", "Failed mean", "Failed worst",
                "Ask mean", "Ask worst", "heap MiB", "bound MiB");
    for (const Size& s : sizes) {
        std::vector<std::string> addrs, names;
        for (int i = 0; i < s.addresses; ++i)
            addrs.push_back(Addr(i));
        for (int i = 0; i < s.names; ++i)
            names.push_back("USER" + std::to_string(i));
        const std::size_t before = mallinfo2().uordblks;
        LoginGuard g;
        const long total = long(s.addresses) * s.names;
        const long timedFrom = std::max(1L, total - 100000);
        Cost failed, ask;
        const double first = Us([&] { g.Failed(addrs[0], names[0], 1000); });
        long i = 1;
        bool skip = true;
        for (const std::string& n : names)
            for (const std::string& a : addrs) {
                if (std::exchange(skip, false))
                    continue;
                const int64_t now = 1000 + i / 20;
                if (i >= timedFrom) {
                    ask.Add(Us([&] { g.Ask(a, n, now); }));
                    failed.Add(Us([&] { g.Failed(a, n, now); }));
                } else {
                    g.Failed(a, n, now);
                }
                ++i;
            }
        const double heap = double(mallinfo2().uordblks - before) / (1 << 20);
        std::printf("%6d x %-5d %10.1f us %10.3f us %10.1f us %10.3f us %10.1f us %10.1f %10.1f\n", s.addresses,
                    s.names, first, failed.sum / failed.n, failed.worst, ask.sum / ask.n, ask.worst, heap,
                    double(g.MaxBytes()) / (1 << 20));
    }
    return 0;
}
