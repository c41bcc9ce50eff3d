/*
 * Gives COM clients access to the request list: they watch an address, read or write a value once,
 * and receive events. An object has at most one watch link, whose id is in m_dwRequestID (0 for
 * none); single reads and writes use temporary requests and leave that id alone. A waiting call
 * hands one event handle to the list and waits on a duplicate. Exceptions end at the interface
 * methods, where Fail turns them into a result code with error information. The list reports back
 * through OnNewData and OnNewLinkStatus, which pass the news to the client's sinks through Fire.
 */
#include "dataserver/VBComItf.h"

#include "dataserver/DasContext.h"
#include "dataserver/ZDasApp.h"
#include "foundation/SafeArrayUtil.h"
#include "foundation/Trace.h"
#include "platform/base/Text.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Sync.h"
#include "platform/win/Timers.h"

#include <queue>
#include <vector>

namespace
{

constexpr const char* PROG_ID = "ZDas.VBComItf";

bool Detailed()
{
    // Read anew at each call, so a change of the trace flags takes effect at once.
    return (CBasicError::GetModuleInfo().dwTraceFlags.load() & 0x10) != 0;
}

void Report(const CBasicError& error) noexcept
{
    // Fire reports from its catch blocks; a failure while listing the error must not replace the
    // error being handled.
    try {
        CBasicError copy(error);
        copy.AddToList();
    } catch (...) {
    }
}

CClientRequestList& List()
{
    CClientRequestList* pList = CClientRequestList::GetThisPtr(false);
    // For the client's calls, where Fail turns the exception into a result code. The destructor
    // and the event methods ask for the pointer themselves and go on without a list.
    if (pList == nullptr) throw CAppError(1, "CClientRequestList", "CCVBComItf");
    return *pList;
}

std::string Upper(BSTR bstr)
{
    if (bstr == nullptr) return {};
    // The length comes from the prefix of the BSTR, so the argument must be a real BSTR and not
    // just a pointer to wide characters. Upper case makes addresses and sort texts independent of
    // case.
    return dcs::base::Upper(dcs::WideToAnsi(std::u16string_view(bstr, ::SysStringLen(bstr))));
}

// The wait of a call: a negative time-out waits without limit.
DWORD WaitMs(LONG lTimeOut)
{
    // -1 waits without limit, 0 only looks at the event, and 500 waits half a second.
    return lTimeOut < 0 ? INFINITE : static_cast<DWORD>(lTimeOut);
}

std::string LogLine(const CBasicError& error)
{
    std::string line;
    error.FormatLogLine(line);
    return line;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CSortStruct
// ---------------------------------------------------------------------------------------------

bool CSortStruct::operator<(const CSortStruct& other) const
{
    // Values of different types are not less than each other in either direction, so the queue
    // treats them as equal.
    if (vValue.vt != other.vValue.vt) return false;
    switch (vValue.vt) {
    case VT_I2:
        return vValue.iVal < other.vValue.iVal;
    case VT_I4:
        return vValue.lVal < other.vValue.lVal;
    case VT_R4:
        return vValue.fltVal < other.vValue.fltVal;
    case VT_R8:
        return vValue.dblVal < other.vValue.dblVal;
    case VT_DATE:
        return vValue.date < other.vValue.date;
    case VT_BSTR:
        // Upper is applied to both sides, so "abc" and "ABC" rank as equal and either may come
        // first.
        return Upper(vValue.bstrVal) < Upper(other.vValue.bstrVal);
    case VT_ERROR:
        // An error value in the sort column ends the whole sort; the exception leaves through
        // SortTable and reaches the client as a failed call.
        _com_issue_error(vValue.scode);
    default:
        TraceOut("CSortStruct, falscher Datentyp zum sortieren.");
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// CCVBComItf
// ---------------------------------------------------------------------------------------------

CCVBComItf::CCVBComItf() : m_events(Identity(), this, dcs::IidOf<IVBComEvents>::value) {}

CCVBComItf::~CCVBComItf()
{
    // Set first, so that an event arriving from now on returns before it calls AddRef on an object
    // that is already being destroyed.
    m_bDying.store(true);
    // Stops the object's requests; a delivery to this object on the main thread is waited out.
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->VBComItf_Invalid(this);
    RepaintStatusPage();
    LeaveObjectList();
}

HRESULT CCVBComItf::CreateGated(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    // Cleared before the wait, so the caller holds no stale pointer when the program does not
    // reach the running state.
    if (ppv != nullptr) *ppv = nullptr;
    if (FAILED(WaitForRunningState())) return E_FAIL;
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CCVBComItf::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == dcs::IidOf<IVBCom>::value || riid == dcs::IidOf<IVBCom2>::value ? S_OK : S_FALSE;
}

HRESULT CCVBComItf::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    return dcs::com::EnumConnectionPointsOf({&m_events}, ppEnum);
}

HRESULT CCVBComItf::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    return dcs::com::FindConnectionPointIn({&m_events}, riid, ppCP);
}

HRESULT CCVBComItf::Fail(const char* pszFunction)
{
    // Must be called from within a catch block, since it reads the exception being handled. The
    // error information is set for both interfaces, and the code from the second call is what the
    // client receives.
    const CBasicError error = CBasicError::FromCurrentException(pszFunction);
    error.SetComErrorInfo(dcs::IidOf<IVBCom>::value, PROG_ID);
    return error.SetComErrorInfo(dcs::IidOf<IVBCom2>::value, PROG_ID);
}

HRESULT CCVBComItf::StartLink(BSTR bstrAddress, LONG lMode, LONG lTimeOut)
{
    const char* const pszFunction = "CCVBComItf::StartLink";
    try {
        const std::string strAddress = Upper(bstrAddress);
        CClientRequestList& list = List();
        // The exchange takes the id out in one step, so two calls at the same time cannot both
        // stop the old link. It follows List(), so a missing list leaves the id untouched.
        if (const DWORD dwOld = m_dwRequestID.exchange(0)) list.StopLink(dwOld);
        // Mode 1 selects REQ_MODE_WATCH_ALL; any other number, without a check, selects
        // REQ_MODE_WATCH.
        const LONG lRequestMode = lMode == 1 ? REQ_MODE_WATCH_ALL : REQ_MODE_WATCH;
        const HANDLE hEvent = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
        if (hEvent == nullptr) throw CAppError(16, nullptr, pszFunction);
        // The list owns the event once the request exists.
        const HANDLE hWait = ::DuplicateKernelHandle(hEvent);
        // The list may close its handle at any time after AddRequest, so the wait below needs one
        // of its own. Until AddRequest has returned, both handles belong to this method, and its
        // catch block closes them.
        DWORD dwID = 0;
        try {
            dwID = list.AddRequest(this, hEvent, strAddress, lRequestMode);
        } catch (...) {
            ::CloseHandle(hEvent);
            if (hWait != nullptr) ::CloseHandle(hWait);
            throw;
        }
        // OnNewData compares incoming ids with this member; no event for the new link is fired
        // before it is stored.
        m_dwRequestID.store(dwID);
        if (Detailed())
            TraceOut("%s; m_dwRequestID= %li; Address= %s; Mode= %i", pszFunction, static_cast<long>(dwID), strAddress,
                     static_cast<int>(lMode));
        // Zero and negative time-outs do not wait here and return S_OK as soon as the request is
        // in the list. That differs from GetData and SendData, where a negative value waits
        // without limit.
        const DWORD dwWait = lTimeOut > 0 ? ::WaitForSingleObject(hWait, static_cast<DWORD>(lTimeOut)) : WAIT_OBJECT_0;
        if (hWait != nullptr) ::CloseHandle(hWait);
        // The link stays in place after a time-out.
        if (dwWait != WAIT_OBJECT_0) throw CAppError(11, nullptr, pszFunction);
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

HRESULT CCVBComItf::StopLink()
{
    const char* const pszFunction = "CCVBComItf::StopLink";
    try {
        // A second call finds 0 and succeeds without doing anything.
        if (const DWORD dwID = m_dwRequestID.exchange(0)) {
            if (Detailed()) TraceOut("%s; m_dwRequestID= %li;", pszFunction, static_cast<long>(dwID));
            List().StopLink(dwID);
        }
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

HRESULT CCVBComItf::UpdateLink()
{
    const char* const pszFunction = "CCVBComItf::UpdateLink";
    try {
        // The id stays in place, as the link goes on after the update. Without a link the call
        // succeeds and does nothing.
        if (const DWORD dwID = m_dwRequestID.load()) {
            if (Detailed()) TraceOut("%s; m_dwRequestID= %li;", pszFunction, static_cast<long>(dwID));
            List().UpdateLink(dwID);
        }
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

void CCVBComItf::SortTable(const VARIANT& vTable, VARIANT* pvValue, LONG lSortColumn, bool bDescending)
{
    const char* const pszFunction = "CCVBComItf::GetLinkData";
    SAFEARRAY* psa = vTable.parray;
    // The first dimension holds the columns and the second the rows. Each has its own lower bound,
    // which the code adds to counters that start at 0.
    const LONG lColLow = GetSafeArrayLBound(psa, 1), lColHigh = GetSafeArrayUBound(psa, 1);
    const LONG lRowLow = GetSafeArrayLBound(psa, 2), lRowHigh = GetSafeArrayUBound(psa, 2);
    const LONG lCols = lColHigh - lColLow + 1, lRows = lRowHigh - lRowLow + 1;
    // The sort column counts from 0 whatever the lower bound is: with 4 columns, 0 to 3 are valid.
    // Negative values do not get here, because GetLinkData treats them as a request for unsorted
    // data.
    if (lSortColumn >= lCols) throw CAppError(18, nullptr, pszFunction);
    std::priority_queue<CSortStruct> queue;
    for (LONG r = 0; r < lRows; ++r) {
        CSortStruct s;
        s.lRow = r;
        const HRESULT hr = GetSafeArrayElement2D(lRowLow + r, lColLow + lSortColumn, psa, &s.vValue);
        if (FAILED(hr)) _com_issue_error(hr);
        queue.push(std::move(s));
    }
    // The result keeps the lower bounds of the source, so the client can index it in the same way.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(lCols), lColLow}, {static_cast<ULONG>(lRows), lRowLow}};
    SAFEARRAY* pOut = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (pOut == nullptr) throw CAppError(1, "SafeArrayCreate", pszFunction);
    try {
        for (LONG m = 0; !queue.empty(); ++m) {
            const LONG lFrom = queue.top().lRow;
            queue.pop();
            // The queue yields the largest value first, so ascending order fills the table from
            // the bottom. Values 3, 1, 2 in rows 0, 1, 2 come out as rows 0, 2, 1; ascending they
            // go to places 2, 1, 0, descending to 0, 1, 2.
            const LONG lTo = bDescending ? m : lRows - 1 - m;
            for (LONG c = 0; c < lCols; ++c) {
                _variant_t cell;
                HRESULT hr = GetSafeArrayElement2D(lRowLow + lFrom, lColLow + c, psa, &cell);
                if (SUCCEEDED(hr)) hr = PutSafeArrayElement2D(lRowLow + lTo, lColLow + c, pOut, &cell);
                if (FAILED(hr)) _com_issue_error(hr);
            }
        }
    } catch (...) {
        ::SafeArrayDestroy(pOut);
        throw;
    }
    // The caller's variant takes over the array here. It is overwritten without being freed, so it
    // must be empty on entry, which GetLinkData ensures.
    pvValue->vt = VT_ARRAY | VT_VARIANT;
    pvValue->parray = pOut;
}

HRESULT CCVBComItf::GetLinkData(LONG lIndex, VARIANT* pvValue, LONG lSortColumn, LONG bDescending, LONG bTransposed)
{
    const char* const pszFunction = "CCVBComItf::GetLinkData";
    try {
        const DWORD dwID = m_dwRequestID.load();
        if (dwID == 0) throw CAppError(12, nullptr, pszFunction);
        if (pvValue == nullptr) _com_issue_error(E_POINTER);
        ::VariantClear(pvValue);
        CClientRequestList& list = List();
        if (lSortColumn < 0) {
            list.GetArray(dwID, lIndex, pvValue, bTransposed != 0, nullptr);
            // The error value only says that something failed; the text and number the client
            // needs come from the request's last error.
            if (pvValue->vt == VT_ERROR) {
                CAppError error;
                list.GetLastError(dwID, error);
                throw error;
            }
            return S_OK;
        }
        // Sorting reads one table and writes another, so the data goes into a variant of its own
        // first. If anything below fails, pvValue stays empty, since SortTable fills it as its
        // last step.
        _variant_t vTable;
        list.GetArray(dwID, lIndex, &vTable, bTransposed != 0, nullptr);
        if (vTable.vt == VT_EMPTY) throw CAppError(17, nullptr, pszFunction);
        if (vTable.vt == VT_ERROR) {
            CAppError error;
            list.GetLastError(dwID, error);
            throw CAppError(23, LogLine(error).c_str(), pszFunction);
        }
        // SortTable reads the array without checks of its own and relies on two dimensions of
        // variants. A single value or a one-dimensional array is refused here.
        if (vTable.vt != (VT_ARRAY | VT_VARIANT) || vTable.parray == nullptr || ::SafeArrayGetDim(vTable.parray) != 2)
            throw CAppError(23, nullptr, pszFunction);
        SortTable(vTable, pvValue, lSortColumn, bDescending != 0);
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

HRESULT CCVBComItf::GetLinkData2(LONG lIndex, VARIANT* pvValue, LONG bTransposed, VARIANT* pvChanges)
{
    const char* const pszFunction = "CCVBComItf::GetLinkData2";
    try {
        const DWORD dwID = m_dwRequestID.load();
        if (Detailed()) TraceOut("%s; m_dwRequestID= %li; ", pszFunction, static_cast<long>(dwID));
        if (dwID == 0) throw CAppError(12, nullptr, pszFunction);
        if (pvValue == nullptr) _com_issue_error(E_POINTER);
        ::VariantClear(pvValue);
        CClientRequestList& list = List();
        // The same path as the unsorted branch of GetLinkData, with pvChanges handed through to
        // the list.
        list.GetArray(dwID, lIndex, pvValue, bTransposed != 0, pvChanges);
        if (pvValue->vt == VT_ERROR) {
            CAppError error;
            list.GetLastError(dwID, error);
            throw error;
        }
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

void CCVBComItf::GetDataHelper(const char* pszFunction, BSTR bstrAddress, LONG lIndex, VARIANT* pvValue, LONG lTimeOut,
                               bool bTransposed)
{
    const std::string strAddress = Upper(bstrAddress);
    if (pvValue == nullptr) _com_issue_error(E_POINTER);
    ::VariantClear(pvValue);
    CClientRequestList& list = List();
    // Manual reset: once signalled, the event stays set. StartLink and SendData use auto-reset
    // events.
    const HANDLE hEvent = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr) throw CAppError(16, nullptr, pszFunction);
    const HANDLE hWait = ::DuplicateKernelHandle(hEvent);
    DWORD dwTemp = 0;
    try {
        // The id is kept in a local variable, so a watch link of this object keeps running during
        // the read.
        dwTemp = list.AddRequest(this, hEvent, strAddress, REQ_MODE_READ);
    } catch (...) {
        ::CloseHandle(hEvent);
        if (hWait != nullptr) ::CloseHandle(hWait);
        throw;
    }
    if (Detailed())
        TraceOut("%s; Start; m_dwRequestID= %li; Address= %s", pszFunction, static_cast<long>(m_dwRequestID.load()),
                 strAddress);
    HRESULT hr = S_OK;
    try {
        const DWORD dwWait = ::WaitForSingleObject(hWait, WaitMs(lTimeOut));
        if (dwWait != WAIT_OBJECT_0) throw CAppError(11, strAddress.c_str(), pszFunction);
        list.GetArray(dwTemp, lIndex, pvValue, bTransposed, nullptr);
        // An empty table that the service answered is a result without rows (VT_EMPTY), which
        // callers check for; a request that is gone holds no result.
        const bool bEmptyTable = pvValue->vt == VT_EMPTY && list.GetState(dwTemp) == REQ_STATE_VALUE;
        if (pvValue->vt != (VT_ARRAY | VT_VARIANT) && !bEmptyTable) {
            std::string strExt;
            if (pvValue->vt == VT_ERROR) {
                CAppError error;
                list.GetLastError(dwTemp, error);
                strExt = LogLine(error);
            }
            ::VariantClear(pvValue);
            throw CAppError(23, strExt.empty() ? nullptr : strExt.c_str(), pszFunction);
        }
    } catch (...) {
        hr = E_FAIL;
        // The temporary request has to be stopped on this path as well as after success, or it
        // would stay active in the list. The exception then goes on to GetData or GetData2, which
        // call Fail.
        list.SetRequestState(dwTemp, REQ_STATE_STOPPED);
        if (hWait != nullptr) ::CloseHandle(hWait);
        if (Detailed())
            TraceOut("%s; Ende; m_dwRequestID= %li; hr= 0x%lx", pszFunction, static_cast<long>(dwTemp),
                     static_cast<unsigned long>(hr));
        throw;
    }
    // Only after GetArray has filled pvValue, because the request holds the data until then.
    list.SetRequestState(dwTemp, REQ_STATE_STOPPED);
    if (hWait != nullptr) ::CloseHandle(hWait);
    if (Detailed())
        TraceOut("%s; Ende; m_dwRequestID= %li; hr= 0x%lx", pszFunction, static_cast<long>(dwTemp),
                 static_cast<unsigned long>(hr));
}

HRESULT CCVBComItf::GetData(BSTR bstrAddress, VARIANT* pvValue, LONG lTimeOut, LONG bTransposed)
{
    const char* const pszFunction = "CCVBComItf::GetData";
    try {
        // Fixed index 0; GetData2 lets the client choose the index but does not offer transposing.
        GetDataHelper(pszFunction, bstrAddress, 0, pvValue, lTimeOut, bTransposed != 0);
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

HRESULT CCVBComItf::GetData2(BSTR bstrAddress, LONG lIndex, VARIANT* pvValue, LONG lTimeOut)
{
    const char* const pszFunction = "CCVBComItf::GetData2";
    try {
        GetDataHelper(pszFunction, bstrAddress, lIndex, pvValue, lTimeOut, false);
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

HRESULT CCVBComItf::SendData(BSTR bstrAddress, VARIANT vValue, LONG lTimeOut)
{
    const char* const pszFunction = "CCVBComItf::SendData";
    try {
        const std::string strAddress = Upper(bstrAddress);
        CClientRequestList& list = List();
        const HANDLE hEvent = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
        if (hEvent == nullptr) throw CAppError(16, nullptr, pszFunction);
        const HANDLE hWait = ::DuplicateKernelHandle(hEvent);
        DWORD dwTemp = 0;
        try {
            // The overload with a value makes a write request; the connection fetches the value
            // from the list when it sends the data.
            dwTemp = list.AddRequest(this, hEvent, strAddress, vValue);
        } catch (...) {
            ::CloseHandle(hEvent);
            if (hWait != nullptr) ::CloseHandle(hWait);
            throw;
        }
        if (Detailed())
            TraceOut("%s; Start; m_dwRequestID= %li; Address= %s;", pszFunction, static_cast<long>(dwTemp), strAddress);
        try {
            const DWORD dwWait = ::WaitForSingleObject(hWait, WaitMs(lTimeOut));
            if (dwWait != WAIT_OBJECT_0) throw CAppError(11, strAddress.c_str(), pszFunction);
            CAppError error;
            // The event tells that the request is finished, not that it went well. An error number
            // of 0 means success; any other is thrown and reaches the client through Fail.
            list.GetLastError(dwTemp, error);
            if (error.GetErrorInfo().lErrorNo != 0) throw error;
        } catch (...) {
            // Reached on a time-out too. The connection thread may have sent the value by then, so
            // error 11 does not prove that nothing was written.
            list.StopLink(dwTemp);
            if (hWait != nullptr) ::CloseHandle(hWait);
            if (Detailed())
                TraceOut("%s; Ende; m_dwRequestID= %li; hr=0x%x", pszFunction, static_cast<long>(dwTemp), 1u);
            throw;
        }
        list.StopLink(dwTemp);
        if (hWait != nullptr) ::CloseHandle(hWait);
        if (Detailed()) TraceOut("%s; Ende; m_dwRequestID= %li; hr=0x%x", pszFunction, static_cast<long>(dwTemp), 0u);
        return S_OK;
    } catch (...) {
        return Fail(pszFunction);
    }
}

void CCVBComItf::OnNewData(DWORD dwRequestID)
{
    if (m_bDying.load()) return;
    // A client may release the object from inside its event handler; this reference keeps it alive
    // until the method is done.
    AddRef();
    // A first result can come before StartLink has stored the id.
    for (int i = 0; i < 7 && m_dwRequestID.load() != dwRequestID; ++i)
        ::Sleep(5);
    // The loop above allows 7 pauses of 5 ms, 35 ms in all. An id that still differs belongs to
    // something other than the current link, such as a temporary request, and fires no event.
    if (m_dwRequestID.load() == dwRequestID) {
        CClientRequestList* pList = CClientRequestList::GetThisPtr(false);
        // The link may have been stopped while the news was on its way; the client should hear
        // nothing more of it then.
        if (pList != nullptr && pList->GetState(dwRequestID) != REQ_STATE_STOPPED)
            Fire("CCVBComItf::OnNewData", true, 0);
    }
    Release();
}

void CCVBComItf::OnNewLinkStatus(DWORD /*dwRequestID*/, bool bConnected)
{
    if (m_bDying.load()) return;
    // Held during the event for the same reason as in OnNewData. The request id plays no part
    // here: the state is passed on for any request of this object.
    AddRef();
    if (Detailed()) TraceOut("%s; bActive= %i;", "CCVBComItf::OnNewLinkStatus", bConnected ? 1 : 0);
    Fire("CCVBComItf::OnNewLinkStatus", false, bConnected ? 1 : 0);
    Release();
}

void CCVBComItf::Fire(const char* pszFunction, bool bNewData, LONG bActive)
{
    try {
        HRESULT hr = S_OK;
        for (auto& pSink : m_events.Sinks<IVBComEvents>())
            hr = bNewData ? pSink->OnNewData() : pSink->OnNewLinkStatus(bActive);
        if (FAILED(hr)) _com_issue_error(hr);
    } catch (const _com_error& e) {
        Report(CAppError(e, nullptr, pszFunction));
        // The low 16 bits of the result hold the system error number: 0x800706BA gives 0x06BA,
        // which is 1722.
        const unsigned code = static_cast<unsigned>(e.Error()) & 0xFFFFu;
        if (code == 1722 || code == 1727) {
            // The client is gone: its requests stop and COM's references to the object go.
            if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->VBComItf_Invalid(this);
            ::CoDisconnectObject(Identity(), 0);
        }
    } catch (...) {
        // Reported and not passed on, so that the callers get to their Release.
        Report(CAppError(-1, nullptr, pszFunction));
    }
}

void CCVBComItf::Disconnect()
{
    if (m_bDying.load()) return;
    AddRef();
    // The sinks hear of the end first, while they can still be reached; afterwards the outside
    // references are cut. The reference taken above keeps the object alive when those were the
    // last ones.
    Fire("CCVBComItf::OnNewLinkStatus", false, 0);
    ::CoDisconnectObject(Identity(), 0);
    Release();
}
