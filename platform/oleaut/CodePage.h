// Code-page conversion between narrow texts and UTF-16, with the Windows calls' buffer
// rules. The process's ANSI code page (CP_ACP) is UTF-8 unless set otherwise.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>
#include <string_view>

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_MACCP = 2;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_SYMBOL = 42;
constexpr UINT CP_UTF7 = 65000;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_COMPOSITE = 0x00000002;
constexpr DWORD MB_USEGLYPHCHARS = 0x00000004;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

constexpr DWORD WC_DISCARDNS = 0x00000010;
constexpr DWORD WC_SEPCHARS = 0x00000020;
constexpr DWORD WC_DEFAULTCHAR = 0x00000040;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

// Narrow -> UTF-16. cbMultiByte -1: the text is 0-terminated and the terminator is
// converted too. cchWideChar 0: returns the length needed, writes nothing. Returns the
// count of UTF-16 units written; 0 on failure with GetLastError():
// ERROR_INVALID_PARAMETER (unknown code page, bad pointers/sizes),
// ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (MB_ERR_INVALID_CHARS and an
// invalid byte sequence; without the flag, invalid bytes become U+FFFD or the code page's
// default). Supported: CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8, 437, 850, 852, 866, 874,
// 932, 936, 949, 950, 1250-1258, 20127, 28591-28605.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
// UTF-16 -> narrow, same buffer rules. A character the code page lacks becomes the default
// character ("?" or lpDefaultChar) and sets *lpUsedDefaultChar. For CP_UTF8 lpDefaultChar and
// lpUsedDefaultChar must be null (else ERROR_INVALID_PARAMETER), as on Windows.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
// The process's ANSI and OEM code pages.
UINT GetACP();
UINT GetOEMCP();
BOOL IsValidCodePage(UINT CodePage);

namespace dcs
{
// Sets the code page that CP_ACP stands for (CP_UTF8 by default); false for an unsupported
// one (nothing changes).
bool SetAnsiCodePage(UINT cp);
// Sets the code page of CP_OEMCP (437 by default).
bool SetOemCodePage(UINT cp);

// Whole-text conversions; characters that cannot be converted become U+FFFD / '?'.
std::u16string AnsiToWide(std::string_view text, UINT cp = CP_ACP);
std::string WideToAnsi(std::u16string_view text, UINT cp = CP_ACP);
std::u16string Utf8ToUtf16(std::string_view text);
// Strict form: false (and out empty) when the text is not well-formed UTF-8.
bool TryUtf8ToUtf16(std::string_view text, std::u16string& out);
std::string Utf16ToUtf8(std::u16string_view text);
} // namespace dcs
