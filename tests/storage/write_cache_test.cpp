/*
 * Checks a cache that keeps blocks in memory, grouped by piece, until a flusher takes them out.
 * Open must succeed before blocks are accepted; Add then stores bytes, Take copies a piece's
 * blocks into a caller's buffer, and Remove frees their space. AddBlock goes further: before
 * storing, it may hand idle or old pieces to the flusher, which calls back into the same cache
 * while AddBlock is still running. Where age matters, a manual clock supplies the time, so the
 * thresholds are hit to the second.
 */
#include "kernel/storage/write_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace vlk {
namespace {

constexpr uint32_t kBlock = 16384;
// Four blocks, 65536 bytes, so block offsets in a piece are 0, 16384, 32768 and 49152.
constexpr uint32_t kPiece = 4 * kBlock;

std::vector<uint8_t> Bytes(uint32_t length, uint8_t fill) {
    return std::vector<uint8_t>(length, fill);
}

// Flushes the way the piece store does: takes the piece's blocks out and "writes" them into an
// in-memory disk, remembering the order of flushes.
struct RecordingFlusher : PieceFlusher {
    // Holds a reference, so the cache has to outlive the flusher; the tests declare the cache
    // first.
    explicit RecordingFlusher(WriteCache& c) : cache(c) {}
    void FlushPiece(PieceIndex piece) override {
        std::vector<uint8_t> buffer(kPiece);
        std::vector<CachedBlock> blocks;
        // A piece with nothing cached returns here and is not recorded as flushed.
        if (!cache.Take(piece, buffer.data(), kPiece, blocks)) return;
        // Take leaves the blocks in the cache, so the space comes back only with this call.
        cache.Remove(piece);
        flushed.push_back(piece.value);
        for (const CachedBlock& block : blocks) {
            // The key is the block's position across all pieces: piece 1 at offset 16384 gives
            // 65536 + 16384 = 81920. Widening the index first keeps the product from wrapping at
            // 32 bits.
            disk[uint64_t{piece.value} * kPiece + block.offset] = buffer[block.offset];
        }
    }
    WriteCache& cache;
    std::vector<uint32_t> flushed;
    std::map<uint64_t, uint8_t> disk;  // first byte of each written block
};

TEST(WriteCache, IsFullAtCapacityOverBlockSize) {
    ManualClock clock;
    WriteCache cache(clock.Source());
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    EXPECT_EQ(cache.Capacity(), 6u * 1024 * 1024);
    const std::vector<uint8_t> block = Bytes(kBlock, 1);
    // The default 6 MiB budget divided by 16384 is 384 blocks. This loop stops one short, its last
    // block being number 382: piece 95, offset 2 * kBlock.
    for (uint32_t i = 0; i < 383; ++i) {
        ASSERT_TRUE(cache.Add(PieceIndex(i / 4), (i % 4) * kBlock, block.data(), kBlock));
    }
    EXPECT_FALSE(cache.IsFull());
    ASSERT_TRUE(cache.Add(PieceIndex(383 / 4), 3 * kBlock, block.data(), kBlock));
    EXPECT_TRUE(cache.IsFull()) << "384 blocks";
    EXPECT_EQ(cache.Used(), 384u * kBlock);

    // The same 384 blocks no longer fill the cache once the budget grows, so IsFull follows the
    // current capacity.
    cache.SetCapacity(1024 * 1024 * 100);
    EXPECT_FALSE(cache.IsFull());
    cache.Remove(PieceIndex(0));
    EXPECT_EQ(cache.Used(), 380u * kBlock);

    ASSERT_TRUE(cache.Open(kPiece, kBlock));  // reopening empties it and resets the budget
    EXPECT_EQ(cache.Used(), 0u);
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.Capacity(), 6u * 1024 * 1024);
}

