/*
 * Decides which slot each piece occupies and keeps that record in step with moves made on disk
 * through the SlotMover. Setup runs in a fixed order: Init, AddFile for each file, then SizeSlots,
 * which creates the entries and one search hint per region. From then on AllocateSlot and
 * OrderRegion move bytes first and record the result through Set, which updates the slot array,
 * its reverse index and the hints together. Public methods call one another while holding the
 * lock, which works because it is recursive.
 */
#include "kernel/storage/slot_map.h"

#include <algorithm>
#include <limits>

#include "kernel/platform/byte_order.h"

namespace vlk {

bool SlotMap::Init(uint32_t piece_length) {
    ScopedLock hold(lock_);
    Clear();
    piece_length_ = piece_length;
    return piece_length != 0;
}

// The foreign filter is not reset here, so it also survives Init.
void SlotMap::Clear() {
    ScopedLock hold(lock_);
    piece_length_ = 0;
    total_length_ = 0;
    regions_.clear();
    spans_.clear();
    slots_.clear();
    position_.clear();
    free_hint_.clear();
}

bool SlotMap::AddFile(uint64_t length, bool pad) {
    ScopedLock hold(lock_);
    if (piece_length_ == 0 || length > std::numeric_limits<uint64_t>::max() - total_length_) {
        return false;
    }
    Region region;
    region.offset = total_length_;
    region.length = length;
    const uint64_t pl = piece_length_;
    const bool large = length >= kRegionMinBytes || length > kRegionMinPieces * pl;
    if (large && length > 0 && !pad) {
        // A piece that starts in the previous file is left out by rounding up. With 16-byte
        // pieces, a file at offset 40 of length 190 gets first = 55 / 16 = 3, end = 229, last = 14
        // and tail = 229 % 16 + 1 = 6.
        const uint64_t first = (region.offset + pl - 1) / pl;
        const uint64_t end = region.offset + length - 1;
        const uint64_t last = end / pl;
        if (first <= last && last <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            region.first = static_cast<int32_t>(first);
            region.last = static_cast<int32_t>(last);
            region.tail = static_cast<uint32_t>(end % pl + 1);
            spans_.push_back(
                Span{region.first, region.last, static_cast<uint32_t>(regions_.size())});
        }
    }
    regions_.push_back(region);
    total_length_ += length;
    return true;
}

bool SlotMap::SizeSlots() {
    ScopedLock hold(lock_);
    if (piece_length_ == 0 || regions_.empty()) return false;
    const uint64_t count = (total_length_ + piece_length_ - 1) / piece_length_;
    if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    // Every earlier placement is forgotten here, so this belongs before any Set or RestoreSection.
    slots_.assign(static_cast<size_t>(count), kEmpty);
    position_.assign(static_cast<size_t>(count), kEmpty);
    free_hint_.clear();
    for (const Span& span : spans_) free_hint_.push_back(span.first);
    return true;
}

uint32_t SlotMap::PieceLength() const {
    ScopedLock hold(lock_);
    return piece_length_;
}

uint64_t SlotMap::TotalLength() const {
    ScopedLock hold(lock_);
    return total_length_;
}

uint32_t SlotMap::SlotCount() const {
    ScopedLock hold(lock_);
    return static_cast<uint32_t>(slots_.size());
}

size_t SlotMap::RegionCount() const {
    ScopedLock hold(lock_);
    return regions_.size();
}

SlotMap::Region SlotMap::RegionAt(size_t file) const {
    ScopedLock hold(lock_);
    return file < regions_.size() ? regions_[file] : Region{};
}

uint32_t SlotMap::SlotLength(int32_t s) const {
    ScopedLock hold(lock_);
    if (!ValidPiece(s)) return 0;
    // A valid slot begins below the total, so the subtraction cannot wrap. With 16-byte pieces and
    // 100 bytes in total, slot 6 begins at 96 and is 4 bytes long.
    const uint64_t begin = uint64_t{static_cast<uint32_t>(s)} * piece_length_;
    return static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_length_ - begin));
}

// Takes no lock itself, so callers must hold it for as long as they use the pointer, which points
// into spans_. Its distance from the start of spans_ is also the index into free_hint_. The binary
// search relies on regions never sharing a piece: the next file's first piece is rounded up past
// the one holding this file's last byte.
const SlotMap::Span* SlotMap::SpanOf(int32_t p) const {
    if (p < 0) return nullptr;
    // First span whose last is >= p; it holds p when its first is <= p.
    auto it = std::lower_bound(spans_.begin(), spans_.end(), p,
                               [](const Span& span, int32_t value) { return span.last < value; });
    if (it == spans_.end() || it->first > p) return nullptr;
    return &*it;
}

int32_t SlotMap::RegionIndexLocked(int32_t p) const {
    const Span* span = SpanOf(p);
    return span ? static_cast<int32_t>(span->file) : -1;
}

bool SlotMap::InRegion(int32_t p) const {
    ScopedLock hold(lock_);
    return SpanOf(p) != nullptr;
}

