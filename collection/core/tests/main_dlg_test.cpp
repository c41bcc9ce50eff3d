// The main window's model: status lines, lists, exit and close rules, the start timer and the
// stop of the service thread.
#include "collection/core/MainDlg.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/StdText.h"
#include "platform/win/Threads.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace
{

using dcs_test::CoreTest;

// Runs a real CMainDlg against three fakes: the sources answer what the status lines and lists ask
// for, the user interface records boxes and lists, and the service thread counts its calls. A test
// sets fields of a fake or the global program state, calls OnPaint, OnCommand, OnTimer or StopDCS,
// and reads the item texts and the records. What travels by message, such as the start timer or a
// repaint from another thread, needs Pump before it can be checked. The fixture builds the texts
// and the event list before the dialog and takes them down after it.
class CFakeSources : public CMainDlgSources
{
  public:
    bool IsVisiConnected() const override { return bVisi; }
    // On false the caller's snapshot stays untouched. The model must then show the third state
    // text, "No shift", and leave the begin time blank.
    bool GetShiftSnapshot(tagShiftSnapshot& s) const override
    {
        if (!bShiftCtrl) return false;
        s = shift;
        return true;
    }
    int GetClientCount() const override { return static_cast<int>(clients.size()); }
    std::vector<tagClientRow> GetClients() const override { return clients; }
    // Writes 7 even when it returns false. That way the blank request line in the first test
    // proves that the model goes by the return value and not by the number.
    bool GetRequestCount(int& n) const override
    {
        n = 7;
        return bRequestTable;
    }
    // Holds the lock just while the lines are built and returns them by value. The model can
    // therefore show the list after the lock is gone, which CFakeUi::ShowList checks on the same
    // mutex.
    std::vector<std::pair<std::string, std::string>> CopyRequestLines() const override
    {
        std::lock_guard<std::mutex> guard(tableLock);
        return {{"line 1", "detail 1"}, {"line 2", "detail 2"}};
    }
    int GetTcpState() const override { return tcp; }

    bool bVisi = false;
    bool bShiftCtrl = false;
    tagShiftSnapshot shift;
    std::vector<tagClientRow> clients;
    bool bRequestTable = false;
    // 1 is shown as "Yes" and 0 as "No"; the tests check no text for the initial -1.
    int tcp = -1;
    // Mutable because the const CopyRequestLines locks it. CFakeUi keeps a plain pointer to it, so
    // the sources must outlive the dialog that owns the fake.
    mutable std::mutex tableLock;
};

class CFakeUi : public CMainDlgUi
{
  public:
    explicit CFakeUi(std::mutex* pTableLock) : m_pTableLock(pTableLock) {}
    // Keeps the text alone and returns the preset answer at once, so a test chooses the user's
    // button before it sends the command.
    int MessageBox(const std::string& strText, const std::string&, UINT nType, CListDlg*) override
    {
        boxes.push_back(strText);
        return answer;
    }
    void ShowList(const tagMainListDlg& spec, CUsesListDlg*) override
    {
        // Nothing may hold the request table while a dialog is open.
        tableFreeWhileOpen = m_pTableLock->try_lock();
        // A successful try_lock owns the mutex. Without this unlock the next CopyRequestLines
        // would block for good.
        if (tableFreeWhileOpen) m_pTableLock->unlock();
        lists.push_back(spec);
    }
    void ClearList(CListDlg*) override { ++clears; }
    void ShowInfo() override {}

    std::vector<std::string> boxes;
    std::vector<tagMainListDlg> lists;
    int answer = MAINDLG_IDOK;
    bool tableFreeWhileOpen = false;
    int clears = 0;

  private:
    std::mutex* m_pTableLock;
};

class CFakeThread : public CMainDlgServiceThread
{
  public:
    // Kept outside the thread object because the dialog owns that object and may destroy it in
    // StopDCS, while the test still has to read the counts afterwards.
    struct Log {
        int starts = 0;
        int quits = 0;
        int waits = 0;
        int finishingWaits = 3; // waits that run out while inside CDcs::Finish
        bool stuck = false;     // never ends
    };
    explicit CFakeThread(Log& log) : m_log(log) {}
    void Start() override
    {
        ++m_log.starts;
        m_bStarted = true;
    }
    bool IsStarted() const override { return m_bStarted; }
    void PostQuit() override { ++m_log.quits; }
    // Ignores the time limit and returns at once, so the number of calls decides and not the
    // clock. With finishingWaits at 3, calls 1 to 3 return false and call 4 returns true.
    bool WaitForEnd(DWORD) override
    {
        ++m_log.waits;
        if (m_log.stuck) return false;
        return m_log.waits > m_log.finishingWaits;
    }
    // Asked after a wait has already been counted, hence the <=: after the third failed wait 3 <=
    // 3 still says finishing. A stuck thread says no, which lets StopDCS give up.
    bool IsFinishing() const override { return !m_log.stuck && m_log.waits <= m_log.finishingWaits; }

  private:
    Log& m_log;
    bool m_bStarted = false;
};

class MainDlgTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        dir = std::make_unique<dcs_test::DriveDir>();
        // The part after the colon is a placeholder that the model replaces: "Run mode      : x"
        // becomes "Run mode      : Running". IDC_F_PRG_STATUS is left out on purpose to get the
        // missing-key marker. IDC_L_VISI is not here either, so its expected label does not come
        // from this file.
        dir->Write("ZDcs_1033.txt", "[Text]\n"
                                    "IDS_YES_NO=Yes|No\n"
                                    "IDS_ACTIVE_PASSIVE=Active,Passive,No shift\n"
                                    "IDS_CLOSE_VISI=Stop the HMI first\n"
                                    "IDS_CANT_CLOSE=Cannot close now\n"
                                    "IDS_CLIENT_HEADER=Client|Type|Id\n"
                                    "[Dialog]\n"
                                    "IDC_L_RUN_MODE=Run mode      : x\n"
                                    "IDC_L_ERRORS=Errors in List    : x\n"
                                    "IDC_L_SHIFT_ACTIVE=Shift state : x\n"
                                    "IDC_L_SHIFT_CHAR=Shift char  : x\n"
                                    "IDC_L_SHIFT_BEGIN=Shift begin : x\n"
                                    "IDC_L_SHIFT_END=Shift end   : x\n"
                                    "IDC_L_CLIENTS=Connected Clients    : x\n"
                                    "IDC_L_REQUESTS=Total Client Requests: x\n"
                                    "IDC_L_TCP_ITF=TCP interface loaded : x\n"
                                    "IDC_ASK_EXIT=Really exit?\n"
                                    "[Buttons]\n"
                                    "IDOK=OK\n");
        text = std::make_unique<CStdText>();
        // The text file is found from the program's path and the language number: ZDcs.exe with
        // 1033 leads to ZDcs_1033.txt in the same directory. The file must be written before this
        // call; the fixture creates no ZDcs.exe.
        ASSERT_EQ(text->InitFromModulePath((dir->Native() / "ZDcs.exe").string(), 1033), S_OK);
        sources = std::make_shared<CFakeSources>();
        events = std::make_unique<CEventList>();
        // Each StartDCS can get a fresh fake thread from this factory, and all of them count into
        // the fixture's one threadLog.
        dlg = std::make_unique<CMainDlg>(sources, [this] { return std::make_unique<CFakeThread>(threadLog); });
        auto fakeUi = std::make_unique<CFakeUi>(&sources->tableLock);
        // Taken before the move, since fakeUi is empty afterwards. The pointer is good for as long
        // as dlg lives.
        ui = fakeUi.get();
        dlg->SetUi(std::move(fakeUi));
        // The program state is global, so each test begins from a known one. The timer test
        // depends on it, because the timer starts no thread in PROGSTATE_STOPPED.
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;
    }
    void TearDown() override
    {
        // The dialog goes first because it was built last, on top of the texts and events. From
        // here on ui dangles.
        dlg.reset();
        events.reset();
        text.reset();
        dir.reset();
        CoreTest::TearDown();
    }
    // Serves the window's messages for a while.
    void Pump(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // The result is dropped, so a quit message that arrives during Pump goes unnoticed.
            // The exit test calls PumpMainDlgMessages itself for that reason.
            PumpMainDlgMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<dcs_test::DriveDir> dir;
    std::unique_ptr<CStdText> text;
    std::shared_ptr<CFakeSources> sources;
    std::unique_ptr<CEventList> events;
    std::unique_ptr<CMainDlg> dlg;
    CFakeUi* ui = nullptr;
    CFakeThread::Log threadLog;
};

