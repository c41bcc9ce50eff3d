// The kernel's arrays from another process: read as VT_ARRAY|VT_I4, written back as VT_UI2.
#include "platform/hmi/VisiWin.h"
#include "platform/hmi/tests/xproc/KernelProxy.h"
#include "platform/testkit/ComTestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{

std::vector<LONG> Elements(const VARIANT& v)
{
    std::vector<LONG> out;
    LONG ub = -1;
    SafeArrayGetUBound(v.parray, 1, &ub);
    for (LONG i = 0; i <= ub; ++i) {
        VARIANT e;
        VariantInit(&e);
        e.vt = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
        SafeArrayGetElement(v.parray, &i, &e.lVal);
        VariantChangeType(&e, &e, 0, VT_I4);
        out.push_back(e.lVal);
    }
    return out;
}

TEST(HmiCrossProcess, ArraysReadAsI4AndTakeUI2)
{
    dcs::testkit::TempDir root("dcs_hmi_xproc");
    dcs::testkit::ScopedEnv run("DCS_COM_RUNTIME_DIR", (root / "run").string());
    dcs::testkit::ScopedEnv idle("DCS_HMI_TEST_IDLE_MS", "1500");
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_HMI_KERNEL_SERVER, "/RegServer"}).exitCode, 0);
    dcs::testkit::ComScope com;
    VWControl* kernel = nullptr;
    ASSERT_EQ(CoCreateInstance(dcs::hmi::CLSID_VWKernel, nullptr, CLSCTX_LOCAL_SERVER, dcs::uuidof<VWControl>(),
                               reinterpret_cast<void**>(&kernel)),
              S_OK);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(kernel->ReadArray(1, 0, 5, &v), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(Elements(v), (std::vector<LONG>{0, 1, 2, 3, 4}));
    VariantClear(&v);

    VARIANT w;
    VariantInit(&w);
    w.vt = VT_ARRAY | VT_UI2;
    w.parray = SafeArrayCreateVector(VT_UI2, 0, 5);
    for (LONG i = 0; i < 5; ++i) {
        const USHORT x = static_cast<USHORT>(i == 2 ? 40000 : 4 - i);
        SafeArrayPutElement(w.parray, &i, &x);
    }
    ASSERT_EQ(kernel->WriteArray(1, 0, 5, w), S_OK);
    VariantClear(&w);
    ASSERT_EQ(kernel->ReadArray(1, 0, 5, &v), S_OK);
    ASSERT_EQ(SafeArrayGetElemsize(v.parray), 4u); // the link reads elements by size
    EXPECT_EQ(Elements(v), (std::vector<LONG>{4, 3, 40000, 1, 0}));
    VariantClear(&v);
    EXPECT_EQ(kernel->ReadArray(1, 0, 6, &v), E_INVALIDARG);
    EXPECT_EQ(kernel->Reserved3(), E_NOTIMPL);
    kernel->Release();
}

} // namespace
