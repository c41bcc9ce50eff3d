// Calls to objects in another process, described by an interface's method table (Proxy.h).
//
// A proxy whose object lives in another process sends each call as the object, the IID, the
// method number and one value per parameter (a VARIANT in the variant stream format, or
// "absent" for a null pointer), and gets back the HRESULT, one value per parameter and the
// error info (RpcFrame.h). The parameter types say what travels:
//
//   numbers, enums, bool (by value)           in
//   pointers to them (long*, DWORD*, enum*)   in and out (the pointed-to value goes both ways)
//   const pointers to them (const long*)      in (one value)
//   BSTR                                      in (null stays null)
//   const OLECHAR*, const char*               in (a zero-terminated text)
//   BSTR*                                     out (the caller's old value is not read)
//   GUID, REFIID, REFCLSID                    in
//   GUID*                                     out
//   VARIANT, const VARIANT&                   in
//   VARIANT*                                  in and out (unchanged values do not travel back)
//   SAFEARRAY*                                in
//   SAFEARRAY**                               out
//   IFoo* (an interface with an IID)          in, as an object reference; arrives as a proxy
//   IFoo**, and void** after a REFIID         out, the same way
//
// Interface pointers inside VARIANTs (also in arrays of VARIANT, VT_UNKNOWN or VT_DISPATCH)
// travel the same way. A pointer parameter stands for exactly one value: a method that takes
// an array as pointer and count (IEnumXxx::Next, a buffer) must not be left to these rules;
// give it a RemoteMethod specialisation (RefusedRemoteMethod, or one that sends the array).
// Other parameter types (pointers to structures, BYTE buffers, char*) cannot be described by
// the type alone: a call with one answers E_NOTIMPL, unless the interface provides a
// RemoteMethod specialisation for the method (as IDispatch does for GetIDsOfNames and Invoke,
// RpcDispatch.cpp).
#pragma once

#include "platform/com/Apartment.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dcs::com
{

template <class Itf> struct InterfaceMethods; // MethodTable.h

template <class I>
concept MarshaledInterface = dcs::HasIid<I> && std::is_base_of_v<IUnknown, I>;

// The caller's side of one call to an object in another process (made by RpcChannel.cpp).
class RemoteCall
{
  public:
    // manager must be a remote proxy manager (ProxyManager::IsRemote).
    RemoteCall(ProxyManager* manager, REFIID iid, unsigned method);
    RemoteCall(const RemoteCall&) = delete;
    RemoteCall& operator=(const RemoteCall&) = delete;
    ~RemoteCall();

    // Appends the value of the next parameter: absent (a null pointer), or v. An interface
    // pointer in v travels as a reference for objectIid (IID_NULL: IUnknown, or IDispatch for
    // VT_DISPATCH). Failures: the variant stream's (DISP_E_BADVARTYPE ...), or the channel's.
    HRESULT PutAbsent();
    HRESULT Put(const VARIANT& v, REFIID objectIid = IID_NULL);
    // Sends the call and waits for the reply, serving calls into the caller's apartment
    // meanwhile. Answers the method's HRESULT, or RPC_S_SERVER_UNAVAILABLE (0x800706BA) when the
    // other process is gone, RPC_E_DISCONNECTED when the object was disconnected. The calling
    // thread's error info becomes the one the call left (or none).
    HRESULT Invoke();
    // After Invoke: the value the callee left for parameter i, nullptr when there is none. The
    // caller may take what it holds (setting its vt to VT_EMPTY).
    VARIANT* Out(unsigned i);
    // After Invoke: the callee left the in/out value of parameter i as it got it.
    bool Unchanged(unsigned i) const;

  private:
    struct State;
    State* state_;
    alignas(std::max_align_t) unsigned char storage_[640];
};

// The callee's side of one incoming call: the arguments as they came (interface pointers in
// them are right for the calling thread), and the results the stub gives back.
class RemoteCallee
{
  public:
    virtual unsigned ArgCount() const = 0;
    // Argument i (nullptr when absent); the stub may take what it holds.
    virtual VARIANT* Arg(unsigned i) = 0;
    // True when v would travel as the very bytes argument i came in (v holds no object).
    virtual bool SameAsArg(unsigned i, const VARIANT& v) const = 0;
    // Results, one per parameter in order.
    virtual void PutAbsent() = 0;
    virtual void PutUnchanged() = 0;
    virtual void Put(const VARIANT& v, REFIID objectIid = IID_NULL) = 0;

  protected:
    ~RemoteCallee() = default;
};

// The stub of an interface: runs method number `method` of the interface pointer target
// (the interface the stub was registered for) with the call's arguments.
using RemoteStubFunction = HRESULT (*)(void* target, unsigned method, RemoteCallee& callee);
void RegisterRemoteStub(REFIID iid, RemoteStubFunction stub);
RemoteStubFunction FindRemoteStub(REFIID iid);

namespace remote
{

struct Context {
    IID lastIid = IID_NULL; // the last REFIID parameter, typing a following void**
};

template <class T>
concept CharType = std::is_same_v < std::remove_cv_t<T>,
char > || std::is_same_v<std::remove_cv_t<T>, signed char> || std::is_same_v<std::remove_cv_t<T>, unsigned char> ||
    std::is_same_v<std::remove_cv_t<T>, char16_t> || std::is_same_v<std::remove_cv_t<T>, wchar_t>;

template <class T>
concept Scalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// A plain value: a number or enum, not a character (character pointers are texts or buffers).
template <class T>
concept PlainScalar = Scalar<T> && !CharType<T>;

template <Scalar T> constexpr VARTYPE ScalarVt()
{
    if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "no wire form for this floating type");
        return sizeof(T) == 4 ? VT_R4 : VT_R8;
    } else {
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                      "no wire form for this integer size");
        return sizeof(T) == 1 ? VT_UI1 : sizeof(T) == 2 ? VT_I2 : sizeof(T) == 4 ? VT_I4 : VT_CY;
    }
}

