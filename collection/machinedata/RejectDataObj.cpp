/*
 * Books the PLC's reject counters into the shift sheet by comparing a counter's value with the
 * cell that holds the value booked last. Two paths lead to EvalRejects: OnVisiChange for a change
 * event, and SetStartupValues, run from OnTimer, for differences found after a check-in or a file
 * update. Resets take another path: the shift handlers set m_bResetPending, and OnTimer writes the
 * request once the machine is ready. Booking, startup comparison, reset and brand change do
 * nothing until OnVisiStart has checked the variables in and enumPLC_Ready is set as well.
 */
#include "collection/machinedata/RejectDataObj.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/DataObjItems.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/StdText.h"

#include <cstdio>

namespace
{

constexpr int TAG_REJECTS = 2;
constexpr int TAG_REJECTED = 3;
// Variables with this tag are checked in so that they can be read and written; OnVisiChange has no
// branch for the tag, so their changes book nothing.
constexpr int TAG_CONTROL = 9;
constexpr const char* FN_EVAL = "CRejectDataObj::EvalRejects";

CIni& Ini()
{
    return *CIni::GetThisPtr();
}

// The counter variable pattern of a column.
const std::string& CounterName(int nColumn)
{
    const tagVisiVarNames& names = Ini().m_VisiVarNames;
    return nColumn == 0 ? names.Rejects : names.Rejected;
}

} // namespace

CRejectDataObj::CRejectDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CRejectDataObj") {}

// This width must agree in the sheet ranges, the startup loop and the sums: column 0 holds the
// rejects, column 1 the rejected counters.
int CRejectDataObj::Columns() const
{
    return Ini().m_nRejectedCounters != 0 ? 2 : 1;
}

void CRejectDataObj::Init()
{
    SharedInit();
}

void CRejectDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    const tagDataXlsCells& cells = Ini().m_DataXlsCells;
    if (pSheet == nullptr || m_pMObj == nullptr) return;
    const int nColumns = Columns();
    std::vector<tagXlsRangeDef> defs;
    // A cell reference left empty in the configuration leaves its range out of the sheet's
    // definition.
    if (!cells.RejectRange.empty())
        defs.push_back({cells.RejectRange, XLS_TYPE_LONG, m_pMObj->GetRejectCounters(), nColumns});
    if (!cells.SumRejects.empty()) defs.push_back({cells.SumRejects, XLS_TYPE_LONG, 1, nColumns});
    pSheet->Init(defs);
}

void CRejectDataObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    // The flag check makes a repeated start harmless: the variables are not checked in twice, and
    // the startup comparison is not started again.
    if (m_pMObj == nullptr || !site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    CIni& ini = Ini();
    // Not const, because a failed check-in clears ShiftChangeFlag in the shared configuration
    // below.
    tagVisiVarNames& names = ini.m_VisiVarNames;
    const unsigned nCounters = static_cast<unsigned>(std::max(m_pMObj->GetRejectCounters(), 0));
    try {
        site.CheckInVars(*m_pMObj, names.ResetRejects, 0, 1, TAG_CONTROL);
        // No counters, no counter variables (a count of 0 would check the pattern itself in as
        // one variable, whose changes would then be booked as counter 1).
        if (nCounters > 0) site.CheckInVars(*m_pMObj, names.Rejects, nCounters, 2, TAG_REJECTS);
        site.CheckInVars(*m_pMObj, names.RejectsIntern, 0, 1, TAG_CONTROL);
        if (!names.ShiftChangeFlag.empty()) {
            // A PLC without the flag switches the flag off for every machine for the rest of the run.
            bool bFailed = true;
            // The inner try keeps an exception for this optional variable away from the outer
            // handler, which would stop the program. A failure code and an exception both leave
            // bFailed true.
            try {
                bFailed = FAILED(site.CheckInVars(*m_pMObj, names.ShiftChangeFlag, 0, 1, TAG_CONTROL));
            } catch (...) {
            }
            if (bFailed) names.ShiftChangeFlag.clear();
        }
        if (ini.m_nRejectedCounters != 0) {
            if (nCounters > 0) site.CheckInVars(*m_pMObj, names.Rejected, nCounters, 2, TAG_REJECTED);
            site.CheckInVars(*m_pMObj, names.RejectedIntern, 0, 1, TAG_CONTROL);
        }
    } catch (const _com_error& e) {
        // The cause goes into the error list first; the error thrown afterwards carries the
        // general configuration text. Since the flags below are not reached, the variables do not
        // count as checked in.
        CAppError(CBasicError(e, "", "CRejectDataObj::OnVisiStart")).AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
        std::string strText;
        CStdText::GetText("Text", "IDS_CFG_DCS", strText);
        throw CAppError(49, strText.c_str(), "CRejectDataObj::OnVisiStart");
    }
    // Set after the last check-in has succeeded. Clearing m_bStartupDone makes the next OnTimer
    // compare the counters with the sheet, which catches up on changes made while the HMI was not
    // connected.
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
    m_bStartupDone = false;
}

void CRejectDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void CRejectDataObj::OnVisiChange(const tagEventEntry* pEntry)
{
    if (m_pMObj == nullptr) return;
    long nOffset = 0;
    // FindVar gives the tag of the check-in and, in nOffset, the counter's index from 0.
    // EvalRejects uses that index as the row offset below the first cell of RejectRange.
    const long nTag = m_pMObj->FindVar(pEntry->bIsManualShiftChange, &nOffset);
    if (nTag == TAG_REJECTS)
        EvalRejects(pEntry, static_cast<int>(nOffset), 0);
    else if (nTag == TAG_REJECTED && Ini().m_nRejectedCounters != 0)
        EvalRejects(pEntry, static_cast<int>(nOffset), 1);
}

void CRejectDataObj::EvalRejects(const tagEventEntry* pEntry, int nIndex, int nColumn)
{
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) != (enumPLC_Ready | enumVisiVarsCheckedIn)) return;
    m_dwFlags &= ~static_cast<DWORD>(enumFirstCycleAfterCheckIn);
    const CIni& ini = Ini();
    const tagDataXlsCells& cells = ini.m_DataXlsCells;
    const std::string& strTopic = m_pMObj->GetTopic();
    const char* pszStep = "Before: m_pMObj->FetchValue";
    try {
        // While the PLC's reset request is set, changes are not booked.
        const CEventList* pEvents = CEventList::GetThisPtr(false);
        const std::uint64_t nRun = pEvents != nullptr ? pEvents->GetRunNumber() : 0;
        // The cached request holds for one delivery run. Run number 0 means that there is no run
        // to tie it to, so the request is then read at each call.
        if (nRun == 0 || nRun != m_nResetRun) {
            tagZarvoVARIANT vReset;
            m_pMObj->FetchValue(dataobj::Var(strTopic, ini.m_VisiVarNames.ResetRejects), vReset);
            m_lReset = 0;
            m_bResetReadable = dataobj::AsLong(vReset, m_lReset);
            m_nResetRun = nRun;
        }
        // An unreadable request counts like a set one: without knowing whether a reset is under
        // way, nothing is booked. The difference stays between counter and cell, and a later
        // change books it as well.
        if (!m_bResetReadable || m_lReset != 0) return;

        pszStep = "Before: m_pMObj->Fetch(lv,&fv)";
        // A copy is converted, so the event keeps its own value. One that cannot become a number
        // raises error 10 with the variable's name.
        tagZarvoVARIANT vNew(pEntry->VisiVar.vValue);
        if (vNew.nKind == ZV_ERROR || FAILED(vNew.ChangeType(ZV_LONG)))
            throw CAppError(10, pEntry->VisiVar.szName, FN_EVAL);
        const long v = vNew.lVal;
        const CRef first(cells.RejectRange);
        const CRef sum(cells.SumRejects);
        const tagValueLocation cell = dataobj::Cell(strTopic, first.m_nRow + static_cast<std::uint32_t>(nIndex),
                                                    first.m_nColumn + static_cast<std::uint32_t>(nColumn));
        tagZarvoVARIANT vStored;
        DispatchFetch(cell, vStored);
        long w = 0;
        // A cell without a number gives no base for a difference, and an equal value has been
        // booked already; both end here without a history line.
        if (!dataobj::AsLong(vStored, w) || v == w) return;

        // The sum moves by the difference while the cell takes the value itself. With 9 in the
        // cell and a new value of 12 for nIndex 4, the sum gets +3, the cell becomes 12 and the
        // history line ends in ";D;5;3". If the cell were not updated, the next change would book
        // the same 3 again.
        tagInstructionList list;
        list.emplace_back(dataobj::Long(v - w), OP_ADD,
                          dataobj::Cell(strTopic, sum.m_nRow, sum.m_nColumn + static_cast<std::uint32_t>(nColumn)));
        list.emplace_back(dataobj::Long(v), OP_COPY, cell);
        if (nColumn == 0) {
            char szLine[96];
            std::snprintf(szLine, sizeof szLine, "%s;D;%i;%i\n", GetTimeDateText(pEntry->tEventTime).c_str(),
                          nIndex + 1, static_cast<int>(v - w));
            list.emplace_back(dataobj::Text(szLine), OP_COPY, dataobj::History(strTopic, "end"));
        }
        dataobj::RunList(FN_EVAL, list);
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException(FN_EVAL, pszStep);
        error.AddToList();
        throw error;
    }
}

