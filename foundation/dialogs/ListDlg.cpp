/*
 * Shows rows of text under a header and reports its two extra buttons to an owner. Title, button
 * texts and lines are kept in members, so they can be set before the window exists; OnInitDialog
 * copies them into the controls, and later changes to lines and buttons go to both. Row n of the
 * list box belongs to m_lines[n], which is how a double click finds its detail text. FormatHeader
 * and FormatLine are static helpers for building rows that line up with the header.
 */
#include "foundation/dialogs/ListDlg.h"

#include "foundation/dialogs/InfoMsgBoxDlg.h"
#include "foundation/dialogs/StdDialogs.h"

#include "platform/ui/Window.h"

#include <algorithm>
#include <cstdlib>

namespace
{

dcs::dialogs::StdDialogResources Resources()
{
    return dcs::dialogs::GetStdDialogResources();
}

// The cast finds out at run time whether the owner is also a window; a null owner, or one that is
// no window, gives null.
CWnd* ParentOf(CUsesListDlg* owner, CWnd* parent)
{
    return parent != nullptr ? parent : dynamic_cast<CWnd*>(owner);
}

constexpr size_t kMaxWidth = 9999;

bool IsUtf8Continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

// The owner is kept as a plain pointer and called from OnCommand, so it must live as long as the
// dialog is open.
CListDlg::CListDlg(int nDlgId, CUsesListDlg* pOwner, CWnd* pParentWnd)
    : CDialog(Resources().list, ParentOf(pOwner, pParentWnd)), m_nDlgId(nDlgId), m_pOwner(pOwner)
{
    const dcs::dialogs::StdDialogResources r = Resources();
    m_nHeaderId = r.listHeader;
    m_nListId = r.listLines;
    m_nButton1Id = r.listButton1;
    m_nButton2Id = r.listButton2;
}

// Only stores the two texts: OnInitDialog writes them, so a call while the dialog is open does not
// change what it shows.
void CListDlg::SetTitle(const std::string& caption, const std::string& header)
{
    m_strCaption = caption;
    m_strHeader = header;
}

void CListDlg::SetButtonText(int nID, const std::string& text)
{
    if (nID == IDOK) {
        m_strOk = text;
        if (m_hWnd != nullptr) SetDlgItemText(IDOK, text);
    } else if (nID == m_nButton1Id) {
        m_strButton1 = text;
        if (m_hWnd != nullptr) ShowExtraButton(nID, text);
    } else if (nID == m_nButton2Id) {
        m_strButton2 = text;
        if (m_hWnd != nullptr) ShowExtraButton(nID, text);
    }
}

void CListDlg::AddLine(const std::string& line, const std::string& detail)
{
    m_lines.emplace_back(line, detail);
    // Before the dialog opens there is no list box to find, and the line waits in m_lines for
    // OnInitDialog.
    if (dcs::ui::Window* list = dcs::ui::Window::FromHandle(GetDlgItem(m_nListId))) list->AddString(line);
}

void CListDlg::ClearList()
{
    m_lines.clear();
    if (dcs::ui::Window* list = dcs::ui::Window::FromHandle(GetDlgItem(m_nListId))) list->ResetContent();
}

std::string CListDlg::FormatHeader(const std::string& header)
{
    std::string format;
    long fieldColumns = 0; // characters of the current field so far
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '|' && i > 0) {
            // The blank put before each field uses up one column of the header's field: "Mode "
            // counts 5, so the row gets a blank and 4 characters, and the bar stands in the same
            // column in both.
            const long width = fieldColumns - 1;
            if (width > 0)
                format += " %-" + std::to_string(width) + "s|";
            else
                format += " %s|";
            fieldColumns = 0;
        } else if (!IsUtf8Continuation(header[i])) {
            ++fieldColumns;
        }
    }
    format += " %s";
    return format;
}

