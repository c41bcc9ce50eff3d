/*
 * Checks the private profile calls: reading ini files by Windows rules, changing them without
 * disturbing the rest, caching what was read, and writing from several threads and processes. A
 * test usually makes a file with MakeIni, uses the Windows name it returns for the calls, and
 * looks at the bytes through Native where the layout matters. A write puts a new file in place of
 * the old one, and reads may be served from a cache, so some tests change files or folders
 * directly and expect the next read to notice. Lists come back as zero-ended strings with one more
 * zero at the end, which the returned count leaves out.
 */
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"

#include "win_test_support.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace dcs::win;
using dcs::win::test::ReadBytes;
using dcs::win::test::WriteBytes;

namespace
{

class ProfileTest : public dcs::win::test::IsolatedTest
{
  protected:
    // Creates C:\cfg\<name> with the content; returns its Windows name.
    std::string MakeIni(const std::string& name, const std::string& content)
    {
        WriteBytes(driveC_ + "/cfg/" + name, content);
        return "C:\\cfg\\" + name;
    }
    // The same file by its native name, for checking its bytes or changing it without the profile
    // calls.
    std::string Native(const std::string& name) { return driveC_ + "/cfg/" + name; }

    static std::string Get(const std::string& file, const char* section, const char* key, const char* def = "<def>",
                           DWORD size = 256)
    {
        // The buffer has one byte more than the call is told of and is filled with '#'. The check
        // of buf[n] thus stays inside it even for n equal to size, and a missing terminator shows
        // up.
        std::vector<char> buf(size + 1, '#');
        DWORD n = GetPrivateProfileStringA(section, key, def, buf.data(), size, file.c_str());
        EXPECT_EQ(buf[n], '\0');
        return std::string(buf.data(), n);
    }
    // Keeps the zeros inside the list, where a plain conversion would stop at the first. Callers
    // pass n + 1 to include the closing zero: "a", "b" and the end make 5 bytes for a count of 4.
    static std::string List(const char* buf, DWORD n) { return std::string(buf, n); }
};

// Shared by the string and the integer test. [GENERAL] and [general] are the same section to a
// lookup that ignores case, so the keys of the later one can't be reached.
const char kReadFixture[] = "; comment before every section\r\n"
                            "orphan=1\r\n"
                            "[GENERAL]\r\n"
                            " a = 1 \r\n"
                            "quoted=\"a b\"\r\n"
                            "single='x y'\r\n"
                            "half=\"abc\r\n"
                            "plusone=+1\r\n"
                            "fortytwoA=42A\r\n"
                            "bfortytwo=B42\r\n"
                            "minus=-1\r\n"
                            "hex=0x10\r\n"
                            "empty=\r\n"
                            "noequals\r\n"
                            ";commented=5\r\n"
                            "dup=first\r\n"
                            "dup=second\r\n"
                            "[Second]\r\n"
                            "a=2\r\n"
                            "[general]\r\n"
                            "late=invisible\r\n";

TEST_F(ProfileTest, ReadsValuesWithWindowsRules)
{
    std::string ini = MakeIni("read.ini", kReadFixture);
    // A line without "=" has no value and gives the default, unlike "empty=", whose value is the
    // empty string. A line that starts with ";" stays a comment even if its whole text is asked
    // for as a key.
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"general", "a", "1"},        // "[GENERAL]" found as "general", " a " trimmed
        {"GENERAL", "A", "1"},        // keys ignore case
        {"general", "quoted", "a b"}, // one pair of quotes stripped
        {"general", "single", "x y"}, // single quotes too
        {"general", "half", "\"abc"}, // an unmatched quote stays
        {"general", "empty", ""},     // present but empty: no default
        {"general", "noequals", "<def>"},
        {"general", ";commented", "<def>"},
        {"general", "dup", "first"},    // the first key of a name wins
        {"general", "late", "<def>"},   // the first section of a name wins
        {"general", "orphan", "<def>"}, // lines before the first section are invisible
        {"second", "a", "2"},
        {"general", "missing", "<def>"},
        {"nosection", "a", "<def>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(ini, c.section, c.key), c.expected) << c.section << "." << c.key;
    EXPECT_EQ(Get(ini, "general", "missing", "dflt   "), "dflt"); // trailing blanks of the default go
    // A null default counts as an empty string.
    EXPECT_EQ(Get(ini, "general", "missing", nullptr), "");
}

TEST_F(ProfileTest, ReadsIntegersWithWindowsRules)
{
    std::string ini = MakeIni("int.ini", kReadFixture);
    // A number is read up to the first character that doesn't belong to it: "42A" gives 42. "B42"
    // starts with none and gives 0, not the default, which is kept for keys that are missing,
    // empty or without "=". The prefix 0x switches to hexadecimal, so 0x10 is 16.
    struct Case {
        const char* key;
        int expected;
    } cases[] = {{"plusone", 1},  {"fortytwoA", 42}, {"bfortytwo", 0}, {"minus", -1}, {"hex", 16},
                 {"missing", 77}, {"empty", 77},     {"noequals", 77}, {"a", 1}};
    // The call returns an unsigned number; the cast brings -1 back.
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("General", c.key, 77, ini.c_str())), c.expected) << c.key;
    // A missing file acts like a missing key: the default comes back.
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("General", "minus", 5, "C:\\cfg\\absent.ini")), 5);
}

