// The information sheet of ZDde on the program's Qt screen.
#pragma once

#include "modules/dde/DdeInfo.h"

// Shows the sheet modally on the thread of the program's QApplication, over the dialog that is
// modal there now (the data server's module list), and returns once the user has closed it;
// called from another thread it waits for that. False, showing nothing, when the program has
// no QApplication or its environment names no display.
bool ShowDdeInfoViewOnQt(const CDdeInfoSheet& sheet, CDlgTopic& topics, CDlgLinks& links);

// Makes ShowDdeInfoViewOnQt the module's view host.
void InstallDdeInfoQtHost();
