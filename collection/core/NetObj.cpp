// The client threads of the collection service.
#include "collection/core/NetObj.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/DcsNetConnectItf.h"
#include "collection/core/Ini.h"
#include "foundation/CriticalSection.h"
#include "platform/com/Com.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/VariantStream.h"
#include "proxy/SimItf.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace
{

// The hooks and the window handle are atomics because client threads read them while another
// thread may set them. Readers load a hook once into a local, test that and call it, so a hook
// reset to null in between cannot cause a null call.
std::atomic<CNetObj::PFN_BASE_TAKEN> g_pfnBaseTaken{nullptr};
std::atomic<CNetObj::PFN_CLIENTS_CHANGED> g_pfnClientsChanged{nullptr};
std::atomic<HWND> g_hMainWnd{nullptr};
std::atomic<CNetObj::PFN_HOTLINKS_DONE> g_pfnHotLinksDone{nullptr};
// The base given last (client list lock).
DWORD g_dwLastBase = 0;

void ClientsChanged()
{
    if (const CNetObj::PFN_CLIENTS_CHANGED pfn = g_pfnClientsChanged.load()) pfn();
}

LONG ProgState()
{
    return CBasicError::GetModuleInfo().nProgState.load();
}

// Returns a counted reference that the caller must release, or null when the table cannot be
// created. The calling thread must have COM initialised.
IGlobalInterfaceTable* GetGit()
{
    IGlobalInterfaceTable* pGit = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                                reinterpret_cast<void**>(&pGit))))
        return nullptr;
    return pGit;
}

// The client name up to its first '|'.
std::string BareName(const std::string& sName)
{
    // Without a '|' find returns npos and the whole name is kept; "Plant|TCP" becomes "Plant".
    return sName.substr(0, sName.find('|'));
}

bool NeedsConversion(const VARIANT& v, int nDepth);

// Answers whether an array holds anything Convert would change, without writing to it. A call-only
// element type decides at once, whereas an array of variants must be searched cell by cell. An
// array that cannot be locked counts as needing nothing.
bool ArrayNeedsConversion(SAFEARRAY* psa, VARTYPE vtElement, int nDepth)
{
    if (psa == nullptr) return false;
    if (dcs::IsCallOnlyType(vtElement)) return true;
    // Nested variant arrays are followed only to depth 64, which bounds the recursion. Convert
    // uses the same limit, so both walks cover the same cells.
    if (vtElement != VT_VARIANT || nDepth > 64) return false;
    void* pData = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &pData))) return false;
    // The cells lie in one contiguous block, so the product of all bounds is enough to walk any
    // number of dimensions. One empty dimension makes the count 0 and the loop does nothing.
    std::size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i)
        n *= psa->rgsabound[i].cElements;
    bool bNeeds = false;
    const VARIANT* pCells = static_cast<const VARIANT*>(pData);
    for (std::size_t i = 0; i < n && !bNeeds; ++i)
        bNeeds = NeedsConversion(pCells[i], nDepth + 1);
    SafeArrayUnaccessData(psa);
    return bNeeds;
}

bool NeedsConversion(const VARIANT& v, int nDepth)
{
    // Data passed by reference belongs to someone else and is left as it is, here and in Convert.
    if (v.vt & VT_BYREF) return false;
    if (v.vt & VT_ARRAY) return ArrayNeedsConversion(v.parray, static_cast<VARTYPE>(v.vt & VT_TYPEMASK), nDepth);
    return dcs::IsCallOnlyType(v.vt);
}

HRESULT Convert(VARIANT& v, int nDepth);

