// Paths, drive letters and drives on this platform (see paths.h).
#include "platform/paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qelm {

namespace {

constexpr std::size_t kMaxDrives = 8;

std::string WithSlash(std::string dir)
{
    dir = NormalizePath(std::move(dir));
    if (dir.empty() || dir.back() != '/')
        dir.push_back('/');
    return dir;
}

std::string ComputeProgramDir()
{
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return "./";
    buf.resize(static_cast<std::size_t>(n));
    std::size_t slash = buf.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return buf.substr(0, slash + 1);
}

// Undoes the escapes the kernel writes in /proc/self/mounts fields: space,
// tab, line feed and the backslash itself. Anything else stays as written.
std::string UnescapeMountField(const std::string& s)
{
    static const struct {
        const char* escape;
        char c;
    } kEscapes[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool decoded = false;
        for (const auto& e : kEscapes) {
            if (s.compare(i, 4, e.escape) == 0) {
                out.push_back(e.c);
                i += 3;
                decoded = true;
                break;
            }
        }
        if (!decoded)
            out.push_back(s[i]);
    }
    return out;
}

// A mount point as a drive folder: its name kept as it is (a backslash in
// it is part of the name), with one trailing '/'.
std::string MountFolder(std::string dir)
{
    if (dir.empty() || dir.back() != '/')
        dir.push_back('/');
    return dir;
}

// Where the leading part of an absolute path that names an existing file or
// folder with a backslash in its name ends (a mount point "/mnt/H\"), so
// that part keeps its backslashes; 0 when there is none. The longest such
// prefix ending at a separator wins.
std::size_t LiteralPrefixEnd(const std::string& path)
{
    const std::size_t firstBackslash = path.find('\\');
    if (path.empty() || path[0] != '/' || firstBackslash == std::string::npos)
        return 0;
    for (std::size_t end = path.size(); end > firstBackslash; --end) {
        if (end < path.size() && path[end] != '/' && path[end] != '\\')
            continue;
        const std::string prefix = path.substr(0, end);
        struct stat st;
        if (::stat(prefix.c_str(), &st) == 0)
            return end;
    }
    return 0;
}

bool IsPseudoFs(const std::string& type)
{
    static const char* const kSkip[] = {
        "proc", "sysfs", "tmpfs", "devtmpfs", "overlay", "devpts", "mqueue", "debugfs",
        "tracefs", "securityfs", "pstore", "bpf", "autofs", "fusectl", "configfs",
        "hugetlbfs", "squashfs", "nsfs", "ramfs", "binfmt_misc", "efivarfs",
        "rpc_pipefs", "selinuxfs", "nfsd",
    };
    if (type.rfind("cgroup", 0) == 0)
        return true;
    for (const char* s : kSkip) {
        if (type == s)
            return true;
    }
    return false;
}

bool HasOption(const std::string& options, const char* opt)
{
    std::stringstream ss(options);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item == opt)
            return true;
    }
    return false;
}

struct MountEntry {
    std::string mountPoint; // unescaped, without a trailing '/' except for "/"
    std::string type;
    std::string options;
};

std::vector<MountEntry> ReadMounts(std::istream& in)
{
    std::vector<MountEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        MountEntry e;
        if (!(fields >> device >> e.mountPoint >> e.type >> e.options))
            continue;
        e.mountPoint = UnescapeMountField(e.mountPoint);
        while (e.mountPoint.size() > 1 && e.mountPoint.back() == '/')
            e.mountPoint.pop_back();
        out.push_back(std::move(e));
    }
    return out;
}

// True when mount point m holds path p (both absolute, m without trailing '/').
bool MountHolds(const std::string& m, const std::string& p)
{
    if (m == "/")
        return !p.empty() && p[0] == '/';
    return p.compare(0, m.size(), m) == 0 && (p.size() == m.size() || p[m.size()] == '/');
}

bool IsWritableFolder(const std::string& dir)
{
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0;
}

// The path itself when it exists, else its nearest existing ancestor.
std::string NearestExisting(const std::string& path)
{
    std::string p = ResolveDrivePath(path);
    if (p.empty())
        p = ".";
    struct stat st;
    while (stat(p.c_str(), &st) != 0) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        std::size_t slash = p.rfind('/');
        if (slash == std::string::npos)
            return ".";
        p.resize(slash == 0 ? 1 : slash);
    }
    return p;
}

// Per entry of a mount table: whether it is a drive of its own, or one
// whose device another entry (or the data folder) stands for.
struct MountDrives {
    std::vector<bool> standsForData; // the root's or the data folder's mount
    std::vector<bool> candidate;     // real, writable folder of its own
    std::vector<std::optional<std::uint64_t>> device;
};

