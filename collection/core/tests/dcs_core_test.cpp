// The core object and the service thread: start-up in order with the installation copy tool,
// the machine-data objects from factories, finish, events, ticks, requests and the shutdown.
#include "collection/core/Dcs.h"
#include "collection/core/DcsThread.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/MainDlg.h"
#include "collection/core/NetObj.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/SystemInfo.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/Clock.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Threads.h"
#include "proxy/SimDcsSvrAccess.h"
#include "proxy/SimItf.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

// A registry of its own: the network proxy and the HMI classes are not registered here.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

namespace fs = std::filesystem;
using dcs_test::CoreTest;
using dcs_test::DriveDir;

// A file that cannot be opened gives an empty string instead of an error, so a wrong path shows up
// only in the test that uses the text.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the first line "key=..." in the text, whatever section it stands in, and needs a line
// feed at its end. A key that does not occur leaves the text unchanged, so the example file must
// already hold each key a test sets. The value becomes part of a regex format string, where "$"
// has a special meaning.
std::string WithGeneral(std::string ini, const std::string& key, const std::string& value)
{
    const std::regex line("(^|\n)" + key + "=[^\n]*\n");
    return std::regex_replace(ini, line, "$1" + key + "=" + value + "\n", std::regex_constants::format_first_only);
}

// Matches by substring, so a short part also counts longer lines that contain it. Works on a copy
// of the captured lines, so the service thread may go on tracing meanwhile.
int CountTraces(const std::string& part)
{
    int n = 0;
    for (const std::string& line : dcs_test::CapturedTraces())
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// What the fakes of the machine-data objects saw, in order.
std::vector<std::string>& Journal()
{
    // One list for the whole process, because the fakes are made and deleted inside CDcs, out of
    // the tests' reach. SetUp empties it for each test.
    static std::vector<std::string> journal;
    return journal;
}

class CFakeSheet : public CDcsGlobalSheet
{
  public:
    // The destructors of the fakes write to the journal too; that is how a test sees the order in
    // which Finish deletes the objects.
    ~CFakeSheet() override { Journal().push_back("~sheet"); }
};

class CFakeShift : public CDcsShiftControl
{
  public:
    ~CFakeShift() override { Journal().push_back("~shift"); }
    // Records whether a sheet was passed, so the journal proves that the global sheet exists
    // before the shift control is initialised.
    void Init(CDcsGlobalSheet* p) override { Journal().push_back(p ? "shift init" : "shift init without sheet"); }
    tagShiftSnapshot GetShiftSnapshot() const override
    {
        tagShiftSnapshot s;
        s.bHasInfo = true;
        s.nLetterIdx = 2;
        return s;
    }
};

class CFakeMachine : public CDcsMachine
{
  public:
    // The index n counts from 0 and the topic from 1: machine 0 has the topic "Line1".
    CFakeMachine(int n, bool bFail, bool bFiles)
        : m_n(n), m_bFail(bFail), m_bFiles(bFiles), m_strTopic("Line" + std::to_string(n + 1))
    {
    }
    ~CFakeMachine() override { Journal().push_back("~machine " + std::to_string(m_n)); }
    void Init() override
    {
        // Stands for a machine whose configuration entry is missing. The throw comes before the
        // journal entry, so a failing machine leaves no "machine init" line.
        if (m_bFail) throw CAppError(22, "Section= M02, Entry= Type", "CIni::GetStringEntry");
        Journal().push_back("machine init " + std::to_string(m_n));
    }
    bool HasCurrentShiftFiles() const override { return m_bFiles; }
    const std::string& GetTopic() const override { return m_strTopic; }

  private:
    int m_n;
    bool m_bFail;
    bool m_bFiles;
    std::string m_strTopic;
};

class CEventRecorder : public CProcessEvents
{
  public:
    void ProcessEvent(const tagEventEntry& entry) override
    {
        // With a running service thread the events arrive there while the test polls Count on its
        // own thread, so both sides take the lock.
        std::lock_guard<std::mutex> guard(m_lock);
        kinds.push_back(entry.nEventType);
    }
    int Count(std::int32_t kind)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<int>(std::count(kinds.begin(), kinds.end(), kind));
    }
    std::vector<std::int32_t> kinds;
    std::mutex m_lock;
};

