/*
 * Presents a plain file as an IStream. OpenFile loads the whole file into a memory stream; reads
 * and seeks go to that copy, and its position also decides where Write puts its bytes, first in
 * the file and then in the copy. Read, Write and Seek need a successful OpenFile before them, and
 * the last Release closes the file.
 */
#include "support/xls/StmObj3.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/FileSeam.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

ZStmObj3::~ZStmObj3()
{
    CloseFile();
}

HRESULT ZStmObj3::QueryInterface(REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IStream) {
        *ppvObject = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

// The count starts at 0, so whoever creates the object has to call AddRef before using it, as
// CXls::PrivatOpen does.
ULONG ZStmObj3::AddRef()
{
    return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG ZStmObj3::Release()
{
    // acq_rel makes the other threads' last uses visible to the thread that deletes.
    const ULONG n = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

HRESULT ZStmObj3::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (pv == nullptr || pcbRead == nullptr) return E_POINTER;
    if (m_pInner == nullptr) return E_FAIL;
    return m_pInner->Read(pv, cb, pcbRead);
}

HRESULT ZStmObj3::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    if (pcbWritten) *pcbWritten = 0;
    if (m_pInner == nullptr || m_hFile < 0) return E_FAIL;
    if (pv == nullptr && cb != 0) return E_POINTER;
    ULARGE_INTEGER pos{};
    LARGE_INTEGER zero{};
    // A move by 0 just reports the position. The test after it subtracts instead of adding, so no
    // sum can overflow: at position 90 of 100 bytes, 10 bytes pass and 11 are refused.
    if (FAILED(m_pInner->Seek(zero, STREAM_SEEK_CUR, &pos))) return E_FAIL;
    // In place only: the file keeps its size.
    if (pos.QuadPart > m_qwSize || cb > m_qwSize - pos.QuadPart) return E_FAIL;
    // The file first: the copy changes only with it.
    if (!dcs::win::seam::WriteAt(m_hFile, pv, cb, static_cast<off_t>(pos.QuadPart))) return E_FAIL;
    ULONG inner = 0;
    if (FAILED(m_pInner->Write(pv, cb, &inner)) || inner != cb) return E_FAIL;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
}

HRESULT ZStmObj3::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition)
{
    if (m_pInner == nullptr) return E_FAIL;
    return m_pInner->Seek(dlibMove, dwOrigin, plibNewPosition);
}

// CXls::GrowStream turns this result into an error, so a plain file takes an added string only
// within its present size.
HRESULT ZStmObj3::SetSize(ULARGE_INTEGER)
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*)
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::Commit(DWORD)
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::Revert()
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::Stat(STATSTG*, DWORD)
{
    return E_NOTIMPL;
}
HRESULT ZStmObj3::Clone(IStream**)
{
    return E_NOTIMPL;
}

HRESULT ZStmObj3::OpenFile(const WCHAR* pwcsName, UINT nStyle)
{
    if (pwcsName == nullptr) return E_FAIL;
    // An object that is open already gives up its old file and lock first.
    CloseFile();
    // 0x0012 has bit 1 set and opens for writing; 0x0040 has neither low bit and opens for
    // reading. The 0x10 in the first also asks for the lock below, where LOCK_NB makes a locked
    // file fail at once instead of waiting.
    const bool bWrite = (nStyle & 0x3u) != 0;
    const std::string name = dcs::Utf16ToUtf8(pwcsName);
    const int fd = ::open(name.c_str(), (bWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    auto fail = [fd]() {
        ::close(fd);
        return E_FAIL;
    };
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail();
    // Sharing: an exclusive opener holds the lock until the file is closed; a deny-none reader
    // takes none and works on its copy.
    if ((nStyle & 0x70u) == 0x10u && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail();
    if (st.st_size < 0 || static_cast<ULONGLONG>(st.st_size) > 0xFFFFFFFFu) return fail();
    std::vector<BYTE> block;
    try {
        block.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return fail();
    }
    std::size_t done = 0;
    // pread may return less than asked. A 0 before the end means that the file has become shorter,
    // and the open then fails.
    while (done < block.size()) {
        const ssize_t n = ::pread(fd, block.data() + done, block.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != block.size()) return fail();
    m_qwSize = block.size();
    IStream* inner = nullptr;
    const HRESULT hr = CreateStreamOnBytes(std::move(block), &inner);
    if (FAILED(hr)) {
        ::close(fd);
        return hr;
    }
    // Set last: until here Read, Write and Seek answer E_FAIL.
    m_pInner = inner;
    m_hFile = fd;
    return hr;
}

// May be called again on a closed object. Closing the descriptor also ends the flock lock.
void ZStmObj3::CloseFile()
{
    if (m_pInner) {
        m_pInner->Release();
        m_pInner = nullptr;
    }
    if (m_hFile >= 0) {
        ::close(m_hFile);
        m_hFile = -1;
    }
    m_qwSize = 0;
}
