// The cursor behind the recordsets: a statement over the SQLite database and the rows it gives.
//
// Divisions, in order:
//   helpers                    field types, SELECT texts
//   opening                    table, dynaset and snapshot cursors
//   position                   moving, record counts, BOF/EOF
//   fields                     reading field values
//   editing                    Edit, AddNew, Update, Delete
//   bookmarks
//   index, Seek and Find
#include "platform/dao/Cursor.h"

#include "platform/dao/DaoException.h"

#include <sqlite3.h>

#include "platform/base/Text.h"
#include <algorithm>
#include <iterator>

namespace dcs::dao
{

namespace
{

using dcs::base::EqualNoCase;

using dcs::base::Upper;

[[noreturn]] void NoCurrentRecord()
{
    ThrowDao(kErrNoCurrentRecord, "No current record.", "DAO.Recordset");
}
[[noreturn]] void NotSupported()
{
    ThrowDao(kErrNotSupported, "Operation is not supported for this type of object.", "DAO.Recordset");
}

bool IsTextType(short t)
{
    return t == dbText || t == dbMemo || t == dbChar || t == dbGUID;
}

bool LooksLikeSelect(const std::string& text)
{
    // Ten characters are enough because PARAMETERS, the longest word tested, has ten letters. A
    // shorter head simply compares unequal.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const std::string head = Upper(text.substr(i, 10));
    return head.compare(0, 6, "SELECT") == 0 || head.compare(0, 10, "PARAMETERS") == 0 ||
           head.compare(0, 9, "TRANSFORM") == 0 || (i < text.size() && text[i] == '(');
}

} // namespace

// --- opening ----------------------------------------------------------------------------------

void Cursor::OpenTable(const std::string& table, int options)
{
    // A table cursor opens without a key list: LoadEdge reads just the first row, and EnsureKeys
    // reads the rowids later, when a move needs positions. Opening a large table therefore does
    // not read all of it.
    mode_ = Mode::Table;
    type_ = dbOpenTable;
    options_ = options;
    schema_ = c_.Table(table);
    base_ = schema_.name;
    sql_ = schema_.name;
    updatable_ = !c_.ReadOnly() && !(options & dbReadOnly);
    appendOnly_ = false;
    fields_.clear();
    for (size_t i = 0; i < schema_.fields.size(); ++i) {
        ResultField f;
        f.def = schema_.fields[i];
        f.table = schema_.name;
        f.sourceField = f.def.name;
        // Field i is table column i here. BuildFetch and Update go through baseColumn to find the
        // column names.
        f.baseColumn = static_cast<int>(i);
        if (!updatable_) f.def.attributes &= ~dbUpdatableField;
        fields_.push_back(std::move(f));
    }
    index_.clear();
    order_.clear();
    // Until an index is chosen, rows run in primary key order. A table without a primary key
    // leaves order_ empty, and OrderBy then falls back to rowid.
    if (const IndexDef* pk = schema_.Primary())
        for (auto& k : pk->fields)
            order_.emplace_back(schema_.FindField(k.name), k.descending);
    BuildFetch();
    keys_.clear();
    dead_.clear();
    keysValid_ = false;
    posMapValid_ = false;
    ++keysVersion_;
    editMode_ = dbEditNone;
    hasLastModified_ = false;
    findCached_ = false;
    ForgetFindForms();
    LoadEdge(true);
}

// Opens the query in one of two shapes. When result rows can be traced to rows of one table and
// writing is allowed, it keeps the rowids and reads rows on demand (keyset). Otherwise it copies
// all result rows into memory, and they cannot be edited (snapshot).
void Cursor::OpenQuery(const std::string& jetText, int type, int options, const std::map<std::string, Value>* params,
                       bool allowParams)
{
    sql_ = jetText;
    type_ = type;
    options_ = options;
    allowParams_ = allowParams;
    params_ = params ? *params : std::map<std::string, Value>{};
    // A plain name is put in brackets below, and a ] inside it would end the quoting early.
    if (!LooksLikeSelect(jetText) && jetText.find(']') != std::string::npos)
        ThrowDao(3125, "'" + jetText + "' is not a valid name.", "DAO.Database");
    const std::string jet = LooksLikeSelect(jetText) ? jetText : "SELECT * FROM [" + jetText + "]";
    Connection::Prepared p;
    try {
        p = c_.PrepareJet(jet, allowParams);
    } catch (CDaoException* e) {
        // A name that is not a table reads as the input table Jet could not find.
        if (!LooksLikeSelect(jetText) && e->m_pErrorInfo->m_lErrorCode == kErrTableNotFound) {
            // The exception is deleted here because another takes its place; on the path below it
            // is thrown on as it is.
            e->Delete();
            ThrowDao(kErrTableNotFound,
                     "The Microsoft Jet database engine cannot find the input table or query '" + jetText +
                         "'. Make sure it exists and that its name is spelled correctly.",
                     "DAO.Database");
        }
        throw;
    }
    if (p.tr.kind != TranslatedSql::Kind::Select) ThrowDao(kErrInvalidOperation, "Invalid operation.", "DAO.Recordset");
    fromTables_ = p.tr.fromTables;
    sqlite3_stmt* s = p.stmt->get();
    const int n = sqlite3_column_count(s);

    // Which table do the result columns come from?
    std::string origin;
    bool single = n > 0;
    // SQLite names the table and column behind a result column and gives null for an expression
    // such as Price * 2. One such column is enough to rule out a keyset. These functions need
    // SQLite built with SQLITE_ENABLE_COLUMN_METADATA.
    for (int i = 0; i < n; ++i) {
        const char* t = sqlite3_column_table_name(s, i);
        if (!t || !sqlite3_column_origin_name(s, i)) {
            single = false;
            break;
        }
        if (origin.empty())
            origin = t;
        else if (!EqualNoCase(origin, t))
            single = false;
    }
    std::string qualifier;
    if (single) {
        int seen = 0;
        for (auto& ref : fromTables_)
            if (EqualNoCase(ref.name, origin)) {
                ++seen;
                qualifier = ref.alias.empty() ? ref.name : ref.alias;
            }
        // The table must occur in FROM exactly once. In a self-join both sides report the same
        // table name, so it would be unclear which side's rowid to take.
        if (seen != 1) single = false;
    }
    // Rows of DISTINCT, grouped, compound or subquery selects do not stand for one rowid, so these
    // become snapshots even when a dynaset is asked for.
    const bool keyset = (type == dbOpenDynaset || type == dbOpenDynamic) && single && !p.tr.distinct &&
                        !p.tr.compound && !p.tr.grouped && !p.tr.fromSubquery &&
                        p.tr.selectListEnd != std::string::npos && !c_.ReadOnly() && !(options & dbReadOnly);

    fields_.clear();
    std::map<std::string, TableSchema> schemas;
    // Looks each table up once, under its upper-case name. The pointers handed out stay valid
    // while more tables are added, because std::map does not move its elements.
    auto schemaOf = [&](const std::string& t) -> const TableSchema* {
        auto it = schemas.find(Upper(t));
        if (it != schemas.end()) return &it->second;
        if (!c_.HasTable(t)) return nullptr;
        return &schemas.emplace(Upper(t), c_.Table(t)).first->second;
    };
    for (int i = 0; i < n; ++i) {
        ResultField f;
        f.def.name = sqlite3_column_name(s, i);
        const char* t = sqlite3_column_table_name(s, i);
        const char* o = sqlite3_column_origin_name(s, i);
        const TableSchema* ts = t ? schemaOf(t) : nullptr;
        const int col = ts && o ? ts->FindField(o) : -1;
        if (col >= 0) {
            // The definition comes from the table, but the field keeps its result name: for SELECT
            // Code AS C, def.name is C and sourceField is Code.
            const std::string name = f.def.name;
            f.def = ts->fields[static_cast<size_t>(col)];
            f.def.name = name;
            f.table = ts->name;
            f.sourceField = ts->fields[static_cast<size_t>(col)].name;
            if (keyset) f.baseColumn = col;
        } else {
            const char* decl = sqlite3_column_decltype(s, i);
            if (decl) {
                FieldFromDeclared(decl, f.def);
            } else {
                f.def.type = 0; // by the values, fixed after the rows are read
                f.def.attributes = 0;
            }
        }
        if (!keyset) f.def.attributes &= ~dbUpdatableField;
        fields_.push_back(std::move(f));
    }

    keys_.clear();
    rows_.clear();
    dead_.clear();
    live_ = 0;
    posMapValid_ = false;
    // The new version number makes hits that Find kept for the old keys invalid.
    ++keysVersion_;
    editMode_ = dbEditNone;
    hasLastModified_ = false;
    findCached_ = false;
    ForgetFindForms();
    index_.clear();
    order_.clear();

    if (keyset) {
        mode_ = Mode::Keyset;
        updatable_ = true;
        appendOnly_ = (options & dbAppendOnly) != 0;
        schema_ = c_.Table(origin);
        base_ = schema_.name;
        BuildFetch();
        // An append-only cursor starts without existing rows; Update adds the keys of the rows
        // written through it.
        if (!appendOnly_) {
            std::string ks = p.tr.sql;
            // Puts the rowid at the end of the select list, where it becomes the last result
            // column. The rest of the query is untouched, so its own conditions and order decide
            // which keys are read and in what sequence.
            ks.insert(p.tr.selectListEnd, ", " + QuoteName(qualifier) + ".rowid");
            StmtUse use(c_, c_.Prepare(ks));
            c_.BindSlots(use, p.tr, &params_);
            const int last = sqlite3_column_count(use.get()) - 1;
            while (use.Step())
                keys_.push_back(use.Int64(last));
        }
        dead_.assign(keys_.size(), 0);
        live_ = keys_.size();
        keysValid_ = true;
    } else {
        mode_ = Mode::Snapshot;
        updatable_ = false;
        appendOnly_ = false;
        base_ = single ? origin : std::string();
        StmtUse use(c_, p.stmt);
        c_.BindSlots(use, p.tr, &params_);
        while (use.Step()) {
            std::vector<Value> row(fields_.size());
            for (size_t i = 0; i < fields_.size(); ++i)
                row[i] = use.Column(static_cast<int>(i), fields_[i].def.type);
            rows_.push_back(std::move(row));
        }
        // A column without a declared type takes its type from its first value that is not Null. A
        // column with no such value, or a result without rows, gives text of size 255.
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].def.type != 0) continue;
            short t = dbText;
            for (auto& r : rows_) {
                const Value& v = r[i];
                if (v.IsNull()) continue;
                t = v.kind == Kind::Long     ? dbLong
                    : v.kind == Kind::Double ? dbDouble
                    : v.kind == Kind::Binary ? dbLongBinary
                                             : dbText;
                break;
            }
            fields_[i].def.type = t;
            fields_[i].def.size = t == dbText ? 255 : FixedSizeOfType(t);
        }
        dead_.assign(rows_.size(), 0);
        live_ = rows_.size();
        keysValid_ = true;
    }
    FirstPosition();
}

