// The COM part of the test kit: COM initialised for a scope, a thread running a
// single-threaded apartment, and in-process server libraries loaded and registered as a host
// program would. Test code only.
#pragma once

#include "platform/com/Com.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace dcs::testkit
{

// Initialises COM for the calling thread for the scope.
class ComScope
{
  public:
    explicit ComScope(DWORD mode = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, mode)) {}
    ~ComScope()
    {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT Result() const { return hr_; }

  private:
    HRESULT hr_;
};

// A thread with a single-threaded apartment that serves calls until stopped. Run() executes
// a function on it and waits.
class StaThread
{
  public:
    explicit StaThread(const std::string& name = "test STA")
    {
        HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        thread_ = dcs::win::StartThread(
            name,
            [this, ready]() -> DWORD {
                initResult_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                SetEvent(ready);
                MSG m;
                while (GetMessage(&m, nullptr, 0, 0) > 0)
                    DispatchMessage(&m);
                if (!skipUninit_) CoUninitialize();
                return 0;
            },
            &id_);
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }
    ~StaThread()
    {
        Stop();
        CloseHandle(thread_);
    }
    StaThread(const StaThread&) = delete;
    StaThread& operator=(const StaThread&) = delete;

    DWORD Id() const { return id_; }
    HRESULT InitResult() const { return initResult_; }
    void Run(const std::function<void()>& fn) { ASSERT_TRUE(dcs::win::SendThreadCall(id_, fn)); }
    // Ends the thread; with keepInitialized the thread ends without CoUninitialize.
    void Stop(bool keepInitialized = false)
    {
        if (stopped_) return;
        stopped_ = true;
        skipUninit_ = keepInitialized;
        PostThreadMessage(id_, WM_QUIT, 0, 0);
        EXPECT_EQ(WaitForSingleObject(thread_, 20000), WAIT_OBJECT_0);
    }

  private:
    HANDLE thread_ = nullptr;
    DWORD id_ = 0;
    HRESULT initResult_ = E_FAIL;
    bool stopped_ = false;
    std::atomic<bool> skipUninit_{false};
};

// An in-process server library loaded as a host program loads it, registered in the registry
// the test program uses (so CoCreateInstance finds its classes) and kept loaded for the scope.
class InprocServer
{
  public:
    explicit InprocServer(const std::string& library) : path_(library)
    {
        handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            error_ = ::dlerror();
            return;
        }
        using Register = HRESULT (*)();
        auto reg = reinterpret_cast<Register>(::dlsym(handle_, "DllRegisterServer"));
        registered_ = reg ? reg() : E_NOINTERFACE;
    }
    ~InprocServer()
    {
        if (handle_) ::dlclose(handle_);
    }
    InprocServer(const InprocServer&) = delete;
    InprocServer& operator=(const InprocServer&) = delete;

    // S_OK once the library is loaded and its classes are registered.
    HRESULT Registered() const { return handle_ ? registered_ : E_FAIL; }
    const std::string& Error() const { return error_; }
    void* Symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

  private:
    std::string path_;
    void* handle_ = nullptr;
    HRESULT registered_ = E_FAIL;
    std::string error_;
};

// An STA thread that serves in-process classes to other processes, as a surrogate does: each
// class object is registered as a local server (REGCLS_MULTIPLEUSE) until Stop.
class ClassHost
{
  public:
    explicit ClassHost(std::vector<CLSID> classes) : classes_(std::move(classes)) {}
    ~ClassHost() { Stop(); }
    ClassHost(const ClassHost&) = delete;
    ClassHost& operator=(const ClassHost&) = delete;

    HRESULT Start()
    {
        std::promise<HRESULT> ready;
        std::future<HRESULT> started = ready.get_future();
        thread_ = std::thread([this, &ready] { Run(ready); });
        return started.get();
    }
    void Stop()
    {
        if (!thread_.joinable()) return;
        PostThreadMessage(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

  private:
    void Run(std::promise<HRESULT>& ready)
    {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        threadId_ = GetCurrentThreadId();
        MSG msg;
        PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue exists before anyone posts
        HRESULT hr = S_OK;
        std::vector<DWORD> cookies;
        std::vector<IUnknown*> factories;
        for (const CLSID& clsid : classes_) {
            IUnknown* factory = nullptr;
            hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
            DWORD cookie = 0;
            if (SUCCEEDED(hr))
                hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            if (factory) factories.push_back(factory);
            if (FAILED(hr)) break;
            cookies.push_back(cookie);
        }
        ready.set_value(hr);
        if (SUCCEEDED(hr)) {
            while (GetMessage(&msg, nullptr, 0, 0) > 0)
                DispatchMessage(&msg);
        }
        for (DWORD cookie : cookies)
            CoRevokeClassObject(cookie);
        for (IUnknown* factory : factories)
            factory->Release();
        CoUninitialize();
    }

    std::vector<CLSID> classes_;
    std::thread thread_;
    DWORD threadId_ = 0;
};

} // namespace dcs::testkit
