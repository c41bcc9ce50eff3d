// ZDde as the data server loads it: the program ZDas with ZDde.ZarvoExtItf in its interface list,
// connected to the collection service stand-in test_dcs, and a DDE client in this process.
#include "dataserver/tests/net/ChildService.h"
#include "modules/dde/tests/DdeClientSupport.h"
#include "platform/base/Text.h"
#include "platform/dde/Ddeml.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Environment.h"
#include "platform/win/Messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using das_net_test::ChildService;

using ddetest::ClientCallback;
using ddetest::g_advData;
using ddetest::g_advLock;
using ddetest::Z;

// One ZDas with ZDde and one test_dcs for the whole suite: the module reads the server list
// and the topics on its 3 s timer, which a fixture per test would wait for again and again.
class ZDdeInDataServerTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        s_ = new Shared;
        Shared& s = *s_;
        s.host = dcs::base::Upper(dcs::win::ComputerName());
        dcs::testkit::InprocServer zdde(ZDDE_LIBRARY);
        ASSERT_EQ(zdde.Registered(), S_OK) << zdde.Error();
        fs::copy_file(ZDAS_PROGRAM, s.dir / "ZDas");
        fs::copy_file(DCS_SOURCE_DIR "/examples/installation/c/ZarvoDcs/ZDas_1033.txt", s.dir / "ZDas_1033.txt");
        std::ofstream(s.dir / "ZDas.ini")
            << "[setup]\nLanguage=1033\nDebugLevel=0\nLenOfErrorList=5000\nPingInterval=60\n[ServerList]\n1="
            << dcs::win::ComputerName()
            << "=1\n[InterfaceList]\n1=ZDde.ZarvoExtItf=1\n[ZDDE]\nTimeOut=3000\n"
               "Delimiter=,\n";
        std::ofstream(s.dir / "items.txt") << "DCS!TOPICS TAB m01/m02\n"
                                              "M01!A TAB 1,x/2,y\n"
                                              "M01!B R8 2.5\n"
                                              "M01!C I4 1\n";
        s.service = std::make_unique<ChildService>((s.dir / "items.txt").string());
        ASSERT_TRUE(s.service->WaitFor("registered 0x00000000"));
        s.zdas = std::make_unique<ChildService>(std::vector<std::string>{(s.dir / "ZDas").string()});
        ASSERT_TRUE(s.service->WaitFor("connect ", 20000)) << "ZDas connects by local COM";
    }
    static void TearDownTestSuite()
    {
        if (s_ && s_->zdas) {
            // The data server stops and terminates its modules on the way out.
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(s_->zdas->Stop(SIGINT, 20000));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        }
        if (s_ && ::testing::UnitTest::GetInstance()->current_test_suite()->failed_test_count() > 0) {
            // The data server's error log tells why a module did not answer.
            std::ifstream log(s_->dir / "ZDas.log");
            std::cerr << "ZDas.log:\n" << log.rdbuf() << "\n";
        }
        delete s_;
        s_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_, nullptr);
        ASSERT_NE(s_->zdas, nullptr);
        ASSERT_EQ(DdeInitialize(&client_, ClientCallback, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
        std::lock_guard<std::mutex> lock(g_advLock);
        g_advData.clear();
    }
    void TearDown() override { DdeUninitialize(client_); }

    HSZ Hsz(const std::string& s) const { return Client().Hsz(s); }
    HCONV Connect(const std::string& topic) const { return Client().Connect(topic); }
    // Connects once the module has read the data server's server list and topics.
    HCONV ConnectWhenKnown(const std::string& topic)
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (HCONV conv = Connect(topic)) return conv;
            if (std::chrono::steady_clock::now() > end) return nullptr;
            std::this_thread::sleep_for(500ms);
        }
    }
    ddetest::CDdeTestClient Client() const { return {client_, 5000}; }
    std::string Request(HCONV conv, const std::string& item, UINT fmt = CF_TEXT) const
    {
        return Client().Request(conv, item, fmt);
    }
    bool Poke(HCONV conv, const std::string& item, const std::string& text) const
    {
        return Client().Poke(conv, item, text);
    }
    bool Transact(HCONV conv, const std::string& item, UINT type) const { return Client().Transact(conv, item, type); }
    // Delivers this thread's DDE callbacks until fn holds or the time is up.
    bool PumpUntil(const std::function<bool()>& fn, std::chrono::milliseconds timeout = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            MSG m;
            while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&m);
            if (fn()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::size_t AdviseCount()
    {
        std::lock_guard<std::mutex> lock(g_advLock);
        return g_advData.size();
    }
    ChildService& Service() { return *s_->service; }
    // Waits for a line of test_dcs that starts with prefix and holds part.
    bool WaitForService(const std::string& prefix, const std::string& part, std::string* pLine)
    {
        const auto end = std::chrono::steady_clock::now() + 5s;
        std::string line;
        while (std::chrono::steady_clock::now() < end)
            if (Service().WaitFor(prefix, 1000, &line) && line.find(part) != std::string::npos) {
                if (pLine) *pLine = line;
                return true;
            }
        return false;
    }
    const std::string& Host() { return s_->host; }

    struct Shared {
        Shared() : runtime("zdde_das_e2e_rt"), env("DCS_COM_RUNTIME_DIR", runtime.Str()) {}
        dcs::testkit::TempDir runtime;
        dcs::testkit::ScopedEnv env;
        dcs::testkit::ComScope com;
        dcs::testkit::TempDir dir;
        std::string host;
        std::unique_ptr<ChildService> service;
        std::unique_ptr<ChildService> zdas;
    };
    static Shared* s_;
    DWORD client_ = 0;
};

