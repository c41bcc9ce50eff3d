/*
 * Builds a machine object from its ini section, makes and initialises its data objects, and tears
 * them down in a fixed order. Init reads the configuration first, because the creation conditions
 * and the sizes of the global spreadsheet's tables depend on it; then it builds the shift-file
 * sets and walks the creation table. A kind gets an object when its condition holds and a factory
 * is registered in the process-wide, lock-guarded factory array. Fetches, results and links are
 * passed on to the file work, which lives from the constructor to the destructor.
 */
#include "collection/machinedata/MachineDataObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/XlsSheet.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace
{

// In characters; ReadIni reports a longer Topic as error 46 and goes on with its first 19.
constexpr std::size_t MAX_TOPIC_LEN = 19;

bool Always(const CMachineDataObj&)
{
    return true;
}
bool NoTestClient(const CMachineDataObj&)
{
    return CIni::GetThisPtr()->m_nTestClient == 0;
}
bool SpecialCounter(const CMachineDataObj&)
{
    return CIni::GetThisPtr()->m_bProcessSpecialCounter;
}
bool ServiceCounter(const CMachineDataObj&)
{
    return CIni::GetThisPtr()->m_bProcessServiceIntervalCounter;
}
// Reads the configured trend count, so it gives the right answer only after ReadIni; before that
// the count is 0.
bool TrendsWithoutTestClient(const CMachineDataObj& machine)
{
    return machine.GetTrends() != 0 && NoTestClient(machine);
}

// The order matters: objects are made, initialised, given events and deleted in the order of these
// lines.
constexpr tagDataObjCreation g_CreationTable[] = {
    {DATAOBJ_STATUS, "CStatusDataObj", &Always},
    {DATAOBJ_PROD, "CProdDataObj", &Always},
    {DATAOBJ_WARNING, "CWarningDataObj", &Always},
    {DATAOBJ_SPEED, "CSpeedDataObj", &Always},
    {DATAOBJ_REJECT, "CRejectDataObj", &Always},
    {DATAOBJ_PRESET, "CPresetDataObj", &NoTestClient},
    {DATAOBJ_COPY, "CCopyDcsDataObj", &NoTestClient},
    {DATAOBJ_COUNTER, "CCounterObj", &SpecialCounter},
    {DATAOBJ_SERVICE_COUNTER, "CServiceCounterObj", &ServiceCounter},
    {DATAOBJ_TREND, "CTrendDataObj", &TrendsWithoutTestClient},
};

// A function-local static is built on first use, so factories can also be registered while other
// static objects are still being constructed.
std::mutex& FactoryLock()
{
    static std::mutex lock;
    return lock;
}

// Indexed by kind; an empty function marks a kind without factory. Callers hold FactoryLock while
// they touch the array.
std::array<PFN_DATA_OBJ_FACTORY, DATAOBJ_KIND_COUNT>& Factories()
{
    static std::array<PFN_DATA_OBJ_FACTORY, DATAOBJ_KIND_COUNT> factories;
    return factories;
}

// Returns a copy, so the lock is released before the factory runs and a factory may itself use the
// registration functions.
PFN_DATA_OBJ_FACTORY GetFactory(tagDataObjKind nKind)
{
    std::lock_guard<std::mutex> guard(FactoryLock());
    return Factories()[static_cast<std::size_t>(nKind)];
}

} // namespace

std::span<const tagDataObjCreation> GetDataObjCreationTable() noexcept
{
    return g_CreationTable;
}

void SetDataObjFactory(tagDataObjKind nKind, PFN_DATA_OBJ_FACTORY factory)
{
    // The kind is an array index, so DATAOBJ_KIND_COUNT and anything outside the enumeration is
    // ignored.
    if (nKind < 0 || nKind >= DATAOBJ_KIND_COUNT) return;
    std::lock_guard<std::mutex> guard(FactoryLock());
    Factories()[static_cast<std::size_t>(nKind)] = std::move(factory);
}

// Objects already made are unaffected; only later creations find no factory.
void ResetDataObjFactories()
{
    std::lock_guard<std::mutex> guard(FactoryLock());
    for (auto& f : Factories())
        f = nullptr;
}

