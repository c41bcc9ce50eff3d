/*
 * Answers code page lookups from one fixed array that starts as the built-in pairs and can be
 * changed pair by pair. Loading copies registry values over the array, or, when the subkey has
 * just been created, writes the built-in pairs out instead. Registering fills gaps in the registry
 * and leaves the array alone. Code that reads or changes the array holds the one lock.
 */
#include "support/texts/CodePageTable.h"

#include "platform/win/Registry.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace dcs::texts
{
namespace
{

struct CodePagePair {
    LCID lcid;
    UINT codePage;
};

// Reset copies these pairs without a bounds check, so they must stay below kEntries to leave room
// for the end mark. They also seed a new subkey and complete an existing one.
constexpr CodePagePair kBuiltIn[] = {
    {1025, 1256}, {1026, 1251}, {1027, 1252}, {1028, 874},  {1029, 1250}, {1030, 1252}, {1031, 1252}, {1032, 1253},
    {1033, 1252}, {1034, 1252}, {1035, 1252}, {1036, 1252}, {1038, 1250}, {1039, 1252}, {1040, 1252}, {1041, 932},
    {1042, 949},  {1043, 1252}, {1044, 1252}, {1045, 1250}, {1048, 1250}, {1049, 1251}, {1050, 1250}, {1051, 1250},
    {1052, 1252}, {1053, 1252}, {1054, 874},  {1055, 1254}, {1058, 1251}, {1059, 1252}, {1060, 1250}, {1061, 1257},
    {1062, 1257}, {1063, 1257}, {1066, 1258}, {1069, 1252}, {1071, 1251}, {2052, 936},  {2070, 1252}, {2074, 1250},
};

// Room for 100 entries; the list ends at the first LCID 0.
constexpr std::size_t kEntries = 100;

struct Table {
    std::array<CodePagePair, kEntries> pairs{};
    Table() { Reset(); }
    void Reset()
    {
        // Clearing first drops pairs added since the last reset and puts end marks behind the
        // built-in ones.
        pairs.fill({0, 0});
        std::size_t i = 0;
        for (const CodePagePair& p : kBuiltIn)
            pairs[i++] = p;
    }
};

// Written while the library loads or registers, read afterwards; the lock keeps a late
// registration safe too.
std::mutex g_lock;
// Built on first use, so a call during static initialization already finds the built-in pairs.
// Callers hold g_lock while they use the reference.
Table& TheTable()
{
    static Table table;
    return table;
}

constexpr const char* kKey = "SOFTWARE\\Zarvo & Co";
constexpr const char* kSubKey = "CodePages";

// Opens or creates the key and its subkey; *pbCreated tells whether the subkey was new.
bool OpenKeys(HKEY& hKey, HKEY& hSub, bool* pbCreated)
{
    hKey = nullptr;
    hSub = nullptr;
    // Full access is requested, so a process denied it gets false, and loading then leaves the
    // table as it was. On success the caller closes both handles.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS &&
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
        return false;
    if (pbCreated) *pbCreated = false;
    if (RegOpenKeyExA(hKey, kSubKey, 0, KEY_ALL_ACCESS, &hSub) == ERROR_SUCCESS) return true;
    if (RegCreateKeyExA(hKey, kSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hSub, nullptr) !=
        ERROR_SUCCESS) {
        // Callers return at once on false, so the parent key has to be closed here.
        RegCloseKey(hKey);
        hKey = nullptr;
        return false;
    }
    if (pbCreated) *pbCreated = true;
    return true;
}

void WritePair(HKEY hSub, const CodePagePair& p)
{
    char name[16];
    char data[16];
    std::snprintf(name, sizeof name, "%i", static_cast<int>(p.lcid));
    std::snprintf(data, sizeof data, "%i", static_cast<int>(p.codePage));
    // The size of a REG_SZ value includes the terminating zero: code page 1252 is stored as 5
    // bytes.
    RegSetValueExA(hSub, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                   static_cast<DWORD>(std::strlen(data) + 1));
}

void SetLocked(LCID lcid, UINT nCodePage)
{
    // LCID 0 is the end mark; storing it would cut off the pairs behind it. Registry names that
    // are not numbers also arrive here as 0.
    if (lcid == 0) return;
    auto& pairs = TheTable().pairs;
    std::size_t i = 0;
    // With the 40 built-in pairs a new LCID stops at index 40 and is stored there, and index 41 is
    // still the end mark. With 99 pairs the loop stops at index 99 and nothing is stored.
    for (; i < kEntries - 1 && pairs[i].lcid != 0; ++i) {
        if (pairs[i].lcid == lcid) {
            pairs[i].codePage = nCodePage;
            return;
        }
    }
    if (i < kEntries - 1) pairs[i] = {lcid, nCodePage}; // the last entry stays the end mark
}

} // namespace

UINT LcidToCodePage(LCID lcid)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (const CodePagePair& p : TheTable().pairs) {
        // Tested before the comparison, so that a lookup of LCID 0 gets the default and not the 0
        // of an empty entry.
        if (p.lcid == 0) break;
        if (p.lcid == lcid) return p.codePage;
    }
    return 1252;
}