// The bits of the value at p as a VARIANT (bool as 0/1).
template <Scalar T> VARIANT ScalarToVariant(const void* p)
{
    VARIANT v{};
    v.vt = ScalarVt<T>();
    if constexpr (std::is_same_v<std::remove_cv_t<T>, bool>) {
        unsigned char b;
        std::memcpy(&b, p, 1);
        v.bVal = b ? 1 : 0;
    } else {
        std::memcpy(&v.cyVal, p, sizeof(T));
    }
    return v;
}

// Writes the value of v to p; false when v is not of T's wire type.
template <Scalar T> bool VariantToScalar(const VARIANT& v, void* p)
{
    if (v.vt != ScalarVt<T>()) return false;
    if constexpr (std::is_same_v<std::remove_cv_t<T>, bool>) {
        const bool b = v.bVal != 0;
        std::memcpy(p, &b, sizeof(bool));
    } else {
        std::memcpy(p, &v.cyVal, sizeof(T));
    }
    return true;
}

HRESULT PutGuid(RemoteCall& call, const GUID& g);
void PutGuid(RemoteCallee& callee, const GUID& g);
bool GetGuid(const VARIANT* v, GUID& g);
HRESULT PutText(RemoteCall& call, const char16_t* text);
HRESULT PutNarrowText(RemoteCall& call, const char* text);
// Takes a VT_BSTR out of v (nullptr for anything else).
BSTR TakeBstr(VARIANT* v);
// Takes a VT_ARRAY out of v (nullptr for anything else).
SAFEARRAY* TakeArray(VARIANT* v);
HRESULT PutArray(RemoteCall& call, SAFEARRAY* psa);
void PutArray(RemoteCallee& callee, SAFEARRAY* psa);
// The interface iid of the object in v (VT_UNKNOWN / VT_DISPATCH), AddRef'd; S_OK with null
// for a null object or none; E_NOINTERFACE when it lacks the interface.
HRESULT QueryFromVariant(const VARIANT* v, REFIID iid, void** ppv);
// Text arguments the callee gets as zero-terminated text.
const char* NarrowTextOf(const VARIANT* v, std::string& storage, bool& ok);

} // namespace remote

