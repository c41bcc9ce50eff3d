// The sheet work of the data-object base and the machine's set-up over real spreadsheet files
// (the sheet fixture, through the spreadsheet library): PrepareCurrentSheet reads the declared
// ranges from an existing shift file or writes them into a new one, and Init declares and reads
// the machine's two tables of the global spreadsheet. python3-xlrd reads what was written.
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/testkit/TestKit.h"

namespace
{

using namespace mdfake;

// Declares B2:D4 (whole numbers) and keeps what it reads; with a value to write, sets B2.
class CSheetObj : public CBasicDataObj
{
  public:
    CSheetObj(CMachineDataObj* p, long lWrite) : CBasicDataObj(p, "CSheetObj"), m_lWrite(lWrite) {}
    void Init() override {}
    void PrepareSheet(CXlsSheet* pSheet) override
    {
        ++nPrepared;
        pSheet->Init({{"B2", XLS_TYPE_LONG, 3, 3}});
        if (m_lWrite != 0) pSheet->SetValue(tagZarvoVARIANT(static_cast<LONG>(m_lWrite)), CRef("B2"));
    }
    void OnUpdateExistingFiles(const tagEventEntry* p) override { SharedOnUpdateExistingFiles(p); }
    void OnCreateNewShiftFiles(const tagEventEntry* p) override { SharedOnCreateNewShiftFiles(p); }
    int nPrepared = 0;

  private:
    long m_lWrite;
};

class MachineSheetTest : public MachineTest
{
  protected:
    void TearDown() override
    {
        sheet.reset();
        VariantClear(&info);
        MachineTest::TearDown();
    }
    void OpenSheet(const std::string& name)
    {
        file = (dir.Path() / name).string();
        fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/sheet.xls", file);
        sheet = std::make_unique<CXlsSheet>(&info, file, 0);
    }
    // "B2" -> "42.0": the numbers of the first sheet as python3-xlrd reads them.
    static std::map<std::string, std::string> Numbers(const std::string& path)
    {
        return mdxlrd::XlrdCells(path, "isinstance(v, float)");
    }

    dcs::testkit::TempDir dir{"dcs_machine_sheet"};
    VARIANT info{};
    std::string file;
    std::unique_ptr<CXlsSheet> sheet;
};

TEST_F(MachineSheetTest, UpdateExistingFilesReadsTheDeclaredRangesFromTheShiftFile)
{
    OpenSheet("700_A_171226.xls");
    CMachineDataObj m(0);
    m.Init();
    files[0]->pSheet = sheet.get();
    CSheetObj obj(&m, 0);
    const tagEventEntry e(EVT_UPDATE_EXISTING_FILES);
    obj.ProcessEvent(&e);
    EXPECT_EQ(obj.nPrepared, 1);
    EXPECT_EQ(sheet->GetValue(CRef("C3")).lVal, 5);
    EXPECT_EQ(sheet->GetValue(CRef("D4")).lVal, 9);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(MachineSheetTest, CreateNewShiftFilesWritesTheDeclaredRangesIntoTheNewFile)
{
    OpenSheet("700_B_171226.xls");
    CMachineDataObj m(0);
    m.Init();
    files[0]->pSheet = sheet.get();
    CSheetObj obj(&m, 42);
    const tagEventEntry e(EVT_CREATE_NEW_SHIFT_FILES);
    obj.ProcessEvent(&e);
    EXPECT_EQ(obj.nPrepared, 1);
    EXPECT_TRUE(Errors().empty());
    sheet.reset();
    const auto cells = Numbers(file);
    EXPECT_EQ(cells.at("B2"), "42.0");
    EXPECT_EQ(cells.at("C3"), "0.0"); // a new shift's ranges start empty
    EXPECT_EQ(cells.at("J2"), "5.0"); // outside the ranges nothing changed
}

TEST_F(MachineSheetTest, InitDeclaresAndReadsTheMachinesTablesOfTheGlobalSheet)
{
    OpenSheet("global.xls");
    SetKey("global_xls", "SpeedMachine01", "G2");
    SetKey("global_xls", "TargetMachine01", "B1");
    class CGlobalSite : public CFakeSite
    {
      public:
        CXlsSheet* GetGlobalSheet() override { return pGlobal; }
        CXlsSheet* pGlobal = nullptr;
    } globalSite;
    globalSite.pGlobal = sheet.get();
    SetMachineDataSite(&globalSite);
    CMachineDataObj m(0);
    m.Init();
    SetMachineDataSite(&site);
    // Speed table G2:G4 (SpeedRanges - 1 = 3 rows of one column); target table B1:D7 (7 rows,
    // one column per shift of the shift control's 3).
    ASSERT_EQ(sheet->GetRanges().size(), 2u);
    const CXlsRange& speed = sheet->GetRanges().front();
    EXPECT_EQ(speed.GetType(), XLS_TYPE_LONG);
    EXPECT_EQ(speed.GetRange().GetLast().m_nRow, 3u);
    EXPECT_EQ(speed.GetRange().GetLast().m_nColumn, 6u);
    EXPECT_TRUE(speed.IsRead());
    const CXlsRange& target = sheet->GetRanges().back();
    EXPECT_EQ(target.GetType(), XLS_TYPE_LONG);
    EXPECT_EQ(target.GetRange().GetLast().m_nRow, 6u);
    EXPECT_EQ(target.GetRange().GetLast().m_nColumn, 3u);
    EXPECT_TRUE(target.IsRead());
    EXPECT_EQ(sheet->GetValue(CRef("C3")).lVal, 5);
    EXPECT_EQ(sheet->GetValue(CRef("C7")).lVal, 46003);
    EXPECT_TRUE(Errors().empty());
}

} // namespace
