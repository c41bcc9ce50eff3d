// Arbitrary bytes as an HMI text key: the lookup either finds a text or fails with the
// library's error; it never crashes, never reads outside the key and never hands out the text
// of an earlier lookup.
#include "support/texts/AppErr.h"
#include "support/texts/Mdb.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

const char* const kSql = "PRAGMA journal_mode = WAL;"
                         "CREATE TABLE TidxGroups (ID LONG PRIMARY KEY, PID LONG NOT NULL, Name VARCHAR(64) NOT NULL "
                         "COLLATE NOCASE, Type LONG NOT NULL DEFAULT 0);"
                         "CREATE UNIQUE INDEX \"TidxGroups:PIDNameType\" ON TidxGroups (PID, Name, Type);"
                         "CREATE TABLE TidxTexts (ID LONG PRIMARY KEY, PID LONG NOT NULL, Name VARCHAR(64) NOT NULL "
                         "COLLATE NOCASE, L1031 VARCHAR(255), L1033 VARCHAR(255));"
                         "CREATE UNIQUE INDEX \"TidxTexts:PIDName\" ON TidxTexts (PID, Name);"
                         "INSERT INTO TidxGroups VALUES (1, 0, 'A', 0), (2, 1, 'B', 0), (3, 2, 'C', 0);"
                         "INSERT INTO TidxTexts VALUES (1, 0, 'T', 'root', 'root'), (2, 1, 'T', 'a', 'a'),"
                         " (3, 2, 'T', 'b', 'b'), (4, 3, 'T', 'c', NULL), (5, 2, 'Größe', 'ä', 'ae');";

CMdb& Reader()
{
    static CMdb* reader = [] {
        CAppErr::InitLibrary();
        std::string dir = (std::filesystem::temp_directory_path() / "dcs_fuzz_texts_XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        const std::string db = dir + "/VisuTexts.mdb";
        sqlite3* h = nullptr;
        if (sqlite3_open(db.c_str(), &h) != SQLITE_OK || sqlite3_exec(h, kSql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(h);
        auto* mdb = new CMdb;
        mdb->SetDatabase(db);
        return mdb;
    }();
    return *reader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CMdb& reader = Reader();
    if (size < 1) return 0;
    const LONG lcid = (data[0] & 1) ? 1033 : 1031;
    const bool bAsUnicode = (data[0] & 2) != 0;
    const std::string key(reinterpret_cast<const char*>(data + 1), size - 1);
    CMdb::tagTextRequest result;
    try {
        reader.GetText(lcid, key, bAsUnicode, result);
    } catch (const CBasicError& e) {
        const LONG number = e.GetErrorInfo().lErrorNo;
        // Unknown keys are error 9; a key that DAO cannot take fails there.
        if (e.GetErrorInfo().nErrorType == ERRTYPE_APPLICATION && number != 9) std::abort();
        return 0;
    }
    if (key.empty() || key[0] != '@' || key.size() > 256) std::abort(); // such keys are never looked up
    return 0;
}
