/*
 * Converts tagged database values to and from text and compares them. Dates are doubles that count
 * days from 30 December 1899, with the time as the fraction; parsing reads a text into parts and
 * DateFromParts checks and joins them, while formatting goes back through DateToParts. JetLike
 * decodes value and pattern to code points, compiles the pattern into items and matches the two.
 * CompareValues rests on the number parser and the text forms when a number meets a text. The
 * functions share no changing state, and the parsers report bad input by returning false.
 */
#include "platform/dao/DaoValue.h"

#include "platform/base/Text.h"
#include "platform/oleaut/Clock.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dcs::dao
{

double Value::AsDouble() const
{
    switch (kind) {
    case Kind::Boolean:
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long:
        return static_cast<double>(i);
    case Kind::Currency:
        // Currency is an integer count of ten-thousandths: i = 125000 stands for 12.5.
        return static_cast<double>(i) / 10000.0;
    case Kind::Single:
    case Kind::Double:
    case Kind::Date:
        return d;
    default:
        return 0;
    }
}

bool operator==(const Value& a, const Value& b)
{
    // Equality is strict about the kind: an Integer 1 and a Long 1 are unequal here. Two Nulls are
    // equal, unlike in SQL.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Null:
        return true;
    case Kind::Text:
    case Kind::Binary:
        return a.s == b.s;
    case Kind::Single:
    case Kind::Double:
    case Kind::Date:
        return a.d == b.d;
    default:
        return a.i == b.i;
    }
}

// --- dates -------------------------------------------------------------------------------------

namespace
{

using dcs::DaysFromCivil;

using dcs::CivilFromDays;

// Day number of the OLE zero date on the scale of DaysFromCivil; it is subtracted to make an OLE
// date and added to read one.
constexpr std::int64_t kOleEpoch = dcs::kOleEpochDays;

int DaysInMonth(int y, int m)
{
    return static_cast<int>(dcs::DaysInMonth(y, static_cast<unsigned>(m)));
}

// Reads up to maxDigits digits; false when there is none.
bool ReadInt(std::string_view t, size_t& pos, int& out, size_t maxDigits, size_t* count = nullptr)
{
    size_t start = pos;
    long v = 0;
    while (pos < t.size() && pos - start < maxDigits && std::isdigit(static_cast<unsigned char>(t[pos])))
        v = v * 10 + (t[pos++] - '0');
    // The digit count is reported apart from the value because ParseDate tells a leading year from
    // a day or month by its length, which the number alone would not show for "05".
    if (count) *count = pos - start;
    out = static_cast<int>(v);
    return pos > start;
}

bool ParseTime(std::string_view t, double& fraction)
{
    // Takes h:mm with optional seconds, decimals and AM or PM, and returns the part of the day:
    // "6:30 PM" gives h = 18, so 66600 / 86400, about 0.7708.
    t = dcs::base::Trim(t, dcs::base::kWhiteSpace);
    size_t pos = 0;
    int h = 0, mi = 0;
    double sec = 0;
    if (!ReadInt(t, pos, h, 2) || pos >= t.size() || t[pos] != ':') return false;
    ++pos;
    if (!ReadInt(t, pos, mi, 2)) return false;
    if (pos < t.size() && t[pos] == ':') {
        ++pos;
        int s = 0;
        if (!ReadInt(t, pos, s, 2)) return false;
        sec = s;
        if (pos < t.size() && t[pos] == '.') {
            ++pos;
            // Each further digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
            double scale = 0.1;
            while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
                sec += (t[pos++] - '0') * scale;
                scale /= 10;
            }
        }
    }
    std::string_view rest = dcs::base::Trim(t.substr(pos), dcs::base::kWhiteSpace);
    if (!rest.empty()) {
        bool pm;
        if (rest.size() == 2 && std::toupper(static_cast<unsigned char>(rest[1])) == 'M' &&
            (std::toupper(static_cast<unsigned char>(rest[0])) == 'A' ||
             std::toupper(static_cast<unsigned char>(rest[0])) == 'P'))
            pm = std::toupper(static_cast<unsigned char>(rest[0])) == 'P';
        else
            return false;
        // With AM or PM the hour must be 1 to 12. Turning 12 into 0 before adding makes 12 AM hour
        // 0 and 12 PM hour 12.
        if (h < 1 || h > 12) return false;
        if (h == 12) h = 0;
        if (pm) h += 12;
    }
    if (h > 23 || mi > 59 || sec >= 60) return false;
    fraction = (h * 3600 + mi * 60 + sec) / 86400.0;
    return true;
}

