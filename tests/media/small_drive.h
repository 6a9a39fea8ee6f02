// Drives a test can spoil. A drive of its own that a test can fill: a small
// tmpfs mounted for the test's life. A folder turned read-only as a storage
// remounted read-only turns. Mounting needs the right to; without it
// `mounted` is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mp4test {

struct SmallDrive {
    std::string path;
    bool mounted = false;
    explicit SmallDrive(std::string p, const char* size = "size=8m") : path(std::move(p))
    {
        std::filesystem::create_directories(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallDrive()
    {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDrive(const SmallDrive&) = delete;
    SmallDrive& operator=(const SmallDrive&) = delete;

    // Writes file until the drive is full, to the last byte.
    static void Fill(const std::string& file)
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return;
        std::vector<char> block(65536, 'x');
        for (size_t size : {size_t(65536), size_t(4096), size_t(1)})
            while (::write(fd, block.data(), size) > 0) {
            }
        ::close(fd);
    }
};

// A folder read-only from now on, for the object's life (or until Lift): a
// read-only bind mount of the folder over itself. New files and renames
// below it fail with EROFS, whoever asks; a file already open for writing
// stays writable (it was opened through the mount beneath), as when a
// storage is remounted read-only under a recording. Root ignores permission
// bits, so a chmod cannot stand in for this.
struct ReadOnlyOver {
    std::string path;
    bool mounted = false;
    explicit ReadOnlyOver(std::string p) : path(std::move(p))
    {
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return;
        mounted = ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        if (!mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    ~ReadOnlyOver() { Lift(); }
    ReadOnlyOver(const ReadOnlyOver&) = delete;
    ReadOnlyOver& operator=(const ReadOnlyOver&) = delete;

    // The folder takes files again.
    void Lift()
    {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
        mounted = false;
    }
};

} // namespace mp4test
