// dcs-regsvr: registers in-process COM servers, as regsvr32 does on Windows.
//   dcs-regsvr [-u] LIBRARY...
// Loads each library and calls its DllRegisterServer (with -u: DllUnregisterServer). The
// registry is the one DCS_REGISTRY_DIR names. Exit code 0 when every call succeeded, 1 when one
// failed, 2 (with the usage) when no library is named.
#include "platform/com/Com.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    bool bUnregister = false;
    int nFailed = 0;
    int nLibraries = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-u") != 0 && std::strcmp(argv[i], "/u") != 0) ++nLibraries;
    if (nLibraries == 0) {
        std::fprintf(stderr, "usage: dcs-regsvr [-u] LIBRARY...\n"
                             "  registers each in-process server LIBRARY (its DllRegisterServer);\n"
                             "  -u: unregisters the libraries after it (DllUnregisterServer).\n"
                             "  The registry is the one DCS_REGISTRY_DIR names.\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
            bUnregister = true;
            continue;
        }
        const char* entry = bUnregister ? "DllUnregisterServer" : "DllRegisterServer";
        void* h = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::fprintf(stderr, "dcs-regsvr: %s\n", dlerror());
            ++nFailed;
            continue;
        }
        using EntryPoint = HRESULT (*)();
        auto fn = reinterpret_cast<EntryPoint>(dlsym(h, entry));
        const HRESULT hr = fn ? fn() : E_FAIL;
        if (FAILED(hr)) {
            std::fprintf(stderr, "dcs-regsvr: %s of %s failed: 0x%08X\n", entry, argv[i], static_cast<unsigned>(hr));
            ++nFailed;
        }
        // The library stays loaded until the program ends: its statics live as long as it.
    }
    return nFailed == 0 ? 0 : 1;
}
