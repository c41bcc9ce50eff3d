/*
 * Keeps the clients' read, write and watch requests and carries them between clients, connection
 * objects and the main window. AddRequest stores an entry and posts its id to the connection;
 * results return through PushResult into InnerPushResult, which updates value, state and event
 * and, for watched addresses, posts to the main window. OnNewData and OnNewNetStatus then call the
 * client outside the lock. The list and its id index share the lock m_cs, and the Inner functions,
 * Find and Append expect the caller to hold it. Addresses with the SYSTEM! mark are answered here
 * at once, without a connection.
 */
#include "dataserver/ClientRequestList.h"

#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "foundation/CriticalSection.h"
#include "foundation/StdText.h"
#include "foundation/Trace.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/win/Environment.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <algorithm>
#include <cmath>

namespace
{

// The mark may stand at any position in the address; the list of items starts right behind its
// seven characters.
constexpr const char* SYSTEM_MARK = "SYSTEM!";

// The local computer's name as the module record holds it.
std::string LocalComputerName()
{
    // The recorded name comes first, so that addresses without a server match the name used
    // elsewhere in the module record; Windows is asked only while that record is empty.
    const std::string& name = CBasicError::GetModuleInfo().strComputer;
    return name.empty() ? dcs::win::ComputerName() : name;
}

// Whole seconds between now and t (absolute, rounded).
double SecondsSince(const COleDateTime& t)
{
    // An OLE date counts in days, hence the factor 86400. A difference of -0.0001 days is -8.64
    // seconds and gives 9, so a clock that was set back also yields a positive age.
    const double dDays = static_cast<double>(COleDateTime::GetCurrentTime().m_dt) - static_cast<double>(t.m_dt);
    return std::fabs(std::round(dDays * 86400.0));
}

// The one-dimensional VARIANT array a value holds, or null.
SAFEARRAY* VectorOf(const VARIANT& v)
{
    // The type must match exactly, so arrays of plain numbers or by reference are not taken. The
    // array still belongs to v, and the pointer is valid only as long as v is.
    if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr || ::SafeArrayGetDim(v.parray) != 1) return nullptr;
    return v.parray;
}

// The elements of a one-dimensional VARIANT array, in order.
bool ElementsOf(SAFEARRAY* psa, std::vector<_variant_t>& elements)
{
    // An array without elements has its upper bound below the lower one; the loop then does not
    // run and the result is an empty list with true. After a false return the list may be partly
    // filled.
    LONG lLow = 0, lHigh = -1;
    if (FAILED(::SafeArrayGetLBound(psa, 1, &lLow)) || FAILED(::SafeArrayGetUBound(psa, 1, &lHigh))) return false;
    elements.clear();
    // Counted wide: an array whose upper bound is the largest LONG ends without overflow.
    for (long long n = lLow; n <= lHigh; ++n) {
        LONG i = static_cast<LONG>(n);
        _variant_t v;
        if (FAILED(::SafeArrayGetElement(psa, &i, &v))) return false;
        elements.push_back(std::move(v));
    }
    return true;
}

// A collection service sends a whole value as its start-data table: one element per item of the
// address, each a list of rows, each row a list of cells (one-dimensional arrays all). The list
// holds a value as a set of two-dimensional tables, the form its readers take; this gives the
// tables of such a value (rows narrower than the widest filled with empty cells). False for any
// other form (a scalar, tables already two-dimensional), which is held as it came.
bool RowListsToTables(const VARIANT& vValue, CDataTableList& tables)
{
    SAFEARRAY* psaSet = VectorOf(vValue);
    std::vector<_variant_t> items;
    // An empty set is no row list either, so InnerPushResult stores it unchanged through SetValue.
    if (psaSet == nullptr || !ElementsOf(psaSet, items) || items.empty()) return false;
    tables.clear();
    for (const _variant_t& item : items) {
        SAFEARRAY* psaRows = VectorOf(item);
        std::vector<_variant_t> rows;
        // One item of another form rejects the whole value. Tables already built stay in the
        // output, so the caller may use them only after true.
        if (psaRows == nullptr || !ElementsOf(psaRows, rows)) return false;
        CDataTable table;
        std::size_t width = 0;
        for (const _variant_t& row : rows) {
            SAFEARRAY* psaCells = VectorOf(row);
            CDataRow cells;
            if (psaCells == nullptr || !ElementsOf(psaCells, cells)) return false;
            width = std::max(width, cells.size());
            table.push_back(std::move(cells));
        }
        // Rows of two and three cells both end up three wide, because a two-dimensional table
        // needs one width for all its rows.
        for (CDataRow& row : table)
            row.resize(width);
        tables.push_back(std::move(table));
    }
    return true;
}

// The position code of a single-number position; false when it has none.
bool GetPositionCode(const VARIANT& vPosition, LONG& lCode)
{
    VARIANT v;
    ::VariantInit(&v);
    // The target VT_I4 holds no memory of its own, so v needs no clearing afterwards.
    const HRESULT hr = ::VariantChangeType(&v, &vPosition, 0, VT_I4);
    if (FAILED(hr)) return false;
    lCode = v.lVal;
    return true;
}

