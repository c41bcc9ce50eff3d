// The user-interface side of the data server's main window: the list dialogs, message boxes,
// the About box and the view of the status page. The window's model (MainFrame.h) lives on the
// thread-message layer and the dialogs on the dialog layer, which do not meet in one source
// file; the two talk through the small interfaces here.
#pragma once

#include "foundation/StdText.h"
#include "foundation/dialogs/ListDlgSpec.h"
#include "platform/oleaut/WinTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CListDlg;
class CUsesListDlg;

// The main window: no sizing border, no maximise box; 520 x 250 pixels.
constexpr int MAINFRAME_WIDTH = 520;
constexpr int MAINFRAME_HEIGHT = 250;
constexpr DWORD MAINFRAME_STYLE = 0x00C00000 /*caption*/ | 0x00080000 /*system menu*/ | 0x00020000 /*minimise box*/;
constexpr DWORD MAINFRAME_SIZING_STYLES = 0x00040000 /*sizing border*/ | 0x00010000 /*maximise box*/;

// Commands of menu 128.
constexpr UINT ID_APP_EXIT_CMD = 0xE141;
constexpr UINT ID_APP_ABOUT_CMD = 0xE140;
constexpr UINT ID_SERVER_LIST_CMD = 32771;
constexpr UINT ID_REQUEST_LIST_CMD = 32772;
constexpr UINT ID_ERROR_LIST_CMD = 32773;
constexpr UINT ID_ITF_LIST_CMD = 32774;

// A list dialog as the main window fills it.
using tagDasListDlg = tagListDlgSpec;

class CMainFrameUi
{
  public:
    virtual ~CMainFrameUi() = default;
    // An information box over the list dialog (null: over the main window).
    virtual void MessageBox(const std::string& strText, const std::string& strCaption, CListDlg* pOver) = 0;
    // Runs the list dialog modally; the owner gets the extra buttons.
    virtual void ShowList(const tagDasListDlg& spec, CUsesListDlg* pOwner) = 0;
    virtual void ClearList(CListDlg* pDlg) = 0;
    // The line last clicked in the dialog's list, -1 when none was.
    virtual int GetAnchorLine(CListDlg* pDlg) = 0;
    // The dialog's window handle as a number (what a module's ShowInfo gets).
    virtual LONG GetDlgWindow(CListDlg* pDlg) = 0;
    virtual void ShowAbout() = 0;
};

// The dialog layer's dialogs and boxes.
std::unique_ptr<CMainFrameUi> MakeMainFrameUi();

// The list dialog's row format of a header and a row filled from fields (CListDlg's rules).
std::string DasListFormatHeader(const std::string& strHeader);
std::string DasListFormatLine(const std::string& strFormat, const std::vector<std::string>& fields);

// What the view reads of the window and tells it.
class CMainFrameModel
{
  public:
    virtual ~CMainFrameModel() = default;
    virtual std::vector<std::string> GetStatusLines() = 0;
    virtual std::string GetTitle() const = 0;
    // Menu 128 as translated; the view shows one command button per item.
    virtual const tagMenu& GetMenu() const = 0;
    virtual std::string GetMenuHelp(UINT nID) const = 0;
    virtual void OnCommand(UINT nID) = 0;
    // The close box.
    virtual void OnCloseBox() = 0;
};

class CMainFrameObserver
{
  public:
    virtual ~CMainFrameObserver() = default;
    // The status page changed (on the main thread).
    virtual void OnRepaint() = 0;
    // The window closed: the view hides.
    virtual void OnClosed() {}
};

class CMainFrameViewHandle
{
  public:
    virtual ~CMainFrameViewHandle() = default;
    // The view's window handle (null once it is gone).
    virtual void* GetWindow() const = 0;
};

// The view: a dialog with the five status lines, the menu's commands and a status line for the
// help texts; no sizing border. Opened modeless and minimised; its timer serves the main
// thread's queued messages (onQuit gets the exit code of WM_QUIT). Null when it cannot be opened.
std::unique_ptr<CMainFrameViewHandle> OpenMainFrameView(CMainFrameModel& model, CMainFrameObserver** ppObserver,
                                                        std::function<void(int)> onQuit);

// Serves the calling thread's queued messages without waiting; false when WM_QUIT came (its exit
// code in *pExitCode).
bool PumpMainFrameMessages(int* pExitCode = nullptr);
