// A local server of the kernel for the cross-process tests: /RegServer and /UnregServer write
// and remove its entries; run by COM it serves CLSID_VWKernel over a small project (Arr: five
// 371 elements; Counter: 310; Title: text; Big: 256 371 elements) until idle for
// DCS_HMI_TEST_IDLE_MS (default 2000) milliseconds.
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/LocalServer.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Plays several parts in the cross-process tests, chosen by the command line: the COM server of
// the kernel, a client that stays connected until it is killed, or a writer that changes three
// variables and exits. The server fills g_runtime before it registers its class objects, and
// CreateKernelObject hands that same runtime to the kernels it creates, so a write from one
// process is seen by the others. The runtime is let go after the class objects are revoked. Client
// and writer reach the server through ordinary COM activation and report a failed step in their
// exit code.
std::shared_ptr<dcs::hmi::Runtime> g_runtime;

HRESULT CreateKernelObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(g_runtime, riid, ppv);
}

const dcs::com::ServerClass kClasses[] = {
    {dcs::hmi::CLSID_VWKernel, "VisiWin kernel (test stand-in)", nullptr, nullptr, nullptr, CreateKernelObject},
};
// Passed to both registration and unregistration, so that the entries removed are the ones that
// were written.
const dcs::com::ServerApp kApp = {dcs::GuidFromLiteral("{0B7D61C4-2E55-4F0A-9D3B-7A1E64C2F905}"),
                                  "HMI kernel test server"};

// With "--client <file>": a client of that kernel in its own process: it advises a sink that
// accepts every report, checks Counter in for reports, writes its cookie to the file and waits
// to be killed (RunWriter below changes variables from another process).
class QuietSink : public dcs::com::ComObject<QuietSink, IVWEvents>
{
  public:
    HRESULT OnValueChange(int, VARIANT, DATE) override { return S_OK; }
    HRESULT OnInitReady(DATE) override { return S_OK; }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }
};

