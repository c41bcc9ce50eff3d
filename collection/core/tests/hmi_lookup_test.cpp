// The collection service's look-up of the HMI runtime while no runtime runs: the runtime's
// classes are registered (as an installation has them) but name no start command, so the look-up
// answers false at once and starts nothing.
#include "collection/core/HmiRuntime.h"
#include "platform/hmi/VisiWin.h"
#include "platform/testkit/ComTestKit.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

// True when this process has a child process (one that COM would have started).
bool HasChildProcess()
{
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command name may hold blanks, so read after its ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        if (rest >> state >> ppid && ppid == self) return true;
    }
    return false;
}

TEST(HmiLookup, WithoutARunningRuntimeTheLookUpAnswersFalseAtOnceAndStartsNothing)
{
    dcs::testkit::TempDir dir("dcs_hmi_lookup");
    dcs::testkit::ScopedEnv registry("DCS_REGISTRY_DIR", (dir / "registry").string());
    dcs::testkit::ScopedEnv runtimeDir("DCS_COM_RUNTIME_DIR", (dir / "run").string());
    const auto reg = dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true);
    ASSERT_EQ(reg.exitCode, 0) << reg.out;

    dcs::testkit::ComScope com;
    IUnknown* pKernel = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetActiveVWObject(dcs::hmi::CLSID_VWKernel, &pKernel));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(pKernel, nullptr);
    EXPECT_FALSE(HasChildProcess());
}

} // namespace
