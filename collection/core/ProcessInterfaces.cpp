/*
 * Connects the service's objects with the work they take part in: it builds value locations,
 * enters result and fetch handlers with their dispatchers, and leads client requests to the
 * objects that serve them. Request handlers enter one process-wide list when they are constructed
 * and leave it when destroyed, and its lock is held during each walk, including the calls into the
 * handlers. ProcessNewRequest sits on top: it reads a request's state from the table, picks the
 * handler or offers the value to all, and records the outcome in the table. The dispatcher
 * registration has two builds, chosen by DCS_INPROC_EVENT_KINDS.
 */
#include "collection/core/ProcessInterfaces.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "foundation/BasicError.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{

// Longer texts are shortened without an error: a machine name of 30 characters keeps its first 23.
// Two long names that differ only after the limit therefore become equal.
std::string Cut(const std::string& s, std::size_t nMax)
{
    return s.size() > nMax ? s.substr(0, nMax) : s;
}

// The process-wide request-handler list, in construction order. Re-entrant: a handler called
// with the lock held may look up handlers on the same thread.
struct HandlerList {
    std::recursive_mutex lock;
    std::vector<CProcessRequests*> handlers;
};

HandlerList& Handlers()
{
    // Created at the first call, so a handler that is itself a static object in another source
    // file finds the list ready. Because the list is complete before such a handler is, it is also
    // destroyed after it.
    static HandlerList list;
    return list;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Locations
// ---------------------------------------------------------------------------------------------

tagValueLocation::tagValueLocation(const std::string& strCellName)
    : nKind(LOC_GLOBAL_XLS), strName(Cut(strCellName, GLOBAL_NAME_LEN))
{
}

tagValueLocation::tagValueLocation(std::int32_t nIndex) : nKind(LOC_SHIFT_ITEM), nNumber(nIndex) {}

tagValueLocation::tagValueLocation(const tagZarvoVARIANT& value) : nKind(LOC_CONSTANT), vValue(value) {}

// The kind is stored as given, without a check, and nTable counts from 0.
tagValueLocation::tagValueLocation(std::int32_t nKindOfLocation, const std::string& strMachine, std::int32_t nTable,
                                   const std::string& strCell)
    : nKind(nKindOfLocation), strName(Cut(strMachine, NAME_LEN)), nNumber(nTable), strItem(Cut(strCell, CELL_LEN))
{
}

// The type of the third argument separates this form from the next one: a number gives an HMI
// variable element, a text gives a cell of a named file. The length limits differ as well, 20 and
// 62 here against 23 and 49 there.
tagValueLocation::tagValueLocation(const std::string& strMachine, const std::string& strVarName, std::int32_t nElement)
    : nKind(LOC_VISI_VAR), strName(Cut(strMachine, VISI_TEXT1_LEN)), nNumber(nElement),
      strText2(Cut(strVarName, VISI_TEXT2_LEN))
{
}

// The -1 marks that no shift table is meant, as SplitAddress does for the named-file form.
tagValueLocation::tagValueLocation(const std::string& strMachine, const std::string& strNamePart,
                                   const std::string& strCell)
    : nKind(LOC_NAMED_FILE), strName(Cut(strMachine, NAME_LEN)), nNumber(-1), strText2(Cut(strNamePart, TEXT2_LEN)),
      strItem(Cut(strCell, CELL_LEN))
{
}

std::string tagValueLocation::GetLocationString() const
{
    return CProcessData::GetLocationString(*this);
}

// ---------------------------------------------------------------------------------------------
// Result and fetch handlers
// ---------------------------------------------------------------------------------------------

#if defined(DCS_INPROC_EVENT_KINDS)

CProcessResults::CProcessResults(bool bRegisterNow) : CImpRegEntry<CProcessResults, CDispResults>(this, bRegisterNow) {}

CProcessResults::~CProcessResults() = default;

void CProcessResults::RegisterResults()
{
    Register();
}

void CProcessResults::UnregisterResults() noexcept
{
    Unregister();
}

CProcessFetch::CProcessFetch(bool bRegisterNow) : CImpRegEntry<CProcessFetch, CDispFetch>(this, bRegisterNow) {}

CProcessFetch::~CProcessFetch() = default;

void CProcessFetch::RegisterFetch()
{
    Register();
}

void CProcessFetch::UnregisterFetch() noexcept
{
    Unregister();
}

#else

CProcessResults::CProcessResults(bool bRegisterNow)
{
    if (bRegisterNow) RegisterResults();
}

CProcessResults::~CProcessResults()
{
    // Does nothing when the derived destructor has already unregistered. That earlier call matters
    // for objects other threads use, because at this point the derived part is gone and
    // WriteResult has no implementation any more.
    UnregisterResults();
}

void CProcessResults::RegisterResults()
{
    // The flag keeps the object from being added twice. Without a dispatcher it stays false and
    // nothing is reported, so a later call can still register the object.
    if (m_bRegistered) return;
    if (CDispResults* pDisp = CDispResults::GetThisPtr(false)) {
        pDisp->Add(this);
        m_bRegistered = true;
    }
}

void CProcessResults::UnregisterResults()
{
    if (!m_bRegistered) return;
    // Cleared before the dispatcher is looked up, so the object counts as unregistered even when
    // the dispatcher has already gone and there is nothing to remove it from.
    m_bRegistered = false;
    if (CDispResults* pDisp = CDispResults::GetThisPtr(false)) pDisp->Remove(this);
}

CProcessFetch::CProcessFetch(bool bRegisterNow)
{
    if (bRegisterNow) RegisterFetch();
}

CProcessFetch::~CProcessFetch()
{
    UnregisterFetch();
}

// Same rules as RegisterResults, with a flag of its own: an object that is both kinds of handler
// registers and unregisters each side separately.
void CProcessFetch::RegisterFetch()
{
    if (m_bRegistered) return;
    if (CDispFetch* pDisp = CDispFetch::GetThisPtr(false)) {
        pDisp->Add(this);
        m_bRegistered = true;
    }
}

void CProcessFetch::UnregisterFetch()
{
    if (!m_bRegistered) return;
    m_bRegistered = false;
    if (CDispFetch* pDisp = CDispFetch::GetThisPtr(false)) pDisp->Remove(this);
}

#endif

// ---------------------------------------------------------------------------------------------
// Request handlers
// ---------------------------------------------------------------------------------------------

CProcessRequests::CProcessRequests()
{
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    list.handlers.push_back(this);
}

CProcessRequests::~CProcessRequests()
{
    // The lock makes the destructor wait until a walk on another thread has ended, so the entry
    // does not vanish in the middle of it.
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    list.handlers.erase(std::remove(list.handlers.begin(), list.handlers.end(), this), list.handlers.end());
}

CProcessRequests* FindRequestHandler(const std::string& strAddress)
{
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    // Walked by index with the size read anew each time, because a called handler may construct
    // another one on this thread; the append could move the vector's storage and invalidate
    // iterators. The lock is released on return, so the caller must know that the handler found
    // lives as long as it is used.
    for (std::size_t i = 0; i < list.handlers.size(); ++i)
        if (CProcessRequests* pHandler = list.handlers[i]->GetRequestHandler(strAddress)) return pHandler;
    return nullptr;
}

bool DispatchSendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue)
{
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    // Stays true once one handler has accepted; later refusals do not reset it. The lock is held
    // through every SendData, so a slow handler holds up lookups and registrations on other
    // threads.
    bool bTaken = false;
    for (std::size_t i = 0; i < list.handlers.size(); ++i)
        if (list.handlers[i]->SendData(dwRequestID, strAddress, vValue)) bTaken = true;
    return bTaken;
}

