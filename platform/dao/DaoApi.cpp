// The DAO classes the system calls, over the engine and its cursors.
//
// Divisions, in order:
//   helpers                    the default workspace, texts, values, field and index records
//   COleVariant
//   info structures
//   engine and workspaces
//   databases
//   table definitions
//   query definitions
//   recordsets
#include "platform/dao/Dao.h"

#include "platform/dao/Cursor.h"
#include "platform/dao/Engine.h"
#include "platform/oleaut/CodePage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

using dcs::dao::Connection;
using dcs::dao::Cursor;
using dcs::dao::Kind;
using dcs::dao::ThrowDao;
using dcs::dao::Value;

namespace dcs::dao
{

// The state behind a workspace: CDaoWorkspace objects hold it through a shared_ptr, so several
// objects opened on the default workspace work on the same databases and the same transaction
// level.
struct WorkspaceState {
    std::string name;
    // Not owned. A database adds itself in JoinWorkspace and takes itself out in LeaveWorkspace,
    // which CDaoDatabase::Close calls before it drops its connection, so that the transaction
    // loops do not meet a closed database.
    std::vector<CDaoDatabase*> databases;
    // The number of BeginTrans calls still open. A database that joins late begins as many
    // transactions on its own connection, so one CommitTrans or Rollback of the workspace ends one
    // nesting step in each listed database.
    int level = 0;
};

} // namespace dcs::dao

namespace
{

// Per thread, because a DAO object belongs to the thread that made it; two threads that both use
// the default workspace therefore have separate database lists and transaction levels, and no lock
// is needed here.
thread_local std::shared_ptr<dcs::dao::WorkspaceState> t_defaultWorkspace;

// Makes the state at the first request. After AfxDaoTerm the next call makes a fresh one, so
// objects opened from then on do not share transactions with objects that still hold the earlier
// state.
std::shared_ptr<dcs::dao::WorkspaceState> DefaultWorkspace()
{
    if (!t_defaultWorkspace) {
        t_defaultWorkspace = std::make_shared<dcs::dao::WorkspaceState>();
        t_defaultWorkspace->name = "#Default Workspace#";
    }
    return t_defaultWorkspace;
}

// Narrow texts of the API are in the ANSI code page; inside they are UTF-8.
std::string FromAcp(const char* s)
{
    // A null pointer becomes an empty text, so callers can pass optional arguments straight
    // through and test for empty afterwards.
    if (!s) return {};
    if (GetACP() == CP_UTF8) return s;
    return dcs::Utf16ToUtf8(dcs::AnsiToWide(s));
}

// The way back, for texts handed to the caller. A text that has been through here must go through
// FromAcp again before it reaches the engine; the methods that call a public overload with an
// engine name rely on this pairing.
std::string ToAcp(const std::string& s)
{
    if (GetACP() == CP_UTF8) return s;
    return dcs::WideToAnsi(dcs::Utf8ToUtf16(s));
}

// Thrown by pointer in MFC's manner, so a handler that swallows it has to call Delete on it.
// Besides the DAO error number it carries AFX_DAO_ERROR_OBJECT_NOT_OPEN, which tells a closed
// object apart from a failure in the storage.
[[noreturn]] void NotOpen(const char* source)
{
    throw new CDaoException(dcs::dao::kErrNotOpen, "Object invalid or no longer set.", source,
                            AFX_DAO_ERROR_OBJECT_NOT_OPEN);
}

// Shared by the lookups by index and by name; the source text tells which collection was searched.
[[noreturn]] void ItemNotFound(const char* source)
{
    ThrowDao(dcs::dao::kErrUnknownField, "Item not found in this collection.", source);
}

// Sets the variant's fields directly, so the type seen by the caller follows the value's kind
// exactly: a Byte stays VT_UI1 and is not widened. FromVariant is the counterpart, and a type
// changed here has to be changed there as well.
COleVariant ToVariant(const Value& v)
{
    COleVariant r;
    VARIANT& x = r;
    switch (v.kind) {
    case Kind::Null:
        x.vt = VT_NULL;
        break;
    case Kind::Boolean:
        x.vt = VT_BOOL;
        // Any nonzero value becomes VARIANT_TRUE, which is -1 and not 1; callers that compare with
        // VARIANT_TRUE depend on it.
        x.boolVal = v.i ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case Kind::Byte:
        x.vt = VT_UI1;
        x.bVal = static_cast<BYTE>(v.i);
        break;
    case Kind::Integer:
        x.vt = VT_I2;
        x.iVal = static_cast<SHORT>(v.i);
        break;
    case Kind::Long:
        x.vt = VT_I4;
        x.lVal = static_cast<LONG>(v.i);
        break;
    case Kind::Currency:
        x.vt = VT_CY;
        // Copied without scaling: v.i is in the units of CY, ten-thousandths. An amount of 12.50
        // is 125000 in both places.
        x.cyVal.int64 = v.i;
        break;
    case Kind::Single:
        x.vt = VT_R4;
        x.fltVal = static_cast<FLOAT>(v.d);
        break;
    case Kind::Double:
        x.vt = VT_R8;
        x.dblVal = v.d;
        break;
    case Kind::Date:
        x.vt = VT_DATE;
        x.date = v.d;
        break;
    case Kind::Text: {
        const std::u16string w = dcs::Utf8ToUtf16(v.s);
        // The length is passed explicitly, so a text with embedded null characters survives. The
        // type is set only after the pointer, so r is not marked as a BSTR before it has one; from
        // then on r's destructor frees the string.
        x.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
        x.vt = VT_BSTR;
        break;
    }
    case Kind::Binary:
        // The bytes travel in v.s, a std::string used as a plain byte container; the COleVariant
        // constructor copies them into a new SAFEARRAY.
        return COleVariant(std::vector<BYTE>(v.s.begin(), v.s.end()));
    }
    return r;
}

// Turns a caller's variant into an engine value. Integer types without an engine kind of their own
// go to the next kind that can hold their range, and types not listed are tried as a Double before
// the conversion error is thrown.
Value FromVariant(const VARIANT& v)
{
    // A variant that refers to someone else's storage is first resolved into a local copy. The
    // recursive call then sees a plain value, and the copy, which may own a string or an array, is
    // cleared afterwards.
    if (v.vt & VT_BYREF) {
        VARIANT copy;
        VariantInit(&copy);
        if (FAILED(VariantCopyInd(&copy, &v)))
            ThrowDao(dcs::dao::kErrConversion, "Data type conversion error.", "DAO.Field");
        Value r = FromVariant(copy);
        VariantClear(&copy);
        return r;
    }
    switch (v.vt) {
    // An uninitialised variant and VT_ERROR, which COM uses for an omitted argument, are both
    // stored as Null and not rejected.
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:
        return Value::Null();
    case VT_BOOL:
        return Value::Bool(v.boolVal != VARIANT_FALSE);
    case VT_UI1:
        return Value::Int(Kind::Byte, v.bVal);
    case VT_I1:
        // VT_I1 is signed while Byte is unsigned, so -1 would not fit a Byte; Integer holds the
        // whole range.
        return Value::Int(Kind::Integer, v.cVal);
    case VT_I2:
        return Value::Int(Kind::Integer, v.iVal);
    case VT_UI2:
        // An unsigned 16-bit value such as 40000 is beyond the signed Integer range, so it goes up
        // to Long.
        return Value::Long(v.uiVal);
    case VT_I4:
    case VT_INT:
        return Value::Long(v.lVal);
    case VT_UI4:
    case VT_UINT:
        // Values up to 2147483647 fit a Long; a larger one, say 3000000000, becomes a Double so
        // that it does not turn negative.
        return v.ulVal <= 0x7FFFFFFFu ? Value::Long(v.ulVal) : Value::Double(v.ulVal);
    case VT_I8:
        // The same rule for 64 bits, with the negative limit checked too: -5 gives a Long,
        // 5000000000 gives a Double.
        return v.llVal >= INT32_MIN && v.llVal <= INT32_MAX ? Value::Long(v.llVal)
                                                            : Value::Double(static_cast<double>(v.llVal));
    case VT_UI8:
        return v.ullVal <= 0x7FFFFFFFu ? Value::Long(static_cast<std::int64_t>(v.ullVal))
                                       : Value::Double(static_cast<double>(v.ullVal));
    case VT_R4:
        return Value::Real(Kind::Single, v.fltVal);
    case VT_R8:
        return Value::Double(v.dblVal);
    case VT_CY:
        return Value::Int(Kind::Currency, v.cyVal.int64);
    case VT_DATE:
        return Value::Date(v.date);
    case VT_BSTR:
        // A null BSTR is a valid empty string in COM, so it gives an empty Text and not Null.
        // SysStringLen is used in place of a search for the terminator, which keeps embedded null
        // characters.
        return Value::Text(v.bstrVal ? dcs::Utf16ToUtf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)))
                                     : std::string());
    case VT_ARRAY | VT_UI1: {
        SAFEARRAY* psa = v.parray;
        // Only one-dimensional byte arrays carry data here; a missing array or one with more
        // dimensions gives an empty Binary value.
        if (!psa || SafeArrayGetDim(psa) != 1) return Value::Binary({});
        // These start values describe an empty range, so if a bounds call fails and leaves them
        // untouched, the test below skips the copy.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(psa, 1, &lo);
        SafeArrayGetUBound(psa, 1, &hi);
        void* data = nullptr;
        std::string bytes;
        if (hi >= lo && SUCCEEDED(SafeArrayAccessData(psa, &data))) {
            // Both bounds are inclusive: bounds 0 and 7 give 7 - 0 + 1 = 8 bytes. The lower bound
            // need not be 0, as the data pointer is to the first element in either case.
            bytes.assign(static_cast<const char*>(data), static_cast<size_t>(hi - lo + 1));
            SafeArrayUnaccessData(psa);
        }
        return Value::Binary(std::move(bytes));
    }
    default: {
        // The last resort for types without a case of their own, a VT_DECIMAL for example:
        // whatever OLE can change to a double is taken as one.
        VARIANT r8;
        VariantInit(&r8);
        if (SUCCEEDED(VariantChangeType(&r8, &v, 0, VT_R8))) return Value::Double(r8.dblVal);
        ThrowDao(dcs::dao::kErrConversion, "Data type conversion error.", "DAO.Field");
    }
    }
}