void SetLcidCodePage(LCID lcid, UINT nCodePage)
{
    std::lock_guard<std::mutex> guard(g_lock);
    SetLocked(lcid, nCodePage);
}

void ResetCodePageTable()
{
    std::lock_guard<std::mutex> guard(g_lock);
    TheTable().Reset();
}

void LoadCodePageTable()
{
    HKEY hKey = nullptr;
    HKEY hSub = nullptr;
    bool bCreated = false;
    if (!OpenKeys(hKey, hSub, &bCreated)) return;
    // A new subkey has nothing to merge, so the array keeps its contents. This branch reads
    // constants only and needs no lock.
    if (bCreated) {
        for (const CodePagePair& p : kBuiltIn)
            WritePair(hSub, p);
    } else {
        std::lock_guard<std::mutex> guard(g_lock);
        for (DWORD i = 0;; ++i) {
            char name[30] = {};
            DWORD cchName = 30;
            // One byte more than the size passed in, so the text stays terminated even when the
            // stored data has no final zero.
            BYTE data[31] = {};
            DWORD cbData = 30;
            DWORD type = 0;
            if (RegEnumValueA(hSub, i, name, &cchName, nullptr, &type, data, &cbData) != ERROR_SUCCESS) break;
            const LCID lcid = static_cast<LCID>(std::strtol(name, nullptr, 10));
            const UINT cp = static_cast<UINT>(std::strtol(reinterpret_cast<const char*>(data), nullptr, 10));
            SetLocked(lcid, cp);
        }
    }
    RegCloseKey(hSub);
    RegCloseKey(hKey);
}

void RegisterCodePageTable()
{
    HKEY hKey = nullptr;
    HKEY hSub = nullptr;
    if (!OpenKeys(hKey, hSub, nullptr)) return;
    // The names are collected before anything is written, because new values could shift the
    // index-based enumeration.
    std::set<std::string> present;
    for (DWORD i = 0;; ++i) {
        char name[100] = {};
        DWORD cchName = 100;
        BYTE data[101] = {};
        DWORD cbData = 100;
        DWORD type = 0;
        if (RegEnumValueA(hSub, i, name, &cchName, nullptr, &type, data, &cbData) != ERROR_SUCCESS) break;
        present.insert(name);
    }
    for (const CodePagePair& p : kBuiltIn) {
        char name[16];
        std::snprintf(name, sizeof name, "%i", static_cast<int>(p.lcid));
        if (!present.count(name)) WritePair(hSub, p);
    }
    RegCloseKey(hSub);
    RegCloseKey(hKey);
}

} // namespace dcs::texts
