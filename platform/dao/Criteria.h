// Criteria of FindFirst/FindNext/FindLast/FindPrev ("Type='700' and SerialNo='1234'"),
// parsed into a predicate that is evaluated on the recordset's rows. A criteria text never
// reaches SQLite.
//
// Grammar: OR of ANDs of [NOT] comparisons; a comparison is operand op operand (= <> < <= > >=),
// operand IS [NOT] NULL, [NOT] LIKE 'pattern', [NOT] BETWEEN a AND b, [NOT] IN (a, b, ...), or
// a bare operand (true when not 0); parentheses group. Operands: field names (plain, [bracketed],
// table-qualified), numbers, 'text' or "text" (doubled quotes inside), #dates#, True, False,
// Null. Texts compare without regard to case, as Jet does. An empty criteria text matches
// every row.
#pragma once

#include "platform/dao/DaoValue.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dcs::dao
{

class Criteria
{
  public:
    // Throws CDaoException 3077 for a syntax error.
    static Criteria Parse(std::string_view text);

    // A criteria text split into its form and its literals (texts, numbers, dates, in the order
    // written): two texts of one form differ only in their literals ("Code='C1'" and
    // "Code = 'C2'" do not share a form, "Code='C1'" and "Code='C2'" do). False when the text
    // does not split (Parse then gives the error).
    struct Form {
        std::string key;
        std::vector<Value> literals;
    };
    static bool Split(std::string_view text, Form& form);
    // Takes the literals of another text of this criteria's form, each converted as Bind
    // converted the one it replaces, so that the criteria is that text parsed and bound. On an
    // error (3464, a literal the field's type cannot take) the criteria is unchanged.
    void TakeLiterals(const std::vector<Value>& literals);

    // Resolves field names to positions and converts the literals to the types of the fields
    // they are compared with. `find` returns -1 for an unknown name (error 3070); a literal
    // that the field's type cannot take is error 3464.
    using FindField = std::function<int(std::string_view qualifier, std::string_view name)>;
    using FieldType = std::function<short(int field)>;
    void Bind(const FindField& find, const FieldType& typeOf);

    // True when the row (values by field position) meets the criteria.
    bool Matches(const Value* row) const;

    // The first top-level conjunct of the form field = literal (not Null): a hint for an
    // index lookup. The predicate must still be tested on the rows found with it.
    bool EqualityHint(int& field, Value& value) const;

    bool Empty() const { return root_ < 0; }
    // Highest field position used (-1 when none).
    int MaxField() const;

  private:
    struct Node {
        enum Op { Or, And, Not, Eq, Ne, Lt, Le, Gt, Ge, Like, IsNull, Between, In, Field, Const, Truth } op = Const;
        int a = -1, b = -1, c = -1;
        std::vector<int> list;
        Value value;
        std::string qualifier, name;
        int field = -1;
        short convertTo = kNoConversion; // Const: the conversion Bind made (a field type or kLikeText)
    };
    static constexpr short kNoConversion = -1;
    static constexpr short kLikeText = -2;
    enum class Tri { False, True, Unknown };

    Tri Test(int n, const Value* row) const;
    const Value& Operand(int n, const Value* row) const;
    void Coerce(int constNode, short fieldType);
    static void Convert(Value& v, short convertTo);
    bool FindHint(int n, int& field, Value& value) const;

    std::vector<Node> nodes_;
    std::vector<int> literalNodes_; // the Const nodes of the text's literals, in the order written
    int root_ = -1;
    std::string text_;
    friend class CriteriaParser;
};

} // namespace dcs::dao
