// Finding class objects: registered class objects, classes built into the program, and
// in-process servers named in the registry; names of classes; task memory; the running
// object table.
#include "platform/com/ComInternal.h"
#include "platform/com/ComObject.h"
#include "platform/com/RpcInternal.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Registry.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace dcs::com
{

// Turns class ids and names into objects. One ClassTables, guarded by one mutex, holds the
// run-time registrations, built-in creators, loaded libraries and active objects. CoGetClassObject
// looks through the registrations, then the built-in classes, then the registry, and makes the
// class object in the caller's apartment or in the host STA, as the threading model asks;
// CoCreateInstance builds on it. Registered pointers are kept as marshal tokens: a lookup copies
// one under the lock and unmarshals it after. Registering needs an initialized apartment, and
// OnApartmentEnded drops what that apartment registered.
std::string Narrow(LPCOLESTR text)
{
    return text ? dcs::Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

// The result belongs to the caller, who frees it with CoTaskMemFree; nullptr means out of memory.
// The size counts the terminator: "abc" takes 4 units, 8 bytes.
LPOLESTR TaskMemString(const std::string& text)
{
    const std::u16string wide = dcs::Utf8ToUtf16(text);
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
    if (!p) return nullptr;
    std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
    return p;
}

namespace
{

// --- class objects registered at run time (CoRegisterClassObject) ---------------------------

struct RegisteredClass {
    // Handed to the registering caller as the key for revoking; not 0.
    DWORD cookie;
    CLSID clsid;
    DWORD context;
    DWORD flags;
    const Apartment* apartment; // for revoking when it ends; compared only
    // Keeps the class object referenced for as long as the entry stands.
    MarshalToken token;
    // Lookups pass over the entry until CoResumeClassObjects clears this.
    bool suspended;
    bool used; // a REGCLS_SINGLEUSE class object was handed out
};

// --- classes built into the program ---------------------------------------------------------

struct BuiltinClass {
    CLSID clsid;
    CreatorFunction create;
    ThreadingModel model;
    // Empty when the class has no name; CLSIDFromProgID then skips it.
    std::string progId;
};

// --- in-process servers ---------------------------------------------------------------------

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT (*)();

// One entry for each path, added by GetFromLibrary on first use and removed by
// CoFreeUnusedLibraries.
struct Library {
    std::string path;
    void* handle;
    DllGetClassObjectFn getClassObject;
    // Null when the library does not export it; such a library stays loaded.
    DllCanUnloadNowFn canUnloadNow;
    int inUse; // calls of DllGetClassObject under way
};

// --- running objects ------------------------------------------------------------------------

struct ActiveObject {
    DWORD cookie;
    CLSID clsid;
    const Apartment* apartment;
    MarshalToken token;
};

// lock guards all the members and is not recursive. Code that may call back into these functions,
// such as a server's DllGetClassObject or the release of a registered object, therefore has to run
// after it is let go.
struct ClassTables {
    std::mutex lock;
    std::vector<RegisteredClass> registered;
    std::vector<BuiltinClass> builtin;
    std::vector<Library> libraries;
    std::vector<ActiveObject> active;
    DWORD lastCookie = 0;

    // The caller holds lock. 0 is skipped when the counter wraps (0xFFFFFFFF is followed by 1),
    // because the register functions write 0 to mean that nothing was registered. Class objects
    // and active objects draw from the same counter.
    DWORD NextCookieLocked()
    {
        do
            ++lastCookie;
        while (lastCookie == 0);
        return lastCookie;
    }
};

// Made on first use and not deleted, so the tables remain usable for code that still runs while
// the program's static objects are destroyed.
ClassTables& Tables()
{
    static auto* t = new ClassTables;
    return *t;
}

// Case does not matter. Any other text, including the empty one left by a missing registry value,
// means Single, the strictest model: the class then lives in the host STA.
ThreadingModel ParseModel(const std::string& text)
{
    auto eq = [&](const char* s) { return strcasecmp(text.c_str(), s) == 0; };
    if (eq("Apartment")) return ThreadingModel::Apartment;
    if (eq("Free")) return ThreadingModel::Free;
    if (eq("Both")) return ThreadingModel::Both;
    if (eq("Neutral")) return ThreadingModel::Neutral;
    return ThreadingModel::Single;
}

// A ProgID names one registry key: no separators or control characters.
bool ValidProgId(const std::string& s)
{
    if (s.empty() || s.size() > 255) return false;
    // Read as unsigned, so the bytes of non-ASCII UTF-8 characters count as 0x80 and up and pass,
    // instead of being negative and failing the test for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == '\\' || c == '/' || c == 0x7F) return false;
    return true;
}

HRESULT LibraryError()
{
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

// Loads the library once and asks it for the class object; on the calling thread.
HRESULT GetFromLibrary(const std::string& path, REFCLSID clsid, REFIID riid, void** ppv)
{
    ClassTables& t = Tables();
    DllGetClassObjectFn get = nullptr;
    {
        // Held across the load, so two threads asking for the same path cannot both load it and
        // add two entries.
        std::lock_guard<std::mutex> lock(t.lock);
        Library* lib = nullptr;
        for (auto& l : t.libraries)
            if (l.path == path) lib = &l;
        if (!lib) {
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h) return LibraryError();
            auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(h, "DllGetClassObject"));
            // A library without the entry point is closed again and not listed, so a later request
            // tries it afresh.
            if (!get) {
                dlclose(h);
                return CO_E_ERRORINDLL;
            }
            auto can = reinterpret_cast<DllCanUnloadNowFn>(dlsym(h, "DllCanUnloadNow"));
            t.libraries.push_back({path, h, get, can, 0});
            lib = &t.libraries.back();
        }
        // Raised before the lock is let go: it keeps CoFreeUnusedLibraries from unloading the
        // library while its code runs below.
        ++lib->inUse;
        get = lib->getClassObject;
    }
    // Called without the lock, since the server's code may itself call COM functions that take it.
    const HRESULT hr = get(clsid, riid, ppv);
    std::lock_guard<std::mutex> lock(t.lock);
    // Searched for again by path, because the vector may have grown or shrunk during the call and
    // moved its entries.
    for (auto& l : t.libraries)
        if (l.path == path) --l.inUse;
    return hr;
}

// The class object from a creator function or a library, made on the calling thread.
HRESULT MakeClassObjectHere(const BuiltinClass* builtin, const std::string& path, REFCLSID clsid, REFIID riid,
                            void** ppv)
{
    // A built-in creator is wrapped in a FunctionFactory, which is then asked for riid. The
    // reference taken here is dropped either way; on success the caller has the one from
    // QueryInterface.
    if (builtin) {
        IClassFactory* factory = nullptr;
        HRESULT hr = module::FunctionFactory::CreateObject(nullptr, IID_IClassFactory,
                                                           reinterpret_cast<void**>(&factory), builtin->create);
        if (FAILED(hr)) return hr;
        hr = factory->QueryInterface(riid, ppv);
        factory->Release();
        return hr;
    }
    return GetFromLibrary(path, clsid, riid, ppv);
}

// These two models are told apart later: an Apartment class may live in the caller's STA, a Single
// class only in the host.
bool NeedsSta(ThreadingModel m)
{
    return m == ThreadingModel::Apartment || m == ThreadingModel::Single;
}

// The host STA: a thread of COM's own that serves apartment-model objects created from
// threads outside any STA.
struct Host {
    std::once_flag started;
    ApartmentPtr apartment;
};
Host& TheHost()
{
    static auto* h = new Host;
    return *h;
}

} // namespace

// The first call starts the thread and waits until its apartment exists; callers arriving
// meanwhile wait in call_once, and later ones get the same apartment. The result is null when the
// thread could not be started, and that outcome is kept too.
ApartmentPtr HostApartment()
{
    Host& h = TheHost();
    std::call_once(h.started, [&] {
        HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        ApartmentPtr result;
        HANDLE thread = dcs::win::StartThread("COM host STA", [&]() -> DWORD {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // Written before SetEvent and read after the wait, so no lock is needed. After
            // SetEvent the thread must not touch result or ready: both are locals of the call that
            // started it.
            result = CurrentApartment();
            SetEvent(ready);
            MSG m;
            // Calls from other apartments arrive as messages, so objects living here answer only
            // while this loop runs. It ends on WM_QUIT (0) or an error (negative).
            while (GetMessage(&m, nullptr, 0, 0) > 0)
                DispatchMessage(&m);
            CoUninitialize();
            return 0;
        });
        if (thread) {
            WaitForSingleObject(ready, INFINITE);
            // Closes only the handle; the thread runs on.
            CloseHandle(thread);
        }
        CloseHandle(ready);
        h.apartment = result;
    });
    return h.apartment;
}

// Entries are matched by the apartment's address alone, so this has to be called before another
// apartment could be created at the same address. The entries leave the tables first, then the
// classes and objects are withdrawn from other processes, and the tokens go when dropped is
// destroyed on return.
void OnApartmentEnded(const Apartment& apartment)
{
    std::vector<MarshalToken> dropped;
    std::vector<CLSID> classes, active;
    ClassTables& t = Tables();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto it = t.registered.begin(); it != t.registered.end();) {
            if (it->apartment == &apartment) {
                if (it->context & CLSCTX_LOCAL_SERVER) classes.push_back(it->clsid);
                dropped.push_back(std::move(it->token));
                it = t.registered.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = t.active.begin(); it != t.active.end();) {
            if (it->apartment == &apartment) {
                active.push_back(it->clsid);
                dropped.push_back(std::move(it->token));
                it = t.active.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The tokens are released here, outside the lock.
    for (const CLSID& c : classes)
        WithdrawClass(c);
    for (const CLSID& c : active)
        WithdrawActiveObject(c);
}

// Gives out a copy of a local-server registration's token. lastUse tells the caller that no usable
// registration of the class is left: a lone single-use entry is marked used and gives true, while
// a multiple-use entry still counts itself and gives false.
HRESULT FindLocalServerClassObject(REFCLSID clsid, MarshalToken& token, bool& lastUse)
{
    lastUse = false;
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    bool suspended = false;
    for (auto& r : t.registered) {
        if (r.clsid != clsid || (r.context & CLSCTX_LOCAL_SERVER) == 0 || r.used) continue;
        // The search goes on, as another registration of the class may be usable; only if none is
        // does the caller get CO_E_SERVER_STOPPING instead of "not registered".
        if (r.suspended) {
            suspended = true;
            continue;
        }
        token = r.token.Copy();
        // REGCLS_SINGLEUSE is 0 and cannot be tested as a bit, so single use is the absence of
        // both other flags. This has to come before the loop below, which counts the entries still
        // usable.
        if ((r.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) r.used = true;
        lastUse = true;
        for (auto& o : t.registered)
            if (o.clsid == clsid && (o.context & CLSCTX_LOCAL_SERVER) && !o.used && !o.suspended) lastUse = false;
        return S_OK;
    }
    return suspended ? CO_E_SERVER_STOPPING : REGDB_E_CLASSNOTREG;
}

// Applies the same conditions as FindLocalServerClassObject, but does not use up a single-use
// registration.
bool HasLocalServerClass(REFCLSID clsid)
{
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& r : t.registered)
        if (r.clsid == clsid && (r.context & CLSCTX_LOCAL_SERVER) && !r.used && !r.suspended) return true;
    return false;
}

// The entries stay and their cookies remain valid, so CoResumeClassObjects can bring the classes
// back. WithdrawClass is called only after the lock is released.
void SuspendLocalServerClasses()
{
    std::vector<CLSID> classes;
    ClassTables& t = Tables();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& r : t.registered)
            if (r.context & CLSCTX_LOCAL_SERVER) {
                r.suspended = true;
                classes.push_back(r.clsid);
            }
    }
    for (const CLSID& c : classes)
        WithdrawClass(c);
}

// With several registrations of one class the oldest wins. The table keeps its own token; the
// caller gets a copy.
HRESULT FindLocalActiveObject(REFCLSID clsid, MarshalToken& token)
{
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& a : t.active)
        if (a.clsid == clsid) {
            token = a.token.Copy();
            return S_OK;
        }
    return MK_E_UNAVAILABLE;
}

