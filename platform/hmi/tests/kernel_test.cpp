// The kernel: check-in, reads and writes with their conversions, arrays, change reports to
// clients from the kernel's own threads, dead clients, and calls back into the kernel.
#include "platform/com/Apartment.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace dcs::hmi;
using namespace std::chrono_literals;

namespace
{

// One delivered callback as the test sees it: the count the kernel passed, and the records copied
// out of the byte array. The records stay empty when the variant held no byte array, so tests
// check both against each other.
struct Report {
    int count;
    std::vector<VWChangeRecord> records;
};

// A sink that keeps what it is told; optional behaviour inside OnValueChange.
class Sink : public dcs::com::ComObject<Sink, IVWEvents>
{
  public:
    // Decodes the report first, then runs the hook, then files the report. A report therefore
    // counts for WaitReports only once its hook has returned, which the slow-client test relies
    // on. The return value is whatever the test put into result, so a sink can play a client whose
    // connection is gone.
    HRESULT OnValueChange(int n, VARIANT v, DATE) override
    {
        Report r{n, {}};
        if (v.vt == (VT_ARRAY | VT_UI1) && v.parray) {
            void* data = nullptr;
            SafeArrayAccessData(v.parray, &data);
            // Starts at -1 so that an array without elements, or a failed bound query, gives (-1 +
            // 1) / size = 0 records.
            LONG ub = -1;
            SafeArrayGetUBound(v.parray, 1, &ub);
            // The array counts bytes, so the upper bound plus one is the byte length. With records
            // of 24 bytes, an upper bound of 71 gives 72 / 24 = 3 records.
            r.records.resize(static_cast<std::size_t>(ub + 1) / sizeof(VWChangeRecord));
            std::memcpy(r.records.data(), data, r.records.size() * sizeof(VWChangeRecord));
            SafeArrayUnaccessData(v.parray);
        }
        // Runs before the lock is taken: a hook may sleep, wait for another thread or call the
        // kernel without blocking a test thread that is reading Reports.
        if (onChange) onChange();
        std::lock_guard<std::mutex> g(lock);
        reports.push_back(std::move(r));
        cv.notify_all();
        return result;
    }
    // Notes the time and the thread inside the callback itself, so a test can measure the delay
    // without the time its own waiting thread needs to wake up.
    HRESULT OnInitReady(DATE) override
    {
        std::lock_guard<std::mutex> g(lock);
        initAt = std::chrono::steady_clock::now();
        initThread = std::this_thread::get_id();
        ++inits;
        cv.notify_all();
        return S_OK;
    }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

    // Waits for the total since the sink was made, not for n new reports: after a first wait for
    // 1, the next report is awaited with 2. Returns false if the time runs out first.
    bool WaitReports(std::size_t n, std::chrono::milliseconds t = 3000ms)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, t, [&] { return reports.size() >= n; });
    }
    // Holds as soon as one OnInitReady has ever come. It returns at once after a restart of the
    // events, so a second call has to be checked through Inits.
    bool WaitInit(std::chrono::milliseconds t = 5000ms)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, t, [&] { return inits > 0; });
    }
    int Inits()
    {
        std::lock_guard<std::mutex> g(lock);
        return inits;
    }
    // Hands out a copy made under the lock, so the caller can walk through it while kernel threads
    // go on adding reports.
    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> g(lock);
        return reports;
    }

    // Guards the reports, the init count and the init time and thread, which kernel threads write
    // and test threads read.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Report> reports;
    int inits = 0;
    std::chrono::steady_clock::time_point initAt{};
    std::thread::id initThread{};
    // Hook and result are read in OnValueChange without the lock. The tests set them before they
    // make the first change of a variable the sink has checked in, and new tests must keep that
    // order.
    std::function<void()> onChange;
    HRESULT result = S_OK;
};

// The order matters: a variable's id is its position counted from 1, so Title is 5 and Real is 8,
// as the check-in test expects. Nine variables make 1 to 9 the valid ids, and the tests use 0, 77
// and 100 as unknown ones. Append new variables at the end.
std::vector<VariableDef> Project()
{
    std::vector<VariableDef> v;
    v.push_back({"Counter", VW_TYPE_INT32, 1, {}, {}});
    v.push_back({"Flags", VW_TYPE_UINT16_B, 1, {}, {}});
    v.push_back({"Small", VW_TYPE_INT16, 1, {}, {}});
    v.push_back({"Arr", VW_TYPE_UINT16_B, 5, {}, {}});
    v.push_back({"Title", VW_TYPE_TEXT, 1, {}, u"hello"});
    v.push_back({"Byte", VW_TYPE_BYTE, 1, {}, {}});
    v.push_back({"Long", VW_TYPE_INT32_C, 1, {}, {}});
    // One start value for three elements: element 0 starts at 1.5 and the other two at 0, which
    // the array test reads back as {1.5, 0, 0}.
    v.push_back({"Real", VW_TYPE_DOUBLE, 3, {1.5}, {}});
    v.push_back({"Bit", VW_TYPE_BIT, 1, {}, {}});
    return v;
}

// Copies the eight bytes as they are, without regard to the type. A narrower type uses the low
// bytes, so 40000 as VW_TYPE_INT16 carries the bit pattern of a negative number, and a double has
// to be passed as its 64-bit pattern.
VWValueRecord Rec(std::int32_t type, std::int64_t v)
{
    VWValueRecord r{};
    r.lType = type;
    std::memcpy(r.value, &v, 8);
    return r;
}

// The value field holds two 32-bit numbers here: the new state in bytes 0 to 3 and the bit number
// in bytes 4 to 7. A state other than 0 sets the bit, so 1 and -1 act alike.
VWValueRecord SetBit(std::int32_t on, std::int32_t bit)
{
    VWValueRecord r{};
    r.lType = VW_TYPE_BOOL_WRITE;
    std::memcpy(r.value, &on, 4);
    std::memcpy(r.value + 4, &bit, 4);
    return r;
}

