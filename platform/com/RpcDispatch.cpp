// IDispatch::GetIDsOfNames and IDispatch::Invoke across processes (RpcCodec.h).
//
// GetIDsOfNames: riid, the names (VT_ARRAY|VT_BSTR), lcid, a marker for the ids; back: the ids
// (VT_ARRAY|VT_I4, one per name).
// Invoke: dispid, riid, lcid, flags, the arguments (VT_ARRAY|VT_VARIANT in rgvarg order, a
// VT_BYREF argument by its value), the named DISPIDs (VT_ARRAY|VT_I4), the types of the
// VT_BYREF arguments (VT_ARRAY|VT_I2, VT_EMPTY for the others), markers for the result,
// EXCEPINFO and the argument error index; back: the new values of the VT_BYREF arguments, the
// result, EXCEPINFO (VT_ARRAY|VT_VARIANT: wCode, source, description, help file, help context,
// scode) and the argument error index.
#include "platform/com/RpcCodec.h"

#include <cstring>
#include <vector>

namespace dcs::com::remote
{
namespace
{

// Both stubs compare ArgCount() with these counts, and replies are read by the same slot
// positions, so adding or moving a slot means changing the Call function and its stub together.
constexpr unsigned kNamesSlots = 4;
constexpr unsigned kInvokeSlots = 10;
// Checked on both sides: the caller answers E_INVALIDARG above it, the stub RPC_E_INVALID_DATA.
constexpr unsigned kMaxNames = 4096;
constexpr DISPID kDispidUnknown = -1;

// For arrays, a bit outside VT_ARRAY and VT_TYPEMASK rules the type out, so
// VT_BYREF|VT_ARRAY|VT_I4 (0x6003) is reduced to 0x2003 and passes, while one with VT_VECTOR
// fails. The element type of an array is not examined here.
bool ByrefSupported(VARTYPE vt)
{
    const VARTYPE base = vt & static_cast<VARTYPE>(~VT_BYREF);
    if (base & VT_ARRAY) return (base & ~(VT_ARRAY | VT_TYPEMASK)) == 0;
    return base == VT_VARIANT || base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH ||
           dcs::NumberSize(base) != 0;
}

// The value a VT_BYREF argument points to, as a VARIANT sharing its storage.
VARIANT Dereference(const VARIANT& arg)
{
    // The result owns nothing, so it must be copied with VariantCopy and never cleared. A null
    // pointer gives VT_EMPTY; VT_BYREF|VT_VARIANT gives the inner VARIANT with its own type.
    VARIANT v{};
    const VARTYPE base = arg.vt & static_cast<VARTYPE>(~VT_BYREF);
    if (!arg.byref) return v;
    if (base == VT_VARIANT) return *arg.pvarVal;
    v.vt = base;
    if (base & VT_ARRAY)
        v.parray = *arg.pparray;
    else if (base == VT_BSTR)
        v.bstrVal = *arg.pbstrVal;
    else if (base == VT_UNKNOWN || base == VT_DISPATCH)
        v.punkVal = *arg.ppunkVal;
    else
        std::memcpy(&v.cyVal, arg.byref, dcs::NumberSize(base));
    return v;
}

// Writes a new value to what a VT_BYREF argument points to (taking value's contents).
void WriteBack(VARIANT& arg, VARIANT& value)
{
    // Ownership moves by plain assignment, without AddRef or string copy. Setting value.vt to
    // VT_EMPTY afterwards keeps the array that held it from freeing the same contents again.
    const VARTYPE base = arg.vt & static_cast<VARTYPE>(~VT_BYREF);
    if (!arg.byref) return;
    if (base == VT_VARIANT) {
        VariantClear(arg.pvarVal);
        *arg.pvarVal = value;
        value.vt = VT_EMPTY;
        return;
    }
    // On a type mismatch nothing moves: the target keeps its old value and value still owns its
    // contents.
    if (value.vt != base) return;
    if (base & VT_ARRAY) {
        if (*arg.pparray) SafeArrayDestroy(*arg.pparray);
        *arg.pparray = value.parray;
    } else if (base == VT_BSTR) {
        SysFreeString(*arg.pbstrVal);
        *arg.pbstrVal = value.bstrVal;
    } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
        // The old reference is released before the new pointer takes its place; value's own
        // reference passes to the target.
        if (*arg.ppunkVal) (*arg.ppunkVal)->Release();
        *arg.ppunkVal = value.punkVal;
    } else {
        std::memcpy(arg.byref, &value.cyVal, dcs::NumberSize(base));
    }
    value.vt = VT_EMPTY;
}

// SafeArrayCreate zeroes the elements, and callers rely on that: untouched cells read as VT_EMPTY
// VARIANTs or as type 0. A count of 0 still yields an array, which is distinct from an absent one.
SAFEARRAY* NewVector(VARTYPE vt, ULONG count)
{
    SAFEARRAYBOUND bound{count, 0};
    return SafeArrayCreate(vt, 1, &bound);
}

// The elements of a one-dimensional array of type vt, or null.
template <class T> T* Elements(const VARIANT* v, VARTYPE vt, ULONG& count)
{
    // count is 0 whenever the array is refused, so callers can test the pointer and the count
    // together. The returned pointer borrows the array's data and is valid only while v keeps it.
    count = 0;
    if (!v || v->vt != (VT_ARRAY | vt) || !v->parray || v->parray->cDims != 1) return nullptr;
    count = v->parray->rgsabound[0].cElements;
    return static_cast<T*>(v->parray->pvData);
}

// DISPIDs and LCIDs both travel as VT_I4; the stubs cast the LCID back to unsigned.
HRESULT PutInt(RemoteCall& c, LONG v)
{
    VARIANT var{};
    var.vt = VT_I4;
    var.lVal = v;
    return c.Put(var);
}

// An empty VARIANT stands for an out pointer the caller supplied, an absent slot for a null one.
// The stubs test only whether Arg() is null, so the target sees null where the caller passed null.
HRESULT PutMarker(RemoteCall& c, const void* p)
{
    if (!p) return c.PutAbsent();
    VARIANT marker{};
    return c.Put(marker);
}

// out keeps its previous value on failure.
bool GetInt(const VARIANT* v, LONG& out)
{
    if (!v || v->vt != VT_I4) return false;
    out = v->lVal;
    return true;
}

// Puts the array in v (owned by the call) or absent.
void PutOwnedArray(RemoteCallee& c, SAFEARRAY* psa, VARTYPE vt)
{
    // A null psa covers both an array nobody asked for and one that could not be allocated.
    if (!psa) return c.PutAbsent();
    VARIANT v{};
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = psa;
    c.Put(v);
    // Destroys the array with the strings and interfaces in it, so the caller must not touch psa
    // after this function returns.
    VariantClear(&v);
}

} // namespace

