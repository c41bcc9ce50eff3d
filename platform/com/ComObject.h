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
//
// Options of a class, as a constant of the class (default: none):
//   static constexpr unsigned kComOptions = dcs::com::kAggregatable | dcs::com::kFreeThreadedMarshaler;
// kAggregatable: an outer object may aggregate the object (CreateObject with pUnkOuter, asked for
// IID_IUnknown): the object's interfaces then answer with the outer object's identity and
// lifetime, and the outer object holds the inner, non-delegating unknown.
// kFreeThreadedMarshaler: the object aggregates the free-threaded marshaler (IID_IMarshal), so
// that its interface pointers can be used from any thread of the process.
#pragma once

#include "platform/com/Com.h"

#include <atomic>
#include <cstddef>
#include <iterator>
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
} // namespace module

inline constexpr unsigned kAggregatable = 1u;
inline constexpr unsigned kFreeThreadedMarshaler = 2u;

template <class Derived, class... Interfaces> class ComObject : public Interfaces...
{
    static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  public:
    ComObject() : inner_(this) { module::Lock(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // The IUnknown of every interface: the outer object's when aggregated, else the object's own.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (outer_) return outer_->QueryInterface(riid, ppv);
        return OwnQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return outer_ ? outer_->AddRef() : OwnAddRef(); }
    ULONG Release() override { return outer_ ? outer_->Release() : OwnRelease(); }

    // The object's identity (its IUnknown): the outer object's when aggregated.
    IUnknown* Identity() { return outer_ ? outer_ : OwnIdentity(); }

    // A new object, asked for riid. With an outer object (only for a class with kAggregatable)
    // riid must be IID_IUnknown: the outer object gets the inner, non-delegating unknown.
    template <class... Args> static HRESULT CreateObject(IUnknown* pUnkOuter, REFIID riid, void** ppv, Args&&... args)
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter && (!(Options() & kAggregatable) || riid != IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        Derived* p = nullptr;
        const HRESULT hr = Make(&p, pUnkOuter, std::forward<Args>(args)...);
        if (FAILED(hr)) return hr;
        const HRESULT qhr = p->OwnQueryInterface(riid, ppv);
        p->OwnRelease();
        return qhr;
    }
    // A new object (not aggregated) with one reference held by *pp.
    template <class... Args> static HRESULT Create(Derived** pp, Args&&... args)
    {
        if (!pp) return E_POINTER;
        return Make(pp, nullptr, std::forward<Args>(args)...);
    }

  protected:
    virtual ~ComObject()
    {
        if (marshaler_) marshaler_->Release();
        module::Unlock();
    }

  private:
    static constexpr unsigned Options()
    {
        if constexpr (requires { Derived::kComOptions; })
            return Derived::kComOptions;
        else
            return 0u;
    }

    template <class... Args> static HRESULT Make(Derived** pp, IUnknown* pUnkOuter, Args&&... args)
    {
        *pp = nullptr;
        Derived* p = new (std::nothrow) Derived(std::forward<Args>(args)...);
        if (!p) return E_OUTOFMEMORY;
        p->outer_ = pUnkOuter;
        p->OwnAddRef();
        HRESULT hr = S_OK;
        if constexpr ((Options() & kFreeThreadedMarshaler) != 0) {
            hr = CoCreateFreeThreadedMarshaler(p->Identity(), &p->marshaler_);
        }
        if constexpr (requires(Derived & d) { d.FinalConstruct(); }) {
            if (SUCCEEDED(hr)) hr = p->FinalConstruct();
        }
        if (FAILED(hr)) {
            p->OwnRelease();
            return hr;
        }
        *pp = p;
        return S_OK;
    }

    // The object's own unknown: the first interface, or the inner unknown when aggregated.
    IUnknown* OwnIdentity() { return outer_ ? static_cast<IUnknown*>(&inner_) : static_cast<First*>(this); }

    // The non-delegating IUnknown.
    HRESULT OwnQueryInterface(REFIID riid, void** ppv)
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = OwnIdentity();
            OwnAddRef();
            return S_OK;
        }
        if ((Find<Interfaces>(riid, ppv) || ...)) {
            AddRef();
            return S_OK;
        }
        if (riid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(riid, ppv);
        if constexpr (requires(Derived & d) { d.QueryInterfaceExtra(riid, ppv); }) {
            return static_cast<Derived*>(this)->QueryInterfaceExtra(riid, ppv);
        }
        return E_NOINTERFACE;
    }
    ULONG OwnAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG OwnRelease()
    {
        const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) {
            // Guards against re-entry while dying, and marks the object for TryAddRef.
            refs_.store(kDyingRefs, std::memory_order_relaxed);
            delete this;
        }
        return n;
    }

    // The inner unknown that an outer object holds.
    struct Inner final : IUnknown {
        explicit Inner(ComObject* owner) : owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->OwnQueryInterface(riid, ppv); }
        ULONG AddRef() override { return owner->OwnAddRef(); }
        ULONG Release() override { return owner->OwnRelease(); }
        ComObject* owner;
    };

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

  protected:
    // A reference for a thread of the object's own that may meet the last Release of another
    // thread: taken only while the object is alive, never once it is being destroyed (false
    // then, and for an aggregated object).
    bool TryAddRef()
    {
        if (outer_ != nullptr) return false;
        ULONG n = refs_.load(std::memory_order_relaxed);
        while (n != 0 && n < kDyingRefs)
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }

  private:
    static constexpr ULONG kDyingRefs = 0x40000000u;
    std::atomic<ULONG> refs_{0};
    IUnknown* outer_ = nullptr;     // the controlling unknown when aggregated
    IUnknown* marshaler_ = nullptr; // the aggregated free-threaded marshaler (kFreeThreadedMarshaler)
    Inner inner_;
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

} // namespace module
} // namespace dcs::com

constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

// The four entry points of an in-process server whose classes are one ServerClass table and
// that registers nothing beyond them.
#define DCS_SERVER_ENTRY_POINTS(classes)                                                                               \
    extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)     \
    {                                                                                                                  \
        return dcs::com::module::GetServerClassObject(classes, std::size(classes), rclsid, riid, ppv);                 \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow()                                                \
    {                                                                                                                  \
        return dcs::com::module::CanUnloadNow();                                                                       \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer()                                              \
    {                                                                                                                  \
        return dcs::com::RegisterServerClasses(reinterpret_cast<const void*>(&DllGetClassObject), classes,             \
                                               std::size(classes));                                                    \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer()                                            \
    {                                                                                                                  \
        return dcs::com::UnregisterServerClasses(classes, std::size(classes));                                         \
    }
