/*
 * Holds one element of an HMI variable as a type code with eight raw bytes, or as text, and
 * converts it to and from VARIANT; it also wraps a one-dimensional SAFEARRAY. SetVal stores a
 * value and tells whether it differed, AsMSVariant and AsLong read it back by the type code, and
 * SwapBytes reorders the raw bytes as the shared g_WorkCfg demands. CSafeArrayDim1 keeps at most
 * one lock on its array and releases it before the array is destroyed or handed over.
 */
#include "parameter/module/VisiVariant.h"

#include "parameter/module/AppErr.h"
#include "parameter/module/WorkCfg.h"
#include "platform/oleaut/CodePage.h"

#include <cstring>
#include <utility>

namespace dcs::zph
{

namespace
{

// Clears a variant at the end of a scope.
struct CVariantGuard {
    VARIANT v;
    // VariantChangeType clears its target before writing, so the variant must be valid from the
    // start; the destructor then frees a converted string even when SetVal throws.
    CVariantGuard() { ::VariantInit(&v); }
    ~CVariantGuard() { ::VariantClear(&v); }
    CVariantGuard(const CVariantGuard&) = delete;
    CVariantGuard& operator=(const CVariantGuard&) = delete;
};

std::string TextOf(BSTR bstr)
{
    // A null BSTR counts as empty text. The length comes from SysStringLen, so characters after an
    // embedded zero are kept.
    return dcs::WideToAnsi(std::u16string_view(bstr ? bstr : u"", bstr ? ::SysStringLen(bstr) : 0));
}

// The variant type a value of the element's own type is converted to; VT_EMPTY for a code
// that takes no value.
VARTYPE AssignTypeOf(std::int32_t lType)
{
    switch (lType) {
    case VW_TYPE_TEXT:
        return VT_BSTR;
    case VW_TYPE_FLOAT:
        return VT_R4;
    case VW_TYPE_DOUBLE:
        return VT_R8;
    case VW_TYPE_BYTE:
    case VW_TYPE_BYTE_B:
        return VT_UI1;
    case VW_TYPE_INT16:
        return VT_I2;
    case VW_TYPE_UINT16_B:
        return VT_UI2;
    case VW_TYPE_INT32:
        return VT_I4;
    case VW_TYPE_INT32_C:
        return VT_UI4;
    default:
        return VT_EMPTY;
    }
}

// Compares the first n bytes of the record's value with bytes, then stores them (the rest of
// the value field zero); true when they differed.
bool StoreBytes(VWValueRecord& rec, const void* bytes, std::size_t n)
{
    // n may be at most 8. Building the value in a zeroed buffer keeps bytes of an earlier, wider
    // value from surviving behind a shorter one.
    BYTE value[8] = {};
    std::memcpy(value, bytes, n);
    const bool bChanged = std::memcmp(rec.value, value, n) != 0;
    std::memcpy(rec.value, value, sizeof value);
    return bChanged;
}

} // namespace

// Shared by all elements: SwapBytes reads the swap flags at each call, so they must be set before
// data is swapped.
tagWorkCfg g_WorkCfg;

CVisiVariant::CVisiVariant() : m_Value{} {}

// pResult must be an initialised variant, since its old content is released first. A type code
// without a case throws, and pResult is then left empty.
VARIANT* CVisiVariant::AsMSVariant(VARIANT* pResult, const char* pszContext) const
{
    ::VariantClear(pResult);
    const BYTE* v = m_Value.value;
    switch (m_Value.lType) {
    case VW_TYPE_TEXT: {
        const std::u16string wide = dcs::AnsiToWide(m_strText);
        pResult->bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        pResult->vt = VT_BSTR;
        break;
    }
    case VW_TYPE_BYTE:
        pResult->vt = VT_I1;
        pResult->cVal = static_cast<CHAR>(v[0]);
        break;
    case VW_TYPE_INT16:
        pResult->vt = VT_I2;
        pResult->iVal = static_cast<SHORT>(AsLong());
        break;
    case VW_TYPE_INT32:
    case VW_TYPE_INT32_C:
        pResult->vt = VT_I4;
        pResult->lVal = AsLong();
        break;
    case VW_TYPE_BYTE_B:
        pResult->vt = VT_UI1;
        pResult->bVal = v[0];
        break;
    case VW_TYPE_UINT16_B:
        pResult->vt = VT_UI2;
        pResult->uiVal = static_cast<USHORT>(AsLong());
        break;
    default:
        throw CAppErr(ZPH_ERR_CONVERSION, pszContext, "CVisiVariant::AsMSVariant");
    }
    return pResult;
}

LONG CVisiVariant::AsLong() const
{
    const BYTE* v = m_Value.value;
    const std::uint16_t u16 = static_cast<std::uint16_t>(v[0] | (v[1] << 8));
    // The bytes are joined low byte first, then given the sign the type asks for: FE FF is -2 as
    // VW_TYPE_INT16 but 65534 as VW_TYPE_UINT16_B. Types without a case, text among them, give 0.
    const std::uint32_t u32 = static_cast<std::uint32_t>(v[0]) | (static_cast<std::uint32_t>(v[1]) << 8) |
                              (static_cast<std::uint32_t>(v[2]) << 16) | (static_cast<std::uint32_t>(v[3]) << 24);
    switch (m_Value.lType) {
    case VW_TYPE_BYTE:
        return static_cast<signed char>(v[0]);
    case VW_TYPE_INT16:
        return static_cast<std::int16_t>(u16);
    case VW_TYPE_INT32:
    case VW_TYPE_INT32_C:
        return static_cast<LONG>(u32);
    case VW_TYPE_BYTE_B:
        return v[0];
    case VW_TYPE_UINT16_B:
        return u16;
    default:
        return 0;
    }
}

// With bOwnType the value is converted to the element's present type; without it the value
// decides, and a number may change the type code. A failed conversion throws before anything is
// stored, so the element keeps its old value and type.
bool CVisiVariant::SetVal(const VARIANT& value, bool bOwnType, const char* pszContext)
{
    CVariantGuard conv;
    auto convert = [&](VARTYPE vt) {
        if (FAILED(::VariantChangeType(&conv.v, &value, 0, vt)))
            throw CAppErr(ZPH_ERR_CONVERSION, pszContext, "CVisiVariant::SetVal");
    };
    auto storeText = [&](BSTR bstr) {
        std::string text = TextOf(bstr);
        const bool bChanged = text != m_strText;
        m_strText = std::move(text);
        return bChanged;
    };

    if (bOwnType) {
        const VARTYPE vt = AssignTypeOf(m_Value.lType);
        if (vt == VT_EMPTY) throw CAppErr(ZPH_ERR_CONVERSION, pszContext, "CVisiVariant::SetVal");
        convert(vt);
        switch (vt) {
        case VT_BSTR:
            return storeText(conv.v.bstrVal);
        case VT_R4:
            return StoreBytes(m_Value, &conv.v.fltVal, sizeof(FLOAT));
        case VT_R8:
            return StoreBytes(m_Value, &conv.v.dblVal, sizeof(DOUBLE));
        case VT_UI1:
            return StoreBytes(m_Value, &conv.v.bVal, 1);
        case VT_I2:
            return StoreBytes(m_Value, &conv.v.iVal, 2);
        case VT_UI2:
            return StoreBytes(m_Value, &conv.v.uiVal, 2);
        case VT_I4:
            return StoreBytes(m_Value, &conv.v.lVal, 4);
        default:
            // Only VT_UI4 can arrive here, as VT_EMPTY was refused above.
            return StoreBytes(m_Value, &conv.v.ulVal, 4);
        }
    }

    if (value.vt == VT_BSTR) return storeText(value.bstrVal);
    convert(VT_I4);
    const LONG l = conv.v.lVal;
    // Any bit from 16 to 30 selects the 32-bit type: 300 (0x12C) becomes VW_TYPE_INT16, while
    // 70000 (0x11170) and -5 (0xFFFFFFFB) become VW_TYPE_INT32.
    if ((static_cast<std::uint32_t>(l) & 0x7FFF0000u) != 0) {
        m_Value.lType = VW_TYPE_INT32;
        return StoreBytes(m_Value, &l, 4);
    }
    m_Value.lType = VW_TYPE_INT16;
    const std::int16_t low = static_cast<std::int16_t>(l & 0xFFFF);
    return StoreBytes(m_Value, &low, 2);
}

void CVisiVariant::SwapBytes()
{
    BYTE* v = m_Value.value;
    switch (m_Value.lType) {
    case VW_TYPE_INT16:
    case VW_TYPE_UINT16_B:
        if (g_WorkCfg.bByteSwap) std::swap(v[0], v[1]);
        break;
    case VW_TYPE_INT32:
    case VW_TYPE_INT32_C:
        // With both flags set, 01 02 03 04 becomes 03 04 01 02 and then 04 03 02 01. Swapping
        // twice under the same flags restores the bytes, so one method serves both directions.
        if (g_WorkCfg.bWordSwap) {
            std::swap(v[0], v[2]);
            std::swap(v[1], v[3]);
        }
        if (g_WorkCfg.bByteSwap) {
            std::swap(v[0], v[1]);
            std::swap(v[2], v[3]);
        }
        break;
    default:
        break;
    }
}

CSafeArrayDim1::~CSafeArrayDim1()
{
    // Destroy can throw _com_error from the unlock, and an exception leaving a destructor would
    // end the process.
    try {
        Destroy();
    } catch (...) {
    }
}

void CSafeArrayDim1::Create(LONG lCount, VARTYPE vt)
{
    Destroy();
    // A negative count or a failed allocation leaves no array and does not throw; AccessData then
    // returns null.
    m_psa = lCount >= 0 ? ::SafeArrayCreateVector(vt, 0, static_cast<ULONG>(lCount)) : nullptr;
    m_bOwner = true;
}

void* CSafeArrayDim1::AccessData()
{
    if (m_psa == nullptr) return nullptr;
    // The array is locked once and the pointer kept, so repeated calls need a single UnaccessData.
    // The pointer is good until UnaccessData, Destroy or Detach.
    if (m_pData == nullptr) {
        void* pData = nullptr;
        const HRESULT hr = ::SafeArrayAccessData(m_psa, &pData);
        if (FAILED(hr)) throw _com_error(hr);
        m_pData = pData;
    }
    return m_pData;
}

void CSafeArrayDim1::UnaccessData()
{
    if (m_psa == nullptr || m_pData == nullptr) return;
    // Cleared before the result is checked, so a failed unlock is not tried again by a later
    // Destroy.
    m_pData = nullptr;
    const HRESULT hr = ::SafeArrayUnaccessData(m_psa);
    if (FAILED(hr)) throw _com_error(hr);
}

void CSafeArrayDim1::Destroy()
{
    if (m_psa == nullptr) return;
    // SafeArrayDestroy refuses a locked array, so the lock goes first. An array that is not owned
    // is merely let go.
    UnaccessData();
    if (m_bOwner) ::SafeArrayDestroy(m_psa);
    m_psa = nullptr;
    m_bOwner = true;
}

VARTYPE CSafeArrayDim1::GetVartype() const
{
    VARTYPE vt = VT_EMPTY;
    if (m_psa == nullptr || FAILED(::SafeArrayGetVartype(m_psa, &vt))) return VT_EMPTY;
    return vt;
}

LONG CSafeArrayDim1::GetUBound() const
{
    // -1 stands for no array as well as for an empty one, so a loop from 0 to the bound runs zero
    // times in both cases.
    LONG lUBound = -1;
    if (m_psa == nullptr || FAILED(::SafeArrayGetUBound(m_psa, 1, &lUBound))) return -1;
    return lUBound;
}

void CSafeArrayDim1::Detach(VARIANT* pResult)
{
    if (m_psa == nullptr || pResult == nullptr) return;
    UnaccessData();
    ::VariantClear(pResult);
    // The type must be read while m_psa is still set; a byte array gives VT_ARRAY | VT_UI1,
    // 0x2011.
    pResult->vt = static_cast<VARTYPE>(VT_ARRAY | GetVartype());
    pResult->parray = m_psa;
    // The variant owns the array from here on; keeping the pointer would let the destructor free
    // it a second time.
    m_psa = nullptr;
    m_bOwner = true;
}

} // namespace dcs::zph