std::size_t GetRequestHandlerCount()
{
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    return list.handlers.size();
}

HRESULT ProcessNewRequest(CServerRequestList& list, DWORD dwRequestID, bool bSkipModeNone)
{
    try {
        // A copy of the request's data, so all decisions below rest on the same state even if the
        // table changes meanwhile.
        const tagRequestInfo info = list.GetRequestInfo(dwRequestID);
        if (bSkipModeNone && info.nMode == REQ_MODE_NONE) return S_OK;
        // The state is tested before the mode, so a write that was stopped before its turn is not
        // sent. Without a handler there is no link to stop, but the request is still removed.
        if (info.nState == REQ_STATE_STOPPED) {
            if (info.pHandler != nullptr) info.pHandler->StopLink(dwRequestID);
            list.RemoveStoppedRequests();
        } else if (info.nState == REQ_STATE_UPDATE) {
            // Uses the handler stored when the link was first started; no new search is made.
            // Without one, nothing happens and the result is S_OK.
            if (info.pHandler != nullptr) info.pHandler->StartLink(dwRequestID, info.sAddress, info.nMode);
        } else if (info.nMode == REQ_MODE_WRITE) {
            _variant_t value;
            list.GetRequestValue(dwRequestID, &value);
            // A write is offered to all handlers, so none is stored as its owner. The state
            // becomes written only after at least one has taken it; the error thrown otherwise
            // skips that step.
            list.SetRequestHandler(dwRequestID, nullptr);
            if (!DispatchSendData(dwRequestID, info.sAddress, value))
                throw CAppError(34, info.sAddress.c_str(), "CDcsThread::OnNewRequest");
            list.SetRequestState(dwRequestID, REQ_STATE_WRITTEN);
        } else {
            CProcessRequests* pHandler = FindRequestHandler(info.sAddress);
            // Stored before StartLink, so the table already names the handler while the link
            // starts, and a later stop or update can reach it.
            list.SetRequestHandler(dwRequestID, pHandler);
            if (pHandler == nullptr) throw CAppError(34, info.sAddress.c_str(), "CDcsThread::OnNewRequest");
            pHandler->StartLink(dwRequestID, info.sAddress, info.nMode);
        }
        return S_OK;
    } catch (CBasicError& e) {
        // Only errors of the CBasicError family are turned into a result; any other exception goes
        // on to the caller. The error is stored in the request as well as listed, which ties the
        // failure to its id.
        e.AddToList();
        list.SetRequestError(dwRequestID, e);
        return e.GetHResult();
    }
}
