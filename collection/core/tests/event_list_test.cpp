// The event list: queueing and merging of HMI value changes, delivery to the receivers in
// registration order, failures of receivers, timer clean-up, the program states that stop
// delivery, waking the service thread, and producers on several threads. The same tests run
// in the in-process build's numbering (DCS_INPROC_EVENT_KINDS), with its registration rules
// and DeleteEvents.
#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace
{

using dcs_test::CoreTest;

// Puts hand-made entries into a CEventList and checks which receivers get them, in what order and
// with what content. Receivers derive from CProcessEvents and normally join the list in their
// constructor, so the list has to exist before them; OnProcessEvent then empties the queue into
// them. The tests before the service thread section call it on their own thread. The later ones
// let CServiceThread call it, woken through PostProcessEvents. The thread ids and the pause
// function behind that are global settings, which the fixture resets after a test.
tagEventEntry Change(std::int32_t lVisiId, std::int32_t nElement, LONG lValue, const char* name = "M01.Speed")
{
    tagVisiVarEntry var;
    var.SetName(name);
    var.lVisiId = lVisiId;
    var.lType = 310;
    var.nMode = 2;
    // Not 0, so the tests that expect a count of 0 in the finished entry prove that it is cleared.
    var.lCount = 8;
    // The remainder keeps the seconds within 0 to 59: value 100 gives 06:00:40 and value 200 gives
    // 06:00:20, so two changes can be told apart by their time as well.
    var.tTime = COleDateTime(2026, 3, 1, 6, 0, lValue % 60);
    var.vValue = tagZarvoVARIANT(lValue);
    return tagEventEntry(var, nElement);
}

// Builds an entry without a variable part on one fixed day, so tests of time spans differ only in
// the clock time.
tagEventEntry At(std::int32_t nType, int hour, int minute, int second = 0)
{
    return tagEventEntry(nType, COleDateTime(2026, 3, 1, hour, minute, second));
}

// Records what it receives; optional action per event.
class CRecorder : public CProcessEvents
{
  public:
    // The base constructor registers the object. The log is not owned and must outlive the
    // recorder; several recorders can share one log, which then shows the order of calls across
    // them.
    explicit CRecorder(std::vector<std::string>* pLog = nullptr, const char* name = "") : m_pLog(pLog), m_name(name) {}
    // Leaves the list while m_events and m_action still exist. The base destructor would run only
    // after these members are gone.
    ~CRecorder() override { UnregisterEvents(); }
    void ProcessEvent(const tagEventEntry& entry) override
    {
        // Event and name are stored before the action runs, so the log keeps the order of the
        // calls even if the action changes the receivers or calls the list again.
        m_events.push_back(entry);
        if (m_pLog) m_pLog->push_back(m_name);
        if (m_action) m_action(entry);
    }
    std::vector<tagEventEntry> m_events;
    std::function<void(const tagEventEntry&)> m_action;

  private:
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

// A receiver that may be built and destroyed on any thread while deliveries run.
class CSafeRecorder : public CProcessEvents
{
  public:
    // Passing false puts off registration to the constructor body. By then the members are set and
    // ProcessEvent resolves to this class; registering in the base constructor would let another
    // thread deliver to a half-built object.
    CSafeRecorder() : CProcessEvents(false) { RegisterEvents(); }
    // The object must be out of the list before its own part is destroyed, since a delivery may be
    // running on another thread.
    ~CSafeRecorder() override { UnregisterEvents(); }
    void ProcessEvent(const tagEventEntry&) override { ++m_nEvents; }
    int m_nEvents = 0;
};

class EventListTest : public CoreTest
{
  protected:
    void TearDown() override
    {
        // These settings outlive the list. A thread id left behind would make a later
        // PostProcessEvents post to a thread that has ended.
        SetProcessEventsThread(0);
        SetProcessEventsNoPauseThread(0);
        SetPostProcessEventsPause(nullptr);
        CoreTest::TearDown();
    }
    // As a fixture member it is built before the receivers in a test body and destroyed after
    // them.
    CEventList list;
};

// Four calls leave three entries. The merge goes by variable id and element, here 7 and 2; the
// name plays no part, since "M01.Speed2" still merges into the entry queued as "M01.Speed".
TEST_F(EventListTest, TwoChangesOfOneElementMergeAtTheFirstPlace)
{
    CRecorder receiver;
    tagEventEntry first = Change(7, 2, 100);
    first.tEventTime = COleDateTime(2026, 3, 1, 6, 0, 0);
    list.AddEvent(first);
    list.AddEvent(At(EVT_TIMER, 6, 0, 1));
    tagEventEntry second = Change(7, 2, 200, "M01.Speed2");
    second.tEventTime = COleDateTime(2026, 3, 1, 6, 0, 5);
    // Marks a field outside the variable part; the merged entry must still show the first entry's
    // 0 there.
    second.bIsManualShiftChange = 99;
    list.AddEvent(second);
    list.AddEvent(Change(7, 3, 300)); // another element of the same array
    EXPECT_EQ(list.GetQueueLength(), 3u);

    list.OnProcessEvent();
    ASSERT_EQ(receiver.m_events.size(), 3u);
    const tagEventEntry& merged = receiver.m_events[0];
    EXPECT_EQ(merged.nEventType, EVT_VISI);
    EXPECT_EQ(merged.VisiVar.vValue.lVal, 200);        // the later value
    EXPECT_STREQ(merged.VisiVar.szName, "M01.Speed2"); // and the later variable part
    EXPECT_EQ(merged.VisiVar.tTime, second.VisiVar.tTime);
    EXPECT_EQ(merged.tEventTime, COleDateTime(2026, 3, 1, 6, 0, 0)); // the first's time stamp
    EXPECT_EQ(merged.bIsManualShiftChange, 0);                       // and its other fields
    EXPECT_EQ(merged.VisiVar.lCount, 0);                             // no element count in events
    EXPECT_EQ(receiver.m_events[1].nEventType, EVT_TIMER);
    EXPECT_EQ(receiver.m_events[2].nInfoIdx, 3);

    // Once delivered, a new change is queued again.
    list.AddEvent(Change(7, 2, 400));
    // Delivery must also forget that element 2 of variable 7 was queued. Otherwise this change
    // would be merged into an entry that is gone and would be lost.
    EXPECT_EQ(list.GetQueueLength(), 1u);
}

TEST_F(EventListTest, ChangesMergeOnlyIntoQueuedValueChanges)
{
    // Entries of other kinds carry variable id 0 and element 0; a change of variable 0,
    // element 0 must not overwrite them.
    CRecorder receiver;
    list.AddEvent(At(EVT_TIMER, 6, 0));
    tagEventEntry shift(EVT_SHIFT_END);
    shift.strText1 = "A";
    list.AddEvent(shift);
    // The first change finds no queued value change and becomes the third entry; the second merges
    // into it, so that entry arrives with value 2.
    list.AddEvent(Change(0, 0, 1));
    list.AddEvent(Change(0, 0, 2));
    list.OnProcessEvent();
    ASSERT_EQ(receiver.m_events.size(), 3u);
    EXPECT_EQ(receiver.m_events[0].nEventType, EVT_TIMER);
    EXPECT_EQ(receiver.m_events[1].nEventType, EVT_SHIFT_END);
    EXPECT_EQ(receiver.m_events[1].strText1, "A");
    EXPECT_EQ(receiver.m_events[2].nEventType, EVT_VISI);
    EXPECT_EQ(receiver.m_events[2].VisiVar.vValue.lVal, 2);
}

TEST_F(EventListTest, ReceiversGetEveryEventInRegistrationOrder)
{
    std::vector<std::string> log;
    CRecorder a(&log, "a");
    // Held by pointer so that it can leave from the middle of the order while "a" and "c" stay.
    auto b = std::make_unique<CRecorder>(&log, "b");
    CRecorder c(&log, "c");
    EXPECT_EQ(list.GetReceiverCount(), 3u);
    list.AddEvent(tagEventEntry(EVT_PROG_START));
    list.AddEvent(tagEventEntry(EVT_TIMER));
    list.OnProcessEvent();
    // An event goes to all three receivers before the next event starts; the order is not "a",
    // "a", "b", "b".
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));

    b.reset();
    log.clear();
    list.AddEvent(tagEventEntry(EVT_TIMER));
    list.OnProcessEvent();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
}

