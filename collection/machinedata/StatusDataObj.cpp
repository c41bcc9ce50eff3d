/*
 * Keeps the time account of one machine's statuses: each event handler works out the old status,
 * the new status and the elapsed time, and UpdateStatus turns them into additions to the shift
 * sheet and "A" lines in the history. m_lCurStatus and m_LastTime hold the status in force and the
 * time up to which it is booked; the flags in m_dwFlags decide how a first, last or shutdown cycle
 * is written. An override from the PLC is applied afterwards to the latest stop found in the
 * history, by rewriting its line and moving its count and time to another status. Sheet
 * preparation reads the last sample back, which the shift handlers need to fill gaps.
 */
#include "collection/machinedata/StatusDataObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/VisiVarEntry.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/XlsRef.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace
{

constexpr const char* FN_UPDATE = "CStatusDataObj::UpdateStatus";
constexpr const char* FN_EVAL = "CStatusDataObj::EvalStatus";
constexpr const char* FN_BACKDATE = "CStatusDataObj::BackdateOverride";
constexpr double SECONDS_PER_DAY = 86400.0;
// Header lines of History.csv; data lines begin below them.
constexpr long HISTORY_HEADER_LINES = 12;
// The total-time group whose statuses an override may replace (TotalTime04).
constexpr std::size_t OVERRIDE_GROUP = 3;

CIni& Ini()
{
    return *CIni::GetThisPtr();
}

// Spans are in days, so 0.5 is 43200 seconds. llround rounds to the nearest second, so 0.4 seconds
// becomes 0 and 0.6 becomes 1.
long RoundedSeconds(const COleDateTimeSpan& d)
{
    return static_cast<long>(std::llround(static_cast<double>(d) * SECONDS_PER_DAY));
}

void Run(const char* pszCaller, tagInstructionList& list)
{
    if (!list.empty()) CProcessData::GetThisPtr()->ProcessInstructionVector(pszCaller, list);
}

tagValueLocation Const(const tagZarvoVARIANT& value)
{
    return tagValueLocation(value);
}

// A whole decimal number, blanks around it allowed.
bool ParseLong(std::string_view text, long& lValue)
{
    // strtol needs a terminated string, which a view doesn't guarantee, hence the copy.
    const std::string s(dcs::base::Trim(text));
    if (s.empty()) return false;
    char* pEnd = nullptr;
    const long l = std::strtol(s.c_str(), &pEnd, 10);
    // The whole text must be consumed, so "12a" and "1.5" are refused. lValue is written only on
    // success, which lets callers keep a default in it.
    if (pEnd == nullptr || *pEnd != '\0') return false;
    lValue = l;
    return true;
}

// A time of midnight without a date ("00:00:00"): it parses as the zero date, like a text
// without any time.
bool IsMidnightText(std::string_view text)
{
    const std::size_t blank = text.find_last_of(' ');
    if (blank != std::string_view::npos) return false;
    int nFields = 0;
    // The bound includes text.size() so that an empty field after a final colon is seen and
    // refused, as in "00:00:". For "00:00:00" the fields start at 0, 3 and 6, and pos then becomes
    // 9 and ends the loop with three fields.
    for (std::size_t pos = 0; pos <= text.size(); ++nFields) {
        const std::size_t colon = std::min(text.find(':', pos), text.size());
        const std::string_view field = text.substr(pos, colon - pos);
        if (field.empty() || field.find_first_not_of('0') != std::string_view::npos) return false;
        pos = colon + 1;
    }
    return nFields == 3;
}

} // namespace

std::string OffsetCell(const std::string& strCell, int nRows, int nColumns)
{
    const CRef cell(strCell);
    // The sum is formed in signed arithmetic so that negative offsets work: row 5, column 2 with
    // offsets 2 and -1 gives row 7, column 1. The result is not checked, so the caller must stay
    // inside the sheet.
    return CRef(static_cast<std::uint32_t>(static_cast<long>(cell.m_nRow) + nRows),
                static_cast<std::uint32_t>(static_cast<long>(cell.m_nColumn) + nColumns))
        .GetName();
}

// Doesn't return: it lists the HRESULT, marks the program as stopped and throws. Callers rely on
// this and set their checked-in flag right after the call without another test.
void StopOnCheckInFailure(HRESULT hr, const char* pszFunction)
{
    CBasicError(_com_error(hr), nullptr, pszFunction).AddToList();
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    std::string strText;
    CStdText::GetText("Text", "IDS_CFG_DCS", strText);
    throw CAppError(49, strText.c_str(), pszFunction);
}

