// What the maintenance page reads from a device's answers: the version
// answer (1012) and the storage answer (1014). No I/O; the texts come from
// the device and are read only when their nesting stays within bounds.
//
// | answer | root             | read                                           |
// |--------|------------------|------------------------------------------------|
// | 1012   | RESPONSE_PARAM   | FileSystemVersion                              |
// | 1012   | SystemInfo       | SoftwareVersion                                |
// | 1012   | other            | nothing (known = false)                        |
// | 1014   | RESPONSE_PARAM   | Mounted, Total, Used, Free, Percent of the     |
// |        |                  | first three children (SD1, SD2, USB), in order |
// | 1014   | other            | nothing                                        |
// A text that does not parse, or nests too deeply, is "not parsed".
#pragma once

#include <string>
#include <vector>

namespace maint {

struct VersionAnswer {
    bool parsed = false; // false: unreadable, to be asked again
    bool known = false;  // one of the two roots above
    std::string version;
};
VersionAnswer ReadVersionAnswer(const char* text);

struct StorageCard {
    std::string mounted, total, used, free, percent;
};
constexpr int kStorageCards = 3;
struct StorageAnswer {
    bool parsed = false;
    bool known = false;             // root RESPONSE_PARAM
    std::vector<StorageCard> cards; // at most kStorageCards
};
StorageAnswer ReadStorageAnswer(const char* text);

} // namespace maint