TEST_F(EventListTest, ReceiversMayComeAndGoDuringADelivery)
{
    std::vector<std::string> log;
    auto a = std::make_unique<CRecorder>(&log, "a");
    CRecorder b(&log, "b");
    CRecorder c(&log, "c");
    // Declared outside the action, so the receiver created there lives on after the call and gets
    // the events that follow.
    std::unique_ptr<CRecorder> late;
    // "b" removes "a", which comes before it; "c" must still get the event.
    b.m_action = [&](const tagEventEntry&) { a.reset(); };
    // "c" adds a receiver and an event on the timer event; both take part in this run.
    c.m_action = [&](const tagEventEntry& e) {
        // The check on late keeps the action from replacing the receiver if another timer event
        // came.
        if (e.nEventType == EVT_TIMER && !late) {
            late = std::make_unique<CRecorder>(&log, "late");
            list.AddEvent(tagEventEntry(EVT_SHUT_DOWN));
            list.OnProcessEvent(); // nested: returns at once, the running delivery takes the event
        }
    };
    list.AddEvent(tagEventEntry(EVT_PROG_START));
    list.AddEvent(tagEventEntry(EVT_TIMER));
    list.OnProcessEvent();
    // Start event: "a", "b", "c", with "b" removing "a" after its turn. Timer event: "b", "c",
    // then "late", which joined during this very event. Shut-down event, queued by "c": "b", "c",
    // "late". A delivery loop must therefore survive both removal before its position and growth
    // at the end.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "b", "c", "late", "b", "c", "late"}));
    EXPECT_EQ(list.GetQueueLength(), 0u);
}

