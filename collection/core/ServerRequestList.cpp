/*
 * Keeps the requests that clients have placed with the collection service, from their entry
 * through start data and changes to their removal. A list owns the entries and an index leads from
 * a request's id to its place in the list; both are guarded by one critical section, which the
 * methods enter again when they call each other. State changes run through one function that
 * empties tables and posts thread messages to the service or to the client. Handlers put results
 * in, clients fetch them as VARIANT arrays. A use count keeps the removing methods waiting while
 * an entry is being worked on.
 */
#include "collection/core/ServerRequestList.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/EventList.h"
#include "collection/core/ProgramHelpers.h"
#include "foundation/CriticalSection.h"
#include "foundation/SafeArrayUtil.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/oleaut/OleDateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{

// tLastResult of a link on demand after a result was taken (27 March 2101): its cycle never
// comes round, it sends only on update requests.
constexpr DATE DATE_NEVER = 73501.0;
// tLastResult after an update request (31 December 1899).
constexpr DATE DATE_LONG_AGO = 1.0;

// Null means that nothing is to be repainted.
std::atomic<CServerRequestList::PFN_REPAINT> g_pfnRepaint{nullptr};

DATE Now()
{
    return COleDateTime::GetCurrentTime();
}

void ThrowIfFailed(HRESULT hr)
{
    // Turns a failed COM result into a _com_error exception, so that the calls below need no
    // result checks of their own.
    if (FAILED(hr)) _com_issue_error(hr);
}

// A SAFEARRAY released unless handed over.
class ArrayHolder
{
  public:
    explicit ArrayHolder(SAFEARRAY* psa) : m_psa(psa)
    {
        // SafeArrayCreate returns null when it fails, so the result can be passed in directly and
        // a holder that exists has an array.
        if (m_psa == nullptr) _com_issue_error(E_OUTOFMEMORY);
    }
    ~ArrayHolder()
    {
        if (m_psa != nullptr) ::SafeArrayDestroy(m_psa);
    }
    // Two holders of one array would destroy it twice.
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    SAFEARRAY* Get() const { return m_psa; }
    // Gives the array to a VARIANT (VT_ARRAY | VT_VARIANT).
    void HandTo(VARIANT* pv)
    {
        // The VARIANT is overwritten without being cleared, so it must be empty before. Setting
        // m_psa to null afterwards passes the ownership on: the destructor then leaves the array
        // alone.
        pv->vt = VT_ARRAY | VT_VARIANT;
        pv->parray = m_psa;
        m_psa = nullptr;
    }

  private:
    SAFEARRAY* m_psa;
};

// The two-dimensional VARIANT array of v (one reference level allowed); E_INVALIDARG otherwise.
SAFEARRAY* TwoDimArray(const VARIANT& vIn)
{
    const VARIANT* pv = &vIn;
    // Only one level is followed, as when a script passes a variable by reference.
    if (pv->vt == (VT_BYREF | VT_VARIANT) && pv->pvarVal != nullptr) pv = pv->pvarVal;
    SAFEARRAY* psa = nullptr;
    if ((pv->vt & VT_ARRAY) != 0) psa = (pv->vt & VT_BYREF) ? (pv->pparray ? *pv->pparray : nullptr) : pv->parray;
    if (psa == nullptr || ::SafeArrayGetDim(psa) != 2) _com_issue_error(E_INVALIDARG);
    // The array still belongs to the caller's VARIANT and must not be destroyed through this
    // pointer.
    return psa;
}

std::string Token(const char* pszKey, int n)
{
    std::string strText, strField;
    CStdText::GetText("Text", pszKey, strText);
    GetToken(strText, strField, n, ",");
    return strField;
}

