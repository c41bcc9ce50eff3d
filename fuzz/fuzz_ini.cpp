// Arbitrary bytes as an INI file: every section and key is read, then a key and a section are
// written; the write must keep every other readable value and make the written ones readable.
#include "platform/win/Environment.h"
#include "platform/win/Profile.h"
#include "win_fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{

const std::string& Dir()
{
    static const std::string dir = [] {
        std::string d = dcs::win::fuzz::ScratchDirectory("dcs_fuzz_ini_");
        dcs::win::SetEnv("DCS_DRIVE_C", d);
        return d;
    }();
    return dir;
}

using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

// Every (section, key) -> value the Win32 calls give, first section and key of a name only.
Snapshot Read(const char* ini)
{
    Snapshot all;
    std::vector<char> buf(1 << 16);
    DWORD n = GetPrivateProfileSectionNamesA(buf.data(), static_cast<DWORD>(buf.size()), ini);
    std::vector<std::string> sections;
    for (DWORD p = 0; p < n; p += static_cast<DWORD>(std::strlen(buf.data() + p)) + 1)
        sections.emplace_back(buf.data() + p);
    for (const auto& s : sections) {
        std::vector<char> keys(1 << 16);
        DWORD kn = GetPrivateProfileStringA(s.c_str(), nullptr, "", keys.data(), static_cast<DWORD>(keys.size()), ini);
        for (DWORD p = 0; p < kn; p += static_cast<DWORD>(std::strlen(keys.data() + p)) + 1) {
            std::string key(keys.data() + p);
            char value[512];
            GetPrivateProfileStringA(s.c_str(), key.c_str(), "<none>", value, sizeof value, ini);
            GetPrivateProfileIntA(s.c_str(), key.c_str(), 0, ini);
            all.emplace(std::make_pair(s, key), value);
        }
        std::vector<char> body(1 << 16);
        GetPrivateProfileSectionA(s.c_str(), body.data(), static_cast<DWORD>(body.size()), ini);
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string native = Dir() + "/fuzz.ini";
    const char* ini = "C:\\fuzz.ini";
    if (FILE* f = std::fopen(native.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    Snapshot before = Read(ini);
    std::string section = before.empty() ? "fz" : before.begin()->first.first;
    if (!WritePrivateProfileStringA(section.c_str(), "FuzzKey", "fuzz value", ini)) return 0; // refused name
    char value[64];
    GetPrivateProfileStringA(section.c_str(), "fuzzkey", "", value, sizeof value, ini);
    if (std::string(value) != "fuzz value") std::abort();
    Snapshot after = Read(ini);
    for (const auto& [k, v] : before) {
        std::string key = k.second;
        for (char& c : key)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (key == "fuzzkey") continue;
        auto it = after.find(k);
        if (it == after.end() || it->second != v) std::abort(); // a write lost or changed another value
    }
    WritePrivateProfileSectionA("fz2", "a=1\0b=2\0", ini);
    if (GetPrivateProfileIntA("fz2", "b", 0, ini) != 2) std::abort();
    return 0;
}
