// ZphMaint's dialogs on the headless view: the main dialog's fields, menu and commands, the log
// window and the about box.
#include "parameter/maint/Dialogs.h"
#include "parameter/maint/Info.h"
#include "parameter/maint/Log.h"
#include "platform/testkit/TestKit.h"
#include "platform/ui/CommonDialog.h"
#include "platform/ui/Headless.h"
#include "platform/ui/MessageBox.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace dcs::zphmaint;
using dcs::ui::HeadlessWindow;

namespace
{

// Runs the main dialog on the headless view; play drives it (nested modal dialogs go to
// nested, by template id).
class ZphMaintDialogTest : public ::testing::Test
{
  protected:
    // The settings are filled before a dialog exists, because the dialog takes its field texts,
    // caption and debug level from g_info. InitLog then creates an empty log in the test's own
    // folder.
    void SetUp() override
    {
        g_info = SInfo{};
        g_info.sVersion = "1.2.3";
        g_info.sTargetMdb = "C:\\Brandchange\\Recipe.mdb";
        g_info.sSourceMdb = "/Eng/Source.mdb";
        g_info.nDbgLevel = 10;
        g_info.sLogFile = dir_.File("ZphMaint.log");
        InitLog(g_info.sLogFile, false);
    }
    // Undoes the global state that outlives a test: the window pointer would otherwise refer to a
    // destroyed dialog, and the empty path makes later WriteLog calls return without touching the
    // disk.
    void TearDown() override
    {
        SetLogWindow(nullptr);
        InitLog("", false);
        g_info = SInfo{};
    }

    // The host is declared before the dialog and so outlives it. DoModal hands each modal dialog
    // to the driver, which tells the main dialog from nested ones by its address. A nested dialog
    // is not played but recorded: the about box by its text, others as "?", so that an unexpected
    // dialog shows up in the comparison.
    void RunMainDialog(const std::function<void(CZphMaintDlg&, HeadlessWindow&)>& play)
    {
        dcs::ui::ScopedHeadlessHost host;
        CZphMaintDlg dlg;
        dlg.SetWork([this] { ++runs_; });
        host.SetDriver([&](CDialog& d, HeadlessWindow& w) {
            if (&d == &dlg)
                play(dlg, w);
            else
                nested_.push_back(d.Template().id == IDD_ABOUTBOX ? d.GetDlgItemText(IDC_ABOUT_TEXT) : "?");
        });
        dlg.DoModal();
    }

    dcs::testkit::TempDir dir_{"zphmaint_dialogs"};
    int runs_ = 0;
    std::vector<std::string> nested_;
    std::vector<dcs::ui::MessageBoxRequest> boxes_;
    int boxAnswer_ = IDOK;
    // Declared after boxes_ and boxAnswer_, so it is destroyed before the members its lambda uses.
    // The answer is read when a box appears, so a test can change boxAnswer_ between two commands.
    dcs::ui::ScopedMessageBoxSink boxSink_{[this](const dcs::ui::MessageBoxRequest& r) {
        boxes_.push_back(r);
        return boxAnswer_;
    }};
};

} // namespace

TEST_F(ZphMaintDialogTest, InitialisationFillsFieldsCaptionMenusAndLogWindow)
{
    RunMainDialog([&](CZphMaintDlg& dlg, HeadlessWindow& w) {
        EXPECT_EQ(dlg.GetWindowText(), "ZphMaint - (Version: 1.2.3)");
        EXPECT_EQ(dlg.GetDlgItemText(IDC_TARGET_MDB), "C:\\Brandchange\\Recipe.mdb");
        EXPECT_EQ(dlg.GetDlgItemText(IDC_SOURCE_MDB), "/Eng/Source.mdb");
        EXPECT_EQ(dlg.GetDlgItemText(IDC_DEBUG_LEVEL), "10");
        EXPECT_EQ(w.IconId(), IDR_MAINFRAME);
        ASSERT_EQ(w.SystemMenuItems().size(), 2u);
        EXPECT_EQ(w.SystemMenuItems()[0].id, 0u);
        EXPECT_EQ(w.SystemMenuItems()[1].text, "&About ZphMaint...");
        EXPECT_EQ(w.Menu().id, IDR_MENU_MAIN);

        CShowLogDlg& log = dlg.LogWindow();
        ASSERT_TRUE(IsWindow(log.m_hWnd));
        EXPECT_FALSE(IsWindowVisible(log.m_hWnd));
        EXPECT_EQ(log.GetWindowText(), "Process Infos");
        // The test sets no log window itself, so the one entry in the list shows that the dialog
        // registered its own. The text arrives although the window is still hidden.
        LogText("shown in the window", 0, "", kLogInfo);
        EXPECT_EQ(dcs::ui::Window::FromHandle(log.GetDlgItem(IDC_LOG_LIST))->Count(), 1);

        // The about box from the menu, the system menu (low four bits ignored); other system
        // commands do nothing here.
        w.MenuCommand(IDM_ABOUTBOX);
        w.SystemCommand(IDM_ABOUTBOX);
        // The system may use the low four bits of a system command, so the about id has to be
        // recognised with 0x3 added. The next call, with 0xF060 (SC_CLOSE), must not open the box.
        dlg.OnSysCommand(IDM_ABOUTBOX | 0x3);
        dlg.OnSysCommand(0xF060);
        w.MenuCommand(ID_FILES_SHOWINFODIALOG);
        EXPECT_TRUE(IsWindowVisible(log.m_hWnd));
        w.MenuCommand(ID_APP_EXIT);
        EXPECT_TRUE(w.Ended());
    });
    // Three entries: one from the menu, two from the system commands.
    EXPECT_EQ(nested_, (std::vector<std::string>(3, "ZphMaint, Version: 1.2.3")));
}

