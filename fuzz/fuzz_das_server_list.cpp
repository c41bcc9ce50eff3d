// The data server's ZDas.ini on arbitrary bytes: the first byte picks the DefaultPort, the rest
// is one [ServerList] value for ParseServerEntry and, written as a whole file, the file that
// ReadSetup, ReadServerList and ReadInterfaceList read. Every enabled entry has a name without
// ":" or "#" and a port from 11 to 64999; every setting lies in its range.
#include "dataserver/DasConfig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
bool ValidEntry(const tagServerEntry& e)
{
    return !e.strServer.empty() && e.strServer.find_first_of(":#") == std::string::npos && e.wPort >= 11 &&
           e.wPort <= 64999;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const WORD ports[] = {2010, 11, 64999, 4711};
    const WORD wDefaultPort = ports[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    tagServerEntry entry;
    if (dcs::das::ParseServerEntry(text, wDefaultPort, entry) && !ValidEntry(entry)) std::abort();

    static const std::string s_path = [] {
        std::string path = "/tmp/fuzz_das_server_list_" + std::to_string(::getpid()) + ".ini";
        std::atexit([] { std::remove(("/tmp/fuzz_das_server_list_" + std::to_string(::getpid()) + ".ini").c_str()); });
        return path;
    }();
    if (FILE* f = std::fopen(s_path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    tagDasSettings settings;
    dcs::das::ReadSetup(s_path, settings);
    if (settings.wDefaultPort < 11 || settings.wDefaultPort > 64999 || settings.wStdTimeout < 1000 ||
        settings.wStdTimeout > 60000 || settings.dwPingInterval < 1 || settings.dwPingInterval > 3600 ||
        settings.dwReconnectInterval < 1 || settings.dwReconnectInterval > 3600)
        std::abort();
    const auto list = dcs::das::ReadServerList(s_path, settings.wDefaultPort, "LOCALPC");
    for (const auto& e : list)
        if (!ValidEntry(e)) std::abort();
    for (const auto& progId : dcs::das::ReadInterfaceList(s_path))
        if (progId.size() > dcs::das::LIST_VALUE_MAX) std::abort();
    return 0;
}
