// The in-process build's HMI event sink over the test kernel: connection and the wait for the
// kernel's readiness, check-in, reads, writes, change reports to EVT_VISI events, the mended
// cases (unknown ids, text records, failed refreshes, long names), bad reports, and change
// reports racing reads and writes.
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/UsesVisiVars.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "collection/inproc/VisiItf.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Timers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

using dcs_test::CoreTest;

// ---------------------------------------------------------------------------------------------
// A kernel that forwards to the runtime's kernel, records writes and check-ins, and can refuse
// the withdrawal or play a kernel that has gone away.
// ---------------------------------------------------------------------------------------------

struct KernelLog {
    // Guards the other fields: the tests read and set them on their own thread while kernel calls
    // may come in on others. It is not recursive, so it is let go before a call is forwarded.
    std::mutex lock;
    int nCheckIns = 0;
    int nCheckOuts = 0;
    std::vector<VWValueRecord> writes;
    // While set, reads, writes, check-ins and check-outs answer RPC_E_DISCONNECTED without
    // reaching the runtime's kernel. StartEvents and StopEvents do not look at it.
    bool bGone = false;
    // While set, StopEvents answers E_ACCESSDENIED and the runtime's kernel never hears of the
    // withdrawal.
    bool bRefuseStop = false;
    // Follows the life of the CTestKernel object: set in FinalConstruct, cleared in the
    // destructor. It shows a test whether the last reference to the kernel has been dropped.
    bool bAlive = false;
};
// The variables behind the kernel. SetUp fills it before a kernel can be created, because
// FinalConstruct hands it on. Tests also change it directly, which plays a change on the PLC side
// that the sink did not make.
std::shared_ptr<dcs::hmi::Runtime> g_runtime;
KernelLog g_log;

// Only method calls pass through this class. The connection points handed out are those of the
// inner kernel, so events go from there straight to the sink and are neither recorded nor held
// back here.
class CTestKernel : public dcs::com::ComObject<CTestKernel, VWControl, IConnectionPointContainer>
{
  public:
    HRESULT FinalConstruct()
    {
        // Taking the address of a _com_ptr_t yields its raw interface pointer, which the call
        // fills with a reference that m_inner then owns.
        HRESULT hr = dcs::hmi::CreateKernel(g_runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&m_inner));
        if (SUCCEEDED(hr)) hr = m_inner.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &m_cpc);
        std::lock_guard<std::mutex> g(g_log.lock);
        g_log.bAlive = true;
        return hr;
    }
    ~CTestKernel() override
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        g_log.bAlive = false;
    }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT WriteValue(LONG id, VWValueRecord v, BSTR t) override
    {
        // Gone() takes and releases the log's lock by itself. It has to run before the block
        // below, since taking the same mutex twice on one thread would hang.
        if (Gone()) return RPC_E_DISCONNECTED;
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            // Recorded before forwarding, so a write that the inner kernel then refuses is in the
            // list too.
            g_log.writes.push_back(v);
        }
        return m_inner->WriteValue(id, v, t);
    }
    HRESULT ReadValue(LONG id, VWValueRecord* v, BSTR* t) override
    {
        return Gone() ? RPC_E_DISCONNECTED : m_inner->ReadValue(id, v, t);
    }
    HRESULT CheckIn(DWORD c, BSTR n, int m, LONG r, LONG* id, LONG* ty, LONG* u, LONG* cnt, VWValueRecord* v,
                    BSTR* t) override
    {
        if (Gone()) return RPC_E_DISCONNECTED;
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            // Counts attempts, not successes: a name the runtime does not know is counted as well.
            ++g_log.nCheckIns;
        }
        return m_inner->CheckIn(c, n, m, r, id, ty, u, cnt, v, t);
    }
    HRESULT CheckOut(DWORD c, LONG id) override
    {
        if (Gone()) return RPC_E_DISCONNECTED;
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            ++g_log.nCheckOuts;
        }
        return m_inner->CheckOut(c, id);
    }
    HRESULT StartEvents(DWORD c) override { return m_inner->StartEvents(c); }
    HRESULT StopEvents(DWORD c) override
    {
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            // Returns before the inner kernel is asked, so its events stay started, as with a
            // kernel that really refuses.
            if (g_log.bRefuseStop) return E_ACCESSDENIED;
        }
        return m_inner->StopEvents(c);
    }
    HRESULT WriteArray(LONG id, LONG f, LONG n, VARIANT a) override
    {
        return Gone() ? RPC_E_DISCONNECTED : m_inner->WriteArray(id, f, n, a);
    }
    HRESULT ReadArray(LONG id, LONG f, LONG n, VARIANT* a) override
    {
        return Gone() ? RPC_E_DISCONNECTED : m_inner->ReadArray(id, f, n, a);
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override { return m_cpc->EnumConnectionPoints(pp); }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        return m_cpc->FindConnectionPoint(riid, pp);
    }

    // Has the form RegisterBuiltinClass expects, so that creating kTestKernel through COM ends up
    // in this class.
    static HRESULT Creator(IUnknown* outer, REFIID riid, void** ppv) { return CreateObject(outer, riid, ppv); }

  private:
    static bool Gone()
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        return g_log.bGone;
    }
    _com_ptr_t<VWControl> m_inner;
    _com_ptr_t<IConnectionPointContainer> m_cpc;
};

const CLSID kTestKernel = dcs::GuidFromLiteral("{6B3E52D4-1F0A-4E8B-A7C2-9D41E05F3A88}");

// Describes one runtime variable: a scalar unless count says otherwise. Start values are numbers
// only, so the text of a text variable has to be set with SetText after Load.
dcs::hmi::VariableDef Var(const std::string& name, std::int32_t type, std::int32_t count = 1,
                          std::vector<double> values = {})
{
    dcs::hmi::VariableDef d;
    d.name = name;
    d.type = type;
    d.count = count;
    d.values = std::move(values);
    return d;
}

