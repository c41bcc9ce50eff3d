// IDispatch from an interface's method table: late binding by name for a dual interface
// without a type library.
//
// The interface's method table (MethodTable.h) says what each method takes; a member table
// gives the names, the dispatch ids and what a script sees of each method:
//
//   DCS_INTERFACE_METHODS(IThing, &IThing::GetTypeInfoCount, &IThing::GetTypeInfo,
//                         &IThing::GetIDsOfNames, &IThing::Invoke, &IThing::Add, &IThing::get_Name);
//   DCS_DISPATCH_MEMBERS(IThing,
//       {.name = u"Add", .id = 1, .method = 4, .retval = true},
//       {.name = u"Name", .id = 2, .kind = dcs::com::DispKind::PropertyGet, .method = 5, .retval = true});
//
//   class CThing : public ComObject<CThing, IThing> {
//       DCS_DISPATCH_FROM_TABLE(IThing)
//       ...
//   };
//
// Invoke, as the standard dispatch of a type library does it:
// - the member is found by its id and the call's kind: DISPATCH_PROPERTYPUT finds a
//   PropertyPut member, any other call a Method or PropertyGet member (DISP_E_MEMBERNOTFOUND);
// - the arguments are rgvarg in reverse order (the last parameter first); the only named
//   argument taken is DISPID_PROPERTYPUT, the value of a property put, which must be there for
//   a put; any other named argument is DISP_E_PARAMNOTFOUND with its index in *puArgErr;
// - the count must match the parameters (the [out, retval] one not counted):
//   DISP_E_BADPARAMCOUNT;
// - each argument, first to last, is checked and converted for its parameter: a missing one
//   (VT_ERROR holding DISP_E_PARAMNOTFOUND, as a script passes an omitted argument) is
//   DISP_E_PARAMNOTFOUND, one that does not convert (VariantChangeType) DISP_E_TYPEMISMATCH,
//   with the argument's index in rgvarg in *puArgErr;
// - then the method runs (the thread's error info cleared first). A failure comes back as
//   DISP_E_EXCEPTION with EXCEPINFO filled from the error info the method set (source,
//   description, help file and context; scode: the method's HRESULT); without an EXCEPINFO as
//   the method's HRESULT. On success the [out, retval] value is the result (pVarResult, which
//   is cleared first; VT_EMPTY for a method without one), and the out parameters are written
//   back to arguments passed by reference.
//
// Parameter types and how their arguments come:
//   numbers and enums (LONG, int, short, BYTE, DWORD, double, ...)  converted to their VT
//   BSTR                                                            converted to VT_BSTR
//   VARIANT, const VARIANT&                                         as they are (references followed)
//   VARIANT*   [in, out]: a VT_BYREF|VT_VARIANT argument is the VARIANT it refers to (the
//              method changes the caller's VARIANT), any other is passed as itself;
//              [out, retval]: the result
//   T*, BSTR*  [out]: the method gets a value of its own (a number starts from the
//              argument's value where that converts, a text null); after success it goes
//              to a VT_BYREF argument of T's VT or to a VT_BYREF|VT_VARIANT one (as T's VT);
//              an argument passed by value gets nothing back; a VT_BYREF argument of
//              another type is DISP_E_TYPEMISMATCH; [out, retval]: the result
// A member whose bit i of byrefOut is set has parameter i as [out] that must come by
// reference (VT_BYREF|VT_VARIANT, or VT_BYREF of the VT of a number or text parameter):
// anything else is DISP_E_TYPEMISMATCH; a VARIANT* one then starts empty (VT_EMPTY) and after
// success replaces the VARIANT the argument refers to (which is cleared). A method with a
// parameter of another type (interface pointers, arrays, structures) cannot be a member
// (compile-time check).
//
// GetIDsOfNames finds a member name without regard to ASCII case; parameter names are not
// known (a second name gives DISPID_UNKNOWN and DISP_E_UNKNOWNNAME). There is no type
// information (GetTypeInfoCount 0, GetTypeInfo E_NOTIMPL). A riid other than IID_NULL is
// DISP_E_UNKNOWNINTERFACE.
#pragma once

