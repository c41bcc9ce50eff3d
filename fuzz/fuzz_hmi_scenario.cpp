// Arbitrary bytes as an HMI scenario: a scenario that parses is loaded against a small line
// and played for ten plant minutes; a refused one names its file and a line.
#include "platform/hmi/Scenario.h"
#include "platform/oleaut/Clock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    dcs::hmi::Scenario sc;
    std::string error;
    if (!dcs::hmi::ParseScenario(text, "f.vws", sc, error)) {
        if (error.rfind("f.vws:", 0) != 0 || !sc.rules.empty()) std::abort();
        return 0;
    }
    std::vector<dcs::hmi::VariableDef> vars;
    if (!dcs::hmi::ParseVariableList("A 310\nB 371 4\nS 371 8\nP 307\nF 296\nR 305\n", "f.vwl", vars, error))
        std::abort();
    auto rt = std::make_shared<dcs::hmi::Runtime>();
    rt->Load(vars);
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 1;
    st.wDay = 1;
    dcs::clock::SetClockForTest(st, 0.0);
    dcs::hmi::ScenarioPlayer player(rt);
    if (!player.Load(sc, error)) {
        if (error.rfind("f.vws:", 0) != 0) std::abort();
        return 0;
    }
    player.Start();
    // Bounded work: a period of 1 ms over ten minutes is 600,000 plays, so step a shorter time
    // when the scenario has fast rules.
    long long fastest = 600000;
    for (const auto& r : sc.rules)
        if (r.kind == dcs::hmi::ScenarioRule::Every && r.everyMs < fastest) fastest = r.everyMs;
    player.Step(static_cast<ULONGLONG>(std::min<long long>(600000, fastest * 200)));
    rt->Set(rt->Id("A"), 1);
    return 0;
}
