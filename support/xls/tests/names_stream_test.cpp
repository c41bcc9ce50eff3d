// Cell names, and the plain-file stream.
#include "platform/oleaut/CodePage.h"
#include "support/xls/StmObj3.h"
#include "support/xls/XlsText.h"
#include "support/xls/tests/XlsTestUtil.h"

#include <cstring>

using namespace xlstest;

namespace
{

// Covers two separate things: turning cell names into row and column numbers and back, and the
// stream over a plain file. The name tests are tables of inputs with expected results, edge cases
// included. The stream tests share a fixture that writes a 300-byte file of known content and
// opens it by COM rules, so each opened stream must be released. They check what reaches the disk,
// what a reader sees, the error codes, and how openers exclude each other.
TEST(CellNames, NameToRowAndColumn)
{
    struct Case {
        std::u16string name;
        int row, col;
    } cases[] = {
        {u"a1", 0, 0},   {u"A1", 0, 0},   {u"AA10", 9, 26},
        {u"Z3", 2, 25},  {u"BA2", 1, 52}, {u"IV65536", 65535, 255},
        {u"AB", -1, 27}, {u"C7x", 6, 2},  {u"A99999999999", 2147483646, 0},
    };
    for (const Case& c : cases) {
        int row = 123, col = 456;
        CXls::CellAsRowColumn(c.name, row, col);
        EXPECT_EQ(row, c.row) << XlsNarrow(c.name);
        EXPECT_EQ(col, c.col) << XlsNarrow(c.name);
    }
    for (const std::u16string bad : {u"A", u"1A", u"", u"A-1", u"Ä1"}) {
        int row = 0, col = 0;
        const auto err = ErrorOf([&] { CXls::CellAsRowColumn(bad, row, col); });
        ASSERT_TRUE(err) << XlsNarrow(bad);
        EXPECT_EQ(err->lErrorNo, XLSERR_ADDRESS_INVALID);
        EXPECT_EQ(err->strExtMsg, XlsNarrow(bad));
        EXPECT_EQ(err->strFunction, "CXls::CellAsRowColumn");
    }
}

TEST(CellNames, RowAndColumnToName)
{
    // Columns count in letters from A = 1, less one at the end: AA is 26 + 1 - 1 = 26, IV is 9 *
    // 26 + 22 - 1 = 255 and ZZ is 26 * 26 + 26 - 1 = 701.
    EXPECT_EQ(CXls::RefAsString(0, 0), "A1");
    EXPECT_EQ(CXls::RefAsString(9, 26), "AA10");
    EXPECT_EQ(CXls::RefAsString(3, 1), "B4");
    EXPECT_EQ(CXls::RefAsString(65535, 255), "IV65536");
    EXPECT_EQ(CXls::RefAsString(0, 701), "ZZ1");
    // -1 becomes 65535 in 16 bits, and the name shows one more.
    EXPECT_EQ(CXls::RefAsString(-1, 0), "A65536"); // rows as unsigned 16-bit numbers
}

class PlainStream : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path = dir.Path("plain.xls");
        // Each byte holds its own position modulo 256, so the tests can tell from a value where it
        // was read.
        std::vector<std::uint8_t> bytes(300);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a test opens the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 300);
        wpath = dcs::Utf8ToUtf16(path);
    }
    ZStmObj3* Open(UINT style)
    {
        auto* s = new ZStmObj3;
        // A new object starts with a count of zero, so this takes the first reference. It passes
        // to the caller; when opening fails it is released here and the result is null.
        s->AddRef();
        if (FAILED(s->OpenFile(wpath.c_str(), style))) {
            s->Release();
            return nullptr;
        }
        return s;
    }
    // Returns void because ASSERT_EQ needs that. A failed seek ends only this function, and the
    // calling test goes on.
    static void SeekTo(IStream* s, LONGLONG pos)
    {
        LARGE_INTEGER to{};
        to.QuadPart = pos;
        ASSERT_EQ(s->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    }
    TempDir dir;
    std::string path;
    std::u16string wpath;
};

