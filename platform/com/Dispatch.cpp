// IDispatch from method tables: the parts that do not depend on the interface (Dispatch.h).
#include "platform/com/Dispatch.h"

namespace dcs::com::dispatch
{
namespace
{

// Folds ASCII letters only, u'q' to u'Q'; other characters must match exactly.
char16_t Fold(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameName(const char16_t* a, const char16_t* b)
{
    for (; *a && *b; ++a, ++b)
        if (Fold(*a) != Fold(*b)) return false;
    // Equal only if both strings ended together, so "Get" does not match "GetAll".
    return *a == *b;
}

// The VARIANT a chain of VT_BYREF|VT_VARIANT references ends at.
VARIANT* Follow(VARIANT* v)
{
    // A null pvarVal ends the walk, so the result can itself still be a VT_BYREF|VT_VARIANT.
    while (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    return v;
}

// Automation callers pass an omitted optional argument as VT_ERROR with this code. v must not be
// null.
bool IsMissing(VARIANT* v)
{
    v = Follow(v);
    return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND;
}

HRESULT ArgError(const Call& c, unsigned i, HRESULT hr)
{
    // Parameter i counts from the left while rgvarg is stored in reverse, and callers expect the
    // rgvarg index: with 3 arguments, parameter 0 is reported as 2. i must be below given, or the
    // subtraction wraps.
    if (c.argErr) *c.argErr = c.given - 1 - i;
    return hr;
}

// A reference of type base can take a value of type vt as it is.
bool SameStorage(VARTYPE base, VARTYPE vt)
{
    if (base == vt) return true;
    // Holds in one direction only: a VT_INT reference takes a VT_I4 value, but a VT_I4 reference
    // does not take a VT_INT value.
    return (base == VT_INT && vt == VT_I4) || (base == VT_UINT && vt == VT_UI4);
}

} // namespace

// Finds parameter i, counted from the left, in the reversed rgvarg; null when fewer arguments were
// given.
VARIANT* ArgOf(const Call& c, unsigned i)
{
    return i < c.given ? &c.params->rgvarg[c.given - 1 - i] : nullptr;
}

HRESULT CheckPlain(const Call& c, unsigned i)
{
    VARIANT* a = ArgOf(c, i);
    if (!a) return E_UNEXPECTED;
    if (IsMissing(a)) return ArgError(c, i, DISP_E_PARAMNOTFOUND);
    return S_OK;
}

HRESULT Coerce(const Call& c, unsigned i, VARTYPE vt, VARIANT& out)
{
    const HRESULT hr = CheckPlain(c, i);
    if (FAILED(hr)) return hr;
    // out must already be a valid VARIANT, as its old content is freed here. A failed check above
    // leaves it untouched.
    VariantClear(&out);
    // Converts the value at the end of the reference chain. Whatever the reason for a failed
    // conversion, overflow included, the caller sees a type mismatch.
    if (FAILED(VariantChangeType(&out, Follow(ArgOf(c, i)), 0, vt))) return ArgError(c, i, DISP_E_TYPEMISMATCH);
    return S_OK;
}

// Checks that the result can later be stored in argument i, then loads start with its current
// value converted to vt. WriteBack is the counterpart after the call.
HRESULT PrepareOut(const Call& c, unsigned i, VARTYPE vt, VARIANT& start)
{
    VARIANT* a = ArgOf(c, i);
    if (!a) return E_UNEXPECTED;
    if (IsMissing(a)) return ArgError(c, i, DISP_E_PARAMNOTFOUND);
    if (a->vt & VT_BYREF) {
        const VARTYPE base = a->vt & static_cast<VARTYPE>(~VT_BYREF);
        // A VARIANT reference can receive a value of another type; a typed reference must have
        // matching storage, because WriteBack copies raw bytes into it.
        if (!a->byref || (base != VT_VARIANT && !SameStorage(base, vt))) return ArgError(c, i, DISP_E_TYPEMISMATCH);
    } else if (IsByrefOut(c, i)) {
        // A plain value offers nowhere to store the result, so it is refused where the member
        // demands a reference. Elsewhere it is accepted and WriteBack drops the result.
        return ArgError(c, i, DISP_E_TYPEMISMATCH);
    }
    VariantClear(&start);
    // An unconvertible starting value is no error: the call goes on with start empty.
    if (FAILED(VariantChangeType(&start, Follow(a), 0, vt))) VariantClear(&start);
    return S_OK;
}

// Consumes value: its content is either moved to the caller's variable or freed, and it is left
// empty on every path.
void WriteBack(const Call& c, unsigned i, VARIANT& value)
{
    VARIANT* a = ArgOf(c, i);
    if (!a || !(a->vt & VT_BYREF) || !a->byref) {
        VariantClear(&value);
        return;
    }
    if (a->vt == (VT_BYREF | VT_VARIANT)) {
        VARIANT* target = Follow(a);
        VariantClear(target);
        *target = value;
        // The assignment copied pointers, not what they point to, so the target now owns the
        // content. Marking value empty stops a second free.
        value.vt = VT_EMPTY;
        return;
    }
    const VARTYPE base = a->vt & static_cast<VARTYPE>(~VT_BYREF);
    if (!SameStorage(base, value.vt)) {
        VariantClear(&value);
        return;
    }
    if (base == VT_BSTR) {
        // The caller's old string is freed before its pointer is replaced, or it would leak.
        SysFreeString(*a->pbstrVal);
        *a->pbstrVal = value.bstrVal;
        value.vt = VT_EMPTY;
        return;
    }
    // A size of 0 means nothing is copied. The union's members share one address, so llVal serves
    // for a number of any type.
    if (const std::size_t n = dcs::NumberSize(value.vt)) std::memcpy(a->byref, &value.llVal, n);
    VariantClear(&value);
}

bool IsByrefOut(const Call& c, unsigned i)
{
    // One bit per parameter, lowest bit first: a mask of 4 marks parameter 2. The bound keeps the
    // shift within 32 bits; later parameters count as unmarked.
    return i < 32 && ((c.member->byrefOut >> i) & 1u) != 0;
}

HRESULT VariantRef(const Call& c, unsigned i, VARIANT*& out)
{
    VARIANT* a = ArgOf(c, i);
    if (!a) return E_UNEXPECTED;
    if (IsMissing(a)) return ArgError(c, i, DISP_E_PARAMNOTFOUND);
    if (a->vt == (VT_BYREF | VT_VARIANT)) {
        if (!a->pvarVal) return ArgError(c, i, DISP_E_TYPEMISMATCH);
        // Hands out the caller's own VARIANT, so changes through out reach the caller directly.
        out = Follow(a);
        return S_OK;
    }
    if (IsByrefOut(c, i)) return ArgError(c, i, DISP_E_TYPEMISMATCH);
    out = a;
    return S_OK;
}

HRESULT VariantIn(const Call& c, unsigned i, const VARIANT*& out)
{
    const HRESULT hr = CheckPlain(c, i);
    if (FAILED(hr)) return hr;
    // Borrowed from the caller's arguments, not copied; valid only as long as they are.
    out = Follow(ArgOf(c, i));
    return S_OK;
}

HRESULT Begin(const DispMember* members, std::size_t count, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params,
              VARIANT* pVarResult, UINT* argErr, const DispMember*& member)
{
    member = nullptr;
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
        params->cNamedArgs > params->cArgs)
        return E_INVALIDARG;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    for (std::size_t k = 0; k < count && !member; ++k) {
        const DispMember& m = members[k];
        if (m.id != id) continue;
        // A property's get and put can share one id, so the flags decide between them. A put needs
        // DISPATCH_PROPERTYPUT; PROPERTYPUTREF alone finds no member. Otherwise the first entry
        // that is not a put wins.
        if (put ? (m.kind == DispKind::PropertyPut && (flags & DISPATCH_PROPERTYPUT)) : m.kind != DispKind::PropertyPut)
            member = &m;
    }
    if (!member) return DISP_E_MEMBERNOTFOUND;
    // Named arguments come first in rgvarg; the value of a put is the one named
    // DISPID_PROPERTYPUT.
    UINT named = 0;
    if (put) {
        if (params->cNamedArgs == 0 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
        named = 1;
    }
    if (params->cNamedArgs > named) {
        // Points at the first named argument that is not accepted: index 1 for a put, after its
        // value, and 0 for other calls.
        if (argErr) *argErr = named;
        return DISP_E_PARAMNOTFOUND;
    }
    // Cleared only once the checks have passed, so a refused call leaves the result as it was.
    if (pVarResult) VariantClear(pVarResult);
    return S_OK;
}

HRESULT CheckCount(const Call& c, std::size_t params)
{
    // The return value travels through pVarResult, not rgvarg: a member with 3 parameters, one of
    // them retval, must be given 2 arguments.
    const std::size_t expected = params - (c.member->retval ? 1 : 0);
    return c.given == expected ? S_OK : DISP_E_BADPARAMCOUNT;
}

HRESULT Failed(HRESULT hr, EXCEPINFO* excepInfo)
{
    if (!excepInfo) return hr;
    *excepInfo = EXCEPINFO{};
    IErrorInfo* info = nullptr;
    // GetErrorInfo also removes the error object from the thread, so it is reported once. Without
    // one the strings stay null; otherwise the caller must free them.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetSource(&excepInfo->bstrSource);
        info->GetDescription(&excepInfo->bstrDescription);
        info->GetHelpFile(&excepInfo->bstrHelpFile);
        info->GetHelpContext(&excepInfo->dwHelpContext);
        info->Release();
    }
    // The real failure code survives here, since the return value only says that excepInfo is
    // filled.
    excepInfo->scode = hr;
    return DISP_E_EXCEPTION;
}

HRESULT GetIDsOfNames(const DispMember* members, std::size_t count, REFIID riid, LPOLESTR* names, UINT cNames,
                      DISPID* ids)
{
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (cNames == 0) return E_INVALIDARG;
    if (!names || !ids) return E_POINTER;
    // Every id starts as unknown, so the caller can tell which names failed. A known member name
    // with one parameter name gets ids[0] set but still returns DISP_E_UNKNOWNNAME.
    for (UINT i = 0; i < cNames; ++i)
        ids[i] = DISPID_UNKNOWN;
    if (names[0]) {
        for (std::size_t k = 0; k < count; ++k) {
            if (SameName(names[0], members[k].name)) {
                ids[0] = members[k].id;
                break;
            }
        }
    }
    // Parameter names are not known.
    return ids[0] == DISPID_UNKNOWN || cNames > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

// Reports no type information, in line with GetTypeInfo below, which refuses each request.
HRESULT GetTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT GetTypeInfo(ITypeInfo** ppTInfo)
{
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
}

} // namespace dcs::com::dispatch
