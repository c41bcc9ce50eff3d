// What the DDE server (CDde) takes from its module and from the data server: the data-server
// objects it reads and writes through, error reports to the data server, the main thread's
// server list and its message queue, and the module's settings.
//
// The module (its CZarvoExtItf object and main thread) implements IDdeModuleHost; the
// data-server object is the data server's user object (IVBCom of VBComItf). Tests put fakes
// in both places.
#pragma once

#include "foundation/BasicError.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/WinTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One data-server object (the user object's IVBCom): a link's, or a one-shot read's. A failing
// call returns its HRESULT; ErrorDescription then, or after a VT_ERROR result, gives the
// description of the object's error information ("" when it has none).
class IDdeDataObject
{
  public:
    virtual ~IDdeDataObject() = default;
    virtual HRESULT StartLink(const std::string& strAddress, long lMode, long lTimeOut) = 0;
    virtual HRESULT StopLink() = 0;
    virtual HRESULT GetLinkData(long lIndex, VARIANT* pvResult, long lSortColumn, long lDescending,
                                long lTranspose) = 0;
    virtual HRESULT GetData(const std::string& strAddress, VARIANT* pvResult, long lTimeOut, long lTranspose) = 0;
    virtual HRESULT SendData(const std::string& strAddress, const VARIANT& vValues, long lTimeOut) = 0;
    virtual std::string ErrorDescription() = 0;
};

// One server of the main thread's server list: its name and its topics, upper-cased.
struct tagDdeServerInfo {
    std::string strName;
    std::vector<std::string> topics;
};

// The module's settings that the DDE server uses (section ZDDE of the data server's INI file).
struct tagDdeSettings {
    long lTimeOut = 5000;   // every data-server call, ms
    int nErrorChar = 233;   // first character of an error text sent to a client
    char cDelimiter = '.';  // decimal separator of number texts
    std::string strVersion; // the module's ProductVersion
};

class IDdeModuleHost
{
  public:
    virtual ~IDdeModuleHost() = default;
    // A new data-server object whose change events (new data, new link status) call onEvent,
    // on any thread, until the object is destroyed. Throws an error object when it cannot be
    // made.
    virtual std::unique_ptr<IDdeDataObject> CreateDataObject(std::function<void()> onEvent) = 0;
    // Reports an error to the data server (the module's error event).
    virtual void ReportError(const CBasicError& error) = 0;
    // A copy of the main thread's server list, taken under its lock.
    virtual void GetCopyOfServerInfo(std::vector<tagDdeServerInfo>& list) = 0;
    // Posts a message to the module's main thread; 0 when there is none.
    virtual BOOL PostToMainThread(UINT nMsg, WPARAM wParam, LPARAM lParam) = 0;
    virtual const tagDdeSettings& Settings() const = 0;
};
