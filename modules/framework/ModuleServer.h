// The library side of an interface module: its start when it is loaded, its class object and
// its registration. Used by the two module libraries' entry points.
#pragma once

#include "modules/framework/ExtItf.h"
#include "modules/framework/ModuleDefs.h"
#include "platform/com/ComObject.h"

struct tagModuleServer {
    tagModuleBuild build;
    CLSID clsid;
    GUID libid;
    const char* pszDescription; // class description in the registry
    const char* pszProgId;      // current version
    const char* pszVersionIndependentProgId;
    const char* pszLibDoc; // type library help string
};

// The module's start at load: build, module file (the library that holds moduleAddress),
// error texts (the build's highest error number) and hooks.
void StartModuleLibrary(const tagModuleServer& server, const void* moduleAddress, const tagModuleHooks& hooks);

// A new module object (the class object's creator).
HRESULT CreateZarvoExtItf(IUnknown* pUnkOuter, REFIID riid, void** ppv);

HRESULT GetModuleClassObject(const tagModuleServer& server, REFCLSID rclsid, REFIID riid, void** ppv);
// The class (Free, in-process, ProgIDs), "Programmable", its type library and interfaces.
HRESULT RegisterModuleServer(const tagModuleServer& server, const void* moduleAddress);
HRESULT UnregisterModuleServer(const tagModuleServer& server);

// The four entry points of a module library: its class object, its unload answer and its
// registration, all for one tagModuleServer; anchor is an address inside the library.
#define DCS_MODULE_ENTRY_POINTS(server, anchor)                                                                        \
    extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow()                                                \
    {                                                                                                                  \
        return dcs::com::module::CanUnloadNow();                                                                       \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)     \
    {                                                                                                                  \
        return GetModuleClassObject(server, rclsid, riid, ppv);                                                        \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer()                                              \
    {                                                                                                                  \
        return RegisterModuleServer(server, anchor);                                                                   \
    }                                                                                                                  \
    extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer()                                            \
    {                                                                                                                  \
        return UnregisterModuleServer(server);                                                                         \
    }
