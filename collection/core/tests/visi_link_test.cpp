// The HMI link over the test kernel (in process): check-in, reads, writes, change reports to
// EVT_VISI events; and the variable registry on top of it.
#include "collection/core/DcsServiceItf.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/UsesVisiVars.h"
#include "collection/core/VisiItf.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWin.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace
{

using dcs_test::CoreTest;

// ---------------------------------------------------------------------------------------------
// A kernel that counts and records the calls it forwards to the runtime's kernel, and can play
// a kernel that has gone away.
// ---------------------------------------------------------------------------------------------

struct KernelLog {
    // Held for every access to the fields below. The mutex is not recursive, so a test must let go
    // of it before it calls the link: the kernel's Count() takes the same lock and would otherwise
    // block for good.
    std::mutex lock;
    // Includes calls refused while the kernel plays gone, because Count() increments before it
    // looks at bGone.
    int nCalls = 0;
    int nCheckIns = 0;
    int nCheckOuts = 0;
    // Records as they arrive at the kernel, stored before the forward, so a write that the inner
    // kernel rejects is in here too.
    std::vector<VWValueRecord> writes;
    // While set, each counted method returns RPC_E_DISCONNECTED and the inner kernel is not
    // reached. The connection point methods do not look at it.
    bool bGone = false;
};
// Must be set before a kernel is created, since FinalConstruct hands it to CreateKernel. SetUp
// makes a new one for each test, so values written by one test do not reach the next.
std::shared_ptr<dcs::hmi::Runtime> g_runtime;
// Global because the kernel is created through its class id: the tests have no pointer to the
// object and can only watch and steer it from here.
KernelLog g_log;

// Wraps the real test kernel and passes calls on, so the link sees genuine behaviour while the
// tests count calls or cut the connection at a chosen moment.
class CCountingKernel : public dcs::com::ComObject<CCountingKernel, VWControl, IConnectionPointContainer>
{
  public:
    // Fetches both interfaces of the inner kernel once, so that the forwarding methods can use
    // them without a check. A failure is returned, so no half-built kernel comes into use.
    HRESULT FinalConstruct()
    {
        HRESULT hr = dcs::hmi::CreateKernel(g_runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&m_inner));
        if (SUCCEEDED(hr)) hr = m_inner.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &m_cpc);
        return hr;
    }
    // The reserved slots skip Count(), so a call to one of them would not show in nCalls.
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT WriteValue(LONG id, VWValueRecord v, BSTR t) override
    {
        // Count() has released the lock when it returns, which is why the block below can take it
        // again. The forward runs after that block, outside the lock, so a call coming back into
        // this class would not block on it.
        if (Count()) return RPC_E_DISCONNECTED;
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            g_log.writes.push_back(v);
        }
        return m_inner->WriteValue(id, v, t);
    }
    HRESULT ReadValue(LONG id, VWValueRecord* v, BSTR* t) override
    {
        return Count() ? RPC_E_DISCONNECTED : m_inner->ReadValue(id, v, t);
    }
    HRESULT CheckIn(DWORD c, BSTR n, int m, LONG r, LONG* id, LONG* ty, LONG* u, LONG* cnt, VWValueRecord* v,
                    BSTR* t) override
    {
        if (Count()) return RPC_E_DISCONNECTED;
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            ++g_log.nCheckIns;
        }
        return m_inner->CheckIn(c, n, m, r, id, ty, u, cnt, v, t);
    }
    HRESULT CheckOut(DWORD c, LONG id) override
    {
        if (Count()) return RPC_E_DISCONNECTED;
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            ++g_log.nCheckOuts;
        }
        return m_inner->CheckOut(c, id);
    }
    HRESULT StartEvents(DWORD c) override { return Count() ? RPC_E_DISCONNECTED : m_inner->StartEvents(c); }
    HRESULT StopEvents(DWORD c) override { return Count() ? RPC_E_DISCONNECTED : m_inner->StopEvents(c); }
    HRESULT WriteArray(LONG id, LONG f, LONG n, VARIANT a) override
    {
        return Count() ? RPC_E_DISCONNECTED : m_inner->WriteArray(id, f, n, a);
    }
    HRESULT ReadArray(LONG id, LONG f, LONG n, VARIANT* a) override
    {
        return Count() ? RPC_E_DISCONNECTED : m_inner->ReadArray(id, f, n, a);
    }
    // Sinks are attached straight to the inner kernel's connection points. Its events therefore
    // reach the link without passing through this class, are not counted, and do not depend on
    // bGone.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override { return m_cpc->EnumConnectionPoints(pp); }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        return m_cpc->FindConnectionPoint(riid, pp);
    }

    // Has the signature RegisterBuiltinClass needs, so the class can be created by its id like the
    // runtime's own kernel.
    static HRESULT Creator(IUnknown* outer, REFIID riid, void** ppv) { return CreateObject(outer, riid, ppv); }

  private:
    // Counts a call; true when the kernel plays gone.
    static bool Count()
    {
        // One lock covers both the increment and the read, so a call is either counted before
        // bGone is set or sees it set.
        std::lock_guard<std::mutex> g(g_log.lock);
        ++g_log.nCalls;
        return g_log.bGone;
    }
    _com_ptr_t<VWControl> m_inner;
    _com_ptr_t<IConnectionPointContainer> m_cpc;
};

const CLSID kCountingKernel = dcs::GuidFromLiteral("{3D6F0B2A-8E41-4C77-9B1E-52C0A9D4E7F3}");

dcs::hmi::VariableDef Var(const char* name, std::int32_t type, std::int32_t count = 1, std::vector<double> values = {})
{
    dcs::hmi::VariableDef d;
    d.name = name;
    d.type = type;
    d.count = count;
    d.values = std::move(values);
    return d;
}

// Puts the four bytes of an int at the start of the value field, with the rest zeroed. For a
// 16-bit type this still works: 7 becomes 07 00 00 00 and the first two bytes read as 7. A float
// needs its own bytes copied in afterwards.
VWChangeRecord Change(LONG id, std::int32_t type, std::int32_t value)
{
    VWChangeRecord r{};
    r.lVisiId = id;
    r.value.lType = type;
    std::memcpy(r.value.value, &value, sizeof value);
    return r;
}

// A change report of the records, packed as the kernel sends it.
_variant_t Report(const std::vector<VWChangeRecord>& records)
{
    _variant_t v;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(dcs::hmi::Runtime::PackReport(records, &v), S_OK);
    return v;
}

// Both names begin with the same 59 characters and differ only after them. Cut to 59 they are
// equal, so a table that compared cut names would take the second variable for the first.
const std::string kLongA = std::string(59, 'L') + "_first_variable";
const std::string kLongB = std::string(59, 'L') + "_second_variable";

