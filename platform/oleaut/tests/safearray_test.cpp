/*
 * Exercises safe arrays from creation to destruction: bounds, element copies, memory layout,
 * locks, resizing and refusals. Two rules run through the tests. Elements are copied on the way in
 * and on the way out, so both the test and the array free their own strings. Indices are given
 * first dimension first, while in memory the first index varies fastest. A lock blocks
 * SafeArrayDestroy and SafeArrayRedim until it is released.
 */
#include "platform/oleaut/OleAuto.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The variant must hold a string. Its length comes from the BSTR itself, not from a search for the
// terminator.
std::u16string Str(const VARIANT& v)
{
    return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

TEST(SafeArray, TwoDimensionalVariantArray)
{
    // Bounds are given left to right: dimension 1 is 0..1, dimension 2 is 0..11.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {12, 0}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), sizeof(VARIANT));
    EXPECT_TRUE(psa->fFeatures & FADF_VARIANT);
    // The descriptor stores the bounds reversed.
    EXPECT_EQ(psa->rgsabound[0].cElements, 12u);
    EXPECT_EQ(psa->rgsabound[1].cElements, 2u);
    // lb starts at -1 so that the 0 read below must have been written by the call.
    LONG ub = 0, lb = -1;
    EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
    EXPECT_EQ(ub, 11);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    EXPECT_EQ(lb, 0);
    // Dimensions are counted from 1, so both 3 and 0 are out of range for this array.
    EXPECT_EQ(SafeArrayGetUBound(psa, 3, &ub), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_VARIANT);

    // Element (0, r) a name, (1, r) a number: indices first dimension first.
    for (LONG r = 0; r < 12; ++r) {
        VARIANT v;
        v.vt = VT_BSTR;
        // Gives rowA for r = 0 up to rowL for r = 11.
        v.bstrVal = SysAllocString((u"row" + std::u16string(1, static_cast<char16_t>(u'A' + r))).c_str());
        LONG name[2] = {0, r};
        ASSERT_EQ(SafeArrayPutElement(psa, name, &v), S_OK);
        // The array stored a copy, so this frees the test's own string. It also makes it correct
        // to overwrite v with a number next, as nothing is left to leak.
        VariantClear(&v);
        v.vt = VT_I4;
        v.lVal = r * 10;
        LONG value[2] = {1, r};
        ASSERT_EQ(SafeArrayPutElement(psa, value, &v), S_OK);
    }
    VARIANT got;
    VariantInit(&got);
    LONG idx[2] = {0, 11};
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &got), S_OK);
    EXPECT_EQ(Str(got), u"rowL");
    // Frees the copy that SafeArrayGetElement returned before the variant is used again.
    VariantClear(&got);
    idx[0] = 1;
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &got), S_OK);
    EXPECT_EQ(got.lVal, 110);

    // Column-major memory: the first index varies fastest.
    VARIANT* data = nullptr;
    // The element (i, r) sits at i + 2 * r, as the first dimension has 2 elements. The call also
    // locks the array, which is why the SafeArrayDestroy below is refused.
    ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[1].vt, VT_I4);   // (1, 0)
    EXPECT_EQ(data[2].vt, VT_BSTR); // (0, 1)
    EXPECT_EQ(Str(data[2]), u"rowB");
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // Each access allows one release; a second one without a matching lock is an error.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);

    // Out of bounds, wrong arguments.
    LONG outside[2] = {2, 0};
    EXPECT_EQ(SafeArrayGetElement(psa, outside, &got), DISP_E_BADINDEX);
    LONG negative[2] = {0, -1};
    EXPECT_EQ(SafeArrayPutElement(psa, negative, &got), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(nullptr, idx, &got), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetUBound(nullptr, 1, &ub), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, ThreeDimensionalCopyWithLowerBounds)
{
    // Each pair is a count and a lower bound, so the indices run -1..0, 5..7 and 100..103, 24
    // elements in all.
    SAFEARRAYBOUND bounds[3] = {{2, -1}, {3, 5}, {4, 100}};
    SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 3, bounds);
    ASSERT_NE(psa, nullptr);
    for (LONG a = -1; a <= 0; ++a)
        for (LONG b = 5; b <= 7; ++b)
            for (LONG c = 100; c <= 103; ++c) {
                LONG idx[3] = {a, b, c};
                const std::string s = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
                const std::u16string w(s.begin(), s.end());
                BSTR text = SysAllocString(w.c_str());
                // For a BSTR array the string itself is passed, not its address; reading an
                // element back takes the address of a BSTR.
                ASSERT_EQ(SafeArrayPutElement(psa, idx, text), S_OK); // the array keeps its own copy
                SysFreeString(text);
            }
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
    // The original goes first, so the reads below succeed just when the copy has strings of its
    // own.
    ASSERT_EQ(SafeArrayDestroy(psa), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(SafeArrayGetDim(copy), 3u);
    for (UINT d = 1; d <= 3; ++d) {
        LONG lb, ub;
        SafeArrayGetLBound(copy, d, &lb);
        SafeArrayGetUBound(copy, d, &ub);
        EXPECT_EQ(lb, bounds[d - 1].lLbound);
        // Upper bound is lower bound plus count minus 1: for the second dimension 5 + 3 - 1 = 7.
        EXPECT_EQ(ub, bounds[d - 1].lLbound + static_cast<LONG>(bounds[d - 1].cElements) - 1);
    }
    LONG idx[3] = {0, 6, 102};
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy, idx, &got), S_OK);
    EXPECT_EQ(std::u16string(got), u"0,6,102");
    SysFreeString(got);
    // Element address: first index fastest, then the second, then the third.
    void* p0 = nullptr;
    void* p1 = nullptr;
    LONG first[3] = {-1, 5, 100}, second[3] = {-1, 6, 100};
    SafeArrayPtrOfIndex(copy, first, &p0);
    SafeArrayPtrOfIndex(copy, second, &p1);
    // One step of the second index skips a full run of the first dimension, which has 2 elements.
    EXPECT_EQ(static_cast<BYTE*>(p1) - static_cast<BYTE*>(p0), static_cast<std::ptrdiff_t>(2 * sizeof(BSTR)));
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(SafeArray, RedimChangesTheLastDimension)
{
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    ASSERT_NE(psa, nullptr);
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"kept");
    LONG idx[2] = {1, 1};
    ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
    SAFEARRAYBOUND grow{5, 0};
    // The array grows from 2 x 2 to 2 x 5. The last index varies slowest, so (1, 1) stays at
    // offset 1 + 2 * 1 = 3 and the old elements keep their places.
    ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
    LONG ub = 0;
    SafeArrayGetUBound(psa, 2, &ub);
    EXPECT_EQ(ub, 4);
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &got), S_OK);
    EXPECT_EQ(Str(got), u"kept");
    VariantClear(&got);
    LONG fresh[2] = {1, 4};
    // Offset 1 + 2 * 4 = 9 is the last of the 10 elements; added ones start out empty.
    ASSERT_EQ(SafeArrayGetElement(psa, fresh, &got), S_OK);
    EXPECT_EQ(got.vt, VT_EMPTY);
    // Shrinking frees the strings that fall off (checked by the leak checker).
    SAFEARRAYBOUND shrink{1, 0};
    ASSERT_EQ(SafeArrayRedim(psa, &shrink), S_OK);
    // One column is left, so the second index 1 no longer exists.
    EXPECT_EQ(SafeArrayGetElement(psa, idx, &got), DISP_E_BADINDEX);
    SafeArrayLock(psa);
    EXPECT_EQ(SafeArrayRedim(psa, &grow), DISP_E_ARRAYISLOCKED);
    SafeArrayUnlock(psa);
    // v still owns the string it was given at the start, apart from the array's copy.
    VariantClear(&v);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, ScalarVectorsAndRefusals)
{
    // The lower bound is 1 and the count 3, so valid indices are 1 to 3: index 3 is the last
    // element and 0 lies outside.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 1, 3);
    ASSERT_NE(psa, nullptr);
    double d = 2.5;
    LONG i = 3;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &d), S_OK);
    double got = 0;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
    EXPECT_EQ(got, 2.5);
    i = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, &i, &got), DISP_E_BADINDEX);
    i = 1;
    EXPECT_EQ(SafeArrayPutElement(psa, &i, nullptr), E_INVALIDARG);
    SafeArrayDestroy(psa);

    SAFEARRAYBOUND b{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
    // 0x10000 * 0x10000 is 2^32 elements, a count that would wrap to 0 in 32 bits.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr); // too large, refused without trying
    // One empty dimension makes the total 0, whatever the other count is, so this array is
    // accepted and can be copied.
    SAFEARRAYBOUND empty[2] = {{0, 0}, {0xFFFFFFFF, 0}};
    SAFEARRAY* none = SafeArrayCreate(VT_I4, 2, empty);
    ASSERT_NE(none, nullptr);
    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(SafeArrayCopy(none, &copy), S_OK);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(none);
    // Copying a null array succeeds and must overwrite copy, which still holds the address of the
    // array destroyed above.
    EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
}

} // namespace
