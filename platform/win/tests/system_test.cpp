// Environment, computer and user name, locale names, version records and time conversions.
#include "platform/win/Environment.h"
#include "platform/win/Lcid.h"
#include "platform/win/Paths.h"
#include "platform/win/SystemTime.h"
#include "platform/win/VersionInfo.h"

#include "win_test_support.h"

#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

// Attaches a version record to this test program. The version test reads these same fields back
// through the Windows calls, so a change here needs the matching change there.
DCS_VERSION_INFO(.productName = "Win Tests", .productVersion = "1.0.10", .fileVersion = {1, 0, 10, 0},
                 .companyName = "ZarvoDcs", .legalCopyright = "Copyright (c) ZarvoDcs",
                 .fileDescription = "Platform tests", .internalName = "dcs_win_tests");

using namespace dcs::win;

namespace
{

class SystemTest : public dcs::win::test::IsolatedTest
{
};

TEST_F(SystemTest, EnvironmentNamesIgnoreCase)
{
    ASSERT_TRUE(SetEnvironmentVariableA("ZarvoDcsDir", "D:\\Zarvo"));
    char buf[64];
    // On success the result is the length without the zero, 8 for D:\Zarvo. The too small buffer
    // below gets 9, with the zero, so a caller detects the failure by a result larger than the
    // buffer.
    EXPECT_EQ(GetEnvironmentVariableA("ZARVODCSDIR", buf, sizeof buf), 8u);
    EXPECT_STREQ(buf, "D:\\Zarvo");
    EXPECT_EQ(GetEnvironmentVariableA("zarvodcsdir", buf, 4), 9u);       // too small: the size needed
    ASSERT_TRUE(SetEnvironmentVariableA("ZARVODCSDIR", "C:\\ZarvoDcs")); // updates the existing variable
    // The process environment itself distinguishes letter case. The update must therefore go to
    // the variable under its first spelling, and a second one in capitals must not appear.
    EXPECT_STREQ(std::getenv("ZarvoDcsDir"), "C:\\ZarvoDcs");
    EXPECT_EQ(std::getenv("ZARVODCSDIR"), nullptr);

    // Unknown names stay as written, percent signs included. In "100% of %zarvodcsdir%" the text
    // between the first two signs is no variable, so the second sign must still be able to open
    // the name that follows it.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"%ZARVODCSDIR%\\ZDcs.ini", "C:\\ZarvoDcs\\ZDcs.ini"},
                 {"%UNSET_VAR_X%\\a", "%UNSET_VAR_X%\\a"},
                 {"100% of %zarvodcsdir%", "100% of C:\\ZarvoDcs"},
                 {"%%", "%%"},
                 {"50%", "50%"},
                 {"", ""}};
    for (const auto& c : cases) {
        DWORD n = ExpandEnvironmentStringsA(c.in, buf, sizeof buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        // The returned count includes the zero, so even the empty string gives 1.
        EXPECT_EQ(n, std::strlen(c.out) + 1);
    }
    char cut[8];
    // The full result C:\ZarvoDcs\x has 13 characters, 14 with the zero. The buffer of 8 receives
    // seven of them and a terminating zero, while the return value still tells the full size.
    EXPECT_EQ(ExpandEnvironmentStringsA("%ZarvoDcsDir%\\x", cut, sizeof cut), 14u);
    EXPECT_STREQ(cut, "C:\\Zarv"); // cut to the buffer

    // A null value removes the variable, again whatever the spelling.
    ASSERT_TRUE(SetEnvironmentVariableA("zarvodcsdir", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("ZarvoDcsDir", buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    // An equals sign separates name and value in an environment entry, so a name that contains one
    // could not be found again.
    EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
}

TEST_F(SystemTest, ComputerAndUserName)
{
    char buf[256];
    DWORD n = sizeof buf;
    ASSERT_TRUE(GetComputerNameA(buf, &n));
    std::string name(buf, n);
    EXPECT_FALSE(name.empty());
    // A host name may carry a domain after a dot; the computer name has to be the first part
    // alone, in capitals.
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (char c : name)
        EXPECT_FALSE(c >= 'a' && c <= 'z');
    DWORD tiny = 1;
    EXPECT_FALSE(GetComputerNameA(buf, &tiny));
    // The failed call reports the space needed. As n was the length without the zero, that is n +
    // 1.
    EXPECT_EQ(tiny, n + 1);

    n = sizeof buf;
    ASSERT_TRUE(GetUserNameA(buf, &n));
    EXPECT_EQ(n, std::strlen(buf) + 1); // counted with the zero
    // The expected name comes from the effective user id of the process, not from an environment
    // variable such as USER, which could say something else.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(buf, pw->pw_name);
}

TEST(Locale, LanguageNamesOfTheSystemsLcids)
{
    // Several ids can share a language, such as 1034 and 3082 for Spanish. In 0x10407 the low 16
    // bits are 0x0407 = 1031, German, and the bits above select a sort order, so they must not
    // disturb the lookup. The last two ids have no entry and give an empty name.
    struct Case {
        LCID lcid;
        const char* name;
    } cases[] = {{1031, "German"},     {1033, "English"},    {1036, "French"},
                 {1034, "Spanish"},    {3082, "Spanish"},    {1040, "Italian"},
                 {1043, "Dutch"},      {1045, "Polish"},     {1049, "Russian"},
                 {1029, "Czech"},      {1038, "Hungarian"},  {1053, "Swedish"},
                 {1030, "Danish"},     {1044, "Norwegian"},  {1035, "Finnish"},
                 {2070, "Portuguese"}, {1046, "Portuguese"}, {1055, "Turkish"},
                 {1032, "Greek"},      {1041, "Japanese"},   {2052, "Chinese"},
                 {1028, "Chinese"},    {1042, "Korean"},     {1054, "Thai"},
                 {1050, "Croatian"},   {1051, "Slovak"},     {1060, "Slovenian"},
                 {1048, "Romanian"},   {1026, "Bulgarian"},  {1058, "Ukrainian"},
                 {0x10407, "German"},  {9999, ""},           {7, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageName(c.lcid), c.name) << c.lcid;
        if (!*c.name) continue;
        // The locale calls know every language the table names.
        char buf[255];
        // The returned count includes the zero, so 1 would mean an empty name.
        EXPECT_GT(GetLocaleInfoA(c.lcid, LOCALE_SENGLANGUAGE, buf, sizeof buf), 1) << c.lcid;
    }
    ASSERT_NE(FindLocale(2052), nullptr);
    EXPECT_STREQ(FindLocale(2052)->display, "Chinese (PRC)");
    EXPECT_STREQ(FindLocale(1031)->native, "Deutsch");
    EXPECT_EQ(LanguageName(LOCALE_USER_DEFAULT), LanguageName(dcs::UserLcid()));
}

// Reads one text field in two steps: the Translation entry gives language and code page, and these
// form the path of the string table. The low word is the language and comes first, so 0x04E40407
// becomes "040704e4". A failed step returns a marker in angle brackets, which the tests can
// compare like a normal value.
std::string QueryString(const std::vector<char>& block, const char* name)
{
    DWORD* translation = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &len))
        return "<no translation>";
    char sub[64];
    std::snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\%s", translation[0] & 0xFFFF, translation[0] >> 16,
                  name);
    char* value = nullptr;
    if (!VerQueryValueA(block.data(), sub, reinterpret_cast<LPVOID*>(&value), &len)) return "<missing>";
    EXPECT_EQ(len, std::strlen(value) + 1);
    // The pointer leads into the block; returning a std::string copies the text, so it stays valid
    // after the block is replaced.
    return value;
}

// Follows the order the Windows calls need: ask for the size, allocate, then fill. A file without
// a record gives an empty vector.
std::vector<char> VersionBlock(const std::string& path)
{
    // Starts at 1 so that the check below proves the call sets it to zero.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return {};
    std::vector<char> block(size);
    EXPECT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    return block;
}

TEST_F(SystemTest, VersionRecordsOfTheProgramALibraryAndAnotherProgram)
{
    char self[4096];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::vector<char> block = VersionBlock(self);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(QueryString(block, "ProductVersion"), "1.0.10");
    EXPECT_EQ(QueryString(block, "ProductName"), "Win Tests");
    EXPECT_EQ(QueryString(block, "LegalCopyright"), "Copyright (c) ZarvoDcs");
    EXPECT_EQ(QueryString(block, "FileVersion"), "1, 0, 10, 0");
    EXPECT_EQ(QueryString(block, "BuildDate"), __DATE__);
    EXPECT_EQ(QueryString(block, "Nothing"), "<missing>");
    char* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO info;
    // The block is a plain array of char, so the structure is copied out instead of being accessed
    // in place through a cast pointer.
    std::memcpy(&info, fixed, sizeof info);
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    // Two version parts share one DWORD, the first in the high word. 1.0 gives 0x00010000, and
    // 10.0 gives 0x000A0000 for the lower half.
    EXPECT_EQ(info.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info.dwFileVersionLS, 0x000A0000u);
    EXPECT_EQ(info.dwFileType, VFT_APP);
    char* any = nullptr;
    EXPECT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\000004e4\\ProductVersion",
                               reinterpret_cast<LPVOID*>(&any), &len)); // one table for every block
    EXPECT_EQ(ProgramProductVersion(), "1.0.10");

    block = VersionBlock(DCS_WIN_TEST_HELPER); // another program, by its file
    EXPECT_EQ(QueryString(block, "ProductVersion"), "1.0.7");
    EXPECT_EQ(QueryString(block, "CompanyName"), "ZarvoDcs");

    // Kept mapped after dlclose, as the system keeps its server libraries: the static state of
    // the platform code it carries stays reachable.
    void* lib = dlopen(DCS_WIN_TEST_MODULE, RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr);
    // The library hands out its own module handle. The pointer from dlopen belongs to another
    // interface and is not used as an HMODULE.
    auto handleOf = reinterpret_cast<HMODULE (*)()>(dlsym(lib, "dcs_win_test_module_handle"));
    char modulePath[4096];
    GetModuleFileNameA(handleOf(), modulePath, sizeof modulePath);
    block = VersionBlock(modulePath);
    EXPECT_EQ(QueryString(block, "ProductVersion"), "2.3.4");
    EXPECT_EQ(QueryVersionString(modulePath, "internalname").value_or(""), "win_test_module");
    dlclose(lib);

    // The two failures stay distinguishable: the shell exists but has no record, while the second
    // path names no file.
    EXPECT_EQ(GetFileVersionInfoSizeA("/bin/sh", nullptr), 0u); // a program without a record
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\none.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Time, FileTimeConversions)
{
    // The third member is the day of the week, which the conversion ignores: it is 0 here,
    // although the way back gives 3.
    SYSTEMTIME st{2009, 12, 0, 9, 10, 10, 40, 123};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    struct tm tm {
    };
    // struct tm counts years from 1900 and months from 0, so 109 and 11 mean December 2009. timegm
    // takes the fields as UTC, which keeps the comparison independent of the time zone of the
    // machine.
    tm.tm_year = 109;
    tm.tm_mon = 11;
    tm.tm_mday = 9;
    tm.tm_hour = 10;
    tm.tm_min = 10;
    tm.tm_sec = 40;
    struct timespec ts {
        timegm(&tm), 123000000
    };
    EXPECT_EQ(FileTimeToUInt64(ft), FileTimeToUInt64(FileTimeFromTimespec(ts)));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, 2009);
    EXPECT_EQ(back.wMonth, 12);
    EXPECT_EQ(back.wDay, 9);
    EXPECT_EQ(back.wDayOfWeek, 3); // a Wednesday
    EXPECT_EQ(back.wMilliseconds, 123);
    // Zero is the start of the FILETIME count, 1 January 1601, a Monday.
    FILETIME epoch = FileTimeFromUInt64(0);
    ASSERT_TRUE(FileTimeToSystemTime(&epoch, &back));
    EXPECT_EQ(back.wYear, 1601);
    EXPECT_EQ(back.wDayOfWeek, 1);
    // The 30th of February must be refused, not carried over into March.
    SYSTEMTIME bad{2009, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    FILETIME later = FileTimeFromUInt64(FileTimeToUInt64(ft) + 1);
    EXPECT_EQ(CompareFileTime(&ft, &later), -1);
    FILETIME local, utc;
    // Going to local time and back must give the same value, which can be checked without knowing
    // the offset of the machine.
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    EXPECT_EQ(FileTimeToUInt64(utc), FileTimeToUInt64(ft));
}

} // namespace
