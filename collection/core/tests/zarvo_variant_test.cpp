// The value type: kinds, VARIANT mapping, comparison, arithmetic and conversions.
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ZarvoVariant.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/oleaut/ComUtil.h"

#include <cmath>
#include <limits>

namespace
{

using dcs_test::CoreTest;

tagZarvoVARIANT Text(const std::string& s)
{
    return tagZarvoVARIANT(s);
}

// Serves word arrays too: both array kinds keep their elements in vecInt, so only nKind tells them
// apart and the caller picks it.
tagZarvoVARIANT LongArray(std::vector<LONG> v, int nKind = ZV_LONG_ARRAY)
{
    tagZarvoVARIANT z;
    z.nKind = nKind;
    z.vecInt = std::move(v);
    return z;
}

// CoreTest supplies Errors(), the list of reported errors. The tests use it to tell an operation
// that reports its failure from one that only marks the value.
class ZarvoVariantTest : public CoreTest
{
};

TEST_F(ZarvoVariantTest, ConstructorsSetKindAndOrigin)
{
    EXPECT_EQ(tagZarvoVARIANT().nKind, ZV_EMPTY);
    EXPECT_EQ(tagZarvoVARIANT().sText, "empty");
    const tagZarvoVARIANT l(LONG(-7));
    EXPECT_EQ(l.nKind, ZV_LONG);
    EXPECT_EQ(l.lVal, -7);
    EXPECT_EQ(l.sText, "long");
    // 2^40 does not fit in 32 bits, so a path through LONG would lose it.
    const tagZarvoVARIANT ll(LONGLONG(1) << 40);
    EXPECT_EQ(ll.nKind, ZV_INT64);
    EXPECT_EQ(ll.sText, "__int64");
    // The second argument picks the kind that the double is stored as. For ZV_INT64 the fraction
    // is cut, so -2.75 becomes -2 and not -3.
    const tagZarvoVARIANT d(-2.75, ZV_INT64);
    EXPECT_EQ(d.nKind, ZV_INT64);
    EXPECT_EQ(d.llVal, -2); // truncated toward zero
    // NaN and 1e300 have no LONGLONG value, and a plain C++ cast of them is undefined. The
    // constructor has to settle both itself: NaN gives 0, and a number too large gives the
    // maximum.
    EXPECT_EQ(tagZarvoVARIANT(std::nan(""), ZV_INT64).llVal, 0);
    EXPECT_EQ(tagZarvoVARIANT(1e300, ZV_INT64).llVal, std::numeric_limits<LONGLONG>::max());
    const tagZarvoVARIANT x(2.5, ZV_DOUBLE_XLS);
    EXPECT_EQ(x.nKind, ZV_DOUBLE_XLS);
    EXPECT_EQ(x.dblVal, 2.5);
    EXPECT_EQ(x.sText, "double");
    const tagZarvoVARIANT t(COleDateTime(2026, 3, 1, 6, 0, 0));
    EXPECT_EQ(t.nKind, ZV_DATE);
    EXPECT_EQ(t.sText, "COleDateTime");
    // A span shares the kind ZV_DATE with a point in time and counts in days: 1 day and 12 hours
    // are 1.5. Only sText tells the two origins apart.
    const tagZarvoVARIANT span(COleDateTimeSpan(1, 12, 0, 0));
    EXPECT_EQ(span.nKind, ZV_DATE);
    EXPECT_DOUBLE_EQ(span.dblVal, 1.5);
    EXPECT_EQ(span.sText, "COleDateTimeSpan");
    // A copy starts from an empty text and takes only what its kind uses.
    EXPECT_EQ(tagZarvoVARIANT(l).sText, "");
    EXPECT_EQ(tagZarvoVARIANT(l).lVal, -7);
}

TEST_F(ZarvoVariantTest, FromVariantTable)
{
    struct Case {
        VARIANT v;
        int kind;
        double number; // long or double, as the kind holds it
    };
    // VariantInit comes before vt and the union member, so each row starts from a defined state.
    // The rows are copied bit by bit and are not cleared, which works because none of them holds a
    // BSTR or an array.
    auto make = [](VARTYPE vt, auto setter) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        setter(v);
        return v;
    };
    // Integer types up to 32 bits end as ZV_LONG. VT_UI4 keeps its bits and not its number, so
    // 0xFFFFFFFE reads as -2, and VARIANT_TRUE arrives as -1. VT_I1, VT_CY and VT_ERROR have no
    // kind of their own here and come out as ZV_EMPTY.
    const Case cases[] = {
        {make(VT_EMPTY, [](VARIANT&) {}), ZV_EMPTY, 0},
        {make(VT_I2, [](VARIANT& v) { v.iVal = -300; }), ZV_LONG, -300},
        {make(VT_I4, [](VARIANT& v) { v.lVal = 123456; }), ZV_LONG, 123456},
        {make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), ZV_LONG, 200},
        {make(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), ZV_LONG, 65535},
        {make(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFEu; }), ZV_LONG, -2},
        {make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), ZV_LONG, -1},
        {make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), ZV_LONG, 0},
        {make(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; }), ZV_DOUBLE, 1.5},
        {make(VT_R8, [](VARIANT& v) { v.dblVal = -0.25; }), ZV_DOUBLE, -0.25},
        {make(VT_DATE, [](VARIANT& v) { v.date = 46000.5; }), ZV_DATE, 46000.5},
        {make(VT_I1, [](VARIANT& v) { v.cVal = 5; }), ZV_EMPTY, 0},
        {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 50000; }), ZV_EMPTY, 0},
        {make(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }), ZV_EMPTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v.vt);
        const tagZarvoVARIANT z(c.v);
        EXPECT_EQ(z.nKind, c.kind);
        // The origin text is set even for the types that end as ZV_EMPTY, so it shows the
        // constructor used and not whether the value was taken over.
        EXPECT_EQ(z.sText, "CComVariant");
        // Rows of kind ZV_EMPTY are checked by kind and origin alone; their number column is not
        // compared.
        if (c.kind == ZV_LONG) {
            EXPECT_EQ(z.lVal, static_cast<LONG>(c.number));
        } else if (c.kind == ZV_DOUBLE || c.kind == ZV_DATE) {
            EXPECT_EQ(z.dblVal, c.number);
        }
    }
    // Text and 64-bit values stand outside the table: a BSTR needs an owner that frees it, and the
    // number column is compared only as LONG or double. The cast to const VARIANT& selects the
    // VARIANT constructor, and the umlaut shows whether the conversion from UTF-16 works.
    _variant_t text(u"Zähler");
    EXPECT_EQ(tagZarvoVARIANT(static_cast<const VARIANT&>(text)).sText, "Zähler");
    _variant_t big(static_cast<long long>(1) << 40);
    const tagZarvoVARIANT i8(static_cast<const VARIANT&>(big));
    EXPECT_EQ(i8.nKind, ZV_INT64);
    EXPECT_EQ(i8.llVal, LONGLONG(1) << 40);
}

