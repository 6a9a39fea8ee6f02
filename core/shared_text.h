// A text that many device records may hold but few differ in (an alarm's
// sound file): the record keeps a 4-byte handle to one copy kept for the
// program's life, so it stays trivially copyable and zero-fillable without
// carrying the text's widest size in every record.
#pragma once

#include <cstdint>
#include <string_view>

namespace qelm {

struct SharedText {
    std::uint32_t id; // 0 the empty text, as a zero-filled record has

    // The handle of text (one copy per distinct text); any thread.
    static SharedText Of(std::string_view text);
    // The text, valid for the program's life; "" for 0 or an unknown id.
    const char* c_str() const;
    bool empty() const { return id == 0; }
};

} // namespace qelm