HRESULT CallGetIDsOfNames(ProxyManager* manager, REFIID iid, unsigned method, REFIID riid, LPOLESTR* names, UINT count,
                          LCID lcid, DISPID* ids)
{
    // Null pointers are accepted when count is 0, since no loop below then touches them.
    if ((!names || !ids) && count) return E_POINTER;
    if (count > kMaxNames) return E_INVALIDARG;
    SAFEARRAY* psa = NewVector(VT_BSTR, count);
    if (!psa) return E_OUTOFMEMORY;
    auto* texts = static_cast<BSTR*>(psa->pvData);
    for (UINT i = 0; i < count; ++i)
        texts[i] = names[i] ? SysAllocString(names[i]) : nullptr;
    RemoteCall call(manager, iid, method);
    HRESULT hr = PutGuid(call, riid);
    VARIANT v{};
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = psa;
    if (SUCCEEDED(hr)) hr = call.Put(v);
    // Runs whether or not the Put calls succeeded, and frees the BSTRs allocated above along with
    // the array.
    SafeArrayDestroy(psa);
    if (SUCCEEDED(hr)) hr = PutInt(call, static_cast<LONG>(lcid));
    if (SUCCEEDED(hr)) hr = PutMarker(call, ids);
    if (SUCCEEDED(hr)) hr = call.Invoke();
    ULONG n = 0;
    const LONG* got = Elements<LONG>(call.Out(3), VT_I4, n);
    // Every id is written even when hr is a failure. A reply of the wrong length is discarded as a
    // whole: with three names and two ids returned, all three become -1.
    for (UINT i = 0; i < count; ++i)
        ids[i] = got && n == count ? got[i] : kDispidUnknown;
    return hr;
}

