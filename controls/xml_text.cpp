/*
 * Picks single values out of an XML-like text by plain string search, with no entity decoding; a
 * miss and an empty value both come back as an empty string.
 */
#include "controls/xml_text.h"

#include <cstring>

namespace qelm::xmltext {

std::string AttrOf(const std::string& text, const std::string& name)
{
    size_t pos = 0;
    while ((pos = text.find(name, pos)) != std::string::npos) {
        // Looking for id in <a devid="1" id="2"> skips the hit inside devid, since a 'v' stands
        // before it.
        const bool boundary = pos == 0 || std::strchr(" \t\r\n<", text[pos - 1]) != nullptr;
        size_t p = pos + name.size();
        pos = p;
        if (!boundary)
            continue;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        if (p >= text.size() || text[p] != '=')
            continue;
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        if (p >= text.size() || text[p] != '"')
            continue;
        const size_t end = text.find('"', p + 1);
        return end == std::string::npos ? std::string() : text.substr(p + 1, end - p - 1);
    }
    return {};
}

std::string ElementOf(const std::string& text, const std::string& tag)
{
    // The opening tag must match exactly, so an element that carries attributes is not found.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return {};
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

} // namespace qelm::xmltext
