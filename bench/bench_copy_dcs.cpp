// The copy data object's expression arithmetic: CalculateString over 1,000 expressions of the
// forms the copy commands produce after expansion (cell values written "%lf", word values as
// integers, groups and chains of operators), next to reading the same 1,000 texts as plain
// numbers with strtod as the floor of the work.
#include "collection/machinedata/CopyDcsDataObj.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// 1,000 expressions, the same in every run.
const std::vector<std::string>& Expressions()
{
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        std::uint32_t seed = 12345;
        auto next = [&seed](std::uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        auto number = [&](bool bCell) {
            char buf[40];
            if (bCell)
                std::snprintf(buf, sizeof buf, "%lf", static_cast<double>(next(100000)) / 100.0);
            else
                std::snprintf(buf, sizeof buf, "%u", next(65536));
            return std::string(buf);
        };
        const char ops[] = "+-*/";
        for (int n = 0; n < 1000; ++n) {
            const bool bCell = n % 2 == 0;
            std::string e;
            switch (n % 5) {
            case 0: // a bare operand
                e = number(bCell);
                break;
            case 1: // scaled
                e = number(bCell);
                e += "*10";
                break;
            case 2: // a double word
                e = number(false);
                e += "*65536+";
                e += number(false);
                break;
            case 3: // a group
                e = "(";
                e += number(bCell);
                e += "+";
                e += number(bCell);
                e += ")/2";
                break;
            default: // a chain of operators
                for (int k = 0; k < 8; ++k) {
                    if (k > 0) e += ops[next(4)];
                    e += number(bCell);
                }
                break;
            }
            out.push_back(e);
        }
        return out;
    }();
    return list;
}

void BM_CalculateString1000(benchmark::State& state)
{
    const auto& list = Expressions();
    for (auto _ : state) {
        double sum = 0;
        for (const std::string& e : list)
            sum += CCopyDcsDataObj::CalculateString(e);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
    state.SetLabel("1,000 expressions per iteration");
}
BENCHMARK(BM_CalculateString1000)->Unit(benchmark::kMicrosecond);

void BM_Strtod1000(benchmark::State& state)
{
    const auto& list = Expressions();
    for (auto _ : state) {
        double sum = 0;
        for (const std::string& e : list)
            sum += std::strtod(e.c_str(), nullptr);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
    state.SetLabel("the same texts read as plain numbers");
}
BENCHMARK(BM_Strtod1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
