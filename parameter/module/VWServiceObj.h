// The HMI service object VWServiceObj: the HMI runtime starts, pings and stops the module
// through IVWService. The real work is done by a worker behind CWorkerBase, which the object
// creates, initialises, starts, stops and deletes.
#pragma once

#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/VisiWin.h"

#include <functional>
#include <memory>

namespace dcs::zph
{

inline constexpr CLSID CLSID_VWServiceObj = dcs::GuidFromLiteral("{DFDA9B4F-1623-11D6-A099-00A0C9E77613}");
inline constexpr GUID LIBID_ZPHLib = dcs::GuidFromLiteral("{DFDA9B3E-1623-11D6-A099-00A0C9E77613}");
inline constexpr const char* kVWServiceObjProgId = "Zph.VWServiceObj.1";
inline constexpr const char* kVWServiceObjViProgId = "Zph.VWServiceObj";
inline constexpr const char* kVWServiceObjDescription = "Zarvo & Co, VWServiceObj Class (internal)";

// What the service object needs of the worker.
class CWorkerBase
{
  public:
    virtual ~CWorkerBase() = default;
    // Reads the configuration and opens what the worker needs; a negative result means the
    // module cannot run.
    virtual HRESULT Init() = 0;
    // Starts the worker's thread; a second call does nothing.
    virtual void StartThread() = 0;
    // Ends the worker's thread (quit message, at most 60000 ms, then forced).
    virtual void Stop() = 0;
};

// Makes the worker of SInitServer; null (the default) makes none, and the module stops at run
// level 4. Set before the runtime calls SInitServer.
using WorkerFactory = std::function<std::unique_ptr<CWorkerBase>()>;
void SetWorkerFactory(WorkerFactory factory);

class CVWServiceObj final : public dcs::com::ComObject<CVWServiceObj, IVWService, IConnectionPointContainer>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;

    CVWServiceObj() = default;
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);

    // IVWService.
    HRESULT SInitServer(LONG lParam, tagSERVER_STATE* pServerState) override;
    HRESULT SExitServer() override;
    HRESULT SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion) override;
    HRESULT SPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState) override;
    HRESULT SShutDown(int nMode) override;
    HRESULT SStartServer(LONG lParam, tagSERVER_STATE* pServerState) override;
    HRESULT SStopServer() override;

    // IConnectionPointContainer: IVWServiceEvents, offered and never fired.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // The one way to change the run level.
    static void SetRunLevel(int nLevel);

    bool HasWorker() const { return m_pWork != nullptr; }

  private:
    ~CVWServiceObj() override;

    std::unique_ptr<CWorkerBase> m_pWork;
    dcs::com::ConnectionPoint m_events{Identity(), this, dcs::IidOf<IVWServiceEvents>::value};
};

} // namespace dcs::zph
