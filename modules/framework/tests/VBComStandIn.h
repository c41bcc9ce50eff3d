// The event side of a data server stand-in: a VBComItf object of the test process whose
// OnNewData the test fires; the stand-in adds the answers of IVBCom.
#pragma once

#include "dataserver/VBComItfDefs.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"

namespace modtest
{

template <class Derived> class VBComEventSource : public dcs::com::ComObject<Derived, IVBCom, IConnectionPointContainer>
{
  public:
    HRESULT GetLinkData2(LONG, VARIANT*, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT GetData2(BSTR, LONG, VARIANT*, LONG) override { return E_NOTIMPL; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override
    {
        return dcs::com::EnumConnectionPointsOf({&m_events}, pp);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        return dcs::com::FindConnectionPointIn({&m_events}, riid, pp);
    }
    void FireNewData()
    {
        for (auto& sink : m_events.Sinks<IVBComEvents>())
            sink->OnNewData();
    }

  private:
    dcs::com::ConnectionPoint m_events{this->Identity(), this, dcs::IidOf<IVBComEvents>::value};
};

} // namespace modtest
