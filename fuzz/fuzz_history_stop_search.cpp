// The search of a machine's History.csv text for the most recent stop line (the operator
// override): any text, any line count and any list of stop statuses. The first input line is the
// list, the second the line count, the rest the history text.
#include "collection/machinedata/StatusDataObj.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\n');
    if (first == std::string_view::npos) return 0;
    const std::string strStops(input.substr(0, first));
    input.remove_prefix(first + 1);
    const std::size_t second = input.find('\n');
    if (second == std::string_view::npos) return 0;
    const long nLines = std::strtol(std::string(input.substr(0, second)).c_str(), nullptr, 10);
    input.remove_prefix(second + 1);
    const tagStopSearch found = FindStopLine(input, nLines, strStops);
    // What was found lies inside the text's lines.
    if (found.nStop < 0 || found.nFollowing < 0 || (found.nFollowing != 0 && found.nFollowing <= found.nStop) ||
        found.strStopTime.size() > input.size() || found.strFollowingTime.size() > input.size())
        std::abort();
    return 0;
}
