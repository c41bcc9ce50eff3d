// ISimDcsSvrAccess: the access rules of the proxy's server object (class CSimDcsSvr), a second
// interface beside ISimDcsSvr. The collection service calls it before StartServer with the
// values of TCP_BindAddress and TCP_AllowedPeers (ZDcs.ini, [Version_1_2]); without the call the
// defaults apply.
//
//   SetAccess(bstrBindAddress, bstrAllowedPeers):
//     bind address: the IPv4 address of a local interface; empty or null: "0.0.0.0".
//     allowed peers: comma-separated addresses, CIDR ranges ("10.1.0.0/16"), "private",
//       "local" (this computer's own subnets) and "any"; empty or null: "private,local".
//     S_OK. An unreadable value is reported (a trace line written even with the trace switch
//     off, and COM error information) and E_INVALIDARG is returned; the rules are set all the
//     same, loopback only for the part that could not be read, until a readable value is set.
//     The bind address takes effect at the next StartServer, the peers at the next accept.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

struct ISimDcsSvrAccess : IUnknown {
    virtual HRESULT SetAccess(BSTR bstrBindAddress, BSTR bstrAllowedPeers) = 0;

  protected:
    ~ISimDcsSvrAccess() = default;
};
DCS_DECLARE_IID(ISimDcsSvrAccess, "{76CBBE50-6D95-4655-A8CD-3B099A450145}");
