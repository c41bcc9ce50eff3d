// The storage, stream and enumerator calls as the spreadsheet library uses them, and memory streams.
#include "platform/storage/tests/TestUtil.h"
#include "platform/testkit/FileBuilders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace storagetest;

namespace
{

// Checks the storage, stream and enumerator calls against a compound file fixture, then file
// recognition, non-ASCII paths and memory streams, all through reference-counted interfaces. Tests
// on this fixture share m_stg, which is opened before the test body and released after it. They
// reach streams from that root, so a test releases its streams, sub-storages and enumerators
// itself and frees the names that Stat and Next hand out. Many steps depend on the one before,
// above all on the current position of a stream or enumerator.
class V4File : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(OpenFile(FixturePath("v4_storage.xls"), kReadExclusive, &m_stg), S_OK); }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp failed, and then there may be no storage
        // to release.
        if (m_stg) m_stg->Release();
    }
    IStorage* m_stg = nullptr;
};

TEST_F(V4File, StreamNamesCompareCaseInsensitively)
{
    for (const char16_t* name : {u"Workbook", u"WORKBOOK", u"workbook", u"wOrKbOoK"}) {
        IStream* stm = OpenRead(m_stg, name);
        ASSERT_NE(stm, nullptr);
        STATSTG st{};
        ASSERT_EQ(stm->Stat(&st, STATFLAG_DEFAULT), S_OK);
        EXPECT_EQ(std::u16string(st.pwcsName), u"Workbook"); // the stored spelling
        EXPECT_EQ(st.type, STGTY_STREAM);
        // 73728 bytes are 18 sectors of 4096 bytes, so the stream ends exactly on a sector
        // boundary.
        EXPECT_EQ(st.cbSize.QuadPart, 73728u);
        // A name filled in under STATFLAG_DEFAULT belongs to the caller, so each turn of the loop
        // has to free its own.
        StorageFreeName(st.pwcsName);
        stm->Release();
    }
    // Case folding beyond ASCII: the sub-storage's stream "Notiz" and the storage "Ablage".
    IStorage* sub = nullptr;
    ASSERT_EQ(m_stg->OpenStorage(u"ABLAGE", nullptr, kReadExclusive, nullptr, 0, &sub), S_OK);
    IStream* stm = OpenRead(sub, u"nOTIZ");
    ASSERT_NE(stm, nullptr);
    const std::vector<BYTE> text = ReadWholeStream(stm);
    EXPECT_EQ(std::string(text.begin(), text.end()), "Zählerstände der Frühschicht");
    stm->Release();
    sub->Release();
}

TEST_F(V4File, MissingOrWrongKindOfElement)
{
    HRESULT hr = S_OK;
    EXPECT_EQ(OpenRead(m_stg, u"Book", &hr), nullptr);
    EXPECT_EQ(hr, STG_E_FILENOTFOUND);
    EXPECT_EQ(OpenRead(m_stg, u"Ablage", &hr), nullptr); // a storage, not a stream
    EXPECT_EQ(hr, STG_E_FILENOTFOUND);
    // The stored name "Workbook" is a prefix of this one; a comparison that stopped at the shorter
    // length would find it by mistake.
    EXPECT_EQ(OpenRead(m_stg, u"Workbook2", &hr), nullptr);
    EXPECT_EQ(hr, STG_E_FILENOTFOUND);
    IStorage* sub = nullptr;
    EXPECT_EQ(m_stg->OpenStorage(u"Workbook", nullptr, kReadExclusive, nullptr, 0, &sub), STG_E_FILENOTFOUND);
    EXPECT_EQ(sub, nullptr);
    IStream* stm = nullptr;
    // A missing name and a missing place for the result are told apart by their codes.
    EXPECT_EQ(m_stg->OpenStream(nullptr, nullptr, kReadExclusive, 0, &stm), STG_E_INVALIDNAME);
    EXPECT_EQ(m_stg->OpenStream(u"Workbook", nullptr, kReadExclusive, 0, nullptr), STG_E_INVALIDPOINTER);
}

