// The DDE module: its module object and main thread in this process, and the server list that
// its timer reads from a data server stand-in.
#include "modules/dde/MainThread.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "platform/testkit/ComTestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;
using modtest::ErrorSink;
using modtest::FakeDataServer;
using modtest::StartArray;
using modtest::Table;
using modtest::WaitUntil;

// SetUp hands this to SetModuleHooks, so the module object under test runs the real CMainThread.
std::unique_ptr<IModuleMainThread> CreateMainThread()
{
    return std::make_unique<CMainThread>();
}

// Order and duplicates are kept, so comparing the result with a literal list also checks the
// sequence and that no server was entered twice.
std::vector<std::string> Names(const std::vector<tagDdeServerInfo>& list)
{
    std::vector<std::string> names;
    for (const tagDdeServerInfo& s : list)
        names.push_back(s.strName);
    return names;
}

// A module object of this process with the host's error sink, a DDE runtime of its own and the
// data server stand-in.
class ZDdeModuleTest : public ::testing::Test
{
  protected:
    // Members are built in the order of their declaration: runtime_ must exist before env_ takes
    // its path, and data_ before scope_ refers to it. Moving the declarations would break this
    // even with the same initialiser list.
    ZDdeModuleTest() : runtime_("zdde_mod_rt"), env_("DCS_COM_RUNTIME_DIR", runtime_.Str()), scope_(data_) {}
    void SetUp() override
    {
        ASSERT_EQ(scope_.Result(), S_OK);
        // The message texts go into the same directory as the module path set next. The test of
        // the error texts needs this file.
        fs::copy_file(DCS_SOURCE_DIR "/examples/installation/c/ZarvoDcs/ZDde_1033.txt", dir_ / "ZDde_1033.txt");
        SetModuleBuild(tagModuleBuild::Dde, (dir_ / "ZDde.so").string());
        SetModuleHooks({CreateMainThread, nullptr});
        // Settings and program state belong to the process and not to the module object, so they
        // are put back to their start values before the module is created. Otherwise a test would
        // begin with what the one before it left.
        ModuleSettings() = DefaultModuleSettings();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
        ASSERT_NO_FATAL_FAILURE(modtest::CreateAdvisedModule(&itf_, &sink_));
    }
    void TearDown() override { modtest::ReleaseModule(itf_, sink_); }
    std::string Ini(const std::string& section) { return modtest::WriteModuleIni(dir_.Path(), "[ZDDE]", section); }
    tagItfSTATE Start(const VARIANT& v) { return modtest::StartModule(itf_, v); }

    dcs::testkit::TempDir runtime_;
    dcs::testkit::ScopedEnv env_;
    dcs::testkit::ComScope com_;
    FakeDataServer data_;
    modtest::FakeDataServerScope scope_;
    dcs::testkit::TempDir dir_;
    CZarvoExtItf* itf_ = nullptr;
    ErrorSink* sink_ = nullptr;
};

TEST_F(ZDdeModuleTest, StartWithoutAnArrayReportsItsStructureThenTheIniAndStillRuns)
{
    // An empty variant is not an array, which gives error 17 first. Without the array there is no
    // INI path either, which gives error 4. Neither stops the start: the state goes on from
    // ITF_INIT to ITF_RUN.
    EXPECT_EQ(Start(_variant_t()), ITF_INIT);
    ASSERT_TRUE(sink_->WaitFor(2));
    const std::vector<_ERROR_INFO> errors = sink_->Errors();
    EXPECT_EQ(errors[0].lErrorNo, 17);
    EXPECT_EQ(errors[0].strErrorMsg, "Start parameter array has wrong structure.");
    EXPECT_EQ(errors[0].strFunction, "CZarvoExtItf::Start");
    EXPECT_EQ(errors[1].lErrorNo, 4);
    EXPECT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    // With no INI file read, the time-out has its default of 5000.
    EXPECT_EQ(CMainThread::GetThis()->Settings().lTimeOut, 5000);
}

