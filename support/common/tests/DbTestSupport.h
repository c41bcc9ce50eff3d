// Test databases of the support libraries: SQLite files built from the SQL scripts in
// examples/databases (or from SQL text) with the sqlite3 library, in a temporary directory.
#pragma once

#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace dcs_test
{

inline std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The script examples/databases/<name>.
inline std::string ExampleScript(const std::string& name)
{
    return ReadTextFile(std::string(DCS_SOURCE_DIR) + "/examples/databases/" + name);
}

// Runs SQL text on a database file (created when missing); fails the test on an error.
inline void RunSql(const std::string& dbPath, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK) << dbPath;
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A fresh temporary directory, removed with the object.
class TempDir : public dcs::testkit::TempDir
{
  public:
    TempDir() : dcs::testkit::TempDir("dcs_db") {}
};

// Another process that has a database open: it holds an open write transaction on it (a
// changed row not yet committed) until the object ends.
class OtherProcessWithDatabase
{
  public:
    OtherProcessWithDatabase(const std::string& dbPath, const std::string& updateSql)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        const std::string script = "import sqlite3, sys\n"
                                   "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                   "c.execute('BEGIN IMMEDIATE')\n"
                                   "c.execute(sys.argv[2])\n"
                                   "print('ready', flush=True)\n"
                                   "sys.stdin.read()\n"
                                   "c.execute('ROLLBACK')\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), dbPath.c_str(), updateSql.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_ = toChild[1];
        char buf[16] = {};
        const ssize_t n = ::read(fromChild[0], buf, 5);
        ::close(fromChild[0]);
        ready_ = n == 5 && std::string(buf, 5) == "ready";
    }
    ~OtherProcessWithDatabase()
    {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    OtherProcessWithDatabase(const OtherProcessWithDatabase&) = delete;
    OtherProcessWithDatabase& operator=(const OtherProcessWithDatabase&) = delete;
    // The other process has the database open and its transaction begun.
    bool Ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool ready_ = false;
};

} // namespace dcs_test
