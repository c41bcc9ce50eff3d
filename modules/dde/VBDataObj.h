// The DDE server's data-server objects: a VBComItf object of the data server (through the
// framework's CBasicVBInterface) whose events call the DDE server's handler.
#pragma once

#include "modules/dde/DdeHost.h"
#include "modules/framework/VBInterface.h"

#include <functional>

class CVBDataObj : public CBasicVBInterface, public IDdeDataObject
{
  public:
    // Throws the framework's construction error when the data server's object cannot be made.
    explicit CVBDataObj(std::function<void()> onEvent) : m_onEvent(std::move(onEvent)) {}
    ~CVBDataObj() override { DetachSink(); }

    void OnNewData() override
    {
        if (m_onEvent) m_onEvent();
    }
    void OnNewLinkStatus(bool) override
    {
        if (m_onEvent) m_onEvent();
    }

    HRESULT StartLink(const std::string& strAddress, long lMode, long lTimeOut) override;
    HRESULT StopLink() override;
    HRESULT GetLinkData(long lIndex, VARIANT* pvResult, long lSortColumn, long lDescending, long lTranspose) override;
    HRESULT GetData(const std::string& strAddress, VARIANT* pvResult, long lTimeOut, long lTranspose) override;
    HRESULT SendData(const std::string& strAddress, const VARIANT& vValues, long lTimeOut) override;
    std::string ErrorDescription() override;

  private:
    std::function<void()> m_onEvent;
};