// Runs from OnTimer until it gets through once. An early return or an exception leaves
// m_bStartupDone false, so the next tick tries again.
void CRejectDataObj::SetStartupValues(const tagEventEntry* pEntry)
{
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) != (enumPLC_Ready | enumVisiVarsCheckedIn)) return;
    const tagDataXlsCells& cells = Ini().m_DataXlsCells;
    const std::string& strTopic = m_pMObj->GetTopic();
    const int nCounters = m_pMObj->GetRejectCounters();
    const int nColumns = Columns();
    const CRef first(cells.RejectRange);
    const CRef sum(cells.SumRejects);
    std::vector<long> sums(static_cast<std::size_t>(nColumns), 0);
    for (int i = 0; i < nCounters; ++i) {
        for (int j = 0; j < nColumns; ++j) {
            tagVisiVarEntry* pInfo = m_pMObj->GetVisiVarInfo(CounterName(j), i);
            // A counter for which no long value has arrived is left out of both the comparison and
            // the sum.
            if (pInfo == nullptr || pInfo->vValue.nKind != ZV_LONG) continue;
            const long v = pInfo->vValue.lVal;
            sums[static_cast<std::size_t>(j)] += v;
            tagZarvoVARIANT vStored;
            DispatchFetch(dataobj::Cell(strTopic, first.m_nRow + static_cast<std::uint32_t>(i),
                                        first.m_nColumn + static_cast<std::uint32_t>(j)),
                          vStored);
            long w = 0;
            if (!dataobj::AsLong(vStored, w) || w == v) continue;
            // A difference that arose while nobody watched is booked like a change.
            pInfo->tTime = pEntry->tEventTime;
            // EvalRejects takes the value from an event, so one is built from the variable's
            // entry. It gets the timer's time, which becomes the time of the history line.
            tagEventEntry change(*pInfo, 0);
            change.tEventTime = pEntry->tEventTime;
            EvalRejects(&change, i, j);
        }
    }
    // Written after the loop, because EvalRejects has moved the sum cells by differences. The
    // absolute totals replace those: with cells 4 and 6 and counters 5 and 6, one line with 1 is
    // written and the sum becomes 11, whatever it held before.
    tagInstructionList list;
    for (int j = 0; j < nColumns; ++j)
        list.emplace_back(dataobj::Long(sums[static_cast<std::size_t>(j)]), OP_COPY,
                          dataobj::Cell(strTopic, sum.m_nRow, sum.m_nColumn + static_cast<std::uint32_t>(j)));
    dataobj::RunList("CRejectDataObj::SetStartupValues", list);
    m_bStartupDone = true;
}

