// The database engine under the DAO calls: SQLite connections, the Jet SQL the system uses,
// types, statements and transactions.
//
// Divisions, in order:
//   helpers                    text lengths, file tests, folders
//   SQL functions              Jet's LIKE and the Jet functions the translator maps to
//   declared types
//   types and conversion
//   statements                 prepared statements, binding values, stepping
//   opening                    opening and creating databases
//   errors
//   statements                 preparing and running Jet SQL on a connection
//   transactions
#include "platform/dao/Engine.h"

#include "platform/dao/DaoException.h"
#include "platform/oleaut/Clock.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/base/Text.h"
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

namespace dcs::dao
{

namespace
{

// Turns DAO calls on a database into SQLite work and turns SQLite's answers back into DAO values
// and errors. Jet SQL enters at Execute, is rewritten and compiled by PrepareJet, gets its values
// from BindSlots and is then stepped. Values cross the border in StmtUse: Bind writes them, Column
// reads them back by declared type. A connection passes through Configure before use, and its
// failed SQLite calls end in Fail, which throws. Explicit transactions (level_) and read snapshots
// (reading_) exclude each other, so Exec and changing statements end a snapshot first.
std::atomic<int> g_busyTimeoutMs{10000};

using dcs::base::Upper;

using dcs::base::EqualNoCase;

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx), so "né" is three bytes
// but counts as 2. Field sizes and the Left and Right functions count in this unit, not in bytes.
size_t CodePoints(std::string_view s)
{
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Any stat error counts as "does not exist", including a folder that may not be searched. isDir is
// written only when the result is true, so callers initialise it themselves.
bool FileExists(const std::string& path, bool& isDir)
{
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0) return false;
    isDir = S_ISDIR(st.st_mode);
    return true;
}

// Works on the text alone, without touching the disk: "/data/a.db" gives "/data", "/a.db" gives
// "/", and a bare "a.db" gives "." so that the later folder test looks at the current directory.
std::string DirOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// --- SQL functions: Jet's LIKE and the few Jet functions the translator maps to -------------

std::string ArgText(sqlite3_value* v)
{
    // The text must be fetched before its byte count: sqlite3_value_text may convert the value,
    // and the count then refers to the converted form. Passing the length keeps embedded zero
    // bytes.
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)))
             : std::string();
}

void FnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    // like(pattern, value[, escape]): Jet's wildcards; the escape character is not used by Jet.
    (void)argc;
    // Null on either side gives Null, not false, as SQL expects; a WHERE clause then drops the row
    // even under NOT.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // SQLite evaluates "X LIKE Y" as like(Y, X), so argv[0] is the pattern and argv[1] the value,
    // the reverse of JetLike's parameters.
    sqlite3_result_int(ctx, JetLike(ArgText(argv[1]), ArgText(argv[0])) ? 1 : 0);
}

// Byte offset of code point n (clamped to the text).
size_t Utf8Offset(const std::string& s, long long n)
{
    size_t i = 0;
    while (i < s.size() && n > 0) {
        // Step over the lead byte first, then over the continuation bytes that belong to it, so
        // the result never falls inside a character. In "aéb" with n = 2 the index goes 0, 1, 3.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
        --n;
    }
    return i;
}

// Shared body of Left and Right, cutting at character borders. Right of "héllo" with 2: five
// characters in total, so the cut is after 5 - 2 = 3 characters, which is byte 4, and "lo"
// remains.
void FnLeftRight(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool left)
{
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string s = ArgText(argv[0]);
    long long n = sqlite3_value_int64(argv[1]);
    // A negative count yields an empty text. A count beyond the length yields the whole text,
    // because Utf8Offset stops at the end for Left and the start is held at 0 for Right.
    if (n < 0) n = 0;
    const long long total = static_cast<long long>(CodePoints(s));
    std::string r = left ? s.substr(0, Utf8Offset(s, n)) : s.substr(Utf8Offset(s, total > n ? total - n : 0));
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once; r is gone when this function returns.
    sqlite3_result_text(ctx, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

void FnLeft(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    FnLeftRight(ctx, argc, argv, true);
}
void FnRight(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    FnLeftRight(ctx, argc, argv, false);
}

// Returns the first argument unchanged, with its own storage type, unless it is Null. Then the
// second argument is used, and in the one-argument form an empty text, even where the expression
// is numeric.
void FnNz(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) != SQLITE_NULL)
        sqlite3_result_value(ctx, argv[0]);
    else if (argc > 1)
        sqlite3_result_value(ctx, argv[1]);
    else
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
}

// The local wall clock as an OLE date, in whole seconds: the milliseconds of the system time are
// not passed on.
double LocalNow()
{
    SYSTEMTIME st{};
    dcs::clock::NowLocal(st);
    double d = 0;
    DateFromParts(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, d);
    return d;
}

void FnNow(sqlite3_context* ctx, int, sqlite3_value**)
{
    sqlite3_result_double(ctx, LocalNow());
}
void FnDate(sqlite3_context* ctx, int, sqlite3_value**)
{
    // The whole part of an OLE date is the day and the fraction the time, so floor leaves midnight
    // of today: 45000.75 becomes 45000.
    sqlite3_result_double(ctx, std::floor(LocalNow()));
}

void RegisterFunctions(sqlite3* db)
{
    // Deterministic functions give the same result for the same arguments, which lets SQLite
    // evaluate a call with constant arguments once and reuse it.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    // Registering under the name "like" replaces SQLite's own function behind the LIKE operator on
    // this connection, so plain LIKE follows Jet's wildcards. The three-argument entry covers LIKE
    // with an ESCAPE clause.
    sqlite3_create_function(db, "like", 2, flags, nullptr, FnLike, nullptr, nullptr);
    sqlite3_create_function(db, "like", 3, flags, nullptr, FnLike, nullptr, nullptr);
    sqlite3_create_function(db, "jet_left", 2, flags, nullptr, FnLeft, nullptr, nullptr);
    sqlite3_create_function(db, "jet_right", 2, flags, nullptr, FnRight, nullptr, nullptr);
    sqlite3_create_function(db, "jet_nz", 1, flags, nullptr, FnNz, nullptr, nullptr);
    sqlite3_create_function(db, "jet_nz", 2, flags, nullptr, FnNz, nullptr, nullptr);
    // The clock functions must stay without the deterministic flag, since their result changes
    // between calls with the same (empty) argument list.
    sqlite3_create_function(db, "jet_now", 0, SQLITE_UTF8, nullptr, FnNow, nullptr, nullptr);
    sqlite3_create_function(db, "jet_date", 0, SQLITE_UTF8, nullptr, FnDate, nullptr, nullptr);
}

