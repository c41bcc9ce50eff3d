// Fuzz target for the criteria parser and the Jet SQL translator: arbitrary text must not
// crash either, and the translated SQL never holds the text of a literal (literals are bound)
// nor a second statement.
#include "platform/dao/Criteria.h"
#include "platform/dao/DaoException.h"
#include "platform/dao/Engine.h"
#include "platform/dao/JetSql.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace dcs::dao;

namespace
{

// The SQL outside quoted names.
std::string OutsideNames(const std::string& sql)
{
    // Works as a small scanner: text outside double quotes is copied, and each quoted name shrinks
    // to one space. A name with no closing quote swallows the rest of the text.
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] != '"') {
            out += sql[i];
            continue;
        }
        for (++i; i < sql.size(); ++i) {
            // A doubled quote stands for a quote inside the name, so both characters are skipped
            // and the name goes on: "a""b" is one name, not two.
            if (sql[i] == '"' && i + 1 < sql.size() && sql[i + 1] == '"') {
                ++i;
                continue;
            }
            if (sql[i] == '"') break;
        }
        // The space keeps the text on both sides apart; without it, -"x"- would become -- and look
        // like a comment in CheckTranslation.
        out += ' ';
    }
    return out;
}

// Characters the translator writes outside names: a literal holding another one can only
// appear in the SQL if it was pasted in.
bool Pastable(const std::string& literal)
{
    // A literal of one character could match the translator's own text by chance.
    if (literal.size() < 2) return false;
    // One character outside the set is enough: 12'34 gives true through its quote, 700 gives
    // false. The unsigned type keeps bytes above 127 valid for isalnum.
    for (unsigned char c : literal)
        if (!(std::isalnum(c) || std::strchr(" _()[],.*=<>+-/%|?", c))) return true;
    return false;
}

void CheckTranslation(const std::string& text)
{
    TranslatedSql t;
    try {
        t = TranslateJetSql(text);
    } catch (CDaoException* e) {
        // The exception is thrown by pointer, so the handler has to free it. A refused text is a
        // normal outcome and ends the check.
        e->Delete();
        return;
    }
    const std::string rest = OutsideNames(t.sql);
    if (rest.find('\'') != std::string::npos || rest.find(';') != std::string::npos ||
        rest.find('#') != std::string::npos || rest.find("--") != std::string::npos ||
        rest.find("/*") != std::string::npos)
        std::abort();
    // Parameter slots are skipped, as only literals from the text could have been pasted in.
    for (auto& slot : t.slots)
        if (!slot.isParam && slot.literal.kind == Kind::Text && Pastable(slot.literal.s) &&
            rest.find(slot.literal.s) != std::string::npos)
            std::abort();
}

void CheckPrepare(Connection& c, const std::string& text)
{
    try {
        c.PrepareJet(text, true);
    } catch (CDaoException* e) {
        e->Delete();
    }
}

void CheckCriteria(const std::string& text)
{
    // names, types and the columns of rows share one index, so a new field must be added to all
    // three and to the bound of 7 in the name lookup.
    static const char* const names[] = {"Type", "SerialNo", "DW_No", "When", "Flag", "Amount", "Notes"};
    static const short types[] = {dbText, dbText, dbLong, dbDate, dbBoolean, dbDouble, dbMemo};
    const Value rows[2][7] = {
        {Value::Text("700"), Value::Text("12'34"), Value::Long(10), Value::Date(44532.5), Value::Bool(true),
         Value::Double(1.5), Value::Null()},
        {Value::Null(), Value::Text(""), Value::Long(-3), Value::Null(), Value::Bool(false), Value::Double(-1e300),
         Value::Text("*?#[")},
    };
    try {
        Criteria c = Criteria::Parse(text);
        // Bind comes before Matches: it turns field names into column indexes, with -1 for an
        // unknown name.
        c.Bind(
            [](std::string_view, std::string_view name) {
                for (int i = 0; i < 7; ++i)
                    if (CompareTextNoCase(names[i], name) == 0) return i;
                return -1;
            },
            [](int f) { return types[f]; });
        for (auto& row : rows)
            c.Matches(row);
        int field;
        Value hint;
        c.EqualityHint(field, hint);
    } catch (CDaoException* e) {
        e->Delete();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    // Built on the first input and kept for all later ones.
    static std::unique_ptr<Connection> db = [] {
        std::unique_ptr<Connection> c = Connection::OpenMemory();
        c->Exec("CREATE TABLE T (a, b, c, x, y, z, q)");
        c->Exec("CREATE TABLE D (x, y, z)");
        c->Exec("CREATE TABLE E (x, y, z, q)");
        c->Exec("CREATE TABLE PRESET_DEFS (ID, Type, SerialNo)");
        return c;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckCriteria(text);
    CheckTranslation(text);
    CheckPrepare(*db, text);
    return 0;
}
