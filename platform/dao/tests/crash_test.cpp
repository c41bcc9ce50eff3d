// Committed work survives a process that is killed in the middle of its updates.
#include "platform/dao/Dao.h"
#include "platform/dao/tests/DaoTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

using namespace daotest;

namespace
{

constexpr int kRows = 50;
constexpr int kUpdates = 10000;

// The child: 10,000 Edit/Update calls, each its own transaction, each reported through the
// pipe after Update returned. The parent hands out turns ahead of time (so the child keeps
// running) and kills it when it is well into its work.
[[noreturn]] void UpdateUntilKilled(const std::string& path, int out, int turns)
{
    try {
        CDaoDatabase db;
        db.Open(path.c_str());
        CDaoRecordset rs(&db);
        rs.Open(dbOpenTable, "Counters");
        rs.SetCurrentIndex("PrimaryKey");
        for (int i = 1; i <= kUpdates; ++i) {
            char turn;
            if (read(turns, &turn, 1) != 1) _exit(5);
            COleVariant key(static_cast<long>(i % kRows));
            if (!rs.Seek("=", &key)) _exit(3);
            rs.Edit();
            rs.SetFieldValue("Value", COleVariant(static_cast<long>(i)));
            rs.Update();
            if (write(out, &i, sizeof i) != sizeof i) _exit(4);
        }
    } catch (CDaoException* e) {
        e->Delete();
        _exit(2);
    }
    _exit(0);
}

} // namespace

TEST(DaoCrash, KilledWriterLosesNoCommittedUpdate)
{
    ScratchDir dir;
    const std::string path = dir.File("Counters.mdb");
    {
        CDaoDatabase db;
        db.Create(path.c_str());
        CDaoTableDef td(&db);
        td.Create("Counters");
        td.CreateField("Row", dbLong, 4);
        td.CreateField("Value", dbLong, 4);
        CDaoIndexFieldInfo key[1];
        key[0].m_strName = "Row";
        CDaoIndexInfo pk;
        pk.m_strName = "PrimaryKey";
        pk.m_pFieldInfos = key;
        pk.m_nFields = 1;
        pk.m_bPrimary = TRUE;
        td.CreateIndex(pk);
        td.Append();
        CDaoRecordset rs(&db);
        rs.Open(&td);
        for (long r = 0; r < kRows; ++r) {
            rs.AddNew();
            rs.SetFieldValue("Row", COleVariant(r));
            rs.SetFieldValue("Value", COleVariant(0L));
            rs.Update();
        }
    }
    int fds[2], go[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        close(go[1]);
        UpdateUntilKilled(path, fds[1], go[0]);
    }
    close(fds[1]);
    close(go[0]);
    const std::string batch(64, 't');
    ASSERT_EQ(write(go[1], batch.data(), batch.size()), 64);
    std::vector<int> reported;
    int i = 0;
    bool killed = false;
    while (read(fds[0], &i, sizeof i) == sizeof i) {
        reported.push_back(i);
        if (!killed && i >= 2500) {
            kill(child, SIGKILL); // the child still holds turns: it is in the middle of its work
            killed = true;
        }
        if (!killed && i % 32 == 0) {
            ASSERT_EQ(write(go[1], batch.data(), 32), 32);
        }
    }
    close(fds[0]);
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(killed) << "the writer ended before it was killed";
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(reported.empty());
    const int last = reported.back();
    ASSERT_LT(last, kUpdates);

    CDaoWorkspace::RepairDatabase(path.c_str()); // SQLite's integrity check
    CDaoDatabase db;
    db.Open(path.c_str());
    CDaoRecordset rs(&db);
    rs.Open(dbOpenTable, "Counters");
    std::vector<long> expected(kRows, 0);
    for (int u : reported)
        expected[static_cast<size_t>(u % kRows)] = u;
    int rows = 0;
    for (; !rs.IsEOF(); rs.MoveNext(), ++rows) {
        const long row = Long(rs.GetFieldValue("Row"));
        const long value = Long(rs.GetFieldValue("Value"));
        // Every reported update is there; at most the one in flight when the kill came is
        // there as well.
        if (value != expected[static_cast<size_t>(row)]) {
            EXPECT_EQ(value, last + 1) << "row " << row;
        }
    }
    EXPECT_EQ(rows, kRows);
}