#if defined(DCS_INPROC_EVENT_KINDS)

// Uses CoreTest because EventListTest already owns a list, and the first part needs a state in
// which none exists.
TEST_F(CoreTest, ReceiversAndHandlersAreRegisteredForExactlyTheirLifetime)
{
    class CResults : public CProcessResults
    {
      public:
        void WriteResult(const tagValueLocation&, const tagZarvoVARIANT&) override {}
    };
    class CFetch : public CProcessFetch
    {
      public:
        bool FetchValue(const tagValueLocation&, tagZarvoVARIANT&) override { return false; }
    };
    // Without its list, each kind of registration fails with error 13 naming its constructor.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { CRecorder orphan; }, "CImpRegEntry<class CProcessEvents,class CEventList>::CImpRegEntry"},
        {[] { CResults orphan; }, "CImpRegEntry<class CProcessResults,class CDispResults>::CImpRegEntry"},
        {[] { CFetch orphan; }, "CImpRegEntry<class CProcessFetch,class CDispFetch>::CImpRegEntry"},
    };
    for (const auto& [make, function] : cases) {
        SCOPED_TRACE(function);
        try {
            make();
            ADD_FAILURE() << "no error 13";
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 13);
            EXPECT_EQ(e.GetErrorInfo().strFunction, function);
        }
    }

    // With the lists: registered while they live; one that outlives its list unregisters nothing.
    auto pList = std::make_unique<CEventList>();
    // Held by pointers so the lists can be destroyed before their entries, the reverse of what
    // scope order would give.
    auto pResults = std::make_unique<CDispResults>();
    auto pFetch = std::make_unique<CDispFetch>();
    auto pReceiver = std::make_unique<CRecorder>();
    auto pResult = std::make_unique<CResults>();
    auto pFetcher = std::make_unique<CFetch>();
    {
        CRecorder shortLived;
        // Two at this point: pReceiver and shortLived. The closing brace must bring the count back
        // to one.
        EXPECT_EQ(pList->GetReceiverCount(), 2u);
    }
    EXPECT_EQ(pList->GetReceiverCount(), 1u);
    EXPECT_EQ(pResults->GetCount(), 1u);
    EXPECT_EQ(pFetch->GetCount(), 1u);
    pList->AddEvent(tagEventEntry(EVT_TIMER));
    pList->OnProcessEvent();
    EXPECT_EQ(pReceiver->m_events.size(), 1u);
    pList.reset();
    pResults.reset();
    pFetch.reset();
    pReceiver.reset(); // after their lists: nothing happens
    pResult.reset();
    pFetcher.reset();
    EXPECT_TRUE(Errors().empty());
}

