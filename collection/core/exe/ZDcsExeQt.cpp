#include "collection/core/exe/ZDcsExeQt.h"

#include "collection/core/MainDlgUi.h"
#include "platform/ui/qt/QtView.h"

#include <QObject>
#include <QTimer>

namespace dcs::zdcsexe
{
namespace
{
QTimer* g_pPump = nullptr; // while the loop runs
} // namespace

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
    g_pPump = &pump;
    const int result = ui::qt::RunMessageLoop();
    g_pPump = nullptr;
    return result;
}

void QuitQtMessageLoop(int exitCode)
{
    if (g_pPump != nullptr) g_pPump->stop(); // WM_QUIT may have come through the view's pump
    ui::qt::QuitMessageLoop(exitCode);
}

} // namespace dcs::zdcsexe
