#pragma once
// SlotMap: where each piece of a download sits on disk.
//
// The torrent byte range is cut into piece-sized slots; slot s is the range s * piece_length of
// length min(piece_length, total_length - s * piece_length). Normally piece p lives in slot p.
// A large file (at least 4 GiB, or more than 6 pieces) gets a region instead: a piece of such a
// file is written into the lowest free slot of the region, so the written part of the file grows
// from its start, and the pieces are moved to their own slots when the file completes.
//
//   file  |------------------------ file i ------------------------|
//   slots   | first |       |       |  ...  |       | last |
//           ^ first piece starting inside    piece holding the last byte ^
//   tail  = bytes of file i inside slot `last` (1 .. piece_length)
//
// Invariants:
// - an entry is -1 (empty) or a piece index; no piece sits in two slots;
// - a slot outside every region holds only its own piece;
// - a slot inside a region holds only pieces of that region;
// - the last slot of a region whose tail is shorter than a piece (its bytes reach into the
//   following files) holds only its own piece, so foreign data never lands in another file.
//   AllocateSlot keeps this by construction; RestoreSection refuses entries that break it.
//
// Moving data between slots is the caller's business: AllocateSlot and the ordering pass take a
// SlotMover seam that copies or swaps slot bytes on disk (the piece store uses its FileSet), so
// the placement rules are tested without files. One recursive lock guards everything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/platform/lock.h"
#include "kernel/storage/index_types.h"

namespace vlk {

// Disk side of slot moves. Copy reads slot `from` and writes its bytes into slot `to` (at most
// the length of slot `to`); Swap exchanges the bytes of two slots. False when the disk failed.
class SlotMover {
public:
    virtual ~SlotMover() = default;
    virtual bool Copy(int32_t from, int32_t to) = 0;
    virtual bool Swap(int32_t a, int32_t b) = 0;
};

class SlotMap {
public:
    static constexpr int32_t kEmpty = -1;
    // A file of at least this many bytes always gets a region.
    static constexpr uint64_t kRegionMinBytes = uint64_t{4} << 30;
    // A file longer than this many pieces gets a region.
    static constexpr uint64_t kRegionMinPieces = 6;

    struct Region {
        uint64_t offset = 0;  // the file's offset in the torrent byte range
        uint64_t length = 0;  // the file's length
        int32_t first = -1;   // first piece starting inside the file; -1 for no region
        int32_t last = -1;    // piece holding the file's last byte; -1 for no region
        uint32_t tail = 0;    // bytes of the file inside piece `last`; 0 for no region
        bool HasRegion() const { return first >= 0; }
    };

    SlotMap() = default;
    SlotMap(const SlotMap&) = delete;
    SlotMap& operator=(const SlotMap&) = delete;

    // Starts an empty map for the piece length; false for a piece length of 0.
    bool Init(uint32_t piece_length);
    void Clear();
    // Appends the next file (in torrent order) and works out its region. A pad file (never on
    // disk, so no piece may be parked in it) gets no region whatever its length.
    bool AddFile(uint64_t length, bool pad = false);
    // Sizes the slot array to ceil(total / piece_length) empty entries, total being the sum of
    // the files added. False when no file was added or the count does not fit in 31 bits.
    bool SizeSlots();

    uint32_t PieceLength() const;
    uint64_t TotalLength() const;
    uint32_t SlotCount() const;
    size_t RegionCount() const;
    Region RegionAt(size_t file) const;
    // Length of slot s (0 when out of range).
    uint32_t SlotLength(int32_t s) const;

    // True when some region has first <= p <= last.
    bool InRegion(int32_t p) const;
    // (first, last) of p's region, or (p, p).
    std::pair<int32_t, int32_t> RegionOf(int32_t p) const;
    // Index of p's region (= its file index), or -1.
    int32_t RegionIndexOf(int32_t p) const;
    // (first, last) of region i; (-1, -1) for a file without one.
    std::pair<int32_t, int32_t> RegionBounds(size_t i) const;
    // Lowest empty slot of p's region that may take p (its own slot always may; another
    // piece's slot only when the foreign filter allows); p when p is in no region or no such
    // slot is left.
    int32_t FirstFreeSlot(int32_t p) const;
    // Whether slot s may take a piece other than its own; unset = every slot may. The piece
    // store keeps the slots of skipped pieces for their own data, so a file nobody wants never
    // receives bytes of other pieces. Called under the slot-map lock.
    using ForeignFilter = std::function<bool(int32_t slot)>;
    void SetForeignFilter(ForeignFilter filter);
    // For the region holding b with first < b: the lowest slot j in [first, b) holding piece b;
    // otherwise -1.
    int32_t SlotHolding(int32_t b) const;
    // The slot holding p, or -1 when p is not placed.
    int32_t FindSlotOf(int32_t p) const;
    // The tail of the region whose last piece is p when that tail is not 0; else piece_length.
    uint32_t TailBytes(int32_t p) const;
    // True when slot s may hold piece p under the invariants above.
    bool MayHold(int32_t s, int32_t p) const;
    int32_t Get(int32_t s) const;
    void Set(int32_t s, int32_t p);

