// Implementing COM objects: a CRTP base with atomic reference counting and QueryInterface
// from the list of implemented interfaces, the module lock count behind DllCanUnloadNow, and
// the pieces an in-process server library needs (class factory, DllGetClassObject,
// DllRegisterServer / DllUnregisterServer).
//
//   class CTrace : public dcs::com::ComObject<CTrace, ITrace, ISupportErrorInfo> { ... };
//   CTrace::CreateObject(nullptr, riid, ppv);   // a new object answering riid
//
// Each interface needs its identifier (DCS_DECLARE_IID). An interface derived from IDispatch
// also answers IID_IDispatch. A class may add answers with
//   HRESULT QueryInterfaceExtra(REFIID riid, void** ppv);   // AddRef'd result or E_NOINTERFACE
// and may set itself up after construction with
//   HRESULT FinalConstruct();                                // a failure destroys the object
#pragma once

#include "platform/com/Com.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dcs::com
{

// State of the executable or shared library that includes this header: each module has its
// own (hidden symbols are neither exported nor shared between modules).
namespace [[gnu::visibility("hidden")]] module
{
inline std::atomic<long> g_locks{0};
inline void Lock()
{
    g_locks.fetch_add(1, std::memory_order_relaxed);
}
inline void Unlock()
{
    g_locks.fetch_sub(1, std::memory_order_acq_rel);
}
// Objects of this module alive plus IClassFactory::LockServer locks.
inline long LockCount()
{
    return g_locks.load(std::memory_order_acquire);
}
// The answer of DllCanUnloadNow.
inline HRESULT CanUnloadNow()
{
    return LockCount() == 0 ? S_OK : S_FALSE;
}
} // namespace gnu::visibility("hidden")]]module

template <class Derived, class... Interfaces> class ComObject : public Interfaces...
{
    static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  public:
    ComObject() { module::Lock(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = Identity();
        } else if (!(Find<Interfaces>(riid, ppv) || ...)) {
            if constexpr (requires(Derived & d) { d.QueryInterfaceExtra(riid, ppv); }) {
                return static_cast<Derived*>(this)->QueryInterfaceExtra(riid, ppv);
            }
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

    // The object's identity (its IUnknown).
    IUnknown* Identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

    // A new object, asked for riid. pUnkOuter must be null (no aggregation).
    template <class... Args> static HRESULT CreateObject(IUnknown* pUnkOuter, REFIID riid, void** ppv, Args&&... args)
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        Derived* p = nullptr;
        const HRESULT hr = Create(&p, std::forward<Args>(args)...);
        if (FAILED(hr)) return hr;
        const HRESULT qhr = p->QueryInterface(riid, ppv);
        p->Release();
        return qhr;
    }
    // A new object with one reference held by *pp.
    template <class... Args> static HRESULT Create(Derived** pp, Args&&... args)
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        Derived* p = new (std::nothrow) Derived(std::forward<Args>(args)...);
        if (!p) return E_OUTOFMEMORY;
        p->AddRef();
        if constexpr (requires(Derived & d) { d.FinalConstruct(); }) {
            const HRESULT hr = p->FinalConstruct();
            if (FAILED(hr)) {
                p->Release();
                return hr;
            }
        }
        *pp = p;
        return S_OK;
    }

  protected:
    virtual ~ComObject() { module::Unlock(); }

  private:
    template <class I> bool Find(REFIID riid, void** ppv)
    {
        if (riid == dcs::IidOf<I>::value) {
            *ppv = static_cast<I*>(this);
            return true;
        }
        if constexpr (std::is_base_of_v<IDispatch, I> && !std::is_same_v<IDispatch, I>) {
            if (riid == IID_IDispatch) {
                *ppv = static_cast<IDispatch*>(static_cast<I*>(this));
                return true;
            }
        }
        return false;
    }

    std::atomic<ULONG> refs_{0};
};

// What an in-process server registers for one of its classes.
struct ServerClass {
    CLSID clsid;
    const char* description;              // default value of the class key
    const char* progId;                   // "Zarvo.Trace.1", or nullptr
    const char* versionIndependentProgId; // "Zarvo.Trace", or nullptr
    const char* threadingModel;           // "Apartment", "Both", "Free", or nullptr
    CreatorFunction create;
};

// For DllRegisterServer: writes HKCR\CLSID\{clsid} (description; InprocServer32 = the path of
// the library that contains moduleAddress, with its ThreadingModel; ProgID;
// VersionIndependentProgID), HKCR\<ProgID>\CLSID, and HKCR\<VersionIndependentProgID> with
// CLSID and CurVer. SELFREG_E_CLASS when a key cannot be written.
HRESULT RegisterServerClasses(const void* moduleAddress, const ServerClass* classes, std::size_t count);
// For DllUnregisterServer: removes the class keys, and the ProgID keys that name the class.
HRESULT UnregisterServerClasses(const ServerClass* classes, std::size_t count);

namespace [[gnu::visibility("hidden")]] module
{

// A class factory over a creator function; it counts as a lock of its module while alive.
class FunctionFactory final : public ComObject<FunctionFactory, IClassFactory>
{
  public:
    explicit FunctionFactory(CreatorFunction create) : create_(create) {}

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return create_(pUnkOuter, riid, ppv);
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (fLock)
            Lock();
        else
            Unlock();
        return S_OK;
    }

  private:
    CreatorFunction create_;
};

// For DllGetClassObject: the class factory of one of the classes.
inline HRESULT GetServerClassObject(const ServerClass* classes, std::size_t count, REFCLSID rclsid, REFIID riid,
                                    void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (std::size_t i = 0; i < count; ++i)
        if (classes[i].clsid == rclsid) return FunctionFactory::CreateObject(nullptr, riid, ppv, classes[i].create);
    return CLASS_E_CLASSNOTAVAILABLE;
}

} // namespace gnu::visibility("hidden")]]module
} // namespace dcs::com

constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
