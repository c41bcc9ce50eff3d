/*
 * Turns machine events into handler calls on a data object and keeps that object's flags word in
 * step with the shift, the program and the PLC. ProcessEvent looks up the event kind in a constant
 * table; its row says which flags change before and after the handler and which must be set for
 * the handler to run. Those flags also steer GetTimeDiff, which measures the time since the last
 * event and reports implausible gaps to the error list and the machine's history. The time of the
 * last report is shared by all objects, while flags and last time belong to each one.
 */
#include "collection/machinedata/BasicDataObj.h"

#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/StdText.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace
{

// The position in the list is the bit number that FormatDataObjFlags tests, so a new flag needs
// its name at the matching place. The closing enumAllFlags has no bit of its own there and must
// stay last.
constexpr const char* const g_pszFlagNames[] = {
    "enumPLC_Ready",         "enumFirstCycle",
    "enumInitReady",         "enumLastCycle",
    "enumProgStart",         "enumNoHistoryEntry",
    "enumProgShutdown",      "enumShiftIsActive",
    "enumVisiVarsCheckedIn", "enumFirstCycleAfterCheckIn",
    "enumAllFlags",
};

// The time of the last report of GetTimeDiff, shared by every data object of every machine.
// Only the service thread uses it.
COleDateTime& LastReportedTime()
{
    // Handed out by reference, so callers both compare with it and assign through it. 0.0 stands
    // for no report yet.
    static COleDateTime t(0.0);
    return t;
}

using E = CBasicDataObj::tagDispatchEntry;
using B = CBasicDataObj;

// Dispatch compares against the whole mask, so both bits must be set; an active shift alone does
// not let timer events through.
constexpr DWORD READY = enumInitReady | enumShiftIsActive;

#if !defined(DCS_INPROC_EVENT_KINDS)
// The stand-alone service's table, index = event kind 0 .. 22.
const std::array<E, EVT_CHANGE_SYS_TIME + 1> g_DispatchTable = [] {
    // Kinds without a row stay value-initialised: no handler and empty masks, so Dispatch leaves
    // the object as it was. The array ends at EVT_CHANGE_SYS_TIME, so a kind with a higher number
    // would need a larger array.
    std::array<E, EVT_CHANGE_SYS_TIME + 1> t{};
    t[EVT_VISI] = {.dwRequired = enumPLC_Ready | READY, .pfnHandler = &B::OnVisiChange};
    t[EVT_TIMER] = {.dwRequired = READY, .pfnHandler = &B::OnTimer};
    // Nothing is cleared after the handler, so both flags stay up until EVT_SHIFT_START clears
    // them, and GetTimeDiff accepts long gaps until then.
    t[EVT_PROG_START] = {
        .dwSetBefore = enumFirstCycle | enumProgStart, .bSetPlcReady = true, .pfnHandler = &B::OnProgStart};
    t[EVT_VISI_START] = {.pfnHandler = &B::OnVisiStart};
    t[EVT_VISI_STOP] = {.pfnHandler = &B::OnVisiStop};
    t[EVT_BEFORE_SHIFT_END] = {.pfnHandler = &B::OnBeforeShiftEnd};
    // enumLastCycle is up only while the shift is being closed. Clearing enumShiftIsActive and
    // enumInitReady afterwards stops timer and variable events, and a second EVT_SHIFT_END finds
    // its required flags missing and does not run the handler again.
    t[EVT_SHIFT_END] = {.dwSetBefore = enumLastCycle,
                        .dwRequired = READY,
                        .pfnHandler = &B::OnShiftEnd,
                        .dwClearAfter = enumShiftIsActive | enumLastCycle | enumInitReady};
    t[EVT_SHUT_DOWN] = {.dwSetBefore = enumProgShutdown,
                        .dwRequired = READY,
                        .pfnHandler = &B::OnShutDown,
                        .dwClearAfter = enumProgShutdown | enumInitReady};
    t[EVT_FINISH_OLD_SHIFT_FILES] = {.pfnHandler = &B::OnFinishOldShiftFiles};
    t[EVT_UPDATE_EXISTING_FILES] = {.pfnHandler = &B::OnUpdateExistingFiles};
    // Marks the shift active but leaves enumInitReady alone, so after a shift end the timer
    // handler still waits for EVT_SHIFT_START.
    t[EVT_CREATE_NEW_SHIFT_FILES] = {.dwClearBefore = enumProgShutdown | enumLastCycle,
                                     .dwSetBefore = enumShiftIsActive,
                                     .pfnHandler = &B::OnCreateNewShiftFiles};
    // Has no required flags, so it can start from any state. enumInitReady is set only after the
    // handler has returned, and the first-cycle mark is dropped at the same moment, which makes
    // the following events ordinary ones.
    t[EVT_SHIFT_START] = {.dwClearBefore = enumProgShutdown | enumLastCycle,
                          .dwSetBefore = enumShiftIsActive | enumFirstCycle,
                          .bSetPlcReady = true,
                          .pfnHandler = &B::OnShiftStart,
                          .dwClearAfter = enumFirstCycle | enumProgStart,
                          .dwSetAfter = enumInitReady};
    t[EVT_BEFORE_BRAND_CHANGE] = {.pfnHandler = &B::OnBeforeBrandChange};
    t[EVT_CHANGE_BRAND_INFO] = {.pfnHandler = &B::OnChangeBrandInfo};
    t[EVT_BRAND_CHANGE] = {.pfnHandler = &B::OnBrandChange};
    t[EVT_PLC_READY_CHANGED] = {.bSetPlcReady = true, .pfnHandler = &B::OnPlcReadyChanged};
    t[EVT_WRITE_SYS_TIME_CHANGED] = {.pfnHandler = &B::OnWriteSysTimeChanged};
    t[EVT_CHANGE_SYS_TIME] = {.bMoveLastTime = true};
    return t;
}();
#else
// The in-process build's table, index = event kind 0 .. 20: no HMI start and stop, the
// variables are checked in once in Init. EVT_PROG_START replaces the flags word (all but the
// check-in state), and every handler but OnPlcReadyChanged and OnWriteSysTimeChanged leaves the
// flags word as it found it.
const std::array<E, EVT_CHANGE_SYS_TIME + 1> g_DispatchTable = [] {
    std::array<E, EVT_CHANGE_SYS_TIME + 1> t{};
    t[EVT_VISI] = {.dwRequired = enumPLC_Ready | READY, .pfnHandler = &B::OnVisiChange, .bRestoreFlags = true};
    t[EVT_TIMER] = {.dwRequired = READY, .pfnHandler = &B::OnTimer, .bRestoreFlags = true};
    // Replacing the word also drops enumShiftIsActive and enumInitReady, so a restart with a shift
    // still marked active begins from a closed state. The PLC bit is lost too and is read anew by
    // bSetPlcReady.
    t[EVT_PROG_START] = {.dwSetBefore = enumFirstCycle | enumProgStart,
                         .bReplaceFlags = true,
                         .bSetPlcReady = true,
                         .pfnHandler = &B::OnProgStart,
                         .bRestoreFlags = true};
    t[EVT_BEFORE_SHIFT_END] = {.pfnHandler = &B::OnBeforeShiftEnd, .bRestoreFlags = true};
    // The restore comes before the clear, so the handler cannot keep its own flag changes, yet the
    // end of the shift still takes effect.
    t[EVT_SHIFT_END] = {.dwSetBefore = enumLastCycle,
                        .dwRequired = READY,
                        .pfnHandler = &B::OnShiftEnd,
                        .bRestoreFlags = true,
                        .dwClearAfter = enumShiftIsActive | enumLastCycle | enumInitReady};
    t[EVT_SHUT_DOWN] = {.dwSetBefore = enumProgShutdown,
                        .dwRequired = READY,
                        .pfnHandler = &B::OnShutDown,
                        .bRestoreFlags = true,
                        .dwClearAfter = enumProgShutdown | enumInitReady};
    t[EVT_FINISH_OLD_SHIFT_FILES] = {.pfnHandler = &B::OnFinishOldShiftFiles, .bRestoreFlags = true};
    t[EVT_UPDATE_EXISTING_FILES] = {.pfnHandler = &B::OnUpdateExistingFiles, .bRestoreFlags = true};
    t[EVT_CREATE_NEW_SHIFT_FILES] = {.dwClearBefore = enumProgShutdown | enumLastCycle,
                                     .dwSetBefore = enumShiftIsActive,
                                     .pfnHandler = &B::OnCreateNewShiftFiles,
                                     .bRestoreFlags = true};
    t[EVT_SHIFT_START] = {.dwClearBefore = enumProgShutdown | enumLastCycle,
                          .dwSetBefore = enumShiftIsActive | enumFirstCycle,
                          .bSetPlcReady = true,
                          .pfnHandler = &B::OnShiftStart,
                          .bRestoreFlags = true,
                          .dwClearAfter = enumFirstCycle | enumProgStart,
                          .dwSetAfter = enumInitReady};
    t[EVT_BEFORE_BRAND_CHANGE] = {.pfnHandler = &B::OnBeforeBrandChange, .bRestoreFlags = true};
    t[EVT_CHANGE_BRAND_INFO] = {.pfnHandler = &B::OnChangeBrandInfo, .bRestoreFlags = true};
    t[EVT_BRAND_CHANGE] = {.pfnHandler = &B::OnBrandChange, .bRestoreFlags = true};
    t[EVT_PLC_READY_CHANGED] = {.bSetPlcReady = true, .pfnHandler = &B::OnPlcReadyChanged};
    t[EVT_WRITE_SYS_TIME_CHANGED] = {.pfnHandler = &B::OnWriteSysTimeChanged};
    t[EVT_CHANGE_SYS_TIME] = {.bMoveLastTime = true};
    return t;
}();
#endif

// Whole seconds of a span, rounded half away from zero. The span is first taken to whole
// milliseconds (the resolution of the clock), so that the noise of date subtraction cannot
// move a half second to the other side.
long SpanToSeconds(const COleDateTimeSpan& span)
{
    // A span counts in days, and a day has 86400000 ms. The 500 is added away from zero because
    // integer division cuts towards it: 2500 ms gives 3000 / 1000 = 3, -2500 ms gives -3, and 1499
    // ms gives 1.
    const long long ms = std::llround(static_cast<double>(span) * 86400000.0);
    return static_cast<long>((ms >= 0 ? ms + 500 : ms - 500) / 1000);
}

} // namespace