// Works on a copy because the error is const here. Exceptions are swallowed, since this runs
// inside catch blocks and a failure to report must not hide the end of the original handling.
void Report(const CBasicError& error) noexcept
{
    try {
        CBasicError copy(error);
        copy.AddToList();
    } catch (...) {
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// tagClientRequestEntry
// ---------------------------------------------------------------------------------------------

void tagClientRequestEntry::GetInfo(const std::string& strHeader, std::string& strRow, std::string& strDetail) const
{
    // Row: one left-aligned column per "|" title, as wide as the title.
    std::vector<std::size_t> widths;
    for (std::size_t pos = 0;;) {
        const std::size_t bar = strHeader.find('|', pos);
        // For the header "Mode|St" the first bar is at 4 and gives width 4; the second title
        // starts at 5 and ends with the string at 7, which gives 2.
        widths.push_back((bar == std::string::npos ? strHeader.size() : bar) - pos);
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    std::string strModes, strStates, strModeShort, strStateShort;
    CStdText::GetText("Text", "IDS_REQUEST_MODE_SHORT_STR", strModes);
    CStdText::GetText("Text", "IDS_REQUEST_STATE_SHORT_STR", strStates);
    GetToken(strModes, strModeShort, static_cast<int>(lMode), ",");
    GetToken(strStates, strStateShort, static_cast<int>(lState), ",");
    std::string strAddr = strAddress;
    // A request with a connection stores only the item part of its address, so the server name is
    // put in front again for display.
    if (pNetObj != nullptr) strAddr = pNetObj->GetServerName() + "." + strAddress;
    const std::string cells[] = {strModeShort, strStateShort, std::to_string(lastError.GetErrorInfo().lErrorNo),
                                 strAddr};
    strRow.clear();
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        std::string cell = cells[i];
        // Short cells are padded, long ones are not cut; a cell wider than its title moves the
        // columns after it.
        if (i < widths.size() && cell.size() < widths[i]) cell.resize(widths[i], ' ');
        if (i > 0) strRow += '|';
        strRow += cell;
    }

    // Detail: eight lines "name: value", names padded to the longest.
    std::string strNames, strModesLong, strStatesLong;
    CStdText::GetText("Text", "IDS_REQUEST_MODE_VAL_NAME", strNames);
    CStdText::GetText("Text", "IDS_REQUEST_MODE_LONG_STR", strModesLong);
    CStdText::GetText("Text", "IDS_REQUEST_STATE_LONG_STR", strStatesLong);
    std::string names[8];
    std::size_t longest = 0;
    for (int i = 0; i < 8; ++i) {
        GetToken(strNames, names[i], i + 1, ",");
        longest = std::max(longest, names[i].size());
    }
    std::string strModeLong, strStateLong, strValue;
    GetToken(strModesLong, strModeLong, static_cast<int>(lMode) + 1, ",");
    GetToken(strStatesLong, strStateLong, static_cast<int>(lState) + 1, ",");
    // The limit is handed to the conversion and enforced once more on the result, so the detail
    // text holds at most 512 characters of the value.
    VariantToString(value.GetHeldValue(), strValue, 512);
    if (strValue.size() > 512) strValue.resize(512);
    // These values are paired by position with the names read from the text resource; changing the
    // order here means changing that text as well.
    const std::string values[8] = {std::to_string(dwRequestID),
                                   strModeLong,
                                   strStateLong,
                                   lastError.GetErrorInfo().strErrorMsg,
                                   pNetObj != nullptr ? pNetObj->GetServerName() : std::string(),
                                   strAddress,
                                   tLastChange.GetStatus() == COleDateTime::valid ? tLastChange.Format("%H:%M:%S")
                                                                                  : std::string(),
                                   strValue};
    strDetail.clear();
    for (int i = 0; i < 8; ++i) {
        std::string name = names[i];
        name.resize(longest, ' ');
        strDetail += name + ": " + values[i] + "\n";
    }
}

// ---------------------------------------------------------------------------------------------
// CClientRequestList
// ---------------------------------------------------------------------------------------------

CClientRequestList::CClientRequestList() : CSingleObject<CClientRequestList>("CClientRequestList")
{
    ::InitializeCriticalSection(&m_cs);
}

CClientRequestList::~CClientRequestList()
{
    {
        // The inner block ends the lock before the critical section is deleted; a section must not
        // be deleted while it is held.
        UseCricticalSection lock(&m_cs, "CClientRequestList::~CClientRequestList");
        for (auto& entry : m_list)
            entry.lState = REQ_STATE_STOPPED;
        // Without the age test every stopped entry goes.
        for (auto& entry : m_list)
            if (entry.hEvent != nullptr) {
                ::CloseHandle(entry.hEvent);
                entry.hEvent = nullptr;
            }
        // The index holds positions in the list, so it is emptied before the entries they point
        // to.
        m_index.clear();
        m_list.clear();
    }
    ::DeleteCriticalSection(&m_cs);
}

// Gives null for an unknown id. The pointer is good only while the lock is held and until the
// entry is removed, so no caller keeps it beyond its own lock.
tagClientRequestEntry* CClientRequestList::Find(DWORD dwRequestID)
{
    const auto it = m_index.find(dwRequestID);
    return it == m_index.end() ? nullptr : &*it->second;
}

// Takes the next free number from 1 to 65535, going on from the last one given, so that a released
// id is not reused at once. Throws error 24 when the list is full.
DWORD CClientRequestList::GetNewRequestID()
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::GetNewRequestID");
    // Every id in use: the search below would never end.
    if (m_index.size() >= MAX_REQUESTS) throw CAppError(24, "", "CClientRequestList::GetNewRequestID");
    // After 65535 the remainder is 0, which is skipped, so the count goes on at 1.
    DWORD dwCandidate = (m_dwLastRequestID + 1) % 65536;
    if (dwCandidate == 0) dwCandidate = 1;
    while (m_index.count(dwCandidate) != 0) {
        dwCandidate = (dwCandidate + 1) % 65536;
        if (dwCandidate == 0) dwCandidate = 1;
    }
    m_dwLastRequestID = dwCandidate;
    return dwCandidate;
}

// The entry needs its id before it comes here, since the index is filled from it. The reference
// returned stays usable until the entry is removed.
tagClientRequestEntry& CClientRequestList::Append(tagClientRequestEntry&& entry)
{
    m_list.push_back(std::move(entry));
    const auto it = std::prev(m_list.end());
    m_index[it->dwRequestID] = it;
    return *it;
}

// Posts only the id, not the entry: by the time the message is read the request may be gone, and
// GetNewRequest answers for unknown ids too. A null connection is ignored.
void CClientRequestList::PostToNetObj(CNetObj* pNetObj, UINT uMsg, DWORD dwRequestID)
{
    if (pNetObj != nullptr) pNetObj->PostThreadMessage(uMsg, dwRequestID, 0);
}

void CClientRequestList::PostToMainWnd(UINT uMsg, DWORD dwRequestID)
{
    // Without a main window yet, the message is dropped; the state and value in the entry are
    // still there to be read.
    const HWND hWnd = GetDasContext().hMainWnd.load();
    if (hWnd != nullptr) ::PostMessage(hWnd, uMsg, dwRequestID, 0);
}

DWORD CClientRequestList::AddRequest(CRequestClient* pClient, HANDLE hEvent, const std::string& strAddress, LONG lMode)
{
    return InnerAddRequest(pClient, hEvent, strAddress, lMode, nullptr);
}

DWORD CClientRequestList::AddRequest(CRequestClient* pClient, HANDLE hEvent, const std::string& strAddress,
                                     const VARIANT& vValue)
{
    // A request with a value is always a write; the other overload passes null, which leaves the
    // entry's value as constructed.
    return InnerAddRequest(pClient, hEvent, strAddress, REQ_MODE_WRITE, &vValue);
}

DWORD CClientRequestList::InnerAddRequest(CRequestClient* pClient, HANDLE hEvent, const std::string& strAddress,
                                          LONG lMode, const VARIANT* pvValue)
{
    // Early requests wait a little for the connections to come up.
    const COleDateTime tStart = GetDasContext().tStartTime;
    // The wait comes before the lock, so other threads can use the list meanwhile. A start time of
    // zero means that none was recorded, and then nothing waits.
    if (tStart.m_dt != 0 && SecondsSince(tStart) < 5) ::Sleep(1000);

    if (strAddress.find(SYSTEM_MARK) != std::string::npos) {
        _variant_t vPosition, vValue;
        // The answer is built before the list is locked, so connections and the error list are
        // walked without holding up other requests.
        GetSystemInfo(strAddress, &vPosition, &vValue);
        UseCricticalSection lock(&m_cs, "CClientRequestList::InnerAddRequest");
        tagClientRequestEntry entry;
        entry.pClient = pClient;
        // The lock is entered a second time inside GetNewRequestID, which a critical section
        // allows on the same thread. Holding it here keeps choosing the id and appending the entry
        // together.
        entry.dwRequestID = GetNewRequestID();
        entry.strAddress = strAddress;
        entry.lMode = lMode;
        entry.hEvent = hEvent;
        tagClientRequestEntry& added = Append(std::move(entry));
        InnerPushResult(added, vPosition, vValue);
        // InnerPushResult leaves the event unset when it catches an error, so it is set here in
        // either case and a waiting client is released.
        if (added.hEvent != nullptr) ::SetEvent(added.hEvent);
        return added.dwRequestID;
    }

    std::string strServer, strItem;
    CNetObj* pNetObj = GetNetObj(strAddress, strServer, strItem);
    const std::string strLockName =
        dcs::base::Format("%s / %s", "CClientRequestList::InnerAddRequest", strAddress.c_str());
    UseCricticalSection lock(&m_cs, strLockName.c_str());
    tagClientRequestEntry entry;
    entry.pNetObj = pNetObj;
    entry.pClient = pClient;
    entry.dwRequestID = GetNewRequestID();
    entry.strAddress = strItem;
    entry.lMode = lMode;
    entry.hEvent = hEvent;
    if (pvValue != nullptr) {
        const HRESULT hr = entry.value.SetValue(*pvValue);
        // Thrown before Append, so a value that cannot be stored leaves no entry behind.
        if (FAILED(hr)) _com_issue_error(hr);
    }
    tagClientRequestEntry& added = Append(std::move(entry));
    const bool bConnected = pNetObj != nullptr && pNetObj->IsConnected();
    if (!bConnected && pNetObj != nullptr) {
        // The request hears of the connection's error at once.
        _variant_t vPosition(1, VT_I4), vError;
        pNetObj->GetLastError().AsVariant(&vError);
        // Position code 1 marks an error value, so the entry goes to the error state. No request
        // is posted now; after SetNetObjReconnect has made the entry new again, OnNewNetStatus
        // posts it.
        InnerPushResult(added, vPosition, vError);
    }
    RepaintStatusPage();
    const DWORD dwRequestID = added.dwRequestID;
    // The entry is in the list before its id is posted, and the connection's thread cannot look it
    // up until this function releases the lock.
    if (bConnected) PostToNetObj(pNetObj, WM_NETOBJ_NEW_REQUEST, dwRequestID);
    return dwRequestID;
}

void CClientRequestList::GetNewRequest(DWORD dwRequestID, std::string& strAddress, LONG& lMode, LONG& lState)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::GetNewRequest");
    const tagClientRequestEntry* pEntry = Find(dwRequestID);
    // An unknown id gives an empty address and mode 1; lState keeps the value the caller passed
    // in.
    if (pEntry == nullptr) {
        strAddress.clear();
        lMode = 1;
        return;
    }
    strAddress = pEntry->strAddress;
    lMode = pEntry->lMode;
    lState = pEntry->lState;
}

