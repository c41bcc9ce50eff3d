/*
 * Moves the records a PLC keeps in ring buffers, one ring per trend, into the machine's trend file
 * and shift sheet. A timer poll reads each trend's data block and drives a state per trend: 0
 * requests a reset, 1 waits until the read pointer is back at 0, 2 writes the fixed values and 3
 * evaluates new records on later polls. Evaluation passes the error checks first, then writes the
 * advanced read pointer to the PLC; the block must show that same pointer before the trend is read
 * again. Shift events put the states back to 0 for new files or to 3 for existing ones. Polling
 * does nothing until the PLC is ready and the variables are checked in.
 */
#include "collection/machinedata/TrendDataObj.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/DataObjItems.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsRef.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/oleaut/ComUtil.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

using dataobj::RunList;

namespace
{

constexpr const char* FN_CHECK_ERROR_FLAGS = "CTrendDataObj::CheckErrorFlags";
constexpr const char* FN_ON_VISI_START = "CTrendDataObj::OnVisiStart";

// Both bits are needed: one alone leaves the object idle, without reads or writes of trend
// variables from the poll.
constexpr DWORD LINKED = enumPLC_Ready | enumVisiVarsCheckedIn;

// Status word (element 1).
constexpr LONG STATUS_POINTERS_VALID = 0x0003;
// This bit and STATUS_FAULT are judged by their change since the last check, not by their level:
// setting raises error 50, clearing requests a new record.
constexpr LONG STATUS_ERROR = 0x0004;
// Judged by its level, and ignored while enumProgStart is set. Its error 51 is reported but does
// not stop the evaluation.
constexpr LONG STATUS_NOT_AT_START = 0x0008;
constexpr LONG STATUS_FAULT = 0x8000;
// Element 0.
constexpr LONG BUFFER_NOT_READY = 0x8000;

// Elements of the data block.
enum : std::size_t {
    E_FLAGS = 0,
    E_STATUS = 1,
    E_DIVISOR = 2,
    E_INT_ROW2 = 4,
    E_INT_ROW3 = 5,
    E_SCALED_ROW0 = 6,
    E_SCALED_ROW1 = 7,
    // A pair: the high word is here, the low word in element 9. The E_PAIR_ elements below are
    // built the same way.
    E_PLC_TIME = 8,
    E_ROW9 = 10,
    // Elements 11 and 12 are crossed against the sheet: element 11 goes to row 11, element 12 to
    // row 10. Sorting these two would swap the cells.
    E_ROW11 = 11,
    E_ROW10 = 12,
    E_ROW12 = 13,
    E_PAIR_ROW6 = 14,
    E_PAIR_ROW7 = 16,
    E_PAIR_ROW8 = 18,
    E_READ_POINTER = 30,
    E_WRITE_POINTER = 31,
    E_SCALED_ROW4 = 34,
};

CIni& Ini()
{
    return *CIni::GetThisPtr(true);
}

// Wraps a plain value as the source of an instruction, so constants and variables go through the
// same instruction list.
tagValueLocation Constant(const tagZarvoVARIANT& value)
{
    return tagValueLocation(value);
}

tagValueLocation Long(LONG l)
{
    return Constant(tagZarvoVARIANT(l));
}

tagValueLocation Double(double d)
{
    return Constant(tagZarvoVARIANT(d, ZV_DOUBLE));
}

// The value as a whole number; 0 for an empty or error value or one that does not convert.
LONG AsLong(const tagZarvoVARIANT& value)
{
    if (value.nKind == ZV_EMPTY || value.nKind == ZV_ERROR) return 0;
    if (value.nKind == ZV_LONG) return value.lVal;
    // The conversion works in place, so it is done on a copy and the caller's value keeps its
    // kind.
    tagZarvoVARIANT copy(value);
    return SUCCEEDED(copy.ChangeType(ZV_LONG)) && copy.nKind == ZV_LONG ? copy.lVal : 0;
}

// A clock change in whole seconds: taken to whole milliseconds first (the noise of subtracting
// dates must not move a half second), then half a second away from zero added and cut.
long WholeSeconds(double dDays)
{
    // 1499 ms gives 1999 / 1000 = 1 second, 1500 ms gives 2. For negative changes the half is
    // subtracted: -1500 ms gives -2000 / 1000 = -2, since integer division cuts towards zero.
    const long long ms = std::llround(dDays * 86400000.0);
    return static_cast<long>((ms >= 0 ? ms + 500 : ms - 500) / 1000);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Data block
// ---------------------------------------------------------------------------------------------

CTrendDataObj::tagBlock::tagBlock(const tagZarvoVARIANT& value) : vecElements(value.vecInt)
{
    // Words can arrive sign-extended; the mask brings them back to 0..65535, so -1 becomes 65535.
    // Code that needs the sign asks for it with Signed16. The elements are a copy, so changing
    // them does not touch the fetched value.
    if (value.nKind == ZV_WORD_ARRAY)
        for (LONG& l : vecElements)
            l &= 0xFFFF;
}

// The range check is part of the contract: OnWriteSysTimeChanged relies on the exception for a
// block that is too short.
LONG CTrendDataObj::tagBlock::operator[](std::size_t i) const
{
    if (i >= vecElements.size()) throw std::out_of_range("invalid vector<T> subscript");
    return vecElements[i];
}

LONG CTrendDataObj::tagBlock::Pair(std::size_t i) const
{
    // High word first: elements 1 and 2 give 1 * 65536 + 2 = 65538. The shift is done unsigned so
    // that a high word of 0x8000 or more does not overflow a signed value.
    const auto high = static_cast<std::uint32_t>((*this)[i]);
    const auto low = static_cast<std::uint32_t>((*this)[i + 1]);
    return static_cast<LONG>((high << 16) | low);
}

LONG CTrendDataObj::tagBlock::Signed16(std::size_t i) const
{
    // Reads the low 16 bits as a two's complement number: 65436 becomes -100, 100 stays 100.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((*this)[i] & 0xFFFF));
}

// ---------------------------------------------------------------------------------------------
// Construction and set-up
// ---------------------------------------------------------------------------------------------

CTrendDataObj::CTrendDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CTrendDataObj"), m_tLastSample(0.0) {}

CTrendDataObj::~CTrendDataObj() = default;

// Sizes the per-trend vectors to the machine's trend count; they are indexed by the zero-based
// trend number. State 0 makes each trend begin with a reset request, and requests left in the
// queue are dropped.
void CTrendDataObj::Init()
{
    const int nTrends = m_pMObj != nullptr ? std::max(m_pMObj->GetTrends(), 0) : 0;
    m_vTrendState.assign(static_cast<std::size_t>(nTrends), 0);
    m_vLastError.assign(static_cast<std::size_t>(nTrends), CAppError());
    m_vLastStatus.assign(static_cast<std::size_t>(nTrends), 0);
    m_ResetQueue.clear();
    SharedInit();
}

// Reserves the block of cells that TableCell addresses: one column per trend, TABLE_ROWS rows,
// starting at the configured Trends cell.
void CTrendDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    if (pSheet == nullptr) return;
    pSheet->Init({{Ini().m_DataXlsCells.Trends, XLS_TYPE_DOUBLE, TABLE_ROWS, static_cast<int>(GetTrendCount())}});
}

// Replaces each '@' of the pattern by the number: "Trend@.Data" with 3 gives "Trend3.Data". A
// pattern without '@' comes back unchanged, so the trends would then share one variable.
std::string CTrendDataObj::GetTrendVarName(const std::string& strPattern, int n)
{
    const std::string strNumber = std::to_string(n);
    std::string strName;
    strName.reserve(strPattern.size() + 4);
    for (char c : strPattern) {
        if (c == '@')
            strName += strNumber;
        else
            strName += c;
    }
    return strName;
}

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

bool CTrendDataObj::IsLinked() const
{
    return (m_dwFlags & LINKED) == LINKED;
}

// Gives 0 for a trend without a configured size. HasCompleteBlock turns that into error 40 before
// the size is used as a divisor.
int CTrendDataObj::RingSize(int i) const
{
    const std::vector<int>& sizes = m_pMObj->GetTrendBufferSizes();
    return static_cast<std::size_t>(i) < sizes.size() ? sizes[static_cast<std::size_t>(i)] : 0;
}

// Trends are counted from 0 in the code but from 1 in variable names, trend lines and messages.
std::string CTrendDataObj::VarName(const std::string& strPattern, int i) const
{
    return GetTrendVarName(strPattern, i + 1);
}

bool CTrendDataObj::FetchVar(const std::string& strPattern, int i, tagZarvoVARIANT& value)
{
    return m_pMObj->FetchValue(tagValueLocation(m_pMObj->GetTopic(), VarName(strPattern, i), 0), value);
}

// Dispatches at once instead of joining an instruction list; EvalTrend depends on this for its
// order of writes.
void CTrendDataObj::WriteVar(const std::string& strPattern, int i, LONG lValue)
{
    DispatchResult(tagValueLocation(m_pMObj->GetTopic(), VarName(strPattern, i), 0), tagZarvoVARIANT(lValue));
}

// With the anchor at B5, trend 2 and row 3 give D8: rows count down and trends count to the right,
// both from 0.
std::string CTrendDataObj::TableCell(int i, int nRow) const
{
    const CRef anchor(Ini().m_DataXlsCells.Trends);
    return CRef(anchor.m_nRow + static_cast<std::uint32_t>(nRow), anchor.m_nColumn + static_cast<std::uint32_t>(i))
        .GetName();
}

tagValueLocation CTrendDataObj::CellTarget(int i, int nRow) const
{
    return tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, TableCell(i, nRow));
}