// Writes each member of the structure, including those the engine has no value for, so a structure
// reused over several calls keeps nothing from the field before. The source names are parameters
// because a query's column may be named differently from the table field it comes from.
void FillFieldInfo(CDaoFieldInfo& info, const dcs::dao::FieldDef& f, int ordinal, const std::string& table,
                   const std::string& source)
{
    info.m_strName = ToAcp(f.name);
    info.m_nType = f.type;
    info.m_lSize = f.size;
    info.m_lAttributes = f.attributes;
    info.m_nOrdinalPosition = static_cast<short>(ordinal);
    info.m_bRequired = f.required;
    // Zero length has a meaning for text and memo fields only; for the other types the flag is
    // reported as FALSE whatever the definition holds.
    info.m_bAllowZeroLength = f.type == dbText || f.type == dbMemo ? f.allowZeroLength : FALSE;
    info.m_lCollatingOrder = 1033;
    info.m_strForeignName.clear();
    info.m_strSourceField = ToAcp(source);
    info.m_strSourceTable = ToAcp(table);
    info.m_strValidationRule.clear();
    info.m_strValidationText.clear();
    info.m_strDefaultValue = ToAcp(f.defaultValue);
}

// Fills the structure so that it can be read through the MFC-style pointer as well as the vector.
void FillIndexInfo(CDaoIndexInfo& info, const dcs::dao::IndexDef& idx)
{
    info.m_strName = ToAcp(idx.name);
    info.m_fields.clear();
    for (auto& f : idx.fields)
        info.m_fields.push_back({ToAcp(f.name), f.descending ? TRUE : FALSE});
    // Set after the last push_back, since growing the vector can move its storage. The pointer is
    // borrowed from info.m_fields and goes stale as soon as that vector is changed or destroyed.
    info.m_pFieldInfos = info.m_fields.data();
    info.m_nFields = static_cast<short>(info.m_fields.size());
    info.m_bPrimary = idx.primary;
    info.m_bUnique = idx.unique;
    info.m_bClustered = idx.clustered;
    info.m_bIgnoreNulls = idx.ignoreNulls;
    info.m_bRequired = idx.required;
    info.m_bForeign = idx.foreign;
    info.m_lDistinctCount = 0;
}

// Checks and normalises a caller's field description before it reaches a pending schema or the
// storage. The order counts: the type is checked first, since the default size, the attributes and
// the fixed size are all derived from it.
dcs::dao::FieldDef FieldFromInfo(const CDaoFieldInfo& info)
{
    static const short known[] = {dbBoolean,   dbByte,   dbInteger, dbLong,       dbCurrency, dbSingle, dbDouble,
                                  dbDate,      dbBinary, dbText,    dbLongBinary, dbMemo,     dbGUID,   dbBigInt,
                                  dbVarBinary, dbChar,   dbNumeric, dbDecimal,    dbFloat,    dbTime,   dbTimeStamp};
    if (std::find(std::begin(known), std::end(known), info.m_nType) == std::end(known))
        ThrowDao(3259, "Invalid field data type.", "DAO.Fields");
    dcs::dao::FieldDef f;
    f.name = FromAcp(info.m_strName.c_str());
    f.type = info.m_nType;
    f.size = info.m_lSize;
    // A text field without a usable size gets 255: CreateField("Name", dbText, 0) defines a field
    // of 255.
    if ((f.type == dbText || f.type == dbChar) && f.size <= 0) f.size = 255;
    f.attributes = info.m_lAttributes;
    // A counter field has to be a Long; the auto-increment attribute on another type is refused
    // with the same error as an unknown type.
    if (f.AutoIncrement() && f.type != dbLong) ThrowDao(3259, "Invalid field data type.", "DAO.Fields");
    const bool variable = f.type == dbText || f.type == dbMemo || f.type == dbBinary || f.type == dbLongBinary;
    // The caller's attribute bits are kept, and the storage class is added from the type, so the
    // caller need not pass it.
    f.attributes |= (variable ? dbVariableField : dbFixedField) | dbUpdatableField;
    // For a type of fixed size the caller's m_lSize is overridden, so a wrong size passed with,
    // say, a dbLong field does no harm.
    if (!variable) f.size = dcs::dao::FixedSizeOfType(f.type);
    f.required = info.m_bRequired != FALSE;
    f.allowZeroLength = info.m_bAllowZeroLength != FALSE;
    f.defaultValue = FromAcp(info.m_strDefaultValue.c_str());
    return f;
}

} // namespace

// --- COleVariant ------------------------------------------------------------------------------

COleVariant::COleVariant(const char* text, VARTYPE vt)
{
    (void)vt;
    // A null pointer gives an empty string, not a Null value. Where a database Null is meant, the
    // variant's type has to be VT_NULL, as in SetParamValueNull.
    SetString(text ? text : "");
}

// The requested type matters only for VT_BOOL and VT_ERROR; otherwise the value picks the type.
// The parameter vt hides the member of the same name, hence this->vt.
COleVariant::COleVariant(long l, VARTYPE vt)
{
    if (vt == VT_BOOL) {
        this->vt = VT_BOOL;
        boolVal = l ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (vt == VT_ERROR) {
        this->vt = VT_ERROR;
        scode = static_cast<SCODE>(l);
    } else if (l >= INT32_MIN && l <= INT32_MAX) {
        this->vt = VT_I4;
        lVal = static_cast<LONG>(l);
    } else {
        // Reached only where long has 64 bits: 3000000000 is kept whole as VT_I8 and not cut to 32
        // bits.
        this->vt = VT_I8;
        llVal = l;
    }
}

COleVariant::COleVariant(const COleDateTime& dt)
{
    // A date object with null status becomes a database Null; its m_dt is not looked at.
    if (dt.GetStatus() == COleDateTime::null) {
        vt = VT_NULL;
    } else {
        vt = VT_DATE;
        date = dt.m_dt;
    }
}

// The variant takes over the new array and destroys it with itself. Type and pointer are set at
// the very end, so an exception before that leaves a plain empty variant to be destroyed.
COleVariant::COleVariant(const std::vector<BYTE>& bytes)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!psa) ThrowDao(3035, "System resource exceeded.", "DAO.Field");
    void* data = nullptr;
    // An empty vector skips the copy but still yields a byte array, with no elements. FromVariant
    // reads it back as an empty Binary value and not as Null.
    if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(psa, &data))) {
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(psa);
    }
    vt = VT_ARRAY | VT_UI1;
    parray = psa;
}

// --- info structures --------------------------------------------------------------------------

CDaoIndexInfo::CDaoIndexInfo(const CDaoIndexInfo& o)
{
    *this = o;
}

// Makes a deep copy. A member-by-member copy would leave m_pFieldInfos pointing into the source's
// vector or the caller's array, which may be gone before this object is.
CDaoIndexInfo& CDaoIndexInfo::operator=(const CDaoIndexInfo& o)
{
    if (this == &o) return *this;
    m_strName = o.m_strName;
    // The pointer wins over the vector: for a caller's array of two fields, those two are copied
    // into m_fields and the pointer is then set to this object's own storage. Without a pointer
    // the source's vector is taken.
    m_fields =
        o.m_pFieldInfos ? std::vector<CDaoIndexFieldInfo>(o.m_pFieldInfos, o.m_pFieldInfos + o.m_nFields) : o.m_fields;
    m_pFieldInfos = m_fields.empty() ? nullptr : m_fields.data();
    m_nFields = static_cast<short>(m_fields.size());
    m_bPrimary = o.m_bPrimary;
    m_bUnique = o.m_bUnique;
    m_bClustered = o.m_bClustered;
    m_bIgnoreNulls = o.m_bIgnoreNulls;
    m_bRequired = o.m_bRequired;
    m_bForeign = o.m_bForeign;
    m_lDistinctCount = o.m_lDistinctCount;
    return *this;
}

