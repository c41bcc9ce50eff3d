// The COM objects XlsObj and XlsFileInfo: the file info VARIANT, the error boundary and error
// information, text conversion by code page, GetTableAsVariant, dispatch and aggregation.
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/FileBuilders.h"
#include "support/common/CodePageTable.h"
#include "support/xls/XlsFileInfo.h"
#include "support/xls/XlsObj.h"
#include "support/xls/XlsText.h"
#include "support/xls/tests/XlsTestUtil.h"

#include <regex>

using namespace xlstest;

namespace
{

// A COM pointer that releases what it holds.
template <class T> struct Ptr {
    // Holds one counted reference or null. The copy constructor is deleted because two holders
    // would release the same reference twice.
    T* p = nullptr;
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    ~Ptr()
    {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // Gives the slot itself to calls such as QueryInterface, which store an already counted
    // pointer there. A pointer held before is not released first, so a Ptr is filled once.
    void** out() { return reinterpret_cast<void**>(&p); }
};

std::u16string W(const std::string& s)
{
    return dcs::Utf8ToUtf16(s);
}

struct Bstr {
    BSTR b;
    // The length is passed explicitly, so the copy does not stop at an embedded null character.
    explicit Bstr(const std::u16string& s) : b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    explicit Bstr(const std::string& s) : Bstr(dcs::Utf8ToUtf16(s)) {}
    Bstr(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b); }
    // Lends the string without giving it up. A temporary such as Bstr(u"AA10") in an argument list
    // lives until the end of the full statement, so the pointer stays valid during the call.
    operator BSTR() const { return b; }
};

// The thread's error information: the description, or "" when there is none.
std::string TakeErrorDescription(std::string* source = nullptr)
{
    IErrorInfo* info = nullptr;
    // GetErrorInfo also removes the object from the thread, so a second call in a row returns an
    // empty text. Description and source therefore have to be fetched together.
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
    BSTR d = nullptr, s = nullptr;
    info->GetDescription(&d);
    info->GetSource(&s);
    info->Release();
    const std::string text = d ? dcs::Utf16ToUtf8(std::u16string(d, SysStringLen(d))) : std::string();
    if (source) *source = s ? dcs::Utf16ToUtf8(std::u16string(s, SysStringLen(s))) : std::string();
    // Both getters hand their strings over to the caller; SysFreeString accepts null for one that
    // was not set.
    SysFreeString(d);
    SysFreeString(s);
    return text;
}

class XlsObjTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(CXlsObj::CreateInstance(nullptr, IID_IXlsObj, xls.out()), S_OK);
        // Clears what an earlier test left on this thread, so that a description read later
        // belongs to a call of this test.
        SetErrorInfo(0, nullptr);
    }
    // Init on a file; the file info VARIANT is the fixture's own.
    void Bind(const std::string& path, LONG lcid = 0)
    {
        Bstr name(path);
        ASSERT_EQ(xls->Init(name, &info, lcid, 0), S_OK);
    }
    CellValue Read(int table, int row, int col)
    {
        Var v;
        // EXPECT instead of ASSERT, because ASSERT needs a function returning void. The
        // description is streamed only on failure, so a successful read leaves the thread's error
        // information alone.
        EXPECT_EQ(xls->ReadCell(table, row, col, &info, &v), S_OK) << TakeErrorDescription();
        return ValueOf(v);
    }

    // Members go in reverse order: the file info first, then the object that may have a file open,
    // and the directory last.
    TempDir dir;
    Ptr<IXlsObj> xls;
    Var info;
};

