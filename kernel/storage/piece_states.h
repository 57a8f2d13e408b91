#pragma once
// PieceStates: what is known about every piece of a download and every block (slice) of it.
//
// Per piece: a state (idle, in progress, complete), and per block a request state (not requested,
// requested, received) and a stored flag (its bytes were handed to the write cache). From these
// follow the percent byte of each piece, the have-bitfield and the counts of blocks still to
// request. The request pipeline asks it for the next block to request, the piece store marks
// blocks and pieces, the wire protocol sends its bitfield and statistics read the percentages.
//
// Geometry: piece p covers min(piece_length, total_length - p * piece_length) bytes; its block
// count is (length - 1) / block_size + 1; block i covers offset i * block_size with length
// min(block_size, piece length - offset). A full piece has K = blocks_per_piece blocks.
//
// Invariants (held after every operation, for every piece that is not complete):
//   unrequested(p) = number of blocks of p whose request state is "not requested";
//   received(p)    = number of blocks of p whose request state is "received";
//   percent(p)     = received(p) * 100 / block count of p;
//   blocks_to_request = sum of unrequested over all pieces.
// A complete piece has every block received and its have bit set; no other piece has its bit set.
//
// Padding: byte ranges given to Init that belong to pad files (zeros that never exist on disk).
// A block lying wholly inside padding is present from the start: received and stored, never
// handed out by NextRequest, and it stays so when its piece fails or its state is reset or
// restored. It counts in received and percent like any received block, so a piece that is
// partly padding asks only for its other blocks; a piece that is all padding needs no block at
// all and becomes complete once verified (by the checking pass).
// Bitfield bit order: the most significant bit of byte 0 is piece 0; spare bits are always zero.
//
// Input from peers is hostile: every operation checks the piece index and the block offset and
// does nothing (returning false) for a piece out of range, an offset beyond the piece, or (for
// operations that change a block) an offset that is not at a block boundary.
//
// Locking: none of its own. The owner guards it: the piece store calls it only under the store
// lock (see piece_store.h), so a sequence of calls is one consistent step.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/platform/bitfield.h"
#include "kernel/storage/index_types.h"

namespace vlk {

// State byte of a piece (also its value in the resume data).
enum class PieceState : uint8_t { kIdle = 0, kInProgress = 1, kComplete = 2 };

// Request state byte of a block (also its value in the resume data).
enum class BlockState : uint8_t { kNotRequested = 0, kRequested = 1, kReceived = 2 };

// Bytes offset ... offset + length - 1 of the torrent byte range.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class PieceStates {
public:
    PieceStates() = default;
    ~PieceStates() = default;
    PieceStates(const PieceStates&) = delete;
    PieceStates& operator=(const PieceStates&) = delete;

    // Sets up the geometry with every piece idle and nothing received but the padding. Fails
    // (and leaves the object cleared) when piece_length or block_size is 0 or the piece count
    // does not fit in 32 bits. A total_length of 0 gives an empty download. Padding ranges may
    // come in any order and may touch; parts beyond total_length are ignored.
    bool Init(uint64_t total_length, uint32_t piece_length, uint32_t block_size,
              std::span<const ByteRange> padding = {});
    // Forgets everything; IsReady() becomes false.
    void Clear();

    // Appends the piece-state section of the resume data: 4 bytes block size (little-endian),
    // then per piece 1 byte state, 4 bytes received count, K request-state bytes and K stored
    // bytes (K = blocks of a full piece; bytes past a short last piece's blocks are 0), padded
    // with zeros to (K + 4) * piece_count * 2 + 4 bytes.
    void SaveSection(std::vector<uint8_t>& out) const;
    // Restores a section written by SaveSection into freshly initialised states. With the same
    // block size each piece gets its state, request states (anything but "received" becomes "not
    // requested") and stored flags; with another block size only complete pieces survive.
    // Padding blocks stay received and stored whatever the section says. Returns
    // false and changes nothing when the section is shorter than its pieces need or holds values
    // that cannot occur (unknown states, a received count that disagrees with the blocks).
    bool RestoreSection(const uint8_t* data, size_t size);