std::string CListDlg::FormatLine(const std::string& rowFormat, const std::vector<std::string>& fields)
{
    // " %-4s| %-6s| %s" with "On", "Idle" and "7" gives " On  | Idle  | 7". A field longer than
    // its width is not cut; it pushes the rest of the row to the right.
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < rowFormat.size(); ++i) {
        if (rowFormat[i] != '%') {
            out += rowFormat[i];
            continue;
        }
        size_t j = i + 1;
        if (j < rowFormat.size() && rowFormat[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        const bool left = j < rowFormat.size() && rowFormat[j] == '-';
        if (left) ++j;
        size_t width = 0; // a list line is never wider than kMaxWidth columns
        // Capping at each digit keeps the product from overflowing and bounds the padding built
        // below.
        while (j < rowFormat.size() && rowFormat[j] >= '0' && rowFormat[j] <= '9')
            width = std::min(width * 10 + static_cast<size_t>(rowFormat[j++] - '0'), kMaxWidth);
        if (j >= rowFormat.size() || rowFormat[j] != 's') { // not a string conversion: copied as it stands
            out.append(rowFormat, i, j - i);
            // Stepping back by one lets the loop look at the character at j again, so that a "%"
            // there still starts a conversion; no field is used up.
            i = j - 1;
            continue;
        }
        const std::string field = next < fields.size() ? fields[next] : std::string();
        ++next;
        size_t columns = 0;
        for (char c : field)
            if (!IsUtf8Continuation(c)) ++columns;
        const std::string pad = columns < width ? std::string(width - columns, ' ') : std::string();
        out += left ? field + pad : pad + field;
        i = j;
    }
    return out;
}

void CListDlg::ShowExtraButton(int nID, const std::string& text)
{
    HWND button = GetDlgItem(nID);
    if (!text.empty()) ::SetWindowText(button, text.c_str());
    ::ShowWindow(button, text.empty() ? SW_HIDE : SW_SHOW);
}

BOOL CListDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(m_strCaption);
    SetDlgItemText(m_nHeaderId, m_strHeader);
    ShowExtraButton(m_nButton1Id, m_strButton1);
    ShowExtraButton(m_nButton2Id, m_strButton2);
    SetDlgItemText(IDOK, m_strOk);
    if (dcs::ui::Window* list = dcs::ui::Window::FromHandle(GetDlgItem(m_nListId))) {
        list->ResetContent();
        for (const auto& line : m_lines)
            list->AddString(line.first);
    }
    return TRUE;
}

BOOL CListDlg::OnCommand(UINT id, UINT code)
{
    const int nID = static_cast<int>(id);
    if (nID == m_nButton1Id && code == BN_CLICKED) {
        if (m_pOwner != nullptr) m_pOwner->OnListDlgButton(0, m_nDlgId, this);
        return TRUE;
    }
    if (nID == m_nButton2Id && code == BN_CLICKED) {
        if (m_pOwner != nullptr) m_pOwner->OnListDlgButton(1, m_nDlgId, this);
        return TRUE;
    }
    // Every notification of the list box ends here, but only the double click acts; the list box
    // sends it because its template has LBS_NOTIFY.
    if (nID == m_nListId) {
        if (code == LBN_DBLCLK) OnDblclkList();
        return TRUE;
    }
    return CDialog::OnCommand(id, code);
}

void CListDlg::OnDblclkList()
{
    dcs::ui::Window* list = dcs::ui::Window::FromHandle(GetDlgItem(m_nListId));
    if (list == nullptr) return;
    const int sel = list->CurSel();
    // No selection gives a negative index. The index fits m_lines because the list box is filled
    // in the same order and its template does not sort.
    if (sel < 0 || static_cast<size_t>(sel) >= m_lines.size()) return;
    const std::string detail = m_lines[static_cast<size_t>(sel)].second;
    if (detail.empty()) return;

    // The information box takes over this dialog's title, cut to 79 bytes and the closing zero.
    char caption[80];
    ::GetWindowText(m_hWnd, caption, sizeof caption);
    CInfoMsgBoxDlg box(this);
    box.SetText(caption, detail);
    box.DoModal();
}

void RunListDlg(const tagListDlgSpec& spec, CUsesListDlg* pOwner, CWnd* pParentWnd)
{
    CListDlg dlg(spec.nDlgId, pOwner, pParentWnd);
    dlg.SetTitle(spec.strTitle, spec.strHeader);
    dlg.SetButtonText(IDOK, spec.strOk);
    // SetButtonText knows the extra buttons only by the ids that the constructor read from the
    // resource set, so the set must not change between the two reads.
    const auto res = dcs::dialogs::GetStdDialogResources();
    if (!spec.strButton1.empty()) dlg.SetButtonText(res.listButton1, spec.strButton1);
    if (!spec.strButton2.empty()) dlg.SetButtonText(res.listButton2, spec.strButton2);
    for (const auto& [line, detail] : spec.lines)
        dlg.AddLine(line, detail);
    dlg.DoModal();
}
