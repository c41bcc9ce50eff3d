// The contract between the data server and its interface modules.
//
// An interface module is an in-process COM server with one class, ZarvoExtItf, that implements
// IZarvoExtItf and fires _IZarvoExtItfEvents (connection point) to hand its errors to the host.
//
// IZarvoExtItf derives from IUnknown; its methods follow IUnknown's in this order:
//   Start(vParameterArray, pState)   VT_ARRAY|VT_VARIANT, one dimension, elements 0..2:
//                                    0 language (LCID, 16-bit), 1 trace flags (16-bit),
//                                    2 full path of the data server's INI file (BSTR).
//                                    S_OK and the module state (normally ITF_INIT);
//                                    E_POINTER for a null pState.
//   Stop(bIsSysShutdown)             begins the shutdown; S_OK.
//   Terminate()                      ends the main thread and frees what it owns; ITF_FINISHED.
//   GetVersionInfo(pName, pVersion)  ProductName; ProductVersion + "(R), " + build date.
//   GetState(pState)                 E_INVALIDARG for a null pointer.
//   ShowInfo(hParentWnd)             modal information window; S_OK when it is closed.
//
// _IZarvoExtItfEvents derives from IUnknown; one method after IUnknown's:
//   WriteErrorMsg(vErrorStruct)      the error record as the foundation's 2 x 12 variant array.
//
// Programs that call or serve these interfaces across apartments or processes register their
// proxies once with RegisterZarvoExtItfProxies(); modules never do.
//
// Expected calling order of the host: create, advise the error sink, Start, GetState at will,
// ShowInfo at any time, Stop, Terminate, unadvise, release.
#pragma once

#include "platform/com/MethodTable.h"
#include "platform/com/Proxy.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

// State of an interface module (32-bit).
enum tagItfSTATE : LONG {
    ITF_NOT_INIT = 0,
    ITF_INIT = 1,
    ITF_RUN = 2,
    ITF_SHUT_DOWN = 3,
    ITF_FINISHED = 4,
    ITF_ERROR = 5,
    ITF_NOT_LOADED = 6,
};

struct IZarvoExtItf : IUnknown {
    virtual HRESULT Start(VARIANT vParameterArray, tagItfSTATE* pState) = 0;
    virtual HRESULT Stop(LONG bIsSysShutdown) = 0;
    virtual HRESULT Terminate() = 0;
    virtual HRESULT GetVersionInfo(BSTR* pModuleName, BSTR* pVersion) = 0;
    virtual HRESULT GetState(tagItfSTATE* pState) = 0;
    virtual HRESULT ShowInfo(LONG hParentWnd) = 0;

  protected:
    ~IZarvoExtItf() = default;
};
DCS_DECLARE_IID(IZarvoExtItf, "{29CFACCD-C2B7-11D3-86C2-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IZarvoExtItf);

struct _IZarvoExtItfEvents : IUnknown {
    virtual HRESULT WriteErrorMsg(VARIANT vErrorStruct) = 0;

  protected:
    ~_IZarvoExtItfEvents() = default;
};
DCS_DECLARE_IID(_IZarvoExtItfEvents, "{29CFACCF-C2B7-11D3-86C2-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(_IZarvoExtItfEvents);

DCS_INTERFACE_METHODS(IZarvoExtItf, &IZarvoExtItf::Start, &IZarvoExtItf::Stop, &IZarvoExtItf::Terminate,
                      &IZarvoExtItf::GetVersionInfo, &IZarvoExtItf::GetState, &IZarvoExtItf::ShowInfo);
DCS_INTERFACE_METHODS(_IZarvoExtItfEvents, &_IZarvoExtItfEvents::WriteErrorMsg);

inline constexpr IID IID_IZarvoExtItf = dcs::IidOf<IZarvoExtItf>::value;
inline constexpr IID IID__IZarvoExtItfEvents = dcs::IidOf<_IZarvoExtItfEvents>::value;

// The two modules' classes, type libraries and ProgIDs.
inline constexpr CLSID CLSID_ZDdeZarvoExtItf = dcs::GuidFromLiteral("{29CFACCE-C2B7-11D3-86C2-00A0C9E77613}");
inline constexpr GUID LIBID_ZDDELib = dcs::GuidFromLiteral("{29CFACC1-C2B7-11D3-86C2-00A0C9E77613}");
inline constexpr CLSID CLSID_ZTcpZarvoExtItf = dcs::GuidFromLiteral("{53E1B313-622E-11D4-9F01-00A0C9E77613}");
inline constexpr GUID LIBID_ZTCPLib = dcs::GuidFromLiteral("{98D2DCD6-24B8-11D4-9ECA-00A0C9E77613}");
inline constexpr const char* kZDdeProgId = "ZDde.ZarvoExtItf";
inline constexpr const char* kZDdeProgIdVersion = "ZDde.ZarvoExtItf.1";
inline constexpr const char* kZTcpProgId = "Ztcp.ZarvoExtItf";
inline constexpr const char* kZTcpProgIdVersion = "Ztcp.ZarvoExtItf.1";

namespace dcs::modules
{

class ZarvoExtItfProxy final : public dcs::com::InterfaceProxy<IZarvoExtItf>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Start(VARIANT v, tagItfSTATE* p) override { return Call<0>(v, p); }
    HRESULT Stop(LONG b) override { return Call<1>(b); }
    HRESULT Terminate() override { return Call<2>(); }
    HRESULT GetVersionInfo(BSTR* n, BSTR* v) override { return Call<3>(n, v); }
    HRESULT GetState(tagItfSTATE* p) override { return Call<4>(p); }
    HRESULT ShowInfo(LONG h) override { return Call<5>(h); }
};

class ZarvoExtItfEventsProxy final : public dcs::com::InterfaceProxy<_IZarvoExtItfEvents>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT WriteErrorMsg(VARIANT v) override { return Call<0>(v); }
};

// Registers the proxies and stubs of both interfaces (once per program; later calls do nothing).
inline void RegisterZarvoExtItfProxies()
{
    static const bool registered = dcs::com::RegisterInterface<IZarvoExtItf, ZarvoExtItfProxy>() &&
                                   dcs::com::RegisterInterface<_IZarvoExtItfEvents, ZarvoExtItfEventsProxy>();
    (void)registered;
}

} // namespace dcs::modules
