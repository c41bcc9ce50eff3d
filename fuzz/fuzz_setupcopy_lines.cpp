// The texts setupcopy32 takes from its INI file: copy lines, values to copy and the filter
// texts of the templates entry. Input: lines; the first byte of a line picks the parser.
#include "setupcopy/SetupCopy.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool init = [] {
        InitSetupCopyErrors();
        return true;
    }();
    (void)init;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::string rest = line.substr(1);
        switch (line[0] % 3) {
        case 0: {
            _COPY_ENTRY entry;
            try {
                CWork::AnalyseCopyLine(rest, entry);
                if (entry.nCount < 0 || entry.nCount > 65536) __builtin_trap();
            } catch (const CBasicError& e) {
                if (e.GetErrorInfo().lErrorNo != SCERR_COPY_SECTION) __builtin_trap();
            }
            break;
        }
        case 1: {
            std::string section, key, value;
            if (CWork::SplitCopyValue(rest, section, key, value) && (section.empty() || key.empty())) __builtin_trap();
            break;
        }
        default:
            if (CWork::ParseFilterText(rest).size() > 39) __builtin_trap();
        }
    }
    return 0;
}
