// OLE DATE: calendar fields, SYSTEMTIME and FILETIME conversions, and date texts.
#include "platform/oleaut/Clock.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/Internal.h"
#include "platform/oleaut/Locale.h"
#include "platform/oleaut/OleAuto.h"

#include <cmath>
#include <string>
#include <vector>

namespace
{
// Day number of DATE 0 in the count used by DaysFromCivil and CivilFromDays. It is added on the
// way from a DATE to the calendar and subtracted on the way back.
constexpr long long kOleEpoch = dcs::kOleEpochDays;

using dcs::DaysFromCivil;

int MonthDays(int y, int m)
{
    return static_cast<int>(dcs::DaysInMonth(y, static_cast<unsigned>(m)));
}

// Calendar day number and second of day of a DATE, rounded to the nearest second.
void SplitDate(DATE date, long long& day, long long& second)
{
    // Truncation goes toward zero because the fraction of a negative DATE still counts forward
    // from the start of its day: -1.25 is day -1 at 21600 seconds, 06:00, not a quarter day before
    // day -1.
    day = static_cast<long long>(std::trunc(date));
    const double frac = std::fabs(date - static_cast<double>(day));
    second = std::llround(frac * 86400.0);
    // Rounding can reach a full day: 1.999999 has 86399.91 seconds, which become 86400 and so day
    // 2, second 0. Without the carry the hour would come out as 24.
    if (second >= 86400) {
        second -= 86400;
        ++day;
    }
}

// Inverse of SplitDate. The time moves the value away from zero on negative days, so day -1 with
// 21600 seconds gives -1.25.
DATE Compose(long long day, long long second)
{
    const double t = static_cast<double>(second) / 86400.0;
    return day >= 0 ? static_cast<double>(day) + t : static_cast<double>(day) - t;
}
} // namespace

