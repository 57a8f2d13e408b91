/*
 * Tracks download progress per block and per piece: what can still be requested, what has arrived,
 * what is stored and which pieces are complete. Init fixes the geometry first; NextRequest,
 * SetBlockReceived and SetBlockStored then move blocks forward, and SetPieceResult either
 * completes the piece or sends it back to the start. SaveSection and RestoreSection carry that
 * state through a byte section. The counters repeat what the block array says: a piece's
 * unrequested and received are its numbers of kNotRequested and kReceived blocks, and
 * blocks_to_request_ is the sum of unrequested, so a block's state and its counters must change
 * together.
 */
#include "kernel/storage/piece_states.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel/platform/byte_order.h"

namespace vlk {

namespace {

// Rounds up without first adding to length, which could overflow 32 bits: 100 bytes in blocks of
// 40 give 99 / 40 + 1 = 3, and 80 bytes give 79 / 40 + 1 = 2. block_size must not be zero.
uint32_t BlocksFor(uint32_t length, uint32_t block_size) {
    return length == 0 ? 0 : (length - 1) / block_size + 1;
}

}  // namespace

// The old state is dropped even when this fails, which happens for a zero piece length or block
// size, or when the piece count does not fit 32 bits. A total length of zero succeeds with no
// pieces.
bool PieceStates::Init(uint64_t total_length, uint32_t piece_length, uint32_t block_size,
                       std::span<const ByteRange> padding) {
    Clear();
    if (piece_length == 0 || block_size == 0) return false;
    const uint64_t count = total_length / piece_length + (total_length % piece_length != 0);
    if (count > std::numeric_limits<uint32_t>::max()) return false;
    total_length_ = total_length;
    piece_count_ = static_cast<uint32_t>(count);
    piece_length_ = piece_length;
    block_size_ = block_size;
    blocks_per_piece_ = BlocksFor(piece_length, block_size);
    ready_ = true;
    total_blocks_ = 0;
    if (piece_count_ > 0) {
        // Only the last piece can have fewer blocks. 250 bytes in pieces of 100 and blocks of 40
        // give 3 * 2 + 2 = 8, since the last piece holds 50 bytes. BlockCountOf reads the
        // geometry, so the fields above are set first.
        total_blocks_ = uint64_t{blocks_per_piece_} * (piece_count_ - 1) +
                        BlockCountOf(PieceIndex(piece_count_ - 1));
    }
    MarkPaddingBlocks(padding);
    // The reset makes every block unrequested and refills the counters; padding can be subtracted
    // from them only after that.
    ResetPieces();
    ApplyPaddingToAll();
    return true;
}

// Flags only blocks that lie wholly inside padding, because a block that also holds file data must
// still be downloaded. Without usable padding, padding_ stays empty, and other methods take that
// as "no padding" before they index it.
void PieceStates::MarkPaddingBlocks(std::span<const ByteRange> padding) {
    padding_.clear();
    std::vector<ByteRange> ranges;
    for (const ByteRange& range : padding) {
        if (range.offset >= total_length_ || range.length == 0) continue;
        // Cutting the range to the bytes left after its offset keeps offset + length within the
        // total, so the sums below cannot overflow.
        ranges.push_back({range.offset, std::min(range.length, total_length_ - range.offset)});
    }
    if (ranges.empty()) return;
    // Merge touching ranges so that a block covered by two adjacent pad files counts too.
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        if (!merged.empty() && range.offset <= merged.back().offset + merged.back().length) {
            ByteRange& last = merged.back();
            last.length =
                std::max(last.offset + last.length, range.offset + range.length) - last.offset;
        } else {
            merged.push_back(range);
        }
    }
    padding_.assign(size_t{piece_count_} * blocks_per_piece_, 0);
    for (const ByteRange& range : merged) {
        const uint64_t end = range.offset + range.length;
        // end is exclusive, so end - 1 lies in the last piece touched; a range that stops on a
        // piece border does not enter the next piece.
        for (uint64_t p = range.offset / piece_length_; p <= (end - 1) / piece_length_; ++p) {
            const uint64_t start = p * piece_length_;
            const PieceIndex piece(static_cast<uint32_t>(p));
            const uint32_t length = LengthOf(piece);
            // From the first block starting at or after the range's start, while the block ends
            // within the range.
            const uint64_t from = range.offset > start ? range.offset - start : 0;
            // With pieces of 100, blocks of 40 and padding over bytes 130 to 199, piece 1 starts
            // at 100 and from is 30, so i starts at (30 + 39) / 40 = 1. Blocks 1 and 2 end at 180
            // and 200 and are flagged; block 0 still has 30 bytes of data. The min below accounts
            // for block 2 being only 20 bytes long.
            for (uint64_t i = (from + block_size_ - 1) / block_size_; i * block_size_ < length;
                 ++i) {
                if (start + std::min<uint64_t>((i + 1) * block_size_, length) > end) break;
                padding_[BlockBase(piece) + i] = 1;
            }
        }
    }
}

