// The data server against the example line: the installation of examples/installation laid out
// as the main job does it, the HMI runtime playing the line's scenario on a fast plant clock with
// the collection service as its server component (ZDcsExe in its own process, or ZDcs.so inside
// the runtime), the program ZDas beside it with the service under this computer's name (local
// COM; the network proxy is not even registered), and a user program (this test) with a
// VBComItf of ZDas: a link gets the values the line gives its item (a machine's cell as the
// scenario changes it), the service's version item answers with the version of the service's
// module, and ZDas's TCP module gives a TCP client the service's date and the server list's
// connected flag as text.
#include "dataserver/VBComItfDefs.h"
#include "dataserver/tests/net/ChildService.h"
#include "dataserver/tests/net/VBComEventCounter.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/base/Text.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Environment.h"
#include "platform/win/VersionInfo.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using das_net_test::ChildService;
using dcs::testkit::ScopedEnv;

const fs::path kBin = fs::path(ZDAS_PROGRAM).parent_path();

// Plant seconds per real second: the line starts running 60 plant seconds after the start.
constexpr double kRate = 4.0;

bool WaitUntil(const std::function<bool()>& fn, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fn();
}

using dcs::testkit::ReadFileBytes;
using dcs::testkit::WriteFileBytes;

using Sink = das_net_test::VBComEventCounter;

// Cell (0, 0) of a table value as text ("" when there is none).
std::string FirstCell(const VARIANT& table)
{
    if ((table.vt & VT_ARRAY) == 0 || table.parray == nullptr) return {};
    _variant_t cell;
    if (FAILED(GetSafeArrayElement2D(0, 0, table.parray, &cell))) return {};
    _variant_t text;
    if (FAILED(::VariantChangeType(&text, &cell, 0, VT_BSTR))) return {};
    return static_cast<const char*>(_bstr_t(text.bstrVal));
}

// A table value as text: rows by line, cells by " | " (for failure messages).
std::string TableText(const VARIANT& table)
{
    if ((table.vt & VT_ARRAY) == 0 || table.parray == nullptr) return "(no table)";
    std::string out;
    try {
        for (LONG r = GetSafeArrayLBound(table.parray, 2); r <= GetSafeArrayUBound(table.parray, 2); ++r) {
            for (LONG c = GetSafeArrayLBound(table.parray, 1); c <= GetSafeArrayUBound(table.parray, 1); ++c) {
                _variant_t cell, text;
                if (SUCCEEDED(GetSafeArrayElement2D(r, c, table.parray, &cell)) &&
                    SUCCEEDED(::VariantChangeType(&text, &cell, 0, VT_BSTR)))
                    out += static_cast<const char*>(_bstr_t(text.bstrVal));
                out += " | ";
            }
            out += "\n";
        }
    } catch (const _com_error&) {
        out += "(not two-dimensional)";
    }
    return out;
}

// The example installation in a work folder of its own, with its registry, data and COM runtime
// directories beside it, and the HMI runtime playing the line with one service component.
class ExampleLine
{
  public:
    enum class Service { Program, Library };

