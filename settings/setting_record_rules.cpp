/*
 * Decides whether two recording plans clash, whether a folder has enough room, and how a device is
 * offered, named and drawn. The plan and device rules only read their arguments. The free-space
 * query alone keeps state, a replaceable function guarded by a mutex.
 */
#include "settings/setting_record_rules.h"

#include "media/rec_targets.h"

#include <sys/stat.h>

#include <mutex>

namespace recpage {

namespace {

std::mutex g_hookLock;
VolumeFreeFn g_hook;

bool DaysMeet(const RecTime& a, const RecTime& b)
{
    return a.DayOfWeek == b.DayOfWeek || a.DayOfWeek == 8 || b.DayOfWeek == 8;
}

bool Within(std::int32_t t, const RecTime& a)
{
    return t >= a.StartTime && t <= a.EndTime;
}

} // namespace

int CheckTimeConflict(const RecScheme& existing, const RecScheme& candidate)
{
    for (const RecTime& a : existing.lstRecTime) {
        for (const RecTime& b : candidate.lstRecTime) {
            if (!DaysMeet(a, b))
                continue;
            // With a at 100 to 200, the first two tests catch b at 200 to 300, since touching
            // counts; the last catches b at 50 to 250, whose ends both lie outside a.
            if (Within(b.StartTime, a) || Within(b.EndTime, a) ||
                (b.StartTime <= a.StartTime && b.EndTime >= a.EndTime))
                return -1;
        }
    }
    return 0;
}

void SetVolumeFreeHook(VolumeFreeFn fn)
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hook = std::move(fn);
}

std::optional<std::uint64_t> VolumeFreeBytes(const std::string& path)
{
    // The hook is copied under the lock and called after its release, so a hook that calls
    // SetVolumeFreeHook cannot deadlock.
    VolumeFreeFn hook;
    {
        std::lock_guard<std::mutex> lock(g_hookLock);
        hook = g_hook;
    }
    if (hook)
        return hook(path);
    // The scheduler's own figure, so the page never accepts a folder it then refuses.
    return qelm::DriveFreeBytes(path);
}

bool HasFreeSpace(const std::string& path)
{
    const auto bytes = VolumeFreeBytes(path);
    // The division drops fractions: one byte under 5 GiB counts as 4 and fails, as does an
    // unanswered query.
    return bytes && *bytes / kGiB >= static_cast<std::uint64_t>(kMinFreeGiB);
}

bool SameFolder(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    // stat follows symbolic links, so a link and its target match; if either lookup fails, only
    // the spelling decides.
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a == b;
}

bool IsPlayable(const DeviceInfo& d)
{
    return !(d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder || (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0));
}

std::string DevItemText(const DeviceInfo& d)
{
    if (d.DevType == kDevTypeNvr)
        return std::string(d.DevId) + "-" + d.DevName;
    return d.DevName;
}

int DevItemImage(const DeviceInfo& d)
{
    if (d.Online != 1)
        return 2;
    const int live = d.WatchFlag, rec = d.RecFlag;
    if (live == 1 && rec == 1)
        return 10;
    if (live == 1 && rec == 0)
        return 7;
    if (live == 0 && rec == 1)
        return 6;
    if (live == 0 && rec == 0)
        return 3;
    return 2;
}

} // namespace recpage
