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
// Locks: see VisiSink.h (the sink's one lock, then the event list's queue lock).
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/VisiSink.h"
#include "collection/core/VisiValues.h"
#include "collection/core/VisiVarEntry.h"
#include "collection/core/VisiVarLink.h"
#include "collection/core/ZarvoVariant.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <string>

// The class identifier of the in-process build's VisiItf.
inline constexpr CLSID CLSID_VisiItf = dcs::GuidFromLiteral("{E85D8781-A5AB-11D2-9191-444553540000}");

class CVisiItf;

// The process-wide current sink (set by Connect, cleared by Disconnect and the sink's end), or
// null; used only between the core's initialisation and the end of its finish.
CVisiItf* GetCurrentVisiItf() noexcept;
// The current sink's lock, or null without a current sink.
CRITICAL_SECTION* GetCurrentVisiItfLock() noexcept;

class CVisiItf : public CVisiSinkObject<CVisiItf>
{
  public:
    // Registers with the event list: error 13 while there is none.
    CVisiItf();
    ~CVisiItf() override;

    // IVWEvents (CVisiSinkObject): OnValueChange answers S_OK when every record was stored;
    // S_FALSE when the value is not a byte array or an error was reported (an unknown id or a
    // value that cannot be converted skips that record only; a failing kernel call ends the
    // report). OnInitReady sets the ready flag; nothing else.

    // Connect (which waits, bounded, for OnInitReady, since the machine objects check their
    // variables in right after), Disconnect (which leaves the check-out to the core), the table
    // and its reads and writes (without a kernel: nothing done, S_OK): CVisiSink with the
    // in-process rules (InprocRules.h).

  private:
    void SetCurrent(bool bThis) noexcept override;
};
