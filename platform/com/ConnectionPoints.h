// Connection points: outgoing interfaces that clients advise sinks on, and a reusable
// implementation for objects that fire events.
//
//   class CServer : public dcs::com::ComObject<CServer, IServer, IConnectionPointContainer> {
//       dcs::com::ConnectionPoint events_{Identity(), this, IID_IServerEvents};
//   public:
//       HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override
//       { return dcs::com::EnumConnectionPointsOf({&events_}, pp); }
//       HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
//       { return dcs::com::FindConnectionPointIn({&events_}, riid, pp); }
//       void Fire() { for (auto& sink : events_.Sinks<IServerEvents>()) sink->OnChange(); }
//   };
//
// Firing takes the sinks (with references) under the point's lock and calls them outside it,
// so a sink may Unadvise, or a second thread Advise, while events are delivered.
#pragma once

#include "platform/com/ComObject.h"

#include <initializer_list>
#include <mutex>
#include <vector>

struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // CONNECT_E_CANNOTCONNECT when the sink lacks the outgoing interface.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    // CONNECT_E_NOCONNECTION for an unknown cookie.
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

  protected:
    ~IConnectionPoint() = default;
};
using LPCONNECTIONPOINT = IConnectionPoint*;

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    // CONNECT_E_NOCONNECTION when the object has no connection point for riid.
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};

struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

  protected:
    ~IEnumConnections() = default;
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};

DCS_DECLARE_IID(IConnectionPointContainer, "{B196B284-BAB4-101A-B69C-00AA00341D07}");
DCS_DECLARE_IID(IEnumConnectionPoints, "{B196B285-BAB4-101A-B69C-00AA00341D07}");
DCS_DECLARE_IID(IConnectionPoint, "{B196B286-BAB4-101A-B69C-00AA00341D07}");
DCS_DECLARE_IID(IEnumConnections, "{B196B287-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IConnectionPointContainer = dcs::IidOf<IConnectionPointContainer>::value;
inline constexpr IID IID_IConnectionPoint = dcs::IidOf<IConnectionPoint>::value;
inline constexpr IID IID_IEnumConnections = dcs::IidOf<IEnumConnections>::value;
inline constexpr IID IID_IEnumConnectionPoints = dcs::IidOf<IEnumConnectionPoints>::value;

namespace dcs::com
{

// A connection point embedded in the object that offers it: its reference count is the
// object's, so it lives exactly as long as the object.
class ConnectionPoint final : public IConnectionPoint
{
  public:
    // owner: the object's identity; container: its IConnectionPointContainer; neither counted.
    ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, REFIID iid);
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;
    // Releases the sinks still advised.
    ~ConnectionPoint();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    REFIID Iid() const { return iid_; }
    // The advised sinks as their outgoing interface, each with a reference, for firing.
    template <class Sink> std::vector<_com_ptr_t<Sink>> Sinks() const
    {
        std::vector<_com_ptr_t<Sink>> result;
        std::lock_guard<std::mutex> lock(lock_);
        result.reserve(sinks_.size());
        for (const auto& s : sinks_)
            result.emplace_back(static_cast<Sink*>(s.pUnk));
        return result;
    }
    std::size_t Count() const;

  private:
    IUnknown* owner_;
    IConnectionPointContainer* container_;
    const IID iid_;
    mutable std::mutex lock_;
    std::vector<CONNECTDATA> sinks_; // pUnk: the sink's outgoing interface, AddRef'd
    DWORD lastCookie_ = 0;
};

// IConnectionPointContainer::FindConnectionPoint over an object's points.
HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, REFIID riid, IConnectionPoint** ppCP);
// IConnectionPointContainer::EnumConnectionPoints over an object's points.
HRESULT EnumConnectionPointsOf(std::initializer_list<ConnectionPoint*> points, IEnumConnectionPoints** ppEnum);

} // namespace dcs::com
