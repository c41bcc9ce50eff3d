// Pieces of the client connections without other processes: the id-base search, the values
// made fit for the network proxy's stream, and a connection inside this process.
#include "collection/core/tests/net/NetTestHost.h"
#include "platform/oleaut/VariantStream.h"
#include "proxy/SimItf.h"

#include <set>

namespace net_test
{
namespace
{

// Distance between neighbouring id bases. The literal bases in the table below, such as 0xFFFB0000
// followed by 0xFFFC0000, fit only a step of 0x10000.
constexpr DWORD kStep = CNetObj::ID_BASE_STEP;

// The predicate takes the place of the client list, so the search can be tried on any set of taken
// bases without a single connection.
TEST(NetIdBase, SearchStartsAtTheLastBaseWrapsAndFailsWhenAllAreTaken)
{
    struct Case {
        const char* what;
        // The base to try first; it is handed out again if nobody holds it.
        DWORD dwStart;
        std::set<DWORD> taken;
        bool bFound;
        DWORD dwExpected;
    };
    // Row three: 0x50000 and 0x60000 are taken, so the search moves on to 0x70000. Row five: after
    // 0xFFFC0000 the search wraps to 0, finds that taken too and settles on 0x10000.
    const Case cases[] = {
        {"first client", 0, {}, true, 0},
        {"last one given is gone: reused", 5 * kStep, {}, true, 5 * kStep},
        {"next after the last one given", 5 * kStep, {5 * kStep, 6 * kStep}, true, 7 * kStep},
        {"the 65533rd base", 0xFFFB0000, {0xFFFB0000}, true, 0xFFFC0000},
        {"after the highest base from 0 again", 0xFFFC0000, {0xFFFC0000, 0}, true, kStep},
        {"a start beyond the range begins at 0", 0xFFFE0000, {}, true, 0},
    };
    for (const Case& c : cases) {
        // Not a multiple of the step, so a search that reports success without writing the base
        // fails the comparison.
        DWORD dwBase = 0xDEADBEEF;
        const bool bFound = CNetObj::FindFreeIdBase(
            c.dwStart, [&](DWORD b) { return c.taken.count(b) != 0; }, dwBase);
        EXPECT_EQ(bFound, c.bFound) << c.what;
        // The base is compared only after a success; what it holds after a failure is left open.
        if (c.bFound) {
            EXPECT_EQ(dwBase, c.dwExpected) << c.what;
        }
    }

    // All 65533 taken: none, after exactly one look at each base.
    std::set<DWORD> asked;
    // The search starts in the middle of the range, so it can see every base only by wrapping. The
    // bases 0 to 0xFFFC0000 in steps of 0x10000 are 0xFFFD = 65533 values, the size expected of
    // the set.
    DWORD dwBase = 0;
    EXPECT_FALSE(CNetObj::FindFreeIdBase(
        0x1230000,
        [&](DWORD b) {
            EXPECT_EQ(b % kStep, 0u);
            EXPECT_LT(b, CNetObj::ID_BASE_END);
            asked.insert(b);
            return true;
        },
        dwBase));
    EXPECT_EQ(asked.size(), 65533u);
}

// Whether the network proxy's stream (the proxy set) can carry the value.
bool Streamable(const VARIANT& v)
{
    // The bytes are thrown away; only whether writing succeeds counts.
    std::vector<BYTE> blob;
    return SUCCEEDED(dcs::WriteVariantToBlob(&v, blob));
}

TEST(NetSendable, ValuesOnlyCallsCarryBecomeDoublesOthersStay)
{
    struct Case {
        const char* what;
        _variant_t in;
        VARTYPE vtOut;
        double dOut;
    };
    // A DECIMAL is its integer divided by ten to the power of scale: 12345 / 100 = 123.45.
    DECIMAL dec{};
    dec.Lo64 = 12345;
    dec.scale = 2;
    // The unsigned values lie above the signed range of their width: 60000 read as a signed 16-bit
    // number, or 4000000000 as a signed 32-bit one, would come out negative and fail.
    const Case cases[] = {
        {"VT_I8", _variant_t(-9000000000LL), VT_R8, -9000000000.0},
        {"VT_UI8", _variant_t(18000000000ULL), VT_R8, 18000000000.0},
        {"VT_UI4", _variant_t(4000000000u), VT_R8, 4000000000.0},
        {"VT_I1", _variant_t('A'), VT_R8, 65.0},
        {"VT_UI2", _variant_t(static_cast<unsigned short>(60000)), VT_R8, 60000.0},
        {"VT_DECIMAL", _variant_t(dec), VT_R8, 123.45},
        {"VT_I4 stays", _variant_t(7), VT_I4, 7.0},
        {"VT_R8 stays", _variant_t(1.5), VT_R8, 1.5},
    };
    for (const Case& c : cases) {
        // MakeSendable changes its argument in place, so each row is copied first.
        _variant_t v(c.in);
        EXPECT_EQ(CNetObj::MakeSendable(v), S_OK) << c.what;
        EXPECT_EQ(v.vt, c.vtOut) << c.what;
        // The cast converts from any numeric type, so it also serves the VT_I4 row; that is why
        // the type is checked separately before it.
        EXPECT_DOUBLE_EQ(static_cast<double>(v), c.dOut) << c.what;
        EXPECT_TRUE(Streamable(v)) << c.what;
    }
}

TEST(NetSendable, NestedRowsAndTypedArraysAreConverted)
{
    // A start-data table: one element, one row, cells of mixed kinds.
    _variant_t table = CTestMachine::Array(
        {CTestMachine::Array({CTestMachine::Array({_variant_t(5LL), _variant_t("text"), _variant_t(2.5)})})});
    // Shows that the one 64-bit cell, three arrays deep, really blocks the stream. Without this
    // the check after the conversion would prove nothing.
    ASSERT_FALSE(Streamable(table));
    EXPECT_EQ(CNetObj::MakeSendable(table), S_OK);
    EXPECT_TRUE(Streamable(table));

    // A two-dimensional VT_I8 array keeps its shape as VT_R8.
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    // Each bound is a count and a lower bound: the first index runs from 0 to 1, the second from 1
    // to 3.
    SAFEARRAY* psa = SafeArrayCreate(VT_I8, 2, bounds);
    for (LONG i = 0; i < 2; ++i)
        for (LONG j = 1; j <= 3; ++j) {
            const LONG idx[2] = {i, j};
            // Gives every cell its own value, so a cell that ends up in the wrong place is
            // noticed.
            long long value = i * 10 + j;
            SafeArrayPutElement(psa, idx, &value);
        }
    VARIANT raw{};
    raw.vt = VT_ARRAY | VT_I8;
    raw.parray = psa;
    // The false means attach, not copy: arr now owns the array and frees it, so psa must not be
    // destroyed here as well.
    _variant_t arr(raw, false);
    EXPECT_EQ(CNetObj::MakeSendable(arr), S_OK);
    ASSERT_EQ(arr.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(SafeArrayGetDim(arr.parray), 2u);
    LONG lb = 0, ub = 0;
    // Dimensions count from 1 in this call, so 2 is the one that starts at 1. An array rebuilt
    // from 0 would give the bounds 0 and 2.
    SafeArrayGetLBound(arr.parray, 2, &lb);
    SafeArrayGetUBound(arr.parray, 2, &ub);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 3);
    // The last cell: 1 * 10 + 3 = 13.
    const LONG idx[2] = {1, 3};
    double d = 0;
    SafeArrayGetElement(arr.parray, idx, &d);
    EXPECT_EQ(d, 13.0);
    EXPECT_TRUE(Streamable(arr));
}

// A data server's callback inside this process (the multithreaded apartment).
class LocalCallback final : public dcs::com::ComObject<LocalCallback, IZDasNetCom>
{
  public:
    HRESULT OnNewData(DWORD, VARIANT, VARIANT) override { return S_OK; }
    HRESULT DcsReady(IUnknown* pDcsNetCom) override
    {
        // DcsReady can arrive on another thread while the test polls NetCom(), so the pointer is
        // guarded.
        std::lock_guard<std::mutex> lock(m_lock);
        // The reference gained here is the one Drop gives back.
        return pDcsNetCom->QueryInterface(dcs::IidOf<IDcsNetCom>::value, reinterpret_cast<void**>(&m_pNetCom));
    }
    HRESULT DcsShutdown() override { return S_OK; }
    // Returns null until DcsReady has come. No reference is added, so the pointer may be used only
    // until Drop.
    IDcsNetCom* NetCom()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pNetCom;
    }
    // Gives up the per-client object, which ends its client. A second call finds null and does
    // nothing.
    void Drop()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_pNetCom) m_pNetCom->Release();
        m_pNetCom = nullptr;
    }

  private:
    std::mutex m_lock;
    IDcsNetCom* m_pNetCom = nullptr;
};

