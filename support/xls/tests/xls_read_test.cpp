// Reading cells: every cell of every fixture as python3-xlrd reads it; opening, versions and
// the errors of reading.
#include "platform/testkit/FileBuilders.h"
#include "support/xls/tests/XlsTestUtil.h"

#include <fcntl.h>
#include <sys/file.h>

using namespace xlstest;

namespace
{

// One fixture and the file that serves as its reference. The two names are equal except where both
// hold the same workbook stream; version is the value ScanFile has to leave in info.nVersion.
struct OracleCase {
    const char* fixture;
    const char* oracle; // the file xlrd reads (v4_storage.xls holds template.xls's stream)
    int version;
};

class OracleRead : public ::testing::TestWithParam<OracleCase>
{
};

// The comparison runs in both directions. The first inner loop takes the cells xlrd knows and
// checks that they lie in the used range; the second takes the positions of the used range, blank
// ones included, and compares the values. Without the first, a cell that the library's range
// leaves out would go unnoticed.
TEST_P(OracleRead, EveryCellReadsAsXlrdReadsIt)
{
    const OracleCase& tc = GetParam();
    const XlrdBook book = ReadWithXlrd(FixturePath(tc.oracle));
    ASSERT_TRUE(book.ok) << "xlrd cannot read " << tc.oracle;

    CXls xls;
    xls.SetFileName(FixturePath(tc.fixture));
    XlsInfoField info;
    // Opened by hand so that the file stays open until Close; from the closed state a read opens
    // and closes the file itself.
    ASSERT_TRUE(xls.OpenRead());
    xls.ScanFile(info);
    EXPECT_EQ(info.nVersion, tc.version);
    // This has to be an ASSERT, since the loop below uses the table number as an index into
    // book.sheets.
    ASSERT_EQ(info.tables.size(), book.sheets.size());

    std::size_t compared = 0;
    for (std::size_t t = 0; t < info.tables.size(); ++t) {
        const XlsTableEntry& table = info.tables[t];
        for (const auto& [rc, value] : book.sheets[t].cells) {
            // Ranges are half-open: lRowEnd and wColumnEnd are one past the last row and column.
            EXPECT_TRUE(rc.first >= table.lFirstRow && rc.first < table.lRowEnd && rc.second >= table.wFirstColumn &&
                        rc.second < table.wColumnEnd)
                << "xlrd cell outside the used range: " << CXls::RefAsString(rc.first, rc.second);
        }
        for (int r = table.lFirstRow; r < table.lRowEnd; ++r) {
            for (int c = table.wFirstColumn; c < table.wColumnEnd; ++c) {
                const int ti = static_cast<int>(t);
                EXPECT_EQ(ReadValue(xls, info, ti, r, c), book.At(t, r, c))
                    << tc.fixture << " table " << t << " " << CXls::RefAsString(r, c);
                ++compared;
            }
        }
    }
    // With empty used ranges the loops above compare nothing and the test would pass, so at least
    // one comparison is demanded.
    EXPECT_GT(compared, 0u);
    xls.Close();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OracleRead,
                         ::testing::Values(OracleCase{"template.xls", "template.xls", 2},
                                           OracleCase{"template_gnumeric.xls", "template_gnumeric.xls", 2},
                                           OracleCase{"small_gnumeric.xls", "small_gnumeric.xls", 2},
                                           OracleCase{"v4_storage.xls", "template.xls", 2},
                                           OracleCase{"biff8_labels.xls", "biff8_labels.xls", 2},
                                           OracleCase{"long_strings.xls", "long_strings.xls", 2},
                                           OracleCase{"biff4_plain.xls", "biff4_plain.xls", 1}),
                         [](const ::testing::TestParamInfo<OracleCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so template.xls becomes template_xls. The name comes from the
                             // fixture and not from the oracle, because two cases share the oracle
                             // template.xls and test names must be unique.
                             std::string name = info.param.fixture;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(XlsRead, ReadingOpensAndClosesTheFileItself)
{
    CXls xls;
    xls.SetFileName(FixturePath("small_gnumeric.xls"));
    XlsInfoField info;
    // Starts with an empty info on a closed object: this one call opens the file, fills the index
    // and closes the file again. The read of A1 further down reuses that index and opens the file
    // anew.
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(42));
    EXPECT_EQ(xls.GetState(), CXls::STATE_CLOSED);
    EXPECT_EQ(info.nVersion, 2);
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"Größe"));
}

