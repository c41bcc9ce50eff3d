// Test kit of the preset and service-counter tests: an HMI link with variables held in memory
// (the registry of the machine object checks in and reads through it for real), a site that
// checks variables in through that registry, and the machine's files as a real shift sheet
// (the fixture dataobjs.xls through the spreadsheet library, so that cells keep the kinds
// their ranges declare) with History.csv lines kept in memory.
#pragma once

#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTest.h"
#include "collection/machinedata/tests/MachineFakes.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"
#include "collection/machinedata/tests/XlrdReader.h"
#include "platform/testkit/TestKit.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dotest
{

using namespace mdfake;
using dcs_memlink::CMemoryVisiLink;

using mdtest::ErrorSeen;

// A word array of 16-bit elements.
inline tagZarvoVARIANT Words(std::vector<LONG> elements)
{
    tagZarvoVARIANT v;
    v.nKind = ZV_WORD_ARRAY;
    v.vecInt = std::move(elements);
    return v;
}

// The fake site, with check-ins through the machine's own registry (journal kept).
class CRegistrySite : public CFakeSite
{
  public:
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        CFakeSite::CheckInVars(m, strName, nCount, nMode, nTag);
        return CMachineDataSite::CheckInVars(m, strName, nCount, nMode, nTag);
    }
};

// The machine's current files: the sheet (null: none) and History.csv lines as the CSV writer
// ends them (line break removed, ";" appended).
class CSheetFiles : public CMachineFileWork
{
  public:
    explicit CSheetFiles(CMachineDataObj& m) : m_machine(m) {}
    bool HasShiftFileSets() const override { return true; }
    bool HasCurrentShiftFiles() const override { return pSheet != nullptr; }
    CXlsSheet* GetCurrentSheet() override { return pSheet; }
    std::string GetCurrentXlsFileName() const override { return pSheet ? pSheet->GetFileName() : std::string(); }
    void BuildShiftFileSets() override {}
    void DestroyShiftFileSets() override {}
    void RebuildAfterFileMove() override {}
    void ReadOwnRanges() override {}
    void CreateNewShiftFiles() override {}
    bool AreNewShiftFilesPending() const override { return bPending; }
    void WriteCurrentFiles() override
    {
        if (pSheet) pSheet->WriteToFile();
    }
    void FillHeaders() override {}
    bool AreHeadersFilled() const override { return true; }
    void WriteDCSInfos() override {}
    void WriteSystemTimeChanged(const tagEventEntry&) override {}
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic() || loc.nNumber != 0) return false;
        if (loc.nKind == LOC_HISTORY && loc.strItem == "end") {
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        if (loc.nKind == LOC_DATA_XLS && pSheet != nullptr) {
            value = pSheet->GetValue(CRef(loc.strItem));
            return true;
        }
        return false;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        if (loc.nKind == LOC_HISTORY) {
            std::string line = value.GetAsString();
            std::erase(line, '\n');
            history.push_back(line + ";");
        }
        if (loc.nKind == LOC_DATA_XLS && pSheet != nullptr) {
            pSheet->SetValue(value, CRef(loc.strItem));
            ++cellWrites;
        }
    }

    CXlsSheet* pSheet = nullptr;
    bool bPending = false; // the new shift's files wait for space
    std::vector<std::string> history;
    int cellWrites = 0;

  private:
    CMachineDataObj& m_machine;
};

// The machine tests' set-up with the HMI link in memory, the registry site and the sheet files;
// OpenSheet binds a copy of dataobjs.xls as the current sheet.
class DataObjTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetMachineDataSite(&regSite);
        SetMachineFileWorkFactory([this](CMachineDataObj& m) {
            auto sp = std::make_unique<CSheetFiles>(m);
            sheetFiles.push_back(sp.get());
            return sp;
        });
        link = std::make_unique<CMemoryVisiLink>();
    }
    void TearDown() override
    {
        link.reset();
        sheet.reset();
        ::VariantClear(&info);
        MachineTest::TearDown();
    }
    // Reads ZDcs.ini again (after SetKey).
    void ReloadIni()
    {
        ini.reset();
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        ASSERT_EQ(ini->Init(), S_OK);
    }
    // A copy of the fixture as the current sheet of the files of the machine made last.
    void OpenSheet(const std::string& name = "700_A_171226.xls")
    {
        sheet.reset();
        ::VariantClear(&info);
        sheetFile = (tmp.Path() / name).string();
        fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/dataobjs.xls", sheetFile,
                      fs::copy_options::overwrite_existing);
        sheet = std::make_unique<CXlsSheet>(&info, sheetFile, 0);
        if (!sheetFiles.empty()) sheetFiles.back()->pSheet = sheet.get();
    }
    // Every number of the first sheet as python3-xlrd reads it: "K60" -> "1.0".
    static std::map<std::string, std::string> XlrdCells(const std::string& path) { return mdxlrd::XlrdCells(path); }
    // The reported errors, oldest first.
    static std::vector<ErrorSeen> Reported() { return mdtest::ReportedErrors(); }

    CRegistrySite regSite;
    std::vector<CSheetFiles*> sheetFiles;
    std::unique_ptr<CMemoryVisiLink> link;
    dcs::testkit::TempDir tmp{"dcs_dataobj"};
    VARIANT info{};
    std::string sheetFile;
    std::unique_ptr<CXlsSheet> sheet;
};

} // namespace dotest