TEST(WriteCache, TakeListsBlocksInPositionOrderAtTheirOffsets) {
    WriteCache cache;
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    const uint32_t tail = 100;  // a short last block
    ASSERT_TRUE(cache.Add(PieceIndex(2), 3 * kBlock, Bytes(tail, 4).data(), tail));
    ASSERT_TRUE(cache.Add(PieceIndex(2), kBlock, Bytes(kBlock, 2).data(), kBlock));
    // Pieces 1 and 3 surround piece 2 so that the later Take and Remove are seen to leave
    // neighbours alone.
    ASSERT_TRUE(cache.Add(PieceIndex(1), 0, Bytes(kBlock, 9).data(), kBlock));
    ASSERT_TRUE(cache.Add(PieceIndex(3), 0, Bytes(kBlock, 9).data(), kBlock));
    ASSERT_TRUE(cache.Add(PieceIndex(2), 0, Bytes(kBlock, 1).data(), kBlock));
    // The same block again replaces the older copy.
    ASSERT_TRUE(cache.Add(PieceIndex(2), kBlock, Bytes(kBlock, 7).data(), kBlock));
    EXPECT_EQ(cache.BlockCount(PieceIndex(2)), 3u);
    // Six blocks were added but one replaced another, which leaves four full blocks and the tail:
    // 65536 + 100 bytes. The replaced copy must not be counted twice.
    EXPECT_EQ(cache.Used(), 4u * kBlock + tail);

    std::vector<uint8_t> buffer(kPiece, 0);
    std::vector<CachedBlock> blocks;
    ASSERT_TRUE(cache.Take(PieceIndex(2), buffer.data(), kPiece, blocks));
    const std::vector<CachedBlock> expected = {{0, kBlock}, {kBlock, kBlock}, {3 * kBlock, tail}};
    EXPECT_EQ(blocks, expected);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[kBlock], 7);
    EXPECT_EQ(buffer[2 * kBlock], 0) << "a missing block leaves the buffer alone";
    EXPECT_EQ(buffer[3 * kBlock + tail - 1], 4);
    EXPECT_EQ(buffer[3 * kBlock + tail], 0);

    // A buffer too small for a block gets only the blocks that fit.
    std::vector<uint8_t> small(kBlock + 5, 0);
    // The buffer has 16389 bytes: the block at 0 ends at 16384 and fits, while the one at 16384
    // would end at 32768. The call succeeds although blocks were left out, and the list names just
    // those copied.
    ASSERT_TRUE(cache.Take(PieceIndex(2), small.data(), kBlock + 5, blocks));
    EXPECT_EQ(blocks, (std::vector<CachedBlock>{{0, kBlock}}));

    cache.Remove(PieceIndex(2));
    // The list still holds an entry from the previous Take, so this also shows that a failed Take
    // clears it.
    EXPECT_FALSE(cache.Take(PieceIndex(2), buffer.data(), kPiece, blocks));
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(cache.Used(), 2u * kBlock);
    EXPECT_EQ(cache.CachedPieces(), (std::vector<PieceIndex>{PieceIndex(1), PieceIndex(3)}));
}

TEST(WriteCache, RefusesBlocksOutsideAPieceAndAClosedCache) {
    WriteCache cache;
    const std::vector<uint8_t> data = Bytes(kPiece + 1, 1);
    EXPECT_FALSE(cache.Add(PieceIndex(0), 0, data.data(), kBlock)) << "not open";
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    struct Row {
        uint32_t offset;
        uint32_t length;
        bool accepted;
    };
    // Offset plus length may reach the piece's end but not pass it, and a zero length is refused.
    // In the last row a 32-bit sum would wrap to 16383 and look valid, so the range check must not
    // rely on it.
    const Row rows[] = {
        {0, kPiece, true},           {kPiece - 1, 1, true},  {0, 0, false},
        {kPiece, 1, false},          {kPiece - 1, 2, false}, {0, kPiece + 1, false},
        {UINT32_MAX, kBlock, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cache.Add(PieceIndex(5), row.offset, data.data(), row.length), row.accepted)
            << row.offset << "+" << row.length;
    }
    // The two accepted blocks overlap in the piece's last byte, yet each counts in full because
    // they start at different offsets.
    EXPECT_EQ(cache.Used(), uint64_t{kPiece} + 1);
    cache.Close();
    EXPECT_EQ(cache.Used(), 0u);
    EXPECT_FALSE(cache.Contains(PieceIndex(5)));
}

