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
#include "dataserver/tests/e2e/ExampleLine.h"
#include "dataserver/tests/net/VBComEventCounter.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/win/VersionInfo.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

namespace
{

using das_line_test::ExampleLine;
using das_line_test::FirstCell;
using das_line_test::TableText;
using das_line_test::WaitUntil;
using Sink = das_net_test::VBComEventCounter;
namespace fs = std::filesystem;

// Cells of column 0 of a table value, as texts, row by row.
std::vector<std::string> FirstColumn(const VARIANT& table)
{
    std::vector<std::string> cells;
    if ((table.vt & VT_ARRAY) == 0 || table.parray == nullptr) return cells;
    for (LONG r = 0; r <= GetSafeArrayUBound(table.parray, 2); ++r) {
        _variant_t cell, text;
        if (FAILED(GetSafeArrayElement2D(r, 0, table.parray, &cell)) ||
            FAILED(::VariantChangeType(&text, &cell, 0, VT_BSTR)))
            return cells;
        cells.push_back(static_cast<const char*>(_bstr_t(text.bstrVal)));
    }
    return cells;
}

// A version text's four numbers (split at "." and ","; missing ones 0).
std::vector<int> VersionNumbers(const std::string& version)
{
    std::vector<int> numbers;
    std::stringstream text(version);
    for (std::string part; numbers.size() < 4 && std::getline(text, part, '.');) {
        std::stringstream inner(part);
        for (std::string piece; numbers.size() < 4 && std::getline(inner, piece, ',');)
            numbers.push_back(std::atoi(piece.c_str()));
    }
    numbers.resize(4);
    return numbers;
}

// ZDas's TCP module ZTcp beside the data server in dir, registered; the ZDas.ini sections that
// load it listening on the port on loopback.
std::string InstallZTcp(const fs::path& dir, int port)
{
    fs::create_directories(dir);
    fs::copy_file(das_line_test::kBin / "ZTcp.so", dir / "ZTcp.so");
    fs::copy_file(das_line_test::kBin / "ZTcp_1033.txt", dir / "ZTcp_1033.txt");
    const auto r = dcs::testkit::RunCapture(
        {(das_line_test::kBin / "dcs-regsvr").string(), (dir / "ZTcp.so").string()}, 60000, true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return "[InterfaceList]\n1=Ztcp.ZarvoExtItf=1\n[ZTCP]\nTCP_Port=" + std::to_string(port) +
           "\nBindAddress=127.0.0.1\n";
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
// module (one that has the TIME item) and "<SERVER>.DCS!Topics" with the machines' topics, the
// data server's clock synchronisation gets as far as writing its time to the service, and the
// end of the line reaches the user program as a link that is down.
TEST_P(LineLinkTest, LinkFollowsTheLineAndTheServiceVersionAnswers)
{
    const LineCase& c = GetParam();
    dcs::testkit::TempDir work{"dcs_das_line"};
    ExampleLine line(work.Path(), c.service);
    std::string why;
    ASSERT_TRUE(line.Prepare(why)) << why;
    line.Start();
    ASSERT_TRUE(WaitUntil([&] { return line.ServiceRunning(); }, 60000)) << line.Log();
    // The data server keeps the service's clock in step and traces what it does: its clock (the
    // real one) is far from the line's, so the first check writes.
    // ZTcp in it gives a TCP client the service's values.
    const int ztcpPort = dcs::testkit::FreeLoopbackPort(10000, 6000); // ZTcp takes 1 to 15999
    const std::string ztcp = InstallZTcp(work.Path() / "zdas", ztcpPort);
    auto zdas = das_line_test::StartDataServer(work.Path() / "zdas", "DebugLevel=4\nAutoTimeSync=1\n", ztcp);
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
        EXPECT_GE(VersionNumbers(version), (std::vector<int>{1, 3, 0, 2})) << version;

        // The machines' topics in configuration order.
        _variant_t topics;
        EXPECT_EQ(pVB->GetData(_bstr_t((host + ".DCS!Topics").c_str()), &topics, 5000, 0), S_OK) << state();
        EXPECT_EQ(FirstColumn(topics), (std::vector<std::string>{"Wrapper1", "Cartoner2", "Palletiser3"}));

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

        // The clock synchronisation read the service's time and its first machine's topic: it
        // writes to that machine's cells (at its first check, some 20 s after the connection),
        // and none of its steps listed an error.
        const std::string write = "CComSetTime::SendTime; " + host + ".Wrapper1_pp!B10,B1";
        EXPECT_TRUE(WaitUntil([&] { return line.TraceLog().find(write) != std::string::npos; }, 40000))
            << line.TraceLog() << "\n"
            << state();
        EXPECT_EQ(state().find("CComSetTime::"), std::string::npos) << state();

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