bool HasLocalActiveObject(REFCLSID clsid)
{
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& a : t.active)
        if (a.clsid == clsid) return true;
    return false;
}

// Registering a class id again replaces its entry, so there is at most one for each id.
void RegisterBuiltinClass(REFCLSID clsid, CreatorFunction create, ThreadingModel model, const std::string& progId)
{
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& b : t.builtin)
        if (b.clsid == clsid) {
            b = {clsid, create, model, progId};
            return;
        }
    t.builtin.push_back({clsid, create, model, progId});
}

void UnregisterBuiltinClass(REFCLSID clsid)
{
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    std::erase_if(t.builtin, [&](const BuiltinClass& b) { return b.clsid == clsid; });
}

} // namespace dcs::com

using namespace dcs::com;

namespace
{

HRESULT CreateGlobalInterfaceTable(IUnknown* outer, REFIID riid, void** ppv);

// Classes COM itself provides.
void RegisterComClasses()
{
    // RegisterBuiltinClass takes the table lock, so RegisterComClasses must be called before a
    // caller takes it.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterBuiltinClass(CLSID_StdGlobalInterfaceTable, CreateGlobalInterfaceTable, ThreadingModel::Both);
    });
}

} // namespace

namespace dcs::com
{
HRESULT GetGlobalInterfaceTable(REFIID riid, void** ppv);
}

