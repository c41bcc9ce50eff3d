/*
 * Turns the machine's status and speed variables into one batch of sheet and history instructions
 * per timer event. EvalSpeed fetches the values, derives the held maximum and the speed range, and
 * hands the batch to CProcessData in a single call at its end. The samples, the last time and the
 * last range carry over from one tick to the next, and OnShiftStart resets them, so it has to run
 * before the first tick of a shift. The range labels are built separately, when new shift files
 * are created.
 */
#include "collection/machinedata/SpeedDataObj.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "collection/machinedata/StatusDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "platform/base/Format.h"

#include <algorithm>

namespace
{

constexpr const char* FN_EVAL = "CSpeedDataObj::EvalSpeed";

CIni& Ini()
{
    return *CIni::GetThisPtr();
}

} // namespace

CSpeedDataObj::CSpeedDataObj(CMachineDataObj* pMObj) : CBasicDataObj(pMObj, "CSpeedDataObj")
{
    m_dwFlags |= enumProgStart;
}

CSpeedDataObj::~CSpeedDataObj() = default;

void CSpeedDataObj::Init()
{
    SharedInit();
}

void CSpeedDataObj::PrepareSheet(CXlsSheet* pSheet)
{
    const tagDataXlsCells& c = Ini().m_DataXlsCells;
    const int nRanges = m_pMObj->GetSpeedRanges();
    // The second block is the label column directly left of the range times, the same cells
    // FillSpeedRanges writes. SpeedRange therefore can't lie in the first column of the sheet.
    pSheet->Init({{c.SpeedRange, XLS_TYPE_DATE, nRanges, 1},
                  {OffsetCell(c.SpeedRange, 0, -1), XLS_TYPE_TEXT, nRanges, 1},
                  {c.MaxSpeed, XLS_TYPE_LONG, 1, 1},
                  {c.CurSpeed, XLS_TYPE_LONG, 1, 1}});
}

void CSpeedDataObj::OnVisiStart(const tagEventEntry*)
{
    CMachineDataSite& site = GetMachineDataSite();
    // Once the variables are checked in, a further start event does nothing. The flag is set only
    // after CheckInVars succeeded, because StopOnCheckInFailure leaves by an exception.
    if (!site.IsVisiConnected() || (m_dwFlags & enumVisiVarsCheckedIn) != 0) return;
    const HRESULT hr = site.CheckInVars(*m_pMObj, Ini().m_VisiVarNames.CurSpeed, 0, 1, 9);
    if (hr < 0) StopOnCheckInFailure(hr, "CSpeedDataObj::OnVisiStart");
    m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
}

void CSpeedDataObj::OnVisiStop(const tagEventEntry* pEntry)
{
    SharedOnVisiStop(pEntry);
}

void CSpeedDataObj::OnUpdateExistingFiles(const tagEventEntry* pEntry)
{
    SharedOnUpdateExistingFiles(pEntry);
}

void CSpeedDataObj::OnCreateNewShiftFiles(const tagEventEntry*)
{
    // The labels are written only when the new sheet could be prepared; existing sheets are not
    // relabelled here.
    if (PrepareCurrentSheet(true)) FillSpeedRanges();
}

void CSpeedDataObj::OnShiftStart(const tagEventEntry* pEntry)
{
    // Zeros count as samples, so the held maximum can't rise until WINDOW ticks with a speed have
    // replaced them all.
    m_Samples.fill(0);
    m_nNewest = 0;
    m_LastTime = pEntry->tEventTime;
    m_dwFlags &= ~static_cast<DWORD>(enumFirstCycle | enumProgStart);
    // The same value EvalSpeed uses for no speed. A shift that begins with a standing machine
    // therefore gets no "S" line until the machine runs.
    m_nLastRange = -1;
}

void CSpeedDataObj::OnTimer(const tagEventEntry* pEntry)
{
    EvalSpeed(pEntry);
}

