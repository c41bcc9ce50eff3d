/*
 * Turns a criteria text into a tree of nodes and tests rows against it. The parser walks the lexed
 * tokens and appends its nodes to one vector, where they refer to each other by index. Binding
 * must follow before rows are tested: it turns names into positions and converts literals to field
 * types. Tests use three-valued logic, in which Null leads to Unknown, and a row matches on True
 * alone. A text can also be split into a key and its literals, so that a bound tree is used again
 * with new literals; this needs both passes to meet the literals in the same order.
 */
#include "platform/dao/Criteria.h"

#include "platform/dao/DaoException.h"
#include "platform/dao/JetSql.h"

#include "platform/base/Text.h"
#include <cctype>
#include <cmath>

namespace dcs::dao
{

namespace
{

using dcs::base::Upper;

// Quotes at most the first 200 characters, so that a long criteria text does not swell the
// message.
[[noreturn]] void CriteriaError(std::string_view text)
{
    std::string shown(text.substr(0, 200));
    ThrowDao(kErrCriteriaSyntax, "Syntax error (missing operator) in expression '" + shown + "'.", "DAO.Recordset");
}

// ParseOperand rejects these as the bare first word of an operand. A bracketed name such as [Like]
// arrives as another token type and passes.
bool IsReserved(const std::string& up)
{
    return up == "AND" || up == "OR" || up == "NOT" || up == "LIKE" || up == "IS" || up == "IN" || up == "BETWEEN";
}

bool IsNumericType(short t)
{
    return t == dbBoolean || t == dbByte || t == dbInteger || t == dbLong || t == dbCurrency || t == dbSingle ||
           t == dbDouble || t == dbBigInt || t == dbNumeric || t == dbDecimal || t == dbFloat;
}

bool IsTextType(short t)
{
    return t == dbText || t == dbMemo || t == dbChar || t == dbGUID;
}

// A number literal as the criteria hold it: whole numbers written without point or exponent
// that fit 32 bits as Long, others as Double. False when the text is no number.
bool NumberLiteral(const std::string& text, bool negative, Value& out)
{
    double d;
    // The sign goes into the text before parsing, so that the range test sees the signed number:
    // -2147483648 becomes a Long, while 2147483648 is one too large and becomes a Double.
    std::string s = negative ? "-" + text : text;
    if (!ParseNumber(s, d)) return false;
    // The way the number is written counts as well as its value: 2.0 and 1e3 are whole but become
    // Double.
    if (d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0 && text.find_first_of(".eE") == std::string::npos)
        out = Value::Long(static_cast<std::int64_t>(d));
    else
        out = Value::Double(d);
    return true;
}

bool IsLiteral(const JetToken& t)
{
    return t.type == JetToken::String || t.type == JetToken::Number || t.type == JetToken::Date;
}

} // namespace

// Recursive descent with one method for each level of precedence: OR calls AND, AND calls NOT, NOT
// calls the comparison, and a parenthesis in an operand starts again at OR. A parse method returns
// the index of the topmost node of what it read and leaves p_ on the first token it did not use.
// The parser keeps a view of the text and a reference to the criteria, so both must outlive it.
class CriteriaParser
{
  public:
    CriteriaParser(Criteria& c, std::string_view text) : c_(c), text_(text)
    {
        try {
            tk_ = LexJet(text);
        } catch (CDaoException* e) {
            // The exception is caught by pointer, so it is released before the syntax error takes
            // its place.
            e->Delete();
            CriteriaError(text);
        }
    }

    void Run()
    {
        // An empty text leaves root_ at -1, the value that Matches and EqualityHint test for.
        if (tk_[0].type == JetToken::End) return;
        c_.root_ = ParseOr();
        // Parsing stops at the first token that fits no rule, so a leftover token is an error. In
        // "a = 1 = 2" the second = is left over.
        if (tk_[p_].type != JetToken::End) CriteriaError(text_);
    }

  private:
    using Node = Criteria::Node;

