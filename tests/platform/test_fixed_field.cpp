// Texts into fixed record fields: the bytes a file or a peer reads, to the
// end of the field.
#include "platform/fixed_field.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr char kStale = '#';

// The whole field after a copy into one that held stale bytes, with one more
// guard byte behind it that no copy may touch.
struct Field {
    char bytes[7];
    std::string Whole() const { return std::string(bytes, 6); }
    char Guard() const { return bytes[6]; }
};

Field Stale()
{
    Field f;
    std::fill(std::begin(f.bytes), std::end(f.bytes), kStale);
    return f;
}

// Runs copy on a field of stale bytes; checks what it returned, the six bytes
// of the field and the guard behind it.
template <class Copy>
void ExpectField(Copy copy, const std::string& field, std::size_t copied)
{
    Field f = Stale();
    EXPECT_EQ(copy(f.bytes), copied);
    EXPECT_EQ(f.Whole(), field);
    EXPECT_EQ(f.Guard(), kStale);
}

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(FixedField, ZeroFilledCutsAtAByteTerminatesAndZerosTheRest)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::string field; // all six bytes
        std::size_t copied;
    };
    const Case cases[] = {
        {"empty", "", "\0\0\0\0\0\0"s, 0},
        {"short", "ab", "ab\0\0\0\0"s, 2},
        {"exactly full", "abcde", "abcde\0"s, 5},
        {"one too long", "abcdef", "abcde\0"s, 5},
        {"far too long", "abcdefghij", "abcde\0"s, 5},
        // a byte cut, as records have always carried it: the last character is split
        {"cut in a character", "abc\xe4\xb8\xad", "abc\xe4\xb8\0"s, 5},
        // a view's bytes go in whole, as a std::string's did
        {"inner NUL", "a\0b"sv, "a\0b\0\0\0"s, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectField([&](char* f) { return qelm::CopyZeroFilled(f, 6, c.text); }, c.field, c.copied);
        // The same through the char* form, where the text ends at its NUL.
        const std::string text(c.text);
        if (text.find('\0') == std::string::npos)
            ExpectField([&](char* f) { return qelm::CopyZeroFilled(f, 6, text.c_str()); }, c.field, c.copied);
    }
}

TEST(FixedField, FullWidthMayFillTheFieldWithoutATerminator)
{
    struct Case {
        const char* name;
        const char* text;
        std::string field;
        std::size_t copied;
    };
    const Case cases[] = {
        {"empty", "", "\0\0\0\0\0\0"s, 0},
        {"null", nullptr, "\0\0\0\0\0\0"s, 0},
        {"short", "moov", "moov\0\0"s, 4},
        {"one short of full", "abcde", "abcde\0"s, 5},
        {"exactly full", "abcdef", "abcdef"s, 6},
        {"one too long", "abcdefg", "abcdef"s, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectField([&](char* f) { return qelm::CopyFullWidth(f, 6, c.text); }, c.field, c.copied);
    }
}

TEST(FixedField, CharSourcesAreReadNoFurtherThanTheField)
{
    // An unterminated field of another record, with a byte behind it that a
    // read past the field would take in.
    const char source[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    Field f = Stale();
    EXPECT_EQ(qelm::CopyZeroFilled(f.bytes, 4, source), 3u);
    EXPECT_EQ(std::string(f.bytes, 5), "abc\0#"s);
    EXPECT_EQ(qelm::CopyFullWidth(f.bytes, 4, source), 4u);
    EXPECT_EQ(std::string(f.bytes, 5), "abcd#"s);
    // A null text is an empty one; nothing is written to a field of no bytes.
    EXPECT_EQ(qelm::CopyZeroFilled(f.bytes, 4, static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(std::string(f.bytes, 5), "\0\0\0\0#"s);
    f = Stale();
    EXPECT_EQ(qelm::CopyZeroFilled(f.bytes, 0, "abc"), 0u);
    EXPECT_EQ(qelm::CopyFullWidth(f.bytes, 0, "abc"), 0u);
    EXPECT_EQ(f.bytes[0], kStale);
}

TEST(FixedField, ArrayFormsTakeTheSizeFromTheType)
{
    char type[5];
    std::fill(std::begin(type), std::end(type), kStale);
    qelm::CopyZeroFilled(type, "avc1x");
    EXPECT_EQ(std::string(type, 5), "avc1\0"s);
    qelm::CopyZeroFilled(type, std::string("hv"));
    EXPECT_EQ(std::string(type, 5), "hv\0\0\0"s);
    char minutes[4];
    qelm::CopyFullWidth(minutes, "11110");
    EXPECT_EQ(std::string(minutes, 4), "1111");
    // The in-memory copy cuts at a character instead and leaves the rest.
    char name[6];
    std::fill(std::begin(name), std::end(name), kStale);
    EXPECT_EQ(qelm::CopyBounded(name, "abc\xe4\xb8\xad"), 3u);
    EXPECT_EQ(std::string(name, 6), "abc\0##"s);
}

} // namespace