// Gives each test its own runtime, settings and event list, plus a link that the test creates
// itself, either with Connect() or directly when it needs to see the start.
class VisiLinkTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        g_runtime = std::make_shared<dcs::hmi::Runtime>();
        // Values not given here are left to the runtime. The set has deliberate gaps and
        // neighbours: P1 and P3 without P2 for a range with a hole, M01 to M03 and K0001 to K0002
        // for numbered patterns, and Line1_Speed for a name built from the object's name.
        ASSERT_EQ(g_runtime->Load({
                      Var("Speed", VW_TYPE_INT32, 1, {120}),
                      Var("Temp", VW_TYPE_FLOAT, 1, {21.5}),
                      Var("Ratio", VW_TYPE_DOUBLE),
                      Var("Ready", VW_TYPE_BIT, 1, {1}),
                      Var("Level", VW_TYPE_UINT16),
                      Var("Small", VW_TYPE_INT16, 1, {-3}),
                      Var("Brand", VW_TYPE_TEXT),
                      Var("Trend", VW_TYPE_INT16, 4, {1, 2, 3, 4}),
                      Var("Block", VW_TYPE_INT32, 3, {10, 20, 30}),
                      Var("M01", VW_TYPE_INT32),
                      Var("M02", VW_TYPE_INT32),
                      Var("M03", VW_TYPE_INT32),
                      Var("K0001", VW_TYPE_INT32),
                      Var("K0002", VW_TYPE_INT32),
                      Var("P1", VW_TYPE_INT32),
                      Var("P3", VW_TYPE_INT32),
                      Var("Line1_Speed", VW_TYPE_INT32),
                      Var(kLongA.c_str(), VW_TYPE_INT32, 1, {1}),
                      Var(kLongB.c_str(), VW_TYPE_INT32, 1, {2}),
                  }),
                  S_OK);
        ASSERT_EQ(g_runtime->SetText(g_runtime->Id("Brand"), u"Cola"), S_OK);
        {
            // The log is global and outlives a test, so counts, writes and the gone flag of the
            // test before must be cleared here.
            std::lock_guard<std::mutex> g(g_log.lock);
            g_log.nCalls = g_log.nCheckIns = g_log.nCheckOuts = 0;
            g_log.writes.clear();
            g_log.bGone = false;
        }
        // The class has to be registered before a link connects, since the link creates its kernel
        // from the class id set on the next line.
        dcs::com::RegisterBuiltinClass(kCountingKernel, &CCountingKernel::Creator, dcs::com::ThreadingModel::Both);
        CVisiItf::SetTestKernelClass(kCountingKernel);
        m_ini = std::make_unique<CIni>();
        // Selects the test kernel class. NoKernelStopsTheService sets it to 0 to get the path
        // without a kernel.
        m_ini->m_nTestClient = 1;
        // The setting carries a leading '$' while the variable is called "Ready"; checking in
        // "Ready" is still what makes GetSpsReadyIdx() return an index.
        m_ini->m_VisiVarNames.SpsReady = "$Ready";
        m_events = std::make_unique<CEventList>();
    }
    void TearDown() override
    {
        // Null when a test made no link of its own, as in the service tests, where the service
        // creates it. The link goes first, while the settings, the event list and the runtime it
        // works with still exist.
        if (m_link) {
            m_link->Disconnect();
            m_link->Release();
            m_link = nullptr;
        }
        m_events.reset();
        m_ini.reset();
        // The test kernel class is a static setting, so it is put back before the counting class
        // is unregistered; otherwise the next link would ask for a class that is gone.
        CVisiItf::SetTestKernelClass(dcs::hmi::CLSID_VWTestKernel);
        dcs::com::UnregisterBuiltinClass(kCountingKernel);
        g_runtime.reset();
        CoUninitialize();
        CoreTest::TearDown();
    }

    // A connected link: Connect, then the kernel's OnInitReady; the queue emptied.
    void Connect()
    {
        ASSERT_EQ(CVisiItf::Create(&m_link), S_OK);
        // Connect() returns before the link is ready. The connected state follows from the
        // kernel's OnInitReady, so the loop below polls up to 500 times 10 ms, about 5 s.
        ASSERT_NO_THROW(m_link->Connect());
        for (int i = 0; i < 500 && !CVisiItf::IsConnected(); ++i)
            ::Sleep(10);
        ASSERT_TRUE(IsVisiConnected());
        // Empties the queue so that a test's first Drain() holds only events it caused itself.
        DrainStartEvents();
    }
    // The events OnInitReady queues; the connected flag can be seen just before they are in
    // the queue, so collect until EVT_PLC_READY_CHANGED (at most 5 s).
    std::vector<tagEventEntry> DrainStartEvents()
    {
        std::vector<tagEventEntry> out;
        for (int i = 0; i < 500; ++i) {
            for (auto& e : Drain())
                out.push_back(e);
            // Only the last entry is looked at, because EVT_PLC_READY_CHANGED is the final start
            // event. On a timeout the list is returned as it is, and the caller's check of its
            // size fails.
            if (!out.empty() && out.back().nEventType == EVT_PLC_READY_CHANGED) break;
            ::Sleep(10);
        }
        return out;
    }
    long CheckIn(const std::string& name, int nMode = 1)
    {
        // Starts at -2, which is neither a valid index nor the -1 of a failed check-in, so an
        // output left untouched stays recognisable.
        long nIndex = -2;
        EXPECT_EQ(m_link->CheckinVarName(&nIndex, name, nMode), S_OK) << name;
        return nIndex;
    }
    // Takes events out of the queue until it is empty. Each call thus returns what was queued
    // since the last one, in order.
    std::vector<tagEventEntry> Drain()
    {
        std::vector<tagEventEntry> out;
        tagEventEntry e;
        while (m_events->GetNextEvent(e))
            out.push_back(e);
        return out;
    }
    int Calls()
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        return g_log.nCalls;
    }

    std::unique_ptr<CIni> m_ini;
    std::unique_ptr<CEventList> m_events;
    // Holds the reference that Create() returns. A test that releases it early must set it to
    // null, or TearDown would release it a second time.
    CVisiItf* m_link = nullptr;
};

// ---- conversions ----------------------------------------------------------------------------