TEST_F(ZarvoVariantTest, GetAsVariantByKind)
{
    // One v takes all the results, so each call must also cope with what the call before left in
    // it, for instance the BSTR of "abc".
    _variant_t v;
    tagZarvoVARIANT(LONG(42)).GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 42);
    Text("abc").GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"abc");
    tagZarvoVARIANT(0.5, ZV_DOUBLE_XLS).GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_R8);
    tagZarvoVARIANT(COleDateTime(46000.25)).GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_DATE);
    EXPECT_EQ(v.date, 46000.25);
    tagZarvoVARIANT(LONGLONG(-5)).GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_I8);
    tagZarvoVARIANT().GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // Word arrays keep each element's low 16 bits.
    LongArray({1, 0x12345, -1}, ZV_WORD_ARRAY).GetAsVariant(&v);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_I2);
    // Both bounds start at -1, so a failed SafeArrayGetLBound cannot pass for the expected 0. The
    // upper bound is the last index, hence 2 for three elements.
    LONG ub = -1, lb = -1;
    SafeArrayGetLBound(v.parray, 1, &lb);
    SafeArrayGetUBound(v.parray, 1, &ub);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 2);
    SHORT s = 0;
    // Index 1 is the element 0x12345, the one that does not fit in 16 bits; its low half is
    // 0x2345.
    LONG idx = 1;
    SafeArrayGetElement(v.parray, &idx, &s);
    EXPECT_EQ(s, 0x2345);

    // Arrays of values convert each element.
    tagZarvoVARIANT values;
    values.nKind = ZV_VAR_ARRAY;
    // The third element is itself an array, so the conversion has to work recursively: it must
    // arrive as a VARIANT holding a SAFEARRAY of longs.
    values.vecVar = {tagZarvoVARIANT(LONG(7)), Text("x"), LongArray({3, 4})};
    values.GetAsVariant(&v);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    VARIANT elem;
    VariantInit(&elem);
    idx = 2;
    SafeArrayGetElement(v.parray, &idx, &elem);
    EXPECT_EQ(elem.vt, VT_ARRAY | VT_I4);
    // SafeArrayGetElement hands out a copy that the caller owns. Clearing it frees the inner
    // array, while v keeps its own.
    VariantClear(&elem);

    // An error value gives the error's HRESULT.
    const CAppError error(29, "", "tagZarvoVARIANT::ChangeType");
    tagZarvoVARIANT(static_cast<const CBasicError&>(error)).GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_ERROR);
    EXPECT_EQ(v.scode, error.GetHResult());

    // A kept VARIANT comes back as a copy.
    tagZarvoVARIANT kept;
    // Filled by hand, because the constructor from a VARIANT turns VT_CY into ZV_EMPTY and would
    // lose the amount.
    kept.nKind = ZV_VARIANT;
    kept.vVariant.vt = VT_CY;
    kept.vVariant.cyVal.int64 = 12345;
    kept.GetAsVariant(&v);
    EXPECT_EQ(v.vt, VT_CY);
    EXPECT_EQ(v.cyVal.int64, 12345);
}

