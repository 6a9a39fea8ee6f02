// Fixed-width integers read from and written into byte arrays whatever the
// host's order: little-endian for the records this system stores and sends
// (the LE names), big-endian for MP4 boxes and RTP/RTSP framing (the BE names).
// Any alignment; no bounds checks: the caller has the bytes. Header only and
// free of Qt, so that every folder (mp4/, the image decoders, the fuzzers) can
// use it without linking anything.
#pragma once

#include <cstdint>
#include <type_traits>

namespace qelm {

namespace byte_order_detail {
// char, signed char, unsigned char, std::uint8_t, std::byte: one-byte elements only.
template <class B>
inline constexpr bool kIsByte = sizeof(B) == 1 && !std::is_same_v<std::remove_cv_t<B>, bool>;

// Byte i as an unsigned number (a char may be signed).
template <class B>
constexpr std::uint32_t At(const B* p, int i)
{
    static_assert(kIsByte<B>);
    return static_cast<std::uint8_t>(p[i]);
}

template <class B>
constexpr B Low8(std::uint64_t v)
{
    static_assert(kIsByte<B>);
    return static_cast<B>(static_cast<std::uint8_t>(v));
}
} // namespace byte_order_detail

// Written out byte by byte, the way the compiler turns into one load or store.
template <class B>
constexpr std::uint16_t LoadLE16(const B* p)
{
    using byte_order_detail::At;
    return static_cast<std::uint16_t>(At(p, 0) | At(p, 1) << 8);
}
template <class B>
constexpr std::uint32_t LoadLE32(const B* p)
{
    using byte_order_detail::At;
    return At(p, 0) | At(p, 1) << 8 | At(p, 2) << 16 | At(p, 3) << 24;
}
template <class B>
constexpr std::uint64_t LoadLE64(const B* p)
{
    return LoadLE32(p) | std::uint64_t(LoadLE32(p + 4)) << 32;
}

template <class B>
constexpr std::uint16_t LoadBE16(const B* p)
{
    using byte_order_detail::At;
    return static_cast<std::uint16_t>(At(p, 0) << 8 | At(p, 1));
}
template <class B>
constexpr std::uint32_t LoadBE24(const B* p)
{
    using byte_order_detail::At;
    return At(p, 0) << 16 | At(p, 1) << 8 | At(p, 2);
}
template <class B>
constexpr std::uint32_t LoadBE32(const B* p)
{
    using byte_order_detail::At;
    return At(p, 0) << 24 | At(p, 1) << 16 | At(p, 2) << 8 | At(p, 3);
}
template <class B>
constexpr std::uint64_t LoadBE64(const B* p)
{
    return std::uint64_t(LoadBE32(p)) << 32 | LoadBE32(p + 4);
}

// Stores write the field's bytes only (a 24-bit store, the low 24 bits).
template <class B>
constexpr void StoreLE16(B* p, std::uint16_t v)
{
    p[0] = byte_order_detail::Low8<B>(v);
    p[1] = byte_order_detail::Low8<B>(v >> 8);
}
template <class B>
constexpr void StoreLE32(B* p, std::uint32_t v)
{
    StoreLE16(p, static_cast<std::uint16_t>(v));
    StoreLE16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
template <class B>
constexpr void StoreLE64(B* p, std::uint64_t v)
{
    StoreLE32(p, static_cast<std::uint32_t>(v));
    StoreLE32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

template <class B>
constexpr void StoreBE16(B* p, std::uint16_t v)
{
    p[0] = byte_order_detail::Low8<B>(v >> 8);
    p[1] = byte_order_detail::Low8<B>(v);
}
template <class B>
constexpr void StoreBE24(B* p, std::uint32_t v)
{
    p[0] = byte_order_detail::Low8<B>(v >> 16);
    StoreBE16(p + 1, static_cast<std::uint16_t>(v));
}
template <class B>
constexpr void StoreBE32(B* p, std::uint32_t v)
{
    StoreBE16(p, static_cast<std::uint16_t>(v >> 16));
    StoreBE16(p + 2, static_cast<std::uint16_t>(v));
}
template <class B>
constexpr void StoreBE64(B* p, std::uint64_t v)
{
    StoreBE32(p, static_cast<std::uint32_t>(v >> 32));
    StoreBE32(p + 4, static_cast<std::uint32_t>(v));
}

// Appends to a growing buffer of bytes (std::vector<std::uint8_t>,
// std::string, QByteArray: anything with push_back of one byte).
template <class Buffer>
void AppendLE16(Buffer& b, std::uint16_t v)
{
    b.push_back(static_cast<typename Buffer::value_type>(v & 0xFF));
    b.push_back(static_cast<typename Buffer::value_type>(v >> 8));
}
template <class Buffer>
void AppendLE32(Buffer& b, std::uint32_t v)
{
    AppendLE16(b, static_cast<std::uint16_t>(v));
    AppendLE16(b, static_cast<std::uint16_t>(v >> 16));
}

} // namespace qelm