TEST(VisiRecordTest, RecordsToValuesByTypeCode)
{
    struct Case {
        std::int32_t type;
        std::vector<BYTE> bytes;
        int kind;
        // A double holds every LONG exactly, so one field serves for both integer and floating
        // point results.
        double value;
    };
    const float f = 1.5f;
    const double d = -2.25;
    std::vector<BYTE> fb(4), db(8);
    std::memcpy(fb.data(), &f, 4);
    std::memcpy(db.data(), &d, 8);
    // The surplus bytes show how many are read: FF 01 01 01 under 305 gives 255, and 80 FF under
    // 370 gives 128, so only the first byte counts. The bytes FE FF give -2 under 307 but 65534
    // under 356. Under 374, 00 00 00 80 ends up as INT32_MIN, since the result is a signed LONG.
    const Case cases[] = {
        {295, fb, ZV_DOUBLE, 1.5},
        {296, db, ZV_DOUBLE, -2.25},
        {305, {0xFF, 1, 1, 1}, ZV_LONG, 255},
        {306, {7}, ZV_LONG, 7},
        {370, {0x80, 0xFF}, ZV_LONG, 128},
        {307, {0xFE, 0xFF}, ZV_LONG, -2},
        {356, {0xFE, 0xFF}, ZV_LONG, 65534},
        {371, {0x01, 0x01}, ZV_LONG, 257},
        {310, {0xFF, 0xFF, 0xFF, 0xFF}, ZV_LONG, -1},
        {357, {1, 0, 0, 0}, ZV_LONG, 1},
        {374, {0, 0, 0, 0x80}, ZV_LONG, static_cast<double>(INT32_MIN)},
    };
    for (const Case& c : cases) {
        VWValueRecord rec{};
        rec.lType = c.type;
        std::memcpy(rec.value, c.bytes.data(), c.bytes.size());
        tagZarvoVARIANT v;
        ASSERT_EQ(VisiValueToZarvo(rec, &v), S_OK) << c.type;
        EXPECT_EQ(v.nKind, c.kind) << c.type;
        EXPECT_EQ(c.kind == ZV_LONG ? v.lVal : v.dblVal, c.value) << c.type;
    }
    // Codes that give no value here. 10 is accepted in the other direction only, as the next test
    // shows, and 265 fails in both.
    for (std::int32_t type : {265, 10, 0, 999}) {
        VWValueRecord rec{};
        rec.lType = type;
        // Preset to 5 so that a failed conversion which still wrote to the output would be
        // noticed.
        tagZarvoVARIANT v(LONG(5));
        EXPECT_EQ(VisiValueToZarvo(rec, &v), E_FAIL) << type;
        EXPECT_EQ(v.lVal, 5); // unchanged
    }
}

TEST(VisiRecordTest, ValuesToRecordsByTypeCode)
{
    struct Case {
        tagZarvoVARIANT value;
        std::int32_t type;
        std::vector<BYTE> bytes; // all 8 value bytes
    };
    const float f = 0.5f;
    std::vector<BYTE> fb(8, 0);
    std::memcpy(fb.data(), &f, 4);
    // Integers are cut to the width of the type without an error: 0x1234 under 306 keeps 34,
    // 0x12345 under 307 keeps 45 23, lowest byte first. Code 10 does not cut but tests for
    // non-zero, so 7 becomes 1. Comparing all 8 bytes shows that nothing is left behind the value.
    const Case cases[] = {
        {tagZarvoVARIANT(LONG(7)), 10, {1, 0, 0, 0, 0, 0, 0, 0}},
        {tagZarvoVARIANT(LONG(0)), 10, {0, 0, 0, 0, 0, 0, 0, 0}},
        {tagZarvoVARIANT(LONG(-2)), 310, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {tagZarvoVARIANT(LONG(0x1234)), 306, {0x34, 0, 0, 0, 0, 0, 0, 0}},
        {tagZarvoVARIANT(LONG(0x12345)), 307, {0x45, 0x23, 0, 0, 0, 0, 0, 0}},
        {tagZarvoVARIANT(LONG(0x1FF)), 370, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {tagZarvoVARIANT(0.5, ZV_DOUBLE), 295, fb},
    };
    for (const Case& c : cases) {
        VWValueRecord rec{};
        ASSERT_EQ(ZarvoToVisiValue(c.value, &rec, c.type), S_OK) << c.type;
        EXPECT_EQ(rec.lType, c.type);
        EXPECT_EQ(std::vector<BYTE>(rec.value, rec.value + 8), c.bytes) << c.type;
    }
    VWValueRecord rec{};
    // The kind of the value must fit the type code. A double is not rounded for 310, a LONG is not
    // widened for 295, and a text does not go into a record at all.
    EXPECT_EQ(ZarvoToVisiValue(tagZarvoVARIANT(0.5, ZV_DOUBLE), &rec, 310), E_FAIL);
    EXPECT_EQ(ZarvoToVisiValue(tagZarvoVARIANT(LONG(1)), &rec, 295), E_FAIL);
    EXPECT_EQ(ZarvoToVisiValue(tagZarvoVARIANT(std::string("x")), &rec, 265), E_FAIL);
}

// ---- the link ---------------------------------------------------------------------------------

TEST_F(VisiLinkTest, ArraysFromTheKernelByElementSize)
{
    // Created but not connected: translating an array needs no kernel.
    ASSERT_EQ(CVisiItf::Create(&m_link), S_OK);
    // Builds a zero-based array from raw bytes. The byte count must equal n times the element
    // size, because the copy does not check it.
    const auto array = [](VARTYPE vt, std::vector<BYTE> bytes, ULONG n) {
        _variant_t v;
        v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
        v.parray = SafeArrayCreateVector(vt, 0, n);
        void* p = nullptr;
        EXPECT_EQ(SafeArrayAccessData(v.parray, &p), S_OK);
        std::memcpy(p, bytes.data(), bytes.size());
        // Ends the lock taken by SafeArrayAccessData; an array that is still locked cannot be
        // destroyed.
        SafeArrayUnaccessData(v.parray);
        return v;
    };
    struct Case {
        _variant_t v;
        int kind;
        std::vector<LONG> elements;
    };
    // One- and two-byte elements are widened without sign, so FE FF in a VT_I2 array gives 65534,
    // while four-byte elements keep theirs and FF FF FF FF gives -1. An element type that is not
    // translated still returns S_OK: the kind is ZV_EMPTY and the list has the right length,
    // filled with zeros.
    const Case cases[] = {
        {array(VT_UI1, {1, 0xFF}, 2), ZV_WORD_ARRAY, {1, 255}},
        {array(VT_I2, {0xFE, 0xFF, 3, 0}, 2), ZV_WORD_ARRAY, {65534, 3}},
        {array(VT_I4, {0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}, 2), ZV_LONG_ARRAY, {-1, 7}},
        {array(VT_R8, std::vector<BYTE>(16, 0x40), 2), ZV_EMPTY, {0, 0}},
    };
    for (const Case& c : cases) {
        tagZarvoVARIANT out;
        EXPECT_EQ(m_link->TranslateVisiArrayToZarvoArray(c.v, &out), S_OK);
        EXPECT_EQ(out.nKind, c.kind);
        EXPECT_EQ(out.vecInt, c.elements);
    }
    tagZarvoVARIANT out;
    EXPECT_TRUE(FAILED(m_link->TranslateVisiArrayToZarvoArray(_variant_t(LONG(1)), &out)));
    EXPECT_FALSE(Errors().empty());
}

TEST_F(VisiLinkTest, CheckInReadsTheValueAndASecondCheckInAsksNothing)
{
    Connect();
    const long speed = CheckIn("Speed");
    EXPECT_EQ(speed, 0);
    tagVisiVarEntry* e = m_link->GetVisiVarInfo(speed);
    EXPECT_EQ(e->vValue.nKind, ZV_LONG);
    EXPECT_EQ(e->vValue.lVal, 120);
    EXPECT_EQ(e->lType, VW_TYPE_INT32);
    EXPECT_EQ(e->nMode, 1);
    // The time stays zero after a check-in, although the value has been read. A change report is
    // what sets it, as ReportsBecomeEventsRecordByRecord shows.
    EXPECT_EQ(e->tTime.m_dt, 0.0);

    // Taken after the first check-in, so any kernel call of the second one, even a plain read,
    // would change the count.
    const int calls = Calls();
    EXPECT_EQ(CheckIn("Speed"), speed);
    EXPECT_EQ(Calls(), calls); // no kernel method called

    EXPECT_EQ(m_link->GetVisiVarInfo(CheckIn("Brand"))->vValue.sText, "Cola");
    const tagVisiVarEntry* trend = m_link->GetVisiVarInfo(CheckIn("Trend"));
    EXPECT_TRUE(trend->vValue.IsIntArray());
    EXPECT_EQ(trend->vValue.vecInt, (std::vector<LONG>{1, 2, 3, 4}));
    EXPECT_EQ(m_link->GetVisiVarInfo(CheckIn("Block"))->vValue.nKind, ZV_LONG_ARRAY);
    // The ready index is not known from the settings alone; it is -1 until the variable itself is
    // checked in.
    EXPECT_EQ(m_link->GetSpsReadyIdx(), -1);
    const long ready = CheckIn("Ready");
    EXPECT_EQ(m_link->GetSpsReadyIdx(), ready);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(VisiLinkTest, FailedCheckInsAreReported)
{
    ASSERT_EQ(CVisiItf::Create(&m_link), S_OK);
    // Starts at 0, a valid index, to show that a failed check-in overwrites it with -1.
    long nIndex = 0;
    EXPECT_EQ(m_link->CheckinVarName(&nIndex, "Speed", 1), E_FAIL); // before OnInitReady
    EXPECT_EQ(nIndex, -1);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 12);
    // Connect() creates a link into m_link, so the unconnected one has to be given back first.
    m_link->Release();
    m_link = nullptr;

    Connect();
    CBasicError::ClearErrorList();
    EXPECT_EQ(m_link->CheckinVarName(&nIndex, "NoSuchVariable", 1), E_FAIL);
    EXPECT_EQ(nIndex, -1);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 32);
    // An unknown name leaves no entry behind, so it does not use up an index.
    EXPECT_EQ(m_link->GetVarCount(), 0);
}

TEST_F(VisiLinkTest, LongNamesStayWholeInTheTableAndEventsCarry59Characters)
{
    Connect();
    const long a = CheckIn(kLongA);
    const long b = CheckIn(kLongB);
    EXPECT_NE(a, b);
    EXPECT_EQ(m_link->GetVarName(b), kLongB);
    // The entry's szName holds 59 characters, while GetVarName() returns the whole name. Two
    // entries can therefore show the same szName.
    EXPECT_EQ(std::string(m_link->GetVisiVarInfo(b)->szName), kLongB.substr(0, 59));
    EXPECT_EQ(m_link->GetVisiVarInfo(b)->vValue.lVal, 2);
    m_link->PushInEventList(b, 0);
    const auto events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::string(events[0].VisiVar.szName), kLongB.substr(0, 59));
    // With equal cut names in the events, the kernel's id is what still tells the two variables
    // apart.
    EXPECT_EQ(events[0].VisiVar.lVisiId, g_runtime->Id(kLongB));
}