TEST(WriteCache, AgesPiecesByTheirNewestBlock) {
    ManualClock clock(5000);
    WriteCache cache(clock.Source());
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    const std::vector<uint8_t> block = Bytes(kBlock, 1);
    // piece: arrival times (seconds after 5000)
    struct Arrival {
        uint32_t piece;
        double at;
    };
    const Arrival arrivals[] = {{4, 0}, {2, 10}, {7, 10}, {4, 30}, {9, 50.5}};
    for (const Arrival& a : arrivals) {
        clock.Set(5000 + a.at);
        // Arrivals after 20 s go to the second block, so piece 4 keeps its block from time 0
        // beside the one from 30. Its age must come from the newer one.
        ASSERT_TRUE(cache.Add(PieceIndex(a.piece), 0 + (a.at > 20) * kBlock, block.data(), kBlock));
    }
    clock.Set(5070);
    // Newest blocks: 2 @10, 7 @10, 4 @30, 9 @50. Ties go to the lower index.
    EXPECT_EQ(cache.OldestPiece(std::nullopt), PieceIndex(2));
    EXPECT_EQ(cache.OldestPiece(PieceIndex(2)), PieceIndex(7));
    struct Row {
        std::optional<PieceIndex> except;
        int64_t age;
        std::vector<PieceIndex> idle;
    };
    // At 5070 the ages are 60 for pieces 2 and 7, 40 for 4, and 20 for 9, whose arrival at 50.5
    // counts as second 50. An age equal to the limit is already idle, and the result is in index
    // order, not by age.
    const Row rows[] = {
        {std::nullopt, 60, {PieceIndex(2), PieceIndex(7)}},
        {PieceIndex(7), 60, {PieceIndex(2)}},
        {std::nullopt, 40, {PieceIndex(2), PieceIndex(4), PieceIndex(7)}},
        {std::nullopt, 20, {PieceIndex(2), PieceIndex(4), PieceIndex(7), PieceIndex(9)}},
        {std::nullopt, 61, {}},
    };
    for (const Row& row : rows) EXPECT_EQ(cache.IdlePieces(row.except, row.age), row.idle);

    WriteCache lone;
    ASSERT_TRUE(lone.Open(kPiece, kBlock));
    ASSERT_TRUE(lone.Add(PieceIndex(3), 0, block.data(), kBlock));
    // With its sole piece excepted there is no candidate, which gives nullopt rather than the
    // excepted piece.
    EXPECT_EQ(lone.OldestPiece(PieceIndex(3)), std::nullopt);
}