VWChangeRecord Change(LONG id, std::int32_t type, std::int32_t value)
{
    // All bytes start at zero and only the first four of the value are then filled. A 16-bit
    // variable given 0xFFFF thus has FF FF followed by zeros in its value field.
    VWChangeRecord r{};
    r.lVisiId = id;
    r.value.lType = type;
    std::memcpy(r.value.value, &value, sizeof value);
    return r;
}

// Wraps raw bytes as a VT_UI1 safe array, the form in which OnValueChange takes its records. The
// returned variant owns the array and destroys it when it is cleared.
_variant_t Bytes(const std::vector<BYTE>& bytes)
{
    _variant_t v;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    // An empty vector still gives a valid array of length 0. Only the copy is left out, because
    // there is nothing to copy from.
    if (!bytes.empty()) {
        void* p = nullptr;
        SafeArrayAccessData(v.parray, &p);
        std::memcpy(p, bytes.data(), bytes.size());
        SafeArrayUnaccessData(v.parray);
    }
    return v;
}

_variant_t Report(const std::vector<VWChangeRecord>& records, std::size_t nTail = 0)
{
    // The whole buffer is filled with 0xEE and the records are then laid over its start, so just
    // the tail keeps the fill. Two records of 24 bytes and a tail of 23 give 71 bytes, one short
    // of a third record.
    std::vector<BYTE> bytes(records.size() * sizeof(VWChangeRecord) + nTail, 0xEE);
    if (!records.empty()) std::memcpy(bytes.data(), records.data(), records.size() * sizeof(VWChangeRecord));
    return Bytes(bytes);
}

// 65 and 66 characters long and equal in the first 59, which is as much as a table entry's szName
// holds. Only a comparison of whole names can tell the two apart.
const std::string kLongA = std::string(59, 'L') + "_first";
const std::string kLongB = std::string(59, 'L') + "_second";

class VisiSinkTest : public CoreTest
{
  protected:
    // Prepares all that Create and Connect rely on: COM, the runtime with its variables, the
    // registered kernel class, the settings and the event list. No sink is made here, so that a
    // test can first change delays or variables.
    void SetUp() override
    {
        CoreTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        g_runtime = std::make_shared<dcs::hmi::Runtime>();
        ASSERT_EQ(g_runtime->Load({
                      Var("Speed", VW_TYPE_INT32, 1, {120}),
                      Var("Ready", VW_TYPE_BIT, 1, {1}),
                      Var("Level", VW_TYPE_UINT16),
                      Var("Brand", VW_TYPE_TEXT),
                      Var("Trend", VW_TYPE_INT16, 4, {1, 2, 3, 4}),
                      Var("Block", VW_TYPE_INT32, 3, {10, 20, 30}),
                      Var("Temp", VW_TYPE_FLOAT, 1, {21.5}),
                      Var(kLongA, VW_TYPE_INT32, 1, {1}),
                      Var(kLongB, VW_TYPE_INT32, 1, {2}),
                  }),
                  S_OK);
        // The text goes in separately, because Var carries numbers only.
        ASSERT_EQ(g_runtime->SetText(g_runtime->Id("Brand"), u"Cola"), S_OK);
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            // g_log outlives the single test, so its counts and switches are cleared here. bAlive
            // is left alone, since the kernel object itself keeps it.
            g_log.nCheckIns = g_log.nCheckOuts = 0;
            g_log.writes.clear();
            g_log.bGone = g_log.bRefuseStop = false;
        }
        dcs::com::RegisterBuiltinClass(kTestKernel, &CTestKernel::Creator, dcs::com::ThreadingModel::Both);
        // Picks the class that Connect creates when m_nTestClient is 1. The setting is static, so
        // TearDown has to put the usual class back.
        CVisiItf::SetTestKernelClass(kTestKernel);
        m_ini = std::make_unique<CIni>();
        m_ini->m_nTestClient = 1;
        // Must exist before CVisiItf::Create, which otherwise throws error 13.
        m_events = std::make_unique<CEventList>();
    }
    void TearDown() override
    {
        // The sink goes first, while the kernel, the settings and the event list it works with
        // still exist. Variables are checked out before Disconnect, because afterwards there is no
        // kernel left to tell.
        if (m_sink) {
            m_sink->CheckOutVars();
            m_sink->Disconnect();
            m_sink->Release();
            m_sink = nullptr;
        }
        // The wait is static like the kernel class. Without this, a test that shortens it to 100
        // ms would make later ones fail to become ready.
        CVisiItf::SetInitReadyWait(CVisiItf::INIT_READY_WAIT_MS);
        m_events.reset();
        m_ini.reset();
        CVisiItf::SetTestKernelClass(dcs::hmi::CLSID_VWTestKernel);
        dcs::com::UnregisterBuiltinClass(kTestKernel);
        g_runtime.reset();
        CoUninitialize();
        CoreTest::TearDown();
    }

    void Connect()
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(CVisiItf::Create(&m_sink), S_OK);
        ASSERT_NO_THROW(m_sink->Connect());
        ASSERT_TRUE(m_sink->IsReady());
        ASSERT_EQ(GetCurrentVisiItf(), m_sink);
    }
    long CheckIn(const std::string& name, int nMode = 1)
    {
        // Starts at -2 because the sink itself answers -1 on failure; an index that was never
        // written can thus be told from a refused check-in.
        long nIndex = -2;
        EXPECT_EQ(m_sink->CheckinVarName(&nIndex, name, nMode), S_OK) << name;
        return nIndex;
    }
    // Empties the queue and returns the events in the order they were queued. Tests also call it
    // just to drop earlier events before they count new ones.
    std::vector<tagEventEntry> Drain()
    {
        std::vector<tagEventEntry> out;
        tagEventEntry e;
        while (m_events->GetNextEvent(e))
            out.push_back(e);
        return out;
    }
    tagZarvoVARIANT Stored(long nIndex)
    {
        // The kernel's reports may change the entry on another thread. The lock is held until the
        // returned copy is complete, so the caller needs none.
        UseCricticalSection lock(m_sink->GetLock());
        return m_sink->GetVisiVarInfo(nIndex)->vValue;
    }

    std::unique_ptr<CIni> m_ini;
    std::unique_ptr<CEventList> m_events;
    // Holds the one reference that Create gave; TearDown releases it.
    CVisiItf* m_sink = nullptr;
};