// Counts the piece's padding blocks as received and stored, so they are never handed out by
// NextRequest. The piece state is left alone: a piece made only of padding reaches 100 percent but
// is not complete until its result is set. A second call changes nothing.
void PieceStates::ApplyPadding(PieceIndex p) {
    if (padding_.empty()) return;
    Piece& piece = pieces_[p.value];
    if (piece.state == PieceState::kComplete) return;
    const size_t base = BlockBase(p);
    const uint32_t count = BlockCountOf(p);
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!padding_[base + i]) continue;
        BlockState& state = request_state_[base + i];
        // Set before the received test, since a block already received may still lack its stored
        // flag.
        stored_[base + i] = 1;
        if (state == BlockState::kReceived) continue;
        // A requested block left both unrequested counts when it was handed out, so only an
        // unrequested one is subtracted.
        if (state == BlockState::kNotRequested) {
            --piece.unrequested;
            --blocks_to_request_;
        }
        state = BlockState::kReceived;
        ++piece.received;
        changed = true;
    }
    if (changed) UpdatePercent(p);
}

void PieceStates::Clear() {
    ready_ = false;
    total_length_ = 0;
    piece_count_ = piece_length_ = block_size_ = blocks_per_piece_ = 0;
    total_blocks_ = blocks_to_request_ = 0;
    complete_count_ = 0;
    percent_.clear();
    // The vlk:: is needed because this class has a method named Bitfield, which hides the type
    // inside its methods.
    have_ = vlk::Bitfield();
    pieces_.clear();
    request_state_.clear();
    stored_.clear();
    padding_.clear();
}

void PieceStates::ResetPieces() {
    percent_.assign(piece_count_, 0);
    have_ = vlk::Bitfield(piece_count_);
    pieces_.assign(piece_count_, Piece{});
    for (uint32_t p = 0; p < piece_count_; ++p) {
        pieces_[p].unrequested = BlockCountOf(PieceIndex(p));
    }
    // Each piece gets blocks_per_piece_ entries, even a shorter last one. Its surplus entries are
    // in no counter, so loops over a piece must stop at BlockCountOf.
    request_state_.assign(size_t{piece_count_} * blocks_per_piece_, BlockState::kNotRequested);
    stored_.assign(size_t{piece_count_} * blocks_per_piece_, 0);
    blocks_to_request_ = total_blocks_;
    complete_count_ = 0;
}

void PieceStates::ApplyPaddingToAll() {
    if (padding_.empty()) return;
    for (uint32_t p = 0; p < piece_count_; ++p) ApplyPadding(PieceIndex(p));
}

uint32_t PieceStates::LengthOf(PieceIndex p) const {
    if (!ValidPiece(p)) return 0;
    const uint64_t start = uint64_t{p.value} * piece_length_;
    return static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_length_ - start));
}

uint32_t PieceStates::BlockCountOf(PieceIndex p) const {
    return ValidPiece(p) ? BlocksFor(LengthOf(p), block_size_) : 0;
}

