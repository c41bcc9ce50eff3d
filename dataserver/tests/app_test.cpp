/*
 * Tests the data server's application object from its command line and INI file through start, run
 * and exit, along with the shipped texts and the wait for the running state. The tests on
 * ZDasAppTest write ZDas.ini into the fixture's folder and build a CZDasApp on the program path
 * there. Some then call ReadINIFile or StartUp and end with ExitZDas; others go through
 * InitInstance, Run and ExitInstance. Module info, the error list, the connection list and the
 * module scripts are shared by the whole process, so tests empty or reset what they use.
 */
#include "dataserver/ZDasApp.h"

#include "dataserver/tests/DasTestSupport.h"
#include "dataserver/tests/TestExtItf.h"
#include "foundation/dialogs/tests/AboutBoxText.h"
#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/testkit/TestKit.h"
#include "platform/ui/Headless.h"
#include "platform/win/Messages.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using das_test::ZDasAppTest;

// A switch counts only if all the text after some dash or slash equals it, in upper or lower case.
// "-RegServer now" fails on the trailing word, while "-Embedding /RegServer" matches at its second
// mark and "--regserver" at its second dash.
TEST(ZDasCommandLineTest, SwitchIsTheWholeRestAfterTheFirstDashOrSlash)
{
    const struct {
        const char* line;
        ZDasCommand command;
    } cases[] = {
        {"", ZDasCommand::Run},
        {"-regserver", ZDasCommand::RegServer},
        {"/RegServer", ZDasCommand::RegServer},
        {"-UNREGSERVER", ZDasCommand::UnregServer},
        {"/UnregServer", ZDasCommand::UnregServer},
        {"-Embedding", ZDasCommand::Run},
        {"-Embedding /RegServer", ZDasCommand::RegServer},
        {"-RegServer now", ZDasCommand::Run},
        {"RegServer", ZDasCommand::Run},
        {"-Register", ZDasCommand::Run},
        {"--regserver", ZDasCommand::RegServer},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseZDasCommandLine(c.line), c.command) << c.line;
}

TEST_F(ZDasAppTest, ReadIniFileMakesTheConnectionsAndTakesTheSettings)
{
    CZDasApp app(m_program);
    // With default port 2011, pc1 is switched off by =0, pc2 takes the default and pc4 names it
    // outright, so both show the bare name. Only pc3 differs from the default and keeps ":2010" in
    // its server name.
    const std::string ini = WriteIni("[setup]\nDebugLevel=0\nLenOfErrorList=3\nDefaultPort=2011\n"
                                     "[ServerList]\n1=pc1=0\n2=pc2\n3=pc3:2010=1\n4=pc4:2011\n"
                                     "[InterfaceList]\n1=ZDas.ZDde=1\n2=ZDas.ZTcp=0\n");
    ASSERT_EQ(app.ReadINIFile(ini), S_OK);
    {
        // The inner block ends the use of this list before ExitZDas has to empty the object list.
        CUseObjList<CNetObj> netObjs;
        ASSERT_EQ(netObjs.size(), 3u);
        EXPECT_EQ(netObjs[0]->GetServerName(), "PC2");
        EXPECT_EQ(netObjs[1]->GetServerName(), "PC3:2010");
        EXPECT_EQ(netObjs[1]->GetServerNameOnly(), "PC3");
        EXPECT_EQ(netObjs[2]->GetServerName(), "PC4");
        EXPECT_EQ(app.FindNetObj("pc3:2010"), netObjs[1]);
    }
    ASSERT_EQ(app.GetExtItfList().size(), 1u);
    EXPECT_EQ(app.GetExtItfList()[0].strProgId, "ZDas.ZDde");

    // Five records against LenOfErrorList=3: the list must hold 3 afterwards, which shows that the
    // setting reached the error module.
    for (int i = 0; i < 5; ++i)
        CAppError(19, std::to_string(i).c_str(), "Test").AddToList();
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    EXPECT_EQ(errors.size(), 3u);

    app.SetExitWaits(0, 2000);
    app.ExitZDas();
    EXPECT_EQ(CObjectList<CNetObj>::GetObjectCount(), 0);
}

