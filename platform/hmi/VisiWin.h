// The interfaces of the VisiWin HMI runtime that server components implement and call: the
// service interface the runtime drives a server component through (IVWService, with its event
// interface IVWServiceEvents), the controller that hands out the runtime's running objects,
// the kernel (variables: check-in, check-out, read, write, arrays; the connection point for
// IVWEvents) and the text server.
//
// Every interface derives from IUnknown. Methods are declared in vtable order; a slot whose
// method the system never calls is declared as a placeholder (ReservedN, N = its position
// counting IUnknown's three methods as 0 to 2) so that the positions of the others hold.
// A caller never calls a placeholder; an implementation answers it with E_NOTIMPL.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

#include <cstddef>

// State of a server component as the runtime sees it.
enum tagSERVER_STATE : std::int32_t {
    SERVER_DOWN = 0,
    SERVER_PASSIVE = 1,
    SERVER_ACTIVE = 2,
    SERVER_ON_INIT = 3,
    SERVER_ON_EXIT = 4,
};

// ---------------------------------------------------------------------------------------------
// Value records exchanged with the kernel (little-endian, packed as given)
// ---------------------------------------------------------------------------------------------

// One value: its type code, 4 reserved bytes (0) and 8 bytes of value in the width the type
// code gives (1, 2, 4 or 8 bytes from the start of the field; the rest 0).
struct VWValueRecord {
    std::int32_t lType;
    std::int32_t lReserved;
    BYTE value[8];
};
static_assert(sizeof(VWValueRecord) == 16 && offsetof(VWValueRecord, value) == 8, "HMI value record: 16 bytes");

// One entry of IVWEvents::OnValueChange's byte array: the kernel's variable id, 4 bytes of
// padding, the value record.
struct VWChangeRecord {
    std::int32_t lVisiId;
    std::int32_t lPadding;
    VWValueRecord value;
};
static_assert(sizeof(VWChangeRecord) == 24 && offsetof(VWChangeRecord, value) == 8, "HMI change record: 24 bytes");

// Type codes of the kernel's variables.
constexpr std::int32_t VW_TYPE_BOOL_WRITE = 10; // the code a write to a 305 variable carries
constexpr std::int32_t VW_TYPE_TEXT = 265;
constexpr std::int32_t VW_TYPE_FLOAT = 295;
constexpr std::int32_t VW_TYPE_DOUBLE = 296;
constexpr std::int32_t VW_TYPE_BIT = 305;
constexpr std::int32_t VW_TYPE_BYTE = 306;
constexpr std::int32_t VW_TYPE_INT16 = 307;
constexpr std::int32_t VW_TYPE_INT32 = 310;
constexpr std::int32_t VW_TYPE_UINT16 = 356;
constexpr std::int32_t VW_TYPE_INT32_B = 357;
constexpr std::int32_t VW_TYPE_BYTE_B = 370;
constexpr std::int32_t VW_TYPE_UINT16_B = 371;
constexpr std::int32_t VW_TYPE_INT32_C = 374;

// Kernel check-in modes.
constexpr int VW_CHECKIN_READ = 0;
constexpr int VW_CHECKIN_WRITE = 2;

// ---------------------------------------------------------------------------------------------
// The service interface (implemented by a server component, called by the runtime)
// ---------------------------------------------------------------------------------------------

struct IVWService : IUnknown {
    virtual HRESULT SInitServer(LONG lParam, tagSERVER_STATE* pServerState) = 0;   // 3
    virtual HRESULT SExitServer() = 0;                                             // 4
    virtual HRESULT SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion) = 0;  // 5
    virtual HRESULT SPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState) = 0; // 6
    virtual HRESULT SShutDown(int nMode) = 0;                                      // 7
    virtual HRESULT SStartServer(LONG lParam, tagSERVER_STATE* pServerState) = 0;  // 8
    virtual HRESULT SStopServer() = 0;                                             // 9

  protected:
    ~IVWService() = default;
};
DCS_DECLARE_IID(IVWService, "{3CF6D3E1-5C6F-11D2-97EA-00A024A8F6A1}");

// Offered by a server component as a connection point; the system never fires it.
struct IVWServiceEvents : IUnknown {
    virtual HRESULT SOnPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState) = 0; // 3
    virtual HRESULT SOnShutDown(int nMode) = 0;                                      // 4
    virtual HRESULT SOnInitReady(tagSERVER_STATE ServerState) = 0;                   // 5

  protected:
    ~IVWServiceEvents() = default;
};
DCS_DECLARE_IID(IVWServiceEvents, "{3CF6D3E2-5C6F-11D2-97EA-00A024A8F6A1}");

// ---------------------------------------------------------------------------------------------
// The kernel's event interface (implemented by a sink, called by the kernel on its threads)
// ---------------------------------------------------------------------------------------------

struct IVWEvents : IUnknown {
    // vValue: VT_ARRAY|VT_UI1 holding nVarCount packed VWChangeRecord entries.
    virtual HRESULT OnValueChange(int nVarCount, VARIANT vValue, DATE dTimeStamp) = 0;             // 3
    virtual HRESULT OnInitReady(DATE dTimeStamp) = 0;                                              // 4
    virtual HRESULT OnSetSystemAlarm(int nAlarmNo, int nPrior, BSTR bsIndex, DATE dTimeStamp) = 0; // 5
    virtual HRESULT OnClearSystemAlarm(int nAlarmNo, DATE dTimeStamp) = 0;                         // 6

