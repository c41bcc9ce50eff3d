// Proxies of the interfaces COM itself defines.
#include "platform/com/ComInternal.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Proxy.h"

#include <algorithm>
#include <vector>

// Gives the interfaces COM itself defines their proxies, so they can be called from another
// apartment or process. Each method list fixes the numbers of an interface's methods, counted from
// 0, and a proxy's override hands its arguments to Call with its method's number, so list order
// and Call index have to agree. The enumerators' Next goes another way: NextAcross runs it in the
// object's apartment and brings the fetched pointers back as marshal tokens.
// RegisterBuiltinProxies ties each interface to its proxy class.
DCS_INTERFACE_METHODS(IClassFactory, &IClassFactory::CreateInstance, &IClassFactory::LockServer);
DCS_INTERFACE_METHODS(IDispatch, &IDispatch::GetTypeInfoCount, &IDispatch::GetTypeInfo, &IDispatch::GetIDsOfNames,
                      &IDispatch::Invoke);
DCS_INTERFACE_METHODS(ISupportErrorInfo, &ISupportErrorInfo::InterfaceSupportsErrorInfo);
DCS_INTERFACE_METHODS(IConnectionPointContainer, &IConnectionPointContainer::EnumConnectionPoints,
                      &IConnectionPointContainer::FindConnectionPoint);
DCS_INTERFACE_METHODS(IConnectionPoint, &IConnectionPoint::GetConnectionInterface,
                      &IConnectionPoint::GetConnectionPointContainer, &IConnectionPoint::Advise,
                      &IConnectionPoint::Unadvise, &IConnectionPoint::EnumConnections);
DCS_INTERFACE_METHODS(IEnumConnections, &IEnumConnections::Next, &IEnumConnections::Skip, &IEnumConnections::Reset,
                      &IEnumConnections::Clone);
DCS_INTERFACE_METHODS(IEnumConnectionPoints, &IEnumConnectionPoints::Next, &IEnumConnectionPoints::Skip,
                      &IEnumConnectionPoints::Reset, &IEnumConnectionPoints::Clone);

// Next fills an array given by pointer and count: enumerators are not offered across
// processes (their other methods are).
template <> struct dcs::com::RemoteMethod<IEnumConnections, 0> : dcs::com::RefusedRemoteMethod {
};
// The 0 is the place of Next in the method list, so Next has to stay first there. An explicit
// specialization must also be declared before the first use that would instantiate the general
// template, hence its place ahead of the proxy classes.
template <> struct dcs::com::RemoteMethod<IEnumConnectionPoints, 0> : dcs::com::RefusedRemoteMethod {
};

namespace dcs::com
{
namespace
{

class ClassFactoryProxy final : public InterfaceProxy<IClassFactory>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override { return Call<0>(outer, riid, ppv); }
    HRESULT LockServer(BOOL lock) override { return Call<1>(lock); }
};

class DispatchProxy final : public InterfaceProxy<IDispatch>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetTypeInfoCount(UINT* count) override { return Call<0>(count); }
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override { return Call<1>(index, lcid, info); }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override
    {
        return Call<2>(riid, names, count, lcid, ids);
    }
    // Hides ProxyBase::Invoke within this class: an unqualified Invoke here is IDispatch's method,
    // not the switch to the object's apartment.
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override
    {
        return Call<3>(id, riid, lcid, flags, params, result, excepInfo, argErr);
    }
};

class SupportErrorInfoProxy final : public InterfaceProxy<ISupportErrorInfo>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return Call<0>(riid); }
};

class ConnectionPointContainerProxy final : public InterfaceProxy<IConnectionPointContainer>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override { return Call<0>(pp); }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override { return Call<1>(riid, pp); }
};

class ConnectionPointProxy final : public InterfaceProxy<IConnectionPoint>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetConnectionInterface(IID* iid) override { return Call<0>(iid); }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override { return Call<1>(pp); }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return Call<2>(sink, cookie); }
    HRESULT Unadvise(DWORD cookie) override { return Call<3>(cookie); }
    HRESULT EnumConnections(IEnumConnections** pp) override { return Call<4>(pp); }
};

// Next of an enumerator of interface pointers: each pointer fetched travels like an out
// argument (as IUnknown). get/set reach an item's interface pointer.
using InvokeFn = std::function<HRESULT(const std::function<HRESULT(IUnknown*)>&)>;