HRESULT StubGetIDsOfNames(IDispatch* target, RemoteCallee& c)
{
    GUID riid;
    LONG lcid = 0;
    ULONG count = 0;
    BSTR* texts = Elements<BSTR>(c.Arg(1), VT_BSTR, count);
    if (c.ArgCount() != kNamesSlots || !GetGuid(c.Arg(0), riid) || !GetInt(c.Arg(2), lcid) || (!texts && count) ||
        count > kMaxNames)
        return RPC_E_INVALID_DATA;
    // The pointers are borrowed from the request's BSTRs, so nothing is freed here.
    std::vector<LPOLESTR> names(texts, texts + count);
    // Prefilled so that an entry the target leaves alone goes back as unknown.
    std::vector<DISPID> ids(count, kDispidUnknown);
    const bool wantIds = c.Arg(3) != nullptr;
    const HRESULT hr = target->GetIDsOfNames(riid, count ? names.data() : nullptr, count, static_cast<LCID>(lcid),
                                             wantIds && count ? ids.data() : nullptr);
    // The reply has one entry per request slot, so three absent entries put the ids in slot 3,
    // where CallGetIDsOfNames looks for them.
    for (unsigned i = 0; i < 3; ++i)
        c.PutAbsent();
    // The ids are sent back even if the target failed, so names that were resolved keep their ids.
    SAFEARRAY* out = wantIds ? NewVector(VT_I4, count) : nullptr;
    if (out && count) std::memcpy(out->pvData, ids.data(), count * sizeof(DISPID));
    PutOwnedArray(c, out, VT_I4);
    return hr;
}

HRESULT CallInvoke(ProxyManager* manager, REFIID iid, unsigned method, DISPID id, REFIID riid, LCID lcid, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
{
    // A null params is valid: its array goes out as absent and the target gets a null DISPPARAMS.
    // A params with no arguments sends an empty array instead.
    if (params && ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
                   params->cNamedArgs > params->cArgs))
        return E_INVALIDARG;
    const UINT cArgs = params ? params->cArgs : 0;
    SAFEARRAY* args = nullptr;
    SAFEARRAY* byrefTypes = nullptr;
    SAFEARRAY* named = nullptr;
    HRESULT hr = S_OK;
    if (params) {
        args = NewVector(VT_VARIANT, cArgs);
        if (!args) return E_OUTOFMEMORY;
        auto* cells = static_cast<VARIANT*>(args->pvData);
        for (UINT i = 0; i < cArgs && SUCCEEDED(hr); ++i) {
            const VARIANT& a = params->rgvarg[i];
            if (a.vt & VT_BYREF) {
                if (!ByrefSupported(a.vt)) hr = DISP_E_BADVARTYPE;
                // Created at the first VT_BYREF argument but sized for all of them, so indexes
                // match rgvarg. For a VT_I4 followed by a VT_BYREF|VT_BSTR the types are {0,
                // 0x4008}.
                if (!byrefTypes) {
                    byrefTypes = NewVector(VT_I2, cArgs);
                    if (!byrefTypes) hr = E_OUTOFMEMORY;
                }
                if (SUCCEEDED(hr)) {
                    static_cast<SHORT*>(byrefTypes->pvData)[i] = static_cast<SHORT>(a.vt);
                    // value only shares the caller's storage; the VariantCopy gives the cell its
                    // own contents, so destroying args later leaves the caller's data intact.
                    const VARIANT value = Dereference(a);
                    hr = VariantCopy(&cells[i], &value);
                }
            } else {
                hr = VariantCopy(&cells[i], &a);
            }
        }
        if (SUCCEEDED(hr) && params->cNamedArgs) {
            named = NewVector(VT_I4, params->cNamedArgs);
            if (!named)
                hr = E_OUTOFMEMORY;
            else
                std::memcpy(named->pvData, params->rgdispidNamedArgs, params->cNamedArgs * sizeof(DISPID));
        }
    }
    if (SUCCEEDED(hr)) {
        RemoteCall call(manager, iid, method);
        VARIANT v{};
        hr = PutInt(call, id);
        if (SUCCEEDED(hr)) hr = PutGuid(call, riid);
        if (SUCCEEDED(hr)) hr = PutInt(call, static_cast<LONG>(lcid));
        if (SUCCEEDED(hr)) {
            v.vt = VT_I2;
            v.iVal = static_cast<SHORT>(flags);
            hr = call.Put(v);
        }
        // The order of this list fixes slots 4, 5 and 6. v only lends each array to Put and is
        // never cleared; the arrays are destroyed at the end of the function.
        for (SAFEARRAY* a : {args, named, byrefTypes}) {
            if (FAILED(hr)) break;
            if (!a) {
                hr = call.PutAbsent();
                continue;
            }
            const VARTYPE elem = a == args ? VARTYPE{VT_VARIANT} : a == named ? VARTYPE{VT_I4} : VARTYPE{VT_I2};
            v.vt = static_cast<VARTYPE>(VT_ARRAY | elem);
            v.parray = a;
            hr = call.Put(v);
        }
        if (SUCCEEDED(hr)) hr = PutMarker(call, result);
        if (SUCCEEDED(hr)) hr = PutMarker(call, excepInfo);
        if (SUCCEEDED(hr)) hr = PutMarker(call, argErr);
        if (SUCCEEDED(hr)) hr = call.Invoke();
        // VT_BYREF arguments get their new values.
        ULONG n = 0;
        // n must equal cArgs because back is indexed like rgvarg. WriteBack empties the cells it
        // takes, so the reply does not free them too.
        VARIANT* back = Elements<VARIANT>(call.Out(4), VT_VARIANT, n);
        if (back && byrefTypes && n == cArgs)
            for (UINT i = 0; i < cArgs; ++i)
                if (params->rgvarg[i].vt & VT_BYREF) WriteBack(params->rgvarg[i], back[i]);
        if (result) {
            if (VARIANT* r = call.Out(7)) {
                // The old contents are cleared first, so result must be an initialised VARIANT.
                // Without a value in the reply it is left as it was.
                VariantClear(result);
                *result = *r;
                r->vt = VT_EMPTY;
            }
        }
        // Reset before reading, so fields that are missing or of another type stay zero, and
        // pfnDeferredFillIn stays null.
        if (excepInfo) {
            *excepInfo = EXCEPINFO{};
            VARIANT* e = Elements<VARIANT>(call.Out(8), VT_VARIANT, n);
            if (e && n == 6) {
                if (e[0].vt == VT_I2) excepInfo->wCode = static_cast<WORD>(e[0].iVal);
                excepInfo->bstrSource = TakeBstr(&e[1]);
                excepInfo->bstrDescription = TakeBstr(&e[2]);
                excepInfo->bstrHelpFile = TakeBstr(&e[3]);
                if (e[4].vt == VT_I4) excepInfo->dwHelpContext = static_cast<DWORD>(e[4].lVal);
                if (e[5].vt == VT_I4) excepInfo->scode = e[5].lVal;
            }
        }
        if (argErr) {
            LONG index = 0;
            if (GetInt(call.Out(9), index)) *argErr = static_cast<UINT>(index);
        }
    }
    // Reached from failed packing as well as from a finished call; arrays that were never created
    // are null and skipped.
    for (SAFEARRAY* a : {args, named, byrefTypes})
        if (a) SafeArrayDestroy(a);
    return hr;
}