TEST_F(ZDasAppTest, ShippedTextFilesHoldEveryKeyInTheirFormats)
{
    for (const char* lcid : {"1033", "1031"}) {
        SCOPED_TRACE(lcid);
        CStdText text;
        // Cutting 9 characters removes "_1033.txt" or "_1031.txt", so the path becomes
        // ".../ZDas.exe", from which the text file is found again by its language number.
        ASSERT_EQ(text.InitFromModulePath(
                      das_test::ShippedTextFile(lcid).substr(0, das_test::ShippedTextFile(lcid).size() - 9) + ".exe",
                      static_cast<LCID>(std::stoi(lcid))),
                  S_OK);
        CBasicError::ClearErrorList();
        EXPECT_EQ(CStdText::CheckForMissingText(dcs::das::g_ZDasTextKeys), S_OK);
        for (int n = 0; n <= 25; ++n) {
            std::string s;
            EXPECT_EQ(CStdText::GetText("Errors", n, s), S_OK) << n;
        }
        // The fields value is the number of the last field that must be present and not empty,
        // counted from 1. The loop sets a lower limit only: a text with more fields passes as
        // well.
        const struct {
            const char* key;
            char sep;
            int fields;
        } counts[] = {
            {"IDS_REQUEST_MODE_SHORT_STR", ',', 5}, {"IDS_REQUEST_STATE_SHORT_STR", ',', 8},
            {"IDS_REQUEST_MODE_LONG_STR", ',', 6},  {"IDS_REQUEST_STATE_LONG_STR", ',', 9},
            {"IDS_REQUEST_MODE_VAL_NAME", ',', 8},  {"IDS_ITF_STATES", '|', 7},
            {"IDS_REQUEST_HEADER", '|', 4},         {"IDS_SERVERLIST_HEADER", '|', 3},
            {"IDS_ERROR_HIST_HEADER", '|', 3},      {"IDS_ITF_LIST_HEADER", '|', 2},
        };
        for (const auto& c : counts) {
            std::string s, field;
            ASSERT_EQ(CStdText::GetText("Text", c.key, s), S_OK);
            // GetToken takes its separators as a string, so the single character gets a
            // terminating zero.
            const char seps[2] = {c.sep, '\0'};
            EXPECT_TRUE(GetToken(s, field, c.fields, seps) && !field.empty()) << c.key;
        }
        std::string field;
        std::string names;
        CStdText::GetText("Text", "IDS_REQUEST_MODE_VAL_NAME", names);
        // The upper limit for this one text: field 8 was found in the loop above, and a ninth must
        // not exist.
        EXPECT_FALSE(GetToken(names, field, 9, ",")) << "exactly eight names";
        // The conversions each text has to carry, in argument order. A translation that drops or
        // swaps one would no longer fit the values formatted into it.
        const struct {
            const char* key;
            const char* required;
        } formats[] = {
            {"IDS_MAIN_PAGE_00", "%i"},
            {"IDS_MAIN_PAGE_01", "%i%i"},
            {"IDS_MAIN_PAGE_02", "%i"},
            {"IDS_MAIN_PAGE_03", "%i"},
            {"IDS_MAIN_PAGE_04", "%i"},
            {"IDS_SAVE_TO_LOG", "%s"},
            {"IDS_EXTITF_FORMAT_LONG", "%s%s%s%s"},
            {"IDS_VERSION", "%s"},
        };
        for (const auto& f : formats) {
            std::string s;
            ASSERT_EQ(CStdText::GetText("Text", f.key, s), S_OK);
            EXPECT_TRUE(CStdText::CheckRequiredFormat(s, f.required)) << f.key;
        }
    }
}