std::span<const char* const> GetDataObjFlagNames() noexcept
{
    return g_pszFlagNames;
}

// Joins the names of the set bits with '|', lowest bit first: 5 gives
// "enumPLC_Ready|enumInitReady". Zero gives an empty text, and bits beyond the named ones are left
// out.
std::string FormatDataObjFlags(DWORD dwFlags)
{
    std::string text;
    for (std::size_t i = 0; i + 1 < std::size(g_pszFlagNames); ++i) {
        if ((dwFlags & (DWORD{1} << i)) == 0) continue;
        if (!text.empty()) text += '|';
        text += g_pszFlagNames[i];
    }
    return text;
}

// A null name becomes an empty one, as a std::string must not be built from null. The last time
// starts at date zero, so a difference taken before it is set spans many years.
CBasicDataObj::CBasicDataObj(CMachineDataObj* pMObj, const char* pszName)
    : m_pMObj(pMObj), m_LastTime(0.0), m_strName(pszName ? pszName : "")
{
}

CBasicDataObj::~CBasicDataObj() = default;

// Empty defaults give every table row a function to point to. Even when the handler does nothing,
// Dispatch still applies the row's flag steps.
void CBasicDataObj::OnTimer(const tagEventEntry*) {}
void CBasicDataObj::OnVisiChange(const tagEventEntry*) {}
void CBasicDataObj::OnProgStart(const tagEventEntry*) {}
void CBasicDataObj::OnShiftEnd(const tagEventEntry*) {}
void CBasicDataObj::OnBeforeShiftEnd(const tagEventEntry*) {}
void CBasicDataObj::OnShutDown(const tagEventEntry*) {}
void CBasicDataObj::OnFinishOldShiftFiles(const tagEventEntry*) {}
void CBasicDataObj::OnUpdateExistingFiles(const tagEventEntry*) {}
void CBasicDataObj::OnCreateNewShiftFiles(const tagEventEntry*) {}
void CBasicDataObj::OnShiftStart(const tagEventEntry*) {}
void CBasicDataObj::OnBeforeBrandChange(const tagEventEntry*) {}
void CBasicDataObj::OnChangeBrandInfo(const tagEventEntry*) {}
void CBasicDataObj::OnBrandChange(const tagEventEntry*) {}
void CBasicDataObj::OnPlcReadyChanged(const tagEventEntry*) {}
void CBasicDataObj::OnWriteSysTimeChanged(const tagEventEntry*) {}
void CBasicDataObj::OnVisiStart(const tagEventEntry*) {}
void CBasicDataObj::OnVisiStop(const tagEventEntry*) {}

