// The kernel from another process: arrays read as VT_ARRAY|VT_I4 and written back as VT_UI2,
// value records by value and by pointer, change reports to a sink in this process that reads
// the kernel back inside the callback, and a client process killed while checked in.
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWin.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <cstdlib>
#include <vector>

namespace
{

// Drives the kernel server from this process and checks that values, arrays and change reports
// cross the process boundary intact. KernelServer registers and activates the server. A test
// advises a RemoteSink through Point, starts events with the cookie it got and checks variables
// in, after which reports arrive in OnValueChange. The sink stores them under its lock and wakes a
// test thread waiting in WaitValue. Elements turns a returned array into LONGs for comparison. The
// numeric ids follow the server's load order: Arr 1, Counter 2, Title 3, Big 4.
std::vector<LONG> Elements(const VARIANT& v)
{
    std::vector<LONG> out;
    // Starting at -1 makes the result empty if the bound cannot be read. The loop expects arrays
    // whose lower bound is 0.
    LONG ub = -1;
    SafeArrayGetUBound(v.parray, 1, &ub);
    for (LONG i = 0; i <= ub; ++i) {
        VARIANT e;
        VariantInit(&e);
        // The element type has to be set before the conversion below, since it decides how the raw
        // bytes are read. An unsigned 16-bit 40000 becomes 40000, where a signed type would give
        // -25536.
        e.vt = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
        SafeArrayGetElement(v.parray, &i, &e.lVal);
        VariantChangeType(&e, &e, 0, VT_I4);
        out.push_back(e.lVal);
    }
    return out;
}

using namespace std::chrono_literals;

// The kernel served by the test server process, for the scope.
class KernelServer
{
  public:
    // The proxies are registered first because the VWControl pointer from a local server is a
    // proxy. A constructor cannot use ASSERT, so a failure here leaves kernel null and the tests
    // check it before going on.
    KernelServer()
    {
        dcs::hmi::RegisterVisiWinProxies();
        EXPECT_EQ(dcs::testkit::RunCapture({DCS_HMI_KERNEL_SERVER, "/RegServer"}).exitCode, 0);
        EXPECT_EQ(CoCreateInstance(dcs::hmi::CLSID_VWKernel, nullptr, CLSCTX_LOCAL_SERVER, dcs::uuidof<VWControl>(),
                                   reinterpret_cast<void**>(&kernel)),
                  S_OK);
    }
    ~KernelServer()
    {
        if (point) point->Release();
        if (kernel) kernel->Release();
    }
    // Fetched on first use and then kept. The pointer stays owned by this class, so callers must
    // not release it.
    IConnectionPoint* Point()
    {
        if (!point) {
            IConnectionPointContainer* cpc = nullptr;
            EXPECT_EQ(kernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
            EXPECT_EQ(cpc->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point), S_OK);
            cpc->Release();
        }
        return point;
    }
    // Returns the id and leaves the HRESULT in last, so a test can check both. The id starts at 0,
    // so the -1 expected for an unknown name or cookie comes from the call itself. Without a
    // record from the caller, the value goes into a local one and is dropped.
    LONG CheckIn(DWORD cookie, const char16_t* name, int mode, VWValueRecord* rec = nullptr, BSTR* text = nullptr)
    {
        LONG id = 0, type = 0, unused = 0, count = 0;
        VWValueRecord local{};
        BSTR b = SysAllocString(name);
        last = kernel->CheckIn(cookie, b, mode, 0, &id, &type, &unused, &count, rec ? rec : &local, text);
        SysFreeString(b);
        return id;
    }