CMachineDataObj::CMachineDataObj(int nMachineIdx)
    : CProcessEvents(false), CProcessResults(false), CProcessFetch(false), m_nMachineIdx(nMachineIdx),
      m_tPlcReady(DCS_NO_TIME), m_tLastSave(0.0)
{
    char szSection[16];
    // Sections count from 1: index 0 reads "M01", index 11 "M12".
    std::snprintf(szSection, sizeof szSection, "M%02i", nMachineIdx + 1);
    m_strSection = szSection;
    m_spFiles = MakeMachineFileWork(*this);
    // Reachable only once whole.
    RegisterEvents();
    RegisterFetch();
    RegisterResults();
}

CMachineDataObj::~CMachineDataObj()
{
    // 1.
    if (CBasicError::GetModuleInfo().nProgState != PROGSTATE_STOPPED) {
        // An exception leaving a destructor would terminate the program, so a failed save must not
        // stop the teardown.
        try {
            m_spFiles->WriteCurrentFiles();
        } catch (...) {
        }
    }
    // 2.
    for (auto& sp : m_DataObjs)
        sp.reset();
    // The loop above has already deleted the objects one by one, first to last, while the file
    // work still existed; only null pointers are left here.
    m_DataObjs.clear();
    // 3.
    m_spFiles.reset();
    // 4. (5. is the request-handler base's destructor.)
    UnregisterResults();
    // Between the release of the file work and these calls the machine is still registered; the
    // null checks in FetchValue, WriteResult and the link methods cover that gap.
    UnregisterFetch();
    UnregisterEvents();
}

void CMachineDataObj::ReadIni()
{
    // 1.
    if (!FileExists(GetIniFileName())) throw CAppError(4, "", "CMachineDataObj::ReadIni");
    CIni* pIni = CIni::GetThisPtr();
    // 2.
    const char* pszSection = m_strSection.c_str();
    // 3.
    m_strType = pIni->GetStringEntry(pszSection, "Type");
    // The only key here read with a default, so it may be missing from the section.
    m_strTypeAppendix = pIni->GetStringEntry(pszSection, "TypeAppendix", "");
    m_strTopic = pIni->GetStringEntry(pszSection, "Topic");
    m_strSerialNo = pIni->GetStringEntry(pszSection, "SerialNo");
    m_nStatusCounters = pIni->GetIntEntry(pszSection, "StatusCounters");
    m_nWarningCounters = pIni->GetIntEntry(pszSection, "WarningCounters");
    m_nRejectCounters = pIni->GetIntEntry(pszSection, "RejectCounters");
    m_nUniversalCounters = pIni->GetIntEntry(pszSection, "UniversalCounters");
    m_nPresetCounters = pIni->GetIntEntry(pszSection, "PresetCounters");
    m_nTrends = pIni->GetIntEntry(pszSection, "Trends");
    m_nSpeedRanges = pIni->GetIntEntry(pszSection, "SpeedRanges");
    // 4.
    if (m_strTopic.size() > MAX_TOPIC_LEN) {
        CAppError(46, m_strTopic.c_str(), "CMachineDataObj::ReadIni").AddToList();
        m_strTopic.resize(MAX_TOPIC_LEN);
    }
    // Emptied first, so that a second ReadIni does not append to the old sizes.
    m_TrendBufferSizes.clear();
    for (int i = 1; i <= m_nTrends; ++i) {
        char szKey[32];
        std::snprintf(szKey, sizeof szKey, "TrendBuffer_%i", i);
        // Keys count from 1, the vector from 0: TrendBuffer_1 becomes element 0.
        m_TrendBufferSizes.push_back(pIni->GetIntEntry(pszSection, szKey));
    }
    // 5.
    char szKey[32];
    // Both cell addresses come from the shared section, with the machine's number in the key:
    // index 0 reads SpeedMachine01 and TargetMachine01.
    std::snprintf(szKey, sizeof szKey, "SpeedMachine%02i", m_nMachineIdx + 1);
    m_strSpeedTableCell = pIni->GetStringEntry("global_xls", szKey);
    std::snprintf(szKey, sizeof szKey, "TargetMachine%02i", m_nMachineIdx + 1);
    m_strTargetTableCell = pIni->GetStringEntry("global_xls", szKey);
}

