// The client request list: every value that a user program, an interface module or the clock
// synchronisation reads, watches or writes through the data server is one request here.
//
// A request names an item by its address "SERVER.MACHINE!ITEM" (no "." : the local computer);
// the list picks the connection of the server part, gives the request a 16-bit id (1..65535,
// never two alike at a time), keeps its mode, state, value and last error, and hands it to the
// connection's thread (message 1027). Results come back through PushResult; the list then sets
// the caller's event and tells the main window (message 1028). Addresses holding "SYSTEM!"
// never leave the process: the list answers them from the data server's own state.
//
// The list keeps arrival order and finds a request by its id through an index.
//
// One critical section guards the list, the entries and the last id; every method holds it for
// its whole run (it is re-entrant). The client's OnNewData and OnNewLinkStatus are called
// outside it; thread and window messages are posted, never sent.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/DataObj.h"
#include "foundation/SingleObject.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/Sync.h"

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class CNetObj;

// Request modes.
constexpr LONG REQ_MODE_WATCH = 2;     // the owner hears of real changes only
constexpr LONG REQ_MODE_WATCH_ALL = 3; // the owner hears of every update
constexpr LONG REQ_MODE_READ = 4;      // read once
constexpr LONG REQ_MODE_WRITE = 5;     // write the held value

// Request states.
constexpr LONG REQ_STATE_NEW = 1;
constexpr LONG REQ_STATE_VALUE = 2;
constexpr LONG REQ_STATE_UPDATED = 3;
constexpr LONG REQ_STATE_NO_VALUE = 4;
constexpr LONG REQ_STATE_STOPPED = 5;
constexpr LONG REQ_STATE_ERROR = 8;

// The owner of requests (the VBComItf object of a user program or module): hears of new data
// and of the link state of its requests.
class CRequestClient
{
  public:
    virtual ~CRequestClient() = default;
    virtual void OnNewData(DWORD dwRequestID) = 0;
    virtual void OnNewLinkStatus(DWORD dwRequestID, bool bConnected) = 0;
};

struct tagClientRequestEntry {
    CNetObj* pNetObj = nullptr;        // null for system requests and after the connection went
    CRequestClient* pClient = nullptr; // null once the request is stopped
    DWORD dwRequestID = 0;
    std::string strAddress; // a system request's whole address, else without the server part
    LONG lMode = 0;
    LONG lState = REQ_STATE_NEW;
    CDataObj value;
    HANDLE hEvent = nullptr; // the caller's; closed by the list when stopped or removed
    CAppError lastError{0, nullptr, "tagClientRequestEntry::tagClientRequestEntry1"};
    COleDateTime tLastChange; // null status until the first result or the stop

    tagClientRequestEntry() { tLastChange.SetStatus(COleDateTime::null); }

    // One row and the detail text of the diagnostic request list (texts of section "Text").
    void GetInfo(const std::string& strHeader, std::string& strRow, std::string& strDetail) const;
};

class CClientRequestList : public CSingleObject<CClientRequestList>
{
  public:
    static constexpr DWORD MAX_REQUESTS = 65535;

    CClientRequestList();
    ~CClientRequestList() override;

    // Adds a watch or read request (mode 2, 3 or 4) / a write request (mode 5); the new id.
    // Errors 8 and 10 (address), 24 (every id in use) go to the caller; nothing is added then.
    DWORD AddRequest(CRequestClient* pClient, HANDLE hEvent, const std::string& strAddress, LONG lMode);
    DWORD AddRequest(CRequestClient* pClient, HANDLE hEvent, const std::string& strAddress, const VARIANT& vValue);
    DWORD InnerAddRequest(CRequestClient* pClient, HANDLE hEvent, const std::string& strAddress, LONG lMode,
                          const VARIANT* pvValue);

