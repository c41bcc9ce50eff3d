// ASCII text helpers used across the tree: case, blanks and comparison ignoring case.
// They look at ASCII letters only; other bytes (UTF-8 sequences, code-page characters) are
// left as they are and compared exactly, which is what INI keys, table and field names,
// file names and text-table keys of this system need.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace dcs::base
{

constexpr char AsciiUpper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char AsciiLower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string Upper(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = AsciiUpper(c);
    return r;
}

inline std::string Lower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = AsciiLower(c);
    return r;
}

// Length of the longest prefix of s not above max bytes that does not split a UTF-8 sequence.
constexpr std::size_t Utf8Prefix(std::string_view s, std::size_t max) noexcept
{
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Blanks as the profile files and the text tables take them: space, tab, vertical tab, form
// feed; callers that also strip line ends pass one of the other sets.
inline constexpr std::string_view kBlanks = " \t\v\f";
// Space and tab only (the installation tool's INI and template lines).
inline constexpr std::string_view kSpaceTab = " \t";
// Space, tab and a carriage return left by a CR LF line end (scenario lines).
inline constexpr std::string_view kSpaceTabCr = " \t\r";
// Space, tab and both line-end characters (INI values, error texts).
inline constexpr std::string_view kLineBlanks = " \t\r\n";
// Every character isspace takes in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

constexpr std::string_view TrimLeft(std::string_view s, std::string_view blanks = kBlanks) noexcept
{
    const std::size_t b = s.find_first_not_of(blanks);
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

constexpr std::string_view TrimRight(std::string_view s, std::string_view blanks = kBlanks) noexcept
{
    const std::size_t e = s.find_last_not_of(blanks);
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

constexpr std::string_view Trim(std::string_view s, std::string_view blanks = kBlanks) noexcept
{
    return TrimRight(TrimLeft(s, blanks), blanks);
}

// Trim as a string of its own, for callers that keep or change the result.
inline std::string TrimCopy(std::string_view s, std::string_view blanks = kBlanks)
{
    return std::string(Trim(s, blanks));
}

// < 0, 0 or > 0 as a compares to b with ASCII letters folded to lower case (as _stricmp
// orders: "_" sorts before letters).
constexpr int CompareNoCase(std::string_view a, std::string_view b) noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char ca = static_cast<unsigned char>(AsciiLower(a[i]));
        const unsigned char cb = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool EqualNoCase(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

constexpr bool StartsWithNoCase(std::string_view s, std::string_view prefix) noexcept
{
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// Whether s, from position pos on, starts with prefix ignoring case; false when pos lies past
// the end of s.
constexpr bool StartsWithNoCase(std::string_view s, std::size_t pos, std::string_view prefix) noexcept
{
    return pos <= s.size() && StartsWithNoCase(s.substr(pos), prefix);
}

} // namespace dcs::base