// Turns a byte offset into a block number. Methods that change a block ask for aligned offsets;
// queries accept any byte inside the block. In a piece of 50 bytes with blocks of 40, offset 45 is
// block 1 for a query but refused when aligned, and offset 50 is refused for both. On false, block
// is left unset.
bool PieceStates::BlockAt(PieceIndex p, uint32_t offset, bool aligned, uint32_t& block) const {
    if (!ValidPiece(p) || offset >= LengthOf(p)) return false;
    if (aligned && offset % block_size_ != 0) return false;
    block = offset / block_size_;
    return true;
}

void PieceStates::UpdatePercent(PieceIndex p) {
    const uint32_t count = BlockCountOf(p);
    const Piece& piece = pieces_[p.value];
    // Rounds down, so 2 of 3 blocks give 66 and 100 needs every block. It measures arrival, not
    // verification. The product is 64-bit because received * 100 could overflow 32 bits.
    percent_[p.value] =
        count == 0 ? 0 : static_cast<uint8_t>(uint64_t{piece.received} * 100 / count);
}

void PieceStates::SetHaveBit(PieceIndex p, bool on) {
    if (on) {
        have_.Set(p.value);
    } else {
        have_.Clear(p.value);
    }
}

// Complete with every block received and stored; the blocks it still had to request leave the
// pool.
void PieceStates::MakeComplete(PieceIndex p) {
    Piece& piece = pieces_[p.value];
    const uint32_t count = BlockCountOf(p);
    // Counted only on the change to complete, so completing a piece twice does not raise the count
    // again.
    if (piece.state != PieceState::kComplete) ++complete_count_;
    piece.state = PieceState::kComplete;
    blocks_to_request_ -= piece.unrequested;
    piece.unrequested = 0;
    piece.received = count;
    std::fill_n(request_state_.begin() + BlockBase(p), count, BlockState::kReceived);
    percent_[p.value] = 100;
    SetHaveBit(p, true);
}

bool PieceStates::IsComplete(PieceIndex p) const {
    return ValidPiece(p) && pieces_[p.value].state == PieceState::kComplete;
}

bool PieceStates::HasUnrequested(PieceIndex p) const {
    return ValidPiece(p) && pieces_[p.value].unrequested != 0;
}

bool PieceStates::IsBlockReceived(PieceIndex p, uint32_t offset) const {
    uint32_t block = 0;
    if (!BlockAt(p, offset, false, block)) return false;
    return request_state_[BlockBase(p) + block] == BlockState::kReceived;
}

// out must have room for PieceCount() bytes. With no pieces nothing is written.
void PieceStates::CopyPercents(uint8_t* out) const {
    if (!percent_.empty()) std::memcpy(out, percent_.data(), percent_.size());
}

uint8_t PieceStates::GetPercent(PieceIndex p) const {
    return ValidPiece(p) ? percent_[p.value] : 0;
}

// Hands out the lowest block not yet requested and marks it requested, so a cancelled block is
// offered again before later ones. The outputs are written only when it returns true.
bool PieceStates::NextRequest(PieceIndex p, uint32_t& offset_out, uint32_t& length_out) {
    if (!ValidPiece(p)) return false;
    Piece& piece = pieces_[p.value];
    if (piece.state == PieceState::kComplete || piece.unrequested == 0) return false;
    const uint32_t count = BlockCountOf(p);
    const size_t base = BlockBase(p);
    for (uint32_t i = 0; i < count; ++i) {
        if (request_state_[base + i] != BlockState::kNotRequested) continue;
        if (piece.state == PieceState::kIdle) piece.state = PieceState::kInProgress;
        request_state_[base + i] = BlockState::kRequested;
        --piece.unrequested;
        --blocks_to_request_;
        offset_out = i * block_size_;
        // The last block can be short: in a piece of 50 bytes with blocks of 40, offset 40 gives
        // min(40, 10) = 10.
        length_out = std::min(block_size_, LengthOf(p) - offset_out);
        return true;
    }
    return false;  // unreachable while the counts hold
}

