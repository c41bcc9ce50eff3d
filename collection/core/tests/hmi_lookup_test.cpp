// The collection service's look-up of the HMI runtime while no runtime runs: the runtime's
// classes are registered (as an installation has them) but name no start command, so the look-up
// answers false at once and starts nothing.
#include "collection/core/HmiRuntime.h"
#include "platform/hmi/VisiWin.h"
#include "platform/testkit/ComTestKit.h"

#include <chrono>
#include <filesystem>

namespace
{

// True when a process of the given program runs.
bool ProgramRuns(const std::filesystem::path& program)
{
    std::error_code ec;
    const auto wanted = std::filesystem::weakly_canonical(program, ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code ec2;
        const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
        if (!ec2 && exe == wanted) return true;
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
    EXPECT_FALSE(ProgramRuns(HMIRUNTIME_PROGRAM));
}

} // namespace