int FullYear(int y, size_t digits)
{
    // Years of one or two digits fall between 1930 and 2029: 29 becomes 2029 and 30 becomes 1930.
    // Longer years stay as written.
    if (digits <= 2) return y < 30 ? 2000 + y : 1900 + y;
    return y;
}

} // namespace

bool DateFromParts(int year, int month, int day, int hour, int minute, double second, double& out)
{
    // The month is checked before DaysInMonth is called, so that call only sees months 1 to 12.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second >= 60) return false;
    const double days =
        static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kOleEpoch);
    const double frac = (hour * 3600 + minute * 60 + second) / 86400.0;
    // Before the zero date the time still counts away from zero: day -1 at 06:00 is -1.25, not
    // -0.75. DateToParts undoes this by taking the absolute value of the fraction.
    out = days >= 0 ? days + frac : days - frac;
    return true;
}

bool DateToParts(double date, int& year, int& month, int& day, int& hour, int& minute, int& second)
{
    // Infinite, NaN and far-off values must go before the casts to integer below, which could not
    // hold them. The upper bound is the first day of year 10000; the year test at the end settles
    // the lower edge.
    if (!std::isfinite(date) || date < -657435.0 || date >= 2958466.0) return false;
    double whole = std::trunc(date);
    double frac = std::fabs(date - whole);
    // Rounding to milliseconds absorbs the small error a binary fraction carries, so a whole
    // second does not show as the one before.
    auto ms = static_cast<std::int64_t>(std::llround(frac * 86400000.0));
    std::int64_t days = static_cast<std::int64_t>(whole);
    if (ms >= 86400000) {
        ms -= 86400000;
        days += date >= 0 ? 1 : -1;
    }
    CivilFromDays(days + kOleEpoch, year, month, day);
    std::int64_t secs = (ms + 500) / 1000;
    // Rounding to seconds may reach the end of the day: 23:59:59.7 would become 86400 seconds,
    // hour 24. The cap keeps it at 23:59:59 on the same day.
    if (secs >= 86400) secs = 86399;
    hour = static_cast<int>(secs / 3600);
    minute = static_cast<int>(secs / 60 % 60);
    second = static_cast<int>(secs % 60);
    return year >= 100 && year <= 9999;
}

bool ParseDate(std::string_view text, double& out)
{
    text = dcs::base::Trim(text, dcs::base::kWhiteSpace);
    if (text.empty()) return false;
    // A time alone.
    size_t colon = text.find(':');
    size_t space = text.find(' ');
    // A colon before any space means there is no date part, so "6:30 PM" is a time, while
    // "2024-05-01 10:30" has its space first and is split there.
    if (colon != std::string_view::npos && (space == std::string_view::npos || colon < space)) {
        double frac;
        if (!ParseTime(text, frac)) return false;
        out = frac;
        return true;
    }
    std::string_view datePart = space == std::string_view::npos ? text : text.substr(0, space);
    std::string_view timePart = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    size_t pos = 0;
    int a = 0, b = 0, c = 0;
    size_t na = 0, nb = 0, nc = 0;
    if (!ReadInt(datePart, pos, a, 4, &na) || pos >= datePart.size()) return false;
    const char sep = datePart[pos];
    if (sep != '/' && sep != '-' && sep != '.') return false;
    ++pos;
    // The second separator must repeat the first, so "1/2-2024" is refused.
    if (!ReadInt(datePart, pos, b, 2, &nb) || pos >= datePart.size() || datePart[pos] != sep) return false;
    ++pos;
    if (!ReadInt(datePart, pos, c, 4, &nc) || pos != datePart.size()) return false;
    int y, m, d;
    // Four leading digits mean year first with any of the three separators. Otherwise the
    // separator decides: "5.4.2024" is 5 April, but "5/4/2024" is May 4.
    if (na == 4) { // yyyy-mm-dd, yyyy/mm/dd
        y = a;
        m = b;
        d = c;
    } else if (sep == '.') { // d.m.yyyy
        d = a;
        m = b;
        y = FullYear(c, nc);
    } else { // m/d/yyyy (Jet literals are US dates)
        m = a;
        d = b;
        y = FullYear(c, nc);
    }
    double frac = 0;
    if (!timePart.empty() && !ParseTime(timePart, frac)) return false;
    // The fraction is split again because DateFromParts takes parts. The small addition keeps a
    // product just under a whole hour, such as 6.9999999999, from giving hour 6; the remainder may
    // then be slightly negative, which the clamp on sec below takes up.
    int hh = static_cast<int>(std::floor(frac * 24 + 1e-9));
    double rest = frac * 86400 - hh * 3600.0;
    int mi = static_cast<int>(std::floor(rest / 60 + 1e-9));
    double sec = rest - mi * 60.0;
    if (sec < 0) sec = 0;
    if (sec >= 60) sec = 59.999;
    return DateFromParts(y, m, d, hh, mi, sec, out);
}

