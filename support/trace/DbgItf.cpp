/*
 * Turns trace calls that arrive over COM into ANSI text for the trace window, and writes or
 * removes the registry entries through which COM finds the program. AddLine and AddErrorInfo
 * convert their strings, build one text and give it to CMainWin::DeliverLine, which looks up the
 * window itself, so the COM object keeps no state. Both swallow exceptions and return S_OK, so
 * that tracing cannot make a caller fail. DbgItfServerClass ties the class id to CreateInstance
 * and serves both registration and removal.
 */
#include "support/trace/DbgItf.h"

#include "platform/com/LocalServer.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Registry.h"
#include "platform/win/SystemTime.h"
#include "support/trace/MainWin.h"
#include "support/trace/TraceSettings.h"

#include <algorithm>
#include <cstdio>

namespace
{

// A null BSTR stands for an empty string in COM. SysStringLen gives the stored length, so embedded
// zero characters do not end the text early.
std::string ToAnsi(BSTR bstr)
{
    if (bstr == nullptr) return {};
    return dcs::WideToAnsi(std::u16string_view(bstr, SysStringLen(bstr)));
}

// Line feed, carriage return and tab become a blank, ";" becomes ",".
std::string ReplaceSpecialChars(std::string_view text)
{
    // The error line separates its fields with ";" and ends with a line feed, so a text that kept
    // these would add fields or lines. "a;b\n" becomes "a,b ".
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (c == ';')
            c = ',';
    }
    return out;
}

void PadRight(std::string& out, std::string_view text, int width)
{
    out += text;
    if (static_cast<int>(text.size()) < width) out.append(static_cast<std::size_t>(width) - text.size(), ' ');
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Error line
// ---------------------------------------------------------------------------------------------

std::string FormatTimeStamp(const SYSTEMTIME& st)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02i:%02i:%04i; %02i:%02i:%02i.%03i", st.wDay, st.wMonth, st.wYear, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return stamp;
}

std::string FormatErrorLine(const SYSTEMTIME& st, std::string_view strModule, std::string_view strFunction, LONG lErrNo,
                            LONG bIsSystemError, std::string_view strErrorMsg, std::string_view strExtMsg,
                            const int nColumnWidth[4])
{
    const std::string texts[4] = {ReplaceSpecialChars(strModule), ReplaceSpecialChars(strFunction),
                                  ReplaceSpecialChars(strErrorMsg), ReplaceSpecialChars(strExtMsg)};
    int widths[4];
    // carry is zero or negative: the characters that earlier columns took beyond their width. With
    // widths 10 and 12, a module of 13 characters gets 13 and leaves -3, so the function column
    // gets 9 and the separator after it is back in its usual place if the function name fits.
    int carry = 0;
    for (int i = 0; i < 4; ++i) {
        const int len = static_cast<int>(std::min<std::size_t>(texts[i].size(), 0x7FFFFFF));
        const int w = std::max(nColumnWidth[i] + carry, 0);
        if (w > len) {
            widths[i] = w;
            carry = 0;
        } else {
            widths[i] = len;
            carry = w - len;
        }
    }
    std::string line = "E; ";
    const std::string stamp = FormatTimeStamp(st);
    if (stamp.size() < 22) line.append(22 - stamp.size(), ' ');
    line += stamp;
    line += "; ";
    PadRight(line, texts[0], widths[0]);
    line += "; ";
    PadRight(line, texts[1], widths[1]);
    char number[32];
    // Both forms fill ten characters for numbers of up to eight, so the message column starts at
    // the same place. The cast to DWORD keeps a negative number at eight hex digits where long has
    // 64 bits: -2147467259 prints as 0x80004005.
    if (bIsSystemError != 0)
        std::snprintf(number, sizeof number, "; 0x%08lx; ", static_cast<unsigned long>(static_cast<DWORD>(lErrNo)));
    else
        std::snprintf(number, sizeof number, ";   %8li; ", static_cast<long>(lErrNo));
    line += number;
    PadRight(line, texts[2], widths[2]);
    line += "; ";
    PadRight(line, texts[3], widths[3]);
    line += ";\r\n";
    return line;
}