    // The order of these members matters. They are set up before the constructor body runs, so the
    // environment is in place when the server is activated. They are destroyed in reverse: after
    // the destructor has released the interfaces, the COM scope ends, then the environment is
    // restored and the directory goes last.
    dcs::testkit::TempDir root{"dcs_hmi_xproc"};
    dcs::testkit::ScopedEnv run{"DCS_COM_RUNTIME_DIR", (root / "run").string()};
    // Overrides the server's default of 2000 ms, so it ends sooner once it is idle.
    dcs::testkit::ScopedEnv idle{"DCS_HMI_TEST_IDLE_MS", "1500"};
    dcs::testkit::ComScope com;
    VWControl* kernel = nullptr;
    IConnectionPoint* point = nullptr;
    HRESULT last = S_OK;
};

VWValueRecord Int32Record(std::int32_t x)
{
    VWValueRecord r{};
    r.lType = VW_TYPE_INT32;
    std::memcpy(r.value, &x, 4);
    return r;
}

std::int32_t Int32Of(const VWValueRecord& r)
{
    std::int32_t x = 0;
    std::memcpy(&x, r.value, 4);
    return x;
}

// Keeps the reports it gets; with a kernel, reads Big whole inside each OnValueChange.
class RemoteSink : public dcs::com::ComObject<RemoteSink, IVWEvents>
{
  public:
    // Works in three steps: unpack the records, read Big back from the kernel, then store both
    // under the lock. The kernel is called before the lock is taken, so a test thread in WaitValue
    // is not held up by a call to another process.
    HRESULT OnValueChange(int n, VARIANT v, DATE) override
    {
        std::vector<VWChangeRecord> records;
        if (v.vt == (VT_ARRAY | VT_UI1) && v.parray) {
            LONG ub = -1;
            SafeArrayGetUBound(v.parray, 1, &ub);
            // The upper bound is the last index, so the byte count is ub + 1: with 24-byte
            // records, a bound of 47 gives 2 records.
            records.resize(static_cast<std::size_t>(ub + 1) / sizeof(VWChangeRecord));
            void* data = nullptr;
            // Access locks the array data while it is copied and must be paired with the unaccess
            // call below.
            SafeArrayAccessData(v.parray, &data);
            std::memcpy(records.data(), data, records.size() * sizeof(VWChangeRecord));
            SafeArrayUnaccessData(v.parray);
        }
        std::vector<LONG> big;
        // S_FALSE marks a report for which no read was made, and so differs from the S_OK that the
        // test expects of a real read.
        HRESULT readHr = S_FALSE;
        if (kernel) {
            VARIANT a;
            VariantInit(&a);
            readHr = kernel->ReadArray(bigId, 0, 256, &a);
            if (SUCCEEDED(readHr)) big = Elements(a);
            VariantClear(&a);
        }
        std::lock_guard<std::mutex> g(lock);
        // These three lists grow together, so index i means the same report in each. A report
        // without a byte array still adds an empty entry.
        counts.push_back(n);
        reports.push_back(std::move(records));
        arrayReads.push_back(readHr);
        lastBig = std::move(big);
        cv.notify_all();
        return S_OK;
    }
    HRESULT OnInitReady(DATE) override { return S_OK; }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

    // Waits until a report carries Counter (id) = value.
    bool WaitValue(LONG id, std::int32_t value, std::chrono::milliseconds t = 3000ms)
    {
        std::unique_lock<std::mutex> g(lock);
        // Searches all the reports kept so far, so one that came before the wait began counts as
        // well. For the same reason a test has to wait for a value it has not used before. Gives
        // false on timeout.
        return cv.wait_for(g, t, [&] {
            for (const auto& r : reports)
                for (const auto& rec : r)
                    if (rec.lVisiId == id && Int32Of(rec.value) == value) return true;
            return false;
        });
    }

