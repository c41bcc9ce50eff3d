// Bulk buffers: vectors that grow from heap memory into bulk buffers and back keep their
// elements; a bulk buffer starts on a huge-page boundary and is usable whole, also when it is
// a kept one given out again.
#include "platform/storage/BulkMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace
{

TEST(BulkMemory, VectorsKeepTheirElementsAcrossTheThreshold)
{
    dcs::BulkVector<std::uint32_t> v;
    const std::size_t n = 3 * dcs::kBulkThreshold; // 12 bytes per 4 from the threshold on
    for (std::uint32_t i = 0; i < n; ++i)
        v.push_back(i * 2654435761u);
    ASSERT_GE(v.capacity() * sizeof(std::uint32_t), dcs::kBulkThreshold);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(v[i], i * 2654435761u) << i;
    v.resize(10);
    v.shrink_to_fit(); // back to the heap
    EXPECT_EQ(v[9], 9u * 2654435761u);
    dcs::BulkVector<std::uint32_t> copy(v);
    EXPECT_EQ(copy, v);
}

TEST(BulkMemory, BulkBuffersAreAlignedAndWhole)
{
    const std::size_t cb = (std::size_t{3} << 20) + 17;
    auto* p = static_cast<unsigned char*>(dcs::BulkAllocate(cb));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::uintptr_t{2} << 20), 0u);
    std::memset(p, 0xA5, cb);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[cb - 1], 0xA5);
    dcs::BulkFree(p, cb);
    // Of the same mapped size (whole huge pages): possibly the buffer just freed.
    for (int i = 0; i < 3; ++i) {
        auto* q = static_cast<unsigned char*>(dcs::BulkAllocate(std::size_t{4} << 20));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % (std::uintptr_t{2} << 20), 0u);
        std::memset(q, i, std::size_t{4} << 20);
        EXPECT_EQ(q[(std::size_t{4} << 20) - 1], i);
        dcs::BulkFree(q, std::size_t{4} << 20);
    }
    dcs::BulkFree(nullptr, cb);
    void* small = dcs::BulkAllocate(100);
    dcs::BulkFree(small, 100);
}

} // namespace
