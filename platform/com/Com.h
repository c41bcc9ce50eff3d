// In-process COM: apartments, class objects, object creation by CLSID and ProgID (registry
// stand-in, in-process servers as shared libraries), the global interface table, the
// free-threaded marshaler, disconnecting objects, memory, and the running object table.
//
// Apartments. A thread joins the multithreaded apartment (MTA) or opens its own
// single-threaded apartment (STA) with CoInitializeEx. An STA is its thread and that thread's
// message queue: a call on one of its objects from another thread is delivered through the
// queue (inside the STA thread's GetMessage/PeekMessage) and the caller waits for the answer,
// serving calls made to itself meanwhile. A call from the STA to its own objects is direct.
// MTA objects are called directly on the calling thread, whatever its apartment; so are agile
// objects (those that aggregate the free-threaded marshaler) and error objects.
//
// ThreadingModel: "Both", "Free" and "Neutral" classes are created on the calling thread. An
// "Apartment" class asked for from an STA is created there; asked for from outside any STA it
// is created in COM's own host STA (a thread named "COM host STA") and the caller gets a proxy.
// Classes without a ThreadingModel always live in the host STA.
//
// An interface pointer crosses apartments as a proxy only where COM sees it cross: arguments
// and results of proxied calls, the global interface table, objects created for another
// apartment by their ThreadingModel. A proxy can be called from any thread; calls through it
// after CoDisconnectObject, or after the owning STA ended, fail with RPC_E_DISCONNECTED.
// Crossing needs a proxy class for the interface (Proxy.h); without one the interface is not
// available across apartments (E_NOINTERFACE).
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

using LPIID = IID*;
using LPDWORD = DWORD*;

enum COINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum REGCLS {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

enum APTTYPE {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};

constexpr DWORD ACTIVEOBJECT_STRONG = 0x0;
constexpr DWORD ACTIVEOBJECT_WEAK = 0x1;

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

  protected:
    ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;
DCS_DECLARE_IID(IClassFactory, "{00000001-0000-0000-C000-000000000046}");

// Interface pointers any apartment can fetch: the fetcher gets a pointer that is right for
// its own apartment (the object itself, or a proxy).
struct IGlobalInterfaceTable : IUnknown {
    virtual HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;

  protected:
    ~IGlobalInterfaceTable() = default;
};
DCS_DECLARE_IID(IGlobalInterfaceTable, "{00000146-0000-0000-C000-000000000046}");
inline constexpr IID IID_IGlobalInterfaceTable = dcs::IidOf<IGlobalInterfaceTable>::value;
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = dcs::GuidFromLiteral("{00000323-0000-0000-C000-000000000046}");

// The marshaling interface. Here it only marks an object as agile: an object whose
// QueryInterface answers IID_IMarshal with the free-threaded marshaler
// (CoCreateFreeThreadedMarshaler) is passed between apartments as it is.
struct IMarshal : IUnknown {
  protected:
    ~IMarshal() = default;
};
DCS_DECLARE_IID(IMarshal, "{00000003-0000-0000-C000-000000000046}");
inline constexpr IID IID_IMarshal = dcs::IidOf<IMarshal>::value;

// A marker an object may answer instead, with the same meaning.
struct IAgileObject : IUnknown {
  protected:
    ~IAgileObject() = default;
};
DCS_DECLARE_IID(IAgileObject, "{94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}");

// Apartments.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT OleInitialize(LPVOID pvReserved);
void CoUninitialize();
void OleUninitialize();
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);

// Class objects and creation.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// CoCreateInstance is declared with the smart pointers (ComUtil.h).
HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoResumeClassObjects();
// Unloads the in-process servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);
// In-process objects are running once created: S_OK for any object.
HRESULT OleRun(LPUNKNOWN pUnknown);

// Names of classes.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// Writes "{...}" with its terminator; the character count including the terminator, or 0
// when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// Marshaling.
HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal);
// Cuts the connections of proxies handed out for the object: their later calls fail with
// RPC_E_DISCONNECTED and COM's references to the object are released.
HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD dwReserved);

// Task memory.
LPVOID CoTaskMemAlloc(std::size_t cb);
LPVOID CoTaskMemRealloc(LPVOID pv, std::size_t cb);
void CoTaskMemFree(LPVOID pv);

// Running object table, shared by the processes of the user: an object registered in one
// process is found by GetActiveObject in the others (as a proxy).
HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister);
HRESULT RevokeActiveObject(DWORD dwRegister, void* pvReserved);
// MK_E_UNAVAILABLE when no object of the class is registered.
HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);

// Objects of other processes (local servers).
//
// A class registered with CoRegisterClassObject for CLSCTX_LOCAL_SERVER is served to the other
// processes of the user. CoCreateInstance / CoGetClassObject with CLSCTX_LOCAL_SERVER find the
// running server of the class, or start the program of its LocalServer32 registry entry (a
// command line; "-Embedding" is added) and wait up to 10 seconds (DCS_COM_START_TIMEOUT_MS) for
// it to register the class (CO_E_SERVER_EXEC_FAILURE otherwise, with error info). The caller gets a proxy: calls go to
// the server process and run in the apartment of the object there; interface pointers passed in either direction arrive
// as proxies. When the server process ends, calls through its proxies fail with RPC_S_SERVER_UNAVAILABLE (0x800706BA).
// An interface crosses only when both programs registered its proxy (DCS_REGISTER_PROXY, Proxy.h). Processes meet in
// the per-user runtime directory (DCS_COM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/zarvodcs-com, else
// /tmp/zarvodcs-com-<uid>); only processes of the same user are served.
struct COAUTHINFO;
struct COSERVERINFO {
    DWORD dwReserved1;
    LPWSTR pwszName; // computer name; null or this computer for local activation
    COAUTHINFO* pAuthInfo;
    DWORD dwReserved2;
};
struct MULTI_QI {
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};
// Creates an object and asks it for several interfaces. A server name other than this
// computer's fails with RPC_S_SERVER_UNAVAILABLE and error info: remote activation is not
// available (the network proxy reaches other computers). CO_S_NOTALLINTERFACES when only some
// interfaces were found.
HRESULT CoCreateInstanceEx(REFCLSID rclsid, LPUNKNOWN punkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults);
// The reference count of a local-server process: objects and locks that keep it running.
// When CoReleaseServerProcess brings it to zero, the class objects are suspended (new clients
// start a new server) and the process is expected to end.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();
// Stops handing out the class objects registered for CLSCTX_LOCAL_SERVER; CoResumeClassObjects
// takes them up again.
HRESULT CoSuspendClassObjects();

namespace dcs::com
{

// ThreadingModel of a class ("Apartment", "Free", "Both", "Neutral", or none).
enum class ThreadingModel { Single, Apartment, Free, Both, Neutral };

// Classes built into the program: CoCreateInstance and CoGetClassObject find them after the
// class objects registered with CoRegisterClassObject and before the registry. progId (may
// be empty) lets CLSIDFromProgID find the class when the registry does not know the name.
using CreatorFunction = HRESULT (*)(IUnknown* pUnkOuter, REFIID riid, void** ppv);
void RegisterBuiltinClass(REFCLSID clsid, CreatorFunction create, ThreadingModel model, const std::string& progId = {});
void UnregisterBuiltinClass(REFCLSID clsid);

// The calling thread's apartment kind, as CoGetApartmentType tells it; APTTYPE_CURRENT (-1)
// when it has not initialised COM.
APTTYPE CurrentApartmentType();

} // namespace dcs::com
