// OLE Automation types and calls: BSTR, VARIANT, SAFEARRAY, CY, DECIMAL, DATE conversions,
// IDispatch and the error-info interfaces.
//
// Strings are UTF-16 (char16_t). Calls that can fail return the HRESULT the Windows call
// returns; none of them throws or aborts.
#pragma once

#include "platform/oleaut/Locale.h"
#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

// ---------------------------------------------------------------------------------------------
// Variant types
// ---------------------------------------------------------------------------------------------
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xFFFF,
    VT_ILLEGALMASKED = 0x0FFF,
    VT_TYPEMASK = 0x0FFF,
};

// ---------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------

// A BSTR points at UTF-16 characters preceded by a 32-bit byte count and followed by a
// terminating 0. A null BSTR is a valid empty string for every call below; SysAllocString
// of "" gives a non-null BSTR of length 0.
using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

// Copies a 0-terminated string; nullptr for a null argument or when memory is exhausted.
BSTR SysAllocString(const OLECHAR* psz);
// Copies cch characters (embedded zeros kept); with a null psz the characters are zero.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT cch);
// A BSTR holding len raw bytes (SysStringByteLen = len); psz may be null (zeroed bytes).
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replaces *pbstr by a copy of psz; TRUE on success. psz may point into *pbstr.
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
// Frees a BSTR; nullptr is ignored.
void SysFreeString(BSTR bstrString);
// Character count (bytes / 2); 0 for nullptr.
UINT SysStringLen(BSTR pbstr);
// Byte count as stored; 0 for nullptr.
UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------------------------------------
// Currency and decimal
// ---------------------------------------------------------------------------------------------

// Currency: a 64-bit integer scaled by 10,000 (four decimal places).
struct CY {
    LONGLONG int64;
};
using CURRENCY = CY;

// 96-bit decimal (held and copied only; no arithmetic).
struct DECIMAL {
    USHORT wReserved;
    BYTE scale; // power of ten dividing the 96-bit integer, 0..28
    BYTE sign;  // DECIMAL_NEG or 0
    ULONG Hi32;
    ULONGLONG Lo64;
};
constexpr BYTE DECIMAL_NEG = 0x80;

// ---------------------------------------------------------------------------------------------
// Safe arrays
// ---------------------------------------------------------------------------------------------
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

// Descriptor of a safe array. rgsabound is stored in reverse order of declaration:
// rgsabound[0] describes the rightmost (last) dimension, rgsabound[cDims - 1] the leftmost.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_EMBEDDED = 0x0004;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_RECORD = 0x0020;
constexpr USHORT FADF_HAVEIID = 0x0040;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;
constexpr USHORT FADF_RESERVED = 0xF008;

// ---------------------------------------------------------------------------------------------
// VARIANT
// ---------------------------------------------------------------------------------------------
struct IDispatch;
struct VARIANT;
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        DECIMAL decVal;
    };
};

// Flags of VariantChangeType(Ex).
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02; // BOOL -> text gives "True"/"False" instead of "-1"/"0"
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_CALENDAR_HIJRI = 0x08;
constexpr USHORT VARIANT_LOCALBOOL = 0x10; // BOOL <-> text in the language of the LCID
constexpr USHORT VARIANT_CALENDAR_THAI = 0x20;
constexpr USHORT VARIANT_CALENDAR_GREGORIAN = 0x40;
constexpr USHORT VARIANT_USE_NLS = 0x80;

// Flags of the VarXxxFromStr / VarBstrFromXxx calls.
constexpr ULONG VAR_TIMEVALUEONLY = 0x00000001;
constexpr ULONG VAR_DATEVALUEONLY = 0x00000002;
constexpr ULONG VAR_VALIDDATE = 0x00000004;
constexpr ULONG VAR_CALENDAR_HIJRI = 0x00000008;
constexpr ULONG VAR_LOCALBOOL = 0x00000010;
constexpr ULONG VAR_FORMAT_NOSUBSTITUTE = 0x00000020;
constexpr ULONG VAR_FOURDIGITYEARS = 0x00000040;

