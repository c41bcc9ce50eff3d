// printf-style formatting into a std::string, for the places that take a C format string
// (trace lines, error texts of the libraries). Most texts fit the stack buffer; a longer one is
// formatted a second time into a string of the exact size.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace dcs::base
{

inline std::string FormatV(const char* pszFormat, va_list args)
{
    if (pszFormat == nullptr) return {};
    char buf[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buf, sizeof buf, pszFormat, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size(), pszFormat, copy);
    va_end(copy);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::string out = FormatV(pszFormat, args);
    va_end(args);
    return out;
}

} // namespace dcs::base
