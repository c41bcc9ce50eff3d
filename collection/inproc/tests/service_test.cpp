// The in-process service as the HMI runtime drives it: the service object's calls in and out of
// order, the service thread's start and finish with the HMI sink over the runtime's kernel, the
// tick rule, requests nobody takes, the connect object outside the running state, the module's
// file names and registration, and the main dialog's model.
#include "collection/core/CoreTiming.h"
#include "collection/core/Dcs.h"
#include "collection/core/DcsNetItf.h"
#include "collection/core/DcsObjects.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "collection/inproc/DcsServiceItf.h"
#include "collection/inproc/DcsThread.h"
#include "collection/inproc/MainDlg.h"
#include "collection/inproc/ZDcsApp.h"
#include "foundation/StdText.h"
#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/StdDialogs.h"
#include "foundation/dialogs/tests/AboutBoxText.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/testkit/TestKit.h"
#include "platform/ui/Headless.h"
#include "platform/win/Profile.h"
#include "platform/win/Registry.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Timers.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

namespace fs = std::filesystem;
using dcs_test::CapturedTraces;
using dcs_test::CoreTest;

// Shared by the kernels that CreateKernel makes during a test. SetUp fills it before it registers
// the class and TearDown resets it after the class is unregistered, so that no factory call meets
// an empty pointer.
std::shared_ptr<dcs::hmi::Runtime> g_runtime;

HRESULT CreateKernel(IUnknown*, REFIID riid, void** ppv)
{
    return dcs::hmi::CreateKernel(g_runtime, riid, ppv);
}

HRESULT CreateTexts(IUnknown*, REFIID riid, void** ppv)
{
    return dcs::hmi::CreateTextServer(std::make_shared<const dcs::hmi::TextTable>(), riid, ppv);
}

// Drops the carriage returns, so patterns and sizes count "\n" alone; SetGeneral's "[^\n]*" would
// otherwise take a trailing "\r" along with the value. A file that cannot be opened gives an empty
// text, so a log not yet written has size 0.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::erase(s, '\r');
    return s;
}

