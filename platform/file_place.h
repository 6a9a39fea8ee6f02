// Whether a file open for writing is still where it was made. A record file
// removed, alone or with a folder above it, or moved away, takes everything
// written to it afterwards out of everyone's reach, and no write fails to
// tell. Header only and free of Qt, for mp4/ and the AVI writer.
#pragma once

#include <sys/stat.h>

namespace qelm {

// True while path names the file open at fd and that file still has a name.
// One fstat and one stat, no walk of folders: cheap enough to ask every
// second of every recording. A descriptor that is not open tells nothing
// (true).
inline bool FileStillNamed(int fd, const char* path)
{
    struct stat open {};
    if (fd < 0 || !path || ::fstat(fd, &open) != 0)
        return true;
    if (open.st_nlink == 0)
        return false;
    struct stat named {};
    return ::stat(path, &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

} // namespace qelm
