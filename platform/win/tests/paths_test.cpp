/*
 * Checks how Windows path names are turned into native ones and back, and the Win32 calls that
 * report such names. The tests create files below the fixture's drive directories, ask for them by
 * names that differ in case, separators or extension, and expect the spelling on disk. Drive roots
 * and folders come from environment variables, so a test that wants a default has to unset the
 * variable first.
 */
#include "platform/win/Files.h"
#include "platform/win/Paths.h"

#include "win_test_support.h"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace dcs::win;
using dcs::win::test::ReadBytes;
using dcs::win::test::WriteBytes;

namespace
{

class PathsTest : public dcs::win::test::IsolatedTest
{
};

TEST_F(PathsTest, MapsDrivesSeparatorsAndCase)
{
    // These two files fix the spelling that the matching rows below must come back with.
    WriteBytes(driveC_ + "/ZarvoDcs/ZDcs.ini", "[general]\n");
    WriteBytes(driveD_ + "/Archiv/DCS/x.csv", "1");
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"C:\\ZARVODCS\\ZDCS.INI", driveC_ + "/ZarvoDcs/ZDcs.ini"}, // found without regard to case
        {"c:/zarvodcs/zdcs.ini", driveC_ + "/ZarvoDcs/ZDcs.ini"},
        {"C:\\\\ZarvoDcs\\.\\ZDcs.ini", driveC_ + "/ZarvoDcs/ZDcs.ini"},
        {"d:\\archiv\\dcs\\X.CSV", driveD_ + "/Archiv/DCS/x.csv"},
        {"C:\\ZARVODCS\\New\\File.txt", driveC_ + "/ZarvoDcs/New/File.txt"}, // missing part stays as spelled
        {"C:\\..\\..\\etc\\passwd", driveC_ + "/etc/passwd"},                // ".." stops at the drive root
        {"C:", driveC_},
        {"C:\\", driveC_},
        {"/usr/bin", "/usr/bin"},
        {"\\usr\\bin", "/usr/bin"},
        {"relative\\name.txt", "relative/name.txt"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToNativePath(c.path), c.expected) << c.path;

    // The file opens through its Windows name.
    HANDLE h = CreateFileA("C:\\ZARVODCS\\ZDCS.INI", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    // The file has 10 bytes where 16 were asked for. A short read still succeeds, and n, not a
    // terminator, gives the length.
    EXPECT_EQ(std::string(buf, n), "[general]\n");
    CloseHandle(h);
}

TEST_F(PathsTest, ProgramFilesAreFoundWithTheirExeName)
{
    // On disk the program has no extension, so UNITPROG.EXE must fall back to the name without it.
    // A file that really ends in .exe is found as such, and if neither exists the requested name
    // stays, extension included.
    WriteBytes(driveC_ + "/Units/unitprog", "#!/bin/sh\n");
    EXPECT_EQ(ToNativePath("C:\\UNITS\\UNITPROG.EXE"), driveC_ + "/Units/unitprog");
    WriteBytes(driveC_ + "/Units/real.exe", "x");
    EXPECT_EQ(ToNativePath("C:\\Units\\REAL.EXE"), driveC_ + "/Units/real.exe");
    EXPECT_EQ(ToNativePath("C:\\Units\\none.exe"), driveC_ + "/Units/none.exe");
}

TEST_F(PathsTest, DefaultRootsLieBelowTheDataDirectory)
{
    // With no variable for the drive, its root is the data directory plus "drive_" and the letter
    // in lower case, whichever case was asked for.
    SetEnv("DCS_DRIVE_E", std::nullopt);
    EXPECT_EQ(DriveRoot('e'), root_ + "/data/drive_e");
    EXPECT_EQ(ToNativePath("E:\\x"), root_ + "/data/drive_e/x");
    // This must follow the drive checks, which still need the fixture's data directory. Now the
    // base comes from XDG_DATA_HOME.
    SetEnv("DCS_DATA_DIR", std::nullopt);
    SetEnv("XDG_DATA_HOME", std::string("/xdg"));
    EXPECT_EQ(DataDirectory(), "/xdg/zarvodcs");
}

TEST_F(PathsTest, NativePathsComeBackInWindowsForm)
{
    // A path below a drive root gets that drive's letter, and the root itself keeps its backslash.
    // A path outside the drives just gets backslashes, which ToNativePath can undo.
    EXPECT_EQ(ToWindowsPath(driveC_ + "/ZarvoDcs/ZDcs.ini"), "C:\\ZarvoDcs\\ZDcs.ini");
    EXPECT_EQ(ToWindowsPath(driveD_), "D:\\");
    EXPECT_EQ(ToWindowsPath("/usr/bin/python3"), "\\usr\\bin\\python3");
    EXPECT_EQ(ToNativePath(ToWindowsPath("/usr/bin/python3")), "/usr/bin/python3");
}

TEST_F(PathsTest, FullPathNames)
{
    std::filesystem::create_directories(driveC_ + "/work");
    ASSERT_TRUE(SetCurrentDirectoryA("c:\\WORK"));
    char buf[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(sizeof buf, buf), 0u);
    EXPECT_STREQ(buf, "C:\\work");

    // The names are worked out as text, without the files existing. The drive letter keeps its
    // case, a closing separator stays, and ".." climbs neither above a drive root nor above a UNC
    // share.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"C:\\a\\.\\b\\..\\c.txt", "C:\\a\\c.txt"},
                 {"C:\\..\\x", "C:\\x"},
                 {"c:/a//b/", "c:\\a\\b\\"},
                 {"sub\\f.ini", "C:\\work\\sub\\f.ini"},
                 {"..\\up.ini", "C:\\up.ini"},
                 {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
                 {"/usr/./lib/../bin", "\\usr\\bin"}};
    for (const auto& c : cases) {
        LPSTR part = nullptr;
        DWORD n = GetFullPathNameA(c.in, sizeof buf, buf, &part);
        EXPECT_EQ(std::string(buf, n), c.out) << c.in;
    }
    LPSTR part = nullptr;
    GetFullPathNameA("C:\\dir\\file.txt", sizeof buf, buf, &part);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "file.txt");
    // The name has 15 characters. A call that fits returns 15, so a result above the given size
    // tells the caller to come back with 16 bytes.
    EXPECT_EQ(GetFullPathNameA("C:\\dir\\file.txt", 5, buf, nullptr), 16u); // too small: size with the zero
}

