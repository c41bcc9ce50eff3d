// A folder of its own for ZDcs.so inside the HMI runtime: the library with the example
// configuration (no machines), its English texts, a copy tool that does nothing, the shift
// folders and (unless left out) global.xls; the library, the spreadsheet library and the runtime
// registered with the registry and runtime folder the test has set; a project line.ini that plays
// "ZDcs.Service.1" for runSeconds.
#pragma once

#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace zdcs_host_test
{

inline void InstallZDcsProject(const std::filesystem::path& root, int waitBeforeTerminateMs, int runSeconds,
                               bool withGlobalXls)
{
    namespace fs = std::filesystem;
    using dcs::testkit::ReadFileText;
    using dcs::testkit::WriteFileBytes;
    const fs::path lib = root / "ZDcs.so";
    fs::copy_file(ZDCS_LIBRARY, lib);
    const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
    std::string ini = ReadFileText(example / "ZDcs.ini");
    ini = std::regex_replace(ini, std::regex("\nMachinesCount=[^\n]*"), "\nMachinesCount=0");
    ini = std::regex_replace(ini, std::regex("\nWaitBeforeTerminate=[^\n]*"),
                             "\nWaitBeforeTerminate=" + std::to_string(waitBeforeTerminateMs));
    WriteFileBytes(root / "ZDcs.ini", ini);
    WriteFileBytes(root / "ZDcs_1033.txt", ReadFileText(example / "ZDcs_1033.txt"));
    if (withGlobalXls) fs::copy_file(example / "global.xls", root / "global.xls");
    WriteFileBytes(root / "setupcopy32", "#!/bin/sh\nexit 0\n");
    fs::permissions(root / "setupcopy32", fs::perms::owner_all);
    for (int n = 1; n <= 3; ++n)
        fs::create_directories(root / ("Shift." + std::to_string(n)));
    // The shift control reads global.xls through the spreadsheet library, in the runtime's process.
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, ZXLS_LIBRARY}, 30000, true).exitCode, 0);
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, lib.string()}, 30000, true).exitCode, 0);
    ASSERT_EQ(dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true).exitCode, 0);
    WriteFileBytes(root / "line.vwl", "SpsReady 310 = 1\nCounter 310 = 0\n");
    WriteFileBytes(root / "line.vws", "every 0.5: add Counter 1\nat " + std::to_string(runSeconds) + ": end\n");
    WriteFileBytes(root / "line.ini", "[Project]\nVariables=line.vwl\nScenario=line.vws\nComponents=ZDcs.Service.1\n"
                                      "PingMs=250\n");
}

} // namespace zdcs_host_test
