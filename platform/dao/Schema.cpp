// Table definitions, indexes and relations of the SQLite storage (see Engine.h).
#include "platform/dao/DaoException.h"
#include "platform/dao/Engine.h"

#include <sqlite3.h>

#include "platform/base/Text.h"
#include <algorithm>
#include <set>

namespace dcs::dao
{

namespace
{

// Table that records relations, created by the first SaveRelation. Its MSysDao prefix makes
// IsHidden true, so TableNames() does not list it and Table() refuses to open it.
const char* const kMeta = "MSysDaoRelations";
// One control character that separates field names inside a single text column. Split steps over
// it with p + 1, so it has to stay one character long.
const char* const kSep = "\x1f";

using dcs::base::Upper;

using dcs::base::EqualNoCase;

// Tables that callers must neither see nor create: SQLite's own, this layer's records, and the
// temporary copy made by RebuildWith. The lengths 7 and 13 are those of the prefixes and must
// change together with them.
bool IsHidden(const std::string& name)
{
    return name.compare(0, 7, "sqlite_") == 0 || EqualNoCase(name.substr(0, 7), "MSysDao") ||
           name.compare(0, 13, "_dao_rebuild_") == 0;
}

// Packs one side of a relation's field pairs into a text: the pairs (ID, CustID), (Site, CustSite)
// give ID and Site when second is false, CustID and CustSite when it is true, with kSep between
// them. The order of the pairs is kept, because Relations() matches the two texts up again by
// position.
std::string Join(const std::vector<std::pair<std::string, std::string>>& f, bool second)
{
    std::string r;
    for (auto& p : f) {
        if (!r.empty()) r += kSep;
        r += second ? p.second : p.first;
    }
    return r;
}

// Reverse of Join. The result has at least one element: a text without a separator comes back
// whole, and an empty text gives one empty string.
std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> r;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(kSep, start);
        r.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return r;
}

// Column list for an index or a PRIMARY KEY clause. It keeps the sort direction, which NameList
// leaves out because a FOREIGN KEY column list cannot carry one.
std::string ColumnList(const std::vector<IndexField>& fields)
{
    std::string r;
    for (auto& f : fields) {
        if (!r.empty()) r += ", ";
        r += QuoteName(f.name);
        if (f.descending) r += " DESC";
    }
    return r;
}

std::string NameList(const std::vector<std::string>& names)
{
    std::string r;
    for (auto& n : names) {
        if (!r.empty()) r += ", ";
        r += QuoteName(n);
    }
    return r;
}

// Being noreturn, it lets callers use the result of FindField or FindIndex as valid right after
// the check, without an else branch.
[[noreturn]] void NotFound(const std::string& what)
{
    (void)what;
    ThrowDao(kErrUnknownField, "Item not found in this collection.", "DAO.TableDefs");
}

// True when the primary key can be SQLite's rowid itself: one ascending field of type dbLong that
// counts automatically. CreateTableSql then marks the key on the column and writes no PRIMARY KEY
// clause, and CreateAux makes no counter trigger for it. Both have to ask this same function, or a
// key would be declared twice or a counter left without numbering.
bool IsRowidKey(const TableSchema& s)
{
    const IndexDef* pk = s.Primary();
    if (!pk || pk->fields.size() != 1 || pk->fields[0].descending) return false;
    const int f = s.FindField(pk->fields[0].name);
    return f >= 0 && s.fields[static_cast<size_t>(f)].type == dbLong &&
           s.fields[static_cast<size_t>(f)].AutoIncrement();
}

// Runs fn inside a savepoint: all of it or nothing.
template <class Fn> void Atomic(Connection& c, Fn fn)
{
    // A savepoint, unlike BEGIN, also works while a transaction is already open, so these changes
    // can be part of a caller's transaction.
    c.Exec("SAVEPOINT dao_ddl", Action::Schema);
    try {
        fn();
    } catch (...) {
        // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it.
        // The raw sqlite3_exec ignores a failure here, so the exception that started the rollback
        // is the one the caller gets.
        sqlite3_exec(c.Db(), "ROLLBACK TO dao_ddl; RELEASE dao_ddl", nullptr, nullptr, nullptr);
        throw;
    }
    c.Exec("RELEASE dao_ddl", Action::Schema);
}

} // namespace

// Declared in Engine.cpp.
std::string ColumnSqlFor(const FieldDef& f, bool rowidKey, bool allowNotNull);
void FieldFromDeclared(const std::string& declared, FieldDef& f);
std::string DefaultFromSqlText(const std::string& sql);

// Call after each schema change. Clearing the cache ends the life of the references that Table()
// handed out, which is why the methods below work on copies of the TableSchema or its name.
void Connection::InvalidateSchema()
{
    // The version is reset as well, so the next Table() call sees a difference and takes over the
    // current number.
    schemas_.clear();
    schemaVersion_ = -1;
}