// Fills up with blanks but does not cut: a longer text keeps its full length and pushes the
// following columns to the right.
std::string PadRight(const std::string& s, std::size_t nWidth)
{
    std::string out(s);
    if (out.size() < nWidth) out.append(nWidth - out.size(), ' ');
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

tagServerRequestEntry::tagServerRequestEntry() : oError(0, nullptr, "tagServerRequestEntry::tagServerRequestEntry") {}

// The three tables belong together: ChangeIndex holds row numbers of the other two, so emptying
// one alone would leave it pointing at rows that are gone.
void tagServerRequestEntry::ClearChanges()
{
    ChangePositions.clear();
    ChangeValues.clear();
    ChangeIndex.clear();
}

// ---------------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------------

CServerRequestList::CServerRequestList() : CSingleObject<CServerRequestList>("CServerRequestList")
{
    ::InitializeCriticalSection(&m_csList);
}

CServerRequestList::~CServerRequestList()
{
    {
        UseCricticalSection lock(&m_csList);
        // The index holds iterators into the list, so it goes first. The inner block ends before
        // the critical section is deleted, because the lock must be left by then.
        m_Index.clear();
        m_List.clear();
    }
    ::DeleteCriticalSection(&m_csList);
}

CServerRequestList::PFN_REPAINT CServerRequestList::SetRepaintHook(PFN_REPAINT pfn) noexcept
{
    // The former hook is returned, so a caller can put it back later.
    return g_pfnRepaint.exchange(pfn);
}

void CServerRequestList::Repaint()
{
    // The pointer is read once, so a hook reset by another thread between test and call does not
    // lead to a call through null. The methods here call this after leaving the list lock.
    if (PFN_REPAINT pfn = g_pfnRepaint.load()) pfn();
}

// The message carries just the id, so the receiver has to look the entry up and must expect that
// it is gone. Without a service thread nothing is sent.
void CServerRequestList::PostToService(DWORD dwRequestID)
{
    if (const DWORD dwThread = GetProcessEventsThread())
        ::PostThreadMessage(dwThread, WM_NEW_REQUEST, static_cast<WPARAM>(dwRequestID), 0);
}

void CServerRequestList::PostToOwner(const tagServerRequestEntry& entry, UINT nMsg)
{
    if (entry.pOwner == nullptr) return;
    // Called with the list lock held; posting does not wait for the receiver, so the client's
    // thread may itself be waiting for that lock.
    if (const DWORD dwThread = entry.pOwner->GetOwnerThreadId())
        ::PostThreadMessage(dwThread, nMsg, static_cast<WPARAM>(entry.dwRequestID), 0);
}

// The caller must hold the list lock. The pointer may be kept beyond it only with the use count
// raised, and even then EraseAllRequests ends it.
tagServerRequestEntry* CServerRequestList::Find(DWORD dwRequestID)
{
    const auto it = m_Index.find(dwRequestID);
    return it == m_Index.end() ? nullptr : it->second->get();
}

void CServerRequestList::Erase(DWORD dwRequestID)
{
    const auto it = m_Index.find(dwRequestID);
    if (it == m_Index.end()) return;
    // The list element goes first, since its iterator is stored in the index element. The use
    // count is not looked at; callers that care wait beforehand.
    m_List.erase(it->second);
    m_Index.erase(it);
}

void CServerRequestList::Unused(tagServerRequestEntry& entry)
{
    // Never below 0, also after an unbalanced release.
    LONG lCount = entry.lUseCount.load();
    // A failed exchange loads the current count into lCount and the test is repeated, so a count
    // changed by another thread is not overwritten.
    while (lCount > 0 && !entry.lUseCount.compare_exchange_weak(lCount, lCount - 1)) {
    }
    // lCount is the value before the decrement: going from 2 to 1 wakes nobody, going from 1 to 0
    // wakes the waiting threads.
    if (lCount <= 1) {
        std::lock_guard<std::mutex> guard(m_WaitLock);
        m_WaitCond.notify_all();
    }
}

// Must be called with the list lock held exactly once, since it is left once for the wait; held
// twice, it would stay closed to the thread that has to release the entry. A thread that counts as
// a user of the entry itself would wait here without end.
tagServerRequestEntry* CServerRequestList::WaitUntilUnused(DWORD dwRequestID)
{
    for (;;) {
        // Looked up anew in each round, because other threads can erase or replace the entry while
        // the lock is open.
        tagServerRequestEntry* pEntry = Find(dwRequestID);
        if (pEntry == nullptr || pEntry->lUseCount.load() <= 0) return pEntry;
        // Wait with the list lock released; the wait lock is taken first, so a release of the
        // entry between leaving the list lock and waiting is not missed.
        std::unique_lock<std::mutex> wait(m_WaitLock);
        ::LeaveCriticalSection(&m_csList);
        // The time limit ends one sleep, not the whole wait. It is needed because erasing an entry
        // notifies nobody; the next round then finds it missing.
        m_WaitCond.wait_for(wait, std::chrono::milliseconds(REMOVE_WAIT_MS));
        // Given up before the list lock is taken again: Unused takes the wait lock while holding
        // the list lock, and the opposite order here could block both threads.
        wait.unlock();
        ::EnterCriticalSection(&m_csList);
    }
}

void CServerRequestList::AddRequest(CRequestOwner* pOwner, DWORD dwRequestID, const std::string& sAddress, int nMode,
                                    const VARIANT* pValue)
{
    // An older request with the same id is ended properly first, with its link stopped and its
    // users waited for. This happens outside the list lock because the wait has to be able to open
    // it.
    RemoveRequest(dwRequestID);

    auto pEntry = std::make_unique<tagServerRequestEntry>();
    pEntry->pOwner = pOwner;
    pEntry->dwRequestID = dwRequestID;
    pEntry->sAddress = dcs::base::Upper(sAddress);
    pEntry->nMode = nMode;
    pEntry->nState = REQ_STATE_NEW;
    if (pValue != nullptr) pEntry->vValue = _variant_t(*pValue); // a COM error adds nothing
    const DATE tNow = Now();
    // For the other modes the count starts now, so the first cyclic look comes one full cycle
    // after the request was added.
    pEntry->tLastResult = nMode == REQ_MODE_ON_DEMAND ? 0.0 : tNow;
    pEntry->tLastUpdate = tNow;
    {
        UseCricticalSection lock(&m_csList);
        // Another thread may have added the same id meanwhile: the newer entry wins.
        Erase(dwRequestID);
        m_List.push_back(std::move(pEntry));
        // The index relies on list iterators staying valid while other entries are added or
        // erased.
        m_Index[dwRequestID] = std::prev(m_List.end());
    }
    Repaint();
    // Posted after the entry is in the list and the lock is left, so the service thread can find
    // it as soon as the message arrives.
    PostToService(dwRequestID);
}

// Returns a copy made under the lock, so the fields fit together. An unknown id gives the default
// values. The handler and owner pointers are not protected once the lock is left.
tagRequestInfo CServerRequestList::GetRequestInfo(DWORD dwRequestID)
{
    tagRequestInfo info;
    UseCricticalSection lock(&m_csList);
    if (const tagServerRequestEntry* pEntry = Find(dwRequestID)) {
        info.sAddress = pEntry->sAddress;
        info.nMode = pEntry->nMode;
        info.nState = pEntry->nState;
        info.pHandler = pEntry->pHandler;
        info.pOwner = pEntry->pOwner;
    }
    return info;
}

void CServerRequestList::GetRequestInfo(DWORD dwRequestID, std::string& sAddress, int& nMode, int& nState,
                                        CProcessRequests*& pHandler)
{
    const tagRequestInfo info = GetRequestInfo(dwRequestID);
    sAddress = info.sAddress;
    nMode = info.nMode;
    nState = info.nState;
    pHandler = info.pHandler;
}

int CServerRequestList::GetRequestState(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_csList);
    const tagServerRequestEntry* pEntry = Find(dwRequestID);
    // An unknown id is reported like a failed request; the caller cannot tell the two apart by the
    // state.
    return pEntry ? pEntry->nState : REQ_STATE_ERROR;
}