// An array of a call-only element type becomes an array of VT_R8 of the same shape.
HRESULT ConvertTypedArray(VARIANT& v)
{
    SAFEARRAY* psa = v.parray;
    const VARTYPE vtElement = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    const UINT nDims = psa->cDims;
    std::vector<SAFEARRAYBOUND> bounds(nDims);
    std::size_t n = 1;
    for (UINT i = 0; i < nDims; ++i) {
        // A SAFEARRAY stores its bounds with the last dimension first, but SafeArrayCreate expects
        // the first one first. A 2 by 3 array is stored as 3, 2 and becomes 2, 3 here, with n = 6.
        // Both arrays then have the same memory layout, so the cells can be converted by a single
        // running index. The lower bounds travel along in the same structures.
        bounds[i] = psa->rgsabound[nDims - 1 - i]; // declaration order
        n *= bounds[i].cElements;
    }
    SAFEARRAY* psaNew = SafeArrayCreate(VT_R8, nDims, bounds.data());
    if (psaNew == nullptr) return E_OUTOFMEMORY;
    void* pSrc = nullptr;
    void* pDst = nullptr;
    HRESULT hr = SafeArrayAccessData(psa, &pSrc);
    if (SUCCEEDED(hr)) {
        hr = SafeArrayAccessData(psaNew, &pDst);
        if (SUCCEEDED(hr)) {
            const ULONG cb = psa->cbElements;
            for (std::size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
                VARIANT cell{};
                const BYTE* pCell = static_cast<const BYTE*>(pSrc) + i * cb;
                if (vtElement == VT_DECIMAL) {
                    std::memcpy(&cell.decVal, pCell, sizeof(DECIMAL));
                } else {
                    // Smaller elements fill only the low bytes of the zeroed cell, and the size
                    // limit keeps the copy inside the 8-byte field.
                    std::memcpy(&cell.llVal, pCell, cb < sizeof(cell.llVal) ? cb : sizeof(cell.llVal));
                }
                // The type must be set after the copy: a DECIMAL overlays the whole VARIANT,
                // including vt, so copying it would overwrite a type set earlier.
                cell.vt = vtElement;
                VARIANT r8{};
                hr = VariantChangeType(&r8, &cell, 0, VT_R8);
                if (SUCCEEDED(hr)) static_cast<double*>(pDst)[i] = r8.dblVal;
            }
            SafeArrayUnaccessData(psaNew);
        }
        SafeArrayUnaccessData(psa);
    }
    // Until every cell has been converted, v still owns the old array. A failure therefore
    // discards only the new one and leaves the value unchanged.
    if (FAILED(hr)) {
        SafeArrayDestroy(psaNew);
        return hr;
    }
    SafeArrayDestroy(psa);
    v.vt = VT_ARRAY | VT_R8;
    v.parray = psaNew;
    return S_OK;
}