std::string FormatDate(double date)
{
    int y, mo, d, h, mi, s;
    // A value outside the calendar range is written as a plain number instead of failing.
    if (!DateToParts(date, y, mo, d, h, mi, s)) return FormatNumber(date);
    char buf[40];
    const bool noTime = h == 0 && mi == 0 && s == 0;
    const bool noDate = y == 1899 && mo == 12 && d == 30;
    // Day zero with a time prints as a time alone: 0.5 gives "12:00:00". Day zero at midnight
    // still prints its date, and 45000.75 gives "2023-03-15 18:00:00".
    if (noDate && !noTime)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
    else if (noTime)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buf;
}

// --- numbers -----------------------------------------------------------------------------------

bool ParseNumber(std::string_view text, double& out)
{
    text = dcs::base::Trim(text, dcs::base::kWhiteSpace);
    if (text.empty() || text.size() > 400) return false;
    size_t i = 0;
    // The form is checked by hand because strtod alone would also take hexadecimal, "inf" and
    // "nan". At least one digit is needed: ".5" and "5." pass, "." and "1e" do not.
    if (text[i] == '+' || text[i] == '-') ++i;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exp = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++exp;
        if (exp == 0) return false;
    }
    if (i != text.size()) return false;
    // A string_view need not end in a zero, which strtod requires, hence the copy.
    std::string copy(text);
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    // An exponent too large, as in "1e999", makes strtod return infinity and is refused here.
    return end && *end == '\0' && std::isfinite(out);
}

std::string FormatNumber(double v)
{
    if (!std::isfinite(v)) return "0";
    // Whole numbers below 1e15 are written without exponent or decimal point, and fit a long long.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        return buf;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15G", v);
    // Fifteen digits keep 0.1 as "0.1". Seventeen, which are enough for any double, are used only
    // when the shorter text does not read back to the same value.
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17G", v);
    return buf;
}

// --- texts -------------------------------------------------------------------------------------

