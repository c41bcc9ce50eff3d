// The interface-module host against the test module: start array, failing, throwing and
// blocking modules, the error sink, stop and terminate.
#include "dataserver/ExtItfHost.h"
#include "dataserver/tests/DasTestSupport.h"
#include "dataserver/tests/TestExtItf.h"
#include "foundation/SafeArrayUtil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{

using das_test::g_moduleScripts;
using Module0 = das_test::CTestExtItf<0>;
using Module1 = das_test::CTestExtItf<1>;
using Module2 = das_test::CTestExtItf<2>;

// Fixture that runs CExtItfHost against three scripted COM modules. A test sets g_moduleScripts
// first, then StartHost creates the modules by ProgID, and the checks read what each script
// recorded and what CBasicError's list received. Scripts and error list are shared by the whole
// process, so nothing in them belongs to one host.
class ExtItfHostTest : public dcs_test::ErrorStateTest
{
  protected:
    void SetUp() override
    {
        ErrorStateTest::SetUp();
        _APP_ERROR_CONFIG config;
        // The configuration goes in before a host exists, since starting modules can already add
        // errors.
        config.lMaxErrorNo = 25;
        CAppError::SetConfig(config);
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The scripts are globals that outlive a test; without the reset, calls and failure
        // settings of an earlier test would show up in this one.
        for (auto& s : g_moduleScripts)
            s.Reset();
        Module0::Register();
        Module1::Register();
        Module2::Register();
    }
    void TearDown() override
    {
        // The host goes first: as a fixture member it would otherwise be destroyed only after
        // TearDown, when the classes are unregistered and COM is closed for this thread.
        m_host.reset();
        Module0::Unregister();
        Module1::Unregister();
        Module2::Unregister();
        ::CoUninitialize();
        ErrorStateTest::TearDown();
    }
    // Replaces any earlier host. Scripts must be set before this call, because the modules' Start
    // runs inside it.
    void StartHost(const std::vector<std::string>& progIds)
    {
        m_host = std::make_unique<CExtItfHost>();
        m_host->SetProgIds(progIds);
        // The three arguments are what each module finds in its start array: language, trace flags
        // and INI path.
        m_host->Start(1031, 0x3C, "C:\\ZarvoDcs\\ZDas.ini");
    }
    // Modules 0 (scripted to fail) and 1 run through Stop and Terminate: module 0's failure is
    // reported once at each, module 1 gets all its calls, and both are released.
    void ExpectFirstReportedAndSecondStopped()
    {
        StartHost({Module0::ProgId(), Module1::ProgId()});
        m_host->Stop(false);
        EXPECT_TRUE(m_host->Terminate());
        // Exactly one record proves both halves: module 0's failure was reported, and module 1
        // added none under the same function name.
        EXPECT_EQ(Errors("CZDasApp::StopExtInterfaces").size(), 1u);
        EXPECT_EQ(Errors("CZDasApp::_TerminatExtItf").size(), 1u);
        EXPECT_EQ(g_moduleScripts[1].Calls(), (std::vector<std::string>{"Start", "Stop", "Terminate"}));
        EXPECT_EQ(g_moduleScripts[0].nLive.load(), 0);
        EXPECT_EQ(g_moduleScripts[1].nLive.load(), 0);
    }
    // Copies the error list, keeping the records whose function name matches exactly; an empty
    // name keeps them all.
    static std::vector<_ERROR_INFO> Errors(const std::string& function = {})
    {
        std::vector<_ERROR_INFO> list, out;
        CBasicError::GetErrorList(list);
        for (const _ERROR_INFO& e : list)
            if (function.empty() || e.strFunction == function) out.push_back(e);
        return out;
    }
    // A wrong index throws from at() and fails the test instead of reading past the entries.
    const tagExtItfEntry& Entry(std::size_t i) const { return m_host->GetEntries().at(i); }

    std::unique_ptr<CExtItfHost> m_host;
};

