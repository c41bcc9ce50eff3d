// The spreadsheet client over the real library and the cached sheet on the fixture
// sheet.xls (scripts/make_machinedata_fixtures.py): error translation, readiness, the shared
// file index, range registration and type checks, batch read and write, direct cell access,
// and writes that fail and are written later; python3-xlrd reads what was written.
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using mdtest::MachineDataTest;

class XlsSheetTest : public MachineDataTest
{
  protected:
    void SetUp() override
    {
        MachineDataTest::SetUp();
        m_file = CopyFixture("sheet.xls");
    }
    void TearDown() override
    {
        VariantClear(&m_info);
        MachineDataTest::TearDown();
    }

    VARIANT m_info{};
    std::string m_file;
};

// A COM error as the library raises it: its record as the error information.
_com_error LibraryError(LONG lLibError)
{
    CAppError record(lLibError, "library text", "CXlsObj::ReadCell");
    record.GetErrorInfo().strModule = "ZXls";
    record.SetComErrorInfo(IID_IXlsObj, "ZXls.XlsObj.1");
    IErrorInfo* pInfo = nullptr;
    GetErrorInfo(0, &pInfo);
    return _com_error(static_cast<HRESULT>(0x80040200 + lLibError), pInfo);
}

TEST_F(XlsSheetTest, LibraryErrorsBecomeServiceErrors)
{
    CXls xls(&m_info, "T:\\d700.xls", 0);
    const struct {
        unsigned hr;
        long error;
        const char* text;
    } bare[] = {{0x80040203, 3, "T:\\d700.xls"},
                {0x80040205, 20, "T:\\d700.xls"},
                {0x80040208, 56, "ZXls::XlsObj"},
                {0x8004020B, 18, ""},
                {0x8004020C, 57, ""},
                {0x80040211, 60, ""}};
    for (const auto& c : bare) {
        const CAppError e = TranslateXlsError(_com_error(static_cast<HRESULT>(c.hr)), "CXls::RdNumber", xls);
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, c.error) << std::hex << c.hr;
        EXPECT_EQ(e.GetErrorInfo().nErrorType, ERRTYPE_APPLICATION);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CXls::RdNumber");
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, c.text) << std::hex << c.hr;
    }
    // Library error 8 with its record; library error 18 keeps the library's own record.
    EXPECT_EQ(TranslateXlsError(LibraryError(8), "f", xls).GetErrorInfo().lErrorNo, 56);
    const CAppError kept = TranslateXlsError(LibraryError(18), "f", xls);
    EXPECT_EQ(kept.GetErrorInfo().lErrorNo, 18);
    EXPECT_EQ(kept.GetErrorInfo().strModule, "ZXls");
    // Other facilities stay COM errors.
    const CAppError com = TranslateXlsError(_com_error(E_POINTER), "f", xls);
    EXPECT_EQ(com.GetErrorInfo().nErrorType, ERRTYPE_COM);
    EXPECT_EQ(com.GetErrorInfo().lErrorNo, E_POINTER);
}

