// Safe arrays. The descriptor is preceded by a hidden 16-byte block whose last 4 bytes hold
// the element type (FADF_HAVEVARTYPE). Bounds are stored reversed (rgsabound[0] is the
// rightmost dimension). rgIndices[i] indexes dimension i + 1, the first varying fastest.
#include "platform/oleaut/Internal.h"
#include "platform/oleaut/OleAuto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

using dcs::oleaut::ElementSize;

namespace
{
// Also the distance between the calloc block and the pointer callers hold, so allocating, freeing
// and reading the element type must all use it.
constexpr std::size_t kHidden = 16;
// Upper limit for the data of one array; exactly this size is still allowed.
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{1} << 32; // 4 GiB
// Flags that say where the memory lives, not what it contains. SafeArrayCopy strips them because a
// copy is on the heap.
constexpr USHORT kMemoryFlags = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr ULONG kMaxLocks = 0xFFFF;

SAFEARRAYBOUND* Bounds(SAFEARRAY* psa)
{
    return psa->rgsabound;
}

// SAFEARRAY already contains one bound, so three dimensions add two more. cDims must be at least
// 1, or the subtraction wraps; the callers of NewDescriptor refuse zero.
std::size_t DescriptorSize(UINT cDims)
{
    return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
}

// Meaningful only for descriptors that have the hidden block in front of them, as those from
// NewDescriptor do.
BYTE* HiddenOf(SAFEARRAY* psa)
{
    return reinterpret_cast<BYTE*>(psa) - kHidden;
}

void SetStoredVartype(SAFEARRAY* psa, VARTYPE vt)
{
    const DWORD v = vt;
    std::memcpy(HiddenOf(psa) + 12, &v, 4);
}

VARTYPE StoredVartype(SAFEARRAY* psa)
{
    DWORD v = 0;
    std::memcpy(&v, HiddenOf(psa) + 12, 4);
    return static_cast<VARTYPE>(v);
}

// Total element count, false on overflow of the allowed size.
bool ElementCount(SAFEARRAY* psa, std::uint64_t& count)
{
    count = 0;
    // Zero dimensions are looked for first, so an array with an empty dimension counts as empty
    // even if its other dimensions would exceed the limit.
    for (USHORT i = 0; i < psa->cDims; ++i)
        if (Bounds(psa)[i].cElements == 0) return true;
    count = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        count *= Bounds(psa)[i].cElements;
        // Checking inside the loop keeps the arithmetic from wrapping: the byte count so far is at
        // most 2^32 and the next factor is below 2^32, so the product fits 64 bits. The max keeps
        // the limit working when cbElements is 0.
        if (count * std::max<ULONG>(psa->cbElements, 1) > kMaxDataBytes) return false;
    }
    return true;
}

std::uint64_t CountOrZero(SAFEARRAY* psa)
{
    std::uint64_t n = 0;
    return ElementCount(psa, n) ? n : 0;
}

// These flags decide ownership: clearing, copying, getting and putting elements all branch on
// them. Types that return 0 are handled as plain bytes.
USHORT FeaturesFor(VARTYPE vt)
{
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_VARIANT;
    default:
        return 0;
    }
}

// Frees the owned content of count elements starting at data.
void ClearElements(SAFEARRAY* psa, BYTE* data, std::uint64_t count)
{
    // Slots are set to null after freeing, because the memory may stay in use, as it does for
    // static arrays or when a redim fails after clearing.
    if (psa->fFeatures & FADF_BSTR) {
        for (std::uint64_t i = 0; i < count; ++i) {
            BSTR* p = reinterpret_cast<BSTR*>(data) + i;
            SysFreeString(*p);
            *p = nullptr;
        }
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        for (std::uint64_t i = 0; i < count; ++i) {
            IUnknown** p = reinterpret_cast<IUnknown**>(data) + i;
            if (*p) (*p)->Release();
            *p = nullptr;
        }
    } else if (psa->fFeatures & FADF_VARIANT) {
        for (std::uint64_t i = 0; i < count; ++i)
            VariantClear(reinterpret_cast<VARIANT*>(data) + i);
    }
}

