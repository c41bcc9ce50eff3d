/*
 * These tests run the advapi32-style registry calls and the RegReadString and RegWriteString
 * helpers against hives kept as text files under the fixture's root directory. Most tests write
 * keys or values through one route and check them through another: a second handle, different
 * letter case, another root key or a separate helper process. Others write a hive file by hand
 * before their first registry call, so that reading damaged text is put to the test. Key handles
 * are opened and closed within a test, and the size arguments are in/out, so they are set again
 * before a buffer is reused.
 */
#include "platform/win/Handle.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"

#include "win_test_support.h"

#include <cstring>
#include <thread>

using namespace dcs::win;
using dcs::win::test::ReadBytes;
using dcs::win::test::WriteBytes;

namespace
{

class RegistryTest : public dcs::win::test::IsolatedTest
{
  protected:
    // Runs the helper program with the given arguments and a limit of 60000 ms, and returns its
    // exit code. A time-out or failed start becomes 999, which differs from the 0 and 104 the
    // tests expect, so a helper that did not exit by itself cannot pass for a good result.
    static DWORD RunHelper(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{DCS_WIN_TEST_HELPER};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = RunProgram(all, 60000);
        return r.status == RunStatus::Exited ? r.exitCode : 999;
    }
};

constexpr LSTATUS kOk = ERROR_SUCCESS;

TEST_F(RegistryTest, KeysAndValuesWithWindowsRules)
{
    HKEY k = nullptr;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\INOSOFT GmbH\\VisiWin\\4.0", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, &disp),
              kOk);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    const char text[] = "ZDcsExe.DcsServiceItf";
    DWORD number = 42;
    const BYTE blob[] = {1, 0, 255};
    // The size passed for text includes the terminating zero: sizeof text is 22 for the 21 letters
    // of the string. The size checks further down rely on that count.
    ASSERT_EQ(RegSetValueExA(k, "Run", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), kOk);
    ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), kOk);
    ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, blob, sizeof blob), kOk);
    // A null value name addresses the default value of the key, which later enumerates with an
    // empty name. The 8 bytes are the seven letters of "default" and the zero.
    ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("default"), 8), kOk);
    RegCloseKey(k);

    // Names ignore case; buffers follow the RegQueryValueEx rules.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\inosoft gmbh\\VISIWIN\\4.0", 0, KEY_READ, &k), kOk);
    DWORD type = 0, size = 0;
    // A null data pointer asks for type and size alone and succeeds, so a caller can allocate the
    // buffer before a second call.
    ASSERT_EQ(RegQueryValueExA(k, "RUN", nullptr, &type, nullptr, &size), kOk);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof text);
    char small[4];
    size = sizeof small;
    // Four bytes cannot hold the 22 stored, so the call fails and changes size from 4 to 22, the
    // amount a retry needs.
    EXPECT_EQ(RegQueryValueExA(k, "Run", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    DWORD got = 0;
    // The size still holds 22 from the failed query. It must again state the real buffer size, or
    // the call could write past the four bytes of got.
    size = sizeof got;
    ASSERT_EQ(RegQueryValueExA(k, "count", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), kOk);
    EXPECT_EQ(got, 42u);
    EXPECT_EQ(RegQueryValueExA(k, "missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

    // Values enumerate in creation order.
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[64];
        // On entry cch is the capacity, on return the name length without the zero. It has to be
        // set again on each turn, or the length of a short name would become the capacity for the
        // next one.
        DWORD cch = sizeof name;
        LSTATUS st = RegEnumValueA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        // Just this code ends the loop normally. Any other failure stops the test at the assertion
        // below instead of looping on.
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(st, kOk);
        names.emplace_back(name, cch);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Run", "Count", "Blob", ""}));
    RegCloseKey(k);

    std::string v;
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\INOSOFT GmbH\\VisiWin\\4.0", "Run", v));
    // The helper drops the stored zero: had it been kept, v would hold 22 characters and differ
    // from the 21 of text.
    EXPECT_EQ(v, text);
    EXPECT_FALSE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\INOSOFT GmbH\\VisiWin\\4.0", "Count", v)); // not text
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RegReadString(HKEY_CURRENT_USER, "SOFTWARE\\INOSOFT GmbH\\VisiWin\\4.0", "Run", v)); // other hive
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrderAndDeleteWithTheirTree)
{
    // The keys in between come into being with the deeper ones: writing to Classes\A\deep\deeper
    // also creates A and deep. The creation order b, A, c differs from the expected A, b, c, so an
    // enumeration in creation order would fail.
    for (const char* key : {"Classes\\b", "Classes\\A\\deep\\deeper", "Classes\\c", "Classes\\A\\x"})
        ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, std::string("SOFTWARE\\") + key, "v", key));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Classes", 0, KEY_READ, &k), kOk);
    std::vector<std::string> subs;
    char name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != kOk) break;
        subs.emplace_back(name);
    }
    EXPECT_EQ(subs, (std::vector<std::string>{"A", "b", "c"}));
    DWORD count = 0;
    // The count covers direct children. Six keys lie below Classes (A, A\deep, A\deep\deeper, A\x,
    // b and c), yet the answer is 3.
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              kOk);
    EXPECT_EQ(count, 3u);

    HKEY a;
    // This handle is opened before the delete, to show what a handle reports once its key is gone.
    ASSERT_EQ(RegOpenKeyExA(k, "a", 0, KEY_READ, &a), kOk);
    ASSERT_EQ(RegDeleteKeyA(k, "A"), kOk); // with its subkeys
    HKEY gone;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Classes\\A\\deep", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // A itself never had a value "v", only keys below it did. ERROR_KEY_DELETED instead of
    // ERROR_FILE_NOT_FOUND therefore shows that the state of the key is checked before the value
    // is looked up.
    EXPECT_EQ(RegQueryValueExA(a, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    RegCloseKey(a);
    EXPECT_EQ(RegDeleteKeyA(k, "A"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(RegDeleteTreeA(k, nullptr), kOk); // empties the key, keeps it
    DWORD cch = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Classes", 0, KEY_READ, &k), kOk);
    RegCloseKey(k);
}

TEST_F(RegistryTest, ClassesRootIsTheMachineClassesKey)
{
    // The empty value name means the default value, the same one a null name addresses. It is
    // written through HKEY_CLASSES_ROOT and read below through HKEY_LOCAL_MACHINE in other letter
    // case, so both paths must lead to one key.
    ASSERT_TRUE(RegWriteString(HKEY_CLASSES_ROOT, "ZXls.XlsObj\\CLSID", "", "{08C8BB05-C3A5-11D5-A055-00A0C9E77613}"));
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{08C8BB05-C3A5-11D5-A055-00A0C9E77613}\\Programmable", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              kOk); // a key without values persists
    RegCloseKey(k);
    std::string v;
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "Software\\Classes\\zxls.xlsobj\\clsid", "", v));
    EXPECT_EQ(v, "{08C8BB05-C3A5-11D5-A055-00A0C9E77613}");
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Classes\\CLSID\\{08C8BB05-C3A5-11D5-A055-00A0C9E77613}\\Programmable", 0,
                            KEY_READ, &k),
              kOk);
    RegCloseKey(k);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED); // the root itself stays
}