// Which entries are candidates, and the one kept of each device: the
// shortest mount point, the first of equals.
std::map<std::uint64_t, std::size_t> NearestPerDevice(const std::vector<MountEntry>& entries, MountDrives& m,
                                                       const DeviceOfFn& deviceOf)
{
    std::map<std::uint64_t, std::size_t> nearest;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MountEntry& e = entries[i];
        if (m.standsForData[i] || IsPseudoFs(e.type) || HasOption(e.options, "ro"))
            continue;
        // Containers bind-mount single files (/etc/hosts); a drive is a folder.
        if (!IsWritableFolder(e.mountPoint))
            continue;
        m.candidate[i] = true;
        m.device[i] = deviceOf(e.mountPoint);
        if (!m.device[i])
            continue;
        auto [it, first] = nearest.emplace(*m.device[i], i);
        if (!first && e.mountPoint.size() < entries[it->second].mountPoint.size())
            it->second = i;
    }
    return nearest;
}

} // namespace

std::optional<std::uint64_t> DeviceOf(const std::string& path)
{
    struct stat st;
    if (stat(NearestExisting(path).c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

std::vector<std::string> DrivesFromMounts(std::istream& mounts, const std::string& dataDir, const DeviceOfFn& deviceOf)
{
    const std::vector<MountEntry> entries = ReadMounts(mounts);
    const DeviceOfFn device = deviceOf ? deviceOf : DeviceOfFn(DeviceOf);

    // The data folder stands in for the root filesystem and for the
    // filesystem that holds it, so recordings never land at "/" and a user
    // with one partition still has a drive he may write to.
    const std::string data = WithSlash(dataDir);
    const std::string dataExisting = NearestExisting(data);
    char resolved[PATH_MAX];
    const std::string dataReal = realpath(dataExisting.c_str(), resolved) ? resolved : dataExisting;
    std::size_t holder = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (MountHolds(entries[i].mountPoint, dataReal) &&
            (holder == entries.size() || entries[i].mountPoint.size() >= entries[holder].mountPoint.size()))
            holder = i;
    }
    const bool dataWritable = IsWritableFolder(dataExisting) &&
                              !(holder < entries.size() && HasOption(entries[holder].options, "ro"));

    MountDrives m{std::vector<bool>(entries.size()), std::vector<bool>(entries.size()),
                  std::vector<std::optional<std::uint64_t>>(entries.size())};
    std::set<std::uint64_t> dataDevices;
    if (auto d = device(dataExisting))
        dataDevices.insert(*d);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MountEntry& e = entries[i];
        m.standsForData[i] = e.mountPoint == "/" || i == holder ||
                             (holder < entries.size() && e.mountPoint == entries[holder].mountPoint);
        if (m.standsForData[i])
            if (auto d = device(e.mountPoint))
                dataDevices.insert(*d);
    }
    const std::map<std::uint64_t, std::size_t> nearest = NearestPerDevice(entries, m, device);

    std::vector<std::string> drives;
    auto add = [&drives](std::string dir) {
        if (drives.size() < kMaxDrives && std::find(drives.begin(), drives.end(), dir) == drives.end())
            drives.push_back(std::move(dir));
    };
    bool dataPlaced = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::optional<std::uint64_t>& d = m.device[i];
        if (m.standsForData[i] || (m.candidate[i] && d && dataDevices.count(*d))) {
            if (!dataPlaced && dataWritable)
                add(data);
            dataPlaced = true;
        } else if (m.candidate[i] && (!d || nearest.at(*d) == i)) {
            add(MountFolder(entries[i].mountPoint));
        }
    }
    if (!dataPlaced && dataWritable)
        drives.insert(drives.begin(), data);
    if (drives.size() > kMaxDrives)
        drives.resize(kMaxDrives);
    return drives;
}

const std::string& ProgramDir()
{
    static const std::string dir = ComputeProgramDir();
    return dir;
}

std::string DataDir()
{
    const char* env = std::getenv("QELM2_DATA");
    if (env && *env)
        return WithSlash(env);
    return ProgramDir();
}

std::string NormalizePath(std::string path)
{
    const std::size_t literal = LiteralPrefixEnd(path);
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\\' && i >= literal)
            c = '/';
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    return out;
}

std::string MakePath(const char* fmt, ...)
{
    if (!fmt)
        return std::string();
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return NormalizePath(std::move(out));
}

std::string ResolveDrivePath(std::string path)
{
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        std::size_t start = 2;
        while (start < path.size() && (path[start] == '\\' || path[start] == '/'))
            ++start;
        return NormalizePath(DataDir() + path.substr(start));
    }
    return NormalizePath(std::move(path));
}

std::vector<std::string> DriveList()
{
    const char* env = std::getenv("QELM2_DRIVES");
    if (!env || !*env) {
        std::ifstream mounts("/proc/self/mounts");
        return DrivesFromMounts(mounts, DataDir());
    }
    std::vector<std::string> drives;
    std::stringstream ss(env);
    std::string item;
    while (drives.size() < kMaxDrives && std::getline(ss, item, ':')) {
        if (!item.empty())
            drives.push_back(WithSlash(item));
    }
    return drives;
}

std::optional<DiskSpace> FreeSpace(const std::string& path)
{
    struct statvfs vfs;
    if (statvfs(NearestExisting(path).c_str(), &vfs) != 0)
        return std::nullopt;
    DiskSpace space;
    space.available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    space.total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return space;
}

bool SameDrive(const std::string& a, const std::string& b)
{
    const std::optional<std::uint64_t> da = DeviceOf(a), db = DeviceOf(b);
    return da && db && *da == *db;
}

} // namespace qelm