void Cursor::FirstPosition()
{
    // Both flags true is the state of an empty recordset. It is set first, and again below when
    // GoTo finds no row that can be loaded.
    pos_ = Pos::None;
    cur_ = -1;
    bof_ = eof_ = true;
    if (live_ > 0) GoTo(0, +1);
    if (pos_ != Pos::Row) bof_ = eof_ = true;
}

void Cursor::Requery()
{
    if (mode_ == Mode::Table) {
        // A table cursor keeps its fields and index and drops just its keys; the other kinds run
        // the whole opening again.
        keysValid_ = false;
        posMapValid_ = false;
        ++keysVersion_;
        editMode_ = dbEditNone;
        findCached_ = false;
        LoadEdge(true);
        return;
    }
    // OpenQuery assigns params_ from the map it is given, so it gets a copy and not the member
    // itself.
    std::map<std::string, Value> params = params_;
    OpenQuery(sql_, type_, options_, &params, allowParams_);
}

void Cursor::BuildFetch()
{
    // The columns stand in the order of fields_, with rowid after them. ReadRow relies on this,
    // and so do the places that read the key from column fields_.size(). Each field needs a base
    // column here, so snapshots do not come this way.
    colList_.clear();
    for (auto& f : fields_) {
        if (!colList_.empty()) colList_ += ", ";
        colList_ += QuoteName(schema_.fields[static_cast<size_t>(f.baseColumn)].name);
    }
    fetch_ = c_.Prepare("SELECT " + colList_ + ", rowid FROM " + QuoteName(base_) + " WHERE rowid = ?1");
}

