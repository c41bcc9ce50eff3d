// The in-process build's main dialog, as a model: the status lines (program state, errors,
// shift, clients, requests, TCP interface), the close rule, and the three list dialogs. It
// lives on the library's window thread; the other threads only ask it for a refresh
// (Invalidate), which the window thread carries out (OnPaint). Without a display no view
// exists and the model still runs; a view reads the texts (GetItemText) after each refresh.
#pragma once

#include "collection/core/MainDlgUi.h"
#include "foundation/StdText.h"
#include "foundation/dialogs/UsesListDlg.h"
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

class CMainDlg : public CUsesListDlg, public CMainDlgModel
{
  public:
    // Dialog template 210 and its controls.
    static constexpr int IDD = 210;
    static constexpr int IDC_F_PRG_STATUS = 206;
    static constexpr int IDC_L_RUN_MODE = 204;
    static constexpr int IDC_L_ERRORS = 205;
    static constexpr int IDC_F_SHIFT_INFO = 207;
    static constexpr int IDC_L_SHIFT_ACTIVE = 211;
    static constexpr int IDC_L_SHIFT_CHAR = 214;
    static constexpr int IDC_L_SHIFT_BEGIN = 208;
    static constexpr int IDC_L_SHIFT_END = 209;
    static constexpr int IDC_F_CLIENT_INFO = 210;
    static constexpr int IDC_L_CLIENTS = 212;
    static constexpr int IDC_L_REQUESTS = 213;
    static constexpr int IDC_L_TCP_ITF = 215;
    // The library's big icon.
    static constexpr int IDI_BIG = 216;
    // Menu 129.
    static constexpr UINT ID_ERROR_LIST = 32771;
    static constexpr UINT ID_REQUEST_LIST = 32768;
    static constexpr UINT ID_CLIENT_LIST = 32769;
    static constexpr UINT ID_INFO = 32772;
    // List dialog ids.
    static constexpr int LIST_ERRORS = 0;
    static constexpr int LIST_REQUESTS = 1;
    static constexpr int LIST_CLIENTS = 2;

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
    void SetItemValue(int nID, const std::string& strValue);
    // The status refresh.
    void OnPaint();
    // Asks for a refresh: the next PumpRepaint on the window thread runs OnPaint.
    void Invalidate();
    // Runs a pending refresh; true when one ran.
    bool PumpRepaint();
    // WM_CLOSE: true (the window closes) in program state 3; otherwise IDS_CANT_CLOSE in a box.
    bool OnCloseQuery() override;
    void OnCommand(UINT nID) override;

    void OnErrorList();
    void OnRequestList();
    void OnClientList();
    // The list dialogs' contents as they are shown.
    tagMainListDlg InitErrorHistoryDlg() const;
    tagMainListDlg MakeRequestList() const;
    tagMainListDlg MakeClientList() const;
    void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) override;

    // ---- what a view shows ----
    std::string GetItemText(int nID) const override;
    std::string GetCaption() const override;
    bool IsMenuItemEnabled(UINT) const override { return true; }
    // The translated menu's text of a command (empty for Exit, which this menu lacks).
    std::string GetCommandText(UINT nID) const override;
    int GetIconId() const override { return IDI_BIG; }
    const tagMenu& GetMenu() const { return m_menu; }
    bool IsMinimized() const { return m_bMinimized; }
    bool IsHidden() const { return m_bHidden.load(); }
    void Hide() { m_bHidden.store(true); }
    // Called after each refresh (the view's update; any thread may set it before the start).
    void SetRefreshListener(std::function<void()> fn);
    // The dialogs and boxes (the dialog layer's unless replaced; tests record them).
    void SetUi(std::unique_ptr<CMainDlgUi> spUi) { m_spUi = std::move(spUi); }

    static std::map<int, std::string> TemplateTexts();
    // Menu 129 with its template texts.
    static tagMenu MakeMenu();
    // "%10i" for 0 and above, "0x%8x" below.
    static std::string FormatErrorNumber(long lErrorNo);

  private:
    tagSources m_sources;
    std::unique_ptr<CMainDlgUi> m_spUi;
    std::string m_strYesNo;
    std::string m_strCaption;
    bool m_bMinimized = true;
    std::atomic<bool> m_bHidden{false};
    std::atomic<bool> m_bRepaintPending{false};
    mutable std::mutex m_lock; // texts, listener
    std::map<int, std::string> m_texts;
    tagMenu m_menu;
    std::function<void()> m_onRefresh;
};
