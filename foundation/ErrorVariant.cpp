// The VARIANT form of an error record: a 2 x 12 array of VARIANT, names in column 0,
// values in column 1, the class version in row 0.
#include "foundation/BasicError.h"

#include "foundation/ErrorInternal.h"

#include <cmath>

namespace
{

// Element (column, row) of a two-dimensional VARIANT array; throws _com_error on failure.
void PutElement(SAFEARRAY* psa, LONG col, LONG row, const _variant_t& value)
{
    // The leftmost dimension comes first in the index list, so the column leads, as in the bounds
    // that AsVariant creates.
    const LONG idx[2] = {col, row};
    const HRESULT hr = ::SafeArrayPutElement(psa, idx, static_cast<const VARIANT*>(&value));
    if (FAILED(hr)) _com_issue_error(hr);
}

_variant_t GetElement(SAFEARRAY* psa, LONG col, LONG row)
{
    const LONG idx[2] = {col, row};
    _variant_t value;
    // The element is copied into the empty value, which then owns its contents and releases them
    // even when the call below throws.
    const HRESULT hr = ::SafeArrayGetElement(psa, idx, static_cast<VARIANT*>(&value));
    if (FAILED(hr)) _com_issue_error(hr);
    return value;
}

std::string ReadString(SAFEARRAY* psa, LONG row)
{
    const _variant_t v = GetElement(psa, 1, row);
    // A value that is not a string reads as empty text; a row outside the array still throws in
    // GetElement.
    if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
    // The texts of a record are C strings: a text ends at its first zero character.
    std::u16string_view text(v.bstrVal, ::SysStringLen(v.bstrVal));
    text = text.substr(0, text.find(u'\0'));
    return dcs::WideToAnsi(text);
}

LONG ReadLong(SAFEARRAY* psa, LONG row)
{
    _variant_t v = GetElement(psa, 1, row);
    // Throws _com_error when the value has no numeric form, such as the text "abc", which ends the
    // calling reader at that row.
    v.ChangeType(VT_I4);
    return v.lVal;
}

COleDateTime ReadTime(SAFEARRAY* psa, LONG row)
{
    const _variant_t v = GetElement(psa, 1, row);
    VARIANT date;
    ::VariantInit(&date);
    double value = 0.0;
    if (SUCCEEDED(::VariantChangeType(&date, &v, 0, VT_DATE)) && date.vt == VT_DATE) value = date.date;
    ::VariantClear(&date);
    // Unlike in ReadLong, a bad value does not throw: a failed conversion, NaN or a date out of
    // range all give 0.0, midnight of 30 December 1899, marked valid.
    if (!std::isfinite(value) || value < MIN_DATE || value > MAX_DATE) value = 0.0;
    COleDateTime t;
    t.m_dt = value;
    t.SetStatus(COleDateTime::valid);
    return t;
}

bool IsErrorArray(const VARIANT& v)
{
    // The type must match exactly, so an array passed by reference (VT_BYREF) is refused too.
    if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr) return false;
    if (::SafeArrayGetDim(v.parray) != 2) return false;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(::SafeArrayGetVartype(v.parray, &vt)) || vt != VT_VARIANT) return false;
    return ::SafeArrayGetElemsize(v.parray) == sizeof(VARIANT);
}

} // namespace

HRESULT CBasicError::AsVariant(VARIANT* pvResult) const
{
    if (pvResult == nullptr) return E_POINTER;
    ::VariantClear(pvResult);
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {12, 0}};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (psa == nullptr) return E_OUTOFMEMORY;
    HRESULT hrResult = S_OK;
    try {
        const _ERROR_INFO& e = m_ErrorInfo;
        using dcs::foundation_detail::SafeBaseText;
        PutElement(psa, 0, 0, _variant_t("Class Version"));
        PutElement(psa, 1, 0, _variant_t(static_cast<int>(CLASS_VERSION)));
        for (LONG row = 1; row <= 11; ++row)
            PutElement(psa, 0, row, _variant_t(SafeBaseText(static_cast<int>(row))));
        PutElement(psa, 1, 1, _variant_t(e.tTime.m_dt, VT_DATE));
        PutElement(psa, 1, 2, _variant_t(e.strComputer));
        PutElement(psa, 1, 3, _variant_t(e.strUser));
        PutElement(psa, 1, 4, _variant_t(e.strModule));
        PutElement(psa, 1, 5, _variant_t(e.strModuleVersion));
        PutElement(psa, 1, 6, _variant_t(e.strFunction));
        // Ids above 0x7FFFFFFF are stored as negative numbers and regain their value in the
        // reader's cast: 0xFFFFFFFE goes in as -2 and comes back as 0xFFFFFFFE.
        PutElement(psa, 1, 7, _variant_t(static_cast<int>(static_cast<LONG>(e.dwThreadId))));
        PutElement(psa, 1, 8, _variant_t(static_cast<int>(e.nErrorType)));
        PutElement(psa, 1, 9, _variant_t(static_cast<int>(e.lErrorNo)));
        PutElement(psa, 1, 10, _variant_t(e.strErrorMsg));
        PutElement(psa, 1, 11, _variant_t(e.strExtMsg));
    } catch (const _com_error& ce) {
        CBasicError(ce, nullptr, "CBasicError::AsVariant").AddToList();
        hrResult = ce.Error();
    }
    // The array passes to the caller even when filling it failed, so the result needs a
    // VariantClear after an error too.
    pvResult->vt = VT_ARRAY | VT_VARIANT;
    pvResult->parray = psa;
    return hrResult;
}

