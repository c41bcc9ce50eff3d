// The shared string table: strings split over CONTINUE records, rewriting in place with the
// width switch, and the layouts the analysis refuses.
#include "support/xls/tests/BiffBuilder.h"
#include "support/xls/tests/XlsTestUtil.h"

using namespace xlstest;

namespace
{

// A string's header: count, option byte, run count (option 0x08), phonetic size (option 0x04).
Bytes Header(std::uint16_t count, std::uint8_t opt, std::uint16_t runs = 0, std::uint32_t phonetic = 0)
{
    Bytes b;
    Add16(b, count);
    b.push_back(opt);
    if (opt & 0x08) Add16(b, runs);
    if (opt & 0x04) Add32(b, phonetic);
    return b;
}
Bytes Chars(const std::u16string& s, bool wide)
{
    Bytes b;
    for (char16_t c : s) {
        if (wide)
            Add16(b, c);
        else
            b.push_back(static_cast<std::uint8_t>(c));
    }
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes SstHead(std::uint32_t count)
{
    Bytes b;
    Add32(b, count);
    Add32(b, count);
    return b;
}

// A workbook whose SST is given raw and whose one sheet shows string i in cell (0, i).
std::string SaveWithStrings(const TempDir& dir, std::vector<Bytes> sst, int strings, const char* name = "sst.xls")
{
    WorkbookBuilder wb;
    wb.rawSst = std::move(sst);
    Sheet& s = wb.AddSheet(u"Texte");
    for (int i = 0; i < strings; ++i)
        s.Sst(0, static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i));
    s.Number(1, 0, 4711);
    const std::string path = dir.Path(name);
    wb.Save(path);
    return path;
}

TEST(SharedStrings, SplitStringsReadWholeAndTheAnalysisGoesOnBehindThem)
{
    TempDir dir;
    // String 2 is split in its characters (8-bit part, 16-bit continuation) and has a formatting
    // run; string 3 follows in the continuation with phonetic data.
    const std::string path = SaveWithStrings(dir,
                                             {Cat({SstHead(4), Header(5, 0), Chars(u"Alpha", false), Header(4, 0),
                                                   Chars(u"Beta", false), Header(10, 0x08, 1), Chars(u"Gamm", false)}),
                                              Cat({Bytes{0x01}, Chars(u"a-Ray!", true), Bytes{0, 0, 1, 0},
                                                   Header(5, 0x04, 0, 6), Chars(u"Delta", false), Bytes(6, 0x55)})},
                                             4);
    const XlrdBook book = ReadWithXlrd(path);
    ASSERT_TRUE(book.ok);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    const std::u16string expected[] = {u"Alpha", u"Beta", u"Gamma-Ray!", u"Delta"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ReadValue(xls, info, 0, 0, i), Text(expected[i])) << i;
        EXPECT_EQ(book.At(0, 0, i), Text(expected[i])) << i;
    }
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(4711));
    ASSERT_EQ(info.sstPositions.size(), 4u);
    EXPECT_EQ(info.sstPositions[2].wCount1, 4);
    EXPECT_EQ(info.sstPositions[2].wCount2, 6);
    EXPECT_NE(info.sstPositions[2].dwContPos, 0u);

    // Rewriting the split string: each part keeps its bytes; the 16-bit part turns 8-bit.
    Var v(u"Omega-Strahl");
    xls.WriteCell(0, 0, 2, info, &v);
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 2), Text(u"Omega-Strahl    "));
    EXPECT_EQ(ReadWithXlrd(path).At(0, 0, 2), Text(u"Omega-Strahl    "));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 3), Text(u"Delta"));
}

TEST(SharedStrings, TrailingDataSplitIntoTheContinuation)
{
    TempDir dir;
    const std::string path =
        SaveWithStrings(dir,
                        {Cat({SstHead(2), Header(6, 0x08, 2), Chars(u"Anlage", false), Bytes{0, 0, 1, 0}}),
                         Cat({Bytes{5, 0, 0, 0}, Header(4, 0), Chars(u"Nach", false)})},
                        2);
    ASSERT_TRUE(ReadWithXlrd(path).ok);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"Anlage"));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(u"Nach"));
    Var v(u"Fabrik");
    xls.WriteCell(0, 0, 0, info, &v);
    const XlrdBook book = ReadWithXlrd(path);
    EXPECT_EQ(book.At(0, 0, 0), Text(u"Fabrik"));
    EXPECT_EQ(book.At(0, 0, 1), Text(u"Nach"));
}

