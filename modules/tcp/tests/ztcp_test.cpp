// The TCP module: its module object with its main thread in this process, and the library ZTcp
// loaded, registered and created as the data server does.
#include "foundation/StdText.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "modules/tcp/LinkObj.h"
#include "modules/tcp/MainThread.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

// Takes the module object through start, stop and terminate in this process and checks its states,
// settings and reported errors. Start creates the main thread through a hook, and CMainThread gets
// its server from a factory that supplies a fake, so ports and calls are merely noted in g_server.
// What the thread does comes back through the module state and the program state, errors through
// the sink. Program state and g_server belong to the whole process, so SetUp resets them before
// creating a module. Two tests replace the main thread through the hook, and the last one checks
// CLinkObj without the module.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

namespace fs = std::filesystem;
using modtest::ErrorSink;
using modtest::StartArray;
using modtest::WaitUntil;

// The TCP server as the main thread sees it: records its start and stop.
struct ServerLog {
    // Atomic because the main thread writes them while the test polls them.
    std::atomic<int> started{0}, stopped{0};
    std::atomic<int> port{0};
    std::atomic<bool> failStart{false};
};
// A global, since the factory takes no arguments and hands the server to its caller: the test has
// no pointer to it.
ServerLog g_server;

class FakeTcpServer : public ITcpServer
{
  public:
    void Start(WORD wPort) override
    {
        g_server.port = wPort;
        // The port is noted before the failure and started is counted after it, so a failed start
        // leaves a port but no count. The number 14 is what the test finds at the sink.
        if (g_server.failStart) throw CAppError(14, "bind", "CTcpObj::Start");
        ++g_server.started;
    }
    void Stop() override { ++g_server.stopped; }
};

std::unique_ptr<ITcpServer> CreateFakeServer()
{
    return std::make_unique<FakeTcpServer>();
}

std::unique_ptr<IModuleMainThread> CreateMainThread()
{
    return std::make_unique<CMainThread>();
}

// The module object of this process (the framework built in), with the host's error sink.
class ZTcpModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Texts for language 1033 alone are put beside the module's path, so a start with another
        // language finds no file.
        fs::copy_file(DCS_SOURCE_DIR "/examples/installation/c/ZarvoDcs/ZTcp_1033.txt", dir_ / "ZTcp_1033.txt");
        SetModuleBuild(tagModuleBuild::Tcp, (dir_ / "ZTcp.so").string());
        // Hooks and factory have to be in place before Start, which creates the main thread and
        // through it the server.
        SetModuleHooks({CreateMainThread, nullptr});
        SetTcpServerFactory(CreateFakeServer);
        g_server.started = g_server.stopped = g_server.port = 0;
        g_server.failStart = false;
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
        // A failed assertion inside the helper would leave just the helper; this wrapper ends
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(modtest::CreateAdvisedModule(&itf_, &sink_));
    }
    void TearDown() override
    {
        // The module goes first, because its main thread takes its server from the factory that is
        // removed next.
        modtest::ReleaseModule(itf_, sink_);
        SetTcpServerFactory(nullptr);
    }
    std::string Ini(const std::string& section) { return modtest::WriteModuleIni(dir_.Path(), "[ZTCP]", section); }
    tagItfSTATE Start(const VARIANT& v) { return modtest::StartModule(itf_, v); }

    dcs::testkit::TempDir dir_;
    dcs::testkit::ComScope com_;
    CZarvoExtItf* itf_ = nullptr;
    ErrorSink* sink_ = nullptr;
};

TEST_F(ZTcpModuleTest, StartWithoutAnArrayReportsItsStructureThenTheIniAndStillStarts)
{
    // Start returns while the module is still initialising; ITF_RUN is set later by the main
    // thread and has to be waited for.
    EXPECT_EQ(Start(_variant_t()), ITF_INIT);
    ASSERT_TRUE(sink_->WaitFor(2));
    const std::vector<_ERROR_INFO> errors = sink_->Errors();
    EXPECT_EQ(errors[0].lErrorNo, 11);
    EXPECT_EQ(errors[0].strErrorMsg, "Start parameter array has wrong structure.");
    EXPECT_EQ(errors[0].strFunction, "CZarvoExtItf::Start");
    EXPECT_EQ(errors[1].lErrorNo, 4);
    EXPECT_EQ(ModuleSettings().lcid, 1033u);
    EXPECT_EQ(ModuleSettings().wTcpPort, 2000);
    // The main thread starts all the same, on the default port.
    EXPECT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    EXPECT_EQ(g_server.port.load(), 2000);
}

