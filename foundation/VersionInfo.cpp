// GetVersionInfo: a string value of the version block of the module that holds this code.
#include "foundation/BasicError.h"

#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"

#include <cstdio>
#include <vector>

// Finds the path of its own module, loads that file's version resource into a buffer, puts the
// block's first language and code page in place of a "?" in the query, and returns a copy of the
// value found; a null query or a step that fails gives an empty string.
std::string GetVersionInfo(const char* pszQuery)
{
    if (pszQuery == nullptr) return {};
    const HMODULE hModule = dcs::win::ModuleFromAddress(reinterpret_cast<const void*>(&GetVersionInfo));
    char path[1024] = {};
    // One byte less than the buffer is offered, so the last byte stays zero; a result of 1023
    // means the path may be cut, and it is refused.
    const DWORD n = ::GetModuleFileNameA(hModule, path, sizeof path - 1);
    if (n == 0 || n >= sizeof path - 1) return {};
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) return {};
    std::vector<BYTE> block(size);
    if (!::GetFileVersionInfoA(path, handle, size, block.data())) return {};

    std::string query(pszQuery);
    const std::size_t mark = query.find('?');
    if (mark != std::string::npos) {
        void* translation = nullptr;
        UINT len = 0;
        if (!::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &len) ||
            translation == nullptr || len < 4)
            return {};
        const WORD* words = static_cast<const WORD*>(translation);
        char lang[16];
        // Language 0x0409 with code page 0x04B0 gives "040904b0", the form in which the block
        // names its string tables.
        std::snprintf(lang, sizeof lang, "%08lx",
                      static_cast<unsigned long>((static_cast<DWORD>(words[0]) << 16) | words[1]));
        query.replace(mark, 1, lang);
    }
    void* value = nullptr;
    UINT len = 0;
    if (!::VerQueryValueA(block.data(), query.c_str(), &value, &len) || value == nullptr || len == 0) return {};
    const char* text = static_cast<const char*>(value);
    std::size_t length = 0;
    while (length < len && text[length] != '\0')
        ++length;
    return std::string(text, length);
}