TEST_F(EventListTest, DeleteEventsByKindAndTime)
{
    CRecorder receiver;
    const COleDateTime t1(2026, 3, 1, 6, 0, 0), t2(2026, 3, 1, 14, 0, 0);
    list.AddEvent(At(EVT_TIMER, 5, 59, 59)); // before t1: dropped
    list.AddEvent(At(EVT_TIMER, 6, 0));      // t1: kept
    list.AddEvent(At(EVT_TIMER, 6, 0, 1));   // t1 + 1 s: kept
    list.AddEvent(At(EVT_TIMER, 14, 0));     // t2: dropped
    list.AddEvent(At(EVT_TIMER, 14, 0, 1));  // after t2: dropped
    list.AddEvent(At(EVT_SHIFT_END, 3, 0));  // another kind: kept
    tagEventEntry invalid(EVT_TIMER);
    invalid.tEventTime.SetStatus(COleDateTime::invalid);
    list.AddEvent(invalid); // compares false everywhere: kept
    tagEventEntry null(EVT_TIMER);
    null.tEventTime.SetStatus(COleDateTime::null);
    list.AddEvent(null); // kept while t2 is a date
    list.DeleteEvents(EVT_TIMER, t1, t2);
    // Of the eight entries three are dropped: 05:59:59, 14:00:00 and 14:00:01. The span therefore
    // includes its begin and excludes its end, and entries of another kind are not looked at.
    EXPECT_EQ(list.GetQueueLength(), 5u);

    COleDateTime none;
    none.SetStatus(COleDateTime::null);
    // Without an end date nothing is too late, so 06:00:00 and 06:00:01 stay. Only the entry with
    // the null stamp goes, which leaves four of the five.
    list.DeleteEvents(EVT_TIMER, t1, none); // a null stamp goes when to is null
    list.OnProcessEvent();
    ASSERT_EQ(receiver.m_events.size(), 4u);
    EXPECT_EQ(receiver.m_events[0].tEventTime, t1);
    EXPECT_EQ(receiver.m_events[1].tEventTime, COleDateTime(2026, 3, 1, 6, 0, 1));
    EXPECT_EQ(receiver.m_events[2].nEventType, EVT_SHIFT_END);
    EXPECT_EQ(receiver.m_events[3].tEventTime.GetStatus(), COleDateTime::invalid);

    // Kind 0 empties the queue, value changes included; a later change queues anew.
    list.AddEvent(Change(7, 0, 1));
    list.AddEvent(At(EVT_SHIFT_END, 3, 0));
    list.DeleteEvents(0, t1, t2);
    EXPECT_EQ(list.GetQueueLength(), 0u);
    // Emptying the queue must also drop the note that element 0 of variable 7 is queued, or this
    // change would find nothing to merge into and vanish.
    list.AddEvent(Change(7, 0, 2));
    EXPECT_EQ(list.GetQueueLength(), 1u);
}

#else

// Uses CoreTest, since the fixture's own list would already be there when the first receiver is
// built. Here the order of construction decides: orphan comes before the list and is not picked up
// later by itself, while registered comes after it and joins at once.
TEST_F(CoreTest, AReceiverCreatedWithoutListReceivesNothing)
{
    CRecorder orphan;
    CEventList list;
    CRecorder registered;
    list.AddEvent(tagEventEntry(EVT_TIMER));
    list.OnProcessEvent();
    EXPECT_TRUE(orphan.m_events.empty());
    EXPECT_EQ(registered.m_events.size(), 1u);
    orphan.RegisterEvents(); // it may still join
    list.AddEvent(tagEventEntry(EVT_TIMER));
    list.OnProcessEvent();
    // One event, not two: joining late does not bring back what was delivered before.
    EXPECT_EQ(orphan.m_events.size(), 1u);
}

