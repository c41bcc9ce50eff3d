// printf-style formatting over a typed argument list.
//
// The texts that the programs format come partly from files a user may edit, so a format
// string is never handed to the C library together with arguments it might not match.
// Every argument carries its kind; each conversion of the format is checked against the
// argument it consumes before anything is written, and a format that asks for more
// arguments than there are, or for an argument of another kind, is refused as a whole.
//
// Sizes follow the Windows conventions of the system's texts: an integer conversion
// without size modifier or with "l" takes 32 bits, "ll", "I64", "j", "q", "L", "z", "t",
// "I" take 64, "h" 16 and "hh" 8 bits (the value is cut to that size, as printf would
// read it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace dcs
{

class FormatArg
{
  public:
    enum class Kind { Signed, Unsigned, Floating, String, Pointer };

    template <class T>
    requires(std::is_integral_v<T>&& std::is_signed_v<T>) FormatArg(T v)
    noexcept : m_kind(Kind::Signed), m_int(static_cast<std::int64_t>(v)) {}
    template <class T>
    requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
    noexcept : m_kind(Kind::Unsigned), m_uint(static_cast<std::uint64_t>(v)) {}
    FormatArg(bool v) noexcept : m_kind(Kind::Signed), m_int(v ? 1 : 0) {}
    template <class T>
    requires std::is_enum_v<T> FormatArg(T v)
    noexcept : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
    template <class T>
    requires std::is_floating_point_v<T> FormatArg(T v)
    noexcept : m_kind(Kind::Floating), m_double(v) {}
    FormatArg(const char* s) noexcept : m_kind(Kind::String), m_str(s), m_len(s ? std::char_traits<char>::length(s) : 0)
    {
    }
    FormatArg(char* s) noexcept : FormatArg(static_cast<const char*>(s)) {}
    FormatArg(const std::string& s) noexcept : m_kind(Kind::String), m_str(s.c_str()), m_len(s.size()) {}
    // An argument refers to its text: a temporary string would be gone before it is read.
    FormatArg(std::string&&) = delete;
    FormatArg(std::string_view s) noexcept : m_kind(Kind::String), m_str(s.data()), m_len(s.size())
    {
        if (m_str == nullptr) m_str = "";
    }
    FormatArg(const void* p) noexcept : m_kind(Kind::Pointer), m_ptr(p) {}
    FormatArg(std::nullptr_t) noexcept : m_kind(Kind::Pointer), m_ptr(nullptr) {}

    Kind GetKind() const noexcept { return m_kind; }
    std::int64_t Signed() const noexcept { return m_int; }
    std::uint64_t Unsigned() const noexcept { return m_uint; }
    double Floating() const noexcept { return m_double; }
    // A null string pointer gives nullptr here (printed as "(null)").
    const char* String() const noexcept { return m_str; }
    std::size_t StringLength() const noexcept { return m_len; }
    const void* Pointer() const noexcept { return m_ptr; }

  private:
    Kind m_kind;
    union {
        std::int64_t m_int;
        std::uint64_t m_uint;
        double m_double;
        const char* m_str;
        const void* m_ptr;
    };
    std::size_t m_len = 0;
};

// Formats fmt with args into out. true on success; false (out unchanged) when a conversion
// has no argument left, its argument is of another kind, the conversion is unknown or not
// allowed (%n), or a width or precision is larger than kMaxFieldWidth.
bool FormatTyped(std::string_view fmt, std::span<const FormatArg> args, std::string& out);

// Checks fmt against the argument kinds without formatting (the test FormatTyped makes).
bool CheckFormatArgs(std::string_view fmt, std::span<const FormatArg> args);

constexpr int kMaxFieldWidth = 4096;

// Convenience: the formatted text, or fmt itself when it does not fit the arguments.
template <class... Args> std::string FormatText(std::string_view fmt, const Args&... args)
{
    const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)..., FormatArg(0)};
    std::string out;
    if (!FormatTyped(fmt, std::span<const FormatArg>(list, sizeof...(Args)), out)) out.assign(fmt);
    return out;
}

} // namespace dcs