// Gives each test a fresh runtime with the variables of Project, a kernel object on top of it and
// the kernel's connection point for events. Tests change values either below the kernel through
// runtime or as a client through kernel.
class KernelTest : public ::testing::Test
{
  protected:
    // The variables are loaded before the kernel is made on the runtime. The container is needed
    // just to find the connection point, which holds a reference of its own, so the container can
    // be released here.
    void SetUp() override
    {
        ASSERT_EQ(runtime->Load(Project()), S_OK);
        ASSERT_EQ(CreateKernel(runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel)), S_OK);
        IConnectionPointContainer* cpc = nullptr;
        ASSERT_EQ(kernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
        ASSERT_EQ(cpc->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point), S_OK);
        cpc->Release();
    }
    // Ends the connections before the sinks, the point and the kernel are let go. The result of
    // Unadvise is not checked, since a test may already have unadvised its sink.
    void TearDown() override
    {
        for (auto& [cookie, sink] : sinks) {
            point->Unadvise(cookie);
            sink->Release();
        }
        point->Release();
        kernel->Release();
    }
    // An advised client; its cookie.
    DWORD Advise(Sink** out = nullptr, bool start = true)
    {
        Sink* s = nullptr;
        EXPECT_EQ(Sink::Create(&s), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(static_cast<IVWEvents*>(s), &cookie), S_OK);
        // A test that measures the time from StartEvents to OnInitReady passes false and starts
        // the events itself.
        if (start) {
            EXPECT_EQ(kernel->StartEvents(cookie), S_OK);
        }
        // Keeps the reference from Create, which TearDown gives back. The newest client is at the
        // back, so sinks.back().first is the cookie of the last Advise.
        sinks.emplace_back(cookie, s);
        if (out) *out = s;
        return cookie;
    }
    // Checks the result against expect and returns the id. An unknown name is no failure: the call
    // gives S_OK and the id is -1. The text is freed here, so a test that needs text or value
    // calls the kernel directly.
    LONG CheckIn(DWORD cookie, const char16_t* name, int mode, HRESULT expect = S_OK)
    {
        LONG id = 0, type = 0, unused = 0, count = 0;
        VWValueRecord rec{};
        BSTR text = nullptr;
        BSTR b = SysAllocString(name);
        EXPECT_EQ(kernel->CheckIn(cookie, b, mode, 0, &id, &type, &unused, &count, &rec, &text), expect);
        SysFreeString(b);
        SysFreeString(text);
        return id;
    }
    // Reads from the runtime and not through the kernel, so a write is checked independently of
    // the kernel's read path. The start value -999 shows up in the failure message if Get wrote
    // nothing.
    double Value(const char* name, LONG element = 0)
    {
        double v = -999;
        EXPECT_EQ(runtime->Get(runtime->Id(name), &v, element), S_OK);
        return v;
    }

    // Declared first, so COM is set up before the other members are made and is left after they
    // are destroyed.
    dcs::testkit::ComScope com;
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    VWControl* kernel = nullptr;
    IConnectionPoint* point = nullptr;
    std::vector<std::pair<DWORD, Sink*>> sinks;
};

// Names are found whatever their case, a check-in without reports still gives type, count and
// value, and a check-out needs a matching check-in of the same client.
TEST_F(KernelTest, CheckInGivesTheVariableOrMinusOne)
{
    const DWORD cookie = Advise();
    LONG id = 0, type = 0, unused = 7, count = 0;
    VWValueRecord rec{};
    BSTR text = nullptr;
    BSTR name = SysAllocString(u"TITLE");
    ASSERT_EQ(kernel->CheckIn(cookie, name, VW_CHECKIN_REPORT_CHANGES, 0, &id, &type, &unused, &count, &rec, &text),
              S_OK);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(type, VW_TYPE_TEXT);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(rec.lType, VW_TYPE_TEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"hello");
    SysFreeString(text);
    SysFreeString(name);

    name = SysAllocString(u"real");
    ASSERT_EQ(kernel->CheckIn(cookie, name, VW_CHECKIN_NO_REPORTS, 0, &id, &type, &unused, &count, &rec, &text), S_OK);
    SysFreeString(name);
    EXPECT_EQ(id, 8);
    EXPECT_EQ(count, 3);
    double d;
    std::memcpy(&d, rec.value, 8);
    EXPECT_EQ(rec.lType, VW_TYPE_DOUBLE);
    EXPECT_EQ(d, 1.5);
    // The variable still held the pointer freed above, so null here proves that the kernel writes
    // the text parameter for a number too.
    EXPECT_EQ(text, nullptr);

    // Unknown name and wrong mode are told apart: the name gives success with id -1, while the
    // modes 1 and 3 are refused with E_INVALIDARG.
    EXPECT_EQ(CheckIn(cookie, u"NoSuchVariable", VW_CHECKIN_REPORT_CHANGES), -1);
    CheckIn(cookie, u"Counter", 1, E_INVALIDARG);
    CheckIn(cookie, u"Counter", 3, E_INVALIDARG);
    EXPECT_TRUE(FAILED(kernel->CheckOut(cookie, 1))); // never checked in
    EXPECT_TRUE(FAILED(kernel->CheckOut(999, 5)));
    // The one check-in of Title is used up here, so the same call again on the next line must
    // fail.
    EXPECT_EQ(kernel->CheckOut(cookie, 5), S_OK);
    EXPECT_TRUE(FAILED(kernel->CheckOut(cookie, 5)));
    // Unknown cookies.
    CheckIn(4711, u"Counter", VW_CHECKIN_REPORT_CHANGES, CONNECT_E_NOCONNECTION);
    EXPECT_TRUE(FAILED(kernel->StartEvents(4711)));
    EXPECT_TRUE(FAILED(kernel->StopEvents(4711)));
    EXPECT_TRUE(FAILED(point->Unadvise(4711)));
    EXPECT_EQ(kernel->Reserved3(), E_NOTIMPL);
    EXPECT_EQ(kernel->Reserved12(), E_NOTIMPL);
}

TEST_F(KernelTest, AChangeReachesOnlyTheClientThatAskedForReports)
{
    Sink* reporting = nullptr;
    Sink* quiet = nullptr;
    const DWORD c1 = Advise(&reporting);
    const DWORD c2 = Advise(&quiet);
    const LONG id = CheckIn(c1, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    ASSERT_EQ(CheckIn(c2, u"counter", VW_CHECKIN_NO_REPORTS), id);
    ASSERT_EQ(runtime->Set(id, 1234), S_OK);
    ASSERT_TRUE(reporting->WaitReports(1));
    // Leaves time for a report too many to arrive. Without the pause, the count of 1 and the empty
    // list of the quiet client would prove little.
    std::this_thread::sleep_for(300ms);
    const auto got = reporting->Reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].count, 1);
    ASSERT_EQ(got[0].records.size(), 1u);
    // The whole record is compared as bytes, which pins its layout and also the bytes between its
    // fields; a kernel that left those unset would fail although the values are right.
    const BYTE expect[24] = {
        static_cast<BYTE>(id), 0, 0, 0, 0, 0, 0, 0, 0x36, 0x01, 0, 0, 0, 0, 0, 0, 0xD2, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&got[0].records[0], expect, 24), 0);
    EXPECT_TRUE(quiet->Reports().empty());

    // Writing the same value is no change; a client's write is reported too.
    ASSERT_EQ(runtime->Set(id, 1234), S_OK);
    ASSERT_EQ(kernel->WriteValue(id, Rec(VW_TYPE_INT32, 5), nullptr), S_OK);
    ASSERT_TRUE(reporting->WaitReports(2));
    std::this_thread::sleep_for(300ms);
    // Two reports in all, the first change and the client's write: the repeated 1234 in between
    // brought none.
    ASSERT_EQ(reporting->Reports().size(), 2u);
    EXPECT_EQ(reporting->Reports()[1].records[0].value.value[0], 5);

    // After a check-out no more reports; a second check-in with reports brings them back.
    ASSERT_EQ(kernel->CheckOut(c1, id), S_OK);
    ASSERT_EQ(runtime->Set(id, 6), S_OK);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reporting->Reports().size(), 2u);
    // The second client now holds two check-ins of the same variable, one without and one with
    // reports, and the second one is enough to get it reports.
    EXPECT_EQ(CheckIn(c2, u"Counter", VW_CHECKIN_REPORT_CHANGES), id);
    ASSERT_EQ(runtime->Set(id, 7), S_OK);
    ASSERT_TRUE(quiet->WaitReports(1));
    ASSERT_EQ(kernel->CheckOut(c2, id), S_OK); // the mode-2 check-in; the mode-0 one stays
    ASSERT_EQ(runtime->Set(id, 8), S_OK);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(quiet->Reports().size(), 1u);
}