TEST_F(VisiLinkTest, ReportsBecomeEventsRecordByRecord)
{
    Connect();
    // Two numberings are in play: the link's index, counted from 0 in check-in order, and the
    // kernel's id. Reports carry the id, and the link has to turn it into the index for the event.
    const long speed = CheckIn("Speed"), level = CheckIn("Level"), temp = CheckIn("Temp");
    const LONG idSpeed = g_runtime->Id("Speed"), idLevel = g_runtime->Id("Level"), idTemp = g_runtime->Id("Temp");

    // Three records: three events, in order, with link index and value.
    float f = 3.5f;
    VWChangeRecord rTemp = Change(idTemp, VW_TYPE_FLOAT, 0);
    // Replaces the integer bytes from Change() with those of the float 3.5.
    std::memcpy(rTemp.value.value, &f, 4);
    EXPECT_EQ(m_link->OnValueChange(3, Report({Change(idSpeed, 310, 5), Change(idLevel, 356, 7), rTemp}), 0), S_OK);
    auto events = Drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].nEventType, EVT_VISI);
    // In an EVT_VISI event this field carries the link's index of the variable.
    EXPECT_EQ(events[0].bIsManualShiftChange, speed);
    EXPECT_EQ(events[0].VisiVar.vValue.lVal, 5);
    EXPECT_EQ(events[1].bIsManualShiftChange, level);
    EXPECT_EQ(events[2].bIsManualShiftChange, temp);
    EXPECT_EQ(events[2].VisiVar.vValue.dblVal, 3.5);
    EXPECT_EQ(m_link->GetVisiVarInfo(speed)->vValue.lVal, 5);
    EXPECT_NE(m_link->GetVisiVarInfo(speed)->tTime.m_dt, 0.0);

    // An unknown id is reported and skipped; the records after it are handled.
    EXPECT_EQ(
        m_link->OnValueChange(3, Report({Change(idSpeed, 310, 6), Change(4711, 310, 1), Change(idLevel, 356, 8)}), 0),
        S_FALSE);
    events = Drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].VisiVar.vValue.lVal, 6);
    EXPECT_EQ(events[1].VisiVar.vValue.lVal, 8);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 9);
    EXPECT_EQ(Errors()[0].strExtMsg, "VisiVar Id= 4711");

    // A count beyond the bytes: the records held are handled, the rest reported.
    CBasicError::ClearErrorList();
    // The call claims five records but the array holds three. The two that are lacking produce one
    // error together, not one each.
    EXPECT_EQ(m_link->OnValueChange(
                  5, Report({Change(idSpeed, 310, 1), Change(idSpeed, 310, 2), Change(idLevel, 356, 3)}), 0),
              S_FALSE);
    events = Drain();
    EXPECT_EQ(events.size(), 2u); // the second change of Speed replaced the first, still queued
    EXPECT_EQ(events[0].VisiVar.vValue.lVal, 2);
    EXPECT_EQ(Errors().size(), 1u);

    // Not a byte array; a byte array shorter than one record.
    EXPECT_EQ(m_link->OnValueChange(1, _variant_t(LONG(3)), 0), S_FALSE);
    _variant_t shortReport = Report({Change(idSpeed, 310, 1)});
    // Ten elements from index 0, that is ten bytes. A record needs at least 16: four for the id,
    // four for the type code and eight for the value.
    SAFEARRAYBOUND bound{10, 0};
    ASSERT_EQ(SafeArrayRedim(shortReport.parray, &bound), S_OK);
    EXPECT_EQ(m_link->OnValueChange(1, shortReport, 0), S_FALSE);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(VisiLinkTest, ArrayReportQueuesOnlyChangedElements)
{
    Connect();
    const long trend = CheckIn("Trend");
    const LONG id = g_runtime->Id("Trend");
    // Changes elements 1 and 3 in the runtime. The record reported below carries only 0, so the 20
    // and 40 found in the events must have been read from the kernel by the link.
    ASSERT_EQ(g_runtime->Set(id, 20, 1), S_OK);
    ASSERT_EQ(g_runtime->Set(id, 40, 3), S_OK);
    EXPECT_EQ(m_link->OnValueChange(1, Report({Change(id, VW_TYPE_INT16, 0)}), 0), S_OK);
    auto events = Drain();
    ASSERT_EQ(events.size(), 2u);
    // For an array, nInfoIdx gives the element that changed. There is one event per element, each
    // with a copy of the array as it stood at that step.
    EXPECT_EQ(events[0].nInfoIdx, 1);
    EXPECT_EQ(events[0].bIsManualShiftChange, trend);
    EXPECT_EQ(events[0].VisiVar.vValue.vecInt, (std::vector<LONG>{1, 20, 3, 4})); // updated up to element 1
    EXPECT_EQ(events[1].nInfoIdx, 3);
    EXPECT_EQ(events[1].VisiVar.vValue.vecInt, (std::vector<LONG>{1, 20, 3, 40}));

    // The same report again finds the table equal to the kernel's array, so nothing is queued.
    EXPECT_EQ(m_link->OnValueChange(1, Report({Change(id, VW_TYPE_INT16, 0)}), 0), S_OK);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(VisiLinkTest, ReadsAndWritesByTypeCode)
{
    Connect();
    const long ready = CheckIn("Ready"), speed = CheckIn("Speed"), brand = CheckIn("Brand"), block = CheckIn("Block");

    // 7 written to a 305 variable travels as code 10 holding 1.
    ASSERT_EQ(m_link->SetVal(tagZarvoVARIANT(LONG(7)), ready), S_OK);
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        ASSERT_EQ(g_log.writes.size(), 1u);
        EXPECT_EQ(g_log.writes[0].lType, VW_TYPE_BOOL_WRITE);
        EXPECT_EQ(g_log.writes[0].value[0], 1);
    }
    // The table keeps the value as the caller gave it, 7, and not the 1 that was sent.
    EXPECT_EQ(m_link->GetVisiVarInfo(ready)->vValue.lVal, 7);
    EXPECT_TRUE(Drain().empty()); // no event for a write

    ASSERT_EQ(m_link->SetVal(tagZarvoVARIANT(LONG(99)), speed), S_OK);
    tagZarvoVARIANT v;
    ASSERT_EQ(m_link->GetVal(speed, &v), S_OK);
    EXPECT_EQ(v.lVal, 99);
    // Read past the link, directly from the runtime, to show that the write arrived and did not
    // just change the table.
    double plc = 0;
    ASSERT_EQ(g_runtime->Get(g_runtime->Id("Speed"), &plc), S_OK);
    EXPECT_EQ(plc, 99);

    ASSERT_EQ(m_link->SetVal(tagZarvoVARIANT(std::string("Water")), brand), S_OK);
    ASSERT_EQ(m_link->GetVal(brand, &v), S_OK);
    EXPECT_EQ(v.sText, "Water");

    tagZarvoVARIANT arr;
    // The kind and the element list are set by hand and must agree; the list has as many elements
    // as Block.
    arr.nKind = ZV_LONG_ARRAY;
    arr.vecInt = {7, 8, 9};
    ASSERT_EQ(m_link->SetVal(arr, block), S_OK);
    ASSERT_EQ(m_link->GetVal(block, &v), S_OK);
    EXPECT_EQ(v.vecInt, (std::vector<LONG>{7, 8, 9}));
    EXPECT_TRUE(Errors().empty());

    // Types that cannot be written, and a text into a number.
    for (const char* name : {"Temp", "Ratio", "Level"}) {
        // Cleared before the variable is checked in, so the single error counted below also shows
        // that the check-in itself succeeded.
        CBasicError::ClearErrorList();
        EXPECT_EQ(m_link->SetVal(tagZarvoVARIANT(LONG(1)), CheckIn(name)), E_FAIL) << name;
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0].lErrorNo, 29) << name;
    }
    CBasicError::ClearErrorList();
    EXPECT_EQ(m_link->SetVal(tagZarvoVARIANT(LONG(1)), brand), E_FAIL);
    EXPECT_EQ(Errors()[0].lErrorNo, 29);
    CBasicError::ClearErrorList();
    // An index beyond the table is refused with error 11 and not used for access.
    EXPECT_EQ(m_link->GetVal(99, &v), E_FAIL);
    EXPECT_EQ(Errors()[0].lErrorNo, 11);
}