TEST(WriteCache, AddBlockFlushesIdlePiecesWhenAnotherPieceArrives) {
    ManualClock clock;
    WriteCache cache(clock.Source());
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    RecordingFlusher flusher(cache);
    const std::vector<uint8_t> block = Bytes(kBlock, 3);

    ASSERT_TRUE(cache.AddBlock(PieceIndex(1), 0, block.data(), kBlock, flusher));
    clock.Advance(59);
    ASSERT_TRUE(cache.AddBlock(PieceIndex(2), 0, block.data(), kBlock, flusher));
    EXPECT_TRUE(flusher.flushed.empty()) << "59 s is not idle yet";

    clock.Advance(1);  // piece 1 is now 60 s old, piece 2 is 1 s old
    // This block also renews piece 1's time, so its idle period starts again from second 60.
    ASSERT_TRUE(cache.AddBlock(PieceIndex(1), kBlock, block.data(), kBlock, flusher));
    EXPECT_TRUE(flusher.flushed.empty()) << "a piece's own block never flushes it";
    clock.Advance(60);
    ASSERT_TRUE(cache.AddBlock(PieceIndex(5), 0, block.data(), kBlock, flusher));
    // At second 120 piece 1 is 60 s old and piece 2 is 61 s old. Both go, in index order although
    // piece 2 is older.
    EXPECT_EQ(flusher.flushed, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(flusher.disk.size(), 3u);
    EXPECT_EQ(cache.CachedPieces(), std::vector<PieceIndex>{PieceIndex(5)});
    EXPECT_EQ(cache.Used(), uint64_t{kBlock});
}

TEST(WriteCache, AddBlockFlushesOldestOtherPiecesWhileFull) {
    ManualClock clock;
    WriteCache cache(clock.Source());
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    cache.SetCapacity(4 * kBlock);  // full at 4 blocks
    RecordingFlusher flusher(cache);
    const std::vector<uint8_t> block = Bytes(kBlock, 3);

    // Newest blocks: piece 8 @0, piece 6 @1, piece 3 @2 (two blocks).
    const uint32_t order[][2] = {{8, 0}, {6, 0}, {3, 0}, {3, kBlock}};
    for (const auto& [piece, offset] : order) {
        ASSERT_TRUE(cache.AddBlock(PieceIndex(piece), offset, block.data(), kBlock, flusher));
        // Distinct arrival times make the flush order depend on age; the few seconds that pass
        // stay well below the 60 s idle limit.
        clock.Advance(1);
    }
    EXPECT_TRUE(cache.IsFull());
    // The cache holds four blocks on entry. Flushing piece 8 brings it to three, which is no
    // longer full, so piece 6 stays and the new block makes four again.
    ASSERT_TRUE(cache.AddBlock(PieceIndex(3), 2 * kBlock, block.data(), kBlock, flusher));
    EXPECT_EQ(flusher.flushed, (std::vector<uint32_t>{8}));
    ASSERT_TRUE(cache.AddBlock(PieceIndex(3), 3 * kBlock, block.data(), kBlock, flusher));
    EXPECT_EQ(flusher.flushed, (std::vector<uint32_t>{8, 6}));

    // Only the arriving piece is left: the cache goes over its budget rather than flush it.
    ASSERT_TRUE(cache.AddBlock(PieceIndex(3), 3 * kBlock, block.data(), kBlock, flusher));
    EXPECT_EQ(flusher.flushed, (std::vector<uint32_t>{8, 6}));
    ASSERT_TRUE(cache.AddBlock(PieceIndex(4), 0, block.data(), kBlock, flusher));
    EXPECT_EQ(flusher.flushed, (std::vector<uint32_t>{8, 6, 3}));
    EXPECT_EQ(cache.EntryCount(), 1u);
}

TEST(WriteCache, AddBlockEndsEvenWhenTheFlusherLeavesBlocksBehind) {
    // Neither takes nor removes anything, so flushing alone never makes room.
    struct IdleFlusher : PieceFlusher {
        void FlushPiece(PieceIndex) override { ++calls; }
        int calls = 0;
    } flusher;
    WriteCache cache;
    ASSERT_TRUE(cache.Open(kPiece, kBlock));
    cache.SetCapacity(kBlock);
    const std::vector<uint8_t> block = Bytes(kBlock, 3);
    ASSERT_TRUE(cache.AddBlock(PieceIndex(0), 0, block.data(), kBlock, flusher));
    ASSERT_TRUE(cache.AddBlock(PieceIndex(1), 0, block.data(), kBlock, flusher));
    EXPECT_EQ(flusher.calls, 1);
    // Piece 0 is gone although the flusher left it, so AddBlock itself drops a piece after handing
    // it over. That is what lets its loop end.
    EXPECT_EQ(cache.CachedPieces(), std::vector<PieceIndex>{PieceIndex(1)});
    // Offset kPiece is the first byte past the piece. The cache is full here, so the block has to
    // be checked before room is made for it.
    EXPECT_FALSE(cache.AddBlock(PieceIndex(2), kPiece, block.data(), kBlock, flusher));
    EXPECT_EQ(flusher.calls, 1) << "a refused block flushes nothing";
}

}  // namespace
}  // namespace vlk
