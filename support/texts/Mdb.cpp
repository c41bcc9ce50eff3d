#include "support/texts/Mdb.h"

#include "platform/oleaut/CodePage.h"
#include "support/common/CodePageTable.h"
#include "support/texts/AppErr.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

std::atomic<int> g_nWorkerThreads{0};

// Longest time that lookups share one read snapshot of the database.
constexpr auto kSnapshotMaxAge = std::chrono::milliseconds(50);
// A pause this long between lookups ends their run: the next one reads the database afresh.
constexpr auto kRunGap = std::chrono::milliseconds(20);
// Lookups in a row in one group after which the group's texts are read at once.
constexpr int kRunBeforeGroupRead = 3;
// Most texts of one group kept for a run of lookups (more are looked up one by one).
constexpr std::size_t kGroupMaxTexts = 50000;

const tagDaoThreadForm kDaoThreadForm = {
    "ZVisuMdb DAO",
    true,     // Init starts the thread
    true,     // ready signal at the start
    false,    // a failure no call catches ends the thread
    1000,     // ready signal wait
    500,      // handshake wait per post
    7,        // handshake posts
    INFINITE, // the destructor waits for the thread's end
    ZVM_ERR_NOT_INITIALIZED,
    ZVM_ERR_START_THREAD,
    &CAppErr::Throw,
    nullptr,
    &g_nWorkerThreads,
};

std::string LanguageColumn(LONG lcid)
{
    char name[32];
    std::snprintf(name, sizeof name, "L%d", static_cast<int>(lcid));
    return name;
}

[[noreturn]] void ThrowAddressUnknown(const std::string& strExt)
{
    throw CAppErr(ZVM_ERR_ADDRESS_UNKNOWN, strExt.c_str(), "CMdb::_Key2ID");
}

// Seek "=" on the current index; a name longer than its field cannot be in the table.
bool SeekEqual(CDaoRecordset& rs, COleVariant* pKey1, COleVariant* pKey2, COleVariant* pKey3 = nullptr)
{
    try {
        return rs.Seek("=", pKey1, pKey2, pKey3) != FALSE;
    } catch (CDaoException* e) {
        if (!e->m_pErrorInfo || e->m_pErrorInfo->m_lErrorCode != dcs::dao::kErrFieldTooSmall) throw;
        e->Delete();
        return false;
    }
}

// Where the name begins in a key: after its last "."; npos when the key ends in "." (its last
// part then comes before that dot).
std::size_t NameStart(const std::string& strKey)
{
    const std::size_t dot = strKey.rfind('.');
    const std::size_t at = dot == std::string::npos ? 1 : dot + 1;
    return at < strKey.size() ? at : std::string::npos;
}

bool NameFitsInBrackets(const std::string& strName)
{
    return !strName.empty() && strName.find_first_of("[]") == std::string::npos;
}

LONG LongOf(const COleVariant& v)
{
    _variant_t converted;
    if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) return 0;
    return converted.lVal;
}

} // namespace

const tagDaoThreadForm& CMdb::DaoThreadForm()
{
    return kDaoThreadForm;
}

CMdb::CMdb() : m_strLanguageColumn(LanguageColumn(0)), m_nCodePage(dcs::support::LcidToCodePage(0)) {}

CMdb::~CMdb()
{
    CloseIgnoringErrors();
    m_pThread.reset();
}

void CMdb::CloseIgnoringErrors()
{
    if (!m_pThread || !m_pThread->IsRunning()) return;
    try {
        Close();
    } catch (...) {
    }
}

bool CMdb::IsInitialized(const char* pszFunction) const
{
    if (m_pThread) return true;
    if (pszFunction) throw CAppErr(ZVM_ERR_NOT_INITIALIZED, "CMdb", pszFunction);
    return false;
}

void CMdb::SetDatabase(const std::string& strName)
{
    m_strDBName = strName;
    if (m_pThread && m_bDbOpen) CloseIgnoringErrors();
    m_pThread.reset();
    {
        std::lock_guard<std::mutex> guard(m_requestLock);
        m_Group = tagGroupTexts();
    }
    m_bDbOpen = false;
    m_bTablesOpen = false;
    if (strName.empty()) return;
    // Lookups that follow one another read in one snapshot of the database; it ends when they stop.
    m_pThread = std::make_unique<CDaoThread>(kDaoThreadForm, [this] { _EndRead(); });
    m_pThread->Init();
}

