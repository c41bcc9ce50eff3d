// Late binding from another process: this program serves WinInfo and StringConversion (loaded
// in-process, registered as local-server class objects on an STA thread), a test window program
// shows a window, and a Python client (latebinding/late_binding_client.py) calls both classes by
// name through IDispatch over the cross-process wire, as a script would.
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "support/wininfo/ZarvoInfo.h"

#include "platform/com/Com.h"
#include "platform/win/Handle.h"
#include "platform/win/Process.h"
#include "platform/win/Sync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

TEST(ZarvoInfoLateBinding, PythonClientCallsBothClassesByNameFromAnotherProcess)
{
    const char* runtime = std::getenv("DCS_COM_RUNTIME_DIR"); // the program's own (desktop_windows_test.cpp)
    ASSERT_NE(runtime, nullptr);
    dcs::testkit::InprocServer library(ZARVOINFO_LIBRARY);
    ASSERT_EQ(library.Registered(), S_OK) << library.Error();
    dcs::testkit::TempDir dir;
    const std::string ini = (dir / "late.ini").string();
    const std::string stamp = (dir / "stamp.txt").string();
    std::ofstream(stamp) << "x";

    dcs::testkit::ComScope com;
    HANDLE window = dcs::win::StartProcess({WININFO_TEST_WINDOW, "Untitled - Notepad", "Notepad"});
    ASSERT_NE(window, nullptr);
    {
        dcs::testkit::ClassHost host({CLSID_WinInfo, CLSID_StringConversion});
        ASSERT_EQ(host.Start(), S_OK);
        const dcs::testkit::RunResult run =
            dcs::testkit::RunPythonFile(std::string(DCS_TEST_DIR) + "/latebinding/late_binding_client.py",
                                        {std::string(DCS_SOURCE_DIR) + "/platform/com/tests/python", runtime, ini,
                                         stamp, std::to_string(getpid()), "dcs_wininfo_tests"});
        host.Stop();
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_NE(run.out.find("\n0 failed"), std::string::npos) << run.out;
    }
    EXPECT_EQ(WaitForSingleObject(window, 5000), WAIT_OBJECT_0) << "the client closed the window";
    TerminateProcess(window, 9);
    CloseHandle(window);
}

} // namespace