HRESULT StubInvoke(IDispatch* target, RemoteCallee& c)
{
    LONG id = 0, lcid = 0;
    GUID riid;
    VARIANT* flags = c.Arg(3);
    if (c.ArgCount() != kInvokeSlots || !GetInt(c.Arg(0), id) || !GetGuid(c.Arg(1), riid) || !GetInt(c.Arg(2), lcid) ||
        !flags || flags->vt != VT_I2)
        return RPC_E_INVALID_DATA;
    ULONG cArgs = 0, cNamed = 0, cTypes = 0;
    VARIANT* argsIn = Elements<VARIANT>(c.Arg(4), VT_VARIANT, cArgs);
    DISPID* namedIn = Elements<DISPID>(c.Arg(5), VT_I4, cNamed);
    SHORT* types = Elements<SHORT>(c.Arg(6), VT_I2, cTypes);
    const bool hasParams = c.Arg(4) != nullptr;
    // The types must match the arguments one to one, because both are indexed by i below, and
    // there can be no more named DISPIDs than arguments.
    if ((hasParams && !argsIn && cArgs) || (c.Arg(4) && !argsIn) || (c.Arg(5) && !namedIn) ||
        (c.Arg(6) && (!types || cTypes != cArgs)) || cNamed > cArgs)
        return RPC_E_INVALID_DATA;

    // The arguments, moved out of the array; VT_BYREF ones point into storage.
    std::vector<VARIANT> args(cArgs);
    // Entries of args point into this vector, so it must not be resized once the loop below has
    // started.
    std::vector<VARIANT> storage(cArgs);
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < cArgs; ++i) {
        VARIANT value = argsIn[i];
        // Ownership passes to the local vectors; without this the request array would free the
        // same value again.
        argsIn[i].vt = VT_EMPTY;
        const VARTYPE type = types ? static_cast<VARTYPE>(types[i]) : VARTYPE{VT_EMPTY};
        if (!(type & VT_BYREF)) {
            args[i] = value;
            continue;
        }
        const VARTYPE base = type & static_cast<VARTYPE>(~VT_BYREF);
        // Stored before the check so that a rejected value is still released by the cleanup. The
        // loop also carries on after a rejection, moving the remaining values out.
        storage[i] = value;
        if (!ByrefSupported(type) || (base != VT_VARIANT && value.vt != base)) {
            hr = RPC_E_INVALID_DATA;
            continue;
        }
        // The storage entry keeps its plain type. For type 0x4003 and a VT_I4 of 5, the target
        // gets a pointer to that 5; if it writes 7, storage holds a VT_I4 of 7, ready to send
        // back.
        args[i].vt = type;
        if (base == VT_VARIANT)
            args[i].pvarVal = &storage[i];
        else
            args[i].byref = &storage[i].cyVal; // every member of the value starts here
    }
    VARIANT result{};
    EXCEPINFO info{};
    UINT argErr = 0;
    const bool wantResult = c.Arg(7) != nullptr, wantInfo = c.Arg(8) != nullptr, wantErr = c.Arg(9) != nullptr;
    if (SUCCEEDED(hr)) {
        DISPPARAMS dp{cArgs ? args.data() : nullptr, cNamed ? namedIn : nullptr, static_cast<UINT>(cArgs),
                      static_cast<UINT>(cNamed)};
        hr =
            target->Invoke(id, riid, static_cast<LCID>(lcid), static_cast<WORD>(flags->iVal), hasParams ? &dp : nullptr,
                           wantResult ? &result : nullptr, wantInfo ? &info : nullptr, wantErr ? &argErr : nullptr);
        // The callback is a function pointer of this process, so it has to run here, before the
        // fields are packed for the caller.
        if (hr == DISP_E_EXCEPTION && info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    }
    // From here the reply is built slot by slot even when hr is a failure; slots 0 to 3 carry
    // nothing back.
    for (unsigned i = 0; i < 4; ++i)
        c.PutAbsent();
    SAFEARRAY* back = types ? NewVector(VT_VARIANT, cArgs) : nullptr;
    if (back)
        for (ULONG i = 0; i < cArgs; ++i)
            if (static_cast<VARTYPE>(types[i]) & VT_BYREF) {
                // Moved, not copied, hence the VT_EMPTY that follows. Cells of other arguments
                // stay VT_EMPTY, and the caller ignores them.
                static_cast<VARIANT*>(back->pvData)[i] = storage[i];
                storage[i].vt = VT_EMPTY;
            }
    PutOwnedArray(c, back, VT_VARIANT);
    c.PutAbsent();
    c.PutAbsent();
    if (wantResult)
        c.Put(result);
    else
        c.PutAbsent();
    SAFEARRAY* ei = wantInfo ? NewVector(VT_VARIANT, 6) : nullptr;
    if (ei) {
        auto* e = static_cast<VARIANT*>(ei->pvData);
        // CallInvoke reads these six cells by index and type, so both sides must change together.
        // A null string leaves its cell VT_EMPTY.
        e[0].vt = VT_I2;
        e[0].iVal = static_cast<SHORT>(info.wCode);
        BSTR texts[3] = {info.bstrSource, info.bstrDescription, info.bstrHelpFile};
        for (int k = 0; k < 3; ++k) {
            if (!texts[k]) continue;
            e[1 + k].vt = VT_BSTR;
            e[1 + k].bstrVal = texts[k];
            texts[k] = nullptr;
        }
        // The strings now belong to ei. If ei could not be created they are still in info, and the
        // SysFreeString calls at the end release them.
        info.bstrSource = info.bstrDescription = info.bstrHelpFile = nullptr;
        e[4].vt = VT_I4;
        e[4].lVal = static_cast<LONG>(info.dwHelpContext);
        e[5].vt = VT_I4;
        e[5].lVal = info.scode;
    }
    PutOwnedArray(c, ei, VT_VARIANT);
    if (wantErr) {
        VARIANT v{};
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(argErr);
        c.Put(v);
    } else {
        c.PutAbsent();
    }
    for (ULONG i = 0; i < cArgs; ++i) {
        // A VT_BYREF entry only points at its storage, which the next line clears; clearing
        // storage also frees whatever the target left there that was not sent back.
        if (!(args[i].vt & VT_BYREF)) VariantClear(&args[i]);
        VariantClear(&storage[i]);
    }
    VariantClear(&result);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return hr;
}

} // namespace dcs::com::remote