// Fills pvValue from the held value, either whole or the part chosen by lIndex. A null pvValue
// ends the call, and an unknown id leaves pvValue empty; a value that cannot be delivered throws
// error 17.
void CClientRequestList::GetArray(DWORD dwRequestID, LONG lIndex, VARIANT* pvValue, bool bTransposed,
                                  VARIANT* pvChanges)
{
    if (pvValue == nullptr) return;
    ::VariantClear(pvValue);
    UseCricticalSection lock(&m_cs, "CClientRequestList::GetArray");
    tagClientRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr) return;
    // Neither state has data to copy: no value gives the number 0, and an error gives VT_ERROR
    // with its HRESULT. The changes are then the number 0.
    if (pEntry->lState == REQ_STATE_NO_VALUE || pEntry->lState == REQ_STATE_ERROR) {
        if (pEntry->lState == REQ_STATE_NO_VALUE) {
            pvValue->vt = VT_I4;
            pvValue->lVal = 0;
        } else {
            pvValue->vt = VT_ERROR;
            pvValue->scode = pEntry->lastError.GetHResult();
        }
        if (pvChanges != nullptr) {
            ::VariantClear(pvChanges);
            pvChanges->vt = VT_I4;
            pvChanges->lVal = 0;
        }
        return;
    }
    if (FAILED(pEntry->value.GetValue(pvValue, lIndex, bTransposed, pvChanges)))
        throw CAppError(17, "", "CClientRequestList::GetArray");
    // Changes mean something only after a partial update. After a whole value they are emptied, so
    // that the caller does not take older positions for new ones.
    if (pEntry->lState != REQ_STATE_UPDATED && pvChanges != nullptr) ::VariantClear(pvChanges);
}

