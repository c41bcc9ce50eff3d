// The collection service's text helpers on arbitrary input: CSV line splitting, path splitting,
// patterns, range lists, variable-name forms and date and time parsing. The first byte picks
// the date format and the separator set; the rest is split at the first zero byte into a
// text and a second text (pattern, list).
#include "collection/core/FileName.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/SplitLineObj.h"
#include "foundation/BasicError.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
const char* const kFormats[] = {"DD.MM.YYYY", "D.M.YY", "MM/DD/YYYY", "YYYY-MM-DD", "DDMMYY", "%D.%M.Y"};
const char* const kSeparators[] = {";", ",;", " \t", ""};

CIni& Settings()
{
    static CIni* s_pIni = [] {
        CBasicError().InitTexts();
        return new CIni;
    }();
    return *s_pIni;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    CIni& ini = Settings();
    ini.m_strDateFormat = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
    ini.m_bVisiWinStudio = (data[0] & 0x40) != 0;
    const char* separators = kSeparators[(data[0] >> 3) % (sizeof kSeparators / sizeof kSeparators[0])];
    const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t zero = all.find('\0');
    const std::string text = all.substr(0, zero);
    const std::string second = zero == std::string::npos ? std::string() : all.substr(zero + 1);

    try {
        const CSplitLineObj split(all, separators);
        for (int i = 0; i < split.GetCount(); ++i)
            if (split[i] == nullptr) __builtin_trap();
    } catch (const std::out_of_range&) {
    }
    CSplitLineObj buffer;
    buffer.Reset();
    std::memcpy(buffer.GetBuffer(), all.data(), std::min(all.size(), buffer.GetBufferSize()));
    try {
        buffer.SplitInPlace();
    } catch (const std::out_of_range&) {
    }

    for (bool withFile : {true, false}) {
        CFileName name(text, withFile);
        if (name.GetFullName() != name.GetHead() + name.GetDirectory() + name.GetFileName()) __builtin_trap();
        if (!text.empty() && (name.GetDirectory().empty() || name.GetDirectory().back() != '\\')) __builtin_trap();
        name.AddSubDir(second);
        name.SetFileName(second);
    }

    MatchPattern(text, second);
    IsInRangeList(text, static_cast<long>(second.size()) - 3);
    std::string varName = text;
    ini.TranslateVarName(varName);

    const COleDateTime t = ParseDateTimeText(text);
    ParseDateText(text);
    ParseTimeText(text);
    if (t.GetStatus() == COleDateTime::valid) {
        ConvertDateFormat(t);
        GetTimeDateText(t);
    }
    return 0;
}
