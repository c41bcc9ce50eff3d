// The server request table, with fake service and client threads that record the messages
// posted to them.
#include "collection/core/EventList.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/SafeArrayUtil.h"
#include "foundation/StdText.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using dcs_test::CoreTest;

// Checks the server request table by playing the threads around it: a fake service thread and a
// fake client thread record the messages the table posts. A request runs from AddRequest through
// CUseServerRequest, which fills the start data, to GetResult and then the linked state, where
// pushed changes are collected until GetHotLinks names the id and GetResult takes them. The states
// decide who is told: WM_USER + 5 goes to the service thread, WM_USER + 6 and + 7 to the owner's
// thread. Time comes from a test clock, so cycles pass only when a test advances it.
const std::string kTextModule = std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDcs.exe";

// A thread with a message queue that records what is posted to it.
class CFakeThread
{
  public:
    // Just the message number and wParam, which carries the request id, are kept; that is all the
    // tests compare.
    struct Msg {
        UINT nMsg;
        DWORD dwId;
        bool operator==(const Msg& o) const { return nMsg == o.nMsg && dwId == o.dwId; }
    };

    CFakeThread()
    {
        std::promise<DWORD> ready;
        auto id = ready.get_future();
        // Started in the constructor body, when m_lock and m_msgs exist. Both are declared after
        // m_thread, so a thread started in the initialiser list could use them too early.
        m_thread = std::thread([this, &ready] {
            // The queue must exist before the id is handed out, because PostThreadMessage fails
            // for a thread that has none.
            dcs::win::EnsureMessageQueue();
            ready.set_value(::GetCurrentThreadId());
            MSG msg;
            // GetMessage returns 0 for WM_QUIT, which the destructor posts, and that ends the
            // loop.
            while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_msgs.push_back({msg.message, static_cast<DWORD>(msg.wParam)});
            }
        });
        // Blocks until the thread has its queue, so Id() can be posted to as soon as the
        // constructor returns.
        m_dwId = id.get();
    }
    ~CFakeThread()
    {
        ::PostThreadMessage(m_dwId, WM_QUIT, 0, 0);
        // The thread uses m_lock and m_msgs, so it has to end before the members are destroyed.
        m_thread.join();
    }
    DWORD Id() const { return m_dwId; }
    // The messages received so far (after the ones already posted have arrived), cleared.
    std::vector<Msg> Take()
    {
        // A marker message: everything posted before it has arrived when it has.
        ::PostThreadMessage(m_dwId, WM_USER + 99, 0, 0);
        // Up to 500 rounds of 2 ms, about one second, before the test is marked as failed.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // The marker is looked for at the end of the list, so nothing else may be posted
                // to this thread during the call. It is removed before the messages are handed
                // out.
                if (!m_msgs.empty() && m_msgs.back().nMsg == WM_USER + 99) {
                    m_msgs.pop_back();
                    std::vector<Msg> out;
                    out.swap(m_msgs);
                    return out;
                }
            }
            // Outside the inner block, so the lock is free while waiting and the thread can
            // record.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "fake thread does not answer";
        return {};
    }

  private:
    std::thread m_thread;
    DWORD m_dwId = 0;
    std::mutex m_lock;
    std::vector<Msg> m_msgs;
};

// An owner with a message thread of its own, so that a test can see what the table tells the
// client. Two owners have different threads and therefore separate messages.
class COwner : public CRequestOwner
{
  public:
    explicit COwner(std::string name) : m_name(std::move(name)) {}
    DWORD GetOwnerThreadId() const override { return thread.Id(); }
    std::string GetOwnerName() const override { return m_name; }
    CFakeThread thread;

  private:
    std::string m_name;
};

// Records which links it was told to stop, in order. Tests use this to tell removals and
// suspensions, which call the handler, from plain state changes, which do not.
class CHandler : public CProcessRequests
{
  public:
    void StopLink(DWORD id) override { stops.push_back(id); }
    bool StartLink(DWORD, const std::string&, int) override { return true; }
    CProcessRequests* GetRequestHandler(const std::string&) override { return nullptr; }
    bool SendData(DWORD, const std::string&, const VARIANT&) override { return false; }
    std::vector<DWORD> stops;
};

using Msg = CFakeThread::Msg;

class RequestListTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        m_text = std::make_unique<CStdText>();
        ASSERT_EQ(m_text->InitFromModulePath(kTextModule, 1033), S_OK);
        SYSTEMTIME start{2026, 12, 4, 17, 6, 0, 0, 0};
        dcs::clock::SetClockForTest(start, 0.0);
        m_service = std::make_unique<CFakeThread>();
        // The service thread has to be known before the table is made and used, since AddRequest
        // already posts to it.
        SetProcessEventsThread(m_service->Id());
        m_list = std::make_unique<CServerRequestList>();
    }
    void TearDown() override
    {
        // The table goes first, while the threads it posts to and the texts still exist. The owner
        // and the handler are direct members of the fixture, so they outlive it as well.
        m_list.reset();
        // Cleared before the thread ends, so no later event is addressed to a thread that is gone.
        SetProcessEventsThread(0);
        m_service.reset();
        dcs::clock::ResetClockForTest();
        m_text.reset();
        CoreTest::TearDown();
    }

    // A link in state 3 (start data sent) with one row of start data.
    void Linked(DWORD id, int nMode = REQ_MODE_CYCLIC)
    {
        m_list->AddRequest(&m_owner, id, "m_1d!a1", nMode);
        m_list->SetRequestHandler(id, &m_handler);
        {
            // The block matters: the end of the use moves the entry from new to data ready, which
            // the next step expects.
            CUseServerRequest use(id);
            ASSERT_NE(use.GetStartData(), nullptr);
            use.GetStartData()->push_back(_variant_t(1));
        }
        Take(id, REQ_STATE_DATA_READY);
        // The client's step after sending the start data. From here on, results are changes and no
        // longer the whole table.
        m_list->SetRequestState(id, REQ_STATE_LINKED);
        // Both threads are emptied so that a test sees only the messages it causes itself.
        m_service->Take();
        m_owner.thread.Take();
    }
    // Takes the result; checks the state before.
    std::pair<_variant_t, _variant_t> Take(DWORD id, int nStateBefore = -1)
    {
        // The default of -1 is no state and skips the check.
        if (nStateBefore >= 0) {
            EXPECT_EQ(m_list->GetRequestState(id), nStateBefore);
        }
        _variant_t status, values;
        m_list->GetResult(id, &status, &values);
        return {status, values};
    }
    static LONG Status(const _variant_t& v)
    {
        // The status is a number or, when there are changes, an array of positions. In that case
        // this fails and returns -1 instead of reading the wrong member of the variant.
        EXPECT_EQ(v.vt, VT_I4);
        return v.vt == VT_I4 ? v.lVal : -1;
    }
    static _variant_t Element(const VARIANT& array, LONG i0, LONG i1)
    {
        // One index per dimension, the first dimension first. For positions that is the place
        // within the position, then the number of the change.
        const LONG rgIndices[2] = {i0, i1};
        _variant_t v;
        EXPECT_EQ(GetSafeArrayElementAsVariant(array.parray, rgIndices, &v), S_OK);
        return v;
    }
    std::vector<DWORD> HotLinks(CRequestOwner* pOwner = nullptr)
    {
        std::vector<DWORD> ids;
        m_list->GetHotLinks(pOwner ? pOwner : &m_owner, ids);
        return ids;
    }

    std::unique_ptr<CStdText> m_text;
    std::unique_ptr<CFakeThread> m_service;
    std::unique_ptr<CServerRequestList> m_list;
    COwner m_owner{"Das1|DCOM"};
    CHandler m_handler;
};

// ---------------------------------------------------------------------------------------------
// Adding and states
// ---------------------------------------------------------------------------------------------

TEST_F(RequestListTest, AddingTellsTheServiceThreadAndReplacesAnEntryOfTheSameId)
{
    m_list->AddRequest(&m_owner, 0x10005, "line1_1d!b5", REQ_MODE_CYCLIC);
    tagRequestInfo info = m_list->GetRequestInfo(0x10005);
    // The address is stored in upper case, whatever the client sent.
    EXPECT_EQ(info.sAddress, "LINE1_1D!B5");
    EXPECT_EQ(info.nMode, REQ_MODE_CYCLIC);
    EXPECT_EQ(info.nState, REQ_STATE_NEW);
    EXPECT_EQ(info.pHandler, nullptr);
    EXPECT_EQ(info.pOwner, &m_owner);
    EXPECT_EQ(m_service->Take(), (std::vector<Msg>{{WM_USER + 5, 0x10005}}));

    m_list->SetRequestHandler(0x10005, &m_handler);
    _variant_t v(12);
    // The same id again replaces the entry instead of adding a second one. The old handler gets
    // StopLink and the new entry starts without a handler, because its address may belong to
    // another one.
    m_list->AddRequest(&m_owner, 0x10005, "line1_pp!a1", REQ_MODE_WRITE, &v);
    EXPECT_EQ(m_handler.stops, std::vector<DWORD>{0x10005}); // the old handler was told first
    info = m_list->GetRequestInfo(0x10005);
    EXPECT_EQ(info.sAddress, "LINE1_PP!A1");
    EXPECT_EQ(info.nMode, REQ_MODE_WRITE);
    EXPECT_EQ(info.pHandler, nullptr);
    EXPECT_EQ(m_list->GetCount(), 1u);
    _variant_t stored;
    m_list->GetRequestValue(0x10005, &stored);
    EXPECT_EQ(stored.vt, VT_I4);
    EXPECT_EQ(stored.lVal, 12);

    // A value that cannot be copied: a COM error, nothing added.
    VARIANT bad;
    // A type that cannot be copied. The copy has to fail before the table changes, so that no
    // half-made entry stays behind.
    bad.vt = 0x7ff;
    EXPECT_THROW(m_list->AddRequest(&m_owner, 9, "X", REQ_MODE_WRITE, &bad), _com_error);
    // The error state is also the answer for an unknown id, so here it means that id 9 was not
    // added.
    EXPECT_EQ(m_list->GetRequestState(9), REQ_STATE_ERROR);
    EXPECT_EQ(m_list->GetCount(), 1u);
}

