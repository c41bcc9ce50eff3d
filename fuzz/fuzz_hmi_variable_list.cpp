// Arbitrary bytes as an HMI text table and as an HMI variable list: a list that parses loads into a runtime unchanged
// (names unique, types known, values in range); a refused one names its file and a line.
#include "platform/hmi/Scenario.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    dcs::hmi::TextTable texts;
    if (!dcs::hmi::ParseTextTable(text, "f.vwt", texts, error) && error.rfind("f.vwt:", 0) != 0) std::abort();
    std::vector<dcs::hmi::VariableDef> vars;
    if (!dcs::hmi::ParseVariableList(text, "f.vwl", vars, error)) {
        if (error.rfind("f.vwl:", 0) != 0 || !vars.empty()) std::abort();
        return 0;
    }
    dcs::hmi::Runtime rt;
    if (FAILED(rt.Load(vars)) || rt.VariableCount() != vars.size()) std::abort();
    return 0;
}