    VWControl* kernel = nullptr; // not owned
    LONG bigId = 0;
    std::mutex lock;
    std::condition_variable cv;
    std::vector<int> counts;
    std::vector<std::vector<VWChangeRecord>> reports;
    std::vector<HRESULT> arrayReads;
    std::vector<LONG> lastBig;
};

TEST(HmiCrossProcess, ValueRecordsTravelByValueAndByPointer)
{
    KernelServer server;
    ASSERT_TRUE(server.kernel);
    RemoteSink* sink = nullptr;
    ASSERT_EQ(RemoteSink::Create(&sink), S_OK);
    DWORD cookie = 0;
    // This test never starts events: an advised cookie is enough for checking in and reading.
    ASSERT_EQ(server.Point()->Advise(static_cast<IVWEvents*>(sink), &cookie), S_OK);

    VWValueRecord rec{};
    EXPECT_EQ(server.CheckIn(cookie, u"Counter", VW_CHECKIN_READ, &rec), 2);
    EXPECT_EQ(server.last, S_OK);
    EXPECT_EQ(rec.lType, VW_TYPE_INT32);
    EXPECT_EQ(Int32Of(rec), 7);
    BSTR text = nullptr;
    EXPECT_EQ(server.CheckIn(cookie, u"Title", VW_CHECKIN_READ, &rec, &text), 3);
    EXPECT_EQ(rec.lType, VW_TYPE_TEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"line 4");
    SysFreeString(text);
    // An unknown name and an unknown cookie both give the id -1. The cookie case is also told
    // apart by its HRESULT.
    EXPECT_EQ(server.CheckIn(cookie, u"Nowhere", VW_CHECKIN_READ), -1);
    EXPECT_EQ(server.CheckIn(cookie + 100, u"Counter", VW_CHECKIN_READ), -1);
    EXPECT_EQ(server.last, CONNECT_E_NOCONNECTION);

    // A negative number also shows that the sign survives the trip by value.
    ASSERT_EQ(server.kernel->WriteValue(2, Int32Record(-123456), nullptr), S_OK);
    VWValueRecord back{};
    back.lType = 999; // the kernel's answer replaces what the caller sent
    EXPECT_EQ(server.kernel->ReadValue(2, &back, nullptr), S_OK);
    EXPECT_EQ(back.lType, VW_TYPE_INT32);
    EXPECT_EQ(Int32Of(back), -123456);
    // A null record pointer has to come back as an error code and not be followed.
    EXPECT_EQ(server.kernel->ReadValue(2, nullptr, nullptr), E_POINTER);

    BSTR newText = SysAllocString(u"line 5");
    VWValueRecord textRec{};
    textRec.lType = VW_TYPE_TEXT;
    // The record carries only the type, while the text travels in the BSTR beside it, which the
    // caller still owns and frees.
    EXPECT_EQ(server.kernel->WriteValue(3, textRec, newText), S_OK);
    SysFreeString(newText);
    // Cleared because the old string has been freed, and so the check below sees only what this
    // call returned.
    text = nullptr;
    EXPECT_EQ(server.kernel->ReadValue(3, &back, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"line 5");
    SysFreeString(text);

    EXPECT_EQ(server.Point()->Unadvise(cookie), S_OK);
    sink->Release();
}

TEST(HmiCrossProcess, ReportsReachASinkThatReadsTheKernelInsideTheCallback)
{
    KernelServer server;
    ASSERT_TRUE(server.kernel);
    RemoteSink* sink = nullptr;
    ASSERT_EQ(RemoteSink::Create(&sink), S_OK);
    // Set before events start, so the reports of this test trigger a read back into the kernel.
    sink->kernel = server.kernel;
    DWORD cookie = 0;
    ASSERT_EQ(server.Point()->Advise(static_cast<IVWEvents*>(sink), &cookie), S_OK);
    ASSERT_EQ(server.kernel->StartEvents(cookie), S_OK);
    const LONG counter = server.CheckIn(cookie, u"Counter", VW_CHECKIN_WRITE);
    // Big needs an id for the reads in the callback but no reports of its own. The changes waited
    // for are those of Counter.
    sink->bigId = server.CheckIn(cookie, u"Big", dcs::hmi::VW_CHECKIN_NO_REPORTS);
    ASSERT_EQ(sink->bigId, 4);

    // The values 1001, 1002 and 1003 differ from each other and from the initial 7, so an earlier
    // report cannot satisfy a later wait.
    for (std::int32_t round = 1; round <= 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(server.kernel->WriteValue(counter, Int32Record(1000 + round), nullptr), S_OK);
        ASSERT_TRUE(sink->WaitValue(counter, 1000 + round)) << "round " << round;
        // Stricter than the 3000 ms WaitValue allows, so a report that arrives but is slow still
        // fails the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    }
    {
        // Reports may still arrive on another thread, so the lists are read under the sink's lock.
        std::lock_guard<std::mutex> g(sink->lock);
        for (HRESULT hr : sink->arrayReads)
            EXPECT_EQ(hr, S_OK);
        ASSERT_EQ(sink->lastBig.size(), 256u);
        for (LONG i = 0; i < 256; ++i)
            EXPECT_EQ(sink->lastBig[static_cast<std::size_t>(i)], i * 3) << i;
        // The count passed with a report has to match the number of records unpacked from its
        // array.
        for (std::size_t i = 0; i < sink->reports.size(); ++i)
            EXPECT_EQ(static_cast<std::size_t>(sink->counts[i]), sink->reports[i].size());
    }
    EXPECT_EQ(server.kernel->StopEvents(cookie), S_OK);
    EXPECT_EQ(server.Point()->Unadvise(cookie), S_OK);
    // The sink holds this pointer without a reference, so it is cleared before the server object
    // releases the kernel.
    sink->kernel = nullptr;
    sink->Release();
}

TEST(HmiCrossProcess, AKilledClientIsDroppedAndTheOthersGoOn)
{
    KernelServer server;
    ASSERT_TRUE(server.kernel);
    RemoteSink* sink = nullptr;
    ASSERT_EQ(RemoteSink::Create(&sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(server.Point()->Advise(static_cast<IVWEvents*>(sink), &cookie), S_OK);
    ASSERT_EQ(server.kernel->StartEvents(cookie), S_OK);
    const LONG counter = server.CheckIn(cookie, u"Counter", VW_CHECKIN_WRITE);

    const std::string ready = (server.root / "client.ready").string();
    HANDLE client = dcs::win::StartProcess({DCS_HMI_KERNEL_SERVER, "--client", ready});
    ASSERT_NE(client, nullptr);
    DWORD other = 0;
    // Waits up to 100 rounds of 50 ms, about 5 s, for the client to write its cookie. Zero stands
    // for no cookie yet, also while the file is missing or empty.
    for (int i = 0; i < 100 && !other; ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(ready);
        unsigned long c = 0;
        if (in >> c) other = static_cast<DWORD>(c);
    }
    ASSERT_NE(other, 0u) << "the client process did not check in";
    EXPECT_EQ(server.CheckIn(other, u"Arr", VW_CHECKIN_READ), 1); // the kernel knows the client

    // Ends the client without letting it unadvise or check out, so the kernel has to find out by
    // itself that it is gone.
    ASSERT_TRUE(TerminateProcess(client, 9));
    // The time is taken only after the process has really ended, so its shutdown does not count
    // towards the limit below.
    EXPECT_EQ(WaitForSingleObject(client, 5000), WAIT_OBJECT_0);
    CloseHandle(client);
    const auto killed = std::chrono::steady_clock::now();
    bool dropped = false;
    std::int32_t value = 5000;
    // The client checked Counter in for reports, so each write gives the kernel something to send
    // to the dead process. Checking in with the client's cookie then shows whether it is still
    // known: the connection error means it was dropped.
    while (!dropped && std::chrono::steady_clock::now() - killed < 3s) {
        ASSERT_EQ(server.kernel->WriteValue(counter, Int32Record(++value), nullptr), S_OK);
        std::this_thread::sleep_for(50ms);
        server.CheckIn(other, u"Arr", VW_CHECKIN_READ);
        dropped = server.last == CONNECT_E_NOCONNECTION;
    }
    EXPECT_TRUE(dropped);
    // The loop runs for up to 3 s but the limit is 1 s, which tells a client dropped late from one
    // never dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1000ms);
    // The loop counts up from 5001 and pauses 50 ms per round, so in 3 s it gets to about 5060. A
    // report of 9999 can therefore only come from this write, made after the client was dropped.
    ASSERT_EQ(server.kernel->WriteValue(counter, Int32Record(9999), nullptr), S_OK);
    EXPECT_TRUE(sink->WaitValue(counter, 9999));
    EXPECT_EQ(server.Point()->Unadvise(cookie), S_OK);
    sink->Release();
}

// Reads of variables checked in through the proxy come from its mirror once the runtime's
// reports feed it; changes made by another process reach it, a write of this process is read
// back from the kernel, and the mirror answers no more once the client stops its events.
TEST(HmiCrossProcess, TheProxyMirrorAnswersReadsAndFollowsChangesMadeElsewhere)
{
    KernelServer server;
    VWControl* kernel = server.kernel;
    ASSERT_TRUE(kernel);
    // The cast gives access to MirroredReads, the count by which this test tells a read answered
    // by the mirror from one that went to the kernel.
    auto* proxy = dynamic_cast<dcs::hmi::VWControlProxy*>(kernel);
    ASSERT_NE(proxy, nullptr);
    RemoteSink* sink = nullptr;
    ASSERT_EQ(RemoteSink::Create(&sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(server.Point()->Advise(static_cast<IVWEvents*>(sink), &cookie), S_OK);
    ASSERT_EQ(kernel->StartEvents(cookie), S_OK);
    const LONG counter = server.CheckIn(cookie, u"Counter", VW_CHECKIN_WRITE);
    const LONG arr = server.CheckIn(cookie, u"Arr", VW_CHECKIN_READ);
    const LONG title = server.CheckIn(cookie, u"Title", VW_CHECKIN_READ);
    ASSERT_EQ(counter, 2);
    ASSERT_EQ(arr, 1);
    ASSERT_EQ(title, 3);

    // The three helpers return values, which rules out ASSERT inside them. They use EXPECT and
    // leave the comparison to the caller.
    auto counterNow = [&] {
        VWValueRecord r{};
        EXPECT_EQ(kernel->ReadValue(counter, &r, nullptr), S_OK);
        EXPECT_EQ(r.lType, VW_TYPE_INT32);
        return Int32Of(r);
    };
    auto arrayNow = [&] {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(kernel->ReadArray(arr, 0, 5, &v), S_OK);
        EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
        // A result that is no array becomes an empty vector, so the comparison fails without
        // touching parray.
        std::vector<LONG> e = v.vt & VT_ARRAY ? Elements(v) : std::vector<LONG>{};
        VariantClear(&v);
        return e;
    };
    auto titleNow = [&] {
        VWValueRecord r{};
        BSTR text = nullptr;
        EXPECT_EQ(kernel->ReadValue(title, &r, &text), S_OK);
        EXPECT_EQ(r.lType, VW_TYPE_TEXT);
        // The marker keeps a missing string apart from an empty one in the failure message.
        std::u16string t = text ? std::u16string(text, SysStringLen(text)) : u"(null)";
        SysFreeString(text);
        return t;
    };
    const auto started = std::chrono::steady_clock::now();
    // Reads go on until one is answered by the mirror, for at most 3 s. Counter must be 7
    // whichever side answers.
    while (proxy->MirroredReads() == 0 && std::chrono::steady_clock::now() - started < 3s) {
        EXPECT_EQ(counterNow(), 7);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(proxy->MirroredReads(), 0u) << "the mirror never answered";

    // The writer has exited by the time its exit code is checked, so the kernel already holds the
    // new values and only the mirror can lag behind.
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_HMI_KERNEL_SERVER, "--write", "4242"}).exitCode, 0);
    const std::vector<LONG> expected{4242, 4243, 4244, 4245, 4246};
    const auto changed = std::chrono::steady_clock::now();
    // All three variables must show the new state in the same round. The loop gives up after 2 s,
    // while the check below asks for less than 1 s.
    while (!(counterNow() == 4242 && arrayNow() == expected && titleNow() == u"line 4242") &&
           std::chrono::steady_clock::now() - changed < 2s)
        std::this_thread::sleep_for(2ms);
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 1s) << "the change did not reach the mirror";
    const unsigned long long before = proxy->MirroredReads();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(counterNow(), 4242);
        EXPECT_EQ(arrayNow(), expected);
        EXPECT_EQ(titleNow(), u"line 4242");
    }
    // Ten rounds of three reads make 30, so not one of them may have gone to the kernel.
    EXPECT_EQ(proxy->MirroredReads() - before, 30u);

    // What this process writes is read back from the kernel at once.
    ASSERT_EQ(kernel->WriteValue(counter, Int32Record(-5), nullptr), S_OK);
    // Read without any waiting: a mirror still holding 4242 must not answer after this process's
    // own write.
    EXPECT_EQ(counterNow(), -5);
    VARIANT w;
    VariantInit(&w);
    w.vt = VT_ARRAY | VT_I4;
    w.parray = SafeArrayCreateVector(VT_I4, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        const LONG x = 70 + i;
        SafeArrayPutElement(w.parray, &i, const_cast<LONG*>(&x));
    }
    // Writes two elements from index 3, so 70 and 71 replace 4245 and 4246 while indexes 0 to 2
    // keep their values.
    ASSERT_EQ(kernel->WriteArray(arr, 3, 2, w), S_OK);
    VariantClear(&w);
    EXPECT_EQ(arrayNow(), (std::vector<LONG>{4242, 4243, 4244, 70, 71}));

    ASSERT_EQ(kernel->StopEvents(cookie), S_OK);
    // After StopEvents no reports keep the mirror current, so the next read must still be right
    // but must not raise the count.
    const unsigned long long stopped = proxy->MirroredReads();
    EXPECT_EQ(titleNow(), u"line 4242");
    EXPECT_EQ(proxy->MirroredReads(), stopped);
    EXPECT_EQ(server.Point()->Unadvise(cookie), S_OK);
    sink->Release();
}

TEST(HmiCrossProcess, ArraysReadAsI4AndTakeUI2)
{
    KernelServer server;
    VWControl* kernel = server.kernel;
    ASSERT_TRUE(kernel);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(kernel->ReadArray(1, 0, 5, &v), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(Elements(v), (std::vector<LONG>{0, 1, 2, 3, 4}));
    VariantClear(&v);

    VARIANT w;
    VariantInit(&w);
    w.vt = VT_ARRAY | VT_UI2;
    w.parray = SafeArrayCreateVector(VT_UI2, 0, 5);
    for (LONG i = 0; i < 5; ++i) {
        // Fills the array with 4, 3, 40000, 1, 0. The 40000 lies above the signed 16-bit maximum
        // of 32767, so a wrong sign extension on the way to VT_I4 would show up as -25536.
        const USHORT x = static_cast<USHORT>(i == 2 ? 40000 : 4 - i);
        SafeArrayPutElement(w.parray, &i, &x);
    }
    ASSERT_EQ(kernel->WriteArray(1, 0, 5, w), S_OK);
    VariantClear(&w);
    ASSERT_EQ(kernel->ReadArray(1, 0, 5, &v), S_OK);
    ASSERT_EQ(SafeArrayGetElemsize(v.parray), 4u); // the link reads elements by size
    EXPECT_EQ(Elements(v), (std::vector<LONG>{4, 3, 40000, 1, 0}));
    VariantClear(&v);
    // Arr has five elements, so asking for six must be refused and not answered with a shorter
    // array.
    EXPECT_EQ(kernel->ReadArray(1, 0, 6, &v), E_INVALIDARG);
    EXPECT_EQ(kernel->Reserved3(), E_NOTIMPL);
}

} // namespace
