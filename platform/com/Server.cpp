// Registration of in-process server classes (DllRegisterServer / DllUnregisterServer).
#include "platform/com/ComInternal.h"
#include "platform/com/ComObject.h"

#include "platform/win/Registry.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace dcs::com
{
namespace
{

// The absolute path of the shared object (or program) that contains address.
bool ModulePath(const void* address, std::string& path)
{
    // dladdr returns zero when the address lies in no loaded module, so that case is rejected
    // along with a missing or empty file name.
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return false;
    char resolved[PATH_MAX];
    // realpath resolves symbolic links and relative names. If it fails, the name reported by the
    // loader is used as it stands.
    if (realpath(info.dli_fname, resolved)) {
        path = resolved;
        return true;
    }
    path = info.dli_fname;
    return true;
}

// A null value is replaced before the call, so a class without a description can still be
// registered. The bool result lets callers chain writes with && and stop at the first failure.
bool Write(const std::string& key, const std::string& name, const char* value)
{
    return RegWriteString(HKEY_CLASSES_ROOT, key, name, value ? value : "");
}

bool Has(const char* s)
{
    return s && *s;
}

} // namespace

HRESULT RegisterServerClasses(const void* moduleAddress, const ServerClass* classes, std::size_t count)
{
    // A null array is accepted when count is zero; the loop then does nothing.
    if (!moduleAddress || (!classes && count)) return E_POINTER;
    std::string path;
    if (!ModulePath(moduleAddress, path)) return SELFREG_E_CLASS;
    for (std::size_t i = 0; i < count; ++i) {
        const ServerClass& c = classes[i];
        const std::string clsid = GuidToString(c.clsid);
        const std::string key = "CLSID\\" + clsid;
        bool ok = Write(key, "", c.description) && Write(key + "\\InprocServer32", "", path.c_str());
        if (Has(c.threadingModel)) ok = ok && Write(key + "\\InprocServer32", "ThreadingModel", c.threadingModel);
        // The link is stored in both directions: the class key names the ProgID, and the ProgID
        // key names the class through its CLSID subkey, which UnregisterServerClasses reads back.
        if (Has(c.progId)) {
            ok = ok && Write(key + "\\ProgID", "", c.progId) && Write(c.progId, "", c.description) &&
                 Write(std::string(c.progId) + "\\CLSID", "", clsid.c_str());
        }
        if (Has(c.versionIndependentProgId)) {
            const std::string vi = c.versionIndependentProgId;
            ok = ok && Write(key + "\\VersionIndependentProgID", "", vi.c_str()) && Write(vi, "", c.description) &&
                 Write(vi + "\\CLSID", "", clsid.c_str());
            // CurVer leads from the version-independent name to the versioned one, so it is
            // written when the class has both.
            if (Has(c.progId)) ok = ok && Write(vi + "\\CurVer", "", c.progId);
        }
        // Keys written before the failure stay in place.
        if (!ok) return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT UnregisterServerClasses(const ServerClass* classes, std::size_t count)
{
    if (!classes && count) return E_POINTER;
    for (std::size_t i = 0; i < count; ++i) {
        const ServerClass& c = classes[i];
        const std::string clsid = GuidToString(c.clsid);
        // A ProgID key goes only when it names this class.
        for (const char* name : {c.progId, c.versionIndependentProgId}) {
            if (!Has(name)) continue;
            std::string value;
            // The stored text is parsed and compared as a GUID, so a different spelling of the
            // same identifier still matches.
            GUID named{};
            if (RegReadString(HKEY_CLASSES_ROOT, std::string(name) + "\\CLSID", "", value) &&
                GuidFromString(value, named) && named == c.clsid)
                RegDeleteTreeA(HKEY_CLASSES_ROOT, name);
        }
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid).c_str());
    }
    // The results of the deletions are not looked at, so a class that was not registered also ends
    // in S_OK.
    return S_OK;
}

} // namespace dcs::com