// A callback that stands for a data server on a TCP connection (the network proxy's object).
class TcpCallback final : public dcs::com::ComObject<TcpCallback, IZDasNetCom, ISimZDas>
{
  public:
    ~TcpCallback() override
    {
        if (m_pNetCom) m_pNetCom->Release();
    }
    HRESULT OnNewData(DWORD, VARIANT, VARIANT) override { return S_OK; }
    HRESULT DcsReady(IUnknown* pDcsNetCom) override
    {
        // Kept to the end of the test (the per-client object's release would end the client).
        m_pNetCom = pDcsNetCom;
        // The argument is only lent for the duration of the call, so keeping it takes a reference
        // of its own, released in the destructor.
        m_pNetCom->AddRef();
        return S_OK;
    }
    HRESULT DcsShutdown() override { return S_OK; }
    HRESULT get_This(ISimZDas** pVal) override
    {
        if (pVal == nullptr) return E_POINTER;
        *pVal = this;
        return S_OK;
    }

  private:
    IUnknown* m_pNetCom = nullptr;
};

using NetLocal = NetHostTest;

// The two callbacks differ in that TcpCallback also offers ISimZDas; its client is named with
// "|TCP", the plain one with "|DCOM".
TEST_F(NetLocal, ClientNameTellsTcpFromComClients)
{
    IDcsNetConnect* pConnect = nullptr;
    ASSERT_EQ(CDcsNetConnectItf::CreateObject(nullptr, dcs::IidOf<IDcsNetConnect>::value,
                                              reinterpret_cast<void**>(&pConnect)),
              S_OK);
    TcpCallback* pTcp = nullptr;
    ASSERT_EQ(TcpCallback::Create(&pTcp), S_OK);
    LocalCallback* pCom = nullptr;
    ASSERT_EQ(LocalCallback::Create(&pCom), S_OK);
    DWORD dwCookie = 0;
    ASSERT_EQ(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(pTcp), _bstr_t("Remote"), &dwCookie), S_OK);
    ASSERT_EQ(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(pCom), _bstr_t("Local"), &dwCookie), S_OK);
    ASSERT_TRUE(WaitUntil([&] {
        const auto clients = Clients();
        return clients.size() == 2 && clients[0].ready && clients[1].ready;
    }));
    const auto clients = Clients();
    EXPECT_EQ(clients[0].name, "Remote|TCP");
    EXPECT_EQ(clients[1].name, "Local|DCOM");
    // This client ends because its object is let go. The other callback still holds its object, so
    // that client needs KillAll.
    pCom->Drop();
    CNetObj::KillAll();
    EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
    pCom->Release();
    pTcp->Release();
    pConnect->Release();
}

