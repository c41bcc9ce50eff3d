// HMI texts and preset lists through the in-process servers ZVisuMdb and ZPresetsMdb:
//   - GetText for 2,000 keys ("@Gnn.Snn.Tnn", three seeks each) in German and English;
//   - GetPresetsList for a machine type with 3,000 presets in two preset MDBs: the first call
//     (reads the databases, computes the places, sorts) and the following calls (copy only).
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "support/presets/PresetDefsItf.h"
#include "support/texts/VisuTextItf.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Key() and MakeTextDatabase() both number from these counts, so every key that BM_GetText asks
// for has a row.
constexpr int kGroups = 20, kSubgroups = 10, kTexts = 10; // 2,000 texts
// Must be even: MakePresetDatabases() writes kPresets / 2 rows per file, so 3001 would give only
// 3000 rows and fail the bound check in BM_GetPresetsList.
constexpr int kPresets = 3000;

// Runs a whole script of statements in one call. A failure ends the process, so no benchmark
// measures a half-filled database.
void Exec(const std::string& db, const std::string& sql)
{
    sqlite3* h = nullptr;
    char* message = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK || sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message)) {
        // The message stays null when the open itself failed; the handle then supplies the text.
        std::fprintf(stderr, "%s: %s\n", db.c_str(), message ? message : sqlite3_errmsg(h));
        std::exit(1);
    }
    sqlite3_close(h);
}

const std::string& Dir()
{
    // Made on the first call and shared by both benchmarks. mkdtemp replaces the X characters in
    // place, which is why it gets the string's writable buffer.
    static const std::string dir = [] {
        std::string d = (std::filesystem::temp_directory_path() / "dcs_bench_presets_texts_XXXXXX").string();
        if (!::mkdtemp(d.data())) std::exit(1);
        return d;
    }();
    return dir;
}

std::string Key(int i)
{
    char key[32];
    // Index 1234 gives group 1234 / 100 = 12, subgroup 123 % 10 = 3 and text 4, so "@G12.S03.T04".
    std::snprintf(key, sizeof key, "@G%02d.S%02d.T%02d", i / (kSubgroups * kTexts), (i / kTexts) % kSubgroups,
                  i % kTexts);
    return key;
}

std::string MakeTextDatabase()
{
    const std::string db = Dir() + "/VisuTexts.mdb";
    // The journal mode has to be set before BEGIN, because SQLite cannot switch to WAL inside a
    // transaction. The single transaction spares a commit for each insert.
    std::string sql = "PRAGMA journal_mode = WAL; BEGIN;"
                      "CREATE TABLE TidxGroups (ID LONG PRIMARY KEY, PID LONG NOT NULL, Name VARCHAR(64) NOT NULL "
                      "COLLATE NOCASE, Type LONG NOT NULL DEFAULT 0);"
                      "CREATE UNIQUE INDEX \"TidxGroups:PIDNameType\" ON TidxGroups (PID, Name, Type);"
                      "CREATE TABLE TidxTexts (ID LONG PRIMARY KEY, PID LONG NOT NULL, Name VARCHAR(64) NOT NULL "
                      "COLLATE NOCASE, L1031 VARCHAR(255), L1033 VARCHAR(255));"
                      "CREATE UNIQUE INDEX \"TidxTexts:PIDName\" ON TidxTexts (PID, Name);";
    int group = 0;
    int text = 0;
    char row[256];
    for (int g = 0; g < kGroups; ++g) {
        // Groups and subgroups share one ID counter because they share a table. Top groups have
        // PID 0, subgroups the ID of their group: group 0 gets ID 1 and its subgroups 2 to 11, so
        // group 1 gets 12.
        const int gid = ++group;
        std::snprintf(row, sizeof row, "INSERT INTO TidxGroups VALUES (%d, 0, 'G%02d', 0);", gid, g);
        sql += row;
        for (int s = 0; s < kSubgroups; ++s) {
            const int sid = ++group;
            std::snprintf(row, sizeof row, "INSERT INTO TidxGroups VALUES (%d, %d, 'S%02d', 0);", sid, gid, s);
            sql += row;
            for (int t = 0; t < kTexts; ++t) {
                // Text IDs follow the order of Key(): index i has ID i + 1, so "@G12.S03.T04"
                // (index 1234) reads "Size 1235" in English.
                ++text;
                std::snprintf(row, sizeof row, "INSERT INTO TidxTexts VALUES (%d, %d, 'T%02d', 'Größe %d', 'Size %d');",
                              text, sid, t, text, text);
                sql += row;
            }
        }
    }
    Exec(db, sql + "COMMIT;");
    return db;
}