// On failure lValue is left untouched. The conversion works on a copy, so the caller can still
// look at the kind of its own value afterwards and tell a read error from an odd value.
bool GetLongValue(const tagZarvoVARIANT& value, long& lValue)
{
    if (value.nKind == ZV_EMPTY || value.nKind == ZV_ERROR) return false;
    if (value.nKind == ZV_TEXT) return ParseLong(value.sText, lValue);
    tagZarvoVARIANT v(value);
    if (FAILED(v.ChangeType(ZV_LONG))) return false;
    lValue = v.lVal;
    return true;
}

tagStopSearch FindStopLine(std::string_view text, long nLines, const std::string& strStops)
{
    tagStopSearch found;
    std::vector<std::size_t> starts; // where each line begins
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        const std::size_t eol = text.find('\n', pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
    }
    // A line with too few fields yields an empty view, which then fails the "A" test or ParseLong.
    const auto field = [](std::string_view line, int nField) {
        for (int i = 0; i < nField; ++i) {
            const std::size_t semi = line.find(';');
            if (semi == std::string_view::npos) return std::string_view();
            line.remove_prefix(semi + 1);
        }
        return line.substr(0, line.find(';'));
    };
    // The line count comes from a separate read, so it is limited to the lines this text really
    // has.
    const long nLast = std::min<long>(nLines, static_cast<long>(starts.size()));
    for (long n = nLast; n > HISTORY_HEADER_LINES; --n) {
        const std::size_t begin = starts[static_cast<std::size_t>(n - 1)];
        const std::size_t end =
            static_cast<std::size_t>(n) < starts.size() ? starts[static_cast<std::size_t>(n)] : text.size();
        std::string_view line = text.substr(begin, end - begin);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (dcs::base::Trim(field(line, 1)) != "A") continue;
        long lStatus = 0;
        if (!ParseLong(field(line, 2), lStatus)) {
            // Only the first bad line met is kept, which is the one nearest the end of the file;
            // the search goes on past it.
            if (found.nBadLine == 0) found.nBadLine = n;
            continue;
        }
        if (IsInRangeList(strStops, lStatus)) {
            found.nStop = n;
            found.lStatus = lStatus;
            found.strStopTime = field(line, 0);
            break;
        }
        // Overwritten on each step back, so the last value set is the line closest after the stop.
        // It stays unset when the stop is the newest "A" line.
        found.nFollowing = n;
        found.strFollowingTime = field(line, 0);
    }
    return found;
}

CStatusDataObj::CStatusDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CStatusDataObj")
{
    m_dwFlags |= enumProgStart;
    m_TotalTimeLists = Ini().m_TotalTimeNames;
}

CStatusDataObj::~CStatusDataObj() = default;

void CStatusDataObj::Init()
{
    SharedInit();
}

void CStatusDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    const tagDataXlsCells& c = Ini().m_DataXlsCells;
    // The same counter bounds Valid, so a checked status always has a row in both the time and the
    // count column.
    const int nStatus = m_pMObj->GetStatusCounters();
    pSheet->Init({
        {c.TotalTimesRange, XLS_TYPE_DATE, static_cast<int>(m_TotalTimeLists.size()), 1},
        {c.StatusRange, XLS_TYPE_DATE, nStatus, 1},
        {OffsetCell(c.StatusRange, 0, 1), XLS_TYPE_LONG, nStatus, 1},
        {c.LastSample, XLS_TYPE_DATE, 1, 1},
        {c.SumStatus, XLS_TYPE_LONG, 1, 1},
        {c.CurStatus, XLS_TYPE_LONG, 1, 1},
        {c.StatusStartTime, XLS_TYPE_DATE, 1, 1},
        {c.CurRunDownTime, XLS_TYPE_DATE, 1, 1},
    });
}

// Maps a status without a row to m_nSoftware_Error: with 20 counters, 0 and 21 are replaced and 20
// stays. The replacement is not checked itself, so the configured value must lie in the range.
long CStatusDataObj::Valid(long lStatus) const
{
    return lStatus < 1 || lStatus > m_pMObj->GetStatusCounters() ? Ini().m_nSoftware_Error : lStatus;
}

tagValueLocation CStatusDataObj::Cell(const std::string& strCell) const
{
    return tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, strCell);
}