// Five changes to three variables within one period make one report with three records. A record
// stands where its variable first changed and carries the latest value: Arr, Small, Title, with
// 11, -3 and the new text's id.
TEST_F(KernelTest, ChangesAreCoalescedInFirstChangeOrder)
{
    Sink* sink = nullptr;
    const DWORD c = Advise(&sink);
    // Lets OnInitReady pass first, so that the report period below is the one thing that decides
    // when the changes are sent.
    ASSERT_TRUE(sink->WaitInit());
    const LONG a = CheckIn(c, u"Small", VW_CHECKIN_REPORT_CHANGES);
    const LONG b = CheckIn(c, u"Arr", VW_CHECKIN_REPORT_CHANGES);
    const LONG t = CheckIn(c, u"Title", VW_CHECKIN_REPORT_CHANGES);
    runtime->SetReportPeriodMs(400);
    std::this_thread::sleep_for(150ms); // the period now in force
    // Changes element 3 first, which gives Arr its place at the front. The record shows 11 all the
    // same, since it carries element 0, which is set two lines further down; a client that needs
    // the other elements has to read the array.
    ASSERT_EQ(runtime->Set(b, 9, 3), S_OK);
    ASSERT_EQ(runtime->Set(a, 1), S_OK);
    ASSERT_EQ(runtime->Set(b, 11, 0), S_OK);
    ASSERT_EQ(runtime->Set(a, -3), S_OK);
    ASSERT_EQ(runtime->SetText(t, u"new"), S_OK);
    ASSERT_TRUE(sink->WaitReports(1));
    const auto got = sink->Reports();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].count, 3);
    EXPECT_EQ(got[0].records[0].lVisiId, b);
    EXPECT_EQ(got[0].records[0].value.lType, VW_TYPE_UINT16_B);
    EXPECT_EQ(got[0].records[0].value.value[0], 11); // an array's record carries element 0
    EXPECT_EQ(got[0].records[1].lVisiId, a);
    std::int16_t small;
    std::memcpy(&small, got[0].records[1].value.value, 2);
    EXPECT_EQ(small, -3);
    EXPECT_EQ(got[0].records[2].lVisiId, t);
}

// A line played on a fast plant clock gets as many reports per plant second: the period counts
// plant milliseconds while a plant clock runs.
TEST_F(KernelTest, TheReportPeriodFollowsARunningPlantClock)
{
    Sink* sink = nullptr;
    const DWORD c = Advise(&sink);
    ASSERT_TRUE(sink->WaitInit());
    const LONG a = CheckIn(c, u"Small", VW_CHECKIN_REPORT_CHANGES);
    // At rate 100 a period of 20000 plant milliseconds lasts 20000 / 100 = 200 ms of real time.
    // Were the period counted in real time, the report would take 20 s and miss the limit of 1500
    // ms.
    ASSERT_TRUE(dcs::clock::SetClockForTest(SYSTEMTIME{2026, 3, 1, 2, 13, 57, 0, 0}, 100.0));
    runtime->SetReportPeriodMs(20000);
    ASSERT_EQ(runtime->Set(a, 1), S_OK);
    ASSERT_TRUE(sink->WaitReports(1, 1500ms)) << "20 plant seconds are 200 ms at rate 100";
    ASSERT_EQ(runtime->Set(a, 2), S_OK);
    EXPECT_TRUE(sink->WaitReports(2, 1500ms));
    // The test clock is not part of the fixture's runtime, so it would stay in force for the tests
    // that follow if it were not reset.
    dcs::clock::ResetClockForTest();
    runtime->SetReportPeriodMs(100);
}

// One write and what it must leave behind. The cases run in order on the same variables, so after
// also is the start value for the next case on that variable; a case moved or inserted changes
// what its followers must expect.
struct WriteCase {
    const char* name;
    const char* variable;
    VWValueRecord record;
    HRESULT result;
    double after;
};

TEST_F(KernelTest, AClientAskingForReportsAtOnceIsNotHeldToThePeriod)
{
    // A period far longer than the 1000 ms allowed to the eager client, so a report in time cannot
    // come from the period running out.
    runtime->SetReportPeriodMs(5000);
    Sink* eager = nullptr;
    Sink* periodic = nullptr;
    const DWORD c1 = Advise(&eager);
    const DWORD c2 = Advise(&periodic);
    ASSERT_TRUE(eager->WaitInit());
    ASSERT_TRUE(periodic->WaitInit());
    const LONG id = CheckIn(c1, u"Counter", VW_CHECKIN_REPORT_CHANGES | VW_CHECKIN_REPORT_AT_ONCE);
    ASSERT_EQ(CheckIn(c2, u"Counter", VW_CHECKIN_REPORT_CHANGES), id);
    // Only a check-in with reports may ask for them at once.
    CheckIn(c1, u"Small", VW_CHECKIN_NO_REPORTS | VW_CHECKIN_REPORT_AT_ONCE, E_INVALIDARG);
    // The flag does not make a wrong mode valid: 1 is refused with it as it is without it.
    CheckIn(c1, u"Small", 1 | VW_CHECKIN_REPORT_AT_ONCE, E_INVALIDARG);

    // Each change goes out to the eager client as it comes; the other waits for its period.
    for (std::int32_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(runtime->Set(id, 100 + round), S_OK);
        ASSERT_TRUE(eager->WaitReports(static_cast<std::size_t>(round), 1000ms)) << round;
        EXPECT_EQ(eager->Reports().back().records.at(0).value.value[0], 100 + round);
    }
    EXPECT_TRUE(periodic->Reports().empty());
    // The flag is the client's: a later plain check-in reports at once too; a check-out ends
    // the reports of the variable as always.
    const LONG small = CheckIn(c1, u"Small", VW_CHECKIN_REPORT_CHANGES);
    ASSERT_EQ(runtime->Set(small, 5), S_OK);
    ASSERT_TRUE(eager->WaitReports(4, 1000ms));
    ASSERT_EQ(kernel->CheckOut(c1, id), S_OK);
    // Counter is changed before Small on purpose: if its reports had not ended with the check-out,
    // it would turn up no later than the report of Small, and the loop below would see its id or
    // an old value count would be off.
    ASSERT_EQ(runtime->Set(id, 7), S_OK);
    ASSERT_EQ(runtime->Set(small, 6), S_OK);
    ASSERT_TRUE(eager->WaitReports(5, 1000ms));
    const std::vector<Report> got = eager->Reports();
    ASSERT_FALSE(got.back().records.empty());
    for (const auto& record : got.back().records)
        EXPECT_EQ(record.lVisiId, small);
}

