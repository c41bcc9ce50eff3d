#include "platform/storage/BulkMemory.h"

#include <cstdint>
#include <mutex>
#include <sys/mman.h>

namespace
{
constexpr std::size_t kHugePage = std::size_t{2} << 20;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14
#endif

std::size_t MappedSize(std::size_t cb)
{
    return (cb + kHugePage - 1) / kHugePage * kHugePage;
}

// Mappings given back lately, kept present for the next buffer of the same mapped size (a
// program that opens one workbook after another): a few, and a few megabytes at most.
class Spare
{
  public:
    void* Take(std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& e : m_entries) {
            if (e.p != nullptr && e.size == size) {
                void* p = e.p;
                e.p = nullptr;
                m_total -= size;
                return p;
            }
        }
        return nullptr;
    }
    // False when the mapping is not kept (the caller unmaps it).
    bool Keep(void* p, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_total + size > kMaxTotal) return false;
        for (Entry& e : m_entries) {
            if (e.p == nullptr) {
                e = Entry{p, size};
                m_total += size;
                return true;
            }
        }
        return false;
    }

  private:
    static constexpr std::size_t kMaxTotal = std::size_t{16} << 20;
    struct Entry {
        void* p = nullptr;
        std::size_t size = 0;
    };
    std::mutex m_mutex;
    Entry m_entries[4];
    std::size_t m_total = 0;
};

Spare& Spares()
{
    static Spare* spare = new Spare; // never destroyed: buffers may be freed during exit
    return *spare;
}
} // namespace

void* dcs::BulkAllocate(std::size_t cb)
{
    if (cb < kBulkThreshold) return ::operator new(cb);
    const std::size_t size = MappedSize(cb);
    if (size < cb || size + kHugePage < size) throw std::bad_alloc();
    if (void* p = Spares().Take(size)) return p;
    // One huge page more than needed, so that the buffer can start on a huge-page boundary;
    // what lies before and after it is given back at once.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
    // Both are hints: without huge pages or the populate call the pages come on first touch.
    ::madvise(p, size, MADV_HUGEPAGE);
    ::madvise(p, size, MADV_POPULATE_WRITE);
    return p;
}

void dcs::BulkFree(void* p, std::size_t cb) noexcept
{
    if (p == nullptr) return;
    if (cb < kBulkThreshold) {
        ::operator delete(p);
        return;
    }
    const std::size_t size = MappedSize(cb);
    if (!Spares().Keep(p, size)) ::munmap(p, size);
}