void CClientRequestList::UpdateLink(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::UpdateLink");
    tagClientRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr) return;
    // The update is only posted, so the new value arrives later through PushResult. An unknown id
    // is ignored, but a known request without a live connection throws error 15.
    if (pEntry->pNetObj != nullptr && pEntry->pNetObj->IsConnected()) {
        PostToNetObj(pEntry->pNetObj, WM_NETOBJ_UPDATE_LINK, dwRequestID);
        return;
    }
    throw CAppError(15, pEntry->pNetObj != nullptr ? pEntry->strAddress.c_str() : "", "CClientRequestList::UpdateLink");
}

void CClientRequestList::StopLink(DWORD dwRequestID)
{
    // With a live connection the entry remains as stopped, so the connection can still look it up,
    // until CleanUpList or RemoveRequestFromList takes it out. Otherwise it is removed at once.
    SetRequestState(dwRequestID, REQ_STATE_STOPPED);
}

void CClientRequestList::SetRequestState(DWORD dwRequestID, LONG lState)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::SetRequestState");
    if (tagClientRequestEntry* pEntry = Find(dwRequestID)) InnerSetRequestState(*pEntry, lState);
}

void CClientRequestList::RemoveRequestFromList(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::RemoveRequestFromList");
    InnerRemoveRequest(dwRequestID);
}

LONG CClientRequestList::GetState(DWORD dwRequestID)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::GetState");
    const tagClientRequestEntry* pEntry = Find(dwRequestID);
    // An unknown id reads as new, so this answer alone does not prove that the request exists.
    return pEntry == nullptr ? REQ_STATE_NEW : pEntry->lState;
}

void CClientRequestList::GetLastError(DWORD dwRequestID, CAppError& error)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::GetLastError");
    const tagClientRequestEntry* pEntry = Find(dwRequestID);
    if (pEntry == nullptr)
        error = CAppError(0, nullptr, "CClientRequestList::GetLastError");
    else
        error = pEntry->lastError;
}

bool CClientRequestList::PushResult(DWORD dwRequestID, const VARIANT& vPosition, const VARIANT& vValue)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::PushResult");
    tagClientRequestEntry* pEntry = Find(dwRequestID);
    // Results may still arrive for a request already removed; false tells the sender so. True
    // means only that the entry was found, since InnerPushResult handles its own errors.
    if (pEntry == nullptr) return false;
    InnerPushResult(*pEntry, vPosition, vValue);
    return true;
}

// Unlike InnerSetRequestState this only assigns the state, with no cleanup or removal, so the
// entry stays valid for the rest of InnerPushResult.
void CClientRequestList::SetResultState(tagClientRequestEntry& entry, LONG lState)
{
    // A stopped entry never changes state again, whatever result still arrives for it.
    if (entry.lState != REQ_STATE_STOPPED) entry.lState = lState;
}

