// The fixture of the connection tests: a collection service stand-in (test_dcs) in another
// process, a connection to it, the request list and a main window on a thread of its own, on a
// stopped plant clock that the tests move.
#pragma once

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/MainFrame.h"
#include "dataserver/NetObj.h"
#include "dataserver/ZDasApp.h"
#include "dataserver/ZDasNetComItf.h"
#include "dataserver/tests/DasTestSupport.h"
#include "dataserver/tests/net/ChildService.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/com/LocalServer.h"
#include "platform/net/WinSock.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace das_net_test
{

inline constexpr HRESULT HR_ERROR_15 = static_cast<HRESULT>(0x8004020Fu);

inline bool WaitUntil(const std::function<bool()>& fn, int timeoutMs = 10000)
{
    for (int i = 0; i < timeoutMs / 5; ++i) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fn();
}

// The cells of a list row: split at "|", blanks around each cut off.
inline std::vector<std::string> Cells(const std::string& row)
{
    std::vector<std::string> cells;
    for (std::size_t pos = 0;;) {
        const std::size_t bar = row.find('|', pos);
        std::string cell = row.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
        if (bar == std::string::npos) return cells;
        pos = bar + 1;
    }
}

// The program's class objects, registered in this process as ZDas registers them.
class ClassObjects
{
  public:
    ClassObjects()
    {
        for (const tagZDasClass& c : ZDasClasses())
            m_classes.push_back({c.clsid, c.pszDescription, c.pszProgId, c.pszViProgId, c.pszThreadingModel, c.create});
        m_objects = std::make_unique<dcs::com::LocalServerClassObjects>(m_classes.data(), m_classes.size());
        m_hr = m_objects->Register();
    }
    ~ClassObjects() { m_objects->Revoke(); }
    HRESULT Result() const { return m_hr; }

  private:
    std::vector<dcs::com::ServerClass> m_classes;
    std::unique_ptr<dcs::com::LocalServerClassObjects> m_objects;
    HRESULT m_hr = E_FAIL;
};

class RecordingClient : public CRequestClient
{
  public:
    void OnNewData(DWORD) override { ++newData; }
    void OnNewLinkStatus(DWORD, bool bConnected) override { (bConnected ? linkUp : linkDown)++; }
    std::atomic<int> newData{0}, linkUp{0}, linkDown{0};
};

// A link object of a service in this process.
class FakeNetCom final : public dcs::com::ComObject<FakeNetCom, IDcsNetCom>
{
  public:
    HRESULT StartLink(DWORD, BSTR, int) override { return S_OK; }
    HRESULT StopLink(DWORD) override { return S_OK; }
    HRESULT UpdateLink(DWORD) override { return S_OK; }
    HRESULT SendData(DWORD, BSTR, VARIANT) override { return S_OK; }
    HRESULT Ping() override { return S_OK; }
};

class NetObjTest : public dcs_test::ErrorStateTest
{
  protected:
    void SetUp() override
    {
        ErrorStateTest::SetUp();
        dcs::collection::RegisterDcsNetProxies();
        dcs::dataserver::RegisterZDasNetComProxy();
        _APP_ERROR_CONFIG config;
        config.lMaxErrorNo = 25;
        CAppError::SetConfig(config);
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        mi.strComputer = "dastest";
        mi.nProgState.store(PROGSTATE_RUNNING);
        std::filesystem::copy_file(das_test::ShippedTextFile(), m_dir.Path("ZDas_1033.txt"));
        ASSERT_EQ(m_text.InitFromModulePath(m_dir.Path("ZDas.exe"), 1033), S_OK);
        tagDasSettings settings;
        settings.dwReconnectInterval = 60;
        settings.dwPingInterval = 10;
        settings.wStdTimeout = 3000; // a loaded machine answers slowly
        GetDasContext().settings = settings;
        GetDasContext().strClientName = "DASTEST|tester";
        SYSTEMTIME start{2026, 12, 4, 17, 8, 0, 0, 0};
        ASSERT_TRUE(dcs::clock::SetClockForTest(start, 0.0));
        m_list = std::make_unique<CClientRequestList>();
        m_sta.Run([this] { ASSERT_TRUE(m_frame.Create()); });
    }
    void TearDown() override
    {
        if (m_pNetObj != nullptr) {
            m_pNetObj->PostThreadMessage(WM_KILL_THIS_THREAD);
            EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
        }
        m_sta.Run([this] { m_frame.Destroy(); });
        m_list.reset();
        m_service.reset();
        if (m_bSockets) ::WSACleanup();
        dcs::clock::ResetClockForTest();
        ErrorStateTest::TearDown();
    }
    // The service stand-in; over the proxy it listens on the test's port (the same one after a
    // restart, as a real service does).
    void StartService(const std::string& table = "M1!VALUE I4 7\nM1!TAB TAB 3,c/1,a/2,B\n")
    {
        std::vector<std::string> args{TEST_DCS_PROGRAM, m_dir.Write("items.txt", table)};
        if (m_bProxy) args.push_back("--proxy=" + std::to_string(ProxyPort()));
        m_service = std::make_unique<das_net_test::ChildService>(args);
        if (m_bProxy) {
            ASSERT_TRUE(m_service->WaitFor("proxy " + std::to_string(ProxyPort())));
        }
        ASSERT_TRUE(m_service->WaitFor("registered 0x00000000"));
    }
    // The connection to the service: by local COM under this computer's name, or through the
    // network proxy under a name that is not this computer's.
    void StartNetObj(const std::string& server = "DASTEST", WORD wPort = 2010)
    {
        if (m_bProxy && server == "DASTEST") {
            m_pNetObj = new CNetObj("LOCALHOST", ProxyPort(), nullptr);
        } else {
            m_pNetObj = new CNetObj(server, wPort, nullptr);
        }
        ASSERT_TRUE(m_pNetObj->StartThread());
    }
    // A request address of the service's item.
    std::string Address(const std::string& item) const { return m_pNetObj->GetServerName() + "." + item; }
    // Carries the connection over the network proxy: both ends load it from the registry.
    void UseProxy()
    {
        m_bProxy = true;
        WSADATA wsa{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(1, 2), &wsa), 0); // as the program does at its start
        m_bSockets = true;
        m_psi = std::make_unique<dcs::testkit::InprocServer>(ZDCS_PSI_LIBRARY);
        ASSERT_EQ(m_psi->Registered(), S_OK) << m_psi->Error();
    }
    // A free loopback port, chosen once per test.
    WORD ProxyPort()
    {
        if (m_wProxyPort == 0) m_wProxyPort = das_net_test::FreeLoopbackPort();
        return m_wProxyPort;
    }
    // A timer tick on the connection thread, after the clock moved by ms; waits until handled.
    void Tick(ULONGLONG ms = 0)
    {
        if (ms) dcs::clock::AdvanceClock(ms);
        m_pNetObj->PostThreadMessage(WM_NETOBJ_TIMER);
        Sync();
    }
    // Waits until the connection thread has handled what was posted before.
    void Sync()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        WaitUntil([this] { return !m_pNetObj->IsBusy(); });
    }
    bool WaitConnected()
    {
        return WaitUntil([this] { return m_pNetObj->IsConnected(); });
    }
    // Reconnects: ticks after more than ReconnectInterval until the link is up (a slow attempt
    // on a loaded machine is tried again).
    bool Reconnect()
    {
        for (int i = 0; i < 3; ++i) {
            Tick(61000);
            if (WaitUntil([this] { return m_pNetObj->IsConnected(); }, 5000)) return true;
        }
        return false;
    }
    static long CountErrors()
    {
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        return static_cast<long>(list.size());
    }
    // A request's own event: the list closes it when the request stops or leaves.
    HANDLE NewEvent()
    {
        m_hEvent = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
        return m_hEvent;
    }
    LONG State(DWORD id) { return m_list->GetState(id); }
    HRESULT RequestError(DWORD id)
    {
        CAppError error;
        m_list->GetLastError(id, error);
        return error.GetErrorInfo().lErrorNo == 0 ? S_OK : error.GetHResult();
    }

    dcs_test::TempDir m_dir;
    CStdText m_text;
    std::unique_ptr<CClientRequestList> m_list;
    dcs::testkit::StaThread m_sta{"main window"};
    CMainFrame m_frame;
    HANDLE m_hEvent = nullptr;
    std::unique_ptr<das_net_test::ChildService> m_service;
    CNetObj* m_pNetObj = nullptr;
    RecordingClient m_client;
    bool m_bProxy = false;
    bool m_bSockets = false;
    WORD m_wProxyPort = 0;
    std::unique_ptr<dcs::testkit::InprocServer> m_psi;
};

} // namespace das_net_test