// Start copies the fields to g_info, shows and empties the log window and then calls the work
// function, which here just counts its runs.
TEST_F(ZphMaintDialogTest, StartTakesFieldsAndDebugLevelThenRuns)
{
    RunMainDialog([&](CZphMaintDlg& dlg, HeadlessWindow& w) {
        CShowLogDlg& log = dlg.LogWindow();
        log.AddText("old run");
        w.Type(IDC_TARGET_MDB, "/Data/New Target.mdb");
        w.Type(IDC_SOURCE_MDB, "");
        w.Type(IDC_DEBUG_LEVEL, "5x0"); // digits only: "50"
        w.Click(IDC_START);
        EXPECT_EQ(runs_, 1);
        EXPECT_EQ(g_info.sTargetMdb, "/Data/New Target.mdb");
        EXPECT_EQ(g_info.sSourceMdb, "");
        EXPECT_EQ(g_info.nDbgLevel, 50);
        EXPECT_TRUE(IsWindowVisible(log.m_hWnd));
        // The work function logs nothing, so zero entries means that Start removed "old run".
        EXPECT_EQ(dcs::ui::Window::FromHandle(log.GetDlgItem(IDC_LOG_LIST))->Count(), 0);
        // 500 lies outside 0 to 100 and gives 10. The level was 50 before, so the check tells a
        // reset to 10 from a level left unchanged.
        w.Type(IDC_DEBUG_LEVEL, "500");
        w.Click(IDC_START);
        EXPECT_EQ(g_info.nDbgLevel, 10);
        w.MenuCommand(ID_FILES_SHOWDELETEMATERIAL); // not there yet: nothing happens
    });
    EXPECT_EQ(runs_, 2);
    EXPECT_TRUE(nested_.empty());
}

TEST_F(ZphMaintDialogTest, SelectAsksForADatabaseAndCancelKeepsTheField)
{
    std::vector<dcs::ui::CommonDialogRequest> requests;
    // An empty optional stands for a cancelled dialog. The sink refers to this variable, so
    // filling it later changes the answer to the next request.
    std::optional<dcs::ui::CommonDialogAnswer> answer;
    dcs::ui::ScopedCommonDialogSink sink([&](const dcs::ui::CommonDialogRequest& r) {
        requests.push_back(r);
        return answer;
    });
    RunMainDialog([&](CZphMaintDlg& dlg, HeadlessWindow& w) {
        w.Click(IDC_SELECT_TARGET); // cancelled
        EXPECT_EQ(dlg.GetDlgItemText(IDC_TARGET_MDB), "C:\\Brandchange\\Recipe.mdb");
        answer = dcs::ui::CommonDialogAnswer{};
        answer->fileName = "/Eng/Chosen.mdb";
        w.Click(IDC_SELECT_SOURCE);
        EXPECT_EQ(dlg.GetDlgItemText(IDC_SOURCE_MDB), "/Eng/Chosen.mdb");
    });
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, dcs::ui::CommonDialogKind::Open);
    EXPECT_EQ(requests[0].filter, "Database (*.mdb)|*.mdb");
    // Each request starts from the text in its own field, the target first and then the source.
    EXPECT_EQ(requests[0].fileName, "C:\\Brandchange\\Recipe.mdb");
    EXPECT_EQ(requests[1].fileName, "/Eng/Source.mdb");
}

