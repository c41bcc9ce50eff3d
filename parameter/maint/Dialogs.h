// ZphMaint's windows: the main dialog, the log window and the about box.
#pragma once

#include "parameter/maint/Log.h"
#include "platform/ui/Dialog.h"
#include "support/trace/Resize.h"

#include <functional>
#include <string>

namespace dcs::zphmaint
{

// Resource numbers.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_ZPHMAINT_DIALOG = 102;
constexpr int IDR_MAINFRAME = 133; // the program icon
constexpr int IDR_MENU_MAIN = 129;
constexpr int IDD_SHOW_LOG = 130;

// Controls.
constexpr int IDC_TARGET_MDB = 1000;
constexpr int IDC_SOURCE_MDB = 1001;
constexpr int IDC_START = 1010;
constexpr int IDC_DEBUG_LEVEL = 1011;
constexpr int IDC_SELECT_TARGET = 1012;
constexpr int IDC_SELECT_SOURCE = 1013;
constexpr int IDC_LOG_LIST = 1011;
constexpr int IDC_ABOUT_TEXT = 1013;

// Commands.
constexpr UINT IDM_ABOUTBOX = 16;
constexpr UINT ID_FILES_OPENLOGFILE = 32771;
constexpr UINT ID_FILES_SHOWINFODIALOG = 32774;
constexpr UINT ID_FILES_DELETELOGFILE = 32775;
constexpr UINT ID_FILES_SHOWDELETEMATERIAL = 32777;
constexpr UINT ID_APP_EXIT = 57665;

dcs::ui::DialogTemplate ZphMaintDialogTemplate();
dcs::ui::DialogTemplate ShowLogDialogTemplate();
dcs::ui::DialogTemplate AboutDialogTemplate();

// The log window: every logged text, line by line, until cleared. Modeless, hidden by "OK".
class CShowLogDlg : public CDialog, public CLogWindow
{
  public:
    explicit CShowLogDlg(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnSize(UINT type, int cx, int cy) override;

    // Empties the list.
    void Clear();
    // Appends each non-empty line of the text; the list scrolls sideways over the widest line.
    void AddText(const std::string& text) override;

    int WidestWidth() const { return m_nMaxWidth; }

  private:
    int m_nMaxWidth = 0;
    CResize m_resize;
};

class CAboutDlg : public CDialog
{
  public:
    explicit CAboutDlg(CWnd* pParent = nullptr);
    BOOL OnInitDialog() override;

  private:
    std::string m_strVersion;
};

// The main dialog: the two database paths, the debug level, "Start" and the menu.
class CZphMaintDlg : public CDialog
{
  public:
    explicit CZphMaintDlg(CWnd* pParent = nullptr);
    ~CZphMaintDlg() override;

    // The engineering copy run that "Start" calls (none: an empty run).
    void SetWork(std::function<void()> run) { m_run = std::move(run); }
    CShowLogDlg& LogWindow() { return m_logDlg; }

    BOOL OnInitDialog() override;
    BOOL OnCommand(UINT id, UINT code) override;
    void OnSysCommand(UINT id) override;
    void OnDestroy() override;

  private:
    void OnStart();
    void OnSelect(int idField);
    void OnOpenLogFile();
    void OnDeleteLogFile();
    void ShowAbout();

    std::function<void()> m_run;
    CShowLogDlg m_logDlg;
};

// The editor that opens the log file: the "editor" variable, else the system's notepad.
std::string LogEditorProgram();

} // namespace dcs::zphmaint
