// The texts of ZMCycles.ini from outside: run-time texts ("d:h:m:s") and counter lines. A text
// that reads as a valid span is written back and read again to within a second; a counter line
// never fails, and a run-time field that is not four numbers is told and read as zero.
#include "collection/machinedata/ServiceCounterObj.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto span = CServiceCounterObj::ParseRuntime(text)) {
        if (span->GetStatus() == COleDateTimeSpan::valid) {
            const auto again = CServiceCounterObj::ParseRuntime(CServiceCounterObj::FormatRuntime(*span, true));
            if (!again || std::fabs(static_cast<double>(*again) - static_cast<double>(*span)) > 1.0 / 86400.0)
                std::abort();
        }
    }
    CServiceCounterObj::_LineInfo line;
    std::vector<std::string> bad;
    CServiceCounterObj::ParseCounterLine(text, line, &bad);
    for (const std::string& field : bad)
        if (CServiceCounterObj::ParseRuntime(field)) std::abort();
    return 0;
}
