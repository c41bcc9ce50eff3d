// Arbitrary bytes as an entry of the desktop's window list: the parse either refuses them or
// gives a process id in range and texts no longer than an entry keeps.
#include "platform/win/Desktop.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dcs::win::desktop::Entry entry;
    if (dcs::win::desktop::ParseEntry(std::string_view(reinterpret_cast<const char*>(data), size), entry)) {
        if (entry.pid < 2 || entry.pid > 0x7FFFFFFF) std::abort();
        if (entry.title.size() > 1024 || entry.className.size() > 1024) std::abort();
        if (entry.title.size() + entry.className.size() > size) std::abort();
    }
    return 0;
}
