#include "support/wininfo/WinInfo.h"

#include "platform/base/Text.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Desktop.h"
#include "platform/win/Environment.h"
#include "platform/win/Files.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Timers.h"
#include "support/wininfo/ErrorReport.h"

#include <time.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr const char* kErrorTexts[] = {
    "No Error.", "Window not found.", "Timeout", "The window name has to have at least 3 characters.", "No Error",
};

constexpr DWORD kIniStringBuffer = 1024;
constexpr DWORD kIniSectionBuffer = 30240;
constexpr std::size_t kMaxProcessIds = 2048;

// One window list at a time in the library: the busy flag of GetCurrentWndList.
std::atomic<bool> g_wndListBusy{false};

// A wide COM string as narrow text in the ANSI code page, up to its first zero; nothing for a
// null string (which reaches the Windows call as a null pointer).
std::optional<std::string> Narrow(BSTR text)
{
    if (text == nullptr) return std::nullopt;
    return dcs::WideToAnsi(std::u16string_view(text));
}

const char* PointerOf(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}

BSTR Wide(std::string_view text)
{
    const std::u16string wide = dcs::AnsiToWide(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

void SetLong(VARIANT* v, LONG value)
{
    VariantClear(v);
    v->vt = VT_I4;
    v->lVal = value;
}

HRESULT SetString(VARIANT* v, std::string_view text)
{
    VariantClear(v);
    BSTR b = Wide(text);
    if (b == nullptr) return E_OUTOFMEMORY;
    v->vt = VT_BSTR;
    v->bstrVal = b;
    return S_OK;
}

// A new array of VARIANT with bounds first x second, both counted from 0.
SAFEARRAY* CreateTable(ULONG first, ULONG second)
{
    SAFEARRAYBOUND bounds[2];
    bounds[0].cElements = first;
    bounds[0].lLbound = 0;
    bounds[1].cElements = second;
    bounds[1].lLbound = 0;
    return SafeArrayCreate(VT_VARIANT, 2, bounds);
}

HRESULT PutElement(SAFEARRAY* psa, LONG k, LONG i, VARIANT& value)
{
    LONG index[2] = {k, i};
    const HRESULT hr = SafeArrayPutElement(psa, index, &value);
    VariantClear(&value);
    return hr;
}

HRESULT PutString(SAFEARRAY* psa, LONG k, LONG i, const std::string& text)
{
    VARIANT v{};
    const HRESULT hr = SetString(&v, text);
    if (FAILED(hr)) return hr;
    return PutElement(psa, k, i, v);
}

HRESULT PutLong(SAFEARRAY* psa, LONG k, LONG i, LONG value)
{
    VARIANT v{};
    SetLong(&v, value);
    return PutElement(psa, k, i, v);
}

void SetArray(VARIANT* v, SAFEARRAY* psa)
{
    VariantClear(v);
    v->vt = VT_ARRAY | VT_VARIANT;
    v->parray = psa;
}

LONG HandleAsLong(HWND hWnd)
{
    return static_cast<LONG>(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hWnd)));
}

HWND HandleOf(LONG hWnd)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(static_cast<DWORD>(hWnd)));
}

// The title matches the name when every part of the name between "&" occurs in it.
bool TitleMatches(const std::string& title, const std::string& name)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = name.find('&', start);
        const std::string_view part = std::string_view(name).substr(start, amp - start);
        if (title.find(part) == std::string::npos) return false;
        if (amp == std::string::npos) return true;
        start = amp + 1;
    }
}

// The system's text of the calling thread's last error.
std::string LastErrorText()
{
    return _com_error(HRESULT_FROM_WIN32(GetLastError())).ErrorMessage();
}

HRESULT ReportSystemError(const std::string& text)
{
    return zarvoinfo::ReportError(E_FAIL, IID_IWinInfo, ZARVOINFO_WININFO_PROGID, text);
}

// A date of the automation type (local time, as the caller reads a clock) as a file time, the
// moment that local time stands for.
bool DateToFileTime(DATE date, FILETIME& ft)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return false;
    struct tm t {
    };
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    t.tm_isdst = -1;
    const time_t seconds = mktime(&t);
    if (seconds == static_cast<time_t>(-1) && (t.tm_year != 69 || t.tm_mday != 31)) return false;
    struct timespec ts {
    };
    ts.tv_sec = seconds;
    ts.tv_nsec = static_cast<long>(st.wMilliseconds) * 1000000L;
    ft = dcs::win::FileTimeFromTimespec(ts);
    return ft.dwLowDateTime != 0 || ft.dwHighDateTime != 0;
}

} // namespace

HRESULT CWinInfo::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CWinInfo::_ReportIndex(int nIndex)
{
    return zarvoinfo::ReportError(zarvoinfo::ErrorHResult(nIndex), IID_IWinInfo, ZARVOINFO_WININFO_PROGID,
                                  kErrorTexts[nIndex]);
}

