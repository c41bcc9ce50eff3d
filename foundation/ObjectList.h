// Counted, locked process-wide lists of live objects of one class (the connect objects and the
// client threads of a server), and the locked view through which they are walked.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Handle.h"
#include "platform/win/Sync.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dcs::foundation_detail
{
// The shared state of one list: the members in order of creation, their count, the lock and the
// manual-reset event "all gone" (signalled while the list is empty). Created on first use and
// never destroyed, so that objects that outlive the program's statics still find it.
struct ObjectListState {
    CRITICAL_SECTION cs;
    std::vector<void*> vMembers;
    long lCount = 0;
    HANDLE hAllGone = nullptr;

    ObjectListState()
    {
        ::InitializeCriticalSection(&cs);
        hAllGone = ::CreateEvent(nullptr, TRUE, TRUE, nullptr);
    }
};
} // namespace dcs::foundation_detail

// Base of a class whose live objects form one process-wide list:
//     class CNetObj : public CThreadWrapper, public CObjectList<CNetObj> { ... };
// The constructor appends the object under the list's lock and resets the all-gone event; the
// destructor removes it under the lock and sets the event when the count reaches 0.
// A walker meets objects from the base's construction on: a creator whose objects are walked by
// other threads holds GetListLock() around the whole construction (the lock is re-entrant).
template <class T> class CObjectList
{
  public:
    CObjectList()
    {
        State& s = GetState();
        ::EnterCriticalSection(&s.cs);
        s.vMembers.push_back(this);
        ++s.lCount;
        ::ResetEvent(s.hAllGone);
        ::LeaveCriticalSection(&s.cs);
    }
    // Not virtual: objects are never deleted through this base, and the base stays free of a
    // vtable, so that a walker's view of an object being made or destroyed on another thread
    // is plain pointer arithmetic.
    ~CObjectList() { LeaveObjectList(); }
    CObjectList(const CObjectList&) = delete;
    CObjectList& operator=(const CObjectList&) = delete;

    // The list's lock (re-entrant): held for construction, destruction and every walk.
    static CRITICAL_SECTION* GetListLock() { return &GetState().cs; }
    // The number of live objects.
    static long GetObjectCount()
    {
        State& s = GetState();
        ::EnterCriticalSection(&s.cs);
        const long lCount = s.lCount;
        ::LeaveCriticalSection(&s.cs);
        return lCount;
    }
    // The manual-reset event that is signalled while no object lives.
    static HANDLE GetAllGoneEvent() { return GetState().hAllGone; }
    // Waits up to dwMilliseconds for the list to become empty; true when it is.
    static bool WaitAllGone(DWORD dwMilliseconds)
    {
        return ::WaitForSingleObject(GetState().hAllGone, dwMilliseconds) == WAIT_OBJECT_0;
    }
    // A copy of the list in order of creation; the caller holds the lock (CUseObjList does).
    static std::vector<T*> CopyList()
    {
        State& s = GetState();
        std::vector<T*> vCopy;
        ::EnterCriticalSection(&s.cs);
        vCopy.reserve(s.vMembers.size());
        for (void* p : s.vMembers)
            vCopy.push_back(static_cast<T*>(static_cast<CObjectList*>(p)));
        ::LeaveCriticalSection(&s.cs);
        return vCopy;
    }

  protected:
    // Removes the object from the list now (once; later calls do nothing). A class whose
    // objects are walked by other threads calls it first in its own destructor, so that no
    // walker meets an object whose derived part is already gone.
    void LeaveObjectList()
    {
        State& s = GetState();
        ::EnterCriticalSection(&s.cs);
        auto it = std::find(s.vMembers.begin(), s.vMembers.end(), static_cast<void*>(this));
        if (it != s.vMembers.end()) {
            s.vMembers.erase(it);
            --s.lCount;
            if (s.lCount == 0) ::SetEvent(s.hAllGone);
        }
        ::LeaveCriticalSection(&s.cs);
    }

  private:
    using State = dcs::foundation_detail::ObjectListState;
    static State& GetState()
    {
        static State* s_pState = new State();
        return *s_pState;
    }
};

// The locked view of a CObjectList<T>: the constructor enters the list's lock and takes a copy
// of the list, the destructor drops the copy and leaves the lock. Walk the copy while the view
// lives; an object of T made on the same thread meanwhile enters the list, not the copy, and
// one made on another thread waits for the view to end.
template <class T> class CUseObjList
{
  public:
    CUseObjList() : m_pcs(CObjectList<T>::GetListLock())
    {
        ::EnterCriticalSection(m_pcs);
        m_vList = CObjectList<T>::CopyList();
    }
    ~CUseObjList()
    {
        m_vList.clear();
        ::LeaveCriticalSection(m_pcs);
    }
    CUseObjList(const CUseObjList&) = delete;
    CUseObjList& operator=(const CUseObjList&) = delete;

    typename std::vector<T*>::const_iterator begin() const { return m_vList.begin(); }
    typename std::vector<T*>::const_iterator end() const { return m_vList.end(); }
    std::size_t size() const { return m_vList.size(); }
    bool empty() const { return m_vList.empty(); }
    T* operator[](std::size_t i) const { return m_vList[i]; }
    const std::vector<T*>& GetList() const { return m_vList; }

  private:
    CRITICAL_SECTION* m_pcs;
    std::vector<T*> m_vList;
};