TEST(XlsRead, ReadWhileOpenForWritingKeepsTheFileOpenForWriting)
{
    TempDir dir;
    CXls xls;
    xls.SetFileName(dir.Copy("template.xls"));
    XlsInfoField info;
    ASSERT_TRUE(xls.OpenWrite());
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 1), Text(u"Füller Größe 2"));
    EXPECT_EQ(xls.GetState(), CXls::STATE_WRITE);
    // On an object that is already open, OpenRead reports false without an error and does not turn
    // the write state into a read state.
    EXPECT_FALSE(xls.OpenRead());
    EXPECT_EQ(xls.GetState(), CXls::STATE_WRITE);
}

TEST(XlsRead, ChartBeforeTheWorksheetGivesOneTable)
{
    CXls xls;
    xls.SetFileName(FixturePath("biff8_labels.xls"));
    XlsInfoField info;
    xls.ScanFile(info);
    // The chart gets no table entry, so table numbers count worksheets alone and the sheet behind
    // the chart is table 0.
    ASSERT_EQ(info.tables.size(), 1u);
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"Hallo"));
}

TEST(XlsRead, BlankCellsInsideTheUsedRangeReadEmpty)
{
    CXls xls;
    xls.SetFileName(FixturePath("template.xls"));
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 6, 2), CellValue{});  // BLANK
    EXPECT_EQ(ReadValue(xls, info, 0, 18, 7), CellValue{}); // MULBLANK
    EXPECT_EQ(ReadValue(xls, info, 3, 2, 3), CellValue{});
    // A boolean reads empty too.
    CXls plain;
    plain.SetFileName(FixturePath("biff4_plain.xls"));
    XlsInfoField pinfo;
    EXPECT_EQ(ReadValue(plain, pinfo, 0, 5, 3), CellValue{});
}

// The checks go by the used range of the sheet, not by the limits of the format: row 5 is a valid
// row in a worksheet but lies behind this sheet's last row, 4.
TEST(XlsRead, AddressErrors)
{
    CXls xls;
    xls.SetFileName(FixturePath("biff8_labels.xls")); // rows 0..4, columns 0..4
    XlsInfoField info;
    // The row 70000 does not fit into 16 bits, where it would turn into 4464. The expected message
    // shows the number as the caller passed it.
    struct Case {
        int table, row, col;
        const char* ext;
    } cases[] = {
        {1, 0, 0, "Table number invalid, no= 1"},      {-1, 0, 0, "Table number invalid, no= -1"},
        {0, 5, 0, "Row number invalid. Row= 5"},       {0, -1, 0, "Row number invalid. Row= -1"},
        {0, 0, 5, "Column number invalid. Column= 5"}, {0, 70000, 0, "Row number invalid. Row= 70000"},
    };
    for (const Case& c : cases) {
        Var v;
        const auto err = ErrorOf([&] { xls.ReadCell(c.table, c.row, c.col, info, &v); });
        ASSERT_TRUE(err) << c.ext;
        EXPECT_EQ(err->lErrorNo, XLSERR_ADDRESS_INVALID);
        EXPECT_EQ(err->strExtMsg, c.ext);
        EXPECT_EQ(err->strFunction, "CXls::ReadCell");
        // The HRESULT can be derived from the error number alone. 0x8004 at the front marks a
        // failure with an interface-specific code.
        EXPECT_EQ(CAppErr(err->lErrorNo).GetHResult(), static_cast<HRESULT>(0x8004020Eu));
    }
}