bool Traced(const std::string& text)
{
    for (const std::string& line : CapturedTraces())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

bool HasError(long n)
{
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    for (const auto& e : list)
        if (e.lErrorNo == n) return true;
    return false;
}

// The library "ZDcs.so" in a folder of its own, with the example configuration (test kernel,
// no machines, 3 s WaitBeforeTerminate), its texts and an installation copy tool that does
// nothing.
class InprocServiceTest : public CoreTest
{
  public:
    // Puts the files in place first and names the module path after that, because the service
    // derives the name of ZDcs.ini from that path. The COM classes are registered before a service
    // exists, so that the service finds the test kernel and text server.
    void SetUp() override
    {
        CoreTest::SetUp();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        g_runtime = std::make_shared<dcs::hmi::Runtime>();
        dcs::hmi::VariableDef ready;
        ready.name = "SpsReady";
        ready.type = VW_TYPE_INT32;
        ready.values = {1};
        ASSERT_EQ(g_runtime->Load({ready}), S_OK);
        dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestKernel, &CreateKernel, dcs::com::ThreadingModel::Both);
        dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &CreateTexts, dcs::com::ThreadingModel::Both);
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        m_ini = ReadText(example / "ZDcs.ini");
        SetGeneral("MachinesCount", "0");
        SetGeneral("TestClient", "1");
        Write("ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        Write("setupcopy32", "#!/bin/sh\nexit 0\n");
        // A file written by ofstream has no execute right, and the service runs this one as a
        // program when it starts.
        fs::permissions(m_dir.Path() / "setupcopy32", fs::perms::owner_all);
        for (int n = 1; n <= 3; ++n)
            fs::create_directories(m_dir.Path() / ("Shift." + std::to_string(n)));
        zdcs::SetModulePathForTest((m_dir.Path() / "ZDcs.so").string());
        // Global to the process: the test with the window thread that never gets ready shortens it
        // to 200 ms.
        CDcsThread::SetWindowReadyWait(CDcsThread::WINDOW_READY_WAIT_MS);
    }
    // Ends the service also when a test failed halfway. Stop comes before exit, as the exit frees
    // the configuration that the thread uses; if the test has already made its exit, the extra
    // stop only answers E_FAIL, which is ignored.
    void TearDown() override
    {
        if (m_svc) {
            m_svc->SStopServer();
            m_svc->SExitServer();
            m_svc->Release();
            m_svc = nullptr;
        }
        zdcs::DeleteEventList();
        zdcs::SetModulePathForTest("");
        SetIniFileName("");
        dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
        dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestKernel);
        g_runtime.reset();
        CoUninitialize();
        CoreTest::TearDown();
    }

    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir.Path() / name, std::ios::binary) << text;
    }
    // Changes the text in m_ini and writes the whole file, so settings add up over calls. With
    // "MachinesCount" and "0", the line "MachinesCount=..." becomes "MachinesCount=0". The key
    // must already be in the file, else nothing changes, and a line is matched whatever section it
    // is in. The flush makes the next read take the new file, not cached values.
    void SetGeneral(const std::string& key, const std::string& value)
    {
        m_ini = std::regex_replace(m_ini, std::regex("\n" + key + "=[^\n]*"), "\n" + key + "=" + value);
        Write("ZDcs.ini", m_ini);
        dcs::win::FlushProfileCache();
    }
    // Made on the first call and then kept, with one reference that TearDown releases. The
    // creation is not guarded, so threads must get the pointer before they start.
    IVWService* Service()
    {
        if (m_svc == nullptr) {
            EXPECT_EQ(
                CDcsServiceItf::CreateInstance(nullptr, dcs::uuidof<IVWService>(), reinterpret_cast<void**>(&m_svc)),
                S_OK);
        }
        return m_svc;
    }
    // SPing until it answers SERVER_ACTIVE (at most the time given).
    bool PingActive(std::chrono::milliseconds within)
    {
        // A start only begins the work: the core is built on the service thread, so SERVER_ACTIVE
        // from SStartServer does not say that it succeeded, and the tests ask here until it is up.
        // False comes only after the whole time has passed, so a test of a failed start spends all
        // of it.
        const auto end = std::chrono::steady_clock::now() + within;
        do {
            tagSERVER_STATE s = SERVER_DOWN;
            LONG live = 7;
            EXPECT_EQ(Service()->SPing(&live, &s), S_OK);
            EXPECT_EQ(live, 7);
            if (s == SERVER_ACTIVE) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    tagSERVER_STATE Init(HRESULT hrExpected = S_OK)
    {
        // Preset so that a call which leaves the state untouched shows: a start before any
        // initialisation gives SERVER_PASSIVE, a refused second initialisation gives SERVER_DOWN.
        tagSERVER_STATE s = SERVER_PASSIVE;
        EXPECT_EQ(Service()->SInitServer(0, &s), hrExpected);
        return s;
    }
    tagSERVER_STATE Start(HRESULT hrExpected = S_OK)
    {
        tagSERVER_STATE s = SERVER_PASSIVE;
        EXPECT_EQ(Service()->SStartServer(0, &s), hrExpected);
        return s;
    }

    dcs::testkit::TempDir m_dir;
    std::string m_ini;
    IVWService* m_svc = nullptr;
};

TEST_F(InprocServiceTest, RunsAndStopsTwiceInOneProcessWithTheSinkConnectedMeanwhile)
{
    // The second round only works if stop and exit of the first gave everything back; the thread,
    // the event list and the configuration are checked for that below.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Init(), SERVER_ON_INIT);
        EXPECT_EQ(Start(), SERVER_ACTIVE);
        ASSERT_TRUE(PingActive(std::chrono::seconds(5)));
        EXPECT_EQ(GetIniFileName(), (m_dir.Path() / "ZDcs.ini").string());
        ASSERT_NE(GetInprocCoreObject(), nullptr);
        EXPECT_TRUE(GetInprocCoreObject()->HasVisiSink());
        EXPECT_EQ(zdcs::CanUnloadNow(), S_FALSE);
        // A second initialisation is refused and leaves the running service running.
        EXPECT_EQ(Init(E_FAIL), SERVER_DOWN);
        tagSERVER_STATE running = SERVER_DOWN;
        Service()->SPing(nullptr, &running);
        EXPECT_EQ(running, SERVER_ACTIVE);

        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(Service()->SStopServer(), S_OK);
        // SStopServer waits for the thread for at most WaitBeforeTerminate, 3000 ms in the example
        // file; 500 ms more are left for scheduling.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3000 + 500));
        EXPECT_EQ(CDcsThread::GetThisPtr(false), nullptr);
        EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_STOPPED);
        EXPECT_TRUE(Traced("CDcsThread::FinishThread 1"));
        EXPECT_TRUE(Traced("CDcsThread::FinishThread 2"));
        EXPECT_FALSE(zdcs::HasEventList());
        tagSERVER_STATE s = SERVER_ACTIVE;
        Service()->SPing(nullptr, &s);
        EXPECT_EQ(s, SERVER_DOWN);
        EXPECT_EQ(Service()->SExitServer(), S_OK);
        EXPECT_EQ(CIni::GetThisPtr(false), nullptr);
    }
    // The text after << is built only if the check fails, so Errors()[0] is not read from an empty
    // list.
    EXPECT_TRUE(Errors().empty()) << Errors()[0].lErrorNo << " " << Errors()[0].strExtMsg;
}