TEST_F(ProfileTest, CutsValuesAndListsAsWindowsDoes)
{
    std::string value(300, 'v');
    value[253] = 'L'; // the last character that fits a 255-byte buffer
    std::string ini = MakeIni("long.ini", "[s]\nlong=" + value + "\nk1=1\nk2=2\n");
    char buf[255];
    std::memset(buf, '#', sizeof buf);
    // Of the 300 characters, 254 and the zero fit into 255 bytes. The returned nSize - 1 is the
    // sign that the value may have been cut.
    DWORD n = GetPrivateProfileStringA("s", "long", "", buf, sizeof buf, ini.c_str());
    EXPECT_EQ(n, 254u);
    EXPECT_EQ(std::string(buf), value.substr(0, 254));
    EXPECT_EQ(buf[253], 'L');

    // Key list "long\0k1\0k2\0\0" (12 bytes) into 8 bytes: the last string cut, two zeros, nSize - 2.
    char small[8];
    std::memset(small, '#', sizeof small);
    n = GetPrivateProfileStringA("s", nullptr, "", small, sizeof small, ini.c_str());
    EXPECT_EQ(n, 6u);
    // "long" and its zero take 5 bytes, "k" the sixth, and the two closing zeros the rest. So k1
    // is cut to "k", k2 is dropped, and the list still ends properly.
    EXPECT_EQ(std::string(small, 8), std::string("long\0k\0\0", 8));

    char one[1] = {'#'};
    // One byte has room for the terminator alone, so the count is 0 although the key has a value.
    EXPECT_EQ(GetPrivateProfileStringA("s", "k1", "", one, 1, ini.c_str()), 0u);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(ProfileTest, ReadsSectionsKeysAndSectionNamesAsLists)
{
    // Holds a key before the first section, a comment, loose blanks, a section without keys and a
    // line without "=", each of which the lists treat differently.
    std::string ini = MakeIni("lists.ini", "x=0\n[S]\na=1\n; note\n b = 2 \n[T]\n[U]\nflag\n");
    char buf[64];
    DWORD n = GetPrivateProfileSectionA("s", buf, sizeof buf, ini.c_str());
    // The comment is left out and " b = 2 " is tidied to "b=2". The expected 9 bytes include the
    // closing zero, so n is 8.
    EXPECT_EQ(List(buf, n + 1), std::string("a=1\0b=2\0\0", 9));
    n = GetPrivateProfileSectionNamesA(buf, sizeof buf, ini.c_str());
    EXPECT_EQ(List(buf, n + 1), std::string("S\0T\0U\0\0", 7));
    // A null section name lists the sections, with the same result as the call above; a section
    // with a null key lists its keys.
    n = GetPrivateProfileStringA(nullptr, nullptr, "", buf, sizeof buf, ini.c_str());
    EXPECT_EQ(List(buf, n + 1), std::string("S\0T\0U\0\0", 7));
    n = GetPrivateProfileStringA("S", nullptr, "", buf, sizeof buf, ini.c_str());
    EXPECT_EQ(List(buf, n + 1), std::string("a\0b\0\0", 5));
    // The section text keeps a line without "=", although a lookup of its value would give the
    // default.
    n = GetPrivateProfileSectionA("U", buf, sizeof buf, ini.c_str());
    EXPECT_EQ(List(buf, n + 1), std::string("flag\0\0", 6));
    // An empty section and a missing one look the same to the caller. Both zeros are written, so
    // code that walks the list stops at once.
    for (const char* empty : {"T", "missing"}) {
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(GetPrivateProfileSectionA(empty, buf, sizeof buf, ini.c_str()), 0u);
        EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
    }
}

TEST_F(ProfileTest, WritesKeepEverythingElseByteForByte)
{
    // Comments, a blank line and the spacing in "b = 2" are there to show up any reformatting by
    // the writes below.
    std::string ini = MakeIni("w.ini", "; header comment\r\n"
                                       "[one]\r\n"
                                       "a=1\r\n"
                                       "; inside comment\r\n"
                                       "b = 2\r\n"
                                       "\r\n"
                                       "[two]\r\n"
                                       "x=9\r\n");
    ASSERT_TRUE(WritePrivateProfileStringA("ONE", "A", "10", ini.c_str()));  // in place, key keeps its spelling
    ASSERT_TRUE(WritePrivateProfileStringA("one", "c", "3", ini.c_str()));   // after the section's last key
    ASSERT_TRUE(WritePrivateProfileStringA("three", "k", "v", ini.c_str())); // new section at the end
    // By now [three] follows, so this key must go into the middle of the file.
    ASSERT_TRUE(WritePrivateProfileStringA("two", "y", "8", ini.c_str()));
    // New keys stand before the blank line that closes their section, so c=3 joins b and not
    // [two]. A new section gets a blank line in front.
    EXPECT_EQ(ReadBytes(Native("w.ini")), "; header comment\r\n"
                                          "[one]\r\n"
                                          "a=10\r\n"
                                          "; inside comment\r\n"
                                          "b = 2\r\n"
                                          "c=3\r\n"
                                          "\r\n"
                                          "[two]\r\n"
                                          "x=9\r\n"
                                          "y=8\r\n"
                                          "\r\n"
                                          "[three]\r\n"
                                          "k=v\r\n");
    ASSERT_TRUE(WritePrivateProfileStringA("one", "b", nullptr, ini.c_str()));     // delete a key
    ASSERT_TRUE(WritePrivateProfileStringA("two", nullptr, nullptr, ini.c_str())); // delete a section
    ASSERT_TRUE(WritePrivateProfileStringA("one", "gone", nullptr, ini.c_str()));  // deleting nothing is fine
    // Deleting [two] took its header, its keys and the blank line after it. The blank line below
    // [one] belongs to [one] and stays.
    EXPECT_EQ(ReadBytes(Native("w.ini")), "; header comment\r\n"
                                          "[one]\r\n"
                                          "a=10\r\n"
                                          "; inside comment\r\n"
                                          "c=3\r\n"
                                          "\r\n"
                                          "[three]\r\n"
                                          "k=v\r\n");
    EXPECT_EQ(Get(ini, "one", "a"), "10");
    EXPECT_EQ(Get(ini, "one", "b"), "<def>");
}

TEST_F(ProfileTest, KeepsTheLineEndStyleAndCreatesFilesWithCrLf)
{
    std::string lf = MakeIni("lf.ini", "[s]\na=1"); // no line end at the end either
    // The last line must get its missing line end first, or the result would read "a=12" or
    // "a=1b=2". The new line ends in LF like the rest of the file.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "b", "2", lf.c_str()));
    EXPECT_EQ(ReadBytes(Native("lf.ini")), "[s]\na=1\nb=2\n");

    std::string fresh = "C:\\cfg\\new.ini";
    // The write creates the file but not its folder, so the folder has to be there.
    std::filesystem::create_directories(driveC_ + "/cfg");
    ASSERT_TRUE(WritePrivateProfileStringA("Info", "1", "700, 12", fresh.c_str()));
    EXPECT_EQ(ReadBytes(Native("new.ini")), "[Info]\r\n1=700, 12\r\n");

    // A folder that does not exist is not created.
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "C:\\nofolder\\x.ini"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(ProfileTest, WrittenFileIsReadByPythonConfigparser)
{
    std::string ini = MakeIni("py.ini", "; comment\r\n[General]\r\nDebugLevel=3\r\n\r\n[M01]\r\nType=700\r\n");
    // The lower-case name must find [General]; a second section of that name would change what the
    // script prints.
    ASSERT_TRUE(WritePrivateProfileStringA("general", "DateFormat", "DD.MM.YYYY", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("M02", "Type", "800", ini.c_str()));
    // [M02] is already at the end, so this key has to be put in before it.
    ASSERT_TRUE(WritePrivateProfileStringA("M01", "SerialNo", "4711", ini.c_str()));
    std::string out = driveC_ + "/py.out";
    // Prints each section as "name:key=value,..." with ";" between sections. ConfigParser turns
    // keys to lower case and leaves section names alone, hence "debuglevel" below "General". With
    // interpolation off, "%" in a value has no special meaning.
    std::string script = "import configparser,sys\n"
                         "c=configparser.ConfigParser(strict=False,interpolation=None)\n"
                         "c.read(sys.argv[1])\n"
                         "open(sys.argv[2],'w').write(';'.join(s+':'+','.join(k+'='+c[s][k] for k in c[s]) "
                         "for s in c.sections()))\n";
    RunResult r = RunProgram({"/usr/bin/python3", "-c", script, Native("py.ini"), out}, 30000);
    ASSERT_EQ(r.status, RunStatus::Exited);
    ASSERT_EQ(r.exitCode, 0u);
    EXPECT_EQ(ReadBytes(out), "General:debuglevel=3,dateformat=DD.MM.YYYY;M01:type=700,serialno=4711;M02:type=800");
}

TEST_F(ProfileTest, SectionWritesReplaceTheBodyOnly)
{
    std::string ini = MakeIni("sec.ini", "[a]\r\nold=1\r\n; c\r\n\r\n[b]\r\nx=1\r\n");
    // The form of a script's section text: lines in one string, CR LF separated.
    const char data[] = "k1=1\r\nk2=2\0\0\0";
    // CR LF inside the text separates lines just as a zero would. The old key and the comment go,
    // while the header keeps its spelling and the blank line before [b] stays.
    ASSERT_TRUE(WritePrivateProfileSectionA("A", data, ini.c_str()));
    EXPECT_EQ(ReadBytes(Native("sec.ini")), "[a]\r\nk1=1\r\nk2=2\r\n\r\n[b]\r\nx=1\r\n");
    // The literal's own terminator follows the written zero and so closes the list.
    const char list[] = "k1=1\0k2=2\0";
    ASSERT_TRUE(WritePrivateProfileSectionA("a", list, ini.c_str())); // the same data as a list: no change
    EXPECT_EQ(ReadBytes(Native("sec.ini")), "[a]\r\nk1=1\r\nk2=2\r\n\r\n[b]\r\nx=1\r\n");
    // An empty list removes the lines of the section; the null pointer used further down removes
    // the header as well.
    ASSERT_TRUE(WritePrivateProfileSectionA("b", "\0", ini.c_str())); // emptied, header stays
    ASSERT_TRUE(WritePrivateProfileSectionA("c", "z=26\0", ini.c_str()));
    EXPECT_EQ(ReadBytes(Native("sec.ini")), "[a]\r\nk1=1\r\nk2=2\r\n\r\n[b]\r\n\r\n[c]\r\nz=26\r\n");
    ASSERT_TRUE(WritePrivateProfileSectionA("a", nullptr, ini.c_str()));
    EXPECT_EQ(ReadBytes(Native("sec.ini")), "[b]\r\n\r\n[c]\r\nz=26\r\n");
}

TEST_F(ProfileTest, RefusesNamesAndValuesThatWouldChangeTheFileStructure)
{
    const std::string original = "[s]\r\na=1\r\n";
    std::string ini = MakeIni("inj.ini", original);
    // Written as given, each row would be read back as something else: the line breaks would start
    // a section [evil], "k=x" would become key "k", "[k" would look like a header and ";k" like a
    // comment.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {{"s", "k", "v\r\n[evil]\r\nx=1"},
                 {"s", "k\nx", "v"},
                 {"s", "k=x", "v"},
                 {"s]x", "k", "v"},
                 {"s", "[k", "v"},
                 {"s", ";k", "v"}};
    // The rows share one file, and its bytes are compared after the last refusal, so a change made
    // by any row would show.
    for (const auto& c : cases) {
        EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, ini.c_str())) << c.key;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Section lists are checked too: one entry that looks like a header makes the whole call fail.
    EXPECT_FALSE(WritePrivateProfileSectionA("s", "a=1\0[evil]\0", ini.c_str()));
    EXPECT_EQ(ReadBytes(Native("inj.ini")), original);
}

TEST_F(ProfileTest, BadFilesReadAsDefaultsAndWritesNeverCorruptThem)
{
    EXPECT_EQ(Get("C:\\cfg\\missing.ini", "s", "k"), "<def>");

    std::string binary("[s]\r\nk=1\r\n", 10);
    // The length is given because the piece begins with a zero, at which a plain C string would
    // already end.
    binary += std::string("\0\xff\xfe[x\x01=\x02\r\n", 10);
    binary += std::string(100000, 'z') + "=long line without section change\n";
    binary += "garbage line\n[t]\n\x80\x81=\x82\n";
    std::string ini = MakeIni("bad.ini", binary);
    // The keys before and after the damaged part must still be found, and names made of bytes
    // above 0x7F are compared as they are.
    EXPECT_EQ(Get(ini, "s", "k"), "1");
    EXPECT_EQ(Get(ini, "s", "missing"), "<def>");
    // This line stands before [t] and has no "=", so it gives no value there.
    EXPECT_EQ(Get(ini, "t", "garbage line"), "<def>");
    EXPECT_EQ(Get(ini, "t", "\x80\x81"), "\x82");
    ASSERT_TRUE(WritePrivateProfileStringA("u", "new", "v", ini.c_str()));
    EXPECT_EQ(ReadBytes(Native("bad.ini")), binary + "\r\n[u]\r\nnew=v\r\n"); // the first line's end style

    // A read-only file is not written.
    chmod(Native("bad.ini").c_str(), 0444);
    // Renaming a new file into place needs rights on the folder, not on the old file. The refusal
    // therefore depends on the file's own mode being looked at.
    EXPECT_FALSE(WritePrivateProfileStringA("u", "new", "w", ini.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get(ini, "u", "new"), "v");
}

TEST_F(ProfileTest, ReplacesTheFileAtomicallyAndSeesOutsideChanges)
{
    std::string ini = MakeIni("atomic.ini", "[s]\nk=1\n");
    struct stat before;
    ASSERT_EQ(stat(Native("atomic.ini").c_str(), &before), 0);
    // This read can fill the cache, so the read after the write shows whether old content is still
    // served.
    EXPECT_EQ(Get(ini, "s", "k"), "1");
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "2", ini.c_str()));
    struct stat after;
    ASSERT_EQ(stat(Native("atomic.ini").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino); // a new file renamed into place
    // The folder holds nothing but the ini file, so a temporary or lock file left beside it would
    // raise the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(driveC_ + "/cfg"), {}), 1); // no leftovers
    EXPECT_EQ(Get(ini, "s", "k"), "2");

    // Rewritten in place by another program with the same size and the old modification time:
    // the change time still tells the cached parse is stale.
    {
        // Mode "r+b" neither empties nor replaces the file, and the new text has the same 8 bytes
        // in length. Inode and size thus stay the same.
        std::FILE* f = std::fopen(Native("atomic.ini").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fputs("[s]\nk=3\n", f);
        std::fclose(f);
        // The call puts the modification time back, but the system sets the change time to the
        // present, and a program can't choose that one.
        struct timespec times[2] = {after.st_atim, after.st_mtim};
        utimensat(AT_FDCWD, Native("atomic.ini").c_str(), times, 0);
    }
    EXPECT_EQ(Get(ini, "s", "k"), "3");
}

TEST_F(ProfileTest, CachedReadsSeeEveryChangeAtOnce)
{
    std::string ini = MakeIni("case.ini", "[s]\nk=1\n");
    // The capitals differ from the name on disk, so the answer depends on what the folders contain
    // as well as on the file's content. The steps below change one or the other and read again
    // through this same name.
    const std::string request = "C:\\CFG\\CASE.INI";
    const std::string dir = driveC_ + "/cfg/";
    EXPECT_EQ(Get(request, "s", "k"), "1");
    EXPECT_EQ(Get(request, "s", "k"), "1"); // from the cache

    WriteBytes(dir + "tmp", "[s]\nk=2\n"); // replaced by rename, as editors and our writer do
    std::filesystem::rename(dir + "tmp", dir + "case.ini");
    EXPECT_EQ(Get(request, "s", "k"), "2");

    std::filesystem::rename(dir + "case.ini", dir + "case.bak"); // moved away, a new file in its place
    WriteBytes(dir + "case.ini", "[s]\nk=3\n");
    EXPECT_EQ(Get(request, "s", "k"), "3");

    // Both files now exist side by side, and the exact spelling wins over the match without case.
    // Once it is removed, the search leads back to case.ini and its 3.
    WriteBytes(dir + "CASE.INI", "[s]\nk=4\n"); // a file spelled exactly as requested appears
    EXPECT_EQ(Get(request, "s", "k"), "4");
    std::filesystem::remove(dir + "CASE.INI");
    EXPECT_EQ(Get(request, "s", "k"), "3");

    // Neither the ini file nor its own folder gets new content here; what breaks is the way to
    // them. After the folder is renamed back, the old value must return.
    std::filesystem::rename(driveC_ + "/cfg", driveC_ + "/moved"); // a folder above changes
    EXPECT_EQ(Get(request, "s", "k"), "<def>");
    std::filesystem::rename(driveC_ + "/moved", driveC_ + "/cfg");
    EXPECT_EQ(Get(request, "s", "k"), "3");

    // Nothing on disk changes in this step, only the environment. A cache that watched files and
    // folders alone would still answer 3.
    SetEnv("DCS_DRIVE_C", root_ + "/other"); // the drive now maps elsewhere
    EXPECT_EQ(Get(request, "s", "k"), "<def>");
    SetEnv("DCS_DRIVE_C", driveC_);
    std::filesystem::remove(dir + "case.ini");
    EXPECT_EQ(Get(request, "s", "k"), "<def>");

    // Through a symbolic link the file is replaced in another folder.
    WriteBytes(driveC_ + "/real/target.ini", "[s]\nk=5\n");
    std::filesystem::create_symlink(driveC_ + "/real/target.ini", dir + "link.ini");
    EXPECT_EQ(Get("C:\\cfg\\link.ini", "s", "k"), "5");
    // The new file is put in place in the target's folder, so the link and the folder it lies in
    // stay as they were. The cache has to watch the file behind the link.
    WriteBytes(driveC_ + "/real/tmp", "[s]\nk=6\n");
    std::filesystem::rename(driveC_ + "/real/tmp", driveC_ + "/real/target.ini");
    EXPECT_EQ(Get("C:\\cfg\\link.ini", "s", "k"), "6");
    // A rename onto the link's own name would turn it into a plain file, so the target has to be
    // the one replaced.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "7", "C:\\cfg\\link.ini")); // writes the target, keeps the link
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "link.ini"));
    EXPECT_EQ(Get("C:\\cfg\\link.ini", "s", "k"), "7");
}