namespace dcs::oleaut
{

// Both bounds are exclusive so that times on the first and last day pass: -657434.75 is 18:00 on 1
// January 100, and 2958465.5 is noon on 31 December 9999. NaN fails both comparisons and is out of
// range.
bool IsDateInRange(DATE d)
{
    return d > -657435.0 && d < 2958466.0;
}

// Returns false for a DATE outside the years 100 to 9999. The date fields may already have been
// written when the year test fails, so f counts only on true.
bool DateToFields(DATE date, DateFields& f)
{
    if (!IsDateInRange(date)) return false;
    long long day, second;
    SplitDate(date, day, second);
    dcs::CivilFromDays(day + kOleEpoch, f.year, f.month, f.day);
    // The range test saw the value before rounding. 2958465.999999 passes it, but carries into 1
    // January 10000 and is stopped here.
    if (f.year < 100 || f.year > 9999) return false;
    f.hour = static_cast<int>(second / 3600);
    f.minute = static_cast<int>(second / 60 % 60);
    f.second = static_cast<int>(second % 60);
    const long long unixDays = day + kOleEpoch;
    f.dayOfWeek = static_cast<int>(dcs::DayOfWeekFromDays(unixDays));
    // The distance from 1 January is 0 on that day, hence the 1 added.
    f.dayOfYear = static_cast<int>(unixDays - DaysFromCivil(f.year, 1, 1) + 1);
    return true;
}

bool FieldsToDate(int year, int month, int day, int hour, int minute, int second, DATE& date)
{
    // The month is tested before MonthDays is called with it, so the order of these conditions
    // matters. The day limit follows month and year, which rejects 29 February 2023 but takes 29
    // February 2024. On failure date keeps its old value.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > MonthDays(year, month) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    const long long n = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kOleEpoch;
    date = Compose(n, hour * 3600LL + minute * 60LL + second);
    return true;
}

namespace
{
// Writes the last two digits of a non-negative number, with a leading zero: 5 gives "05".
std::u16string TwoDigits(int v)
{
    std::u16string s;
    s.push_back(static_cast<char16_t>(u'0' + v / 10 % 10));
    s.push_back(static_cast<char16_t>(u'0' + v % 10));
    return s;
}

// Pads with zeros on the left but never shortens: 476 with four digits gives "0476", and 12 with
// one digit stays "12".
std::u16string Number(int v, size_t minDigits)
{
    std::string s = std::to_string(v);
    if (s.size() < minDigits) s.insert(0, minDigits - s.size(), '0');
    return std::u16string(s.begin(), s.end());
}

// Expands a Windows date/time picture ("M/d/yyyy", "h:mm:ss tt", "dd.MM.yyyy").
std::u16string Picture(const char* picture, const DateFields& f, const dcs::LocaleData& loc)
{
    std::u16string out;
    const std::string p = picture;
    // Each pass takes one run of equal characters, and its length picks the form: "d" gives 5,
    // "dd" gives 05. Longer runs of d or M also give the two-digit number, not a name.
    for (size_t i = 0; i < p.size();) {
        const char c = p[i];
        size_t run = 1;
        while (i + run < p.size() && p[i + run] == c)
            ++run;
        switch (c) {
        case 'd':
            out += run >= 2 ? TwoDigits(f.day) : Number(f.day, 1);
            break;
        case 'M':
            out += run >= 2 ? TwoDigits(f.month) : Number(f.month, 1);
            break;
        case 'y':
            out += run >= 3 ? Number(f.year, 4) : (run == 2 ? TwoDigits(f.year % 100) : Number(f.year % 100, 1));
            break;
        case 'H':
            out += run >= 2 ? TwoDigits(f.hour) : Number(f.hour, 1);
            break;
        case 'h': {
            // The 12-hour clock has no hour 0: hours 0 and 12 both show as 12, and 13 shows as 1.
            const int h12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
            out += run >= 2 ? TwoDigits(h12) : Number(h12, 1);
            break;
        }
        case 'm':
            out += run >= 2 ? TwoDigits(f.minute) : Number(f.minute, 1);
            break;
        case 's':
            out += run >= 2 ? TwoDigits(f.second) : Number(f.second, 1);
            break;
        case 't': {
            std::u16string designator = dcs::Utf8ToUtf16(f.hour < 12 ? loc.am : loc.pm);
            // A single t shows just the first character of the designator, "A" for "AM". The empty
            // test keeps resize from adding a null character for locales without designators.
            if (run == 1 && !designator.empty()) designator.resize(1);
            out += designator;
            break;
        }
        // Quoted text is copied as it stands, so its letters are not taken for fields. With no
        // closing quote the copy runs to the end of the picture, i lands past it and the loop
        // ends.
        case '\'': {
            size_t j = i + 1;
            while (j < p.size() && p[j] != '\'')
                out.push_back(static_cast<char16_t>(p[j++]));
            i = j + 1;
            continue;
        }
        default:
            out += dcs::Utf8ToUtf16(p.substr(i, run));
            break;
        }
        i += run;
    }
    // A picture whose designator is empty leaves blanks at an end.
    while (!out.empty() && out.back() == u' ')
        out.pop_back();
    while (!out.empty() && out.front() == u' ')
        out.erase(out.begin());
    return out;
}
} // namespace

// An out-of-range DATE gives an empty string, not an error, so callers have to test for it.
std::u16string FormatDate(DATE date, LCID lcid, ULONG flags)
{
    DateFields f{};
    if (!DateToFields(date, f)) return std::u16string();
    const dcs::LocaleData& loc = dcs::GetLocaleData(lcid);
    long long day, second;
    // The parts are chosen from the rounded values, not the raw DATE: 45000.000001 is 0.09 seconds
    // past midnight, rounds to second 0 and shows the date only.
    SplitDate(date, day, second);
    bool withDate = true, withTime = true;
    // The flags come before the automatic choice, and VAR_DATEVALUEONLY wins if both are set. DATE
    // 0 meets the day test first, so it shows midnight as a time and the text is not empty.
    if (flags & VAR_DATEVALUEONLY)
        withTime = false;
    else if (flags & VAR_TIMEVALUEONLY)
        withDate = false;
    else if (day == 0)
        withDate = false;
    else if (second == 0)
        withTime = false;
    std::u16string out;
    if (withDate) out = Picture(loc.shortDate, f, loc);
    if (withTime) {
        if (!out.empty()) out.push_back(u' ');
        out += Picture(loc.timeFormat, f, loc);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------
namespace
{
// One piece of the input text. Which of the value fields counts depends on kind.
struct Token {
    enum Kind { Num, Word, Sep } kind;
    long value = 0;
    // Number of digits typed, leading zeros included. "05" has value 5 and two digits, and "0005"
    // has four, which tells a short year from a long one.
    int digits = 0;
    char16_t sep = 0;
    std::u16string word;
    // Set once the word pass or the time pass has claimed the token; the date pass works on what
    // is left.
    bool used = false;
};

// Every code unit from 0xC0 up counts as a letter, so accented names and designators in other
// scripts stay in one piece. The no-break space 0xA0 lies below that limit.
bool IsLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0xC0;
}

// The column gives the month number, so each row needs its twelve entries in calendar order. The
// rows hold English long and short names, German long and short names, and further German
// spellings, with short forms filling the rest.
const char16_t* const kMonths[][12] = {
    {u"january", u"february", u"march", u"april", u"may", u"june", u"july", u"august", u"september", u"october",
     u"november", u"december"},
    {u"jan", u"feb", u"mar", u"apr", u"may", u"jun", u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"},
    {u"januar", u"februar", u"m\u00E4rz", u"april", u"mai", u"juni", u"juli", u"august", u"september", u"oktober",
     u"november", u"dezember"},
    {u"jan", u"feb", u"m\u00E4r", u"apr", u"mai", u"jun", u"jul", u"aug", u"sep", u"okt", u"nov", u"dez"},
    {u"j\u00E4nner", u"feb", u"mrz", u"apr", u"mai", u"jun", u"jul", u"aug", u"sept", u"okt", u"nov", u"dez"},
};
// Names that ParseDate skips. They are not checked against the date, and their order carries no
// meaning.
const char16_t* const kDays[] = {u"sunday",     u"monday",  u"tuesday", u"wednesday", u"thursday", u"friday",
                                 u"saturday",   u"sun",     u"mon",     u"tue",       u"wed",      u"thu",
                                 u"fri",        u"sat",     u"sonntag", u"montag",    u"dienstag", u"mittwoch",
                                 u"donnerstag", u"freitag", u"samstag", u"sonnabend", u"so",       u"mo",
                                 u"di",         u"mi",      u"do",      u"fr",        u"sa"};

// Returns 1 to 12, or 0 when the word is no month, so callers can use the result as a condition.
int MonthOf(const std::u16string& w)
{
    for (const auto& table : kMonths)
        for (int m = 0; m < 12; ++m)
            if (EqualsNoCase(w, table[m])) return m + 1;
    return 0;
}

bool IsDayName(const std::u16string& w)
{
    for (const char16_t* d : kDays)
        if (EqualsNoCase(w, d)) return true;
    return false;
}

int CurrentYear()
{
    SYSTEMTIME st{};
    dcs::clock::NowLocal(st);
    return st.wYear;
}

// Years typed with one or two digits fall into 1930 to 2029: 29 gives 2029 and 30 gives 1930. The
// test is on the digits typed, so "0005" stays year 5 and later fails the lower limit of 100.
int ExpandYear(const Token& t)
{
    if (t.digits <= 2) return t.value < 30 ? 2000 + static_cast<int>(t.value) : 1900 + static_cast<int>(t.value);
    return static_cast<int>(t.value);
}

// A number that cannot be a day of the month, or was typed with three or more digits, is taken for
// a year: 45 and 2024 are, 05 is not.
bool IsYearLike(const Token& t)
{
    return t.digits >= 3 || t.value > 31;
}

// Replaces (case-insensitively) every occurrence of what by with.
void ReplaceAll(std::u16string& s, const std::u16string& what, const std::u16string& with)
{
    // Many locales have empty designators. An empty search text would match at every position, and
    // the string would grow without end.
    if (what.empty()) return;
    for (size_t i = 0; i + what.size() <= s.size();) {
        // A match that starts or ends with a letter must not touch another letter there, so "SA"
        // is not cut out of "Sat". Digits are no obstacle, and "10am" still matches.
        const bool startOk = i == 0 || !IsLetter(s[i - 1]) || !IsLetter(what.front());
        const bool endOk = i + what.size() == s.size() || !IsLetter(s[i + what.size()]) || !IsLetter(what.back());
        if (startOk && endOk && EqualsNoCase(std::u16string_view(s).substr(i, what.size()), what)) {
            s.replace(i, what.size(), with);
            // Continues behind the inserted text, so a replacement is not searched again.
            i += with.size();
        } else {
            ++i;
        }
    }
}

// Order of day, month and year in a short-date picture, as "DMY", "MDY" or "YMD".
std::string OrderOf(const char* picture)
{
    std::string order;
    for (const char* p = picture; *p; ++p) {
        const char c = *p == 'd' ? 'D' : *p == 'M' ? 'M' : *p == 'y' ? 'Y' : 0;
        // Only the first sight of each letter counts: "dd.MM.yyyy" gives DMY and "yyyy/M/d" gives
        // YMD.
        if (c && order.find(c) == std::string::npos) order.push_back(c);
    }
    return order.size() == 3 ? order : "MDY";
}
} // namespace

// Splits the text into tokens, then lets three passes claim them in turn: words, the time, and the
// date from the numbers left over. The order matters, since the time must take its numbers before
// the rest are counted as date parts. The result is written only on success.
HRESULT ParseDate(std::u16string_view input, LCID lcid, ULONG flags, DATE* out)
{
    if (!out) return E_INVALIDARG;
    const dcs::LocaleData& loc = dcs::GetLocaleData(lcid);
    if (input.size() > 256) return DISP_E_TYPEMISMATCH;
    std::u16string text(input);
    // Designators with blanks or dots ("a.m.", "p. m.") become plain words first.
    const std::u16string am = dcs::Utf8ToUtf16(loc.am), pm = dcs::Utf8ToUtf16(loc.pm);
    // Control characters stand in for the designators because the tokenizer would break "a.m."
    // into letters and separators. The blanks around them keep neighbouring text apart.
    ReplaceAll(text, am, u" \u0001 ");
    ReplaceAll(text, pm, u" \u0002 ");

    std::vector<Token> tokens;
    for (size_t i = 0; i < text.size();) {
        const char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            Token t{Token::Num};
            while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
                // The value stops growing once it has six digits, at most 999999, so a long digit
                // string cannot overflow. The digit count goes on and lets later tests reject the
                // number.
                if (t.value < 100000) t.value = t.value * 10 + (text[i] - u'0');
                ++t.digits;
                ++i;
            }
            tokens.push_back(t);
        } else if (c == 1 || c == 2) {
            Token t{Token::Word};
            t.word = c == 1 ? u"am" : u"pm";
            tokens.push_back(t);
            ++i;
        } else if (IsLetter(c)) {
            Token t{Token::Word};
            while (i < text.size() && IsLetter(text[i]))
                t.word.push_back(text[i++]);
            // An abbreviation may end with a dot ("Dez.").
            if (i < text.size() && text[i] == u'.' && MonthOf(t.word)) ++i;
            tokens.push_back(t);
        } else if (c == u' ' || c == u'\t' || c == 0xA0) {
            // Blanks end a token but leave none behind, so "1 : 30" reads like "1:30".
            ++i;
        } else if (c == u'/' || c == u'.' || c == u'-' || c == u':' || c == u',') {
            Token t{Token::Sep};
            t.sep = c;
            tokens.push_back(t);
            ++i;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
    }

    // Words: AM/PM, month names, day names (ignored), "T" between an ISO date and time.
    int ampm = 0, month = 0;
    for (Token& t : tokens) {
        if (t.kind != Token::Word) continue;
        if (EqualsNoCase(t.word, u"am") || EqualsNoCase(t.word, u"a")) {
            // A second designator, like a second month name below, makes the text ambiguous and
            // fails it.
            if (ampm) return DISP_E_TYPEMISMATCH;
            ampm = 1;
        } else if (EqualsNoCase(t.word, u"pm") || EqualsNoCase(t.word, u"p")) {
            if (ampm) return DISP_E_TYPEMISMATCH;
            ampm = 2;
        } else if (int m = MonthOf(t.word)) {
            if (month) return DISP_E_TYPEMISMATCH;
            month = m;
        } else if (IsDayName(t.word) || EqualsNoCase(t.word, u"t")) {
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        // Every accepted word is marked, which leaves numbers and separators for the passes below.
        t.used = true;
    }

    // The time: h:mm[:ss[.fraction]], or a lone hour before AM/PM.
    bool haveTime = false;
    int hour = 0, minute = 0, second = 0;
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        if (!tokens[i].used && tokens[i].kind == Token::Num && tokens[i + 1].kind == Token::Sep &&
            tokens[i + 1].sep == u':' && tokens[i + 2].kind == Token::Num) {
            // The scan goes on after a match, so a second time in the text is noticed here. The
            // used test above keeps the minutes of "1:20:30" from being read as the hour of a new
            // time.
            if (haveTime) return DISP_E_TYPEMISMATCH;
            haveTime = true;
            hour = static_cast<int>(tokens[i].value);
            minute = static_cast<int>(tokens[i + 2].value);
            if (tokens[i].digits > 2 || tokens[i + 2].digits > 2) return DISP_E_TYPEMISMATCH;
            tokens[i].used = tokens[i + 1].used = tokens[i + 2].used = true;
            size_t j = i + 3;
            if (j + 1 < tokens.size() && tokens[j].kind == Token::Sep && tokens[j].sep == u':' &&
                tokens[j + 1].kind == Token::Num) {
                if (tokens[j + 1].digits > 2) return DISP_E_TYPEMISMATCH;
                second = static_cast<int>(tokens[j + 1].value);
                tokens[j].used = tokens[j + 1].used = true;
                j += 2;
                // Fractions of a second are read and dropped.
                if (j + 1 < tokens.size() && tokens[j].kind == Token::Sep &&
                    (tokens[j].sep == u'.' || tokens[j].sep == u',') && tokens[j + 1].kind == Token::Num &&
                    (j + 2 >= tokens.size() || tokens[j + 2].kind != Token::Sep)) {
                    // The number is a fraction only if no separator follows it. In "12:30:15,
                    // 5.6.2024" a dot follows the 5, which therefore stays free for the date.
                    tokens[j].used = tokens[j + 1].used = true;
                }
            }
        }
    }
    if (!haveTime && ampm) {
        for (size_t i = 0; i + 1 < tokens.size(); ++i) {
            if (tokens[i].kind == Token::Num && tokens[i + 1].kind == Token::Word &&
                (tokens[i + 1].word == u"am" || tokens[i + 1].word == u"pm" || EqualsNoCase(tokens[i + 1].word, u"a") ||
                 EqualsNoCase(tokens[i + 1].word, u"p"))) {
                haveTime = true;
                hour = static_cast<int>(tokens[i].value);
                tokens[i].used = true;
                break;
            }
        }
        // A designator without a time or a number directly before it fails the text.
        if (!haveTime) return DISP_E_TYPEMISMATCH;
    }
    if (ampm) {
        // With a designator the hour is on the 12-hour clock: 12 am becomes 0, 12 pm stays 12 and
        // 3 pm becomes 15. "13:00 pm" fails.
        if (hour > 12) return DISP_E_TYPEMISMATCH;
        hour = hour % 12 + (ampm == 2 ? 12 : 0);
    }
    // Upper limits are enough, since a minus sign is a separator token and the numbers cannot be
    // negative.
    if (hour > 23 || minute > 59 || second > 59) return DISP_E_TYPEMISMATCH;

    // The date from the remaining numbers; separators must be date separators.
    std::vector<Token> nums;
    // Date separators are dropped without comparing them, so "1/2-2024" reads like "1/2/2024". A
    // colon that no time has claimed is an error.
    for (const Token& t : tokens) {
        if (t.used) continue;
        if (t.kind == Token::Num)
            nums.push_back(t);
        else if (t.kind == Token::Sep && t.sep == u':')
            return DISP_E_TYPEMISMATCH;
    }
    bool haveDate = false;
    int year = 0, mon = 0, day = 0;
    // The month is tested before MonthDays is called with it, as in FieldsToDate.
    auto valid = [](int y, int m, int d) {
        return y >= 100 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= MonthDays(y, m);
    };
    if (month) {
        mon = month;
        if (nums.size() == 2) {
            // With the month named, only day and year need telling apart: "2024 March 5" starts
            // with a year-like number, "5 March 2024" does not.
            if (IsYearLike(nums[0])) {
                year = ExpandYear(nums[0]);
                day = static_cast<int>(nums[1].value);
            } else {
                day = static_cast<int>(nums[0].value);
                year = ExpandYear(nums[1]);
            }
        } else if (nums.size() == 1) {
            if (IsYearLike(nums[0])) {
                year = ExpandYear(nums[0]);
                // "March 2024" means the first of the month, while "5 March" takes the current
                // year.
                day = 1;
            } else {
                day = static_cast<int>(nums[0].value);
                year = CurrentYear();
            }
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        if (!valid(year, mon, day)) return DISP_E_TYPEMISMATCH;
        haveDate = true;
    } else if (nums.size() == 3) {
        std::vector<std::string> orders;
        if (nums[0].digits >= 3) {
            // A first number of three or more digits can only be the year, so no other order is
            // tried.
            orders = {"YMD"};
        } else {
            // The locale's order goes first and the others are fallbacks. Under M/d/yyyy,
            // "25/12/2024" fails as month 25 and is then read as day first, while "5/6/2024" stays
            // 6 May...
            orders = {OrderOf(loc.shortDate), "MDY", "DMY", "YMD"};
        }
        for (const std::string& order : orders) {
            int v[3] = {0, 0, 0};
            bool ok = true;
            for (size_t k = 0; k < 3; ++k) {
                const Token& t = nums[k];
                if (order[k] == 'Y') {
                    v[0] = ExpandYear(t);
                } else {
                    // A day or month has at most two digits, so "1/2/2024" cannot be read as YMD
                    // with 2024 as the day.
                    if (t.digits > 2) ok = false;
                    (order[k] == 'M' ? v[1] : v[2]) = static_cast<int>(t.value);
                }
            }
            if (ok && valid(v[0], v[1], v[2])) {
                year = v[0];
                mon = v[1];
                day = v[2];
                haveDate = true;
                break;
            }
        }
        if (!haveDate) return DISP_E_TYPEMISMATCH;
    } else if (nums.size() == 2) {
        if (IsYearLike(nums[0]) || IsYearLike(nums[1])) {
            // One year-like number makes the pair a month and a year: "3/2024" and "2024/3" both
            // give 1 March 2024.
            const bool firstYear = IsYearLike(nums[0]);
            year = ExpandYear(firstYear ? nums[0] : nums[1]);
            mon = static_cast<int>(firstYear ? nums[1].value : nums[0].value);
            day = 1;
        } else {
            const std::string order = OrderOf(loc.shortDate);
            const bool dayFirst = order.find('D') < order.find('M');
            year = CurrentYear();
            day = static_cast<int>(dayFirst ? nums[0].value : nums[1].value);
            mon = static_cast<int>(dayFirst ? nums[1].value : nums[0].value);
            // Tries the other order when the locale's fails: "25/12" under M/d/yyyy has no month
            // 25 and becomes 25 December of the current year.
            if (!valid(year, mon, day)) std::swap(day, mon);
        }
        if (!valid(year, mon, day)) return DISP_E_TYPEMISMATCH;
        haveDate = true;
    } else if (!nums.empty()) {
        return DISP_E_TYPEMISMATCH;
    }
    // Reached with neither part by blank text, or by a day name alone.
    if (!haveDate && !haveTime) return DISP_E_TYPEMISMATCH;

    long long dayNumber = 0;
    // The flags drop a part only after it has been read, so an invalid date still fails a
    // time-only request. A missing or dropped date leaves day 0, and a missing or dropped time
    // leaves midnight.
    if (haveDate && !(flags & VAR_TIMEVALUEONLY))
        dayNumber = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) - kOleEpoch;
    long long secs = 0;
    if (haveTime && !(flags & VAR_DATEVALUEONLY)) secs = hour * 3600LL + minute * 60LL + second;
    *out = Compose(dayNumber, secs);
    return S_OK;
}

} // namespace dcs::oleaut

// ---------------------------------------------------------------------------------------------
// SYSTEMTIME, FILETIME
// ---------------------------------------------------------------------------------------------
INT SystemTimeToVariantTime(const SYSTEMTIME* st, DOUBLE* pvtime)
{
    if (!st || !pvtime) return FALSE;
    DATE d = 0;
    if (!dcs::oleaut::FieldsToDate(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond, d))
        return FALSE;
    *pvtime = d;
    return TRUE;
}

// The DATE is rounded to the nearest second, which is why the milliseconds are set to 0. On FALSE,
// st is not touched.
INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* st)
{
    if (!st) return FALSE;
    dcs::oleaut::DateFields f{};
    if (!dcs::oleaut::DateToFields(vtime, f)) return FALSE;
    st->wYear = static_cast<WORD>(f.year);
    st->wMonth = static_cast<WORD>(f.month);
    st->wDay = static_cast<WORD>(f.day);
    st->wDayOfWeek = static_cast<WORD>(f.dayOfWeek);
    st->wHour = static_cast<WORD>(f.hour);
    st->wMinute = static_cast<WORD>(f.minute);
    st->wSecond = static_cast<WORD>(f.second);
    st->wMilliseconds = 0;
    return TRUE;
}

