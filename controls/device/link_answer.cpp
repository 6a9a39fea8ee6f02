// A check's answer: status line and length only (see link_answer.h).
#include "controls/device/link_answer.h"
#include "controls/wire_text.h"

#include "controls/onvif/onvif_http.h"

#include <cstddef>

namespace qelm::realdev {

namespace {

using wire::EqualsNoCase;
using wire::Trim;

// Judges one answer from the bytes received so far: the blank line ends the head, the status line
// gives the code, and the header table decides whether the body's end is known or the whole reader
// must judge. Nothing is kept between calls, so the caller passes the whole buffer again after
// each read. The status is written only together with Whole.
constexpr std::string_view kProtocol = "RTSP/";

// The headers this reader acts on; the others are skipped unread.
enum class HeaderRule { Length, Unsettle };
struct HeaderRow {
    std::string_view name;
    HeaderRule rule;
};
constexpr HeaderRow kHeaderRules[] = {
    {"Content-Length", HeaderRule::Length},
    {"Transfer-Encoding", HeaderRule::Unsettle},  // no framing of its kind here
};

// Leading decimal digits, as the whole reader takes them; false without any.
bool ParseLength(std::string_view s, std::size_t* out)
{
    s = Trim(s);
    std::size_t v = 0, i = 0;
    // Past the cap the digits are still consumed but no longer added, so a very long number cannot
    // overflow and still ends up above kMaxReply.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v <= onvif::kMaxReply * 4)
            v = v * 10 + std::size_t(s[i] - '0');
    *out = v;
    return i > 0;
}

// The code of "RTSP/x.y NNN text"; -1 when the line is not one.
int StatusCode(std::string_view line)
{
    if (line.size() < 12 || line.substr(0, kProtocol.size()) != kProtocol)
        return -1;
    const std::size_t sp = line.find(' ');
    // Three characters must follow the space: "RTSP/1.00 20" passes the length test above, but its
    // space is at 9 and 13 > 12.
    if (sp == std::string_view::npos || sp + 4 > line.size())
        return -1;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

const HeaderRow* RuleOf(std::string_view name)
{
    for (const HeaderRow& row : kHeaderRules)
        if (EqualsNoCase(name, row.name))
            return &row;
    return nullptr;
}

} // namespace

CheckAnswer ReadCheckAnswer(std::string_view raw, int* status)
{
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return CheckAnswer::Partial;
    const std::string_view head = raw.substr(0, headEnd);
    const std::size_t lineEnd = head.find("\r\n");
    const int code = StatusCode(head.substr(0, lineEnd));
    if (code < 0)
        return CheckAnswer::Unsettled;
    bool haveLength = false;
    std::size_t length = 0;
    // Without this test a head of one line would give npos + 2, which wraps round to 1.
    std::string_view headers = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!headers.empty()) {
        const std::size_t e = headers.find("\r\n");
        const std::string_view line = headers.substr(0, e);
        headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const HeaderRow* row = RuleOf(Trim(line.substr(0, colon)));
        if (!row)
            continue;
        if (row->rule == HeaderRule::Unsettle || !ParseLength(line.substr(colon + 1), &length))
            return CheckAnswer::Unsettled;
        haveLength = true;
    }
    // Tested before the body is counted, so an oversized answer is handed over at once instead of
    // being waited for.
    if (haveLength && length > onvif::kMaxReply)
        return CheckAnswer::Unsettled;
    // With headEnd 40, 50 bytes in and a length of 10, only 6 body bytes have come: Partial.
    // Without a length the answer ends at the blank line.
    if (haveLength && raw.size() - headEnd - 4 < length)
        return CheckAnswer::Partial;
    *status = code;
    return CheckAnswer::Whole;
}

} // namespace qelm::realdev
