/*
 * Turns the lists of maps and device placements into fixed-size binary records and back, and reads
 * and writes the two files that hold them. Loading runs file bytes through the parse functions,
 * then repairs the parent links so that walks up the map tree end. Saving packs both lists in
 * memory first and hands each finished byte string to an atomic write. No state is kept between
 * calls, and list order is preserved in both directions.
 */
#include "alarms/map/map_files.h"

#include "core/config_store.h"
#include "core/log.h"
#include "platform/byte_order.h"
#include "platform/text.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace mapfile {
namespace {

// Takes a plain char pointer, so a field may sit at any address in the buffer; the unsigned round
// trip keeps the bits of negative coordinates.
int32_t ReadI32(const char* p) { return int32_t(qelm::LoadLE32(p)); }
void WriteI32(char* p, int32_t v) { qelm::StoreLE32(p, uint32_t(v)); }

// Integer division drops a partial last record: 6200 bytes of 3084-byte records give 2, and the
// remaining 32 bytes are ignored. The cap also bounds what the callers reserve.
std::size_t RecordCount(std::string_view bytes, std::size_t size, const char* file)
{
    std::size_t n = bytes.size() / size;
    if (n > kMaxRecords) {
        QLOG(kLogCritical, "%s holds %zu records, only the first %zu are read.", file, n, kMaxRecords);
        n = kMaxRecords;
    }
    return n;
}

// An unreadable file and an empty one both give an empty string, which the parsers turn into an
// empty list. The limit is based on the larger record, 3084 * 65536 + 1 = 202113025 bytes, and
// serves both files.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // Never more than the records we would read, and memory for what the
    // file holds only: a buffer for the whole limit (hundreds of MB, zeroed)
    // held the main window up at every log-in.
    const std::size_t limit = std::max(sizeof(_MAP_INFO), sizeof(_MAP_DEV_INFO)) * kMaxRecords + 1;
    constexpr std::size_t kChunk = 64 * 1024;
    std::string data;
    std::vector<char> chunk(kChunk);
    while (data.size() < limit) {
        in.read(chunk.data(), std::streamsize(std::min(kChunk, limit - data.size())));
        const std::streamsize got = in.gcount();
        // Needed when the size is an exact multiple of the chunk: a 65536-byte file fills the
        // first read without reaching the end, and the second read returns 0.
        if (got <= 0)
            break;
        data.append(chunk.data(), std::size_t(got));
        // A short last read puts the stream in a failed state, so this test must come after the
        // append or the tail of the file would be lost.
        if (!in)
            break;
    }
    return data;
}

} // namespace

std::vector<MapInfo> ParseMaps(std::string_view bytes)
{
    std::vector<MapInfo> out;
    const std::size_t n = RecordCount(bytes, sizeof(_MAP_INFO), kMapInfoFile);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char* r = bytes.data() + i * sizeof(_MAP_INFO);
        MapInfo m;
        // Fields are read by offset, not by casting to the struct, which keeps the code
        // independent of the machine's byte order and alignment.
        m.kind = ReadI32(r + offsetof(_MAP_INFO, kind));
        m.name = qelm::ReadGbField(r + offsetof(_MAP_INFO, name), 1024);
        m.image = qelm::ReadGbField(r + offsetof(_MAP_INFO, image), 1024);
        m.parent = qelm::ReadGbField(r + offsetof(_MAP_INFO, parent), 1024);
        m.x = ReadI32(r + offsetof(_MAP_INFO, x));
        m.y = ReadI32(r + offsetof(_MAP_INFO, y));
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<MapDevInfo> ParsePlacements(std::string_view bytes)
{
    std::vector<MapDevInfo> out;
    const std::size_t n = RecordCount(bytes, sizeof(_MAP_DEV_INFO), kMapDevInfoFile);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char* r = bytes.data() + i * sizeof(_MAP_DEV_INFO);
        MapDevInfo d;
        d.map = qelm::ReadGbField(r + offsetof(_MAP_DEV_INFO, map), 1024);
        // The device name field is 256 bytes wide, not 1024; a larger width here would run into
        // the alarm and coordinate fields.
        d.DevName = qelm::ReadGbField(r + offsetof(_MAP_DEV_INFO, DevName), 256);
        d.alarm = ReadI32(r + offsetof(_MAP_DEV_INFO, alarm));
        d.x = ReadI32(r + offsetof(_MAP_DEV_INFO, x));
        d.y = ReadI32(r + offsetof(_MAP_DEV_INFO, y));
        out.push_back(std::move(d));
    }
    return out;
}

