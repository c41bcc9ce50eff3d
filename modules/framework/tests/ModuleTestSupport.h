// Test fixtures of the interface modules: the host's error sink, the start parameter array,
// and a data server stand-in (a VBComItf class registered in the test process) that answers
// GetData from a table.
#pragma once

#include "dataserver/VBComItfDefs.h"
#include "foundation/BasicError.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/ZarvoExtItf.h"
#include "modules/framework/tests/VBComStandIn.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/CodePage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace modtest
{

// The host's _IZarvoExtItfEvents sink: every error record it receives.
class ErrorSink final : public dcs::com::ComObject<ErrorSink, _IZarvoExtItfEvents>
{
  public:
    HRESULT WriteErrorMsg(VARIANT vErrorStruct) override
    {
        CBasicError e;
        e = vErrorStruct;
        std::lock_guard<std::mutex> lock(m_lock);
        m_errors.push_back(e.GetErrorInfo());
        m_cv.notify_all();
        return S_OK;
    }
    std::vector<_ERROR_INFO> Errors()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_errors;
    }
    std::vector<LONG> Numbers()
    {
        std::vector<LONG> n;
        for (const _ERROR_INFO& e : Errors())
            n.push_back(e.lErrorNo);
        return n;
    }
    bool WaitFor(std::size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_errors.size() >= count; });
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<_ERROR_INFO> m_errors;
};

// Advises the sink on the module object; the cookie, 0 on failure.
inline DWORD Advise(IUnknown* pModule, ErrorSink* pSink)
{
    IConnectionPointContainer* pCPC = nullptr;
    if (FAILED(pModule->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC)))) return 0;
    IConnectionPoint* pCP = nullptr;
    DWORD cookie = 0;
    if (SUCCEEDED(pCPC->FindConnectionPoint(IID__IZarvoExtItfEvents, &pCP))) {
        pCP->Advise(static_cast<_IZarvoExtItfEvents*>(pSink), &cookie);
        pCP->Release();
    }
    pCPC->Release();
    return cookie;
}

// Polls fn every 2 ms until it holds or the time is up; its last answer.
inline bool WaitUntil(const std::function<bool()>& fn, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fn();
}

// A module object of this process with the host's error sink advised on it.
inline void CreateAdvisedModule(CZarvoExtItf** ppItf, ErrorSink** ppSink)
{
    ASSERT_EQ(CZarvoExtItf::Create(ppItf), S_OK);
    ASSERT_EQ(ErrorSink::Create(ppSink), S_OK);
    ASSERT_NE(Advise(static_cast<IZarvoExtItf*>(*ppItf), *ppSink), 0u);
}

// Stops, ends and releases the module object, then releases the sink.
inline void ReleaseModule(CZarvoExtItf* pItf, ErrorSink* pSink)
{
    if (pItf) {
        pItf->Stop(0);
        pItf->Terminate();
        pItf->Release();
    }
    if (pSink) pSink->Release();
}

// Writes dir/ZDas.ini with the module's section ("[ZDDE]" and so on) and its body; the path.
inline std::string WriteModuleIni(const std::filesystem::path& dir, const char* sectionHeader, const std::string& body)
{
    const std::filesystem::path p = dir / "ZDas.ini";
    std::ofstream(p) << sectionHeader << "\n" << body;
    return p.string();
}

// Start with the given parameter; the state it reports.
inline tagItfSTATE StartModule(IZarvoExtItf* pItf, const VARIANT& v)
{
    tagItfSTATE state = ITF_NOT_LOADED;
    EXPECT_EQ(pItf->Start(v, &state), S_OK);
    return state;
}

// The module's GetVersionInfo: its name and "<version>(R), Mmm dd yyyy".
inline void ExpectVersionInfo(IZarvoExtItf* pItf, const std::u16string& expectedName, const std::string& versionPattern)
{
    BSTR name = nullptr, version = nullptr;
    ASSERT_EQ(pItf->GetVersionInfo(&name, &version), S_OK);
    EXPECT_EQ(std::u16string(name), expectedName);
    const std::string v = dcs::WideToAnsi(version);
    EXPECT_TRUE(std::regex_match(v, std::regex(versionPattern + R"(\(R\), [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4})"))) << v;
    SysFreeString(name);
    SysFreeString(version);
}

