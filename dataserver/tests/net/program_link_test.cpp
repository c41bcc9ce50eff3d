// The program ZDas with user programs in other processes: VBComItf through its proxies, events
// into the user program, a user program killed with SIGKILL, the program outliving its last
// VBComItf. The collection service is the stand-in test_dcs.
#include "dataserver/VBComItfDefs.h"
#include "dataserver/tests/DasTestSupport.h"
#include "dataserver/tests/net/ChildService.h"
#include "dataserver/tests/net/VBComEventCounter.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/base/Text.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

using das_net_test::ChildService;
namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& fn, int timeoutMs = 10000)
{
    for (int i = 0; i < timeoutMs / 5; ++i) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fn();
}

using Sink = das_net_test::VBComEventCounter;

class ZDasLinkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dcs::dataserver::RegisterVBComProxies();
        m_strHost = dcs::base::Upper(dcs::win::ComputerName());
        fs::copy_file(ZDAS_PROGRAM, m_dir.Path("ZDas"));
        fs::copy_file(das_test::ShippedTextFile(), m_dir.Path("ZDas_1033.txt"));
        m_dir.Write("ZDas.ini", "[setup]\nLanguage=1033\nDebugLevel=0\nPingInterval=60\n[ServerList]\n1=" +
                                    dcs::win::ComputerName() + "=1\n");
        m_service = std::make_unique<ChildService>(m_dir.Write("items.txt", "M1!VALUE I4 7\n"));
        ASSERT_TRUE(m_service->WaitFor("registered 0x00000000"));
        m_zdas = std::make_unique<ChildService>(std::vector<std::string>{m_dir.Path("ZDas")});
        ASSERT_TRUE(m_service->WaitFor("connect ", 20000)) << "ZDas connects by local COM";
    }
    void TearDown() override
    {
        if (m_zdas) {
            EXPECT_TRUE(m_zdas->Stop(SIGINT, 20000));
        }
        m_zdas.reset();
        m_service.reset();
    }
    // A VBComItf of the program, as IVBCom.
    IVBComPtr Create()
    {
        IVBComPtr p;
        EXPECT_EQ(::CoCreateInstance(CLSID_VBComItf, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IVBCom>::value,
                                     reinterpret_cast<void**>(&p.GetInterfacePtr())),
                  S_OK);
        return p;
    }

    dcs::testkit::ComScope m_com;
    dcs_test::TempDir m_dir;
    std::string m_strHost;
    std::unique_ptr<ChildService> m_service;
    std::unique_ptr<ChildService> m_zdas;
};

TEST_F(ZDasLinkTest, LinkEventsReachTheUserProgramAndTheProgramOutlivesItsLastObject)
{
    {
        IVBComPtr pVB = Create();
        ASSERT_NE(pVB, nullptr);
        Sink* pSink = nullptr;
        ASSERT_EQ(Sink::Create(&pSink), S_OK);
        IConnectionPoint* pCP = nullptr;
        DWORD dwCookie = 0;
        ASSERT_EQ(pSink->AdviseTo(pVB, &pCP, &dwCookie), S_OK);
        ASSERT_EQ(pVB->StartLink(_bstr_t((m_strHost + ".M1!VALUE").c_str()), 0, 10000), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return pSink->newData.load() >= 1; }));
        ASSERT_TRUE(m_service->Call("set M1!VALUE I4 42"));
        ASSERT_TRUE(WaitUntil([&] { return pSink->newData.load() >= 2; }));
        _variant_t value, cell;
        ASSERT_EQ(pVB->GetLinkData(0, &value, -1, 0, 0), S_OK);
        ASSERT_EQ(GetSafeArrayElement2D(0, 0, value.parray, &cell), S_OK);
        EXPECT_EQ(cell.lVal, 42);
        // An error crosses with its "#" report.
        EXPECT_EQ(pVB->GetLinkData(0, &value, 5, 0, 0), static_cast<HRESULT>(0x80040212u));
        IErrorInfo* pInfo = nullptr;
        ASSERT_EQ(::GetErrorInfo(0, &pInfo), S_OK);
        BSTR d = nullptr;
        pInfo->GetDescription(&d);
        EXPECT_EQ(d != nullptr ? d[0] : u'?', u'#');
        ::SysFreeString(d);
        pInfo->Release();

        // The dual twin by late binding: GetData of the service's version through the dispatch codec.
        IVBCom2Ptr pVB2;
        ASSERT_EQ(pVB->QueryInterface(dcs::IidOf<IVBCom2>::value, reinterpret_cast<void**>(&pVB2.GetInterfacePtr())),
                  S_OK);
        _variant_t vSys;
        EXPECT_EQ(pVB2->GetData(_bstr_t("SYSTEM!VERSION"), &vSys, 0, 0), S_OK);
        EXPECT_EQ(vSys.vt, VT_ARRAY | VT_VARIANT);
        pCP->Unadvise(dwCookie);
        pCP->Release();
        pSink->Release();
    }
    // The last object is gone; the program runs on and serves a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(m_zdas->IsRunning());
    IVBComPtr pAgain = Create();
    EXPECT_NE(pAgain, nullptr);
}

// The program's close tells every user program that its link is gone and cuts it off.
TEST_F(ZDasLinkTest, CloseTellsUserProgramsTheLinkIsGone)
{
    IVBComPtr pVB = Create();
    ASSERT_NE(pVB, nullptr);
    Sink* pSink = nullptr;
    ASSERT_EQ(Sink::Create(&pSink), S_OK);
    IConnectionPoint* pCP = nullptr;
    DWORD dwCookie = 0;
    ASSERT_EQ(pSink->AdviseTo(pVB, &pCP, &dwCookie), S_OK);
    pCP->Release();
    ASSERT_EQ(pVB->StartLink(_bstr_t((m_strHost + ".M1!VALUE").c_str()), 0, 10000), S_OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_zdas->Stop(SIGINT, 20000));
    m_zdas.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_GE(pSink->down.load(), 1);
    // Cut off: a call now fails as the program is gone.
    _variant_t value;
    EXPECT_TRUE(FAILED(pVB->GetLinkData(0, &value, -1, 0, 0)));
    pSink->Release();
}

TEST_F(ZDasLinkTest, KilledUserProgramIsCutOffAtItsNextEvent)
{
    ChildService client(std::vector<std::string>{TEST_VBCLIENT_PROGRAM, m_strHost + ".M1!VALUE"});
    ASSERT_TRUE(client.WaitFor("linked 0x00000000", 20000));
    std::string start;
    ASSERT_TRUE(m_service->WaitFor("start ", 10000, &start));
    const std::string id = start.substr(6, start.find(' ', 6) - 6);
    ASSERT_TRUE(client.WaitFor("event"));
    client.Kill();
    // The next event fails: the object's request stops.
    ASSERT_TRUE(m_service->Call("set M1!VALUE I4 43"));
    EXPECT_TRUE(m_service->WaitFor("stop " + id, 10000));
    EXPECT_TRUE(m_zdas->IsRunning());
}

} // namespace
