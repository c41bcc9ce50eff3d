/*
 * Loads COM modules by ProgID and takes them through start, stop and termination, reporting a
 * module's error so that the others still get their turn. SetProgIds builds the entries; Start
 * creates one sink shared by the modules, then creates, advises and starts each of them. Terminate
 * calls the modules on a worker thread and waits a limited time, then unadvises and releases them.
 * A module that hangs there is set aside with the worker's shared state, which later tells the
 * destructor whether it may be released.
 */
#include "dataserver/ExtItfHost.h"

#include "foundation/BasicError.h"
#include "foundation/Trace.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <atomic>
#include <mutex>

namespace
{

void CheckHr(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

void ReportCurrent(const char* pszFunction) noexcept
{
    try {
        CBasicError error = CBasicError::FromCurrentException(pszFunction);
        error.AddToList();
    } catch (...) {
    }
}

// The caller owns the returned reference and must Release it.
IConnectionPoint* FindEventsPoint(IUnknown* pModule)
{
    _com_ptr_t<IConnectionPointContainer> pContainer;
    CheckHr(pModule->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(&pContainer.GetInterfacePtr())));
    if (pContainer == nullptr) _com_issue_error(E_NOINTERFACE);
    IConnectionPoint* pPoint = nullptr;
    CheckHr(pContainer->FindConnectionPoint(IID__IZarvoExtItfEvents, &pPoint));
    if (pPoint == nullptr) _com_issue_error(CONNECT_E_NOCONNECTION);
    return pPoint;
}

} // namespace

namespace dcs::das
{
// What the terminate worker works on: its own reference to the module it terminates, so that a
// module the host gives up on stays alive while the worker is inside it. When the host gives up,
// it drops the worker's references to every other module, and no further module is called.
struct tagTerminateWork {
    // Guards modules, nCurrent and bAbandoned. The worker does not hold it while inside a module's
    // Terminate; otherwise Abandon would block on a hanging module too.
    std::mutex lock;
    std::vector<IZarvoExtItfPtr> modules;
    int nCurrent = -1; // index of the module in Terminate, -1 none
    bool bAbandoned = false;
    std::atomic<bool> bDone{false};

    // Gives up on the worker: the index of the module it is in, or -1.
    int Abandon()
    {
        std::lock_guard<std::mutex> guard(lock);
        bAbandoned = true;
        // If B hangs among A, B and C, nCurrent is 1, the worker's references to A and C are
        // dropped and 1 is returned; the flag keeps the worker from going on to C. Between two
        // modules nCurrent is -1, and no module counts as stuck.
        for (std::size_t i = 0; i < modules.size(); ++i)
            if (static_cast<int>(i) != nCurrent) modules[i] = nullptr;
        return nCurrent;
    }
};
} // namespace dcs::das

