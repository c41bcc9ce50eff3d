// Proxies: making an interface callable across apartments.
//
// An interface is described once by its method table (the methods in vtable order); a proxy
// class implements each method with one line that forwards the call by its number:
//
//   DCS_INTERFACE_METHODS(ITrace, &ITrace::Out, &ITrace::Flags);
//   class CTraceProxy : public dcs::com::InterfaceProxy<ITrace> {
//   public:
//       using InterfaceProxy::InterfaceProxy;
//       HRESULT Out(BSTR text) override { return Call<0>(text); }
//       HRESULT Flags(long* flags) override { return Call<1>(flags); }
//   };
//   DCS_REGISTER_PROXY(ITrace, CTraceProxy);
//
// A forwarded call runs the method on the object's apartment thread while the caller waits.
// The parameter types say what travels: an interface pointer (`IFoo*`) in, an interface
// pointer out (`IFoo**`, or `void**` typed by the REFIID before it), a VARIANT holding an
// interface (`VARIANT*` in or out, `const VARIANT&`, `VARIANT`, the arguments of
// `DISPPARAMS*`) are marshaled for the receiving apartment; everything else (numbers, BSTRs,
// arrays, pointers to plain data) is passed as it is, which is safe because the caller waits.
// Arrays of interfaces and interfaces inside VT_BYREF variants are passed as they are.
//
// Register proxies in programs: a library that may be unloaded (an in-process server) must not
// register any, or the registration would outlive its code.
//
// The same proxy class serves objects in other processes: there a call travels by its method
// number, and the parameter types say how each argument crosses (RpcCodec.h). The program
// that serves such objects registers the interface too (DCS_REGISTER_PROXY registers the stub
// that runs the calls it receives).
#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/MethodTable.h"
#include "platform/com/RpcCodec.h"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace dcs::com
{

// State carried from one argument to the next while a call is marshaled.
struct MarshalContext {
    IID lastIid = IID_IUnknown; // the last REFIID argument, typing a following void**
};

// How one parameter crosses. Steps: PrepareIn (caller's thread), UnmarshalIn and CalleeArg
// (object's thread), FinishCallee (object's thread, after the call), FinishCaller (caller's
// thread, after the call or when the call could not be made).
template <class P> struct ArgMarshal {
    template <class A> ArgMarshal(A&& a) : value(std::forward<A>(a)) {}
    HRESULT PrepareIn(MarshalContext&) { return S_OK; }
    HRESULT UnmarshalIn() { return S_OK; }
    P CalleeArg() { return static_cast<P>(value); }
    void FinishCallee() {}
    void FinishCaller() {}
    P value;
};

template <> struct ArgMarshal<const GUID&> {
    ArgMarshal(const GUID& g) : value(g) {}
    HRESULT PrepareIn(MarshalContext& ctx)
    {
        ctx.lastIid = value;
        return S_OK;
    }
    HRESULT UnmarshalIn() { return S_OK; }
    const GUID& CalleeArg() { return value; }
    void FinishCallee() {}
    void FinishCaller() {}
    const GUID& value;
};

// An interface pointer in.
template <MarshaledInterface I> struct ArgMarshal<I*> {
    ArgMarshal(I* p) : value(p) {}
    HRESULT PrepareIn(MarshalContext&) { return MarshalInterface(value, dcs::IidOf<I>::value, token); }
    HRESULT UnmarshalIn()
    {
        return UnmarshalInterface(std::move(token), dcs::IidOf<I>::value, reinterpret_cast<void**>(&callee));
    }
    I* CalleeArg() { return callee; }
    void FinishCallee()
    {
        if (callee) callee->Release();
        callee = nullptr;
    }
    void FinishCaller() {}
    I* value;
    I* callee = nullptr;
    MarshalToken token;
};

// An interface pointer out, typed by its declaration or (void**) by the REFIID before it.
class InterfaceOutArg
{
  public:
    explicit InterfaceOutArg(void** p) : value_(p) {}
    HRESULT PrepareIn(MarshalContext& ctx, REFIID iid)
    {
        iid_ = iid == IID_NULL ? ctx.lastIid : iid;
        return S_OK;
    }
    void** CalleeArg() { return value_ ? &callee_ : nullptr; }
    void FinishCallee()
    {
        if (!callee_) return;
        MarshalInterface(static_cast<IUnknown*>(callee_), iid_, token_);
        static_cast<IUnknown*>(callee_)->Release();
        callee_ = nullptr;
    }
    void FinishCaller()
    {
        if (!value_) return;
        *value_ = nullptr;
        if (!token_.IsNull()) UnmarshalInterface(std::move(token_), iid_, value_);
    }

  private:
    void** value_;
    void* callee_ = nullptr;
    IID iid_ = IID_NULL;
    MarshalToken token_;
};

template <MarshaledInterface I> struct ArgMarshal<I**> {
    ArgMarshal(I** p) : out(reinterpret_cast<void**>(p)) {}
    HRESULT PrepareIn(MarshalContext& ctx) { return out.PrepareIn(ctx, dcs::IidOf<I>::value); }
    HRESULT UnmarshalIn() { return S_OK; }
    I** CalleeArg() { return reinterpret_cast<I**>(out.CalleeArg()); }
    void FinishCallee() { out.FinishCallee(); }
    void FinishCaller() { out.FinishCaller(); }
    InterfaceOutArg out;
};

template <> struct ArgMarshal<void**> {
    ArgMarshal(void** p) : out(p) {}
    HRESULT PrepareIn(MarshalContext& ctx) { return out.PrepareIn(ctx, IID_NULL); }
    HRESULT UnmarshalIn() { return S_OK; }
    void** CalleeArg() { return out.CalleeArg(); }
    void FinishCallee() { out.FinishCallee(); }
    void FinishCaller() { out.FinishCaller(); }
    InterfaceOutArg out;
};

// A VARIANT* argument, in, out or both: an interface it holds on the way in reaches the object
// as a pointer for the object's apartment; an interface the object leaves in it reaches the
// caller as a pointer for the caller's apartment.
class VariantArg
{
  public:
    explicit VariantArg(VARIANT* v) : caller_(v) {}
    HRESULT PrepareIn();
    HRESULT UnmarshalIn();
    VARIANT* CalleeArg() { return replaced_ ? &local_ : caller_; }
    void FinishCallee();
    void FinishCaller();

  private:
    VARIANT* caller_;
    VARIANT local_{};
    bool replaced_ = false;             // local_ stands in for the caller's variant
    bool changed_ = false;              // the object wrote a new value
    IUnknown* inPointer_ = nullptr;     // the caller's interface
    IUnknown* calleePointer_ = nullptr; // what the object got for it
    MarshalToken in_;
    MarshalToken out_;
    VARTYPE outVt_ = VT_EMPTY;
};

// A VARIANT passed by value or by const reference: in only.
class VariantInArg
{
  public:
    explicit VariantInArg(const VARIANT& v) : caller_(v), local_(v) {}
    HRESULT PrepareIn();
    HRESULT UnmarshalIn();
    VARIANT& CalleeArg() { return local_; }
    void FinishCallee();

  private:
    const VARIANT& caller_;
    VARIANT local_;
    bool replaced_ = false;
    MarshalToken in_;
};

// The arguments of IDispatch::Invoke: in only (VT_BYREF arguments are passed as they are).
class DispParamsArg
{
  public:
    explicit DispParamsArg(DISPPARAMS* p) : caller_(p) {}
    HRESULT PrepareIn();
    HRESULT UnmarshalIn();
    DISPPARAMS* CalleeArg() { return replaced_ ? &local_ : caller_; }
    void FinishCallee();

  private:
    DISPPARAMS* caller_;
    DISPPARAMS local_{};
    std::vector<VARIANT> vars_;
    std::vector<std::pair<UINT, MarshalToken>> tokens_;
    std::vector<UINT> unmarshaled_;
    bool replaced_ = false;
};

template <> struct ArgMarshal<VARIANT*> {
    ArgMarshal(VARIANT* v) : arg(v) {}
    HRESULT PrepareIn(MarshalContext&) { return arg.PrepareIn(); }
    HRESULT UnmarshalIn() { return arg.UnmarshalIn(); }
    VARIANT* CalleeArg() { return arg.CalleeArg(); }
    void FinishCallee() { arg.FinishCallee(); }
    void FinishCaller() { arg.FinishCaller(); }
    VariantArg arg;
};

template <> struct ArgMarshal<const VARIANT&> {
    ArgMarshal(const VARIANT& v) : arg(v) {}
    HRESULT PrepareIn(MarshalContext&) { return arg.PrepareIn(); }
    HRESULT UnmarshalIn() { return arg.UnmarshalIn(); }
    const VARIANT& CalleeArg() { return arg.CalleeArg(); }
    void FinishCallee() { arg.FinishCallee(); }
    void FinishCaller() {}
    VariantInArg arg;
};

template <> struct ArgMarshal<VARIANT> {
    ArgMarshal(const VARIANT& v) : arg(v) {}
    HRESULT PrepareIn(MarshalContext&) { return arg.PrepareIn(); }
    HRESULT UnmarshalIn() { return arg.UnmarshalIn(); }
    VARIANT CalleeArg() { return arg.CalleeArg(); }
    void FinishCallee() { arg.FinishCallee(); }
    void FinishCaller() {}
    VariantInArg arg;
};

template <> struct ArgMarshal<DISPPARAMS*> {
    ArgMarshal(DISPPARAMS* p) : arg(p) {}
    HRESULT PrepareIn(MarshalContext&) { return arg.PrepareIn(); }
    HRESULT UnmarshalIn() { return arg.UnmarshalIn(); }
    DISPPARAMS* CalleeArg() { return arg.CalleeArg(); }
    void FinishCallee() { arg.FinishCallee(); }
    void FinishCaller() {}
    DispParamsArg arg;
};

// Base of a proxy class for the interface Itf: IUnknown goes to the proxy manager, and Call<N>
// forwards method N of InterfaceMethods<Itf>, to another apartment or another process.
template <class Itf> class InterfaceProxy : public Itf, public ProxyBase
{
  public:
    InterfaceProxy(ProxyManager* manager, REFIID iid) : ProxyBase(manager, iid) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return ProxyQueryInterface(manager_, riid, ppv); }
    ULONG AddRef() override { return ProxyAddRef(manager_); }
    ULONG Release() override { return ProxyRelease(manager_); }
    IUnknown* Interface() override { return static_cast<Itf*>(this); }

  protected:
    template <std::size_t N, class... A> HRESULT Call(A&&... args)
    {
        if (manager_->IsRemote()) return RemoteMethod<Itf, N>::Call(manager_, iid_, std::forward<A>(args)...);
        return CallMethod(std::get<N>(InterfaceMethods<Itf>::table), std::forward<A>(args)...);
    }

    template <class... P, class... A> HRESULT CallMethod(HRESULT (Itf::*method)(P...), A&&... args)
    {
        static_assert(sizeof...(P) == sizeof...(A), "wrong number of arguments for the method");
        if (CallerIsHome()) {
            IUnknown* target = HomeTarget();
            if (!target) return RPC_E_DISCONNECTED;
            return (static_cast<Itf*>(target)->*method)(std::forward<A>(args)...);
        }
        std::tuple<ArgMarshal<P>...> frame(std::forward<A>(args)...);
        MarshalContext ctx;
        HRESULT hr = S_OK;
        std::apply([&](auto&... m) { ((hr = SUCCEEDED(hr) ? m.PrepareIn(ctx) : hr), ...); }, frame);
        if (SUCCEEDED(hr)) {
            hr = Invoke([&](IUnknown* target) -> HRESULT {
                HRESULT r = S_OK;
                std::apply([&](auto&... m) { ((r = SUCCEEDED(r) ? m.UnmarshalIn() : r), ...); }, frame);
                if (SUCCEEDED(r))
                    r = std::apply([&](auto&... m) { return (static_cast<Itf*>(target)->*method)(m.CalleeArg()...); },
                                   frame);
                std::apply([&](auto&... m) { (m.FinishCallee(), ...); }, frame);
                return r;
            });
        }
        std::apply([&](auto&... m) { (m.FinishCaller(), ...); }, frame);
        return hr;
    }
};

template <class ProxyClass> ProxyBase* MakeProxy(ProxyManager* manager, REFIID iid)
{
    return new ProxyClass(manager, iid);
}

} // namespace dcs::com

namespace dcs::com
{
// Registers the proxy class of Itf and the stub that runs calls from other processes.
template <class Itf, class ProxyClass> bool RegisterInterface()
{
    RegisterProxyFactory(dcs::IidOf<Itf>::value, &MakeProxy<ProxyClass>);
    RegisterRemoteStub(dcs::IidOf<Itf>::value, &RemoteStub<Itf>::Dispatch);
    return true;
}
} // namespace dcs::com

// Registers ProxyClass as the proxy of Interface, and its stub (namespace scope, once per
// program).
#define DCS_REGISTER_PROXY(Interface, ProxyClass)                                                                      \
    inline const bool dcs_proxy_registered_##ProxyClass = ::dcs::com::RegisterInterface<Interface, ProxyClass>()