    // Nodes are passed around as indices because push_back may move them and would break pointers.
    int Add(Node n)
    {
        c_.nodes_.push_back(std::move(n));
        return static_cast<int>(c_.nodes_.size() - 1);
    }
    int Binary(Node::Op op, int a, int b)
    {
        Node n;
        n.op = op;
        n.a = a;
        n.b = b;
        return Add(std::move(n));
    }
    // Looking past the end gives the last token again, so lookahead by one or two tokens needs no
    // range check at the caller.
    const JetToken& Peek(size_t k = 0) const
    {
        size_t i = p_ + k;
        return i < tk_.size() ? tk_[i] : tk_.back();
    }
    bool PeekWord(const char* up, size_t k = 0) const
    {
        return Peek(k).type == JetToken::Word && Upper(Peek(k).text) == up;
    }
    bool PeekOp(const char* op) const { return Peek().type == JetToken::Op && Peek().text == op; }
    // Each Enter is matched by a decrement of depth_ on the normal way out; after an error the
    // parser is thrown away. A pair of parentheses passes OR, AND, NOT and operand once more and
    // costs four levels, so 49 nested pairs reach level 200 and a fiftieth is refused.
    void Enter()
    {
        if (++depth_ > 200) CriteriaError(text_);
    }

    int ParseOr()
    {
        Enter();
        int l = ParseAnd();
        while (PeekWord("OR")) {
            ++p_;
            // The loop makes chains lean to the left: a OR b OR c becomes Or(Or(a, b), c).
            l = Binary(Node::Or, l, ParseAnd());
        }
        --depth_;
        return l;
    }
    int ParseAnd()
    {
        Enter();
        int l = ParseNot();
        while (PeekWord("AND")) {
            ++p_;
            l = Binary(Node::And, l, ParseNot());
        }
        --depth_;
        return l;
    }
    int ParseNot()
    {
        Enter();
        int r;
        if (PeekWord("NOT")) {
            ++p_;
            // NOT covers the whole comparison after it and may be repeated: NOT a = 1 becomes
            // Not(Eq(a, 1)). The unused second operand is -1.
            r = Binary(Node::Not, ParseNot(), -1);
        } else {
            r = ParseComparison();
        }
        --depth_;
        return r;
    }
    int ParseComparison()
    {
        int l = ParseOperand();
        const JetToken& t = Peek();
        if (t.type == JetToken::Op) {
            static const std::pair<const char*, Node::Op> ops[] = {{"=", Node::Eq}, {"<>", Node::Ne},
                                                                   {"<", Node::Lt}, {"<=", Node::Le},
                                                                   {">", Node::Gt}, {">=", Node::Ge}};
            for (auto& o : ops)
                if (t.text == o.first) {
                    ++p_;
                    return Binary(o.second, l, ParseOperand());
                }
            // Another operator, such as a closing parenthesis or a comma, belongs to the caller,
            // so the operand stands alone as a condition.
            return l;
        }
        if (PeekWord("IS")) {
            ++p_;
            bool negate = false;
            if (PeekWord("NOT")) {
                ++p_;
                negate = true;
            }
            if (!PeekWord("NULL")) CriteriaError(text_);
            ++p_;
            int n = Binary(Node::IsNull, l, -1);
            // IS NOT NULL has no node kind of its own; it is a Not over the IsNull node.
            return negate ? Binary(Node::Not, n, -1) : n;
        }
        bool negate = false;
        // NOT is taken here just when LIKE, BETWEEN or IN follows it. In "a NOT b" it stays
        // unread, and Run reports it as a leftover token.
        if (PeekWord("NOT") && (PeekWord("LIKE", 1) || PeekWord("BETWEEN", 1) || PeekWord("IN", 1))) {
            ++p_;
            negate = true;
        }
        int n = -1;
        if (PeekWord("LIKE")) {
            ++p_;
            n = Binary(Node::Like, l, ParseOperand());
        } else if (PeekWord("BETWEEN")) {
            ++p_;
            int lo = ParseOperand();
            // This AND belongs to BETWEEN. The bounds are read by ParseOperand, which stops in
            // front of it, so ParseAnd does not get to see it as a conjunction.
            if (!PeekWord("AND")) CriteriaError(text_);
            ++p_;
            int hi = ParseOperand();
            n = Binary(Node::Between, l, lo);
            // Binary fills the first two operands, so the upper bound is set on the stored node
            // afterwards.
            c_.nodes_[static_cast<size_t>(n)].c = hi;
        } else if (PeekWord("IN")) {
            ++p_;
            if (!PeekOp("(")) CriteriaError(text_);
            ++p_;
            // The node is built locally and added last, because parsing the elements appends nodes
            // of their own. An empty list is an error, since ParseOperand finds no operand at the
            // closing parenthesis.
            Node in;
            in.op = Node::In;
            in.a = l;
            for (;;) {
                in.list.push_back(ParseOperand());
                if (PeekOp(",")) {
                    ++p_;
                    continue;
                }
                if (PeekOp(")")) {
                    ++p_;
                    break;
                }
                CriteriaError(text_);
            }
            n = Add(std::move(in));
        } else {
            if (negate) CriteriaError(text_);
            return l;
        }
        return negate ? Binary(Node::Not, n, -1) : n;
    }