TEST_F(ExtItfHostTest, WithoutModulesNothingIsCreated)
{
    StartHost({});
    // The sink exists only to be advised to modules, so an empty ProgID list leaves the host
    // without one.
    EXPECT_FALSE(m_host->HasSink());
    m_host->Stop(false);
    EXPECT_TRUE(m_host->Terminate());
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ExtItfHostTest, ModulesLiveThroughStartStopTerminateInOrder)
{
    StartHost({Module0::ProgId(), Module1::ProgId()});
    ASSERT_TRUE(m_host->HasSink());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Entry(i).lState, ITF_INIT);
        EXPECT_NE(Entry(i).pModule, nullptr);
        // A cookie other than 0 means the sink is connected to this module's events.
        EXPECT_NE(Entry(i).dwAdviseCookie, 0u);
    }
    // The start array: [VT_I2 language, VT_I2 trace flags, VT_BSTR INI path].
    das_test::tagModuleScript& s = g_moduleScripts[0];
    EXPECT_EQ(s.vtParams[0], VT_I2);
    EXPECT_EQ(s.vtParams[1], VT_I2);
    EXPECT_EQ(s.vtParams[2], VT_BSTR);
    EXPECT_EQ(s.lParams[0], 1031);
    EXPECT_EQ(s.lParams[1], 0x3C);
    EXPECT_EQ(s.strIniParam, "C:\\ZarvoDcs\\ZDas.ini");

    m_host->Stop(false);
    EXPECT_EQ(s.lStopArg, 0);
    EXPECT_TRUE(m_host->Terminate());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g_moduleScripts[i].Calls(), (std::vector<std::string>{"Start", "Stop", "Terminate"}));
        EXPECT_EQ(g_moduleScripts[i].nLive.load(), 0) << "released";
        // Counts the sinks still connected when the module ended: 0 means the host unadvised
        // before its last release.
        EXPECT_EQ(g_moduleScripts[i].nSinksAtEnd.load(), 0) << "unadvised";
        // The entry itself stays in the list after Terminate; only its module pointer is cleared.
        EXPECT_EQ(Entry(static_cast<std::size_t>(i)).pModule, nullptr);
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ExtItfHostTest, SystemShutdownStopsWithOne)
{
    StartHost({Module0::ProgId()});
    // True reaches the module as 1, where the ordinary stop passes 0.
    m_host->Stop(true);
    EXPECT_EQ(g_moduleScripts[0].lStopArg, 1);
}

TEST_F(ExtItfHostTest, UnregisteredProgIdFailsOnlyItsEntry)
{
    // The bad ProgID stands in the middle, so entry 2 shows that the start loop goes on after a
    // failure.
    StartHost({Module0::ProgId(), "DasTest.NoSuchModule", Module1::ProgId()});
    const auto errors = Errors("CZDasApp::StartExtIterfaces");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].nErrorType, ERRTYPE_COM);
    EXPECT_EQ(Entry(1).lState, ITF_ERROR);
    EXPECT_EQ(Entry(1).pModule, nullptr);
    EXPECT_EQ(Entry(0).lState, ITF_INIT);
    EXPECT_EQ(Entry(2).lState, ITF_INIT);
    // An entry without a module does not count as a failed termination.
    EXPECT_TRUE(m_host->Terminate());
}

