// The main window's model: the status page, the timer's clean-up, the list dialogs and their
// buttons, the module list, and the close.
#include "dataserver/MainFrame.h"
#include "dataserver/VBComItf.h"
#include "dataserver/ZDasApp.h"
#include "dataserver/tests/DasTestSupport.h"
#include "dataserver/tests/TestExtItf.h"
#include "foundation/Log.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

namespace
{

using das_test::g_moduleScripts;
using Module0 = das_test::CTestExtItf<0>;

class RecordingUi : public CMainFrameUi
{
  public:
    void MessageBox(const std::string& strText, const std::string& strCaption, CListDlg* pOver) override
    {
        boxes.emplace_back(strText, strCaption);
    }
    void ShowList(const tagDasListDlg& spec, CUsesListDlg* pOwner) override { lists.push_back(spec); }
    void ClearList(CListDlg* pDlg) override { ++cleared; }
    int GetAnchorLine(CListDlg*) override { return anchor; }
    LONG GetDlgWindow(CListDlg*) override { return 4711; }
    void ShowAbout() override { ++about; }

    std::vector<std::pair<std::string, std::string>> boxes;
    std::vector<tagDasListDlg> lists;
    int cleared = 0;
    int about = 0;
    int anchor = -1;
};

class RecordingRequestClient : public CRequestClient
{
  public:
    void OnNewData(DWORD) override { ++calls; }
    void OnNewLinkStatus(DWORD, bool) override { ++calls; }
    int calls = 0;
};

class Sink final : public dcs::com::ComObject<Sink, IVBComEvents>
{
  public:
    HRESULT OnNewData() override { return S_OK; }
    HRESULT OnNewLinkStatus(LONG bActive) override
    {
        (bActive ? up : down)++;
        return S_OK;
    }
    std::atomic<int> up{0}, down{0};
};

class MainFrameTest : public das_test::RequestListTest
{
  protected:
    void SetUp() override
    {
        RequestListTest::SetUp();
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (auto& s : g_moduleScripts)
            s.Reset();
        Module0::Register();
        auto ui = std::make_unique<RecordingUi>();
        m_ui = ui.get();
        m_frame.SetUi(std::move(ui));
    }
    void TearDown() override
    {
        m_app.reset();
        Module0::Unregister();
        dcs::clock::ResetClockForTest();
        ::CoUninitialize();
        RequestListTest::TearDown();
    }
    // An application object whose module list holds progIds, started.
    void StartModules(const std::vector<std::string>& progIds)
    {
        m_app = std::make_unique<CZDasApp>(m_dir.Path("ZDas.exe"));
        // The application's text table is the process's now.
        EXPECT_EQ(m_app->GetTextTable().InitFromModulePath(m_dir.Path("ZDas.exe"), 1033), S_OK);
        m_app->GetExtItfHost().SetProgIds(progIds);
        m_app->GetExtItfHost().Start(1033, 0, m_dir.Path("ZDas.ini"));
    }
    // A stopped request of a connection that was lost afterwards.
    void StoppedRequest()
    {
        Connect(m_pPc12);
        const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
        m_list->StopLink(id);
        m_pPc12->SetServiceLink(false);
        ASSERT_EQ(m_list->GetCount(), 1u);
    }

