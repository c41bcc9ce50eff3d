// Keeps the controls of a resizable dialog in place while the user changes the dialog's size.
//
// Each registered control follows the change of the dialog's width and height with the edges its
// mode names. The geometry itself is plain (Layout: stored rectangles and a size change in, new
// rectangles out); Init and Resize read and move the real controls through their window handles.
#pragma once

#include "platform/ui/WinUser.h"

#include <vector>

class CResize
{
  public:
    // Mode bits: the control's edges that move with the size change. They combine: 0x11 moves a
    // control down with the bottom edge, 0x22 right, 0x30 stretches it both ways, 0x33 moves it
    // down and right, 0x31 moves it down and stretches its width, 0x32 moves it right and
    // stretches its height.
    enum Mode : UINT {
        Top = 0x01,    // top edge follows the height change
        Left = 0x02,   // left edge follows the width change
        Bottom = 0x10, // bottom edge follows the height change
        Right = 0x20,  // right edge follows the width change
    };

    struct Entry {
        int id = 0;
        UINT mode = 0;
        RECT rect{};        // relative to the dialog's client origin at Init
        bool found = false; // the control existed at Init
    };

    struct Placement {
        int id = 0;
        RECT rect{};
    };

    CResize() = default;
    virtual ~CResize() = default;

    // Appends a control; call before Init.
    void AddControl(int id, UINT mode);
    // Once: remembers the dialog, its client origin and window size and every listed control's
    // rectangle. Nothing when a dialog is already set or the handle is not a window.
    void Init(HWND hDlg);
    // On every size change: moves the controls by the change of the window size since Init (without
    // repainting; the dialog repaints itself). Nothing when the dialog is not a window, is
    // minimised, or Init has not run.
    void Resize(HWND hDlg);

    // The new places for a size change of dw × dh pixels, in list order: every entry from the
    // first one with a mode bit on (an entry without bits goes back to its stored place). Entries
    // whose control was missing at Init are left out.
    std::vector<Placement> Layout(int dw, int dh) const;
    // One rectangle moved by the mode's edges.
    static RECT Apply(RECT rc, UINT mode, int dw, int dh);

    HWND Dialog() const { return m_hDlg; }
    POINT Origin() const { return m_ptOrigin; }
    SIZE InitialSize() const { return m_szInit; }
    const std::vector<Entry>& Controls() const { return m_controls; }

  private:
    HWND m_hDlg = nullptr;
    POINT m_ptOrigin{};
    SIZE m_szInit{};
    std::vector<Entry> m_controls;
};
