/*
 * Builds three dialogs from templates made in code and connects them with the global settings and
 * the log. The main dialog owns the log window as a member, creates it hidden while it initializes
 * and registers it with the log. Start copies the fields into g_info, shows the emptied log window
 * and calls the work function, which gets its input from there and not through arguments. When the
 * main dialog goes, the log must be detached before the log window is destroyed.
 */
#include "parameter/maint/Dialogs.h"

#include "parameter/maint/Info.h"
#include "platform/ui/CommonDialog.h"
#include "platform/ui/WaitCursor.h"
#include "platform/win/Environment.h"
#include "platform/win/Files.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"

#include <sys/stat.h>
#include <vector>

namespace dcs::zphmaint
{

using dcs::ui::ControlKind;
using dcs::ui::DialogTemplate;

namespace
{

constexpr const char* kAboutMenuText = "&About ZphMaint..."; // string 101

std::string EnvironmentValue(const char* name)
{
    char small[1];
    // A call with size 0 copies nothing and returns the size needed; 0 means there is no such
    // variable.
    DWORD needed = GetEnvironmentVariableA(name, small, 0);
    if (needed == 0) return {};
    std::vector<char> buffer(needed + 1);
    DWORD n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A count of 0 means an empty value or a failure, and one that reaches the buffer size means
    // the value grew between the two calls; both give an empty string.
    return n == 0 || n >= buffer.size() ? std::string() : std::string(buffer.data(), n);
}

} // namespace

DialogTemplate ZphMaintDialogTemplate()
{
    DialogTemplate t;
    t.id = IDD_ZPHMAINT_DIALOG;
    // "$1" is a mark that CZphMaintDlg::OnInitDialog replaces with the program version.
    t.caption = "ZphMaint - (Version: $1)";
    t.fontName = "MS Shell Dlg";
    t.fontPoints = 8;
    t.cx = 320;
    t.cy = 176;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME;
    const DWORD edit = WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
    const DWORD button = WS_VISIBLE | WS_TABSTOP;
    t.controls = {
        {-1, ControlKind::GroupBox, "Files", 7, 5, 306, 58, WS_VISIBLE},
        {-1, ControlKind::Static, "&Target database:", 14, 20, 66, 8, WS_VISIBLE},
        {IDC_TARGET_MDB, ControlKind::Edit, "", 82, 18, 174, 12, edit},
        {IDC_SELECT_TARGET, ControlKind::Button, "Select", 262, 17, 44, 14, button},
        {-1, ControlKind::Static, "&Source database:", 14, 42, 66, 8, WS_VISIBLE},
        {IDC_SOURCE_MDB, ControlKind::Edit, "", 82, 40, 174, 12, edit},
        {IDC_SELECT_SOURCE, ControlKind::Button, "Select", 262, 39, 44, 14, button},
        {-1, ControlKind::GroupBox, "Logging", 7, 68, 306, 78, WS_VISIBLE},
        {IDC_DEBUG_LEVEL, ControlKind::Edit, "", 14, 82, 30, 12, edit | ES_NUMBER},
        {-1, ControlKind::Static, "De&bug Level \n(0 = only erros, - 100= all)", 50, 81, 150, 18, WS_VISIBLE},
        {-1, ControlKind::Static,
         "Program parameter:\nSilent mode (-s), Source database (-source=...)\n Target databse= (-target=...), "
         "Debug Level= (-dbg=...), Language=(-lcid=...)",
         14, 104, 292, 36, WS_VISIBLE},
        {IDC_START, ControlKind::Button, "Start", 256, 154, 57, 15, button | BS_DEFPUSHBUTTON},
    };
    t.menu.id = IDR_MENU_MAIN;
    t.menu.popups = {
        {"Files",
         {{ID_FILES_OPENLOGFILE, "&Open log file"},
          {ID_FILES_DELETELOGFILE, "&Delete log file"},
          {ID_FILES_SHOWINFODIALOG, "Show &Info Dialog"},
          {ID_FILES_SHOWDELETEMATERIAL, "Show Delete &Material Dialog"},
          {0, ""},
          {ID_APP_EXIT, "E&xit"}}},
        {"&About", {{IDM_ABOUTBOX, "Version"}}},
    };
    return t;
}

DialogTemplate ShowLogDialogTemplate()
{
    DialogTemplate t;
    t.id = IDD_SHOW_LOG;
    t.caption = "Process Infos";
    t.fontName = "Courier New";
    t.fontPoints = 8;
    t.cx = 320;
    t.cy = 180;
    // No close box: "OK" hides the window.
    t.style = WS_POPUP | WS_CAPTION | WS_THICKFRAME;
    // IDC_LOG_LIST has the same number, 1011, as the main dialog's debug level box. This works
    // because controls are looked up within their own dialog, so the two must not be put into one
    // template.
    t.controls = {
        {IDC_LOG_LIST, ControlKind::ListBox, "", 4, 4, 312, 152, WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL},
        {IDOK, ControlKind::Button, "OK", 266, 162, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
    };
    return t;
}

DialogTemplate AboutDialogTemplate()
{
    DialogTemplate t;
    t.id = IDD_ABOUTBOX;
    t.caption = "About ZphMaint";
    t.cx = 220;
    t.cy = 55;
    // The icon control carries its resource number as text, here "133". The text control starts
    // empty and is filled in OnInitDialog; its number, 1013, is also that of a main dialog button,
    // which is harmless while they stay in separate dialogs.
    t.controls = {
        {-1, ControlKind::Icon, std::to_string(IDR_MAINFRAME), 11, 17, 20, 20, WS_VISIBLE},
        {IDC_ABOUT_TEXT, ControlKind::Static, "", 40, 10, 170, 8, WS_VISIBLE | SS_NOPREFIX},
        {-1, ControlKind::Static, "Copyright (C) Zarvo & Co", 40, 25, 170, 8, WS_VISIBLE | SS_NOPREFIX},
        {IDOK, ControlKind::Button, "OK", 163, 36, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
    };
    return t;
}

std::string LogEditorProgram()
{
    std::string editor = EnvironmentValue("editor");
    // An empty variable counts like a missing one and leads to notepad.
    if (!editor.empty()) return editor;
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, sizeof system);
    return std::string(system) + "\\notepad.exe";
}

// ---- the log window ----

CShowLogDlg::CShowLogDlg(CWnd* pParent) : CDialog(ShowLogDialogTemplate(), pParent) {}

BOOL CShowLogDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_resize.AddControl(IDC_LOG_LIST, 0x30);
    m_resize.AddControl(IDOK, 0x33);
    m_resize.Init(m_hWnd);
    return TRUE;
}

// The base handler is not called, so the dialog is not ended: the window and its lines stay, and
// it can be shown again from the menu.
void CShowLogDlg::OnOK()
{
    ShowWindow(SW_HIDE);
}

// Cancelling has to hide as well, or the main dialog would be left with a log window that has
// ended.
void CShowLogDlg::OnCancel()
{
    ShowWindow(SW_HIDE);
}

void CShowLogDlg::OnSize(UINT type, int cx, int cy)
{
    m_resize.Resize(m_hWnd);
    Invalidate();
}

void CShowLogDlg::Clear()
{
    if (auto* list = dcs::ui::Window::FromHandle(GetDlgItem(IDC_LOG_LIST))) list->ResetContent();
    // The width must be reset together with the extent. If it stayed at 400, later lines up to 400
    // wide would not set the extent again and their ends could not be scrolled into view.
    m_nMaxWidth = 0;
    dcs::ui::SetHorizontalExtent(GetDlgItem(IDC_LOG_LIST), 0);
    Invalidate();
}

void CShowLogDlg::AddText(const std::string& text)
{
    HWND hList = GetDlgItem(IDC_LOG_LIST);
    auto* list = dcs::ui::Window::FromHandle(hList);
    // Without a list control the text is dropped, not kept for later.
    if (list == nullptr) return;
    size_t begin = 0;
    // For "a\n\nb" the pieces are "a", an empty one that is skipped, and "b"; begin then becomes
    // 5, past the size 4, and the loop ends. An empty text makes one pass and adds nothing.
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty()) {
            list->AddString(line);
            const int width = dcs::ui::GetTextWidth(hList, line);
            // The stored width includes the margin of "mmm". With a margin of 30, a line of 200
            // sets 230, a following one of 220 changes nothing and one of 231 sets 261.
            if (width > m_nMaxWidth) {
                m_nMaxWidth = width + dcs::ui::GetTextWidth(hList, "mmm");
                dcs::ui::SetHorizontalExtent(hList, m_nMaxWidth);
            }
        }
        begin = end + 1;
    }
    Invalidate();
}