    CMainFrame m_frame;
    RecordingUi* m_ui = nullptr;
    std::unique_ptr<CZDasApp> m_app;
};

TEST_F(MainFrameTest, StatusPageCountsErrorsConnectionsObjectsRequestsAndModules)
{
    CAppError(3, "a", "Test").AddToList();
    CAppError(4, "b", "Test").AddToList();
    Connect(m_pPc12);
    CCVBComItf* pVB1 = nullptr;
    CCVBComItf* pVB2 = nullptr;
    ASSERT_EQ(CCVBComItf::Create(&pVB1), S_OK);
    ASSERT_EQ(CCVBComItf::Create(&pVB2), S_OK);
    m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    StartModules({Module0::ProgId(), "DasTest.NoSuchModule"});
    // The failed module's error is one more in the list.
    const std::vector<std::string> expected = {"Errors in the list: 3", "Connections: 3, connected: 1",
                                               "User objects: 2", "Requests: 1", "Interface modules: 2"};
    EXPECT_EQ(m_frame.GetStatusLines(), expected);
    pVB1->Release();
    pVB2->Release();
}

// The clean-up runs at the first tick, then once more than 20 s lie between now and the last
// one, in either direction of the clock.
TEST_F(MainFrameTest, TimerCleansUpEvery20SecondsAndAfterTheClockWasSetBack)
{
    SYSTEMTIME start{2026, 12, 4, 17, 8, 0, 0, 0};
    ASSERT_TRUE(dcs::clock::SetClockForTest(start, 0.0));
    StoppedRequest();
    m_frame.OnTimer();
    EXPECT_EQ(m_list->GetCount(), 0u) << "first tick";
    StoppedRequest();
    dcs::clock::AdvanceClock(20000);
    m_frame.OnTimer();
    EXPECT_EQ(m_list->GetCount(), 1u) << "20 s are not more than 20 s";
    dcs::clock::AdvanceClock(1000);
    m_frame.OnTimer();
    EXPECT_EQ(m_list->GetCount(), 0u) << "21 s";
    StoppedRequest();
    dcs::clock::AdvanceClock(1000);
    m_frame.OnTimer();
    EXPECT_EQ(m_list->GetCount(), 1u);
    SYSTEMTIME back = start; // a minute before the last clean-up
    back.wMinute = 7;
    back.wSecond = 21;
    ASSERT_TRUE(dcs::clock::SetClockForTest(back, 0.0));
    m_frame.OnTimer();
    EXPECT_EQ(m_list->GetCount(), 0u) << "clock set back a minute";
}

TEST_F(MainFrameTest, MenuCommandsOpenTheirListDialogs)
{
    struct Case {
        UINT nCommand;
        int nDlgId;
        const char* title;
        const char* button1;
        const char* button2;
    };
    const Case cases[] = {
        {ID_REQUEST_LIST_CMD, 0, "IDS_REQUEST_TITLE", "", ""},
        {ID_SERVER_LIST_CMD, 1, "IDS_SERVERLIST_TITLE", "", ""},
        {ID_ERROR_LIST_CMD, 2, "IDS_ERROR_HIST_TITLE", "BT_ClsList", "BT_CREATE_LOG_FILE"},
        {ID_ITF_LIST_CMD, 3, "IDS_ITF_LIST_TITLE", "BT_ShowExtItfWin", ""},
    };
    StartModules({});
    m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        m_ui->lists.clear();
        m_frame.OnCommand(c.nCommand);
        ASSERT_EQ(m_ui->lists.size(), 1u);
        const tagDasListDlg& spec = m_ui->lists[0];
        std::string title, b1, b2;
        CStdText::GetText("Text", c.title, title);
        if (*c.button1) CStdText::GetText("Buttons", c.button1, b1);
        if (*c.button2) CStdText::GetText("Buttons", c.button2, b2);
        EXPECT_EQ(spec.nDlgId, c.nDlgId);
        EXPECT_EQ(spec.strTitle, title);
        EXPECT_EQ(spec.strOk, "OK");
        EXPECT_EQ(spec.strButton1, b1);
        EXPECT_EQ(spec.strButton2, b2);
    }
    // One row per request, per connection; the error list is empty; no modules.
    m_frame.OnCommand(ID_REQUEST_LIST_CMD);
    EXPECT_EQ(m_ui->lists.back().lines.size(), 1u);
    m_frame.OnCommand(ID_SERVER_LIST_CMD);
    EXPECT_EQ(m_ui->lists.back().lines.size(), 3u);
    m_frame.OnCommand(ID_ITF_LIST_CMD);
    EXPECT_TRUE(m_ui->lists.back().lines.empty());
    m_frame.OnCommand(ID_APP_ABOUT_CMD);
    EXPECT_EQ(m_ui->about, 1);
}

