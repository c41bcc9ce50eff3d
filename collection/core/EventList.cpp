/*
 * Queues events from producer threads and hands them to the registered receivers one entry at a
 * time. PushEvent and AddEvent store copies in m_Queue, PostProcessEvents wakes the service
 * thread, and OnProcessEvent then drains the queue through GetNextEvent and passes each entry to
 * Deliver. m_PendingVisi holds iterators into m_Queue, so code that erases an EVT_VISI entry must
 * drop its index entry first, under the same m_csQueue lock. Receivers run with the receiver lock
 * held but the queue lock free, which lets them add events while handling one. The thread ids and
 * the pause function are atomics outside the list, so waking does not need a list object.
 */
#include "collection/core/EventList.h"

#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "foundation/BasicError.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{

// 0 means no thread is set. It is not a valid Windows thread id, so a 0 in g_dwNoPauseThread
// exempts no caller from the pause.
std::atomic<DWORD> g_dwProcessEventsThread{0};
std::atomic<DWORD> g_dwNoPauseThread{0};

constexpr DWORD POST_PROCESS_EVENTS_PAUSE_MS = 50;

void DefaultPause(DWORD dwMilliseconds)
{
    ::Sleep(dwMilliseconds);
}
// Never null: SetPostProcessEventsPause turns null into DefaultPause, so PostProcessEvents can
// call it unchecked.
std::atomic<PFN_POST_PROCESS_EVENTS_PAUSE> g_pfnPause{&DefaultPause};

bool IsShutDownState()
{
    // One load serves both comparisons, so they judge the same state even if another thread
    // changes it in between.
    const LONG state = CBasicError::GetModuleInfo().nProgState.load();
    return state == PROGSTATE_SHUTDOWN || state == PROGSTATE_STOPPED;
}

// Same status and, when valid, the same value.
bool SameTime(const COleDateTime& a, const COleDateTime& b)
{
    // Two null dates therefore count as equal, while a null and a valid date do not.
    if (a.GetStatus() != b.GetStatus()) return false;
    return a.GetStatus() != COleDateTime::valid || a == b;
}

} // namespace