TEST_F(RequestListTest, StateChangesAndWhomTheyTell)
{
    const UINT SVC = WM_USER + 5, CLIENT = WM_USER + 6;
    struct Case {
        int nState;
        std::vector<UINT> service;
        std::vector<UINT> client;
    } cases[] = {
        {REQ_STATE_NEW, {}, {}},       {REQ_STATE_DATA_READY, {}, {CLIENT}}, {REQ_STATE_STOPPED, {SVC}, {}},
        {REQ_STATE_UPDATE, {SVC}, {}}, {REQ_STATE_WRITTEN, {}, {CLIENT}},    {REQ_STATE_ERROR, {}, {CLIENT}},
    };
    DWORD id = 100;
    for (const Case& c : cases) {
        // A fresh entry per case, since stopped is final and an error stays.
        ++id;
        Linked(id);
        // One waiting change per case. Whether it is still there after the state change shows if
        // the entry's tables were emptied.
        m_list->PushResult(id, 0, 1, 1, _variant_t(5));
        m_list->SetRequestState(id, c.nState);
        EXPECT_EQ(m_list->GetRequestState(id), c.nState);
        std::vector<UINT> service, client;
        for (const Msg& m : m_service->Take())
            service.push_back(m.nMsg);
        for (const Msg& m : m_owner.thread.Take())
            client.push_back(m.nMsg);
        EXPECT_EQ(service, c.service) << c.nState;
        EXPECT_EQ(client, c.client) << c.nState;
        // Tables emptied for 1, 6, 8; kept for 2, 5, 7.
        const bool bKept =
            c.nState == REQ_STATE_DATA_READY || c.nState == REQ_STATE_STOPPED || c.nState == REQ_STATE_WRITTEN;
        // Back to linked, because GetResult hands out changes in that state. For a stopped entry
        // this call has no effect.
        m_list->SetRequestState(id, REQ_STATE_LINKED);
        if (c.nState == REQ_STATE_STOPPED) continue; // final
        auto [status, values] = Take(id, REQ_STATE_LINKED);
        if (c.nState == REQ_STATE_ERROR) continue; // answers with the error from now on
        // A status that is not a number is the array of positions, so the change has survived. A
        // number means that nothing was left to send.
        EXPECT_EQ(status.vt != VT_I4, bKept) << c.nState;
    }
    EXPECT_TRUE(m_handler.stops.empty());
}

TEST_F(RequestListTest, SuspendStopsTheLinkAndResumeTellsTheServiceThreadOnce)
{
    Linked(7);
    m_list->PushResult(7, 0, 0, 0, _variant_t(1));
    // Suspending calls StopLink once and tells the client, not the service thread. The change
    // pushed before is not delivered: GetResult answers "suspended" instead.
    m_list->SetStateOfHandler(&m_handler, false);
    EXPECT_EQ(m_list->GetRequestState(7), REQ_STATE_SUSPENDED);
    EXPECT_EQ(m_handler.stops, std::vector<DWORD>{7});
    EXPECT_EQ(m_owner.thread.Take(), (std::vector<Msg>{{WM_USER + 6, 7}}));
    EXPECT_TRUE(m_service->Take().empty());
    EXPECT_EQ(Status(Take(7).first), RES_SUSPENDED);

    // The state stays suspended, but the id becomes a hot link again, so the client receives the
    // status a second time.
    m_list->RequestUpdate(7); // the client asks: status 2 again
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{7});
    EXPECT_EQ(Status(Take(7).first), RES_SUSPENDED);

    // Takes the handler as its argument here. The entry goes to the update state and not straight
    // to linked, so the service thread has to build the link anew.
    m_list->SetStateOfOwner(&m_handler, true);
    EXPECT_EQ(m_list->GetRequestState(7), REQ_STATE_UPDATE);
    EXPECT_EQ(m_service->Take(), (std::vector<Msg>{{WM_USER + 5, 7}}));

    // Leaving 4 for a state that tells nobody itself still tells the service thread.
    m_list->SetStateOfHandler(&m_handler, false);
    m_service->Take();
    // Linked normally posts nothing, as the helper Linked relies on. The message comes from
    // leaving the suspended state.
    m_list->SetRequestState(7, REQ_STATE_LINKED);
    EXPECT_EQ(m_service->Take(), (std::vector<Msg>{{WM_USER + 5, 7}}));
}