// Menu 128 translated by the shipped texts: every command keeps its meaning in its text and help
// (the keys go by position: popup "_" item); a command without help shows NoHelp.
TEST_F(MainFrameTest, TranslatedMenuNamesEachCommandByItsPosition)
{
    for (const char* lcid : {"1033", "1031"}) {
        SCOPED_TRACE(lcid);
        const std::string program = m_dir.Path(std::string("L") + lcid + "/ZDas.exe");
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(das_test::ShippedTextFile(lcid), std::filesystem::path(program).parent_path() /
                                                                        (std::string("ZDas_") + lcid + ".txt"));
        CStdText text;
        ASSERT_EQ(text.InitFromModulePath(program, static_cast<LCID>(std::stoi(lcid))), S_OK);
        m_frame.TranslateMenu();
        struct Case {
            UINT nID;
            const char* key;
        };
        const Case cases[] = {{ID_APP_EXIT_CMD, "0_0"},   {ID_SERVER_LIST_CMD, "1_0"}, {ID_REQUEST_LIST_CMD, "1_1"},
                              {ID_ERROR_LIST_CMD, "1_2"}, {ID_ITF_LIST_CMD, "1_3"},    {ID_APP_ABOUT_CMD, "2_0"}};
        std::map<UINT, std::string> shown;
        for (const tagMenuItem& popup : m_frame.GetMenu().items)
            for (const tagMenuItem& item : popup.subMenu)
                shown[item.nID] = item.strText;
        for (const Case& c : cases) {
            std::string item, help;
            CStdText::GetText("Menus", c.key, item);
            CStdText::GetText("Menus", (std::string(c.key) + "_h").c_str(), help);
            EXPECT_EQ(shown[c.nID], item) << c.key;
            EXPECT_EQ(m_frame.GetMenuHelp(c.nID), help) << c.key;
        }
        // The texts say what the lists show: servers first, then requests.
        const bool bEnglish = std::string(lcid) == "1033";
        EXPECT_NE(shown[ID_SERVER_LIST_CMD].find("Server"), std::string::npos) << shown[ID_SERVER_LIST_CMD];
        EXPECT_NE(shown[ID_REQUEST_LIST_CMD].find(bEnglish ? "Request" : "Anforderung"), std::string::npos)
            << shown[ID_REQUEST_LIST_CMD];
        std::string noHelp;
        CStdText::GetText("Menus", "NoHelp", noHelp);
        EXPECT_EQ(m_frame.GetMenuHelp(4711), noHelp);
    }
}

TEST_F(MainFrameTest, ErrorListRowsAndItsClearAndSaveButtons)
{
    CAppError(7, "key", "Test").AddToList();
    CBasicError(_com_error(E_FAIL), nullptr, "Test").AddToList();
    const tagDasListDlg spec = m_frame.MakeErrorList();
    ASSERT_EQ(spec.lines.size(), 2u);
    // Newest first: the COM error's negative number in hex, then the application error.
    EXPECT_NE(spec.lines[0].first.find("0x80004005"), std::string::npos) << spec.lines[0].first;
    EXPECT_NE(spec.lines[1].first.find("         7"), std::string::npos) << spec.lines[1].first;
    EXPECT_FALSE(spec.lines[1].second.empty());

    // Save: the writer's path in IDS_SAVE_TO_LOG, titled with the window's title.
    std::string written;
    m_frame.SetLogWriter([&](std::string& path) {
        written = "saved";
        path = "C:\\ZarvoDcs\\ZDas.log";
        return true;
    });
    m_frame.OnListDlgButton(1, CMainFrame::DLG_ERRORS, nullptr);
    ASSERT_EQ(m_ui->boxes.size(), 1u);
    EXPECT_EQ(m_ui->boxes[0].first, "The error list was written to C:\\ZarvoDcs\\ZDas.log.");
    EXPECT_EQ(m_ui->boxes[0].second, " Zarvo Data Server");
    // A failed save shows nothing.
    m_frame.SetLogWriter([](std::string&) { return false; });
    m_frame.OnListDlgButton(1, CMainFrame::DLG_ERRORS, nullptr);
    EXPECT_EQ(m_ui->boxes.size(), 1u);
    // Clear empties the error list and the dialog's list.
    m_frame.OnListDlgButton(0, CMainFrame::DLG_ERRORS, nullptr);
    EXPECT_EQ(m_ui->cleared, 1);
    EXPECT_TRUE(m_frame.MakeErrorList().lines.empty());
}