TEST_F(RegistryTest, ValuesCrossProcessesBothWays)
{
    // The text holds a space, backslashes, an equals sign and quotes. It must survive both the
    // command line of the helper and the quoted form in the hive file.
    EXPECT_EQ(RunHelper({"reg-write", "HKLM", "SOFTWARE\\Zarvo\\Test", "Path", "C:\\Zarvo Dcs\\x=\"1\""}), 0u);
    std::string v;
    ASSERT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo\\Test", "Path", v));
    EXPECT_EQ(v, "C:\\Zarvo Dcs\\x=\"1\"");
    // A hive file is read line by line, so a line break inside a value has to be stored in a form
    // that does not split its entry.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo\\Test", "Back", "line1\nline2\ttab"));
    EXPECT_EQ(RunHelper({"reg-read", "HKLM", "software\\zarvo\\test", "back", "line1\nline2\ttab"}), 0u);
    // 104 is the code expected from the helper for a value that does not exist. Being different
    // from 999, it also proves that the helper ran to its end.
    EXPECT_EQ(RunHelper({"reg-read", "HKLM", "software\\zarvo\\test", "missing", ""}), 104u);
}

// Two threads start 20 helper processes apiece, one after the other, while this thread writes 20
// values itself. The names are all different, so a writer that saved the hive from an outdated
// copy would show up as a missing value.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    // Preset to 999, so that a slot its thread did not fill fails the comparison. Each thread
    // stores into its own element and the vector is read after the joins, so no lock is needed.
    std::vector<DWORD> codes(2, 999);
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([&, p] {
            // Each helper process writes one value; several processes run at a time.
            DWORD worst = 0;
            for (int i = 0; i < 20; ++i)
                worst = std::max(worst, RunHelper({"reg-write", "HKCU", "SOFTWARE\\Race",
                                                   dcs::win::test::NumberedName("p", p, i), "x"}));
            codes[static_cast<size_t>(p)] = worst;
        });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, "SOFTWARE\\Race", dcs::win::test::NumberedName("t", i), "y"));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(codes, (std::vector<DWORD>{0, 0}));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Race", 0, KEY_READ, &k), kOk);
    DWORD values = 0;
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    // Two threads with 20 values and 20 from this thread make 60.
    EXPECT_EQ(values, 60u);
    RegCloseKey(k);
}

