/*
 * Forwards the display check, application set-up and message loop to the shared Qt layer, and
 * supplies PumpMainDlgMessages as the function that the pumped loop calls.
 */
#include "collection/core/exe/ZDcsExeQt.h"

#include "collection/core/MainDlgUi.h"
#include "platform/ui/qt/QtView.h"

namespace dcs::zdcsexe
{
bool DisplayWanted()
{
    return ui::qt::DisplayWanted();
}

void EnsureQtApplication()
{
    ui::qt::EnsureApplication();
}

int RunQtMessageLoop(int pumpMs, const std::function<void(int)>& onQuit)
{
    return ui::qt::RunPumpedMessageLoop(pumpMs, PumpMainDlgMessages, onQuit);
}

void QuitQtMessageLoop(int exitCode)
{
    ui::qt::QuitPumpedMessageLoop(exitCode);
}

} // namespace dcs::zdcsexe