BOOL CWinInfo::_EnumProc(HWND hWnd, LPARAM lParam)
{
    auto* self = reinterpret_cast<CWinInfo*>(lParam);
    // The desktop list holds only visible top-level windows, so every window here is one.
    char title[kTextBuffer] = {};
    char className[kTextBuffer] = {};
    GetDesktopWindowTextA(hWnd, title, kMaxTextChars + 1);
    GetClassNameA(hWnd, className, kMaxTextChars + 1);
    if (title[0] == '\0') return TRUE;
    if (self->m_WndTable.size() >= kMaxWindows) return TRUE;
    try {
        self->m_WndTable.push_back(WndEntry{title, className, hWnd});
    } catch (...) {
        // A window that cannot be stored is not listed.
    }
    return TRUE;
}

void CWinInfo::_EnumerateWindows()
{
    m_WndTable.clear();
    m_WndTable.reserve(64);
    EnumWindows(&CWinInfo::_EnumProc, reinterpret_cast<LPARAM>(this));
}

HRESULT CWinInfo::GetCurrentWndList(VARIANT* pWndList)
{
    if (pWndList == nullptr) return E_POINTER;
    bool expected = false;
    if (!g_wndListBusy.compare_exchange_strong(expected, true)) return S_OK; // another list in progress
    // The flag goes on every path: left set, every later call would answer an untouched result.
    struct BusyGuard {
        ~BusyGuard() { g_wndListBusy.store(false); }
    } busy;
    struct TableGuard {
        std::vector<WndEntry>& table;
        ~TableGuard() { table.clear(); }
    } tableGuard{m_WndTable};
    try {
        _EnumerateWindows();
        SAFEARRAY* psa = CreateTable(3, static_cast<ULONG>(m_WndTable.size()));
        if (psa == nullptr) return E_OUTOFMEMORY;
        SetArray(pWndList, psa);
        for (std::size_t n = 0; n < m_WndTable.size(); ++n) {
            const WndEntry& e = m_WndTable[n];
            const LONG i = static_cast<LONG>(n);
            // A failure drops the rest of this entry only.
            if (FAILED(PutString(psa, 0, i, e.title))) continue;
            if (FAILED(PutString(psa, 1, i, e.className))) continue;
            PutLong(psa, 2, i, HandleAsLong(e.hWnd));
        }
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CWinInfo::CloseApplication(BSTR WndName, enWM Msg, LONG hWnd, LONG lTimeout)
{
    try {
        const std::string name = dcs::base::Lower(dcs::base::Trim(Narrow(WndName).value_or(""), " \t\r\n\v\f"));
        if (name.size() < 3) return _ReportIndex(zarvoinfo::ERR_NAME_TOO_SHORT);

        HWND target = nullptr;
        if (hWnd != 0) {
            target = HandleOf(hWnd);
        } else {
            _EnumerateWindows();
            for (const WndEntry& e : m_WndTable) {
                if (TitleMatches(dcs::base::Lower(e.title), name)) {
                    target = e.hWnd;
                    break;
                }
            }
            m_WndTable.clear();
            if (target == nullptr) return _ReportIndex(zarvoinfo::ERR_WINDOW_NOT_FOUND);
        }

        UINT msg;
        switch (Msg) {
        case mWM_QUIT:
            msg = WM_QUIT;
            break;
        case mWM_CLOSE:
            msg = WM_CLOSE;
            break;
        case mWM_DESTROY:
            msg = WM_DESTROY;
            break;
        default:
            return E_INVALIDARG; // nothing else may be posted
        }

        // Only a window of the desktop's list is a top-level window a caller may close; any
        // other handle (a message window of this process, say) is posted nothing.
        if (dcs::win::desktop::IsDesktopHandle(target)) {
            SetForegroundWindow(target);
            PostMessage(target, msg, 0, 0);
        }
        const DWORD start = GetTickCount();
        do {
            Sleep(100);
        } while (static_cast<LONG>(GetTickCount() - start) < lTimeout && IsWindow(target));
        if (IsWindow(target)) return _ReportIndex(zarvoinfo::ERR_TIMEOUT);
        return S_OK;
    } catch (...) {
        m_WndTable.clear();
        return E_FAIL;
    }
}

HRESULT CWinInfo::GetIniString(BSTR bsSection, BSTR bsEntry, BSTR bsIniFile, VARIANT* pLen, VARIANT* bsResult)
{
    if (pLen == nullptr || bsResult == nullptr) return E_POINTER;
    try {
        const auto section = Narrow(bsSection);
        const auto entry = Narrow(bsEntry);
        const auto file = Narrow(bsIniFile);
        std::vector<char> buffer(kIniStringBuffer, '\0');
        const DWORD n = GetPrivateProfileStringA(PointerOf(section), PointerOf(entry), nullptr, buffer.data(),
                                                 kIniStringBuffer, PointerOf(file));
        // Both results are cleared before they are written.
        SetLong(pLen, static_cast<LONG>(n));
        return SetString(bsResult, buffer.data());
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::SetIniString(BSTR bsSection, BSTR bsEntry, BSTR bsIniFile, BSTR bsNewText)
{
    try {
        const auto section = Narrow(bsSection);
        const auto entry = Narrow(bsEntry);
        const auto file = Narrow(bsIniFile);
        const auto text = Narrow(bsNewText);
        return WritePrivateProfileStringA(PointerOf(section), PointerOf(entry), PointerOf(text), PointerOf(file))
                   ? S_OK
                   : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::SetEnvironment(BSTR sVarName, BSTR sValue)
{
    // A null value is no removal (an empty one is): both must be given.
    if (sVarName == nullptr || sValue == nullptr) return E_INVALIDARG;
    try {
        const std::string name = *Narrow(sVarName);
        const std::string value = *Narrow(sValue);
        // The environment of this process (and of the processes it starts later); the outcome
        // is not checked.
        dcs::win::SetEnv(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::GetProcessList(VARIANT* pAppList)
{
    if (pAppList == nullptr) return E_POINTER;
    try {
        std::vector<dcs::win::ProcessEntry> processes = dcs::win::ListProcesses();
        if (processes.size() > kMaxProcessIds) processes.resize(kMaxProcessIds);
        // Processes whose program cannot be read are left out.
        std::erase_if(processes, [](const dcs::win::ProcessEntry& p) { return p.name.empty(); });
        SAFEARRAY* psa = CreateTable(2, static_cast<ULONG>(processes.size()));
        if (psa == nullptr) return E_OUTOFMEMORY;
        SetArray(pAppList, psa);
        for (std::size_t n = 0; n < processes.size(); ++n) {
            const LONG i = static_cast<LONG>(n);
            if (FAILED(PutString(psa, 0, i, processes[n].name))) continue;
            PutLong(psa, 1, i, static_cast<LONG>(processes[n].pid));
        }
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::GetIniSection(BSTR bsSection, BSTR bsIniFile, VARIANT* pLen, VARIANT* bsResult)
{
    if (pLen == nullptr || bsResult == nullptr) return E_POINTER;
    try {
        const auto section = Narrow(bsSection);
        const auto file = Narrow(bsIniFile);
        std::vector<char> buffer(kIniSectionBuffer, '\0');
        DWORD n = GetPrivateProfileSectionA(PointerOf(section), buffer.data(), kIniSectionBuffer, PointerOf(file));
        if (n > kIniSectionBuffer) n = kIniSectionBuffer;
        // One "key=value" line after the other, each ended by a line feed.
        for (DWORD i = 0; i < n; ++i)
            if (buffer[i] == '\0') buffer[i] = '\n';
        SetLong(pLen, static_cast<LONG>(n));
        return SetString(bsResult, std::string_view(buffer.data(), n));
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::SetIniSection(BSTR bsSection, BSTR bsIniFile, BSTR bsNewText)
{
    try {
        const auto section = Narrow(bsSection);
        const auto file = Narrow(bsIniFile);
        const std::string text = Narrow(bsNewText).value_or("");
        std::string data;
        if (!text.empty()) {
            // Lines end with CR LF whichever way they came; the section's data ends with zeros.
            for (char c : text) {
                if (c == '\r') continue;
                if (c == '\n')
                    data += "\r\n";
                else
                    data += c;
            }
            data.append(4, '\0');
        }
        return WritePrivateProfileSectionA(PointerOf(section), text.empty() ? nullptr : data.c_str(), PointerOf(file))
                   ? S_OK
                   : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::SetNewFileTime(BSTR sFile, VARIANT tNewFileTime)
{
    const VARIANT* date = &tNewFileTime;
    if (date->vt == (VT_BYREF | VT_VARIANT) && date->pvarVal != nullptr) date = date->pvarVal;
    DATE when = 0;
    if (date->vt == VT_DATE)
        when = date->date;
    else if (date->vt == (VT_BYREF | VT_DATE) && date->pdate != nullptr)
        when = *date->pdate;
    else
        return E_INVALIDARG;
    if (sFile == nullptr) return E_INVALIDARG;
    try {
        const std::string file = *Narrow(sFile);
        WIN32_FIND_DATAA found{};
        HANDLE hFind = FindFirstFileA(file.c_str(), &found);
        if (hFind == INVALID_HANDLE_VALUE) return ReportSystemError(LastErrorText());
        FindClose(hFind);

        HANDLE hFile = CreateFileA(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) return ReportSystemError(LastErrorText());
        HRESULT hr = S_OK;
        FILETIME ft{};
        if (!DateToFileTime(when, ft)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            hr = ReportSystemError(LastErrorText());
        } else if (!SetFileTime(hFile, &ft, &ft, &ft)) {
            // Creation time has no settable counterpart here: last access and last write are set.
            hr = ReportSystemError(LastErrorText());
        }
        CloseHandle(hFile);
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CWinInfo::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IWinInfo ? S_OK : S_FALSE;
}
