// The HMI service object that both builds of the service share: the COM class through which
// the HMI runtime starts, pings and stops the service (IVWService), with IVWServiceEvents
// offered as a connection point and never fired.
//
// CServiceObject<T> answers what both builds answer alike: SPing, SVersionInfo (from a version
// block, by its rules), the connection points and the trace lines that time the life-cycle
// calls. Each build's CDcsServiceItf derives from it and keeps its own life cycle (SInitServer,
// SStartServer, SStopServer, SExitServer, SShutDown). Where the builds answer differently the
// object follows its rules (tagServiceObjectRules); the stand-alone service takes the defaults,
// the in-process build its own set (collection/inproc/InprocRules.h).
#pragma once

#include "foundation/BasicError.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/VisiWin.h"

#include <atomic>
#include <string>

// How a build's service object answers where the builds differ. The defaults are the
// stand-alone service's.
struct tagServiceObjectRules {
    // The file whose version block SVersionInfo reads; null: the program's own file.
    std::string (*pfnVersionFile)() = nullptr;
    // SVersionInfo's answer when an output pointer is null, and when there is no version block.
    HRESULT hrNoVersionOutput = E_POINTER;
    HRESULT hrNoVersionBlock = S_FALSE;
    // The block's string table ("000004e4"); null: the one its first translation names.
    const char* pszVersionTable = nullptr;
    // A value that is there but empty gives the fallback text; otherwise no text (null).
    bool bFallbackForEmptyValue = false;
    // The description when the block has none.
    const char* pszDescriptionFallback = "Zarvo Data Collection System (DCS)";
};

// SVersionInfo by the rules: FileDescription and FileVersion ("?????" when missing).
HRESULT ServiceVersionInfo(const tagServiceObjectRules& rules, BSTR* pbstrDescription, BSTR* pbstrVersion);

// Traces the time since a life-cycle call: "Zeit zwischen '<from>' und '<to>' = <ms><unit>".
void TraceServiceCallGap(const char* pszFrom, const char* pszTo, DWORD dwSince, const char* pszUnit);

template <class T> class CServiceObject : public dcs::com::ComObject<T, IVWService, IConnectionPointContainer>
{
  public:
    // SERVER_ACTIVE while the program state is 2, else SERVER_DOWN.
    HRESULT SPing(LONG*, tagSERVER_STATE* pServerState) override
    {
        if (pServerState != nullptr)
            *pServerState =
                CBasicError::GetModuleInfo().nProgState.load() == PROGSTATE_RUNNING ? SERVER_ACTIVE : SERVER_DOWN;
        return S_OK;
    }
    HRESULT SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion) override
    {
        return ServiceVersionInfo(m_Rules, pbstrDescription, pbstrVersion);
    }

    // ---- IConnectionPointContainer ----
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        return dcs::com::EnumConnectionPointsOf({&m_ServiceEvents}, ppEnum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        return dcs::com::FindConnectionPointIn({&m_ServiceEvents}, riid, ppCP);
    }

    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
    {
        return T::CreateObject(pUnkOuter, riid, ppv);
    }

  protected:
    explicit CServiceObject(const tagServiceObjectRules& rules) : m_Rules(rules) {}

    const tagServiceObjectRules m_Rules;
    dcs::com::ConnectionPoint m_ServiceEvents{this->Identity(), this, dcs::uuidof<IVWServiceEvents>()};
    std::atomic<DWORD> m_dwTick{0}; // the tick count of the last SInitServer or SStopServer
};