// ---- life cycle ---------------------------------------------------------------------------------

TEST_F(VisiSinkTest, ASinkNeedsTheEventList)
{
    m_events.reset();
    CVisiItf* p = nullptr;
    try {
        // Create has to throw before it hands anything out. The pointer therefore stays null and
        // there is no sink to release.
        CVisiItf::Create(&p);
        ADD_FAILURE() << "no error 13";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 13);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CImpRegEntry<class CProcessEvents,class CEventList>::CImpRegEntry");
    }
    EXPECT_EQ(p, nullptr);
}

TEST_F(VisiSinkTest, ConnectWaitsForTheKernelsReadiness)
{
    // Has to be set before Connect, which makes the kernel and starts the wait.
    g_runtime->SetInitDelayMs(2000);
    ASSERT_EQ(CVisiItf::Create(&m_sink), S_OK);
    // The sink registers itself with the event list on creation, before any Connect.
    EXPECT_EQ(m_events->GetReceiverCount(), 1u);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(m_sink->Connect());
    // The bound is 100 ms below the kernel's delay of 2000 ms, to allow for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_TRUE(m_sink->IsReady());
    EXPECT_NE(m_sink->GetCookie(), 0u);
    EXPECT_GE(CheckIn("Speed"), 0);
    EXPECT_TRUE(Drain().empty()); // readiness queues no event in this build
    EXPECT_TRUE(Errors().empty());
}

TEST_F(VisiSinkTest, WithoutReadinessCheckInsFailWithError12)
{
    g_runtime->SetInitDelayMs(5000);
    // The sink gives up after 100 ms while the kernel needs 5000 ms. Connect then returns without
    // throwing, and the missing readiness shows only in IsReady and in the check-ins.
    CVisiItf::SetInitReadyWait(100);
    ASSERT_EQ(CVisiItf::Create(&m_sink), S_OK);
    ASSERT_NO_THROW(m_sink->Connect());
    EXPECT_FALSE(m_sink->IsReady());
    // Any value but -1 will do: the check below shows that a failed check-in overwrites the index.
    long nIndex = 5;
    EXPECT_EQ(m_sink->CheckinVarName(&nIndex, "Speed", 1), E_FAIL);
    EXPECT_EQ(nIndex, -1);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 12);
    EXPECT_EQ(Errors()[0].strExtMsg, "Speed");
    EXPECT_EQ(Errors()[0].strFunction, "CVisiItf::CheckinVarName");
}

TEST_F(VisiSinkTest, ConnectWithoutAKernel)
{
    ASSERT_EQ(CVisiItf::Create(&m_sink), S_OK);
    // No controller and no running kernel.
    m_ini->m_nTestClient = 0;
    try {
        m_sink->Connect();
        ADD_FAILURE() << "connected";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 35);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "VWControl");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CVisiItf::Connect");
    }
    // TestClient without a test kernel class: the COM error, as an application error.
    m_ini->m_nTestClient = 1;
    // A class id that nobody registers, so creating the kernel fails in COM itself. The error
    // number must differ from 35, which stands for having no kernel at all.
    CVisiItf::SetTestKernelClass(dcs::GuidFromLiteral("{00000000-1111-2222-3333-444444444444}"));
    try {
        m_sink->Connect();
        ADD_FAILURE() << "connected";
    } catch (const CBasicError& e) {
        EXPECT_NE(e.GetErrorInfo().lErrorNo, 35);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CVisiItf::Connect");
    }
    // Neither failed attempt may leave the sink behind as the current one, or the registry would
    // work through a sink without a kernel.
    EXPECT_EQ(GetCurrentVisiItf(), nullptr);
}

TEST_F(VisiSinkTest, ARefusedWithdrawalIsReportedAndTheKernelStillReleased)
{
    Connect();
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        // Set only after Connect. Disconnect must log the refusal and still clear readiness,
        // cookie and current sink.
        g_log.bRefuseStop = true;
    }
    m_sink->Disconnect();
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].strFunction, "CVisiItf::Disconnect");
    EXPECT_FALSE(m_sink->IsReady());
    EXPECT_EQ(m_sink->GetCookie(), 0u);
    EXPECT_EQ(GetCurrentVisiItf(), nullptr);
    // At most 200 rounds of 10 ms, about two seconds, before the test fails.
    for (int i = 0; i < 200 && g_log.bAlive; ++i) // the kernel's report thread lets go of it
        ::Sleep(10);
    std::lock_guard<std::mutex> g(g_log.lock);
    EXPECT_FALSE(g_log.bAlive);
}

// ---- check-in -----------------------------------------------------------------------------------