// Applies one result. An array in vPosition lists changed positions for the held array; a single
// number is a code saying what vValue is. Errors do not reach the caller: they are reported and
// the request is posted again.
void CClientRequestList::InnerPushResult(tagClientRequestEntry& entry, const VARIANT& vPosition, const VARIANT& vValue)
{
    const char* const pszFunction = "CClientRequestList::InnerPushResult";
    // Only watching requests are announced to the main window; the others learn of their result
    // through the event or by asking for the state.
    bool bNotify = entry.lMode == REQ_MODE_WATCH || entry.lMode == REQ_MODE_WATCH_ALL;
    try {
        // A connection error travels as position code 1 with the error in vValue, so a bare
        // VT_ERROR in either argument counts as a malformed result.
        if (vPosition.vt == VT_ERROR || vValue.vt == VT_ERROR) {
            const std::string text =
                dcs::base::Format("RequestID= %li, Address= %s, PosArray->vt = 0x%x, ValArray->vt = 0x%x",
                                  static_cast<long>(entry.dwRequestID), entry.strAddress.c_str(),
                                  static_cast<unsigned>(vPosition.vt), static_cast<unsigned>(vValue.vt));
            throw CAppError(23, text.c_str(), pszFunction);
        }
        if ((vPosition.vt & VT_ARRAY) != 0) {
            const bool bHeldArray = (entry.value.GetHeldValue().vt & VT_ARRAY) != 0;
            // Changes need an array on both sides. The state stays as it is here, while the event
            // is still set and the time of change still noted below.
            if (!bHeldArray || (vValue.vt & VT_ARRAY) == 0) {
                // Nothing to apply the changes to: the whole value is asked for again.
                bNotify = false;
                PostToNetObj(entry.pNetObj, WM_NETOBJ_NEW_REQUEST, entry.dwRequestID);
            } else {
                const HRESULT hr = entry.value.SetValues(vPosition, vValue);
                if (FAILED(hr)) {
                    const std::string text = dcs::base::Format(
                        "RequestID= %li, Address= %s, PosArray->vt = 0x%x, ValArray->vt = 0x%x, hr= 0x%08lx",
                        static_cast<long>(entry.dwRequestID), entry.strAddress.c_str(),
                        static_cast<unsigned>(vPosition.vt), static_cast<unsigned>(vValue.vt),
                        static_cast<unsigned long>(hr));
                    throw CAppError(23, text.c_str(), pszFunction);
                }
                SetResultState(entry, REQ_STATE_UPDATED);
            }
        } else {
            LONG lCode = 0;
            // One of the two lowest type bits must be set: VT_I2 (2) and VT_I4 (3) pass, while
            // VT_EMPTY (0) and VT_BSTR (8) are refused before any conversion, so even a numeric
            // text is no code.
            if ((vPosition.vt & 0x3) == 0 || !GetPositionCode(vPosition, lCode)) {
                const std::string text =
                    dcs::base::Format("pPosArray.vt= 0x%x, pValArray.vt= 0x%x", static_cast<unsigned>(vPosition.vt),
                                      static_cast<unsigned>(vValue.vt));
                throw CAppError(23, text.c_str(), pszFunction);
            }
            switch (lCode) {
            case 0: {
                CDataTableList tables;
                // Row lists become two-dimensional tables; any other form, including a single
                // number, is stored as it came.
                const HRESULT hr =
                    RowListsToTables(vValue, tables) ? entry.value.SetTable(tables) : entry.value.SetValue(vValue);
                if (FAILED(hr)) _com_issue_error(hr);
                SetResultState(entry, REQ_STATE_VALUE);
                break;
            }
            case 1: {
                entry.value.Clear();
                CAppError error;
                // The cast reaches the base class's assignment from a VARIANT, which the derived
                // class's own assignment operators hide.
                static_cast<CBasicError&>(error) = vValue;
                InnerSetRequestError(entry, error);
                TraceErrorInfo(error);
                break;
            }
            case 2:
                SetResultState(entry, REQ_STATE_NO_VALUE);
                entry.value.Clear();
                break;
            case 3:
                // The state says that a value is present although it is emptied here; the main
                // window is not told, but the event is set.
                SetResultState(entry, REQ_STATE_VALUE);
                entry.value.Clear();
                bNotify = false;
                break;
            case 4:
                SetResultState(entry, REQ_STATE_UPDATED);
                // Code 4 brings no data with it. A plain watch stays silent, and of the two
                // watching modes only REQ_MODE_WATCH_ALL is told.
                if (entry.lMode == REQ_MODE_WATCH) bNotify = false;
                break;
            default:
                throw CAppError(23, "0", pszFunction);
            }
        }
        entry.tLastChange = COleDateTime::GetCurrentTime();
        if (entry.hEvent != nullptr) ::SetEvent(entry.hEvent);
        if (bNotify) PostToMainWnd(WM_MAIN_NEW_DATA, entry.dwRequestID);
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException(pszFunction);
        Report(error);
        // The entry keeps its place in the list, and asking again replaces the result that could
        // not be used.
        if (entry.pNetObj != nullptr) PostToNetObj(entry.pNetObj, WM_NETOBJ_NEW_REQUEST, entry.dwRequestID);
    }
}