void CServerRequestList::GetRequestValue(DWORD dwRequestID, VARIANT* pValue)
{
    if (pValue == nullptr) return;
    UseCricticalSection lock(&m_csList);
    // VariantCopy clears the target first, so pValue has to be an initialised VARIANT. An unknown
    // id leaves it as it was.
    if (const tagServerRequestEntry* pEntry = Find(dwRequestID)) ThrowIfFailed(::VariantCopy(pValue, &pEntry->vValue));
}

void CServerRequestList::SetRequestHandler(DWORD dwRequestID, CProcessRequests* pHandler)
{
    UseCricticalSection lock(&m_csList);
    if (tagServerRequestEntry* pEntry = Find(dwRequestID)) pEntry->pHandler = pHandler;
}

void CServerRequestList::SetRequestCycle(DWORD dwRequestID, int nSeconds)
{
    UseCricticalSection lock(&m_csList);
    // With 0 a cyclic request would be due at each call of GetHotLinks, so 1 second is the least.
    if (tagServerRequestEntry* pEntry = Find(dwRequestID)) pEntry->nCycle = nSeconds > 0 ? nSeconds : 1;
}

void CServerRequestList::SetRequestState(DWORD dwRequestID, int nState)
{
    UseCricticalSection lock(&m_csList);
    if (tagServerRequestEntry* pEntry = Find(dwRequestID)) PrivateSetState(*pEntry, nState);
}

// The state change and its side effects:
//   1: both tables emptied            5: service thread told
//   2: client told                    6: both tables emptied, service thread told
//   3: start-data table emptied       7: value to write cleared, client told
//   4: handler's StopLink, both       8: both tables emptied, client told
//      tables emptied, client told
// Leaving state 4 tells the service thread (once, also when the new state tells it itself).
// A stopped entry (5) keeps its state.
void CServerRequestList::PrivateSetState(tagServerRequestEntry& entry, int nState)
{
    // Setting the same state again has no side effects, so no second message goes out. For start
    // data that was not fetched, GetHotLinks repeats the message.
    if (entry.nState == REQ_STATE_STOPPED || entry.nState == nState) return;
    const int nOldState = entry.nState;
    // Set before the side effects, so a handler that asks for the same state again from within
    // StopLink returns at once.
    entry.nState = nState;
    bool bTellService = false;
    switch (nState) {
    case REQ_STATE_NEW:
        entry.StartData.clear();
        entry.ClearChanges();
        break;
    case REQ_STATE_DATA_READY:
        PostToOwner(entry, WM_NEW_DATA);
        break;
    case REQ_STATE_LINKED:
        // The changes stay: those pushed while the start data was waiting are delivered now that
        // the link has begun.
        entry.StartData.clear();
        break;
    case REQ_STATE_SUSPENDED:
        if (entry.pHandler != nullptr) {
            try {
                // Runs with the list lock held. An exception goes to the error list and the
                // suspension is completed all the same, so the client still gets its message.
                entry.pHandler->StopLink(entry.dwRequestID);
            } catch (...) {
                CBasicError::FromCurrentException("CServerRequestList::SetRequestState", entry.sAddress.c_str())
                    .AddToList();
            }
        }
        entry.StartData.clear();
        entry.ClearChanges();
        PostToOwner(entry, WM_NEW_DATA);
        break;
    case REQ_STATE_STOPPED:
        bTellService = true;
        break;
    case REQ_STATE_UPDATE:
        entry.StartData.clear();
        entry.ClearChanges();
        bTellService = true;
        break;
    case REQ_STATE_WRITTEN:
        entry.vValue.Clear();
        PostToOwner(entry, WM_NEW_DATA);
        break;
    case REQ_STATE_ERROR:
        entry.StartData.clear();
        entry.ClearChanges();
        PostToOwner(entry, WM_NEW_DATA);
        break;
    default:
        break;
    }
    if (nOldState == REQ_STATE_SUSPENDED) bTellService = true;
    if (bTellService) PostToService(entry.dwRequestID);
}