TEST_F(XlsSheetTest, ClientReadsCellsAndSharesTheIndex)
{
    CXls xls(&m_info, m_file, 0);
    ASSERT_EQ(xls.Init(), S_OK);
    ASSERT_EQ(m_info.vt, VT_UNKNOWN);
    IUnknown* pIndex = m_info.punkVal;
    xls.RdOpen();
    EXPECT_TRUE(xls.IsNumber(CRef("H2"))); // no record: a number
    EXPECT_TRUE(xls.IsNumber(CRef("B2")));
    EXPECT_FALSE(xls.IsNumber(CRef("F2")));
    EXPECT_EQ(xls.RdNumber(CRef("C3")), 5.0);
    EXPECT_EQ(xls.RdText(CRef("J2")), "5");
    EXPECT_EQ(xls.RdText(CRef("F3")), "Beta");
    xls.Close();

    CXls second(&m_info, m_file, 0);
    ASSERT_EQ(second.Init(), S_OK);
    EXPECT_EQ(m_info.punkVal, pIndex);
    EXPECT_EQ(second.RdNumber(CRef("D4")), 9.0);

    // The whole first worksheet: (column, row), the used area.
    VARIANT table{};
    ASSERT_EQ(second.GetCompleteFile(&table), S_OK);
    ASSERT_EQ(table.vt, VT_ARRAY | VT_VARIANT);
    LONG index[2] = {3, 3}; // D4
    VARIANT cell{};
    ASSERT_EQ(SafeArrayGetElement(table.parray, index, &cell), S_OK);
    EXPECT_EQ(cell.vt, VT_R8);
    EXPECT_EQ(cell.dblVal, 9.0);
    VariantClear(&cell);
    VariantClear(&table);

    // A file that is no spreadsheet.
    const std::string strText = (m_dir / "plain.xls").string();
    std::ofstream(strText) << std::string(2000, 'x');
    VARIANT other{};
    CXls plain(&other, strText, 0);
    ASSERT_EQ(plain.Init(), S_OK);
    try {
        plain.RdOpen();
        plain.RdNumber(CRef("A1"));
        ADD_FAILURE();
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 56);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "ZXls::XlsObj");
    }
    VariantClear(&other);
}

TEST_F(XlsSheetTest, ClientThatIsNotReady)
{
    // Init fails (no file-information VARIANT): reported, and the object is not ready.
    CXls broken(nullptr, m_file, 0);
    EXPECT_EQ(broken.Init(), E_FAIL);
    EXPECT_FALSE(Errors().empty());
    EXPECT_NO_THROW(broken.Close());
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { broken.RdOpen(); }, [&] { broken.WrOpen(); },
                                            [&] { broken.RdNumber(CRef("B2")); }, [&] { broken.RdText(CRef("B2")); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 56);
            EXPECT_EQ(e.GetErrorInfo().strExtMsg, "CXls");
        }
    }
    // Not initialised at all: every call fails, none crashes.
    CXls none(&m_info, m_file, 0);
    EXPECT_THROW(none.IsNumber(CRef("B2")), CBasicError);
    VARIANT table{};
    EXPECT_EQ(none.GetCompleteFile(&table), E_FAIL);
}

TEST_F(XlsSheetTest, InitRegistersRangesAndSkipsBadOnes)
{
    CXlsSheet sheet(&m_info, m_file, 0);
    sheet.Init({{"B2", XLS_TYPE_LONG, 3, 3},
                {"H2", XLS_TYPE_TEXT, 2, 1}, // H2 has no record: a number, not a text
                {"F2", XLS_TYPE_TEXT, 0, 1}, // declares nothing
                {"F2", XLS_TYPE_TEXT, 3, 1},
                {"B2", XLS_TYPE_LONG, 3, 3}, // the same block again
                {"B6", XLS_TYPE_DATE, 2, 2},
                {"F2", XLS_TYPE_LONG, 1, 1}}); // a text in a number range
    ASSERT_EQ(sheet.GetRanges().size(), 3u);
    const auto errors = Reported();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].lErrorNo, 18);
    EXPECT_EQ(errors[0].strFunction, "CXlsRange::CheckVarTypes");
    EXPECT_NE(errors[0].strExtMsg.find(m_file), std::string::npos);
    EXPECT_EQ(errors[1].lErrorNo, 18);
    EXPECT_TRUE(sheet.IsInRange(CRef("D4")));
    EXPECT_FALSE(sheet.IsInRange(CRef("H2")));
    EXPECT_EQ(sheet.GetRangeType(CRef("F4")), XLS_TYPE_TEXT);
    EXPECT_EQ(sheet.GetRangeType(CRef("J2")), XLS_TYPE_NONE);

    // A bad cell name is reported and thrown.
    EXPECT_THROW(sheet.Init({{"B", XLS_TYPE_LONG, 1, 1}}), CBasicError);
}