TEST_F(MainDlgTest, StatusLinesShowLabelsAndValues)
{
    ASSERT_TRUE(dlg->Create());
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CAppError(3, "x", "test").AddToList();
    sources->clients = {{"PC1|TCP", 0x10000}, {"PC2|DCOM", 0x20000}};
    sources->tcp = 1;
    dlg->OnPaint();
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_RUN_MODE), "Run mode      : Running"); // label from the text file
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_ERRORS), "Errors in List    : 1");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_CLIENTS), "Connected Clients    : 2");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_REQUESTS), "Total Client Requests: "); // no table
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_TCP_ITF), "TCP interface loaded : Yes");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_VISI), "VisiWin connected : No");
    // Without shift control the third entry of IDS_ACTIVE_PASSIVE is used; further down an
    // inactive shift picks the second, "Passive".
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_ACTIVE), "Shift state : No shift");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_BEGIN), "Shift begin : ");
    // A missing key shows its marker, a text without ":" is left alone; control 1000 keeps its
    // template text.
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_F_PRG_STATUS), "[Dialog].IDC_F_PRG_STATUS");

    sources->bShiftCtrl = true;
    sources->shift.bHasInfo = true;
    sources->shift.bActive = false;
    sources->shift.tBegin = COleDateTime(2026, 12, 17, 6, 0, 0);
    sources->shift.tEnd = COleDateTime(2026, 12, 17, 14, 0, 0);
    // Both numbers count from zero: letter index 1 gives "B" and shift number 2 is shown as 3,
    // together "B3".
    sources->shift.nLetterIdx = 1;
    sources->shift.nShiftNo = 2;
    sources->bRequestTable = true;
    sources->bVisi = true;
    sources->tcp = 0;
    dlg->OnPaint();
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_ACTIVE), "Shift state : Passive");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_CHAR), "Shift char  : B3");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_BEGIN), "Shift begin : 17.12.2026 06:00:00");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_SHIFT_END), "Shift end   : 17.12.2026 14:00:00");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_REQUESTS), "Total Client Requests: 7");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_TCP_ITF), "TCP interface loaded : No");
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_VISI), "VisiWin connected : Yes");

    // A repaint asked from another thread runs on the window's thread.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    // The join makes sure the request has been made before pumping starts. The new state shows up
    // without a direct OnPaint call here.
    std::thread([this] { dlg->Invalidate(); }).join();
    Pump(50);
    EXPECT_EQ(dlg->GetItemText(CMainDlg::IDC_L_RUN_MODE), "Run mode      : Stopped");
}

