// Feeds arbitrary texts, as a user might write them into a text file, to the conversion
// test and the typed formatter with the arguments a program passes.
#include "foundation/SafeFormat.h"
#include "foundation/StdText.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string word = "text";
    const dcs::FormatArg args[] = {"file.xls", 42, 3.5, static_cast<std::uint32_t>(7), static_cast<const void*>(data),
                                   word};
    std::string out;
    CStdText::CheckRequiredFormat(text, "%s%li");
    dcs::FormatTyped(text, args, out);
    dcs::FormatTyped(text, std::span<const dcs::FormatArg>(args, 2), out);
    std::string field;
    GetToken(text, field, static_cast<int>(size % 5), ",-");
    return 0;
}
