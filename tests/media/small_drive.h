// A drive of its own that a test can fill: a small tmpfs mounted for the
// test's life. Mounting needs the right to; without it `mounted` is false
// and the test skips.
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

} // namespace mp4test
