// What the storage reads equals what python3-olefile reads: element lists and every stream's bytes.
#include "platform/storage/tests/TestUtil.h"
#include "platform/testkit/FileBuilders.h"

#include <gtest/gtest.h>

using namespace storagetest;

namespace
{

class FixtureOracle : public ::testing::TestWithParam<const char*>
{
};

TEST_P(FixtureOracle, ElementsAndStreamsEqualOlefile)
{
    const std::string path = FixturePath(GetParam());
    const std::vector<std::string> expected = OlefileListing(path);
    ASSERT_FALSE(expected.empty());
    for (DWORD mode : {kReadDenyNone, kReadExclusive}) {
        IStorage* stg = nullptr;
        ASSERT_EQ(OpenFile(path, mode, &stg), S_OK) << GetParam();
        EXPECT_EQ(StorageListing(stg), expected) << GetParam();
        stg->Release();
    }
    // The same bytes opened from memory.
    const std::vector<BYTE> bytes = ReadFile(path);
    IStorage* stg = nullptr;
    ASSERT_EQ(StgOpenStorageOnMemory(bytes.data(), bytes.size(), &stg), S_OK);
    EXPECT_EQ(StorageListing(stg), expected);
    stg->Release();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureOracle,
                         ::testing::Values("template.xls", "template_gnumeric.xls", "small_gnumeric.xls",
                                           "v4_storage.xls", "biff7_gnumeric.xls"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

TEST(FixtureLayout, WorkbookStreamsAreWhereTheTestsExpectThem)
{
    // The write tests rely on one regular and one mini-stream "Workbook".
    struct Case {
        const char* file;
        bool mini;
    };
    for (const Case& c :
         {Case{"template.xls", false}, Case{"small_gnumeric.xls", true}, Case{"v4_storage.xls", false}}) {
        IStorage* stg = nullptr;
        ASSERT_EQ(OpenFile(FixturePath(c.file), kReadDenyNone, &stg), S_OK);
        IStream* stm = OpenRead(stg, u"Workbook");
        ASSERT_NE(stm, nullptr);
        STATSTG st{};
        ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart < 4096, c.mini) << c.file;
        stm->Release();
        stg->Release();
    }
}

// A file whose FAT needs more than the header's 109 sectors (over 7 MB; here two DIFAT sectors, over 15 MB), so that
// the DIFAT chain is used; made here rather than committed.
TEST(GeneratedOracle, LargeFileWithDifatEqualsOlefile)
{
    TempDir dir;
    cfbtest::CfbBuilder b(3);
    b.AddStream(0, u"Workbook", cfbtest::Pattern(16'000'000, 1));
    b.AddStream(0, u"\x05SummaryInformation", cfbtest::Pattern(1000, 2));
    const std::uint32_t sub = b.AddStorage(0, u"Ablage");
    b.AddStream(sub, u"Notiz", cfbtest::Pattern(5000, 3));
    const std::vector<BYTE> image = b.Build();
    ASSERT_GE(b.difatSectors.size(), 2u) << "the file must need DIFAT sectors";
    const std::string path = dir.File("large.xls");
    WriteFile(path, image);

    IStorage* stg = nullptr;
    ASSERT_EQ(OpenFile(path, kReadExclusive, &stg), S_OK);
    EXPECT_EQ(StorageListing(stg), OlefileListing(path));
    stg->Release();
}

TEST(GeneratedOracle, FragmentedChainsInBothVersionsEqualOlefile)
{
    TempDir dir;
    for (int version : {3, 4}) {
        cfbtest::CfbBuilder b(version);
        b.reverseChains = true; // no two neighbours of a chain are neighbours in the file
        b.AddStream(0, u"Workbook", cfbtest::Pattern(70'000, 4));
        b.AddStream(0, u"Klein", cfbtest::Pattern(3000, 5));
        b.AddStream(0, u"Leer", {});
        b.AddStream(0, u"Grenze", cfbtest::Pattern(4096, 6)); // exactly the cut-off: a regular stream
        const std::uint32_t s1 = b.AddStorage(0, u"Ebene1");
        const std::uint32_t s2 = b.AddStorage(s1, u"Ebene2");
        b.AddStream(s2, u"Tief", cfbtest::Pattern(100, 7));
        const std::string path = dir.File("fragmented" + std::to_string(version) + ".xls");
        WriteFile(path, b.Build());
        IStorage* stg = nullptr;
        ASSERT_EQ(OpenFile(path, kReadDenyNone, &stg), S_OK);
        EXPECT_EQ(StorageListing(stg), OlefileListing(path)) << "version " << version;
        stg->Release();
    }
}

} // namespace