void Cursor::ReadRow(StmtUse& use, std::vector<Value>& out) const
{
    rowStamp_ = c_.WriteCount();
    out.resize(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i)
        out[i] = use.Column(static_cast<int>(i), fields_[i].def.type);
}

bool Cursor::Fetch(std::int64_t key)
{
    StmtUse use(c_, fetch_);
    use.Bind(1, Value::Long(key));
    // When the row is gone, row_ keeps its old contents, since nothing has been read yet.
    if (!use.Step()) return false;
    ReadRow(use, row_);
    return true;
}

// Fills row_ alone. The callers set cur_, curKey_ and pos_ after it has succeeded.
bool Cursor::Load(size_t index)
{
    if (mode_ == Mode::Snapshot) {
        row_ = rows_[index];
        return true;
    }
    return Fetch(keys_[index]);
}

// --- position ---------------------------------------------------------------------------------

std::string Cursor::OrderBy(bool reverse) const
{
    // Reversing flips each column and the rowid, which gives the exact mirror of the forward
    // order. With Name ascending and Day descending, the reverse is Name DESC, Day, rowid DESC.
    // The rowid at the end gives rows with equal keys a fixed place.
    std::string s;
    for (auto& [col, desc] : order_) {
        s += QuoteName(schema_.fields[static_cast<size_t>(col)].name);
        s += (desc != reverse) ? " DESC, " : ", ";
    }
    return s + (reverse ? "rowid DESC" : "rowid");
}

// Gets the first or last row with LIMIT 1 instead of reading the key list; the last row is the
// first one of the reversed order. While there are no keys, cur_ does not follow the new row, and
// Materialize later finds the place from curKey_.
void Cursor::LoadEdge(bool first)
{
    pos_ = Pos::None;
    StmtUse use(c_, c_.Prepare("SELECT " + colList_ + ", rowid FROM " + QuoteName(base_) + " ORDER BY " +
                               OrderBy(!first) + " LIMIT 1"));
    if (!use.Step()) {
        bof_ = eof_ = true;
        cur_ = -1;
        return;
    }
    ReadRow(use, row_);
    curKey_ = use.Int64(static_cast<int>(fields_.size()));
    pos_ = Pos::Row;
    bof_ = eof_ = false;
    if (keysValid_) {
        const long i = IndexOfKey(curKey_);
        if (i < 0)
            keysValid_ = false;
        else
            cur_ = i;
    }
}

// Reads all rowids in the current order and then restores the position. A current row is found
// again by its key; a row that has vanished or was deleted has no place any more, and the cursor
// then stands before the first row.
void Cursor::Materialize()
{
    keys_.clear();
    {
        StmtUse use(c_, c_.Prepare("SELECT rowid FROM " + QuoteName(base_) + " ORDER BY " + OrderBy(false)));
        while (use.Step())
            keys_.push_back(use.Int64(0));
    }
    dead_.assign(keys_.size(), 0);
    live_ = keys_.size();
    keysValid_ = true;
    posMapValid_ = false;
    ++keysVersion_;
    if (pos_ == Pos::Row) {
        const long i = IndexOfKey(curKey_);
        if (i >= 0) {
            cur_ = i;
        } else {
            pos_ = Pos::None;
            cur_ = -1;
            bof_ = true;
            eof_ = live_ == 0;
        }
    } else if (pos_ == Pos::Deleted) {
        pos_ = Pos::None;
        cur_ = -1;
        bof_ = true;
        eof_ = live_ == 0;
    } else {
        // Past the end is one more than the last index and before the start is -1, so that one
        // step back or forward lands on a row.
        cur_ = eof_ && !bof_ ? static_cast<long>(keys_.size()) : -1;
    }
}

// Keysets and snapshots keep keysValid_ true once opened, so the reading happens for table
// cursors.
void Cursor::EnsureKeys()
{
    if (!keysValid_) Materialize();
}

long Cursor::IndexOfKey(std::int64_t key)
{
    // The bookmark of a snapshot row is its index, so a range check is all it takes.
    if (mode_ == Mode::Snapshot)
        return key >= 0 && key < static_cast<std::int64_t>(rows_.size()) ? static_cast<long>(key) : -1;
    if (!posMapValid_) {
        posMap_.clear();
        posMap_.reserve(keys_.size());
        // Built on first use after a change of the keys. If a rowid occurs twice, as a join can
        // cause, emplace keeps the first place.
        for (size_t i = 0; i < keys_.size(); ++i)
            posMap_.emplace(keys_[i], i);
        posMapValid_ = true;
    }
    auto it = posMap_.find(key);
    return it == posMap_.end() ? -1 : static_cast<long>(it->second);
}

void Cursor::MarkDead(size_t index)
{
    // A row is counted off once, however often it is reported. Its entry stays in the list so that
    // the places of the other rows do not shift, and the new version makes Find discard its hits.
    if (!dead_[index]) {
        dead_[index] = 1;
        --live_;
        ++keysVersion_;
    }
}

void Cursor::OffEnd(int dir)
{
    pos_ = Pos::None;
    if (dir > 0) {
        cur_ = static_cast<long>(Size());
        eof_ = true;
        // While live rows remain, one end flag is set; without any, both are.
        bof_ = live_ == 0;
    } else {
        cur_ = -1;
        bof_ = true;
        eof_ = live_ == 0;
    }
}

// Looks from index in direction dir for a row that can still be loaded. With places 3 and 4 dead,
// GoTo(3, +1) lands on 5. An index outside the list skips the loop and ends in OffEnd, so callers
// may pass cur_ + 1 or cur_ - 1 unchecked.
void Cursor::GoTo(long index, int dir)
{
    EnsureKeys();
    const long n = static_cast<long>(Size());
    for (long i = index; i >= 0 && i < n; i += dir) {
        if (dead_[static_cast<size_t>(i)]) continue;
        if (Load(static_cast<size_t>(i))) {
            cur_ = i;
            if (mode_ != Mode::Snapshot) curKey_ = keys_[static_cast<size_t>(i)];
            pos_ = Pos::Row;
            bof_ = eof_ = false;
            return;
        }
        MarkDead(static_cast<size_t>(i)); // deleted since the keyset was read
    }
    OffEnd(dir);
}

