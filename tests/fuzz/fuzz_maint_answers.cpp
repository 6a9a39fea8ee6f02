// Fuzzes what the maintenance page reads from a device's version (1012) and
// storage (1014) answers. Byte 0 picks the answer; the rest is its text.
#include "settings/maint_answers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 512 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        const maint::VersionAnswer a = maint::ReadVersionAnswer(text.c_str());
        if ((!a.parsed && a.known) || (!a.known && !a.version.empty()) || a.version.size() > text.size())
            std::abort();
    } else {
        const maint::StorageAnswer a = maint::ReadStorageAnswer(text.c_str());
        if ((!a.parsed && a.known) || (!a.known && !a.cards.empty()) || int(a.cards.size()) > maint::kStorageCards)
            std::abort();
    }
    return 0;
}
