// Fuzzes the map and placement file loaders: no crash; every text read stays
// within its field; what is read saves to whole records and reads back the
// same; after loop breaking every parent chain ends.
#include "alarms/map/map_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<MapInfo> maps = mapfile::ParseMaps(bytes);
    if (maps.size() != size / sizeof(_MAP_INFO))
        std::abort();
    for (const MapInfo& m : maps)
        if (m.name.size() > 4 * 1024 || m.image.size() > 4 * 1024 || m.parent.size() > 4 * 1024)
            std::abort();
    mapfile::BreakParentLoops(maps);
    std::map<std::string, const MapInfo*> byName;
    for (const MapInfo& m : maps)
        byName.emplace(m.name, &m);
    for (const MapInfo& m : maps) {
        const MapInfo* cur = &m;
        for (std::size_t steps = 0; cur && !cur->parent.empty(); ++steps) {
            if (steps > maps.size())
                std::abort(); // a loop survived
            auto it = byName.find(cur->parent);
            cur = it == byName.end() ? nullptr : it->second;
        }
    }
    const std::string packed = mapfile::PackMaps(maps);
    if (packed.size() != maps.size() * sizeof(_MAP_INFO))
        std::abort();
    const std::vector<MapInfo> again = mapfile::ParseMaps(packed);
    if (mapfile::PackMaps(again) != packed)
        std::abort();

    const std::vector<MapDevInfo> devs = mapfile::ParsePlacements(bytes);
    if (devs.size() != size / sizeof(_MAP_DEV_INFO))
        std::abort();
    const std::string packedDevs = mapfile::PackPlacements(devs);
    if (mapfile::PackPlacements(mapfile::ParsePlacements(packedDevs)) != packedDevs)
        std::abort();
    return 0;
}
