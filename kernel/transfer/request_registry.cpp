/*
 * Keeps two indexes in step: blocks_ leads from a block to the peers it is pending at, peers_ from
 * a peer to its requests. Add writes to both, and Take, DropRequests and Leave remove from both
 * through Unlink. Settle drops the block side at once and only flags the peer side, so a settled
 * entry has no link left and the removing code tests that flag before it unlinks.
 */
#include "kernel/transfer/request_registry.h"

#include <algorithm>

namespace vlk {

namespace {

// Length is left out, so a request for the same block at another length still finds the held
// entry.
bool SameBlock(const BlockRequest& a, const BlockRequest& b) {
    return a.index == b.index && a.begin == b.begin;
}

}  // namespace

bool RequestRegistry::Add(Peer peer, const RequestedBlock& entry) {
    std::vector<Entry>& requests = peers_[peer].requests;
    auto found = std::find_if(requests.begin(), requests.end(), [&](const Entry& held) {
        return SameBlock(held.block.request, entry.request);
    });
    // The entry stays an end-game duplicate only if both requests are one: true with false gives
    // false in either order. The earlier sent_at and length stay.
    if (found != requests.end() && !found->settled) {
        found->block.endgame = found->block.endgame && entry.endgame;
        return false;
    }
    // A settled entry is overwritten where it stands and keeps its old place in the order. Settle
    // already took the peer out of the holders, so the push_back below cannot list it twice.
    if (found != requests.end()) {
        *found = Entry{entry, false};
    } else {
        requests.push_back(Entry{entry, false});
    }
    Holding& holding = blocks_[KeyOf(entry.request.index, entry.request.begin)];
    holding.length = entry.request.length;
    holding.peers.push_back(peer);
    return true;
}

void RequestRegistry::Unlink(Peer peer, uint64_t key) {
    auto block = blocks_.find(key);
    if (block == blocks_.end()) return;
    std::erase(block->second.peers, peer);
    // An empty holding must go: BlockCount, HasPiece and PendingElsewhere take a key's presence as
    // a pending block.
    if (block->second.peers.empty()) blocks_.erase(block);
}

std::optional<RequestedBlock> RequestRegistry::Take(Peer peer, const BlockRequest& request) {
    auto record = peers_.find(peer);
    if (record == peers_.end()) return std::nullopt;
    std::vector<Entry>& requests = record->second.requests;
    auto found = std::find_if(requests.begin(), requests.end(),
                              [&](const Entry& held) { return held.block.request == request; });
    if (found == requests.end()) return std::nullopt;
    // Copied first, because the erase invalidates found.
    const Entry taken = *found;
    requests.erase(found);
    if (!taken.settled) Unlink(peer, KeyOf(request.index, request.begin));
    return taken.block;
}

// The peer that delivered the block should have been through Take first, or it is returned with
// the others. For a block asked of A and B, Take(A) leaves B as the holder; Settle then returns B
// and flags its entry.
std::vector<RequestRegistry::Peer> RequestRegistry::Settle(uint32_t index, uint32_t begin) {
    auto block = blocks_.find(KeyOf(index, begin));
    if (block == blocks_.end()) return {};
    std::vector<Peer> others = std::move(block->second.peers);
    blocks_.erase(block);
    for (Peer other : others) {
        for (Entry& held : peers_[other].requests) {
            if (held.block.request.index == index && held.block.request.begin == begin)
                held.settled = true;
        }
    }
    return others;
}

// Settled entries are returned as well, without an unlink. The record itself stays with its
// contributions, so a choke does not lose the counts.
std::vector<RequestedBlock> RequestRegistry::Unhook(PeerRecord& record, Peer peer) {
    std::vector<RequestedBlock> dropped;
    dropped.reserve(record.requests.size());
    for (const Entry& held : record.requests) {
        if (!held.settled) Unlink(peer, KeyOf(held.block.request.index, held.block.request.begin));
        dropped.push_back(held.block);
    }
    record.requests.clear();
    return dropped;
}

std::vector<RequestedBlock> RequestRegistry::DropRequests(Peer peer) {
    auto record = peers_.find(peer);
    if (record == peers_.end()) return {};
    return Unhook(record->second, peer);
}

std::vector<RequestedBlock> RequestRegistry::Leave(Peer peer) {
    auto record = peers_.find(peer);
    if (record == peers_.end()) return {};
    std::vector<RequestedBlock> dropped = Unhook(record->second, peer);
    peers_.erase(record);
    return dropped;
}

void RequestRegistry::Clear() {
    blocks_.clear();
    peers_.clear();
}

size_t RequestRegistry::CountOf(const PeerDownload* peer) const {
    auto record = peers_.find(peer);
    return record == peers_.end() ? 0 : record->second.requests.size();
}

std::vector<RequestRegistry::Peer> RequestRegistry::Holders(uint32_t index, uint32_t begin) const {
    auto block = blocks_.find(KeyOf(index, begin));
    if (block == blocks_.end()) return {};
    return block->second.peers;
}

size_t RequestRegistry::BlockCount() const {
    return blocks_.size();
}

bool RequestRegistry::HasPiece(uint32_t index) const {
    auto block = blocks_.lower_bound(KeyOf(index, 0));
    // With no block of this piece, lower_bound lands on a later piece or the end, hence both
    // tests. KeyOf(2, 16384) is 8589950976: its upper half gives piece 2, its lower half begin
    // 16384.
    return block != blocks_.end() && (block->first >> 32) == index;
}

std::optional<BlockRequest> RequestRegistry::PendingElsewhere(const PeerDownload* peer,
                                                              uint32_t index) const {
    auto block = blocks_.lower_bound(KeyOf(index, 0));
    if (block == blocks_.end() || (block->first >> 32) != index) return std::nullopt;
    const std::vector<Peer>& peers = block->second.peers;
    // Only the piece's lowest pending begin is looked at. If peer holds that one the answer is
    // nullopt, even when later blocks are pending elsewhere.
    if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return std::nullopt;
    return BlockRequest{index, static_cast<uint32_t>(block->first), block->second.length};
}

void RequestRegistry::CountContribution(Peer peer, uint32_t piece) {
    std::vector<std::pair<uint32_t, uint32_t>>& contributed = peers_[peer].contributed;
    auto mine = std::find_if(contributed.begin(), contributed.end(),
                             [piece](const auto& entry) { return entry.first == piece; });
    if (mine != contributed.end()) {
        ++mine->second;
    } else {
        contributed.emplace_back(piece, 1);
    }
}

uint32_t RequestRegistry::TakeContribution(Peer peer, uint32_t piece) {
    auto record = peers_.find(peer);
    if (record == peers_.end()) return 0;
    std::vector<std::pair<uint32_t, uint32_t>>& contributed = record->second.contributed;
    auto mine = std::find_if(contributed.begin(), contributed.end(),
                             [piece](const auto& entry) { return entry.first == piece; });
    if (mine == contributed.end()) return 0;
    const uint32_t sent = mine->second;
    contributed.erase(mine);
    return sent;
}

}  // namespace vlk
