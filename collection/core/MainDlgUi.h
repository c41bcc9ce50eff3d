// The user-interface side of the collection service's main window: list dialogs, message
// boxes, the About box and the view. The window's model (MainDlg.h) and the views live on two
// window layers that do not meet in one source file (the model uses the thread message layer,
// the views the dialog layer), so they talk through the two small interfaces here.
#pragma once

#include "foundation/dialogs/ListDlgSpec.h"
#include "platform/oleaut/WinTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CListDlg;
class CUsesListDlg;
struct tagMenu;

// Message box types and answers as the dialog layer numbers them.
constexpr UINT MAINDLG_MB_OK = 0x0;
constexpr UINT MAINDLG_MB_OKCANCEL_QUESTION = 0x1 | 0x20;
constexpr int MAINDLG_IDOK = 1;

// A list dialog as the main window fills it.
using tagMainListDlg = tagListDlgSpec;

// Dialogs and boxes of the main window.
class CMainDlgUi
{
  public:
    virtual ~CMainDlgUi() = default;
    // pOver: a list dialog the box belongs to (null: the main window's view, if any).
    virtual int MessageBox(const std::string& strText, const std::string& strCaption, UINT nType,
                           CListDlg* pOver = nullptr) = 0;
    // Runs the list dialog modally; the owner gets the extra buttons.
    virtual void ShowList(const tagMainListDlg& spec, CUsesListDlg* pOwner) = 0;
    virtual void ClearList(CListDlg* pDlg) = 0;
    // The About box, modal.
    virtual void ShowInfo() = 0;
};

// What a view reads of the model and tells it.
class CMainDlgModel
{
  public:
    virtual ~CMainDlgModel() = default;
    virtual std::string GetItemText(int nID) const = 0;
    virtual std::string GetCaption() const = 0;
    virtual bool IsMenuItemEnabled(UINT nID) const = 0;
    // The text of a menu command as the window's menu shows it (its button's caption); empty
    // for a command the menu does not hold (no button). Default: menu 129's own texts.
    virtual std::string GetCommandText(UINT nID) const;
    // The window's large icon (icon resource number; 0: none).
    virtual int GetIconId() const { return 0; }
    virtual void OnCommand(UINT nID) = 0;
    // The close box; true when the window may close.
    virtual bool OnCloseQuery() = 0;
};

// What the window tells a view.
class CMainDlgObserver
{
  public:
    virtual ~CMainDlgObserver() = default;
    // The status lines or the menu changed (called on the main thread).
    virtual void OnModelChanged() = 0;
};

// The text of command nID in the menu's popups; empty when the menu does not hold it.
std::string MainDlgMenuText(const tagMenu& menu, UINT nID);

// The dialog layer's dialogs and boxes (owner: the view's window when there is one).
std::unique_ptr<CMainDlgUi> MakeMainDlgUi();

// The list dialog's row format of a header and a row filled from fields (CListDlg's rules).
std::string MainDlgFormatHeader(const std::string& strHeader);
std::string MainDlgFormatLine(const std::string& strFormat, const std::vector<std::string>& fields);
// The client list's row of a client: its display name's first field (with ", " and the third
// when there is one), the second field and the id base as "0x…".
std::string MainDlgClientLine(const std::string& strFormat, const std::string& strDisplayName, DWORD dwIdBase);

// Serves the calling thread's queued messages (thread messages and message windows) without
// waiting; a view whose own loop runs calls it from a timer. False when WM_QUIT came (its exit
// code in *pExitCode): the caller ends its loop.
bool PumpMainDlgMessages(int* pExitCode = nullptr);

// The view: a dialog (template 210, the status lines and one button per menu command) that
// shows the model and passes the commands and the close box on. Made only with a display;
// opened modeless. Null when it cannot be opened.
class CMainDlgViewHandle
{
  public:
    virtual ~CMainDlgViewHandle() = default;
};
// onQuit: called with the exit code when the view's message pump meets WM_QUIT (the program
// then ends its own loop).
std::unique_ptr<CMainDlgViewHandle> OpenMainDlgView(CMainDlgModel& model, CMainDlgObserver** ppObserver,
                                                    std::function<void(int)> onQuit);
