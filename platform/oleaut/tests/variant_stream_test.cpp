/*
 * Checks the variant blob writer and reader against bytes spelled out by hand, by round trips, and
 * with values and blobs that must be refused. A blob is a 4-byte total length, a 4-byte version, a
 * 2-byte type word and then the value, with elements of a variant array carrying type words of
 * their own. Most tests build a VARIANT, pass it through Blob, read the bytes back and compare
 * either fields or a second blob. The later tests repeat this with the options from CallSet, which
 * admit more types than the defaults. Each test owns the variants it fills, so strings and arrays
 * are released with VariantClear, while references stay with the variable they point at.
 */
#include "platform/oleaut/VariantStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Bytes = std::vector<BYTE>;

// Writes with the default options. A failed write is reported here without stopping the caller,
// which then compares whatever the vector holds.
Bytes Blob(const VARIANT& v)
{
    Bytes b;
    EXPECT_EQ(dcs::WriteVariantToBlob(&v, b), S_OK);
    return b;
}

// Takes the length from the string itself, not from a terminator, so a zero character inside the
// text would survive the comparison.
std::u16string Str(const VARIANT& v)
{
    return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

// A variant array [I4 5, BOOL true], lower bound 0.
VARIANT SmallVariantArray()
{
    // The caller owns the returned array and must clear it. SafeArrayPutElement copies the
    // element, so one local can serve for both values.
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT e;
    e.vt = VT_I4;
    e.lVal = 5;
    LONG i = 0;
    SafeArrayPutElement(v.parray, &i, &e);
    e.vt = VT_BOOL;
    e.boolVal = VARIANT_TRUE;
    i = 1;
    SafeArrayPutElement(v.parray, &i, &e);
    return v;
}

// Pins the exact byte layout, so a change that writer and reader make together still fails here.
// For the text "ab" the length is 8 header bytes + 2 for the type + 4 for the byte count + 4 of
// text = 18. The count is in bytes, not characters, and no terminator is written.
TEST(VariantStream, GoldenBlobs)
{
    VARIANT empty;
    VariantInit(&empty);
    EXPECT_EQ(Blob(empty), (Bytes{0x0A, 0, 0, 0, 0x01, 0, 0, 0, 0, 0}));

    VARIANT ab;
    ab.vt = VT_BSTR;
    ab.bstrVal = SysAllocString(u"ab");
    EXPECT_EQ(Blob(ab), (Bytes{18, 0, 0, 0, 1, 0, 0, 0, 8, 0, 4, 0, 0, 0, 0x61, 0, 0x62, 0}));
    VariantClear(&ab);

    VARIANT arr = SmallVariantArray();
    // The array adds a 2-byte dimension count and then 8 bytes per dimension, lower bound first.
    // The elements follow, each with its own type word: 3,0 then the four bytes of 5, and 0x0B,0
    // then 0xFFFF. Together 8 + 2 + 2 + 8 + 6 + 4 = 30, which is 0x1E.
    EXPECT_EQ(Blob(arr), (Bytes{0x1E, 0, 0, 0, 1, 0, 0, 0, 0x0C, 0x20, 1, 0,    0, 0,    0,
                                0,    2, 0, 0, 0, 3, 0, 5, 0,    0,    0, 0x0B, 0, 0xFF, 0xFF}));
    VariantClear(&arr);

    // Scalars: widths, little-endian, currency low half first.
    VARIANT cy;
    cy.vt = VT_CY;
    cy.cyVal.int64 = 0x0102030405060708LL;
    EXPECT_EQ(Blob(cy), (Bytes{18, 0, 0, 0, 1, 0, 0, 0, 6, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    VARIANT b;
    b.vt = VT_BOOL;
    b.boolVal = 5; // a scalar boolean travels as held
    EXPECT_EQ(Blob(b), (Bytes{12, 0, 0, 0, 1, 0, 0, 0, 11, 0, 5, 0}));
    VARIANT u;
    u.vt = VT_UI1;
    u.bVal = 0xAB;
    EXPECT_EQ(Blob(u), (Bytes{11, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0xAB}));
}

TEST(VariantStream, TwoDimensionalArrayElementOrderAndBounds)
{
    // Dimension 1: 2 elements from 0; dimension 2: 3 elements from 1.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    VARIANT v;
    v.vt = VT_ARRAY | VT_I2;
    v.parray = SafeArrayCreate(VT_I2, 2, bounds);
    for (LONG r = 0; r < 2; ++r)
        for (LONG c = 1; c <= 3; ++c) {
            LONG idx[2] = {r, c};
            // The value encodes its own position, so a swapped index order shows up in the bytes:
            // row 1, column 2 holds 12.
            SHORT value = static_cast<SHORT>(r * 10 + c);
            SafeArrayPutElement(v.parray, idx, &value);
        }
    const Bytes blob = Blob(v);
    // Bounds are written from the last dimension to the first, while elements run with the last
    // index changing fastest. Elements of a plain typed array have no type word, so the size is 12
    // + 2 * 8 + 6 * 2 = 40.
    const Bytes expect = {40, 0, 0, 0, 1, 0, 0,  0, 0x02, 0x20, 2,  0,  // I2 array, 2 dims
                          1,  0, 0, 0, 3, 0, 0,  0,                     // last dimension: from 1, 3 elements
                          0,  0, 0, 0, 2, 0, 0,  0,                     // first dimension: from 0, 2 elements
                          1,  0, 2, 0, 3, 0, 11, 0, 12,   0,    13, 0}; // (0,1) (0,2) (0,3) (1,1) (1,2) (1,3)
    EXPECT_EQ(blob, expect);

    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(dcs::ReadVariantFromBlob(blob, &back), S_OK);
    ASSERT_EQ(back.vt, VT_ARRAY | VT_I2);
    LONG lb, ub;
    // Dimensions are numbered from 1 here, so 2 means the column dimension. Its upper bound is
    // lower + count - 1, that is 1 + 3 - 1 = 3.
    SafeArrayGetLBound(back.parray, 2, &lb);
    SafeArrayGetUBound(back.parray, 2, &ub);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 3);
    SafeArrayGetUBound(back.parray, 1, &ub);
    EXPECT_EQ(ub, 1);
    LONG idx[2] = {1, 2};
    SHORT got = 0;
    ASSERT_EQ(SafeArrayGetElement(back.parray, idx, &got), S_OK);
    EXPECT_EQ(got, 12);
    VariantClear(&back);
    VariantClear(&v);
}

TEST(VariantStream, NestedVariantArraysRoundTrip)
{
    // A 2-D variant array with non-zero lower bounds, holding strings, numbers and a nested array.
    SAFEARRAYBOUND bounds[2] = {{2, 5}, {2, -3}};
    VARIANT outer;
    outer.vt = VT_ARRAY | VT_VARIANT;
    outer.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
    VARIANT e;
    e.vt = VT_BSTR;
    e.bstrVal = SysAllocString(u"caf\u00E9");
    LONG i00[2] = {5, -3};
    SafeArrayPutElement(outer.parray, i00, &e);
    // The array holds its own copy of the string, so the local one has to be freed before the
    // variant is reused for a number.
    VariantClear(&e);
    e.vt = VT_R8;
    e.dblVal = -2.25;
    LONG i01[2] = {5, -2};
    SafeArrayPutElement(outer.parray, i01, &e);
    VARIANT inner = SmallVariantArray();
    LONG i10[2] = {6, -3};
    SafeArrayPutElement(outer.parray, i10, &inner);
    VariantClear(&inner);
    e.vt = VT_BSTR;
    e.bstrVal = nullptr; // a null string reads back as an empty one
    LONG i11[2] = {6, -2};
    SafeArrayPutElement(outer.parray, i11, &e);

    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(dcs::ReadVariantFromBlob(Blob(outer), &back), S_OK);
    // Writing the result again compares bounds, types and values at every nesting level in one
    // step. It also shows that a null and an empty string produce the same bytes, since the
    // element at i11 has changed from one to the other.
    EXPECT_EQ(Blob(back), Blob(outer));
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(back.parray, i00, &got), S_OK);
    EXPECT_EQ(Str(got), u"caf\u00E9");
    VariantClear(&got);
    ASSERT_EQ(SafeArrayGetElement(back.parray, i11, &got), S_OK);
    ASSERT_EQ(got.vt, VT_BSTR);
    EXPECT_NE(got.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(got.bstrVal), 0u);
    VariantClear(&got);
    ASSERT_EQ(SafeArrayGetElement(back.parray, i10, &got), S_OK);
    ASSERT_EQ(got.vt, VT_ARRAY | VT_VARIANT);
    // Index 1 of the inner array is the boolean that SmallVariantArray stored there.
    LONG one = 1;
    VARIANT flag;
    ASSERT_EQ(SafeArrayGetElement(got.parray, &one, &flag), S_OK);
    EXPECT_EQ(flag.vt, VT_BOOL);
    EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
    VariantClear(&got);
    VariantClear(&back);
    VariantClear(&outer);
}

TEST(VariantStream, ReferencesEmptyDimensionsAndCurrencyArrays)
{
    // A reference is written as the referenced value.
    LONG target = 77;
    VARIANT ref;
    ref.vt = VT_BYREF | VT_I4;
    // The variant only borrows the address of target, so it needs no clearing, but target must
    // outlive the write.
    ref.plVal = &target;
    VARIANT plain;
    plain.vt = VT_I4;
    plain.lVal = 77;
    EXPECT_EQ(Blob(ref), Blob(plain));

    // A dimension of zero elements: header only, shape kept.
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {0, 0}};
    VARIANT none;
    none.vt = VT_ARRAY | VT_BSTR;
    none.parray = SafeArrayCreate(VT_BSTR, 2, bounds);
    const Bytes blob = Blob(none);
    // Length, version, type word and dimension count take 4 + 4 + 2 + 2 bytes, and the two bounds
    // 8 each, so 28 in total. With 3 * 0 elements nothing follows the bounds.
    EXPECT_EQ(blob.size(), 4u + 4 + 2 + 2 + 16);
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(dcs::ReadVariantFromBlob(blob, &back), S_OK);
    EXPECT_EQ(back.vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(SafeArrayGetDim(back.parray), 2u);
    LONG ub = 0;
    SafeArrayGetUBound(back.parray, 1, &ub);
    EXPECT_EQ(ub, 2);
    VariantClear(&back);
    VariantClear(&none);

    // Currency and boolean arrays: 8 bytes per value; booleans normalised.
    VARIANT cys;
    cys.vt = VT_ARRAY | VT_CY;
    cys.parray = SafeArrayCreateVector(VT_CY, 0, 2);
    CY c{-123456789012LL};
    LONG i = 1;
    SafeArrayPutElement(cys.parray, &i, &c);
    // The variable back was cleared above and is empty again, so it can take the next result.
    // Element 0 was never set; the check is on element 1, whose negative value needs both 32-bit
    // halves in the right order.
    ASSERT_EQ(dcs::ReadVariantFromBlob(Blob(cys), &back), S_OK);
    CY got{};
    SafeArrayGetElement(back.parray, &i, &got);
    EXPECT_EQ(got.int64, c.int64);
    VariantClear(&back);
    VariantClear(&cys);

    VARIANT bools;
    bools.vt = VT_ARRAY | VT_BOOL;
    bools.parray = SafeArrayCreateVector(VT_BOOL, 0, 1);
    // Any nonzero boolean in an array is written as 0xFFFF, so 3 does not survive. A scalar
    // boolean keeps its bits, as the value 5 does in GoldenBlobs.
    VARIANT_BOOL odd = 3;
    i = 0;
    SafeArrayPutElement(bools.parray, &i, &odd);
    const Bytes bb = Blob(bools);
    EXPECT_EQ(bb[bb.size() - 2], 0xFF);
    EXPECT_EQ(bb[bb.size() - 1], 0xFF);
    VariantClear(&bools);
}

TEST(VariantStream, ArrayReferenceInsideAVariantArray)
{
    // An element holding a reference to an array is written as that array, its type word
    // keeping VT_BYREF; the reader gives a plain array. A reference to a scalar is refused.
    SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 1);
    LONG zero = 0, nine = 9;
    SafeArrayPutElement(ints, &zero, &nine);
    VARIANT outer;
    outer.vt = VT_ARRAY | VT_VARIANT;
    outer.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT* cell = nullptr;
    // Gives a pointer into the outer array's own storage, so each later change through cell alters
    // the element in place without another put.
    SafeArrayPtrOfIndex(outer.parray, &zero, reinterpret_cast<void**>(&cell));
    cell->vt = VT_BYREF | VT_ARRAY | VT_I4;
    cell->pparray = &ints;
    Bytes blob;
    ASSERT_EQ(dcs::WriteVariantToBlob(&outer, blob), S_OK);
    // The element's type word starts at offset 8 + 2 + 2 + 8 = 20, after the header, the outer
    // type, the dimension count and one bound. It is 0x6003: VT_BYREF 0x4000, VT_ARRAY 0x2000 and
    // VT_I4 3, low byte first.
    EXPECT_EQ(blob[20], 0x03);
    EXPECT_EQ(blob[21], 0x60);
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(dcs::ReadVariantFromBlob(blob, &back), S_OK);
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(back.parray, &zero, &got), S_OK);
    EXPECT_EQ(got.vt, VT_ARRAY | VT_I4);
    LONG value = 0;
    SafeArrayGetElement(got.parray, &zero, &value);
    EXPECT_EQ(value, 9);
    VariantClear(&got);
    VariantClear(&back);

    cell->vt = VT_BYREF | VT_I4;
    cell->plVal = &nine;
    EXPECT_EQ(dcs::WriteVariantToBlob(&outer, blob), DISP_E_BADVARTYPE);
    // The element referred to data owned by the test, so it is emptied before the outer array
    // goes. The array ints is then destroyed separately, by its owner.
    cell->vt = VT_EMPTY;
    VariantClear(&outer);
    SafeArrayDestroy(ints);
}

