// The parameter module's command handshake in-process: from the PLC's command in R_CMD (the
// kernel's report of it) to the module's acknowledgement in W_CMD, with a database object that
// does nothing (p50 and p99 in ms; the fixed delays of the link and the answer included), and the
// handling of one kernel report of 1,000 records on the worker's thread; the same handshake under
// the HMI runtime; the recipe database's start-up checks on a large database and a device group
// of 200 dependences.
#include "parameter/module/VWServiceObj.h"
#include "parameter/module/Mdb.h"
#include "parameter/module/Work.h"
#include "parameter/module/WorkCfg.h"
#include "parameter/module/ZphApp.h"
#include "parameter/module/tests/ZphRecipeMdbSql.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/win/Messages.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The module's English texts and its ZPH.ini beside it in dir, the ini naming dir's ZDcs.ini.
void LayOutZphFiles(const fs::path& dir)
{
    // The files are copied rather than used in place because the ini is rewritten for dir.
    // DCS_SOURCE_DIR is fixed at build time, so the source tree has to be there when the benchmark
    // runs.
    const fs::path brandchange = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/Brandchange";
    fs::copy_file(brandchange / "ZPH_1033.txt", dir / "ZPH_1033.txt");
    std::ifstream in(brandchange / "ZPH.ini");
    std::stringstream text;
    text << in.rdbuf();
    std::string ini = text.str();
    const std::string key = "ZDcsINI=C:\\ZarvoDcs\\ZDcs.ini";
    // The whole setting is replaced, key and value together. It must stand in the ini exactly as
    // written in key: otherwise find gives npos and replace throws std::out_of_range.
    ini.replace(ini.find(key), key.size(), "ZDcsINI=" + (dir / "ZDcs.ini").string());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the module reads it.
    std::ofstream(dir / "ZPH.ini") << ini;
}

using Clock = std::chrono::steady_clock;

// A database object that opens nothing and executes nothing: the handshake alone is measured.
class CIdleZphMdb : public dcs::zph::CMdb
{
  public:
    void Init(const std::string&, dcs::zph::CWork*) override {}
    void SetCmdParameter(dcs::zph::tagPlcCommand&) override {}
};

// A complete line in this process: a runtime with the 700.PH variables, its kernel, the module's
// service and the worker. A benchmark writes R_CMD through runtime; the change observer notes each
// write of W_CMD in wCmd and wCmdAt, and WaitWCmd sleeps on cv until the wanted value is there.
// lock guards wCmd and wCmdAt, which change together.
struct ZphBenchLine {
    fs::path dir;
    std::shared_ptr<dcs::hmi::Runtime> runtime = std::make_shared<dcs::hmi::Runtime>();
    VWControl* kernel = nullptr;
    dcs::zph::CVWServiceObj* service = nullptr;
    dcs::zph::CWork* work = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    double wCmd = 0;
    Clock::time_point wCmdAt{};

    // The order matters: files first, then variables, observer and running kernel, then the
    // factories, and only then the service, which needs them all once it starts.
    ZphBenchLine()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        dcs::hmi::RegisterVisiWinProxies();
        char pattern[] = "/tmp/bench_zph_XXXXXX";
        // mkdtemp writes the generated name into its argument, so the pattern has to be a writable
        // array and not a string literal.
        dir = ::mkdtemp(pattern);
        LayOutZphFiles(dir);
        // The file must be there; the idle database object does not open it.
        std::ofstream(dir / "Recipe.mdb") << "";
        std::ofstream(dir / "ZDcs.ini") << "[GENERAL]\nProjectMdb=" << (dir / "ZarvoDefs.mdb").string()
                                         << "\nMachinesCount=1\n[M01]\nType=700\nSerialNo=S700\n";
        const std::string sql = "sqlite3 '" + (dir / "ZarvoDefs.mdb").string() +
                                "' \"CREATE TABLE DBID_Vars (machine_type TEXT, var_name TEXT);"
                                "INSERT INTO DBID_Vars VALUES ('700', '700.PH.DBID');\"";
        if (std::system(sql.c_str()) != 0) std::fprintf(stderr, "bench_zph: sqlite3 failed\n");

