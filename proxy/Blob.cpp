/*
 * Keeps pointer, size and capacity in step by changing them together inside one critical section.
 * Callers either empty and reallocate, grow with the contents kept, or hand over a finished array;
 * they then fill the bytes through the raw pointer and record how many are in use.
 */
#include "proxy/Blob.h"

#include "foundation/CriticalSection.h"
#include "proxy/ProxyTrace.h"

#include <algorithm>
#include <cstring>

CBlob::CBlob()
{
    InitializeCriticalSection(&m_cs);
}

// Delegating first initialises the lock that SetBufferSize enters, and lets the destructor run if
// the allocation throws.
CBlob::CBlob(unsigned long ulCapacity) : CBlob()
{
    SetBufferSize(ulCapacity);
}

CBlob::~CBlob()
{
    Clear();
    DeleteCriticalSection(&m_cs);
}

void CBlob::SetBufferSize(unsigned long ulLength)
{
    UseCricticalSection lock(&m_cs, "CBlob::SetBufferSize");
    const auto length = static_cast<std::uint32_t>(ulLength);
    if (length != m_ulCapacity || m_pData == nullptr) {
        delete[] m_pData;
        // Nulled before new, so a throwing allocation leaves no freed pointer for the destructor
        // to delete again.
        m_pData = nullptr;
        m_ulCapacity = 0;
        if (length > 0) m_pData = new BYTE[length];
        m_ulCapacity = length;
        WriteTrace("%s, new p= 0x%p, Len=%lu", "CBlob::SetBufferSize", static_cast<const void*>(m_pData),
                   static_cast<unsigned long>(length));
    }
    m_ulSize = 0;
}

void CBlob::ResizeBuffer(unsigned long ulLength)
{
    UseCricticalSection lock(&m_cs, "CBlob::ResizeBuffer");
    const auto length = static_cast<std::uint32_t>(ulLength);
    if (length == m_ulCapacity) return;
    // Allocated before the old buffer is freed, so a failed allocation leaves the blob unchanged.
    // With 10000 bytes in use, resizing to 60000 keeps all 10000; resizing to 4000 keeps 4000.
    BYTE* pNew = length > 0 ? new BYTE[length] : nullptr;
    const std::uint32_t keep = std::min(m_ulSize, length);
    if (keep > 0) std::memcpy(pNew, m_pData, keep);
    delete[] m_pData;
    m_pData = pNew;
    m_ulCapacity = length;
    m_ulSize = keep;
}

void CBlob::Clear()
{
    UseCricticalSection lock(&m_cs, "CBlob::Clear");
    delete[] m_pData;
    m_pData = nullptr;
    m_ulSize = 0;
    m_ulCapacity = 0;
}

void CBlob::Adopt(BYTE* pData, unsigned long ulLength)
{
    UseCricticalSection lock(&m_cs, "CBlob::Adopt");
    // Adopting the blob's own buffer must not reach the delete below, which would free the
    // contents being taken.
    if (pData == m_pData) {
        m_ulSize = m_ulCapacity = static_cast<std::uint32_t>(ulLength);
        return;
    }
    delete[] m_pData;
    m_pData = pData;
    m_ulSize = m_ulCapacity = pData ? static_cast<std::uint32_t>(ulLength) : 0;
}

unsigned long CBlob::GetSize() const
{
    UseCricticalSection lock(&m_cs);
    return m_ulSize;
}

BYTE* CBlob::GetData()
{
    UseCricticalSection lock(&m_cs);
    // The lock ends with this call; a later resize, Clear or Adopt can free the returned buffer.
    return m_pData;
}

const BYTE* CBlob::GetData() const
{
    UseCricticalSection lock(&m_cs);
    return m_pData;
}

unsigned long CBlob::GetCapacity() const
{
    UseCricticalSection lock(&m_cs);
    return m_ulCapacity;
}

void CBlob::SetSize(unsigned long ulSize)
{
    UseCricticalSection lock(&m_cs);
    m_ulSize = static_cast<std::uint32_t>(std::min<unsigned long>(ulSize, m_ulCapacity));
}