TEST_F(RegistryTest, DamagedHiveFilesLoseOnlyTheirBadLines)
{
    // The file mixes good lines with an unclosed string, a dword and a hex byte with letters that
    // are no hex digits, and a line without any syntax. In the second key name %41 decodes to A,
    // while %ZZ is no valid escape and stays as written, which gives "A%ZZ".
    WriteBytes(root_ + "/registry/HKEY_LOCAL_MACHINE.reg", "ZarvoDcs registry 1\n"
                                                           "[SOFTWARE\\Good]\n"
                                                           "\"ok\"=sz:\"yes\"\n"
                                                           "\"bad\"=sz:\"unterminated\n"
                                                           "\"num\"=dword:zz\n"
                                                           "garbage \x01\xff\n"
                                                           "[SOFTWARE\\Good\\%41%ZZ]\n"
                                                           "\"hex\"=hex(3):01,0g\n"
                                                           "\"n\"=dword:0000002a\n");
    std::string v;
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good", "ok", v));
    EXPECT_EQ(v, "yes");
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good\\A%ZZ", 0, KEY_READ, &k), kOk);
    DWORD n = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size), kOk);
    // 0000002a is read as hexadecimal, so the value is 2 * 16 + 10 = 42. It follows a bad line,
    // which shows that reading goes on under the same key.
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(RegQueryValueExA(k, "hex", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    // A write keeps what could be read.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good", "new", "1"));
    // The write to the same key must carry along the entries that were read before, here "ok" and
    // the neighbouring subkey with the odd name.
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good", "ok", v));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good\\A%ZZ", 0, KEY_READ, &k), kOk);
    RegCloseKey(k);
}

TEST_F(RegistryTest, HiveKeysThatCouldNotBeOpenedAgainAreDropped)
{
    // An empty, NUL-holding or backslash-holding name would enumerate as a name that opens
    // its own parent, so a walk of the tree would never end.
    WriteBytes(root_ + "/registry/HKEY_LOCAL_MACHINE.reg", std::string("ZarvoDcs registry 1\n"
                                                                       "[SOFTWARE\\Good\\%00x]\n"
                                                                       "\"a\"=sz:\"1\"\n"
                                                                       "[SOFTWARE\\Good\\%5C]\n"
                                                                       "[SOFTWARE\\Good\\Child]\n"
                                                                       "\"b\"=sz:\"2\"\n"));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good", 0, KEY_READ, &k), kOk);
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != kOk) break;
        // Built from the returned length rather than up to the first zero, so a name with an
        // embedded NUL would appear in full and fail the comparison.
        names.emplace_back(name, cch);
    }
    RegCloseKey(k);
    EXPECT_EQ(names, std::vector<std::string>{"Child"});
    std::string v;
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Good\\Child", "b", v));
    EXPECT_EQ(v, "2");
}

TEST_F(RegistryTest, RefusesBadHandlesAndNames)
{
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(nullptr, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    // A value that is not null but also no handle given out must be refused as well. The cast
    // through uintptr_t widens it without sign extension, to 0x0000000080000003 in a 64-bit
    // program.
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u)), "x", 0, KEY_READ, &k),
              ERROR_INVALID_HANDLE);
    // Windows limits a key name to 255 characters, so 300 must be refused before a key is created.
    std::string longName(300, 'k');
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
}

} // namespace