#include "platform/com/MethodTable.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dcs::com
{

enum class DispKind : WORD {
    Method = DISPATCH_METHOD,
    PropertyGet = DISPATCH_PROPERTYGET,
    PropertyPut = DISPATCH_PROPERTYPUT,
};

// One member of the dispatch interface: a method of the method table under a name and id.
struct DispMember {
    const char16_t* name;
    DISPID id;
    DispKind kind = DispKind::Method;
    std::size_t method = 0; // index in InterfaceMethods<Itf>::table
    bool retval = false;    // the last parameter is [out, retval]: the result of Invoke
    unsigned byrefOut = 0;  // bit i: parameter i is [out] and comes by reference only
};

// The members of Itf, declared with DCS_DISPATCH_MEMBERS.
template <class Itf> struct DispatchMembers;

namespace dispatch
{

// One Invoke call as the parameters see it.
struct Call {
    DISPPARAMS* params;
    UINT* argErr;
    const DispMember* member;
    unsigned given; // arguments that stand for parameters (all of rgvarg)
};

// The argument of parameter i (null for the [out, retval] parameter).
VARIANT* ArgOf(const Call& call, unsigned i);
// The argument of parameter i converted to vt into out (out is cleared first):
// DISP_E_PARAMNOTFOUND for a missing argument, DISP_E_TYPEMISMATCH when it does not convert,
// with *argErr set.
HRESULT Coerce(const Call& call, unsigned i, VARTYPE vt, VARIANT& out);
// The missing argument check.
HRESULT CheckPlain(const Call& call, unsigned i);
// The argument of an [out] parameter of type vt: checked (see above) and its starting value
// converted into start (VT_EMPTY when there is none or it does not convert).
HRESULT PrepareOut(const Call& call, unsigned i, VARTYPE vt, VARIANT& start);
// Writes value (taken) back to the argument of out parameter i.
void WriteBack(const Call& call, unsigned i, VARIANT& value);
// Parameter i is [out] and comes by reference only (DispMember::byrefOut).
bool IsByrefOut(const Call& call, unsigned i);
// The VARIANT a [in, out] VARIANT* parameter stands for.
HRESULT VariantRef(const Call& call, unsigned i, VARIANT*& out);
// What VARIANT and const VARIANT& parameters get (references followed).
HRESULT VariantIn(const Call& call, unsigned i, const VARIANT*& out);

// The VT of a number type.
template <class T> constexpr VARTYPE NumberVt()
{
    if constexpr (std::is_enum_v<T>) {
        return NumberVt<std::underlying_type_t<T>>();
    } else if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        return sizeof(T) == 4 ? VT_R4 : VT_R8;
    } else if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1 ? VT_I1 : sizeof(T) == 2 ? VT_I2 : sizeof(T) == 4 ? VT_I4 : VT_I8;
    } else {
        return sizeof(T) == 1 ? VT_UI1 : sizeof(T) == 2 ? VT_UI2 : sizeof(T) == 4 ? VT_UI4 : VT_UI8;
    }
}