// The data server's start parameter array.
inline _variant_t StartArray(std::vector<_variant_t> elements)
{
    SAFEARRAYBOUND b{static_cast<ULONG>(elements.size()), 0};
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 1, &b);
    for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i)
        SafeArrayPutElement(v.parray, &i, &elements[static_cast<std::size_t>(i)]);
    return v;
}

inline _variant_t StartArray(short lcid, short traceFlags, const std::string& iniPath)
{
    return StartArray({_variant_t(lcid), _variant_t(traceFlags), _variant_t(iniPath.c_str())});
}

// A table as the data server lays it out: rows are dimension 2, columns dimension 1.
inline _variant_t Table(const std::vector<std::vector<_variant_t>>& rows)
{
    const ULONG cols = rows.empty() ? 0 : static_cast<ULONG>(rows[0].size());
    SAFEARRAYBOUND b[2] = {{cols, 0}, {static_cast<ULONG>(rows.size()), 0}};
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
    for (LONG r = 0; r < static_cast<LONG>(rows.size()); ++r)
        for (LONG c = 0; c < static_cast<LONG>(cols); ++c) {
            LONG idx[2] = {c, r};
            SafeArrayPutElement(v.parray, idx, const_cast<_variant_t*>(&rows[r][c]));
        }
    return v;
}

// The data server stand-in's answers: GetData of an address gives its value, or fails with its
// HRESULT; an address without an entry fails with E_FAIL.
class FakeDataServer
{
  public:
    struct Answer {
        HRESULT hr = S_OK;
        _variant_t value;
    };
    void Set(const std::string& address, const _variant_t& value)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_answers[address] = {S_OK, value};
    }
    void Fail(const std::string& address, HRESULT hr)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_answers[address] = {hr, _variant_t()};
    }
    HRESULT Get(const std::string& address, VARIANT* out)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_calls[address];
        const auto it = m_answers.find(address);
        if (it == m_answers.end()) return E_FAIL;
        if (FAILED(it->second.hr)) return it->second.hr;
        return VariantCopy(out, &it->second.value);
    }
    int Calls(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls[address];
    }
    // Objects created and alive.
    std::atomic<int> created{0}, alive{0};
    // Refuse to create objects (an unreachable data server).
    std::atomic<bool> refuse{false};

  private:
    std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::map<std::string, int> m_calls;
};

inline FakeDataServer*& CurrentDataServer();

class FakeVBCom final : public VBComEventSource<FakeVBCom>
{
  public:
    FakeVBCom() { ++CurrentDataServer()->alive; }
    ~FakeVBCom() { --CurrentDataServer()->alive; }
    HRESULT StartLink(BSTR, LONG, LONG) override { return S_OK; }
    HRESULT StopLink() override { return S_OK; }
    HRESULT UpdateLink() override { return S_OK; }
    HRESULT GetLinkData(LONG, VARIANT*, LONG, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT GetData(BSTR bstrAddress, VARIANT* pvValue, LONG, LONG) override
    {
        const std::string address = dcs::WideToAnsi(std::u16string_view(bstrAddress, SysStringLen(bstrAddress)));
        return CurrentDataServer()->Get(address, pvValue);
    }
    HRESULT SendData(BSTR, VARIANT, LONG) override { return E_NOTIMPL; }
};

inline HRESULT CreateFakeVBCom(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (CurrentDataServer()->refuse) return REGDB_E_CLASSNOTREG;
    ++CurrentDataServer()->created;
    return FakeVBCom::CreateObject(pOuter, riid, ppv);
}

inline FakeDataServer*& CurrentDataServer()
{
    static FakeDataServer* server = nullptr;
    return server;
}

// Registers the stand-in as the class VBComItf of this process for the scope.
class FakeDataServerScope
{
  public:
    explicit FakeDataServerScope(FakeDataServer& server)
    {
        CurrentDataServer() = &server;
        IUnknown* pFactory = nullptr;
        dcs::com::module::FunctionFactory::CreateObject(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pFactory),
                                                        CreateFakeVBCom);
        m_hr = CoRegisterClassObject(CLSID_VBComItf, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
        pFactory->Release();
    }
    ~FakeDataServerScope()
    {
        if (SUCCEEDED(m_hr)) CoRevokeClassObject(m_cookie);
        CurrentDataServer() = nullptr;
    }
    HRESULT Result() const { return m_hr; }

  private:
    HRESULT m_hr = E_FAIL;
    DWORD m_cookie = 0;
};

} // namespace modtest
