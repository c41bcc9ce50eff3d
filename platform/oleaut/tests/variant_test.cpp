/*
 * Checks variant conversion, copying and clearing, BSTR handling and locale lookups through the
 * Windows-style API. Conversion cases sit in tables whose inputs come from Text, Num and Var::I4,
 * each giving a Var that releases its value when it goes out of scope. Change runs one conversion
 * and prints the result as text, so a single table can compare results of different types.
 * Conversions without an explicit locale use the user locale, which is shared by the whole
 * process, so a test that changes it has to set it back to 1033.
 */
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/Locale.h"
#include "platform/oleaut/OleAuto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

// A VARIANT that frees itself, for building test inputs.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    static Var I4(LONG x)
    {
        Var r;
        r.v.vt = VT_I4;
        r.v.lVal = x;
        return r;
    }
    // Takes over the string or array pointer and leaves the source empty, so one destructor frees
    // it. Copying is deleted for the same reason: two owners of one BSTR would free it twice.
    Var(Var&& o) noexcept : v(o.v) { o.v.vt = VT_EMPTY; }
};

Var Text(const char16_t* s)
{
    Var r;
    r.v.vt = VT_BSTR;
    r.v.bstrVal = SysAllocString(s);
    return r;
}

std::u16string Str(const VARIANT& v)
{
    return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

// Lets the tables write every numeric input as a double. The casts cut off fractions and need a
// value that fits the target type; a type not listed fails the test through ADD_FAILURE.
Var Num(VARTYPE vt, double d)
{
    Var r;
    r.v.vt = vt;
    switch (vt) {
    case VT_UI1:
        r.v.bVal = static_cast<BYTE>(d);
        break;
    case VT_I2:
        r.v.iVal = static_cast<SHORT>(d);
        break;
    case VT_I4:
        r.v.lVal = static_cast<LONG>(d);
        break;
    case VT_R4:
        r.v.fltVal = static_cast<float>(d);
        break;
    case VT_R8:
    case VT_DATE:
        r.v.dblVal = d;
        break;
    case VT_BOOL:
        r.v.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_CY:
        // Currency is an integer count of ten-thousandths, so 2.5 is stored as 25000.
        r.v.cyVal.int64 = static_cast<LONGLONG>(d * 10000);
        break;
    case VT_I8:
        r.v.llVal = static_cast<LONGLONG>(d);
        break;
    default:
        ADD_FAILURE() << "unsupported test type";
        break;
    }
    return r;
}

// Converts and returns the result as text (via VT_BSTR in 1033) for easy comparison.
struct Outcome {
    HRESULT hr;
    std::u16string text;
};

// Converts twice: first to the wanted type in the given locale, then to text in 1033 with booleans
// as words. The second step keeps expected texts independent of the locale under test. A result
// that is already text passes unchanged, so 2.5 converted to text in 1031 is still "2,5". After a
// failure the text stays empty.
Outcome Change(const VARIANT& src, VARTYPE to, LCID lcid = 1033, USHORT flags = 0)
{
    VARIANT dst;
    VariantInit(&dst);
    Outcome o{VariantChangeTypeEx(&dst, &src, lcid, flags, to), u""};
    if (SUCCEEDED(o.hr)) {
        EXPECT_EQ(dst.vt, to);
        VARIANT t;
        VariantInit(&t);
        EXPECT_EQ(VariantChangeTypeEx(&t, &dst, 1033, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
        o.text = Str(t);
        VariantClear(&t);
    }
    VariantClear(&dst);
    return o;
}

TEST(VariantChangeType, TableOfConversions)
{
    struct Case {
        Var src;
        VARTYPE to;
        LCID lcid;
        HRESULT hr;
        std::u16string text; // of the result, printed in 1033 (a text result as it is)
    };
    // Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, while 2.5000001 is past the
    // tie and gives 3. Currency does the same at the fourth decimal: 1.23455 is 12345.5 units and
    // becomes 12346. "&HFFFFFFFF" is taken as a 32-bit pattern, hence -1. Day 0 is 30 December
    // 1899, so 1.5 is noon on the 31st.
    Case cases[] = {
        {Num(VT_UI1, 200), VT_I4, 1033, S_OK, u"200"},
        {Num(VT_BOOL, 1), VT_I4, 1033, S_OK, u"-1"},
        {Text(u"12"), VT_I4, 1033, S_OK, u"12"},
        {Text(u"x"), VT_I4, 1033, DISP_E_TYPEMISMATCH, u""},
        {Var::I4(300), VT_UI1, 1033, DISP_E_OVERFLOW, u""},
        {Var::I4(-1), VT_UI1, 1033, DISP_E_OVERFLOW, u""},
        {Var::I4(255), VT_UI1, 1033, S_OK, u"255"},
        {Num(VT_R8, 2.5), VT_BSTR, 1033, S_OK, u"2.5"},
        {Num(VT_R8, 2.5), VT_BSTR, 1031, S_OK, u"2,5"},
        // Banker's rounding of doubles and of decimal texts.
        {Num(VT_R8, 2.5), VT_I4, 1033, S_OK, u"2"},
        {Num(VT_R8, 3.5), VT_I4, 1033, S_OK, u"4"},
        {Num(VT_R8, -2.5), VT_I4, 1033, S_OK, u"-2"},
        {Num(VT_R8, 2.5000001), VT_I4, 1033, S_OK, u"3"},
        {Text(u"2.5"), VT_I2, 1033, S_OK, u"2"},
        {Text(u"0.5"), VT_I2, 1033, S_OK, u"0"},
        {Text(u"1.5"), VT_I2, 1033, S_OK, u"2"},
        {Num(VT_CY, 2.5), VT_I4, 1033, S_OK, u"2"},
        {Num(VT_CY, 3.5), VT_I4, 1033, S_OK, u"4"},
        // Locale forms: decimal and thousands separators.
        {Text(u"2,5"), VT_R8, 1031, S_OK, u"2.5"},
        {Text(u"1.234,5"), VT_R8, 1031, S_OK, u"1234.5"},
        {Text(u"1,234.5"), VT_R8, 1033, S_OK, u"1234.5"},
        {Text(u"  -12  "), VT_I4, 1033, S_OK, u"-12"},
        {Text(u"(12)"), VT_I4, 1033, S_OK, u"-12"},
        {Text(u"12-"), VT_I4, 1033, S_OK, u"-12"},
        {Text(u"1e3"), VT_I4, 1033, S_OK, u"1000"},
        {Text(u"&HFF"), VT_I4, 1033, S_OK, u"255"},
        {Text(u"&HFFFFFFFF"), VT_I4, 1033, S_OK, u"-1"},
        {Text(u""), VT_I4, 1033, DISP_E_TYPEMISMATCH, u""},
        {Text(u"1 2"), VT_I4, 1033, DISP_E_TYPEMISMATCH, u""},
        {Text(u"2147483648"), VT_I4, 1033, DISP_E_OVERFLOW, u""},
        {Text(u"-2147483648"), VT_I4, 1033, S_OK, u"-2147483648"},
        {Text(u"9223372036854775807"), VT_I8, 1033, S_OK, u"9223372036854775807"},
        {Text(u"1e400"), VT_R8, 1033, DISP_E_OVERFLOW, u""},
        {Text(u"1e39"), VT_R4, 1033, DISP_E_OVERFLOW, u""},
        // Booleans.
        {Text(u"True"), VT_BOOL, 1033, S_OK, u"True"},
        {Text(u"false"), VT_BOOL, 1031, S_OK, u"False"},
        {Text(u"0"), VT_BOOL, 1033, S_OK, u"False"},
        {Text(u"-3"), VT_BOOL, 1033, S_OK, u"True"},
        {Text(u"yes"), VT_BOOL, 1033, DISP_E_TYPEMISMATCH, u""},
        // Currency: four decimals, half to even.
        {Text(u"1.23455"), VT_CY, 1033, S_OK, u"1.2346"},
        {Text(u"1.23445"), VT_CY, 1033, S_OK, u"1.2344"},
        {Num(VT_R8, 1e15), VT_CY, 1033, DISP_E_OVERFLOW, u""},
        // Dates: numbers are days; the range is 100..9999.
        {Num(VT_R8, 3e6), VT_DATE, 1033, DISP_E_OVERFLOW, u""},
        {Num(VT_R8, 1.5), VT_DATE, 1033, S_OK, u"12/31/1899 12:00:00 PM"},
        // Empty and null.
        {Var(), VT_I4, 1033, S_OK, u"0"},
        {Var(), VT_BSTR, 1033, S_OK, u""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vt " << c.src.v.vt << " -> " << c.to << " lcid " << c.lcid);
        const Outcome o = Change(c.src.v, c.to, c.lcid);
        EXPECT_EQ(o.hr, c.hr);
        if (SUCCEEDED(c.hr)) {
            // Narrowed so that a failure prints readable text. The expected texts in the table are
            // plain ASCII, so they lose nothing.
            EXPECT_EQ(std::string(o.text.begin(), o.text.end()), std::string(c.text.begin(), c.text.end()));
        }
    }
}

TEST(VariantChangeType, NumbersAsTextFollowTheLocale)
{
    struct Case {
        Var src;
        LCID lcid;
        USHORT flags;
        std::u16string text;
    };
    // Covers where plain digits give way to an exponent, and that a float prints as 0.1 without
    // the extra digits of its double value. The last input cannot be held exactly by a double: it
    // is already -9007199254740992 before Num sees it, and the text must show that number in full.
    Case cases[] = {
        {Num(VT_R8, 2.5), 1033, 0, u"2.5"},
        {Num(VT_R8, 2.5), 1031, 0, u"2,5"},
        {Num(VT_R8, -0.125), 1036, 0, u"-0,125"},
        {Num(VT_R8, 1e20), 1033, 0, u"1E+20"},
        {Num(VT_R8, 1.5e-5), 1033, 0, u"1.5E-05"},
        {Num(VT_R8, 0.1), 1033, 0, u"0.1"},
        {Num(VT_R8, 123456789012345.0), 1033, 0, u"123456789012345"},
        {Num(VT_R4, 0.1), 1033, 0, u"0.1"},
        {Num(VT_CY, 12.5), 1031, 0, u"12,5"},
        {Num(VT_CY, -3), 1033, 0, u"-3"},
        {Num(VT_BOOL, 1), 1033, 0, u"-1"},
        {Num(VT_BOOL, 0), 1033, 0, u"0"},
        {Num(VT_BOOL, 1), 1033, VARIANT_ALPHABOOL, u"True"},
        {Num(VT_BOOL, 0), 1031, VARIANT_ALPHABOOL, u"False"},
        {Num(VT_BOOL, 1), 1031, VARIANT_LOCALBOOL, u"Wahr"},
        {Num(VT_I8, -9007199254740993.0), 1033, 0, u"-9007199254740992"},
    };
    for (Case& c : cases) {
        VARIANT dst;
        VariantInit(&dst);
        ASSERT_EQ(VariantChangeTypeEx(&dst, &c.src.v, c.lcid, c.flags, VT_BSTR), S_OK);
        EXPECT_EQ(Str(dst), c.text) << "vt " << c.src.v.vt << " lcid " << c.lcid;
        VariantClear(&dst);
    }
}

TEST(VariantChangeType, UsesTheUserLocaleSetting)
{
    Var d = Num(VT_R8, 2.5);
    VARIANT dst;
    VariantInit(&dst);
    ASSERT_TRUE(dcs::SetUserLcid(1031));
    EXPECT_EQ(VariantChangeType(&dst, &d.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(dst), u"2,5");
    // Restores the default for the tests that follow; the locale test below expects 1033 as the
    // user locale.
    ASSERT_TRUE(dcs::SetUserLcid(1033));
    EXPECT_EQ(VariantChangeType(&dst, &d.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(dst), u"2.5");
    VariantClear(&dst);
    // An unknown locale is refused and the earlier setting stays in force.
    EXPECT_FALSE(dcs::SetUserLcid(0x9999));
    EXPECT_EQ(GetUserDefaultLCID(), 1033u);
}

TEST(VariantChangeType, InPlaceReferencesAndFailuresLeaveTheDestination)
{
    // In place: the string is replaced by its number.
    Var v = Text(u"42");
    // Source and destination are the same variant, so the text has to be read before the result
    // replaces it and the string is freed.
    ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.v.vt, VT_I4);
    EXPECT_EQ(v.v.lVal, 42);

    // A failed conversion leaves the destination as it was.
    Var bad = Text(u"abc");
    Var dst = Text(u"keep");
    EXPECT_EQ(VariantChangeType(&dst.v, &bad.v, 0, VT_R8), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Str(dst.v), u"keep");

    // A reference is followed.
    LONG target = 7;
    VARIANT ref;
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(out), u"7");
    VariantClear(&out);

    // Unknown types and impossible targets.
    VARIANT odd;
    // No automation type has the number 15, so the source is refused whatever the target is.
    odd.vt = 15;
    EXPECT_EQ(VariantChangeType(&out, &odd, 0, VT_I4), DISP_E_BADVARTYPE);
    // A conversion produces a value of its own and has nothing a reference could point at, so
    // VT_BYREF is refused as a target.
    EXPECT_EQ(VariantChangeType(&out, &v.v, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
    VARIANT null;
    null.vt = VT_NULL;
    // Null does not convert to a number, unlike an empty variant, which the table above turns into
    // 0.
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(nullptr, &null, 0, VT_I4), E_INVALIDARG);
}

TEST(Variant, CopyClearAndCopyInd)
{
    Var s = Text(u"abc");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &s.v), S_OK);
    // Different pointers show that the string was duplicated, so each variant can be cleared on
    // its own.
    EXPECT_NE(copy.bstrVal, s.v.bstrVal);
    EXPECT_EQ(Str(copy), u"abc");

    // A reference is copied as a reference by VariantCopy, resolved by VariantCopyInd.
    VARIANT ref;
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &s.v.bstrVal;
    ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
    EXPECT_EQ(copy.vt, VT_BYREF | VT_BSTR);
    // The destination holds a reference at this point. Replacing it must not free the string it
    // points at, which still belongs to s.
    ASSERT_EQ(VariantCopyInd(&copy, &ref), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, s.v.bstrVal);
    EXPECT_EQ(Str(copy), u"abc");
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    // A variant holding a locked array cannot be cleared.
    VARIANT arr;
    arr.vt = VT_ARRAY | VT_I4;
    arr.parray = SafeArrayCreateVector(VT_I4, 0, 3);
    SafeArrayLock(arr.parray);
    EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
    // The refused clear leaves the array alive, so it has to be unlocked and cleared again or it
    // would leak.
    SafeArrayUnlock(arr.parray);
    EXPECT_EQ(VariantClear(&arr), S_OK);
    VARIANT bad;
    bad.vt = 0x7FF;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(Bstr, LengthsNullAndEmpty)
{
    BSTR empty = SysAllocString(u"");
    // An empty string is a real allocation of length 0, whereas a null input gives a null BSTR.
    // The length functions treat both as 0.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);

    const char16_t withZero[] = {u'a', 0, u'b'};
    // The explicit length carries the zero character in the middle: 3 characters, 6 bytes, and a
    // terminator at index 3 that is not counted.
    BSTR z = SysAllocStringLen(withZero, 3);
    EXPECT_EQ(SysStringLen(z), 3u);
    EXPECT_EQ(SysStringByteLen(z), 6u);
    EXPECT_EQ(z[3], 0);

    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    // The stored length is in bytes, so 3 bytes count as one whole 2-byte character and the odd
    // byte is dropped from the character count.
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), "abc");

    // Reallocation from a part of itself.
    BSTR s = SysAllocString(u"hello world");
    // The source points into the string being replaced, so the old buffer may be released only
    // after its text has been copied.
    ASSERT_TRUE(SysReAllocString(&s, s + 6));
    EXPECT_EQ(std::u16string(s), u"world");

    EXPECT_EQ(VarBstrCmp(nullptr, empty, 1033, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(s, z, 1033, 0), VARCMP_GT);
    BSTR upper = SysAllocString(u"WORLD");
    EXPECT_EQ(VarBstrCmp(s, upper, 1033, NORM_IGNORECASE), VARCMP_EQ);
    for (BSTR b : {empty, z, bytes, s, upper})
        SysFreeString(b);
}

TEST(Locale, InfoWithWindowsBufferRules)
{
    // The result counts the terminator, so a one-character separator gives 2. A buffer size of 0
    // asks for the needed size and writes nothing.
    EXPECT_EQ(GetLocaleInfoW(1031, LOCALE_SDECIMAL, nullptr, 0), 2);
    char16_t buf[16];
    ASSERT_EQ(GetLocaleInfoW(1031, LOCALE_SDECIMAL, buf, 16), 2);
    EXPECT_EQ(std::u16string(buf), u",");
    char narrow[16];
    ASSERT_GT(GetLocaleInfoA(1033, LOCALE_SSHORTDATE, narrow, 16), 0);
    EXPECT_STREQ(narrow, "M/d/yyyy");
    // "M/d/yyyy" needs 9 characters with its terminator, so a buffer of 3 gives 0 and an error
    // code instead of a shortened text.
    EXPECT_EQ(GetLocaleInfoA(1033, LOCALE_SSHORTDATE, narrow, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLocaleInfoA(0x9999, LOCALE_SDECIMAL, narrow, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dcs::AnsiCodePageOfLcid(1049), 1251u);
    EXPECT_EQ(dcs::ResolveLcid(LOCALE_USER_DEFAULT), 1033u);
    EXPECT_EQ(dcs::ResolveLcid(0x0C07), 3079u); // German (Austria)
    // The low ten bits hold the language, 0x07 for German. 0x1407 has no entry of its own and
    // falls back to 0x0407, which is 1031, while 0x0C07 is known and stays 3079.
    EXPECT_EQ(dcs::ResolveLcid(0x1407), 1031u); // German (Liechtenstein): its language's main locale
}

} // namespace