TEST_F(ZarvoVariantTest, Equality)
{
    EXPECT_EQ(tagZarvoVARIANT(), tagZarvoVARIANT());
    EXPECT_EQ(tagZarvoVARIANT(LONG(3)), tagZarvoVARIANT(LONG(3)));
    EXPECT_NE(tagZarvoVARIANT(LONG(3)), tagZarvoVARIANT(3.0, ZV_DOUBLE)); // kinds differ
    EXPECT_EQ(Text("Abc"), Text("Abc"));
    EXPECT_NE(Text("Abc"), Text("abc"));
    EXPECT_EQ(tagZarvoVARIANT(2.5, ZV_DOUBLE), tagZarvoVARIANT(2.5, ZV_DOUBLE));
    EXPECT_EQ(tagZarvoVARIANT(LONGLONG(9)), tagZarvoVARIANT(LONGLONG(9)));
    const tagZarvoVARIANT a = LongArray({1, 2});
    EXPECT_NE(a, LongArray({1, 2}));
    // Arrays compare unequal even to themselves, so equality must not take a shortcut for the same
    // object. Code that searches or detects changes with == will see each array as different.
    EXPECT_NE(a, a);
    // Both errors have the same text and function, so only the error number can make them differ.
    const CAppError e29(29, "x", "f");
    const CAppError e30(30, "x", "f");
    EXPECT_EQ(tagZarvoVARIANT(static_cast<const CBasicError&>(e29)),
              tagZarvoVARIANT(static_cast<const CBasicError&>(e29)));
    EXPECT_NE(tagZarvoVARIANT(static_cast<const CBasicError&>(e29)),
              tagZarvoVARIANT(static_cast<const CBasicError&>(e30)));
}