void CMdb::Open()
{
    IsInitialized("CMdb::Open");
    CUseDao<CMdb> call(this, &CMdb::_OpenDatabase, "CMdb::Open");
}

void CMdb::Close()
{
    IsInitialized("CMdb::Close");
    // The group texts go with the database: no lookup reads them meanwhile.
    std::lock_guard<std::mutex> guard(m_requestLock);
    CUseDao<CMdb> call(this, &CMdb::_CloseDatabase, "CMdb::Close");
}

void CMdb::GetText(LONG lcid, const std::string& strKey, bool bAsUnicode, tagTextRequest& result)
{
    IsInitialized("CMdb::GetText");
    std::lock_guard<std::mutex> guard(m_requestLock);
    if (lcid != m_lcid) {
        m_lcid = lcid;
        m_strLanguageColumn = LanguageColumn(lcid);
        m_nCodePage = dcs::support::LcidToCodePage(static_cast<LCID>(lcid));
    }
    m_Request.strKey = strKey;
    m_Request.bAsUnicode = bAsUnicode;
    // Every lookup starts without a text: a failed one never hands out an earlier text.
    m_Request.bsText = _bstr_t();
    const auto now = std::chrono::steady_clock::now();
    const bool bRun = now - m_lastLookup < kRunGap;
    m_lastLookup = now;
    if (!bRun || !FromGroupTexts(now)) {
        ++m_nWorkerLookups;
        CUseDao<CMdb> call(this, &CMdb::_ReadText, "CMdb::GetText");
    }
    result.bAsUnicode = m_Request.bAsUnicode;
    result.strKey = m_Request.strKey;
    result.bsText = m_Request.bsText;
}