// Status 1 is the first row. There is no range check here, so callers pass the status through
// Valid first.
tagValueLocation CStatusDataObj::StatusTimeCell(long lStatus) const
{
    return Cell(OffsetCell(Ini().m_DataXlsCells.StatusRange, static_cast<int>(lStatus - 1), 0));
}

tagValueLocation CStatusDataObj::StatusCountCell(long lStatus) const
{
    return Cell(OffsetCell(Ini().m_DataXlsCells.StatusRange, static_cast<int>(lStatus - 1), 1));
}

// Books span on the old status a, then records the change to b at time t. The list is handed over
// in one piece, and the cycle flags must be set before the call because they change what is
// counted and written.
void CStatusDataObj::UpdateStatus(const COleDateTimeSpan& span, const COleDateTime& t, long a, long b)
{
    const CIni& ini = Ini();
    const tagDataXlsCells& cells = ini.m_DataXlsCells;
    tagInstructionList list;
    // 1.
    const COleDateTimeSpan d = static_cast<double>(span) < 0.0 ? COleDateTimeSpan(0.0) : span;
    a = Valid(a);
    b = Valid(b);
    // 2.
    if (RoundedSeconds(d) >= 1) {
        // A status may appear in several lists and is then added to each of those totals, while
        // its own row gets the time once.
        for (std::size_t i = 0; i < m_TotalTimeLists.size(); ++i)
            if (IsInRangeList(m_TotalTimeLists[i], a))
                list.emplace_back(Const(d), OP_ADD, Cell(OffsetCell(cells.TotalTimesRange, static_cast<int>(i), 0)));
        list.emplace_back(Const(d), OP_ADD, StatusTimeCell(a));
        // This addition stands in the list before the reset further down, so a stretch that ends
        // now is completed before its duration is zeroed.
        list.emplace_back(Const(d), OP_ADD, Cell(cells.CurRunDownTime));
    }
    // 3.
    const DWORD dwCycle = enumFirstCycle | enumLastCycle | enumProgShutdown;
    // A first, last or shutdown cycle is recorded even when a equals b; this is how the calls that
    // pass the same stop status twice still close a sheet.
    if (a != b || (m_dwFlags & dwCycle) != 0) {
        const bool bClosing = (m_dwFlags & (enumLastCycle | enumProgShutdown)) != 0;
        // The last cycle only fills up time and counts no new status.
        if ((m_dwFlags & enumLastCycle) == 0) {
            list.emplace_back(Const(tagZarvoVARIANT(LONG{1})), OP_ADD, StatusCountCell(b));
            list.emplace_back(Const(tagZarvoVARIANT(LONG{1})), OP_ADD, Cell(cells.SumStatus));
        }
        // Has to follow the counting, because -1 has no row in the status range. In the sheet, -1
        // marks it as closed, and a status above 0 that is read back later shows that it was not.
        if (bClosing) b = -1;
        list.emplace_back(Const(tagZarvoVARIANT(static_cast<LONG>(b))), OP_COPY, Cell(cells.CurStatus));
        if ((m_dwFlags & enumNoHistoryEntry) == 0) {
            std::string strText = "-1";
            // The start text wins when both flags are set, which is why OnUpdateExistingFiles
            // clears enumProgStart before it sets enumProgShutdown.
            if ((m_dwFlags & enumProgStart) != 0)
                strText = ini.GetServerText("@dcs.100");
            else if ((m_dwFlags & enumProgShutdown) != 0)
                strText = ini.GetServerText("@dcs.101");
            // The layout is read back: FindStopLine takes fields A to C, with the padding trimmed,
            // and Backdate later puts the replaced status into the blank field E.
            const std::string strLine =
                dcs::base::Format("%s;A;%-3li ;%s ;    ;", GetTimeDateText(t).c_str(), b, strText.c_str());
            list.emplace_back(Const(tagZarvoVARIANT(strLine)), OP_COPY,
                              tagValueLocation(LOC_HISTORY, m_pMObj->GetTopic(), 0, "end"));
        }
        // The run or down stretch restarts only when m_nRUN is entered or left. If m_nRUN were 1,
        // a change from 1 to 3 would reset start and duration, while 3 to 5 would continue the
        // same stop.
        if (a == ini.m_nRUN || b == ini.m_nRUN || (m_dwFlags & dwCycle) != 0) {
            const COleDateTime tStart = bClosing ? COleDateTime(0.0) : t;
            list.emplace_back(Const(tagZarvoVARIANT(tStart)), OP_COPY, Cell(cells.StatusStartTime));
            list.emplace_back(Const(tagZarvoVARIANT(COleDateTimeSpan(0.0))), OP_COPY, Cell(cells.CurRunDownTime));
        }
    }
    // 4.
    list.emplace_back(Const(tagZarvoVARIANT(t)), OP_COPY, Cell(cells.LastSample));
    Run(FN_UPDATE, list);
}

