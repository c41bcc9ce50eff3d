/*
 * Carries one value whose kind decides which member counts, and converts it in place, to text or
 * to and from VARIANT. The numeric kinds share 8 bytes of storage, so each conversion reads the
 * old number before it writes the new one, and a kind is only meaningful together with the member
 * it selects. Constructors and FromVariant fill a record, ChangeType moves it between kinds, and
 * GetAsVariant and GetAsString read it out. Constructors initialise the kept VARIANT before
 * anything else can copy into it or clear it. A conversion that is not supported turns the record
 * itself into an error value.
 */
#include "collection/core/ZarvoVariant.h"

#include "collection/core/ProgramHelpers.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/CodePage.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Truncation toward zero that stays defined for every double: out of range gives the nearest
// representable number, NaN gives 0.
LONG TruncToLong(double d)
{
    // NaN has to be caught first, because it compares false with both bounds and would reach the
    // cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<LONG>(d);
}

LONGLONG TruncToInt64(double d)
{
    if (std::isnan(d)) return 0;
    // The literal has no exact double and rounds up to 2^63. Testing with >= therefore also
    // catches 2^63 itself, which the cast could not represent.
    if (d >= 9223372036854775807.0) return LLONG_MAX;
    if (d <= -9223372036854775808.0) return LLONG_MIN;
    return static_cast<LONGLONG>(d);
}

// The leading decimal number of a text (blanks skipped); 0 when there is none; saturated at the
// bounds of the type.
LONGLONG LeadingInt64(const std::string& s)
{
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    return v;
}

// Goes through the 64-bit parse and then clamps, so "3000000000" gives 2147483647 instead of a
// wrapped number. "12abc" gives 12.
LONG LeadingLong(const std::string& s)
{
    const LONGLONG v = LeadingInt64(s);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<LONG>(v);
}

double LeadingDouble(const std::string& s)
{
    return std::strtod(s.c_str(), nullptr);
}

// The error value of a failed conversion: kind 9 with the description of application error 29.
void MakeConversionError(tagZarvoVARIANT& v)
{
    v.nKind = ZV_ERROR;
    v.sText = CAppError(29, "", "tagZarvoVARIANT::ChangeType").GetDescription();
}

std::string FormatLong(LONG l)
{
    // The longest text, "-2147483648", needs 12 bytes with its terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%li", static_cast<long>(l));
    return buf;
}

std::string FormatInt64(LONGLONG ll)
{
    // The longest 64-bit number takes 20 characters with its sign, 21 bytes with the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ll));
    return buf;
}

// A one-dimensional array of lower bound 0 into v; VT_EMPTY when it cannot be made.
template <class Fill> void MakeVector(VARIANT* pv, VARTYPE vtElem, std::size_t n, Fill fill)
{
    // The callers pass a VARIANT that is already VT_EMPTY, so each early return leaves it empty.
    // The new array's elements start zeroed, which makes VARIANT elements valid VT_EMPTY values
    // before they are filled.
    SAFEARRAY* psa = ::SafeArrayCreateVector(vtElem, 0, static_cast<ULONG>(n));
    if (psa == nullptr) return;
    void* pData = nullptr;
    if (FAILED(::SafeArrayAccessData(psa, &pData))) {
        ::SafeArrayDestroy(psa);
        return;
    }
    bool bOk = true;
    for (std::size_t i = 0; i < n && bOk; ++i)
        bOk = fill(pData, i);
    ::SafeArrayUnaccessData(psa);
    // The array is unlocked before this point because SafeArrayDestroy refuses an array whose data
    // is still being accessed.
    if (!bOk) {
        ::SafeArrayDestroy(psa);
        return;
    }
    // Type and pointer are set only once the array is complete. From here the VARIANT owns it, and
    // clearing the VARIANT frees it.
    pv->vt = static_cast<VARTYPE>(VT_ARRAY | vtElem);
    pv->parray = psa;
}

} // namespace