TEST_F(ZarvoVariantTest, AdditionAndSubtraction)
{
    // 0x7FFFFFFF is the largest LONG; one more gives the bit pattern 0x80000000, which is
    // -2147483648.
    tagZarvoVARIANT l(LONG(0x7FFFFFFF));
    l += tagZarvoVARIANT(LONG(1));
    EXPECT_EQ(l.lVal, static_cast<LONG>(0x80000000u)); // wraps at 32 bits
    tagZarvoVARIANT t = Text("ab");
    t += Text("cd");
    EXPECT_EQ(t.sText, "abcd");
    tagZarvoVARIANT ll(LONGLONG(5));
    ll -= tagZarvoVARIANT(LONGLONG(7));
    EXPECT_EQ(ll.llVal, -2);
    // No error so far, so the counts of 1 and 2 below belong to the two additions that are
    // refused.
    EXPECT_TRUE(Errors().empty());

    // A long added to a double reports error 29 and keeps the double.
    tagZarvoVARIANT d(1.5, ZV_DOUBLE);
    d += tagZarvoVARIANT(LONG(2));
    EXPECT_EQ(d.nKind, ZV_DOUBLE);
    EXPECT_EQ(d.dblVal, 1.5);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 29);
    EXPECT_EQ(Errors()[0].strFunction, "tagZarvoVARIANT::operator +=");

    // Arrays do not add either.
    tagZarvoVARIANT arr = LongArray({1});
    arr += LongArray({2});
    EXPECT_EQ(arr.vecInt, std::vector<LONG>{1});
    // The list grows through the test: the refused long is the first entry, the refused array the
    // second.
    EXPECT_EQ(Errors().size(), 2u);

    // An error value turns anything into an error value.
    tagZarvoVARIANT n(LONG(4));
    n += tagZarvoVARIANT(static_cast<const CBasicError&>(CAppError(12, "", "")));
    EXPECT_EQ(n.nKind, ZV_ERROR);

    // Subtraction follows the right operand's kind and never reports.
    tagZarvoVARIANT dd(10.0, ZV_DOUBLE);
    // ZV_DOUBLE and ZV_DOUBLE_XLS mix here, since both keep their number in dblVal: 10.0 - 2.5 =
    // 7.5.
    dd -= tagZarvoVARIANT(2.5, ZV_DOUBLE_XLS);
    EXPECT_EQ(dd.dblVal, 7.5);
    tagZarvoVARIANT unchanged(LONG(3));
    unchanged -= Text("x");
    EXPECT_EQ(unchanged.lVal, 3);
    // Still 2, which also proves that adding the error value and subtracting the text reported
    // nothing.
    EXPECT_EQ(Errors().size(), 2u);
}