// Leaves lStatus as it was when the read gives no number; the caller decides what that means.
bool CStatusDataObj::ReadStatusVar(long& lStatus)
{
    tagZarvoVARIANT v;
    m_pMObj->GetVisiValue(&v, Ini().m_VisiVarNames.Status, 0);
    if (GetLongValue(v, lStatus)) return true;
    // A read error was reported by the read itself; an empty or odd value is reported here.
    if (v.nKind != ZV_ERROR) CAppError(10, Ini().m_VisiVarNames.Status.c_str(), FN_EVAL).AddToList();
    return false;
}

void CStatusDataObj::EvalStatus(const tagEventEntry* pEntry, bool bChange)
{
    const CIni& ini = Ini();
    // 1.
    COleDateTime t = pEntry->tEventTime;
    // Without a new reading the status in force goes on, so an ordinary tick only adds time.
    long lNew = m_lCurStatus;
    bool bRead = false; // lNew came from the PLC
    // A lost connection or a PLC that isn't ready overrules everything else, including a change
    // event and a pending override.
    if (!GetMachineDataSite().IsVisiConnected()) {
        lNew = ini.m_nVisiDisconnected;
    } else if ((m_dwFlags & enumPLC_Ready) == 0) {
        lNew = ini.m_nPlcNotReady;
    } else {
        // 2.
        long lOverride = 0;
        tagZarvoVARIANT vOverride;
        // An override of 0 means none, and a failed fetch or a value that is no number is treated
        // the same.
        if (DispatchFetch(tagValueLocation(m_pMObj->GetTopic(), ini.m_VisiVarNames.OverrideValue, 0), vOverride) &&
            !GetLongValue(vOverride, lOverride)) {
            if (vOverride.nKind != ZV_ERROR)
                CAppError(10, ini.m_VisiVarNames.OverrideValue.c_str(), FN_EVAL).AddToList();
            lOverride = 0;
        }
        if (bChange) {
            if (!GetLongValue(pEntry->VisiVar.vValue, lNew)) {
                CAppError(10, pEntry->VisiVar.Format().c_str(), FN_EVAL).AddToList();
                // Neither m_LastTime nor the status has moved, so the next evaluation books the
                // whole stretch on the old status.
                return;
            }
            // The change is booked at the variable's own time, not at the time the event was
            // handled.
            t = pEntry->VisiVar.tTime;
            bRead = true;
        } else if ((m_dwFlags & enumFirstCycleAfterCheckIn) != 0) {
            // Cleared before the read, so a failed read is not repeated on each tick; later values
            // arrive as change events.
            m_dwFlags &= ~static_cast<DWORD>(enumFirstCycleAfterCheckIn);
            bRead = ReadStatusVar(lNew);
        }
        if (lOverride != 0 && lOverride != m_lCurStatus) {
            // A tick keeps the status in force, which the override may just have replaced.
            const bool bKeep = !bRead;
            BackdateOverride(Valid(lOverride));
            // lNew was copied before the override was applied. If the status was 5 and Backdate
            // made it 7, keeping 5 would book a change from 7 back to 5; with 7 on both sides
            // UpdateStatus records none.
            if (bKeep) lNew = m_lCurStatus;
        }
    }
    // Only values read from the PLC are reported. UpdateStatus maps the number again for booking,
    // while m_lCurStatus keeps it as read.
    if (bRead && Valid(lNew) != lNew) {
        char szText[64];
        std::snprintf(szText, sizeof szText, "Status= %li", lNew);
        CAppError(15, szText, FN_EVAL).AddToList();
    }
    // 3.
    const COleDateTimeSpan span = GetTimeDiff(t, FN_EVAL);
    // 4.
    UpdateStatus(span, t, m_lCurStatus, lNew);
    // Set only after UpdateStatus has returned. If it throws, this and the next assignment don't
    // take place.
    m_LastTime = t;
    m_lCurStatus = lNew;
}

