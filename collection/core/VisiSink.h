// The HMI sink that both builds of the service share: the variable table, the kernel it talks
// to, check-in and check-out, reads, writes and the change reports.
//
// CVisiSink holds everything a build's CVisiItf does with the kernel's variables; the COM
// class itself (its class id, the IVWEvents entry points, the process-wide "current sink" and
// the events the sink queues beyond EVT_VISI) stays with each build, in collection/core/VisiItf.*
// and collection/inproc/VisiItf.*. Where the two builds answer differently the sink follows its
// rules (tagVisiSinkRules); the stand-alone service takes the defaults, the in-process build
// its own set (collection/inproc/InprocRules.h).
//
// A name is kept whole in the table and looked up by its whole text; records and events carry
// its first 59 characters. A variable's index never changes while the sink runs.
//
// Locks: the sink's one lock (re-entrant) guards the table, its indexes and every kernel call
// made for a table variable, the change reports included; the event list's queue lock is taken
// under it, never the other way round. Connect and Disconnect run without it. That cannot
// deadlock only because the kernel calls no client while it holds a lock of its own.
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
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// How a build's sink answers where the builds differ. The defaults are the stand-alone service's.
struct tagVisiSinkRules {
    // Connect waits (bounded, SetInitReadyWait) for the kernel's OnInitReady before it returns.
    bool bConnectWaitsForReady = false;
    // Without a kernel, check-ins, reads and writes do nothing and answer S_OK (check-in index
    // -1); otherwise they fail with error 12 (check-in) or E_POINTER (reads and writes).
    bool bQuietWithoutKernel = false;
    // The results of the kernel's reads (ReadValue, ReadArray) are checked; otherwise only what
    // they delivered counts.
    bool bCheckKernelReads = true;
    // Disconnect checks the variables out first and ignores the kernel's refusals; otherwise it
    // leaves the check-out to the caller and reports a refused withdrawal or unadvise.
    bool bDisconnectChecksOut = true;
    // A refused check-out is reported with the variable's name, and a kernel that is gone ends
    // the check-out; otherwise each refusal is reported without a name and the check-out goes on.
    bool bCheckOutNamesAndStops = true;
    // A change report whose count exceeds its records is reported (error 10).
    bool bCheckReportCount = true;
    // A failing kernel call during a change report skips that record only; otherwise it ends
    // the report.
    bool bReportFailsPerRecord = true;
    // An array report longer than the stored array grows it; otherwise the extra elements are
    // not looked at.
    bool bReportGrowsArrays = true;
    // A text variable's change is read back from the kernel and a record that cannot be
    // converted is reported (error 10) and skipped; otherwise the record's value is stored
    // (empty when it cannot be converted).
    bool bReportReadsTextsBack = false;
    // The function a failed queueing of a refreshed variable is reported under.
    const char* pszRefreshFunction = "CVisiItf::RefreshVar";
};

class CVisiSink : public CProcessEvents, public CVisiVarLink
{
  public:
    // How long Connect waits for the kernel's OnInitReady by default (bConnectWaitsForReady).
    static constexpr DWORD INIT_READY_WAIT_MS = 10000;

    // The class the test kernel is created as (TestClient set); tests may name another.
    static void SetTestKernelClass(REFCLSID clsid) noexcept;
    // How long Connect waits for OnInitReady (tests); returns the previous wait.
    static DWORD SetInitReadyWait(DWORD dwMilliseconds) noexcept;

    // ---- the link ----
    // Finds the kernel (the test kernel with TestClient, else the runtime's kernel through its
    // controller), advises this sink, starts its events (kernel place 13) and becomes the
    // current sink. Throws an application error (function "CVisiItf::Connect"): 35 without a
    // kernel, a COM error's own otherwise.
    void Connect();
    // Stops being the current sink; with cookie and kernel: (checks out,) withdraws (place 14)
    // and unadvises; then releases the kernel and clears the ready flag and the cookie. Never
    // throws.
    void Disconnect() noexcept;
    // The kernel has reported its readiness (OnInitReady) and the sink is not disconnected.
    bool IsReady() const noexcept { return m_bReady.load(); }
    DWORD GetCookie() const noexcept { return m_dwCookie.load(); }

