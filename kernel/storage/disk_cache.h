#pragma once
// DiskCache: what the write cache and the read cache share: an open flag, a byte budget
// (capacity), the bytes currently held (used), the piece length and block size given to Open,
// one recursive lock, and the clock used to age entries.
//
// Open clears the cache and sets the capacity to kDefaultCacheCapacity (6 MiB); Close clears it.
// The capacity changes only through Open and the cache budget (SetCapacity). Used may briefly
// exceed a capacity that was just lowered; each cache brings it back under on its next insert.

#include <cstdint>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"

namespace vlk {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultCacheCapacity = 6 * kMiB;

class DiskCache {
public:
    DiskCache(const DiskCache&) = delete;
    DiskCache& operator=(const DiskCache&) = delete;

    // Clears the cache and starts with the default capacity. False when piece_length or
    // block_size is 0 (the cache stays closed).
    bool Open(uint32_t piece_length, uint32_t block_size) {
        ScopedLock hold(lock_);
        ClearEntries();
        used_ = 0;
        is_open_ = piece_length != 0 && block_size != 0;
        capacity_ = kDefaultCacheCapacity;
        piece_length_ = is_open_ ? piece_length : 0;
        block_size_ = is_open_ ? block_size : 0;
        return is_open_;
    }
    void Close() {
        ScopedLock hold(lock_);
        ClearEntries();
        used_ = 0;
        is_open_ = false;
    }
    virtual void SetCapacity(uint64_t bytes) {
        ScopedLock hold(lock_);
        capacity_ = bytes;
    }
    uint64_t Capacity() const {
        ScopedLock hold(lock_);
        return capacity_;
    }
    uint64_t Used() const {
        ScopedLock hold(lock_);
        return used_;
    }
    bool IsOpen() const {
        ScopedLock hold(lock_);
        return is_open_;
    }
    uint32_t PieceLength() const {
        ScopedLock hold(lock_);
        return piece_length_;
    }
    uint32_t BlockSize() const {
        ScopedLock hold(lock_);
        return block_size_;
    }
    // The cache lock; callers hold it around a sequence of operations (flush and add, read and
    // copy). Operations inside re-enter it on the same thread.
    RecursiveLock& Lock() const { return lock_; }

protected:
    explicit DiskCache(ClockSource clock) : clock_(clock ? std::move(clock) : DefaultClock()) {}
    virtual ~DiskCache() = default;
    virtual void ClearEntries() = 0;

    mutable RecursiveLock lock_;
    ClockSource clock_;
    bool is_open_ = false;
    uint64_t capacity_ = kDefaultCacheCapacity;
    uint64_t used_ = 0;
    uint32_t piece_length_ = 0;
    uint32_t block_size_ = 0;
};

}  // namespace vlk
