// Helpers shared by the stream and storage objects of platform/storage (internal).
#pragma once

#include "platform/storage/Storage.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace dcs::storage
{

// The position a Seek asks for: origin STREAM_SEEK_SET, _CUR (from `current`) or _END (from `size`).
// STG_E_INVALIDFUNCTION for an unknown origin or a position before 0 or beyond 2^63.
HRESULT SeekTarget(std::uint64_t current, std::uint64_t size, LARGE_INTEGER move, DWORD origin, std::uint64_t& target);

// Copies up to cb bytes from `from` (at its position) to `to`, as IStream::CopyTo does.
HRESULT CopyStream(IStream* from, IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten);

// A name for STATSTG::pwcsName (freed with StorageFreeName); null when memory is short.
LPOLESTR AllocName(const std::u16string& name);

// UTF-16 (zero-terminated) to UTF-8; false for an unpaired surrogate.
bool Utf16ToUtf8(const char16_t* text, std::string& out);

// Atomic reference count with the COM rules: starts at 1, the object deletes itself at 0.
template <class Self> class RefCount
{
  public:
    ULONG AddRefImpl() { return ++m_refs; }
    ULONG ReleaseImpl(Self* self)
    {
        const ULONG left = --m_refs;
        if (left == 0) delete self;
        return left;
    }

  private:
    std::atomic<ULONG> m_refs{1};
};

} // namespace dcs::storage
