// Registration lists of handler interfaces.
//
// CImpRegList<T>: pointers to T in registration order under one critical section (re-entrant,
// so a handler called with the lock held may register or unregister on the same thread).
//
// CImpRegList<TList, TEntry> and CImpRegEntry<TEntry, TList>: a process-wide list (TList, a
// CSingleObject) and the base of its entries, which registers an entry for exactly its
// lifetime: its constructor appends the entry to the list and throws application error 13,
// naming the registration constructor, while the list does not exist; its destructor removes
// the entry, or does nothing once the list is gone. The in-process build registers its event
// receivers, result handlers and fetch handlers this way.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/CriticalSection.h"
#include "platform/win/Sync.h"

#include <algorithm>
#include <cstddef>
#include <vector>

template <class T, class TEntry = void> class CImpRegList;

template <class T> class CImpRegList<T, void>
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

// The process-wide list of TEntry objects that CImpRegEntry<TEntry, TList> registers with;
// TList derives from it and from CSingleObject<TList>.
template <class TList, class TEntry> class CImpRegList : public CImpRegList<TEntry, void>
{
};

// Base of an entry of the process-wide list TList. pEntry is the entry itself (the derived
// object being built). An entry that must not be reachable half-built passes false and calls
// Register() as the last step of its own constructor.
template <class TEntry, class TList> class CImpRegEntry
{
  public:
    // "CImpRegEntry<class CProcessEvents,class CEventList>::CImpRegEntry".
    static const char* ConstructorName() noexcept { return TList::s_pszRegEntryConstructor; }

    explicit CImpRegEntry(TEntry* pEntry, bool bRegisterNow = true) : m_pEntry(pEntry)
    {
        if (bRegisterNow) Register();
    }
    ~CImpRegEntry() { Unregister(); }
    CImpRegEntry(const CImpRegEntry&) = delete;
    CImpRegEntry& operator=(const CImpRegEntry&) = delete;

    // Appends the entry to the list (once); error 13 while the list does not exist.
    void Register()
    {
        if (m_bRegistered) return;
        TList* pList = TList::GetThisPtr(false);
        if (pList == nullptr) throw CAppError(13, "", ConstructorName());
        pList->Add(m_pEntry);
        m_bRegistered = true;
    }
    // Removes the entry now (idempotent); nothing once the list is gone.
    void Unregister() noexcept
    {
        if (!m_bRegistered) return;
        m_bRegistered = false;
        if (TList* pList = TList::GetThisPtr(false)) pList->Remove(m_pEntry);
    }
    bool IsRegistered() const noexcept { return m_bRegistered; }

  private:
    TEntry* m_pEntry;
    bool m_bRegistered = false;
};
