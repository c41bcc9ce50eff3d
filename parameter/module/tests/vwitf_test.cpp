// The HMI variable link on a running worker (every call on the worker's thread): what it relies
// on of the kernel, check-in errors, the PLC's byte order, bit writes and reads, element bounds.
#include "parameter/module/tests/ZphLineFixture.h"

#include "parameter/module/AppErr.h"

namespace
{

using namespace zph_test;
using dcs::zph::CVWItf;

// Calls the variable link of a started worker and compares its results with what the runtime's
// variables hold. OnLink carries a piece of code over to the worker's thread and brings an error
// back as a number, while Set, Get and m_runtime reach the same variables past the link. That
// second way shows the bytes as the PLC would see them and whether a write took place at all. The
// $$$ in a name stands for the machine type, so $$$.PH.W_CMD of 700 is 700.PH.W_CMD.
class ZphVWItfTest : public ZphLineTest
{
  protected:
    void SetUp() override
    {
        // The waits build on each other: the worker must run before machine 701 can show its idle
        // answer 0x100. The tests begin after that, so they do not race with this part of the
        // start-up.
        ASSERT_EQ(StartLine(), SERVER_ACTIVE);
        ASSERT_TRUE(WaitRunLevel(PROGSTATE_RUNNING));
        ASSERT_TRUE(WaitValue("701", "$$$.PH.W_CMD", 0x100));
    }
    // Runs fn with the link on the worker's thread; the number of the error it threw (0 none).
    LONG OnLink(const std::function<void(CVWItf&)>& fn)
    {
        LONG lErrNo = 0;
        // The lambda refers to locals of this call, so OnWorkerThread has to have finished it
        // before it returns.
        OnWorkerThread([&] {
            try {
                fn(*m_pWork->GetVWItf());
            } catch (...) {
                lErrNo = CBasicError::FromCurrentException("test").GetErrorInfo().lErrorNo;
                // An exception without a number of its own must not look like success, which is 0.
                if (lErrNo == 0) lErrNo = -1;
            }
        });
        return lErrNo;
    }
    static VARIANT I4(LONG l)
    {
        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = l;
        return v;
    }
    static VARIANT Bool(bool b)
    {
        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_BOOL;
        // VARIANT_TRUE is -1 and not 1, which is why the log of a bit write shows "Wert: -1".
        v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return v;
    }
};

TEST_F(ZphVWItfTest, WhatTheKernelKeepsForTheModule)
{
    // A temporary check-in and check-out of R_CMD leaves the permanent one: commands still come.
    EXPECT_EQ(OnLink([](CVWItf& link) {
                  VARIANT v;
                  ::VariantInit(&v);
                  link.GetVWValue("$$$.PH.R_CMD", "700", "S700", 0, false, &v, true);
              }),
              0);
    ASSERT_TRUE(Command("700", 0x11, 0x11));

    // An element write sends the elements up to it; the kernel keeps the ones behind.
    const LONG id = m_runtime->Id("700.PH.W_DB_ALL");
    // Each element gets a value of its own, 100 to 109. After element 2 is written as 77, a lost
    // or shifted neighbour shows up at its index.
    for (LONG i = 0; i < 10; ++i)
        ASSERT_EQ(m_runtime->Set(id, 100 + i, i), S_OK);
    EXPECT_EQ(OnLink([](CVWItf& link) { link.SetVWValue("$$$.PH.W_DB_ALL", "700", "S700", 2, I4(77), false); }), 0);
    for (LONG i = 0; i < 10; ++i) {
        double v = 0;
        ASSERT_EQ(m_runtime->Get(id, &v, i), S_OK);
        EXPECT_EQ(v, i == 2 ? 77 : 100 + i) << i;
    }

    // Arrays come back one-dimensional from element 0: 32-bit integers whatever the element
    // width, unsigned for 374, floating point for 295 and 296.
    const std::pair<const char*, VARTYPE> kinds[] = {
        {"700.PH.W_DB_ALL", VT_I4}, {"Pin.U32", VT_UI4}, {"Pin.F", VT_R4}, {"Pin.D", VT_R8}};
    for (const auto& [pszName, vt] : kinds) {
        const LONG lId = m_runtime->Id(pszName);
        VARIANT arr;
        ::VariantInit(&arr);
        ASSERT_EQ(m_pKernel->ReadArray(lId, 0, m_runtime->Count(lId), &arr), S_OK) << pszName;
        EXPECT_EQ(arr.vt, VT_ARRAY | vt) << pszName;
        // Starts at -1, so a failed call cannot pass for the expected lower bound 0.
        LONG lLower = -1;
        ::SafeArrayGetLBound(arr.parray, 1, &lLower);
        EXPECT_EQ(lLower, 0) << pszName;
        EXPECT_EQ(::SafeArrayGetDim(arr.parray), 1u) << pszName;
        ::VariantClear(&arr);
    }
}

TEST_F(ZphVWItfTest, AnUnknownNameIsErrorNineAndAddsNothing)
{
    std::size_t nBefore = 0, nAfter = 0;
    EXPECT_EQ(OnLink([&](CVWItf& link) {
                  nBefore = link.Vars().size();
                  try {
                      link.CheckInVar("$$$.PH.NoSuch", "700", "S700", 0);
                  } catch (...) {
                      nAfter = link.Vars().size();
                      // Thrown on so that OnLink still sees the error number; the catch is only
                      // there to count the variables right after the failure.
                      throw;
                  }
              }),
              9);
    EXPECT_EQ(nAfter, nBefore);
}

TEST_F(ZphVWItfTest, SwappedWritesReachThePlcInItsByteOrder)
{
    // Both switches together turn the bytes around, so 0x11223344 arrives as 0x44332211. Reading
    // through the link swaps again and gives the first number back. The switches are global and
    // are reset before the value is read past the link.
    dcs::zph::g_WorkCfg.bWordSwap = true;
    dcs::zph::g_WorkCfg.bByteSwap = true;
    LONG lBack = 0;
    EXPECT_EQ(OnLink([&](CVWItf& link) {
                  link.SetVWValue("$$$.PH.W_RECIPE_ID", "700", "S700", 0, I4(0x11223344), false);
                  VARIANT v;
                  ::VariantInit(&v);
                  link.GetVWValue("$$$.PH.W_RECIPE_ID", "700", "S700", 0, false, &v, false);
                  lBack = v.lVal;
              }),
              0);
    dcs::zph::g_WorkCfg.bWordSwap = false;
    dcs::zph::g_WorkCfg.bByteSwap = false;
    EXPECT_EQ(static_cast<std::uint32_t>(Get("700", "$$$.PH.W_RECIPE_ID")), 0x44332211u);
    EXPECT_EQ(lBack, 0x11223344);
}

TEST_F(ZphVWItfTest, BitsAreWrittenWhenTheyChangeAndReadByIndexModulo32)
{
    // The value 2 has only bit 1 set. Index 33 means bit 33 - 32 = 1, which is set, and 32 means
    // bit 0, which is clear. Both flags start with the opposite value, so a skipped read is
    // noticed.
    Set("700", "$$$.PH.W_DevVer", 2);
    bool bBit33 = false, bBit32 = true;
    EXPECT_EQ(OnLink([&](CVWItf& link) {
                  VARIANT v;
                  ::VariantInit(&v);
                  link.GetVWValue("$$$.PH.W_DevVer", "700", "S700", 33, true, &v, false);
                  bBit33 = v.boolVal != 0;
                  link.GetVWValue("$$$.PH.W_DevVer", "700", "S700", 32, true, &v, false);
                  bBit32 = v.boolVal != 0;
              }),
              0);
    EXPECT_TRUE(bBit33);
    EXPECT_FALSE(bBit32);

    Set("700", "$$$.PH.W_DevNo", 0);
    // Bit 3 of 0 is already clear, so clearing it must add no write and only a log line. Setting
    // it afterwards gives 1 << 3 = 8.
    const std::size_t nWrites = Writes().size();
    EXPECT_EQ(OnLink([](CVWItf& link) { link.SetVWValue("$$$.PH.W_DevNo", "700", "S700", 3, Bool(false), false); }),
              0);
    EXPECT_EQ(Writes().size(), nWrites);
    EXPECT_NE(ReadLog("ZPH.log").find("Wert ist unverändert. Variable: 700.PH.W_DevNo, Bit: 3, Wert: 0"),
              std::string::npos);
    EXPECT_EQ(OnLink([](CVWItf& link) { link.SetVWValue("$$$.PH.W_DevNo", "700", "S700", 3, Bool(true), false); }),
              0);
    EXPECT_EQ(Get("700", "$$$.PH.W_DevNo"), 8);
    EXPECT_NE(ReadLog("ZPH.log").find("Setze Bit. Variable: 700.PH.W_DevNo, Bit: 3, Wert: -1"), std::string::npos);
}

TEST_F(ZphVWItfTest, AnIndexAtTheElementCountIsErrorFourteen)
{
    EXPECT_EQ(OnLink([](CVWItf& link) {
                  VARIANT v;
                  ::VariantInit(&v);
                  // The array has ten elements with the indices 0 to 9, so 10 is the first one
                  // outside and 9 the last that can be read.
                  link.GetVWValue("$$$.PH.R_DB_ALL", "700", "S700", 10, false, &v, false);
              }),
              14);
    EXPECT_EQ(OnLink([](CVWItf& link) {
                  VARIANT v;
                  ::VariantInit(&v);
                  link.GetVWValue("$$$.PH.R_DB_ALL", "700", "S700", 9, false, &v, false);
              }),
              0);
    EXPECT_EQ(ReadLog("ZPH.log").find("Wrong ThreadId"), std::string::npos);
}

} // namespace