// Stopped is final, and a repeated state does nothing. Stopping may remove the entry from the
// list, so the caller must not use the reference afterwards and must not be looping over the list
// itself.
void CClientRequestList::InnerSetRequestState(tagClientRequestEntry& entry, LONG lState)
{
    if (entry.lState == REQ_STATE_STOPPED || entry.lState == lState) return;
    entry.lState = lState;
    if (lState != REQ_STATE_STOPPED) return;
    // Without its client the entry can no longer start a delivery, even when a message with its id
    // is still waiting in the queue.
    entry.pClient = nullptr;
    entry.value.Clear();
    if (entry.hEvent != nullptr) ::CloseHandle(entry.hEvent);
    entry.hEvent = nullptr;
    // CleanUpList measures the age of a stopped entry from this moment.
    entry.tLastChange = COleDateTime::GetCurrentTime();
    if (entry.pNetObj != nullptr && entry.pNetObj->IsConnected())
        PostToNetObj(entry.pNetObj, WM_NETOBJ_NEW_REQUEST, entry.dwRequestID);
    else
        InnerRemoveRequest(entry.dwRequestID);
}

void CClientRequestList::InnerSetRequestError(tagClientRequestEntry& entry, const CBasicError& error)
{
    entry.lastError = CAppError(error);
    // Error number 0 only replaces the stored error and leaves the state alone.
    if (error.GetErrorInfo().lErrorNo != 0) InnerSetRequestState(entry, REQ_STATE_ERROR);
}

void CClientRequestList::InnerRemoveRequest(DWORD dwRequestID)
{
    const auto it = m_index.find(dwRequestID);
    if (it == m_index.end()) return;
    // The list owns the event handle, so it is closed with the entry; a stopped entry has already
    // closed its own and holds null.
    if (it->second->hEvent != nullptr) ::CloseHandle(it->second->hEvent);
    // The list goes first because the position to erase is read from the index entry.
    m_list.erase(it->second);
    m_index.erase(it);
    RepaintStatusPage();
}

void CClientRequestList::OnNewData(DWORD dwRequestID)
{
    CRequestClient* pClient = nullptr;
    {
        UseCricticalSection lock(&m_cs, "CClientRequestList::OnNewData");
        const tagClientRequestEntry* pEntry = Find(dwRequestID);
        if (pEntry == nullptr) return;
        pClient = pEntry->pClient;
        // Marked while the lock is still held: VBComItf_Invalid either has cleared the client
        // before this point or finds the delivery running and waits for it.
        if (pClient != nullptr) BeginDelivery(pClient);
    }
    if (pClient == nullptr) return;
    // Called without the lock, so the client may use the list from here and a slow client does not
    // block other threads.
    pClient->OnNewData(dwRequestID);
    EndDelivery();
}

void CClientRequestList::OnNewNetStatus(DWORD dwRequestID)
{
    CRequestClient* pClient = nullptr;
    std::string strServer;
    bool bConnected = false;
    {
        UseCricticalSection lock(&m_cs, "CClientRequestList::OnNewNetStatus");
        const tagClientRequestEntry* pEntry = Find(dwRequestID);
        if (pEntry == nullptr || pEntry->pClient == nullptr) return;
        pClient = pEntry->pClient;
        if (pEntry->pNetObj != nullptr) strServer = pEntry->pNetObj->GetServerName();
        const LONG lErrorNo = pEntry->lastError.GetErrorInfo().lErrorNo;
        // Error 19 is the one SetNetObjReconnect reports for a connection that came back, so it
        // counts as connected just like 0.
        bConnected = lErrorNo == 0 || lErrorNo == 19;
        // Posting does not block: done here, while the connection is sure to exist.
        if (bConnected && pEntry->pNetObj != nullptr) PostToNetObj(pEntry->pNetObj, WM_NETOBJ_NEW_REQUEST, dwRequestID);
        BeginDelivery(pClient);
    }
    pClient->OnNewLinkStatus(dwRequestID, bConnected);
    EndDelivery();
    TraceOut("CClientRequestList::OnNewNetStatus Server=%s, connected= %i\r\n", strServer, bConnected ? 1 : 0);
}

void CClientRequestList::SetNetObjError(CNetObj* pNetObj, const CBasicError& error)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::SetNetObjError");
    try {
        const LONG lErrorNo = error.GetErrorInfo().lErrorNo;
        for (auto& entry : m_list) {
            // Entries that already carry this error number are passed over, so a connection that
            // keeps failing in the same way does not notify its clients again and again.
            if (entry.pNetObj != pNetObj || entry.lastError.GetErrorInfo().lErrorNo == lErrorNo) continue;
            // The old value goes with the connection; from now on GetArray gives the error instead
            // of outdated data.
            entry.value.Clear();
            InnerSetRequestError(entry, error);
            PostToMainWnd(WM_MAIN_NET_STATUS, entry.dwRequestID);
        }
    } catch (...) {
        Report(CBasicError::FromCurrentException("CClientRequestList::SetNetObjError"));
    }
}

