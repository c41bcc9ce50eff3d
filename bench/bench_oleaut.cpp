// Figures for the automation library: number <-> text conversions and the variant stream
// codec on a 100 x 10 array of variants.
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/VariantStream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

void BM_R8ToText(benchmark::State& state)
{
    // The locale decides the decimal separator: 1033 (US English) gives "12345.678", 1031 (German)
    // "12345,678".
    const LCID lcid = static_cast<LCID>(state.range(0));
    VARIANT src;
    src.vt = VT_R8;
    src.dblVal = 12345.678;
    for (auto _ : state) {
        VARIANT dst;
        // The conversion clears the target before it writes, so the target must hold a valid
        // variant first.
        VariantInit(&dst);
        VariantChangeTypeEx(&dst, &src, lcid, 0, VT_BSTR);
        benchmark::DoNotOptimize(dst.bstrVal);
        // Every conversion allocates a new string; it is freed inside the loop, so the time
        // includes allocating and freeing.
        VariantClear(&dst);
    }
}
BENCHMARK(BM_R8ToText)->Arg(1033)->Arg(1031);

void BM_TextToR8(benchmark::State& state)
{
    VARIANT src;
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(u"12345.678");
    for (auto _ : state) {
        VARIANT dst;
        VariantInit(&dst);
        VariantChangeTypeEx(&dst, &src, 1033, 0, VT_R8);
        // A double owns no memory, so unlike the text case the target needs no clearing.
        benchmark::DoNotOptimize(dst.dblVal);
    }
    VariantClear(&src);
}
BENCHMARK(BM_TextToR8);

void BM_TextToI4(benchmark::State& state)
{
    VARIANT src;
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(u"-1234567");
    for (auto _ : state) {
        VARIANT dst;
        VariantInit(&dst);
        VariantChangeTypeEx(&dst, &src, 1033, 0, VT_I4);
        benchmark::DoNotOptimize(dst.lVal);
    }
    VariantClear(&src);
}
BENCHMARK(BM_TextToI4);

// 100 rows x 10 columns: strings, integers and doubles.
VARIANT Table()
{
    // Each pair is the element count and the lower bound: 100 rows and 10 columns, both counted
    // from 0.
    SAFEARRAYBOUND bounds[2] = {{100, 0}, {10, 0}};
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (LONG r = 0; r < 100; ++r)
        for (LONG c = 0; c < 10; ++c) {
            VARIANT e;
            // Columns 0, 3, 6 and 9 hold strings, 1, 4 and 7 integers, 2, 5 and 8 doubles: 400,
            // 300 and 300 cells.
            if (c % 3 == 0) {
                const std::string s = "cell " + std::to_string(r) + "/" + std::to_string(c);
                // Widening character by character is correct here because the text is plain ASCII.
                const std::u16string w(s.begin(), s.end());
                e.vt = VT_BSTR;
                e.bstrVal = SysAllocString(w.c_str());
            } else if (c % 3 == 1) {
                e.vt = VT_I4;
                e.lVal = r * c;
            } else {
                e.vt = VT_R8;
                e.dblVal = r / 3.0;
            }
            LONG idx[2] = {r, c};
            SafeArrayPutElement(v.parray, idx, &e);
            // The array has stored its own copy, so the string made for this cell must be freed
            // here.
            VariantClear(&e);
        }
    // The caller owns the array and has to clear the variant.
    return v;
}

void BM_EncodeTable(benchmark::State& state)
{
    VARIANT v = Table();
    std::vector<BYTE> blob;
    for (auto _ : state) {
        dcs::WriteVariantToBlob(&v, blob);
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
    VariantClear(&v);
}
BENCHMARK(BM_EncodeTable);

void BM_DecodeTable(benchmark::State& state)
{
    VARIANT v = Table();
    std::vector<BYTE> blob;
    // Encoded once ahead of the loop, so only decoding is timed; the source is not needed after
    // that.
    dcs::WriteVariantToBlob(&v, blob);
    VariantClear(&v);
    for (auto _ : state) {
        VARIANT out;
        VariantInit(&out);
        dcs::ReadVariantFromBlob(blob, &out);
        benchmark::DoNotOptimize(out.parray);
        // Frees the decoded array with its strings, which is therefore part of the measured time.
        VariantClear(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_DecodeTable);

} // namespace

BENCHMARK_MAIN();