class COwner : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; }
    std::string GetOwnerName() const override { return "PC1"; }
};

// An installation in T:\DCS (the example ZDcs.ini and texts) and a program folder T:\PRG.
class DcsCoreTest : public CoreTest
{
  protected:
    // The order matters: the files must be on the drive and the ini name set before CIni::Init
    // reads them. The core object and the service thread are left to the tests, which may still
    // change ZDcs.ini or the factories first.
    void SetUp() override
    {
        CoreTest::SetUp();
        Journal().clear();
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        // Without machines the start needs no machine factory; tests that want some write their
        // own MachinesCount and read the ini again.
        m_ini = WithGeneral(ReadFile(example / "ZDcs.ini"), "MachinesCount", "0");
        drive.Write("DCS/ZDcs.ini", m_ini);
        drive.Write("DCS/ZDcs_1033.txt", ReadFile(example / "ZDcs_1033.txt"));
        for (int n = 1; n <= 3; ++n)
            fs::create_directories(drive.Native() / "DCS" / ("Shift." + std::to_string(n)));
        fs::create_directories(drive.Native() / "PRG");
        // The names are written in lower case although the directory is DCS, so the set-up also
        // depends on Windows-form paths being found regardless of case.
        SetIniFileName("t:\\dcs\\ZDcs.ini");
        CDcs::SetProgramFolder("T:\\PRG\\");
        events = std::make_unique<CEventList>();
        requests = std::make_unique<CServerRequestList>();
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        ASSERT_EQ(ini->Init(), S_OK);
        // CoreTest::SetUp left the state at PROGSTATE_RUNNING. It has to be reset here, or the
        // tests that poll for PROGSTATE_RUNNING after a thread start would stop waiting before
        // CDcs::Init has run.
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;
    }
    void TearDown() override
    {
        // The factories are process-wide; without the reset the fakes of one test would still be
        // installed in the next.
        ResetDcsFactories();
        requests.reset();
        ini.reset();
        events.reset();
        CDcs::SetProgramFolder("");
        SetIniFileName("");
        CoreTest::TearDown();
    }
    // setupcopy32 as a shell script with the given body.
    void WriteSetupCopy(const std::string& body)
    {
        // The name has no ".exe", as CDcs::Init looks for T:\PRG\setupcopy32. The temporary stream
        // is closed at the end of its statement, so the script is complete before it is made
        // executable.
        const fs::path p = drive.Native() / "PRG" / "setupcopy32";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // nFailingMachine is the index, from 0, of the machine whose Init throws; -1 lets them all
    // succeed. bFiles is what each machine answers to HasCurrentShiftFiles. Call it before
    // CDcs::Init, which creates the objects.
    void InstallFakes(int nFailingMachine = -1, bool bFiles = true)
    {
        // Starts from the factories in force, so that members not replaced here keep their present
        // value.
        tagDcsFactories f = GetDcsFactories();
        f.globalSheet = [](const std::string& file, VARIANT*, LCID) {
            Journal().push_back("sheet " + file);
            return std::make_unique<CFakeSheet>();
        };
        f.shiftControl = [] { return std::make_unique<CFakeShift>(); };
        // The captures are by value because the factory is called later from CDcs::Init, when the
        // parameters of InstallFakes no longer exist.
        f.machine = [nFailingMachine, bFiles](int n) {
            return std::make_unique<CFakeMachine>(n, n == nFailingMachine, bFiles);
        };
        SetDcsFactories(f);
    }
    std::string PrgFolderNative() const { return (drive.Native() / "PRG").string(); }

    DriveDir drive;
    std::string m_ini;
    std::unique_ptr<CEventList> events;
    std::unique_ptr<CServerRequestList> requests;
    std::unique_ptr<CIni> ini;
};

// No script is written here, so the first step of the start fails. The later steps must not have
// run, and Finish has to cope with an object that holds nothing.
TEST_F(DcsCoreTest, MissingSetupCopyFailsTheStartWithError2)
{
    CDcs dcs;
    EXPECT_EQ(dcs.Init(), E_FAIL);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 2);
    EXPECT_EQ(Errors()[0].strExtMsg, "T:\\PRG\\setupcopy32");
    EXPECT_EQ(Errors()[0].strFunction, "CDcs::Init");
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    EXPECT_EQ(CDispResults::GetThisPtr(false), nullptr); // nothing else was made
    dcs.Finish();                                        // nothing to delete, no error
    EXPECT_EQ(Errors().size(), 1u);
}