void CBasicError::MakeOperatorError()
{
    // Copied before Init and put back after it, so that the earlier message survives whatever Init
    // does to the record.
    std::string message = m_ErrorInfo.strErrorMsg;
    Init(nullptr, "CBasicError::operator =");
    m_ErrorInfo.nErrorType = ERRTYPE_APPLICATION;
    m_ErrorInfo.lErrorNo = 6;
    m_ErrorInfo.strErrorMsg = std::move(message);
}

// Column 1 of row 0 selects the layout: a number there is the class version, while a string is the
// computer name of the version 0 layout, which has no version row.
CBasicError& CBasicError::operator=(const VARIANT& vError)
{
    if (!IsErrorArray(vError)) {
        MakeOperatorError();
        return *this;
    }
    SAFEARRAY* psa = vError.parray;
    _variant_t version;
    try {
        // Throws when the array has no such element, for instance when it has a single column.
        version = GetElement(psa, 1, 0);
    } catch (const _com_error&) {
        MakeOperatorError();
        return *this;
    }
    if (version.vt == VT_I4) {
        switch (version.lVal) {
        case 0:
            RdVariantVersion_0(psa);
            break;
        case 1:
            RdVariantVersion_1(psa);
            break;
        case -1:
            MakeOperatorError();
            break;
        default:
            break; // a later class version: left as it is
        }
    } else if (version.vt == VT_BSTR) {
        RdVariantVersion_0(psa);
    } else {
        MakeOperatorError();
    }
    return *this;
}

// Fields are stored one by one, so a failure midway keeps what was already read: if row 7 is not a
// number, the fields of rows 1 to 6 are new and the later ones keep their earlier content.
bool CBasicError::RdVariantVersion_1(SAFEARRAY* psa)
{
    _ERROR_INFO& e = m_ErrorInfo;
    try {
        e.tTime = ReadTime(psa, 1);
        e.strComputer = ReadString(psa, 2);
        e.strUser = ReadString(psa, 3);
        e.strModule = ReadString(psa, 4);
        e.strModuleVersion = ReadString(psa, 5);
        e.strFunction = ReadString(psa, 6);
        e.dwThreadId = static_cast<DWORD>(ReadLong(psa, 7));
        e.nErrorType = ReadLong(psa, 8);
        e.lErrorNo = ReadLong(psa, 9);
        e.strErrorMsg = ReadString(psa, 10);
        e.strExtMsg = ReadString(psa, 11);
        return true;
    } catch (const _com_error& ce) {
        CBasicError(ce, nullptr, "CBasicError::RdVariantVersion_1").AddToList();
        return false;
    }
}

// Without a version row the values start at row 0, and the time comes last, in row 9. The layout
// has no module version, so that field is cleared rather than left over from an earlier record.
bool CBasicError::RdVariantVersion_0(SAFEARRAY* psa)
{
    _ERROR_INFO& e = m_ErrorInfo;
    try {
        e.strModuleVersion.clear();
        e.strComputer = ReadString(psa, 0);
        e.strUser = ReadString(psa, 1);
        e.strModule = ReadString(psa, 2);
        e.strFunction = ReadString(psa, 3);
        e.dwThreadId = static_cast<DWORD>(ReadLong(psa, 4));
        // Here the row holds a flag, not the type itself: 0 means application, any other number
        // system.
        e.nErrorType = ReadLong(psa, 5) != 0 ? ERRTYPE_SYSTEM : ERRTYPE_APPLICATION;
        e.lErrorNo = ReadLong(psa, 6);
        e.strErrorMsg = ReadString(psa, 7);
        e.strExtMsg = ReadString(psa, 8);
        e.tTime = ReadTime(psa, 9);
        return true;
    } catch (const _com_error& ce) {
        CBasicError(ce, nullptr, "CBasicError::RdVariantVersion_0").AddToList();
        return false;
    }
}
