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
// Locks: the link lock (process-wide, guards the current link) before the sink's own lock
// (guards the table and its indexes; VisiSink.h); the event list's queue lock is taken under
// the sink's lock, never the other way round. Both locks are re-entrant.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/VisiSink.h"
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
// The reads and writes of HMI variables made so far: GetVisiVarCallCount (VisiSink.h).

// The registry holds the link lock through CUseVisiLink (VisiVarLink.h).

// ---------------------------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------------------------

class CVisiItf : public CVisiSinkObject<CVisiItf>, public CSingleObject<CVisiItf>
{
  public:
    CVisiItf();
    ~CVisiItf() override;

    // IVWEvents (CVisiSinkObject): OnValueChange answers 0 when every record was handled; 1
    // when the value is not a byte array, a record was malformed or unknown, or an error was
    // reported. At OnInitReady the link becomes current and EVT_VISI_START and
    // EVT_PLC_READY_CHANGED are queued.

    // The link object exists and is connected.
    static bool IsConnected() noexcept;
    // Connect, Disconnect (which checks the variables out, queueing EVT_VISI_STOP first), the
    // table and its reads and writes: CVisiSink.

  private:
    void SetCurrent(bool bThis) noexcept override;
    void OnKernelReady() override;
    void BeforeCheckOut() override;
};