// Returns 3 to 6 to name the step that failed. On success it does not return, so its advise,
// events and check-in all stand until the process is killed.
int RunClient(const char* readyFile)
{
    // In the multithreaded apartment, reports can come in on other threads while this one sleeps
    // without a message loop.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VWControl* kernel = nullptr;
    if (FAILED(CoCreateInstance(dcs::hmi::CLSID_VWKernel, nullptr, CLSCTX_LOCAL_SERVER, dcs::uuidof<VWControl>(),
                                reinterpret_cast<void**>(&kernel))))
        return 3;
    IConnectionPointContainer* cpc = nullptr;
    IConnectionPoint* point = nullptr;
    if (FAILED(kernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) ||
        FAILED(cpc->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point)))
        return 4;
    QuietSink* sink = nullptr;
    QuietSink::Create(&sink);
    DWORD cookie = 0;
    // Advise comes first because it yields the cookie by which StartEvents and CheckIn know this
    // client.
    if (FAILED(point->Advise(static_cast<IVWEvents*>(sink), &cookie)) || FAILED(kernel->StartEvents(cookie))) return 5;
    LONG id = 0, type = 0, unused = 0, count = 0;
    VWValueRecord rec{};
    BSTR name = SysAllocString(u"Counter");
    const HRESULT hr = kernel->CheckIn(cookie, name, VW_CHECKIN_WRITE, 0, &id, &type, &unused, &count, &rec, nullptr);
    SysFreeString(name);
    if (FAILED(hr)) return 6;
    // Written only after the check-in has succeeded, so a cookie in the file tells the waiting
    // test that this client is fully connected.
    if (FILE* f = std::fopen(readyFile, "w")) {
        std::fprintf(f, "%lu\n", static_cast<unsigned long>(cookie));
        std::fclose(f);
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// With "--write <n>": another process changes variables of the kernel and ends: Counter = n,
// Arr = n, n+1, ... n+4, Title = "line <n>".
int RunWriter(const char* number)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VWControl* kernel = nullptr;
    if (FAILED(CoCreateInstance(dcs::hmi::CLSID_VWKernel, nullptr, CLSCTX_LOCAL_SERVER, dcs::uuidof<VWControl>(),
                                reinterpret_cast<void**>(&kernel))))
        return 3;
    // Text without leading digits gives 0 here, not an error.
    const std::int32_t n = static_cast<std::int32_t>(std::strtol(number, nullptr, 10));
    VWValueRecord rec{};
    rec.lType = VW_TYPE_INT32;
    std::memcpy(rec.value, &n, 4);
    // The writer does not check in. It uses the ids that follow from the load order in main: Arr
    // 1, Counter 2, Title 3. The later writes are tried even if this one fails, and the exit code
    // names the last failure.
    int code = FAILED(kernel->WriteValue(2, rec, nullptr)) ? 4 : 0;
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_ARRAY | VT_I4;
    a.parray = SafeArrayCreateVector(VT_I4, 0, 5);
    for (LONG i = 0; i < 5; ++i) {
        const LONG x = n + i;
        // SafeArrayPutElement takes a non-const pointer but copies the element out of it, so x
        // stays unchanged.
        SafeArrayPutElement(a.parray, &i, const_cast<LONG*>(&x));
    }
    if (FAILED(kernel->WriteArray(1, 0, 5, a))) code = 5;
    // The array was passed by value and still belongs to this function, which frees it here.
    VariantClear(&a);
    VWValueRecord text{};
    text.lType = VW_TYPE_TEXT;
    const std::string title = "line " + std::string(number);
    // Widening char by char is correct for ASCII, which covers the digits the writer is given.
    const std::u16string wide(title.begin(), title.end());
    BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (FAILED(kernel->WriteValue(3, text, b))) code = 6;
    SysFreeString(b);
    kernel->Release();
    CoUninitialize();
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before the branches because the server, the client and the writer all make or receive
    // calls across processes.
    dcs::hmi::RegisterVisiWinProxies();
    if (argc == 3 && std::string(argv[1]) == "--client") return RunClient(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--write") return RunWriter(argv[2]);
    using dcs::com::ServerCommand;
    const ServerCommand command = dcs::com::ParseServerCommandLine(argc, argv);
    const std::string self = dcs::com::CurrentProgramPath();
    if (command == ServerCommand::RegServer)
        return FAILED(dcs::com::RegisterLocalServer(self, kClasses, std::size(kClasses), &kApp)) ? 1 : 0;
    if (command == ServerCommand::UnregServer)
        return FAILED(dcs::com::UnregisterLocalServer(self, kClasses, std::size(kClasses), &kApp)) ? 1 : 0;
    const char* idleText = std::getenv("DCS_HMI_TEST_IDLE_MS");
    // Text that is not a number gives 0 milliseconds. The default of 2000 applies only when the
    // variable is not set.
    const DWORD idleMs = idleText ? static_cast<DWORD>(std::strtoul(idleText, nullptr, 10)) : 2000;

    g_runtime = std::make_shared<dcs::hmi::Runtime>();
    std::vector<double> big(256);
    // Gives 0, 3, 6 up to 765, so a reader can tell from each value whether it sits at the right
    // index.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<double>(i * 3);
    // The order matters: the tests and RunWriter use the resulting ids 1 to 4 as fixed numbers.
    g_runtime->Load({{"Arr", VW_TYPE_UINT16_B, 5, {0, 1, 2, 3, 4}, {}},
                     {"Counter", VW_TYPE_INT32, 1, {7}, {}},
                     {"Title", VW_TYPE_TEXT, 1, {}, u"line 4"},
                     {"Big", VW_TYPE_UINT16_B, 256, big, {}}});
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Stays 1 if the class objects cannot be registered. Otherwise the result of the server run
    // replaces it.
    int code = 1;
    {
        // The inner scope destroys the class objects before the runtime is released and COM is
        // shut down.
        dcs::com::LocalServerClassObjects objects(kClasses, std::size(kClasses));
        if (SUCCEEDED(objects.Register())) code = dcs::com::RunLocalServer(idleMs);
        objects.Revoke();
    }
    g_runtime.reset();
    CoUninitialize();
    return code;
}