TEST_F(NetLocal, SendDataWithAValueThatCannotBeCopiedFailsAndAddsNothing)
{
    IDcsNetConnect* pConnect = nullptr;
    ASSERT_EQ(CDcsNetConnectItf::CreateObject(nullptr, dcs::IidOf<IDcsNetConnect>::value,
                                              reinterpret_cast<void**>(&pConnect)),
              S_OK);
    LocalCallback* pCallback = nullptr;
    ASSERT_EQ(LocalCallback::Create(&pCallback), S_OK);
    DWORD dwCookie = 0;
    ASSERT_EQ(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(pCallback), _bstr_t("Local"), &dwCookie), S_OK);
    // DcsReady may come after ConnectToDcs has returned, so the pointer has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return pCallback->NetCom() != nullptr; }));
    IDcsNetCom* pNetCom = pCallback->NetCom();

    VARIANT bad{};
    bad.vt = 0x7FF0; // no type
    EXPECT_TRUE(FAILED(pNetCom->SendData(1, _bstr_t("M1!VAL"), bad)));
    EXPECT_EQ(m_pList->GetCount(), 0u);
    // The same call with a good value works, so the failure above came from the value and left the
    // connection usable.
    EXPECT_EQ(pNetCom->SendData(2, _bstr_t("M1!VAL"), _variant_t(3)), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetCount() == 0; })) << "the write is confirmed and removed";

    // ISupportErrorInfo answers for the own interface only.
    ISupportErrorInfo* pSupport = nullptr;
    ASSERT_EQ(pNetCom->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&pSupport)), S_OK);
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(dcs::IidOf<IDcsNetCom>::value), S_OK);
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(dcs::IidOf<IDcsNetConnect>::value), S_FALSE);
    pSupport->Release();
    ASSERT_EQ(pConnect->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&pSupport)), S_OK);
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(dcs::IidOf<IDcsNetConnect>::value), S_OK);
    pSupport->Release();

    // The data server lets go of its per-client object: the client thread ends.
    pCallback->Drop();
    EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
    pCallback->Release();
    pConnect->Release();
}

