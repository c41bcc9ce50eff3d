// The shared string table: strings split over CONTINUE records, rewriting in place with the
// width switch, and the layouts the analysis refuses.
#include "platform/testkit/FileBuilders.h"
#include "support/xls/tests/XlsTestUtil.h"

#include <map>
#include <tuple>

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
std::string SaveWithStrings(const TempDir& dir, std::vector<Bytes> sst, int strings, const char* name = "sst.xls",
                            std::size_t padTo = 0)
{
    WorkbookBuilder wb;
    wb.padTo = padTo;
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
        3, "sst.xls", 4096);
    const std::u16string original = u"abcdefgΩijklmnopqrst";
    ASSERT_EQ(ReadWithXlrd(path).At(0, 0, 1), Text(original));
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"Anfang"));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(original));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 2), Text(u"Ende"));
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(4711));

    // A new text is written in place when it fits into the characters the records hold: each
    // part keeps its bytes and takes the width its characters need (so 25 Latin characters fit
    // after the first case); a part that must turn 16-bit with an odd count is error 16 and
    // leaves the file as it is; a longer text (last) gets a string of its own.
    struct Case {
        std::u16string write;
        std::u16string after; // "" with an error
        LONG error;
    };
    const Case cases[] = {
        {u"abcdefghijklmnoΩqrst", u"abcdefghijklmnoΩqrst", 0}, // 16 -> 8 bits, 8 -> 16 bits
        {u"neu", u"neu                 ", 0},                  // padded with blanks
        {u"Ωbcdefghij", u"", XLSERR_UNICODE_LENGTH},           // 5 8-bit characters
        {u"Zähler Nr. 4711 - Störung", u"Zähler Nr. 4711 - Störung", 0},
        {original, original, 0},
        {u"Zähler Nr. 4711 - Störung!", u"Zähler Nr. 4711 - Störung!", 0}, // 26 characters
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
    // The cell's own string takes a text that fits in place; a longer one is written whole into
    // a string of its own (never cut).
    const WidthCase cases[] = {
        {u"Anlage", u"ab", u"ab    ", 0},                                 // 8-bit, shorter: blanks
        {u"Anlage", u"Kartonierer", u"Kartonierer", 0},                   // 8-bit, longer: whole
        {u"Anlage", u"\u0100xy", u"\u0100xy", 0},                         // 6 8-bit -> 3 16-bit
        {u"Anlage", u"\u0100xyz", u"\u0100xyz", 0},                       // ... and one more: whole
        {u"Anlage", u"ÿÿÿÿÿÿ", u"ÿÿÿÿÿÿ", 0},                             // 0xFF stays 8-bit
        {u"Stück", u"Ωx", u"", XLSERR_UNICODE_LENGTH},                    // 5 8-bit characters
        {u"Шкаф", u"abc", u"abc     ", 0},                                // 4 16-bit -> 8 8-bit
        {u"Шкаф", u"Дом", u"Дом ", 0},                                    // stays 16-bit
        {u"Шкаф", u"abcdΩ", u"abcdΩ", 0},                                 // 16-bit, one more: whole
        {u"Anlage", u"\U0001F600\U0001F600", u"\U0001F600\U0001F600", 0}, // a pair that does not fit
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
        wb.padTo = 4096;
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
    Var wide(u"Час");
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

// A template whose labels repeat, stored as spreadsheet programs store them: each text once in
// the shared string table. "Zähler" is shown by A1, A2 and A3 of the first sheet, "Stück" and
// "Bediener" by a cell of each sheet. The stream is padded with zeros to padTo; a long text in
// C1 of the second sheet makes it 4096 bytes or more without padding. The first sheet has an
// INDEX record that points at its DBCELL record.
Bytes RepeatedLabelsStream(std::size_t padTo, bool bLongText)
{
    WorkbookBuilder wb;
    wb.padTo = padTo;
    const auto counter = wb.AddString(u"Zähler");
    const auto piece = wb.AddString(u"Stück");
    const auto op = wb.AddString(u"Bediener");
    Sheet& a = wb.AddSheet(u"Schicht");
    Bytes index(20, 0);
    index[8] = 3; // rows 0..2
    a.Raw(0x020B, index);
    a.Sst(0, 0, counter);
    a.Sst(0, 1, piece);
    a.Sst(1, 0, counter);
    a.Sst(1, 1, op);
    a.Sst(2, 0, counter);
    a.Number(2, 1, 1.5);
    a.Raw(0x00D7, Bytes(4, 0));
    Sheet& b = wb.AddSheet(u"Kopf");
    b.Sst(0, 0, piece);
    b.Sst(0, 1, op);
    if (bLongText) b.Sst(0, 2, wb.AddString(std::u16string(4000, u'x')));
    Bytes stream = wb.Stream();
    // The INDEX record's DBCELL position.
    std::size_t at = 0, indexAt = 0, dbcellAt = 0;
    while (at + 4 <= stream.size()) {
        const std::uint16_t type = static_cast<std::uint16_t>(stream[at] | stream[at + 1] << 8);
        const std::size_t len = static_cast<std::size_t>(stream[at + 2] | stream[at + 3] << 8);
        if (type == 0 && len == 0) break;
        if (type == 0x020B) indexAt = at;
        if (type == 0x00D7) dbcellAt = at;
        at += 4 + len;
    }
    for (int i = 0; i < 4; ++i)
        stream[indexAt + 4 + 16 + i] = static_cast<std::uint8_t>(dbcellAt >> (8 * i));
    return stream;
}

// The record type at the position the first INDEX record gives for its DBCELL (python3-olefile).
int IndexedRecordType(const std::string& path)
{
    int status = -1;
    const std::string out =
        RunCapture({"/usr/bin/python3", "-c",
                    "import sys, struct, olefile\n"
                    "d = olefile.OleFileIO(sys.argv[1]).openstream('Workbook').read()\n"
                    "p = 0\n"
                    "while True:\n"
                    "    t, n = struct.unpack_from('<HH', d, p)\n"
                    "    if t == 0x20B: break\n"
                    "    p += 4 + n\n"
                    "print(struct.unpack_from('<H', d, struct.unpack_from('<I', d, p + 20)[0])[0])\n",
                    path},
                   &status);
    return status == 0 ? std::stoi(out) : -1;
}

struct RepeatedLabelWrite {
    int table, row, col;
    std::u16string text;
};

// Each write changes its cell only: a shared text gets a string of its own, the cell's own
// string is rewritten in place (padded), the text the cells share already changes nothing.
const RepeatedLabelWrite kRepeatedLabelWrites[] = {
    {0, 1, 0, u"Bediener 4711"}, // "Zähler" of A1, A2, A3
    {0, 2, 0, u"Zähler"},        // what A1 and A3 show already
    {1, 0, 0, u"Karton"},        // "Stück" of B1 and Kopf!A1
    {0, 0, 1, u"Dose"},          // "Stück" is B1's alone now
    {0, 1, 0, u"Op 7"},          // A2's own string
    {1, 0, 1, u"Ω-Linie"},       // "Bediener" of B2 and Kopf!B1, 16-bit
};

void ExpectRepeatedLabelsAfterWrites(const std::string& path, bool bLongText)
{
    const std::map<std::tuple<int, int, int>, CellValue> expected = {
        {{0, 0, 0}, Text(u"Zähler")},
        {{0, 0, 1}, Text(u"Dose ")},
        {{0, 1, 0}, Text(u"Op 7         ")},
        {{0, 1, 1}, Text(u"Bediener")},
        {{0, 2, 0}, Text(u"Zähler")},
        {{0, 2, 1}, Num(1.5)},
        {{1, 0, 0}, Text(u"Karton")},
        {{1, 0, 1}, Text(u"Ω-Linie")},
        {{1, 0, 2}, bLongText ? Text(std::u16string(4000, u'x')) : CellValue{}},
    };
    const XlrdBook book = ReadWithXlrd(path);
    ASSERT_TRUE(book.ok);
    ASSERT_EQ(book.sheets.size(), 2u);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField fresh;
    for (int t = 0; t < 2; ++t) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const auto it = expected.find({t, r, c});
                const CellValue want = it == expected.end() ? CellValue{} : it->second;
                EXPECT_TRUE(book.At(static_cast<std::size_t>(t), r, c) == want)
                    << "xlrd " << t << " " << CXls::RefAsString(r, c) << ": "
                    << book.At(static_cast<std::size_t>(t), r, c);
                if (t == 0 ? (r < 3 && c < 2) : (r == 0 && c < (bLongText ? 3 : 2))) {
                    EXPECT_TRUE(ReadValue(xls, fresh, t, r, c) == want)
                        << "CXls " << t << " " << CXls::RefAsString(r, c);
                }
            }
        }
    }
    EXPECT_EQ(IndexedRecordType(path), 0x00D7);
}

