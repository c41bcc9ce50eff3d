// Writing cells in place: python3-xlrd reads the new values and every other cell unchanged;
// RK rules, LABEL fitting, bounds, failed writes, clearing texts; a fill's writes gathered until
// Close.
#include "platform/testkit/FileBuilders.h"
#include "support/xls/tests/XlsTestUtil.h"

#include <cmath>

using namespace xlstest;

namespace
{

struct Change {
    int table, row, col;
    CellValue write;    // the value given to WriteCell
    CellValue expected; // what the cell holds afterwards
};

Var VarOf(const CellValue& v)
{
    Var out;
    if (v.vt == VT_R8) {
        out.vt = VT_R8;
        out.dblVal = v.number;
    } else {
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocStringLen(v.text.data(), static_cast<UINT>(v.text.size()));
    }
    return out;
}

// Writes the changes into a copy of the fixture, then compares every cell with xlrd: changed
// cells hold their new value, all others what they held before; CXls reads what xlrd reads.
void WriteAndCompare(const std::string& fixture, const std::vector<Change>& changes)
{
    TempDir dir;
    const std::string path = dir.Copy(fixture);
    const XlrdBook before = ReadWithXlrd(path);
    ASSERT_TRUE(before.ok);
    {
        CXls xls;
        xls.SetFileName(path);
        XlsInfoField info;
        for (const Change& c : changes) {
            Var v = VarOf(c.write);
            const auto err = ErrorOf([&] { xls.WriteCell(c.table, c.row, c.col, info, &v); });
            ASSERT_FALSE(err) << fixture << " " << CXls::RefAsString(c.row, c.col) << ": " << err->lErrorNo << " "
                              << err->strFunction;
        }
        EXPECT_EQ(xls.GetState(), CXls::STATE_CLOSED);
    }
    // The same changes as one fill (OpenWrite ... Close): the file stays as it was until Close,
    // reads in between see the new values, and Close leaves the same bytes.
    {
        const std::string fill = dir.Copy(fixture, "fill_" + fixture);
        const auto original = ReadAll(fill);
        CXls xls;
        xls.SetFileName(fill);
        XlsInfoField info;
        ASSERT_TRUE(xls.OpenWrite());
        for (const Change& c : changes) {
            Var v = VarOf(c.write);
            ASSERT_FALSE(ErrorOf([&] { xls.WriteCell(c.table, c.row, c.col, info, &v); }))
                << fixture << " fill " << CXls::RefAsString(c.row, c.col);
        }
        for (const Change& c : changes)
            EXPECT_EQ(ReadValue(xls, info, c.table, c.row, c.col), c.expected)
                << fixture << " fill, before Close " << CXls::RefAsString(c.row, c.col);
        EXPECT_EQ(ReadAll(fill), original) << fixture << ": written before Close";
        xls.Close();
        EXPECT_EQ(ReadAll(fill), ReadAll(path)) << fixture << ": the fill wrote other bytes";
    }
    const XlrdBook after = ReadWithXlrd(path);
    ASSERT_TRUE(after.ok) << "xlrd cannot read the written " << fixture;
    ASSERT_EQ(after.sheets.size(), before.sheets.size());

    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    xls.ScanFile(info);
    for (std::size_t t = 0; t < info.tables.size(); ++t) {
        const XlsTableEntry& table = info.tables[t];
        for (int r = table.lFirstRow; r < table.lRowEnd; ++r) {
            for (int c = table.wFirstColumn; c < table.wColumnEnd; ++c) {
                CellValue expected = before.At(t, r, c);
                for (const Change& ch : changes)
                    if (ch.table == static_cast<int>(t) && ch.row == r && ch.col == c) expected = ch.expected;
                EXPECT_EQ(after.At(t, r, c), expected)
                    << fixture << " xlrd, table " << t << " " << CXls::RefAsString(r, c);
                EXPECT_EQ(ReadValue(xls, info, static_cast<int>(t), r, c), expected)
                    << fixture << " CXls, table " << t << " " << CXls::RefAsString(r, c);
            }
        }
    }
}

TEST(XlsWrite, Biff8NumbersAndSharedStringsAsXlrdReadsThem)
{
    WriteAndCompare("template.xls",
                    {
                        {0, 6, 1, Num(777.25), Num(777.25)},                        // RK (integer)
                        {0, 10, 1, Num(-4.5), Num(-4.5)},                           // RK (integer / 100)
                        {0, 17, 0, Num(1.5), Num(1.5)},                             // RK (floating point)
                        {0, 15, 3, Num(-42.5), Num(-42.5)},                         // MULRK
                        {0, 15, 5, Num(123456789), Num(123456789)},                 // MULRK, last column
                        {0, 16, 0, Num(2.718281828459045), Num(2.718281828459045)}, // NUMBER
                        {0, 16, 4, Num(1e-300), Num(1e-300)},                       // NUMBER
                        {0, 1, 1, Text(u"Abfüller 7"), Text(u"Abfüller 7    ")},    // LABELSST, cut to its room
                        {0, 3, 1, Text(u"Ölmühle Nord-West 12"), Text(u"Ölmühle Nord-West 12")}, // longer: whole
                        {1, 0, 2, Text(u"Schrott"), Text(u"Schrott ")},
                    });
}

TEST(XlsWrite, Biff8LabelRecordsAsXlrdReadsThem)
{
    WriteAndCompare("biff8_labels.xls", {
                                            {0, 0, 0, Text(u"Welt!!"), Text(u"Welt!")},     // 8-bit, cut to 5
                                            {0, 0, 1, Text(u"Öl"), Text(u"Öl   ")},         // 8-bit, padded
                                            {0, 0, 2, Text(u"Hallo"), Text(u"Hallo     ")}, // 16-bit becomes 8-bit
                                            {0, 0, 3, Text(u"Ωx"), Text(u"Ωx ")},           // 8-bit becomes 16-bit
                                            {0, 0, 4, Text(u"Шкаф"), Text(u"Шкаф")},        // 16-bit stays
                                            {0, 2, 1, Num(0.1), Num(0.1)},                  // MULRK
                                            {0, 2, 3, Num(-0.001), Num(-0.001)},            // NUMBER
                                            {0, 1, 3, Text(u"Пока"), Text(u"Пока      ")},  // 16-bit shared string
                                        });
}

TEST(XlsWrite, Biff4CellsAsXlrdReadsThem)
{
    WriteAndCompare("biff4_plain.xls", {
                                           {0, 2, 3, Text(u"Guten Morgen!"), Text(u"Guten")},
                                           {0, 2, 2, Text(u"X"), Text(u"X    ")},
                                           {0, 3, 1, Text(u"Länge ÄÖÜ"), Text(u"Länge ÄÖÜ")},
                                           {0, 3, 2, Num(54321.5), Num(54321.5)}, // NUMBER
                                           {0, 3, 4, Num(-17), Num(-17)},         // RK
                                           {0, 4, 2, Num(0.1), Num(0.1)},         // RK
                                       });
}

TEST(XlsWrite, RkRules)
{
    struct Case {
        double value;
        DWORD rk;
    } cases[] = {
        {1.5, 0x3FF80000u},                                       // 30-bit double
        {123456789, (123456789u << 2) | 2u},                      // 30-bit integer
        {-123456789, (static_cast<DWORD>(-123456789) << 2) | 2u}, //
        {0.1, 0x40240001u},                                       // 10 as a double, / 100
        {12.34, 0x40934801u},                                     // 1234 as a double, / 100
        {5000000.01, (500000001u << 2) | 3u},                     // 500000001 as an integer, / 100
        {536870911, (536870911u << 2) | 2u},                      // largest 30-bit integer
        {-536870912, 0xC1C00000u},                                // -2^29 is a 30-bit double
        {0, 0},                                                   //
    };
    for (const Case& c : cases) {
        Var v(c.value);
        EXPECT_EQ(CXls::ConvertV2RK(&v), c.rk) << c.value;
        EXPECT_EQ(CXls::DecodeRK(c.rk), c.value) << c.value;
    }
    // Reduced precision: the value itself is changed too and reads back close.
    Var v(600000000.5);
    const DWORD rk = CXls::ConvertV2RK(&v);
    EXPECT_EQ(rk & 3u, 0u);
    EXPECT_NE(v.dblVal, 600000000.5);
    EXPECT_EQ(CXls::DecodeRK(rk), v.dblVal);
    EXPECT_NEAR(v.dblVal, 600000000.5, 600000000.5 * 1e-5);
    // A text that holds a number converts; another text is a type mismatch.
    Var number(u"2.5");
    EXPECT_EQ(CXls::ConvertV2RK(&number), 0x40040000u);
    Var word(u"zwei");
    const auto err = ErrorOf([&] { CXls::ConvertV2RK(&word); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->nErrorType, ERRTYPE_COM);
    EXPECT_EQ(err->lErrorNo, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(err->strFunction, "CXls::ConvertV2RK");
}

TEST(XlsWrite, WriteErrors)
{
    TempDir dir;
    const std::string path = dir.Copy("biff8_labels.xls");
    const auto original = ReadAll(path);
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    struct Case {
        int row, col;
        CellValue value;
        LONG error;
        const char* ext;
    } cases[] = {
        {1, 4, Num(1), XLSERR_CELL_NOT_FOUND, "E2"},      // BLANK
        {3, 0, Num(1), XLSERR_CELL_NOT_FOUND, "A4"},      // no record at all
        {0, 0, Num(1), XLSERR_WRONG_TYPE, "A1"},          // LABEL takes strings only
        {1, 0, Num(1), XLSERR_WRONG_TYPE, "A2"},          // LABELSST too
        {0, 0, Text(u"Ω"), XLSERR_UNICODE_LENGTH, "A1"},  // 5 8-bit characters cannot turn 16-bit
        {1, 1, Text(u"Ωx"), XLSERR_UNICODE_LENGTH, "B2"}, // "Stück": 5 characters
        {5, 0, Num(1), XLSERR_ADDRESS_INVALID, "Row number invalid. Row= 5"},
    };
    for (const Case& c : cases) {
        Var v = VarOf(c.value);
        const auto err = ErrorOf([&] { xls.WriteCell(0, c.row, c.col, info, &v); });
        ASSERT_TRUE(err) << c.ext;
        EXPECT_EQ(err->lErrorNo, c.error) << c.ext;
        EXPECT_EQ(err->strExtMsg, c.ext);
    }
    // A number that a NUMBER cell cannot take: a COM error with the cell's name.
    Var word(u"viel");
    const auto err = ErrorOf([&] { xls.WriteCell(0, 2, 3, info, &word); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(err->strExtMsg, "D3");
    xls.Close();
    EXPECT_EQ(ReadAll(path), original);
}

// A stream whose writes fail from the nth on (the reads work).
class FailingStream final : public IStream
{
  public:
    FailingStream(IStream* inner, int okWrites) : m_inner(inner), m_okWrites(okWrites) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG n = --m_refs;
        if (n == 0) {
            m_inner->Release();
            delete this;
        }
        return n;
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* pcb) override { return m_inner->Read(pv, cb, pcb); }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcb) override
    {
        ++m_nWrites;
        m_cbWritten += cb;
        if (m_okWrites-- > 0) return m_inner->Write(pv, cb, pcb);
        if (pcb) *pcb = 0;
        return STG_E_MEDIUMFULL;
    }
    HRESULT Seek(LARGE_INTEGER m, DWORD o, ULARGE_INTEGER* p) override { return m_inner->Seek(m, o, p); }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    int Writes() const { return m_nWrites; }
    std::size_t BytesWritten() const { return m_cbWritten; }

  private:
    IStream* m_inner;
    int m_okWrites;
    ULONG m_refs = 1;
    int m_nWrites = 0;
    std::size_t m_cbWritten = 0;
};

// The whole content of a stream.
Bytes StreamBytes(IStream* stream)
{
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    stream->Seek(zero, STREAM_SEEK_END, &end);
    Bytes bytes(static_cast<std::size_t>(end.QuadPart));
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    bytes.resize(got);
    return bytes;
}

TEST(XlsWrite, FailedStreamWritesAreErrors)
{
    WorkbookBuilder wb;
    wb.AddString(u"Anlage");
    Sheet& s = wb.AddSheet(u"T");
    s.Number(0, 0, 1);
    s.Rk(0, 1, RkInt(2));
    s.MulRk(1, 0, {RkInt(3), RkInt(4)});
    s.Label8(2, 0, u"Hallo");
    s.Sst(2, 1, 0);
    const Bytes stream = wb.Stream();
    struct Case {
        int row, col;
        CellValue value;
    } cases[] = {{0, 0, Num(9)}, {0, 1, Num(9)}, {1, 1, Num(9)}, {2, 0, Text(u"Welt")}, {2, 1, Text(u"Fabrik")}};
    for (const Case& c : cases) {
        IStream* mem = nullptr;
        ASSERT_EQ(CreateStreamOnBytes(stream, &mem), S_OK);
        auto* failing = new FailingStream(mem, 0);
        CXls xls;
        xls.AttachStream(failing, CXls::STATE_WRITE);
        failing->Release();
        XlsInfoField info;
        Var v = VarOf(c.value);
        const auto err = ErrorOf([&] { xls.WriteCell(0, c.row, c.col, info, &v); });
        ASSERT_TRUE(err) << CXls::RefAsString(c.row, c.col);
        EXPECT_EQ(err->nErrorType, ERRTYPE_COM);
        EXPECT_EQ(err->lErrorNo, STG_E_MEDIUMFULL);
        EXPECT_EQ(err->strExtMsg, CXls::RefAsString(c.row, c.col));
        // The shared string's position record still matches the file.
        EXPECT_EQ(ReadValue(xls, info, 0, 2, 1), Text(u"Anlage"));
    }
}

TEST(XlsWrite, AFillWritesEachChangedPageOnceAtClose)
{
    // Numbers over several pages of the stream; every other one is written, some twice.
    WorkbookBuilder wb;
    Sheet& s = wb.AddSheet(u"T");
    for (int r = 0; r < 600; ++r)
        s.Number(r, 0, r);
    const Bytes stream = wb.Stream();
    auto fill = [&](IStream* target, bool bGather) {
        CXls xls;
        xls.AttachStream(target, CXls::STATE_WRITE, bGather);
        XlsInfoField info;
        for (int pass = 0; pass < 2; ++pass) {
            for (int r = pass * 300; r < 600; r += 2) {
                Var v(1000.0 + r + pass);
                ASSERT_FALSE(ErrorOf([&] { xls.WriteCell(0, r, 0, info, &v); })) << r;
            }
        }
        EXPECT_EQ(ReadValue(xls, info, 0, 400, 0), Num(1401));
        EXPECT_EQ(ReadValue(xls, info, 0, 401, 0), Num(401));
        if (bGather) {
            auto* counted = static_cast<FailingStream*>(target);
            EXPECT_EQ(counted->Writes(), 0);
            xls.Close();
            // One run of neighbouring pages: one write, each byte once.
            EXPECT_EQ(counted->Writes(), 1);
            EXPECT_LE(counted->BytesWritten(), stream.size());
        }
    };
    IStream* direct = nullptr;
    ASSERT_EQ(CreateStreamOnBytes(stream, &direct), S_OK);
    fill(direct, false);
    IStream* gathered = nullptr;
    ASSERT_EQ(CreateStreamOnBytes(stream, &gathered), S_OK);
    gathered->AddRef();
    auto* counted = new FailingStream(gathered, 1000000);
    fill(counted, true);
    counted->Release();
    EXPECT_EQ(StreamBytes(gathered), StreamBytes(direct));
    EXPECT_NE(StreamBytes(gathered), stream);
    direct->Release();
    gathered->Release();

    // A failure to write them is an error of Close, and the file is closed all the same.
    IStream* mem = nullptr;
    ASSERT_EQ(CreateStreamOnBytes(stream, &mem), S_OK);
    auto* failing = new FailingStream(mem, 0);
    CXls xls;
    xls.AttachStream(failing, CXls::STATE_WRITE, true);
    failing->Release();
    XlsInfoField info;
    Var v(5.0);
    ASSERT_FALSE(ErrorOf([&] { xls.WriteCell(0, 3, 0, info, &v); }));
    const auto err = ErrorOf([&] { xls.Close(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->nErrorType, ERRTYPE_COM);
    EXPECT_EQ(err->lErrorNo, STG_E_MEDIUMFULL);
    EXPECT_EQ(err->strFunction, "CXls::Close");
    EXPECT_EQ(xls.GetState(), CXls::STATE_CLOSED);
    EXPECT_FALSE(ErrorOf([&] { xls.Close(); }));
}

TEST(XlsWrite, MulRkWriteStaysInsideItsRecord)
{
    // The index says MULRK column 3, but the file now holds a shorter MULRK at that place.
    TempDir dir;
    WorkbookBuilder wb;
    Sheet& s = wb.AddSheet(u"T");
    s.MulRk(0, 0, {RkInt(1), RkInt(2), RkInt(3), RkInt(4)});
    s.Number(1, 0, 5);
    wb.Save(dir.Path("a.xls"));
    CXls xls;
    xls.SetFileName(dir.Path("a.xls"));
    XlsInfoField info;
    xls.ScanFile(info);

    WorkbookBuilder shorter;
    Sheet& t = shorter.AddSheet(u"T");
    t.Dimensions(0, 2, 0, 4);
    t.MulRk(0, 0, {RkInt(1), RkInt(2)});
    t.Number(1, 0, 5);
    t.Number(1, 1, 6); // keeps the stream long enough for the same sectors
    shorter.Save(dir.Path("a.xls"));
    const auto before = ReadAll(dir.Path("a.xls"));
    Var v(99.0);
    const auto err = ErrorOf([&] { xls.WriteCell(0, 0, 3, info, &v); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->lErrorNo, XLSERR_FILE_CORRUPT);
    EXPECT_EQ(err->strExtMsg, "D1");
    EXPECT_EQ(ReadAll(dir.Path("a.xls")), before);
}

TEST(XlsWrite, ClearAllText)
{
    TempDir dir;
    // Filter "xx": only the texts that contain it, each as a whole (LABEL records of BIFF4).
    {
        const std::string path = dir.Copy("biff4_plain.xls");
        CXls xls;
        xls.SetFileName(path);
        XlsInfoField info;
        xls.ClearAllText(info, u"xx");
        EXPECT_EQ(xls.GetState(), CXls::STATE_CLOSED);
        const XlrdBook book = ReadWithXlrd(path);
        EXPECT_EQ(book.At(0, 4, 1), Text(u"           "));  // "Ausschuß xx"
        EXPECT_EQ(book.At(0, 6, 1), Text(u"            ")); // "xx am Anfang"
        EXPECT_EQ(book.At(0, 2, 1), Text(u"Schichtbericht"));
        EXPECT_EQ(book.At(0, 3, 2), Num(12345));
    }
    // Empty filter: every text of every table (shared strings and BIFF8 LABEL records).
    {
        const std::string path = dir.Copy("template.xls");
        const XlrdBook before = ReadWithXlrd(path);
        CXls xls;
        xls.SetFileName(path);
        XlsInfoField info;
        xls.ClearAllText(info, u"");
        const XlrdBook after = ReadWithXlrd(path);
        ASSERT_TRUE(after.ok);
        std::size_t texts = 0;
        for (std::size_t t = 0; t < before.sheets.size(); ++t) {
            for (const auto& [rc, value] : before.sheets[t].cells) {
                const CellValue now = after.At(t, rc.first, rc.second);
                if (value.vt != VT_BSTR) {
                    EXPECT_EQ(now, value) << CXls::RefAsString(rc.first, rc.second);
                    continue;
                }
                // Blanks fit into 8 bits: a 16-bit string holds twice as many afterwards.
                ++texts;
                EXPECT_EQ(now.vt, VT_BSTR);
                EXPECT_TRUE(now.text.size() == value.text.size() || now.text.size() == 2 * value.text.size());
                EXPECT_EQ(now.text.find_first_not_of(u' '), std::u16string::npos)
                    << CXls::RefAsString(rc.first, rc.second);
            }
        }
        EXPECT_GT(texts, 400u);
    }
    {
        const std::string path = dir.Copy("biff8_labels.xls");
        CXls xls;
        xls.SetFileName(path);
        XlsInfoField info;
        xls.ClearAllText(info, u"");
        const XlrdBook after = ReadWithXlrd(path);
        EXPECT_EQ(after.At(0, 0, 2), Text(u"          ")); // 16-bit "Ωmega" becomes 10 8-bit blanks
        EXPECT_EQ(after.At(0, 4, 0), Text(u"       "));
        EXPECT_EQ(after.At(0, 2, 0), Num(7));
    }
}

} // namespace
