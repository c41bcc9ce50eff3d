/*
 * Forwards the program's loop calls to ui::qt, adding only PumpMainFrameMessages as the function
 * with which the pumped loop serves the thread's queue.
 */
#include "dataserver/ZDasQt.h"

#include "dataserver/MainFrameUi.h"
#include "platform/ui/qt/QtView.h"

namespace dcs::zdas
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
    return ui::qt::RunPumpedMessageLoop(pumpMs, PumpMainFrameMessages, onQuit);
}

void QuitQtMessageLoop(int exitCode)
{
    ui::qt::QuitPumpedMessageLoop(exitCode);
}

} // namespace dcs::zdas
