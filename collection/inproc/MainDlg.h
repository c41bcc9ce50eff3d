// The in-process build's main dialog, as a model: the status lines (program state, errors,
// shift, clients, requests, TCP interface), the close rule, and the three list dialogs. It
// lives on the library's window thread; the other threads only ask it for a refresh
// (Invalidate), which the window thread carries out (OnPaint). Without a display no view
// exists and the model still runs; a view reads the texts (GetItemText) after each refresh.
#pragma once

#include "collection/core/MainDlgBase.h"
#include "collection/core/MainDlgUi.h"
#include "foundation/StdText.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct tagShiftSnapshot;

class CMainDlg : public CMainDlgBase
{
  public:
    // Dialog template 210 (its controls' ids: CMainDlgBase).
    static constexpr int IDD = 210;
    // The library's big icon.
    static constexpr int IDI_BIG = 216;
    // Menu 129.

    // What the dialog reads of the service (the core's objects unless a test gives others).
    struct tagSources {
        // The shift control's record, copied under its lock; false without shift control.
        std::function<bool(tagShiftSnapshot&)> getShift;
        std::function<int()> getClientCount;
        // Client name texts ("PC1|TCP") with their request-id bases.
        std::function<std::vector<std::pair<std::string, DWORD>>()> getClients;
        // False without request table.
        std::function<bool(int&)> getRequestCount;
        std::function<std::vector<std::pair<std::string, std::string>>()> copyRequestLines;
        // -1 without core object, 1 with the network proxy's server, else 0.
        std::function<int()> getTcpState;
        // Writes the error list to the library's log; false on failure.
        std::function<bool(std::string&)> writeErrorLog;
    };
    static tagSources CoreSources();

    explicit CMainDlg(tagSources sources = CoreSources());
    ~CMainDlg() override;

    // The text set-up: caption (the library's product name), menu 129 translated from section
    // Menus, group boxes and labels from section Dialog, the yes/no text.
    void SetDialogTexts();
    // Puts a value behind the label of a value line (label: up to and including the first
    // colon and the one character after it); a text without a colon stays.
    void SetItemValue(int nID, const std::string& strValue) { SetStatusLine(nID, strValue); }
    // The status refresh.
    void OnPaint();
    // Asks for a refresh: the next PumpRepaint on the window thread runs OnPaint.
    void Invalidate();
    // Runs a pending refresh; true when one ran.
    bool PumpRepaint();
    // WM_CLOSE: true (the window closes) in program state 3; otherwise IDS_CANT_CLOSE in a box
    // (CMainDlgBase::OnCloseQuery; the sources here know no HMI link).
    // The menu's commands: CMainDlgBase::OnCommand.
    void OnErrorList() { ShowErrorList(); }
    void OnRequestList() { ShowRequestList(); }
    void OnClientList() { ShowClientList(); }
    // The error list's contents as they are shown (the other lists and the list dialogs'
    // buttons: CMainDlgBase).
    tagMainListDlg InitErrorHistoryDlg() const { return MakeErrorList(); }

    // ---- what a view shows (texts, caption, commands: CMainDlgBase; this menu has no Exit) ----
    bool IsMenuItemEnabled(UINT) const override { return true; }
    int GetIconId() const override { return IDI_BIG; }
    bool IsMinimized() const { return m_bMinimized; }
    bool IsHidden() const { return m_bHidden.load(); }
    void Hide() { m_bHidden.store(true); }
    // Called after each refresh (the view's update; any thread may set it before the start).
    void SetRefreshListener(std::function<void()> fn);
    static std::map<int, std::string> TemplateTexts();
    // Menu 129 with its template texts.
    static tagMenu MakeMenu();

  private:
    // A refresh is asked for (the window thread runs it).
    void OnErrorsCleared() override { Invalidate(); }

    bool m_bMinimized = true;
    std::atomic<bool> m_bHidden{false};
    std::atomic<bool> m_bRepaintPending{false};
    std::function<void()> m_onRefresh; // under m_lock
};