// Returns string literals, so the pointer stays valid for the whole run and needs no release. A
// kind added to the enumeration needs a case here, or FormatEvent leaves out its type.
const char* GetEventTypeName(std::int32_t nEventType) noexcept
{
    switch (nEventType) {
#if !defined(DCS_INPROC_EVENT_KINDS)
    // These three names do not exist in the in-process numbering, so their cases must stay inside
    // the condition.
    case EVT_EMPTY:
        return "EVT_EMPTY";
    case EVT_VISI_START:
        return "EVT_VISI_START";
    case EVT_VISI_STOP:
        return "EVT_VISI_STOP";
#endif
    case EVT_VISI:
        return "EVT_VISI";
    case EVT_TIMER:
        return "EVT_TIMER";
    case EVT_PROG_START:
        return "EVT_PROG_START";
    case EVT_BEFORE_SHIFT_END:
        return "EVT_BEFORE_SHIFT_END";
    case EVT_SHIFT_END:
        return "EVT_SHIFT_END";
    case EVT_SHUT_DOWN:
        return "EVT_SHUT_DOWN";
    case EVT_FINISH_OLD_SHIFT_FILES:
        return "EVT_FINISH_OLD_SHIFT_FILES";
    case EVT_CREATE_SHIFT_INFO:
        return "EVT_CREATE_SHIFT_INFO";
    case EVT_BEFORE_FILE_MOVE:
        return "EVT_BEFORE_FILE_MOVE";
    case EVT_FILE_MOVE:
        return "EVT_FILE_MOVE";
    case EVT_AFTER_FILE_MOVE:
        return "EVT_AFTER_FILE_MOVE";
    case EVT_UPDATE_EXISTING_FILES:
        return "EVT_UPDATE_EXISTING_FILES";
    case EVT_CREATE_NEW_SHIFT_FILES:
        return "EVT_CREATE_NEW_SHIFT_FILES";
    case EVT_SHIFT_START:
        return "EVT_SHIFT_START";
    case EVT_BEFORE_BRAND_CHANGE:
        return "EVT_BEFORE_BRAND_CHANGE";
    case EVT_CHANGE_BRAND_INFO:
        return "EVT_CHANGE_BRAND_INFO";
    case EVT_BRAND_CHANGE:
        return "EVT_BRAND_CHANGE";
    case EVT_PLC_READY_CHANGED:
        return "EVT_PLC_READY_CHANGED";
    case EVT_WRITE_SYS_TIME_CHANGED:
        return "EVT_WRITE_SYS_TIME_CHANGED";
    case EVT_CHANGE_SYS_TIME:
        return "EVT_CHANGE_SYS_TIME";
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

void tagVisiVarEntry::SetName(const std::string& strName)
{
    // Longer names are cut to leave room for the terminator. The rest of the array is zeroed,
    // because entries copy all NAME_SIZE bytes and not just the text.
    const std::size_t n = std::min(strName.size(), NAME_SIZE - 1);
    std::memcpy(szName, strName.data(), n);
    std::memset(szName + n, 0, NAME_SIZE - n);
}

std::string tagVisiVarEntry::Format() const
{
    std::string s = "Name: ";
    // strnlen stops at the array's end, so a name filled without a terminator is not read past it.
    s.append(szName, strnlen(szName, NAME_SIZE));
    s += "; VisiId: " + std::to_string(lVisiId);
    s += "; Type: " + std::to_string(lType);
    s += "; Mode: " + std::to_string(nMode);
    s += "; VarCount: " + std::to_string(lCount);
    s += "; Time: " + tTime.Format();
    s += "; Value: '" + vValue.GetAsString() + "'";
    return s;
}

tagEventEntry::tagEventEntry() : tEventTime(COleDateTime::GetCurrentTime()) {}

tagEventEntry::tagEventEntry(std::int32_t nType) : nEventType(nType), tEventTime(COleDateTime::GetCurrentTime()) {}

tagEventEntry::tagEventEntry(std::int32_t nType, const COleDateTime& tTime) : nEventType(nType), tEventTime(tTime) {}

tagEventEntry::tagEventEntry(const tagVisiVarEntry& var, std::int32_t nElement)
    : nEventType(EVT_VISI), tEventTime(COleDateTime::GetCurrentTime()), nInfoIdx(nElement)
{
    // The name may not have come through SetName, so the last byte is forced to zero after the
    // copy. lCount and bIsManualShiftChange keep their defaults.
    std::memcpy(VisiVar.szName, var.szName, tagVisiVarEntry::NAME_SIZE);
    VisiVar.szName[tagVisiVarEntry::NAME_SIZE - 1] = '\0';
    VisiVar.lVisiId = var.lVisiId;
    VisiVar.lType = var.lType;
    VisiVar.nMode = var.nMode;
    VisiVar.tTime = var.tTime;
    VisiVar.vValue = var.vValue;
}

// ---------------------------------------------------------------------------------------------
// Receivers
// ---------------------------------------------------------------------------------------------

#if defined(DCS_INPROC_EVENT_KINDS)

CProcessEvents::CProcessEvents(bool bRegisterNow) : CImpRegEntry<CProcessEvents, CEventList>(this, bRegisterNow) {}

CProcessEvents::~CProcessEvents() = default;

void CProcessEvents::RegisterEvents()
{
    Register();
}

void CProcessEvents::UnregisterEvents() noexcept
{
    Unregister();
}

#else

// Registering here makes the receiver reachable while only its base part exists. A delivery on
// another thread at that moment would call the empty base ProcessEvent, and the derived class
// would miss the event.
CProcessEvents::CProcessEvents(bool bRegisterNow)
{
    if (bRegisterNow) RegisterEvents();
}

void CProcessEvents::RegisterEvents()
{
    // A second Add would put the receiver on the list twice, and it would get each event twice.
    if (m_bRegistered) return;
    if (CEventList* pList = CEventList::GetThisPtr(false)) {
        pList->Add(this);
        // Set only after Add has returned, so a receiver whose Add throws still counts as
        // unregistered.
        m_bRegistered = true;
    }
}

CProcessEvents::~CProcessEvents()
{
    UnregisterEvents();
}

void CProcessEvents::UnregisterEvents()
{
    // Makes repeated calls harmless, such as an explicit call followed by the one in the
    // destructor. Removal needs the receiver lock, so on another thread it waits for a running
    // delivery to end; the caller must not hold a lock that a receiver needs.
    if (!m_bRegistered) return;
    m_bRegistered = false;
    if (CEventList* pList = CEventList::GetThisPtr(false)) pList->Remove(this);
}

#endif

void CProcessEvents::ProcessEvent(const tagEventEntry& entry)
{
    (void)entry;
}

void CEventList::Deliver(const tagEventEntry& entry)
{
    const bool bTiming = IsCoreTimingOn();
    // Only the first EVT_BEFORE_SHIFT_END starts the measurement; repeats before the next
    // EVT_SHIFT_START do not restart it.
    if (bTiming && entry.nEventType == EVT_BEFORE_SHIFT_END && !m_bShiftChange) {
        m_tShiftChange = std::chrono::steady_clock::now();
        m_nShiftChangeCpu = CoreThreadCpuMicroseconds();
        m_bShiftChange = true;
    }
    // The walk uses an index and reads the size anew each time, because ProcessEvent may add or
    // remove receivers on this thread. One appended during the walk still gets the current event.
    // The index is a member so that OnRemoved can correct it.
    for (m_nCursor = 0; m_nCursor < static_cast<std::ptrdiff_t>(m_RegList.size()); ++m_nCursor) {
        CProcessEvents* pReceiver = m_RegList[static_cast<std::size_t>(m_nCursor)];
        try {
            pReceiver->ProcessEvent(entry);
        } catch (...) {
            // One receiver's exception must not keep the event from the others, so it goes to the
            // error list and the walk continues. The function name is filled in only when the
            // error carries none.
            CBasicError error = CBasicError::FromCurrentException("CEventList::OnProcessEvent");
            if (error.GetErrorInfo().strFunction.empty())
                error.GetErrorInfo().strFunction = "CEventList::OnProcessEvent";
            error.AddToList();
        }
    }
    // Tells OnRemoved that no walk is running, so later removals leave the cursor alone.
    m_nCursor = -1;
    if (bTiming && entry.nEventType == EVT_SHIFT_START && m_bShiftChange) {
        CoreTimingRecord("shift", m_tShiftChange, CoreThreadCpuMicroseconds() - m_nShiftChangeCpu);
        m_bShiftChange = false;
    }
}

// With the cursor at 2, removing index 1 or 2 moves it to 1, and the loop's increment then reaches
// the receiver that slid into place 2. Removing index 4 changes nothing. If the receiver at 0
// removes itself, the cursor becomes -1 and the walk goes on at 0.
void CEventList::OnRemoved(std::size_t nIndex)
{
    // A receiver removed during a delivery (on the delivering thread): the one after it is
    // not skipped.
    if (m_nCursor >= 0 && static_cast<std::ptrdiff_t>(nIndex) <= m_nCursor) --m_nCursor;
}

// ---------------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------------

CEventList::CEventList() : CSingleObject<CEventList>("CEventList")
{
    ::InitializeCriticalSection(&m_csQueue);
}

CEventList::~CEventList()
{
    {
        // The inner block releases the lock before the critical section is deleted. The index goes
        // first because its iterators point into the queue.
        UseCricticalSection lock(&m_csQueue, "CEventList::~CEventList");
        m_PendingVisi.clear();
        m_Queue.clear();
    }
    ::DeleteCriticalSection(&m_csQueue);
    // The registration list and its lock go with the member; the singleton slot with the base.
}

void CEventList::AddEvent(const tagEventEntry& entry)
{
    const bool bVisi = entry.nEventType == EVT_VISI;
    // Only value changes are refused; other kinds, EVT_SHUT_DOWN among them, are still queued in
    // these states.
    if (bVisi && IsShutDownState()) return;
    UseCricticalSection lock(&m_csQueue, "CEventList::AddEvent");
    if (bVisi) {
        // Id and element index fill the upper and lower 32 bits: id 5, element 2 gives 5 * 2^32 +
        // 2 = 21474836482, so two elements never share a key.
        const std::uint64_t key = VisiKey(entry.VisiVar.lVisiId, entry.nInfoIdx);
        const auto found = m_PendingVisi.find(key);
        if (found != m_PendingVisi.end()) {
            // Overwriting in place keeps the entry's turn. If an element changes to 10, 11 and 12
            // before a delivery, receivers see one event with 12, at the position where 10 was
            // queued.
            tagVisiVarEntry& queued = found->second->VisiVar;
            std::memcpy(queued.szName, entry.VisiVar.szName, tagVisiVarEntry::NAME_SIZE);
            queued.lVisiId = entry.VisiVar.lVisiId;
            queued.lType = entry.VisiVar.lType;
            queued.nMode = entry.VisiVar.nMode;
            queued.tTime = entry.VisiVar.tTime;
            queued.vValue = entry.VisiVar.vValue;
            return;
        }
        m_Queue.push_back(entry);
        // If the index insertion fails, the new entry is taken back. Otherwise it would sit in the
        // queue unindexed, and the next change of that element would add a second entry. The lock
        // guarantees that the last entry is still this one.
        try {
            m_PendingVisi.emplace(key, std::prev(m_Queue.end()));
        } catch (...) {
            m_Queue.pop_back();
            throw;
        }
        return;
    }
    m_Queue.push_back(entry);
}

bool CEventList::GetNextEvent(tagEventEntry& out)
{
    out.nEventType = EVT_NO_EVENT;
    UseCricticalSection lock(&m_csQueue, "CEventList::GetNextEvent");
    if (m_Queue.empty()) return false;
    const Queue::iterator first = m_Queue.begin();
    // The index entry goes before the list node. From here on, a new change of this element, even
    // one made by a receiver handling this event, is queued as a new entry instead of being
    // written into an erased one.
    if (first->nEventType == EVT_VISI) {
        const auto found = m_PendingVisi.find(VisiKey(first->VisiVar.lVisiId, first->nInfoIdx));
        if (found != m_PendingVisi.end() && found->second == first) m_PendingVisi.erase(found);
    }
    out = *first;
    m_Queue.erase(first);
    return true;
}

void CEventList::OnProcessEvent()
{
    m_nRunEvents = m_nRunVisi = 0;
    if (IsShutDownState()) return;
    // Counted in locals because a nested call from a receiver resets the members to 0 before it
    // returns.
    long nCount = 0, nVisi = 0;
    {
        UseCricticalSection lock(&m_csRegList);
        // A critical section lets its owning thread enter again, so the lock alone would not stop
        // a nested call; the flag does.
        if (m_bDelivering) return;
        // Clears the flag even when an exception leaves the block. Declared after the lock, it is
        // destroyed before it, so the flag changes only under the lock.
        struct DeliveryMark {
            bool& flag;
            explicit DeliveryMark(bool& f) : flag(f) { flag = true; }
            ~DeliveryMark() { flag = false; }
        } mark(m_bDelivering);
        ++m_nRunNumber;
        tagEventEntry entry;
        // GetNextEvent has released the queue lock by the time Deliver runs. The program state is
        // not tested again, so a run that has started drains the queue.
        while (GetNextEvent(entry)) {
            ++nCount;
            if (entry.nEventType == EVT_VISI) ++nVisi;
            Deliver(entry);
        }
    }
    m_nRunEvents = nCount;
    m_nRunVisi = nVisi;
    if (nCount > TRACE_EVENT_COUNT) CoreTrace("%s; Anhzahl Events: %li\n", "CEventList::OnProcessEvent", nCount);
}

void CEventList::DeleteTimerEvents(const COleDateTime& tFrom, const COleDateTime& tTo)
{
    UseCricticalSection lock(&m_csQueue, "CEventList::DeleteTimerEvents");
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        const COleDateTime& t = it->tEventTime;
        // With tFrom 10:00:00 and tTo 10:00:05, stamps of 09:59:59, 10:00:05 and 10:00:06 go,
        // while 10:00:00 to 10:00:04 stay. Timer entries are not in m_PendingVisi, so no index
        // needs updating.
        if (it->nEventType == EVT_TIMER && (t < tFrom || t > tTo || SameTime(t, tTo)))
            it = m_Queue.erase(it);
        else
            ++it;
    }
}

void CEventList::DeleteEvents(std::int32_t nEventType, const COleDateTime& tFrom, const COleDateTime& tTo)
{
    UseCricticalSection lock(&m_csQueue, "CEventList::DeleteEvents");
    // Both dates are ignored in this case.
    if (nEventType == EVT_NO_EVENT) {
        m_PendingVisi.clear();
        m_Queue.clear();
        return;
    }
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        // The ordering operators are false unless both dates are valid; == also holds for two
        // null dates.
        const COleDateTime& t = it->tEventTime;
        if (it->nEventType == nEventType && (t < tFrom || t > tTo || t == tTo)) {
            // Without this, the index would keep an iterator to the erased node, and the next
            // change of the element would write through it.
            if (it->nEventType == EVT_VISI) {
                const auto found = m_PendingVisi.find(VisiKey(it->VisiVar.lVisiId, it->nInfoIdx));
                if (found != m_PendingVisi.end() && found->second == it) m_PendingVisi.erase(found);
            }
            it = m_Queue.erase(it);
        } else {
            ++it;
        }
    }
}

