// The event list: the process-wide queue of everything several objects of the collection
// service react to (HMI value changes, the one-second timer, program start and shutdown, HMI
// start and stop, shift ends, file moves, brand and clock changes).
//
// Producers on any thread add events (AddEvent). Only the service thread takes them out and
// hands each, in queue order, to every registered receiver in registration order
// (OnProcessEvent). A value change of an HMI variable element that is still queued replaces
// the queued value instead of adding an entry, so a fast-changing variable cannot flood the
// queue.
//
// Locks: the receiver lock before the queue lock, never the other way round. Delivery holds
// the receiver lock for the whole run and takes the queue lock for each event it takes out;
// producers take only the queue lock and never wait for a delivery.
#pragma once

#include "collection/core/EventKinds.h"
#include "collection/core/ImpRegList.h"
#include "collection/core/VisiVarEntry.h"
#include "foundation/SingleObject.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

// Thread message that makes the service thread process the event list.
constexpr UINT WM_PROCESS_EVENTS = WM_USER + 8; // 1032

// One event, copied by value into and out of the queue.
struct tagEventEntry {
    std::int32_t nEventType = EVT_NO_EVENT;
    COleDateTime tEventTime; // the time of the event (of the value change for EVT_VISI)
    // Shift events: the shift change was manual. EVT_VISI: the variable's link index.
    std::int32_t bIsManualShiftChange = 0;
    // Info index or element offset. EVT_VISI: the element index (0 for a single value).
    std::int32_t nInfoIdx = 0;
    // Clock changes (EVT_WRITE_SYS_TIME_CHANGED, EVT_CHANGE_SYS_TIME): the clock before and
    // after the change. The list copies them and never interprets them.
    DATE dtOldSysTime = 0.0;
    DATE dtNewSysTime = 0.0;
    tagVisiVarEntry VisiVar; // the variable part; lCount is never carried into an event
    std::string strText1, strText2, strText3;

    // No event (kind 0), stamped now.
    tagEventEntry();
    // An event of a kind, stamped now.
    explicit tagEventEntry(std::int32_t nType);
    // An event of a kind with the given time (EVT_TIMER of a given second).
    tagEventEntry(std::int32_t nType, const COleDateTime& tTime);
    // An EVT_VISI event of one variable element: name, id, type, mode, the variable's own time
    // and value are copied (not the element count); stamped now.
    tagEventEntry(const tagVisiVarEntry& var, std::int32_t nElement);
};

class CEventList;

#if defined(DCS_INPROC_EVENT_KINDS)

// Receiver of the event list (in-process build): registered for exactly its lifetime.
//
// Constructing a receiver while no event list exists throws application error 13 naming
// "CImpRegEntry<class CProcessEvents,class CEventList>::CImpRegEntry"; destroying one after
// the list is gone does nothing. A receiver built or destroyed on a thread other than the
// service thread while deliveries may run passes false to the constructor, calls
// RegisterEvents() as the last step of its own constructor and UnregisterEvents() as the first
// step of its destructor.
class CProcessEvents : public CImpRegEntry<CProcessEvents, CEventList>
{
  public:
    explicit CProcessEvents(bool bRegisterNow = true);
    virtual ~CProcessEvents();

    // Handles one event; called on the service thread. The base does nothing.
    virtual void ProcessEvent(const tagEventEntry& entry);

    // Appends the receiver to the event list (error 13 without a list).
    void RegisterEvents();
    // Removes the receiver from the event list now (idempotent).
    void UnregisterEvents() noexcept;
};

#else

// Receiver of the event list.
//
// A receiver appends itself to the event list in its constructor and removes itself in its
// destructor, both only when the event list exists; one created while there is no event list
// receives nothing.
//
// A receiver built or destroyed on a thread other than the service thread while deliveries may
// run should not be reachable half-built: it passes false to the constructor, calls
// RegisterEvents() as the last step of its own constructor and UnregisterEvents() as the first
// step of its destructor.
class CProcessEvents
{
  public:
    explicit CProcessEvents(bool bRegisterNow = true);
    virtual ~CProcessEvents();
    CProcessEvents(const CProcessEvents&) = delete;
    CProcessEvents& operator=(const CProcessEvents&) = delete;

    // Handles one event; called on the service thread. The base does nothing.
    virtual void ProcessEvent(const tagEventEntry& entry);

    // Appends the receiver to the event list when the list exists and it is not registered yet.
    void RegisterEvents();
    // Removes the receiver from the event list now (idempotent).
    void UnregisterEvents();

  private:
    bool m_bRegistered = false;
};

#endif

class CEventList : public CSingleObject<CEventList>, public CImpRegList<CEventList, CProcessEvents>
{
  public:
    // Above this many events in one delivery run the count is traced.
    static constexpr long TRACE_EVENT_COUNT = 100;

