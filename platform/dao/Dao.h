// The DAO classes as the system's code calls them (MFC's CDaoWorkspace, CDaoDatabase,
// CDaoTableDef, CDaoQueryDef, CDaoRecordset and their info structures), kept over SQLite
// files (see Engine.h for the storage). A database keeps the file name it is given: a
// "Recipe.mdb" is an SQLite file. Access files (Jet 3, Jet 4, ACE) open read-only; opening one
// for writing fails, and CompactDatabase turns one into the writable form.
//
// Every failure is thrown as a CDaoException* (m_pErrorInfo is always set: m_lErrorCode holds
// the Jet error number). Narrow texts (names, SQL, criteria) are in the process's ANSI code
// page; field values travel as VARIANTs: Null is VT_NULL, Boolean VT_BOOL (-1/0), Byte VT_UI1,
// Integer VT_I2, Long VT_I4, Currency VT_CY, Single VT_R4, Double VT_R8, Date VT_DATE,
// Text/Memo VT_BSTR, binary VT_ARRAY|VT_UI1.
//
// As in DAO, a DAO object belongs to the thread that made it.
#pragma once

#include "platform/dao/DaoConstants.h"
#include "platform/dao/DaoException.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleDateTime.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dcs::dao
{
class Connection;
class Cursor;
struct WorkspaceState;
struct TableSchema;
} // namespace dcs::dao

// MFC marks ANSI texts for DAO with VT_BSTRT; BSTRs are UTF-16 here, so it is VT_BSTR.
constexpr VARTYPE VT_BSTRT = VT_BSTR;

// Kinds of CDaoRecordset::Find.
constexpr long AFX_DAO_NEXT = 1;
constexpr long AFX_DAO_PREV = 2;
constexpr long AFX_DAO_FIRST = 3;
constexpr long AFX_DAO_LAST = 4;

// A VARIANT with MFC's constructors (a long is VT_I4 as on Windows).
class COleVariant : public _variant_t
{
  public:
    COleVariant() = default;
    COleVariant(const VARIANT& v) : _variant_t(v) {}
    COleVariant(const COleVariant& v) = default;
    COleVariant(COleVariant&& v) noexcept = default;
    COleVariant& operator=(const COleVariant& v) = default;
    COleVariant& operator=(COleVariant&& v) noexcept = default;
    // Text in the ANSI code page (vt VT_BSTR or VT_BSTRT).
    COleVariant(const char* text, VARTYPE vt = VT_BSTR);
    COleVariant(const std::string& text) : COleVariant(text.c_str()) {}
    COleVariant(BYTE b) : _variant_t(b) {}
    COleVariant(short s, VARTYPE vt = VT_I2) : _variant_t(s, vt) {}
    COleVariant(int l, VARTYPE vt = VT_I4) : _variant_t(l, vt) {}
    COleVariant(long l, VARTYPE vt = VT_I4);
    COleVariant(float f) : _variant_t(f) {}
    COleVariant(double d, VARTYPE vt = VT_R8) : _variant_t(d, vt) {}
    COleVariant(const CY& cy) : _variant_t(cy) {}
    COleVariant(const COleDateTime& dt);
    // Bytes as VT_ARRAY | VT_UI1.
    COleVariant(const std::vector<BYTE>& bytes);

    bool operator==(const COleVariant& other) const
    {
        return _variant_t::operator==(static_cast<const VARIANT&>(other));
    }
    bool operator!=(const COleVariant& other) const { return !(*this == other); }
};

struct CDaoFieldInfo {
    std::string m_strName;
    short m_nType = 0;
    long m_lSize = 0;
    long m_lAttributes = 0;
    short m_nOrdinalPosition = 0;
    BOOL m_bRequired = FALSE;
    BOOL m_bAllowZeroLength = FALSE;
    long m_lCollatingOrder = 0;
    std::string m_strForeignName;
    std::string m_strSourceField;
    std::string m_strSourceTable;
    std::string m_strValidationRule;
    std::string m_strValidationText;
    std::string m_strDefaultValue;
};