namespace
{

inline unsigned char FoldAscii(unsigned char c)
{
    // Only A to Z are folded, so JetLike ignores case for ASCII letters but not for others.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// UTF-8 to code points; a byte that starts no valid sequence stands for itself.
std::vector<char32_t> Decode(std::string_view s)
{
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the length, 0 for a byte that cannot start a
        // sequence. The bytes C3 A9 give length 2 and start bits 3; adding the low six bits of A9
        // makes 0xE9.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = 0;
        bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
        if (ok) {
            cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
            for (int k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
                if ((cc & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3Fu);
            }
        }
        if (!ok) {
            out.push_back(c);
            // Only one byte is skipped, so the bytes after a broken start are each tried again as
            // a start.
            ++i;
            continue;
        }
        out.push_back(cp < 0x80 ? FoldAscii(static_cast<unsigned char>(cp)) : cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

// One step of a compiled pattern. All types but Star consume exactly one character; Star never
// matches by itself and is handled by the loop in JetLike.
struct PatternItem {
    enum Type { Literal, Any, Digit, Star, Set } type = Literal;
    char32_t ch = 0;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool Matches(char32_t c) const
    {
        switch (type) {
        case Literal:
            return c == ch;
        case Any:
            return true;
        case Digit:
            return c >= '0' && c <= '9';
        case Set: {
            bool in = false;
            for (auto& r : ranges)
                if (c >= r.first && c <= r.second) in = true;
            return in != negate;
        }
        default:
            return false;
        }
    }
};

std::vector<PatternItem> CompilePattern(const std::vector<char32_t>& p)
{
    std::vector<PatternItem> items;
    for (size_t i = 0; i < p.size(); ++i) {
        PatternItem it;
        char32_t c = p[i];
        if (c == '*') {
            // Neighbouring stars mean the same as one, so a run is kept as a single item.
            if (!items.empty() && items.back().type == PatternItem::Star) continue;
            it.type = PatternItem::Star;
        } else if (c == '?') {
            it.type = PatternItem::Any;
        } else if (c == '#') {
            it.type = PatternItem::Digit;
        } else if (c == '[') {
            size_t close = i + 1;
            // "[]" and "[!]" hold no set; a ']' right after '[' or '[!' is not the end.
            size_t first = close;
            if (first < p.size() && p[first] == '!') ++first;
            close = first;
            while (close < p.size() && p[close] != ']')
                ++close;
            if (close >= p.size()) { // no closing bracket: the '[' is an ordinary character
                // The index stays at the bracket, so the characters after it are read as ordinary
                // pattern text.
                it.ch = c;
            } else {
                it.type = PatternItem::Set;
                it.negate = first > i + 1;
                for (size_t k = first; k < close; ++k) {
                    char32_t lo = p[k];
                    char32_t hi = lo;
                    // A dash makes a range only with a member on both sides before the bracket:
                    // "[a-z]" is one range, "[a-]" is the two characters a and dash. Wildcards
                    // lose their meaning here, so "[*]" matches a star itself.
                    if (k + 2 < close && p[k + 1] == '-') {
                        hi = p[k + 2];
                        k += 2;
                    }
                    if (hi < lo) std::swap(lo, hi);
                    it.ranges.emplace_back(lo, hi);
                }
                if (it.ranges.empty() && !it.negate) { // "[]" matches the empty text between
                    i = close;
                    continue;
                }
                i = close;
            }
        } else {
            it.ch = c;
        }
        items.push_back(std::move(it));
    }
    return items;
}

} // namespace

int CompareTextNoCase(std::string_view a, std::string_view b)
{
    return dcs::base::CompareNoCase(a, b);
}

bool JetLike(std::string_view value, std::string_view pattern)
{
    const std::vector<char32_t> s = Decode(value);
    const std::vector<PatternItem> p = CompilePattern(Decode(pattern));
    size_t si = 0, pi = 0;
    // Position of the latest star in the pattern and of the text where its match currently ends;
    // SIZE_MAX means no star has been met.
    size_t starP = SIZE_MAX, starS = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi].type != PatternItem::Star && p[pi].Matches(s[si])) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi].type == PatternItem::Star) {
            starP = pi++;
            starS = si;
        } else if (starP != SIZE_MAX) {
            // On a mismatch the latest star takes one more character and matching resumes after
            // it. With "abcb" and "*b" the first b matches too early; the star then grows to "abc"
            // and the last b fits. Earlier stars need no retry, since their shortest match leaves
            // the most text for the later ones.
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    // Stars left over match empty text; any other item left means the value was too short.
    while (pi < p.size() && p[pi].type == PatternItem::Star)
        ++pi;
    return pi == p.size();
}

std::string ValueToText(const Value& v)
{
    switch (v.kind) {
    case Kind::Null:
        return {};
    case Kind::Boolean:
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long:
        return std::to_string(v.i);
    case Kind::Currency:
        return FormatNumber(static_cast<double>(v.i) / 10000.0);
    case Kind::Single:
        return FormatNumber(static_cast<double>(static_cast<float>(v.d)));
    case Kind::Double:
        return FormatNumber(v.d);
    case Kind::Date:
        return FormatDate(v.d);
    case Kind::Text:
    case Kind::Binary:
        return v.s;
    }
    return {};
}

int CompareValues(const Value& a, const Value& b)
{
    const bool an = a.IsNumeric(), bn = b.IsNumeric();
    if (an && bn) {
        // Integral pairs are compared on the stored integers, without a detour through double.
        // Other numeric pairs go through AsDouble, which brings scaled Currency and plain numbers
        // to one measure.
        if (a.IsIntegral() && b.IsIntegral()) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        const double x = a.AsDouble(), y = b.AsDouble();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (an != bn) {
        const Value& num = an ? a : b;
        const Value& txt = an ? b : a;
        double parsed;
        // A text that reads as a number is compared as one: Long 10 against "9" gives 1, although
        // as texts "10" sorts before "9". The result is worked out as number against text, so its
        // sign is turned when the number was the second argument.
        if (txt.kind == Kind::Text && ParseNumber(txt.s, parsed)) {
            const double x = num.AsDouble();
            int r = x < parsed ? -1 : x > parsed ? 1 : 0;
            return an ? r : -r;
        }
        int r = CompareTextNoCase(ValueToText(num), txt.s);
        return an ? r : -r;
    }
    // One Binary side is enough for a comparison byte by byte, in which case matters. Null has no
    // case of its own in this function.
    if (a.kind == Kind::Binary || b.kind == Kind::Binary) return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
    return CompareTextNoCase(a.s, b.s);
}

} // namespace dcs::dao
