// ZStmObj3: a plain (non-compound) spreadsheet file as a stream, so that CXls reads and
// writes it like the "Workbook" stream of a compound file.
//
// The file is read into memory when it is opened; reads and seeks work on that copy. Writes go
// through to the file at once (and into the copy); a write never changes the file's size.
//
// Sharing is an advisory lock (flock) on the file, the same as for compound files:
//   ZSTM_READ_SHARED           no lock: the content at open is what the stream shows;
//   ZSTM_READWRITE_EXCLUSIVE   exclusive lock; a second exclusive opener fails.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/storage/Storage.h"

#include <atomic>

// Open styles of ZStmObj3::OpenFile (the values of the Windows file-open flags).
constexpr UINT ZSTM_READ_SHARED = 0x0040;         // read, deny none
constexpr UINT ZSTM_READWRITE_EXCLUSIVE = 0x0012; // read and write, exclusive

class ZStmObj3 final : public IStream
{
  public:
    ZStmObj3() = default;
    ZStmObj3(const ZStmObj3&) = delete;
    ZStmObj3& operator=(const ZStmObj3&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    // Writes into the file at the current position and into the copy. E_FAIL when the file
    // cannot be written, also for bytes beyond the file's end.
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    HRESULT Commit(DWORD grfCommitFlags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    HRESULT Clone(IStream** ppstm) override;

    // Opens the file (a native path) with one of the ZSTM_ styles and reads it into memory.
    // E_FAIL when it cannot be opened, locked or read whole.
    HRESULT OpenFile(const WCHAR* pwcsName, UINT nStyle);
    // Releases the copy and closes the file.
    void CloseFile();

  private:
    ~ZStmObj3();

    IStream* m_pInner = nullptr;
    std::atomic<ULONG> m_cRef{0};
    int m_hFile = -1;
    ULONGLONG m_qwSize = 0;
};
