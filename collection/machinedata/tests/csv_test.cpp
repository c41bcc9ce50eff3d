// The CSV result file: line count in B9, buffered lines and their announcements, the cell
// cache, reads from file and buffer, cell writes in place and at a new length, the size limit
// and the cut (checked with Python's csv module), failures that keep what is pending, and a
// kill during the cut.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/machinedata/Csv.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/win/FileSeamTest.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace
{

using mdtest::MachineDataTest;

// A result receiver as the machine object is one: records every write and turns a write to a
// cell name into a cell write of the file.
class CRecorder : public CProcessResults
{
  public:
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override
    {
        m_Seen.emplace_back(location.strItem, value.GetAsString());
        m_nKind = location.nKind;
        if (m_pCsv != nullptr && location.strItem != "update_all")
            m_pCsv->WrCell(value.GetAsString(), CRef(location.strItem));
    }
    std::vector<std::pair<std::string, std::string>> m_Seen;
    int m_nKind = 0;
    CCsv* m_pCsv = nullptr;
};

class CsvTest : public MachineDataTest
{
  protected:
    void SetUp() override
    {
        MachineDataTest::SetUp();
        m_pDisp = std::make_unique<CDispResults>();
        m_pIni = std::make_unique<CIni>();
        m_pIni->m_nMaxFileSize = 0;
        m_pRecorder = std::make_unique<CRecorder>();
        m_file = (m_dir / "History.csv").string();
    }
    void TearDown() override
    {
        m_pRecorder.reset();
        m_pIni.reset();
        m_pDisp.reset();
        MachineDataTest::TearDown();
    }

    // A file of nLines lines (CR LF): 12 header lines, B9 the given text, data lines
    // "L<n>;D;<n>;" (n 1-based).
    void MakeFile(int nLines, const std::string& strB9, const std::string& strPath = {}) const
    {
        std::ofstream f(strPath.empty() ? m_file : strPath, std::ios::binary);
        for (int i = 0; i < nLines; ++i) {
            if (i == 8)
                f << "Lines;" << strB9 << ";\r\n";
            else if (i == 9)
                f << "Brand;abcd;x;\r\n";
            else if (i < 12)
                f << "H" << i + 1 << ";h" << i + 1 << ";\r\n";
            else
                f << "L" << i + 1 << ";D;" << i + 1 << ";\r\n";
        }
    }
    static tagValueLocation Result(int nShift = 0) { return tagValueLocation(LOC_HISTORY, "M01", nShift, ""); }
    std::string Raw() const
    {
        std::ifstream f(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The file as Python's csv module reads it (delimiter ";"): one line per row, fields joined
    // by "|"; first line "CRLF <number of CR LF> <number of bare LF>".
    std::vector<std::string> PythonRows() const
    {
        const char* script = "import csv, sys\n"
                             "raw = open(sys.argv[1], 'rb').read()\n"
                             "print('CRLF', raw.count(b'\\r\\n'), raw.count(b'\\n') - raw.count(b'\\r\\n'))\n"
                             "with open(sys.argv[1], newline='') as f:\n"
                             "    for row in csv.reader(f, delimiter=';'):\n"
                             "        print('|'.join(row))\n";
        const auto r = dcs::testkit::RunPython(script, {m_file});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        std::vector<std::string> rows;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            rows.push_back(line);
        return rows;
    }

    std::unique_ptr<CDispResults> m_pDisp;
    std::unique_ptr<CIni> m_pIni;
    std::unique_ptr<CRecorder> m_pRecorder;
    std::string m_file;
};

TEST_F(CsvTest, LineCountFromB9)
{
    const std::tuple<const char*, int, const char*> cases[] = {
        {"40", 40, "40"}, {"5", 12, "5"}, {"abc", 12, "abc"}, {"", 12, ""}, {" 20 ", 20, " 20"}};
    for (const auto& [b9, count, read] : cases) {
        MakeFile(40, b9);
        CCsv csv;
        csv.Init(m_file, Result());
        EXPECT_EQ(csv.GetLineCount(), count) << b9;
        std::string text;
        csv.RdSingleText(CRef("B9"), text);
        EXPECT_EQ(text, read) << b9; // cached as read, trailing blanks removed
    }
    // No B9 at all: a file of three lines.
    MakeFile(3, "");
    CCsv csv;
    csv.Init(m_file, Result());
    EXPECT_EQ(csv.GetLineCount(), 12);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CsvTest, NewLinesAreAnnouncedBeforeTheyAreWritten)
{
    MakeFile(14, "14  ");
    CCsv csv;
    m_pRecorder->m_pCsv = &csv;
    csv.Init(m_file, Result());
    csv.AppendToBuffer("t1;C;1\n");
    ASSERT_EQ(m_pRecorder->m_Seen.size(), 1u);
    EXPECT_EQ(m_pRecorder->m_Seen[0], (std::pair<std::string, std::string>("B9", "15")));
    EXPECT_EQ(m_pRecorder->m_nKind, LOC_HISTORY);
    EXPECT_EQ(Raw().find("t1;"), std::string::npos);

    // A cell of a buffered line comes from the buffer; A13-C14 in row order.
    csv.AppendToBuffer("t2;C;2");
    std::string text;
    csv.RdSingleText(CRef("C16"), text);
    EXPECT_EQ(text, "2");
    csv.RdSingleText(CRef("A15"), text);
    EXPECT_EQ(text, "t1");
    csv.RdSingleText(CRef("D16"), text);
    EXPECT_EQ(text, "");
    tagZarvoVARIANT range;
    csv.RdRange(CRefRange("A13-C14"), range);
    ASSERT_EQ(range.nKind, ZV_VAR_ARRAY);
    std::vector<std::string> values;
    for (const auto& v : range.vecVar)
        values.push_back(v.GetAsString());
    EXPECT_EQ(values, (std::vector<std::string>{"L13", "D", "13", "L14", "D", "14"}));
    csv.RdRange(CRefRange("B9"), range);
    EXPECT_EQ(range.sText, "16"); // the cached count, as the receiver set it

    csv.WriteBuffer();
    EXPECT_EQ(csv.GetLineCount(), 16);
    const auto rows = PythonRows();
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0], "CRLF 16 0");
    EXPECT_EQ(rows[9], "Lines|16  |");
    EXPECT_EQ(rows[15], "t1|C|1|");
    EXPECT_EQ(rows[16], "t2|C|2|");

    // Files of older shifts announce nothing.
    m_pRecorder->m_Seen.clear();
    CCsv older;
    older.Init(m_file, Result(1));
    older.AppendToBuffer("t3;C;3");
    EXPECT_TRUE(m_pRecorder->m_Seen.empty());
    EXPECT_EQ(older.GetLineCount(), 17);
}

TEST_F(CsvTest, BufferLimit)
{
    CCsv csv;
    csv.AppendToBuffer(std::string(CCsv::MAX_BUFFER, 'a')); // 500,000 characters pass
    CCsv full;
    full.AppendToBuffer(std::string(CCsv::MAX_BUFFER - 2, 'a')); // 499,998 + ";\n"
    try {
        full.AppendToBuffer("b");
        ADD_FAILURE();
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 1);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CCsv::AppendToBuffer");
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "m_strBuffer.GetLength()= 500000,newLine.GetLength()= 1");
    }
    EXPECT_EQ(full.m_nNewLines, 1);
    EXPECT_EQ(full.m_strBuffer.size(), CCsv::MAX_BUFFER);
}