// How one parameter of type P travels, on the caller's side (RemoteArg) and the callee's
// (RemoteCalleeArg). The primary templates refuse the type (E_NOTIMPL).
template <class P> struct RemoteArg {
    RemoteArg(P) {}
    HRESULT Put(RemoteCall&, remote::Context&) { return E_NOTIMPL; }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
};

template <class P> struct RemoteCalleeArg {
    HRESULT Get(RemoteCallee&, unsigned, remote::Context&) { return E_NOTIMPL; }
    P Value()
    {
        if constexpr (std::is_reference_v<P>)
            return dummy;
        else
            return P{};
    }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    std::remove_cvref_t<P> dummy{};
};

// Numbers and enums by value.
template <remote::Scalar P> struct RemoteArg<P> {
    RemoteArg(P v) : value(v) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return c.Put(remote::ScalarToVariant<P>(&value)); }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    P value;
};
template <remote::Scalar P> struct RemoteCalleeArg<P> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        VARIANT* v = c.Arg(i);
        return v && remote::VariantToScalar<P>(*v, &value) ? S_OK : RPC_E_INVALID_DATA;
    }
    P Value() { return value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    std::remove_cv_t<P> value{};
};

// Pointers to numbers: in and out; pointers to constant numbers: in.
template <remote::PlainScalar T> struct RemoteArg<T*> {
    RemoteArg(T* p) : ptr(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&)
    {
        return ptr ? c.Put(remote::ScalarToVariant<T>(ptr)) : c.PutAbsent();
    }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if constexpr (!std::is_const_v<T>) {
            if (VARIANT* v = ptr ? c.Out(i) : nullptr) remote::VariantToScalar<T>(*v, ptr);
        }
        return S_OK;
    }
    T* ptr;
};
template <remote::PlainScalar T> struct RemoteCalleeArg<T*> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        VARIANT* v = c.Arg(i);
        if (!v) return S_OK;
        present = true;
        return remote::VariantToScalar<T>(*v, &value) ? S_OK : RPC_E_INVALID_DATA;
    }
    T* Value() { return present ? &value : nullptr; }
    void PutOut(RemoteCallee& c)
    {
        if (present && !std::is_const_v<T>)
            c.Put(remote::ScalarToVariant<T>(&value));
        else
            c.PutAbsent();
    }
    std::remove_cv_t<T> value{};
    bool present = false;
};

// Texts.
template <> struct RemoteArg<BSTR> {
    RemoteArg(BSTR b) : value(b) {}
    HRESULT Put(RemoteCall& c, remote::Context&)
    {
        if (!value) return c.PutAbsent();
        VARIANT v{};
        v.vt = VT_BSTR;
        v.bstrVal = value;
        return c.Put(v);
    }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    BSTR value;
};
template <> struct RemoteCalleeArg<BSTR> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        VARIANT* v = c.Arg(i);
        if (!v) return S_OK;
        if (v->vt != VT_BSTR) return RPC_E_INVALID_DATA;
        value = v->bstrVal; // stays owned by the argument
        return S_OK;
    }
    BSTR Value() { return value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    BSTR value = nullptr;
};

template <> struct RemoteArg<const OLECHAR*> {
    RemoteArg(const OLECHAR* p) : value(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return remote::PutText(c, value); }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    const OLECHAR* value;
};
template <> struct RemoteCalleeArg<const OLECHAR*> : RemoteCalleeArg<BSTR> {
    const OLECHAR* Value() { return value; }
};

template <> struct RemoteArg<const char*> {
    RemoteArg(const char* p) : value(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return remote::PutNarrowText(c, value); }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    const char* value;
};
template <> struct RemoteCalleeArg<const char*> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        bool ok = true;
        value = remote::NarrowTextOf(c.Arg(i), storage, ok);
        return ok ? S_OK : RPC_E_INVALID_DATA;
    }
    const char* Value() { return value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    std::string storage;
    const char* value = nullptr;
};