template <class T>
concept Number = (std::is_arithmetic_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                 !std::is_same_v<T, char16_t> && !std::is_same_v<T, wchar_t> &&
                 (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <Number T> T NumberOf(const VARIANT& v)
{
    T value{};
    std::memcpy(&value, &v.llVal, sizeof(T));
    return value;
}

template <Number T> VARIANT VariantOf(T value)
{
    VARIANT v{};
    v.vt = NumberVt<T>();
    std::memcpy(&v.llVal, &value, sizeof(T));
    return v;
}

// A VARIANT owned by a parameter.
struct Owned {
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { VariantClear(&v); }
    VARIANT v{};
};

// How a parameter of type P gets its argument (In), what the method gets (Value), and what
// goes back (Out, after success). The primary template: not a parameter of a member.
template <class P> struct Param {
    static constexpr bool supported = false;
    HRESULT In(const Call&, unsigned) { return DISP_E_MEMBERNOTFOUND; }
    P Value();
    void Out(const Call&, unsigned, VARIANT*) {}
};

template <Number T> struct Param<T> {
    static constexpr bool supported = true;
    HRESULT In(const Call& c, unsigned i)
    {
        Owned v;
        const HRESULT hr = Coerce(c, i, NumberVt<T>(), v.v);
        if (SUCCEEDED(hr)) value = NumberOf<T>(v.v);
        return hr;
    }
    T Value() { return value; }
    void Out(const Call&, unsigned, VARIANT*) {}
    T value{};
};

template <> struct Param<BSTR> {
    static constexpr bool supported = true;
    HRESULT In(const Call& c, unsigned i) { return Coerce(c, i, VT_BSTR, text.v); }
    BSTR Value() { return text.v.bstrVal; }
    void Out(const Call&, unsigned, VARIANT*) {}
    Owned text;
};

template <> struct Param<const VARIANT&> {
    static constexpr bool supported = true;
    HRESULT In(const Call& c, unsigned i) { return VariantIn(c, i, value); }
    const VARIANT& Value() { return *value; }
    void Out(const Call&, unsigned, VARIANT*) {}
    const VARIANT* value = nullptr;
};

template <> struct Param<VARIANT> : Param<const VARIANT&> {
    VARIANT Value() { return *value; }
};

template <> struct Param<VARIANT*> {
    static constexpr bool supported = true;
    HRESULT In(const Call& c, unsigned i)
    {
        if (!ArgOf(c, i)) { // [out, retval]
            ptr = &result.v;
            return S_OK;
        }
        const HRESULT hr = VariantRef(c, i, ptr);
        if (SUCCEEDED(hr) && IsByrefOut(c, i)) ptr = &result.v;
        return hr;
    }
    VARIANT* Value() { return ptr; }
    void Out(const Call& c, unsigned i, VARIANT* pVarResult)
    {
        if (ptr != &result.v) return;
        if (ArgOf(c, i)) {
            WriteBack(c, i, result.v);
        } else if (pVarResult) {
            *pVarResult = result.v;
            result.v.vt = VT_EMPTY;
        }
    }
    VARIANT* ptr = nullptr;
    Owned result;
};

// [out] numbers and texts, and the [out, retval] one.
template <class T, VARTYPE Vt> struct OutParam {
    static constexpr bool supported = true;
    HRESULT In(const Call& c, unsigned i)
    {
        if (!ArgOf(c, i)) return S_OK;
        Owned start;
        const HRESULT hr = PrepareOut(c, i, Vt, start.v);
        // A text starts null: an [out] BSTR* is not freed by the method.
        if constexpr (Vt != VT_BSTR) {
            if (SUCCEEDED(hr) && start.v.vt == Vt) value = NumberOf<T>(start.v);
        }
        return hr;
    }
    T* Value() { return &value; }
    void Out(const Call& c, unsigned i, VARIANT* pVarResult)
    {
        VARIANT v = Give();
        if (!ArgOf(c, i)) {
            if (pVarResult)
                *pVarResult = v;
            else
                VariantClear(&v);
            return;
        }
        WriteBack(c, i, v);
    }
    VARIANT Give()
    {
        if constexpr (Vt == VT_BSTR) {
            VARIANT v{};
            v.vt = VT_BSTR;
            v.bstrVal = value;
            value = nullptr;
            return v;
        } else {
            return VariantOf<T>(value);
        }
    }
    OutParam() = default;
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    ~OutParam()
    {
        if constexpr (Vt == VT_BSTR) SysFreeString(value);
    }
    T value{};
};

template <Number T> struct Param<T*> : OutParam<T, NumberVt<T>()> {
};
template <> struct Param<BSTR*> : OutParam<BSTR, VT_BSTR> {
};

// The method table entry N run with the call's arguments.
template <class Itf, std::size_t N, class Method> struct Invoker {
    static constexpr bool supported = false;
    static constexpr std::size_t params = 0;
    static HRESULT Run(Itf*, Call&, VARIANT*, bool&) { return DISP_E_MEMBERNOTFOUND; }
};

template <class Itf, std::size_t N, class C, class... P> struct Invoker<Itf, N, HRESULT (C::*)(P...)> {
    static constexpr bool supported = (Param<P>::supported && ...);
    static constexpr std::size_t params = sizeof...(P);

    // Converts the arguments and runs the method; ran tells whether it ran (its HRESULT is
    // the answer) or an argument stopped the call.
    static HRESULT Run(Itf* target, Call& c, VARIANT* pVarResult, bool& ran)
    {
        if constexpr (!supported) {
            return DISP_E_MEMBERNOTFOUND;
        } else {
            constexpr auto method = std::get<N>(InterfaceMethods<Itf>::table);
            std::tuple<Param<P>...> frame;
            HRESULT hr = S_OK;
            unsigned i = 0;
            std::apply([&](auto&... p) { ((hr = SUCCEEDED(hr) ? p.In(c, i) : hr, ++i), ...); }, frame);
            if (FAILED(hr)) return hr;
            SetErrorInfo(0, nullptr);
            ran = true;
            hr = std::apply([&](auto&... p) { return (target->*method)(p.Value()...); }, frame);
            if (SUCCEEDED(hr)) {
                i = 0;
                std::apply([&](auto&... p) { (p.Out(c, i++, pVarResult), ...); }, frame);
            }
            return hr;
        }
    }
};

template <class Itf, std::size_t N>
using InvokerOf = Invoker<Itf, N, std::remove_cvref_t<decltype(std::get<N>(InterfaceMethods<Itf>::table))>>;

// Finds the member for id and flags and checks the named arguments and the count (params:
// the method's parameter count). pVarResult is cleared.
HRESULT Begin(const DispMember* members, std::size_t count, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params,
              VARIANT* pVarResult, UINT* argErr, const DispMember*& member);
HRESULT CheckCount(const Call& c, std::size_t params);
// The answer of a method that ran and failed with hr.
HRESULT Failed(HRESULT hr, EXCEPINFO* excepInfo);

HRESULT GetIDsOfNames(const DispMember* members, std::size_t count, REFIID riid, LPOLESTR* names, UINT cNames,
                      DISPID* ids);
HRESULT GetTypeInfoCount(UINT* pctinfo);
HRESULT GetTypeInfo(ITypeInfo** ppTInfo);

template <class Itf, std::size_t... I> constexpr bool MembersValid(std::index_sequence<I...>)
{
    constexpr bool supported[] = {InvokerOf<Itf, I>::supported...};
    constexpr std::size_t params[] = {InvokerOf<Itf, I>::params...};
    for (const DispMember& m : DispatchMembers<Itf>::members) {
        if (m.method >= sizeof...(I) || !supported[m.method]) return false;
        if (m.retval && params[m.method] == 0) return false;
        if (m.kind == DispKind::PropertyPut && (m.retval || params[m.method] == 0)) return false;
    }
    return true;
}

template <class Itf, std::size_t... I>
HRESULT RunMember(Itf* target, Call& c, VARIANT* pVarResult, bool& ran, std::index_sequence<I...>)
{
    using Fn = HRESULT (*)(Itf*, Call&, VARIANT*, bool&);
    static constexpr Fn run[] = {&InvokerOf<Itf, I>::Run...};
    static constexpr std::size_t params[] = {InvokerOf<Itf, I>::params...};
    const HRESULT hr = CheckCount(c, params[c.member->method]);
    if (FAILED(hr)) return hr;
    return run[c.member->method](target, c, pVarResult, ran);
}

} // namespace dispatch

// IDispatch::Invoke of Itf from its tables.
template <class Itf>
HRESULT InvokeFromTable(Itf* target, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* pVarResult,
                        EXCEPINFO* excepInfo, UINT* argErr)
{
    using Members = DispatchMembers<Itf>;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    const DispMember* member = nullptr;
    HRESULT hr = dispatch::Begin(Members::members, std::size(Members::members), id, riid, flags, params, pVarResult,
                                 argErr, member);
    if (FAILED(hr)) return hr;
    dispatch::Call call{params, argErr, member, params->cArgs};
    bool ran = false;
    hr = dispatch::RunMember(target, call, pVarResult, ran, std::make_index_sequence<InterfaceMethods<Itf>::count>{});
    if (FAILED(hr) && ran) return dispatch::Failed(hr, excepInfo);
    return FAILED(hr) ? hr : S_OK;
}

template <class Itf> HRESULT GetIDsOfNamesFromTable(REFIID riid, LPOLESTR* names, UINT cNames, DISPID* ids)
{
    using Members = DispatchMembers<Itf>;
    return dispatch::GetIDsOfNames(Members::members, std::size(Members::members), riid, names, cNames, ids);
}

} // namespace dcs::com

