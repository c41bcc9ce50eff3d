// Row formats of list dialogs come from header texts of the text file; the rows are filled with
// values from outside (error texts, client names). Neither may break the formatting.
#include "foundation/dialogs/InfoMsgBoxDlg.h"
#include "foundation/dialogs/ListDlg.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is the header (or, after a leading '!', a row format), the others are fields.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\n') {
            parts.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string first = parts.front();
    const std::vector<std::string> fields(parts.begin() + 1, parts.end());
    const std::string format = !first.empty() && first[0] == '!' ? first.substr(1) : CListDlg::FormatHeader(first);
    const std::string row = CListDlg::FormatLine(format, fields);
    if (row.size() > format.size() + input.size() + 9999 * (format.size() / 2 + 1)) __builtin_trap();

    CInfoMsgBoxDlg box;
    box.SetText(first, input);
    const auto layout = CInfoMsgBoxDlg::ComputeLayout(box.GetWidestLine(), box.GetLineCount(), 16);
    if (layout.width < 150 || layout.width > 600 || layout.height < 120 || layout.height > 280) __builtin_trap();
    return 0;
}
