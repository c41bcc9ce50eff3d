/*
 * Books a machine's running time and production counters per brand into the brand table of the
 * shift sheet, with a totals row below it, and writes history lines. Timer events drive
 * EvalProduction, which adds the time, then handles waiting brand events or a pending reset, and
 * only otherwise books the counters. Before a brand change the old brand is booked once more;
 * BrandChange then moves to the next row and asks for a reset. The handlers share the current row
 * (-1 while unknown), m_LastTime, the reset flag and the queue of brand events that came while the
 * machine was not ready.
 */
#include "collection/machinedata/ProdDataObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/DataObjItems.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/XlsSheet.h"

#include <cstdio>

namespace
{

constexpr const char* FN_EVAL = "CProdDataObj::EvalProduction";
constexpr int TAG_COMMAND = 9;
constexpr int TAG_COUNTER = 5;
// Shift items of the shift control: first header text, second, first and third brand line.
constexpr std::int32_t ITEM_COMPANY = 0;
constexpr std::int32_t ITEM_BRAND_NAME = 3;
constexpr std::int32_t ITEM_BRAND_FIRST = 4;
constexpr std::int32_t ITEM_BRAND_THIRD = 5;

// Dereferences the pointer without a check, so the CIni object has to exist before a method here
// uses it.
CIni& Ini()
{
    return *CIni::GetThisPtr();
}

// The first cell of the brand table; false when none is configured.
bool BrandTable(CRef& first)
{
    // When the result is false, the reference passed in is left as it was.
    const std::string& strCell = Ini().m_DataXlsCells.BrandRange;
    if (strCell.empty()) return false;
    first = CRef(strCell);
    return true;
}

std::uint32_t BrandRows()
{
    // A negative setting becomes 0 before the cast; otherwise -1 would turn into 4294967295 rows.
    return static_cast<std::uint32_t>(std::max(Ini().m_nMaxBrandCount, 0));
}

// A date cell that holds no time (zero, empty or not a number).
bool IsZeroTime(const tagZarvoVARIANT& value)
{
    // Works on a copy because ChangeType converts in place. Content that cannot be read as a
    // number counts as no time, so its row is treated as not started.
    tagZarvoVARIANT v(value);
    if (v.nKind == ZV_EMPTY || v.nKind == ZV_ERROR || FAILED(v.ChangeType(ZV_DOUBLE))) return true;
    return v.dblVal == 0.0;
}

} // namespace

CProdDataObj::CProdDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CProdDataObj") {}

CProdDataObj::~CProdDataObj() = default;

bool CProdDataObj::IsReady() const
{
    return (m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) == (enumPLC_Ready | enumVisiVarsCheckedIn);
}

int CProdDataObj::CounterCount() const
{
    // The three fixed counters (cycles, good, bad) come first, then the universal ones: 4
    // universal counters give 7. The result is at least 3, even without a machine, so indexes 0 to
    // 2 exist in vectors of this size.
    return (m_pMObj != nullptr ? std::max(m_pMObj->GetUniversalCounters(), 0) : 0) + 3;
}

void CProdDataObj::Init()
{
    m_Totals.assign(static_cast<std::size_t>(CounterCount()), 0);
    m_BrandValues.assign(static_cast<std::size_t>(CounterCount()), 0);
#if !defined(DCS_INPROC_EVENT_KINDS)
    // Covers an object that is set up when the PLC is already ready but the variables are not
    // checked in yet: the start event is made up here instead of being waited for.
    if ((m_dwFlags & enumPLC_Ready) != 0 && (m_dwFlags & enumVisiVarsCheckedIn) == 0) {
        const tagEventEntry entry(EVT_VISI_START);
        OnVisiStart(&entry);
    }
#else
    // The in-process build checks the variables in here, once, as every data object does.
    SharedInit();
#endif
}

void CProdDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    CRef first;
    if (pSheet == nullptr || !BrandTable(first)) return;
    const int nRows = static_cast<int>(BrandRows());
    const int nCounters = CounterCount();
    // Offsets are counted from the anchor cell of the brand table.
    auto at = [&](std::uint32_t dr, std::uint32_t dc) {
        return CRef(first.m_nRow + dr, first.m_nColumn + dc).GetName();
    };
    // The totals row is the one right below the brand rows: with 10 brands, offsets 0 to 9 are
    // brands and 10 is the total. Within a row, columns 0 and 1 hold brand texts, 2 the start
    // time, 3 the running time, and the counters follow from 4.
    const std::uint32_t nTotals = static_cast<std::uint32_t>(nRows);
    // The totals row: its date cell and its counters are ranges of their own.
    pSheet->Init({{at(0, 0), XLS_TYPE_TEXT, nRows, 2},
                  {at(0, 2), XLS_TYPE_DATE, nRows, 2},
                  {at(0, 4), XLS_TYPE_LONG, nRows, nCounters},
                  {at(nTotals, 3), XLS_TYPE_DATE, 1, 1},
                  {at(nTotals, 4), XLS_TYPE_LONG, 1, nCounters}});
}

// Finds the row in use from the sheet itself, so the position survives a restart of the service.
// The current row is the one before the first row without a start time: with times in rows 0 and 1
// and none in row 2, the result is 1.
std::int32_t CProdDataObj::GetCurrentBrandRow()
{
    if (m_nCurrentBrandRow >= 0) return m_nCurrentBrandRow;
    CRef first;
    const std::uint32_t nRows = BrandRows();
    // Here 0 is returned without being remembered, so a later call searches again once the table
    // is available.
    if (m_pMObj == nullptr || !BrandTable(first) || nRows == 0) return 0;
    // This start value holds if no row without a start time is found, that is, when the table is
    // full.
    std::int32_t nRow = static_cast<std::int32_t>(nRows) - 1;
    for (std::uint32_t i = 0; i < nRows; ++i) {
        tagZarvoVARIANT v;
        m_pMObj->FetchValue(dataobj::Cell(m_pMObj->GetTopic(), first.m_nRow + i, first.m_nColumn + 2), v);
        if (IsZeroTime(v)) {
            // With no start time even in row 0, nothing has been booked yet and row 0 is the
            // current one.
            nRow = i == 0 ? 0 : static_cast<std::int32_t>(i) - 1;
            break;
        }
    }
    // Remembered until OnShiftStart sets it back to -1 or BrandChange moves it on; the sheet is
    // not searched again in between.
    m_nCurrentBrandRow = nRow;
    return nRow;
}

void CProdDataObj::WriteFirstColumns(bool bForce)
{
    CRef first;
    if (m_pMObj == nullptr || !BrandTable(first)) return;
    const std::string& strTopic = m_pMObj->GetTopic();
    tagInstructionList list;
    if ((m_dwFlags & enumVisiVarsCheckedIn) != 0)
        list.emplace_back(tagValueLocation(ITEM_BRAND_NAME), OP_COPY,
                          dataobj::Var(strTopic, Ini().m_VisiVarNames.BrandName));
    const std::uint32_t nRow = first.m_nRow + static_cast<std::uint32_t>(GetCurrentBrandRow());
    const std::uint32_t c = first.m_nColumn;
    tagZarvoVARIANT vStart;
    m_pMObj->FetchValue(dataobj::Cell(strTopic, nRow, c + 2), vStart);
    // A start time that is already there means the row is in use, and it is kept, so calls without
    // force can be repeated. A brand change forces the entry because a full table uses its last
    // row again.
    if (IsZeroTime(vStart) || bForce) {
        list.emplace_back(tagValueLocation(ITEM_BRAND_FIRST), OP_COPY, dataobj::Cell(strTopic, nRow, c));
        list.emplace_back(tagValueLocation(ITEM_BRAND_THIRD), OP_COPY, dataobj::Cell(strTopic, nRow, c + 1));
        list.emplace_back(dataobj::Constant(tagZarvoVARIANT(COleDateTime::GetCurrentTime())), OP_COPY,
                          dataobj::Cell(strTopic, nRow, c + 2));
        list.emplace_back(dataobj::Constant(tagZarvoVARIANT(COleDateTime(0.0))), OP_COPY,
                          dataobj::Cell(strTopic, nRow, c + 3));
        // A newly started row needs counters that begin at zero. The reset is not sent from here;
        // EvalProduction does that the next time it gets as far as its reset step.
        m_bResetPending = true;
    }
    dataobj::RunList("CProdDataObj::WriteFirstColumns", list);
}