TEST(XlsOpen, FilesThatAreNoWorkbooks)
{
    TempDir dir;
    // A text file; a plain file with an Excel 5 BOF; an empty file.
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(dir.Path("text.xls")) << "Stunde;Stueck\n1;2\n";
        // A lone BOF record is enough here: its first word, 0x0500, is the version, and the file
        // is refused because of it before any cell is looked for.
        Bytes biff5;
        Bytes bof;
        Add16(bof, 0x0500);
        Add16(bof, 0x0010);
        AddRecord(biff5, 0x0809, bof);
        WorkbookBuilder::WriteFile(dir.Path("biff5.xls"), biff5);
        WorkbookBuilder::WriteFile(dir.Path("empty.xls"), {});
    }
    struct Case {
        std::string file;
        LONG error;
    } cases[] = {{dir.Path("text.xls"), XLSERR_NO_EXCEL_FILE},
                 {dir.Path("biff5.xls"), XLSERR_WRONG_VERSION},
                 {dir.Path("empty.xls"), XLSERR_NO_EXCEL_FILE}};
    for (const Case& c : cases) {
        CXls xls;
        xls.SetFileName(c.file);
        XlsInfoField info;
        Var v;
        const auto err = ErrorOf([&] { xls.ReadCell(0, 0, 0, info, &v); });
        ASSERT_TRUE(err) << c.file;
        EXPECT_EQ(err->lErrorNo, c.error) << c.file;
        EXPECT_EQ(err->strExtMsg, c.file);
        EXPECT_EQ(err->strFunction, "CXls::GetFileVersion");
        // A failed version check leaves the info as it was, with no version recorded.
        EXPECT_EQ(info.nVersion, 0);
    }
}

