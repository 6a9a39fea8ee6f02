/*
 * Searches the recordings on local storage in two ways: a file search lists the records that match
 * a filter over a range of dates, and a day scan fills the minute map and file list of one day.
 * Both collect their folders from the record schemes under g_csDevList and release it before
 * reading any of those folders. Start times come from the file names, and links are checked
 * against a root folder before they are used. Only the day scan opens the records, to read their
 * length.
 */
#include "playback/local_rec_search.h"

#include "core/log.h"
#include "core/recinfo.h"
#include "media/avi_reader.h"
#include "media/mp4_writer.h"
#include "media/rec_scheme_manager.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace recsearch {

namespace {

// Guards g_dayScanHook. A scan copies the hook under this lock and calls the copy after releasing
// it, so a hook may itself call SetDayScanHook without a deadlock.
std::mutex g_hookLock;
std::function<void(const std::string&)> g_dayScanHook;

struct DirEntry {
    std::string name;
    // Only a hint: some file systems report DT_UNKNOWN, so callers drop DT_DIR entries early and
    // settle the rest with a status call.
    unsigned char type; // d_type
};

// The entries of a folder (without "." and ".."), in byte-wise name order so
// that every search lists a folder the same way.
std::vector<DirEntry> ListFolder(const std::string& folder, int* dirFd)
{
    std::vector<DirEntry> out;
    *dirFd = -1;
    DIR* dir = opendir(folder.c_str());
    // The descriptor stays -1 here, which is how callers tell a folder that cannot be opened from
    // an empty one.
    if (!dir)
        return out;
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        out.push_back({e->d_name, e->d_type});
    }
    *dirFd = dup(dirfd(dir));
    // This closes the stream's own descriptor. The duplicate stays open and belongs to the caller,
    // who must close it.
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// Owns a descriptor and closes it on every way out of a scope; a negative one is ignored. Copying
// is barred because two owners would close the same number twice.
class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int m_fd;
};

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    // The length test comes first, as s.size() - n would wrap for a name shorter than the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A folder name that "%d" would have produced: 1 to 9 digits, no leading 0.
int CanonicalNumber(const std::string& name)
{
    // Nine digits keep the value within an int. A name such as "05" is refused because DayFolder
    // would later build "5", which is another folder.
    if (name.empty() || name.size() > 9 || name[0] == '0')
        return -1;
    int v = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::vector<int> NumberedFolders(const std::string& folder)
{
    std::vector<int> out;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return out;
    while (const dirent* e = readdir(dir)) {
        // Links and unknown types are let through on the name alone; one that is no folder fails
        // later, when it is opened.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
            continue;
        const int v = CanonicalNumber(e->d_name);
        if (v > 0)
            out.push_back(v);
    }
    closedir(dir);
    return out;
}

// The day folders "<base>Y/M/D" that exist between two dates (YYYYMMDD, both
// included), as YYYYMMDD numbers. Only existing year, month and day folders
// are visited; months count days 1 to 31.
std::vector<int> ExistingDays(const std::string& base, int fromDate, int toDate)
{
    std::vector<int> out;
    const int fromYear = fromDate / 10000, toYear = toDate / 10000;
    for (int y : NumberedFolders(base)) {
        // Dropping years out of range first also keeps a nine-digit folder name from overflowing y
        // * 100 below.
        if (y < fromYear || y > toYear)
            continue;
        const std::string yDir = base + std::to_string(y) + "/";
        for (int m : NumberedFolders(yDir)) {
            // Months are compared as YYYYMM: 20240305 / 100 is 202403. The first and last month
            // pass whole, and the days are checked one by one below.
            if (m > 12 || y * 100 + m < fromDate / 100 || y * 100 + m > toDate / 100)
                continue;
            const std::string mDir = yDir + std::to_string(m) + "/";
            for (int d : NumberedFolders(mDir)) {
                const int date = (y * 100 + m) * 100 + d;
                if (d <= 31 && date >= fromDate && date <= toDate)
                    out.push_back(date);
            }
        }
    }
    return out;
}

// The trailing separator matters: ExistingDays appends the year folder straight to this text.
std::string KindBase(const char* storagePath, const std::string& devFolder, const char* kind)
{
    return qelm::MakePath("%s\\%s\\Local\\%s\\", RecordRootFolder(storagePath).c_str(), devFolder.c_str(), kind);
}

std::string DayFolder(const char* storagePath, const std::string& devFolder, const char* kind, int y, int m, int d)
{
    return qelm::MakePath("%s\\%d\\%d\\%d\\", KindBase(storagePath, devFolder, kind).c_str(), y, m, d);
}

// Empty slots are left out, so an index into the result counts the filled paths, not the slots of
// the plan.
std::vector<std::string> StoragePaths(const RecScheme& plan)
{
    std::vector<std::string> out;
    for (const char* p : {plan.StoragePath1, plan.StoragePath2, plan.StoragePath3})
        if (p[0])
            out.emplace_back(p);
    return out;
}

// Texts of fixed arrays compared within their bounds.
bool SameText(const char* a, size_t aSize, const char* b, size_t bSize)
{
    // strnlen stops at the array's end, so a text that fills its array without a terminator is
    // still compared correctly.
    const size_t la = strnlen(a, aSize), lb = strnlen(b, bSize);
    return la == lb && std::memcmp(a, b, la) == 0;
}

// Points into path, so the result is valid only while that string lives unchanged.
const char* BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// A record the searches may list and open: a regular file, or a link to one
// inside root (the day folder when root is empty). A pipe, device or link
// out of the storage folder is skipped with one log line, never opened.
bool UsableRecord(const std::string& folder, const std::string& name, const std::string& root)
{
    const std::string path = folder + name;
    std::string why;
    if (qelm::IsRegularFile(path, root.empty() ? folder : root, &why))
        return true;
    QLOG(kLogError, "Record search: %s skipped: %s", path.c_str(), why.c_str());
    return false;
}

// True when the opened folder dirFd, named folder, lies inside root (every
// link resolved): its plain files then need no check of their own.
bool FolderInside(int dirFd, const std::string& folder, const std::string& root)
{
    char real[PATH_MAX], base[PATH_MAX];
    if (!::realpath(folder.c_str(), real) || !::realpath(root.c_str(), base))
        return false;
    // The path is resolved by name but the files are read through dirFd. Equal device and inode
    // numbers show that both mean the same folder.
    struct stat byName {}, byFd {};
    if (::stat(real, &byName) != 0 || ::fstat(dirFd, &byFd) != 0 || byName.st_dev != byFd.st_dev ||
        byName.st_ino != byFd.st_ino)
        return false; // the folder changed since it was opened
    std::string r(real), b(base);
    // With a slash on both, a root "/rec/a" does not match "/rec/ab", while the root folder itself
    // still counts as inside.
    if (r.back() != '/')
        r += '/';
    if (b.back() != '/')
        b += '/';
    return r.compare(0, b.size(), b) == 0;
}

} // namespace

