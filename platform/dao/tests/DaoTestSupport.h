// Helpers of the DAO tests: scratch directories, fixture databases, error codes.
#pragma once

#include "platform/dao/Dao.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/TestKit.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace daotest
{

// A fresh directory, removed again with the object.
class ScratchDir : public dcs::testkit::TempDir
{
  public:
    ScratchDir() : dcs::testkit::TempDir("dao_test") {}
};

inline std::string Fixture(const std::string& name)
{
    return std::string(DCS_TEST_DIR) + "/fixtures/" + name;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a database file from one of the committed SQL scripts.
inline void BuildFromScript(const std::string& script, const std::string& dbPath)
{
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    char* err = nullptr;
    const std::string sql = ReadFile(Fixture(script));
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(db);
        throw std::runtime_error("fixture " + script + ": " + msg);
    }
    sqlite3_close(db);
}

// The DAO error number a call throws (0 when it throws none).
inline long DaoError(const std::function<void()>& f)
{
    try {
        f();
    } catch (CDaoException* e) {
        const long code = e->m_pErrorInfo ? e->m_pErrorInfo->m_lErrorCode : -1;
        e->Delete();
        return code;
    }
    return 0;
}

inline std::string Text(const COleVariant& v)
{
    if (v.vt != VT_BSTR) return "<vt " + std::to_string(v.vt) + ">";
    return dcs::Utf16ToUtf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
}

inline long Long(const COleVariant& v)
{
    return v.vt == VT_I4 ? v.lVal : v.vt == VT_I2 ? v.iVal : v.vt == VT_UI1 ? v.bVal : -999999;
}

inline std::string Bytes(const VARIANT& v)
{
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    void* data = nullptr;
    std::string out;
    if (hi >= lo && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
        out.assign(static_cast<const char*>(data), static_cast<size_t>(hi - lo + 1));
        SafeArrayUnaccessData(v.parray);
    }
    return out;
}

// Equal type and value; byte arrays by their contents.
inline bool SameValue(const COleVariant& a, const COleVariant& b)
{
    if (a.vt == (VT_ARRAY | VT_UI1) && b.vt == a.vt) return Bytes(a) == Bytes(b);
    return a == b;
}

} // namespace daotest
