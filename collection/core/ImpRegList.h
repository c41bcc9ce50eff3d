// A registration list of handler interfaces: pointers in registration order under one
// critical section (re-entrant, so a handler called with the lock held may register or
// unregister on the same thread).
#pragma once

#include "foundation/CriticalSection.h"
#include "platform/win/Sync.h"

#include <algorithm>
#include <cstddef>
#include <vector>

template <class T> class CImpRegList
{
  public:
    CImpRegList() { ::InitializeCriticalSection(&m_csRegList); }
    virtual ~CImpRegList()
    {
        {
            UseCricticalSection lock(&m_csRegList);
            m_RegList.clear();
        }
        ::DeleteCriticalSection(&m_csRegList);
    }
    CImpRegList(const CImpRegList&) = delete;
    CImpRegList& operator=(const CImpRegList&) = delete;

    // Appends the handler.
    void Add(T* pHandler)
    {
        UseCricticalSection lock(&m_csRegList);
        m_RegList.push_back(pHandler);
        OnAdded();
    }
    // Removes the first entry of the handler; a handler not in the list changes nothing.
    void Remove(T* pHandler)
    {
        UseCricticalSection lock(&m_csRegList);
        const auto it = std::find(m_RegList.begin(), m_RegList.end(), pHandler);
        if (it == m_RegList.end()) return;
        const std::size_t nIndex = static_cast<std::size_t>(it - m_RegList.begin());
        m_RegList.erase(it);
        OnRemoved(nIndex);
    }
    std::size_t GetCount()
    {
        UseCricticalSection lock(&m_csRegList);
        return m_RegList.size();
    }

  protected:
    // Called under the lock after a change (for owners that walk the list while it may change).
    virtual void OnAdded() {}
    virtual void OnRemoved(std::size_t nIndex) { (void)nIndex; }

    CRITICAL_SECTION m_csRegList;
    std::vector<T*> m_RegList;
};
