// The HMI event sink of the in-process build: its only link to the HMI runtime's variables.
//
// CVisiItf is the COM class VisiItf: the sink (IVWEvents) the kernel reports to and at the
// same time the kernel's client. The core creates one sink, connects it (Connect), and at its
// finish checks its variables out (CheckOutVars) and disconnects it (Disconnect) before it
// releases it. Between the two the sink owns the variable table: every HMI variable a data
// object uses is checked in once and afterwards known by its index in the table (its index
// never changes while the sink runs). The variable registry (CUsesVisiVars) reaches the sink
// through the process-wide current-sink reference (GetCurrentVisiItf) and holds the sink's
// lock (GetCurrentVisiItfLock) around its calls, so also while it uses a record that
// GetVisiVarInfo handed out.
//
// Each change the runtime reports is stored in the variable's record and queued as an EVT_VISI
// event; nothing wakes the service thread, which works the queue off at its next tick. The sink
// queues no event when the runtime reports readiness (OnInitReady only sets the ready flag).
//
// A name is kept whole in the table and looked up by its whole text; records and events carry
// its first 59 characters.
//
// Locks: the sink's one lock (re-entrant) guards the table, its indexes and every kernel call
// made for a table variable; the event list's queue lock is taken under it, never the other way
// round. Connect and Disconnect run without it.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/VisiValues.h"
#include "collection/core/VisiVarEntry.h"
#include "collection/core/VisiVarLink.h"
#include "collection/core/ZarvoVariant.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// The class identifier of the in-process build's VisiItf.
inline constexpr CLSID CLSID_VisiItf = dcs::GuidFromLiteral("{E85D8781-A5AB-11D2-9191-444553540000}");

class CVisiItf;

// The process-wide current sink (set by Connect, cleared by Disconnect and the sink's end), or
// null; used only between the core's initialisation and the end of its finish.
CVisiItf* GetCurrentVisiItf() noexcept;
// The current sink's lock, or null without a current sink.
CRITICAL_SECTION* GetCurrentVisiItfLock() noexcept;

