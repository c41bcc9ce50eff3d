// The TCP module's request language apart from sockets: the framing of the byte stream and
// the analysis of requests against a table of data-server answers.
#include "foundation/BasicError.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "modules/tcp/ClientObj.h"
#include "modules/tcp/RequestFramer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace
{

using Kind = CRequestFramer::tagKind;

// Turns events into short strings, so that a whole sequence can be compared and printed at once. A
// kind that is neither Request nor TooLong shows as CLOSE.
std::vector<std::string> Describe(const std::vector<CRequestFramer::tagEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.kind == Kind::Request ? "R:" + e.text : e.kind == Kind::TooLong ? "TOOLONG" : "CLOSE");
    return out;
}

// One receive: its bytes, whether more input is said to be waiting already, and whether the peer
// falls silent afterwards.
struct FeedStep {
    std::string bytes;
    bool moreWaiting = false;
    bool pauseAfter = false;
};

// Plays the receives through one framer, so that state left by one step acts on the next. Pause is
// called only while the framer holds bytes.
std::vector<std::string> Frame(const std::vector<FeedStep>& steps)
{
    CRequestFramer framer;
    std::vector<CRequestFramer::tagEvent> events;
    for (const FeedStep& s : steps) {
        framer.Feed(s.bytes.data(), s.bytes.size(), s.moreWaiting, events);
        if (s.pauseAfter && framer.Holding()) framer.Pause(events);
    }
    return Describe(events);
}

// Takes the length explicitly, since a string built from the bare literal would end at its first
// NUL: "a\0b\0" needs 4 to keep both requests.
std::string S(const char* p, std::size_t n)
{
    return std::string(p, n);
}