#endif

TEST_F(EventListTest, FailingReceiverDoesNotStopTheOthers)
{
    class CThrower : public CProcessEvents
    {
      public:
        explicit CThrower(int kind) : m_kind(kind) {}
        void ProcessEvent(const tagEventEntry&) override
        {
            switch (m_kind) {
            case 0:
                throw CAppError(26, "bad value", "CMachineDataObj::EvalEvent");
            case 1:
                throw std::runtime_error("broken");
            default:
                // An int does not derive from std::exception, so a handler for that class would
                // not take it; only a catch-all does.
                throw 42;
            }
        }
        int m_kind;
    };
    CThrower app(0), stl(1), other(2);
    // Built after the three throwers and so called last; it gets an event only if all three
    // failures before it were caught.
    CRecorder last;
    for (int i = 0; i < 3; ++i)
        list.AddEvent(tagEventEntry(EVT_TIMER));
    list.OnProcessEvent();
    EXPECT_EQ(last.m_events.size(), 3u);
    const auto errors = Errors();
    // Three events times three throwers. The error of the CAppError keeps its own number 26 and
    // function name, which gives 3; the other two kinds carry no such data and are reported under
    // the name of the delivering function, which gives 6.
    ASSERT_EQ(errors.size(), 9u);
    int nApp = 0, nOwn = 0;
    for (const _ERROR_INFO& e : errors) {
        if (e.lErrorNo == 26) {
            ++nApp;
            EXPECT_EQ(e.strFunction, "CMachineDataObj::EvalEvent");
        } else {
            ++nOwn;
            EXPECT_EQ(e.strFunction, "CEventList::OnProcessEvent");
        }
    }
    EXPECT_EQ(nApp, 3);
    EXPECT_EQ(nOwn, 6);
}

TEST_F(EventListTest, NothingIsDeliveredWhileShuttingDown)
{
    CRecorder receiver;
    for (LONG state : {PROGSTATE_SHUTDOWN, PROGSTATE_STOPPED}) {
        SCOPED_TRACE(state);
        CBasicError::GetModuleInfo().nProgState = state;
        // The entry of the first pass stays in the queue, so the second pass starts at 1 and ends
        // at 2. That is why the length is compared with the one before.
        const std::size_t before = list.GetQueueLength();
        list.AddEvent(tagEventEntry(EVT_SHUT_DOWN));
        list.AddEvent(Change(5, 0, 1)); // HMI changes are no longer queued
        EXPECT_EQ(list.GetQueueLength(), before + 1);
        list.OnProcessEvent();
        EXPECT_EQ(list.GetQueueLength(), before + 1);
        EXPECT_TRUE(receiver.m_events.empty());
    }
}

TEST_F(EventListTest, CountIsTracedAbove100Events)
{
    CRecorder receiver;
    auto countTraces = [] {
        int n = 0;
        std::string last;
        // Goes through everything captured so far, so the count runs on over both deliveries. The
        // search text must match the trace letter for letter.
        for (const std::string& line : dcs_test::CapturedTraces())
            if (line.find("Anhzahl Events") != std::string::npos) {
                ++n;
                last = line;
            }
        return std::make_pair(n, last);
    };
    // Each change has its own variable id, so nothing merges and the queue really holds 100
    // entries, the largest number that leaves no trace.
    for (int i = 0; i < 100; ++i)
        list.AddEvent(Change(i, 0, i));
    list.OnProcessEvent();
    EXPECT_EQ(countTraces().first, 0);
    // The ids 0 to 99 were delivered above and queue anew, so 101 entries wait. That is the first
    // length to be traced, once for the delivery and not once per event.
    for (int i = 0; i < 101; ++i)
        list.AddEvent(Change(i, 0, i));
    list.OnProcessEvent();
    EXPECT_EQ(countTraces().first, 1);
    EXPECT_EQ(countTraces().second, "CEventList::OnProcessEvent; Anhzahl Events: 101\n");
}

