// Buffers of a megabyte and more that are filled as soon as they are made: a workbook's bytes,
// its cell index.
//
// Memory that a process touches for the first time is handed over one 4 KiB page per fault; in
// a fresh process a few megabytes of such pages can cost more than the work done in them. A
// bulk buffer is mapped on its own, in 2 MiB huge pages where the system gives them, with its
// pages made present in one call; a few freed ones are kept for the next buffer of their size
// (the next workbook a program opens). A smaller buffer comes from the heap as usual. Either
// way it behaves as memory from operator new (BulkAllocate throws std::bad_alloc).
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace dcs
{

// Buffers from this size on are bulk buffers (the heap maps buffers this large on their own
// too, each with fresh pages).
constexpr std::size_t kBulkThreshold = std::size_t{128} << 10;

void* BulkAllocate(std::size_t cb);
// Frees what BulkAllocate(cb) gave (the same cb); null does nothing.
void BulkFree(void* p, std::size_t cb) noexcept;

// An allocator over BulkAllocate. Elements made without a value are default-initialised, so a
// buffer about to be filled (a vector of bytes resized before a read) is not cleared first.
template <class T> struct BulkAllocator {
    using value_type = T;
    BulkAllocator() = default;
    template <class U> BulkAllocator(const BulkAllocator<U>&) noexcept {}
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(BulkAllocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { BulkFree(p, n * sizeof(T)); }
    template <class U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const BulkAllocator<U>&) const noexcept { return true; }
};

template <class T> using BulkVector = std::vector<T, BulkAllocator<T>>;

} // namespace dcs
