// The user program's side of a link on VBComItf: it counts the events it is told.
#pragma once

#include "dataserver/VBComItfDefs.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"

#include <atomic>

namespace das_net_test
{

class VBComEventCounter final : public dcs::com::ComObject<VBComEventCounter, IVBComEvents>
{
  public:
    HRESULT OnNewData() override
    {
        ++newData;
        return S_OK;
    }
    HRESULT OnNewLinkStatus(LONG bActive) override
    {
        (bActive ? up : down)++;
        return S_OK;
    }
    // Advises this counter at source's events point: the point (for Unadvise) and the cookie.
    HRESULT AdviseTo(IUnknown* source, IConnectionPoint** ppPoint, DWORD* pdwCookie)
    {
        *ppPoint = nullptr;
        IConnectionPointContainer* pCPC = nullptr;
        HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
        if (FAILED(hr)) return hr;
        hr = pCPC->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, ppPoint);
        pCPC->Release();
        if (FAILED(hr)) return hr;
        hr = (*ppPoint)->Advise(static_cast<IVBComEvents*>(this), pdwCookie);
        if (FAILED(hr)) {
            (*ppPoint)->Release();
            *ppPoint = nullptr;
        }
        return hr;
    }

    std::atomic<int> newData{0}, up{0}, down{0};
};

} // namespace das_net_test
