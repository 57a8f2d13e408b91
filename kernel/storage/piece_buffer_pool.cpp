/*
 * Lends byte buffers through leases that return them on destruction; one lock guards the shared
 * idle list, and the pool must outlive its leases.
 */
#include "kernel/storage/piece_buffer_pool.h"

#include <algorithm>
#include <utility>

namespace vlk {

// Clearing the source's pool_ leaves one lease to return the buffer.
PieceBufferPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), bytes_(std::move(other.bytes_)) {}

PieceBufferPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->Return(std::move(bytes_));
}

PieceBufferPool::Lease PieceBufferPool::Take(size_t length, bool zeroed) {
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!idle_.empty()) {
            bytes = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // Within the capacity a buffer keeps, neither resize nor fill touches the allocator.
    bytes.resize(length);
    // resize zeroes only bytes it appends, so a reused buffer still holds old data.
    if (zeroed) std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    return Lease(this, std::move(bytes));
}

size_t PieceBufferPool::IdleCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return idle_.size();
}

void PieceBufferPool::Return(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // A buffer not kept is freed with the parameter.
    if (idle_.size() < keep_ && bytes.capacity() > 0) idle_.push_back(std::move(bytes));
}

}  // namespace vlk