TEST_F(RequestListTest, StoppedAndUnknownEntriesDoNotChange)
{
    Linked(3);
    m_list->SetRequestState(3, REQ_STATE_STOPPED);
    m_service->Take();
    // All states but 5, which is stopped itself. None of them may move the entry or post a
    // message.
    for (int nState : {1, 2, 3, 4, 6, 7, 8}) {
        m_list->SetRequestState(3, nState);
        EXPECT_EQ(m_list->GetRequestState(3), REQ_STATE_STOPPED);
    }
    m_list->SetRequestError(3, CAppError(34, "x", "f"));
    EXPECT_EQ(m_list->GetRequestState(3), REQ_STATE_STOPPED);
    // Stopping through the state does not call the handler.
    EXPECT_TRUE(m_handler.stops.empty());
    EXPECT_TRUE(m_service->Take().empty());
    EXPECT_TRUE(m_owner.thread.Take().empty());

    // Unknown ids.
    EXPECT_EQ(m_list->GetRequestState(999), REQ_STATE_ERROR);
    const tagRequestInfo info = m_list->GetRequestInfo(999);
    EXPECT_EQ(info.sAddress, "");
    EXPECT_EQ(info.nMode, REQ_MODE_NONE);
    EXPECT_EQ(info.pHandler, nullptr);
    m_list->SetRequestState(999, REQ_STATE_LINKED);
    m_list->RequestUpdate(999);
    m_list->PushResult(999, 0, 0, 0, _variant_t(1));
    m_list->RemoveRequest(999);
    // Set to 5 beforehand, so that an output written by mistake can be seen.
    _variant_t status(5), values;
    m_list->GetResult(999, &status, &values);
    EXPECT_EQ(status.lVal, 5); // untouched
    EXPECT_EQ(m_list->GetCount(), 1u);

    m_list->RemoveStoppedRequests();
    EXPECT_EQ(m_list->GetCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------

TEST_F(RequestListTest, ResultStatuses)
{
    // 0: start data, the whole table as one array of rows.
    m_list->AddRequest(&m_owner, 1, "M_1D!A1-B2", REQ_MODE_READ);
    {
        CUseServerRequest use(1);
        use.GetStartData()->push_back(_variant_t(10));
        use.GetStartData()->push_back(_variant_t(std::string("row2").c_str()));
        // The state changes when the use ends, not with the first row, so a client cannot fetch a
        // half-filled table. The end of the block also posts the message checked next.
        EXPECT_EQ(m_list->GetRequestState(1), REQ_STATE_NEW); // not while in use
    }
    EXPECT_EQ(m_owner.thread.Take(), (std::vector<Msg>{{WM_USER + 6, 1}}));
    auto [status0, rows] = Take(1, REQ_STATE_DATA_READY);
    EXPECT_EQ(Status(status0), RES_START_DATA);
    ASSERT_EQ(rows.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(::SafeArrayGetDim(rows.parray), 1u);
    // The upper bound is the last index, so 1 means two rows.
    EXPECT_EQ(GetSafeArrayUBound(rows.parray, 1), 1);

    // 1: the error record (2 x 12).
    m_list->SetRequestError(1, CAppError(34, "M_1D!A1-B2", "CDcsThread::OnNewRequest"));
    EXPECT_EQ(m_list->GetRequestState(1), REQ_STATE_ERROR);
    auto [status1, record] = Take(1);
    EXPECT_EQ(Status(status1), RES_ERROR);
    ASSERT_EQ(record.vt, VT_ARRAY | VT_VARIANT);
    // Upper bounds 1 and 11 from index 0 are the 2 by 12 elements of the record.
    EXPECT_EQ(GetSafeArrayUBound(record.parray, 1), 1);
    EXPECT_EQ(GetSafeArrayUBound(record.parray, 2), 11);
    CBasicError back;
    // The client can turn the record back into an error; number 34 survives the way there and
    // back.
    back = record;
    EXPECT_EQ(back.GetErrorInfo().lErrorNo, 34);

    // 3: a write.
    _variant_t v(3);
    m_list->AddRequest(&m_owner, 2, "M_PP!A1", REQ_MODE_WRITE, &v);
    m_list->SetRequestState(2, REQ_STATE_WRITTEN);
    auto [status3, empty3] = Take(2);
    EXPECT_EQ(Status(status3), RES_WRITTEN);
    EXPECT_EQ(empty3.vt, VT_EMPTY);

    // 4: linked without changes; state 1: nothing at all.
    Linked(4);
    EXPECT_EQ(Status(Take(4).first), RES_NO_CHANGES);
    // A new entry has nothing to report yet. Both outputs stay empty, which differs from the "no
    // changes" of a linked entry.
    m_list->AddRequest(&m_owner, 5, "M_1D!A1", REQ_MODE_CYCLIC);
    auto [statusNew, valuesNew] = Take(5);
    EXPECT_EQ(statusNew.vt, VT_EMPTY);
    EXPECT_EQ(valuesNew.vt, VT_EMPTY);

    // Null outputs: error 48.
    _variant_t out;
    // A null pointer is recorded as an error and not thrown, so the call returns normally.
    m_list->GetResult(4, nullptr, &out);
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors()[0].lErrorNo, 48);
    EXPECT_EQ(Errors()[0].strFunction, "CServerRequestList::PrivatGetResult");
}

TEST_F(RequestListTest, StartDataOfAFailedOrStoppedFillIsDropped)
{
    for (const int nState : {REQ_STATE_ERROR, REQ_STATE_STOPPED}) {
        const DWORD id = static_cast<DWORD>(70 + nState);
        m_list->AddRequest(&m_owner, id, "M_1D!A1", REQ_MODE_CYCLIC);
        {
            CUseServerRequest use(id);
            use.GetStartData()->push_back(_variant_t(1));
            // The state is set while the entry is still in use. The end of the use must respect
            // it: if it went to data ready as usual, a failed or stopped request would send its
            // rows.
            if (nState == REQ_STATE_ERROR)
                m_list->SetRequestError(id, CAppError(45, "x", "CXlsItemList::GetAllData"));
            else
                m_list->SetRequestState(id, nState);
        }
        EXPECT_EQ(m_list->GetRequestState(id), nState);
        auto [status, values] = Take(id);
        if (nState == REQ_STATE_ERROR) {
            EXPECT_EQ(Status(status), RES_ERROR);
        } else {
            EXPECT_EQ(status.vt, VT_EMPTY);
        }
    }
    // An id not in the table: nothing to fill.
    CUseServerRequest none(4711);
    EXPECT_EQ(none.GetStartData(), nullptr);
    EXPECT_EQ(none.GetEntry(), nullptr);
}

TEST_F(RequestListTest, ChangesGoOutAsPositionsAndValuesOncePerPosition)
{
    Linked(8);
    m_list->PushResult(8, 0, 2, 1, _variant_t(1));
    m_list->PushResult(8, 1, 0, 3, _variant_t(2));
    // Changes are keyed by their three position numbers. This push overwrites the value 1 but
    // keeps the first place, so three pushes give two changes with the values 3 and 2.
    m_list->PushResult(8, 0, 2, 1, _variant_t(3)); // the same position again
    auto [positions, values] = Take(8);
    ASSERT_EQ(positions.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(values.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(GetSafeArrayUBound(positions.parray, 1), 2); // first index 0..2
    EXPECT_EQ(GetSafeArrayUBound(positions.parray, 2), 1); // two changes
    EXPECT_EQ(GetSafeArrayUBound(values.parray, 1), 0);
    EXPECT_EQ(GetSafeArrayUBound(values.parray, 2), 1);
    const LONG expected[2][3] = {{0, 2, 1}, {1, 0, 3}};
    // The first index selects one of the three position numbers, the second the change: the
    // elements (0..2, 1) are 1, 0, 3.
    for (LONG i = 0; i < 2; ++i)
        for (LONG k = 0; k < 3; ++k)
            EXPECT_EQ(Element(positions, k, i).lVal, expected[i][k]) << k << "," << i;
    EXPECT_EQ(Element(values, 0, 0).lVal, 3); // the later value
    EXPECT_EQ(Element(values, 0, 1).lVal, 2);
    // Taking the changes empties the entry, so a client that fails to send them has to put them
    // back itself.
    EXPECT_EQ(Status(Take(8).first), RES_NO_CHANGES); // taken

    // Changes that could not be sent go back into the entry, in the same form.
    m_list->PushUpdateArray(values, positions, 8);
    auto [positions2, values2] = Take(8);
    ASSERT_EQ(positions2.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(Element(positions2, 2, 1).lVal, 3);
    EXPECT_EQ(Element(values2, 0, 0).lVal, 3);
    // The array form of PushResult is the same.
    m_list->PushResult(8, positions2, values2);
    EXPECT_EQ(GetSafeArrayUBound(Take(8).first.parray, 2), 1);
}

TEST_F(RequestListTest, MalformedUpdateArraysAreRefusedWithError36)
{
    Linked(9);
    SAFEARRAYBOUND one{3, 0};
    _variant_t oneDim;
    // With vt and parray set, the _variant_t owns the array and frees it at the end of the test.
    oneDim.vt = VT_ARRAY | VT_VARIANT;
    oneDim.parray = ::SafeArrayCreate(VT_VARIANT, 1, &one);
    SAFEARRAYBOUND three[3] = {{3, 0}, {1, 0}, {1, 0}};
    _variant_t threeDim;
    threeDim.vt = VT_ARRAY | VT_VARIANT;
    threeDim.parray = ::SafeArrayCreate(VT_VARIANT, 3, three);
    // Each bound is a number of elements and a lowest index. Positions need three elements in the
    // first dimension; this array has 2 by 1.
    SAFEARRAYBOUND shortPos[2] = {{2, 0}, {1, 0}}; // only two position numbers
    _variant_t twoRows;
    twoRows.vt = VT_ARRAY | VT_VARIANT;
    twoRows.parray = ::SafeArrayCreate(VT_VARIANT, 2, shortPos);
    SAFEARRAYBOUND valBounds[2] = {{1, 0}, {1, 0}};
    _variant_t vals;
    vals.vt = VT_ARRAY | VT_VARIANT;
    vals.parray = ::SafeArrayCreate(VT_VARIANT, 2, valBounds);
    const _variant_t scalar(1);

    // Each pair is positions, then values. The call below passes them the other way round, as
    // PushUpdateArray expects.
    const std::pair<const VARIANT*, const VARIANT*> cases[] = {
        {&oneDim, &vals}, {&threeDim, &vals}, {&twoRows, &vals}, {&scalar, &vals}, {&vals, &scalar}, {&vals, &oneDim},
    };
    for (const auto& c : cases) {
        CBasicError::ClearErrorList();
        m_list->PushUpdateArray(*c.second, *c.first, 9);
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].lErrorNo, 36);
        EXPECT_EQ(errors[0].strFunction, "CServerRequestList::PushUpdateArray");
    }
    // The refused arrays left no partial change in the entry.
    EXPECT_EQ(Status(Take(9).first), RES_NO_CHANGES);
}

TEST_F(RequestListTest, ChangeBetweenStartDataBuiltAndSentFollowsTheStartData)
{
    m_list->AddRequest(&m_owner, 11, "M_1D!A1", REQ_MODE_CYCLIC);
    {
        CUseServerRequest use(11);
        use.GetStartData()->push_back(_variant_t(1));
        // The rows being built already reflect this change, so it is dropped and not sent a second
        // time.
        m_list->PushResult(11, 0, 0, 0, _variant_t(99)); // before the build ends: part of it
    }
    // The rows are finished but still waiting, so this change is missing from them and has to be
    // kept. Taking the start data must not clear it.
    m_list->PushResult(11, 0, 0, 0, _variant_t(2)); // start data built, not yet sent
    auto [status, rows] = Take(11, REQ_STATE_DATA_READY);
    EXPECT_EQ(Status(status), RES_START_DATA);
    m_list->SetRequestState(11, REQ_STATE_LINKED); // the client thread after sending

    dcs::clock::AdvanceClock(1000);
    const std::vector<DWORD> ids = HotLinks();
    ASSERT_EQ(ids, std::vector<DWORD>{11});
    auto [positions, values] = Take(11);
    ASSERT_EQ(positions.vt, VT_ARRAY | VT_VARIANT);
    // One change, and its value is 2: the 99 pushed during the build does not come back.
    EXPECT_EQ(GetSafeArrayUBound(values.parray, 2), 0);
    EXPECT_EQ(Element(values, 0, 0).lVal, 2);
}

// ---------------------------------------------------------------------------------------------
// Hot links
// ---------------------------------------------------------------------------------------------

TEST_F(RequestListTest, CyclicLinksSendAtMostOncePerCycleUnlessUpdated)
{
    Linked(20);
    // The cycle is given in seconds and the clock is advanced in milliseconds.
    m_list->SetRequestCycle(20, 5);
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{20}); // bSendNow from the creation
    Take(20);
    EXPECT_TRUE(HotLinks().empty()); // no changes

    m_list->PushResult(20, 0, 0, 0, _variant_t(1));
    // 3000 ms of the 5000 ms cycle have passed; the next 2000 ms complete it and the waiting
    // change becomes due.
    dcs::clock::AdvanceClock(3000);
    EXPECT_TRUE(HotLinks().empty()); // the cycle is not over
    dcs::clock::AdvanceClock(2000);
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{20});
    Take(20);
    m_list->PushResult(20, 0, 0, 0, _variant_t(2));
    // The cycle starts again with the last sending, so 1000 ms later this change still waits.
    dcs::clock::AdvanceClock(1000);
    EXPECT_TRUE(HotLinks().empty());

    // Also posts WM_USER + 7 to the owner, so the client does not have to wait for its next look
    // at the hot links.
    m_list->RequestUpdate(20); // the client asks: at once
    EXPECT_EQ(m_owner.thread.Take(), (std::vector<Msg>{{WM_USER + 7, 20}}));
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{20});
    EXPECT_EQ(GetSafeArrayUBound(Take(20).first.parray, 2), 0);

    // Cycles of 0 and below are 1 s.
    m_list->SetRequestCycle(20, 0);
    m_list->PushResult(20, 0, 0, 0, _variant_t(3));
    // One second is enough here: the 0 was raised to 1, and the change is due after exactly 1000
    // ms.
    dcs::clock::AdvanceClock(1000);
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{20});
}

