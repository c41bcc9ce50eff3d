/*
 * Checks the ASCII text helpers, the little-endian loads, stores and reader, and the printf-style
 * formatter. The tests share no state and work on literal values, most of them chosen at an edge:
 * an end of range, an empty text, a byte outside ASCII. The reader test is one sequence in which
 * each step depends on the position the step before it left.
 */
#include "platform/base/Bytes.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <string>

using namespace dcs::base;

TEST(BaseText, CompareAndTrim)
{
    struct Case {
        std::string_view a, b;
        int sign;
    } cases[] = {
        {"Machine", "MACHINE", 0},   {"abc", "abd", -1}, {"ab", "abc", -1}, {"b", "A", 1}, {"", "", 0},
        {"\xC3\xA4", "\xC3\x84", 1},                   // only ASCII letters fold
        {"[z]", "[Z]", 0},           {"_a", "Za", -1}, // "_" before letters, as _stricmp orders
    };
    for (const auto& c : cases) {
        // The result is reduced to its sign, since callers may rely on no more than that.
        const int r = CompareNoCase(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
        EXPECT_EQ(EqualNoCase(c.a, c.b), c.sign == 0) << c.a << " / " << c.b;
    }
    EXPECT_EQ(Trim(" \t key = v \f"), "key = v");
    EXPECT_EQ(Trim(" \t "), "");
    EXPECT_EQ(TrimRight("a\r\n", "\r\n"), "a");
    // The named blank sets keep each caller's own set: what one strips, another keeps.
    EXPECT_EQ(TrimCopy(" a\r\n", kSpaceTab), "a\r\n");
    EXPECT_EQ(TrimCopy(" a\r\n", kSpaceTabCr), "a\r\n");
    EXPECT_EQ(TrimCopy("\t a \r", kSpaceTabCr), "a");
    // Trimming stops at the first character outside the set: the form feed is not in kLineBlanks,
    // so the carriage return before it stays too.
    EXPECT_EQ(TrimCopy("\n a \r\f", kLineBlanks), "a \r\f");
    EXPECT_EQ(TrimCopy("\n\v a \r\f", kWhiteSpace), "a");
    EXPECT_TRUE(StartsWithNoCase("d700_x.xls", "D700"));
    EXPECT_FALSE(StartsWithNoCase("D70", "D700"));
    EXPECT_TRUE(StartsWithNoCase("ab_SHIFT", 3, "shift"));
    // A position equal to the length leaves an empty rest, which matches an empty prefix; one
    // further lies outside and fails.
    EXPECT_TRUE(StartsWithNoCase("ab", 2, ""));
    EXPECT_FALSE(StartsWithNoCase("ab", 3, ""));
    EXPECT_FALSE(StartsWithNoCase("\xC3\xA4", "\xC3\x84"));
    EXPECT_EQ(Upper("Zarvo-dcs 7"), "ZARVO-DCS 7");
    EXPECT_EQ(Lower("ZDcs.INI"), "zdcs.ini");
}

TEST(BaseBytes, ReaderStaysInsideItsRange)
{
    const unsigned char data[] = {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    ByteReader r(data, sizeof data);
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 7;
    ASSERT_TRUE(r.U16(u16));
    EXPECT_EQ(u16, 0x1234);
    ASSERT_TRUE(r.I32(i32));
    EXPECT_EQ(i32, -1);
    EXPECT_FALSE(r.U32(u32)); // one byte left
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(r.Position(), 6u);
    EXPECT_FALSE(r.Ok());
    // A failed read does not block later ones: Skip(1) below still succeeds because one byte is
    // left, though Ok() stays false.
    EXPECT_FALSE(r.Skip(2));
    EXPECT_TRUE(r.Skip(1));
    EXPECT_EQ(r.Remaining(), 0u);

    unsigned char out[8] = {};
    StoreLe64(out, 0x0102030405060708ull);
    EXPECT_EQ(LoadLe64(out), 0x0102030405060708ull);
    EXPECT_EQ(out[0], 0x08);
    // A null pointer makes the size 0, whatever size is passed.
    ByteReader empty(nullptr, 100);
    EXPECT_FALSE(empty.Skip(1));
}

TEST(BaseFormat, ShortAndLongTexts)
{
    EXPECT_EQ(Format("%s=%d", "Line", 3), "Line=3");
    // Longer than the formatter's 512-byte stack buffer, so this takes its second pass.
    const std::string long_text(3000, 'x');
    EXPECT_EQ(Format("<%s>", long_text.c_str()), "<" + long_text + ">");
    EXPECT_EQ(Format("%s", ""), "");
}