// The trends of a machine share this one target, which is why each line carries its trend number.
tagValueLocation CTrendDataObj::TrendEnd() const
{
    return tagValueLocation(LOC_TREND, m_pMObj->GetTopic(), 0, "end");
}

// ---------------------------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------------------------

void CTrendDataObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    if (!site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    const tagVisiVarNames& names = Ini().m_VisiVarNames;
    // The four variables of each trend, with the mode passed to the check-in.
    const struct {
        const std::string* pPattern;
        int nMode;
    } vars[] = {{&names.TrendDataBlock, 1}, {&names.TrendRead, 1}, {&names.TrendReset, 2}, {&names.TrendNewRecord, 1}};
    try {
        for (int i = 0; i < static_cast<int>(GetTrendCount()); ++i)
            for (const auto& var : vars) {
                const HRESULT hr = site.CheckInVars(*m_pMObj, VarName(*var.pPattern, i), 0, var.nMode, OWNER_TAG);
                // Thrown into the handler below, so a failed result and an exception from the
                // check-in end the same way: recorded, program state stopped, error 49 raised.
                if (FAILED(hr)) throw _com_error(hr);
            }
    } catch (...) {
        CBasicError::FromCurrentException(FN_ON_VISI_START).AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
        std::string strText;
        CStdText::GetText("Text", "IDS_CFG_DCS", strText);
        throw CAppError(49, strText.c_str(), FN_ON_VISI_START);
    }
    // Set after the last variable has been checked in. A failure on the way leaves the flag clear,
    // so IsLinked stays false.
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CTrendDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

// Polls each trend once. A trend whose block cannot be fetched, is no integer array or does not
// match its ring is skipped for this poll and keeps its state; the others go on.
void CTrendDataObj::OnTimer(const tagEventEntry* pEntry)
{
    if (!IsLinked()) return;
    const std::string& strDataBlock = Ini().m_VisiVarNames.TrendDataBlock;
    for (int i = 0; i < static_cast<int>(GetTrendCount()); ++i) {
        tagZarvoVARIANT value;
        if (!FetchVar(strDataBlock, i, value) || !value.IsIntArray()) continue;
        tagBlock block(value);
        if (!HasCompleteBlock(block, i)) continue;
        int& nState = m_vTrendState[static_cast<std::size_t>(i)];
        // Lets a trend that is ready run through states 1, 2 and 3 in one poll, so its first
        // evaluation uses the same block as its static values. State 0 does not loop: its reset
        // has not been sent yet.
        for (bool bAgain = true; bAgain;) {
            bAgain = false;
            switch (nState) {
            case 0:
                // Only queued here; the write follows after the loop over the trends, and
                // readiness is tested from the next poll on.
                m_ResetQueue.push_back(i);
                nState = 1;
                break;
            case 1:
                if (IsTrendReady(block, i)) {
                    nState = 2;
                    bAgain = true;
                }
                break;
            case 2:
                if (IsTrendReady(block, i)) {
                    WriteStaticValues(i, block);
                    nState = 3;
                    bAgain = true;
                }
                break;
            case 3:
                // At program start the records the PLC wrote while the service did not run are
                // passed over: reading starts at the write pointer.
                if ((m_dwFlags & enumProgStart) != 0) block.vecElements[E_READ_POINTER] = block[E_WRITE_POINTER];
                // Works on the local block, so the read pointer replaced above makes the record
                // loop find nothing to read.
                EvalTrend(pEntry, i, block);
                break;
            default:
                break;
            }
        }
    }
    SendResetRequests();
}

void CTrendDataObj::OnProgStart(const tagEventEntry*)
{
    RestoreSampleState();
}

// State 0 for each trend: the next poll requests a new reset, and nothing is evaluated until the
// PLC has carried it out.
void CTrendDataObj::OnShiftEnd(const tagEventEntry*)
{
    m_vTrendState.assign(m_vTrendState.size(), 0);
}

void CTrendDataObj::OnShutDown(const tagEventEntry* pEntry)
{
    // One last poll under a timer event that carries the shutdown's time.
    const tagEventEntry timer(EVT_TIMER, pEntry->tEventTime);
    OnTimer(&timer);
}

void CTrendDataObj::OnFinishOldShiftFiles(const tagEventEntry*)
{
    FinishOldShiftFiles();
}

void CTrendDataObj::OnUpdateExistingFiles(const tagEventEntry*)
{
    if (!PrepareCurrentSheet(false)) return;
    // The files already exist, so the trends go straight to evaluation: no reset is requested, and
    // the static values are not written again.
    m_vTrendState.assign(m_vTrendState.size(), 3);
    FinishOldShiftFiles();
}

void CTrendDataObj::OnCreateNewShiftFiles(const tagEventEntry*)
{
    if (!PrepareCurrentSheet(true)) return;
    // New files need the static values again, so each trend goes through the reset and states 1
    // and 2 first.
    m_vTrendState.assign(m_vTrendState.size(), 0);
    RestoreSampleState();
}

void CTrendDataObj::OnShiftStart(const tagEventEntry* pEntry)
{
    m_LastTime = pEntry->tEventTime;
    // Polls at once instead of waiting for the next tick, so pending resets go out with the shift
    // start.
    const tagEventEntry timer(EVT_TIMER, pEntry->tEventTime);
    OnTimer(&timer);
}

// Writes one line per trend that ties the PLC time to the clock change, stamped with the old
// system time. Setting the clock back from 10:00:00 to 09:59:30 ends trend 1's line with
// "1,T;-30".
void CTrendDataObj::OnWriteSysTimeChanged(const tagEventEntry* pEntry)
{
    const long lSeconds = WholeSeconds(pEntry->dtNewSysTime - pEntry->dtOldSysTime);
    const std::string strTime = GetTimeDateText(COleDateTime(pEntry->dtOldSysTime));
    const std::string& strDataBlock = Ini().m_VisiVarNames.TrendDataBlock;
    // The lines are collected and run after the loop, so a range error in one trend's block leaves
    // the file without a line for any of them.
    tagInstructionList list;
    for (int i = 0; i < static_cast<int>(GetTrendCount()); ++i) {
        tagZarvoVARIANT value;
        FetchVar(strDataBlock, i, value);
        // A block without a time stamp ends the whole operation (range error).
        const tagBlock block(value);
        const std::string strLine =
            dcs::base::Format("%s;%li;%i,T;%.0f\n", strTime.c_str(), static_cast<long>(block.Pair(E_PLC_TIME)), i + 1,
                              static_cast<double>(lSeconds));
        list.emplace_back(Constant(tagZarvoVARIANT(strLine)), OP_COPY, TrendEnd());
    }
    RunList("CTrendDataObj::OnWriteSysTimeChanged", list);
}

// ---------------------------------------------------------------------------------------------
// Poll cycle
// ---------------------------------------------------------------------------------------------

bool CTrendDataObj::HasCompleteBlock(const tagBlock& block, int i)
{
    // The records follow the head as K values and then K time pairs, 3K elements together: a ring
    // of 10 needs 40 + 30 = 70. The test for at least 1 also protects the modulo in EvalTrend.
    const int nRing = RingSize(i);
    if (nRing >= 1 && block.Size() >= FIRST_RECORD + 3 * static_cast<std::size_t>(nRing)) return true;
    // A ring size or block that does not fit is a pointer fault of the trend: reported once while
    // it lasts, and the trend is left alone for this poll.
    CAppError error(40, nullptr, FN_CHECK_ERROR_FLAGS);
    // The block may be too short even for the PLC time, which takes elements 8 and 9; the error
    // line then carries 0.
    const LONG lPlcTime = block.Size() > E_PLC_TIME + 1 ? block.Pair(E_PLC_TIME) : 0;
    HandleTrendError(error, i, lPlcTime);
    return false;
}

// Ready means the reset has arrived on both sides: the buffer is not marked as not ready, the
// block's read pointer is 0 and the TrendRead variable says 0 too.
bool CTrendDataObj::IsTrendReady(const tagBlock& block, int i)
{
    if ((block[E_FLAGS] & BUFFER_NOT_READY) != 0) return false;
    return block[E_READ_POINTER] == 0 && IsReadPointerAcknowledged(block, i);
}

// Compares the pointer last written to TrendRead with the one in the block. While they differ, the
// block still belongs to an older pointer, and evaluating it would write the same records twice.
bool CTrendDataObj::IsReadPointerAcknowledged(const tagBlock& block, int i)
{
    tagZarvoVARIANT value;
    if (!FetchVar(Ini().m_VisiVarNames.TrendRead, i, value)) return false;
    // Must come before AsLong, which turns an empty or error value into 0 and would match a read
    // pointer of 0.
    if (value.nKind == ZV_EMPTY || value.nKind == ZV_ERROR) return false;
    return AsLong(value) == block[E_READ_POINTER];
}

void CTrendDataObj::SendResetRequests()
{
    // Without a link the queue is kept, and the requests go out at the end of a later poll.
    if (!IsLinked() || m_ResetQueue.empty()) return;
    const std::string& strReset = Ini().m_VisiVarNames.TrendReset;
    while (!m_ResetQueue.empty()) {
        const int i = m_ResetQueue.front();
        m_ResetQueue.pop_front();
        WriteVar(strReset, i, 1);
    }
}

void CTrendDataObj::RequestNewRecord(int i)
{
    if (!IsLinked()) return;
    WriteVar(Ini().m_VisiVarNames.TrendNewRecord, i, 1);
}

// Finds the first error that applies, in a fixed order, and has HandleTrendError report it. S_OK
// means the caller may go on: the divisor is not 0 and the write pointer lies inside the ring,
// which the divisions and the record loop need.
HRESULT CTrendDataObj::CheckErrorFlags(const tagBlock& block, int i)
{
    if (!IsLinked()) return S_OK;
    const std::size_t n = static_cast<std::size_t>(i);
    // 1.
    const LONG lStatus = block[E_STATUS] & 0xFFFF;
    // XOR leaves the bits that differ from the last check: 0x0003 followed by 0x0007 gives 0x0004,
    // which raises error 50. The same 0x0007 at the next check gives 0 and raises nothing.
    const LONG lChanged = static_cast<LONG>(m_vLastStatus[n]) ^ lStatus;
    m_vLastStatus[n] = static_cast<WORD>(lStatus);
    const LONG lDivisor = block[E_DIVISOR];
    const LONG lPlcTime = block.Pair(E_PLC_TIME);
    std::string strExtMsg;

    // 2. to 8.: the number of the first error raised, 0 for none.
    const auto Raise = [&]() -> LONG {
        if ((m_dwFlags & enumFirstCycle) != 0) RequestNewRecord(i);
        // Comes before the other checks, so during shutdown the result is error 53, whatever the
        // block holds.
        if ((m_dwFlags & enumProgShutdown) != 0) return 53;
        if (lDivisor == 0) return 39;
        for (const LONG lBit : {STATUS_ERROR, STATUS_FAULT}) {
            if ((lChanged & lBit) == 0) continue;
            if ((lStatus & lBit) != 0) return 50;
            // The bit went from set to clear: a fresh record is requested and the search goes on
            // with the next bit.
            RequestNewRecord(i);
        }
        // The write pointer is checked also while the PLC does not mark the pointers valid: the
        // record loop runs up to it.
        const LONG lRing = RingSize(i);
        const LONG r = block[E_READ_POINTER];
        const LONG w = block[E_WRITE_POINTER];
        const bool bWriteOutside = w < 0 || w >= lRing;
        const bool bReadOutside = r < 0 || r >= lRing;
        // A ring of 10 has the pointers 0 to 9. A write pointer of 10 is an error in any case; a
        // read pointer of 10 is one only when both valid bits are set, and is otherwise folded
        // into the ring by EvalTrend.
        if (bWriteOutside || ((lStatus & STATUS_POINTERS_VALID) == STATUS_POINTERS_VALID && bReadOutside)) {
            CStdText::Format("Text", "IDS_RW_POINTER", "%i%i%i", strExtMsg, i + 1, static_cast<int>(r),
                             static_cast<int>(w));
            return 40;
        }
        if ((lStatus & STATUS_NOT_AT_START) != 0 && (m_dwFlags & enumProgStart) == 0) return 51;
        return 0;
    };
    const LONG lError = Raise();

    // 9.
    if (lError == 0) {
        // Forgetting the stored error lets the same number be reported again if the condition
        // returns after an error-free check.
        if (m_vLastError[n].GetErrorInfo().lErrorNo != 0) {
            CAppError empty;
            empty.GetErrorInfo().strFunction = FN_CHECK_ERROR_FLAGS;
            m_vLastError[n] = empty;
        }
        return S_OK;
    }
    CAppError error(lError, strExtMsg.empty() ? nullptr : strExtMsg.c_str(), FN_CHECK_ERROR_FLAGS);
    HandleTrendError(error, i, lPlcTime);
    // Error 51 is written down like the others, but the data can still be evaluated.
    return lError == 51 ? S_OK : E_FAIL;
}

// Reports an error to the error list and the trend file when its number differs from the trend's
// stored one. Only the latest number is kept, so two errors that alternate are reported at each
// change.
void CTrendDataObj::HandleTrendError(CAppError& error, int i, LONG lPlcTime)
{
    _ERROR_INFO& info = error.GetErrorInfo();
    // 1.
    if (info.strExtMsg.empty()) {
        std::string strText;
        CStdText::Format("Text", "IDS_TREND_NO", "%i", strText, i + 1);
        info.strExtMsg = strText;
    }
    // 2. and 3.: a lasting condition gives one report and one line.
    CAppError& stored = m_vLastError[static_cast<std::size_t>(i)];
    if (info.lErrorNo == stored.GetErrorInfo().lErrorNo) return;
    // During shutdown the error goes into the trend file but not into the error list.
    if ((m_dwFlags & enumProgShutdown) == 0) error.AddToList();
    stored = error;
    const std::string strLine =
        dcs::base::Format("%s;%li;%li;Error;%i;", GetTimeDateText(info.tTime).c_str(), static_cast<long>(lPlcTime),
                          static_cast<long>(i + 1), static_cast<int>(info.lErrorNo));
    tagInstructionList list;
    list.emplace_back(Constant(tagZarvoVARIANT(strLine)), OP_COPY, TrendEnd());
    RunList(FN_CHECK_ERROR_FLAGS, list);
}

void CTrendDataObj::WriteStaticValues(int i, const tagBlock& block)
{
    tagZarvoVARIANT value;
    // Row 3 serves as the mark that the column is filled: a value other than 0 there keeps the
    // static values of the sheet from being overwritten.
    if (m_pMObj->FetchValue(CellTarget(i, 3), value) && AsLong(value) != 0) return;
    if (CheckErrorFlags(block, i) != S_OK) return;
    // Kept as a double so that the quotients keep their fraction: 1234 with divisor 10 gives
    // 123.4. The check above has ruled out 0.
    const double dDivisor = block[E_DIVISOR];
    tagInstructionList list;
    list.emplace_back(Double(block.Signed16(E_SCALED_ROW0) / dDivisor), OP_COPY, CellTarget(i, 0));
    list.emplace_back(Double(block.Signed16(E_SCALED_ROW1) / dDivisor), OP_COPY, CellTarget(i, 1));
    list.emplace_back(Long(block[E_INT_ROW2]), OP_COPY, CellTarget(i, 2));
    list.emplace_back(Long(block[E_INT_ROW3]), OP_COPY, CellTarget(i, 3));
    list.emplace_back(Double(block.Signed16(E_SCALED_ROW4) / dDivisor), OP_COPY, CellTarget(i, 4));
    list.emplace_back(Long(block.Pair(E_PLC_TIME)), OP_COPY, CellTarget(i, 5));
    RunList("CTrendDataObj::WriteStaticValues", list);
}

// Writes the current values and the records between read and write pointer, then hands the new
// read pointer to the PLC. Cells and lines are collected in one list that runs at the end.
void CTrendDataObj::EvalTrend(const tagEventEntry* pEntry, int i, const tagBlock& block)
{
    if (!IsLinked()) return;
    // With both flags set, the evaluation does not wait for the acknowledgement of the read
    // pointer.
    const bool bStartAndShutdown =
        (m_dwFlags & (enumProgStart | enumProgShutdown)) == (enumProgStart | enumProgShutdown);
    if (!bStartAndShutdown && !IsReadPointerAcknowledged(block, i)) return;
    // 1.
    if (CheckErrorFlags(block, i) != S_OK) return;
    // 2.
    const double dDivisor = block[E_DIVISOR];
    tagInstructionList list;
    list.emplace_back(Long(block.Pair(E_PAIR_ROW6)), OP_COPY, CellTarget(i, 6));
    list.emplace_back(Long(block.Pair(E_PAIR_ROW7)), OP_COPY, CellTarget(i, 7));
    list.emplace_back(Long(block.Pair(E_PAIR_ROW8)), OP_COPY, CellTarget(i, 8));
    list.emplace_back(Double(block[E_ROW9] / dDivisor), OP_COPY, CellTarget(i, 9));
    list.emplace_back(Double(block[E_ROW10] / dDivisor), OP_COPY, CellTarget(i, 10));
    list.emplace_back(Double(block[E_ROW11] / dDivisor), OP_COPY, CellTarget(i, 11));
    list.emplace_back(Double(block[E_ROW12] / dDivisor), OP_COPY, CellTarget(i, 12));
    list.emplace_back(Long(block.Pair(E_PLC_TIME)), OP_COPY, CellTarget(i, 13));
    // 3. The block holds 40 + 3K elements (HasCompleteBlock) and the write pointer lies inside the
    // ring (CheckErrorFlags): the loop ends after at most K - 1 records.
    const LONG lRing = RingSize(i);
    // Brings the pointer into 0..K-1, also when it is negative: with a ring of 10, 12 becomes 2,
    // and -1 stays -1 after the modulo and becomes 9 below.
    LONG r = block[E_READ_POINTER] % lRing;
    if (r < 0) r += lRing;
    const LONG w = block[E_WRITE_POINTER];
    if (w >= 0 && w < lRing) {
        const std::string strTime = GetTimeDateText(pEntry->tEventTime);
        // The time pairs start behind the K values. With a ring of 10 they start at element 50:
        // record 3 has its value in element 43 and its time in 56 and 57.
        const std::size_t nStamps = FIRST_RECORD + static_cast<std::size_t>(lRing);
        // The write pointer's own slot is not read. With a ring of 10, read 8 and write 1, the
        // records 8, 9 and 0 are written and r ends at 1; equal pointers mean no new records.
        while (r != w) {
            const std::size_t k = static_cast<std::size_t>(r);
            const std::string strLine =
                dcs::base::Format("%s;%li;%i;%s", strTime.c_str(), static_cast<long>(block.Pair(nStamps + 2 * k)),
                                  i + 1, DoubleToText(block.Signed16(FIRST_RECORD + k) / dDivisor).c_str());
            list.emplace_back(Constant(tagZarvoVARIANT(strLine)), OP_COPY, TrendEnd());
            if (++r == lRing) r = 0;
        }
    }
    // 4. The read pointer reaches the PLC before the lines reach the file's buffer.
    if (r != block[E_READ_POINTER] || (m_dwFlags & enumProgStart) != 0) WriteVar(Ini().m_VisiVarNames.TrendRead, i, r);
    // 5.
    const LONG j = r == 0 ? lRing - 1 : r - 1;
    // Row 14 takes the slot just before the new read pointer, also when no record was new. With a
    // ring of 10 and r = 0 that is slot 9.
    list.emplace_back(Double(block[FIRST_RECORD + static_cast<std::size_t>(j)] / dDivisor), OP_COPY, CellTarget(i, 14));
    // 6.
    RunList("CTrendDataObj::EvalTrend", list);
}

// ---------------------------------------------------------------------------------------------
// Old shift files
// ---------------------------------------------------------------------------------------------

void CTrendDataObj::RestoreSampleState()
{
    // The same cells and moments as the machine's own copy (program start, new shift files), read
    // after the status object has read them back from the sheet.
    if (m_pMObj == nullptr || !m_pMObj->HasCurrentShiftFiles()) return;
    // The two cells are restored independently: one that is not configured, cannot be fetched or
    // is empty leaves its member as it was.
    const tagDataXlsCells& cells = Ini().m_DataXlsCells;
    tagZarvoVARIANT value;
    if (!cells.LastSample.empty() &&
        m_pMObj->FetchValue(tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, cells.LastSample), value)) {
        tagZarvoVARIANT date(value);
        if (date.nKind != ZV_ERROR && date.nKind != ZV_EMPTY && SUCCEEDED(date.ChangeType(ZV_DATE)) &&
            date.nKind == ZV_DATE)
            m_tLastSample = COleDateTime(date.dblVal);
    }
    // Empties the variant so that the sample time cannot be taken for the status.
    value.Clear();
    if (!cells.CurStatus.empty() &&
        m_pMObj->FetchValue(tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, cells.CurStatus), value) &&
        value.nKind != ZV_ERROR && value.nKind != ZV_EMPTY)
        m_lLastStatus = AsLong(value);
}