namespace dcs
{
bool FileTimeToSystemTimeFields(const FILETIME& ft, SYSTEMTIME& st)
{
    // The high half is widened before the shift; a 32-bit value cannot be shifted by 32.
    return FileTimeTicksToSystemTime((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, st);
}

bool SystemTimeFieldsToFileTime(const SYSTEMTIME& st, FILETIME& ft)
{
    ULONGLONG ticks = 0;
    if (!SystemTimeToFileTimeTicks(st, ticks)) return false;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

// Goes through SYSTEMTIME, so parts of a second are dropped, not rounded, and the date must fit
// the years FieldsToDate accepts.
bool FileTimeToDate(const FILETIME& ft, DATE& date)
{
    SYSTEMTIME st{};
    if (!FileTimeToSystemTimeFields(ft, st)) return false;
    return SystemTimeToVariantTime(&st, &date) != FALSE;
}

bool DateToFileTime(DATE date, FILETIME& ft)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return false;
    return SystemTimeFieldsToFileTime(st, ft);
}

// Negative DATEs do not run evenly, since their fraction counts forward from the day: -1.25 is
// later than -1.0. The linear form can be subtracted and compared: -1.25 becomes -0.75, six hours
// after day -1.
double DateToLinearDays(DATE date)
{
    if (date >= 0) return date;
    const double day = std::ceil(date);
    return day + (day - date);
}

// Inverse of DateToLinearDays: -0.75 has floor -1 and fraction 0.25, which gives -1.25.
DATE LinearDaysToDate(double days)
{
    if (days >= 0) return days;
    const double day = std::floor(days);
    const double frac = days - day;
    return day - frac;
}
} // namespace dcs
