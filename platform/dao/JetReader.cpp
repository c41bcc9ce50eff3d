// Reads an Access (Jet 3/Jet 4/ACE) file through libmdb into an SQLite database, so that the
// file can be read with every DAO call (and written out in SQLite form by CompactDatabase).
#include "platform/dao/DaoException.h"
#include "platform/dao/Engine.h"

#include <mdbtools.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace dcs::dao
{

namespace
{

// Lets unique_ptr own the libmdb handle, so that a throw out of Reader::Run still closes the file.
struct MdbCloser {
    void operator()(MdbHandle* h) const { mdb_close(h); }
};
struct TableCloser {
    void operator()(MdbTableDef* t) const { mdb_free_tabledef(t); }
};

// Builds an integer from n little-endian bytes (n at most 8) by starting at the highest one: the
// bytes 34 12 give 0x12, then 0x1234. The result is unsigned; a caller that wants a sign casts it
// to the signed type of the same width, so FF FF becomes 65535 and then -1 as an int16_t.
std::uint64_t ReadLe(const unsigned char* p, int n)
{
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Must stay in step with ReadValue, which picks the stored value by the same column types. A
// numeric column becomes a double, so digits beyond a double's precision are lost.
short DaoTypeOf(const MdbColumn* col)
{
    switch (col->col_type) {
    case MDB_BOOL:
        return dbBoolean;
    case MDB_BYTE:
        return dbByte;
    case MDB_INT:
        return dbInteger;
    case MDB_LONGINT:
    case MDB_COMPLEX:
        return dbLong;
    case MDB_MONEY:
        return dbCurrency;
    case MDB_FLOAT:
        return dbSingle;
    case MDB_DOUBLE:
    case MDB_NUMERIC:
        return dbDouble;
    case MDB_DATETIME:
        return dbDate;
    case MDB_BINARY:
        return dbBinary;
    case MDB_TEXT:
        return dbText;
    case MDB_OLE:
        return dbLongBinary;
    case MDB_MEMO:
        return dbMemo;
    case MDB_REPID:
        return dbGUID;
    // A column of another type is still created, so that field positions keep matching the file;
    // ReadValue returns Null for its values.
    default:
        return dbMemo;
    }
}

// libmdb reports a page it cannot read on the standard streams (and dumps pages it does not
// understand on stdout), then goes on with what it has. While a file is read, both streams
// point at a memory stream instead: what libmdb wrote there stays out of the program's output
// and marks the file as damaged. One file at a time, as the streams are the process's.
class LibraryComplaints
{
  public:
    // Takes the process-wide lock before touching the streams and holds it as long as the object
    // lives, so a second object on the same thread must not be made meanwhile. When the memory
    // stream cannot be opened, the streams stay as they are and Any reports false.
    LibraryComplaints() : lock_(Mutex())
    {
        sink_ = open_memstream(&text_, &size_);
        if (!sink_) return;
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = stdout;
        err_ = stderr;
        stdout = sink_;
        stderr = sink_;
    }
    LibraryComplaints(const LibraryComplaints&) = delete;
    LibraryComplaints& operator=(const LibraryComplaints&) = delete;
    ~LibraryComplaints()
    {
        Stop();
        std::free(text_);
    }

    // Whether libmdb wrote anything so far.
    bool Any()
    {
        // A memory stream updates text_ and size_ only when it is flushed or closed; without the
        // flush, size_ could still be 0 after libmdb had written something.
        if (sink_) std::fflush(sink_);
        return size_ > 0;
    }

  private:
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    // Restores the streams before closing the sink, so that stdout and stderr never point at a
    // closed stream. The text buffer may be freed only after this, since fclose still writes to
    // it.
    void Stop()
    {
        if (!sink_) return;
        stdout = out_;
        stderr = err_;
        std::fclose(sink_);
        sink_ = nullptr;
    }

    // Declared first, so it is released last: the destructor has put the streams back before
    // another thread can redirect them.
    std::unique_lock<std::mutex> lock_;
    FILE* sink_ = nullptr;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
};

// Copies one Access file into the target connection. Run checks the file's size and catalogue,
// collects the relations, then creates and fills the tables in one transaction, and finally tests
// the relations against the copied rows. Since libmdb tends to carry on after a read error, damage
// is detected by comparing row counts and by looking for output from the library; either ends in
// Corrupt. An object is meant for a single Run.
class Reader
{
  public:
    Reader(const std::string& path, Connection& target) : path_(path), c_(target) {}

    void Run()
    {
        mdb_.reset(mdb_open(path_.c_str(), MDB_NOFLAGS));
        if (!mdb_) Corrupt();
        // Jet writes whole pages: a part page at the end is a cut file.
        struct stat st {
        };
        // The page size is tested before it is used as a divisor. With pages of 4096 bytes, a file
        // of 10000 bytes leaves a remainder of 1808 and is refused.
        if (::stat(path_.c_str(), &st) != 0 || mdb_->fmt->pg_size <= 0 || st.st_size % mdb_->fmt->pg_size != 0)
            Corrupt();
        // Comes before mdb_read_catalog, which would return a shortened list of tables without
        // failing.
        CheckCatalogue();
        if (!mdb_read_catalog(mdb_.get(), MDB_TABLE) || complaints_.Any()) Corrupt();
        ReadRelations();
        std::set<std::string> tables;
        for (unsigned i = 0; i < mdb_->num_catalog; ++i) {
            auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb_->catalog, i));
            if (entry->object_type == MDB_TABLE && mdb_is_user_table(entry)) tables.insert(entry->object_name);
        }
        // Relations between tables of the file; the enforced ones become foreign keys of
        // their foreign tables, made with the tables (so the tables keep the file's order).
        std::vector<RelationDef> usable;
        for (auto& r : relations_) {
            // ReadRelations leaves an empty pair where a field position had no row: positions 0
            // and 2 alone give three pairs with a blank middle one, and such a relation is dropped
            // here.
            bool ok = !r.fields.empty() && tables.count(r.table) && tables.count(r.foreignTable);
            for (auto& f : r.fields)
                if (f.first.empty() || f.second.empty()) ok = false;
            if (ok) usable.push_back(r);
        }
        relations_ = std::move(usable);
        c_.Exec("PRAGMA foreign_keys=OFF");
        c_.Exec("BEGIN");
        try {
            for (unsigned i = 0; i < mdb_->num_catalog; ++i) {
                auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb_->catalog, i));
                if (entry->object_type != MDB_TABLE || !mdb_is_user_table(entry)) continue;
                ImportTable(entry);
            }
            // The enforced relations already exist as foreign keys from ImportTable; this adds the
            // records for them and for the unenforced ones.
            for (auto& r : relations_)
                c_.SaveRelation(r);
            c_.Exec("COMMIT");
        } catch (...) {
            c_.Exec("ROLLBACK");
            c_.Exec("PRAGMA foreign_keys=ON");
            throw;
        }
        c_.Exec("PRAGMA foreign_keys=ON");
        // Turning foreign keys on does not test rows already stored, so they are checked
        // separately. This runs after COMMIT because changing a relation may rebuild a table,
        // which needs to happen outside a transaction.
        CheckRelations();
        // Catches complaints made while rows were read, even when the row counts agreed. The copy
        // is committed by now, so a throw here leaves the tables in the target.
        if (complaints_.Any()) Corrupt();
    }

  private:
    struct Column {
        MdbColumn* col;
        short type;
        // Set for OLE columns only. Moving a Column keeps the heap address, so the pointer given
        // to libmdb stays valid when the vector grows.
        std::unique_ptr<unsigned char[]> oleBuffer;
    };

    [[noreturn]] void Corrupt() const
    {
        ThrowDao(kErrUnrecognizedFormat, "Unrecognized database format '" + path_ + "'.", "DAO.Workspace");
    }

    // The catalogue table (MSysObjects, its definition on page 2) has as many rows as its
    // definition records: libmdb skips a data page it cannot read, and with it the tables
    // listed there.
    void CheckCatalogue()
    {
        // The entry is filled by hand because the catalogue has not been read yet. It is declared
        // before the table made from it and so outlives it.
        MdbCatalogEntry entry{};
        entry.mdb = mdb_.get();
        std::strcpy(entry.object_name, "MSysObjects");
        entry.object_type = MDB_TABLE;
        entry.table_pg = 2;
        std::unique_ptr<MdbTableDef, TableCloser> table(mdb_read_table(&entry));
        if (!table || !mdb_read_columns(table.get())) Corrupt();
        mdb_rewind_table(table.get());
        unsigned count = 0;
        while (mdb_fetch_row(table.get()))
            ++count;
        if (count != table->num_rows) Corrupt();
    }

    // Creates one table with its primary key and foreign keys, copies the rows, then adds the
    // other indexes. An exception that leaves it makes Run roll back the whole import.
    void ImportTable(MdbCatalogEntry* entry)
    {
        std::unique_ptr<MdbTableDef, TableCloser> table(mdb_read_table(entry));
        if (!table || !mdb_read_columns(table.get())) Corrupt();
        mdb_read_indices(table.get());
        TableSchema s;
        s.name = entry->object_name;
        std::vector<Column> cols;
        for (unsigned k = 0; k < table->num_cols; ++k) {
            auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, k));
            FieldDef f;
            f.name = col->name;
            f.type = DaoTypeOf(col);
            // The DAO size counts characters, while libmdb gives bytes. Jet 3 uses one byte per
            // character and later formats two, so a col_size of 100 means 100 characters in Jet 3
            // and 50 otherwise.
            if (f.type == dbText)
                f.size = mdb_->f->jet_version == MDB_VER_JET3 ? col->col_size : col->col_size / 2;
            else if (f.type == dbBinary)
                f.size = col->col_size;
            else
                f.size = FixedSizeOfType(f.type);
            if (col->is_long_auto) f.attributes |= dbAutoIncrField;
            // s.fields and cols take one element per file column, in the same order. Index key
            // numbers and the numbered parameters in CopyRows rely on that.
            s.fields.push_back(f);
            Column c{col, f.type, nullptr};
            // mdb_ole_read_full finds the object through the column's bound buffer, so the binding
            // must be in place before the first row is fetched. Other columns are read straight
            // from the page buffer.
            if (col->col_type == MDB_OLE) {
                c.oleBuffer.reset(new unsigned char[MDB_PGSIZE * 2]());
                mdb_bind_column(table.get(), static_cast<int>(k + 1), c.oleBuffer.get(), nullptr);
            }
            cols.push_back(std::move(c));
        }
        for (unsigned k = 0; table->indices && k < table->num_idxs; ++k) {
            auto* idx = static_cast<MdbIndex*>(g_ptr_array_index(table->indices, k));
            if (idx->index_type == 2) continue; // the internal index of a relationship
            IndexDef d;
            d.primary = idx->index_type == 1;
            d.name = d.primary ? "PrimaryKey" : idx->name;
            d.unique = d.primary || (idx->flags & MDB_IDX_UNIQUE);
            // An index without keys, or with a key number outside the table, is left out rather
            // than created with fewer fields.
            bool ok = idx->num_keys > 0;
            for (unsigned j = 0; j < idx->num_keys && j < MDB_MAX_IDX_COLS; ++j) {
                const int n = idx->key_col_num[j];
                if (n < 1 || n > static_cast<int>(table->num_cols)) {
                    ok = false;
                    break;
                }
                // Key numbers are 1-based: key number 3 names s.fields[2].
                d.fields.push_back({s.fields[static_cast<size_t>(n - 1)].name, idx->key_col_order[j] == MDB_DESC});
            }
            bool duplicate = false;
            // SQLite compares index names without regard to case, so two names that differ only in
            // case would collide. The first one is kept.
            for (auto& e : s.indexes)
                if (CompareTextNoCase(e.name, d.name) == 0 || (d.primary && e.primary)) duplicate = true;
            if (ok && !duplicate) s.indexes.push_back(std::move(d));
        }
        // Unique indexes are made after the rows are in: one that the data breaks (the
        // collations differ slightly) is made as a plain index instead.
        std::vector<IndexDef> later;
        // The primary key stays in the schema because SQLite can declare it only when the table is
        // created.
        for (auto it = s.indexes.begin(); it != s.indexes.end();) {
            if (!it->primary) {
                later.push_back(*it);
                it = s.indexes.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<RelationDef> fks;
        for (auto& r : relations_)
            if (r.Enforced() && r.foreignTable == s.name) fks.push_back(r);
        c_.CreateTable(s, fks);
        CopyRows(table.get(), s, cols);
        for (auto& idx : later) {
            try {
                c_.CreateIndex(s.name, idx);
            } catch (CDaoException* e) {
                // DAO exceptions are thrown as pointers, so the handler has to delete them. If the
                // second attempt fails as well, its exception ends the import.
                e->Delete();
                idx.unique = false;
                c_.CreateIndex(s.name, idx);
            }
        }
    }

    // Inserts the rows through one prepared statement with a numbered parameter per field; three
    // fields give VALUES (?1, ?2, ?3).
    void CopyRows(MdbTableDef* table, const TableSchema& s, std::vector<Column>& cols)
    {
        std::string sql = "INSERT INTO " + QuoteName(s.name) + " (";
        std::string values;
        for (size_t k = 0; k < s.fields.size(); ++k) {
            if (k) {
                sql += ", ";
                values += ", ";
            }
            sql += QuoteName(s.fields[k].name);
            values += "?" + std::to_string(k + 1);
        }
        sql += ") VALUES (" + values + ")";
        StmtPtr stmt = c_.Prepare(sql, Action::Insert);
        mdb_rewind_table(table);
        std::vector<Value> row(cols.size());
        unsigned count = 0;
        for (; mdb_fetch_row(table); ++count) {
            for (size_t k = 0; k < cols.size(); ++k)
                row[k] = ReadValue(cols[k]);
            // Scoped to one row: its destructor resets the statement and clears the bindings,
            // which the next row's Bind needs.
            StmtUse use(c_, stmt);
            for (size_t k = 0; k < row.size(); ++k)
                use.Bind(static_cast<int>(k + 1), row[k]);
            use.Step();
        }
        // A data page libmdb could not read (cut off, or not a page of this table) is skipped
        // by its row walk: the table's own row count shows it.
        if (count != table->num_rows) Corrupt();
    }

    // Converts the column's value in the current row. The offsets and the page buffer belong to
    // the row last fetched, so call it before the next mdb_fetch_row.
    Value ReadValue(Column& c)
    {
        MdbColumn* col = c.col;
        MdbHandle* mdb = mdb_.get();
        // Jet keeps a Boolean in the row's null bitmap, and libmdb reports it through the length,
        // 0 meaning true. The test must precede the one below, which would turn each true into
        // Null.
        if (col->col_type == MDB_BOOL) return Value::Bool(col->cur_value_len == 0);
        const int start = col->cur_value_start;
        const int len = col->cur_value_len;
        if (len <= 0) return Value::Null();
        // A damaged row can give an offset outside the page; such a value becomes Null instead of
        // being read past the buffer.
        if (start < 0 || start + len > static_cast<int>(mdb->fmt->pg_size)) return Value::Null();
        const unsigned char* p = mdb->pg_buf + start;
        auto need = [&](int n) { return len >= n; };
        switch (col->col_type) {
        case MDB_BYTE:
            return Value::Int(Kind::Byte, p[0]);
        case MDB_INT:
            if (!need(2)) return Value::Null();
            return Value::Int(Kind::Integer, static_cast<std::int16_t>(ReadLe(p, 2)));
        case MDB_LONGINT:
        case MDB_COMPLEX:
            if (!need(4)) return Value::Null();
            return Value::Long(static_cast<std::int32_t>(ReadLe(p, 4)));
        case MDB_MONEY:
            if (!need(8)) return Value::Null();
            // The eight-byte integer is passed on as stored, with no scaling here.
            return Value::Int(Kind::Currency, static_cast<std::int64_t>(ReadLe(p, 8)));
        case MDB_FLOAT: {
            if (!need(4)) return Value::Null();
            const std::uint32_t bits = static_cast<std::uint32_t>(ReadLe(p, 4));
            float f;
            // Copies the bit pattern; a cast from the integer would convert its numeric value
            // instead.
            std::memcpy(&f, &bits, 4);
            return Value::Real(Kind::Single, static_cast<double>(f));
        }
        case MDB_DOUBLE:
        case MDB_DATETIME: {
            if (!need(8)) return Value::Null();
            const std::uint64_t bits = ReadLe(p, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return col->col_type == MDB_DATETIME ? Value::Date(d) : Value::Double(d);
        }
        case MDB_NUMERIC: {
            char* text = mdb_numeric_to_string(mdb, start, col->col_scale, col->col_prec);
            double d = 0;
            const bool ok = text && ParseNumber(text, d);
            g_free(text);
            return ok ? Value::Double(d) : Value::Null();
        }
        case MDB_BINARY:
            return Value::Binary(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
        case MDB_TEXT:
        case MDB_MEMO:
        case MDB_REPID: {
            // Room for the UTF-8 result, at up to three bytes per stored byte plus a margin: 10
            // bytes give 94. The size is a setting of the whole handle, so it is set again for
            // each value.
            size_t bind = static_cast<size_t>(len) * 3 + 64;
            if (col->col_type == MDB_MEMO && len >= 4) {
                // The value in the row may be just a header for text kept elsewhere, so the size
                // comes from the length in its first four bytes, without the top two bits. A
                // length of 1000 gives 3064; the 256 MiB cap limits what a damaged length can
                // request.
                const std::uint32_t memoLen = static_cast<std::uint32_t>(ReadLe(p, 4)) & 0x3FFFFFFFu;
                bind = static_cast<size_t>(memoLen) * 3 + 64;
                if (bind > (256u << 20)) bind = 256u << 20;
            }
            mdb_set_bind_size(mdb, bind);
            char* text = mdb_col_to_string(mdb, mdb->pg_buf, start, col->col_type, len);
            std::string s = text ? text : "";
            g_free(text);
            return Value::Text(std::move(s));
        }
        case MDB_OLE: {
            if (!c.oleBuffer) return Value::Null();
            size_t size = 0;
            void* data = mdb_ole_read_full(mdb, col, &size);
            std::string bytes = data ? std::string(static_cast<const char*>(data), size) : std::string();
            // This block comes from malloc, unlike the strings above, which GLib's g_free
            // releases.
            std::free(data);
            return Value::Binary(std::move(bytes));
        }
        default:
            return Value::Null();
        }
    }

    // Gathers the relations from rows that each describe one field pair, grouped by relation name.
    // A file without the table, or with a column missing from it, yields no relations and is not
    // treated as damaged.
    void ReadRelations()
    {
        // MSysRelationships, found in the catalog already read (libmdb's read by name would
        // read the catalog again).
        MdbCatalogEntry* entry = nullptr;
        for (unsigned i = 0; i < mdb_->num_catalog; ++i) {
            auto* e = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb_->catalog, i));
            if (e->object_type == MDB_TABLE && std::strcmp(e->object_name, "MSysRelationships") == 0) entry = e;
        }
        if (!entry) return;
        std::unique_ptr<MdbTableDef, TableCloser> table(mdb_read_table(entry));
        if (!table || !mdb_read_columns(table.get())) Corrupt();
        // The order fixes the buffer numbers used below, such as bufs[7] for the relation name and
        // bufs[2] for the field position.
        const char* names[] = {
            "ccolumn",       "grbit", "icolumn", "szColumn", "szObject", "szReferencedColumn", "szReferencedObject",
            "szRelationship"};
        std::vector<std::unique_ptr<char[]>> bufs;
        for (const char* n : names) {
            bufs.emplace_back(new char[MDB_BIND_SIZE]());
            if (mdb_bind_column_by_name(table.get(), const_cast<gchar*>(n), bufs.back().get(), nullptr) < 0) return;
        }
        // Must equal the size of the buffers, since libmdb fills bound columns up to this limit.
        mdb_set_bind_size(mdb_.get(), MDB_BIND_SIZE);
        // Holds positions in relations_, not pointers, because push_back may move the elements.
        std::map<std::string, size_t> byName;
        mdb_rewind_table(table.get());
        unsigned count = 0;
        for (; mdb_fetch_row(table.get()); ++count) {
            const std::string name = bufs[7].get();
            auto it = byName.find(name);
            if (it == byName.end()) {
                RelationDef r;
                r.name = name;
                r.table = bufs[6].get();
                r.foreignTable = bufs[4].get();
                r.attributes = std::atol(bufs[1].get());
                it = byName.emplace(name, relations_.size()).first;
                relations_.push_back(std::move(r));
            }
            const long pos = std::atol(bufs[2].get());
            if (pos < 0 || pos > 32) continue;
            auto& fields = relations_[it->second].fields;
            // Rows may come in any order, so the list grows to the position given: a first row
            // with position 1 makes two pairs and leaves pair 0 blank until its own row arrives.
            if (fields.size() <= static_cast<size_t>(pos)) fields.resize(static_cast<size_t>(pos) + 1);
            fields[static_cast<size_t>(pos)] = {bufs[5].get(), bufs[3].get()};
        }
        if (count != table->num_rows) Corrupt();
    }

    // A relation the copied data (or a missing unique index) does not allow is kept
    // without enforcement.
    void CheckRelations()
    {
        for (auto& r : relations_) {
            if (!r.Enforced()) continue;
            bool broken = false;
            try {
                // Returns one row per violation in the foreign table. SQLite raises an error
                // instead when the referenced fields have no unique index, and the handler counts
                // that as broken too.
                std::string sql = "SELECT count(*) FROM pragma_foreign_key_check(?1)";
                StmtUse use(c_, c_.Prepare(sql));
                use.Bind(1, Value::Text(r.foreignTable));
                broken = use.Step() && use.Int64(0) > 0;
            } catch (CDaoException* e) {
                e->Delete();
                broken = true;
            }
            if (!broken) continue;
            try {
                // The statement above was reset when its block ended, so it is not still reading
                // when the relation is removed. The relation is then made again with the flag that
                // keeps it as a record only.
                c_.DeleteRelation(r.name);
                r.attributes |= dbRelationDontEnforce;
                c_.CreateRelation(r);
            } catch (CDaoException* e) {
                e->Delete();
            }
        }
    }

    std::string path_;
    Connection& c_;
    // Declared before mdb_, so the streams are redirected before the file is opened and restored
    // only after it is closed.
    LibraryComplaints complaints_;
    std::unique_ptr<MdbHandle, MdbCloser> mdb_;
    std::vector<RelationDef> relations_;
};

} // namespace

// The target should be empty and outside a transaction, as Run issues its own BEGIN. Use its
// contents only after a normal return. Calls from several threads run one after another, because
// the Reader holds the stream lock for its whole life.
void ImportJetFile(const std::string& path, Connection& target)
{
    Reader r(path, target);
    r.Run();
}

} // namespace dcs::dao
