// Rewriting bytes of an existing stream in place: the file changes exactly there, keeps its size,
// and python3-olefile reads the new bytes.
#include "platform/storage/tests/TestUtil.h"
#include "platform/testkit/FileBuilders.h"

#include <gtest/gtest.h>

using namespace storagetest;

namespace
{

std::vector<BYTE> OlefileStream(const std::string& path, const std::string& stream)
{
    const ProcessResult r = RunPython("import sys, olefile\n"
                                      "with olefile.OleFileIO(sys.argv[1]) as o:\n"
                                      "    print(o.openstream(sys.argv[2]).read().hex())\n",
                                      {path, stream});
    EXPECT_EQ(r.exitCode, 0);
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i + 1 < r.out.size() && r.out[i] != '\n'; i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
    return bytes;
}

HRESULT WriteAt(IStream* stm, std::uint64_t offset, const std::vector<BYTE>& bytes, ULONG* written = nullptr)
{
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(offset);
    const HRESULT hr = stm->Seek(pos, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    return stm->Write(bytes.data(), static_cast<ULONG>(bytes.size()), written);
}

struct WriteCase {
    const char* fixture;
    std::uint64_t offset; // inside the stream; several cross a sector or mini-sector boundary
};

class WriteThrough : public ::testing::TestWithParam<WriteCase>
{
};

TEST_P(WriteThrough, EightBytesLandInTheStreamAndNowhereElse)
{
    const WriteCase c = GetParam();
    TempDir dir;
    const std::string path = dir.File("copy.xls");
    const std::vector<BYTE> original = ReadFile(FixturePath(c.fixture));
    WriteFile(path, original);
    const std::vector<BYTE> before = OlefileStream(path, "Workbook");
    ASSERT_GT(before.size(), c.offset + 8);

    const std::vector<BYTE> patch = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    IStorage* stg = nullptr;
    ASSERT_EQ(OpenFile(path, kReadWrite, &stg), S_OK);
    IStream* stm = nullptr;
    ASSERT_EQ(stg->OpenStream(u"Workbook", nullptr, kReadWrite, 0, &stm), S_OK);
    ULONG written = 0;
    ASSERT_EQ(WriteAt(stm, c.offset, patch, &written), S_OK);
    EXPECT_EQ(written, 8u);
    // The write is in the file at once, before Commit or Release.
    std::vector<BYTE> expected = before;
    std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(OlefileStream(path, "Workbook"), expected);
    // And the open stream reads its own write.
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(c.offset);
    ASSERT_EQ(stm->Seek(back, STREAM_SEEK_SET, nullptr), S_OK);
    BYTE again[8] = {};
    ULONG n = 0;
    ASSERT_EQ(stm->Read(again, 8, &n), S_OK);
    EXPECT_EQ(std::vector<BYTE>(again, again + n), patch);
    EXPECT_EQ(stm->Commit(STGC_DEFAULT), S_OK);
    stm->Release();
    EXPECT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
    stg->Release();

    const std::vector<BYTE> after = ReadFile(path);
    ASSERT_EQ(after.size(), original.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i)
        changed += after[i] != original[i];
    EXPECT_LE(changed, 8u) << "only the bytes of the write may change";
    EXPECT_EQ(OlefileStream(path, "Workbook"), expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WriteThrough,
                         ::testing::Values(WriteCase{"template.xls", 1000},      // regular stream
                                           WriteCase{"template.xls", 508},       // across a 512-byte sector
                                           WriteCase{"small_gnumeric.xls", 100}, // mini stream
                                           WriteCase{"small_gnumeric.xls", 60},  // across a mini sector
                                           WriteCase{"v4_storage.xls", 4092}),   // across a 4096-byte sector
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             std::string name = info.param.fixture;
                             name = name.substr(0, name.find('.')) + "_at_" + std::to_string(info.param.offset);
                             return name;
                         });

TEST(WriteThrough, AcrossFragmentedSectorsOfBothKinds)
{
    TempDir dir;
    const std::string path = dir.File("fragmented.xls");
    cfbtest::CfbBuilder b(3);
    b.reverseChains = true;
    b.AddStream(0, u"Workbook", cfbtest::Pattern(9000, 1));
    b.AddStream(0, u"Klein", cfbtest::Pattern(1000, 2));
    WriteFile(path, b.Build());
    const std::vector<BYTE> patch = cfbtest::Pattern(700, 3); // spans 3 regular or 12 mini sectors

    IStorage* stg = nullptr;
    ASSERT_EQ(OpenFile(path, kReadWrite, &stg), S_OK);
    for (const char16_t* name : {u"Workbook", u"Klein"}) {
        IStream* stm = nullptr;
        ASSERT_EQ(stg->OpenStream(name, nullptr, kReadWrite, 0, &stm), S_OK);
        ASSERT_EQ(WriteAt(stm, 250, patch), S_OK);
        stm->Release();
    }
    stg->Release();
    for (const char* name : {"Workbook", "Klein"}) {
        std::vector<BYTE> expected =
            cfbtest::Pattern(std::string(name) == "Workbook" ? 9000 : 1000, std::string(name) == "Workbook" ? 1 : 2);
        std::copy(patch.begin(), patch.end(), expected.begin() + 250);
        EXPECT_EQ(OlefileStream(path, name), expected) << name;
    }
}

// A regular stream grows by sectors added at the end of the file (and by FAT sectors when the
// FAT is full); olefile reads the grown stream, and the other streams are untouched.
TEST(StreamGrowth, RegularStreamsGrowAndOtherStreamsStay)
{
    struct GrowCase {
        int version;
        std::uint64_t newSize;
        bool reverse; // the stream's chain runs backwards through the file
    };
    const GrowCase cases[] = {
        {3, 9100, false},  // inside its last sector
        {3, 9300, true},   // one more sector, after a backward chain
        {3, 90000, false}, // more sectors than the FAT lists: a second FAT sector
        {4, 20000, false}, // 4096-byte sectors
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.newSize);
        TempDir dir;
        const std::string path = dir.File("grow.xls");
        cfbtest::CfbBuilder b(c.version);
        b.reverseChains = c.reverse;
        b.AddStream(0, u"Workbook", cfbtest::Pattern(9000, 1));
        b.AddStream(0, u"Klein", cfbtest::Pattern(1000, 2));
        b.AddStream(0, u"Gross", cfbtest::Pattern(5000, 4));
        WriteFile(path, b.Build());

        IStorage* stg = nullptr;
        ASSERT_EQ(OpenFile(path, kReadWrite, &stg), S_OK);
        IStream* stm = nullptr;
        ASSERT_EQ(stg->OpenStream(u"Workbook", nullptr, kReadWrite, 0, &stm), S_OK);
        ULARGE_INTEGER size{};
        size.QuadPart = c.newSize;
        ASSERT_EQ(stm->SetSize(size), S_OK);
        const std::vector<BYTE> tail = cfbtest::Pattern(64, 5);
        ASSERT_EQ(WriteAt(stm, c.newSize - tail.size(), tail), S_OK); // the new end takes writes
        STATSTG st{};
        ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, c.newSize);
        stm->Release();
        stg->Release();

        std::vector<BYTE> expected = cfbtest::Pattern(9000, 1);
        expected.resize(c.newSize, 0);
        std::copy(tail.begin(), tail.end(), expected.end() - static_cast<std::ptrdiff_t>(tail.size()));
        EXPECT_EQ(OlefileStream(path, "Workbook"), expected);
        EXPECT_EQ(OlefileStream(path, "Klein"), cfbtest::Pattern(1000, 2));
        EXPECT_EQ(OlefileStream(path, "Gross"), cfbtest::Pattern(5000, 4));
        // And this library reads it back after a new open.
        ASSERT_EQ(OpenFile(path, kReadExclusive, &stg), S_OK);
        stm = OpenRead(stg, u"Workbook");
        ASSERT_NE(stm, nullptr);
        std::vector<BYTE> read(c.newSize + 10);
        ULONG n = 0;
        ASSERT_EQ(stm->Read(read.data(), static_cast<ULONG>(read.size()), &n), S_OK);
        read.resize(n);
        EXPECT_EQ(read, expected);
        stm->Release();
        stg->Release();
    }
}