template <> struct RemoteArg<BSTR*> {
    RemoteArg(BSTR* p) : ptr(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&)
    {
        if (!ptr) return c.PutAbsent();
        VARIANT marker{};
        return c.Put(marker);
    }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if (ptr) *ptr = remote::TakeBstr(c.Out(i));
        return S_OK;
    }
    BSTR* ptr;
};
template <> struct RemoteCalleeArg<BSTR*> {
    RemoteCalleeArg() = default;
    RemoteCalleeArg(const RemoteCalleeArg&) = delete;
    ~RemoteCalleeArg() { SysFreeString(value); }
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        present = c.Arg(i) != nullptr;
        return S_OK;
    }
    BSTR* Value() { return present ? &value : nullptr; }
    void PutOut(RemoteCallee& c)
    {
        if (!present || !value) return c.PutAbsent();
        VARIANT v{};
        v.vt = VT_BSTR;
        v.bstrVal = value;
        c.Put(v);
    }
    BSTR value = nullptr;
    bool present = false;
};

// GUIDs.
template <> struct RemoteArg<const GUID&> {
    RemoteArg(const GUID& g) : value(g) {}
    HRESULT Put(RemoteCall& c, remote::Context& ctx)
    {
        ctx.lastIid = value;
        return remote::PutGuid(c, value);
    }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    const GUID& value;
};
template <> struct RemoteCalleeArg<const GUID&> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context& ctx)
    {
        if (!remote::GetGuid(c.Arg(i), value)) return RPC_E_INVALID_DATA;
        ctx.lastIid = value;
        return S_OK;
    }
    const GUID& Value() { return value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    GUID value = GUID_NULL;
};
template <> struct RemoteArg<GUID> {
    RemoteArg(const GUID& g) : value(g) {}
    HRESULT Put(RemoteCall& c, remote::Context& ctx)
    {
        ctx.lastIid = value;
        return remote::PutGuid(c, value);
    }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    GUID value;
};
template <> struct RemoteCalleeArg<GUID> : RemoteCalleeArg<const GUID&> {
    GUID Value() { return value; }
};

template <> struct RemoteArg<GUID*> {
    RemoteArg(GUID* p) : ptr(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&)
    {
        if (!ptr) return c.PutAbsent();
        VARIANT marker{};
        return c.Put(marker);
    }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if (ptr && !remote::GetGuid(c.Out(i), *ptr)) *ptr = GUID_NULL;
        return S_OK;
    }
    GUID* ptr;
};
template <> struct RemoteCalleeArg<GUID*> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        present = c.Arg(i) != nullptr;
        return S_OK;
    }
    GUID* Value() { return present ? &value : nullptr; }
    void PutOut(RemoteCallee& c)
    {
        if (present)
            remote::PutGuid(c, value);
        else
            c.PutAbsent();
    }
    GUID value = GUID_NULL;
    bool present = false;
};

// VARIANTs.
template <> struct RemoteArg<const VARIANT&> {
    RemoteArg(const VARIANT& v) : value(v) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return c.Put(value); }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    const VARIANT& value;
};
template <> struct RemoteCalleeArg<const VARIANT&> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        VARIANT* v = c.Arg(i);
        if (!v) return RPC_E_INVALID_DATA;
        value = v; // stays owned by the argument
        return S_OK;
    }
    const VARIANT& Value() { return *value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    VARIANT* value = nullptr;
};
template <> struct RemoteArg<VARIANT> {
    RemoteArg(const VARIANT& v) : value(v) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return c.Put(value); }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    VARIANT value; // shallow: the caller's value outlives the call
};
template <> struct RemoteCalleeArg<VARIANT> : RemoteCalleeArg<const VARIANT&> {
    VARIANT Value() { return *value; }
};

