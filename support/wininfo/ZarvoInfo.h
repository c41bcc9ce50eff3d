// The COM interface of the library ZarvoInfo (type library ZARVOINFOLib 1.0): the classes
// WinInfo (IWinInfo) and StringConversion (IStringConversion), both dual, for scripts and
// programs outside the system.
//
// Failures of WinInfo's window calls come back as (index + 512) | 0x80040000 with the text of
// the class's error table as the COM error description (ErrorText below).
#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/MethodTable.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

// Type library ZARVOINFOLib 1.0 ("ZarvoInfo 1.0 Typbibliothek").
inline constexpr GUID LIBID_ZARVOINFOLib = dcs::GuidFromLiteral("{01BBE5BB-D729-11D4-9F83-00A0C9E77613}");

// The message a CloseApplication posts.
enum enWM : LONG {
    mWM_QUIT = 0,
    mWM_CLOSE = 1,
    mWM_DESTROY = 2,
};

struct IWinInfo : IDispatch {
    // 1: the visible top-level windows that have a title, 3 x n: (0, i) title, (1, i) class
    // name, (2, i) handle (VT_I4).
    virtual HRESULT GetCurrentWndList(VARIANT* pWndList) = 0;
    // 2: finds a window by title (parts split at "&", each must occur, case ignored) or takes
    // hWnd, posts it the message and waits up to lTimeout ms for it to go.
    virtual HRESULT CloseApplication(BSTR WndName, enWM Msg, LONG hWnd, LONG lTimeout) = 0;
    // 3: one INI value; pLen gets its length (VT_I4).
    virtual HRESULT GetIniString(BSTR bsSection, BSTR bsEntry, BSTR bsIniFile, VARIANT* pLen, VARIANT* bsResult) = 0;
    // 4: writes one INI value (a null entry or text deletes the section or the key).
    virtual HRESULT SetIniString(BSTR bsSection, BSTR bsEntry, BSTR bsIniFile, BSTR bsNewText) = 0;
    // 5: sets (an empty value: removes) an environment variable of the calling process.
    virtual HRESULT SetEnvironment(BSTR sVarName, BSTR sValue) = 0;
    // 6: the running processes, 2 x n: (0, i) program base name, (1, i) process id (VT_I4).
    virtual HRESULT GetProcessList(VARIANT* pAppList) = 0;
    // 7: a whole INI section as "key=value\n" lines; pLen gets its length (VT_I4).
    virtual HRESULT GetIniSection(BSTR bsSection, BSTR bsIniFile, VARIANT* pLen, VARIANT* bsResult) = 0;
    // 8: replaces a whole INI section with the lines of the text.
    virtual HRESULT SetIniSection(BSTR bsSection, BSTR bsIniFile, BSTR bsNewText) = 0;
    // 9: sets the last access and last write time of a file (a VT_DATE, local time).
    virtual HRESULT SetNewFileTime(BSTR sFile, VARIANT tNewFileTime) = 0;

  protected:
    ~IWinInfo() = default;
};
DCS_DECLARE_IID(IWinInfo, "{01BBE5C8-D729-11D4-9F83-00A0C9E77613}");
inline constexpr IID IID_IWinInfo = dcs::IidOf<IWinInfo>::value;

DCS_INTERFACE_METHODS(IWinInfo, &IWinInfo::GetTypeInfoCount, &IWinInfo::GetTypeInfo, &IWinInfo::GetIDsOfNames,
                      &IWinInfo::Invoke, &IWinInfo::GetCurrentWndList, &IWinInfo::CloseApplication,
                      &IWinInfo::GetIniString, &IWinInfo::SetIniString, &IWinInfo::SetEnvironment,
                      &IWinInfo::GetProcessList, &IWinInfo::GetIniSection, &IWinInfo::SetIniSection,
                      &IWinInfo::SetNewFileTime);
