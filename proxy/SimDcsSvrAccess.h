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
//
//   SetIdleTimeout(lSeconds): a connection whose peer sends no byte for lSeconds is closed
//     (with a trace line); 0 means never; default 300. A data server keeps its connection
//     alive with its pings (PingInterval of ZDas.ini), so the time must be longer than that.
//     Negative: E_INVALIDARG, the setting unchanged. Takes effect for connections accepted
//     from then on.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

struct ISimDcsSvrAccess : IUnknown {
    virtual HRESULT SetAccess(BSTR bstrBindAddress, BSTR bstrAllowedPeers) = 0;
    virtual HRESULT SetIdleTimeout(LONG lSeconds) = 0;

  protected:
    ~ISimDcsSvrAccess() = default;
};
DCS_DECLARE_IID(ISimDcsSvrAccess, "{76CBBE50-6D95-4655-A8CD-3B099A450145}");