TEST_F(VisiLinkTest, InitReadyQueuesStartEventsAndDisconnectChecksOut)
{
    ASSERT_EQ(CVisiItf::Create(&m_link), S_OK);
    // Not the fixture's Connect(), which would throw away the start events this test is about.
    m_link->Connect();
    for (int i = 0; i < 500 && !CVisiItf::IsConnected(); ++i)
        ::Sleep(10);
    auto events = DrainStartEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].nEventType, EVT_VISI_START);
    EXPECT_EQ(events[1].nEventType, EVT_PLC_READY_CHANGED);
    {
        // The inner block ends the use of the link before Disconnect() is called.
        CUseVisiLink lock;
        EXPECT_EQ(lock.Get(), m_link);
    }
    CheckIn("Speed");
    CheckIn("Level");
    m_link->Disconnect();
    EXPECT_FALSE(IsVisiConnected());
    {
        CUseVisiLink lock;
        EXPECT_EQ(lock.Get(), nullptr);
    }
    EXPECT_EQ(m_link->GetVarCount(), 0);
    events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].nEventType, EVT_VISI_STOP);
    // A local of the test body, so it is released before TearDown runs and may use the kernel
    // again.
    std::lock_guard<std::mutex> g(g_log.lock);
    EXPECT_EQ(g_log.nCheckOuts, 2);
}

