/*
 * Takes an interface module through its life on behalf of a host. Starting reads the parameters,
 * text file and INI file and launches the main thread, stopping asks that thread to end, and
 * terminating waits for it and destroys it. Errors met on the way are not returned as failed
 * results: they go through ReportModuleError to the registered object, which fires them at its
 * event sinks. The module state and the hooks live outside the object, so the hooks must be set
 * before a start and the state outlasts the object.
 */
#include "modules/framework/ExtItf.h"

#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "platform/oleaut/CodePage.h"

#include <string>
#include <vector>

namespace
{

// A plain pointer that holds no reference; the constructor sets it and the destructor clears it.
std::atomic<CZarvoExtItf*> s_pThis{nullptr};

tagModuleHooks& Hooks()
{
    static tagModuleHooks hooks;
    return hooks;
}

// Main thread objects whose threads did not end: kept for the process's life, never deleted.
std::vector<IModuleMainThread*>& LeftThreads()
{
    // Allocated on the heap so that no destructor runs at exit while a left thread may still be
    // going.
    static auto* left = new std::vector<IModuleMainThread*>;
    return *left;
}

// An application error with a message of its own.
CAppError ErrorWithMessage(LONG lErrNo, const char* pszMessage, const char* pszExtMsg, const char* pszFunction)
{
    CAppError error(lErrNo, pszExtMsg, pszFunction);
    // Set after construction, so this text stands whatever the constructor found for the number; a
    // wrong start array is reported before the text file is read.
    error.GetErrorInfo().strErrorMsg = pszMessage;
    return error;
}

BSTR AllocAnsi(const std::string& text)
{
    // The length is passed on, so embedded nulls survive; the receiver frees the string with
    // SysFreeString.
    const std::u16string wide = dcs::AnsiToWide(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

} // namespace

void SetModuleHooks(const tagModuleHooks& hooks)
{
    // The whole record is replaced, so a null member also removes an earlier hook.
    Hooks() = hooks;
}

std::atomic<tagItfSTATE>& ModuleState() noexcept
{
    static std::atomic<tagItfSTATE> state{ITF_NOT_INIT};
    return state;
}

void ReportModuleError(const CBasicError& error)
{
    // Only this state silences reports; under PROGSTATE_SYSTEM_SHUTDOWN they still go out.
    if (CBasicError::GetModuleInfo().nProgState.load() == PROGSTATE_SHUTDOWN) return;
    CZarvoExtItf* self = s_pThis.load();
    if (!self) return;
    self->Fire_WriteErrorMsg(error);
}

CZarvoExtItf::CZarvoExtItf()
{
    s_pThis = this;
}

CZarvoExtItf::~CZarvoExtItf()
{
    CZarvoExtItf* self = this;
    // Clears the pointer only while it still names this object; if a newer one has registered
    // since, that one stays.
    s_pThis.compare_exchange_strong(self, nullptr);
}

CZarvoExtItf* CZarvoExtItf::GetThis() noexcept
{
    return s_pThis.load();
}

HRESULT CZarvoExtItf::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    return dcs::com::EnumConnectionPointsOf({&m_events}, ppEnum);
}

HRESULT CZarvoExtItf::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    return dcs::com::FindConnectionPointIn({&m_events}, riid, ppCP);
}

HRESULT CZarvoExtItf::Fire_WriteErrorMsg(const CBasicError& error)
{
    _variant_t v;
    error.AsVariant(&v);
    HRESULT hr = S_OK;
    for (auto& sink : m_events.Sinks<_IZarvoExtItfEvents>()) {
        // Each sink gets a copy of its own, so what one does to its argument cannot reach the
        // next.
        _variant_t copy(v);
        hr = sink->WriteErrorMsg(copy);
    }
    return hr;
}

HRESULT CZarvoExtItf::Start(VARIANT vParameterArray, tagItfSTATE* pState)
{
    // Checked before any state changes, so a call with null leaves the module as it was.
    if (!pState) return E_POINTER;
    ModuleState() = ITF_INIT;
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;
    // The state as the start leaves it, taken before the main thread runs (which moves it on).
    tagItfSTATE state = ITF_INIT;
    try {
        // S_OK is returned even when this throws, since no exception may cross the COM boundary;
        // the host learns of the failure from the event.
        StartSteps(vParameterArray, state);
    } catch (const CBasicError& e) {
        ReportModuleError(e);
    } catch (const _com_error& e) {
        ReportModuleError(CAppError(e, nullptr, "CZarvoExtItf::Start"));
    } catch (const std::exception& e) {
        ReportModuleError(CAppError(e, nullptr, "CZarvoExtItf::Start"));
    } catch (const CSE_Exception& e) {
        ReportModuleError(CAppError(e, nullptr, "CZarvoExtItf::Start"));
    } catch (...) {
        ReportModuleError(CAppError(0, nullptr, "CZarvoExtItf::Start"));
    }
    *pState = state;
    return S_OK;
}

