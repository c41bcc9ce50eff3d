/*
 * Decides which shift the plant is in and drives the change from one shift to the next. The plan
 * and its texts come from cells of the global sheet; CalcShiftInfoEx turns them into m_ShiftInfo
 * and stores a locked copy for the getters. Timer events compare their time with that result and
 * queue the end-of-shift events, whose last one, EVT_CREATE_SHIFT_INFO, calculates the new shift
 * and chooses the file events. Writes from clients collect in m_SendItems until a change word
 * arrives, whose bits select the commands that commit them. Init must run before events or
 * requests are handled, since it reads the cell names.
 */
#include "collection/machinedata/ShiftCtrl.h"

#include "collection/core/Dcs.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/VisiItf.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "foundation/BasicError.h"
#include "platform/base/Text.h"
#include "platform/win/Files.h"
#include "platform/win/SystemTime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{

// Shift limits are compared as whole seconds, because a time such as 06:10 has no exact value as a
// fraction of a day.
constexpr long long SECONDS_PER_DAY = 86400;
// Serves as the end of a shift when automatic change is off, so that interval checks against End
// still work without a planned end.
constexpr DATE END_WITHOUT_AUTO_CHANGE = 73501.0; // 27 March 2101 00:00

// Rounds to the nearest second instead of cutting off, so a cell value a hair below 06:00:00 does
// not become 05:59:59.
long long ToSeconds(double dDays)
{
    return std::llround(dDays * static_cast<double>(SECONDS_PER_DAY));
}

// Inverse of ToSeconds. Both operands are converted to double first; an integer division would
// lose the time of day.
DATE FromSeconds(long long nSeconds)
{
    return static_cast<double>(nSeconds) / static_cast<double>(SECONDS_PER_DAY);
}

// The seconds of the day of a cell value, 0 to 86399.
long long TimeOfDaySeconds(double dValue)
{
    // A value less than half a second before midnight rounds to 86400, which the remainder turns
    // into 0, keeping the result inside one day.
    long long n = ToSeconds(ShiftTimeOfDay(dValue)) % SECONDS_PER_DAY;
    if (n < 0) n += SECONDS_PER_DAY;
    return n;
}

// Weekday of a day number, 0 = Sunday (30 December 1899, day 0, was a Saturday).
int WeekdayOf(long long nDay)
{
    // Day 1 was a Sunday: (1 + 6) % 7 = 0. For days before the epoch the C++ remainder can be
    // negative, for example day -7 gives -1, which the next line lifts to 6, a Saturday.
    long long w = (nDay + 6) % 7;
    if (w < 0) w += 7;
    return static_cast<int>(w);
}

// Valid dates compare; any other status compares false (as COleDateTime does).
bool AtOrAfter(const COleDateTime& a, const COleDateTime& b)
{
    return a.GetStatus() == COleDateTime::valid && b.GetStatus() == COleDateTime::valid && a.m_dt >= b.m_dt;
}

// Strict counterpart of AtOrAfter, but not its negation: with an invalid date both return false,
// so an invalid limit does not trigger a shift change.
bool Before(const COleDateTime& a, const COleDateTime& b)
{
    return a.GetStatus() == COleDateTime::valid && b.GetStatus() == COleDateTime::valid && a.m_dt < b.m_dt;
}

// bManual matters for EVT_CREATE_SHIFT_INFO, where OnCreateShiftInfo reads it to tell an ordered
// change from a planned one. Queuing alone does not start the processing; callers follow up with
// PostProcessEvents.
void Queue(std::int32_t nType, std::int32_t bManual = 0)
{
    tagEventEntry entry(nType);
    entry.bIsManualShiftChange = bManual;
    PushEvent(entry);
}

// Keeps the trailing separator so a name can be appended directly. A path without a separator
// yields an empty text, which makes the appended name relative to the current directory.
std::string FolderOf(const std::string& strPath)
{
    const std::size_t pos = strPath.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : strPath.substr(0, pos + 1);
}

} // namespace

// Drops the date by subtracting the floor, so -0.25 gives 0.75 and not a negative time. Infinite
// and NaN values read as midnight.
double ShiftTimeOfDay(double dValue)
{
    if (!std::isfinite(dValue)) return 0.0;
    const double d = dValue - std::floor(dValue);
    // For a tiny negative value the subtraction can round to exactly 1.0, which would be a whole
    // day and no time of day.
    return d >= 1.0 ? 0.0 : d;
}

// Builds the part of a file name that identifies a shift: day, month, two-digit year, letter,
// number. Index and counter are zero-based, so 5 March 2024 with index 1 and counter 0 gives
// "_050324_B1". ShiftCounterFromFileName and IsShiftFileOf depend on these positions, so the
// format must change together with them.
std::string FormatShiftSuffix(const COleDateTime& tBegin, int nShiftIndex, int nShiftCounter)
{
    // These values stay in place for an invalid begin, whose date parts cannot be used; the suffix
    // is then still non-empty but matches no real date.
    int nDay = -1, nMonth = -1, nYear = -1;
    if (tBegin.GetStatus() == COleDateTime::valid) {
        nDay = tBegin.GetDay();
        nMonth = tBegin.GetMonth();
        nYear = tBegin.GetYear() % 100;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "_%02i%02i%02i_%c%i", nDay, nMonth, nYear, static_cast<char>('A' + nShiftIndex),
                  nShiftCounter + 1);
    return buf;
}