std::string DoubleToText(double d)
{
    // One formatting for every usual number; only a very large one is formatted again at its length.
    char buf[64];
    // snprintf returns the length the full text needs even when it did not fit. 1e60 needs 61
    // digits, the point and 12 decimals, 74 characters, and so takes the second path.
    const int n = std::snprintf(buf, sizeof buf, "%.12lf", d);
    if (n <= 0) return std::string();
    std::string s;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        s.assign(buf, static_cast<std::size_t>(n));
    } else {
        // One extra character leaves room for the terminator that snprintf writes; the resize
        // afterwards drops it again.
        s.assign(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(s.data(), s.size(), "%.12lf", d);
        s.resize(static_cast<std::size_t>(n));
    }
    // Zeros are stripped only when there is a point, and stripping stops at it: "100.000000000000"
    // becomes "100." and then "100", keeping its own zeros. Infinity and NaN have no point and
    // pass unchanged.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
            s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

tagZarvoVARIANT::tagZarvoVARIANT() : llVal(0), sText("empty")
{
    ::VariantInit(&vVariant);
}

tagZarvoVARIANT::tagZarvoVARIANT(LONG l) : nKind(ZV_LONG), llVal(0), sText("long")
{
    ::VariantInit(&vVariant);
    // lVal covers only half of the shared number; the initialiser has already zeroed all 8 bytes,
    // so the other half is defined.
    lVal = l;
}

tagZarvoVARIANT::tagZarvoVARIANT(LONGLONG ll) : nKind(ZV_INT64), llVal(ll), sText("__int64")
{
    ::VariantInit(&vVariant);
}

tagZarvoVARIANT::tagZarvoVARIANT(double d, int nKindOfValue) : nKind(nKindOfValue), llVal(0), sText("double")
{
    ::VariantInit(&vVariant);
    if (nKindOfValue == ZV_INT64)
        llVal = TruncToInt64(d);
    else
        dblVal = d;
}

tagZarvoVARIANT::tagZarvoVARIANT(const VARIANT& v) : llVal(0)
{
    ::VariantInit(&vVariant);
    FromVariant(v);
}

tagZarvoVARIANT::tagZarvoVARIANT(const COleDateTime& t) : nKind(ZV_DATE), llVal(0), sText("COleDateTime")
{
    ::VariantInit(&vVariant);
    dblVal = t.m_dt;
}

tagZarvoVARIANT::tagZarvoVARIANT(const COleDateTimeSpan& ts) : nKind(ZV_DATE), llVal(0), sText("COleDateTimeSpan")
{
    ::VariantInit(&vVariant);
    dblVal = ts.m_span;
}

tagZarvoVARIANT::tagZarvoVARIANT(const std::string& s) : nKind(ZV_TEXT), llVal(0), sText(s)
{
    ::VariantInit(&vVariant);
}

tagZarvoVARIANT::tagZarvoVARIANT(const CBasicError& e) : nKind(ZV_ERROR), llVal(0), sText(e.GetDescription())
{
    ::VariantInit(&vVariant);
}

// The VARIANT must be initialised before the assignment, because VariantCopy clears its
// destination first and would otherwise act on random contents.
tagZarvoVARIANT::tagZarvoVARIANT(const tagZarvoVARIANT& src) : llVal(0)
{
    ::VariantInit(&vVariant);
    *this = src;
}

tagZarvoVARIANT::~tagZarvoVARIANT()
{
    ::VariantClear(&vVariant);
}

// Members the source's kind does not use stay as they were in the target. Assigning a number to a
// record that held text leaves the old text in sText, so read sText only for kinds 3 and 9.
tagZarvoVARIANT& tagZarvoVARIANT::operator=(const tagZarvoVARIANT& src)
{
    if (this == &src) return *this;
    nKind = src.nKind;
    switch (src.nKind) {
    case ZV_EMPTY:
        llVal = 0;
        break;
    case ZV_DATE:
    case ZV_DOUBLE:
    case ZV_DOUBLE_XLS:
    case ZV_INT64:
        llVal = src.llVal; // all 8 bytes
        break;
    case ZV_LONG:
        lVal = src.lVal;
        break;
    case ZV_TEXT:
    case ZV_ERROR:
        sText = src.sText;
        break;
    case ZV_WORD_ARRAY:
    case ZV_LONG_ARRAY:
        vecInt = src.vecInt;
        break;
    case ZV_VAR_ARRAY:
        // Copies the elements with this same operator or the copy constructor, so nested lists are
        // duplicated in depth.
        vecVar = src.vecVar;
        break;
    case ZV_VARIANT:
        ::VariantCopy(&vVariant, &src.vVariant);
        break;
    default:
        break;
    }
    return *this;
}

// The kept VARIANT is not touched here; it stays allocated until it is overwritten, cleared by
// ChangeType or released by the destructor.
void tagZarvoVARIANT::Clear()
{
    llVal = 0;
    sText.clear();
    vecInt.clear();
    vecVar.clear();
    nKind = ZV_EMPTY;
}

// ---------------------------------------------------------------------------------------------
// Comparison and arithmetic
// ---------------------------------------------------------------------------------------------

bool tagZarvoVARIANT::operator==(const tagZarvoVARIANT& other) const
{
    // No conversion takes place: a 32-bit 5 and a 64-bit 5 are unequal, and so are kinds 4 and 5
    // holding the same double.
    if (nKind != other.nKind) return false;
    switch (nKind) {
    case ZV_EMPTY:
        return true;
    case ZV_DATE:
    case ZV_DOUBLE:
    case ZV_DOUBLE_XLS:
        return dblVal == other.dblVal;
    case ZV_LONG:
        return lVal == other.lVal;
    case ZV_TEXT:
        return sText == other.sText;
    case ZV_ERROR:
        // Both descriptions are turned back into error records, and IsEqual decides, not a
        // comparison of the raw texts.
        return CBasicError(sText).IsEqual(CBasicError(other.sText));
    case ZV_INT64:
        return llVal == other.llVal;
    default:
        return false; // arrays and kept VARIANTs
    }
}

tagZarvoVARIANT& tagZarvoVARIANT::operator+=(const tagZarvoVARIANT& right)
{
    if (right.nKind == ZV_ERROR) {
        nKind = ZV_ERROR;
        return *this;
    }
    bool bAdded = false;
    // Both sides must have the same kind. Date plus date is allowed because a span is also stored
    // as kind 1: 45000.5 plus a span of 0.25 gives 45000.75.
    if (right.nKind == nKind) {
        switch (nKind) {
        case ZV_DATE:
        case ZV_DOUBLE:
        case ZV_DOUBLE_XLS:
            dblVal += right.dblVal;
            bAdded = true;
            break;
        case ZV_LONG:
            // Adding as unsigned makes overflow wrap instead of being undefined: 2147483647 plus 1
            // gives -2147483648.
            lVal = static_cast<LONG>(static_cast<DWORD>(lVal) + static_cast<DWORD>(right.lVal));
            bAdded = true;
            break;
        case ZV_TEXT:
            sText += right.sText;
            bAdded = true;
            break;
        case ZV_INT64:
            llVal = static_cast<LONGLONG>(static_cast<ULONGLONG>(llVal) + static_cast<ULONGLONG>(right.llVal));
            bAdded = true;
            break;
        default:
            break;
        }
    }
    if (!bAdded) CAppError(29, "", "tagZarvoVARIANT::operator +=").AddToList();
    return *this;
}

// The left kind is neither checked nor changed, so it must use the same number member as right's
// kind. A double can be taken from a date this way, and a date minus a date stays kind 1 although
// it now holds a span.
tagZarvoVARIANT& tagZarvoVARIANT::operator-=(const tagZarvoVARIANT& right)
{
    switch (right.nKind) {
    case ZV_DATE:
    case ZV_DOUBLE:
    case ZV_DOUBLE_XLS:
        dblVal -= right.dblVal;
        break;
    case ZV_LONG:
        lVal = static_cast<LONG>(static_cast<DWORD>(lVal) - static_cast<DWORD>(right.lVal));
        break;
    case ZV_INT64:
        llVal = static_cast<LONGLONG>(static_cast<ULONGLONG>(llVal) - static_cast<ULONGLONG>(right.llVal));
        break;
    default:
        break;
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------

HRESULT tagZarvoVARIANT::ChangeType(int nNewKind)
{
    // Converting to the present kind succeeds without touching anything, even for arrays, errors
    // and kept VARIANTs.
    if (nNewKind == nKind) return S_OK;
    bool bOk = false;
    switch (nKind) {
    case ZV_EMPTY:
        // Every kind of this record is accepted; a number outside them is not a kind.
        if (nNewKind >= ZV_EMPTY && nNewKind <= ZV_VARIANT) {
            nKind = nNewKind;
            sText.clear();
            llVal = 0;
            vecInt.clear();
            vecVar.clear();
            if (nNewKind == ZV_VARIANT) ::VariantClear(&vVariant);
            return S_OK;
        }
        break;
    case ZV_DATE:
        if (nNewKind == ZV_TEXT) {
            sText = GetTimeDateText(COleDateTime(dblVal));
            llVal = 0;
            bOk = true;
        } else if (nNewKind == ZV_DOUBLE) {
            // Both kinds read the same double, so only the kind number has to change.
            bOk = true;
        }
        break;
    case ZV_LONG:
        if (nNewKind == ZV_TEXT) {
            sText = FormatLong(lVal);
            bOk = true;
        } else if (nNewKind == ZV_DOUBLE || nNewKind == ZV_DOUBLE_XLS) {
            dblVal = static_cast<double>(lVal);
            bOk = true;
        } else if (nNewKind == ZV_INT64) {
            // Widening writes all 8 bytes with the sign extended; changing the kind alone would
            // leave the upper half with whatever it held.
            llVal = static_cast<LONGLONG>(lVal);
            bOk = true;
        }
        break;
    case ZV_TEXT: {
        // The text is taken out first because sText is either emptied or replaced by the error
        // description. Text without a leading number still converts successfully: "abc" to kind 2
        // gives 0 and S_OK.
        const std::string text = std::move(sText);
        sText.clear(); // the text goes in every case
        if (nNewKind == ZV_DATE) {
            dblVal = ParseDateTimeText(text).m_dt;
            bOk = true;
        } else if (nNewKind == ZV_LONG) {
            llVal = 0;
            lVal = LeadingLong(text);
            bOk = true;
        } else if (nNewKind == ZV_DOUBLE || nNewKind == ZV_DOUBLE_XLS) {
            dblVal = LeadingDouble(text);
            bOk = true;
        } else if (nNewKind == ZV_INT64) {
            llVal = LeadingInt64(text);
            bOk = true;
        }
        break;
    }
    case ZV_DOUBLE:
    case ZV_DOUBLE_XLS:
        if (nNewKind == ZV_DATE || nNewKind == ZV_DOUBLE || nNewKind == ZV_DOUBLE_XLS) {
            bOk = true;
        } else if (nNewKind == ZV_LONG) {
            // The result is held in a local because zeroing llVal also wipes dblVal, which shares
            // its storage. -2.9 gives -2, and 1e10 gives 2147483647.
            const LONG l = TruncToLong(dblVal);
            llVal = 0;
            lVal = l;
            bOk = true;
        } else if (nNewKind == ZV_TEXT) {
            sText = DoubleToText(dblVal);
            bOk = true;
        }
        break;
    case ZV_INT64:
        if (nNewKind == ZV_DATE || nNewKind == ZV_DOUBLE) {
            // Above 2^53 a double cannot hold each integer, so large numbers are rounded.
            dblVal = static_cast<double>(llVal);
            bOk = true;
        } else if (nNewKind == ZV_LONG) {
            // Keeps the low 32 bits instead of saturating as the conversion from double does:
            // 4294967297 gives 1, and 2147483648 gives -2147483648.
            const LONG l = static_cast<LONG>(static_cast<DWORD>(static_cast<ULONGLONG>(llVal) & 0xFFFFFFFFu));
            llVal = 0;
            lVal = l;
            bOk = true;
        } else if (nNewKind == ZV_TEXT) {
            sText = FormatInt64(llVal);
            bOk = true;
        }
        break;
    default:
        break;
    }
    // Pairs not handled above end here, as does each conversion out of an array, an error or a
    // kept VARIANT. The previous text is replaced by the error description.
    if (!bOk) {
        MakeConversionError(*this);
        return E_FAIL;
    }
    nKind = nNewKind;
    return S_OK;
}

// The target must be an initialised VARIANT, since its old content is released first. Afterwards
// the caller owns what it holds and has to clear it.
void tagZarvoVARIANT::GetAsVariant(VARIANT* pv) const
{
    if (pv == nullptr) return;
    ::VariantClear(pv);
    switch (nKind) {
    case ZV_DATE:
        pv->vt = VT_DATE;
        pv->date = dblVal;
        break;
    case ZV_LONG:
        pv->vt = VT_I4;
        pv->lVal = lVal;
        break;
    case ZV_TEXT: {
        const std::u16string w = dcs::AnsiToWide(sText);
        BSTR b = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
        // When the string cannot be allocated the result stays VT_EMPTY.
        if (b != nullptr) {
            pv->vt = VT_BSTR;
            pv->bstrVal = b;
        }
        break;
    }
    case ZV_DOUBLE:
    case ZV_DOUBLE_XLS:
        pv->vt = VT_R8;
        pv->dblVal = dblVal;
        break;
    case ZV_WORD_ARRAY:
        MakeVector(pv, VT_I2, vecInt.size(), [this](void* p, std::size_t i) {
            // The low 16 bits are passed on as a signed element, so 65535 arrives as -1 and a
            // reader has to take it back as unsigned.
            static_cast<SHORT*>(p)[i] = static_cast<SHORT>(static_cast<WORD>(vecInt[i] & 0xFFFF));
            return true;
        });
        break;
    case ZV_LONG_ARRAY:
        MakeVector(pv, VT_I4, vecInt.size(), [this](void* p, std::size_t i) {
            static_cast<LONG*>(p)[i] = vecInt[i];
            return true;
        });
        break;
    case ZV_VAR_ARRAY:
        MakeVector(pv, VT_VARIANT, vecVar.size(), [this](void* p, std::size_t i) {
            // Each element is converted by this same method, so a nested list becomes an array
            // inside a VARIANT element.
            vecVar[i].GetAsVariant(&static_cast<VARIANT*>(p)[i]);
            return true;
        });
        break;
    case ZV_ERROR:
        pv->vt = VT_ERROR;
        pv->scode = CBasicError(sText).GetHResult();
        break;
    case ZV_INT64:
        pv->vt = VT_I8;
        pv->llVal = llVal;
        break;
    case ZV_VARIANT:
        ::VariantCopy(pv, &vVariant);
        break;
    default:
        break; // VT_EMPTY
    }
}

void tagZarvoVARIANT::FromVariant(const VARIANT& v)
{
    // Resets the kind to empty and zeroes the number, so types not listed below, such as arrays
    // and by-reference values, end as kind 0.
    Clear();
    sText = "CComVariant";
    switch (v.vt) {
    case VT_I2:
        nKind = ZV_LONG;
        lVal = v.iVal;
        break;
    case VT_I4:
        nKind = ZV_LONG;
        lVal = v.lVal;
        break;
    case VT_UI1:
        nKind = ZV_LONG;
        lVal = v.bVal;
        break;
    case VT_UI2:
        nKind = ZV_LONG;
        lVal = v.uiVal;
        break;
    case VT_UI4:
        nKind = ZV_LONG;
        // Values above 2147483647 keep their bits and turn negative: 4294967295 becomes -1.
        lVal = static_cast<LONG>(v.ulVal);
        break;
    case VT_BOOL:
        nKind = ZV_LONG;
        // Any non-zero boolean is normalised to -1, the value of VARIANT_TRUE.
        lVal = v.boolVal != VARIANT_FALSE ? -1 : 0;
        break;
    case VT_R4:
        nKind = ZV_DOUBLE;
        dblVal = v.fltVal;
        break;
    case VT_R8:
        nKind = ZV_DOUBLE;
        dblVal = v.dblVal;
        break;
    case VT_DATE:
        nKind = ZV_DATE;
        dblVal = v.date;
        break;
    case VT_BSTR:
        nKind = ZV_TEXT;
        // The length comes from the BSTR itself, so embedded null characters do not cut the text
        // short. A null BSTR counts as an empty string.
        sText = v.bstrVal ? dcs::WideToAnsi(std::u16string_view(v.bstrVal, ::SysStringLen(v.bstrVal))) : std::string();
        break;
    case VT_I8:
        nKind = ZV_INT64;
        llVal = v.llVal;
        break;
    default:
        break; // empty
    }
}

std::string tagZarvoVARIANT::GetAsString() const
{
    switch (nKind) {
    case ZV_TEXT:
    case ZV_ERROR:
        return sText;
    case ZV_WORD_ARRAY:
        return "Array of 'word' values";
    case ZV_LONG_ARRAY:
        return "Array of 'long' values";
    case ZV_VAR_ARRAY:
        return "Array of 'variant' values";
    case ZV_INT64:
        return FormatInt64(llVal);
    default: {
        // ChangeType works in place, so a copy is converted to keep this method const. Its result
        // needs no check: on failure sText holds the error description, which is then returned as
        // the text. An empty value gives an empty string.
        tagZarvoVARIANT copy(*this);
        copy.ChangeType(ZV_TEXT);
        return copy.sText;
    }
    }
}