// The tool is found and runs, but reports failure through its exit code. That is told apart from a
// missing tool, which gives error 2.
TEST_F(DcsCoreTest, SetupCopyExitCodeOneIsError58)
{
    WriteSetupCopy("exit 1");
    CDcs dcs;
    EXPECT_EQ(dcs.Init(), E_FAIL);
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors()[0].lErrorNo, 58);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
}

TEST_F(DcsCoreTest, StartsWithoutMachinesCopyObjectAndProxy)
{
    // What setupcopy32 writes into [general] applies at this start.
    drive.Write("DCS/ZDcs.ini.new", WithGeneral(m_ini, "ArchivMaxAgeInDays", "77"));
    // SetUp has already read the old ini. The script puts the new one in its place during Init, so
    // the value 77 below proves that Init waits for the tool and then reads the file again.
    const std::string dir = (drive.Native() / "DCS").string();
    WriteSetupCopy("cp '" + dir + "/ZDcs.ini.new' '" + dir + "/ZDcs.ini'");
    // This file decides whether a copy object is made. SetUp does not write it; removing it states
    // the condition, and a file that is not there is no error for fs::remove.
    fs::remove(drive.Native() / "DCS" / "dcs_copy.ini");
    CDcs dcs;
    ASSERT_EQ(dcs.Init(), S_OK) << (Errors().empty() ? "" : Errors()[0].strExtMsg);
    EXPECT_EQ(ini->m_nArchivMaxAgeInDays.load(), 77);
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(dcs.GetMachineCount(), 0u);
    EXPECT_TRUE(dcs.CheckMachineFiles());
    EXPECT_FALSE(dcs.HasCopyObject());
    EXPECT_FALSE(dcs.HasProxyServer()); // not registered: no error, no trace
    EXPECT_EQ(CountTraces("Copy Instructions"), 0);
    EXPECT_EQ(CountTraces("TCP Interface"), 0);
    EXPECT_NE(CDispResults::GetThisPtr(false), nullptr);
    EXPECT_NE(CDispFetch::GetThisPtr(false), nullptr);
    EXPECT_NE(CProcessData::GetThisPtr(false), nullptr);
    // Nothing calls OnProcessEvent in this test, so the event stays in the queue and can be
    // counted.
    EXPECT_EQ(events->GetQueueLength(), 1u); // EVT_PROG_START
    tagShiftSnapshot snapshot;
    EXPECT_TRUE(GetDcsShiftSnapshot(snapshot));
    EXPECT_FALSE(snapshot.bHasInfo); // the default shift control reports no shift
    const std::vector<std::string> order = {
        "Start 'setupcopy32.exe'\r\n", "Init CDispResults\r\n",  "CDispFetch\r\n", "CProcessData\r\n",
        "Init CShiftCTRL\r\n",         "Send EVT_PROG_START\r\n"};
    // Only the lines named in the list are kept, compared as whole text. Other traces may come in
    // between without breaking the test, but a missing, repeated or swapped step does.
    std::vector<std::string> own;
    for (const std::string& line : dcs_test::CapturedTraces())
        if (std::find(order.begin(), order.end(), line) != order.end()) own.push_back(line);
    EXPECT_EQ(own, order);

    dcs.Finish();
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(CDispResults::GetThisPtr(false), nullptr);
    EXPECT_EQ(CProcessData::GetThisPtr(false), nullptr);
    // A regular Finish leaves PROGSTATE_SHUTDOWN, whereas a failed Init has set PROGSTATE_STOPPED.
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_SHUTDOWN);
}

