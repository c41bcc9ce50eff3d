#include "support/trace/DbgItf.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/Registry.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Timers.h"
#include "support/trace/MainWin.h"
#include "support/trace/TraceSettings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace
{

std::atomic<long> g_lServerLocks{0};
std::atomic<ULONGLONG> g_tLastActivity{0};

std::string ToAnsi(BSTR bstr)
{
    if (bstr == nullptr) return {};
    return dcs::WideToAnsi(std::u16string_view(bstr, SysStringLen(bstr)));
}

// Line feed, carriage return and tab become a blank, ";" becomes ",".
std::string ReplaceSpecialChars(std::string_view text)
{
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

CDbgItf::CDbgItf()
{
    dcs::traceview::LockServer();
}

CDbgItf::~CDbgItf()
{
    dcs::traceview::UnlockServer();
}

HRESULT CDbgItf::AddLine(BSTR bstrLine)
{
    try {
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
// Server lock
// ---------------------------------------------------------------------------------------------

namespace dcs::traceview
{

long LockServer() noexcept
{
    g_tLastActivity = GetTickCount64();
    return g_lServerLocks.fetch_add(1) + 1;
}

long UnlockServer() noexcept
{
    g_tLastActivity = GetTickCount64();
    return g_lServerLocks.fetch_sub(1) - 1;
}

long ServerLockCount() noexcept
{
    return g_lServerLocks.load();
}

ULONGLONG LastServerActivity() noexcept
{
    return g_tLastActivity.load();
}

} // namespace dcs::traceview

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

namespace
{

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

std::string ReadKeyValue(const std::string& key, const char* name)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
    char buf[1024] = {};
    DWORD type = 0, size = sizeof buf - 1;
    const LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return st == ERROR_SUCCESS && type == REG_SZ ? std::string(buf) : std::string();
}

} // namespace

HRESULT RegisterTraceView(const std::string& strProgramPath)
{
    const std::string clsid = GuidToString(CLSID_DbgItf);
    const std::string appid = GuidToString(APPID_TraceView);
    const std::string libid = GuidToString(LIBID_TRACEVIEWLib);
    const std::string iid = GuidToString(IID_IDbgItf);
    const std::string classKey = "CLSID\\" + clsid;
    const bool ok = SetKeyValue("AppID\\" + appid, "", TRACEVIEW_APPID_NAME) &&
                    SetKeyValue(std::string("AppID\\") + TRACEVIEW_APPID_EXE, "AppID", appid) &&
                    SetKeyValue(classKey, "", DBGITF_DESCRIPTION) && SetKeyValue(classKey, "AppID", appid) &&
                    SetKeyValue(classKey + "\\LocalServer32", "", strProgramPath) &&
                    SetKeyValue(classKey + "\\ProgID", "", DBGITF_PROGID) &&
                    SetKeyValue(classKey + "\\VersionIndependentProgID", "", DBGITF_VI_PROGID) &&
                    SetKeyValue(classKey + "\\TypeLib", "", libid) &&
                    SetKeyValue(std::string(DBGITF_PROGID), "", DBGITF_DESCRIPTION) &&
                    SetKeyValue(std::string(DBGITF_PROGID) + "\\CLSID", "", clsid) &&
                    SetKeyValue(std::string(DBGITF_VI_PROGID), "", DBGITF_DESCRIPTION) &&
                    SetKeyValue(std::string(DBGITF_VI_PROGID) + "\\CLSID", "", clsid) &&
                    SetKeyValue(std::string(DBGITF_VI_PROGID) + "\\CurVer", "", DBGITF_PROGID) &&
                    SetKeyValue("Interface\\" + iid, "", "IDbgItf") &&
                    SetKeyValue("Interface\\" + iid + "\\TypeLib", "", libid) &&
                    SetKeyValue("Interface\\" + iid + "\\TypeLib", "Version", "1.0") &&
                    SetKeyValue("TypeLib\\" + libid + "\\1.0", "", TRACEVIEW_LIB_HELP);
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterTraceView()
{
    const std::string clsid = GuidToString(CLSID_DbgItf);
    // The ProgIDs go only when they still name this class.
    for (const char* progId : {DBGITF_PROGID, DBGITF_VI_PROGID})
        if (ReadKeyValue(std::string(progId) + "\\CLSID", "") == clsid) RegDeleteTreeA(HKEY_CLASSES_ROOT, progId);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + GuidToString(IID_IDbgItf)).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_TRACEVIEWLib)).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + GuidToString(APPID_TraceView)).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("AppID\\") + TRACEVIEW_APPID_EXE).c_str());
    return S_OK;
}
