/*
 * Keeps the registered IRecordTargets pointer and answers which drive a storage path is on and how
 * much is free there. The pointer is atomic and needs no lock. The two disk hooks share
 * g_hookLock: DriveFreeBytes and DriveKey copy theirs under it, then call the copy or, without
 * one, the platform's query.
 */
#include "media/rec_targets.h"

#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {
std::atomic<IRecordTargets*> g_pRecordTargets{nullptr};
std::mutex g_hookLock;
// What tests put in place of the disk queries.
struct DiskHooks {
    qelm::FreeBytesFn freeBytes;
    qelm::DeviceOfFn device;
} g_diskHooks;
} // namespace

void SetRecordTargets(IRecordTargets* targets)
{
    g_pRecordTargets = targets;
}

IRecordTargets* GetRecordTargets()
{
    return g_pRecordTargets;
}

namespace qelm {

void SetFreeBytesHook(FreeBytesFn fn)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_diskHooks.freeBytes = std::move(fn);
}

void SetDeviceHook(DeviceOfFn fn)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_diskHooks.device = std::move(fn);
}

std::optional<std::uint64_t> DriveFreeBytes(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    FreeBytesFn hook;
    {
        // Only the copy is made under the lock, so a slow hook, or one that sets a hook itself,
        // cannot block on it.
        std::lock_guard<std::mutex> g(g_hookLock);
        hook = g_diskHooks.freeBytes;
    }
    if (hook)
        return hook(path);
    auto space = FreeSpace(ResolveDrivePath(path));
    if (!space)
        return std::nullopt;
    return space->available;
}

std::string DriveKey(const std::string& path)
{
    if (path.empty())
        return std::string();
    DeviceOfFn device;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        device = g_diskHooks.device;
    }
    if (!device)
        device = DeviceOf;
    const std::optional<std::uint64_t> dev = device(ResolveDrivePath(path));
    // Paths whose device is unknown all share this key.
    if (!dev)
        return "fs:?";
    for (const std::string& drive : DriveList()) {
        if (device(drive) == dev)
            return drive;
    }
    return "fs:" + std::to_string(static_cast<unsigned long long>(*dev));
}

} // namespace qelm
