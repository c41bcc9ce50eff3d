// The small interfaces through which the collection service's objects take part in its work,
// and the records they exchange.
//
// - CProcessResults: takes writes to value locations it serves (registered with the result
//   dispatcher, Dispatchers.h).
// - CProcessFetch: answers reads of value locations it serves (registered with the fetch
//   dispatcher).
// - CProcessRequests: serves client requests (links, reads, writes) of the addresses it
//   accepts; kept in the process-wide request-handler list in construction order.
// (CProcessEvents, the event receiver, lives with the event list in EventList.h.)
//
// A value location (tagValueLocation) is one side of an instruction: a cell of a machine's
// shift spreadsheet, a cell of the global spreadsheet, a shift-control item, a constant, a
// history or trend file position, an HMI variable element or a cell of a named archive file.
// An instruction (tagInstruction) reads a value from its source, optionally adds or subtracts
// it, and writes the result to its target.
#pragma once

#include "collection/core/ImpRegList.h"
#include "collection/core/ZarvoVariant.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/WinTypes.h"

#include <cstdint>
#include <list>
#include <string>

class CServerRequestList;

// Kinds of a value location (tagValueLocation::nKind).
enum tagLocationKind : std::int32_t {
    LOC_EMPTY = 0,
    LOC_DATA_XLS = 1,   // cell of a machine's shift spreadsheet: name, shift index, cell
    LOC_GLOBAL_XLS = 2, // cell of global.xls by name
    LOC_SHIFT_ITEM = 3, // shift-control item by number
    LOC_CONSTANT = 4,   // the constant in vValue
    LOC_HISTORY = 5,    // position in a machine's History.csv: name, shift index, position
    LOC_TREND = 6,      // position in a machine's Trend.csv
    LOC_VISI_VAR = 7,   // HMI variable element: machine name, variable name, element index
    LOC_NAMED_FILE = 8, // cell of a named file of a machine's archive: name, name part, cell
};

// One side of an instruction. Texts are cut to the lengths the kinds allow: kinds 1, 5, 6, 8:
// name 23, second text 49, cell 25 characters; kind 2: name 103; kind 7: first text 20,
// second text 62.
struct tagValueLocation {
    static constexpr std::size_t NAME_LEN = 23;
    static constexpr std::size_t GLOBAL_NAME_LEN = 103;
    static constexpr std::size_t TEXT2_LEN = 49;
    static constexpr std::size_t CELL_LEN = 25;
    static constexpr std::size_t VISI_TEXT1_LEN = 20;
    static constexpr std::size_t VISI_TEXT2_LEN = 62;

    std::int32_t nKind = LOC_EMPTY;
    std::int32_t nValid = 1;
    // Kinds 1, 5, 6, 8: the machine (or file) name; kind 2: the cell name; kind 7: the first
    // text (machine name).
    std::string strName;
    // Kinds 1, 5, 6: the table (shift) number counted from 0; kind 8: -1; kind 3: the item
    // index; kind 7: the element index.
    std::int32_t nNumber = 0;
    // Kind 8: the name part; kind 7: the variable name; empty for kinds 1, 5, 6.
    std::string strText2;
    // Kinds 1, 5, 6, 8: the cell or item text.
    std::string strItem;
    // Kind 4: the constant.
    tagZarvoVARIANT vValue;

    // Kind 0.
    tagValueLocation() = default;
    // Kind 2: a cell of the global spreadsheet by name.
    explicit tagValueLocation(const std::string& strCellName);
    explicit tagValueLocation(const char* pszCellName) : tagValueLocation(std::string(pszCellName ? pszCellName : ""))
    {
    }
    // Kind 3: a shift-control item by number.
    explicit tagValueLocation(std::int32_t nIndex);
    // Kind 4: a constant.
    explicit tagValueLocation(const tagZarvoVARIANT& value);
    // Kinds 1, 5, 6 (and any other kind given here): name, table number, cell text.
    tagValueLocation(std::int32_t nKindOfLocation, const std::string& strMachine, std::int32_t nTable,
                     const std::string& strCell);
    // Kind 7: machine name, variable name, element index.
    tagValueLocation(const std::string& strMachine, const std::string& strVarName, std::int32_t nElement);
    // Kind 8: name, name part, cell text (table number -1).
    tagValueLocation(const std::string& strMachine, const std::string& strNamePart, const std::string& strCell);

    // The location's description for messages (CProcessData::GetLocationString).
    std::string GetLocationString() const;

    // Aliases of the data objects' wording.
    std::int32_t GetTable() const { return nNumber; }
};

// Operations of an instruction.
enum tagInstructionOp : std::int32_t {
    OP_COPY = 0,
    OP_ADD = 1,
    OP_SUBTRACT = 2,
};

// One element of an instruction list: source, operation, target.
struct tagInstruction {
    tagValueLocation Source;
    std::int32_t nOperation = OP_COPY;
    tagValueLocation Target;