// --- declared types ---------------------------------------------------------------------------

std::string DeclOf(const FieldDef& f, bool rowidKey)
{
    switch (f.type) {
    case dbBoolean:
        return "BIT";
    case dbByte:
        return "BYTE";
    case dbInteger:
        return "SHORT";
    case dbLong:
        // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY,
        // hence the different name for the row id key. COUNTER keeps the auto-increment property
        // readable for a column that is not that key.
        return rowidKey ? "INTEGER" : f.AutoIncrement() ? "COUNTER" : "LONG";
    case dbCurrency:
        return "CURRENCY";
    case dbSingle:
        return "SINGLE";
    case dbDouble:
    case dbFloat:
    case dbNumeric:
    case dbDecimal:
        return "DOUBLE";
    case dbBigInt:
        return "BIGINT";
    case dbDate:
    case dbTime:
    case dbTimeStamp:
        return "DATETIME";
    case dbMemo:
        return "LONGTEXT";
    case dbBinary:
    case dbVarBinary:
        return "VARBINARY(" + std::to_string(f.size > 0 ? f.size : 255) + ")";
    case dbLongBinary:
        return "LONGBINARY";
    case dbGUID:
        return "GUID";
    default: // dbText, dbChar
        return "VARCHAR(" + std::to_string(f.size > 0 ? f.size : 255) + ")";
    }
}

// Derives type, size and attributes from a declared type text. Exact names are tried first, then
// parts of names, and a text matching nothing becomes dbDouble. "VarChar(50)" is upper-cased,
// split into "VARCHAR" and 50, and becomes dbText of size 50. Attributes are added to those
// already in f, not reset.
void FieldFromDecl(const std::string& declared, FieldDef& f)
{
    std::string decl = Upper(declared);
    long size = 0;
    const size_t paren = decl.find('(');
    if (paren != std::string::npos) {
        // atol stops at the first character that is no digit, so from "DECIMAL(10,2)" only 10 is
        // taken; the size is used for text and binary types alone.
        size = std::atol(decl.c_str() + paren + 1);
        decl = decl.substr(0, paren);
    }
    // Blanks before the parenthesis would defeat the exact comparisons below, as in "VARCHAR
    // (50)".
    while (!decl.empty() && decl.back() == ' ')
        decl.pop_back();
    auto is = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (decl == n) return true;
        return false;
    };
    f.size = 0;
    if (is({"BIT", "BOOLEAN", "BOOL", "YESNO", "LOGICAL"}))
        f.type = dbBoolean;
    else if (is({"BYTE", "TINYINT"}))
        f.type = dbByte;
    else if (is({"SHORT", "SMALLINT", "INTEGER2"}))
        f.type = dbInteger;
    else if (is({"LONG", "INT", "INTEGER", "INTEGER4", "MEDIUMINT"}))
        f.type = dbLong;
    else if (is({"COUNTER", "AUTOINCREMENT", "AUTONUMBER"})) {
        f.type = dbLong;
        f.attributes |= dbAutoIncrField;
    } else if (is({"BIGINT"}))
        f.type = dbBigInt;
    else if (is({"CURRENCY", "MONEY"}))
        f.type = dbCurrency;
    else if (is({"SINGLE", "FLOAT4", "REAL4"}))
        f.type = dbSingle;
    else if (is({"DOUBLE", "FLOAT", "REAL", "NUMERIC", "DECIMAL", "NUMBER", "FLOAT8", "DOUBLE PRECISION"}))
        f.type = dbDouble;
    else if (is({"DATETIME", "DATE", "TIME", "TIMESTAMP"}))
        f.type = dbDate;
    else if (is({"VARCHAR", "TEXT", "CHAR", "NVARCHAR", "NCHAR", "CHARACTER", "STRING", ""})) {
        // The empty name in this list covers columns declared without any type. Text without a
        // length gets 255 characters.
        f.type = dbText;
        f.size = size > 0 ? size : 255;
    } else if (is({"LONGTEXT", "MEMO", "CLOB", "NTEXT", "MEDIUMTEXT"}))
        f.type = dbMemo;
    else if (is({"VARBINARY", "BINARY"})) {
        f.type = dbBinary;
        f.size = size > 0 ? size : 255;
    } else if (is({"LONGBINARY", "BLOB", "IMAGE", "OLEOBJECT", "GENERAL"}))
        f.type = dbLongBinary;
    else if (is({"GUID", "UNIQUEIDENTIFIER"}))
        f.type = dbGUID;
    else if (decl.find("INT") != std::string::npos)
        f.type = dbLong;
    else if (decl.find("CHAR") != std::string::npos || decl.find("CLOB") != std::string::npos ||
             decl.find("TEXT") != std::string::npos) {
        f.type = dbText;
        f.size = size > 0 ? size : 255;
    } else if (decl.find("BLOB") != std::string::npos)
        f.type = dbLongBinary;
    else
        f.type = dbDouble;
    // Types without a length of their own in the declaration take their storage size, such as 4
    // for dbLong. Memo and long binary stay at 0.
    if (f.size == 0) f.size = FixedSizeOfType(f.type);
    const bool variable = f.type == dbText || f.type == dbMemo || f.type == dbBinary || f.type == dbLongBinary;
    f.attributes |= (variable ? dbVariableField : dbFixedField) | dbUpdatableField;
}

// A DAO DefaultValue text as an SQL literal (empty when it is no plain literal).
std::string DefaultLiteral(std::string_view text)
{
    // DAO defaults may be written as expressions with a leading equals sign, so "= 5" and "5" give
    // the same literal.
    while (!text.empty() && (text.front() == ' ' || text.front() == '='))
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        const char q = text.front();
        std::string value;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            // A doubled quote inside the text stands for one quote: the first is kept and the
            // second skipped. The bound i + 2 < size keeps the closing quote from being taken as
            // the second of a pair.
            value += text[i];
            if (text[i] == q && i + 2 < text.size() && text[i + 1] == q) ++i;
        }
        // Rebuilds the text as an SQL literal in single quotes, doubling each apostrophe: "it's"
        // in double quotes becomes 'it''s'. A zero byte cannot stand in SQL text, so such a
        // default gives no literal at all.
        std::string lit = "'";
        for (char c : value) {
            if (c == '\'') lit += '\'';
            if (c == '\0') return {};
            lit += c;
        }
        return lit + "'";
    }
    double d;
    // Writing the number anew with FormatNumber puts only the parsed value into the SQL, not the
    // text as it was typed.
    if (ParseNumber(text, d)) return FormatNumber(d);
    // True is stored as -1 and False as 0, the same numbers Value::Bool uses.
    if (EqualNoCase(text, "True") || EqualNoCase(text, "Yes")) return "-1";
    if (EqualNoCase(text, "False") || EqualNoCase(text, "No")) return "0";
    return {};
}

