// Fuzzes the cutting of serial keyboard bytes into command pieces: any block
// of up to 48 bytes gives pieces of 1..16 bytes that hold the block in order,
// each with a terminated text whose data element is its bytes in hex.
#include "ptz/ptz_keyboard_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int n = int(size > std::size_t(kKbReadSize) ? std::size_t(kKbReadSize) : size);
    const auto pieces = CutKeyboardBlock(data, n);
    if (n == 0)
        return pieces.empty() ? 0 : (std::abort(), 0);
    int at = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const _KB_DATA& d = pieces[k];
        if (d.length < 1 || d.length > kKbPieceMax || (k > 0 && d.length != kKbPieceMax))
            std::abort();
        if (std::memcmp(d.raw, data + at, std::size_t(d.length)) != 0)
            std::abort();
        if (std::memchr(d.text, '\0', sizeof d.text) == nullptr)
            std::abort();
        std::string hex;
        char two[3];
        for (int i = 0; i < d.length; ++i) {
            std::snprintf(two, sizeof two, "%02x", d.raw[i]);
            hex += two;
        }
        if (std::string(d.text) != "<xml>\n<cmd>trans</cmd>\n<data>" + hex + "</data>\n</xml>")
            std::abort();
        at += d.length;
    }
    if (at != n)
        std::abort();
    return 0;
}