void CStatusDataObj::BackdateOverride(long c)
{
    // Errors of the backdating are listed and go no further, so EvalStatus still books the elapsed
    // time of this event.
    try {
        Backdate(c);
    } catch (...) {
        CBasicError::FromCurrentException(FN_BACKDATE).AddToList();
    }
}

// Gives the latest stop in the history the status c, which must be valid already, and moves one
// count and the stop's duration from its old status to c. Nothing is changed before the
// instruction list at the end, so each earlier return or exception leaves history and sheet as
// they were.
void CStatusDataObj::Backdate(long c)
{
    const CIni& ini = Ini();
    const std::string& strTopic = m_pMObj->GetTopic();
    if (m_TotalTimeLists.size() <= OVERRIDE_GROUP) {
        // The override is tried on each tick while it is pending, so the missing entry is reported
        // once per object.
        if (!m_bNoOverrideGroupReported) {
            m_bNoOverrideGroupReported = true;
            CAppError(22, "Section= StatusValues, Entry= TotalTime04", FN_BACKDATE).AddToList();
        }
        return;
    }
    const std::string& strStops = m_TotalTimeLists[OVERRIDE_GROUP];

    // 1. The number of lines.
    const tagValueLocation linesItem(LOC_HISTORY, strTopic, 0, "lines");
    tagZarvoVARIANT vLines;
    if (!DispatchFetch(linesItem, vLines) || vLines.nKind != ZV_LONG)
        throw CAppError(10, linesItem.GetLocationString().c_str(), FN_BACKDATE);
    const long nLines = vLines.lVal;
    // Spares reading the whole history again on each tick while neither the number of lines nor
    // the override has changed.
    if (nLines == m_nSearchedLines && c == m_lSearchedOverride) return;
    // Whatever ends the search without a change is not searched again until a line is added
    // or the override changes.
    m_nSearchedLines = nLines;
    m_lSearchedOverride = c;
    ++m_nHistorySearches;

    // The walk backwards through the whole text (one read; the lines past the last row a cell
    // address can name are searched as well): fields A to C of each line.
    const tagValueLocation fileItem(LOC_HISTORY, strTopic, 0, "file");
    tagZarvoVARIANT vFile;
    if (!DispatchFetch(fileItem, vFile) || vFile.nKind != ZV_TEXT)
        throw CAppError(10, fileItem.GetLocationString().c_str(), FN_BACKDATE);
    const tagStopSearch found = FindStopLine(vFile.sText, nLines, strStops);
    if (found.nBadLine != 0) {
        const std::string strLine = dcs::base::Format("%s (%li)", fileItem.GetLocationString().c_str(), found.nBadLine);
        CAppError(45, strLine.c_str(), FN_BACKDATE).AddToList();
    }
    const long nStop = found.nStop, nFollowing = found.nFollowing, e = found.lStatus;
    const std::string& strStopTime = found.strStopTime;
    const std::string& strFollowingTime = found.strFollowingTime;
    if (nStop == 0) return;
    // Its fields are rewritten through cell addresses.
    if (nStop > static_cast<long>(CRef::MAX_ROW)) {
        const std::string strLine = dcs::base::Format("%s (%li)", fileItem.GetLocationString().c_str(), nStop);
        throw CAppError(21, strLine.c_str(), FN_BACKDATE);
    }

    // 3. Start and end of the stop, on the date basis the writer used.
    tagShiftTimeInfo shift;
    // Without shift information the dates are completed from m_LastTime instead.
    const bool bShift = GetCurrentShiftTimeInfo(shift);
    const auto parse = [&](const std::string& strText, long n, COleDateTime& tOut) {
        const std::string strTrimmed(dcs::base::Trim(strText));
        COleDateTime tParsed = ParseDateTimeText(strTrimmed);
        // The zero date also results from text without a time, so it passes only when the text
        // really says midnight.
        if (tParsed.GetStatus() != COleDateTime::valid || static_cast<DATE>(tParsed) < 0.0 ||
            (static_cast<DATE>(tParsed) == 0.0 && !IsMidnightText(strTrimmed))) {
            const tagValueLocation line(LOC_HISTORY, strTopic, 0, dcs::base::Format("A%li", n));
            throw CAppError(45, line.GetLocationString().c_str(), FN_BACKDATE);
        }
        double dt = static_cast<DATE>(tParsed);
        if (dt < 1.0) {
            // A time without date: the day of the shift begin (the writer left the date out for
            // it), or with times only the day after when the time lies before the begin's time.
            const double dBase = bShift ? static_cast<DATE>(shift.tShiftStart) : static_cast<DATE>(m_LastTime);
            double dDay = std::floor(dBase);
            // For a shift that began at 22:00 on day 100, "02:00" is 0.083 and less than 0.917, so
            // it is placed on day 101.
            if (bShift && shift.bTimeOnly && dt < dBase - dDay) dDay += 1.0;
            // Without a shift the line can't be later than the last booking: if that was at 06:00
            // on day 100, "23:00" belongs to day 99.
            if (!bShift && dt > dBase - dDay) dDay -= 1.0;
            dt += dDay;
        }
        tOut = COleDateTime(dt);
    };
    // When no "A" line follows, the stop is still going on and ends at the last booking.
    COleDateTime tStart, tEnd = m_LastTime;
    parse(strStopTime, nStop, tStart);
    if (nFollowing != 0) parse(strFollowingTime, nFollowing, tEnd);

    // 4.
    if (e == c) return;

    // 5. No negative duration; never more than status e holds.
    double d = static_cast<DATE>(tEnd) - static_cast<DATE>(tStart);
    // Covers an end that lost its day change: from 23:50 to 00:10 on the same date gives -0.986,
    // and adding a day makes it 0.014, about 20 minutes.
    if (d < 0.0) d += 1.0;
    if (d < 0.0) d = 0.0;
    const tagValueLocation timeOfE = StatusTimeCell(Valid(e));
    tagZarvoVARIANT vHeld;
    if (!DispatchFetch(timeOfE, vHeld) || vHeld.nKind != ZV_DATE)
        throw CAppError(10, timeOfE.GetLocationString().c_str(), FN_BACKDATE);
    // Keeps the old status from going below zero. If the stop lasted 20 minutes but its status
    // holds only 15 in this sheet, 15 are moved.
    d = std::min(d, vHeld.dblVal);

    // 6.
    m_nSearchedLines = -1;
    tagInstructionList list;
    list.emplace_back(Const(tagZarvoVARIANT(dcs::base::Format("%li", c))), OP_COPY,
                      tagValueLocation(LOC_HISTORY, strTopic, 0, dcs::base::Format("C%li", nStop)));
    list.emplace_back(Const(tagZarvoVARIANT(dcs::base::Format("%li", e))), OP_COPY,
                      tagValueLocation(LOC_HISTORY, strTopic, 0, dcs::base::Format("E%li", nStop)));
    // One count and the same duration leave e and enter c, so the sums over all statuses don't
    // change.
    list.emplace_back(Const(tagZarvoVARIANT(LONG{1})), OP_SUBTRACT, StatusCountCell(Valid(e)));
    list.emplace_back(Const(tagZarvoVARIANT(LONG{1})), OP_ADD, StatusCountCell(c));
    list.emplace_back(Const(tagZarvoVARIANT(COleDateTimeSpan(d))), OP_SUBTRACT, timeOfE);
    list.emplace_back(Const(tagZarvoVARIANT(COleDateTimeSpan(d))), OP_ADD, StatusTimeCell(c));
    // While the machine runs, the stop is over and the override has been used up, so it is set to
    // 0 in the PLC. Otherwise the stop goes on under status c, and since m_lCurStatus then equals
    // the override, EvalStatus doesn't apply it again.
    if (m_lCurStatus == ini.m_nRUN)
        list.emplace_back(Const(tagZarvoVARIANT(LONG{0})), OP_COPY,
                          tagValueLocation(strTopic, ini.m_VisiVarNames.OverrideValue, 0));
    else
        m_lCurStatus = c;
    list.emplace_back(Const(tagZarvoVARIANT(static_cast<LONG>(c))), OP_COPY, Cell(ini.m_DataXlsCells.CurStatus));
    Run(FN_BACKDATE, list);
}

