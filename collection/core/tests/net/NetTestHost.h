// The host side of the client-connection tests: this test program serves DcsNetConnectItf and
// DcsNetComItf as a local server (class objects on a main STA thread), keeps the request table,
// the system pseudo machine and a test machine, and runs a stand-in of the service thread that
// dispatches requests and ticks the client threads. The data servers are test_das processes
// driven through their standard input and output.
#pragma once

#include "collection/core/DcsNetConnectItf.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/SystemInfo.h"
#include "collection/core/ZarvoVariant.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "collection/core/tests/net/ChildDas.h"
#include "platform/com/LocalServer.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net_test
{

// A request handler for the addresses "M1!...": start data of one element, one row, one cell:
// the value type's 64-bit value 123456789012345 (kind 10) for an address with "I8", else VT_I4 7. Takes every write to
// "M1!".
class CTestMachine : public CProcessRequests
{
  public:
    void StopLink(DWORD dwRequestID) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped.push_back(dwRequestID);
    }
    bool StartLink(DWORD dwRequestID, const std::string& sAddress, int) override
    {
        {
            CUseServerRequest use(dwRequestID);
            std::vector<_variant_t>* pTable = use.GetStartData();
            if (pTable == nullptr) return false;
            _variant_t cell = sAddress.find("I8") != std::string::npos ? Kind10(123456789012345LL) : _variant_t(7);
            pTable->push_back(Element(cell));
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_started[sAddress] = dwRequestID;
        return true;
    }
    CProcessRequests* GetRequestHandler(const std::string& sAddress) override
    {
        return sAddress.find("M1!") != std::string::npos ? this : nullptr;
    }
    bool SendData(DWORD, const std::string& sAddress, const VARIANT&) override
    {
        return sAddress.find("M1!") != std::string::npos;
    }
    // The internal id of the started address (0 when none).
    DWORD IdOf(const std::string& sAddress)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_started.find(sAddress);
        return it == m_started.end() ? 0 : it->second;
    }
    // A 64-bit value as the value type gives it out (kind 10).
    static _variant_t Kind10(LONGLONG ll)
    {
        VARIANT v{};
        tagZarvoVARIANT(ll).GetAsVariant(&v);
        return _variant_t(v, false);
    }
    // One element: a list with one row with one cell.
    static _variant_t Element(const _variant_t& cell) { return Array({Array({cell})}); }
    static _variant_t Array(const std::vector<_variant_t>& values)
    {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
            SafeArrayPutElement(psa, &i, &values[static_cast<std::size_t>(i)]);
        VARIANT v{};
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = psa;
        return _variant_t(v, false);
    }

  private:
    std::mutex m_lock;
    std::map<std::string, DWORD> m_started;
    std::vector<DWORD> m_stopped;
};

// The stand-in of the service thread: new requests (WM_USER+5) go to their handlers as the
// service thread dispatches them; a ticker posts WM_USER+7 to every client thread.
class ServiceThread
{
  public:
    explicit ServiceThread(DWORD dwTickMs) : m_dwTickMs(dwTickMs)
    {
        HANDLE hReady = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
        m_hThread = dcs::win::StartThread(
            "service stand-in",
            [hReady]() -> DWORD {
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                dcs::win::EnsureMessageQueue();
                ::SetEvent(hReady);
                MSG msg;
                while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
                    if (msg.message == WM_NEW_REQUEST) OnNewRequest(static_cast<DWORD>(msg.wParam));
                }
                ::CoUninitialize();
                return 0;
            },
            &m_dwThreadId);
        ::WaitForSingleObject(hReady, INFINITE);
        ::CloseHandle(hReady);
        SetProcessEventsThread(m_dwThreadId);
        m_ticker = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_tickLock);
            while (!m_cv.wait_for(lock, std::chrono::milliseconds(m_dwTickMs), [this] { return m_bStop; }))
                CNetObj::PostUpdateHotLinksToAll();
        });
    }
    ~ServiceThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_tickLock);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_ticker.join();
        SetProcessEventsThread(0);
        ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
        ::WaitForSingleObject(m_hThread, 10000);
        ::CloseHandle(m_hThread);
    }

    static void OnNewRequest(DWORD id)
    {
        CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
        if (pList == nullptr) return;
        const tagRequestInfo info = pList->GetRequestInfo(id);
        try {
            if (info.nState == REQ_STATE_STOPPED) {
                if (info.pHandler) info.pHandler->StopLink(id);
                pList->RemoveStoppedRequests();
            } else if (info.nState == REQ_STATE_UPDATE) {
                if (info.pHandler) info.pHandler->StartLink(id, info.sAddress, info.nMode);
            } else if (info.nMode == REQ_MODE_WRITE) {
                _variant_t v;
                pList->GetRequestValue(id, &v);
                pList->SetRequestHandler(id, nullptr);
                if (!DispatchSendData(id, info.sAddress, v))
                    throw CAppError(34, info.sAddress.c_str(), "CDcsThread::OnNewRequest");
                pList->SetRequestState(id, REQ_STATE_WRITTEN);
            } else {
                CProcessRequests* pHandler = FindRequestHandler(info.sAddress);
                pList->SetRequestHandler(id, pHandler);
                if (pHandler == nullptr) throw CAppError(34, info.sAddress.c_str(), "CDcsThread::OnNewRequest");
                pHandler->StartLink(id, info.sAddress, info.nMode);
            }
        } catch (CBasicError& e) {
            e.AddToList();
            pList->SetRequestError(id, e);
        }
    }

  private:
    DWORD m_dwTickMs;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    std::thread m_ticker;
    std::mutex m_tickLock;
    std::condition_variable m_cv;
    bool m_bStop = false;
};

