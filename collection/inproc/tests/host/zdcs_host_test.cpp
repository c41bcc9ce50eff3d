// The library ZDcs.so in the HMI runtime's process: registered with dcs-regsvr, started by
// hmiruntime as the server component "ZDcs.Service.1", reached by a client of another process
// through DcsNetConnectItf while it runs, and stopped with the runtime.
#include "collection/core/DcsNetItf.h"
#include "collection/inproc/tests/host/ZDcsHostInstall.h"
#include "platform/com/Com.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace
{

namespace fs = std::filesystem;

using dcs::testkit::ReadFileText;

// The log lines of one component: method and state, in order.
std::vector<std::pair<std::string, std::string>> Calls(const std::string& log, const std::string& component)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t'))
            f.push_back(field);
        if (f.size() >= 4 && f[1] == component) out.emplace_back(f[2], f.size() > 4 ? f[4] : std::string());
    }
    return out;
}

// The library with its configuration, texts, copy tool and (unless left out) global.xls in a
// folder of its own, registered with the run's own registry and runtime folder, played by
// hmiruntime for 4 s with "ZDcs.Service.1" as its component.
class ZDcsInHmiRuntime : public ::testing::Test
{
  protected:
    ZDcsInHmiRuntime()
        : m_root("dcs_zdcs_host"), m_run("DCS_COM_RUNTIME_DIR", (m_root / "run").string()),
          m_registry("DCS_REGISTRY_DIR", (m_root / "registry").string())
    {
    }

    void LayOut(bool bGlobalXls) { zdcs_host_test::InstallZDcsProject(m_root.Path(), 5000, 4, bGlobalXls); }

    // Runs the project; meanwhile a client of this process creates the connect object inside the
    // runtime (tried for 3 s): its last answer.
    HRESULT Play(dcs::testkit::RunResult& result)
    {
        auto runtime = std::async(std::launch::async, [&] {
            return dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, (m_root / "line.ini").string()}, 60000, true);
        });
        HRESULT hrConnect = E_FAIL;
        {
            dcs::testkit::ComScope com;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < end) {
                IUnknown* pUnk = nullptr;
                hrConnect = CoCreateInstance(CLSID_DcsNetConnectItf, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&pUnk));
                if (pUnk != nullptr) pUnk->Release();
                if (SUCCEEDED(hrConnect)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        result = runtime.get();
        return hrConnect;
    }

    // "method state" of every call of the runtime into the service, in order.
    std::vector<std::string> Methods()
    {
        std::vector<std::string> methods;
        for (const auto& c : Calls(ReadFileText(m_root / "line.log"), "ZDcs.Service.1"))
            methods.push_back(c.first + " " + c.second);
        return methods;
    }

    dcs::testkit::TempDir m_root;
    dcs::testkit::ScopedEnv m_run;
    dcs::testkit::ScopedEnv m_registry;
};

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST_F(ZDcsInHmiRuntime, StartsActiveAnswersPingsServesConnectsAndStops)
{
    LayOut(true);
    dcs::testkit::RunResult result;
    const HRESULT hrConnect = Play(result);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(hrConnect, S_OK);

    const std::vector<std::string> methods = Methods();
    ASSERT_GE(methods.size(), 6u) << result.out;
    EXPECT_EQ(methods[3], "SInitServer SERVER_ON_INIT");
    EXPECT_EQ(methods[4], "SStartServer SERVER_ACTIVE");
    EXPECT_TRUE(AnyStartsWith(methods, "SPing SERVER_ACTIVE")) << result.out;
    EXPECT_NE(std::find(methods.begin(), methods.end(), "SStopServer "), methods.end()) << result.out;

    // The library's files lie beside it: its log holds the start.
    EXPECT_TRUE(fs::exists(m_root / "ZDcs.ini"));
    EXPECT_NE(ReadFileText(m_root / "ZDcs.log").find("*** Start ZDcs *** (Version: 4.1.0.7"), std::string::npos)
        << ReadFileText(m_root / "ZDcs.log");
    // After the run nothing serves the class, and the library is never started as a program.
    dcs::testkit::ComScope com;
    IUnknown* pUnk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_DcsNetConnectItf, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&pUnk)),
              CO_E_SERVER_EXEC_FAILURE);
}

// Without global.xls the core is not built: the service reports it and stays down, refuses
// clients, and the runtime plays its project to the end as if nothing had happened.
TEST_F(ZDcsInHmiRuntime, WithoutGlobalXlsStaysDownAndLeavesTheRuntimeRunning)
{
    LayOut(false);
    dcs::testkit::RunResult result;
    const HRESULT hrConnect = Play(result);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(hrConnect, SEC_E_SHUTDOWN_IN_PROGRESS);

    const std::vector<std::string> methods = Methods();
    ASSERT_GE(methods.size(), 6u) << result.out;
    EXPECT_EQ(methods[3], "SInitServer SERVER_ON_INIT");
    EXPECT_TRUE(AnyStartsWith(methods, "SPing SERVER_DOWN")) << result.out;
    EXPECT_FALSE(AnyStartsWith(methods, "SPing SERVER_ACTIVE")) << result.out;
    EXPECT_NE(std::find(methods.begin(), methods.end(), "SExitServer "), methods.end()) << result.out;
    EXPECT_NE(ReadFileText(m_root / "line.log").find("Stop (scenario end)"), std::string::npos);
    EXPECT_NE(ReadFileText(m_root / "ZDcs.log").find("*** Start ZDcs ***"), std::string::npos);
}

} // namespace