void CServerRequestList::SetRequestError(DWORD dwRequestID, const CBasicError& error)
{
    UseCricticalSection lock(&m_csList);
    tagServerRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr) return;
    // Stored before the state changes, so that the client finds the error when the message reaches
    // it.
    pEntry->oError = CAppError(error);
    // Emptied here as well, because PrivateSetState returns early for an entry that is stopped or
    // already in the error state.
    pEntry->StartData.clear();
    pEntry->ClearChanges();
    PrivateSetState(*pEntry, REQ_STATE_ERROR);
}

void CServerRequestList::SetStateOfHandler(CProcessRequests* pHandler, bool bResume)
{
    UseCricticalSection lock(&m_csList);
    // Resuming sends each of the handler's entries to the update state, also those that were not
    // suspended, which drops their tables. Stopped entries remain stopped.
    for (const EntryPtr& pEntry : m_List)
        if (pEntry->pHandler == pHandler) PrivateSetState(*pEntry, bResume ? REQ_STATE_UPDATE : REQ_STATE_SUSPENDED);
}

// Keeps one row per position. Pushing 5 and then 7 to position (1,2,0) leaves a single change with
// the value 7 at its first place in the order, so the tables grow with the number of positions and
// not of pushes.
void CServerRequestList::PrivatePush(tagServerRequestEntry& entry, const tagChangePosition& pos, const VARIANT& value)
{
    const auto it = entry.ChangeIndex.find(pos);
    if (it != entry.ChangeIndex.end()) {
        entry.ChangeValues[it->second] = _variant_t(value);
        return;
    }
    // Copied before any table is touched, so a copy that fails leaves the tables as they were.
    _variant_t vCopy(value);
    entry.ChangePositions.push_back(pos);
    try {
        entry.ChangeValues.push_back(std::move(vCopy));
        entry.ChangeIndex.emplace(pos, entry.ChangePositions.size() - 1);
    } catch (...) {
        // When the value could not be stored, positions has one row more than values; cutting it
        // back keeps the rows of both tables paired.
        entry.ChangePositions.resize(entry.ChangeValues.size());
        throw;
    }
}

void CServerRequestList::PushResult(DWORD dwRequestID, LONG p1, LONG p2, LONG p3, const VARIANT& value)
{
    UseCricticalSection lock(&m_csList);
    tagServerRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr) return;
    // Changes are kept once the start data is built: in state 2 they go out after it.
    if (pEntry->nState != REQ_STATE_LINKED && pEntry->nState != REQ_STATE_DATA_READY) return;
    PrivatePush(*pEntry, tagChangePosition{p1, p2, p3}, value);
}

void CServerRequestList::PushResult(DWORD dwRequestID, const VARIANT& positions, const VARIANT& values)
{
    // The order of the two arrays is swapped in this call: the other method takes the values
    // first.
    PushUpdateArray(values, positions, dwRequestID);
}

void CServerRequestList::PushUpdateArray(const VARIANT& values, const VARIANT& positions, DWORD dwRequestID)
{
    try {
        SAFEARRAY* psaPos = TwoDimArray(positions);
        SAFEARRAY* psaVal = TwoDimArray(values);
        // The second dimension counts the changes. Column i of the positions holds p1, p2 and p3
        // in rows 0 to 2, and column i of the values holds the value in row 0.
        const LONG lLast = GetSafeArrayUBound(psaPos, 2);
        // Held over the whole loop, so a client does not fetch half of a batch. PushResult enters
        // the same lock again, which a critical section allows its own thread.
        UseCricticalSection lock(&m_csList);
        for (LONG i = 0; i <= lLast; ++i) {
            LONG p[3] = {0, 0, 0};
            for (LONG k = 0; k < 3; ++k) {
                const LONG rgIndices[2] = {k, i};
                _variant_t v;
                ThrowIfFailed(GetSafeArrayElementAsVariant(psaPos, rgIndices, &v));
                // Accepts any type that converts to a 32-bit integer, such as a short or a double;
                // anything else ends in the catch below.
                ThrowIfFailed(::VariantChangeType(&v, &v, 0, VT_I4));
                p[k] = v.lVal;
            }
            const LONG rgValue[2] = {0, i};
            _variant_t vValue;
            ThrowIfFailed(GetSafeArrayElementAsVariant(psaVal, rgValue, &vValue));
            PushResult(dwRequestID, p[0], p[1], p[2], vValue);
        }
    } catch (const _com_error& e) {
        // The failure is shown and listed but not passed on to the caller. Columns pushed before
        // the failing one stay in the tables.
        CAppError error(36, e.ErrorMessage(), "CServerRequestList::PushUpdateArray");
        error.Show(true);
        error.AddToList();
    }
}

