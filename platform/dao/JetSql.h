// Jet SQL as the system's code writes it, translated once into an SQLite statement.
//
// Every text and date literal of the Jet text becomes a bound parameter (the SQLite text never
// holds a value), names are quoted, and the Jet forms the system uses are rewritten:
// "delete * from T", "T!col", "=True", "#date#", "&" (text join), "Mod", "TOP n",
// "UPDATE T SET T.col = ...", PARAMETERS declarations and parenthesised joins (which SQLite
// takes as they are). LIKE keeps its operator: the connection installs Jet's wildcard rules
// (* ? # [..]) as SQLite's like() function.
#pragma once

#include "platform/dao/DaoValue.h"

#include <string>
#include <string_view>
#include <vector>

namespace dcs::dao
{

// One token of Jet SQL (and of criteria texts, which share the lexical rules).
struct JetToken {
    enum Type { End, Word, Bracket, String, Number, Date, Op } type = End;
    std::string text; // Word/Number/Op: as written; Bracket/String/Date: the contents
    size_t pos = 0;   // offset in the source
};

// Splits the text into tokens; throws CDaoException (3075) on a lexical error.
std::vector<JetToken> LexJet(std::string_view text);

struct TableRef {
    std::string name;  // the table as written (unquoted)
    std::string alias; // the alias, empty when none
};

struct TranslatedSql {
    enum class Kind { Select, Insert, Update, Delete } kind = Kind::Select;
    // SQLite text; placeholders are ?1, ?2 ... in the order of `slots`.
    std::string sql;
    struct Slot {
        bool isParam = false;
        Value literal;     // the literal's value when !isParam
        std::string param; // the parameter's name when isParam
    };
    std::vector<Slot> slots;
    // Parameter names in order of first use (declared ones first), each bound to one slot.
    std::vector<std::string> paramNames;
    std::vector<short> paramTypes; // DAO type of each parameter (dbText when undeclared)
    // SELECT: offset in `sql` where the top-level " FROM" starts (npos without FROM).
    size_t selectListEnd = std::string::npos;
    bool distinct = false; // SELECT DISTINCT
    bool compound = false; // UNION
    bool grouped = false;  // GROUP BY or HAVING
    bool fromSubquery = false;
    std::vector<TableRef> fromTables; // tables of the top-level FROM clause
    std::string target;               // INSERT INTO / UPDATE / DELETE: the table written to
};

// Translates one Jet statement. `extraParams` are names to be taken as parameters although the
// text does not declare them (Jet takes every unknown name as a parameter of a query).
// Throws CDaoException: 3129 for a statement that is not SELECT/INSERT/UPDATE/DELETE,
// 3075 for a syntax error, 3142 for text after the closing ';', 3128 for a DELETE over a
// join that does not name its table.
TranslatedSql TranslateJetSql(std::string_view jet, const std::vector<std::string>& extraParams = {});

// Quotes a name for SQLite ("a""b").
std::string QuoteName(std::string_view name);

} // namespace dcs::dao
