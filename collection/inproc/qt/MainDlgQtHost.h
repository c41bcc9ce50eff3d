// The main dialog's view host in a process with a Qt application: the view opens on the Qt
// application's thread (the host's GUI thread) and the model's updates reach it through Qt's
// event queue.
#pragma once

namespace zdcs
{

// When the process has a Qt application and a display is named (DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM), makes the application's thread the main dialog's view host and returns
// true; otherwise sets nothing and returns false (only the model runs).
bool InstallQtMainDlgViewHost();

} // namespace zdcs
