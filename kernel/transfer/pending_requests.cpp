/*
 * Keeps block requests in one vector sorted by index, then begin; adding, removing and looking up
 * a piece share the same binary search, so each relies on the order the others leave behind.
 */
#include "kernel/transfer/pending_requests.h"

#include <algorithm>

namespace vlk {

namespace {

bool Before(const BlockRequest& a, const BlockRequest& b) {
    return a.index != b.index ? a.index < b.index : a.begin < b.begin;
}

}  // namespace

void PendingRequests::Add(const BlockRequest& request) {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), request, Before);
    if (at != entries_.end() && at->index == request.index && at->begin == request.begin) return;
    entries_.insert(at, request);
}

void PendingRequests::Remove(uint32_t index, uint32_t begin) {
    const BlockRequest key{index, begin, 0};
    auto at = std::lower_bound(entries_.begin(), entries_.end(), key, Before);
    if (at != entries_.end() && at->index == index && at->begin == begin) entries_.erase(at);
}

std::optional<BlockRequest> PendingRequests::AnyOfPiece(uint32_t index) const {
    // Begin 0 sorts no later than any block of the piece, so the search lands on its lowest
    // pending begin: with (3, 16384) stored, index 3 returns that entry, while index 2 lands on it
    // too and gives nullopt.
    const BlockRequest key{index, 0, 0};
    auto at = std::lower_bound(entries_.begin(), entries_.end(), key, Before);
    if (at == entries_.end() || at->index != index) return std::nullopt;
    return *at;
}

bool PendingRequests::HasPiece(uint32_t index) const {
    return AnyOfPiece(index).has_value();
}

size_t PendingRequests::Size() const {
    return entries_.size();
}

void PendingRequests::Clear() {
    entries_.clear();
}

}  // namespace vlk
