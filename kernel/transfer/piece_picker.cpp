/*
 * Ranks pieces by availability plus weight and picks the next one to request. A change to either
 * value takes the piece out of its bucket with EraseLocked, alters the field, then files it again
 * with InsertLocked; completing a piece only takes it out. MarkStarted fills the two started
 * lists, Complete removes from them, and Next reads them before it turns to the random order or
 * the buckets. Init must come first: until then, and again after Reset, Valid rejects every index
 * and Next returns nothing.
 */
#include "kernel/transfer/piece_picker.h"

#include <algorithm>
#include <utility>

#include "kernel/platform/random.h"

namespace vlk {
namespace {

// A value in 0 .. n-1 (n > 0). Rand() alone covers only 0..32767, fewer than the pieces of a
// large torrent, so larger ranges combine two draws.
uint32_t RandomBelow(size_t n) {
    const uint64_t span = uint64_t{kRandMax} + 1;
    uint64_t value = static_cast<uint64_t>(Rand());
    // The first draw becomes the high digit in base span: with a span of 32768 two draws reach 0
    // to 1073741823, and the modulo then brings the value below n.
    if (n > span) value = value * span + static_cast<uint64_t>(Rand());
    return static_cast<uint32_t>(value % n);
}

void RemoveFrom(std::vector<uint32_t>& list, uint32_t p) {
    auto it = std::find(list.begin(), list.end(), p);
    if (it != list.end()) list.erase(it);
}

}  // namespace

uint32_t WeightOfPriority(int priority) {
    switch (priority) {
        case 1:
            return kPieceWeightHigh;
        case -1:
            return kPieceWeightLow;
        case -2:
            return kPieceWeightSkip;
        default:
            return kPieceWeightNormal;
    }
}

void PiecePicker::Init(const PieceQuery& is_complete, uint32_t piece_count,
                       uint32_t random_cutoff) {
    owner_.Check();
    ready_ = false;
    random_cutoff_ = random_cutoff;
    complete_count_ = 0;
    available_count_ = 0;
    available_percent_ = 0;
    pieces_.assign(piece_count, Piece{});
    random_order_.resize(piece_count);
    buckets_.clear();
    started_normal_.clear();
    started_seed_.clear();
    for (uint32_t i = 0; i < piece_count; ++i) random_order_[i] = i;
    for (uint32_t i = 0; i < piece_count; ++i) {
        // Swapping only rearranges entries, so the order still holds each index exactly once. With
        // no pieces the loop never runs, which keeps RandomBelow from dividing by zero.
        std::swap(random_order_[i], random_order_[RandomBelow(piece_count)]);
    }
    if (piece_count > 0) {
        // Every piece starts normal with availability 0: one bucket in index order.
        Bucket& all = buckets_[kPieceWeightNormal];
        all.resize(piece_count);
        for (uint32_t i = 0; i < piece_count; ++i) {
            all[i] = i;
            pieces_[i].slot = i;
        }
    }
    ready_ = true;
    if (!is_complete) return;
    for (uint32_t i = 0; i < piece_count; ++i) {
        if (!is_complete(PieceIndex(i))) continue;
        // Must precede setting complete: EraseLocked ignores a complete piece, so the other order
        // would leave it in its bucket, where Next could still pick it.
        EraseLocked(i);
        pieces_[i].complete = true;
        ++complete_count_;
        // Availability is still 0 for all pieces here, so no piece is counted twice.
        ++available_count_;
    }
    UpdatePercentLocked();
}

void PiecePicker::Reset() {
    owner_.Check();
    ready_ = false;
    random_cutoff_ = 0;
    complete_count_ = 0;
    available_count_ = 0;
    available_percent_ = 0;
    pieces_.clear();
    random_order_.clear();
    buckets_.clear();
    started_normal_.clear();
    started_seed_.clear();
}

// Files p under its current key and records its position, which EraseLocked needs later. A
// complete or skipped piece gets no bucket, and its slot is then meaningless.
void PiecePicker::InsertLocked(uint32_t p) {
    Piece& piece = pieces_[p];
    if (!InRarity(piece)) return;
    Bucket& bucket = buckets_[Key(piece)];
    piece.slot = static_cast<uint32_t>(bucket.size());
    bucket.push_back(p);
}

// Removes p in constant time once its bucket is found, by moving the last entry into the gap:
// erasing piece 7 from [7, 2, 9] leaves [9, 2] and gives piece 9 slot 0. It finds the bucket
// through the current fields, so call it before changing availability, weight or complete.
void PiecePicker::EraseLocked(uint32_t p) {
    const Piece& piece = pieces_[p];
    if (!InRarity(piece)) return;
    auto it = buckets_.find(Key(piece));
    if (it == buckets_.end()) return;
    Bucket& bucket = it->second;
    const uint32_t last = bucket.back();
    bucket[piece.slot] = last;
    pieces_[last].slot = piece.slot;
    bucket.pop_back();
    // An empty bucket must go, since back() above requires at least one entry.
    if (bucket.empty()) buckets_.erase(it);
}

void PiecePicker::AddAvailabilityLocked(uint32_t p) {
    // The key is about to change: a normal piece going from availability 2 to 3 moves from bucket
    // 0x100002 to 0x100003.
    EraseLocked(p);
    Piece& piece = pieces_[p];
    ++piece.availability;
    InsertLocked(p);
    // Only the step from 0 to 1 makes a piece newly available; a complete one was already counted
    // when it completed.
    if (piece.availability == 1 && !piece.complete) {
        ++available_count_;
        UpdatePercentLocked();
    }
}

void PiecePicker::PeerHas(PieceIndex p) {
    owner_.Check();
    if (Valid(p)) AddAvailabilityLocked(p.value);
}

void PiecePicker::PeerHasFromBitfield(PieceIndex p) {
    owner_.Check();
    if (Valid(p)) AddAvailabilityLocked(p.value);
}

void PiecePicker::PeerLost(PieceIndex p) {
    owner_.Check();
    // Availability is unsigned, so lowering it from 0 would wrap to a huge value.
    if (!Valid(p) || pieces_[p.value].availability == 0) return;
    EraseLocked(p.value);
    Piece& piece = pieces_[p.value];
    --piece.availability;
    InsertLocked(p.value);
    if (piece.availability == 0 && !piece.complete) {
        --available_count_;
        UpdatePercentLocked();
    }
}

void PiecePicker::SetWeightLocked(uint32_t p, uint32_t weight) {
    if (pieces_[p].complete || pieces_[p].weight == weight) return;
    // Moving to skip weight ends with the piece in no bucket, because InsertLocked declines it.
    // Moving back from skip finds nothing to erase and only inserts.
    EraseLocked(p);
    pieces_[p].weight = weight;
    InsertLocked(p);
}

void PiecePicker::SetWeight(PieceIndex p, uint32_t weight) {
    owner_.Check();
    if (Valid(p)) SetWeightLocked(p.value, weight);
}

void PiecePicker::ApplyPriorities(const std::function<int(PieceIndex)>& priority_of_piece) {
    owner_.Check();
    if (!ready_) return;
    for (uint32_t p = 0; p < pieces_.size(); ++p) {
        SetWeightLocked(p, WeightOfPriority(priority_of_piece(PieceIndex(p))));
    }
}

void PiecePicker::Complete(PieceIndex p) {
    owner_.Check();
    if (!Valid(p) || pieces_[p.value].complete) return;
    EraseLocked(p.value);
    Piece& piece = pieces_[p.value];
    piece.complete = true;
    ++complete_count_;
    // With availability above 0 the piece is already in the available count; adding it again would
    // push the percentage too high.
    if (piece.availability == 0) {
        ++available_count_;
        UpdatePercentLocked();
    }
    // The flags mirror list membership, so the linear search runs only for a list that holds the
    // piece.
    if (piece.started_normal) RemoveFrom(started_normal_, p.value);
    if (piece.started_seed) RemoveFrom(started_seed_, p.value);
    piece.started_normal = false;
    piece.started_seed = false;
}

void PiecePicker::MarkStarted(PieceIndex p, bool from_seed) {
    owner_.Check();
    if (!Valid(p)) return;
    Piece& piece = pieces_[p.value];
    if (piece.complete) return;
    // Each list has its own flag, so a piece requested from a seed and from another peer stands in
    // both lists, once in each. It also keeps its place in the rarity buckets.
    bool& listed = from_seed ? piece.started_seed : piece.started_normal;
    if (listed) return;
    listed = true;
    (from_seed ? started_seed_ : started_normal_).push_back(p.value);
}

std::optional<PieceIndex> PiecePicker::PickStartedLocked(const std::vector<uint32_t>& list,
                                                         const PieceQuery& peer_has,
                                                         const PieceQuery& has_unrequested) {
    scratch_.clear();
    uint64_t best = 0;
    for (uint32_t p : list) {
        if (!peer_has(PieceIndex(p)) || !has_unrequested(PieceIndex(p))) continue;
        const uint64_t key = Key(pieces_[p]);
        // A smaller key discards the ties gathered so far. Keys 0x100002, 0x100001, 0x100001 leave
        // the last two in scratch_, and one of them is drawn at random.
        if (scratch_.empty() || key < best) {
            scratch_.clear();
            best = key;
        }
        if (key == best) scratch_.push_back(p);
    }
    if (scratch_.empty()) return std::nullopt;
    return PieceIndex(scratch_[RandomBelow(scratch_.size())]);
}

std::optional<PieceIndex> PiecePicker::Next(const PieceQuery& peer_has, bool from_seed,
                                            const PieceQuery& has_unrequested) {
    owner_.Check();
    if (!ready_) return std::nullopt;

    // Only the list for this kind of peer is consulted; a piece started solely through the other
    // kind can still be chosen by the steps below.
    if (auto started = PickStartedLocked(from_seed ? started_seed_ : started_normal_, peer_has,
                                         has_unrequested)) {
        return started;
    }

    if (complete_count_ < random_cutoff_) {
        for (uint32_t p : random_order_) {
            if (!InRarity(pieces_[p])) continue;
            if (peer_has(PieceIndex(p)) && has_unrequested(PieceIndex(p))) return PieceIndex(p);
        }
        // No fall-through to the buckets is needed: they hold the same eligible pieces this loop
        // has just tried.
        return std::nullopt;
    }

    // The first bucket holding a candidate has the smallest key; inside it, the first
    // candidate from a random position, so peers spread over the equally rare pieces without
    // every candidate of the bucket being listed.
    for (const auto& [key, bucket] : buckets_) {
        const size_t size = bucket.size();
        const size_t start = size > 1 ? RandomBelow(size) : 0;
        for (size_t k = 0; k < size; ++k) {
            // Visits each entry once, wrapping at the end: size 5 with start 3 gives 3, 4, 0, 1,
            // 2.
            size_t i = start + k;
            if (i >= size) i -= size;
            const PieceIndex p(bucket[i]);
            if (peer_has(p) && has_unrequested(p)) return p;
        }
    }
    return std::nullopt;
}

bool PiecePicker::IsReady() const {
    owner_.Check();
    return ready_;
}

uint32_t PiecePicker::PieceCount() const {
    owner_.Check();
    return static_cast<uint32_t>(pieces_.size());
}

bool PiecePicker::IsComplete(PieceIndex p) const {
    owner_.Check();
    return Valid(p) && pieces_[p.value].complete;
}

bool PiecePicker::AllComplete() const {
    owner_.Check();
    // A picker initialised with zero pieces counts as all complete; one not initialised does not.
    return ready_ && complete_count_ >= pieces_.size();
}

uint32_t PiecePicker::CompleteCount() const {
    owner_.Check();
    return complete_count_;
}

uint32_t PiecePicker::Availability(PieceIndex p) const {
    owner_.Check();
    return Valid(p) ? pieces_[p.value].availability : 0;
}

uint32_t PiecePicker::Weight(PieceIndex p) const {
    owner_.Check();
    if (!Valid(p)) return 0;
    // The stored weight stays as it was at completion; only the reported value differs.
    return pieces_[p.value].complete ? kPieceWeightComplete : pieces_[p.value].weight;
}

uint32_t PiecePicker::AvailableCount() const {
    owner_.Check();
    return available_count_;
}

double PiecePicker::AvailablePercent() const {
    owner_.Check();
    return ready_ ? available_percent_ : 0.0;
}

void PiecePicker::UpdatePercentLocked() {
    // Must run after each change to available_count_, since AvailablePercent returns this stored
    // value: 3 available pieces of 8 give 37.5.
    available_percent_ =
        pieces_.empty() ? 0.0 : available_count_ * 100.0 / static_cast<double>(pieces_.size());
}

}  // namespace vlk
