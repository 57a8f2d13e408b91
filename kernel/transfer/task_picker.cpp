/*
 * Answers the picker's questions from the piece store. Start keeps a pointer to the store, which
 * Next and ApplyPriorities read through until Reset clears it, so the store must outlive that
 * span.
 */
#include "kernel/transfer/task_picker.h"

#include "kernel/storage/piece_store.h"

namespace vlk {

void TaskPicker::Start(PieceStore& store, uint32_t random_cutoff) {
    store_ = &store;
    picker_.Init([&store](PieceIndex p) { return store.IsComplete(p); }, store.PieceCount(),
                 random_cutoff);
    ApplyPriorities();
}

void TaskPicker::Reset() {
    picker_.Reset();
    store_ = nullptr;
}

void TaskPicker::ApplyPriorities() {
    // Before Start and after Reset there are no weights to set, so the call does nothing.
    if (store_ == nullptr || !picker_.IsReady()) return;
    PieceStore& store = *store_;
    picker_.ApplyPriorities([&store](PieceIndex p) { return store.PriorityOfPiece(p); });
}

std::optional<PieceIndex> TaskPicker::Next(const Bitfield& peer_pieces, bool from_seed) {
    if (store_ == nullptr) return std::nullopt;
    PieceStore& store = *store_;
    const auto peer_has = [&peer_pieces](PieceIndex p) { return peer_pieces.Get(p.value); };
    const auto has_unrequested = [&store](PieceIndex p) { return store.HasUnrequested(p); };
    return picker_.Next(peer_has, from_seed, has_unrequested);
}

bool TaskPicker::IsWanted(PieceIndex piece) const {
    // A larger weight means less wanted: anything above kPieceWeightLow is not to be downloaded.
    return picker_.Weight(piece) <= kPieceWeightLow;
}

}  // namespace vlk
