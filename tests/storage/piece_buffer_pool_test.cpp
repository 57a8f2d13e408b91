/*
 * Exercises the pool by what a caller can observe: buffer address, length, contents and idle
 * count, with inner scopes ending leases so that their buffers go back.
 */
#include "kernel/storage/piece_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace vlk {
namespace {

bool AllZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(PieceBufferPoolTest, AReturnedBufferIsReusedAndComesBackZeroedAtTheAskedLength) {
    PieceBufferPool pool(2);
    const uint8_t* first;
    {
        PieceBufferPool::Lease lease = pool.Take(1 << 20);
        ASSERT_EQ(lease.bytes().size(), 1u << 20);
        EXPECT_TRUE(AllZero(lease.bytes()));
        // Dirties the buffer first; a fresh one is already zero, so the later zero check would
        // otherwise prove nothing about reuse.
        std::fill(lease.bytes().begin(), lease.bytes().end(), uint8_t{0xAB});
        first = lease.bytes().data();
    }
    EXPECT_EQ(pool.IdleCount(), 1u);
    // A shorter piece (the last one) reuses the same memory.
    PieceBufferPool::Lease again = pool.Take(40000);
    EXPECT_EQ(again.bytes().data(), first);
    EXPECT_EQ(again.bytes().size(), 40000u);
    EXPECT_TRUE(AllZero(again.bytes()));
    EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST(PieceBufferPoolTest, KeepsNoMoreIdleBuffersThanItsLimit) {
    PieceBufferPool pool(2);
    {
        PieceBufferPool::Lease a = pool.Take(16);
        PieceBufferPool::Lease b = pool.Take(16);
        PieceBufferPool::Lease c = pool.Take(16);
        // A moved lease returns its buffer once.
        std::optional<PieceBufferPool::Lease> moved(std::move(c));
    }
    // Locals die in reverse order: moved returns its buffer (1 idle), then b (2 idle), and a's
    // finds the limit reached and is not kept.
    EXPECT_EQ(pool.IdleCount(), 2u);
}

}  // namespace
}  // namespace vlk
