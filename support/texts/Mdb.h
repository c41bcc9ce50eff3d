// The reader of the HMI text database: tables TidxGroups (index "PIDNameType": parent group,
// name, type) and TidxTexts (index "PIDName": parent group, name; one text column "L<LCID>"
// per language). A key "@Group.Subgroup.Text" is found by one index seek per part. All DAO
// work runs on the object's worker thread. Lookups that follow one another read in one read
// snapshot of the database, which ends once no lookup has come for a short while (and when the
// database is closed), and no snapshot is older than 50 ms.
//
// A run of lookups in one group (a program filling a template goes through the texts of a
// group one after the other) is served without a trip to the worker thread: once three lookups
// in a row land in the same group, the worker reads all texts of that group in that language
// from the same snapshot, and the following lookups of that group take their texts from there
// on the caller's thread. Those texts obey the snapshot's rules: they are used only while the
// lookups keep coming (no pause of 20 ms or more) and the snapshot they were read in is not
// older than 50 ms, so a lookup never sees an older state of the database than it would from
// the worker. A key that is not among them (spelled differently, unknown, malformed) goes to
// the worker thread as always.
#pragma once

#include "platform/dao/Dao.h"
#include "platform/oleaut/ComUtil.h"
#include "support/common/DaoThread.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Longest part of a key after its "@" (bytes).
constexpr std::size_t MDB_MAX_KEY_LEN = 255;

class CMdb
{
  public:
    // One lookup: filled by the caller, read back after it.
    struct tagTextRequest {
        bool bAsUnicode = false;
        std::string strKey;
        _bstr_t bsText; // null until a lookup gave a text
    };

    CMdb();
    // Closes the database (errors ignored) and ends the worker thread.
    virtual ~CMdb();
    CMdb(const CMdb&) = delete;
    CMdb& operator=(const CMdb&) = delete;

    // True when the worker thread exists; otherwise, with a function name, error 8
    // ("CMdb", that function), without one false.
    bool IsInitialized(const char* pszFunction = nullptr) const;
    // Stores the name, closes an open database, ends an old worker thread and, for a name
    // that is not empty, starts a new one (error 10 when it does not start).
    void SetDatabase(const std::string& strName);
    void Open();
    void Close();
    // The text of a key in the language lcid, into result.
    void GetText(LONG lcid, const std::string& strKey, bool bAsUnicode, tagTextRequest& result);

    const std::string& GetDatabaseName() const { return m_strDBName; }
    // Index seeks of the last lookup: on TidxGroups and on TidxTexts.
    int GetLastGroupSeeks() const { return m_nGroupSeeks; }
    int GetLastTextSeeks() const { return m_nTextSeeks; }
    // Lookups that went to the worker thread (taken from a group's texts read at once: not).
    long GetWorkerLookups() const { return m_nWorkerLookups; }

    // For the call objects.
    CDaoThread* GetDaoThread() const { return m_pThread.get(); }
    static const tagDaoThreadForm& DaoThreadForm();

    // Worker thread operations.
    void _OpenDatabase();
    void _CloseDatabase();
    void _OpenTables();
    void _ReadText();
    void _Key2ID();
    // Ends the read snapshot that lookups keep while they follow one another (the worker
    // thread's idle action).
    void _EndRead();
    // Reads all texts of the group of the last lookup (parent lParent) in the current
    // language into the group texts; a failure leaves them empty.
    void _ReadGroup(LONG lParent);

  private:
    // The texts of one group in one language, as read in one snapshot.
    struct tagGroupTexts {
        bool bValid = false;
        std::string strPrefix;                       // the keys' text before the name: "@Group.Subgroup." as spelled
        std::string strColumn;                       // language column
        std::chrono::steady_clock::time_point since; // begin of the snapshot they were read in
        LONG lParent = -1;
        std::unordered_map<std::u16string, std::u16string> texts; // name (as stored) -> text
    };

    void CloseIgnoringErrors();
    // Serves the request from the group texts when they hold its key and are still current.
    bool FromGroupTexts(std::chrono::steady_clock::time_point now);

    std::unique_ptr<CDaoThread> m_pThread;
    tagTextRequest m_Request;
    std::string m_strDBName;
    bool m_bDbOpen = false;
    bool m_bTablesOpen = false;
    LONG m_lcid = 0;
    std::string m_strLanguageColumn;
    UINT m_nCodePage = 1252;
    int m_nGroupSeeks = 0;
    int m_nTextSeeks = 0;
    // The request record is filled, used and read back under this lock.
    std::mutex m_requestLock;
    // Guarded by the request lock (filled by the worker thread while a caller waits under it).
    tagGroupTexts m_Group;
    std::chrono::steady_clock::time_point m_lastLookup; // of the last GetText
    long m_nWorkerLookups = 0;
    // Parent group and column of the last lookup in the current snapshot.
    LONG m_lLastParent = -1;
    int m_nRunInGroup = 0;  // lookups in a row in that group
    LONG m_lKeyParent = -1; // parent group of the last text found
    std::string m_strLastColumn;
    std::chrono::steady_clock::time_point m_lastSnapshot;
    // Fields of the index "PIDName" (parent, name), read from the table definition once.
    std::string m_strParentField;
    std::string m_strNameField;

    std::unique_ptr<CDaoDatabase> m_pDB;
    std::chrono::steady_clock::time_point m_readSince; // begin of the database's read snapshot
    std::unique_ptr<CDaoTableDef> m_pTdTexts;
    std::unique_ptr<CDaoTableDef> m_pTdGroups;
    std::unique_ptr<CDaoRecordset> m_pRsTexts;
    std::unique_ptr<CDaoRecordset> m_pRsGroups;
};