TEST_F(ZarvoVariantTest, ChangeTypeConversions)
{
    struct Case {
        const char* name;
        tagZarvoVARIANT from;
        int to;
        bool ok;
        std::string text; // the value as GetAsString gives it afterwards (ok cases)
    };
    // Text is read up to the first character that does not belong to the number, so "  42abc"
    // gives 42 and "abc" gives 0. Numbers out of range are treated in two ways: text and doubles
    // stop at the limit 2147483647, while an int64 keeps its low 32 bits, so 2^32+5 gives 5. Some
    // pairs are refused although the number would fit, such as double to int64 or date to long.
    const Case cases[] = {
        {"long to text", tagZarvoVARIANT(LONG(-12)), ZV_TEXT, true, "-12"},
        {"long to double", tagZarvoVARIANT(LONG(7)), ZV_DOUBLE, true, "7"},
        {"long to int64", tagZarvoVARIANT(LONG(-1)), ZV_INT64, true, "-1"},
        {"long to date", tagZarvoVARIANT(LONG(1)), ZV_DATE, false, ""},
        {"text to long", Text("  42abc"), ZV_LONG, true, "42"},
        {"text without number to long", Text("abc"), ZV_LONG, true, "0"},
        {"text beyond 32 bits to long", Text("99999999999"), ZV_LONG, true, "2147483647"},
        {"text to double", Text("2.50 kg"), ZV_DOUBLE_XLS, true, "2.5"},
        {"text to int64", Text("-9000000000"), ZV_INT64, true, "-9000000000"},
        {"text to word array", Text("1"), ZV_WORD_ARRAY, false, ""},
        {"double to long", tagZarvoVARIANT(-2.9, ZV_DOUBLE), ZV_LONG, true, "-2"},
        {"huge double to long", tagZarvoVARIANT(1e20, ZV_DOUBLE), ZV_LONG, true, "2147483647"},
        {"double to text", tagZarvoVARIANT(3.0, ZV_DOUBLE), ZV_TEXT, true, "3"},
        {"double to int64", tagZarvoVARIANT(3.0, ZV_DOUBLE), ZV_INT64, false, ""},
        {"xls double to double", tagZarvoVARIANT(0.125, ZV_DOUBLE_XLS), ZV_DOUBLE, true, "0.125"},
        {"int64 2^32+5 to long", tagZarvoVARIANT((LONGLONG(1) << 32) + 5), ZV_LONG, true, "5"},
        {"int64 to double", tagZarvoVARIANT(LONGLONG(1) << 40), ZV_DOUBLE, true, "1099511627776"},
        {"int64 to xls double", tagZarvoVARIANT(LONGLONG(1)), ZV_DOUBLE_XLS, false, ""},
        {"date to double", tagZarvoVARIANT(COleDateTime(46000.5)), ZV_DOUBLE, true, "46000.5"},
        {"date to long", tagZarvoVARIANT(COleDateTime(46000.5)), ZV_LONG, false, ""},
        {"long array to text", LongArray({1}), ZV_TEXT, false, ""},
        {"empty to long", tagZarvoVARIANT(), ZV_LONG, true, "0"},
        {"empty to text", tagZarvoVARIANT(), ZV_TEXT, true, ""},
        {"empty to no kind", tagZarvoVARIANT(), 42, false, ""},
        {"same kind", Text("same"), ZV_TEXT, true, "same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagZarvoVARIANT v = c.from;
        // The copy above drops the origin text for kinds that do not use it. It is put back so
        // that the conversion starts from a value as its constructor left it; "empty to text" then
        // shows that the word "empty" does not become content.
        v.sText = c.from.sText;
        const HRESULT hr = v.ChangeType(c.to);
        if (c.ok) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(v.nKind, c.to);
            EXPECT_EQ(v.GetAsString(), c.text);
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(v.nKind, ZV_ERROR);
            // A failed conversion replaces the value by an error written as text into sText.
            // CBasicError can be built again from that text, and the number and function must
            // survive the way there and back.
            const CBasicError rebuilt(v.sText);
            EXPECT_EQ(rebuilt.GetErrorInfo().lErrorNo, 29);
            EXPECT_EQ(rebuilt.GetErrorInfo().strFunction, "tagZarvoVARIANT::ChangeType");
        }
    }
    // A failed conversion is not reported.
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ZarvoVariantTest, EmptyValueTakesAnyKindAsZero)
{
    // The loop tries each integer between the two ends, so it relies on the kinds being numbered
    // without gaps. A number that is no kind would fail, as 42 does in the conversion table.
    for (int kind = ZV_EMPTY; kind <= ZV_VARIANT; ++kind) {
        tagZarvoVARIANT v;
        ASSERT_EQ(v.ChangeType(kind), S_OK);
        EXPECT_EQ(v.nKind, kind);
        EXPECT_EQ(v.llVal, 0);
        // Any real change of kind must drop the text "empty". Only the step from ZV_EMPTY to
        // itself may leave it.
        EXPECT_TRUE(v.sText.empty() || kind == ZV_EMPTY);
        EXPECT_TRUE(v.vecInt.empty());
    }
}

