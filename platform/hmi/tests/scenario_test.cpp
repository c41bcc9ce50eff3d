// Variable lists, scenarios and their player on the plant clock.
#include "platform/hmi/Scenario.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

using namespace dcs::hmi;

namespace
{

TEST(HmiVariableList, ReadsNamesTypesCountsAndValues)
{
    const std::string text = "# line 1 of the packaging hall\n"
                             "\n"
                             "Counter 310 = 5\n"
                             "  Trend  371 4 = 1, 2,3\n"
                             "Title 265 = Line 1 – Wrapper\n"
                             "Ratio 296 = -0.25\r\n"
                             "Empty 374 2\n";
    std::vector<VariableDef> vars;
    std::string error;
    ASSERT_TRUE(ParseVariableList(text, "line1.vwl", vars, error)) << error;
    ASSERT_EQ(vars.size(), 5u);
    EXPECT_EQ(vars[0].name, "Counter");
    EXPECT_EQ(vars[0].values, std::vector<double>{5});
    EXPECT_EQ(vars[1].type, VW_TYPE_UINT16_B);
    EXPECT_EQ(vars[1].count, 4);
    EXPECT_EQ(vars[1].values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(vars[2].text, u"Line 1 – Wrapper");
    EXPECT_EQ(vars[3].values, std::vector<double>{-0.25});
    EXPECT_EQ(vars[4].count, 2);

    Runtime rt;
    ASSERT_EQ(rt.Load(vars), S_OK);
    EXPECT_EQ(rt.Id("TREND"), 2);
    double v = 0;
    ASSERT_EQ(rt.Get(2, &v, 2), S_OK);
    EXPECT_EQ(v, 3);
}

TEST(HmiVariableList, ABadLineRefusesTheWholeList)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"A 310\nB 999\n", "l.vwl:2: unknown type code \"999\""},
        {"A 310\n\nB\n", "l.vwl:3: expected: <name> <type code> [<count>] [= <values>]"},
        {"A 310 0\n", "l.vwl:1: bad element count \"0\""},
        {"A 310\na 307\n", "l.vwl:2: duplicate name a"},
        {"A 307 = 70000\n", "l.vwl:1: value out of range for type 307"},
        {"A 307 2 = 1,2,3\n", "l.vwl:1: more values than elements"},
        {"A 307 = 1.5\n", "l.vwl:1: value out of range for type 307"},
        {"A 307 = x\n", "l.vwl:1: bad value \"x\""},
        {"A-B 307\n", "l.vwl:1: bad name \"A-B\""},
        {"T 265 2\n", "l.vwl:1: a text variable has one element"},
        {"T 265 = \xff\n", "l.vwl:1: text is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<VariableDef> vars{{"keep", VW_TYPE_INT32, 1, {}, {}}};
        std::string error;
        EXPECT_FALSE(ParseVariableList(c.text, "l.vwl", vars, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(vars.size(), 1u);
    }
}

TEST(HmiScenario, ABadLineRefusesTheWholeScenario)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"at 1: set A 1\nat x: set A 1\n", "s.vws:2: expected: at <seconds>:"},
        {"at 1 set A 1\n", "s.vws:1: expected ':' after the rule's head"},
        {"every 0: add A 1\n", "s.vws:1: expected: every <seconds> [from <seconds>] [to <seconds>]:"},
        {"every 1 from 5 to 2: add A 1\n", "s.vws:1: the window ends before it starts"},
        {"every 1 by 2: add A 1\n", "s.vws:1: unexpected \"by\" in the rule's head"},
        {"when A is 1: set A 0\n", "s.vws:1: expected: when <variable> becomes <number>:"},
        {"at 1: frob A\n", "s.vws:1: unknown action \"frob\""},
        {"at 1: set A\n", "s.vws:1: set takes 2 operand(s)"},
        {"at 1: setbit A 32\n", "s.vws:1: bad bit number \"32\""},
        {"at 1: set A[x] 1\n", "s.vws:1: bad variable \"A[x]\""},
        {"at 1: set A 1;\n", "s.vws:1: empty action"},
        {"at 0.0005: set A 1\n", "s.vws:1: expected: at <seconds>:"},
        {"soon: set A 1\n", "s.vws:1: unknown rule \"soon\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Scenario sc;
        sc.rules.resize(1);
        std::string error;
        EXPECT_FALSE(ParseScenario(c.text, "s.vws", sc, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sc.rules.size(), 1u);
    }
}

class ScenarioTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SYSTEMTIME st{};
        st.wYear = 2026;
        st.wMonth = 12;
        st.wDay = 17;
        st.wHour = 6;
        ASSERT_TRUE(dcs::clock::SetClockForTest(st, 0.0));
    }
    void TearDown() override { dcs::clock::ResetClockForTest(); }

    std::shared_ptr<Runtime> Make(const std::string& list)
    {
        std::vector<VariableDef> vars;
        std::string error;
        EXPECT_TRUE(ParseVariableList(list, "t.vwl", vars, error)) << error;
        auto rt = std::make_shared<Runtime>();
        EXPECT_EQ(rt->Load(vars), S_OK);
        return rt;
    }
    void Play(ScenarioPlayer& p, const std::string& text)
    {
        Scenario sc;
        std::string error;
        ASSERT_TRUE(ParseScenario(text, "t.vws", sc, error)) << error;
        ASSERT_TRUE(p.Load(sc, error)) << error;
        p.Start();
    }
    static double Get(Runtime& rt, const char* name, LONG element = 0)
    {
        double v = -1;
        EXPECT_EQ(rt.Get(rt.Id(name), &v, element), S_OK);
        return v;
    }
};