// Only a block in kRequested goes back to the pool. One that has arrived meanwhile, or was
// cancelled before, returns false, so the counts cannot be raised twice for one request.
bool PieceStates::CancelRequest(PieceIndex p, uint32_t offset) {
    uint32_t block = 0;
    if (!BlockAt(p, offset, true, block)) return false;
    Piece& piece = pieces_[p.value];
    BlockState& state = request_state_[BlockBase(p) + block];
    if (piece.state == PieceState::kComplete || state != BlockState::kRequested) return false;
    state = BlockState::kNotRequested;
    ++piece.unrequested;
    ++blocks_to_request_;
    return true;
}

// Records the verdict on a whole piece. Failure discards every block, including requests still in
// flight; if such a block arrives later, SetBlockReceived takes it as an unasked one.
void PieceStates::SetPieceResult(PieceIndex p, bool ok) {
    if (!ValidPiece(p)) return;
    if (ok) {
        MakeComplete(p);
        return;
    }
    Piece& piece = pieces_[p.value];
    const uint32_t count = BlockCountOf(p);
    if (piece.state == PieceState::kComplete) --complete_count_;
    piece.state = PieceState::kIdle;
    SetHaveBit(p, false);
    // Adds back only the blocks that had left the pool: with 3 blocks and 1 still unrequested, 2
    // return. This must read unrequested before the next line overwrites it.
    blocks_to_request_ += count - piece.unrequested;
    piece.unrequested = count;
    piece.received = 0;
    std::fill_n(request_state_.begin() + BlockBase(p), count, BlockState::kNotRequested);
    std::fill_n(stored_.begin() + BlockBase(p), count, 0);
    percent_[p.value] = 0;
    // The fills above also wiped the padding blocks, which no peer needs to send, so they are
    // marked again.
    ApplyPadding(p);
}

// Returns true only if the call was applied. Marking a received block again returns false, which
// lets a caller notice a duplicate; a complete piece refuses both directions, and SetPieceResult
// is the way to reopen it.
bool PieceStates::SetBlockReceived(PieceIndex p, uint32_t offset, bool flag) {
    uint32_t block = 0;
    if (!BlockAt(p, offset, true, block)) return false;
    Piece& piece = pieces_[p.value];
    if (piece.state == PieceState::kComplete) return false;
    const size_t at = BlockBase(p) + block;
    if (!flag && !padding_.empty() && padding_[at]) return false;
    BlockState& state = request_state_[at];
    if (flag) {
        if (state == BlockState::kReceived) return false;
        if (state == BlockState::kNotRequested) {
            // An unasked block (or one whose request was cancelled) still counts as arrived.
            --piece.unrequested;
            --blocks_to_request_;
        }
        if (piece.state == PieceState::kIdle) piece.state = PieceState::kInProgress;
        state = BlockState::kReceived;
        ++piece.received;
    } else {
        // received falls only if the block had arrived, while both requested and received blocks
        // go back to the unrequested counts. The stored flag goes too, as the data is to be
        // fetched again.
        if (state == BlockState::kReceived) --piece.received;
        if (state != BlockState::kNotRequested) {
            ++piece.unrequested;
            ++blocks_to_request_;
        }
        state = BlockState::kNotRequested;
        stored_[at] = 0;
    }
    UpdatePercent(p);
    return true;
}

// Looks at the stored flags alone, not at the piece state or the received blocks.
bool PieceStates::AllBlocksStored(PieceIndex p) const {
    if (!ValidPiece(p)) return false;
    const auto first = stored_.begin() + BlockBase(p);
    return std::all_of(first, first + BlockCountOf(p), [](uint8_t s) { return s == 1; });
}

// Unlike SetBlockReceived this also works on a complete piece, so a flag can be set after the
// piece has passed its check. It touches no counter.
bool PieceStates::SetBlockStored(PieceIndex p, uint32_t offset, bool flag) {
    uint32_t block = 0;
    if (!BlockAt(p, offset, true, block)) return false;
    const size_t at = BlockBase(p) + block;
    if (!flag && !padding_.empty() && padding_[at]) return false;
    stored_[at] = flag ? 1 : 0;
    return true;
}