TEST_F(PlainStream, WritesGoThroughAtOnceAndKeepTheSize)
{
    ZStmObj3* s = Open(ZSTM_READWRITE_EXCLUSIVE);
    ASSERT_NE(s, nullptr);
    SeekTo(s, 100);
    const std::uint8_t eight[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    ULONG written = 0;
    ASSERT_EQ(s->Write(eight, 8, &written), S_OK);
    EXPECT_EQ(written, 8u);
    const auto disk = ReadAll(path); // before the stream is closed
    ASSERT_EQ(disk.size(), 300u);
    EXPECT_EQ(std::memcmp(disk.data() + 100, eight, 8), 0);
    // The neighbours on both sides still hold their positions, so exactly eight bytes changed.
    EXPECT_EQ(disk[99], 99);
    EXPECT_EQ(disk[108], 108);
    // The copy in memory has them too.
    SeekTo(s, 98);
    // Reading starts at 98, so back[2] is position 100, the first byte written.
    std::uint8_t back[12] = {};
    ULONG got = 0;
    ASSERT_EQ(s->Read(back, 12, &got), S_OK);
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(back[2], 0xA0);
    // In place only: no byte beyond the end, the file keeps its size.
    SeekTo(s, 296);
    // 296 + 8 is 304, past the end at 300. The write is refused as a whole instead of being cut to
    // the four bytes that fit.
    EXPECT_EQ(s->Write(eight, 8, &written), E_FAIL);
    EXPECT_EQ(ReadAll(path).size(), 300u);
    s->Release();
}

TEST_F(PlainStream, ReaderSeesTheFileAsItWasWhenOpened)
{
    ZStmObj3* s = Open(ZSTM_READ_SHARED);
    ASSERT_NE(s, nullptr);
    {
        // Opened for input and output, so the file is not truncated. The block closes it, which
        // puts the changed byte on disk before the stream reads.
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(10);
        f.put(static_cast<char>(0xEE));
    }
    SeekTo(s, 10);
    std::uint8_t b = 0;
    ULONG got = 0;
    ASSERT_EQ(s->Read(&b, 1, &got), S_OK);
    // Still the value from SetUp, not 0xEE: the stream serves the content it took when it was
    // opened.
    EXPECT_EQ(b, 10);
    // A stream opened for reading cannot write.
    EXPECT_EQ(s->Write(&b, 1, &got), E_FAIL);
    s->Release();
}

TEST_F(PlainStream, InterfaceAnswers)
{
    ZStmObj3* s = Open(ZSTM_READ_SHARED);
    ASSERT_NE(s, nullptr);
    STATSTG st{};
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), E_NOTIMPL);
    ULARGE_INTEGER size{};
    EXPECT_EQ(s->SetSize(size), E_NOTIMPL);
    IStream* clone = nullptr;
    EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(s->Commit(0), E_NOTIMPL);
    std::uint8_t b;
    EXPECT_EQ(s->Read(&b, 1, nullptr), E_POINTER);
    EXPECT_EQ(s->Read(nullptr, 1, nullptr), E_POINTER);
    // Starts as a non-null value to show that a failed QueryInterface sets the pointer to null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(s->QueryInterface(IID_IStorage, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(s->QueryInterface(IID_IStream, &p), S_OK);
    EXPECT_EQ(p, static_cast<IStream*>(s));
    // AddRef in Open and the successful QueryInterface hold one reference each, so the count goes
    // from 2 to 1 and then to 0.
    EXPECT_EQ(s->Release(), 1u);
    EXPECT_EQ(s->Release(), 0u);

    // Without a file every call fails.
    auto* none = new ZStmObj3;
    none->AddRef();
    ULONG got = 0;
    EXPECT_EQ(none->Read(&b, 1, &got), E_FAIL);
    EXPECT_EQ(none->Write(&b, 1, &got), E_FAIL);
    EXPECT_EQ(none->OpenFile(u"/no/such/file.xls", ZSTM_READ_SHARED), E_FAIL);
    EXPECT_EQ(none->OpenFile(dcs::Utf8ToUtf16(dir.Path("")).c_str(), ZSTM_READ_SHARED), E_FAIL); // a directory
    none->Release();
}

TEST_F(PlainStream, ExclusiveOpenersExcludeEachOther)
{
    ZStmObj3* first = Open(ZSTM_READWRITE_EXCLUSIVE);
    ASSERT_NE(first, nullptr);
    // A second writer is refused while the first is open, but a shared reader gets in. Releasing
    // the first is enough to let the next writer open the file.
    EXPECT_EQ(Open(ZSTM_READWRITE_EXCLUSIVE), nullptr);
    ZStmObj3* reader = Open(ZSTM_READ_SHARED);
    EXPECT_NE(reader, nullptr);
    if (reader) reader->Release();
    first->Release();
    ZStmObj3* second = Open(ZSTM_READWRITE_EXCLUSIVE);
    EXPECT_NE(second, nullptr);
    if (second) second->Release();
}

} // namespace
