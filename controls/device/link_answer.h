// The answer to a device check, read no further than a check needs: the
// status line and where the answer ends. Thousands of checks a second read
// nothing else; whatever this reader does not settle (a malformed head, a
// transfer encoding, an oversized body) is left to the whole reader
// (onvif::ParseHttpReply), which agrees with it wherever it settles
// (tests/fuzz/fuzz_link_answer.cpp holds it to that). No I/O.
#pragma once

#include <string_view>

namespace qelm::realdev {

enum class CheckAnswer {
    Whole,      // a complete answer; *status is its code
    Partial,    // its head or body is still coming
    Unsettled,  // for the whole reader to judge
};

// `raw`: what the connection brought since the request, from its start.
CheckAnswer ReadCheckAnswer(std::string_view raw, int* status);

} // namespace qelm::realdev