template <> struct RemoteArg<VARIANT*> {
    RemoteArg(VARIANT* p) : ptr(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return ptr ? c.Put(*ptr) : c.PutAbsent(); }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if (!ptr || c.Unchanged(i)) return S_OK;
        VARIANT* v = c.Out(i);
        if (!v) return S_OK;
        VariantClear(ptr);
        *ptr = *v;
        v->vt = VT_EMPTY;
        return S_OK;
    }
    VARIANT* ptr;
};
template <> struct RemoteCalleeArg<VARIANT*> {
    RemoteCalleeArg() = default;
    RemoteCalleeArg(const RemoteCalleeArg&) = delete;
    ~RemoteCalleeArg() { VariantClear(&value); }
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        index = i;
        VARIANT* v = c.Arg(i);
        if (!v) return S_OK;
        present = true;
        value = *v;
        v->vt = VT_EMPTY;
        return S_OK;
    }
    VARIANT* Value() { return present ? &value : nullptr; }
    void PutOut(RemoteCallee& c)
    {
        if (!present)
            c.PutAbsent();
        else if (c.SameAsArg(index, value))
            c.PutUnchanged();
        else
            c.Put(value);
    }
    VARIANT value{};
    unsigned index = 0;
    bool present = false;
};

// Arrays.
template <> struct RemoteArg<SAFEARRAY*> {
    RemoteArg(SAFEARRAY* p) : value(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return remote::PutArray(c, value); }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    SAFEARRAY* value;
};
template <> struct RemoteCalleeArg<SAFEARRAY*> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        VARIANT* v = c.Arg(i);
        if (!v) return S_OK;
        if (!(v->vt & VT_ARRAY)) return RPC_E_INVALID_DATA;
        value = v->parray; // stays owned by the argument
        return S_OK;
    }
    SAFEARRAY* Value() { return value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    SAFEARRAY* value = nullptr;
};

template <> struct RemoteArg<SAFEARRAY**> {
    RemoteArg(SAFEARRAY** p) : ptr(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&)
    {
        if (!ptr) return c.PutAbsent();
        VARIANT marker{};
        return c.Put(marker);
    }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if (ptr) *ptr = remote::TakeArray(c.Out(i));
        return S_OK;
    }
    SAFEARRAY** ptr;
};
template <> struct RemoteCalleeArg<SAFEARRAY**> {
    RemoteCalleeArg() = default;
    RemoteCalleeArg(const RemoteCalleeArg&) = delete;
    ~RemoteCalleeArg()
    {
        if (value) SafeArrayDestroy(value);
    }
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        present = c.Arg(i) != nullptr;
        return S_OK;
    }
    SAFEARRAY** Value() { return present ? &value : nullptr; }
    void PutOut(RemoteCallee& c) { remote::PutArray(c, present ? value : nullptr); }
    SAFEARRAY* value = nullptr;
    bool present = false;
};

// Interface pointers.
template <MarshaledInterface I> struct RemoteArg<I*> {
    RemoteArg(I* p) : value(p) {}
    HRESULT Put(RemoteCall& c, remote::Context&)
    {
        if (!value) return c.PutAbsent();
        VARIANT v{};
        v.vt = VT_UNKNOWN;
        v.punkVal = static_cast<IUnknown*>(value);
        return c.Put(v, dcs::IidOf<I>::value);
    }
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    I* value;
};
template <MarshaledInterface I> struct RemoteCalleeArg<I*> {
    RemoteCalleeArg() = default;
    RemoteCalleeArg(const RemoteCalleeArg&) = delete;
    ~RemoteCalleeArg()
    {
        if (value) value->Release();
    }
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        void* pv = nullptr;
        const HRESULT hr = remote::QueryFromVariant(c.Arg(i), dcs::IidOf<I>::value, &pv);
        value = static_cast<I*>(pv);
        return hr;
    }
    I* Value() { return value; }
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    I* value = nullptr;
};