TEST(VariantStream, WriterRefusesUnsupportedValues)
{
    // Filled beforehand so that a refused write can be seen to leave the caller's bytes alone,
    // instead of emptying them or leaving half a blob.
    Bytes out{1, 2, 3};
    VARIANT v;
    v.vt = VT_I8;
    v.llVal = 1;
    EXPECT_EQ(dcs::WriteVariantToBlob(&v, out), DISP_E_BADVARTYPE);
    EXPECT_EQ(out, (Bytes{1, 2, 3})); // untouched
    v.vt = VT_I1;
    EXPECT_EQ(dcs::WriteVariantToBlob(&v, out), DISP_E_BADVARTYPE);
    v.vt = VT_DECIMAL;
    v.decVal = DECIMAL{};
    EXPECT_EQ(dcs::WriteVariantToBlob(&v, out), DISP_E_BADVARTYPE);

    // A variant array whose descriptor lacks FADF_VARIANT.
    VARIANT arr = SmallVariantArray();
    arr.parray->fFeatures &= static_cast<USHORT>(~FADF_VARIANT);
    EXPECT_EQ(dcs::WriteVariantToBlob(&arr, out), E_INVALIDARG);
    // Restored before clearing, so that the array is released with the same feature flags it was
    // created with.
    arr.parray->fFeatures |= FADF_VARIANT;
    VariantClear(&arr);

    // An I8 array.
    VARIANT i8s;
    i8s.vt = VT_ARRAY | VT_I8;
    i8s.parray = SafeArrayCreateVector(VT_I8, 0, 1);
    EXPECT_EQ(dcs::WriteVariantToBlob(&i8s, out), DISP_E_BADVARTYPE);
    VariantClear(&i8s);

    // An object without an object writer; a null object is 16 zero bytes.
    struct Dummy : IUnknown {
        HRESULT QueryInterface(REFIID, void** pp) override
        {
            *pp = this;
            return S_OK;
        }
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
    } dummy;
    VARIANT obj;
    obj.vt = VT_UNKNOWN;
    obj.punkVal = &dummy;
    EXPECT_EQ(dcs::WriteVariantToBlob(&obj, out), E_NOINTERFACE);
    obj.punkVal = nullptr;
    ASSERT_EQ(dcs::WriteVariantToBlob(&obj, out), S_OK);
    EXPECT_EQ(out.size(), 10u + 16);
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(dcs::ReadVariantFromBlob(out, &back), S_OK);
    EXPECT_EQ(back.vt, VT_UNKNOWN);
    EXPECT_EQ(back.punkVal, nullptr);
    // A non-null class identifier is refused without an object reader.
    out[12] = 1;
    EXPECT_EQ(dcs::ReadVariantFromBlob(out, &back), E_FAIL);
    EXPECT_EQ(back.vt, VT_EMPTY);
}