TEST_F(InprocServiceTest, WhatTheCopyToolWritesAtThisStartIsInEffectForTheCore)
{
    // The tool changes MaxLenOfErrorList without changing the file's size much.
    Write("setupcopy32", "#!/bin/sh\nsed -i 's/^MaxLenOfErrorList=50/MaxLenOfErrorList=77/' \"" +
                             (m_dir.Path() / "ZDcs.ini").string() + "\"\n");
    fs::permissions(m_dir.Path() / "setupcopy32", fs::perms::owner_all);
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    // Initialisation reads the file before the tool runs, so 50 still holds. The start runs the
    // tool and then reads the configuration again: 77 must reach both CIni and the copy in the
    // module info. Both numbers have two digits, so the file keeps its size, and a cache that
    // compared only sizes would miss the change.
    EXPECT_EQ(CIni::GetThisPtr()->m_nMaxLenOfErrorList, 50);
    EXPECT_EQ(Start(), SERVER_ACTIVE);
    ASSERT_TRUE(PingActive(std::chrono::seconds(5)));
    EXPECT_EQ(CIni::GetThisPtr()->m_nMaxLenOfErrorList, 77);
    EXPECT_EQ(CBasicError::GetModuleInfo().nMaxLenOfErrorList, 77);
}

// The library's About box (from its main dialog's Info button) once the service is initialised.
TEST_F(InprocServiceTest, AboutBoxShowsTheVersionTextOfTheLibrarysTextFile)
{
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    const std::string text = OpenAboutBoxText();
    EXPECT_EQ(text.find("[Text]."), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nVersion "), std::string::npos) << text;
    dcs::dialogs::SetStdDialogTexts({});
}

// This build has no status for a lost HMI link: its configuration does without the key.
TEST_F(InprocServiceTest, RunsWithoutTheStatusForALostHmiLink)
{
    // Takes the line together with the line break before it, so no blank line is left. SetGeneral
    // only changes values and cannot remove a key, hence the write and the flush by hand.
    m_ini = std::regex_replace(m_ini, std::regex("\nVisiDisconnected=[^\n]*"), "");
    Write("ZDcs.ini", m_ini);
    dcs::win::FlushProfileCache();
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    EXPECT_EQ(Start(), SERVER_ACTIVE);
    EXPECT_TRUE(PingActive(std::chrono::seconds(5)));
    EXPECT_TRUE(Errors().empty()) << Errors()[0].lErrorNo << " " << Errors()[0].strExtMsg;
}

TEST_F(InprocServiceTest, CallsOutOfOrderAnswerByTheirTable)
{
    // Start, stop and ping before any initialisation.
    EXPECT_EQ(Start(E_FAIL), SERVER_PASSIVE); // untouched
    EXPECT_EQ(Service()->SStopServer(), E_FAIL);
    EXPECT_EQ(Service()->SShutDown(0), S_OK);
    EXPECT_EQ(Service()->SPing(nullptr, nullptr), S_OK);
    // Twice initialised: the second keeps the first.
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    // Kept to show that the refused call does not replace the thread object, which is there from
    // the initialisation on, before any start.
    CDcsThread* pFirst = CDcsThread::GetThisPtr(false);
    EXPECT_EQ(Init(E_FAIL), SERVER_DOWN);
    EXPECT_EQ(CDcsThread::GetThisPtr(false), pFirst);
    // Stop without a started thread, then exit, then a shutdown after the exit.
    EXPECT_EQ(Service()->SStopServer(), S_OK);
    EXPECT_EQ(CDcsThread::GetThisPtr(false), nullptr);
    EXPECT_EQ(Service()->SExitServer(), S_OK);
    EXPECT_EQ(Service()->SStopServer(), E_FAIL);
    EXPECT_EQ(Service()->SShutDown(1), S_OK);
    BSTR d = nullptr, v = nullptr;
    EXPECT_EQ(Service()->SVersionInfo(&d, &v), S_OK); // no version block: untouched
    EXPECT_EQ(d, nullptr);
}

// Each case spoils the configuration in its own way, runs the service through its full cycle and
// expects its own error number. Initialisation and start still succeed; only the ping, which does
// not reach SERVER_ACTIVE, shows that the thread gave up.
TEST_F(InprocServiceTest, ConfigurationErrorsLeaveTheServiceDownAndTheRuntimeUnaffected)
{
    struct Case {
        const char* name;
        std::function<void(InprocServiceTest&)> spoil;
        long lError;
    };
    // SetGeneral changes m_ini as well as the file, so ProgLanguage=1031 of the first case is
    // written back for the later ones too. They remove or overwrite the file, so it has no effect
    // there; a new case that keeps the file belongs before the first or has to set the language
    // back.
    const Case cases[] = {
        {"no text file for ProgLanguage 1031", [](InprocServiceTest& t) { t.SetGeneral("ProgLanguage", "1031"); }, 5},
        {"no ZDcs.ini", [](InprocServiceTest& t) { fs::remove(t.m_dir.Path() / "ZDcs.ini"); }, 4},
        {"garbled ZDcs.ini", [](InprocServiceTest& t) { t.Write("ZDcs.ini", "\x01\x02[general\nMachinesCount"); }, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBasicError::ClearErrorList();
        Write("ZDcs.ini", m_ini);
        dcs::win::FlushProfileCache();
        c.spoil(*this);
        // Removing or writing the file in spoil does not flush the profile cache, so it is flushed
        // once more here.
        dcs::win::FlushProfileCache();
        EXPECT_EQ(Init(), SERVER_ON_INIT);
        EXPECT_EQ(Start(), SERVER_ACTIVE);
        EXPECT_FALSE(PingActive(std::chrono::milliseconds(300)));
        EXPECT_TRUE(HasError(c.lError));
        EXPECT_EQ(GetInprocCoreObject(), nullptr);
        EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_STOPPED);
        // The configuration did not say how long to wait: the exit waits for the thread.
        EXPECT_EQ(Service()->SStopServer(), S_OK);
        EXPECT_EQ(Service()->SExitServer(), S_OK);
        EXPECT_TRUE(Traced("CDcsThread::FinishThread 2"));
    }
}

TEST_F(InprocServiceTest, CallsAtTheSameTimeEachAnswerByTheirTable)
{
    // A stop may wait this long for the thread; 200 ms instead of 3 s keeps a run with many stops
    // short.
    SetGeneral("WaitBeforeTerminate", "200");
    // Made here, before the threads, because Service() creates the object on first use.
    IVWService* pService = Service();
    std::atomic<int> nBad{0};
    std::vector<std::thread> threads;
    // Each thread walks through the same five calls, shifted by its number: thread 0 begins with
    // SInitServer, thread 3 with SStopServer. Twelve calls in each of four threads give 48, which
    // meet in changing order.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([pService, t, &nBad] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 12; ++i) {
                tagSERVER_STATE s = SERVER_PASSIVE;
                LONG live = 0;
                HRESULT hr = S_OK;
                switch ((i + t) % 5) {
                case 0:
                    hr = pService->SInitServer(0, &s);
                    break;
                case 1:
                    hr = pService->SStartServer(0, &s);
                    break;
                case 2:
                    hr = pService->SPing(&live, &s);
                    break;
                case 3:
                    hr = pService->SStopServer();
                    break;
                default:
                    hr = pService->SExitServer();
                    break;
                }
                // Which of the two answers is right depends on the order met, so only other
                // results are counted. The count is atomic and checked after the join, on the
                // test's thread.
                if (hr != S_OK && hr != E_FAIL) ++nBad;
            }
            CoUninitialize();
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(nBad.load(), 0);
    // Whatever the order was, a stop and an exit end it.
    pService->SStopServer();
    EXPECT_EQ(pService->SExitServer(), S_OK);
    EXPECT_EQ(CDcsThread::GetThisPtr(false), nullptr);
    EXPECT_EQ(CIni::GetThisPtr(false), nullptr);
}

