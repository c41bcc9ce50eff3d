// The main dialog's view in a host that shows windows. The dialog's model (CMainDlg) lives on
// the library's window thread; its view lives on the host's GUI thread. After each refresh the
// model sends the view a copy of its texts; the view passes the commands and the close box back
// to the window thread, where the model handles them. A host without a display sets no view
// host: then no view is opened and only the model runs.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <functional>

class CMainDlg;

namespace zdcs
{

// Runs a function later on the host's GUI thread (queued, never waiting for it).
using MainDlgGuiRunner = std::function<void(std::function<void()>)>;

// The host's GUI thread for the view (empty: none, the model runs alone). Any thread.
void SetMainDlgViewHost(MainDlgGuiRunner runOnGui);
bool HasMainDlgViewHost();

// On the model's thread, after the main dialog was created: opens its view on the GUI thread
// (nothing without a view host). The commands of the view come back to the calling thread,
// which must serve its thread messages.
void OpenMainDlgViewOnHost(CMainDlg& dlg);
// On the model's thread (or the thread that deletes it), before the main dialog goes: cuts the
// view off the model and closes it on the GUI thread.
void CloseMainDlgViewOnHost(CMainDlg& dlg);

// GUI thread only: true while a view is open.
bool IsMainDlgViewOpen();

} // namespace zdcs
