/*
 * Looks up display texts in a language-specific profile file and formats them. Init derives the
 * file name from a module's path and the language id; the static look-ups then reach it through
 * the registered CStdText, so a table must be constructed and initialised before texts are asked
 * for. Formatting, the menu functions and the check for missing texts all go through GetText. That
 * method takes the registration lock and, inside it, m_lock to copy the file name, so it must not
 * be called with either lock held.
 */
#include "foundation/StdText.h"

#include "foundation/BasicError.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{

// The table constructed last, or null; the pointer does not own it.
std::atomic<CStdText*> g_pThis{nullptr};
// Guards the registration against a text table that goes away during a look-up.
std::mutex g_registrationLock;

// Backslash and n become a line feed.
std::string ReplaceNewlines(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound on i + 1 leaves a backslash at the very end of the text as it is.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps percent signs intact through a later printf-style pass: "50%" becomes "50%%", which prints
// as "50%".
std::string DoublePercent(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

bool FileReadable(const std::string& windowsPath)
{
    const std::string native = dcs::win::ToNativePath(windowsPath);
    std::FILE* f = std::fopen(native.c_str(), "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

} // namespace

CStdText::CStdText()
{
    std::lock_guard<std::mutex> guard(g_registrationLock);
    g_pThis = this;
}

CStdText::~CStdText()
{
    std::lock_guard<std::mutex> guard(g_registrationLock);
    // Clears the registration only if it still points here; a table constructed later stays
    // registered.
    CStdText* expected = this;
    g_pThis.compare_exchange_strong(expected, nullptr);
}

CStdText* CStdText::GetThis() noexcept
{
    return g_pThis.load();
}

std::string CStdText::GetFileName() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strFileName;
}

bool CStdText::MakeFileName(const std::string& strModulePath, LCID lcid, std::string& strFileName)
{
    // A dot counts as an extension only after the last separator: "C:\my.dir\prog" has none.
    // "C:\app\prog.exe" with 1033 gives "C:\app\prog_1033.txt"; a shorter id is padded with spaces
    // to four places. The name is built even when the result is false.
    const std::size_t sep = strModulePath.find_last_of("\\/");
    const std::size_t dot = strModulePath.rfind('.');
    const bool bHasExtension = dot != std::string::npos && (sep == std::string::npos || dot > sep);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%4i.txt", static_cast<int>(lcid));
    strFileName = (bHasExtension ? strModulePath.substr(0, dot) : strModulePath) + suffix;
    return bHasExtension;
}

HRESULT CStdText::InitFromModulePath(const std::string& strModulePath, LCID lcid)
{
    std::string name;
    const bool bOk = MakeFileName(strModulePath, lcid, name);
    {
        // The name is stored before the file is tested, so look-ups use it even after E_FAIL.
        std::lock_guard<std::mutex> guard(m_lock);
        m_strFileName = name;
    }
    return bOk && FileReadable(name) ? S_OK : E_FAIL;
}

HRESULT CStdText::Init(const char* pszModuleName, LCID lcid)
{
    // A null name, or a module that is not loaded, leaves a null handle, which stands for the
    // program's own executable.
    HMODULE hModule = pszModuleName ? ::GetModuleHandleA(pszModuleName) : nullptr;
    char buf[1024] = {};
    DWORD n = ::GetModuleFileNameA(hModule, buf, sizeof buf - 1);
    if (n == 0 && hModule != nullptr) n = ::GetModuleFileNameA(nullptr, buf, sizeof buf - 1);
    return InitFromModulePath(std::string(buf, std::min<DWORD>(n, sizeof buf - 1)), lcid);
}

std::string CStdText::MissingTextMarker(std::string_view section, std::string_view key)
{
    std::string marker = "[";
    marker += section;
    marker += "].";
    marker += key;
    return marker;
}

HRESULT CStdText::GetText(const char* pszSection, const char* pszKey, std::string& strText)
{
    std::string file;
    {
        // The lock keeps the table from being destroyed while its file name is copied; the file is
        // read afterwards without it. With no table strText stays unchanged, whereas a missing key
        // sets it to the marker.
        std::lock_guard<std::mutex> guard(g_registrationLock);
        CStdText* pThis = g_pThis.load();
        if (pThis == nullptr) return E_FAIL;
        file = pThis->GetFileName();
    }
    // The profile call would take a null section or key as a request to list all names, so null
    // becomes an empty string.
    const char* section = pszSection ? pszSection : "";
    const char* key = pszKey ? pszKey : "";
    char buf[256] = {};
    // The empty default makes a missing key and an empty value look the same. With a size of 255,
    // at most 254 characters are returned and a longer value is cut.
    const DWORD n = ::GetPrivateProfileStringA(section, key, "", buf, 255, file.c_str());
    const std::string value(buf, std::min<DWORD>(n, 254));
    if (value.empty()) {
        strText = ReplaceNewlines(MissingTextMarker(section, key));
        return E_FAIL;
    }
    strText = ReplaceNewlines(value);
    return S_OK;
}

HRESULT CStdText::GetText(const char* pszSection, int nKey, std::string& strText)
{
    return GetText(pszSection, std::to_string(nKey).c_str(), strText);
}

// Splits required at its percent signs and demands the pieces in order. For "%s%d", the text "File
// %s line %d" matches at 5 and 13. Each piece must stand at the next percent sign, so "100% of %s"
// fails for "%s". An empty requirement is met by any text.
bool CStdText::CheckRequiredFormat(std::string_view text, std::string_view required)
{
    std::size_t start = 0;
    std::size_t pos = 0;
    while (start < required.size()) {
        std::size_t end = required.find('%', start + 1);
        if (end == std::string_view::npos) end = required.size();
        const std::string_view piece = required.substr(start, end - start);
        const std::size_t found = text.find(piece[0], pos);
        if (found == std::string_view::npos) return false;
        if (text.compare(found, piece.size(), piece) != 0) return false;
        pos = found + piece.size();
        start = end;
    }
    return true;
}

HRESULT CStdText::FormatV(const char* pszSection, const char* pszKey, const char* pszRequired, std::string& strText,
                          std::span<const dcs::FormatArg> args)
{
    std::string raw;
    if (FAILED(GetText(pszSection, pszKey, raw))) {
        // The marker is made again because raw stays empty when no table is registered.
        strText = MissingTextMarker(pszSection ? pszSection : "", pszKey ? pszKey : "");
        return E_FAIL;
    }
    const std::string_view required = pszRequired ? pszRequired : "";
    std::string formatted;
    if (CheckRequiredFormat(raw, required) && dcs::FormatTyped(raw, args, formatted)) {
        strText = std::move(formatted);
        return S_OK;
    }
    // The text quotes conversions that were not filled in, so its percent signs are doubled.
    strText = DoublePercent(raw + " \n - Format CString missing: " + std::string(required));
    return E_FAIL;
}

// Fields count from 1 and may be empty: in "a,,b" field 2 is empty and field 3 is "b", while field
// 4 gives false. text must not refer to strField, which is cleared first.
bool GetToken(std::string_view text, std::string& strField, int n, const char* pszSeparators)
{
    strField.clear();
    if (n < 1) return false;
    const std::string_view seps = pszSeparators ? pszSeparators : "";
    int field = 1;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(seps, start);
        if (field == n) {
            strField.assign(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            return true;
        }
        if (end == std::string_view::npos) return false;
        start = end + 1;
        ++field;
    }
}

// Entries are read in order: "\nMain" sets the section for the keys that follow, "\tMain,1-3,7"
// sets it and checks the keys 1, 2, 3 and 7, and anything else is a key in the current section. A
// null or empty entry ends the list. Each missing text is reported, so one run finds them all.
HRESULT CStdText::CheckForMissingText(const char* const* ppszKeys)
{
    HRESULT hr = S_OK;
    if (ppszKeys == nullptr) return hr;
    std::string section;
    auto check = [&](const std::string& key) {
        std::string text;
        if (FAILED(GetText(section.c_str(), key.c_str(), text))) {
            const std::string marker = MissingTextMarker(section, key);
            CAppError(7, marker.c_str(), "CStdText::CheckForMissingText").AddToList();
            hr = E_FAIL;
        }
    };
    for (const char* const* p = ppszKeys; *p != nullptr && **p != '\0'; ++p) {
        const std::string_view entry(*p);
        if (entry[0] == '\n') {
            section.assign(entry.substr(1));
        } else if (entry[0] == '\t') {
            const std::string_view body = entry.substr(1);
            GetToken(body, section, 1, ",");
            std::string range;
            for (int n = 2; GetToken(body, range, n, ","); ++n) {
                std::string first, last;
                GetToken(range, first, 1, "-");
                // An empty field ends the entry, and the ranges after it are not checked.
                if (first.empty()) break;
                const long from = std::strtol(first.c_str(), nullptr, 10);
                const long to = GetToken(range, last, 2, "-") ? std::strtol(last.c_str(), nullptr, 10) : from;
                for (long k = from; k <= to; ++k)
                    check(std::to_string(k));
            }
        } else {
            check(std::string(entry));
        }
    }
    return hr;
}

// The pointers borrow from keys and are used only during the call. An empty string in keys ends
// the check there.
HRESULT CStdText::CheckForMissingText(const std::vector<std::string>& keys)
{
    std::vector<const char*> list;
    list.reserve(keys.size() + 1);
    for (const std::string& key : keys)
        list.push_back(key.c_str());
    list.push_back(nullptr);
    return CheckForMissingText(list.data());
}

// Texts are found by position, not by id: the second item of the first menu uses key "0_1" and
// help key "0_1_h". Results of GetText are ignored, so a missing text shows its marker in the
// menu.
HRESULT CStdText::TranslateMenu(tagMenu& menu)
{
    CStdText* pThis = GetThis();
    if (pThis == nullptr) return E_FAIL;
    std::map<WORD, std::string> helpKeys;
    for (std::size_t p = 0; p < menu.items.size(); ++p) {
        tagMenuItem& top = menu.items[p];
        GetText("Menus", static_cast<int>(p), top.strText);
        for (std::size_t i = 0; i < top.subMenu.size(); ++i) {
            tagMenuItem& item = top.subMenu[i];
            const std::string key = std::to_string(p) + "_" + std::to_string(i);
            std::string text;
            GetText("Menus", key.c_str(), text);
            item.strText = std::move(text);
            item.bSeparator = false;
            item.subMenu.clear();
            // Only the low 16 bits identify an item, and GetMenuHelpText masks the same way. Of
            // two items with equal bits the later one wins.
            helpKeys[static_cast<WORD>(item.nID & 0xFFFFu)] = key + "_h";
        }
    }
    // Taken only after the look-ups, since GetText locks m_lock itself. Entries from menus
    // translated earlier stay unless the id is the same.
    std::lock_guard<std::mutex> guard(pThis->m_lock);
    for (auto& [id, key] : helpKeys)
        pThis->m_helpKeys[id] = key;
    return S_OK;
}

HRESULT CStdText::GetMenuHelpText(UINT nID, std::string& strText)
{
    CStdText* pThis = GetThis();
    if (pThis == nullptr) return E_FAIL;
    const WORD id = static_cast<WORD>(nID & 0xFFFFu);
    if (id == 0) return GetText("Menus", "NoHelp", strText);
    std::string key;
    {
        // The key is copied so that m_lock is free again before GetText needs it.
        std::lock_guard<std::mutex> guard(pThis->m_lock);
        const auto it = pThis->m_helpKeys.find(id);
        if (it != pThis->m_helpKeys.end()) key = it->second;
    }
    if (key.empty()) {
        strText.clear();
        return E_FAIL;
    }
    return GetText("Menus", key.c_str(), strText);
}
