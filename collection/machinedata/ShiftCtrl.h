// The shift control (CShiftCTRL): the one object of the collection service that knows the
// plant's shifts. It reads the shift plan and the plant-wide texts from global.xls, works out
// which shift is current, notices on the timer that the current shift has ended and starts
// every shift change as a fixed sequence of events on the event list.
//
// Shift times count with their time of day only (a cell holding a full date or a negative
// value is taken modulo one day). When no shift of the plan contains the current time, the
// timer test waits for the next shift begin instead of firing at every tick.
//
// Everything runs on the service thread, except the reads of the main window and of the time
// texts, which take a copy of the record under the control's own lock.
#pragma once

#include "collection/core/DcsObjects.h"
#include "collection/core/EventList.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ZarvoVariant.h"
#include "collection/machinedata/ItemLists.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsRef.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/SingleObject.h"
#include "platform/oleaut/OleDateTime.h"

#include <mutex>
#include <string>
#include <vector>

// The shift information record.
struct tagShiftInfo {
    std::string HeaderText[3];
    std::vector<std::string> OperatorIDs;
    std::string BrandText[3];
    std::string FileSuffix;
    COleDateTime Begin;
    COleDateTime End;
    int ShiftIndex = 0;
    int DayOfWeek = 0;
    bool IsActive = false;
    int ShiftCounter = 0;
    bool IsAutoShiftChange = false;
};

// The shift plan as global.xls holds it: per weekday row (Sunday first) and shift column.
struct tagShiftPlan {
    double Times[7][4] = {}; // begin times as fractions of a day (any day number)
    long Active[7][4] = {};  // > 0: active
    bool IsAutoShiftChange = false;
};

// What the plan search found besides the record: whether a shift contains the time, and the
// earliest shift begin after it (valid only when none does and one was found).
struct tagShiftSearch {
    bool bFound = false;
    COleDateTime tNextBegin;
};

// The time of day of a cell value: its fraction of a day, taken modulo one day (a full date or
// a negative value counts with its time of day only).
double ShiftTimeOfDay(double dValue);
// "_%02i%02i%02i_%c%i": day, month, year modulo 100 of begin (-1 each when begin is not a valid
// date), 'A' + shift index, counter + 1.
std::string FormatShiftSuffix(const COleDateTime& tBegin, int nShiftIndex, int nShiftCounter);
// Steps of the shift computation that depend on the plan and the time only: IsAutoShiftChange,
// ShiftCounter, Begin, End, ShiftIndex, DayOfWeek, IsActive and FileSuffix of info.
tagShiftSearch CalcShiftTimes(const tagShiftPlan& plan, const COleDateTime& tNow, int nShiftCounter,
                              tagShiftInfo& info);
// The shift counter that a file name of the shift directory stands for under the suffix: the
// number after "DDMMYY_L" minus 1, or 0 (another shift, no number, a negative result).
int ShiftCounterFromFileName(const std::string& strFileName, const std::string& strSuffix);
// The file belongs to the shift of the suffix: the suffix follows the prefix ("D" + Type +
// TypeAppendix) right away and is followed by a non-digit or the end. Without a prefix the
// suffix is looked for at every "_" of the name. Case-insensitive; the name's folder (up to
// the last "\" or "/") is ignored.
bool IsShiftFileOf(const std::string& strFileName, const std::string& strSuffix, const std::string& strPrefix = {});

// One machine as the shift control's commands see it.
struct tagShiftMachine {
    std::string strTopic;      // the machine part of its locations
    std::string strTargetCell; // [global_xls] TargetMachineNN
    std::string strSpeedCell;  // [global_xls] SpeedMachineNN
    int nSpeedRanges = 0;      // [Mnn] SpeedRanges
    CMachineDataObj* pMachine = nullptr;
};

