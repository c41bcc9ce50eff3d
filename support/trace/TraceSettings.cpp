/*
 * Turns the command line into a start action and display settings. ParseCommandLine scans for "-"
 * and "/", compares the text after each with the known names and lets ReadNumber pick out the
 * values. Settings go straight into the caller's object, while the action and the COM flag are
 * returned.
 */
#include "support/trace/TraceSettings.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace
{

using dcs::base::EqualNoCase;
using dcs::base::StartsWithNoCase;

// A decimal number at the start of text as atoi reads it (leading blanks, sign, digits); pos
// gets the position after it. False when there are no digits. Large values saturate.
bool ReadNumber(std::string_view text, std::size_t& pos, long& value)
{
    std::size_t i = pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // The cap keeps a long digit string out of range instead of letting it wrap: 70000000000
        // ends as 1000000000, which /lines then rejects.
        v = std::min<long>(v * 10 + (text[i] - '0'), 1000000000L);
        ++i;
    }
    if (i == digits) return false;
    value = negative ? -v : v;
    // Only success moves pos and sets value; on failure both keep what the caller had.
    pos = i;
    return true;
}

} // namespace

CTraceSettings& TraceSettings()
{
    static CTraceSettings settings;
    return settings;
}

CStartOptions ParseCommandLine(std::string_view strCommandLine, CTraceSettings& settings)
{
    static constexpr int kMin[4] = {10, 10, 20, 20};
    static constexpr int kMax[4] = {20, 50, 80, 80};
    CStartOptions options;
    std::size_t pos = strCommandLine.find_first_of("-/");
    while (pos != std::string_view::npos) {
        const std::string_view token = strCommandLine.substr(pos + 1);
        // The token runs to the end of the command line, so a match here means nothing follows and
        // the scan can stop.
        if (EqualNoCase(token, "UnregServer")) {
            options.nAction = START_UNREGSERVER;
            return options;
        }
        if (EqualNoCase(token, "RegServer")) {
            options.nAction = START_REGSERVER;
            return options;
        }
        if (StartsWithNoCase(token, "Lines=")) {
            // Skips the 6 characters of "Lines="; the 12 below do the same for "ColumnWidth=".
            std::size_t at = 6;
            long n = 0;
            if (ReadNumber(token, at, n) && n >= CTraceSettings::MIN_LINES && n <= CTraceSettings::MAX_LINES)
                settings.lMaxLines = n;
        } else if (StartsWithNoCase(token, "ColumnWidth=")) {
            std::size_t at = 12;
            for (int i = 0; i < 4; ++i) {
                long w = 0;
                if (!ReadNumber(token, at, w)) break;
                // Widths not given keep their values: "5,30,90" sets 10, 30 and 80 and leaves the
                // fourth alone.
                settings.nColumnWidth[i] = static_cast<int>(std::clamp<long>(w, kMin[i], kMax[i]));
                if (at >= token.size() || token[at] != ',') break;
                ++at;
            }
        } else if (StartsWithNoCase(token, "Embedding")) {
            options.bEmbedding = true;
        } else if (EqualNoCase(token, "?")) {
            options.nAction = START_USAGE;
        }
        // The search resumes just after the last mark, not after the value, so a minus sign inside
        // a value starts a token too; "/lines=-5" yields a second token "5", which matches
        // nothing.
        pos = strCommandLine.find_first_of("-/", pos + 1);
    }
    return options;
}

std::string UsageText()
{
    return std::string("Usage: \n") + "e.g.:\n" + "  TraceView /lines=500 /ColumnWidth=10,25,45,45\n\n" +
           "Valid range for\n" + "       /lines: 10 - 65000\n" + "       /ColumnWidth: 10-20,10-50,20-80,20-80\n" +
           " (do not use space characters in program parameter) ";
}
