// ZDcs.so in a host whose Qt application runs on a display: the main dialog's view opens on the
// application's thread. In any other host (the HMI runtime has no display) only the model runs.
#include "collection/inproc/qt/MainDlgQtHost.h"

namespace
{

[[maybe_unused]] const bool g_bQtViewHost = zdcs::InstallQtMainDlgViewHost();

} // namespace
