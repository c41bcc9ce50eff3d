// The library's logs across loads, and the INI reader's errors.
#include "parameter/module/AppErr.h"
#include "parameter/module/Ini.h"
#include "parameter/module/tests/ZphTestSupport.h"

#include <chrono>
#include <thread>

namespace
{

using namespace zph_test;
using dcs::zph::g_ErrLog;

// Checks the library's log files and its INI reader inside the test process, on a library that the
// base fixture has started in a folder. The log tests write through the global g_ErrLog and read
// the file back, to see that repeats are dropped, a new load starts afresh and a file grown too
// large is emptied. The INI tests pass the library path to Init, which finds the INI file beside
// it, and then look at the thrown error or at the errors listed by failed reads.
class ZphLogsTest : public ZphStartedInFolder
{
  protected:
    // The ASSERT only leaves this helper, so a calling test goes on after a wrong line count.
    void ExpectOnlyAnEmptyLineAnd(const std::string& text)
    {
        const std::vector<std::string> lines = LogLines("ZPH_erros.log");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "");
        EXPECT_NE(lines[1].find("; " + text), std::string::npos) << lines[1];
    }
};

TEST_F(ZphLogsTest, ErrorLogHoldsOnlyTheCurrentLoadsLinesEachOnce)
{
    g_ErrLog.Write("line of the first load");
    ExpectOnlyAnEmptyLineAnd("line of the first load");

    // Exit and start make a second load within one process, on the same g_ErrLog object; the first
    // load's line must be gone afterwards.
    dcs::zph::theApp.ExitInstance();
    StartLibrary();
    for (int i = 0; i < 100; ++i)
        g_ErrLog.Write("repeated line");
    g_ErrLog.Write("other line");
    const std::vector<std::string> lines = LogLines("ZPH_erros.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_NE(lines[1].find("; repeated line"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("; other line"), std::string::npos) << lines[2];
    // The empty first line is no text of the list: the first text is the first real one.
    std::string strFirst;
    // The list holds the bare text, while a line in the file has a prefix ending in "; " before
    // it.
    ASSERT_TRUE(g_ErrLog.GetFirstLine(strFirst));
    EXPECT_EQ(strFirst, "repeated line");
}

TEST_F(ZphLogsTest, ErrorLogPastTenKilobytesIsEmptied)
{
    // The size is checked at every hundredth write (the empty first line counts): the write of
    // "line 98" finds the file past 10 KB and a cut in the background keeps nothing of it.
    // "line 99" may come before or after the cut.
    const std::string filler(120, 'x');
    // Each line has at least 127 characters, so 99 of them come to over 12,500 bytes, well past 10
    // KB.
    for (int i = 0; i < 100; ++i)
        g_ErrLog.Write("line " + std::to_string(i) + " " + filler);
    // The wait itself never fails; after three seconds the expectations below decide.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ReadLog("ZPH_erros.log").find("line 0 ") != std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string content = ReadLog("ZPH_erros.log");
    EXPECT_EQ(content.find("line 98 "), std::string::npos) << content.size();
    EXPECT_LE(LogLines("ZPH_erros.log").size(), 1u) << content;
}

TEST_F(ZphLogsTest, LogsAreNamedAfterTheLibraryFile)
{
    // The suffix replaces the extension of the file name and need not start with a dot. In
    // "/a.b/ZPH" the only dot belongs to the folder, so nothing is cut off.
    EXPECT_EQ(dcs::zph::DerivedFileName("/x/ZPH.so", ".log"), "/x/ZPH.log");
    EXPECT_EQ(dcs::zph::DerivedFileName("C:\\Brandchange\\ZPH.so", "_erros.log"), "C:\\Brandchange\\ZPH_erros.log");
    EXPECT_EQ(dcs::zph::DerivedFileName("/a.b/ZPH", ".ini"), "/a.b/ZPH.ini");
    EXPECT_EQ(dcs::zph::g_Log.GetFileName(), (m_dir / "ZPH.log").string());
}

using ZphIniTest = ZphStartedInFolder;

TEST_F(ZphIniTest, MissingIniFileThrowsError4WithItsPath)
{
    dcs::zph::CIni ini;
    try {
        ini.Init(LibraryPath().c_str());
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 4);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, (m_dir / "ZPH.ini").string());
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CIni::Init");
        EXPECT_EQ(e.GetErrorInfo().strErrorMsg, "The INI file of the module is missing.");
    }
}

TEST_F(ZphIniTest, MissingOrEmptyKeysListError8NamingSectionKeyAndFile)
{
    // MinusOne really holds -1, the same number GetInt returns for a missing key.
    dcs::testkit::WriteFileBytes(m_dir / "ZPH.ini", "[Setup]\nMinusOne=-1\nEmpty=\nNumber=12\nText=abc\n");
    dcs::zph::CIni ini;
    ASSERT_NO_THROW(ini.Init(LibraryPath().c_str()));
    const std::string strFile = (m_dir / "ZPH.ini").string();
    std::string strValue = "old";
    EXPECT_EQ(ini.GetInt("Setup", "Number"), 12);
    EXPECT_EQ(ini.GetString("Setup", "Text", strValue), "abc");
    // The last argument true accepts an empty value, so no error is listed.
    EXPECT_EQ(ini.GetString("Setup", "Empty", strValue, nullptr, true), "");
    EXPECT_TRUE(Errors().empty());

    // A stored -1 cannot be told from a missing key: it is returned, but error 8 is listed as
    // well.
    EXPECT_EQ(ini.GetInt("Setup", "MinusOne"), -1);
    EXPECT_EQ(ini.GetString("Setup", "Empty", strValue), "");
    EXPECT_EQ(ini.GetInt("Other", "Missing"), -1);
    const std::vector<_ERROR_INFO> errors = Errors(); // newest first
    ASSERT_EQ(errors.size(), 3u);
    // The rows run backwards against the calls above, because the newest error comes first.
    const struct {
        const char* pszFunction;
        const char* pszSection;
        const char* pszKey;
    } expected[] = {{"CIni::GetInt", "Other", "Missing"},
                    {"CIni::GetString", "Setup", "Empty"},
                    {"CIni::GetInt", "Setup", "MinusOne"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(errors[i].lErrorNo, 8);
        EXPECT_EQ(errors[i].strFunction, expected[i].pszFunction);
        EXPECT_EQ(errors[i].strExtMsg, std::string("Section: [") + expected[i].pszSection +
                                           "], key: " + expected[i].pszKey + ", file: " + strFile);
    }
}

} // namespace