TEST_F(ProfileTest, BareFileNamesLiveInTheWindowsDirectory)
{
    // A name without a folder stands for a file in C:\WINDOWS, not in the current directory, for
    // writing and reading alike.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", "bare.ini"));
    EXPECT_EQ(ReadBytes(driveC_ + "/WINDOWS/bare.ini"), "[s]\r\nk=v\r\n");
    EXPECT_EQ(Get("bare.ini", "s", "k"), "v");
}

TEST_F(ProfileTest, ConcurrentWritersInTwoProcessesLoseNoKey)
{
    // Each write replaces the whole file, so two processes that start from the same content would
    // drop each other's keys unless they take turns. A lost key shows in the count and in the
    // values below.
    std::string ini = MakeIni("shared.ini", "[keys]\r\n");
    PROCESS_INFORMATION pi[2];
    // Both children are started before either is waited for, so that their writes can overlap. The
    // prefixes p0_ and p1_ keep their keys apart.
    for (int i = 0; i < 2; ++i) {
        std::string cmd =
            std::string("\"") + DCS_WIN_TEST_HELPER + "\" ini-write " + ini + " keys p" + std::to_string(i) + "_ 500";
        STARTUPINFOA si{};
        ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi[i]));
    }
    for (auto& p : pi) {
        ASSERT_EQ(WaitForSingleObject(p.hProcess, 120000), WAIT_OBJECT_0);
        // Starts at a value other than 0, so a failed query can't pass for success.
        DWORD code = 99;
        GetExitCodeProcess(p.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(p.hProcess);
        CloseHandle(p.hThread);
    }
    // Two writers with 500 different keys each make 1000.
    EXPECT_EQ(ReadProfileKeyNames(ini, "keys").size(), 1000u);
    // The names must match those the helper made from its prefix, and each value is the key's own
    // number. ASSERT stops at the first wrong key instead of reporting hundreds.
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 500; ++i)
            ASSERT_EQ(ReadProfileString(ini, "keys", dcs::win::test::NumberedName("p", p, i), "?"), std::to_string(i));
}

TEST_F(ProfileTest, ConcurrentThreadsReadAndWrite)
{
    std::string ini = MakeIni("threads.ini", "[s]\nfixed=1\n");
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it while threads run. The
    // file name is captured by reference and stays alive until the joins below.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                std::string key = dcs::win::test::NumberedName("t", t, i);
                EXPECT_TRUE(WriteProfileString(ini, "s", key, std::to_string(i)));
                // Reads an untouched key between the writes: whatever the other threads are doing,
                // the file must look complete.
                EXPECT_EQ(ReadProfileString(ini, "s", "fixed", "?"), "1");
            }
        });
    for (auto& th : threads)
        th.join();
    // Three threads with 60 keys each make 180, and "fixed" is one more.
    EXPECT_EQ(ReadProfileKeyNames(ini, "s").size(), 181u);
}

} // namespace
