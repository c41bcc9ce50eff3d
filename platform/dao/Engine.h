// The storage engine under the DAO classes: one SQLite connection per open database, the
// DAO schema model (fields, indexes, relations) read from and written to SQLite, statement
// caching, error translation and transactions. Internal to platform/dao.
//
// Storage conventions (so that a database round-trips what DAO created):
//   - Field types are the declared column types: BIT (dbBoolean, stored -1/0), BYTE, SHORT,
//     LONG, COUNTER (an auto-number that is not the primary key), CURRENCY, SINGLE, DOUBLE,
//     DATETIME (an OLE date, REAL), VARCHAR(n) (dbText of size n), LONGTEXT (dbMemo),
//     VARBINARY(n), LONGBINARY, GUID. An auto-number primary key is the table's
//     "INTEGER PRIMARY KEY AUTOINCREMENT". Texts are COLLATE NOCASE: Jet compares, sorts and
//     indexes texts without regard to case.
//   - The primary index is the table's PRIMARY KEY and is called "PrimaryKey"; index "X" of
//     table "T" is the SQLite index "T:X".
//   - Relations are kept in the table MSysDaoRelations; an enforced one is also a FOREIGN KEY
//     of the foreign table (ON DELETE/UPDATE CASCADE for the cascade attributes).
//   - Files are in WAL mode with synchronous=NORMAL (a commit survives the process being
//     killed; after a power loss the last commits may be missing, the file stays sound) and
//     foreign keys on; a busy database is
//     waited for (busy timeout) before an error is reported.
#pragma once

