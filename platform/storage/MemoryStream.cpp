// Growable memory streams (CreateStreamOnHGlobal, CreateStreamOnBytes).
#include "platform/storage/Storage.h"
#include "platform/storage/StreamHelpers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dcs::storage
{
namespace
{

// Keeps a stream's bytes in one vector owned by the object and reads, writes and seeks in it
// through a single position. Write and SetSize both change the length through Resize, which sets
// the upper limit and turns allocation failures into STG_E_MEDIUMFULL. The position is independent
// of the length and may lie past the end: Read then gives nothing, and Write fills the gap with
// zeros. There is no lock, so callers on several threads must take turns. The two functions at the
// end create such streams, one from given bytes and one empty.
class MemoryStream final : public IStream
{
  public:
    explicit MemoryStream(std::vector<BYTE> bytes) : m_data(std::move(bytes)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.AddRefImpl(); }
    ULONG Release() override { return m_refs.ReleaseImpl(this); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pcbRead) *pcbRead = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        if (m_position >= m_data.size()) return S_OK;
        // Cuts the request at the end: with 10 bytes, position 7 and cb 8, 3 bytes are read.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(cb, m_data.size() - m_position));
        // pv may be null when cb is 0, and memcpy must not be given a null pointer.
        if (count > 0) std::memcpy(pv, m_data.data() + m_position, count);
        m_position += count;
        if (pcbRead) *pcbRead = static_cast<ULONG>(count);
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten) *pcbWritten = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        if (cb == 0) return S_OK;
        const std::uint64_t end = m_position + cb;
        // With 4 bytes, position 6 and cb 2, end is 8: the vector grows to 8, bytes 4 and 5 become
        // zero and the data lands in 6 and 7. A write inside the current length leaves the size
        // alone.
        if (end > m_data.size()) {
            const HRESULT hr = Resize(end);
            // The position has not moved yet, so a failed write leaves the stream as it was.
            if (FAILED(hr)) return hr;
        }
        std::memcpy(m_data.data() + m_position, pv, cb);
        m_position = end;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override
    {
        std::uint64_t target = 0;
        const HRESULT hr = SeekTarget(m_position, m_data.size(), dlibMove, dwOrigin, target);
        if (FAILED(hr)) return hr;
        m_position = target;
        if (plibNewPosition) plibNewPosition->QuadPart = target;
        return S_OK;
    }
    // Shrinking drops the tail and growing adds zeros; the position stays put in both cases.
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override { return Resize(libNewSize.QuadPart); }
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override
    {
        return CopyStream(this, pstm, cb, pcbRead, pcbWritten);
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override
    {
        if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
        if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
        std::memset(pstatstg, 0, sizeof *pstatstg);
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = m_data.size();
        // A fixed mode, as these streams are always writable; no name is set, whatever the flag
        // says.
        pstatstg->grfMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
        return S_OK;
    }
    HRESULT Clone(IStream** ppstm) override
    {
        if (ppstm) *ppstm = nullptr;
        return E_NOTIMPL;
    }

  private:
    ~MemoryStream() = default;
    friend class RefCount<MemoryStream>;

    HRESULT Resize(std::uint64_t size)
    {
        // Memory streams stay well below the address space; anything near it is refused.
        if (size > (std::uint64_t{1} << 40)) return STG_E_MEDIUMFULL;
        try {
            // If this throws, the vector keeps its old bytes and length.
            m_data.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        } catch (const std::length_error&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }

    RefCount<MemoryStream> m_refs;
    std::vector<BYTE> m_data;
    std::uint64_t m_position = 0;
};

} // namespace
} // namespace dcs::storage

// Takes the vector by value and moves it into the stream, so a caller that moves its bytes in
// avoids a copy. Reading starts at offset 0.
HRESULT CreateStreamOnBytes(std::vector<BYTE> bytes, IStream** ppstm)
{
    if (ppstm == nullptr) return E_INVALIDARG;
    *ppstm = new (std::nothrow) dcs::storage::MemoryStream(std::move(bytes));
    return *ppstm != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Makes an empty stream that owns its memory; with no handle to free, the delete flag has no
// effect.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL /*fDeleteOnRelease*/, IStream** ppstm)
{
    if (ppstm == nullptr) return E_INVALIDARG;
    *ppstm = nullptr;
    // Only a null handle is supported; an existing memory block is refused rather than copied.
    if (hGlobal != nullptr) return E_INVALIDARG;
    return CreateStreamOnBytes({}, ppstm);
}
