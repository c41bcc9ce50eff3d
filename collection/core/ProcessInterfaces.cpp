#include "collection/core/ProcessInterfaces.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/ProcessData.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{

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

tagValueLocation::tagValueLocation(std::int32_t nKindOfLocation, const std::string& strMachine, std::int32_t nTable,
                                   const std::string& strCell)
    : nKind(nKindOfLocation), strName(Cut(strMachine, NAME_LEN)), nNumber(nTable), strItem(Cut(strCell, CELL_LEN))
{
}

tagValueLocation::tagValueLocation(const std::string& strMachine, const std::string& strVarName, std::int32_t nElement)
    : nKind(LOC_VISI_VAR), strName(Cut(strMachine, VISI_TEXT1_LEN)), nNumber(nElement),
      strText2(Cut(strVarName, VISI_TEXT2_LEN))
{
}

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

CProcessResults::CProcessResults(bool bRegisterNow)
{
    if (bRegisterNow) RegisterResults();
}

CProcessResults::~CProcessResults()
{
    UnregisterResults();
}

void CProcessResults::RegisterResults()
{
    if (m_bRegistered) return;
    if (CDispResults* pDisp = CDispResults::GetThisPtr(false)) {
        pDisp->Add(this);
        m_bRegistered = true;
    }
}

void CProcessResults::UnregisterResults()
{
    if (!m_bRegistered) return;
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
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    list.handlers.erase(std::remove(list.handlers.begin(), list.handlers.end(), this), list.handlers.end());
}

CProcessRequests* FindRequestHandler(const std::string& strAddress)
{
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    for (std::size_t i = 0; i < list.handlers.size(); ++i)
        if (CProcessRequests* pHandler = list.handlers[i]->GetRequestHandler(strAddress)) return pHandler;
    return nullptr;
}

bool DispatchSendData(DWORD dwRequestID, const std::string& strAddress, const VARIANT& vValue)
{
    HandlerList& list = Handlers();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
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
