/*
 * Shifts a dialog's controls by arithmetic on rectangles stored at the start: Init fills in the
 * entries that AddControl listed, and Resize turns the window's growth since then into new places
 * through Layout and Apply. As each layout starts from the stored rectangles, not the current
 * ones, repeated size changes add no drift.
 */
#include "support/trace/Resize.h"

void CResize::AddControl(int id, UINT mode)
{
    m_controls.push_back(Entry{id, mode, RECT{}, false});
}

void CResize::Init(HWND hDlg)
{
    if (m_hDlg != nullptr || !IsWindow(hDlg)) return;
    m_hDlg = hDlg;

    // The client origin: the window's left edge plus its border, its top edge plus border and
    // caption; the window reports it directly.
    POINT origin{0, 0};
    ClientToScreen(hDlg, &origin);
    m_ptOrigin = origin;

    RECT rc{};
    GetWindowRect(hDlg, &rc);
    m_szInit = SIZE{rc.right - rc.left, rc.bottom - rc.top};

    for (Entry& e : m_controls) {
        RECT c{};
        e.found = GetWindowRect(GetDlgItem(hDlg, e.id), &c) != FALSE;
        // Screen coordinates become client coordinates here, the form MoveWindow takes for a child
        // window.
        if (e.found) e.rect = RECT{c.left - origin.x, c.top - origin.y, c.right - origin.x, c.bottom - origin.y};
    }
}

// Rectangle (10, 10, 50, 30) with mode 0x31, dw 20 and dh 5 becomes (10, 15, 70, 35).
RECT CResize::Apply(RECT rc, UINT mode, int dw, int dh)
{
    if (mode & Top) rc.top += dh;
    if (mode & Left) rc.left += dw;
    if (mode & Bottom) rc.bottom += dh;
    if (mode & Right) rc.right += dw;
    return rc;
}

std::vector<CResize::Placement> CResize::Layout(int dw, int dh) const
{
    std::vector<Placement> out;
    bool moving = false;
    for (const Entry& e : m_controls) {
        // Stays true once set, so a later entry without bits is placed too.
        moving = moving || (e.mode & (Top | Left | Bottom | Right)) != 0;
        if (moving && e.found) out.push_back(Placement{e.id, Apply(e.rect, e.mode, dw, dh)});
    }
    return out;
}

void CResize::Resize(HWND hDlg)
{
    if (m_hDlg == nullptr || !IsWindow(hDlg) || IsIconic(hDlg)) return;
    RECT rc{};
    GetWindowRect(hDlg, &rc);
    const int dw = (rc.right - rc.left) - m_szInit.cx;
    const int dh = (rc.bottom - rc.top) - m_szInit.cy;
    for (const Placement& p : Layout(dw, dh)) {
        HWND ctl = GetDlgItem(hDlg, p.id);
        if (ctl == nullptr) continue;
        MoveWindow(ctl, p.rect.left, p.rect.top, p.rect.right - p.rect.left, p.rect.bottom - p.rect.top, FALSE);
    }
}
