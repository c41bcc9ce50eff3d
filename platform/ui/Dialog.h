// The logic side of windows and dialogs.
//
// Every window of the system keeps its logic in a plain class derived from CWnd (a dialog: from
// CDialog): its state and one handler per event (OnInitDialog, OnOK, OnCancel, OnCommand, OnTimer,
// OnSize, OnClose, OnDestroy). A view binds it to real widgets: the dialog host builds the window
// from the dialog's template, sets m_hWnd, calls OnInitDialog and then delivers the events. The
// logic changes its window only through m_hWnd and the calls of WinUser.h, so the same class runs
// under the Qt view, the headless view and in tests.
//
// Which host runs dialogs is a process-wide setting (SetDialogHost): the Qt host once the
// program's application object exists (platform/ui/qt/Application.h), the headless host in tests.
// Without a host DoModal() fails with -1 and Create() with FALSE, as when Windows cannot create
// the dialog.
#pragma once

#include "platform/ui/DialogTemplate.h"
#include "platform/ui/Window.h"

#include <string>

class CWnd
{
  public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    // Destroys a window that is still open (without calling back into this object).
    virtual ~CWnd();

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, const std::string& text);
    std::string GetDlgItemText(int nID) const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    BOOL ShowWindow(int nCmdShow);
    // The window's large icon (an icon resource number).
    void SetIcon(int nIconId);
    void Invalidate();
    BOOL DestroyWindow();
    // A message box owned by this window.
    int MessageBox(const std::string& text, const std::string& caption = "", UINT type = MB_OK);
    // A timer of this window: OnTimer(id) every ms milliseconds; returns id, 0 without a window.
    UINT_PTR SetTimer(UINT_PTR id, UINT ms);
    BOOL KillTimer(UINT_PTR id);

    // Events, delivered by the view.
    // A button (BN_CLICKED), list box (LBN_DBLCLK, LBN_SELCHANGE) or menu command; TRUE when handled.
    virtual BOOL OnCommand(UINT id, UINT code) { return FALSE; }
    virtual void OnTimer(UINT_PTR id) {}
    // A command of the window's system menu (an item appended with AppendSystemMenuItem).
    virtual void OnSysCommand(UINT id) {}
    virtual void OnSize(UINT type, int cx, int cy) {}
    // The close box: by default the same as the cancel command.
    virtual void OnClose() { OnCommand(IDCANCEL, BN_CLICKED); }
    // The window is about to go away; m_hWnd is still valid.
    virtual void OnDestroy() {}
};

class CDialog : public CWnd
{
  public:
    explicit CDialog(dcs::ui::DialogTemplate tmpl, CWnd* pParentWnd = nullptr);

    // Runs the dialog modally over its parent; returns the EndDialog result, -1 when it could not be
    // created.
    virtual INT_PTR DoModal();
    // Opens the dialog modeless; FALSE when it could not be created.
    BOOL Create(CWnd* pParentWnd = nullptr);
    // Ends the modal loop with the result (a modeless dialog is destroyed).
    void EndDialog(INT_PTR nResult);

    const dcs::ui::DialogTemplate& Template() const { return template_; }
    dcs::ui::DialogTemplate& Template() { return template_; }
    CWnd* GetParentWnd() const { return parent_; }
    bool IsModal() const { return modal_; }

    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // IDOK and IDCANCEL go to OnOK and OnCancel.
    BOOL OnCommand(UINT id, UINT code) override;

    // For dialog hosts: binds the logic to its new window / releases it after OnDestroy.
    void AttachWindow(dcs::ui::Window* window, bool modal);
    void DetachWindow();

  private:
    dcs::ui::DialogTemplate template_;
    CWnd* parent_;
    bool modal_ = false;
};

namespace dcs::ui
{

// Builds and runs dialogs for one kind of view.
class DialogHost
{
  public:
    virtual ~DialogHost() = default;
    // Builds the window, attaches it, calls OnInitDialog, runs the modal loop, calls OnDestroy,
    // detaches; returns the result or -1.
    virtual INT_PTR RunModal(CDialog& dlg, HWND parent) = 0;
    // Builds, attaches, calls OnInitDialog and shows the window; it lives until destroyed.
    virtual bool CreateModeless(CDialog& dlg, HWND parent) = 0;
};

// The process's host (nullptr: none); returns the previous one. The host must outlive its use.
DialogHost* SetDialogHost(DialogHost* host);
DialogHost* GetDialogHost();

} // namespace dcs::ui