CDaoRelationInfo::CDaoRelationInfo(const CDaoRelationInfo& o)
{
    *this = o;
}

// Follows the same ownership rule as CDaoIndexInfo: afterwards the pointer refers to this object's
// m_fields, whether the source used a caller's array or its own vector.
CDaoRelationInfo& CDaoRelationInfo::operator=(const CDaoRelationInfo& o)
{
    if (this == &o) return *this;
    m_strName = o.m_strName;
    m_strTable = o.m_strTable;
    m_strForeignTable = o.m_strForeignTable;
    m_lAttributes = o.m_lAttributes;
    m_fields = o.m_pFieldInfos ? std::vector<CDaoRelationFieldInfo>(o.m_pFieldInfos, o.m_pFieldInfos + o.m_nFields)
                               : o.m_fields;
    m_pFieldInfos = m_fields.empty() ? nullptr : m_fields.data();
    m_nFields = static_cast<short>(m_fields.size());
    return *this;
}

// --- engine and workspaces --------------------------------------------------------------------

void AfxDaoInit()
{
    // Makes the state ahead of its first use. Calling this is optional, because
    // CDaoWorkspace::Open goes through the same function.
    DefaultWorkspace();
}

void AfxDaoTerm()
{
    // Drops the thread's own reference. Workspace objects still open on the state keep it alive
    // through theirs.
    t_defaultWorkspace.reset();
}

CDaoWorkspace::CDaoWorkspace() = default;

CDaoWorkspace::~CDaoWorkspace()
{
    // A virtual call in a destructor runs this class's version; cleanup added in a derived class's
    // Close is not reached from here and has to be done in that class's own destructor.
    Close();
}

// The user name and password are accepted and ignored. The new state is not the thread's default
// one, so Close treats it as owned and closes its databases.
void CDaoWorkspace::Create(const char* lpszName, const char*, const char*)
{
    Close();
    state_ = std::make_shared<dcs::dao::WorkspaceState>();
    state_->name = FromAcp(lpszName);
}

void CDaoWorkspace::Open(const char* lpszName)
{
    (void)lpszName;
    Close();
    // Whatever name is passed, the result is the thread's default workspace, shared with all other
    // objects opened this way on this thread.
    state_ = DefaultWorkspace();
}

void CDaoWorkspace::Close()
{
    if (!state_) return;
    // A workspace of its own ends with its databases; a pending transaction is rolled back.
    if (state_ != t_defaultWorkspace && state_.use_count() == 1) {
        // A copy, because each Close takes its database out of the state's list through
        // LeaveWorkspace and would upset a loop over the list itself.
        std::vector<CDaoDatabase*> dbs = state_->databases;
        for (CDaoDatabase* db : dbs)
            db->Close();
    }
    // Comes after the databases are closed: LeaveWorkspace reaches the list through this object's
    // state_.
    state_.reset();
}

BOOL CDaoWorkspace::IsOpen() const
{
    return state_ != nullptr;
}

std::string CDaoWorkspace::GetName() const
{
    if (!state_) NotOpen("DAO.Workspace");
    return ToAcp(state_->name);
}

short CDaoWorkspace::GetDatabaseCount() const
{
    if (!state_) NotOpen("DAO.Workspace");
    return static_cast<short>(state_->databases.size());
}

// Begins on each database in turn. If one fails, those already begun are rolled back and the first
// error is passed on, so the databases stay at the same depth as level.
void CDaoWorkspace::BeginTrans()
{
    if (!state_) NotOpen("DAO.Workspace");
    std::vector<CDaoDatabase*> begun;
    try {
        for (CDaoDatabase* db : state_->databases) {
            db->Storage().Begin();
            begun.push_back(db);
        }
    } catch (...) {
        for (CDaoDatabase* db : begun) {
            try {
                db->Storage().Rollback();
            } catch (CDaoException* e) {
                // A failure while undoing is dropped, and its exception object freed, so that the
                // original error is the one the caller sees.
                e->Delete();
            }
        }
        throw;
    }
    // Raised only once all databases have begun; JoinWorkspace uses the number to bring a newly
    // opened database to the same depth.
    ++state_->level;
}

// Ends the innermost BeginTrans only. With level at 2, the first call brings it to 1 and the outer
// transaction stays open.
void CDaoWorkspace::CommitTrans()
{
    if (!state_) NotOpen("DAO.Workspace");
    if (state_->level == 0)
        ThrowDao(dcs::dao::kErrNotInTransaction,
                 "You tried to commit or rollback a transaction without first beginning a transaction.",
                 "DAO.Workspace");
    for (CDaoDatabase* db : state_->databases)
        db->Storage().Commit();
    --state_->level;
}

void CDaoWorkspace::Rollback()
{
    if (!state_) NotOpen("DAO.Workspace");
    if (state_->level == 0)
        ThrowDao(dcs::dao::kErrNotInTransaction,
                 "You tried to commit or rollback a transaction without first beginning a transaction.",
                 "DAO.Workspace");
    // One failing database must not keep the others from being rolled back, so the loop goes on,
    // remembers the first error and frees later ones.
    CDaoException* first = nullptr;
    for (CDaoDatabase* db : state_->databases) {
        try {
            db->Storage().Rollback();
        } catch (CDaoException* e) {
            if (first)
                e->Delete();
            else
                first = e;
        }
    }
    // Lowered even when a rollback failed, and before the throw, so the workspace counts the
    // transaction as over in either case.
    --state_->level;
    if (first) throw first;
}

void CDaoWorkspace::CompactDatabase(const char* lpszSrcName, const char* lpszDestName, const char* lpszLocale,
                                    int nOptions, const char* lpszPassword)
{
    (void)lpszLocale;
    (void)nOptions;
    (void)lpszPassword;
    const std::string src = FromAcp(lpszSrcName), dst = FromAcp(lpszDestName);
    if (src == dst) ThrowDao(dcs::dao::kErrDatabaseExists, "Database already exists.", "DAO.DBEngine");
    // Opened read-only, which also lets an Access file serve as the source; CopyTo writes the new
    // file.
    std::unique_ptr<Connection> c = Connection::Open(src, false, true);
    c->CopyTo(dst);
}

void CDaoWorkspace::RepairDatabase(const char* lpszName)
{
    std::unique_ptr<Connection> c = Connection::Open(FromAcp(lpszName), false, true);
    dcs::dao::StmtUse use(*c, c->Prepare("PRAGMA integrity_check"));
    if (!use.Step() || use.Text(0) != "ok")
        ThrowDao(dcs::dao::kErrUnrecognizedFormat, "Unrecognized database format '" + c->Name() + "'.", "DAO.DBEngine");
}

// --- databases --------------------------------------------------------------------------------

CDaoDatabase::CDaoDatabase(CDaoWorkspace* pWorkspace) : m_pWorkspace(pWorkspace)
{
    // Without a workspace from the caller the database makes a private CDaoWorkspace object.
    // JoinWorkspace opens it on the thread's default state, so such databases still share one
    // transaction level. A workspace passed in is not owned and has to outlive the open database.
    if (!m_pWorkspace) {
        ownWorkspace_ = std::make_unique<CDaoWorkspace>();
        m_pWorkspace = ownWorkspace_.get();
    }
}

CDaoDatabase::~CDaoDatabase()
{
    Close();
}

void CDaoDatabase::JoinWorkspace()
{
    // A workspace the caller has not opened yet is opened here, as the default one.
    if (!m_pWorkspace->IsOpen()) m_pWorkspace->Open();
    auto& state = *m_pWorkspace->state_;
    // Catches up with transactions already running: at level 2 the connection begins twice, so
    // that the two Commit or Rollback calls to come each find a matching step.
    for (int i = 0; i < state.level; ++i)
        conn_->Begin();
    state.databases.push_back(this);
}

// Harmless when the workspace has already let go of its state or when this database is not in the
// list.
void CDaoDatabase::LeaveWorkspace()
{
    if (!m_pWorkspace || !m_pWorkspace->state_) return;
    auto& dbs = m_pWorkspace->state_->databases;
    dbs.erase(std::remove(dbs.begin(), dbs.end(), this), dbs.end());
}