    int Const(Value v)
    {
        Node n;
        n.op = Node::Const;
        n.value = std::move(v);
        return Add(std::move(n));
    }

    int ParseOperand()
    {
        Enter();
        const JetToken t = Peek();
        int r = -1;
        switch (t.type) {
        case JetToken::Op:
            if (t.text == "(") {
                ++p_;
                r = ParseOr();
                if (!PeekOp(")")) CriteriaError(text_);
                ++p_;
            } else if (t.text == "-" || t.text == "+") {
                ++p_;
                // A sign is accepted directly before a number and nowhere else, so -Price is a
                // syntax error.
                if (Peek().type != JetToken::Number) CriteriaError(text_);
                r = Number(Peek().text, t.text == "-");
                // Literals are recorded in the order written, which lets TakeLiterals pair them
                // with those from Split. True, False and Null are not recorded, because Split
                // keeps them as words in the key.
                c_.literalNodes_.push_back(r);
                ++p_;
            } else {
                CriteriaError(text_);
            }
            break;
        case JetToken::Number:
            r = Number(t.text, false);
            c_.literalNodes_.push_back(r);
            ++p_;
            break;
        case JetToken::String:
            r = Const(Value::Text(t.text));
            c_.literalNodes_.push_back(r);
            ++p_;
            break;
        case JetToken::Date: {
            double d;
            if (!ParseDate(t.text, d)) CriteriaError(text_);
            r = Const(Value::Date(d));
            c_.literalNodes_.push_back(r);
            ++p_;
            break;
        }
        case JetToken::Word:
        case JetToken::Bracket: {
            if (t.type == JetToken::Word) {
                const std::string up = Upper(t.text);
                if (up == "TRUE" || up == "FALSE") {
                    ++p_;
                    r = Const(Value::Bool(up == "TRUE"));
                    break;
                }
                if (up == "NULL") {
                    ++p_;
                    r = Const(Value::Null());
                    break;
                }
                if (IsReserved(up)) CriteriaError(text_);
            }
            Node f;
            f.op = Node::Field;
            f.name = t.text;
            ++p_;
            // The token after the dot or ! is checked before anything is consumed. A separator
            // without a name behind it stays unread and surfaces as a syntax error.
            if ((PeekOp(".") || PeekOp("!")) && (Peek(1).type == JetToken::Word || Peek(1).type == JetToken::Bracket)) {
                f.qualifier = f.name;
                f.name = Peek(1).text;
                p_ += 2;
            }
            r = Add(std::move(f));
            break;
        }
        // Reached when the text ends where an operand is due, as in "a =".
        default:
            CriteriaError(text_);
        }
        --depth_;
        return r;
    }

