// The machine object: one per configured machine. It reads its section [Mnn] of ZDcs.ini, owns
// the machine's data objects (made in a fixed order by one factory per kind) and its file work,
// takes part in the service's work as event receiver, fetch and result handler and request
// handler, gives its HMI variable access to its data objects, and hands every event to them.
//
// Made by the core (CDcs, through the machine factory), Init once, then events, requests and
// file work on the service thread until the core deletes it.
#pragma once

#include "collection/core/DcsObjects.h"
#include "collection/core/EventList.h"
#include "collection/core/ProcessInterfaces.h"
#include "collection/core/UsesVisiVars.h"
#include "collection/machinedata/BasicDataObj.h"
#include "collection/machinedata/MachineSite.h"
#include "platform/oleaut/OleDateTime.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The date value that stands for "no time" (PLC not ready).
constexpr DATE DCS_NO_TIME = 73501.0;

// The kinds of data objects, in creation order.
enum tagDataObjKind : int {
    DATAOBJ_STATUS = 0,
    DATAOBJ_PROD,
    DATAOBJ_WARNING,
    DATAOBJ_SPEED,
    DATAOBJ_REJECT,
    DATAOBJ_PRESET,
    DATAOBJ_COPY,
    DATAOBJ_COUNTER,
    DATAOBJ_SERVICE_COUNTER,
    DATAOBJ_TREND,
    DATAOBJ_KIND_COUNT
};

class CMachineDataObj;
using PFN_DATA_OBJ_FACTORY = std::function<std::unique_ptr<CBasicDataObj>(CMachineDataObj& machine)>;

// One line of the creation table: the kind, its class name and when it is made.
struct tagDataObjCreation {
    tagDataObjKind nKind;
    const char* pszClassName;
    bool (*pfnCondition)(const CMachineDataObj& machine);
};
std::span<const tagDataObjCreation> GetDataObjCreationTable() noexcept;

// The factory of a kind (null: the kind is not made). Set before the machines are made.
void SetDataObjFactory(tagDataObjKind nKind, PFN_DATA_OBJ_FACTORY factory);
void ResetDataObjFactories();

