// The result files of one machine: the shift-file sets (one per shift directory Shift.1 ...
// Shift.n of the program folder, each a shift spreadsheet, a History.csv and a Trend.csv), the
// new shift's files made from the templates, the cells the machine writes itself (headers,
// version and configuration, speed ranges, clock change, shift end), and the client side of the
// machine: reads and writes of its cells, lines and archive files, and client links to them.
//
// Service thread only.
#pragma once

#include "collection/machinedata/Csv.h"
#include "collection/machinedata/ItemLists.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsSheet.h"

#include <memory>
#include <string>
#include <vector>

class CMachineDataObj;

// One shift directory's files; a sheet only when the directory holds a spreadsheet. The sheet's
// file-information variant (the library's index of that file) belongs to the set: an index is
// the index of one file, and files of other machines or shifts may have another layout.
struct tagShiftFileSet {
    tagShiftFileSet() = default;
    ~tagShiftFileSet()
    {
        spSheet.reset();
        ::VariantClear(&vFileInfo);
    }
    tagShiftFileSet(const tagShiftFileSet&) = delete;
    tagShiftFileSet& operator=(const tagShiftFileSet&) = delete;

    VARIANT vFileInfo{};
    std::unique_ptr<CXlsSheet> spSheet;
    CCsv History;
    CCsv Trend;
};
// The program folder (the folder of ZDcs.ini) with its trailing separator.
std::string GetDcsProgramFolder();

class CMachineFiles : public CMachineFileWork
{
  public:
    explicit CMachineFiles(CMachineDataObj& machine);
    ~CMachineFiles() override;

    // ---- CMachineFileWork ----
    bool HasShiftFileSets() const override { return !m_Sets.empty(); }
    bool HasCurrentShiftFiles() const override;
    CXlsSheet* GetCurrentSheet() override;
    std::string GetCurrentXlsFileName() const override;
    // Destroys the sets, makes ShiftDirs new ones and scans the directories ("?<Type><App>_*.???",
    // the first letter upper-cased tells the role); a missing directory is created.
    void BuildShiftFileSets() override;
    void DestroyShiftFileSets() override { m_Sets.clear(); }
    void RebuildAfterFileMove() override;
    void ReadOwnRanges() override;
    void CreateNewShiftFiles() override;
    bool AreNewShiftFilesPending() const override { return m_bNewFilesPending; }
    bool RetryNewShiftFiles() override;
    void WriteCurrentFiles() override;
    void FillHeaders() override;
    bool AreHeadersFilled() const override { return m_bHeadersFilled; }
    void WriteDCSInfos() override;
    void WriteSystemTimeChanged(const tagEventEntry& entry) override;
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override;
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override;
    bool ClaimsAddress(const std::string& strAddress) override;
    bool StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode) override;
    void StopLink(DWORD dwRequestID) override;

    // ---- the machine's own file work ----
    // Copies the three templates into Shift.1 under the new shift's names; a file of that name
    // already there is kept and continued. A missing template stops the service (state 4) with
    // error 2; a failed copy is error 0 (its text says "disk full" with the file's path when
    // the disk is full).
    void CreateNewDataFiles();
    // Declares the machine's own ranges in the current sheet.
    void PrepareCurrentSheet();
    void FillCsvHeaders();
    void FillSpeedRanges();
    void WriteShiftEndTime(DATE tEnd);

    // The archive file of a named-file address ("TOPIC_F(name)!cell"): ArchivDir + the name
    // with its extension; empty when the name is not a plain file name, names no file kind, or
    // the path leaves ArchivDir.
    static std::string GetArchiveFilePath(const std::string& strAddress);
    // The same for the file name part of a kind-8 record ("d123.xls").
    static std::string GetArchivePathOfName(const std::string& strFileName);

    std::size_t GetSetCount() const { return m_Sets.size(); }
    tagShiftFileSet& GetSet(std::size_t n) { return *m_Sets[n]; }
    CXlsItemList& GetXlsItems() { return m_XlsItems; }
    CCsvItemList& GetHistoryItems() { return m_HistoryItems; }
    CCsvItemList& GetTrendItems() { return m_TrendItems; }

  private:
    std::string FileBaseName() const; // Type + TypeAppendix
    tagValueLocation Target(int nKind, const std::string& strCell) const;
    void ReadSheetValue(CXlsSheet& sheet, const std::string& strItem, tagZarvoVARIANT& value);
    static void ReadCsvValue(CCsv& csv, const std::string& strItem, tagZarvoVARIANT& value);
    void RunList(const char* pszCaller, tagInstructionList& list);
    void OneShot(DWORD dwRequestID, const std::string& strAddress, char cFile, std::vector<_variant_t>* pTable);
    // The rest of CreateNewShiftFiles once the files are there.
    void OpenNewShiftFiles();
    // A failure of a cell or line of the current shift while its files are pending: the cause
    // was listed when their creation failed, each cell is not listed again.
    bool IsQuietWhilePending(const tagValueLocation& location) const;

    CMachineDataObj& m_Machine;
    std::vector<std::unique_ptr<tagShiftFileSet>> m_Sets;
    CXlsItemList m_XlsItems;
    CCsvItemList m_HistoryItems;
    CCsvItemList m_TrendItems;
    bool m_bHeadersFilled = false;
    bool m_bNewFilesPending = false;
    // The cached archive files.
    VARIANT m_vArchiveInfo{};
    std::unique_ptr<CXlsSheet> m_spArchiveSheet;
    std::unique_ptr<CCsv> m_spArchiveCsv;
};

// Makes CMachineFiles the file work of every machine made from now on.
void InstallMachineFiles();