    int Number(const std::string& text, bool negative)
    {
        Value v;
        if (!NumberLiteral(text, negative, v)) CriteriaError(text_);
        return Const(std::move(v));
    }

    Criteria& c_;
    std::string_view text_;
    std::vector<JetToken> tk_;
    size_t p_ = 0;
    int depth_ = 0;
};

Criteria Criteria::Parse(std::string_view text)
{
    Criteria c;
    c.text_ = std::string(text);
    CriteriaParser parser(c, text);
    parser.Run();
    return c;
}

// Each token adds its type digit to the key, and a token that is no literal adds its length and
// text as well. For Code='C1' the key holds 4:Code and 1:= behind their digits, then the digit for
// a string, while C1 goes to the literals. Names are kept as written, so code='C1' has a different
// key.
bool Criteria::Split(std::string_view text, Form& form)
{
    form.key.clear();
    form.literals.clear();
    std::vector<JetToken> tokens;
    try {
        tokens = LexJet(text);
    } catch (CDaoException* e) {
        e->Delete();
        return false;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const JetToken& t = tokens[i];
        form.key += static_cast<char>('0' + static_cast<int>(t.type));
        if (!IsLiteral(t)) {
            // The length in front keeps the tokens apart in the key even when a name itself holds
            // digits or colons.
            form.key += std::to_string(t.text.size());
            form.key += ':';
            form.key += t.text;
            continue;
        }
        Value v;
        if (t.type == JetToken::String) {
            v = Value::Text(t.text);
        } else if (t.type == JetToken::Date) {
            double d;
            if (!ParseDate(t.text, d)) return false;
            v = Value::Date(d);
        } else {
            // A sign before a number belongs to it (the criteria know no subtraction).
            const bool negative = i > 0 && tokens[i - 1].type == JetToken::Op && tokens[i - 1].text == "-";
            // The minus stays in the key as an operator and also makes the value negative, so a =
            // 5 and a = -5 have different keys.
            if (!NumberLiteral(t.text, negative, v)) return false;
            // Whether the number is written with a point or an exponent decides its type.
            form.key += t.text.find_first_of(".eE") == std::string::npos ? 'i' : 'f';
        }
        form.literals.push_back(std::move(v));
    }
    return true;
}

// Converts a copy of all literals before the first node is touched, so a conversion that throws
// halfway leaves the old ones in place. Cursor::FindCriteria depends on this, as the criteria it
// changes may be the one in current use.
void Criteria::TakeLiterals(const std::vector<Value>& literals)
{
    if (literals.size() != literalNodes_.size())
        ThrowDao(kErrCriteriaSyntax, "Syntax error (missing operator) in expression '" + text_ + "'.", "DAO.Recordset");
    std::vector<Value> converted(literals);
    // convertTo holds what Bind chose for the node. If the field is a text field, a new number
    // literal becomes text here, just as the first one did.
    for (std::size_t k = 0; k < converted.size(); ++k)
        Convert(converted[k], nodes_[static_cast<std::size_t>(literalNodes_[k])].convertTo);
    for (std::size_t k = 0; k < converted.size(); ++k)
        nodes_[static_cast<std::size_t>(literalNodes_[k])].value = std::move(converted[k]);
}

// Records the conversion besides making it, so that TakeLiterals can repeat it on later literals.
void Criteria::Coerce(int constNode, short fieldType)
{
    Node& n = nodes_[static_cast<size_t>(constNode)];
    n.convertTo = fieldType;
    Convert(n.value, fieldType);
}

// Null passes through unchanged whatever the type. For numeric and date fields just text is
// converted, and other kinds stay as they are. kNoConversion marks a literal that met no field, as
// in 1 = 1.
void Criteria::Convert(Value& v, short fieldType)
{
    if (fieldType == kNoConversion) return;
    if (fieldType == kLikeText) {
        if (!v.IsNull() && v.kind != Kind::Text) v = Value::Text(ValueToText(v));
        return;
    }
    if (v.IsNull()) return;
    if (IsNumericType(fieldType)) {
        if (v.kind == Kind::Text) {
            double d;
            // A number is tried first, so the text -1 on a Boolean field becomes the Double -1.
            // The words True and False come second and count for Boolean fields alone.
            if (ParseNumber(v.s, d))
                v = Value::Double(d);
            else if (fieldType == dbBoolean &&
                     (CompareTextNoCase(v.s, "True") == 0 || CompareTextNoCase(v.s, "False") == 0))
                v = Value::Bool(CompareTextNoCase(v.s, "True") == 0);
            else
                ThrowDao(kErrTypeMismatch, "Data type mismatch in criteria expression.", "DAO.Recordset");
        }
    } else if (fieldType == dbDate || fieldType == dbTime || fieldType == dbTimeStamp) {
        if (v.kind == Kind::Text) {
            double d;
            if (ParseDate(v.s, d) || ParseNumber(v.s, d))
                v = Value::Date(d);
            else
                ThrowDao(kErrTypeMismatch, "Data type mismatch in criteria expression.", "DAO.Recordset");
        }
    } else if (IsTextType(fieldType)) {
        if (v.kind != Kind::Text) v = Value::Text(ValueToText(v));
    }
}

void Criteria::Bind(const FindField& find, const FieldType& typeOf)
{
    // All names are resolved before a literal is converted, because the second pass recognizes
    // fields by their positions.
    for (auto& n : nodes_) {
        if (n.op != Node::Field) continue;
        n.field = find(n.qualifier, n.name);
        if (n.field < 0) {
            std::string shown = n.qualifier.empty() ? n.name : n.qualifier + "." + n.name;
            ThrowDao(3070,
                     "The Microsoft Jet database engine does not recognize '" + shown +
                         "' as a valid field name or expression.",
                     "DAO.Recordset");
        }
    }
    // Literals take the type of the field they meet.
    auto fieldOf = [&](int n) -> int {
        if (n < 0) return -1;
        const Node& x = nodes_[static_cast<size_t>(n)];
        return x.op == Node::Field ? x.field : -1;
    };
    auto isConst = [&](int n) { return n >= 0 && nodes_[static_cast<size_t>(n)].op == Node::Const; };
    for (size_t k = 0; k < nodes_.size(); ++k) {
        Node& n = nodes_[k];
        switch (n.op) {
        case Node::Eq:
        case Node::Ne:
        case Node::Lt:
        case Node::Le:
        case Node::Gt:
        case Node::Ge:
            // Both directions are tried, so 5 = SerialNo converts its literal just as SerialNo = 5
            // does. Two fields or two literals are left alone.
            if (fieldOf(n.a) >= 0 && isConst(n.b)) Coerce(n.b, typeOf(fieldOf(n.a)));
            if (fieldOf(n.b) >= 0 && isConst(n.a)) Coerce(n.a, typeOf(fieldOf(n.b)));
            break;
        case Node::Between:
            if (fieldOf(n.a) >= 0) {
                if (isConst(n.b)) Coerce(n.b, typeOf(fieldOf(n.a)));
                if (isConst(n.c)) Coerce(n.c, typeOf(fieldOf(n.a)));
            }
            break;
        case Node::In:
            if (fieldOf(n.a) >= 0)
                for (int e : n.list)
                    if (isConst(e)) Coerce(e, typeOf(fieldOf(n.a)));
            break;
        case Node::Like:
            // The pattern becomes text whatever the left side is, so Code LIKE 12 works with a
            // text pattern.
            if (isConst(n.b)) Coerce(n.b, kLikeText);
            break;
        default:
            break;
        }
    }
}

// Returns a reference into the tree or the row, which is good no longer than they are. The row
// must hold values up to the position given by MaxField.
const Value& Criteria::Operand(int n, const Value* row) const
{
    static const Value null;
    const Node& x = nodes_[static_cast<size_t>(n)];
    if (x.op == Node::Const) return x.value;
    if (x.op == Node::Field) return x.field >= 0 ? row[x.field] : null;
    return null;
}

// Evaluates one node and recurses into its children. isOperand separates the nodes that carry a
// value from those that carry a truth value.
Criteria::Tri Criteria::Test(int n, const Value* row) const
{
    const Node& x = nodes_[static_cast<size_t>(n)];
    auto isOperand = [&](int k) {
        const Node& y = nodes_[static_cast<size_t>(k)];
        return y.op == Node::Field || y.op == Node::Const;
    };
    switch (x.op) {
    case Node::Or: {
        Tri l = Test(x.a, row);
        if (l == Tri::True) return Tri::True;
        Tri r = Test(x.b, row);
        if (r == Tri::True) return Tri::True;
        // True decides an OR even beside Unknown; failing that, Unknown prevails over False. AND
        // below is the mirror image, with False deciding.
        return l == Tri::Unknown || r == Tri::Unknown ? Tri::Unknown : Tri::False;
    }
    case Node::And: {
        Tri l = Test(x.a, row);
        if (l == Tri::False) return Tri::False;
        Tri r = Test(x.b, row);
        if (r == Tri::False) return Tri::False;
        return l == Tri::Unknown || r == Tri::Unknown ? Tri::Unknown : Tri::True;
    }
    case Node::Not: {
        Tri v = Test(x.a, row);
        // Unknown stays Unknown, so NOT (a = 1) does not match a row in which a is Null.
        return v == Tri::Unknown ? v : (v == Tri::True ? Tri::False : Tri::True);
    }
    case Node::Eq:
    case Node::Ne:
    case Node::Lt:
    case Node::Le:
    case Node::Gt:
    case Node::Ge: {
        if (!isOperand(x.a) || !isOperand(x.b)) {
            // A comparison of conditions ("(a=1) = True"): compare their truth values.
            Tri l = Test(x.a, row), r = Test(x.b, row);
            if (l == Tri::Unknown || r == Tri::Unknown) return Tri::Unknown;
            // True counts as -1 and False as 0, as in Jet, so True is less than False.
            int c = (l == Tri::True ? -1 : 0) - (r == Tri::True ? -1 : 0);
            c = c < 0 ? -1 : c > 0 ? 1 : 0;
            bool res = x.op == Node::Eq   ? c == 0
                       : x.op == Node::Ne ? c != 0
                       : x.op == Node::Lt ? c < 0
                       : x.op == Node::Le ? c <= 0
                       : x.op == Node::Gt ? c > 0
                                          : c >= 0;
            return res ? Tri::True : Tri::False;
        }
        const Value& l = Operand(x.a, row);
        const Value& r = Operand(x.b, row);
        if (l.IsNull() || r.IsNull()) return Tri::Unknown;
        const int c = CompareValues(l, r);
        bool res = false;
        switch (x.op) {
        case Node::Eq:
            res = c == 0;
            break;
        case Node::Ne:
            res = c != 0;
            break;
        case Node::Lt:
            res = c < 0;
            break;
        case Node::Le:
            res = c <= 0;
            break;
        case Node::Gt:
            res = c > 0;
            break;
        default:
            res = c >= 0;
            break;
        }
        return res ? Tri::True : Tri::False;
    }
    case Node::IsNull:
        if (!isOperand(x.a)) return Tri::False;
        return Operand(x.a, row).IsNull() ? Tri::True : Tri::False;
    case Node::Like: {
        if (!isOperand(x.a) || !isOperand(x.b)) return Tri::Unknown;
        const Value& v = Operand(x.a, row);
        const Value& p = Operand(x.b, row);
        if (v.IsNull() || p.IsNull()) return Tri::Unknown;
        const std::string pattern = p.kind == Kind::Text ? p.s : ValueToText(p);
        // A temporary string behind the view lives until the end of this whole expression, so the
        // view must not be kept in a variable.
        return JetLike(v.kind == Kind::Text ? std::string_view(v.s) : std::string_view(ValueToText(v)), pattern)
                   ? Tri::True
                   : Tri::False;
    }
    case Node::Between: {
        if (!isOperand(x.a) || !isOperand(x.b) || !isOperand(x.c)) return Tri::Unknown;
        const Value& v = Operand(x.a, row);
        const Value& lo = Operand(x.b, row);
        const Value& hi = Operand(x.c, row);
        if (v.IsNull() || lo.IsNull() || hi.IsNull()) return Tri::Unknown;
        return CompareValues(v, lo) >= 0 && CompareValues(v, hi) <= 0 ? Tri::True : Tri::False;
    }
    case Node::In: {
        if (!isOperand(x.a)) return Tri::Unknown;
        const Value& v = Operand(x.a, row);
        if (v.IsNull()) return Tri::Unknown;
        bool unknown = false;
        for (int e : x.list) {
            if (!isOperand(e)) continue;
            const Value& w = Operand(e, row);
            if (w.IsNull()) {
                // A Null in the list does not end the search: a later equal value still gives
                // True, but without one the result is Unknown. So 3 NOT IN (1, Null) is Unknown
                // and the row does not match.
                unknown = true;
                continue;
            }
            if (CompareValues(v, w) == 0) return Tri::True;
        }
        return unknown ? Tri::Unknown : Tri::False;
    }
    case Node::Field:
    case Node::Const: {
        const Value& v = Operand(n, row);
        if (v.IsNull()) return Tri::Unknown;
        if (v.IsNumeric()) return v.AsDouble() != 0 ? Tri::True : Tri::False;
        double d;
        // Text that reads as a number is judged by its value, so '0' is False. Other text cannot
        // stand as a condition and is a type mismatch.
        if (v.kind == Kind::Text && ParseNumber(v.s, d)) return d != 0 ? Tri::True : Tri::False;
        ThrowDao(kErrTypeMismatch, "Data type mismatch in criteria expression.", "DAO.Recordset");
    }
    default:
        return Tri::Unknown;
    }
}

bool Criteria::Matches(const Value* row) const
{
    if (root_ < 0) return true;
    // Unknown counts as no match, the same as False.
    return Test(root_, row) == Tri::True;
}

// Descends through AND alone, since a part of an OR or NOT need not hold on a matching row. For
// Type='7' AND (Code='a' OR Code='b') it gives Type and '7'. The left branch is tried first, and
// field and literal may stand in either order.
bool Criteria::FindHint(int n, int& field, Value& value) const
{
    const Node& x = nodes_[static_cast<size_t>(n)];
    if (x.op == Node::And) return FindHint(x.a, field, value) || FindHint(x.b, field, value);
    if (x.op != Node::Eq) return false;
    const Node& l = nodes_[static_cast<size_t>(x.a)];
    const Node& r = nodes_[static_cast<size_t>(x.b)];
    const Node* f = l.op == Node::Field ? &l : r.op == Node::Field ? &r : nullptr;
    const Node* c = l.op == Node::Const ? &l : r.op == Node::Const ? &r : nullptr;
    // A Null literal is refused because equality with it is Unknown for each row; a field that
    // Bind has not resolved gives no hint either.
    if (!f || !c || f->field < 0 || c->value.IsNull()) return false;
    field = f->field;
    value = c->value;
    return true;
}

bool Criteria::EqualityHint(int& field, Value& value) const
{
    return root_ >= 0 && FindHint(root_, field, value);
}

int Criteria::MaxField() const
{
    // The result is also -1 before Bind, as the fields have no positions yet.
    int m = -1;
    for (auto& n : nodes_)
        if (n.op == Node::Field && n.field > m) m = n.field;
    return m;
}

} // namespace dcs::dao
