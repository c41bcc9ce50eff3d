#include "collection/core/DcsServiceItf.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "collection/core/VisiItf.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Messages.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"
#include "platform/win/VersionInfo.h"

#include <atomic>
#include <vector>

namespace
{

std::atomic<HANDLE> g_hInitDone{nullptr};
std::atomic<DWORD> g_dwMainThreadId{0};

LONG ProgState()
{
    return CBasicError::GetModuleInfo().nProgState.load();
}

BSTR ToBstr(const char* psz)
{
    const std::u16string w = dcs::AnsiToWide(psz);
    return ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

} // namespace

void SetDcsServiceHost(HANDLE hInitDone, DWORD dwMainThreadId) noexcept
{
    g_hInitDone = hInitDone;
    g_dwMainThreadId = dwMainThreadId;
}

CDcsServiceItf::CDcsServiceItf() : CProcessEvents(false), CSingleObject<CDcsServiceItf>("CDcsServiceItf")
{
    RegisterEvents();
}

CDcsServiceItf::~CDcsServiceItf()
{
    UnregisterEvents();
    if (m_pVisiItf != nullptr) {
        m_pVisiItf->Release();
        m_pVisiItf = nullptr;
    }
    if (const DWORD id = g_dwMainThreadId.load(); id != 0) ::PostThreadMessage(id, WM_QUIT, 0, 0);
}

HRESULT CDcsServiceItf::FinalConstruct()
{
    if (const HANDLE h = g_hInitDone.load(); h != nullptr) ::WaitForSingleObject(h, INFINITE);
    return S_OK;
}

HRESULT CDcsServiceItf::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

void CDcsServiceItf::ProcessEvent(const tagEventEntry&) {}

HRESULT CDcsServiceItf::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    return dcs::com::EnumConnectionPointsOf({&m_ServiceEvents}, ppEnum);
}

HRESULT CDcsServiceItf::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    return dcs::com::FindConnectionPointIn({&m_ServiceEvents}, riid, ppCP);
}

HRESULT CDcsServiceItf::SInitServer(LONG, tagSERVER_STATE* pServerState)
{
    if (pServerState == nullptr) return E_POINTER;
    try {
        m_dwTick = ::GetTickCount();
        CoreTrace("CDcsServiceItf::SInitServer\r\n");
        CBasicError().InitTexts();
        CVisiItf* pLink = nullptr;
        const HRESULT hr = CVisiItf::Create(&pLink);
        if (FAILED(hr)) _com_issue_error(hr);
        if (pLink == nullptr) throw CAppError(1, "CVisiItf", "CDcsServiceItf::SInitServer");
        if (m_pVisiItf != nullptr) m_pVisiItf->Release();
        m_pVisiItf = pLink;
        m_pVisiItf->Connect();
        *pServerState = SERVER_ON_INIT;
        return S_OK;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (const _com_error& e) {
        CAppError(CBasicError(e, "", "CDcsServiceItf::SInitServer")).AddToList();
    } catch (...) {
    }
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    *pServerState = SERVER_DOWN;
    return S_FALSE;
}

HRESULT CDcsServiceItf::SStartServer(LONG, tagSERVER_STATE* pServerState)
{
    if (pServerState == nullptr) return E_POINTER;
    try {
        CoreTrace("Zeit zwischen 'SInitServer' und 'SStartServer' = %lu ms\r\n",
                  static_cast<unsigned long>(::GetTickCount() - m_dwTick));
        *pServerState = ProgState() == PROGSTATE_STOPPED ? SERVER_DOWN : SERVER_ACTIVE;
        return S_OK;
    } catch (...) {
        CBasicError::FromCurrentException("CDcsServiceItf::SStartServer").Show(true);
        return E_FAIL;
    }
}

HRESULT CDcsServiceItf::SPing(LONG*, tagSERVER_STATE* pServerState)
{
    if (pServerState != nullptr) *pServerState = ProgState() == PROGSTATE_RUNNING ? SERVER_ACTIVE : SERVER_DOWN;
    return S_OK;
}

HRESULT CDcsServiceItf::SStopServer()
{
    if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
        PushEvent(tagEventEntry(EVT_VISI_STOP));
        PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
        PostProcessEvents();
    }
    CoreTrace("CDcsServiceItf::SStopServer 1\r\n");
    m_dwTick = ::GetTickCount();
    if (m_pVisiItf != nullptr) {
        try {
            m_pVisiItf->Disconnect();
        } catch (...) {
        }
        try {
            m_pVisiItf->Release();
        } catch (...) {
        }
        m_pVisiItf = nullptr;
    }
    // The HMI text server stays registered: the program's shutdown, which follows the runtime's
    // release, still writes its texts (the status history's shutdown line). The program lets it
    // go after the shutdown event (CZDcsExeApp::ExitInstance), or a new start replaces it.
    return S_OK;
}

HRESULT CDcsServiceItf::SExitServer()
{
    CoreTrace("CDcsServiceItf::SExitServer\r\n");
    CoreTrace("Zeit zwischen 'SStopServer' und 'SExitServer' = %lu\r\n\r\n",
              static_cast<unsigned long>(::GetTickCount() - m_dwTick));
    return S_OK;
}

HRESULT CDcsServiceItf::SShutDown(int nMode)
{
    CoreTrace("CDcsServiceItf::SShutDown 1; Mode= %i\r\n", nMode);
    return S_OK;
}

HRESULT CDcsServiceItf::SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion)
{
    if (pbstrDescription == nullptr || pbstrVersion == nullptr) return E_POINTER;
    char szName[261] = {};
    if (::GetModuleFileNameA(nullptr, szName, sizeof szName - 1) == 0) return S_FALSE;
    DWORD dwHandle = 0;
    const DWORD dwSize = ::GetFileVersionInfoSizeA(szName, &dwHandle);
    if (dwSize == 0) return S_FALSE;
    std::vector<BYTE> block(dwSize);
    if (!::GetFileVersionInfoA(szName, dwHandle, dwSize, block.data())) return S_FALSE;

    // The first translation of the block names the string table ("?" of the queries).
    char szTable[16] = "040904b0";
    void* pTrans = nullptr;
    UINT nLen = 0;
    if (::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &pTrans, &nLen) && nLen >= 4) {
        const WORD* w = static_cast<const WORD*>(pTrans);
        std::snprintf(szTable, sizeof szTable, "%04x%04x", w[0], w[1]);
    }
    const auto query = [&](const char* pszName, const char* pszFallback) -> BSTR {
        const std::string path = std::string("\\StringFileInfo\\") + szTable + "\\" + pszName;
        void* p = nullptr;
        UINT n = 0;
        if (!::VerQueryValueA(block.data(), path.c_str(), &p, &n)) return ToBstr(pszFallback);
        if (p == nullptr || n == 0) return nullptr;
        return ToBstr(static_cast<const char*>(p));
    };
    *pbstrDescription = query("FileDescription", "Zarvo Data Collection System (DCS)");
    *pbstrVersion = query("FileVersion", "?????");
    return S_OK;
}
