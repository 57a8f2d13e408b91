#pragma once
// ReadCache: whole pieces read from disk for uploading, so that the blocks of a piece requested by
// several peers cost one disk read.
//
// Entries (piece, bytes, last access time) form a list with the most recently inserted first, and
// a map from piece index to entry. The cache holds at most max(1, capacity / piece_length) pieces:
// before an insertion, while the number of pieces + 1 exceeds that, the piece accessed longest ago
// is dropped (the earliest touched one on a tie). Lowering the capacity drops pieces at once.
//
// The seam to the disk is PieceSource: Fetch reads a missing piece through it (the piece store
// reads the piece from its slot), inserts it and copies the asked bytes out, all under the lock.
//
// One recursive lock (Lock()) guards everything.

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "kernel/storage/disk_cache.h"
#include "kernel/storage/index_types.h"

namespace vlk {

// Seam to the piece store: reads the whole of one piece from disk.
class PieceSource {
public:
    virtual ~PieceSource() = default;
    // Fills out with the piece's bytes (its full length); false when it cannot be read.
    virtual bool ReadPiece(PieceIndex piece, std::vector<uint8_t>& out) = 0;
};

class ReadCache : public DiskCache {
public:
    explicit ReadCache(ClockSource clock = DefaultClock()) : DiskCache(std::move(clock)) {}

    bool Contains(PieceIndex piece) const;
    // Makes room for one more piece, then adds the piece at the front with access time now
    // (replacing an older copy of the same piece). False when the cache is not open, the data is
    // empty or longer than the piece length.
    bool Insert(PieceIndex piece, std::vector<uint8_t> data);
    bool Insert(PieceIndex piece, const uint8_t* data, uint32_t length);
    // When the piece is cached and offset + length does not pass its length: copies the bytes,
    // sets its access time to now and returns true.
    bool Copy(PieceIndex piece, uint32_t offset, uint8_t* out, uint32_t length);
    // Copy, reading the piece through `source` first when it is not cached. read_from_disk tells
    // whether the source was asked and succeeded.
    bool Fetch(PieceIndex piece, uint32_t offset, uint8_t* out, uint32_t length,
               PieceSource& source, bool* read_from_disk = nullptr);
    // Makes room for one more piece (as Fetch does before reading) and returns the storage of
    // the piece dropped, for a piece read without the cache lock and inserted afterwards.
    std::vector<uint8_t> MakeRoom();
    // Drops a piece (for a piece whose data changed on disk).
    void Remove(PieceIndex piece);

    void SetCapacity(uint64_t bytes) override;
    // max(1, capacity / piece_length).
    uint32_t MaxPieces() const;
    uint32_t PieceCount() const;
    // Cached pieces, most recently inserted first.
    std::vector<PieceIndex> Pieces() const;

private:
    struct Entry {
        PieceIndex piece;
        std::vector<uint8_t> bytes;
        double access_time = 0;
        uint64_t touch = 0;  // order of accesses, breaks ties between equal access times
    };
    using List = std::list<Entry>;

    void ClearEntries() override;
    // Drops least recently accessed pieces until at most `limit` remain; the storage of the
    // last one dropped goes to spare when given (a piece read next reuses it instead of
    // allocating a megabyte anew).
    void EvictTo(uint32_t limit, std::vector<uint8_t>* spare = nullptr);
    void Touch(Entry& entry);

    List entries_;
    std::map<uint32_t, List::iterator> index_;
    uint64_t touches_ = 0;
};

}  // namespace vlk