namespace
{
HRESULT CreateGlobalInterfaceTable(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::com::GetGlobalInterfaceTable(riid, ppv);
}
} // namespace

// The in-process sources come before a local server. When both contexts are asked for, the local
// server is tried only if the class is neither built in nor has an InprocServer32 path; a library
// that is named but fails to load ends the search with its error.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ApartmentPtr caller = CurrentApartment();
    if (!caller) return CO_E_NOTINITIALIZED;
    RegisterComClasses();
    ClassTables& t = Tables();

    // 1. Class objects registered at run time.
    {
        MarshalToken token;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(t.lock);
            for (auto& r : t.registered) {
                // One context bit in common is enough for a match.
                if (r.clsid != rclsid || (r.context & dwClsContext) == 0 || r.suspended || r.used) continue;
                token = r.token.Copy();
                // Marked under the same lock as the search, so two threads cannot both get a
                // single-use class object.
                if ((r.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) r.used = true;
                found = true;
                break;
            }
        }
        // After the lock, and on the caller's thread, so the pointer fits the caller's apartment.
        if (found) return UnmarshalInterface(std::move(token), riid, ppv);
    }
    const bool local = (dwClsContext & CLSCTX_LOCAL_SERVER) != 0;
    if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0)
        return local ? GetLocalServerClassObject(rclsid, riid, ppv) : REGDB_E_CLASSNOTREG;

    // 2. Classes built into the program, 3. in-process servers from the registry.
    BuiltinClass builtin{};
    bool isBuiltin = false;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& b : t.builtin)
            if (b.clsid == rclsid) {
                // Copied, so the creator can run without the lock and the entry may be replaced or
                // removed meanwhile.
                builtin = b;
                isBuiltin = true;
            }
    }
    std::string path;
    ThreadingModel model = builtin.model;
    if (!isBuiltin) {
        const std::string key = "CLSID\\" + GuidToString(rclsid) + "\\InprocServer32";
        if (!RegReadString(HKEY_CLASSES_ROOT, key, "", path) || path.empty())
            return local ? GetLocalServerClassObject(rclsid, riid, ppv) : REGDB_E_CLASSNOTREG;
        std::string modelText;
        RegReadString(HKEY_CLASSES_ROOT, key, "ThreadingModel", modelText);
        model = ParseModel(modelText);
    }
    const BuiltinClass* b = isBuiltin ? &builtin : nullptr;

    // Free, Both and Neutral classes are made right here, and so is an Apartment class when the
    // caller is in an STA. An Apartment class asked for from the MTA and a Single class asked for
    // from anywhere go on to the host.
    if (!NeedsSta(model) || (caller->IsSta() && model == ThreadingModel::Apartment))
        return MakeClassObjectHere(b, path, rclsid, riid, ppv);

    // Apartment-model classes asked for outside an STA, and single-threaded classes asked for
    // outside the host, live in the host STA; the caller gets a proxy.
    ApartmentPtr host = HostApartment();
    if (!host) return E_OUTOFMEMORY;
    // Already on the host's thread: the object can be made directly, with no token.
    if (host->IsCurrent()) return MakeClassObjectHere(b, path, rclsid, riid, ppv);
    HRESULT hr = E_FAIL;
    MarshalToken token;
    // run tells whether the work reached the host thread, hr how the work itself ended. The
    // pointer is marshaled and released inside, because it may be used only on that thread; the
    // token keeps the object alive until the caller unmarshals it.
    const HRESULT run = host->Run([&] {
        void* pv = nullptr;
        hr = MakeClassObjectHere(b, path, rclsid, riid, &pv);
        if (SUCCEEDED(hr) && pv) {
            hr = MarshalInterface(static_cast<IUnknown*>(pv), riid, token);
            static_cast<IUnknown*>(pv)->Release();
        }
    });
    if (FAILED(run)) return run;
    if (FAILED(hr)) return hr;
    return UnmarshalInterface(std::move(token), riid, ppv);
}