// SQLite's stored default (an SQL expression text) in DAO's form.
std::string DefaultFromSql(const std::string& sql)
{
    if (sql.size() >= 2 && sql.front() == '\'' && sql.back() == '\'') {
        std::string v;
        for (size_t i = 1; i + 1 < sql.size(); ++i) {
            v += sql[i];
            if (sql[i] == '\'' && sql[i + 1] == '\'') ++i;
        }
        std::string r = "\"";
        for (char c : v) {
            if (c == '"') r += '"';
            r += c;
        }
        return r + "\"";
    }
    return sql;
}

// Builds one column definition for CREATE TABLE or ALTER TABLE. A row id key returns early: SQLite
// assigns its values, so it takes no collation, NOT NULL or default.
std::string ColumnSql(const FieldDef& f, bool rowidKey, bool allowNotNull)
{
    std::string s = QuoteName(f.name) + " " + DeclOf(f, rowidKey);
    if (rowidKey) return s + " PRIMARY KEY AUTOINCREMENT";
    // Makes SQLite's comparisons, sorting and unique indexes on this column ignore the case of
    // A-Z, in step with CompareTextNoCase.
    if (f.type == dbText || f.type == dbMemo || f.type == dbChar || f.type == dbGUID) s += " COLLATE NOCASE";
    const std::string def = DefaultLiteral(f.defaultValue);
    // SQLite refuses to add a NOT NULL column to an existing table without a default other than
    // Null, so a caller can leave the constraint out through allowNotNull.
    if (f.required && allowNotNull) s += " NOT NULL";
    if (!def.empty()) s += " DEFAULT " + def;
    return s;
}

} // namespace

std::string ColumnSqlFor(const FieldDef& f, bool rowidKey, bool allowNotNull)
{
    return ColumnSql(f, rowidKey, allowNotNull);
}
void FieldFromDeclared(const std::string& declared, FieldDef& f)
{
    FieldFromDecl(declared, f);
}
std::string DefaultFromSqlText(const std::string& sql)
{
    return DefaultFromSql(sql);
}

// --- types and conversion --------------------------------------------------------------------

Kind KindOfType(short t)
{
    switch (t) {
    case dbBoolean:
        return Kind::Boolean;
    case dbByte:
        return Kind::Byte;
    case dbInteger:
        return Kind::Integer;
    case dbLong:
        return Kind::Long;
    case dbCurrency:
        return Kind::Currency;
    case dbSingle:
        return Kind::Single;
    case dbDouble:
    case dbFloat:
    case dbNumeric:
    case dbDecimal:
    case dbBigInt:
        return Kind::Double;
    case dbDate:
    case dbTime:
    case dbTimeStamp:
        return Kind::Date;
    case dbBinary:
    case dbLongBinary:
    case dbVarBinary:
        return Kind::Binary;
    default:
        return Kind::Text;
    }
}

// Storage size in bytes of types with a fixed length; 0 means that the length varies or is given
// by the field itself.
long FixedSizeOfType(short t)
{
    switch (t) {
    case dbBoolean:
    case dbByte:
        return 1;
    case dbInteger:
        return 2;
    case dbLong:
    case dbSingle:
        return 4;
    case dbCurrency:
    case dbDouble:
    case dbDate:
    case dbBigInt:
        return 8;
    case dbGUID:
        return 16;
    default:
        return 0;
    }
}

// Brings a value into the kind and range of a field before it is stored, or throws a DAO error.
// Null passes for every type; whether the field may hold it is left to the NOT NULL constraint,
// which Fail reports.
Value ConvertForField(const Value& v, const FieldDef& f)
{
    if (v.IsNull()) return v;
    const Kind k = KindOfType(f.type);
    // These lambdas only throw. Their return type lets each case write "return overflow()" and so
    // end its path like a normal result.
    auto conversionError = [&]() -> Value { ThrowDao(kErrConversion, "Data type conversion error.", "DAO.Field"); };
    auto overflow = [&]() -> Value { ThrowDao(kErrOverflow, "Numeric field overflow.", "DAO.Field"); };
    // Reads a number from a numeric value or a text, and also accepts the words for true and
    // false, so "Yes" gives -1 in a Long field as well. Binary values are refused.
    auto number = [&](double& out) -> bool {
        if (v.IsNumeric()) {
            out = v.AsDouble();
            return true;
        }
        if (v.kind == Kind::Text) {
            if (ParseNumber(v.s, out)) return true;
            if (EqualNoCase(v.s, "True") || EqualNoCase(v.s, "Yes") || EqualNoCase(v.s, "On")) {
                out = -1;
                return true;
            }
            if (EqualNoCase(v.s, "False") || EqualNoCase(v.s, "No") || EqualNoCase(v.s, "Off")) {
                out = 0;
                return true;
            }
        }
        return false;
    };
    switch (k) {
    case Kind::Boolean: {
        double d;
        if (!number(d)) return conversionError();
        return Value::Bool(d != 0);
    }
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long: {
        double d;
        if (v.IsIntegral()) {
            d = static_cast<double>(v.i);
        } else if (!number(d)) {
            return conversionError();
        }
        // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5
        // becomes 4. Rounding comes before the range test, so 255.4 still fits a Byte while 255.5
        // becomes 256 and overflows.
        d = std::nearbyint(d);
        const double lo = k == Kind::Byte ? 0 : k == Kind::Integer ? -32768.0 : -2147483648.0;
        const double hi = k == Kind::Byte ? 255 : k == Kind::Integer ? 32767.0 : 2147483647.0;
        // Written as a negated "inside the range" so that NaN, for which every comparison is
        // false, is refused too and never reaches the integer cast.
        if (!(d >= lo && d <= hi)) return overflow();
        return Value::Int(k, static_cast<std::int64_t>(d));
    }
    case Kind::Currency: {
        if (v.kind == Kind::Currency) return v;
        double d;
        if (!number(d)) return conversionError();
        // Currency keeps four decimals as a whole number: 12.34567 is scaled to 123456.7 and
        // rounded to 123457, meaning 12.3457.
        const double scaled = std::nearbyint(d * 10000.0);
        // The limit lies just below 2^63, so the cast to a 64-bit integer cannot overflow.
        if (!(std::fabs(scaled) < 9.2233720368547e18)) return overflow();
        return Value::Int(Kind::Currency, static_cast<std::int64_t>(scaled));
    }
    case Kind::Single: {
        double d;
        if (!number(d)) return conversionError();
        // Must come before the cast: converting a double beyond the range of float is undefined in
        // C++.
        if (std::fabs(d) > FLT_MAX) return overflow();
        // The detour through float drops the digits a Single cannot hold, so the value in memory
        // equals what a Single would give back.
        return Value::Real(Kind::Single, static_cast<double>(static_cast<float>(d)));
    }
    case Kind::Double: {
        double d;
        if (!number(d)) return conversionError();
        return Value::Double(d);
    }
    case Kind::Date: {
        double d;
        if (v.IsNumeric()) return Value::Date(v.AsDouble());
        // The date forms are tried first, then a plain number taken as an OLE date: the text
        // "36526" gives 2000-01-01.
        if (v.kind == Kind::Text && (ParseDate(v.s, d) || ParseNumber(v.s, d))) return Value::Date(d);
        return conversionError();
    }
    case Kind::Binary:
        if (v.kind == Kind::Binary) return v;
        return Value::Binary(ValueToText(v));
    default: {
        Value t = v.kind == Kind::Text ? v : Value::Text(ValueToText(v));
        // The length limit counts characters, not bytes, so umlauts do not shorten a field. It
        // applies to dbText and dbChar with a size above 0; memo and GUID fields are not limited
        // here.
        if ((f.type == dbText || f.type == dbChar) && f.size > 0 && CodePoints(t.s) > static_cast<size_t>(f.size))
            ThrowDao(kErrFieldTooSmall,
                     "The field is too small to accept the amount of data you attempted to add. "
                     "Try inserting or pasting less data.",
                     "DAO.Field");
        return t;
    }
    }
}