        // The order of this list counts, because a start value is set by index below.
        std::vector<dcs::hmi::VariableDef> defs;
        for (const char* name : {"R_CMD", "W_CMD", "R_DevNo", "W_DevNo", "R_DevVer", "W_DevVer", "R_Error", "W_Error",
                                 "R_INIT_GRP", "W_INIT_GRP"})
            defs.push_back({std::string("700.PH.") + name, VW_TYPE_INT16, 1, {}, {}});
        for (const char* name : {"R_DBID", "W_DBID", "R_RECIPE_ID", "W_RECIPE_ID", "DBID"})
            defs.push_back({std::string("700.PH.") + name, VW_TYPE_INT32, 1, {}, {}});
        // The ten INT16 names above take indexes 0 to 9, so index 10 is 700.PH.R_DBID, the first
        // INT32. A name added to or taken from the first list moves the value 4711 to another
        // variable.
        defs[static_cast<std::size_t>(10)].values = {4711};
        defs.push_back({"700.PH.W_ERR_MSG", VW_TYPE_TEXT, 1, {}, {}});
        for (int i = 1; i <= 3; ++i)
            defs.push_back({"700.PH.MatCode0" + std::to_string(i), VW_TYPE_TEXT, 1, {}, {}});
        for (int i = 1; i <= 5; ++i)
            defs.push_back({"700.PH.MachVal0" + std::to_string(i), VW_TYPE_INT16, 1, {}, {}});
        defs.push_back({"700.PH.R_DB_ALL", VW_TYPE_INT16, 100, {}, {}});
        defs.push_back({"700.PH.W_DB_ALL", VW_TYPE_INT16, 100, {}, {}});
        runtime->Load(defs);
        runtime->SetReportPeriodMs(5);
        // The id is looked up after Load and captured by value, so the observer compares two
        // numbers on each change instead of names.
        const LONG wCmdId = runtime->Id("700.PH.W_CMD");
        runtime->SetChangeObserver([this, wCmdId](LONG id, LONG, double, double value, const std::string&) {
            if (id != wCmdId) return;
            std::lock_guard<std::mutex> g(lock);
            wCmd = value;
            // The time is taken here, at the write itself, so the waking of the waiting benchmark
            // thread does not count in a sample.
            wCmdAt = Clock::now();
            cv.notify_all();
        });
        dcs::hmi::CreateKernel(runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel));
        dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, kernel);
        dcs::hmi::RegisterControllerClass();

        dcs::zph::theApp.InitInstance((dir / "ZPH.so").string(), reinterpret_cast<const void*>(&BenchAnchor));
        dcs::zph::SetMdbFactory([] { return std::make_unique<CIdleZphMdb>(); });
        // The module gets ownership of the worker; work is only a borrowed pointer, through which
        // the report benchmark reaches the worker's thread and its link. It must not be used after
        // the service has been shut down.
        dcs::zph::SetWorkerFactory([this]() -> std::unique_ptr<dcs::zph::CWorkerBase> {
            auto p = std::make_unique<dcs::zph::CWork>();
            work = p.get();
            return p;
        });
        dcs::zph::CVWServiceObj::Create(&service);
        tagSERVER_STATE state = SERVER_DOWN;
        service->SInitServer(0, &state);
        service->SStartServer(0, &state);
        // 0x100 is what W_CMD shows while no command is pending; the benchmarks wait for the same
        // value after setting R_CMD to 0. Up to 30 s are allowed for the start.
        WaitWCmd(0x100, 30000);
    }
    // Taken down from the user to the used: the service stops while the kernel still runs, then
    // the kernel leaves the running objects. The observer captures this, so it is removed before
    // the members go. The directory goes last.
    ~ZphBenchLine()
    {
        service->SStopServer();
        service->SExitServer();
        service->Release();
        dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, nullptr);
        runtime->SetChangeObserver(nullptr);
        kernel->Release();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void BenchAnchor() {}

    // The time W_CMD took the value, or nothing within ms.
    bool WaitWCmd(double value, int ms, Clock::time_point* at = nullptr)
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate is tested before the first sleep and after each wake-up, so a value that
        // is already there returns at once and a spurious wake-up does no harm. The exact
        // comparison of doubles holds because the values are small whole numbers, such as 0x11 =
        // 17.
        const bool ok = cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return wCmd == value; });
        if (ok && at) *at = wCmdAt;
        return ok;
    }
};

