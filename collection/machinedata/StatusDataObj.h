// The status data object: the machine-status time accounting of one machine.
//
// The PLC reports the machine's status as a number in an HMI variable. The object adds the time
// spent in each status to the shift sheet (per status and per total-time group), counts the
// status changes, keeps the current status, the time of the last evaluation and the current run
// or down period in the sheet, and writes an "A" line into History.csv at every change. An
// operator override gives the most recent stop another reason afterwards: its history line is
// rewritten and its time and count move from the old status to the new one. Shift end,
// shutdown, a restart after an interruption and the finishing of an old shift close the
// accounting.
//
// Service thread only; no lock of its own.
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "collection/core/ZarvoVariant.h"
#include "collection/machinedata/BasicDataObj.h"
#include "platform/oleaut/OleDateTime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CMachineDataObj;

// The cell nRows below and nColumns right of a cell in "A1" form.
std::string OffsetCell(const std::string& strCell, int nRows, int nColumns);
// A failed check-in of HMI variables: reported under the function's name as a COM error, the
// service stopped (program state 4), and application error 49 with the text IDS_CFG_DCS thrown.
[[noreturn]] void StopOnCheckInFailure(HRESULT hr, const char* pszFunction);
// The value as a long: false for an empty value, an error value or one that does not convert.
bool GetLongValue(const tagZarvoVARIANT& value, long& lValue);

// What a search of History.csv's text for the most recent stop found: the stop line (0: none)
// with its status and time text, the line of the status that followed it (0: none) with its
// time text, and the newest "A" line whose status is no number (0: none; skipped).
struct tagStopSearch {
    long nStop = 0;
    long lStatus = 0;
    std::string strStopTime;
    long nFollowing = 0;
    std::string strFollowingTime;
    long nBadLine = 0;
};
// Walks the lines of the text (line n is the n-th, counted from 1) from line nLines back to
// line 13 for the first "A" line whose status is in the list strStops.
tagStopSearch FindStopLine(std::string_view text, long nLines, const std::string& strStops);

class CStatusDataObj : public CBasicDataObj
{
  public:
    explicit CStatusDataObj(CMachineDataObj* pMObj);
    ~CStatusDataObj() override;

    void Init() override;
    void PrepareSheet(CXlsSheet* pSheet) override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnVisiChange(const tagEventEntry* pEntry) override;
    void OnProgStart(const tagEventEntry* pEntry) override;
    void OnShiftStart(const tagEventEntry* pEntry) override;
    void OnShiftEnd(const tagEventEntry* pEntry) override;
    void OnShutDown(const tagEventEntry* pEntry) override;
    void OnFinishOldShiftFiles(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // Books span d up to time t in status a and changes to status b (cells and "A" line).
    void UpdateStatus(const COleDateTimeSpan& d, const COleDateTime& t, long a, long b);
    // A timer tick (bChange false) or a change of the Status variable.
    void EvalStatus(const tagEventEntry* pEntry, bool bChange);
    // Gives the most recent stop of History.csv the status c. Never throws.
    void BackdateOverride(long c);

    long GetCurStatus() const { return m_lCurStatus; }
    void SetCurStatus(long lStatus) { m_lCurStatus = lStatus; }
    // How many times History.csv was searched for a stop line.
    std::uint64_t GetHistorySearchCount() const { return m_nHistorySearches; }

  private:
    // A status outside 1..S becomes Software_Error.
    long Valid(long lStatus) const;
    tagValueLocation Cell(const std::string& strCell) const;
    tagValueLocation StatusTimeCell(long lStatus) const;
    tagValueLocation StatusCountCell(long lStatus) const;
    // LastSample and CurStatus of the current sheet into the machine's last sample.
    void RestoreLastSample();
    // The Status variable's value; false (reported) when it cannot be read as a number.
    bool ReadStatusVar(long& lStatus);
    void Backdate(long c);

    long m_lCurStatus = 0;
    // The total-time groups' status lists ([StatusValues] TotalTime01 ..).
    std::vector<std::string> m_TotalTimeLists;
    // An override that changed nothing: the history's line count and the override value then.
    // While both are the same the history is not searched again.
    std::int32_t m_nSearchedLines = -1;
    long m_lSearchedOverride = 0;
    bool m_bNoOverrideGroupReported = false;
    std::uint64_t m_nHistorySearches = 0;
};

// Makes CStatusDataObj the status object of every machine made from now on.
void InstallStatusDataObjFactory();