void CDaoDatabase::Open(const char* lpszName, BOOL bExclusive, BOOL bReadOnly, const char* lpszConnect)
{
    Close();
    const std::string connect = FromAcp(lpszConnect);
    // A connect string that does not start with ';' names another kind of data source, which is
    // refused. One that does, such as a password entry, is accepted and has no further effect.
    if (!connect.empty() && connect[0] != ';') ThrowDao(3170, "Could not find installable ISAM.", "DAO.Workspace");
    conn_ = Connection::Open(FromAcp(lpszName), bExclusive != FALSE, bReadOnly != FALSE);
    JoinWorkspace();
}

void CDaoDatabase::Create(const char* lpszName, const char* lpszLocale, int dwOptions)
{
    (void)lpszLocale;
    (void)dwOptions;
    Close();
    conn_ = Connection::Create(FromAcp(lpszName));
    JoinWorkspace();
}

// Shuts down from the outside in: child objects, workspace membership, connection. Cursors hold a
// reference to the connection, so they have to be gone before it is. A second call finds nothing
// left to do.
void CDaoDatabase::Close()
{
    // A copy, because each child's Close calls Detach, which erases from children_ while this loop
    // runs.
    std::vector<std::pair<void*, void (*)(void*)>> children = children_;
    for (auto& [object, close] : children)
        close(object);
    children_.clear();
    if (!conn_) return;
    LeaveWorkspace();
    conn_.reset();
}

BOOL CDaoDatabase::IsOpen() const
{
    return conn_ != nullptr;
}

// The gate to the engine: methods that need an open database go through it and get the not-open
// error from here. Some call it for that check alone and ignore the result.
Connection& CDaoDatabase::Storage() const
{
    if (!conn_) NotOpen("DAO.Database");
    return *conn_;
}

// Registers an open child so that Close can shut it. The callback takes a void pointer because
// table definitions, query definitions and recordsets have no common base class.
void CDaoDatabase::Attach(void* object, void (*close)(void*))
{
    // Keeps an object in the list at most once, so it is not closed twice.
    Detach(object);
    children_.emplace_back(object, close);
}

void CDaoDatabase::Detach(void* object)
{
    children_.erase(std::remove_if(children_.begin(), children_.end(), [&](auto& c) { return c.first == object; }),
                    children_.end());
}

BOOL CDaoDatabase::CanUpdate() const
{
    return !Storage().ReadOnly();
}
BOOL CDaoDatabase::CanTransact() const
{
    return IsOpen();
}
std::string CDaoDatabase::GetName() const
{
    return ToAcp(Storage().Name());
}
std::string CDaoDatabase::GetConnect() const
{
    Storage();
    return {};
}
short CDaoDatabase::GetVersion() const
{
    Storage();
    return 4;
}

void CDaoDatabase::Execute(const char* lpszSQL, int nOptions)
{
    (void)nOptions; // every statement is all or nothing (as with dbFailOnError)
    Storage().Execute(FromAcp(lpszSQL));
}

// The count is kept by the connection, so it is that of the database and not of a single query
// object; CDaoQueryDef keeps its own count as well.
long CDaoDatabase::GetRecordsAffected() const
{
    return Storage().RecordsAffected();
}

short CDaoDatabase::GetTableDefCount()
{
    return static_cast<short>(Storage().TableNames().size());
}

void CDaoDatabase::GetTableDefInfo(int nIndex, CDaoTableDefInfo& info, DWORD dwInfoOptions)
{
    const std::vector<std::string> names = Storage().TableNames();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= names.size()) ItemNotFound("DAO.TableDefs");
    // Goes on by name, so the name is turned back into the ANSI code page that the other overload
    // expects.
    GetTableDefInfo(ToAcp(names[static_cast<size_t>(nIndex)]).c_str(), info, dwInfoOptions);
}

void CDaoDatabase::GetTableDefInfo(const char* lpszName, CDaoTableDefInfo& info, DWORD dwInfoOptions)
{
    Connection& c = Storage();
    const dcs::dao::TableSchema& s = c.Table(FromAcp(lpszName));
    // Reset first, so members not set below, such as the dates and the connect text, hold their
    // defaults even in a reused structure.
    info = CDaoTableDefInfo{};
    info.m_strName = ToAcp(s.name);
    info.m_bUpdatable = !c.ReadOnly();
    info.m_lAttributes = 0;
    // Counting the rows is extra work, so it is done only on request; with AFX_DAO_PRIMARY_INFO
    // alone m_lRecordCount stays 0.
    if (dwInfoOptions & AFX_DAO_SECONDARY_INFO) info.m_lRecordCount = static_cast<long>(c.CountRows(s.name));
}

void CDaoDatabase::DeleteTableDef(const char* lpszName)
{
    Storage().DropTable(FromAcp(lpszName));
}

short CDaoDatabase::GetRelationCount()
{
    return static_cast<short>(Storage().Relations().size());
}

namespace
{

// Each pair in r.fields holds the primary table's field first and the foreign table's field
// second, the order in which CreateRelation stores them.
void FillRelationInfo(CDaoRelationInfo& info, const dcs::dao::RelationDef& r)
{
    info.m_strName = ToAcp(r.name);
    info.m_strTable = ToAcp(r.table);
    info.m_strForeignTable = ToAcp(r.foreignTable);
    info.m_lAttributes = r.attributes;
    info.m_fields.clear();
    for (auto& f : r.fields)
        info.m_fields.push_back({ToAcp(f.first), ToAcp(f.second)});
    info.m_pFieldInfos = info.m_fields.data();
    info.m_nFields = static_cast<short>(info.m_fields.size());
}

} // namespace

void CDaoDatabase::GetRelationInfo(int nIndex, CDaoRelationInfo& relinfo, DWORD)
{
    const auto rels = Storage().Relations();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= rels.size()) ItemNotFound("DAO.Relations");
    FillRelationInfo(relinfo, rels[static_cast<size_t>(nIndex)]);
}

void CDaoDatabase::GetRelationInfo(const char* lpszName, CDaoRelationInfo& relinfo, DWORD)
{
    const std::string name = FromAcp(lpszName);
    for (auto& r : Storage().Relations())
        if (dcs::dao::CompareTextNoCase(r.name, name) == 0) {
            FillRelationInfo(relinfo, r);
            return;
        }
    ItemNotFound("DAO.Relations");
}

void CDaoDatabase::CreateRelation(const char* lpszName, const char* lpszTable, const char* lpszForeignTable,
                                  long lAttributes, const char* lpszField, const char* lpszForeignField)
{
    dcs::dao::RelationDef r;
    r.name = FromAcp(lpszName);
    r.table = FromAcp(lpszTable);
    r.foreignTable = FromAcp(lpszForeignTable);
    r.attributes = lAttributes;
    r.fields.emplace_back(FromAcp(lpszField), FromAcp(lpszForeignField));
    Storage().CreateRelation(r);
}

void CDaoDatabase::CreateRelation(CDaoRelationInfo& relinfo)
{
    dcs::dao::RelationDef r;
    r.name = FromAcp(relinfo.m_strName.c_str());
    r.table = FromAcp(relinfo.m_strTable.c_str());
    r.foreignTable = FromAcp(relinfo.m_strForeignTable.c_str());
    r.attributes = relinfo.m_lAttributes;
    // A caller's array takes precedence over the vector, and the count has to come from the same
    // source as the pointer. A structure filled by GetRelationInfo works too, since its pointer
    // refers to its own vector.
    const CDaoRelationFieldInfo* f = relinfo.m_pFieldInfos ? relinfo.m_pFieldInfos : relinfo.m_fields.data();
    const size_t n = relinfo.m_pFieldInfos ? static_cast<size_t>(relinfo.m_nFields) : relinfo.m_fields.size();
    for (size_t k = 0; k < n; ++k)
        r.fields.emplace_back(FromAcp(f[k].m_strName.c_str()), FromAcp(f[k].m_strForeignName.c_str()));
    Storage().CreateRelation(r);
}

void CDaoDatabase::DeleteRelation(const char* lpszName)
{
    Storage().DeleteRelation(FromAcp(lpszName));
}

// Ends in an exception either way: not open for a closed database, otherwise not found, since no
// query definition is stored.
void CDaoDatabase::DeleteQueryDef(const char*)
{
    Storage();
    ItemNotFound("DAO.QueryDefs");
}

void CDaoDatabase::BeginRead()
{
    Storage().BeginRead();
}
void CDaoDatabase::EndRead()
{
    // Tests the connection directly and not through Storage, so cleanup code can call this after
    // the database has been closed without getting an exception.
    if (conn_) conn_->EndRead();
}
BOOL CDaoDatabase::IsReading() const
{
    return conn_ && conn_->Reading() ? TRUE : FALSE;
}

// Acts on the whole workspace: other databases open in it begin, commit and roll back together
// with this one.
void CDaoDatabase::BeginTrans()
{
    m_pWorkspace->BeginTrans();
}
void CDaoDatabase::CommitTrans()
{
    m_pWorkspace->CommitTrans();
}
void CDaoDatabase::Rollback()
{
    m_pWorkspace->Rollback();
}