void CMachineDataObj::Init()
{
    CMachineDataSite& site = GetMachineDataSite();
    // 1.
    ReadIni();
    // Needs the Type that ReadIni has just read.
    m_strPlcReadyVar = ReplaceObjectName(CIni::GetThisPtr()->m_VisiVarNames.SpsReady, m_strType);
    // 2.
    CoreTrace("CMachineDataObj::Init, Maschine= %s \r\n", m_strTopic.c_str());
    // 3.
    if (CXlsSheet* pGlobal = site.GetGlobalSheet()) {
        CMachineShiftControl* pShift = site.GetShiftControl();
        const int nShifts = pShift != nullptr ? pShift->GetShiftCount() : 0;
        // With 5 speed ranges the first table gets the sizes 4 and 1; the second gets 7 and the
        // shift count, which is 0 without a shift control.
        pGlobal->Init({{m_strSpeedTableCell, XLS_TYPE_LONG, m_nSpeedRanges - 1, 1},
                       {m_strTargetTableCell, XLS_TYPE_LONG, 7, nShifts}});
        pGlobal->ReadRangesAt(CRef(m_strSpeedTableCell));
        pGlobal->ReadRangesAt(CRef(m_strTargetTableCell));
    }
    // 4.
    if (CMachineCopyControl* pCopy = site.GetCopyControl()) pCopy->InitMachine(*this);
    // 5.
    m_spFiles->BuildShiftFileSets();
#if defined(DCS_INPROC_EVENT_KINDS)
    // The in-process build has no HMI start event: the PLC-ready variable (and the copy object's
    // variables of this machine) are checked in here, once, as the data objects do in theirs.
    CheckInPlcReadyVar();
#endif
    // 6.
    CreateDataObjects();
    // 7.
    for (auto& sp : m_DataObjs)
        sp->Init();
}

// Init initialises the objects only after this has made them all. An exception keeps the objects
// made so far in the list and goes to Init's caller.
void CMachineDataObj::CreateDataObjects()
{
    for (const tagDataObjCreation& c : g_CreationTable) {
        if (!c.pfnCondition(*this)) continue;
        // A kind without factory is not made (yet).
        const PFN_DATA_OBJ_FACTORY factory = GetFactory(c.nKind);
        if (!factory) continue;
        std::unique_ptr<CBasicDataObj> sp = factory(*this);
        // A missing factory skips the kind, but a registered one that returns null is an error,
        // reported with the class name.
        if (!sp) throw CAppError(1, c.pszClassName, "CMachineDataObj::Init");
        m_DataObjs.push_back(std::move(sp));
    }
}

bool CMachineDataObj::HasCurrentShiftFiles() const
{
    return m_spFiles->HasCurrentShiftFiles();
}

bool CMachineDataObj::IsPlcReady()
{
    CMachineDataSite& site = GetMachineDataSite();
    // Evaluated left to right: the variable is read only when the link is up and the variable is
    // checked in.
    return site.IsVisiConnected() && m_bPlcReadyVarCheckedIn && site.GetVisiLong(*this, m_strPlcReadyVar) != 0;
}

bool CMachineDataObj::FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value)
{
    return m_spFiles && m_spFiles->FetchValue(location, value);
}

void CMachineDataObj::WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value)
{
    if (m_spFiles) m_spFiles->WriteResult(location, value);
}

void CMachineDataObj::StopLink(DWORD dwRequestID)
{
    if (m_spFiles) m_spFiles->StopLink(dwRequestID);
}

bool CMachineDataObj::StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode)
{
    return m_spFiles && m_spFiles->StartLink(dwRequestID, strAddress, nMode);
}

CProcessRequests* CMachineDataObj::GetRequestHandler(const std::string& strAddress)
{
    // The machine itself is the handler; null tells the caller that the address is not one its
    // file work claims.
    return m_spFiles && m_spFiles->ClaimsAddress(strAddress) ? this : nullptr;
}

// Refuses every client write without looking at the arguments.
bool CMachineDataObj::SendData(DWORD, const std::string&, const VARIANT&)
{
    return false;
}

void InstallMachineDataFactories()
{
    // Starts from the installed set and replaces one member, so the other factories survive the
    // write-back.
    tagDcsFactories factories = GetDcsFactories();
    factories.machine = [](int nMachine) -> std::unique_ptr<CDcsMachine> {
        return std::make_unique<CMachineDataObj>(nMachine);
    };
    SetDcsFactories(factories);
}
