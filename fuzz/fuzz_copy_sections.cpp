// [DCS_Copy_nn] sections from outside: the text of a section is parsed, and every spreadsheet
// command of it is expanded against a fixed read block and computed. Every failure must be an
// application error or a standard exception caught by the parser; no read outside the block.
#include "collection/core/Ini.h"
#include "collection/machinedata/CopyDcsDataObj.h"
#include "foundation/BasicError.h"

#include <cstdint>
#include <string>

namespace
{

void Settings()
{
    static const bool s_bDone = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 10;
        new CIni;
        return true;
    }();
    (void)s_bDone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Settings();
    // ReadSection gives at most 10000 characters.
    const std::string text(reinterpret_cast<const char*>(data), size < 10000 ? size : 10000);
    CCopyDcsDataObj obj(nullptr);
    obj.AnalyseSection("DCS_Copy_01", text);
    tagZarvoVARIANT vRead;
    vRead.nKind = ZV_WORD_ARRAY;
    vRead.vecInt = {1, 65535, -3, 70000, 0, 12};
    for (const CCopyDcsDataObj::tagSECTION& section : obj.GetSections()) {
        for (const CCopyDcsDataObj::tagCOPY_CMD& cmd : section.Cmds) {
            if (cmd.nCount == 0) break;
            if (!cmd.bToSheet) continue;
            for (std::int32_t i = 0; i < cmd.nCount && i < 4; ++i) {
                try {
                    CCopyDcsDataObj::CalculateString(obj.ExpandExpression(vRead, cmd, i));
                } catch (const CBasicError&) {
                }
            }
        }
    }
    return 0;
}
