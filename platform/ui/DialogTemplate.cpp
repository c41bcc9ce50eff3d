/*
 * Turns dialog units into pixels, using base units kept per font in a table that a mutex guards.
 * Horizontal values are scaled by the base width over 4 and vertical ones by the base height over
 * 8, both through MulDiv. Changing the table affects only sizes computed later.
 */
#include "platform/ui/DialogTemplate.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

int MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0) return -1;
    const std::int64_t num = static_cast<std::int64_t>(nNumber) * nNumerator;
    std::int64_t den = nDenominator;
    std::int64_t n = num;
    if (den < 0) {
        den = -den;
        n = -n;
    }
    // Halves round away from zero. Division truncates, so a negative value is negated first: 1 * 6
    // / 4 gives (6 + 2) / 4 = 2, and -1 * 6 / 4 gives -2.
    const std::int64_t q = n >= 0 ? (n + den / 2) / den : -((-n + den / 2) / den);
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return static_cast<int>(q);
}

namespace dcs::ui
{

namespace
{

using dcs::base::Lower;

struct BaseUnitTable {
    std::mutex lock;
    std::map<std::pair<std::string, int>, SIZE> units{
        {{"ms sans serif", 0}, SIZE{6, 13}},
        {{"courier new", 0}, SIZE{7, 13}},
    };
};

BaseUnitTable& Table()
{
    static BaseUnitTable table;
    return table;
}

} // namespace

const ControlTemplate* DialogTemplate::Control(int ctlId) const
{
    auto it =
        std::find_if(controls.begin(), controls.end(), [ctlId](const ControlTemplate& c) { return c.id == ctlId; });
    return it == controls.end() ? nullptr : &*it;
}

ControlTemplate* DialogTemplate::Control(int ctlId)
{
    return const_cast<ControlTemplate*>(static_cast<const DialogTemplate*>(this)->Control(ctlId));
}

SIZE GetDialogBaseUnits(const std::string& fontName, int points)
{
    auto& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    const std::string name = Lower(fontName);
    auto it = t.units.find({name, points});
    // An exact size wins over the font's entry for all sizes, stored under 0. "Courier New" at 8
    // points finds no entry of its own at first and takes 7 by 13 from there.
    if (it == t.units.end()) it = t.units.find({name, 0});
    return it == t.units.end() ? SIZE{6, 13} : it->second;
}

void SetDialogBaseUnits(const std::string& fontName, int points, SIZE units)
{
    auto& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.units[{Lower(fontName), points}] = units;
}

RECT MapDialogRect(RECT rc, SIZE base)
{
    return RECT{MulDiv(rc.left, base.cx, 4), MulDiv(rc.top, base.cy, 8), MulDiv(rc.right, base.cx, 4),
                MulDiv(rc.bottom, base.cy, 8)};
}

RECT ControlRect(const ControlTemplate& ctl, SIZE base)
{
    // Edges are converted, not widths, so equal controls can differ by a pixel: with base width 6,
    // a control one unit wide covers 0 to 2 at x = 0 but 2 to 3 at x = 1.
    return MapDialogRect(RECT{ctl.x, ctl.y, ctl.x + ctl.cx, ctl.y + ctl.cy}, base);
}

SIZE DialogClientSize(const DialogTemplate& tmpl)
{
    const RECT rc = MapDialogRect(RECT{0, 0, tmpl.cx, tmpl.cy}, GetDialogBaseUnits(tmpl.fontName, tmpl.fontPoints));
    return SIZE{rc.right, rc.bottom};
}

int FontPixelHeight(int points)
{
    // 8 points give 768 / 72, rounded to 11 pixels.
    return MulDiv(points, 96, 72);
}

} // namespace dcs::ui
