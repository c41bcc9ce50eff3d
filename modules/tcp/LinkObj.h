// One data link of a TCP client: a VBComItf object of the data server whose new data the
// owning client pushes to its socket.
#pragma once

#include "modules/framework/VBInterface.h"

class CLinkObj;

// The owning client's side of a link (the TCP server's client object).
class ILinkClient
{
  public:
    virtual ~ILinkClient() = default;
    // Sends the link's current data to the client; called on the data server's event thread.
    virtual void PushLinkData(CLinkObj& link) = 0;
};

class CLinkObj : public CBasicVBInterface
{
  public:
    explicit CLinkObj(ILinkClient* pClient) : m_pClient(pClient) {}
    ~CLinkObj() override { DetachSink(); }

    void OnNewData() override
    {
        if (m_pClient) m_pClient->PushLinkData(*this);
    }
    void OnNewLinkStatus(bool) override {}

  private:
    ILinkClient* m_pClient;
};