TEST(WriteLimits, WritesPastTheEndOrWithoutWriteAccessChangeNothing)
{
    TempDir dir;
    const std::string path = dir.File("copy.xls");
    const std::vector<BYTE> original = ReadFile(FixturePath("small_gnumeric.xls"));
    WriteFile(path, original);

    IStorage* stg = nullptr;
    ASSERT_EQ(OpenFile(path, kReadWrite, &stg), S_OK);
    IStream* stm = nullptr;
    ASSERT_EQ(stg->OpenStream(u"Workbook", nullptr, kReadWrite, 0, &stm), S_OK);
    STATSTG st{};
    ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
    const std::uint64_t size = st.cbSize.QuadPart;
    const std::vector<BYTE> patch(8, 0x55);
    ULONG written = 99;
    EXPECT_EQ(WriteAt(stm, size - 4, patch, &written), STG_E_MEDIUMFULL); // straddles the end
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(WriteAt(stm, size + 100, patch), STG_E_MEDIUMFULL); // beyond the end
    EXPECT_EQ(WriteAt(stm, size - 8, patch), S_OK);               // exactly up to the end is fine
    // A stream in the mini stream keeps its size.
    ULARGE_INTEGER newSize{};
    newSize.QuadPart = size + 1;
    EXPECT_EQ(stm->SetSize(newSize), STG_E_UNIMPLEMENTEDFUNCTION);
    stm->Release();

    // A stream opened for reading in a read-write storage does not write.
    stm = OpenRead(stg, u"Workbook");
    ASSERT_NE(stm, nullptr);
    EXPECT_EQ(stm->Write(patch.data(), 8, nullptr), STG_E_ACCESSDENIED);
    stm->Release();
    // The structure is never changed.
    EXPECT_EQ(stg->CreateStream(u"Neu", kReadWrite, 0, 0, &stm), STG_E_UNIMPLEMENTEDFUNCTION);
    EXPECT_EQ(stg->DestroyElement(u"Workbook"), STG_E_UNIMPLEMENTEDFUNCTION);
    stg->Release();

    std::vector<BYTE> expected = original;
    const std::vector<BYTE> after = ReadFile(path);
    ASSERT_EQ(after.size(), original.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i)
        changed += after[i] != original[i];
    EXPECT_LE(changed, 8u);

    // A storage opened for reading gives no stream for writing.
    ASSERT_EQ(OpenFile(path, kReadExclusive, &stg), S_OK);
    EXPECT_EQ(stg->OpenStream(u"Workbook", nullptr, kReadWrite, 0, &stm), STG_E_ACCESSDENIED);
    stm = OpenRead(stg, u"Workbook");
    ASSERT_NE(stm, nullptr);
    EXPECT_EQ(stm->Write(patch.data(), 8, nullptr), STG_E_ACCESSDENIED);
    stm->Release();
    stg->Release();
    EXPECT_EQ(ReadFile(path), after);
}

} // namespace