TEST_F(MainDlgTest, ListsOfClientsRequestsAndErrors)
{
    // The name is split at its bars. Two parts fill the first two columns; with three, the middle
    // one goes to the second column and the outer two are joined, so "PC1|A|TCP" gives "PC1, TCP"
    // and "A". The id is printed in hexadecimal.
    sources->clients = {{"PC1|TCP", 0x10000}, {"PC1|A|TCP", 0x20000}};
    dlg->OnCommand(CMainDlg::ID_CLIENT_LIST);
    ASSERT_EQ(ui->lists.size(), 1u);
    const auto& clients = ui->lists[0];
    EXPECT_EQ(clients.nDlgId, 2);
    ASSERT_EQ(clients.lines.size(), 2u);
    EXPECT_EQ(clients.lines[0].first, " PC1  | TCP| 0x10000");
    EXPECT_EQ(clients.lines[1].first, " PC1, TCP| A  | 0x20000");
    EXPECT_TRUE(clients.strButton1.empty());

    dlg->OnCommand(CMainDlg::ID_REQUEST_LIST);
    ASSERT_EQ(ui->lists.size(), 2u);
    EXPECT_EQ(ui->lists[1].lines.size(), 2u);
    EXPECT_TRUE(ui->tableFreeWhileOpen);

    CAppError(5, "first", "f").AddToList();
    CAppError(6, "second", "f").AddToList();
    dlg->OnCommand(CMainDlg::ID_ERROR_LIST);
    ASSERT_EQ(ui->lists.size(), 3u);
    const auto& errors = ui->lists[2];
    EXPECT_EQ(errors.nDlgId, 0);
    EXPECT_FALSE(errors.strButton1.empty());
    EXPECT_FALSE(errors.strButton2.empty());
    ASSERT_EQ(errors.lines.size(), 2u);
    EXPECT_NE(errors.lines[0].second.find("first"), std::string::npos); // oldest first
    // The clear button empties the error list and the dialog.
    dlg->OnListDlgButton(0, 0, reinterpret_cast<CListDlg*>(ui));
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(ui->clears, 1);
}

