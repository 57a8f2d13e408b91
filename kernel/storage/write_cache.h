#pragma once
// WriteCache: received blocks waiting to be written to disk, so that each piece is written in one
// pass and usually verified from memory without reading it back.
//
// Entries (piece, offset, length, bytes) are kept in the order of their absolute position
// piece * piece_length + offset; a new entry goes after entries at an equal or lower position,
// except that a block arriving again at exactly the same place replaces the older copy (so a piece
// never holds two copies of one block). For every cached piece the cache remembers when its newest
// block arrived (whole seconds of the cache's clock).
//
// The cache is full when it holds capacity / block_size entries or more. It never writes to disk
// itself: the piece store decides how a piece is flushed. The seam is PieceFlusher: AddBlock runs
// the write policy and calls FlushPiece for each piece that must leave the cache; FlushPiece takes
// the piece's blocks out (Take, then Remove) and writes them.
//
//   AddBlock(p, ...):  flush every other piece idle for >= 60 s
//                      while full: flush the other piece whose newest block is oldest
//                      Add the block
//
// One recursive lock (Lock()) guards everything; AddBlock holds it throughout, so the flusher may
// call back into the cache on the same thread.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/storage/disk_cache.h"
#include "kernel/storage/index_types.h"

namespace vlk {

// Seconds after which a piece whose newest block is that old is flushed when a block of another
// piece arrives.
constexpr int64_t kWriteCacheIdleSeconds = 60;

// Seam to the piece store: writes one cached piece to disk (Take, Remove, slot writes).
class PieceFlusher {
public:
    virtual ~PieceFlusher() = default;
    virtual void FlushPiece(PieceIndex piece) = 0;
};

// (offset, length) of one block handed out by Take.
struct CachedBlock {
    uint32_t offset = 0;
    uint32_t length = 0;
    friend bool operator==(const CachedBlock& a, const CachedBlock& b) {
        return a.offset == b.offset && a.length == b.length;
    }
};

class WriteCache : public DiskCache {
public:
    explicit WriteCache(ClockSource clock = DefaultClock()) : DiskCache(std::move(clock)) {}

    // Stores a copy of the block; the piece's time becomes now. False (nothing stored) when the
    // cache is not open, length is 0 or the block passes the end of a piece.
    bool Add(PieceIndex piece, uint32_t offset, const uint8_t* data, uint32_t length);
    // Number of entries >= capacity / block_size.
    bool IsFull() const;
    // Among cached pieces other than `except`, the one whose newest block is oldest (the lowest
    // index on a tie); none when no other piece is cached.
    std::optional<PieceIndex> OldestPiece(std::optional<PieceIndex> except) const;
    // Cached pieces other than `except` whose newest block arrived at least age_seconds ago, in
    // ascending order.
    std::vector<PieceIndex> IdlePieces(std::optional<PieceIndex> except, int64_t age_seconds) const;
    // Copies every cached block of the piece into buffer (buffer_size bytes) at its offset and
    // lists the blocks in position order; blocks that would pass buffer_size are not copied or
    // listed. False when the piece has no cached block. The blocks stay cached until Remove.
    bool Take(PieceIndex piece, uint8_t* buffer, uint32_t buffer_size,
              std::vector<CachedBlock>& blocks_out) const;
    // Drops the piece's blocks and its time.
    void Remove(PieceIndex piece);

    // The write policy above, then Add. Returns Add's result.
    bool AddBlock(PieceIndex piece, uint32_t offset, const uint8_t* data, uint32_t length,
                  PieceFlusher& flusher);

    // Pieces with cached blocks, ascending.
    std::vector<PieceIndex> CachedPieces() const;
    bool Contains(PieceIndex piece) const;
    // Number of cached blocks of the piece / of all pieces.
    uint32_t BlockCount(PieceIndex piece) const;
    uint64_t EntryCount() const;

private:
    struct Entry {
        PieceIndex piece;
        uint32_t offset = 0;
        std::vector<uint8_t> bytes;
    };

    void ClearEntries() override;
    // The storage of a block that left, for the next block to arrive.
    std::vector<uint8_t> TakeSpare();
    void KeepSpare(std::vector<uint8_t> bytes);
    int64_t NowSeconds() const;
    bool Acceptable(uint32_t offset, uint32_t length) const;
    uint64_t Position(PieceIndex piece, uint32_t offset) const {
        return uint64_t{piece.value} * piece_length_ + offset;
    }

    // Absolute position -> entry (a block at an occupied position replaces the older copy).
    std::map<uint64_t, Entry> entries_;
    // Piece -> time its newest block arrived.
    std::map<uint32_t, int64_t> piece_times_;
    // Storage of blocks that left the cache. Blocks arrive and leave a piece at a time, and
    // freeing a piece's worth at once lets the allocator hand the memory back to the system,
    // only to fault it in again for the next piece.
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace vlk
