// Texts into the fixed-width char fields of records that go to files, the
// wire or another component (relay and search records, media parameter
// blocks, MP4 box types), and of texts passed on as they are (preset
// commands). A peer or a stored file reads every byte of such a field, so
// these cut at a byte, exactly as the fields have always been filled, and
// zero the rest. Other in-memory text arrays use qelm::CopyBounded
// (platform/text.h), which cuts before a character that does not fit.
// Header only and free of Qt, for mp4/ and the other Qt-free code.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qelm {

namespace fixed_field_detail {
inline std::size_t Fill(char* dst, std::size_t size, const char* text, std::size_t n)
{
    if (n)
        std::memcpy(dst, text, n);
    std::memset(dst + n, 0, size - n);
    return n;
}
} // namespace fixed_field_detail

// A terminated field: at most size-1 bytes of the text, then zeros to the end
// of the field (so at least one). Returns the text bytes copied. A char*
// source may be null (an empty text) and is read no further than size-1
// bytes, so an unterminated field of another record is a safe source.
inline std::size_t CopyZeroFilled(char* dst, std::size_t size, std::string_view text)
{
    if (!dst || size == 0)
        return 0;
    return fixed_field_detail::Fill(dst, size, text.data(), text.size() < size ? text.size() : size - 1);
}
inline std::size_t CopyZeroFilled(char* dst, std::size_t size, const char* text)
{
    if (!dst || size == 0)
        return 0;
    return fixed_field_detail::Fill(dst, size, text, text ? strnlen(text, size - 1) : 0);
}

// A field that a reader bounds by its width: at most size bytes of the text
// (a text that fills the field has no terminator), then zeros.
inline std::size_t CopyFullWidth(char* dst, std::size_t size, std::string_view text)
{
    if (!dst)
        return 0;
    return fixed_field_detail::Fill(dst, size, text.data(), text.size() < size ? text.size() : size);
}
inline std::size_t CopyFullWidth(char* dst, std::size_t size, const char* text)
{
    if (!dst)
        return 0;
    return fixed_field_detail::Fill(dst, size, text, text ? strnlen(text, size) : 0);
}

// The same for a char array, its size taken from its type.
template <std::size_t N>
std::size_t CopyZeroFilled(char (&dst)[N], std::string_view text)
{
    return CopyZeroFilled(dst, N, text);
}
template <std::size_t N>
std::size_t CopyZeroFilled(char (&dst)[N], const char* text)
{
    return CopyZeroFilled(dst, N, text);
}
template <std::size_t N>
std::size_t CopyFullWidth(char (&dst)[N], const char* text)
{
    return CopyFullWidth(dst, N, text);
}

} // namespace qelm