TEST_F(EventListTest, DeleteTimerEventsKeepsTheShiftSpan)
{
    CRecorder receiver;
    list.AddEvent(At(EVT_TIMER, 5, 59, 59)); // before the span: dropped
    list.AddEvent(At(EVT_TIMER, 6, 0));      // at the begin: kept
    list.AddEvent(At(EVT_TIMER, 10, 0));     // inside: kept
    list.AddEvent(At(EVT_TIMER, 14, 0));     // at the end: dropped
    list.AddEvent(At(EVT_TIMER, 14, 0, 1));  // after: dropped
    list.AddEvent(At(EVT_SHIFT_END, 3, 0));  // another kind: kept
    tagEventEntry invalid(EVT_TIMER);
    invalid.tEventTime.SetStatus(COleDateTime::invalid);
    list.AddEvent(invalid); // no time to compare: kept
    // The begin belongs to the span and the end does not. Of seven entries three timer events go,
    // at 05:59:59, 14:00:00 and 14:00:01.
    list.DeleteTimerEvents(COleDateTime(2026, 3, 1, 6, 0, 0), COleDateTime(2026, 3, 1, 14, 0, 0));
    list.OnProcessEvent();
    ASSERT_EQ(receiver.m_events.size(), 4u);
    EXPECT_EQ(receiver.m_events[0].tEventTime.GetHour(), 6);
    EXPECT_EQ(receiver.m_events[1].tEventTime.GetHour(), 10);
    EXPECT_EQ(receiver.m_events[2].nEventType, EVT_SHIFT_END);
    EXPECT_EQ(receiver.m_events[3].tEventTime.GetStatus(), COleDateTime::invalid);
}

TEST_F(EventListTest, FormatEventLines)
{
    tagEventEntry e = Change(12, 3, 77, "M02.Status");
    e.tEventTime = COleDateTime(2026, 3, 1, 6, 30, 0);
    const std::string line = CEventList::FormatEvent(e);
    // The line opens with the event time in the text form of COleDateTime::Format. Its length is
    // taken from the same call, so the check does not depend on how that form looks.
    EXPECT_EQ(line.substr(0, e.tEventTime.Format().size()), e.tEventTime.Format());
    // VarCount is 0 although Change sets 8, and this entry was never queued: the count is cleared
    // when the entry is built from the variable.
    EXPECT_NE(line.find("; Type: EVT_VISI; InfoIdx/Offset: 3; IsManualShiftChange: 0; VisiVarInfo: 'Name: M02.Status; "
                        "VisiId: 12; Type: 310; Mode: 2; VarCount: 0; Time: "),
              std::string::npos)
        << line;
    // The first quote after 77 closes the value, the second closes the VisiVarInfo part.
    EXPECT_NE(line.find("; Value: '77''"), std::string::npos) << line;
    // 23 and, below, -1 lie outside the known kinds. The line must still be built, without a name
    // and without reading past the names.
    e.nEventType = 23;
    EXPECT_EQ(CEventList::FormatEvent(e).find("Type: EVT"), std::string::npos);
    e.nEventType = -1;
    EXPECT_EQ(CEventList::FormatEvent(e).find("Type: EVT"), std::string::npos);
    EXPECT_STREQ(GetEventTypeName(EVT_CHANGE_SYS_TIME), "EVT_CHANGE_SYS_TIME");
#if defined(DCS_INPROC_EVENT_KINDS)
    // 1 EVT_VISI to 20 EVT_CHANGE_SYS_TIME; 0 and 21 have no name.
    EXPECT_EQ(EVT_CHANGE_SYS_TIME, 20);
    EXPECT_EQ(EVT_BEFORE_SHIFT_END, 4);
    EXPECT_EQ(EVT_PLC_READY_CHANGED, 18);
    for (std::int32_t nKind : {0, 21}) {
        e.nEventType = nKind;
        EXPECT_EQ(CEventList::FormatEvent(e).find("Type: EVT"), std::string::npos) << nKind;
    }
#else
    // The two builds number their kinds differently: 4 is EVT_VISI_START here and
    // EVT_BEFORE_SHIFT_END in the other one. Fixed numbers make a shifted enumeration show up in
    // the build it affects.
    EXPECT_EQ(EVT_CHANGE_SYS_TIME, 22);
    EXPECT_EQ(EVT_VISI_START, 4);
#endif
}

