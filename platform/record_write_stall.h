// A slow or stuck disk under the record writers, for tests and benches. Each
// write of a record file (an AVI file's header, chunk and index; an MP4
// file's write) passes RecordWritePause first: QELM2_RECORD_WRITE_MS makes
// each take that many milliseconds longer (a bench's slow disk, under the
// writers' own locks as a real one holds them), and a test's hook may hold
// the writer as long as it likes. Neither is set in use: one atomic load a
// write. Header only and free of Qt, for mp4/ and the AVI writer; the MP4
// writer's shared library keeps a copy of its own, which the variable
// reaches and a hook set from the program does not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qelm {

namespace detail {

struct RecordWriteStall {
    std::mutex lock;
    std::shared_ptr<const std::function<void()>> hook;   // under lock
    std::atomic<bool> hooked{false};
    const int delayMs = [] {
        const char* v = std::getenv("QELM2_RECORD_WRITE_MS");
        const long ms = v ? std::strtol(v, nullptr, 10) : 0;
        return ms > 0 && ms <= 60000 ? int(ms) : 0;
    }();
};

inline RecordWriteStall& TheRecordWriteStall()
{
    static RecordWriteStall stall;
    return stall;
}

} // namespace detail

// Tests: called on the writer's thread before each write of a record file
// (null: none). The writer waits for it to return.
inline void SetRecordWriteHook(std::function<void()> hook)
{
    detail::RecordWriteStall& s = detail::TheRecordWriteStall();
    std::lock_guard<std::mutex> g(s.lock);
    s.hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    s.hooked = s.hook != nullptr;
}

inline void RecordWritePause()
{
    detail::RecordWriteStall& s = detail::TheRecordWriteStall();
    if (s.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    if (!s.hooked.load(std::memory_order_relaxed))
        return;
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> g(s.lock);
        hook = s.hook;
    }
    if (hook)
        (*hook)();
}

} // namespace qelm
