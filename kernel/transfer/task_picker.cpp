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
    if (store_ == nullptr || !picker_.IsReady()) return;
    PieceStore& store = *store_;
    picker_.ApplyPriorities([&store](PieceIndex p) { return store.PriorityOfPiece(p); });
}

void TaskPicker::PeerHas(uint32_t piece) {
    picker_.PeerHas(PieceIndex(piece));
}

void TaskPicker::PeerHasFromBitfield(uint32_t piece) {
    picker_.PeerHasFromBitfield(PieceIndex(piece));
}

void TaskPicker::PeerLost(uint32_t piece) {
    picker_.PeerLost(PieceIndex(piece));
}

int64_t TaskPicker::Next(std::span<const uint8_t> peer_pieces, bool from_seed) {
    if (store_ == nullptr) return -1;
    PieceStore& store = *store_;
    const auto peer_has = [peer_pieces](PieceIndex p) {
        const size_t byte = p.value / 8;
        return byte < peer_pieces.size() && (peer_pieces[byte] & (0x80 >> (p.value % 8))) != 0;
    };
    const auto has_unrequested = [&store](PieceIndex p) { return store.HasUnrequested(p); };
    const std::optional<PieceIndex> piece = picker_.Next(peer_has, from_seed, has_unrequested);
    return piece ? int64_t{piece->value} : -1;
}

void TaskPicker::MarkStarted(uint32_t piece, bool from_seed) {
    picker_.MarkStarted(PieceIndex(piece), from_seed);
}

bool TaskPicker::IsComplete(uint32_t piece) const {
    return picker_.IsComplete(PieceIndex(piece));
}

bool TaskPicker::AllComplete() const {
    return picker_.AllComplete();
}

void TaskPicker::Complete(uint32_t piece) {
    picker_.Complete(PieceIndex(piece));
}

bool TaskPicker::IsWanted(uint32_t piece) const {
    return picker_.Weight(PieceIndex(piece)) <= kPieceWeightLow;
}

}  // namespace vlk