TEST_F(VisiSinkTest, CheckInOnceByWholeName)
{
    Connect();
    // Indexes are given out in the order of first check-in, starting at 0. A repeated name gets
    // its old index back and does not lengthen the table.
    EXPECT_EQ(CheckIn("Speed"), 0);
    EXPECT_EQ(CheckIn("Speed"), 0); // no kernel call
    EXPECT_EQ(CheckIn(kLongA), 1);
    EXPECT_EQ(CheckIn(kLongB), 2); // the same first 59 characters: another variable
    EXPECT_EQ(CheckIn(kLongA), 1); // a long name matches at its next check-in
    EXPECT_EQ(CheckIn("Brand"), 3);
    EXPECT_EQ(CheckIn("Trend"), 4);
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        // Seven check-ins above, two of them repeats, leave five calls to the kernel.
        EXPECT_EQ(g_log.nCheckIns, 5);
    }
    // GetVarName gives the whole name, while szName in the entry is cut to 59 characters.
    EXPECT_EQ(m_sink->GetVarName(2), kLongB);
    {
        // GetVisiVarInfo returns a pointer into the sink's table, so the lock is held for as long
        // as the entries are looked at.
        UseCricticalSection lock(m_sink->GetLock());
        EXPECT_EQ(std::strlen(m_sink->GetVisiVarInfo(2)->szName), 59u);
        EXPECT_EQ(m_sink->GetVisiVarInfo(0)->vValue.lVal, 120);
        // The value comes with the check-in itself. The time stays 0 as long as no change has been
        // reported.
        EXPECT_EQ(m_sink->GetVisiVarInfo(0)->tTime.m_dt, 0.0);
        EXPECT_EQ(m_sink->GetVisiVarInfo(3)->vValue.sText, "Cola");
        EXPECT_EQ(m_sink->GetVisiVarInfo(4)->vValue.vecInt, (std::vector<LONG>{1, 2, 3, 4}));
        EXPECT_EQ(m_sink->GetVisiVarInfo(4)->lCount, 4);
    }
    long nIndex = 7;
    EXPECT_EQ(m_sink->CheckinVarName(&nIndex, "Nowhere", 1), E_FAIL);
    EXPECT_EQ(nIndex, -1);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 32);
    // The refused name takes no place in the table. With five entries the valid indexes are 0 to
    // 4, and 5 is the first that throws.
    EXPECT_EQ(m_sink->GetVarCount(), 5);
    EXPECT_THROW(m_sink->GetVisiVarInfo(5), CBasicError);
}

TEST_F(VisiSinkTest, WithoutAKernelTheSinkAnswersS_OKAndDoesNothing)
{
    ASSERT_EQ(CVisiItf::Create(&m_sink), S_OK);
    // Called by hand in place of the kernel, so that the check-in gets past the readiness test,
    // which would give error 12, and comes to the case of the missing kernel.
    m_sink->OnInitReady(0);
    long nIndex = 3;
    EXPECT_EQ(m_sink->CheckinVarName(&nIndex, "Speed", 1), S_OK);
    EXPECT_EQ(nIndex, -1);
    EXPECT_EQ(m_sink->GetVarCount(), 0);
    EXPECT_TRUE(Errors().empty());
}

// ---- change reports -----------------------------------------------------------------------------

TEST_F(VisiSinkTest, UnknownIdSkipsOnlyItsRecord)
{
    Connect();
    const long speed = CheckIn("Speed"), level = CheckIn("Level");
    const LONG idSpeed = g_runtime->Id("Speed"), idLevel = g_runtime->Id("Level");
    // The unknown id 999 stands between two good records. The one after it shows that the loop
    // goes on, and S_FALSE tells the caller that something was skipped.
    const _variant_t report = Report(
        {Change(idSpeed, VW_TYPE_INT32, 7), Change(999, VW_TYPE_INT32, 8), Change(idLevel, VW_TYPE_UINT16, 0xFFFF)});
    EXPECT_EQ(m_sink->OnValueChange(3, report, 0), S_FALSE);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 9);
    EXPECT_EQ(Errors()[0].strExtMsg, "VisiVar Id= 999");
    EXPECT_EQ(Errors()[0].strFunction, "CVisiItf::OnValueChange");
    EXPECT_EQ(Stored(speed).lVal, 7);
    // The 16-bit type is unsigned: FF FF is stored as 65535, not as -1.
    EXPECT_EQ(Stored(level).lVal, 65535);
    const auto events = Drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].nEventType, EVT_VISI);
    // In EVT_VISI events bIsManualShiftChange carries the variable's index in the sink's table,
    // not a flag. The kernel's own id is in VisiVar.lVisiId.
    EXPECT_EQ(events[0].bIsManualShiftChange, speed);
    EXPECT_EQ(events[0].VisiVar.lVisiId, idSpeed);
    EXPECT_EQ(events[0].VisiVar.vValue.lVal, 7);
    EXPECT_EQ(events[0].tEventTime, events[0].VisiVar.tTime);
    EXPECT_EQ(events[1].bIsManualShiftChange, level);
    EXPECT_EQ(events[1].nInfoIdx, 0);
}

TEST_F(VisiSinkTest, BadReportsStoreNothingOrOnlyWholeRecords)
{
    Connect();
    const long speed = CheckIn("Speed");
    const LONG id = g_runtime->Id("Speed");
    // Not a byte array.
    EXPECT_EQ(m_sink->OnValueChange(1, _variant_t(LONG(5)), 0), S_FALSE);
    _variant_t words;
    words.vt = VT_ARRAY | VT_I2;
    // 24 elements of two bytes are 48 bytes, as many as two records. Only the element type can be
    // the reason for the refusal.
    words.parray = SafeArrayCreateVector(VT_I2, 0, 24);
    EXPECT_EQ(m_sink->OnValueChange(1, words, 0), S_FALSE);
    EXPECT_EQ(Stored(speed).lVal, 120);
    // More records announced than held, and a tail shorter than a record: only whole records.
    EXPECT_EQ(m_sink->OnValueChange(5, Report({Change(id, VW_TYPE_INT32, 1), Change(id, VW_TYPE_INT32, 2)}, 23), 0),
              S_OK);
    // Five records are announced and two are whole. Both are applied in order, so the second one's
    // value stays.
    EXPECT_EQ(Stored(speed).lVal, 2);
    // The other way round, the announced count limits the work: of two records only the first is
    // used, and 3 is stored, not 4.
    EXPECT_EQ(m_sink->OnValueChange(1, Report({Change(id, VW_TYPE_INT32, 3), Change(id, VW_TYPE_INT32, 4)}), 0), S_OK);
    EXPECT_EQ(Stored(speed).lVal, 3);
    // A negative count means no records. The value 9 is not stored, and the answer is still S_OK.
    EXPECT_EQ(m_sink->OnValueChange(-1, Report({Change(id, VW_TYPE_INT32, 9)}), 0), S_OK);
    EXPECT_EQ(m_sink->OnValueChange(1, Bytes({}), 0), S_OK);
    EXPECT_EQ(Stored(speed).lVal, 3);
    // An unknown type code: error 10, the value kept, nothing queued.
    Drain();
    // The id is a known one here, so the type code 999 alone causes the error.
    EXPECT_EQ(m_sink->OnValueChange(1, Report({Change(id, 999, 5)}), 0), S_FALSE);
    EXPECT_EQ(Stored(speed).lVal, 3);
    EXPECT_TRUE(Drain().empty());
    // Just this one error is logged. The wrongly typed and wrongly counted reports above left
    // none.
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 10);
}

