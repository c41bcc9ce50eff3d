// A trace window built into the test program that records the lines it gets, for the tests of
// the proxy's trace output and error reporting.
#pragma once

#include "foundation/Trace.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/ComTestKit.h"
#include "proxy/ProxyTrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace proxy_test
{

struct TraceRecorder {
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<int> objectsCreated{0};
    std::atomic<int> failCalls{0}; // calls to fail: the trace window "went away"

    void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
        objectsCreated = 0;
        failCalls = 0;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    // True when some line holds the text.
    bool Saw(const std::string& text)
    {
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

inline TraceRecorder& Recorder()
{
    static TraceRecorder r;
    return r;
}

class RecordingDbgItf final : public dcs::com::ComObject<RecordingDbgItf, IDbgItf, IAgileObject>
{
  public:
    HRESULT AddLine(BSTR bstrLine) override
    {
        int n = Recorder().failCalls.load();
        while (n > 0)
            if (Recorder().failCalls.compare_exchange_weak(n, n - 1)) return RPC_E_DISCONNECTED;
        std::lock_guard<std::mutex> g(Recorder().lock);
        Recorder().lines.push_back(bstrLine ? dcs::Utf16ToUtf8(std::u16string_view(bstrLine, SysStringLen(bstrLine)))
                                            : std::string());
        return S_OK;
    }
    HRESULT AddErrorInfo(BSTR, BSTR, LONG, LONG, BSTR, BSTR) override { return S_OK; }
};

inline HRESULT CreateRecordingDbgItf(IUnknown* outer, REFIID riid, void** ppv)
{
    ++Recorder().objectsCreated;
    return RecordingDbgItf::CreateObject(outer, riid, ppv);
}

// COM for the test's thread, the recording trace window as the trace window class, the proxy's
// trace switch on.
class TracedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dcs::com::RegisterBuiltinClass(CLSID_DbgItf, &CreateRecordingDbgItf, dcs::com::ThreadingModel::Both);
        dcs::trace::ResetTraceClient();
        dcs::trace::SetTraceRetryPause(0);
        Recorder().Reset();
        SetProxyTrace(true);
    }
    void TearDown() override
    {
        SetProxyTrace(false);
        dcs::trace::ResetTraceClient();
        dcs::com::UnregisterBuiltinClass(CLSID_DbgItf);
    }

    dcs::testkit::ComScope com_;
};

} // namespace proxy_test