TEST_F(CsvTest, CellWritesPadAndNeverCut)
{
    EXPECT_EQ(CCsv::ReplaceField("a;bcd;e", "x", 2), "a;x  ;e");
    EXPECT_EQ(CCsv::ReplaceField("a;bcd;e", "xyzw", 2), "a;xyzw;e");
    EXPECT_EQ(CCsv::ReplaceField("a;bcd;e", "q", 3), "a;bcd;q");
    EXPECT_EQ(CCsv::ReplaceField("a;bcd;e", "q", 4), "a;bcd;e");
    EXPECT_EQ(CCsv::ReplaceField("a;bcd;", "q", 1), "q;bcd;");

    MakeFile(20, "20");
    CCsv csv;
    csv.Init(m_file, Result());
    csv.WrCell("xy", CRef("B10")); // not cached: into the file, padded
    EXPECT_NE(Raw().find("Brand;xy  ;x;\r\n"), std::string::npos);
    std::string text;
    csv.RdSingleText(CRef("C20"), text); // the line index is built
    EXPECT_EQ(text, "20");
    csv.WrCell("a longer brand", CRef("B10"));
    csv.RdSingleText(CRef("B10"), text);
    EXPECT_EQ(text, "a longer brand");
    csv.RdSingleText(CRef("A20"), text); // the rest of the file moved: the index follows
    EXPECT_EQ(text, "L20");

    // B9 is cached: "100" in a field of two characters reaches the file whole.
    csv.WrCell("100", CRef("B9"));
    EXPECT_EQ(Raw().find(";100;"), std::string::npos);
    csv.WriteBuffer();
    const auto rows = PythonRows();
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows[0], "CRLF 20 0");
    EXPECT_EQ(rows[9], "Lines|100|");
    EXPECT_EQ(rows[10], "Brand|a longer brand|x|");
    EXPECT_EQ(rows[20], "L20|D|20|");

    // A row beyond the file: error 21, reported and thrown.
    try {
        csv.WrCell("x", CRef("A30"));
        ADD_FAILURE();
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 21);
    }
}

