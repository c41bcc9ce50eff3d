// Data servers of another process (test_das) on the library ZDcs.so inside the HMI runtime: they
// reach DcsNetConnectItf by local COM, get DcsReady and the values of their links, and one that
// ignores its stop (keeps its per-client object, answers late or never) does not hold the
// service up nor make it touch a client whose thread still runs (the sanitizer builds see that).
#include "collection/inproc/tests/host/ZDcsHostInstall.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#ifdef TEST_DAS_PROGRAM
#include "collection/core/tests/net/ChildDas.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#ifdef TEST_DAS_PROGRAM

namespace
{

namespace fs = std::filesystem;
using net_test::ChildDas;

using dcs::testkit::ReadFileText;

// One runtime line: its time (milliseconds of the day), method and state.
struct LogLine {
    long long ms = 0;
    std::string method;
    std::string state;
};

std::vector<LogLine> LogOf(const std::string& log, const std::string& component)
{
    std::vector<LogLine> out;
    std::istringstream in(log);
    std::string line;
    const std::regex time(R"(\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}))");
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t'))
            f.push_back(field);
        std::smatch m;
        if (f.size() < 4 || f[1] != component || !std::regex_match(f[0], m, time)) continue;
        LogLine l;
        l.ms = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
        l.method = f[2];
        l.state = f.size() > 4 ? f[4] : std::string();
        out.push_back(l);
    }
    return out;
}

const LogLine* Find(const std::vector<LogLine>& lines, const std::string& method)
{
    for (const LogLine& l : lines)
        if (l.method == method) return &l;
    return nullptr;
}

// ZDcs.so in a folder of its own (example configuration and global.xls, without machines, the given
// WaitBeforeTerminate), registered; a project that runs it for runSeconds.
class ZDcsClients : public ::testing::Test
{
  protected:
    ZDcsClients()
        : m_run("DCS_COM_RUNTIME_DIR", (m_root / "run").string()),
          m_registry("DCS_REGISTRY_DIR", (m_root / "registry").string())
    {
    }

    void Install(int nWaitBeforeTerminate, int runSeconds)
    {
        zdcs_host_test::InstallZDcsProject(m_root.Path(), nWaitBeforeTerminate, runSeconds, true);
    }

    void StartRuntime()
    {
        m_runtime = std::async(std::launch::async, [this] {
            return dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, (m_root / "line.ini").string()}, 90000, true);
        });
    }

    // Makes connect object k until the service runs (outside its running state it refuses).
    static bool CreateWhenRunning(ChildDas& das, int k)
    {
        const std::string expected = "create " + std::to_string(k) + " 0x00000000";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (das.Call("create " + std::to_string(k)) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    dcs::testkit::TempDir m_root{"dcs_zdcs_clients"};
    dcs::testkit::ScopedEnv m_run;
    dcs::testkit::ScopedEnv m_registry;
    std::future<dcs::testkit::RunResult> m_runtime;
};

TEST_F(ZDcsClients, ClientOfAnotherProcessGetsDcsReadyValuesAndItsStop)
{
    Install(5000, 8);
    StartRuntime();
    ChildDas das;
    ASSERT_TRUE(CreateWhenRunning(das, 1));
    const std::string connected = das.Call("connect 1 Probe");
    EXPECT_TRUE(std::regex_match(connected, std::regex("connect 1 0x00000000 [1-9][0-9]*"))) << connected;
    das.Call("autorelease 1");
    EXPECT_TRUE(das.WaitFor("ready 1", 5000)) << "DcsReady";

    // A single read of the library's version (its own version block, not the runtime's).
    EXPECT_EQ(das.Call("start 1 1 X.DCS!VERSION 4"), "start 1 0x00000000");
    auto line = das.WaitFor("data 1 1 ", 5000);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "data 1 1 I4:0 A1(1)[A1(1)[A1(1)[S:4.1.0.7]]]");
    // Reads of the service's clock a second apart: each answers the time of its read.
    std::vector<double> times;
    const std::regex timeLine(R"(data 1 (\d) I4:0 A1\(1\)\[A1\(1\)\[A1\(1\)\[DATE:([0-9.]+)\]\]\])");
    for (int id = 2; id <= 4; ++id) {
        if (id > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_EQ(das.Call("start 1 " + std::to_string(id) + " X.DCS!TIME 4"), "start 1 0x00000000");
        line = das.WaitFor("data 1 " + std::to_string(id) + " ", 5000);
        ASSERT_TRUE(line) << "read " << id;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line->text, m, timeLine)) << line->text;
        times.push_back(std::stod(m[2]));
    }
    EXPECT_LT(times.front(), times.back()) << "the clock runs on";
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x00000000");

    // The runtime's end stops the client: DcsShutdown, after which it lets its object go.
    EXPECT_TRUE(das.WaitFor("shutdown 1", 20000));
    const auto result = m_runtime.get();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    const auto calls = LogOf(ReadFileText(m_root / "line.log"), "ZDcs.Service.1");
    const LogLine* stop = Find(calls, "SStopServer");
    ASSERT_NE(stop, nullptr) << result.out;
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x80004003") << "the object was let go";
}