TEST_F(MainDlgTest, ExitIsGreyedWhileTheHmiRunsAndCloseAsksOutsideShutdown)
{
    ASSERT_TRUE(dlg->Create());
    EXPECT_TRUE(dlg->IsMenuItemEnabled(CMainDlg::ID_EXIT));
    // Events are handled by hand on this thread, so it is registered as their thread. The
    // registration is global and is set back to 0 once both events are through.
    SetProcessEventsThread(::GetCurrentThreadId());
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    events->AddEvent(tagEventEntry(EVT_VISI_START));
    events->OnProcessEvent();
    Pump(30);
    EXPECT_FALSE(dlg->IsMenuItemEnabled(CMainDlg::ID_EXIT));
    dlg->OnCommand(CMainDlg::ID_EXIT); // greyed: nothing happens
    EXPECT_TRUE(ui->boxes.empty());
    events->AddEvent(tagEventEntry(EVT_VISI_STOP));
    events->OnProcessEvent();
    Pump(30);
    SetProcessEventsThread(0);
    EXPECT_TRUE(dlg->IsMenuItemEnabled(CMainDlg::ID_EXIT));

    // Exit asks; Cancel keeps the program, OK posts the quit message.
    ui->answer = 2;
    dlg->OnCommand(CMainDlg::ID_EXIT);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0], "Really exit?");
    // True means that no quit message was found, so Cancel posted none. The same call returns
    // false after OK.
    EXPECT_TRUE(PumpMainDlgMessages());
    ui->answer = MAINDLG_IDOK;
    dlg->OnCommand(CMainDlg::ID_EXIT);
    EXPECT_FALSE(PumpMainDlgMessages());

    EXPECT_FALSE(dlg->OnCloseQuery());
    sources->bVisi = true;
    EXPECT_FALSE(dlg->OnCloseQuery());
    // Two boxes came from the exit questions and two from the refused closes, so the close texts
    // sit at indexes 2 and 3. The HMI connection decides which text is shown.
    ASSERT_EQ(ui->boxes.size(), 4u);
    EXPECT_EQ(ui->boxes[2], "Cannot close now");
    EXPECT_EQ(ui->boxes[3], "Stop the HMI first");
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    EXPECT_TRUE(dlg->OnCloseQuery());
    EXPECT_EQ(ui->boxes.size(), 4u);
}

TEST_F(MainDlgTest, TimerStartsTheServiceThreadOnceAndOnlyInStateOne)
{
    // Set before Create so that the short delay applies and 200 ms of pumping is ample.
    sources->bVisi = true; // 10 ms
    ASSERT_TRUE(dlg->Create());
    Pump(200);
    EXPECT_EQ(threadLog.starts, 1);
    EXPECT_TRUE(dlg->HasServiceThread());
    // Five times the delay: a repeating timer would have raised the count by now.
    Pump(50);
    EXPECT_EQ(threadLog.starts, 1); // one-shot

    // In state 4 (a failed SInitServer) the timer starts nothing.
    dlg->Destroy();
    // A log of its own keeps the first dialog's start out of the count. It is declared before the
    // second dialog so that it outlives any fake holding a reference to it.
    CFakeThread::Log other;
    CMainDlg second(sources, [&other] { return std::make_unique<CFakeThread>(other); });
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    second.OnTimer(CMainDlg::TIMER_START);
    EXPECT_EQ(other.starts, 0);
}

TEST_F(MainDlgTest, StopWaitsForAThreadInsideFinishAndGivesUpAStuckOne)
{
    dlg->SetStopWait(10);
    dlg->StartDCS();
    dlg->StopDCS();
    EXPECT_EQ(threadLog.quits, 1);
    EXPECT_EQ(threadLog.waits, 4); // three ran out inside Finish, the fourth saw the end
    // Three waits ran out, yet one entry is expected: the delay is reported once per stop, not
    // once per wait.
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].strFunction, "CMainDlg::StopDCS");
    EXPECT_FALSE(dlg->HasServiceThread());

    CBasicError::ClearErrorList();
    // Assigns in place, so the factory's reference stays good and finishingWaits is back at 3. The
    // next line then makes the thread stuck.
    threadLog = {};
    threadLog.stuck = true;
    dlg->StartDCS();
    dlg->StopDCS();
    EXPECT_EQ(threadLog.waits, 1); // stuck elsewhere: left behind after one wait
    EXPECT_TRUE(Errors().empty());
    EXPECT_FALSE(dlg->HasServiceThread());
}

TEST_F(MainDlgTest, FailedStartIsReported)
{
    // An empty pointer from the factory plays the failed start. This dialog has no user interface
    // set, so the error list is where the failure must appear.
    CMainDlg noThread(sources, [] { return std::unique_ptr<CMainDlgServiceThread>(); });
    noThread.StartDCS();
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].lErrorNo, 1);
    EXPECT_EQ(Errors()[0].strFunction, "CMainDlg::StartDCS");
}

} // namespace