void CRejectDataObj::WriteResetRequest()
{
    // Returning here leaves m_bResetPending set, so the request waits for a tick on which the PLC
    // is ready.
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) != (enumPLC_Ready | enumVisiVarsCheckedIn)) return;
    const CIni& ini = Ini();
    const tagVisiVarNames& names = ini.m_VisiVarNames;
    const std::string& strTopic = m_pMObj->GetTopic();
    const tagZarvoVARIANT one(static_cast<LONG>(1));
    // Without this, a 0 read earlier in the same delivery run would still let EvalRejects book
    // while the request is set.
    m_nResetRun = 0; // read the request again
    DispatchResult(dataobj::Var(strTopic, names.ResetRejects), one);
    if (!names.ShiftChangeFlag.empty()) DispatchResult(dataobj::Var(strTopic, names.ShiftChangeFlag), one);
    const std::size_t nCounters = static_cast<std::size_t>(std::max(m_pMObj->GetRejectCounters(), 0));
    tagZarvoVARIANT zeros;
    zeros.nKind = ZV_WORD_ARRAY;
    // One zero per counter, since the intern variables are written as whole arrays. The second
    // column reuses the zeros as a long array.
    zeros.vecInt.assign(nCounters, 0);
    DispatchResult(dataobj::Var(strTopic, names.RejectsIntern), zeros);
    if (ini.m_nRejectedCounters != 0) {
        zeros.nKind = ZV_LONG_ARRAY;
        DispatchResult(dataobj::Var(strTopic, names.RejectedIntern), zeros);
    }
    m_bResetPending = false;
}

void CRejectDataObj::OnTimer(const tagEventEntry* pEntry)
{
    // The comparison comes before the reset request, because EvalRejects books nothing while that
    // request is set.
    if (!m_bStartupDone) SetStartupValues(pEntry);
    if (m_bResetPending) WriteResetRequest();
}

void CRejectDataObj::OnShiftEnd(const tagEventEntry*)
{
    m_bResetPending = true;
}

void CRejectDataObj::OnShiftStart(const tagEventEntry* pEntry)
{
    m_LastTime = pEntry->tEventTime;
}

void CRejectDataObj::OnUpdateExistingFiles(const tagEventEntry*)
{
    PrepareCurrentSheet(false);
    // The sheet may differ from the counters by now, so the next tick compares them again.
    m_bStartupDone = false;
}

void CRejectDataObj::OnCreateNewShiftFiles(const tagEventEntry*)
{
    if (PrepareCurrentSheet(true)) {
        const std::string& strSum = Ini().m_DataXlsCells.SumRejects;
        if (!strSum.empty() && m_pMObj != nullptr) {
            const CRef sum(strSum);
            DispatchResult(dataobj::Cell(m_pMObj->GetTopic(), sum.m_nRow, sum.m_nColumn),
                           tagZarvoVARIANT(static_cast<LONG>(0)));
        }
        // A fresh sheet is not compared at startup: until the reset takes effect the counters
        // still hold the old shift's rejects, and these would be booked into the new one.
        m_bStartupDone = true;
    }
    m_bResetPending = true;
}

void CRejectDataObj::OnBrandChange(const tagEventEntry*)
{
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) != (enumPLC_Ready | enumVisiVarsCheckedIn)) return;
    const CIni& ini = Ini();
    const tagVisiVarNames& names = ini.m_VisiVarNames;
    const std::string& strTopic = m_pMObj->GetTopic();
    const int nCounters = std::max(m_pMObj->GetRejectCounters(), 0);
    auto copy = [&](const std::string& strCounters, const std::string& strIntern, int nKind) {
        tagZarvoVARIANT values;
        values.nKind = nKind;
        for (int i = 0; i < nCounters; ++i) {
            tagZarvoVARIANT v;
            m_pMObj->GetVisiValue(&v, strCounters, i);
            // A value that cannot be read is entered as 0 rather than skipped; skipping it would
            // move the following counters to a wrong index in the array.
            values.vecInt.push_back(v.nKind != ZV_ERROR && SUCCEEDED(v.ChangeType(ZV_LONG)) ? v.lVal : 0);
        }
        DispatchResult(dataobj::Var(strTopic, strIntern), values);
    };
    copy(names.Rejects, names.RejectsIntern, ZV_WORD_ARRAY);
    if (ini.m_nRejectedCounters != 0) copy(names.Rejected, names.RejectedIntern, ZV_LONG_ARRAY);
}

void InstallRejectDataObjFactory()
{
    SetDataObjFactory(DATAOBJ_REJECT, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CRejectDataObj>(&machine);
    });
}
