// The network proxy's interfaces that other subsystems use.
//
// ISimDcsSvr: the proxy's server object (class CSimDcsSvr), created in the collection service
// to carry its network interfaces over TCP. Methods after IUnknown's, in order:
//   StartServer(Port, Timeout, bUseTraceView): opens a TCP listening socket on the port for all
//       local addresses and accepts connections in a thread of its own; S_OK (its own errors
//       are reported inside the proxy).
//   StopServer(): closes the listening socket and every open connection and waits briefly for
//       its threads; S_OK.
//
// ISimZDas: offered by the proxy's object that stands for a data server's callback on a TCP
// connection (class CSimZDas); the collection service only asks a callback for it, to tell TCP
// clients from COM clients. Its one method after IUnknown's is the property get This, which
// stores the object itself in *pVal without adding a reference (E_POINTER for a null pVal).
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

struct ISimDcsSvr : IUnknown {
    virtual HRESULT StartServer(LONG Port, LONG Timeout, LONG bUseTraceView) = 0;
    virtual HRESULT StopServer() = 0;

  protected:
    ~ISimDcsSvr() = default;
};
DCS_DECLARE_IID(ISimDcsSvr, "{5E931990-2EAE-4F80-95EE-87304FC69E90}");

// ISimZDcs: the proxy's data-server end (class CSimZDcs); the data server's connection gives it
// the service's address with SetDcsAddress(address, port, time-out, trace switch).
struct ISimZDcs : IUnknown {
    virtual HRESULT SetDcsAddress(BSTR sTcpAddress, LONG Port, LONG Timeout, LONG bUseTraceView) = 0;

  protected:
    ~ISimZDcs() = default;
};
DCS_DECLARE_IID(ISimZDcs, "{B40EE133-FFA9-4794-908C-449150CE348B}");

struct ISimZDas : IUnknown {
    virtual HRESULT get_This(ISimZDas** pVal) = 0;

  protected:
    ~ISimZDas() = default;
};
DCS_DECLARE_IID(ISimZDas, "{C99B17C3-4936-47D0-9750-D949F18A1040}");

// The proxy library's classes.
inline constexpr CLSID CLSID_CSimDcsSvr = dcs::GuidFromLiteral("{D2A238E3-EFB7-44C6-BDE7-A949A33533F6}");
inline constexpr CLSID CLSID_CSimZDas = dcs::GuidFromLiteral("{9AC61082-C5F1-470F-88FD-42D3DDA0D267}");
