// Arbitrary bytes as a registry hive file: the whole tree is enumerated and read, then a value
// is written; the written value must read back and the hive must stay readable.
#include "platform/win/Environment.h"
#include "platform/win/Registry.h"
#include "win_fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Each input replaces the HKEY_CURRENT_USER file in a scratch directory and is then used through
// the ordinary registry calls. Dir() sets DCS_REGISTRY_DIR on its first call, so the entry point
// calls it before it touches the registry. Walk runs once on the raw input and once more after the
// write, and its count is ignored: only a failed write or read-back aborts.
const std::string& Dir()
{
    static const std::string dir = [] {
        std::string d = dcs::win::fuzz::ScratchDirectory("dcs_fuzz_reg_");
        dcs::win::SetEnv("DCS_REGISTRY_DIR", d);
        return d;
    }();
    return dir;
}

// Walks the tree below key (breadth-first, bounded).
size_t Walk(HKEY root)
{
    size_t seen = 0;
    // Paths are relative to root, and the empty one opens root itself.
    std::vector<std::string> pending{""};
    // Only keys that open count towards the limit; a path that fails to open is dropped.
    while (!pending.empty() && seen < 10000) {
        std::string path = pending.back();
        pending.pop_back();
        HKEY k;
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
        ++seen;
        for (DWORD i = 0;; ++i) {
            char name[512];
            // Both sizes are in-out arguments, so they are set again for each value.
            DWORD cch = sizeof name;
            BYTE data[256];
            DWORD cb = sizeof data, type = 0;
            LSTATUS st = RegEnumValueA(k, i, name, &cch, nullptr, &type, data, &cb);
            // A value larger than the buffers gives ERROR_MORE_DATA, which must not end the loop,
            // or the values after it would go unread.
            if (st == ERROR_NO_MORE_ITEMS) break;
        }
        for (DWORD i = 0;; ++i) {
            char name[512];
            DWORD cch = sizeof name;
            if (RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            pending.push_back(path.empty() ? std::string(name) : path + "\\" + name);
        }
        RegCloseKey(k);
    }
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string file = Dir() + "/HKEY_CURRENT_USER.reg";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    Walk(HKEY_CURRENT_USER);
    if (!RegWriteString(HKEY_CURRENT_USER, "Fuzz\\Key", "Name", "value\n\"x\"")) std::abort();
    std::string v;
    // The lower-case path and name check that lookup ignores case; the line break and quotes check
    // that such characters survive storing.
    if (!RegReadString(HKEY_CURRENT_USER, "fuzz\\key", "name", v) || v != "value\n\"x\"") std::abort();
    Walk(HKEY_CURRENT_USER);
    return 0;
}