// Returns the position in fields, which is also the index of the column in a row of values, as
// RelationFailure uses it. Names compare without case; -1 means not found.
int TableSchema::FindField(std::string_view field) const
{
    for (size_t i = 0; i < fields.size(); ++i)
        if (EqualNoCase(fields[i].name, field)) return static_cast<int>(i);
    return -1;
}

const IndexDef* TableSchema::FindIndex(std::string_view index) const
{
    for (auto& i : indexes)
        if (EqualNoCase(i.name, index)) return &i;
    return nullptr;
}

const IndexDef* TableSchema::Primary() const
{
    for (auto& i : indexes)
        if (i.primary) return &i;
    return nullptr;
}

// --- statements -------------------------------------------------------------------------------

Stmt::~Stmt()
{
    sqlite3_finalize(s_);
}

StmtUse::StmtUse(Connection& c, StmtPtr s) : c_(c), s_(std::move(s))
{
    // A change never joins a read snapshot: it runs as it would without one.
    if (c_.Reading() && !sqlite3_stmt_readonly(s_->get())) c_.EndRead();
}

// Statements are shared through the cache, so each use must hand them back clean: the reset ends
// the running query and lets go of its locks, and clearing the bindings keeps old values out of
// the next use.
StmtUse::~StmtUse()
{
    sqlite3_reset(s_->get());
    sqlite3_clear_bindings(s_->get());
}