std::string MakePresetDatabases()
{
    const std::string defs = Dir() + "/ZarvoDefs.mdb";
    std::string sql = "PRAGMA journal_mode = WAL; BEGIN;"
                      "CREATE TABLE categories (id SHORT PRIMARY KEY, name VARCHAR(50), offset SHORT, length SHORT);"
                      "CREATE TABLE PROJECT (project_path VARCHAR(128));"
                      "CREATE TABLE PRESET_MDBS (path VARCHAR(255) PRIMARY KEY);";
    char row[256];
    for (int c = 1; c <= 10; ++c) {
        // The ranges adjoin without overlap: category 3 has offset 2000 and length 1000.
        std::snprintf(row, sizeof row, "INSERT INTO categories VALUES (%d, 'C%d', %d, 1000);", c, c, (c - 1) * 1000);
        sql += row;
    }
    // The project path is the directory that receives both preset files below; PRESET_MDBS holds
    // their bare names.
    sql += "INSERT INTO PROJECT VALUES ('" + Dir() + "');";
    sql += "INSERT INTO PRESET_MDBS VALUES ('PresetsA.mdb'), ('PresetsB.mdb');";
    Exec(defs, sql + "COMMIT;");
    for (int part = 0; part < 2; ++part) {
        std::string presets = "PRAGMA journal_mode = WAL; BEGIN;"
                              "CREATE TABLE PRESET_DEFS (ID LONG PRIMARY KEY, machine_type VARCHAR(50), isBitArray BIT,"
                              " offset_or_bitno SHORT, type SHORT, var_name VARCHAR(255), page_name VARCHAR(255),"
                              " text VARCHAR(255), category_id SHORT);";
        for (int i = 0; i < kPresets / 2; ++i) {
            // Numbering runs on across the two files, so variable names stay unique although the
            // ID column restarts at 1 in each.
            const int n = part * (kPresets / 2) + i;
            const bool bit = (n % 10) >= 6; // runs of four bits after six words
            // For n = 1507 (second file, i = 7) the row has ID 8, bit number 1, Page2 and category
            // 10. The factor 7 shares no divisor with 10, so neighbouring presets fall into
            // different categories and all ten are used.
            std::snprintf(row, sizeof row,
                          "INSERT INTO PRESET_DEFS VALUES (%d, 'M3000', %d, %d, 1, 'M3000.Var%04d', 'Page%d', "
                          "'Preset text %d', %d);",
                          i + 1, bit ? -1 : 0, bit ? (n % 10) - 6 : 0, n, n % 7, n, 1 + (n * 7) % 10);
            presets += row;
        }
        Exec(Dir() + (part == 0 ? "/PresetsA.mdb" : "/PresetsB.mdb"), presets + "COMMIT;");
    }
    return defs;
}

// A new object of a class of an in-process server library, without registration.
template <class T> T* CreateFromLibrary(const char* library, REFCLSID clsid, REFIID iid)
{
    // The handle is left open because the returned object's code lives in the library. RTLD_NOW
    // makes an unresolved function fail here instead of during a measurement.
    void* h = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    auto get = reinterpret_cast<GetClassObject>(dlsym(h, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    T* object = nullptr;
    // The order matters: each step needs the pointer that the one before it delivered, and the
    // first failure stops the chain.
    if (!get || FAILED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object)))) {
        std::fprintf(stderr, "cannot create an object of %s\n", library);
        std::exit(1);
    }
    // The factory is needed only for the creation. The caller owns the object's reference and
    // releases it before CoUninitialize.
    factory->Release();
    return object;
}

void BM_GetText(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Static because the library calls this function several times, for both languages and while
    // it settles the iteration count; creating the tables a second time would fail and end the
    // process.
    static const std::string db = MakeTextDatabase();
    auto* obj = CreateFromLibrary<IVisuTextObj>(ZVISUMDB_LIBRARY, CLSID_VisuTextObj, IID_IVisuTextObj);
    obj->Init(_bstr_t(dcs::AnsiToWide(db).c_str()));
    obj->Open();
    std::vector<_bstr_t> keys;
    // Converted up front, so that formatting and string allocation stay out of the measured loop.
    for (int i = 0; i < kGroups * kSubgroups * kTexts; ++i)
        keys.emplace_back(Key(i));
    const LONG lcid = static_cast<LONG>(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) {
        BSTR text = nullptr;
        if (FAILED(obj->GetText(lcid, keys[i], 0, &text))) state.SkipWithError("GetText failed");
        // The caller owns the returned string; freeing it counts towards the measured time.
        SysFreeString(text);
        i = (i + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_text"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    obj->Close();
    obj->Release();
    CoUninitialize();
}
// The arguments are the German and English locale IDs, matching the columns L1031 and L1033.
BENCHMARK(BM_GetText)->Arg(1031)->Arg(1033)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetPresetsList(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static const std::string defs = MakePresetDatabases();
    auto* obj = CreateFromLibrary<IPresetDefs>(ZPRESETSMDB_LIBRARY, CLSID_PresetDefs, IID_IPresetDefs);
    const _bstr_t path(dcs::AnsiToWide(defs).c_str());
    const _bstr_t type(u"M3000");
    const bool firstCall = state.range(0) != 0;
    if (!firstCall) obj->Init(path, 0);
    for (auto _ : state) {
        if (firstCall) {
            state.PauseTiming();
            // Repeated with the clock stopped, so that each timed call is the first one after an
            // Init.
            obj->Init(path, 0);
            state.ResumeTiming();
        }
        VARIANT result;
        VariantInit(&result);
        if (FAILED(obj->GetPresetsList(type, &result))) state.SkipWithError("GetPresetsList failed");
        // Presets lie along the second dimension, counted from 0, so 3000 presets give 2999.
        // Starting at -1 makes a failed bound query end in the error below too.
        LONG ub = -1;
        SafeArrayGetUBound(result.parray, 2, &ub);
        if (ub != kPresets - 1) state.SkipWithError("wrong number of presets");
        VariantClear(&result);
    }
    state.SetLabel(firstCall ? "first call: read, place, sort" : "later calls: copy");
    obj->Release();
    CoUninitialize();
}
BENCHMARK(BM_GetPresetsList)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
