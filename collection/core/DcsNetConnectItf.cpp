// DcsNetConnectItf and DcsNetComItf: how data servers connect and send their requests.
#include "collection/core/DcsNetConnectItf.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/ServerRequestList.h"
#include "foundation/CriticalSection.h"
#include "platform/oleaut/Clock.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <new>
#include <stdexcept>

namespace
{

// Read from the atomic at each call, so two calls within one method can see different states.
LONG ProgState()
{
    return CBasicError::GetModuleInfo().nProgState.load();
}

// The length comes from SysStringLen, not from a terminator. A null BSTR is valid input and gives
// an empty string, so callers need no check of their own.
std::string BstrText(BSTR bstr)
{
    if (bstr == nullptr) return {};
    return dcs::WideToAnsi(std::u16string_view(bstr, SysStringLen(bstr)));
}

// Sets COM error information: description and source as given, the interface's IID.
void SetErrorInfoText(const std::string& strDescription, const char16_t* pszSource, REFIID riid)
{
    ICreateErrorInfoPtr pCreate;
    // Error information is only an extra: on failure the function gives up silently and the caller
    // still returns its own HRESULT.
    if (FAILED(::CreateErrorInfo(&pCreate)) || !pCreate) return;
    pCreate->SetGUID(riid);
    pCreate->SetSource(const_cast<LPOLESTR>(pszSource));
    // SetDescription takes a non-const pointer, so the text goes through a writable local.
    std::u16string description = dcs::AnsiToWide(strDescription);
    pCreate->SetDescription(description.data());
    IErrorInfoPtr pInfo;
    // SetErrorInfo takes IErrorInfo, which the builder object has to be asked for first.
    if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&pInfo))) && pInfo)
        ::SetErrorInfo(0, pInfo);
}

constexpr const char16_t* kConnectSource = u"ZDcsExe.DcsNetConnectItf.1";
constexpr const char* kComSource = "ZDcsExe.DcsNetComItf.1";

HRESULT CreateConnectItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CDcsNetConnectItf::CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CreateComItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CDcsNetComItf::CreateObject(pUnkOuter, riid, ppv);
}

} // namespace

const dcs::com::ServerClass kDcsNetServerClasses[2] = {
    {CLSID_DcsNetComItf, "Zarvo DCS (internal,exe) - DcsNetComItf Class", "ZDcsExe.DcsNetComItf.1",
     "ZDcsExe.DcsNetComItf", nullptr, &CreateComItf},
    {CLSID_DcsNetConnectItf, "Zarvo DCS (internal,exe) - DcsNetConnectItf Class", "ZDcsExe.DcsNetConnectItf.1",
     "ZDcsExe.DcsNetConnectItf", nullptr, &CreateConnectItf},
};

// ---------------------------------------------------------------------------------------------
// CDcsNetConnectItf
// ---------------------------------------------------------------------------------------------

std::atomic<DWORD> CDcsNetConnectItf::s_dwNextCookie{1};

// The flag is set in the in-process build alone, so the stand-alone service traces no release
// here. The marshaler pointer is null in the in-process build or when creation was refused.
CDcsNetConnectItf::~CDcsNetConnectItf()
{
    if (m_bConstructedRunning) CoreTrace("CDcsNetConnectItf::FinalRelease");
    if (m_pUnkMarshaler != nullptr) m_pUnkMarshaler->Release();
    m_pUnkMarshaler = nullptr;
}

HRESULT CDcsNetConnectItf::FinalConstruct()
{
#if defined(DCS_INPROC_EVENT_KINDS)
    // The in-process build: no free-threaded marshaler, no trace outside the running state.
    if (ProgState() != PROGSTATE_RUNNING) return SEC_E_SHUTDOWN_IN_PROGRESS;
    CoreTrace("CDcsNetConnectItf::FinalConstruct");
    m_bConstructedRunning = true;
    return S_OK;
#else
    if (ProgState() != PROGSTATE_RUNNING) {
        CoreTrace("%s; SEC_E_SHUTDOWN_IN_PROGRESS", "CDcsNetConnectItf::FinalConstruct");
        return SEC_E_SHUTDOWN_IN_PROGRESS;
    }
    // Identity() is the controlling unknown, so the marshaler is aggregated into this object. The
    // pointer stored is its inner unknown, which QueryInterfaceExtra asks for IMarshal and the
    // destructor releases. A failure here becomes the result of the construction.
    return CoCreateFreeThreadedMarshaler(Identity(), &m_pUnkMarshaler);
#endif
}

// Hands IMarshal to the aggregated marshaler. Where none was created the answer is E_NOINTERFACE,
// and COM falls back to standard marshaling.
HRESULT CDcsNetConnectItf::QueryInterfaceExtra(REFIID riid, void** ppv)
{
    if (riid == IID_IMarshal && m_pUnkMarshaler != nullptr) return m_pUnkMarshaler->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
}

// S_FALSE is a success code too, so a caller has to compare with S_OK and not use SUCCEEDED.
HRESULT CDcsNetConnectItf::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == dcs::IidOf<IDcsNetConnect>::value ? S_OK : S_FALSE;
}