TEST_F(EventListTest, NamesAreCutToTheirField)
{
    tagVisiVarEntry var;
    var.SetName(std::string(100, 'x'));
    // A name too long for the field is cut, not refused, and the last byte stays free for the
    // terminating zero.
    EXPECT_EQ(std::strlen(var.szName), tagVisiVarEntry::NAME_SIZE - 1);
}

// ---------------------------------------------------------------------------------------------
// The service thread
// ---------------------------------------------------------------------------------------------

// A service thread: a message loop that processes the event list on WM_PROCESS_EVENTS.
class CServiceThread
{
  public:
    // Returns only when the thread can take messages. The new thread creates its message queue
    // first and then hands over its id; a message posted to a thread without a queue would be
    // lost. The promise lives on this stack, which is fine because the wait for the id comes
    // before the end of the constructor.
    explicit CServiceThread(CEventList& list) : m_list(list)
    {
        std::promise<DWORD> ready;
        auto id = ready.get_future();
        m_thread = std::thread([this, &ready] {
            dcs::win::EnsureMessageQueue();
            ready.set_value(::GetCurrentThreadId());
            MSG msg;
            // GetMessage returns 0 for WM_QUIT and -1 for an error; both end the loop.
            while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
                if (msg.message == WM_PROCESS_EVENTS) {
                    ++m_nWakeUps;
                    m_list.OnProcessEvent();
                } else if (msg.message == WM_USER + 50) {
                    PostProcessEvents(); // from the service thread itself
                    // Counted after the call has returned, so a test that reads 1 here knows that
                    // any pause of that call has been counted too.
                    ++m_nSelfPosts;
                }
            }
        });
        m_dwThreadId = id.get();
    }
    ~CServiceThread()
    {
        ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
        // Messages posted before WM_QUIT are still handled. After the join the thread touches
        // neither the list nor its receivers, so the test may read them without a lock.
        m_thread.join();
    }
    DWORD Id() const { return m_dwThreadId; }
    // Written by the service thread and polled by the test thread, hence atomic.
    std::atomic<int> m_nWakeUps{0};
    std::atomic<int> m_nSelfPosts{0};

  private:
    CEventList& m_list;
    std::thread m_thread;
    DWORD m_dwThreadId = 0;
};

// The pause hook is a plain function pointer and cannot carry an object, so its counter is global.
// A test using it must set it to 0 first.
std::atomic<int> g_nPauses{0};
void CountPause(DWORD ms)
{
    EXPECT_EQ(ms, 50u);
    ++g_nPauses;
}

TEST_F(EventListTest, PostProcessEventsWakesTheServiceThreadAndNeverPausesIt)
{
    g_nPauses = 0;
    SetPostProcessEventsPause(&CountPause);
    // With no service thread set there is nobody to wait for, so the call must not pause either.
    PostProcessEvents(); // no service thread: nothing
    EXPECT_EQ(g_nPauses, 0);

    CRecorder receiver;
    {
        CServiceThread service(list);
        SetProcessEventsThread(service.Id());
        list.AddEvent(tagEventEntry(EVT_PROG_START));
        PostProcessEvents();
        EXPECT_EQ(g_nPauses, 1); // the producer pauses

        ::PostThreadMessage(service.Id(), WM_USER + 50, 0, 0);
        // Polls for up to 1000 times 2 ms; the loop ends as soon as the service thread has handled
        // the message.
        for (int i = 0; i < 1000 && service.m_nSelfPosts == 0; ++i)
            ::Sleep(2);
        EXPECT_EQ(service.m_nSelfPosts, 1);
        EXPECT_EQ(g_nPauses, 1); // the service thread does not

        // Exempts this test thread from the pause, although it is not the service thread; the
        // wake-up itself must still be sent.
        SetProcessEventsNoPauseThread(::GetCurrentThreadId());
        PostProcessEvents();
        EXPECT_EQ(g_nPauses, 1);
        for (int i = 0; i < 1000 && service.m_nWakeUps < 3; ++i)
            ::Sleep(2);
        // Three wake-ups: the first call from here, the one the service thread posted to itself
        // and the call made without a pause. Only the first of them paused.
        EXPECT_EQ(service.m_nWakeUps, 3);
        // Cleared before the service thread ends at the closing brace, so nothing can be posted to
        // it afterwards.
        SetProcessEventsThread(0);
    }
    ASSERT_EQ(receiver.m_events.size(), 1u);
    EXPECT_EQ(receiver.m_events[0].nEventType, EVT_PROG_START);
}