TEST_F(ZphMaintDialogTest, OpenAndDeleteLogFile)
{
    // The editor: a script that writes its arguments, one a line.
    const std::string argsFile = dir_.File("editor-args.txt");
    const std::string editor = dir_.File("editor.sh");
    // The arguments go to a ".part" file that is renamed at the end, so once argsFile exists it is
    // complete. The temporary stream closes at the end of the statement, before the script is run.
    std::ofstream(editor) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << argsFile << ".part'\nmv '"
                          << argsFile << ".part' '" << argsFile << "'\n";
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    dcs::testkit::ScopedEnv editorEnv("editor", editor);

    RunMainDialog([&](CZphMaintDlg&, HeadlessWindow& w) {
        WriteLog("a line", "", kLogInfo);
        w.MenuCommand(ID_FILES_OPENLOGFILE);
        EXPECT_TRUE(boxes_.empty());
        // The editor runs as a process of its own, so the test polls for its output for up to 200
        // x 10 ms, about two seconds. If nothing comes, the text stays empty and the comparison
        // below fails.
        for (int i = 0; i < 200 && !std::filesystem::exists(argsFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(argsFile);
        std::string line, all;
        while (std::getline(in, line))
            all += line + "|";
        // Each argument ends with "|", so an extra argument or a path split in two would show.
        EXPECT_EQ(all, g_info.sLogFile + "|");

        // Cancel has to leave the file in place and OK has to delete it. Both commands ask, which
        // makes the two boxes counted below.
        boxAnswer_ = IDCANCEL;
        w.MenuCommand(ID_FILES_DELETELOGFILE);
        EXPECT_TRUE(std::filesystem::exists(g_info.sLogFile));
        boxAnswer_ = IDOK;
        w.MenuCommand(ID_FILES_DELETELOGFILE);
        EXPECT_FALSE(std::filesystem::exists(g_info.sLogFile));
        ASSERT_EQ(boxes_.size(), 2u);
        EXPECT_EQ(boxes_[1].text, "Delete log file?");
        EXPECT_EQ(boxes_[1].type & MB_TYPEMASK, MB_OKCANCEL);

        w.MenuCommand(ID_FILES_OPENLOGFILE); // no log file now
        ASSERT_EQ(boxes_.size(), 3u);
        EXPECT_EQ(boxes_[2].text, "Es wurde noch keine Log-Datei erstellt!");
        // The next line creates the file again.
        LogText("again", 0, "", kLogInfo);
        EXPECT_TRUE(std::filesystem::exists(g_info.sLogFile));
    });
}

TEST(ZphMaintLogWindow, LinesWidestExtentAndResize)
{
    dcs::ui::ScopedHeadlessHost host;
    CShowLogDlg log;
    ASSERT_TRUE(log.Create());
    auto* list = dcs::ui::Window::FromHandle(log.GetDlgItem(IDC_LOG_LIST));
    ASSERT_NE(list, nullptr);
    // The text is split at line feeds and empty lines are dropped, so it gives two entries. The
    // "%s" has to come through unformatted.
    log.AddText("short\n\nmuch longer line %s\n");
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->ItemText(1), "much longer line %s");
    // The extent is the widest line plus the width of "mmm" as a margin. A shorter line added
    // later must not reduce it; Clear sets it back to 0.
    const int widest = list->TextWidth("much longer line %s") + list->TextWidth("mmm");
    EXPECT_EQ(log.WidestWidth(), widest);
    EXPECT_EQ(list->HorizontalExtent(), widest);
    log.AddText("tiny");
    EXPECT_EQ(list->HorizontalExtent(), widest);
    log.Clear();
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(log.WidestWidth(), 0);

    // The list grows with the window, OK moves with the lower right corner.
    auto* window = static_cast<HeadlessWindow*>(dcs::ui::Window::FromHandle(log.m_hWnd));
    RECT okBefore{}, listBefore{};
    GetWindowRect(log.GetDlgItem(IDOK), &okBefore);
    GetWindowRect(log.GetDlgItem(IDC_LOG_LIST), &listBefore);
    const SIZE size = window->ClientSize();
    window->ResizeClient(size.cx + 40, size.cy + 30);
    RECT ok{}, lst{};
    GetWindowRect(log.GetDlgItem(IDOK), &ok);
    GetWindowRect(log.GetDlgItem(IDC_LOG_LIST), &lst);
    EXPECT_EQ(ok.left - okBefore.left, 40);
    EXPECT_EQ(ok.top - okBefore.top, 30);
    // An unchanged width shows that the button moved by 40 and was not stretched, while the list
    // keeps its left edge and grows.
    EXPECT_EQ(ok.right - ok.left, okBefore.right - okBefore.left);
    EXPECT_EQ(lst.left, listBefore.left);
    EXPECT_EQ(lst.right - listBefore.right, 40);
    EXPECT_EQ(lst.bottom - listBefore.bottom, 30);

    // OK hides the window. It was made with Create, not DoModal, so the test destroys it itself
    // while the host still exists.
    window->Click(IDOK);
    EXPECT_FALSE(IsWindowVisible(log.m_hWnd));
    log.DestroyWindow();
}