TEST_F(ZTcpModuleTest, AnArrayOfTwoElementsEndsTheStartWithACommonError)
{
    // Unlike a missing array, which is replaced by defaults, an array that is too short ends the
    // start with a single error.
    EXPECT_EQ(Start(StartArray({_variant_t(short(1033)), _variant_t(short(0))})), ITF_INIT);
    ASSERT_TRUE(sink_->WaitFor(1));
    const _ERROR_INFO e = sink_->Errors()[0];
    EXPECT_EQ(e.nErrorType, ERRTYPE_COM);
    EXPECT_EQ(e.strFunction, "CZarvoExtItf::Start");
    // A main thread started by mistake would need a moment to show itself in the state or in
    // g_server.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Preset to a value that differs from the expected one, so a GetState that wrote nothing would
    // be noticed.
    tagItfSTATE state = ITF_NOT_LOADED;
    EXPECT_EQ(itf_->GetState(&state), S_OK);
    EXPECT_EQ(state, ITF_INIT) << "no main thread";
    EXPECT_EQ(g_server.started.load(), 0);
    EXPECT_EQ(sink_->Errors().size(), 1u);
}

TEST_F(ZTcpModuleTest, ALanguageWithoutATextFileIsReportedAndTheStartGoesOn)
{
    // The port differs from the default 2000, which shows that the INI file is still read after
    // the language error.
    EXPECT_EQ(Start(StartArray(1031, 0, Ini("TCP_Port=2100\n"))), ITF_INIT);
    ASSERT_TRUE(sink_->WaitFor(1));
    const _ERROR_INFO e = sink_->Errors()[0];
    EXPECT_EQ(e.lErrorNo, 5);
    EXPECT_EQ(e.strErrorMsg, "Text file is missing (ZTcp_xxxx.txt)");
    EXPECT_NE(e.strExtMsg.find("ZTcp_1031.txt"), std::string::npos) << e.strExtMsg;
    EXPECT_TRUE(WaitUntil([&] { return g_server.started.load() == 1; }));
    EXPECT_EQ(g_server.port.load(), 2100);
    EXPECT_EQ(sink_->Errors().size(), 1u);
}

TEST_F(ZTcpModuleTest, SettingsAndTraceFlagsReachTheModuleAndTheServer)
{
    // 15999 is the highest port allowed. EndChar=255 is not taken over: the setting reads 234,
    // which is hex EA, while ErrorChar=65 is accepted.
    const std::string ini = Ini("TCP_Port=15999\nErrorChar=65\nEndChar=255\n");
    EXPECT_EQ(Start(StartArray(1033, -3, ini)), ITF_INIT);
    EXPECT_TRUE(WaitUntil([&] { return g_server.started.load() == 1; }));
    EXPECT_EQ(g_server.port.load(), 15999);
    EXPECT_EQ(ModuleSettings().nErrorChar, 65);
    EXPECT_EQ(ModuleSettings().nEndChar, 234);
    EXPECT_EQ(static_cast<LONG>(CBasicError::GetModuleInfo().dwTraceFlags.load()), -3);
    // The program state may turn to running just after the server has started, so it is waited for
    // separately.
    EXPECT_TRUE(WaitUntil([&] { return CBasicError::GetModuleInfo().nProgState.load() == PROGSTATE_RUNNING; }));
    EXPECT_TRUE(sink_->Errors().empty());
    tagItfSTATE state = ITF_NOT_LOADED;
    itf_->GetState(&state);
    EXPECT_EQ(state, ITF_RUN);
}