TEST_F(RequestListTest, LinksOnDemandSendOnlyOnUpdate)
{
    Linked(30, REQ_MODE_ON_DEMAND);
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{30}); // the creation's send-now
    Take(30);
    m_list->PushResult(30, 0, 0, 0, _variant_t(1));
    // An hour passes without effect. The change is kept, and the update request below releases it.
    dcs::clock::AdvanceClock(3600 * 1000);
    EXPECT_TRUE(HotLinks().empty());
    m_list->RequestUpdate(30);
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{30});
    EXPECT_EQ(Take(30).first.vt, VT_ARRAY | VT_VARIANT);
}

TEST_F(RequestListTest, HotLinksSkipOtherOwnersEntriesInUseAndRepeatUnsentStartData)
{
    COwner other("Das2|TCP");
    Linked(40);
    m_list->AddRequest(&other, 41, "M_1D!A1", REQ_MODE_CYCLIC);
    // An entry without a mode is not reported, although it belongs to the right owner.
    m_list->AddRequest(&m_owner, 42, "M_1D!A1", REQ_MODE_NONE);
    EXPECT_EQ(HotLinks(), std::vector<DWORD>{40});
    EXPECT_EQ(HotLinks(&other), std::vector<DWORD>{41});

    m_list->AddRequest(&m_owner, 43, "M_1D!A2", REQ_MODE_CYCLIC);
    {
        CUseServerRequest use(43);
        use.GetStartData()->push_back(_variant_t(1));
        // Entry 43 is skipped because it is in use, and 40 because its send-now is used up and it
        // has no changes.
        EXPECT_TRUE(HotLinks().empty()); // in use
    }
    // Clears the message from the end of the fill. The one checked below can then only come from
    // GetHotLinks, which does not list an entry with unsent start data but tells the client again.
    m_owner.thread.Take();
    EXPECT_TRUE(HotLinks().empty());
    EXPECT_EQ(m_owner.thread.Take(), (std::vector<Msg>{{WM_USER + 6, 43}})); // start data again
    bool bTraced = false;
    for (const std::string& line : dcs_test::CapturedTraces())
        bTraced |= line.find("Startdaten senden wiederholen, M_1D!A2") != std::string::npos;
    EXPECT_TRUE(bTraced);
}