// Parameter numbers start at 1, while the column numbers of the reading methods start at 0. Bind
// before the first Step: SQLite refuses to bind to a statement that is running.
void StmtUse::Bind(int index, const Value& v)
{
    sqlite3_stmt* s = s_->get();
    int rc;
    switch (v.kind) {
    case Kind::Null:
        rc = sqlite3_bind_null(s, index);
        break;
    case Kind::Boolean:
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long:
        rc = sqlite3_bind_int64(s, index, v.i);
        break;
    case Kind::Currency:
        // The database holds currency as a plain number so that SQL can calculate with it: 123457
        // is written as 12.3457. Column scales it back and rounds away the binary error.
        rc = sqlite3_bind_double(s, index, static_cast<double>(v.i) / 10000.0);
        break;
    case Kind::Single:
    case Kind::Double:
    case Kind::Date:
        rc = sqlite3_bind_double(s, index, v.d);
        break;
    case Kind::Text:
        // SQLite copies the bytes, so the value may be a temporary. An empty string still has a
        // data pointer and is stored as an empty text, not as Null.
        rc = sqlite3_bind_text64(s, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    case Kind::Binary:
        rc = sqlite3_bind_blob64(s, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
        break;
    default:
        rc = SQLITE_MISUSE;
    }
    if (rc != SQLITE_OK) c_.Fail(rc, Action::Other);
}

// True means a row is ready to read, false that the statement has finished. Any other result, such
// as a lock that outlasts the busy timeout, throws.
bool StmtUse::Step()
{
    const int rc = sqlite3_step(s_->get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.Fail(rc, Action::Other);
}

int StmtUse::Columns() const
{
    return sqlite3_column_count(s_->get());
}

bool StmtUse::IsNull(int col) const
{
    return sqlite3_column_type(s_->get(), col) == SQLITE_NULL;
}

std::int64_t StmtUse::Int64(int col) const
{
    return sqlite3_column_int64(s_->get(), col);
}

std::string StmtUse::Text(int col) const
{
    // As in ArgText, the text is fetched before the length, because fetching may convert the
    // column. Null reads as an empty text; use IsNull to tell them apart.
    const unsigned char* t = sqlite3_column_text(s_->get(), col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_->get(), col)))
             : std::string();
}

// Reads a column as the given DAO type. SQLite lets a column hold values of another type, so
// stored content that cannot be read as that type comes back as Text rather than being lost.
// Callers therefore have to look at the kind of the result and not assume it from daoType.
Value StmtUse::Column(int col, short daoType) const
{
    sqlite3_stmt* s = s_->get();
    // The storage type is taken before any other read, since the conversions made by the reading
    // calls can make a later answer meaningless.
    const int st = sqlite3_column_type(s, col);
    if (st == SQLITE_NULL) return Value::Null();
    // Type 0 means that no DAO type is given, as for a computed column, so the stored form
    // decides. Whole numbers beyond 32 bits become Double because Long holds 32 bits.
    if (daoType == 0) {
        switch (st) {
        case SQLITE_INTEGER: {
            const std::int64_t v = sqlite3_column_int64(s, col);
            if (v >= INT32_MIN && v <= INT32_MAX) return Value::Long(v);
            return Value::Double(static_cast<double>(v));
        }
        case SQLITE_FLOAT:
            return Value::Double(sqlite3_column_double(s, col));
        case SQLITE_BLOB:
            return Column(col, dbLongBinary);
        default:
            return Value::Text(Text(col));
        }
    }
    const Kind k = KindOfType(daoType);
    switch (k) {
    case Kind::Boolean:
        // Text content counts as a number where it parses as one, otherwise only the words True
        // and Yes are true; other texts read as False.
        if (st == SQLITE_TEXT) {
            const std::string t = Text(col);
            double d;
            if (ParseNumber(t, d)) return Value::Bool(d != 0);
            return Value::Bool(EqualNoCase(t, "True") || EqualNoCase(t, "Yes"));
        }
        return Value::Bool(sqlite3_column_double(s, col) != 0);
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long:
        if (st == SQLITE_INTEGER) return Value::Int(k, sqlite3_column_int64(s, col));
        if (st == SQLITE_FLOAT)
            return Value::Int(k, static_cast<std::int64_t>(std::nearbyint(sqlite3_column_double(s, col))));
        {
            double d;
            if (ParseNumber(Text(col), d)) return Value::Int(k, static_cast<std::int64_t>(std::nearbyint(d)));
            return Value::Text(Text(col));
        }
    case Kind::Currency:
        if (st == SQLITE_INTEGER || st == SQLITE_FLOAT)
            return Value::Int(k, static_cast<std::int64_t>(std::nearbyint(sqlite3_column_double(s, col) * 10000.0)));
        return Value::Text(Text(col));
    case Kind::Single:
    case Kind::Double:
        if (st == SQLITE_INTEGER || st == SQLITE_FLOAT) {
            double d = sqlite3_column_double(s, col);
            // Rounded to float as in ConvertForField, so that a value compares equal before and
            // after storage.
            if (k == Kind::Single) d = static_cast<double>(static_cast<float>(d));
            return Value::Real(k, d);
        }
        {
            double d;
            if (ParseNumber(Text(col), d)) return Value::Real(k, d);
            return Value::Text(Text(col));
        }
    case Kind::Date:
        if (st == SQLITE_INTEGER || st == SQLITE_FLOAT) return Value::Date(sqlite3_column_double(s, col));
        {
            double d;
            // Dates are stored as numbers; a text in a date column, written by another program for
            // instance, is accepted in the forms ParseDate knows.
            if (ParseDate(Text(col), d)) return Value::Date(d);
            return Value::Text(Text(col));
        }
    case Kind::Binary: {
        const void* b = sqlite3_column_blob(s, col);
        const int n = sqlite3_column_bytes(s, col);
        return Value::Binary(b ? std::string(static_cast<const char*>(b), static_cast<size_t>(n)) : std::string());
    }
    default:
        // A blob in a text column is returned as Binary with its bytes untouched instead of being
        // taken for UTF-8.
        if (st == SQLITE_BLOB) {
            const void* b = sqlite3_column_blob(s, col);
            const int n = sqlite3_column_bytes(s, col);
            return Value::Binary(b ? std::string(static_cast<const char*>(b), static_cast<size_t>(n)) : std::string());
        }
        // FormatNumber writes 12 where SQLite's own conversion of a floating-point value would
        // write 12.0.
        if (st == SQLITE_FLOAT) return Value::Text(FormatNumber(sqlite3_column_double(s, col)));
        return Value::Text(Text(col));
    }
}

// --- opening ----------------------------------------------------------------------------------

void SetBusyTimeout(int milliseconds)
{
    // Read when a connection is configured, so a new value affects connections opened afterwards
    // and leaves open ones as they are.
    g_busyTimeoutMs = milliseconds;
}

bool IsJetHeader(const unsigned char* head, size_t n)
{
    // The signature is 15 bytes long and starts at offset 4, so at least 19 bytes are needed. This
    // test runs first and keeps memcmp inside the buffer.
    return n >= 19 &&
           (std::memcmp(head + 4, "Standard Jet DB", 15) == 0 || std::memcmp(head + 4, "Standard ACE DB", 15) == 0);
}

std::unique_ptr<Connection> Connection::OpenMemory()
{
    std::unique_ptr<Connection> c(new Connection);
    // The name must be set before Configure, which leaves out the write-ahead log settings for
    // ":memory:".
    c->name_ = ":memory:";
    const int rc = sqlite3_open_v2(":memory:", &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) c->Fail(rc, Action::Open);
    c->Configure(false);
    return c;
}

// Opens an existing file and never creates one. The first bytes decide the way: a Jet file is
// imported into a memory database, a SQLite file is opened in place, and anything else is refused.
// Missing folder, missing file and unreadable file give different DAO errors.
std::unique_ptr<Connection> Connection::Open(const std::string& path, bool exclusive, bool readOnly)
{
    bool isDir = false;
    if (path.empty() || !FileExists(path, isDir)) {
        bool dirIsDir = false;
        if (path.empty() || !FileExists(DirOf(path), dirIsDir) || !dirIsDir)
            ThrowDao(kErrInvalidPath,
                     "'" + path +
                         "' is not a valid path. Make sure that the path name is spelled "
                         "correctly and that you are connected to the server on which the "
                         "file resides.",
                     "DAO.Workspace");
        ThrowDao(kErrFileNotFound, "Could not find file '" + path + "'.", "DAO.Workspace");
    }
    if (isDir)
        ThrowDao(kErrCantOpen, "The Microsoft Jet database engine cannot open the file '" + path + "'.",
                 "DAO.Workspace");
    unsigned char head[32] = {};
    size_t got = 0;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            ThrowDao(
                kErrCantOpen,
                "The Microsoft Jet database engine cannot open the file '" + path +
                    "'. It is already opened exclusively by another user, or you need permission to view its data.",
                "DAO.Workspace");
        in.read(reinterpret_cast<char*>(head), sizeof head);
        got = static_cast<size_t>(in.gcount());
    }
    if (IsJetHeader(head, got)) {
        if (!readOnly)
            ThrowDao(kErrReadOnly,
                     "Cannot open '" + path +
                         "' for writing: it is an Access (Jet) database, which is read only here. Open it read-only, "
                         "or convert it with CompactDatabase to the writable form.",
                     "DAO.Workspace");
        // The contents are copied into memory, so later changes to the file are not seen. Name and
        // read-only state are set only after the import, because OpenMemory needs the memory name
        // and the import has to write.
        std::unique_ptr<Connection> c = OpenMemory();
        ImportJetFile(path, *c);
        c->name_ = path;
        c->jet_ = true;
        c->readOnly_ = true;
        c->Exec("PRAGMA query_only=1");
        return c;
    }
    // SQLite's header is 15 characters plus a zero byte, 16 in all. An empty file is let through
    // because SQLite treats it as an empty database.
    if (got != 0 && (got < 16 || std::memcmp(head, "SQLite format 3", 16) != 0))
        ThrowDao(kErrUnrecognizedFormat, "Unrecognized database format '" + path + "'.", "DAO.Workspace");
    // The object exists before the open call so that its destructor closes the handle when Fail or
    // Configure throws; SQLite usually gives a handle even when opening fails.
    std::unique_ptr<Connection> c(new Connection);
    c->name_ = path;
    c->readOnly_ = readOnly;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
    if (rc != SQLITE_OK) c->Fail(rc, Action::Open);
    c->Configure(exclusive);
    return c;
}

