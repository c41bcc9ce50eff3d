// XTYP_REQUEST round trips through the DDE stand-in: a bare server that answers from memory.
#include "platform/dde/Ddeml.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <future>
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
    DWORD inst = 0;
    DdeInitialize(&inst, Client, APPCMD_CLIENTONLY, 0);
    HCONV conv = DdeConnect(inst, DdeCreateStringHandle(inst, "BARE", CP_WINANSI),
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
    PostThreadMessage(serverThread, WM_QUIT, 0, 0);
    server.join();
    rmdir(dir);
}
BENCHMARK(BM_BareServerRequest)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