// A client that does not go away when it is told to stop.
struct StubbornClient {
    const char* name;
    const char* command; // test_das command after the connect (empty: none)
};

void PrintTo(const StubbornClient& c, std::ostream* os)
{
    *os << c.name;
}

class ZDcsStubbornClient : public ZDcsClients, public ::testing::WithParamInterface<StubbornClient>
{
};

TEST_P(ZDcsStubbornClient, DoesNotHoldTheServiceUp)
{
    // WaitBeforeTerminate 3000: the service waits no time for its clients before it ends them.
    Install(3000, 4);
    StartRuntime();
    ChildDas das;
    ASSERT_TRUE(CreateWhenRunning(das, 1));
    ASSERT_TRUE(std::regex_match(das.Call("connect 1 Stubborn"), std::regex("connect 1 0x00000000 [0-9]+")));
    if (*GetParam().command != '\0') das.Call(GetParam().command);
    ASSERT_TRUE(das.WaitFor("ready 1", 5000));
    EXPECT_EQ(das.Call("start 1 1 X.DCS!TIME 2"), "start 1 0x00000000");
    ASSERT_TRUE(das.WaitFor("data 1 1 ", 5000));

    // The client hears of the stop and keeps its object; the service ends all the same, and
    // the runtime's process stays clean.
    EXPECT_TRUE(das.WaitFor("shutdown 1", 20000));
    const auto result = m_runtime.get();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("Sanitizer"), std::string::npos) << result.out;
    const std::string log = ReadFileText(m_root / "line.log");
    const auto runtime = LogOf(log, "hmiruntime");
    const auto calls = LogOf(log, "ZDcs.Service.1");
    const LogLine* end = Find(runtime, "Stop (scenario end)");
    const LogLine* stop = Find(calls, "SStopServer");
    ASSERT_NE(end, nullptr) << log;
    ASSERT_NE(stop, nullptr) << log;
    EXPECT_LT(stop->ms - end->ms, 3000 + 500) << "SStopServer within WaitBeforeTerminate";
    ASSERT_NE(Find(calls, "SExitServer"), nullptr) << log;
    // The client's object was cut off from the service: its calls fail now.
    const std::string ping = das.Call("ping 1");
    EXPECT_NE(ping, "ping 1 0x00000000") << ping;
}

INSTANTIATE_TEST_SUITE_P(Clients, ZDcsStubbornClient,
                         ::testing::Values(StubbornClient{"KeepsItsObject", ""},
                                           StubbornClient{"AnswersItsStopLate", "slowshutdown 1 500"},
                                           StubbornClient{"NeverAnswersItsStop", "slowshutdown 1 60000"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

#endif // TEST_DAS_PROGRAM