// Runs on the caller's thread, while the lambda given to invoke runs in the object's apartment.
// Both use got and tokens by reference, which works because the caller waits for the call.
// Pointers cross only as tokens; the other fields of an item are copied as they are.
template <class Itf, class Item, class Get, class Set>
HRESULT NextAcross(const InvokeFn& invoke, ULONG count, Item* items, ULONG* fetched, Get get, Set set)
{
    // fetched may be null only when at most one item is asked for; with more, the caller could not
    // tell how many came.
    if (!items || (count > 1 && !fetched)) return E_POINTER;
    // Bounded: a huge count from the caller must not become a huge allocation.
    const ULONG asked = std::min<ULONG>(count, 4096);
    std::vector<Item> got(asked);
    std::vector<MarshalToken> tokens;
    const HRESULT hr = invoke([&](IUnknown* target) -> HRESULT {
        ULONG n = 0;
        const HRESULT r = static_cast<Itf*>(target)->Next(asked, got.data(), &n);
        // An object that reports more than it was asked for must not make the loop run past got:
        // asked 3 and reported 5 gives 3.
        n = std::min(n, asked);
        tokens.resize(n);
        for (ULONG i = 0; i < n; ++i) {
            IUnknown* p = get(got[i]);
            MarshalInterface(p, IID_IUnknown, tokens[i]);
            // The token holds a reference of its own, so the one Next handed out is given back
            // here, still in the object's apartment.
            if (p) p->Release();
            set(got[i], nullptr);
        }
        return r;
    });
    // tokens is resized only inside the call, so when the object was not reached n is 0, no item
    // is written and *fetched becomes 0.
    const ULONG n = static_cast<ULONG>(tokens.size());
    for (ULONG i = 0; i < n; ++i) {
        items[i] = got[i];
        void* pv = nullptr;
        UnmarshalInterface(std::move(tokens[i]), IID_IUnknown, &pv);
        set(items[i], static_cast<IUnknown*>(pv));
    }
    if (fetched) *fetched = n;
    if (FAILED(hr)) return hr;
    // The success code is worked out anew: 3 asked and 3 fetched gives S_OK, 3 asked and 2 fetched
    // gives S_FALSE, whichever success code the object returned.
    return n == count ? S_OK : S_FALSE;
}

class EnumConnectionsProxy final : public InterfaceProxy<IEnumConnections>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) override
    {
        // In the object's own STA the pointers are already right for the caller, so the object
        // fills the caller's array directly.
        if (CallerIsHome()) {
            IUnknown* t = HomeTarget();
            return t ? static_cast<IEnumConnections*>(t)->Next(count, items, fetched) : RPC_E_DISCONNECTED;
        }
        // CallerIsHome is false for an object in another process, so its Next also arrives at
        // ProxyBase::Invoke and fails with E_NOTIMPL.
        return NextAcross<IEnumConnections>(
            [this](const std::function<HRESULT(IUnknown*)>& call) { return ProxyBase::Invoke(call); }, count, items,
            fetched, [](CONNECTDATA& d) { return d.pUnk; }, [](CONNECTDATA& d, IUnknown* p) { d.pUnk = p; });
    }
    HRESULT Skip(ULONG count) override { return Call<1>(count); }
    HRESULT Reset() override { return Call<2>(); }
    HRESULT Clone(IEnumConnections** pp) override { return Call<3>(pp); }
};

class EnumConnectionPointsProxy final : public InterfaceProxy<IEnumConnectionPoints>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) override
    {
        if (CallerIsHome()) {
            IUnknown* t = HomeTarget();
            return t ? static_cast<IEnumConnectionPoints*>(t)->Next(count, items, fetched) : RPC_E_DISCONNECTED;
        }
        // Connection points travel as IUnknown and are asked for IConnectionPoint here.
        auto get = [](IConnectionPoint*& p) -> IUnknown* { return p; };
        // Takes over the reference on unk: it is released whether or not the query succeeds, and a
        // successful query leaves the item with its own reference. NextAcross also calls this with
        // null, to clear an item whose pointer now travels in a token.
        auto set = [](IConnectionPoint*& p, IUnknown* unk) {
            p = nullptr;
            if (!unk) return;
            void* pv = nullptr;
            if (SUCCEEDED(unk->QueryInterface(IID_IConnectionPoint, &pv))) p = static_cast<IConnectionPoint*>(pv);
            unk->Release();
        };
        const HRESULT hr = NextAcross<IEnumConnectionPoints>(
            [this](const std::function<HRESULT(IUnknown*)>& call) { return ProxyBase::Invoke(call); }, count, items,
            fetched, get, set);
        return hr;
    }
    HRESULT Skip(ULONG count) override { return Call<1>(count); }
    HRESULT Reset() override { return Call<2>(); }
    HRESULT Clone(IEnumConnectionPoints** pp) override { return Call<3>(pp); }
};

} // namespace

// The proxy classes are local to this file, so the rest of the program reaches them through what
// is registered here. A further interface needs its method list, a proxy class and a line below.
void RegisterBuiltinProxies()
{
    RegisterInterface<IClassFactory, ClassFactoryProxy>();
    RegisterInterface<IDispatch, DispatchProxy>();
    RegisterInterface<ISupportErrorInfo, SupportErrorInfoProxy>();
    RegisterInterface<IConnectionPointContainer, ConnectionPointContainerProxy>();
    RegisterInterface<IConnectionPoint, ConnectionPointProxy>();
    RegisterInterface<IEnumConnections, EnumConnectionsProxy>();
    RegisterInterface<IEnumConnectionPoints, EnumConnectionPointsProxy>();
}

} // namespace dcs::com
