/*
 * Exercises a piece cache through its public calls: how many pieces it may hold, which piece it
 * drops, which byte ranges it serves, and when it goes to the disk. Each cache is opened with a
 * piece length before anything is inserted or fetched. PieceBytes supplies content that can be
 * recomputed from the piece number, so copied bytes are compared without keeping a reference copy.
 * In the fetch test CountingSource takes the place of the disk, and its read count shows which
 * requests the cache answered by itself.
 */
#include "kernel/storage/read_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vlk {
namespace {

constexpr uint64_t kMiBytes = 1024 * 1024;

// Each byte is the low eight bits of piece * 31 + i, so different pieces start with different
// values: piece 3 starts at 93, and piece 9 at 279 - 256 = 23.
std::vector<uint8_t> PieceBytes(uint32_t piece, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(piece * 31 + i);
    return bytes;
}

// Serves pieces from memory and counts how often the "disk" is read.
struct CountingSource : PieceSource {
    explicit CountingSource(uint32_t length) : piece_length(length) {}
    bool ReadPiece(PieceIndex piece, std::vector<uint8_t>& out) override {
        // Counted before the failure check, so an attempt on the unreadable piece also shows up in
        // the total.
        ++reads;
        if (piece.value == unreadable) return false;
        out = PieceBytes(piece.value, piece_length);
        return true;
    }
    uint32_t piece_length;
    uint32_t unreadable = UINT32_MAX;
    int reads = 0;
};

TEST(ReadCache, HoldsCapacityOverPieceLengthPiecesAndAtLeastOne) {
    struct Row {
        uint64_t capacity;
        uint32_t piece_length;
        uint32_t max_pieces;
    };
    // The limit is capacity / piece_length rounded down, but not below one: 6 MiB / 4 MiB gives 1,
    // 6 MiB / 32768 gives 192, and both 6 MiB / 16 MiB and a zero capacity are raised from 0 to 1.
    const Row rows[] = {
        {6 * kMiBytes, 4 * kMiBytes, 1},  {6 * kMiBytes, 1 * kMiBytes, 6},
        {6 * kMiBytes, 16 * kMiBytes, 1}, {0, 32768, 1},
        {6 * kMiBytes, 32768, 192},
    };
    for (const Row& row : rows) {
        ReadCache cache;
        ASSERT_TRUE(cache.Open(row.piece_length, 16384));
        cache.SetCapacity(row.capacity);
        EXPECT_EQ(cache.MaxPieces(), row.max_pieces) << row.capacity << "/" << row.piece_length;
        const uint32_t small = 64;  // the limit counts pieces, not their bytes
        // Three inserts beyond the limit force evictions, and each insert must still succeed.
        for (uint32_t p = 0; p < row.max_pieces + 3; ++p) {
            ASSERT_TRUE(cache.Insert(PieceIndex(p), PieceBytes(p, small)));
        }
        EXPECT_EQ(cache.PieceCount(), row.max_pieces);
        EXPECT_EQ(cache.Used(), uint64_t{row.max_pieces} * small);
    }
}

TEST(ReadCache, EvictsThePieceAccessedLongestAgo) {
    ManualClock clock;
    ReadCache cache(clock.Source());
    const uint32_t piece = 1024 * 1024;
    ASSERT_TRUE(cache.Open(piece, 16384));
    cache.SetCapacity(3 * uint64_t{piece});  // three pieces
    for (uint32_t p : {10u, 11u, 12u}) {
        ASSERT_TRUE(cache.Insert(PieceIndex(p), PieceBytes(p, 100)));
        // Gives the pieces distinct access times 0, 1 and 2. The clock then stays at 3, so all
        // later accesses tie and only their order can decide.
        clock.Advance(1);
    }
    uint8_t out[10];
    ASSERT_TRUE(cache.Copy(PieceIndex(10), 0, out, sizeof out));  // 10 is now the freshest
    // The cache is full, and piece 11 (time 1) is now older than 12 (time 2) and 10 (copied at
    // time 3).
    ASSERT_TRUE(cache.Insert(PieceIndex(13), PieceBytes(13, 100)));
    EXPECT_FALSE(cache.Contains(PieceIndex(11)));
    // Most recently inserted first.
    EXPECT_EQ(cache.Pieces(),
              (std::vector<PieceIndex>{PieceIndex(13), PieceIndex(12), PieceIndex(10)}));
    // Within one second, the earlier access loses.
    ASSERT_TRUE(cache.Copy(PieceIndex(12), 0, out, 1));
    ASSERT_TRUE(cache.Copy(PieceIndex(13), 0, out, 1));
    // Pieces 10, 12 and 13 were all last accessed at time 3, in that order, so this insert drops
    // 10 and the next one drops 12.
    ASSERT_TRUE(cache.Insert(PieceIndex(14), PieceBytes(14, 100)));
    EXPECT_FALSE(cache.Contains(PieceIndex(10)));
    ASSERT_TRUE(cache.Insert(PieceIndex(15), PieceBytes(15, 100)));
    EXPECT_FALSE(cache.Contains(PieceIndex(12)));
    EXPECT_EQ(cache.Used(), 300u);

    // Lowering the budget drops pieces at once.
    cache.SetCapacity(piece);
    EXPECT_EQ(cache.Pieces(), std::vector<PieceIndex>{PieceIndex(15)});
    EXPECT_EQ(cache.Used(), 100u);
}

TEST(ReadCache, CopyServesOnlyBytesInsideThePiece) {
    ReadCache cache;
    ASSERT_TRUE(cache.Open(1000, 100));
    const std::vector<uint8_t> bytes = PieceBytes(4, 700);  // a short last piece
    ASSERT_TRUE(cache.Insert(PieceIndex(4), bytes));
    struct Row {
        uint32_t piece;
        uint32_t offset;
        uint32_t length;
        bool served;
    };
    // Ranges are held against the 700 stored bytes, not the piece length of 1000. An empty range
    // at offset 700 is still inside, at 701 it is not. In the two UINT32_MAX rows, offset + length
    // would wrap to 0 and 1 in 32 bits and seem to fit, so they must be refused. Piece 5 was never
    // inserted.
    const Row rows[] = {
        {4, 0, 700, true},         {4, 600, 100, true},       {4, 699, 1, true},
        {4, 700, 0, true},         {4, 600, 101, false},      {4, 701, 0, false},
        {4, 1, UINT32_MAX, false}, {4, UINT32_MAX, 2, false}, {5, 0, 1, false},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> out(700, 0xEE);
        EXPECT_EQ(cache.Copy(PieceIndex(row.piece), row.offset, out.data(), row.length), row.served)
            << row.piece << " " << row.offset << "+" << row.length;
        // An empty range has no first or last byte to compare, and bytes[700] would lie past the
        // end.
        if (row.served && row.length > 0) {
            EXPECT_EQ(out[0], bytes[row.offset]);
            EXPECT_EQ(out[row.length - 1], bytes[row.offset + row.length - 1]);
        }
    }
    EXPECT_FALSE(cache.Insert(PieceIndex(6), PieceBytes(6, 1001))) << "longer than a piece";
    EXPECT_FALSE(cache.Insert(PieceIndex(6), std::vector<uint8_t>())) << "empty";
    ASSERT_TRUE(cache.Insert(PieceIndex(4), PieceBytes(9, 50)));  // replaces the old copy
    // The 700 bytes of the old copy are no longer counted.
    EXPECT_EQ(cache.Used(), 50u);
    EXPECT_EQ(cache.PieceCount(), 1u);
}

TEST(ReadCache, FetchReadsEachPieceFromDiskOnce) {
    const uint32_t piece_length = 65536;
    ReadCache cache;
    ASSERT_TRUE(cache.Open(piece_length, 16384));
    CountingSource source(piece_length);
    source.unreadable = 9;

    struct Row {
        uint32_t piece;
        uint32_t offset;
        bool served;
        bool from_disk;
        int reads_after;
    };
    // Rows share one cache and one source, so their order matters and reads_after is a running
    // total. The last row needs piece 3 to have stayed cached while piece 7 was added, under the
    // capacity the cache has without a SetCapacity call.
    const Row rows[] = {
        {3, 0, true, true, 1},                                 // miss: read from disk
        {3, 16384, true, false, 1},                            // hit
        {3, 49152, true, false, 1},                            // hit, last block
        {3, 65536, false, false, 1},                           // outside the piece: no disk read
        {7, 16384, true, true, 2},   {9, 0, false, false, 3},  // unreadable: not cached
        {9, 0, false, false, 4},                               // so it is tried again
        {3, 0, true, false, 4},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> out(16384, 0);
        // Starts as the opposite of the expected value, so a Fetch that leaves the flag unset
        // fails the row, including the rows that are not served.
        bool from_disk = !row.from_disk;
        EXPECT_EQ(
            cache.Fetch(PieceIndex(row.piece), row.offset, out.data(), 16384, source, &from_disk),
            row.served)
            << row.piece << "@" << row.offset;
        EXPECT_EQ(from_disk, row.from_disk) << row.piece << "@" << row.offset;
        EXPECT_EQ(source.reads, row.reads_after) << row.piece << "@" << row.offset;
        if (row.served) {
            EXPECT_EQ(out[0], PieceBytes(row.piece, piece_length)[row.offset]);
        }
    }
    // With piece 3 dropped, the next fetch must read it again, which takes the count from 4 to 5.
    cache.Remove(PieceIndex(3));
    std::vector<uint8_t> out(10);
    EXPECT_TRUE(cache.Fetch(PieceIndex(3), 0, out.data(), 10, source));
    EXPECT_EQ(source.reads, 5);

    cache.Close();
    EXPECT_FALSE(cache.Fetch(PieceIndex(3), 0, out.data(), 10, source));
    EXPECT_EQ(source.reads, 5) << "a closed cache reads nothing";
    EXPECT_EQ(cache.Used(), 0u);
}

}  // namespace
}  // namespace vlk