TEST(SharedStrings, HeaderEndingTheRecordWithAllCharactersInTheContinuationIsError16)
{
    TempDir dir;
    const std::string path =
        SaveWithStrings(dir, {Cat({SstHead(1), Header(4, 0)}), Cat({Bytes{0x00}, Chars(u"Text", false)})}, 1);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    Var v;
    const auto err = ErrorOf([&] { xls.ReadCell(0, 0, 0, info, &v); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_UNICODE_LENGTH);
    EXPECT_EQ(err->strFunction, "CSST::ReadData");
}

TEST(SharedStrings, StringOverFourRecordsWithWidthSwitches)
{
    TempDir dir;
    // String 1 goes on over three CONTINUE records: 8-bit, 16-bit and 8-bit characters; its
    // formatting run opens the last record, ahead of string 2.
    const std::string path = SaveWithStrings(
        dir,
        {Cat({SstHead(3), Header(6, 0), Chars(u"Anfang", false), Header(20, 0x08, 1), Chars(u"abcde", false)}),
         Cat({Bytes{0x01}, Chars(u"fgΩij", true)}), Cat({Bytes{0x00}, Chars(u"klmnopqrst", false)}),
         Cat({Bytes{0, 0, 1, 0}, Header(4, 0), Chars(u"Ende", false)})},
        3);
    const std::u16string original = u"abcdefgΩijklmnopqrst";
    ASSERT_EQ(ReadWithXlrd(path).At(0, 0, 1), Text(original));
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"Anfang"));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(original));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 2), Text(u"Ende"));
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(4711));

    // A new text is written when it fits into the characters the records hold: each part keeps
    // its bytes and takes the width its characters need (so 25 Latin characters fit after the
    // first case); a longer text is refused (error 17) and leaves the file as it is; a part that
    // must turn 16-bit with an odd count is error 16.
    struct Case {
        std::u16string write;
        std::u16string after; // "" with an error
        LONG error;
    };
    const Case cases[] = {
        {u"abcdefghijklmnoΩqrst", u"abcdefghijklmnoΩqrst", 0},   // 16 -> 8 bits, 8 -> 16 bits
        {u"neu", u"neu                 ", 0},                    // padded with blanks
        {u"Zähler Nr. 4711 - Störung!", u"", XLSERR_SST_HEADER}, // 26 characters
        {u"Ωbcdefghij", u"", XLSERR_UNICODE_LENGTH},             // 5 8-bit characters
        {u"Zähler Nr. 4711 - Störung", u"Zähler Nr. 4711 - Störung", 0},
        {original, original, 0},
    };
    for (const Case& c : cases) {
        const auto before = ReadAll(path);
        Var v(c.write);
        const auto err = ErrorOf([&] { xls.WriteCell(0, 0, 1, info, &v); });
        if (c.error) {
            ASSERT_TRUE(err) << Text(c.write);
            EXPECT_EQ(err->lErrorNo, c.error);
            EXPECT_EQ(err->strExtMsg, "B1");
            EXPECT_EQ(ReadAll(path), before);
            continue;
        }
        ASSERT_FALSE(err) << Text(c.write) << ": " << err->lErrorNo << " " << err->strFunction;
        EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(c.after));
        const XlrdBook book = ReadWithXlrd(path);
        EXPECT_EQ(book.At(0, 0, 1), Text(c.after));
        EXPECT_EQ(book.At(0, 0, 2), Text(u"Ende"));
        XlsInfoField fresh;
        EXPECT_EQ(ReadValue(xls, fresh, 0, 0, 1), Text(c.after));
        EXPECT_EQ(ReadValue(xls, fresh, 0, 0, 2), Text(u"Ende"));
    }
}

TEST(SharedStrings, LongStringsOfAnotherWriterAreRewrittenWithinTheirRecords)
{
    // long_strings.xls: A2 holds 9,000 16-bit characters, A4 20,000 8-bit characters.
    TempDir dir;
    const std::string path = dir.Copy("long_strings.xls");
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    const XlrdBook book = ReadWithXlrd(path);
    const std::u16string wide = book.At(0, 1, 0).text;
    ASSERT_EQ(wide.size(), 9000u);

    // A Latin text into the 16-bit string: it turns 8-bit and holds twice the characters.
    std::u16string latin;
    while (latin.size() < 18000)
        latin += u"Störung am Förderband; ";
    latin.resize(18000);
    Var v(latin);
    xls.WriteCell(0, 1, 0, info, &v);
    EXPECT_TRUE(ReadValue(xls, info, 0, 1, 0) == Text(latin));
    // Clearing blanks it; the strings after it read as before.
    xls.ClearAllText(info, u"Störung am");
    const XlrdBook after = ReadWithXlrd(path);
    EXPECT_TRUE(after.At(0, 1, 0) == Text(std::u16string(18000, u' ')));
    for (int r : {0, 2, 3, 4})
        EXPECT_TRUE(after.At(0, r, 0) == book.At(0, r, 0)) << r; // (too long to print)
    EXPECT_EQ(after.At(0, 4, 1), Text(u"Zähler"));

    // One character more than the records hold is refused.
    Var tooLong(std::u16string(20001, u'x'));
    const auto err = ErrorOf([&] { xls.WriteCell(0, 3, 0, info, &tooLong); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_SST_HEADER);
    EXPECT_EQ(err->strExtMsg, "A4");
    EXPECT_TRUE(ReadValue(xls, info, 0, 3, 0) == book.At(0, 3, 0));
}

TEST(SharedStrings, CountBeyondTheStringsLeavesTheFollowingRecordsToTheScan)
{
    TempDir dir;
    // 9 strings announced, 2 present; the globals' EOF follows.
    const std::string path = SaveWithStrings(
        dir, {Cat({SstHead(9), Header(3, 0), Chars(u"ein", false), Header(4, 0), Chars(u"zwei", false)})}, 2);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"ein"));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(u"zwei"));
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(4711));
    ASSERT_EQ(info.tables.size(), 1u);
}

