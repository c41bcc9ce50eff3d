// Second process for the tests: each command does one thing and reports through its exit code
// or a file.
//   sleep MS | exit CODE | args OUT ARG... | env OUT NAME | cwd OUT
//   ini-write FILE SECTION PREFIX COUNT | reg-write ROOT KEY NAME VALUE | reg-read ROOT KEY NAME EXPECTED
//   hold FILE SHARE MS   (opens FILE read/write with share mode SHARE, writes "held" to FILE.ready, sleeps)
#include "platform/win/Environment.h"
#include "platform/win/Files.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionInfo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

DCS_VERSION_INFO(.productName = "Win Test Helper", .productVersion = "1.0.7", .fileVersion = {1, 0, 7, 0},
                 .companyName = "ZarvoDcs", .legalCopyright = "(c) test");

namespace
{
HKEY Root(const std::string& name)
{
    if (name == "HKLM") return HKEY_LOCAL_MACHINE;
    if (name == "HKCU") return HKEY_CURRENT_USER;
    return HKEY_CLASSES_ROOT;
}

bool WriteOut(const char* file, const std::string& text)
{
    FILE* f = std::fopen(file, "wb");
    if (!f) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
    if (cmd == "args" && argc >= 3) {
        std::string all;
        for (int i = 3; i < argc; ++i) {
            all += argv[i];
            all += '\0';
        }
        return WriteOut(argv[2], all) ? 0 : 101;
    }
    if (cmd == "env" && argc == 4) {
        const char* v = std::getenv(argv[3]);
        return WriteOut(argv[2], v ? v : "<unset>") ? 0 : 101;
    }
    if (cmd == "cwd" && argc == 3) {
        char buf[4096];
        return getcwd(buf, sizeof buf) && WriteOut(argv[2], buf) ? 0 : 101;
    }
    if (cmd == "ini-write" && argc == 6) {
        int count = std::atoi(argv[5]);
        for (int i = 0; i < count; ++i) {
            std::string key = std::string(argv[4]) + std::to_string(i);
            if (!WritePrivateProfileStringA(argv[3], key.c_str(), std::to_string(i).c_str(), argv[2])) return 102;
        }
        return 0;
    }
    if (cmd == "reg-write" && argc == 6) return RegWriteString(Root(argv[2]), argv[3], argv[4], argv[5]) ? 0 : 103;
    if (cmd == "reg-read" && argc == 6) {
        std::string v;
        if (!RegReadString(Root(argv[2]), argv[3], argv[4], v)) return 104;
        return v == argv[5] ? 0 : 105;
    }
    if (cmd == "hold" && argc == 5) {
        HANDLE h = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, static_cast<DWORD>(std::atoi(argv[3])), nullptr,
                               OPEN_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 106;
        WriteOut((dcs::win::ToNativePath(argv[2]) + ".ready").c_str(), "held");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
        CloseHandle(h);
        return 0;
    }
    return 100;
}