TEST_F(CsvTest, ABatchOfHeaderCellsReachesTheFileInOneGoAndReadsSeeIt)
{
    MakeFile(14, "14");
    const std::string before = Raw();
    CCsv csv;
    csv.Init(m_file, Result());
    csv.BeginCellBatch();
    csv.WrCell("a first header", CRef("A1")); // longer
    csv.WrCell("h", CRef("B2"));              // shorter: padded
    csv.WrCell("a brand", CRef("B10"));       // longer, further down
    csv.WrCell("again", CRef("B1"));          // the same line as the first
    EXPECT_EQ(Raw(), before);
    csv.EndCellBatch();
    const auto rows = PythonRows();
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], "CRLF 14 0");
    EXPECT_EQ(rows[1], "a first header|again|");
    EXPECT_EQ(rows[2], "H2|h |");
    EXPECT_EQ(rows[10], "Brand|a brand|x|");
    EXPECT_EQ(rows[14], "L14|D|14|");

    // A read in a batch sees the cells written before it; the file gets them at the end.
    csv.BeginCellBatch();
    csv.WrCell("another brand", CRef("B10"));
    std::string text;
    csv.RdSingleText(CRef("B10"), text);
    EXPECT_EQ(text, "another brand");
    csv.RdSingleText(CRef("C10"), text);
    EXPECT_EQ(text, "x");
    csv.WrCell("y", CRef("C10"));
    EXPECT_EQ(Raw().find("another"), std::string::npos);
    csv.EndCellBatch();
    EXPECT_NE(Raw().find("Brand;another brand;y;\r\n"), std::string::npos);
    // Close writes what a batch holds.
    csv.BeginCellBatch();
    csv.WrCell("last", CRef("A13"));
    csv.Close();
    EXPECT_NE(Raw().find("last;D;13;\r\n"), std::string::npos);
}

