#pragma once
// TaskPicker: a download task's piece picker joined to its piece store, as the download sides
// of its connections use it: piece indexes as the wire carries them, "has unrequested blocks"
// answered by the store, and file priorities turned into piece weights.

#include <cstdint>
#include <mutex>
#include <span>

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
    // The file-priority task: every piece's weight from the files it overlaps.
    void ApplyPriorities();
    // The swarm's availability in percent (the health rate).
    double AvailablePercent() const { return picker_.AvailablePercent(); }

    // PiecePicking.
    void PeerHas(uint32_t piece) override;
    void PeerHasFromBitfield(uint32_t piece) override;
    void PeerLost(uint32_t piece) override;
    void Resort() override {}
    int64_t Next(std::span<const uint8_t> peer_pieces, bool from_seed) override;
    void MarkStarted(uint32_t piece, bool from_seed) override;
    bool IsComplete(uint32_t piece) const override;
    bool AllComplete() const override;
    void Complete(uint32_t piece) override;
    bool IsWanted(uint32_t piece) const override;

private:
    PiecePicker picker_;
    PieceStore* store_ = nullptr;
};

}  // namespace vlk
