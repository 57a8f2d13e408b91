/*
 * Holds received blocks in memory, sorted by absolute position, until their piece is flushed.
 * AddBlock drives the flow: it picks the pieces to evict from piece_times_, lets the flusher copy
 * them out, removes them and stores the new block through Add. entries_ and piece_times_ change
 * together in Add, Remove and ClearEntries, so a piece has a time exactly when it has blocks. The
 * storage of removed blocks passes through spare_ to later ones.
 */
#include "kernel/storage/write_cache.h"

#include <cmath>
#include <cstring>

namespace vlk {

void WriteCache::ClearEntries() {
    entries_.clear();
    piece_times_.clear();
    spare_.clear();
}

// Returns an empty vector when nothing is spare. Otherwise the moved vector brings its capacity
// along, and assign in Add allocates only for a block larger than that.
std::vector<uint8_t> WriteCache::TakeSpare() {
    if (spare_.empty()) return {};
    std::vector<uint8_t> bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

void WriteCache::KeepSpare(std::vector<uint8_t> bytes) {
    // Spares and entries together stay within what a full cache holds.
    if (block_size_ != 0 && spare_.size() + entries_.size() < capacity_ / block_size_)
        spare_.push_back(std::move(bytes));
}

// Rounds down to whole seconds: a block stamped at 100.9 counts as 60 s old at 160.0.
int64_t WriteCache::NowSeconds() const {
    return static_cast<int64_t>(std::floor(clock_()));
}

bool WriteCache::Add(PieceIndex piece, uint32_t offset, const uint8_t* data, uint32_t length) {
    ScopedLock hold(lock_);
    if (!Acceptable(offset, length)) return false;
    const uint64_t position = Position(piece, offset);
    auto existing = entries_.find(position);
    if (existing != entries_.end()) {
        // The size must be subtracted before the bytes are moved away, and the erase must come
        // before emplace, which would leave an occupied key unchanged.
        used_ -= existing->second.bytes.size();
        KeepSpare(std::move(existing->second.bytes));
        entries_.erase(existing);
    }
    Entry entry;
    entry.piece = piece;
    entry.offset = offset;
    entry.bytes = TakeSpare();
    entry.bytes.assign(data, data + length);
    entries_.emplace(position, std::move(entry));
    used_ += length;
    piece_times_[piece.value] = NowSeconds();
    return true;
}

// Checks the offset first so that the subtraction cannot wrap. With pieces of 100 bytes, offset 90
// takes up to 10 bytes; offset 100 leaves 0, and length 0 is refused, so no block gets a position
// inside the next piece.
bool WriteCache::Acceptable(uint32_t offset, uint32_t length) const {
    return is_open_ && length != 0 && offset <= piece_length_ && length <= piece_length_ - offset;
}

bool WriteCache::IsFull() const {
    ScopedLock hold(lock_);
    if (block_size_ == 0) return false;
    // Counts entries, not bytes: a capacity of 100 with blocks of 16 gives a limit of 6, however
    // short the cached blocks are.
    return entries_.size() >= capacity_ / block_size_;
}

std::optional<PieceIndex> WriteCache::OldestPiece(std::optional<PieceIndex> except) const {
    ScopedLock hold(lock_);
    std::optional<PieceIndex> oldest;
    int64_t oldest_time = 0;
    // The map is in ascending piece order, so a strict comparison keeps the lowest index on a tie.
    for (const auto& [piece, time] : piece_times_) {
        if (except && except->value == piece) continue;
        if (!oldest || time < oldest_time) {
            oldest = PieceIndex(piece);
            oldest_time = time;
        }
    }
    return oldest;
}

std::vector<PieceIndex> WriteCache::IdlePieces(std::optional<PieceIndex> except,
                                               int64_t age_seconds) const {
    ScopedLock hold(lock_);
    const int64_t now = NowSeconds();
    std::vector<PieceIndex> idle;
    for (const auto& [piece, time] : piece_times_) {
        if (except && except->value == piece) continue;
        if (now - time >= age_seconds) idle.emplace_back(piece);
    }
    return idle;
}

bool WriteCache::Take(PieceIndex piece, uint8_t* buffer, uint32_t buffer_size,
                      std::vector<CachedBlock>& blocks_out) const {
    ScopedLock hold(lock_);
    blocks_out.clear();
    if (!is_open_) return false;
    const uint64_t first = Position(piece, 0);
    bool any = false;
    // The entries of one piece are adjacent in the map, so the scan starts at its first possible
    // position and ends at the first other piece.
    for (auto it = entries_.lower_bound(first); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.piece != piece) break;
        any = true;
        const uint64_t length = entry.bytes.size();
        // any is already set, so a piece whose blocks all pass the buffer's end yields true with
        // an empty list.
        if (entry.offset > buffer_size || length > buffer_size - entry.offset) continue;
        std::memcpy(buffer + entry.offset, entry.bytes.data(), length);
        blocks_out.push_back({entry.offset, static_cast<uint32_t>(length)});
    }
    return any;
}

void WriteCache::Remove(PieceIndex piece) {
    ScopedLock hold(lock_);
    auto it = entries_.lower_bound(Position(piece, 0));
    while (it != entries_.end() && it->second.piece == piece) {
        used_ -= it->second.bytes.size();
        KeepSpare(std::move(it->second.bytes));
        it = entries_.erase(it);
    }
    piece_times_.erase(piece.value);
}

bool WriteCache::AddBlock(PieceIndex piece, uint32_t offset, const uint8_t* data, uint32_t length,
                          PieceFlusher& flusher) {
    ScopedLock hold(lock_);
    // Checked before the policy runs, so a block that Add would refuse evicts nothing.
    if (!Acceptable(offset, length)) return false;
    for (PieceIndex idle : IdlePieces(piece, kWriteCacheIdleSeconds)) {
        flusher.FlushPiece(idle);
        Remove(idle);  // in case the flusher left blocks behind: the loop below must end
    }
    while (IsFull()) {
        const std::optional<PieceIndex> oldest = OldestPiece(piece);
        // With no other piece left to evict, the loop ends and the block is still added, so one
        // piece alone can grow past the limit.
        if (!oldest) break;
        flusher.FlushPiece(*oldest);
        Remove(*oldest);
    }
    return Add(piece, offset, data, length);
}

std::vector<PieceIndex> WriteCache::CachedPieces() const {
    ScopedLock hold(lock_);
    std::vector<PieceIndex> pieces;
    for (const auto& entry : piece_times_) pieces.emplace_back(entry.first);
    return pieces;
}

bool WriteCache::Contains(PieceIndex piece) const {
    ScopedLock hold(lock_);
    return piece_times_.count(piece.value) != 0;
}

uint32_t WriteCache::BlockCount(PieceIndex piece) const {
    ScopedLock hold(lock_);
    uint32_t count = 0;
    for (auto it = entries_.lower_bound(Position(piece, 0));
         it != entries_.end() && it->second.piece == piece; ++it) {
        ++count;
    }
    return count;
}

uint64_t WriteCache::EntryCount() const {
    ScopedLock hold(lock_);
    return entries_.size();
}

}  // namespace vlk
