// Proxies of the kernel's interfaces for the cross-process array test: method tables of
// VWControl and IVWEvents. Calls whose parameters are value records (WriteValue, ReadValue,
// CheckIn) do not cross processes with these generic tables; arrays, events and the rest do.
#pragma once

#include "platform/com/Proxy.h"
#include "platform/hmi/VisiWin.h"

DCS_INTERFACE_METHODS(VWControl, &VWControl::Reserved3, &VWControl::Reserved4, &VWControl::Reserved5,
                      &VWControl::WriteValue, &VWControl::ReadValue, &VWControl::CheckIn, &VWControl::Reserved9,
                      &VWControl::CheckOut, &VWControl::Reserved11, &VWControl::Reserved12, &VWControl::StartEvents,
                      &VWControl::StopEvents, &VWControl::WriteArray, &VWControl::ReadArray);

class VWControlTestProxy : public dcs::com::InterfaceProxy<VWControl>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Reserved3() override { return Call<0>(); }
    HRESULT Reserved4() override { return Call<1>(); }
    HRESULT Reserved5() override { return Call<2>(); }
    HRESULT WriteValue(LONG id, VWValueRecord v, BSTR t) override { return Call<3>(id, v, t); }
    HRESULT ReadValue(LONG id, VWValueRecord* v, BSTR* t) override { return Call<4>(id, v, t); }
    HRESULT CheckIn(DWORD c, BSTR n, int m, LONG r, LONG* id, LONG* ty, LONG* u, LONG* cnt, VWValueRecord* v,
                    BSTR* t) override
    {
        return Call<5>(c, n, m, r, id, ty, u, cnt, v, t);
    }
    HRESULT Reserved9() override { return Call<6>(); }
    HRESULT CheckOut(DWORD c, LONG id) override { return Call<7>(c, id); }
    HRESULT Reserved11() override { return Call<8>(); }
    HRESULT Reserved12() override { return Call<9>(); }
    HRESULT StartEvents(DWORD c) override { return Call<10>(c); }
    HRESULT StopEvents(DWORD c) override { return Call<11>(c); }
    HRESULT WriteArray(LONG id, LONG f, LONG n, VARIANT a) override { return Call<12>(id, f, n, a); }
    HRESULT ReadArray(LONG id, LONG f, LONG n, VARIANT* a) override { return Call<13>(id, f, n, a); }
};
DCS_REGISTER_PROXY(VWControl, VWControlTestProxy);
