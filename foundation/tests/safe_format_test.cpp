/*
 * Checks the typed printf replacement from two sides: formats that fit their arguments must give
 * the expected text, and formats that do not fit must be refused. The tables go through Fmt, which
 * hands a format and a vector of typed arguments to FormatTyped and returns both the output string
 * and the success flag. The last two tests call FormatText instead, which takes its arguments
 * directly and returns a string without a flag, so a refusal shows there as the unchanged format.
 */
#include "foundation/SafeFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using dcs::FormatArg;
using dcs::FormatText;
using dcs::FormatTyped;

namespace
{
std::string Fmt(const char* fmt, std::vector<FormatArg> args, bool* ok = nullptr)
{
    // The marker shows whether FormatTyped wrote to the output at all; the refusal test relies on
    // finding it unchanged.
    std::string out = "<untouched>";
    const bool r = FormatTyped(fmt, args, out);
    if (ok) *ok = r;
    return out;
}
} // namespace

TEST(SafeFormat, FormatsLikePrintfWithWindowsSizes)
{
    const std::uint32_t dw = 3000000000u;
    const std::int32_t neg = -1;
    const std::string longText = "abcdef";
    struct Case {
        const char* fmt;
        std::vector<FormatArg> args;
        const char* expected;
    };
    // Integers are cut to the size the conversion names: %hd keeps 16 bits, so 70000 - 65536 =
    // 4464, and %li turns 3000000000 into 3000000000 - 4294967296 = -1294967296.
    const Case cases[] = {
        {"plain", {}, "plain"},
        {"%s=%li", {"n", 42}, "n=42"},
        {"[%10s|%-5s]", {"right", "l"}, "[     right|l    ]"},
        {"%08lx", {neg}, "ffffffff"},
        {"%lu", {dw}, "3000000000"},
        {"%li", {dw}, "-1294967296"}, // 32-bit long, as on Windows
        {"%I64d", {std::int64_t{-5000000000}}, "-5000000000"},
        {"%lld", {std::uint64_t{18446744073709551615u}}, "-1"},
        {"%hd", {70000}, "4464"},
        {"%5.2f%%", {3.14159}, " 3.14%"},
        {"%c%c", {'o', 'k'}, "ok"},
        {"%*d|%-*d|", {4, 7, 3, 1}, "   7|1  |"},
        {"%.3s", {longText}, "abc"},
        {"%s", {static_cast<const char*>(nullptr)}, "(null)"},
        {"%#x %#o", {255, 8}, "0xff 010"},
        {"%+d % d", {5, 5}, "+5  5"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(Fmt(c.fmt, c.args, &ok), c.expected) << c.fmt;
        EXPECT_TRUE(ok) << c.fmt;
    }
}

TEST(SafeFormat, RefusesFormatsThatDoNotFitTheArguments)
{
    struct Case {
        const char* fmt;
        std::vector<FormatArg> args;
    };
    const Case cases[] = {
        {"%s %s", {"only one"}},                      // reads past the arguments
        {"%d", {}},                                   // no argument at all
        {"%s", {42}},                                 // integer for a string
        {"%d", {"text"}},                             // string for an integer
        {"%f", {1}},                                  // integer for a double
        {"%n", {0}},                                  // writes memory
        {"%", {}},                                    // lone percent at the end
        {"%y", {1}},                                  // unknown conversion
        {"%99999d", {1}},                             // absurd width
        {"%.99999f", {1.0}},                          // absurd precision
        {"%*d", {"x", 1}},                            // star takes an integer
        {"%ls", {static_cast<const void*>(u"wide")}}, // a pointer is no string
    };
    for (const Case& c : cases) {
        // Starts as true so that the check below passes only if FormatTyped itself reports the
        // failure.
        bool ok = true;
        EXPECT_EQ(Fmt(c.fmt, c.args, &ok), "<untouched>") << c.fmt;
        EXPECT_FALSE(ok) << c.fmt;
    }
}

TEST(SafeFormat, UndefinedFlagCombinationsAreDroppedNotPassedOn)
{
    // The 0 flag on %s still pads to width 5, but with blanks; # and a precision on %c have no
    // effect.
    EXPECT_EQ(FormatText("[%05s][%#c][%.2c]", "ab", 'x', 'y'), "[   ab][x][y]");
    EXPECT_EQ(FormatText("%p", nullptr).empty(), false);
}

TEST(SafeFormat, FormatTextFallsBackToTheFormat)
{
    EXPECT_EQ(FormatText("%s and %s", "one"), "%s and %s");
    EXPECT_EQ(FormatText("%i items", 3), "3 items");
}