    CEventList();
    ~CEventList() override;

    // Queues a copy of the entry. An EVT_VISI entry for a variable element (lVisiId, nInfoIdx)
    // that has a queued EVT_VISI entry only replaces that entry's variable part (name, id,
    // type, mode, time, value); the queued entry keeps its place, kind, time stamp and other
    // fields. HMI value changes are not queued while the program shuts down or has stopped
    // (program state 3 or 4), because they would never be delivered. Any thread.
    void AddEvent(const tagEventEntry& entry);
    // Takes the oldest entry out (out gets kind EVT_NO_EVENT first); false when the queue is empty.
    bool GetNextEvent(tagEventEntry& out);
    // Delivers every queued event to every receiver; events added meanwhile are delivered in
    // the same call. Does nothing in program state 3 or 4. Service thread only; a call made
    // from inside a delivery returns at once (the running delivery takes the new events).
    void OnProcessEvent();
    // Removes the queued EVT_TIMER entries stamped before tFrom, after tTo or at tTo.
    void DeleteTimerEvents(const COleDateTime& tFrom, const COleDateTime& tTo);
    // Kind 0 (EVT_NO_EVENT): empties the queue. Otherwise removes the queued entries of that
    // kind stamped before tFrom, after tTo or at tTo (a null stamp goes when tTo is null too);
    // a comparison with an invalid date is false, so such an entry stays.
    void DeleteEvents(std::int32_t nEventType, const COleDateTime& tFrom, const COleDateTime& tTo);
    // One line describing an entry, for traces.
    static std::string FormatEvent(const tagEventEntry& entry);

    std::size_t GetQueueLength();
    // The events and the HMI value changes (EVT_VISI) of the last delivery run (0 when it
    // returned at once). Service thread.
    long GetLastRunEvents() const { return m_nRunEvents; }
    long GetLastRunVisiEvents() const { return m_nRunVisi; }
    // Numbers the delivery runs (1, 2, ...; 0 before the first); during a run, its own number.
    // A receiver may keep a reading of the HMI for the rest of the run it was taken in.
    std::uint64_t GetRunNumber() const { return m_nRunNumber.load(); }
    std::size_t GetReceiverCount() { return GetCount(); }

    // The function the registration of a receiver names in its error 13.
    static constexpr const char* s_pszRegEntryConstructor =
        "CImpRegEntry<class CProcessEvents,class CEventList>::CImpRegEntry";

  protected:
    void OnRemoved(std::size_t nIndex) override;

  private:
    // Delivers one entry to every receiver in order (receiver lock held by the caller).
    void Deliver(const tagEventEntry& entry);

    using Queue = std::list<tagEventEntry>;
    static std::uint64_t VisiKey(std::int32_t lVisiId, std::int32_t nInfoIdx)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(lVisiId)) << 32) |
               static_cast<std::uint32_t>(nInfoIdx);
    }

    std::ptrdiff_t m_nCursor = -1; // receiver being called, -1 outside a delivery
    Queue m_Queue;
    // The queued EVT_VISI entries by variable element.
    std::unordered_map<std::uint64_t, Queue::iterator> m_PendingVisi;
    CRITICAL_SECTION m_csQueue;
    bool m_bDelivering = false; // guarded by the receiver lock
    long m_nRunEvents = 0, m_nRunVisi = 0;
    std::atomic<std::uint64_t> m_nRunNumber{0};
    // With the timing record on: when the delivery of a shift's end began.
    std::chrono::steady_clock::time_point m_tShiftChange{};
    std::int64_t m_nShiftChangeCpu = 0;
    bool m_bShiftChange = false;
};

// The thread that processes the event list: PostProcessEvents wakes it. The service thread
// sets itself at its start and 0 at its end.
void SetProcessEventsThread(DWORD dwThreadId) noexcept;
DWORD GetProcessEventsThread() noexcept;
// A further thread that PostProcessEvents never pauses (the in-process build's window thread).
void SetProcessEventsNoPauseThread(DWORD dwThreadId) noexcept;

// The pause of PostProcessEvents (::Sleep unless replaced); returns the previous one.
using PFN_POST_PROCESS_EVENTS_PAUSE = void (*)(DWORD dwMilliseconds);
PFN_POST_PROCESS_EVENTS_PAUSE SetPostProcessEventsPause(PFN_POST_PROCESS_EVENTS_PAUSE pfn) noexcept;

// Wakes the service thread to process the queue: posts WM_PROCESS_EVENTS to it, then pauses
// the caller 50 ms so that the service thread gets to it; the service thread itself is never
// paused. Does nothing while there is no service thread.
void PostProcessEvents();
// Adds a copy of the entry to the event list when the list exists.
void PushEvent(const tagEventEntry& entry);