std::span<const CBasicDataObj::tagDispatchEntry> CBasicDataObj::GetDispatchTable() noexcept
{
    return g_DispatchTable;
}

void CBasicDataObj::ProcessEvent(const tagEventEntry* pEntry)
{
    Dispatch(g_DispatchTable, pEntry);
}

// Order matters here: flags before, PLC state, required test, handler, restore, flags after, last
// time. The steps after the handler run even when the required test kept it from being called.
void CBasicDataObj::Dispatch(std::span<const tagDispatchEntry> table, const tagEventEntry* pEntry)
{
    // A missing entry or a kind outside the table is ignored without touching the flags.
    if (pEntry == nullptr || pEntry->nEventType < 0 || static_cast<std::size_t>(pEntry->nEventType) >= table.size())
        return;
    const tagDispatchEntry& e = table[static_cast<std::size_t>(pEntry->nEventType)];
    if (e.bReplaceFlags)
        // The check-in state stays: this build checks its variables in once, in Init, and an
        // object that forgot it would never evaluate again.
        m_dwFlags = e.dwSetBefore | (m_dwFlags & (enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn));
    else
        m_dwFlags = (m_dwFlags & ~e.dwClearBefore) | e.dwSetBefore;
    if (e.bSetPlcReady) SetPlcReady();
    // Tested after the first flag step, so a row may rely on flags it sets itself. EVT_VISI does
    // not refresh the PLC bit and goes by the state left by the last event that did.
    if (e.pfnHandler != nullptr && (m_dwFlags & e.dwRequired) == e.dwRequired) {
        // Taken after the first flag step, so a restore keeps what the row set and undoes only the
        // handler's changes.
        const DWORD dwBefore = m_dwFlags;
        (this->*e.pfnHandler)(pEntry);
        if (e.bRestoreFlags) m_dwFlags = dwBefore;
    }
    // The handler's own changes stay; the steps after it work on the flags as it left them.
    m_dwFlags = (m_dwFlags & ~e.dwClearAfter) | e.dwSetAfter;
    // Moves the last time along with the clock, so the jump does not count as elapsed time. With a
    // last time of 10:00:00 and the clock set from 10:00:05 to 11:00:05, it becomes 11:00:00, and
    // an event at 11:00:06 is 6 s later, not 3606.
    if (e.bMoveLastTime) m_LastTime += COleDateTimeSpan(pEntry->dtNewSysTime - pEntry->dtOldSysTime);
}