// The save button writes the list into ZDas.log beside the program.
TEST_F(MainFrameTest, SaveWritesTheErrorListToTheLog)
{
    CLog log;
    const std::string path = m_dir.Path("ZDas.log");
    log.Init(path.c_str(), nullptr, 1024, 0.5f);
    CAppError(9, "saved error", "Test").AddToList();
    m_frame.SetLogWriter([&](std::string& strPath) {
        if (FAILED(CBasicError::WriteErrorListToLog(log))) return false;
        strPath = path;
        return true;
    });
    m_frame.OnListDlgButton(1, CMainFrame::DLG_ERRORS, nullptr);
    ASSERT_EQ(m_ui->boxes.size(), 1u);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("saved error"), std::string::npos);
}

// Rows: the module's name and field state + 1 of IDS_ITF_STATES; a module that failed (or whose
// call fails) shows ITF_ERROR with empty name and version. The extra button shows the module
// of the clicked line, and does nothing without one.
TEST_F(MainFrameTest, ModuleListShowsStatesAndItsButtonNeedsAClickedLine)
{
    StartModules({Module0::ProgId(), "DasTest.NoSuchModule"});
    tagDasListDlg spec = m_frame.MakeItfList();
    ASSERT_EQ(spec.lines.size(), 2u);
    const std::string format = DasListFormatHeader(spec.strHeader);
    EXPECT_EQ(spec.lines[0].first, DasListFormatLine(format, {"ZTest", "Running"}));
    EXPECT_EQ(spec.lines[0].second,
              "Module: ZTest\nVersion: 1.0.0.7\nProgID: " + Module0::ProgId() + "\nState: Running");
    EXPECT_EQ(spec.lines[1].first, DasListFormatLine(format, {"", "Error"}));
    EXPECT_EQ(spec.lines[1].second, "Module: \nVersion: \nProgID: DasTest.NoSuchModule\nState: Error");

    // A failing or throwing call, or a state out of range, never stops the list.
    g_moduleScripts[0].state = static_cast<tagItfSTATE>(42);
    EXPECT_EQ(m_frame.MakeItfList().lines[0].first, DasListFormatLine(format, {"ZTest", ""}));
    g_moduleScripts[0].state = ITF_RUN;
    g_moduleScripts[0].hrGetState = E_FAIL;
    EXPECT_EQ(m_frame.MakeItfList().lines[0].first, DasListFormatLine(format, {"", "Error"}));
    g_moduleScripts[0].hrGetState = S_OK;
    g_moduleScripts[0].bThrowAfterStart = true;
    EXPECT_EQ(m_frame.MakeItfList().lines[0].first, DasListFormatLine(format, {"", "Error"}));
    m_ui->anchor = 0;
    m_frame.OnListDlgButton(0, CMainFrame::DLG_MODULES, nullptr);
    EXPECT_EQ(g_moduleScripts[0].Calls().back(), "ShowInfo");
    g_moduleScripts[0].bThrowAfterStart = false;
    g_moduleScripts[0].Reset();

    CListDlg* const pDlg = nullptr; // the recording UI answers for the dialog
    m_ui->anchor = -1;
    m_frame.OnListDlgButton(0, CMainFrame::DLG_MODULES, pDlg);
    m_ui->anchor = 1; // the failed module: no object
    m_frame.OnListDlgButton(0, CMainFrame::DLG_MODULES, pDlg);
    m_ui->anchor = 5;
    m_frame.OnListDlgButton(0, CMainFrame::DLG_MODULES, pDlg);
    EXPECT_TRUE(g_moduleScripts[0].Calls().empty());
    m_ui->anchor = 0;
    m_frame.OnListDlgButton(0, CMainFrame::DLG_MODULES, pDlg);
    EXPECT_EQ(g_moduleScripts[0].Calls().back(), "ShowInfo");
    EXPECT_EQ(g_moduleScripts[0].hShowInfoParent, 4711);
    EXPECT_EQ(m_ui->cleared, 0) << "the module list's button never clears the error list";
    m_app->GetExtItfHost().Terminate();
}