namespace
{
using dcs::das::tagTerminateWork;

DWORD TerminateWorker(const std::shared_ptr<tagTerminateWork>& spWork)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (std::size_t i = 0;; ++i) {
        IZarvoExtItfPtr pModule;
        {
            std::lock_guard<std::mutex> guard(spWork->lock);
            if (spWork->bAbandoned || i >= spWork->modules.size()) break;
            pModule = spWork->modules[i];
            spWork->nCurrent = static_cast<int>(i);
        }
        try {
            CheckHr(pModule->Terminate());
        } catch (...) {
            ReportCurrent("CZDasApp::_TerminatExtItf");
        }
        // Also reached when a Terminate returns after Abandon; the worker then drops its remaining
        // reference, and the loop ends at the flag.
        std::lock_guard<std::mutex> guard(spWork->lock);
        spWork->modules[i] = nullptr;
        spWork->nCurrent = -1;
    }
    ::CoUninitialize();
    // Set last, when the worker has left the modules and COM, because the destructor takes it as
    // leave to release a stuck module normally.
    spWork->bDone.store(true);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CExtItfSink
// ---------------------------------------------------------------------------------------------

HRESULT CExtItfSink::WriteErrorMsg(VARIANT vErrorStruct)
{
    // The argument stays the caller's, so the conversion works on a copy that is freed here.
    VARIANT copy;
    ::VariantInit(&copy);
    const HRESULT hr = ::VariantCopy(&copy, &vErrorStruct);
    if (FAILED(hr)) return hr;
    try {
        // Anything that is not an error record of class version 0 or 1 becomes a record of the
        // reader ("CBasicError::operator =").
        CAppError error;
        static_cast<CBasicError&>(error) = copy;
        ::VariantClear(&copy);
        // The copy is already cleared at this point, so if this throws, the handler's clear has
        // nothing left to free.
        error.AddToList();
    } catch (...) {
        ::VariantClear(&copy);
        ReportCurrent("CExtItfSink::WriteErrorMsg");
    }
    // A record that cannot be converted or listed is reported on this side and still answered with
    // S_OK; just a failed copy goes back to the module as an error.
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CExtItfHost
// ---------------------------------------------------------------------------------------------

CExtItfHost::~CExtItfHost()
{
    // A module stuck in Terminate stays referenced for the life of the process, unless its
    // Terminate has returned by now.
    if (!HasStuckWorkerEnded())
        for (IZarvoExtItfPtr& p : m_stuck)
            p.Detach();
}

bool CExtItfHost::HasStuckWorkerEnded() const
{
    return m_spStuckWork == nullptr || m_spStuckWork->bDone.load();
}

void CExtItfHost::SetProgIds(const std::vector<std::string>& progIds)
{
    m_entries.clear();
    for (const std::string& progId : progIds) {
        tagExtItfEntry entry;
        entry.strProgId = progId;
        m_entries.push_back(std::move(entry));
    }
}

_variant_t CExtItfHost::MakeStartParameters(LCID lcid, DWORD dwTraceFlags, const std::string& strIniPath)
{
    SAFEARRAYBOUND bound{3, 0};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (psa == nullptr) _com_issue_error(E_OUTOFMEMORY);
    _variant_t result;
    result.vt = VT_ARRAY | VT_VARIANT;
    result.parray = psa;
    // Both numbers go out as signed 16-bit values: 1033 stays 1033, while flags of 0xFFFF arrive
    // as -1.
    _variant_t elements[3] = {_variant_t(static_cast<short>(lcid & 0xFFFF), VT_I2),
                              _variant_t(static_cast<short>(dwTraceFlags & 0xFFFF), VT_I2),
                              _variant_t(strIniPath.c_str())};
    for (LONG i = 0; i < 3; ++i)
        CheckHr(::SafeArrayPutElement(psa, &i, &elements[i]));
    return result;
}

void CExtItfHost::Start(LCID lcid, DWORD dwTraceFlags, const std::string& strIniPath)
{
    if (m_entries.empty()) return;
    CExtItfSink* pSink = nullptr;
    // Without the sink no module is started, since StartOne has to advise it.
    if (FAILED(CExtItfSink::Create(&pSink)) || pSink == nullptr) {
        CAppError error(20, "CComObject<CExtItfSink>", "CZDasApp::StartExtIterfaces");
        error.AddToList();
        return;
    }
    m_pSink.Attach(pSink);
    for (tagExtItfEntry& entry : m_entries)
        StartOne(entry, lcid, dwTraceFlags, strIniPath);
}

void CExtItfHost::StartOne(tagExtItfEntry& entry, LCID lcid, DWORD dwTraceFlags, const std::string& strIniPath)
{
    try {
        _variant_t vParameters = MakeStartParameters(lcid, dwTraceFlags, strIniPath);
        CLSID clsid{};
        CheckHr(::CLSIDFromProgID(dcs::AnsiToWide(entry.strProgId).c_str(), &clsid));
        _com_ptr_t<IUnknown> pUnknown;
        CheckHr(::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&pUnknown.GetInterfacePtr())));
        if (pUnknown == nullptr) _com_issue_error(E_POINTER);
        CheckHr(::OleRun(pUnknown));
        IZarvoExtItfPtr pModule;
        CheckHr(pUnknown->QueryInterface(IID_IZarvoExtItf, reinterpret_cast<void**>(&pModule.GetInterfacePtr())));
        if (pModule == nullptr) _com_issue_error(E_NOINTERFACE);
        // Stored before the steps that can still fail, so Stop and Terminate also reach a module
        // whose advise or Start failed.
        entry.pModule = pModule;

        // Advised before Start, so that events the module raises while starting can reach the
        // sink.
        IConnectionPoint* pPoint = FindEventsPoint(pModule);
        DWORD dwCookie = 0;
        const HRESULT hrAdvise = pPoint->Advise(m_pSink, &dwCookie);
        // Released before the result is checked, because CheckHr may throw and pPoint is a plain
        // pointer.
        pPoint->Release();
        CheckHr(hrAdvise);
        entry.dwAdviseCookie = dwCookie;

        tagItfSTATE state = ITF_NOT_INIT;
        CheckHr(pModule->Start(vParameters, &state));
        entry.lState = state;
        vParameters.Clear();
    } catch (...) {
        // What was done stays: a created module stays in the entry, an advised sink advised.
        entry.lState = ITF_ERROR;
        ReportCurrent("CZDasApp::StartExtIterfaces");
    }
}

