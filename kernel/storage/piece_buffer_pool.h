#pragma once
// PieceBufferPool: piece-sized byte buffers reused by the piece store's flushes, verifications
// and slot moves.
//
// A download handles hundreds of pieces a second on a fast link, each through a buffer of a
// whole piece. A fresh buffer every time costs the page faults and zeroing of a megabyte, because
// the allocator gives blocks that large back to the system when they are freed; that was most of
// a task's CPU time. The pool keeps up to `keep` idle buffers; Take hands out one of them (or a
// new one) holding exactly the bytes asked for, all zero, and the lease returns it when it ends.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vlk {

class PieceBufferPool {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        std::vector<uint8_t>& bytes() { return bytes_; }

    private:
        friend class PieceBufferPool;
        Lease(PieceBufferPool* pool, std::vector<uint8_t> bytes)
            : pool_(pool), bytes_(std::move(bytes)) {}
        PieceBufferPool* pool_;
        std::vector<uint8_t> bytes_;
    };

    explicit PieceBufferPool(size_t keep = 4) : keep_(keep) {}
    PieceBufferPool(const PieceBufferPool&) = delete;
    PieceBufferPool& operator=(const PieceBufferPool&) = delete;

    // A buffer of exactly length bytes, all zero; with zeroed false, its bytes are whatever the
    // buffer held (for a caller that overwrites every byte).
    Lease Take(size_t length, bool zeroed = true);
    // Idle buffers kept now.
    size_t IdleCount() const;

private:
    void Return(std::vector<uint8_t> bytes);

    const size_t keep_;
    mutable std::mutex lock_;
    std::vector<std::vector<uint8_t>> idle_;
};

}  // namespace vlk