  protected:
    ~IVWEvents() = default;
};
DCS_DECLARE_IID(IVWEvents, "{5BE21343-224B-11D2-97EA-00A024A8F6A1}");

// ---------------------------------------------------------------------------------------------
// The controller ("VWEManager.Controller.1")
// ---------------------------------------------------------------------------------------------

struct IVWController : IUnknown {
    virtual HRESULT Reserved3() = 0; // 3
    virtual HRESULT Reserved4() = 0; // 4
    // The running object of a class (an owned reference); failure when there is none.
    virtual HRESULT GetRunningObject(CLSID clsid, IUnknown** ppObject) = 0; // 5

  protected:
    ~IVWController() = default;
};
DCS_DECLARE_IID(IVWController, "{F349FB96-1FBE-11D2-B566-006008103DE4}");

// ---------------------------------------------------------------------------------------------
// The kernel (VWControl); the object is also the connection point container for IVWEvents.
// The client cookie is the cookie of the sink's advise on the kernel's connection point.
// ---------------------------------------------------------------------------------------------

struct VWControl : IUnknown {
    virtual HRESULT Reserved3() = 0; // 3
    virtual HRESULT Reserved4() = 0; // 4
    virtual HRESULT Reserved5() = 0; // 5
    // bstrText: the text of a type-265 variable, else null.
    virtual HRESULT WriteValue(LONG lVisiId, VWValueRecord value, BSTR bstrText) = 0; // 6
    // *pbstrText (owned by the caller): the text of a type-265 variable.
    virtual HRESULT ReadValue(LONG lVisiId, VWValueRecord* pValue, BSTR* pbstrText) = 0; // 7
    // nMode: VW_CHECKIN_READ or VW_CHECKIN_WRITE. *plVisiId -1: the kernel does not know the name.
    virtual HRESULT CheckIn(DWORD dwCookie, BSTR bstrName, int nMode, LONG lReserved, LONG* plVisiId, LONG* plType,
                            LONG* plUnused, LONG* plCount, VWValueRecord* pValue, BSTR* pbstrText) = 0; // 8
    virtual HRESULT Reserved9() = 0;                                                                    // 9
    virtual HRESULT CheckOut(DWORD dwCookie, LONG lVisiId) = 0;                                         // 10
    virtual HRESULT Reserved11() = 0;                                                                   // 11
    virtual HRESULT Reserved12() = 0;                                                                   // 12
    // Called after the sink was advised: the kernel starts sending events to this client.
    virtual HRESULT StartEvents(DWORD dwCookie) = 0; // 13
    // Called before the sink is unadvised.
    virtual HRESULT StopEvents(DWORD dwCookie) = 0; // 14
    // vArray: a one-dimensional array of lCount elements written from element lFirst on.
    virtual HRESULT WriteArray(LONG lVisiId, LONG lFirst, LONG lCount, VARIANT vArray) = 0;  // 15
    virtual HRESULT ReadArray(LONG lVisiId, LONG lFirst, LONG lCount, VARIANT* pvArray) = 0; // 16

  protected:
    ~VWControl() = default;
};
DCS_DECLARE_IID(VWControl, "{5BE21341-224B-11D2-97EA-00A024A8F6A1}");

// ---------------------------------------------------------------------------------------------
// The text server
// ---------------------------------------------------------------------------------------------

struct IVWTextServer : IUnknown {
    virtual HRESULT Reserved3() = 0; // 3
    // The text of a key ("@DCS.100") in a language; *pbstrText is owned by the caller.
    virtual HRESULT GetText(LCID lcid, BSTR bstrKey, LONG lReserved1, LONG lReserved2, BSTR* pbstrText,
                            LONG* plNumber) = 0; // 4

  protected:
    ~IVWTextServer() = default;
};
DCS_DECLARE_IID(IVWTextServer, "{CB940D92-7270-11D3-83BC-0080C8462341}");

// ---------------------------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------------------------

namespace dcs::hmi
{
// ProgID of the controller (a text starting with "{" is taken as a CLSID).
inline constexpr const char* kControllerProgId = "VWEManager.Controller.1";
// The runtime's kernel, reached through the controller.
inline constexpr CLSID CLSID_VWKernel = dcs::GuidFromLiteral("{5BE21342-224B-11D2-97EA-00A024A8F6A1}");
// The test kernel, created directly.
inline constexpr CLSID CLSID_VWTestKernel = dcs::GuidFromLiteral("{E5DECE31-CFB7-11D2-85CC-00A0C9E77613}");
// The runtime's text server, reached through the controller.
inline constexpr CLSID CLSID_VWTextServer = dcs::GuidFromLiteral("{CB940D93-7270-11D3-83BC-0080C8462341}");
// The test text server, created directly.
inline constexpr CLSID CLSID_VWTestTextServer = dcs::GuidFromLiteral("{5D9A8506-B758-11D4-A5EC-00105AFA3A8C}");
} // namespace dcs::hmi