// ---------------------------------------------------------------------------------------------
// Removal and use counts
// ---------------------------------------------------------------------------------------------

TEST_F(RequestListTest, RemovingAnEntryInUseWaitsWithoutBlockingOthers)
{
    Linked(50);
    Linked(51);
    // Held by a pointer so that the use can be ended in the middle of the test, while the other
    // thread waits.
    auto pUse = std::make_unique<CUseServerRequest>(50);
    std::atomic<bool> bRemoved{false};
    // RemoveRequest blocks until the entry is free, so it needs a thread of its own; called here
    // it would wait for a use that this same thread holds.
    std::thread remover([&] {
        m_list->RemoveRequest(50);
        bRemoved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Others use the list meanwhile.
    EXPECT_EQ(m_list->GetRequestState(51), REQ_STATE_LINKED);
    m_list->PushResult(51, 0, 0, 0, _variant_t(1));
    EXPECT_FALSE(bRemoved.load());
    // The waiting removal has not changed the entry: it is still there and still linked.
    EXPECT_EQ(m_list->GetRequestState(50), REQ_STATE_LINKED);
    pUse.reset();
    remover.join();
    EXPECT_TRUE(bRemoved.load());
    EXPECT_EQ(m_list->GetRequestState(50), REQ_STATE_ERROR);
    EXPECT_EQ(m_handler.stops, std::vector<DWORD>{50});
    EXPECT_EQ(m_list->GetCount(), 1u);
}

TEST_F(RequestListTest, RemovalsOfStoppedEntriesOwnersAndAll)
{
    COwner other("Das2|TCP");
    Linked(60);
    Linked(61);
    m_list->AddRequest(&other, 62, "M_1D!A1", REQ_MODE_CYCLIC);
    m_list->SetRequestHandler(62, &m_handler);

    // Holds each entry now in the table as if it were in use, so even a stopped one cannot be
    // removed until the matching unlock.
    m_list->LockAllRequests();
    m_list->SetRequestState(60, REQ_STATE_STOPPED);
    m_list->RemoveStoppedRequests();
    EXPECT_EQ(m_list->GetCount(), 3u); // in use: stays
    m_list->UnlockAllRequests();
    m_list->RemoveStoppedRequests();
    EXPECT_EQ(m_list->GetRequestIDs(), (std::vector<DWORD>{61, 62}));

    m_list->RemoveRequestsOfOwner(&m_owner);
    EXPECT_EQ(m_list->GetRequestIDs(), std::vector<DWORD>{62});
    // Entry 61 was linked and its handler is told. Entry 60 went as a stopped one, without a call.
    EXPECT_EQ(m_handler.stops, std::vector<DWORD>{61});

    // An entry added while all are held is not released by the end of that hold.
    m_list->LockAllRequests();
    m_list->AddRequest(&m_owner, 63, "M_1D!A1", REQ_MODE_READ);
    {
        CUseServerRequest use(63);
        // Entry 63 came after the hold began and has just the use above. If the unlock released it
        // as well, the removal below would delete it while it is still in use.
        m_list->UnlockAllRequests();
        m_list->SetRequestState(63, REQ_STATE_STOPPED);
        m_list->RemoveStoppedRequests();
        EXPECT_EQ(m_list->GetRequestState(63), REQ_STATE_STOPPED);
    }
    // The use has ended, so the stopped entry can go now.
    m_list->RemoveStoppedRequests();
    EXPECT_EQ(m_list->GetRequestState(63), REQ_STATE_ERROR);

    // Unlike RemoveRequest and RemoveRequestsOfOwner, this drops entries without StopLink.
    m_list->EraseAllRequests();
    EXPECT_EQ(m_list->GetCount(), 0u);
    EXPECT_EQ(m_handler.stops, std::vector<DWORD>{61}); // no handler called
}

// The table's threads at once: COM threads adding and stopping, the service thread filling
// start data, a client thread collecting and sending, a data object pushing changes.
TEST_F(RequestListTest, ConcurrentUseKeepsTheTableConsistent)
{
    // A small range of ids makes the threads meet on the same entries again and again.
    constexpr DWORD kIds = 32;
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // COM thread
        for (int n = 0; !bStop; ++n) {
            const DWORD id = static_cast<DWORD>(n) % kIds;
            // After the first round this replaces entries that the other threads may be filling or
            // reading at that moment.
            m_list->AddRequest(&m_owner, id, "M_1D!A1", n % 3 == 0 ? REQ_MODE_ON_DEMAND : REQ_MODE_CYCLIC);
            if (n % 5 == 0) m_list->RequestUpdate((id + 7) % kIds);
        }
    });
    threads.emplace_back([&] { // service thread
        for (int n = 0; !bStop; ++n) {
            const DWORD id = static_cast<DWORD>(n) % kIds;
            m_list->SetRequestHandler(id, &m_handler);
            CUseServerRequest use(id);
            // The id may not have been added yet, so the pointer has to be checked. assign
            // replaces rows left by an earlier fill instead of adding to them.
            if (std::vector<_variant_t>* pRows = use.GetStartData()) pRows->assign(3, _variant_t(n));
        }
    });
    threads.emplace_back([&] { // client thread
        std::vector<DWORD> ids;
        while (!bStop) {
            ids.clear();
            m_list->GetHotLinks(&m_owner, ids);
            // Asks for each id and not just the hot links, so GetResult also meets entries that
            // are new, in use or unknown.
            for (DWORD id = 0; id < kIds; ++id) {
                _variant_t status, values;
                m_list->GetResult(id, &status, &values);
                if (m_list->GetRequestState(id) == REQ_STATE_DATA_READY) m_list->SetRequestState(id, REQ_STATE_LINKED);
            }
            m_list->RemoveStoppedRequests();
        }
    });
    threads.emplace_back([&] { // data object
        for (int n = 0; !bStop; ++n)
            m_list->PushResult(static_cast<DWORD>(n) % kIds, 0, n % 4, n % 3, _variant_t(n));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bStop = true;
    // The checks below need a table that nobody changes any more, and the threads use locals of
    // this test.
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(m_list->GetCount(), kIds);
    m_list->RemoveRequestsOfOwner(&m_owner);
    EXPECT_EQ(m_list->GetCount(), 0u);
    // Meeting on the same entries is normal operation and must not leave error records behind.
    EXPECT_TRUE(Errors().empty());
}

// ---------------------------------------------------------------------------------------------
// Texts for the main window
// ---------------------------------------------------------------------------------------------

TEST_F(RequestListTest, FormatRequest)
{
    // Each column but the last is padded to the length of its heading minus 1, for the space in
    // front: "State" has 5 characters and gives " %-4s". The last column has no width.
    EXPECT_EQ(CServerRequestList::BuildRowFormat("Mode|State|Error|Address"), " %-3s| %-4s| %-4s| %s");
    EXPECT_EQ(CServerRequestList::BuildRowFormat("Address"), " %s");

    Linked(0x10003);
    m_list->SetRequestError(0x10003, CAppError(34, "x", "f"));
    tagRequestText text;
    ASSERT_TRUE(m_list->FormatRequest(0x10003, text));
    EXPECT_EQ(text.sHeader, "Mode |State |Error |Address");
    // The headings here end in a space: "Error " has 6 characters, so 34 is padded to 5 after the
    // leading space and the bars line up.
    EXPECT_EQ(text.sLine, " Cycl| Error| 34   | M_1D!A1");
    const std::string detail = text.sDetail;
    // 0x10003 is shown in decimal: 65536 + 3 = 65539.
    EXPECT_EQ(detail.substr(0, detail.find("\r\n")), "Request ID  : 65539");
    EXPECT_NE(detail.find("Mode        : Cyclic link\r\n"), std::string::npos);
    EXPECT_NE(detail.find("State       : Error\r\n"), std::string::npos);
    EXPECT_NE(detail.find("Client      : Das1|DCOM\r\n"), std::string::npos);
    EXPECT_NE(detail.find("Address     : M_1D!A1\r\n"), std::string::npos);
    EXPECT_NE(detail.find("Last result : "), std::string::npos);
    EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 7);
    EXPECT_FALSE(m_list->FormatRequest(12345, text));
}

} // namespace