TEST_F(VisiLinkTest, VanishedKernelIsReportedAndTheTableStays)
{
    Connect();
    const long speed = CheckIn("Speed");
    CheckIn("Level");
    {
        // The block matters: GetVal() below reaches Count(), which needs this lock.
        std::lock_guard<std::mutex> g(g_log.lock);
        g_log.bGone = true;
    }
    tagZarvoVARIANT v;
    EXPECT_EQ(m_link->GetVal(speed, &v), E_FAIL);
    ASSERT_EQ(Errors().size(), 1u);
    // The kernel's HRESULT itself becomes the error number, while the caller just gets E_FAIL.
    EXPECT_EQ(Errors()[0].lErrorNo, RPC_E_DISCONNECTED);
    // A failed read removes nothing. The entry keeps the last known value, 120 from the check-in.
    EXPECT_EQ(m_link->GetVarCount(), 2);
    EXPECT_EQ(m_link->GetVisiVarInfo(speed)->vValue.lVal, 120);

    CBasicError::ClearErrorList();
    m_link->Disconnect(); // never throws; the gone kernel is reported once
    // Two variables are checked in and the kernel refuses every call, yet a single error results;
    // the table is emptied all the same.
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_EQ(m_link->GetVarCount(), 0);
}

// After a check-out the indexes start again from 0: a late report for a variable checked out
// before must not land on the variable that now holds its old index.
TEST_F(VisiLinkTest, AReportForACheckedOutIdIsUnknownAfterANewCheckIn)
{
    Connect();
    // Speed gets index 0 and Level index 1. After the check-out Level is checked in alone and gets
    // 0. If the id of Speed still led to index 0, the 99 reported for it would be stored as the
    // value of Level.
    CheckIn("Speed");
    CheckIn("Level");
    m_link->CheckOutVars();
    Drain(); // the stop event
    const long level = CheckIn("Level");
    ASSERT_EQ(level, 0);
    const LONG idSpeed = g_runtime->Id("Speed");
    CBasicError::ClearErrorList();
    EXPECT_EQ(m_link->OnValueChange(1, Report({Change(idSpeed, 310, 99)}), 0), S_FALSE);
    EXPECT_TRUE(Drain().empty());
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 9);
    EXPECT_NE(m_link->GetVisiVarInfo(level)->vValue.lVal, 99);
}

// ---- the registry -----------------------------------------------------------------------------

class CRegistryUser : public CUsesVisiVars
{
  public:
    // The registry puts this name in place of "$$$" in a pattern: with "Line1", "$$$_Speed"
    // becomes "Line1_Speed".
    std::string GetName() override { return m_strName; }
    std::string m_strName = "Line1";
};

TEST_F(VisiLinkTest, RegistryPatternsRangesAndLookUps)
{
    CRegistryUser user;
    // No current link: nothing registered.
    EXPECT_EQ(user.CheckInVars("Speed", 0, 1, 1), S_OK);
    EXPECT_TRUE(user.GetNameMap().empty());
    EXPECT_TRUE(user.GetRanges().empty());

    Connect();
    // A count of 0 means a single name taken as it is. The last argument is the tag that FindVar()
    // returns for the variables of this call.
    ASSERT_EQ(user.CheckInVars("Speed", 0, 2, 10), S_OK);
    // The '%' signs set the number of digits and the count says how many names follow, numbered
    // from 1: "M%%" with 3 gives M01, M02 and M03, and "K%%%%" with 2 gives K0001 and K0002.
    ASSERT_EQ(user.CheckInVars("M%%", 3, 1, 20), S_OK);
    ASSERT_EQ(user.CheckInVars("K%%%%", 2, 1, 30), S_OK);
    ASSERT_EQ(user.CheckInVars("$$$_Speed", 0, 1, 40), S_OK);
    EXPECT_TRUE(Errors().empty());

    const auto& map = user.GetNameMap();
    for (const char* name : {"Speed", "M01", "M02", "M03", "K0001", "K0002", "Line1_Speed"})
        EXPECT_EQ(map.count(name), 1u) << name;
    // One range per call, kept under the pattern as it was passed and not under the names made
    // from it.
    ASSERT_EQ(user.GetRanges().size(), 4u);
    EXPECT_EQ(user.GetRanges()[1].nCount, 3);
    EXPECT_EQ(user.GetRanges()[1].sName, "M%%");

    // Offsets count from 0 while the names count from 1, so offset 2 of "M%%" is M03.
    EXPECT_EQ(user.GetInfoIdx("M%%", 0), map.at("M01"));
    EXPECT_EQ(user.GetInfoIdx("M%%", 2), map.at("M03"));
    EXPECT_EQ(user.GetInfoIdx("K%%%%", 1), map.at("K0002"));
    EXPECT_EQ(user.GetInfoIdx("$$$_Speed", 0), map.at("Line1_Speed"));
    EXPECT_EQ(user.GetInfoIdx("Nothing", 0), -1);

    // Preset to a value no range here can give, so it shows whether FindVar() wrote it. It is set
    // to 0 for the first element and left alone when nothing is found.
    long offset = 77;
    EXPECT_EQ(user.FindVar(map.at("M01"), &offset), 20);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(user.FindVar(map.at("M03"), &offset), 20);
    EXPECT_EQ(offset, 2);
    EXPECT_EQ(user.FindVar(map.at("Speed")), 10);
    offset = 77;
    EXPECT_EQ(user.FindVar(1000, &offset), -1);
    EXPECT_EQ(offset, 77);
    // An element checked in once more under a tag of its own stays with the first range.
    const long m02 = map.at("M02");
    ASSERT_EQ(user.CheckInVars("M02", 0, 1, 50), S_OK);
    ASSERT_EQ(user.GetInfoIdx("M02", 0), m02);
    EXPECT_EQ(user.FindVar(m02, &offset), 20);
    EXPECT_EQ(offset, 1);

    tagZarvoVARIANT v;
    EXPECT_EQ(user.GetVisiValue(&v, "Speed", 0)->lVal, 120);
    ASSERT_EQ(user.SetVisiValue(tagZarvoVARIANT(LONG(5)), "M%%", 1), S_OK);
    EXPECT_EQ(user.GetVisiValue(&v, "M%%", 1)->lVal, 5);
    ASSERT_NE(user.GetVisiVarInfo("M%%", 1), nullptr);
    EXPECT_STREQ(user.GetVisiVarInfo("M%%", 1)->szName, "M02");

    Drain();
    // Queues one event per registered name. M02 was checked in twice but is one key in the map, so
    // it counts once.
    user.RefreshVars();
    EXPECT_EQ(Drain().size(), map.size());
}