inline std::vector<std::string> g_topics;
inline std::vector<std::string> Topics()
{
    return g_topics;
}

// The running host: everything a connection needs, in program state 2.
class NetHostTest : public dcs_test::CoreTest
{
  protected:
    static void SetUpTestSuite()
    {
        // A write to the standard input of a killed data server must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/dcs_net_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        s_root = dir;
        ::setenv("DCS_COM_RUNTIME_DIR", (s_root + "/run").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(s_root, ec);
    }

    void SetUp() override { StartHost(1000); }
    // The ping interval is set before any client thread can read it.
    void StartHost(DWORD dwTickMs, int nPingInterval = 29)
    {
        CoreTest::SetUp();
        dcs::collection::RegisterDcsNetProxies();
        dcs::dataserver::RegisterZDasNetComProxy();
        m_com = std::make_unique<dcs::testkit::ComScope>(COINIT_MULTITHREADED);
        m_pIni = new CIni();
        m_pIni->m_nPingInterval = nPingInterval;
        m_pList = new CServerRequestList();
        m_pMachine = new CTestMachine();
        m_pSystem = new CSystemInfo();
        CSystemInfo::SetTopicSource(&Topics);
        m_service = std::make_unique<ServiceThread>(dwTickMs);
        m_sta = std::make_unique<dcs::testkit::StaThread>("main STA");
        m_sta->Run([this] {
            m_pObjects = new dcs::com::LocalServerClassObjects(kDcsNetServerClasses, std::size(kDcsNetServerClasses));
            ASSERT_EQ(m_pObjects->Register(), S_OK);
        });
    }
    void TearDown() override
    {
        m_children.clear();
        CNetObj::KillAll();
        EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
        m_sta->Run([this] {
            m_pObjects->Revoke();
            delete m_pObjects;
        });
        m_sta.reset();
        m_service.reset();
        CSystemInfo::SetTopicSource(nullptr);
        CNetObj::SetBaseTakenHook(nullptr);
        delete m_pSystem;
        delete m_pMachine;
        delete m_pList;
        delete m_pIni;
        m_com.reset();
        dcs::clock::ResetClockForTest();
        CoreTest::TearDown();
    }

    ChildDas& NewChild()
    {
        m_children.push_back(std::make_unique<ChildDas>());
        return *m_children.back();
    }
    // Connects callback k of the child and waits for its DcsReady.
    static void Connect(ChildDas& das, int k, const std::string& name)
    {
        const std::string answer = das.Call("connect " + std::to_string(k) + " " + name);
        ASSERT_EQ(answer.rfind("connect " + std::to_string(k) + " 0x00000000 ", 0), 0u) << answer;
        ASSERT_TRUE(das.WaitFor("ready " + std::to_string(k))) << "no DcsReady";
    }
    // Waits until cond holds (checked every 20 ms).
    template <class F> static bool WaitUntil(F cond, int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }
    // What the tests read of the live clients, read under the client list's lock (a client
    // object leaves the list under that lock before it is destroyed).
    struct ClientState {
        std::string name;
        DWORD base = 0;
        bool hasCallback = false;
        bool ready = false;
    };
    static std::vector<ClientState> Clients()
    {
        std::vector<ClientState> states;
        CUseObjList<CNetObj> view;
        for (CNetObj* p : view)
            states.push_back({p->GetName(), p->GetIdBase(), p->HasCallback(), p->IsReady()});
        return states;
    }

    static inline std::string s_root;
    std::unique_ptr<dcs::testkit::ComScope> m_com;
    CIni* m_pIni = nullptr;
    CServerRequestList* m_pList = nullptr;
    CTestMachine* m_pMachine = nullptr;
    CSystemInfo* m_pSystem = nullptr;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<dcs::testkit::StaThread> m_sta;
    dcs::com::LocalServerClassObjects* m_pObjects = nullptr;
    std::vector<std::unique_ptr<ChildDas>> m_children;
};

} // namespace net_test