std::vector<std::string> Connection::TableNames()
{
    std::vector<std::string> names;
    StmtUse use(*this, Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"));
    while (use.Step()) {
        std::string n = use.Text(0);
        if (!IsHidden(n)) names.push_back(std::move(n));
    }
    return names;
}

// Compares without case and counts a hidden table as absent. Views do not match, as the query asks
// for type 'table'.
bool Connection::HasTable(std::string_view table)
{
    StmtUse use(*this, Prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE"));
    use.Bind(1, Value::Text(std::string(table)));
    return use.Step() && !IsHidden(use.Text(0));
}

// Returns the cached definition, loading it on first use. The reference points into schemas_ and
// is good until the cache is next cleared, which a later call of this method may do; copy the
// result if it has to outlast another call or a schema change.
const TableSchema& Connection::Table(std::string_view table)
{
    std::int64_t version;
    {
        // SQLite raises this number whenever the schema changes, so changes made by another
        // connection or by direct SQL also empty the cache, not just those that call
        // InvalidateSchema().
        StmtUse use(*this, Prepare("PRAGMA schema_version"));
        version = use.Step() ? use.Int64(0) : 0;
    }
    if (version != schemaVersion_) {
        schemas_.clear();
        schemaVersion_ = version;
    }
    // The upper-case key lets Orders and ORDERS share one cache entry.
    const std::string key = Upper(table);
    auto it = schemas_.find(key);
    if (it != schemas_.end()) return it->second;
    if (!HasTable(table)) NotFound(std::string(table));
    TableSchema s = LoadTable(std::string(table));
    return schemas_.emplace(key, std::move(s)).first->second;
}

// Builds the definition from SQLite's own catalogue in three steps: the stored spelling of the
// name, the columns with their key positions, then the indexes. The key of a rowid table needs
// separate handling because SQLite keeps no index for it.
TableSchema Connection::LoadTable(const std::string& table)
{
    TableSchema s;
    {
        // Takes the name as it is stored, since the caller may have written it in another case and
        // later statements and prefixes are built from s.name.
        StmtUse use(*this, Prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE"));
        use.Bind(1, Value::Text(table));
        s.name = use.Step() ? use.Text(0) : table;
    }
    std::vector<std::pair<int, std::string>> pkCols;
    std::vector<std::string> pkDecl;
    {
        StmtUse use(*this,
                    Prepare("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)"));
        use.Bind(1, Value::Text(s.name));
        while (use.Step()) {
            if (use.Int64(5) != 0) continue; // generated or hidden columns
            FieldDef f;
            f.name = use.Text(0);
            const std::string decl = use.Text(1);
            FieldFromDeclared(decl, f);
            f.required = use.Int64(2) != 0;
            if (!use.IsNull(3)) f.defaultValue = DefaultFromSqlText(use.Text(3));
            // The position within the primary key, counted from 1, or 0 for a column outside it.
            // It can differ from the column order: PRIMARY KEY (B, A) gives B 1 and A 2.
            const int pk = static_cast<int>(use.Int64(4));
            if (pk > 0) {
                pkCols.emplace_back(pk, f.name);
                pkDecl.push_back(Upper(decl));
            }
            s.fields.push_back(std::move(f));
        }
    }
    std::sort(pkCols.begin(), pkCols.end());
    if (pkCols.size() == 1 && pkDecl[0] == "INTEGER") {
        s.rowidKey = true;
        FieldDef& f = s.fields[static_cast<size_t>(s.FindField(pkCols[0].second))];
        f.attributes |= dbAutoIncrField;
        f.required = true;
        IndexDef pk;
        pk.name = "PrimaryKey";
        pk.primary = pk.unique = pk.required = true;
        pk.fields.push_back({f.name, false});
        s.indexes.push_back(std::move(pk));
    }
    struct Listed {
        std::string name, origin;
        bool unique;
    };
    // The list is read to its end first, because the loop below runs another query for each index.
    std::vector<Listed> listed;
    {
        StmtUse use(*this, Prepare("SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY seq DESC"));
        use.Bind(1, Value::Text(s.name));
        while (use.Step())
            listed.push_back({use.Text(0), use.Text(2), use.Int64(1) != 0});
    }
    for (auto& l : listed) {
        IndexDef idx;
        idx.sqliteName = l.name;
        idx.unique = l.unique;
        // The index SQLite makes for a PRIMARY KEY clause. It cannot be dropped by name, so
        // sqliteName is left empty and DropIndex takes the rebuild path for it.
        if (l.origin == "pk") {
            idx.name = "PrimaryKey";
            idx.primary = idx.required = true;
            idx.sqliteName.clear();
        } else {
            // Index names are unique per database in SQLite but per table in DAO, so they are
            // stored as table:index. Orders:ByDate on table Orders becomes ByDate; an index
            // without its table's prefix keeps its full name.
            const size_t colon = l.name.find(':');
            idx.name = colon != std::string::npos && EqualNoCase(l.name.substr(0, colon), s.name)
                           ? l.name.substr(colon + 1)
                           : l.name;
        }
        // key = 1 leaves out the extra columns, such as the rowid, that SQLite appends to an index
        // to find the row. The xinfo form is needed because the plain index_info has no sort
        // direction.
        StmtUse use(*this, Prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno"));
        use.Bind(1, Value::Text(l.name));
        while (use.Step())
            idx.fields.push_back({use.Text(0), use.Int64(1) != 0});
        // The primary index goes to the front whatever its place in the list; the others keep the
        // order of the query.
        if (idx.primary)
            s.indexes.insert(s.indexes.begin(), std::move(idx));
        else
            s.indexes.push_back(std::move(idx));
    }
    return s;
}

// Safe to repeat thanks to IF NOT EXISTS. NOCASE on the key column makes two relation names that
// differ in case a conflict, and lets a lookup by Name match in any case.
void Connection::EnsureMetaTable()
{
    Exec(std::string("CREATE TABLE IF NOT EXISTS ") + QuoteName(kMeta) +
             " (\"Name\" TEXT PRIMARY KEY COLLATE NOCASE, \"Table\" TEXT, \"ForeignTable\" TEXT, \"Attributes\" "
             "INTEGER, "
             "\"Fields\" TEXT, \"ForeignFields\" TEXT)",
         Action::Schema);
}

// Merges two sources: the rows of the record table, which also hold relations that are not
// enforced, and the foreign keys SQLite reports for each table. A foreign key that matches a
// recorded relation is skipped, so an enforced relation does not appear twice. In each field pair,
// first belongs to the primary table and second to the foreign table.
std::vector<RelationDef> Connection::Relations()
{
    std::vector<RelationDef> rels;
    bool meta = false;
    {
        // The record table does not exist until a relation has been saved, and preparing a SELECT
        // on a missing table would fail.
        StmtUse use(*this, Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
        use.Bind(1, Value::Text(kMeta));
        meta = use.Step();
    }
    if (meta) {
        StmtUse use(*this,
                    Prepare(std::string("SELECT \"Name\", \"Table\", \"ForeignTable\", \"Attributes\", \"Fields\", "
                                        "\"ForeignFields\" FROM ") +
                            QuoteName(kMeta) + " ORDER BY rowid"));
        while (use.Step()) {
            RelationDef r;
            r.name = use.Text(0);
            r.table = use.Text(1);
            r.foreignTable = use.Text(2);
            r.attributes = static_cast<long>(use.Int64(3));
            const auto a = Split(use.Text(4));
            const auto b = Split(use.Text(5));
            // Pairs are rebuilt by position; a name without a partner on the other side is
            // dropped.
            for (size_t k = 0; k < a.size() && k < b.size(); ++k)
                r.fields.emplace_back(a[k], b[k]);
            rels.push_back(std::move(r));
        }
    }
    // Foreign keys made elsewhere (not recorded here) are relations as well.
    for (const std::string& t : TableNames()) {
        // A foreign key over several columns comes as several rows with the same id. Grouping by
        // id joins them into one relation, and ordering by seq keeps the columns in their declared
        // order.
        std::map<std::int64_t, RelationDef> fks;
        StmtUse use(*this, Prepare("SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM "
                                   "pragma_foreign_key_list(?1) ORDER BY id, seq"));
        use.Bind(1, Value::Text(t));
        while (use.Step()) {
            RelationDef& r = fks[use.Int64(0)];
            r.table = use.Text(1);
            r.foreignTable = t;
            // SQLite reports NULL for the parent column when the key was declared without one. It
            // is stored as an empty name and filled in further down.
            r.fields.emplace_back(use.IsNull(3) ? std::string() : use.Text(3), use.Text(2));
            if (use.Text(4) == "CASCADE") r.attributes |= dbRelationUpdateCascade;
            if (use.Text(5) == "CASCADE") r.attributes |= dbRelationDeleteCascade;
        }
        for (auto& [id, r] : fks) {
            bool known = false;
            for (auto& m : rels)
                if (m.Enforced() && EqualNoCase(m.table, r.table) && EqualNoCase(m.foreignTable, r.foreignTable) &&
                    m.fields.size() == r.fields.size()) {
                    // Only the foreign side's fields are compared, in order. The parent names may
                    // still be empty at this point, so they cannot take part in the match.
                    bool same = true;
                    for (size_t k = 0; k < r.fields.size(); ++k)
                        if (!EqualNoCase(m.fields[k].second, r.fields[k].second)) same = false;
                    if (same) known = true;
                }
            if (known) continue;
            if (r.fields[0].first.empty()) { // references the parent's primary key
                if (HasTable(r.table)) {
                    const IndexDef* pk = Table(r.table).Primary();
                    // Fills the names from the parent's primary key by position. If the parent
                    // table or its key is missing, the names stay empty.
                    for (size_t k = 0; pk && k < r.fields.size() && k < pk->fields.size(); ++k)
                        r.fields[k].first = pk->fields[k].name;
                }
            }
            // No DAO name is recorded for such a key, so one is formed from the two tables:
            // Customers and Orders give CustomersOrders.
            r.name = r.table + r.foreignTable;
            rels.push_back(std::move(r));
        }
    }
    return rels;
}

// Writes the CREATE TABLE text without running it. sqlName must already be quoted and may differ
// from s.name, which is how RebuildWith creates the copy under a temporary name. foreignKeys are
// the relations in which this table is the foreign side.
std::string Connection::CreateTableSql(const TableSchema& s, const std::string& sqlName,
                                       const std::vector<RelationDef>& foreignKeys) const
{
    const bool rowid = IsRowidKey(s);
    const IndexDef* pk = s.Primary();
    std::string sql = "CREATE TABLE " + sqlName + " (";
    for (size_t i = 0; i < s.fields.size(); ++i) {
        if (i) sql += ", ";
        const bool isKey = rowid && EqualNoCase(pk->fields[0].name, s.fields[i].name);
        sql += ColumnSqlFor(s.fields[i], isKey, true);
    }
    // A key that is the rowid is already marked on its column by ColumnSqlFor; a second
    // declaration would be an error in SQLite.
    if (pk && !rowid) sql += ", PRIMARY KEY (" + ColumnList(pk->fields) + ")";
    for (auto& r : foreignKeys) {
        std::vector<std::string> mine, theirs;
        // Seen from the table being created, the second name of a pair is its own column and the
        // first is the parent's.
        for (auto& f : r.fields) {
            theirs.push_back(f.first);
            mine.push_back(f.second);
        }
        sql += ", CONSTRAINT " + QuoteName(r.name) + " FOREIGN KEY (" + NameList(mine) + ") REFERENCES " +
               QuoteName(r.table) + " (" + NameList(theirs) + ")";
        if (r.attributes & dbRelationDeleteCascade) sql += " ON DELETE CASCADE";
        if (r.attributes & dbRelationUpdateCascade) sql += " ON UPDATE CASCADE";
    }
    return sql + ")";
}

// Creates what belongs to a table but stands outside its CREATE TABLE text: the secondary indexes
// and the counter triggers. Their names contain s.name, so the table must already bear its final
// name.
void Connection::CreateAux(const TableSchema& s)
{
    for (auto& idx : s.indexes) {
        // The primary key came with the table itself.
        if (idx.primary) continue;
        Exec(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + QuoteName(s.name + ":" + idx.name) +
                 " ON " + QuoteName(s.name) + " (" + ColumnList(idx.fields) + ")",
             Action::Schema);
    }
    const bool rowid = IsRowidKey(s);
    for (auto& f : s.fields) {
        // s.Primary() is reached only when rowid is true, and IsRowidKey has then made sure that a
        // primary index exists.
        if (!f.AutoIncrement() || (rowid && EqualNoCase(s.Primary()->fields[0].name, f.name))) continue;
        // An auto-number that is not the rowid: the next number after the highest.
        const std::string t = QuoteName(s.name), c = QuoteName(f.name);
        // The trigger acts when a row is inserted with Null in the counter column; a value given
        // by the caller is kept. The new row's own Null does not count in MAX: with 3 and 7
        // present the row gets 8, and in an empty table IFNULL turns the missing maximum into 0,
        // so the first row gets 1.
        Exec("CREATE TRIGGER " + QuoteName(s.name + ":counter:" + f.name) + " AFTER INSERT ON " + t +
                 " FOR EACH ROW WHEN NEW." + c + " IS NULL BEGIN UPDATE " + t + " SET " + c + " = (SELECT IFNULL(MAX(" +
                 c + "), 0) + 1 FROM " + t + ") WHERE rowid = NEW.rowid; END",
             Action::Schema);
    }
}

// Counterpart of CreateAux, used before a rename because index and trigger names hold the table
// name. The condition on sql leaves out the automatic indexes of PRIMARY KEY and UNIQUE clauses,
// which SQLite does not let anyone drop.
void Connection::DropAux(const std::string& table)
{
    // The statements are collected first and run afterwards, so that sqlite_master is not changed
    // while it is being read.
    std::vector<std::string> drops;
    {
        StmtUse use(*this, Prepare("SELECT type, name FROM sqlite_master WHERE tbl_name = ?1 COLLATE NOCASE AND "
                                   "type IN ('index', 'trigger') AND sql IS NOT NULL"));
        use.Bind(1, Value::Text(table));
        while (use.Step())
            drops.push_back((use.Text(0) == "index" ? "DROP INDEX " : "DROP TRIGGER ") + QuoteName(use.Text(1)));
    }
    for (auto& d : drops)
        Exec(d, Action::Schema);
}

// Checks the whole definition before the first statement runs, then creates the table with its
// indexes and triggers in one savepoint, so a failing index leaves no table behind.
void Connection::CreateTable(const TableSchema& schema, const std::vector<RelationDef>& foreignKeys)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.TableDefs");
    if (schema.name.empty() || IsHidden(schema.name))
        ThrowDao(3125, "'" + schema.name + "' is not a valid name.", "DAO.TableDefs");
    if (HasTable(schema.name)) ThrowDao(3010, "Table '" + schema.name + "' already exists.", "DAO.TableDefs");
    if (schema.fields.empty()) ThrowDao(3264, "No field defined--cannot append TableDef or Index.", "DAO.TableDefs");
    // Names are compared in upper case, as SQLite does not tell column names apart by case: ID and
    // Id count as the same field.
    std::set<std::string> seen;
    for (auto& f : schema.fields)
        if (f.name.empty() || !seen.insert(Upper(f.name)).second)
            ThrowDao(3191, "Cannot define field more than once.", "DAO.TableDefs");
    int primaries = 0;
    for (auto& idx : schema.indexes) {
        if (idx.primary) ++primaries;
        if (idx.fields.empty()) ThrowDao(3264, "No field defined--cannot append TableDef or Index.", "DAO.TableDefs");
        for (auto& f : idx.fields)
            if (schema.FindField(f.name) < 0) NotFound(f.name);
    }
    if (primaries > 1) ThrowDao(3283, "Primary key already exists.", "DAO.TableDefs");
    Atomic(*this, [&] {
        Exec(CreateTableSql(schema, QuoteName(schema.name), foreignKeys), Action::Schema);
        CreateAux(schema);
    });
    InvalidateSchema();
}

void Connection::DropTable(const std::string& table)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.TableDefs");
    // A copy of the stored name, because Relations() can call Table() again and empty the cache.
    const std::string name = Table(table).name;
    // A relation on either side blocks the drop, recorded or read from a foreign key. Indexes and
    // triggers need no step of their own, since SQLite drops them with the table.
    for (auto& r : Relations())
        if (EqualNoCase(r.table, name) || EqualNoCase(r.foreignTable, name))
            ThrowDao(kErrInRelationship,
                     "Can't delete or change the table '" + name + "'. It is part of one or more relationships.",
                     "DAO.TableDefs");
    Exec("DROP TABLE " + QuoteName(name), Action::Schema);
    InvalidateSchema();
}

// Renames the table together with what carries its name: indexes and triggers are dropped and made
// again under the new prefix, and the recorded relations are updated. All of it shares one
// savepoint, so the records cannot end up naming a table that does not exist.
void Connection::RenameTable(const std::string& from, const std::string& to)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.TableDefs");
    const TableSchema old = Table(from);
    if (to.empty() || IsHidden(to)) ThrowDao(3125, "'" + to + "' is not a valid name.", "DAO.TableDefs");
    if (!EqualNoCase(old.name, to) && HasTable(to))
        ThrowDao(3010, "Table '" + to + "' already exists.", "DAO.TableDefs");
    const bool meta = [&] {
        StmtUse use(*this, Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
        use.Bind(1, Value::Text(kMeta));
        return use.Step();
    }();
    Atomic(*this, [&] {
        // Has to come before the rename; LoadTable would otherwise find indexes with the old
        // prefix and report their full names.
        DropAux(old.name);
        Exec("ALTER TABLE " + QuoteName(old.name) + " RENAME TO " + QuoteName(to), Action::Schema);
        TableSchema renamed = old;
        renamed.name = to;
        CreateAux(renamed);
        if (meta) {
            // Both columns are updated, as the table may be the primary side of one relation and
            // the foreign side of another, or both sides of the same one.
            for (const char* col : {"Table", "ForeignTable"}) {
                StmtUse use(*this, Prepare(std::string("UPDATE ") + QuoteName(kMeta) + " SET " + QuoteName(col) +
                                           " = ?1 WHERE " + QuoteName(col) + " = ?2 COLLATE NOCASE"));
                use.Bind(1, Value::Text(to));
                use.Bind(2, Value::Text(old.name));
                use.Step();
            }
        }
    });
    InvalidateSchema();
}

// Adds the column in place, without a rebuild. A counting field of type dbLong also gets numbers
// for the existing rows and a trigger for new ones.
void Connection::AddField(const std::string& table, const FieldDef& field)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Fields");
    TableSchema s = Table(table);
    if (field.name.empty() || s.FindField(field.name) >= 0)
        ThrowDao(3191, "Cannot define field more than once.", "DAO.Fields");
    Atomic(*this, [&] {
        // A new column cannot be NOT NULL without a default: existing rows stay Null.
        Exec("ALTER TABLE " + QuoteName(s.name) + " ADD COLUMN " +
                 ColumnSqlFor(field, false, !field.defaultValue.empty()),
             Action::Schema);
        if (field.AutoIncrement() && field.type == dbLong) {
            // Rowids are distinct, so existing rows get distinct numbers: rows 1, 2 and 5 receive
            // 1, 2 and 5, and the trigger then goes on with 6.
            Exec("UPDATE " + QuoteName(s.name) + " SET " + QuoteName(field.name) + " = rowid", Action::Schema);
            // A cut-down definition with one field and no indexes, so that CreateAux makes just
            // this field's trigger and does not try to create the table's existing indexes again.
            TableSchema only;
            only.name = s.name;
            only.fields.push_back(field);
            CreateAux(only);
        }
    });
    InvalidateSchema();
}

// Refuses a field that an index or a relation uses, and the last field of a table, since a SQLite
// table needs at least one column.
void Connection::DropField(const std::string& table, const std::string& field)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Fields");
    const TableSchema s = Table(table);
    const int f = s.FindField(field);
    if (f < 0) NotFound(field);
    const std::string name = s.fields[static_cast<size_t>(f)].name;
    for (auto& idx : s.indexes)
        for (auto& k : idx.fields)
            if (EqualNoCase(k.name, name))
                ThrowDao(kErrFieldInIndex, "Can't delete a field that is part of an index or is needed by the system.",
                         "DAO.Fields");
    for (auto& r : Relations())
        for (auto& p : r.fields)
            if ((EqualNoCase(r.table, s.name) && EqualNoCase(p.first, name)) ||
                (EqualNoCase(r.foreignTable, s.name) && EqualNoCase(p.second, name)))
                ThrowDao(kErrInRelationship,
                         "Can't delete or change the field '" + name + "'. It is part of one or more relationships.",
                         "DAO.Fields");
    if (s.fields.size() == 1) ThrowDao(3264, "No field defined--cannot append TableDef or Index.", "DAO.Fields");
    Atomic(*this, [&] {
        // The counter trigger refers to the column, and SQLite refuses to drop a column that a
        // trigger still uses. IF EXISTS covers the fields that have no trigger.
        Exec("DROP TRIGGER IF EXISTS " + QuoteName(s.name + ":counter:" + name), Action::Schema);
        Exec("ALTER TABLE " + QuoteName(s.name) + " DROP COLUMN " + QuoteName(name), Action::Schema);
    });
    InvalidateSchema();
}

// SQLite carries the new column name into the table's indexes and foreign keys itself. The counter
// trigger, whose name contains the field name, and the recorded relations are handled here.
void Connection::RenameField(const std::string& table, const std::string& from, const std::string& to)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Fields");
    const TableSchema s = Table(table);
    const int f = s.FindField(from);
    if (f < 0) NotFound(from);
    const std::string old = s.fields[static_cast<size_t>(f)].name;
    // A change of case alone is let through, because FindField would then find the very field
    // being renamed.
    if (to.empty() || (!EqualNoCase(old, to) && s.FindField(to) >= 0))
        ThrowDao(3191, "Cannot define field more than once.", "DAO.Fields");
    // Read before the rename, so the pairs still hold the old name that the loop below looks for.
    std::vector<RelationDef> rels = Relations();
    const bool meta = [&] {
        StmtUse use(*this, Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
        use.Bind(1, Value::Text(kMeta));
        return use.Step();
    }();
    Atomic(*this, [&] {
        Exec("DROP TRIGGER IF EXISTS " + QuoteName(s.name + ":counter:" + old), Action::Schema);
        Exec("ALTER TABLE " + QuoteName(s.name) + " RENAME COLUMN " + QuoteName(old) + " TO " + QuoteName(to),
             Action::Schema);
        FieldDef renamed = s.fields[static_cast<size_t>(f)];
        renamed.name = to;
        if (renamed.AutoIncrement() && !s.rowidKey) {
            TableSchema only;
            only.name = s.name;
            only.fields.push_back(renamed);
            CreateAux(only);
        }
        // Leaves only the lambda; Atomic then releases the savepoint, and the rename stands.
        if (!meta) return;
        for (auto& r : rels) {
            bool changed = false;
            for (auto& p : r.fields) {
                // Two separate tests, not an else: in a relation of a table with itself the field
                // can be on both sides.
                if (EqualNoCase(r.table, s.name) && EqualNoCase(p.first, old)) {
                    p.first = to;
                    changed = true;
                }
                if (EqualNoCase(r.foreignTable, s.name) && EqualNoCase(p.second, old)) {
                    p.second = to;
                    changed = true;
                }
            }
            if (!changed) continue;
            StmtUse use(*this, Prepare(std::string("UPDATE ") + QuoteName(kMeta) +
                                       " SET \"Fields\" = ?1, \"ForeignFields\" = ?2 WHERE \"Name\" = ?3"));
            // Both texts are written even if one side changed, so they stay equal in length and
            // order for Split.
            use.Bind(1, Value::Text(Join(r.fields, false)));
            use.Bind(2, Value::Text(Join(r.fields, true)));
            use.Bind(3, Value::Text(r.name));
            use.Step();
        }
    });
    InvalidateSchema();
}

// Going through Table() gives the stored name and raises the usual error for an unknown or hidden
// table, before any SQL is built from it.
std::int64_t Connection::CountRows(const std::string& table)
{
    StmtUse use(*this, Prepare("SELECT count(*) FROM " + QuoteName(Table(table).name)));
    return use.Step() ? use.Int64(0) : 0;
}

// Rebuild for changes that leave the relations alone. The new table is created from scratch, so
// the enforced relations in which it is the foreign side are gathered and passed on; without them
// their foreign keys would be lost.
void Connection::Rebuild(const TableSchema& schema, const std::vector<std::pair<std::string, std::string>>& columnMap)
{
    // Rebuild with an explicit set of foreign keys: see the overload in CreateRelation/DeleteRelation.
    std::vector<RelationDef> fks;
    for (auto& r : Relations())
        if (r.Enforced() && EqualNoCase(r.foreignTable, schema.name)) fks.push_back(r);
    RebuildWith(schema, columnMap, fks, [] {});
}

// SQLite cannot add or remove a primary or foreign key on an existing table, so a new table is
// created under a temporary name, filled, and put in the old one's place. columnMap holds pairs of
// new and old column names; a column left out of it takes its default. inside runs within the same
// transaction, so its changes stand or fall with the rebuild.
void Connection::RebuildWith(const TableSchema& schema,
                             const std::vector<std::pair<std::string, std::string>>& columnMap,
                             const std::vector<RelationDef>& fks, const std::function<void()>& inside)
{
    CheckNoTransaction();
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.TableDefs");
    const std::string tmp = "_dao_rebuild_" + schema.name;
    // With enforcement on, dropping the old table would first delete its rows, which could cascade
    // into child tables or fail. It must be off before BEGIN.
    Exec("PRAGMA foreign_keys=OFF", Action::Schema);
    try {
        // IMMEDIATE takes the write lock at once, so no other connection can write between the
        // copy and the drop.
        Exec("BEGIN IMMEDIATE", Action::Schema);
        try {
            // Keeps the last number given out for an AUTOINCREMENT table, as the copy knows only
            // the rows still present; -1 means none is recorded. If 50 was given out but the
            // highest remaining row is 40, the new table would start again at 41.
            std::int64_t seq = -1;
            {
                // sqlite_sequence exists only once a table with AUTOINCREMENT has been created, so
                // its presence is tested before it is queried.
                StmtUse has(*this, Prepare("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'"));
                if (has.Step()) {
                    StmtUse use(*this, Prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1 COLLATE NOCASE"));
                    use.Bind(1, Value::Text(schema.name));
                    if (use.Step()) seq = use.Int64(0);
                }
            }
            Exec(CreateTableSql(schema, QuoteName(tmp), fks), Action::Schema);
            std::string to, from;
            for (auto& [newName, oldName] : columnMap) {
                if (!to.empty()) {
                    to += ", ";
                    from += ", ";
                }
                to += QuoteName(newName);
                from += QuoteName(oldName);
            }
            // Both column lists are written out, so the order of the columns in the old and new
            // table may differ.
            if (!to.empty())
                Exec("INSERT INTO " + QuoteName(tmp) + " (" + to + ") SELECT " + from + " FROM " +
                         QuoteName(schema.name),
                     Action::Insert);
            Exec("DROP TABLE " + QuoteName(schema.name), Action::Schema);
            Exec("ALTER TABLE " + QuoteName(tmp) + " RENAME TO " + QuoteName(schema.name), Action::Schema);
            // After the drop and the rename: index names are unique in the whole database, and
            // until then the old table still holds them. It also means that no counter trigger
            // fires during the copy.
            CreateAux(schema);
            if (seq >= 0) {
                // max keeps the higher of the two numbers: with 40 from the copy and 50
                // remembered, the next row gets 51.
                StmtUse use(*this, Prepare("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = ?2"));
                use.Bind(1, Value::Long(seq));
                use.Bind(2, Value::Text(schema.name));
                use.Step();
            }
            // Runs before the check and the commit, so an exception from it undoes the rebuild
            // too.
            inside();
            {
                StmtUse check(*this, Prepare("SELECT count(*) FROM pragma_foreign_key_check"));
                if (check.Step() && check.Int64(0) > 0)
                    ThrowDao(kErrRelationViolation,
                             "Can't create or change the relationship: data in table '" + schema.name +
                                 "' violates referential integrity rules.",
                             "DAO.Relations");
            }
            Exec("COMMIT", Action::Schema);
        } catch (...) {
            // Raw call, so that a failing rollback does not replace the exception being passed on.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (...) {
        sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
        InvalidateSchema();
        throw;
    }
    Exec("PRAGMA foreign_keys=ON", Action::Schema);
    InvalidateSchema();
}

namespace
{

// Column map for a rebuild that changes keys or constraints but no columns; every field of s must
// already exist in the table.
std::vector<std::pair<std::string, std::string>> SameColumns(const TableSchema& s)
{
    std::vector<std::pair<std::string, std::string>> m;
    for (auto& f : s.fields)
        m.emplace_back(f.name, f.name);
    return m;
}

} // namespace

// An ordinary index is created in place. A primary key goes through Rebuild, so it cannot be added
// while a transaction is open.
void Connection::CreateIndex(const std::string& table, const IndexDef& index)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Indexes");
    TableSchema s = Table(table);
    // The colon separates table and index in the stored name, so it is not allowed in the index
    // name itself.
    if (index.name.empty() || index.name.find(':') != std::string::npos)
        ThrowDao(3125, "'" + index.name + "' is not a valid name.", "DAO.Indexes");
    if (s.FindIndex(index.name))
        ThrowDao(3375, "Table '" + s.name + "' already has an index named '" + index.name + "'.", "DAO.Indexes");
    if (index.fields.empty()) ThrowDao(3264, "No field defined--cannot append TableDef or Index.", "DAO.Indexes");
    // Works on a copy, in which the field names take the spelling of the table.
    IndexDef idx = index;
    for (auto& f : idx.fields) {
        const int k = s.FindField(f.name);
        if (k < 0) NotFound(f.name);
        f.name = s.fields[static_cast<size_t>(k)].name;
    }
    if (idx.primary) {
        if (s.Primary()) ThrowDao(3283, "Primary key already exists.", "DAO.Indexes");
        idx.unique = idx.required = true;
        // s is a copy of the cached definition; with the key added it describes the table that
        // Rebuild is to produce.
        s.indexes.insert(s.indexes.begin(), idx);
        Rebuild(s, SameColumns(s));
        return;
    }
    Atomic(*this, [&] {
        Exec(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + QuoteName(s.name + ":" + idx.name) +
                 " ON " + QuoteName(s.name) + " (" + ColumnList(idx.fields) + ")",
             Action::Schema);
    });
    InvalidateSchema();
}

// Drops a secondary index by its SQLite name and the primary key by a rebuild without it, after
// making sure that no enforced relation depends on it.
void Connection::DropIndex(const std::string& table, const std::string& index)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Indexes");
    TableSchema s = Table(table);
    const IndexDef* idx = s.FindIndex(index);
    if (!idx) NotFound(index);
    // A non-unique index cannot support a relation, so the search is skipped for it.
    if (idx->unique) {
        // An enforced relation needs a unique index on the primary table's fields.
        for (auto& r : Relations()) {
            if (!r.Enforced() || !EqualNoCase(r.table, s.name) || r.fields.size() != idx->fields.size()) continue;
            // Compared as sets in upper case: an index on (B, A) supports a relation on (A, B).
            std::set<std::string> a, b;
            for (auto& p : r.fields)
                a.insert(Upper(p.first));
            for (auto& f : idx->fields)
                b.insert(Upper(f.name));
            if (a != b) continue;
            // Another unique index on the same fields can take over. With a primary key and a
            // unique index both on ID, either one may be dropped, but then the remaining one is
            // held by the relation.
            int others = 0;
            for (auto& o : s.indexes) {
                // Comparing addresses works because idx points into this same vector, s.indexes.
                if (&o == idx || !o.unique || o.fields.size() != idx->fields.size()) continue;
                std::set<std::string> c;
                for (auto& f : o.fields)
                    c.insert(Upper(f.name));
                if (c == a) ++others;
            }
            if (others == 0)
                ThrowDao(kErrInRelationship,
                         "Can't delete or change the index '" + index + "'. It is part of one or more relationships.",
                         "DAO.Indexes");
        }
    }
    // The erase turns idx into a stale pointer, so this branch ends with the rebuild and does not
    // touch it again.
    if (idx->primary) {
        // Without the key an auto-number stays an auto-number (a counter column).
        s.indexes.erase(s.indexes.begin() + (idx - s.indexes.data()));
        Rebuild(s, SameColumns(s));
        return;
    }
    if (idx->sqliteName.empty())
        ThrowDao(kErrNotSupported, "Operation is not supported for this type of object.", "DAO.Indexes");
    Exec("DROP INDEX " + QuoteName(idx->sqliteName), Action::Schema);
    InvalidateSchema();
}

// Inserts the record and creates the table for it if needed. It opens no savepoint of its own:
// CreateRelation calls it inside Atomic or inside RebuildWith, so that record and foreign key
// appear together.
void Connection::SaveRelation(const RelationDef& r)
{
    EnsureMetaTable();
    StmtUse use(*this,
                Prepare(std::string("INSERT INTO ") + QuoteName(kMeta) +
                            " (\"Name\", \"Table\", \"ForeignTable\", \"Attributes\", \"Fields\", \"ForeignFields\") "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        Action::Insert));
    use.Bind(1, Value::Text(r.name));
    use.Bind(2, Value::Text(r.table));
    use.Bind(3, Value::Text(r.foreignTable));
    use.Bind(4, Value::Long(r.attributes));
    use.Bind(5, Value::Text(Join(r.fields, false)));
    use.Bind(6, Value::Text(Join(r.fields, true)));
    use.Step();
}

// A relation that is not enforced is just recorded. An enforced one also becomes a foreign key,
// which needs a rebuild of the foreign table and therefore no open transaction.
void Connection::CreateRelation(const RelationDef& relation)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Relations");
    if (relation.name.empty()) ThrowDao(3125, "'' is not a valid name.", "DAO.Relations");
    // Relations() also returns the names formed for foreign keys without a record, so these are
    // taken as well.
    for (auto& r : Relations())
        if (EqualNoCase(r.name, relation.name))
            ThrowDao(kErrObjectExists, "Object '" + relation.name + "' already exists.", "DAO.Relations");
    if (relation.fields.empty()) ThrowDao(3264, "No field defined--cannot append Relation.", "DAO.Relations");
    RelationDef r = relation;
    // Copies, because the second Table() call may clear the cache that the first result lives in.
    const TableSchema parent = Table(r.table);
    const TableSchema child = Table(r.foreignTable);
    r.table = parent.name;
    r.foreignTable = child.name;
    // Replaces the names given by the caller with the stored spelling, which is what gets recorded
    // and written into the foreign key.
    for (auto& p : r.fields) {
        const int a = parent.FindField(p.first), b = child.FindField(p.second);
        if (a < 0 || b < 0) NotFound(a < 0 ? p.first : p.second);
        p.first = parent.fields[static_cast<size_t>(a)].name;
        p.second = child.fields[static_cast<size_t>(b)].name;
    }
    if (!r.Enforced()) {
        Atomic(*this, [&] { SaveRelation(r); });
        return;
    }
    // The primary side needs a unique index on exactly the related fields.
    std::set<std::string> keys;
    for (auto& p : r.fields)
        keys.insert(Upper(p.first));
    bool unique = false;
    // The order of the fields does not matter, but their number does: a unique index on (A, B)
    // does not make A alone unique.
    for (auto& idx : parent.indexes) {
        if (!idx.unique || idx.fields.size() != keys.size()) continue;
        std::set<std::string> c;
        for (auto& f : idx.fields)
            c.insert(Upper(f.name));
        if (c == keys) unique = true;
    }
    // SQLite has the same demand on the parent columns of a foreign key and would otherwise report
    // a mismatch later, when rows are written.
    if (!unique)
        ThrowDao(kErrNoUniqueIndex, "No unique index found for the referenced field of the primary table.",
                 "DAO.Relations");
    std::vector<RelationDef> fks;
    // The existing foreign keys have to be listed again, since the rebuilt table has just those
    // passed in. The new relation is not recorded yet, so it is added by hand.
    for (auto& e : Relations())
        if (e.Enforced() && EqualNoCase(e.foreignTable, child.name)) fks.push_back(e);
    fks.push_back(r);
    // If existing rows break the new relation, the check in RebuildWith throws and neither the
    // foreign key nor the record remains.
    RebuildWith(child, SameColumns(child), fks, [&] { SaveRelation(r); });
}