TEST_F(VisiSinkTest, ArrayReportsQueueChangedElementsOnly)
{
    Connect();
    const long trend = CheckIn("Trend");
    const LONG id = g_runtime->Id("Trend");
    // The record's own value, 0, is not used for an array. It only makes the sink read the array
    // again from the kernel and compare it with the stored elements.
    EXPECT_EQ(m_sink->OnValueChange(1, Report({Change(id, VW_TYPE_INT16, 0)}), 0), S_OK);
    EXPECT_TRUE(Drain().empty()); // re-read equals the stored array
    // The last argument is the element: 20 goes to element 1 and 7 to element 3, so {1, 2, 3, 4}
    // becomes {1, 20, 3, 7}.
    ASSERT_EQ(g_runtime->Set(id, 20, 1), S_OK);
    ASSERT_EQ(g_runtime->Set(id, 7, 3), S_OK);
    EXPECT_EQ(m_sink->OnValueChange(1, Report({Change(id, VW_TYPE_INT16, 0)}), 0), S_OK);
    const auto events = Drain();
    ASSERT_EQ(events.size(), 2u);
    // One event per changed element, with its position in nInfoIdx. Each event carries the whole
    // new array, not just that element.
    EXPECT_EQ(events[0].nInfoIdx, 1);
    EXPECT_EQ(events[1].nInfoIdx, 3);
    EXPECT_EQ(events[1].bIsManualShiftChange, trend);
    EXPECT_EQ(events[1].VisiVar.vValue.vecInt, (std::vector<LONG>{1, 20, 3, 7}));
    EXPECT_EQ(Stored(trend).vecInt, (std::vector<LONG>{1, 20, 3, 7}));
}

TEST_F(VisiSinkTest, TextRecordsAreReadBack)
{
    Connect();
    const long brand = CheckIn("Brand");
    const LONG id = g_runtime->Id("Brand");
    ASSERT_EQ(g_runtime->SetText(id, u"Fanta"), S_OK);
    // The record's value bytes are all zero. The new text can only come from a read of the
    // variable.
    EXPECT_EQ(m_sink->OnValueChange(1, Report({Change(id, VW_TYPE_TEXT, 0)}), 0), S_OK);
    EXPECT_EQ(Stored(brand).nKind, ZV_TEXT);
    EXPECT_EQ(Stored(brand).sText, "Fanta");
    const auto events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].VisiVar.vValue.sText, "Fanta");
}

// The change records of every type code, written by a Python script with struct.
TEST_F(VisiSinkTest, RecordsOfEveryTypeCodeFromAScript)
{
    // The script prints lines of words led by a tag: var, text, report or expect. Splitting at
    // white space means that names and texts may hold no blanks.
    const dcs::testkit::RunResult run =
        dcs::testkit::RunCapture({"/usr/bin/python3", std::string(DCS_TEST_DIR) + "/make_change_records.py"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    std::vector<dcs::hmi::VariableDef> vars;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<BYTE> report;
    struct Expect {
        std::string name;
        int kind;
        std::string value;
    };
    std::vector<Expect> expects;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, name;
        words >> tag;
        if (tag == "var") {
            std::int32_t type = 0;
            words >> name >> type;
            vars.push_back(Var(name, type));
        } else if (tag == "text") {
            std::string text;
            words >> name >> text;
            texts.emplace_back(name, text);
        } else if (tag == "report") {
            std::string hex;
            words >> hex;
            // Two hex digits make one byte, so "FF" gives 255. The condition leaves out a single
            // digit at the end instead of reading past it.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                report.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        } else if (tag == "expect") {
            Expect e;
            words >> e.name >> e.kind >> e.value;
            expects.push_back(e);
        }
    }
    ASSERT_EQ(vars.size(), 12u);
    // One record of 24 bytes for each of the twelve variables.
    ASSERT_EQ(report.size(), 12u * 24u);
    // Replaces the variables of SetUp and has to come before Connect and the check-ins. The
    // script's records carry ids, and these must be the ids given out by this Load.
    ASSERT_EQ(g_runtime->Load(vars), S_OK);
    for (const auto& [name, text] : texts)
        ASSERT_EQ(g_runtime->SetText(g_runtime->Id(name), dcs::AnsiToWide(text)), S_OK);
    Connect();
    std::map<std::string, long> index;
    for (const auto& v : vars)
        index[v.name] = CheckIn(v.name);
    // Leaves the queue empty, so that the count after the report covers that report alone.
    Drain();
    EXPECT_EQ(m_sink->OnValueChange(static_cast<int>(vars.size()), Bytes(report), 0), S_OK);
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        const tagZarvoVARIANT v = Stored(index[e.name]);
        EXPECT_EQ(v.nKind, e.kind);
        if (e.kind == ZV_LONG)
            EXPECT_EQ(v.lVal, std::stol(e.value));
        else if (e.kind == ZV_DOUBLE)
            EXPECT_DOUBLE_EQ(v.dblVal, std::stod(e.value));
        else
            EXPECT_EQ(v.sText, e.value);
    }
    // One event for each record, and below no error: the sink knows all twelve type codes.
    EXPECT_EQ(Drain().size(), vars.size());
    EXPECT_TRUE(Errors().empty());
}