// A client's age is counted up to 29 s, so a ping interval of 29 s or more never sends a
// keep-alive: the start lists that once. The example installation uses an interval that works.
TEST_F(DcsCoreTest, APingIntervalThatSendsNoKeepAliveIsListedOnceAtTheStart)
{
    EXPECT_LT(ini->m_nPingInterval, CNetObj::MAX_CONTACT_AGE) << "examples/installation: ZDcs.ini";
    WriteSetupCopy("exit 0");
    // 28 and 29 are the two sides of the limit: 28 is below 29 and gives no entry, 29 is already
    // listed. 300 shows that values far above it are treated alike.
    for (const auto& [value, bListed] : {std::pair{"28", false}, std::pair{"29", true}, std::pair{"300", true}}) {
        SCOPED_TRACE(value);
        drive.Write("DCS/ZDcs.ini", WithGeneral(m_ini, "PingInterval", value));
        ASSERT_EQ(ini->Init(), S_OK);
        // Each round expects exactly one error or none, so what an earlier round listed has to go
        // first.
        CBasicError::ClearErrorList();
        CDcs dcs;
        ASSERT_EQ(dcs.Init(), S_OK);
        const auto errors = Errors();
        if (bListed) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].lErrorNo, 15);
            EXPECT_EQ(errors[0].strFunction, "CDcs::Init");
            EXPECT_EQ(errors[0].strExtMsg, std::string("Section: [general], key: PingInterval, value: ") + value +
                                               " (no keep-alive: below 29 s)");
        } else {
            EXPECT_TRUE(errors.empty());
        }
        dcs.Finish();
    }
}

// The network proxy's server object as the service sees it: what it was told, in order.
class CFakeProxyServer final : public dcs::com::ComObject<CFakeProxyServer, ISimDcsSvr, ISimDcsSvrAccess>
{
  public:
    ~CFakeProxyServer() override { Journal().push_back("release"); }
    HRESULT SetAccess(BSTR bind, BSTR peers) override
    {
        Journal().push_back("access " + Text(bind) + " " + Text(peers));
        return S_OK;
    }
    HRESULT SetIdleTimeout(LONG seconds) override
    {
        Journal().push_back("idle " + std::to_string(seconds));
        return S_OK;
    }
    HRESULT StartServer(LONG port, LONG timeout, LONG trace) override
    {
        Journal().push_back("start " + std::to_string(port) + " " + std::to_string(timeout) + " " +
                            std::to_string(trace));
        return S_OK;
    }
    HRESULT StopServer() override
    {
        Journal().push_back("stop");
        return S_OK;
    }

  private:
    // Takes the length from the BSTR itself and shows a null pointer as "(null)", so the journal
    // tells null from an empty string.
    static std::string Text(BSTR b) { return b ? dcs::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b))) : "(null)"; }
};

HRESULT CreateFakeProxyServer(IUnknown* outer, REFIID riid, void** ppv)
{
    return CFakeProxyServer::CreateObject(outer, riid, ppv);
}

