/*
 * Counts open wait scopes under a mutex and tells the registered view only when the count leaves
 * or reaches zero.
 */
#include "platform/ui/WaitCursor.h"

#include <algorithm>
#include <mutex>

namespace dcs::ui
{

namespace
{

struct WaitCursorState {
    std::mutex lock;
    int depth = 0;
    std::function<void(bool)> view;
};

WaitCursorState& WaitState()
{
    static WaitCursorState state;
    return state;
}

void ChangeWaitDepth(int delta)
{
    auto& s = WaitState();
    std::function<void(bool)> view;
    bool show = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        const int before = s.depth;
        s.depth = std::max(0, s.depth + delta);
        // Depth 0 to 1 calls the view with true, 1 to 2 stays silent, 1 to 0 calls it with false.
        if ((before == 0) != (s.depth == 0)) {
            view = s.view;
            show = s.depth > 0;
        }
    }
    // Called unlocked, because the view may ask WaitCursorDepth(), which takes the same mutex.
    if (view) view(show);
}

} // namespace

int WaitCursorDepth()
{
    auto& s = WaitState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.depth;
}

void SetWaitCursorView(std::function<void(bool)> show)
{
    auto& s = WaitState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.view = std::move(show);
}

} // namespace dcs::ui

CWaitCursor::CWaitCursor()
{
    dcs::ui::ChangeWaitDepth(1);
}

CWaitCursor::~CWaitCursor()
{
    dcs::ui::ChangeWaitDepth(-1);
}
