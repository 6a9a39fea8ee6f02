/*
 * Copies the digits and dots that follow the scheme prefix of a URL, so a port or path behind the
 * address is cut off.
 */
#include "devices/onvif_profile.h"

#include <cctype>
#include <cstring>
#include <string_view>

int GetIpFromUrl(const char* url, char* out)
{
    if (!url || !out || !*url)
        return -1;
    const std::string_view text(url, strnlen(url, 255));
    const auto at = text.find("http://");
    if (at == std::string_view::npos)
        return 0;
    std::size_t i = at + 7, n = 0;
    // Stopping at 255 leaves the last of 256 bytes for the terminator.
    while (i < text.size() && n < 255 && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        out[n++] = text[i++];
    out[n] = '\0';
    return 0;
}