// An interface pointer out, typed by its declaration or (void**) by the REFIID before it.
struct RemoteInterfaceOut {
    HRESULT Put(RemoteCall& c)
    {
        if (!ptr) return c.PutAbsent();
        VARIANT marker{};
        return c.Put(marker);
    }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if (!ptr) return S_OK;
        *ptr = nullptr;
        return remote::QueryFromVariant(c.Out(i), iid, ptr);
    }
    void** ptr;
    IID iid;
};
struct RemoteCalleeInterfaceOut {
    RemoteCalleeInterfaceOut() = default;
    RemoteCalleeInterfaceOut(const RemoteCalleeInterfaceOut&) = delete;
    ~RemoteCalleeInterfaceOut()
    {
        if (value) static_cast<IUnknown*>(value)->Release();
    }
    void PutOut(RemoteCallee& c)
    {
        if (!present || !value) return c.PutAbsent();
        VARIANT v{};
        v.vt = VT_UNKNOWN;
        v.punkVal = static_cast<IUnknown*>(value);
        c.Put(v, iid);
    }
    void* value = nullptr;
    IID iid = IID_NULL;
    bool present = false;
};

template <MarshaledInterface I> struct RemoteArg<I**> {
    RemoteArg(I** p) : out{reinterpret_cast<void**>(p), dcs::IidOf<I>::value} {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return out.Put(c); }
    HRESULT Take(RemoteCall& c, unsigned i) { return out.Take(c, i); }
    RemoteInterfaceOut out;
};
template <MarshaledInterface I> struct RemoteCalleeArg<I**> : RemoteCalleeInterfaceOut {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        present = c.Arg(i) != nullptr;
        iid = dcs::IidOf<I>::value;
        return S_OK;
    }
    I** Value() { return present ? reinterpret_cast<I**>(&value) : nullptr; }
};

template <> struct RemoteArg<void**> {
    RemoteArg(void** p) : out{p, IID_NULL} {}
    HRESULT Put(RemoteCall& c, remote::Context& ctx)
    {
        out.iid = ctx.lastIid;
        return out.Put(c);
    }
    HRESULT Take(RemoteCall& c, unsigned i) { return out.Take(c, i); }
    RemoteInterfaceOut out;
};
template <> struct RemoteCalleeArg<void**> : RemoteCalleeInterfaceOut {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context& ctx)
    {
        present = c.Arg(i) != nullptr;
        iid = ctx.lastIid;
        return S_OK;
    }
    void** Value() { return present ? &value : nullptr; }
};

// One method, sent by number and run by the stub; generic from the parameter types.
template <class Itf, std::size_t N, class Method> struct GenericRemoteMethod;

template <class Itf, std::size_t N, class C, class... P> struct GenericRemoteMethod<Itf, N, HRESULT (C::*)(P...)> {
    static HRESULT Call(ProxyManager* manager, REFIID iid, P... args)
    {
        RemoteCall call(manager, iid, static_cast<unsigned>(N));
        std::tuple<RemoteArg<P>...> frame{RemoteArg<P>(args)...};
        remote::Context ctx;
        HRESULT hr = S_OK;
        std::apply([&](auto&... a) { ((hr = SUCCEEDED(hr) ? a.Put(call, ctx) : hr), ...); }, frame);
        if (SUCCEEDED(hr)) hr = call.Invoke();
        unsigned i = 0;
        std::apply(
            [&](auto&... a) {
                (
                    [&] {
                        const HRESULT t = a.Take(call, i++);
                        if (SUCCEEDED(hr) && FAILED(t)) hr = t;
                    }(),
                    ...);
            },
            frame);
        return hr;
    }

    static HRESULT Stub(void* target, RemoteCallee& c)
    {
        constexpr auto method = std::get<N>(InterfaceMethods<Itf>::table);
        if (c.ArgCount() != sizeof...(P)) return RPC_E_INVALID_DATA;
        std::tuple<RemoteCalleeArg<P>...> frame;
        remote::Context ctx;
        HRESULT hr = S_OK;
        unsigned i = 0;
        std::apply([&](auto&... a) { ((hr = SUCCEEDED(hr) ? a.Get(c, i, ctx) : hr, ++i), ...); }, frame);
        if (FAILED(hr)) return hr;
        hr = std::apply([&](auto&... a) { return (static_cast<Itf*>(target)->*method)(a.Value()...); }, frame);
        std::apply([&](auto&... a) { (a.PutOut(c), ...); }, frame);
        return hr;
    }
};