TEST_F(XlsObjTest, InitMakesOneFileInfoAndKeepsIt)
{
    Bind(FixturePath("small_gnumeric.xls"));
    ASSERT_EQ(info.vt, VT_UNKNOWN);
    // Borrowed without AddRef: info keeps the object alive. The address is kept to check below
    // that a later Init leaves the same object in place.
    IUnknown* first = info.punkVal;
    Ptr<IXlsFileInfo> fi;
    ASSERT_EQ(first->QueryInterface(IID_IXlsFileInfo, fi.out()), S_OK);
    LONG* raw = nullptr;
    ASSERT_EQ(fi->GetXlsInfoField(&raw), S_OK);
    // The index comes out as a LONG pointer to the live structure, not a copy, so the same pointer
    // shows the version going from 0 after Init to 2 once the first ReadCell has scanned the file.
    const auto* field = reinterpret_cast<XlsInfoField*>(raw);
    EXPECT_EQ(field->nVersion, 0);
    EXPECT_EQ(Read(0, 1, 0), Num(42));
    EXPECT_EQ(field->nVersion, 2);
    EXPECT_EQ(fi->GetXlsInfoField(nullptr), E_FAIL);

    // A second object on the same file shares the index.
    Ptr<IXlsObj> other;
    ASSERT_EQ(CXlsObj::CreateInstance(nullptr, IID_IXlsObj, other.out()), S_OK);
    Bstr name(FixturePath("small_gnumeric.xls"));
    ASSERT_EQ(other->Init(name, &info, 0, 0), S_OK);
    EXPECT_EQ(info.punkVal, first);
    EXPECT_EQ(field->nVersion, 2);
    Var v;
    EXPECT_EQ(other->ReadCell(0, 0, 1, &info, &v), S_OK);
    EXPECT_EQ(ValueOf(v), Text(u"Maß"));

    // A VARIANT of another kind is replaced by a new file info.
    Var number(3.0);
    // A number is simply overwritten, while an unknown object that is no file info is refused, as
    // InitErrors checks.
    ASSERT_EQ(other->Init(name, &number, 0, 0), S_OK);
    EXPECT_EQ(number.vt, VT_UNKNOWN);
    EXPECT_NE(number.punkVal, first);
}

TEST_F(XlsObjTest, InitErrors)
{
    Bstr name(FixturePath("small_gnumeric.xls"));
    EXPECT_EQ(xls->Init(name, nullptr, 0, 0), E_POINTER);
    std::string source;
    // The source has to be asked for here: this call uses up the error information.
    const std::string d = TakeErrorDescription(&source);
    EXPECT_NE(d.find("pvFileInfo"), std::string::npos) << d;
    EXPECT_NE(d.find("CXlsObj::Init"), std::string::npos) << d;
    EXPECT_EQ(source, "ZXls.XlsObj.1");

    // An object that is no file info.
    Var foreign;
    foreign.vt = VT_UNKNOWN;
    // A second CXlsObj serves as the wrong kind of object: it is a valid IUnknown but does not
    // offer IXlsFileInfo. The reference created here belongs to foreign.
    ASSERT_EQ(CXlsObj::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&foreign.punkVal)), S_OK);
    EXPECT_EQ(xls->Init(name, &foreign, 0, 0), E_NOINTERFACE);
    EXPECT_NE(TakeErrorDescription().find("Query IID_IXlsFileInfo"), std::string::npos);
}

TEST_F(XlsObjTest, ReadCellValuesAndErrors)
{
    Bind(FixturePath("template.xls"));
    EXPECT_EQ(Read(1, 1, 1), Num(500));
    EXPECT_EQ(Read(0, 1, 0), Text(u"Maschine"));
    // A cell without a value is no failure: Read still expects S_OK, and the result is an empty
    // VARIANT.
    EXPECT_EQ(Read(0, 6, 2), CellValue{});

    Var v;
    EXPECT_EQ(xls->ReadCell(0, 0, 0, nullptr, &v), E_POINTER);
    EXPECT_NE(TakeErrorDescription().find("pFileInfo"), std::string::npos);
    EXPECT_EQ(xls->ReadCell(0, 0, 0, &info, nullptr), E_POINTER);
    EXPECT_NE(TakeErrorDescription().find("pResult"), std::string::npos);
    Var empty;
    // A VARIANT that never went through Init holds no file info. This is an error of the library,
    // unlike the null pointers above, which give E_POINTER.
    EXPECT_EQ(xls->ReadCell(0, 0, 0, &empty, &v), static_cast<HRESULT>(0x8004020Cu));
    EXPECT_NE(TakeErrorDescription().find("Read or write without Init."), std::string::npos);
    // Library errors arrive as 0x80040200 plus their number: 0x8004020E is error 14, and
    // 0x8004020C above is error 12.
    EXPECT_EQ(xls->ReadCell(9, 0, 0, &info, &v), static_cast<HRESULT>(0x8004020Eu));
    EXPECT_NE(TakeErrorDescription().find("Table number invalid, no= 9"), std::string::npos);

    // The error list has them too.
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    ASSERT_FALSE(list.empty());
    // Three calls failed before this one in the test, so the front of the list has to be the
    // newest entry.
    EXPECT_EQ(list.front().strExtMsg, "Table number invalid, no= 9");
}