TEST_F(CsvTest, AFileOverTheLimitIsCut)
{
    MakeFile(999, "999 ");
    CCsv csv;
    m_pRecorder->m_pCsv = &csv;
    csv.Init(m_file, Result());
    m_pIni->m_nMaxFileSize = 1; // 1,024 bytes
    csv.AppendToBuffer("L1000;D;1000");
    m_pRecorder->m_Seen.clear();
    CBasicError::ClearErrorList();
    csv.WriteBuffer();

    EXPECT_EQ(csv.GetLineCount(), 812);
    const auto errors = Reported();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 43);
    EXPECT_EQ(errors[0].strFunction, "CCsv::AdjustSize");
    using Seen = std::pair<std::string, std::string>;
    EXPECT_EQ(m_pRecorder->m_Seen, (std::vector<Seen>{{"B9", "812"}, {"update_all", ""}}));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "xHistory.csv"));

    const auto rows = PythonRows();
    ASSERT_EQ(rows.size(), 813u);
    EXPECT_EQ(rows[0], "CRLF 812 0");
    EXPECT_EQ(rows[1], "H1|h1|");
    EXPECT_EQ(rows[9], "Lines|812 |");
    EXPECT_EQ(rows[12], "H12|h12|");
    EXPECT_NE(rows[13].find("|Error|43||"), std::string::npos) << rows[13];
    EXPECT_EQ(rows[14], "L202|D|202|");
    EXPECT_EQ(rows[812], "L1000|D|1000|");

    // The index was rebuilt: reads and the next append go on from the new file.
    std::string text;
    csv.RdSingleText(CRef("A14"), text);
    EXPECT_EQ(text, "L202");
    m_pIni->m_nMaxFileSize = 0;
    csv.AppendToBuffer("L1001;D;1001");
    csv.WriteBuffer();
    EXPECT_EQ(csv.GetLineCount(), 813);
    EXPECT_EQ(PythonRows().back(), "L1001|D|1001|");
}

TEST_F(CsvTest, CutKeepsLinesOfAnyLength)
{
    MakeFile(100, "100");
    {
        std::ofstream f(m_file, std::ios::binary | std::ios::app);
        f << "long;" << std::string(5000, 'z') << ";\r\n";
    }
    CCsv csv;
    csv.Init(m_file, Result());
    m_pIni->m_nMaxFileSize = 1;
    csv.AppendToBuffer("last;C;1");
    csv.WriteBuffer();
    // 102 lines: keep 81 besides the header.
    EXPECT_EQ(csv.GetLineCount(), 12 + 81);
    const std::string raw = Raw();
    EXPECT_NE(raw.find(std::string(5000, 'z')), std::string::npos);
    EXPECT_NE(raw.find("last;C;1;\r\n"), std::string::npos);
}

TEST_F(CsvTest, FailuresKeepWhatIsPending)
{
    CCsv csv;
    csv.Init((m_dir / "missing.csv").string(), Result());
    EXPECT_FALSE(Errors().empty());
    csv.AppendToBuffer("t1;C;1");
    CBasicError::ClearErrorList();
    csv.WriteBuffer();
    const auto errors = Reported();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().lErrorNo, 3);
    EXPECT_EQ(csv.m_nNewLines, 1);
    EXPECT_FALSE(csv.m_strBuffer.empty());

    // The file appears: the pending line goes in with the next write.
    MakeFile(12, "12", (m_dir / "missing.csv").string());
    csv.WriteBuffer();
    EXPECT_TRUE(csv.m_strBuffer.empty());
    EXPECT_EQ(csv.GetLineCount(), 13);
    std::string text;
    csv.RdSingleText(CRef("A13"), text);
    EXPECT_EQ(text, "t1");

    // No file name: nothing is written, reads give nothing.
    CCsv none;
    none.AppendToBuffer("x");
    none.WriteBuffer();
    tagZarvoVARIANT value(std::string("x"));
    none.RdRange(CRefRange("A1-B2"), value);
    EXPECT_EQ(value.nKind, ZV_EMPTY);
    std::string all = "x";
    EXPECT_EQ(none.GetCompleteFile(all), 0);
    EXPECT_EQ(all, "");
}

TEST_F(CsvTest, AFailedAppendLeavesTheFileAndKeepsTheLines)
{
    MakeFile(12, "12");
    CCsv csv;
    csv.Init(m_file, Result());
    csv.AppendToBuffer("t1;C;1");
    csv.AppendToBuffer("t2;C;2");
    const std::string strBefore = Raw();
    dcs::win::seam::test::FailOperation(1); // the append: half of it is written, then it fails
    csv.WriteBuffer();
    EXPECT_TRUE(dcs::win::seam::test::FaultHappened());
    EXPECT_EQ(Raw(), strBefore);
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors().front().lErrorNo, 3);
    EXPECT_EQ(csv.m_nNewLines, 2);
    csv.WriteBuffer();
    EXPECT_EQ(Raw(), strBefore + "t1;C;1;\r\nt2;C;2;\r\n");
    EXPECT_EQ(csv.GetLineCount(), 14);
}

