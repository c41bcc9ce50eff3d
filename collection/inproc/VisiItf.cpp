#include "collection/inproc/VisiItf.h"

#include "collection/inproc/InprocRules.h"

namespace
{

std::atomic<CVisiItf*> g_pCurrentSink{nullptr};

} // namespace

CVisiItf* GetCurrentVisiItf() noexcept
{
    return g_pCurrentSink.load();
}

CRITICAL_SECTION* GetCurrentVisiItfLock() noexcept
{
    CVisiItf* p = g_pCurrentSink.load();
    return p != nullptr ? p->GetLock() : nullptr;
}

CVisiItf::CVisiItf() : CVisiSinkObject<CVisiItf>(kInprocVisiSinkRules)
{
    // The variable registry holds the current sink's lock and uses the current sink.
    static const tagVisiLinkAccess s_access = {&GetCurrentVisiItfLock,
                                               []() noexcept -> CVisiVarLink* { return GetCurrentVisiItf(); }};
    SetVisiLinkAccess(&s_access);
}

CVisiItf::~CVisiItf()
{
    // Out of the event list before any part of the object goes: the service thread may be
    // delivering to it right now.
    UnregisterEvents();
    SetCurrent(false);
}

void CVisiItf::SetCurrent(bool bThis) noexcept
{
    if (bThis) {
        g_pCurrentSink = this;
    } else {
        CVisiItf* pThis = this;
        g_pCurrentSink.compare_exchange_strong(pThis, nullptr);
    }
}
