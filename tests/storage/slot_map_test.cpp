#include "kernel/storage/slot_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace vlk {
namespace {

constexpr uint32_t kPiece = 1000;

// A disk simulated per slot: content[s] is the piece whose bytes slot s holds (-1: nothing).
class FakeDisk : public SlotMover {
public:
    explicit FakeDisk(size_t slots) : content(slots, -1) {}
    bool Copy(int32_t from, int32_t to) override {
        ++moves;
        content[static_cast<size_t>(to)] = content[static_cast<size_t>(from)];
        return true;
    }
    bool Swap(int32_t a, int32_t b) override {
        ++moves;
        if (half_swaps) {
            // The first write went through, the second failed: both slots hold a's new bytes.
            content[static_cast<size_t>(a)] = content[static_cast<size_t>(b)];
            return false;
        }
        std::swap(content[static_cast<size_t>(a)], content[static_cast<size_t>(b)]);
        return true;
    }
    std::vector<int32_t> content;
    int moves = 0;
    bool half_swaps = false;
};

void BuildMap(SlotMap& map, const std::vector<uint64_t>& files, uint32_t piece = kPiece) {
    map.Init(piece);
    for (uint64_t length : files) map.AddFile(length);
    map.SizeSlots();
}

// Places piece p the way the store does and writes its bytes into the returned slot.
int32_t Place(SlotMap& map, FakeDisk& disk, int32_t p) {
    const int32_t slot = map.AllocateSlot(p, disk);
    if (slot >= 0) disk.content[static_cast<size_t>(slot)] = p;
    return slot;
}

// Every entry names the piece whose bytes are really in that slot, and no piece is in two.
void ExpectMapMatchesDisk(const SlotMap& map, const FakeDisk& disk) {
    std::vector<int> seen(map.SlotCount(), 0);
    for (uint32_t s = 0; s < map.SlotCount(); ++s) {
        const int32_t p = map.Get(static_cast<int32_t>(s));
        if (p < 0) continue;
        EXPECT_EQ(disk.content[s], p) << "slot " << s;
        EXPECT_EQ(++seen[static_cast<size_t>(p)], 1) << "piece " << p;
        EXPECT_TRUE(map.MayHold(static_cast<int32_t>(s), p)) << "slot " << s << " piece " << p;
    }
}

TEST(SlotMapTest, RegionsOnlyForLargeFiles) {
    struct Row {
        const char* name;
        std::vector<uint64_t> files;
        uint32_t piece;
        size_t file;
        int32_t first, last;
        uint32_t tail;
    };
    const Row rows[] = {
        {"six pieces: no region", {6 * kPiece}, kPiece, 0, -1, -1, 0},
        {"one byte over six pieces", {6 * kPiece + 1}, kPiece, 0, 0, 6, 1},
        {"starts mid-piece", {500, 10 * kPiece}, kPiece, 1, 1, 10, 500},
        {"ends on a boundary", {500, 10 * kPiece - 500}, kPiece, 1, 1, 9, kPiece},
        {"4 GiB with 1 GiB pieces", {uint64_t{4} << 30}, 1u << 30, 0, 0, 3, 1u << 30},
        {"small file after a large one", {10 * kPiece, 3 * kPiece}, kPiece, 1, -1, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SlotMap map;
        BuildMap(map, row.files, row.piece);
        const SlotMap::Region region = map.RegionAt(row.file);
        EXPECT_EQ(region.first, row.first);
        EXPECT_EQ(region.last, row.last);
        EXPECT_EQ(region.tail, row.tail);
        if (row.first >= 0) {
            EXPECT_EQ(map.RegionIndexOf(row.first), static_cast<int32_t>(row.file));
            EXPECT_EQ(map.RegionIndexOf(row.last), static_cast<int32_t>(row.file));
        }
    }
}

TEST(SlotMapTest, FirstPiecesFillTheRegionFromItsStart) {
    SlotMap map;
    BuildMap(map, {10 * kPiece});
    FakeDisk disk(map.SlotCount());
    EXPECT_EQ(Place(map, disk, 7), 0);  // the first piece received goes to slot 0
    EXPECT_EQ(Place(map, disk, 0), 0);  // piece 0 takes its own slot, 7 moves up to slot 1
    EXPECT_EQ(map.Get(0), 0);
    EXPECT_EQ(map.Get(1), 7);
    EXPECT_EQ(map.FindSlotOf(7), 1);
    ExpectMapMatchesDisk(map, disk);
    EXPECT_EQ(Place(map, disk, 2), 2);  // slot 2 is the lowest free one and is its own
    EXPECT_EQ(Place(map, disk, 9), 3);
    ExpectMapMatchesDisk(map, disk);
}

TEST(SlotMapTest, AnyArrivalOrderKeepsDataAndEndsInOrder) {
    // A region with a short tail followed by a small file, and a region that ends the torrent.
    const std::vector<uint64_t> files = {300, 12 * kPiece + 450, 2 * kPiece, 9 * kPiece + 10};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        SlotMap map;
        BuildMap(map, files);
        FakeDisk disk(map.SlotCount());
        std::vector<int32_t> order(map.SlotCount());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        for (int32_t p : order) {
            ASSERT_GE(Place(map, disk, p), 0);
            ExpectMapMatchesDisk(map, disk);
        }
        for (size_t i = 0; i < files.size(); ++i) ASSERT_TRUE(map.OrderRegion(i, disk));
        for (uint32_t s = 0; s < map.SlotCount(); ++s) {
            EXPECT_EQ(map.Get(static_cast<int32_t>(s)), static_cast<int32_t>(s));
            EXPECT_EQ(disk.content[s], static_cast<int32_t>(s));
        }
    }
}

TEST(SlotMapTest, AFailedSwapWhileOrderingLeavesNeitherSlotClaimed) {
    // A complete region with pieces 0 and 1 in each other's slots (as a check finds data left
    // that way). The swap that orders them writes slot 0 and fails on slot 1: the map must not
    // go on claiming a piece for a slot whose bytes may now be another's.
    SlotMap map;
    BuildMap(map, {8 * kPiece});
    FakeDisk disk(map.SlotCount());
    for (int32_t s = 0; s < 8; ++s) {
        const int32_t p = s < 2 ? 1 - s : s;
        map.Set(s, p);
        disk.content[static_cast<size_t>(s)] = p;
    }
    EXPECT_FALSE(map.IsRegionInOrder(0));
    disk.half_swaps = true;
    EXPECT_FALSE(map.OrderRegion(0, disk));
    ExpectMapMatchesDisk(map, disk);
    EXPECT_FALSE(map.IsRegionInOrder(0));
    disk.half_swaps = false;
    map.Set(0, 1);
    map.Set(1, 0);
    disk.content[0] = 1;
    disk.content[1] = 0;
    EXPECT_TRUE(map.OrderRegion(0, disk));
    EXPECT_TRUE(map.IsRegionInOrder(0));
    ExpectMapMatchesDisk(map, disk);
}

TEST(SlotMapTest, TailSlotHoldsOnlyItsOwnPiece) {
    // File 0 covers pieces 0..10 with a tail of 500 bytes in piece 10; file 1 owns the rest.
    SlotMap map;
    BuildMap(map, {10 * kPiece + 500, 3 * kPiece});
    FakeDisk disk(map.SlotCount());
    for (int32_t p : {10, 3, 4, 5, 6, 7, 8, 9, 1, 2}) Place(map, disk, p);
    EXPECT_EQ(map.Get(10), -1);  // everything went below the tail slot
    EXPECT_EQ(map.TailBytes(10), 500u);
    EXPECT_EQ(map.TailBytes(9), kPiece);
    Place(map, disk, 0);
    EXPECT_EQ(map.Get(10), 10);  // the last free slot of the region: piece 10 moved home
    ExpectMapMatchesDisk(map, disk);
}

TEST(SlotMapTest, PiecesOutsideRegionsUseTheirOwnSlot) {
    SlotMap map;
    BuildMap(map, {3 * kPiece, 2 * kPiece + 1});
    FakeDisk disk(map.SlotCount());
    EXPECT_FALSE(map.InRegion(2));
    EXPECT_EQ(map.FirstFreeSlot(4), 4);
    EXPECT_EQ(Place(map, disk, 4), 4);
    EXPECT_EQ(map.SlotHolding(4), -1);
    EXPECT_EQ(disk.moves, 0);
}

TEST(SlotMapTest, SectionRoundTripsAndRefusesBrokenMaps) {
    SlotMap map;
    BuildMap(map, {10 * kPiece + 500, 3 * kPiece});  // slots 0..13, region 0..10
    FakeDisk disk(map.SlotCount());
    for (int32_t p : {7, 0, 12, 5}) Place(map, disk, p);
    std::vector<uint8_t> section;
    map.SaveSection(section);
    ASSERT_EQ(section.size(), 4u * map.SlotCount());

    SlotMap copy;
    BuildMap(copy, {10 * kPiece + 500, 3 * kPiece});
    ASSERT_TRUE(copy.RestoreSection(section.data(), section.size()));
    for (int32_t s = 0; s < 14; ++s) EXPECT_EQ(copy.Get(s), map.Get(s));
    EXPECT_EQ(copy.FindSlotOf(7), map.FindSlotOf(7));
    EXPECT_EQ(copy.FirstFreeSlot(3), map.FirstFreeSlot(3));

    auto with_entry = [&](int32_t slot, int32_t piece) {
        std::vector<uint8_t> bad = section;
        for (int k = 0; k < 4; ++k) {
            bad[static_cast<size_t>(slot) * 4 + static_cast<size_t>(k)] =
                static_cast<uint8_t>(static_cast<uint32_t>(piece) >> (8 * k));
        }
        return bad;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Row rows[] = {
        {"one entry short", std::vector<uint8_t>(section.begin(), section.end() - 4)},
        {"piece in two slots", with_entry(3, 7)},
        {"piece out of range", with_entry(3, 14)},
        {"other piece outside a region", with_entry(12, 13)},
        {"piece of another region", with_entry(3, 12)},
        {"foreign piece in the tail slot", with_entry(10, 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SlotMap target;
        BuildMap(target, {10 * kPiece + 500, 3 * kPiece});
        EXPECT_FALSE(target.RestoreSection(row.bytes.data(), row.bytes.size()));
        EXPECT_EQ(target.Get(0), -1);  // nothing changed
    }
}

// Slots kept for their own pieces (a skipped file's) never take other pieces' bytes, in any
// arrival order, and the others still fill from the region's start.
TEST(SlotMapTest, KeptSlotsTakeOnlyTheirOwnPiece) {
    SlotMap map;
    BuildMap(map, {10 * kPiece});
    const std::vector<int32_t> kept = {1, 2, 5};
    map.SetForeignFilter(
        [&](int32_t slot) { return std::find(kept.begin(), kept.end(), slot) == kept.end(); });
    std::vector<int32_t> wanted = {9, 8, 0, 7, 3, 6, 4};
    FakeDisk disk(10);
    for (int32_t p : wanted) Place(map, disk, p);
    for (int32_t s : kept) EXPECT_EQ(-1, disk.content[static_cast<size_t>(s)]) << "slot " << s;
    for (int32_t p : wanted) {
        const int32_t slot = map.FindSlotOf(p);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(p, disk.content[static_cast<size_t>(slot)]);
    }
    // A kept slot's own piece (started before its file was skipped) still goes home.
    EXPECT_EQ(2, Place(map, disk, 2));
}

}  // namespace
}  // namespace vlk
