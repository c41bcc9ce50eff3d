/*
 * Keeps one process-wide table of LCID and code page pairs behind a mutex and exchanges it with
 * the registry. The table starts from the built-in pairs; lookups scan it from the front up to the
 * first zero LCID, and changes overwrite a pair or fill that first free entry. Loading feeds the
 * registry values through the same setter, so they override built-in pairs, while registering only
 * writes to the registry and leaves the table in memory alone. The registry functions hold the
 * mutex only inside the setter, never during registry access.
 */
#include "support/common/CodePageTable.h"

#include "platform/win/Registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace dcs::support
{
namespace
{
using Pair = CodePagePair;

// These 40 pairs leave 59 of the 99 usable entries for additions. No LCID here may be 0, as that
// would end every scan early.
constexpr Pair kBuiltIn[] = {
    {1025, 1256}, {1026, 1251}, {1027, 1252}, {1028, 874},  {1029, 1250}, {1030, 1252}, {1031, 1252}, {1032, 1253},
    {1033, 1252}, {1034, 1252}, {1035, 1252}, {1036, 1252}, {1038, 1250}, {1039, 1252}, {1040, 1252}, {1041, 932},
    {1042, 949},  {1043, 1252}, {1044, 1252}, {1045, 1250}, {1048, 1250}, {1049, 1251}, {1050, 1250}, {1051, 1250},
    {1052, 1252}, {1053, 1252}, {1054, 874},  {1055, 1254}, {1058, 1251}, {1059, 1252}, {1060, 1250}, {1061, 1257},
    {1062, 1257}, {1063, 1257}, {1066, 1258}, {1069, 1252}, {1071, 1251}, {2052, 936},  {2070, 1252}, {2074, 1250},
};
constexpr std::size_t kTableSize = 100; // the last entry stays the end mark
constexpr UINT kDefaultCodePage = 1252;

struct Table {
    std::mutex lock;
    Pair pairs[kTableSize] = {};
    Table() { Reset(); }
    // Takes no lock itself: the constructor runs before the table is shared, and a later caller
    // must hold the lock.
    void Reset()
    {
        // Clearing everything first removes pairs added behind the built-in ones and restores the
        // zero end mark.
        for (auto& p : pairs)
            p = Pair{0, 0};
        std::size_t i = 0;
        for (const Pair& p : kBuiltIn)
            pairs[i++] = p;
    }
};

Table& TheTable()
{
    // Built on first use, which C++ makes safe between threads, so it works even when called
    // during static initialization elsewhere.
    static Table table;
    return table;
}

// The decimal number at the start of a text (0 when there is none).
DWORD LeadingNumber(const char* text)
{
    DWORD v = 0;
    // Stops at the first character that is no digit: "1031abc" gives 1031, while "-5" and " 5"
    // give 0.
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<DWORD>(*p - '0');
        if (v > 0x7FFFFFFFu) return 0;
    }
    return v;
}

// Opens (or creates) HKLM\SOFTWARE\Zarvo & Co and its subkey "CodePages"; *pbCreated tells
// whether the subkey had to be created.
bool OpenKeys(HKEY& hBase, HKEY& hSub, bool* pbCreated)
{
    hBase = nullptr;
    hSub = nullptr;
    // On success the caller owns both handles and must pass them to CloseKeys; on failure both are
    // null and nothing is left to close.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CODEPAGE_KEY, 0, KEY_ALL_ACCESS, &hBase) != ERROR_SUCCESS &&
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, CODEPAGE_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &hBase, nullptr) != ERROR_SUCCESS) {
        hBase = nullptr;
        return false;
    }
    // Opening is tried before creating, because that is how the caller learns whether the subkey
    // is new.
    if (RegOpenKeyExA(hBase, CODEPAGE_SUBKEY, 0, KEY_ALL_ACCESS, &hSub) == ERROR_SUCCESS) {
        if (pbCreated) *pbCreated = false;
        return true;
    }
    if (RegCreateKeyExA(hBase, CODEPAGE_SUBKEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hSub,
                        nullptr) != ERROR_SUCCESS) {
        hSub = nullptr;
        RegCloseKey(hBase);
        hBase = nullptr;
        return false;
    }
    if (pbCreated) *pbCreated = true;
    return true;
}

void CloseKeys(HKEY hBase, HKEY hSub)
{
    if (hSub) RegCloseKey(hSub);
    if (hBase) RegCloseKey(hBase);
}