const std::string& CProdDataObj::CounterName(int j) const
{
    const tagVisiVarNames& names = Ini().m_VisiVarNames;
    // From index 3 on the name is the same for every counter, because the universal counters are
    // elements of one variable.
    return j == 0 ? names.Cycles : j == 1 ? names.GoodProd : j == 2 ? names.BadProd : names.UniCounter;
}

bool CProdDataObj::ReadCounter(int j, long& lValue)
{
    tagZarvoVARIANT v;
    // Index 5 reads element 2 of the universal counter variable; the three fixed counters use
    // element 0.
    m_pMObj->GetVisiValue(&v, CounterName(j), j < 3 ? 0 : j - 3);
    // Only a single value that converts to a number is accepted. On failure lValue keeps what the
    // caller put there, which OnBeforeBrandChange relies on.
    if (v.nKind == ZV_EMPTY || v.nKind == ZV_ERROR || v.IsIntArray() || v.nKind == ZV_VAR_ARRAY ||
        FAILED(v.ChangeType(ZV_LONG)))
        return false;
    lValue = v.lVal;
    return true;
}

// Each call adds running time, but at most one of the later steps happens per call: waiting brand
// events, the reset, or the counters. Callers therefore cannot assume that the counters were
// booked when it returns.
void CProdDataObj::EvalProduction(const tagEventEntry* pEntry)
{
    CRef first;
    if (m_pMObj == nullptr || !BrandTable(first)) return;
    const std::string& strTopic = m_pMObj->GetTopic();
    const std::uint32_t nRows = BrandRows();
    const std::uint32_t c = first.m_nColumn;
    // 1.-3. The running time, whatever the PLC's state.
    const COleDateTimeSpan span = GetTimeDiff(pEntry->tEventTime, FN_EVAL);
    // Set right after the difference is taken, so it marks how far the running time has been
    // accounted for; replayed brand events are also moved up to this time.
    m_LastTime = pEntry->tEventTime;
    if ((m_dwFlags & enumFirstCycle) != 0) WriteFirstColumns(false);
    const std::uint32_t nRow = first.m_nRow + static_cast<std::uint32_t>(GetCurrentBrandRow());
    const std::uint32_t nTotalsRow = first.m_nRow + nRows;
    {
        tagInstructionList list;
        // The time goes into the brand row and the totals row in a list of its own, because the
        // steps below may return before the counters are booked.
        list.emplace_back(dataobj::Constant(tagZarvoVARIANT(span)), OP_ADD, dataobj::Cell(strTopic, nRow, c + 3));
        list.emplace_back(dataobj::Constant(tagZarvoVARIANT(span)), OP_ADD, dataobj::Cell(strTopic, nTotalsRow, c + 3));
        dataobj::RunList(FN_EVAL, list);
    }
    // 4.
    if (!IsReady()) return;
    m_dwFlags &= ~static_cast<DWORD>(enumFirstCycleAfterCheckIn);
    // 5. Brand events that waited are handled now, here (and only here).
    if (!m_PendingBrandEvents.empty()) {
        ReplayPendingBrandEvents();
        // Stops here because a replayed brand change can have moved the current row, while nRow
        // still holds the row from before. The replayed events run their own evaluation.
        return;
    }
    // 6.
    if (m_bResetPending) {
        // Lowered before the commands go out, so one request leads to one reset.
        m_bResetPending = false;
        const tagVisiVarNames& names = Ini().m_VisiVarNames;
        DispatchResult(dataobj::Var(strTopic, names.ResetProduction), tagZarvoVARIANT(static_cast<LONG>(1)));
        DispatchResult(dataobj::Var(strTopic, names.CyclesIntern), tagZarvoVARIANT(static_cast<LONG>(0)));
        // The counters wait for the next evaluation; read right after the reset command, they
        // could still hold the counts from before it.
        return;
    }
    // 7. The counters: every value is read before anything is booked.
    const int nCounters = CounterCount();
    // Both vectors are refilled from the sheet in each evaluation, so the cells, not these
    // members, carry the counts from one call to the next.
    m_Totals.assign(static_cast<std::size_t>(nCounters), 0);
    m_BrandValues.assign(static_cast<std::size_t>(nCounters), 0);
    std::vector<long> values(static_cast<std::size_t>(nCounters), 0);
    for (int j = 0; j < nCounters; ++j) {
        // One unreadable counter ends the evaluation with error 10 and books none of them. The
        // running time has already been written by then.
        if (!ReadCounter(j, values[static_cast<std::size_t>(j)])) {
            char szText[320];
            std::snprintf(szText, sizeof szText, "%s [%i]", CounterName(j).c_str(), j < 3 ? 0 : j - 3);
            throw CAppError(10, szText, FN_EVAL);
        }
    }
    tagInstructionList list;
    std::vector<bool> known(static_cast<std::size_t>(nCounters), false);
    for (int j = 0; j < nCounters; ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        const std::uint32_t col = c + 4 + static_cast<std::uint32_t>(j);
        tagZarvoVARIANT vTotal, vBrand;
        m_pMObj->FetchValue(dataobj::Cell(strTopic, nTotalsRow, col), vTotal);
        m_pMObj->FetchValue(dataobj::Cell(strTopic, nRow, col), vBrand);
        long lTotal = 0, lBrand = 0;
        // An empty or broken cell leaves its counter unbooked.
        known[k] = dataobj::AsLong(vTotal, lTotal) && dataobj::AsLong(vBrand, lBrand);
        m_Totals[k] = static_cast<std::int32_t>(lTotal);
        m_BrandValues[k] = static_cast<std::int32_t>(lBrand);
    }
    for (int j = 0; j < nCounters; ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        const long v = values[k];
        if (!known[k] || v == m_BrandValues[k]) continue;
        const std::uint32_t col = c + 4 + static_cast<std::uint32_t>(j);
        // The brand cell holds the counter as last read, and only the difference goes into the
        // total. With 100 in the brand cell, 500 in the total and a reading of 130, the total
        // becomes 530 and the brand cell 130. A lower reading takes the difference off the total
        // again.
        m_Totals[k] += static_cast<std::int32_t>(v - m_BrandValues[k]);
        m_BrandValues[k] = static_cast<std::int32_t>(v);
        list.emplace_back(dataobj::Long(v), OP_COPY, dataobj::Cell(strTopic, nRow, col));
        list.emplace_back(dataobj::Long(m_Totals[k]), OP_COPY, dataobj::Cell(strTopic, nTotalsRow, col));
    }
    // Index 1 is good and index 2 is bad production, in the order of CounterName. Both cells are
    // written in each evaluation that gets here, even when no counter moved.
    list.emplace_back(dataobj::Long(m_Totals[1]), OP_COPY, dataobj::History(strTopic, "B10"));
    list.emplace_back(dataobj::Long(m_Totals[2]), OP_COPY, dataobj::History(strTopic, "B11"));
    if (Ini().m_bCopyProdDataToHistory) {
        const std::int32_t nMinute =
            pEntry->tEventTime.GetStatus() == COleDateTime::valid ? pEntry->tEventTime.GetMinute() : -1;
        // Writes the totals line at most once while the minute stays the same, however often the
        // timer comes. An event time that is not valid counts as minute -1.
        if (nMinute != m_nLastUMinute) {
            std::string strLine = GetTimeDateText(pEntry->tEventTime) + ";U;";
            // Each total is followed by a semicolon, in the order cycles, good, bad, then the
            // universal counters: "530;500;30;".
            for (std::int32_t lTotal : m_Totals) {
                char szField[24];
                std::snprintf(szField, sizeof szField, "%li;", static_cast<long>(lTotal));
                strLine += szField;
            }
            strLine += '\n';
            list.emplace_back(dataobj::Text(strLine), OP_COPY, dataobj::History(strTopic, "end"));
            m_nLastUMinute = nMinute;
        }
    }
    dataobj::RunList(FN_EVAL, list);
}