ZDdeInDataServerTest::Shared* ZDdeInDataServerTest::s_ = nullptr;

TEST_F(ZDdeInDataServerTest, TopicsAndTheProbesBrowsing)
{
    HCONV machine = ConnectWhenKnown(Host() + ".M01");
    ASSERT_NE(machine, nullptr) << "the machine topic of the data server's server";
    EXPECT_NE(Connect(dcs::base::Lower(Host()) + ".m02"), nullptr);
    for (const char* topic : {"system", "Dde", "SYSTEM"})
        EXPECT_NE(Connect(topic), nullptr) << topic;

    // A topic without its server is refused, and the refusal shows in the data server's list:
    // one row more, the newest first (..., module, version, function, kind, count, number).
    HCONV sys = Connect("system");
    ASSERT_NE(sys, nullptr);
    const auto count = [&](const std::string& errors) { return std::atoi(errors.c_str() + errors.find(": ") + 2); };
    const int before = count(Request(sys, "errors"));
    EXPECT_EQ(Connect("M01"), nullptr);
    std::string errors;
    EXPECT_TRUE(PumpUntil([&] {
        errors = Request(sys, "errors");
        return count(errors) == before + 1;
    })) << errors;
    const std::size_t first = errors.find('\n') + 1;
    const std::string newest = errors.substr(first, errors.find('\n', first) + 1 - first);
    EXPECT_EQ(newest.substr(newest.find("\tZDde\t")), "\tZDde\t1.0.6\tCDde::DdeCallBackProc\t4\t1\t16\t\n") << errors;

    // The probe: the servers' table with its TRUE row, then the server's topics.
    EXPECT_EQ(Request(sys, "servers"), Z(Host() + "\tTRUE\t\n"));
    HCONV dcs = Connect(Host() + ".dcs");
    ASSERT_NE(dcs, nullptr);
    EXPECT_EQ(Request(dcs, "topics"), Z("m01\t\nm02\t\n"));

    HCONV dde = Connect("dde");
    ASSERT_NE(dde, nullptr);
    const std::string version = Request(dde, "version");
    EXPECT_TRUE(version.starts_with("1.0.6")) << version;
    EXPECT_EQ(Request(dde, "servers"), "<none>");
}

TEST_F(ZDdeInDataServerTest, RequestsPokesAndFormats)
{
    HCONV conv = ConnectWhenKnown(Host() + ".M01");
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(Request(conv, "a,b"), Z("1\tx\t\n2\ty\t\n2,5\t\n")) << "the Delimiter of the module's section";
    EXPECT_EQ(Request(conv, "A", 2 /* CF_BITMAP */), "<none>");

    EXPECT_TRUE(Poke(conv, "C", "1.5~~x"));
    std::string line;
    ASSERT_TRUE(Service().WaitFor("write ", 5000, &line));
    EXPECT_TRUE(line.ends_with(" M01!C [8:1.5;8:;8:x]")) << line;
    EXPECT_TRUE(Poke(conv, "C", "Grüße")); // the process's ANSI code page
    ASSERT_TRUE(Service().WaitFor("write ", 5000, &line));
    EXPECT_TRUE(line.ends_with(" M01!C [8:Grüße]")) << line;
}

TEST_F(ZDdeInDataServerTest, AdviseLoopsShareOneLinkAndGetEveryChange)
{
    HCONV conv = ConnectWhenKnown(Host() + ".M01");
    ASSERT_NE(conv, nullptr);
    ASSERT_TRUE(Transact(conv, "c", XTYP_ADVSTART));
    std::string line;
    ASSERT_TRUE(WaitForService("start ", " M01!C ", &line));
    const std::string id = line.substr(6, line.find(' ', 6) - 6);
    ASSERT_TRUE(Transact(conv, "C", XTYP_ADVSTART));
    EXPECT_TRUE(Service().Call("links", "links 1")) << "one link for both advise loops";

    for (int v = 2; v <= 4; ++v) {
        ASSERT_TRUE(Service().Call("set M01!C I4 " + std::to_string(v)));
        const std::size_t want = static_cast<std::size_t>(v - 1);
        EXPECT_TRUE(PumpUntil([&] {
            std::lock_guard<std::mutex> lock(g_advLock);
            return !g_advData.empty() && g_advData.back() == Z(std::to_string(v) + "\t\n") && g_advData.size() >= want;
        })) << v;
    }

    // The first stop stops the data server's link and keeps the advise loop counted.
    ASSERT_TRUE(Transact(conv, "C", XTYP_ADVSTOP));
    EXPECT_TRUE(Service().WaitFor("stop " + id, 5000, &line));
    EXPECT_EQ(line, "stop " + id);
    const std::size_t seen = AdviseCount();
    ASSERT_TRUE(Service().Call("set M01!C I4 5"));
    EXPECT_FALSE(PumpUntil([&] { return AdviseCount() > seen; }, 500ms)) << "the link no longer runs";
    EXPECT_TRUE(Transact(conv, "C", XTYP_ADVSTOP));
}

} // namespace