    // Typed forms of the operations above, which the piece store uses so that a slot and a
    // piece cannot be passed the wrong way round.
    std::optional<SlotIndex> SlotOf(PieceIndex p) const {
        const int32_t s = FindSlotOf(Raw(p));
        return s < 0 ? std::nullopt : std::optional<SlotIndex>(SlotIndex(static_cast<uint32_t>(s)));
    }
    std::optional<PieceIndex> PieceIn(SlotIndex s) const {
        const int32_t p = Get(Raw(s));
        return p < 0 ? std::nullopt
                     : std::optional<PieceIndex>(PieceIndex(static_cast<uint32_t>(p)));
    }
    void Place(SlotIndex s, PieceIndex p) { Set(Raw(s), Raw(p)); }
    void MakeEmpty(SlotIndex s) { Set(Raw(s), kEmpty); }
    bool InRegion(PieceIndex p) const { return InRegion(Raw(p)); }
    bool InRegion(SlotIndex s) const { return InRegion(Raw(s)); }
    bool MayHold(SlotIndex s, PieceIndex p) const { return MayHold(Raw(s), Raw(p)); }
    uint32_t TailBytes(PieceIndex p) const { return TailBytes(Raw(p)); }
    std::optional<SlotIndex> AllocateSlot(PieceIndex p, SlotMover& mover) {
        const int32_t s = AllocateSlot(Raw(p), mover);
        return s < 0 ? std::nullopt : std::optional<SlotIndex>(SlotIndex(static_cast<uint32_t>(s)));
    }

    // Gives piece p (not yet placed) a slot, moving earlier pieces on disk as needed, and
    // returns the slot; -1 when p is out of range or a move failed (the map then still
    // describes the disk: entries change only after their bytes moved).
    int32_t AllocateSlot(int32_t p, SlotMover& mover);
    // Puts region i in order: every piece found after its own slot is swapped into place.
    // Returns false when a move failed: the region stays partly ordered, and the two slots of a
    // failed swap are emptied, since either may now hold bytes of the other or a part of both
    // (the map never claims a piece whose bytes may be gone).
    bool OrderRegion(size_t i, SlotMover& mover);
    // True when every slot of region i holds its own piece (also for a file without a region).
    bool IsRegionInOrder(size_t i) const;

    // Appends one signed 32-bit little-endian entry per slot.
    void SaveSection(std::vector<uint8_t>& out) const;
    // Replaces the entries from a section written by SaveSection. False and nothing changed
    // when the size is not 4 * SlotCount() or an entry breaks an invariant.
    bool RestoreSection(const uint8_t* data, size_t size);

    RecursiveLock& Lock() const { return lock_; }

private:
    // A file that has a region, for the lookup by piece (sorted by first, not overlapping).
    struct Span {
        int32_t first;
        int32_t last;
        uint32_t file;
    };

    // An index as the map's entry type (indexes beyond INT32_MAX become -1, which is refused).
    template <typename Index>
    static int32_t Raw(Index i) {
        return i.value > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(i.value);
    }
    const Span* SpanOf(int32_t p) const;
    int32_t RegionIndexLocked(int32_t p) const;
    bool ValidPiece(int32_t p) const { return p >= 0 && static_cast<size_t>(p) < slots_.size(); }

    mutable RecursiveLock lock_;
    uint32_t piece_length_ = 0;
    uint64_t total_length_ = 0;
    std::vector<Region> regions_;
    std::vector<Span> spans_;
    std::vector<int32_t> slots_;
    // Reverse index: position_[p] is the slot last set to hold p, or -1. Keeps FindSlotOf and
    // SlotHolding constant-time on files of many thousand pieces.
    std::vector<int32_t> position_;
    // Per span: no slot below this one is empty (first-fit search starts here).
    mutable std::vector<int32_t> free_hint_;
    ForeignFilter foreign_filter_;
};

}  // namespace vlk
