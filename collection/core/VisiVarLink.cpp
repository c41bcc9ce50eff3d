/*
 * Gives callers the current sink while holding its lock for a scope. The constructor enters the
 * lock before Get asks for the sink, so the pointer is looked up under that lock.
 */
#include "collection/core/VisiVarLink.h"

#include <atomic>

namespace
{
std::atomic<const tagVisiLinkAccess*> g_pAccess{nullptr};
} // namespace

void SetVisiLinkAccess(const tagVisiLinkAccess* pAccess) noexcept
{
    g_pAccess = pAccess;
}

// The access pointer is read once, so a later SetVisiLinkAccess does not change which lock the
// destructor leaves.
CUseVisiLink::CUseVisiLink() : m_pAccess(g_pAccess.load()), m_pLock(nullptr)
{
    if (m_pAccess != nullptr) m_pLock = m_pAccess->pfnLock();
    if (m_pLock != nullptr) ::EnterCriticalSection(m_pLock);
}

CUseVisiLink::~CUseVisiLink()
{
    if (m_pLock != nullptr) ::LeaveCriticalSection(m_pLock);
}

CVisiVarLink* CUseVisiLink::Get() const noexcept
{
    return m_pAccess != nullptr ? m_pAccess->pfnCurrent() : nullptr;
}
