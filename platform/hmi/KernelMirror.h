// The mirror a kernel proxy keeps of the variables checked in through it, so that reads of them
// need not cross to the runtime's process.
//
// The first check-in through the proxy advises a sink of the mirror's own on the kernel (a
// client of its own, with its own cookie) and checks every variable checked in through the
// proxy in there too, asking for change reports at once (VW_CHECKIN_REPORT_AT_ONCE). A report
// brings a variable's new value (element 0); an array or a text is read once more from the
// kernel after a report names it, and kept until the next one. A read is answered from the
// mirror only while its feed runs: from the sink's OnInitReady until the client that checked
// the variables in stops its events, or the runtime lets the sink go (it ended, or the
// connection broke). A variable this process writes is never answered from the mirror, so a
// read after a write always sees the kernel's value.
#pragma once

#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/VisiWin.h"

#include <memory>
#include <mutex>
#include <set>

namespace dcs::hmi
{

struct KernelMirrorState;

class KernelMirror
{
  public:
    // The calls of the kernel that the mirror makes itself, past the mirror.
    class Kernel
    {
      public:
        virtual HRESULT MirrorCheckIn(DWORD cookie, BSTR name, int mode, LONG* id, LONG* type, LONG* count,
                                      VWValueRecord* value) = 0;
        virtual HRESULT MirrorStartEvents(DWORD cookie) = 0;
        virtual HRESULT MirrorStopEvents(DWORD cookie) = 0;
        // The kernel's connection point for IVWEvents (AddRef'd), or a failure.
        virtual HRESULT MirrorEventsPoint(IConnectionPoint** point) = 0;

      protected:
        ~Kernel() = default;
    };

    // Where a read that went to the kernel may keep its answer.
    struct Ticket {
        LONG id = 0;
        unsigned long long generation = 0;
        bool keep = false;
    };

    KernelMirror();
    ~KernelMirror();
    KernelMirror(const KernelMirror&) = delete;
    KernelMirror& operator=(const KernelMirror&) = delete;

    // After a check-in through the proxy found the variable (id >= 1): mirrors it from now on.
    void Follow(Kernel& kernel, DWORD cookie, BSTR name, LONG id, LONG type, LONG count);
    // Before the client `cookie` stops its events: the mirror stops with the last such client.
    void ClientStops(Kernel& kernel, DWORD cookie);
    // Before a write of the variable.
    void Written(LONG id);

    // True when the mirror answered the read; else ticket says what the kernel's answer may keep.
    bool ReadValue(LONG id, VWValueRecord* value, BSTR* text, Ticket& ticket);
    bool ReadArray(LONG id, LONG first, LONG count, VARIANT* array, Ticket& ticket);
    // After the kernel answered a read the mirror could not.
    void KeepValue(const Ticket& ticket, const VWValueRecord* value, const BSTR* text);
    void KeepArray(const Ticket& ticket, const VARIANT* array);

    // Reads answered by the mirror so far (for measuring).
    unsigned long long Answered() const;

  private:
    void Stop(Kernel& kernel);

    std::shared_ptr<KernelMirrorState> state_;
    std::recursive_mutex setup_; // Follow and ClientStops
    DWORD mirrorCookie_ = 0;
    bool broken_ = false; // the mirror could not be set up: every read goes to the kernel
    std::set<DWORD> clients_;
};

} // namespace dcs::hmi