// The factory may be a proxy to the host STA; the object is then created there and comes back as a
// pointer for the caller's apartment. The factory is released even when CreateInstance fails.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister)
{
    if (!pUnk || !lpdwRegister) return E_POINTER;
    *lpdwRegister = 0;
    ApartmentPtr apartment = CurrentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0) return E_INVALIDARG;
    // A local server that other processes cannot reach is refused now, not found out by its
    // clients (error info says why).
    if (dwClsContext & CLSCTX_LOCAL_SERVER) {
        const HRESULT reach = ServeOtherProcesses();
        if (FAILED(reach)) return reach;
    }
    MarshalToken token;
    // Done before the table is locked and on the registering thread, the one that may use pUnk.
    HRESULT hr = MarshalInterface(pUnk, IID_IUnknown, token);
    if (FAILED(hr)) return hr;
    ClassTables& t = Tables();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        const DWORD cookie = t.NextCookieLocked();
        t.registered.push_back({cookie, rclsid, dwClsContext, flags, apartment.get(), std::move(token),
                                (flags & REGCLS_SUSPENDED) != 0, false});
        *lpdwRegister = cookie;
    }
    // Other processes find the class from now on.
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) && !(flags & REGCLS_SUSPENDED)) {
        // Published only once the entry is in the table, so a request arriving at once finds it. A
        // suspended class is left for CoResumeClassObjects to publish.
        hr = PublishClass(rclsid);
        if (FAILED(hr)) {
            IErrorInfo* info = nullptr;
            GetErrorInfo(0, &info); // kept across the revocation
            CoRevokeClassObject(*lpdwRegister);
            *lpdwRegister = 0;
            // Puts the error info of the failed publishing back for the caller; SetErrorInfo takes
            // its own reference, so the one held here is released.
            SetErrorInfo(0, info);
            if (info) info->Release();
            return hr;
        }
    }
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    // Declared outside the locked block, so the class object is released only after the lock is
    // gone; that release may run the object's own code.
    MarshalToken dropped;
    ClassTables& t = Tables();
    CLSID clsid = GUID_NULL;
    bool local = false;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.registered.begin();
        while (it != t.registered.end() && it->cookie != dwRegister)
            ++it;
        // Also the answer to a second revocation of the same cookie and to 0.
        if (it == t.registered.end()) return E_INVALIDARG;
        dropped = std::move(it->token);
        clsid = it->clsid;
        local = (it->context & CLSCTX_LOCAL_SERVER) != 0;
        t.registered.erase(it);
    }
    if (local) WithdrawClass(clsid);
    return S_OK;
}