TEST_F(InprocServiceTest, WaitBeforeTerminateZeroDoesNotWait)
{
    SetGeneral("WaitBeforeTerminate", "0");
    Init();
    Start();
    ASSERT_TRUE(PingActive(std::chrono::seconds(5)));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Service()->SStopServer(), S_OK);
    // Far below the 3 s of the example file: stop returns while the thread may still be finishing,
    // and the exit does the waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    // The exit waits for the finishing thread before the configuration goes.
    EXPECT_EQ(Service()->SExitServer(), S_OK);
    EXPECT_EQ(CDcsThread::GetThisPtr(false), nullptr);
    EXPECT_EQ(CIni::GetThisPtr(false), nullptr);
}

// The main dialog's lock held by the test keeps the window thread from making the dialog: the
// service thread waits for it only as long as it is told, reports it and builds no core.
TEST_F(InprocServiceTest, AWindowThreadThatNeverGetsReadyLeavesTheServiceDown)
{
    CDcsThread::SetWindowReadyWait(200);
    {
        // Taken before the service is initialised, so the window thread cannot get past it, and
        // held until the service thread has given up after its 200 ms.
        std::unique_lock<std::recursive_mutex> dialogHeld(CZDcsApp::GetMainDlgLock());
        Init();
        Start();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (CBasicError::GetModuleInfo().nProgState.load() != PROGSTATE_STOPPED &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_STOPPED);
        EXPECT_TRUE(HasError(33));
        EXPECT_EQ(GetInprocCoreObject(), nullptr);
    }
    // The lock is free again, yet a window thread that now gets ready must not bring the service
    // up late.
    EXPECT_FALSE(PingActive(std::chrono::milliseconds(300)));
    EXPECT_EQ(Service()->SStopServer(), S_OK);
    EXPECT_EQ(Service()->SExitServer(), S_OK);
    EXPECT_EQ(CDcsThread::GetThisPtr(false), nullptr);
}