void CProdDataObj::ReplayPendingBrandEvents()
{
    // Taken out first: the handlers below evaluate the production again.
    std::deque<tagEventEntry> pending;
    // OnBeforeBrandChange calls EvalProduction, which would start another replay if the events
    // were still in the member queue. An event put back while a handler runs lands in the member
    // and waits for a later evaluation.
    pending.swap(m_PendingBrandEvents);
    while (!pending.empty()) {
        tagEventEntry entry = pending.front();
        pending.pop_front();
        // The waiting is over now: the event is booked at the time of this evaluation.
        if (entry.tEventTime < m_LastTime) entry.tEventTime = m_LastTime;
        // Each on its own, as if it came now: one that fails is reported with the event being
        // handled, and the events behind it are still handled.
        try {
            // The queue is filled by the two brand handlers, so an event of another type than this
            // one is the brand change itself. It goes straight to BrandChange because readiness
            // was checked before the replay.
            if (entry.nEventType == EVT_BEFORE_BRAND_CHANGE)
                OnBeforeBrandChange(&entry);
            else
                BrandChange(&entry);
        } catch (...) {
            if (CMachineDataObj* pMachine = GetMachine())
                pMachine->ReportCurrentException();
            else
                CBasicError::FromCurrentException("CProdDataObj::ReplayPendingBrandEvents").AddToList();
        }
    }
}

