// A fuzz target's own data folder: a fresh temporary folder (in memory where
// /dev/shm is writable) that is the program's data folder, with its Config
// folder as the configuration folder; removed when the target exits.
#pragma once

#include "core/config_store.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzdir {

// The Config folder, with its trailing slash. tag names the target in the folder's name.
inline std::string MakeConfigDir(const char* tag)
{
    static std::string base;
    const char* root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(root) + "/qelm2-fuzz-" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    base = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    });
    setenv("QELM2_DATA", tmpl.c_str(), 1); // the log folder, when a file opens the log
    const std::string config = tmpl + "/Config/";
    mkdir(config.c_str(), 0755);
    SetConfigDir(config);
    return config;
}

} // namespace fuzzdir
