// The trend object of a machine: the PLC keeps one ring buffer per trend and shows it, with its
// header words, as an HMI array variable (the trend data block). Every timer tick reads each
// trend's block, runs the handshake with the PLC through three more HMI variables (read pointer,
// reset request, new-record request), appends every new ring-buffer record as one line to the
// machine's Trend.csv and keeps a 15-row summary column per trend (the trend table) in the shift
// spreadsheet. Gaps in the recording (program stop, old shift files, clock changes) get lines of
// their own.
//
// Made by the machine object only when its Trends setting is above 0 and no test client runs.
// Everything runs on the service thread.
//
// Trend data block, by element: 0 bit 15 = buffer not ready; 1 status word (bits 0+1 pointers
// valid, bits 2 and 15 error conditions, bit 3 error outside program start); 2 divisor; 4, 5
// integers; 6, 7, 34 signed 16-bit scaled; 8/9 PLC time stamp (high/low word); 10..13 scaled;
// 14/15, 16/17, 18/19 high/low word pairs; 30 read pointer; 31 write pointer; 40 .. 40+K-1 record
// values; 40+K .. 40+3K-1 record time stamps (high/low word per record). A block must hold at
// least 40 + 3K elements.
//
// Trend.csv data lines (the CSV writer ends each with ";"):
//   record        "<time>;<plc time>;<trend>;<value>"
//   error         "<time>;<plc time>;<trend>;Error;<number>;"
//   clock change  "<time>;<plc time>;<trend>,T;<seconds>"
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "collection/machinedata/BasicDataObj.h"
#include "foundation/BasicError.h"

#include <deque>
#include <string>
#include <vector>

class CTrendDataObj : public CBasicDataObj
{
  public:
    // Owner tag of the trend variables at the HMI check-in.
    static constexpr int OWNER_TAG = 4;
    // Rows of the trend table.
    static constexpr int TABLE_ROWS = 15;
    // First element of the record values.
    static constexpr std::size_t FIRST_RECORD = 40;

    explicit CTrendDataObj(CMachineDataObj* pMObj);
    ~CTrendDataObj() override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnProgStart(const tagEventEntry* pEntry) override;
    void OnShiftEnd(const tagEventEntry* pEntry) override;
    void OnShutDown(const tagEventEntry* pEntry) override;
    void OnFinishOldShiftFiles(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    void OnShiftStart(const tagEventEntry* pEntry) override;
    void OnWriteSysTimeChanged(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // Sizes the per-trend state to the machine's trend count and checks the variables in.
    void Init() override;
    // One range at the Trends anchor cell: 15 rows of floating point values, one column per trend.
    void PrepareSheet(CXlsSheet* pSheet) override;

    // The pattern with every "@" replaced by the trend number n.
    static std::string GetTrendVarName(const std::string& strPattern, int n);

    // Per-trend state, by 0-based trend index.
    int GetTrendState(std::size_t i) const { return m_vTrendState.at(i); }
    LONG GetLastErrorNo(std::size_t i) const { return m_vLastError.at(i).GetErrorInfo().lErrorNo; }
    std::size_t GetTrendCount() const { return m_vTrendState.size(); }

  private:
    // The block's elements as numbers: word elements unsigned, long elements as they are.
    struct tagBlock {
        std::vector<LONG> vecElements;
        explicit tagBlock(const tagZarvoVARIANT& value);
        std::size_t Size() const { return vecElements.size(); }
        // Element i; std::out_of_range ("invalid vector<T> subscript") outside the block.
        LONG operator[](std::size_t i) const;
        // Elements i (high word) and i + 1 (low word) combined.
        LONG Pair(std::size_t i) const;
        // Element i taken as a signed 16-bit number.
        LONG Signed16(std::size_t i) const;
    };

    // Algorithms of the poll.
    bool IsTrendReady(const tagBlock& block, int i);
    bool IsReadPointerAcknowledged(const tagBlock& block, int i);
    void SendResetRequests();
    void RequestNewRecord(int i);
    HRESULT CheckErrorFlags(const tagBlock& block, int i);
    void WriteStaticValues(int i, const tagBlock& block);
    void EvalTrend(const tagEventEntry* pEntry, int i, const tagBlock& block);
    void FinishOldShiftFiles();

    // Handling of an error raised for a trend: extended text, one report and one Trend.csv line
    // per lasting condition.
    void HandleTrendError(CAppError& error, int i, LONG lPlcTime);
    // The block holds every element the trend's ring size K asks for, and K is at least 1.
    bool HasCompleteBlock(const tagBlock& block, int i);
    // The last-sample time and last status as the machine restores them from its shift sheet.
    void RestoreSampleState();

    bool IsLinked() const;
    int RingSize(int i) const;
    std::string VarName(const std::string& strPattern, int i) const;
    bool FetchVar(const std::string& strPattern, int i, tagZarvoVARIANT& value);
    void WriteVar(const std::string& strPattern, int i, LONG lValue);
    std::string TableCell(int i, int nRow) const;
    tagValueLocation CellTarget(int i, int nRow) const;
    tagValueLocation TrendEnd() const;

    std::vector<int> m_vTrendState;
    std::vector<CAppError> m_vLastError;
    std::vector<WORD> m_vLastStatus;
    std::deque<int> m_ResetQueue;
    // Restored with the shift sheet (last-sample time, last status).
    COleDateTime m_tLastSample;
    LONG m_lLastStatus = 0;
};

// Makes the machine objects create a CTrendDataObj (when their conditions hold).
void InstallTrendDataObjFactory();
