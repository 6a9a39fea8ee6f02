// Fuzzes the reading of a device check's answer against the whole RTSP
// answer reader: where the short reader settles (a whole answer and its
// status, or one still coming), the whole reader must say the same.
#include "controls/device/link_answer.h"
#include "controls/onvif/onvif_http.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace qelm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 2 * onvif::kMaxReply)
        return 0;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    int status = -1;
    const realdev::CheckAnswer a = realdev::ReadCheckAnswer(raw, &status);
    onvif::HttpReply reply;
    bool more = false;
    const int whole = onvif::ParseHttpReply(raw, false, &reply, &more, "RTSP/");
    if (a == realdev::CheckAnswer::Whole && (whole != onvif::kHttpOk || reply.status != status))
        __builtin_trap();
    if (a == realdev::CheckAnswer::Partial && (whole == onvif::kHttpOk || !more))
        __builtin_trap();
    return 0;
}