COleDateTime CBasicDataObj::GetLastReportedTime()
{
    return LastReportedTime();
}

// Afterwards an event time that was already reported can be reported once more.
void CBasicDataObj::ResetLastReportedTime()
{
    LastReportedTime() = COleDateTime(0.0);
}

// Judges the gap by its rounded seconds but returns the unrounded span. With a function name
// given, 10.4 s rounds to 10 and passes silently, while 10.5 s rounds to 11 and is reported.
COleDateTimeSpan CBasicDataObj::GetTimeDiff(const COleDateTime& tEvent, const char* pszFunction)
{
    const COleDateTimeSpan span = tEvent - m_LastTime;
    const long dt = SpanToSeconds(span);
    // Long gaps are expected at the start and end of a shift and at shutdown, so they are not
    // reported then. A negative gap goes on to the report in spite of these flags.
    if (dt >= 0 && (m_dwFlags & (enumFirstCycle | enumLastCycle | enumProgShutdown)) != 0) return span;
    if (dt >= 0 && (dt <= 10 || pszFunction == nullptr)) return span;

    // Several objects may handle the same event and find the same gap; only the first one reports
    // it. The time is stored before the report is made, so a failed report is not tried again by
    // the next object.
    if (static_cast<DATE>(tEvent) != static_cast<DATE>(LastReportedTime())) {
        LastReportedTime() = tEvent;
        try {
            std::string strText;
            // Without the text resource, the bare number of seconds still gets into the error
            // list.
            if (FAILED(CStdText::Format("Text", "IDS_DIFF_TIME", "%li", strText, dt))) {
                char buf[48];
                std::snprintf(buf, sizeof buf, "dt=%li", dt);
                strText = buf;
            }
            CAppError error(41, strText.c_str(), pszFunction);
            error.AddToList();
            char szHistory[48];
            std::snprintf(szHistory, sizeof szHistory, "dt=%li", dt);
            AddErrorToHistory(error, szHistory);
        } catch (...) {
            // The report never reaches the caller.
        }
    }
    // Time that ran backwards counts as none, so callers adding up durations do not subtract; a
    // gap that is too long is reported but still returned in full.
    return dt < 0 ? COleDateTimeSpan(0.0) : span;
}