// Packs a time into decimal digits, so that comparing keys compares times: 2024-03-05 14:07:09
// becomes 20240305140709. Dividing by 1000000 gives back the date. The 64-bit start is needed, as
// the result does not fit an int.
int64_t TimeKey(int year, int month, int day, int hour, int minute, int second)
{
    return ((((int64_t(year) * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
}

// Reads leading blanks, one optional sign and then digits up to the first other character: "12ab"
// gives 12, and null or a text without digits gives 0.
int64_t ParseSizeText(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + uint64_t(*p - '0'); // wraps like the 64-bit reader it stands for
    return negative ? -int64_t(v) : int64_t(v);
}

// Null for any other value, which SearchLocalRecFile uses to recognize a kind it has no folder
// for.
const char* KindFolder(int kind)
{
    switch (kind) {
    case kKindSchedule:
        return "Schedule";
    case kKindIO:
        return "IO";
    case kKindMotion:
        return "Motion";
    default:
        return nullptr;
    }
}

// Reads the first six characters as HHMMSS: "143005" gives 14 * 3600 + 30 * 60 + 5 = 52205. Fewer
// than six characters or a non-digit gives -1. Ranges are not checked, so "250000" gives 90000,
// and callers must bound the result themselves.
int NameStartSeconds(const std::string& name)
{
    if (name.size() < 6)
        return -1;
    for (int i = 0; i < 6; ++i)
        if (name[size_t(i)] < '0' || name[size_t(i)] > '9')
            return -1;
    auto two = [&](int at) { return (name[size_t(at)] - '0') * 10 + (name[size_t(at) + 1] - '0'); };
    return two(0) * 3600 + two(2) * 60 + two(4);
}

bool IsRecordName(const std::string& name)
{
    return EndsWith(name, ".avi") || EndsWith(name, ".mp4");
}

// Tests the name alone, case included. The media tests reject the opposite mark rather than
// require their own, so a name with neither "-av" nor "-vv" passes both. The stream is the digit
// right before the extension. Other media or stream values filter nothing.
bool NamePassesFilter(const std::string& name, const ByFileFilter& filter)
{
    if (!IsRecordName(name))
        return false;
    if (filter.media == 0 && name.find("-av") != std::string::npos)
        return false;
    if (filter.media == 1 && name.find("-vv") != std::string::npos)
        return false;
    if (filter.stream == 1 && !EndsWith(name, "1.avi") && !EndsWith(name, "1.mp4"))
        return false;
    if (filter.stream == 2 && !EndsWith(name, "2.avi") && !EndsWith(name, "2.mp4"))
        return false;
    return true;
}

// Appends the matching records of one day folder to out and returns how many it added, 0 when the
// folder cannot be opened. The date comes from the arguments and the time from the name; no record
// is opened.
int FindRecFile(const std::string& folder, int year, int month, int day, const ByFileFilter& filter,
                std::list<RecFileItem>& out, const std::string& root)
{
    int fd = -1;
    const std::vector<DirEntry> entries = ListFolder(folder, &fd);
    FdCloser closer(fd);
    if (fd < 0)
        return 0;
    // One check of the folder spares a path walk per file: only links and
    // other odd entries take the full check.
    const bool folderInside = FolderInside(fd, folder, root.empty() ? folder : root);
    int taken = 0;
    for (const DirEntry& e : entries) {
        if (e.type == DT_DIR || !NamePassesFilter(e.name, filter))
            continue;
        const int sec = NameStartSeconds(e.name);
        if (sec < 0)
            continue;
        const int64_t key = TimeKey(year, month, day, sec / 3600, sec / 60 % 60, sec % 60);
        // Both bounds are included. Only the start counts: a record that begins before startKey
        // and runs past it is not listed.
        if (key < filter.startKey || key > filter.endKey)
            continue;
        struct stat st;
        // Without following links, a link is not a regular file here and falls to the full check
        // below. The second status call then follows it, so that the size is the target's.
        const bool plain = folderInside && fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode);
        if (!plain && (!UsableRecord(folder, e.name, root) || fstatat(fd, e.name.c_str(), &st, 0) != 0))
            continue;
        const uint64_t size = uint64_t(st.st_size);
        // -1 means no limit and must be tested before the cast: as an unsigned minimum it would be
        // the largest value and refuse every file.
        if (filter.minSize != -1 && size < uint64_t(filter.minSize))
            continue;
        if (filter.maxSize != -1 && size > uint64_t(filter.maxSize))
            continue;
        RecFileItem item;
        item.szPath = folder + e.name;
        if (item.szPath.size() > RecFileItem::kMaxPath) {
            // A cut path would name another file.
            QLOG(kLogError, "path too long, skipped: %s", item.szPath.c_str());
            continue;
        }
        item.szSize = std::to_string(size);
        // text as the system gives it
        WriteLog(kLogInfo, "FindRecFile: %s, nDay=%d", item.szPath.c_str(), day);
        out.push_back(std::move(item));
        ++taken;
    }
    return taken;
}

// Appends the device's records to out by day, then storage path, then kind. Returns -1 when no
// scheme holds the device, and 0 otherwise, even when nothing was found.
int SearchLocalRecFile(const DeviceInfo& device, const ByFileFilter& filter, std::list<RecFileItem>& out)
{
    // What the walk needs, copied under the lock.
    struct Job {
        std::string devFolder;
        std::vector<std::string> paths;
    };
    std::vector<Job> jobs;
    {
        qelm::CsLock lock(g_csDevList);
        for (const RecScheme* plan : g_lstRecSchemeInfo) {
            if (!plan)
                continue;
            bool matched = false;
            for (const DeviceInfo* m : plan->lstDev) {
                if (!m)
                    continue;
                // The type of the scheme's member, not of the device asked for, picks the
                // comparison: recorder channels share an address, so the channel must agree too;
                // other devices go by name.
                const bool same = m->DevType == kDevTypeNvr
                                      ? std::strcmp(m->IPAddr, device.IPAddr) == 0 &&
                                            m->CurNVRChannel == device.CurNVRChannel
                                      : std::strcmp(m->DevName, device.DevName) == 0;
                if (!same)
                    continue;
                matched = true;
                jobs.push_back({RecDeviceFolderName(*m), StoragePaths(*plan)});
                // A video server may match several members of the scheme, each with a folder of
                // its own, so the loop goes on for it. For other types the first match is enough.
                if (m->DevType != kDevTypeVideoServer)
                    break;
            }
            // The first scheme with a match ends the search; later schemes holding the same device
            // are not read.
            if (matched)
                break;
        }
    }
    if (jobs.empty())
        return -1;

    const int fromDate = int(filter.startKey / 1000000), toDate = int(filter.endKey / 1000000);
    std::vector<int> kinds;
    if (filter.kind == kKindAll)
        kinds = {kKindSchedule, kKindIO, kKindMotion};
    else if (KindFolder(filter.kind))
        kinds = {filter.kind};

    for (const Job& job : jobs) {
        // Days ascending, then storage path, then kind: the days that exist
        // under each (path, kind), merged by date.
        std::map<int, std::vector<std::pair<size_t, int>>> days;
        for (size_t p = 0; p < job.paths.size(); ++p)
            for (int kind : kinds)
                for (int date : ExistingDays(KindBase(job.paths[p].c_str(), job.devFolder, KindFolder(kind)),
                                             fromDate, toDate))
                    days[date].push_back({p, kind});
        // The map yields dates in ascending order. Within a date, the pairs sort by path index
        // first and kind second.
        for (auto& [date, where] : days) {
            std::sort(where.begin(), where.end());
            const int y = date / 10000, m = date / 100 % 100, d = date % 100;
            for (const auto& [p, kind] : where)
                FindRecFile(DayFolder(job.paths[p].c_str(), job.devFolder, KindFolder(kind), y, m, d), y, m, d,
                            filter, out, qelm::ResolveDrivePath(job.paths[p]));
        }
    }
    return 0;
}

// A file that cannot be opened, or a negative length, gives 0. ScanDayFolder then still lists the
// record but marks no minutes for it.
int GetAviFileSeconds(const std::string& path)
{
    CReadAviFile reader;
    if (!reader.Open(path.c_str()))
        return 0;
    const int seconds = reader.GetAllTime();
    reader.Close();
    return std::max(seconds, 0);
}

int GetMp4FileSeconds(const std::string& path)
{
    CMP4Writer reader;
    VideoParam video{};
    AudioParam audio{};
    // OpenRead reports success as 0, unlike the AVI reader's Open, which returns true.
    if (reader.OpenRead(path.c_str(), &video, &audio) != 0)
        return 0;
    const int seconds = reader.GetAllTime();
    reader.CloseFile();
    return std::max(seconds, 0);
}

// Writes letter over each minute that a record of the folder covers and merges the records into
// the map's file list. Letters from earlier calls are overwritten, so the order of calls decides
// what a shared minute shows.
void ScanDayFolder(const std::string& folder, RecDayMap* map, char letter, const std::string& root,
                   const std::atomic<bool>* stop)
{
    if (folder.empty() || !map)
        return;
    int fd = -1;
    const std::vector<DirEntry> entries = ListFolder(folder, &fd);
    FdCloser closer(fd);
    if (fd < 0)
        return;
    // The folder is checked once; then an entry that is a plain regular file
    // costs one status call, and only links get the full check.
    if (!root.empty() && !qelm::IsInsideRoot(folder, root)) {
        QLOG(kLogError, "Record search: %s skipped: leads out of %s", folder.c_str(), root.c_str());
        return;
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        hook = g_dayScanHook;
    }
    std::list<RecDayFile> found; // in name order, as the entries are
    for (const DirEntry& e : entries) {
        // Asked before each entry, since reading a length opens the file. The records found so far
        // are still merged below. Relaxed order is enough, as only the flag's own value is read.
        if (stop && stop->load(std::memory_order_relaxed))
            break;
        if (e.type == DT_DIR || !IsRecordName(e.name))
            continue;
        const int startSec = NameStartSeconds(e.name);
        if (startSec < 0)
            continue;
        // Minute of the day: 52205 seconds gives 14 * 60 + 30 = 870.
        const int m = startSec / 3600 * 60 + startSec / 60 % 60;
        if (m >= kDayMinutes)
            continue;
        struct stat st {};
        if (fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            QLOG(kLogError, "Record search: %s%s skipped: %s", folder.c_str(), e.name.c_str(), std::strerror(errno));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // The second status call follows the link, as the test for an empty file below needs
            // the target's size.
            if (!UsableRecord(folder, e.name, root) || fstatat(fd, e.name.c_str(), &st, 0) != 0)
                continue;
        } else if (!S_ISREG(st.st_mode)) {
            QLOG(kLogError, "Record search: %s%s skipped: not a regular file", folder.c_str(), e.name.c_str());
            continue;
        }
        const std::string path = folder + e.name;
        if (hook)
            hook(path);
        // An empty file has no length to read.
        const int d = st.st_size == 0                ? 0
                      : EndsWith(e.name, ".avi") ? GetAviFileSeconds(path)
                                                 : GetMp4FileSeconds(path);
        // A started minute counts whole: 60 seconds take 1 minute, 61 take 2, and 0 take none.
        int k = d / 60 + (d % 60 > 0 ? 1 : 0);
        // Keeps the marks inside the day: a start at minute 1438 with k = 5 is cut to 2, for
        // minutes 1438 and 1439. The part after midnight is not marked.
        if (m + k > kDayMinutes - 1)
            k = kDayMinutes - m;
        for (int i = m; i < m + k; ++i)
            map->szMinuteMap[i] = letter;

        RecDayFile file;
        file.strPath = path;
        file.nDuration = d;
        file.nStartSec = startSec;
        found.push_back(std::move(file));
    }
    // One merge by name keeps the whole list in name order (a file of this
    // folder after one of the same name found before).
    map->lstFile.merge(found, [](const RecDayFile& a, const RecDayFile& b) {
        // Compares names without their folders, so records from different folders mix by start
        // time. A list merge needs both sides sorted by this same order, and strcmp ranks bytes as
        // ListFolder's sort does.
        return std::strcmp(BaseName(a.strPath), BaseName(b.strPath)) < 0;
    });
}

// Scans the folders of the map's day for every scheme member that matches its device, and returns
// 1 whether or not anything was found.
int SearchLocalRecByDate(RecDayMap& map, const std::atomic<bool>* stop)
{
    struct Job {
        std::string folder;
        char letter;
        std::string root; // the storage path
    };
    std::vector<Job> jobs;
    {
        qelm::CsLock lock(g_csDevList);
        // Runs under the device list lock and copies all texts into jobs, so that nothing points
        // into the lists once the lock is gone.
        auto scanPlan = [&](const RecScheme& plan, const DeviceInfo& m) {
            const std::string devFolder = RecDeviceFolderName(m);
            for (const std::string& sp : StoragePaths(plan)) {
                static const struct {
                    const char* kind;
                    // The order counts: within one storage path the alarm kinds are scanned after
                    // the schedule, so their letter replaces the plan letter on shared minutes.
                    char letter;
                } kKinds[] = {{"Schedule", kMapPlan}, {"IO", kMapAlarm}, {"Motion", kMapAlarm}};
                for (const auto& k : kKinds)
                    jobs.push_back({DayFolder(sp.c_str(), devFolder, k.kind, map.wYear, map.wMonth, map.byDay),
                                    k.letter, qelm::ResolveDrivePath(sp)});
            }
        };
        for (const RecScheme* plan : g_lstRecSchemeInfo) {
            if (!plan)
                continue;
            for (const DeviceInfo* m : plan->lstDev) {
                if (!m)
                    continue;
                // An empty serial number or address never matches; otherwise two devices that both
                // lack one would be taken for the same.
                const bool bySn = m->DevSN[0] && SameText(m->DevSN, sizeof m->DevSN, map.szDevSN, sizeof map.szDevSN);
                const bool byIp = m->IPAddr[0] && SameText(m->IPAddr, sizeof m->IPAddr, map.szKey, sizeof map.szKey);
                if (!bySn && !byIp)
                    continue;
                // A camera is taken without a look at the channel and ends this scheme's loop; the
                // following schemes are still searched.
                if (m->DevType == kDevTypeCamera) {
                    scanPlan(*plan, *m);
                    break;
                }
                const size_t len = strnlen(m->DevName, sizeof m->DevName);
                const char last = len ? m->DevName[len - 1] : 0;
                // The channel is the last character of the device name: a name ending in 3 gives
                // 3, and one that is empty or ends in no digit gives 0.
                const int channel = last >= '0' && last <= '9' ? last - '0' : 0;
                if (channel == map.nChannel)
                    scanPlan(*plan, *m);
            }
        }
    }
    // The lock is released by now, so slow file reads do not hold up other users of the device
    // list.
    for (const Job& job : jobs)
        ScanDayFolder(job.folder, &map, job.letter, job.root, stop);
    return 1;
}

// The hook receives the path of each record just before its length is read. An empty function
// removes it. A folder scan that has already taken its copy keeps calling the old one.
void SetDayScanHook(std::function<void(const std::string& path)> hook)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_dayScanHook = std::move(hook);
}

} // namespace recsearch
