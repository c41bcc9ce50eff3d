// Sharing modes: exclusive opens exclude each other, in one process and across processes; a
// deny-none reader sees the file as it was when it opened it.
#include "platform/storage/tests/TestUtil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace storagetest;

namespace
{

// Opens one compound file through several storages at once and checks which pairs of access and
// share modes are granted. SetUp gives each test its own copy of the fixture, and Open leads to
// that one path, so opens within a test compete for the same file. The cases go from pairs in one
// process, through a stream that outlives its storage and a forked child, to a reader whose
// content must not move while the file is rewritten. Interface pointers are raw, so a test must
// release what it holds before it expects the file to be free.
class Sharing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_path = m_dir.File("shared.xls");
        WriteFile(m_path, ReadFile(FixturePath("template.xls")));
    }
    HRESULT Open(DWORD mode, IStorage** stg) const { return OpenFile(m_path, mode, stg); }

    TempDir m_dir;
    std::string m_path;
};

TEST_F(Sharing, ExclusiveOpenRefusesOthersUntilReleased)
{
    struct Case {
        DWORD first;
        DWORD second;
        HRESULT expected;
    };
    const Case cases[] = {
        {kReadWrite, kReadWrite, STG_E_SHAREVIOLATION},
        {kReadWrite, kReadExclusive, STG_E_SHAREVIOLATION},
        {kReadWrite, STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_SHAREVIOLATION},
        {kReadExclusive, kReadWrite, STG_E_SHAREVIOLATION},
        {STGM_READ | STGM_SHARE_DENY_WRITE, kReadWrite, STG_E_SHAREVIOLATION},
        {STGM_READ | STGM_SHARE_DENY_WRITE, STGM_READ | STGM_SHARE_DENY_WRITE, S_OK},
        {kReadWrite, kReadDenyNone, S_OK}, // a deny-none reader takes a copy and no lock
        {kReadDenyNone, kReadWrite, S_OK},
    };
    for (const Case& c : cases) {
        IStorage* first = nullptr;
        ASSERT_EQ(Open(c.first, &first), S_OK);
        IStorage* second = nullptr;
        EXPECT_EQ(Open(c.second, &second), c.expected) << std::hex << c.first << " then " << c.second;
        // A refused open must leave the pointer null and a granted one must fill it; comparing
        // both sides covers the two outcomes in one check.
        EXPECT_EQ(second == nullptr, FAILED(c.expected));
        if (second) second->Release();
        first->Release();
        // Released: the file is free again.
        ASSERT_EQ(Open(kReadWrite, &second), S_OK);
        second->Release();
    }
}

TEST_F(Sharing, AStreamKeepsTheLockAfterItsStorageIsReleased)
{
    IStorage* stg = nullptr;
    ASSERT_EQ(Open(kReadWrite, &stg), S_OK);
    IStream* stm = nullptr;
    ASSERT_EQ(stg->OpenStream(u"Workbook", nullptr, kReadWrite, 0, &stm), S_OK);
    // From here the stream holds the only reference the test has left, so the refusal below can
    // come only from the stream.
    stg->Release();
    IStorage* other = nullptr;
    EXPECT_EQ(Open(kReadWrite, &other), STG_E_SHAREVIOLATION);
    stm->Release();
    ASSERT_EQ(Open(kReadWrite, &other), S_OK);
    other->Release();
}

TEST_F(Sharing, ReadWriteOpenIsRefusedToAnotherProcess)
{
    // Two pipes order the processes: toParent reports that the child has tried its open, toChild
    // tells it to let go. Without them the parent could try before the child holds the file.
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        IStorage* stg = nullptr;
        const char ok = Open(kReadWrite, &stg) == S_OK ? 'y' : 'n';
        (void)!::write(toParent[1], &ok, 1);
        char go = 0;
        (void)!::read(toChild[0], &go, 1); // hold the file until the parent has tried
        // The process ends by _exit, which runs no destructors, so the release has to be explicit
        // and the fixture stays the parent's to tear down.
        if (stg) stg->Release();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    IStorage* stg = nullptr;
    EXPECT_EQ(Open(kReadWrite, &stg), STG_E_SHAREVIOLATION);
    EXPECT_EQ(Open(kReadExclusive, &stg), STG_E_SHAREVIOLATION);
    ASSERT_EQ(Open(kReadDenyNone, &stg), S_OK);
    stg->Release();
    (void)!::write(toChild[1], "g", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        ::close(fd);
    // waitpid has returned, so the child and its hold on the file are gone.
    ASSERT_EQ(Open(kReadWrite, &stg), S_OK);
    stg->Release();
}

TEST_F(Sharing, DenyNoneReaderKeepsWhatWasThereAtOpen)
{
    IStorage* reader = nullptr;
    ASSERT_EQ(Open(kReadDenyNone, &reader), S_OK);
    IStream* rs = OpenRead(reader, u"Workbook");
    ASSERT_NE(rs, nullptr);
    const std::vector<BYTE> atOpen = ReadWholeStream(rs);

    // Another writer changes the stream and even replaces the file's content meanwhile.
    IStorage* writer = nullptr;
    ASSERT_EQ(Open(kReadWrite, &writer), S_OK);
    IStream* ws = nullptr;
    ASSERT_EQ(writer->OpenStream(u"Workbook", nullptr, kReadWrite, 0, &ws), S_OK);
    // The patch lands at offset 0 of the stream, inside the range that the reader compares.
    const BYTE patch[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ws->Write(patch, 8, nullptr), S_OK);
    ws->Release();
    writer->Release();

    // Rewinds the same stream object that was open during the write, so the second read covers the
    // patched range again.
    LARGE_INTEGER zero{};
    ASSERT_EQ(rs->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(ReadWholeStream(rs), atOpen);
    rs->Release();
    // Streams opened later from the same storage show the content at open too.
    rs = OpenRead(reader, u"Workbook");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(ReadWholeStream(rs), atOpen);
    rs->Release();
    WriteFile(m_path, {}); // even a truncated file does not disturb it
    rs = OpenRead(reader, u"Workbook");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(ReadWholeStream(rs), atOpen);
    rs->Release();
    reader->Release();
}

TEST_F(Sharing, UnsupportedModesAreRefused)
{
    IStorage* stg = nullptr;
    // Nothing else has the file open here, so a refusal comes from the flags and not from a
    // sharing conflict.
    for (DWORD mode : {STGM_READWRITE | STGM_SHARE_DENY_NONE, STGM_READWRITE | STGM_SHARE_DENY_WRITE,
                       STGM_READ | STGM_TRANSACTED | STGM_SHARE_DENY_NONE, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | 3,
                       STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE, DWORD{0x70} | STGM_READ}) {
        EXPECT_EQ(Open(mode, &stg), STG_E_INVALIDFLAG) << std::hex << mode;
        EXPECT_EQ(stg, nullptr);
    }
}

} // namespace
