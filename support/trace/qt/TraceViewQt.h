// The Qt view's additions for the trace window: the vertical scroll bar (a widget in the place
// of control 210 that follows it when the window is resized) and the scrolling keys.
#pragma once

class CMainWin;

namespace dcs::traceview::qt
{

// Binds the open window of win to its scroll bar and keys. Call once after win.Create().
void AttachView(CMainWin& win);

// Writes a picture of the open window to a PNG file; false when it cannot.
bool SaveScreenshot(CMainWin& win, const char* pszFile);

} // namespace dcs::traceview::qt