// Searches the plan for the shift that contains tNow and fills info from it. With three shifts at
// 06:00, 14:00 and 22:00, Tuesday 02:00 is found in Monday's last column: Begin is Monday 22:00,
// End is Tuesday 06:00, DayOfWeek is 1 and the suffix carries Monday's date. Without a match info
// keeps its previous index, weekday and activity, and the result carries the next begin instead.
tagShiftSearch CalcShiftTimes(const tagShiftPlan& plan, const COleDateTime& tNow, int nShiftCounter, tagShiftInfo& info)
{
    tagShiftSearch search;
    info.IsAutoShiftChange = plan.IsAutoShiftChange;
    info.ShiftCounter = nShiftCounter;
    const long long nNow = ToSeconds(tNow.m_dt);
    // Only the time of day is kept of the previous begin, so that without a match no old shift
    // date remains in info.
    info.Begin.m_dt = ShiftTimeOfDay(info.Begin.m_dt);

    // Holds the earliest begin after now, with -1 meaning that none has been seen yet. It is used
    // only when no shift matches.
    long long nNextBegin = -1;
    // Integer division rounds towards zero, so times before the epoch need their own branch to
    // round down: second -1 belongs to day -1, not to day 0.
    const long long nToday = nNow >= 0 ? nNow / SECONDS_PER_DAY : -((-nNow + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
    // Starts with yesterday, because its last shift may reach past midnight into today. The first
    // match ends both loops, so with overlapping shifts the earlier day and the lower column win.
    for (int k = 0; k < 3 && !search.bFound; ++k) {
        const long long nDay = nToday + k - 1;
        const int w = WeekdayOf(nDay);
        const long long nDayStart = nDay * SECONDS_PER_DAY;
        for (int j = 0; j < CShiftCTRL::SHIFTS_PER_DAY; ++j) {
            const long long nBegin = nDayStart + TimeOfDaySeconds(plan.Times[w][j]);
            // A shift has no end of its own in the plan: it lasts until the begin in the next
            // column, and the last one until the first begin of the following weekday.
            long long nEnd = j < CShiftCTRL::SHIFTS_PER_DAY - 1
                                 ? nDayStart + TimeOfDaySeconds(plan.Times[w][j + 1])
                                 : nDayStart + SECONDS_PER_DAY + TimeOfDaySeconds(plan.Times[(w + 1) % 7][0]);
            // A begin of 22:00 followed by 06:00 in the next column would end before it starts, so
            // the end moves to 06:00 of the next day. Equal times are left alone and give an empty
            // shift, which the test below cannot match.
            if (nBegin > nEnd) nEnd += SECONDS_PER_DAY;
            // The begin belongs to the shift and the end does not, so at 14:00:00 sharp exactly
            // one of two neighbouring shifts matches.
            if (nBegin <= nNow && nEnd > nNow) {
                info.Begin = COleDateTime(FromSeconds(nBegin));
                info.End = COleDateTime(FromSeconds(nEnd));
                info.ShiftIndex = j;
                info.DayOfWeek = w;
                info.IsActive = plan.Active[w][j] > 0;
                search.bFound = true;
                break;
            }
            if (nBegin > nNow && (nNextBegin < 0 || nBegin < nNextBegin)) nNextBegin = nBegin;
        }
    }
    // Without a match OnTimer waits for this time; when no begin lies ahead either, the date is
    // marked invalid and its comparison stays false.
    if (!search.bFound && nNextBegin >= 0) search.tNextBegin = COleDateTime(FromSeconds(nNextBegin));
    if (!search.bFound && nNextBegin < 0) search.tNextBegin.SetStatus(COleDateTime::invalid);

    // Must precede the block below: without automatic change the file name still carries the
    // planned shift's date and letter, although Begin becomes the current time.
    info.FileSuffix = FormatShiftSuffix(info.Begin, info.ShiftIndex, info.ShiftCounter);
    // Without automatic change the shift starts at the moment of the calculation, has a far-off
    // end and counts as active whatever the plan says.
    if (!info.IsAutoShiftChange) {
        info.Begin = COleDateTime(FromSeconds(nNow));
        info.End = COleDateTime(END_WITHOUT_AUTO_CHANGE);
        info.IsActive = true;
    }
    return search;
}

// Recovers the zero-based counter from a file name, provided date and letter match the suffix. For
// "M1_050324_B3.xls" and "_050324_B1" the result is 2; a different date or letter, or a name too
// short to hold them, gives 0.
int ShiftCounterFromFileName(const std::string& strFileName, const std::string& strSuffix)
{
    const std::size_t pos = strFileName.rfind('_');
    if (pos == std::string::npos || pos < 6) return 0;
    // Steps back over the six date digits before the last underscore, so the text reads
    // "050324_B3.xls" and the number starts at position 8.
    const std::string text = strFileName.substr(pos - 6);
    if (text.size() < 8 || strSuffix.size() < 9) return 0;
    // Compares "050324_B" without the suffix's leading underscore and without its number, since
    // the number is what is being looked for.
    if (!dcs::base::StartsWithNoCase(text, 0, strSuffix.substr(1, 8))) return 0;
    const long n = std::strtol(text.c_str() + 8, nullptr, 10) - 1;
    // A missing number converts to 0 and so ends as 0 here too. The upper limit keeps the value
    // well within an int, also when FormatShiftSuffix adds 1 to it.
    return n > 0 ? static_cast<int>(std::min<long>(n, 1000000)) : 0;
}

// Tells whether a file name, with or without a path, belongs to the shift of the suffix. With a
// prefix the suffix has to follow it directly; without one each underscore is tried, because the
// part before the suffix may contain underscores itself.
bool IsShiftFileOf(const std::string& strFileName, const std::string& strSuffix, const std::string& strPrefix)
{
    const std::size_t slash = strFileName.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? strFileName : strFileName.substr(slash + 1);
    if (strSuffix.empty() || name.find('_') == std::string::npos) return false;
    auto matchesAt = [&](std::size_t nPos) {
        if (!dcs::base::StartsWithNoCase(name, nPos, strSuffix)) return false;
        const std::size_t after = nPos + strSuffix.size();
        // A digit after the match means a different shift number: "_050324_B1" must not accept
        // "_050324_B12.xls".
        return after >= name.size() || !std::isdigit(static_cast<unsigned char>(name[after]));
    };
    if (!strPrefix.empty()) return dcs::base::StartsWithNoCase(name, 0, strPrefix) && matchesAt(strPrefix.size());
    for (std::size_t p = name.find('_'); p != std::string::npos; p = name.find('_', p + 1))
        if (matchesAt(p)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

CShiftCTRL::CShiftCTRL()
    : CSingleObject<CShiftCTRL>("CShiftCTRL"), CProcessFetch(false), CProcessResults(false), CProcessEvents(false),
      m_LinkItems(this, 0)
{
    // Provisional key cell; Init replaces it with the ChangeCell read from the ini file.
    m_SendItems.SetKeyCell(CRef("B1"));
    RegisterEvents();
    RegisterFetch();
    RegisterResults();
    SetShiftTimeSource(this);
    SetMachineShiftControl(this);
}

// Withdraws the published pointers first and then the registrations, in the reverse order of the
// constructor, so that nobody is handed this object while it is being taken down.
CShiftCTRL::~CShiftCTRL()
{
    SetMachineShiftControl(nullptr);
    SetShiftTimeSource(nullptr);
    UnregisterResults();
    UnregisterFetch();
    UnregisterEvents();
}

// A sheet object of another type, or none, becomes a null sheet, which DeclareBlocks rejects with
// error 4.
void CShiftCTRL::Init(CDcsGlobalSheet* pGlobalSheet)
{
    auto* pXls = dynamic_cast<CGlobalXls*>(pGlobalSheet);
    Init(pXls != nullptr ? &pXls->GetSheet() : nullptr);
}

// The order is essential: the ini file names the cells, the blocks declared from those names are
// read from the file, and only then can the shift be calculated.
void CShiftCTRL::Init(CXlsSheet* pSheet)
{
    m_pSheet = pSheet;
    ReadIni();
    DeclareBlocks(GetBlockDefinitions());
    // Calculated twice on purpose: the first run supplies the date and letter that
    // FindStartupCounter compares with the files, the second builds the suffix with the counter
    // found. After a restart during "B3" the first run gives "B1" and the second "B3".
    CalcShiftInfo(m_ShiftInfo);
    m_nShiftCounter = FindStartupCounter();
    CalcShiftInfo(m_ShiftInfo);
    const CRef changeCell(m_Cells.ChangeCell);
    tagZarvoVARIANT v = GetCellValue(changeCell);
    // A change word still set in the file is cleared without running its commands, so orders from
    // before the start are not carried out now.
    if (v.nKind != ZV_EMPTY && SUCCEEDED(v.ChangeType(ZV_LONG)) && v.lVal > 0) {
        SetCellValue(tagZarvoVARIANT(static_cast<LONG>(0)), changeCell);
        WriteBlocksAt(changeCell);
    }
    m_SendItems.SetKeyCell(changeCell);
    m_bInitDone = true;
}

void CShiftCTRL::ReadIni()
{
    const std::string strIni = GetIniFileName();
    // Checked before reading, so a missing ini file stops the start with error 4 and not with a
    // set of empty cell names.
    if (!dcs::win::FileExists(strIni)) throw CAppError(4, "", "CShiftCTRL::ReadIni");
    const CIni* pIni = CIni::GetThisPtr();
    const char* sec = "global_xls";
    m_Cells.ChangeCell = pIni->GetStringEntry(sec, "ChangeCell");
    m_Cells.HeaderInfo = pIni->GetStringEntry(sec, "HeaderInfo");
    m_Cells.SysTime = pIni->GetStringEntry(sec, "SysTime");
    m_Cells.BrandInfo = pIni->GetStringEntry(sec, "BrandInfo");
    m_Cells.ShiftTimes = pIni->GetStringEntry(sec, "ShiftTimes");
    m_Cells.AutoShiftChange = pIni->GetStringEntry(sec, "AutoShiftChange");
    m_Cells.ShiftActivePassive = pIni->GetStringEntry(sec, "ShiftActivePassive");
    m_Cells.OpIDs = pIni->GetStringEntry(sec, "OpIDs");
}

// Describes size and type of each block the sheet reads and writes. GetRangeTypeOf later returns
// these types, and WriteResult converts values to them.
std::vector<tagXlsRangeDef> CShiftCTRL::GetBlockDefinitions() const
{
    // The cast is needed because GetOpIDsCount is not const; the count is only read here.
    CShiftCTRL* self = const_cast<CShiftCTRL*>(this);
    const int nOpRows = std::max(MIN_OP_ID_ROWS, self->GetOpIDsCount());
    return {
        {m_Cells.BrandInfo, XLS_TYPE_TEXT, 3, 1},
        {m_Cells.ChangeCell, XLS_TYPE_LONG, 1, 1},
        {m_Cells.HeaderInfo, XLS_TYPE_TEXT, 3, 1},
        {m_Cells.OpIDs, XLS_TYPE_TEXT, nOpRows, 1},
        {m_Cells.ShiftActivePassive, XLS_TYPE_LONG, 7, m_nShiftsPerDay},
        {m_Cells.ShiftTimes, XLS_TYPE_DATE, 7, m_nShiftsPerDay},
        {m_Cells.SysTime, XLS_TYPE_DATE, 1, 1},
        {m_Cells.AutoShiftChange, XLS_TYPE_LONG, 1, 1},
    };
}

// Returns the default for an empty cell as well as for content that cannot be converted to a
// number, so a stray text in the plan does not stop the calculation.
double CShiftCTRL::CellNumber(const CRef& cell, double dDefault)
{
    tagZarvoVARIANT v = GetCellValue(cell);
    if (v.nKind == ZV_EMPTY) return dDefault;
    if (FAILED(v.ChangeType(ZV_DOUBLE))) return dDefault;
    return v.dblVal;
}

std::string CShiftCTRL::CellText(const CRef& cell)
{
    tagZarvoVARIANT v = GetCellValue(cell);
    if (v.nKind == ZV_EMPTY) return {};
    if (v.nKind == ZV_TEXT) return v.sText;
    return v.GetAsString();
}

// Row 0 of both tables is Sunday, matching WeekdayOf, and the columns are the shifts of the day.
tagShiftPlan CShiftCTRL::ReadPlan()
{
    tagShiftPlan plan;
    const CRef times(m_Cells.ShiftTimes);
    const CRef active(m_Cells.ShiftActivePassive);
    for (std::uint32_t r = 0; r < 7; ++r) {
        for (std::uint32_t c = 0; c < SHIFTS_PER_DAY; ++c) {
            plan.Times[r][c] = CellNumber(CRef(times.m_nRow + r, times.m_nColumn + c));
            tagZarvoVARIANT a = GetCellValue(CRef(active.m_nRow + r, active.m_nColumn + c));
            // An empty or non-numeric cell makes the shift inactive; CalcShiftTimes treats only
            // values above 0 as active.
            plan.Active[r][c] = (a.nKind != ZV_EMPTY && SUCCEEDED(a.ChangeType(ZV_LONG))) ? a.lVal : 0;
        }
    }
    tagZarvoVARIANT a = GetCellValue(CRef(m_Cells.AutoShiftChange));
    plan.IsAutoShiftChange = a.nKind != ZV_EMPTY && SUCCEEDED(a.ChangeType(ZV_LONG)) && a.lVal != 0;
    return plan;
}

void CShiftCTRL::CalcShiftInfo(tagShiftInfo& info)
{
    CalcShiftInfoEx(info);
}

// Reads plan and texts anew from the sheet on each call. Any record other than m_ShiftInfo can be
// passed for a trial calculation, which leaves the current shift untouched; SetNewShiftTimes
// relies on this.
tagShiftSearch CShiftCTRL::CalcShiftInfoEx(tagShiftInfo& info)
{
    const tagShiftPlan plan = ReadPlan();
    const COleDateTime tNow = COleDateTime::GetCurrentTime();
    const tagShiftSearch search = CalcShiftTimes(plan, tNow, m_nShiftCounter, info);
    const CRef header(m_Cells.HeaderInfo);
    for (std::uint32_t i = 0; i < 3; ++i)
        info.HeaderText[i] = CellText(CRef(header.m_nRow + i, header.m_nColumn));
    // The list is appended to below, so without clearing it would grow with each calculation.
    info.OperatorIDs.clear();
    const CRef ops(m_Cells.OpIDs);
    const unsigned nOps = static_cast<unsigned>(GetOpIDsCount());
    for (unsigned i = 0; i < nOps && ops.m_nRow + i <= CRef::MAX_ROW; ++i)
        info.OperatorIDs.push_back(CellText(CRef(ops.m_nRow + i, ops.m_nColumn)));
    const CRef brand(m_Cells.BrandInfo);
    for (std::uint32_t i = 0; i < 3; ++i)
        info.BrandText[i] = CellText(CRef(brand.m_nRow + i, brand.m_nColumn));
    // Compares addresses, not contents: only a calculation into the member itself updates the
    // search result and time that OnTimer uses and publishes the shared copy. tNow is the same
    // reading the search used, so OnTimer can recognise a clock set back behind it.
    if (&info == &m_ShiftInfo) {
        m_Search = search;
        m_tCalculated = tNow;
        StoreShiftInfo(info, search);
    }
    return search;
}

// m_ShiftInfo itself is used without a lock; getters such as GetShiftInfoCopy read this copy
// instead. Whoever changes m_ShiftInfo directly must call this afterwards, or they keep returning
// the old shift.
void CShiftCTRL::StoreShiftInfo(const tagShiftInfo& info, const tagShiftSearch&)
{
    std::lock_guard<std::mutex> guard(m_csRecord);
    m_SharedInfo = info;
}

tagShiftInfo CShiftCTRL::GetShiftInfoCopy() const
{
    std::lock_guard<std::mutex> guard(m_csRecord);
    return m_SharedInfo;
}

tagShiftSnapshot CShiftCTRL::GetShiftSnapshot() const
{
    const tagShiftInfo info = GetShiftInfoCopy();
    tagShiftSnapshot s;
    // FormatShiftSuffix does not return an empty text, so an empty suffix means that no
    // calculation has been stored yet.
    s.bHasInfo = !info.FileSuffix.empty();
    s.bActive = info.IsActive;
    s.tBegin = info.Begin;
    s.tEnd = info.End;
    s.nLetterIdx = info.ShiftIndex;
    s.nShiftNo = info.ShiftCounter;
    return s;
}

bool CShiftCTRL::IsAutoShiftChange() const
{
    std::lock_guard<std::mutex> guard(m_csRecord);
    return m_SharedInfo.IsAutoShiftChange;
}

tagShiftTimeInfo CShiftCTRL::GetShiftTimeInfo() const
{
    std::lock_guard<std::mutex> guard(m_csRecord);
    tagShiftTimeInfo t;
    t.bTimeOnly = m_SharedInfo.IsAutoShiftChange;
    t.tShiftStart = m_SharedInfo.Begin;
    return t;
}

bool CShiftCTRL::IsCurrentShiftFile(const std::string& strFileName) const
{
    return IsShiftFileOf(strFileName, GetShiftInfoCopy().FileSuffix);
}

bool CShiftCTRL::IsCurrentShiftFile(const std::string& strFileName, const std::string& strPrefix) const
{
    return IsShiftFileOf(strFileName, GetShiftInfoCopy().FileSuffix, strPrefix);
}

// Continues the numbering after a restart by taking the counter from the first file of the shift
// directory in name order. No file, or one of another shift, starts at 0. Needs the suffix of a
// preceding CalcShiftInfo.
int CShiftCTRL::FindStartupCounter()
{
    const std::vector<std::string> files = GetShiftDirXlsFiles();
    if (files.empty()) return 0;
    return ShiftCounterFromFileName(files.front(), m_ShiftInfo.FileSuffix);
}

void CShiftCTRL::ProcessEvent(const tagEventEntry& entry)
{
    switch (entry.nEventType) {
    case EVT_TIMER:
        OnTimer(entry);
        break;
    case EVT_CREATE_SHIFT_INFO:
        OnCreateShiftInfo(entry);
        break;
    case EVT_CHANGE_SYS_TIME:
        OnChangeSysTime(entry);
        break;
    case EVT_CHANGE_BRAND_INFO:
        // Takes the new brand texts into m_ShiftInfo. SetNewBrandInfo queues this event between
        // the before and after events of a brand change, so handlers on either side see the old
        // and the new texts respectively.
        CalcShiftInfo(m_ShiftInfo);
        break;
    default:
        break;
    }
}

// Handlers of the first two events still find the ending shift in m_ShiftInfo, because it is
// replaced only by the third. The pending flag keeps further timer ticks from queuing a second
// change until OnCreateShiftInfo clears it.
void CShiftCTRL::QueueShiftEnd()
{
    m_bShiftChangePending = true;
    Queue(EVT_BEFORE_SHIFT_END);
    Queue(EVT_SHIFT_END);
    Queue(EVT_CREATE_SHIFT_INFO);
    PostProcessEvents();
}

// Uses the time stored in the event, not the current clock, so a tick processed late is judged by
// the moment it was created. Nothing is due while a change is pending or automatic change is off.
void CShiftCTRL::OnTimer(const tagEventEntry& entry)
{
    if (m_bShiftChangePending || !m_ShiftInfo.IsAutoShiftChange) return;
    const COleDateTime& t = entry.tEventTime;
    bool bDue;
    if (m_Search.bFound) {
        // The second condition catches a clock set back before the begin of the shift, which also
        // calls for a new calculation.
        bDue = AtOrAfter(t, m_ShiftInfo.End) || Before(t, m_ShiftInfo.Begin);
    } else {
        // No shift contains the time of the computation: the next change comes with the next
        // shift begin (or with a clock set back).
        bDue = AtOrAfter(t, m_Search.tNextBegin) || Before(t, m_tCalculated);
    }
    if (bDue) QueueShiftEnd();
}

// Replaces the finished shift by the new one and decides what happens to the machine files: move
// the old ones away, create new ones or go on with those present. The deciding test compares the
// existing file name with the suffix of the newly calculated shift.
void CShiftCTRL::OnCreateShiftInfo(const tagEventEntry& entry)
{
    // Runs before the calculation below, so these are still the limits of the ending shift.
    if (CEventList* pList = CEventList::GetThisPtr(false)) pList->DeleteTimerEvents(m_ShiftInfo.Begin, m_ShiftInfo.End);
    const bool bFilesComplete = CheckMachineFiles();
    const std::string strFileName = bFilesComplete ? GetFirstMachineXlsFileName() : std::string();
    const bool bManual = entry.bIsManualShiftChange != 0;
    // Has to be set before CalcShiftInfo, which puts it into the suffix. A manual change during
    // "B1" leads to "B2", while a planned change starts the next shift at number 1.
    m_nShiftCounter = bManual ? m_nShiftCounter + 1 : 0;
    CalcShiftInfo(m_ShiftInfo);
    if (bManual) {
        m_ShiftInfo.Begin = COleDateTime::GetCurrentTime();
        // CalcShiftInfo has already published the calculated begin, so the corrected one must be
        // stored again for the getters.
        StoreShiftInfo(m_ShiftInfo, m_Search);
        // The new shift begins now: a timer event queued before this moment (the change's run
        // may cross a second) would read as a clock set back and start another change.
        if (CEventList* pList = CEventList::GetThisPtr(false))
            pList->DeleteTimerEvents(m_ShiftInfo.Begin, m_ShiftInfo.End);
    }

    // The old files are moved before the new ones are created, and EVT_SHIFT_START comes last so
    // that its handlers find the files in place.
    auto moveFiles = [] {
        Queue(EVT_BEFORE_FILE_MOVE);
        Queue(EVT_FILE_MOVE);
        Queue(EVT_AFTER_FILE_MOVE);
        Queue(EVT_CREATE_NEW_SHIFT_FILES);
        Queue(EVT_SHIFT_START);
    };
    auto newFiles = [] {
        Queue(EVT_CREATE_NEW_SHIFT_FILES);
        Queue(EVT_SHIFT_START);
    };
    auto existingFiles = [] {
        Queue(EVT_UPDATE_EXISTING_FILES);
        Queue(EVT_SHIFT_START);
    };
    if (m_ShiftInfo.IsAutoShiftChange) {
        // An inactive shift under automatic change queues no file event and no EVT_SHIFT_START.
        if (m_ShiftInfo.IsActive) {
            if (bFilesComplete) {
                // The files already belong to the calculated shift, for instance after a change
                // that led back into the same shift, so they are continued instead of moved.
                if (IsShiftFileOf(strFileName, m_ShiftInfo.FileSuffix))
                    existingFiles();
                else
                    moveFiles();
            } else if (!IsShiftDirEmpty()) {
                // The set of files is incomplete but something is left in the directory, so it is
                // cleared out by a move before new files are created.
                moveFiles();
            } else {
                newFiles();
            }
        }
    } else if (bManual) {
        // An ordered change without automatic mode needs no name comparison: the counter has gone
        // up, so the files present belong to the finished shift.
        moveFiles();
    } else if (strFileName.empty()) {
        newFiles();
    } else {
        existingFiles();
    }
    PostProcessEvents();
    // Released only after the new limits are in m_ShiftInfo; earlier, a tick would still compare
    // with the old end and queue another change.
    m_bShiftChangePending = false;
    InvalidateMainWindow();
}

void CShiftCTRL::OnChangeSysTime(const tagEventEntry& entry)
{
    const COleDateTime t(entry.dtNewSysTime);
    SYSTEMTIME st{};
    // SetLocalTime expects local time and fails without the privilege to change the clock. A
    // failure is only listed, so the events queued behind this one still run.
    if (!t.GetAsSystemTime(st) || !::SetLocalTime(&st)) {
        CAppError error(0, GetTimeDateText(t).c_str(), "CShiftCTRL::ProcessEvent");
        error.AddToList();
    }
}

void CShiftCTRL::WriteShiftEndTimes(const COleDateTime& t)
{
    WriteMachineShiftEndTimes(t);
}

void CShiftCTRL::WriteSheet()
{
    WriteAllBlocks();
}

// ---- the global sheet ------------------------------------------------------------------------

void CShiftCTRL::DeclareBlocks(const std::vector<tagXlsRangeDef>& definitions)
{
    // Only here is a missing sheet an error; the cell helpers below treat it as empty cells or do
    // nothing.
    if (m_pSheet == nullptr) throw CAppError(4, "global.xls", "CShiftCTRL::Init");
    m_pSheet->Init(definitions);
    m_pSheet->ReadFromFile();
}

tagZarvoVARIANT CShiftCTRL::GetCellValue(const CRef& cell)
{
    return m_pSheet != nullptr ? m_pSheet->GetValue(cell) : tagZarvoVARIANT();
}

void CShiftCTRL::SetCellValue(const tagZarvoVARIANT& value, const CRef& cell)
{
    if (m_pSheet != nullptr) m_pSheet->SetValue(value, cell);
}

void CShiftCTRL::WriteBlocksAt(const CRef& cell)
{
    if (m_pSheet != nullptr) m_pSheet->WriteRangesAt(cell);
}

void CShiftCTRL::WriteAllBlocks()
{
    if (m_pSheet != nullptr) m_pSheet->WriteToFile();
}

// ---- the neighbours --------------------------------------------------------------------------

bool CShiftCTRL::CheckMachineFiles()
{
    return GetMachineDataSite().CheckMachineFiles();
}

bool CShiftCTRL::IsShiftDirEmpty()
{
    CDcs* pDcs = CDcs::GetThisPtr(false);
    // Without the CDcs object the directory counts as empty, which leads OnCreateShiftInfo to
    // create files and not to move them.
    return pDcs == nullptr || pDcs->IsShiftDirEmpty();
}

// Machine 0 stands for all machines in OnCreateShiftInfo. An empty result means that there is no
// usable machine or no current file.
std::string CShiftCTRL::GetFirstMachineXlsFileName()
{
    CDcs* pDcs = CDcs::GetThisPtr(false);
    if (pDcs == nullptr || pDcs->GetMachineCount() == 0) return {};
    auto* pMachine = dynamic_cast<CMachineDataObj*>(pDcs->GetMachineObject(0));
    return pMachine != nullptr ? pMachine->GetFiles().GetCurrentXlsFileName() : std::string();
}

void CShiftCTRL::WriteMachineShiftEndTimes(const COleDateTime& t)
{
    for (const tagShiftMachine& m : GetMachines()) {
        if (m.pMachine == nullptr) continue;
        if (auto* pFiles = dynamic_cast<CMachineFiles*>(&m.pMachine->GetFiles())) pFiles->WriteShiftEndTime(t.m_dt);
    }
}

// Built anew on each call from the machines CDcs holds, skipping objects that are not
// CMachineDataObj. The entries carry plain pointers to those objects, so the list should be used
// at once and not be kept.
std::vector<tagShiftMachine> CShiftCTRL::GetMachines()
{
    std::vector<tagShiftMachine> machines;
    CDcs* pDcs = CDcs::GetThisPtr(false);
    if (pDcs == nullptr) return machines;
    for (std::size_t i = 0; i < pDcs->GetMachineCount(); ++i) {
        auto* p = dynamic_cast<CMachineDataObj*>(pDcs->GetMachineObject(i));
        if (p == nullptr) continue;
        machines.push_back({p->GetTopic(), p->GetTargetTableCell(), p->GetSpeedTableCell(), p->GetSpeedRanges(), p});
    }
    return machines;
}

void CShiftCTRL::RunCopyList(const char* pszCaller, tagInstructionList& list)
{
    if (list.empty()) return;
    if (CProcessData* p = CProcessData::GetThisPtr(false)) p->ProcessInstructionVector(pszCaller, list);
}

void CShiftCTRL::FillSpeedRanges(const tagShiftMachine& machine)
{
    if (machine.pMachine == nullptr) return;
    if (auto* pFiles = dynamic_cast<CMachineFiles*>(&machine.pMachine->GetFiles())) pFiles->FillSpeedRanges();
}

int CShiftCTRL::GetRangeTypeOf(const CRef& cell)
{
    return m_pSheet != nullptr ? m_pSheet->GetRangeType(cell) : XLS_TYPE_NONE;
}

void CShiftCTRL::InvalidateMainWindow()
{
    RepaintDcsMainWindow();
}

// Looks in the directory Shift.1 beside the ini file. Sorting makes the first entry, which
// FindStartupCounter evaluates, independent of the order in which the file system lists the names.
std::vector<std::string> CShiftCTRL::GetShiftDirXlsFiles()
{
    std::vector<std::string> names;
    for (const auto& f : dcs::win::FindFiles(FolderOf(GetIniFileName()) + "Shift.1\\*.xls"))
        if ((f.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    return names;
}

int CShiftCTRL::GetOpIDsCount()
{
    const CIni* pIni = CIni::GetThisPtr(false);
    return pIni != nullptr ? pIni->m_nOpIDs : 0;
}

// ---- factories -------------------------------------------------------------------------------

CGlobalXls::CGlobalXls(const std::string& strFileName, VARIANT* pCellOffsets, LCID lcid)
    : m_Sheet(pCellOffsets, strFileName, static_cast<LONG>(lcid))
{
    // Publishes the address of the member sheet, which stays valid until the destructor withdraws
    // it; the member itself is destroyed only after the destructor's body.
    SetMachineGlobalSheet(&m_Sheet);
}

CGlobalXls::~CGlobalXls()
{
    SetMachineGlobalSheet(nullptr);
}

// Starts from the factories already installed and replaces two of them, so the others keep
// working. Must be called before the global sheet and the shift control are created.
void InstallShiftControlFactories()
{
    tagDcsFactories factories = GetDcsFactories();
    factories.globalSheet = [](const std::string& strFileName, VARIANT* pCellOffsets, LCID lcid) {
        return std::unique_ptr<CDcsGlobalSheet>(std::make_unique<CGlobalXls>(strFileName, pCellOffsets, lcid));
    };
    factories.shiftControl = [] { return std::unique_ptr<CDcsShiftControl>(std::make_unique<CShiftCTRL>()); };
    SetDcsFactories(factories);
}

// ---- the request side ------------------------------------------------------------------------

namespace
{

// Moves a cell name by whole rows and columns: from B1, 7 rows and 1 column lead to column C, row
// 8.
std::string CellBelow(const std::string& strCell, std::uint32_t nRows, std::uint32_t nColumns = 0)
{
    const CRef r(strCell);
    return CRef(r.m_nRow + nRows, r.m_nColumn + nColumns).GetName();
}

void AddPair(tagInstructionList& list, const tagValueLocation& source, const tagValueLocation& target)
{
    tagInstruction in;
    in.Source = source;
    in.nOperation = OP_COPY;
    in.Target = target;
    list.push_back(in);
}

tagValueLocation Constant(const tagZarvoVARIANT& v)
{
    return tagValueLocation(v);
}

// Makes one complete line for the history file, with the current time in front and the line break
// included. Callers send it to the target "end".
std::string HistoryLine(int nCode)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s;T;0;%i\n", GetTimeDateText(COleDateTime::GetCurrentTime()).c_str(), nCode);
    return buf;
}

const tagDataXlsCells& DataXlsCells()
{
    return CIni::GetThisPtr()->m_DataXlsCells;
}

} // namespace

// Supplies values to copy instructions: cells of the global sheet or numbered items of the current
// shift. Returns false for a location of another kind; an empty cell still counts as fetched.
bool CShiftCTRL::FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value)
{
    if (location.nKind == LOC_GLOBAL_XLS) {
        value = GetCellValue(CRef(location.strName));
        return true;
    }
    if (location.nKind != LOC_SHIFT_ITEM) return false;
    const tagShiftInfo& info = m_ShiftInfo;
    switch (location.nNumber) {
    case 0:
    case 1:
    case 2:
        value = tagZarvoVARIANT(info.HeaderText[location.nNumber]);
        return true;
    // Items 3 and 4 are swapped against the array: 4 is the first brand text, 3 the second and 5
    // the third.
    case 3:
        value = tagZarvoVARIANT(info.BrandText[1]);
        return true;
    case 4:
        value = tagZarvoVARIANT(info.BrandText[0]);
        return true;
    case 5:
        value = tagZarvoVARIANT(info.BrandText[2]);
        return true;
    case 6: {
        char buf[32] = "";
        // For index 1 and counter 1 the text is "B2"; an inactive shift gives an empty text.
        if (info.IsActive)
            std::snprintf(buf, sizeof buf, "%c%i", static_cast<char>('A' + info.ShiftIndex), info.ShiftCounter + 1);
        value = tagZarvoVARIANT(std::string(buf));
        return true;
    }
    case 7:
        // Cuts off the time, leaving the date on which the shift began, which for a night shift is
        // the day before midnight.
        value = tagZarvoVARIANT(COleDateTime(std::floor(info.Begin.m_dt)));
        return true;
    case 8:
        value = tagZarvoVARIANT(info.Begin);
        return true;
    case 9:
        value = tagZarvoVARIANT(info.End);
        return true;
    default: {
        CAppError error(25, "", "CShiftCTRL::FetchValue");
        error.AddToList();
        return false;
    }
    }
}

// Linked clients receive the value as it came, while the sheet gets it converted to the type
// declared for the block. Cells outside the declared blocks take it unconverted.
void CShiftCTRL::WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value)
{
    if (location.nKind != LOC_GLOBAL_XLS) return;
    m_LinkItems.PushNewValue(location, value);
    const CRef cell(location.strName);
    tagZarvoVARIANT copy(value);
    const int nType = GetRangeTypeOf(cell);
    if (nType != XLS_TYPE_NONE && copy.nKind != nType) copy.ChangeType(nType);
    SetCellValue(copy, cell);
}

void CShiftCTRL::StopLink(DWORD dwRequestID)
{
    m_LinkItems.RemoveItem(dwRequestID);
    if (CServerRequestList* p = CServerRequestList::GetThisPtr(false)) p->SetRequestHandler(dwRequestID, nullptr);
}

// Sets up a link and delivers its first values. The result is true even after an error, because
// the address was handled here; the error is attached to the request instead.
bool CShiftCTRL::StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode)
{
    CUseServerRequest use(dwRequestID);
    try {
        const int nCycle = m_LinkItems.AddItem(strAddress, dwRequestID);
        m_LinkItems.GetAllData(dwRequestID, use.GetStartData());
        // A single read needs only the start data, so the item is removed again as soon as they
        // have been fetched.
        if (nMode == REQ_MODE_READ) StopLink(dwRequestID);
        if (CServerRequestList* p = CServerRequestList::GetThisPtr(false)) p->SetRequestCycle(dwRequestID, nCycle);
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException("CShiftCTRL::StartLink");
        error.AddToList();
        if (CServerRequestList* p = CServerRequestList::GetThisPtr(false)) p->SetRequestError(dwRequestID, error);
    }
    return true;
}

// Claims addresses whose part after the last underscore begins with "PP"; null leaves the address
// to others.
CProcessRequests* CShiftCTRL::GetRequestHandler(const std::string& strAddress)
{
    const std::size_t pos = strAddress.rfind('_');
    if (pos == std::string::npos) return nullptr;
    return strAddress.compare(pos + 1, 2, "PP") == 0 ? this : nullptr;
}

// Stores a written value until a change word commits it. False means that the address does not
// belong here; errors return true and are attached to the request, as in StartLink.
bool CShiftCTRL::SendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue)
{
    try {
        std::string strName, strRest;
        int nIndex = 0, nCount = 0;
        CProcessData::SplitAddress(strAddress, strName, strRest, nIndex, nCount);
        const std::size_t bang = strAddress.find('!');
        const std::string strMachinePart = strAddress.substr(0, bang);
        const std::size_t us = strMachinePart.rfind('_');
        if (us == std::string::npos || strMachinePart.compare(us + 1, 2, "PP") != 0) return false;
        if (bang == std::string::npos) throw CAppError(16, strAddress.c_str(), "CShiftCTRL::SendData");
        if (m_pSheet == nullptr) throw CAppError(16, strAddress.c_str(), "CShiftCTRL::SendData");
        // A non-empty result is the change word, which starts the commands below. The other values
        // just wait in m_SendItems, so clients have to write their data first and the change word
        // last.
        _variant_t vChange = m_SendItems.AddEntry(*m_pSheet, strAddress.substr(bang + 1), vValue);
        // Values for the spreadsheet-to-PLC copy's blocks go into the sheet at once.
        if (CMachineCopyControl* pCopy = GetMachineDataSite().GetCopyControl())
            pCopy->OnCellWritten(m_SendItems, *m_pSheet);
        if (vChange.vt != VT_EMPTY) {
            _variant_t v4;
            if (FAILED(::VariantChangeType(&v4, &vChange, 0, VT_I4)))
                throw CAppError(38, strAddress.c_str(), "CShiftCTRL::SendData");
            // A failed command is reported where it fails; the writer finds it in its request.
            CAppError failure;
            if (!ProcessChangeCell(v4.lVal, &failure))
                if (CServerRequestList* p = CServerRequestList::GetThisPtr(false))
                    p->SetRequestError(dwRequestID, failure);
        }
    } catch (CAppError& e) {
        e.AddToList();
        if (CServerRequestList* p = CServerRequestList::GetThisPtr(false)) p->SetRequestError(dwRequestID, e);
    }
    return true;
}

// Runs one command for each set bit, in table order: 0x0011 sets the brand first and then the
// shift times. Bits not in the table are ignored. The first CAppError ends the run, leaving later
// commands undone, the change cell as it is and the sheet unsaved.
bool CShiftCTRL::ProcessChangeCell(long lWord, CAppError* pFailure)
{
    if (lWord == 0) return true;
    struct {
        long lBit;
        void (CShiftCTRL::*pfn)();
    } const commands[] = {
        {0x0001, &CShiftCTRL::SetNewBrandInfo},   {0x0002, &CShiftCTRL::SetNewHeaderText},
        {0x0004, &CShiftCTRL::SetOperatorIDs},    {0x0008, &CShiftCTRL::SetNewTartgetProd},
        {0x0010, &CShiftCTRL::SetNewShiftTimes},  {0x0020, &CShiftCTRL::SetActivePassive},
        {0x0040, &CShiftCTRL::SetNewSpeedRanges}, {0x2000, &CShiftCTRL::SetAutoShiftChange},
        {0x4000, &CShiftCTRL::ShiftChangeNow},    {0x8000, &CShiftCTRL::SetTimeAndDate},
    };
    try {
        for (const auto& c : commands)
            if (lWord & c.lBit) (this->*c.pfn)();
    } catch (CAppError& e) {
        e.AddToList();
        if (pFailure != nullptr) *pFailure = e;
        return false;
    }
    // Setting the cell back to 0 through WriteResult also notifies linked clients, which can take
    // it as the sign that the commands are done.
    WriteResult(tagValueLocation(m_Cells.ChangeCell), tagZarvoVARIANT(static_cast<LONG>(0)));
    WriteAllBlocks();
    return true;
}

void CShiftCTRL::Commit(const std::string& strCell, std::uint32_t nRows, std::uint32_t nColumns)
{
    // With 0 rows or columns the unsigned subtraction below would wrap to a huge number. A machine
    // without speed ranges gets here with 0 rows.
    if (nRows == 0 || nColumns == 0) return;
    // The range includes its last cell, hence the subtraction: 7 rows and 3 columns from B2 end at
    // D8.
    const CRef first(strCell);
    Commit(CRefRange(first, CRef(first.m_nRow + nRows - 1, first.m_nColumn + nColumns - 1)));
}

void CShiftCTRL::Commit(const CRefRange& range)
{
    m_SendItems.WriteNewValues(range, tagValueLocation(m_Cells.ChangeCell));
}

// Commits the brand cells and announces the change as events. In an inactive shift it stops after
// the commit, and the new texts enter m_ShiftInfo with the next calculation.
void CShiftCTRL::SetNewBrandInfo()
{
    Commit(m_Cells.BrandInfo, 4, 1);
    if (!m_ShiftInfo.IsActive) return;
    tagZarvoVARIANT first, third;
    // FetchValue takes these from m_ShiftInfo, which has not been recalculated yet, so the before
    // event carries the texts of the brand that is ending.
    FetchValue(tagValueLocation(static_cast<std::int32_t>(4)), first);
    FetchValue(tagValueLocation(static_cast<std::int32_t>(5)), third);
    if (CEventList* pList = CEventList::GetThisPtr(false)) {
        tagEventEntry before(EVT_BEFORE_BRAND_CHANGE);
        before.strText1 = first.sText;
        before.strText2 = third.sText;
        before.strText3 = third.sText;
        pList->AddEvent(before);
        pList->AddEvent(tagEventEntry(EVT_CHANGE_BRAND_INFO));
        pList->AddEvent(tagEventEntry(EVT_BRAND_CHANGE));
    }
    PostProcessEvents();
}

void CShiftCTRL::SetNewHeaderText()
{
    Commit(m_Cells.HeaderInfo, 4, 1);
    // Needed before the list is built: its sources are the shift items 0 to 2, which FetchValue
    // reads from m_ShiftInfo and not from the sheet.
    CalcShiftInfo(m_ShiftInfo);
    if (!m_ShiftInfo.IsActive) return;
    const tagDataXlsCells& cells = DataXlsCells();
    const std::string& strCompany = CIni::GetThisPtr()->m_VisiVarNames.CompanyName;
    tagInstructionList list;
    for (const tagShiftMachine& m : GetMachines()) {
        for (std::int32_t h = 0; h < 3; ++h) {
            const std::string cell = CellBelow(cells.Header, static_cast<std::uint32_t>(h));
            AddPair(list, tagValueLocation(h), tagValueLocation(LOC_DATA_XLS, m.strTopic, 0, cell));
            AddPair(list, tagValueLocation(h), tagValueLocation(LOC_HISTORY, m.strTopic, 0, cell));
            AddPair(list, tagValueLocation(h), tagValueLocation(LOC_TREND, m.strTopic, 0, cell));
        }
        if (GetMachineDataSite().IsVisiConnected())
            AddPair(list, Constant(tagZarvoVARIANT(m_ShiftInfo.HeaderText[0])),
                    tagValueLocation(m.strTopic, strCompany, 0));
    }
    RunCopyList("CShiftCTRL::SetNewHeaderText", list);
}

// The IDs are committed in each case but copied to the machines' data sheets only during an active
// shift. The sources are cells of the global sheet, so no recalculation is needed first.
void CShiftCTRL::SetOperatorIDs()
{
    const int nOps = std::max(0, GetOpIDsCount());
    Commit(m_Cells.OpIDs, static_cast<std::uint32_t>(nOps) + 1, 1);
    if (!m_ShiftInfo.IsActive) return;
    const tagDataXlsCells& cells = DataXlsCells();
    tagInstructionList list;
    for (const tagShiftMachine& m : GetMachines())
        for (int i = 0; i < nOps; ++i)
            AddPair(
                list, tagValueLocation(CellBelow(m_Cells.OpIDs, static_cast<std::uint32_t>(i))),
                tagValueLocation(LOC_DATA_XLS, m.strTopic, 0, CellBelow(cells.OpID, static_cast<std::uint32_t>(i))));
    RunCopyList("CShiftCTRL::SetOperatorIDs", list);
}

void CShiftCTRL::SetNewTartgetProd()
{
    const tagDataXlsCells& cells = DataXlsCells();
    tagInstructionList list;
    for (const tagShiftMachine& m : GetMachines()) {
        Commit(m.strTargetCell, 7, static_cast<std::uint32_t>(m_nShiftsPerDay));
        // The machine's target table has one row per weekday and one column per shift; on Monday
        // in shift B the source lies one row below and one column right of its first cell.
        if (m_ShiftInfo.IsActive)
            AddPair(list,
                    tagValueLocation(CellBelow(m.strTargetCell, static_cast<std::uint32_t>(m_ShiftInfo.DayOfWeek),
                                               static_cast<std::uint32_t>(m_ShiftInfo.ShiftIndex))),
                    tagValueLocation(LOC_DATA_XLS, m.strTopic, 0, cells.Target));
    }
    RunCopyList("CShiftCTRL::SetNewTartgetProd", list);
}

// Applies changed begin times to the running shift. If the new plan still yields the same weekday
// and column, only its limits change; otherwise the shift ends now. With shift B from 14:00 to
// 22:00 at 21:00, moving the next begin to 23:00 extends B, while moving it to 20:00 starts a
// shift change.
void CShiftCTRL::SetNewShiftTimes()
{
    Commit(m_Cells.ShiftTimes, 7, static_cast<std::uint32_t>(m_nShiftsPerDay));
    if (!m_ShiftInfo.IsAutoShiftChange) return;
    // The trial runs on a copy, because m_ShiftInfo must keep describing the ending shift until
    // the queued events have run.
    tagShiftInfo k = m_ShiftInfo;
    const tagShiftSearch search = CalcShiftInfoEx(k);
    const bool bSameShift = k.DayOfWeek == m_ShiftInfo.DayOfWeek && k.ShiftIndex == m_ShiftInfo.ShiftIndex;
    COleDateTime t = COleDateTime::GetCurrentTime();
    if (bSameShift) {
        t = k.End;
        // A trial calculation does not update the members OnTimer uses nor the shared copy, so
        // this is done by hand once the result is accepted.
        m_ShiftInfo = k;
        m_Search = search;
        m_tCalculated = COleDateTime::GetCurrentTime();
        StoreShiftInfo(m_ShiftInfo, m_Search);
    }
    if (m_ShiftInfo.IsActive) {
        const tagDataXlsCells& cells = DataXlsCells();
        const std::string strEndCell = CellBelow(cells.Header, 7, 1);
        const std::string strChanged = CIni::GetThisPtr()->GetServerText("@dcs.40");
        const std::string strLine = HistoryLine(-20);
        tagInstructionList list;
        // The data sheet receives the end as a date value, the history as formatted text.
        for (const tagShiftMachine& m : GetMachines()) {
            AddPair(list, Constant(tagZarvoVARIANT(t)), tagValueLocation(LOC_DATA_XLS, m.strTopic, 0, strEndCell));
            AddPair(list, Constant(tagZarvoVARIANT(GetTimeText(t))),
                    tagValueLocation(LOC_HISTORY, m.strTopic, 0, strEndCell));
            AddPair(list, Constant(tagZarvoVARIANT(strChanged)),
                    tagValueLocation(LOC_DATA_XLS, m.strTopic, 0, cells.ShiftTimesChanged));
            AddPair(list, Constant(tagZarvoVARIANT(strLine)), tagValueLocation(LOC_HISTORY, m.strTopic, 0, "end"));
        }
        RunCopyList("CShiftCTRL::SetNewShiftTimes", list);
    }
    if (!bSameShift) {
        m_bShiftChangePending = true;
        if (CEventList* pList = CEventList::GetThisPtr(false)) {
            pList->AddEvent(tagEventEntry(EVT_BEFORE_SHIFT_END));
            pList->AddEvent(tagEventEntry(EVT_SHIFT_END));
            pList->AddEvent(tagEventEntry(EVT_CREATE_SHIFT_INFO));
        }
        PostProcessEvents();
    }
}

// Notes the change in the history but does not recalculate, so the running shift keeps its state
// until the next CalcShiftInfo.
void CShiftCTRL::SetActivePassive()
{
    Commit(m_Cells.ShiftActivePassive, 7, static_cast<std::uint32_t>(m_nShiftsPerDay));
    if (!m_ShiftInfo.IsActive) return;
    const std::string strLine = HistoryLine(-30);
    tagInstructionList list;
    for (const tagShiftMachine& m : GetMachines())
        AddPair(list, Constant(tagZarvoVARIANT(strLine)), tagValueLocation(LOC_HISTORY, m.strTopic, 0, "end"));
    RunCopyList("CShiftCTRL::SetActivePassive", list);
}

void CShiftCTRL::SetNewSpeedRanges()
{
    for (const tagShiftMachine& m : GetMachines()) {
        Commit(m.strSpeedCell, static_cast<std::uint32_t>(std::max(0, m.nSpeedRanges)), 1);
        // Runs after the commit, so the machine's files are filled from the new values.
        FillSpeedRanges(m);
    }
}

void CShiftCTRL::SetAutoShiftChange()
{
    Commit(CRefRange(m_Cells.AutoShiftChange));
    // Recalculated first, because the end depends on the mode: switching off gives the far-off end
    // and a begin of now, switching on gives the planned limits.
    CalcShiftInfo(m_ShiftInfo);
    WriteShiftEndTimes(m_ShiftInfo.End);
}

// Ends the shift on demand, in either mode. The end time is written into the files before the
// events are queued, since these may move the files away.
void CShiftCTRL::ShiftChangeNow()
{
    WriteShiftEndTimes(COleDateTime::GetCurrentTime());
    Queue(EVT_BEFORE_SHIFT_END);
    Queue(EVT_SHIFT_END);
    // The 1 marks the change as manual, which makes OnCreateShiftInfo raise the counter and take
    // the current time as begin.
    Queue(EVT_CREATE_SHIFT_INFO, 1);
    PostProcessEvents();
}

// Sets the computer's clock through events, so that the old shift can be closed under the old
// time. The cell may hold a full date or only a time of day.
void CShiftCTRL::SetTimeAndDate()
{
    Commit(m_Cells.SysTime, 1, 1);
    tagZarvoVARIANT v;
    FetchValue(tagValueLocation(m_Cells.SysTime), v);
    double t = 0.0;
    if (v.nKind != ZV_EMPTY && SUCCEEDED(v.ChangeType(ZV_DATE))) t = v.dblVal;
    // Covers an empty or unconvertible cell and 0; written in this form it also rejects NaN, for
    // which any comparison is false.
    if (!(t > 0.0)) throw CAppError(24, "", "CShiftCTRL::SetTimeAndDate");
    const COleDateTime tNow = COleDateTime::GetCurrentTime();
    // A value below 1 has no date and gets today's: 0.5 on day 45000 becomes 45000.5, noon of that
    // day.
    if (t < 1.0) t += std::floor(tNow.m_dt);
    const COleDateTime tNew(t);
    CEventList* pList = CEventList::GetThisPtr(false);
    auto clockEvent = [&](std::int32_t nType) {
        tagEventEntry e(nType);
        e.dtOldSysTime = tNow.m_dt;
        e.dtNewSysTime = t;
        if (pList != nullptr) pList->AddEvent(e);
    };
    clockEvent(EVT_WRITE_SYS_TIME_CHANGED);
    // The new time lies outside the running shift, so a change is due at once. The mode is not
    // checked: without automatic change, a time before Begin leads here as well.
    if (!m_bShiftChangePending && (AtOrAfter(tNew, m_ShiftInfo.End) || Before(tNew, m_ShiftInfo.Begin))) {
        m_bShiftChangePending = true;
        if (pList != nullptr) {
            pList->AddEvent(tagEventEntry(EVT_BEFORE_SHIFT_END));
            pList->AddEvent(tagEventEntry(EVT_SHIFT_END));
        }
        // Must stand between the end of the old shift and EVT_CREATE_SHIFT_INFO: the old shift
        // closes before the clock moves, and the new one is calculated from the new time.
        clockEvent(EVT_CHANGE_SYS_TIME);
        if (pList != nullptr) pList->AddEvent(tagEventEntry(EVT_CREATE_SHIFT_INFO));
    } else {
        // The shift stays the same, or a change is already queued, so only the clock is set.
        clockEvent(EVT_CHANGE_SYS_TIME);
    }
    PostProcessEvents();
}