struct CDaoIndexFieldInfo {
    std::string m_strName;
    BOOL m_bDescending = FALSE;
};

struct CDaoIndexInfo {
    CDaoIndexInfo() = default;
    CDaoIndexInfo(const CDaoIndexInfo& o);
    CDaoIndexInfo& operator=(const CDaoIndexInfo& o);

    std::string m_strName;
    // The caller's array for CreateIndex; GetIndexInfo points it at m_fields.
    CDaoIndexFieldInfo* m_pFieldInfos = nullptr;
    short m_nFields = 0;
    BOOL m_bPrimary = FALSE;
    BOOL m_bUnique = FALSE;
    BOOL m_bClustered = FALSE;
    BOOL m_bIgnoreNulls = FALSE;
    BOOL m_bRequired = FALSE;
    BOOL m_bForeign = FALSE;
    long m_lDistinctCount = 0;
    std::vector<CDaoIndexFieldInfo> m_fields;
};

struct CDaoRelationFieldInfo {
    std::string m_strName;        // field of the primary table
    std::string m_strForeignName; // field of the foreign table
};

struct CDaoRelationInfo {
    CDaoRelationInfo() = default;
    CDaoRelationInfo(const CDaoRelationInfo& o);
    CDaoRelationInfo& operator=(const CDaoRelationInfo& o);

    std::string m_strName;
    std::string m_strTable;
    std::string m_strForeignTable;
    long m_lAttributes = 0;
    CDaoRelationFieldInfo* m_pFieldInfos = nullptr;
    short m_nFields = 0;
    std::vector<CDaoRelationFieldInfo> m_fields;
};

struct CDaoTableDefInfo {
    std::string m_strName;
    BOOL m_bUpdatable = FALSE;
    long m_lAttributes = 0;
    COleDateTime m_dateCreated;
    COleDateTime m_dateLastUpdated;
    std::string m_strSrcTableName;
    std::string m_strConnect;
    std::string m_strValidationRule;
    std::string m_strValidationText;
    long m_lRecordCount = 0;
};

struct CDaoParameterInfo {
    std::string m_strName;
    short m_nType = 0;
    COleVariant m_varValue;
};

// Starts and ends the DAO engine for the calling thread. The classes start it themselves
// when needed; AfxDaoTerm drops the thread's default workspace (call it after the thread's
// DAO objects are closed).
void AfxDaoInit();
void AfxDaoTerm();

class CDaoDatabase;

class CDaoWorkspace
{
  public:
    CDaoWorkspace();
    CDaoWorkspace(const CDaoWorkspace&) = delete;
    CDaoWorkspace& operator=(const CDaoWorkspace&) = delete;
    virtual ~CDaoWorkspace();

    // A workspace of its own (its transactions cover only its databases).
    virtual void Create(const char* lpszName, const char* lpszUserName, const char* lpszPassword);
    // The thread's default workspace (lpszName empty or null).
    virtual void Open(const char* lpszName = nullptr);
    virtual void Close();
    BOOL IsOpen() const;
    std::string GetName() const;
    short GetDatabaseCount() const;

    // One transaction over every open database of the workspace; nests (savepoints).
    void BeginTrans();
    void CommitTrans();
    void Rollback();

    // Copies lpszSrcName (an SQLite or Access file) to the new file lpszDestName in SQLite
    // form, compacted. The source must not be open for writing elsewhere in this process.
    static void CompactDatabase(const char* lpszSrcName, const char* lpszDestName,
                                const char* lpszLocale = dbLangGeneral, int nOptions = 0,
                                const char* lpszPassword = nullptr);
    // Checks the file's integrity; 3343 when it fails.
    static void RepairDatabase(const char* lpszName);

  private:
    friend class CDaoDatabase;
    std::shared_ptr<dcs::dao::WorkspaceState> state_;
};

