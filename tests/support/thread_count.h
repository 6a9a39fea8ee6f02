// The threads this process runs now: what tests of "a few workers, not one
// per device" count.
#pragma once

#include <dirent.h>

namespace qelmtest {

inline int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

} // namespace qelmtest
