// Class WinInfo of ZarvoInfo: what a script cannot do by itself — the desktop's window list,
// closing an application's window, INI files, the process environment, the process list and
// the time stamps of a file.
#pragma once

#include "platform/com/ComObject.h"
#include "support/wininfo/ZarvoInfo.h"

#include <string>
#include <vector>

class CWinInfo final : public dcs::com::ComObject<CWinInfo, IWinInfo, ISupportErrorInfo>
{
  public:
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);

    DCS_DISPATCH_FROM_TABLE(IWinInfo)

    // IWinInfo
    HRESULT GetCurrentWndList(VARIANT* pWndList) override;
    HRESULT CloseApplication(BSTR WndName, enWM Msg, LONG hWnd, LONG lTimeout) override;
    HRESULT GetIniString(BSTR bsSection, BSTR bsEntry, BSTR bsIniFile, VARIANT* pLen, VARIANT* bsResult) override;
    HRESULT SetIniString(BSTR bsSection, BSTR bsEntry, BSTR bsIniFile, BSTR bsNewText) override;
    HRESULT SetEnvironment(BSTR sVarName, BSTR sValue) override;
    HRESULT GetProcessList(VARIANT* pAppList) override;
    HRESULT GetIniSection(BSTR bsSection, BSTR bsIniFile, VARIANT* pLen, VARIANT* bsResult) override;
    HRESULT SetIniSection(BSTR bsSection, BSTR bsIniFile, BSTR bsNewText) override;
    HRESULT SetNewFileTime(BSTR sFile, VARIANT tNewFileTime) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // Size of the window table and of the texts it keeps.
    static constexpr std::size_t kMaxWindows = 1000;
    static constexpr int kTextBuffer = 256;
    static constexpr int kMaxTextChars = 254;

  private:
    struct WndEntry {
        std::string title;
        std::string className;
        HWND hWnd;
    };

    // Fills the window table with the visible top-level windows that have a title (the first
    // kMaxWindows of them).
    void _EnumerateWindows();
    static BOOL _EnumProc(HWND hWnd, LPARAM lParam);
    // Sets the error information of an entry of the error table and returns its HRESULT.
    HRESULT _ReportIndex(int nIndex);

    std::vector<WndEntry> m_WndTable; // the window table; empty between calls
};
