// Helpers of the parameter rules of cross-process calls (RpcCodec.h) and the stub registry.
#include "platform/com/RpcCodec.h"

#include <mutex>
#include <vector>

namespace dcs::com
{
namespace
{

// Turns GUIDs, texts, arrays and object pointers into VARIANTs and back for the parameter
// templates of the header, and maps each IID to its stub function in one process-wide list. Put
// helpers wrap a value in a temporary VARIANT and free only what they allocated; Take helpers move
// ownership out of a received one. On the caller's side a failure is returned as an HRESULT, while
// the callee's side reports the value as absent.
struct StubRegistry {
    std::mutex lock;
    std::vector<std::pair<IID, RemoteStubFunction>> stubs;
};

StubRegistry& Stubs()
{
    // Never deleted, so lookups still work while static objects are destroyed at exit.
    static auto* r = new StubRegistry;
    return *r;
}

// A BSTR with the registry form of g.
BSTR GuidText(const GUID& g)
{
    const std::string text = GuidToString(g);
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
    if (!b) return nullptr;
    for (std::size_t i = 0; i < text.size(); ++i)
        b[i] = static_cast<OLECHAR>(text[i]);
    return b;
}

} // namespace

void RegisterRemoteStub(REFIID iid, RemoteStubFunction stub)
{
    StubRegistry& r = Stubs();
    std::lock_guard<std::mutex> lock(r.lock);
    // A second registration for an IID replaces the first, so the list holds one entry per IID.
    for (auto& e : r.stubs)
        if (e.first == iid) {
            e.second = stub;
            return;
        }
    r.stubs.emplace_back(iid, stub);
}

RemoteStubFunction FindRemoteStub(REFIID iid)
{
    // The interfaces COM itself defines register with their proxies.
    FindProxyFactory(iid);
    // Locked only after FindProxyFactory returns: a RegisterRemoteStub made from inside it would
    // deadlock on this non-recursive mutex.
    StubRegistry& r = Stubs();
    std::lock_guard<std::mutex> lock(r.lock);
    for (auto& e : r.stubs)
        if (e.first == iid) return e.second;
    return nullptr;
}

namespace remote
{

HRESULT PutGuid(RemoteCall& call, const GUID& g)
{
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = GuidText(g);
    if (!v.bstrVal) return E_OUTOFMEMORY;
    const HRESULT hr = call.Put(v);
    SysFreeString(v.bstrVal);
    return hr;
}

void PutGuid(RemoteCallee& callee, const GUID& g)
{
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = GuidText(g);
    // The caller's GUID* then becomes GUID_NULL.
    if (!v.bstrVal) return callee.PutAbsent();
    callee.Put(v);
    SysFreeString(v.bstrVal);
}

bool GetGuid(const VARIANT* v, GUID& g)
{
    if (!v || v->vt != VT_BSTR || !v->bstrVal) return false;
    const UINT n = SysStringLen(v->bstrVal);
    // 32 hex digits, 4 hyphens and 2 braces.
    if (n != 38) return false;
    std::string text(n, '\0');
    for (UINT i = 0; i < n; ++i) {
        const OLECHAR c = v->bstrVal[i];
        // Narrowing would otherwise disguise foreign characters: 0x0130 would become 0x30, the
        // digit 0.
        if (c > 0x7F) return false;
        text[i] = static_cast<char>(c);
    }
    return GuidFromString(text, g);
}

HRESULT PutText(RemoteCall& call, const char16_t* text)
{
    if (!text) return call.PutAbsent();
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    if (!v.bstrVal) return E_OUTOFMEMORY;
    const HRESULT hr = call.Put(v);
    SysFreeString(v.bstrVal);
    return hr;
}

HRESULT PutNarrowText(RemoteCall& call, const char* text)
{
    if (!text) return call.PutAbsent();
    const std::size_t n = std::strlen(text);
    // The terminator is not sent: "abc" travels as 3 bytes, and "" as an empty array, which stays
    // distinct from null.
    SAFEARRAYBOUND bound{static_cast<ULONG>(n), 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_UI1, 1, &bound);
    if (!psa) return E_OUTOFMEMORY;
    if (n) std::memcpy(psa->pvData, text, n);
    VARIANT v{};
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = psa;
    const HRESULT hr = call.Put(v);
    SafeArrayDestroy(psa);
    return hr;
}

const char* NarrowTextOf(const VARIANT* v, std::string& storage, bool& ok)
{
    ok = true;
    // Absent means a null text and is no error; ok turns false only for a value of the wrong
    // shape.
    if (!v) return nullptr;
    if (v->vt != (VT_ARRAY | VT_UI1) || !v->parray || v->parray->cDims != 1) {
        ok = false;
        return nullptr;
    }
    const SAFEARRAY* psa = v->parray;
    const std::size_t n = psa->rgsabound[0].cElements;
    storage.assign(static_cast<const char*>(psa->pvData ? psa->pvData : ""), psa->pvData ? n : 0);
    // A zero-terminated text ends at its first zero.
    storage.resize(std::strlen(storage.c_str()));
    return storage.c_str();
}

BSTR TakeBstr(VARIANT* v)
{
    if (!v || v->vt != VT_BSTR) return nullptr;
    BSTR b = v->bstrVal;
    // Emptying v keeps a later VariantClear from freeing the string the caller now owns.
    v->bstrVal = nullptr;
    v->vt = VT_EMPTY;
    return b;
}

SAFEARRAY* TakeArray(VARIANT* v)
{
    // With VT_BYREF the union holds a pointer to the array pointer, not the array.
    if (!v || !(v->vt & VT_ARRAY) || (v->vt & VT_BYREF)) return nullptr;
    SAFEARRAY* psa = v->parray;
    v->parray = nullptr;
    v->vt = VT_EMPTY;
    return psa;
}

HRESULT PutArray(RemoteCall& call, SAFEARRAY* psa)
{
    if (!psa) return call.PutAbsent();
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(psa, &vt))) return E_INVALIDARG;
    VARIANT v{};
    // An array of VT_BSTR (8) gives 0x2008. The VARIANT only borrows psa, so it is not cleared.
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = psa;
    return call.Put(v);
}

void PutArray(RemoteCallee& callee, SAFEARRAY* psa)
{
    VARTYPE vt = VT_EMPTY;
    if (!psa || FAILED(SafeArrayGetVartype(psa, &vt))) return callee.PutAbsent();
    VARIANT v{};
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = psa;
    callee.Put(v);
}

HRESULT QueryFromVariant(const VARIANT* v, REFIID iid, void** ppv)
{
    *ppv = nullptr;
    if (!v) return S_OK;
    if (v->vt != VT_UNKNOWN && v->vt != VT_DISPATCH) return RPC_E_INVALID_DATA;
    if (!v->punkVal) return S_OK;
    // Reading punkVal also serves VT_DISPATCH, since IDispatch derives from IUnknown. The new
    // reference is the caller's; v keeps its own.
    return v->punkVal->QueryInterface(iid, ppv);
}

} // namespace remote
} // namespace dcs::com