TEST_F(ZTcpModuleTest, ATcpPortThatIsNotAPortIsListedAndTheDefaultPortServes)
{
    EXPECT_EQ(Start(StartArray(1033, 0, Ini("TCP_Port=two thousand\n"))), ITF_INIT);
    ASSERT_TRUE(sink_->WaitFor(1));
    const _ERROR_INFO e = sink_->Errors()[0];
    EXPECT_EQ(e.lErrorNo, 4);
    EXPECT_EQ(e.strFunction, "CZarvoExtItf::Start");
    // The report quotes the entry as written and names the port used instead, so the start needs
    // no second error.
    EXPECT_EQ(e.strExtMsg,
              "[ZTCP] TCP_Port=two thousand is not a port from 1 to 15999; the server listens on port 2000.");
    EXPECT_TRUE(WaitUntil([&] { return g_server.started.load() == 1; }));
    EXPECT_EQ(g_server.port.load(), 2000);
    EXPECT_EQ(sink_->Errors().size(), 1u);
}

TEST_F(ZTcpModuleTest, StopReturnsAsSoonAsTheThreadHasStoppedTheServer)
{
    Start(StartArray(1033, 0, Ini("")));
    // Stopping earlier could meet a thread that has not started its server yet, and the count of
    // stops below would not be certain.
    ASSERT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(itf_->Stop(0), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Read without waiting: Stop may return only after the thread has stopped the server.
    EXPECT_EQ(g_server.stopped.load(), 1) << "stopped before Stop returned";
    EXPECT_EQ(ModuleState().load(), ITF_SHUT_DOWN);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_SHUTDOWN);
    EXPECT_EQ(itf_->Terminate(), S_OK);
    EXPECT_EQ(ModuleState().load(), ITF_FINISHED);
}

TEST_F(ZTcpModuleTest, AServerThatDoesNotStartSetsTheErrorStateAndSkipsTheLoop)
{
    g_server.failStart = true;
    Start(StartArray(1033, 0, Ini("")));
    ASSERT_TRUE(sink_->WaitFor(1));
    EXPECT_EQ(sink_->Errors()[0].lErrorNo, 14);
    // Nobody calls Stop here, so the program state can reach shutdown only if the thread ends by
    // itself. The module state keeps ITF_ERROR and is not overwritten by that end.
    EXPECT_TRUE(WaitUntil([&] { return CBasicError::GetModuleInfo().nProgState.load() == PROGSTATE_SHUTDOWN; }))
        << "the thread ended without its loop";
    EXPECT_EQ(ModuleState().load(), ITF_ERROR);
}

TEST_F(ZTcpModuleTest, ErrorsAreDroppedAfterAnOrdinaryStopButNotAfterASystemShutdown)
{
    Start(StartArray(1033, 0, Ini("")));
    ASSERT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    // The argument 1 announces a system shutdown, and errors reported afterwards still reach the
    // sink. After Stop(0) they are dropped, so of the two reports below one arrives.
    itf_->Stop(1);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_SYSTEM_SHUTDOWN) << "kept by the thread";
    ReportModuleError(CAppError(18, "x", "test"));
    ASSERT_TRUE(sink_->WaitFor(1));
    itf_->Stop(0);
    ReportModuleError(CAppError(18, "y", "test"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink_->Numbers(), std::vector<LONG>{18});
}

TEST_F(ZTcpModuleTest, NullPointersAndTerminateWithoutStart)
{
    EXPECT_EQ(itf_->GetState(nullptr), E_INVALIDARG);
    EXPECT_EQ(itf_->Start(_variant_t(), nullptr), E_POINTER);
    // A marker that is not dereferenced: if GetVersionInfo wrote one result before checking the
    // other pointer, the value would change.
    BSTR name = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(itf_->GetVersionInfo(&name, nullptr), E_POINTER);
    EXPECT_EQ(name, reinterpret_cast<BSTR>(0x1)) << "nothing written";
    EXPECT_EQ(itf_->GetVersionInfo(nullptr, &name), E_POINTER);
    // Without a start there is no thread to wait for, so Terminate goes straight to the finished
    // state and reports nothing.
    EXPECT_EQ(itf_->Terminate(), S_OK);
    tagItfSTATE state = ITF_NOT_LOADED;
    itf_->GetState(&state);
    EXPECT_EQ(state, ITF_FINISHED);
    EXPECT_TRUE(sink_->Errors().empty());
}