void CProdDataObj::OnBeforeBrandChange(const tagEventEntry* pEntry)
{
    // A copy is queued, as the caller's event need not outlive this call. Both brand handlers use
    // the same queue, which keeps the order of arrival.
    if (!IsReady()) {
        m_PendingBrandEvents.push_back(*pEntry);
        return;
    }
    // Books time and counters on the old brand's row, which has to happen before BrandChange moves
    // on to the next one.
    EvalProduction(pEntry);
    if (!Ini().m_bBrandchangeInHistory) return;
    const int nCounters = CounterCount();
    // Starts with zeros: a counter that cannot be read appears as 0 in the line instead of
    // stopping it.
    std::vector<long> values(static_cast<std::size_t>(nCounters), 0);
    for (int j = 0; j < nCounters; ++j)
        ReadCounter(j, values[static_cast<std::size_t>(j)]);
    std::string strUni;
    for (int j = 3; j < nCounters; ++j) {
        char szField[24];
        std::snprintf(szField, sizeof szField, ";%li", values[static_cast<std::size_t>(j)]);
        strUni += szField;
    }
    char szHead[96];
    std::snprintf(szHead, sizeof szHead, ";%li;%li;%li", values[0], values[1], values[2]);
    // The fields are time, "B", the event's first and third text, cycles, good and bad production,
    // then the universal counters.
    const std::string strLine =
        GetTimeDateText(pEntry->tEventTime) + ";B;" + pEntry->strText1 + ";" + pEntry->strText3 + szHead + strUni;
    tagInstructionList list;
    list.emplace_back(dataobj::Text(strLine), OP_COPY, dataobj::History(m_pMObj->GetTopic(), "end"));
    dataobj::RunList("CProdDataObj::OnBeforeBrandChange", list);
}

void CProdDataObj::OnBrandChange(const tagEventEntry* pEntry)
{
    if (!IsReady()) {
        m_PendingBrandEvents.push_back(*pEntry);
        return;
    }
    BrandChange(pEntry);
}

void CProdDataObj::BrandChange(const tagEventEntry*)
{
    const std::int32_t nRow = GetCurrentBrandRow();
    // With no brand rows configured this is -1, and the row is not moved.
    const std::int32_t nLast = static_cast<std::int32_t>(BrandRows()) - 1;
    // A full table keeps reusing its last row.
    if (nRow < nLast) m_nCurrentBrandRow = nRow + 1;
    // Forced, because the new row must get its start time and texts even when the table is full
    // and the last row already has a time. This also requests the counter reset.
    WriteFirstColumns(true);
    if (Ini().m_bProcessServiceIntervalCounter && m_pMObj != nullptr)
        DispatchResult(dataobj::Var(m_pMObj->GetTopic(), Ini().m_VisiVarNames.BrandChangeBit),
                       tagZarvoVARIANT(static_cast<LONG>(1)));
}