    tagInstruction() = default;
    tagInstruction(const tagValueLocation& src, std::int32_t nOp, const tagValueLocation& dst)
        : Source(src), nOperation(nOp), Target(dst)
    {
    }
};

// An instruction list: consumed from its front while it is processed.
using tagInstructionList = std::list<tagInstruction>;

// ---------------------------------------------------------------------------------------------
// Result and fetch handlers
// ---------------------------------------------------------------------------------------------

class CDispResults;
class CDispFetch;

#if defined(DCS_INPROC_EVENT_KINDS)

// Takes writes to value locations (in-process build): registered with the result dispatcher
// for exactly its lifetime; constructing one while the dispatcher does not exist throws
// application error 13 naming "CImpRegEntry<class CProcessResults,class CDispResults>::CImpRegEntry".
// An object that may be called by another thread while it is being built passes false, calls
// RegisterResults() as the last step of its constructor and UnregisterResults() as the first
// step of its destructor.
class CProcessResults : public CImpRegEntry<CProcessResults, CDispResults>
{
  public:
    explicit CProcessResults(bool bRegisterNow = true);
    virtual ~CProcessResults();

    // Takes a write to a location it serves; ignores the others.
    virtual void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) = 0;

    void RegisterResults();
    void UnregisterResults() noexcept;
};

// Answers reads of value locations; registration as CProcessResults, with the fetch dispatcher
// (error 13 naming "CImpRegEntry<class CProcessFetch,class CDispFetch>::CImpRegEntry").
class CProcessFetch : public CImpRegEntry<CProcessFetch, CDispFetch>
{
  public:
    explicit CProcessFetch(bool bRegisterNow = true);
    virtual ~CProcessFetch();

    // True and the value when it serves the location, else false.
    virtual bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) = 0;

    void RegisterFetch();
    void UnregisterFetch() noexcept;
};

#else

// Takes writes to value locations. Registers with the result dispatcher at construction (when
// the dispatcher exists) and removes itself at destruction. An object that may be called by
// another thread while it is being built passes false, calls RegisterResults() as the last step
// of its constructor and UnregisterResults() as the first step of its destructor.
class CProcessResults
{
  public:
    explicit CProcessResults(bool bRegisterNow = true);
    virtual ~CProcessResults();
    CProcessResults(const CProcessResults&) = delete;
    CProcessResults& operator=(const CProcessResults&) = delete;

    // Takes a write to a location it serves; ignores the others.
    virtual void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) = 0;

    void RegisterResults();
    void UnregisterResults();

  private:
    bool m_bRegistered = false;
};

// Answers reads of value locations; registration as CProcessResults, with the fetch dispatcher.
class CProcessFetch
{
  public:
    explicit CProcessFetch(bool bRegisterNow = true);
    virtual ~CProcessFetch();
    CProcessFetch(const CProcessFetch&) = delete;
    CProcessFetch& operator=(const CProcessFetch&) = delete;

    // True and the value when it serves the location, else false.
    virtual bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) = 0;

    void RegisterFetch();
    void UnregisterFetch();

  private:
    bool m_bRegistered = false;
};

#endif

// ---------------------------------------------------------------------------------------------
// Request handlers
// ---------------------------------------------------------------------------------------------

// Serves client requests. The constructor appends the object to the process-wide
// request-handler list, the destructor removes every occurrence of it (also when a derived
// constructor fails).
class CProcessRequests
{
  public:
    CProcessRequests();
    virtual ~CProcessRequests();
    CProcessRequests(const CProcessRequests&) = delete;
    CProcessRequests& operator=(const CProcessRequests&) = delete;

    // Stops the request (link) with the id.
    virtual void StopLink(DWORD dwRequestID) = 0;
    // Starts a request; true on success.
    virtual bool StartLink(DWORD dwRequestID, const std::string& strAddress, int nMode) = 0;
    // The handler that serves the address (usually this object), or null.
    virtual CProcessRequests* GetRequestHandler(const std::string& strAddress) = 0;
    // Takes a write; true when it took it.
    virtual bool SendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue) = 0;
};

// The first handler, in list order, whose address check gives a handler (that handler), or null.
CProcessRequests* FindRequestHandler(const std::string& strAddress);
// Offers the write to every handler in list order (all of them, also after one accepted);
// true when at least one accepted.
bool DispatchSendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue);
// The service thread's answer to a request the table announced (WM_USER+5): with bSkipModeNone
// a request that is gone or of mode 1 does nothing (the in-process build); a stopped one is stopped at its handler and removed; one to
// update starts its link again; a write is offered to every handler (error 34 when none takes
// it, else the request is written); a read finds its handler and starts its link (error 34
// without one). An error is listed and stored in the request; S_OK or the error's result.
HRESULT ProcessNewRequest(CServerRequestList& list, DWORD dwRequestID, bool bSkipModeNone);
// The number of registered request handlers.
std::size_t GetRequestHandlerCount();