class CMachineDataObj : public CDcsMachine,
                        public CUsesVisiVars,
                        public CProcessEvents,
                        public CProcessResults,
                        public CProcessFetch,
                        public CProcessRequests
{
  public:
    // Registers with the event list, the fetch and the result dispatcher (each when it exists)
    // and enters the request-handler list.
    explicit CMachineDataObj(int nMachineIdx);
    // Saves the current files (unless the program has stopped), deletes the data objects, the
    // file work, and leaves the lists.
    ~CMachineDataObj() override;

    // ---- set-up ----
    // Reads [Mnn] and [global_xls]: error 4 without ZDcs.ini, error 22 for a missing key.
    void ReadIni();
    // ReadIni, the global spreadsheet's tables, the copy object's set-up, the shift-file sets,
    // the data objects (creation table) and their Init. Errors go to the caller.
    void Init() override;
    bool HasCurrentShiftFiles() const override;

    // ---- events ----
    // The machine's share of the event, then the hand-over to every data object. Never throws.
    void ProcessEvent(const tagEventEntry& entry) override;
    // The PLC is ready: the HMI link is connected, the PLC-ready variable is checked in and its
    // value is not 0.
    bool IsPlcReady();

    // ---- values and requests (through the file work; links come with the item lists) ----
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override;
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override;
    void StopLink(DWORD dwRequestID) override;
    bool StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode) override;
    CProcessRequests* GetRequestHandler(const std::string& strAddress) override;
    bool SendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue) override;

    // CUsesVisiVars: the text that replaces "$$$" (the Type).
    std::string GetName() override { return m_strType; }

    // ---- accessors ----
    int GetMachineIdx() const { return m_nMachineIdx; }
    const std::string& GetSection() const { return m_strSection; }
    const std::string& GetType() const { return m_strType; }
    const std::string& GetTypeAppendix() const { return m_strTypeAppendix; }
    const std::string& GetTopic() const override { return m_strTopic; }
    const std::string& GetSerialNo() const { return m_strSerialNo; }
    int GetStatusCounters() const { return m_nStatusCounters; }
    int GetWarningCounters() const { return m_nWarningCounters; }
    int GetRejectCounters() const { return m_nRejectCounters; }
    int GetUniversalCounters() const { return m_nUniversalCounters; }
    int GetPresetCounters() const { return m_nPresetCounters; }
    int GetTrends() const { return m_nTrends; }
    int GetSpeedRanges() const { return m_nSpeedRanges; }
    const std::vector<int>& GetTrendBufferSizes() const { return m_TrendBufferSizes; }
    const std::string& GetSpeedTableCell() const { return m_strSpeedTableCell; }
    const std::string& GetTargetTableCell() const { return m_strTargetTableCell; }
    // The PLC-ready variable's name ("$$$" replaced by the Type).
    const std::string& GetPlcReadyVarName() const { return m_strPlcReadyVar; }
    bool IsPlcReadyVarCheckedIn() const { return m_bPlcReadyVarCheckedIn; }
    const COleDateTime& GetPlcReadyTime() const { return m_tPlcReady; }
    const COleDateTime& GetLastSaveTime() const { return m_tLastSave; }
    std::size_t GetDataObjCount() const { return m_DataObjs.size(); }
    CBasicDataObj* GetDataObj(std::size_t n) const { return m_DataObjs[n].get(); }
    CMachineFileWork& GetFiles() { return *m_spFiles; }
    // The last-sample time and last status, read back from the LastSample and CurStatus cells of
    // the shift sheet (by the status object).
    const COleDateTime& GetLastSampleTime() const { return m_tLastSample; }
    long GetLastStatus() const { return m_lLastStatus; }
    void SetLastSample(const COleDateTime& tSample, long lStatus)
    {
        m_tLastSample = tSample;
        m_lLastStatus = lStatus;
    }

    // Reports the failure being handled with the current context (the event and the data object
    // handling it); never throws.
    void ReportCurrentException() noexcept;

  private:
    // One part of the work under the catch chain: an error is reported with the current context.
    template <class F> void Guarded(F&& step);
    std::string CurrentContext() const;
    void EvalEvent(const tagEventEntry& entry);
    void OnVisiValue(const tagEventEntry& entry);
    void OnTimerEvent(const tagEventEntry& entry);
    // The new shift's files came late (a full disk at the shift start).
    void OnNewShiftFilesLate(const tagEventEntry& entry);
    void OnProgStartEvent(const tagEventEntry& entry);
    void CheckInPlcReadyVar();
    void CheckVersion();
    void CreateDataObjects();

    // configuration
    int m_nMachineIdx;
    std::string m_strSection;
    std::string m_strType;
    std::string m_strTypeAppendix;
    std::string m_strTopic;
    std::string m_strSerialNo;
    int m_nStatusCounters = 0;
    int m_nWarningCounters = 0;
    int m_nRejectCounters = 0;
    int m_nUniversalCounters = 0;
    int m_nPresetCounters = 0;
    int m_nTrends = 0;
    int m_nSpeedRanges = 0;
    std::vector<int> m_TrendBufferSizes;
    std::string m_strSpeedTableCell;
    std::string m_strTargetTableCell;
    std::string m_strPlcReadyVar;

    // run-time state
    std::vector<std::unique_ptr<CBasicDataObj>> m_DataObjs;
    bool m_bPlcReadyVarCheckedIn = false;
    COleDateTime m_tPlcReady;
    COleDateTime m_tLastSave;
    std::int32_t m_nContextEvent = EVT_NO_EVENT;
    const CBasicDataObj* m_pContextObj = nullptr; // the data object handling the event, if any
    std::unique_ptr<CMachineFileWork> m_spFiles;
    COleDateTime m_tLastSample{0.0};
    long m_lLastStatus = 0;
};

// Installs the machine factory of the core (tagDcsFactories::machine): one CMachineDataObj per
// machine index; the other factories stay as they are.
void InstallMachineDataFactories();