// ---- the about box ----

CAboutDlg::CAboutDlg(CWnd* pParent) : CDialog(AboutDialogTemplate(), pParent), m_strVersion(g_info.sVersion) {}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetDlgItemText(IDC_ABOUT_TEXT, "ZphMaint, Version: " + m_strVersion);
    return TRUE;
}

// ---- the main dialog ----

CZphMaintDlg::CZphMaintDlg(CWnd* pParent) : CDialog(ZphMaintDialogTemplate(), pParent), m_logDlg(this) {}

// Detaches the log here too, before the member m_logDlg is destroyed, so that the log does not
// keep a pointer to a dead window even if OnDestroy has not run.
CZphMaintDlg::~CZphMaintDlg()
{
    SetLogWindow(nullptr);
    m_logDlg.DestroyWindow();
}

BOOL CZphMaintDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (*kAboutMenuText != '\0') {
        dcs::ui::AppendSystemMenuItem(m_hWnd, 0, "");
        dcs::ui::AppendSystemMenuItem(m_hWnd, IDM_ABOUTBOX, kAboutMenuText);
    }
    SetIcon(IDR_MAINFRAME);

    SetDlgItemText(IDC_TARGET_MDB, g_info.sTargetMdb);
    SetDlgItemText(IDC_SOURCE_MDB, g_info.sSourceMdb);
    SetDlgItemText(IDC_DEBUG_LEVEL, std::to_string(g_info.nDbgLevel));

    // The style has to be settled before Create, so that the window starts hidden; Start or the
    // menu shows it later.
    m_logDlg.Template().style &= ~WS_VISIBLE;
    m_logDlg.Create(this);
    m_logDlg.SetWindowText("Process Infos");

    std::string caption = GetWindowText();
    const size_t at = caption.find("$1");
    // Both characters of the mark are replaced: version 2.5 gives "ZphMaint - (Version: 2.5)", an
    // empty version "(Version: )".
    if (at != std::string::npos) caption.replace(at, 2, g_info.sVersion);
    SetWindowText(caption);

    // Registered only after Create, when the list that takes the lines exists.
    SetLogWindow(&m_logDlg);
    return TRUE;
}