// Converts in place and recurses through arrays of variants. If a cell fails, the walk stops with
// its error, and cells converted before it stay VT_R8.
HRESULT Convert(VARIANT& v, int nDepth)
{
    if (v.vt & VT_BYREF) return S_OK;
    if (v.vt & VT_ARRAY) {
        SAFEARRAY* psa = v.parray;
        const VARTYPE vtElement = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
        if (psa == nullptr) return S_OK;
        if (dcs::IsCallOnlyType(vtElement)) return ConvertTypedArray(v);
        if (vtElement != VT_VARIANT || nDepth > 64) return S_OK;
        void* pData = nullptr;
        HRESULT hr = SafeArrayAccessData(psa, &pData);
        if (FAILED(hr)) return hr;
        std::size_t n = 1;
        for (USHORT i = 0; i < psa->cDims; ++i)
            n *= psa->rgsabound[i].cElements;
        VARIANT* pCells = static_cast<VARIANT*>(pData);
        for (std::size_t i = 0; i < n && SUCCEEDED(hr); ++i)
            hr = Convert(pCells[i], nDepth + 1);
        SafeArrayUnaccessData(psa);
        return hr;
    }
    if (!dcs::IsCallOnlyType(v.vt)) return S_OK;
    return VariantChangeType(&v, &v, 0, VT_R8);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------------------------

std::recursive_mutex& CNetObj::LinkLock()
{
    // Created on first use and never deleted, so threads that still run while the program's
    // statics are destroyed find a valid lock. It is one lock for all clients and guards the links
    // between a CNetObj and its CDcsNetComItf in both directions.
    static std::recursive_mutex* s_pLock = new std::recursive_mutex();
    return *s_pLock;
}

// Runs on the creating thread, while the callback is used later on the client's own thread. Every
// failure throws, and then ~CNetObj does not run, so the steps that need undoing come last.
CNetObj::CNetObj(const std::string& sClient, IZDasNetCom* pCallback, HWND hMainWnd)
    : CThreadWrapper(hMainWnd, ("CNetObj " + sClient).c_str()), m_sClient(sClient)
{
    CNetObj* pEarlier = nullptr;
    {
        // The list lock is held from collecting the used bases until the new one is stored in
        // m_dwIdBase. Two clients created at the same time therefore cannot choose the same base.
        UseCricticalSection lock(GetListLock(), "CNetObj::CNetObj");
        std::unordered_set<DWORD> bases;
        {
            CUseObjList<CNetObj> clients;
            for (CNetObj* p : clients) {
                // This object can already be in the list at this point; without the skip it would
                // find itself as its own earlier namesake.
                if (p == this) continue;
                bases.insert(p->m_dwIdBase);
                if (pEarlier == nullptr && BareName(p->m_sClient) == BareName(m_sClient)) pEarlier = p;
            }
        }
        const PFN_BASE_TAKEN pfnTaken = g_pfnBaseTaken.load();
        DWORD dwBase = 0;
        // The search gets the base given last and a test that rejects bases of living clients as
        // well as those the hook reports as taken.
        const bool bFound = FindFreeIdBase(
            g_dwLastBase, [&](DWORD b) { return bases.count(b) != 0 || (pfnTaken != nullptr && pfnTaken(b)); }, dwBase);
        if (!bFound) throw CAppError(1, "CNetObj: every request id base is in use", "CNetObj::CNetObj");
        m_dwIdBase = dwBase;
        g_dwLastBase = dwBase;
    }

    if (pCallback == nullptr) throw CAppError(1, "CNetObj: no callback", "CNetObj::CNetObj");
    IGlobalInterfaceTable* pGit = GetGit();
    if (pGit == nullptr) throw CAppError(1, "CNetObj: no global interface table", "CNetObj::CNetObj");
    // An interface pointer may not simply be carried to another apartment. The global table keeps
    // it under a cookie, and InitThread fetches a pointer valid for the client's thread with it.
    const HRESULT hr = pGit->RegisterInterfaceInGlobal(pCallback, dcs::IidOf<IZDasNetCom>::value, &m_dwCallbackCookie);
    pGit->Release();
    if (FAILED(hr)) throw CAppError(_com_error(hr), m_sClient.c_str(), "CNetObj::CNetObj");

    // An auto-reset event, initially unsignalled: one successful wait in FinishThread uses the
    // signal up.
    m_hReleased = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (pEarlier != nullptr && hMainWnd != nullptr)
        ::PostMessage(hMainWnd, WM_CLIENT_NAME_TWICE, 0, reinterpret_cast<LPARAM>(pEarlier));
    // Called after the list lock's scope has ended, so the hook does not run under this
    // constructor's lock.
    ClientsChanged();
}

CNetObj::~CNetObj()
{
    // Walkers of the client list no longer meet this object from here on.
    LeaveObjectList();
    {
        // Both directions of the link are cut under the lock, so the COM object, which may live on
        // in the data server, no longer points to this one.
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        m_bFinished = true;
        if (m_pNetCom != nullptr) m_pNetCom->m_pNetObj = nullptr;
        m_pNetCom = nullptr;
    }
    // A client object deleted without its FinishThread leaves no requests behind.
    try {
        if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false)) pList->RemoveRequestsOfOwner(this);
    } catch (...) {
    }
    ClientsChanged();
    try {
        ReleaseCallback();
    } catch (...) {
    }
    // The cookie is still set only when InitThread did not get as far as using up the table entry;
    // otherwise there is nothing to revoke.
    if (m_dwCallbackCookie != 0) {
        if (IGlobalInterfaceTable* pGit = GetGit()) {
            pGit->RevokeInterfaceFromGlobal(m_dwCallbackCookie);
            pGit->Release();
        }
        m_dwCallbackCookie = 0;
    }
    if (m_hReleased != nullptr) ::CloseHandle(m_hReleased);
    m_hReleased = nullptr;
}