// Declares the dispatch members of Interface (global namespace scope, after its
// DCS_INTERFACE_METHODS); each member must name a method the rules above can run.
#define DCS_DISPATCH_MEMBERS(Interface, ...)                                                                           \
    template <> struct dcs::com::DispatchMembers<Interface> {                                                          \
        static constexpr ::dcs::com::DispMember members[] = {__VA_ARGS__};                                             \
    };                                                                                                                 \
    static_assert(::dcs::com::dispatch::MembersValid<Interface>(                                                       \
                      std::make_index_sequence<::dcs::com::InterfaceMethods<Interface>::count>{}),                     \
                  "a dispatch member names a method that late binding cannot run")

// The four IDispatch methods of a class that implements Interface, from its tables.
#define DCS_DISPATCH_FROM_TABLE(Interface)                                                                             \
    HRESULT GetTypeInfoCount(UINT* pctinfo) override                                                                   \
    {                                                                                                                  \
        return ::dcs::com::dispatch::GetTypeInfoCount(pctinfo);                                                        \
    }                                                                                                                  \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override                                                      \
    {                                                                                                                  \
        return ::dcs::com::dispatch::GetTypeInfo(ppTInfo);                                                             \
    }                                                                                                                  \
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override              \
    {                                                                                                                  \
        return ::dcs::com::GetIDsOfNamesFromTable<Interface>(riid, rgszNames, cNames, rgDispId);                       \
    }                                                                                                                  \
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,  \
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override                                                     \
    {                                                                                                                  \
        return ::dcs::com::InvokeFromTable<Interface>(static_cast<Interface*>(this), dispIdMember, riid, wFlags,       \
                                                      pDispParams, pVarResult, pExcepInfo, puArgErr);                  \
    }