// The registry writes back only the elements a caller changed, each run from its first element
// on, so that what the PLC changed in the other elements since the read stays.
TEST_F(VisiLinkTest, RegistryWritesBackOnlyTheChangedElements)
{
    Connect();
    CRegistryUser user;
    ASSERT_EQ(user.CheckInVars("Block", 0, 1, 1), S_OK);
    tagZarvoVARIANT read;
    user.GetVisiValue(&read, "Block", 0);
    ASSERT_EQ(read.vecInt, (std::vector<LONG>{10, 20, 30}));
    const LONG id = g_runtime->Id("Block");
    ASSERT_EQ(g_runtime->Set(id, 11, 0), S_OK); // the PLC, after the read
    // The copy differs from the read value in element 2 alone, so the run to write is just {33}
    // from offset 2. Writing the whole array would put the old 10 back over the 11 set by the PLC.
    tagZarvoVARIANT changed(read);
    changed.vecInt[2] = 33;
    EXPECT_TRUE(user.SetChangedElements(read, changed, "Block", 0));
    std::vector<double> plc(3);
    for (LONG i = 0; i < 3; ++i)
        ASSERT_EQ(g_runtime->Get(id, &plc[static_cast<std::size_t>(i)], i), S_OK);
    EXPECT_EQ(plc, (std::vector<double>{11, 20, 33}));
    EXPECT_TRUE(Errors().empty());
    // Arrays that do not match leave the write to the caller.
    tagZarvoVARIANT shorter(read);
    shorter.vecInt.pop_back();
    EXPECT_FALSE(user.SetChangedElements(read, shorter, "Block", 0));

    // Elements beyond the array, and a variable that takes no integer array, are reported.
    tagZarvoVARIANT two;
    // Two elements from offset 2 need four places and Block has three. The call fails as a whole:
    // the last check still finds 33 in element 2, not 1.
    two.nKind = ZV_LONG_ARRAY;
    two.vecInt = {1, 2};
    const long block = user.GetInfoIdx("Block", 0);
    EXPECT_EQ(m_link->SetElements(two, block, 2), E_FAIL);
    EXPECT_EQ(m_link->SetElements(two, CheckIn("Temp"), 0), E_FAIL);
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0].lErrorNo, 29); // newest first
    ASSERT_EQ(g_runtime->Get(id, &plc[2], 2), S_OK);
    EXPECT_EQ(plc[2], 33);
}

TEST_F(VisiLinkTest, RegistryFailedElementsAreError14ThenError44)
{
    Connect();
    CRegistryUser user;
    // A missing element does not stop a range. P3 is still tried after P2, and the call returns
    // S_OK, so the caller learns of the gap from the error list.
    EXPECT_EQ(user.CheckInVars("P%", 3, 1, 1), S_OK); // P2 does not exist; P3 does
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 2u); // the link's 32, then the registry's 14
    // Errors are listed newest first, so the registry's own error comes before the link's.
    EXPECT_EQ(errors[0].lErrorNo, 14);
    EXPECT_EQ(errors[0].strExtMsg, "P2");
    // The failed name stays in the map with -1 and the range keeps its count of 3. Offsets
    // therefore do not shift: offset 2 still means P3.
    EXPECT_EQ(user.GetNameMap().at("P2"), -1);
    ASSERT_EQ(user.GetRanges().size(), 1u);
    EXPECT_EQ(user.GetRanges()[0].nCount, 3);

    CBasicError::ClearErrorList();
    // A name registered with -1 throws, whereas a pattern that was not registered at all just
    // gives -1, as in the test above.
    try {
        user.GetInfoIdx("P%", 1);
        ADD_FAILURE() << "no error 44";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 44);
    }
    tagZarvoVARIANT v;
    // The value and entry look-ups do not let the exception out: they give a ZV_ERROR value or a
    // null pointer.
    EXPECT_EQ(user.GetVisiValue(&v, "P%", 1)->nKind, ZV_ERROR);
    EXPECT_EQ(Errors()[0].lErrorNo, 44);
    EXPECT_EQ(user.GetVisiVarInfo("P%", 1), nullptr);

    // A pattern without '%' and a single name the HMI does not know.
    CBasicError::ClearErrorList();
    EXPECT_EQ(user.CheckInVars("Plain", 2, 1, 2), E_FAIL);
    EXPECT_EQ(Errors()[0].lErrorNo, 14);
    // For a single name the failure is returned, unlike for a range, and the name is still entered
    // with -1.
    EXPECT_EQ(user.CheckInVars("Unknown", 0, 1, 3), E_FAIL);
    EXPECT_EQ(user.GetNameMap().at("Unknown"), -1);
}

TEST_F(VisiLinkTest, RegistryReplacesTheObjectNameOnce)
{
    Connect();
    CRegistryUser user;
    // The object's name is the placeholder itself. Replacing until none is left would never end;
    // replacing once leaves the same text, which is then looked up as a variable name.
    user.m_strName = "$$$";
    EXPECT_EQ(user.CheckInVars("$$$_Speed", 0, 1, 1), E_FAIL); // "$$$_Speed" is not a variable
    EXPECT_EQ(user.GetNameMap().count("$$$_Speed"), 1u);
}

// ---- the service object ----------------------------------------------------------------------

class DcsServiceTest : public VisiLinkTest
{
  protected:
    void SetUp() override
    {
        VisiLinkTest::SetUp();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;
        // Names this thread as the host. The service posts its WM_QUIT there when it is released,
        // and QuitPosted() reads this thread's queue.
        SetDcsServiceHost(nullptr, ::GetCurrentThreadId());
        ASSERT_EQ(CDcsServiceItf::CreateInstance(nullptr, dcs::uuidof<IVWService>(), reinterpret_cast<void**>(&m_svc)),
                  S_OK);
    }
    void TearDown() override
    {
        // Released while the host thread is still set, and before the base class takes down the
        // settings and the runtime.
        if (m_svc) m_svc->Release();
        SetDcsServiceHost(nullptr, 0);
        VisiLinkTest::TearDown();
    }
    bool QuitPosted()
    {
        MSG m;
        // Removes messages as it goes, including WM_QUIT, so a second call reports only what was
        // posted after the first.
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
            if (m.message == WM_QUIT) return true;
        return false;
    }
    IVWService* m_svc = nullptr;
};