// Made by the first benchmark, ended before the process ends (the worker thread with it).
ZphBenchLine* g_zphBenchLine = nullptr;

// The line is built on first use, so a run whose filter leaves out both in-process handshake
// benchmarks never starts the module.
ZphBenchLine& Line()
{
    if (g_zphBenchLine == nullptr) g_zphBenchLine = new ZphBenchLine;
    return *g_zphBenchLine;
}

// Takes v by value because it sorts it. The index is p times the count, cut to a whole number:
// with 100 samples, p 0.50 gives v[50], the 51st smallest, and p 0.99 gives v[99], the largest.
// The min keeps p = 1 inside the vector; no samples give 0.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_CommandToAcknowledge(benchmark::State& state)
{
    ZphBenchLine& line = Line();
    const LONG rCmd = line.runtime->Id("700.PH.R_CMD");
    std::vector<double> samples;
    for (auto _ : state) {
        // The way back to idle is left out of the timing. It is needed in every round: R_CMD has
        // to change to 0x11 again, and W_CMD has to leave 0x11, or the wait below would be met at
        // once by the previous answer.
        state.PauseTiming();
        line.runtime->Set(rCmd, 0);
        line.WaitWCmd(0x100, 5000);
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        line.runtime->Set(rCmd, 0x11);
        Clock::time_point at{};
        if (!line.WaitWCmd(0x11, 5000, &at)) {
            state.SkipWithError("no acknowledgement within 5 s");
            break;
        }
        // The sample ends at the time noted by the observer, so it is slightly shorter than the
        // benchmark's own time, which also contains the wake-up of this thread.
        samples.push_back(std::chrono::duration<double, std::milli>(at - start).count());
    }
    state.counters["p50_ms"] = Percentile(samples, 0.50);
    state.counters["p99_ms"] = Percentile(samples, 0.99);
}
// The number of iterations is fixed because each one waits for the module's delays. Real time is
// used since the work is done on other threads and this one mostly sleeps.
BENCHMARK(BM_CommandToAcknowledge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Report1000Records(benchmark::State& state)
{
    ZphBenchLine& line = Line();
    // R_CMD at 0, as answered: the records' messages are dropped as repeats.
    line.runtime->Set(line.runtime->Id("700.PH.R_CMD"), 0);
    line.WaitWCmd(0x100, 5000);
    std::vector<VWChangeRecord> records(1000);
    for (auto& r : records) {
        // The value bytes stay zero, so each record reports R_CMD = 0, the value it already has.
        r = VWChangeRecord{};
        r.lVisiId = line.runtime->Id("700.PH.R_CMD");
        r.value.lType = VW_TYPE_INT16;
    }
    VARIANT report;
    VariantInit(&report);
    dcs::hmi::Runtime::PackReport(records, &report);
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        double seconds = 0;
        // The report is handled on the worker's own thread, as in operation. The lambda refers to
        // locals of this iteration, so the iteration must not end before done is set.
        dcs::win::PostThreadCall(line.work->GetThreadId(), [&] {
            const Clock::time_point start = Clock::now();
            line.work->GetVWItf()->OnValueChange(1000, report, 0);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // The lock is held through notify_all, so the waiting thread cannot go on and destroy
            // cv while it is still being notified.
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
        // Only the time measured inside the call counts; posting it and waking this thread are
        // left out.
        state.SetIterationTime(seconds);
    }
    VariantClear(&report);
}
BENCHMARK(BM_Report1000Records)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same handshake with ZPH.so as a component of the HMI runtime's project: the scenario
// plays the PLC (a command every 200 ms, 0 once it is acknowledged); the latencies come from the
// runtime's value log (the scenario's write of R_CMD to the module's write of W_CMD).
void BM_CommandToAcknowledgeUnderHmiRuntime(benchmark::State& state)
{
    // Each iteration lays out a whole project in a new directory, registers module and runtime,
    // lets the runtime play the scenario to its end and then takes the latencies from its log.
    std::vector<double> samples;
    for (auto _ : state) {
        char pattern[] = "/tmp/bench_zph_rt_XXXXXX";
        const fs::path dir = ::mkdtemp(pattern);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        ::setenv("DCS_COM_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("DCS_REGISTRY_DIR", (dir / "registry").c_str(), 1);
        fs::copy_file(ZPH_LIBRARY, dir / "ZPH.so");
        LayOutZphFiles(dir);
        // The recipe database with machine S700, the recipe that R_RECIPE_ID names, and a preset and a
        // unit on variables of the project.
        std::ofstream(dir / "Recipe.sql") << zph_test::ZphRecipeMdbSql()
                                          << "INSERT INTO M_Recipe VALUES (12, 1, 'Line', '');\n"
                                             "UPDATE M_VWPresets SET VWName = '$$$.PH.MachVal01';\n"
                                             "UPDATE M_Units SET SetCommand = 'db|$$$.PH.R_DB_ALL';\n";
        std::ofstream(dir / "ZDcs.ini") << "[GENERAL]\nProjectMdb=" << (dir / "ZarvoDefs.mdb").string()
                                         << "\nMachinesCount=1\n[M01]\nType=700\nSerialNo=S700\n";
        const std::string q = "'";
        // The steps are joined by &&, so the result is 0 only when all of them succeeded: both
        // databases made, ZPH.so registered, the runtime registered. The programs inherit the two
        // DCS_ directories set above, which keeps the registration inside dir. The single quotes
        // protect the paths from the shell.
        const std::string setup =
            "sqlite3 '" + (dir / "ZarvoDefs.mdb").string() +
            "' \"CREATE TABLE DBID_Vars (machine_type TEXT, var_name TEXT);\" && sqlite3 '" +
            (dir / "Recipe.mdb").string() + "' < '" + (dir / "Recipe.sql").string() + "' && " + q + DCS_REGSVR + q + " " + q +
            (dir / "ZPH.so").string() + q + " >/dev/null && " + q + HMIRUNTIME_PROGRAM + q + " /RegServer >/dev/null";
        if (std::system(setup.c_str()) != 0) {
            state.SkipWithError("set-up failed");
            break;
        }
        std::ofstream vwl(dir / "line.vwl");
        for (const char* name : {"R_CMD", "W_CMD", "R_DevNo", "W_DevNo", "R_DevVer", "W_DevVer", "R_Error",
                                 "W_Error", "R_INIT_GRP", "W_INIT_GRP"})
            vwl << "700.PH." << name << " 307\n";
        vwl << "700.PH.R_DBID 310 = 4711\n";
        vwl << "700.PH.R_RECIPE_ID 310 = 12\n";
        for (const char* name : {"W_DBID", "W_RECIPE_ID"})
            vwl << "700.PH." << name << " 310\n";
        vwl << "700.PH.W_ERR_MSG 265\n700.PH.R_DB_ALL 307 100\n700.PH.W_DB_ALL 307 100\n";
        for (int i = 1; i <= 3; ++i)
            vwl << "700.PH.MatCode0" << i << " 265\n";
        for (int i = 1; i <= 5; ++i)
            vwl << "700.PH.MachVal0" << i << " 307\n";
        // The runtime is another process and vwl stays in scope, so without this close part of the
        // list could still lie in the stream's buffer when the runtime reads the file.
        vwl.close();
        // 17 is 0x11, the command of the in-process benchmark. Twenty seconds at one command every
        // 0.2 s give about 100 samples, and the half second before the end leaves time for the
        // last answer.
        std::ofstream(dir / "line.vws") << "every 0.2 from 1 to 21: set 700.PH.R_CMD 17\n"
                                           "when 700.PH.W_CMD becomes 17: set 700.PH.R_CMD 0\n"
                                           "at 21.5: end\n";
        std::ofstream(dir / "line.ini") << "[Project]\nVariables=line.vwl\nScenario=line.vws\n"
                                           "Components=Zph.VWServiceObj.1\nPingMs=250\nValueLog=values.log\n";
        const std::string run = q + HMIRUNTIME_PROGRAM + q + " " + q + (dir / "line.ini").string() + q + " >/dev/null";
        if (std::system(run.c_str()) != 0) {
            state.SkipWithError("hmiruntime failed");
            break;
        }
        // "YYYY-MM-DD hh:mm:ss.mmm<TAB>variable<TAB>old<TAB>new<TAB>source"
        std::ifstream log(dir / "values.log");
        std::string line;
        // Time of the command still waiting for its answer; -1 means there is none.
        double sentAt = -1;
        while (std::getline(log, line)) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            std::string field;
            while (std::getline(ls, field, '\t'))
                f.push_back(field);
            // The time stamp has 23 characters, which the fixed positions below rely on; shorter
            // or incomplete lines are skipped.
            if (f.size() < 5 || f[0].size() < 23) continue;
            // Milliseconds since midnight: 12:34:56.789 gives 43,200,000 + 2,040,000 + 56,789 =
            // 45,296,789.
            const double t = std::stod(f[0].substr(11, 2)) * 3600000 + std::stod(f[0].substr(14, 2)) * 60000 +
                             std::stod(f[0].substr(17, 6)) * 1000;
            if (f[1] == "700.PH.R_CMD" && f[3] == "17") sentAt = t;
            if (f[1] == "700.PH.W_CMD" && f[3] == "17" && sentAt >= 0) {
                samples.push_back(t - sentAt);
                // One answer closes one command, so a further W_CMD of 17 is not counted until
                // R_CMD has been 17 again.
                sentAt = -1;
            }
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    state.counters["commands"] = static_cast<double>(samples.size());
    state.counters["p50_ms"] = Percentile(samples, 0.50);
    state.counters["p99_ms"] = Percentile(samples, 0.99);
}
// One iteration is a full scenario of over 21 s. The reported time includes the set-up, so the
// latencies are to be read from the counters.
BENCHMARK(BM_CommandToAcknowledgeUnderHmiRuntime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The recipe database's start-up checks and a command's recordsets, on databases built by the
// sqlite3 program from the example's Recipe.sql with generated rows.
class CBenchZphMdb : public dcs::zph::CMdb
{
  public:
    // Without a worker there is no HMI link: the check-in of variables is left out.
    void TestCheckin(dcs::zph::tagPlcCommand&, dcs::zph::CDb_Recordsets&) override {}
};

// Builds Recipe.mdb in a new temporary directory: first the example's Recipe.sql, then strExtraSql
// on top of it. Gives an empty path when sqlite3 fails. On success the caller owns the directory
// and removes it through parent_path().
fs::path ZphBenchRecipeMdb(const std::string& strExtraSql)
{
    char pattern[] = "/tmp/bench_zph_mdb_XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    std::ofstream(dir / "extra.sql") << strExtraSql;
    const fs::path mdb = dir / "Recipe.mdb";
    const std::string cmd = "sqlite3 '" + mdb.string() + "' < '" + DCS_SOURCE_DIR +
                            "/examples/installation/databases/Recipe.sql' > /dev/null && sqlite3 '" + mdb.string() +
                            "' < '" + (dir / "extra.sql").string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return mdb;
}

void ZphBenchMachines()
{
    dcs::zph::g_WorkCfg.machines = {{"700", "700-4711", {}}, {"701", "701-0815", {}}, {"702", "702-1234", {}}};
}

// 100,000 environments (one in a hundred without its dependence) and 1,000,000 values.
void BM_MdbStartUpChecks(benchmark::State& state)
{
    // Environment i gets dependence 1 + i % 15, so 1 to 15 (i = 16 gives 2), but every hundredth
    // gets 99999, which makes 1,000 of them. Foreign keys are off so that these rows can be
    // inserted. Value i belongs to environment 1 + (i - 1) / 10 in whole numbers: values 1 to 10
    // go to environment 1, value 1,000,000 to environment 100,000, ten for each.
    const std::string strRows =
        "PRAGMA foreign_keys = OFF; BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO D_Environment (Environment_idx, Dependence_id, Influence_1, Influence_2) "
        "SELECT i, CASE WHEN i % 100 = 0 THEN 99999 ELSE 1 + i % 15 END, 'M' || i, 'Any' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO D_DBValues (Environment_id, DW_No, Value) SELECT 1 + (i - 1) / 10, i % 10, i FROM n;"
        "COMMIT;";
    ZphBenchMachines();
    double sqliteMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path mdb = ZphBenchRecipeMdb(strRows);
        if (mdb.empty()) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
        const auto sqlStart = Clock::now();
        // A yardstick outside the timed part: sqlite3's own search for values without an
        // environment over the same rows, program start included. The count is thrown away; only
        // the time goes into the counter.
        const std::string join = "sqlite3 '" + mdb.string() +
                                 "' 'select count(*) from D_DBValues v left join D_Environment e on "
                                 "v.Environment_id = e.Environment_idx where e.Environment_idx is null' > /dev/null";
        if (std::system(join.c_str()) != 0) state.SkipWithError("sqlite3 join failed");
        sqliteMs = std::chrono::duration<double, std::milli>(Clock::now() - sqlStart).count();
        state.ResumeTiming();
        {
            // The inner block ends db within the timed part, so closing counts too, and the
            // database is closed before its directory is removed.
            CBenchZphMdb db;
            try {
                db.Init(mdb.string(), nullptr);
            } catch (...) {
                dcs::zph::CurrentError("BM_MdbStartUpChecks");
                state.SkipWithError("Init failed");
            }
        }
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(mdb.parent_path(), ec);
        state.ResumeTiming();
    }
    state.counters["sqlite3_left_join_ms"] = sqliteMs;
}
BENCHMARK(BM_MdbStartUpChecks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A device of 200 dependences: the command's recordsets opened, then InitStep2 on each dependence.
void BM_MdbDependenceGroup(benchmark::State& state)
{
    std::string strRows = "BEGIN;";
    // Each pass adds a preset, numbered 100 to 299, and a dependence of device 1 on it.
    // last_insert_rowid() links the two, so no other insert may come between them.
    for (int i = 0; i < 200; ++i)
        strRows += "INSERT INTO M_VWPresets (Machine_id, PresetNo, PresetText, VWName, VWIndex, IsBitArray, DoNotUse) "
                   "VALUES (1, " + std::to_string(100 + i) + ", 'P', '$$$.Preset.W0', 0, 0, 0);"
                   "INSERT INTO M_Dependences (Device_id, Is_VWVariable, VWPreset_id, Unit_id, InfluenceType_id_1, "
                   "InitGroup) VALUES (1, -1, last_insert_rowid(), 0, 1, 0);";
    strRows += "COMMIT;";
    const fs::path mdb = ZphBenchRecipeMdb(strRows);
    if (mdb.empty()) {
        state.SkipWithError("sqlite3 failed");
        return;
    }
    ZphBenchMachines();
    CBenchZphMdb db;
    try {
        // Init runs once, before the loop, so the start-up checks are not part of this figure.
        db.Init(mdb.string(), nullptr);
    } catch (...) {
        dcs::zph::CurrentError("BM_MdbDependenceGroup");
        state.SkipWithError("Init failed");
        return;
    }
    long lDependences = 0;
    for (auto _ : state) {
        dcs::zph::tagPlcCommand cmd;
        cmd.strSerialNo = "700-4711";
        cmd.strType = "700";
        cmd.lCmd = 0x02;
        cmd.lDevNo = 1;
        cmd.lDevVer = 1;
        // Made anew in each iteration, so opening the recordsets is timed along with the walk
        // through them. InitStep1 comes first, since the loop runs over the rsDependences it
        // prepares for this command.
        dcs::zph::CDb_Recordsets rs(db.GetDatabase());
        rs.InitStep1(cmd);
        // Set back in each iteration, so the counter shows the dependences of one command and not
        // the sum of all twenty.
        lDependences = 0;
        for (; !rs.rsDependences.IsEOF(); rs.rsDependences.MoveNext()) {
            rs.InitStep2(cmd, rs.rsDependences);
            ++lDependences;
        }
    }
    state.counters["dependences"] = static_cast<double>(lDependences);
    std::error_code ec;
    fs::remove_all(mdb.parent_path(), ec);
}
BENCHMARK(BM_MdbDependenceGroup)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Initialize takes its own options out of argv; whatever is left over is unknown and ends the
    // program with 1 before any set-up.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the service while main is still running. The pointer is null when no benchmark needed
    // the line, and delete then does nothing.
    delete g_zphBenchLine;
    return 0;
}