// --- table definitions ------------------------------------------------------------------------

CDaoTableDef::CDaoTableDef(CDaoDatabase* pDatabase) : m_pDatabase(pDatabase) {}

CDaoTableDef::~CDaoTableDef()
{
    Close();
}

void CDaoTableDef::CloseChild(void* self)
{
    static_cast<CDaoTableDef*>(self)->Close();
}

// Starts a definition in memory. While pending_ is set, the field and index methods edit that
// schema and the file is not touched; after Append they go to the storage.
void CDaoTableDef::Create(const char* lpszName, long, const char* lpszSrcTable, const char* lpszConnect)
{
    Close();
    if (!m_pDatabase) NotOpen("DAO.TableDef");
    // Called for its check: a closed database is reported here and not first at Append.
    m_pDatabase->Storage();
    if ((lpszSrcTable && *lpszSrcTable) || (lpszConnect && *lpszConnect))
        ThrowDao(3170, "Could not find installable ISAM.", "DAO.TableDef");
    pending_ = std::make_unique<dcs::dao::TableSchema>();
    pending_->name = FromAcp(lpszName);
    name_ = pending_->name;
    open_ = true;
    appended_ = false;
    m_pDatabase->Attach(this, CloseChild);
}

void CDaoTableDef::Append()
{
    RequireOpen();
    // Also met by a definition that was opened rather than created, since Open sets appended_.
    if (appended_) ThrowDao(3010, "Table '" + name_ + "' already exists.", "DAO.TableDefs");
    m_pDatabase->Storage().CreateTable(*pending_);
    // Dropped only after CreateTable has succeeded. If that throws, the pending definition is
    // still there, to be corrected and appended again.
    pending_.reset();
    appended_ = true;
}

void CDaoTableDef::Open(const char* lpszName)
{
    Close();
    if (!m_pDatabase) NotOpen("DAO.TableDef");
    // Takes the name as the schema spells it, which may differ in case from the caller's. An
    // unknown table throws here, before the object counts as open.
    name_ = m_pDatabase->Storage().Table(FromAcp(lpszName)).name;
    open_ = true;
    appended_ = true;
    m_pDatabase->Attach(this, CloseChild);
}

// open_ is cleared first, so a further call returns at once. That early return also matters once
// the database has closed this object: m_pDatabase may then be gone and must not be used.
void CDaoTableDef::Close()
{
    if (!open_) return;
    open_ = false;
    pending_.reset();
    if (m_pDatabase) m_pDatabase->Detach(this);
}

BOOL CDaoTableDef::IsOpen() const
{
    return open_;
}

void CDaoTableDef::RequireOpen() const
{
    if (!open_ || !m_pDatabase || !m_pDatabase->IsOpen()) NotOpen("DAO.TableDef");
}

// Gives the pending schema before Append and the storage's afterwards. It is looked up on each
// call and the reference is not kept, so changes made elsewhere on the same connection are seen.
const dcs::dao::TableSchema& CDaoTableDef::Schema()
{
    RequireOpen();
    if (pending_) return *pending_;
    return m_pDatabase->Storage().Table(name_);
}

std::string CDaoTableDef::GetName() const
{
    RequireOpen();
    return ToAcp(name_);
}

void CDaoTableDef::SetName(const char* lpszName)
{
    RequireOpen();
    const std::string name = FromAcp(lpszName);
    if (pending_) {
        pending_->name = name;
    } else {
        m_pDatabase->Storage().RenameTable(name_, name);
    }
    name_ = name;
}

long CDaoTableDef::GetAttributes() const
{
    RequireOpen();
    return 0;
}

BOOL CDaoTableDef::CanUpdate() const
{
    RequireOpen();
    return !m_pDatabase->Storage().ReadOnly();
}

long CDaoTableDef::GetRecordCount()
{
    RequireOpen();
    // The table does not exist in the file yet, so it has no rows to count.
    if (pending_) return 0;
    return static_cast<long>(m_pDatabase->Storage().CountRows(name_));
}

short CDaoTableDef::GetFieldCount()
{
    return static_cast<short>(Schema().fields.size());
}

void CDaoTableDef::GetFieldInfo(int nIndex, CDaoFieldInfo& fieldinfo, DWORD)
{
    const dcs::dao::TableSchema& s = Schema();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= s.fields.size()) ItemNotFound("DAO.Fields");
    const auto& f = s.fields[static_cast<size_t>(nIndex)];
    FillFieldInfo(fieldinfo, f, nIndex, s.name, f.name);
}

void CDaoTableDef::GetFieldInfo(const char* lpszName, CDaoFieldInfo& fieldinfo, DWORD dwInfoOptions)
{
    const int i = Schema().FindField(FromAcp(lpszName));
    if (i < 0) ItemNotFound("DAO.Fields");
    GetFieldInfo(i, fieldinfo, dwInfoOptions);
}

void CDaoTableDef::CreateField(const char* lpszName, short nType, long lSize, long lAttributes)
{
    CDaoFieldInfo info;
    // Left in the ANSI code page: the overload called below converts the structure's texts, and
    // converting here too would do it twice.
    info.m_strName = lpszName ? lpszName : "";
    info.m_nType = nType;
    info.m_lSize = lSize;
    info.m_lAttributes = lAttributes;
    info.m_bAllowZeroLength = TRUE;
    CreateField(info);
}

void CDaoTableDef::CreateField(CDaoFieldInfo& fieldinfo)
{
    RequireOpen();
    dcs::dao::FieldDef f = FieldFromInfo(fieldinfo);
    if (pending_) {
        // An empty name is refused with the same error as a duplicate one.
        if (f.name.empty() || pending_->FindField(f.name) >= 0)
            ThrowDao(3191, "Cannot define field more than once.", "DAO.Fields");
        pending_->fields.push_back(std::move(f));
        return;
    }
    m_pDatabase->Storage().AddField(name_, f);
}

void CDaoTableDef::DeleteField(const char* lpszName)
{
    RequireOpen();
    const std::string name = FromAcp(lpszName);
    if (pending_) {
        const int i = pending_->FindField(name);
        if (i < 0) ItemNotFound("DAO.Fields");
        pending_->fields.erase(pending_->fields.begin() + i);
        return;
    }
    m_pDatabase->Storage().DropField(name_, name);
}

void CDaoTableDef::DeleteField(int nIndex)
{
    const dcs::dao::TableSchema& s = Schema();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= s.fields.size()) ItemNotFound("DAO.Fields");
    // The name is copied out before the deletion, which may change or replace the schema that s
    // refers to.
    const std::string name = ToAcp(s.fields[static_cast<size_t>(nIndex)].name);
    DeleteField(name.c_str());
}

void CDaoTableDef::RenameField(const char* lpszOldName, const char* lpszNewName)
{
    RequireOpen();
    const std::string from = FromAcp(lpszOldName), to = FromAcp(lpszNewName);
    if (pending_) {
        const int i = pending_->FindField(from);
        if (i < 0) ItemNotFound("DAO.Fields");
        pending_->fields[static_cast<size_t>(i)].name = to;
        return;
    }
    m_pDatabase->Storage().RenameField(name_, from, to);
}

short CDaoTableDef::GetIndexCount()
{
    return static_cast<short>(Schema().indexes.size());
}

void CDaoTableDef::GetIndexInfo(int nIndex, CDaoIndexInfo& indexinfo, DWORD)
{
    const dcs::dao::TableSchema& s = Schema();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= s.indexes.size()) ItemNotFound("DAO.Indexes");
    FillIndexInfo(indexinfo, s.indexes[static_cast<size_t>(nIndex)]);
}

void CDaoTableDef::GetIndexInfo(const char* lpszName, CDaoIndexInfo& indexinfo, DWORD)
{
    const dcs::dao::IndexDef* idx = Schema().FindIndex(FromAcp(lpszName));
    if (!idx) ItemNotFound("DAO.Indexes");
    FillIndexInfo(indexinfo, *idx);
}