void CProdDataObj::OnTimer(const tagEventEntry* pEntry)
{
    EvalProduction(pEntry);
}

void CProdDataObj::OnShiftStart(const tagEventEntry* pEntry)
{
    // Set before the evaluation below, so the time before the shift start is not taken as running
    // time of the new shift.
    m_LastTime = pEntry->tEventTime;
    // The remembered row belongs to the previous shift's table; -1 makes GetCurrentBrandRow search
    // the sheet again.
    m_nCurrentBrandRow = -1;
    WriteFirstColumns(false);
    // EvalProduction takes its time from the event, so the timer event made here carries the time
    // of the shift start.
    const tagEventEntry timer(EVT_TIMER, pEntry->tEventTime);
    EvalProduction(&timer);
}

void CProdDataObj::OnShiftEnd(const tagEventEntry*)
{
    // Only noted here; the command goes out in a later evaluation, once the PLC is ready and the
    // variables are checked in.
    m_bResetPending = true;
}

void CProdDataObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    PrepareCurrentSheet(false);
    m_LastTime = pEntry->tEventTime;
}

void CProdDataObj::OnCreateNewShiftFiles(const tagEventEntry*)
{
    PrepareCurrentSheet(true);
    m_bResetPending = true;
}

void CProdDataObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    // A repeated start event does nothing while the variables are checked in.
    if (m_pMObj == nullptr || !site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    const CIni& ini = Ini();
    const tagVisiVarNames& names = ini.m_VisiVarNames;
    CMachineDataObj& m = *m_pMObj;
    site.CheckInVars(m, names.ResetProduction, 0, 1, TAG_COMMAND);
    site.CheckInVars(m, names.GoodProd, 0, 1, TAG_COUNTER);
    site.CheckInVars(m, names.BadProd, 0, 1, TAG_COUNTER);
    site.CheckInVars(m, names.Cycles, 0, 1, TAG_COUNTER);
    // Without universal counters their variable is not checked in at all; otherwise the number of
    // counters is passed as its element count.
    if (m.GetUniversalCounters() > 0)
        site.CheckInVars(m, names.UniCounter, static_cast<unsigned>(m.GetUniversalCounters()), 1, TAG_COUNTER);
    site.CheckInVars(m, names.BrandName, 0, 1, TAG_COUNTER);
    site.CheckInVars(m, names.CompanyName, 0, 1, TAG_COUNTER);
    site.CheckInVars(m, names.CyclesIntern, 0, 1, TAG_COUNTER);
    if (ini.m_bProcessServiceIntervalCounter) site.CheckInVars(m, names.BrandChangeBit, 0, 1, TAG_COUNTER);
    // The texts are sent after the check-ins above, since their targets are two of the variables
    // checked in there.
    tagInstructionList list;
    list.emplace_back(tagValueLocation(ITEM_COMPANY), OP_COPY, dataobj::Var(m.GetTopic(), names.CompanyName));
    list.emplace_back(tagValueLocation(ITEM_BRAND_NAME), OP_COPY, dataobj::Var(m.GetTopic(), names.BrandName));
    dataobj::RunList("CProdDataObj::OnVisiStart", list);
    // Set last: if a step above throws, the variables do not count as checked in, IsReady stays
    // false, and the next start event runs the whole sequence again.
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
    CoreTrace("%s; ", "CProdDataObj::OnVisiStart");
}

void CProdDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    CoreTrace("%s;\n", "CProdDataObj::OnVisiStop");
    SharedOnVisiStop(pEntry);
}

void InstallProdDataObjFactory()
{
    SetDataObjFactory(DATAOBJ_PROD, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CProdDataObj>(&machine);
    });
}