// Short input such as "getparameter" counts as a request at once, while 1200 or 1500 bytes without
// a NUL are held until a NUL or a pause. A NUL that arrives after its request was already taken
// must not produce an empty request.
TEST(ZTcpFraming, RequestsAreCutAtNulsOrTakenAtOnceWhenShort)
{
    const std::string big(1500, 'x');
    // One byte over the limit, the smallest input that has to give TOOLONG.
    const std::string huge(CRequestFramer::kMaxRequest + 1, 'y');
    struct Case {
        const char* name;
        std::vector<FeedStep> steps;
        std::vector<std::string> expected;
    } cases[] = {
        {"no terminator", {{"getparameter"}}, {"R:getparameter"}},
        {"with terminator", {{S("getparameter\0", 13)}}, {"R:getparameter"}},
        {"two in one write", {{S("a\0b\0", 4)}}, {"R:a", "R:b"}},
        {"nuls behind are skipped", {{S("a\0\0\0", 4)}}, {"R:a"}},
        {"lone nuls after a request", {{S("a\0", 2)}, {S("\0\0", 2)}, {S("b\0", 2)}}, {"R:a", "R:b"}},
        {"tail without nul is next", {{S("a\0b", 3)}}, {"R:a", "R:b"}},
        {"nul after a request taken without it",
         {{"getparameter"}, {S("\0", 1)}, {S("b\0", 2)}},
         {"R:getparameter", "R:b"}},
        {"nul after a request taken at the pause", {{big, false, true}, {S("\0\0", 2)}, {"b"}}, {"R:" + big, "R:b"}},
        {"more waiting holds", {{"get", true}, {"data x"}}, {"R:getdata x"}},
        {"nul across receives", {{big.substr(0, 1200)}, {big.substr(1200) + '\0'}}, {"R:" + big}},
        {"long without nul waits for the pause", {{big, false, true}}, {"R:" + big}},
        {"close byte alone", {{"\x03"}}, {"CLOSE"}},
        {"0x11 alone", {{"\x11"}}, {"CLOSE"}},
        {"03 03 is a request", {{"\x03\x03"}}, {"R:\x03\x03"}},
        {"03 nul is a request", {{S("\x03\0", 2)}}, {"R:\x03"}},
        {"too long, then dropped to the nul", {{huge}, {S("zz\0ok\0", 6)}}, {"TOOLONG", "R:ok"}},
        {"too long, dropped to the pause", {{huge, false, true}, {"ok"}}, {"TOOLONG", "R:ok"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Frame(c.steps), c.expected) << c.name;
}

// A data server as a table: GetData answers by address, SendData and the link calls are
// recorded.
struct TableData : IClientData {
    std::map<std::string, _variant_t> values;
    std::vector<std::string> reads;
    std::vector<_variant_t> sent;
    std::string linked;
    std::vector<_variant_t> linkValues;

    void GetData(const std::string& a, VARIANT* v, long, bool) override
    {
        // Noted before the lookup, so reads of unknown addresses are listed as well.
        reads.push_back(a);
        const auto it = values.find(a);
        if (it == values.end()) throw CAppError(3, a.c_str(), "CBasicVBInterface::GetData");
        VariantCopy(v, &it->second);
    }
    void SendData(const std::string&, const VARIANT& v, long) override
    {
        // Starting at -1 keeps the loop from running when the bound can't be read.
        LONG ub = -1;
        SafeArrayGetUBound(v.parray, 1, &ub);
        for (LONG i = 0; i <= ub; ++i) {
            _variant_t e;
            SafeArrayGetElement(v.parray, &i, &e);
            sent.push_back(e);
        }
    }
    void StartLink(const std::string& a, long, long) override { linked = a; }
    void StopLink() override { linked.clear(); }
    void UpdateLink() override {}
    void GetLinkData(long i, VARIANT* v, long lSortColumn, long lDescending, bool) override
    {
        {
            std::lock_guard<std::mutex> lock(sortLock);
            // The set keeps each distinct pair once, so it stays tiny however many pushes run.
            sorts.emplace(lSortColumn, lDescending);
        }
        // Asking for an item beyond the prepared tables throws out_of_range and doesn't read past
        // the end.
        VariantCopy(v, &linkValues.at(static_cast<std::size_t>(i)));
    }
    std::mutex sortLock;
    std::set<std::pair<long, long>> sorts; // (sort column, descending) of the pushes
};

class ZTcpRequests : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The settings are global to the process and one test changes bTimeAsDouble, so each test
        // starts from the defaults.
        ModuleSettings() = DefaultModuleSettings();
        CBasicError().InitTexts();
    }
    // Sends a request the way a client would type it: the command word is lowered first, on a
    // copy. With expectReply false, AnalyseRequest must report that there is nothing to send back.
    std::string Ask(std::string request, bool expectReply = true)
    {
        CClientRequests::LowerCommandWord(request);
        std::string reply;
        EXPECT_EQ(requests_.AnalyseRequest(request, reply), expectReply) << request;
        return reply;
    }
    // Reads the number out of an error reply, which starts with the byte 0xE9. Anything else gives
    // -1. The cast matters where char is signed, as 0xE9 would then compare as a negative value.
    // The 11 skips the length of "Error No : ".
    static LONG ErrorNo(const std::string& reply)
    {
        EXPECT_FALSE(reply.empty());
        if (reply.empty() || static_cast<unsigned char>(reply[0]) != 0xE9) return -1;
        const std::size_t pos = reply.find("Error No : ");
        return pos == std::string::npos ? -1 : std::atol(reply.c_str() + pos + 11);
    }
    // Declared before requests_, which keeps its address: it is built first and destroyed last.
    TableData data_;
    CClientRequests requests_{&data_};
};

TEST_F(ZTcpRequests, GetDataReadsEachItemInOrder)
{
    data_.values["S.M!a"] =
        modtest::Table({{_variant_t(1.5), _variant_t("x")}, {_variant_t(static_cast<LONG>(2)), _variant_t("y")}});
    data_.values["S.M!"] = modtest::Table({{_variant_t("e")}});
    data_.values["S.M!b"] = modtest::Table({{_variant_t("B")}});
    // The part up to "!" carries over to later items, so "b" is read as "S.M!b". Each cell ends
    // with a tab and each row with a newline, the last ones included.
    EXPECT_EQ(Ask("getdata S.M!a,b"), "1.5\tx\t\n2\ty\t\nB\t\n");
    data_.reads.clear();
    // Extra blanks before the address are skipped, the empty item between the commas reads "S.M!"
    // itself, and the word after the next blank is not used.
    EXPECT_EQ(Ask("GETDATA   S.M!a,,b ignored"), "1.5\tx\t\n2\ty\t\ne\t\nB\t\n");
    EXPECT_EQ(data_.reads, (std::vector<std::string>{"S.M!a", "S.M!", "S.M!b"}));
    // Without "!" every item is an address of its own.
    data_.values["a1"] = modtest::Table({{_variant_t("1")}});
    data_.values["a2"] = modtest::Table({{_variant_t("2")}});
    EXPECT_EQ(Ask("getdata a1,a2"), "1\t\n2\t\n");
}

