// The electronic map's two files: "MapData/MapInfo.dll" (maps) and
// "MapData/MapDevInfo.dll" (device placements), plain sequences of fixed
// records with no header. Texts are GB18030 on disk and UTF-8 in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// On-disk records, little-endian, zero-filled.
#pragma pack(push, 1)
struct _MAP_INFO {
    int32_t kind;          // 0 top-level map, 1 sub-map
    char name[1024];
    char image[1024];      // full path of the picture
    char parent[1024];     // empty for a top-level map
    int32_t x;             // hot spot on the parent map
    int32_t y;
};
struct _MAP_DEV_INFO {
    char map[1024];
    char DevName[256];
    int32_t alarm;         // blink phase at the last save
    int32_t x;
    int32_t y;
};
#pragma pack(pop)
static_assert(sizeof(_MAP_INFO) == 3084);
static_assert(offsetof(_MAP_INFO, name) == 4 && offsetof(_MAP_INFO, image) == 1028);
static_assert(offsetof(_MAP_INFO, parent) == 2052 && offsetof(_MAP_INFO, x) == 3076 && offsetof(_MAP_INFO, y) == 3080);
static_assert(sizeof(_MAP_DEV_INFO) == 1292);
static_assert(offsetof(_MAP_DEV_INFO, DevName) == 1024 && offsetof(_MAP_DEV_INFO, alarm) == 1280);
static_assert(offsetof(_MAP_DEV_INFO, x) == 1284 && offsetof(_MAP_DEV_INFO, y) == 1288);

// In memory.
struct MapInfo {
    int32_t kind = 0;
    std::string name;
    std::string image;
    std::string parent;
    int32_t x = 0;
    int32_t y = 0;
};
struct MapDevInfo {
    std::string map;
    std::string DevName;
    int32_t alarm = 0;
    int32_t x = 0;
    int32_t y = 0;
};

namespace mapfile {

constexpr const char* kMapInfoFile = "MapInfo.dll";
constexpr const char* kMapDevInfoFile = "MapDevInfo.dll";
// Records read from one file at most; the rest are refused with a log line.
constexpr std::size_t kMaxRecords = 65536;

// Whole records of the bytes (a short tail is ignored), at most kMaxRecords.
std::vector<MapInfo> ParseMaps(std::string_view bytes);
std::vector<MapDevInfo> ParsePlacements(std::string_view bytes);
std::string PackMaps(const std::vector<MapInfo>& maps);
std::string PackPlacements(const std::vector<MapDevInfo>& placements);

// A map naming itself or an ancestor as parent becomes a top-level map, so
// every parent chain ends. Returns the number of maps changed.
int BreakParentLoops(std::vector<MapInfo>& maps);

// folder ends with '/'. Missing files give empty lists.
void Load(const std::string& folder, std::vector<MapInfo>& maps, std::vector<MapDevInfo>& placements);
// Creates the folder when missing; each file written to a temporary file
// beside it and renamed. False when either file could not be written.
bool Save(const std::string& folder, const std::vector<MapInfo>& maps, const std::vector<MapDevInfo>& placements);

} // namespace mapfile