// The program state the module's threads find when the start creates them.
std::atomic<LONG> g_stateAtThreadStart{-1};

TEST_F(ZTcpModuleTest, TheFirstStartLeavesItsThreadsTheStateOfAStart)
{
    // The first start fills the module record; the threads it starts (the accept thread among
    // them, which serves only while the module starts or runs) must still find "initialisation".
    CBasicError::GetModuleInfo().strModuleName.clear();
    // No program state used here has this value, so it would show that the hook was not called.
    g_stateAtThreadStart = -1;
    // Start calls the hook at the point where the thread is created, so the state read here is
    // what a new thread would find. Returning null starts no thread, and the state is still
    // initialisation when Start is back.
    SetModuleHooks({[]() -> std::unique_ptr<IModuleMainThread> {
                        g_stateAtThreadStart = CBasicError::GetModuleInfo().nProgState.load();
                        return nullptr;
                    },
                    nullptr});
    EXPECT_EQ(Start(StartArray(1033, 0, Ini(""))), ITF_INIT);
    EXPECT_FALSE(CBasicError::GetModuleInfo().strModuleName.empty()) << "the record was filled";
    EXPECT_EQ(g_stateAtThreadStart.load(), PROGSTATE_INIT);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_INIT);
}

// A main thread that never ends: Stop and Terminate report it and leave it, never kill it.
struct StuckThread : IModuleMainThread {
    // Counts destructions, since the test gives the object away and cannot look at it later.
    static inline std::atomic<int> destroyed{0};
    ~StuckThread() override { ++destroyed; }
    void Start() override {}
    bool RequestStop() override { return false; }
    // Answers at once that the thread has not ended, so the test does not sit out the real waiting
    // time.
    bool WaitForEnd(DWORD) override { return false; }
};

TEST_F(ZTcpModuleTest, AThreadThatDoesNotEndIsReportedAndLeft)
{
    SetModuleHooks({[]() -> std::unique_ptr<IModuleMainThread> { return std::make_unique<StuckThread>(); }, nullptr});
    Start(StartArray(1033, 0, Ini("")));
    EXPECT_EQ(itf_->Stop(1), S_OK);
    EXPECT_EQ(itf_->Terminate(), S_OK);
    // One report from Stop and one from Terminate, both with number 0.
    EXPECT_EQ(sink_->Numbers(), (std::vector<LONG>{0, 0}));
    for (const _ERROR_INFO& e : sink_->Errors())
        EXPECT_EQ(e.strExtMsg, "The main thread did not end.");
    // A thread that is still running would go on using its object, so the object is kept rather
    // than destroyed.
    EXPECT_EQ(StuckThread::destroyed.load(), 0) << "what the thread uses stays";
    tagItfSTATE state = ITF_NOT_LOADED;
    itf_->GetState(&state);
    EXPECT_EQ(state, ITF_FINISHED);
}

TEST(ZTcpLink, NewDataIsPushedByTheOwningClient)
{
    dcs::testkit::ComScope com;
    modtest::FakeDataServer data;
    modtest::FakeDataServerScope scope(data);
    ASSERT_EQ(scope.Result(), S_OK);
    // Takes the owner's part and records which link called. It is declared outside the block of
    // the links, so it outlives them.
    struct Client : ILinkClient {
        void PushLinkData(CLinkObj& link) override { pushed.push_back(&link); }
        std::vector<CLinkObj*> pushed;
    } client;
    {
        CLinkObj link(&client);
        // A link without an owner has nobody to push through; new data for it has to pass without
        // a call and without a crash.
        CLinkObj orphan(nullptr);
        // The cast holds because the scope above registers the fake data server, whose objects the
        // links then create.
        static_cast<modtest::FakeVBCom*>(link.GetVBObj())->FireNewData();
        static_cast<modtest::FakeVBCom*>(orphan.GetVBObj())->FireNewData();
        ASSERT_EQ(client.pushed.size(), 1u);
        EXPECT_EQ(client.pushed[0], &link);
    }
    // Both links are gone here and have to have released their objects; a count above 0 would mean
    // a leaked reference.
    EXPECT_EQ(data.alive.load(), 0);
}

} // namespace
