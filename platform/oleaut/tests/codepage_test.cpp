/*
 * Checks conversions between code page bytes and UTF-16 against known pairs, then the rules for
 * buffers, flags and error codes. ToWide and ToNarrow ask for the length first and then convert
 * into a buffer of exactly that size, so the two answers are also checked against each other. The
 * ANSI code page is a shared setting: the test that switches it to 1252 must put UTF-8 back at its
 * end, because its own first check relies on UTF-8 being in force.
 */
#include "platform/oleaut/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The text must not be empty: the call treats a size of 0 as an error and the first check fails.
// The size is passed explicitly, so no terminator is counted or stored.
std::u16string ToWide(UINT cp, const std::string& bytes)
{
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    EXPECT_GT(n, 0) << "code page " << cp;
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
    return out;
}

// Leave usedDefault null for CP_UTF8, which refuses the pointer. When given, it goes to both
// calls, and the caller reads what the second one left in it.
std::string ToNarrow(UINT cp, const std::u16string& text, BOOL* usedDefault = nullptr)
{
    const int n =
        WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, usedDefault);
    EXPECT_GT(n, 0) << "code page " << cp;
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(
        WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, usedDefault), n);
    return out;
}

TEST(CodePage, Cyrillic1251BothWays)
{
    std::string bytes;
    std::u16string chars;
    // Covers 64 letters: 0xC0 gives U+0410 and 0xFF gives U+0410 + 0x3F = U+044F. The counter is
    // an int because an unsigned byte would wrap after 0xFF and the loop would not end.
    for (int b = 0xC0; b <= 0xFF; ++b) {
        bytes.push_back(static_cast<char>(b));
        chars.push_back(static_cast<char16_t>(0x0410 + (b - 0xC0)));
    }
    EXPECT_EQ(ToWide(1251, bytes), chars);
    EXPECT_EQ(ToNarrow(1251, chars), bytes);
}

TEST(CodePage, SingleAndDoubleBytePages)
{
    EXPECT_EQ(ToWide(1252, "\x80"), u"\u20AC");
    EXPECT_EQ(ToNarrow(1252, u"\u20AC"), "\x80");
    EXPECT_EQ(ToWide(1252, "\x81"), u"\u0081"); // a hole of 1252 passes through
    EXPECT_EQ(ToWide(1250, "\x8A"), u"\u0160");
    EXPECT_EQ(ToWide(1253, "\xC1"), u"\u0391");
    EXPECT_EQ(ToWide(874, "\xA1"), u"\u0E01");
    // Japanese, Simplified and Traditional Chinese, Korean.
    EXPECT_EQ(ToWide(932, "\x93\xfa\x96\x7b"), u"\u65E5\u672C");
    EXPECT_EQ(ToNarrow(932, u"\u65E5\u672C"), "\x93\xfa\x96\x7b");
    EXPECT_EQ(ToWide(936, "\xd6\xd0"), u"\u4E2D");
    EXPECT_EQ(ToWide(950, "\xa4\xa4"), u"\u4E2D");
    EXPECT_EQ(ToWide(949, "\xc7\xd1"), u"\uD55C");
    EXPECT_EQ(ToNarrow(949, u"\uD55C"), "\xc7\xd1");

    // A character the page lacks becomes the default character.
    BOOL used = FALSE;
    EXPECT_EQ(ToNarrow(1252, u"a\u0416b", &used), "a?b");
    EXPECT_TRUE(used);
    char out[8] = {};
    // The caller's own default character takes the place of the question mark seen above. The
    // result counts the one byte written, not the 8 available.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u0416", 1, out, sizeof out, "#", &used), 1);
    EXPECT_EQ(out[0], '#');
}

