// The program's message loop on the Qt view (ZDasQt.cpp, built only with Qt). The view's
// dialog layer and the thread message layer of the program's main file do not meet in one
// source file, so the main file reaches the Qt loop through these calls.
#pragma once

#include <functional>

namespace dcs::zdas
{

// A display is named in the environment (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM).
bool DisplayWanted();
// The process's Qt application (the Qt view becomes the dialog host).
void EnsureQtApplication();
// Runs the Qt event loop, serving the calling thread's queue every pumpMs milliseconds; at
// WM_QUIT the serving stops and onQuit gets its exit code. Returns the loop's exit code.
int RunQtMessageLoop(int pumpMs, const std::function<void(int)>& onQuit);
// Stops the serving and ends the loop with exitCode.
void QuitQtMessageLoop(int exitCode);

} // namespace dcs::zdas