// Both builds of the service start through CDcs::Init: with the proxy registered, its server
// gets the listener's access keys before it is started on TCP_Port, and Finish stops it.
TEST_F(DcsCoreTest, StartsTheProxyServerWithTheAccessKeysFirst)
{
    std::string text = m_ini;
    text = WithGeneral(text, "TCP_Port", "2020");
    text = WithGeneral(text, "TCP_BindAddress", "127.0.0.1");
    text = WithGeneral(text, "TCP_AllowedPeers", "10.1.0.0/16,private");
    text = WithGeneral(text, "TCP_IdleTimeout", "45");
    text = WithGeneral(text, "DebugLevel", "15");
    drive.Write("DCS/ZDcs.ini", text);
    // SetUp read the unchanged example, so the object must read the file again to hold the TCP
    // keys written above.
    ASSERT_EQ(ini->Init(), S_OK);
    WriteSetupCopy("exit 0");
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    dcs::com::RegisterBuiltinClass(CLSID_CSimDcsSvr, &CreateFakeProxyServer, dcs::com::ThreadingModel::Both);
    {
        // The inner block deletes the core object while COM is still initialised and the class
        // registered; the journal is checked again only after that, when the last reference is
        // gone.
        CDcs dcs;
        ASSERT_EQ(dcs.Init(), S_OK) << (Errors().empty() ? "" : Errors()[0].strExtMsg);
        EXPECT_TRUE(dcs.HasProxyServer());
        EXPECT_EQ(CountTraces("TCP Interface"), 1);
        // Address, peers, the 45 seconds and port 2020 arrive unchanged from the ini. Both access
        // calls must stand before the start, or the listener would briefly run without its limits.
        EXPECT_EQ(Journal(),
                  (std::vector<std::string>{"access 127.0.0.1 10.1.0.0/16,private", "idle 45", "start 2020 15000 8"}));
        dcs.Finish();
        EXPECT_FALSE(dcs.HasProxyServer());
    }
    // The server has to be stopped before it is released, and each happens once, though Finish and
    // the destructor both run.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"access 127.0.0.1 10.1.0.0/16,private", "idle 45",
                                                   "start 2020 15000 8", "stop", "release"}));
    EXPECT_TRUE(Errors().empty());
    // The class table outlives the test; left registered, the fake would also be started by tests
    // that expect no proxy.
    dcs::com::UnregisterBuiltinClass(CLSID_CSimDcsSvr);
    CoUninitialize();
}

TEST_F(DcsCoreTest, MachineObjectsFromTheFactoriesAndTheFinishOrder)
{
    WriteSetupCopy("exit 0");
    drive.Write("DCS/dcs_copy.ini", "[x]\n");
    drive.Write("DCS/ZDcs.ini", WithGeneral(m_ini, "MachinesCount", "2"));
    ASSERT_EQ(ini->Init(), S_OK);
    // With bFiles false CheckMachineFiles must answer false; without machines, as in the test
    // above, it answers true.
    InstallFakes(-1, false);
    {
        CDcs dcs;
        ASSERT_EQ(dcs.Init(), S_OK);
        EXPECT_EQ(dcs.GetMachineCount(), 2u);
        EXPECT_TRUE(dcs.HasCopyObject());
        EXPECT_EQ(CountTraces("Copy Instructions:"), 1);
        EXPECT_FALSE(dcs.CheckMachineFiles());
        dcs.Finish();
    }
    // The shift control was given a pointer to the sheet, so the sheet has to be deleted last. The
    // machines go before both, in index order.
    const std::vector<std::string> expected = {"sheet t:\\dcs\\global.xls",
                                               "shift init",
                                               "machine init 0",
                                               "machine init 1",
                                               "~machine 0",
                                               "~machine 1",
                                               "~shift",
                                               "~sheet"};
    EXPECT_EQ(Journal(), expected);
    EXPECT_TRUE(Errors().empty());
}

// The rows of the system item TOPICS, one topic each.
std::vector<std::string> SystemTopicRows()
{
    // The item is an array of rows, and each row is itself an array whose column 0 holds the
    // topic. An empty list must have an upper bound below 0, so that the loop is not entered.
    const _variant_t element = CSystemInfo::BuildItem("TOPICS", "DCS!TOPICS");
    std::vector<std::string> topics;
    for (LONG r = 0; r <= GetSafeArrayUBound(element.parray, 1); ++r) {
        _variant_t row, cell;
        SafeArrayGetElement(element.parray, &r, &row);
        const LONG c = 0;
        SafeArrayGetElement(row.parray, &c, &cell);
        topics.push_back(static_cast<const char*>(_bstr_t(cell)));
    }
    return topics;
}

