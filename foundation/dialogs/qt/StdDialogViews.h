// The standard dialogs on the screen.
//
// The dialogs' widgets come from their templates through the Qt view of platform/ui; what the
// programs add is their icon, which the About boxes show (icon resources 128 and 216).
#pragma once

#include <QIcon>

class QApplication;

namespace dcs::dialogs::qt
{

// Creates the application object if needed, makes the Qt view the dialog host and shows
// programIcon in the About boxes (the application's window icon when null).
QApplication& InstallStdDialogViews(const QIcon& programIcon = QIcon());

} // namespace dcs::dialogs::qt
