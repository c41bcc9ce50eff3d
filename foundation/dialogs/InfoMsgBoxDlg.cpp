/*
 * Measures a text in columns and lines and sizes a box to it. SetText does the measuring and must
 * run before the dialog opens, since OnInitDialog writes the stored text into the control and then
 * has AdjustSize place everything. AdjustSize takes the line height from the live control and
 * leaves the arithmetic to ComputeLayout, which touches no window.
 */
#include "foundation/dialogs/InfoMsgBoxDlg.h"

#include "foundation/dialogs/StdDialogs.h"

#include "platform/ui/Window.h"

#include <algorithm>

namespace
{

constexpr int kColumnWidth = 8; // pixels per column
constexpr int kMinWidth = 150;
constexpr int kMaxWidth = 600;
constexpr int kMinHeight = 120;
constexpr int kMaxHeight = 280;
constexpr int kMargin = 20;
constexpr int kOkWidth = 60;
constexpr int kOkHeight = 25;

dcs::dialogs::StdDialogResources Resources()
{
    return dcs::dialogs::GetStdDialogResources();
}

} // namespace

CInfoMsgBoxDlg::CInfoMsgBoxDlg(CWnd* pParentWnd)
    : CDialog(Resources().info, pParentWnd), m_nTextId(Resources().infoText)
{
}

void CInfoMsgBoxDlg::SetText(const std::string& caption, const std::string& text)
{
    m_strCaption = caption;
    m_nLines = 0;
    m_nWidest = 0;
    LONG column = 0;
    // For "ab\tc\nxyz" the first line counts 2 + 8 + 1 = 11 columns and the second 3, so the
    // result is two lines with a widest of 11.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            ++m_nLines;
            m_nWidest = std::max(m_nWidest, column);
            column = 0;
        } else if (c == '\t') {
            column += 8;
        } else if (c != '\r' && (u & 0xC0) != 0x80) { // one column per character, not per UTF-8 byte
            ++column;
        }
    }
    if (column > 0) { // a last line without line feed is shown too
        ++m_nLines;
        m_nWidest = std::max(m_nWidest, column);
    }

    m_strText.clear();
    m_strText.reserve(text.size() + static_cast<size_t>(m_nLines));
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a line feed without a carriage return before it gets one, so text that already has
        // CR LF line ends is not doubled.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) m_strText += '\r';
        m_strText += text[i];
    }
}

BOOL CInfoMsgBoxDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(m_strCaption);
    SetDlgItemText(m_nTextId, m_strText);
    AdjustSize();
    return TRUE;
}

CInfoMsgBoxDlg::Layout CInfoMsgBoxDlg::ComputeLayout(int widest, int lines, int lineHeight)
{
    Layout l;
    // 40 columns and 10 lines of 16 pixels give 340 × 180 without scroll bars, OK at {145, 195,
    // 205, 220} and a box of 358 × 252. The sums are 64-bit so that huge counts reach the clamp
    // without overflow.
    const long long w = static_cast<long long>(std::max(widest, 0)) * kColumnWidth + kMargin;
    const long long h = static_cast<long long>(std::max(lines, 0)) * std::max(lineHeight, 0) + kMargin;
    l.hscroll = w > kMaxWidth;
    l.vscroll = h > kMaxHeight;
    l.width = static_cast<int>(std::clamp<long long>(w, kMinWidth, kMaxWidth));
    l.height = static_cast<int>(std::clamp<long long>(h, kMinHeight, kMaxHeight));
    l.text = RECT{5, 5, 5 + l.width, 5 + l.height};
    const int okLeft = 5 + (l.width - kOkWidth) / 2;
    const int okTop = l.text.bottom + 10;
    l.ok = RECT{okLeft, okTop, okLeft + kOkWidth, okTop + kOkHeight};
    l.dialog = SIZE{l.width + 18, l.height + 72};
    return l;
}

void CInfoMsgBoxDlg::AdjustSize()
{
    HWND hText = GetDlgItem(m_nTextId);
    dcs::ui::Window* text = dcs::ui::Window::FromHandle(hText);
    if (text == nullptr) return;
    const Layout l = ComputeLayout(m_nWidest, m_nLines, text->LineHeight());

    // The scroll bars follow the text also when the box keeps its template size.
    ::ShowScrollBar(hText, SB_HORZ, l.hscroll ? TRUE : FALSE);
    ::ShowScrollBar(hText, SB_VERT, l.vscroll ? TRUE : FALSE);

    // Without a parent GetWindowRect fails on the null handle, and the box keeps the size and
    // place of its template.
    const HWND hParent = GetParentWnd() != nullptr ? GetParentWnd()->m_hWnd : nullptr;
    RECT parent{};
    if (!::GetWindowRect(hParent, &parent)) return;

    ::MoveWindow(hText, l.text.left, l.text.top, l.width, l.height, TRUE);
    ::MoveWindow(GetDlgItem(IDOK), l.ok.left, l.ok.top, l.ok.right - l.ok.left, l.ok.bottom - l.ok.top, TRUE);
    ::MoveWindow(m_hWnd, parent.left + 50, parent.top + 60, l.dialog.cx, l.dialog.cy, TRUE);
}
