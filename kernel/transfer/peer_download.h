#pragma once
// PeerDownload: the download side of one peer connection: which pieces the remote has, whether
// it chokes us, whether we are interested, the block requests we keep outstanding towards it,
// and the blocks that arrive.
//
//   bitfield/have --> interest (the remote has a piece we still need); a later bitfield may
//                     only add pieces (aria2 sends one after each batch it verifies)
//   unchoke --> RequestMore: pieces from the picker, blocks from the store, up to the pipeline
//               depth; each arriving block goes into the store and asks for one more
//   choke --> outstanding blocks go back to the store (end-game duplicates are just dropped)
//   unchoke again --> the pipeline is refilled at once at most once per
//                     kUnchokeRefillInterval; a remote that flaps choke and unchoke gets the
//                     rest at the 5 s check, so a few bytes in never make us send a pipeline out
//   nothing left to hand out --> end game: blocks pending at other peers are asked again; the
//                                first copy to arrive has the task's other requests of it
//                                cancelled, at exactly the peers the registry names
//
// The requests outstanding towards the remote, and the blocks it sent of pieces not verified
// yet, are kept in the task's RequestRegistry under this object's address.
//
// Pipeline depth: request_backlog blocks, or, with request_pipeline_seconds above 0, enough
// blocks to cover this peer's measured rate over its round trip plus request_pipeline_seconds
// (a fixed backlog of 5 blocks caps a peer at 5 x 16 KiB per round trip); the round trip is the
// quickest answer to a request seen. The rate is the higher of the one over max_rate_period and
// the one over the last kPipeRatePeriod seconds, so a fresh connection's pipeline grows with
// its rate within a few round trips rather than with a long average; under a download limit
// only the long one counts, as the limit is held against it. Bounds: request_backlog at least; at
// most what the remote's client is known to queue (SetRequestLimit; deeper requests would be
// dropped unanswered); and, across all peers of the task, kTaskInFlightBytes of requested blocks
// not yet arrived.
//
// Threads: only the task's owner touches it (the loop while the task is on it: the handlers, the
// choker, the peer-count sampler and the snapshot the loop publishes), so it takes no lock; the
// owner check guards the entry points. The registry is touched only by the handlers, on the
// same thread.

#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kernel/platform/bitfield.h"
#include "kernel/storage/index_types.h"
#include "kernel/transfer/block_request.h"
#include "kernel/transfer/rate_measure.h"
#include "kernel/transfer/request_registry.h"

