// The base of every data object of a machine (counter, reject, speed, status, warning,
// production, trend, preset, service-counter and copy objects).
//
// The machine object hands every event to each of its data objects through ProcessEvent. The
// base decides from its flags word, by a table per event kind, whether the event reaches the
// derived class and through which handler, and updates the flags around the call; a derived
// class only writes handlers.
//
// Everything runs on the service thread.
#pragma once

#include "collection/core/EventList.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <cstdint>
#include <span>
#include <string>

class CMachineDataObj;
class CXlsSheet;

// Bits of CBasicDataObj::m_dwFlags, in the order of the name table.
enum tagDataObjFlags : DWORD {
    enumPLC_Ready = 0x001,
    enumFirstCycle = 0x002,
    enumInitReady = 0x004,
    enumLastCycle = 0x008,
    enumProgStart = 0x010,
    enumNoHistoryEntry = 0x020,
    enumProgShutdown = 0x040,
    enumShiftIsActive = 0x080,
    enumVisiVarsCheckedIn = 0x100,
    enumFirstCycleAfterCheckIn = 0x200,
};

// The names of the flag bits, bit 0 first; the last entry, "enumAllFlags", names no bit.
std::span<const char* const> GetDataObjFlagNames() noexcept;
// The names of the set bits joined by "|" ("" for none).
std::string FormatDataObjFlags(DWORD dwFlags);

class CBasicDataObj
{
  public:
    using Handler = void (CBasicDataObj::*)(const tagEventEntry* pEntry);

    // What the dispatcher does for one event kind: flag changes before the handler, the
    // PLC-ready test, the flags the handler needs, the handler, flag changes after it.
    struct tagDispatchEntry {
        DWORD dwClearBefore = 0;
        DWORD dwSetBefore = 0;
        bool bReplaceFlags = false; // the flags word becomes dwSetBefore (instead of adding it)
        bool bSetPlcReady = false;  // SetPlcReady before the handler
        DWORD dwRequired = 0;       // all of these must be set for the handler to be called
        Handler pfnHandler = nullptr;
        bool bRestoreFlags = false; // the flags word goes back to its value before the call
        DWORD dwClearAfter = 0;
        DWORD dwSetAfter = 0;
        bool bMoveLastTime = false; // m_LastTime moves by the clock change of the event
    };

    CBasicDataObj(CMachineDataObj* pMObj, const char* pszName);
    virtual ~CBasicDataObj();
    CBasicDataObj(const CBasicDataObj&) = delete;
    CBasicDataObj& operator=(const CBasicDataObj&) = delete;

    // Handlers; the base's are empty.
    virtual void OnTimer(const tagEventEntry* pEntry);
    virtual void OnVisiChange(const tagEventEntry* pEntry);
    virtual void OnProgStart(const tagEventEntry* pEntry);
    virtual void OnShiftEnd(const tagEventEntry* pEntry);
    virtual void OnBeforeShiftEnd(const tagEventEntry* pEntry);
    virtual void OnShutDown(const tagEventEntry* pEntry);
    virtual void OnFinishOldShiftFiles(const tagEventEntry* pEntry);
    virtual void OnUpdateExistingFiles(const tagEventEntry* pEntry);
    virtual void OnCreateNewShiftFiles(const tagEventEntry* pEntry);
    // The new shift's files were made on a later tick than the shift start (a full disk): the
    // object's share of new files, without losing what it has counted since the start. The
    // default is OnCreateNewShiftFiles.
    virtual void OnNewShiftFilesLate(const tagEventEntry* pEntry) { OnCreateNewShiftFiles(pEntry); }
    virtual void OnShiftStart(const tagEventEntry* pEntry);
    virtual void OnBeforeBrandChange(const tagEventEntry* pEntry);
    virtual void OnChangeBrandInfo(const tagEventEntry* pEntry);
    virtual void OnBrandChange(const tagEventEntry* pEntry);
    virtual void OnPlcReadyChanged(const tagEventEntry* pEntry);
    virtual void OnWriteSysTimeChanged(const tagEventEntry* pEntry);
    virtual void OnVisiStart(const tagEventEntry* pEntry);
    virtual void OnVisiStop(const tagEventEntry* pEntry);

    // The dispatcher (the table of the build). Catches nothing: a handler's error goes to the
    // machine object.
    void ProcessEvent(const tagEventEntry* pEntry);
    // Called once by the machine object after it has made all its data objects.
    virtual void Init() = 0;
    // Declares the object's cell ranges in the machine's current shift sheet.
    virtual void PrepareSheet(CXlsSheet* pSheet) = 0;

    // The span from m_LastTime to tEvent. Differences are counted in whole seconds, rounded half
    // away from zero: a negative one, or one above 10 s with a function name outside the first
    // and last cycle and the shutdown, is reported once per event time in the whole process
    // (error 41 and a history line); a negative span comes back as zero.
    COleDateTimeSpan GetTimeDiff(const COleDateTime& tEvent, const char* pszFunction);
    // Appends "<time>;Error;<number>;<text>;" to the machine's current History.csv.
    void AddErrorToHistory(const CAppError& error, const std::string& strText);
    // enumPLC_Ready after CMachineDataObj::IsPlcReady.
    void SetPlcReady();
    // PrepareSheet on the current shift sheet, then the sheet writes its ranges (bCreate) or
    // reads them from its file; false without a current sheet or file name.
    bool PrepareCurrentSheet(bool bCreate);

    // The shared handlers that derived classes put in their slots.
    void SharedInit();                                             // OnVisiStart with a new event
    void SharedOnVisiStop(const tagEventEntry* pEntry);            // clears enumVisiVarsCheckedIn
    void SharedOnUpdateExistingFiles(const tagEventEntry* pEntry); // PrepareCurrentSheet(false)
    void SharedOnCreateNewShiftFiles(const tagEventEntry* pEntry); // PrepareCurrentSheet(true)

    DWORD GetFlags() const { return m_dwFlags; }
    void SetFlags(DWORD dwFlags) { m_dwFlags = dwFlags; }
    const std::string& GetName() const { return m_strName; }
    CMachineDataObj* GetMachine() const { return m_pMObj; }
    const COleDateTime& GetLastTime() const { return m_LastTime; }
    void SetLastTime(const COleDateTime& t) { m_LastTime = t; }

    // The dispatch table of this build, indexed by event kind (the in-process build, with its
    // own numbering, brings a table of its own).
    static std::span<const tagDispatchEntry> GetDispatchTable() noexcept;

    // The process-wide time of the last GetTimeDiff report (0.0 at start).
    static COleDateTime GetLastReportedTime();
    static void ResetLastReportedTime();

  protected:
    // Runs the event through one table (index = event kind).
    void Dispatch(std::span<const tagDispatchEntry> table, const tagEventEntry* pEntry);

    DWORD m_dwFlags = 0;
    CMachineDataObj* const m_pMObj;
    COleDateTime m_LastTime;
    std::string m_strName;
};