TEST_F(ZDasAppTest, AboutBoxShowsTheVersionTextOfTheProgramsTextFile)
{
    WriteIni("[setup]\nDebugLevel=0\n");
    CZDasApp app(m_program);
    ASSERT_EQ(app.StartUp(), S_OK);
    const std::string text = OpenAboutBoxText();
    EXPECT_EQ(text.find("[Text]."), std::string::npos) << text;
    EXPECT_EQ(text.find("Format CString missing"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nVersion "), std::string::npos) << text;
    app.SetExitWaits(0, 2000);
    app.ExitZDas();
    // These texts are set through a free function and not through app, so they are emptied here
    // for the tests that follow.
    dcs::dialogs::SetStdDialogTexts({});
}

TEST_F(ZDasAppTest, ExitFreesAConnectionOnlyAfterItsThreadEnded)
{
    CZDasApp app(m_program);
    ASSERT_EQ(app.ReadINIFile(WriteIni("[ServerList]\n1=stuck\n2=cut\n3=idle\n")), S_OK);
    CNetObj* pStuck = app.FindNetObj("STUCK");
    CNetObj* pCut = app.FindNetObj("CUT");
    ASSERT_TRUE(pStuck != nullptr && pCut != nullptr);

    // Two calls into a service that never answer: one that its transport can cut, one that
    // nothing cuts.
    std::atomic<bool> bReleaseStuck{false}, bReleaseCut{false};
    // The returned call holds the flag by reference, so both flags must outlive the threads that
    // poll them.
    auto blockUntil = [](std::atomic<bool>& flag) {
        return [&flag] {
            while (!flag.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
    };
    ASSERT_TRUE(dcs::win::PostThreadCall(pStuck->GetThreadId(), blockUntil(bReleaseStuck)));
    ASSERT_TRUE(dcs::win::PostThreadCall(pCut->GetThreadId(), blockUntil(bReleaseCut)));
    // Only CUT gets an abort callback. Setting its flag lets the blocked call return, so this
    // thread can end during the exit while STUCK stays blocked.
    pCut->SetCallAbort([&] { bReleaseCut = true; });

    app.SetExitWaits(100, 500);
    const auto start = std::chrono::steady_clock::now();
    app.ExitZDas();
    // The exit has to give up on STUCK instead of waiting for its thread, whose call cannot return
    // before the flag is set further down.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    {
        // Only the connection whose thread still runs is left, untouched.
        CUseObjList<CNetObj> netObjs;
        // CUT and IDLE are gone, so pCut must not be used from here on; pStuck is still valid
        // because its thread has not ended.
        ASSERT_EQ(netObjs.size(), 1u);
        EXPECT_EQ(netObjs[0], pStuck);
        EXPECT_TRUE(pStuck->IsStopRequested());
    }
    // The stop request is already pending, so once the blocked call returns the thread can end and
    // the object goes. Waiting for that here also keeps bReleaseStuck alive until nobody reads it.
    bReleaseStuck = true;
    EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(5000));
}

} // namespace

namespace
{

TEST(ZDasCreationGateTest, WaitsForTheRunningStateAtMostTenLooks)
{
    // A reference to the state of the whole process, so each assignment below is what
    // WaitForRunningState sees. The last line puts it back to PROGSTATE_NOT_INIT for later tests.
    std::atomic<LONG>& state = CBasicError::GetModuleInfo().nProgState;
    state = PROGSTATE_SHUTDOWN;
    auto start = std::chrono::steady_clock::now();
    // A shutdown cannot turn into a running program, so the answer has to come at once and not
    // after the full wait.
    EXPECT_EQ(WaitForRunningState(), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    state = PROGSTATE_INIT;
    // The state changes 600 ms into the wait, so S_OK proves that the state is looked at again and
    // not just once at the beginning.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        state = PROGSTATE_RUNNING;
    });
    EXPECT_EQ(WaitForRunningState(), S_OK);
    starter.join();

    state = PROGSTATE_INIT;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForRunningState(), E_FAIL);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the function keeps looking while the state stays at
    // PROGSTATE_INIT; the upper one leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(2400));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    state = PROGSTATE_NOT_INIT;
}

} // namespace