class CShiftCTRL : public CSingleObject<CShiftCTRL>,
                   public CProcessFetch,
                   public CProcessResults,
                   public CProcessEvents,
                   public CProcessRequests,
                   public CDcsShiftControl,
                   public CMachineShiftControl,
                   public CShiftTimeSource
{
  public:
    static constexpr int SHIFTS_PER_DAY = 4;
    static constexpr int MIN_OP_ID_ROWS = 5;

    CShiftCTRL();
    ~CShiftCTRL() override;

    // CDcsShiftControl: the sheet is the core's global.xls (CGlobalXls).
    void Init(CDcsGlobalSheet* pGlobalSheet) override;
    tagShiftSnapshot GetShiftSnapshot() const override;
    // Init on a sheet of this process.
    void Init(CXlsSheet* pSheet);

    void ReadIni();
    void CalcShiftInfo(tagShiftInfo& info);
    void ProcessEvent(const tagEventEntry& entry) override;
    bool IsCurrentShiftFile(const std::string& strFileName) const override;
    bool IsCurrentShiftFile(const std::string& strFileName, const std::string& strPrefix) const;
    void WriteShiftEndTimes(const COleDateTime& t);
    void WriteSheet();

    // The record (service thread).
    const tagShiftInfo& GetShiftInfo() const { return m_ShiftInfo; }
    // A copy of the record under the control's lock (any thread).
    tagShiftInfo GetShiftInfoCopy() const;
    int GetShiftCounter() const { return m_nShiftCounter; }
    bool IsShiftChangePending() const { return m_bShiftChangePending; }

    // The request side: items of the addresses whose machine part ends in "_PP".
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override;
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override;
    void StopLink(DWORD dwRequestID) override;
    bool StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode) override;
    CProcessRequests* GetRequestHandler(const std::string& strAddress) override;
    bool SendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue) override;
    // Runs the commands of the set bits in order, then resets the change cell and saves
    // global.xls. An application error of a command is reported and ends the run there (the
    // change cell keeps the word): false, and the error in pFailure when given.
    bool ProcessChangeCell(long lWord, CAppError* pFailure = nullptr);

    // The commands of the command word.
    void SetNewBrandInfo();
    void SetNewHeaderText();
    void SetOperatorIDs();
    void SetNewTartgetProd();
    void SetNewShiftTimes();
    void SetActivePassive();
    void SetNewSpeedRanges();
    void SetAutoShiftChange();
    void ShiftChangeNow();
    void SetTimeAndDate();

    std::size_t GetPendingWriteCount() const { return m_SendItems.GetEntryCount(); }

    // CMachineShiftControl
    std::string GetFileSuffix() const override { return GetShiftInfoCopy().FileSuffix; }
    int GetShiftCount() const override { return m_nShiftsPerDay; }
    bool IsAutoShiftChange() const override;
    int GetShiftIndex() const override { return GetShiftInfoCopy().ShiftIndex; }
    // CShiftTimeSource: times only while automatic shift change is on; the start is Begin.
    tagShiftTimeInfo GetShiftTimeInfo() const override;

    // The cell names of [global_xls].
    struct tagCellNames {
        std::string ChangeCell, HeaderInfo, SysTime, AutoShiftChange, BrandInfo, ShiftTimes, ShiftActivePassive, OpIDs;
    };
    const tagCellNames& GetCellNames() const { return m_Cells; }
    // The blocks Init declares, in order.
    std::vector<tagXlsRangeDef> GetBlockDefinitions() const;

  protected:
    // The global sheet's cells (overridden by tests).
    virtual void DeclareBlocks(const std::vector<tagXlsRangeDef>& definitions);
    virtual tagZarvoVARIANT GetCellValue(const CRef& cell);
    virtual void SetCellValue(const tagZarvoVARIANT& value, const CRef& cell);
    virtual void WriteBlocksAt(const CRef& cell);
    virtual void WriteAllBlocks();
    // The neighbours (the core object and the machine objects by default).
    virtual bool CheckMachineFiles();
    virtual bool IsShiftDirEmpty();
    virtual std::string GetFirstMachineXlsFileName();
    virtual void WriteMachineShiftEndTimes(const COleDateTime& t);
    virtual void InvalidateMainWindow();
    // The names of the "*.xls" files of Shift.1 beside the INI file, sorted by name.
    virtual std::vector<std::string> GetShiftDirXlsFiles();
    // [general] OpIDs.
    virtual int GetOpIDsCount();
    // The machine objects of the core object, in order.
    virtual std::vector<tagShiftMachine> GetMachines();
    // Hands a copy list to the request processor (an empty one is not handed over).
    virtual void RunCopyList(const char* pszCaller, tagInstructionList& list);
    virtual void FillSpeedRanges(const tagShiftMachine& machine);
    // The global sheet's declared-block type of a cell (XLS_TYPE_NONE outside every block).
    virtual int GetRangeTypeOf(const CRef& cell);

  private:
    tagShiftSearch CalcShiftInfoEx(tagShiftInfo& info);
    void Commit(const std::string& strCell, std::uint32_t nRows, std::uint32_t nColumns);
    void Commit(const CRefRange& range);
    void StoreShiftInfo(const tagShiftInfo& info, const tagShiftSearch& search);
    void OnTimer(const tagEventEntry& entry);
    void OnCreateShiftInfo(const tagEventEntry& entry);
    void OnChangeSysTime(const tagEventEntry& entry);
    void QueueShiftEnd();
    int FindStartupCounter();
    double CellNumber(const CRef& cell, double dDefault = 0.0);
    std::string CellText(const CRef& cell);
    tagShiftPlan ReadPlan();

    CXlsSheet* m_pSheet = nullptr;
    tagCellNames m_Cells;
    tagShiftInfo m_ShiftInfo;
    tagShiftSearch m_Search;    // of the record's last computation
    COleDateTime m_tCalculated; // time of the record's last computation
    int m_nShiftCounter = 0;
    int m_nShiftsPerDay = SHIFTS_PER_DAY;
    bool m_bShiftChangePending = false;
    bool m_bInitDone = false;

    CXlsItemList m_LinkItems;
    CXlsSendItemList m_SendItems;

    mutable std::mutex m_csRecord; // guards m_SharedInfo
    tagShiftInfo m_SharedInfo;
};

// The core object's global.xls: a CXlsSheet that the machine objects find through their site.
class CGlobalXls : public CDcsGlobalSheet
{
  public:
    CGlobalXls(const std::string& strFileName, VARIANT* pCellOffsets, LCID lcid);
    ~CGlobalXls() override;
    CXlsSheet& GetSheet() { return m_Sheet; }

  private:
    CXlsSheet m_Sheet;
};

// Installs the core's factories of global.xls and of the shift control.
void InstallShiftControlFactories();
