// The preset definition database: ZarvoDefs.mdb (categories, the HMI project path, the list of
// preset MDBs) and the preset MDBs (table PRESET_DEFS). CDefsMdb reads them once per path on its
// DAO worker thread and keeps, per machine type, the presets in the order of their places.
#pragma once

#include "platform/dao/Dao.h"
#include "support/common/DaoThread.h"
#include "support/presets/AppErr.h"
#include "support/presets/PresetDefsItf.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One preset.
struct _PRESET_VAR {
    LONG nPosition = -1; // the preset's place; -1 until computed
    std::string sMachineType;
    SHORT nType = 0;
    std::string sVarName;
    SHORT nCategory = 0;
    bool bIsBitArray = false;
    SHORT cOffset_or_bitno = 0;
    std::string sText;
    std::string sPageName;
    std::string sMdb; // full path of the preset MDB the row came from
};

// One category while places are computed.
struct _CATEGORIES {
    USHORT nCategory = 0;
    LONG nOffset = 0;
    LONG nLength = 0;
    LONG nNextPos = -1; // next free place; -1 before the first preset
    LONG nBitBase = -1; // one more than the place of bit 0 of the open bit word; -1: none open
    std::string sMdb;   // MDB of the preset placed last in this category
};

using CPresetList = std::vector<_PRESET_VAR>;
// Machine type (exact, case-sensitive) -> its preset list; a key may map to no list.
using CPresetListTable = std::map<std::string, std::unique_ptr<CPresetList>>;

// One opened table: its definition and a record set on it.
class CDaoTable
{
  public:
    CDaoTable() = default;
    ~CDaoTable();
    CDaoTable(const CDaoTable&) = delete;
    CDaoTable& operator=(const CDaoTable&) = delete;

    // Without an order column: a table-type record set. With one: a dynaset of
    // "select * from <table> order by <column>;". DAO failures are thrown as they are.
    void Open(CDaoDatabase* pDatabase, const std::string& strDatabaseName, const char* pszTable,
              const char* pszOrderColumn = nullptr);
    // True when the record set has no current record. With a function name, an empty table is
    // error 9 ("MDB: %s, Table: %s").
    bool IsEmpty(const char* pszFunction = nullptr);
    void Close();

    CDaoRecordset& Records() { return *m_pRecordset; }

  private:
    std::unique_ptr<CDaoTableDef> m_pTableDef;
    std::unique_ptr<CDaoRecordset> m_pRecordset;
    std::string m_strDatabaseName;
    std::string m_strTableName;
};

// The absolute Windows-form path; relative paths are taken against the base directory when one
// is given, else against the current directory. The current directory is never changed. An
// empty path stays empty.
std::string MakeFullPath(const std::string& strPath, const std::string& strBaseDir = {});
// True when the file exists and can be opened for reading.
bool FileExists(const std::string& strPath);

class CDefsMdb
{
  public:
    CDefsMdb();
    virtual ~CDefsMdb();
    CDefsMdb(const CDefsMdb&) = delete;
    CDefsMdb& operator=(const CDefsMdb&) = delete;

    // Sets the path of ZarvoDefs.mdb (made absolute), ends an old worker thread, starts a new
    // one for a path that is not empty, and drops the lists read so far.
    void SetDatabase(const std::string& strPath);
    // The presets of a machine type as a 10 x n VARIANT array; builds all lists first when none
    // exist.
    void GetPresetsList(const std::string& strMachineType, VARIANT* pResult);
    // The paths of the existing preset MDBs, each followed by "\n".
    void GetListOfPresetMDBs(std::string& strText);
    // Builds all preset lists on the worker thread.
    void CreatePresetList();
    // Closes the definition database if it is still open.
    void Close();
    bool IsInitialized(const char* pszFunction = nullptr) const;

    // For the call objects.
    CDaoThread* GetDaoThread() const { return m_pThread.get(); }
    static const tagDaoThreadForm& DaoThreadForm();

    // Worker thread operations.
    void _CreatePresetList();
    void _GetListOfPresetMDBs();
    void _CloseDatabase();
    void _ReadCategories(CDaoDatabase& db, std::vector<_CATEGORIES>& categories);
    void _ReadPreseMdbs(CDaoDatabase& db, std::vector<std::string>& mdbList);
    void _ReadMDBs(CPresetListTable& lists, const std::vector<std::string>& mdbList);
    static void _ResetCategories(std::vector<_CATEGORIES>& categories);
    // The place of a preset; the categories keep their state between the presets of one
    // machine type.
    static LONG _CalculatePosition(std::vector<_CATEGORIES>& categories, const _PRESET_VAR& preset);
    // Orders a list by place with a binary max-heap (equal places end in the order this heap
    // sort gives them).
    static void _SortByPosition(CPresetList& list);

    // The lists as they stand (tests): null when the machine type has no list.
    const CPresetList* FindList(const std::string& strMachineType) const;
    const std::vector<std::string>& GetMdbList() const { return m_MdbList; }

  private:
    std::vector<std::string> m_MdbList;
    std::unique_ptr<CDaoDatabase> m_pDefsDb;
    std::string m_strPath;
    std::unique_ptr<CDaoThread> m_pThread;
    CPresetListTable m_PresetLists;
    // The text that a failure while the preset MDBs are read carries.
    std::string m_strErrorContext;
    // The first build and the first read of the MDB list run once, whatever the callers.
    std::mutex m_lock;
};

// The call object of this library catches every kind of failure itself.
template <> void CUseDao<CDefsMdb>::StartFunction();
