// Lookups through the DAO layer next to the same lookups with a raw SQLite prepared statement:
// Seek on the primary key of a 100,000-row table and FindFirst on an indexed equality. The
// figures and the ratio layer/raw are printed at the end.
#include "platform/dao/Dao.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

namespace
{

// This is both the number of rows and the modulus for the random keys, so each key drawn lies in 0
// to 99,999 and exists in the table; a lookup that finds nothing is an error.
constexpr int kRows = 100000;

std::string g_path;

// Has to run before the benchmarks, since each of them opens g_path for itself. Row 42, for
// example, holds ID 42, Code "C42" and Amount 21.0.
void Build()
{
    g_path = (std::filesystem::temp_directory_path() / ("bench_dao_" + std::to_string(getpid()) + ".mdb")).string();
    // Process ids come round again, so a leftover file of the same name is removed before the
    // database is created.
    std::filesystem::remove(g_path);
    CDaoDatabase db;
    db.Create(g_path.c_str());
    CDaoTableDef td(&db);
    td.Create("Items");
    td.CreateField("ID", dbLong, 4);
    td.CreateField("Code", dbText, 20);
    td.CreateField("Amount", dbDouble, 8);
    td.CreateField("Name", dbText, 50);
    // The index descriptions hold only pointers to these arrays, so the arrays must live until
    // both CreateIndex calls are done.
    CDaoIndexFieldInfo id[1], code[1];
    id[0].m_strName = "ID";
    code[0].m_strName = "Code";
    CDaoIndexInfo pk, byCode;
    pk.m_strName = "PrimaryKey";
    pk.m_pFieldInfos = id;
    pk.m_nFields = 1;
    pk.m_bPrimary = TRUE;
    byCode.m_strName = "Code";
    byCode.m_pFieldInfos = code;
    byCode.m_nFields = 1;
    td.CreateIndex(pk);
    td.CreateIndex(byCode);
    td.Append();
    CDaoRecordset rs(&db);
    rs.Open(&td);
    // One transaction spans all the inserts; outside one, SQLite commits every statement by
    // itself, which makes 100,000 rows very slow.
    db.BeginTrans();
    for (long i = 0; i < kRows; ++i) {
        rs.AddNew();
        rs.SetFieldValue("ID", COleVariant(i));
        rs.SetFieldValue("Code", COleVariant("C" + std::to_string(i)));
        rs.SetFieldValue("Amount", COleVariant(i * 0.5));
        rs.SetFieldValue("Name", COleVariant("Item number " + std::to_string(i)));
        rs.Update();
    }
    db.CommitTrans();
}

// Opening the table and choosing the index stay outside the loop, so the time covers the key, the
// Seek and the read of one field. Seek searches the current index, hence SetCurrentIndex comes
// first.
void DaoSeek(benchmark::State& state)
{
    CDaoDatabase db;
    db.Open(g_path.c_str());
    CDaoRecordset rs(&db);
    rs.Open(dbOpenTable, "Items");
    rs.SetCurrentIndex("PrimaryKey");
    // The same seed as in RawSeek, so both draw their IDs from the same sequence.
    std::mt19937 rng(1);
    double sum = 0;
    for (auto _ : state) {
        COleVariant key(static_cast<long>(rng() % kRows));
        if (!rs.Seek("=", &key)) state.SkipWithError("not found");
        sum += rs.GetFieldValue("Amount").dblVal;
    }
    benchmark::DoNotOptimize(sum);
}

// The statement is prepared once and then only bound, stepped and reset. All four columns are
// read, although only Amount is summed, so the cost of fetching the whole row is included.
void RawSeek(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(g_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT \"ID\", \"Code\", \"Amount\", \"Name\" FROM \"Items\" WHERE \"ID\" = ?1", -1, &s,
                       nullptr);
    std::mt19937 rng(1);
    double sum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(rng() % kRows));
        if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("not found");
        benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
        sum += sqlite3_column_double(s, 2);
        benchmark::DoNotOptimize(sqlite3_column_text(s, 3));
        // Without the reset the next bind would be refused with SQLITE_MISUSE and the statement
        // would keep its old key.
        sqlite3_reset(s);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// The criteria text, such as Code='C42', is built anew for each lookup, so whatever the layer does
// with that text counts towards the time.
void DaoFindFirst(benchmark::State& state)
{
    CDaoDatabase db;
    db.Open(g_path.c_str());
    CDaoRecordset rs(&db);
    rs.Open(dbOpenDynaset, "select * from Items");
    std::mt19937 rng(2);
    double sum = 0;
    for (auto _ : state) {
        const std::string criteria = "Code='C" + std::to_string(rng() % kRows) + "'";
        if (!rs.FindFirst(criteria.c_str())) state.SkipWithError("not found");
        sum += rs.GetFieldValue("Amount").dblVal;
    }
    benchmark::DoNotOptimize(sum);
}

void RawFind(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(g_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT \"ID\", \"Code\", \"Amount\", \"Name\" FROM \"Items\" WHERE \"Code\" = ?1", -1, &s,
                       nullptr);
    std::mt19937 rng(2);
    double sum = 0;
    for (auto _ : state) {
        const std::string code = "C" + std::to_string(rng() % kRows);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on the
        // local string, which dies with the iteration.
        sqlite3_bind_text(s, 1, code.c_str(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("not found");
        benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
        sum += sqlite3_column_double(s, 2);
        benchmark::DoNotOptimize(sqlite3_column_text(s, 3));
        sqlite3_reset(s);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Keeps the time per lookup of every run for the comparison at the end.
class Collect : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Aggregates and failed runs are left out, and a repeated benchmark keeps its last run.
        // The adjusted time is in the run's own unit: 2.5 microseconds become 2500, and any other
        // unit is taken to be nanoseconds already.
        for (auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond ? 1000 : 1);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

} // namespace

BENCHMARK(DaoSeek);
BENCHMARK(RawSeek);
BENCHMARK(DaoFindFirst);
BENCHMARK(RawFind);

int main(int argc, char** argv)
{
    // The benchmark options first: --help ends the program before anything is set up.
    benchmark::Initialize(&argc, argv);
    Build();
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (auto [layer, raw, what] : {std::tuple{"DaoSeek", "RawSeek", "Seek on the primary key"},
                                    std::tuple{"DaoFindFirst", "RawFind", "FindFirst on an indexed equality"}}) {
        // A benchmark filter or a failed run can leave one half of a pair without a figure;
        // operator[] would then insert a 0 and the ratio would mean nothing.
        if (!reporter.ns.count(layer) || !reporter.ns.count(raw)) continue;
        const double a = reporter.ns[layer], b = reporter.ns[raw];
        std::printf("%s: DAO layer %.0f ns, raw SQLite %.0f ns, ratio %.2f (target <= 2)\n", what, a, b, a / b);
    }
    benchmark::Shutdown();
    std::filesystem::remove(g_path);
    // SQLite keeps these two side files next to a database in WAL mode; removing a file that does
    // not exist is no error.
    std::filesystem::remove(g_path + "-wal");
    std::filesystem::remove(g_path + "-shm");
    return 0;
}