// Builds the index definition from the caller's structure. For a pending table the checks are made
// here; for an existing one the definition goes to the storage as it is.
void CDaoTableDef::CreateIndex(CDaoIndexInfo& indexinfo)
{
    RequireOpen();
    dcs::dao::IndexDef idx;
    idx.name = FromAcp(indexinfo.m_strName.c_str());
    const CDaoIndexFieldInfo* f = indexinfo.m_pFieldInfos ? indexinfo.m_pFieldInfos : indexinfo.m_fields.data();
    const size_t n = indexinfo.m_pFieldInfos ? static_cast<size_t>(indexinfo.m_nFields) : indexinfo.m_fields.size();
    for (size_t k = 0; k < n; ++k)
        idx.fields.push_back({FromAcp(f[k].m_strName.c_str()), f[k].m_bDescending != FALSE});
    idx.primary = indexinfo.m_bPrimary != FALSE;
    // A primary key implies unique and required, whatever the caller's flags say.
    idx.unique = idx.primary || indexinfo.m_bUnique != FALSE;
    idx.required = idx.primary || indexinfo.m_bRequired != FALSE;
    idx.ignoreNulls = indexinfo.m_bIgnoreNulls != FALSE;
    if (pending_) {
        if (idx.name.empty() || idx.name.find(':') != std::string::npos)
            ThrowDao(3125, "'" + idx.name + "' is not a valid name.", "DAO.Indexes");
        if (pending_->FindIndex(idx.name))
            ThrowDao(3375, "Table '" + name_ + "' already has an index named '" + idx.name + "'.", "DAO.Indexes");
        if (idx.fields.empty()) ThrowDao(3264, "No field defined--cannot append TableDef or Index.", "DAO.Indexes");
        for (auto& k : idx.fields) {
            const int i = pending_->FindField(k.name);
            if (i < 0) ItemNotFound("DAO.Fields");
            // Replaces the caller's spelling by the field's own: an index on "serialno" over a
            // field "SerialNo" is kept as "SerialNo".
            k.name = pending_->fields[static_cast<size_t>(i)].name;
            if (idx.primary) pending_->fields[static_cast<size_t>(i)].required = true;
        }
        if (idx.primary && pending_->Primary()) ThrowDao(3283, "Primary key already exists.", "DAO.Indexes");
        // The primary key goes to the front of the list, so it has index 0 in GetIndexInfo; the
        // others keep the order of their creation.
        if (idx.primary)
            pending_->indexes.insert(pending_->indexes.begin(), std::move(idx));
        else
            pending_->indexes.push_back(std::move(idx));
        return;
    }
    m_pDatabase->Storage().CreateIndex(name_, idx);
}

void CDaoTableDef::DeleteIndex(const char* lpszName)
{
    RequireOpen();
    const std::string name = FromAcp(lpszName);
    if (pending_) {
        auto& v = pending_->indexes;
        auto it =
            std::find_if(v.begin(), v.end(), [&](auto& i) { return dcs::dao::CompareTextNoCase(i.name, name) == 0; });
        if (it == v.end()) ItemNotFound("DAO.Indexes");
        v.erase(it);
        return;
    }
    m_pDatabase->Storage().DropIndex(name_, name);
}

void CDaoTableDef::DeleteIndex(int nIndex)
{
    const dcs::dao::TableSchema& s = Schema();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= s.indexes.size()) ItemNotFound("DAO.Indexes");
    const std::string name = ToAcp(s.indexes[static_cast<size_t>(nIndex)].name);
    DeleteIndex(name.c_str());
}

// --- query definitions ------------------------------------------------------------------------

CDaoQueryDef::CDaoQueryDef(CDaoDatabase* pDatabase) : m_pDatabase(pDatabase) {}

CDaoQueryDef::~CDaoQueryDef()
{
    Close();
}

void CDaoQueryDef::CloseChild(void* self)
{
    static_cast<CDaoQueryDef*>(self)->Close();
}

// The SQL is only stored. A mistake in it shows up when the parameters are read or the query is
// run.
void CDaoQueryDef::Create(const char* lpszName, const char* lpszSQL)
{
    Close();
    if (!m_pDatabase) NotOpen("DAO.QueryDef");
    m_pDatabase->Storage();
    name_ = FromAcp(lpszName);
    sql_ = FromAcp(lpszSQL);
    open_ = true;
    paramsRead_ = false;
    values_.clear();
    m_pDatabase->Attach(this, CloseChild);
}

// Throws in every case, because there are no stored queries to open; use Create with the SQL text.
void CDaoQueryDef::Open(const char*)
{
    if (!m_pDatabase) NotOpen("DAO.QueryDef");
    m_pDatabase->Storage();
    ItemNotFound("DAO.QueryDefs");
}

void CDaoQueryDef::Append()
{
    RequireOpen();
    ThrowDao(dcs::dao::kErrNotSupported, "Operation is not supported for this type of object.", "DAO.QueryDefs");
}

void CDaoQueryDef::Close()
{
    if (!open_) return;
    open_ = false;
    values_.clear();
    if (m_pDatabase) m_pDatabase->Detach(this);
}

BOOL CDaoQueryDef::IsOpen() const
{
    return open_;
}

void CDaoQueryDef::RequireOpen() const
{
    if (!open_ || !m_pDatabase || !m_pDatabase->IsOpen()) NotOpen("DAO.QueryDef");
}

std::string CDaoQueryDef::GetSQL() const
{
    RequireOpen();
    return ToAcp(sql_);
}

void CDaoQueryDef::SetSQL(const char* lpszSQL)
{
    RequireOpen();
    sql_ = FromAcp(lpszSQL);
    // The parameter list is read again at the next request. values_ is kept, so a parameter of the
    // same name in the new text still has its value.
    paramsRead_ = false;
}

short CDaoQueryDef::GetType() const
{
    RequireOpen();
    try {
        const dcs::dao::TranslatedSql t = dcs::dao::TranslateJetSql(sql_);
        switch (t.kind) {
        case dcs::dao::TranslatedSql::Kind::Select:
            return 0; // dbQSelect
        case dcs::dao::TranslatedSql::Kind::Delete:
            return 32; // dbQDelete
        case dcs::dao::TranslatedSql::Kind::Update:
            return 48; // dbQUpdate
        case dcs::dao::TranslatedSql::Kind::Insert:
            return 64; // dbQAppend
        }
    } catch (CDaoException* e) {
        e->Delete();
    }
    return 0;
}

// Prepares the statement to learn its parameters, because the database has to be consulted to tell
// a parameter from a field name. The result is reused until SetSQL or Create resets the flag.
void CDaoQueryDef::ReadParameters()
{
    RequireOpen();
    if (paramsRead_) return;
    Connection::Prepared p = m_pDatabase->Storage().PrepareJet(sql_, true);
    paramNames_ = p.tr.paramNames;
    paramTypes_ = p.tr.paramTypes;
    // Set last, so a failed attempt is repeated at the next call.
    paramsRead_ = true;
}

short CDaoQueryDef::GetParameterCount()
{
    ReadParameters();
    return static_cast<short>(paramNames_.size());
}

void CDaoQueryDef::GetParameterInfo(int nIndex, CDaoParameterInfo& info, DWORD)
{
    ReadParameters();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= paramNames_.size()) ItemNotFound("DAO.Parameters");
    info.m_strName = ToAcp(paramNames_[static_cast<size_t>(nIndex)]);
    info.m_nType = paramTypes_[static_cast<size_t>(nIndex)];
    auto it = values_.find(paramNames_[static_cast<size_t>(nIndex)]);
    // A parameter that has not been set is reported as an empty variant (VT_EMPTY), which tells it
    // apart from one set to VT_NULL.
    info.m_varValue = it != values_.end() ? it->second : COleVariant();
}

void CDaoQueryDef::GetParameterInfo(const char* lpszName, CDaoParameterInfo& info, DWORD dwInfoOptions)
{
    ReadParameters();
    const std::string name = FromAcp(lpszName);
    for (size_t k = 0; k < paramNames_.size(); ++k)
        if (dcs::dao::CompareTextNoCase(paramNames_[k], name) == 0) {
            GetParameterInfo(static_cast<int>(k), info, dwInfoOptions);
            return;
        }
    ItemNotFound("DAO.Parameters");
}

COleVariant CDaoQueryDef::GetParamValue(const char* lpszName)
{
    CDaoParameterInfo info;
    GetParameterInfo(lpszName, info);
    return info.m_varValue;
}

COleVariant CDaoQueryDef::GetParamValue(int nIndex)
{
    CDaoParameterInfo info;
    GetParameterInfo(nIndex, info);
    return info.m_varValue;
}

void CDaoQueryDef::SetParamValue(const char* lpszName, const COleVariant& varValue)
{
    ReadParameters();
    const std::string name = FromAcp(lpszName);
    for (auto& n : paramNames_)
        if (dcs::dao::CompareTextNoCase(n, name) == 0) {
            // Stored under the name as the query spells it and not as the caller did. The map is
            // case-sensitive, so a value set as "serial" for a parameter "Serial" would otherwise
            // be missed by GetParameterInfo.
            values_[n] = varValue;
            return;
        }
    ItemNotFound("DAO.Parameters");
}

void CDaoQueryDef::SetParamValue(int nIndex, const COleVariant& varValue)
{
    ReadParameters();
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= paramNames_.size()) ItemNotFound("DAO.Parameters");
    values_[paramNames_[static_cast<size_t>(nIndex)]] = varValue;
}

void CDaoQueryDef::SetParamValueNull(const char* lpszName)
{
    COleVariant null;
    null.vt = VT_NULL;
    SetParamValue(lpszName, null);
}

void CDaoQueryDef::SetParamValueNull(int nIndex)
{
    COleVariant null;
    null.vt = VT_NULL;
    SetParamValue(nIndex, null);
}

