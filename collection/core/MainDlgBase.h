// The main dialog's model that both builds of the service share: the status lines (program
// state, errors, shift, clients, requests, TCP interface), the three list dialogs, the close
// rule and the texts a view shows.
//
// Each build's CMainDlg derives from it and keeps what only it has: its template texts and
// menu, how its texts are set up, its window (the stand-alone program's message window on the
// main thread, the library's window thread), how a repaint is asked for and who is told after
// one. Where the two builds show something differently the model follows its rules
// (tagMainDlgRules); the stand-alone service takes the defaults, the in-process build its own
// set (collection/inproc/InprocRules.h).
#pragma once

#include "collection/core/DcsObjects.h"
#include "collection/core/MainDlgUi.h"
#include "foundation/StdText.h"
#include "foundation/dialogs/UsesListDlg.h"
#include "platform/oleaut/WinTypes.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CListDlg;

// One connected client as the client list shows it.
struct tagClientRow {
    std::string strDisplayName; // name with "|TCP" or "|DCOM" added
    DWORD dwIdBase = 0;
};

// What the main dialog reads of the service. Every call may come while the service thread
// works; an implementation takes the owner's lock for the copy and releases it before return.
class CMainDlgSources
{
  public:
    virtual ~CMainDlgSources() = default;
    // The HMI link exists and is connected.
    virtual bool IsVisiConnected() const { return false; }
    // False when there is no shift control.
    virtual bool GetShiftSnapshot(tagShiftSnapshot& snapshot) const { return false; }
    virtual int GetClientCount() const { return 0; }
    virtual std::vector<tagClientRow> GetClients() const { return {}; }
    // False when there is no request table.
    virtual bool GetRequestCount(int& nCount) const { return false; }
    // The request table's lines (line, detail), copied under its lock. An error during the walk
    // ends it (the lines so far are kept).
    virtual std::vector<std::pair<std::string, std::string>> CopyRequestLines() const { return {}; }
    // -1: no core object; 0: core object without the network proxy's server; 1: with it.
    virtual int GetTcpState() const { return -1; }
    // Writes the error list to the program's error log; false when that fails.
    virtual bool WriteErrorListToLog(std::string& strFileName) { return false; }
};

// How a build's main dialog shows what differs. The defaults are the stand-alone service's.
struct tagMainDlgRules {
    // The shift's end shows its date only when it lies on another day than the shift's start
    // (GetTimeDateText); otherwise always its date and time.
    bool bShiftEndDateOnOtherDay = false;
    // The TCP line shows the yes/no text without blanks, "no" also without a core object;
    // otherwise the text as it stands, and nothing without a core object.
    bool bTcpLineTrimmedAlways = false;
    // The error list shows an error's time of day; otherwise its date and time.
    bool bErrorListTimeOfDay = false;
    // The caption of the box that names the written error log; null: the dialog's caption.
    const char* pszLogBoxCaption = "Zarvo Data Collection System (exe)";
};

class CMainDlgBase : public CUsesListDlg, public CMainDlgModel
{
  public:
    // List dialog ids.
    static constexpr int LIST_ERRORS = 0;
    static constexpr int LIST_REQUESTS = 1;
    static constexpr int LIST_CLIENTS = 2;
    // The status lines' control ids (dialog template 210).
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
    // Menu 129's commands.
    static constexpr UINT ID_ERROR_LIST = 32771;
    static constexpr UINT ID_REQUEST_LIST = 32768;
    static constexpr UINT ID_CLIENT_LIST = 32769;
    static constexpr UINT ID_INFO = 32772;

    // The close box: true when the window may close (program state 3); otherwise a box with
    // IDS_CLOSE_VISI (HMI link connected) or IDS_CANT_CLOSE and false.
    bool OnCloseQuery() override;

    // A menu command, when its item is enabled: the three lists and the About box; another
    // command goes to OnOtherCommand.
    void OnCommand(UINT nID) override;
    void ShowErrorList();
    void ShowRequestList();
    void ShowClientList();
    void ShowInfo();

    // The lines of the three lists, as the dialogs get them.
    tagMainListDlg MakeErrorList() const;
    tagMainListDlg MakeRequestList() const;
    tagMainListDlg MakeClientList() const;
    // Button 0 of a list dialog empties the error list and the dialog; button 1 of the error
    // list writes the errors to the log and names the file in a box.
    void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) override;

    // ---- what a view shows ----
    std::string GetItemText(int nID) const override;
    std::string GetCaption() const override;
    // The translated menu's text of a command.
    std::string GetCommandText(UINT nID) const override;
    const tagMenu& GetMenu() const { return m_menu; }
    // The dialogs and boxes (MakeMainDlgUi() unless replaced; tests record them).
    void SetUi(std::unique_ptr<CMainDlgUi> spUi) { m_spUi = std::move(spUi); }

    // "%10i" for 0 and above, "0x%8x" below.
    static std::string FormatErrorNumber(long lErrorNo);

    // Menu 129 with its template texts: Diagnostic (the three lists) and Info, with the given
    // items after Info's own.
    static tagMenu MakeListsMenu(std::vector<tagMenuItem> moreInfoItems);
    // The template's texts of the frames and of the shift and client lines (the program status
    // lines differ by build).
    static std::map<int, std::string> SharedTemplateTexts();

  protected:
    CMainDlgBase(const tagMainDlgRules& rules, std::shared_ptr<CMainDlgSources> spSources,
                 std::map<int, std::string> texts, tagMenu menu);
    ~CMainDlgBase() override;

    // A text of the text file (empty when missing), and field n (1-based) of a text.
    static std::string Text(const char* pszSection, const char* pszKey);
    static std::string Field(const std::string& strText, int n, const char* pszSeparators);
    // Puts a value behind the label of a status line (label: up to and including the first
    // colon and the one character after it); a text without a colon stays.
    void SetStatusLine(int nID, const std::string& strValue);
    // Computes the status lines from the program state, the error list and the sources.
    void RefreshStatusLines();
    // After the errors were cleared from a list dialog.
    virtual void OnErrorsCleared() = 0;
    // A command of the build's own (enabled) menu items.
    virtual void OnOtherCommand(UINT nID) {}

    const tagMainDlgRules m_Rules;
    std::shared_ptr<CMainDlgSources> m_spSources;
    std::unique_ptr<CMainDlgUi> m_spUi;
    mutable std::mutex m_lock; // texts, caption, menu and what the build adds
    std::map<int, std::string> m_texts;
    std::string m_strCaption = "Zarvo DCS";
    std::string m_strYesNo;
    tagMenu m_menu;
};