TEST_F(ZDdeModuleTest, TraceFlagsBelowOneBecomeZeroAndSettingsReachTheDdeServer)
{
    // The trace flags -3 are below 1 and become 0. Of the two-character delimiter "ab" only the
    // first character is used, and ErrorChar is read as a number, so 64 stays 64.
    EXPECT_EQ(Start(StartArray(1033, -3, Ini("TimeOut=101\nDelimiter=ab\nErrorChar=64\n"))), ITF_INIT);
    EXPECT_EQ(CBasicError::GetModuleInfo().dwTraceFlags.load(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    // This is a reference into the main thread object, so it may be used only while the module
    // runs. After Terminate, GetThis gives null.
    const tagDdeSettings& s = CMainThread::GetThis()->Settings();
    EXPECT_EQ(s.lTimeOut, 101);
    EXPECT_EQ(s.cDelimiter, 'a');
    EXPECT_EQ(s.nErrorChar, 64);
    EXPECT_TRUE(sink_->Errors().empty());
}

// The module's own errors, up to the last (19, a poke too long), take their texts from
// ZDde_1033.txt once it runs.
TEST_F(ZDdeModuleTest, ItsErrorsUpToTheLastTakeTheirTexts)
{
    // The error numbering as the library sets it up when it is loaded.
    const _APP_ERROR_CONFIG saved = CAppError::GetConfig();
    _APP_ERROR_CONFIG config = saved;
    config.lMaxErrorNo = ModuleDefs().lMaxErrorNo;
    CAppError::SetConfig(config);
    Start(StartArray(1033, 0, Ini("")));
    ASSERT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    EXPECT_EQ(CAppError(17, "", "t").GetErrorInfo().strErrorMsg, "Start parameter array has wrong structure.");
    EXPECT_EQ(CAppError(19, "", "t").GetErrorInfo().strErrorMsg, "The poked text is longer than 64511 bytes.");
    // The configuration is static and shared with the tests that follow, so the copy taken at the
    // start is put back.
    CAppError::SetConfig(saved);
}

TEST_F(ZDdeModuleTest, StopEndsTheLoopSoTerminateNeedNotWaitItsSecond)
{
    Start(StartArray(1033, 7, Ini("")));
    EXPECT_EQ(CBasicError::GetModuleInfo().dwTraceFlags.load(), 7u);
    ASSERT_TRUE(WaitUntil([&] { return ModuleState().load() == ITF_RUN; }));
    // The clock covers Stop and Terminate together. A total below 1000 ms shows that Terminate saw
    // the thread end and did not use up its wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(itf_->Stop(0), S_OK);
    EXPECT_EQ(itf_->Terminate(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(CMainThread::GetThis(), nullptr) << "the thread ended and its object is gone";
    tagItfSTATE state = ITF_NOT_LOADED;
    itf_->GetState(&state);
    EXPECT_EQ(state, ITF_FINISHED);
}

// --- the server list -----------------------------------------------------------------------------

class ServerListTest : public ZDdeModuleTest
{
  protected:
    void SetUp() override
    {
        ZDdeModuleTest::SetUp();
        main_ = std::make_unique<CMainThread>();
    }
    void TearDown() override
    {
        main_.reset();
        ZDdeModuleTest::TearDown();
    }
    std::vector<tagDdeServerInfo> List()
    {
        // A fresh vector for each call, so a result holds only what the main thread object has at
        // that moment.
        std::vector<tagDdeServerInfo> list;
        main_->GetCopyOfServerInfo(list);
        return list;
    }
    std::unique_ptr<CMainThread> main_;
};

TEST_F(ServerListTest, CallsWithinHalfASecondOfTheLastHandledOneAreIgnored)
{
    data_.Set("SYSTEM!SERVERS", Table({{_variant_t("pc12")}}));
    data_.Set("SYSTEM!PC12", Table({{_variant_t("PC12"), _variant_t(false)}}));
    // The first handled call only reads the server list and moves the stage from 0 to 1. The
    // servers themselves are asked from the next handled call on.
    main_->OnServerListTimer(3000);
    EXPECT_EQ(data_.Calls("SYSTEM!SERVERS"), 1);
    EXPECT_EQ(main_->GetStage(), 1);
    const int created = data_.created;
    main_->OnServerListTimer(3300);
    // 3300 and 3500 lie 300 and 500 after the handled call at 3000. Both are ignored, so a
    // distance of exactly 500 still counts as too early.
    main_->OnServerListTimer(3500);
    EXPECT_EQ(data_.created.load(), created) << "no data-server object for an ignored call";
    main_->OnServerListTimer(6000);
    EXPECT_EQ(data_.Calls("SYSTEM!PC12"), 1);
    EXPECT_EQ(data_.alive.load(), 0) << "each call's object is released";
}

TEST_F(ServerListTest, NamesAreUpperCasedAndServersWithoutUsableTopicsAreAskedAgain)
{
    // The second column is true for PC12 and PC14 and false for PC13, yet all three must be
    // listed. Whether a server is up is decided later from its own SYSTEM item.
    data_.Set("SYSTEM!SERVERS", Table({{_variant_t("pc12"), _variant_t(true)},
                                       {_variant_t("Pc13"), _variant_t(false)},
                                       {_variant_t("pc14"), _variant_t(true)}}));
    data_.Set("SYSTEM!PC12", Table({{_variant_t("PC12"), _variant_t(true)}}));
    data_.Set("SYSTEM!PC13", Table({{_variant_t("PC13"), _variant_t(false)}}));
    data_.Set("SYSTEM!PC14", Table({{_variant_t(true)}})); // one column: column 0 counts
    data_.Set("PC12.DCS!topics", Table({{_variant_t("m01")}, {_variant_t("M02")}}));
    data_.Set("PC14.DCS!topics", Table({{_variant_t("m01"), _variant_t("x")}})); // two columns: ignored
    // Steps of 3000 are well above the half second, so each call in this test is handled.
    DWORD tick = 3000;
    main_->OnServerListTimer(tick);
    EXPECT_EQ(Names(List()), (std::vector<std::string>{"PC12", "PC13", "PC14"}));
    // The first call read the list, and these three are topic checks. PC12 answers with topics at
    // the first check and is then left alone, so it is asked once, while PC13 and PC14 are asked 3
    // times each.
    for (int i = 0; i < 3; ++i)
        main_->OnServerListTimer(tick += 3000);
    const std::vector<tagDdeServerInfo> list = List();
    EXPECT_EQ(list[0].topics, (std::vector<std::string>{"M01", "M02"}));
    EXPECT_TRUE(list[1].topics.empty());
    EXPECT_TRUE(list[2].topics.empty());
    EXPECT_EQ(data_.Calls("SYSTEM!PC12"), 1) << "a server with topics is not asked again";
    EXPECT_EQ(data_.Calls("SYSTEM!PC13"), 3);
    // PC13 reports itself as not up, so its topics are never requested. PC14 is up and is asked
    // for them each time, but its two-column answer is not accepted.
    EXPECT_EQ(data_.Calls("PC13.DCS!topics"), 0);
    EXPECT_EQ(data_.Calls("PC14.DCS!topics"), 3);
    EXPECT_EQ(main_->GetStage(), 1);
    EXPECT_TRUE(sink_->Errors().empty());

    // Once PC13 is up and PC14 answers one column, the check passes.
    data_.Set("SYSTEM!PC13", Table({{_variant_t("PC13"), _variant_t(true)}}));
    data_.Set("PC13.DCS!topics", Table({{_variant_t("a")}}));
    data_.Set("PC14.DCS!topics", Table({{_variant_t("b")}}));
    // This call fills the lists of PC13 and PC14, but the stage moves on only in a call that finds
    // no empty list when it looks. That takes one more call.
    main_->OnServerListTimer(tick += 3000);
    EXPECT_EQ(main_->GetStage(), 1) << "this call still found empty lists";
    main_->OnServerListTimer(tick += 3000);
    EXPECT_EQ(main_->GetStage(), 2);
}

TEST_F(ServerListTest, AnEmptyServerListEndsTheTimerAtTheThirdHandledCall)
{
    // One element in the first dimension and none in the second: a proper two-dimensional array
    // without a single cell. It tells an empty answer apart from a failed read.
    SAFEARRAYBOUND b[2] = {{1, 0}, {0, 0}};
    _variant_t empty;
    empty.vt = VT_ARRAY | VT_VARIANT;
    empty.parray = SafeArrayCreate(VT_VARIANT, 2, b);
    data_.Set("SYSTEM!SERVERS", empty);
    // The timer is started only so that its end can be seen. The calls below are made directly,
    // with their own ticks.
    main_->SetServerListTimer();
    ASSERT_TRUE(main_->IsTimerRunning());
    main_->OnServerListTimer(3000);
    EXPECT_TRUE(List().empty());
    // With no servers there is none that lacks topics, so the check passes at once and the stage
    // becomes 2. The timer is still running here and is ended by the next handled call.
    main_->OnServerListTimer(6000);
    EXPECT_EQ(main_->GetStage(), 2);
    EXPECT_TRUE(main_->IsTimerRunning());
    main_->OnServerListTimer(9000);
    EXPECT_FALSE(main_->IsTimerRunning());
    EXPECT_EQ(data_.Calls("SYSTEM!SERVERS"), 1);
}

TEST_F(ServerListTest, AFailedReadIsTriedAgainAndLeavesNoDuplicates)
{
    // A failed read of the server list is reported to the sink and not thrown. The stage stays 0,
    // so the next handled call reads the list again.
    data_.Fail("SYSTEM!SERVERS", E_FAIL);
    main_->OnServerListTimer(3000);
    EXPECT_EQ(main_->GetStage(), 0);
    ASSERT_TRUE(sink_->WaitFor(1));
    EXPECT_EQ(sink_->Errors()[0].strFunction, "CBasicVBInterface::GetData");
    EXPECT_EQ(sink_->Errors()[0].strExtMsg, "SYSTEM!SERVERS");

    // A read that fails half-way (a cell without a text form) keeps what it read so far ...
    _variant_t null;
    null.vt = VT_NULL;
    // The first row is converted and stored before the null in the second one raises error 13.
    // That is why PC12 is in the list although the stage is still 0.
    data_.Set("SYSTEM!SERVERS", Table({{_variant_t("pc12")}, {null}}));
    main_->OnServerListTimer(6000);
    EXPECT_EQ(main_->GetStage(), 0);
    EXPECT_EQ(Names(List()), std::vector<std::string>{"PC12"});
    ASSERT_TRUE(sink_->WaitFor(2));
    EXPECT_EQ(sink_->Errors()[1].lErrorNo, 13);

    // ... and the next read starts from an empty list.
    data_.Set("SYSTEM!SERVERS", Table({{_variant_t("pc12")}, {_variant_t("pc13")}}));
    main_->OnServerListTimer(9000);
    EXPECT_EQ(main_->GetStage(), 1);
    // PC12 was already stored by the broken read. Had the list not been emptied first, it would
    // appear twice here.
    EXPECT_EQ(Names(List()), (std::vector<std::string>{"PC12", "PC13"}));
}

TEST_F(ServerListTest, AnUnreachableDataServerFailsTheCallAndTheNextOneTriesAgain)
{
    data_.refuse = true;
    // Unlike a failed read of SYSTEM!SERVERS, a data server that cannot be reached makes the call
    // throw. In the running module the message loop catches this and reports it.
    EXPECT_THROW(main_->OnServerListTimer(3000), CBasicError);
    EXPECT_EQ(main_->GetStage(), 0);
    data_.refuse = false;
    data_.Set("SYSTEM!SERVERS", Table({{_variant_t("pc12")}}));
    main_->OnServerListTimer(6000);
    EXPECT_EQ(main_->GetStage(), 1);
    // A topic check that fails keeps its stage too.
    data_.Fail("SYSTEM!PC12", E_FAIL);
    // A failed read in the topic check is thrown as well, while the same failure in the server
    // list read is only reported.
    EXPECT_THROW(main_->OnServerListTimer(9000), CBasicError);
    EXPECT_EQ(main_->GetStage(), 1);
}

TEST_F(ZDdeModuleTest, TheRunningModuleReportsAnUnreachableDataServerAndKeepsTrying)
{
    data_.refuse = true;
    Start(StartArray(1033, 0, Ini("")));
    // The main thread's timer fires every 3 s; its failure is reported from the loop.
    ASSERT_TRUE(sink_->WaitFor(1, 10000));
    const _ERROR_INFO e = sink_->Errors()[0];
    EXPECT_EQ(e.strFunction, "CBasicVBInterface::CBasicVBInterface");
    data_.refuse = false;
    data_.Set("SYSTEM!SERVERS", Table({{_variant_t("pc12")}}));
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The predicate is evaluated again and again, so the list is local to it and starts
            // empty each time.
            std::vector<tagDdeServerInfo> list;
            CMainThread::CopyServerInfo(list);
            return list.size() == 1;
        },
        10000));
}

} // namespace