TEST_F(XlsSheetTest, RangesReadOnceAndWriteWhatChanged)
{
    {
        CXlsSheet sheet(&m_info, m_file, 0);
        sheet.Init({{"B2", XLS_TYPE_LONG, 3, 3}, {"F2", XLS_TYPE_TEXT, 3, 1}, {"B6", XLS_TYPE_DATE, 2, 2}});
        sheet.ReadFromFile();
        EXPECT_EQ(sheet.GetValue(CRef("C3")).lVal, 5);
        EXPECT_EQ(sheet.GetValue(CRef("F4")).sText, "Gamma");
        EXPECT_EQ(sheet.GetValue(CRef("B6")).nKind, ZV_DATE);
        EXPECT_DOUBLE_EQ(sheet.GetValue(CRef("B6")).dblVal, 46000.25);
        EXPECT_EQ(sheet.GetCell(CRef("C3")).m_bChanged, 0);

        // Another writer changes the file: a second read of the ranges does not look.
        {
            VARIANT info{};
            CXls other(&info, m_file, 0);
            ASSERT_EQ(other.Init(), S_OK);
            other.WrOpen();
            other.WrNumber(CRef("C3"), 55);
            other.Close();
            VariantClear(&info);
        }
        sheet.ReadFromFile();
        EXPECT_EQ(sheet.GetValue(CRef("C3")).lVal, 5);

        sheet.SetValue(tagZarvoVARIANT(12.75, ZV_DOUBLE), CRef("B2")); // converted to the range's type
        sheet.SetValue(tagZarvoVARIANT(std::string("Delta")), CRef("F3"));
        sheet.SetValue(tagZarvoVARIANT(std::string("46010.5")), CRef("C7"));
        EXPECT_EQ(sheet.GetCell(CRef("B2")).m_bChanged, 1);
        EXPECT_EQ(sheet.GetValue(CRef("B2")).lVal, 12);
        sheet.WriteToFile();
        EXPECT_EQ(sheet.GetCell(CRef("B2")).m_bChanged, 0);
        EXPECT_EQ(sheet.GetCell(CRef("F3")).m_bChanged, 0);

        // Cells outside every range: read from and written into the file.
        EXPECT_EQ(sheet.GetValue(CRef("J2")).dblVal, 5.0);
        EXPECT_EQ(sheet.GetValue(CRef("J3")).sText, "Direkt");
        EXPECT_EQ(sheet.GetCell(CRef("J2")).m_bChanged, 1);
        sheet.GetXls().Close();
        sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(42)), CRef("J2"));
        sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(7)), CRef("J3")); // a text cell takes the text
        sheet.GetXls().Close();
        EXPECT_EQ(Reported().size(), 0u);
    }
    const auto cells = Xlrd(m_file);
    EXPECT_EQ(cells.at("B2"), "12.0");
    EXPECT_EQ(cells.at("C3"), "55.0"); // the other writer's value: C3 was not changed here
    EXPECT_EQ(cells.at("D4"), "9.0");
    EXPECT_EQ(cells.at("F3"), "'Delta'");
    EXPECT_EQ(cells.at("F2"), "'Alpha'");
    EXPECT_EQ(cells.at("C7"), "46010.5");
    EXPECT_EQ(cells.at("J2"), "42.0");
    EXPECT_EQ(cells.at("J3"), "'7'");
}

