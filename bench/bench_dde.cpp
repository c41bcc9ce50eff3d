// XTYP_REQUEST round trips of "SYSTEM!VERSION": through ZDde loaded in the data server program
// (connected to the collection service stand-in), through the DDE module's server alone (CDde,
// with a data-server object that answers from memory), and, as the peer, a bare stand-in server
// that answers from memory itself. The ratios are the cost of the data server's object per
// request, and of the module's own work (names, a link and a data-server object per request,
// the value text).
#include "dataserver/tests/net/ChildService.h"
#include "modules/dde/Dde.h"
#include "platform/dde/Ddeml.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace
{

DWORD g_serverInst = 0;

HDDEDATA BareServer(UINT type, UINT, HCONV, HSZ, HSZ item, HDDEDATA, ULONG_PTR, ULONG_PTR)
{
    static const char kVersion[] = "6.2.0.1";
    if (type == XTYP_CONNECT) return reinterpret_cast<HDDEDATA>(1);
    if (type == XTYP_REQUEST)
        return DdeCreateDataHandle(g_serverInst, (LPBYTE)kVersion, sizeof kVersion, 0, item, CF_TEXT, 0);
    return nullptr;
}

HDDEDATA Client(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR)
{
    return nullptr;
}

// A data server that knows one item.
class MemoryObject : public IDdeDataObject
{
  public:
    HRESULT StartLink(const std::string&, long, long) override { return S_OK; }
    HRESULT StopLink() override { return S_OK; }
    HRESULT GetLinkData(long, VARIANT*, long, long, long) override { return E_NOTIMPL; }
    HRESULT GetData(const std::string& address, VARIANT* result, long, long) override
    {
        if (address != "SYSTEM!VERSION") return E_INVALIDARG;
        SAFEARRAYBOUND b[2] = {{1, 0}, {1, 0}};
        SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, b);
        LONG idx[2] = {0, 0};
        _variant_t v("6.2.0.1");
        SafeArrayPutElement(psa, idx, &v);
        result->vt = VT_ARRAY | VT_VARIANT;
        result->parray = psa;
        return S_OK;
    }
    HRESULT SendData(const std::string&, const VARIANT&, long) override { return E_NOTIMPL; }
    std::string ErrorDescription() override { return {}; }
};

class MemoryHost : public IDdeModuleHost
{
  public:
    std::unique_ptr<IDdeDataObject> CreateDataObject(std::function<void()>) override
    {
        return std::make_unique<MemoryObject>();
    }
    void ReportError(const CBasicError&) override {}
    void GetCopyOfServerInfo(std::vector<tagDdeServerInfo>& list) override { list.clear(); }
    BOOL PostToMainThread(UINT msg, WPARAM w, LPARAM l) override { return PostThreadMessage(thread, msg, w, l); }
    const tagDdeSettings& Settings() const override { return settings; }
    tagDdeSettings settings;
    std::atomic<DWORD> thread{0};
};

// Requests SYSTEM!VERSION of the service until the benchmark ends.
void RunRequests(benchmark::State& state, const char* service)
{
    DWORD inst = 0;
    DdeInitialize(&inst, Client, APPCMD_CLIENTONLY, 0);
    HCONV conv = DdeConnect(inst, DdeCreateStringHandle(inst, service, CP_WINANSI),
                            DdeCreateStringHandle(inst, "SYSTEM", CP_WINANSI), nullptr);
    HSZ item = DdeCreateStringHandle(inst, "VERSION", CP_WINANSI);
    if (!conv) state.SkipWithError("no conversation");
    for (auto _ : state) {
        if (!conv) break;
        HDDEDATA h = DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_REQUEST, 5000, nullptr);
        if (!h) {
            state.SkipWithError("request failed");
            break;
        }
        DdeFreeDataHandle(h);
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    DdeUninitialize(inst);
}

