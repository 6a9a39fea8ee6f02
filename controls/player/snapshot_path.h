// Where a player's snapshot goes: callers give either a file path or a
// folder (ending with '/' or an existing folder), in which the player names
// the picture after the time it was taken.
#pragma once

#include <cstdint>
#include <string>

namespace qelm {

// format: 0 raw YUV, 1 JPEG, 2 BMP. A file path comes back unchanged; in a
// folder the name is "yyyyMMddHHmmss-mmm" with the format's extension, with
// "-n" added while such a file exists already.
std::string SnapshotFilePath(const std::string& path, int32_t format);

} // namespace qelm