TEST_F(ZarvoVariantTest, TextToDateParsesDateAndTime)
{
    // ChangeType gets no format argument, so the date format reaches it through this object. It
    // must be set before the first conversion and live until the last.
    CIni ini;
    ini.m_strDateFormat = "DD.MM.YYYY";
    tagZarvoVARIANT v = Text("24.12.2026 18:30:15");
    ASSERT_EQ(v.ChangeType(ZV_DATE), S_OK);
    EXPECT_TRUE(v.sText.empty());
    const COleDateTime t(v.dblVal);
    EXPECT_EQ(t.GetYear(), 2026);
    EXPECT_EQ(t.GetMonth(), 12);
    EXPECT_EQ(t.GetDay(), 24);
    EXPECT_EQ(t.GetHour(), 18);
    // The time is a fraction of a day in a double: 18:30:15 is 66615 of 86400 seconds, about
    // 0.771007. The check on the seconds shows that rounding does not lose one.
    EXPECT_EQ(t.GetSecond(), 15);

    // And back to text: date and time without a shift control.
    ASSERT_EQ(v.ChangeType(ZV_TEXT), S_OK);
    EXPECT_EQ(v.sText, "24.12.2026 18:30:15");
    // Conversion clears the field of the old kind, unlike assignment, which leaves unused fields
    // alone.
    EXPECT_EQ(v.dblVal, 0.0);
}

TEST_F(ZarvoVariantTest, AssignmentCopiesOnlyWhatTheKindUses)
{
    tagZarvoVARIANT target = Text("old text");
    // Planted by hand in a text value, to see whether assigning a long touches a field that
    // neither kind uses.
    target.vecInt = {9};
    target = tagZarvoVARIANT(LONG(5));
    EXPECT_EQ(target.nKind, ZV_LONG);
    EXPECT_EQ(target.lVal, 5);
    // Old content stays behind after an assignment, so a field says something only if nKind uses
    // it. Clear() is the way to get rid of the rest.
    EXPECT_EQ(target.sText, "old text");
    EXPECT_EQ(target.vecInt, std::vector<LONG>{9});
    target.Clear();
    EXPECT_EQ(target.nKind, ZV_EMPTY);
    EXPECT_TRUE(target.sText.empty());
    EXPECT_TRUE(target.vecInt.empty());
}

TEST_F(ZarvoVariantTest, GetAsStringTexts)
{
    EXPECT_EQ(LongArray({1}, ZV_WORD_ARRAY).GetAsString(), "Array of 'word' values");
    EXPECT_EQ(LongArray({1}).GetAsString(), "Array of 'long' values");
    tagZarvoVARIANT values;
    values.nKind = ZV_VAR_ARRAY;
    EXPECT_EQ(values.GetAsString(), "Array of 'variant' values");
    EXPECT_EQ(tagZarvoVARIANT(LONGLONG(-1234567890123LL)).GetAsString(), "-1234567890123");
    EXPECT_EQ(tagZarvoVARIANT().GetAsString(), "");
    tagZarvoVARIANT kept;
    kept.nKind = ZV_VARIANT;
    // A kept VARIANT has no text form, so GetAsString returns the text of an error 29 in place of
    // a value. Callers cannot tell this from the string's type alone.
    const CBasicError rebuilt(kept.GetAsString());
    EXPECT_EQ(rebuilt.GetErrorInfo().lErrorNo, 29);
    EXPECT_EQ(kept.nKind, ZV_VARIANT); // the record itself is unchanged
}

TEST(DoubleToText, TrailingZerosAndPoint)
{
    EXPECT_EQ(DoubleToText(2.5), "2.5");
    EXPECT_EQ(DoubleToText(3.0), "3");
    // Twelve decimals are kept: 1e-12 still shows its last digit, while 1e-13 in the next line
    // rounds to zero and loses its point too.
    EXPECT_EQ(DoubleToText(-0.000000000001), "-0.000000000001");
    EXPECT_EQ(DoubleToText(0.0000000000001), "0");
    // Only zeros behind the decimal point may be cut; otherwise 100 would shrink to 1.
    EXPECT_EQ(DoubleToText(100.0), "100");
    // Large numbers keep all their digits.
    EXPECT_EQ(std::stod(DoubleToText(1e60)), 1e60);
    // The text is read back and compared as a number, because 18 digits are more than a double
    // holds exactly and the literal itself is already rounded.
    EXPECT_EQ(std::stod(DoubleToText(-123456789012345678.0)), -123456789012345678.0);
}

} // namespace