std::pair<int32_t, int32_t> SlotMap::RegionOf(int32_t p) const {
    ScopedLock hold(lock_);
    const Span* span = SpanOf(p);
    return span ? std::make_pair(span->first, span->last) : std::make_pair(p, p);
}

int32_t SlotMap::RegionIndexOf(int32_t p) const {
    ScopedLock hold(lock_);
    return RegionIndexLocked(p);
}

std::pair<int32_t, int32_t> SlotMap::RegionBounds(size_t i) const {
    ScopedLock hold(lock_);
    if (i >= regions_.size()) return {-1, -1};
    return {regions_[i].first, regions_[i].last};
}

int32_t SlotMap::FirstFreeSlot(int32_t p) const {
    ScopedLock hold(lock_);
    const Span* span = SpanOf(p);
    // Also covers a region whose slots have not been sized yet, for which there may be no hint to
    // read.
    if (!span || !ValidPiece(span->last)) return p;
    int32_t& hint = free_hint_[static_cast<size_t>(span - spans_.data())];
    hint = std::max(hint, span->first);
    // The hint stays at the lowest empty slot, even one kept for its own piece.
    int32_t first_empty = -1;
    for (int32_t s = hint; s <= span->last; ++s) {
        if (slots_[static_cast<size_t>(s)] != kEmpty) continue;
        if (first_empty < 0) first_empty = s;
        if (s == p || !foreign_filter_ || foreign_filter_(s)) {
            hint = first_empty;
            return s;
        }
    }
    // With nothing empty the hint moves past the region, so later searches end at once until Set
    // empties a slot and lowers it again.
    hint = first_empty >= 0 ? first_empty : span->last + 1;
    return p;
}

void SlotMap::SetForeignFilter(ForeignFilter filter) {
    // The hints need no reset when the filter changes, because they track empty slots whether or
    // not the filter allows them.
    ScopedLock hold(lock_);
    foreign_filter_ = std::move(filter);
}

int32_t SlotMap::SlotHolding(int32_t b) const {
    ScopedLock hold(lock_);
    const Span* span = SpanOf(b);
    if (!span || span->first >= b || !ValidPiece(b)) return -1;
    const int32_t j = position_[static_cast<size_t>(b)];
    if (j >= span->first && j < b && slots_[static_cast<size_t>(j)] == b) return j;
    return -1;
}

int32_t SlotMap::FindSlotOf(int32_t p) const {
    ScopedLock hold(lock_);
    if (!ValidPiece(p)) return -1;
    const int32_t s = position_[static_cast<size_t>(p)];
    return s >= 0 && slots_[static_cast<size_t>(s)] == p ? s : -1;
}

uint32_t SlotMap::TailBytes(int32_t p) const {
    ScopedLock hold(lock_);
    const Span* span = SpanOf(p);
    if (span && span->last == p) {
        const uint32_t tail = regions_[span->file].tail;
        if (tail != 0) return tail;
    }
    return piece_length_;
}

bool SlotMap::MayHold(int32_t s, int32_t p) const {
    ScopedLock hold(lock_);
    if (!ValidPiece(s)) return false;
    if (p == kEmpty) return true;
    if (!ValidPiece(p)) return false;
    const Span* span = SpanOf(s);
    if (!span) return p == s;
    if (p < span->first || p > span->last) return false;
    // With a tail of 6 in a 16-byte slot, the other 10 bytes lie beyond this file, so a foreign
    // piece would spill over.
    if (s == span->last && regions_[span->file].tail < piece_length_) return p == s;
    return true;
}

int32_t SlotMap::Get(int32_t s) const {
    ScopedLock hold(lock_);
    return ValidPiece(s) ? slots_[static_cast<size_t>(s)] : kEmpty;
}

// Checks ranges only; keeping the region rules is up to the caller. The old piece's reverse entry
// is cleared only if it still points at s: during a move a piece is recorded in its new slot
// before the old one is overwritten, and that newer position must survive.
void SlotMap::Set(int32_t s, int32_t p) {
    ScopedLock hold(lock_);
    if (!ValidPiece(s) || (p != kEmpty && !ValidPiece(p))) return;
    int32_t& entry = slots_[static_cast<size_t>(s)];
    if (entry >= 0 && position_[static_cast<size_t>(entry)] == s) {
        position_[static_cast<size_t>(entry)] = kEmpty;
    }
    entry = p;
    if (p >= 0) position_[static_cast<size_t>(p)] = s;
    if (p == kEmpty) {
        if (const Span* span = SpanOf(s)) {
            int32_t& hint = free_hint_[static_cast<size_t>(span - spans_.data())];
            hint = std::min(hint, s);
        }
    }
}