std::string PackMaps(const std::vector<MapInfo>& maps)
{
    // The buffer starts zeroed and has its final size, so each record can be written in place at i
    // * 3084.
    std::string out(maps.size() * sizeof(_MAP_INFO), '\0');
    for (std::size_t i = 0; i < maps.size(); ++i) {
        char* r = out.data() + i * sizeof(_MAP_INFO);
        const MapInfo& m = maps[i];
        WriteI32(r + offsetof(_MAP_INFO, kind), m.kind);
        qelm::CopyToGbField(r + offsetof(_MAP_INFO, name), 1024, m.name);
        qelm::CopyToGbField(r + offsetof(_MAP_INFO, image), 1024, m.image);
        qelm::CopyToGbField(r + offsetof(_MAP_INFO, parent), 1024, m.parent);
        WriteI32(r + offsetof(_MAP_INFO, x), m.x);
        WriteI32(r + offsetof(_MAP_INFO, y), m.y);
    }
    return out;
}

std::string PackPlacements(const std::vector<MapDevInfo>& placements)
{
    std::string out(placements.size() * sizeof(_MAP_DEV_INFO), '\0');
    for (std::size_t i = 0; i < placements.size(); ++i) {
        char* r = out.data() + i * sizeof(_MAP_DEV_INFO);
        const MapDevInfo& d = placements[i];
        qelm::CopyToGbField(r + offsetof(_MAP_DEV_INFO, map), 1024, d.map);
        qelm::CopyToGbField(r + offsetof(_MAP_DEV_INFO, DevName), 256, d.DevName);
        WriteI32(r + offsetof(_MAP_DEV_INFO, alarm), d.alarm);
        WriteI32(r + offsetof(_MAP_DEV_INFO, x), d.x);
        WriteI32(r + offsetof(_MAP_DEV_INFO, y), d.y);
    }
    return out;
}

// Walks up from each map and remembers the indexes visited. With A under B and B under A, the walk
// from A reaches B, whose parent is A again, so B becomes top-level and A stays under B. Each step
// must add a new index, so a walk is no longer than the list. A repair only shortens chains, so
// maps checked earlier stay valid.
int BreakParentLoops(std::vector<MapInfo>& maps)
{
    // First map of each name wins, as every lookup by name finds the first.
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < maps.size(); ++i)
        byName.emplace(maps[i].name, i);
    int changed = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        std::set<std::size_t> seen{i};
        std::size_t cur = i;
        while (!maps[cur].parent.empty()) {
            auto it = byName.find(maps[cur].parent);
            // A parent name that matches no map ends the chain as well; the record keeps that name
            // unchanged.
            if (it == byName.end())
                break;
            if (!seen.insert(it->second).second) {
                // The chain closes: the map whose parent closes it goes top-level.
                QLOG(kLogCritical, "map \"%s\" closes a parent loop, made a top-level map.", maps[cur].name.c_str());
                // The coordinates are a position on the parent's picture, so they are reset
                // together with the link and the kind.
                maps[cur].parent.clear();
                maps[cur].kind = 0;
                maps[cur].x = maps[cur].y = 0;
                ++changed;
                break;
            }
            cur = it->second;
        }
    }
    return changed;
}

// The file names are appended directly, hence the slash at the end of the folder. Loop repairs
// exist only in memory until the next save, and placements are not checked against the map list.
void Load(const std::string& folder, std::vector<MapInfo>& maps, std::vector<MapDevInfo>& placements)
{
    maps = ParseMaps(ReadFile(folder + kMapInfoFile));
    BreakParentLoops(maps);
    placements = ParsePlacements(ReadFile(folder + kMapDevInfoFile));
}

bool Save(const std::string& folder, const std::vector<MapInfo>& maps, const std::vector<MapDevInfo>& placements)
{
    std::string dir = folder;
    // The slash is stripped for the folder check and creation only; the size test keeps a bare "/"
    // from becoming empty. Only the last folder level is created, so its parent must already
    // exist.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0) {
        QLOG(kLogCritical, "cannot create the folder %s.", dir.c_str());
        return false;
    }
    bool ok = qelm::cfg::WriteFileAtomic(folder + kMapInfoFile, PackMaps(maps));
    // The write stands before "&& ok" so that the placements are still written when the maps
    // failed; swapped, the short circuit would skip them.
    ok = qelm::cfg::WriteFileAtomic(folder + kMapDevInfoFile, PackPlacements(placements)) && ok;
    if (!ok)
        QLOG(kLogCritical, "writing the map files in %s failed.", dir.c_str());
    return ok;
}

} // namespace mapfile