TEST_F(DcsServiceTest, InitStartPingStopAndRelease)
{
    // Preset to a state that none of the calls below is expected to return, so an output left
    // unwritten would fail the check.
    tagSERVER_STATE state = SERVER_PASSIVE;
    ASSERT_EQ(m_svc->SInitServer(0, &state), S_OK);
    EXPECT_EQ(state, SERVER_ON_INIT);
    ASSERT_EQ(m_svc->SStartServer(0, &state), S_OK);
    EXPECT_EQ(state, SERVER_ACTIVE);
    LONG counter = 7;
    // The state follows nProgState: SERVER_DOWN while it is still PROGSTATE_INIT, SERVER_ACTIVE
    // once the next lines set it to running. The counter is left as it was.
    ASSERT_EQ(m_svc->SPing(&counter, &state), S_OK);
    EXPECT_EQ(state, SERVER_DOWN); // no service thread has reached state 2
    EXPECT_EQ(counter, 7);
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    ASSERT_EQ(m_svc->SPing(&counter, &state), S_OK);
    EXPECT_EQ(state, SERVER_ACTIVE);
    EXPECT_EQ(m_svc->SPing(&counter, nullptr), S_OK);

    // The service has created and connected a link of its own; m_link stays null here.
    for (int i = 0; i < 500 && !IsVisiConnected(); ++i)
        ::Sleep(10);
    ASSERT_TRUE(IsVisiConnected());
    auto events = DrainStartEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].nEventType, EVT_VISI_START);
    EXPECT_EQ(events[1].nEventType, EVT_PLC_READY_CHANGED);

    CRegistryUser user;
    ASSERT_EQ(user.CheckInVars("M%%", 3, 2, 1), S_OK);
    ASSERT_EQ(m_svc->SStopServer(), S_OK);
    events = Drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].nEventType, EVT_VISI_STOP);
    EXPECT_EQ(events[1].nEventType, EVT_PLC_READY_CHANGED);
    EXPECT_EQ(events[2].nEventType, EVT_VISI_STOP); // the link's own, as it checks out
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        // One check-out for each of M01, M02 and M03.
        EXPECT_EQ(g_log.nCheckOuts, 3);
    }
    EXPECT_FALSE(IsVisiConnected());
    EXPECT_EQ(m_svc->SExitServer(), S_OK);
    EXPECT_TRUE(Errors().empty());

    // Stopping and exiting do not end the host's message loop. The release of the service object
    // does, which is why it comes between the two checks.
    EXPECT_FALSE(QuitPosted());
    m_svc->Release();
    // Keeps TearDown from releasing the object again.
    m_svc = nullptr;
    EXPECT_TRUE(QuitPosted());
}

// The HMI runtime's text server as the stop test sees it: "@dcs.101" is "Program end".
class CStopTestTextServer : public dcs::com::ComObject<CStopTestTextServer, IVWTextServer>
{
  public:
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT GetText(LCID, BSTR bstrKey, LONG, LONG, BSTR* pbstrText, LONG* plNumber) override
    {
        // Any other key, and a null one, gives an empty text with S_OK. The string is allocated
        // anew each time, and by the rules of COM the caller frees it.
        const bool end = bstrKey != nullptr && std::u16string(bstrKey) == u"@dcs.101";
        *pbstrText = SysAllocString(end ? u"Program end" : u"");
        *plNumber = 0;
        return S_OK;
    }
};

HRESULT CreateStopTestTextServer(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return CStopTestTextServer::CreateObject(nullptr, riid, ppv);
}

// SStopServer keeps the text server: the program's shutdown, which follows the runtime's
// release, still writes its texts (the shutdown line of the status history).
TEST_F(DcsServiceTest, StopKeepsTheTextServerForTheShutdownTexts)
{
    // Set up before the text server is fetched and released only after it has been revoked; the
    // end of the test undoes the steps in reverse order.
    ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
    dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &CreateStopTestTextServer,
                                   dcs::com::ThreadingModel::Both);
    tagSERVER_STATE state = SERVER_PASSIVE;
    ASSERT_EQ(m_svc->SInitServer(0, &state), S_OK);
    m_ini->InitTextServer();
    EXPECT_EQ(m_ini->GetServerText("@dcs.101"), "Program end");
    EXPECT_EQ(m_svc->SStopServer(), S_OK);
    EXPECT_EQ(m_ini->GetServerText("@dcs.101"), "Program end");
    EXPECT_EQ(m_svc->SExitServer(), S_OK);
    m_ini->RevokeTextServer();
    // The empty answer after the revoke shows that the texts above came from the server and not
    // from a stored copy.
    EXPECT_EQ(m_ini->GetServerText("@dcs.101"), "");
    dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
    ReleaseDcsGlobalInterfaceTable();
}

TEST_F(DcsServiceTest, StopWithAVanishedKernelIgnoresTheDisconnectErrors)
{
    tagSERVER_STATE state = SERVER_PASSIVE;
    ASSERT_EQ(m_svc->SInitServer(0, &state), S_OK);
    for (int i = 0; i < 500 && !IsVisiConnected(); ++i)
        ::Sleep(10);
    CRegistryUser user;
    ASSERT_EQ(user.CheckInVars("M%%", 3, 1, 1), S_OK);
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        g_log.bGone = true;
    }
    // Stopping succeeds although the kernel refuses every call, so a vanished kernel cannot hold
    // up the shutdown.
    EXPECT_EQ(m_svc->SStopServer(), S_OK);
    EXPECT_FALSE(IsVisiConnected());
    EXPECT_EQ(Errors().size(), 1u); // the check-out's report, once
    EXPECT_EQ(m_svc->SExitServer(), S_OK);
}

TEST_F(DcsServiceTest, NoKernelStopsTheService)
{
    m_ini->m_nTestClient = 0; // the runtime's kernel, and there is no runtime
    tagSERVER_STATE state = SERVER_PASSIVE;
    // S_FALSE is still a success code for COM. A caller that tests with SUCCEEDED has to look at
    // the state to see that the service is down.
    EXPECT_EQ(m_svc->SInitServer(0, &state), S_FALSE);
    EXPECT_EQ(state, SERVER_DOWN);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_STOPPED);
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors()[0].lErrorNo, 35);
    // Starting after the failed init returns S_OK as well and leaves the service down.
    EXPECT_EQ(m_svc->SStartServer(0, &state), S_OK);
    EXPECT_EQ(state, SERVER_DOWN);
    // The counter may be null in SPing, and so may the state, as the first service test shows.
    // SInitServer and SStartServer insist on a state pointer and return E_POINTER without one.
    EXPECT_EQ(m_svc->SPing(nullptr, &state), S_OK);
    EXPECT_EQ(state, SERVER_DOWN);
    EXPECT_EQ(m_svc->SStopServer(), S_OK);
    EXPECT_EQ(m_svc->SInitServer(0, nullptr), E_POINTER);
    // The test program has no version block: S_FALSE, the outputs as they were.
    BSTR description = nullptr, version = nullptr;
    EXPECT_EQ(m_svc->SVersionInfo(&description, &version), S_FALSE);
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(m_svc->SVersionInfo(nullptr, &version), E_POINTER);
    EXPECT_EQ(m_svc->SStartServer(0, nullptr), E_POINTER);
}

} // namespace