void CExtItfHost::Stop(bool bIsSysShutdown)
{
    for (tagExtItfEntry& entry : m_entries) {
        if (entry.pModule == nullptr) continue;
        // The try sits inside the loop, so a module that fails to stop does not keep the next ones
        // from being called. The modules stay referenced and advised until Terminate.
        try {
            CheckHr(entry.pModule->Stop(bIsSysShutdown ? 1 : 0));
        } catch (...) {
            ReportCurrent("CZDasApp::StopExtInterfaces");
        }
    }
}

// The time limit m_dwTerminateWaitMs covers the Terminate calls of all modules together, not each
// one. Answers true when no module was found stuck.
bool CExtItfHost::Terminate()
{
    auto spWork = std::make_shared<tagTerminateWork>();
    std::vector<std::size_t> owners; // entry index of each module the worker terminates
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].pModule != nullptr) {
            spWork->modules.push_back(m_entries[i].pModule);
            // The worker's indexes skip entries without a module: if entry 0 has none and entries
            // 1 and 2 do, owners holds 1 and 2, and a hang at worker index 1 means entry 2.
            owners.push_back(i);
        }
    int nStuck = -1;
    if (!spWork->modules.empty()) {
        const HANDLE hThread = dcs::win::StartThread("TerminatExtItf", [spWork] { return TerminateWorker(spWork); });
        // On this path the calls run on the caller's thread and have no time limit.
        if (hThread == nullptr) {
            // No worker: terminated right here.
            TerminateWorker(spWork);
        } else {
            if (::WaitForSingleObject(hThread, m_dwTerminateWaitMs) != WAIT_OBJECT_0) nStuck = spWork->Abandon();
            ::CloseHandle(hThread);
        }
    }
    const std::size_t stuckEntry = nStuck >= 0 ? owners[static_cast<std::size_t>(nStuck)] : m_entries.size();
    if (stuckEntry < m_entries.size()) {
        tagExtItfEntry& entry = m_entries[stuckEntry];
        TraceOut("CZDasApp::TerminateExtInterfaces -- %s -- Terminate does not return after %li ms", entry.strProgId,
                 static_cast<long>(m_dwTerminateWaitMs));
        CAppError error(-1, (entry.strProgId + ": Terminate does not return").c_str(),
                        "CZDasApp::TerminateExtInterfaces");
        error.AddToList();
        // The reference moves to m_stuck and the entry is emptied, so the release loop below makes
        // no call into the hanging module. Keeping spWork lets HasStuckWorkerEnded find out later
        // whether the call has returned.
        m_stuck.push_back(entry.pModule);
        m_spStuckWork = spWork;
        entry.pModule = nullptr;
    }
    for (tagExtItfEntry& entry : m_entries)
        if (entry.pModule != nullptr) Release(entry);
    return stuckEntry >= m_entries.size();
}

void CExtItfHost::Release(tagExtItfEntry& entry)
{
    try {
        _com_ptr_t<IUnknown> pUnknown;
        CheckHr(entry.pModule->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknown.GetInterfacePtr())));
        // Cookie 0 stands for a sink that was not advised, as after a failed start.
        if (entry.dwAdviseCookie != 0) {
            IConnectionPoint* pPoint = FindEventsPoint(pUnknown);
            const HRESULT hr = pPoint->Unadvise(entry.dwAdviseCookie);
            pPoint->Release();
            CheckHr(hr);
            entry.dwAdviseCookie = 0;
        }
    } catch (...) {
        ReportCurrent("CZDasApp::TerminateExtInterfaces");
    }
    // In a try of its own, so that the reference is dropped even when unadvising failed.
    try {
        entry.pModule = nullptr;
    } catch (...) {
        ReportCurrent("CZDasApp::TerminateExtInterfaces");
    }
}