namespace
{

// Converts at the moment of use, so a variant that cannot be converted raises its error on Execute
// or Open and not when the parameter is set.
std::map<std::string, Value> ToValues(const std::map<std::string, COleVariant>& values)
{
    std::map<std::string, Value> r;
    for (auto& [name, v] : values)
        r.emplace(name, FromVariant(v));
    return r;
}

} // namespace

void CDaoQueryDef::Execute(int)
{
    RequireOpen();
    const std::map<std::string, Value> values = ToValues(values_);
    // Changed only when the statement succeeds; after a failure GetRecordsAffected still gives the
    // count of the run before.
    affected_ = m_pDatabase->Storage().Execute(sql_, &values);
}

// --- recordsets -------------------------------------------------------------------------------

CDaoRecordset::CDaoRecordset(CDaoDatabase* pDatabase) : m_pDatabase(pDatabase) {}

CDaoRecordset::~CDaoRecordset()
{
    Close();
}

void CDaoRecordset::CloseChild(void* self)
{
    static_cast<CDaoRecordset*>(self)->Close();
}

namespace
{

// Takes one enclosing pair off a table name: "[Batch Log]" becomes "Batch Log". Other texts come
// back unchanged.
std::string StripBrackets(std::string name)
{
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name;
}

// Tells a query from a table name by its first word, ignoring case and leading white space. "
// select * from T" gives the head "SELECT * F", which matches.
bool IsSelectText(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // Ten characters are enough for the longest word tested, PARAMETERS. For a shorter text substr
    // and compare work on what is there and do not throw.
    std::string head = text.substr(i, 10);
    for (char& c : head)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head.compare(0, 6, "SELECT") == 0 || head.compare(0, 10, "PARAMETERS") == 0 ||
           head.compare(0, 9, "TRANSFORM") == 0;
}

} // namespace

// The cursor is built in a local pointer and moved into the object at the end. If opening fails,
// the recordset is left closed and not attached to the database; the previous cursor is already
// gone by then.
void CDaoRecordset::Open(int nOpenType, const char* lpszSQL, int nOptions)
{
    Close();
    if (!m_pDatabase) NotOpen("DAO.Recordset");
    Connection& c = m_pDatabase->Storage();
    if (nOpenType == AFX_DAO_USE_DEFAULT_TYPE) nOpenType = m_nDefaultType;
    // Only a null pointer falls back on GetDefaultSQL, which a derived class overrides with ANSI
    // text; an empty string is an error.
    std::string text = lpszSQL ? FromAcp(lpszSQL) : FromAcp(GetDefaultSQL().c_str());
    if (text.empty()) ThrowDao(dcs::dao::kErrInvalidArgument, "Invalid argument.", "DAO.Database");
    auto cursor = std::make_unique<Cursor>(c);
    switch (nOpenType) {
    case dbOpenTable:
        if (IsSelectText(text)) ThrowDao(dcs::dao::kErrInvalidOperation, "Invalid operation.", "DAO.Database");
        cursor->OpenTable(StripBrackets(text), nOptions);
        break;
    case dbOpenDynaset:
    // Types without a cursor of their own are served by the nearest one: dynamic by a dynaset,
    // forward-only by a snapshot.
    case dbOpenDynamic:
        cursor->OpenQuery(IsSelectText(text) ? text : StripBrackets(text), dbOpenDynaset, nOptions, nullptr, false);
        break;
    case dbOpenSnapshot:
    case dbOpenForwardOnly:
        cursor->OpenQuery(IsSelectText(text) ? text : StripBrackets(text), dbOpenSnapshot, nOptions, nullptr, false);
        break;
    default:
        ThrowDao(dcs::dao::kErrInvalidArgument, "Invalid argument.", "DAO.Database");
    }
    cursor_ = std::move(cursor);
    m_pDatabase->Attach(this, CloseChild);
}

void CDaoRecordset::Open(CDaoTableDef* pTableDef, int nOpenType, int nOptions)
{
    if (!pTableDef || !pTableDef->IsOpen()) NotOpen("DAO.TableDef");
    // A recordset made without a database takes over that of the table definition; one that
    // already has a database keeps it, and the name is then looked up there.
    if (!m_pDatabase) m_pDatabase = pTableDef->m_pDatabase;
    const std::string name = pTableDef->GetName();
    if (nOpenType == dbOpenTable || nOpenType == AFX_DAO_USE_DEFAULT_TYPE) {
        Open(dbOpenTable, name.c_str(), nOptions);
        return;
    }
    Open(nOpenType, name.c_str(), nOptions);
}

void CDaoRecordset::Open(CDaoQueryDef* pQueryDef, int nOpenType, int nOptions)
{
    Close();
    if (!pQueryDef || !pQueryDef->IsOpen()) NotOpen("DAO.QueryDef");
    if (!m_pDatabase) m_pDatabase = pQueryDef->m_pDatabase;
    if (!m_pDatabase) NotOpen("DAO.Recordset");
    Connection& c = m_pDatabase->Storage();
    if (nOpenType == AFX_DAO_USE_DEFAULT_TYPE) nOpenType = dbOpenDynaset;
    // A table-type recordset works on a table's own rows and indexes, so it cannot be opened on a
    // query.
    if (nOpenType == dbOpenTable) ThrowDao(dcs::dao::kErrInvalidOperation, "Invalid operation.", "DAO.QueryDef");
    // Taken from the query definition at this moment; later calls of SetParamValue do not reach
    // this recordset.
    const std::map<std::string, Value> values = ToValues(pQueryDef->ParamValues());
    auto cursor = std::make_unique<Cursor>(c);
    cursor->OpenQuery(FromAcp(pQueryDef->GetSQL().c_str()),
                      nOpenType == dbOpenSnapshot || nOpenType == dbOpenForwardOnly ? dbOpenSnapshot : dbOpenDynaset,
                      nOptions, &values, true);
    cursor_ = std::move(cursor);
    m_pDatabase->Attach(this, CloseChild);
}

void CDaoRecordset::Close()
{
    // The cursor itself is the open flag. A repeated call, or one made after the database closed
    // this recordset, returns here without using m_pDatabase.
    if (!cursor_) return;
    cursor_.reset();
    if (m_pDatabase) m_pDatabase->Detach(this);
}

BOOL CDaoRecordset::IsOpen() const
{
    return cursor_ != nullptr;
}

// Every operation on the records goes through here, so a closed recordset gives the not-open error
// instead of a null pointer access.
Cursor& CDaoRecordset::C() const
{
    if (!cursor_ || !m_pDatabase || !m_pDatabase->IsOpen()) NotOpen("DAO.Recordset");
    return *cursor_;
}

void CDaoRecordset::Requery()
{
    C().Requery();
}
std::string CDaoRecordset::GetSQL() const
{
    return ToAcp(C().Sql());
}
std::string CDaoRecordset::GetName() const
{
    const Cursor& c = C();
    // A table-type recordset is named by its table, the others by their SQL text.
    return ToAcp(c.GetMode() == Cursor::Mode::Table ? c.BaseTable() : c.Sql());
}
short CDaoRecordset::GetType() const
{
    return static_cast<short>(C().Type());
}
BOOL CDaoRecordset::CanUpdate() const
{
    return C().Updatable();
}
BOOL CDaoRecordset::CanAppend() const
{
    return C().Updatable();
}
BOOL CDaoRecordset::IsBOF() const
{
    return C().IsBOF();
}
BOOL CDaoRecordset::IsEOF() const
{
    return C().IsEOF();
}
BOOL CDaoRecordset::IsDeleted() const
{
    return C().IsDeleted();
}
void CDaoRecordset::MoveFirst()
{
    C().MoveFirst();
}
void CDaoRecordset::MoveLast()
{
    C().MoveLast();
}
void CDaoRecordset::MoveNext()
{
    C().MoveNext();
}
void CDaoRecordset::MovePrev()
{
    C().MovePrev();
}
void CDaoRecordset::Move(long lRows)
{
    C().Move(lRows);
}
long CDaoRecordset::GetRecordCount()
{
    return C().RecordCount();
}

BOOL CDaoRecordset::FindFirst(const char* lpszFilter)
{
    return Find(AFX_DAO_FIRST, lpszFilter);
}
BOOL CDaoRecordset::FindLast(const char* lpszFilter)
{
    return Find(AFX_DAO_LAST, lpszFilter);
}
BOOL CDaoRecordset::FindNext(const char* lpszFilter)
{
    return Find(AFX_DAO_NEXT, lpszFilter);
}
BOOL CDaoRecordset::FindPrev(const char* lpszFilter)
{
    return Find(AFX_DAO_PREV, lpszFilter);
}

