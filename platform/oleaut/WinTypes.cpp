/*
 * Keeps one last-error value per thread and converts GUIDs to and from their 38-character braced
 * text form. GuidToString and GuidFromString share the same fixed layout, so text from the first
 * parses back to the same GUID; the parser hands fixed digit positions to ParseHex, which relies
 * on HexValue to reject non-digits.
 */
#include "platform/oleaut/WinTypes.h"
#include "platform/oleaut/Unknown.h"

#include <cctype>
#include <cstdio>

namespace
{
thread_local DWORD t_lastError = 0;

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Does not check the length of s: the caller must make sure that pos + digits stays inside it.
// After false, out may hold a partial value.
bool ParseHex(const std::string& s, size_t pos, size_t digits, std::uint64_t& out)
{
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int v = HexValue(s[pos + i]);
        if (v < 0) return false;
        out = (out << 4) | static_cast<unsigned>(v);
    }
    return true;
}
} // namespace

DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

std::string GuidToString(REFGUID g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool GuidFromString(const std::string& s, GUID& g)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-')
        return false;
    std::uint64_t v = 0;
    GUID r{};
    if (!ParseHex(s, 1, 8, v)) return false;
    r.Data1 = static_cast<DWORD>(v);
    if (!ParseHex(s, 10, 4, v)) return false;
    r.Data2 = static_cast<WORD>(v);
    if (!ParseHex(s, 15, 4, v)) return false;
    r.Data3 = static_cast<WORD>(v);
    // Offsets of the Data4 bytes; the step from 22 to 25 jumps over the dash at 24.
    const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHex(s, pos[i], 2, v)) return false;
        r.Data4[i] = static_cast<BYTE>(v);
    }
    // Assigned last, so a failed parse leaves g untouched.
    g = r;
    return true;
}
