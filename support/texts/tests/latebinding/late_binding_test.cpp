// Late binding from another process: this program serves the classes of ZPresetsMdb, ZVisuMdb
// and ZXls (loaded in-process, registered as local-server class objects on an STA thread), and
// a Python client (late_binding_client.py) creates their objects and calls them by name
// through IDispatch over the cross-process wire.
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"
#include "platform/win/Threads.h"
#include "support/common/tests/DbTestSupport.h"
#include "support/presets/PresetDefsItf.h"
#include "support/presets/tests/PresetsTestSupport.h"
#include "support/texts/VisuTextItf.h"
#include "support/xls/ZXls.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using EntryPoint = HRESULT (*)();

// Registers a server library; the support servers stay loaded once loaded, as in any host.
HRESULT RegisterLibrary(const char* path)
{
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << dlerror();
        return E_FAIL;
    }
    auto fn = reinterpret_cast<EntryPoint>(dlsym(h, "DllRegisterServer"));
    const HRESULT hr = fn ? fn() : E_FAIL;
    dlclose(h);
    return hr;
}

TEST(LateBindingAcrossProcesses, PythonClientCallsPresetsTextsAndXlsByName)
{
    dcs_test::TempDir runtime;
    ::setenv("DCS_COM_RUNTIME_DIR", runtime.Str().c_str(), 1);
    dcs_test::PresetDatabases presets;
    dcs_test::TempDir textDir;
    const std::string texts = textDir.File("VisuTexts.mdb");
    dcs_test::RunSql(texts, dcs_test::ExampleScript("VisuTexts.sql"));
    const std::string xls = std::string(DCS_SOURCE_DIR) + "/support/xls/tests/fixtures/biff8_labels.xls";

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(RegisterLibrary(ZPRESETSMDB_LIBRARY), S_OK);
    ASSERT_EQ(RegisterLibrary(ZVISUMDB_LIBRARY), S_OK);
    ASSERT_EQ(RegisterLibrary(ZXLS_LIBRARY), S_OK);
    {
        dcs::testkit::ClassHost host({CLSID_PresetDefs, CLSID_VisuTextObj, CLSID_XlsObj});
        ASSERT_EQ(host.Start(), S_OK);
        const dcs::win::RunResult run = dcs::win::RunProgram(
            {"/usr/bin/python3", std::string(DCS_TEST_DIR) + "/latebinding/late_binding_client.py",
             std::string(DCS_SOURCE_DIR) + "/platform/com/tests/python", runtime.Str(), presets.Defs(), texts, xls},
            120000, true);
        host.Stop();
        ASSERT_EQ(run.status, dcs::win::RunStatus::Exited);
        EXPECT_EQ(run.exitCode, 0u) << "the client's output tells what failed";
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
}

} // namespace