namespace
{

TEST_F(ZDasAppTest, ExitCommandAndSessionEndCloseTheWindow)
{
    std::filesystem::create_directories(m_dir.Path("run"));
    // Points the COM runtime directory into the test's own folder until the test ends.
    dcs::testkit::ScopedEnv runDir("DCS_COM_RUNTIME_DIR", m_dir.Path("run"));
    WriteIni("[setup]\nDebugLevel=4\n[ServerList]\n1=pc1\n2=pc2:2011\n");
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    for (bool bSessionEnd : {false, true}) {
        SCOPED_TRACE(bSessionEnd);
        CZDasApp app(m_program);
        ASSERT_TRUE(app.InitInstance("-Embedding"));
        EXPECT_EQ(mi.nProgState.load(), PROGSTATE_RUNNING);
        EXPECT_EQ(CObjectList<CNetObj>::GetObjectCount(), 2);
        EXPECT_EQ(app.GetIniPath(), m_dir.Path("ZDas.ini"));
        // Run does not return until the window closes, so the close has to come from a second
        // thread. It uses app and bSessionEnd by reference and is joined before either goes out of
        // scope.
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (bSessionEnd)
                app.RequestClose(true);
            else
                ::PostMessage(GetDasContext().hMainWnd.load(), 0x0111, 0xE141, 0); // the Exit command
        });
        app.Run();
        closer.join();
        EXPECT_EQ(mi.nProgState.load(), bSessionEnd ? PROGSTATE_SYSTEM_SHUTDOWN : PROGSTATE_SHUTDOWN);
        // DebugLevel=4 gives trace flags 4, which an ordinary exit keeps; the end of the session
        // clears them to 0.
        EXPECT_EQ(mi.dwTraceFlags.load(), bSessionEnd ? 0u : 4u);
        EXPECT_EQ(app.ExitInstance(), 0);
        EXPECT_EQ(CObjectList<CNetObj>::GetObjectCount(), 0);
        EXPECT_EQ(GetDasContext().hMainWnd.load(), nullptr);
    }
}

// The program's run with interface modules: started with the language, trace flags and INI
// path, stopped by the close (1 when Windows ends the session), terminated and released by the
// exit; a module that cannot be created shows ITF_ERROR and the next one still starts.
TEST_F(ZDasAppTest, RunStartsStopsAndTerminatesTheInterfaceModules)
{
    using Module0 = das_test::CTestExtItf<0>;
    using Module1 = das_test::CTestExtItf<1>;
    std::filesystem::create_directories(m_dir.Path("run"));
    dcs::testkit::ScopedEnv runDir("DCS_COM_RUNTIME_DIR", m_dir.Path("run"));
    WriteIni("[setup]\nLanguage=1033\nDebugLevel=4\n[InterfaceList]\n1=" + Module0::ProgId() +
             "=1\n2=DasTest.NoSuchModule=1\n3=" + Module1::ProgId() + "=1\n");
    Module0::Register();
    Module1::Register();
    for (bool bSessionEnd : {false, true}) {
        SCOPED_TRACE(bSessionEnd);
        // Calls pile up in the scripts, so without the reset the second round would find six
        // entries where three are expected.
        for (auto& s : das_test::g_moduleScripts)
            s.Reset();
        CBasicError::ClearErrorList();
        CZDasApp app(m_program);
        ASSERT_TRUE(app.InitInstance("-Embedding"));
        const auto& modules = app.GetExtItfList();
        // The list keeps the INI order, and the entry that could not be created keeps its place,
        // so index 2 is Module1.
        ASSERT_EQ(modules.size(), 3u);
        EXPECT_EQ(modules[0].lState, ITF_INIT);
        EXPECT_EQ(modules[1].lState, ITF_ERROR);
        EXPECT_EQ(modules[2].lState, ITF_INIT);
        das_test::tagModuleScript& s = das_test::g_moduleScripts[0];
        EXPECT_EQ(s.lParams[0], 1033);
        EXPECT_EQ(s.lParams[1], 4);
        EXPECT_EQ(s.strIniParam, app.GetIniPath());
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            app.RequestClose(bSessionEnd);
        });
        app.Run();
        closer.join();
        // Reset left -1 here, so a Stop that was never called fails in both rounds.
        EXPECT_EQ(s.lStopArg, bSessionEnd ? 1 : 0);
        EXPECT_EQ(app.ExitInstance(), 0);
        for (int i = 0; i < 2; ++i) {
            // The whole list is compared, so a repeated, missing or misplaced call fails. nLive at
            // 0 then shows that the host released its last reference.
            EXPECT_EQ(das_test::g_moduleScripts[i].Calls(), (std::vector<std::string>{"Start", "Stop", "Terminate"}));
            EXPECT_EQ(das_test::g_moduleScripts[i].nLive.load(), 0);
        }
    }
    Module0::Unregister();
    Module1::Unregister();
}

} // namespace