// Returns the previous hook, as the other hook setters do, so that a caller can put it back later.
CNetObj::PFN_BASE_TAKEN CNetObj::SetBaseTakenHook(PFN_BASE_TAKEN pfn) noexcept
{
    return g_pfnBaseTaken.exchange(pfn);
}

CNetObj::PFN_HOTLINKS_DONE CNetObj::SetHotLinksDoneHook(PFN_HOTLINKS_DONE pfn) noexcept
{
    return g_pfnHotLinksDone.exchange(pfn);
}

void CNetObj::SetMainWindow(HWND hMainWnd) noexcept
{
    g_hMainWnd.store(hMainWnd);
}

HWND CNetObj::GetMainWindow() noexcept
{
    return g_hMainWnd.load();
}

CNetObj::PFN_CLIENTS_CHANGED CNetObj::SetClientsChangedHook(PFN_CLIENTS_CHANGED pfn) noexcept
{
    return g_pfnClientsChanged.exchange(pfn);
}

// ---------------------------------------------------------------------------------------------
// Names, contact, the whole list
// ---------------------------------------------------------------------------------------------

std::string CNetObj::GetName()
{
    // The name depends on the moment: empty during shutdown, the plain client name while there is
    // no callback, and with the transport once there is one, such as "Plant|DCOM". It is therefore
    // no stable key; code that needs one must use m_sClient.
    if (ProgState() == PROGSTATE_SHUTDOWN) return {};
    if (!m_bHasCallback.load()) return m_sClient;
    return m_sClient + (m_bIsTcp.load() ? "|TCP" : "|DCOM");
}

std::string CNetObj::GetOwnerName() const
{
    return const_cast<CNetObj*>(this)->GetName();
}

void CNetObj::SetLastContact()
{
    m_tLastContact.store(COleDateTime::GetCurrentTime().m_dt);
}

// Only posts the request and returns at once; the threads end later in their own time.
// EndRemaining is the variant that waits.
void CNetObj::KillAll()
{
    CUseObjList<CNetObj> clients;
    for (CNetObj* p : clients)
        p->PostThreadMessage(WM_KILL_THIS_THREAD);
}

bool CNetObj::EndRemaining(DWORD dwWaitMs, const std::function<void(const std::string&)>& onEach)
{
    std::vector<std::string> names;
    {
        // The names are copied in a scope of their own, so that neither onEach nor the wait below
        // runs while the client list is being walked.
        CUseObjList<CNetObj> clients;
        for (CNetObj* p : clients) {
            names.push_back(p->GetName());
            p->PostThreadMessage(WM_KILL_THIS_THREAD);
        }
    }
    if (names.empty()) return true;
    if (onEach)
        for (const std::string& strName : names)
            onEach(strName);
    if (CObjectList<CNetObj>::WaitAllGone(dwWaitMs)) return true;
    std::vector<std::string> left;
    {
        CUseObjList<CNetObj> clients;
        // Takes m_sClient because GetName returns an empty string during shutdown, which would
        // leave the error entries without a client.
        for (CNetObj* p : clients)
            left.push_back(p->m_sClient);
    }
    for (const std::string& strClient : left)
        CBasicError(std::runtime_error("The client's thread did not end in time and was left running."),
                    strClient.c_str(), "CNetObj::EndRemaining")
            .AddToList();
    // A thread that ended between the timeout and the second walk is no longer in the list, so the
    // result can still be true after a timed-out wait.
    return left.empty();
}

void CNetObj::PostUpdateHotLinksToAll()
{
    CUseObjList<CNetObj> clients;
    for (CNetObj* p : clients)
        p->PostThreadMessage(WM_UPDATE_HOTLINKS);
}

LONG CNetObj::AgeInSeconds(DATE tStamp, DATE tNow)
{
    // DATE counts in days, so the factor 86400 turns the difference into seconds: a quarter of a
    // day gives 21600. The absolute value makes a stamp from the future, for example after the
    // clock was set back, count by its distance.
    const double dSeconds = std::fabs((tNow - tStamp) * 86400.0);
    // Written as a negated comparison so that NaN also ends up at the cap. It also keeps huge
    // differences away from lround and the narrowing to LONG.
    if (!(dSeconds < MAX_CONTACT_AGE)) return MAX_CONTACT_AGE;
    const LONG lAge = static_cast<LONG>(std::lround(dSeconds));
    return lAge > MAX_CONTACT_AGE ? MAX_CONTACT_AGE : lAge;
}

