// The interfaces and classes of the test local server (rpc_test_server) and its clients: the
// tests and the helper program rpc_test_client. Each program registers the proxies.
#pragma once

#include "platform/com/Proxy.h"

// A client's callback object.
struct IRpcCallback : IUnknown {
    // Records value and text (and the thread it ran on).
    virtual HRESULT Notify(LONG value, BSTR text) = 0;

  protected:
    ~IRpcCallback() = default;
};
DCS_DECLARE_IID(IRpcCallback, "{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B10}");

struct IRpcTest : IUnknown {
    // The process the object lives in, and whether the call runs on the server's main thread.
    virtual HRESULT Where(DWORD* pid, VARIANT_BOOL* onMainThread) = 0;
    // text + " back"; a null text gives a null answer.
    virtual HRESULT Echo(BSTR text, BSTR* answer) = 0;
    // A copy of value.
    virtual HRESULT EchoVariant(VARIANT value, VARIANT* copy) = 0;
    // Numbers double; in a two-dimensional array of VARIANT, the first element becomes the text
    // "changed"; other values stay as they are.
    virtual HRESULT Transform(VARIANT* value) = 0;
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    // *counter + 1.
    virtual HRESULT Increment(LONG* counter) = 0;
    // Sets error info (description, source "RpcTestServer") and fails with hr.
    virtual HRESULT Fail(HRESULT hr, BSTR description) = 0;
    // Keeps the callback; Notify is called through it by CallBack and CallBackFromThread.
    virtual HRESULT Advise(IRpcCallback* callback) = 0;
    virtual HRESULT CallBack(LONG value) = 0;
    // Calls back from a thread of the server's own; returns at once.
    virtual HRESULT CallBackFromThread(LONG value) = 0;
    virtual HRESULT Unadvise() = 0;
    virtual HRESULT MakeChild(IRpcTest** child) = 0;
    // Objects of the server alive.
    virtual HRESULT LiveObjects(LONG* count) = 0;
    // True when the object is this object (identity).
    virtual HRESULT IsSelf(IUnknown* object, VARIANT_BOOL* same) = 0;
    // Cuts every client of this object off (CoDisconnectObject).
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT Sleep(DWORD ms) = 0;

  protected:
    ~IRpcTest() = default;
};
DCS_DECLARE_IID(IRpcTest, "{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B11}");

DCS_INTERFACE_METHODS(IRpcCallback, &IRpcCallback::Notify);
DCS_INTERFACE_METHODS(IRpcTest, &IRpcTest::Where, &IRpcTest::Echo, &IRpcTest::EchoVariant, &IRpcTest::Transform,
                      &IRpcTest::Add, &IRpcTest::Increment, &IRpcTest::Fail, &IRpcTest::Advise, &IRpcTest::CallBack,
                      &IRpcTest::CallBackFromThread, &IRpcTest::Unadvise, &IRpcTest::MakeChild, &IRpcTest::LiveObjects,
                      &IRpcTest::IsSelf, &IRpcTest::Disconnect, &IRpcTest::Sleep);

class RpcCallbackProxy final : public dcs::com::InterfaceProxy<IRpcCallback>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Notify(LONG value, BSTR text) override { return Call<0>(value, text); }
};
DCS_REGISTER_PROXY(IRpcCallback, RpcCallbackProxy);

class RpcTestProxy final : public dcs::com::InterfaceProxy<IRpcTest>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Where(DWORD* pid, VARIANT_BOOL* onMainThread) override { return Call<0>(pid, onMainThread); }
    HRESULT Echo(BSTR text, BSTR* answer) override { return Call<1>(text, answer); }
    HRESULT EchoVariant(VARIANT value, VARIANT* copy) override { return Call<2>(value, copy); }
    HRESULT Transform(VARIANT* value) override { return Call<3>(value); }
    HRESULT Add(LONG a, LONG b, LONG* sum) override { return Call<4>(a, b, sum); }
    HRESULT Increment(LONG* counter) override { return Call<5>(counter); }
    HRESULT Fail(HRESULT hr, BSTR description) override { return Call<6>(hr, description); }
    HRESULT Advise(IRpcCallback* callback) override { return Call<7>(callback); }
    HRESULT CallBack(LONG value) override { return Call<8>(value); }
    HRESULT CallBackFromThread(LONG value) override { return Call<9>(value); }
    HRESULT Unadvise() override { return Call<10>(); }
    HRESULT MakeChild(IRpcTest** child) override { return Call<11>(child); }
    HRESULT LiveObjects(LONG* count) override { return Call<12>(count); }
    HRESULT IsSelf(IUnknown* object, VARIANT_BOOL* same) override { return Call<13>(object, same); }
    HRESULT Disconnect() override { return Call<14>(); }
    HRESULT Sleep(DWORD ms) override { return Call<15>(ms); }
};
DCS_REGISTER_PROXY(IRpcTest, RpcTestProxy);

// Objects of the server's main thread (a single-threaded apartment).
inline constexpr CLSID CLSID_RpcTest = dcs::GuidFromLiteral("{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B20}");
// Objects of the multithreaded apartment.
inline constexpr CLSID CLSID_RpcTestFree = dcs::GuidFromLiteral("{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B21}");
// The class under which the server's main object is in the running object table.
inline constexpr CLSID CLSID_RpcTestRunning = dcs::GuidFromLiteral("{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B22}");
// The class under which a test registers its callback for rpc_test_client relay.
inline constexpr CLSID CLSID_RpcTestRelay = dcs::GuidFromLiteral("{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B23}");
inline constexpr GUID APPID_RpcTest = dcs::GuidFromLiteral("{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B2F}");
#define RPC_TEST_PROGID "Zarvo.RpcTest.1"
#define RPC_TEST_VI_PROGID "Zarvo.RpcTest"
