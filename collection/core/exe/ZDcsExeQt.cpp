#include "collection/core/exe/ZDcsExeQt.h"

#include "collection/core/MainDlgUi.h"
#include "platform/ui/qt/QtView.h"

#include <QObject>
#include <QTimer>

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
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&pump, &onQuit] {
        int exitCode = 0;
        if (PumpMainDlgMessages(&exitCode)) return;
        pump.stop(); // nothing is read after WM_QUIT
        if (onQuit) onQuit(exitCode);
    });
    pump.start(pumpMs);
    return ui::qt::RunMessageLoop();
}

void QuitQtMessageLoop(int exitCode)
{
    ui::qt::QuitMessageLoop(exitCode);
}

} // namespace dcs::zdcsexe