HRESULT CoResumeClassObjects()
{
    std::vector<CLSID> resumed;
    ClassTables& t = Tables();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& r : t.registered) {
            // Only local-server classes are published, and a single-use one already handed out has
            // nothing left to offer. The flag is cleared for in-process registrations as well.
            if (r.suspended && (r.context & CLSCTX_LOCAL_SERVER) && !r.used) resumed.push_back(r.clsid);
            r.suspended = false;
        }
    }
    HRESULT result = S_OK;
    for (const CLSID& c : resumed) {
        const HRESULT hr = PublishClass(c);
        // The first failure is reported, but the remaining classes are still published.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

void CoFreeUnusedLibraries()
{
    ClassTables& t = Tables();
    std::vector<void*> unload;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto it = t.libraries.begin(); it != t.libraries.end();) {
            // Asked under the lock, so no new DllGetClassObject call can begin between the answer
            // and the removal of the entry.
            if (it->inUse == 0 && it->canUnloadNow && it->canUnloadNow() == S_OK) {
                unload.push_back(it->handle);
                it = t.libraries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // dlclose runs the library's destructors, so it waits until the lock is free. A thread asking
    // for the path meanwhile finds no entry and opens the library again, with its own dlopen
    // count.
    for (void* h : unload)
        dlclose(h);
}

void CoFreeUnusedLibrariesEx(DWORD, DWORD)
{
    CoFreeUnusedLibraries();
}

// Nothing is started here: a non-null object counts as running.
HRESULT OleRun(LPUNKNOWN pUnknown)
{
    return pUnknown ? S_OK : E_POINTER;
}

// --- names ------------------------------------------------------------------------------------

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid)
{
    if (!lpszProgID || !lpclsid) return E_POINTER;
    *lpclsid = GUID_NULL;
    std::string progId = Narrow(lpszProgID);
    if (!ValidProgId(progId)) return CO_E_CLASSSTRING;
    // The ProgID's CLSID, else the current version it names (a version-independent ProgID).
    for (int depth = 0; depth < 4 && ValidProgId(progId); ++depth) {
        // For example, "Demo.Doc" without a CLSID key but with CurVer "Demo.Doc.2" is looked up
        // again as "Demo.Doc.2". The limit of four rounds ends a chain of CurVer values that leads
        // back to itself. A CLSID value that cannot be parsed ends the search at once.
        std::string text;
        if (RegReadString(HKEY_CLASSES_ROOT, progId + "\\CLSID", "", text))
            return GuidFromString(text, *lpclsid) ? S_OK : CO_E_CLASSSTRING;
        if (!RegReadString(HKEY_CLASSES_ROOT, progId + "\\CurVer", "", text)) break;
        progId = text;
    }
    RegisterComClasses();
    // progId may have changed along the CurVer chain; built-in classes are compared with the name
    // the caller gave.
    const std::string asked = Narrow(lpszProgID);
    ClassTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& b : t.builtin)
        if (!b.progId.empty() && strcasecmp(b.progId.c_str(), asked.c_str()) == 0) {
            *lpclsid = b.clsid;
            return S_OK;
        }
    return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID)
{
    if (!lplpszProgID) return E_POINTER;
    *lplpszProgID = nullptr;
    std::string progId;
    if (!RegReadString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(clsid) + "\\ProgID", "", progId) || progId.empty()) {
        // The registry comes first; the built-in name serves only when it has none.
        ClassTables& t = Tables();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& b : t.builtin)
            if (b.clsid == clsid) progId = b.progId;
    }
    if (progId.empty()) return REGDB_E_CLASSNOTREG;
    *lplpszProgID = TaskMemString(progId);
    return *lplpszProgID ? S_OK : E_OUTOFMEMORY;
}

