/*
 * Keeps whole pieces in memory and serves byte ranges from them, dropping the least recently used
 * when space runs short. Fetch ties it together: on a miss it evicts, reads through the source,
 * inserts and then copies out. The entry list owns the bytes, while the index maps a piece number
 * to its list position, so both must change together. Methods call one another with lock_ held, so
 * it must be re-entrant.
 */
#include "kernel/storage/read_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vlk {

void ReadCache::ClearEntries() {
    entries_.clear();
    index_.clear();
}

bool ReadCache::Contains(PieceIndex piece) const {
    ScopedLock hold(lock_);
    return index_.count(piece.value) != 0;
}

uint32_t ReadCache::MaxPieces() const {
    ScopedLock hold(lock_);
    if (piece_length_ == 0) return 1;
    const uint64_t pieces = capacity_ / piece_length_;
    // The floor of 1 keeps MaxPieces() - 1 from wrapping: capacity 10 with length 4 gives 2,
    // capacity 3 gives 1.
    return static_cast<uint32_t>(std::clamp<uint64_t>(pieces, 1, UINT32_MAX));
}

uint32_t ReadCache::PieceCount() const {
    ScopedLock hold(lock_);
    return static_cast<uint32_t>(index_.size());
}

std::vector<PieceIndex> ReadCache::Pieces() const {
    ScopedLock hold(lock_);
    std::vector<PieceIndex> pieces;
    for (const Entry& entry : entries_) pieces.push_back(entry.piece);
    return pieces;
}

void ReadCache::Touch(Entry& entry) {
    entry.access_time = std::floor(clock_());
    // Times are floored, so uses at 7.2 and 7.9 tie at 7; this counter then tells which came
    // first.
    entry.touch = ++touches_;
}

void ReadCache::EvictTo(uint32_t limit, std::vector<uint8_t>* spare) {
    while (index_.size() > limit) {
        auto victim = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->access_time < victim->access_time ||
                (it->access_time == victim->access_time && it->touch < victim->touch)) {
                victim = it;
            }
        }
        // The size must be read before the move below empties the buffer. With several victims,
        // spare ends up with the last one's storage.
        used_ -= victim->bytes.size();
        if (spare != nullptr) *spare = std::move(victim->bytes);
        index_.erase(victim->piece.value);
        entries_.erase(victim);
    }
}

void ReadCache::Remove(PieceIndex piece) {
    ScopedLock hold(lock_);
    const auto found = index_.find(piece.value);
    if (found == index_.end()) return;
    used_ -= found->second->bytes.size();
    entries_.erase(found->second);
    index_.erase(found);
}

bool ReadCache::Insert(PieceIndex piece, std::vector<uint8_t> data) {
    ScopedLock hold(lock_);
    if (!is_open_ || data.empty() || data.size() > piece_length_) return false;
    // Dropping an old copy first keeps used_ right and avoids evicting another piece for a mere
    // replacement.
    Remove(piece);
    EvictTo(MaxPieces() - 1);
    Entry entry;
    entry.piece = piece;
    entry.bytes = std::move(data);
    Touch(entry);
    used_ += entry.bytes.size();
    entries_.push_front(std::move(entry));
    index_[piece.value] = entries_.begin();
    return true;
}

bool ReadCache::Insert(PieceIndex piece, const uint8_t* data, uint32_t length) {
    return Insert(piece, std::vector<uint8_t>(data, data + length));
}

bool ReadCache::Copy(PieceIndex piece, uint32_t offset, uint8_t* out, uint32_t length) {
    ScopedLock hold(lock_);
    const auto found = index_.find(piece.value);
    if (found == index_.end()) return false;
    Entry& entry = *found->second;
    const uint64_t size = entry.bytes.size();
    // Subtracting avoids overflow in offset + length. With size 10 and offset 8, length 2 passes
    // and 3 fails.
    if (offset > size || length > size - offset) return false;
    if (length != 0) std::memcpy(out, entry.bytes.data() + offset, length);
    Touch(entry);
    return true;
}

bool ReadCache::Fetch(PieceIndex piece, uint32_t offset, uint8_t* out, uint32_t length,
                      PieceSource& source, bool* read_from_disk) {
    ScopedLock hold(lock_);
    if (read_from_disk) *read_from_disk = false;
    if (!is_open_) return false;
    if (!Contains(piece)) {
        // Room first, so the cache never holds more than its pieces plus none, and the piece
        // dropped lends its storage to the one read.
        std::vector<uint8_t> bytes;
        EvictTo(MaxPieces() - 1, &bytes);
        // The buffer may still hold the evicted piece's bytes. If the read fails, that piece is
        // already gone.
        if (!source.ReadPiece(piece, bytes)) return false;
        if (read_from_disk) *read_from_disk = true;
        if (!Insert(piece, std::move(bytes))) return false;
    }
    return Copy(piece, offset, out, length);
}

std::vector<uint8_t> ReadCache::MakeRoom() {
    ScopedLock hold(lock_);
    std::vector<uint8_t> spare;
    if (is_open_) EvictTo(MaxPieces() - 1, &spare);
    return spare;
}

void ReadCache::SetCapacity(uint64_t bytes) {
    ScopedLock hold(lock_);
    capacity_ = bytes;
    // Shrinking evicts at once, yet even capacity 0 leaves one piece.
    EvictTo(MaxPieces());
}

}  // namespace vlk