// Sets vt to VT_EMPTY (the rest is not touched).
void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (string, array, interface reference) and makes it VT_EMPTY.
// DISP_E_BADVARTYPE for an unknown type (the variant is left as it is), DISP_E_ARRAYISLOCKED
// for a locked array, E_INVALIDARG for nullptr.
HRESULT VariantClear(VARIANTARG* pvarg);
// Clears the destination, then deep-copies the source (strings and arrays duplicated,
// interfaces AddRef'd). A reference is copied as a reference.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a reference (VT_BYREF) is replaced by a copy of what it points at.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts pvarSrc to type vt into pvargDest (which may be the same variant) using the
// user's locale. DISP_E_TYPEMISMATCH when the value cannot be converted (also bad text),
// DISP_E_OVERFLOW when it does not fit, DISP_E_BADVARTYPE for an unknown type. On failure
// the destination is left unchanged.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
// As VariantChangeType with an explicit locale (LOCALE_USER_DEFAULT for the user's).
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt);

// Single conversions (the same rules as VariantChangeTypeEx).
HRESULT VarR8FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut);
HRESULT VarR4FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, FLOAT* pfltOut);
HRESULT VarI4FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, LONG* plOut);
HRESULT VarI8FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, LONG64* pi64Out);
HRESULT VarI2FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, SHORT* psOut);
HRESULT VarUI1FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, BYTE* pbOut);
HRESULT VarBoolFromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, VARIANT_BOOL* pboolOut);
HRESULT VarCyFromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, CY* pcyOut);
HRESULT VarDateFromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromR4(FLOAT fltIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromI4(LONG lIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromI8(LONG64 i64In, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromBool(VARIANT_BOOL boolIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromCy(CY cyIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarCyFromR8(DOUBLE dblIn, CY* pcyOut);
HRESULT VarR8FromCy(CY cyIn, DOUBLE* pdblOut);
HRESULT VarCyFromI8(LONG64 i64In, CY* pcyOut);
HRESULT VarI4FromR8(DOUBLE dblIn, LONG* plOut); // banker's rounding; DISP_E_OVERFLOW
HRESULT VarI8FromR8(DOUBLE dblIn, LONG64* pi64Out);

// Results of VarCmp / VarBstrCmp.
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;
// Compares two strings by their UTF-16 code units (NORM_IGNORECASE in dwFlags folds ASCII
// and Latin-1 letters); a null BSTR equals an empty one.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);
constexpr ULONG NORM_IGNORECASE = 0x00000001;
// Concatenates two strings into a new BSTR.
HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult);

// ---------------------------------------------------------------------------------------------
// DATE: days since 30 December 1899 00:00; the fraction is the time of day, also for
// negative values (-1.25 is 29 December 1899 06:00). Valid range: 1 January 100 (-657434)
// to 31 December 9999 (2958465.99999...).
// ---------------------------------------------------------------------------------------------
constexpr DATE MIN_DATE = -657434.0;
constexpr DATE MAX_DATE = 2958465.99999999;

// TRUE on success; FALSE for a field out of range. Milliseconds are ignored, as Windows does.
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DOUBLE* pvtime);
// TRUE on success (rounded to the nearest second); FALSE outside the valid range.
INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* lpSystemTime);

namespace dcs
{
// FILETIME (100 ns since 1601) <-> SYSTEMTIME and DATE; false when out of range.
bool FileTimeToSystemTimeFields(const FILETIME& ft, SYSTEMTIME& st);
bool SystemTimeFieldsToFileTime(const SYSTEMTIME& st, FILETIME& ft);
bool FileTimeToDate(const FILETIME& ft, DATE& date);
bool DateToFileTime(DATE date, FILETIME& ft);
// DATE <-> days on a continuous scale (negative dates resolved), for date arithmetic.
double DateToLinearDays(DATE date);
DATE LinearDaysToDate(double days);
// True for an element type a safe array can hold (a value type, BSTR, an interface, VARIANT).
bool IsSafeArrayElementType(VARTYPE vt);
// Bytes of a number of type vt as a VARIANT holds it in place (the integers, reals, VT_BOOL,
// VT_ERROR, VT_CY and VT_DATE): what a VT_BYREF of that type points to; 0 for other types.
std::size_t NumberSize(VARTYPE vt);
} // namespace dcs

// ---------------------------------------------------------------------------------------------
// Safe array calls. Index vectors (rgIndices) hold one index per dimension;
// rgIndices[0] indexes dimension 1 (the leftmost of the declaration), which varies fastest
// in memory (column-major), and rgIndices[cDims - 1] the rightmost, i.e. the order of
// the descriptor's rgsabound read from its end. Dimension numbers of GetUBound/GetLBound
// count from 1 = leftmost.
// ---------------------------------------------------------------------------------------------

// A new array of the element type vt with cDims dimensions; rgsabound lists the bounds
// left to right. The elements are zeroed (VT_EMPTY for variants). nullptr on failure
// (unsupported element type, zero dimensions, size overflow, no memory).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
// A one-dimensional array of cElements starting at lLbound.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
HRESULT SafeArrayAllocData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
// Frees the elements (strings, interfaces, variants) and the array.
// S_OK for nullptr; DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Changes the bounds of the last (rightmost) dimension; new elements are zeroed, removed
// ones freed. DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim counts from 1 (leftmost). DISP_E_BADINDEX for a dimension out of range.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa); // E_UNEXPECTED when not locked
// Locks the array and gives the address of its first element.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Copies one element out: a new BSTR for strings, an AddRef'd pointer for interfaces,
// VariantCopy for variants, the raw bytes otherwise. DISP_E_BADINDEX out of bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// Stores one element: pv is the BSTR itself for strings, the interface pointer for
// interfaces, a VARIANT* for variants, the address of the value otherwise.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
// Address of one element, without locking.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);
// Deep copy of the array (descriptor and elements).
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Copies the elements into an array of the same shape.
HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);
// The element type: the stored one (FADF_HAVEVARTYPE) or the one the flags imply.
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);

