// The log file: entry and line-feed rules, write-once mode, the cut to the newest part (by
// hand and in the background) and a cut that fails.
#include "foundation/Log.h"
#include "platform/win/FileSeamTest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The lines of a file written with "\r\n"; fails when a line feed comes without its carriage
// return.
std::vector<std::string> Lines(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t lf = content.find('\n', pos);
        if (lf == std::string::npos) {
            ADD_FAILURE() << "unterminated last line";
            break;
        }
        EXPECT_TRUE(lf > pos && content[lf - 1] == '\r') << "line feed without carriage return at " << lf;
        lines.push_back(content.substr(pos, lf > pos ? lf - pos - 1 : 0));
        pos = lf + 1;
    }
    return lines;
}

// A time-stamped line: "<date and time>; <rest>".
::testing::AssertionResult IsStamped(const std::string& line, const std::string& rest)
{
    static const std::regex stamp(R"(^\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}:\d{2} [AP]M)?; (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, stamp)) return ::testing::AssertionFailure() << "not stamped: " << line;
    if (m[2].str() != rest) return ::testing::AssertionFailure() << "text \"" << m[2].str() << "\" in " << line;
    return ::testing::AssertionSuccess();
}

class LogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/dcs_log_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir / "Test.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    // 10000 bytes of lines of varying length (every line ends with "\n").
    static std::string TenThousandBytes()
    {
        std::string content;
        for (int i = 0; content.size() < 10000; ++i) {
            std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 37), 'x');
            content += line + "\n";
        }
        content.resize(9999);
        content += "\n";
        return content;
    }

    fs::path dir;
    fs::path file;
};

TEST_F(LogTest, EntriesAndLineFeeds)
{
    CLog log;
    log.Init(file.c_str(), nullptr, 1024, 0.5f);
    ASSERT_EQ(log.Write("plain"), S_OK);
    ASSERT_EQ(log.Write("\n\ntwo before"), S_OK);
    ASSERT_EQ(log.Write("three after\n\n\n"), S_OK);
    ASSERT_EQ(log.Write("in\nside\r\nline"), S_OK);
    ASSERT_EQ(log.Write("windows end\r\n"), S_OK);
    ASSERT_EQ(log.Write(""), S_OK);
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_TRUE(IsStamped(lines[0], "plain"));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "");
    EXPECT_TRUE(IsStamped(lines[3], "two before"));
    EXPECT_TRUE(IsStamped(lines[4], "three after"));
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "");
    EXPECT_TRUE(IsStamped(lines[7], "insideline"));
    EXPECT_TRUE(IsStamped(lines[8], "windows end"));
    EXPECT_EQ(lines[9], ""); // an empty text writes an empty line

    // With a description it follows the time stamp; the file keeps what it had.
    CLog described;
    described.Init(file.c_str(), "ZDas", 1024, 0.5f);
    ASSERT_EQ(described.Write("text"), S_OK);
    const std::vector<std::string> more = Lines(ReadFile(file));
    ASSERT_EQ(more.size(), 11u);
    EXPECT_TRUE(IsStamped(more[10], "ZDas; text"));
}

TEST_F(LogTest, WriteOnceSkipsRepeatedTexts)
{
    CLog log;
    log.Init(file.c_str(), nullptr, 1024, 0.5f, true);
    EXPECT_EQ(log.Write("once"), S_OK);
    EXPECT_EQ(log.Write("other"), S_OK);
    EXPECT_EQ(log.Write("once"), E_FAIL);
    EXPECT_EQ(Lines(ReadFile(file)).size(), 2u);
    EXPECT_EQ(log.GetWrittenTexts(), (std::list<std::string>{"once", "other"}));
}

// After DeleteFile the file starts anew with an empty line, which is no text of the list:
// the first line answered is the first real text, and texts written before may come again.
TEST_F(LogTest, DeleteFileStartsTheWriteOnceListAnew)
{
    CLog log;
    log.Init(file.c_str(), nullptr, 1024, 0.0f, true);
    ASSERT_EQ(log.Write("before"), S_OK);
    std::string first;
    ASSERT_TRUE(log.GetFirstLine(first));
    EXPECT_EQ(first, "before");

    ASSERT_EQ(log.DeleteFile(), S_OK);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(log.GetFirstLine(first));
    EXPECT_EQ(first, "");
    EXPECT_EQ(log.Write(""), S_OK);
    EXPECT_EQ(log.Write(""), S_OK);
    EXPECT_FALSE(log.GetFirstLine(first));
    EXPECT_EQ(log.Write("before"), S_OK);
    EXPECT_EQ(log.Write("after"), S_OK);
    ASSERT_TRUE(log.GetFirstLine(first));
    EXPECT_EQ(first, "before");
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_TRUE(IsStamped(lines[2], "before"));
    // A missing file is no failure.
    EXPECT_EQ(log.DeleteFile(), S_OK);
    EXPECT_EQ(log.DeleteFile(), S_OK);
}

TEST_F(LogTest, UnopenableFileFails)
{
    CLog log;
    log.Init((dir / "missing" / "x.log").c_str(), nullptr, 1024, 0.5f, true);
    EXPECT_EQ(log.Write("text"), E_FAIL);
    // The text is still remembered in write-once mode.
    EXPECT_EQ(log.GetWrittenTexts().size(), 1u);
    CLog unnamed;
    EXPECT_EQ(unnamed.Write("text"), E_FAIL);
}