// Removes the record and, for an enforced relation, rebuilds the foreign table with its other
// foreign keys but without this one.
void Connection::DeleteRelation(const std::string& name)
{
    if (readOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Relations");
    std::vector<RelationDef> rels = Relations();
    auto it = std::find_if(rels.begin(), rels.end(), [&](const RelationDef& r) { return EqualNoCase(r.name, name); });
    if (it == rels.end()) NotFound(name);
    // A copy of the definition, used by the lambda and the checks below.
    const RelationDef gone = *it;
    // Deletes the record. A relation read from a foreign key may have none, and the record table
    // itself may be missing; both cases pass without an error.
    auto forget = [&] {
        StmtUse has(*this, Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
        has.Bind(1, Value::Text(kMeta));
        if (!has.Step()) return;
        StmtUse use(*this, Prepare(std::string("DELETE FROM ") + QuoteName(kMeta) + " WHERE \"Name\" = ?1"));
        use.Bind(1, Value::Text(gone.name));
        use.Step();
    };
    if (!gone.Enforced()) {
        Atomic(*this, forget);
        return;
    }
    const TableSchema child = Table(gone.foreignTable);
    std::vector<RelationDef> fks;
    for (auto& e : rels)
        if (e.Enforced() && EqualNoCase(e.foreignTable, child.name) && !EqualNoCase(e.name, gone.name))
            fks.push_back(e);
    // forget runs inside the rebuild's transaction, so a failure leaves both the record and the
    // foreign key in place.
    RebuildWith(child, SameColumns(child), fks, forget);
}

} // namespace dcs::dao