class CVisiItf : public dcs::com::ComObject<CVisiItf, IVWEvents>, public CProcessEvents, public CVisiVarLink
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;
    // How long Connect waits for the kernel's OnInitReady by default.
    static constexpr DWORD INIT_READY_WAIT_MS = 10000;

    // The class the test kernel is created as (TestClient set); tests may name another.
    static void SetTestKernelClass(REFCLSID clsid) noexcept;
    // How long Connect waits for OnInitReady (tests); returns the previous wait.
    static DWORD SetInitReadyWait(DWORD dwMilliseconds) noexcept;

    // Registers with the event list: error 13 while there is none.
    CVisiItf();
    ~CVisiItf() override;

    // ---- IVWEvents (called by the kernel on its threads) ----
    // S_OK when every record was stored; S_FALSE when the value is not a byte array or an error
    // was reported (an unknown id or a value that cannot be converted skips that record only;
    // a failing kernel call ends the report).
    HRESULT OnValueChange(int nVarCount, VARIANT vValue, DATE dTimeStamp) override;
    // Sets the ready flag; nothing else.
    HRESULT OnInitReady(DATE dTimeStamp) override;
    HRESULT OnSetSystemAlarm(int nAlarmNo, int nPrior, BSTR bsIndex, DATE dTimeStamp) override;
    HRESULT OnClearSystemAlarm(int nAlarmNo, DATE dTimeStamp) override;

    // ---- the sink ----
    // Finds the kernel (the test kernel with TestClient, else the runtime's kernel through its
    // controller), advises this sink, announces it (kernel place 13) and becomes the current
    // sink; then waits, bounded, for the kernel's OnInitReady, since the machine objects check
    // their variables in right after. Throws an application error (function
    // "CVisiItf::Connect"): 35 without a kernel, a COM error's own otherwise.
    void Connect();
    // With cookie and kernel: withdraws (kernel place 14) and unadvises the connection (a
    // failure is reported); then releases the kernel, clears the ready flag and the cookie, and
    // stops being the current sink. Never throws.
    void Disconnect() noexcept;
    bool IsReady() const noexcept { return m_bReady.load(); }
    DWORD GetCookie() const noexcept { return m_dwCookie.load(); }

    // Checks one variable in (nMode 2 or more also asks for its change reports); a name already
    // in the table gives its index without a kernel call. S_OK and the index (-1 without a
    // kernel), or E_FAIL after a report (*pnIndex -1): 12 before OnInitReady, 32 for a name the
    // kernel does not know, 10 for a value that cannot be converted.
    HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) override;
    // Checks every variable out (kernel place 10) and empties the table.
    void CheckOutVars() noexcept;
    // The record of an index; throws application error 11 outside the table. Valid only while
    // the caller holds the sink's lock (a check-in may move the records).
    tagVisiVarEntry* GetVisiVarInfo(long nIndex) override;
    // Reads the variable from the kernel and stores it. S_OK (without a kernel: nothing read,
    // nothing changed) or E_FAIL after a report (11, 12, 10, 15, COM errors).
    HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) override;
    // Writes the value (text to 265; 305, 307, 310, 371, 374 by number or array; 305 as code 10
    // holding 0 or 1) and stores it. S_OK (without a kernel: nothing written) or E_FAIL after a
    // report (11, 12, 10, 29, COM errors).
    HRESULT SetVal(const tagZarvoVARIANT& val, long nIndex) override;
    // Writes an integer array into the elements from nFirst on (kernel place 15 from that
    // element) and stores them. S_OK (without a kernel: nothing written) or E_FAIL after a
    // report (11, 12, 29, COM errors).
    bool CanWriteElements() const override { return true; }
    HRESULT SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst) override;
    // Reads the variable again and queues it (element 0); a failed read keeps the last value
    // and queues nothing.
    void RefreshVal(long nIndex);
    // For the variable registry: RefreshVal of an index; nothing for a negative one (a name
    // whose check-in failed).
    void RefreshVar(long nIndex) override;
    // Queues an EVT_VISI event for one element of the variable at an index (no wake-up).
    void PushInEventList(long nIndex, long nElement);
    // See TranslateVisiArray (VisiValues.h).
    HRESULT TranslateVisiArrayToZarvoArray(const VARIANT& vArray, tagZarvoVARIANT* pVal);

    // The sink's lock (for the variable registry).
    CRITICAL_SECTION* GetLock() noexcept { return &m_cs; }
    long GetVarCount();
    // The whole name of an index (the record holds its first 59 characters).
    std::string GetVarName(long nIndex);

    // Event receiver: does nothing in this build.
    void ProcessEvent(const tagEventEntry& entry) override;

  private:
    struct tagSinkVar {
        tagVisiVarEntry var;
        std::string strName; // the whole name
    };

    tagSinkVar& EntryAt(long nIndex); // error 11 outside the table (lock held)
    // The array of a variable read again (place 16: id, 0, count); false when no array came.
    // A failing translation or no kernel is a COM error.
    bool ReadArray(const tagSinkVar& e, long nCount, tagZarvoVARIANT& out);
    // A scalar or text read (place 7) into a value; false when the value record cannot be
    // converted.
    bool ReadScalar(const tagSinkVar& e, tagZarvoVARIANT& out);
    void SetCurrent(bool bThis) noexcept;

    std::atomic<bool> m_bReady{false};
    std::deque<tagSinkVar> m_Vars;
    std::unordered_map<std::int32_t, long> m_IdIndex;
    std::unordered_map<std::string, long> m_NameIndex;
    CRITICAL_SECTION m_cs;
    _com_ptr_t<VWControl> m_pKernel; // under m_cs; Connect and Disconnect also swap it
    std::atomic<DWORD> m_dwCookie{0};
    std::mutex m_ReadyLock; // with m_ReadyCond: Connect's wait for OnInitReady
    std::condition_variable m_ReadyCond;
};