// Accepts a class id in braces or a ProgID. Every failure to resolve the text is reported as
// CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (!lpsz || !pclsid) return E_POINTER;
    *pclsid = GUID_NULL;
    if (lpsz[0] == u'{') return GuidFromString(Narrow(lpsz), *pclsid) ? S_OK : CO_E_CLASSSTRING;
    if (lpsz[0] == 0) return S_OK; // an empty string is CLSID_NULL
    return CLSIDFromProgID(lpsz, pclsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

// Unlike CLSIDFromString, this takes no ProgID and fails with E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    if (!lpsz || !lpiid) return E_POINTER;
    *lpiid = GUID_NULL;
    return GuidFromString(Narrow(lpsz), *lpiid) ? S_OK : E_INVALIDARG;
}

// The caller frees the string with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (!lplpsz) return E_POINTER;
    *lplpsz = TaskMemString(GuidToString(rclsid));
    return *lplpsz ? S_OK : E_OUTOFMEMORY;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz)
{
    return StringFromCLSID(rclsid, lplpsz);
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    const std::string text = GuidToString(rguid);
    // Counts the terminator: a text of 38 characters needs cchMax of at least 39 and returns 39;
    // with 38 nothing is written and the result is 0.
    const int needed = static_cast<int>(text.size()) + 1;
    if (!lpsz || cchMax < needed) return 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        lpsz[i] = static_cast<OLECHAR>(text[i]);
    lpsz[text.size()] = 0;
    return needed;
}