void Cursor::MoveFirst()
{
    editMode_ = dbEditNone;
    // Without keys, one query for the edge row is enough and the list need not be read.
    if (mode_ == Mode::Table && !keysValid_) {
        LoadEdge(true);
    } else {
        GoTo(0, +1);
    }
    if (pos_ != Pos::Row) NoCurrentRecord();
}

void Cursor::MoveLast()
{
    editMode_ = dbEditNone;
    if (mode_ == Mode::Table && !keysValid_) {
        LoadEdge(false);
    } else {
        GoTo(static_cast<long>(Size()) - 1, -1);
    }
    if (pos_ != Pos::Row) NoCurrentRecord();
}

void Cursor::MoveNext()
{
    if (eof_) NoCurrentRecord();
    editMode_ = dbEditNone;
    EnsureKeys();
    // Tested again because EnsureKeys may just have read the list and found the table empty.
    if (eof_) NoCurrentRecord();
    // Without a row and not at the end, the cursor stands before the first row, so the search
    // starts at 0. After Delete, cur_ still names the deleted place, and cur_ + 1 is its
    // successor.
    GoTo(pos_ == Pos::None ? 0 : cur_ + 1, +1);
}

void Cursor::MovePrev()
{
    if (bof_) NoCurrentRecord();
    editMode_ = dbEditNone;
    EnsureKeys();
    if (bof_) NoCurrentRecord();
    // The mirror case: without a row and not at the start, the search begins at the last place.
    GoTo(pos_ == Pos::None ? static_cast<long>(Size()) - 1 : cur_ - 1, -1);
}

void Cursor::Move(long rows)
{
    if (pos_ != Pos::Row) NoCurrentRecord();
    editMode_ = dbEditNone;
    EnsureKeys();
    // A move by 0 reads the current row again, which also shows whether it still exists.
    if (rows == 0) {
        if (!Load(static_cast<size_t>(cur_))) {
            MarkDead(static_cast<size_t>(cur_));
            pos_ = Pos::Deleted;
            ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
        }
        return;
    }
    const int dir = rows > 0 ? 1 : -1;
    long remaining = rows > 0 ? rows : -rows;
    // Dead rows do not count as steps, since each GoTo passes over them. Running off an end stops
    // the move with the end flag set and raises no error.
    while (remaining-- > 0) {
        GoTo(cur_ + dir, dir);
        if (pos_ != Pos::Row) return;
    }
}

long Cursor::RecordCount()
{
    // While there are no keys, the database does the counting. live_ falls when a deletion is
    // noticed, so rows deleted by others are counted until the cursor comes across them.
    if (mode_ == Mode::Table && !keysValid_) return static_cast<long>(c_.CountRows(base_));
    return static_cast<long>(live_);
}

// --- fields -----------------------------------------------------------------------------------

int Cursor::FindField(std::string_view name) const
{
    // The name is tried as given first, so a result column whose own name holds a dot is found
    // before the text is split into table and field.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (EqualNoCase(fields_[i].def.name, name)) return static_cast<int>(i);
    // "Table.Field" (or "Alias.Field"), the brackets of "[Table].[Field]" removed.
    std::string n(name);
    n.erase(std::remove(n.begin(), n.end(), '['), n.end());
    n.erase(std::remove(n.begin(), n.end(), ']'), n.end());
    const size_t dot = n.find_first_of(".!");
    // [Code] is tried again as Code. The recursion ends after one step, because n has no brackets
    // left and the sizes are then equal.
    if (dot == std::string::npos) return n.size() != name.size() ? FindField(n) : -1;
    std::string qualifier = n.substr(0, dot);
    const std::string field = n.substr(dot + 1);
    // The fields carry real table names, so an alias is replaced by its table before they are
    // compared.
    for (auto& ref : fromTables_)
        if (!ref.alias.empty() && EqualNoCase(ref.alias, qualifier)) qualifier = ref.name;
    // Either name of the column will do: with SELECT Code AS C FROM Parts, both Parts.Code and
    // Parts.C are found.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (EqualNoCase(fields_[i].table, qualifier) &&
            (EqualNoCase(fields_[i].sourceField, field) || EqualNoCase(fields_[i].def.name, field)))
            return static_cast<int>(i);
    return -1;
}

void Cursor::RequireCurrent() const
{
    // Deleted comes first because it is also not Row and would otherwise be reported as a missing
    // record.
    if (pos_ == Pos::Deleted) ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
    if (pos_ != Pos::Row) NoCurrentRecord();
}