TEST(CodePage, Utf8AndTheAnsiCodePage)
{
    EXPECT_EQ(GetACP(), CP_UTF8);
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"; // "Grüß 😀"
    const std::u16string wide = u"Gr\u00FC\u00DF \U0001F600";
    EXPECT_EQ(ToWide(CP_ACP, utf8), wide);
    EXPECT_EQ(ToNarrow(CP_UTF8, wide), utf8);
    EXPECT_EQ(dcs::AnsiToWide(utf8), wide);

    // With 1252 set, U+00FC takes the single byte 0xFC instead of the UTF-8 pair 0xC3 0xBC. The
    // refused page 12345 must leave 1252 in force.
    ASSERT_TRUE(dcs::SetAnsiCodePage(1252));
    EXPECT_EQ(dcs::WideToAnsi(u"\u00FC\u20AC"), "\xFC\x80");
    EXPECT_EQ(dcs::AnsiToWide("\xFC"), u"\u00FC");
    EXPECT_FALSE(dcs::SetAnsiCodePage(12345));
    EXPECT_EQ(GetACP(), 1252u);
    ASSERT_TRUE(dcs::SetAnsiCodePage(CP_UTF8));

    // Invalid UTF-8 becomes U+FFFD, or fails with MB_ERR_INVALID_CHARS.
    EXPECT_EQ(ToWide(CP_UTF8, "a\xFF"
                              "b"),
              u"a\uFFFDb");
    char16_t buf[8];
    // The lead byte 0xC3 lacks its second byte. With the flag the whole call fails and returns 0,
    // although the letter before it is valid.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3", 2, buf, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // An unpaired surrogate.
    EXPECT_EQ(ToNarrow(CP_UTF8, u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\xD800", 1, reinterpret_cast<char*>(buf), 8, nullptr,
                                  nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// Runs of ASCII of every length around the converters' word steps, between and beside
// characters of two, three and four bytes and an invalid byte: every character keeps its place.
TEST(CodePage, Utf8AsciiRunsOfEveryLengthBesideOtherCharacters)
{
    const struct {
        std::string utf8;
        std::u16string wide;
    } others[] = {{"\xC3\xBC", u"\u00FC"}, {"\xE2\x82\xAC", u"\u20AC"}, {"\xF0\x9F\x98\x80", u"\U0001F600"}};
    for (const auto& other : others)
        for (std::size_t lead = 0; lead <= 18; ++lead)
            for (std::size_t run = 0; run <= 18; ++run) {
                // With lead 3, run 2 and the two-byte character, the text takes 3 + 2 + 2 + 2 + 1
                // = 10 bytes and 3 + 1 + 2 + 1 + 1 = 8 UTF-16 units.
                std::string utf8(lead, 'a');
                std::u16string wide(lead, u'a');
                utf8 += other.utf8 + std::string(run, 'b') + other.utf8 + "c";
                wide += other.wide + std::u16string(run, u'b') + other.wide + u"c";
                ASSERT_EQ(dcs::Utf8ToUtf16(utf8), wide) << lead << " " << run;
                ASSERT_EQ(dcs::Utf16ToUtf8(wide), utf8) << lead << " " << run;
                // Here the run stands before the invalid byte and the lead after it. The byte must
                // become exactly one U+FFFD and swallow no neighbour.
                ASSERT_EQ(dcs::Utf8ToUtf16(std::string(run, 'b') + "\xFF" + std::string(lead, 'a')),
                          std::u16string(run, u'b') + u"\uFFFD" + std::u16string(lead, u'a'))
                    << lead << " " << run;
            }
}

TEST(CodePage, BufferRulesAndErrors)
{
    // -1: the terminator is part of the text; 0 size: the length needed.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
    // Filled with ones so that the terminator read below must have been written by the call.
    char16_t wide[4] = {1, 1, 1, 1};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 4), 4);
    EXPECT_EQ(std::u16string(wide), u"abc");
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Each of the three letters takes one byte in 1251, so 3 bytes are needed and 2 are too few.
    char narrow[2];
    EXPECT_EQ(WideCharToMultiByte(1251, 0, u"\u0416\u0416\u0416", 3, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    struct Bad {
        UINT cp;
        const char* text;
        int size;
        DWORD flags;
        DWORD error;
    };
    const Bad bad[] = {
        {12345, "a", 1, 0, ERROR_INVALID_PARAMETER}, // unknown code page
        {1252, "a", 0, 0, ERROR_INVALID_PARAMETER},  // empty input
        {1252, nullptr, 1, 0, ERROR_INVALID_PARAMETER},
        {1252, "a", -2, 0, ERROR_INVALID_PARAMETER},
        {CP_UTF8, "a", 1, MB_PRECOMPOSED, ERROR_INVALID_FLAGS},
    };
    // The last error is cleared before each call, so a code left by the previous row cannot
    // satisfy the check.
    for (const Bad& b : bad) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(b.cp, b.flags, b.text, b.size, wide, 4), 0) << b.cp;
        EXPECT_EQ(GetLastError(), b.error) << b.cp;
    }
    SetLastError(0);
    BOOL used;
    // UTF-8 can encode the letter, yet the call fails: this code page does not accept a
    // usedDefault pointer at all.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 2, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(42424, 0, u"a", 1, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(IsValidCodePage(932));
    EXPECT_FALSE(IsValidCodePage(4242));
}

} // namespace
