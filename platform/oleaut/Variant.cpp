// VARIANT basics (init, clear, copy) and VariantChangeType(Ex) with the Var* conversions.
//
// Divisions, in order:
//   helpers               element sizes, valid types
//   init, clear, copy
//   numbers and texts     the conversions' parsing and formatting
//   single conversions    the Var* functions and VariantChangeType(Ex)
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/Internal.h"
#include "platform/oleaut/Locale.h"
#include "platform/oleaut/OleAuto.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using dcs::oleaut::ElementSize;
using dcs::oleaut::IsValidVariantType;

namespace dcs::oleaut
{

// Size in bytes of one element of type vt, as stored in a safe array or behind a reference. Zero
// means the type cannot be an element, which covers VT_EMPTY, VT_NULL and a type that carries
// VT_ARRAY or VT_BYREF flags; IsSafeArrayElementType and Deref both rely on that zero.
ULONG ElementSize(VARTYPE vt)
{
    // NumberSize knows the fixed-size numbers, so the switch below adds just the pointers, the
    // nested variant and DECIMAL.
    if (const std::size_t n = dcs::NumberSize(vt)) return static_cast<ULONG>(n);
    switch (vt) {
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    case VT_DECIMAL:
        return sizeof(DECIMAL);
    default:
        return 0;
    }
}

// Splits vt into flag bits and base type and checks that the pair can stand in a VARIANT. The
// functions that release or copy a variant's contents ask this first, because a garbage type would
// make them treat a random payload as a pointer.
bool IsValidVariantType(VARTYPE vt)
{
    const VARTYPE flags = vt & 0xF000;
    const VARTYPE base = vt & VT_TYPEMASK;
    // Only the array and by-reference bits may be set; the other two bits of the top nibble make
    // the type invalid.
    if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
    switch (base) {
    case VT_EMPTY:
    case VT_NULL:
        // An array of nothing or a reference to nothing has no meaning, so these two types must
        // stand alone.
        return flags == 0;
    case VT_VARIANT:
        // A variant cannot directly hold another variant; VT_VARIANT is valid as a reference or as
        // the element type of an array.
        return flags != 0;
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Compares by folding a-z and the Latin-1 small letters to capitals, so "É" equals "é". Letters
// beyond Latin-1 must match exactly. No locale is consulted, so the result does not depend on the
// user's settings.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // In Latin-1 a capital sits 32 below its small letter. 0xF7 is the division sign, and
        // folding it would make it equal to the multiplication sign 0xD7.
        if ((x >= u'a' && x <= u'z') || (x >= 0xE0 && x <= 0xFE && x != 0xF7)) x = static_cast<char16_t>(x - 32);
        if ((y >= u'a' && y <= u'z') || (y >= 0xE0 && y <= 0xFE && y != 0xF7)) y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace dcs::oleaut

// ---------------------------------------------------------------------------------------------
// Init, clear, copy
// ---------------------------------------------------------------------------------------------

void VariantInit(VARIANTARG* pvarg)
{
    // Sets the type alone and leaves the payload and reserved words as they were. Nothing is
    // released, so calling this on a variant that owns a string, array or object leaks it.
    if (pvarg) pvarg->vt = VT_EMPTY;
}

// Releases what the variant owns and marks it empty. The vt must have been set before, since it
// decides how the payload is interpreted; an uninitialised variant must go through VariantInit
// instead.
HRESULT VariantClear(VARIANTARG* pvarg)
{
    if (!pvarg) return E_INVALIDARG;
    if (!IsValidVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
    // A reference does not own its target, so for VT_BYREF nothing is freed and just the type is
    // reset.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            const HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // When the array cannot be destroyed the variant keeps its type and pointer, so it
            // still owns the array and the caller can try again.
            if (FAILED(hr)) return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) {
            // VT_DISPATCH shares the pointer slot with VT_UNKNOWN, and Release is virtual, so one
            // branch serves both.
            if (pvarg->punkVal) pvarg->punkVal->Release();
        }
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

namespace
{
// Builds an owned copy of src in out (out's old content is ignored).
HRESULT CopyInto(VARIANT& out, const VARIANT& src)
{
    // The bitwise copy settles plain values and references at once. For the owning types it leaves
    // out sharing src's pointer for a moment, and the branches below must replace that pointer,
    // add a reference or reset vt before returning.
    out = src;
    if (src.vt & VT_BYREF) return S_OK;
    if (src.vt & VT_ARRAY) {
        SAFEARRAY* copy = nullptr;
        const HRESULT hr = SafeArrayCopy(src.parray, &copy);
        if (FAILED(hr)) {
            // Without this reset, out would still hold src's array pointer, and clearing both
            // variants would destroy the array twice.
            out.vt = VT_EMPTY;
            return hr;
        }
        out.parray = copy;
    } else if (src.vt == VT_BSTR) {
        if (src.bstrVal) {
            // Copying by byte length keeps embedded nulls and strings with an odd number of bytes.
            // A null BSTR skips this and stays null in the copy.
            out.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
            if (!out.bstrVal) {
                out.vt = VT_EMPTY;
                return E_OUTOFMEMORY;
            }
        }
    } else if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) {
        // Object copies share the object, so the copy needs a reference of its own to balance the
        // Release in VariantClear.
        if (src.punkVal) src.punkVal->AddRef();
    }
    return S_OK;
}

// A non-owning view of what a reference points at (one level; VT_VARIANT references are
// followed to the variant they name). A value that is no reference is its own view.
HRESULT Deref(const VARIANT& src, VARIANT& view)
{
    // The view borrows the strings, arrays and objects of src. It must never be passed to
    // VariantClear and must not outlive src; callers turn it into an owned value with CopyInto or
    // Convert.
    if (!(src.vt & VT_BYREF)) {
        view = src;
        return S_OK;
    }
    if (!src.byref) return E_INVALIDARG;
    const VARTYPE base = src.vt & static_cast<VARTYPE>(~VT_BYREF);
    view.vt = base;
    view.wReserved1 = view.wReserved2 = view.wReserved3 = 0;
    // Clears the 8-byte payload first, because the narrower types copied in at the end fill just
    // part of it.
    view.llVal = 0;
    // A reference to an array of variants does not enter here: its base still carries VT_ARRAY, so
    // it is handled by the array branch below.
    if (base == VT_VARIANT) {
        const VARIANT& inner = *src.pvarVal;
        // One level is followed and no more. A reference that leads to another reference is
        // refused, which also rules out endless chains.
        if (inner.vt & VT_BYREF) return E_INVALIDARG;
        view = inner;
        return S_OK;
    }
    if (base & VT_ARRAY) {
        view.parray = *src.pparray;
        return S_OK;
    }
    switch (base) {
    case VT_BSTR:
        view.bstrVal = *src.pbstrVal;
        return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        view.punkVal = *src.ppunkVal;
        return S_OK;
    case VT_DECIMAL:
        view.decVal = *src.pdecVal;
        return S_OK;
    default:
        break;
    }
    const ULONG size = ElementSize(base);
    // The copy goes into the 8-byte llVal, so a larger size would write past it. Zero means the
    // base type has no element size.
    if (size == 0 || size > 8) return DISP_E_BADVARTYPE;
    // The numeric members of the union start at the same address, so copying the raw bytes sets
    // whichever member belongs to base.
    std::memcpy(&view.llVal, src.byref, size);
    return S_OK;
}
} // namespace

// Replaces the destination with an owned copy of the source. References are copied as references;
// VariantCopyInd is the call that follows them.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc)
{
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT tmp;
    // The copy is complete before the destination is touched. A failed copy therefore leaves the
    // destination as it was, and a source that lives inside something the destination owns is
    // still readable when it is copied.
    HRESULT hr = CopyInto(tmp, *pvargSrc);
    if (FAILED(hr)) return hr;
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        // The destination could not be emptied, so the finished copy has no home and must be
        // released here.
        VariantClear(&tmp);
        return hr;
    }
    *pvargDest = tmp;
    return S_OK;
}

// Like VariantCopy, but a reference is resolved first, so the destination ends up owning the value
// itself.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc)
{
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    // The view borrows from the source, so it is not cleared; CopyInto makes the owned value. As
    // that happens before the destination is cleared, passing the same variant for both arguments
    // turns a reference into its value in place.
    HRESULT hr = Deref(*pvargSrc, view);
    if (FAILED(hr)) return hr;
    VARIANT tmp;
    hr = CopyInto(tmp, view);
    if (FAILED(hr)) return hr;
    hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *pvarDest = tmp;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Numbers and texts
// ---------------------------------------------------------------------------------------------
namespace
{
using Int128 = __int128;

// A decimal number from text or a DECIMAL: value = digits * 10^exponent.
struct Decimal {
    // Stays false for zero, so there is no negative zero coming out of the parser.
    bool negative = false;
    std::string digits; // no leading zeros; empty for zero
    // Power of ten applied to the digits: "12.50" becomes digits "125" with exponent -1. It
    // carries no meaning when digits is empty, so test for empty digits first.
    long exponent = 0;
};

// The common middle form of the conversions: ToNum fills it from a variant and the NumTo functions
// read it. The kind tells which of the fields is valid. Keeping integers, currency and decimals in
// their own fields avoids a detour through double, which would lose digits beyond 53 bits.
struct Num {
    enum Kind { Int, Real, Cy, Dec } kind = Int;
    Int128 i = 0;
    double d = 0;
    // Currency as a count of ten-thousandths: 1.25 is held as 12500.
    LONGLONG cy = 0;
    Decimal dec;
};

// Includes the no-break space 0xA0, which numbers copied from formatted text often contain.
bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0;
}

// When the locale groups digits with some kind of space, the plain, no-break and narrow no-break
// spaces are interchangeable, since people type the plain one. Other separators must match
// exactly.
bool IsThousand(char16_t c, char16_t thousand)
{
    if (c == thousand) return true;
    if (thousand == 0xA0 || thousand == 0x202F || thousand == u' ') return c == u' ' || c == 0xA0 || c == 0x202F;
    return false;
}

// Reads a number in the locale's form: blanks, a sign (leading, trailing or parentheses),
// digits with thousands separators, one decimal separator, an exponent, or &H/&O forms.
bool ParseNumber(std::u16string_view s, const dcs::LocaleData& loc, Decimal& out)
{
    // The parser walks the text once with index i and succeeds only if i reaches the end, so
    // trailing text makes the whole number invalid. With '.' and ',' as separators, "(1,234.50)"
    // gives digits "12345", exponent -1 and negative set.
    size_t i = 0, n = s.size();
    auto skipSpace = [&] {
        while (i < n && IsSpace(s[i]))
            ++i;
    };
    skipSpace();
    bool neg = false, signSeen = false, paren = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        neg = s[i] == u'-';
        signSeen = true;
        ++i;
        skipSpace();
    } else if (i < n && s[i] == u'(') {
        paren = true;
        // Parentheses are the accounting form of a minus sign. The closing one is required later,
        // and no further sign is accepted in combination with them.
        neg = true;
        ++i;
        skipSpace();
    }
    out = Decimal{};
    if (i + 1 < n && s[i] == u'&' && (s[i + 1] == u'H' || s[i + 1] == u'h' || s[i + 1] == u'O' || s[i + 1] == u'o')) {
        const bool hex = s[i + 1] == u'H' || s[i + 1] == u'h';
        i += 2;
        std::uint64_t v = 0;
        size_t count = 0;
        for (; i < n; ++i, ++count) {
            const char16_t c = s[i];
            unsigned d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (hex && c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (hex && c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else
                break;
            // An 8 or 9 in an octal number is an error and does not end the number, so "&O18" is
            // refused.
            if (!hex && d > 7) return false;
            // Tests before the shift that the top bits are free: 4 for a hex digit, 3 for an octal
            // one. A number wider than 64 bits fails here and does not wrap around.
            if (v > (std::numeric_limits<std::uint64_t>::max() >> (hex ? 4 : 3))) return false;
            v = (v << (hex ? 4 : 3)) | d;
        }
        if (count == 0) return false;
        skipSpace();
        if (paren) {
            if (i >= n || s[i] != u')') return false;
            ++i;
            skipSpace();
        }
        if (i != n) return false;
        // Up to 32 bits the value is a two's complement Long, as in Basic (&HFFFFFFFF is -1).
        Int128 value = v;
        // The count of written digits decides, leading zeros included: &HFFFFFFFF has 8 digits and
        // becomes -1, while &H0FFFFFFFF has 9 and stays 4294967295. Eleven octal digits can hold
        // 33 bits, hence the further check of v itself.
        if (hex ? count <= 8 : count <= 11) {
            if (v <= 0xFFFFFFFFu && v > 0x7FFFFFFFu) value = static_cast<Int128>(v) - (Int128(1) << 32);
        }
        // A sign before the prefix applies to the reinterpreted value, so "-&HFFFFFFFF" gives 1.
        if (neg) value = -value;
        out.negative = value < 0;
        const Int128 mag = value < 0 ? -value : value;
        out.digits = std::to_string(static_cast<unsigned long long>(mag));
        // Zero is represented by empty digits throughout, which is what ScaledInteger, IsZero and
        // the others test for.
        if (out.digits == "0") out.digits.clear();
        return true;
    }
    std::string digits;
    long fractionDigits = 0;
    bool anyDigit = false, inFraction = false;
    for (; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= u'0' && c <= u'9') {
            anyDigit = true;
            digits.push_back(static_cast<char>(c));
            if (inFraction) ++fractionDigits;
        } else if (c == loc.decimal && !inFraction) {
            // The decimal separator is kept out of digits; its position survives as
            // fractionDigits. A second separator ends the digit loop and then fails the check for
            // the end of the text.
            inFraction = true;
        } else if (!inFraction && anyDigit && IsThousand(c, loc.thousand) && i + 1 < n && s[i + 1] >= u'0' &&
                   s[i + 1] <= u'9') {
            continue;
        } else {
            break;
        }
    }
    // One digit on either side of the separator is enough, so ".5" and "5." pass while "." and
    // blank text fail.
    if (!anyDigit) return false;
    long exponent = 0;
    // Basic also writes the exponent with D. The letter must follow the digits directly, without a
    // blank.
    if (i < n && (s[i] == u'e' || s[i] == u'E' || s[i] == u'd' || s[i] == u'D')) {
        ++i;
        bool eneg = false;
        if (i < n && (s[i] == u'+' || s[i] == u'-')) {
            eneg = s[i] == u'-';
            ++i;
        }
        bool expDigit = false;
        for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i) {
            expDigit = true;
            // Stops growing once the exponent is at least 100000, so a long run of digits cannot
            // overflow it. The largest value reached is 999999, far beyond what a double or
            // DECIMAL can hold, so the later range checks still see it as out of range.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');
        }
        if (!expDigit) return false;
        if (eneg) exponent = -exponent;
    }
    skipSpace();
    // A trailing sign, as in "5-", is read only if there was neither a leading sign nor a
    // parenthesis, so "-5-" fails.
    if (!signSeen && !paren && i < n && (s[i] == u'+' || s[i] == u'-')) {
        neg = s[i] == u'-';
        ++i;
        skipSpace();
    }
    if (paren) {
        if (i >= n || s[i] != u')') return false;
        ++i;
        skipSpace();
    }
    if (i != n) return false;
    size_t first = digits.find_first_not_of('0');
    // The text held zeros only, as in "0.00". Its digits become empty and its sign is dropped
    // below.
    if (first == std::string::npos) {
        out.digits.clear();
    } else {
        out.digits = digits.substr(first);
        // Trailing zeros move into the exponent.
        size_t last = out.digits.find_last_not_of('0');
        // "1200" has its last non-zero digit at index 1 of 4 digits, so the exponent rises by 2
        // and the digits shrink to "12".
        exponent += static_cast<long>(out.digits.size() - 1 - last);
        out.digits.resize(last + 1);
    }
    // Each digit after the separator shifts the value down by one power of ten: "1.25E3" has
    // digits "125" and ends with 3 - 2 = 1, which is 1250.
    out.exponent = exponent - fractionDigits;
    out.negative = neg && !out.digits.empty();
    return true;
}

// value * 10^scale rounded half to even; false when the magnitude reaches 10^36.
bool ScaledInteger(const Decimal& d, int scale, Int128& out)
{
    // Works on the decimal digits themselves, so no binary rounding creeps in before the one
    // rounding step. Scale 0 gives a whole number, scale 4 the currency form.
    out = 0;
    if (d.digits.empty()) return true;
    const long e = d.exponent + scale;
    // Number of digits left of the decimal point after scaling; zero or negative for values below
    // 1. The limit of 36 keeps the multiplications below inside 128 bits, whose signed maximum is
    // about 1.7 * 10^38.
    const long intDigits = static_cast<long>(d.digits.size()) + e;
    if (intDigits > 36) return false;
    Int128 v = 0;
    if (e >= 0) {
        for (char c : d.digits)
            v = v * 10 + (c - '0');
        for (long k = 0; k < e; ++k)
            v *= 10;
    } else {
        // Splits the digits into those that stay and those that are dropped. For "2.5" at scale 0,
        // intDigits is 1, so '2' stays and '5' is dropped.
        const long keep = intDigits > 0 ? intDigits : 0;
        for (long k = 0; k < keep; ++k)
            v = v * 10 + (d.digits[static_cast<size_t>(k)] - '0');
        // Rounding by the dropped digits.
        int firstDropped = 0;
        bool restNonZero = false;
        if (intDigits >= 0) {
            // The index is in range: e is negative here, so intDigits is smaller than the number
            // of digits.
            firstDropped = d.digits[static_cast<size_t>(keep)] - '0';
            for (size_t k = static_cast<size_t>(keep) + 1; k < d.digits.size(); ++k)
                if (d.digits[k] != '0') restNonZero = true;
        } else {
            restNonZero = true; // all digits lie below the first dropped position
        }
        // Exactly half goes to the even neighbour: 2.5 stays 2 because v is even, 3.5 becomes 4
        // because 3 is odd. With more non-zero digits behind the 5, as in 2.51, the result goes up
        // regardless.
        if (firstDropped > 5 || (firstDropped == 5 && (restNonZero || (v & 1)))) ++v;
    }
    out = d.negative ? -v : v;
    return true;
}

// Hands digits and exponent to from_chars, which ignores the C locale and picks the nearest
// double, so "0.1" gives the same value as the literal 0.1.
bool DecimalToDouble(const Decimal& d, double& out)
{
    if (d.digits.empty()) {
        out = 0;
        return true;
    }
    std::string text = d.digits + "e" + std::to_string(d.exponent);
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow gives 0; overflow is an error.
        if (d.exponent + static_cast<long>(d.digits.size()) < 0) {
            out = 0;
            return true;
        }
        return false;
    }
    if (r.ec != std::errc()) return false;
    if (d.negative) out = -out;
    return std::isfinite(out);
}

Decimal DecimalFromDECIMAL(const DECIMAL& v)
{
    Decimal d;
    // The magnitude is a 96-bit integer split over two fields; the scale says how many of its
    // decimal digits lie behind the separator.
    unsigned __int128 mag = (static_cast<unsigned __int128>(v.Hi32) << 64) | v.Lo64;
    std::string digits;
    while (mag) {
        // Digits emerge lowest first and are put in front, so there are no leading zeros, and a
        // zero magnitude leaves the string empty.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    }
    d.digits = digits;
    d.exponent = -static_cast<long>(v.scale);
    if (!d.digits.empty()) {
        size_t last = d.digits.find_last_not_of('0');
        // Trailing zeros are removed here as in ParseNumber, so the scale of the source is not
        // kept: 1.50 stored as 150 with scale 2 becomes digits "15", exponent -1, and prints as
        // 1.5.
        d.exponent += static_cast<long>(d.digits.size() - 1 - last);
        d.digits.resize(last + 1);
    }
    d.negative = (v.sign & DECIMAL_NEG) && !d.digits.empty();
    return d;
}

// A Decimal as DECIMAL: up to 29 digits, scale up to 28 (rounded half to even).
bool DECIMALFromDecimal(const Decimal& d, DECIMAL& out)
{
    out = DECIMAL{};
    if (d.digits.empty()) return true;
    // Starts with as many decimals as the value needs, at most 28. A positive exponent needs none;
    // ScaledInteger then multiplies it out.
    int scale = d.exponent < 0 ? static_cast<int>(std::min<long>(-d.exponent, 28)) : 0;
    Decimal abs = d;
    // The sign travels in a separate field of DECIMAL, so the fitting is done on the magnitude and
    // one comparison with limit is enough.
    abs.negative = false;
    Int128 v = 0;
    // Lower the scale until the integer fits 96 bits.
    const Int128 limit = Int128(1) << 96;
    for (;; --scale) {
        if (scale < 0) return false;
        // Each attempt rounds again from the full digits, so rounding errors do not add up. For
        // 10.0000000000000000000000000001 scale 28 gives just over 10^29, beyond 2^96 (about 7.9 *
        // 10^28); scale 27 gives 10^28 and fits.
        if (ScaledInteger(abs, scale, v) && v < limit) break;
        // Without decimals left to give up, the integer part itself is too large for DECIMAL.
        if (scale == 0) return false;
    }
    out.scale = static_cast<BYTE>(scale);
    out.sign = d.negative ? DECIMAL_NEG : 0;
    out.Hi32 = static_cast<ULONG>(v >> 64);
    out.Lo64 = static_cast<ULONGLONG>(v);
    return true;
}

// Widens char by char, which is correct for ASCII alone; here it receives decimal digits.
std::u16string Ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

std::u16string FormatInt(Int128 v)
{
    const bool neg = v < 0;
    // Negating the smallest Int128 directly would overflow, so the code negates v + 1 and adds the
    // missing 1 in unsigned arithmetic.
    unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::u16string out;
    // The loop body runs at least once so that zero prints as "0".
    do {
        out.insert(out.begin(), static_cast<char16_t>(u'0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag);
    if (neg) out.insert(out.begin(), u'-');
    return out;
}

// %.<digits>G with Windows' exponent form ("1E+20", "1.5E-05") and the locale's separator.
bool FormatReal(double d, int digits, char16_t decimal, std::u16string& out)
{
    // Infinity and NaN have no text form here; callers turn the false into an overflow error.
    if (!std::isfinite(d)) return false;
    if (d == 0) d = 0; // no "-0"
    char buf[64];
    // The general form drops trailing zeros and ignores the C locale. With 15 digits 0.1 + 0.2
    // prints as "0.3", and 1e15 switches to the exponent form "1E+15".
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
    if (r.ec != std::errc()) return false;
    out.clear();
    for (const char* p = buf; p != r.ptr; ++p) {
        if (*p == '.')
            out.push_back(decimal);
        else if (*p == 'e')
            out.push_back(u'E');
        else
            out.push_back(static_cast<char16_t>(*p));
    }
    return true;
}

// Writes v / 10^scale without going through floating point, dropping trailing zeros of the
// fraction: 12500 at scale 4 gives "1.25", and 20000 gives "2".
std::u16string FormatScaled(Int128 v, int scale, char16_t decimal)
{
    const bool neg = v < 0;
    std::u16string digits = FormatInt(neg ? -v : v);
    // Pads to scale + 1 digits so that one digit is left for the integer part: 5 at scale 4
    // becomes "00005" and prints as "0.0005".
    if (static_cast<int>(digits.size()) <= scale)
        digits.insert(0, static_cast<size_t>(scale + 1) - digits.size(), u'0');
    std::u16string intPart = digits.substr(0, digits.size() - static_cast<size_t>(scale));
    std::u16string frac = digits.substr(digits.size() - static_cast<size_t>(scale));
    while (!frac.empty() && frac.back() == u'0')
        frac.pop_back();
    std::u16string out = neg ? u"-" : u"";
    out += intPart;
    if (!frac.empty()) {
        out.push_back(decimal);
        out += frac;
    }
    return out;
}

// Returns a copy, with a null BSTR read as the empty string. The stored length is used, so
// embedded nulls are kept.
std::u16string BstrView(BSTR b)
{
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

// The caller owns the new string and must free it with SysFreeString or hand it on in a variant.
HRESULT NewBstr(const std::u16string& s, BSTR& out)
{
    out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return out ? S_OK : E_OUTOFMEMORY;
}

bool RoundHalfEven(double d, double& r)
{
    // Infinity is let through here; NumToInt and NumToCy reject it with their range checks.
    if (std::isnan(d)) return false;
    r = std::nearbyint(d); // the default rounding mode rounds half to even
    return true;
}

// Numeric value of a (dereferenced) variant.
HRESULT ToNum(const VARIANT& v, LCID lcid, Num& out)
{
    // Expects a view from Deref, since types with VT_BYREF or VT_ARRAY match no case and end as a
    // type mismatch. So do VT_NULL, VT_ERROR and the object types, which have no numeric value
    // here.
    out = Num{};
    switch (v.vt) {
    case VT_EMPTY:
        out.i = 0;
        return S_OK;
    case VT_I1:
        out.i = v.cVal;
        return S_OK;
    case VT_UI1:
        out.i = v.bVal;
        return S_OK;
    case VT_I2:
        out.i = v.iVal;
        return S_OK;
    case VT_UI2:
        out.i = v.uiVal;
        return S_OK;
    case VT_I4:
        out.i = v.lVal;
        return S_OK;
    case VT_UI4:
        out.i = v.ulVal;
        return S_OK;
    case VT_INT:
        out.i = v.intVal;
        return S_OK;
    case VT_UINT:
        out.i = v.uintVal;
        return S_OK;
    case VT_I8:
        out.i = v.llVal;
        return S_OK;
    case VT_UI8:
        out.i = v.ullVal;
        return S_OK;
    case VT_BOOL:
        // VARIANT_TRUE is -1, so True converts to -1 in the signed types and overflows in the
        // unsigned ones.
        out.i = v.boolVal;
        return S_OK;
    case VT_R4:
        out.kind = Num::Real;
        out.d = v.fltVal;
        return S_OK;
    case VT_R8:
    case VT_DATE:
        out.kind = Num::Real;
        // A date is a double counting days, so it takes part in conversions as a plain real
        // number.
        out.d = v.dblVal;
        return S_OK;
    case VT_CY:
        out.kind = Num::Cy;
        out.cy = v.cyVal.int64;
        return S_OK;
    case VT_DECIMAL:
        out.kind = Num::Dec;
        out.dec = DecimalFromDECIMAL(v.decVal);
        return S_OK;
    case VT_BSTR:
        out.kind = Num::Dec;
        // Text becomes a Decimal rather than a double, so a long number can reach VT_DECIMAL,
        // VT_CY or VT_I8 with its digits intact.
        return ParseNumber(BstrView(v.bstrVal), dcs::GetLocaleData(lcid), out.dec) ? S_OK : DISP_E_TYPEMISMATCH;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Rounds the number half to even and checks it against lo and hi, both inclusive. The value in out
// is meaningful only on success, as it may have been written before the range test fails.
HRESULT NumToInt(const Num& n, Int128 lo, Int128 hi, Int128& out)
{
    switch (n.kind) {
    case Num::Int:
        out = n.i;
        break;
    case Num::Real: {
        double r;
        if (!RoundHalfEven(n.d, r)) return DISP_E_OVERFLOW;
        // A rough guard, wide enough for both signed and unsigned 64-bit targets. It must precede
        // the cast, because casting a double beyond the range of Int128 is undefined; the exact
        // limits are tested at the end.
        if (r < -1.8e19 || r > 1.9e19) return DISP_E_OVERFLOW;
        out = static_cast<Int128>(r);
        break;
    }
    case Num::Cy: {
        // Division truncates towards zero and leaves a remainder with the sign of the amount. 3.5
        // is 35000: q = 3 and rem = 5000, and as 3 is odd the result is 4; 25000 stays 2.
        Int128 q = n.cy / 10000, rem = n.cy % 10000;
        const Int128 absRem = rem < 0 ? -rem : rem;
        // The direction comes from the amount and not from q, since q can be 0: -0.75 has q = 0
        // and rem = -7500 and must become -1.
        if (absRem > 5000 || (absRem == 5000 && (q & 1))) q += n.cy < 0 ? -1 : 1;
        out = q;
        break;
    }
    case Num::Dec:
        if (!ScaledInteger(n.dec, 0, out)) return DISP_E_OVERFLOW;
        break;
    }
    return out < lo || out > hi ? DISP_E_OVERFLOW : S_OK;
}

// Integers above 2^53 and large currency amounts may lose their last digits here; that is accepted
// and not reported as an error.
HRESULT NumToDouble(const Num& n, double& out)
{
    switch (n.kind) {
    case Num::Int:
        out = static_cast<double>(n.i);
        return S_OK;
    case Num::Real:
        out = n.d;
        return S_OK;
    case Num::Cy:
        out = static_cast<double>(n.cy) / 10000.0;
        return S_OK;
    case Num::Dec:
        return DecimalToDouble(n.dec, out) ? S_OK : DISP_E_OVERFLOW;
    }
    return DISP_E_TYPEMISMATCH;
}

// Produces the value times 10000, rounded half to even to four decimals. The largest amount is
// 922337203685477.5807.
HRESULT NumToCy(const Num& n, LONGLONG& out)
{
    constexpr Int128 lo = std::numeric_limits<LONGLONG>::min(), hi = std::numeric_limits<LONGLONG>::max();
    Int128 v = 0;
    switch (n.kind) {
    case Num::Int:
        // The margin of 1 only makes this a coarse test; the edge cases are settled by the exact
        // comparison after the switch.
        if (n.i < lo / 10000 - 1 || n.i > hi / 10000 + 1) return DISP_E_OVERFLOW;
        v = n.i * 10000;
        break;
    case Num::Real: {
        double r;
        // The bounds lie slightly outside the 64-bit range, so they merely keep the cast to Int128
        // defined, and the exact check follows below.
        if (!RoundHalfEven(n.d * 10000.0, r) || r < -9.3e18 || r > 9.3e18) return DISP_E_OVERFLOW;
        v = static_cast<Int128>(r);
        break;
    }
    case Num::Cy:
        v = n.cy;
        break;
    case Num::Dec:
        if (!ScaledInteger(n.dec, 4, v)) return DISP_E_OVERFLOW;
        break;
    }
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    out = static_cast<LONGLONG>(v);
    return S_OK;
}

// Decides the conversion to Boolean on the unrounded value, so 0.4 is True although it would round
// to 0 as an integer.
bool IsZero(const Num& n)
{
    switch (n.kind) {
    case Num::Int:
        return n.i == 0;
    case Num::Real:
        return n.d == 0;
    case Num::Cy:
        return n.cy == 0;
    case Num::Dec:
        return n.dec.digits.empty();
    }
    return true;
}

// Brings the number to decimal digits first and leaves the fitting into 96 bits to
// DECIMALFromDecimal.
HRESULT NumToDECIMAL(const Num& n, DECIMAL& out)
{
    Decimal d;
    switch (n.kind) {
    case Num::Int: {
        d.negative = n.i < 0;
        const std::u16string s = FormatInt(n.i < 0 ? -n.i : n.i);
        d.digits.assign(s.begin(), s.end());
        if (d.digits == "0") d.digits.clear();
        break;
    }
    case Num::Real: {
        std::u16string s;
        // Goes through text with 15 significant digits, so the double 0.1 becomes exactly 0.1 and
        // does not drag its binary tail along. Separator and parsing locale belong together: '.'
        // is written here and must be the decimal separator of locale 1033 (US English).
        if (!FormatReal(n.d, 15, u'.', s)) return DISP_E_OVERFLOW;
        if (!ParseNumber(s, dcs::GetLocaleData(1033), d)) return DISP_E_OVERFLOW;
        break;
    }
    case Num::Cy: {
        Num tmp;
        // Converts the raw count as an integer, which a new Num is by default, then moves the
        // point by four places: 12500 gives digits "125", exponent 2, and 2 - 4 = -2 makes it
        // 1.25. The recursion ends after one step because tmp is not currency.
        tmp.i = n.cy;
        DECIMAL r;
        if (FAILED(NumToDECIMAL(tmp, r))) return DISP_E_OVERFLOW;
        d = DecimalFromDECIMAL(r);
        d.exponent -= 4;
        break;
    }
    case Num::Dec:
        d = n.dec;
        break;
    }
    return DECIMALFromDecimal(d, out) ? S_OK : DISP_E_OVERFLOW;
}

// The from argument matters for reals only: once widened to double, a VT_R4 can no longer be told
// from a VT_R8, yet it must print with fewer digits.
HRESULT NumToText(const Num& n, VARTYPE from, LCID lcid, BSTR& out)
{
    const dcs::LocaleData& loc = dcs::GetLocaleData(lcid);
    std::u16string s;
    switch (n.kind) {
    case Num::Int:
        s = FormatInt(n.i);
        break;
    case Num::Real:
        // A float holds about 7 decimal digits. Printing 0.1f with 15 would show
        // 0.100000001490116, while 7 give "0.1".
        if (!FormatReal(from == VT_R4 ? static_cast<double>(static_cast<float>(n.d)) : n.d, from == VT_R4 ? 7 : 15,
                        loc.decimal, s))
            return DISP_E_OVERFLOW;
        break;
    case Num::Cy:
        s = FormatScaled(n.cy, 4, loc.decimal);
        break;
    case Num::Dec: {
        // Exact digits with the decimal separator at the scale.
        if (n.dec.digits.empty()) {
            s = u"0";
            break;
        }
        std::u16string digits = Ascii(n.dec.digits);
        if (n.dec.exponent >= 0) {
            s = digits + std::u16string(static_cast<size_t>(n.dec.exponent), u'0');
        } else {
            const size_t frac = static_cast<size_t>(-n.dec.exponent);
            // Adds zeros until one digit is left for the integer part. For 0.05 the digits are "5"
            // and frac is 2, so two zeros give "005", which splits into "0" and "05".
            if (digits.size() <= frac) digits.insert(0, frac + 1 - digits.size(), u'0');
            s = digits.substr(0, digits.size() - frac);
            s.push_back(loc.decimal);
            s += digits.substr(digits.size() - frac);
        }
        if (n.dec.negative) s.insert(s.begin(), u'-');
        break;
    }
    }
    return NewBstr(s, out);
}

// The English words are accepted in each locale, and the locale's own words in addition when local
// is set. On false, value is untouched, and Convert goes on to try the text as a number.
bool ParseBoolWord(std::u16string_view text, LCID lcid, bool local, bool& value)
{
    size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b]))
        ++b;
    while (e > b && IsSpace(text[e - 1]))
        --e;
    const std::u16string_view t = text.substr(b, e - b);
    if (dcs::oleaut::EqualsNoCase(t, u"True")) return value = true, true;
    if (dcs::oleaut::EqualsNoCase(t, u"False")) return value = false, true;
    if (local) {
        const dcs::LocaleData& loc = dcs::GetLocaleData(lcid);
        if (dcs::oleaut::EqualsNoCase(t, dcs::Utf8ToUtf16(loc.trueName))) return value = true, true;
        if (dcs::oleaut::EqualsNoCase(t, dcs::Utf8ToUtf16(loc.falseName))) return value = false, true;
    }
    return false;
}

// VARIANT_LOCALBOOL takes precedence over VARIANT_ALPHABOOL; with neither flag True is written as
// the number "-1".
HRESULT BoolToText(VARIANT_BOOL b, LCID lcid, USHORT flags, BSTR& out)
{
    if (flags & VARIANT_LOCALBOOL) {
        const dcs::LocaleData& loc = dcs::GetLocaleData(lcid);
        return NewBstr(dcs::Utf8ToUtf16(b ? loc.trueName : loc.falseName), out);
    }
    if (flags & VARIANT_ALPHABOOL) return NewBstr(b ? u"True" : u"False", out);
    return NewBstr(FormatInt(b), out);
}

// Must list the same types as the switch in NumTo: IsTargetType uses it to accept a target, and a
// type missing there would be refused later as a mismatch.
bool IsNumericTarget(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

// Stores a number as type vt into out.
HRESULT NumTo(const Num& n, VARTYPE vt, VARIANT& out)
{
    // The integer cases share this variable: intRange rounds and range-checks into it, so the
    // narrowing casts below cannot lose bits.
    Int128 i = 0;
    HRESULT hr = S_OK;
    auto intRange = [&](Int128 lo, Int128 hi) { return NumToInt(n, lo, hi, i); };
    switch (vt) {
    case VT_I1:
        if (FAILED(hr = intRange(-128, 127))) return hr;
        out.cVal = static_cast<CHAR>(i);
        break;
    case VT_UI1:
        if (FAILED(hr = intRange(0, 255))) return hr;
        out.bVal = static_cast<BYTE>(i);
        break;
    case VT_I2:
        if (FAILED(hr = intRange(-32768, 32767))) return hr;
        out.iVal = static_cast<SHORT>(i);
        break;
    case VT_UI2:
        if (FAILED(hr = intRange(0, 65535))) return hr;
        out.uiVal = static_cast<USHORT>(i);
        break;
    case VT_I4:
    case VT_INT:
        if (FAILED(hr = intRange(std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()))) return hr;
        out.lVal = static_cast<LONG>(i);
        break;
    case VT_UI4:
    case VT_UINT:
        if (FAILED(hr = intRange(0, std::numeric_limits<ULONG>::max()))) return hr;
        out.ulVal = static_cast<ULONG>(i);
        break;
    case VT_I8:
        if (FAILED(hr = intRange(std::numeric_limits<LONGLONG>::min(), std::numeric_limits<LONGLONG>::max())))
            return hr;
        out.llVal = static_cast<LONGLONG>(i);
        break;
    case VT_UI8:
        if (FAILED(hr = intRange(0, std::numeric_limits<ULONGLONG>::max()))) return hr;
        out.ullVal = static_cast<ULONGLONG>(i);
        break;
    case VT_R4: {
        double d;
        if (FAILED(hr = NumToDouble(n, d))) return hr;
        // Checked before the cast, since a double beyond the range of float cannot be converted in
        // a defined way. The comparison also catches infinity.
        if (std::isnan(d) || std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        out.fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8: {
        double d;
        if (FAILED(hr = NumToDouble(n, d))) return hr;
        out.dblVal = d;
        break;
    }
    case VT_DATE: {
        double d;
        if (FAILED(hr = NumToDouble(n, d))) return hr;
        if (!dcs::oleaut::IsDateInRange(d)) return DISP_E_OVERFLOW;
        out.date = d;
        break;
    }
    case VT_CY:
        if (FAILED(hr = NumToCy(n, out.cyVal.int64))) return hr;
        break;
    case VT_BOOL:
        // Goes by IsZero and not by the integer path, so there is no rounding and no overflow.
        out.boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
        break;
    case VT_DECIMAL:
        if (FAILED(hr = NumToDECIMAL(n, out.decVal))) return hr;
        break;
    default:
        return DISP_E_TYPEMISMATCH;
    }
    // The type is set last. On the error returns above, out keeps the VT_EMPTY from Convert and
    // owns nothing.
    out.vt = vt;
    return S_OK;
}

// Target types that VariantChangeTypeEx accepts without VT_ARRAY. VT_VARIANT is absent, as a value
// cannot be converted to "some variant".
bool IsTargetType(VARTYPE vt)
{
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR || vt == VT_ERROR || vt == VT_UNKNOWN ||
           vt == VT_DISPATCH || IsNumericTarget(vt);
}

// Converts a dereferenced value; out receives an owned result.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out, int depth);

// Converts an object by reading its default property and converting what that returns. It calls
// Convert again, which may come back here if the property yields another object.
HRESULT ValueOfDispatch(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out, int depth)
{
    // The depth limit ends the chain when default properties keep returning objects: depths 0 to 4
    // may call Invoke, then the conversion fails.
    if ((flags & VARIANT_NOVALUEPROP) || !src.pdispVal || depth > 4) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    HRESULT hr =
        src.pdispVal->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    if (FAILED(hr)) {
        VariantClear(&value);
        // The object's own error code is replaced, so callers see a plain type mismatch when there
        // is no readable default property.
        return DISP_E_TYPEMISMATCH;
    }
    VARIANT view;
    hr = Deref(value, view);
    // The view borrows from value, so value may be cleared only after Convert has built its own
    // result in out.
    if (SUCCEEDED(hr)) hr = Convert(view, lcid, flags, vt, out, depth + 1);
    VariantClear(&value);
    return hr;
}

HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out, int depth)
{
    // Begins with an empty result, so an early return leaves nothing to release. The order of the
    // tests below matters: each one relies on the cases that earlier ones have taken out.
    VariantInit(&out);
    out.wReserved1 = out.wReserved2 = out.wReserved3 = 0;
    // Same type means a plain owned copy. This is the one way an array gets through, because the
    // array test that follows rejects every other pairing.
    if (src.vt == vt) return CopyInto(out, src);
    if (vt == VT_EMPTY) return S_OK;
    if ((src.vt & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    // An object going to a value type, or to VT_NULL or VT_ERROR, is judged by its default
    // property. VT_UNKNOWN is exempt, since there the object itself is wanted.
    if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN) return ValueOfDispatch(src, lcid, flags, vt, out, depth);
    if (vt == VT_NULL) return src.vt == VT_EMPTY ? (out.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    if (src.vt == VT_NULL || src.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        out.punkVal = nullptr;
        if (src.punkVal) {
            const IID& iid = vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch;
            void* pv = nullptr;
            // QueryInterface returns a pointer that already carries a reference. That reference
            // passes to out, so no AddRef follows.
            if (FAILED(src.punkVal->QueryInterface(iid, &pv)) || !pv) return DISP_E_TYPEMISMATCH;
            out.punkVal = static_cast<IUnknown*>(pv);
        }
        out.vt = vt;
        return S_OK;
    }
    // A plain IUnknown offers no Invoke, so there is no default property to read a value from.
    if (src.vt == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;

    if (vt == VT_BSTR) {
        switch (src.vt) {
        case VT_EMPTY:
            out.vt = VT_BSTR;
            return NewBstr(u"", out.bstrVal);
        case VT_BOOL: {
            HRESULT hr = BoolToText(src.boolVal, lcid, flags, out.bstrVal);
            // The type is set after the string exists, so a failed call does not leave a VT_BSTR
            // with an invalid pointer.
            if (SUCCEEDED(hr)) out.vt = VT_BSTR;
            return hr;
        }
        case VT_DATE: {
            if (!dcs::oleaut::IsDateInRange(src.date)) return DISP_E_OVERFLOW;
            HRESULT hr = NewBstr(dcs::oleaut::FormatDate(src.date, lcid, 0), out.bstrVal);
            if (SUCCEEDED(hr)) out.vt = VT_BSTR;
            return hr;
        }
        default: {
            Num n;
            HRESULT hr = ToNum(src, lcid, n);
            if (FAILED(hr)) return hr;
            // The source type is passed along so that NumToText can pick the number of digits for
            // VT_R4.
            hr = NumToText(n, src.vt, lcid, out.bstrVal);
            if (SUCCEEDED(hr)) out.vt = VT_BSTR;
            return hr;
        }
        }
    }
    if (src.vt == VT_BSTR) {
        const std::u16string text = BstrView(src.bstrVal);
        // Dates in text go to the date parser and skip ParseNumber, which would refuse their
        // separators.
        if (vt == VT_DATE) {
            HRESULT hr = dcs::oleaut::ParseDate(text, lcid, 0, &out.date);
            if (SUCCEEDED(hr)) out.vt = VT_DATE;
            return hr;
        }
        if (vt == VT_BOOL) {
            bool b = false;
            // Words come first; other text falls through to the numeric path, so "0" gives False,
            // "12" gives True and "abc" a type mismatch.
            if (ParseBoolWord(text, lcid, (flags & VARIANT_LOCALBOOL) != 0, b)) {
                out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
                out.vt = VT_BOOL;
                return S_OK;
            }
        }
    }
    Num n;
    const HRESULT hr = ToNum(src, lcid, n);
    if (FAILED(hr)) return hr;
    return NumTo(n, vt, out);
}
} // namespace

// Converts in four steps: check both types, resolve a reference, build the result, then replace
// the destination. Source and destination may be the same variant, because the destination is
// cleared after the result is complete, and a failed conversion leaves it unchanged.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt)
{
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (!IsValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    // References are refused as targets, since there would be nothing for them to point at. Array
    // targets pass if the type is valid, but Convert then accepts just a source of the same array
    // type.
    if ((vt & VT_BYREF) || (!(vt & VT_ARRAY) && !IsTargetType(vt)) || ((vt & VT_ARRAY) && !IsValidVariantType(vt)))
        return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = Deref(*pvarSrc, view);
    if (FAILED(hr)) return hr;
    VARIANT result;
    hr = Convert(view, lcid, wFlags, vt, result, 0);
    if (FAILED(hr)) return hr;
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt)
{
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

// ---------------------------------------------------------------------------------------------
// Single conversions
// ---------------------------------------------------------------------------------------------
namespace
{
// Shared body of the Var*FromStr functions. The member pointer names the union field to read, so
// it must be the field that belongs to vt; the compiler checks merely that its type matches out.
template <class T>
HRESULT FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, VARTYPE vt, T* out, T VARIANT::*member)
{
    if (!strIn || !out) return E_INVALIDARG;
    BSTR b = nullptr;
    if (FAILED(NewBstr(std::u16string(strIn), b))) return E_OUTOFMEMORY;
    VARIANT src;
    src.vt = VT_BSTR;
    src.bstrVal = b;
    VARIANT dst;
    VariantInit(&dst);
    // Just the low byte of the flags is passed on as the VARIANT_ conversion flags.
    const HRESULT hr = VariantChangeTypeEx(&dst, &src, lcid, static_cast<USHORT>(dwFlags & 0xFF), vt);
    SysFreeString(b);
    // dst is not cleared afterwards, which is fine for the numeric types used here because they
    // own nothing. A failure leaves *out untouched.
    if (SUCCEEDED(hr)) *out = dst.*member;
    return hr;
}

// Shared body of the number-to-text calls. The string in dst passes to the caller, so dst is
// deliberately not cleared.
HRESULT ToBstr(VARIANT& src, LCID lcid, USHORT flags, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    VARIANT dst;
    VariantInit(&dst);
    const HRESULT hr = VariantChangeTypeEx(&dst, &src, lcid, flags, VT_BSTR);
    if (SUCCEEDED(hr)) *out = dst.bstrVal;
    return hr;
}
} // namespace

HRESULT VarR8FromStr(const OLECHAR* s, LCID lcid, ULONG f, DOUBLE* o)
{
    return FromStr(s, lcid, f, VT_R8, o, &VARIANT::dblVal);
}
HRESULT VarR4FromStr(const OLECHAR* s, LCID lcid, ULONG f, FLOAT* o)
{
    return FromStr(s, lcid, f, VT_R4, o, &VARIANT::fltVal);
}
HRESULT VarI4FromStr(const OLECHAR* s, LCID lcid, ULONG f, LONG* o)
{
    return FromStr(s, lcid, f, VT_I4, o, &VARIANT::lVal);
}
HRESULT VarI8FromStr(const OLECHAR* s, LCID lcid, ULONG f, LONG64* o)
{
    return FromStr(s, lcid, f, VT_I8, o, &VARIANT::llVal);
}
HRESULT VarI2FromStr(const OLECHAR* s, LCID lcid, ULONG f, SHORT* o)
{
    return FromStr(s, lcid, f, VT_I2, o, &VARIANT::iVal);
}
HRESULT VarUI1FromStr(const OLECHAR* s, LCID lcid, ULONG f, BYTE* o)
{
    return FromStr(s, lcid, f, VT_UI1, o, &VARIANT::bVal);
}
HRESULT VarBoolFromStr(const OLECHAR* s, LCID lcid, ULONG f, VARIANT_BOOL* o)
{
    return FromStr(s, lcid, f, VT_BOOL, o, &VARIANT::boolVal);
}
HRESULT VarCyFromStr(const OLECHAR* s, LCID lcid, ULONG f, CY* o)
{
    return FromStr(s, lcid, f, VT_CY, o, &VARIANT::cyVal);
}

HRESULT VarDateFromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut)
{
    if (!strIn || !pdateOut) return E_INVALIDARG;
    // Passes the complete flags to ParseDate, whereas the way through VariantChangeTypeEx parses
    // with flags 0.
    return dcs::oleaut::ParseDate(strIn, lcid, dwFlags, pdateOut);
}

HRESULT VarBstrFromR8(DOUBLE d, LCID lcid, ULONG f, BSTR* o)
{
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = d;
    return ToBstr(v, lcid, static_cast<USHORT>(f & 0xFF), o);
}
HRESULT VarBstrFromR4(FLOAT d, LCID lcid, ULONG f, BSTR* o)
{
    VARIANT v;
    v.vt = VT_R4;
    v.fltVal = d;
    return ToBstr(v, lcid, static_cast<USHORT>(f & 0xFF), o);
}
HRESULT VarBstrFromI4(LONG l, LCID lcid, ULONG f, BSTR* o)
{
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = l;
    return ToBstr(v, lcid, static_cast<USHORT>(f & 0xFF), o);
}
HRESULT VarBstrFromI8(LONG64 l, LCID lcid, ULONG f, BSTR* o)
{
    VARIANT v;
    v.vt = VT_I8;
    v.llVal = l;
    return ToBstr(v, lcid, static_cast<USHORT>(f & 0xFF), o);
}
HRESULT VarBstrFromBool(VARIANT_BOOL b, LCID lcid, ULONG f, BSTR* o)
{
    if (!o) return E_INVALIDARG;
    // The single call always writes words ("True"/"False"), localised with VAR_LOCALBOOL.
    return BoolToText(b, lcid, static_cast<USHORT>((f & VAR_LOCALBOOL) ? VARIANT_LOCALBOOL : VARIANT_ALPHABOOL), *o);
}
HRESULT VarBstrFromCy(CY c, LCID lcid, ULONG f, BSTR* o)
{
    VARIANT v;
    v.vt = VT_CY;
    v.cyVal = c;
    return ToBstr(v, lcid, static_cast<USHORT>(f & 0xFF), o);
}
HRESULT VarBstrFromDate(DATE d, LCID lcid, ULONG f, BSTR* o)
{
    if (!o) return E_INVALIDARG;
    // FormatDate is reached only with a date in range, the same order as in Convert. Here the
    // caller's flags choose the form of the text.
    if (!dcs::oleaut::IsDateInRange(d)) return DISP_E_OVERFLOW;
    return NewBstr(dcs::oleaut::FormatDate(d, lcid, f), *o);
}

// Rounds half to even at the fourth decimal; NaN, infinity and amounts beyond the currency range
// give DISP_E_OVERFLOW and leave *o unchanged.
HRESULT VarCyFromR8(DOUBLE d, CY* o)
{
    if (!o) return E_INVALIDARG;
    Num n;
    n.kind = Num::Real;
    n.d = d;
    return NumToCy(n, o->int64);
}
HRESULT VarR8FromCy(CY c, DOUBLE* o)
{
    if (!o) return E_INVALIDARG;
    *o = static_cast<double>(c.int64) / 10000.0;
    return S_OK;
}
// Sets no kind, because a new Num is an integer. Whole amounts beyond 922337203685477 overflow.
HRESULT VarCyFromI8(LONG64 i, CY* o)
{
    if (!o) return E_INVALIDARG;
    Num n;
    n.i = i;
    return NumToCy(n, o->int64);
}
// Rounds half to even and does not truncate: 2.5 gives 2, 3.5 gives 4 and -1.5 gives -2. On
// overflow *o is not written.
HRESULT VarI4FromR8(DOUBLE d, LONG* o)
{
    if (!o) return E_INVALIDARG;
    Num n;
    n.kind = Num::Real;
    n.d = d;
    Int128 v;
    const HRESULT hr = NumToInt(n, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), v);
    if (SUCCEEDED(hr)) *o = static_cast<LONG>(v);
    return hr;
}
HRESULT VarI8FromR8(DOUBLE d, LONG64* o)
{
    if (!o) return E_INVALIDARG;
    Num n;
    n.kind = Num::Real;
    n.d = d;
    Int128 v;
    const HRESULT hr = NumToInt(n, std::numeric_limits<LONG64>::min(), std::numeric_limits<LONG64>::max(), v);
    if (SUCCEEDED(hr)) *o = static_cast<LONG64>(v);
    return hr;
}

// A type can be an array element exactly when it has an element size, so ElementSize is the one
// table to extend.
bool dcs::IsSafeArrayElementType(VARTYPE vt)
{
    return dcs::oleaut::ElementSize(vt) != 0;
}

// Size of the plain numeric types; zero means "not one of them", not "empty". ElementSize and
// through it Deref build on this, so a new number type also needs its cases in IsValidVariantType,
// ToNum, NumTo and IsNumericTarget.
std::size_t dcs::NumberSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    // VARIANT_BOOL is a 16-bit value, not a one-byte C++ bool.
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    default:
        return 0;
    }
}
