// ZDde.so shows its information sheet on the Qt screen of the program that loads it (the data
// server); in a program without one ShowInfo shows nothing.
#include "modules/dde/qt/DdeInfoQtHost.h"

namespace
{

[[maybe_unused]] const bool g_bZDdeInfoQtHost = (InstallDdeInfoQtHost(), true);

} // namespace