void CSpeedDataObj::EvalSpeed(const tagEventEntry* pEntry)
{
    const CIni& ini = Ini();
    const tagDataXlsCells& cells = ini.m_DataXlsCells;
    const std::string& strTopic = m_pMObj->GetTopic();
    const auto cell = [&](const std::string& strCell) { return tagValueLocation(LOC_DATA_XLS, strTopic, 0, strCell); };
    // Instructions are only collected here and processed at the end. If a limit can't be read, the
    // exception leaves before that: no cell is written and m_LastTime stays, so the next good tick
    // books the skipped time too. The sample of the failed tick is already in the window.
    tagInstructionList list;

    // 1.
    long m = 0;
    tagZarvoVARIANT vMax;
    if (DispatchFetch(cell(cells.MaxSpeed), vMax) && !GetLongValue(vMax, m)) m = 0;

    // 2. Error values and odd values count as not running.
    long lStatus = ini.m_nPlcNotReady;
    // Both flags are needed before the status variable is read. Otherwise lStatus keeps
    // m_nPlcNotReady and the speed counts as 0 unless that equals m_nRUN.
    if ((m_dwFlags & (enumPLC_Ready | enumVisiVarsCheckedIn)) == (enumPLC_Ready | enumVisiVarsCheckedIn)) {
        tagZarvoVARIANT vStatus;
        m_pMObj->GetVisiValue(&vStatus, ini.m_VisiVarNames.Status, 0);
        if (!GetLongValue(vStatus, lStatus)) lStatus = ini.m_nPlcNotReady;
    }
    long v = 0;
    if (lStatus == ini.m_nRUN) {
        tagZarvoVARIANT vSpeed;
        if (DispatchFetch(tagValueLocation(strTopic, ini.m_VisiVarNames.CurSpeed, 0), vSpeed) &&
            !GetLongValue(vSpeed, v)) {
            // An error value is not reported again here; only an empty or non-numeric speed adds
            // an entry to the error list.
            if (vSpeed.nKind != ZV_ERROR) CAppError(10, ini.m_VisiVarNames.CurSpeed.c_str(), FN_EVAL).AddToList();
            v = 0;
        }
    }
    // 3.
    list.emplace_back(tagValueLocation(tagZarvoVARIANT(static_cast<LONG>(v))), OP_COPY, cell(cells.CurSpeed));

    // 4. The maximum rises only to what every sample of the window exceeds.
    m_Samples[static_cast<std::size_t>(m_nNewest)] = static_cast<std::int32_t>(v);
    // The index wraps, so the next sample overwrites the oldest one.
    m_nNewest = (m_nNewest + 1) % WINDOW;
    if (v > m) {
        // The new sample is already in the window when the search runs. With a maximum of 100 and
        // 60 samples between 110 and 130, the maximum becomes 110; a single 0 from a stop among
        // them keeps it at 100.
        std::int32_t nSmallest = WINDOW_SEARCH_START;
        for (const std::int32_t s : m_Samples)
            nSmallest = std::min(nSmallest, s);
        m = std::max<long>(m, nSmallest);
    }
    list.emplace_back(tagValueLocation(tagZarvoVARIANT(static_cast<LONG>(m))), OP_COPY, cell(cells.MaxSpeed));

    // 5.
    const COleDateTime t = pEntry->tEventTime;
    // k is the zero-based row in the range block, and -1 means no speed, for which no range time
    // is booked.
    std::int32_t k = -1;
    if (v > 0) {
        k = 0;
        // The last range has no upper limit, so the table holds one limit fewer than there are
        // ranges. With one range no limit is read and k stays 0.
        const int nLimits = m_pMObj->GetSpeedRanges() - 1;
        const std::string& strTable = m_pMObj->GetSpeedTableCell();
        for (int j = 0; j < nLimits; ++j) {
            const tagValueLocation limit(OffsetCell(strTable, j, 0));
            tagZarvoVARIANT vLimit;
            long lLimit = 0;
            if (!DispatchFetch(limit, vLimit) || !GetLongValue(vLimit, lLimit))
                throw CAppError(10, limit.GetLocationString().c_str(), FN_EVAL);
            // A limit belongs to the range below it. With limits 100 and 200, speed 100 gives k =
            // 0, speed 150 gives k = 1 and speed 250 passes both limits and gives k = 2.
            if (lLimit >= v) break;
            ++k;
        }
        // A clock that went back books nothing.
        const double dSpan = std::max(0.0, static_cast<DATE>(t) - static_cast<DATE>(m_LastTime));
        list.emplace_back(tagValueLocation(tagZarvoVARIANT(COleDateTimeSpan(dSpan))), OP_ADD,
                          cell(OffsetCell(cells.SpeedRange, k, 0)));
    }
    // 6.
    m_LastTime = t;
    // 7.
    if (ini.m_bSpeedInHistory && k != m_nLastRange) {
        // The line carries k + 1, so 0 stands for no speed and 1 for the first range.
        list.emplace_back(tagValueLocation(tagZarvoVARIANT(
                              dcs::base::Format("%s;S;%i; ; ;", GetTimeDateText(t).c_str(), static_cast<int>(k + 1)))),
                          OP_COPY, tagValueLocation(LOC_HISTORY, strTopic, 0, "end"));
        m_nLastRange = k;
    }
    CProcessData::GetThisPtr()->ProcessInstructionVector(FN_EVAL, list);
}

void CSpeedDataObj::FillSpeedRanges()
{
    const std::string& strRange = Ini().m_DataXlsCells.SpeedRange;
    const std::string& strTable = m_pMObj->GetSpeedTableCell();
    const int nRanges = m_pMObj->GetSpeedRanges();
    tagInstructionList list;
    long lPrevious = 0;
    for (int k = 1; k <= nRanges; ++k) {
        std::string strLabel;
        // Each label starts one above the previous limit, which matches the comparison in
        // EvalSpeed: limits 100 and 200 give 1 - 100, 101 - 200 and an open 201. As there, an
        // unreadable limit throws before any label is written.
        if (k < nRanges) {
            const tagValueLocation limit(OffsetCell(strTable, k - 1, 0));
            tagZarvoVARIANT vLimit;
            long lLimit = 0;
            if (!DispatchFetch(limit, vLimit) || !GetLongValue(vLimit, lLimit))
                throw CAppError(10, limit.GetLocationString().c_str(), "CSpeedDataObj::FillSpeedRanges");
            strLabel = dcs::base::Format("        %3li - %3li", lPrevious + 1, lLimit);
            lPrevious = lLimit;
        } else {
            strLabel = dcs::base::Format("         %3li -    ", lPrevious + 1);
        }
        list.emplace_back(tagValueLocation(tagZarvoVARIANT(strLabel)), OP_COPY,
                          tagValueLocation(LOC_DATA_XLS, m_pMObj->GetTopic(), 0, OffsetCell(strRange, k - 1, -1)));
    }
    CProcessData::GetThisPtr()->ProcessInstructionVector("CSpeedDataObj::FillSpeedRanges", list);
}

void InstallSpeedDataObjFactory()
{
    SetDataObjFactory(DATAOBJ_SPEED, [](CMachineDataObj& machine) -> std::unique_ptr<CBasicDataObj> {
        return std::make_unique<CSpeedDataObj>(&machine);
    });
}