std::string CEventList::FormatEvent(const tagEventEntry& entry)
{
    std::string s = entry.tEventTime.Format();
    s += "; ";
    // A kind without a name leaves out the whole type part, and its number is not printed either.
    if (const char* pszName = GetEventTypeName(entry.nEventType)) {
        s += "Type: ";
        s += pszName;
        s += "; ";
    }
    s += "InfoIdx/Offset: " + std::to_string(entry.nInfoIdx);
    s += "; IsManualShiftChange: " + std::to_string(entry.bIsManualShiftChange);
    s += "; VisiVarInfo: '" + entry.VisiVar.Format() + "'";
    return s;
}

std::size_t CEventList::GetQueueLength()
{
    // Producers may change the queue at any time, so the result can be outdated once the lock is
    // released.
    UseCricticalSection lock(&m_csQueue);
    return m_Queue.size();
}

// ---------------------------------------------------------------------------------------------
// Waking the service thread
// ---------------------------------------------------------------------------------------------

void SetProcessEventsThread(DWORD dwThreadId) noexcept
{
    g_dwProcessEventsThread = dwThreadId;
}

DWORD GetProcessEventsThread() noexcept
{
    return g_dwProcessEventsThread.load();
}

void SetProcessEventsNoPauseThread(DWORD dwThreadId) noexcept
{
    g_dwNoPauseThread = dwThreadId;
}

void PostProcessEvents()
{
    // Read once, so the test, the post and the comparison below all use the same thread id.
    const DWORD dwTarget = g_dwProcessEventsThread.load();
    if (dwTarget == 0) return;
    ::PostThreadMessage(dwTarget, WM_PROCESS_EVENTS, 0, 0);
    const DWORD dwSelf = ::GetCurrentThreadId();
    // Pausing the service thread would only delay the message it has just posted to itself.
    if (dwSelf != dwTarget && dwSelf != g_dwNoPauseThread.load()) g_pfnPause.load()(POST_PROCESS_EVENTS_PAUSE_MS);
}

PFN_POST_PROCESS_EVENTS_PAUSE SetPostProcessEventsPause(PFN_POST_PROCESS_EVENTS_PAUSE pfn) noexcept
{
    return g_pfnPause.exchange(pfn != nullptr ? pfn : &DefaultPause);
}

void PushEvent(const tagEventEntry& entry)
{
    // Only queues the event; waking the service thread takes a separate PostProcessEvents call.
    if (CEventList* pList = CEventList::GetThisPtr(false)) pList->AddEvent(entry);
}