// Written by the window procedure and the hook, read by the test, hence atomic. Nothing sets them
// back to 0, so the exact counts expected below hold for one run per process.
std::atomic<LPARAM> g_lTwice{0};
std::atomic<int> g_nTwice{0};
std::atomic<int> g_nChanged{0};

LRESULT MainWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == CNetObj::WM_CLIENT_NAME_TWICE) {
        // Stored before the count goes up: once the test sees the count at 1, the parameter is
        // there too.
        g_lTwice = lParam;
        ++g_nTwice;
        return 0;
    }
    return ::DefWindowProc(hWnd, uMsg, wParam, lParam);
}

void CountChange()
{
    ++g_nChanged;
}

TEST_F(NetLocal, ASecondConnectionOfOneNameIsToldToTheMainWindow)
{
    HWND hWnd = nullptr;
    // A window gets its messages on the thread that created it, and only that thread can destroy
    // it, so both are run on m_sta.
    m_sta->Run([&] { hWnd = dcs::win::CreateMessageWindow(&MainWindowProc, "main window"); });
    ASSERT_NE(hWnd, nullptr);
    CNetObj::SetMainWindow(hWnd);
    CNetObj::SetClientsChangedHook(&CountChange);

    IDcsNetConnect* pConnect = nullptr;
    ASSERT_EQ(CDcsNetConnectItf::CreateObject(nullptr, dcs::IidOf<IDcsNetConnect>::value,
                                              reinterpret_cast<void**>(&pConnect)),
              S_OK);
    LocalCallback* p1 = nullptr;
    LocalCallback* p2 = nullptr;
    LocalCallback* p3 = nullptr;
    LocalCallback::Create(&p1);
    LocalCallback::Create(&p2);
    LocalCallback::Create(&p3);
    DWORD dwCookie = 0;
    ASSERT_EQ(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(p1), _bstr_t("Line1|A"), &dwCookie), S_OK);
    ASSERT_EQ(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(p2), _bstr_t("Other"), &dwCookie), S_OK);
    // Checked without waiting: the hook must have run by the time ConnectToDcs returns.
    EXPECT_EQ(g_nChanged.load(), 2) << "the client list changed twice";
    ASSERT_EQ(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(p3), _bstr_t("Line1|B"), &dwCookie), S_OK);
    CNetObj* pFirst = nullptr;
    {
        CUseObjList<CNetObj> view;
        ASSERT_EQ(view.size(), 3u);
        // Only the address is kept, to be compared with the message parameter; it is never
        // dereferenced, so the view can end with this block.
        pFirst = view[0];
    }
    EXPECT_TRUE(WaitUntil([] { return g_nTwice.load() == 1; })) << "the same name before '|' is told once";
    EXPECT_EQ(g_lTwice.load(), reinterpret_cast<LPARAM>(pFirst)) << "with the earlier client object";

    // All three must have their object before any is dropped. A Drop that came before DcsReady
    // would release nothing, and the reference arriving later would keep that client alive.
    for (LocalCallback* p : {p1, p2, p3})
        EXPECT_TRUE(WaitUntil([&] { return p->NetCom() != nullptr; }));
    for (LocalCallback* p : {p1, p2, p3})
        p->Drop();
    EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
    // Three connections and three departures make 6.
    EXPECT_TRUE(WaitUntil([] { return g_nChanged.load() == 6; })) << "and three times more as they went";
    // The hook and the window are taken out of use only after the last client has gone, and before
    // the window is destroyed.
    CNetObj::SetClientsChangedHook(nullptr);
    CNetObj::SetMainWindow(nullptr);
    m_sta->Run([&] { ::DestroyWindow(hWnd); });
    for (LocalCallback* p : {p1, p2, p3})
        p->Release();
    pConnect->Release();
}

} // namespace
} // namespace net_test
