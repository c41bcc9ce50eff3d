// The standard dialogs on the screen.
//
// The dialogs' widgets come from their templates through the Qt view of platform/ui; what the
// programs add is their icon, which the About boxes show (icon resources 128 and 216).
#pragma once

#include <QIcon>

#include <functional>

class QApplication;

namespace dcs::dialogs::qt
{

// Creates the application object if needed, makes the Qt view the dialog host and shows the
// program's icon in the About boxes. programIcon runs once the application object exists (icons
// need it); without it, or when it gives a null icon, the application's window icon shows.
QApplication& InstallStdDialogViews(const std::function<QIcon()>& programIcon = {});

} // namespace dcs::dialogs::qt