HRESULT CNetObj::MakeSendable(VARIANT& v)
{
    // The read-only check comes first, so values that need no change are never written to.
    if (!NeedsConversion(v, 0)) return S_OK;
    return Convert(v, 0);
}

// ---------------------------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------------------------

void CNetObj::InitThread()
{
    try {
        // 1. The callback for this thread; the table entry is used up.
        ReleaseCallback();
        IGlobalInterfaceTable* pGit = GetGit();
        if (pGit == nullptr) _com_issue_error(E_UNEXPECTED);
        IZDasNetCom* pCallback = nullptr;
        HRESULT hr = pGit->GetInterfaceFromGlobal(m_dwCallbackCookie, dcs::IidOf<IZDasNetCom>::value,
                                                  reinterpret_cast<void**>(&pCallback));
        // The entry is revoked before hr is examined, so it is used up on failure too. Setting the
        // cookie to 0 keeps the destructor from revoking it again.
        pGit->RevokeInterfaceFromGlobal(m_dwCallbackCookie);
        pGit->Release();
        m_dwCallbackCookie = 0;
        if (FAILED(hr)) _com_issue_error(hr);
        m_pCallback = pCallback;
        ISimZDas* pTcp = nullptr;
        // A callback that also offers ISimZDas marks a TCP client. The interface is only asked
        // for, not kept, so its reference is released at once.
        if (SUCCEEDED(m_pCallback->QueryInterface(dcs::IidOf<ISimZDas>::value, reinterpret_cast<void**>(&pTcp))) &&
            pTcp != nullptr) {
            m_bIsTcp.store(true);
            pTcp->Release();
        }
        m_bHasCallback.store(true);

        // 2. The per-client object, owned by the data server once handed over.
        CDcsNetComItf* pNetCom = nullptr;
        hr = CDcsNetComItf::Create(&pNetCom);
        if (FAILED(hr)) _com_issue_error(hr);
        {
            // The link is complete before DcsReady hands the object over, because the data server
            // may call into it from that moment on. m_pNetCom takes no reference of its own.
            std::lock_guard<std::recursive_mutex> lock(LinkLock());
            m_pNetCom = pNetCom;
            pNetCom->SetNetObj(this);
        }
        ::ResetEvent(m_hReleased);

        // 3., 4.
        CoreTrace("CNetObj::InitThread. Client= %s\r\n", GetName().c_str());
        hr = m_pCallback->DcsReady(pNetCom->Identity());
        // The creation reference goes: the connection ends when the data server lets go.
        pNetCom->Release();
        if (FAILED(hr)) _com_issue_error(hr);

        // 5.
        m_bReady.store(true);
        SetLastContact();
    } catch (const _com_error& e) {
        HandleClientError(e, "CNetObj::InitThread");
    } catch (...) {
        // Any other failure also leaves a thread that waits for its end without a client, so
        // that the object still leaves the client list when it is told to end.
        CBasicError::FromCurrentException("CNetObj::InitThread", m_sClient.c_str()).AddToList();
        ReleaseCallback();
    }
}

void CNetObj::OnThreadMessage(const MSG& msg)
{
    switch (msg.message) {
    case WM_NEW_DATA:
        OnNewData(static_cast<DWORD>(msg.wParam));
        break;
    case WM_UPDATE_HOTLINKS:
        OnUpdateHotLinks();
        break;
    default:
        // WM_KILL_THIS_THREAD has no case here, so it is passed on with all the other messages.
        OnCommonThreadMessage(msg);
        break;
    }
}