TEST_F(KernelTest, WritesConvertWithRangeChecksAndNeverCut)
{
    // A source as wide as its target keeps its bits: 40000 as 307 stays 40000 in 371, 255 as 370
    // reads -1 in 306, and -1 as 310 becomes 4294967295 in 374. Otherwise the number itself must
    // fit, so 70000 into 307 and -1 as 310 into 371 overflow. A double goes into an integer if it
    // has no fraction: 7.0 does, 2.5 does not.
    const WriteCase cases[] = {
        {"set bit 3 with 1", "Flags", SetBit(1, 3), S_OK, 8},
        {"clear bit 3 with 0", "Flags", SetBit(0, 3), S_OK, 0},
        {"set bit 3 with -1", "Flags", SetBit(-1, 3), S_OK, 8},
        {"set bit 0 on a bit variable", "Bit", SetBit(-1, 0), S_OK, 1},
        {"bit beyond the width", "Flags", SetBit(1, 16), E_INVALIDARG, 8},
        {"70000 as 310 into 307", "Small", Rec(VW_TYPE_INT32, 70000), DISP_E_OVERFLOW, 0},
        {"-5 as 310 into 307", "Small", Rec(VW_TYPE_INT32, -5), S_OK, -5},
        {"the 16 bits of 40000 as 307 into 371", "Flags", Rec(VW_TYPE_INT16, 40000), S_OK, 40000},
        {"-1 as 310 into 371", "Flags", Rec(VW_TYPE_INT32, -1), DISP_E_OVERFLOW, 40000},
        {"255 as 370 into 306", "Byte", Rec(VW_TYPE_BYTE_B, 255), S_OK, -1},
        {"-100 as 310 into 306", "Byte", Rec(VW_TYPE_INT32, -100), S_OK, -100},
        {"300 as 310 into 306", "Byte", Rec(VW_TYPE_INT32, 300), DISP_E_OVERFLOW, -100},
        {"-1 as 310 into 374", "Long", Rec(VW_TYPE_INT32, -1), S_OK, 4294967295.0},
        {"1234 as 307 into 310", "Counter", Rec(VW_TYPE_INT16, 1234), S_OK, 1234},
        {"a double 2.5 into 310", "Counter", Rec(VW_TYPE_DOUBLE, 0x4004000000000000LL), DISP_E_TYPEMISMATCH, 1234},
        {"a double 7.0 into 310", "Counter", Rec(VW_TYPE_DOUBLE, 0x401C000000000000LL), S_OK, 7},
        {"an unknown type", "Counter", Rec(999, 1), DISP_E_BADVARTYPE, 7},
        {"a text into 310", "Counter", Rec(VW_TYPE_TEXT, 0), DISP_E_TYPEMISMATCH, 7},
        {"set bit into a double", "Real", SetBit(1, 0), DISP_E_TYPEMISMATCH, 1.5},
        {"77 as 310 into a double", "Real", Rec(VW_TYPE_INT32, 77), S_OK, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kernel->WriteValue(runtime->Id(c.variable), c.record, nullptr), c.result);
        // Checked after refused writes as well: bit 16 of the 16-bit Flags is refused and the
        // variable keeps the 8 from the case before.
        EXPECT_EQ(Value(c.variable), c.after);
    }
    // The valid ids run from 1 to 9, so 0 lies just below the range and 100 above it.
    EXPECT_TRUE(FAILED(kernel->WriteValue(0, Rec(VW_TYPE_INT32, 1), nullptr)));
    EXPECT_TRUE(FAILED(kernel->WriteValue(100, Rec(VW_TYPE_INT32, 1), nullptr)));
    VWValueRecord rec{};
    EXPECT_TRUE(FAILED(kernel->ReadValue(-1, &rec, nullptr)));

    // Texts: only as 265 with the text.
    const LONG title = runtime->Id("title");
    BSTR t = SysAllocString(u"abc");
    EXPECT_EQ(kernel->WriteValue(title, Rec(VW_TYPE_TEXT, 0), t), S_OK);
    // The type in the record decides: a number type is refused for a text variable even though a
    // text is passed along.
    EXPECT_EQ(kernel->WriteValue(title, Rec(VW_TYPE_INT32, 1), t), DISP_E_TYPEMISMATCH);
    SysFreeString(t);
    BSTR back = nullptr;
    ASSERT_EQ(kernel->ReadValue(title, &rec, &back), S_OK);
    EXPECT_EQ(std::u16string(back, SysStringLen(back)), u"abc");
    SysFreeString(back);
    ASSERT_EQ(kernel->ReadValue(runtime->Id("Flags"), &rec, &back), S_OK);
    EXPECT_EQ(rec.lType, VW_TYPE_UINT16_B);
    // Held the freed text of the read before, so null shows that ReadValue sets the text for a
    // number as well.
    EXPECT_EQ(back, nullptr);
}

// Builds a one-dimensional array from 0 with elements of type vt; the caller frees it with
// VariantClear. The values must fit vt. With VT_BSTR it serves for an empty array alone, since
// SafeArrayPutElement wants a string itself and not its address.
VARIANT MakeArray(VARTYPE vt, const std::vector<double>& values)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        VARIANT e;
        VariantInit(&e);
        e.vt = VT_R8;
        e.dblVal = values[static_cast<std::size_t>(i)];
        // Converts to the element type with the usual OLE rounding, so a fraction survives in a
        // VT_R8 array only. The test of 2.5 therefore builds its array with that type.
        VariantChangeType(&e, &e, 0, vt);
        // The value members of a VARIANT share one address, so the address of lVal serves for each
        // numeric type; the array takes as many bytes as its element size.
        SafeArrayPutElement(v.parray, &i, &e.lVal);
    }
    return v;
}