namespace vlk {

class PieceStore;
class RequestRegistry;
struct BlockWriteOutcome;

// What the download side needs of the task's piece picker.
class PiecePicking {
public:
    virtual ~PiecePicking() = default;
    virtual void PeerHas(PieceIndex piece) = 0;
    virtual void PeerHasFromBitfield(PieceIndex piece) = 0;
    virtual void PeerLost(PieceIndex piece) = 0;
    virtual void Resort() = 0;
    // The piece to request from a peer with these pieces, if any.
    virtual std::optional<PieceIndex> Next(const Bitfield& peer_pieces, bool from_seed) = 0;
    virtual void MarkStarted(PieceIndex piece, bool from_seed) = 0;
    virtual bool IsComplete(PieceIndex piece) const = 0;
    virtual bool AllComplete() const = 0;
    virtual void Complete(PieceIndex piece) = 0;
    // Whether a piece may be started anew (its file is not skipped).
    virtual bool IsWanted(PieceIndex piece) const = 0;
};

// What the download side needs of its task.
class DownloadServices {
public:
    virtual ~DownloadServices() = default;
    virtual double Now() const = 0;
    virtual PieceStore* OpenStore() = 0;
    // Null until the picker is set up.
    virtual PiecePicking* Picker() = 0;
    // The task's outstanding requests, towards every peer.
    virtual RequestRegistry& Requests() = 0;
    // The task's download allowance has no block left: no new request goes out now.
    virtual bool DownloadLimitReached() = 0;
    // A download limit is in force (the pipeline then follows the long-term rate only).
    virtual bool DownloadLimited() const = 0;
    // Bytes of a block just requested: they are spent from the task's download allowance.
    virtual void CountRequested(uint64_t bytes) = 0;
    virtual bool IsPaused() const = 0;
    // The selected files are complete.
    virtual bool SelectedComplete() const = 0;
    // Bytes of a requested block received; rate_since is the start of the peer measure that
    // counted them.
    virtual void CountReceived(uint64_t bytes, double rate_since) = 0;
    // Bytes of a requested block that arrived once the block was already there (an end-game
    // duplicate that lost the race): counted apart, not as downloaded.
    virtual void CountRedundant(uint64_t bytes) = 0;
    // A write failed with an error no retry mends: the task fails.
    virtual void FatalWriteError(int error) = 0;
    // Piece verified: every connection announces it.
    virtual void PieceCompleted(uint32_t piece) = 0;
    // Piece failed its hash: a connection that sent every block of it takes a strike.
    virtual void PieceFailed(uint32_t piece) = 0;
    virtual double SnubTime() const = 0;
    // A received block (at offset) completed piece, which awaits its verification
    // (PieceStore::VerifyStoredPiece) and the verdict's effects (ApplyPieceVerdict). Both run
    // here; a task may run the verification on a disk worker and apply the verdict later.
    virtual void VerifyPiece(PieceStore& store, uint32_t piece, uint32_t offset);
};

// What a write or a verification of piece reported, applied to its task: a fatal disk error
// fails the task, a verified piece is completed and announced, a failed one is blamed.
void ApplyPieceVerdict(DownloadServices& services, uint32_t piece,
                       const BlockWriteOutcome& outcome);

// The messages the download side sends.
class DownloadWire {
public:
    virtual ~DownloadWire() = default;
    virtual void SendInterested() = 0;
    virtual void SendNotInterested() = 0;
    virtual void SendRequest(const BlockRequest& request) = 0;
    // The block arrived from another peer: the cancel goes out at the connection's next step,
    // for a request still outstanding then (RemoveOutstanding).
    virtual void QueueCancel(const BlockRequest& request) = 0;
};

struct PipelineSettings {
    uint32_t backlog = 5;         // request_backlog: the fixed depth, and the floor
    double seconds = 0;           // request_pipeline_seconds; 0 = the fixed backlog
    uint32_t slice_size = 16384;  // block size
    uint32_t limit = 500;         // deepest pipeline towards this remote
};

class PeerDownload {
public:
    // Deepest pipeline towards a remote whose client is not known (kDefaultRequestQueue).
    static constexpr uint32_t kMaxPipeline = 500;
    // Bytes of requested blocks not yet arrived, over all peers of a task. They arrive into
    // socket buffers and the write cache, so they bound what a fast swarm makes us hold.
    static constexpr uint64_t kTaskInFlightBytes = 64ull << 20;
    // Seconds between two refills of the pipeline caused by an unchoke.
    static constexpr double kUnchokeRefillInterval = 1.0;
    // The errno values after which the task fails (a retry cannot mend them).
    static bool IsFatalWriteError(int error);

    PeerDownload() = default;
    PeerDownload(const PeerDownload&) = delete;
    PeerDownload& operator=(const PeerDownload&) = delete;

    // The torrent's shape and the period of the rate measures; services and wire may be null
    // (the side then only records what the remote announces).
    // The thread that owns it and its measures from now on (default id: none).
    void BindOwner(std::thread::id owner);
    void Setup(uint32_t piece_count, uint32_t piece_length, uint64_t total_length,
               double max_rate_period, DownloadServices* services = nullptr,
               DownloadWire* wire = nullptr, PipelineSettings pipeline = {});