// Only other pieces are moved here; the bytes of p itself are not written. From an empty region
// starting at 0, piece 5 goes to slot 0 and piece 2 to slot 1. If piece 0 comes next, slot 2 is
// the lowest free one, so piece 2 moves home, piece 5 moves from slot 0 to slot 1, and piece 0
// gets slot 0.
int32_t SlotMap::AllocateSlot(int32_t p, SlotMover& mover) {
    ScopedLock hold(lock_);
    if (!ValidPiece(p)) return -1;
    const int32_t b = FirstFreeSlot(p);
    if (b == p) {
        Set(p, p);
        return p;
    }
    const int32_t c = SlotHolding(b);
    if (c >= 0) {
        // Piece b sits below its own slot, which is free: move it home first, freeing slot c.
        if (!mover.Copy(c, b)) return -1;
        Set(b, b);
        // Recorded before the second copy, so if that one fails the map still shows b at home and
        // c empty, as on disk.
        Set(c, kEmpty);
        if (p > b) {
            Set(c, p);
            return c;
        }
        if (c == p) {
            Set(p, p);
            return p;
        }
        // p's own slot holds another piece: move that piece into the freed slot c.
        const int32_t other = Get(p);
        if (!mover.Copy(p, c)) return -1;
        Set(c, other);
        Set(p, p);
        return p;
    }
    if (p > b) {
        Set(b, p);
        return b;
    }
    // b lies above p, so p's own slot is taken: move its piece up to b and take slot p.
    const int32_t other = Get(p);
    // If this fails, slot b is still recorded as empty and the other piece still in slot p.
    if (!mover.Copy(p, b)) return -1;
    Set(b, other);
    Set(p, p);
    return p;
}

// Works upwards, fixing one slot per step: [2, 0, 1] becomes [0, 2, 1] and then [0, 1, 2].
bool SlotMap::OrderRegion(size_t i, SlotMover& mover) {
    ScopedLock hold(lock_);
    if (i >= regions_.size() || !regions_[i].HasRegion()) return true;
    const int32_t first = regions_[i].first;
    const int32_t last =
        std::min<int32_t>(regions_[i].last, static_cast<int32_t>(slots_.size()) - 1);
    for (int32_t a = first; a <= last; ++a) {
        const int32_t b = slots_[static_cast<size_t>(a)];
        if (b == a) continue;
        const int32_t j = position_[static_cast<size_t>(a)];
        // Skips a piece that is not placed or sits below its own slot. With pieces missing, the
        // pass can therefore return true while the region is still out of order; IsRegionInOrder
        // gives the real answer.
        if (j <= a || j > last || slots_[static_cast<size_t>(j)] != a) continue;
        if (b == kEmpty) {
            // An empty target needs only a copy. If it fails, the piece is still recorded in slot
            // j and slot a still as empty.
            if (!mover.Copy(j, a)) return false;
            Set(a, a);
            Set(j, kEmpty);
        } else {
            if (!mover.Swap(a, j)) {
                Set(a, kEmpty);
                Set(j, kEmpty);
                return false;
            }
            Set(a, a);
            Set(j, b);
        }
    }
    return true;
}

bool SlotMap::IsRegionInOrder(size_t i) const {
    ScopedLock hold(lock_);
    if (i >= regions_.size() || !regions_[i].HasRegion()) return true;
    const int32_t last =
        std::min<int32_t>(regions_[i].last, static_cast<int32_t>(slots_.size()) - 1);
    for (int32_t a = regions_[i].first; a <= last; ++a) {
        if (slots_[static_cast<size_t>(a)] != a) return false;
    }
    return true;
}

void SlotMap::SaveSection(std::vector<uint8_t>& out) const {
    ScopedLock hold(lock_);
    out.reserve(out.size() + slots_.size() * 4);
    for (int32_t entry : slots_) AppendLittleEndian32(out, static_cast<uint32_t>(entry));
}

bool SlotMap::RestoreSection(const uint8_t* data, size_t size) {
    ScopedLock hold(lock_);
    if (size != slots_.size() * 4 || (size != 0 && data == nullptr)) return false;
    // Entries are collected aside and swapped in only after all have passed, so a refusal leaves
    // the map untouched. MayHold judges each entry against the current regions, so the files must
    // be added and the slots sized beforehand.
    std::vector<int32_t> entries(slots_.size());
    std::vector<uint8_t> seen(slots_.size(), 0);
    for (size_t s = 0; s < entries.size(); ++s) {
        const int32_t p = static_cast<int32_t>(ReadLittleEndian32(data + s * 4));
        if (!MayHold(static_cast<int32_t>(s), p)) return false;
        if (p >= 0) {
            // MayHold looks at one slot at a time and cannot notice a piece listed twice.
            if (seen[static_cast<size_t>(p)]) return false;
            seen[static_cast<size_t>(p)] = 1;
        }
        entries[s] = p;
    }
    slots_ = std::move(entries);
    std::fill(position_.begin(), position_.end(), kEmpty);
    for (size_t s = 0; s < slots_.size(); ++s) {
        if (slots_[s] >= 0) position_[static_cast<size_t>(slots_[s])] = static_cast<int32_t>(s);
    }
    // The old hints may lie above slots that are now empty, so each search restarts at its
    // region's first slot.
    for (size_t k = 0; k < spans_.size(); ++k) free_hint_[k] = spans_[k].first;
    return true;
}

}  // namespace vlk
