#pragma once
// RequestRegistry: the block requests one download task has outstanding towards its peers, seen
// from both sides: block -> the peers it is requested from (more than one only in the end game)
// and peer -> the blocks requested from it, in the order they were sent. It also counts, per
// peer, the blocks it sent of each piece not verified yet, which blames a peer for a piece that
// fails its hash.
//
//   request sent ----------> Add: block and peer linked
//   block arrives from P ---> Take(P): P's request goes
//                             Settle: the block leaves the index; the other peers that had it
//                             requested are returned, to be sent a cancel at their next step.
//                             Until then their requests stay (a copy that crosses the cancel
//                             still matches, and counts as redundant), but no longer stand for
//                             the block: nobody asks for it again.
//   cancel sent ------------> Take: the request goes
//   choke ------------------> DropRequests: every request of the peer goes, returned, so that
//                             the store can hand the blocks out again
//   peer leaves ------------> Leave: its requests (returned) and its contributions go
//
// Invariant: a peer is among a block's holders exactly when it has a request of that block that
// was not settled. The block index is ordered by (piece, begin), so a piece's blocks are found by
// one binary search.
//
// A peer is named by its download side, which lives as long as its connection. The registry
// belongs to the task and is used only on the thread that runs the task (the event loop), so it
// takes no locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/transfer/block_request.h"

namespace vlk {

class PeerDownload;

struct RequestedBlock {
    BlockRequest request;
    bool endgame = false;  // a duplicate of a block pending at another peer
    double sent_at = 0;    // task clock
};

class RequestRegistry {
public:
    using Peer = PeerDownload*;

    RequestRegistry() = default;
    RequestRegistry(const RequestRegistry&) = delete;
    RequestRegistry& operator=(const RequestRegistry&) = delete;

    // Records a request sent to peer. False when the block is requested from peer already (a
    // normal request then takes over an end-game duplicate's entry, so that a choke gives the
    // block back to the store); a request of it whose cancel is still queued is taken up again.
    bool Add(Peer peer, const RequestedBlock& entry);
    // Removes peer's request of exactly this block and length; nullopt when there is none.
    std::optional<RequestedBlock> Take(Peer peer, const BlockRequest& request);
    // The block is here: it leaves the index, and the other peers it is requested from are
    // returned (their requests stay until Take).
    std::vector<Peer> Settle(uint32_t index, uint32_t begin);
    // Every request of peer, removed, in the order they were sent.
    std::vector<RequestedBlock> DropRequests(Peer peer);
    // Peer leaves: its requests (returned, as DropRequests) and its contributions go.
    std::vector<RequestedBlock> Leave(Peer peer);
    void Clear();

    // Requests outstanding towards peer, settled ones included.
    size_t CountOf(const PeerDownload* peer) const;
    // The peers a block is pending at, in the order they were asked.
    std::vector<Peer> Holders(uint32_t index, uint32_t begin) const;
    // Distinct blocks pending at any peer.
    size_t BlockCount() const;
    // A block of piece index is pending at some peer.
    bool HasPiece(uint32_t index) const;
    // The first block of piece index pending at some peer, unless it is requested from peer
    // already: the end game asks a peer for one block of a piece at a time.
    std::optional<BlockRequest> PendingElsewhere(const PeerDownload* peer, uint32_t index) const;

    // Peer sent a block of piece that was asked for.
    void CountContribution(Peer peer, uint32_t piece);
    // The blocks of piece peer sent since the piece was last verified or failed; forgets them.
    uint32_t TakeContribution(Peer peer, uint32_t piece);

private:
    struct Entry {
        RequestedBlock block;
        bool settled = false;  // the block arrived elsewhere; the cancel is queued
    };
    struct PeerRecord {
        std::vector<Entry> requests;                             // in the order sent
        std::vector<std::pair<uint32_t, uint32_t>> contributed;  // piece, blocks
    };
    struct Holding {
        uint32_t length = 0;
        std::vector<Peer> peers;
    };

    static uint64_t KeyOf(uint32_t index, uint32_t begin) {
        return (uint64_t{index} << 32) | begin;
    }
    void Unlink(Peer peer, uint64_t key);
    std::vector<RequestedBlock> Unhook(PeerRecord& record, Peer peer);

    std::map<uint64_t, Holding> blocks_;  // by (piece, begin)
    std::unordered_map<const PeerDownload*, PeerRecord> peers_;
};

}  // namespace vlk