TEST_F(XlsSheetTest, FailedWritesStayForTheNextSave)
{
    CXlsSheet sheet(&m_info, m_file, 0);
    sheet.Init({{"B2", XLS_TYPE_LONG, 1, 2}, {"H2", XLS_TYPE_LONG, 1, 1}});
    sheet.ReadFromFile();

    // The file is held by another writer: nothing can be written, nothing is lost.
    sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(21)), CRef("B2"));
    {
        VARIANT info{};
        CXls holder(&info, m_file, 0);
        ASSERT_EQ(holder.Init(), S_OK);
        holder.WrOpen();
        sheet.WriteToFile();
        EXPECT_FALSE(Reported().empty());
        EXPECT_EQ(sheet.GetCell(CRef("B2")).m_bChanged, 1);
        holder.Close();
        VariantClear(&info);
    }
    // H2 has no cell record (it passes the number check): its write fails on every save and is
    // reported once; B2 and C2 are written.
    sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(23)), CRef("H2"));
    sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(22)), CRef("C2"));
    CBasicError::ClearErrorList();
    sheet.WriteToFile();
    sheet.WriteToFile();
    const auto errors = Reported();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 18);
    EXPECT_EQ(sheet.GetCell(CRef("H2")).m_bChanged, 1);
    EXPECT_EQ(sheet.GetCell(CRef("B2")).m_bChanged, 0);
    EXPECT_EQ(sheet.GetCell(CRef("C2")).m_bChanged, 0);
    const auto cells = Xlrd(m_file);
    EXPECT_EQ(cells.at("B2"), "21.0");
    EXPECT_EQ(cells.at("C2"), "22.0");
    EXPECT_EQ(cells.count("H2"), 0u);
}

TEST_F(XlsSheetTest, ReadAndWriteOnlyTheRangesAtACell)
{
    {
        CXlsSheet sheet(&m_info, m_file, 0);
        sheet.Init({{"B2", XLS_TYPE_LONG, 3, 3}, {"F2", XLS_TYPE_TEXT, 3, 1}});
        sheet.ReadRangesAt(CRef("F3"));
        EXPECT_TRUE(sheet.GetRanges().back().IsRead());
        EXPECT_FALSE(sheet.GetRanges().front().IsRead());
        EXPECT_EQ(sheet.GetValue(CRef("F3")).sText, "Beta");
        sheet.ReadRangesAt(CRef("C3"));
        sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(77)), CRef("C3"));
        sheet.SetValue(tagZarvoVARIANT(std::string("Omega")), CRef("F2"));
        sheet.WriteRangesAt(CRef("D4"));
        EXPECT_EQ(sheet.GetCell(CRef("C3")).m_bChanged, 0);
        EXPECT_EQ(sheet.GetCell(CRef("F2")).m_bChanged, 1);
        const auto cells = Xlrd(m_file);
        EXPECT_EQ(cells.at("C3"), "77.0");
        EXPECT_EQ(cells.at("F2"), "'Alpha'");
    }
    // The sheet's end writes the rest.
    EXPECT_EQ(Xlrd(m_file).at("F2"), "'Omega'");
}

TEST_F(XlsSheetTest, SheetMovesToAnotherFile)
{
    const std::string strOther = CopyFixture("sheet.xls", "other.xls");
    CXlsSheet sheet(&m_info, m_file, 0);
    sheet.Init({{"B2", XLS_TYPE_LONG, 1, 1}});
    sheet.ReadFromFile();
    sheet.SetFileName("");
    sheet.SetValue(tagZarvoVARIANT(static_cast<LONG>(31)), CRef("B2"));
    sheet.WriteToFile(); // no file: nothing written, nothing reported
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(sheet.GetCell(CRef("B2")).m_bChanged, 1);
    sheet.SetFileName(strOther);
    sheet.WriteToFile();
    EXPECT_EQ(Xlrd(strOther).at("B2"), "31.0");
    EXPECT_EQ(Xlrd(m_file).at("B2"), "1.0");
}

TEST_F(XlsSheetTest, RangeCellAccessOutsideIsRefused)
{
    CXlsRange range(XLS_TYPE_LONG, CRefRange("B2-C3"));
    EXPECT_EQ(range[CRef("C3")].m_bChanged, 1);
    EXPECT_TRUE(range.IsChanged());
    try {
        range.SetVal(tagZarvoVARIANT(static_cast<LONG>(1)), CRef("D3"));
        ADD_FAILURE();
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 15);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CXlsRange::SetVal");
    }
    EXPECT_THROW(range[CRef("A1")], CBasicError);
}

} // namespace