bool CMdb::FromGroupTexts(std::chrono::steady_clock::time_point now)
{
    const tagGroupTexts& group = m_Group;
    if (!group.bValid || group.strColumn != m_strLanguageColumn || now - group.since > kSnapshotMaxAge) return false;
    const std::string& strKey = m_Request.strKey;
    if (strKey.size() < 2 || strKey[0] != '@' || strKey.size() - 1 > MDB_MAX_KEY_LEN) return false;
    const std::size_t nameAt = NameStart(strKey);
    if (nameAt == std::string::npos || strKey.compare(0, nameAt, group.strPrefix) != 0) return false;
    // Names and texts take the same conversions as a lookup on the worker thread.
    const auto it = group.texts.find(dcs::AnsiToWide(std::string_view(strKey).substr(nameAt), CP_ACP));
    if (it == group.texts.end()) return false;
    m_nGroupSeeks = 0;
    m_nTextSeeks = 0;
    // This lookup, too, is the last one in this group (the worker reads that only in a call,
    // which a caller makes under the request lock).
    m_lLastParent = group.lParent;
    m_strLastColumn = group.strColumn;
    const std::string bytes = dcs::WideToAnsi(it->second, CP_ACP);
    const std::u16string wide = dcs::AnsiToWide(bytes, m_Request.bAsUnicode ? m_nCodePage : CP_ACP);
    m_Request.bsText = _bstr_t(wide.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Worker thread
// ---------------------------------------------------------------------------------------------

void CMdb::_OpenDatabase()
{
    if (m_bDbOpen) return;
    m_pDB.reset();
    auto pDB = std::make_unique<CDaoDatabase>();
    OpenDatabaseShared(*pDB, m_strDBName);
    m_pDB = std::move(pDB);
    m_bDbOpen = true;
}

void CMdb::_CloseDatabase()
{
    if (m_bDbOpen && m_pDB) {
        if (m_pRsTexts) {
            if (m_pRsTexts->IsOpen()) m_pRsTexts->Close();
            m_pRsTexts.reset();
        }
        if (m_pTdTexts) {
            if (m_pTdTexts->IsOpen()) m_pTdTexts->Close();
            m_pTdTexts.reset();
        }
        if (m_pRsGroups) {
            if (m_pRsGroups->IsOpen()) m_pRsGroups->Close();
            m_pRsGroups.reset();
        }
        if (m_pTdGroups) {
            if (m_pTdGroups->IsOpen()) m_pTdGroups->Close();
            m_pTdGroups.reset();
        }
        m_pDB->Close();
        m_Group = tagGroupTexts();
        m_lLastParent = -1;
        m_strParentField.clear();
        m_strNameField.clear();
        m_bDbOpen = false;
        m_bTablesOpen = false;
    }
    m_pDB.reset();
}

void CMdb::_OpenTables()
{
    if (!m_bDbOpen) _OpenDatabase();
    if (m_bTablesOpen) return;
    struct Table {
        const char* pszName;
        std::unique_ptr<CDaoTableDef>& pDef;
        std::unique_ptr<CDaoRecordset>& pSet;
    };
    Table tables[] = {{"TidxTexts", m_pTdTexts, m_pRsTexts}, {"TidxGroups", m_pTdGroups, m_pRsGroups}};
    for (Table& t : tables) {
        SetDaoStepText(std::string("Open table: ") + t.pszName);
        if (t.pDef) {
            if (t.pDef->IsOpen()) t.pDef->Close();
            t.pDef.reset();
        }
        t.pDef = std::make_unique<CDaoTableDef>(m_pDB.get());
        t.pDef->Open(t.pszName);
        SetDaoStepText(std::string("Open record: ") + t.pszName);
        if (t.pSet) {
            if (t.pSet->IsOpen()) t.pSet->Close();
            t.pSet.reset();
        }
        t.pSet = std::make_unique<CDaoRecordset>(m_pDB.get());
        t.pSet->Open(t.pDef.get(), dbOpenTable, 0);
        if (t.pSet->IsBOF() || t.pSet->IsEOF()) {
            // An empty table: nothing can be found in it.
            t.pSet->Close();
            t.pSet.reset();
            t.pDef->Close();
            t.pDef.reset();
        }
    }
    SetDaoStepText("");
    m_bTablesOpen = true;
}

void CMdb::_ReadText()
{
    _OpenTables();
    // Lookups that keep coming still see changes of the database: a snapshot is renewed when
    // it has grown old.
    const auto now = std::chrono::steady_clock::now();
    if (m_pDB->IsReading() && now - m_readSince > kSnapshotMaxAge) m_pDB->EndRead();
    if (!m_pDB->IsReading()) {
        m_pDB->BeginRead();
        m_readSince = now;
    }
    if (m_lastSnapshot != m_readSince) {
        m_lastSnapshot = m_readSince; // a new snapshot: no run of lookups in it yet
        m_lLastParent = -1;
    }
    _Key2ID();

    // Three lookups in a row in one group of one language: the group's texts are read at once
    // (lookups that switch between groups after one or two keys are looked up one by one).
    const bool bSameGroup = m_lKeyParent == m_lLastParent && m_strLastColumn == m_strLanguageColumn;
    m_nRunInGroup = bSameGroup ? m_nRunInGroup + 1 : 1;
    m_lLastParent = m_lKeyParent;
    m_strLastColumn = m_strLanguageColumn;
    if (m_nRunInGroup < kRunBeforeGroupRead) return;
    const std::size_t nameAt = NameStart(m_Request.strKey);
    if (nameAt == std::string::npos) return;
    // Read once per group, language and snapshot (keys of the group spelled otherwise keep
    // going to the database).
    const bool bHave = m_Group.bValid && m_Group.since == m_readSince && m_Group.strColumn == m_strLanguageColumn &&
                       m_Group.lParent == m_lKeyParent;
    if (!bHave) _ReadGroup(m_lKeyParent);
}

void CMdb::_ReadGroup(LONG lParent)
{
    m_Group = tagGroupTexts();
    const std::size_t nameAt = NameStart(m_Request.strKey);
    if (nameAt == std::string::npos) return;
    try {
        if (m_strParentField.empty()) {
            CDaoIndexInfo info;
            m_pTdTexts->GetIndexInfo("PIDName", info);
            if (info.m_nFields != 2 || !info.m_pFieldInfos) return;
            m_strParentField = info.m_pFieldInfos[0].m_strName;
            m_strNameField = info.m_pFieldInfos[1].m_strName;
        }
        if (!NameFitsInBrackets(m_strParentField) || !NameFitsInBrackets(m_strNameField) ||
            !NameFitsInBrackets(m_strLanguageColumn))
            return;
        CDaoQueryDef query(m_pDB.get());
        const std::string sql = "PARAMETERS pParent Long; SELECT [" + m_strNameField + "], [" + m_strLanguageColumn +
                                "] FROM [TidxTexts] WHERE [" + m_strParentField + "] = pParent";
        query.Create(nullptr, sql.c_str());
        query.SetParamValue("pParent", COleVariant(static_cast<long>(lParent), VT_I4));
        CDaoRecordset rs(m_pDB.get());
        rs.Open(&query, dbOpenSnapshot, dbForwardOnly);
        tagGroupTexts group;
        for (; !rs.IsEOF() && group.texts.size() < kGroupMaxTexts; rs.MoveNext()) {
            const COleVariant vName = rs.GetFieldValue(0);
            if (vName.vt != VT_BSTR || !vName.bstrVal) continue;
            const COleVariant vText = rs.GetFieldValue(1);
            std::u16string value;
            if (vText.vt == VT_BSTR && vText.bstrVal) value = vText.bstrVal;
            group.texts.emplace(vName.bstrVal, std::move(value));
        }
        rs.Close();
        group.strPrefix = m_Request.strKey.substr(0, nameAt);
        group.strColumn = m_strLanguageColumn;
        group.lParent = lParent;
        group.since = m_readSince;
        group.bValid = true;
        m_Group = std::move(group);
    } catch (CDaoException* e) {
        // The lookups of the group then go to the database one by one.
        e->Delete();
    } catch (CException* e) {
        e->Delete();
    } catch (const CBasicError&) {
    }
}

void CMdb::_EndRead()
{
    if (!m_pDB) return;
    try {
        m_pDB->EndRead();
    } catch (CDaoException* e) {
        e->Delete();
    } catch (...) {
    }
}

void CMdb::_Key2ID()
{
    const std::string& strKey = m_Request.strKey;
    m_nGroupSeeks = 0;
    m_nTextSeeks = 0;
    if (strKey.empty() || strKey[0] != '@') ThrowAddressUnknown(strKey);
    if (strKey.size() - 1 > MDB_MAX_KEY_LEN) ThrowAddressUnknown(strKey + " (longer than 255 bytes)");

    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= strKey.size()) {
        std::size_t dot = strKey.find('.', start);
        if (dot == std::string::npos) dot = strKey.size();
        if (dot > start) parts.push_back(strKey.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.empty()) ThrowAddressUnknown(strKey);

    if (!m_pRsTexts || (parts.size() > 1 && !m_pRsGroups)) ThrowAddressUnknown(strKey);
    if (m_pRsGroups && m_pRsGroups->GetCurrentIndex() != "PIDNameType") m_pRsGroups->SetCurrentIndex("PIDNameType");
    if (m_pRsTexts->GetCurrentIndex() != "PIDName") m_pRsTexts->SetCurrentIndex("PIDName");

    LONG lParent = 0;
    COleVariant vType(0L, VT_I4);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        COleVariant vParent(static_cast<long>(lParent), VT_I4);
        COleVariant vName(parts[i]);
        ++m_nGroupSeeks;
        if (!SeekEqual(*m_pRsGroups, &vParent, &vName, &vType)) ThrowAddressUnknown(strKey);
        lParent = LongOf(m_pRsGroups->GetFieldValue("ID"));
    }
    COleVariant vParent(static_cast<long>(lParent), VT_I4);
    COleVariant vName(parts.back());
    ++m_nTextSeeks;
    if (!SeekEqual(*m_pRsTexts, &vParent, &vName)) ThrowAddressUnknown(strKey);
    m_lKeyParent = lParent;

    SetDaoStepText("Language unknown: " + m_strLanguageColumn);
    const COleVariant vText = m_pRsTexts->GetFieldValue(m_strLanguageColumn.c_str());
    SetDaoStepText("");

    // The ANSI DAO hands the text over as bytes in the system's ANSI code page; the flag
    // chooses the code page that turns those bytes into the wide text.
    std::string bytes;
    if (vText.vt == VT_BSTR && vText.bstrVal) bytes = dcs::WideToAnsi(vText.bstrVal, CP_ACP);
    const std::u16string wide = dcs::AnsiToWide(bytes, m_Request.bAsUnicode ? m_nCodePage : CP_ACP);
    m_Request.bsText = _bstr_t(wide.c_str());
}