TEST_F(XlsObjTest, WriteCellOutOfRangeRowAndWrittenValues)
{
    const std::string path = dir.Copy("biff8_labels.xls");
    Bind(path);
    Var value(5.0);
    EXPECT_EQ(xls->WriteCell(0, 5, 0, &info, &value), static_cast<HRESULT>(0x8004020Eu));
    const std::string d = TakeErrorDescription();
    EXPECT_NE(d.find("Row number invalid. Row= 5"), std::string::npos) << d;
    EXPECT_EQ(xls->WriteCell(0, 1, 4, &info, &value), static_cast<HRESULT>(0x8004020Bu)); // blank: "Cell not found."
    EXPECT_NE(TakeErrorDescription().find("E2"), std::string::npos);
    EXPECT_EQ(xls->WriteCell(0, 0, 0, &info, nullptr), E_POINTER);
    EXPECT_NE(TakeErrorDescription().find("pNewVal"), std::string::npos);

    // A reference to a value is written as the value.
    Var target(u"Hi");
    Var byRef;
    byRef.vt = VT_BYREF | VT_VARIANT;
    byRef.pvarVal = &target;
    EXPECT_EQ(xls->WriteCell(0, 0, 0, &info, &byRef), S_OK);
    // The reference is dropped by hand. byRef never owned target, so there is nothing to free.
    byRef.vt = VT_EMPTY;
    EXPECT_EQ(xls->WriteCell(0, 2, 3, &info, &value), S_OK);
    // No Close is needed before another program reads the file: a WriteCell outside OpenWrite
    // leaves it closed with the new value in it.
    const XlrdBook book = ReadWithXlrd(path);
    // The record keeps its room for the five characters of "Hallo", so "Hi" is filled up with
    // three blanks.
    EXPECT_EQ(book.At(0, 0, 0), Text(u"Hi   "));
    EXPECT_EQ(book.At(0, 2, 3), Num(5));
}

TEST_F(XlsObjTest, CodePageConversionByLcid)
{
    ASSERT_TRUE(dcs::SetAnsiCodePage(1252));
    struct Restore {
        // A failing ASSERT returns from the test body at once; the destructor puts the code page
        // back even then. It sets UTF-8, not a remembered value.
        ~Restore() { dcs::SetAnsiCodePage(CP_UTF8); }
    } restore;
    dcs::support::ResetCodePageTable();
    const std::string path = dir.Copy("biff8_labels.xls");
    Bind(path, 1049); // Russian: code page 1251
    // The Cyrillic text arrives as the Latin-1 characters whose codes are its 1251 bytes.
    EXPECT_EQ(Read(0, 1, 3), Text(u"Ïðèâåò ìèð"));
    // The way back: these characters have the codes CF EE EA E0, which are "Пока" in code page
    // 1251. The cell has room for ten characters, so six blanks follow.
    Var v(u"Ïîêà");
    ASSERT_EQ(xls->WriteCell(0, 1, 3, &info, &v), S_OK);
    EXPECT_EQ(ReadWithXlrd(path).At(0, 1, 3), Text(u"Пока      "));
    // Without a language the text is as it is.
    Bind(path, 0);
    EXPECT_EQ(Read(0, 1, 3), Text(u"Пока      "));
}

