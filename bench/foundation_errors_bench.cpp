// Error objects: making the report, the description round trip through COM, the VARIANT
// form, listing, and the typed formatter against the C library's snprintf.
#include "foundation/BasicError.h"
#include "foundation/SafeFormat.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace
{

// Answers every message box with OK at once, so an error raised during a run cannot stop the
// benchmark to wait for a user.
int DropMessageBox(HWND, const char*, const char*, UINT)
{
    return ERRBOX_IDOK;
}

// Sets up the process-wide texts and the message box sink before it fills the record, so the
// benchmarks call it ahead of their timed loops and that cost stays out of the results.
_ERROR_INFO Sample()
{
    CBasicError().InitTexts();
    CBasicError::SetMessageBoxSink(&DropMessageBox);
    _ERROR_INFO e;
    e.nErrorType = ERRTYPE_APPLICATION;
    e.lErrorNo = 5;
    e.strErrorMsg = "Connection to the collection service lost.";
    e.strExtMsg = "Server=LINE-4, Port=2010";
    e.strFunction = "CDasConnection::Reconnect";
    e.strModule = "ZDas";
    e.strModuleVersion = "3, 1, 0, 7";
    e.strComputer = "PLANT-PC";
    e.dwThreadId = 4711;
    e.strUser = "operator";
    e.tTime.SetDateTime(2025, 12, 24, 18, 30, 5);
    return e;
}

void BM_Report(benchmark::State& state)
{
    const CBasicError error(Sample());
    for (auto _ : state)
        benchmark::DoNotOptimize(error.FormatReport());
}
BENCHMARK(BM_Report);

void BM_DescriptionRoundTrip(benchmark::State& state)
{
    const CBasicError error(Sample());
    for (auto _ : state) {
        // A fresh record each round, so nothing parsed in the round before can remain in it.
        _ERROR_INFO info;
        CBasicError::InitErrorInfoFromDescription(error.GetDescription(), info);
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_DescriptionRoundTrip);

void BM_VariantRoundTrip(benchmark::State& state)
{
    const CBasicError error(Sample());
    for (auto _ : state) {
        _variant_t v;
        error.AsVariant(&v);
        CBasicError copy;
        copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_VariantRoundTrip);

void BM_LogLine(benchmark::State& state)
{
    const CBasicError error(Sample());
    // Lives outside the loop, so its buffer can be reused and the rounds measure formatting more
    // than allocation.
    std::string line;
    for (auto _ : state) {
        error.FormatLogLine(line);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_LogLine);

void BM_AddToList(benchmark::State& state)
{
    const _ERROR_INFO sample = Sample();
    for (auto _ : state) {
        // Built inside the loop, so the figure includes copying the sample into a new error
        // object.
        CBasicError error(sample);
        error.AddToList();
    }
    // The list is shared by the process; emptied here so its entries do not burden the benchmarks
    // that follow.
    CBasicError::ClearErrorList();
}
BENCHMARK(BM_AddToList);

void BM_FormatTyped(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        // The plain int 1234 goes with %li here because each argument carries its type; the
        // snprintf variant has to pass 1234L.
        const dcs::FormatArg args[] = {"C:\\ZarvoDcs\\Data\\M01\\dPack.xls", 1234, 3.25};
        dcs::FormatTyped("File %s, row %li, value %.2f", args, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatTyped);

void BM_Snprintf(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        std::snprintf(buf, sizeof buf, "File %s, row %li, value %.2f", "C:\\ZarvoDcs\\Data\\M01\\dPack.xls", 1234L,
                      3.25);
        // Gives both variants a std::string as result, though this one is made anew each round
        // while FormatTyped reuses its own.
        std::string out(buf);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Snprintf);

} // namespace

BENCHMARK_MAIN();
