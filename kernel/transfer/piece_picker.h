#pragma once
// PiecePicker: which piece a peer's download side starts next.
//
// For every piece it keeps the availability (how many connected peers announced it) and a
// weight from the file priorities; lower is preferred and the two are added to rank a piece:
//
//   weight      meaning                       may be started anew
//   0x0         piece of a high-priority file  yes
//   0x100000    normal (initial)               yes
//   0x400000    low priority                   yes
//   0x1000000   skip (do not download)         no
//
// A choice for a peer (Next) goes through three steps:
//   1. pieces already started (from seeds or from other peers, two lists) are finished first:
//      among the started pieces that are candidates, one of those with the smallest
//      availability + weight, whatever their weight now (a skipped piece already started is
//      still finished);
//   2. while fewer than random_cutoff pieces are complete: the first candidate of one random
//      order of all pieces that is eligible (weight <= low), so that every peer works on the
//      same few pieces and the first complete pieces come quickly;
//   3. afterwards rarest first: one of the eligible candidates with the smallest
//      availability + weight.
// A candidate is a piece the peer has and that still has a block nobody requested.
//
// Rarity order: eligible pieces that are not complete sit in buckets keyed by availability +
// weight (ascending in a map), so the order is current after every update and no re-sort is
// needed. Costs (n pieces, G distinct keys in use, S started pieces not yet complete):
//   PeerHas / PeerHasFromBitfield / PeerLost / SetWeight   O(log G)
//   Complete                                              O(log G + S)
//   MarkStarted                                           O(1)
//   Next, step 1                                          O(S)
//   Next, step 2 (only before random_cutoff completions)  pieces passed before a candidate
//   Next, step 3                                          pieces passed before a candidate:
//       a bucket is scanned from a random position to its first candidate, so the cost is
//       about the bucket size over its candidates; buckets without any candidate are passed
//       whole. Started pieces serve the following block requests, so steps 2 and 3 run once
//       per piece a peer starts, not once per block.
//   Init                                                  O(n)
//
// Health: available_count counts the pieces complete here or announced by at least one peer;
// AvailablePercent() (0 before Init) is the swarm availability the statistics show.
//
// Only the task's owner touches it (the loop while the task is on it; the snapshot the loop
// publishes carries the health): no lock, and the owner check at every entry point. The
// callbacks Next and Init receive must not call back into the picker.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "kernel/platform/lock.h"
#include "kernel/storage/index_types.h"

namespace vlk {

inline constexpr uint32_t kPieceWeightHigh = 0x0;
inline constexpr uint32_t kPieceWeightNormal = 0x100000;
inline constexpr uint32_t kPieceWeightLow = 0x400000;
inline constexpr uint32_t kPieceWeightSkip = 0x1000000;
// The weight a complete piece reports; it never changes again.
inline constexpr uint32_t kPieceWeightComplete = 0x4000000;

// Weight of a piece whose highest file priority is `priority` (1 high, 0 normal, -1 low,
// -2 skip; any other value, such as the one for a piece beyond the files, counts as normal).
uint32_t WeightOfPriority(int priority);

// A yes/no question about one piece (does the peer have it, is it complete, does it have an
// unrequested block).
using PieceQuery = std::function<bool(PieceIndex)>;

class PiecePicker {
public:
    PiecePicker() = default;
    PiecePicker(const PiecePicker&) = delete;
    PiecePicker& operator=(const PiecePicker&) = delete;

    // Starts over for piece_count pieces: no availability, every weight normal, a fresh random
    // order; then every piece is_complete reports is marked complete. While fewer than
    // random_cutoff pieces are complete, new pieces are started in the random order.
    void Init(const PieceQuery& is_complete, uint32_t piece_count, uint32_t random_cutoff);
    // Back to the state before Init.
    void Reset();
    // The thread that owns the picker from now on (default id: none).
    void BindOwner(std::thread::id owner) { owner_.Bind(owner); }

    // A peer announced piece p by a have message, by its bitfield, or went away while having
    // it. Indexes beyond the pieces are ignored, and so is losing a piece nobody has.
    void PeerHas(PieceIndex p);
    void PeerHasFromBitfield(PieceIndex p);
    void PeerLost(PieceIndex p);

    // Sets the weight of p; ignored for a complete piece.
    void SetWeight(PieceIndex p, uint32_t weight);
    // Sets every piece's weight from the priority of the files it overlaps.
    void ApplyPriorities(const std::function<int(PieceIndex)>& priority_of_piece);

    // The piece is complete here: it is never chosen again and counts as available.
    void Complete(PieceIndex p);
    // A block of p was requested from a seed (from_seed) or from another peer.
    void MarkStarted(PieceIndex p, bool from_seed);

    // The piece to request from a peer that has the pieces peer_has reports (a seed when
    // from_seed), given which pieces has_unrequested reports; none when no piece qualifies.
    std::optional<PieceIndex> Next(const PieceQuery& peer_has, bool from_seed,
                                   const PieceQuery& has_unrequested);

    bool IsReady() const;
    uint32_t PieceCount() const;
    bool IsComplete(PieceIndex p) const;
    bool AllComplete() const;
    uint32_t CompleteCount() const;
    uint32_t Availability(PieceIndex p) const;
    // kPieceWeightComplete for a complete piece; 0 beyond the pieces.
    uint32_t Weight(PieceIndex p) const;
    uint32_t AvailableCount() const;
    // available_count * 100 / piece count; 0 before Init.
    double AvailablePercent() const;

private:
    struct Piece {
        uint32_t availability = 0;
        uint32_t weight = kPieceWeightNormal;
        uint32_t slot = 0;  // position in its bucket while InRarity
        bool complete = false;
        bool started_normal = false;
        bool started_seed = false;
    };
    using Bucket = std::vector<uint32_t>;

    bool Valid(PieceIndex p) const { return ready_ && p.value < pieces_.size(); }
    static uint64_t Key(const Piece& piece) { return uint64_t{piece.availability} + piece.weight; }
    // Whether a piece takes part in the rarity order: not complete and eligible.
    static bool InRarity(const Piece& piece) {
        return !piece.complete && piece.weight <= kPieceWeightLow;
    }
    void InsertLocked(uint32_t p);
    void EraseLocked(uint32_t p);
    void AddAvailabilityLocked(uint32_t p);
    void SetWeightLocked(uint32_t p, uint32_t weight);
    void UpdatePercentLocked();
    // One of the started pieces in list that are candidates, with the smallest key.
    std::optional<PieceIndex> PickStartedLocked(const std::vector<uint32_t>& list,
                                                const PieceQuery& peer_has,
                                                const PieceQuery& has_unrequested);

    OwnerThread owner_;
    bool ready_ = false;
    uint32_t random_cutoff_ = 0;
    uint32_t complete_count_ = 0;
    uint32_t available_count_ = 0;
    double available_percent_ = 0;
    std::vector<Piece> pieces_;
    // Every piece, shuffled once at Init; complete pieces are passed over, not removed.
    std::vector<uint32_t> random_order_;
    // Rarity order: key (availability + weight) -> the eligible pieces that are not complete
    // with that key, in no particular order. No bucket is empty.
    std::map<uint64_t, Bucket> buckets_;
    // Started pieces that are not complete, in start order.
    std::vector<uint32_t> started_normal_;
    std::vector<uint32_t> started_seed_;
    std::vector<uint32_t> scratch_;  // candidates of one step-1 choice
};

}  // namespace vlk