// A service thread that does not end (it waits for the main dialog's lock, which the test
// holds) keeps the configuration it uses and the library loaded; once it has ended, the next
// exit frees the configuration.
TEST_F(InprocServiceTest, ExitLeavesTheConfigurationToAServiceThreadThatDoesNotEnd)
{
    SetGeneral("WaitBeforeTerminate", "200");
    // Returns the wait that held before, which is set back at the end, as it is not tied to one
    // service object.
    const DWORD dwExitWait = CDcsServiceItf::SetExitWait(300);
    Init();
    Start();
    ASSERT_TRUE(PingActive(std::chrono::seconds(5)));
    {
        std::unique_lock<std::recursive_mutex> dialogHeld(CZDcsApp::GetMainDlgLock());
        // The lock is still held, so the thread cannot finish: stop gives up after 200 ms and exit
        // after 300 ms, both with S_OK. The thread object, the configuration and the loaded
        // library have to remain, because the thread goes on using them once the lock is free.
        EXPECT_EQ(Service()->SStopServer(), S_OK);
        EXPECT_EQ(Service()->SExitServer(), S_OK);
        EXPECT_NE(CDcsThread::GetThisPtr(false), nullptr);
        EXPECT_NE(CIni::GetThisPtr(false), nullptr);
        EXPECT_EQ(zdcs::CanUnloadNow(), S_FALSE);
        // S_OK does not tell that the exit was incomplete, so the error list has to report it
        // under the name of the function.
        bool bReported = false;
        for (const _ERROR_INFO& e : Errors())
            bReported = bReported || e.strFunction == "CDcsServiceItf::SExitServer";
        EXPECT_TRUE(bReported);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CDcsThread::GetThisPtr(false) != nullptr && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CDcsThread::GetThisPtr(false), nullptr);
    EXPECT_EQ(Service()->SExitServer(), S_OK);
    EXPECT_EQ(CIni::GetThisPtr(false), nullptr);
    CDcsServiceItf::SetExitWait(dwExitWait);
}

TEST_F(InprocServiceTest, TicksCloserThan200msAreSkippedAndUnservedWritesFail)
{
    Init();
    Start();
    ASSERT_TRUE(PingActive(std::chrono::seconds(5)));
    CDcsThread* pThread = CDcsThread::GetThisPtr();
    // The tick and the request run on the service thread, as the messages would.
    bool bSkipped = false, bTaken = false;
    DWORD dwId = 0;
    // Signalled as the last step of the posted call. That call uses locals of the test by
    // reference, so the test has to wait for it before it goes on.
    HANDLE hDone = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(dcs::win::PostThreadCall(pThread->GetThreadId(), [&] {
        SYSTEMTIME st;
        ::GetSystemTime(&st);
        // The mark is the time within the minute in milliseconds. At 12.340 s it becomes 12340 -
        // 150 = 12190, so the last tick seems 150 ms old, less than 200, and OnTimer returns
        // false.
        pThread->SetLastTickMark(st.wSecond * 1000L + st.wMilliseconds - 150);
        bSkipped = !pThread->OnTimer();
        // No time within a minute, 0 to 59999, lies within 200 ms of -100000, so this tick is
        // taken whatever the clock shows.
        pThread->SetLastTickMark(-100000);
        bTaken = pThread->OnTimer();
        ::SetEvent(hDone);
    }));
    ASSERT_EQ(::WaitForSingleObject(hDone, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(bSkipped);
    EXPECT_TRUE(bTaken);

    // No machine is configured, so nobody takes "NOBODY.Item"; the write has to end in
    // REQ_STATE_ERROR with error 34 instead of waiting for ever. That may happen some time after
    // AddRequest, so the state is polled for up to 5 s.
    CServerRequestList* pList = CServerRequestList::GetThisPtr();
    _variant_t value(42L);
    dwId = 0x4711;
    pList->AddRequest(nullptr, dwId, "NOBODY.Item", REQ_MODE_WRITE, &value);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pList->GetRequestState(dwId) != REQ_STATE_ERROR && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pList->GetRequestState(dwId), REQ_STATE_ERROR);
    EXPECT_TRUE(HasError(34));
    ::CloseHandle(hDone);
}

// With DCS_TIMING_FILE the service thread writes a line per event run that it takes (the
// benchmarks read them): "tick|deliver <ms since 1970> <duration ms> <events queued>"; a skipped
// tick writes none.
TEST_F(InprocServiceTest, RunTimingRecordsEachEventRunWhenAFileIsNamed)
{
    const fs::path file = m_dir.Path() / "timing.txt";
    // Locals are destroyed in reverse order: timing, declared after this one, first takes the
    // variable away, then this destructor reopens the timing without it. With the two swapped, the
    // reopening would still find the file name.
    struct tagOffAtEnd {
        ~tagOffAtEnd() { CoreTimingReopen(); } // after the variable is gone again
    } offAtEnd;
    dcs::testkit::ScopedEnv timing("DCS_TIMING_FILE", file.string());
    // The variable takes effect when the timing is reopened, so this has to come after it is set;
    // it is also done before the service thread starts.
    CoreTimingReopen();
    Init();
    Start();
    ASSERT_TRUE(PingActive(std::chrono::seconds(5)));
    CDcsThread* pThread = CDcsThread::GetThisPtr();
    HANDLE hDone = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::size_t nBefore = 0, nAfterSkip = 0;
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(dcs::win::PostThreadCall(pThread->GetThreadId(), [&] {
        // The sizes are taken on the service thread itself, so none of its other event runs can
        // write a line between the two calls of OnTimer.
        nBefore = ReadText(file).size();
        SYSTEMTIME st;
        ::GetSystemTime(&st);
        pThread->SetLastTickMark(st.wSecond * 1000L + st.wMilliseconds - 150);
        pThread->OnTimer();
        nAfterSkip = ReadText(file).size();
        pThread->SetLastTickMark(-100000);
        pThread->OnTimer();
        ::SetEvent(hDone);
    }));
    ASSERT_EQ(::WaitForSingleObject(hDone, 5000), WAIT_OBJECT_0);
    ::CloseHandle(hDone);
    EXPECT_EQ(nAfterSkip, nBefore);
    // Skips what the running service had written before, so the pattern meets the run forced
    // above. A line "tick 1700000000000 0.125 1" gives the start in m[1], the duration in m[2] and
    // the number of events in m[3].
    const std::string text = ReadText(file).substr(nBefore);
    const std::regex line(R"(^tick (\d+) (\d+\.\d{3}) (\d+)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    const long long nMs = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(std::stoll(m[1].str()), nMs);
    EXPECT_GE(std::stoul(m[3].str()), 1u); // at least the timer event itself
}

TEST_F(InprocServiceTest, ConnectObjectOutsideTheRunningStateFailsWithoutATrace)
{
    // The class object is handed out in each of these states; only CreateInstance refuses. A
    // client thus learns from the error code that the service is not running, and the trace stays
    // empty.
    for (LONG state : {PROGSTATE_NOT_INIT, PROGSTATE_INIT, PROGSTATE_SHUTDOWN, PROGSTATE_STOPPED}) {
        CBasicError::GetModuleInfo().nProgState = state;
        IClassFactory* pFactory = nullptr;
        ASSERT_EQ(zdcs::GetClassObject(CLSID_DcsNetConnectItf, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)),
                  S_OK);
        IUnknown* pUnk = nullptr;
        EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk)),
                  SEC_E_SHUTDOWN_IN_PROGRESS);
        pFactory->Release();
    }
    EXPECT_TRUE(CapturedTraces().empty());
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(zdcs::GetClassObject(CLSID_DcsNetConnectItf, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)),
              S_OK);
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    // No free-threaded marshaler in this build.
    IUnknown* pMarshal = nullptr;
    EXPECT_EQ(pUnk->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&pMarshal)), E_NOINTERFACE);
    // Drops the last reference, which runs FinalRelease; its trace is checked only after that.
    pUnk->Release();
    pFactory->Release();
    EXPECT_TRUE(Traced("CDcsNetConnectItf::FinalConstruct"));
    EXPECT_TRUE(Traced("CDcsNetConnectItf::FinalRelease"));
}

