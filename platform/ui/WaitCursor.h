// The wait cursor (an hourglass while a long operation runs in the user-interface thread).
//
// CWaitCursor shows it for its scope; scopes nest, the cursor goes back when the outermost one
// ends. The view that can show it registers itself (the Qt view does); without one only the
// count is kept.
#pragma once

#include <functional>

class CWaitCursor
{
  public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

namespace dcs::ui
{

// Open CWaitCursor scopes of the process.
int WaitCursorDepth();
// The view's part: called with true when the first scope opens, false when the last one ends.
void SetWaitCursorView(std::function<void(bool wait)> show);

} // namespace dcs::ui