TEST_F(XlsObjTest, GetTableAsVariant)
{
    Bind(FixturePath("biff4_plain.xls")); // used range rows 2..9, columns 1..4
    Var table;
    ASSERT_EQ(xls->GetTableAsVariant(0, &table, &info), S_OK);
    ASSERT_EQ(table.vt, VT_ARRAY | VT_VARIANT);
    LONG ub = 0;
    // Dimension 1 counts columns and dimension 2 rows. Both start at 0 even though the used range
    // starts at row 2 and column 1, so an index is the cell's own position in the sheet.
    ASSERT_EQ(SafeArrayGetDim(table.parray), 2u);
    SafeArrayGetUBound(table.parray, 1, &ub);
    EXPECT_EQ(ub, 4); // columns 0..4
    SafeArrayGetUBound(table.parray, 2, &ub);
    EXPECT_EQ(ub, 9); // rows 0..9
    auto at = [&](LONG col, LONG row) {
        // The column comes first: cell B3 is {1, 2}.
        const LONG idx[2] = {col, row};
        Var v;
        EXPECT_EQ(SafeArrayGetElement(table.parray, idx, &v), S_OK);
        return ValueOf(v);
    };
    const XlrdBook book = ReadWithXlrd(FixturePath("biff4_plain.xls"));
    for (LONG c = 0; c <= 4; ++c)
        for (LONG r = 0; r <= 9; ++r)
            EXPECT_EQ(at(c, r), book.At(0, r, c)) << CXls::RefAsString(r, c);
    EXPECT_EQ(at(1, 2), Text(u"Schichtbericht"));
    // Column 0 lies before the used range; such elements exist in the array and are empty.
    EXPECT_EQ(at(0, 5), CellValue{});
    int state = -1;
    EXPECT_EQ(xls->get_State(&state), S_OK);
    EXPECT_EQ(state, 0); // opened and closed by the call

    // Tables count from 0, so 1 is already past the end of this file.
    EXPECT_EQ(xls->GetTableAsVariant(1, &table, &info), static_cast<HRESULT>(0x8004020Eu));
    EXPECT_EQ(xls->GetTableAsVariant(0, &table, nullptr), E_POINTER);
}

TEST_F(XlsObjTest, LongSharedStringsReadAsXlrdReadsThem)
{
    // Two strings over more than two records between short ones: through ReadCell and
    // GetTableAsVariant.
    const std::string path = FixturePath("long_strings.xls");
    const XlrdBook book = ReadWithXlrd(path);
    ASSERT_TRUE(book.ok);
    Bind(path);
    Var table;
    ASSERT_EQ(xls->GetTableAsVariant(0, &table, &info), S_OK) << TakeErrorDescription();
    for (LONG r = 0; r < 5; ++r) {
        for (LONG c = 0; c < 2; ++c) {
            const CellValue expected = book.At(0, r, c);
            // Without this check, two empty values would compare as equal and the test would prove
            // nothing.
            EXPECT_NE(expected.vt, VT_EMPTY);
            EXPECT_TRUE(Read(0, r, c) == expected) << CXls::RefAsString(r, c); // (too long to print)
            const LONG idx[2] = {c, r};
            Var v;
            ASSERT_EQ(SafeArrayGetElement(table.parray, idx, &v), S_OK);
            EXPECT_TRUE(ValueOf(v) == expected) << CXls::RefAsString(r, c);
        }
    }
    // A BIFF8 record holds at most 8224 bytes, so neither string fits into one. The lengths make
    // sure that the fixture still tests strings continued over several records.
    EXPECT_EQ(book.At(0, 1, 0).text.size(), 9000u);
    EXPECT_EQ(book.At(0, 3, 0).text.size(), 20000u);
}

TEST_F(XlsObjTest, Excel95WorkbookIsError9InWords)
{
    // gnumeric's Excel 95 export: a compound file with a "Book" stream and no "Workbook".
    Bind(FixturePath("biff7_gnumeric.xls"));
    Var v;
    EXPECT_EQ(xls->ReadCell(0, 0, 0, &info, &v), static_cast<HRESULT>(0x80040209u));
    const std::string d = TakeErrorDescription();
    EXPECT_NE(d.find("Excel file is no Excel 4 or Excel 97 format."), std::string::npos) << d;
    // Codes starting with 0x8003 are those of structured storage, such as the one for a stream
    // that is not found. The user should get the sentence about the format, not such a number.
    EXPECT_EQ(d.find("0x8003"), std::string::npos) << d;
}