// Takes the client apart in a fixed order: stop serving, drop its requests, ask the data server to
// let go, wait a limited time, and only then disconnect by force. Failures in between are
// swallowed so that the later steps still run.
void CNetObj::FinishThread()
{
    CoreTrace("CNetObj::FinishThread -- Anfang -- Client= %s\r\n", GetName().c_str());
    m_bReady.store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        m_bFinished = true;
    }
    try {
        if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false)) pList->RemoveRequestsOfOwner(this);
    } catch (...) {
    }
    bool bHasNetCom = false;
    {
        // The lock is held just for the look at the pointer, not during DcsShutdown or the wait.
        // The data server's release of the object may need the same lock on another thread.
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        bHasNetCom = m_pNetCom != nullptr;
    }
    if (bHasNetCom) {
        try {
            if (m_pCallback != nullptr) m_pCallback->DcsShutdown();
        } catch (...) {
        }
        ::WaitForSingleObject(m_hReleased, FINISH_RELEASE_WAIT_MS);
    }
    try {
        ReleaseCallback();
    } catch (...) {
    }
    {
        // Held through the disconnection: the object's final release waits for it.
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        if (m_pNetCom != nullptr) {
            CoreTrace("CNetObj::FinishThread -- CoDisconnectObject -- Client= %s\r\n", GetName().c_str());
            CDcsNetComItf* pNetCom = m_pNetCom;
            CoDisconnectObject(pNetCom->Identity(), 0);
            // Checked again because the disconnection can bring about the object's final release
            // on this very thread. The recursive lock lets that through, and the pointer may be
            // null afterwards.
            if (m_pNetCom != nullptr) {
                m_pNetCom->m_pNetObj = nullptr;
                m_pNetCom = nullptr;
            }
        }
    }
    CoreTrace("CNetObj::FinishThread -- Ende -- Client= %s\r\n", GetName().c_str());
}

void CNetObj::ReleaseCallback()
{
    // The flag goes first, so other threads asking for the name stop adding the transport.
    // Clearing the member before Release means that a call coming in during the release finds no
    // half-released pointer. Calling this twice does no harm.
    m_bHasCallback.store(false);
    if (m_pCallback != nullptr) {
        IZDasNetCom* p = m_pCallback;
        m_pCallback = nullptr;
        p->Release();
    }
}

// Turns a failed call into a _com_error, which is how the callers tell E_ABORT, meaning one
// request, from a failure of the whole client. Without a callback it does nothing and reports no
// error.
void CNetObj::SendToClient(DWORD dwClientID, VARIANT& vStatus, VARIANT& vValues)
{
    if (m_pCallback == nullptr) return;
    // A value the network proxy's stream cannot carry must not cut the client off.
    MakeSendable(vStatus);
    MakeSendable(vValues);
    const HRESULT hr = m_pCallback->OnNewData(dwClientID, vStatus, vValues);
    if (FAILED(hr)) _com_issue_error(hr);
}

void CNetObj::OnNewData(DWORD dwRequestID)
{
    if (!m_bReady.load()) return;
    {
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        if (m_pNetCom == nullptr) return;
    }
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    if (pList == nullptr) return;

    const tagRequestInfo info = pList->GetRequestInfo(dwRequestID);
    _variant_t vStatus;
    _variant_t vValues;
    pList->GetResult(dwRequestID, &vStatus, &vValues);
    // A request that is unknown or already stopped is dropped silently, since the message may have
    // waited in the queue while its state changed.
    if (info.nMode == REQ_MODE_NONE || info.nState == REQ_STATE_STOPPED) return;
    const bool bError = vStatus.vt == VT_I4 && vStatus.lVal == RES_ERROR;

    try {
        // A cyclic request without values has nothing new to tell and is not sent. Read and write
        // requests are sent even when empty, because the client waits for their answer.
        const bool bSend = !(info.nMode == REQ_MODE_CYCLIC && vValues.vt == VT_EMPTY);
        if (bSend && m_pCallback != nullptr) {
            // The client knows only its own numbers, so its base is taken off: with base 0x10000,
            // request 0x10005 goes out as 5.
            SendToClient(dwRequestID - m_dwIdBase, vStatus, vValues);
            if (info.nState == REQ_STATE_DATA_READY) pList->SetRequestState(dwRequestID, REQ_STATE_LINKED);
            SetLastContact();
        }
    } catch (const _com_error& e) {
        if (e.Error() == E_ABORT) {
            pList->SetRequestState(dwRequestID, REQ_STATE_STOPPED);
            SetLastContact();
        } else {
            HandleClientError(e, "CNetObj::OnNewData");
        }
    }
    // Reads and writes are finished after one answer, and an error ends a cyclic request as well.
    if (info.nMode == REQ_MODE_READ || info.nMode == REQ_MODE_WRITE || bError)
        pList->SetRequestState(dwRequestID, REQ_STATE_STOPPED);
}

