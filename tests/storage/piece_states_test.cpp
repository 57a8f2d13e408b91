/*
 * Drives PieceStates through its public operations and compares the resulting block states,
 * counts, percents and bitfield with values worked out by hand. A block normally goes from not
 * requested to requested (NextRequest), then received and stored, and SetPieceResult then makes
 * the piece complete or returns its blocks to the pool. Two shared helpers carry much of the work:
 * one plays that path for a whole piece, the other recounts everything from the block states after
 * a change. Later tests save the state to a byte section and restore it into objects with the same
 * or another block size, with pad ranges, or from damaged bytes. Init has to succeed before the
 * other operations mean anything, so the tests assert it first.
 */
#include "kernel/storage/piece_states.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace vlk {
namespace {

// Sizes in the tests are chosen around this value: 32768 is exactly two blocks, while 40000 is two
// full blocks and a short one of 40000 - 32768 = 7232 bytes.
constexpr uint32_t kBlock = 16384;

// The counts must always agree with the per-block states.
void ExpectConsistent(const PieceStates& states) {
    // Recounts from BlockStateOf alone, so a counter that was updated twice or missed on some path
    // shows up as a difference. Call it after a sequence of changes; it only reads.
    uint64_t unrequested_total = 0;
    for (uint32_t p = 0; p < states.PieceCount(); ++p) {
        const PieceIndex piece(p);
        uint32_t unrequested = 0;
        uint32_t received = 0;
        for (uint32_t b = 0; b < states.BlockCountOf(piece); ++b) {
            const BlockState s = states.BlockStateOf(piece, b * states.BlockSize());
            unrequested += s == BlockState::kNotRequested;
            received += s == BlockState::kReceived;
        }
        EXPECT_EQ(states.UnrequestedOf(piece), unrequested) << "piece " << p;
        EXPECT_EQ(states.ReceivedOf(piece), received) << "piece " << p;
        // The percent is rounded down: 1 of 3 blocks gives 33 and 2 of 3 gives 66. The division
        // needs at least one block, which holds because the loop visits existing pieces only.
        EXPECT_EQ(states.GetPercent(piece), received * 100 / states.BlockCountOf(piece));
        // Piece 0 is the highest bit of byte 0. Piece 9, for example, is in byte 9 / 8 = 1 at
        // shift 7 - 1 = 6, which is mask 0x40.
        const bool bit = (states.Bitfield()[p / 8] >> (7 - p % 8)) & 1;
        EXPECT_EQ(bit, states.IsComplete(piece)) << "piece " << p;
        unrequested_total += unrequested;
    }
    EXPECT_EQ(states.BlocksToRequest(), unrequested_total);
}

// Requests and receives every block of p, then reports the verdict.
void Download(PieceStates& states, uint32_t p, bool ok = true) {
    // The loop ends when the piece has nothing left to request. Blocks handed out earlier and
    // still outstanding are not offered again, so start with a piece that has none if every block
    // is to be received before the verdict.
    uint32_t offset = 0;
    uint32_t length = 0;
    while (states.NextRequest(PieceIndex(p), offset, length)) {
        states.SetBlockReceived(PieceIndex(p), offset, true);
        states.SetBlockStored(PieceIndex(p), offset, true);
    }
    states.SetPieceResult(PieceIndex(p), ok);
}

TEST(PieceStates, GeometryFollowsLengths) {
    struct Row {
        uint64_t total;
        uint32_t piece_length;
        uint32_t block_size;
        uint32_t pieces;
        uint32_t blocks_per_piece;
        uint64_t total_blocks;
        uint32_t last_length;
        uint32_t last_blocks;
    };
    // Piece and block counts round up, and the last piece keeps the remainder. For 3 * 32768 + 1
    // bytes that is 4 pieces with 2 + 2 + 2 + 1 = 7 blocks. For 70000 bytes in pieces of 65536 the
    // last one has 4464 bytes, and a block size above the piece length still gives one block per
    // piece. The 20 GiB row has a total that does not fit in 32 bits. Blocks per piece follow from
    // the piece length alone, so the empty download still reports 2.
    const Row rows[] = {
        {40000, 40000, kBlock, 1, 3, 3, 40000, 3},      // one piece, short last block
        {4 * 32768, 32768, kBlock, 4, 2, 8, 32768, 2},  // exact multiple
        {3 * 32768 + 1, 32768, kBlock, 4, 2, 7, 1, 1},  // one-byte last piece
        {100, 32768, kBlock, 1, 2, 1, 100, 1},          // shorter than one block
        {70000, 65536, 131072, 2, 1, 2, 4464, 1},       // block larger than piece
        {uint64_t{5} << 32, 1u << 22, kBlock, 5120, 256, 1310720, 1u << 22, 256},  // 20 GiB
        {0, 32768, kBlock, 0, 2, 0, 0, 0},                                         // empty download
    };
    for (const Row& row : rows) {
        PieceStates states;
        ASSERT_TRUE(states.Init(row.total, row.piece_length, row.block_size)) << row.total;
        EXPECT_EQ(states.PieceCount(), row.pieces) << row.total;
        EXPECT_EQ(states.BlocksPerPiece(), row.blocks_per_piece) << row.total;
        EXPECT_EQ(states.TotalBlocks(), row.total_blocks) << row.total;
        EXPECT_EQ(states.BlocksToRequest(), row.total_blocks) << row.total;
        // One bit per piece, rounded up to whole bytes: 4 pieces need 1 byte, 5120 need 640 and
        // none need 0.
        EXPECT_EQ(states.Bitfield().size(), (row.pieces + 7) / 8) << row.total;
        // Without pieces there is no last one, and pieces - 1 would wrap around to the largest
        // uint32_t.
        if (row.pieces == 0) continue;
        const PieceIndex last(row.pieces - 1);
        EXPECT_EQ(states.LengthOf(last), row.last_length) << row.total;
        EXPECT_EQ(states.BlockCountOf(last), row.last_blocks) << row.total;
    }
}

TEST(PieceStates, InitRefusesImpossibleGeometry) {
    PieceStates states;
    EXPECT_FALSE(states.Init(1000, 0, kBlock));
    EXPECT_FALSE(states.Init(1000, 32768, 0));
    // 2^40 pieces of one byte cannot be numbered by a 32-bit index, so Init has to refuse instead
    // of cutting the count down.
    EXPECT_FALSE(states.Init(uint64_t{1} << 40, 1, 1));  // more than 2^32 pieces
    EXPECT_FALSE(states.IsReady());
    // Queries must also work on an object whose Init failed: piece 0 does not exist there, and the
    // answer is false.
    EXPECT_FALSE(states.IsComplete(PieceIndex(0)));
}

TEST(PieceStates, NextRequestHandsOutBlocksInOrderWithShortLastBlock) {
    PieceStates states;
    ASSERT_TRUE(states.Init(40000, 40000, kBlock));
    const std::pair<uint32_t, uint32_t> expected[] = {{0, 16384}, {16384, 16384}, {32768, 7232}};
    for (const auto& [want_offset, want_length] : expected) {
        // Neither output is ever expected to be 99, so a call that returns true without filling
        // them in is noticed.
        uint32_t offset = 99;
        uint32_t length = 99;
        ASSERT_TRUE(states.NextRequest(PieceIndex(0), offset, length));
        EXPECT_EQ(offset, want_offset);
        EXPECT_EQ(length, want_length);
        // The first request alone moves the piece out of idle; no data has to arrive for that.
        EXPECT_EQ(states.StateOf(PieceIndex(0)), PieceState::kInProgress);
    }
    uint32_t offset = 0;
    uint32_t length = 0;
    // All three blocks are requested but none received. That is enough to empty the pool, so the
    // same block is not fetched twice.
    EXPECT_FALSE(states.NextRequest(PieceIndex(0), offset, length));
    EXPECT_FALSE(states.HasUnrequested(PieceIndex(0)));
    EXPECT_EQ(states.BlocksToRequest(), 0u);
    ExpectConsistent(states);
}

TEST(PieceStates, CancelReturnsOnlyRequestedBlocksToThePool) {
    PieceStates states;
    ASSERT_TRUE(states.Init(3 * 32768, 32768, kBlock));  // 3 pieces of 2 blocks
    uint32_t offset = 0;
    uint32_t length = 0;
    ASSERT_TRUE(states.NextRequest(PieceIndex(1), offset, length));
    ASSERT_TRUE(states.NextRequest(PieceIndex(1), offset, length));
    EXPECT_FALSE(states.HasUnrequested(PieceIndex(1)));

    // Both blocks of piece 1 are out at this point. Cancelling the second makes it the only one
    // available, so the next request must return offset 16384 and not 0.
    EXPECT_TRUE(states.CancelRequest(PieceIndex(1), 16384));
    EXPECT_TRUE(states.HasUnrequested(PieceIndex(1)));
    ASSERT_TRUE(states.NextRequest(PieceIndex(1), offset, length));
    EXPECT_EQ(offset, 16384u);  // the cancelled block is handed out again

    ASSERT_TRUE(states.SetBlockReceived(PieceIndex(1), 0, true));
    struct Row {
        uint32_t piece;
        uint32_t offset;
        const char* why;
    };
    // At this point block 0 of piece 1 is received and its block at 16384 is requested. Each row
    // misses a condition for cancelling: the piece exists, the offset is the start of a block
    // inside it, and that block is requested but not yet received. Accepting the received block
    // would put data that is already here back into the pool.
    const Row refused[] = {
        {1, 0, "received block"},     {0, 0, "never requested"}, {1, 100, "not at a boundary"},
        {1, 32768, "past the piece"}, {3, 0, "no such piece"},
    };
    for (const Row& row : refused) {
        EXPECT_FALSE(states.CancelRequest(PieceIndex(row.piece), row.offset)) << row.why;
    }
    Download(states, 2);
    EXPECT_FALSE(states.CancelRequest(PieceIndex(2), 0)) << "complete piece";
    ExpectConsistent(states);
}

TEST(PieceStates, BitfieldPutsPieceZeroInTheHighBitAndKeepsSpareBitsZero) {
    struct Row {
        uint32_t pieces;
        std::vector<uint32_t> complete;
        std::vector<uint32_t> failed_afterwards;
        std::vector<uint8_t> bitfield;
    };
    // Pieces 0 and 7 share byte 0 as 0x80 | 0x01 = 0x81, and piece 9 is 0x40 in byte 1. Failing
    // piece 7 afterwards clears only its own bit and leaves 0x80.
    const Row rows[] = {
        {10, {0, 7, 9}, {}, {0x81, 0x40}},
        {10, {0, 7, 9}, {7}, {0x80, 0x40}},
        {8, {0, 1, 2, 3, 4, 5, 6, 7}, {}, {0xFF}},
        {9, {8}, {}, {0x00, 0x80}},
        {3, {0, 1, 2}, {}, {0xE0}},  // spare bits of the last byte stay zero
        {1, {}, {}, {0x00}},
    };
    for (const Row& row : rows) {
        PieceStates states;
        // Taking 5 bytes off makes the last piece 32763 bytes long. The piece count still rounds
        // up to row.pieces and that piece still has two blocks.
        ASSERT_TRUE(states.Init(uint64_t{row.pieces} * 32768 - 5, 32768, kBlock));
        for (uint32_t p : row.complete) Download(states, p);
        for (uint32_t p : row.failed_afterwards) states.SetPieceResult(PieceIndex(p), false);
        EXPECT_EQ(states.Bitfield(), row.bitfield) << row.pieces;
        // The subtraction holds because the failed pieces in a row are all among its complete ones
        // and are listed once.
        EXPECT_EQ(states.CompleteCount(), row.complete.size() - row.failed_afterwards.size());
        EXPECT_EQ(states.AllComplete(),
                  row.complete.size() == row.pieces && row.failed_afterwards.empty());
        ExpectConsistent(states);
    }
}

TEST(PieceStates, FailedPieceReturnsEveryBlockToThePool) {
    PieceStates states;
    ASSERT_TRUE(states.Init(2 * 40000, 40000, kBlock));  // 2 pieces of 3 blocks
    uint32_t offset = 0;
    uint32_t length = 0;
    ASSERT_TRUE(states.NextRequest(PieceIndex(0), offset, length));
    ASSERT_TRUE(states.NextRequest(PieceIndex(0), offset, length));
    states.SetBlockReceived(PieceIndex(0), 0, true);
    states.SetBlockStored(PieceIndex(0), 0, true);
    // Of the three blocks, one is received and stored, one is only requested and one is untouched,
    // so the percent is 100 / 3 = 33. The pool holds the untouched block and the three of piece 1,
    // which makes 4.
    EXPECT_EQ(states.GetPercent(PieceIndex(0)), 33);
    EXPECT_EQ(states.BlocksToRequest(), 4u);

    // The verdict covers the piece as a whole, because a failed hash does not tell which block was
    // bad. The received and the requested block both return to the pool, which grows from 4 to 6,
    // and the stored mark goes as well.
    states.SetPieceResult(PieceIndex(0), false);
    EXPECT_EQ(states.StateOf(PieceIndex(0)), PieceState::kIdle);
    EXPECT_EQ(states.UnrequestedOf(PieceIndex(0)), 3u);
    EXPECT_EQ(states.BlocksToRequest(), 6u);
    EXPECT_EQ(states.GetPercent(PieceIndex(0)), 0);
    EXPECT_FALSE(states.IsBlockStored(PieceIndex(0), 0));
    ExpectConsistent(states);

    // A verified piece that later turns out bad loses its bit and its place in the count.
    Download(states, 1);
    EXPECT_EQ(states.CompleteCount(), 1u);
    states.SetPieceResult(PieceIndex(1), false);
    EXPECT_EQ(states.CompleteCount(), 0u);
    // The pool was at 3 while piece 1 was complete; its three blocks are back, so they can be
    // fetched again.
    EXPECT_EQ(states.BlocksToRequest(), 6u);
    ExpectConsistent(states);
}

TEST(PieceStates, ReceivingAndUnreceivingBlocksKeepsCountsExact) {
    PieceStates states;
    ASSERT_TRUE(states.Init(40000, 40000, kBlock));
    const PieceIndex p(0);
    uint32_t offset = 0;
    uint32_t length = 0;
    ASSERT_TRUE(states.NextRequest(p, offset, length));

    EXPECT_TRUE(states.SetBlockReceived(p, 0, true));
    EXPECT_FALSE(states.SetBlockReceived(p, 0, true)) << "a repeat is not counted twice";
    EXPECT_EQ(states.ReceivedOf(p), 1u);
    // Queries map any offset to the block that contains it: 100 / 16384 is block 0. The calls that
    // change a block are stricter and refuse an offset that is not its start.
    EXPECT_TRUE(states.IsBlockReceived(p, 100)) << "any byte of the block";

    // A block that arrives without a request leaves the pool too.
    EXPECT_TRUE(states.SetBlockReceived(p, 32768, true));
    // Block 0 was requested and block 2 has just arrived unasked, so only block 1 is left. Had the
    // unasked block stayed in the pool, it would be downloaded a second time.
    EXPECT_EQ(states.UnrequestedOf(p), 1u);
    EXPECT_EQ(states.GetPercent(p), 66);
    ExpectConsistent(states);

    // A block that could not be written becomes requestable again.
    states.SetBlockStored(p, 0, true);
    // Taking the received mark away also clears the stored mark. A block can therefore not count
    // as stored while it waits to be fetched again.
    EXPECT_TRUE(states.SetBlockReceived(p, 0, false));
    EXPECT_FALSE(states.IsBlockReceived(p, 0));
    EXPECT_FALSE(states.IsBlockStored(p, 0));
    EXPECT_EQ(states.GetPercent(p), 33);
    ExpectConsistent(states);
    ASSERT_TRUE(states.NextRequest(p, offset, length));
    // Blocks 0 and 1 are both available here, and the lower offset is handed out first.
    EXPECT_EQ(offset, 0u);

    // Un-receiving a block that was never handed out changes no count.
    PieceStates fresh;
    ASSERT_TRUE(fresh.Init(40000, 40000, kBlock));
    EXPECT_TRUE(fresh.SetBlockReceived(p, 16384, false));
    // The call is accepted, but the block was in the pool already. Adding it again would give 4
    // for a piece of three blocks.
    EXPECT_EQ(fresh.BlocksToRequest(), 3u);
    ExpectConsistent(fresh);
}

TEST(PieceStates, HostileIndexesAndOffsetsChangeNothing) {
    PieceStates states;
    ASSERT_TRUE(states.Init(40000 + 100, 40000, kBlock));  // last piece is 100 bytes
    struct Row {
        uint32_t piece;
        uint32_t offset;
    };
    // Piece 0 has three blocks and piece 1 a single one of 100 bytes, so valid pieces are 0 and 1.
    // Offset 16384 starts a block in piece 0 but lies past the end of piece 1, and 100 is the
    // first offset beyond its data. The UINT32_MAX rows check that huge values are refused and do
    // not wrap into range.
    const Row rows[] = {{2, 0},     {UINT32_MAX, 0}, {1, 100},       {1, 16384},
                        {0, 40000}, {0, 1},          {0, UINT32_MAX}};
    for (const Row& row : rows) {
        const PieceIndex p(row.piece);
        EXPECT_FALSE(states.SetBlockReceived(p, row.offset, true))
            << row.piece << "/" << row.offset;
        EXPECT_FALSE(states.SetBlockStored(p, row.offset, true)) << row.piece << "/" << row.offset;
        EXPECT_FALSE(states.CancelRequest(p, row.offset));
    }
    uint32_t offset = 0;
    uint32_t length = 0;
    EXPECT_FALSE(states.NextRequest(PieceIndex(2), offset, length));
    // The result of these two calls is not looked at, so the counts and the bitfield below have to
    // show that nonexistent pieces were ignored. The pool keeps its 3 + 1 = 4 blocks.
    states.SetPieceResult(PieceIndex(2), true);
    states.MarkCompleteFromCheck(PieceIndex(7));
    EXPECT_EQ(states.BlocksToRequest(), 4u);
    EXPECT_EQ(states.CompleteCount(), 0u);
    EXPECT_EQ(states.Bitfield(), std::vector<uint8_t>{0});
    ExpectConsistent(states);
}

TEST(PieceStates, CheckedPieceIsCompleteWithEveryBlockStored) {
    PieceStates states;
    ASSERT_TRUE(states.Init(3 * 40000, 40000, kBlock));
    // A piece found on disk becomes complete without any request or received block before it. Its
    // three blocks leave the pool, 9 - 3 = 6, and the second call must not take them out again.
    states.MarkCompleteFromCheck(PieceIndex(1));
    states.MarkCompleteFromCheck(PieceIndex(1));  // found twice: counted once
    EXPECT_TRUE(states.IsComplete(PieceIndex(1)));
    EXPECT_TRUE(states.AllBlocksStored(PieceIndex(1)));
    EXPECT_FALSE(states.AllBlocksStored(PieceIndex(0)));
    EXPECT_EQ(states.GetPercent(PieceIndex(1)), 100);
    EXPECT_EQ(states.BlocksToRequest(), 6u);
    EXPECT_EQ(states.CompleteCount(), 1u);
    // CopyPercents gets a bare pointer and writes one byte per piece, so the caller has to provide
    // PieceCount() bytes. The fill value 0xEE is no possible percent, which exposes an entry that
    // was left unwritten.
    std::vector<uint8_t> percents(3, 0xEE);
    states.CopyPercents(percents.data());
    EXPECT_EQ(percents, (std::vector<uint8_t>{0, 100, 0}));
    ExpectConsistent(states);
}

// Three pieces of 40000 bytes and a short fourth one, in varied states.
void BuildMixed(PieceStates& states, uint32_t block_size) {
    // With blocks of 16384 bytes the four pieces have 3, 3, 3 and 2 blocks; with 32768 they have
    // 2, 2, 2 and 1. A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(states.Init(3 * 40000 + 20000, 40000, block_size));
    Download(states, 0);  // complete
    uint32_t offset = 0;
    uint32_t length = 0;
    ASSERT_TRUE(states.NextRequest(PieceIndex(1), offset, length));  // received and stored
    states.SetBlockReceived(PieceIndex(1), offset, true);
    states.SetBlockStored(PieceIndex(1), offset, true);
    // Piece 1 now has one stored, one requested and one untouched block, so a restore has all
    // three cases to deal with. Piece 2 stays idle.
    ASSERT_TRUE(states.NextRequest(PieceIndex(1), offset, length));  // only requested
    states.MarkCompleteFromCheck(PieceIndex(3));
}

TEST(PieceStates, SectionRoundTripsWithTheSameBlockSize) {
    PieceStates saved;
    BuildMixed(saved, kBlock);
    std::vector<uint8_t> section = {0xAA};  // appended after what is already there
    saved.SaveSection(section);
    const size_t k = 3;
    // After the one byte already there come 4 bytes of block size and 14 bytes for each of the 4
    // pieces, 61 in all. The short last piece takes as much room as a full one.
    ASSERT_EQ(section.size(), 1 + (k + 4) * 4 * 2 + 4);
    EXPECT_EQ(section[1], 0x00);  // block size 16384, little-endian
    EXPECT_EQ(section[2], 0x40);
    EXPECT_EQ(section[5], 2);  // piece 0 state
    EXPECT_EQ(section[6], 3);  // piece 0 received count

    PieceStates restored;
    ASSERT_TRUE(restored.Init(3 * 40000 + 20000, 40000, kBlock));
    // The section starts after the 0xAA byte; RestoreSection expects the block size at the first
    // byte it is given.
    ASSERT_TRUE(restored.RestoreSection(section.data() + 1, section.size() - 1));
    EXPECT_EQ(restored.Bitfield(), saved.Bitfield());
    EXPECT_TRUE(restored.IsComplete(PieceIndex(3)));
    EXPECT_EQ(restored.StateOf(PieceIndex(1)), PieceState::kInProgress);
    EXPECT_TRUE(restored.IsBlockReceived(PieceIndex(1), 0));
    EXPECT_TRUE(restored.IsBlockStored(PieceIndex(1), 0));
    // No request survives a restart.
    EXPECT_EQ(restored.BlockStateOf(PieceIndex(1), 16384), BlockState::kNotRequested);
    // The block that was only requested counts as available again, next to the untouched one.
    // Otherwise it would wait for an answer that can no longer arrive.
    EXPECT_EQ(restored.UnrequestedOf(PieceIndex(1)), 2u);
    EXPECT_EQ(restored.GetPercent(PieceIndex(1)), 33);
    EXPECT_EQ(restored.BlocksToRequest(), 2u + 3u);
    ExpectConsistent(restored);
}

TEST(PieceStates, SectionWithAnotherBlockSizeKeepsOnlyCompletePieces) {
    PieceStates saved;
    BuildMixed(saved, kBlock);
    std::vector<uint8_t> section;
    saved.SaveSection(section);

    PieceStates restored;
    ASSERT_TRUE(restored.Init(3 * 40000 + 20000, 40000, 32768));
    ASSERT_TRUE(restored.RestoreSection(section.data(), section.size()));
    // Pieces 0 and 3 are complete: 0x80 | 0x10 = 0x90. A complete piece does not depend on how it
    // was divided into blocks, so it carries over.
    EXPECT_EQ(restored.Bitfield(), std::vector<uint8_t>{0x90});
    EXPECT_TRUE(restored.AllBlocksStored(PieceIndex(0)));
    EXPECT_EQ(restored.StateOf(PieceIndex(1)), PieceState::kIdle);
    // The saved 16384-byte block of piece 1 fills only half of a 32768-byte block, so it cannot be
    // carried over. Pieces 1 and 2 are fetched whole, 2 + 2 = 4 blocks.
    EXPECT_EQ(restored.ReceivedOf(PieceIndex(1)), 0u);
    EXPECT_EQ(restored.BlocksToRequest(), 4u);
    ExpectConsistent(restored);
}

// Which blocks lie wholly in padding: one digit per block ("1" padding), pieces separated by
// spaces.
std::string PaddingMap(const PieceStates& states) {
    std::string map;
    for (uint32_t p = 0; p < states.PieceCount(); ++p) {
        if (p) map += ' ';
        for (uint32_t b = 0; b < states.BlockCountOf(PieceIndex(p)); ++b) {
            map += states.IsBlockPadding(PieceIndex(p), b * states.BlockSize()) ? '1' : '0';
        }
    }
    return map;
}

// Blocks lying wholly in pad files are present from the start and never handed out, also after
// their piece fails, and whatever a restored section says about them.
TEST(PieceStates, PaddingBlocksArePresentAndNeverRequested) {
    // Pieces of 32768 bytes with two blocks each; the last piece is 20000 bytes (16384 + 3616).
    constexpr uint64_t kTotal = 4 * 32768 + 20000;
    struct Row {
        const char* name;
        std::vector<ByteRange> padding;
        const char* map;
    };
    // A range is a start and a length over the whole download, and a block counts only if padding
    // covers all of it. The first pad runs from 40000 to 65536: it covers the block at 49152 but
    // only part of the one at 32768, hence "01" for piece 1. The touching pads are listed out of
    // order and join at 73536 to cover 65536 to 81920, one whole block that neither covers alone.
    // The last pad is cut off at the end of the data.
    const Row rows[] = {
        {"pad covering one whole block", {{40000, 25536}}, "00 01 00 00 00"},
        {"pad across a piece boundary", {{20000, 40000}}, "00 10 00 00 00"},
        {"pad at the end covering the last piece", {{120000, 31072}}, "00 00 00 00 11"},
        {"two touching pads covering a block together",
         {{73536, 8384}, {65536, 8000}},
         "00 00 10 00 00"},
        {"pad shorter than a block", {{70000, 1000}}, "00 00 00 00 00"},
        {"pad reaching past the end", {{147456, 100000}}, "00 00 00 00 01"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PieceStates states;
        ASSERT_TRUE(states.Init(kTotal, 32768, kBlock, row.padding));
        ASSERT_EQ(PaddingMap(states), row.map);
        uint32_t pad_blocks = 0;
        for (uint32_t p = 0; p < states.PieceCount(); ++p) {
            const PieceIndex piece(p);
            pad_blocks += states.PaddingBlocksOf(piece);
            for (uint32_t b = 0; b < states.BlockCountOf(piece); ++b) {
                const uint32_t offset = b * kBlock;
                if (!states.IsBlockPadding(piece, offset)) continue;
                EXPECT_TRUE(states.IsBlockReceived(piece, offset));
                EXPECT_TRUE(states.IsBlockStored(piece, offset));
                // Padding has no source to be fetched from, so its marks must not be removable. A
                // cleared one would keep the piece from ever completing.
                EXPECT_FALSE(states.SetBlockReceived(piece, offset, false));
                EXPECT_FALSE(states.SetBlockStored(piece, offset, false));
            }
        }
        EXPECT_EQ(states.BlocksToRequest(), states.TotalBlocks() - pad_blocks);
        ExpectConsistent(states);

        // Every block handed out is a block to download; pieces that are all padding have none.
        std::set<std::pair<uint32_t, uint32_t>> handed_out;
        for (uint32_t p = 0; p < states.PieceCount(); ++p) {
            uint32_t offset = 0;
            uint32_t length = 0;
            while (states.NextRequest(PieceIndex(p), offset, length)) {
                EXPECT_FALSE(states.IsBlockPadding(PieceIndex(p), offset));
                handed_out.insert({p, offset});
            }
        }
        // Together with the check in the loop, this count shows that no block with real data was
        // left out.
        EXPECT_EQ(handed_out.size(), states.TotalBlocks() - pad_blocks);

        // A failed piece gets its padding back at once.
        for (uint32_t p = 0; p < states.PieceCount(); ++p) {
            for (const auto& [piece, offset] : handed_out) {
                if (piece == p) states.SetBlockReceived(PieceIndex(p), offset, true);
            }
            states.SetPieceResult(PieceIndex(p), false);
        }
        EXPECT_EQ(PaddingMap(states), row.map);
        EXPECT_EQ(states.BlocksToRequest(), states.TotalBlocks() - pad_blocks);
        ExpectConsistent(states);

        // A section saved without padding, with the same or another block size: piece 0 was
        // complete, nothing else.
        for (uint32_t saved_block : {kBlock, 32768u}) {
            PieceStates plain;
            ASSERT_TRUE(plain.Init(kTotal, 32768, saved_block));
            Download(plain, 0);
            std::vector<uint8_t> section;
            plain.SaveSection(section);
            PieceStates restored;
            ASSERT_TRUE(restored.Init(kTotal, 32768, kBlock, row.padding));
            ASSERT_TRUE(restored.RestoreSection(section.data(), section.size()));
            EXPECT_TRUE(restored.IsComplete(PieceIndex(0)));
            // Piece 0 is complete, which takes its two blocks out of the pool. Padding inside
            // piece 0 would be subtracted twice, so it is added back. For the first row this gives
            // 10 - 2 - 1 + 0 = 7.
            EXPECT_EQ(restored.BlocksToRequest(), restored.TotalBlocks() - 2 - pad_blocks +
                                                      restored.PaddingBlocksOf(PieceIndex(0)));
            for (uint32_t p = 1; p < restored.PieceCount(); ++p) {
                for (uint32_t b = 0; b < restored.BlockCountOf(PieceIndex(p)); ++b) {
                    const bool pad = restored.IsBlockPadding(PieceIndex(p), b * kBlock);
                    // The section was written without padding and lists these blocks as missing.
                    // The ranges given to Init win over it, and blocks with real data stay
                    // missing.
                    EXPECT_EQ(restored.IsBlockReceived(PieceIndex(p), b * kBlock), pad);
                    EXPECT_EQ(restored.IsBlockStored(PieceIndex(p), b * kBlock), pad);
                }
            }
            ExpectConsistent(restored);
        }
    }
}

TEST(PieceStates, SectionThatDoesNotFitIsRefusedAndChangesNothing) {
    PieceStates saved;
    BuildMixed(saved, kBlock);
    std::vector<uint8_t> good;
    saved.SaveSection(good);
    // One piece takes 11 bytes: a state byte, a 4-byte received count, three block states and
    // three stored flags. After the 4-byte block size, piece 1 therefore starts at offset 4 + 11 =
    // 15, its block states at 20 and its stored flags at 23.
    const size_t record = 1 + 4 + 2 * 3;

    struct Row {
        const char* why;
        size_t keep;     // bytes kept from the start
        size_t poke_at;  // offset to overwrite, or SIZE_MAX
        uint8_t poke_value;
    };
    // The cut section has 47 bytes, one short of the 4 + 4 * 11 = 48 needed. The single-byte
    // changes all hit piece 1, which has one received block; a count of 2 is a plausible number
    // and is caught only by comparing it with the block states.
    const Row rows[] = {
        {"empty", 0, SIZE_MAX, 0},
        {"only the block size", 4, SIZE_MAX, 0},
        {"last record cut", 4 + 4 * record - 1, SIZE_MAX, 0},
        {"zero block size", good.size(), 1, 0},
        {"unknown piece state", good.size(), 4 + record, 3},
        {"unknown block state", good.size(), 4 + record + 5, 7},
        {"stored flag not 0 or 1", good.size(), 4 + record + 5 + 3, 2},
        {"received count disagrees", good.size(), 4 + record + 1, 2},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> bad(good.begin(), good.begin() + row.keep);
        if (row.poke_at != SIZE_MAX) {
            // Offset 1 stands for clearing the block size. 16384 is stored as 00 40 00 00, so
            // zeroing the first two bytes makes the whole field 0.
            if (row.poke_at == 1)
                bad[0] = bad[1] = 0;  // block size 0
            else
                bad[row.poke_at] = row.poke_value;
        }
        PieceStates target;
        ASSERT_TRUE(target.Init(3 * 40000 + 20000, 40000, kBlock));
        // Piece 2 is complete in the target but not in the section, where pieces 0 and 3 are. If a
        // refused section were applied even in part, the bitfield could differ from 0x20, so all
        // checks have to pass before anything is changed.
        target.MarkCompleteFromCheck(PieceIndex(2));
        EXPECT_FALSE(target.RestoreSection(bad.data(), bad.size())) << row.why;
        EXPECT_EQ(target.Bitfield(), std::vector<uint8_t>{0x20}) << row.why;
        ExpectConsistent(target);
    }
    // The exact minimum (without trailing padding) is enough.
    PieceStates target;
    ASSERT_TRUE(target.Init(3 * 40000 + 20000, 40000, kBlock));
    EXPECT_TRUE(target.RestoreSection(good.data(), 4 + 4 * record));
}

}  // namespace
}  // namespace vlk