// ---------------------------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------------------------

TEST(ZDcsModuleTest, DerivedNamesReplaceTheExtensionWhateverItsLength)
{
    // Longer than the 260 characters of MAX_PATH, so a fixed buffer of that size would cut the
    // name.
    const std::string longDir = "/" + std::string(600, 'd') + "/";
    const struct {
        std::string path, ini, log;
    } cases[] = {
        {"/opt/dcs/ZDcs.so", "/opt/dcs/ZDcs.ini", "/opt/dcs/ZDcs.log"},
        {"C:\\ZarvoDcs\\ZDcs.dll", "C:\\ZarvoDcs\\ZDcs.ini", "C:\\ZarvoDcs\\ZDcs.log"},
        {"/opt/dcs.d/ZDcs", "/opt/dcs.d/ZDcs.ini", "/opt/dcs.d/ZDcs.log"},
        {longDir + "ZDcs.so", longDir + "ZDcs.ini", longDir + "ZDcs.log"},
    };
    // Only a dot in the file name counts as the start of an extension. In "/opt/dcs.d/ZDcs" the
    // dot belongs to the folder, so ".ini" is appended and the folder's name stays whole.
    for (const auto& c : cases) {
        EXPECT_EQ(zdcs::ReplaceExtension(c.path, "ini"), c.ini);
        EXPECT_EQ(zdcs::ReplaceExtension(c.path, "log"), c.log);
    }
}

class ZDcsRegistrationTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    // Unregisters also after a test that failed midway, so no keys are left for the next one;
    // after a full run the keys are already gone and this is a repeat.
    void TearDown() override
    {
        CoUninitialize();
        zdcs::UnregisterServer();
        zdcs::SetModulePathForTest("");
    }
    static std::string Value(const std::string& key, const std::string& name = "")
    {
        std::string v;
        return RegReadString(HKEY_CLASSES_ROOT, key, name, v) ? v : "<none>";
    }
};

