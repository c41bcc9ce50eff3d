/*
 * Passes values between the collection core and registered handlers: a result is offered to the
 * handlers in turn, while a fetch stops at the first one that answers. Each walk holds the list's
 * lock for its whole length, handler calls included, so a slow handler holds up other users of the
 * list. The free functions do nothing, or return false, when no dispatcher exists.
 */
#include "collection/core/Dispatchers.h"

#include "foundation/BasicError.h"

CDispResults::CDispResults() : CSingleObject<CDispResults>("CDispResults") {}

CDispResults::~CDispResults()
{
    UseCricticalSection lock(&m_csRegList);
    m_RegList.clear();
}

// With handlers A, B and C, suppose B removes itself while the cursor is 1: the cursor drops to 0,
// C moves to index 1, and the loop's increment lands on C.
void CDispResults::OnRemoved(std::size_t nIndex)
{
    // A handler removed during a walk on the walking thread: the one after it is not skipped.
    if (m_nCursor >= 0 && static_cast<std::ptrdiff_t>(nIndex) <= m_nCursor) --m_nCursor;
}

void CDispResults::DispResult(const tagValueLocation& location, const tagZarvoVARIANT& value)
{
    UseCricticalSection lock(&m_csRegList);
    // A handler may dispatch again from WriteResult. The inner walk uses the same cursor, so the
    // outer position is saved here and put back at the end.
    const std::ptrdiff_t nOuterCursor = m_nCursor;
    for (m_nCursor = 0; m_nCursor < static_cast<std::ptrdiff_t>(m_RegList.size()); ++m_nCursor) {
        CProcessResults* pHandler = m_RegList[static_cast<std::size_t>(m_nCursor)];
        try {
            pHandler->WriteResult(location, value);
        } catch (CBasicError& e) {
            e.AddToList();
        } catch (...) {
            std::string strText;
            try {
                strText = location.GetLocationString();
            } catch (...) {
            }
            CAppError error(CBasicError::FromCurrentException("CDispResults::DispResult", strText.c_str()));
            if (error.GetErrorInfo().strFunction.empty()) error.GetErrorInfo().strFunction = "CDispResults::DispResult";
            error.AddToList();
        }
    }
    m_nCursor = nOuterCursor;
}

CDispFetch::CDispFetch() : CSingleObject<CDispFetch>("CDispFetch") {}

CDispFetch::~CDispFetch()
{
    UseCricticalSection lock(&m_csRegList);
    m_RegList.clear();
}

// Unlike in DispResult, nothing is caught here: an exception from FetchValue ends the walk and
// reaches the caller.
bool CDispFetch::DispFetch(const tagValueLocation& location, tagZarvoVARIANT& value)
{
    UseCricticalSection lock(&m_csRegList);
    // Indexed: a handler removed on this thread during the walk does not invalidate it.
    for (std::size_t i = 0; i < m_RegList.size(); ++i)
        if (m_RegList[i]->FetchValue(location, value)) return true;
    return false;
}

void DispatchResult(const tagValueLocation& location, const tagZarvoVARIANT& value)
{
    if (CDispResults* pDisp = CDispResults::GetThisPtr(false)) pDisp->DispResult(location, value);
}

bool DispatchFetch(const tagValueLocation& location, tagZarvoVARIANT& value)
{
    if (CDispFetch* pDisp = CDispFetch::GetThisPtr(false)) return pDisp->DispFetch(location, value);
    return false;
}
