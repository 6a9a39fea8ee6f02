// Benchmark: the day search over one day folder of 100,000 entries named like
// recordings (empty files, as a crafted or broken folder holds them), beside
// `find <folder> -printf '%s\n'` over the same folder, warm cache. Prints
// both times and their ratio.
//   day_folder_bench [folder] [entries] [runs]
// The folder is made once and kept (default /tmp/qelm2-dayfolder-bench).
#include "core/recinfo.h"
#include "playback/local_rec_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double Best(int runs, F f)
{
    f(); // warm the cache
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

bool MakeFolder(const std::string& folder, int entries)
{
    fs::create_directories(folder);
    for (int i = 0; i < entries; ++i) {
        const int sec = i % 86400, stream = 1 + i / 86400;
        char name[64];
        std::snprintf(name, sizeof name, "%02d%02d%02d-vv-%d.mp4", sec / 3600, sec / 60 % 60, sec % 60, stream);
        const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder = argc > 1 ? argv[1] : "/tmp/qelm2-dayfolder-bench";
    const int entries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (folder.back() != '/')
        folder += '/';
    const std::string mark = folder + ".made-" + std::to_string(entries);
    if (!fs::exists(mark)) {
        fs::remove_all(folder);
        if (!MakeFolder(folder, entries)) {
            std::fprintf(stderr, "could not make %s\n", folder.c_str());
            return 1;
        }
        std::fclose(std::fopen(mark.c_str(), "w"));
    }

    size_t files = 0;
    const double scan = Best(runs, [&] {
        RecDayMap map;
        recsearch::ScanDayFolder(folder, &map, kMapPlan, folder);
        files = map.lstFile.size();
    });
    const std::string cmd = "find '" + folder + "' -printf '%s\\n' > /dev/null";
    const double find = Best(runs, [&] {
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "find failed\n");
    });
    std::printf("day search: %zu files listed from %d entries in %.3f s\n", files, entries, scan);
    std::printf("find -printf '%%s\\n': %.3f s; day search / find = %.2f\n", find, scan / find);
    return 0;
}