TEST_F(ZDcsRegistrationTest, WritesTheThreeClassesAndRemovesThemAgain)
{
    zdcs::SetModulePathForTest("/opt/dcs/ZDcs.so");
    ASSERT_EQ(zdcs::RegisterServer(), S_OK);
    const std::string svc = "CLSID\\{B8F2F050-8A7A-11D2-857E-00A0C9E77613}";
    const std::string visi = "CLSID\\{E85D8781-A5AB-11D2-9191-444553540000}";
    const std::string net = "CLSID\\{71539A44-8B44-11D2-857F-00A0C9E77613}";
    EXPECT_EQ(Value(svc + "\\InprocServer32"), "/opt/dcs/ZDcs.so");
    EXPECT_EQ(Value(svc + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(Value(svc, "AppID"), "{B8F2F043-8A7A-11D2-857E-00A0C9E77613}");
    EXPECT_EQ(Value(svc + "\\TypeLib"), "{B8F2F042-8A7A-11D2-857E-00A0C9E77613}");
    EXPECT_EQ(Value("ZDcs.Service\\CurVer"), "ZDcs.Service.1");
    EXPECT_EQ(Value("ZDcs.Service.1\\CLSID"), "{B8F2F050-8A7A-11D2-857E-00A0C9E77613}");
    EXPECT_EQ(Value(visi), "Zarvo DCS (internal) - VisiItf Class");
    EXPECT_EQ(Value(visi + "\\TypeLib"), "<none>");
    EXPECT_EQ(Value("ZDcs.VisiItf\\CurVer"), "<none>");
    EXPECT_EQ(Value(net + "\\LocalServer32"), "/opt/dcs/ZDcs.so");
    EXPECT_EQ(Value(net + "\\LocalServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(Value("ZDcs.NetConnect\\CurVer"), "ZDcs.NetConnect.1");
    EXPECT_EQ(Value("AppID\\{B8F2F043-8A7A-11D2-857E-00A0C9E77613}", "RunAs"), "Interactive User");

    // The library is never started as a program: activation fails cleanly.
    IUnknown* pUnk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_DcsNetConnectItf, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&pUnk)),
              CO_E_SERVER_EXEC_FAILURE);

    ASSERT_EQ(zdcs::UnregisterServer(), S_OK);
    for (const std::string& key : {svc, visi, net, std::string("ZDcs.Service"), std::string("ZDcs.NetConnect.1"),
                                   std::string("AppID\\{B8F2F043-8A7A-11D2-857E-00A0C9E77613}")})
        EXPECT_EQ(Value(key), "<none>") << key;
}

// ---------------------------------------------------------------------------------------------
// Main dialog
// ---------------------------------------------------------------------------------------------

class CRecordingUi : public CMainDlgUi
{
  public:
    int MessageBox(const std::string& strText, const std::string&, UINT, CListDlg*) override
    {
        boxes.push_back(strText);
        return MAINDLG_IDOK;
    }
    void ShowList(const tagMainListDlg& spec, CUsesListDlg*) override { lists.push_back(spec); }
    void ClearList(CListDlg*) override {}
    void ShowInfo() override {}
    std::vector<std::string> boxes;
    std::vector<tagMainListDlg> lists;
};

// The model alone, without view or thread of its own: its sources are fixed answers, and the tests
// call OnPaint and the handlers directly and read the lines back with GetItemText.
class MainDlgModelTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        ASSERT_EQ(m_text.InitFromModulePath((example / "ZDcs.so").string(), 1033), S_OK);
        CBasicError().InitTexts();
        CMainDlg::tagSources s;
        s.getShift = [](tagShiftSnapshot&) { return false; };
        s.getClients = [] {
            // One name with three parts and one with two, as the client list shows them
            // differently; the number beside each appears there in hexadecimal, 0x20000 for the
            // second.
            return std::vector<std::pair<std::string, DWORD>>{{"PC1|Probe|TCP", 0x10000}, {"PC2|TCP", 0x20000}};
        };
        s.getClientCount = [] { return 2; };
        s.getTcpState = [] { return 1; };
        dlg = std::make_unique<CMainDlg>(s);
        auto spUi = std::make_unique<CRecordingUi>();
        ui = spUi.get();
        dlg->SetUi(std::move(spUi));
        dlg->SetDialogTexts();
    }
    CStdText m_text;
    std::unique_ptr<CMainDlg> dlg;
    CRecordingUi* ui = nullptr;
};

