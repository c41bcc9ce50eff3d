/*
 * Translates between the HMI kernel's raw data and the service's own values. Single values go
 * through a record of a type code plus raw bytes, in both directions; arrays come only from the
 * kernel and are copied element by element into a vector of integers. A change report is used by
 * calling Open once and then GetRecord for each index below GetCount; the byte array stays
 * accessed until the report object is destroyed. The functions share no state.
 */
#include "collection/core/VisiValues.h"

#include "collection/core/CoreTrace.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/oleaut/CodePage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// Copies the bytes instead of casting the pointer, because p may be unaligned for T. The caller
// must make sure that sizeof(T) bytes can be read at p.
template <class T> T ReadLE(const BYTE* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Value records
// ---------------------------------------------------------------------------------------------

HRESULT VisiValueToZarvo(const VWValueRecord& rec, tagZarvoVARIANT* pVal)
{
    if (pVal == nullptr) return E_POINTER;
    const BYTE* p = rec.value;
    switch (rec.lType) {
    case VW_TYPE_FLOAT:
        *pVal = tagZarvoVARIANT(static_cast<double>(ReadLE<float>(p)), ZV_DOUBLE);
        return S_OK;
    case VW_TYPE_DOUBLE:
        *pVal = tagZarvoVARIANT(ReadLE<double>(p), ZV_DOUBLE);
        return S_OK;
    // Only the first byte counts and it is taken unsigned, so 0xFF gives 255.
    case VW_TYPE_BIT:
    case VW_TYPE_BYTE:
    case VW_TYPE_BYTE_B:
        *pVal = tagZarvoVARIANT(static_cast<LONG>(p[0]));
        return S_OK;
    // The sign is what separates this case from the next: the bytes FF FF give -1 here and 65535
    // as VW_TYPE_UINT16.
    case VW_TYPE_INT16:
        *pVal = tagZarvoVARIANT(static_cast<LONG>(ReadLE<std::int16_t>(p)));
        return S_OK;
    case VW_TYPE_UINT16:
    case VW_TYPE_UINT16_B:
        *pVal = tagZarvoVARIANT(static_cast<LONG>(ReadLE<std::uint16_t>(p)));
        return S_OK;
    case VW_TYPE_INT32:
    case VW_TYPE_INT32_B:
    case VW_TYPE_INT32_C:
        *pVal = tagZarvoVARIANT(static_cast<LONG>(ReadLE<std::int32_t>(p)));
        return S_OK;
    default:
        return E_FAIL;
    }
}

HRESULT ZarvoToVisiValue(const tagZarvoVARIANT& val, VWValueRecord* pRec, std::int32_t nType)
{
    if (pRec == nullptr) return E_POINTER;
    // The record is built in a local copy, so *pRec keeps its old content on E_FAIL. Clearing it
    // first leaves zeros in the bytes behind a short value.
    VWValueRecord rec{};
    rec.lType = nType;
    if (val.nKind == ZV_LONG) {
        const std::int32_t l = val.lVal;
        switch (nType) {
        // This code exists for writing only; VisiValueToZarvo answers E_FAIL for it. Both 5 and -1
        // go out as a 32-bit 1.
        case VW_TYPE_BOOL_WRITE: {
            const std::int32_t b = l != 0 ? 1 : 0;
            std::memcpy(rec.value, &b, sizeof b);
            break;
        }
        case VW_TYPE_BIT:
        case VW_TYPE_INT32:
        case VW_TYPE_INT32_B:
        case VW_TYPE_INT32_C:
            std::memcpy(rec.value, &l, sizeof l);
            break;
        case VW_TYPE_BYTE:
            rec.value[0] = static_cast<BYTE>(l);
            break;
        case VW_TYPE_INT16:
        case VW_TYPE_UINT16:
        case VW_TYPE_UINT16_B: {
            // Values outside 16 bits wrap without an error: 70000 is written as 4464. Signed and
            // unsigned types can share the case because -1 and 65535 have the same two bytes.
            const std::uint16_t w = static_cast<std::uint16_t>(l);
            std::memcpy(rec.value, &w, sizeof w);
            break;
        }
        // Keeps the low byte but writes four bytes, the upper three zero: 300 goes out as 44.
        case VW_TYPE_BYTE_B: {
            const std::int32_t b = l & 0xFF;
            std::memcpy(rec.value, &b, sizeof b);
            break;
        }
        default:
            return E_FAIL;
        }
    } else if (val.nKind == ZV_DOUBLE) {
        if (nType == VW_TYPE_FLOAT) {
            const float f = static_cast<float>(val.dblVal);
            std::memcpy(rec.value, &f, sizeof f);
        } else if (nType == VW_TYPE_DOUBLE) {
            std::memcpy(rec.value, &val.dblVal, sizeof(double));
        } else {
            return E_FAIL;
        }
    } else {
        return E_FAIL;
    }
    *pRec = rec;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Arrays, texts, change reports
// ---------------------------------------------------------------------------------------------

HRESULT TranslateVisiArray(const VARIANT& vArray, tagZarvoVARIANT* pVal)
{
    // Each array call that fails leaves the single-pass loop with its code in hr, so reporting
    // happens in one place at the end. The progress text is overwritten before each stage and
    // therefore tells how far the translation came.
    static const char* const kFunction = "CVisiItf::TranslateVisiArrayToZarvoArray";
    char progress[160];
    const auto step = [&progress](const char* text) { std::snprintf(progress, sizeof progress, "%s", text); };
    std::snprintf(progress, sizeof progress, "1, vArray.vt=0x%x, vArray.parray= 0x%p", vArray.vt,
                  static_cast<void*>(vArray.parray));
    HRESULT hr = S_OK;
    SAFEARRAY* psa = (vArray.vt & VT_ARRAY) ? vArray.parray : nullptr;
    bool bAccessed = false;
    do {
        if (pVal == nullptr) {
            hr = E_POINTER;
            break;
        }
        if (psa == nullptr) {
            hr = E_INVALIDARG;
            break;
        }
        LONG lUBound = -1;
        if (FAILED(hr = SafeArrayGetUBound(psa, 1, &lUBound))) break;
        std::snprintf(progress, sizeof progress, "2, lUBound= %li,lUBound", static_cast<long>(lUBound));
        VARTYPE vt = VT_EMPTY;
        if (FAILED(hr = SafeArrayGetVartype(psa, &vt))) break;
        std::snprintf(progress, sizeof progress, "2a, iVariantType=%i", static_cast<int>(vt));
        LONG lLBound = 0;
        if (FAILED(hr = SafeArrayGetLBound(psa, 1, &lLBound))) break;
        const std::size_t n = lUBound >= 0 ? static_cast<std::size_t>(lUBound) + 1 : 0;
        // Elements the array really holds (a lower bound above 0 holds fewer than n).
        const std::size_t nHeld = lUBound >= lLBound ? static_cast<std::size_t>(lUBound - lLBound) + 1 : 0;
        int nSize = 0;
        switch (vt) {
        case VT_I1:
        case VT_UI1:
            nSize = 1;
            break;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            nSize = 2;
            break;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            nSize = 4;
            break;
        default:
            break;
        }
        // The vector is sized before the element type is judged, so an unsupported type still ends
        // with S_OK and n zeros.
        pVal->vecInt.assign(n, 0);
        if (nSize == 0) break;
        // Steps 3-6 (bytes), 7-10 (16 bits), 11-14 (32 bits).
        const char* const steps[3][4] = {{"3", "4", "5", "6"}, {"7", "8", "9", "10"}, {"11", "12", "13", "14"}};
        const char* const* s = steps[nSize == 1 ? 0 : nSize == 2 ? 1 : 2];
        pVal->nKind = nSize == 4 ? ZV_LONG_ARRAY : ZV_WORD_ARRAY;
        step(s[0]);
        void* pData = nullptr;
        if (FAILED(hr = SafeArrayAccessData(psa, &pData))) break;
        bAccessed = true;
        step(s[1]);
        const BYTE* p = static_cast<const BYTE*>(pData);
        // Limits the copy on both sides. Bounds 1 to 3 give n = 4 and nHeld = 3: three elements
        // land at indexes 0 to 2 and index 3 stays 0. Bounds -2 to 1 give n = 2 and nHeld = 4:
        // only two are copied, as more would overrun vecInt.
        const std::size_t m = std::min(n, nHeld);
        for (std::size_t i = 0; i < m; ++i) {
            // Short elements lose their sign: a VT_I2 of -1 arrives as 65535. A VT_R4 is not
            // converted to a number but keeps its bit pattern, so 1.0 arrives as 1065353216.
            if (nSize == 1)
                pVal->vecInt[i] = p[i];
            else if (nSize == 2)
                pVal->vecInt[i] = ReadLE<std::uint16_t>(p + 2 * i);
            else
                pVal->vecInt[i] = ReadLE<std::int32_t>(p + 4 * i);
        }
        step(s[2]);
        // Cleared before the call, so that a failing SafeArrayUnaccessData is not repeated after
        // the loop.
        bAccessed = false;
        if (FAILED(hr = SafeArrayUnaccessData(psa))) break;
        step(s[3]);
    } while (false);
    if (bAccessed) SafeArrayUnaccessData(psa);
    if (SUCCEEDED(hr)) return S_OK;
    // The failure is recorded twice: in the error list without extra text, and shown with the
    // progress text.
    CAppError(CBasicError(_com_error(hr), "", kFunction)).AddToList();
    CBasicError shown(_com_error(hr), progress, kFunction);
    CoreTrace("l_sExtMsg= %s\n", progress);
    shown.Show();
    return hr;
}

std::string VisiVarNameText(const std::string& strName)
{
    std::string text;
    CStdText::Format("Text", "IDS_VAR_NAME", "%s", text, strName.c_str());
    return text;
}

std::string VisiTextToAnsi(const _bstr_t& text)
{
    // The length is passed along, so the text is not cut at an embedded zero character.
    const char16_t* p = static_cast<const char16_t*>(text);
    return p != nullptr ? dcs::WideToAnsi(std::u16string_view(p, text.length())) : std::string();
}

bool CVisiChangeReport::Open(const VARIANT& vValue, int nVarCount)
{
    // A report can be opened only once, since a second array would replace the pointer the
    // destructor needs to end the first access.
    if (m_psa != nullptr) return false;
    if (vValue.vt != (VT_ARRAY | VT_UI1) || vValue.parray == nullptr || SafeArrayGetDim(vValue.parray) != 1 ||
        SafeArrayGetElemsize(vValue.parray) != 1)
        return false;
    LONG lb = 0, ub = -1;
    if (FAILED(SafeArrayGetLBound(vValue.parray, 1, &lb)) || FAILED(SafeArrayGetUBound(vValue.parray, 1, &ub)))
        return false;
    void* pData = nullptr;
    if (FAILED(SafeArrayAccessData(vValue.parray, &pData)) || pData == nullptr) return false;
    // Set only after the access succeeded, so the destructor ends exactly the access taken here.
    // The array is not copied and must outlive this object.
    m_psa = vValue.parray;
    m_pData = static_cast<const BYTE*>(pData);
    // Each bound is converted before subtracting, which avoids a LONG overflow; a negative lower
    // bound still comes out right, as -1 to 2 gives 4 bytes.
    m_nBytes = ub >= lb ? static_cast<std::size_t>(ub) - static_cast<std::size_t>(lb) + 1 : 0;
    m_nHeld = m_nBytes / sizeof(VWChangeRecord);
    // A count of 3 with 50 bytes gives 2 records, the last 2 bytes being ignored. A zero or
    // negative count gives no records, yet Open still succeeds.
    m_nRecords = nVarCount > 0 ? std::min(static_cast<std::size_t>(nVarCount), m_nHeld) : 0;
    return true;
}

CVisiChangeReport::~CVisiChangeReport()
{
    if (m_psa != nullptr) SafeArrayUnaccessData(m_psa);
}

VWChangeRecord CVisiChangeReport::GetRecord(std::size_t i) const
{
    VWChangeRecord rec{};
    // An index past the count gives a cleared record instead of reading beyond the array.
    if (i < m_nRecords) std::memcpy(&rec, m_pData + i * sizeof(VWChangeRecord), sizeof rec);
    return rec;
}