TEST_F(PathsTest, ModuleFileNames)
{
    char buf[4096];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    ASSERT_GT(n, 4u);
    std::string self(buf, n);
    EXPECT_EQ(self.substr(self.size() - 4), ".exe"); // the program's Windows name
    EXPECT_EQ(ToNativePath(self), ProgramPath());
    char small[8];
    // Unlike GetFullPathNameA, this call cuts the name to 7 characters and a zero and returns the
    // buffer size, so the error code is what tells of the cut.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::strlen(small), 7u);

    // Kept mapped after dlclose, as the system keeps its server libraries: the static state of
    // the platform code it carries stays reachable.
    void* lib = dlopen(DCS_WIN_TEST_MODULE, RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto handleOf = reinterpret_cast<HMODULE (*)()>(dlsym(lib, "dcs_win_test_module_handle"));
    ASSERT_NE(handleOf, nullptr);
    HMODULE module = handleOf();
    n = GetModuleFileNameA(module, buf, sizeof buf);
    char real[4096];
    ASSERT_NE(realpath(DCS_WIN_TEST_MODULE, real), nullptr);
    // The name must lead to the same file that realpath finds, and the bare file name must lead
    // back to the same handle.
    EXPECT_EQ(ToNativePath(std::string(buf, n)), real);
    std::string base = std::filesystem::path(DCS_WIN_TEST_MODULE).filename().string();
    EXPECT_EQ(GetModuleHandleA(base.c_str()), module);
    EXPECT_EQ(ModuleFileName(GetModuleHandleA(nullptr)), self);
    EXPECT_EQ(GetModuleHandleA("no_such_module.dll"), nullptr);
    dlclose(lib);
}

TEST_F(PathsTest, TempPathAndUniqueTempFiles)
{
    // TMP has no closing backslash here; GetTempPathA adds it.
    SetEnv("TMP", std::string("C:\\Temp"));
    std::filesystem::create_directories(driveC_ + "/Temp");
    char dir[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    EXPECT_STREQ(dir, "C:\\Temp\\");
    char a[MAX_PATH], b[MAX_PATH];
    // Number 0 asks for a free name and creates the file, so the second call has to choose
    // another. Three characters of the prefix are used: "zdcs" gives "zdc".
    UINT ua = GetTempFileNameA(dir, "zdcs", 0, a);
    UINT ub = GetTempFileNameA(dir, "zdcs", 0, b);
    ASSERT_NE(ua, 0u);
    ASSERT_NE(ub, 0u);
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_EQ(std::string(a).substr(0, 11), "C:\\Temp\\zdc");
    EXPECT_TRUE(FileExists(a));
    EXPECT_TRUE(FileExists(b));
    EXPECT_EQ(GetTempFileNameA(dir, "x", 0x12AB, a), 0x12ABu);
    EXPECT_STREQ(a, "C:\\Temp\\x12AB.TMP");
    EXPECT_FALSE(FileExists(a)); // a given number only forms the name
    EXPECT_EQ(GetTempFileNameA("C:\\NoSuchDir", "x", 0, a), 0u);
    SetEnv("TMP", std::nullopt);
}

} // namespace