// For a piece whose data was found in place: MakeComplete leaves stored_ alone, so the flags are
// set here.
void PieceStates::MarkCompleteFromCheck(PieceIndex p) {
    if (!ValidPiece(p)) return;
    MakeComplete(p);
    std::fill_n(stored_.begin() + BlockBase(p), BlockCountOf(p), 1);
}

bool PieceStates::IsReady() const {
    return ready_;
}
uint64_t PieceStates::TotalLength() const {
    return total_length_;
}
uint32_t PieceStates::PieceCount() const {
    return piece_count_;
}
uint32_t PieceStates::PieceLength() const {
    return piece_length_;
}
uint32_t PieceStates::BlockSize() const {
    return block_size_;
}
uint32_t PieceStates::BlocksPerPiece() const {
    return blocks_per_piece_;
}
uint64_t PieceStates::TotalBlocks() const {
    return total_blocks_;
}
uint64_t PieceStates::BlocksToRequest() const {
    return blocks_to_request_;
}
uint32_t PieceStates::CompleteCount() const {
    return complete_count_;
}
// True for a ready state with zero pieces; ready_ keeps a cleared object, where both counts are
// also 0, from passing as finished.
bool PieceStates::AllComplete() const {
    return ready_ && complete_count_ == piece_count_;
}

PieceState PieceStates::StateOf(PieceIndex p) const {
    return ValidPiece(p) ? pieces_[p.value].state : PieceState::kIdle;
}

uint32_t PieceStates::ReceivedOf(PieceIndex p) const {
    return ValidPiece(p) ? pieces_[p.value].received : 0;
}

uint32_t PieceStates::UnrequestedOf(PieceIndex p) const {
    return ValidPiece(p) ? pieces_[p.value].unrequested : 0;
}

// An invalid piece or offset reads as kNotRequested, the same as a block really waiting to be
// requested.
BlockState PieceStates::BlockStateOf(PieceIndex p, uint32_t offset) const {
    uint32_t block = 0;
    if (!BlockAt(p, offset, false, block)) return BlockState::kNotRequested;
    return request_state_[BlockBase(p) + block];
}

bool PieceStates::IsBlockStored(PieceIndex p, uint32_t offset) const {
    uint32_t block = 0;
    if (!BlockAt(p, offset, false, block)) return false;
    return stored_[BlockBase(p) + block] == 1;
}

bool PieceStates::IsBlockPadding(PieceIndex p, uint32_t offset) const {
    uint32_t block = 0;
    if (padding_.empty() || !BlockAt(p, offset, false, block)) return false;
    return padding_[BlockBase(p) + block] == 1;
}

uint32_t PieceStates::PaddingBlocksOf(PieceIndex p) const {
    if (padding_.empty() || !ValidPiece(p)) return 0;
    const auto first = padding_.begin() + static_cast<ptrdiff_t>(BlockBase(p));
    return static_cast<uint32_t>(std::count(first, first + BlockCountOf(p), uint8_t{1}));
}

std::vector<uint8_t> PieceStates::Bitfield() const {
    return {have_.bytes().begin(), have_.bytes().end()};
}

// Appends the block size and then one record per piece: state (1 byte), received count (4), k
// request states and k stored flags. A short last piece pads its unused entries with 0, so all
// records have equal length.
void PieceStates::SaveSection(std::vector<uint8_t>& out) const {
    const size_t start = out.size();
    const size_t k = blocks_per_piece_;
    // The section is larger than its records: each takes 2k + 5 bytes but 2k + 8 are reserved.
    // With k = 3 and 3 pieces that is 46 bytes, of which 4 + 33 are used and the final resize
    // zeroes the other 9.
    const size_t section = (k + 4) * piece_count_ * 2 + 4;
    out.reserve(start + section);
    AppendLittleEndian32(out, block_size_);
    for (uint32_t p = 0; p < piece_count_; ++p) {
        const Piece& piece = pieces_[p];
        const size_t base = BlockBase(PieceIndex(p));
        const uint32_t count = BlockCountOf(PieceIndex(p));
        out.push_back(static_cast<uint8_t>(piece.state));
        AppendLittleEndian32(out, piece.received);
        for (size_t i = 0; i < k; ++i) {
            out.push_back(i < count ? static_cast<uint8_t>(request_state_[base + i]) : 0);
        }
        for (size_t i = 0; i < k; ++i) out.push_back(i < count ? stored_[base + i] : 0);
    }
    out.resize(start + section, 0);
}