// Both builds of the service start through CDcs::Init: the system item TOPICS lists the
// machines' topics in configuration order while the machine objects exist.
TEST_F(DcsCoreTest, TopicsItemListsTheMachinesWhileTheyExist)
{
    WriteSetupCopy("exit 0");
    drive.Write("DCS/ZDcs.ini", WithGeneral(m_ini, "MachinesCount", "3"));
    ASSERT_EQ(ini->Init(), S_OK);
    InstallFakes();
    CDcs dcs;
    ASSERT_EQ(dcs.Init(), S_OK);
    EXPECT_EQ(SystemTopicRows(), (std::vector<std::string>{"Line1", "Line2", "Line3"}));
    dcs.Finish();
    // The objects are gone after Finish although dcs still exists, so the item must be empty
    // rather than list deleted machines.
    EXPECT_EQ(SystemTopicRows(), std::vector<std::string>());
}

// Of three machines index 1 throws: machine 0 is kept, machine 1 is not counted and machine 2 is
// not initialised, which gives the count 1. The error thrown by the fake is listed once, and
// Finish still deletes what had been made, down to the sheet.
TEST_F(DcsCoreTest, AFailingMachineStopsTheStartAndFinishCleansUp)
{
    WriteSetupCopy("exit 0");
    drive.Write("DCS/ZDcs.ini", WithGeneral(m_ini, "MachinesCount", "3"));
    ASSERT_EQ(ini->Init(), S_OK);
    InstallFakes(1);
    CDcs dcs;
    EXPECT_EQ(dcs.Init(), E_FAIL);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 22);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    EXPECT_EQ(dcs.GetMachineCount(), 1u);
    dcs.Finish();
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Journal().back(), "~sheet");
}

// The fresh registry holds no text server, so the connection cannot succeed. CDcs takes the event
// without Init having run; the state only has to be PROGSTATE_RUNNING.
TEST_F(DcsCoreTest, HmiStartWithoutTextServerIsError42AfterOneRetry)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    {
        // The block deletes the core object before the global interface table is released and COM
        // is closed.
        CDcs dcs;
        events->AddEvent(tagEventEntry(EVT_VISI_START));
        const auto t0 = std::chrono::steady_clock::now();
        events->OnProcessEvent();
        // The elapsed time shows that there was a wait before the second try; the limit is a lower
        // one only, so a slow machine does not fail the test. One error for both tries is
        // expected.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0].lErrorNo, 42);
    }
    ReleaseDcsGlobalInterfaceTable();
    CoUninitialize();
}

TEST_F(DcsCoreTest, FileMoveEventRotatesTheShiftDirectories)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    // The file makes Shift.1, the directory of the running shift, non-empty. The event must move
    // it on to Shift.2 under the same name.
    drive.Write("DCS/Shift.1/D699_171226_A1.XLS", "running");
    CDcs dcs;
    EXPECT_FALSE(dcs.IsShiftDirEmpty());
    events->AddEvent(tagEventEntry(EVT_FILE_MOVE));
    events->OnProcessEvent();
    // The clean-up may still be working when OnProcessEvent returns, so the test waits for it, at
    // most 10 s, before it looks at the directories and they are removed.
    EXPECT_TRUE(WaitForArchiveCleanups(10000));
    EXPECT_TRUE(dcs.IsShiftDirEmpty());
    EXPECT_TRUE(fs::exists(drive.Native() / "DCS" / "Shift.2" / "D699_171226_A1.XLS"));
}

// ---------------------------------------------------------------------------------------------
// Service thread
// ---------------------------------------------------------------------------------------------

class DcsThreadTest : public DcsCoreTest
{
  protected:
    // The test clock is process-wide; it goes back to real time before the base class takes the
    // service objects down.
    void TearDown() override
    {
        dcs::clock::ResetClockForTest();
        DcsCoreTest::TearDown();
    }
};