void CTrendDataObj::FinishOldShiftFiles()
{
    if (m_lLastStatus == -1) return;
    // The lines carry the time of the last sample, not the present time, since recording ended
    // then.
    const std::string strTime = GetTimeDateText(m_tLastSample);
    tagInstructionList list;
    for (int i = 0; i < static_cast<int>(GetTrendCount()); ++i) {
        tagZarvoVARIANT value;
        // Row 13 holds the PLC time of the last evaluation; an empty cell gives 0 in the line.
        m_pMObj->FetchValue(CellTarget(i, 13), value);
        const std::string strLine = dcs::base::Format("%s;%li;%li;Error;%i;", strTime.c_str(),
                                                      static_cast<long>(AsLong(value)), static_cast<long>(i + 1), 53);
        list.emplace_back(Constant(tagZarvoVARIANT(strLine)), OP_COPY, TrendEnd());
    }
    RunList("CTrendDataObj::FinishOldShiftFiles", list);
    // With the flag still set, CheckErrorFlags would answer the following polls with error 53 and
    // no record would be read.
    m_dwFlags &= ~static_cast<DWORD>(enumProgShutdown);
}

void InstallTrendDataObjFactory()
{
    // The new object works through a plain pointer to the machine, so the machine has to outlive
    // it.
    SetDataObjFactory(DATAOBJ_TREND, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CTrendDataObj>(&machine);
    });
}