TEST_F(ZTcpRequests, AnErrorOnAnyItemIsTheWholeReply)
{
    data_.values["S.M!a"] = modtest::Table({{_variant_t("A")}});
    const std::string reply = Ask("getdata S.M!a,missing");
    EXPECT_EQ(ErrorNo(reply), 3);
    // The rows already read for the first item must not leak out in front of the error.
    EXPECT_EQ(reply.find("A\t"), std::string::npos);
    // Not a table.
    data_.values["S.M!n"] = _variant_t(5L);
    EXPECT_EQ(ErrorNo(Ask("getdata S.M!n")), 9);
}

TEST_F(ZTcpRequests, AReplyOverItsLimitBecomesError19)
{
    const std::string cell(40000, 'c');
    data_.values["S.M!a"] = modtest::Table({{_variant_t(cell.c_str())}});
    // The 2 are the tab and the newline behind the single cell. Two such items make 80004 bytes,
    // which is over the limit.
    EXPECT_EQ(Ask("getdata S.M!a").size(), cell.size() + 2);
    EXPECT_EQ(ErrorNo(Ask("getdata S.M!a,a")), 19);
}

// Pieces are split at "~" or a newline. A comma becomes a decimal point when the piece starts like
// a number, so "1,5" is 1.5, "1,000" is 1 and "12,5 kg" is the text "12.5 kg", while "a,b" keeps
// its comma. "-2" stays text, and an empty piece ends the list, so "7~~8" sends only 7.
TEST_F(ZTcpRequests, SendDataTurnsPiecesIntoNumbersAndStrings)
{
    struct Case {
        const char* request;
        std::vector<_variant_t> expected;
    } cases[] = {
        {"senddata S.M!x 1,5~abc~-2", {_variant_t(1.5), _variant_t("abc"), _variant_t("-2")}},
        {"senddata S.M!x 12,5 kg", {_variant_t("12.5 kg")}},
        {"senddata S.M!x 7~~8", {_variant_t(7.0)}},
        {"senddata S.M!x .", {_variant_t(0.0)}},
        {"senddata S.M!x 1\n2", {_variant_t(1.0), _variant_t(2.0)}},
        {"senddata S.M!x a,b~1,000", {_variant_t("a,b"), _variant_t(1.0)}},
    };
    for (const Case& c : cases) {
        data_.sent.clear();
        EXPECT_EQ(Ask(c.request, false), "") << c.request;
        ASSERT_EQ(data_.sent.size(), c.expected.size()) << c.request;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(data_.sent[i].vt, c.expected[i].vt) << c.request << " #" << i;
            EXPECT_TRUE(data_.sent[i] == c.expected[i]) << c.request << " #" << i;
        }
    }
    // Both hold a number with two decimal points once the comma is replaced. The good 5 in front
    // must not be sent either: a request is sent whole or not at all.
    for (const char* bad : {"senddata S.M!x 1.2.3", "senddata S.M!x 5~1,000.5"}) {
        data_.sent.clear();
        EXPECT_EQ(ErrorNo(Ask(bad)), 20) << bad;
        EXPECT_TRUE(data_.sent.empty()) << bad;
    }
}

TEST_F(ZTcpRequests, OptionsChangeOnlyWithinTheirRanges)
{
    const std::string defaults = "timeout=5000\tlinkmode=0\ttranspose=0\torder=0\tordercolumn=-1";
    EXPECT_EQ(Ask("getparameter"), defaults);
    // Both values lie just outside their ranges, so nothing changes.
    Ask("setparameter ordercolumn=256 order=2", false);
    EXPECT_EQ(Ask("getparameter"), defaults);
    // Each option is judged on its own: the timeout of 500 is refused, yet linkmode in the same
    // request is taken.
    Ask("setparameter timeout=500 linkmode=1 ordercolumn=-1", false);
    EXPECT_EQ(Ask("getparameter"), "timeout=5000\tlinkmode=1\ttranspose=0\torder=0\tordercolumn=-1");
    // Any order of the options is accepted, and transpose=7 is stored as 1.
    Ask("setparameter ordercolumn=3 transpose=7 timeout=60000 order=1", false);
    EXPECT_EQ(Ask("getparameter"), "timeout=60000\tlinkmode=1\ttranspose=1\torder=1\tordercolumn=3");
}