// A step that fails after the module was created leaves what was done: the module still gets
// Stop and Terminate and is unadvised and released at the end.
TEST_F(ExtItfHostTest, FailingStartStillStopsTerminatesAndReleases)
{
    struct Case {
        const char* name;
        void (*script)(das_test::tagModuleScript&);
        // Whether the sink gets connected before the failure. It decides both the expected cookie
        // and whether Start is called at all.
        bool advised;
    };
    const Case cases[] = {
        {"Start fails", [](das_test::tagModuleScript& s) { s.hrStart = E_UNEXPECTED; }, true},
        {"Start throws", [](das_test::tagModuleScript& s) { s.bThrowInStart = true; }, true},
        {"no connection point", [](das_test::tagModuleScript& s) { s.bNoEvents = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs clean scripts and an empty error list, or the count of one start error
        // would fail from the second round on.
        for (auto& s : g_moduleScripts)
            s.Reset();
        CBasicError::ClearErrorList();
        c.script(g_moduleScripts[0]);
        StartHost({Module0::ProgId(), Module1::ProgId()});
        EXPECT_EQ(Entry(0).lState, ITF_ERROR);
        EXPECT_NE(Entry(0).pModule, nullptr);
        EXPECT_EQ(Entry(0).dwAdviseCookie != 0, c.advised);
        EXPECT_EQ(Entry(1).lState, ITF_INIT) << "the next module still starts";
        EXPECT_EQ(Errors("CZDasApp::StartExtIterfaces").size(), 1u);
        m_host->Stop(false);
        EXPECT_TRUE(m_host->Terminate());
        // The sink is connected before Start is called, so a module without a connection point
        // never sees Start, yet still gets Stop and Terminate.
        const std::vector<std::string> expected = c.advised ? std::vector<std::string>{"Start", "Stop", "Terminate"}
                                                            : std::vector<std::string>{"Stop", "Terminate"};
        EXPECT_EQ(g_moduleScripts[0].Calls(), expected);
        EXPECT_EQ(g_moduleScripts[0].nLive.load(), 0);
        EXPECT_EQ(g_moduleScripts[0].nSinksAtEnd.load(), 0);
    }
}

TEST_F(ExtItfHostTest, FailingStopAndTerminateAreReportedAndTheNextGoesOn)
{
    g_moduleScripts[0].hrStop = E_ACCESSDENIED;
    g_moduleScripts[0].hrTerminate = E_UNEXPECTED;
    ExpectFirstReportedAndSecondStopped();
}

// A module that throws from its calls is reported, and the next module goes on.
TEST_F(ExtItfHostTest, ThrowingModuleIsReportedAndTheNextGoesOn)
{
    g_moduleScripts[0].bThrowAfterStart = true;
    ExpectFirstReportedAndSecondStopped();
}

// A module whose Terminate never returns is reported and kept; the host goes on after the wait
// and still unadvises and releases the others.
TEST_F(ExtItfHostTest, BlockingTerminateIsLeftReferenced)
{
    EXPECT_EQ(CExtItfHost::TERMINATE_WAIT_MS, 15000u);
    // Manual-reset and not signalled: module 1's Terminate hangs on it until the test sets it.
    const HANDLE hGate = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    g_moduleScripts[1].hTerminateGate = hGate;
    StartHost({Module0::ProgId(), Module1::ProgId(), Module2::ProgId()});
    // Shortens the wait so the test need not sit through the default of 15000 ms.
    m_host->SetTerminateWait(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_host->Terminate());
    // 5 s lies well above the 300 ms set here and well below the default, so passing shows that
    // the shorter wait was used.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(m_host->GetStuckCount(), 1u);
    EXPECT_EQ(g_moduleScripts[0].nLive.load(), 0);
    // Releasing an object while a thread is still inside its Terminate could free it under that
    // thread, so the host keeps its reference.
    EXPECT_EQ(g_moduleScripts[1].nLive.load(), 1) << "the module in Terminate is not freed";
    EXPECT_EQ(g_moduleScripts[2].nLive.load(), 0);
    EXPECT_EQ(g_moduleScripts[2].nSinksAtEnd.load(), 0);
    const auto errors = Errors("CZDasApp::TerminateExtInterfaces");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].strExtMsg.find(Module1::ProgId()), std::string::npos);
    // Terminate returns later: the module is still whole.
    ::SetEvent(hGate);
    // Polls for at most 500 x 10 ms = 5 s, ending early once the worker is done.
    for (int i = 0; i < 500 && !m_host->HasStuckWorkerEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(m_host->HasStuckWorkerEnded());
    // With the worker ended, destroying the host drops the kept reference, and the live count
    // falls from 1 to 0.
    m_host.reset();
    EXPECT_EQ(g_moduleScripts[1].nLive.load(), 0);
    ::CloseHandle(hGate);
}

// An error the module reports before Start returns is in the list already, with the module's
// own name and function, and SYSTEM!ERRORS shows them.
TEST_F(ExtItfHostTest, ReportBeforeStartReturnsReachesTheErrorList)
{
    dcs_test::TempDir dir;
    std::filesystem::copy_file(das_test::ShippedTextFile(), dir.Path("ZDas_1033.txt"));
    CStdText text;
    // No ZDas.exe is created in the folder; the path only leads to the text file copied beside it.
    ASSERT_EQ(text.InitFromModulePath(dir.Path("ZDas.exe"), 1033), S_OK);
    g_moduleScripts[0].bReportInStart = true;
    StartHost({Module0::ProgId()});
    const auto errors = Errors("CTestExtItf::Start");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].strModule, "ZTest");
    EXPECT_EQ(errors[0].lErrorNo, 3);

    VARIANT vPos, vValue;
    ::VariantInit(&vPos);
    ::VariantInit(&vValue);
    CClientRequestList::GetSystemInfo("X.SYSTEM!ERRORS", &vPos, &vValue);
    ASSERT_EQ(vValue.vt, VT_ARRAY | VT_VARIANT);
    VARIANT vTable;
    ::VariantInit(&vTable);
    LONG zero = 0;
    // The value is an array of variants whose element 0 is the error table. SafeArrayGetElement
    // hands out a copy, so vTable is cleared separately from vValue.
    ASSERT_EQ(::SafeArrayGetElement(vValue.parray, &zero, &vTable), S_OK);
    _variant_t module, function;
    ASSERT_EQ(GetSafeArrayElement2D(1, 4, vTable.parray, &module), S_OK);
    ASSERT_EQ(GetSafeArrayElement2D(1, 6, vTable.parray, &function), S_OK);
    EXPECT_EQ(std::string(_bstr_t(module)), "ZTest");
    EXPECT_EQ(std::string(_bstr_t(function)), "CTestExtItf::Start");
    ::VariantClear(&vTable);
    ::VariantClear(&vPos);
    ::VariantClear(&vValue);
    EXPECT_TRUE(m_host->Terminate());
}

