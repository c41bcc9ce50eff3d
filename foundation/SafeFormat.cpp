/*
 * Turns a printf-style text and a list of typed arguments into a string, with one walker that runs
 * in two modes. Process parses each conversion into a Spec, takes the arguments in order and, when
 * it has an output string, rebuilds a specification for snprintf through BuildSpec and Append.
 * FormatTyped runs it first without output and then with it, while CheckFormatArgs makes just the
 * first run. The size modifiers of the source text never reach snprintf: integers are cut to their
 * size here and then printed as long long.
 */
#include "foundation/SafeFormat.h"

#include <cstdio>
#include <vector>

namespace dcs
{
namespace
{

// Default means 32 bits and also stands for "l", "w" and "I32"; Long64 covers the 64-bit
// modifiers.
enum class Size { Default, Char, Short, Long64 };

// One parsed conversion: "%-8.3f" gives flags "-", width 8, precision 3 and conv 'f'.
struct Spec {
    std::string flags;
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    Size size = Size::Default;
    char conv = 0;
};

bool IsFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Reads a decimal field; false when it exceeds the allowed width.
bool ReadNumber(std::string_view fmt, std::size_t& i, int& value)
{
    // The limit is tested after each digit, so v stays below 41000 and cannot overflow however
    // long the digit run is. No digits at all gives 0 and true, which is how "%.f" gets precision
    // 0.
    long long v = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = v * 10 + (fmt[i] - '0');
        if (v > kMaxFieldWidth) return false;
        ++i;
    }
    value = static_cast<int>(v);
    return true;
}

// Takes an integer argument for '*'.
bool TakeStar(std::span<const FormatArg> args, std::size_t& next, long long& value)
{
    // The star uses up an argument of its own, ahead of the value to print. Either integer kind is
    // read as a signed 32-bit int, so an unsigned 4294967295 becomes -1.
    if (next >= args.size()) return false;
    const FormatArg& a = args[next++];
    if (a.GetKind() == FormatArg::Kind::Signed)
        value = static_cast<std::int32_t>(a.Signed());
    else if (a.GetKind() == FormatArg::Kind::Unsigned)
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.Unsigned()));
    else
        return false;
    return true;
}

// Keeps the low bits: 0x12345 with Short gives 0x2345.
std::uint64_t CutUnsigned(std::uint64_t v, Size size)
{
    switch (size) {
    case Size::Char:
        return static_cast<std::uint8_t>(v);
    case Size::Short:
        return static_cast<std::uint16_t>(v);
    case Size::Default:
        return static_cast<std::uint32_t>(v);
    case Size::Long64:
        return v;
    }
    return v;
}

// Cuts first and then extends the sign from the new top bit: 0xFFFF gives -1 with Short but 65535
// with Default.
std::int64_t CutSigned(std::uint64_t bits, Size size)
{
    switch (size) {
    case Size::Char:
        return static_cast<std::int8_t>(static_cast<std::uint8_t>(bits));
    case Size::Short:
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    case Size::Default:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    case Size::Long64:
        return static_cast<std::int64_t>(bits);
    }
    return static_cast<std::int64_t>(bits);
}

// The callers must have tested for an integer kind, because any other kind would be read through
// the unsigned member of the union. A negative value becomes its two's complement pattern, so -1
// prints as 4294967295 with %u.
std::uint64_t IntegerBits(const FormatArg& a)
{
    return a.GetKind() == FormatArg::Kind::Signed ? static_cast<std::uint64_t>(a.Signed()) : a.Unsigned();
}

// The conversion spec for the C library; flags and precisions that a conversion does not
// define are dropped, so the library never sees an undefined combination.
std::string BuildSpec(const Spec& s, const char* lengthModifier)
{
    const std::string_view c(&s.conv, 1);
    // On the one-character view, find_first_of gives 0 exactly when conv is in the set.
    const bool hashOk = c.find_first_of("oxXaAeEfFgG") == 0;
    const bool zeroOk = c.find_first_of("diouxXaAeEfFgG") == 0;
    const bool precisionOk = s.conv != 'c' && s.conv != 'p';
    std::string spec = "%";
    for (const char f : s.flags) {
        if ((f == '#' && !hashOk) || (f == '0' && !zeroOk)) continue;
        // The search from 1 skips the percent sign; a repeated flag is written once.
        if (spec.find(f, 1) == std::string::npos) spec += f;
    }
    if (s.width >= 0) spec += std::to_string(s.width);
    if (s.precision >= 0 && precisionOk) {
        spec += '.';
        spec += std::to_string(s.precision);
    }
    spec += lengthModifier;
    spec += s.conv;
    return spec;
}

template <class T> void Append(std::string& out, const std::string& spec, T value)
{
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    if (n < 0) return;
    // snprintf returns the full length without the terminator, so 255 characters still fit, while
    // 256 need the second call with a 257-byte buffer.
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    out.append(big.data(), static_cast<std::size_t>(n));
}

