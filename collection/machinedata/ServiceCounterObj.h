// The service-interval counters of a machine: N counters ([general] ServiceIntervalCounters),
// each measuring the machine's run time (total-time group 3 of the shift sheet) and cycles (the
// Cycles variable) since its last reset, and the machine's lifetime totals. The operator resets
// counters through the HMI bit field ServiceBitmap (16 counters per element); each reset closes
// an interval, whose run time, cycles and the operator's comment (the ServiceComment variable
// of the counter) are shown in the shift sheet and written as a "V" line into History.csv.
//
// Counters and totals survive restarts in ZMCycles.ini (one section "Mnn" per machine, shared by
// all machines), kept twice: the working copy beside ZDcs.ini and the backup copy under
// [general] BackupPath. At start only a copy of this machine (its Type and SerialNo) is taken,
// of two the one with more cycles. Every save writes the machine's section whole into the
// working copy (beside it, renamed into place, so a crash leaves the old or the new file), then
// replaces the backup copy with it the same way.
//
// Service thread only.
#pragma once

#include "collection/machinedata/BasicDataObj.h"
#include "platform/oleaut/OleDateTime.h"

#include <optional>
#include <string>
#include <vector>

class CMachineDataObj;

class CServiceCounterObj : public CBasicDataObj
{
  public:
    // The owner tag of the check-ins.
    static constexpr int OWNER_TAG = 8;
    // Spans beyond this many days are invalid.
    static constexpr double MAX_SPAN_DAYS = 3615897.0;

    // One counter.
    struct _LineInfo {
        COleDateTimeSpan RuntimeAtReset;      // lifetime run time at the last reset
        LONGLONG CyclesAtReset = 0;           // lifetime cycles at the last reset; 0: never reset
        COleDateTime LastReset{0.0};          // local time of the last reset
        COleDateTimeSpan LastIntervalRuntime; // run time of the interval the last reset closed
        LONGLONG LastIntervalCycles = 0;      // its cycles
        std::string Comment;                  // the operator's comment taken at the last reset
    };
    // The machine's section of ZMCycles.ini.
    struct _FileInfo {
        bool bRead = false; // the file existed and its section was read
        std::string Type;
        std::string SerialNo;
        LONGLONG TotalCycles = 0;
        COleDateTimeSpan TotalRuntime;
        std::vector<_LineInfo> Lines; // exactly N
    };

    explicit CServiceCounterObj(CMachineDataObj* pMObj);
    ~CServiceCounterObj() override;

    // Counter cells, resets from ServiceBitmap ("V" lines, the bitmap written back, a save).
    void OnTimer(const tagEventEntry* pEntry) override;
    void OnBeforeShiftEnd(const tagEventEntry* pEntry) override;
    void OnFinishOldShiftFiles(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    void OnBeforeBrandChange(const tagEventEntry* pEntry) override;
    // From the HMI's stop event to its next start the ticks read no HMI variable: the link goes
    // a moment after the event, while ticks still come.
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;
    // Checks ServiceBitmap and the N comment variables in, then loads the counter record.
    void Init() override;
    // The counter table at ServiceCounters and the two lifetime cells, then UpdateXls.
    void PrepareSheet(CXlsSheet* pSheet) override;

    // Loads the counter record from the two copies (error 4 reported for each copy that is not
    // this machine's).
    void InitGlobalCounter();
    // Fills a record from one copy; a missing file leaves the empty record.
    void ReadINIFile(int nMachineIdx, const std::string& strFileName, _FileInfo& record) const;
    // Writes the record into the machine's section of the file, whole (keys of the section
    // beyond the record's stay); error 59 thrown when it cannot be written.
    void WriteINIFile(int nMachineIdx, const std::string& strFileName);
    // WriteINIFile into the working copy, then the working copy replaces the backup copy (a
    // failure of that copy is reported as error 59, not thrown).
    void SaveCounterFile();
    // Adds the closing shift's run time and cycles (only the cycles at a brand change) and saves.
    void AddShiftTotals(const tagEventEntry* pEntry);
    // The interval columns of all counters into the shift sheet.
    void UpdateXls();

    const _FileInfo& GetCounterRecord() const { return m_Record; }
    const std::string& GetWorkingCopy() const { return m_strWorkingCopy; }
    const std::string& GetBackupCopy() const { return m_strBackupCopy; }

    // "%li:%li:%li:%li" (bPadded: "%02li:%02li:%02li:%02li") of days, hours, minutes and seconds,
    // rounded to the nearest second.
    static std::string FormatRuntime(const COleDateTimeSpan& span, bool bPadded);
    // Four ":"-separated signed numbers d:h:m:s; invalid beyond MAX_SPAN_DAYS. Nothing for a
    // text that is not four numbers (or is longer than 79 characters).
    static std::optional<COleDateTimeSpan> ParseRuntime(const std::string& strText);
    // A counter line "run; cycles; date; run; cycles; comment" (each ";" followed by one blank):
    // the first empty field among the first five ends it, the fields after it stay zero; the
    // comment runs to the next ";". Run-time texts that are not four numbers read as zero and are
    // added to pBadTexts.
    static void ParseCounterLine(const std::string& strLine, _LineInfo& line, std::vector<std::string>* pBadTexts);

  private:
    int CounterCount() const;
    std::string CounterCell(int nRowOffset, int nColumnOffset) const; // from ServiceCounters
    // The Cycles variable's element 0 (nothing when it cannot be read: reported once).
    std::optional<LONGLONG> ReadCycles(const char* pszFunction);
    // Total-time group 3 of the current shift (nothing when it cannot be read: reported once).
    std::optional<COleDateTimeSpan> ReadShiftRuntime(const char* pszFunction);
    // A run-time text of the file; one that is not four numbers reads as zero and is reported.
    COleDateTimeSpan RuntimeOfText(const std::string& strText, const std::string& strWhere) const;

    _FileInfo m_Record;
    std::string m_strWorkingCopy;
    std::string m_strBackupCopy;
    bool m_bCyclesReported = false;
    bool m_bRuntimeReported = false;
    bool m_bHmiStopped = false; // EVT_VISI_STOP seen, no EVT_VISI_START since
};

// Makes CServiceCounterObj the service-counter object of every machine made from now on.
void InstallServiceCounterObjFactory();