#include "platform/dao/DaoConstants.h"
#include "platform/dao/DaoValue.h"
#include "platform/dao/JetSql.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dcs::dao
{

struct FieldDef {
    std::string name;
    short type = dbText;
    long size = 0;
    long attributes = 0;
    bool required = false;
    bool allowZeroLength = true;
    std::string defaultValue;
    bool AutoIncrement() const { return (attributes & dbAutoIncrField) != 0; }
};

struct IndexField {
    std::string name;
    bool descending = false;
};

struct IndexDef {
    std::string name;
    std::vector<IndexField> fields;
    bool primary = false;
    bool unique = false;
    bool ignoreNulls = false;
    bool required = false;
    bool foreign = false;
    bool clustered = false;
    std::string sqliteName; // empty for the primary key
};

struct RelationDef {
    std::string name;
    std::string table;        // the primary (parent) table
    std::string foreignTable; // the table whose fields refer to it
    long attributes = 0;
    std::vector<std::pair<std::string, std::string>> fields; // (primary field, foreign field)
    bool Enforced() const { return (attributes & dbRelationDontEnforce) == 0; }
};

struct TableSchema {
    std::string name;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    bool rowidKey = false; // the primary key is the rowid (an auto-number)

    int FindField(std::string_view field) const;
    const IndexDef* FindIndex(std::string_view index) const;
    const IndexDef* Primary() const;
};

// The value kind a DAO field type holds.
Kind KindOfType(short daoType);
// Fixed size in bytes of a DAO type (0 for variable types).
long FixedSizeOfType(short daoType);
// Converts a value for storage in a field of the definition; throws 3421 (no conversion),
// 3349 (overflow) or 3163 (text longer than the field).
Value ConvertForField(const Value& v, const FieldDef& f);

// The DAO field (type, size, attributes) that a declared SQLite column type stands for.
void FieldFromDeclared(const std::string& declared, FieldDef& f);

// A prepared statement shared through the connection's cache.
class Stmt
{
  public:
    Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();
    sqlite3_stmt* get() const { return s_; }

  private:
    sqlite3_stmt* s_;
};
using StmtPtr = std::shared_ptr<Stmt>;

// Binds, steps and resets one statement; the statement is reset and its bindings cleared
// when the use ends (also by an exception).
class StmtUse
{
  public:
    StmtUse(class Connection& c, StmtPtr s);
    StmtUse(const StmtUse&) = delete;
    StmtUse& operator=(const StmtUse&) = delete;
    ~StmtUse();
    void Bind(int index, const Value& v); // 1-based
    // True for a row, false at the end; errors are thrown as DAO errors.
    bool Step();
    int Columns() const;
    // The column as a value of the DAO type (0: by the stored value's own type).
    Value Column(int col, short daoType) const;
    std::int64_t Int64(int col) const;
    std::string Text(int col) const;
    bool IsNull(int col) const;
    sqlite3_stmt* get() const { return s_->get(); }

  private:
    Connection& c_;
    StmtPtr s_;
};

// What an SQLite failure was doing, for the choice of DAO error.
enum class Action { Other, Insert, Update, Delete, Open, Schema };

class Connection
{
  public:
    // Opens a database file (SQLite, or an Access file read-only through the Jet reader).
    static std::unique_ptr<Connection> Open(const std::string& path, bool exclusive, bool readOnly);
    // Creates a new, empty SQLite database; 3204 when the file exists.
    static std::unique_ptr<Connection> Create(const std::string& path);
    // An empty in-memory database (used by the Jet reader and tests).
    static std::unique_ptr<Connection> OpenMemory();
    ~Connection();

    const std::string& Name() const { return name_; }
    bool ReadOnly() const { return readOnly_; }
    bool IsJetFile() const { return jet_; }
    sqlite3* Db() const { return db_; }

    StmtPtr Prepare(const std::string& sql, Action action = Action::Other);
    // Runs internal SQL without values.
    void Exec(const std::string& sql, Action action = Action::Other);
    // Translates an SQLite failure into a DAO error and throws it.
    [[noreturn]] void Fail(int rc, Action action, const std::string& table = {});
    // Marks a change made through this connection (find caches compare it).
    void NoteWrite() { ++writes_; }
    std::uint64_t WriteCount() const { return writes_; }
    // Changes any connection made to the file, as of this connection's last read of it
    // (`refresh` reads the file first).
    std::uint32_t FileVersion(bool refresh);

    // --- schema ---------------------------------------------------------------------------
    std::vector<std::string> TableNames();
    bool HasTable(std::string_view table);
    // The table's definition (cached); 3265 when there is no such table.
    const TableSchema& Table(std::string_view table);
    // Creates the table; `foreignKeys` are enforced relations in which it is the foreign table
    // (recorded by the caller with SaveRelation).
    void CreateTable(const TableSchema& schema, const std::vector<RelationDef>& foreignKeys = {});
    // Records a relation (MSysDaoRelations) without touching any table.
    void SaveRelation(const RelationDef& r);
    void DropTable(const std::string& table);
    void RenameTable(const std::string& from, const std::string& to);
    void AddField(const std::string& table, const FieldDef& field);
    void DropField(const std::string& table, const std::string& field);
    void RenameField(const std::string& table, const std::string& from, const std::string& to);
    void CreateIndex(const std::string& table, const IndexDef& index);
    void DropIndex(const std::string& table, const std::string& index);
    std::vector<RelationDef> Relations();
    void CreateRelation(const RelationDef& relation);
    void DeleteRelation(const std::string& name);
    std::int64_t CountRows(const std::string& table);

    // --- statements -----------------------------------------------------------------------
    struct Prepared {
        TranslatedSql tr;
        StmtPtr stmt;
    };
    // Translates and prepares a Jet statement. With allowParams, names SQLite does not know
    // become parameters (a query definition); otherwise they are error 3061.
    Prepared PrepareJet(const std::string& jet, bool allowParams);
    // Binds the literals and the parameter values (by name; a missing one is error 3061).
    void BindSlots(StmtUse& use, const TranslatedSql& tr, const std::map<std::string, Value>* params);
    // Executes an action statement; returns the number of rows it changed.
    long Execute(const std::string& jet, const std::map<std::string, Value>* params = nullptr);
    long RecordsAffected() const { return affected_; }

    // --- transactions ---------------------------------------------------------------------
    void Begin();
    void Commit();
    void Rollback();
    int TransactionLevel() const { return level_; }

    // --- read snapshot --------------------------------------------------------------------
    // Outside a transaction: the following reads form one read transaction, so they see the
    // file as of the first of them and take its locks once. A write statement, a transaction
    // or any internal statement (Exec) ends the snapshot first. Nothing happens inside a
    // transaction or while a snapshot is held.
    void BeginRead();
    // Ends the snapshot (nothing when none is held).
    void EndRead();
    bool Reading() const { return reading_; }

    // Writes a compacted copy of the database to a new file (3204 when it exists).
    void CopyTo(const std::string& path);

    // The relation error for a failed change of `table` (3200 or 3201).
    [[noreturn]] void RelationFailure(const std::string& table, Action action, const std::vector<Value>* newRow);

  private:
    Connection() = default;
    void Configure(bool exclusive);
    void InvalidateSchema();
    void EnsureMetaTable();
    TableSchema LoadTable(const std::string& table);
    std::string CreateTableSql(const TableSchema& s, const std::string& sqlName,
                               const std::vector<RelationDef>& foreignKeys) const;
    void CreateAux(const TableSchema& s); // indexes and counter triggers
    void DropAux(const std::string& table);
    // Rebuilds the table with a new definition (data kept), outside any transaction.
    void Rebuild(const TableSchema& schema, const std::vector<std::pair<std::string, std::string>>& columnMap);
    // Rebuilds with the given foreign keys; `inside` runs in the same transaction.
    void RebuildWith(const TableSchema& schema, const std::vector<std::pair<std::string, std::string>>& columnMap,
                     const std::vector<RelationDef>& fks, const std::function<void()>& inside);
    void CheckNoTransaction();

    sqlite3* db_ = nullptr;
    std::string name_;
    bool readOnly_ = false;
    bool jet_ = false;
    int level_ = 0;
    bool reading_ = false;
    long affected_ = 0;
    std::uint64_t writes_ = 0;
    std::unordered_map<std::string, StmtPtr> cache_;
    std::map<std::string, TableSchema, std::less<>> schemas_;
    std::int64_t schemaVersion_ = -1;
    friend class JetImporter;
};

// Fills an in-memory connection with the tables, indexes, relations and rows of an Access
// file read through libmdb. Throws 3343 when the file is no Access database.
void ImportJetFile(const std::string& path, Connection& target);

// How long a connection opened from now on waits for a busy database (10 s by default)
// before it reports the lock.
void SetBusyTimeout(int milliseconds);

// "Standard Jet DB"/"Standard ACE DB" at offset 4 of the file.
bool IsJetHeader(const unsigned char* head, size_t n);

} // namespace dcs::dao
