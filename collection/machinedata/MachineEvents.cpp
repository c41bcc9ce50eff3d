// CMachineDataObj::ProcessEvent: the machine's own share of each event (PLC-ready state,
// periodic save, program-start decision, file work around shift changes, version check, clock
// changes), then the hand-over to each data object in list order.
#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "collection/machinedata/MachineDataObj.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{

constexpr const char* FN_PROCESS_EVENT = "CMachineDataObj::ProcessEvent";

const char* EventName(std::int32_t nKind)
{
    const char* psz = GetEventTypeName(nKind);
    return psz != nullptr ? psz : "";
}

bool IsStopped()
{
    return CBasicError::GetModuleInfo().nProgState == PROGSTATE_STOPPED;
}

void SetStateOfOwner(CProcessRequests* pHandler, bool bResume)
{
    if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false)) pList->SetStateOfOwner(pHandler, bResume);
}

} // namespace

void CMachineDataObj::ReportCurrentException() noexcept
{
    try {
        // Every failure is reported under this operation's name with the context as extended
        // message (an error's own extended message follows it).
        const std::string strContext = CurrentContext();
        CBasicError error = CBasicError::FromCurrentException(FN_PROCESS_EVENT, strContext.c_str());
        _ERROR_INFO& info = error.GetErrorInfo();
        info.strFunction = FN_PROCESS_EVENT;
        if (info.strExtMsg != strContext) info.strExtMsg = CBasicError::Concat(strContext, " - ", info.strExtMsg);
        error.AddToList();
    } catch (...) {
    }
}

std::string CMachineDataObj::CurrentContext() const
{
    // Formed only when an error is reported: the event's name, and the data object's class
    // name while one handles it.
    char szContext[160];
    if (m_pContextObj != nullptr)
        std::snprintf(szContext, sizeof szContext, "Object: %s, Event: '%s'", m_pContextObj->GetName().c_str(),
                      EventName(m_nContextEvent));
    else
        std::snprintf(szContext, sizeof szContext, "Event: '%s')", EventName(m_nContextEvent));
    return szContext;
}

template <class F> void CMachineDataObj::Guarded(F&& step)
{
    try {
        step();
    } catch (...) {
        ReportCurrentException();
    }
}

void CMachineDataObj::ProcessEvent(const tagEventEntry& entry)
{
    // 1. The context: "Event: '%s')" for the machine share.
    m_nContextEvent = entry.nEventType;
    m_pContextObj = nullptr;
    // 2.
    if (IsStopped()) return;
    Guarded([&] { EvalEvent(entry); });
    // A change of a variable this machine has not checked in concerns none of its data
    // objects: each one's change handler looks its variable up here first and stops at a miss.
    // With many machines this keeps a change from running through every object of the plant.
    if (entry.nEventType == EVT_VISI && FindVar(entry.bIsManualShiftChange) == -1) return;
    for (std::size_t i = 0; i < m_DataObjs.size(); ++i) {
        if (IsStopped()) break;
        // The context "Object: %s, Event: '%s'".
        CBasicDataObj* pObj = m_DataObjs[i].get();
        m_pContextObj = pObj;
        Guarded([&] { pObj->ProcessEvent(&entry); });
    }
    m_pContextObj = nullptr;
}

