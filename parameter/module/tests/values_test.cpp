// The HMI value holders: conversions of CVisiVariant, the PLC byte order, and CSafeArrayDim1.
#include "parameter/module/AppErr.h"
#include "parameter/module/VisiVariant.h"
#include "parameter/module/WorkCfg.h"

#include "platform/oleaut/ComUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace
{

using dcs::zph::CSafeArrayDim1;
using dcs::zph::CVisiVariant;

// Checks how CVisiVariant stores, compares, swaps and returns values by its type code, and how
// CSafeArrayDim1 creates, lends out and gives away an array. The tests work on the raw bytes of
// Record() as well as on the converted results, because those bytes are what the swap rearranges.
// ZphThrownErrorNo reduces a failing call to its error number, with 0 for no error. The swap
// switches live in the global g_WorkCfg, so a test that changes them has to put them back.
_variant_t ZphLongVariant(LONG l)
{
    return _variant_t(static_cast<int>(l));
}

// The error number a call throws, or 0.
template <class F> LONG ZphThrownErrorNo(F&& f)
{
    try {
        f();
    } catch (const CBasicError& e) {
        return e.GetErrorInfo().lErrorNo;
    }
    return 0;
}

TEST(ZphVisiVariantTest, SetValWithOwnTypeConvertsAndTellsChanges)
{
    CVisiVariant v;
    v.SetType(VW_TYPE_INT16);
    const _variant_t text("12");
    EXPECT_TRUE(v.SetVal(text, true, "Var"));
    EXPECT_EQ(v.AsLong(), 12);
    // The comparison comes after the conversion: the text "12" equals the stored 16-bit 12, so
    // nothing changed.
    EXPECT_FALSE(v.SetVal(text, true, "Var"));
    EXPECT_EQ(v.GetType(), VW_TYPE_INT16);

    CVisiVariant t;
    t.SetType(VW_TYPE_TEXT);
    EXPECT_TRUE(t.SetVal(_variant_t("Brand A"), true, "Var"));
    EXPECT_FALSE(t.SetVal(_variant_t("Brand A"), true, "Var"));
    EXPECT_EQ(t.GetText(), "Brand A");

    // A text that is no number, and an element without a type, cannot take a value.
    EXPECT_EQ(ZphThrownErrorNo([&] { v.SetVal(_variant_t("abc"), true, "Var"); }), 15);
    CVisiVariant untyped;
    EXPECT_EQ(ZphThrownErrorNo([&] { untyped.SetVal(ZphLongVariant(1), true, "Var"); }), 15);
}

TEST(ZphVisiVariantTest, SetValWithoutOwnTypeChoosesTheWidth)
{
    // 70000 is 0x00011170 and needs four bytes, lowest first. 40000 is 0x9C40, too large for a
    // signed 16-bit number, yet it gets the 16-bit type because its bits fit. -1 gets the 32-bit
    // type, and for the 16-bit cases the upper two bytes are zero.
    const struct {
        LONG lValue;
        std::int32_t lType;
        std::array<BYTE, 4> bytes;
    } cases[] = {
        {70000, VW_TYPE_INT32, {0x70, 0x11, 0x01, 0x00}},
        {40000, VW_TYPE_INT16, {0x40, 0x9C, 0x00, 0x00}},
        {-1, VW_TYPE_INT32, {0xFF, 0xFF, 0xFF, 0xFF}},
        {5, VW_TYPE_INT16, {0x05, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        CVisiVariant v;
        EXPECT_TRUE(v.SetVal(ZphLongVariant(c.lValue), false, "Var")) << c.lValue;
        EXPECT_EQ(v.GetType(), c.lType) << c.lValue;
        EXPECT_EQ(
            (std::array<BYTE, 4>{v.Record().value[0], v.Record().value[1], v.Record().value[2], v.Record().value[3]}),
            c.bytes)
            << c.lValue;
    }
    // With its own type switched off, a text is kept as text and the numeric type stays, where the
    // same text with the type switched on is error 15.
    CVisiVariant t;
    t.SetType(VW_TYPE_INT16);
    EXPECT_TRUE(t.SetVal(_variant_t("abc"), false, "Var"));
    EXPECT_EQ(t.GetType(), VW_TYPE_INT16);
    EXPECT_EQ(t.GetText(), "abc");
}

TEST(ZphVisiVariantTest, SwapBytesFollowsTheSwitches)
{
    // The word switch exchanges the two halves, the byte switch the two bytes within each half: 0
    // 1 2 3 becomes 2 3 0 1 and with both 3 2 1 0. A 16-bit type has one word, so only the byte
    // switch acts, and only on its first two bytes. Text stays as it is.
    const struct {
        std::int32_t lType;
        bool bWordSwap;
        bool bByteSwap;
        std::array<BYTE, 4> expected;
    } cases[] = {
        {VW_TYPE_INT32, true, true, {3, 2, 1, 0}},  {VW_TYPE_INT32_C, true, false, {2, 3, 0, 1}},
        {VW_TYPE_INT32, false, true, {1, 0, 3, 2}}, {VW_TYPE_INT32, false, false, {0, 1, 2, 3}},
        {VW_TYPE_INT16, true, true, {1, 0, 2, 3}},  {VW_TYPE_UINT16_B, false, true, {1, 0, 2, 3}},
        {VW_TYPE_INT16, true, false, {0, 1, 2, 3}}, {VW_TYPE_TEXT, true, true, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        dcs::zph::g_WorkCfg.bWordSwap = c.bWordSwap;
        dcs::zph::g_WorkCfg.bByteSwap = c.bByteSwap;
        CVisiVariant v;
        v.SetType(c.lType);
        // Each byte holds its own index, so the result reads directly as the new order.
        for (BYTE i = 0; i < 4; ++i)
            v.Record().value[i] = i;
        v.SwapBytes();
        EXPECT_EQ(
            (std::array<BYTE, 4>{v.Record().value[0], v.Record().value[1], v.Record().value[2], v.Record().value[3]}),
            c.expected)
            << c.lType << " " << c.bWordSwap << c.bByteSwap;
    }
    // Back to the defaults, as later tests in the same process would otherwise swap too.
    dcs::zph::g_WorkCfg = {};
}

TEST(ZphVisiVariantTest, AsLongAndAsMSVariantByTypeCode)
{
    const struct {
        std::int32_t lType;
        LONG lLong;
        VARTYPE vt;
    } cases[] = {
        {VW_TYPE_BYTE_B, 255, VT_UI1},     {VW_TYPE_BYTE, -1, VT_I1},  {VW_TYPE_INT16, -1, VT_I2},
        {VW_TYPE_UINT16_B, 65535, VT_UI2}, {VW_TYPE_INT32, -1, VT_I4}, {VW_TYPE_INT32_C, -1, VT_I4},
    };
    for (const auto& c : cases) {
        CVisiVariant v;
        v.SetType(c.lType);
        // All bits set makes signed and unsigned types differ: one byte reads as 255 or -1, two
        // bytes as 65535 or -1. A read of the wrong width or sign gives another number.
        std::fill(std::begin(v.Record().value), std::end(v.Record().value), BYTE{0xFF});
        EXPECT_EQ(v.AsLong(), c.lLong) << c.lType;
        _variant_t result;
        v.AsMSVariant(&result, "Var");
        EXPECT_EQ(result.vt, c.vt) << c.lType;
        VARIANT asLong;
        ::VariantInit(&asLong);
        ASSERT_EQ(::VariantChangeType(&asLong, &result, 0, VT_I4), S_OK);
        EXPECT_EQ(asLong.lVal, c.lLong) << c.lType;
    }
}

// Floats are compared through SetVal but cannot be read out: AsMSVariant reports error 15.
TEST(ZphVisiVariantTest, FloatIsStoredBySetValButNotReadOut)
{
    CVisiVariant v;
    v.SetType(VW_TYPE_FLOAT);
    EXPECT_TRUE(v.SetVal(_variant_t(2.5), true, "Float"));
    float f = 0;
    // The value is a plain byte array, so it is copied into a float and not read through a cast
    // pointer. 2.5 is exact in binary, which allows the comparison with ==.
    std::memcpy(&f, v.Record().value, sizeof f);
    EXPECT_EQ(f, 2.5f);
    EXPECT_FALSE(v.SetVal(_variant_t(2.5), true, "Float"));
    // AsLong has no error for a float, it gives 0. A caller cannot tell this from a stored zero.
    EXPECT_EQ(v.AsLong(), 0);
    _variant_t result;
    try {
        v.AsMSVariant(&result, "Float");
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 15);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Float");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CVisiVariant::AsMSVariant");
    }
}

TEST(ZphSafeArrayDim1Test, CreateAccessDetach)
{
    CSafeArrayDim1 holder;
    VARIANT untouched;
    ::VariantInit(&untouched);
    untouched.vt = VT_I4;
    untouched.lVal = 77;
    // Detaching an empty holder must not touch the target, so the 77 put there before survives.
    holder.Detach(&untouched);
    EXPECT_EQ(untouched.vt, VT_I4);
    EXPECT_EQ(untouched.lVal, 77);
    EXPECT_EQ(holder.GetVartype(), VT_EMPTY);
    EXPECT_EQ(holder.AccessData(), nullptr);

    holder.Create(3, VT_I4);
    EXPECT_EQ(holder.GetVartype(), VT_I4);
    EXPECT_EQ(holder.GetUBound(), 2);
    auto* p = static_cast<LONG*>(holder.AccessData());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(holder.AccessData(), p);
    p[2] = 42;
    _variant_t result;
    // Ownership moves to result, which frees the array at the end of the test. The holder keeps no
    // pointer, so its destructor cannot free the array a second time.
    holder.Detach(&result);
    EXPECT_EQ(result.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(holder.GetArray(), nullptr);
    LONG lIndex = 2, lValue = 0;
    EXPECT_EQ(::SafeArrayGetElement(result.parray, &lIndex, &lValue), S_OK);
    EXPECT_EQ(lValue, 42);

    // Around an array it does not own: Destroy leaves the array alive.
    {
        CSafeArrayDim1 borrowed(result.parray);
        EXPECT_EQ(borrowed.GetUBound(), 2);
        borrowed.AccessData();
    }
    EXPECT_EQ(::SafeArrayGetElement(result.parray, &lIndex, &lValue), S_OK);
}

} // namespace
