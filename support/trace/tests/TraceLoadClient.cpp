// A client program of the trace window for the tests: sends count trace lines "C<id> <n>" and
// ends; the exit code is 0 when every line was delivered.
//
//   trace_load_client <id> <count>
#include "foundation/BasicError.h"
#include "foundation/Trace.h"
#include "platform/com/Com.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const int nId = std::atoi(argv[1]);
    const long nCount = std::atol(argv[2]);
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    mi.strModuleName = "LoadClient";
    mi.nProgState = PROGSTATE_RUNNING;
    mi.dwTraceFlags = TRACE_TO_TRACEVIEW;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    for (long n = 0; n < nCount; ++n)
        TraceOut("C%i %li", nId, n);
    const dcs::trace::TraceStatistics stats = dcs::trace::GetTraceStatistics();
    dcs::trace::ResetTraceClient();
    CoUninitialize();
    return stats.lLinesDropped == 0 && stats.lLinesSent == static_cast<unsigned long>(nCount) ? 0 : 1;
}