// Builds one semicolon-separated line of time, the word Error, number and text, ending for
// instance in ";Error;41;dt=25;", and has it copied to the history location under the machine's
// topic.
void CBasicDataObj::AddErrorToHistory(const CAppError& error, const std::string& strText)
{
    const _ERROR_INFO& info = error.GetErrorInfo();
    char szNumber[24];
    std::snprintf(szNumber, sizeof szNumber, "%i", static_cast<int>(info.lErrorNo));
    const std::string strLine = GetTimeDateText(info.tTime) + ";Error;" + szNumber + ";" + strText + ";";
    tagInstructionList list;
    list.emplace_back(tagValueLocation(tagZarvoVARIANT(strLine)), OP_COPY,
                      tagValueLocation(LOC_HISTORY, m_pMObj->GetTopic(), 0, "end"));
    CProcessData::GetThisPtr()->ProcessInstructionVector("CBasicDataObj::AddErrorToHistory", list);
}

// Sets or clears the bit from the machine's present state; without a machine object the PLC counts
// as not ready.
void CBasicDataObj::SetPlcReady()
{
    if (m_pMObj != nullptr && m_pMObj->IsPlcReady())
        m_dwFlags |= enumPLC_Ready;
    else
        m_dwFlags &= ~static_cast<DWORD>(enumPLC_Ready);
}

// Returns false, with nothing prepared, if there is no machine object, no current sheet or no file
// name. True means only that the sheet was prepared and the write or read was called, not that it
// succeeded.
bool CBasicDataObj::PrepareCurrentSheet(bool bCreate)
{
    if (m_pMObj == nullptr) return false;
    CXlsSheet* pSheet = m_pMObj->GetFiles().GetCurrentSheet();
    if (pSheet == nullptr || pSheet->GetFileName().empty()) return false;
    // Must come before the file access, as both the write and the read work on the sheet set up
    // here.
    PrepareSheet(pSheet);
    if (bCreate)
        pSheet->WriteToFile();
    else
        pSheet->ReadFromFile();
    return true;
}

// Calls OnVisiStart directly and not through Dispatch, so no table row applies. The in-process
// build has no start event for it and passes EVT_NO_EVENT, so a handler must not depend on the
// kind.
void CBasicDataObj::SharedInit()
{
#if !defined(DCS_INPROC_EVENT_KINDS)
    const tagEventEntry entry(EVT_VISI_START);
#else
    const tagEventEntry entry(EVT_NO_EVENT);
#endif
    OnVisiStart(&entry);
}

// Forgets only the check-in; the shift and PLC flags stay as they are.
void CBasicDataObj::SharedOnVisiStop(const tagEventEntry*)
{
    m_dwFlags &= ~static_cast<DWORD>(enumVisiVarsCheckedIn);
}

// Reads the current sheet back from its file; having no sheet is not an error here.
void CBasicDataObj::SharedOnUpdateExistingFiles(const tagEventEntry*)
{
    PrepareCurrentSheet(false);
}

// Writes the current sheet out instead of reading it, so what the prepared sheet holds goes to the
// file.
void CBasicDataObj::SharedOnCreateNewShiftFiles(const tagEventEntry*)
{
    PrepareCurrentSheet(true);
}