TEST_F(MainDlgModelTest, StatusLinesCloseRuleAndLists)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    dlg->OnPaint();
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_RUN_MODE), "Run Mode          : " + CBasicError::GetBaseText(14));
    EXPECT_EQ(CBasicError::GetBaseText(14), "Running");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_ACTIVE), "Shift state : No shift");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_BEGIN), "Shift begin : ");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_CLIENTS), "Connected Clients    : 2");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_TCP_ITF), "TCP interface loaded : Yes");

    // A label without a colon keeps its text.
    dlg->SetItemValue(CMainDlg::IDC_F_PRG_STATUS, "x");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_F_PRG_STATUS), "Program Status");

    // Close: refused in state 2, allowed in state 3.
    EXPECT_FALSE(dlg->OnCloseQuery());
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0], "The data collection service cannot be closed now.");
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    EXPECT_TRUE(dlg->OnCloseQuery());

    // Error numbers, and client names split at "|".
    EXPECT_EQ(CMainDlg::FormatErrorNumber(-2147467259L), "0x80004005");
    // A negative number is shown as eight hexadecimal digits, -2147467259 being 0x80004005 in 32
    // bits; 35 stays decimal and is right-aligned to the same ten characters, so the columns keep
    // in line.
    EXPECT_EQ(CMainDlg::FormatErrorNumber(35), "        35");
    const tagMainListDlg clients = dlg->MakeClientList();
    ASSERT_EQ(clients.lines.size(), 2u);
    // "PC1|Probe|TCP" puts its first and last part together as "PC1, TCP" and shows the middle
    // part by itself. "PC2|TCP" has no middle part: the first stands alone, without a comma, and
    // the second is shown apart from it.
    EXPECT_NE(clients.lines[0].first.find("PC1, TCP "), std::string::npos) << clients.lines[0].first;
    EXPECT_NE(clients.lines[0].first.find("Probe"), std::string::npos);
    EXPECT_NE(clients.lines[1].first.find("PC2 "), std::string::npos) << clients.lines[1].first;
    EXPECT_EQ(clients.lines[1].first.find("PC2,"), std::string::npos);
    EXPECT_NE(clients.lines[1].first.find("TCP"), std::string::npos);
    EXPECT_NE(clients.lines[1].first.find("0x20000"), std::string::npos);

    // Clearing the error history: the main dialog then shows 0 errors.
    CAppError(35, "x", "test").AddToList();
    dlg->OnCommand(CMainDlg::ID_ERROR_LIST);
    ASSERT_EQ(ui->lists.size(), 1u);
    ASSERT_EQ(ui->lists[0].lines.size(), 1u);
    EXPECT_NE(ui->lists[0].lines[0].first.find("        35"), std::string::npos);
    // Button 0 of the error list clears the history. It also has to mark the dialog for a repaint,
    // which the true from PumpRepaint shows, so that the line counts 0 errors.
    dlg->OnListDlgButton(0, CMainDlg::LIST_ERRORS, reinterpret_cast<CListDlg*>(this));
    EXPECT_TRUE(dlg->PumpRepaint());
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_ERRORS), "Errors in List    : 0");
}

// With the shift control's copy: its passive state, letter and number, begin and end.
TEST_F(MainDlgModelTest, ShiftLinesShowTheShiftControlsCopy)
{
    CMainDlg::tagSources s;
    s.getShift = [](tagShiftSnapshot& shift) {
        shift.bHasInfo = true;
        shift.bActive = false;
        shift.tBegin = COleDateTime(2026, 3, 2, 6, 0, 0);
        shift.tEnd = COleDateTime(2026, 3, 2, 14, 0, 0);
        // Both values count from 0: letter index 1 is B and shift number 2 is shown as 3, hence
        // "B3" below.
        shift.nLetterIdx = 1;
        shift.nShiftNo = 2;
        return true;
    };
    CMainDlg shiftDlg(s);
    shiftDlg.SetUi(std::make_unique<CRecordingUi>());
    shiftDlg.SetDialogTexts();
    shiftDlg.OnPaint();
    EXPECT_EQ(shiftDlg.GetItemText(CMainDlg::IDC_L_SHIFT_ACTIVE), "Shift state : Passive");
    EXPECT_EQ(shiftDlg.GetItemText(CMainDlg::IDC_L_SHIFT_CHAR), "Shift char  : B3");
    EXPECT_TRUE(shiftDlg.GetItemText(CMainDlg::IDC_L_SHIFT_BEGIN).ends_with(" 06:00:00"))
        << shiftDlg.GetItemText(CMainDlg::IDC_L_SHIFT_BEGIN);
    EXPECT_TRUE(shiftDlg.GetItemText(CMainDlg::IDC_L_SHIFT_END).ends_with("14:00:00"));
}

// The error history's second button writes the error list into the library's own log beside
// it and names that file; the other list dialogs have no such button.
TEST_F(MainDlgModelTest, TheLogButtonWritesTheErrorListIntoTheLibrarysLog)
{
    dcs::testkit::TempDir dir;
    zdcs::SetModulePathForTest((dir.Path() / "ZDcs.so").string());
    zdcs::InitModuleFileNames();
    CMainDlg core(CMainDlg::CoreSources());
    auto spUi = std::make_unique<CRecordingUi>();
    CRecordingUi* pUi = spUi.get();
    core.SetUi(std::move(spUi));
    CAppError(35, "the lost cell", "test").AddToList();

    core.OnListDlgButton(1, CMainDlg::LIST_REQUESTS, nullptr);
    EXPECT_TRUE(pUi->boxes.empty());
    core.OnListDlgButton(1, CMainDlg::LIST_ERRORS, nullptr);
    const fs::path log = dir.Path() / "ZDcs.log";
    ASSERT_EQ(pUi->boxes.size(), 1u);
    EXPECT_EQ(pUi->boxes[0], "The error list was written to the file " + log.string() + ".");
    // The library's log has no description field in its lines.
    EXPECT_NE(ReadText(log).find("the lost cell"), std::string::npos) << ReadText(log);
    EXPECT_EQ(ReadText(log).find("; ZDcs; "), std::string::npos) << ReadText(log);

    // The module path and the file names outlive the test, while its folder is removed at the end.
    zdcs::SetModulePathForTest("");
    SetIniFileName("");
}

} // namespace
