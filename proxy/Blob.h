// CBlob: the growable byte buffer in which the proxy builds and receives its messages. Every
// operation runs under the blob's own lock.
//
//   CBlob blob(14000);               // capacity 14000, size 0
//   blob.ResizeBuffer(60000);        // keeps the bytes in use
//   blob.SetSize(blob.GetSize() + n);
#pragma once

#include "platform/win/Sync.h"

#include <cstdint>

class CBlob
{
  public:
    // Empty: no buffer, size and capacity 0.
    CBlob();
    // Allocates the capacity (SetBufferSize).
    explicit CBlob(unsigned long ulCapacity);
    // Clear, then the lock is deleted.
    ~CBlob();
    CBlob(const CBlob&) = delete;
    CBlob& operator=(const CBlob&) = delete;

    // When the length differs from the capacity or there is no buffer: frees the buffer,
    // allocates exactly ulLength bytes (none for 0) and writes the trace line "CBlob::SetBufferSize,
    // new p= 0x..., Len=...". In every case the size becomes 0.
    void SetBufferSize(unsigned long ulLength);
    // When the length differs from the capacity: allocates exactly ulLength bytes and keeps the
    // bytes in use (as far as they fit); the size stays (or is cut to the new capacity).
    void ResizeBuffer(unsigned long ulLength);
    // Frees the buffer; size and capacity become 0.
    void Clear();
    // Takes over a buffer of ulLength bytes made with new[] as the blob's contents (size and
    // capacity ulLength), freeing the old one.
    void Adopt(BYTE* pData, unsigned long ulLength);

    // Bytes in use, the buffer (null when the capacity is 0) and its capacity.
    unsigned long GetSize() const;
    BYTE* GetData();
    const BYTE* GetData() const;
    unsigned long GetCapacity() const;
    // Sets the bytes in use (at most the capacity).
    void SetSize(unsigned long ulSize);

    // The blob's lock, for callers that use the buffer over several calls (enter it with
    // UseCricticalSection).
    CRITICAL_SECTION* GetLock() const { return &m_cs; }

  private:
    std::uint32_t m_ulSize = 0;
    BYTE* m_pData = nullptr;
    std::uint32_t m_ulCapacity = 0;
    mutable CRITICAL_SECTION m_cs;
};