// ---- reads and writes ---------------------------------------------------------------------------

TEST_F(VisiSinkTest, WritesByTypeCode)
{
    g_runtime->Load({Var("Bit", VW_TYPE_BIT), Var("Text", VW_TYPE_TEXT), Var("Word", VW_TYPE_UINT16),
                     Var("Long", VW_TYPE_INT32), Var("Block", VW_TYPE_INT32, 3)});
    Connect();
    const long bit = CheckIn("Bit", 2), text = CheckIn("Text", 2), word = CheckIn("Word", 2);
    const long block = CheckIn("Block", 2);
    // The kernel is sent 1 for the 7, as the log shows, while the sink's own entry keeps the 7 as
    // it was given.
    EXPECT_EQ(m_sink->SetVal(tagZarvoVARIANT(LONG(7)), bit), S_OK);
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        // Check-ins write nothing, so the bit is the first write in the log.
        ASSERT_EQ(g_log.writes.size(), 1u);
        EXPECT_EQ(g_log.writes[0].lType, 10);
        EXPECT_EQ(g_log.writes[0].value[0], 1);
    }
    EXPECT_EQ(Stored(bit).lVal, 7);
    EXPECT_EQ(m_sink->SetVal(tagZarvoVARIANT(std::string("Sprite")), text), S_OK);
    std::u16string written;
    EXPECT_EQ(g_runtime->GetText(g_runtime->Id("Text"), &written), S_OK);
    EXPECT_EQ(written, u"Sprite");
    tagZarvoVARIANT array;
    // Filling vecInt does not set the kind; the sink goes by nKind, so both are set.
    array.nKind = ZV_LONG_ARRAY;
    array.vecInt = {4, 5, 6};
    EXPECT_EQ(m_sink->SetVal(array, block), S_OK);
    double element = 0;
    EXPECT_EQ(g_runtime->Get(g_runtime->Id("Block"), &element, 2), S_OK);
    EXPECT_EQ(element, 6);
    // Single elements from a given one on: element 0, which the PLC changed, stays.
    ASSERT_TRUE(m_sink->CanWriteElements());
    // Set on the runtime goes past the sink, whose entry still holds 4 for element 0. Writing the
    // whole array from that entry would put the 4 back over the PLC's 40.
    ASSERT_EQ(g_runtime->Set(g_runtime->Id("Block"), 40, 0), S_OK);
    array.vecInt = {8};
    // One value from position 1 on. The kernel then holds {40, 8, 6} and the sink {4, 8, 6}, since
    // the sink updates only the elements it wrote.
    EXPECT_EQ(m_sink->SetElements(array, block, 1), S_OK);
    std::vector<double> elements(3);
    for (LONG i = 0; i < 3; ++i)
        EXPECT_EQ(g_runtime->Get(g_runtime->Id("Block"), &elements[static_cast<std::size_t>(i)], i), S_OK);
    EXPECT_EQ(elements, (std::vector<double>{40, 8, 6}));
    EXPECT_EQ(Stored(block).vecInt, (std::vector<LONG>{4, 8, 6}));
    EXPECT_TRUE(Errors().empty());

    // Error 29: a number to a text variable, anything to a 356 variable; nothing stored.
    EXPECT_EQ(m_sink->SetVal(tagZarvoVARIANT(LONG(1)), text), E_FAIL);
    EXPECT_EQ(m_sink->SetVal(tagZarvoVARIANT(LONG(1)), word), E_FAIL);
    ASSERT_EQ(Errors().size(), 2u); // newest first
    EXPECT_EQ(Errors()[0].lErrorNo, 29);
    EXPECT_EQ(Errors()[0].strExtMsg, "Word");
    EXPECT_EQ(Errors()[1].lErrorNo, 29);
    EXPECT_EQ(Errors()[1].strExtMsg, "Text");
    EXPECT_EQ(Stored(text).sText, "Sprite");
    // Error 11 outside the table.
    EXPECT_EQ(m_sink->SetVal(tagZarvoVARIANT(LONG(1)), 99), E_FAIL);
    EXPECT_EQ(Errors()[0].lErrorNo, 11);
    // Element writes: error 29 for a variable without integer array, a kernel error beyond it.
    const std::size_t nBefore = Errors().size();
    // The variable is known and the index valid, but it holds a single number and no integer
    // array.
    EXPECT_EQ(m_sink->SetElements(array, word, 0), E_FAIL);
    EXPECT_EQ(Errors()[0].lErrorNo, 29);
    // The array has elements 0 to 2, so position 3 is the first beyond it. The kernel refuses it,
    // and one more error is logged.
    EXPECT_EQ(m_sink->SetElements(array, block, 3), E_FAIL);
    EXPECT_EQ(Errors().size(), nBefore + 2);
}

