#include "collection/core/VisiItf.h"

#include "foundation/CriticalSection.h"
#include "platform/win/Timers.h"

namespace
{

// The link lock and the current link.
struct LinkGlobals {
    CRITICAL_SECTION cs;
    CVisiItf* pCurrent = nullptr;
    LinkGlobals() { ::InitializeCriticalSection(&cs); }
};
LinkGlobals& Globals()
{
    static LinkGlobals* g = new LinkGlobals; // lives to the process end
    return *g;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The current link
// ---------------------------------------------------------------------------------------------

CRITICAL_SECTION* GetVisiLinkLock() noexcept
{
    return &Globals().cs;
}

CVisiItf* GetCurrentVisiLink() noexcept
{
    return Globals().pCurrent;
}

bool IsVisiConnected() noexcept
{
    return CVisiItf::IsConnected();
}

void CVisiItf::SetCurrent(bool bThis) noexcept
{
    UseCricticalSection lock(GetVisiLinkLock());
    if (bThis)
        Globals().pCurrent = this;
    else if (Globals().pCurrent == this)
        Globals().pCurrent = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------------------------

CVisiItf::CVisiItf() : CVisiSinkObject<CVisiItf>(tagVisiSinkRules{}), CSingleObject<CVisiItf>("CVisiItf")
{
    // The variable registry holds the link lock and uses the current link.
    static const tagVisiLinkAccess s_access = {&GetVisiLinkLock,
                                               []() noexcept -> CVisiVarLink* { return GetCurrentVisiLink(); }};
    SetVisiLinkAccess(&s_access);
}

CVisiItf::~CVisiItf()
{
    // Out of the event list before any part of the object goes: the service thread may be
    // delivering to it right now.
    UnregisterEvents();
    SetCurrent(false);
}

bool CVisiItf::IsConnected() noexcept
{
    const CVisiItf* p = CSingleObject<CVisiItf>::GetThisPtr(false);
    return p != nullptr && p->IsReady();
}

void CVisiItf::OnKernelReady()
{
    SetCurrent(true);
    if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
        PushEvent(tagEventEntry(EVT_VISI_START));
        PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
        PostProcessEvents();
    }
}

void CVisiItf::BeforeCheckOut()
{
    if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
        PushEvent(tagEventEntry(EVT_VISI_STOP));
        PostProcessEvents();
        ::Sleep(10);
    }
}
