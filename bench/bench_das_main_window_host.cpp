// The headless dialog host for bench_das_main_window (the dialog layer and the data server's
// thread-message layer do not meet in one source file).
#include "platform/ui/Headless.h"

void* InstallBenchDialogHost()
{
    return new dcs::ui::ScopedHeadlessHost;
}

void RemoveBenchDialogHost(void* pHost)
{
    delete static_cast<dcs::ui::ScopedHeadlessHost*>(pHost);
}
