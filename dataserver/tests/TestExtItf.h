// A test interface module: an in-process class that implements IZarvoExtItf, offers the
// connection point of _IZarvoExtItfEvents, and does what its script says (fail, throw, block,
// report an error while it starts). Slots 0..2 are three classes "DasTest.ExtItf0" .. "2",
// registered as built-in classes of the test program.
#pragma once

#include "foundation/BasicError.h"
#include "modules/framework/ZarvoExtItf.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace das_test
{

// One slot's script and record. The members above lock are inputs a test sets before the host
// calls the module, and those below it are what the module saw. Only calls is guarded by lock; the
// other plain fields are written without it, so read them once the host's call has returned.
struct tagModuleScript {
    HRESULT hrStart = S_OK;
    bool bThrowInStart = false;
    bool bReportInStart = false;   // fires WriteErrorMsg before Start returns
    bool bNoEvents = false;        // no connection point
    bool bThrowAfterStart = false; // every call after Start throws
    HRESULT hrStop = S_OK;
    HRESULT hrTerminate = S_OK;
    HANDLE hTerminateGate = nullptr; // Terminate waits until it is set
    HRESULT hrGetState = S_OK;
    tagItfSTATE state = ITF_RUN;
    const char* pszName = "ZTest";
    const char* pszVersion = "1.0.0.7";

    // What the host did.
    std::mutex lock;
    // Entries are added by Start, Stop, Terminate and ShowInfo. GetVersionInfo and GetState add
    // none, so a host may ask for them any number of times without changing the expected list.
    std::vector<std::string> calls;
    // Types of the three elements of Start's parameter array; an element that could not be read
    // stays VT_EMPTY.
    VARTYPE vtParams[3] = {VT_EMPTY, VT_EMPTY, VT_EMPTY};
    LONG lParams[2] = {0, 0};
    std::string strIniParam;
    // -1 means Stop was not reached, which keeps it apart from the real arguments 0 and 1.
    LONG lStopArg = -1;
    LONG hShowInfoParent = 0;
    std::atomic<int> nLive{0};
    std::atomic<int> nSinksAtEnd{-1}; // sinks still advised when the object went

    // The mutex and the atomics make the struct unassignable, so the members are put back one by
    // one and a new member has to be added here too. Call it only while no object of the slot
    // lives: nLive is forced to 0, and a later destructor would take it to -1.
    void Reset()
    {
        hrStart = S_OK;
        bThrowInStart = bReportInStart = bNoEvents = bThrowAfterStart = false;
        hrStop = hrTerminate = hrGetState = S_OK;
        hTerminateGate = nullptr;
        state = ITF_RUN;
        pszName = "ZTest";
        pszVersion = "1.0.0.7";
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        for (VARTYPE& vt : vtParams)
            vt = VT_EMPTY;
        lParams[0] = lParams[1] = 0;
        strIniParam.clear();
        lStopArg = -1;
        hShowInfoParent = 0;
        nLive = 0;
        nSinksAtEnd = -1;
    }

    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Calls()
    {
        // Returns a copy made under the lock, so a test can compare it while a module thread still
        // records.
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// Inline, so units that include this header share one array. The template argument N is the index
// and must stay within 0..2.
inline tagModuleScript g_moduleScripts[3];

template <int N>
class CTestExtItf final : public dcs::com::ComObject<CTestExtItf<N>, IZarvoExtItf, IConnectionPointContainer>
{
  public:
    CTestExtItf() { ++Script().nLive; }
    ~CTestExtItf() override
    {
        // The sinks are counted while m_events still exists and before nLive drops, so whoever
        // sees nLive reach 0 also sees the final count.
        Script().nSinksAtEnd = static_cast<int>(SinkCount());
        --Script().nLive;
    }

    static tagModuleScript& Script() { return g_moduleScripts[N]; }
    static std::string ProgId() { return "DasTest.ExtItf" + std::to_string(N); }
    static CLSID Clsid()
    {
        CLSID clsid = dcs::GuidFromLiteral("{5E7A0000-0000-4000-8000-00000000DA50}");
        // The last byte carries the slot: N = 1 gives 0x51, while N = 0 keeps the literal's 0x50.
        clsid.Data4[7] = static_cast<unsigned char>(0x50 + N);
        return clsid;
    }

    // The call is recorded first, so a start that fails or throws still shows up. The parameters
    // come next, then the report, the throw and the failure code; pState is written only on
    // success.
    HRESULT Start(VARIANT vParameterArray, tagItfSTATE* pState) override
    {
        tagModuleScript& s = Script();
        s.Record("Start");
        if (vParameterArray.vt == (VT_ARRAY | VT_VARIANT) && vParameterArray.parray != nullptr) {
            for (LONG i = 0; i < 3; ++i) {
                VARIANT v;
                ::VariantInit(&v);
                if (FAILED(::SafeArrayGetElement(vParameterArray.parray, &i, &v))) continue;
                s.vtParams[i] = v.vt;
                // Only a VT_I2 value is taken over, so a number found in lParams also proves the
                // type the host passed.
                if (i < 2 && v.vt == VT_I2) s.lParams[i] = v.iVal;
                if (i == 2 && v.vt == VT_BSTR) s.strIniParam = dcs::WideToAnsi(v.bstrVal);
                ::VariantClear(&v);
            }
        }
        if (s.bReportInStart) Report(CAppError(3, "report while starting", "CTestExtItf::Start"));
        if (s.bThrowInStart) throw std::runtime_error("module start throws");
        if (FAILED(s.hrStart)) return s.hrStart;
        *pState = ITF_INIT;
        return S_OK;
    }
    HRESULT Stop(LONG bIsSysShutdown) override
    {
        // Recorded before the throw, whereas lStopArg is set after it: a Stop that throws leaves
        // an entry in calls but lStopArg at -1.
        Script().Record("Stop");
        ThrowIfAsked();
        Script().lStopArg = bIsSysShutdown;
        return Script().hrStop;
    }
    HRESULT Terminate() override
    {
        Script().Record("Terminate");
        ThrowIfAsked();
        // The entry is already in calls when the wait begins, so a test can see that Terminate was
        // entered while it still blocks. The module neither sets nor closes the handle.
        if (Script().hTerminateGate != nullptr) ::WaitForSingleObject(Script().hTerminateGate, INFINITE);
        return Script().hrTerminate;
    }
    // Both strings are detached from their wrappers, so the caller owns them and has to free them.
    HRESULT GetVersionInfo(BSTR* pModuleName, BSTR* pVersion) override
    {
        if (pModuleName == nullptr || pVersion == nullptr) return E_POINTER;
        ThrowIfAsked();
        *pModuleName = _bstr_t(Script().pszName).Detach();
        *pVersion = _bstr_t(Script().pszVersion).Detach();
        return S_OK;
    }
    HRESULT GetState(tagItfSTATE* pState) override
    {
        if (pState == nullptr) return E_INVALIDARG;
        ThrowIfAsked();
        *pState = Script().state;
        return Script().hrGetState;
    }
    HRESULT ShowInfo(LONG hParentWnd) override
    {
        Script().Record("ShowInfo");
        ThrowIfAsked();
        Script().hShowInfoParent = hParentWnd;
        return S_OK;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        return dcs::com::EnumConnectionPointsOf({&m_events}, ppEnum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        // bNoEvents acts only here; EnumConnectionPoints goes on listing m_events.
        if (Script().bNoEvents) {
            if (ppCP != nullptr) *ppCP = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        return dcs::com::FindConnectionPointIn({&m_events}, riid, ppCP);
    }

    // Fires an error record, named after the module itself, to every sink.
    void Report(CBasicError error)
    {
        // The record was passed by value, so the module name is changed in this copy and not in
        // the caller's.
        error.GetErrorInfo().strModule = Script().pszName;
        _variant_t v;
        error.AsVariant(&v);
        for (auto& sink : m_events.template Sinks<_IZarvoExtItfEvents>())
            sink->WriteErrorMsg(v);
    }
    std::size_t SinkCount() { return m_events.template Sinks<_IZarvoExtItfEvents>().size(); }

    static HRESULT Create(IUnknown* pOuter, REFIID riid, void** ppv)
    {
        return CTestExtItf::CreateObject(pOuter, riid, ppv);
    }
    static void Register()
    {
        dcs::com::RegisterBuiltinClass(Clsid(), &CTestExtItf::Create, dcs::com::ThreadingModel::Free, ProgId());
    }
    static void Unregister() { dcs::com::UnregisterBuiltinClass(Clsid()); }

  private:
    static void ThrowIfAsked()
    {
        if (Script().bThrowAfterStart) throw std::runtime_error("module call throws");
    }

    // The base class depends on N, so Identity is found only through this->. Bases are built
    // before members, so it can be called here.
    dcs::com::ConnectionPoint m_events{this->Identity(), this, IID__IZarvoExtItfEvents};
};

} // namespace das_test
