// The test local server: /RegServer and /UnregServer write and remove its registry entries;
// started by COM (-Embedding) or by hand it serves CLSID_RpcTest from its main thread (an STA)
// and CLSID_RpcTestFree from the multithreaded apartment, puts a main object into the
// running object table, and ends when no client has used it for DCS_RPC_TEST_IDLE_MS
// (default 2000) milliseconds.
#include "platform/com/LocalServer.h"
#include "platform/com/tests/rpcserver/RpcTestItf.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Counts RpcTest objects from constructor to destructor. It is atomic because objects are made and
// destroyed both on the main thread and on threads of the multithreaded apartment.
std::atomic<LONG> g_live{0};
DWORD g_mainThread = 0;

// One class serves both CLSIDs; the apartment comes from where its class object is registered.
// Methods may therefore run on several threads at once, and the callback, the only member that
// changes, is kept behind lock_.
class RpcTest final : public dcs::com::ComObject<RpcTest, IRpcTest, IDispatch, ISupportErrorInfo>
{
  public:
    RpcTest() { ++g_live; }
    // Drops a callback that the client never unadvised, so its reference does not outlive this
    // object.
    ~RpcTest() override
    {
        Unadvise();
        --g_live;
    }

    HRESULT Where(DWORD* pid, VARIANT_BOOL* onMainThread) override
    {
        if (!pid || !onMainThread) return E_POINTER;
        *pid = static_cast<DWORD>(getpid());
        *onMainThread = GetCurrentThreadId() == g_mainThread ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Echo(BSTR text, BSTR* answer) override
    {
        if (!answer) return E_POINTER;
        if (!text) {
            *answer = nullptr;
            return S_OK;
        }
        // The length comes from the BSTR itself, so embedded null characters are kept. "ab" gives
        // "ab back"; an empty but non-null text gives " back".
        std::u16string s(text, SysStringLen(text));
        s += u" back";
        *answer = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    HRESULT EchoVariant(VARIANT value, VARIANT* copy) override
    {
        if (!copy) return E_POINTER;
        // The clear reads the old type, so copy must already hold an initialised VARIANT. The copy
        // made next owns its own string or array, and value stays the caller's.
        VariantClear(copy);
        return VariantCopy(copy, &value);
    }
    HRESULT Transform(VARIANT* value) override
    {
        if (!value) return E_POINTER;
        // Only exact types match: a VT_I4 of 21 becomes 42 and a VT_R8 of 1.5 becomes 3.0, while a
        // VT_I2 falls through unchanged with S_OK.
        if (value->vt == VT_I4) {
            value->lVal *= 2;
        } else if (value->vt == VT_R8) {
            value->dblVal *= 2;
        } else if (value->vt == (VT_ARRAY | VT_VARIANT) && value->parray && value->parray->cDims == 2) {
            // The first element (every index at its lower bound) comes first in memory.
            VARIANT* cells = nullptr;
            // Access locks the array, so the path from here must reach SafeArrayUnaccessData.
            HRESULT hr = SafeArrayAccessData(value->parray, reinterpret_cast<void**>(&cells));
            if (FAILED(hr)) return hr;
            // Frees what the element owned before it is overwritten. The new string then belongs
            // to the array and is freed with it.
            VariantClear(&cells[0]);
            cells[0].vt = VT_BSTR;
            cells[0].bstrVal = SysAllocString(u"changed");
            SafeArrayUnaccessData(value->parray);
            return hr;
        }
        return S_OK;
    }
    HRESULT Add(LONG a, LONG b, LONG* sum) override
    {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT Increment(LONG* counter) override
    {
        if (!counter) return E_POINTER;
        ++*counter;
        return S_OK;
    }
    // Error info belongs to the calling thread, so it is set here, just before the return. hr goes
    // back unchanged even when the error object cannot be made.
    HRESULT Fail(HRESULT hr, BSTR description) override
    {
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetDescription(description);
            create->SetSource(const_cast<LPOLESTR>(u"RpcTestServer"));
            create->SetGUID(dcs::IidOf<IRpcTest>::value);
            IErrorInfo* info = nullptr;
            // SetErrorInfo wants the reading interface of the same object. It takes its own
            // reference, so both pointers are released here.
            if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
                SetErrorInfo(0, info);
                info->Release();
            }
            create->Release();
        }
        return hr;
    }
    HRESULT Advise(IRpcCallback* callback) override
    {
        if (!callback) return E_POINTER;
        // The new reference is taken before the old one is dropped, so advising the same callback
        // again never brings its count to zero.
        callback->AddRef();
        std::lock_guard<std::mutex> lock(lock_);
        if (callback_) callback_->Release();
        callback_ = callback;
        return S_OK;
    }
    HRESULT CallBack(LONG value) override
    {
        // Callback() hands over a reference of its own and lets go of the lock. Notify can
        // therefore call Unadvise on this object, or another thread can, without a deadlock and
        // without cb going away during the call.
        IRpcCallback* cb = Callback();
        if (!cb) return E_UNEXPECTED;
        BSTR text = SysAllocString(u"from the call");
        const HRESULT hr = cb->Notify(value, text);
        SysFreeString(text);
        cb->Release();
        return hr;
    }
    HRESULT CallBackFromThread(LONG value) override
    {
        // Proxies of other processes' objects may be called from any thread.
        IRpcCallback* cb = Callback();
        if (!cb) return E_UNEXPECTED;
        // The thread takes over the reference in cb. It captures no this, so the object may be
        // destroyed before Notify runs. The result of Notify is dropped, since the caller has
        // already been answered.
        HANDLE thread = dcs::win::StartThread("callback", [cb, value]() -> DWORD {
            // A new thread belongs to no apartment until this call. The release of cb must come
            // before CoUninitialize, while COM is still usable on the thread.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            BSTR text = SysAllocString(u"from a thread");
            cb->Notify(value, text);
            SysFreeString(text);
            cb->Release();
            CoUninitialize();
            return 0;
        });
        // The lambda never ran, so its reference has to be released here.
        if (!thread) {
            cb->Release();
            return E_OUTOFMEMORY;
        }
        // Closing the handle does not end the thread; nothing waits for it.
        CloseHandle(thread);
        return S_OK;
    }
    HRESULT Unadvise() override
    {
        IRpcCallback* cb = nullptr;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // The pointer is taken out under the lock and released after it, so the callback's
            // Release does not run with lock_ held. A second call finds null and still returns
            // S_OK.
            cb = std::exchange(callback_, nullptr);
        }
        if (cb) cb->Release();
        return S_OK;
    }
    HRESULT MakeChild(IRpcTest** child) override
    {
        // The child is a separate object without an outer one: it does not inherit the callback,
        // and it adds one to the live count.
        return RpcTest::CreateObject(nullptr, dcs::IidOf<IRpcTest>::value, reinterpret_cast<void**>(child));
    }
    HRESULT LiveObjects(LONG* count) override
    {
        if (!count) return E_POINTER;
        *count = g_live.load();
        return S_OK;
    }
    HRESULT IsSelf(IUnknown* object, VARIANT_BOOL* same) override
    {
        if (!same) return E_POINTER;
        IUnknown* identity = nullptr;
        *same = VARIANT_FALSE;
        // COM promises one stable pointer per object only for IUnknown, so both sides are compared
        // through it. A null object is no error: the answer is false with S_OK.
        if (object && SUCCEEDED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) {
            *same = identity == Identity() ? VARIANT_TRUE : VARIANT_FALSE;
            identity->Release();
        }
        return S_OK;
    }
    HRESULT Disconnect() override { return CoDisconnectObject(Identity(), 0); }
    HRESULT Sleep(DWORD ms) override
    {
        // Blocks the thread the call runs on. For an object of the main thread no messages are
        // handled meanwhile, so other calls to that apartment wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return S_OK;
    }

