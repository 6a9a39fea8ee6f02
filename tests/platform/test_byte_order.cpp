// The shared little- and big-endian field readers and writers.
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Eight bytes with every bit position told apart, and a high bit set in the
// first and last so that a sign that leaks in through char shows.
constexpr std::array<std::uint8_t, 9> kBytes = {0x81, 0x02, 0x13, 0x24, 0x35, 0x46, 0x57, 0xF8, 0xEE};

TEST(ByteOrder, ReadsEachWidthInBothOrdersFromAnyOffset)
{
    struct Case {
        std::size_t at;
        std::uint64_t le16, le32, le64, be16, be24, be32, be64;
    };
    const Case cases[] = {
        {0, 0x0281, 0x24130281, 0xF857463524130281ull, 0x8102, 0x810213, 0x81021324, 0x81021324354657F8ull},
        // unaligned: one byte in
        {1, 0x1302, 0x35241302, 0xEEF8574635241302ull, 0x0213, 0x021324, 0x02132435, 0x021324354657F8EEull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        const std::uint8_t* p = kBytes.data() + c.at;
        EXPECT_EQ(qelm::LoadLE16(p), c.le16);
        EXPECT_EQ(qelm::LoadLE32(p), c.le32);
        EXPECT_EQ(qelm::LoadLE64(p), c.le64);
        EXPECT_EQ(qelm::LoadBE16(p), c.be16);
        EXPECT_EQ(qelm::LoadBE24(p), c.be24);
        EXPECT_EQ(qelm::LoadBE32(p), c.be32);
        EXPECT_EQ(qelm::LoadBE64(p), c.be64);
        // The same bytes as char (signed here) read the same.
        const char* s = reinterpret_cast<const char*>(p);
        EXPECT_EQ(qelm::LoadLE32(s), c.le32);
        EXPECT_EQ(qelm::LoadBE32(s), c.be32);
    }
}

// A store writes its width and nothing beside it, and the load of the same
// order and width gives back the value cut to that width.
template <class T, void (*Store)(std::uint8_t*, T), T (*Load)(const std::uint8_t*)>
void ExpectRoundTrip(std::size_t width)
{
    constexpr std::uint8_t kGuard = 0xA5;
    const std::uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, ~0ull, 0x8877665544332211ull, 0x0102030405060708ull}) {
        std::array<std::uint8_t, 11> buf;
        buf.fill(kGuard);
        Store(buf.data() + 1, T(v));
        EXPECT_EQ(Load(buf.data() + 1), v & mask);
        EXPECT_EQ(buf[0], kGuard);
        for (std::size_t i = 1 + width; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], kGuard) << "byte " << i;
    }
}

TEST(ByteOrder, WritesRoundTripAndTouchNothingBeyondTheField)
{
    using std::uint16_t, std::uint32_t, std::uint64_t, std::uint8_t;
    ExpectRoundTrip<uint16_t, qelm::StoreLE16<uint8_t>, qelm::LoadLE16<uint8_t>>(2);
    ExpectRoundTrip<uint32_t, qelm::StoreLE32<uint8_t>, qelm::LoadLE32<uint8_t>>(4);
    ExpectRoundTrip<uint64_t, qelm::StoreLE64<uint8_t>, qelm::LoadLE64<uint8_t>>(8);
    ExpectRoundTrip<uint16_t, qelm::StoreBE16<uint8_t>, qelm::LoadBE16<uint8_t>>(2);
    ExpectRoundTrip<uint32_t, qelm::StoreBE24<uint8_t>, qelm::LoadBE24<uint8_t>>(3);
    ExpectRoundTrip<uint32_t, qelm::StoreBE32<uint8_t>, qelm::LoadBE32<uint8_t>>(4);
    ExpectRoundTrip<uint64_t, qelm::StoreBE64<uint8_t>, qelm::LoadBE64<uint8_t>>(8);
    // The byte order on the wire, not only the round trip.
    std::uint8_t le[4], be[4];
    qelm::StoreLE32(le, 0x11223344u);
    qelm::StoreBE32(be, 0x11223344u);
    EXPECT_EQ(std::vector<std::uint8_t>(le, le + 4), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(std::vector<std::uint8_t>(be, be + 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST(ByteOrder, AppendsLittleEndianToByteBuffers)
{
    std::vector<std::uint8_t> v;
    qelm::AppendLE16(v, 0xBEEF);
    qelm::AppendLE32(v, 0x80000001u);
    EXPECT_EQ(v, (std::vector<std::uint8_t>{0xEF, 0xBE, 0x01, 0x00, 0x00, 0x80}));
    std::string s = "x";
    qelm::AppendLE32(s, 0x00FF7F41u);
    EXPECT_EQ(s, std::string("x\x41\x7F\xFF\x00", 5));
}

TEST(ByteOrder, UsableInConstantExpressions)
{
    static_assert(qelm::LoadLE32("RIFF") == 0x46464952u);
    static_assert(qelm::LoadBE32("moov") == 0x6D6F6F76u);
}

} // namespace