// Translates MFC's constants one by one; the numbers are not the values of FindKind and must not
// be cast.
BOOL CDaoRecordset::Find(long lFindType, const char* lpszFilter)
{
    Cursor::FindKind kind;
    switch (lFindType) {
    case AFX_DAO_NEXT:
        kind = Cursor::FindKind::Next;
        break;
    case AFX_DAO_PREV:
        kind = Cursor::FindKind::Prev;
        break;
    case AFX_DAO_FIRST:
        kind = Cursor::FindKind::First;
        break;
    case AFX_DAO_LAST:
        kind = Cursor::FindKind::Last;
        break;
    default:
        ThrowDao(dcs::dao::kErrInvalidArgument, "Invalid argument.", "DAO.Recordset");
    }
    return C().Find(kind, FromAcp(lpszFilter)) ? TRUE : FALSE;
}

void CDaoRecordset::SetCurrentIndex(const char* lpszIndex)
{
    C().SetCurrentIndex(FromAcp(lpszIndex));
}
std::string CDaoRecordset::GetCurrentIndex() const
{
    return ToAcp(C().CurrentIndex());
}

BOOL CDaoRecordset::Seek(const char* lpszComparison, COleVariant* pKey1, COleVariant* pKey2, COleVariant* pKey3)
{
    std::vector<Value> keys;
    for (COleVariant* k : {pKey1, pKey2, pKey3}) {
        // The first null pointer ends the list, so a third key without a second is ignored. A key
        // that is to match Null has to be a variant of type VT_NULL, not a null pointer.
        if (!k) break;
        keys.push_back(FromVariant(*k));
    }
    return C().Seek(lpszComparison ? lpszComparison : "", keys) ? TRUE : FALSE;
}

BOOL CDaoRecordset::Seek(const char* lpszComparison, COleVariant* pKeyArray, WORD nKeys)
{
    std::vector<Value> keys;
    // A null array gives an empty key list whatever nKeys says.
    for (WORD k = 0; pKeyArray && k < nKeys; ++k)
        keys.push_back(FromVariant(pKeyArray[k]));
    return C().Seek(lpszComparison ? lpszComparison : "", keys) ? TRUE : FALSE;
}

void CDaoRecordset::Edit()
{
    C().Edit();
}
void CDaoRecordset::AddNew()
{
    C().AddNew();
}
void CDaoRecordset::Update()
{
    C().Update();
}
void CDaoRecordset::Delete()
{
    C().Delete();
}
void CDaoRecordset::CancelUpdate()
{
    C().CancelUpdate();
}
short CDaoRecordset::GetEditMode() const
{
    return C().EditMode();
}

namespace
{

// Packs the row key into eight bytes, lowest first, by shifting, so the layout does not depend on
// the machine. Key 258 (0x0102) gives 2, 1, 0, 0, 0, 0, 0, 0. SetBookmark reads the same layout.
COleVariant BookmarkVariant(std::int64_t key)
{
    std::vector<BYTE> bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<BYTE>(static_cast<std::uint64_t>(key) >> (8 * i));
    return COleVariant(bytes);
}

} // namespace

COleVariant CDaoRecordset::GetBookmark()
{
    return BookmarkVariant(C().Bookmark());
}

void CDaoRecordset::SetBookmark(COleVariant varBookmark)
{
    Cursor& c = C();
    // Variants of other types are not converted at all, so a wrong one gives the bookmark error
    // below and not a conversion error.
    const Value v = varBookmark.vt == (VT_ARRAY | VT_UI1) ? FromVariant(varBookmark) : Value::Null();
    if (v.kind != Kind::Binary || v.s.size() != 8)
        ThrowDao(dcs::dao::kErrInvalidBookmark, "Not a valid bookmark.", "DAO.Recordset");
    std::uint64_t key = 0;
    // Works from the highest byte down. For 2, 1, 0, ... the key is 0 until i = 1, then 1, then 1
    // * 256 + 2 = 258. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
    // over the others.
    for (int i = 7; i >= 0; --i)
        key = (key << 8) | static_cast<unsigned char>(v.s[static_cast<size_t>(i)]);
    c.SetBookmark(static_cast<std::int64_t>(key));
}

COleVariant CDaoRecordset::GetLastModifiedBookmark()
{
    Cursor& c = C();
    // Before this recordset has a last modified row there is no key to give, and a default of 0
    // could be mistaken for a real one.
    if (!c.HasLastModified()) ThrowDao(dcs::dao::kErrNoCurrentRecord, "No current record.", "DAO.Recordset");
    return BookmarkVariant(c.LastModified());
}

// Both overloads give a checked field number or throw, which allows the callers to cast the result
// to size_t without a test of their own.
int CDaoRecordset::Index(const char* lpszName) const
{
    const int i = C().FindField(FromAcp(lpszName));
    if (i < 0) ItemNotFound("DAO.Fields");
    return i;
}

int CDaoRecordset::Index(int nIndex) const
{
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= C().FieldCount()) ItemNotFound("DAO.Fields");
    return nIndex;
}

COleVariant CDaoRecordset::GetFieldValue(const char* lpszName)
{
    return ToVariant(C().Get(static_cast<size_t>(Index(lpszName))));
}

COleVariant CDaoRecordset::GetFieldValue(int nIndex)
{
    return ToVariant(C().Get(static_cast<size_t>(Index(nIndex))));
}

void CDaoRecordset::GetFieldValue(const char* lpszName, COleVariant& varValue)
{
    varValue = GetFieldValue(lpszName);
}

void CDaoRecordset::GetFieldValue(int nIndex, COleVariant& varValue)
{
    varValue = GetFieldValue(nIndex);
}

void CDaoRecordset::SetFieldValue(const char* lpszName, const COleVariant& varValue)
{
    C().Set(static_cast<size_t>(Index(lpszName)), FromVariant(varValue));
}

void CDaoRecordset::SetFieldValue(int nIndex, const COleVariant& varValue)
{
    C().Set(static_cast<size_t>(Index(nIndex)), FromVariant(varValue));
}

void CDaoRecordset::SetFieldValue(const char* lpszName, const char* lpszValue)
{
    // A null pointer stores Null while "" stores an empty text. The value is passed on as Text
    // whatever the field's type is.
    C().Set(static_cast<size_t>(Index(lpszName)), lpszValue ? Value::Text(FromAcp(lpszValue)) : Value::Null());
}

void CDaoRecordset::SetFieldValue(int nIndex, const char* lpszValue)
{
    C().Set(static_cast<size_t>(Index(nIndex)), lpszValue ? Value::Text(FromAcp(lpszValue)) : Value::Null());
}

void CDaoRecordset::SetFieldValueNull(const char* lpszName)
{
    C().Set(static_cast<size_t>(Index(lpszName)), Value::Null());
}

void CDaoRecordset::SetFieldValueNull(int nIndex)
{
    C().Set(static_cast<size_t>(Index(nIndex)), Value::Null());
}

short CDaoRecordset::GetFieldCount() const
{
    return static_cast<short>(C().FieldCount());
}

void CDaoRecordset::GetFieldInfo(int nIndex, CDaoFieldInfo& fieldinfo, DWORD)
{
    const dcs::dao::ResultField& f = C().Field(static_cast<size_t>(Index(nIndex)));
    // The name is the result column's, while table and source field tell where it comes from; for
    // an expression the table is empty.
    FillFieldInfo(fieldinfo, f.def, nIndex, f.table, f.sourceField);
}

void CDaoRecordset::GetFieldInfo(const char* lpszName, CDaoFieldInfo& fieldinfo, DWORD dwInfoOptions)
{
    GetFieldInfo(Index(lpszName), fieldinfo, dwInfoOptions);
}

short CDaoRecordset::GetIndexCount()
{
    const Cursor& c = C();
    // Indexes belong to table-type recordsets; a dynaset or snapshot reports none, even when it
    // was opened on a plain table name.
    return c.GetMode() == Cursor::Mode::Table ? static_cast<short>(c.Schema().indexes.size()) : 0;
}

void CDaoRecordset::GetIndexInfo(int nIndex, CDaoIndexInfo& indexinfo, DWORD)
{
    const Cursor& c = C();
    if (c.GetMode() != Cursor::Mode::Table || nIndex < 0 || static_cast<size_t>(nIndex) >= c.Schema().indexes.size())
        ItemNotFound("DAO.Indexes");
    FillIndexInfo(indexinfo, c.Schema().indexes[static_cast<size_t>(nIndex)]);
}

void CDaoRecordset::GetIndexInfo(const char* lpszName, CDaoIndexInfo& indexinfo, DWORD)
{
    const Cursor& c = C();
    // Other types of recordset have no index to look up, so they end in the same not-found error
    // as an unknown name.
    const dcs::dao::IndexDef* idx =
        c.GetMode() == Cursor::Mode::Table ? c.Schema().FindIndex(FromAcp(lpszName)) : nullptr;
    if (!idx) ItemNotFound("DAO.Indexes");
    FillIndexInfo(indexinfo, *idx);
}