TEST(SharedStrings, RepeatedLabelsKeepTheirTextWhenOneOfTheirCellsIsWritten)
{
    struct Layout {
        const char* name;
        std::size_t padTo;
        bool bLongText;
    };
    // Room in the stream's zero padding; no padding, so that the stream grows.
    for (const Layout& layout : {Layout{"padded", 8192, false}, Layout{"growing", 0, true}}) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        cfbtest::CfbBuilder cfb(3);
        cfb.AddStream(0, u"Workbook", RepeatedLabelsStream(layout.padTo, layout.bLongText));
        const std::string path = dir.Path("written.xls");
        const std::string fill = dir.Path("fill.xls");
        WorkbookBuilder::WriteFile(path, cfb.Build());
        WorkbookBuilder::WriteFile(fill, cfb.Build());

        // One write after the other, each opening the file.
        {
            CXls xls;
            xls.SetFileName(path);
            XlsInfoField info;
            for (const RepeatedLabelWrite& w : kRepeatedLabelWrites) {
                const auto before = ReadAll(path);
                Var v(w.text);
                const auto err = ErrorOf([&] { xls.WriteCell(w.table, w.row, w.col, info, &v); });
                ASSERT_FALSE(err) << CXls::RefAsString(w.row, w.col) << ": " << err->lErrorNo << " "
                                  << err->strFunction;
                if (w.text == u"Zähler") {
                    EXPECT_EQ(ReadAll(path), before) << "nothing to change";
                }
            }
            ExpectRepeatedLabelsAfterWrites(path, layout.bLongText);
        }
        // The same writes as one fill: reads in between see them, and Close leaves the same bytes.
        {
            CXls xls;
            xls.SetFileName(fill);
            XlsInfoField info;
            ASSERT_TRUE(xls.OpenWrite());
            for (const RepeatedLabelWrite& w : kRepeatedLabelWrites) {
                Var v(w.text);
                ASSERT_FALSE(ErrorOf([&] { xls.WriteCell(w.table, w.row, w.col, info, &v); }));
            }
            EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"Zähler"));
            EXPECT_EQ(ReadValue(xls, info, 1, 0, 1), Text(u"Ω-Linie"));
            xls.Close();
            EXPECT_EQ(ReadAll(fill), ReadAll(path));
        }
    }
}

TEST(SharedStrings, AStreamThatCannotGrowRefusesASharedTextAndKeepsEveryCell)
{
    // A small workbook without padding lies in the compound file's mini stream, which does not
    // grow: the write fails and every cell keeps its text.
    TempDir dir;
    cfbtest::CfbBuilder cfb(3);
    cfb.AddStream(0, u"Workbook", RepeatedLabelsStream(0, false));
    const std::string path = dir.Path("small.xls");
    WorkbookBuilder::WriteFile(path, cfb.Build());
    const auto original = ReadAll(path);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    Var v(u"Bediener 4711");
    const auto err = ErrorOf([&] { xls.WriteCell(0, 1, 0, info, &v); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->strExtMsg, "A2");
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Text(u"Zähler"));
    // The text the cells share already is no change.
    Var same(u"Zähler");
    EXPECT_FALSE(ErrorOf([&] { xls.WriteCell(0, 1, 0, info, &same); }));
    EXPECT_EQ(ReadAll(path), original);
    const XlrdBook book = ReadWithXlrd(path);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(book.At(0, r, 0), Text(u"Zähler")) << r;
}

} // namespace