// ---------------------------------------------------------------------------------------------
// CDbgItf
// ---------------------------------------------------------------------------------------------

HRESULT CDbgItf::AddLine(BSTR bstrLine)
{
    try {
        // If the text holds line feeds, only its first line carries the prefix, because the window
        // splits it afterwards. Without a window the line is lost; the result of DeliverLine is
        // not used.
        CMainWin::DeliverLine("T; " + ToAnsi(bstrLine));
    } catch (...) {
        // The line is dropped; the caller never sees a failure.
    }
    return S_OK;
}

HRESULT CDbgItf::AddErrorInfo(BSTR bstrModule, BSTR bstrFunction, LONG lErrNo, LONG bIsSystemError, BSTR bstrErrorMsg,
                              BSTR bstrExtendetMsg)
{
    try {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        // The CR LF at the end adds no empty line to the window: CMainWin::AddLine turns the CR
        // into a blank and splits at the LF.
        CMainWin::DeliverLine(FormatErrorLine(st, ToAnsi(bstrModule), ToAnsi(bstrFunction), lErrNo, bIsSystemError,
                                              ToAnsi(bstrErrorMsg), ToAnsi(bstrExtendetMsg),
                                              TraceSettings().nColumnWidth));
    } catch (...) {
    }
    return S_OK;
}

HRESULT CDbgItf::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

namespace
{

// An empty name sets the key's default value. An existing key is opened and a missing one created,
// so registering again overwrites the same values.
bool SetKeyValue(const std::string& key, const char* name, const std::string& value)
{
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const LSTATUS st = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      static_cast<DWORD>(value.size() + 1));
    RegCloseKey(h);
    return st == ERROR_SUCCESS;
}

} // namespace

const dcs::com::ServerClass& DbgItfServerClass()
{
    static const dcs::com::ServerClass cls{CLSID_DbgItf, DBGITF_DESCRIPTION,      DBGITF_PROGID, DBGITF_VI_PROGID,
                                           nullptr,      &CDbgItf::CreateInstance};
    return cls;
}

HRESULT RegisterTraceView(const std::string& strProgramPath)
{
    // Class, LocalServer32 and ProgIDs as every local server writes them; then the AppID, the
    // interface and the type library.
    HRESULT hr = dcs::com::RegisterLocalServer(strProgramPath, &DbgItfServerClass(), 1);
    if (FAILED(hr)) return hr;
    const std::string clsid = GuidToString(CLSID_DbgItf);
    const std::string appid = GuidToString(APPID_TraceView);
    const std::string libid = GuidToString(LIBID_TRACEVIEWLib);
    const std::string iid = GuidToString(IID_IDbgItf);
    // The chain stops at the first write that fails; the keys written up to then stay in the
    // registry.
    const bool ok =
        SetKeyValue("AppID\\" + appid, "", TRACEVIEW_APPID_NAME) &&
        SetKeyValue(std::string("AppID\\") + TRACEVIEW_APPID_EXE, "AppID", appid) &&
        SetKeyValue("CLSID\\" + clsid, "AppID", appid) && SetKeyValue("CLSID\\" + clsid + "\\TypeLib", "", libid) &&
        SetKeyValue("Interface\\" + iid, "", "IDbgItf") && SetKeyValue("Interface\\" + iid + "\\TypeLib", "", libid) &&
        SetKeyValue("Interface\\" + iid + "\\TypeLib", "Version", "1.0") &&
        SetKeyValue("TypeLib\\" + libid + "\\1.0", "", TRACEVIEW_LIB_HELP);
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterTraceView(const std::string& strProgramPath)
{
    // The result is that of the local-server helper alone. The deletes below run even if it
    // failed, and a key that is already gone does not count as an error.
    const HRESULT hr = dcs::com::UnregisterLocalServer(strProgramPath, &DbgItfServerClass(), 1);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + GuidToString(IID_IDbgItf)).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_TRACEVIEWLib)).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + GuidToString(APPID_TraceView)).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("AppID\\") + TRACEVIEW_APPID_EXE).c_str());
    return hr;
}