// Offset of an element in elements, or false when an index is out of bounds.
bool CellOffset(SAFEARRAY* psa, const LONG* rgIndices, std::uint64_t& cell)
{
    cell = 0;
    std::uint64_t stride = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        // Bounds are stored in reverse, so index i uses slot cDims - 1 - i. With 3 elements from 0
        // in the first dimension and 4 from 1 in the second, indices {2, 3} give 2 * 1 + 2 * 3 =
        // cell 8.
        const SAFEARRAYBOUND& b = Bounds(psa)[psa->cDims - 1 - i];
        // Computed in 64 bits, since a large index minus a negative lower bound can overflow a
        // LONG.
        const std::int64_t rel = static_cast<std::int64_t>(rgIndices[i]) - b.lLbound;
        if (rel < 0 || rel >= static_cast<std::int64_t>(b.cElements)) return false;
        cell += static_cast<std::uint64_t>(rel) * stride;
        stride *= b.cElements;
    }
    return true;
}

// Deep copy into a target that already has data of the same shape; what the target held is
// released on the way. After a failure the elements copied so far stay in the target, and its
// slots remain valid to clear.
HRESULT CopyElements(SAFEARRAY* src, SAFEARRAY* dst)
{
    const std::uint64_t count = CountOrZero(src);
    if (count == 0) return S_OK;
    auto* s = static_cast<BYTE*>(src->pvData);
    auto* d = static_cast<BYTE*>(dst->pvData);
    if (src->fFeatures & FADF_BSTR) {
        for (std::uint64_t i = 0; i < count; ++i) {
            BSTR from = reinterpret_cast<BSTR*>(s)[i];
            BSTR& to = reinterpret_cast<BSTR*>(d)[i];
            SysFreeString(to);
            to = nullptr;
            if (from) {
                // Copying by byte length preserves embedded nulls and odd lengths, and a null
                // string stays null.
                to = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from), SysStringByteLen(from));
                if (!to) return E_OUTOFMEMORY;
            }
        }
    } else if (src->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        for (std::uint64_t i = 0; i < count; ++i) {
            IUnknown* from = reinterpret_cast<IUnknown**>(s)[i];
            IUnknown*& to = reinterpret_cast<IUnknown**>(d)[i];
            // AddRef comes before Release, so an object held by both slots cannot drop to zero in
            // between.
            if (from) from->AddRef();
            if (to) to->Release();
            to = from;
        }
    } else if (src->fFeatures & FADF_VARIANT) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const HRESULT hr = VariantCopy(reinterpret_cast<VARIANT*>(d) + i, reinterpret_cast<VARIANT*>(s) + i);
            if (FAILED(hr)) return hr;
        }
    } else {
        std::memcpy(d, s, static_cast<std::size_t>(count * src->cbElements));
    }
    return S_OK;
}

// calloc leaves the lock count, flags, bounds and data pointer at zero, so a half-built array can
// be passed to the destroy functions. The returned pointer lies kHidden bytes into the block and
// must not be given to free directly.
SAFEARRAY* NewDescriptor(UINT cDims)
{
    auto* block = static_cast<BYTE*>(std::calloc(1, kHidden + DescriptorSize(cDims)));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHidden);
    psa->cDims = static_cast<USHORT>(cDims);
    return psa;
}
} // namespace

