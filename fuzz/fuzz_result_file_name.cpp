// The archive clean-up's reading of result file names on arbitrary names: a name that parses
// gives a date that exists, and the name an archived duplicate gets still parses to the same
// date.
#include "collection/core/ShiftArchive.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    int d = 0, m = 0, y = 0;
    if (!ParseResultFileDate(name, d, m, y)) return 0;
    if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1980 || y > 2079) std::abort();
    int d2 = 0, m2 = 0, y2 = 0;
    const std::size_t slash = name.find_last_of("\\/");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.find('-') == std::string::npos) {
        if (!ParseResultFileDate(MakeDuplicateName(base, 7), d2, m2, y2)) std::abort();
        if (d2 != d || m2 != m || y2 != y) std::abort();
    }
    return 0;
}