// Runs the start in a fixed order: error texts, parameters, text file, INI file, settings, main
// thread. A bad parameter array or an unusable file is reported and the start goes on with
// defaults; an exception, such as a null array causes, ends it before a thread exists.
void CZarvoExtItf::StartSteps(const VARIANT& vParameterArray, tagItfSTATE& state)
{
    const char* fn = "CZarvoExtItf::Start";
    const tagModuleDefs& defs = ModuleDefs();
    // The DDE build sets the built-in base texts and the module information here; the TCP
    // build its module information, and its base texts from the text file below.
    CAppError start;
    if (defs.IsDde()) start.CBasicError::InitTexts();
    start.CheckModuleInfo();
    // Filling the module record (at the first start) sets its program state to "not yet
    // initialised"; the start goes on, and the threads it starts must see it as starting.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;

    m_pText = std::make_unique<CStdText>();

    tagModuleSettings settings = DefaultModuleSettings();
    if (!ReadStartParameters(vParameterArray, settings))
        ReportModuleError(
            ErrorWithMessage(defs.errWrongStart, "Start parameter array has wrong structure.", nullptr, fn));

    if (FAILED(m_pText->InitFromModulePath(defs.strModulePath, settings.lcid))) {
        const std::string message = std::string("Text file is missing (") + defs.pszName + "_xxxx.txt)";
        ReportModuleError(ErrorWithMessage(defs.errTextFile, message.c_str(), m_pText->GetFileName().c_str(), fn));
    }
    if (!defs.IsDde()) start.InitTexts();

    m_pIni = std::make_unique<CIni>();
    // The null module name makes the reader use the given path. An empty path has no dot, so it
    // fails here and is reported.
    if (FAILED(m_pIni->Init(nullptr, settings.strIniPath.c_str())))
        ReportModuleError(CAppError(defs.errIni, settings.strIniPath.c_str(), fn));
    // Also runs after a failed Init: the reader then gives 0 and no text, so the defaults stay.
    for (const std::string& unusable : ReadModuleSection(*m_pIni, settings))
        ReportModuleError(CAppError(defs.errIni, unusable.c_str(), fn));
    // Published in one piece before the main thread is created, because the threads read the
    // settings without a lock.
    ModuleSettings() = settings;

    CBasicError::GetModuleInfo().dwTraceFlags = static_cast<DWORD>(settings.lTraceFlags);

    state = ModuleState().load();
    // Without a hook, or when it returns null, the start still succeeds but runs no thread.
    if (Hooks().createMainThread) {
        m_pMainThread = Hooks().createMainThread();
        if (m_pMainThread) m_pMainThread->Start();
    }
}

HRESULT CZarvoExtItf::Stop(LONG bIsSysShutdown)
{
    // Set before the stop request, so code that runs during the wait already sees the shutdown.
    CBasicError::GetModuleInfo().nProgState = bIsSysShutdown ? PROGSTATE_SYSTEM_SHUTDOWN : PROGSTATE_SHUTDOWN;
    try {
        // The thread object is kept even when it has ended; Terminate destroys it.
        if (m_pMainThread && !m_pMainThread->RequestStop())
            ReportModuleError(CAppError(0, "The main thread did not end.", "CZarvoExtItf::Stop"));
    } catch (...) {
    }
    ModuleState() = ITF_SHUT_DOWN;
    return S_OK;
}

HRESULT CZarvoExtItf::Terminate()
{
    try {
        if (m_pMainThread) {
            // The object may be destroyed only once its thread has ended, as the thread still uses
            // it until then.
            if (m_pMainThread->WaitForEnd(1000)) {
                m_pMainThread.reset();
            } else {
                // A thread that does not end keeps what it uses: it is reported and left.
                ReportModuleError(CAppError(0, "The main thread did not end.", "CZarvoExtItf::Terminate"));
                // Giving up ownership keeps the member's destructor from deleting an object in
                // use; a second Terminate then finds null and only sets the state.
                LeftThreads().push_back(m_pMainThread.release());
            }
        }
    } catch (...) {
    }
    ModuleState() = ITF_FINISHED;
    return S_OK;
}

HRESULT CZarvoExtItf::GetVersionInfo(BSTR* pModuleName, BSTR* pVersion)
{
    if (!pModuleName || !pVersion) return E_POINTER;
    // The leading colons select the global function; without them the name would mean this method.
    const std::string name = ::GetVersionInfo("\\StringFileInfo\\?\\ProductName");
    const std::string version = ::GetVersionInfo("\\StringFileInfo\\?\\ProductVersion") + "(R), " + __DATE__;
    *pModuleName = AllocAnsi(name);
    *pVersion = AllocAnsi(version);
    return S_OK;
}

HRESULT CZarvoExtItf::GetState(tagItfSTATE* pState)
{
    if (!pState) return E_INVALIDARG;
    *pState = ModuleState().load();
    return S_OK;
}

HRESULT CZarvoExtItf::ShowInfo(LONG hParentWnd)
{
    try {
        if (Hooks().showInfo) return Hooks().showInfo(hParentWnd);
    } catch (...) {
    }
    return S_OK;
}
