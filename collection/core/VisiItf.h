// The HMI link: the collection service's connection to the HMI runtime's kernel.
//
// CVisiItf is the COM class VisiItf, the sink (IVWEvents) the kernel reports to. It finds and
// connects the kernel, checks variables in and out, reads and writes them, keeps the table of
// every checked-in variable with its last known value, and turns the kernel's change reports
// into EVT_VISI events. There is one link per process; the HMI service object creates it in
// SInitServer and drops it in SStopServer.
//
// The link table's index of a variable (its link index) is what every other object uses. A
// name is kept whole in the table (two long names that share their first 59 characters are two
// variables); the event entries carry the first 59 characters in szName.
//
// Locks: the link lock (process-wide, guards the current link) before the table lock (guards
// the table and the id map); the event list's queue lock is taken under the table lock, never
// the other way round. Both locks are re-entrant.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/VisiValues.h"
#include "collection/core/VisiVarEntry.h"
#include "collection/core/VisiVarLink.h"
#include "collection/core/ZarvoVariant.h"
#include "foundation/SingleObject.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <deque>
#include <map>
#include <string>

// The class identifier of VisiItf.
inline constexpr CLSID CLSID_VisiItf = dcs::GuidFromLiteral("{0F1A71C3-D0F1-4B35-A27A-51A9AE345768}");

// Value records and arrays: VisiValues.h.

// ---------------------------------------------------------------------------------------------
// The current link
// ---------------------------------------------------------------------------------------------

class CVisiItf;

// The link lock: guards the current link. Held by the variable registry around each call into
// the link.
CRITICAL_SECTION* GetVisiLinkLock() noexcept;
// The connected link, or null (read with the link lock held).
CVisiItf* GetCurrentVisiLink() noexcept;
// True when the link object exists and the kernel has reported it ready (OnInitReady).
bool IsVisiConnected() noexcept;
// The reads and writes of HMI variables made so far (GetVal, SetVal), for the timing record.
long GetVisiVarCallCount() noexcept;

// The registry holds the link lock through CUseVisiLink (VisiVarLink.h).

// ---------------------------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------------------------

class CVisiItf : public dcs::com::ComObject<CVisiItf, IVWEvents>,
                 public CProcessEvents,
                 public CSingleObject<CVisiItf>,
                 public CVisiVarLink
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;

    // Whoever the kernel is created as; the test kernel with TestClient. Tests may name another
    // class for the test kernel.
    static void SetTestKernelClass(REFCLSID clsid) noexcept;

    CVisiItf();
    ~CVisiItf() override;

    // ---- IVWEvents (called by the kernel on its threads) ----
    // 0 when every record was handled; 1 when the value is not a byte array, a record was
    // malformed or unknown, or an error was reported.
    HRESULT OnValueChange(int nVarCount, VARIANT vValue, DATE dTimeStamp) override;
    // Connected: the link becomes current; EVT_VISI_START and EVT_PLC_READY_CHANGED are queued.
    HRESULT OnInitReady(DATE dTimeStamp) override;
    HRESULT OnSetSystemAlarm(int nAlarmNo, int nPrior, BSTR bsIndex, DATE dTimeStamp) override;
    HRESULT OnClearSystemAlarm(int nAlarmNo, DATE dTimeStamp) override;

    // ---- the link ----
    // Finds the kernel (test kernel with TestClient, else through the runtime's controller),
    // advises this sink and starts its events; the link becomes current. Throws an application
    // error (function "CVisiItf::Connect"): 35 when there is no kernel.
    void Connect();
    // Not connected, not current; with a kernel: variables checked out, events stopped, sink
    // unadvised, kernel released. Never throws.
    void Disconnect() noexcept;
    // The link object exists and is connected.
    static bool IsConnected() noexcept;

    // Checks one variable in (nMode 1 read, 2 also reports changes); a name already in the
    // table gives its index without a kernel call. 0 and the index, or E_FAIL after a report
    // (*pnIndex -1).
    HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) override;
    // Reads the variable at a link index from the kernel and stores it; 0 or E_FAIL after a report.
    HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) override;
    // Writes a value; 0 or E_FAIL after a report (error 29 for a type or kind that cannot be
    // written). No event is queued for a write.
    HRESULT SetVal(const tagZarvoVARIANT& val, long nIndex) override;
    // Writes an integer array into the elements from nFirst on (the kernel's array write from
    // that element); 0 or E_FAIL after a report (error 29 for a value that is no integer array
    // or a variable that takes none).
    bool CanWriteElements() const override { return true; }
    HRESULT SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst) override;
    // The table entry of a link index; throws application error 11 outside the table. The
    // pointer stays valid until the variables are checked out.
    tagVisiVarEntry* GetVisiVarInfo(long nIndex) override;
    // The whole name of a link index (the entry's szName holds its first 59 characters).
    std::string GetVarName(long nIndex);
    // Checks every variable out and empties the table (the id map stays).
    void CheckOutVars();
    // Queues an EVT_VISI event for one element of the variable at a link index.
    void PushInEventList(long nIndex, long nElement);
    // Reads the variable again, stores it and queues it; nothing for a negative index.
    void RefreshVar(long nIndex) override;
    // An array from the kernel as a word (1- and 2-byte elements) or long (4-byte) array.
    // Returns the HRESULT of the first failing array call (reported), else 0.
    HRESULT TranslateVisiArrayToZarvoArray(const VARIANT& vArray, tagZarvoVARIANT* pVal);

    // For the main window and tests.
    long GetVarCount();
    long GetSpsReadyIdx() const noexcept { return m_nSpsReadyIdx.load(); }
    DWORD GetCookie() const noexcept { return m_dwCookie; }

    // Event receiver: ignores every event.
    void ProcessEvent(const tagEventEntry& entry) override;

  private:
    struct tagLinkVar {
        tagVisiVarEntry var;
        std::string strName; // the whole name
    };

    tagLinkVar& EntryAt(long nIndex); // error 11 outside the table (table lock held)
    _com_ptr_t<VWControl> Kernel();   // the kernel held now (table lock held)
    // The array of a variable read again from the kernel (id, 0, count); false when the
    // kernel gave no array.
    bool ReadArray(const tagLinkVar& e, long nCount, tagZarvoVARIANT& out);
    void SetCurrentLink(bool bThis) noexcept;

    std::atomic<long> m_nSpsReadyIdx{-1};
    std::atomic<bool> m_bConnected{false};
    std::deque<tagLinkVar> m_Vars;
    std::map<std::int32_t, long> m_IdMap;
    CRITICAL_SECTION m_csTable;
    _com_ptr_t<VWControl> m_pKernel;
    DWORD m_dwCookie = 0;
};
