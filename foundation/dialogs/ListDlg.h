// The list dialog: a title, a header line and lines in columns under it; a line's detail text
// opens in an information box on a double click. Two optional extra buttons report to the owner.
#pragma once

#include "foundation/dialogs/ListDlgSpec.h"
#include "foundation/dialogs/UsesListDlg.h"

#include "platform/ui/Dialog.h"

#include <string>
#include <utility>
#include <vector>

class CListDlg : public CDialog
{
  public:
    // nDlgId tells the owner's list dialogs apart; pOwner may be null. The dialog opens over
    // pParentWnd, or over the owner when that is a window.
    CListDlg(int nDlgId, CUsesListDlg* pOwner, CWnd* pParentWnd = nullptr);

    void SetTitle(const std::string& caption, const std::string& header);
    // Control 1 (IDOK): the OK button; the ids of extra buttons 1 and 2 set theirs; others are
    // ignored. An extra button shows only with a text.
    void SetButtonText(int nID, const std::string& text);
    void AddLine(const std::string& line, const std::string& detail);
    // Removes all lines (and empties the list box while the dialog is open).
    void ClearList();

    // The row format for lines under the header: each field before a "|" becomes a blank, a
    // left-aligned string of the field's width less one and "|"; the last field " %s".
    // "Mode | State | Error" gives " %-4s| %-6s| %s".
    static std::string FormatHeader(const std::string& header);
    // Fills a row format of FormatHeader with the fields (missing ones empty). Only "%s", "%-Ns"
    // and "%%" are read: a field's text is never taken as a format. Widths stop at 9999.
    static std::string FormatLine(const std::string& rowFormat, const std::vector<std::string>& fields);

    BOOL OnInitDialog() override;
    BOOL OnCommand(UINT id, UINT code) override;
    // A double click on a line: its detail text, if any, in an information box over this dialog.
    void OnDblclkList();

    int GetDlgId() const { return m_nDlgId; }
    const std::vector<std::pair<std::string, std::string>>& GetLines() const { return m_lines; }

  private:
    void ShowExtraButton(int nID, const std::string& text);

    int m_nDlgId;
    CUsesListDlg* m_pOwner;
    std::vector<std::pair<std::string, std::string>> m_lines; // {line text, detail text}
    std::string m_strCaption;
    std::string m_strHeader;
    std::string m_strButton1;
    std::string m_strButton2;
    std::string m_strOk;
    int m_nHeaderId;
    int m_nListId;
    int m_nButton1Id;
    int m_nButton2Id;
};

// Runs the list dialog of spec modally (the extra buttons only with a text) for pOwner, over
// pParentWnd or the owner (see CListDlg).
void RunListDlg(const tagListDlgSpec& spec, CUsesListDlg* pOwner, CWnd* pParentWnd = nullptr);
