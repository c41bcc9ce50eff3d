// The file seam: every writer through it leaves the old file or the new one when any of its
// operations fails; the line appender leaves whole lines; the profile functions' mends (a
// folder that refuses the file beside, UTF-16 files).
#include "platform/win/FileSeam.h"
#include "platform/win/FileSeamTest.h"
#include "platform/win/Files.h"
#include "platform/win/Profile.h"

#include "win_test_support.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace dcs::win;
using dcs::win::test::ReadBytes;
using dcs::win::test::WriteBytes;
namespace fault = dcs::win::seam::test;

namespace
{

class FileSeamTest : public dcs::win::test::IsolatedTest
{
  protected:
    void TearDown() override
    {
        fault::FailOperation(0);
        IsolatedTest::TearDown();
    }
    // Files left in the folder besides the expected ones (stray beside files).
    std::vector<std::string> Names(const std::string& dir)
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// For each N up to the operations of one write: fail the Nth, then the file is the old one or
// the new one byte for byte, and no beside file is left.
TEST_F(FileSeamTest, EveryFailedStepLeavesTheOldOrTheNewFile)
{
    struct Case {
        const char* what;
        std::string native;
        std::string old;
        std::function<bool()> write;
    };
    const std::string ini = driveC_ + "/cfg/app.ini";
    const std::string csv = driveC_ + "/cfg/result.csv";
    const std::string copy = driveC_ + "/cfg/copy.bin";
    const std::string source = driveC_ + "/source.bin";
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 97)
        big[i] = static_cast<char>('a' + i % 26);
    WriteBytes(source, big);
    const Case cases[] = {
        {"INI key", ini, "[a]\r\nk=1\r\n; note\r\n[b]\r\nz=9\r\n",
         [] { return WritePrivateProfileStringA("a", "k", "22", "C:\\cfg\\app.ini") != FALSE; }},
        {"INI section", ini, "[a]\r\nk=1\r\n",
         [] { return WritePrivateProfileSectionA("new", "x=1\0y=2\0", "C:\\cfg\\app.ini") != FALSE; }},
        {"replace", csv, "a;b\r\n1;2\r\n", [] { return ReplaceFileContents("C:\\cfg\\result.csv", "c;d\r\n"); }},
        {"copy", copy, "old copy", [] { return CopyFileA("C:\\source.bin", "C:\\cfg\\copy.bin", FALSE) != FALSE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(driveC_ + "/cfg");
        WriteBytes(c.native, c.old);
        FlushProfileCache();
        fault::FailOperation(0);
        ASSERT_TRUE(c.write());
        const std::string fresh = ReadBytes(c.native);
        const unsigned long steps = fault::OperationCount();
        ASSERT_GE(steps, 3u); // at least write, sync, rename
        ASSERT_NE(fresh, c.old);
        const auto names = Names(driveC_ + "/cfg");
        for (unsigned long n = 1; n <= steps + 1; ++n) {
            SCOPED_TRACE("failed step " + std::to_string(n));
            WriteBytes(c.native, c.old);
            FlushProfileCache();
            fault::FailOperation(n);
            const bool ok = c.write();
            const std::string now = ReadBytes(c.native);
            EXPECT_TRUE(now == c.old || now == fresh) << now.substr(0, 80);
            EXPECT_EQ(ok, !fault::FaultHappened());
            if (ok) {
                EXPECT_EQ(now, fresh);
            }
            EXPECT_EQ(Names(driveC_ + "/cfg"), names);
        }
        EXPECT_FALSE(fault::OperationCount() < steps) << "the last run must have had no fault";
    }
}

// A failed write leaves no part of a line, whatever operation fails; lines flushed before stay.
TEST_F(FileSeamTest, AppenderNeverLeavesAPartialLine)
{
    const std::string path = driveC_ + "/history.csv";
    WriteBytes(path, "head;er\r\n");
    seam::LineAppender out;
    ASSERT_TRUE(out.Open(path));
    std::string expected = "head;er\r\n";
    for (unsigned long n = 1; n <= 6; ++n) {
        SCOPED_TRACE("failed step " + std::to_string(n));
        fault::FailOperation(n);
        for (unsigned long i = 0; i < 3; ++i) {
            const std::string line = "row" + std::to_string(n) + ";" + std::to_string(i) + ";" + std::string(40, 'v');
            out.Append(line, "\r\n");
            const bool ok = out.Flush();
            if (ok) expected += line + "\r\n";
            EXPECT_EQ(ok, i + 1 != n); // the nth flush is the nth operation
            EXPECT_EQ(ReadBytes(path), expected);
            EXPECT_EQ(out.Size(), static_cast<off_t>(expected.size()));
        }
    }
    fault::FailOperation(0);
    // Several lines of one flush are one unit; Close flushes.
    out.Append("a", "\n");
    out.Append("b", "\n");
    EXPECT_EQ(out.Pending(), 4u);
    fault::FailOperation(1);
    EXPECT_FALSE(out.Close());
    EXPECT_EQ(ReadBytes(path), expected);
    fault::FailOperation(0);
    ASSERT_TRUE(out.Open(path));
    out.Append("a", "\n");
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(ReadBytes(path), expected + "a\n");
}

// The folder refuses the file beside (simulated through the fault hook: the tests run as root,
// whom the kernel lets write into a read-only folder): a writable INI file is rewritten in
// place; a file without write permission still is not written.
TEST_F(FileSeamTest, IniInAFolderThatRefusesNewFilesIsRewrittenInPlace)
{
    const std::string native = driveC_ + "/ro/app.ini";
    WriteBytes(native, "[a]\r\nk=1\r\nlong=" + std::string(50, 'l') + "\r\n");
    struct stat before {
    };
    ASSERT_EQ(stat(native.c_str(), &before), 0);
    for (int err : {EACCES, EPERM}) {
        fault::FailOperation(1, err); // the creation of the file beside
        ASSERT_TRUE(WritePrivateProfileStringA("a", "k", err == EACCES ? "2" : "3", "C:\\ro\\app.ini"));
        EXPECT_TRUE(fault::FaultHappened());
        EXPECT_GE(fault::OperationCount(), 3u); // write, cut, flush
    }
    fault::FailOperation(1, EACCES);
    ASSERT_TRUE(WritePrivateProfileStringA("a", "long", nullptr, "C:\\ro\\app.ini")); // shorter: the rest is cut
    EXPECT_EQ(ReadBytes(native), "[a]\r\nk=3\r\n");
    struct stat after {
    };
    ASSERT_EQ(stat(native.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file, not a replacement
    EXPECT_EQ(ReadProfileString("C:\\ro\\app.ini", "a", "k", ""), "3");

    // Other failures of the beside file are failures.
    fault::FailOperation(1, ENOSPC);
    EXPECT_FALSE(WritePrivateProfileStringA("a", "k", "4", "C:\\ro\\app.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(ReadBytes(native), "[a]\r\nk=3\r\n");

    // A real read-only folder (checked only where the kernel refuses it, i.e. not as root).
    if (geteuid() != 0) {
        fault::FailOperation(0);
        ASSERT_EQ(chmod((driveC_ + "/ro").c_str(), 0555), 0);
        EXPECT_TRUE(WritePrivateProfileStringA("a", "k", "5", "C:\\ro\\app.ini"));
        EXPECT_EQ(ReadBytes(native), "[a]\r\nk=5\r\n");
        chmod((driveC_ + "/ro").c_str(), 0755);
    }
}

// A profile file that does not exist yet and whose first content cannot be written (a full
// disk at any step) is not left behind empty: a reader must not take an empty file for a
// written one. A failure of the folder sync alone leaves the written file.
TEST_F(FileSeamTest, AFailedFirstProfileWriteLeavesNoFile)
{
    const std::string native = driveC_ + "/first/counts.ini";
    std::filesystem::create_directories(driveC_ + "/first");
    fault::FailOperation(0);
    ASSERT_TRUE(WritePrivateProfileStringA("M01", "Type", "700", "C:\\first\\probe.ini"));
    const unsigned long steps = fault::OperationCount();
    std::filesystem::remove(driveC_ + "/first/probe.ini");
    for (unsigned long n = 1; n <= steps; ++n) {
        SCOPED_TRACE("failed step " + std::to_string(n));
        FlushProfileCache();
        fault::FailOperation(n, ENOSPC);
        const bool ok = WritePrivateProfileStringA("M01", "Type", "700", "C:\\first\\counts.ini") != FALSE;
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        if (n < steps) {
            EXPECT_FALSE(std::filesystem::exists(native));
        } else {
            EXPECT_EQ(ReadBytes(native), "[M01]\r\nType=700\r\n");
            std::filesystem::remove(native);
        }
        EXPECT_TRUE(Names(driveC_ + "/first").empty());
    }
    // Space again: the file is made.
    fault::FailOperation(0);
    ASSERT_TRUE(WritePrivateProfileStringA("M01", "Type", "700", "C:\\first\\counts.ini"));
    EXPECT_EQ(ReadBytes(native), "[M01]\r\nType=700\r\n");
}

std::string Utf16(const std::u16string& text)
{
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST_F(FileSeamTest, Utf16IniIsReadAndWrittenAsUtf16)
{
    const std::string native = driveC_ + "/u16.ini";
    WriteBytes(native, Utf16(u"; Kommentar\r\n[Allgemein]\r\nName=Größe\r\nZahl=42\r\n"));
    EXPECT_EQ(ReadProfileString("C:\\u16.ini", "Allgemein", "Name", "<none>"), "Größe");
    EXPECT_EQ(GetPrivateProfileIntA("allgemein", "zahl", 0, "C:\\u16.ini"), 42u);

    ASSERT_TRUE(WritePrivateProfileStringA("Allgemein", "Name", "Höhe", "C:\\u16.ini"));
    ASSERT_TRUE(WritePrivateProfileStringA("Neu", "Schlüssel", "ü", "C:\\u16.ini"));
    EXPECT_EQ(ReadBytes(native),
              Utf16(u"; Kommentar\r\n[Allgemein]\r\nName=Höhe\r\nZahl=42\r\n\r\n[Neu]\r\nSchlüssel=ü\r\n"));
    EXPECT_EQ(ReadProfileString("C:\\u16.ini", "Neu", "Schlüssel", "<none>"), "ü");

    // Python's configparser reads the file written as UTF-16 (an outside check of the bytes).
    const std::string cmd = "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                            "c.read(sys.argv[1], encoding='utf-16'); "
                            "sys.stdout.buffer.write((c['Allgemein']['name']+'|'+c['Neu']['schlüssel']).encode())\" " +
                            native;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), "Höhe|ü");

    // An ANSI file stays ANSI.
    WriteBytes(driveC_ + "/ansi.ini", "[a]\r\nk=1\r\n");
    ASSERT_TRUE(WritePrivateProfileStringA("a", "k", "ä", "C:\\ansi.ini"));
    EXPECT_EQ(ReadBytes(driveC_ + "/ansi.ini"), "[a]\r\nk=ä\r\n");
}

} // namespace
