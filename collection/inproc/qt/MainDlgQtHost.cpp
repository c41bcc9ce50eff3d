#include "collection/inproc/qt/MainDlgQtHost.h"

#include "collection/inproc/MainDlgView.h"
#include "platform/ui/qt/QtView.h"

#include <QApplication>
#include <QMetaObject>

namespace zdcs
{

bool InstallQtMainDlgViewHost()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !dcs::ui::qt::DisplayWanted())
        return false;
    SetMainDlgViewHost([](std::function<void()> fn) {
        QCoreApplication* pApp = QCoreApplication::instance();
        if (pApp == nullptr) return;
        QMetaObject::invokeMethod(
            pApp,
            [fn = std::move(fn)] {
                // This library's dialog layer shows its windows through the Qt view.
                dcs::ui::qt::EnsureApplication();
                fn();
            },
            Qt::QueuedConnection);
    });
    return true;
}

} // namespace zdcs