// Creates the descriptor only. The caller still has to set cbElements and the bounds before
// SafeArrayAllocData.
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut)
{
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    // The dimension count is stored in a USHORT, hence the upper limit.
    if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    *ppsaOut = NewDescriptor(cDims);
    return *ppsaOut ? S_OK : E_OUTOFMEMORY;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut)
{
    const ULONG size = ElementSize(vt);
    if (size == 0) return E_INVALIDARG;
    const HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr)) return hr;
    SAFEARRAY* psa = *ppsaOut;
    psa->cbElements = size;
    // FADF_HAVEVARTYPE and the stored type belong together: SafeArrayGetVartype reads the hidden
    // block only when this flag is set.
    psa->fFeatures = static_cast<USHORT>(FeaturesFor(vt) | FADF_HAVEVARTYPE);
    SetStoredVartype(psa, vt);
    return S_OK;
}

// Needs cbElements and the bounds in place, and a descriptor without data, because pvData is
// overwritten without being freed.
HRESULT SafeArrayAllocData(SAFEARRAY* psa)
{
    if (!psa || psa->cbElements == 0) return E_INVALIDARG;
    std::uint64_t count = 0;
    if (!ElementCount(psa, count)) return E_OUTOFMEMORY;
    const std::size_t bytes = static_cast<std::size_t>(count * psa->cbElements);
    // Zeroed memory is a valid initial state for the owned types: null strings, null interfaces
    // and VT_EMPTY variants. At least one byte is requested, so an empty array still gets a
    // non-null pointer and a null result always means failure.
    psa->pvData = std::calloc(bytes ? bytes : 1, 1);
    return psa->pvData ? S_OK : E_OUTOFMEMORY;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound)
{
    if (!rgsabound) return nullptr;
    SAFEARRAY* psa = nullptr;
    if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
    // Callers pass the leftmost dimension first and the descriptor stores it last: with three
    // dimensions rgsabound[0] goes to slot 2.
    for (UINT i = 0; i < cDims; ++i)
        Bounds(psa)[cDims - 1 - i] = rgsabound[i];
    if (FAILED(SafeArrayAllocData(psa))) {
        // No data exists yet, so only the descriptor has to be released.
        SafeArrayDestroyDescriptor(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    // The struct takes the count before the lower bound, the reverse of the parameter order.
    SAFEARRAYBOUND b{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa)
{
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    if (!psa->pvData) return S_OK;
    // Elements must be released before the block is freed, while their pointers can still be read.
    ClearElements(psa, static_cast<BYTE*>(psa->pvData), CountOrZero(psa));
    // Static and embedded data is not owned by the heap, so it is only cleared and pvData stays
    // usable.
    if (!(psa->fFeatures & (FADF_STATIC | FADF_EMBEDDED))) {
        std::free(psa->pvData);
        psa->pvData = nullptr;
    }
    return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa)
{
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    // The allocation starts at the hidden block, so that address is the one to free. pvData is not
    // touched here; data still attached would be lost.
    if (!(psa->fFeatures & (FADF_STATIC | FADF_EMBEDDED | FADF_AUTO))) std::free(HiddenOf(psa));
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    // Data goes first, since clearing it needs the bounds and flags kept in the descriptor.
    HRESULT hr = SafeArrayDestroyData(psa);
    if (FAILED(hr)) return hr;
    return SafeArrayDestroyDescriptor(psa);
}

// Changes only the rightmost dimension, including its lower bound. Growing 3 x 4 to 3 x 6 gives
// inner 3, oldCount 12 and newCount 18, so six elements are added after cell 11 and the existing
// ones keep their place.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew)
{
    if (!psa || !psaboundNew || psa->cDims == 0) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & (FADF_FIXEDSIZE | FADF_STATIC | FADF_EMBEDDED)) return E_INVALIDARG;
    // The rightmost dimension varies slowest: elements are added or removed at the end.
    std::uint64_t inner = 1;
    for (USHORT i = 1; i < psa->cDims; ++i)
        inner *= Bounds(psa)[i].cElements;
    const std::uint64_t oldCount = inner * Bounds(psa)[0].cElements;
    const std::uint64_t newCount = inner * psaboundNew->cElements;
    if (newCount * psa->cbElements > kMaxDataBytes) return E_OUTOFMEMORY;
    auto* data = static_cast<BYTE*>(psa->pvData);
    // Elements cut off must be released before realloc, which would discard their pointers.
    if (newCount < oldCount && data) ClearElements(psa, data + newCount * psa->cbElements, oldCount - newCount);
    const std::size_t newBytes = static_cast<std::size_t>(newCount * psa->cbElements);
    // Asking for at least one byte avoids a zero-size realloc, which may free the block and return
    // null. On failure the old block is still attached and the bounds are unchanged.
    void* fresh = std::realloc(psa->pvData, newBytes ? newBytes : 1);
    if (!fresh) return E_OUTOFMEMORY;
    psa->pvData = fresh;
    // realloc leaves the added part undefined; zeroing it gives the new slots the same empty state
    // as SafeArrayAllocData.
    if (newCount > oldCount)
        std::memset(static_cast<BYTE*>(fresh) + oldCount * psa->cbElements, 0,
                    static_cast<std::size_t>((newCount - oldCount) * psa->cbElements));
    Bounds(psa)[0] = *psaboundNew;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa)
{
    return psa ? psa->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* psa)
{
    return psa ? psa->cbElements : 0;
}

// nDim counts from 1 at the leftmost dimension. An empty dimension yields one less than its lower
// bound, so a loop from lower to upper bound runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound)
{
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = Bounds(psa)[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound)
{
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = Bounds(psa)[psa->cDims - nDim].lLbound;
    return S_OK;
}

// Locks are counted and block destroying and resizing, not element access. Each successful call
// needs one SafeArrayUnlock, or the array can no longer be freed.
HRESULT SafeArrayLock(SAFEARRAY* psa)
{
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa)
{
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData)
{
    if (!psa || !ppvData) return E_INVALIDARG;
    // The lock is taken before the pointer is handed out, so a redim cannot move the data while
    // the caller uses it. After a failure there is no lock to give back.
    const HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) {
        *ppvData = nullptr;
        return hr;
    }
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa)
{
    return SafeArrayUnlock(psa);
}

// Takes no lock itself; a caller that keeps the pointer should hold one, as SafeArrayRedim may
// move the data.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData)
{
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    if (psa->cDims == 0) return E_INVALIDARG;
    std::uint64_t cell = 0;
    if (!CellOffset(psa, rgIndices, cell)) return DISP_E_BADINDEX;
    *ppvData = static_cast<BYTE*>(psa->pvData) + cell * psa->cbElements;
    return S_OK;
}

// The caller receives its own copy: a new string, an added reference or a copied variant, which it
// must release.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv)
{
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    void* cell = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
    if (FAILED(hr)) return hr;
    if (!psa->pvData) return E_UNEXPECTED;
    if (FAILED(hr = SafeArrayLock(psa))) return hr;
    if (psa->fFeatures & FADF_BSTR) {
        BSTR src = *static_cast<BSTR*>(cell);
        BSTR copy = nullptr;
        if (src) {
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
            if (!copy) hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) *static_cast<BSTR*>(pv) = copy;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* p = *static_cast<IUnknown**>(cell);
        if (p) p->AddRef();
        *static_cast<IUnknown**>(pv) = p;
    } else if (psa->fFeatures & FADF_VARIANT) {
        auto* dst = static_cast<VARIANT*>(pv);
        // pv may be uninitialised memory, so it is initialised and not cleared; anything it held
        // before is overwritten without being released.
        VariantInit(dst);
        hr = VariantCopy(dst, static_cast<VARIANT*>(cell));
    } else {
        std::memcpy(pv, cell, psa->cbElements);
    }
    // Failures after locking are carried in hr instead of returning early, so this unlock is
    // always reached.
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv)
{
    if (!psa || !rgIndices) return E_INVALIDARG;
    void* cell = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
    if (FAILED(hr)) return hr;
    if (!psa->pvData) return E_UNEXPECTED;
    // pv is the value itself for strings and interfaces (null allowed), an address otherwise.
    if (!pv && !(psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))) return E_INVALIDARG;
    if (FAILED(hr = SafeArrayLock(psa))) return hr;
    if (psa->fFeatures & FADF_BSTR) {
        auto src = static_cast<BSTR>(const_cast<void*>(pv));
        BSTR copy = nullptr;
        if (src) {
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
            if (!copy) hr = E_OUTOFMEMORY;
        }
        // The old string is freed only once the copy exists. A failed allocation leaves the
        // element as it was, and storing an element's own string back into it works.
        if (SUCCEEDED(hr)) {
            SysFreeString(*static_cast<BSTR*>(cell));
            *static_cast<BSTR*>(cell) = copy;
        }
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* p = static_cast<IUnknown*>(const_cast<void*>(pv));
        // The new reference is taken before the old one is dropped, which matters when both are
        // the same object.
        if (p) p->AddRef();
        IUnknown*& slot = *static_cast<IUnknown**>(cell);
        if (slot) slot->Release();
        slot = p;
    } else if (psa->fFeatures & FADF_VARIANT) {
        hr = VariantCopy(static_cast<VARIANT*>(cell), static_cast<const VARIANT*>(pv));
    } else {
        // memmove, because pv may point into this same array.
        std::memmove(cell, pv, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget)
{
    if (!psaSource || !psaTarget || psaSource == psaTarget) return E_INVALIDARG;
    if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements) return E_INVALIDARG;
    // Only the element counts have to match; the lower bounds may differ, since elements are
    // copied by position.
    for (USHORT i = 0; i < psaSource->cDims; ++i)
        if (Bounds(psaSource)[i].cElements != Bounds(psaTarget)[i].cElements) return E_INVALIDARG;
    // Without data on one side the copy succeeds only if the source has no elements.
    if (!psaSource->pvData || !psaTarget->pvData) return CountOrZero(psaSource) ? E_INVALIDARG : S_OK;
    return CopyElements(psaSource, psaTarget);
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut)
{
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    // Copying a null array succeeds and yields null.
    if (!psa) return S_OK;
    if (psa->cDims == 0 || psa->cbElements == 0) return E_INVALIDARG;
    SAFEARRAY* copy = NewDescriptor(psa->cDims);
    if (!copy) return E_OUTOFMEMORY;
    // Left in place, the memory flags would make the destroy functions treat the copy's heap
    // blocks as borrowed and never free them.
    copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kMemoryFlags);
    copy->cbElements = psa->cbElements;
    // Carries the stored element type along, matching the FADF_HAVEVARTYPE flag copied above.
    std::memcpy(HiddenOf(copy), HiddenOf(psa), kHidden);
    for (USHORT i = 0; i < psa->cDims; ++i)
        Bounds(copy)[i] = Bounds(psa)[i];
    HRESULT hr = SafeArrayAllocData(copy);
    if (SUCCEEDED(hr) && psa->pvData) hr = CopyElements(psa, copy);
    if (FAILED(hr)) {
        // Works at either stage of failure: with no data there is nothing to clear, and after a
        // partial copy the slots not yet reached are still zero.
        SafeArrayDestroy(copy);
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt)
{
    if (!psa || !pvt) return E_INVALIDARG;
    // The stored type comes first because it is exact. The flags identify only the owned types;
    // plain data without a stored type is refused, as four bytes could be VT_I4 or VT_R4.
    if (psa->fFeatures & FADF_HAVEVARTYPE)
        *pvt = StoredVartype(psa);
    else if (psa->fFeatures & FADF_BSTR)
        *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_UNKNOWN)
        *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH)
        *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_VARIANT)
        *pvt = VT_VARIANT;
    else
        return E_INVALIDARG;
    return S_OK;
}