TEST_F(V4File, EnumeratesElementsInTreeOrder)
{
    IEnumSTATSTG* e = nullptr;
    ASSERT_EQ(m_stg->EnumElements(0, nullptr, 0, &e), S_OK);
    STATSTG st[5] = {};
    ULONG got = 0;
    EXPECT_EQ(e->Next(5, st, &got), S_FALSE); // only three elements
    // This must stop the test on a mismatch, because the lines below read the names of st[0] to
    // st[2].
    ASSERT_EQ(got, 3u);
    // Compound-file order: shorter names first, then by upper-case text.
    EXPECT_EQ(std::u16string(st[0].pwcsName), u"Ablage");
    EXPECT_EQ(st[0].type, STGTY_STORAGE);
    EXPECT_EQ(std::u16string(st[1].pwcsName), u"Workbook");
    EXPECT_EQ(st[1].cbSize.QuadPart, 73728u);
    // The lengths are 6, 8 and 19, so this name comes last although its first character, 5, would
    // put it first in plain text order.
    EXPECT_EQ(std::u16string(st[2].pwcsName), u"\x05SummaryInformation");
    EXPECT_EQ(st[2].type, STGTY_STREAM);
    for (ULONG i = 0; i < got; ++i)
        StorageFreeName(st[i].pwcsName);

    EXPECT_EQ(e->Reset(), S_OK);
    // Two of three elements are passed, and the clone takes over that position: its first Next
    // gives the third element and its second finds nothing.
    EXPECT_EQ(e->Skip(2), S_OK);
    IEnumSTATSTG* copy = nullptr;
    ASSERT_EQ(e->Clone(&copy), S_OK);
    ASSERT_EQ(copy->Next(1, st, nullptr), S_OK);
    EXPECT_EQ(std::u16string(st[0].pwcsName), u"\x05SummaryInformation");
    StorageFreeName(st[0].pwcsName);
    EXPECT_EQ(copy->Next(1, st, nullptr), S_FALSE);
    // One element is left for e, so a skip of five falls short and says so with S_FALSE.
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Next(2, st, nullptr), STG_E_INVALIDPARAMETER); // a count needs somewhere to go
    copy->Release();
    e->Release();
}