// Asks the same questions in the same order as PrivatGetResult, without building arrays or taking
// changes. A change to the cases there has to be repeated here, or cyclic clients are told of
// results that do not come, or miss some.
bool CServerRequestList::WouldGiveValues(const tagServerRequestEntry& entry)
{
    if (entry.oError.GetErrorInfo().lErrorNo != 0 || entry.nState == REQ_STATE_ERROR) return true;
    if (entry.nState == REQ_STATE_SUSPENDED || entry.nMode == REQ_MODE_WRITE) return false;
    if (entry.nState == REQ_STATE_DATA_READY) return !entry.StartData.empty();
    if (entry.nState == REQ_STATE_LINKED) return entry.HasChanges();
    return false;
}

// The result of an entry, in this order:
//   error number set or state 8      status 1, the error record as VARIANT
//   state 4                          status 2
//   mode 5                           status 3
//   state 2 with start data          status 0, the start-data table as one array of rows
//   state 3 with changes             positions (3 x n) and values (1 x n); taken when bTake
//   state 3                          status 4
//   otherwise                        both VT_EMPTY
void CServerRequestList::PrivatGetResult(VARIANT* pStatus, VARIANT* pValues, bool bTake, tagServerRequestEntry& entry)
{
    try {
        // The exception is caught at the end of this same method, so a null argument ends up in
        // the error list and not at the caller.
        if (pStatus == nullptr || pValues == nullptr)
            throw CAppError(48, nullptr, "CServerRequestList::PrivatGetResult");
        // VariantClear reads the old content, so both must be initialised VARIANTs. Being empty
        // from here on gives the result of the last case and is what HandTo requires.
        ThrowIfFailed(::VariantClear(pStatus));
        ThrowIfFailed(::VariantClear(pValues));
        auto SetStatus = [pStatus](LONG lStatus) {
            pStatus->vt = VT_I4;
            pStatus->lVal = lStatus;
        };
        // Tested first, so an error number that is set hides data which may still be present.
        if (entry.oError.GetErrorInfo().lErrorNo != 0 || entry.nState == REQ_STATE_ERROR) {
            SetStatus(RES_ERROR);
            ThrowIfFailed(entry.oError.AsVariant(pValues));
        } else if (entry.nState == REQ_STATE_SUSPENDED) {
            SetStatus(RES_SUSPENDED);
        } else if (entry.nMode == REQ_MODE_WRITE) {
            SetStatus(RES_WRITTEN);
        } else if (entry.nState == REQ_STATE_DATA_READY && !entry.StartData.empty()) {
            SAFEARRAYBOUND bound{static_cast<ULONG>(entry.StartData.size()), 0};
            ArrayHolder rows(::SafeArrayCreate(VT_VARIANT, 1, &bound));
            for (std::size_t i = 0; i < entry.StartData.size(); ++i) {
                const LONG lIndex = static_cast<LONG>(i);
                // SafeArrayPutElement stores a copy, so the start data stays in the entry and can
                // be fetched again until the state changes.
                ThrowIfFailed(::SafeArrayPutElement(rows.Get(), &lIndex, &entry.StartData[i]));
            }
            // Set after all rows are in place: a failure on the way leaves both results empty and
            // the holder destroys the array.
            SetStatus(RES_START_DATA);
            rows.HandTo(pValues);
        } else if (entry.nState == REQ_STATE_LINKED) {
            if (entry.HasChanges()) {
                const ULONG n = static_cast<ULONG>(entry.ChangePositions.size());
                // Two changes give a 3 x 2 array of positions and a 1 x 2 array of values, both
                // counted from 0, the layout that PushUpdateArray reads.
                const SAFEARRAYBOUND posBounds[2] = {{3, 0}, {n, 0}};
                const SAFEARRAYBOUND valBounds[2] = {{1, 0}, {n, 0}};
                ArrayHolder positions(::SafeArrayCreate(VT_VARIANT, 2, posBounds));
                ArrayHolder values(::SafeArrayCreate(VT_VARIANT, 2, valBounds));
                for (ULONG i = 0; i < n; ++i) {
                    const tagChangePosition& pos = entry.ChangePositions[i];
                    const LONG rgPos[3] = {pos.p1, pos.p2, pos.p3};
                    for (LONG k = 0; k < 3; ++k) {
                        const LONG rgIndices[2] = {k, static_cast<LONG>(i)};
                        _variant_t v(static_cast<int>(rgPos[k]));
                        ThrowIfFailed(::SafeArrayPutElement(positions.Get(), rgIndices, &v));
                    }
                    const LONG rgValue[2] = {0, static_cast<LONG>(i)};
                    ThrowIfFailed(::SafeArrayPutElement(values.Get(), rgValue, &entry.ChangeValues[i]));
                }
                // Handed over when both arrays are complete, so the client gets positions and
                // values together or neither.
                positions.HandTo(pStatus);
                values.HandTo(pValues);
                // Comes last: after a failure above, the changes are still there for the next
                // call.
                if (bTake) entry.ClearChanges();
            } else {
                SetStatus(RES_NO_CHANGES);
            }
        }
        // Not reached after an exception, so a failed fetch does not count as a result taken.
        entry.tLastResult = entry.nMode == REQ_MODE_ON_DEMAND ? DATE_NEVER : Now();
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        CAppError error(CBasicError::FromCurrentException("CServerRequestList::PrivatGetResult"));
        error.GetErrorInfo().strExtMsg = entry.sAddress;
        error.AddToList();
    }
}