// Turns the caller's callback into a CNetObj with a running thread. The cookie is drawn only after
// the thread has started, so failed attempts use none up: the first success gets 1, the next 2,
// whatever failed in between.
HRESULT CDcsNetConnectItf::ConnectToDcs(IUnknown* pUnkZDasNetConnect, BSTR bstrClient, DWORD* dwCookie)
{
    // AddRef is called just to learn the count for the trace: with 2 references it returns 3, and
    // 2 is printed.
    const ULONG ulRef = AddRef();
    Release();
    CoreTrace("%s; m_dwRef= %li", "CDcsNetConnectItf::ConnectToDcs", static_cast<long>(ulRef - 1));

    if (pUnkZDasNetConnect == nullptr || dwCookie == nullptr) return E_INVALIDARG;
    if (ProgState() != PROGSTATE_RUNNING) return E_FAIL;

    IZDasNetCom* pCallback = nullptr;
    HRESULT hr =
        pUnkZDasNetConnect->QueryInterface(dcs::IidOf<IZDasNetCom>::value, reinterpret_cast<void**>(&pCallback));
    if (FAILED(hr) || pCallback == nullptr) {
        // Success with a null pointer is turned into a failure code, so that the error text
        // describes a failure. The code shows up only in that text; the caller gets E_POINTER
        // either way.
        if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
        SetErrorInfoText(_com_error(hr).ErrorMessage(), kConnectSource, dcs::IidOf<IDcsNetConnect>::value);
        return E_POINTER;
    }

    // Stays null when the constructor throws. The handlers below only report the cause, and the
    // null check after them ends the call.
    CNetObj* pNetObj = nullptr;
    try {
        // The client list's lock is held through the construction: no walker of the list
        // meets a client object that is not complete.
        UseCricticalSection lock(CObjectList<CNetObj>::GetListLock(), "CDcsNetConnectItf::ConnectToDcs");
        pNetObj = new CNetObj(BstrText(bstrClient), pCallback, CNetObj::GetMainWindow());
    } catch (const CBasicError& e) {
        // The extended message is preferred; the plain one stands in when it is empty.
        std::string strWhy = e.GetErrorInfo().strExtMsg;
        if (strWhy.empty()) strWhy = e.GetErrorInfo().strErrorMsg;
        CAppError(1, strWhy.c_str(), "CDcsNetConnectItf::ConnectToDcs").AddToList();
    } catch (const std::exception& e) {
        CAppError(1, e.what(), "CDcsNetConnectItf::ConnectToDcs").AddToList();
    } catch (...) {
        CAppError(1, "CNetObj", "CDcsNetConnectItf::ConnectToDcs").AddToList();
    }
    if (pNetObj == nullptr) {
        // QueryInterface gave this method a reference to the callback, which each of the three
        // exits from here on gives back.
        pCallback->Release();
        return E_OUTOFMEMORY;
    }
    // Without a running thread the object is still this method's to delete. It goes before the
    // callback is released, so the callback is still referenced while the destructor runs. After a
    // successful start this method no longer touches the object.
    if (!pNetObj->StartThread()) {
        delete pNetObj;
        pCallback->Release();
        CAppError(1, "CNetObj::StartThread", "CDcsNetConnectItf::ConnectToDcs").AddToList();
        return E_OUTOFMEMORY;
    }
    *dwCookie = s_dwNextCookie.fetch_add(1);
    pCallback->Release();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CDcsNetComItf
// ---------------------------------------------------------------------------------------------

HRESULT CDcsNetComItf::FinalConstruct()
{
    // Has no check of the program state, unlike the connect class. The object has no client until
    // SetNetObj is called, and until then link requests answer E_UNEXPECTED.
    CoreTrace("CDcsNetComItf::FinalConstruct");
    return S_OK;
}

CDcsNetComItf::~CDcsNetComItf()
{
    CoreTrace("CDcsNetComItf::FinalRelease");
    // On the final release this thread already holds the lock through Release, so the mutex has to
    // be recursive.
    std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
    if (m_pNetObj != nullptr) {
        CNetObj* pNetObj = m_pNetObj;
        m_pNetObj = nullptr;
        // The back pointer is cleared before the event is set, so a thread woken by the event no
        // longer finds this object.
        pNetObj->m_pNetCom = nullptr;
        ::SetEvent(pNetObj->m_hReleased);
        pNetObj->PostThreadMessage(WM_KILL_THIS_THREAD);
    }
}

ULONG CDcsNetComItf::Release()
{
    // The lock belongs to CNetObj and not to this object, so the guard can still unlock it after
    // the base Release has deleted the object.
    std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
    return ComObject::Release();
}

void CDcsNetComItf::SetNetObj(CNetObj* pNetObj)
{
    std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
    m_pNetObj = pNetObj;
}

HRESULT CDcsNetComItf::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == dcs::IidOf<IDcsNetCom>::value ? S_OK : S_FALSE;
}

