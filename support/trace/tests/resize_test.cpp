#include "support/trace/Resize.h"

#include "platform/ui/Headless.h"

#include <gtest/gtest.h>

#include <ostream>

void PrintTo(const RECT& r, std::ostream* os)
{
    *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

using dcs::ui::ControlKind;
using dcs::ui::HeadlessWindow;

TEST(Resize, ModeBitsMoveTheirEdges)
{
    const RECT rc{10, 20, 110, 70};
    struct Case {
        UINT mode;
        RECT expected; // after the dialog grew by 40 × 30
    } cases[] = {
        {0x00, {10, 20, 110, 70}},  {0x01, {10, 50, 110, 70}},  {0x02, {50, 20, 110, 70}},  {0x10, {10, 20, 110, 100}},
        {0x20, {10, 20, 150, 70}},  {0x11, {10, 50, 110, 100}}, {0x22, {50, 20, 150, 70}},  {0x30, {10, 20, 150, 100}},
        {0x33, {50, 50, 150, 100}}, {0x31, {10, 50, 150, 100}}, {0x32, {50, 20, 150, 100}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CResize::Apply(rc, c.mode, 40, 30), c.expected) << std::hex << c.mode;
        // Shrinking moves the same edges the other way.
        const RECT back = CResize::Apply(c.expected, c.mode, -40, -30);
        EXPECT_EQ(back, rc) << std::hex << c.mode;
    }
}

namespace
{

// A dialog at (100, 50) with five controls.
struct Fixture {
    HeadlessWindow dlg{ControlKind::Dialog, 102, nullptr, WS_VISIBLE | WS_THICKFRAME};
    Fixture()
    {
        dlg.Move(100, 50, 400, 300, true);
        dlg.AddChild(ControlKind::Static, 200, WS_VISIBLE, RECT{5, 5, 60, 20}, "");        // no bits
        dlg.AddChild(ControlKind::Edit, 201, WS_VISIBLE, RECT{5, 25, 345, 250}, "");       // 0x30
        dlg.AddChild(ControlKind::Button, 202, WS_VISIBLE, RECT{5, 260, 65, 280}, "");     // 0x11
        dlg.AddChild(ControlKind::Static, 203, WS_VISIBLE, RECT{70, 260, 90, 280}, "");    // no bits, after a bit
        dlg.AddChild(ControlKind::Button, IDOK, WS_VISIBLE, RECT{330, 260, 390, 280}, ""); // 0x33
    }
    RECT At(int id) const
    {
        RECT rc{};
        GetWindowRect(GetDlgItem(dlg.Handle(), id), &rc);
        return RECT{rc.left - 100, rc.top - 50, rc.right - 100, rc.bottom - 50};
    }
};

CResize Registered()
{
    CResize r;
    r.AddControl(200, 0x00);
    r.AddControl(201, 0x30);
    r.AddControl(202, 0x11);
    r.AddControl(203, 0x00);
    r.AddControl(404, 0x22); // no such control
    r.AddControl(IDOK, 0x33);
    return r;
}

} // namespace

TEST(Resize, InitRemembersTheDialogAndFollowsItsSize)
{
    Fixture f;
    CResize r = Registered();
    r.Init(f.dlg.Handle());
    EXPECT_EQ(r.Dialog(), f.dlg.Handle());
    EXPECT_EQ(r.Origin(), (POINT{100, 50}));
    EXPECT_EQ(r.InitialSize(), (SIZE{400, 300}));
    EXPECT_EQ(r.Controls()[1].rect, (RECT{5, 25, 345, 250}));
    EXPECT_FALSE(r.Controls()[4].found);

    // 40 pixels wider: 0x22-like edges move 40 right, 0x30 widens by 40.
    f.dlg.Move(100, 50, 440, 300, true);
    r.Resize(f.dlg.Handle());
    EXPECT_EQ(f.At(200), (RECT{5, 5, 60, 20}));
    EXPECT_EQ(f.At(201), (RECT{5, 25, 385, 250}));
    EXPECT_EQ(f.At(202), (RECT{5, 260, 65, 280}));
    EXPECT_EQ(f.At(IDOK), (RECT{370, 260, 430, 280}));

    // Smaller than at Init: the edges move the other way.
    f.dlg.Move(100, 50, 380, 280, true);
    r.Resize(f.dlg.Handle());
    EXPECT_EQ(f.At(201), (RECT{5, 25, 325, 230}));
    EXPECT_EQ(f.At(202), (RECT{5, 240, 65, 260}));
    EXPECT_EQ(f.At(IDOK), (RECT{310, 240, 370, 260}));
}

TEST(Resize, LayoutMovesEveryEntryFromTheFirstWithABit)
{
    Fixture f;
    CResize r = Registered();
    r.Init(f.dlg.Handle());
    // Control 203 has no bits but follows an entry with bits: it is put back to its stored place
    // (here it was moved away in between).
    MoveWindow(GetDlgItem(f.dlg.Handle(), 203), 0, 0, 1, 1, FALSE);
    std::vector<int> ids;
    for (const auto& p : r.Layout(10, 10))
        ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<int>{201, 202, 203, IDOK}));
    f.dlg.Move(100, 50, 410, 310, true);
    r.Resize(f.dlg.Handle());
    EXPECT_EQ(f.At(203), (RECT{70, 260, 90, 280}));
}

TEST(Resize, MinimisedStaleOrSecondInitChangesNothing)
{
    Fixture f;
    CResize r = Registered();
    r.Resize(f.dlg.Handle()); // before Init: nothing
    EXPECT_EQ(f.At(IDOK), (RECT{330, 260, 390, 280}));

    r.Init(f.dlg.Handle());
    f.dlg.Show(SW_MINIMIZE);
    f.dlg.Move(100, 50, 160, 30, true); // what a minimised window reports
    r.Resize(f.dlg.Handle());
    EXPECT_EQ(f.At(IDOK), (RECT{330, 260, 390, 280}));
    f.dlg.Show(SW_RESTORE);
    f.dlg.Move(100, 50, 400, 300, true);
    r.Resize(f.dlg.Handle());
    EXPECT_EQ(f.At(IDOK), (RECT{330, 260, 390, 280}));
    EXPECT_EQ(f.At(201), (RECT{5, 25, 345, 250}));

    // A second Init, even with another dialog, keeps the first one's measures.
    Fixture other;
    other.dlg.Move(0, 0, 800, 600, true);
    r.Init(other.dlg.Handle());
    EXPECT_EQ(r.Dialog(), f.dlg.Handle());
    EXPECT_EQ(r.InitialSize(), (SIZE{400, 300}));

    CResize stale = Registered();
    HWND gone = nullptr;
    {
        Fixture tmp;
        gone = tmp.dlg.Handle();
    }
    stale.Init(gone);
    EXPECT_EQ(stale.Dialog(), nullptr);
}