// Merging may skip values, so the checker does not count changes: it tests their direction and the
// last value. For the four producers that is far less than the 80000 changes added, while timer
// events never merge and must arrive in full.
TEST_F(EventListTest, ProducersOnManyThreadsWhileTheServiceThreadDelivers)
{
    // Each producer changes its own 50 variable elements with rising values and adds timer
    // events; the receiver must see every timer event once, and for every element its
    // values in rising order ending with the last one.
    class CChecker : public CProcessEvents
    {
      public:
        void ProcessEvent(const tagEventEntry& e) override
        {
            if (e.nEventType == EVT_TIMER) {
                ++m_nTimers;
                return;
            }
            const auto key = std::make_pair(e.VisiVar.lVisiId, e.nInfoIdx);
            const auto it = m_last.find(key);
            // An equal value also counts as out of order, since a change delivered twice is as
            // wrong as one that steps back.
            if (it != m_last.end() && it->second >= e.VisiVar.vValue.lVal) ++m_nOutOfOrder;
            m_last[key] = e.VisiVar.vValue.lVal;
        }
        // A plain map and plain counters will do: deliveries run on the service thread and, after
        // it has been joined, on the test thread.
        std::map<std::pair<std::int32_t, std::int32_t>, LONG> m_last;
        int m_nTimers = 0;
        int m_nOutOfOrder = 0;
    };
    constexpr int kProducers = 4;
    constexpr int kRounds = 400;
    // An empty pause function, so the producers run on without waiting and crowd the list harder.
    SetPostProcessEventsPause([](DWORD) {});
    // Declared outside the block, so it outlives the service thread that calls it.
    CChecker checker;
    {
        CServiceThread service(list);
        SetProcessEventsThread(service.Id());
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([this, p] {
                for (LONG round = 1; round <= kRounds; ++round) {
                    // v runs over ten variables of five elements: for producer 2, v = 7 gives
                    // variable 201, element 2. The steps of 100 keep the producers' variables
                    // apart, so rising order is defined for each element.
                    for (int v = 0; v < 50; ++v)
                        list.AddEvent(Change(p * 100 + v / 5, v % 5, round));
                    list.AddEvent(tagEventEntry(EVT_TIMER));
                    if (round % 50 == 0) PostProcessEvents();
                }
            });
        // Receivers coming and going on another thread meanwhile.
        std::thread churn([] {
            // A receiver is built and destroyed in the same pass, so registrations and removals
            // keep falling into running deliveries.
            for (int i = 0; i < 200; ++i)
                CSafeRecorder passing;
        });
        for (std::thread& t : producers)
            t.join();
        churn.join();
        PostProcessEvents();
        // An empty queue does not mean that the last event has been handled; the join at the
        // closing brace waits for that.
        for (int i = 0; i < 2000 && list.GetQueueLength() > 0; ++i)
            ::Sleep(2);
        SetProcessEventsThread(0);
    }
    list.OnProcessEvent(); // whatever the last wake-up left
    EXPECT_EQ(checker.m_nTimers, kProducers * kRounds);
    EXPECT_EQ(checker.m_nOutOfOrder, 0);
    // 4 producers times 50 elements, so 200 keys, and each must end at 400. A merge that kept the
    // older value would fail here even with the order intact.
    ASSERT_EQ(checker.m_last.size(), static_cast<std::size_t>(kProducers * 50));
    for (const auto& [key, value] : checker.m_last)
        EXPECT_EQ(value, kRounds);
}

} // namespace
