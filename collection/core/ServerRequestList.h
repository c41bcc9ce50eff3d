// The collection service's table of client requests: every link, single read and write that a
// connected data server sends becomes one entry. The service thread hands a new entry to the
// request handler that serves its address; the handler puts start data, changes or an error
// into the entry; the client thread of the requesting client takes the results out and sends
// them.
//
// Threads: COM threads add and change requests, the service thread runs the handlers, one
// thread per client sends. One lock guards the list and every entry's fields. Messages to other
// threads are posted, never sent, and the lock is never held while waiting for another thread
// (a removal of an entry in use waits with the lock released). A handler's stop operation is
// called with the lock held, so it must not wait for a thread that needs the list.
//
// Messages: WM_NEW_REQUEST (WM_USER+5, id in wParam) to the service thread (the thread that
// processes the event list, GetProcessEventsThread); WM_NEW_DATA (WM_USER+6, id) and
// WM_UPDATE_HOTLINKS (WM_USER+7, id) to the owner's thread.
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "foundation/BasicError.h"
#include "foundation/SingleObject.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr UINT WM_NEW_REQUEST = WM_USER + 5;     // to the service thread: handle the request
constexpr UINT WM_NEW_DATA = WM_USER + 6;        // to the client thread: send the request's result
constexpr UINT WM_UPDATE_HOTLINKS = WM_USER + 7; // to the client thread: send pending results

// Request modes.
enum tagRequestMode : int {
    REQ_MODE_NONE = 1,
    REQ_MODE_CYCLIC = 2,
    REQ_MODE_ON_DEMAND = 3,
    REQ_MODE_READ = 4,
    REQ_MODE_WRITE = 5,
};

// Request states.
enum tagRequestState : int {
    REQ_STATE_NEW = 1,
    REQ_STATE_DATA_READY = 2, // start data built, to be sent
    REQ_STATE_LINKED = 3,     // start data sent, changes collected
    REQ_STATE_SUSPENDED = 4,
    REQ_STATE_STOPPED = 5, // final
    REQ_STATE_UPDATE = 6,  // the handler is to build the start data again
    REQ_STATE_WRITTEN = 7,
    REQ_STATE_ERROR = 8,
};

// Result status numbers (the first VARIANT a client receives, VT_I4).
enum tagResultStatus : LONG {
    RES_START_DATA = 0,
    RES_ERROR = 1,
    RES_SUSPENDED = 2,
    RES_WRITTEN = 3,
    RES_NO_CHANGES = 4,
};

// What the request table needs of the client object that made a request (CNetObj derives from
// it): the thread its messages go to and its name for the main window.
class CRequestOwner
{
  public:
    virtual ~CRequestOwner() = default;
    // The thread that receives WM_NEW_DATA and WM_UPDATE_HOTLINKS (0: none).
    virtual DWORD GetOwnerThreadId() const = 0;
    // The client's name.
    virtual std::string GetOwnerName() const = 0;
};

// The position of one changed element; the handler defines the meaning (for example range,
// row and column of its start-data table).
struct tagChangePosition {
    LONG p1 = 0;
    LONG p2 = 0;
    LONG p3 = 0;
    bool operator==(const tagChangePosition& o) const { return p1 == o.p1 && p2 == o.p2 && p3 == o.p3; }
};

