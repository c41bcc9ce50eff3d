/*
 * Turns one Jet SQL statement into SQLite text plus the values and facts needed to run it. LexJet
 * cuts the input into tokens, and TranslateJetSql gives them to a Translator, which reads an
 * optional PARAMETERS clause, picks the statement kind from its first word and appends SQL to a
 * shared result. String literals, date literals and parameters become numbered placeholders backed
 * by the result's slots. A DELETE needs its tables collected first, because they decide the form
 * it takes. Malformed input ends in a thrown DAO error, so no partial result comes back.
 */
#include "platform/dao/JetSql.h"

#include "platform/dao/DaoException.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cctype>
#include <cstring>

namespace dcs::dao
{

namespace
{

// Bytes from 0x80 up count as letters, so names with non-ASCII characters stay whole. The argument
// is unsigned because std::isalpha is undefined for negative values.
bool IsWordStart(unsigned char c)
{
    return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool IsWordChar(unsigned char c)
{
    return std::isalnum(c) || c == '_' || c >= 0x80;
}

using dcs::base::Upper;

// The limit counts bytes, so a longer text comes back as 203 bytes: its first 200 and the three
// dots.
std::string Shorten(std::string_view text)
{
    if (text.size() <= 200) return std::string(text);
    return std::string(text.substr(0, 200)) + "...";
}

// Does not return, so code after a failed check can rely on the checked condition.
[[noreturn]] void SyntaxError(std::string_view text)
{
    ThrowDao(kErrSyntax, "Syntax error in query expression '" + Shorten(text) + "'.", "DAO.Database");
}

// A bare word in this list is written in upper case without quotes, and cannot serve as a table
// name, alias or parameter. TOP, MOD, TRUE, FALSE and DISTINCTROW are absent because EmitRange
// treats them one by one.
const char* const kKeywords[] = {"SELECT", "DISTINCT", "ALL",    "FROM",   "WHERE", "AND",     "OR",
                                 "NOT",    "IN",       "IS",     "NULL",   "LIKE",  "BETWEEN", "AS",
                                 "ON",     "INNER",    "LEFT",   "RIGHT",  "OUTER", "JOIN",    "ORDER",
                                 "BY",     "GROUP",    "HAVING", "ASC",    "DESC",  "INSERT",  "INTO",
                                 "VALUES", "UPDATE",   "SET",    "DELETE", "UNION", "EXISTS"};

bool IsKeyword(const std::string& upper)
{
    for (const char* k : kKeywords)
        if (upper == k) return true;
    return false;
}

// Jet function names and what SQLite calls them.
const char* MapFunction(const std::string& upper)
{
    // The jet_ names are not SQLite built-ins, so the connection that runs the SQL has to provide
    // them. LEFT and RIGHT are join keywords too; EmitRange tells the two uses apart by the
    // parenthesis that follows.
    static const std::pair<const char*, const char*> map[] = {
        {"COUNT", "count"}, {"SUM", "sum"},     {"MIN", "min"},       {"MAX", "max"},       {"AVG", "avg"},
        {"UCASE", "upper"}, {"LCASE", "lower"}, {"LEN", "length"},    {"TRIM", "trim"},     {"LTRIM", "ltrim"},
        {"RTRIM", "rtrim"}, {"MID", "substr"},  {"LEFT", "jet_left"}, {"ABS", "abs"},       {"RIGHT", "jet_right"},
        {"NZ", "jet_nz"},   {"IIF", "iif"},     {"NOW", "jet_now"},   {"DATE", "jet_date"}, {"INSTR", "instr"},
    };
    for (auto& m : map)
        if (upper == m.first) return m.second;
    // Null means no mapping; the caller then writes the function name as it was typed.
    return nullptr;
}

// Expects an upper-case word. An unknown type name is not an error but falls back to text, while
// VALUE yields 0.
short ParamTypeFromWord(const std::string& upper)
{
    if (upper == "TEXT" || upper == "CHAR" || upper == "VARCHAR" || upper == "STRING") return dbText;
    if (upper == "LONG" || upper == "INT" || upper == "INTEGER" || upper == "COUNTER") return dbLong;
    if (upper == "SHORT" || upper == "SMALLINT") return dbInteger;
    if (upper == "BYTE") return dbByte;
    if (upper == "BIT" || upper == "YESNO" || upper == "BOOLEAN" || upper == "LOGICAL") return dbBoolean;
    if (upper == "DOUBLE" || upper == "FLOAT" || upper == "NUMBER" || upper == "REAL" || upper == "IEEEDOUBLE")
        return dbDouble;
    if (upper == "SINGLE" || upper == "IEEESINGLE") return dbSingle;
    if (upper == "CURRENCY" || upper == "MONEY") return dbCurrency;
    if (upper == "DATETIME" || upper == "DATE" || upper == "TIME") return dbDate;
    if (upper == "MEMO" || upper == "LONGTEXT") return dbMemo;
    if (upper == "VALUE") return 0;
    return dbText;
}

bool IsName(const JetToken& t)
{
    return t.type == JetToken::Word || t.type == JetToken::Bracket;
}
bool IsOp(const JetToken& t, const char* op)
{
    return t.type == JetToken::Op && t.text == op;
}
// Jet accepts both T.col and T!col; treating them alike here lets both come out with a dot.
bool IsDot(const JetToken& t)
{
    return IsOp(t, ".") || IsOp(t, "!");
}
// Bracketed tokens do not match, so [FROM] stays a name while FROM is a keyword. The word passed
// in must already be upper case.
bool IsWord(const JetToken& t, const char* upperWord)
{
    return t.type == JetToken::Word && Upper(t.text) == upperWord;
}

using dcs::base::EqualNoCase;

// Numbered placeholders let one value appear at several places in the SQL. SQLite counts them from
// 1, so n is a slot's index plus one.
std::string Placeholder(size_t n)
{
    std::string r(1, '?');
    r += std::to_string(n);
    return r;
}

// Holds the state of a single translation. Lookahead indexes tk_ without bounds checks and relies
// on the end tokens that LexJet appends.
class Translator
{
  public:
    Translator(std::string_view text, std::vector<JetToken> tokens, const std::vector<std::string>& extra)
        : text_(text), tk_(std::move(tokens))
    {
        // The extra names are registered before any PARAMETERS clause is read, so they come first
        // in the parameter list and keep the text type even if the clause declares them again.
        for (auto& e : extra)
            AddParam(e, dbText);
    }

    TranslatedSql Run()
    {
        size_t p = 0;
        if (IsWord(tk_[p], "PARAMETERS")) p = ParseParameters(p + 1);
        // The statement ends at the first ';'; nothing but the end may follow it.
        size_t end = p;
        // Quoted text is a single token by now, so a ';' inside a string does not end the
        // statement.
        while (tk_[end].type != JetToken::End && !IsOp(tk_[end], ";"))
            ++end;
        if (IsOp(tk_[end], ";") && tk_[end + 1].type != JetToken::End)
            ThrowDao(3142, "Characters found after end of SQL statement.", "DAO.Database");
        // Empty input arrives here as an end token and is rejected, as is a statement that starts
        // with a bracketed name.
        if (tk_[p].type != JetToken::Word) InvalidStatement();
        const std::string first = Upper(tk_[p].text);
        if (first == "SELECT") {
            out_.kind = TranslatedSql::Kind::Select;
            AnalyzeFrom(p, end);
            EmitRange(p, end, true);
        } else if (first == "INSERT") {
            out_.kind = TranslatedSql::Kind::Insert;
            // The lexer has already removed any brackets, so the target is the plain name. If the
            // tokens do not fit this pattern, it is left unset and translation goes on.
            if (IsWord(tk_[p + 1], "INTO") && IsName(tk_[p + 2])) out_.target = tk_[p + 2].text;
            EmitRange(p, end, false);
        } else if (first == "UPDATE") {
            out_.kind = TranslatedSql::Kind::Update;
            if (IsName(tk_[p + 1])) out_.target = tk_[p + 1].text;
            EmitRange(p, end, false);
        } else if (first == "DELETE") {
            out_.kind = TranslatedSql::Kind::Delete;
            TranslateDelete(p, end);
        } else {
            InvalidStatement();
        }
        // Jet puts the row count at the front, SQLite at the end. SELECT TOP 5 a FROM t ORDER BY a
        // becomes SELECT "a" FROM "t" ORDER BY "a" LIMIT 5. TOP 0 still gives a LIMIT, since -1 is
        // the mark for no TOP.
        if (top_ >= 0) {
            out_.sql += " LIMIT ";
            out_.sql += std::to_string(top_);
        }
        // Moves the result out of the member, so Run can be called just once per object.
        return std::move(out_);
    }

  private:
    [[noreturn]] void InvalidStatement()
    {
        ThrowDao(kErrInvalidSql,
                 "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'.",
                 "DAO.Database");
    }

    // Keeps paramNames, paramTypes and paramSlot_ in step, with one index for all three. A name
    // that differs only in case counts as a duplicate, and the first entry keeps its type.
    void AddParam(const std::string& name, short type)
    {
        for (auto& n : out_.paramNames)
            if (EqualNoCase(n, name)) return;
        out_.paramNames.push_back(name);
        out_.paramTypes.push_back(type);
        paramSlot_.push_back(-1);
    }

    int ParamIndex(std::string_view name) const
    {
        for (size_t k = 0; k < out_.paramNames.size(); ++k)
            if (EqualNoCase(out_.paramNames[k], name)) return static_cast<int>(k);
        return -1;
    }

    // Starts at the first parameter name and returns the index after the ';' that must close the
    // clause. In PARAMETERS [p1] Text (50), n Long; it records p1 as text and n as long.
    size_t ParseParameters(size_t p)
    {
        for (;;) {
            if (!IsName(tk_[p])) SyntaxError(text_);
            std::string name = tk_[p++].text;
            if (tk_[p].type != JetToken::Word) SyntaxError(text_);
            short type = ParamTypeFromWord(Upper(tk_[p++].text));
            if (IsOp(tk_[p], "(")) {
                // A size such as (50) has to be one number in parentheses; it is checked and then
                // dropped.
                if (tk_[p + 1].type != JetToken::Number || !IsOp(tk_[p + 2], ")")) SyntaxError(text_);
                p += 3;
            }
            AddParam(name, type);
            if (IsOp(tk_[p], ",")) {
                ++p;
                continue;
            }
            if (IsOp(tk_[p], ";")) return p + 1;
            SyntaxError(text_);
        }
    }

    // Finds the tables of the FROM clause that starts at the top level of [p, end).
    void AnalyzeFrom(size_t p, size_t end)
    {
        // Counting parentheses keeps the FROM of a subquery in the select list from being taken
        // for the statement's own.
        int depth = 0;
        size_t from = end;
        for (size_t i = p; i < end; ++i) {
            if (IsOp(tk_[i], "(")) ++depth;
            if (IsOp(tk_[i], ")")) --depth;
            if (depth == 0 && IsWord(tk_[i], "FROM")) {
                from = i;
                break;
            }
        }
        // A SELECT without FROM is valid and leaves the table list empty.
        if (from == end) return;
        CollectTables(from + 1, end);
    }

    // Collects table references from a FROM clause; returns the index where the clause ends.
    size_t CollectTables(size_t i, size_t end)
    {
        // The caller passes the index right after FROM, so looking back one token is valid from
        // the first step. In A AS x INNER JOIN B ON x.id = B.id this finds A with alias x, then B;
        // the names after ON follow neither FROM, JOIN, a comma nor a parenthesis.
        int depth = 0;
        for (; i < end; ++i) {
            const JetToken& t = tk_[i];
            if (IsOp(t, "(")) {
                ++depth;
                if (IsWord(tk_[i + 1], "SELECT")) out_.fromSubquery = true;
                continue;
            }
            if (IsOp(t, ")")) {
                --depth;
                continue;
            }
            // These words end the clause at the outer level alone; a WHERE inside a subquery must
            // not cut it short.
            if (depth == 0 && t.type == JetToken::Word) {
                const std::string up = Upper(t.text);
                if (up == "WHERE" || up == "GROUP" || up == "HAVING" || up == "ORDER" || up == "UNION") break;
            }
            // The keyword test skips bracketed tokens, so a table called [Order] is still found.
            if (!IsName(t) || (t.type == JetToken::Word && IsKeyword(Upper(t.text)))) continue;
            const JetToken& prev = tk_[i - 1];
            const bool starts = IsWord(prev, "FROM") || IsWord(prev, "JOIN") || IsOp(prev, ",") || IsOp(prev, "(");
            if (!starts) continue;
            TableRef ref;
            ref.name = t.text;
            size_t k = i + 1;
            if (IsWord(tk_[k], "AS")) ++k;
            // The alias may come with or without AS. The keyword test stops LEFT in A LEFT JOIN B
            // from being read as an alias of A.
            if (IsName(tk_[k]) && !(tk_[k].type == JetToken::Word && IsKeyword(Upper(tk_[k].text)))) {
                ref.alias = tk_[k].text;
                i = k;
            }
            out_.fromTables.push_back(std::move(ref));
        }
        return i;
    }

    // Puts a space before each piece unless this call or the previous one asked for glue. The
    // glueNext_ flag lasts for one piece, which is how a dot joins to the name after it.
    void Emit(std::string_view s, bool glue = false)
    {
        if (!out_.sql.empty() && !glue && !glueNext_) out_.sql += ' ';
        out_.sql += s;
        glueNext_ = false;
    }

    void EmitSlot(TranslatedSql::Slot slot)
    {
        // The slot goes in before the size is read, so the first slot becomes ?1.
        out_.slots.push_back(std::move(slot));
        Emit(Placeholder(out_.slots.size()));
    }

    void EmitParam(int index)
    {
        // The first use creates the slot and later uses repeat its number. With parameter p, a = p
        // AND b = 'x' OR c = p uses ?1, ?2, ?1 and two slots.
        if (paramSlot_[static_cast<size_t>(index)] < 0) {
            TranslatedSql::Slot slot;
            slot.isParam = true;
            // The name is stored as it was declared, not as it was spelled at the place of use.
            slot.param = out_.paramNames[static_cast<size_t>(index)];
            out_.slots.push_back(std::move(slot));
            paramSlot_[static_cast<size_t>(index)] = static_cast<int>(out_.slots.size());
        }
        Emit(Placeholder(static_cast<size_t>(paramSlot_[static_cast<size_t>(index)])));
    }

    void EmitNumber(const std::string& n)
    {
        std::string s = n;
        // Fills in the missing digit: .5 becomes 0.5 and 5. becomes 5.0. The lexer yields no empty
        // number, so reading the first and last character is valid.
        if (s[0] == '.') s.insert(s.begin(), '0');
        if (s.back() == '.') s += '0';
        Emit(s);
    }

    // Emits tokens [from, to). `topSelect` marks the statement's own SELECT (its FROM offset,
    // TOP and DISTINCT are recorded).
    void EmitRange(size_t from, size_t to, bool topSelect)
    {
        // Depth is relative to this range, so parentheses that a caller writes around it do not
        // count.
        int depth = 0;
        bool inSet = false;
        for (size_t i = from; i < to; ++i) {
            const JetToken& t = tk_[i];
            const bool prevDot = i > from && IsDot(tk_[i - 1]);
            const bool nextDot = IsDot(tk_[i + 1]);
            switch (t.type) {
            case JetToken::Word: {
                const std::string up = Upper(t.text);
                // A word before a parenthesis is a function call, except after INTO, where the
                // parenthesis opens the column list, as in INSERT INTO T (a, b).
                const bool nextParen = IsOp(tk_[i + 1], "(") && !(i > from && IsWord(tk_[i - 1], "INTO"));
                // Keywords such as IN and VALUES may stand before a parenthesis without being
                // functions; LEFT and RIGHT are the two that can be.
                if (!prevDot && nextParen && (!IsKeyword(up) || up == "LEFT" || up == "RIGHT")) {
                    const char* fn = MapFunction(up);
                    Emit(fn ? fn : t.text);
                    break;
                }
                // Next to a dot a word is a table or column name, so T.Order skips the keyword
                // handling and comes out as "T"."Order".
                if (!prevDot && !nextDot) {
                    int param = ParamIndex(t.text);
                    // A parameter wins over a column of the same name; writing the column as
                    // T.name avoids the clash.
                    if (param >= 0 && !IsKeyword(up)) {
                        EmitParam(param);
                        break;
                    }
                    if (up == "TRUE" || up == "FALSE") {
                        // Jet stores True as -1, so comparisons need that value and not 1.
                        Emit(up == "TRUE" ? "-1" : "0");
                        break;
                    }
                    if (up == "MOD") {
                        Emit("%");
                        break;
                    }
                    if (up == "DISTINCTROW") break;
                    if (up == "TOP") {
                        // Nine digits at most keeps the value below the limit of a 32-bit long, so
                        // std::stol cannot overflow. Fractions and PERCENT have no counterpart in
                        // LIMIT and are refused.
                        if (tk_[i + 1].type != JetToken::Number ||
                            tk_[i + 1].text.find_first_not_of("0123456789") != std::string::npos ||
                            tk_[i + 1].text.size() > 9 || IsWord(tk_[i + 2], "PERCENT"))
                            SyntaxError(text_);
                        if (topSelect && depth == 0) top_ = std::stol(tk_[i + 1].text);
                        ++i;
                        break;
                    }
                    if (IsKeyword(up)) {
                        if (depth == 0) {
                            // Records the length of the SQL before the first outer FROM is
                            // written. For SELECT a FROM t that is 10, the length of SELECT "a",
                            // so the offset points at the space before FROM.
                            if (topSelect && up == "FROM" && out_.selectListEnd == std::string::npos)
                                out_.selectListEnd = out_.sql.size();
                            // Before the first FROM, this is the DISTINCT of the leading SELECT;
                            // one in a later UNION branch does not set the flag.
                            if (topSelect && up == "DISTINCT" && out_.selectListEnd == std::string::npos)
                                out_.distinct = true;
                            if (up == "UNION") out_.compound = true;
                            if (up == "GROUP" || up == "HAVING") out_.grouped = true;
                            // From SET up to WHERE, a comma at the outer level separates
                            // assignments; SkipSetQualifier depends on this flag.
                            if (up == "SET") inSet = true;
                            if (up == "WHERE") inSet = false;
                        }
                        Emit(up);
                        break;
                    }
                }
                if (SkipSetQualifier(i, inSet, depth, from)) break;
                Emit(QuoteName(t.text));
                break;
            }
            case JetToken::Bracket: {
                // Unlike a bare word, a bracketed name needs no keyword test, so a parameter
                // called [Order] can be used.
                if (!prevDot && !nextDot && !IsOp(tk_[i + 1], "(")) {
                    int param = ParamIndex(t.text);
                    if (param >= 0) {
                        EmitParam(param);
                        break;
                    }
                }
                if (IsOp(tk_[i + 1], "(")) SyntaxError(text_);
                if (SkipSetQualifier(i, inSet, depth, from)) break;
                Emit(QuoteName(t.text));
                break;
            }
            case JetToken::String: {
                TranslatedSql::Slot slot;
                // Jet allows double quotes around strings, which SQLite reads as names. A
                // placeholder avoids that, and quotes inside the text need no escaping.
                slot.literal = Value::Text(t.text);
                EmitSlot(std::move(slot));
                break;
            }
            case JetToken::Date: {
                double d;
                // The lexer accepts whatever stands between the # signs, so this is where a bad
                // date is caught.
                if (!ParseDate(t.text, d)) SyntaxError(text_);
                TranslatedSql::Slot slot;
                slot.literal = Value::Date(d);
                EmitSlot(std::move(slot));
                break;
            }
            case JetToken::Number:
                EmitNumber(t.text);
                break;
            case JetToken::Op: {
                const std::string& op = t.text;
                if (op == "(") {
                    ++depth;
                    Emit("(");
                } else if (op == ")") {
                    // Catches a ')' that comes before its '(', as in a) + (b, where the final
                    // count would still be zero.
                    if (--depth < 0) SyntaxError(text_);
                    Emit(")");
                } else if (op == "." || op == "!") {
                    // A dot needs a name before it and a name or * after it. The test for the
                    // first token comes first because it guards the look back.
                    if (i == from || !IsName(tk_[i - 1]) || !(IsName(tk_[i + 1]) || IsOp(tk_[i + 1], "*")))
                        SyntaxError(text_);
                    Emit(".", true);
                    // Together with the glued dot this gives "T"."col" without spaces.
                    glueNext_ = true;
                } else if (op == "&") {
                    Emit("||");
                } else if (op == "\\" || op == "^" || op == "?" || op == ";") {
                    // A bare ? would take a placeholder number that no slot stands behind.
                    SyntaxError(text_);
                } else {
                    Emit(op);
                }
                break;
            }
            case JetToken::End:
                break;
            }
        }
        if (depth != 0) SyntaxError(text_);
    }

    // In "UPDATE T SET T.col = ..." SQLite takes no qualifier before the column: drop it.
    bool SkipSetQualifier(size_t& i, bool inSet, int depth, size_t from)
    {
        // Applies to the left side of an assignment alone. In SET T.a = 1, T.b = T.c the first two
        // qualifiers go, while T.c stays because it follows '='. At a greater depth a comma
        // belongs to a function call or subquery.
        if (!inSet || depth != 0 || i == from) return false;
        const JetToken& prev = tk_[i - 1];
        if (!(IsWord(prev, "SET") || IsOp(prev, ","))) return false;
        if (!IsDot(tk_[i + 1]) || !IsName(tk_[i + 2]) || !IsOp(tk_[i + 3], "=")) return false;
        // The loop in EmitRange adds one more step, so i must stop on the dot here.
        ++i; // skip the qualifier and the dot; the column follows as the next token
        return true;
    }

    // Accepts DELETE *, DELETE T.*, DELETE T and plain DELETE before FROM, then writes either a
    // direct delete or one that picks rows by rowid.
    void TranslateDelete(size_t p, size_t end)
    {
        size_t i = p + 1;
        std::string target;
        if (IsOp(tk_[i], "*")) {
            ++i;
        } else if (IsName(tk_[i]) && IsDot(tk_[i + 1]) && IsOp(tk_[i + 2], "*")) {
            target = tk_[i].text;
            i += 3;
        } else if (IsName(tk_[i]) && !IsWord(tk_[i], "FROM")) {
            target = tk_[i].text;
            ++i;
        }
        if (!IsWord(tk_[i], "FROM")) SyntaxError(text_);
        const size_t fromStart = i + 1;
        const size_t fromEnd = CollectTables(fromStart, end);
        bool join = false;
        for (size_t k = fromStart; k < fromEnd; ++k)
            if (IsWord(tk_[k], "JOIN") || IsOp(tk_[k], ",")) join = true;
        if (out_.fromTables.empty()) SyntaxError(text_);
        const TableRef* ref = nullptr;
        if (target.empty()) {
            // With several tables and none named before FROM, there is no telling which one loses
            // its rows.
            if (out_.fromTables.size() != 1)
                ThrowDao(3128, "Specify the table containing the records you want to delete.", "DAO.Database");
            ref = &out_.fromTables[0];
        } else {
            for (auto& r : out_.fromTables)
                if (EqualNoCase(r.alias.empty() ? r.name : r.alias, target) || EqualNoCase(r.name, target)) {
                    // The pointer stays valid because nothing is added to fromTables after this
                    // point.
                    ref = &r;
                    break;
                }
            if (!ref) ThrowDao(3128, "Specify the table containing the records you want to delete.", "DAO.Database");
        }
        // One plain table needs no subquery: DELETE * FROM T WHERE a = 1 becomes DELETE FROM "T"
        // WHERE "a" = 1.
        if (!join && !out_.fromSubquery && out_.fromTables.size() == 1 && ref->alias.empty()) {
            out_.target = ref->name;
            Emit("DELETE FROM");
            Emit(QuoteName(ref->name));
            EmitRange(fromEnd, end, false);
            return;
        }
        out_.target = ref->name;
        // Inside a SELECT an aliased table is known by its alias, so the rowid must be qualified
        // with that.
        const std::string qualifier = ref->alias.empty() ? ref->name : ref->alias;
        Emit("DELETE FROM");
        Emit(QuoteName(ref->name));
        // SQLite has no join in DELETE, so the original FROM and WHERE move into a subquery.
        // DELETE A.* FROM A, B WHERE A.id = B.id deletes from "A" where rowid is in SELECT
        // "A".rowid FROM "A" , "B" and so on. The table must therefore have a rowid.
        Emit("WHERE rowid IN (SELECT");
        Emit(QuoteName(qualifier) + ".rowid FROM");
        EmitRange(fromStart, end, false);
        Emit(")");
    }

    // A view used for error messages; the caller's text must outlive this object.
    std::string_view text_;
    std::vector<JetToken> tk_;
    TranslatedSql out_;
    // For each parameter, its placeholder number counted from 1, or -1 until its first use.
    std::vector<int> paramSlot_;
    bool glueNext_ = false;
    long top_ = -1;
};

} // namespace

// Doubles embedded quotes as SQL requires, so a"b becomes "a""b". Quoting also lets names contain
// spaces or match SQLite keywords.
std::string QuoteName(std::string_view name)
{
    std::string r;
    r.reserve(name.size() + 2);
    r += '"';
    for (char c : name) {
        if (c == '"') r += '"';
        r += c;
    }
    r += '"';
    return r;
}

// Token text comes without its brackets, quotes or # signs, so the token type is what tells a name
// from a string. Empty input yields end tokens alone.
std::vector<JetToken> LexJet(std::string_view t)
{
    std::vector<JetToken> out;
    out.reserve(8); // a criteria has a handful of tokens
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        // Must come before the operator test: std::strchr also finds the terminating zero and
        // would accept this byte as an operator.
        if (c == 0) SyntaxError(t);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        JetToken tok;
        tok.pos = i;
        if (IsWordStart(c)) {
            size_t j = i;
            while (j < n && IsWordChar(static_cast<unsigned char>(t[j])))
                ++j;
            tok.type = JetToken::Word;
            tok.text = std::string(t.substr(i, j - i));
            i = j;
        } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(t[i + 1])))) {
            size_t j = i;
            while (j < n && std::isdigit(static_cast<unsigned char>(t[j])))
                ++j;
            if (j < n && t[j] == '.') {
                ++j;
                while (j < n && std::isdigit(static_cast<unsigned char>(t[j])))
                    ++j;
            }
            // The exponent is taken only if a digit follows, as in 1e5 or 1E-3. For 1e the letter
            // is left over and the next check rejects it.
            if (j + 1 < n && (t[j] == 'e' || t[j] == 'E')) {
                size_t k = j + 1;
                if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
                if (k < n && std::isdigit(static_cast<unsigned char>(t[k]))) {
                    while (k < n && std::isdigit(static_cast<unsigned char>(t[k])))
                        ++k;
                    j = k;
                }
            }
            // Stops input like 12abc from splitting into a number and a name.
            if (j < n && IsWordChar(static_cast<unsigned char>(t[j]))) SyntaxError(t);
            tok.type = JetToken::Number;
            tok.text = std::string(t.substr(i, j - i));
            i = j;
        } else if (c == '[') {
            const size_t close = t.find(']', i + 1);
            // Both an unclosed bracket and an empty [] are errors, so a bracketed name has at
            // least one character.
            if (close == std::string_view::npos || close == i + 1) SyntaxError(t);
            tok.type = JetToken::Bracket;
            tok.text = std::string(t.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '\'' || c == '"') {
            size_t j = i + 1;
            std::string s;
            for (;;) {
                if (j >= n) SyntaxError(t);
                if (static_cast<unsigned char>(t[j]) == c) {
                    // A doubled quote stands for one, so 'it''s' gives it's. The other kind of
                    // quote is an ordinary character here.
                    if (j + 1 < n && static_cast<unsigned char>(t[j + 1]) == c) {
                        s += t[j];
                        j += 2;
                        continue;
                    }
                    break;
                }
                s += t[j++];
            }
            tok.type = JetToken::String;
            tok.text = std::move(s);
            i = j + 1;
        } else if (c == '#') {
            const size_t close = t.find('#', i + 1);
            if (close == std::string_view::npos) SyntaxError(t);
            tok.type = JetToken::Date;
            tok.text = std::string(t.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if ((c == '<' && i + 1 < n && (t[i + 1] == '>' || t[i + 1] == '=')) ||
                   (c == '>' && i + 1 < n && t[i + 1] == '=')) {
            // Tested before the single characters, or <= would split into < and =.
            tok.type = JetToken::Op;
            tok.text = std::string(t.substr(i, 2));
            i += 2;
        } else if (std::strchr("(),.;*=<>+-/&\\^!?", static_cast<char>(c))) {
            tok.type = JetToken::Op;
            tok.text = std::string(1, static_cast<char>(c));
            ++i;
        } else {
            SyntaxError(t);
        }
        out.push_back(std::move(tok));
    }
    JetToken end;
    // The end tokens point just past the last byte of the input.
    end.pos = n;
    // Lookahead reads up to four tokens past the current one.
    for (int k = 0; k < 5; ++k)
        out.push_back(end);
    return out;
}

// The names in extraParams act as text parameters without being declared in the statement. The
// Translator keeps a view of jet, which is fine because it does not outlive this call.
TranslatedSql TranslateJetSql(std::string_view jet, const std::vector<std::string>& extraParams)
{
    Translator tr(jet, LexJet(jet), extraParams);
    return tr.Run();
}

} // namespace dcs::dao