void CMachineDataObj::EvalEvent(const tagEventEntry& entry)
{
    const char* pszTopic = m_strTopic.c_str();
    [[maybe_unused]] CMachineDataSite& site = GetMachineDataSite();
    switch (entry.nEventType) {
    case EVT_VISI:
        OnVisiValue(entry);
        break;
    case EVT_TIMER:
        OnTimerEvent(entry);
        break;
    case EVT_PROG_START:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_PROG_START \r\n", pszTopic);
        OnProgStartEvent(entry);
        break;
#if !defined(DCS_INPROC_EVENT_KINDS)
    case EVT_VISI_START:
        CheckInPlcReadyVar();
        break;
    case EVT_VISI_STOP:
        m_bPlcReadyVarCheckedIn = false;
        if (CMachineCopyControl* pCopy = site.GetCopyControl()) pCopy->ResetVisiVars();
        break;
#endif
    case EVT_BEFORE_SHIFT_END:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_BEFORE_SHIFT_END\r\n", pszTopic);
        break;
    case EVT_SHIFT_END:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_SHIFT_END\r\n", pszTopic);
        break;
    case EVT_SHUT_DOWN:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_SHUT_DOWN\r\n", pszTopic);
        break;
    case EVT_FINISH_OLD_SHIFT_FILES:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_FINISH_OLD_SHIFT_FILES\r\n", pszTopic);
        break;
    case EVT_CREATE_SHIFT_INFO:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_CREATE_SHIFT_INFO\r\n", pszTopic);
        break;
    case EVT_BEFORE_FILE_MOVE:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_BEFORE_FILE_MOVE\r\n", pszTopic);
        SetStateOfOwner(this, false);
        m_spFiles->WriteCurrentFiles();
        m_spFiles->DestroyShiftFileSets();
        break;
    case EVT_FILE_MOVE:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_FILE_MOVE\r\n", pszTopic);
        break;
    case EVT_AFTER_FILE_MOVE:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_AFTER_FILE_MOVE\r\n", pszTopic);
        m_spFiles->RebuildAfterFileMove();
        break;
    case EVT_UPDATE_EXISTING_FILES:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_UPDATE_EXISTING_FILES\r\n", pszTopic);
        break;
    case EVT_CREATE_NEW_SHIFT_FILES:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_CREATE_NEW_SHIFT_FILES\r\n", pszTopic);
        m_spFiles->CreateNewShiftFiles();
        break;
    case EVT_SHIFT_START:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_SHIFT_START\r\n", pszTopic);
        CheckVersion();
        SetStateOfOwner(this, true);
        break;
    case EVT_BEFORE_BRAND_CHANGE:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_BEFORE_BRAND_CHANGE\r\n", pszTopic);
        break;
    case EVT_CHANGE_BRAND_INFO:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_CHANGE_BRAND_INFO\r\n", pszTopic);
        break;
    case EVT_BRAND_CHANGE:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_BRAND_CHANGE\r\n", pszTopic);
        break;
    case EVT_PLC_READY_CHANGED:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_PLC_READY_CHANGED\r\n", pszTopic);
        break;
    case EVT_WRITE_SYS_TIME_CHANGED:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_WRITE_SYS_TIME_CHANGED\r\n", pszTopic);
        m_spFiles->WriteSystemTimeChanged(entry);
        break;
    case EVT_CHANGE_SYS_TIME:
        CoreTrace("%s - CMachineDataObj::EvalEvent EVT_CHANGE_SYS_TIME\r\n", pszTopic);
        if (static_cast<DATE>(m_tPlcReady) != DCS_NO_TIME)
            m_tPlcReady += COleDateTimeSpan(entry.dtNewSysTime - entry.dtOldSysTime);
        break;
    default:
        break;
    }
}

void CMachineDataObj::OnVisiValue(const tagEventEntry& entry)
{
    // Case-sensitive, as the kernel's names are.
    if (!tagVisiVarEntry::NameOf(m_strPlcReadyVar, entry.VisiVar.szName)) return;
    tagZarvoVARIANT v(entry.VisiVar.vValue);
    const LONG lValue = SUCCEEDED(v.ChangeType(ZV_LONG)) ? v.lVal : 0;
    if (lValue == 0) {
        m_tPlcReady = COleDateTime(DCS_NO_TIME);
        PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
    } else if (static_cast<DATE>(m_tPlcReady) == DCS_NO_TIME) {
        m_tPlcReady = entry.VisiVar.tTime;
        PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
        GetMachineDataSite().RefreshVars(*this);
    }
}

void CMachineDataObj::OnTimerEvent(const tagEventEntry& entry)
{
    CMachineDataSite& site = GetMachineDataSite();
    if (m_spFiles->AreNewShiftFilesPending()) {
        try {
            if (m_spFiles->RetryNewShiftFiles()) OnNewShiftFilesLate(entry);
        } catch (...) {
            ReportCurrentException();
        }
    }
    // The copy hook has a catch chain of its own: the save test follows in any case.
    try {
        if (IsPlcReady()) {
            if (CMachineCopyControl* pCopy = site.GetCopyControl()) pCopy->OnMachineTimer(*this, entry);
        }
    } catch (...) {
        ReportCurrentException();
    }
    const double dSeconds = std::fabs(static_cast<double>(entry.tEventTime - m_tLastSave)) * 86400.0;
    const unsigned nSaveInterval = static_cast<unsigned>(CIni::GetThisPtr()->m_nSaveInterval);
    // Whole milliseconds, so that a span of exactly the interval does not count as above it.
    if (std::llround(dSeconds * 1000.0) > static_cast<long long>(nSaveInterval) * 1000) {
        const auto tStart = std::chrono::steady_clock::now();
        m_spFiles->WriteCurrentFiles();
        if (IsCoreTimingOn()) CoreTimingRecord("save", tStart, m_nMachineIdx);
        m_tLastSave = entry.tEventTime;
        // (no headers while the shift's files wait for space: they come with the files)
        if (!m_spFiles->AreHeadersFilled() && site.IsVisiConnected() && !m_spFiles->AreNewShiftFilesPending())
            m_spFiles->FillHeaders();
    }
}

