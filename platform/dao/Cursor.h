// The recordset machinery under CDaoRecordset, on internal values.
//
// Table-type recordsets and updatable dynasets keep the rowids of their rows (the keyset) and
// read a row's current values when it becomes current, so they see changes made since they
// were opened; rows deleted meanwhile are skipped. A table-type recordset is ordered by its
// current index (by the primary key before one is set) and reads its keyset only when it is
// moved through, so Seek on a large table costs one indexed lookup. Snapshots and queries that
// no single table can be updated through (joins over several tables' fields, DISTINCT, UNION,
// GROUP BY, expressions) hold their rows.
#pragma once

#include "platform/dao/Criteria.h"
#include "platform/dao/Engine.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace dcs::dao
{

struct ResultField {
    FieldDef def;            // the name is the result column's name
    std::string table;       // the table the value comes from (empty for an expression)
    std::string sourceField; // its field there
    int baseColumn = -1;     // the column of the recordset's base table, -1 when not updatable
};

class Cursor
{
  public:
    enum class Mode { Table, Keyset, Snapshot };
    enum class FindKind { First, Last, Next, Prev };

    explicit Cursor(Connection& c) : c_(c) {}

    void OpenTable(const std::string& table, int options);
    // A dynaset or snapshot on a Jet SELECT text or a table name.
    void OpenQuery(const std::string& jet, int type, int options, const std::map<std::string, Value>* params,
                   bool allowParams);
    void Requery();

    Mode GetMode() const { return mode_; }
    int Type() const { return type_; }
    bool Updatable() const { return updatable_; }
    const std::string& Sql() const { return sql_; }
    const std::string& BaseTable() const { return base_; }
    const TableSchema& Schema() const { return schema_; }

    size_t FieldCount() const { return fields_.size(); }
    const ResultField& Field(size_t i) const { return fields_[i]; }
    // -1 when there is no such field; "T.F" and "[T].[F]"-style qualified names are accepted.
    int FindField(std::string_view name) const;
    // The field of the current record (read again when this connection has written since).
    const Value& Get(size_t i);
    void Set(size_t i, const Value& v);

    bool IsBOF() const { return bof_; }
    bool IsEOF() const { return eof_; }
    bool IsDeleted() const { return pos_ == Pos::Deleted; }
    void MoveFirst();
    void MoveLast();
    void MoveNext();
    void MovePrev();
    void Move(long rows);
    long RecordCount();

    short EditMode() const { return editMode_; }
    void Edit();
    void AddNew();
    void Update();
    void CancelUpdate();
    void Delete();

    std::int64_t Bookmark() const;
    void SetBookmark(std::int64_t bookmark);
    bool HasLastModified() const { return hasLastModified_; }
    std::int64_t LastModified() const { return lastModified_; }

    void SetCurrentIndex(const std::string& index);
    const std::string& CurrentIndex() const { return index_; }
    bool Seek(const std::string& op, const std::vector<Value>& keys);
    bool Find(FindKind kind, const std::string& criteria);
    bool NoMatch() const { return noMatch_; }

  private:
    enum class Pos { None, Row, Deleted };

    size_t Size() const { return mode_ == Mode::Snapshot ? rows_.size() : keys_.size(); }
    void BuildFetch();
    bool Fetch(std::int64_t key);
    bool Load(size_t index);
    void GoTo(long index, int dir);
    void OffEnd(int dir);
    void EnsureKeys();
    void Materialize();
    long IndexOfKey(std::int64_t key);
    void MarkDead(size_t index);
    void LoadEdge(bool first);
    std::string OrderBy(bool reverse) const;
    void ReadRow(StmtUse& use, std::vector<Value>& out) const;
    void RequireCurrent() const;
    void RequireUpdatable() const;
    std::vector<Value> BaseRowWith(const std::vector<Value>& values, const std::vector<char>& dirty);
    void FirstPosition();
    void ComputeHits(std::vector<Value>* firstHitRow);
    long ChooseHit(FindKind kind) const;

    Connection& c_;
    Mode mode_ = Mode::Snapshot;
    int type_ = dbOpenSnapshot;
    int options_ = 0;
    bool updatable_ = false;
    bool appendOnly_ = false;
    bool allowParams_ = false;
    std::map<std::string, Value> params_;
    std::string sql_;
    std::string base_;
    TableSchema schema_;
    std::vector<TableRef> fromTables_;
    std::vector<ResultField> fields_;

    std::vector<std::int64_t> keys_;
    std::vector<std::vector<Value>> rows_;
    std::vector<char> dead_;
    size_t live_ = 0;
    bool keysValid_ = false;
    std::unordered_map<std::int64_t, size_t> posMap_;
    bool posMapValid_ = false;
    std::uint64_t keysVersion_ = 0;

    bool bof_ = true, eof_ = true;
    Pos pos_ = Pos::None;
    long cur_ = -1;
    std::int64_t curKey_ = 0;
    std::vector<Value> row_;
    mutable std::uint64_t rowStamp_ = 0;

    short editMode_ = dbEditNone;
    std::vector<Value> edit_;
    std::vector<char> dirty_;
    std::int64_t lastModified_ = 0;
    bool hasLastModified_ = false;

    std::string index_;
    std::vector<std::pair<int, bool>> order_; // base column, descending
    std::string colList_;
    StmtPtr fetch_;
    bool noMatch_ = false;

    std::string findText_;
    const Criteria* crit_ = nullptr; // the criteria of findText_, parsed and bound
    // Parsed and bound criteria by form (Criteria::Split): a text of a known form takes its
    // literals into the criteria of its form instead of being parsed again. Emptied when the
    // recordset is opened again.
    std::unordered_map<std::string, Criteria> findForms_;
    Criteria::Form findForm_;
    Criteria critOwn_; // a criteria that did not split into a form
    // The lookup statement of ComputeHits by the field of its equality (-1: none).
    std::unordered_map<int, std::string> findSql_;
    void ForgetFindForms();
    const Criteria* FindCriteria(const std::string& criteria);
    std::vector<size_t> findHits_;
    // Rows read by ComputeHits, kept between lookups so that their storage is reused.
    std::vector<Value> findRow_, findCandidate_;
    std::uint64_t findWrites_ = 0, findKeys_ = 0;
    std::uint32_t findData_ = 0;
    bool findCached_ = false;
};

} // namespace dcs::dao
