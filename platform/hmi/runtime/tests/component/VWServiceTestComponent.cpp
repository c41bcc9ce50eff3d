// A server component for the runtime's tests, recording every IVWService call as a line
// "<ProgID>\t<method>\t<detail>" appended to the file named by DCS_VWSERVICE_TEST_RECORD. One
// source, built twice: as an in-process server library (DCS_VWSERVICE_TEST_INPROC) and as a
// local-server program. A component whose ProgID DCS_VWSERVICE_TEST_INIT_DOWN names answers
// SInitServer with S_FALSE and SERVER_DOWN. Each line ends with the process id and the plant
// time ("pid=<n> at=YYYY-MM-DD hh:mm:ss"). DCS_VWSERVICE_TEST_LINGER_MS keeps the local server
// alive that long after it stopped serving.
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/VisiWin.h"
#include "platform/win/SystemTime.h"
#ifndef DCS_VWSERVICE_TEST_INPROC
#include "platform/com/LocalServer.h"
#include "platform/hmi/VisiWinProxies.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

#ifdef DCS_VWSERVICE_TEST_INPROC
// The two builds carry different class ids and ProgIDs, so both can be registered at once and
// their lines told apart in a shared record file.
constexpr CLSID kClsid = dcs::GuidFromLiteral("{6A1C0F52-93D4-4E7B-8C21-5D0E7B3A9F41}");
constexpr const char* kProgId = "DcsTest.InprocService.1";
#else
constexpr CLSID kClsid = dcs::GuidFromLiteral("{6A1C0F53-93D4-4E7B-8C21-5D0E7B3A9F41}");
constexpr const char* kProgId = "DcsTest.LocalService.1";
#endif

