/*
 * Reads preset definitions from a main database and the MDB files it names, gives each preset a
 * place within its category and hands out sorted lists per machine type. Public calls run on the
 * caller's thread and send the underscore methods through CUseDao to the worker thread that
 * SetDatabase makes, so a non-empty path must be set before a read. Queries fill m_MdbList and
 * m_PresetLists when they are empty and are then served from them until SetDatabase clears them.
 * The queries hold m_lock while they wait, so the underscore methods must not take it.
 */
#include "support/presets/DefsMdb.h"

#include "foundation/SafeFormat.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "support/common/TraceClient.h"

#include "platform/base/Text.h"
#include <new>

using dcs::support::TraceOut;

namespace
{

// Counter that kDaoThreadForm points to. A CDaoThread keeps only a reference to its form, so the
// form and this counter must outlive the worker threads.
std::atomic<int> g_nWorkerThreads{0};

// The worker thread starts in the constructor and answers the handshake within 10 s; a
// failure while one message is served is dropped; the end is waited for at most 2 s.
const tagDaoThreadForm kDaoThreadForm = {
    "ZPresetsMdb DAO",
    false, // the constructor starts the thread
    false, // the thread answers only the handshake
    true,  // a failure of one message is dropped
    0,
    100,  // handshake: wait per post
    100,  // handshake: posts (10 s)
    2000, // the destructor waits at most 2 s
    ZPM_ERR_NOT_INITIALIZED,
    ZPM_ERR_NOT_INITIALIZED,
    &CAppErr::Throw,
    nullptr,
    &g_nWorkerThreads,
};

bool IsNull(const COleVariant& v)
{
    return v.vt == VT_NULL || v.vt == VT_EMPTY;
}

// A text column's value in the ANSI code page; a value that is no text and cannot become one
// gives an empty text.
std::string AsText(const COleVariant& v)
{
    // A null BSTR is a valid empty string, so it is tested before the conversion reads it.
    if (v.vt == VT_BSTR) return v.bstrVal ? dcs::WideToAnsi(v.bstrVal) : std::string();
    _variant_t converted;
    if (FAILED(VariantChangeType(&converted, &v, 0, VT_BSTR)) || !converted.bstrVal) return {};
    return dcs::WideToAnsi(converted.bstrVal);
}

// A 16-bit column's value: converted; a number beyond 16 bits keeps its low 16 bits, a value
// that is no number gives 0.
SHORT AsShort(const COleVariant& v)
{
    _variant_t converted;
    // The 16-bit conversion is tried first and fails on overflow; 70000 then passes as 32-bit and
    // is cut to 70000 - 65536 = 4464.
    if (SUCCEEDED(VariantChangeType(&converted, &v, 0, VT_I2))) return converted.iVal;
    if (SUCCEEDED(VariantChangeType(&converted, &v, 0, VT_I4))) return static_cast<SHORT>(converted.lVal);
    return 0;
}

bool AsBool(const COleVariant& v)
{
    _variant_t converted;
    if (FAILED(VariantChangeType(&converted, &v, 0, VT_BOOL))) return false;
    return converted.boolVal != VARIANT_FALSE;
}

// The 16-bit value part of a field, without conversion of its meaning.
SHORT ValuePart16(const COleVariant& v)
{
    // Integers are taken as stored and cut to 16 bits, and a true VT_BOOL gives -1. Only other
    // types go through a conversion, and 0 stands for a value that cannot be converted.
    switch (v.vt) {
    case VT_I2:
        return v.iVal;
    case VT_I4:
        return static_cast<SHORT>(v.lVal);
    case VT_UI1:
        return static_cast<SHORT>(v.bVal);
    case VT_BOOL:
        return v.boolVal;
    default: {
        _variant_t converted;
        if (SUCCEEDED(VariantChangeType(&converted, &v, 0, VT_I4))) return static_cast<SHORT>(converted.lVal);
        return 0;
    }
    }
}

std::string FileNameOf(const std::string& path)
{
    const std::size_t sep = path.find_last_of('\\');
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Runs on the worker thread, which owns the DAO object. A DAO error while closing is deleted and
// dropped, so that it cannot replace the error a calling catch block is about to rethrow; the
// object is deleted in either case. A null pointer is accepted.
void CloseAndDelete(std::unique_ptr<CDaoDatabase>& pDb)
{
    if (!pDb) return;
    try {
        if (pDb->IsOpen()) pDb->Close();
    } catch (CDaoException* e) {
        e->Delete();
    }
    pDb.reset();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------

std::string MakeFullPath(const std::string& strPath, const std::string& strBaseDir)
{
    // An empty path stays empty instead of turning into some directory; SetDatabase relies on this
    // to tell that no database is set.
    if (strPath.empty()) return strPath;
    // The base directory counts only for a relative path; an absolute one ignores it.
    if (!strBaseDir.empty() && !dcs::win::IsAbsolutePath(strPath))
        return dcs::win::GetFullPath(strBaseDir + "\\" + strPath);
    return dcs::win::GetFullPath(strPath);
}

bool FileExists(const std::string& strPath)
{
    // A directory does not open for reading, so it counts as absent too.
    return dcs::win::FileOpensForReading(strPath, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// ---------------------------------------------------------------------------------------------
// CDaoTable
// ---------------------------------------------------------------------------------------------

CDaoTable::~CDaoTable()
{
    // A destructor must not let an exception out, least of all while another error unwinds the
    // stack, so a DAO error from closing ends here.
    try {
        Close();
    } catch (CDaoException* e) {
        e->Delete();
    }
}

// Opens the table definition first, then the records: without an order column directly as a table
// recordset, with one as a dynaset over a sorted select. The definition stays open beside the
// recordset until Close. An object that is already open is closed first, so it can be reused.
void CDaoTable::Open(CDaoDatabase* pDatabase, const std::string& strDatabaseName, const char* pszTable,
                     const char* pszOrderColumn)
{
    Close();
    m_strDatabaseName = strDatabaseName;
    m_strTableName = pszTable;
    m_pTableDef = std::make_unique<CDaoTableDef>(pDatabase);
    m_pTableDef->Open(pszTable);
    m_pRecordset = std::make_unique<CDaoRecordset>(pDatabase);
    if (!pszOrderColumn) {
        m_pRecordset->Open(m_pTableDef.get(), dbOpenTable, 0);
        return;
    }
    // Both names are the library's own: the table's name as DAO reports it and a fixed column.
    const std::string sql = "select * from " + m_pTableDef->GetName() + " order by " + pszOrderColumn + ";";
    CDaoQueryDef query(pDatabase);
    // The null name makes a temporary query that is not saved in the database; it is needed only
    // to open the recordset.
    query.Create(nullptr, sql.c_str());
    m_pRecordset->Open(&query, dbOpenDynaset, 0);
    query.Close();
}

bool CDaoTable::IsEmpty(const char* pszFunction)
{
    // Meant for the moment right after Open, when standing at BOF or EOF means there are no
    // records. After a read loop has reached EOF it would report empty too. An unopened table
    // counts as empty.
    const bool bEmpty = !m_pRecordset || m_pRecordset->IsBOF() || m_pRecordset->IsEOF();
    // With a function name an empty table becomes an error that names the database and table; with
    // null the caller just gets the answer.
    if (bEmpty && pszFunction) {
        const std::string ext = dcs::FormatText("MDB: %s, Table: %s", m_strDatabaseName, m_strTableName);
        throw CAppErr(ZPM_ERR_TABLE_EMPTY, ext.c_str(), pszFunction);
    }
    return bEmpty;
}

void CDaoTable::Close()
{
    // The recordset goes before the table definition it may have been opened from. Both pointers
    // end up null, so a second Close does nothing.
    if (m_pRecordset) {
        if (m_pRecordset->IsOpen()) m_pRecordset->Close();
        m_pRecordset.reset();
    }
    if (m_pTableDef) {
        if (m_pTableDef->IsOpen()) m_pTableDef->Close();
        m_pTableDef.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// The call object of this library
// ---------------------------------------------------------------------------------------------

template <> void CUseDao<CDefsMdb>::StartFunction()
{
    static const char* const kFunction = "CUseDao<class CDefsMdb>::StartFunction";
    try {
        (m_pTarget->*m_pOperation)();
    } catch (const CBasicError& e) {
        CAppErr error(e);
        error.AddToList();
        m_Error = error;
    } catch (CDaoException* e) {
        CAppErr error(CBasicError(DaoErrorInfoOf(*e), "", kFunction));
        // The exception was thrown by pointer and must be deleted, but only after its details have
        // been read into the error object.
        e->Delete();
        error.AddToList();
        m_Error = error;
    } catch (CException* e) {
        CAppErr error(CBasicError(LibExceptionInfoOf(*e), "", kFunction));
        e->Delete();
        error.AddToList();
        m_Error = error;
    } catch (...) {
        CAppErr error(CBasicError::FromCurrentException(kFunction, ""));
        error.AddToList();
        m_Error = error;
    }
}

// ---------------------------------------------------------------------------------------------
// CDefsMdb: caller's thread
// ---------------------------------------------------------------------------------------------

const tagDaoThreadForm& CDefsMdb::DaoThreadForm()
{
    return kDaoThreadForm;
}

CDefsMdb::CDefsMdb() = default;

CDefsMdb::~CDefsMdb()
{
    // The order matters: the database is closed on the worker thread while that thread still
    // exists, and only then is the thread ended. Errors from closing are dropped because a
    // destructor must not throw.
    m_PresetLists.clear();
    if (m_pThread) {
        try {
            Close();
        } catch (...) {
        }
    }
    m_pThread.reset();
}

bool CDefsMdb::IsInitialized(const char* pszFunction) const
{
    // The worker thread exists only after SetDatabase got a non-empty path, so it serves as the
    // sign of initialisation. A function name asks for an exception, null for a plain answer.
    if (m_pThread) return true;
    if (pszFunction) throw CAppErr(ZPM_ERR_NOT_INITIALIZED, "CMdb", pszFunction);
    return false;
}

void CDefsMdb::SetDatabase(const std::string& strPath)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_strPath = MakeFullPath(strPath);
    TraceOut("Read: %s\r\n", strPath);
    // The old thread is ended before a new one starts. A start that fails does not throw here; it
    // shows as an error at the first call.
    m_pThread.reset();
    if (!m_strPath.empty()) m_pThread = std::make_unique<CDaoThread>(kDaoThreadForm);
    // The cached results belong to the previous database. Clearing them makes the next query read
    // again, and ends the life of lists that FindList has handed out.
    m_PresetLists.clear();
    m_MdbList.clear();
}

// Takes no lock, because GetPresetsList calls it with m_lock held and a std::mutex cannot be
// locked twice by one thread.
void CDefsMdb::CreatePresetList()
{
    IsInitialized("CDefsMdb::CreatePresetList");
    CUseDao<CDefsMdb> call(this, &CDefsMdb::_CreatePresetList, "CDefsMdb::CreatePresetList");
}

void CDefsMdb::Close()
{
    IsInitialized("CDefsMdb::Close");
    CUseDao<CDefsMdb> call(this, &CDefsMdb::_CloseDatabase, "CDefsMdb::Close");
}

void CDefsMdb::GetListOfPresetMDBs(std::string& strText)
{
    IsInitialized("CDefsMdb::GetListOfPresetMDBs");
    std::lock_guard<std::mutex> guard(m_lock);
    // The worker fills m_MdbList only when it is empty. If that read throws, strText keeps its old
    // content.
    if (m_MdbList.empty())
        CUseDao<CDefsMdb> call(this, &CDefsMdb::_GetListOfPresetMDBs, "CDefsMdb::GetListOfPresetMDBs");
    strText.clear();
    // Every path is followed by a line feed, the last one included; an empty list gives an empty
    // text.
    for (const std::string& path : m_MdbList)
        strText += path + "\n";
}

// Builds a two-dimensional array of variants, indexed by field and then preset, from the list of
// one machine type. The result is written only after everything has succeeded, and without
// clearing what it held, so the caller passes an empty variant.
void CDefsMdb::GetPresetsList(const std::string& strMachineType, VARIANT* pResult)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_PresetLists.empty()) CreatePresetList();

    // Indexing adds a null entry for an unknown type. That entry stays in the table, which is why
    // _CreatePresetList skips null lists.
    const std::unique_ptr<CPresetList>& pList = m_PresetLists[strMachineType];
    if (!pList) throw CAppErr(ZPM_ERR_UNKNOWN_MACHINE, strMachineType.c_str(), "CDefsMdb::GetPresetsList");
    if (pList->empty()) throw CAppErr(ZPM_ERR_LIST_EMPTY, "", "CDefsMdb::GetPresetsList");

    const CPresetList& list = *pList;
    // The field dimension comes first and both indexes start at 0: 12 presets give 10 x 12
    // elements, and field 3 of preset 2 lies at 2 * 10 + 3 = 23.
    SAFEARRAYBOUND bounds[2] = {{PRESET_FIELD_COUNT, 0}, {static_cast<ULONG>(list.size()), 0}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (!psa) throw CAppErr(ZPM_ERR_NEW_FAILED, "psa", "CDefsMdb::GetPresetsList");

    VARIANT* pData = nullptr;
    HRESULT hr = SafeArrayAccessData(psa, reinterpret_cast<void**>(&pData));
    // Element (i, j) is pData[j * 10 + i]: the first dimension varies fastest. The elements
    // are empty variants; each is filled in place.
    auto text = [&hr](VARIANT& v, const std::string& value) {
        if (FAILED(hr)) return;
        v.bstrVal = SysAllocString(dcs::AnsiToWide(value).c_str());
        if (!v.bstrVal) {
            hr = E_OUTOFMEMORY;
            return;
        }
        v.vt = VT_BSTR;
    };
    auto number = [](VARIANT& v, SHORT value) {
        v.vt = VT_I2;
        v.iVal = value;
    };
    for (std::size_t j = 0; SUCCEEDED(hr) && j < list.size(); ++j) {
        const _PRESET_VAR& p = list[j];
        VARIANT* f = &pData[j * PRESET_FIELD_COUNT];
        f[PRESET_FIELD_IS_BIT_ARRAY].vt = VT_BOOL;
        f[PRESET_FIELD_IS_BIT_ARRAY].boolVal = p.bIsBitArray ? VARIANT_TRUE : VARIANT_FALSE;
        number(f[PRESET_FIELD_OFFSET_OR_BITNO], p.cOffset_or_bitno);
        number(f[PRESET_FIELD_TYPE], p.nType);
        number(f[PRESET_FIELD_POSITION], static_cast<SHORT>(p.nPosition));
        text(f[PRESET_FIELD_MACHINE_TYPE], p.sMachineType);
        text(f[PRESET_FIELD_MDB], p.sMdb);
        text(f[PRESET_FIELD_PAGE_NAME], p.sPageName);
        text(f[PRESET_FIELD_TEXT], p.sText);
        text(f[PRESET_FIELD_VAR_NAME], p.sVarName);
        number(f[PRESET_FIELD_CATEGORY], p.nCategory);
    }
    // The array must be unlocked before it is destroyed or handed out, since SafeArrayDestroy
    // refuses a locked array.
    if (pData) SafeArrayUnaccessData(psa);
    if (FAILED(hr)) {
        SafeArrayDestroy(psa); // frees the texts made so far
        _com_issue_error(hr);
    }
    pResult->vt = VT_ARRAY | VT_VARIANT;
    pResult->parray = psa;
}

const CPresetList* CDefsMdb::FindList(const std::string& strMachineType) const
{
    // Uses find, so that asking for an unknown type adds no entry. It does not start a read, and
    // the returned list still belongs to the table.
    const auto it = m_PresetLists.find(strMachineType);
    return it == m_PresetLists.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// CDefsMdb: worker thread
// ---------------------------------------------------------------------------------------------

void CDefsMdb::_CloseDatabase()
{
    // Usually finds nothing to close, because both reading operations close the database
    // themselves, on success and on failure.
    CloseAndDelete(m_pDefsDb);
}

void CDefsMdb::_GetListOfPresetMDBs()
{
    CDaoDatabase* pDb = new (std::nothrow) CDaoDatabase;
    if (!pDb) throw CAppErr(ZPM_ERR_NEW_FAILED, "m_pDefsMdb", "CDefsMdb::_GetListOfPresetMDBs");
    m_pDefsDb.reset(pDb);
    try {
        OpenDatabaseShared(*m_pDefsDb, m_strPath);
        m_pDefsDb->BeginRead(); // the reads of one operation see one state and lock the file once
        _ReadPreseMdbs(*m_pDefsDb, m_MdbList);
    } catch (...) {
        // Closing handles its own DAO error inside, so the bare throw still passes on the error
        // that brought control here.
        CloseAndDelete(m_pDefsDb);
        throw;
    }
    CloseAndDelete(m_pDefsDb);
}

// Reads the categories, the MDB names if not yet known, and the presets; then gives out the places
// and sorts each list. The main database stays open throughout and is closed on every way out.
void CDefsMdb::_CreatePresetList()
{
    CDaoDatabase* pDb = new (std::nothrow) CDaoDatabase;
    if (!pDb) throw CAppErr(ZPM_ERR_NEW_FAILED, "m_pDefsMdb", "CDefsMdb::_CreatePresetList");
    m_pDefsDb.reset(pDb);
    bool bMissingFiles = false;
    CAppErr missingFiles;
    try {
        OpenDatabaseShared(*m_pDefsDb, m_strPath);
        m_pDefsDb->BeginRead();
        std::vector<_CATEGORIES> categories;
        _ReadCategories(*m_pDefsDb, categories);
        if (m_MdbList.empty()) {
            try {
                _ReadPreseMdbs(*m_pDefsDb, m_MdbList);
            } catch (const CBasicError& e) {
                // Missing files: the lists are built from the files that exist, then it is told.
                const _ERROR_INFO& info = e.GetErrorInfo();
                // Only the library's own "invalid path" error is put off; any other failure ends
                // the operation. At this point m_MdbList already holds the files that exist,
                // because _ReadPreseMdbs adds them before it throws.
                if (info.nErrorType != ERRTYPE_APPLICATION || info.lErrorNo != ZPM_ERR_INVALID_PATH) throw;
                missingFiles = CAppErr(e);
                bMissingFiles = true;
            }
        }
        _ReadMDBs(m_PresetLists, m_MdbList);
        for (auto& [type, pList] : m_PresetLists) {
            if (!pList) continue;
            // Each machine type counts from the category offsets again, so presets of different
            // types may have the same place.
            _ResetCategories(categories);
            for (_PRESET_VAR& preset : *pList)
                preset.nPosition = _CalculatePosition(categories, preset);
            // Sorted only after all places are known: the calculation needs the reading order, in
            // which the presets of one MDB follow one another.
            _SortByPosition(*pList);
        }
    } catch (...) {
        CloseAndDelete(m_pDefsDb);
        throw;
    }
    CloseAndDelete(m_pDefsDb);
    // Thrown last, with the database closed and the lists finished, so the caller hears of the
    // missing files while the lists stay available to later queries.
    if (bMissingFiles) throw missingFiles;
}

void CDefsMdb::_ReadCategories(CDaoDatabase& db, std::vector<_CATEGORIES>& categories)
{
    CDaoTable table;
    table.Open(&db, m_strPath, "categories");
    table.IsEmpty("CDefsMdb::_ReadCategories");
    CDaoRecordset& rs = table.Records();
    while (!rs.IsEOF()) {
        _CATEGORIES category;
        // Columns are read by position (0, 2 and 3), so the column order of the categories table
        // must not change.
        category.nCategory = static_cast<USHORT>(ValuePart16(rs.GetFieldValue(0)));
        category.nOffset = ValuePart16(rs.GetFieldValue(2));
        category.nLength = ValuePart16(rs.GetFieldValue(3));
        TraceOut("category: %3i, offset: %4i, length: %3i\r\n", static_cast<int>(category.nCategory),
                 static_cast<int>(category.nOffset), static_cast<int>(category.nLength));
        categories.push_back(category);
        rs.MoveNext();
    }
    table.Close();
}

void CDefsMdb::_ReadPreseMdbs(CDaoDatabase& db, std::vector<std::string>& mdbList)
{
    static const char* const kFunction = "CDefsMdb::_ReadPreseMdbs";
    CDaoTable project;
    project.Open(&db, m_strPath, "PROJECT");
    project.IsEmpty(kFunction);
    CDaoTable mdbs;
    // Sorting by path fixes the order of the MDB files, and with it the places their presets get.
    mdbs.Open(&db, m_strPath, "PRESET_MDBS", "path");
    mdbs.IsEmpty(kFunction);

    const COleVariant vProject = project.Records().GetFieldValue("project_path");
    // Without a project path there is nothing to resolve against: the list stays as it is and no
    // error is raised.
    if (IsNull(vProject)) return;
    if (vProject.vt != VT_BSTR) throw CAppErr(ZPM_ERR_INVALID_VALUE, "Table= PROJECT, Column= project_path", kFunction);
    const std::string projectPath = MakeFullPath(AsText(vProject));

    std::vector<std::string> missing;
    CDaoRecordset& rs = mdbs.Records();
    for (; !rs.IsEOF(); rs.MoveNext()) {
        const COleVariant vPath = rs.GetFieldValue("path");
        if (vPath.vt != VT_BSTR) break;
        // The leading ".\" makes the column's value relative to the project directory even when it
        // begins with a backslash.
        const std::string candidate = MakeFullPath(".\\" + AsText(vPath), projectPath);
        if (FileExists(candidate))
            mdbList.push_back(candidate);
        else
            missing.push_back(candidate);
    }
    // All absent files are gathered first, so that one error names them all, separated by commas.
    if (!missing.empty()) {
        std::string ext;
        for (const std::string& path : missing)
            ext += (ext.empty() ? "" : ", ") + path;
        throw CAppErr(ZPM_ERR_INVALID_PATH, ext.c_str(), kFunction);
    }
}

// Opens the MDB files one after another through a single database object and appends each usable
// row to the list of its machine type. A failure in one file, an empty PRESET_DEFS table included,
// ends the whole read. m_strErrorContext follows the work so that DAO errors can name the database
// and column.
void CDefsMdb::_ReadMDBs(CPresetListTable& lists, const std::vector<std::string>& mdbList)
{
    static const char* const kFunction = "CDefsMdb::_ReadMDBs";
    std::unique_ptr<CDaoDatabase> pDb;
    m_strErrorContext.clear();
    try {
        pDb = std::make_unique<CDaoDatabase>();
        for (const std::string& mdb : mdbList) {
            // Cleared before opening, so that a failure to open is not reported with the last
            // column of the previous file.
            m_strErrorContext.clear();
            OpenDatabaseShared(*pDb, mdb);
            pDb->BeginRead();
            CDaoTable table;
            table.Open(pDb.get(), mdb, "PRESET_DEFS", "ID");
            table.IsEmpty(kFunction);
            CDaoRecordset& rs = table.Records();
            // Reads one column; the error context names it.
            auto column = [&](const char* pszColumn) {
                m_strErrorContext = dcs::FormatText("Database= %s, Column= %s", mdb, pszColumn);
                return rs.GetFieldValue(pszColumn);
            };
            for (; !rs.IsEOF(); rs.MoveNext()) {
                _PRESET_VAR preset;
                preset.sMdb = mdb;

                COleVariant v = column("machine_type");
                if (IsNull(v)) continue;
                preset.sMachineType = dcs::base::TrimCopy(AsText(v), dcs::base::kWhiteSpace);
                // A blank machine type or "0" leaves the row out, without a trace line.
                if (preset.sMachineType.empty() || preset.sMachineType == "0") continue;
                // The list is made before the other columns are checked. A type whose rows all
                // drop out therefore has an empty list, and GetPresetsList reports "Presets list
                // is empty." instead of an unknown machine type.
                std::unique_ptr<CPresetList>& pList = lists[preset.sMachineType];
                if (!pList) {
                    try {
                        pList = std::make_unique<CPresetList>();
                    } catch (const std::bad_alloc&) {
                        throw CAppErr(ZPM_ERR_NEW_FAILED, "payPresetList", kFunction);
                    }
                }

                v = column("isBitArray");
                // A null in this column, offset_or_bitno, type, var_name or category_id drops the
                // row with a trace line; a null page_name or text just becomes empty.
                if (IsNull(v)) {
                    TraceOut("Warnung; Database: %s; bIsBitArray==VT_NULL", mdb);
                    continue;
                }
                preset.bIsBitArray = AsBool(v);

                v = column("offset_or_bitno");
                if (IsNull(v)) {
                    TraceOut("Warnung; Database: %s; cOffset_or_bitno==VT_NULL", mdb);
                    continue;
                }
                preset.cOffset_or_bitno = AsShort(v);

                v = column("type");
                if (IsNull(v)) {
                    TraceOut("Warnung; Database: %s; Type==VT_NULL", mdb);
                    continue;
                }
                preset.nType = AsShort(v);

                v = column("var_name");
                if (IsNull(v)) {
                    TraceOut("Warnung; Database: %s; sVarName==VT_NULL", mdb);
                    continue;
                }
                preset.sVarName = dcs::base::TrimCopy(AsText(v), dcs::base::kWhiteSpace);

                v = column("page_name");
                preset.sPageName = IsNull(v) ? std::string() : dcs::base::TrimCopy(AsText(v), dcs::base::kWhiteSpace);
                // The mark may stand anywhere in the page name.
                if (preset.sPageName.find("IGNORE_DCS") != std::string::npos) {
                    TraceOut("IGNORE_DCS; Database: %s; sVarName=%s", mdb, preset.sVarName);
                    continue;
                }

                v = column("text");
                preset.sText = IsNull(v) ? std::string() : dcs::base::TrimCopy(AsText(v), dcs::base::kWhiteSpace);

                v = column("category_id");
                if (IsNull(v)) {
                    TraceOut("Warnung; Database: %s; Category==VT_NULL; sVarname= %s", mdb, preset.sVarName);
                    continue;
                }
                preset.nCategory = AsShort(v);
                pList->push_back(std::move(preset));
            }
            // The table is closed before its database. After a failure the order is the same:
            // leaving the try block destroys the table before the handler closes the database.
            table.Close();
            pDb->Close();
        }
    } catch (...) {
        CBasicError error;
        try {
            // Rethrown to sort the exception by type in one place. CDaoException derives from
            // CException, so it has to be caught first to keep the DAO details.
            throw;
        } catch (const CBasicError& e) {
            // A library error keeps its own function and extended text; the error context goes
            // only to the other kinds.
            error = e;
        } catch (CDaoException* e) {
            error = CBasicError(DaoErrorInfoOf(*e), m_strErrorContext.c_str(), kFunction);
            e->Delete();
        } catch (CException* e) {
            error = CBasicError(LibExceptionInfoOf(*e), m_strErrorContext.c_str(), kFunction);
            e->Delete();
        } catch (...) {
            error = CBasicError::FromCurrentException(kFunction, m_strErrorContext.c_str());
        }
        error.AddToList();
        CloseAndDelete(pDb);
        throw CAppErr(error);
    }
    CloseAndDelete(pDb);
}

void CDefsMdb::_ResetCategories(std::vector<_CATEGORIES>& categories)
{
    for (_CATEGORIES& category : categories) {
        // -1 means that no place has been given yet and that no bit word is open. The empty name
        // differs from any real MDB, so the first preset takes the branch for a new MDB.
        category.nNextPos = -1;
        category.nBitBase = -1;
        category.sMdb.clear();
    }
}

// Gives the preset its place and moves its category on, so the result depends on the order of the
// calls. nNextPos is one more than the place last returned; with offset 100, the first two plain
// presets get 100 and 101. nBitBase is likewise one more than the place of bit 0 in the open bit
// word, or negative when none is open.
LONG CDefsMdb::_CalculatePosition(std::vector<_CATEGORIES>& categories, const _PRESET_VAR& preset)
{
    _CATEGORIES* pCategory = nullptr;
    for (_CATEGORIES& category : categories) {
        if (static_cast<LONG>(category.nCategory) == static_cast<LONG>(preset.nCategory)) {
            pCategory = &category;
            break;
        }
    }
    if (!pCategory) {
        const std::string ext = dcs::FormatText("Database: '%s', Category: %i, Variable: '%s'", preset.sMdb,
                                                static_cast<int>(preset.nCategory), preset.sVarName);
        throw CAppErr(ZPM_ERR_UNKNOWN_CATEGORY, ext.c_str(), "CDefsMdb::_CalculatePosition");
    }
    _CATEGORIES& c = *pCategory;

    if (c.sMdb != preset.sMdb) {
        // The presets of a further MDB start on a round place when enough room is left.
        if (c.nNextPos < 0) {
            c.nNextPos = c.nOffset;
        } else {
            const LONG room = c.nOffset + c.nLength - c.nNextPos;
            if (room >= 10) {
                // Less room gives a smaller step. With offset 100, length 50 and nNextPos 113, the
                // room is 37 and the step 8: 113 - 1 + 8 = 120. A value already on a multiple
                // still moves on by a whole step, and with less than 10 places left nothing is
                // rounded.
                const LONG step = room < 20 ? 3 : (room < 40 ? 8 : 10);
                c.nNextPos = c.nNextPos - (c.nNextPos % step) + step;
            }
        }
        TraceOut("category: %3i, start offset=%4i, Mdb: %s\r\n", static_cast<int>(preset.nCategory),
                 static_cast<int>(c.nNextPos), FileNameOf(preset.sMdb));
        // A bit word does not continue into another MDB.
        c.nBitBase = -1;
        c.sMdb = preset.sMdb;
    }

    if (preset.bIsBitArray) {
        if (preset.cOffset_or_bitno == 0) {
            // Bit 0 opens a bit word.
            if (c.nBitBase >= 0) {
                // The open word keeps all its 16 places, however few bits were used: base 121
                // gives 137, so the new bit 0 gets place 136.
                c.nNextPos = c.nBitBase + 16;
                c.nBitBase = c.nNextPos;
            } else {
                c.nNextPos = c.nNextPos + 1;
                c.nBitBase = c.nNextPos;
            }
        } else {
            // A word may begin with a later bit; the places of the lower bits stay reserved. With
            // nNextPos 120, bit 3 sets the base to 121 and gets place 123.
            if (c.nBitBase < 0) {
                c.nNextPos = c.nNextPos + 1;
                c.nBitBase = c.nNextPos;
            }
            c.nNextPos = c.nBitBase + preset.cOffset_or_bitno;
        }
    } else if (c.nBitBase >= 0) {
        // The first plain preset after bits ends the word. With base 121 and last bit 5, nNextPos
        // goes from 126 to 127, which gives place 126; after a bit number of 20 it falls back from
        // 141 to 137, which gives 136.
        c.nNextPos = c.nBitBase + 16 < c.nNextPos ? c.nBitBase + 16 : c.nNextPos + 1;
        c.nBitBase = -1;
    } else {
        c.nNextPos = c.nNextPos + 1;
    }
    return c.nNextPos - 1;
}

// Heap sort into ascending places, moving the presets rather than copying them. It is not stable:
// two presets with the same place come out in reverse order.
void CDefsMdb::_SortByPosition(CPresetList& list)
{
    const std::size_t n = list.size();
    if (n < 2) return;
    // Push every preset onto a max-heap keyed by its place.
    CPresetList heap;
    heap.reserve(n);
    for (_PRESET_VAR& preset : list) {
        std::size_t hole = heap.size();
        // The new empty element is the hole. Smaller parents move down into it until the preset
        // fits, so each preset is moved into the heap once.
        heap.emplace_back();
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(heap[parent].nPosition < preset.nPosition)) break;
            heap[hole] = std::move(heap[parent]);
            hole = parent;
        }
        heap[hole] = std::move(preset);
    }
    // Take the top n times, filling the list from its end.
    for (std::size_t k = n; k-- > 0;) {
        list[k] = std::move(heap[0]);
        // The last element is taken out before the heap shrinks and is put back below. When the
        // heap becomes empty it was the top itself, already stored in the list, so the loop ends.
        _PRESET_VAR last = std::move(heap.back());
        heap.pop_back();
        const std::size_t size = heap.size();
        if (size == 0) break;
        // Move the hole from the top down along the larger child (the right one unless it is
        // smaller than the left one) to the bottom ...
        std::size_t hole = 0;
        // child is the right child of the hole, and child - 1 the left one.
        std::size_t child = 2;
        while (child < size) {
            if (heap[child].nPosition < heap[child - 1].nPosition) --child;
            heap[hole] = std::move(heap[child]);
            hole = child;
            child = 2 * child + 2;
        }
        // The hole has only a left child. With two elements left, child is 2 and equals the size,
        // so element 1 moves to the top and leaves the hole at 1.
        if (child == size) {
            heap[hole] = std::move(heap[child - 1]);
            hole = child - 1;
        }
        // ... and move the last element up from there.
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(heap[parent].nPosition < last.nPosition)) break;
            heap[hole] = std::move(heap[parent]);
            hole = parent;
        }
        heap[hole] = std::move(last);
    }
}