TEST_F(MainFrameTest, MessagesOfTheRequestListOnlyWhileRunning)
{
    RecordingRequestClient client;
    const DWORD id = m_list->AddRequest(&client, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    Connect(m_pPc12);
    for (LONG state : {PROGSTATE_INIT, PROGSTATE_SHUTDOWN, PROGSTATE_SYSTEM_SHUTDOWN, PROGSTATE_RUNNING}) {
        CBasicError::GetModuleInfo().nProgState.store(state);
        m_frame.OnNewNetStatus(id);
    }
    EXPECT_EQ(client.calls, 1);
}

// The close: Stop(0) to the modules, or Stop(1) when Windows ends the session; every VBComItf
// client hears the link is gone and is cut off; the wait for the objects is bounded; the window
// goes and the message loop ends.
TEST_F(MainFrameTest, CloseStopsModulesCutsClientsAndEndsTheLoop)
{
    EXPECT_EQ(CMainFrame::VBCOM_WAIT_MS, 5000u);
    for (bool bSessionEnd : {false, true}) {
        SCOPED_TRACE(bSessionEnd ? "session end" : "close");
        for (auto& s : g_moduleScripts)
            s.Reset();
        CBasicError::GetModuleInfo().nProgState.store(PROGSTATE_RUNNING);
        CBasicError::GetModuleInfo().dwTraceFlags.store(4);
        StartModules({Module0::ProgId()});
        CMainFrame frame;
        ASSERT_TRUE(frame.Create());
        frame.StartTimer();
        frame.SetVBComWait(300);
        CCVBComItf* pVB = nullptr;
        ASSERT_EQ(CCVBComItf::Create(&pVB), S_OK);
        Sink* pSink = nullptr;
        ASSERT_EQ(Sink::Create(&pSink), S_OK);
        IConnectionPoint* pCP = nullptr;
        ASSERT_EQ(pVB->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, &pCP), S_OK);
        DWORD dwCookie = 0;
        ASSERT_EQ(pCP->Advise(static_cast<IVBComEvents*>(pSink), &dwCookie), S_OK);
        pCP->Release();

        const auto start = std::chrono::steady_clock::now();
        ::SendMessage(frame.GetSafeHwnd(), bSessionEnd ? WM_QUERYENDSESSION_MSG : WM_CLOSE, 0, 0);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The held object keeps the list from emptying: the close waited and went on.
        EXPECT_GE(elapsed, std::chrono::milliseconds(290));
        EXPECT_LT(elapsed, std::chrono::seconds(3));
        EXPECT_EQ(g_moduleScripts[0].lStopArg, bSessionEnd ? 1 : 0);
        EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(),
                  bSessionEnd ? PROGSTATE_SYSTEM_SHUTDOWN : PROGSTATE_SHUTDOWN);
        EXPECT_EQ(CBasicError::GetModuleInfo().dwTraceFlags.load(), bSessionEnd ? 0u : 4u);
        EXPECT_EQ(pSink->down.load(), 1);
        EXPECT_EQ(frame.GetSafeHwnd(), nullptr);
        EXPECT_FALSE(frame.IsTimerRunning());
        MSG msg{};
        bool bQuit = false;
        while (::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            bQuit = bQuit || msg.message == WM_QUIT;
        EXPECT_TRUE(bQuit);
        pVB->Release();
        pSink->Release();
        m_app->GetExtItfHost().Terminate();
        m_app.reset();
    }
}

} // namespace