// Opens, appends and closes for each line, so a line is out of this process's buffers when the
// call returns. The test can read the file while the component runs, and both components can
// append to it. Without the variable nothing is recorded.
void Record(const char* method, const std::string& detail = {})
{
    const char* file = std::getenv("DCS_VWSERVICE_TEST_RECORD");
    if (!file) return;
    if (FILE* f = std::fopen(file, "a")) {
        SYSTEMTIME t{};
        GetLocalTime(&t); // the plant clock
        std::fprintf(f, "%s\t%s\t%s pid=%ld at=%04u-%02u-%02u %02u:%02u:%02u\n", kProgId, method, detail.c_str(),
                     static_cast<long>(getpid()), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        std::fclose(f);
    }
}

// With DCS_VWSERVICE_TEST_SET_TIME = "<ProgID> YYYY-MM-DD hh:mm:ss" naming this component:
// SetLocalTime to that time, recorded as "SetLocalTime" with "ok" or the error code.
void SetTimeIfAsked()
{
    const char* text = std::getenv("DCS_VWSERVICE_TEST_SET_TIME");
    const std::size_t n = std::strlen(kProgId);
    // The space after the ProgID must be there, so a longer name that merely begins with this one
    // does not match.
    if (!text || std::strncmp(text, kProgId, n) != 0 || text[n] != ' ') return;
    SYSTEMTIME t{};
    unsigned y, mo, d, h, mi, s;
    // All six fields must be read; otherwise the clock is left alone and no line is written. The
    // milliseconds stay 0 from the initialisation of t.
    if (std::sscanf(text + n + 1, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return;
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    const BOOL ok = SetLocalTime(&t);
    // The error code is fetched straight after the failed call, before Record makes calls of its
    // own that could replace it.
    Record("SetLocalTime", ok ? "ok" : std::to_string(GetLastError()));
}

bool InitDown()
{
    const char* name = std::getenv("DCS_VWSERVICE_TEST_INIT_DOWN");
    return name && std::strcmp(name, kProgId) == 0;
}

// Answers with fixed states and keeps nothing between calls but its connection point. What a test
// learns about the calls comes from the record file.
class Component : public dcs::com::ComObject<Component, IVWService, IConnectionPointContainer>
{
    dcs::com::ConnectionPoint events_{Identity(), this, dcs::uuidof<IVWServiceEvents>()};

  public:
    Component() { Record("Create"); }
    ~Component() { Record("Release"); }
    // S_FALSE counts as success for SUCCEEDED, so a caller has to look at the state or compare
    // with S_OK to notice that the server is down.
    HRESULT SInitServer(LONG, tagSERVER_STATE* state) override
    {
        // A null out pointer is refused before anything is recorded, so a line stands for a call
        // that was answered. The other methods with out pointers do the same.
        if (!state) return E_POINTER;
        *state = InitDown() ? SERVER_DOWN : SERVER_ON_INIT;
        Record("SInitServer");
        return InitDown() ? S_FALSE : S_OK;
    }
    HRESULT SExitServer() override
    {
        Record("SExitServer");
        return S_OK;
    }
    HRESULT SVersionInfo(BSTR* description, BSTR* version) override
    {
        // Both strings are allocated for the caller, who frees them with SysFreeString by the COM
        // rule for out parameters.
        if (!description || !version) return E_POINTER;
        *description = SysAllocString(u"test component");
        *version = SysAllocString(u"1.0");
        Record("SVersionInfo");
        return S_OK;
    }
    HRESULT SPing(LONG* counter, tagSERVER_STATE* state) override
    {
        if (!counter || !state) return E_POINTER;
        *state = SERVER_ACTIVE;
        // The counter is recorded as received and left unchanged, which lets a test check the
        // sequence the runtime sends.
        Record("SPing", "counter=" + std::to_string(*counter));
        return S_OK;
    }
    HRESULT SShutDown(int) override { return S_OK; }
    HRESULT SStartServer(LONG, tagSERVER_STATE* state) override
    {
        if (!state) return E_POINTER;
        // Runs before the method's own line is recorded, so after a successful change the
        // SStartServer line already carries the new time.
        SetTimeIfAsked();
        *state = SERVER_ACTIVE;
        Record("SStartServer");
        return S_OK;
    }
    HRESULT SStopServer() override
    {
        Record("SStopServer");
        return S_OK;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override
    {
        return dcs::com::EnumConnectionPointsOf({&events_}, pp);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        const HRESULT hr = dcs::com::FindConnectionPointIn({&events_}, riid, pp);
        // A request for an interface this component does not offer leaves no line.
        if (SUCCEEDED(hr)) Record("FindConnectionPoint");
        return hr;
    }
};

HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    Component* c = nullptr;
    HRESULT hr = Component::Create(&c);
    if (FAILED(hr)) return hr;
    hr = c->QueryInterface(riid, ppv);
    // Drops the reference from the creation. After a successful QueryInterface the caller's
    // reference keeps the component alive; after a failed one this was the last and the component
    // goes.
    c->Release();
    return hr;
}

// One table feeds the library's entry points, the registration and the class objects of the
// running server, so they agree on class id and ProgID.
const dcs::com::ServerClass kClasses[] = {
    {kClsid, "VWService test component", kProgId, nullptr, "Both", Create},
};

} // namespace

#ifdef DCS_VWSERVICE_TEST_INPROC
DCS_SERVER_ENTRY_POINTS(kClasses)
#else
int main(int argc, char** argv)
{
    using dcs::com::ServerCommand;
    // In this build the interfaces cross a process boundary and need their proxies; the library
    // build is loaded into its caller and leaves them out.
    dcs::hmi::RegisterVisiWinProxies();
    const ServerCommand command = dcs::com::ParseServerCommandLine(argc, argv);
    const std::string self = dcs::com::CurrentProgramPath();
    // Registering and unregistering return before "Started" is recorded, so these runs leave no
    // trace in the record file.
    if (command == ServerCommand::RegServer)
        return FAILED(dcs::com::RegisterLocalServer(self, kClasses, std::size(kClasses))) ? 1 : 0;
    if (command == ServerCommand::UnregServer)
        return FAILED(dcs::com::UnregisterLocalServer(self, kClasses, std::size(kClasses))) ? 1 : 0;
    Record("Started", command == ServerCommand::Embedding ? "-Embedding" : "");
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 1;
    {
        // The inner scope destroys the class objects before CoUninitialize, as COM objects must
        // not outlive the apartment they belong to.
        dcs::com::LocalServerClassObjects objects(kClasses, std::size(kClasses));
        // The code stays 1 when the classes cannot be registered; otherwise it is what the server
        // loop returns.
        if (SUCCEEDED(objects.Register())) code = dcs::com::RunLocalServer(500);
        objects.Revoke();
    }
    CoUninitialize();
    // DCS_VWSERVICE_TEST_LINGER_MS: a server slow to exit.
    if (const char* linger = std::getenv("DCS_VWSERVICE_TEST_LINGER_MS"))
        usleep(static_cast<useconds_t>(std::strtoul(linger, nullptr, 10) * 1000));
    // Recorded after any lingering, so it is this process's last line however late it leaves.
    Record("Exited");
    return code;
}
#endif
