// The interface modules' value text: VariantToString of 100,000 doubles, next to snprintf
// ("%.12lf") of the same doubles alone.
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/framework/VBInterface.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace
{

const std::vector<double>& Values()
{
    // Filled once, on the first call, which both benchmarks make before their timed loops. The
    // fixed seed gives both the same 100,000 numbers, so their times can be compared.
    static const std::vector<double> values = [] {
        std::mt19937 gen(43);
        std::uniform_real_distribution<double> dist(-1e6, 1e6);
        std::vector<double> v(100000);
        for (double& d : v)
            d = dist(gen);
        return v;
    }();
    return values;
}

void BM_VariantToString(benchmark::State& state)
{
    SetModuleBuild(tagModuleBuild::Tcp);
    const std::vector<double>& values = Values();
    // The doubles are turned into variants ahead of the loop, so that building them is not part of
    // the time.
    std::vector<_variant_t> variants(values.begin(), values.end());
    std::string text;
    for (auto _ : state) {
        for (const _variant_t& v : variants) {
            VariantToString(v, text);
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(variants.size()));
}
BENCHMARK(BM_VariantToString)->Unit(benchmark::kMillisecond);

void BM_SnprintfAlone(benchmark::State& state)
{
    const std::vector<double>& values = Values();
    // The longest text is a rounded "-1000000.000000000000": 21 characters and the terminator,
    // well within 64.
    char buf[64];
    for (auto _ : state) {
        for (double d : values) {
            // The returned length and then the buffer are marked as used, so the compiler cannot
            // drop the formatting.
            benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%.12f", d));
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_SnprintfAlone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