void CMachineDataObj::OnNewShiftFilesLate(const tagEventEntry& entry)
{
    // What the shift start did without files: the version cell, and each data object's share
    // of the new files (without resetting what it has counted since).
    const std::int32_t nEvent = m_nContextEvent;
    Guarded([&] { CheckVersion(); });
    for (std::size_t i = 0; i < m_DataObjs.size(); ++i) {
        CBasicDataObj* pObj = m_DataObjs[i].get();
        m_pContextObj = pObj;
        m_nContextEvent = EVT_CREATE_NEW_SHIFT_FILES;
        Guarded([&] { pObj->OnNewShiftFilesLate(&entry); });
    }
    m_pContextObj = nullptr;
    m_nContextEvent = nEvent;
}

void CMachineDataObj::OnProgStartEvent(const tagEventEntry& entry)
{
    CMachineDataSite& site = GetMachineDataSite();
    // 1.
    const bool bFilesComplete = site.CheckMachineFiles();
    std::string strXlsFile;
    if (m_spFiles->HasShiftFileSets() && bFilesComplete) {
        strXlsFile = m_spFiles->GetCurrentXlsFileName();
        m_spFiles->ReadOwnRanges();
    }
    // 2.
    m_tPlcReady = IsPlcReady() ? entry.tEventTime : COleDateTime(DCS_NO_TIME);
    // 3.
    if (m_nMachineIdx != 0) return;
    // 4.
    PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
    CMachineShiftControl* pShift = site.GetShiftControl();
    if (!bFilesComplete) {
        // 5.
        PushEvent(tagEventEntry(EVT_CREATE_SHIFT_INFO));
    } else if (pShift != nullptr && pShift->IsCurrentShiftFile(strXlsFile)) {
        // 6.
        PushEvent(tagEventEntry(EVT_UPDATE_EXISTING_FILES));
        PushEvent(tagEventEntry(EVT_SHIFT_START));
    } else if (pShift != nullptr && pShift->IsAutoShiftChange()) {
        // 7.
        PushEvent(tagEventEntry(EVT_FINISH_OLD_SHIFT_FILES));
        PushEvent(tagEventEntry(EVT_CREATE_SHIFT_INFO));
    } else {
        // 8.
        PushEvent(tagEventEntry(EVT_UPDATE_EXISTING_FILES));
        PushEvent(tagEventEntry(EVT_SHIFT_START));
    }
    // 9.
    PostProcessEvents();
}

void CMachineDataObj::CheckInPlcReadyVar()
{
    if (m_bPlcReadyVarCheckedIn) return;
    CMachineDataSite& site = GetMachineDataSite();
    const HRESULT hr = site.CheckInVars(*this, m_strPlcReadyVar, 0, 2, 9);
    if (hr >= 0) m_bPlcReadyVarCheckedIn = true;
    if (CMachineCopyControl* pCopy = site.GetCopyControl()) pCopy->CheckInVars(*this);
}

void CMachineDataObj::CheckVersion()
{
    // 1.
    const std::string& strCell = CIni::GetThisPtr()->m_DataXlsCells.DCSVersion;
    const tagValueLocation cell(LOC_DATA_XLS, m_strTopic, 0, strCell);
    tagZarvoVARIANT vCell;
    DispatchFetch(cell, vCell);
    const std::string strCellText = vCell.GetAsString();
    // 2.
    const std::string strVersion = GetMachineDataSite().GetProgramVersionText();
    // 3.
    CoreTrace("%s -- Version: '%s' (release)\r\n", m_strTopic.c_str(), strCellText.c_str());
    // 4.
    if (strCellText != strVersion) {
        m_spFiles->WriteDCSInfos();
        tagInstructionList list;
        list.emplace_back(tagValueLocation(tagZarvoVARIANT(strVersion)), OP_COPY, cell);
        CProcessData::GetThisPtr()->ProcessInstructionVector(FN_PROCESS_EVENT, list);
    }
}
