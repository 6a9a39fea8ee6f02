// Paths: the program and data folders, the system's "\"-separated paths and
// drive letters, and the mounted filesystems that stand in for drives.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qelm {

// Folder of the executable, with a trailing '/'. Computed once.
const std::string& ProgramDir();

// $QELM2_DATA (with a trailing '/') when set, else ProgramDir(). Read each call.
std::string DataDir();

// '\' becomes '/', runs of separators fold into one; case is kept. The one
// exception: the leading part of an absolute path that names an existing file
// or folder with a backslash in its name (a mount point "/mnt/H\" from the
// mount table) keeps its backslashes: "/mnt/H\" + "\Record" is "/mnt/H\/Record",
// not a folder "/mnt/H/Record" on the parent filesystem.
std::string NormalizePath(std::string path);

// printf-style formatting, then NormalizePath.
std::string MakePath(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "D:\Record\x" (any drive letter, either separator) -> DataDir() + "Record/x";
// any other path is only normalized.
std::string ResolveDrivePath(std::string path);

// The folders that play the drives D: to K: (each with a trailing '/'):
// $QELM2_DRIVES (':'-separated) when set, else DrivesFromMounts of
// /proc/self/mounts and DataDir(). At most eight either way.
std::vector<std::string> DriveList();

// The device number (st_dev) of the filesystem holding path, or of its
// nearest existing ancestor; nullopt when not even that can be found.
std::optional<std::uint64_t> DeviceOf(const std::string& path);
using DeviceOfFn = std::function<std::optional<std::uint64_t>(const std::string& path)>;

// The drives of a mount table (the format of /proc/self/mounts), in mount
// order: the root filesystem's drive, and that of the filesystem holding the
// data folder, is the data folder itself; every other mounted, writable, real
// filesystem is its mount point. A filesystem mounted more than once (bind
// mounts) is one drive: the mount of it nearest the root (the shortest mount
// point, the first of equals), or the data folder when it is the root's or
// the data folder's filesystem. Folders that cannot be written are left out.
// Mount points keep their names: the kernel's escapes (\040 \011 \012 \134)
// become their characters, and a backslash never becomes a separator.
// deviceOf tells which filesystem a folder is on (DeviceOf when empty).
std::vector<std::string> DrivesFromMounts(std::istream& mounts, const std::string& dataDir,
                                          const DeviceOfFn& deviceOf = {});

struct DiskSpace {
    std::uint64_t available = 0; // bytes an unprivileged user may still write
    std::uint64_t total = 0;
};

// Space of the filesystem holding path (or its nearest existing ancestor, so
// a folder not yet created reports the drive it will be on).
std::optional<DiskSpace> FreeSpace(const std::string& path);

// True when both paths (or their nearest existing ancestors) are on one filesystem.
bool SameDrive(const std::string& a, const std::string& b);

} // namespace qelm
