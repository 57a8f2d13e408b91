#pragma once
// PeerUpload: the upload side of one peer connection: whether we choke the peer, whether it is
// interested, the blocks it asked for and what we sent it.
//
// A request passes these checks in order (RequestLimits gives the torrent's shape):
//   1. we are stopping or paused, or we choke the peer      -> ignored (not a violation)
//   2. the peer never declared interest                     -> violation
//   3. length above 131072                                  -> violation
//   4. no torrent, or index not below the piece count       -> violation
//   5. index * piece length + begin + length past the end   -> violation
//   6. begin or begin + length past the piece's own length  -> violation
//   7. otherwise queued, unless kMaxQueuedRequests are waiting already: then it is dropped
//      without closing the connection, so one peer cannot grow our memory without bound.
//
// Blocks leave one at a time from the front of the queue (the connection reads and sends
// them). A choke or "not interested" empties the queue; a cancel removes the first equal entry.
//
// Only the task's owner (the loop while the task is on it) touches it: no lock, and the owner
// check at every entry point.

#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "kernel/peer/wire_codec.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"
#include "kernel/transfer/rate_measure.h"

namespace vlk {

struct RequestLimits {
    bool refuse_silently = false;  // the task is stopping or paused
    bool torrent_loaded = false;
    uint32_t piece_count = 0;
    uint32_t piece_length = 0;
    uint64_t total_length = 0;
};

enum class RequestVerdict { kQueued, kIgnored, kDropped, kViolation };

// The upload side at one moment.
struct UploadState {
    bool choked = true;
    bool peer_interested = false;
    size_t queued = 0;  // requests waiting
};

class PeerUpload {
public:
    // Requests one peer may have waiting; libtorrent allows as many by default.
    static constexpr size_t kMaxQueuedRequests = 2000;

    // clock: the task's, which its rate measure reads (empty: the monotonic clock).
    explicit PeerUpload(ClockSource clock = {}) : measure_(std::move(clock)) {}
    PeerUpload(const PeerUpload&) = delete;
    PeerUpload& operator=(const PeerUpload&) = delete;

    // The thread that owns the upload side and its measure from now on (default id: none).
    void BindOwner(std::thread::id owner);
    // Starts the rate measure (max_rate_period seconds, a head start of fudge seconds).
    void Start(double max_rate_period, double fudge);

    RequestVerdict OnRequest(const BlockRequest& request, const RequestLimits& limits);
    // Removes the first queued request equal to request; false when none matched.
    bool OnCancel(const BlockRequest& request);
    // True when the peer was not interested before.
    bool OnInterested();
    // True when the peer was interested before; the queue is emptied then.
    bool OnNotInterested();

    // We choke the peer (queue emptied) or unchoke it.
    void SetChoked(bool choked);
    bool IsChoked() const;
    bool IsPeerInterested() const;
    UploadState State() const;

    std::optional<BlockRequest> FrontRequest() const;
    void PopFront();
    size_t QueuedCount() const;
    uint32_t LastRequestedLength() const;

    // A block of bytes went out.
    void CountSent(uint64_t bytes);
    double Rate();
    uint64_t Total() const;

private:
    OwnerThread owner_;
    bool choked_ = true;
    bool interested_ = false;
    uint32_t last_requested_length_ = 0;
    std::deque<BlockRequest> queue_;
    RateMeasure measure_;
};

}  // namespace vlk
