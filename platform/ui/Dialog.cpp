/*
 * Connects logic objects to their windows by handle and opens dialogs through the one host
 * installed for the process. The host attaches a window to the dialog, which sets m_hWnd and the
 * window's owner; the two links must be set and cleared together. Ending a dialog goes through
 * CDialog::EndDialog, which treats modal and modeless windows differently.
 */
#include "platform/ui/Dialog.h"

#include <atomic>
#include <utility>

namespace dcs::ui
{
namespace
{
std::atomic<DialogHost*> g_host{nullptr};
}

DialogHost* SetDialogHost(DialogHost* host)
{
    return g_host.exchange(host);
}
DialogHost* GetDialogHost()
{
    return g_host.load();
}

} // namespace dcs::ui

using dcs::ui::Window;

CWnd::~CWnd()
{
    if (Window* w = Window::FromHandle(m_hWnd)) {
        // The derived part of the object is already destroyed here, so the owner link is cut
        // first; otherwise Destroy could deliver OnDestroy to what remains.
        w->SetOwner(nullptr);
        m_hWnd = nullptr;
        w->Destroy();
    }
}

HWND CWnd::GetDlgItem(int nID) const
{
    return ::GetDlgItem(m_hWnd, nID);
}

void CWnd::SetDlgItemText(int nID, const std::string& text)
{
    ::SetDlgItemText(m_hWnd, nID, text.c_str());
}

std::string CWnd::GetDlgItemText(int nID) const
{
    return dcs::ui::GetDlgItemText(m_hWnd, nID);
}

void CWnd::SetWindowText(const std::string& text)
{
    ::SetWindowText(m_hWnd, text.c_str());
}

std::string CWnd::GetWindowText() const
{
    return dcs::ui::GetWindowText(m_hWnd);
}

void CWnd::SetIcon(int nIconId)
{
    if (dcs::ui::Window* w = dcs::ui::Window::FromHandle(m_hWnd)) w->SetIcon(nIconId);
}

BOOL CWnd::ShowWindow(int nCmdShow)
{
    return ::ShowWindow(m_hWnd, nCmdShow);
}

void CWnd::Invalidate()
{
    ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

BOOL CWnd::DestroyWindow()
{
    return ::DestroyWindow(m_hWnd);
}

int CWnd::MessageBox(const std::string& text, const std::string& caption, UINT type)
{
    return ::MessageBox(m_hWnd, text.c_str(), caption.c_str(), type);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT ms)
{
    Window* w = Window::FromHandle(m_hWnd);
    // The id comes back only when the window exists and accepted the timer. A timer with id 0
    // therefore looks like a failure.
    return w != nullptr && w->SetTimer(id, ms) ? id : 0;
}

BOOL CWnd::KillTimer(UINT_PTR id)
{
    Window* w = Window::FromHandle(m_hWnd);
    return w != nullptr && w->KillTimer(id) ? TRUE : FALSE;
}

CDialog::CDialog(dcs::ui::DialogTemplate tmpl, CWnd* pParentWnd) : template_(std::move(tmpl)), parent_(pParentWnd) {}

INT_PTR CDialog::DoModal()
{
    dcs::ui::DialogHost* host = dcs::ui::GetDialogHost();
    // One object holds at most one window, so a dialog that is already open is refused.
    if (host == nullptr || m_hWnd != nullptr) return -1;
    return host->RunModal(*this, parent_ != nullptr ? parent_->m_hWnd : nullptr);
}

BOOL CDialog::Create(CWnd* pParentWnd)
{
    // A null argument keeps the constructor's parent; a new one stays set even if creation then
    // fails.
    if (pParentWnd != nullptr) parent_ = pParentWnd;
    dcs::ui::DialogHost* host = dcs::ui::GetDialogHost();
    if (host == nullptr || m_hWnd != nullptr) return FALSE;
    return host->CreateModeless(*this, parent_ != nullptr ? parent_->m_hWnd : nullptr) ? TRUE : FALSE;
}

void CDialog::EndDialog(INT_PTR nResult)
{
    Window* w = Window::FromHandle(m_hWnd);
    if (w == nullptr) return;
    // A modal window is only given the result, since the host's loop still uses it. A modeless
    // window has no loop, so it is destroyed and nResult is dropped.
    if (modal_)
        w->EndDialog(nResult);
    else
        w->Destroy();
}

BOOL CDialog::OnCommand(UINT id, UINT code)
{
    if (id == IDOK) {
        OnOK();
        return TRUE;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

void CDialog::AttachWindow(Window* window, bool modal)
{
    m_hWnd = window->Handle();
    modal_ = modal;
    window->SetOwner(this);
}

void CDialog::DetachWindow()
{
    if (Window* w = Window::FromHandle(m_hWnd)) w->SetOwner(nullptr);
    m_hWnd = nullptr;
    modal_ = false;
}

BOOL EndDialog(HWND hDlg, INT_PTR nResult)
{
    Window* w = Window::FromHandle(hDlg);
    if (w == nullptr) return FALSE;
    // Going through the dialog lets a modeless one be destroyed. The cast yields null for a
    // missing owner or one that is not a dialog, and the window is then told directly.
    if (auto* dlg = dynamic_cast<CDialog*>(w->Owner()); dlg != nullptr && dlg->m_hWnd == hDlg)
        dlg->EndDialog(nResult);
    else
        w->EndDialog(nResult);
    return TRUE;
}
