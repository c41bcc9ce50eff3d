// The value of one field inside the DAO stand-in, independent of VARIANT: the translator,
// the criteria parser, the SQLite storage and the Jet reader all speak it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dcs::dao
{

enum class Kind : std::uint8_t {
    Null,
    Boolean,  // i: -1 (True) or 0
    Byte,     // i: 0..255
    Integer,  // i: 16-bit
    Long,     // i: 32-bit
    Currency, // i: value * 10000
    Single,   // d
    Double,   // d
    Date,     // d: OLE date (days since 1899-12-30, fraction = time of day)
    Text,     // s: UTF-8
    Binary,   // s: bytes
};

struct Value {
    Kind kind = Kind::Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;

    static Value Null() { return {}; }
    static Value Bool(bool b) { return Int(Kind::Boolean, b ? -1 : 0); }
    static Value Int(Kind k, std::int64_t v)
    {
        Value r;
        r.kind = k;
        r.i = v;
        return r;
    }
    static Value Long(std::int64_t v) { return Int(Kind::Long, v); }
    static Value Real(Kind k, double v)
    {
        Value r;
        r.kind = k;
        r.d = v;
        return r;
    }
    static Value Double(double v) { return Real(Kind::Double, v); }
    static Value Date(double v) { return Real(Kind::Date, v); }
    static Value Text(std::string v)
    {
        Value r;
        r.kind = Kind::Text;
        r.s = std::move(v);
        return r;
    }
    static Value Binary(std::string v)
    {
        Value r;
        r.kind = Kind::Binary;
        r.s = std::move(v);
        return r;
    }

    bool IsNull() const { return kind == Kind::Null; }
    bool IsIntegral() const
    {
        return kind == Kind::Boolean || kind == Kind::Byte || kind == Kind::Integer || kind == Kind::Long;
    }
    bool IsNumeric() const
    {
        return IsIntegral() || kind == Kind::Currency || kind == Kind::Single || kind == Kind::Double ||
               kind == Kind::Date;
    }
    // The numeric value (currency unscaled); 0 for texts and Null.
    double AsDouble() const;
};

bool operator==(const Value& a, const Value& b);

// --- dates -------------------------------------------------------------------------------------
// OLE date from calendar parts; false when a part is out of range (years 100..9999).
bool DateFromParts(int year, int month, int day, int hour, int minute, double second, double& out);
// Calendar parts of an OLE date, rounded to the millisecond; false outside years 100..9999.
bool DateToParts(double date, int& year, int& month, int& day, int& hour, int& minute, int& second);
// Parses the date forms of Jet literals and of text converted to dates:
// "m/d/yyyy", "yyyy-mm-dd", "d.m.yyyy", each with an optional time "h:nn[:ss] [AM|PM]", or a
// time alone. Two-digit years follow the OLE rule (00-29 -> 20xx, 30-99 -> 19xx).
bool ParseDate(std::string_view text, double& out);
// "yyyy-mm-dd hh:nn:ss" (the time left out when it is midnight, the date when it is 1899-12-30).
std::string FormatDate(double date);

// --- numbers -----------------------------------------------------------------------------------
// A whole text as a decimal number (leading/trailing blanks allowed).
bool ParseNumber(std::string_view text, double& out);
// Shortest text that reads back as the same double ("12", "0.5", "1E+20").
std::string FormatNumber(double v);

// --- texts -------------------------------------------------------------------------------------
// Jet compares texts without regard to case; like SQLite's NOCASE the folding covers A-Z.
int CompareTextNoCase(std::string_view a, std::string_view b);
// Jet's LIKE: * any run, ? one character, # one digit, [abc] [a-z] [!abc] a set, case ignored.
bool JetLike(std::string_view value, std::string_view pattern);
// The text form of a value as Jet converts it (numbers plain, dates FormatDate, booleans -1/0).
std::string ValueToText(const Value& v);

// Compares two non-null values the way Jet criteria compare them: numbers (dates, booleans)
// numerically, texts without regard to case, a number against a text by the number's text.
int CompareValues(const Value& a, const Value& b);

} // namespace dcs::dao