TEST_F(DcsThreadTest, TicksCloserThan200msAreSkippedAndTheLoadTraceComesEvery60th)
{
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 17;
    st.wHour = 8;
    st.wSecond = 10;
    ASSERT_TRUE(dcs::clock::SetClockForTest(st));
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CEventRecorder recorder;
    // The thread object is not started. OnTimer runs on the test's own thread and delivers the
    // event before it returns, so the count can be checked at once.
    CDcsThread thread;
    thread.OnTimer();
    EXPECT_EQ(recorder.Count(EVT_TIMER), 1);
    dcs::clock::AdvanceClock(199);
    thread.OnTimer();
    EXPECT_EQ(recorder.Count(EVT_TIMER), 1); // skipped
    dcs::clock::AdvanceClock(1);
    thread.OnTimer();
    EXPECT_EQ(recorder.Count(EVT_TIMER), 2);
    dcs::clock::AdvanceClock(60000); // the same mark a minute later: skipped
    thread.OnTimer();
    EXPECT_EQ(recorder.Count(EVT_TIMER), 2);
    // The seconds start at 10.200, so step 49 is at 59.200 and step 50 at 0.200 of the next
    // minute. That smaller mark must count as a new tick, or the total would not be 2 + 60 = 62.
    for (int i = 0; i < 60; ++i) {
        dcs::clock::AdvanceClock(1000);
        thread.OnTimer();
    }
    EXPECT_EQ(recorder.Count(EVT_TIMER), 62);
    // Ticks 0 and 60.
    EXPECT_EQ(CountTraces("; Timing; Kernel: "), 2);
    const auto traces = dcs_test::CapturedTraces();
    const auto it = std::find_if(traces.begin(), traces.end(),
                                 [](const std::string& s) { return s.find("Timing") != std::string::npos; });
    ASSERT_NE(it, traces.end());
    EXPECT_TRUE(std::regex_search(*it, std::regex("Kernel: [0-9.]+%; User: [0-9.]+%; Summe: [0-9.]+%$"))) << *it;
}

// No dispatcher knows the topic NOWHERE_1. The request must end in the error state instead of
// staying open, with the item name in the error so that the client's mistake can be found. The
// second request, which carries no value, has to end the same way.
TEST_F(DcsThreadTest, RequestsNoHandlerServesEndInState8WithError34)
{
    COwner owner;
    CDcsThread thread;
    _variant_t value(7L);
    requests->AddRequest(&owner, 5, "NOWHERE_1!A1", REQ_MODE_WRITE, &value);
    EXPECT_TRUE(FAILED(thread.OnNewRequest(5)));
    EXPECT_EQ(requests->GetRequestState(5), REQ_STATE_ERROR);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 34);
    EXPECT_EQ(Errors()[0].strExtMsg, "NOWHERE_1!A1");
    EXPECT_EQ(Errors()[0].strFunction, "CDcsThread::OnNewRequest");

    requests->AddRequest(&owner, 6, "NOWHERE_1!A1", REQ_MODE_NONE);
    EXPECT_TRUE(FAILED(thread.OnNewRequest(6)));
    EXPECT_EQ(requests->GetRequestState(6), REQ_STATE_ERROR);
    EXPECT_EQ(Errors().size(), 2u);
}

// The sources are asked while only the request list exists: the count and lines come from it, and
// what depends on a core object must answer with a neutral value instead of failing.
TEST_F(DcsThreadTest, MainWindowSourcesReadTheServiceObjects)
{
    auto sources = MakeDcsMainDlgSources();
    int n = -1;
    ASSERT_TRUE(sources->GetRequestCount(n));
    EXPECT_EQ(n, 0);
    COwner owner;
    requests->AddRequest(&owner, 1, "M01_1!A1", REQ_MODE_NONE);
    requests->AddRequest(&owner, 2, "M01_1!B2", REQ_MODE_CYCLIC);
    ASSERT_TRUE(sources->GetRequestCount(n));
    EXPECT_EQ(n, 2);
    const auto lines = sources->CopyRequestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].first.find("M01_1!B2"), std::string::npos);
    // Nothing is held after the copy: an entry can go at once.
    requests->RemoveRequest(1);
    EXPECT_EQ(requests->GetCount(), 1u);
    EXPECT_EQ(sources->GetTcpState(), -1); // no core object
    EXPECT_EQ(sources->GetClientCount(), 0);
    EXPECT_FALSE(sources->IsVisiConnected());
    tagShiftSnapshot snapshot;
    EXPECT_FALSE(sources->GetShiftSnapshot(snapshot));
}

