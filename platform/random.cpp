/*
 * Fills a buffer from getrandom in a loop and turns such bytes into hex text, two digits a byte,
 * high half first; a lasting failure ends the process, so callers have no error to check.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelm {

void RandomBytes(void* out, std::size_t n)
{
    auto* p = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < n) {
        // A signal can cut a long request short or fail it with EINTR; got counts what came, and
        // the loop asks for the rest.
        const ssize_t r = ::getrandom(p + got, n - got, 0);
        if (r > 0) {
            got += std::size_t(r);
        } else if (r < 0 && errno != EINTR) {
            // Only a kernel older than 3.17 has no getrandom: nonces made
            // from anything else could be guessed.
            std::fprintf(stderr, "no random source: %s\n", std::strerror(errno));
            std::abort();
        }
    }
}

std::string RandomHex(std::size_t n, HexCase letters)
{
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string bytes(n, '\0');
    RandomBytes(bytes.data(), n);
    std::string hex(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex[2 * i] = digits[b >> 4];
        hex[2 * i + 1] = digits[b & 15];
    }
    return hex;
}

} // namespace qelm
