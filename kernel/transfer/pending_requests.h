#pragma once
// PendingRequests: every block request outstanding towards any peer of one download task, kept
// sorted by (piece, begin), at most one entry per block. The end game asks it for blocks that
// are pending elsewhere, and a piece's blocks are looked up by binary search.
//
// Shared by all connections of the task, on the thread that runs the task's passes.

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/transfer/block_request.h"

namespace vlk {

class PendingRequests {
public:
    PendingRequests() = default;
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    // Ignored when (index, begin) is already present.
    void Add(const BlockRequest& request);
    void Remove(uint32_t index, uint32_t begin);
    // One entry of piece index, or nullopt.
    std::optional<BlockRequest> AnyOfPiece(uint32_t index) const;
    bool HasPiece(uint32_t index) const;
    size_t Size() const;
    void Clear();

private:
    std::vector<BlockRequest> entries_;  // sorted by (index, begin)
};

}  // namespace vlk