TEST_F(LogTest, CutKeepsTheNewestPartFromALineStart)
{
    struct Case {
        float fKeep;
        double dSkip; // the part dropped
    };
    const Case cases[] = {{0.25f, 0.75}, {0.0f, 1.0}, {0.5f, 0.5}, {1.5f, 0.5}, {-1.0f, 0.5}, {1.0f, 0.5}};
    const std::string original = TenThousandBytes();
    for (const Case& c : cases) {
        WriteFile(file, original);
        CLog log;
        log.Init(file.c_str(), nullptr, 1, c.fKeep);
        ASSERT_EQ(log.CutFile(), S_OK) << c.fKeep;
        const std::size_t cut = static_cast<std::size_t>(c.dSkip * 10000);
        // The kept part starts after the first line feed at or behind the cut position.
        const std::size_t lf = original.find('\n', cut);
        const std::size_t start = lf == std::string::npos ? original.size() : lf + 1;
        EXPECT_EQ(ReadFile(file), original.substr(start)) << c.fKeep;
        EXPECT_FALSE(fs::exists(dir / "Test.tmp"));
    }
    // Part kept 0.25: about the last 2500 bytes.
    WriteFile(file, original);
    CLog log;
    log.Init(file.c_str(), nullptr, 1, 0.25f);
    ASSERT_EQ(log.CutFile(), S_OK);
    const std::string kept = ReadFile(file);
    EXPECT_LE(kept.size(), 2500u);
    EXPECT_GT(kept.size(), 2400u);
    EXPECT_EQ(original[original.size() - kept.size() - 1], '\n');
}

TEST_F(LogTest, CutWithoutLineFeedNearbyCutsAtThePosition)
{
    // 5000 bytes of lines, then 5000 bytes without a line feed.
    std::string content;
    while (content.size() < 5000)
        content += "short line\n";
    content.resize(5000);
    content[4999] = '\n';
    content += std::string(5000, 'y');
    WriteFile(file, content);
    CLog log;
    log.Init(file.c_str(), nullptr, 1, 0.25f);
    ASSERT_EQ(log.CutFile(), S_OK);
    EXPECT_EQ(ReadFile(file), content.substr(7500));
}

TEST_F(LogTest, FailedCutKeepsTheFile)
{
    const std::string original = TenThousandBytes();
    WriteFile(file, original);
    // The temporary name is taken by a directory that cannot be removed.
    fs::create_directories(dir / "Test.tmp" / "inside");
    CLog log;
    log.Init(file.c_str(), nullptr, 1, 0.25f);
    EXPECT_EQ(log.CutFile(), E_FAIL);
    EXPECT_EQ(ReadFile(file), original);

    // A missing log cannot be cut either.
    CLog missing;
    missing.Init((dir / "none.log").c_str(), nullptr, 1, 0.25f);
    EXPECT_EQ(missing.CutFile(), E_FAIL);
    EXPECT_FALSE(fs::exists(dir / "none.log"));
}

// For each N up to the file operations of a cut, a cut whose Nth operation fails leaves the
// whole old log or the whole cut one, and no temporary file; a write whose write fails adds
// nothing, not even part of its line.
TEST_F(LogTest, EveryFailedStepOfACutLeavesTheOldOrTheCutLog)
{
    namespace fault = dcs::win::seam::test;
    std::string original;
    for (int i = 0; original.size() < 20000; ++i)
        original += "entry " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 53), 'z') + "\r\n";
    WriteFile(file, original);
    CLog log;
    log.Init(file.c_str(), nullptr, 1, 0.25f);
    fault::FailOperation(0);
    ASSERT_EQ(log.CutFile(), S_OK);
    const std::string cut = ReadFile(file);
    const unsigned long steps = fault::OperationCount();
    ASSERT_GE(steps, 4u); // at least one write, the sync, the rename and the folder sync
    for (unsigned long n = 1; n <= steps; ++n) {
        WriteFile(file, original);
        fault::FailOperation(n);
        EXPECT_EQ(log.CutFile(), E_FAIL) << n;
        const std::string now = ReadFile(file);
        EXPECT_TRUE(now == original || now == cut) << "step " << n << ": " << now.size() << " bytes";
        EXPECT_FALSE(fs::exists(dir / "Test.tmp")) << n;
    }

    WriteFile(file, original);
    fault::FailOperation(1);
    EXPECT_EQ(log.Write("a line that does not get in"), E_FAIL);
    fault::FailOperation(0);
    EXPECT_TRUE(ReadFile(file) == original);
    ASSERT_EQ(log.Write("a line that gets in"), S_OK);
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsStamped(lines.back(), "a line that gets in"));
}

TEST_F(LogTest, EveryHundredthWriteCutsInTheBackground)
{
    // Writers on several threads; the hundredth write finds the file above 1 KB and a
    // background thread cuts it while the writers go on.
    {
        CLog log;
        log.Init(file.c_str(), "bg", 1, 0.5f);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 60; ++i)
                    EXPECT_EQ(log.Write("writer " + std::to_string(t) + " entry " + std::to_string(i)), S_OK);
            });
        }
        for (std::thread& w : writers)
            w.join();
        // The log's destructor waits for a cut still running.
    }
    const std::string content = ReadFile(file);
    const std::vector<std::string> lines = Lines(content);
    // 240 lines of about 47 bytes were written; each cut dropped the older half.
    EXPECT_LT(lines.size(), 240u);
    EXPECT_GE(lines.size(), 40u);
    static const std::regex entry(R"(^.*; bg; writer \d entry \d+$)");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, entry)) << line;
    EXPECT_FALSE(fs::exists(dir / "Test.tmp"));
}

} // namespace