// Runs a request's body and keeps exceptions from crossing the COM boundary: each is put into the
// error list and becomes COM error information plus an HRESULT. Codes that the body returns
// itself, such as E_UNEXPECTED, pass through unlisted. The shutdown state is tested once, before
// the body starts.
template <class TFn> HRESULT CDcsNetComItf::Serve(const char* pszFunction, TFn&& fn)
{
    if (ProgState() == PROGSTATE_SHUTDOWN) return DCSNET_S_SHUTDOWN;
    const IID& riid = dcs::IidOf<IDcsNetCom>::value;
    try {
        return fn();
    } catch (CBasicError& e) {
        e.AddToList();
        return e.SetComErrorInfo(riid, kComSource);
    } catch (const _com_error& e) {
        // _com_error does not derive from std::exception, so it needs its own handler.
        CAppError error(e, nullptr, pszFunction);
        error.AddToList();
        return error.SetComErrorInfo(riid, kComSource);
    } catch (const std::exception& e) {
        CAppError error(e, nullptr, pszFunction);
        error.AddToList();
        return error.SetComErrorInfo(riid, kComSource);
    } catch (...) {
        CAppError error(0, nullptr, pszFunction);
        error.AddToList();
        return error.SetComErrorInfo(riid, kComSource);
    }
}

HRESULT CDcsNetComItf::StartLink(DWORD dwRequestID, BSTR bstrAddress, int nMode)
{
    return Serve("CDcsNetComItf::StartLink", [&]() -> HRESULT {
        CServerRequestList* pList = CServerRequestList::GetThisPtr();
        const std::string strAddress = BstrText(bstrAddress);
        {
            // This scope ends before the sleep: Release and the other requests need the same lock
            // and would otherwise wait out the pause.
            std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
            if (m_pNetObj == nullptr || m_pNetObj->m_bFinished) return E_UNEXPECTED;
            // Only the low 16 bits of the caller's ID count. With a base of 0x30000, request
            // 0x12345 becomes 0x32345, and so does 0x2345. StopLink, UpdateLink and SendData
            // compute it the same way, which is how they reach the same request.
            const DWORD dwID = (dwRequestID & 0xFFFF) + m_pNetObj->GetIdBase();
            pList->AddRequest(m_pNetObj, dwID, strAddress, nMode, nullptr);
        }
        // Spaces a client's start requests (in plant time).
        ::Sleep(dcs::clock::PacingMs(20));
        // The client may have gone during the sleep, so the pointer is tested again. The request
        // is already listed, hence S_OK even then.
        std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
        if (m_pNetObj != nullptr) m_pNetObj->SetLastContact();
        return S_OK;
    });
}

HRESULT CDcsNetComItf::StopLink(DWORD dwRequestID)
{
    return Serve("CDcsNetComItf::StopLink", [&]() -> HRESULT {
        CServerRequestList* pList = CServerRequestList::GetThisPtr();
        std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
        if (m_pNetObj == nullptr || m_pNetObj->m_bFinished) return E_UNEXPECTED;
        // Only marks the request as stopped; nothing is removed from the list here.
        pList->SetRequestState((dwRequestID & 0xFFFF) + m_pNetObj->GetIdBase(), REQ_STATE_STOPPED);
        m_pNetObj->SetLastContact();
        return S_OK;
    });
}

HRESULT CDcsNetComItf::UpdateLink(DWORD dwRequestID)
{
    return Serve("CDcsNetComItf::UpdateLink", [&]() -> HRESULT {
        CServerRequestList* pList = CServerRequestList::GetThisPtr();
        std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
        if (m_pNetObj == nullptr || m_pNetObj->m_bFinished) return E_UNEXPECTED;
        // The call has no output for data: S_OK means only that the list was told.
        pList->RequestUpdate((dwRequestID & 0xFFFF) + m_pNetObj->GetIdBase());
        m_pNetObj->SetLastContact();
        return S_OK;
    });
}

HRESULT CDcsNetComItf::SendData(DWORD dwRequestID, BSTR bstrAddress, VARIANT Val)
{
    return Serve("CDcsNetComItf::SendData", [&]() -> HRESULT {
        CServerRequestList* pList = CServerRequestList::GetThisPtr();
        std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
        if (m_pNetObj == nullptr || m_pNetObj->m_bFinished) return E_UNEXPECTED;
        // The copy is released when the body ends, so the pointer given to AddRequest is good only
        // during that call. A failed copy returns before anything is listed.
        _variant_t vValue;
        const HRESULT hr = VariantCopy(&vValue, &Val);
        if (FAILED(hr)) return hr;
        pList->AddRequest(m_pNetObj, (dwRequestID & 0xFFFF) + m_pNetObj->GetIdBase(), BstrText(bstrAddress),
                          REQ_MODE_WRITE, &vValue);
        m_pNetObj->SetLastContact();
        return S_OK;
    });
}

// Answers S_OK even without a client or with a finished one, where the link requests fail. Only
// the shutdown state changes the answer.
HRESULT CDcsNetComItf::Ping()
{
    return Serve("CDcsNetComItf::Ping", [&]() -> HRESULT {
        std::lock_guard<std::recursive_mutex> lock(CNetObj::LinkLock());
        if (m_pNetObj != nullptr) m_pNetObj->SetLastContact();
        return S_OK;
    });
}