std::unique_ptr<Connection> Connection::Create(const std::string& path)
{
    bool isDir = false;
    if (FileExists(path, isDir)) ThrowDao(kErrDatabaseExists, "Database already exists.", "DAO.Workspace");
    bool dirIsDir = false;
    if (path.empty() || !FileExists(DirOf(path), dirIsDir) || !dirIsDir)
        ThrowDao(kErrInvalidPath, "'" + path + "' is not a valid path.", "DAO.Workspace");
    std::unique_ptr<Connection> c(new Connection);
    c->name_ = path;
    const int rc = sqlite3_open_v2(path.c_str(), &c->db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) c->Fail(rc, Action::Open);
    c->Configure(false);
    return c;
}

// Settings that SQLite keeps per connection, applied in an order that matters. name_ and readOnly_
// must be set beforehand, as they decide about the journal mode and the write block.
void Connection::Configure(bool exclusive)
{
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, g_busyTimeoutMs.load());
    // Double-quoted texts are names only: an unknown name must not silently become a text.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Foreign keys may be off by default in SQLite and are switched per connection; without this
    // line enforced relations would not be checked.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
    RegisterFunctions(db_);
    // In this mode SQLite keeps its file locks when a transaction ends. That is why the short
    // exclusive transaction further down still holds the file after its COMMIT.
    if (exclusive) Exec("PRAGMA locking_mode=EXCLUSIVE", Action::Open);
    // Reading the schema proves that the file is a database.
    Exec("SELECT count(*) FROM sqlite_master", Action::Open);
    if (!readOnly_ && name_ != ":memory:") {
        // With the write-ahead log readers go on while one connection writes. Together with
        // synchronous=NORMAL, a power failure can cost the latest commits but leaves the database
        // consistent.
        Exec("PRAGMA journal_mode=WAL", Action::Open);
        Exec("PRAGMA synchronous=NORMAL", Action::Open);
    }
    if (exclusive) {
        // Take the lock now, so that a database in use by others is refused at once.
        Exec("BEGIN EXCLUSIVE", Action::Open);
        Exec("COMMIT", Action::Open);
    }
    if (readOnly_) Exec("PRAGMA query_only=1", Action::Open);
}

