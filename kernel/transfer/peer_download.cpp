#include "kernel/transfer/peer_download.h"

#include <algorithm>

namespace vlk {

void PeerDownload::Setup(uint32_t piece_count, uint32_t piece_length, uint64_t total_length,
                         double max_rate_period) {
    std::lock_guard guard(lock_);
    piece_count_ = piece_count;
    piece_length_ = piece_length;
    total_length_ = total_length;
    have_.assign(piece_count, false);
    have_count_ = 0;
    have_bytes_ = 0;
    measure_.Start(max_rate_period, 1.0);
    have_measure_.Start(max_rate_period, 1.0);
}

void PeerDownload::OnChoke() {
    std::lock_guard guard(lock_);
    choking_ = true;
}

void PeerDownload::OnUnchoke() {
    std::lock_guard guard(lock_);
    choking_ = false;
}

uint32_t PeerDownload::PieceSizeLocked(uint32_t index) const {
    const uint64_t start = uint64_t{index} * piece_length_;
    if (start >= total_length_) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_length_ - start));
}

void PeerDownload::AddPieceLocked(uint32_t index) {
    have_[index] = true;
    ++have_count_;
    const uint32_t size = PieceSizeLocked(index);
    have_bytes_ += size;
    have_measure_.Update(size);
}

bool PeerDownload::OnHave(uint32_t index) {
    std::lock_guard guard(lock_);
    if (index >= piece_count_ || have_[index]) return false;
    AddPieceLocked(index);
    return true;
}

void PeerDownload::OnBitfield(std::span<const uint8_t> bits) {
    std::lock_guard guard(lock_);
    for (uint32_t index = 0; index < piece_count_; ++index) {
        const size_t byte = index / 8;
        if (byte >= bits.size()) break;
        const bool set = (bits[byte] & (0x80 >> (index % 8))) != 0;
        if (set && !have_[index]) AddPieceLocked(index);
    }
}

bool PeerDownload::IsChoking() const {
    std::lock_guard guard(lock_);
    return choking_;
}

bool PeerDownload::IsInterested() const {
    std::lock_guard guard(lock_);
    return interested_;
}

void PeerDownload::SetInterested(bool interested) {
    std::lock_guard guard(lock_);
    interested_ = interested;
}

bool PeerDownload::IsSnubbed() const {
    return false;
}

bool PeerDownload::HasPiece(uint32_t index) const {
    std::lock_guard guard(lock_);
    return index < piece_count_ && have_[index];
}

bool PeerDownload::MissesNoPiece() const {
    std::lock_guard guard(lock_);
    return piece_count_ > 0 && have_count_ == piece_count_;
}

uint32_t PeerDownload::HaveCount() const {
    std::lock_guard guard(lock_);
    return have_count_;
}

uint64_t PeerDownload::HaveBytes() const {
    std::lock_guard guard(lock_);
    return have_bytes_;
}

double PeerDownload::HaveRate() {
    return have_measure_.Rate();
}

void PeerDownload::CountReceived(uint64_t bytes) {
    measure_.Update(bytes);
}

double PeerDownload::Rate() {
    return measure_.Rate();
}

uint64_t PeerDownload::Total() const {
    return measure_.Total();
}

}  // namespace vlk