// Sends the current results of all the client's hot links, then a keep-alive if one is due. It
// ends by calling the hook, even after a failure, with the number of values sent until then.
void CNetObj::OnUpdateHotLinks()
{
    if (!m_bReady.load() || ProgState() >= PROGSTATE_SHUTDOWN) return;
    {
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        if (m_pNetCom == nullptr) return;
    }
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    std::size_t nSent = 0;
    try {
        if (m_pCallback != nullptr && pList != nullptr) {
            std::vector<DWORD> ids;
            pList->GetHotLinks(this, ids);
            for (const DWORD dwID : ids) {
                if (m_pCallback == nullptr) break;
                _variant_t vStatus;
                _variant_t vValues;
                pList->GetResult(dwID, &vStatus, &vValues);
                // An empty status means there is no result to send yet; the request stays active
                // for the next round.
                if (vStatus.vt == VT_EMPTY) continue;
                try {
                    SendToClient(dwID - m_dwIdBase, vStatus, vValues);
                    ++nSent;
                    SetLastContact();
                } catch (const _com_error& e) {
                    // The client has no such request: that request stops, the others go on.
                    if (e.Error() != E_ABORT) throw;
                    pList->SetRequestState(dwID, REQ_STATE_STOPPED);
                }
            }
        }

        // Keep-alive.
        if (m_pCallback != nullptr) {
            const CIni* pIni = CIni::GetThisPtr(false);
            // Without settings the interval equals the cap of AgeInSeconds. An age can never
            // exceed it, so no keep-alive is sent.
            const LONG lPing = pIni != nullptr ? pIni->m_nPingInterval : MAX_CONTACT_AGE;
            const DATE tNow = COleDateTime::GetCurrentTime().m_dt;
            // Both ages must be greater than the interval. With 30 seconds, a contact 31 and a
            // ping 40 seconds ago lead to a new ping, but a contact exactly 30 seconds ago does
            // not. Regular data traffic thus makes pings unnecessary.
            if (lPing < AgeInSeconds(m_tLastContact.load(), tNow) && lPing < AgeInSeconds(m_tLastPing.load(), tNow)) {
                // Stored before sending, so a ping that fails also counts and is not repeated in
                // the next round.
                m_tLastPing.store(tNow);
                _variant_t vStatus(0);
                _variant_t vValues(0);
                SendToClient(0, vStatus, vValues);
                SetLastContact();
            }
        }
    } catch (const _com_error& e) {
        const HRESULT hr = e.Error();
        if (hr == RPC_E_DISCONNECTED || hr == E_POINTER) {
            // The client is gone: its callback goes without a report.
            ReleaseCallback();
        } else {
            HandleClientError(e, "CNetObj::OnUpdateHotLinks");
        }
    }
    if (const PFN_HOTLINKS_DONE pfn = g_pfnHotLinksDone.load()) pfn(this, nSent);
}

void CNetObj::HandleClientError(const _com_error& e, const char* pszFunction)
{
    CAppError error(e, m_sClient.c_str(), pszFunction);
    // One report per error number: a failing client does not fill the error list.
    if (error.GetErrorInfo().lErrorNo != GetLastError().GetErrorInfo().lErrorNo) {
        error.AddToList();
        SetLastError(error);
    } else {
        error.Show();
    }
    // Whatever the report did, the client is given up: without a callback nothing more is sent,
    // and its requests leave the list so that no work is done for them. The thread itself goes on
    // until it is told to end.
    ReleaseCallback();
    if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false)) pList->RemoveRequestsOfOwner(this);
}