void CClientRequestList::SetNetObjReconnect(CNetObj* pNetObj)
{
    if (pNetObj == nullptr) {
        TraceOut("CClientRequestList::SetNetObjReconnect, pNetObj= 0x%p\n", static_cast<const void*>(pNetObj));
        return;
    }
    TraceOut("CClientRequestList::SetNetObjReconnect, pNetObj= 0x%p, Server=%s\n", static_cast<const void*>(pNetObj),
             pNetObj->GetServerName());
    UseCricticalSection lock(&m_cs, "CClientRequestList::SetNetObjReconnect");
    try {
        // A last contact of zero means that this is the first connection, which is no event worth
        // reporting; only a return after an earlier contact adds error 19.
        if (pNetObj->GetLastContact().m_dt != 0) {
            const std::string strServer = pNetObj->GetServerName();
            Report(CAppError(19, strServer.c_str(), "CClientRequestList::SetNetObjReconnect"));
        }
        std::vector<DWORD> ids;
        for (const auto& entry : m_list)
            if (entry.pNetObj == pNetObj) ids.push_back(entry.dwRequestID);
        for (DWORD id : ids) {
            tagClientRequestEntry* pEntry = Find(id);
            if (pEntry == nullptr) continue;
            pEntry->lastError = CAppError(0, nullptr, "CClientRequestList::SetNetObjReconnect");
            // Stopped entries keep their state here, because InnerSetRequestState refuses to leave
            // it.
            InnerSetRequestState(*pEntry, REQ_STATE_NEW);
            PostToMainWnd(WM_MAIN_NET_STATUS, id);
        }
    } catch (...) {
    }
}

// Keeps the requests but cuts them off from the connection object that is going away; with the
// pointer null, the functions here neither ask it for its state nor post to it.
void CClientRequestList::NetObj_Invalid(CNetObj* pNetObj)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::NetObj_Invalid");
    for (auto& entry : m_list)
        if (entry.pNetObj == pNetObj) entry.pNetObj = nullptr;
}

void CClientRequestList::VBComItf_Invalid(CRequestClient* pClient)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::VBComItf_Invalid");
    // The ids are collected first, because stopping a request may erase its entry and would break
    // a loop over the list.
    std::vector<DWORD> ids;
    for (const auto& entry : m_list)
        if (entry.pClient == pClient) ids.push_back(entry.dwRequestID);
    for (DWORD id : ids)
        if (tagClientRequestEntry* pEntry = Find(id)) InnerSetRequestState(*pEntry, REQ_STATE_STOPPED);
    // A client that goes away waits until a delivery to it on another thread has returned:
    // no later delivery can find it, and the running one never meets a freed client.
    const DWORD dwSelf = ::GetCurrentThreadId();
    // The lock is given up in the loop because EndDelivery needs it. A client that goes away
    // inside its own delivery is not held, as it would wait for itself. The caller must not
    // already hold the lock, or leaving it once would not free it.
    while (m_pDelivering == pClient && m_dwDeliveringThread != dwSelf) {
        ::LeaveCriticalSection(&m_cs);
        ::Sleep(1);
        ::EnterCriticalSection(&m_cs);
    }
}

void CClientRequestList::BeginDelivery(CRequestClient* pClient)
{
    m_pDelivering = pClient;
    m_dwDeliveringThread = ::GetCurrentThreadId();
}

// Takes the lock itself, as it runs after the client call, when the lock of the delivering
// function is already released.
void CClientRequestList::EndDelivery()
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::EndDelivery");
    m_pDelivering = nullptr;
    m_dwDeliveringThread = 0;
}

void CClientRequestList::CleanUpList(bool bOnlyDisconnectedMachines)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::CleanUpList");
    std::vector<DWORD> ids;
    for (const auto& entry : m_list) {
        if (entry.lState != REQ_STATE_STOPPED) continue;
        bool bRemove = false;
        // A stopped entry stays more than three seconds so that its connection can still look it
        // up. If the connection is down nobody will, so the entry goes at once; with the flag set
        // only this second rule applies, and entries without a connection stay.
        if (!bOnlyDisconnectedMachines && SecondsSince(entry.tLastChange) > 3)
            bRemove = true;
        else
            bRemove = entry.pNetObj != nullptr && !entry.pNetObj->IsConnected();
        if (bRemove) ids.push_back(entry.dwRequestID);
    }
    for (DWORD id : ids) {
        TraceOut("CClientRequestList::CleanUpList, lösche dwRequestId='%li',bOnlyDisconnectedMachines=%i\n",
                 static_cast<long>(id), bOnlyDisconnectedMachines ? 1 : 0);
        InnerRemoveRequest(id);
    }
}

// Gives a snapshot that can be shown without the lock. The copies carry the same event handles and
// pointers as the list, which goes on owning the handles, so a reader must not close them.
void CClientRequestList::CopyRequestList(std::vector<tagClientRequestEntry>& list)
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::CopyRequestList");
    list.assign(m_list.begin(), m_list.end());
}

std::size_t CClientRequestList::GetCount()
{
    UseCricticalSection lock(&m_cs, "CClientRequestList::GetCount");
    return m_list.size();
}

// ---------------------------------------------------------------------------------------------
// Addresses and system requests
// ---------------------------------------------------------------------------------------------

void CClientRequestList::SplitAddress(const std::string& strAddress, std::string& strServer, std::string& strItem)
{
    const std::size_t d = strAddress.rfind('.');
    const std::size_t b = strAddress.rfind('!');
    // Without a dot the whole address is an item on the local computer.
    if (d == std::string::npos) {
        strServer = LocalComputerName();
        strItem = strAddress;
        return;
    }
    // The dot must stand before the last exclamation mark; "PC1.S!I.J" fails with error 10 because
    // its last dot lies inside the item.
    if (b == std::string::npos || d >= b) throw CAppError(10, strAddress.c_str(), "CClientRequestList::SplitAddress");
    strServer = strAddress.substr(0, d);
    strItem = strAddress.substr(d + 1);
}