void CServerRequestList::GetResult(DWORD dwRequestID, VARIANT* pStatus, VARIANT* pValues)
{
    UseCricticalSection lock(&m_csList);
    // An unknown id leaves both VARIANTs untouched, unlike the case without a result, which
    // empties them.
    if (tagServerRequestEntry* pEntry = Find(dwRequestID)) PrivatGetResult(pStatus, pValues, true, *pEntry);
}

// Appends the ids that are due to ids without emptying it first. For waiting start data it repeats
// the message to the client instead of giving the id.
void CServerRequestList::GetHotLinks(CRequestOwner* pOwner, std::vector<DWORD>& ids)
{
    UseCricticalSection lock(&m_csList);
    const COleDateTime tNow = COleDateTime::GetCurrentTime();
    for (const EntryPtr& p : m_List) {
        tagServerRequestEntry& entry = *p;
        // An entry in use is passed over, not waited for; its turn comes with a later call.
        if (entry.lUseCount.load() > 0 || entry.pOwner != pOwner || entry.nMode == REQ_MODE_NONE ||
            entry.nState == REQ_STATE_STOPPED)
            continue;
        if (entry.nState == REQ_STATE_DATA_READY) {
            CoreTrace("Startdaten senden wiederholen, %s\r\n", entry.sAddress.c_str());
            PostToOwner(entry, WM_NEW_DATA);
        } else if (entry.bSendNow) {
            // The mark is used up here, so one update request gives one id. It works in each mode
            // except REQ_MODE_NONE and does not look whether there are values.
            entry.bSendNow = false;
            ids.push_back(entry.dwRequestID);
        } else if (entry.nMode == REQ_MODE_CYCLIC && entry.nState != REQ_STATE_SUSPENDED) {
            // The absolute value keeps a clock that was set back from holding up the cycle until
            // the old time is reached again.
            const double dAge = std::fabs(COleDateTimeSpan(tNow - COleDateTime(entry.tLastResult)).GetTotalSeconds());
            // With a cycle of 10 the entry is passed over at an age of 9 seconds and looked at
            // from 10 seconds on.
            if (static_cast<double>(entry.nCycle) <= dAge) {
                // A look at the result without taking it.
                if (WouldGiveValues(entry)) ids.push_back(entry.dwRequestID);
                // Moved on even when there was nothing to send, so the next look comes a full
                // cycle later.
                entry.tLastResult = tNow;
            }
        }
    }
}

void CServerRequestList::RequestUpdate(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_csList);
    tagServerRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr) return;
    pEntry->bSendNow = true;
    pEntry->tLastUpdate = Now();
    // Makes the cycle of a cyclic request due as well, since the age counted from 1899 exceeds any
    // usual cycle.
    pEntry->tLastResult = DATE_LONG_AGO;
    PostToOwner(*pEntry, WM_UPDATE_HOTLINKS);
}

// Stops the link first and then waits for the users, so that the handler is told to end before its
// entry goes. Do not call it while holding the list lock or a use of the same entry: the wait
// could not end.
void CServerRequestList::RemoveRequest(DWORD dwRequestID)
{
    {
        UseCricticalSection lock(&m_csList);
        tagServerRequestEntry* pEntry = Find(dwRequestID);
        if (pEntry == nullptr) return;
        if (CProcessRequests* pHandler = pEntry->pHandler) {
            try {
                pHandler->StopLink(dwRequestID);
            } catch (...) {
                CBasicError::FromCurrentException("CServerRequestList::RemoveRequest", pEntry->sAddress.c_str())
                    .AddToList();
            }
        }
        // The wait opens the list lock, so pEntry must not be used after it; the returned pointer
        // comes from a new lookup.
        if (WaitUntilUnused(dwRequestID) != nullptr) Erase(dwRequestID);
    }
    Repaint();
}

void CServerRequestList::RemoveStoppedRequests()
{
    {
        UseCricticalSection lock(&m_csList);
        for (auto it = m_List.begin(); it != m_List.end();) {
            const tagServerRequestEntry& entry = **it;
            // Stopped entries still in use stay in the list until a later call finds them free.
            if (entry.nState == REQ_STATE_STOPPED && entry.lUseCount.load() <= 0) {
                // The id is read from the entry, so the index has to be cleaned before the list
                // destroys it.
                m_Index.erase(entry.dwRequestID);
                it = m_List.erase(it);
            } else {
                ++it;
            }
        }
    }
    Repaint();
}