class CDaoDatabase
{
  public:
    explicit CDaoDatabase(CDaoWorkspace* pWorkspace = nullptr);
    CDaoDatabase(const CDaoDatabase&) = delete;
    CDaoDatabase& operator=(const CDaoDatabase&) = delete;
    virtual ~CDaoDatabase();

    virtual void Open(const char* lpszName, BOOL bExclusive = FALSE, BOOL bReadOnly = FALSE,
                      const char* lpszConnect = "");
    // Creates a new database file (3204 when it exists) and opens it.
    virtual void Create(const char* lpszName, const char* lpszLocale = dbLangGeneral, int dwOptions = 0);
    // Closes the database and every recordset, table definition and query definition on it.
    virtual void Close();
    BOOL IsOpen() const;
    BOOL CanUpdate() const;
    BOOL CanTransact() const;
    std::string GetName() const;
    std::string GetConnect() const;
    short GetVersion() const;

    // Runs an action query (DELETE, INSERT, UPDATE) as one all-or-nothing statement.
    void Execute(const char* lpszSQL, int nOptions = dbFailOnError);
    long GetRecordsAffected() const;

    short GetTableDefCount();
    void GetTableDefInfo(int nIndex, CDaoTableDefInfo& tabledefinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetTableDefInfo(const char* lpszName, CDaoTableDefInfo& tabledefinfo,
                         DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void DeleteTableDef(const char* lpszName);

    short GetRelationCount();
    void GetRelationInfo(int nIndex, CDaoRelationInfo& relinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetRelationInfo(const char* lpszName, CDaoRelationInfo& relinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void CreateRelation(const char* lpszName, const char* lpszTable, const char* lpszForeignTable, long lAttributes,
                        const char* lpszField, const char* lpszForeignField);
    void CreateRelation(CDaoRelationInfo& relinfo);
    void DeleteRelation(const char* lpszName);

    // Query definitions are temporary here: none is stored in the database.
    short GetQueryDefCount() const { return 0; }
    void DeleteQueryDef(const char* lpszName);

    // The transactions of the database's workspace.
    void BeginTrans();
    void CommitTrans();
    void Rollback();

    // A read snapshot for a run of reads (no DAO call of the original; the SQLite storage
    // needs it to read quickly): from BeginRead to EndRead every read of this database sees it
    // as of the first read, and the file's locks are taken once instead of once per statement.
    // A write, a transaction or a schema change through this database ends the snapshot first
    // (and runs as without one); inside a transaction BeginRead does nothing. EndRead without a
    // snapshot does nothing; Close ends it. 3420 when the database is closed.
    void BeginRead();
    void EndRead();
    BOOL IsReading() const;

    CDaoWorkspace* m_pWorkspace = nullptr;

    // For the other DAO classes: the open storage (3420 when closed).
    dcs::dao::Connection& Storage() const;
    void Attach(void* object, void (*close)(void*));
    void Detach(void* object);

  private:
    std::unique_ptr<dcs::dao::Connection> conn_;
    std::unique_ptr<CDaoWorkspace> ownWorkspace_;
    std::shared_ptr<dcs::dao::WorkspaceState> joined_;
    std::vector<std::pair<void*, void (*)(void*)>> children_;
    void JoinWorkspace();
    void LeaveWorkspace();
};

class CDaoTableDef
{
  public:
    explicit CDaoTableDef(CDaoDatabase* pDatabase);
    CDaoTableDef(const CDaoTableDef&) = delete;
    CDaoTableDef& operator=(const CDaoTableDef&) = delete;
    virtual ~CDaoTableDef();

    // A new table definition; fields and indexes are added with CreateField/CreateIndex,
    // then Append creates the table.
    virtual void Create(const char* lpszName, long lAttributes = 0, const char* lpszSrcTable = nullptr,
                        const char* lpszConnect = nullptr);
    virtual void Append();
    // The definition of an existing table (3265 when there is none).
    virtual void Open(const char* lpszName);
    virtual void Close();
    BOOL IsOpen() const;

    std::string GetName() const;
    void SetName(const char* lpszName); // renames an appended table
    long GetAttributes() const;
    BOOL CanUpdate() const;
    long GetRecordCount();
    std::string GetConnect() const { return {}; }
    std::string GetSourceTableName() const { return {}; }

    short GetFieldCount();
    void GetFieldInfo(int nIndex, CDaoFieldInfo& fieldinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetFieldInfo(const char* lpszName, CDaoFieldInfo& fieldinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void CreateField(const char* lpszName, short nType, long lSize, long lAttributes = 0);
    void CreateField(CDaoFieldInfo& fieldinfo);
    void DeleteField(const char* lpszName);
    void DeleteField(int nIndex);
    // DAO's Field.Name = ...: renames a field of an appended table.
    void RenameField(const char* lpszOldName, const char* lpszNewName);

    short GetIndexCount();
    void GetIndexInfo(int nIndex, CDaoIndexInfo& indexinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetIndexInfo(const char* lpszName, CDaoIndexInfo& indexinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void CreateIndex(CDaoIndexInfo& indexinfo);
    void DeleteIndex(const char* lpszName);
    void DeleteIndex(int nIndex);

    CDaoDatabase* m_pDatabase;

  private:
    const dcs::dao::TableSchema& Schema();
    void RequireOpen() const;
    static void CloseChild(void* self);
    bool open_ = false;
    bool appended_ = false;
    std::string name_;
    std::unique_ptr<dcs::dao::TableSchema> pending_;
};

class CDaoQueryDef
{
  public:
    explicit CDaoQueryDef(CDaoDatabase* pDatabase);
    CDaoQueryDef(const CDaoQueryDef&) = delete;
    CDaoQueryDef& operator=(const CDaoQueryDef&) = delete;
    virtual ~CDaoQueryDef();

    // A temporary query on the SQL text (names the database does not know are parameters).
    virtual void Create(const char* lpszName = nullptr, const char* lpszSQL = nullptr);
    virtual void Open(const char* lpszName = nullptr);
    virtual void Append();
    virtual void Close();
    BOOL IsOpen() const;

    std::string GetName() const { return name_; }
    std::string GetSQL() const;
    void SetSQL(const char* lpszSQL);
    short GetType() const;

    short GetParameterCount();
    void GetParameterInfo(int nIndex, CDaoParameterInfo& paraminfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetParameterInfo(const char* lpszName, CDaoParameterInfo& paraminfo,
                          DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    COleVariant GetParamValue(const char* lpszName);
    COleVariant GetParamValue(int nIndex);
    void SetParamValue(const char* lpszName, const COleVariant& varValue);
    void SetParamValue(int nIndex, const COleVariant& varValue);
    void SetParamValueNull(const char* lpszName);
    void SetParamValueNull(int nIndex);

    virtual void Execute(int nOptions = dbFailOnError);
    long GetRecordsAffected() const { return affected_; }

    CDaoDatabase* m_pDatabase;

    // For CDaoRecordset: the parameter values by name.
    const std::map<std::string, COleVariant>& ParamValues() const { return values_; }

  private:
    void RequireOpen() const;
    void ReadParameters();
    static void CloseChild(void* self);
    bool open_ = false;
    std::string name_;
    std::string sql_;
    std::vector<std::string> paramNames_;
    std::vector<short> paramTypes_;
    bool paramsRead_ = false;
    std::map<std::string, COleVariant> values_;
    long affected_ = 0;
};

class CDaoRecordset
{
  public:
    explicit CDaoRecordset(CDaoDatabase* pDatabase = nullptr);
    CDaoRecordset(const CDaoRecordset&) = delete;
    CDaoRecordset& operator=(const CDaoRecordset&) = delete;
    virtual ~CDaoRecordset();

    // nOpenType dbOpenTable with a table name, or dbOpenDynaset/dbOpenSnapshot with a SELECT
    // text or a table name; AFX_DAO_USE_DEFAULT_TYPE is m_nDefaultType.
    virtual void Open(int nOpenType = AFX_DAO_USE_DEFAULT_TYPE, const char* lpszSQL = nullptr, int nOptions = 0);
    virtual void Open(CDaoTableDef* pTableDef, int nOpenType = dbOpenTable, int nOptions = 0);
    virtual void Open(CDaoQueryDef* pQueryDef, int nOpenType = dbOpenDynaset, int nOptions = 0);
    virtual void Close();
    BOOL IsOpen() const;
    virtual std::string GetDefaultSQL() { return {}; }
    void Requery();

    std::string GetSQL() const;
    std::string GetName() const;
    short GetType() const;
    BOOL CanUpdate() const;
    BOOL CanAppend() const;
    BOOL CanBookmark() const { return IsOpen(); }
    BOOL CanTransact() const { return IsOpen(); }
    BOOL CanScroll() const { return IsOpen(); }

    BOOL IsBOF() const;
    BOOL IsEOF() const;
    BOOL IsDeleted() const;
    void MoveFirst();
    void MoveLast();
    void MoveNext();
    void MovePrev();
    void Move(long lRows);
    // The number of records (exact for every type of recordset).
    long GetRecordCount();

    // Criteria as in a WHERE clause ("Type='700' and SerialNo='1234'"); FALSE when no record
    // meets them (the current record stays).
    BOOL FindFirst(const char* lpszFilter);
    BOOL FindLast(const char* lpszFilter);
    BOOL FindNext(const char* lpszFilter);
    BOOL FindPrev(const char* lpszFilter);
    BOOL Find(long lFindType, const char* lpszFilter);

    // Table-type recordsets: the index to Seek on (and the order of the records).
    void SetCurrentIndex(const char* lpszIndex);
    std::string GetCurrentIndex() const;
    // lpszComparison "=", "<", "<=", ">=" or ">"; FALSE when no record meets it.
    BOOL Seek(const char* lpszComparison, COleVariant* pKey1, COleVariant* pKey2 = nullptr,
              COleVariant* pKey3 = nullptr);
    BOOL Seek(const char* lpszComparison, COleVariant* pKeyArray, WORD nKeys);

    void Edit();
    void AddNew();
    void Update();
    void Delete();
    void CancelUpdate();
    short GetEditMode() const;

    COleVariant GetBookmark();
    void SetBookmark(COleVariant varBookmark);
    COleVariant GetLastModifiedBookmark();

    COleVariant GetFieldValue(const char* lpszName);
    COleVariant GetFieldValue(int nIndex);
    void GetFieldValue(const char* lpszName, COleVariant& varValue);
    void GetFieldValue(int nIndex, COleVariant& varValue);
    void SetFieldValue(const char* lpszName, const COleVariant& varValue);
    void SetFieldValue(int nIndex, const COleVariant& varValue);
    void SetFieldValue(const char* lpszName, const char* lpszValue);
    void SetFieldValue(int nIndex, const char* lpszValue);
    void SetFieldValueNull(const char* lpszName);
    void SetFieldValueNull(int nIndex);

    short GetFieldCount() const;
    void GetFieldInfo(int nIndex, CDaoFieldInfo& fieldinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetFieldInfo(const char* lpszName, CDaoFieldInfo& fieldinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    short GetIndexCount();
    void GetIndexInfo(int nIndex, CDaoIndexInfo& indexinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);
    void GetIndexInfo(const char* lpszName, CDaoIndexInfo& indexinfo, DWORD dwInfoOptions = AFX_DAO_PRIMARY_INFO);

    CDaoDatabase* m_pDatabase;
    int m_nDefaultType = dbOpenDynaset;

  private:
    dcs::dao::Cursor& C() const;
    int Index(const char* lpszName) const;
    int Index(int nIndex) const;
    static void CloseChild(void* self);
    std::unique_ptr<dcs::dao::Cursor> cursor_;
};
