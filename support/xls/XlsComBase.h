// The COM identity of the library's objects: reference counting, aggregation (an outer object
// may control the object's lifetime and identity) and the aggregated free-threaded marshaler,
// which lets the interface pointers be used from any thread of the process.
//
//   class CMine final : public IMine, public CXlsComBase<CMine> {
//       XLS_DELEGATING_IUNKNOWN
//       HRESULT QueryOwnInterface(REFIID riid, void** ppv); // the interface pointer, not AddRef'd
//   };
#pragma once

#include "platform/com/Com.h"
#include "platform/com/ComObject.h"

#include <atomic>
#include <new>

template <class Derived> class CXlsComBase
{
  public:
    // A new object answering riid. With an outer object riid must be IID_IUnknown: the outer
    // gets the inner (non-delegating) unknown.
    template <class... Args> static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv, Args&&... args)
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        Derived* p = new (std::nothrow) Derived(std::forward<Args>(args)...);
        if (p == nullptr) return E_OUTOFMEMORY;
        p->m_pControl = pUnkOuter ? pUnkOuter : &p->m_inner;
        p->m_inner.AddRef();
        HRESULT hr = CoCreateFreeThreadedMarshaler(p->m_pControl, &p->m_pMarshaler);
        if (SUCCEEDED(hr)) hr = p->m_inner.QueryInterface(riid, ppv);
        p->m_inner.Release();
        return hr;
    }

    // The controlling unknown (the outer object's, or this object's own).
    IUnknown* ControllingUnknown() const { return m_pControl; }

  protected:
    CXlsComBase() : m_inner(this) { dcs::com::module::Lock(); }
    CXlsComBase(const CXlsComBase&) = delete;
    CXlsComBase& operator=(const CXlsComBase&) = delete;
    virtual ~CXlsComBase()
    {
        if (m_pMarshaler) m_pMarshaler->Release();
        dcs::com::module::Unlock();
    }

    IUnknown* m_pControl = nullptr;

  private:
    // The non-delegating unknown: identity, the object's interfaces, the marshaler.
    struct Inner final : IUnknown {
        explicit Inner(CXlsComBase* owner) : owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            if (ppv == nullptr) return E_POINTER;
            *ppv = nullptr;
            if (riid == IID_IUnknown) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            if (riid == IID_IMarshal) {
                return owner->m_pMarshaler ? owner->m_pMarshaler->QueryInterface(riid, ppv) : E_NOINTERFACE;
            }
            const HRESULT hr = static_cast<Derived*>(owner)->QueryOwnInterface(riid, ppv);
            if (SUCCEEDED(hr) && *ppv) static_cast<IUnknown*>(*ppv)->AddRef();
            return hr;
        }
        ULONG AddRef() override { return owner->m_cRef.fetch_add(1, std::memory_order_relaxed) + 1; }
        ULONG Release() override
        {
            const ULONG n = owner->m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (n == 0) {
                owner->m_cRef.store(1, std::memory_order_relaxed); // guards against re-entry while dying
                delete static_cast<Derived*>(owner);
            }
            return n;
        }
        CXlsComBase* owner;
    };

    Inner m_inner;
    std::atomic<ULONG> m_cRef{0};
    IUnknown* m_pMarshaler = nullptr;
};

// The IUnknown methods of every interface of the object: they go to the controlling unknown.
#define XLS_DELEGATING_IUNKNOWN                                                                                        \
    HRESULT QueryInterface(REFIID riid, void** ppv) override                                                           \
    {                                                                                                                  \
        return m_pControl->QueryInterface(riid, ppv);                                                                  \
    }                                                                                                                  \
    ULONG AddRef() override                                                                                            \
    {                                                                                                                  \
        return m_pControl->AddRef();                                                                                   \
    }                                                                                                                  \
    ULONG Release() override                                                                                           \
    {                                                                                                                  \
        return m_pControl->Release();                                                                                  \
    }