const char* kLine = "Ratio 296\nGood 310\nRejects 310\nResetRejects 305\nState 371\nSpeed 307\n"
                    "TrendVal 310 4\nTrendStamp 371 8\nTrendPtr 307\nCopyOf 310\n";

const char* kShift = "every 1: add Good 3\n"
                     "every 7 from 2 to 200: add Rejects 1; copy Rejects CopyOf\n"
                     "at 10: set Speed 120; setbit State 3\n"
                     "at 150: clearbit State 3; set Speed 0\n"
                     "every 30: append TrendVal TrendStamp TrendPtr Good\n"
                     "at 290: end\n"
                     "at 295: set Speed 99\n";

TEST_F(ScenarioTest, SteppedPlaysTheSameLogEveryRun)
{
    std::string first;
    for (int run = 0; run < 2; ++run) {
        SetUp();
        auto rt = Make(kLine);
        ScenarioPlayer p(rt);
        Play(p, kShift);
        p.Step(300000);
        EXPECT_TRUE(p.Ended());
        const std::string log = p.LogText();
        if (run == 0) {
            first = log;
        } else {
            EXPECT_EQ(log, first);
            dcs::testkit::TempDir dir("dcs_hmi_log");
            ASSERT_TRUE(p.SaveLog((dir / "values.log").string()));
            std::ifstream in(dir / "values.log", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), first);
        }
        EXPECT_EQ(Get(*rt, "Good"), 3 * 291); // 0 .. 290 s; the end at 290 comes after the adds
        EXPECT_EQ(Get(*rt, "Rejects"), 29);   // 2, 9, .. 198
        EXPECT_EQ(Get(*rt, "CopyOf"), 29);
        EXPECT_EQ(Get(*rt, "Speed"), 0);
        EXPECT_EQ(Get(*rt, "State"), 0);
        // Ten trend entries (0, 30 .. 270) in a ring of four: the pointer at 10 % 4.
        EXPECT_EQ(Get(*rt, "TrendPtr"), 2);
        EXPECT_EQ(Get(*rt, "TrendVal", 1), 3 * 271); // the entry at 270 s
        const double hi = Get(*rt, "TrendStamp", 2), lo = Get(*rt, "TrendStamp", 3);
        const auto stamp = static_cast<std::uint32_t>(hi) << 16 | static_cast<std::uint32_t>(lo);
        EXPECT_EQ(stamp % 60, 30u); // 06:04:30
    }
    EXPECT_NE(first.find("2026-12-17 06:00:10.000\tSpeed\t0\t120\tscenario\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\tState\t0\t8\tscenario\n"), std::string::npos);
}

