// The module class of both interface modules (ZarvoExtItf): start, stop, state, version,
// information window, and the report of errors to the host through _IZarvoExtItfEvents.
//
// What the two builds do differently beyond ModuleDefs comes from the module's hooks: its
// main thread and its information window.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "modules/framework/Ini.h"
#include "modules/framework/ZarvoExtItf.h"
#include "platform/com/ConnectionPoints.h"

#include <atomic>
#include <memory>

// The module's main thread, as the module class drives it.
class IModuleMainThread
{
  public:
    virtual ~IModuleMainThread() = default;
    // Starts the thread (nothing when it runs).
    virtual void Start() = 0;
    // Stop's request: the DDE build posts its shutdown message and returns; the TCP build posts
    // WM_QUIT and waits up to 30000 ms for the thread. False when a wait ran out.
    virtual bool RequestStop() = 0;
    // Waits up to dwTimeOut ms for the thread's end; true when it has ended (or never ran).
    virtual bool WaitForEnd(DWORD dwTimeOut) = 0;
};

struct tagModuleHooks {
    std::unique_ptr<IModuleMainThread> (*createMainThread)() = nullptr;
    HRESULT (*showInfo)(LONG hParentWnd) = nullptr;
};
void SetModuleHooks(const tagModuleHooks& hooks);

// The module state (ITF_NOT_INIT at load).
std::atomic<tagItfSTATE>& ModuleState() noexcept;

// Reports an error to the host: fired as WriteErrorMsg to every sink of the module object,
// unless the program state is 3 or there is no module object (the error is then dropped).
void ReportModuleError(const CBasicError& error);

class CZarvoExtItf : public dcs::com::ComObject<CZarvoExtItf, IZarvoExtItf, IConnectionPointContainer>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;

    CZarvoExtItf();
    ~CZarvoExtItf();

    HRESULT Start(VARIANT vParameterArray, tagItfSTATE* pState) override;
    HRESULT Stop(LONG bIsSysShutdown) override;
    HRESULT Terminate() override;
    HRESULT GetVersionInfo(BSTR* pModuleName, BSTR* pVersion) override;
    HRESULT GetState(tagItfSTATE* pState) override;
    HRESULT ShowInfo(LONG hParentWnd) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // Fires WriteErrorMsg with the error's variant form; the last sink's result.
    HRESULT Fire_WriteErrorMsg(const CBasicError& error);

    // The live module object, or null.
    static CZarvoExtItf* GetThis() noexcept;

  private:
    void StartSteps(const VARIANT& vParameterArray, tagItfSTATE& state);

    dcs::com::ConnectionPoint m_events{Identity(), this, dcs::IidOf<_IZarvoExtItfEvents>::value};
    std::unique_ptr<CStdText> m_pText;
    std::unique_ptr<CIni> m_pIni;
    std::unique_ptr<IModuleMainThread> m_pMainThread;
};
