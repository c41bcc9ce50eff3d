/*
 * Reads a file's version resource and hands two of its texts out as BSTRs, and traces the time
 * between two life-cycle calls. The query goes from file name to version block to string table to
 * the single value, and each stage has its own answer when it finds nothing. The rules passed in
 * choose the file, the table and the error codes, so no state is kept between calls.
 */
#include "collection/core/ServiceObject.h"

#include "collection/core/CoreTrace.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Paths.h"
#include "platform/win/Timers.h"
#include "platform/win/VersionInfo.h"

#include <cstdio>
#include <vector>

namespace
{

// The result belongs to whoever receives it and is freed with SysFreeString. Empty text gives a
// zero-length BSTR, not null.
BSTR ServiceTextToBstr(const char* psz)
{
    const std::u16string w = dcs::AnsiToWide(psz);
    return ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

} // namespace

void TraceServiceCallGap(const char* pszFrom, const char* pszTo, DWORD dwSince, const char* pszUnit)
{
    // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
    // 0x00000100 gives 512 ms.
    CoreTrace("Zeit zwischen '%s' und '%s' = %lu%s", pszFrom, pszTo,
              static_cast<unsigned long>(::GetTickCount() - dwSince), pszUnit);
}

HRESULT ServiceVersionInfo(const tagServiceObjectRules& rules, BSTR* pbstrDescription, BSTR* pbstrVersion)
{
    // The outputs are written only on the S_OK path; each earlier return leaves both untouched.
    if (pbstrDescription == nullptr || pbstrVersion == nullptr) return rules.hrNoVersionOutput;
    std::string strName;
    if (rules.pfnVersionFile != nullptr) {
        strName = rules.pfnVersionFile().substr(0, 261);
    } else {
        char szName[261] = {};
        if (::GetModuleFileNameA(nullptr, szName, sizeof szName - 1) != 0) strName = szName;
    }
    if (strName.empty()) return rules.hrNoVersionBlock;
    DWORD dwHandle = 0;
    const DWORD dwSize = ::GetFileVersionInfoSizeA(strName.c_str(), &dwHandle);
    if (dwSize == 0) return rules.hrNoVersionBlock;
    std::vector<BYTE> block(dwSize);
    if (!::GetFileVersionInfoA(strName.c_str(), dwHandle, dwSize, block.data())) return rules.hrNoVersionBlock;

    char szTable[16] = "040904b0";
    if (rules.pszVersionTable != nullptr) {
        std::snprintf(szTable, sizeof szTable, "%s", rules.pszVersionTable);
    } else {
        // The first translation of the block names the string table.
        void* pTrans = nullptr;
        UINT nLen = 0;
        // Two WORDs are needed, language then code page: 0x0409 and 0x04e4 give "040904e4". With a
        // shorter answer the preset table name stays.
        if (::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &pTrans, &nLen) && nLen >= 4) {
            const WORD* w = static_cast<const WORD*>(pTrans);
            std::snprintf(szTable, sizeof szTable, "%04x%04x", w[0], w[1]);
        }
    }
    const auto query = [&](const char* pszName, const char* pszFallback) -> BSTR {
        const std::string path = std::string("\\StringFileInfo\\") + szTable + "\\" + pszName;
        void* p = nullptr;
        UINT n = 0;
        if (!::VerQueryValueA(block.data(), path.c_str(), &p, &n)) return ServiceTextToBstr(pszFallback);
        if (rules.bFallbackForEmptyValue)
            return ServiceTextToBstr(p != nullptr ? static_cast<const char*>(p) : pszFallback);
        if (p == nullptr || n == 0) return nullptr;
        return ServiceTextToBstr(static_cast<const char*>(p));
    };
    *pbstrDescription = query("FileDescription", rules.pszDescriptionFallback);
    *pbstrVersion = query("FileVersion", "?????");
    return S_OK;
}
