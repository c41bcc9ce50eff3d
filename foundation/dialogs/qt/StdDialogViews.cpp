/*
 * Prepares the Qt application for the standard dialogs and hands the program's icon to two places:
 * the application's window icon and the provider that answers icon resource ids.
 */
#include "foundation/dialogs/qt/StdDialogViews.h"

#include "platform/ui/qt/QtView.h"

#include <QApplication>

namespace dcs::dialogs::qt
{

namespace
{
constexpr int kAboutIcon = 128;        // About box of the programs
constexpr int kServiceAboutIcon = 216; // About box of the collection service
} // namespace

QApplication& InstallStdDialogViews(const std::function<QIcon()>& makeIcon)
{
    QApplication& app = dcs::ui::qt::EnsureApplication();
    const QIcon programIcon = makeIcon ? makeIcon() : QIcon();
    if (!programIcon.isNull()) {
        // A window icon that was set earlier stays as it is.
        if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(programIcon);
        dcs::ui::qt::SetIconProvider(
            [programIcon](int id) { return id == kAboutIcon || id == kServiceAboutIcon ? programIcon : QIcon(); });
    }
    return app;
}

} // namespace dcs::dialogs::qt