// Turns each element into a double, so that arrays of different types can be compared with one
// list of numbers. The variant stays the caller's to clear.
std::vector<double> ArrayValues(const VARIANT& v)
{
    std::vector<double> out;
    LONG ub = -1;
    SafeArrayGetUBound(v.parray, 1, &ub);
    for (LONG i = 0; i <= ub; ++i) {
        VARIANT e;
        VariantInit(&e);
        // SafeArrayGetElement copies the bare value and no type, so the type has to be set from
        // the array's own type before the conversion to VT_R8 can work.
        e.vt = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
        SafeArrayGetElement(v.parray, &i, &e.lVal);
        VariantChangeType(&e, &e, 0, VT_R8);
        out.push_back(e.dblVal);
    }
    return out;
}

TEST_F(KernelTest, ArraysReadAndWriteARange)
{
    const LONG arr = runtime->Id("Arr");
    for (LONG i = 0; i < 5; ++i)
        ASSERT_EQ(runtime->Set(arr, i, i), S_OK);
    VARIANT v;
    ASSERT_EQ(kernel->ReadArray(arr, 0, 5, &v), S_OK);
    // The 16-bit unsigned variable is read as 4-byte signed elements, wide enough for 40000 to
    // stay positive. Writing is more open: the block below passes VT_UI2.
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(ArrayValues(v), (std::vector<double>{0, 1, 2, 3, 4}));
    VariantClear(&v);

    VARIANT w = MakeArray(VT_UI2, {0, 1, 2, 3, 4});
    ASSERT_EQ(kernel->WriteArray(arr, 0, 5, w), S_OK);
    VariantClear(&w);
    ASSERT_EQ(kernel->ReadArray(arr, 0, 5, &v), S_OK);
    EXPECT_EQ(ArrayValues(v), (std::vector<double>{0, 1, 2, 3, 4}));
    VariantClear(&v);

    // A range from lFirst; the others keep their values. 40000 reads as 40000 in 4 bytes.
    w = MakeArray(VT_I4, {40000, 7});
    // First 2 and count 2 cover the elements 2 and 3, so {0, 1, 2, 3, 4} becomes {0, 1, 40000, 7,
    // 4}.
    ASSERT_EQ(kernel->WriteArray(arr, 2, 2, w), S_OK);
    VariantClear(&w);
    ASSERT_EQ(kernel->ReadArray(arr, 0, 5, &v), S_OK);
    ASSERT_EQ(SafeArrayGetElemsize(v.parray), 4u);
    EXPECT_EQ(ArrayValues(v), (std::vector<double>{0, 1, 40000, 7, 4}));
    VariantClear(&v);
    ASSERT_EQ(kernel->ReadArray(arr, 3, 2, &v), S_OK);
    EXPECT_EQ(ArrayValues(v), (std::vector<double>{7, 4}));
    VariantClear(&v);

    // Refused whole: an element out of range, a fraction, a bad range, a text array.
    const struct {
        const char* name;
        VARTYPE vt;
        // For a bad range, first and count matter: first 4 with count 2 would need element 5 of an
        // array that ends at 4, and count 2 with one value asks for more than was passed.
        std::vector<double> values;
        LONG first, count;
        HRESULT hr;
    } bad[] = {
        {"70000 into 371", VT_I4, {1, 70000}, 0, 2, DISP_E_OVERFLOW},
        {"-1 into 371", VT_I2, {-1}, 0, 1, DISP_E_OVERFLOW},
        {"a fraction", VT_R8, {1, 2.5}, 0, 2, DISP_E_TYPEMISMATCH},
        {"past the end", VT_I4, {1, 2}, 4, 2, E_INVALIDARG},
        {"more than the array holds", VT_I4, {1}, 0, 2, E_INVALIDARG},
        {"no elements", VT_I4, {1}, 0, 0, E_INVALIDARG},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        w = MakeArray(b.vt, b.values);
        EXPECT_EQ(kernel->WriteArray(arr, b.first, b.count, w), b.hr);
        VariantClear(&w);
    }
    w = MakeArray(VT_BSTR, {});
    EXPECT_EQ(kernel->WriteArray(arr, 0, 0, w), E_INVALIDARG);
    VariantClear(&w);
    // None of the refused writes may have left a trace. With {1, 70000} the first value alone
    // would fit, so a kernel that stored element by element would show a 1 at the front here.
    ASSERT_EQ(kernel->ReadArray(arr, 0, 5, &v), S_OK);
    EXPECT_EQ(ArrayValues(v), (std::vector<double>{0, 1, 40000, 7, 4}));
    VariantClear(&v);
    EXPECT_EQ(kernel->ReadArray(arr, 0, 6, &v), E_INVALIDARG);
    EXPECT_EQ(kernel->ReadArray(arr, -1, 1, &v), E_INVALIDARG);
    EXPECT_TRUE(FAILED(kernel->ReadArray(77, 0, 1, &v)));
    EXPECT_EQ(kernel->ReadArray(runtime->Id("Title"), 0, 1, &v), DISP_E_TYPEMISMATCH);
    // A plain number is no array, and WriteArray refuses it even for a count of 1.
    VARIANT scalar;
    VariantInit(&scalar);
    scalar.vt = VT_I4;
    EXPECT_EQ(kernel->WriteArray(arr, 0, 1, scalar), DISP_E_TYPEMISMATCH);

    // Element types by code: 374 VT_UI4, 296 VT_R8.
    ASSERT_EQ(kernel->ReadArray(runtime->Id("Long"), 0, 1, &v), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI4);
    VariantClear(&v);
    ASSERT_EQ(kernel->ReadArray(runtime->Id("Real"), 0, 3, &v), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(ArrayValues(v), (std::vector<double>{1.5, 0, 0}));
    VariantClear(&v);
}

TEST_F(KernelTest, InitReadyFollowsStartEventsAfterTheDelay)
{
    Sink* now = nullptr;
    Advise(&now);
    ASSERT_TRUE(now->WaitInit());
    // OnInitReady does not come out of StartEvents on the caller's thread but from another one, so
    // a client must be ready for it at any moment after the start.
    EXPECT_NE(now->initThread, std::this_thread::get_id());

    runtime->SetInitDelayMs(3000);
    Sink* later = nullptr;
    Advise(&later, false);
    // Taken just before StartEvents, which is why this client was advised without starting its
    // events.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kernel->StartEvents(sinks.back().first), S_OK);
    ASSERT_TRUE(later->WaitInit(6000ms));
    // Uses the time noted in the callback. The wait above may return later than that, and the
    // upper limit of 3500 ms would then measure the test and not the kernel.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(later->initAt - start).count();
    EXPECT_GE(ms, 3000);
    EXPECT_LT(ms, 3500);
    EXPECT_EQ(later->Inits(), 1);

    // Stopped and started again at once: one more OnInitReady, from one thread only.
    runtime->SetInitDelayMs(0);
    ASSERT_EQ(kernel->StopEvents(sinks.back().first), S_OK);
    ASSERT_EQ(kernel->StartEvents(sinks.back().first), S_OK);
    // WaitInit would return at once because of the first call, so the test sleeps and counts: 2
    // means one more call, while 3 would mean that the thread from before the stop called too.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(later->Inits(), 2);
}

TEST_F(KernelTest, AClientWhoseCallbackSaysDisconnectedIsDropped)
{
    Sink* dead = nullptr;
    Sink* alive = nullptr;
    const DWORD c1 = Advise(&dead);
    const DWORD c2 = Advise(&alive);
    // The sink takes its first report normally and answers it with the code COM gives for a lost
    // connection.
    dead->result = RPC_E_DISCONNECTED;
    const LONG id = CheckIn(c1, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    CheckIn(c2, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    ASSERT_EQ(runtime->Set(id, 1), S_OK);
    ASSERT_TRUE(dead->WaitReports(1));
    ASSERT_TRUE(alive->WaitReports(1));
    // The kernel can drop the client only after the callback has returned, a little later than
    // WaitReports sees the report. StartEvents serves as the probe, as it succeeds while the
    // cookie is known; the loop gives up after 50 times 20 ms, about a second.
    for (int i = 0; i < 50 && SUCCEEDED(kernel->StartEvents(c1)); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kernel->StartEvents(c1), CONNECT_E_NOCONNECTION);
    CheckIn(c1, u"Counter", VW_CHECKIN_REPORT_CHANGES, CONNECT_E_NOCONNECTION);
    ASSERT_EQ(runtime->Set(id, 2), S_OK);
    ASSERT_TRUE(alive->WaitReports(2));
    EXPECT_EQ(dead->Reports().size(), 1u);
    // Removed from the list so that TearDown does not release it a second time; the line below
    // gives back the test's own reference.
    sinks.erase(sinks.begin()); // already unadvised by the kernel
    dead->Release();
}

TEST_F(KernelTest, ASlowClientDelaysOnlyItself)
{
    Sink* slow = nullptr;
    Sink* fast = nullptr;
    const DWORD c1 = Advise(&slow);
    const DWORD c2 = Advise(&fast);
    // One callback of the slow client lasts longer than the 1400 ms in which the fast one must
    // have all five reports. If both were served by one thread, the fast client would miss that
    // limit.
    slow->onChange = [] { std::this_thread::sleep_for(1500ms); };
    const LONG id = CheckIn(c1, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    CheckIn(c2, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(runtime->Set(id, i), S_OK);
        ASSERT_TRUE(fast->WaitReports(static_cast<std::size_t>(i)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    // At most one, since a report is filed when its hook ends and each hook takes 1500 ms.
    EXPECT_LE(slow->Reports().size(), 1u);
}

// A sink in another process that reads the kernel back inside a report waits for the kernel's
// thread; when that thread unadvises the sink meanwhile, Unadvise must not wait for the report
// to end (it never would), and the report ends once the thread serves calls again.
TEST_F(KernelTest, UnadviseDoesNotWaitForAReportThatWaitsForTheUnadvisingThread)
{
    // A call can be posted to a thread only if it has a message queue, so the queue is made before
    // the hook can post to it.
    ASSERT_TRUE(dcs::win::EnsureMessageQueue());
    Sink* sink = nullptr;
    const DWORD c = Advise(&sink);
    const LONG id = CheckIn(c, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    const DWORD kernelThread = GetCurrentThreadId();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, served = false, left = false;
    // Plays the sink that calls back: it posts a call to the test thread and waits until that
    // thread runs it. The wait gives up the mutex, so the posted call can take it. Reports after
    // the first return at once, as the exchange is meant to happen once.
    sink->onChange = [&] {
        std::unique_lock<std::mutex> g(m);
        if (entered) return;
        entered = true;
        cv.notify_all();
        dcs::win::PostThreadCall(kernelThread, [&] {
            std::lock_guard<std::mutex> h(m);
            served = true;
            cv.notify_all();
        });
        cv.wait_for(g, 5s, [&] { return served; });
        left = true;
        cv.notify_all();
    };
    ASSERT_EQ(runtime->Set(id, 1), S_OK);
    {
        // Makes sure the report is under way before Unadvise is called; otherwise there would be
        // nothing to wait for and the test would pass without showing anything.
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return entered; }));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(point->Unadvise(c), S_OK);
    // The hook waits up to 5 s for this thread, which runs no messages during Unadvise. A kernel
    // that waited for the report would therefore need about 5 s and miss the limit of 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "Unadvise waited for the report";
    // Serves the posted call and goes on until the hook is past its wait, for at most 500 times 10
    // ms. The hook uses the mutex and the flags of this function, so the function must not return
    // earlier.
    for (int i = 0; i < 500; ++i) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        {
            std::lock_guard<std::mutex> g(m);
            if (left) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> g(m);
    // Tells the two ways out of the hook apart: left is set after a timeout as well, but served
    // shows that the posted call really ran.
    EXPECT_TRUE(served);
    EXPECT_TRUE(left);
}

// The collection service's link re-reads arrays inside OnValueChange while other threads of
// the process read and write: no deadlock, no data race.
TEST_F(KernelTest, SinksCallingBackWhileThreadsReadAndWriteDoNotDeadlock)
{
    Sink* sink = nullptr;
    const DWORD c = Advise(&sink);
    const LONG arr = CheckIn(c, u"Arr", VW_CHECKIN_REPORT_CHANGES);
    const LONG ctr = CheckIn(c, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    std::atomic<long> reads{0};
    // Calls the kernel from inside a report, on the thread that delivers it. The check-in and
    // check-out of Small also change this client's own list of variables during the delivery, so
    // the kernel must not hold a lock there that these calls need.
    sink->onChange = [&] {
        VARIANT v;
        if (SUCCEEDED(kernel->ReadArray(arr, 0, 5, &v))) ++reads;
        VariantClear(&v);
        LONG id, type, unused, count;
        VWValueRecord rec;
        BSTR text = nullptr;
        BSTR name = SysAllocString(u"Small");
        if (SUCCEEDED(kernel->CheckIn(c, name, VW_CHECKIN_REPORT_CHANGES, 0, &id, &type, &unused, &count, &rec, &text)))
            kernel->CheckOut(c, id);
        SysFreeString(name);
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // The loop variable t is captured by value, because it changes and ends while the workers
        // run.
        workers.emplace_back([&, t] {
            dcs::testkit::ComScope scope;
            long n = 0;
            while (!stop) {
                ++n;
                VARIANT w = MakeArray(VT_I4, {static_cast<double>(n % 1000), static_cast<double>(t)});
                // The workers start at 0, 1, 2 and 0 and write two elements each, so their ranges
                // overlap but end at element 3 at the latest, within the five of Arr. The values
                // stay below 1000 and fit its type.
                kernel->WriteArray(arr, t % 3, 2, w);
                VariantClear(&w);
                kernel->WriteValue(ctr, Rec(VW_TYPE_INT32, n), nullptr);
                VARIANT v;
                kernel->ReadArray(arr, 0, 5, &v);
                VariantClear(&v);
                VWValueRecord rec;
                kernel->ReadValue(ctr, &rec, nullptr);
                runtime->Set(runtime->Id("Small"), static_cast<double>(n % 100));
                // Lets go of the processor for a moment every 64 rounds, so the writers leave room
                // for the thread that delivers the reports.
                if (n % 64 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    // DCS_SINK_RACE_SECONDS shortens or lengthens the race (60 s by default).
    long seconds = 60;
    // A shorter race still has to be long enough for more than 100 reports, since the two checks
    // at the end ask for that many.
    if (const char* env = std::getenv("DCS_SINK_RACE_SECONDS")) seconds = std::strtol(env, nullptr, 10);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The workers use variables of this function by reference, so they are stopped and joined
    // before anything is checked.
    stop = true;
    for (auto& w : workers)
        w.join();
    EXPECT_GT(reads.load(), 100);
    EXPECT_GT(sink->Reports().size(), 100u);
}

// A sink that lives in a single-threaded apartment is called on that apartment's thread (through
// its message queue), a free-threaded one from the kernel's thread as before; a sink of an STA
// that unadvises and lets go of itself while reports keep coming does no harm.
TEST_F(KernelTest, ASinkOfASingleThreadedApartmentIsCalledOnItsOwnThread)
{
    // COM needs a proxy and stub for the event interface to carry its calls from a kernel thread
    // into another apartment.
    RegisterVisiWinProxies();
    Sink* direct = nullptr;
    const DWORD cDirect = Advise(&direct);
    const LONG id = CheckIn(cDirect, u"Counter", VW_CHECKIN_REPORT_CHANGES);
    std::mutex m;
    std::vector<std::thread::id> staCalls;
    std::vector<std::thread::id> directCalls;
    direct->onChange = [&] {
        std::lock_guard<std::mutex> g(m);
        directCalls.push_back(std::this_thread::get_id());
    };
    std::atomic<bool> advised{false}, stop{false};
    std::atomic<int> staReports{0};
    std::thread::id staThread;
    std::thread sta([&] {
        dcs::testkit::ComScope scope(COINIT_APARTMENTTHREADED);
        staThread = std::this_thread::get_id();
        Sink* s = nullptr;
        ASSERT_EQ(Sink::Create(&s), S_OK);
        s->onChange = [&] {
            std::lock_guard<std::mutex> g(m);
            staCalls.push_back(std::this_thread::get_id());
            ++staReports;
        };
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(static_cast<IVWEvents*>(s), &cookie), S_OK);
        EXPECT_EQ(kernel->StartEvents(cookie), S_OK);
        EXPECT_EQ(CheckIn(cookie, u"Counter", VW_CHECKIN_REPORT_CHANGES), id);
        advised = true;
        MSG msg;
        // Calls from outside the apartment come in as messages, so the sink is called only while
        // this loop dispatches them. It ends after three reports, or when the main thread gives up
        // and sets stop.
        while (!stop && staReports < 3) {
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&msg);
            std::this_thread::sleep_for(1ms);
        }
        // Away while reports run: stop, unadvise, let go of the sink; the queue still serves.
        EXPECT_EQ(kernel->StopEvents(cookie), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        s->Release();
        // Serves the queue for another 60 ms or so, 30 times 2 ms, because a report sent before
        // Unadvise may still be waiting there and its sender needs an answer.
        for (int i = 0; i < 30; ++i) {
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&msg);
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 500 && !advised; ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(advised.load());
    runtime->SetReportPeriodMs(5);
    // At a period of 5 ms, changes 15 ms apart can each become a report of their own. It stops as
    // soon as the apartment has had its three.
    for (int n = 1; n <= 40 && staReports < 3; ++n) {
        ASSERT_EQ(runtime->Set(id, n), S_OK);
        std::this_thread::sleep_for(15ms);
    }
    // Keeps changes coming while the other thread stops, unadvises and releases its sink. The
    // values go on from 41 because setting a value the variable already has would be no change.
    for (int n = 41; n <= 50; ++n) {
        ASSERT_EQ(runtime->Set(id, n), S_OK);
        std::this_thread::sleep_for(3ms);
    }
    stop = true;
    sta.join();
    ASSERT_TRUE(direct->WaitReports(1));
    std::lock_guard<std::mutex> g(m);
    ASSERT_GE(staCalls.size(), 3u);
    for (const auto& t : staCalls)
        EXPECT_EQ(t, staThread);
    ASSERT_FALSE(directCalls.empty());
    for (const auto& t : directCalls)
        EXPECT_NE(t, staThread);
}

// The kernel is agile: a call from another apartment does not wait for the apartment that made
// the kernel (here blocked), while a sink of another single-threaded apartment is still called
// in that apartment.
TEST(HmiKernelApartments, CallsNeedNotReachTheMakersApartmentButSinksAreCalledInTheirs)
{
    dcs::testkit::ComScope com;
    RegisterVisiWinProxies();
    auto runtime = std::make_shared<Runtime>();
    ASSERT_EQ(runtime->Load(Project()), S_OK);
    // Carries the kernel's interface from the maker's apartment to another thread in the way COM
    // requires, instead of handing over the bare pointer.
    dcs::com::MarshalToken token;
    std::mutex lock;
    std::condition_variable cv;
    bool made = false, release = false;
    std::thread maker([&] {
        dcs::testkit::ComScope sta(COINIT_APARTMENTTHREADED);
        VWControl* k = nullptr;
        if (SUCCEEDED(CreateKernel(runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&k)))) {
            // The token keeps the kernel reachable, so the maker can release its own pointer right
            // after.
            dcs::com::MarshalInterface(k, dcs::uuidof<VWControl>(), token);
            k->Release();
        }
        std::unique_lock<std::mutex> g(lock);
        // Set even if the kernel could not be made, so the main thread does not wait forever; the
        // failure then shows in the result of the read.
        made = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; }); // blocked: no message of the apartment is run
        g.unlock();
        // Then what waits for the apartment runs (only a call that was not agile would).
        for (int i = 0; i < 50; ++i) {
            MSG m;
            while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&m);
            std::this_thread::sleep_for(2ms);
        }
    });
    // Frees the maker and joins it. Each way through the test calls it once: either here below
    // when the call got no answer, or at the very end.
    auto releaseMaker = [&] {
        {
            std::lock_guard<std::mutex> g(lock);
            release = true;
        }
        cv.notify_all();
        maker.join();
    };
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return made; });
    }
    VWControl* kernel = nullptr;
    // Runs on a thread of its own, so that a call that hangs can be noticed with a time limit. The
    // pointer it fetches is kept and used further down by the sink's thread.
    auto read = std::async(std::launch::async, [&] {
        dcs::testkit::ComScope mta;
        HRESULT hr =
            dcs::com::UnmarshalInterface(std::move(token), dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel));
        VWValueRecord rec{};
        if (SUCCEEDED(hr)) hr = kernel->ReadValue(runtime->Id("Real"), &rec, nullptr);
        return hr;
    });
    const bool answered = read.wait_for(2s) == std::future_status::ready;
    // Must come before the assertion: if that fails, the test returns, and the future from
    // std::async waits in its destructor for the call to end. The call can end only once the maker
    // serves its messages again.
    if (!answered) releaseMaker();
    ASSERT_TRUE(answered) << "the call waited for the apartment that made the kernel";
    EXPECT_EQ(read.get(), S_OK);

    // A sink of another single-threaded apartment: its calls arrive in its own thread.
    std::atomic<bool> done{false};
    std::thread::id sinkThread, initThread;
    // The maker is still blocked during all of this, so advising and starting events from a third
    // apartment must not need it either.
    std::thread other([&] {
        dcs::testkit::ComScope sta(COINIT_APARTMENTTHREADED);
        sinkThread = std::this_thread::get_id();
        Sink* sink = nullptr;
        Sink::Create(&sink);
        IConnectionPointContainer* cpc = nullptr;
        IConnectionPoint* point = nullptr;
        DWORD cookie = 0;
        if (SUCCEEDED(kernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) &&
            SUCCEEDED(cpc->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point)) &&
            SUCCEEDED(point->Advise(static_cast<IVWEvents*>(sink), &cookie)) &&
            SUCCEEDED(kernel->StartEvents(cookie))) {
            const auto until = std::chrono::steady_clock::now() + 3s;
            // The call to OnInitReady arrives as a message of this thread, so the loop has to
            // dispatch until it has come, for 3 s at most.
            while (sink->Inits() == 0 && std::chrono::steady_clock::now() < until) {
                MSG m;
                while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
                    DispatchMessage(&m);
                std::this_thread::sleep_for(1ms);
            }
            initThread = sink->initThread;
            kernel->StopEvents(cookie);
            point->Unadvise(cookie);
        }
        // The chain above stops at the first step that fails, so either pointer may still be null
        // here.
        if (point) point->Release();
        if (cpc) cpc->Release();
        sink->Release();
        done = true;
    });
    other.join();
    EXPECT_TRUE(done);
    // Fails as well if the call never came: initThread then holds the empty thread id, which no
    // running thread has.
    EXPECT_EQ(initThread, sinkThread);
    kernel->Release();
    releaseMaker();
}

TEST(HmiController, GivesTheRunningObjectsAndTexts)
{
    dcs::testkit::ComScope com;
    auto texts = std::make_shared<TextTable>();
    // German is added first, which makes it the language that answers for a missing one: 2057 gets
    // the German text although an English 1033 entry exists.
    texts->Add(1031, "@DCS.100", u"Stückzahl", 100);
    texts->Add(1033, "@DCS.100", u"Count", 100);
    texts->Add(1033, "@DCS.101", u"Rejects", 101);
    IVWTextServer* server = nullptr;
    ASSERT_EQ(CreateTextServer(texts, dcs::uuidof<IVWTextServer>(), reinterpret_cast<void**>(&server)), S_OK);

    IVWController* controller = nullptr;
    // Has to come before the lookup below, which finds the class through its program id.
    RegisterControllerClass();
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"VWEManager.Controller.1", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, dcs::uuidof<IVWController>(),
                               reinterpret_cast<void**>(&controller)),
              S_OK);
    IUnknown* got = nullptr;
    EXPECT_EQ(controller->GetRunningObject(CLSID_VWTextServer, &got), MK_E_UNAVAILABLE);
    // Nothing is running yet, so besides the error code the caller must get a null pointer and not
    // something it might release.
    EXPECT_EQ(got, nullptr);
    SetRunningObject(CLSID_VWTextServer, server);
    ASSERT_EQ(controller->GetRunningObject(CLSID_VWTextServer, &got), S_OK);
    IVWTextServer* viaController = nullptr;
    // The controller hands out a plain IUnknown; the client asks it for the text interface and can
    // then let go of the first pointer.
    ASSERT_EQ(got->QueryInterface(dcs::uuidof<IVWTextServer>(), reinterpret_cast<void**>(&viaController)), S_OK);
    got->Release();

    const struct {
        LCID lcid;
        const char16_t* key;
        HRESULT hr;
        const char16_t* text;
        LONG number;
    } cases[] = {
        {1033, u"@DCS.100", S_OK, u"Count", 100},
        {1033, u"@dcs.101", S_OK, u"Rejects", 101},
        {1031, u"@DCS.100", S_OK, u"Stückzahl", 100},
        {2057, u"@DCS.100", S_OK, u"Stückzahl", 100}, // a missing language: the first one
        {1033, u"@DCS.999", E_INVALIDARG, nullptr, 0},
    };
    for (const auto& c : cases) {
        BSTR key = SysAllocString(c.key);
        BSTR text = nullptr;
        LONG number = -1;
        EXPECT_EQ(viaController->GetText(c.lcid, key, 0, 0, &text, &number), c.hr);
        // The row with the unknown key has no text, and for it the result code alone is checked.
        if (c.text) {
            EXPECT_EQ(std::u16string(text, SysStringLen(text)), c.text);
            EXPECT_EQ(number, c.number);
        }
        SysFreeString(text);
        SysFreeString(key);
    }
    // Null takes the entry out again, which the next line proves. It is done before the server is
    // released, so the controller cannot hand it out to a later test.
    SetRunningObject(CLSID_VWTextServer, nullptr);
    EXPECT_EQ(controller->GetRunningObject(CLSID_VWTextServer, &got), MK_E_UNAVAILABLE);
    viaController->Release();
    controller->Release();
    server->Release();
    // The class registration outlasts the objects of this test and is taken back, so that later
    // tests start without it.
    dcs::com::UnregisterBuiltinClass(CLSID_VWController);
}

} // namespace