void BM_ZDdeRequest(benchmark::State& state)
{
    char dir[] = "/tmp/dde_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no runtime directory");
        return;
    }
    setenv("DCS_COM_RUNTIME_DIR", dir, 1);
    MemoryHost host;
    std::promise<void> up;
    std::thread main([&] {
        host.thread = GetCurrentThreadId();
        CDde dde(host);
        dde.Init("ZARVO");
        up.set_value();
        RunDdeMessageLoop(dde, host);
    });
    up.get_future().wait();
    RunRequests(state, "zarvo");
    host.PostToMainThread(WM_DDE_SHUTDOWN, 0, 0);
    main.join();
    rmdir(dir);
}
BENCHMARK(BM_ZDdeRequest)->UseRealTime();

void BM_BareServerRequest(benchmark::State& state)
{
    char dir[] = "/tmp/dde_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no runtime directory");
        return;
    }
    setenv("DCS_COM_RUNTIME_DIR", dir, 1);
    std::promise<DWORD> up;
    std::thread server([&] {
        DdeInitialize(&g_serverInst, BareServer, APPCMD_FILTERINITS | CBF_FAIL_EXECUTES, 0);
        HSZ name = DdeCreateStringHandle(g_serverInst, "BARE", CP_WINANSI);
        DdeNameService(g_serverInst, name, nullptr, DNS_REGISTER);
        up.set_value(GetCurrentThreadId());
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            DispatchMessage(&m);
        DdeUninitialize(g_serverInst);
        g_serverInst = 0;
    });
    const DWORD serverThread = up.get_future().get();
    RunRequests(state, "BARE");
    PostThreadMessage(serverThread, WM_QUIT, 0, 0);
    server.join();
    rmdir(dir);
}
BENCHMARK(BM_BareServerRequest)->UseRealTime();

// ZDde in the data server: ZDas with ZDde in its interface list, connected to
// test_dcs, in registry and runtime directories of its own.
void BM_ZDdeInDataServerRequest(benchmark::State& state)
{
    namespace fs = std::filesystem;
    char tmp[] = "/tmp/dde_bench_das_XXXXXX";
    if (!mkdtemp(tmp)) {
        state.SkipWithError("no directory");
        return;
    }
    const fs::path dir = tmp;
    fs::create_directories(dir / "run");
    setenv("DCS_COM_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("DCS_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    const std::string reg = std::string("'") + DCS_REGSVR + "' '" + ZDDE_LIBRARY + "'";
    std::error_code ec;
    fs::copy_file(ZDAS_PROGRAM, dir / "ZDas", ec);
    fs::copy_file(DCS_SOURCE_DIR "/examples/installation/c/ZarvoDcs/ZDas_1033.txt", dir / "ZDas_1033.txt", ec);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::ofstream(dir / "ZDas.ini") << "[setup]\nLanguage=1033\nDebugLevel=0\n[ServerList]\n1=" << host
                                    << "=1\n[InterfaceList]\n1=ZDde.ZarvoExtItf=1\n";
    {
        if (std::system(reg.c_str()) != 0) {
            state.SkipWithError("ZDde not registered");
        } else {
            das_net_test::ChildService service(std::vector<std::string>{TEST_DCS_PROGRAM});
            service.WaitFor("registered 0x00000000");
            das_net_test::ChildService zdas(std::vector<std::string>{(dir / "ZDas").string()});
            // The module registers its DDE service once the data server has started it.
            DWORD inst = 0;
            DdeInitialize(&inst, Client, APPCMD_CLIENTONLY, 0);
            HSZ name = DdeCreateStringHandle(inst, "zarvo", CP_WINANSI);
            HSZ topic = DdeCreateStringHandle(inst, "SYSTEM", CP_WINANSI);
            HCONV conv = nullptr;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!(conv = DdeConnect(inst, name, topic, nullptr)) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (conv) DdeDisconnect(conv);
            DdeUninitialize(inst);
            RunRequests(state, "zarvo");
            zdas.Stop(SIGINT, 20000);
        }
    }
    unsetenv("DCS_REGISTRY_DIR");
    fs::remove_all(dir, ec);
}
// Each run starts a data server: a fixed count instead of the library's trial runs.
BENCHMARK(BM_ZDdeInDataServerRequest)->UseRealTime()->Iterations(20000);

} // namespace

BENCHMARK_MAIN();