    // For the connection thread: address, mode and state of a request; an unknown id gives an
    // empty address and mode 1 and leaves the state alone.
    void GetNewRequest(DWORD dwRequestID, std::string& strAddress, LONG& lMode, LONG& lState);
    // Reads a result (state 4: VT_I4 0; state 8: VT_ERROR of the last error; else the value,
    // error 17 when the held value has no such element). An unknown id leaves *pvValue empty.
    void GetArray(DWORD dwRequestID, LONG lIndex, VARIANT* pvValue, bool bTransposed, VARIANT* pvChanges);
    // Asks for a fresh value (message 1029); error 15 without a connected connection.
    void UpdateLink(DWORD dwRequestID);
    void StopLink(DWORD dwRequestID);
    void SetRequestState(DWORD dwRequestID, LONG lState);
    void RemoveRequestFromList(DWORD dwRequestID);
    // 1 for an unknown id.
    LONG GetState(DWORD dwRequestID);
    // An empty error (number 0) for an unknown id.
    void GetLastError(DWORD dwRequestID, CAppError& error);
    // Stores a result; false when the id is not in the list.
    bool PushResult(DWORD dwRequestID, const VARIANT& vPosition, const VARIANT& vValue);

    // On the main window's thread: messages 1028 and 1030.
    void OnNewData(DWORD dwRequestID);
    void OnNewNetStatus(DWORD dwRequestID);

    // From the connection threads.
    void SetNetObjError(CNetObj* pNetObj, const CBasicError& error);
    void SetNetObjReconnect(CNetObj* pNetObj);
    void NetObj_Invalid(CNetObj* pNetObj);
    // Every request of the client goes to state 5; returns once no delivery to the client runs
    // on another thread (a client calls it before it is freed).
    void VBComItf_Invalid(CRequestClient* pClient);
    // Removes stopped requests: older than 3 s, or of a connection that is not connected.
    void CleanUpList(bool bOnlyDisconnectedMachines);
    // Copies of all entries in list order.
    void CopyRequestList(std::vector<tagClientRequestEntry>& list);
    std::size_t GetCount();

    // Splits an address into server name and item address (error 10).
    static void SplitAddress(const std::string& strAddress, std::string& strServer, std::string& strItem);
    // Splits the address and finds its connection (errors 8 and 10).
    static CNetObj* GetNetObj(const std::string& strAddress, std::string& strServer, std::string& strItem);
    // The answer to a system request: position VT_I4 0 and the table, or VT_I4 1 and error 22.
    static void GetSystemInfo(const std::string& strAddress, VARIANT* pvPosition, VARIANT* pvValue);

  protected:
    // The roads out of the list; tests watch them.
    virtual void PostToNetObj(CNetObj* pNetObj, UINT uMsg, DWORD dwRequestID);
    virtual void PostToMainWnd(UINT uMsg, DWORD dwRequestID);

  private:
    using EntryList = std::list<tagClientRequestEntry>;

    tagClientRequestEntry* Find(DWORD dwRequestID);
    DWORD GetNewRequestID();
    tagClientRequestEntry& Append(tagClientRequestEntry&& entry);
    void InnerPushResult(tagClientRequestEntry& entry, const VARIANT& vPosition, const VARIANT& vValue);
    void InnerSetRequestState(tagClientRequestEntry& entry, LONG lState);
    void InnerSetRequestError(tagClientRequestEntry& entry, const CBasicError& error);
    void InnerRemoveRequest(DWORD dwRequestID);
    // A state change caused by a result: a stopped entry keeps its state.
    static void SetResultState(tagClientRequestEntry& entry, LONG lState);

    // The client being called by OnNewData or OnNewNetStatus (one thread at a time: the main
    // window's), under m_cs.
    void BeginDelivery(CRequestClient* pClient);
    void EndDelivery();

    CRITICAL_SECTION m_cs;
    CRequestClient* m_pDelivering = nullptr;
    DWORD m_dwDeliveringThread = 0;
    EntryList m_list;
    std::unordered_map<DWORD, EntryList::iterator> m_index;
    DWORD m_dwLastRequestID = 0;
};