TEST_F(V4File, StatOfTheRootAndQueryInterface)
{
    STATSTG st{};
    ASSERT_EQ(m_stg->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(Utf8(st.pwcsName), FixturePath("v4_storage.xls"));
    EXPECT_EQ(st.type, STGTY_STORAGE);
    EXPECT_EQ(st.grfMode, kReadExclusive);
    StorageFreeName(st.pwcsName);
    ASSERT_EQ(m_stg->Stat(&st, STATFLAG_NONAME), S_OK);
    // st still held the pointer freed above, so this shows that Stat overwrites the name with null
    // when none is wanted.
    EXPECT_EQ(st.pwcsName, nullptr);

    void* p = nullptr;
    ASSERT_EQ(m_stg->QueryInterface(IID_IStorage, &p), S_OK);
    EXPECT_EQ(p, m_stg);
    // QueryInterface added a reference although the pointer is the same, and it has to be given
    // back apart from the one TearDown releases.
    static_cast<IStorage*>(p)->Release();
    EXPECT_EQ(m_stg->QueryInterface(IID_IStream, &p), E_NOINTERFACE);
    // p still held the storage from the query before, so a refused query has to clear it.
    EXPECT_EQ(p, nullptr);
    IStream* stm = OpenRead(m_stg, u"Workbook");
    ASSERT_NE(stm, nullptr);
    ASSERT_EQ(stm->QueryInterface(IID_ISequentialStream, &p), S_OK);
    static_cast<IStream*>(p)->Release();
    stm->Release();
}

TEST_F(V4File, SeekReadAndClone)
{
    IStream* stm = OpenRead(m_stg, u"Workbook");
    ASSERT_NE(stm, nullptr);
    const std::vector<BYTE> all = ReadWholeStream(stm);
    ASSERT_EQ(all.size(), 73728u);
    // The stream begins with a BOF record of an Excel 97 workbook.
    EXPECT_EQ(all[0], 0x09);
    EXPECT_EQ(all[1], 0x08);

    struct Case {
        LONGLONG move;
        DWORD origin;
        HRESULT hr;
        // Where the stream must stand after the step, also when the step failed.
        std::uint64_t position;
    };
    // The steps run in order on one stream. 4090 plus 10 gives 4100; 8 before the end is 73720;
    // 73729 before the end would be -1, so it fails and leaves 73720, as does the unknown origin
    // 3.
    const Case cases[] = {
        {4090, STREAM_SEEK_SET, S_OK, 4090},  {10, STREAM_SEEK_CUR, S_OK, 4100},
        {-8, STREAM_SEEK_END, S_OK, 73720},   {-73729, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 73720},
        {5, 3, STG_E_INVALIDFUNCTION, 73720}, {100, STREAM_SEEK_END, S_OK, 73828}, // past the end is allowed
    };
    for (const Case& c : cases) {
        LARGE_INTEGER move{};
        move.QuadPart = c.move;
        ULARGE_INTEGER pos{};
        EXPECT_EQ(stm->Seek(move, c.origin, &pos), c.hr) << c.move;
        // A move by zero asks for the position separately, so the check does not lean on what a
        // failed Seek left in pos.
        LARGE_INTEGER zero{};
        ASSERT_EQ(stm->Seek(zero, STREAM_SEEK_CUR, &pos), S_OK);
        EXPECT_EQ(pos.QuadPart, c.position) << c.move;
    }
    BYTE buf[16];
    // Preset to a value other than 0, so that the check below proves Read stored its count.
    ULONG n = 7;
    EXPECT_EQ(stm->Read(buf, sizeof buf, &n), S_OK); // at the end: nothing, and no error
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER move{};
    move.QuadPart = 4090;
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    IStream* copy = nullptr;
    // The clone starts at 4090 but moves on its own: it reads up to 4106 while stm stays at 4090,
    // where CopyTo has to begin.
    ASSERT_EQ(stm->Clone(&copy), S_OK);
    ASSERT_EQ(copy->Read(buf, sizeof buf, &n), S_OK); // across the first 4096-byte sector boundary
    EXPECT_EQ(std::vector<BYTE>(buf, buf + n), std::vector<BYTE>(all.begin() + 4090, all.begin() + 4106));
    copy->Release();

    // CopyTo into a memory stream takes the rest of the stream.
    IStream* mem = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &mem), S_OK);
    ULARGE_INTEGER cb{}, r{}, w{};
    // The largest count asks for more than is there, so the copy ends with the source after 73728
    // - 4090 = 69638 bytes.
    cb.QuadPart = ~0ull;
    ASSERT_EQ(stm->CopyTo(mem, cb, &r, &w), S_OK);
    EXPECT_EQ(r.QuadPart, 73728u - 4090u);
    EXPECT_EQ(w.QuadPart, r.QuadPart);
    LARGE_INTEGER zero{};
    // The copy leaves mem positioned behind the bytes it wrote, so it is rewound before they are
    // compared.
    ASSERT_EQ(mem->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(ReadWholeStream(mem), std::vector<BYTE>(all.begin() + 4090, all.end()));
    mem->Release();
    stm->Release();
}

