// Small helpers around SAFEARRAY calls shared by the data object and the error record's
// VARIANT form.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/WinTypes.h"

// The upper bound of dimension nDim (counted from 1, leftmost first) of the array.
// Throws _com_error with the array call's HRESULT when the call fails (a null array gives
// E_INVALIDARG, a dimension out of range DISP_E_BADINDEX).
LONG GetSafeArrayUBound(SAFEARRAY* psa, UINT nDim);

// The lower bound of dimension nDim; throws like GetSafeArrayUBound.
LONG GetSafeArrayLBound(SAFEARRAY* psa, UINT nDim);

// Reads element (lCol, lRow) of a two-dimensional array of VARIANT: the column is the index
// of dimension 1, the row that of dimension 2. The target is cleared first. Returns the
// array call's HRESULT; E_INVALIDARG for a null array, DISP_E_BADINDEX when it is not
// two-dimensional, DISP_E_BADVARTYPE when its elements are not VARIANTs.
HRESULT GetSafeArrayElement2D(LONG lRow, LONG lCol, SAFEARRAY* psa, VARIANT* pvValue);

// Writes a copy of *pvValue into element (lCol, lRow) of a two-dimensional array of VARIANT.
// Returns the array call's HRESULT, or the errors of GetSafeArrayElement2D.
HRESULT PutSafeArrayElement2D(LONG lRow, LONG lCol, SAFEARRAY* psa, VARIANT* pvValue);

// Reads one element of an array of any automation element type into *pvValue (cleared
// first): a VARIANT element is copied, any other element becomes a VARIANT of that type.
// DISP_E_BADVARTYPE for element types a VARIANT cannot hold.
HRESULT GetSafeArrayElementAsVariant(SAFEARRAY* psa, const LONG* rgIndices, VARIANT* pvValue);