// --- task memory ------------------------------------------------------------------------------

LPVOID CoTaskMemAlloc(std::size_t cb)
{
    // A request for 0 bytes still gets a block, so null means only that memory ran out.
    return std::malloc(cb ? cb : 1);
}
LPVOID CoTaskMemRealloc(LPVOID pv, std::size_t cb)
{
    // A null pv makes this a plain allocation. On failure the old block is unchanged and still
    // belongs to the caller.
    return std::realloc(pv, cb ? cb : 1);
}
void CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}

// --- running object table ---------------------------------------------------------------------

HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD, DWORD* pdwRegister)
{
    if (!punk || !pdwRegister) return E_POINTER;
    *pdwRegister = 0;
    ApartmentPtr apartment = CurrentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    // Other processes must be able to reach the object (error info says why not).
    HRESULT hr = ServeOtherProcesses();
    if (FAILED(hr)) return hr;
    MarshalToken token;
    hr = MarshalInterface(punk, IID_IUnknown, token);
    if (FAILED(hr)) return hr;
    ClassTables& t = Tables();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        const DWORD cookie = t.NextCookieLocked();
        // The token keeps the object referenced until it is revoked or its apartment ends.
        t.active.push_back({cookie, rclsid, apartment.get(), std::move(token)});
        *pdwRegister = cookie;
    }
    hr = PublishActiveObject(rclsid);
    if (FAILED(hr)) {
        IErrorInfo* info = nullptr;
        // Taken away first and put back below, because the revocation may disturb the thread's
        // error info that says why publishing failed.
        GetErrorInfo(0, &info);
        RevokeActiveObject(*pdwRegister, nullptr);
        *pdwRegister = 0;
        SetErrorInfo(0, info);
        if (info) info->Release();
        return hr;
    }
    return S_OK;
}

HRESULT RevokeActiveObject(DWORD dwRegister, void*)
{
    // Outlives the lock, so the object is released after both the unlocking and the withdrawal.
    MarshalToken dropped;
    CLSID clsid = GUID_NULL;
    ClassTables& t = Tables();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.active.begin();
        while (it != t.active.end() && it->cookie != dwRegister)
            ++it;
        if (it == t.active.end()) return E_INVALIDARG;
        dropped = std::move(it->token);
        clsid = it->clsid;
        t.active.erase(it);
    }
    WithdrawActiveObject(clsid);
    return S_OK;
}

HRESULT GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk)
{
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    MarshalToken token;
    bool found = false;
    {
        ClassTables& t = Tables();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& a : t.active)
            if (a.clsid == rclsid) {
                token = a.token.Copy();
                found = true;
                break;
            }
    }
    // Objects of this process come first; only when none is registered here are other processes
    // asked.
    if (!found) return GetRemoteActiveObject(rclsid, ppunk);
    return UnmarshalInterface(std::move(token), IID_IUnknown, reinterpret_cast<void**>(ppunk));
}