struct tagChangePositionHash {
    std::size_t operator()(const tagChangePosition& p) const noexcept
    {
        std::uint64_t h = static_cast<std::uint32_t>(p.p1);
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(p.p2);
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(p.p3);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// One request. Every field is guarded by the list lock, except the start-data table while the
// entry is in use (CUseServerRequest): then its user fills it.
struct tagServerRequestEntry {
    CRequestOwner* pOwner = nullptr;
    CProcessRequests* pHandler = nullptr;
    DWORD dwRequestID = 0;
    std::string sAddress; // upper case
    int nMode = REQ_MODE_NONE;
    int nState = REQ_STATE_NEW;
    // The start-data table: the rows of the complete answer, as the handler builds them.
    std::vector<_variant_t> StartData;
    std::atomic<LONG> lUseCount{0};
    LONG lAllLocks = 0; // the part of lUseCount that LockAllRequests holds
    // The change list: positions and values of equal length, one entry per position.
    std::vector<tagChangePosition> ChangePositions;
    std::vector<_variant_t> ChangeValues;
    std::unordered_map<tagChangePosition, std::size_t, tagChangePositionHash> ChangeIndex;
    _variant_t vValue; // the value to write (mode 5)
    CAppError oError;
    DATE tLastResult = 0.0;
    DATE tLastUpdate = 0.0;
    bool bSendNow = true;
    int nCycle = 1;

    tagServerRequestEntry();
    void ClearChanges();
    bool HasChanges() const { return !ChangePositions.empty(); }
};

// What GetRequestInfo reads of an entry.
struct tagRequestInfo {
    std::string sAddress;
    int nMode = REQ_MODE_NONE;
    int nState = REQ_STATE_ERROR;
    CProcessRequests* pHandler = nullptr;
    CRequestOwner* pOwner = nullptr;
};

// The texts of one entry for the main window.
struct tagRequestText {
    std::string sHeader; // the column header (IDS_REQUEST_HEADER)
    std::string sLine;   // the one-line summary in the header's columns
    std::string sDetail; // seven lines "name: value"
};

class CServerRequestList : public CSingleObject<CServerRequestList>
{
  public:
    // The poll interval of a removal waiting for an entry in use.
    static constexpr DWORD REMOVE_WAIT_MS = 200;

    CServerRequestList();
    ~CServerRequestList() override;

    // Removes an entry with the same id first, then appends a new one (address in upper case,
    // state 1, a copy of the value when given) and posts WM_NEW_REQUEST to the service thread.
    // A value that cannot be copied throws a COM error and adds nothing.
    void AddRequest(CRequestOwner* pOwner, DWORD dwRequestID, const std::string& sAddress, int nMode,
                    const VARIANT* pValue = nullptr);

    // Address, mode, state and handler; an unknown id gives an empty address, mode 1, state 8
    // and no handler.
    tagRequestInfo GetRequestInfo(DWORD dwRequestID);
    void GetRequestInfo(DWORD dwRequestID, std::string& sAddress, int& nMode, int& nState, CProcessRequests*& pHandler);
    // The state, or 8 for an unknown id.
    int GetRequestState(DWORD dwRequestID);
    // A copy of the value to write (VT_EMPTY for an unknown id).
    void GetRequestValue(DWORD dwRequestID, VARIANT* pValue);
    void SetRequestHandler(DWORD dwRequestID, CProcessRequests* pHandler);
    // Values of 0 and below become 1.
    void SetRequestCycle(DWORD dwRequestID, int nSeconds);
    // Sets the state with its side effects (see the source); nothing for a stopped entry, the
    // same state or an unknown id.
    void SetRequestState(DWORD dwRequestID, int nState);
    // Copies the error, empties both tables and sets state 8.
    void SetRequestError(DWORD dwRequestID, const CBasicError& error);
    // Every entry served by the handler gets state 6 (bResume) or 4.
    void SetStateOfHandler(CProcessRequests* pHandler, bool bResume);
    void SetStateOfOwner(CProcessRequests* pHandler, bool bResume) { SetStateOfHandler(pHandler, bResume); }

    // Records a change of an entry in state 3, or in state 2 (start data built, not sent yet:
    // the change goes out after the start data). A position already in the list gets the new
    // value; otherwise position and value are appended.
    void PushResult(DWORD dwRequestID, LONG p1, LONG p2, LONG p3, const VARIANT& value);
    // The same for every change of a positions array (first index 0..2) and a values array
    // (first index 0), as a result hands them out.
    void PushResult(DWORD dwRequestID, const VARIANT& positions, const VARIANT& values);
    // Puts changes that could not be sent back into the entry; a COM error is reported as
    // application error 36 (function "CServerRequestList::PushUpdateArray").
    void PushUpdateArray(const VARIANT& values, const VARIANT& positions, DWORD dwRequestID);

    // Takes the result of a request: status and values (see the source for the table). Null
    // output pointers give application error 48 (reported).
    void GetResult(DWORD dwRequestID, VARIANT* pStatus, VARIANT* pValues);
    // The ids of the owner's requests to send now, in list order (called by the client thread
    // about once a second).
    void GetHotLinks(CRequestOwner* pOwner, std::vector<DWORD>& ids);
    // The client asks for the current result: sends it on the owner's next hot-link run.
    void RequestUpdate(DWORD dwRequestID);

    // Stops (handler's StopLink), waits until the entry is not in use, removes it.
    void RemoveRequest(DWORD dwRequestID);
    // Removes every stopped entry not in use.
    void RemoveStoppedRequests();
    // Stops and removes every entry of the owner (waiting for entries in use).
    void RemoveRequestsOfOwner(CRequestOwner* pOwner);
    // Removes every entry without calling handlers.
    void EraseAllRequests();

    // Use counts of all entries (the main window holds them while it draws).
    void LockAllRequests();
    void UnlockAllRequests();
    // Use count of one entry; LockRequest gives the entry (null for an unknown id).
    tagServerRequestEntry* LockRequest(DWORD dwRequestID);
    void UnlockRequest(DWORD dwRequestID);

    // The ids in list order.
    std::vector<DWORD> GetRequestIDs();
    std::size_t GetCount();
    // The main window's texts of an entry; false for an unknown id.
    bool FormatRequest(DWORD dwRequestID, tagRequestText& text);
    // Every entry's texts {line, detail} in list order, taken while all entries are held (none
    // goes away meanwhile) and released before the caller shows them; an error ends the listing
    // with the lines so far.
    std::vector<std::pair<std::string, std::string>> CopyRequestLines();
    static void FormatRequest(const tagServerRequestEntry& entry, tagRequestText& text);
    // The printf format of the summary row for a header: " %-<width-1>s|" for each column ended
    // by '|', then " %s" ("Mode|State|Error|Address" gives " %-3s| %-4s| %-4s| %s").
    static std::string BuildRowFormat(const std::string& sHeader);

    // Called (without the list lock) after the list changed, to repaint the main window's list.
    using PFN_REPAINT = void (*)();
    static PFN_REPAINT SetRepaintHook(PFN_REPAINT pfn) noexcept;

  private:
    friend class CUseServerRequest;
    using EntryPtr = std::unique_ptr<tagServerRequestEntry>;
    using EntryList = std::list<EntryPtr>;

    tagServerRequestEntry* Find(DWORD dwRequestID);
    // Removes the entry (list lock held).
    void Erase(DWORD dwRequestID);
    // Waits with the list lock released until the entry is gone or not in use (lock held on
    // entry and on return; returns the entry looked up again, or null).
    tagServerRequestEntry* WaitUntilUnused(DWORD dwRequestID);
    void PrivatGetResult(VARIANT* pStatus, VARIANT* pValues, bool bTake, tagServerRequestEntry& entry);
    // Whether PrivatGetResult would give values (without building them).
    static bool WouldGiveValues(const tagServerRequestEntry& entry);
    void PrivateSetState(tagServerRequestEntry& entry, int nState);
    void PrivatePush(tagServerRequestEntry& entry, const tagChangePosition& pos, const VARIANT& value);
    void Unused(tagServerRequestEntry& entry);
    static void Repaint();
    static void PostToService(DWORD dwRequestID);
    static void PostToOwner(const tagServerRequestEntry& entry, UINT nMsg);

    CRITICAL_SECTION m_csList;
    EntryList m_List;
    std::unordered_map<DWORD, EntryList::iterator> m_Index;
    // Wakes removals that wait for an entry in use.
    std::mutex m_WaitLock;
    std::condition_variable m_WaitCond;
};

// The way a handler fills an entry's start data outside the list lock: the constructor raises
// the entry's use count (the entry is then neither sent nor removed) and takes the entry's
// start-data table over into a table of its own, which the handler fills without the lock; the
// destructor empties the change list, puts the table back into the entry, sets state 2 when it
// is not empty, and lowers the use count. A table built while the entry went to state 4, 5, 7
// or 8 (suspended, stopped, written, failed) is dropped. So other threads never touch the
// table while the handler fills it.
class CUseServerRequest
{
  public:
    explicit CUseServerRequest(DWORD dwRequestID);
    ~CUseServerRequest();
    CUseServerRequest(const CUseServerRequest&) = delete;
    CUseServerRequest& operator=(const CUseServerRequest&) = delete;

    // The entry (null when the id is not in the table); its fields other than the start-data
    // table are read under the list lock only (through the list's functions).
    tagServerRequestEntry* GetEntry() const { return m_pEntry; }
    // The start-data table to fill, or null when the id is not in the table.
    std::vector<_variant_t>* GetStartData() { return m_pEntry ? &m_StartData : nullptr; }
    DWORD GetRequestID() const { return m_dwRequestID; }

  private:
    DWORD m_dwRequestID;
    tagServerRequestEntry* m_pEntry;
    std::vector<_variant_t> m_StartData;
};
