// Copy sections of dcs_copy.ini from outside: any section text is read (errors are reported,
// never thrown), dumped, and its instructions and conditions run against a small PLC array,
// where a word beyond the array may only be a range error.
#include "collection/machinedata/CopyXlsToPlc.h"
#include "foundation/BasicError.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool s_init = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 10;
        return true;
    }();
    (void)s_init;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CCopyXlsToPlc copy;
    copy.SetSwap(size % 2 != 0, size % 3 != 0);
    copy.AnalyseCopySection("Fuzz", text);
    (void)copy.DumpInstructions();
    tagZarvoVARIANT words;
    words.nKind = ZV_WORD_ARRAY;
    words.vecInt.assign(16, 0x4142);
    for (const CCopyXlsToPlc::tagCOPY_SECTION& s : copy.GetSections()) {
        for (const auto* list : {&s.XlsToPlc, &s.PlcToXls}) {
            for (const CCopyXlsToPlc::tagCOPY_INSTRUCTION& in : *list) {
                for (int i = 0; i < in.nCount && i < 4; ++i) {
                    try {
                        const tagZarvoVARIANT v = copy.PlcToValue(words.vecInt, in, i, s.nStringLen);
                        copy.ValueToPlc(v, words.vecInt, in, i, s.nStringLen);
                    } catch (const std::out_of_range&) {
                    }
                }
            }
        }
        for (const auto* cond : {&s.ConditionRd, &s.ConditionWr}) {
            try {
                (void)cond->Check(words, CRef(0, 0), nullptr); // cells: no fetch dispatcher, 0
            } catch (const std::out_of_range&) {
            }
        }
    }
    return 0;
}
