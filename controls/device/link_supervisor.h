// One worker thread watches many real RTSP devices: each log-in and check is
// a non-blocking exchange driven by epoll, the due times wait in queues, so
// that thousands of devices cost one thread and a deaf peer holds up nobody.
// DeviceLink (device_real.h) is the handle the device control keeps.
#pragma once

#include "controls/device/device_real.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace qelm::realdev {

class LinkSupervisor {
public:
    struct Options {
        // Exchanges under way at once; due devices past it wait their turn,
        // which bounds the sockets and the burst a whole site's start makes.
        std::size_t maxBusy = 1024;
    };
    using Id = std::uint64_t;

    explicit LinkSupervisor(Options options);
    LinkSupervisor() : LinkSupervisor(Options{}) {}
    // Stops the worker; the watches left end without a report.
    ~LinkSupervisor();
    LinkSupervisor(const LinkSupervisor&) = delete;
    LinkSupervisor& operator=(const LinkSupervisor&) = delete;

    // The process's supervisor: made on first use, gone with its last user.
    static std::shared_ptr<LinkSupervisor> Shared();

    // Starts watching a device; `finished` turns true when the watch ends.
    Id Watch(DeviceAccess access, DeviceLink::Report report, RtspLimits limits, DeviceLink::Timing timing,
             std::shared_ptr<std::atomic<bool>> finished);
    // Ends a watch without waiting for its peer: no report starts after it.
    // With `wait`, it also returns only once no report for it is under way
    // (except on the worker itself, where that report is the caller).
    void Unwatch(Id id, bool wait);

    std::size_t Watching() const;  // watches not yet ended
    // What the worker has done so far, for counting the work per check.
    struct Work {
        std::uint64_t turns = 0;         // wake-ups
        std::uint64_t checks = 0;        // checks sent on kept connections
        std::uint64_t requestTexts = 0;  // requests written out in full
        std::uint64_t answerParses = 0;  // answers read with the whole HTTP reader
        std::uint64_t clockReads = 0;
    };
    Work Counts() const;
    std::thread::id WorkerId() const;

private:
    struct Core;
    std::shared_ptr<Core> m_core;
    std::thread m_thread;
};

} // namespace qelm::realdev