// Lines that a full disk keeps out are not counted in B9 of the file, whichever step of the
// write fails; lines lost with the file object (a shift end) leave B9 at the lines the file holds.
TEST_F(CsvTest, TheLineCountInTheFileFollowsTheLinesWritten)
{
    // B9 of the file and the number of its lines.
    const auto countsOfFile = [this] {
        const std::string raw = Raw();
        const std::size_t lines = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n'));
        std::size_t start = 0;
        for (int i = 0; i < 8; ++i)
            start = raw.find('\n', start) + 1;
        const std::size_t semi = raw.find(';', start);
        return std::pair<long, long>(std::atol(raw.c_str() + semi + 1), static_cast<long>(lines));
    };
    for (unsigned long n = 1; n <= 3; ++n) {
        SCOPED_TRACE("failed step " + std::to_string(n));
        MakeFile(14, "14");
        {
            CCsv csv;
            m_pRecorder->m_pCsv = &csv;
            csv.Init(m_file, Result());
            csv.AppendToBuffer("t1;C;1");
            csv.AppendToBuffer("t2;C;2");
            dcs::win::seam::test::FailOperation(n, ENOSPC);
            csv.WriteBuffer();
            const auto [b9, lines] = countsOfFile();
            EXPECT_LE(b9, lines);
            // Space again: lines and count are complete.
            dcs::win::seam::test::FailOperation(0);
            csv.WriteBuffer();
            EXPECT_EQ(countsOfFile(), (std::pair<long, long>(16, 16)));
            // A line kept out when the file object goes (its last write fails).
            csv.AppendToBuffer("t3;C;3");
            dcs::win::seam::test::FailOperation(1, ENOSPC);
            m_pRecorder->m_pCsv = nullptr;
        }
        EXPECT_TRUE(dcs::win::seam::test::FaultHappened());
        dcs::win::seam::test::FailOperation(0);
        EXPECT_EQ(countsOfFile(), (std::pair<long, long>(16, 16)));
        CBasicError::ClearErrorList();
    }
}

TEST_F(CsvTest, CompleteFileHasLineFeeds)
{
    MakeFile(13, "13");
    CCsv csv;
    csv.Init(m_file, Result());
    csv.AppendToBuffer("t;C;1");
    std::string all;
    EXPECT_EQ(csv.GetCompleteFile(all), 0);
    EXPECT_EQ(all.find('\r'), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 7), "t;C;1;\n");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 14);
}

// A kill at any moment of the cut leaves the old file or the new one under the name.
TEST_F(CsvTest, KillDuringTheCutLeavesOldOrNewFile)
{
    constexpr int kLines = 60000;
    MakeFile(kLines, std::to_string(kLines));
    const std::string strOld = Raw();
    const std::string strAppended = "L60001;D;60001;\r\n";
    // Kills from before the start of the child's work to after its end (the cut takes a few
    // milliseconds here).
    for (int delayUs = 0; delayUs <= 80000; delayUs += 4000) {
        {
            std::ofstream f(m_file, std::ios::binary | std::ios::trunc);
            f << strOld;
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CCsv csv;
            csv.Init(m_file, Result(1));
            m_pIni->m_nMaxFileSize = 1;
            csv.AppendToBuffer("L60001;D;60001");
            csv.WriteBuffer();
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayUs));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string raw = Raw();
        if (raw == strOld || raw == strOld + strAppended) continue;
        // Otherwise the whole new file.
        const auto rows = PythonRows();
        const int nTotal = kLines + 1;
        const int nKept = 12 + static_cast<int>(nTotal * 0.8);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(nKept) + 1) << "delay " << delayUs;
        EXPECT_EQ(rows[0], "CRLF " + std::to_string(nKept) + " 0");
        EXPECT_EQ(rows.back(), "L60001|D|60001|");
    }
}

} // namespace
