/*
 * Builds each reading from a real or frozen base plus an offset kept in shared atomics, so a
 * test's shift reaches every caller, the 32-bit tick functions included.
 */
#include "platform/clock.h"

#include <atomic>

namespace qelm {

namespace {
std::atomic<std::int64_t> g_steadyOffsetMs{0};
std::atomic<std::int64_t> g_wallOffsetS{0};
std::atomic<std::int64_t> g_frozenMs{-1}; // the steady clock's reading when frozen
} // namespace

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    const std::int64_t frozen = g_frozenMs.load();
    // Any negative value means running, hence -1 as the reset state. Frozen at 5000 with an offset
    // of 250, the result is 5250.
    const std::int64_t base =
        frozen >= 0 ? frozen : duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return base + g_steadyOffsetMs.load();
}

std::time_t WallNow()
{
    return std::time(nullptr) + static_cast<std::time_t>(g_wallOffsetS.load());
}

std::tm LocalNow()
{
    std::time_t t = WallNow();
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

void AdvanceTestClock(std::chrono::milliseconds steady, std::chrono::seconds wall)
{
    g_steadyOffsetMs += steady.count();
    g_wallOffsetS += wall.count();
}

void FreezeTestClock()
{
    using namespace std::chrono;
    // Stored without the offset, which SteadyMs adds itself.
    g_frozenMs = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void ResetTestClock()
{
    g_steadyOffsetMs = 0;
    g_wallOffsetS = 0;
    g_frozenMs = -1;
}

} // namespace qelm

DWORD timeGetTime()
{
    // Keeps the low 32 bits, so it wraps to 0 after 4294967295 ms, about 49.7 days.
    return static_cast<DWORD>(qelm::SteadyMs());
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(qelm::SteadyMs());
}
