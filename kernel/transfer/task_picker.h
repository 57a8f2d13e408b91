#pragma once
// TaskPicker: a download task's piece picker joined to its piece store, as the download sides
// of its connections use it: the remote's pieces as its bitfield, "has unrequested blocks"
// answered by the store, and file priorities turned into piece weights.

#include <cstdint>
#include <mutex>
#include <optional>

#include "kernel/transfer/peer_download.h"
#include "kernel/transfer/piece_picker.h"

namespace vlk {

class PieceStore;

class TaskPicker final : public PiecePicking {
public:
    TaskPicker() = default;
    TaskPicker(const TaskPicker&) = delete;
    TaskPicker& operator=(const TaskPicker&) = delete;

    // Sets the picker up over the open store: complete pieces are marked, the weights follow
    // the file priorities.
    void Start(PieceStore& store, uint32_t random_cutoff);
    void Reset();
    bool IsReady() const { return picker_.IsReady(); }
    // The thread that owns the picker from now on (default id: none).
    void BindOwner(std::thread::id owner) { picker_.BindOwner(owner); }
    // The file-priority task: every piece's weight from the files it overlaps.
    void ApplyPriorities();
    // The swarm's availability in percent (the health rate).
    double AvailablePercent() const { return picker_.AvailablePercent(); }

    // PiecePicking.
    void PeerHas(PieceIndex piece) override { picker_.PeerHas(piece); }
    void PeerHasFromBitfield(PieceIndex piece) override { picker_.PeerHasFromBitfield(piece); }
    void PeerLost(PieceIndex piece) override { picker_.PeerLost(piece); }
    void Resort() override {}
    std::optional<PieceIndex> Next(const Bitfield& peer_pieces, bool from_seed) override;
    void MarkStarted(PieceIndex piece, bool from_seed) override {
        picker_.MarkStarted(piece, from_seed);
    }
    bool IsComplete(PieceIndex piece) const override { return picker_.IsComplete(piece); }
    bool AllComplete() const override { return picker_.AllComplete(); }
    void Complete(PieceIndex piece) override { picker_.Complete(piece); }
    bool IsWanted(PieceIndex piece) const override;

private:
    PiecePicker picker_;
    PieceStore* store_ = nullptr;
};

}  // namespace vlk
