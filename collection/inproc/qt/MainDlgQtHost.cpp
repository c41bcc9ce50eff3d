#include "collection/inproc/qt/MainDlgQtHost.h"

#include "collection/inproc/MainDlgView.h"
#include "platform/ui/qt/QtView.h"

#include <QApplication>

namespace zdcs
{

bool InstallQtMainDlgViewHost()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !dcs::ui::qt::DisplayWanted())
        return false;
    SetMainDlgViewHost([](std::function<void()> fn) {
        dcs::ui::qt::PostToApplicationThread([fn = std::move(fn)] {
            // This library's dialog layer shows its windows through the Qt view.
            dcs::ui::qt::EnsureApplication();
            fn();
        });
    });
    return true;
}

} // namespace zdcs