// Cuts the blob at every possible length, so each field the reader takes, at either nesting level,
// is at some point the one that runs short. The blob mixes a string, a nested array and two empty
// elements to reach different read paths.
TEST(VariantStream, EveryStrictPrefixIsRefusedWithAClearedValue)
{
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 1}};
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
    VARIANT e;
    e.vt = VT_BSTR;
    e.bstrVal = SysAllocString(u"text");
    LONG idx[2] = {0, 1};
    SafeArrayPutElement(v.parray, idx, &e);
    VariantClear(&e);
    VARIANT inner = SmallVariantArray();
    idx[0] = 1;
    idx[1] = 2;
    SafeArrayPutElement(v.parray, idx, &inner);
    VariantClear(&inner);
    const Bytes blob = Blob(v);
    VariantClear(&v);

    for (size_t n = 0; n < blob.size(); ++n) {
        VARIANT out;
        // A fresh string each time shows that a failed read does not simply leave the old value in
        // place: the type must be VT_EMPTY afterwards.
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocString(u"previous"); // freed by the failed read
        EXPECT_EQ(dcs::ReadVariantFromBlob(blob.data(), n, &out), E_FAIL) << "prefix " << n;
        EXPECT_EQ(out.vt, VT_EMPTY) << "prefix " << n;
    }
    // Bytes after the value are ignored; the version and length fields are not checked.
    Bytes longer = blob;
    longer.push_back(0xEE);
    longer[0] = 0;
    longer[4] = 7;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(dcs::ReadVariantFromBlob(longer, &out), S_OK);
    EXPECT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
    VariantClear(&out);
}