Connection::~Connection()
{
    // Dropping the cache finalizes the statements nobody else holds. For those still held
    // elsewhere sqlite3_close_v2 delays the real closing until the last one is finalized.
    cache_.clear();
    if (db_) {
        // Uses sqlite3_exec directly because Exec can throw, which a destructor must not do. One
        // ROLLBACK ends the outer transaction together with all its savepoints.
        if (level_ > 0 || reading_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
}

// --- errors -----------------------------------------------------------------------------------

void Connection::Fail(int rc, Action action, const std::string& table)
{
    // Code and message are copied first, since the next call on the connection, such as the
    // queries in RelationFailure, replaces them.
    const int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
    const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // The low byte of an extended code is the general one: a foreign key failure is 787, and 787 &
    // 0xFF = 19, SQLITE_CONSTRAINT.
    const int primary = ext & 0xFF;
    const std::string src = action == Action::Open ? "DAO.Workspace" : "DAO.Database";
    switch (primary) {
    case SQLITE_CONSTRAINT:
        if (ext == SQLITE_CONSTRAINT_FOREIGNKEY) RelationFailure(table, action, nullptr);
        if (ext == SQLITE_CONSTRAINT_NOTNULL) {
            // Takes the name after the colon and blank: "NOT NULL constraint failed:
            // Orders.Customer" gives "Orders.Customer". Without a colon the name stays empty.
            std::string field = msg.substr(msg.find(':') == std::string::npos ? msg.size() : msg.find(':') + 2);
            ThrowDao(kErrNullInRequired,
                     "The field '" + field +
                         "' cannot contain a Null value because the Required property for this field is set to True. "
                         "Enter a value in this field.",
                     "DAO.Field");
        }
        ThrowDao(kErrDuplicateKey,
                 "The changes you requested to the table were not successful because they would create duplicate "
                 "values in the index, primary key, or relationship. Change the data in the field or fields that "
                 "contain duplicate data, remove the index, or redefine the index to permit duplicate entries and "
                 "try again.",
                 "DAO.Recordset");
    case SQLITE_READONLY:
        ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", src);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        if (action == Action::Open) ThrowDao(kErrFileInUse, "Could not use '" + name_ + "'; file already in use.", src);
        ThrowDao(kErrLocked, "Could not update; currently locked.", src);
    case SQLITE_FULL:
        ThrowDao(kErrDiskFull, "Not enough space on disk.", src);
    case SQLITE_IOERR:
        ThrowDao(kErrDiskIo, "Disk or network error.", src);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        ThrowDao(kErrUnrecognizedFormat, "Unrecognized database format '" + name_ + "'.", src);
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        ThrowDao(kErrCantOpen,
                 "The Microsoft Jet database engine cannot open the file '" + name_ +
                     "'. It is already opened exclusively by another user, or you need permission to view its data.",
                 src);
    case SQLITE_TOOBIG:
        ThrowDao(kErrFieldTooSmall, "The field is too small to accept the amount of data you attempted to add.", src);
    case SQLITE_NOMEM:
        ThrowDao(3035, "System resource exceeded.", src);
    default:
        ThrowDao(kErrReserved, "Reserved error (" + std::to_string(ext) + "); " + msg, src);
    }
}

// SQLite reports that a foreign key failed but not which one, so the table to name is worked out
// from the stored relations. newRow holds the new values in the order of the table's fields;
// without it an update cannot be examined and the message is a best choice.
void Connection::RelationFailure(const std::string& table, Action action, const std::vector<Value>* newRow)
{
    std::vector<RelationDef> rels;
    // An error while reading the relations must not hide the one being reported. The list then
    // stays empty and the message names no table.
    try {
        rels = Relations();
    } catch (CDaoException* e) {
        e->Delete();
    }
    // Finds a table that refers to this one through an enforced relation. Relations with the given
    // cascade bit are passed over, because they change or delete the related records instead of
    // blocking.
    auto childOf = [&](long cascadeBit) -> std::string {
        for (auto& r : rels)
            if (r.Enforced() && EqualNoCase(r.table, table) && !(r.attributes & cascadeBit)) return r.foreignTable;
        return {};
    };
    auto parentOf = [&]() -> std::string {
        for (auto& r : rels)
            if (r.Enforced() && EqualNoCase(r.foreignTable, table)) return r.table;
        return {};
    };
    auto related = [&](const std::string& child) {
        ThrowDao(kErrRelatedRecords,
                 "The record cannot be deleted or changed because table '" + child + "' includes related records.",
                 "DAO.Recordset");
    };
    auto required = [&](const std::string& parent) {
        ThrowDao(kErrRelatedRecordRequired,
                 "You cannot add or change a record because a related record is required in table '" + parent + "'.",
                 "DAO.Recordset");
    };
    if (action == Action::Delete) related(childOf(dbRelationDeleteCascade));
    if (action == Action::Insert) required(parentOf());
    // An update can fail on either side: the new values may point to a missing parent, or this
    // record may still have children. Each parent is looked up; the first one missing is reported,
    // and if all are found the children must be the cause.
    if (action == Action::Update && newRow && HasTable(table)) {
        const TableSchema& s = Table(table);
        for (auto& r : rels) {
            if (!r.Enforced() || !EqualNoCase(r.foreignTable, table)) continue;
            std::string sql = "SELECT 1 FROM " + QuoteName(r.table) + " WHERE ";
            std::vector<Value> values;
            bool anyNull = false;
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const int col = s.FindField(r.fields[k].second);
                if (col < 0) continue;
                const Value& v = (*newRow)[static_cast<size_t>(col)];
                if (v.IsNull()) anyNull = true;
                if (!values.empty()) sql += " AND ";
                // Numbers follow the collected values, not k, since fields may be skipped. Two key
                // fields A and B give "A = ?1 AND B = ?2", each name quoted.
                sql += QuoteName(r.fields[k].first) + " = ?" + std::to_string(values.size() + 1);
                values.push_back(v);
            }
            // SQL does not check a foreign key with a Null in any of its fields, so such a
            // relation cannot have caused the failure.
            if (anyNull || values.empty()) continue;
            StmtUse use(*this, Prepare(sql + " LIMIT 1"));
            for (size_t k = 0; k < values.size(); ++k)
                use.Bind(static_cast<int>(k + 1), values[k]);
            if (!use.Step()) required(r.table);
        }
        related(childOf(dbRelationUpdateCascade));
    }
    const std::string child = childOf(dbRelationUpdateCascade);
    if (!child.empty()) related(child);
    ThrowDao(kErrRelatedRecordRequired,
             "You cannot add or change a record because a related record is required in table '" + parentOf() + "'.",
             "DAO.Recordset");
}

// --- statements -------------------------------------------------------------------------------

StmtPtr Connection::Prepare(const std::string& sql, Action action)
{
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        Fail(rc, action);
    }
    // SQLite reports success without a statement for a text that is empty or holds only comments.
    if (!s) ThrowDao(kErrInvalidSql, "Invalid SQL statement.", "DAO.Database");
    if (cache_.size() >= 256) cache_.clear(); // statements in use are kept alive by their users
    auto p = std::make_shared<Stmt>(s);
    cache_.emplace(sql, p);
    return p;
}

void Connection::Exec(const std::string& sql, Action action)
{
    // A snapshot is an open transaction in SQLite. It has to end first, since a BEGIN within it
    // would fail and a change would become part of it.
    EndRead();
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) Fail(rc, action);
}

// Returns a number that changes when the content of the file changes, whether through this
// connection or another. SQLite updates it only on access to the file, so refresh runs a small
// query first; without it the answer can be out of date.
std::uint32_t Connection::FileVersion(bool refresh)
{
    if (refresh) {
        StmtUse use(*this, Prepare("PRAGMA schema_version"));
        use.Step();
    }
    unsigned int v = 0;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v);
    return v;
}

// Compiles Jet SQL and finds its parameters by trial, as Jet treats an unknown name as a
// parameter. For "WHERE Code = Wanted" the first attempt fails with "no such column: Wanted"; the
// name goes into extra, and the second translation turns it into a slot. The result is not cached.
Connection::Prepared Connection::PrepareJet(const std::string& jet, bool allowParams)
{
    std::vector<std::string> extra;
    for (int attempt = 0; attempt < 100; ++attempt) {
        TranslatedSql tr = TranslateJetSql(jet, extra);
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &s, &tail);
        if (rc == SQLITE_OK && s) return {std::move(tr), std::make_shared<Stmt>(s)};
        sqlite3_finalize(s);
        const std::string msg = sqlite3_errmsg(db_);
        // The cause is read from the wording of SQLite's messages, since all these errors share
        // one code. The prefixes must match the SQLite library in use exactly.
        auto after = [&](const char* prefix) -> std::optional<std::string> {
            const size_t n = std::strlen(prefix);
            if (msg.compare(0, n, prefix) == 0) return msg.substr(n);
            return std::nullopt;
        };
        if (auto col = after("no such column: ")) {
            // A name with a dot, such as T.Wanted, is meant as a field of a table and never
            // becomes a parameter.
            if (allowParams && col->find('.') == std::string::npos) {
                // A name reported again although it is already in extra would never be resolved,
                // so it ends the search instead of repeating it.
                bool known = false;
                for (auto& e : extra)
                    if (EqualNoCase(e, *col)) known = true;
                if (!known) {
                    extra.push_back(*col);
                    continue;
                }
            }
            ThrowDao(kErrTooFewParameters, "Too few parameters. Expected 1.", "DAO.Database");
        }
        if (auto t = after("no such table: "))
            ThrowDao(kErrTableNotFound,
                     "The Microsoft Jet database engine cannot find the input table or query '" + *t +
                         "'. Make sure it exists and that its name is spelled correctly.",
                     "DAO.Database");
        if (auto f = after("no such function: "))
            ThrowDao(kErrUndefinedFunction, "Undefined function '" + *f + "' in expression.", "DAO.Database");
        if (auto a = after("ambiguous column name: "))
            ThrowDao(3079,
                     "The specified field '" + *a +
                         "' could refer to more than one table listed in the FROM clause of "
                         "your SQL statement.",
                     "DAO.Database");
        if (rc == SQLITE_ERROR)
            ThrowDao(kErrSyntax, "Syntax error in query expression '" + jet.substr(0, 200) + "' (" + msg + ").",
                     "DAO.Database");
        Fail(rc, Action::Other);
    }
    ThrowDao(kErrTooFewParameters, "Too few parameters. Expected 1.", "DAO.Database");
}

