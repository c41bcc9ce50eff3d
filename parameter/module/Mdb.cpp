/*
 * Opens the parameter database, compares its structure with a built-in list, cleans up its rows
 * and carries out PLC commands on it. CMdb::Init has to come first: it fills the name grid behind
 * MdbName, removes orphaned rows and runs a command for each configured machine. SetCmdParameter
 * gives each command its own CDb_Recordsets, whose InitStep1 selects the rows of the machine
 * concerned. The command's flags then choose the handler that gets these rows; the check-in reads
 * them through tagVWPresetVar and CUnitRecord. Failures are thrown as CAppErr or added to the
 * error list.
 */
#include "parameter/module/Mdb.h"

#include "foundation/SafeFormat.h"
#include "foundation/StdText.h"
#include "parameter/module/AppErr.h"
#include "parameter/module/Work.h"
#include "parameter/module/WorkCfg.h"
#include "parameter/module/ZphApp.h"
#include "platform/base/Text.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"
#include "support/common/TraceClient.h"

#include <algorithm>
#include <cctype>

#include <unistd.h>

namespace dcs::zph
{

// The expected structure as one flat list: an entry starting with a line feed opens a table, the
// entries after it are its fields in database order, and the empty text ends the list. The order
// carries meaning. A table's position is its row in the name grid and has to agree with the TBL_
// constants, and the clean-up takes the second field of a child table as the link to its parent. A
// new entry needs a larger array size.
const char* const m_szMdbDef[97] = {
    "\nM_Machines", "Machine_idx", "Type", "SerialNo", "VariantofType",
    "\nM_VWPresets", "VWPreset_idx", "Machine_id", "PresetNo", "PresetText", "VWName", "VWIndex", "IsBitArray",
    "DoNotUse",
    "\nM_Devices", "Device_idx", "Machine_id", "DeviceType_id", "DeviceNo", "Version", "Comment",
    "\nM_Influences", "Influence_idx", "Machine_id", "InfluenceNo", "Name", "Comment",
    "\nM_Dependences", "Dependence_idx", "Device_id", "Is_VWVariable", "VWPreset_id", "Unit_id",
    "InfluenceType_id_1", "InfluenceType_id_2", "InfluenceType_id_3", "InitGroup",
    "\nM_Units", "Unit_idx", "UnitTypeId", "Device_id", "Name", "Version", "VersionText", "SetCommand",
    "InitCommand", "Comment",
    "\nD_Environment", "Environment_idx", "Dependence_id", "IsInitialization", "Influence_1", "Influence_2",
    "Influence_3", "VW_Value", "FileName", "WriteTime", "ReadTime", "Influence_4", "Influence_5", "Influence_6",
    "Influence_7", "Influence_8", "Influence_9", "Influence_10",
    "\nD_DBValues", "VW_DBValue_idx", "Environment_id", "DW_No", "Value",
    "\nM_DeviceTypes", "DeviceType_idx", "Machine_id", "Name", "Comment",
    "\nM_Recipe", "Recipe_idx", "Machine_id", "RecipeName", "Comment",
    "\nM_RecipeValues", "RecipeValue_idx", "Recipe_id", "VWPreset_id", "Value", "WriteTime", "ReadTime",
    "\nM_RecipeUnitValues", "RecipeUnitValue_idx", "Unit_id", "Recipe_id", "DW_No", "Value", "FileName",
    "WriteTime", "ReadTime",
    "",
};

namespace
{

constexpr LONG ZPH_ERR_PROG_MISSING = 2;
constexpr LONG ZPH_ERR_OPEN_MDB = 10;
constexpr LONG ZPH_ERR_MDB_STRUCTURE = 13;
constexpr LONG ZPH_ERR_MACHINE_MISSING = 18;
constexpr LONG ZPH_ERR_DEVICE_MISSING = 20;
constexpr LONG ZPH_ERR_RECIPE_MISSING = 25;
constexpr LONG ZPH_ERR_SET_COMMAND = 29;

// Opens of a recipe row that may still be being written, and the pause after an empty one.
constexpr int RECIPE_OPEN_TRIES = 10;
constexpr DWORD RECIPE_OPEN_PAUSE_MS = 500;

// Filled by CheckMdbStucture: column 0 holds the table name, column n its n-th field. The pointers
// lead into the literals of m_szMdbDef, so nothing has to be freed.
const char* g_mdbGrid[MDB_GRID_SIZE][MDB_GRID_SIZE] = {};

// Builds the error object without throwing it, so that a caller can either throw it or add it to
// the list. pszRequired holds one conversion per argument, in the same order, such as "%s%li%li"
// for a text and two long values.
template <class... Args> CAppErr MdbError(LONG lErrNo, const char* pszSuffix, const char* pszFunction,
                                          const char* pszRequired, const Args&... args)
{
    std::string strExt;
    CStdText::FormatErrorText(lErrNo, pszSuffix, pszRequired, strExt, args...);
    return CAppErr(lErrNo, strExt.c_str(), pszFunction);
}

// Null and empty values become an empty text, and so does a value that cannot be converted. A
// caller therefore can't tell a null field from an empty one. The length comes from SysStringLen,
// so the text need not end at the first zero character.
std::string VariantText(const COleVariant& v)
{
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return {};
    if (v.vt == VT_BSTR)
        return v.bstrVal ? dcs::WideToAnsi(std::u16string_view(v.bstrVal, ::SysStringLen(v.bstrVal))) : std::string();
    _variant_t text;
    if (FAILED(::VariantChangeType(&text, &v, 0, VT_BSTR)) || text.vt != VT_BSTR || !text.bstrVal) return {};
    return dcs::WideToAnsi(std::u16string_view(text.bstrVal, ::SysStringLen(text.bstrVal)));
}

// Null counts as 0, which callers use as "no id". Unlike VariantText, a value that can't be
// converted raises a type mismatch, because a made-up number could select the wrong row.
long VariantLong(const COleVariant& v)
{
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return 0;
    _variant_t n;
    if (FAILED(::VariantChangeType(&n, &v, 0, VT_I4))) _com_issue_error(DISP_E_TYPEMISMATCH);
    return n.lVal;
}

long FieldLong(CDaoRecordset& rs, const char* pszField)
{
    return VariantLong(rs.GetFieldValue(pszField));
}

// Compares with 0 and not with 1, since a true VARIANT_BOOL converts to -1.
bool FieldBool(CDaoRecordset& rs, const char* pszField)
{
    return FieldLong(rs, pszField) != 0;
}

std::string UpperText(std::string text)
{
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char above 127 may be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool SameNoCase(const std::string& a, const std::string& b)
{
    return UpperText(a) == UpperText(b);
}

void CloseIfOpen(CDaoRecordset& rs)
{
    if (rs.IsOpen()) rs.Close();
}

// True only on a current row, so it covers a closed set, an empty one and one moved past either
// end. It has to hold before a field is read.
bool HasRow(CDaoRecordset& rs)
{
    return rs.IsOpen() && !rs.IsEOF() && !rs.IsBOF();
}

// A formatted text of the statement formats below ("%s" and "%lu").
std::string Statement(const char* pszFormat, const char* pszFields, unsigned long a, unsigned long b = 0)
{
    return dcs::FormatText(pszFormat, pszFields, a, b);
}

} // namespace

// Gives an empty text for an index outside the grid and for a cell that was not filled, for
// example before CheckMdbStucture has run or for the fields of a table that could not be opened.
const char* MdbName(int nTable, int nColumn)
{
    if (nTable < 0 || nTable >= MDB_GRID_SIZE || nColumn < 0 || nColumn >= MDB_GRID_SIZE) return "";
    const char* p = g_mdbGrid[nTable][nColumn];
    return p ? p : "";
}

// ---------------------------------------------------------------------------------------------
// CMdbTable
// ---------------------------------------------------------------------------------------------

void CMdbTable::Open(CDaoDatabase* pDB, const char* pszTable, const char* pszOrderField)
{
    // Closing first lets the same object be opened again without leaving the previous recordset or
    // table definition open.
    Close();
    pTableDef = std::make_unique<CDaoTableDef>(pDB);
    pTableDef->Open(pszTable);
    pRs = std::make_unique<CDaoRecordset>(pDB);
    if (!pszOrderField) {
        // Without an order field the set is of table type, the only DAO type that supports
        // SetCurrentIndex and Seek; the clean-up and the influence lookup depend on it. An ordered
        // set is a dynaset and can be searched only with the Find methods.
        pRs->Open(pTableDef.get(), dbOpenTable, 0);
    } else {
        CDaoQueryDef query(pDB);
        query.Create(nullptr, dcs::FormatText("select * from %s order by %s;", pszTable, pszOrderField).c_str());
        pRs->Open(&query, dbOpenDynaset, 0);
    }
    strName = pDB->GetName();
}

void CMdbTable::Close()
{
    // The recordset goes before the table definition it may have been opened from. Both pointers
    // end up null, so a second call does nothing.
    if (pRs) {
        if (pRs->IsOpen()) pRs->Close();
        pRs.reset();
    }
    if (pTableDef) {
        if (pTableDef->IsOpen()) pTableDef->Close();
        pTableDef.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// CDb_Recordsets
// ---------------------------------------------------------------------------------------------

CDb_Recordsets::CDb_Recordsets(CDaoDatabase* pDB)
    : rsMachine(pDB), rsVWPresets(pDB), rsDevices(pDB), rsUnits(pDB), rsDependences(pDB), rsRecipe(pDB),
      rsRecipeValues(pDB), rsRecipeUnitValues(pDB), rsEnvironment(pDB), m_pDB(pDB)
{
}

// Closes the sets in the reverse order of their construction. Each has its own try block, so a
// failing close is listed and the others are still closed, and no exception leaves the destructor.
CDb_Recordsets::~CDb_Recordsets()
{
    for (CDaoRecordset* p : {&rsEnvironment, &rsRecipeUnitValues, &rsRecipeValues, &rsRecipe, &rsDependences,
                             &rsUnits, &rsDevices, &rsVWPresets, &rsMachine}) {
        try {
            CloseIfOpen(*p);
        } catch (...) {
            CurrentError("CDb_Recordsets::~CDb_Recordsets").AddToList();
        }
    }
}

void CDb_Recordsets::OpenDynaset(CDaoRecordset& rs, const std::string& strSql)
{
    CloseIfOpen(rs);
    rs.Open(dbOpenDynaset, strSql.c_str(), 0);
}

void CDb_Recordsets::InitStep1(tagPlcCommand& cmd)
{
    // These four are opened only for some commands. Closing them here keeps rows of an earlier
    // command from being taken for rows of this one.
    for (CDaoRecordset* p : {&rsDependences, &rsRecipe, &rsRecipeValues, &rsRecipeUnitValues}) CloseIfOpen(*p);
    bRecipe = cmd.IsFlag(CMD_RECIPE);

    // The serial number reaches the engine as a parameter, never as part of the statement.
    CloseIfOpen(rsMachine);
    {
        CDaoQueryDef query(m_pDB);
        query.Create(nullptr, "select * from M_Machines where SerialNo = [pSerialNo];");
        query.SetParamValue("pSerialNo", COleVariant(cmd.strSerialNo));
        rsMachine.Open(&query, dbOpenDynaset, 0);
    }
    if (!HasRow(rsMachine))
        throw MdbError(ZPH_ERR_MACHINE_MISSING, "a", "CDb_Recordsets::InitStep1", "%s", cmd.strType);
    // The machine row has to be found first, as its index goes into the statements below that
    // select presets, devices, units and recipes.
    lMachineIdx = static_cast<unsigned long>(FieldLong(rsMachine, "Machine_idx"));

    // Presets marked DoNotUse are left out here, so neither the check-in nor InitStep2 can find
    // them.
    OpenDynaset(rsVWPresets, Statement("SELECT M_VWPresets.%s  FROM M_VWPresets INNER JOIN M_Machines ON "
                                       "M_VWPresets.Machine_id = M_Machines.Machine_idx  WHERE "
                                       "(((M_Machines.Machine_idx)=%lu) AND ((M_VWPresets.DoNotUse)=0))",
                                       "*", lMachineIdx));
    OpenDynaset(rsDevices, Statement("SELECT M_Devices.%s  FROM M_Devices INNER JOIN M_Machines ON "
                                     "M_Devices.Machine_id = M_Machines.Machine_idx  WHERE M_Machines.Machine_idx=%lu",
                                     "*", lMachineIdx));
    OpenDynaset(rsUnits, Statement("SELECT M_Units.%s FROM M_Units  INNER JOIN (M_Devices INNER JOIN M_Machines ON "
                                   "M_Devices.Machine_id = M_Machines.Machine_idx) ON M_Units.Device_id = "
                                   "M_Devices.Device_idx  where M_Machines.Machine_idx=%lu",
                                   "*", lMachineIdx));
    if (cmd.IsFlag(CMD_BRAND) || cmd.IsFlag(CMD_INIT))
        InitStep1_BC(cmd);
    else if (cmd.IsFlag(CMD_RECIPE))
        InitStep1_Recipe(cmd);
    // Reached only when nothing above has thrown, so a missing machine, device or recipe does not
    // set it.
    bOpened = true;
}

void CDb_Recordsets::InitStep1_BC(tagPlcCommand& cmd)
{
    // Number and version have to match together: number 3 with version 2 gives
    // "M_Devices.DeviceNo=3 AND M_Devices.Version=2". FindFirst also makes the device found the
    // current row, from which its index is read for the dependences.
    const std::string strCriteria = dcs::FormatText("M_Devices.DeviceNo=%lu AND M_Devices.Version=%lu",
                                                    static_cast<unsigned long>(cmd.lDevNo),
                                                    static_cast<unsigned long>(cmd.lDevVer));
    if (HasRow(rsDevices) && rsDevices.FindFirst(strCriteria.c_str())) {
        const unsigned long lDeviceIdx = static_cast<unsigned long>(FieldLong(rsDevices, "Device_idx"));
        OpenDynaset(rsDependences,
                    Statement("SELECT M_Dependences.%s  FROM M_Dependences  WHERE M_Dependences.Device_id=%lu;", "*",
                              lDeviceIdx));
        return;
    }
    // Leaves no dependences open for a device that was not found, before error 20 names type,
    // number and version.
    CloseIfOpen(rsDependences);
    throw MdbError(ZPH_ERR_DEVICE_MISSING, "a", "CDb_Recordsets::InitStep1_BC", "%s%li%li", cmd.strType,
                   static_cast<long>(cmd.lDevNo), static_cast<long>(cmd.lDevVer));
}

void CDb_Recordsets::InitStep1_Recipe(tagPlcCommand& cmd)
{
    const std::string strSql = Statement("SELECT M_Recipe.%s  FROM M_Recipe  WHERE Machine_id=%lu AND "
                                         "M_Recipe.Recipe_idx=%lu;",
                                         "*", lMachineIdx, static_cast<unsigned long>(cmd.dwRecipeId));
    // The statement is opened afresh on each round, because a dynaset already open does not pick
    // up rows added later by others. Each empty round waits 500 ms, so a recipe that never appears
    // blocks the calling thread for about 5 seconds (10 rounds) before error 25 is thrown with the
    // statement as its text.
    for (int nOpen = 1;; ++nOpen) {
        OpenDynaset(rsRecipe, strSql);
        if (HasRow(rsRecipe)) break;
        ::Sleep(RECIPE_OPEN_PAUSE_MS);
        if (nOpen >= RECIPE_OPEN_TRIES)
            throw MdbError(ZPH_ERR_RECIPE_MISSING, "a", "CDb_Recordsets::InitStep1_Recipe", "%s", strSql);
    }
    // Only the recipe row itself is required; a recipe without values or unit values gives empty
    // sets and no error.
    OpenDynaset(rsRecipeValues, Statement("SELECT M_RecipeValues.%s  FROM M_RecipeValues  WHERE "
                                          "M_RecipeValues.Recipe_id=%lu",
                                          "*", static_cast<unsigned long>(cmd.dwRecipeId)));
    OpenDynaset(rsRecipeUnitValues,
                Statement("SELECT M_RecipeUnitValues.%s  FROM M_RecipeUnitValues INNER JOIN (M_Units INNER JOIN "
                          "M_Devices ON M_Units.Device_id = M_Devices.Device_idx) ON M_RecipeUnitValues.Unit_id = "
                          "M_Units.Unit_idx  WHERE M_Devices.Machine_id=%lu AND M_RecipeUnitValues.Recipe_id=%lu",
                          "*", lMachineIdx, static_cast<unsigned long>(cmd.dwRecipeId)));
}

// Follows one dependence row to what it controls. Is_VWVariable decides whether VWPreset_id or
// Unit_id counts; the matching row becomes the current one in rsVWPresets or rsUnits, where the
// caller finds it. InitStep1 must have opened both sets before. The environment rows of the
// dependence are opened last.
void CDb_Recordsets::InitStep2(tagPlcCommand&, CDaoRecordset& rsDependence)
{
    // Without a dependence row there is nothing to look up, so the environment of an earlier
    // dependence is closed and both flags are cleared; this is not an error.
    if (!HasRow(rsDependence)) {
        CloseIfOpen(rsEnvironment);
        bEnvOpen = false;
        bIsVWVariable = false;
        return;
    }
    const unsigned long lDependenceIdx = static_cast<unsigned long>(FieldLong(rsDependence, "Dependence_idx"));
    const long lPresetId = FieldLong(rsDependence, "VWPreset_id");
    const bool bVWVariable = FieldBool(rsDependence, "Is_VWVariable");
    const long lUnitId = FieldLong(rsDependence, "Unit_id");
    if (bVWVariable) {
        bIsVWVariable = true;
        const std::string strCriteria =
            dcs::FormatText("M_VWPresets.VWPreset_idx=%lu", static_cast<unsigned long>(lPresetId));
        if (!HasRow(rsVWPresets) || !rsVWPresets.FindFirst(strCriteria.c_str()))
            throw MdbError(ZPH_ERR_MACHINE_MISSING, "b", "CDb_Recordsets::InitStep2", "%li", lPresetId);
    } else {
        bIsVWVariable = false;
        const std::string strCriteria = dcs::FormatText("M_Units.Unit_idx=%lu", static_cast<unsigned long>(lUnitId));
        if (!HasRow(rsUnits) || !rsUnits.FindFirst(strCriteria.c_str()))
            throw MdbError(ZPH_ERR_MACHINE_MISSING, "c", "CDb_Recordsets::InitStep2", "%li", lUnitId);
    }
    OpenDynaset(rsEnvironment,
                Statement("SELECT D_Environment.%s  FROM D_Environment WHERE D_Environment.Dependence_id=%lu", "*",
                          lDependenceIdx));
    bEnvOpen = true;
}

// ---------------------------------------------------------------------------------------------
// CUnitRecord, tagVWPresetVar
// ---------------------------------------------------------------------------------------------

CUnitRecord::CUnitRecord(CDaoRecordset* pRsUnits) : pRs(pRsUnits)
{
    // Without a current unit row the members keep their defaults.
    if (!pRs || !HasRow(*pRs)) return;
    lUnitIdx = FieldLong(*pRs, "Unit_idx");
    lUnitTypeId = FieldLong(*pRs, "UnitTypeId");
    std::string strName;
    CMdb::GetFieldText(*pRs, "Name", strName);
    std::string strCommand;
    strCommand = UpperText(CMdb::GetFieldText(*pRs, "SetCommand", strCommand));
    // The part before the bar names the kind, the part after it holds the arguments. The text was
    // put in upper case above, so the kind may be written in any case, and the arguments arrive in
    // upper case too. A command without a bar lists error 29 and leaves the kind at its default.
    const std::size_t nBar = strCommand.find('|');
    if (nBar == std::string::npos) {
        MdbError(ZPH_ERR_SET_COMMAND, "a", "CUnitRecord::CUnitRecord", "%s%li", strName, lUnitIdx).AddToList();
        return;
    }
    const std::string strKind = strCommand.substr(0, nBar);
    const std::string strRest = strCommand.substr(nBar + 1);
    if (strKind.find("DB") != std::string::npos) {
        nKind = 1;
        strDbArg = std::string(dcs::base::Trim(strRest, " \t\r\n\v\f"));
    } else if (strKind.find("EXE") != std::string::npos) {
        nKind = 2;
        std::size_t nPos = 0;
        // Takes the texts between braces in turn and ignores what stands between the pairs. From
        // "exe|{c:\tools}{a}{set.exe}" come "C:\TOOLS", "A" and "SET.EXE". With fewer pairs than
        // array elements, or a missing closing brace, the remaining elements stay empty.
        for (std::string& strItem : strExeArg) {
            const std::size_t nOpen = strRest.find('{', nPos);
            if (nOpen == std::string::npos) break;
            const std::size_t nClose = strRest.find('}', nOpen + 1);
            if (nClose == std::string::npos) break;
            strItem = strRest.substr(nOpen + 1, nClose - nOpen - 1);
            nPos = nClose + 1;
        }
    }
}

void tagVWPresetVar::Fill(CDaoRecordset& rsVWPresets, const std::string& type, const std::string& serialNo)
{
    strType = type;
    strSerialNo = serialNo;
    CMdb::GetFieldText(rsVWPresets, "VWName", strVWName);
    nVWIndex = static_cast<int>(FieldLong(rsVWPresets, "VWIndex"));
    bIsBitArray = FieldBool(rsVWPresets, "IsBitArray");
}

std::string tagVWPresetVar::GetVarName() const
{
    std::string strName = strVWName;
    std::size_t nPos = 0;
    // Each "$$$" stands for the machine type: with type "M5", "$$$_Speed" becomes "M5_Speed". The
    // search goes on behind the inserted text, so a type that itself contains "$$$" cannot make
    // the loop endless.
    while ((nPos = strName.find("$$$", nPos)) != std::string::npos) {
        strName.replace(nPos, 3, strType);
        nPos += strType.size();
    }
    return strName;
}

// ---------------------------------------------------------------------------------------------
// CMdb
// ---------------------------------------------------------------------------------------------

CMdb::~CMdb()
{
    // The influence table belongs to the database and is closed before it. An error while closing
    // is listed, since a destructor must not throw.
    try {
        m_Influences.Close();
        if (m_pDB && m_pDB->IsOpen()) m_pDB->Close();
    } catch (...) {
        CurrentError("CMdb::~CMdb").AddToList();
    }
}

// Fills the caller's text and returns the same object, so the call can stand inside an expression.
// A null field overwrites the old content with an empty text.
std::string& CMdb::GetFieldText(CDaoRecordset& rs, const char* pszField, std::string& text)
{
    text = VariantText(rs.GetFieldValue(pszField));
    return text;
}

void CMdb::Init(const std::string& strPath, CWork* pWork)
{
    m_strMdbPath = strPath;
    // Kept as a plain pointer and not owned; the work object has to outlive its use here.
    m_pWork = pWork;
    m_pDB = std::make_unique<CDaoDatabase>();
    // The two FALSE arguments open the database shared and writable; the clean-up below deletes
    // and edits rows.
    m_pDB->Open(dcs::win::ToNativePath(strPath).c_str(), FALSE, FALSE, "");
    if (!m_pDB->IsOpen()) {
        g_ErrLog.Write(FormatStdText("IDS_USER_ERR_OPEN_MDB", ""));
        throw MdbError(ZPH_ERR_OPEN_MDB, "a", "CMdb::Init", "%s", strPath);
    }
    // A database of another structure is left as it is: the clean-up below would read and delete
    // rows by the wrong fields, and the check-in would empty the error log that names the fault.
    if (!CheckMdbStucture()) return;
    // Runs before the check-in, so that presets, devices and the rows below them whose parent is
    // gone are no longer found there.
    DelInvalidChildsAll();
    // The check-in of every machine; the error log keeps the findings of all of them (each
    // check-in of a PLC command empties it first).
    m_bStartUpCheckin = true;
    try {
        for (const ZDCS& machine : g_WorkCfg.machines) {
            tagPlcCommand cmd;
            cmd.strSerialNo = machine.strSerialNo;
            cmd.strType = machine.strType;
            cmd.lCmd = 0x51;
            SetCmdParameter(cmd);
        }
    } catch (...) {
        // The flag is reset on the way out as well; left set, it would keep later PLC commands
        // from emptying the error log.
        m_bStartUpCheckin = false;
        throw;
    }
    m_bStartUpCheckin = false;
    CheckMdbData();
    // Opened without an order field, and thus as a table, because GetInfluenceValFromMachine seeks
    // in it by primary key. The table stays open for the life of the object, so that lookup needs
    // no new open for each influence.
    m_Influences.Open(m_pDB.get(), MdbName(TBL_INFLUENCES, 0));
    m_Influences.pRs->SetCurrentIndex("PrimaryKey");
}

// Walks m_szMdbDef and compares each field by position and by name, ignoring case. It does not
// stop at the first difference: every one is listed, and the user message is written once at the
// end. Fields that follow the expected ones in a table are not looked at, so a longer table still
// passes. The name grid is rebuilt along the way.
bool CMdb::CheckMdbStucture()
{
    for (auto& row : g_mdbGrid)
        for (const char*& p : row) p = nullptr;
    int t = -1;
    int k = 0;
    bool bDiffers = false;
    std::string strTable;
    std::unique_ptr<CDaoTableDef> pTableDef;
    for (const char* const* ppEntry = m_szMdbDef; **ppEntry; ++ppEntry) {
        const char* pszEntry = *ppEntry;
        if (pszEntry[0] == '\n') {
            ++t;
            // Skips the line feed that marks a table, so the grid holds the bare name.
            g_mdbGrid[t][0] = pszEntry + 1;
            strTable = pszEntry + 1;
            k = 0;
            pTableDef.reset();
            try {
                pTableDef = std::make_unique<CDaoTableDef>(m_pDB.get());
                pTableDef->Open(strTable.c_str());
            } catch (...) {
                CurrentError("CMdb::CheckMdbStucture").AddToList();
                MdbError(ZPH_ERR_MDB_STRUCTURE, "a", "CMdb::CheckMdbStucture", "%s%s%s", m_strMdbPath, strTable,
                         std::string())
                    .AddToList();
                bDiffers = true;
                // The empty name marks a table that could not be opened. Its field entries are
                // then skipped, so a missing table gives one finding and not one for each field.
                strTable.clear();
            }
            continue;
        }
        if (strTable.empty()) continue;
        std::string strRead;
        bool bRead = false;
        try {
            CDaoFieldInfo info;
            // DAO counts fields from 0, the grid from 1 behind the table name. "Machine_idx" is
            // therefore read as field 0 and stored in column 1 after the increment. A field that
            // can't be read is treated like one with another name.
            pTableDef->GetFieldInfo(k, info, AFX_DAO_PRIMARY_INFO);
            strRead = info.m_strName;
            bRead = true;
        } catch (...) {
            CurrentError("CMdb::CheckMdbStucture").AddToList();
        }
        ++k;
        if (k < MDB_GRID_SIZE) g_mdbGrid[t][k] = pszEntry;
        if (!bRead || !SameNoCase(strRead, pszEntry)) {
            bDiffers = true;
            MdbError(ZPH_ERR_MDB_STRUCTURE, "b", "CMdb::CheckMdbStucture", "%s%s%s", m_strMdbPath, strTable,
                     std::string(pszEntry))
                .AddToList();
        }
    }
    pTableDef.reset();
    if (bDiffers) g_ErrLog.Write(FormatStdText("IDS_USER_ERR_IN_MDB", ""));
    return !bDiffers;
}

// The pairs run from parent to child, and their order matters: a row deleted as a child in one
// step is missing as a parent in a later one. A device without a machine thus takes its
// dependences, their environment rows and the DB values of those with it in a single pass.
void CMdb::DelInvalidChildsAll()
{
    static constexpr int kRelations[8][2] = {
        {TBL_MACHINES, TBL_DEVICES},      {TBL_MACHINES, TBL_VWPRESETS}, {TBL_MACHINES, TBL_INFLUENCES},
        {TBL_MACHINES, TBL_RECIPE},       {TBL_DEVICES, TBL_DEPENDENCES}, {TBL_DEPENDENCES, TBL_ENVIRONMENT},
        {TBL_ENVIRONMENT, TBL_DBVALUES},  {TBL_RECIPE, TBL_RECIPEVALUES},
    };
    // Column 0 gives the table names and column 2 the child's link field, which is Machine_id for
    // M_Devices and Dependence_id for D_Environment. The grid must be complete, so this runs only
    // after a successful structure check.
    for (const auto& relation : kRelations)
        DelInvalidChilds(MdbName(relation[0], 0), "PrimaryKey", MdbName(relation[1], 0), MdbName(relation[1], 2),
                         true);
}

// Goes through all child rows and looks up the parent key of each through the index. Rows with no
// parent are deleted at once, without a transaction here, so an error halfway leaves the earlier
// deletions in place.
void CMdb::DelInvalidChilds(const char* pszParentTable, const char* pszIndexName, const char* pszChildTable,
                            const char* pszChildField, bool bLog)
{
    try {
        CMdbTable parent;
        CMdbTable child;
        parent.Open(m_pDB.get(), pszParentTable);
        child.Open(m_pDB.get(), pszChildTable);
        // Seek searches the current index, so this has to be set before the loop.
        parent.pRs->SetCurrentIndex(pszIndexName);
        CDaoRecordset& rsChild = *child.pRs;
        CDaoRecordset& rsParent = *parent.pRs;
        while (!rsChild.IsEOF()) {
            COleVariant v = rsChild.GetFieldValue(pszChildField);
            const bool bNull = v.vt == VT_NULL || v.vt == VT_EMPTY;
            // A null link counts as having no parent and is never passed to Seek.
            if (bNull || !rsParent.Seek("=", &v)) {
                // The entry is written before the deletion, because the fields of a deleted row
                // can no longer be read. Field 0 is the row's own key.
                if (bLog)
                    g_Log.Write(FormatStdText("IDS_DEL_RECORD", "%s%li%s%li%s", std::string(pszChildTable),
                                              VariantLong(rsChild.GetFieldValue(0)), std::string(pszChildField),
                                              bNull ? 0L : VariantLong(v), std::string(pszParentTable)));
                rsChild.Delete();
            }
            // Needed after a deletion too: DAO stays on the deleted row until the set is moved.
            rsChild.MoveNext();
        }
    } catch (...) {
        // Listed here and then thrown on as a module error, which ends Init.
        CBasicError error = CurrentError("CMdb::DelInvalidChilds");
        error.AddToList();
        throw CAppErr(error);
    }
}

void CMdb::CheckMdbData()
{
    try {
        CDaoRecordset rs(m_pDB.get());
        rs.Open(dbOpenDynaset, "select * from D_Environment", 0);
        while (!rs.IsEOF()) {
            bool bEdited = false;
            for (int n = 1; n <= 10; ++n) {
                const std::string strField = dcs::FormatText("Influence_%i", n);
                std::string strValue;
                GetFieldText(rs, strField.c_str(), strValue);
                // Only a last character "@" is of interest, and just one is taken off: "AB12@"
                // becomes "AB12", and "AB@@" becomes "AB@".
                if (strValue.empty() || strValue.back() != '@') continue;
                g_Log.Write(dcs::FormatText("Remove @ from material code: %s ", strValue));
                // Edit is called once per row, at its first change, and Update once after all ten
                // fields. Rows without a change are never written.
                if (!bEdited) rs.Edit();
                bEdited = true;
                strValue.pop_back();
                rs.SetFieldValue(strField.c_str(), COleVariant(strValue));
            }
            if (bEdited) rs.Update();
            rs.MoveNext();
        }
        rs.Close();
    } catch (...) {
        CBasicError error = CurrentError("CMdb::CheckMdbData");
        error.AddToList();
        throw CAppErr(error);
    }
}

// The entry for each command: decode, log, open the machine's rows, then run one handler. The
// recordsets are local, so they are closed on return and also when a step throws. Exceptions are
// not caught here and reach the caller.
void CMdb::SetCmdParameter(tagPlcCommand& cmd)
{
    cmd.Decode();
    CDb_Recordsets rs(m_pDB.get());
    if (cmd.lCmd == CMD_IDLE) return;
    g_Log.Write(cmd.GetCommandText());
    // Leaves before InitStep1, so this command works without a known serial number: it empties
    // tables for all machines alike.
    if (cmd.lCmd == 0x50) {
        DeleteAll(cmd);
        return;
    }
    if (!m_bStartUpCheckin && (cmd.IsFlag(CMD_TEST_CHECKIN) || cmd.IsFlag(CMD_RESTORE) || cmd.IsFlag(CMD_STORE))) {
        g_ErrLog.DeleteFile();
        g_ErrLog.Write("\n");
    }
    rs.InitStep1(cmd);
    // The first flag that matches wins, in the order recipe, brand, init, check-in; a command with
    // none of them only opens the rows.
    if (cmd.IsFlag(CMD_RECIPE))
        HandleRecipe(cmd, rs);
    else if (cmd.IsFlag(CMD_BRAND))
        HandleBC(cmd, rs);
    else if (cmd.IsFlag(CMD_INIT))
        HandleInit(cmd, rs);
    else if (cmd.IsFlag(CMD_TEST_CHECKIN))
        TestCheckin(cmd, rs);
}

// Values go before the rows they belong to: DB values before environment, recipe values before
// recipes. The tables describing machines, devices, units and presets are left alone. With
// dbFailOnError a failing statement raises an error, and the tables after it are not emptied.
void CMdb::DeleteAll(tagPlcCommand&)
{
    // The recipes' unit values go with the recipes: under a reused recipe id they would come back.
    for (int nTable : {TBL_DBVALUES, TBL_ENVIRONMENT, TBL_RECIPEVALUES, TBL_RECIPEUNITVALUES, TBL_RECIPE})
        m_pDB->Execute(dcs::FormatText("delete * from %s", MdbName(nTable, 0)).c_str(), dbFailOnError);
}

// Finds the value the machine currently has for influence n of a dependence. n counts from 0 while
// the fields count from 1, so n = 0 reads InfluenceType_id_1. An id of 0 or less, which includes a
// null field, gives "Any" and leaves pInfluenceTypeId untouched; the id is handed out only when
// its row was found.
void CMdb::GetInfluenceValFromMachine(tagPlcCommand& cmd, CDaoRecordset& rsDependence, int n, std::string& value,
                                      long* pInfluenceTypeId)
{
    const long lId = FieldLong(rsDependence, dcs::FormatText("InfluenceType_id_%i", n + 1).c_str());
    if (lId <= 0) {
        value = "Any";
        return;
    }
    COleVariant key(lId);
    // Without the table opened by Init, or with an id that has no row, the database counts as
    // invalid and error 13 is thrown.
    if (!m_Influences.pRs || !m_Influences.pRs->Seek("=", &key)) {
        g_ErrLog.Write(FormatStdText("IDS_USER_ERR_MDB_INVALID", ""));
        throw MdbError(ZPH_ERR_MDB_STRUCTURE, "c", "CMdb::GetInfluenceValFromMachine", "%s", std::string());
    }
    if (pInfluenceTypeId) *pInfluenceTypeId = lId;
    const long k = FieldLong(*m_Influences.pRs, "InfluenceNo");
    // InfluenceNo chooses the source: 1 to 11 are the material codes at index 0 to 10, 12 to 16
    // the numbers at index 0 to 4. Number 12 thus reads alMsValues[0] and gives it as decimal
    // text. Other numbers give an empty text.
    if (k >= 1 && k <= 11)
        value = cmd.saMatCodes.at(static_cast<std::size_t>(k - 1));
    else if (k >= 12 && k <= 16)
        value = dcs::FormatText("%i", static_cast<int>(cmd.alMsValues.at(static_cast<std::size_t>(k - 12))));
    else
        value.clear();
}

// Reads the unit list from one HMI array and appends the types found; list is not cleared first.
// False means that bit 0x8000 of element 0 is not set or that an error was listed, and after an
// error list may already hold some entries.
bool CMdb::GetActiveUnitList(tagPlcCommand& cmd, std::vector<long>& list)
{
    try {
        CVWItf* pItf = m_pWork->GetVWItf();
        std::string strName = g_WorkCfg.R_DB_ALL;
        std::size_t nPos = 0;
        while ((nPos = strName.find("$$$", nPos)) != std::string::npos) {
            strName.replace(nPos, 3, cmd.strType);
            nPos += cmd.strType.size();
        }
        _VISI_VAR_INFO* pInfo = pItf->GetVisiVarInfo(strName.c_str(), 0);
        pItf->GetVWArray(pInfo);
        auto element = [&](long i) -> long {
            // at() throws when the array is shorter than its own count claims, which ends in the
            // handler below and gives false.
            return static_cast<long>(pInfo->values.at(static_cast<std::size_t>(i)).AsLong());
        };
        if ((element(0) & 0x8000) == 0) return false;
        const long nOffset = g_WorkCfg.nOffsetUnitCount;
        const long n = element(nOffset);
        // The count is followed by pairs of type and state. With an offset of 10, element 10 holds
        // the count, 11 and 12 belong to the first unit, 13 and 14 to the second. Only types whose
        // state is 2 are taken, and nMaxUnits limits the loop whatever count the array holds.
        for (long i = 0; i < n && i < g_WorkCfg.nMaxUnits; ++i) {
            const long lType = element(nOffset + 2 * i + 1);
            if (element(nOffset + 2 * i + 2) == 2) list.push_back(lType);
        }
        return true;
    } catch (...) {
        CurrentError("CMdb::GetActiveUnitList").AddToList();
        return false;
    }
}

void CMdb::HandleRecipe(tagPlcCommand&, CDb_Recordsets&) {}

void CMdb::HandleBC(tagPlcCommand&, CDb_Recordsets&) {}

void CMdb::HandleInit(tagPlcCommand&, CDb_Recordsets&) {}

// Tries each preset variable and then each unit of the machine. Every row has its own try block,
// so a finding is listed and the check goes on with the next row. The values read are thrown away;
// what counts is whether the read succeeds.
void CMdb::TestCheckin(tagPlcCommand& cmd, CDb_Recordsets& rs)
{
    CVWItf* pItf = m_pWork ? m_pWork->GetVWItf() : nullptr;
    bool bFailed = false;
    std::string strCurrent;
    // A finding of the check: listed, and a module error also written into the main log.
    auto listFinding = [&]() {
        // Picks up the exception being handled, so the lambda may be called only from inside a
        // catch block.
        CBasicError error = CurrentError("CMdb::TestCheckin");
        if (error.GetErrorInfo().strExtMsg.empty() && !strCurrent.empty())
            error = CBasicError(error.GetErrorInfo().lErrorNo, strCurrent.c_str(), "CMdb::TestCheckin");
        error.AddToList();
        error.WriteToLog(g_Log);
    };
    while (HasRow(rs.rsVWPresets)) {
        try {
            tagVWPresetVar preset;
            preset.Fill(rs.rsVWPresets, cmd.strType, cmd.strSerialNo);
            // Without an HMI link the check still runs, and each variable gives a finding of its
            // own.
            if (!pItf) throw CAppErr(-1L, "no HMI link", "CMdb::TestCheckin");
            _variant_t value;
            pItf->GetVWPresetValue(preset, &value);
        } catch (...) {
            listFinding();
            bFailed = true;
            std::string strName;
            strCurrent = dcs::FormatText("VWName= %s, Index= %i", GetFieldText(rs.rsVWPresets, "VWName", strName),
                                         static_cast<int>(FieldLong(rs.rsVWPresets, "VWIndex")));
        }
        rs.rsVWPresets.MoveNext();
    }
    if (HasRow(rs.rsUnits)) {
        // MoveFirst raises an error on an empty set, hence the test for a row before it.
        rs.rsUnits.MoveFirst();
        while (!rs.rsUnits.IsEOF()) {
            try {
                CUnitRecord unit(&rs.rsUnits);
                if (unit.nKind == 1) {
                    // A DB command is checked like a preset: its argument serves as the variable
                    // name, so the same HMI call can read it.
                    tagVWPresetVar block;
                    block.strVWName = unit.strDbArg;
                    block.strType = cmd.strType;
                    block.strSerialNo = cmd.strSerialNo;
                    if (!pItf) throw CAppErr(-1L, "no HMI link", "CMdb::TestCheckin");
                    _variant_t value;
                    pItf->GetVWPresetValue(block, &value);
                } else if (unit.nKind == 2) {
                    // The restore program: the path up to and with the first ".exe".
                    std::string strPath = unit.strExeArg[0] + "\\" + unit.strExeArg[2];
                    // Cuts off whatever follows the program name. In "C:\TOOLS\SET.EXE /R" the
                    // match is at 12, so 16 characters stay: "C:\TOOLS\SET.EXE". The search runs
                    // on an upper-case copy, which has the same length, so the position fits the
                    // path itself.
                    const std::size_t nExe = UpperText(strPath).find(".EXE");
                    const bool bHasExe = nExe != std::string::npos;
                    if (bHasExe) strPath.resize(nExe + 4);
                    const std::string strNative = dcs::win::ToNativePath(strPath);
                    // A path without ".exe" is reported like a missing file; otherwise the file
                    // has to exist and be executable for this process.
                    if (!bHasExe || ::access(strNative.c_str(), X_OK) != 0) {
                        g_ErrLog.Write(FormatStdText("IDS_USER_ERR_PROG_IS_MISSING", "%s", strPath));
                        throw MdbError(ZPH_ERR_PROG_MISSING, "a", "CMdb::TestCheckin", "%s", strPath);
                    }
                } else {
                    // Neither a DB nor an EXE command. Where the bar was missing, the constructor
                    // has already listed the error.
                    bFailed = true;
                }
            } catch (...) {
                listFinding();
            }
            rs.rsUnits.MoveNext();
        }
    }
    if (bFailed) g_ErrLog.Write(FormatStdText("IDS_USER_ERR_VAR_CHECKIN", ""));
}

} // namespace dcs::zph