TEST(VariantStream, ReaderRefusesMalformedInput)
{
    // Returns the result code and checks on the way that a refusal leaves an empty variant.
    // Clearing afterwards also releases the value when a read succeeds.
    auto read = [](Bytes b) {
        VARIANT out;
        VariantInit(&out);
        const HRESULT hr = dcs::ReadVariantFromBlob(b, &out);
        if (FAILED(hr)) {
            EXPECT_EQ(out.vt, VT_EMPTY);
        }
        VariantClear(&out);
        return hr;
    };
    // Header shared by the hand-made blobs. The length can stay zero because the reader does not
    // check it, so every refusal below comes from the bytes after it.
    const Bytes head = {0, 0, 0, 0, 1, 0, 0, 0};
    auto with = [&](std::initializer_list<BYTE> tail) {
        Bytes b = head;
        b.insert(b.end(), tail);
        return b;
    };
    EXPECT_EQ(read(with({12, 0})), E_FAIL);                                 // VT_VARIANT alone
    EXPECT_EQ(read(with({14, 0})), E_FAIL);                                 // VT_DECIMAL
    EXPECT_EQ(read(with({3, 0x40, 1, 0, 0, 0})), E_FAIL);                   // VT_BYREF scalar
    EXPECT_EQ(read(with({8, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x61, 0})), E_FAIL); // string longer than the blob
    EXPECT_EQ(read(with({3, 0x20, 0, 0})), E_FAIL);                         // zero dimensions
    // A huge element count with too few bytes behind it is refused before any allocation.
    EXPECT_EQ(read(with({3, 0x20, 2, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})),
              E_FAIL);
    // An upper bound past the LONG range.
    EXPECT_EQ(read(with({17, 0x20, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0, 1, 2})), E_FAIL);
    // An odd string byte count drops the last byte.
    EXPECT_EQ(read(with({8, 0, 3, 0, 0, 0, 0x61, 0, 0x62})), S_OK);

    // Nesting beyond the limit: arrays of one variant holding an array ...
    Bytes deep = head;
    // Each round adds 12 bytes: type 0x200C, one dimension, lower bound 0, count 1. The next round
    // is then the single element of the previous one, and the closing 0,0 is an empty variant at
    // the innermost level.
    for (int i = 0; i < 40; ++i)
        deep.insert(deep.end(), {0x0C, 0x20, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    deep.insert(deep.end(), {0, 0});
    EXPECT_EQ(read(deep), E_FAIL);
    dcs::VariantStreamOptions generous;
    // The same 40 levels pass once the limit is 64, which shows that the default refusal came from
    // the depth and not from the bytes.
    generous.maxDepth = 64;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(dcs::ReadVariantFromBlob(deep, &out, generous), S_OK);
    Bytes again;
    EXPECT_EQ(dcs::WriteVariantToBlob(&out, again), E_INVALIDARG); // the writer keeps the same limit
    EXPECT_EQ(dcs::WriteVariantToBlob(&out, again, generous), S_OK);
    VariantClear(&out);
}

} // namespace

// The call type set: every automation type a COM call marshals, in the same format; the proxy
// set refuses the same values (writer) and blobs (reader).
namespace
{

// Changes the type set and leaves the other options, including the depth limit, at their defaults.
dcs::VariantStreamOptions CallSet()
{
    dcs::VariantStreamOptions o;
    o.types = dcs::VariantTypeSet::Call;
    return o;
}

// The value is the 96-bit integer made of Hi32 above Lo64, divided by ten to the power of scale.
// Nothing is range-checked here, so tests can also build decimals that must be refused.
VARIANT Decimal(BYTE scale, BYTE sign, ULONG hi, ULONGLONG lo)
{
    VARIANT v;
    VariantInit(&v);
    v.decVal.scale = scale;
    v.decVal.sign = sign;
    v.decVal.Hi32 = hi;
    v.decVal.Lo64 = lo;
    v.vt = VT_DECIMAL;
    return v;
}

} // namespace

// Runs each type through the same steps: exact scalar bytes, reading back, refusal by the default
// options in both directions, then a two-dimensional array of the same value. A new type needs
// just one more row with its value and payload.
TEST(VariantStream, CallSetCarriesEveryAutomationType)
{
    struct Case {
        VARIANT value;
        Bytes payload; // after the type word
    };
    auto scalar = [](VARTYPE vt, ULONGLONG bits) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        // Sets all 64 bits of the union. On a little-endian machine a narrower field sees the low
        // bytes, so 0x80 read as VT_I1 is -128.
        v.ullVal = bits;
        return v;
    };
    const Case cases[] = {
        {scalar(VT_I1, 0x80), {0x80}},
        {scalar(VT_UI2, 0xFFFE), {0xFE, 0xFF}},
        {scalar(VT_UI4, 0xFFFFFFFF), {0xFF, 0xFF, 0xFF, 0xFF}},
        {scalar(VT_INT, 0xFFFFFFFE), {0xFE, 0xFF, 0xFF, 0xFF}},
        {scalar(VT_UINT, 0x80000000), {0, 0, 0, 0x80}},
        {scalar(VT_I8, 0x8000000000000001ULL), {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {scalar(VT_UI8, 0xFFFFFFFFFFFFFFFFULL), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {Decimal(28, DECIMAL_NEG, 0x01020304, 0x05060708090A0B0CULL),
         {28, 0x80, 4, 3, 2, 1, 0x0C, 0x0B, 0x0A, 9, 8, 7, 6, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.vt);
        Bytes blob;
        ASSERT_EQ(dcs::WriteVariantToBlob(&c.value, blob, CallSet()), S_OK);
        Bytes expected{0, 0, 0, 0, 1, 0, 0, 0, static_cast<BYTE>(c.value.vt), 0};
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        // The length is filled in once the payload is attached: 11 for VT_I1, 24 for a decimal.
        // One byte is enough because these blobs all stay far below 256 bytes.
        expected[0] = static_cast<BYTE>(expected.size());
        EXPECT_EQ(blob, expected);

        VARIANT back;
        VariantInit(&back);
        ASSERT_EQ(dcs::ReadVariantFromBlob(blob, &back, CallSet()), S_OK);
        EXPECT_EQ(back.vt, c.value.vt);
        if (c.value.vt == VT_DECIMAL) {
            EXPECT_EQ(back.decVal.scale, c.value.decVal.scale);
            EXPECT_EQ(back.decVal.sign, c.value.decVal.sign);
            EXPECT_EQ(back.decVal.Hi32, c.value.decVal.Hi32);
            EXPECT_EQ(back.decVal.Lo64, c.value.decVal.Lo64);
        } else {
            // Compares just the bytes that were carried: a 1-byte payload shifts by 56 and leaves
            // the mask 0xFF, an 8-byte one shifts by 0 and keeps everything. Decimals must take
            // the other branch, since their 14 bytes would make the shift count invalid.
            EXPECT_EQ(back.ullVal & (~0ULL >> (64 - 8 * c.payload.size())), c.value.ullVal);
        }

        // The proxy set: refused both ways, as before.
        Bytes untouched{9};
        EXPECT_EQ(dcs::WriteVariantToBlob(&c.value, untouched), DISP_E_BADVARTYPE);
        EXPECT_EQ(untouched, Bytes{9});
        EXPECT_EQ(dcs::ReadVariantFromBlob(blob, &back), E_FAIL);
        EXPECT_EQ(back.vt, VT_EMPTY);

        // An array of the type, two dimensions, every element as the value.
        SAFEARRAYBOUND bounds[2] = {{2, -1}, {3, 5}};
        VARIANT arr;
        arr.vt = static_cast<VARTYPE>(VT_ARRAY | c.value.vt);
        arr.parray = SafeArrayCreate(c.value.vt, 2, bounds);
        ASSERT_NE(arr.parray, nullptr);
        // Fills the storage directly. All six elements are equal, so the memory order of the
        // dimensions does not matter.
        auto* cell = static_cast<BYTE*>(arr.parray->pvData);
        for (int k = 0; k < 6; ++k, cell += arr.parray->cbElements)
            if (c.value.vt == VT_DECIMAL)
                std::memcpy(cell, &c.value.decVal, sizeof(DECIMAL));
            else
                std::memcpy(cell, &c.value.ullVal, arr.parray->cbElements);
        Bytes arrayBlob;
        ASSERT_EQ(dcs::WriteVariantToBlob(&arr, arrayBlob, CallSet()), S_OK);
        // A VT_I8 array takes 28 + 6 * 8 = 76 bytes and a decimal array 28 + 6 * 14 = 112. A
        // decimal occupies 16 bytes in memory but 14 in the blob, so cbElements cannot be used
        // here.
        EXPECT_EQ(arrayBlob.size(), 10 + 2 + 16 + 6 * c.payload.size());
        EXPECT_EQ(dcs::WriteVariantToBlob(&arr, untouched), DISP_E_BADVARTYPE);
        EXPECT_EQ(dcs::ReadVariantFromBlob(arrayBlob, &back), E_FAIL);
        ASSERT_EQ(dcs::ReadVariantFromBlob(arrayBlob, &back, CallSet()), S_OK);
        ASSERT_EQ(back.vt, arr.vt);
        LONG lower = 0;
        SafeArrayGetLBound(back.parray, 1, &lower);
        EXPECT_EQ(lower, -1);
        SafeArrayGetLBound(back.parray, 2, &lower);
        EXPECT_EQ(lower, 5);
        EXPECT_EQ(back.parray->cbElements, arr.parray->cbElements);
        const ULONG dataBytes = 6 * arr.parray->cbElements;
        if (c.value.vt == VT_DECIMAL) {
            // The reserved word of each element is not carried.
            for (int k = 0; k < 6; ++k) {
                DECIMAL d;
                std::memcpy(&d, static_cast<BYTE*>(back.parray->pvData) + k * sizeof(DECIMAL), sizeof d);
                EXPECT_EQ(d.Lo64, c.value.decVal.Lo64);
                EXPECT_EQ(d.sign, c.value.decVal.sign);
            }
        } else {
            EXPECT_EQ(std::memcmp(back.parray->pvData, arr.parray->pvData, dataBytes), 0);
        }
        Bytes again;
        ASSERT_EQ(dcs::WriteVariantToBlob(&back, again, CallSet()), S_OK);
        EXPECT_EQ(again, arrayBlob);
        VariantClear(&back);
        VariantClear(&arr);
    }

    // Inside a variant array too; the proxy set's own values stay as they were.
    VARIANT mixed = SmallVariantArray();
    Bytes proxyBytes, callBytes;
    ASSERT_EQ(dcs::WriteVariantToBlob(&mixed, proxyBytes), S_OK);
    ASSERT_EQ(dcs::WriteVariantToBlob(&mixed, callBytes, CallSet()), S_OK);
    // For values both sets accept, the bytes must be identical. The wider set adds types and does
    // not change the format.
    EXPECT_EQ(callBytes, proxyBytes);
    VARIANT wide = scalar(VT_I8, 1);
    LONG i = 1;
    // Replaces the boolean at index 1. The outer type is still acceptable to the default set, so
    // the refusal that follows comes from checking the element.
    ASSERT_EQ(SafeArrayPutElement(mixed.parray, &i, &wide), S_OK);
    EXPECT_EQ(dcs::WriteVariantToBlob(&mixed, proxyBytes), DISP_E_BADVARTYPE);
    ASSERT_EQ(dcs::WriteVariantToBlob(&mixed, callBytes, CallSet()), S_OK);
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(dcs::ReadVariantFromBlob(callBytes, &back, CallSet()), S_OK);
    VARIANT element;
    VariantInit(&element);
    ASSERT_EQ(SafeArrayGetElement(back.parray, &i, &element), S_OK);
    EXPECT_EQ(element.vt, VT_I8);
    EXPECT_EQ(element.llVal, 1);
    VariantClear(&back);
    VariantClear(&mixed);
}

TEST(VariantStream, CallSetRefusesDecimalsOutOfRange)
{
    // The scale may be 0 to 28 and the sign byte either 0 or DECIMAL_NEG. The pairs break the
    // scale alone, the sign alone, and the scale next to a valid sign.
    for (const auto& [scale, sign] : {std::pair<BYTE, BYTE>{29, 0}, {0, 1}, {255, DECIMAL_NEG}}) {
        VARIANT d = Decimal(scale, sign, 0, 1);
        Bytes out;
        EXPECT_EQ(dcs::WriteVariantToBlob(&d, out, CallSet()), E_INVALIDARG) << int(scale) << " " << int(sign);
        // Built by hand because the writer refuses to produce it. Scale and sign sit at offsets 10
        // and 11, straight after the type word.
        Bytes blob{24, 0, 0, 0, 1, 0, 0, 0, VT_DECIMAL, 0, scale, sign, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        VARIANT back;
        VariantInit(&back);
        EXPECT_EQ(dcs::ReadVariantFromBlob(blob, &back, CallSet()), E_FAIL);
        EXPECT_EQ(back.vt, VT_EMPTY);
        // Repairing just these two bytes makes the blob readable, so nothing else in it caused the
        // refusal.
        blob[10] = 28;
        blob[11] = DECIMAL_NEG;
        EXPECT_EQ(dcs::ReadVariantFromBlob(blob, &back, CallSet()), S_OK);
        EXPECT_EQ(back.decVal.Lo64, 1u);
        // Every strict prefix is refused.
        for (std::size_t n = 4; n < blob.size(); ++n)
            EXPECT_EQ(dcs::ReadVariantFromBlob(blob.data(), n, &back, CallSet()), E_FAIL) << n;
    }
}