    // ---- the table (CVisiVarLink) ----
    // Checks one variable in (nMode 2 or more also asks for its change reports); a name already
    // in the table gives its index without a kernel call. S_OK and the index, or E_FAIL after a
    // report (*pnIndex -1): 12 before OnInitReady, 32 for a name the kernel does not know, 10
    // for a value that cannot be converted.
    HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) override;
    // Checks every variable out (place 10) and empties the table and its indexes (a report for
    // an id checked out is then an unknown id). Never throws.
    void CheckOutVars() noexcept;
    // The record of an index; throws application error 11 outside the table. Valid only while
    // the caller holds the sink's lock (a check-in may move the records).
    tagVisiVarEntry* GetVisiVarInfo(long nIndex) override;
    // Reads the variable from the kernel and stores it; S_OK or E_FAIL after a report.
    HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) override;
    // Writes the value (text; numbers and integer arrays of the writable types) and stores it.
    // S_OK or E_FAIL after a report (29 for a type or kind that cannot be written). No event is
    // queued for a write.
    HRESULT SetVal(const tagZarvoVARIANT& val, long nIndex) override;
    // Writes an integer array into the elements from nFirst on (place 15 from that element) and
    // stores them; S_OK or E_FAIL after a report (29 for a value that is no integer array or a
    // variable that takes none).
    bool CanWriteElements() const override { return true; }
    HRESULT SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst) override;
    // Reads the variable again and queues it (element 0); a failed read keeps the last value and
    // queues nothing.
    void RefreshVal(long nIndex);
    // RefreshVal of an index; nothing for a negative one (a name whose check-in failed).
    void RefreshVar(long nIndex) override;
    // Queues an EVT_VISI event for one element of the variable at an index (no wake-up).
    void PushInEventList(long nIndex, long nElement);
    // See TranslateVisiArray (VisiValues.h).
    HRESULT TranslateVisiArrayToZarvoArray(const VARIANT& vArray, tagZarvoVARIANT* pVal);

    // The sink's lock.
    CRITICAL_SECTION* GetLock() noexcept { return &m_cs; }
    long GetVarCount();
    // The whole name of an index (the record holds its first 59 characters).
    std::string GetVarName(long nIndex);
    // The index of the variable that matches the configured SpsReady pattern (-1: none yet).
    long GetSpsReadyIdx() const noexcept { return m_nSpsReadyIdx.load(); }

    // Event receiver: ignores every event.
    void ProcessEvent(const tagEventEntry& entry) override;

  protected:
    // Registers with the event list: error 13 in the in-process build while there is none.
    explicit CVisiSink(const tagVisiSinkRules& rules);
    ~CVisiSink() override;

    // The IVWEvents calls, for the build's COM class to pass on.
    // S_OK when every record was stored; S_FALSE when the value is not a byte array, a record
    // was unknown or malformed, or an error was reported.
    HRESULT ValueChange(int nVarCount, const VARIANT& vValue);
    // Sets the ready flag and calls OnKernelReady.
    HRESULT InitReady();

    // The sink's IVWEvents, which Connect advises.
    virtual IVWEvents* EventsInterface() noexcept = 0;
    // Becomes (true) or stops being (false) the process's current sink.
    virtual void SetCurrent(bool bThis) noexcept = 0;
    // After the ready flag is set (on the kernel's thread); the stand-alone link queues its
    // start events here.
    virtual void OnKernelReady() {}
    // Before the variables are checked out; the stand-alone link queues its stop event here.
    virtual void BeforeCheckOut() {}

  private:
    struct tagSinkVar {
        tagVisiVarEntry var;
        std::string strName; // the whole name
    };

    tagSinkVar& EntryAt(long nIndex); // error 11 outside the table (lock held)
    // The kernel's array of a variable (place 16: id, 0, count) as it came.
    void ReadRawArray(std::int32_t lId, long nCount, _variant_t& v);
    // The array of a variable read again; false when no array came. A failing translation or
    // no kernel is a COM error.
    bool ReadArray(const tagSinkVar& e, long nCount, tagZarvoVARIANT& out);
    // A scalar or text read (place 7) into a value; false when the value record cannot be
    // converted.
    bool ReadScalar(const tagSinkVar& e, tagZarvoVARIANT& out);
    // One record of a change report (lock held); the changes queued are added to nChanges.
    // False when the record was reported.
    bool TakeRecord(const VWChangeRecord& rec, long long& nChanges);

    const tagVisiSinkRules m_Rules;
    std::atomic<bool> m_bReady{false};
    std::atomic<long> m_nSpsReadyIdx{-1};
    std::deque<tagSinkVar> m_Vars;
    std::unordered_map<std::int32_t, long> m_IdIndex;
    std::unordered_map<std::string, long> m_NameIndex;
    CRITICAL_SECTION m_cs;
    _com_ptr_t<VWControl> m_pKernel; // under m_cs; Connect and Disconnect also swap it
    std::atomic<DWORD> m_dwCookie{0};
    std::mutex m_ReadyLock; // with m_ReadyCond: Connect's wait for OnInitReady
    std::condition_variable m_ReadyCond;
};

// The sink as a COM object (each build's CVisiItf derives from it): the kernel's IVWEvents calls
// go to the sink; the system alarms are not looked at.
template <class T> class CVisiSinkObject : public dcs::com::ComObject<T, IVWEvents>, public CVisiSink
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;

    // ---- IVWEvents (called by the kernel on its threads) ----
    HRESULT OnValueChange(int nVarCount, VARIANT vValue, DATE) override { return ValueChange(nVarCount, vValue); }
    HRESULT OnInitReady(DATE) override { return InitReady(); }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

  protected:
    explicit CVisiSinkObject(const tagVisiSinkRules& rules) : CVisiSink(rules) {}

  private:
    IVWEvents* EventsInterface() noexcept override { return this; }
};

// The reads and writes of HMI variables made so far (GetVal, SetVal, SetElements), for the
// timing record.
long GetVisiVarCallCount() noexcept;