// Whatever arrives as the error record never crashes the sink: it becomes a record of the
// reader.
TEST_F(ExtItfHostTest, SinkTurnsBadRecordsIntoReaderErrors)
{
    // Builds a zero-based two-dimensional array. The _variant_t owns it and destroys it with the
    // case; elements of VT_VARIANT start out empty.
    auto table = [](ULONG rows, ULONG cols, VARTYPE vt) {
        SAFEARRAYBOUND b[2] = {{rows, 0}, {cols, 0}};
        _variant_t v;
        v.vt = VT_ARRAY | vt;
        v.parray = ::SafeArrayCreate(vt, 2, b);
        return v;
    };
    struct Case {
        const char* name;
        _variant_t value;
    };
    // Each case breaks the record differently: no value, a wrong row count, a wrong element type,
    // the good shape with empty fields, and values that are no array.
    const Case cases[] = {
        {"empty", _variant_t()},
        {"3 x 12 table", table(3, 12, VT_VARIANT)},
        {"2 x 12 of integers", table(2, 12, VT_I4)},
        {"2 x 12 of empties", table(2, 12, VT_VARIANT)},
        {"text", _variant_t("#no record")},
        {"integer", _variant_t(17)},
    };
    CExtItfSink* pSink = nullptr;
    ASSERT_EQ(CExtItfSink::Create(&pSink), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBasicError::ClearErrorList();
        // Even a bad record returns S_OK; the problem shows up in the error list only.
        EXPECT_EQ(pSink->WriteErrorMsg(c.value), S_OK);
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), 1u);
        // This function name marks the record as made while reading, not as one sent by a module.
        EXPECT_EQ(errors[0].strFunction, "CBasicError::operator =");
    }
    // A good record keeps its fields.
    CBasicError::ClearErrorList();
    CAppError good(4, "ini", "CZarvoExtItf::Start");
    // A foreign module name is set so that the check below can tell a kept field from one filled
    // in by this process.
    good.GetErrorInfo().strModule = "ZDde";
    _variant_t v;
    ASSERT_EQ(good.AsVariant(&v), S_OK);
    EXPECT_EQ(pSink->WriteErrorMsg(v), S_OK);
    const auto errors = Errors("CZarvoExtItf::Start");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].strModule, "ZDde");
    pSink->Release();
}

} // namespace