TEST(StgIsStorageFile, TellsCompoundFilesFromOthers)
{
    TempDir dir;
    // 600 bytes are more than a 512-byte header, so this file is refused for its content and not
    // for its length.
    WriteFile(dir.File("text.xls"), std::vector<BYTE>(600, 'x'));
    // The signature alone, with no header after it: opening reports a bad header, not a foreign
    // file.
    WriteFile(dir.File("short.xls"), std::vector<BYTE>{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        // S_FALSE means the file was examined and is no compound file; an error code means it
        // could not be examined.
        HRESULT isStorage;
        HRESULT open;
    };
    const Case cases[] = {
        {FixturePath("template.xls"), S_OK, S_OK},
        {FixturePath("v4_storage.xls"), S_OK, S_OK},
        {dir.File("text.xls"), S_FALSE, STG_E_FILEALREADYEXISTS},
        {dir.File("short.xls"), S_FALSE, STG_E_INVALIDHEADER},
        {dir.File("missing.xls"), STG_E_FILENOTFOUND, STG_E_FILENOTFOUND},
        {dir.File("nodir/missing.xls"), STG_E_FILENOTFOUND, STG_E_FILENOTFOUND},
        {dir.File("text.xls/below"), STG_E_PATHNOTFOUND, STG_E_PATHNOTFOUND},
        {dir.File(""), STG_E_ACCESSDENIED, STG_E_ACCESSDENIED},     // a directory
        {dir.File("fifo"), STG_E_ACCESSDENIED, STG_E_ACCESSDENIED}, // no wait for a writer
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StgIsStorageFile(Wide(c.path).c_str()), c.isStorage) << c.path;
        IStorage* stg = nullptr;
        EXPECT_EQ(OpenFile(c.path, kReadDenyNone, &stg), c.open) << c.path;
        if (stg) stg->Release();
    }
    EXPECT_EQ(StgIsStorageFile(nullptr), STG_E_INVALIDNAME);
    // A high surrogate with no partner has no UTF-8 form, so no path can be made from this name.
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(StgIsStorageFile(lone), STG_E_INVALIDNAME);
}

TEST(StgOpenStorage, FileNamesOutsideAsciiAreUtf8Paths)
{
    TempDir dir;
    const std::string path = dir.File("Größe.xls");
    WriteFile(path, ReadFile(FixturePath("small_gnumeric.xls")));
    std::u16string wide = Wide(dir.File(""));
    // Appended as a UTF-16 literal, so the umlaut and the sharp s reach the library without
    // passing through the test's own Wide.
    wide += u"Größe.xls";
    EXPECT_EQ(StgIsStorageFile(wide.c_str()), S_OK);
    IStorage* stg = nullptr;
    ASSERT_EQ(StgOpenStorage(wide.c_str(), nullptr, kReadWrite, nullptr, 0, &stg), S_OK);
    stg->Release();
}

TEST(MemoryStream, GrowsSeeksAndResizes)
{
    IStream* stm = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stm), S_OK);
    const BYTE hello[5] = {'h', 'e', 'l', 'l', 'o'};
    ULONG n = 0;
    ASSERT_EQ(stm->Write(hello, 5, &n), S_OK);
    EXPECT_EQ(n, 5u);
    LARGE_INTEGER move{};
    // Ten beyond the end of five bytes is position 15, and five more bytes make the size 20.
    move.QuadPart = 10;
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_END, nullptr), S_OK); // a gap beyond the end reads as zeros
    ASSERT_EQ(stm->Write(hello, 5, &n), S_OK);
    STATSTG st{};
    ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 20u);
    EXPECT_EQ(st.type, STGTY_STREAM);
    move.QuadPart = 0;
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<BYTE> expected = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(ReadWholeStream(stm), expected);

    ULARGE_INTEGER size{};
    size.QuadPart = 3;
    ASSERT_EQ(stm->SetSize(size), S_OK);
    // The position was at the old end, 20, which now lies past the new size of 3.
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(ReadWholeStream(stm), (std::vector<BYTE>{'h', 'e', 'l'}));
    move.QuadPart = -1;
    EXPECT_EQ(stm->Seek(move, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    // A non-null start value shows that the refused Clone sets its result to null.
    IStream* clone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(stm->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
    // A count of 0 shows that the refused Clone left no reference behind.
    EXPECT_EQ(stm->Release(), 0u);

    int block = 0;
    EXPECT_EQ(CreateStreamOnHGlobal(&block, FALSE, &stm), E_INVALIDARG);
    ASSERT_EQ(CreateStreamOnBytes({1, 2, 3}, &stm), S_OK);
    EXPECT_EQ(ReadWholeStream(stm), (std::vector<BYTE>{1, 2, 3}));
    stm->Release();
}

} // namespace