    void OnChoke();
    void OnUnchoke();
    // The remote announced piece index (below the piece count).
    void OnHave(uint32_t index);
    // The remote's bitfield (length already checked; bytes of another length are refused).
    // False (a violation) when it takes away a piece the remote announced before; otherwise
    // the pieces it adds join the set. Spare bits set beyond the last piece are ignored.
    bool OnBitfield(std::span<const uint8_t> bits);
    // A block arrived. Only a block we asked this remote for counts: it moves the rates, the
    // totals and the snub clock; anything else is dropped unseen.
    void OnPiece(uint32_t index, uint32_t begin, std::span<const uint8_t> block);
    void RequestMore();
    // The last RequestMore held requests back because the task's download limit was reached
    // (and the remote still unchokes us): the caller tries again soon.
    bool HeldByLimit() const;
    // Removes an outstanding request (a queued cancel); true when it was outstanding.
    bool RemoveOutstanding(const BlockRequest& request);
    // Another peer delivered a block requested from this one too: the wire queues its cancel.
    void CancelDuplicate(const BlockRequest& request);
    // Piece failed its hash. True when this remote sent every block of it: it takes a strike,
    // and strikes() tells how many it has.
    bool OnPieceFailed(uint32_t index);
    // Piece verified: blocks this remote sent of it are forgotten.
    void OnPieceVerified(uint32_t index);
    uint32_t strikes() const;
    // Pieces failed with this remote's blocks after which the connection is closed: a peer
    // that keeps sending bad data would otherwise be asked for the same piece for ever.
    static constexpr uint32_t kMaxStrikes = 2;

    // The remote's client takes this many queued requests at most (from its identity, once the
    // handshake told it); the pipeline stays below it.
    void SetRequestLimit(uint32_t requests);
    // The span of the short rate that lets a pipeline grow fast, and its head start.
    static constexpr double kPipeRatePeriod = 2.0;
    static constexpr double kPipeRateFudge = 0.25;
    // Seconds from sending a request to its block, the quickest seen; 0 before the first.
    double RoundTrip() const;

    // The periodic checks (every 5 s and every 30 s).
    void Tick5s();
    void Tick30s();
    // The connection closes: its requests and contributions leave the registry; availability
    // and outstanding blocks go back (only while running).
    void Teardown(bool task_running);

    bool IsChoking() const;
    bool IsInterested() const;
    bool IsSnubbed() const;
    bool HasPiece(uint32_t index) const;
    // The remote's pieces, read in place.
    const Bitfield& PeerPieces() const;
    bool MissesNoPiece() const;
    uint32_t HaveCount() const;
    uint64_t HaveBytes() const;
    double HaveRate();
    size_t OutstandingCount() const;
    uint64_t EndgameRequests() const;
    uint32_t PipelineDepth();

    void CountReceived(uint64_t bytes);
    double Rate();
    // Bytes of requested blocks this remote sent us.
    uint64_t Total() const;

private:
    uint32_t PieceSizeLocked(uint32_t index) const;
    bool HasLocked(uint32_t index) const;
    void AddPieceLocked(uint32_t index);
    void BecomeInterested();
    void LoseInterest();
    void ReturnOutstanding();
    // Blocks requested normally go back to the store; end-game duplicates stay with the peer
    // that was asked first.
    void GiveBack(const std::vector<RequestedBlock>& dropped);
    RequestRegistry& Requests();
    // The remote has a piece with unrequested blocks (needs_blocks) or with blocks pending
    // at another peer (pending).
    void ScanWanted(bool& needs_blocks, bool& pending);
    void Endgame();
    // Asks the task's download limit; true (and noted for HeldByLimit) when it holds requests.
    bool HoldForLimit();

    DownloadServices* services_ = nullptr;
    DownloadWire* wire_ = nullptr;
    PipelineSettings pipeline_;

    OwnerThread owner_;
    uint32_t piece_count_ = 0;
    uint32_t piece_length_ = 0;
    uint64_t total_length_ = 0;
    bool choking_ = true;
    bool interested_ = false;
    bool message_received_ = false;
    Bitfield peer_pieces_;
    uint32_t have_count_ = 0;  // peer_pieces_.Count(), kept as the pieces arrive
    uint64_t have_bytes_ = 0;
    std::vector<uint32_t> preferred_;
    double last_piece_time_ = -1;
    bool held_by_limit_ = false;
    // When an unchoke last refilled the pipeline.
    double last_unchoke_refill_ = -1e18;
    uint32_t strikes_ = 0;
    uint64_t endgame_rounds_ = 0;
    uint64_t endgame_requests_ = 0;
    RateMeasure measure_;
    RateMeasure have_measure_;
    // The rate over the last kPipeRatePeriod seconds.
    RateMeasure pipe_measure_;
    double round_trip_ = 0;
};

}  // namespace vlk