TEST(XlsOpen, MissingFileAndWorkbookWithoutWorkbookStream)
{
    CXls missing;
    missing.SetFileName(FixturePath("no_such_file.xls"));
    auto err = ErrorOf([&] { missing.OpenRead(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_OPEN_FAILED);
    EXPECT_EQ(err->strExtMsg, FixturePath("no_such_file.xls"));
    EXPECT_EQ(err->strFunction, "CXls::PrivatOpen");
    // After a failed open the object counts as closed, so no Close is needed before the next
    // attempt.
    EXPECT_EQ(missing.GetState(), CXls::STATE_CLOSED);

    // An Excel 95 workbook (written by gnumeric) keeps its records in a stream named "Book":
    // a version this library does not read, error 9.
    CXls old;
    old.SetFileName(FixturePath("biff7_gnumeric.xls"));
    err = ErrorOf([&] { old.OpenRead(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->nErrorType, ERRTYPE_APPLICATION);
    EXPECT_EQ(err->lErrorNo, XLSERR_WRONG_VERSION);
    EXPECT_EQ(err->strErrorMsg, "Excel file is no Excel 4 or Excel 97 format.");
    EXPECT_EQ(err->strExtMsg, FixturePath("biff7_gnumeric.xls"));
    EXPECT_EQ(old.GetState(), CXls::STATE_CLOSED);
    // Opening for writing makes the same distinction as opening for reading.
    EXPECT_EQ(ErrorOf([&] { old.OpenWrite(); })->lErrorNo, XLSERR_WRONG_VERSION);

    // A compound file with neither stream: the storage's failure, told in words, names the
    // stream it misses.
    TempDir dir;
    {
        // The compound file itself is valid, so opening the storage succeeds and the failure comes
        // from looking up the stream. That is why the error is of type ERRTYPE_COM and carries the
        // storage's own code, unlike the workbook with a "Book" stream above.
        cfbtest::CfbBuilder cfb(3);
        cfb.AddStream(0, u"Notiz", Bytes(100, 'x'));
        WorkbookBuilder::WriteFile(dir.Path("notiz.xls"), cfb.Build());
    }
    CXls none;
    none.SetFileName(dir.Path("notiz.xls"));
    err = ErrorOf([&] { none.OpenRead(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->nErrorType, ERRTYPE_COM);
    EXPECT_EQ(err->lErrorNo, STG_E_FILENOTFOUND);
    EXPECT_EQ(err->strErrorMsg, "The system cannot find the file specified.");
    EXPECT_EQ(err->strExtMsg, dir.Path("notiz.xls") + "; stream \"Workbook\" not found");
    EXPECT_EQ(none.GetState(), CXls::STATE_CLOSED);
}

TEST(XlsOpen, CompoundFileHeldByAnotherObjectCannotBeOpened)
{
    TempDir dir;
    const std::string path = dir.Copy("template.xls");
    CXls writer;
    writer.SetFileName(path);
    ASSERT_TRUE(writer.OpenWrite());
    CXls reader;
    reader.SetFileName(path);
    const auto err = ErrorOf([&] { reader.OpenRead(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_OPEN_FAILED);
    // 0x80030020 is STG_E_SHAREVIOLATION. For a compound file even a reader is kept out while
    // another object has it open for writing.
    EXPECT_EQ(err->strExtMsg, path + "; StgOpenStorage returned: 0x80030020");
    writer.Close();
    // The same reader object succeeds now, so the refused attempt left nothing behind in it.
    EXPECT_TRUE(reader.OpenRead());
}

TEST(XlsOpen, PlainFileSharing)
{
    TempDir dir;
    const std::string path = dir.Copy("biff4_plain.xls");
    CXls writer;
    writer.SetFileName(path);
    ASSERT_TRUE(writer.OpenWrite());
    // Reading shares the file with a writer; a second writer is refused.
    CXls reader;
    reader.SetFileName(path);
    EXPECT_TRUE(reader.OpenRead());
    CXls second;
    second.SetFileName(path);
    const auto err = ErrorOf([&] { second.OpenWrite(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_OPEN_FAILED);
    // A plain file is not opened as a storage, so the message is the path without a StgOpenStorage
    // code.
    EXPECT_EQ(err->strExtMsg, path);
    writer.Close();
    // The reader is still open at this point: it was the first writer that kept the second one
    // out, not the reader.
    EXPECT_TRUE(second.OpenWrite());
}

// The drive letter X is mapped to a directory by the environment variable DCS_DRIVE_X. The name is
// given with backslashes and in another case than on disk, and must still find Daten/Schicht.xls.
TEST(XlsOpen, WindowsFormNames)
{
    TempDir dir;
    std::filesystem::create_directories(dir.Path("Daten"));
    std::filesystem::copy_file(FixturePath("small_gnumeric.xls"), dir.Path("Daten/Schicht.xls"));
    const char* old = std::getenv("DCS_DRIVE_X");
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // the pointer serves just to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("DCS_DRIVE_X", dir.Path("").c_str(), 1);
    CXls xls;
    xls.SetFileName("X:\\daten\\SCHICHT.XLS");
    XlsInfoField info;
    // An EXPECT, not an ASSERT: returning here would skip the restoring below and leave the drive
    // mapping set for later tests.
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(42));
    if (old)
        ::setenv("DCS_DRIVE_X", saved.c_str(), 1);
    else
        ::unsetenv("DCS_DRIVE_X");
}

TEST(XlsOpen, OpenStateTransitions)
{
    CXls xls;
    xls.SetFileName(FixturePath("small_gnumeric.xls"));
    EXPECT_TRUE(xls.OpenRead());
    EXPECT_FALSE(xls.OpenRead());
    EXPECT_EQ(xls.GetState(), CXls::STATE_READ);
    // Giving an open object a new name closes the old file first, so name and open file cannot
    // belong to different workbooks.
    xls.SetFileName(FixturePath("biff4_plain.xls"));
    EXPECT_EQ(xls.GetState(), CXls::STATE_CLOSED);
    // Close on a closed object changes neither the state nor the file name.
    xls.Close();
    EXPECT_EQ(xls.GetState(), CXls::STATE_CLOSED);
    EXPECT_EQ(xls.GetFileName(), FixturePath("biff4_plain.xls"));
}

TEST(XlsIndex, KeptFileInfoOnAReplacedFileIsError18)
{
    TempDir dir;
    const std::string path = dir.Copy("small_gnumeric.xls", "book.xls");
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 1, 0), Num(42));
    // Another workbook takes the file's place; the kept index points into the old layout.
    std::filesystem::copy_file(FixturePath("template.xls"), path, std::filesystem::copy_options::overwrite_existing);
    Var v;
    // The read above closed the file, so this call opens the new workbook with the index of the
    // old one. The error tells the caller that the index is stale; a fresh XlsInfoField is the way
    // to read the replaced file.
    const auto err = ErrorOf([&] { xls.ReadCell(0, 1, 0, info, &v); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_FILEINFO_WRONG);
    EXPECT_EQ(err->strExtMsg, path);
}

TEST(XlsIndex, IndexCostsTheRealCellsOnly)
{
    // A sheet that declares the whole grid with a few cells, and an empty one.
    TempDir dir;
    WorkbookBuilder wb;
    Sheet& big = wb.AddSheet(u"Gross");
    // The declared grid has 65536 * 256 = 16,777,216 positions. The index must hold the two NUMBER
    // cells added below and no entry for the blank positions.
    big.Dimensions(0, 65536, 0, 256);
    big.Number(0, 0, 1.5);
    big.Number(65535, 255, 2.5);
    Sheet& empty = wb.AddSheet(u"Leer");
    empty.Dimensions(0, 0, 0, 0);
    wb.Save(dir.Path("big.xls"));

    CXls xls;
    xls.SetFileName(dir.Path("big.xls"));
    XlsInfoField info;
    xls.ScanFile(info);
    ASSERT_EQ(info.tables.size(), 2u);
    EXPECT_EQ(info.tables[0].Cells().size(), 2u);
    EXPECT_EQ(info.tables[0].lRowEnd, 65536);
    EXPECT_EQ(ReadValue(xls, info, 0, 65535, 255), Num(2.5));
    // Inside the used range a position without an index entry reads empty; it is not an address
    // error.
    EXPECT_EQ(ReadValue(xls, info, 0, 40000, 100), CellValue{});
    EXPECT_EQ(info.tables[1].Cells().size(), 0u);
}

// A used range the format cannot hold is a corrupt file, in both versions: a row count that
// would overflow (a first row read as negative), ends beyond 65536 rows or 256 columns, and a
// first row or column behind its end.
TEST(XlsIndex, DimensionsOutsideTheFormatAreCorrupt)
{
    // Rows are 32 bits wide here because the newer format stores them so. Cases with biff4 set
    // have to keep their rows within 16 bits, as they are written with Add16.
    struct Case {
        const char* what;
        std::uint32_t firstRow, rowEnd;
        std::uint16_t firstColumn, columnEnd;
        bool biff4; // a plain Excel 4 worksheet (16-bit rows)
    };
    // Read as signed, 0xFFFFFFF0 is -16, so the first case would give 10 - (-16) = 26 rows, a size
    // that looks harmless. The values 65537 and 257 are one above the largest ends that are
    // allowed.
    const Case cases[] = {
        {"negative first row", 0xFFFFFFF0u, 10, 0, 4, false},
        {"nonsense of both halves", 0x7FFFFFF0u, 0xFFFFFFF0u, 0, 0xFFFF, false},
        {"row end beyond 65536", 0, 65537, 0, 4, false},
        {"column end beyond 256", 0, 4, 0, 257, false},
        {"first row behind the end", 5, 4, 0, 4, false},
        {"first column behind the end", 0, 4, 3, 2, false},
        {"Excel 4: column end beyond 256", 0, 4, 0, 0x8000, true},
        {"Excel 4: first row behind the end", 0xFFFF, 2, 0, 4, true},
        {"Excel 4: first column behind the end", 0, 4, 9, 1, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.Path("dims.xls");
        if (c.biff4) {
            // An Excel 4 file has no compound file around it: the records BOF, DIMENSIONS and EOF
            // are written straight to disk.
            Bytes plain, bof, dims;
            Add16(bof, 0);
            Add16(bof, 0x0010);
            Add16(bof, 0);
            AddRecord(plain, 0x0409, bof);
            Add16(dims, c.firstRow);
            Add16(dims, c.rowEnd);
            Add16(dims, c.firstColumn);
            Add16(dims, c.columnEnd);
            Add16(dims, 0);
            AddRecord(plain, 0x0200, dims);
            AddRecord(plain, 0x000A, {});
            WorkbookBuilder::WriteFile(path, plain);
        } else {
            WorkbookBuilder wb;
            wb.AddSheet(u"T").Dimensions(c.firstRow, c.rowEnd, c.firstColumn, c.columnEnd);
            wb.Save(path);
        }
        CXls xls;
        xls.SetFileName(path);
        XlsInfoField info;
        const auto err = ErrorOf([&] { xls.ScanFile(info); });
        ASSERT_TRUE(err) << c.what;
        EXPECT_EQ(err->lErrorNo, XLSERR_FILE_CORRUPT) << c.what;
        EXPECT_EQ(err->strExtMsg, path) << c.what;
        // The sheet is entered before its range is checked, so the table exists after the error,
        // but the refused range is not stored in it and it stays empty.
        ASSERT_EQ(info.tables.size(), 1u) << c.what;
        EXPECT_FALSE(info.tables[0].bHasDimensions) << c.what;
        EXPECT_EQ(info.tables[0].lRowEnd - info.tables[0].lFirstRow, 0) << c.what;
    }
}

TEST(XlsIndex, CellOutsideTheDimensionsEndsTheScanKeepingWhatWasIndexed)
{
    TempDir dir;
    WorkbookBuilder wb;
    Sheet& s = wb.AddSheet(u"Tabelle1");
    // Rows 0 and 1 are declared. The first NUMBER lies inside, the one in row 5 breaks the range
    // and stops the scan there.
    s.Dimensions(0, 2, 0, 2);
    s.Number(0, 0, 7);
    s.Number(5, 0, 8); // outside
    wb.Save(dir.Path("outside.xls"));
    CXls xls;
    xls.SetFileName(dir.Path("outside.xls"));
    XlsInfoField info;
    const auto err = ErrorOf([&] { xls.ScanFile(info); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_FILE_CORRUPT);
    EXPECT_EQ(info.nVersion, 2);
    ASSERT_EQ(info.tables.size(), 1u);
    // The info left by the failed scan can still be used: the version, the table and the cell in
    // front of the bad record are in it.
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Num(7));
}

TEST(XlsIndex, LabelSstKeepsTheFull32BitIndex)
{
    TempDir dir;
    WorkbookBuilder wb;
    // Index 65539 cut to 16 bits would be 3, which is why A1 shows string 3 and B1 string 65539: a
    // cut index would give B1 the text of A1. The letters follow from the index: 3 gives D, and
    // 65539 % 26 = 19 gives T.
    for (int i = 0; i < 65540; ++i) {
        std::u16string s = u"s?";
        s[1] = static_cast<char16_t>(u'A' + i % 26);
        if (i == 65539) s.append(u"-letzter");
        wb.AddString(s);
    }
    Sheet& s = wb.AddSheet(u"Viele");
    s.Sst(0, 0, 3);
    s.Sst(0, 1, 65539);
    wb.Save(dir.Path("many.xls"));
    CXls xls;
    xls.SetFileName(dir.Path("many.xls"));
    XlsInfoField info;
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 0), Text(u"sD"));
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Text(u"sT-letzter"));
    EXPECT_EQ(ReadWithXlrd(dir.Path("many.xls")).At(0, 0, 1), Text(u"sT-letzter"));
}

TEST(XlsIndex, LabelSstBeyondTheStringsIsError17)
{
    TempDir dir;
    WorkbookBuilder wb;
    wb.AddString(u"eins");
    Sheet& s = wb.AddSheet(u"T");
    // The table has one string, index 0, so index 5 points behind its end. The message names the
    // index and not the cell.
    s.Sst(0, 0, 5);
    wb.Save(dir.Path("beyond.xls"));
    CXls xls;
    xls.SetFileName(dir.Path("beyond.xls"));
    XlsInfoField info;
    Var v;
    const auto err = ErrorOf([&] { xls.ReadCell(0, 0, 0, info, &v); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_SST_HEADER);
    EXPECT_EQ(err->strExtMsg, "SST Index= 5");
}

TEST(XlsIndex, MalformedCellRecordsAreCorrupt)
{
    struct Case {
        const char* what;
        std::uint16_t type;
        Bytes data;
    };
    // Builds a MULRK record: row 0, the first column, the entries of 6 bytes (format index and RK
    // value), and the last column at the very end. The columns and the number of entries are given
    // separately so that they can contradict each other.
    auto mulrk = [](std::uint16_t first, std::uint16_t last, int entries) {
        Bytes d;
        Add16(d, 0);
        Add16(d, first);
        for (int i = 0; i < entries; ++i) {
            Add16(d, 15);
            Add32(d, RkInt(i));
        }
        Add16(d, last);
        return d;
    };
    // In the first case columns 0 to 3 ask for 4 values but 2 are there; in the second the column
    // count would be 1 - 2 + 1 = 0. A whole NUMBER has 14 bytes of data and gets 8 here, a whole
    // LABELSST has 10 and gets 6.
    const Case cases[] = {
        {"MULRK whose last column lies beyond its values", 0x00BD, mulrk(0, 3, 2)},
        {"MULRK whose last column comes before its first", 0x00BD, mulrk(2, 1, 2)},
        {"NUMBER cut short", 0x0203, Bytes{0, 0, 0, 0, 15, 0, 1, 2}},
        {"LABELSST cut short", 0x00FD, Bytes{0, 0, 0, 0, 15, 0}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WorkbookBuilder wb;
        Sheet& s = wb.AddSheet(u"T");
        // The range covers the columns used by the records, so the error comes from the form of
        // the record and not from a cell outside the used range.
        s.Dimensions(0, 4, 0, 4);
        s.Raw(c.type, c.data);
        wb.Save(dir.Path("bad.xls"));
        CXls xls;
        xls.SetFileName(dir.Path("bad.xls"));
        XlsInfoField info;
        const auto err = ErrorOf([&] { xls.ScanFile(info); });
        ASSERT_TRUE(err) << c.what;
        EXPECT_EQ(err->lErrorNo, XLSERR_FILE_CORRUPT) << c.what;
    }
}

TEST(XlsIndex, LabelWhoseCountReachesBeyondItsRecordIsCorrupt)
{
    TempDir dir;
    WorkbookBuilder wb;
    Sheet& s = wb.AddSheet(u"T");
    s.Dimensions(0, 1, 0, 2);
    Bytes label;
    Add16(label, 0);
    Add16(label, 0);
    Add16(label, 15);
    Add16(label, 40); // 40 characters claimed, 5 present
    // Option byte 0: the characters are stored with 8 bits each.
    label.push_back(0);
    for (char c : std::string("Hallo"))
        label.push_back(static_cast<std::uint8_t>(c));
    s.Raw(0x0204, label);
    // The cell behind the bad label shows at the end that neither the scan nor the refused write
    // has damaged what follows.
    s.Number(0, 1, 9.5);
    wb.Save(dir.Path("label.xls"));
    const auto before = ReadAll(dir.Path("label.xls"));

    CXls xls;
    xls.SetFileName(dir.Path("label.xls"));
    XlsInfoField info;
    Var v;
    // The scan lets the label pass; the count is checked when the cell is read, as the function
    // name in the error shows.
    auto err = ErrorOf([&] { xls.ReadCell(0, 0, 0, info, &v); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_FILE_CORRUPT);
    EXPECT_EQ(err->strFunction, "CXls::RD_LABEL");
    xls.Close();

    // The text has 37 characters: it would fit the 40 the record claims, but not the 5 it holds. A
    // write that went by the count would run 32 bytes past the record's end, over the NUMBER
    // record behind it.
    Var text(u"Ein viel zu langer Text für die Zelle");
    err = ErrorOf([&] { xls.WriteCell(0, 0, 0, info, &text); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_FILE_CORRUPT);
    EXPECT_EQ(err->strExtMsg, "A1");
    EXPECT_EQ(ReadAll(dir.Path("label.xls")), before);
    EXPECT_EQ(ReadValue(xls, info, 0, 0, 1), Num(9.5));
}

TEST(XlsIndex, GarbageRecordLengthIsError18)
{
    TempDir dir;
    Bytes plain;
    Bytes bof;
    Add16(bof, 0);
    Add16(bof, 0x0010);
    Add16(bof, 0);
    AddRecord(plain, 0x0409, bof);
    Add16(plain, 0x0203);
    Add16(plain, 9000); // longer than any record may be
    // There is data behind the record header, but far less than the 9000 bytes it announces.
    plain.resize(plain.size() + 100, 0);
    WorkbookBuilder::WriteFile(dir.Path("long.xls"), plain);
    CXls xls;
    xls.SetFileName(dir.Path("long.xls"));
    XlsInfoField info;
    const auto err = ErrorOf([&] { xls.ScanFile(info); });
    ASSERT_TRUE(err);
    // The same error as for a stale index: an impossible record length is taken to mean that the
    // position is not the start of a record.
    EXPECT_EQ(err->lErrorNo, XLSERR_FILEINFO_WRONG);
    EXPECT_EQ(err->strFunction, "CXls::ReadNextRecord");
}

} // namespace