// Slot k of the translation belongs to SQL parameter k + 1. Literals of the Jet text are bound
// like parameters; named ones are looked up without regard to case, and a missing one throws
// before the statement is run.
void Connection::BindSlots(StmtUse& use, const TranslatedSql& tr, const std::map<std::string, Value>* params)
{
    for (size_t k = 0; k < tr.slots.size(); ++k) {
        const auto& slot = tr.slots[k];
        if (!slot.isParam) {
            use.Bind(static_cast<int>(k + 1), slot.literal);
            continue;
        }
        const Value* v = nullptr;
        if (params)
            for (auto& [name, value] : *params)
                if (EqualNoCase(name, slot.param)) v = &value;
        if (!v) {
            size_t missing = 0;
            for (auto& s : tr.slots)
                if (s.isParam) ++missing;
            ThrowDao(kErrTooFewParameters, "Too few parameters. Expected " + std::to_string(missing) + ".",
                     "DAO.Database");
        }
        use.Bind(static_cast<int>(k + 1), *v);
    }
}

// Runs a Jet statement that changes data and returns the number of rows it affected. Without a
// parameter map an unknown name is an error at once, because PrepareJet is then told not to accept
// parameters.
long Connection::Execute(const std::string& jet, const std::map<std::string, Value>* params)
{
    Prepared p = PrepareJet(jet, params != nullptr);
    if (p.tr.kind == TranslatedSql::Kind::Select) ThrowDao(3065, "Cannot execute a select query.", "DAO.Database");
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Database");
    const Action action = p.tr.kind == TranslatedSql::Kind::Insert   ? Action::Insert
                          : p.tr.kind == TranslatedSql::Kind::Update ? Action::Update
                                                                     : Action::Delete;
    StmtUse use(*this, p.stmt);
    BindSlots(use, p.tr, params);
    // Stepped directly rather than through StmtUse::Step, so that Fail learns the action and the
    // target table and can name the related table in a relation error.
    const int rc = sqlite3_step(p.stmt->get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail(rc, action, p.tr.target);
    // SQLite counts only the rows changed by the statement itself, not those changed by cascading
    // relations.
    affected_ = static_cast<long>(sqlite3_changes(db_));
    NoteWrite();
    return affected_;
}

// --- transactions -----------------------------------------------------------------------------

void Connection::Begin()
{
    if (level_ == 0)
        Exec("BEGIN IMMEDIATE");
    else
        Exec("SAVEPOINT dao_" + std::to_string(level_));
    ++level_;
}

void Connection::Commit()
{
    if (level_ == 0)
        ThrowDao(kErrNotInTransaction,
                 "You tried to commit or rollback a transaction without first beginning a transaction.",
                 "DAO.Workspace");
    if (level_ == 1)
        Exec("COMMIT");
    else
        Exec("RELEASE dao_" + std::to_string(level_ - 1));
    // Reached only when SQLite succeeded. If COMMIT fails, the level stays, and the caller can try
    // again or roll back.
    --level_;
    NoteWrite();
}

void Connection::Rollback()
{
    if (level_ == 0)
        ThrowDao(kErrNotInTransaction,
                 "You tried to commit or rollback a transaction without first beginning a transaction.",
                 "DAO.Workspace");
    if (level_ == 1) {
        Exec("ROLLBACK");
    } else {
        const std::string sp = "dao_" + std::to_string(level_ - 1);
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
        // needed to bring SQLite's nesting back in step with level_.
        Exec("ROLLBACK TO " + sp);
        Exec("RELEASE " + sp);
    }
    --level_;
    // Definitions read during the transaction may describe changes that have just been undone.
    InvalidateSchema();
    NoteWrite();
}

// Starts a snapshot so that several queries see the same state of the data. Inside a transaction,
// or with a snapshot already open, it does nothing. DEFERRED takes no lock until the first read.
void Connection::BeginRead()
{
    if (level_ > 0 || reading_) return;
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) Fail(rc, Action::Other);
    reading_ = true;
}

void Connection::EndRead()
{
    if (!reading_) return;
    // The flag is cleared whatever happens next, and the SQL goes straight to sqlite3_exec: Exec
    // itself calls EndRead.
    reading_ = false;
    // A read transaction has nothing to keep: when its end fails, it is rolled back.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::CheckNoTransaction()
{
    if (level_ > 0) ThrowDao(kErrTransactionSchema, "Operation not supported in transactions.", "DAO.Database");
}

// Writes a compacted copy of the whole database to a new file. As an imported Jet file lives in a
// memory database, this also turns it into a SQLite file that can be written.
void Connection::CopyTo(const std::string& path)
{
    bool isDir = false;
    if (FileExists(path, isDir)) ThrowDao(kErrDatabaseExists, "Database already exists.", "DAO.Workspace");
    bool dirIsDir = false;
    if (!FileExists(DirOf(path), dirIsDir) || !dirIsDir)
        ThrowDao(kErrInvalidPath, "'" + path + "' is not a valid path.", "DAO.Workspace");
    // VACUUM cannot run inside a transaction, so an open one is refused with a DAO error
    // beforehand.
    CheckNoTransaction();
    const bool wasQueryOnly = readOnly_;
    // The write block is lifted for the copy and put back on both ways out, so a read-only
    // connection stays read-only even when the copy fails.
    if (wasQueryOnly) Exec("PRAGMA query_only=0");
    try {
        StmtUse use(*this, Prepare("VACUUM INTO ?1"));
        // Binding the path spares any quoting, so apostrophes in file names need no care.
        use.Bind(1, Value::Text(path));
        use.Step();
    } catch (...) {
        if (wasQueryOnly) Exec("PRAGMA query_only=1");
        throw;
    }
    if (wasQueryOnly) Exec("PRAGMA query_only=1");
}

} // namespace dcs::dao