    // IDispatch: "Add"(a, b) returns the sum; "Swap"(ByRef a, ByRef b) swaps two numbers.
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        // Zero tells callers there is no type information, in line with GetTypeInfo below; they
        // have to go through GetIDsOfNames.
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            const std::u16string name = names[i] ? names[i] : u"";
            // Names are compared case-sensitively. An unknown one gets -1 and the loop goes on, so
            // "Add", "Foo" gives 1, -1 and DISP_E_UNKNOWNNAME.
            ids[i] = name == u"Add" ? 1 : name == u"Swap" ? 2 : -1;
            if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                   UINT* argErr) override
    {
        // Checked before the id, so an unknown id with one argument reports the count and not the
        // missing member.
        if (!params || params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
        VARIANT* args = params->rgvarg; // in reverse order
        if (id == 1) {
            if (args[0].vt != VT_I4 || args[1].vt != VT_I4) {
                // The index is a position in rgvarg: for Add(a, b), 0 means b and 1 means a. When
                // both are wrong, 0 is reported.
                if (argErr) *argErr = args[0].vt != VT_I4 ? 0 : 1;
                return DISP_E_TYPEMISMATCH;
            }
            if (result) {
                VariantClear(result);
                result->vt = VT_I4;
                result->lVal = args[0].lVal + args[1].lVal;
            }
            return S_OK;
        }
        if (id == 2) {
            if (args[0].vt != (VT_BYREF | VT_I4) || args[1].vt != (VT_BYREF | VT_I4)) {
                // This failure travels as an exception with a source and a description, unlike the
                // plain type mismatch of Add. The caller frees the strings.
                if (info) {
                    *info = EXCEPINFO{};
                    info->bstrSource = SysAllocString(u"RpcTestServer");
                    info->bstrDescription = SysAllocString(u"Swap takes two numbers by reference");
                    info->scode = DISP_E_TYPEMISMATCH;
                }
                return DISP_E_EXCEPTION;
            }
            std::swap(*args[0].plVal, *args[1].plVal);
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override
    {
        // Callers ask this before they rely on error info; S_OK for IRpcTest makes what Fail sets
        // count.
        return riid == dcs::IidOf<IRpcTest>::value ? S_OK : S_FALSE;
    }

  private:
    // Returns the callback with a reference the caller must release, or null when none is advised.
    // AddRef happens under the lock, so Unadvise cannot drop the last reference in between.
    IRpcCallback* Callback()
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (callback_) callback_->AddRef();
        return callback_;
    }

    std::mutex lock_;
    IRpcCallback* callback_ = nullptr;
};

HRESULT CreateRpcTest(IUnknown* outer, REFIID riid, void** ppv)
{
    return RpcTest::CreateObject(outer, riid, ppv);
}

const dcs::com::ServerClass kMainClasses[] = {
    {CLSID_RpcTest, "Zarvo RPC test object", RPC_TEST_PROGID, RPC_TEST_VI_PROGID, nullptr, CreateRpcTest},
};
// Has no ProgIDs, so clients reach this class by its CLSID.
const dcs::com::ServerClass kFreeClasses[] = {
    {CLSID_RpcTestFree, "Zarvo RPC test object (free threaded)", nullptr, nullptr, nullptr, CreateRpcTest},
};
const dcs::com::ServerApp kApp = {APPID_RpcTest, "Zarvo RPC test server"};

} // namespace