void WritePair(HKEY hSub, const Pair& p)
{
    char name[16];
    char data[16];
    std::snprintf(name, sizeof name, "%i", static_cast<int>(p.lcid));
    const int n = std::snprintf(data, sizeof data, "%i", static_cast<int>(p.codePage));
    // The size includes the terminating zero, as REG_SZ data should: for {1031, 1252} the value
    // "1031" gets "1252" with 5 bytes.
    RegSetValueExA(hSub, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(n + 1));
}
} // namespace

std::span<const CodePagePair> BuiltInCodePages()
{
    // The span views constant static data, so it stays valid and does not show later changes to
    // the table.
    return kBuiltIn;
}

UINT LcidToCodePage(LCID lcid)
{
    // Set beforehand because a failed lookup leaves the variable as it is; LCID 1037, for one,
    // gives 1252 unless a pair was added for it.
    UINT codePage = kDefaultCodePage;
    FindLcidCodePage(lcid, codePage);
    return codePage;
}

bool FindLcidCodePage(LCID lcid, UINT& nCodePage)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const Pair& p : t.pairs) {
        // Tested before the match, so that asking for LCID 0 ends here instead of matching a free
        // entry.
        if (p.lcid == 0) break;
        if (p.lcid == lcid) {
            nCodePage = p.codePage;
            return true;
        }
    }
    return false;
}

void SetLcidCodePage(LCID lcid, UINT nCodePage)
{
    // Storing LCID 0 would put an end mark in use as a pair.
    if (lcid == 0) return;
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // The index runs from 0 to 98, so entry 99 is never written and remains zero.
    for (std::size_t i = 0; i + 1 < kTableSize; ++i) {
        if (t.pairs[i].lcid == lcid) {
            t.pairs[i].codePage = nCodePage;
            return;
        }
        if (t.pairs[i].lcid == 0) {
            t.pairs[i] = Pair{lcid, nCodePage};
            return;
        }
    }
    // The table is full: the pair is not taken.
}

void ResetCodePageTable()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    t.Reset();
}

void LoadCodePageTable()
{
    HKEY hBase = nullptr;
    HKEY hSub = nullptr;
    bool bCreated = false;
    if (!OpenKeys(hBase, hSub, &bCreated)) return;
    // A new subkey has nothing to merge, so the built-in pairs are only written out and the table
    // in memory stays as it is.
    if (bCreated) {
        for (const Pair& p : kBuiltIn)
            WritePair(hSub, p);
    } else {
        for (DWORD i = 0;; ++i) {
            char name[30] = {};
            BYTE data[31] = {};
            // Both sizes are input and output of the call, so they are set afresh for each value.
            DWORD cchName = sizeof name;
            DWORD cbData = sizeof data - 1;
            DWORD type = 0;
            if (RegEnumValueA(hSub, i, name, &cchName, nullptr, &type, data, &cbData) != ERROR_SUCCESS) break;
            // Registry text may lack its terminating zero; the byte held back from cbData leaves
            // room to add one.
            data[std::min<DWORD>(cbData, sizeof data - 1)] = 0;
            name[sizeof name - 1] = 0;
            SetLcidCodePage(LeadingNumber(name), LeadingNumber(reinterpret_cast<const char*>(data)));
        }
    }
    CloseKeys(hBase, hSub);
}

void RegisterCodePageTable()
{
    HKEY hBase = nullptr;
    HKEY hSub = nullptr;
    if (!OpenKeys(hBase, hSub, nullptr)) return;
    // Names are gathered before anything is written, because adding values during an enumeration
    // by index could shift the ones still to come.
    std::set<std::string> present;
    for (DWORD i = 0;; ++i) {
        char name[100] = {};
        BYTE data[101] = {};
        DWORD cchName = sizeof name;
        DWORD cbData = sizeof data - 1;
        if (RegEnumValueA(hSub, i, name, &cchName, nullptr, nullptr, data, &cbData) != ERROR_SUCCESS) break;
        name[sizeof name - 1] = 0;
        present.insert(name);
    }
    for (const Pair& p : kBuiltIn) {
        // Names are compared as exact text, so a pair counts as present only under its plain
        // decimal LCID, such as "1031".
        if (!present.count(std::to_string(p.lcid))) WritePair(hSub, p);
    }
    CloseKeys(hBase, hSub);
}

} // namespace dcs::support