TEST_F(VisiSinkTest, ReadsAndRefreshes)
{
    Connect();
    const long speed = CheckIn("Speed"), block = CheckIn("Block");
    ASSERT_EQ(g_runtime->Set(g_runtime->Id("Speed"), 55), S_OK);
    tagZarvoVARIANT v;
    // GetVal asks the kernel and does not answer from the table: 55 was set past the sink, whose
    // check-in value was 120.
    EXPECT_EQ(m_sink->GetVal(speed, &v), S_OK);
    EXPECT_EQ(v.lVal, 55);
    EXPECT_TRUE(Drain().empty()); // a read queues nothing
    ASSERT_EQ(g_runtime->Set(g_runtime->Id("Block"), 21, 1), S_OK);
    // Unlike a change report, a refresh does not compare elements. Only element 1 differs, yet
    // there is a single event with nInfoIdx 0.
    m_sink->RefreshVal(block);
    auto events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].nInfoIdx, 0); // the whole array, element 0
    EXPECT_EQ(events[0].VisiVar.vValue.vecInt, (std::vector<LONG>{10, 21, 30}));

    // A failed read keeps the last value and queues nothing.
    {
        std::lock_guard<std::mutex> g(g_log.lock);
        // From here on ReadValue answers RPC_E_DISCONNECTED, which plays a kernel that has gone
        // away.
        g_log.bGone = true;
    }
    m_sink->RefreshVal(speed);
    EXPECT_EQ(Stored(speed).lVal, 55);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(Errors().size(), 1u);
    // An index outside the table is refused before any read, so this adds error 11 and no kernel
    // error.
    m_sink->RefreshVal(-1); // error 11 only
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0].lErrorNo, 11);
}

TEST_F(VisiSinkTest, ArraysFromTheKernelByElementSize)
{
    // Connect is not needed: the translation works on the variant alone.
    ASSERT_EQ(CVisiItf::Create(&m_sink), S_OK);
    // Builds a safe array of n elements from raw bytes in memory order, lowest byte first. The
    // bytes must make up exactly n elements of type vt.
    const auto array = [](VARTYPE vt, std::vector<BYTE> bytes, ULONG n) {
        _variant_t v;
        v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
        v.parray = SafeArrayCreateVector(vt, 0, n);
        if (n > 0) {
            void* p = nullptr;
            EXPECT_EQ(SafeArrayAccessData(v.parray, &p), S_OK);
            std::memcpy(p, bytes.data(), bytes.size());
            SafeArrayUnaccessData(v.parray);
        }
        return v;
    };
    struct Case {
        _variant_t v;
        int kind;
        std::vector<LONG> elements;
    };
    // Elements of one and two bytes become a word array without sign: FF FF gives 65535. Elements
    // of four bytes keep their sign: FF FF FF FF gives -1.
    const Case cases[] = {
        {array(VT_UI1, {1, 0xFF}, 2), ZV_WORD_ARRAY, {1, 255}},
        {array(VT_UI2, {0xFF, 0xFF, 3, 0}, 2), ZV_WORD_ARRAY, {65535, 3}},
        {array(VT_I4, {0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}, 2), ZV_LONG_ARRAY, {-1, 7}},
        {array(VT_I4, {}, 0), ZV_LONG_ARRAY, {}}, // upper bound -1
    };
    for (const Case& c : cases) {
        tagZarvoVARIANT out;
        EXPECT_EQ(m_sink->TranslateVisiArrayToZarvoArray(c.v, &out), S_OK);
        EXPECT_EQ(out.nKind, c.kind);
        EXPECT_EQ(out.vecInt, c.elements);
    }
    tagZarvoVARIANT out;
    // A plain LONG is no array. Its variant type, VT_I4, is 3, which is the 0x3 looked for in the
    // trace below.
    EXPECT_TRUE(FAILED(m_sink->TranslateVisiArrayToZarvoArray(_variant_t(LONG(1)), &out)));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].strFunction, "CVisiItf::TranslateVisiArrayToZarvoArray");
    bool bTraced = false;
    for (const std::string& line : dcs_test::CapturedTraces())
        bTraced |= line.rfind("l_sExtMsg= 1, vArray.vt=0x3", 0) == 0;
    EXPECT_TRUE(bTraced);
}

// ---- the variable registry ---------------------------------------------------------------------

class CRegistryUser : public CUsesVisiVars
{
  public:
    // Takes the place of "$$$" in the name patterns: "$$$_Speed" becomes "M_Speed". "%%" is a
    // two-digit number counted from 1, so "$$$%%" gives M01, M02 and so on.
    std::string GetName() override { return "M"; }
};

TEST_F(VisiSinkTest, TheRegistryWorksThroughTheCurrentSink)
{
    g_runtime->Load(
        {Var("M01", VW_TYPE_INT32, 1, {1}), Var("M02", VW_TYPE_INT32, 1, {2}), Var("M_Speed", VW_TYPE_INT32)});
    CRegistryUser user;
    EXPECT_EQ(user.CheckInVars("$$$_Speed", 0, 2, 1), S_OK); // no sink yet: nothing registered
    EXPECT_TRUE(user.GetRanges().empty());
    Connect();
    // One missing name makes the whole call fail, but M01 and M02 stay registered, as the lookups
    // below show.
    EXPECT_EQ(user.CheckInVars("$$$%%", 3, 2, 7), E_FAIL); // M03 does not exist
    EXPECT_EQ(user.CheckInVars("$$$_Speed", 0, 2, 1), S_OK);
    // Index 1 in the sink's table is M02. The 7 is the last argument of the CheckInVars call that
    // registered it.
    EXPECT_EQ(user.FindVar(1), 7);
    EXPECT_EQ(user.GetInfoIdx("$$$%%", 1), 1);
    // Goes through the registry and the sink to the kernel. The value is then read from the
    // runtime to show that it got there.
    EXPECT_EQ(user.SetVisiValue(tagZarvoVARIANT(LONG(44)), "$$$_Speed", 0), S_OK);
    double value = 0;
    EXPECT_EQ(g_runtime->Get(g_runtime->Id("M_Speed"), &value), S_OK);
    EXPECT_EQ(value, 44);
    tagZarvoVARIANT v;
    EXPECT_EQ(user.GetVisiValue(&v, "$$$%%", 0)->lVal, 1);
    {
        // Holds the lock until the end of this block. The entry pointer obtained under it must not
        // be used after that.
        CUseVisiLink lock; // the sink's own lock, held while the record is used
        EXPECT_EQ(lock.Get(), static_cast<CVisiVarLink*>(m_sink));
        const tagVisiVarEntry* pEntry = user.GetVisiVarInfo("$$$%%", 1);
        ASSERT_NE(pEntry, nullptr);
        EXPECT_STREQ(pEntry->szName, "M02");
    }
    const std::size_t nErrors = Errors().size(); // the failed M03: errors 32 and 14
    Drain();
    user.RefreshVars(); // every variable queued once; the failed one asks nothing
    // M01, M02 and M_Speed, one event each.
    EXPECT_EQ(Drain().size(), 3u);
    EXPECT_EQ(Errors().size(), nErrors);
    m_sink->CheckOutVars();
    // The fixture's TearDown calls CheckOutVars and Disconnect once more, so both have to bear a
    // second call.
    m_sink->Disconnect();
    CUseVisiLink lock;
    EXPECT_EQ(lock.Get(), nullptr); // after Disconnect the registry does nothing
}

