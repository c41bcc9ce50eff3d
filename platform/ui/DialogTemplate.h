// Dialog templates and dialog units.
//
// A dialog template describes a dialog as its resource does: caption, font, size and controls,
// positions and sizes in dialog units. A dialog unit is a quarter of the font's average character
// width horizontally and an eighth of its character height vertically; those two base units per
// font are a table here (settable), so that a dialog has the same pixel size on every machine,
// whatever font the view substitutes:
//
//   font                 points  base units (x × y pixels)
//   "MS Sans Serif"      8       6 × 13
//   "Courier New"        8       7 × 13
//   any other            -       6 × 13 (the system's dialog font)
#pragma once

#include "platform/ui/Window.h"

#include <string>
#include <vector>

namespace dcs::ui
{

struct ControlTemplate {
    int id = -1; // -1: a control nobody addresses (frames, icons)
    ControlKind kind = ControlKind::Static;
    std::string text;
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    DWORD style = WS_VISIBLE;         // WS_VISIBLE, WS_DISABLED, WS_BORDER, the kind's own bits
};

struct DialogTemplate {
    int id = 0;
    std::string caption;
    std::string fontName = "MS Sans Serif";
    int fontPoints = 8;
    int cx = 0, cy = 0; // client area, dialog units
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    // The window class the desktop's window list shows ("" stands for the dialog class "#32770").
    std::string className;
    std::vector<ControlTemplate> controls;
    MenuTemplate menu; // the menu bar (no popups: none)

    const ControlTemplate* Control(int id) const;
    ControlTemplate* Control(int id);
    // Appends a control with the default text and style at x, y, cx, cy (dialog units).
    ControlTemplate& Add(int id, ControlKind kind, int x, int y, int cx, int cy)
    {
        ControlTemplate c;
        c.id = id;
        c.kind = kind;
        c.x = x;
        c.y = y;
        c.cx = cx;
        c.cy = cy;
        controls.push_back(c);
        return controls.back();
    }
};

// Dialog base units of a font (see the table above).
SIZE GetDialogBaseUnits(const std::string& fontName, int points);
// Sets the base units of a font (points 0: every size of that font).
void SetDialogBaseUnits(const std::string& fontName, int points, SIZE units);
// Dialog units to pixels, each edge rounded on its own as Windows does.
RECT MapDialogRect(RECT rc, SIZE baseUnits);
// Pixel rectangle of a control in its dialog's client area.
RECT ControlRect(const ControlTemplate& ctl, SIZE baseUnits);
// Pixel size of a dialog's client area.
SIZE DialogClientSize(const DialogTemplate& tmpl);
// Pixel height of the font at the screen's 96 dots per inch.
int FontPixelHeight(int points);

} // namespace dcs::ui
