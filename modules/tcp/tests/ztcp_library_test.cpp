// The library ZTcp loaded, registered and created as the data server does.
#include "foundation/BasicError.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/TestKit.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <unistd.h>


#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace
{

using modtest::ErrorSink;
using modtest::StartArray;
using modtest::WaitUntil;

// The library loaded for the test program's life (it is never unmapped) and registered.
HRESULT LoadAndRegister(const char* path, std::string& error)
{
    // RTLD_NOW resolves every symbol during the load, so a missing one fails here with a dlerror
    // text and not at some later call. The library's static constructors also run inside this
    // call.
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        error = ::dlerror();
        return E_FAIL;
    }
    using Register = HRESULT (*)();
    // E_NOINTERFACE with an empty error text means that the library loaded but lacks the entry
    // point; a failed load gives E_FAIL and a text.
    auto reg = reinterpret_cast<Register>(::dlsym(h, "DllRegisterServer"));
    return reg ? reg() : E_NOINTERFACE;
}

TEST(ZTcpLibrary, RegistersCreatesByProgIdAndAnswersAsTheTcpModule)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    dcs::testkit::TempDir dir;
    std::string error;
    ASSERT_EQ(LoadAndRegister(ZTCP_LIBRARY, error), S_OK) << error;
    std::string value;
    const std::string clsidKey = "CLSID\\" + GuidToString(CLSID_ZTcpZarvoExtItf);
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, clsidKey, "", value));
    EXPECT_EQ(value, "Zarvo DCS (internal) - ZarvoExtItf Class (TCP/IP)");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "ThreadingModel", value));
    EXPECT_EQ(value, "Free");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "Ztcp.ZarvoExtItf\\CurVer", "", value));
    EXPECT_EQ(value, "Ztcp.ZarvoExtItf.1");
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (clsidKey + "\\Programmable").c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    if (h) RegCloseKey(h);

    CLSID clsid{};
    // The ProgID without a version number must lead to the class just registered, so creation
    // depends on the registry entries written above.
    ASSERT_EQ(CLSIDFromProgID(u"Ztcp.ZarvoExtItf", &clsid), S_OK);
    IZarvoExtItfPtr itf;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZarvoExtItf,
                               reinterpret_cast<void**>(&itf.GetInterfacePtr())),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(modtest::ExpectVersionInfo(itf, u"ZTcp", R"(1\.0\.3)"));

    ErrorSink* sink = nullptr;
    ASSERT_EQ(ErrorSink::Create(&sink), S_OK);
    // The sink is connected before Start, so that errors raised during the start are recorded too.
    // A cookie of 0 would mean no connection.
    ASSERT_NE(modtest::Advise(itf, sink), 0u);
    // The library listens for real: a port the settings accept (1 to 15999) that is free now.
    std::ofstream(dir / "ZDas.ini") << "[ZTCP]\nTCP_Port=" << dcs::testkit::FreeLoopbackPort(10000, 6000) << "\nBindAddress=127.0.0.1\n";
    tagItfSTATE state = ITF_NOT_LOADED;
    // Start reports ITF_INIT on return; ITF_RUN follows later, which is why the state is polled
    // further down.
    ASSERT_EQ(itf->Start(StartArray(1033, 0, (dir / "ZDas.ini").string()), &state), S_OK);
    EXPECT_EQ(state, ITF_INIT);
    // The information box: the module's text and caption, with the host's parent window.
    std::vector<dcs::ui::MessageBoxRequest> boxes;
    auto previous = dcs::ui::SetMessageBoxSink([&](const dcs::ui::MessageBoxRequest& r) {
        boxes.push_back(r);
        return 1;
    });
    EXPECT_EQ(itf->ShowInfo(0), S_OK);
    // The sink refers to the local vector boxes, so the previous one is put back before the test
    // goes on.
    dcs::ui::SetMessageBoxSink(previous);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Zarvo TCP Interface Module");
    EXPECT_EQ(boxes[0].text, "The TCP interface module has no further information to show.");
    EXPECT_TRUE(WaitUntil([&] {
        itf->GetState(&state);
        return state == ITF_RUN;
    }));
    EXPECT_EQ(itf->Stop(0), S_OK);
    EXPECT_EQ(itf->Terminate(), S_OK);
    itf->GetState(&state);
    EXPECT_EQ(state, ITF_FINISHED);
    // A stop that was asked for must not be reported as an error, so the sink is checked after
    // Terminate.
    EXPECT_TRUE(sink->Errors().empty());
    sink->Release();
    // Released by hand, because the smart pointer would otherwise let go only at the end of the
    // scope, after CoUninitialize.
    itf = nullptr;
    CoUninitialize();
}

} // namespace
