// Command line of the trace window and the line formats of its COM class.
#include "support/trace/DbgItf.h"
#include "support/trace/TraceSettings.h"

#include <gtest/gtest.h>

#include <array>

namespace
{

// Copies the C array into a std::array so that EXPECT_EQ compares the four widths by value and not
// two addresses.
std::array<int, 4> Widths(const CTraceSettings& s)
{
    return {s.nColumnWidth[0], s.nColumnWidth[1], s.nColumnWidth[2], s.nColumnWidth[3]};
}

} // namespace

TEST(TraceViewCommandLine, LinesAndColumnWidths)
{
    // A line count of 5 or 70000 leaves the default 10001, whereas widths are clamped to their
    // column's range: 5,100,10,90 becomes 10,50,20,80. Omitted columns keep their defaults, a
    // fifth value is ignored, and a first value that is no number also leaves the 30 after it
    // unused.
    const struct {
        const char* cmd;
        LONG lines;
        std::array<int, 4> widths;
    } cases[] = {
        {"", 10001, {10, 25, 45, 45}},
        {"/lines=5", 10001, {10, 25, 45, 45}},
        {"/lines=70000", 10001, {10, 25, 45, 45}},
        {"/lines=20", 20, {10, 25, 45, 45}},
        {"-LINES=65000", 65000, {10, 25, 45, 45}},
        {"/lines=10 /lines=abc", 10, {10, 25, 45, 45}},
        {"/ColumnWidth=5,100,10,90", 10001, {10, 50, 20, 80}},
        {"/ColumnWidth=15", 10001, {15, 25, 45, 45}},
        {"/columnwidth=12,30", 10001, {12, 30, 45, 45}},
        {"/ColumnWidth=20,50,80,80,99", 10001, {20, 50, 80, 80}},
        {"/lines=500 /ColumnWidth=11,26,46,46", 500, {11, 26, 46, 46}},
        {"/ColumnWidth=x,30", 10001, {10, 25, 45, 45}},
    };
    for (const auto& c : cases) {
        // Fresh settings for each row, so that a default shows wherever the command line sets
        // nothing.
        CTraceSettings s;
        const CStartOptions o = ParseCommandLine(c.cmd, s);
        EXPECT_EQ(o.nAction, START_RUN) << c.cmd;
        EXPECT_EQ(s.lMaxLines, c.lines) << c.cmd;
        EXPECT_EQ(Widths(s), c.widths) << c.cmd;
    }
}

TEST(TraceViewCommandLine, ActionsAndEmbedding)
{
    // COM starts a local server with -Embedding; it is reported beside the action, which stays
    // START_RUN.
    const struct {
        const char* cmd;
        tagStartAction action;
        bool embedding;
    } cases[] = {
        {"/RegServer", START_REGSERVER, false},
        {"-regserver", START_REGSERVER, false},
        {"/UnregServer", START_UNREGSERVER, false},
        {"/RegServer /x", START_RUN, false}, // the rest of the line must be the word alone
        {"/?", START_USAGE, false},
        {"-Embedding", START_RUN, true},
        {"-Embedding /lines=20", START_RUN, true},
    };
    for (const auto& c : cases) {
        CTraceSettings s;
        const CStartOptions o = ParseCommandLine(c.cmd, s);
        EXPECT_EQ(o.nAction, c.action) << c.cmd;
        EXPECT_EQ(o.bEmbedding, c.embedding) << c.cmd;
    }
    // The usage text must quote the same limits that the width clamping applies.
    EXPECT_NE(UsageText().find("/ColumnWidth: 10-20,10-50,20-80,20-80\n"), std::string::npos);
}

TEST(TraceViewErrorLine, SystemAndApplicationErrorsLineUp)
{
    // The third field is the day of the week, so the date is the 15th, not the 2nd.
    const SYSTEMTIME st{2026, 12, 2, 15, 10, 20, 30, 123};
    const int widths[4] = {10, 25, 45, 45};
    // A 1 after the error code prints it in hex, -2147467259 as 0x80004005; a 0 prints it in
    // decimal, right-aligned to the same ten characters.
    const std::string sys = FormatErrorLine(st, "ZDas", "CDas::Init", -2147467259, 1, "Unspecified error", "x", widths);
    const std::string app = FormatErrorLine(st, "ZDas", "CDas::Init", 5, 0, "Unspecified error", "x", widths);
    EXPECT_EQ(sys, "E; 15:12:2026; 10:20:30.123; ZDas      ; CDas::Init               ; 0x80004005; "
                   "Unspecified error                            ; x                                            ;\r\n");
    EXPECT_EQ(app, "E; 15:12:2026; 10:20:30.123; ZDas      ; CDas::Init               ;          5; "
                   "Unspecified error                            ; x                                            ;\r\n");
    EXPECT_EQ(sys.size(), app.size());
    // Both lines are 175 characters long: 125 for the four columns and 50 for everything else.
    EXPECT_LE(sys.size(), std::size_t(10 + 25 + 45 + 45 + 98));
}

TEST(TraceViewErrorLine, LongTextsBorrowFromTheNextColumnAndSpecialCharactersAreReplaced)
{
    const SYSTEMTIME st{2026, 1, 0, 2, 3, 4, 5, 6};
    const int widths[4] = {10, 25, 45, 45};
    const std::string module18(18, 'M');
    // The module takes 18 columns; the function column gives back 8 (17 left, its text is 12).
    std::string line = FormatErrorLine(st, module18, "CX::Function", 5, 0, "m", "e", widths);
    EXPECT_NE(line.find("; " + module18 + "; CX::Function     ;"), std::string::npos) << line;
    // Not below the function text's own length: the rest of the debt goes on to the message.
    line = FormatErrorLine(st, module18, std::string(20, 'F'), 5, 0, "m", "e", widths);
    // The function column can give back only 5 of the 8 (25 down to 20), so the message gives the
    // other 3: 42 wide, one letter and 41 spaces.
    EXPECT_NE(line.find("; " + std::string(20, 'F') + ";          5; m" + std::string(41, ' ') + ";"),
              std::string::npos)
        << line;
    // Tab, line feed and ";" in a text.
    line = FormatErrorLine(st, "ZDas", "F", 1, 0, "a\tb\nc;d\re", "", widths);
    // Carriage return also becomes a space, and ";" a comma, so that a text cannot add a column.
    EXPECT_NE(line.find("; a b c,d e "), std::string::npos) << line;
    // The first line feed must be the closing one, or one record would span two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}