TEST_F(ScenarioTest, EveryOneSecondAddTwoOverASixtySecondWindowGives120)
{
    auto rt = Make(kLine);
    ScenarioPlayer p(rt);
    Play(p, "every 1 from 10 to 70: add Good 2\n");
    p.Step(5000);
    EXPECT_EQ(Get(*rt, "Good"), 0);
    p.Step(95000);
    EXPECT_EQ(Get(*rt, "Good"), 120);
    EXPECT_EQ(p.Log().size(), 60u);
    EXPECT_EQ(p.Log().front().source, "scenario");
}

TEST_F(ScenarioTest, AClientsResetIsAnsweredAsThePlcWould)
{
    dcs::testkit::ComScope com;
    auto rt = Make(kLine);
    ScenarioPlayer p(rt);
    Play(p, "at 0: set Good 40; set Rejects 2\n"
            "when ResetRejects becomes 1: set Rejects 0; set Good 0; set ResetRejects 0\n");
    VWControl* kernel = nullptr;
    ASSERT_EQ(CreateKernel(rt, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel)), S_OK);
    VWValueRecord rec{};
    rec.lType = VW_TYPE_BOOL_WRITE;
    const std::int32_t on = 1;
    std::memcpy(rec.value, &on, 4);
    ASSERT_EQ(kernel->WriteValue(rt->Id("ResetRejects"), rec, nullptr), S_OK);
    kernel->Release();
    EXPECT_EQ(Get(*rt, "Rejects"), 0);
    EXPECT_EQ(Get(*rt, "Good"), 0);
    EXPECT_EQ(Get(*rt, "ResetRejects"), 0);
    const auto log = p.Log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[2].variable, "ResetRejects");
    EXPECT_EQ(log[2].source, "client");
    EXPECT_EQ(log[5].variable, "ResetRejects");
    EXPECT_EQ(log[5].newValue, 0);
    // The control interface sets as the PLC would: logged, and it answers the rule too.
    ASSERT_EQ(rt->Set(rt->Id("Rejects"), 5), S_OK);
    ASSERT_EQ(rt->Set(rt->Id("ResetRejects"), 1), S_OK);
    EXPECT_EQ(Get(*rt, "Rejects"), 0);
    EXPECT_EQ(p.Log()[6].source, "plc");
}

TEST_F(ScenarioTest, LoadRefusesNamesTheRuntimeDoesNotKnow)
{
    auto rt = Make(kLine);
    ScenarioPlayer p(rt);
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"at 1: set Good 1\nat 2: set Nope 1\n", "t.vws:2: unknown variable Nope"},
        {"at 1: set TrendVal[4] 1\n", "t.vws:1: element 4 beyond TrendVal"},
        {"when Nope becomes 1: end\n", "t.vws:1: unknown variable Nope"},
        {"at 1: append TrendStamp TrendVal TrendPtr Good\n", "t.vws:1: TrendVal holds fewer than two words per value"},
        {"at 1: setbit Ratio 1\n", "t.vws:1: Ratio holds no bits"},
    };
    for (const auto& c : cases) {
        Scenario sc;
        std::string error;
        ASSERT_TRUE(ParseScenario(c.text, "t.vws", sc, error)) << error;
        EXPECT_FALSE(p.Load(sc, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ScenarioTest, RulesThatAnswerEachOtherEnd)
{
    auto rt = Make(kLine);
    ScenarioPlayer p(rt);
    Play(p, "when Good becomes 1: set Good 2; add Rejects 1\nwhen Good becomes 2: set Good 1\n");
    ASSERT_EQ(rt->Set(rt->Id("Good"), 1), S_OK);
    EXPECT_GT(Get(*rt, "Rejects"), 0);
    EXPECT_LT(Get(*rt, "Rejects"), 20);
}

} // namespace