// Walks the format; with out == nullptr it only checks.
bool Process(std::string_view fmt, std::span<const FormatArg> args, std::string* out)
{
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < fmt.size()) {
        const std::size_t pct = fmt.find('%', i);
        if (pct == std::string_view::npos) {
            if (out) out->append(fmt.substr(i));
            break;
        }
        if (out) out->append(fmt.substr(i, pct - i));
        i = pct + 1;
        if (i >= fmt.size()) return false; // a lone '%' at the end
        if (fmt[i] == '%') {
            if (out) out->push_back('%');
            ++i;
            continue;
        }
        Spec s;
        // Leading zeros are taken as flags, so "%08d" gives the flag 0 and width 8.
        while (i < fmt.size() && IsFlag(fmt[i]))
            s.flags += fmt[i++];
        if (s.flags.size() > 8) return false;
        if (i < fmt.size() && fmt[i] == '*') {
            ++i;
            long long w = 0;
            if (!TakeStar(args, next, w)) return false;
            // A negative star width means left-justified, as in printf: -5 gives the flag '-' and
            // width 5. In long long even the smallest 32-bit value can be negated.
            if (w < 0) {
                s.flags += '-';
                w = -w;
            }
            if (w > kMaxFieldWidth) return false;
            s.width = static_cast<int>(w);
        } else if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            if (!ReadNumber(fmt, i, s.width)) return false;
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            if (i < fmt.size() && fmt[i] == '*') {
                ++i;
                long long p = 0;
                if (!TakeStar(args, next, p)) return false;
                if (p > kMaxFieldWidth) return false;
                // A negative star precision counts as none given.
                s.precision = p < 0 ? -1 : static_cast<int>(p);
            } else {
                s.precision = 0;
                if (!ReadNumber(fmt, i, s.precision)) return false;
            }
        }
        // Size modifiers.
        if (i < fmt.size()) {
            // Longer modifiers are tested before their one-letter beginnings; otherwise "hh" would
            // be read as "h" and leave the second h as the conversion.
            const std::string_view rest = fmt.substr(i);
            if (rest.starts_with("hh")) {
                s.size = Size::Char;
                i += 2;
            } else if (rest.starts_with("ll") || rest.starts_with("I64")) {
                s.size = Size::Long64;
                i += rest[0] == 'I' ? 3 : 2;
            } else if (rest.starts_with("I32")) {
                i += 3;
            } else if (rest[0] == 'h') {
                s.size = Size::Short;
                ++i;
            } else if (rest[0] == 'l' || rest[0] == 'w') {
                ++i;
            } else if (rest[0] == 'L' || rest[0] == 'j' || rest[0] == 'q' || rest[0] == 'z' || rest[0] == 't' ||
                       rest[0] == 'I') {
                s.size = Size::Long64;
                ++i;
            }
        }
        if (i >= fmt.size()) return false;
        s.conv = fmt[i++];
        switch (s.conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'c': {
            if (next >= args.size()) return false;
            const FormatArg& a = args[next++];
            if (a.GetKind() != FormatArg::Kind::Signed && a.GetKind() != FormatArg::Kind::Unsigned) return false;
            // The checking run leaves only after taking the argument, or the following conversions
            // would be tested against the wrong ones.
            if (!out) break;
            const std::uint64_t bits = IntegerBits(a);
            if (s.conv == 'c') {
                Append(*out, BuildSpec(s, ""), static_cast<int>(static_cast<unsigned char>(bits)));
            } else if (s.conv == 'd' || s.conv == 'i') {
                Append(*out, BuildSpec(s, "ll"), static_cast<long long>(CutSigned(bits, s.size)));
            } else {
                Append(*out, BuildSpec(s, "ll"), static_cast<unsigned long long>(CutUnsigned(bits, s.size)));
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            if (next >= args.size()) return false;
            const FormatArg& a = args[next++];
            if (a.GetKind() != FormatArg::Kind::Floating) return false;
            if (out) Append(*out, BuildSpec(s, ""), a.Floating());
            break;
        }
        case 's': {
            if (next >= args.size()) return false;
            const FormatArg& a = args[next++];
            if (a.GetKind() != FormatArg::Kind::String) return false;
            if (!out) break;
            // The copy adds the terminator that a string_view argument may lack. %s still ends at
            // the first embedded null character.
            const std::string text = a.String() ? std::string(a.String(), a.StringLength()) : std::string("(null)");
            Append(*out, BuildSpec(s, ""), text.c_str());
            break;
        }
        case 'p': {
            if (next >= args.size()) return false;
            const FormatArg& a = args[next++];
            const void* p = nullptr;
            if (a.GetKind() == FormatArg::Kind::Pointer)
                p = a.Pointer();
            else if (a.GetKind() == FormatArg::Kind::Unsigned || a.GetKind() == FormatArg::Kind::Signed)
                p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(IntegerBits(a)));
            else
                return false;
            if (out) Append(*out, BuildSpec(s, ""), p);
            break;
        }
        default:
            return false; // %n and anything unknown
        }
    }
    // Arguments left over are accepted.
    return true;
}

} // namespace

bool CheckFormatArgs(std::string_view fmt, std::span<const FormatArg> args)
{
    return Process(fmt, args, nullptr);
}

bool FormatTyped(std::string_view fmt, std::span<const FormatArg> args, std::string& out)
{
    if (!Process(fmt, args, nullptr)) return false;
    // The text is built aside, so a refusal leaves out untouched and an argument may refer to
    // out's own text.
    std::string result;
    result.reserve(fmt.size() + 16 * args.size());
    if (!Process(fmt, args, &result)) return false;
    out = std::move(result);
    return true;
}

} // namespace dcs