// Values that can't be read become time 0 and status 0, which OnShiftStart and
// OnUpdateExistingFiles take as nothing to continue.
void CStatusDataObj::RestoreLastSample()
{
    const tagDataXlsCells& cells = Ini().m_DataXlsCells;
    tagZarvoVARIANT vSample, vStatus;
    COleDateTime tSample(0.0);
    long lStatus = 0;
    if (DispatchFetch(Cell(cells.LastSample), vSample) && vSample.nKind == ZV_DATE)
        tSample = COleDateTime(vSample.dblVal);
    if (DispatchFetch(Cell(cells.CurStatus), vStatus) && !GetLongValue(vStatus, lStatus)) lStatus = 0;
    // The date is marked valid whatever was read, so an unknown sample shows in its time of 0 and
    // not in its status.
    tSample.SetStatus(COleDateTime::valid);
    m_pMObj->SetLastSample(tSample, lStatus);
}

void CStatusDataObj::OnTimer(const tagEventEntry* pEntry)
{
    EvalStatus(pEntry, false);
}

void CStatusDataObj::OnVisiChange(const tagEventEntry* pEntry)
{
    long nOffset = 0;
    if (m_pMObj->FindVar(pEntry->bIsManualShiftChange, &nOffset) != 0) return;
    // The name as checked in ("$$$" is the machine's type); the event carries its first 59
    // characters.
    const std::string strStatus = ReplaceObjectName(Ini().m_VisiVarNames.Status, m_pMObj->GetType());
    // Events of other variables, such as the override, end here; the override is fetched within
    // EvalStatus.
    if (!tagVisiVarEntry::NameOf(strStatus, pEntry->VisiVar.szName)) return;
    long lValue = 0;
    // Only for the trace, which shows 0 for an unusable value. EvalStatus converts the value again
    // and reports the failure.
    GetLongValue(pEntry->VisiVar.vValue, lValue);
    CoreTrace("%s - Neuer Status = %li\r\n", m_pMObj->GetTopic().c_str(), lValue);
    EvalStatus(pEntry, true);
}