int main(int argc, char** argv)
{
    using dcs::com::ServerCommand;
    const ServerCommand command = dcs::com::ParseServerCommandLine(argc, argv);
    const std::string self = dcs::com::CurrentProgramPath();
    if (command == ServerCommand::RegServer || command == ServerCommand::UnregServer) {
        HRESULT hr = S_OK;
        for (const auto& [classes, n] :
             {std::pair{kMainClasses, std::size(kMainClasses)}, std::pair{kFreeClasses, std::size(kFreeClasses)}}) {
            // Both tables are handled even if the first fails; hr keeps the last failure, and a
            // later success does not clear it.
            const HRESULT r = command == ServerCommand::RegServer
                                  ? dcs::com::RegisterLocalServer(self, classes, n, &kApp)
                                  : dcs::com::UnregisterLocalServer(self, classes, n, &kApp);
            if (FAILED(r)) hr = r;
        }
        return FAILED(hr) ? 1 : 0;
    }
    const char* idleText = std::getenv("DCS_RPC_TEST_IDLE_MS");
    // "500" gives 500 ms; a text without leading digits gives 0, not the default.
    const DWORD idleMs = idleText ? static_cast<DWORD>(std::strtoul(idleText, nullptr, 10)) : 2000;
    if (const char* stall = std::getenv("DCS_RPC_TEST_STALL_MS"))
        dcs::win::local::SetFrameStallTimeoutForTesting(std::chrono::milliseconds(std::strtol(stall, nullptr, 10)));

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Set before any object exists or any thread starts, because Where reads it without a lock.
    g_mainThread = GetCurrentThreadId();

    // The free-threaded class is registered from a thread of the multithreaded apartment.
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The lambda uses ready and stop by reference, so main must join this thread before it closes
    // them or returns. The thread stays in its apartment until stop is set, and revokes there what
    // it registered.
    HANDLE mta = dcs::win::StartThread("free classes", [&]() -> DWORD {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        dcs::com::LocalServerClassObjects free(kFreeClasses, std::size(kFreeClasses));
        free.Register();
        SetEvent(ready);
        WaitForSingleObject(stop, INFINITE);
        free.Revoke();
        CoUninitialize();
        return 0;
    });
    WaitForSingleObject(ready, INFINITE);

    // Created before the main class is registered, so the running object is already in place when
    // a client can first create one. It counts in LiveObjects. The cookie stays 0 unless
    // registration succeeds, which skips the revoke at the end.
    IUnknown* running = nullptr;
    DWORD runningCookie = 0;
    if (SUCCEEDED(CreateRpcTest(nullptr, IID_IUnknown, reinterpret_cast<void**>(&running))))
        RegisterActiveObject(running, CLSID_RpcTestRunning, ACTIVEOBJECT_STRONG, &runningCookie);

    dcs::com::LocalServerClassObjects objects(kMainClasses, std::size(kMainClasses));
    int code = 1;
    const HRESULT registered = objects.Register();
    if (SUCCEEDED(registered)) {
        code = dcs::com::RunLocalServer(idleMs);
    } else {
        // The failure as a program reports it: the code and the error info's words.
        std::string words;
        IErrorInfo* info = nullptr;
        // GetErrorInfo returns S_FALSE, also a success code, when there is no error object, hence
        // the test for S_OK itself.
        if (GetErrorInfo(0, &info) == S_OK && info) {
            BSTR text = nullptr;
            if (SUCCEEDED(info->GetDescription(&text)) && text)
                for (const OLECHAR* p = text; *p; ++p)
                    words += static_cast<char>(*p < 0x80 ? *p : '?');
            SysFreeString(text);
            info->Release();
        }
        std::fprintf(stderr, "rpc_test_server: registration failed (0x%08X): %s\n", static_cast<unsigned>(registered),
                     words.c_str());
    }
    // Teardown runs in reverse: no new main objects, then the running object, then the free class
    // on its own thread. CoUninitialize comes last, after this thread has released its COM
    // pointers.
    objects.Revoke();
    if (runningCookie) RevokeActiveObject(runningCookie, nullptr);
    if (running) running->Release();
    SetEvent(stop);
    WaitForSingleObject(mta, INFINITE);
    CloseHandle(mta);
    CloseHandle(ready);
    CloseHandle(stop);
    CoUninitialize();
    return code;
}
