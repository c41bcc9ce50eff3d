/*
 * Watches a block of PLC counters and records their resets in the shift sheet and the history.
 * OnVisiStart checks the variables in and sets a flag, without which EvalCounter returns at once.
 * On each timer event EvalCounter then reads the current and old values, compares them with the
 * values stored in the sheet and collects the changes in one instruction list, run at the end. The
 * stored value cell is the memory between two passes, so no counter value is held in the object.
 */
#include "collection/machinedata/CounterObj.h"

#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/DataObjItems.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/StdText.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace
{

constexpr int COUNTER_TAG = 8;

const tagVisiVarNames& Names()
{
    return CIni::GetThisPtr()->m_VisiVarNames;
}

int CounterCount()
{
    return CIni::GetThisPtr()->m_nCounters;
}

// The n values of an array variable as longs; a value that is not an array of at least n
// elements ends the pass.
std::vector<LONG> ReadArray(CMachineDataObj& machine, const std::string& strName, int n)
{
    // The returned vector may be longer than n, so callers index it below n.
    tagZarvoVARIANT v;
    machine.GetVisiValue(&v, strName, 0);
    if (v.nKind == ZV_ERROR) throw CAppError(10, (strName + ": " + v.sText).c_str(), "CCounterObj::EvalCounter");
    if (!v.IsIntArray() || v.vecInt.size() < static_cast<std::size_t>(n)) {
        char szText[96];
        // A value that is not an array is reported as having 0 elements, as in "0 of 12 elements".
        std::snprintf(szText, sizeof szText, "%zu of %i elements", v.IsIntArray() ? v.vecInt.size() : std::size_t{0},
                      n);
        throw std::out_of_range(strName + ": " + szText);
    }
    return v.vecInt;
}

} // namespace

CCounterObj::CCounterObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CCounterObj") {}

void CCounterObj::Init()
{
    SharedInit();
}

void CCounterObj::PrepareSheet(CXlsSheet* pSheet)
{
    // An empty start cell means there is no counter block; EvalCounter stops on the same
    // condition.
    const std::string& strStart = CIni::GetThisPtr()->m_DataXlsCells.CounterStart;
    if (pSheet == nullptr || strStart.empty()) return;
    const CRef first(strStart);
    const int n = CounterCount();
    // Columns are counted from the start cell: with B9 as start the five blocks begin at B9, C9,
    // D9, E9 and F9. Their order must match the offsets c to c + 4 that EvalCounter writes to.
    auto at = [&](std::uint32_t dc) { return CRef(first.m_nRow, first.m_nColumn + dc).GetName(); };
    pSheet->Init({{at(0), XLS_TYPE_LONG, n, 1},
                  {at(1), XLS_TYPE_TEXT, n, 1},
                  {at(2), XLS_TYPE_LONG, n, 1},
                  {at(3), XLS_TYPE_DATE, n, 1},
                  {at(4), XLS_TYPE_LONG, n, 1}});
}

void CCounterObj::OnTimer(const tagEventEntry* pEntry)
{
    EvalCounter(pEntry);
}

void CCounterObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    PrepareCurrentSheet(false);
    m_LastTime = pEntry->tEventTime;
}

void CCounterObj::OnCreateNewShiftFiles(const tagEventEntry* pEntry)
{
    SharedOnCreateNewShiftFiles(pEntry);
}

void CCounterObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void CCounterObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    // The flag keeps a second start event from checking the same variables in again.
    if (m_pMObj == nullptr || !site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    const tagVisiVarNames& names = Names();
    // The clamp comes before the cast, since a count of -1 would turn into 4294967295 as unsigned.
    const unsigned nCounters = static_cast<unsigned>(std::max(CounterCount(), 0));
    // The two arrays, then the N text variables (none for N = 0: a count of 0 would check the
    // pattern itself in as one variable). The first failure ends the check-in.
    const auto checkIn = [&](int k) -> HRESULT {
        switch (k) {
        case 0:
            return site.CheckInVars(*m_pMObj, names.Counter_cur, 0, 1, COUNTER_TAG);
        case 1:
            return site.CheckInVars(*m_pMObj, names.Counter_old, 0, 1, COUNTER_TAG);
        default:
            return nCounters == 0 ? S_OK : site.CheckInVars(*m_pMObj, names.Counter_txt, nCounters, 1, COUNTER_TAG);
        }
    };
    for (int k = 0; k < 3; ++k) {
        const HRESULT hr = checkIn(k);
        if (SUCCEEDED(hr)) continue;
        // A counter that cannot be watched stops the collection.
        CAppError(CBasicError(_com_error(hr), "", "CCounterObj::OnVisiStart")).AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
        std::string strText;
        CStdText::GetText("Text", "IDS_CFG_DCS", strText);
        throw CAppError(49, strText.c_str(), "CCounterObj::OnVisiStart");
    }
    // Set after all three check-ins have succeeded. A failure throws before this line, so
    // EvalCounter stays idle and the next start event begins again with the first array.
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CCounterObj::EvalCounter(const tagEventEntry* pEntry)
{
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) != (enumPLC_Ready | enumVisiVarsCheckedIn)) return;
    const CIni& ini = *CIni::GetThisPtr();
    const int n = ini.m_nCounters;
    if (n <= 0 || ini.m_DataXlsCells.CounterStart.empty()) return;
    const tagVisiVarNames& names = ini.m_VisiVarNames;
    // Both arrays are read before the list is built, so an exception from either leaves the cells
    // of this pass untouched.
    const std::vector<LONG> cur = ReadArray(*m_pMObj, names.Counter_cur, n);
    const std::vector<LONG> old = ReadArray(*m_pMObj, names.Counter_old, n);
    const CRef first(ini.m_DataXlsCells.CounterStart);
    const std::string& strTopic = m_pMObj->GetTopic();
    const std::string strTime = GetTimeDateText(pEntry->tEventTime);

    tagInstructionList list;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t nRow = first.m_nRow + static_cast<std::uint32_t>(i);
        const std::uint32_t c = first.m_nColumn;
        tagZarvoVARIANT vStored;
        m_pMObj->FetchValue(dataobj::Cell(strTopic, nRow, c), vStored);
        tagZarvoVARIANT vText;
        m_pMObj->GetVisiValue(&vText, names.Counter_txt, i);
        // A text that cannot be read becomes an empty one and the counter is still evaluated,
        // unlike a failed array, which ends the pass.
        const std::string strText = vText.nKind == ZV_ERROR ? std::string() : vText.GetAsString();
        long lStored = 0;
        // A reset is seen as a drop: with 120 stored and 3 read, the counter was reset, while 120
        // or 121 is no reset. A cell that gives no number, such as one not yet filled, counts
        // none.
        if (dataobj::AsLong(vStored, lStored) && cur[i] < lStored) {
            list.emplace_back(dataobj::Constant(tagZarvoVARIANT(pEntry->tEventTime)), OP_COPY,
                              dataobj::Cell(strTopic, nRow, c + 3));
            list.emplace_back(dataobj::Long(old[i]), OP_COPY, dataobj::Cell(strTopic, nRow, c + 4));
            list.emplace_back(dataobj::Long(1), OP_ADD, dataobj::Cell(strTopic, nRow, c + 2));
            char szLine[512];
            // The counter number in the line starts at 1. For i = 2 and an old value of 125 the
            // line reads "time;C;3;125;text".
            std::snprintf(szLine, sizeof szLine, "%s;C;%i;%li;%s\n", strTime.c_str(), i + 1, static_cast<long>(old[i]),
                          strText.c_str());
            list.emplace_back(dataobj::Text(szLine), OP_COPY, dataobj::History(strTopic, "end"));
        }
        // Written on every pass, reset or not, as the next pass compares with it. Without it one
        // drop would be counted again on each timer event.
        list.emplace_back(dataobj::Long(cur[i]), OP_COPY, dataobj::Cell(strTopic, nRow, c));
        list.emplace_back(dataobj::Text(strText), OP_COPY, dataobj::Cell(strTopic, nRow, c + 1));
    }
    dataobj::RunList("CCounterObj::EvalCounter", list);
}

void InstallCounterObjFactory()
{
    SetDataObjFactory(DATAOBJ_COUNTER, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CCounterObj>(&machine);
    });
}
