// The library ZDde loaded, registered and created as the data server does.
#include "modules/framework/tests/ModuleTestSupport.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

TEST(ZDdeLibrary, RegistersCreatesByProgIdStartsAndStops)
{
    // Locals are destroyed in reverse order, so the runtime directory and the environment variable
    // that names it outlive the COM scope and the loaded library.
    dcs::testkit::TempDir runtime("zdde_lib_rt");
    dcs::testkit::ScopedEnv env("DCS_COM_RUNTIME_DIR", runtime.Str());
    dcs::testkit::ComScope com;
    dcs::testkit::InprocServer server(ZDDE_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    std::string value;
    const std::string clsidKey = "CLSID\\" + GuidToString(CLSID_ZDdeZarvoExtItf);
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, clsidKey, "", value));
    EXPECT_EQ(value, "Zarvo DCS (internal) - ZarvoExtItf Class");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "ThreadingModel", value));
    EXPECT_EQ(value, "Free");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "ZDde.ZarvoExtItf\\CurVer", "", value));
    EXPECT_EQ(value, "ZDde.ZarvoExtItf.1");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidToString(LIBID_ZDDELib) + "\\1.0", "", value));
    EXPECT_EQ(value, "Zarvo DCS (internal) - DDE Interface Module (ZDde.dll), Type Library Version 1.0");

    CLSID clsid{};
    // The look-up goes through the registry, and the object below is created from its result
    // instead of the CLSID constant, so both steps depend on what the registration wrote.
    ASSERT_EQ(CLSIDFromProgID(u"ZDde.ZarvoExtItf", &clsid), S_OK);
    IZarvoExtItfPtr itf;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZarvoExtItf,
                               reinterpret_cast<void**>(&itf.GetInterfacePtr())),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(modtest::ExpectVersionInfo(itf, u"ZDde", R"(1\.0\.6)"));

    modtest::ErrorSink* sink = nullptr;
    ASSERT_EQ(modtest::ErrorSink::Create(&sink), S_OK);
    ASSERT_NE(modtest::Advise(itf, sink), 0u);
    dcs::testkit::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before Start is given the path.
    std::ofstream(dir / "ZDas.ini") << "[ZDDE]\nTimeOut=1000\n";
    tagItfSTATE state = ITF_NOT_LOADED;
    // Element types other than the data server's convert.
    ASSERT_EQ(itf->Start(modtest::StartArray({_variant_t(LONG(1033)), _variant_t(LONG(0)),
                                              _variant_t((dir / "ZDas.ini").string().c_str())}),
                         &state),
              S_OK);
    EXPECT_EQ(state, ITF_INIT);
    // Start returns while the module is still in ITF_INIT, so the test polls for up to 2000 times
    // 5 ms, about 10 s. A time-out falls through to the expectation below.
    for (int i = 0; i < 2000 && state != ITF_RUN; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        itf->GetState(&state);
    }
    EXPECT_EQ(state, ITF_RUN);
    EXPECT_EQ(itf->ShowInfo(0), S_OK);
    EXPECT_EQ(itf->Stop(0), S_OK);
    EXPECT_EQ(itf->Terminate(), S_OK);
    itf->GetState(&state);
    EXPECT_EQ(state, ITF_FINISHED);
    // The message is evaluated only when the expectation fails, that is when the list holds an
    // entry, so index 0 exists there.
    EXPECT_TRUE(sink->Errors().empty()) << sink->Errors()[0].strErrorMsg;
    // The sink is held by a raw pointer, so the reference obtained from Create has to be given
    // back by hand.
    sink->Release();
}

} // namespace