    bool IsComplete(PieceIndex p) const;
    bool HasUnrequested(PieceIndex p) const;
    // Whether the block holding byte `offset` of piece p is received.
    bool IsBlockReceived(PieceIndex p, uint32_t offset) const;
    // Writes PieceCount() percent bytes to out.
    void CopyPercents(uint8_t* out) const;
    uint8_t GetPercent(PieceIndex p) const;
    // Hands out the first block of p that is not requested: marks it requested and returns its
    // offset and length. An idle piece becomes in progress. False when p is complete or has no
    // block left to request.
    bool NextRequest(PieceIndex p, uint32_t& offset_out, uint32_t& length_out);
    // Returns a requested (not received) block to the pool. False when p is complete, the block
    // is received or was not requested.
    bool CancelRequest(PieceIndex p, uint32_t offset);
    // ok: the piece verified; it becomes complete with its bit set. !ok: the piece failed; it
    // becomes idle with every block back in the request pool and its bit cleared.
    void SetPieceResult(PieceIndex p, bool ok);
    // flag: the block's data arrived (false when it already had). !flag: the block could not be
    // written; it is neither received nor stored and can be requested again (refused for a
    // padding block, which is never written).
    bool SetBlockReceived(PieceIndex p, uint32_t offset, bool flag);
    bool AllBlocksStored(PieceIndex p) const;
    // Refuses to clear the flag of a padding block.
    bool SetBlockStored(PieceIndex p, uint32_t offset, bool flag);
    // The checking pass found the piece on disk: complete, every block received and stored.
    void MarkCompleteFromCheck(PieceIndex p);

    // Read access for the store, picker, pipeline and statistics.
    bool IsReady() const;
    uint64_t TotalLength() const;
    uint32_t PieceCount() const;
    uint32_t PieceLength() const;
    uint32_t BlockSize() const;
    uint32_t BlocksPerPiece() const;
    uint64_t TotalBlocks() const;
    uint64_t BlocksToRequest() const;
    // Number of complete pieces.
    uint32_t CompleteCount() const;
    bool AllComplete() const;
    // Length in bytes and block count of piece p (0 when out of range).
    uint32_t LengthOf(PieceIndex p) const;
    uint32_t BlockCountOf(PieceIndex p) const;
    PieceState StateOf(PieceIndex p) const;
    uint32_t ReceivedOf(PieceIndex p) const;
    uint32_t UnrequestedOf(PieceIndex p) const;
    BlockState BlockStateOf(PieceIndex p, uint32_t offset) const;
    bool IsBlockStored(PieceIndex p, uint32_t offset) const;
    // Whether the block holding byte `offset` of piece p lies wholly inside padding.
    bool IsBlockPadding(PieceIndex p, uint32_t offset) const;
    // Number of blocks of p that lie wholly inside padding.
    uint32_t PaddingBlocksOf(PieceIndex p) const;
    // Copy of the have-bitfield, (PieceCount() + 7) / 8 bytes.
    std::vector<uint8_t> Bitfield() const;

private:
    struct Piece {
        PieceState state = PieceState::kIdle;
        uint32_t unrequested = 0;
        uint32_t received = 0;
    };

    bool ValidPiece(PieceIndex p) const { return ready_ && p.value < piece_count_; }
    // Block index of `offset` in p when it lies in the piece (and, with aligned, starts a block).
    bool BlockAt(PieceIndex p, uint32_t offset, bool aligned, uint32_t& block) const;
    size_t BlockBase(PieceIndex p) const { return size_t{p.value} * blocks_per_piece_; }
    void UpdatePercent(PieceIndex p);
    void SetHaveBit(PieceIndex p, bool on);
    // Every piece idle with nothing received, padding included (ApplyPaddingToAll follows).
    void ResetPieces();
    void MakeComplete(PieceIndex p);
    // Marks the padding blocks of a piece that is not complete as received and stored.
    void ApplyPadding(PieceIndex p);
    void ApplyPaddingToAll();
    // Fills padding_ from the ranges (geometry already set).
    void MarkPaddingBlocks(std::span<const ByteRange> padding);

    bool ready_ = false;
    uint64_t total_length_ = 0;
    uint32_t piece_count_ = 0;
    uint32_t piece_length_ = 0;
    uint32_t block_size_ = 0;
    uint32_t blocks_per_piece_ = 0;
    uint64_t total_blocks_ = 0;
    uint64_t blocks_to_request_ = 0;
    uint32_t complete_count_ = 0;
    std::vector<uint8_t> percent_;
    vlk::Bitfield have_;  // complete pieces
    std::vector<Piece> pieces_;
    // Per block, indexed by p * blocks_per_piece + i (a short last piece uses a prefix).
    std::vector<BlockState> request_state_;
    std::vector<uint8_t> stored_;
    // Per block, same indexing: 1 when the block lies wholly inside padding. Empty when the
    // download has no padding.
    std::vector<uint8_t> padding_;
};

}  // namespace vlk