CNetObj* CClientRequestList::GetNetObj(const std::string& strAddress, std::string& strServer, std::string& strItem)
{
    SplitAddress(strAddress, strServer, strItem);
    CNetObj* pNetObj = FindNetObj(strServer);
    // An unknown server throws error 8, so a request for it never enters the list.
    if (pNetObj == nullptr) throw CAppError(8, strAddress.c_str(), "CClientRequestList::GetNetObj");
    return pNetObj;
}

// Answers each item in the comma-separated list behind the mark with rows of one common table. The
// outputs follow the convention of InnerPushResult: position 0 with the table, or position 1 with
// an error.
void CClientRequestList::GetSystemInfo(const std::string& strAddress, VARIANT* pvPosition, VARIANT* pvValue)
{
    const char* const pszFunction = "CClientRequestList::GetSystemInfo";
    try {
        const std::size_t mark = strAddress.find(SYSTEM_MARK);
        const std::string strItems = mark == std::string::npos ? std::string() : strAddress.substr(mark + 7);
        CDataTable table;
        std::size_t pos = 0;
        while (pos <= strItems.size()) {
            std::size_t comma = strItems.find(',', pos);
            if (comma == std::string::npos) comma = strItems.size();
            const std::string strItem = strItems.substr(pos, comma - pos);
            pos = comma + 1;
            // An empty item ends the list, so a trailing comma does no harm, but in
            // "VERSION,,ERRORS" only VERSION is answered.
            if (strItem.empty()) break;
            const std::size_t rowsBefore = table.size();
            if (strItem == "SERVERS") {
                CUseObjList<CNetObj> netObjs;
                for (CNetObj* pNetObj : netObjs)
                    table.push_back({_variant_t(pNetObj->GetServerName()), _variant_t(pNetObj->IsConnected())});
            } else if (strItem == "ERRORS") {
                std::vector<_ERROR_INFO> errors;
                CBasicError::GetErrorList(errors);
                std::string strCaption;
                CStdText::Format("Text", "IDS_MAIN_PAGE_00", "%i", strCaption, static_cast<int>(errors.size()));
                CDataRow first{_variant_t(strCaption), _variant_t(static_cast<int>(errors.size()))};
                // The first row holds the caption and the number of errors, and is widened to the
                // ten cells that each error row has.
                first.resize(10);
                table.push_back(std::move(first));
                for (const _ERROR_INFO& info : errors) {
                    table.push_back({_variant_t(CBasicError::CLASS_VERSION), _variant_t(info.tTime.m_dt, VT_DATE),
                                     _variant_t(info.strComputer), _variant_t(info.strUser), _variant_t(info.strModule),
                                     _variant_t(info.strModuleVersion), _variant_t(info.strFunction),
                                     _variant_t(static_cast<int>(info.dwThreadId)),
                                     _variant_t(static_cast<int>(info.nErrorType)),
                                     _variant_t(static_cast<int>(info.lErrorNo))});
                }
            } else if (strItem == "VERSION") {
                table.push_back({_variant_t(CBasicError::GetModuleInfo().strProductVersion)});
            } else {
                // Any other word is taken as a server name and asks for the state of that
                // connection.
                CNetObj* pNetObj = FindNetObj(strItem);
                if (pNetObj != nullptr) {
                    const bool bConnected = pNetObj->IsConnected();
                    // The setting chooses between one cell with the text 1 or 0 and two cells with
                    // the server name and a boolean.
                    if (GetDasContext().settings.bNoServerNameInLinkState)
                        table.push_back({_variant_t(bConnected ? "1" : "0")});
                    else
                        table.push_back({_variant_t(pNetObj->GetServerName()), _variant_t(bConnected)});
                }
            }
            // An item that adds no row, such as an unknown server, turns the whole answer into
            // error 22; rows gathered for earlier items are dropped.
            if (table.size() == rowsBefore) {
                CAppError error(22, strItem.c_str(), pszFunction);
                error.AddToList();
                ::VariantClear(pvPosition);
                pvPosition->vt = VT_I4;
                pvPosition->lVal = 1;
                ::VariantClear(pvValue);
                error.AsVariant(pvValue);
                return;
            }
        }
        // One table: rows narrower than the widest are filled with empty cells.
        std::size_t width = 0;
        for (const auto& row : table)
            width = std::max(width, row.size());
        for (auto& row : table)
            row.resize(width);
        CDataObj answer;
        // With no items the table is empty, and the answer is position 0 with the value of an
        // untouched data object.
        if (!table.empty()) {
            const HRESULT hr = answer.SetTable(CDataTableList{table});
            if (FAILED(hr)) _com_issue_error(hr);
        }
        ::VariantClear(pvPosition);
        pvPosition->vt = VT_I4;
        pvPosition->lVal = 0;
        ::VariantClear(pvValue);
        const HRESULT hr = ::VariantCopy(pvValue, &answer.GetHeldValue());
        if (FAILED(hr)) _com_issue_error(hr);
    } catch (...) {
        // The outputs may still be empty after this. InnerPushResult then refuses the empty
        // position with error 23, and the new request stays without a value.
        Report(CBasicError::FromCurrentException(pszFunction));
    }
}
