// Fuzzes the TV wall's file loader through real files: no crash; the wall
// size always lays out; no more monitors than the bound; the cells of any
// loaded size and any page size stay inside the page.
#include "core/config_store.h"
#include "fuzz_config_dir.h"
#include "liveview/tvwall/tvwall_model.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string g_config;

void Setup()
{
    g_config = fuzzdir::MakeConfigDir("tvwall");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    if (size > 65536)
        return 0;
    const std::string path = ConfigFilePath("TVWall.xml");
    std::filesystem::remove_all(g_config);
    mkdir(g_config.c_str(), 0755);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));
    TVWallFile file;
    ReadTVWallFile(path, file, [](const std::string& name) { return TVWallDevRef{name, {}}; });
    if (file.rows < kTVWallMinSize || file.rows > kTVWallMaxSize || file.cols < kTVWallMinSize ||
        file.cols > kTVWallMaxSize || file.monitors.size() > qelm::cfg::kMaxRecords)
        std::abort();
    const int w = size > 0 ? data[0] * 8 : 640, h = size > 1 ? data[1] * 8 : 480;
    for (const TVWallCell& c : BuildTVWallCells(file.rows, file.cols, w, h))
        if (c.ptBx < 0 || c.ptBy < 0 || c.ptEx > w || c.ptEy > h || c.ptBx > c.ptEx || c.ptBy > c.ptEy)
            std::abort();
    return 0;
}
