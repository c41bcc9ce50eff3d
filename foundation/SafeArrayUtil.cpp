/*
 * Reads and writes single SAFEARRAY elements through VARIANTs and looks up array bounds. The two
 * table functions accept only what CheckVariantTable passes, and turn the caller's row and column
 * into the array's column-first index order. The more general getter takes other element types and
 * numbers of dimensions. Failures reach the caller in two ways: the bound functions throw
 * _com_error, the element functions return an HRESULT.
 */
#include "foundation/SafeArrayUtil.h"

#include "platform/oleaut/ComUtil.h"

namespace
{
// Only two-dimensional arrays of VARIANT are read or written as tables: an element of any
// other type would not fit the VARIANT the caller hands in.
HRESULT CheckVariantTable(SAFEARRAY* psa)
{
    if (psa == nullptr) return E_INVALIDARG;
    if (::SafeArrayGetDim(psa) != 2) return DISP_E_BADINDEX;
    VARTYPE vt = VT_EMPTY;
    const HRESULT hr = ::SafeArrayGetVartype(psa, &vt);
    if (FAILED(hr)) return hr;
    return vt == VT_VARIANT ? S_OK : DISP_E_BADVARTYPE;
}
} // namespace

// Dimensions count from 1 and the bound is inclusive: 12 elements from 0 give 11, and an empty
// dimension from 0 gives -1.
LONG GetSafeArrayUBound(SAFEARRAY* psa, UINT nDim)
{
    LONG lUBound = 0;
    const HRESULT hr = ::SafeArrayGetUBound(psa, nDim, &lUBound);
    if (FAILED(hr)) _com_issue_error(hr);
    return lUBound;
}

LONG GetSafeArrayLBound(SAFEARRAY* psa, UINT nDim)
{
    LONG lLBound = 0;
    const HRESULT hr = ::SafeArrayGetLBound(psa, nDim, &lLBound);
    if (FAILED(hr)) _com_issue_error(hr);
    return lLBound;
}

HRESULT GetSafeArrayElement2D(LONG lRow, LONG lCol, SAFEARRAY* psa, VARIANT* pvValue)
{
    if (pvValue == nullptr) return E_POINTER;
    // The target must hold an initialised VARIANT, since its old content is released here; a
    // failed check below then leaves it empty.
    const HRESULT hrClear = ::VariantClear(pvValue);
    if (FAILED(hrClear)) return hrClear;
    const HRESULT hrCheck = CheckVariantTable(psa);
    if (FAILED(hrCheck)) return hrCheck;
    const LONG rgIndices[2] = {lCol, lRow};
    return ::SafeArrayGetElement(psa, rgIndices, pvValue);
}

HRESULT PutSafeArrayElement2D(LONG lRow, LONG lCol, SAFEARRAY* psa, VARIANT* pvValue)
{
    if (pvValue == nullptr) return E_POINTER;
    const HRESULT hrCheck = CheckVariantTable(psa);
    if (FAILED(hrCheck)) return hrCheck;
    const LONG rgIndices[2] = {lCol, lRow};
    // The array stores its own copy, so the caller still owns and clears the value.
    return ::SafeArrayPutElement(psa, rgIndices, pvValue);
}

// The index list needs one entry per dimension, leftmost first; its length cannot be checked here.
HRESULT GetSafeArrayElementAsVariant(SAFEARRAY* psa, const LONG* rgIndices, VARIANT* pvValue)
{
    if (pvValue == nullptr || rgIndices == nullptr) return E_POINTER;
    const HRESULT hrClear = ::VariantClear(pvValue);
    if (FAILED(hrClear)) return hrClear;
    if (psa == nullptr) return E_INVALIDARG;
    VARTYPE vt = VT_EMPTY;
    HRESULT hr = ::SafeArrayGetVartype(psa, &vt);
    if (FAILED(hr)) return hr;
    // VARIANT elements are copied directly, which avoids wrapping one VARIANT in another.
    if (vt == VT_VARIANT) return ::SafeArrayGetElement(psa, rgIndices, pvValue);
    if (!dcs::IsSafeArrayElementType(vt)) return DISP_E_BADVARTYPE;
    if (::SafeArrayGetElemsize(psa) > sizeof(DECIMAL)) return DISP_E_BADVARTYPE;
    VARIANT vElement{}; // zeroed, so that a small element leaves no stray bytes
    hr = ::SafeArrayGetElement(psa, rgIndices, &vElement.decVal);
    if (FAILED(hr)) return hr;
    vElement.vt = vt;
    *pvValue = vElement;
    return S_OK;
}
