// The test kernel and the test text server as in-process server libraries that play the
// project named under their class key.
#include "platform/hmi/Runtime.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

// Runs the in-process kernel and text server against a small project on disk and checks the values
// and texts they hand back. The test writes three text files into a temporary directory, loads
// both libraries, stores the directory as the Project value of each class and then activates the
// classes through COM. Project has to be set before activation: the first creation, made without
// it, is expected to fail. The test also controls the clock, setting it before the kernel exists
// and moving it forward to let the scenario run.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

void Write(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// ASSERT_EQ leaves just this helper when it fails, and the calling test goes on, so a failed
// registry write also shows up later as a failed activation.
void SetProject(REFCLSID clsid, const std::string& dir)
{
    HKEY k = nullptr;
    const std::string key = "CLSID\\" + GuidToString(clsid);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating null, which REG_SZ data has to include.
    ASSERT_EQ(RegSetValueExA(k, "Project", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                             static_cast<DWORD>(dir.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST(HmiTestServers, TheTestKernelPlaysItsProjectAndTheTextServerAnswers)
{
    dcs::testkit::ComScope com;
    dcs::testkit::TempDir project("dcs_vwproject");
    // The line order gives the ids used below: Good is read as 1 and Trend as 2.
    Write(project / "variables.vwl", "Good 310\nTrend 371 3 = 4, 5, 6\n");
    // Ten additions of 2 to a Good that starts at 0 give the 20 expected below.
    Write(project / "scenario.vws", "every 1 to 10: add Good 2\n");
    Write(project / "texts.vwt", "1033 @DCS.100 100 Count\n1031 @DCS.100 100 Stückzahl\n");

    dcs::testkit::InprocServer kernelLib(DCS_VW_TEST_KERNEL_LIB);
    dcs::testkit::InprocServer textsLib(DCS_VW_TEST_TEXTS_LIB);
    ASSERT_EQ(kernelLib.Registered(), S_OK) << kernelLib.Error();
    ASSERT_EQ(textsLib.Registered(), S_OK) << textsLib.Error();

    IUnknown* unk = nullptr;
    EXPECT_TRUE(FAILED(CoCreateInstance(dcs::hmi::CLSID_VWTestKernel, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&unk)))); // no project yet
    SetProject(dcs::hmi::CLSID_VWTestKernel, project.Str());
    SetProject(dcs::hmi::CLSID_VWTestTextServer, project.Str());

    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 17;
    st.wHour = 6;
    ASSERT_TRUE(dcs::clock::SetClockForTest(st, 0.0));
    ASSERT_EQ(CoCreateInstance(dcs::hmi::CLSID_VWTestKernel, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              S_OK);
    ASSERT_EQ(OleRun(unk), S_OK);
    VWControl* kernel = nullptr;
    ASSERT_EQ(unk->QueryInterface(dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel)), S_OK);
    unk->Release();

    VARIANT arr;
    // Reads three elements of Trend from index 0. Index 2 is the last one, so getting 6 shows that
    // the whole initial list arrived.
    ASSERT_EQ(kernel->ReadArray(2, 0, 3, &arr), S_OK);
    LONG i = 2, v = 0;
    SafeArrayGetElement(arr.parray, &i, &v);
    EXPECT_EQ(v, 6);
    VariantClear(&arr);

    // This goes past the last of the ten steps, so Good must stop at 20 and not keep growing.
    dcs::clock::AdvanceClock(30000);
    std::int32_t good = 0;
    // The kernel does its work outside this thread, so the value is polled: at most 100 rounds of
    // 20 ms, about 2 s. If 20 never comes, the check after the loop reports the last value seen.
    for (int n = 0; n < 100 && good != 20; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        VWValueRecord rec{};
        ASSERT_EQ(kernel->ReadValue(1, &rec, nullptr), S_OK);
        std::memcpy(&good, rec.value, 4);
    }
    EXPECT_EQ(good, 20); // 0 .. 9 s
    kernel->Release();
    dcs::clock::ResetClockForTest();

    IVWTextServer* texts = nullptr;
    ASSERT_EQ(CoCreateInstance(dcs::hmi::CLSID_VWTestTextServer, nullptr, CLSCTX_INPROC_SERVER,
                               dcs::uuidof<IVWTextServer>(), reinterpret_cast<void**>(&texts)),
              S_OK);
    BSTR key = SysAllocString(u"@DCS.100");
    BSTR text = nullptr;
    LONG number = 0;
    ASSERT_EQ(texts->GetText(1033, key, 0, 0, &text, &number), S_OK);
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"Count");
    EXPECT_EQ(number, 100);
    SysFreeString(text);
    ASSERT_EQ(texts->GetText(1031, key, 0, 0, &text, &number), S_OK);
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"Stückzahl");
    SysFreeString(text);
    SysFreeString(key);
    texts->Release();
}

} // namespace