// ---------------------------------------------------------------------------------------------
// IDispatch
// ---------------------------------------------------------------------------------------------
using DISPID = LONG;
using MEMBERID = DISPID;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;
constexpr DISPID DISPID_EVALUATE = -5;
constexpr DISPID DISPID_CONSTRUCTOR = -6;
constexpr DISPID DISPID_DESTRUCTOR = -7;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of IDispatch::Invoke, in reverse order (rgvarg[cArgs - 1] is the first).
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// Exception details filled by IDispatch::Invoke when it returns DISP_E_EXCEPTION.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct ITypeInfo; // type libraries are not provided; GetTypeInfo answers E_NOTIMPL

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

  protected:
    ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;
DCS_DECLARE_IID(IDispatch, "{00020400-0000-0000-C000-000000000046}");

// ---------------------------------------------------------------------------------------------
// Error info: the per-thread error object that a failing COM method leaves for its caller.
// ---------------------------------------------------------------------------------------------
struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;

  protected:
    ~IErrorInfo() = default;
};
DCS_DECLARE_IID(IErrorInfo, "{1CF2B120-547D-101B-8E65-08002B2BD119}");

struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;

  protected:
    ~ICreateErrorInfo() = default;
};
DCS_DECLARE_IID(ICreateErrorInfo, "{22F03340-547D-101B-8E65-08002B2BD119}");

struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

  protected:
    ~ISupportErrorInfo() = default;
};
DCS_DECLARE_IID(ISupportErrorInfo, "{DF0B3D60-548F-101B-8E65-08002B2BD119}");

inline constexpr IID IID_IErrorInfo = dcs::IidOf<IErrorInfo>::value;
inline constexpr IID IID_ICreateErrorInfo = dcs::IidOf<ICreateErrorInfo>::value;
inline constexpr IID IID_ISupportErrorInfo = dcs::IidOf<ISupportErrorInfo>::value;

// A new error object (it implements ICreateErrorInfo and IErrorInfo), reference count 1.
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
// Sets the calling thread's error object (AddRef'd; nullptr clears it).
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Takes the calling thread's error object: S_OK and the object (ownership passes to the
// caller, the thread's slot is cleared), or S_FALSE and nullptr when there is none.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