DCS_DISPATCH_MEMBERS(IWinInfo, {.name = u"GetCurrentWndList", .id = 1, .method = 4, .retval = true},
                     {.name = u"CloseApplication", .id = 2, .method = 5},
                     {.name = u"GetIniString", .id = 3, .method = 6, .retval = true},
                     {.name = u"SetIniString", .id = 4, .method = 7}, {.name = u"SetEnvironment", .id = 5, .method = 8},
                     {.name = u"GetProcessList", .id = 6, .method = 9, .retval = true},
                     {.name = u"GetIniSection", .id = 7, .method = 10, .retval = true},
                     {.name = u"SetIniSection", .id = 8, .method = 11},
                     {.name = u"SetNewFileTime", .id = 9, .method = 12});

// Class WinInfo ("WinInfo Class"): not aggregatable.
inline constexpr CLSID CLSID_WinInfo = dcs::GuidFromLiteral("{01BBE5C9-D729-11D4-9F83-00A0C9E77613}");
#define ZARVOINFO_WININFO_PROGID "ZarvoInfo.WinInfo.1"
#define ZARVOINFO_WININFO_VI_PROGID "ZarvoInfo.WinInfo"

struct IStringConversion : IDispatch {
    // 1: a byte string (each character one byte, U+0000..U+00FF) to wide text in CodePage (0:
    // 1252); *lpWideLen the characters converted.
    virtual HRESULT MultiByteToWideChar(LONG CodePage, VARIANT sMultibyte, VARIANT* sWideString, LONG* lpWideLen) = 0;
    // 2: the ANSI code page of a language (1252 when the table has none).
    virtual HRESULT GetCodePage(LONG lcid, LONG* lpCodePage) = 0;
    // 3: wide text to a byte string in CodePage (0: 1252); *lpLen the bytes written.
    virtual HRESULT WideCharToMultiByte(LONG CodePage, VARIANT sWideString, VARIANT* sMultibyte, LONG* lpLen) = 0;

  protected:
    ~IStringConversion() = default;
};
DCS_DECLARE_IID(IStringConversion, "{6136FDFD-A68E-4EC1-ACE5-350F6897CE25}");
inline constexpr IID IID_IStringConversion = dcs::IidOf<IStringConversion>::value;

DCS_INTERFACE_METHODS(IStringConversion, &IStringConversion::GetTypeInfoCount, &IStringConversion::GetTypeInfo,
                      &IStringConversion::GetIDsOfNames, &IStringConversion::Invoke,
                      &IStringConversion::MultiByteToWideChar, &IStringConversion::GetCodePage,
                      &IStringConversion::WideCharToMultiByte);
DCS_DISPATCH_MEMBERS(IStringConversion, {.name = u"MultiByteToWideChar", .id = 1, .method = 4, .retval = true},
                     {.name = u"GetCodePage", .id = 2, .method = 5, .retval = true},
                     {.name = u"WideCharToMultiByte", .id = 3, .method = 6, .retval = true});

// Class StringConversion ("StringConversion Class"): aggregatable.
inline constexpr CLSID CLSID_StringConversion = dcs::GuidFromLiteral("{16C44421-7847-4FE8-BB02-3449123E9FEE}");
#define ZARVOINFO_STRINGCONVERSION_PROGID "ZarvoInfo.StringConversion.1"
#define ZARVOINFO_STRINGCONVERSION_VI_PROGID "ZarvoInfo.StringConversion"

namespace zarvoinfo
{
// WinInfo's error table.
enum ErrorIndex {
    ERR_NO_ERROR = 0,
    ERR_WINDOW_NOT_FOUND = 1,
    ERR_TIMEOUT = 2,
    ERR_NAME_TOO_SHORT = 3,
    ERR_NO_ERROR_2 = 4,
};
inline constexpr HRESULT ErrorHResult(int index)
{
    return static_cast<HRESULT>(static_cast<unsigned>(index + 512) | 0x80040000u);
}
} // namespace zarvoinfo
