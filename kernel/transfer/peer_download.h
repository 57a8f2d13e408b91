#pragma once
// PeerDownload: the download side of one peer connection: whether the peer chokes us, whether
// we are interested in it, and which pieces it has (from its bitfield and have messages).
//
// This side records what the remote announces; choosing and requesting blocks builds on it.
// Set bits beyond the last piece of a bitfield are ignored.
//
// The statistics and the choker read it from other threads: every member takes the lock.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kernel/transfer/rate_measure.h"

namespace vlk {

class PeerDownload {
public:
    PeerDownload() = default;
    PeerDownload(const PeerDownload&) = delete;
    PeerDownload& operator=(const PeerDownload&) = delete;

    // The torrent's shape, and the period of the rate measures.
    void Setup(uint32_t piece_count, uint32_t piece_length, uint64_t total_length,
               double max_rate_period);

    void OnChoke();
    void OnUnchoke();
    // The remote announced piece index (below the piece count); true when it is new.
    bool OnHave(uint32_t index);
    // The remote's bitfield (piece 0 in the most significant bit of byte 0).
    void OnBitfield(std::span<const uint8_t> bits);

    bool IsChoking() const;
    bool IsInterested() const;
    void SetInterested(bool interested);
    bool IsSnubbed() const;
    bool HasPiece(uint32_t index) const;
    // The remote has every piece.
    bool MissesNoPiece() const;
    uint32_t HaveCount() const;
    // Sum of the lengths of the pieces the remote has.
    uint64_t HaveBytes() const;
    // Bytes per second of pieces the remote announced.
    double HaveRate();

    void CountReceived(uint64_t bytes);
    double Rate();
    uint64_t Total() const;

private:
    uint32_t PieceSizeLocked(uint32_t index) const;
    void AddPieceLocked(uint32_t index);

    mutable std::mutex lock_;
    uint32_t piece_count_ = 0;
    uint32_t piece_length_ = 0;
    uint64_t total_length_ = 0;
    bool choking_ = true;
    bool interested_ = false;
    std::vector<bool> have_;
    uint32_t have_count_ = 0;
    uint64_t have_bytes_ = 0;
    RateMeasure measure_;
    RateMeasure have_measure_;
};

}  // namespace vlk
