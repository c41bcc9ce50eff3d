// The trace window's COM class DbgItf: takes trace lines and error records from the programs
// and hands one formatted line per call to the main window (MainWin.h).
#pragma once

#include "platform/com/ComObject.h"
#include "platform/oleaut/WinTypes.h"
#include "support/trace/TraceViewItf.h"

#include <string>
#include <string_view>

class CDbgItf final : public dcs::com::ComObject<CDbgItf, IDbgItf>
{
  public:
    // "T; " and the line (in the ANSI code page) to the main window. S_OK always.
    HRESULT AddLine(BSTR bstrLine) override;
    // One error line (FormatErrorLine) to the main window. S_OK always.
    HRESULT AddErrorInfo(BSTR bstrModule, BSTR bstrFunction, LONG lErrNo, LONG bIsSystemError, BSTR bstrErrorMsg,
                         BSTR bstrExtendetMsg) override;

    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);
};

// The error line of AddErrorInfo:
//   "E; <time stamp, at least 22 wide>; <module>; <function>; 0x%08lx; <message>; <ext>;\r\n"
// for a system error, "...; <function>;   %8li; <message>..." otherwise. Line feeds, carriage
// returns and tabs in the texts become blanks and ";" becomes ","; the columns have the given
// widths, a longer text takes its own length and the next column gives the difference back.
std::string FormatErrorLine(const SYSTEMTIME& st, std::string_view strModule, std::string_view strFunction, LONG lErrNo,
                            LONG bIsSystemError, std::string_view strErrorMsg, std::string_view strExtMsg,
                            const int nColumnWidth[4]);
// "%02i:%02i:%04i; %02i:%02i:%02i.%03i" with day, month, year, hour, minute, second, millisecond.
std::string FormatTimeStamp(const SYSTEMTIME& st);

// The class the program serves, for the local-server helpers of COM.
const dcs::com::ServerClass& DbgItfServerClass();

// Registration of the program as the local server of DbgItf (AppID, class, ProgIDs, interface
// and type library keys). strProgramPath: the program file that COM starts.
HRESULT RegisterTraceView(const std::string& strProgramPath);
HRESULT UnregisterTraceView(const std::string& strProgramPath);