TEST_F(XlsObjTest, TemplateWithANegativeFirstRowIsCorruptNotBillionsOfRows)
{
    // The size a caller walks row by row (the copy tool clearing fractions does): a first row
    // read as negative once gave a range of billions of rows.
    WorkbookBuilder wb;
    Sheet& s = wb.AddSheet(u"T");
    // As signed 32-bit numbers these are -2147483648 and 2147483632, a distance of 4294967280
    // rows.
    s.Dimensions(0x80000000u, 0x7FFFFFF0u, 0, 4);
    s.Number(0, 0, 0.5);
    wb.Save(dir.Path("negative.xls"));
    Bind(dir.Path("negative.xls"));
    LONG r0 = -1, c0 = -1, r1 = -1, c1 = -1;
    EXPECT_EQ(xls->GetDimensionOfTable(0, &r0, &c0, &r1, &c1, &info), static_cast<HRESULT>(0x8004020Au));
    EXPECT_NE(TakeErrorDescription().find(dir.Path("negative.xls")), std::string::npos);
    // Asked again, the kept index holds the table without a range.
    ASSERT_EQ(xls->GetDimensionOfTable(0, &r0, &c0, &r1, &c1, &info), S_OK);
    // A caller looping from r0 up to r1 then does nothing, although this second call succeeds.
    EXPECT_EQ(r1 - r0, 0);
}

TEST_F(XlsObjTest, GetTableAsVariantMarksCellsThatFail)
{
    // A LABEL record whose count reaches beyond it: that cell holds the failure.
    WorkbookBuilder wb;
    Sheet& s = wb.AddSheet(u"T");
    s.Dimensions(0, 1, 0, 2);
    Bytes label;
    // Row 0, column 0, format index 15 and a count of 30, then the flag byte for 8-bit characters
    // and a single character. Reading all 30 would run 29 bytes past the record.
    Add16(label, 0);
    Add16(label, 0);
    Add16(label, 15);
    Add16(label, 30);
    label.push_back(0);
    label.push_back('x');
    s.Raw(0x0204, label);
    s.Number(0, 1, 2.5);
    wb.Save(dir.Path("bad.xls"));
    Bind(dir.Path("bad.xls"));
    Var table;
    // One unreadable cell does not fail the whole table: the call succeeds and the error code
    // stands in that element as VT_ERROR.
    ASSERT_EQ(xls->GetTableAsVariant(0, &table, &info), S_OK);
    // Column first, as in the array: good is cell B1.
    const LONG bad[2] = {0, 0}, good[2] = {1, 0};
    Var v;
    SafeArrayGetElement(table.parray, bad, &v);
    EXPECT_EQ(v.vt, VT_ERROR);
    EXPECT_EQ(v.scode, static_cast<SCODE>(0x8004020Au));
    Var w;
    SafeArrayGetElement(table.parray, good, &w);
    EXPECT_EQ(ValueOf(w), Num(2.5));
}