TEST_F(ZTcpRequests, CommandWordsAndUnknownCommands)
{
    CBasicError::GetModuleInfo().strProductVersion = "1.0.3";
    EXPECT_EQ(Ask("version"), "1.0.3");
    // The blank matters: an upper-case command word is recognised with a blank behind it, whereas
    // the bare "VERSION" below gives error 18. A tab doesn't separate the word from its address
    // either.
    EXPECT_EQ(Ask("VERSION "), "1.0.3");
    for (const char* unknown : {"VERSION", "", "   ", "\x03\x03", "get data", "getdata\tS.M!a"})
        EXPECT_EQ(ErrorNo(Ask(unknown)), 18) << unknown;
}

TEST_F(ZTcpRequests, LinksCountTheirItemsAndPushTheirData)
{
    Ask("startlink S.M!a,b", false);
    EXPECT_EQ(data_.linked, "S.M!a,b");
    // The link is started once with the whole address text; the count of 2 tells a push how many
    // items to fetch.
    EXPECT_EQ(requests_.ItemCount(), 2);
    data_.linkValues = {modtest::Table({{_variant_t("1")}}), modtest::Table({{_variant_t("2")}})};
    std::string push;
    requests_.BuildPush(push);
    EXPECT_EQ(push, "1\t\n2\t\n");
    Ask("stoplink", false);
    // The string still holds the previous push, so this also shows that BuildPush empties it when
    // no link is active.
    requests_.BuildPush(push);
    EXPECT_EQ(push, "");
}

TEST_F(ZTcpRequests, DatesAndBooleansAreSentAsTextInRepliesAndPushes)
{
    // 15 March 2009 14:05:09, half a day, a server row as the data server's SERVERS item has it.
    const double date = 39887.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0;
    // Day 39887 counts from 30 December 1899, and the time adds 50709 of 86400 seconds.
    data_.values["S.DCS!TIME"] = modtest::Table({{_variant_t(date, VT_DATE)}});
    data_.values["SYSTEM!SERVERS"] =
        modtest::Table({{_variant_t("VM"), _variant_t(true)}, {_variant_t("PC2"), _variant_t(false)}});
    data_.values["S.M!t"] = modtest::Table({{_variant_t(0.5, VT_DATE), _variant_t()}});
    EXPECT_EQ(Ask("getdata S.DCS!TIME"), "15.03.2009 14:05:09\t\n");
    EXPECT_EQ(Ask("getdata SYSTEM!SERVERS"), "VM\tTRUE\t\nPC2\tFALSE\t\n");
    // A value of 0.5 has no day part, so only the time is written.
    EXPECT_EQ(Ask("getdata S.M!t"), "12:00:00\t\t\n") << "an empty cell stays empty";
    // Takes effect on the existing requests_ object at once, for replies and for the push below;
    // the date is then written as a number with ten decimals.
    ModuleSettings().bTimeAsDouble = true;
    EXPECT_EQ(Ask("getdata S.M!t"), "0.5000000000\t\t\n");

    Ask("startlink S.M!a,b", false);
    data_.linkValues = {modtest::Table({{_variant_t(true)}}), modtest::Table({{_variant_t(0.5, VT_DATE)}})};
    std::string push;
    requests_.BuildPush(push);
    EXPECT_EQ(push, "TRUE\t\n0.5000000000\t\n");
}

TEST_F(ZTcpRequests, APushSeesTheOptionsOfOneSetParameterWhole)
{
    // Pushes run on the data server's event thread while the client's thread sets options.
    data_.linkValues = {modtest::Table({{_variant_t("1")}})};
    // The link and its table are set up before the thread starts, since linkValues is read there
    // without a lock.
    Ask("startlink S.M!a", false);
    std::atomic<bool> done{false};
    std::atomic<int> pushes{0};
    std::thread events([&] {
        std::string push;
        while (!done) {
            requests_.BuildPush(push);
            ++pushes;
        }
    });
    // Runs until the other thread has made 50000 pushes, so the two overlap however they are
    // scheduled. The even request equals the defaults, so pushes made before the first change fit
    // as well.
    for (int i = 0; pushes < 50000; ++i)
        Ask(i % 2 ? "setparameter order=1 ordercolumn=7" : "setparameter order=0 ordercolumn=-1", false);
    done = true;
    events.join();
    std::lock_guard<std::mutex> lock(data_.sortLock);
    // Only two pairs may turn up: column 7 with order 1, and column -1 with order 0. Column 7 with
    // order 0, say, would mean that a push read the options halfway through a change.
    for (const auto& [column, descending] : data_.sorts)
        EXPECT_EQ(descending, column == 7 ? 1 : 0) << "column " << column;
}

} // namespace
