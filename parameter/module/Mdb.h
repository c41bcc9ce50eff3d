// The recipe database object CMdb (Recipe.mdb through the DAO layer): its start-up (open,
// structure check, removal of orphaned rows, material-code clean-up), the dispatch of a PLC
// command to the handlers, and the access helpers the handlers share.
#pragma once

#include "foundation/BasicError.h"
#include "parameter/module/VWItf.h"
#include "platform/dao/Dao.h"

#include <memory>
#include <string>
#include <vector>

namespace dcs::zph
{

class CWork;
struct tagPlcCommand;

// Table numbers of the recipe database (rows of the name grid).
enum MdbTableNo : int {
    TBL_MACHINES = 0,
    TBL_VWPRESETS,
    TBL_DEVICES,
    TBL_INFLUENCES,
    TBL_DEPENDENCES,
    TBL_UNITS,
    TBL_ENVIRONMENT,
    TBL_DBVALUES,
    TBL_DEVICETYPES,
    TBL_RECIPE,
    TBL_RECIPEVALUES,
    TBL_RECIPEUNITVALUES,
};

// The expected structure: a table entry starts with a line feed, its fields follow in order;
// an empty text ends the list.
extern const char* const m_szMdbDef[97];
// The name grid: row t holds table t's name in column 0, its fields in columns 1 onward (filled
// by the structure check).
constexpr int MDB_GRID_SIZE = 20;
const char* MdbName(int nTable, int nColumn);

// The failure being handled as an error object of pszFunction (DAO exceptions are read and
// deleted; an error object keeps its own).
CBasicError CurrentError(const char* pszFunction);

// A table definition and one recordset on it.
class CMdbTable
{
  public:
    CMdbTable() = default;
    CMdbTable(const CMdbTable&) = delete;
    CMdbTable& operator=(const CMdbTable&) = delete;
    ~CMdbTable() { Close(); }
    // Without pszOrderField a table-type recordset (Seek works), else a dynaset ordered by it.
    void Open(CDaoDatabase* pDB, const char* pszTable, const char* pszOrderField = nullptr);
    void Close();

    std::unique_ptr<CDaoTableDef> pTableDef;
    std::unique_ptr<CDaoRecordset> pRs;
    std::string strName;
};

// The recordsets of one command.
class CDb_Recordsets
{
  public:
    explicit CDb_Recordsets(CDaoDatabase* pDB);
    CDb_Recordsets(const CDb_Recordsets&) = delete;
    CDb_Recordsets& operator=(const CDb_Recordsets&) = delete;
    ~CDb_Recordsets();

    void InitStep1(tagPlcCommand& cmd);
    void InitStep1_BC(tagPlcCommand& cmd);
    void InitStep1_Recipe(tagPlcCommand& cmd);
    void InitStep2(tagPlcCommand& cmd, CDaoRecordset& rsDependence);

    bool bRecipe = false;
    CDaoRecordset rsMachine;
    unsigned long lMachineIdx = 0;
    bool bOpened = false;
    CDaoRecordset rsVWPresets;
    CDaoRecordset rsDevices;
    CDaoRecordset rsUnits;
    CDaoRecordset rsDependences;
    CDaoRecordset rsRecipe;
    CDaoRecordset rsRecipeValues;
    CDaoRecordset rsRecipeUnitValues;
    bool bEnvOpen = false;
    bool bIsVWVariable = false;
    CDaoRecordset rsEnvironment;

  private:
    // Opens rs as a dynaset on strSql (closing it first when open).
    static void OpenDynaset(CDaoRecordset& rs, const std::string& strSql);
    CDaoDatabase* m_pDB;
};

// One M_Units row: its program kind and arguments from SetCommand.
class CUnitRecord
{
  public:
    explicit CUnitRecord(CDaoRecordset* pRsUnits);

    CDaoRecordset* pRs;
    int nKind = 0; // 0 no program, 1 DB unit, 2 EXE unit
    long lUnitIdx = 0;
    long lUnitTypeId = 0;
    std::string strExeArg[4];
    std::string strDbArg;
};

class CMdb
{
  public:
    CMdb() = default;
    CMdb(const CMdb&) = delete;
    CMdb& operator=(const CMdb&) = delete;
    virtual ~CMdb();

    // Opens and checks the database at strPath for the worker (on the worker's thread).
    virtual void Init(const std::string& strPath, CWork* pWork);
    // Executes a command; errors leave it as exceptions.
    virtual void SetCmdParameter(tagPlcCommand& cmd);

    // Puts an error into a command: its text, and the result code by its number unless the
    // command's code already holds the bit 0x100.
    static void SetCommandError(CBasicError& error, tagPlcCommand& cmd);

    // Start-up steps. The structure check lists every difference and is false when there is one.
    bool CheckMdbStucture();
    void DelInvalidChilds(const char* pszParentTable, const char* pszIndexName, const char* pszChildTable,
                          const char* pszChildField, bool bLog);
    void DelInvalidChildsAll();
    void CheckMdbData();

    void DeleteAll(tagPlcCommand& cmd);
    // The active unit types of the machine's unit list block; false when the block is not valid
    // or cannot be read.
    bool GetActiveUnitList(tagPlcCommand& cmd, std::vector<long>& list);
    // The influence value of position n + 1 (n from 0) of the current dependence row.
    void GetInfluenceValFromMachine(tagPlcCommand& cmd, CDaoRecordset& rsDependence, int n, std::string& value,
                                    long* pInfluenceTypeId);
    static std::string& GetFieldText(CDaoRecordset& rs, const char* pszField, std::string& text);

    // Command handlers.
    virtual void HandleRecipe(tagPlcCommand& cmd, CDb_Recordsets& rs);
    virtual void HandleBC(tagPlcCommand& cmd, CDb_Recordsets& rs);
    virtual void HandleInit(tagPlcCommand& cmd, CDb_Recordsets& rs);
    virtual void TestCheckin(tagPlcCommand& cmd, CDb_Recordsets& rs);

    CDaoDatabase* GetDatabase() { return m_pDB.get(); }

  protected:
    std::unique_ptr<CDaoDatabase> m_pDB;
    std::string m_strMdbPath;
    CWork* m_pWork = nullptr;
    CMdbTable m_Influences;
    // Set while the start-up checks every machine's check-in.
    bool m_bStartUpCheckin = false;
};

} // namespace dcs::zph