void CStatusDataObj::OnProgStart(const tagEventEntry*)
{
    if (PrepareCurrentSheet(false)) RestoreLastSample();
}

void CStatusDataObj::OnCreateNewShiftFiles(const tagEventEntry*)
{
    if (PrepareCurrentSheet(true)) RestoreLastSample();
}

// Opens the account of a shift: the time up to this event goes to m_nDCS_Stop, and the status read
// now takes over from there.
void CStatusDataObj::OnShiftStart(const tagEventEntry* pEntry)
{
    const CIni& ini = Ini();
    COleDateTime t = pEntry->tEventTime;
    // 1. (The dispatcher has refreshed enumPLC_Ready.)
    long lNew = ini.m_nPlcNotReady;
    if ((m_dwFlags & enumPLC_Ready) != 0 && !ReadStatusVar(lNew)) lNew = ini.m_nPlcNotReady;
    COleDateTimeSpan span(0.0);
    const COleDateTime tLast = m_pMObj->GetLastSampleTime();
    // A time of 0 means the sheet has no sample yet. Otherwise the gap since that sample is
    // booked.
    if (static_cast<DATE>(tLast) != 0.0) {
        // 2.
        span = t - tLast;
        if (static_cast<double>(span) < 0.0) span = COleDateTimeSpan(0.0);
    } else {
        // 3. Without a known shift begin nothing before the event is booked.
        tagShiftTimeInfo shift;
        if (GetCurrentShiftTimeInfo(shift) && static_cast<DATE>(shift.tShiftStart) != 0.0) {
            const COleDateTimeSpan sinceBegin = t - shift.tShiftStart;
            // A start within 10 seconds is taken as the shift begin. With a begin at 06:00:00 and
            // an event at 06:00:07, the first line is dated 06:00:00 and no stop time is booked;
            // an event at 06:05:00 books 300 seconds of stop.
            if (RoundedSeconds(sinceBegin) <= 10) {
                t = shift.tShiftStart;
            } else {
                m_dwFlags |= enumNoHistoryEntry;
                // With enumFirstCycle set this counts the stop before the start, although both
                // statuses are equal. The flag around it keeps the stop out of the history, and
                // its time is booked by the call below.
                UpdateStatus(COleDateTimeSpan(0.0), t, ini.m_nDCS_Stop, ini.m_nDCS_Stop);
                m_dwFlags &= ~static_cast<DWORD>(enumNoHistoryEntry);
                span = sinceBegin;
            }
        }
    }
    // 4.
    UpdateStatus(span, t, ini.m_nDCS_Stop, lNew);
    // t may have been moved to the shift begin, and the next span then starts there.
    m_LastTime = t;
    m_lCurStatus = lNew;
}

void CStatusDataObj::OnShiftEnd(const tagEventEntry* pEntry)
{
    const COleDateTimeSpan span = GetTimeDiff(pEntry->tEventTime, "CStatusDataObj::OnShiftEnd");
    // The status in force gets its last stretch before m_nDCS_Stop is recorded; m_lCurStatus
    // itself is not changed.
    UpdateStatus(span, pEntry->tEventTime, m_lCurStatus, Ini().m_nDCS_Stop);
    m_LastTime = pEntry->tEventTime;
}