    ExampleLine(const fs::path& work, Service service) : m_work(work), m_inst(work / "installation")
    {
        fs::create_directories(m_work / "data");
        fs::create_directories(m_work / "registry");
        fs::create_directories(m_work / "run");
        ::chmod((m_work / "run").c_str(), 0700);
        m_env.emplace_back("DCS_DATA_DIR", (m_work / "data").string());
        m_env.emplace_back("DCS_REGISTRY_DIR", (m_work / "registry").string());
        m_env.emplace_back("DCS_COM_RUNTIME_DIR", (m_work / "run").string());
        m_env.emplace_back("DCS_DRIVE_C", m_inst.string());
        m_env.emplace_back("TZ", "UTC");
        for (const char* name : {"ZarvoDcsDir", "VisuDir", "Alarms", "Warnings", "Rejects", "FileID", "MaxPresets",
                                 "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            m_env.emplace_back(name, std::nullopt);
        m_component = service == Service::Program ? "ZDcsExe.DcsServiceItf.1" : "ZDcs.Service.1";
        m_module = m_inst / "ZarvoDcs" / (service == Service::Program ? "ZDcsExe" : "ZDcs.so");
    }

    // Lays the installation out, registers the servers; false with the reason in why.
    bool Prepare(std::string& why)
    {
        auto run = [&](const std::vector<std::string>& argv) {
            const auto r = dcs::testkit::RunCapture(argv, 120000, true);
            if (r.exitCode != 0) why = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.out;
            return r.exitCode == 0;
        };
        const std::string script = std::string(DCS_SOURCE_DIR) + "/scripts/make_installation.sh";
        if (!run({script, m_inst.string(), (kBin / "setupcopy32").string()})) return false;
        for (const char* server : {"ZXls.so", "ZVisuMdb.so", "ZPresetsMdb.so"})
            if (!run({(kBin / "dcs-regsvr").string(), (kBin / server).string()})) return false;
        const fs::path dir = m_inst / "ZarvoDcs";
        fs::create_directories(dir / "Backup");
        fs::copy_file(kBin / m_module.filename(), m_module);
        fs::copy_file(kBin / "TraceView", dir / "TraceView");
        if (m_module.extension() == ".so") {
            if (!run({(kBin / "dcs-regsvr").string(), m_module.string()})) return false;
        } else if (!run({m_module.string(), "/RegServer"})) {
            return false;
        }
        if (!run({(dir / "TraceView").string(), "/RegServer"})) return false;
        if (!run({(kBin / "hmiruntime").string(), "/RegServer"})) return false;
        // The line's project with this run's service component.
        const fs::path runtime = m_inst / "Mira2000" / "Runtime";
        m_project = runtime / "line-das.ini";
        std::string project = ReadFileBytes(runtime / "line.ini");
        project = std::regex_replace(project, std::regex("Components=[^\r\n]*"), "Components=" + m_component);
        WriteFileBytes(m_project, project);
        return true;
    }

    // Plays the line from Monday 2 March 2026 13:57:00 on the fast clock, shared by every
    // program started from now on.
    void Start()
    {
        char anchor[64];
        std::snprintf(anchor, sizeof anchor, "%.6f",
                      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        m_env.emplace_back("DCS_CLOCK_START", "2026-03-02 13:57:00");
        m_env.emplace_back("DCS_CLOCK_RATE", std::to_string(kRate));
        m_env.emplace_back("DCS_CLOCK_ANCHOR", anchor);
        m_runtime = std::make_unique<ChildService>(
            std::vector<std::string>{(kBin / "hmiruntime").string(), m_project.string()});
    }

    // The runtime's log so far (its project names line.log).
    std::string Log() const { return ReadFileBytes(m_inst / "Mira2000" / "Runtime" / "line.log"); }

    // True once the service answered a ping as running (its start, setupcopy32 included, is done).
    bool ServiceRunning() const
    {
        return Log().find(m_component + "\tSPing\t0x00000000\tSERVER_ACTIVE") != std::string::npos;
    }

    // Stops the runtime as an operator does (SIGINT); true when it ended in time.
    bool Stop()
    {
        if (!m_runtime) return true;
        const bool ok = m_runtime->Stop(SIGINT, 60000);
        m_runtime.reset();
        return ok;
    }

    const fs::path& Module() const { return m_module; }

  private:
    fs::path m_work, m_inst, m_project, m_module;
    std::string m_component;
    std::list<ScopedEnv> m_env;
    std::unique_ptr<ChildService> m_runtime;
};

// A loopback port that ZTcp accepts in its settings (1 to 15999) and that is free at the moment.
int FreeZTcpSettingsPort()
{
    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 10000 + static_cast<int>(random() % 6000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 15999;
}

// ZDas in a folder of its own, with this computer as its only collection service and, with a
// port, its TCP module ZTcp listening there on loopback. It keeps the real clock, as its waits
// are meant in real time.
std::unique_ptr<ChildService> StartDataServer(const fs::path& dir, int ztcpPort = 0)
{
    ScopedEnv start{"DCS_CLOCK_START", std::nullopt}, rate{"DCS_CLOCK_RATE", std::nullopt},
        anchor{"DCS_CLOCK_ANCHOR", std::nullopt};
    fs::create_directories(dir);
    fs::copy_file(ZDAS_PROGRAM, dir / "ZDas");
    fs::copy_file(std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDas_1033.txt",
                  dir / "ZDas_1033.txt");
    std::string ini = "[setup]\nLanguage=1033\nDebugLevel=0\nReconnectInterval=10\nPingInterval=60\n"
                      "StdTimeout=5000\n[ServerList]\n1=" +
                      dcs::base::Upper(dcs::win::ComputerName()) + "=1\n";
    if (ztcpPort != 0) {
        fs::copy_file(kBin / "ZTcp.so", dir / "ZTcp.so");
        fs::copy_file(kBin / "ZTcp_1033.txt", dir / "ZTcp_1033.txt");
        const auto r =
            dcs::testkit::RunCapture({(kBin / "dcs-regsvr").string(), (dir / "ZTcp.so").string()}, 60000, true);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        ini += "[InterfaceList]\n1=Ztcp.ZarvoExtItf=1\n[ZTCP]\nTCP_Port=" + std::to_string(ztcpPort) +
               "\nBindAddress=127.0.0.1\n";
    }
    WriteFileBytes(dir / "ZDas.ini", ini);
    return std::make_unique<ChildService>(std::vector<std::string>{(dir / "ZDas").string()});
}

// One request to ZTcp on a loopback port, as a TCP client sends it (text and NUL); the reply
// without its end character and NUL, or "<no reply>" when none came within the time.
std::string AskZTcp(int port, const std::string& request, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = -1;
    while (std::chrono::steady_clock::now() < end) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0) return "<no connection>";
    const std::string bytes = request + '\0';
    std::string reply = "<no reply>";
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        std::string got;
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            const std::size_t mark = got.find("\xEA", 0);
            if (mark != std::string::npos && mark + 1 < got.size()) {
                reply = got.substr(0, mark);
                break;
            }
        }
    }
    ::close(fd);
    return reply;
}

// A run of the line: the service component, the item a user program links to, and the values
// (regular expressions) that link must show, in this order, while the line plays.
struct LineCase {
    const char* name;
    ExampleLine::Service service;
    const char* item;
    std::vector<std::string> values;
};

// With either service the first machine's current status cell follows the scenario: running (1)
// from 13:58:00, then stopped (3 at 13:58:45, 2 at 13:59:30; each comes again later).
const LineCase kCases[] = {
    {"ZDcsExe", ExampleLine::Service::Program, "Wrapper1_1D!E25", {"1", "[23]"}},
    {"ZDcsInHmiRuntime", ExampleLine::Service::Library, "Wrapper1_1D!E25", {"1", "[23]"}},
};

class LineLinkTest : public ::testing::TestWithParam<LineCase>
{
};

// The data server reaches the service by local COM, a user program's link gets the values the
// line gives its item, "<SERVER>.DCS!Version" answers with the version record of the service's
// module, and the end of the line reaches the user program as a link that is down.
TEST_P(LineLinkTest, LinkFollowsTheLineAndTheServiceVersionAnswers)
{
    const LineCase& c = GetParam();
    dcs::testkit::TempDir work{"dcs_das_line"};
    ExampleLine line(work.Path(), c.service);
    std::string why;
    ASSERT_TRUE(line.Prepare(why)) << why;
    line.Start();
    ASSERT_TRUE(WaitUntil([&] { return line.ServiceRunning(); }, 60000)) << line.Log();
    const int ztcpPort = FreeZTcpSettingsPort();
    auto zdas = StartDataServer(work.Path() / "zdas", ztcpPort);
    const std::string host = dcs::base::Upper(dcs::win::ComputerName());
    {
        dcs::testkit::ComScope com;
        dcs::dataserver::RegisterVBComProxies();
        IVBComPtr pVB;
        ASSERT_TRUE(WaitUntil(
            [&] {
                return ::CoCreateInstance(CLSID_VBComItf, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IVBCom>::value,
                                          reinterpret_cast<void**>(&pVB.GetInterfacePtr())) == S_OK;
            },
            20000));
        Sink* pSink = nullptr;
        ASSERT_EQ(Sink::Create(&pSink), S_OK);
        IConnectionPoint* pCP = nullptr;
        DWORD dwCookie = 0;
        ASSERT_EQ(pSink->AdviseTo(pVB, &pCP, &dwCookie), S_OK);

        // The service's version through the data server's connection (a one-time read).
        const std::optional<std::string> expected =
            dcs::win::QueryVersionString(line.Module().string(), "ProductVersion");
        ASSERT_TRUE(expected.has_value());
        std::string version;
        HRESULT hrVersion = E_FAIL;
        // What the data server knows of its connection and its errors, for failure messages.
        auto state = [&] {
            std::string text;
            for (const char* item : {"SYSTEM!SERVERS", "SYSTEM!ERRORS"}) {
                _variant_t v;
                const HRESULT hr = pVB->GetData(_bstr_t(item), &v, 5000, 0);
                text += std::string(item) + " (" + std::to_string(hr) + "):\n" + TableText(v);
            }
            return text;
        };
        EXPECT_TRUE(WaitUntil(
            [&] {
                _variant_t v;
                hrVersion = pVB->GetData(_bstr_t((host + ".DCS!Version").c_str()), &v, 5000, 0);
                if (hrVersion != S_OK) return false;
                version = FirstCell(v);
                return true;
            },
            30000))
            << std::hex << hrVersion << "\n"
            << state();
        EXPECT_EQ(version, *expected);

        // ZTcp in the data server: a date (the service's clock, on the line's plant clock) and a
        // boolean (the connected column of the server list) reach a TCP client as text.
        const std::string time = AskZTcp(ztcpPort, "getdata " + host + ".DCS!TIME");
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(02\.03\.2026 1[34]:[0-5]\d:[0-5]\d\t\n)"))) << time;
        EXPECT_EQ(AskZTcp(ztcpPort, "getdata SYSTEM!SERVERS"), host + "\tTRUE\t\n");

        // The link: every value the events announce, in order of change.
        ASSERT_EQ(pVB->StartLink(_bstr_t((host + "." + c.item).c_str()), 0, 0), S_OK);
        std::vector<std::string> seen;
        int events = 0;
        auto sawValues = [&] {
            const int n = pSink->newData.load();
            if (n != events) {
                events = n;
                _variant_t v;
                if (pVB->GetLinkData(0, &v, -1, 0, 0) == S_OK) {
                    const std::string cell = FirstCell(v);
                    if (seen.empty() || seen.back() != cell) seen.push_back(cell);
                }
            }
            auto it = seen.begin();
            for (const std::string& expected : c.values) {
                const std::regex re(expected);
                it = std::find_if(it, seen.end(), [&](const std::string& v) { return std::regex_match(v, re); });
                if (it == seen.end()) return false;
            }
            return true;
        };
        EXPECT_TRUE(WaitUntil(sawValues, 60000)) << "values: " << testing::PrintToString(seen) << "\n" << state();

        // The line stops: the service tells the data server, which tells the user program that
        // its link is down.
        EXPECT_EQ(pSink->down.load(), 0);
        EXPECT_TRUE(line.Stop()) << line.Log();
        EXPECT_TRUE(WaitUntil([&] { return pSink->down.load() >= 1; }, 20000)) << state();
        pCP->Unadvise(dwCookie);
        pCP->Release();
        pSink->Release();
    }
    EXPECT_TRUE(zdas->Stop(SIGINT, 20000));
}

INSTANTIATE_TEST_SUITE_P(Services, LineLinkTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