void CServerRequestList::RemoveRequestsOfOwner(CRequestOwner* pOwner)
{
    {
        UseCricticalSection lock(&m_csList);
        // The ids are collected first, because the wait below opens the lock and the list may
        // change, which would spoil an iterator kept over it.
        std::vector<DWORD> ids;
        for (const EntryPtr& p : m_List)
            if (p->pOwner == pOwner) ids.push_back(p->dwRequestID);
        for (const DWORD dwId : ids) {
            tagServerRequestEntry* pEntry = Find(dwId);
            // While an earlier id was waited for, this one may have been removed or given to
            // another owner, whose request must stay.
            if (pEntry == nullptr || pEntry->pOwner != pOwner) continue;
            if (CProcessRequests* pHandler = pEntry->pHandler) {
                try {
                    pHandler->StopLink(dwId);
                } catch (...) {
                    // The client is gone; its links end either way.
                }
            }
            pEntry = WaitUntilUnused(dwId);
            // Checked once more for the same reason, as this wait opened the lock too.
            if (pEntry != nullptr && pEntry->pOwner == pOwner) Erase(dwId);
        }
    }
    Repaint();
}

// Neither stops links nor waits for users, so pointers from LockRequest end here. The destructor
// of CUseServerRequest looks its entry up again and copes with that.
void CServerRequestList::EraseAllRequests()
{
    {
        UseCricticalSection lock(&m_csList);
        m_Index.clear();
        m_List.clear();
    }
    Repaint();
}

void CServerRequestList::LockAllRequests()
{
    UseCricticalSection lock(&m_csList);
    for (const EntryPtr& p : m_List) {
        ++p->lUseCount;
        // Counted apart from the uses of handlers, so UnlockAllRequests can tell which entries it
        // has to release.
        ++p->lAllLocks;
    }
}

void CServerRequestList::UnlockAllRequests()
{
    UseCricticalSection lock(&m_csList);
    // Only the entries that LockAllRequests counted: one added meanwhile may be in use by a
    // handler.
    for (const EntryPtr& p : m_List)
        if (p->lAllLocks > 0) {
            --p->lAllLocks;
            Unused(*p);
        }
}

// The entry stays in the list beyond the lock, as the removing methods wait for it. Each
// successful call needs one UnlockRequest with the same id; null means that nothing was locked.
tagServerRequestEntry* CServerRequestList::LockRequest(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_csList);
    tagServerRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry != nullptr) ++pEntry->lUseCount;
    return pEntry;
}

void CServerRequestList::UnlockRequest(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_csList);
    if (tagServerRequestEntry* pEntry = Find(dwRequestID)) Unused(*pEntry);
}

std::vector<DWORD> CServerRequestList::GetRequestIDs()
{
    std::vector<DWORD> ids;
    UseCricticalSection lock(&m_csList);
    ids.reserve(m_List.size());
    for (const EntryPtr& p : m_List)
        ids.push_back(p->dwRequestID);
    return ids;
}

std::vector<std::pair<std::string, std::string>> CServerRequestList::CopyRequestLines()
{
    std::vector<std::pair<std::string, std::string>> lines;
    // The entries are kept from being removed while the list lock is taken and left for each line,
    // so other threads can get in between two lines. Nothing may leave this method before the
    // matching unlock, which is why the catch below swallows everything.
    LockAllRequests();
    try {
        for (DWORD id : GetRequestIDs()) {
            tagRequestText text;
            if (FormatRequest(id, text)) lines.emplace_back(text.sLine, text.sDetail);
        }
    } catch (...) {
        // The lines so far are shown.
    }
    UnlockAllRequests();
    return lines;
}

std::size_t CServerRequestList::GetCount()
{
    UseCricticalSection lock(&m_csList);
    return m_List.size();
}

bool CServerRequestList::FormatRequest(DWORD dwRequestID, tagRequestText& text)
{
    UseCricticalSection lock(&m_csList);
    const tagServerRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr) return false;
    FormatRequest(*pEntry, text);
    return true;
}

// Turns the widths of the header's columns into a printf format: "Mode|State|Err|Address" gives "
// %-3s| %-4s| %-2s| %s". Text behind the last bar has no fixed width.
std::string CServerRequestList::BuildRowFormat(const std::string& sHeader)
{
    std::string strFormat;
    std::size_t nBegin = 0;
    for (std::size_t nBar = sHeader.find('|'); nBar != std::string::npos; nBar = sHeader.find('|', nBegin)) {
        const std::size_t nWidth = nBar - nBegin;
        // One place of the width goes to the leading blank, so the bars of the rows stand below
        // those of the header.
        strFormat += dcs::base::Format(" %%-%is|", static_cast<int>(nWidth > 0 ? nWidth - 1 : 0));
        nBegin = nBar + 1;
    }
    strFormat += " %s";
    return strFormat;
}