TEST_F(DcsThreadTest, RunAndShutDown)
{
    WriteSetupCopy("exit 0");
    // Declared outside the block, so the recorder is still there for events that arrive while the
    // service thread ends.
    CEventRecorder recorder;
    {
        auto control = MakeDcsServiceThread();
        control->Start();
        // The start runs on the thread: state 2 once CDcs::Init succeeded.
        for (int i = 0; i < 500 && CBasicError::GetModuleInfo().nProgState != PROGSTATE_RUNNING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_RUNNING)
            << (Errors().empty() ? "" : Errors()[0].strExtMsg);
        EXPECT_NE(GetProcessEventsThread(), 0u);
        // 0 means that the core object exists but no TCP server runs, as no proxy is registered
        // here; without a core object the answer is -1, as checked at the end.
        EXPECT_EQ(GetDcsTcpState(), 0);
        // The first tick arrives from the ticker at once.
        for (int i = 0; i < 300 && recorder.Count(EVT_TIMER) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(recorder.Count(EVT_TIMER), 1);
        EXPECT_EQ(recorder.Count(EVT_PROG_START), 1);

        // The program's exit: EVT_SHUT_DOWN delivered before state 3, then the thread ends.
        ::PushEvent(tagEventEntry(EVT_SHUT_DOWN));
        PostProcessEvents();
        EXPECT_TRUE(WaitForShutdownDelivered(SHUTDOWN_DELIVERY_WAIT_MS));
        EXPECT_EQ(recorder.Count(EVT_SHUT_DOWN), 1);
        // The test plays the part of the program here: it sets the state only after the event was
        // delivered, and only then asks the thread to quit.
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
        control->PostQuit();
        EXPECT_TRUE(control->WaitForEnd(20000));
        EXPECT_FALSE(control->IsFinishing());
    }
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    // The numbered traces mark the stages of the shutdown. Each must come exactly once, which
    // shows that the clean-up ran through to its end and was not repeated.
    EXPECT_EQ(CountTraces("CDcsThread::FinishThread 1"), 1);
    EXPECT_EQ(CountTraces("CDcsThread::FinishThread 2"), 1);
    EXPECT_EQ(CountTraces("CDcs::Finish 4"), 1);
    EXPECT_EQ(GetProcessEventsThread(), 0u);
    EXPECT_EQ(GetDcsCoreObject(), nullptr);
    EXPECT_EQ(GetDcsTcpState(), -1);
    // The text after << is evaluated only when the check fails, so Errors()[0] is not read from an
    // empty list.
    EXPECT_TRUE(Errors().empty()) << Errors()[0].strFunction << " " << Errors()[0].strExtMsg;
}

TEST_F(DcsThreadTest, FailedStartLeavesState4WithoutTicker)
{
    CEventRecorder recorder;
    auto control = MakeDcsServiceThread();
    control->Start(); // no setupcopy32
    for (int i = 0; i < 500 && CBasicError::GetModuleInfo().nProgState != PROGSTATE_STOPPED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    // In a good start the first tick comes at once, so 1.2 s without EVT_TIMER shows that no
    // ticker was started.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(recorder.Count(EVT_TIMER), 0);
    ASSERT_FALSE(Errors().empty());
    // The list is newest first, so back() is the first error reported, the cause of the failed
    // start, even if others followed it.
    EXPECT_EQ(Errors().back().lErrorNo, 2);
    // The thread is still asked to quit after a failed start, and it has to end within the 20 s as
    // it does after a good one.
    control->PostQuit();
    EXPECT_TRUE(control->WaitForEnd(20000));
}

} // namespace