void CStatusDataObj::OnShutDown(const tagEventEntry* pEntry)
{
    const COleDateTimeSpan span = GetTimeDiff(pEntry->tEventTime, "CStatusDataObj::OnShutDown");
    UpdateStatus(span, pEntry->tEventTime, m_lCurStatus, Ini().m_nDCS_Stop);
    m_LastTime = pEntry->tEventTime;
}

void CStatusDataObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    if (!PrepareCurrentSheet(false)) return;
    // A closed sheet holds -1 here. A higher status means the account was left open, and it is
    // closed at the time of its last sample with no time added.
    if (m_pMObj->GetLastStatus() > 0) {
        m_dwFlags &= ~static_cast<DWORD>(enumFirstCycle | enumProgStart);
        m_dwFlags |= enumProgShutdown;
        const long lStop = Ini().m_nDCS_Stop;
        UpdateStatus(COleDateTimeSpan(0.0), m_pMObj->GetLastSampleTime(), lStop, lStop);
    }
    m_LastTime = pEntry->tEventTime;
}

// Fills an old sheet up to the end of its shift. A sheet that was left open is closed at its last
// sample first; the remaining gap then goes to m_nDCS_Stop without a count or a history line.
void CStatusDataObj::OnFinishOldShiftFiles(const tagEventEntry*)
{
    if (!PrepareCurrentSheet(false)) return;
    const CIni& ini = Ini();
    const std::string& strHeader = ini.m_DataXlsCells.Header;
    if (strHeader.empty()) return;
    tagZarvoVARIANT vEnd;
    if (!DispatchFetch(Cell(OffsetCell(strHeader, 7, 1)), vEnd) || vEnd.nKind != ZV_DATE) return;
    const COleDateTime tEnd(vEnd.dblVal);
    const COleDateTime tLast = m_pMObj->GetLastSampleTime();
    const bool bLastValid = tLast.GetStatus() == COleDateTime::valid;
    // A sheet already booked up to its end, or beyond, is left alone.
    if (bLastValid && static_cast<DATE>(tEnd) < static_cast<DATE>(tLast)) return;
    if (bLastValid && static_cast<DATE>(tEnd) == static_cast<DATE>(tLast)) return;
    const long lStop = ini.m_nDCS_Stop;
    // 1.
    m_dwFlags |= enumPLC_Ready | enumInitReady | enumProgShutdown | enumShiftIsActive;
    if (m_pMObj->GetLastStatus() > 0) UpdateStatus(COleDateTimeSpan(0.0), tLast, lStop, lStop);
    // 2.
    m_dwFlags |= enumLastCycle | enumNoHistoryEntry;
    try {
        // With a last sample at 13:40 and a shift end at 14:00, 20 minutes are added to the stop.
        UpdateStatus(tEnd - tLast, tEnd, lStop, lStop);
    } catch (...) {
        // The flag has to be cleared on this path too, otherwise later status changes would be
        // missing from the history.
        m_dwFlags &= ~static_cast<DWORD>(enumNoHistoryEntry);
        throw;
    }
    m_dwFlags &= ~static_cast<DWORD>(enumNoHistoryEntry);
}

void CStatusDataObj::OnVisiStart(const tagEventEntry*)
{
    static const char* const kFunction = "CStatusDataObj::OnVisiStart";
    CMachineDataSite& site = GetMachineDataSite();
    if (!site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    const tagVisiVarNames& names = Ini().m_VisiVarNames;
    HRESULT hr = site.CheckInVars(*m_pMObj, names.Status, 0, 2, 0);
    if (hr < 0) StopOnCheckInFailure(hr, kFunction);
    hr = site.CheckInVars(*m_pMObj, names.OverrideValue, 0, 1, 0);
    if (hr < 0) StopOnCheckInFailure(hr, kFunction);
    // Reached only when both check-ins succeeded. The second flag makes the next tick read the
    // status once, so the object need not wait for a change event.
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CStatusDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void InstallStatusDataObjFactory()
{
    // The object keeps a pointer to the machine it is made for, so the machine must outlive it.
    SetDataObjFactory(DATAOBJ_STATUS, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CStatusDataObj>(&machine);
    });
}
