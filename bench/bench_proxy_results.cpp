// Results per second over the network proxy on loopback: a collection service's client thread
// delivers values of 5,000 changing links with OnNewData on the proxy's collection-service end
// (CSimZDas, served by CSimDcsSvr); each result crosses the TCP connection to the data-server
// end (CSimZDcs), reaches the data server's callback and is acknowledged back, one waited call
// per connection at a time, as the service makes them. Next to it, in the same run, the same
// callback called directly inside the process (the bound of what the service's own delivery
// costs without any transport).
#include "platform/com/Com.h"
#include "platform/oleaut/ComUtil.h"
#include "proxy/SimDcsSvr.h"
#include "proxy/SimZDas.h"
#include "proxy/SimZDcs.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace
{

constexpr DWORD kLinks = 5000;

struct Winsock {
    Winsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// The data server's callback: counts values.
class CountingDataServer final : public dcs::com::ComObject<CountingDataServer, IZDasNetCom>
{
  public:
    HRESULT OnNewData(DWORD id, VARIANT, VARIANT val) override
    {
        if (id != 0 && val.vt == VT_I4) values.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    HRESULT DcsReady(IUnknown*) override
    {
        ready = true;
        return S_OK;
    }
    HRESULT DcsShutdown() override { return S_OK; }
    std::atomic<long> values{0};
    std::atomic<bool> ready{false};
};

// The collection service's connect object, reduced to handing out the callback.
std::mutex g_lock;
IZDasNetCom* g_callback = nullptr;

class LinkStub final : public dcs::com::ComObject<LinkStub, IDcsNetCom>
{
  public:
    HRESULT StartLink(DWORD, BSTR, int) override { return S_OK; }
    HRESULT StopLink(DWORD) override { return S_OK; }
    HRESULT UpdateLink(DWORD) override { return S_OK; }
    HRESULT SendData(DWORD, BSTR, VARIANT) override { return S_OK; }
    HRESULT Ping() override { return S_OK; }
};

class ConnectStub final : public dcs::com::ComObject<ConnectStub, IDcsNetConnect>
{
  public:
    HRESULT ConnectToDcs(IUnknown* pUnk, BSTR, DWORD* dwCookie) override
    {
        IZDasNetCom* cb = nullptr;
        if (FAILED(pUnk->QueryInterface(dcs::uuidof<IZDasNetCom>(), reinterpret_cast<void**>(&cb)))) return E_POINTER;
        *dwCookie = 1;
        std::thread([cb] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            LinkStub* link = nullptr;
            LinkStub::Create(&link);
            cb->DcsReady(static_cast<IDcsNetCom*>(link));
            link->Release();
            std::lock_guard<std::mutex> g(g_lock);
            g_callback = cb;
            CoUninitialize();
        }).detach();
        return S_OK;
    }
};

HRESULT CreateConnectStub(IUnknown* outer, REFIID riid, void** ppv)
{
    return ConnectStub::CreateObject(outer, riid, ppv);
}

void BM_ResultsOverProxy(benchmark::State& state)
{
    Winsock winsock;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::com::RegisterBuiltinClass(CLSID_DcsNetConnectItf, &CreateConnectStub, dcs::com::ThreadingModel::Both);
    ISimDcsSvr* server = nullptr;
    CSimDcsSvr::Creator(nullptr, dcs::uuidof<ISimDcsSvr>(), reinterpret_cast<void**>(&server));
    ISimDcsSvrAccess* access = nullptr;
    server->QueryInterface(dcs::uuidof<ISimDcsSvrAccess>(), reinterpret_cast<void**>(&access));
    access->SetAccess(_bstr_t("127.0.0.1"), _bstr_t("127.0.0.1"));
    access->Release();
    server->StartServer(0, 15000, 0);
    const unsigned short port = static_cast<CSimDcsSvr*>(server)->ListeningPort();

    IDcsNetConnect* connect = nullptr;
    CSimZDcs::Creator(nullptr, dcs::uuidof<IDcsNetConnect>(), reinterpret_cast<void**>(&connect));
    ISimZDcs* sim = nullptr;
    connect->QueryInterface(dcs::uuidof<ISimZDcs>(), reinterpret_cast<void**>(&sim));
    sim->SetDcsAddress(_bstr_t("127.0.0.1"), port, 5000, 0);
    sim->Release();
    CountingDataServer* das = nullptr;
    CountingDataServer::Create(&das);
    DWORD cookie = 0;
    connect->ConnectToDcs(static_cast<IZDasNetCom*>(das), _bstr_t("BENCH|User"), &cookie);
    IZDasNetCom* callback = nullptr;
    for (int i = 0; i < 5000 && callback == nullptr; ++i) {
        {
            std::lock_guard<std::mutex> g(g_lock);
            std::swap(callback, g_callback);
        }
        if (!callback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (callback == nullptr || !das->ready) {
        state.SkipWithError("no connection");
    } else {
        _variant_t pos(static_cast<LONG>(0));
        DWORD n = 0;
        for (auto _ : state) {
            _variant_t val(static_cast<LONG>(n));
            const HRESULT hr = callback->OnNewData(n % kLinks + 1, pos, val);
            if (hr != S_OK) {
                state.SkipWithError("OnNewData failed");
                break;
            }
            ++n;
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        state.counters["delivered"] = static_cast<double>(das->values.load());
        callback->DcsShutdown();
        callback->Release();
    }
    connect->Release();
    das->Release();
    server->Release();
    dcs::com::UnregisterBuiltinClass(CLSID_DcsNetConnectItf);
    CoUninitialize();
}
BENCHMARK(BM_ResultsOverProxy)->UseRealTime();

void BM_ResultsDirect(benchmark::State& state)
{
    CountingDataServer* das = nullptr;
    CountingDataServer::Create(&das);
    IZDasNetCom* callback = das;
    _variant_t pos(static_cast<LONG>(0));
    DWORD n = 0;
    for (auto _ : state) {
        _variant_t val(static_cast<LONG>(n));
        benchmark::DoNotOptimize(callback->OnNewData(n % kLinks + 1, pos, val));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    das->Release();
}
BENCHMARK(BM_ResultsDirect)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