void CZphMaintDlg::OnDestroy()
{
    // Nothing logs into the window after the main dialog has gone, and the window goes with it.
    SetLogWindow(nullptr);
    m_logDlg.DestroyWindow();
}

BOOL CZphMaintDlg::OnCommand(UINT id, UINT code)
{
    switch (id) {
    case IDC_START:
        OnStart();
        return TRUE;
    case IDC_SELECT_TARGET:
        OnSelect(IDC_TARGET_MDB);
        return TRUE;
    case IDC_SELECT_SOURCE:
        OnSelect(IDC_SOURCE_MDB);
        return TRUE;
    case ID_FILES_OPENLOGFILE:
        OnOpenLogFile();
        return TRUE;
    case ID_FILES_DELETELOGFILE:
        OnDeleteLogFile();
        return TRUE;
    case ID_FILES_SHOWINFODIALOG:
        m_logDlg.ShowWindow(SW_SHOW);
        return TRUE;
    case ID_FILES_SHOWDELETEMATERIAL:
        // The material code deletion dialog comes with the recipe database layer.
        return TRUE;
    case ID_APP_EXIT:
        // Exit is sent through this handler again as a cancel, which reaches the base class by the
        // default branch, so the menu and the cancel command close the dialog the same way.
        OnCommand(IDCANCEL, BN_CLICKED);
        return TRUE;
    case IDM_ABOUTBOX:
        ShowAbout();
        return TRUE;
    default:
        return CDialog::OnCommand(id, code);
    }
}

void CZphMaintDlg::OnSysCommand(UINT id)
{
    // Windows uses the low four bits of a system command itself, so they are masked off before
    // comparing: 0x13 still matches 0x10. The number of the about item must therefore have these
    // bits zero.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) ShowAbout();
}

void CZphMaintDlg::ShowAbout()
{
    CAboutDlg about(this);
    about.DoModal();
}

void CZphMaintDlg::OnStart()
{
    // Cleared before the run, so the list shows the lines of this run only.
    m_logDlg.Clear();
    m_logDlg.ShowWindow(SW_SHOW);
    g_info.sTargetMdb = GetDlgItemText(IDC_TARGET_MDB);
    g_info.sSourceMdb = GetDlgItemText(IDC_SOURCE_MDB);
    // The fields must be in g_info before the run starts. An entry of 500 becomes level 10; an
    // empty box keeps the current level.
    SetDebugLevel(GetDlgItemText(IDC_DEBUG_LEVEL));
    // The wait cursor lasts as long as this object, that is, through the whole run.
    CWaitCursor wait;
    if (m_run) m_run();
}

// The field serves both ways: its text is the proposed name, and the chosen file is written back
// to it. g_info changes only with Start.
void CZphMaintDlg::OnSelect(int idField)
{
    dcs::ui::CommonDialogRequest request;
    request.kind = dcs::ui::CommonDialogKind::Open;
    request.owner = m_hWnd;
    request.filter = "Database (*.mdb)|*.mdb";
    request.fileName = GetDlgItemText(idField);
    auto answer = dcs::ui::ShowCommonDialog(request);
    // A cancelled dialog leaves the proposed name: the field keeps its text.
    SetDlgItemText(idField, answer ? answer->fileName : request.fileName);
}

void CZphMaintDlg::OnOpenLogFile()
{
    // Without a log file there is nothing to open: an editor would start on an empty page.
    struct stat st {};
    if (g_info.sLogFile.empty() || ::stat(dcs::win::ToNativePath(g_info.sLogFile).c_str(), &st) != 0) {
        MessageBox("Es wurde noch keine Log-Datei erstellt!");
        return;
    }
    // The editor is a program of the host: it gets the log's native path as its one argument.
    HANDLE process = dcs::win::StartProcess({LogEditorProgram(), dcs::win::ToNativePath(g_info.sLogFile)});
    // Closing the handle only gives up this program's hold on the process; the editor keeps
    // running and is not waited for.
    if (process != nullptr) CloseHandle(process);
}

void CZphMaintDlg::OnDeleteLogFile()
{
    // Any answer but OK, closing the box included, leaves the file alone.
    if (MessageBox("Delete log file?", "", MB_OKCANCEL) != IDOK) return;
    DeleteFileA(g_info.sLogFile.c_str());
}

} // namespace dcs::zphmaint
