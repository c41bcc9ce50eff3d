// The information box: a long multi-line text in a box that sizes itself to the text.
#pragma once

#include "platform/ui/Dialog.h"

#include <string>

class CInfoMsgBoxDlg : public CDialog
{
  public:
    explicit CInfoMsgBoxDlg(CWnd* pParentWnd = nullptr);

    // Stores caption and text, measures the text (lines, widest line in columns, a tab counting 8
    // columns) and stores it with CR LF line ends.
    void SetText(const std::string& caption, const std::string& text);

    // Caption, text, then AdjustSize.
    BOOL OnInitDialog() override;
    // Sizes the text control to the text within 150..600 × 120..280 pixels (scroll bars beyond),
    // puts the OK button under it and the box 50 right and 60 down from its parent's corner.
    void AdjustSize();

    struct Layout {
        int width = 0;  // text control
        int height = 0; // text control
        bool hscroll = false;
        bool vscroll = false;
        RECT text{};   // text control in the client area
        RECT ok{};     // OK button in the client area
        SIZE dialog{}; // outer size of the box
    };
    // The sizes for a text of `lines` lines, the widest `widest` columns, with lines of
    // `lineHeight` pixels.
    static Layout ComputeLayout(int widest, int lines, int lineHeight);

    const std::string& GetCaption() const { return m_strCaption; }
    const std::string& GetText() const { return m_strText; }
    LONG GetLineCount() const { return m_nLines; }
    LONG GetWidestLine() const { return m_nWidest; }

  private:
    int m_nTextId;
    std::string m_strCaption;
    std::string m_strText;
    LONG m_nLines = 0;
    LONG m_nWidest = 0;
};
