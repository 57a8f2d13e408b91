/*
 * Keeps the queue of blocks one peer has asked for and judges each new request before it enters.
 * OnRequest fills the queue only while the peer is unchoked and interested, and losing either
 * state empties it, so no request waits across a choke. The connection reads the head with
 * FrontRequest and removes it with PopFront, while CountSent feeds the rate measure separately.
 */
#include "kernel/peer/peer_upload.h"

#include <algorithm>

namespace vlk {

namespace {

// The checks 4-6 of a request against the torrent's shape.
bool RequestFitsTorrent(const BlockRequest& request, const RequestLimits& limits) {
    if (!limits.torrent_loaded || request.index >= limits.piece_count) return false;
    // Widened before multiplying, because the start of a piece can lie beyond 32 bits.
    const uint64_t piece_start = uint64_t{request.index} * limits.piece_length;
    if (limits.total_length <= UINT32_MAX &&
        piece_start + request.begin + request.length > limits.total_length)
        return false;
    if (piece_start >= limits.total_length) return false;
    // The last piece may be shorter: with pieces of 262144 and a total of 600000, piece 2 starts
    // at 524288 and has 75712 bytes, so begin 65536 with length 8192 fits. The check above keeps
    // the subtraction from wrapping.
    const uint64_t piece_size =
        std::min<uint64_t>(limits.piece_length, limits.total_length - piece_start);
    return uint64_t{request.begin} + request.length <= piece_size && request.begin <= piece_size;
}

}  // namespace

void PeerUpload::BindOwner(std::thread::id owner) {
    owner_.Bind(owner);
    measure_.BindOwner(owner);
}

void PeerUpload::Start(double max_rate_period, double fudge) {
    owner_.Check();
    measure_.Start(max_rate_period, fudge);
}

RequestVerdict PeerUpload::OnRequest(const BlockRequest& request, const RequestLimits& limits) {
    owner_.Check();
    if (limits.refuse_silently || choked_) return RequestVerdict::kIgnored;
    if (!interested_) return RequestVerdict::kViolation;
    if (request.length > kMaxRequestLength) return RequestVerdict::kViolation;
    // Recorded before the remaining checks, so a request that is then rejected or dropped also
    // updates it.
    last_requested_length_ = request.length;
    if (!RequestFitsTorrent(request, limits)) return RequestVerdict::kViolation;
    if (queue_.size() >= kMaxQueuedRequests) return RequestVerdict::kDropped;
    queue_.push_back(request);
    return RequestVerdict::kQueued;
}

bool PeerUpload::OnCancel(const BlockRequest& request) {
    owner_.Check();
    auto found = std::find(queue_.begin(), queue_.end(), request);
    if (found == queue_.end()) return false;
    queue_.erase(found);
    return true;
}

bool PeerUpload::OnInterested() {
    owner_.Check();
    const bool was = interested_;
    interested_ = true;
    return !was;
}

bool PeerUpload::OnNotInterested() {
    owner_.Check();
    const bool was = interested_;
    interested_ = false;
    if (was) queue_.clear();
    return was;
}

void PeerUpload::SetChoked(bool choked) {
    owner_.Check();
    choked_ = choked;
    if (choked) queue_.clear();
}

bool PeerUpload::IsChoked() const {
    owner_.Check();
    return choked_;
}

UploadState PeerUpload::State() const {
    owner_.Check();
    return UploadState{choked_, interested_, queue_.size()};
}

bool PeerUpload::IsPeerInterested() const {
    owner_.Check();
    return interested_;
}

// Returns a copy and leaves the request queued. A cancel or choke before PopFront changes the
// front, and PopFront would then remove another request or nothing.
std::optional<BlockRequest> PeerUpload::FrontRequest() const {
    owner_.Check();
    if (queue_.empty()) return std::nullopt;
    return queue_.front();
}

void PeerUpload::PopFront() {
    owner_.Check();
    if (!queue_.empty()) queue_.pop_front();
}

size_t PeerUpload::QueuedCount() const {
    owner_.Check();
    return queue_.size();
}

uint32_t PeerUpload::LastRequestedLength() const {
    owner_.Check();
    return last_requested_length_;
}

void PeerUpload::CountSent(uint64_t bytes) {
    measure_.Update(bytes);
}

double PeerUpload::Rate() {
    return measure_.Rate();
}

uint64_t PeerUpload::Total() const {
    return measure_.Total();
}

}  // namespace vlk