void Cursor::RequireUpdatable() const
{
    if (!updatable_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Recordset");
}

const Value& Cursor::Get(size_t i)
{
    // During Edit or AddNew the pending values are returned. This comes before the position check,
    // because AddNew works without a current record.
    if (editMode_ != dbEditNone) return edit_[i];
    RequireCurrent();
    // The row is read again when the connection's write count differs from the stamp, since some
    // other statement may have changed or removed it. Snapshots skip this, as their rows are
    // copies.
    if (mode_ != Mode::Snapshot && rowStamp_ != c_.WriteCount() && !Fetch(curKey_)) {
        // While the key list is not valid, cur_ may not name the row's place, so nothing is
        // marked.
        if (keysValid_ && cur_ >= 0 && cur_ < static_cast<long>(Size())) MarkDead(static_cast<size_t>(cur_));
        pos_ = Pos::Deleted;
        ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
    }
    return row_[i];
}

void Cursor::Set(size_t i, const Value& v)
{
    if (editMode_ == dbEditNone)
        ThrowDao(kErrUpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.", "DAO.Field");
    if (fields_[i].baseColumn < 0) ThrowDao(3164, "Field cannot be updated.", "DAO.Field");
    // Converted here and not in Update, so that Get returns the converted value during the edit.
    // The mark set below is what makes Update write the column.
    edit_[i] = ConvertForField(v, fields_[i].def);
    dirty_[i] = 1;
}

// --- editing ----------------------------------------------------------------------------------

void Cursor::Edit()
{
    RequireUpdatable();
    if (appendOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Recordset");
    RequireCurrent();
    // Reads the row afresh, so that the edit starts from what the database holds now and not from
    // an older copy.
    if (!Fetch(curKey_)) {
        MarkDead(static_cast<size_t>(cur_ < 0 ? 0 : cur_));
        pos_ = Pos::Deleted;
        ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
    }
    edit_ = row_;
    dirty_.assign(fields_.size(), 0);
    editMode_ = dbEditInProgress;
}

void Cursor::AddNew()
{
    // All values start as Null, but none is marked dirty. Columns that are not set stay out of the
    // INSERT and get the table's defaults. The position is left alone, so the old record is
    // current again after Update or CancelUpdate.
    RequireUpdatable();
    edit_.assign(fields_.size(), Value::Null());
    dirty_.assign(fields_.size(), 0);
    editMode_ = dbEditAdd;
}

void Cursor::CancelUpdate()
{
    if (editMode_ == dbEditNone)
        ThrowDao(kErrUpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.", "DAO.Recordset");
    editMode_ = dbEditNone;
}

// Builds the table row as the write would leave it, including columns the recordset does not show,
// to explain a failed relation. Stored values come first and the dirty ones replace them. For
// AddNew there is no stored row, and columns not set stay Null.
std::vector<Value> Cursor::BaseRowWith(const std::vector<Value>& values, const std::vector<char>& dirty)
{
    std::vector<Value> base(schema_.fields.size());
    if (editMode_ == dbEditInProgress) {
        std::string all;
        for (auto& f : schema_.fields) {
            if (!all.empty()) all += ", ";
            all += QuoteName(f.name);
        }
        StmtUse use(c_, c_.Prepare("SELECT " + all + " FROM " + QuoteName(base_) + " WHERE rowid = ?1"));
        use.Bind(1, Value::Long(curKey_));
        if (use.Step())
            for (size_t k = 0; k < base.size(); ++k)
                base[k] = use.Column(static_cast<int>(k), schema_.fields[k].type);
    }
    for (size_t i = 0; i < fields_.size(); ++i)
        if (dirty[i]) base[static_cast<size_t>(fields_[i].baseColumn)] = values[i];
    return base;
}

// Writes the dirty columns with one INSERT or UPDATE, then brings keys, position and row_ in line
// with the result. editMode_ stays set until the statement has run, so an error thrown before that
// leaves the edit open.
void Cursor::Update()
{
    if (editMode_ == dbEditNone)
        ThrowDao(kErrUpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.", "DAO.Recordset");
    RequireUpdatable();
    std::vector<size_t> cols;
    for (size_t i = 0; i < fields_.size(); ++i)
        if (dirty_[i]) cols.push_back(i);
    const Action action = editMode_ == dbEditAdd ? Action::Insert : Action::Update;
    std::string sql;
    if (editMode_ == dbEditAdd) {
        // SQL has no INSERT with an empty column list, so a new record in which nothing was set
        // needs DEFAULT VALUES.
        if (cols.empty()) {
            sql = "INSERT INTO " + QuoteName(base_) + " DEFAULT VALUES";
        } else {
            std::string names, values;
            for (size_t k = 0; k < cols.size(); ++k) {
                if (k) {
                    names += ", ";
                    values += ", ";
                }
                names += QuoteName(schema_.fields[static_cast<size_t>(fields_[cols[k]].baseColumn)].name);
                values += "?" + std::to_string(k + 1);
            }
            sql = "INSERT INTO " + QuoteName(base_) + " (" + names + ") VALUES (" + values + ")";
        }
    } else {
        // An edit without changes runs no statement, yet the record still counts as the last
        // modified one.
        if (cols.empty()) {
            editMode_ = dbEditNone;
            lastModified_ = curKey_;
            hasLastModified_ = true;
            return;
        }
        std::string sets;
        for (size_t k = 0; k < cols.size(); ++k) {
            if (k) sets += ", ";
            sets += QuoteName(schema_.fields[static_cast<size_t>(fields_[cols[k]].baseColumn)].name) + " = ?" +
                    std::to_string(k + 1);
        }
        // The rowid takes the number after the last column: with two columns set, they are ?1 and
        // ?2 and the key is ?3.
        sql = "UPDATE " + QuoteName(base_) + " SET " + sets + " WHERE rowid = ?" + std::to_string(cols.size() + 1);
    }
    StmtPtr stmt = c_.Prepare(sql, action);
    {
        StmtUse use(c_, stmt);
        for (size_t k = 0; k < cols.size(); ++k)
            use.Bind(static_cast<int>(k + 1), edit_[cols[k]]);
        if (editMode_ == dbEditInProgress) use.Bind(static_cast<int>(cols.size() + 1), Value::Long(curKey_));
        // Stepped directly to have the result code at hand. A foreign key failure is picked out
        // first, because its report needs the complete row.
        const int rc = sqlite3_step(stmt->get());
        if (rc != SQLITE_DONE) {
            if (sqlite3_extended_errcode(c_.Db()) == SQLITE_CONSTRAINT_FOREIGNKEY) {
                std::vector<Value> base = BaseRowWith(edit_, dirty_);
                c_.RelationFailure(base_, action, &base);
            }
            c_.Fail(rc, action, base_);
        }
    }
    c_.NoteWrite();
    if (editMode_ == dbEditAdd) {
        // SQLite keeps this value per connection, so it is read before another insert can replace
        // it.
        const std::int64_t key = sqlite3_last_insert_rowid(c_.Db());
        lastModified_ = key;
        hasLastModified_ = true;
        if (mode_ == Mode::Keyset) {
            // The new row goes to the end of the keyset whatever the query's order is, and the
            // current position does not move. A map already built is extended, which saves
            // building it again.
            keys_.push_back(key);
            dead_.push_back(0);
            ++live_;
            if (posMapValid_) posMap_.emplace(key, keys_.size() - 1);
            ++keysVersion_;
        } else {
            // In a table cursor the place of the new row depends on the index, so the list is read
            // again when it is next needed.
            keysValid_ = false;
            posMapValid_ = false;
        }
        editMode_ = dbEditNone;
        return;
    }
    // SQLite counts a matched row even if its values stay the same, so 0 means that no row with
    // this key was there.
    if (sqlite3_changes(c_.Db()) == 0) {
        editMode_ = dbEditNone;
        pos_ = Pos::Deleted;
        ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
    }
    // A new value of an auto-number key is the row's new rowid.
    std::int64_t key = curKey_;
    // Writing a column of the current order can move the row, and then the list read for the old
    // value no longer fits.
    bool orderChanged = false;
    for (size_t i : cols) {
        const int base = fields_[i].baseColumn;
        if (schema_.rowidKey && schema_.Primary() &&
            EqualNoCase(schema_.fields[static_cast<size_t>(base)].name, schema_.Primary()->fields[0].name) &&
            edit_[i].IsIntegral())
            key = edit_[i].i;
        for (auto& o : order_)
            if (o.first == base) orderChanged = true;
    }
    // If the key changes from 7 to 12, the entry at cur_ is rewritten in place. A later Fetch of 7
    // would find nothing, and GoTo would take the row for deleted.
    if (key != curKey_) {
        if (mode_ == Mode::Keyset || keysValid_) {
            keys_[static_cast<size_t>(cur_)] = key;
            posMapValid_ = false;
            ++keysVersion_;
        }
        curKey_ = key;
    }
    if (mode_ == Mode::Table && (orderChanged || key != curKey_)) {
        keysValid_ = false;
        posMapValid_ = false;
    }
    editMode_ = dbEditNone;
    lastModified_ = curKey_;
    hasLastModified_ = true;
    // Reads the row back, so that row_ shows what was stored, including changes made by triggers.
    if (!Fetch(curKey_)) pos_ = Pos::Deleted;
}

void Cursor::Delete()
{
    RequireUpdatable();
    if (appendOnly_) ThrowDao(kErrReadOnly, "Cannot update. Database or object is read-only.", "DAO.Recordset");
    RequireCurrent();
    // The keys are read while the row still exists. Afterwards its rowid would not be in the list,
    // and MoveNext and MovePrev need cur_ as their starting place.
    EnsureKeys();
    StmtPtr stmt = c_.Prepare("DELETE FROM " + QuoteName(base_) + " WHERE rowid = ?1", Action::Delete);
    {
        StmtUse use(c_, stmt);
        use.Bind(1, Value::Long(curKey_));
        const int rc = sqlite3_step(stmt->get());
        if (rc != SQLITE_DONE) c_.Fail(rc, Action::Delete, base_);
    }
    c_.NoteWrite();
    // sqlite3_changes leaves out rows removed by cascades and triggers, so it tells whether this
    // very row was deleted.
    const bool gone = sqlite3_changes(c_.Db()) > 0;
    // The place is marked dead whether this call or someone else removed the row; the error for
    // the second case comes after that. The range check covers a row that was already missing when
    // the keys were read.
    if (cur_ >= 0 && cur_ < static_cast<long>(Size())) MarkDead(static_cast<size_t>(cur_));
    pos_ = Pos::Deleted;
    editMode_ = dbEditNone;
    if (!gone) ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
}

// --- bookmarks --------------------------------------------------------------------------------

std::int64_t Cursor::Bookmark() const
{
    RequireCurrent();
    // Snapshot rows are identified by their index. A rowid, in contrast, still names its row after
    // the key list has been read again.
    return mode_ == Mode::Snapshot ? cur_ : curKey_;
}

void Cursor::SetBookmark(std::int64_t bookmark)
{
    EnsureKeys();
    const long i = IndexOfKey(bookmark);
    if (i < 0 || dead_[static_cast<size_t>(i)]) ThrowDao(kErrInvalidBookmark, "Not a valid bookmark.", "DAO.Recordset");
    if (!Load(static_cast<size_t>(i))) {
        MarkDead(static_cast<size_t>(i));
        ThrowDao(kErrRecordDeleted, "Record is deleted.", "DAO.Recordset");
    }
    // The edit mode and the position change from here on, after the checks and the load, so a
    // rejected bookmark does not end an edit.
    editMode_ = dbEditNone;
    cur_ = i;
    if (mode_ != Mode::Snapshot) curKey_ = bookmark;
    pos_ = Pos::Row;
    bof_ = eof_ = false;
}

// --- index, Seek and Find ---------------------------------------------------------------------

void Cursor::SetCurrentIndex(const std::string& index)
{
    if (mode_ != Mode::Table) NotSupported();
    order_.clear();
    if (index.empty()) {
        index_.clear();
    } else {
        const IndexDef* idx = schema_.FindIndex(index);
        if (!idx) ThrowDao(3800, "'" + index + "' is not an index in this table.", "DAO.Recordset");
        index_ = idx->name;
        for (auto& k : idx->fields)
            order_.emplace_back(schema_.FindField(k.name), k.descending);
    }
    // Places in the old list belong to the old order, so the list is dropped and the first row of
    // the new order becomes current.
    keysValid_ = false;
    posMapValid_ = false;
    ++keysVersion_;
    editMode_ = dbEditNone;
    LoadEdge(true);
}

// Turns a seek into one SELECT that returns the nearest row in index order. Fewer keys than index
// columns are allowed and are compared with the leading columns; more are an error.
bool Cursor::Seek(const std::string& op, const std::vector<Value>& keys)
{
    if (mode_ != Mode::Table) NotSupported();
    if (index_.empty()) ThrowDao(kErrNoIndex, "Operation invalid without a current index.", "DAO.Recordset");
    if (keys.empty() || keys.size() > order_.size())
        ThrowDao(kErrInvalidArgument, "Invalid argument.", "DAO.Recordset");
    const bool eq = op == "=";
    const bool after = op == ">" || op == ">=";
    const bool before = op == "<" || op == "<=";
    if (!eq && !after && !before) ThrowDao(kErrInvalidArgument, "Invalid argument.", "DAO.Recordset");
    const bool strict = op == ">" || op == "<";
    std::vector<Value> values;
    // bound will hold pointers into values, so the vector must not grow after the conditions are
    // begun.
    values.reserve(keys.size());
    for (size_t k = 0; k < keys.size(); ++k)
        values.push_back(ConvertForField(keys[k], schema_.fields[static_cast<size_t>(order_[k].first)]));
    auto colName = [&](size_t k) { return QuoteName(schema_.fields[static_cast<size_t>(order_[k].first)].name); };
    std::vector<const Value*> bound;
    // Each use of a key gets a fresh number, even if the key was used before: parameter number n
    // is entry n - 1 of bound, in the order of the calls.
    auto param = [&](size_t k) {
        bound.push_back(&values[k]);
        return "?" + std::to_string(bound.size());
    };
    // In SQL nothing equals Null, so a Null key needs IS NULL, which takes no parameter.
    auto equal = [&](size_t k) { return values[k].IsNull() ? colName(k) + " IS NULL" : colName(k) + " = " + param(k); };
    std::string where;
    bool allAscNonNull = true;
    for (size_t k = 0; k < values.size(); ++k)
        if (order_[k].second || values[k].IsNull()) allAscNonNull = false;
    if (eq) {
        for (size_t k = 0; k < values.size(); ++k)
            where += (k ? " AND " : "") + equal(k);
    } else if (after && allAscNonNull) {
        // SQLite compares such row values from left to right, as in (A, B) > (?1, ?2). That fits
        // when all columns ascend. For < and <= it would pass over rows holding Null, which come
        // first in the index, so those operators take the longer form below.
        std::string l, r;
        for (size_t k = 0; k < values.size(); ++k) {
            l += (k ? ", " : "") + colName(k);
            r += (k ? ", " : "") + param(k);
        }
        where = "(" + l + ") " + op + " (" + r + ")";
    } else {
        // Lexicographic in the index's order, Null before every value.
        for (size_t j = 0; j < values.size(); ++j) {
            std::string term;
            for (size_t i = 0; i < j; ++i)
                term += equal(i) + " AND ";
            const bool last = j + 1 == values.size();
            // A column before the last must really differ to decide, so it is compared strictly.
            // The last one follows the operator and admits equality for >= and <=.
            const bool s = last ? strict : true;
            // A descending column turns the direction round: later in the index then means a
            // smaller value.
            const bool wantGreater = after != order_[j].second; // in value order
            const Value& v = values[j];
            std::string cmp;
            if (v.IsNull()) {
                // With Null as the smallest value, each value is at or above it, hence the
                // constant 1, and none lies below it, hence 0.
                cmp = wantGreater ? (s ? colName(j) + " IS NOT NULL" : "1") : (s ? "0" : colName(j) + " IS NULL");
            } else if (wantGreater) {
                cmp = colName(j) + (s ? " > " : " >= ") + param(j);
            } else {
                // Comparing a Null column gives no match in SQL, so rows with Null, which sort
                // below each value, are added by hand.
                cmp = "(" + colName(j) + (s ? " < " : " <= ") + param(j) + " OR " + colName(j) + " IS NULL)";
            }
            where += (j ? " OR (" : "(") + term + cmp + ")";
        }
    }
    // Seeking backwards reads in reverse order, so the row nearest to the key comes first: for <
    // 10 among 3, 7 and 12 it is 7.
    StmtUse use(c_, c_.Prepare("SELECT " + colList_ + ", rowid FROM " + QuoteName(base_) + " WHERE " + where +
                               " ORDER BY " + OrderBy(before) + " LIMIT 1"));
    for (size_t k = 0; k < bound.size(); ++k)
        use.Bind(static_cast<int>(k + 1), *bound[k]);
    editMode_ = dbEditNone;
    // Without a match the current row and position stay as they were.
    if (!use.Step()) {
        noMatch_ = true;
        return false;
    }
    ReadRow(use, row_);
    curKey_ = use.Int64(static_cast<int>(fields_.size()));
    pos_ = Pos::Row;
    bof_ = eof_ = false;
    noMatch_ = false;
    if (keysValid_) {
        // A row that the list does not know came in after it was read, so the list is dropped and
        // read again when needed.
        const long i = IndexOfKey(curKey_);
        if (i >= 0)
            cur_ = i;
        else
            keysValid_ = false;
    }
    return true;
}

// Snapshot rows are tested one by one in memory. For a keyset, the places of all matching rows are
// worked out by a query and kept, so that repeated FindNext calls with the same text just pick the
// next place.
bool Cursor::Find(FindKind kind, const std::string& criteria)
{
    if (mode_ == Mode::Table) NotSupported();
    editMode_ = dbEditNone;
    const bool sameText = findCached_ && criteria == findText_;
    if (!sameText) {
        // If this throws, crit_, findText_ and the kept hits still describe the previous criteria.
        crit_ = FindCriteria(criteria);
        findText_ = criteria;
        findCached_ = false;
    }
    long found = -1;
    const long n = static_cast<long>(Size());
    if (mode_ == Mode::Snapshot) {
        auto test = [&](long i) {
            return !dead_[static_cast<size_t>(i)] && crit_->Matches(rows_[static_cast<size_t>(i)].data());
        };
        switch (kind) {
        case FindKind::First:
            for (long i = 0; i < n && found < 0; ++i)
                if (test(i)) found = i;
            break;
        case FindKind::Last:
            for (long i = n - 1; i >= 0 && found < 0; --i)
                if (test(i)) found = i;
            break;
        case FindKind::Next:
            // The search starts behind the current place. Without a row it starts at 0 when before
            // the first row, and at n, which finds nothing, when past the last.
            for (long i = pos_ == Pos::None ? (bof_ ? 0 : n) : cur_ + 1; i < n && found < 0; ++i)
                if (test(i)) found = i;
            break;
        case FindKind::Prev:
            for (long i = pos_ == Pos::None ? (eof_ ? n - 1 : -1) : cur_ - 1; i >= 0 && found < 0; --i)
                if (test(i)) found = i;
            break;
        }
        findCached_ = true;
    } else {
        // The hits of a criteria are kept while neither this connection nor anyone else has
        // changed the file; whether someone has shows when the found row is read.
        const bool reuse = sameText && findCached_ && findWrites_ == c_.WriteCount() && findKeys_ == keysVersion_;
        findRow_.clear();
        if (!reuse) ComputeHits(&findRow_);
        found = ChooseHit(kind);
        // A single hit was already read by the query, so that copy becomes row_ and a second read
        // is saved. With several hits this would not do: the copy is the first in query order,
        // while the wanted hit is chosen by its place in the keyset.
        if (!reuse && found >= 0 && findHits_.size() == 1 && !findRow_.empty()) {
            row_.swap(findRow_);
            rowStamp_ = c_.WriteCount();
            cur_ = found;
            curKey_ = keys_[static_cast<size_t>(found)];
            pos_ = Pos::Row;
            bof_ = eof_ = false;
            noMatch_ = false;
            return true;
        }
        if (reuse) {
            // The row is loaded first and the file version compared after it. If the version
            // differs, the hits are computed again. cur_ has not changed by then, so ChooseHit
            // starts from the same place as before.
            const bool loaded = found >= 0 && Load(static_cast<size_t>(found));
            if (c_.FileVersion(!loaded) != findData_) {
                ComputeHits(nullptr);
                found = ChooseHit(kind);
            } else if (loaded) {
                cur_ = found;
                curKey_ = keys_[static_cast<size_t>(found)];
                pos_ = Pos::Row;
                bof_ = eof_ = false;
                noMatch_ = false;
                return true;
            }
        }
    }
    if (found < 0) {
        noMatch_ = true;
        return false;
    }
    if (!Load(static_cast<size_t>(found))) {
        MarkDead(static_cast<size_t>(found));
        noMatch_ = true;
        return false;
    }
    cur_ = found;
    if (mode_ != Mode::Snapshot) curKey_ = keys_[static_cast<size_t>(found)];
    pos_ = Pos::Row;
    bof_ = eof_ = false;
    noMatch_ = false;
    return true;
}

void Cursor::ComputeHits(std::vector<Value>* firstHitRow)
{
    // Rows of the base table that meet the criteria (an equality uses the table's index),
    // then their places in the keyset.
    findHits_.clear();
    // The hint just narrows the query, and each row it gives is still tested in full. For Type='7'
    // AND Qty>3 the query asks for Type alone. Boolean fields get no hint, so their rows are all
    // read.
    int hintField = -1;
    Value hint;
    if (crit_->EqualityHint(hintField, hint)) {
        const ResultField& f = fields_[static_cast<size_t>(hintField)];
        if (f.baseColumn < 0 || f.def.type == dbBoolean) hintField = -1;
    }
    // One SELECT text is kept for each hinted field, with -1 for the full scan. It holds a
    // parameter instead of the literal, so it serves for any value.
    std::string& sql = findSql_[hintField];
    if (sql.empty()) {
        sql = "SELECT " + colList_ + ", rowid FROM " + QuoteName(base_);
        if (hintField >= 0) {
            const ResultField& f = fields_[static_cast<size_t>(hintField)];
            sql += " WHERE " + QuoteName(schema_.fields[static_cast<size_t>(f.baseColumn)].name) + " = ?1";
            if (IsTextType(f.def.type)) sql += " COLLATE NOCASE";
        }
    }
    std::vector<Value>& candidate = findCandidate_;
    {
        StmtUse use(c_, c_.Prepare(sql));
        if (hintField >= 0) use.Bind(1, hint);
        while (use.Step()) {
            ReadRow(use, candidate);
            if (!crit_->Matches(candidate.data())) continue;
            const long i = IndexOfKey(use.Int64(static_cast<int>(fields_.size())));
            // The query covers the whole table, while the keyset may hold a part of it. Rows
            // outside it or marked dead are no hits.
            if (i < 0 || dead_[static_cast<size_t>(i)]) continue;
            findHits_.push_back(static_cast<size_t>(i));
            if (firstHitRow && findHits_.size() == 1) firstHitRow->swap(candidate);
        }
    }
    // The query sets no order, but ChooseHit uses binary search and takes the front and back as
    // first and last, so the places must ascend.
    std::sort(findHits_.begin(), findHits_.end());
    // Find compares these values to decide whether the hits still hold: the writes of this
    // connection, the version of the key list and the version of the file.
    findWrites_ = c_.WriteCount();
    findKeys_ = keysVersion_;
    findData_ = c_.FileVersion(false);
    findCached_ = true;
}

void Cursor::ForgetFindForms()
{
    // The stored criteria are bound to the present fields and types and must go when these change.
    // crit_ may point into them, so it is cleared as well; the callers also reset findCached_,
    // which makes the next Find fetch a new one.
    crit_ = nullptr;
    findForms_.clear();
    findSql_.clear();
}

// The criteria of a text, parsed and bound to the fields; a text of a form met before takes its
// literals into that form's criteria. Throws the errors of Parse and Bind.
const Criteria* Cursor::FindCriteria(const std::string& criteria)
{
    const bool split = Criteria::Split(criteria, findForm_);
    if (split) {
        auto known = findForms_.find(findForm_.key);
        if (known != findForms_.end()) {
            known->second.TakeLiterals(findForm_.literals);
            return &known->second;
        }
    }
    Criteria parsed = Criteria::Parse(criteria);
    parsed.Bind(
        [&](std::string_view qualifier, std::string_view name) {
            // The qualified name is tried first; if it leads to no field, the plain name is looked
            // up.
            if (!qualifier.empty()) {
                const int q = FindField(std::string(qualifier) + "." + std::string(name));
                if (q >= 0) return q;
            }
            return FindField(name);
        },
        [&](int f) { return fields_[static_cast<size_t>(f)].def.type; });
    if (!split) {
        critOwn_ = std::move(parsed);
        return &critOwn_;
    }
    // A few forms are kept: a program looks records up with a handful of criteria forms.
    constexpr std::size_t kMaxForms = 32;
    if (findForms_.size() >= kMaxForms) {
        // Once 32 forms are held, all are dropped but the one in use, since crit_ points to it
        // until the caller replaces it.
        for (auto it = findForms_.begin(); it != findForms_.end();)
            it = &it->second == crit_ ? std::next(it) : findForms_.erase(it);
    }
    return &findForms_.insert_or_assign(findForm_.key, std::move(parsed)).first->second;
}

long Cursor::ChooseHit(FindKind kind) const
{
    const auto& h = findHits_;
    const long n = static_cast<long>(Size());
    switch (kind) {
    case FindKind::First:
        return h.empty() ? -1 : static_cast<long>(h.front());
    case FindKind::Last:
        return h.empty() ? -1 : static_cast<long>(h.back());
    case FindKind::Next: {
        const long from = pos_ == Pos::None ? (bof_ ? -1 : n) : cur_;
        // With hits at 2, 5 and 9 and cur_ at 5, upper_bound passes over the equal place and gives
        // 9. The start at -1 is handled apart, because as a size_t it would be a huge number.
        auto it = from < 0 ? h.begin() : std::upper_bound(h.begin(), h.end(), static_cast<size_t>(from));
        return it == h.end() ? -1 : static_cast<long>(*it);
    }
    case FindKind::Prev: {
        const long from = pos_ == Pos::None ? (eof_ ? n : -1) : cur_;
        if (from < 0) return -1;
        // lower_bound gives the first hit at or after the place, so the one in front of it is the
        // nearest earlier one: from 5 in 2, 5 and 9 it is 2. Past the end, n lies behind all hits
        // and the last one is taken.
        auto it = std::lower_bound(h.begin(), h.end(), static_cast<size_t>(from));
        return it == h.begin() ? -1 : static_cast<long>(*(it - 1));
    }
    }
    return -1;
}

} // namespace dcs::dao