// IDispatch::GetIDsOfNames and IDispatch::Invoke (also as methods of dual interfaces):
// names and DISPIDs travel as arrays; Invoke's arguments as an array of VARIANT (VT_BYREF
// arguments by value, their new values back), with the result, EXCEPINFO and the argument
// error index (RpcDispatch.cpp).
namespace remote
{
HRESULT CallGetIDsOfNames(ProxyManager* manager, REFIID iid, unsigned method, REFIID riid, LPOLESTR* names, UINT count,
                          LCID lcid, DISPID* ids);
HRESULT StubGetIDsOfNames(IDispatch* target, RemoteCallee& c);
HRESULT CallInvoke(ProxyManager* manager, REFIID iid, unsigned method, DISPID id, REFIID riid, LCID lcid, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);
HRESULT StubInvoke(IDispatch* target, RemoteCallee& c);
} // namespace remote

template <class Itf, std::size_t N>
struct GenericRemoteMethod<Itf, N, HRESULT (IDispatch::*)(REFIID, LPOLESTR*, UINT, LCID, DISPID*)> {
    static HRESULT Call(ProxyManager* m, REFIID iid, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
    {
        return remote::CallGetIDsOfNames(m, iid, static_cast<unsigned>(N), riid, names, count, lcid, ids);
    }
    static HRESULT Stub(void* target, RemoteCallee& c)
    {
        return remote::StubGetIDsOfNames(static_cast<Itf*>(target), c);
    }
};

template <class Itf, std::size_t N>
struct GenericRemoteMethod<
    Itf, N, HRESULT (IDispatch::*)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)> {
    static HRESULT Call(ProxyManager* m, REFIID iid, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
    {
        return remote::CallInvoke(m, iid, static_cast<unsigned>(N), id, riid, lcid, flags, params, result, excepInfo,
                                  argErr);
    }
    static HRESULT Stub(void* target, RemoteCallee& c) { return remote::StubInvoke(static_cast<Itf*>(target), c); }
};

// A method that cannot travel between processes (both sides answer E_NOTIMPL).
struct RefusedRemoteMethod {
    template <class... A> static HRESULT Call(ProxyManager*, REFIID, A&&...) { return E_NOTIMPL; }
    static HRESULT Stub(void*, RemoteCallee&) { return E_NOTIMPL; }
};

// Method N of Itf across processes. Specialise it for a method whose parameters the generic
// rules cannot describe (both sides use the specialisation), for example a method that fills
// an array given by pointer and count:
//   template <> struct dcs::com::RemoteMethod<IEnumThings, 0> : dcs::com::RefusedRemoteMethod {};
template <class Itf, std::size_t N>
struct RemoteMethod
    : GenericRemoteMethod<Itf, N, std::remove_cvref_t<decltype(std::get<N>(InterfaceMethods<Itf>::table))>> {
};

// The stub of Itf: the method by number.
template <class Itf> struct RemoteStub {
    static HRESULT Dispatch(void* target, unsigned method, RemoteCallee& callee)
    {
        return Run(target, method, callee, std::make_index_sequence<InterfaceMethods<Itf>::count>{});
    }

  private:
    template <std::size_t... I>
    static HRESULT Run(void* target, unsigned method, RemoteCallee& callee, std::index_sequence<I...>)
    {
        if constexpr (sizeof...(I) == 0) {
            return RPC_E_INVALIDMETHOD;
        } else {
            static constexpr HRESULT (*methods[])(void*, RemoteCallee&) = {&RemoteMethod<Itf, I>::Stub...};
            if (method >= sizeof...(I)) return RPC_E_INVALIDMETHOD;
            return methods[method](target, callee);
        }
    }
};

} // namespace dcs::com