TEST_F(XlsObjTest, DimensionsOfTables)
{
    Bind(FixturePath("template.xls"));
    LONG r0 = -1, c0 = -1, r1 = -1, c1 = -1;
    ASSERT_EQ(xls->GetDimensionOfTable(1, &r0, &c0, &r1, &c1, &info), S_OK);
    // The last two values are ends, one past the last row and column, so this table has 25 rows
    // and 5 columns. An empty range has equal start and end.
    EXPECT_EQ(std::vector<LONG>({r0, c0, r1, c1}), std::vector<LONG>({0, 0, 25, 5}));
    // One null among the four is enough. The message lists all four names and does not say which
    // one was missing.
    EXPECT_EQ(xls->GetDimensionOfTable(1, &r0, nullptr, &r1, &c1, &info), E_POINTER);
    EXPECT_NE(TakeErrorDescription().find("pFirstRow, pFirstColumn, pLastRow, pLastColumn"), std::string::npos);
    Var empty;
    EXPECT_EQ(xls->GetDimensionOfTable(1, &r0, &c0, &r1, &c1, &empty), static_cast<HRESULT>(0x8004020Cu));

    // A workbook without worksheets: error 14 each time, the file scanned again.
    WorkbookBuilder charts;
    charts.AddSheet(u"Diagramm", 0x0020);
    charts.Save(dir.Path("charts.xls"));
    VariantClear(&info); // a kept file info would keep the other file's index
    Bind(dir.Path("charts.xls"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(xls->GetDimensionOfTable(0, &r0, &c0, &r1, &c1, &info), static_cast<HRESULT>(0x8004020Eu));
        EXPECT_NE(TakeErrorDescription().find("Table number invalid, no= 0"), std::string::npos);
    }
}

TEST_F(XlsObjTest, NamesVersionFileNameState)
{
    BSTR ref = nullptr;
    ASSERT_EQ(xls->RefAsString(65535, 255, &ref), S_OK);
    EXPECT_EQ(XlsTextOf(ref), u"IV65536");
    SysFreeString(ref);
    EXPECT_EQ(xls->RefAsString(0, 0, nullptr), E_POINTER);
    int row = -5, col = -5;
    // Back again: AA is 1 * 26 + 1 = 27, less one is column 26, and row 10 becomes 9.
    ASSERT_EQ(xls->RefAsRowColumn(Bstr(u"AA10"), &row, &col), S_OK);
    EXPECT_EQ(row, 9);
    EXPECT_EQ(col, 26);
    EXPECT_EQ(xls->RefAsRowColumn(Bstr(u"1A"), &row, &col), static_cast<HRESULT>(0x8004020Eu));
    EXPECT_EQ(xls->RefAsRowColumn(Bstr(u"A1"), nullptr, &col), E_POINTER);
    EXPECT_NE(TakeErrorDescription().find("pRow"), std::string::npos);

    BSTR version = nullptr;
    ASSERT_EQ(xls->GetVersion(&version), S_OK);
    const std::string text = dcs::Utf16ToUtf8(XlsTextOf(version));
    SysFreeString(version);
    // Date and time change with each build, so only their form is checked. [ 0-9] allows the blank
    // that __DATE__ puts before a day of one digit.
    EXPECT_TRUE(std::regex_match(text, std::regex("1\\.0\\.4\\n[A-Z][a-z]{2} [ 0-9]\\d \\d{4}, \\d\\d:\\d\\d:\\d\\d\\n"
                                                  "\\(release, mbcs\\)")))
        << text;

    Bind(FixturePath("small_gnumeric.xls"));
    BSTR name = nullptr;
    ASSERT_EQ(xls->get_FileName(&name), S_OK);
    EXPECT_EQ(XlsTextOf(name), W(FixturePath("small_gnumeric.xls")));
    SysFreeString(name);
    int state = -1;
    EXPECT_EQ(xls->OpenRead(), S_OK);
    xls->get_State(&state);
    EXPECT_EQ(state, 1);
    // The change from reading (1) to writing (2) needs no Close in between.
    EXPECT_EQ(xls->OpenWrite(), S_OK);
    xls->get_State(&state);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(xls->Close(), S_OK);
    xls->get_State(&state);
    EXPECT_EQ(state, 0);
}

TEST_F(XlsObjTest, ClearAllTextWithFilter)
{
    const std::string path = dir.Copy("biff8_labels.xls");
    Bind(path);
    EXPECT_EQ(xls->ClearAllText(Bstr(u"xx"), &info), S_OK);
    const XlrdBook book = ReadWithXlrd(path);
    // The whole text is blanked, not just the "xx" in it, and keeps its seven characters.
    EXPECT_EQ(book.At(0, 4, 0), Text(u"       "));
    EXPECT_EQ(book.At(0, 0, 0), Text(u"Hallo"));
    EXPECT_EQ(xls->ClearAllText(Bstr(u""), nullptr), E_POINTER);
}

TEST_F(XlsObjTest, InterfacesAggregationAndMarshaler)
{
    Ptr<ISupportErrorInfo> sei;
    ASSERT_EQ(xls->QueryInterface(IID_ISupportErrorInfo, sei.out()), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IXlsObj), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IXlsFileInfo), S_FALSE);
    Ptr<IUnknown> marshal;
    // The pointer type does not matter here: only the existence of the interface is checked, and
    // Ptr needs no more than Release.
    EXPECT_EQ(xls->QueryInterface(IID_IMarshal, marshal.out()), S_OK);
    Ptr<IUnknown> none;
    EXPECT_EQ(xls->QueryInterface(IID_IXlsFileInfo, none.out()), E_NOINTERFACE);

    // Aggregated: the outer object's identity.
    struct Outer final : IUnknown {
        IUnknown* inner = nullptr;
        ULONG refs = 1;
        // Answers for IUnknown itself and passes the rest to the inner object, as COM aggregation
        // requires. Otherwise a client could tell the two objects apart.
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            if (riid == IID_IUnknown) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            return inner->QueryInterface(riid, ppv);
        }
        ULONG AddRef() override { return ++refs; }
        // Only counts and deletes nothing, because the outer object lives on the stack.
        ULONG Release() override { return --refs; }
    } outer;
    void* p = nullptr;
    // An aggregated object may be created only through IUnknown, since the outer object needs the
    // inner one's own, not delegating, IUnknown to control its lifetime.
    EXPECT_EQ(CXlsFileInfo::CreateInstance(&outer, IID_IXlsFileInfo, &p), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CXlsFileInfo::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    IXlsFileInfo* fi = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IXlsFileInfo, reinterpret_cast<void**>(&fi)), S_OK);
    EXPECT_EQ(outer.refs, 2u); // the reference went to the outer object
    IUnknown* identity = nullptr;
    ASSERT_EQ(fi->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // Asking an interface of the inner object for IUnknown leads back to the outer object, so both
    // have one identity.
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    fi->Release();
    EXPECT_EQ(outer.refs, 1u);
    // This releases the inner object's own count, which the outer one held since creation. Zero
    // shows that no reference was left over.
    EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST_F(XlsObjTest, LateBoundCalls)
{
    Bind(FixturePath("biff8_labels.xls"));
    // Written in lower case on purpose: names are found regardless of case. It is a writable array
    // because LPOLESTR is not a pointer to const.
    OLECHAR name[] = u"readcell";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(xls->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, DISPID_XLS_READCELL);

    // ReadCell(0, 0, 1, info) by position (arguments in reverse order).
    VARIANTARG args[4];
    for (auto& a : args)
        VariantInit(&a);
    args[3].vt = VT_I4;
    args[3].lVal = 0;
    // The row is passed as a 16-bit integer and the others as 32-bit ones, so Invoke has to
    // convert it.
    args[2].vt = VT_I2;
    args[2].iVal = 0;
    args[1].vt = VT_I4;
    args[1].lVal = 1;
    // Passed by reference, so the call uses the fixture's own file info. The arguments own nothing
    // and need no clearing.
    args[0].vt = VT_BYREF | VT_VARIANT;
    args[0].pvarVal = &info;
    DISPPARAMS params{args, nullptr, 4, 0};
    Var result;
    // The cell's value is not among the four arguments: it is the return value and arrives in
    // result.
    ASSERT_EQ(xls->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(ValueOf(result), Text(u"Größe"));

    // A failing call: DISP_E_EXCEPTION with the library's error.
    args[3].lVal = 7;
    EXCEPINFO excep{};
    EXPECT_EQ(xls->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr), DISP_E_EXCEPTION);
    // Invoke itself returns only DISP_E_EXCEPTION; the code that a direct call would return is in
    // scode.
    EXPECT_EQ(excep.scode, static_cast<SCODE>(0x8004020Eu));
    ASSERT_NE(excep.bstrDescription, nullptr);
    EXPECT_NE(XlsTextOf(excep.bstrDescription).find(u"Table number invalid, no= 7"), std::u16string::npos);
    // The strings in EXCEPINFO belong to the caller.
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);

    // The State property and a wrong argument count.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Var state;
    ASSERT_EQ(xls->Invoke(DISPID_XLS_STATE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &state, nullptr, nullptr), S_OK);
    EXPECT_EQ(state.vt, VT_I4);
    EXPECT_EQ(xls->Invoke(DISPID_XLS_READCELL, IID_NULL, 0, DISPATCH_METHOD, &none, &state, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // An unknown id is reported as such, even though the empty argument list is the same as in the
    // call before.
    EXPECT_EQ(xls->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, &state, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

} // namespace