void CServerRequestList::FormatRequest(const tagServerRequestEntry& entry, tagRequestText& text)
{
    CStdText::GetText("Text", "IDS_REQUEST_HEADER", text.sHeader);

    // The summary in the header's columns (the row format BuildRowFormat gives, filled column by
    // column so that a header with more or fewer columns cannot misuse the arguments).
    // Item nMode (nState) of the short names counted from 0, item nMode + 1 (nState + 1) of the
    // long names counted from 1: both lists begin with a placeholder for number 0.
    const std::string rgValues[4] = {Token("IDS_REQUEST_MODE_SHORT_STR", entry.nMode + 1),
                                     Token("IDS_REQUEST_STATE_SHORT_STR", entry.nState + 1),
                                     std::to_string(entry.oError.GetErrorInfo().lErrorNo), entry.sAddress};
    text.sLine.clear();
    std::size_t nColumn = 0;
    std::size_t nBegin = 0;
    for (std::size_t nBar = text.sHeader.find('|'); nBar != std::string::npos;
         nBar = text.sHeader.find('|', nBegin), ++nColumn) {
        const std::size_t nWidth = nBar - nBegin;
        text.sLine.push_back(' ');
        // Columns beyond the fourth are left blank, since there are just four values.
        text.sLine.append(PadRight(nColumn < 4 ? rgValues[nColumn] : std::string(), nWidth > 0 ? nWidth - 1 : 0));
        text.sLine.push_back('|');
        nBegin = nBar + 1;
    }
    text.sLine.push_back(' ');
    // The value behind the last bar is not filled up. With three bars this is the address; with
    // four or more there is nothing left to add.
    if (nColumn < 4) text.sLine.append(rgValues[nColumn]);

    // The detail: seven lines "name: value".
    std::string strNames;
    CStdText::GetText("Text", "IDS_REQUEST_MODE_VAL_NAME", strNames);
    std::vector<std::string> names(7);
    std::size_t nLongest = 0;
    for (int i = 0; i < 7; ++i) {
        GetToken(strNames, names[static_cast<std::size_t>(i)], i + 1, ",");
        // The longest name sets the width for all seven, so the colons stand in one column.
        nLongest = std::max(nLongest, names[static_cast<std::size_t>(i)].size());
    }
    // The order must be that of the names in the text IDS_REQUEST_MODE_VAL_NAME, since name and
    // value are paired by position alone.
    const std::string rgDetail[7] = {
        std::to_string(static_cast<int>(entry.dwRequestID)),
        Token("IDS_REQUEST_MODE_LONG_STR", entry.nMode + 1),
        Token("IDS_REQUEST_STATE_LONG_STR", entry.nState + 1),
        entry.oError.GetErrorInfo().strErrorMsg,
        entry.pOwner ? entry.pOwner->GetOwnerName() : std::string(),
        entry.sAddress,
        GetTimeDateText(COleDateTime(entry.tLastResult)),
    };
    text.sDetail.clear();
    for (std::size_t i = 0; i < 7; ++i) {
        text.sDetail.append(PadRight(names[i], nLongest + 1));
        text.sDetail.append(": ");
        text.sDetail.append(rgDetail[i]);
        text.sDetail.append("\r\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Users of an entry
// ---------------------------------------------------------------------------------------------

CUseServerRequest::CUseServerRequest(DWORD dwRequestID) : m_dwRequestID(dwRequestID), m_pEntry(nullptr)
{
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    if (pList == nullptr) return;
    UseCricticalSection lock(&pList->m_csList);
    m_pEntry = pList->Find(dwRequestID);
    if (m_pEntry == nullptr) return;
    // From here until the destructor the removing methods wait for this object, and GetHotLinks
    // passes the entry over.
    ++m_pEntry->lUseCount;
    // The table moves into this object and leaves the entry's one empty, so a client that asks
    // meanwhile gets no start data.
    m_StartData.swap(m_pEntry->StartData);
}

CUseServerRequest::~CUseServerRequest()
{
    if (m_pEntry == nullptr) return;
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    if (pList == nullptr) return;
    try {
        UseCricticalSection lock(&pList->m_csList);
        // Looked up again: the entry is gone when the table was erased meanwhile.
        tagServerRequestEntry* pEntry = pList->Find(m_dwRequestID);
        // Only the addresses are compared, because m_pEntry may already be destroyed. A different
        // entry under the same id was not counted by this object and must not be released.
        if (pEntry != m_pEntry) return;
        // Changes collected so far are dropped in each state, before the table is given back.
        pEntry->ClearChanges();
        switch (pEntry->nState) {
        case REQ_STATE_NEW:
        case REQ_STATE_DATA_READY:
        case REQ_STATE_LINKED:
        case REQ_STATE_UPDATE:
            // In the other states the table is not given back and ends with this object: a
            // suspended, stopped, written or failed request has no use for start data.
            pEntry->StartData.swap(m_StartData);
            // Posts the message to the client unless the entry is already in this state;
            // GetHotLinks then repeats it. An empty table leaves the state alone.
            if (!pEntry->StartData.empty()) pList->PrivateSetState(*pEntry, REQ_STATE_DATA_READY);
            break;
        default:
            break;
        }
        // Released last, so a thread waiting to remove the entry finds it in its final state.
        pList->Unused(*pEntry);
    } catch (...) {
        // An exception must not leave a destructor, so it ends in the error list.
        CBasicError::FromCurrentException("CUseServerRequest::~CUseServerRequest").AddToList();
    }
}