// Returns false with the current state untouched if the section does not fit. Init must have run
// with the torrent's geometry, because the section holds neither piece length nor piece count.
bool PieceStates::RestoreSection(const uint8_t* data, size_t size) {
    if (!ready_ || size < 4) return false;
    const uint32_t saved_block_size = ReadLittleEndian32(data);
    if (saved_block_size == 0) return false;
    const bool same_geometry = saved_block_size == block_size_;
    // Record size follows the saved block size, so records can be stepped over even when it
    // differs from the current one.
    const uint64_t saved_k = BlocksFor(piece_length_, saved_block_size);
    const uint64_t record = 1 + 4 + 2 * saved_k;
    // Dividing avoids an overflowing product. Bytes after the last record are accepted, as
    // SaveSection writes some.
    if (piece_count_ != 0 && (size - 4) / record < piece_count_) return false;

    // Check every record before changing anything.
    const uint8_t* at = data + 4;
    for (uint32_t p = 0; p < piece_count_; ++p, at += record) {
        const uint8_t state = at[0];
        if (state > static_cast<uint8_t>(PieceState::kComplete)) return false;
        // With another block size the saved blocks do not line up with the current ones, so only
        // the state byte is used.
        if (!same_geometry) continue;
        const uint32_t received = ReadLittleEndian32(at + 1);
        const uint32_t count = BlockCountOf(PieceIndex(p));
        uint32_t received_blocks = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t block = at[5 + i];
            const uint8_t stored = at[5 + saved_k + i];
            if (block > static_cast<uint8_t>(BlockState::kReceived) || stored > 1) return false;
            received_blocks += block == static_cast<uint8_t>(BlockState::kReceived);
        }
        if (state != static_cast<uint8_t>(PieceState::kComplete) && received != received_blocks) {
            return false;
        }
    }

    // From here nothing fails. The reset puts every block back in the pool, which the subtractions
    // below rely on.
    ResetPieces();
    at = data + 4;
    for (uint32_t p = 0; p < piece_count_; ++p, at += record) {
        const PieceIndex index(p);
        const auto state = static_cast<PieceState>(at[0]);
        if (state == PieceState::kComplete) {
            MarkCompleteFromCheck(index);
            if (same_geometry) {
                for (uint32_t i = 0; i < BlockCountOf(index); ++i) {
                    // The saved flags replace the ones just set, so a block that was not stored
                    // when the section was saved stays unstored.
                    stored_[BlockBase(index) + i] = at[5 + saved_k + i];
                }
            }
            continue;
        }
        if (!same_geometry) continue;
        Piece& piece = pieces_[p];
        const uint32_t count = BlockCountOf(index);
        const size_t base = BlockBase(index);
        for (uint32_t i = 0; i < count; ++i) {
            const bool received = at[5 + i] == static_cast<uint8_t>(BlockState::kReceived);
            // A saved request becomes unrequested: nobody is answering it after a restore, and the
            // block would otherwise never be handed out again.
            request_state_[base + i] = received ? BlockState::kReceived : BlockState::kNotRequested;
            stored_[base + i] = at[5 + saved_k + i];
            if (received) ++piece.received;
        }
        piece.state = state;
        piece.unrequested = count - piece.received;
        // All blocks were in the pool after the reset, so taking off the received ones leaves
        // exactly the unrequested ones.
        blocks_to_request_ -= piece.received;
        UpdatePercent(index);
    }
    // Padding needs no data: a section saved without it (or with another block size) gets it
    // back.
    ApplyPaddingToAll();
    return true;
}

}  // namespace vlk