struct WidthCase {
    std::u16string before; // the string in the file
    std::u16string write;
    std::u16string after; // "" with error
    LONG error;
};

TEST(SharedStrings, RewritingFitsTheWidth)
{
    const WidthCase cases[] = {
        {u"Anlage", u"ab", u"ab    ", 0},                        // 8-bit, shorter: blanks
        {u"Anlage", u"Kartonierer", u"Karton", 0},               // 8-bit, longer: cut
        {u"Anlage", u"\u0100xyz", u"\u0100xy", 0},               // 6 8-bit -> 3 16-bit
        {u"Anlage", u"ÿÿÿÿÿÿ", u"ÿÿÿÿÿÿ", 0},                    // 0xFF stays 8-bit
        {u"Stück", u"Ωx", u"", XLSERR_UNICODE_LENGTH},           // 5 8-bit characters
        {u"Шкаф", u"abc", u"abc     ", 0},                       // 4 16-bit -> 8 8-bit
        {u"Шкаф", u"Дом", u"Дом ", 0},                           // stays 16-bit
        {u"Шкаф", u"abcdΩ", u"abcd", 0},                         // the 8-bit window would reach "Ω": stays 16-bit
        {u"Anlage", u"\U0001F600\U0001F600", u"\U0001F600 ", 0}, // a pair that does not fit whole
    };
    for (const WidthCase& c : cases) {
        TempDir dir;
        WorkbookBuilder wb;
        wb.AddString(u"davor");
        wb.AddString(c.before);
        wb.AddString(u"danach");
        Sheet& s = wb.AddSheet(u"T");
        s.Sst(0, 0, 0);
        s.Sst(0, 1, 1);
        s.Sst(0, 2, 2);
        s.Sst(1, 1, 1); // a second cell showing the same string
        const std::string path = dir.Path("w.xls");
        wb.Save(path);
        const auto original = ReadAll(path);

        CXls xls;
        xls.SetFileName(path);
        XlsInfoField info;
        Var v(c.write);
        const auto err = ErrorOf([&] { xls.WriteCell(0, 0, 1, info, &v); });
        if (c.error) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->lErrorNo, c.error);
            EXPECT_EQ(err->strExtMsg, "B1");
            EXPECT_EQ(ReadAll(path), original);
            continue;
        }
        ASSERT_FALSE(err);
        EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(c.after));
        EXPECT_EQ(ReadValue(xls, info, 0, 1, 1), Text(c.after)); // every cell of the string
        const XlrdBook book = ReadWithXlrd(path);
        EXPECT_EQ(book.At(0, 0, 1), Text(c.after));
        EXPECT_EQ(book.At(0, 0, 0), Text(u"davor"));
        EXPECT_EQ(book.At(0, 0, 2), Text(u"danach"));
        // A fresh index sees the same layout.
        XlsInfoField fresh;
        EXPECT_EQ(ReadValue(xls, fresh, 0, 0, 1), Text(c.after));
    }
}

TEST(SharedStrings, SixCharactersBecomeThreeWideAndFiveAreError16)
{
    TempDir dir;
    const std::string path = dir.Copy("template.xls");
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    // Sheet "Zähler": A1 "Stunde" (6 8-bit characters), B1 "Stück" (5).
    EXPECT_EQ(ReadValue(xls, info, 1, 0, 0), Text(u"Stunde"));
    Var wide(u"Час\u0100");
    xls.WriteCell(1, 0, 0, info, &wide);
    EXPECT_EQ(ReadValue(xls, info, 1, 0, 0), Text(u"Час"));
    const auto idx = info.tables[1].FindCell(0, 0)->dwIndex;
    EXPECT_EQ(info.sstPositions[idx].wCount1, 3);
    EXPECT_EQ(info.sstPositions[idx].bOpt1 & 1, 1);

    Var five(u"Ω");
    const auto err = ErrorOf([&] { xls.WriteCell(1, 0, 1, info, &five); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_UNICODE_LENGTH);
    EXPECT_EQ(err->strExtMsg, "B1");
    EXPECT_EQ(ReadWithXlrd(path).At(1, 0, 0), Text(u"Час"));
}

} // namespace