// ---- threads ------------------------------------------------------------------------------------

// Runs fn; a run that has not ended after the limit is a deadlock and ends the test program.
void WithinOrAbort(std::chrono::seconds limit, const std::function<void()>& fn)
{
    std::atomic<bool> done{false};
    // Looks every 20 ms whether fn has ended, so after a good run the join below waits for no more
    // than about one such step.
    std::thread watchdog([&done, limit] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) {
            std::fprintf(stderr, "deadlock: the sink and the kernel wait for each other\n");
            // Ends the process at once, without destructors or exit handlers, which could
            // themselves wait for the locked threads.
            std::_Exit(3);
        }
    });
    // Runs on the calling thread, so the caller goes on only after fn has ended. The other thread
    // merely watches the time.
    fn();
    done = true;
    watchdog.join();
}

// The kernel reports changes on its own thread while the service thread reads, writes and
// refreshes through the sink; the sink calls the kernel under its lock (array re-reads in the
// reports included). Ends only if the kernel never calls the sink while holding a lock of its
// own.
void RaceReportsWithReadsAndWrites(CVisiItf* pSink, std::chrono::milliseconds span)
{
    long speed = -1, trend = -1, block = -1;
    // The check-ins come before the thread is started: a failed ASSERT returns from here, and no
    // running thread may be left behind.
    ASSERT_EQ(pSink->CheckinVarName(&speed, "Speed", 2), S_OK);
    ASSERT_EQ(pSink->CheckinVarName(&trend, "Trend", 2), S_OK);
    ASSERT_EQ(pSink->CheckinVarName(&block, "Block", 2), S_OK);
    std::atomic<bool> stop{false};
    std::thread plc([&stop] {
        double n = 0;
        while (!stop) {
            g_runtime->Set(g_runtime->Id("Speed"), n);
            // At n = 205 element 1 of Trend gets 5. The elements change in turn, so a report on
            // Trend makes the sink read the array again while the loop below also uses the kernel.
            g_runtime->Set(g_runtime->Id("Trend"), static_cast<int>(n) % 100, static_cast<LONG>(n) % 4);
            n += 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto end = std::chrono::steady_clock::now() + span;
    LONG n = 0;
    while (std::chrono::steady_clock::now() < end) {
        tagZarvoVARIANT v;
        EXPECT_EQ(pSink->GetVal(speed, &v), S_OK);
        EXPECT_EQ(pSink->GetVal(trend, &v), S_OK);
        tagZarvoVARIANT a;
        a.nKind = ZV_LONG_ARRAY;
        // Three values, to match the element count of Block.
        a.vecInt = {n, n + 1, n + 2};
        EXPECT_EQ(pSink->SetVal(a, block), S_OK);
        pSink->RefreshVal(trend);
        ++n;
    }
    stop = true;
    // The thread uses the local stop by reference, so it has to end before this function returns.
    plc.join();
}

class VisiSinkThreadTest : public VisiSinkTest
{
  protected:
    void SetUp() override
    {
        VisiSinkTest::SetUp();
        // Reports every millisecond make a clash with reads and writes likely. Set before Connect,
        // so that it holds from the first report.
        g_runtime->SetReportPeriodMs(1);
        Connect();
    }
};

TEST_F(VisiSinkThreadTest, KernelCallsNoSinkUnderItsOwnLock)
{
    // A race of two seconds against a limit of sixty: a slow machine does not look like a
    // deadlock.
    WithinOrAbort(std::chrono::seconds(60),
                  [this] { RaceReportsWithReadsAndWrites(m_sink, std::chrono::milliseconds(2000)); });
    Drain();
    EXPECT_TRUE(Errors().empty());
}

TEST_F(VisiSinkThreadTest, ReportsRacingReadsAndWritesForTheRaceSeconds)
{
    // DCS_SINK_RACE_SECONDS shortens or lengthens the run (60 by default).
    long seconds = 60;
    // Text that is not a number gives 0. The variables are then checked in, but the loop of reads
    // and writes does not run.
    if (const char* env = std::getenv("DCS_SINK_RACE_SECONDS")) seconds = std::strtol(env, nullptr, 10);
    std::atomic<bool> stop{false};
    // Also keeps the queue from growing for the whole run, as refreshes and reports add events all
    // the time.
    std::thread service([this, &stop] { // the service thread works the queue off meanwhile
        while (!stop) {
            m_events->OnProcessEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The limit grows with the chosen time and leaves two minutes beyond it.
    WithinOrAbort(std::chrono::seconds(seconds + 120),
                  [this, seconds] { RaceReportsWithReadsAndWrites(m_sink, std::chrono::seconds(seconds)); });
    stop = true;
    // Joined before the test returns, because the thread uses the local stop and m_events, which
    // TearDown destroys.
    service.join();
    EXPECT_TRUE(Errors().empty());
}

} // namespace
