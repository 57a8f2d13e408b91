// The wire's piece-set bit order, the length check on bytes from a peer, the spare bits of the
// last byte, and indexes beyond the last bit.

#include "kernel/platform/bitfield.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlk {
namespace {

// A bitfield of bits.size() bits, bit i set where bits[i] == '1'.
Bitfield Make(const std::string& bits) {
    Bitfield field(static_cast<uint32_t>(bits.size()));
    for (uint32_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') field.Set(i);
    }
    return field;
}

std::vector<uint8_t> Bytes(const Bitfield& field) {
    return {field.bytes().begin(), field.bytes().end()};
}

TEST(Bitfield, StoresBitsMostSignificantFirst) {
    struct Row {
        std::string bits;
        std::vector<uint8_t> bytes;
        uint32_t count;
        bool all_set;
    };
    const Row rows[] = {
        {"", {}, 0, true},
        {"0000000", {0x00}, 0, false},
        {"1000000", {0x80}, 1, false},
        {"1111111", {0xFE}, 7, true},
        {"00000001", {0x01}, 1, false},
        {"11111111", {0xFF}, 8, true},
        {"000000001", {0x00, 0x80}, 1, false},
        {"101000001", {0xA0, 0x80}, 3, false},
        {"111111111", {0xFF, 0x80}, 9, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("bits \"" + row.bits + "\"");
        const Bitfield field = Make(row.bits);
        EXPECT_EQ(field.size(), row.bits.size());
        EXPECT_EQ(Bytes(field), row.bytes);
        EXPECT_EQ(field.Count(), row.count);
        EXPECT_EQ(field.AllSet(), row.all_set);
        EXPECT_TRUE(field.SpareBitsClear());
        for (uint32_t i = 0; i < row.bits.size(); ++i) EXPECT_EQ(field.Get(i), row.bits[i] == '1');
    }
}

TEST(Bitfield, ClearTakesOneBitAway) {
    Bitfield field = Make("111111111");
    EXPECT_TRUE(field.Clear(0));
    EXPECT_TRUE(field.Clear(8));
    EXPECT_EQ(Bytes(field), (std::vector<uint8_t>{0x7F, 0x00}));
    EXPECT_EQ(field.Count(), 7u);
    EXPECT_FALSE(field.Get(0));
    EXPECT_TRUE(field.Get(1));
}

TEST(Bitfield, IndexesBeyondTheLastBitReadClearAndChangeNothing) {
    struct Row {
        std::string bits;
        uint32_t index;
    };
    const Row rows[] = {
        {"", 0}, {"1111111", 7}, {"11111111", 8}, {"111111111", 9}, {"1", 0xFFFFFFFF}};
    for (const Row& row : rows) {
        SCOPED_TRACE("bits \"" + row.bits + "\" index " + std::to_string(row.index));
        Bitfield field = Make(row.bits);
        const std::vector<uint8_t> before = Bytes(field);
        EXPECT_FALSE(field.Get(row.index));
        EXPECT_FALSE(field.Set(row.index));
        EXPECT_FALSE(field.Clear(row.index));
        EXPECT_EQ(Bytes(field), before);
        EXPECT_TRUE(field.SpareBitsClear());
    }
}

TEST(Bitfield, TakesWireBytesOfExactlyTheRightLength) {
    struct Row {
        std::vector<uint8_t> bytes;
        uint32_t bits;
        bool accepted;
        bool spare_clear;
        uint32_t count;  // of the first bits bits
    };
    const Row rows[] = {
        {{}, 0, true, true, 0},
        {{0x00}, 0, false, true, 0},  // a byte for no bits
        {{}, 1, false, true, 0},      // too short
        {{0xFE}, 7, true, true, 7},
        {{0xFF}, 7, true, false, 7},  // the one spare bit set
        {{0xFF}, 8, true, true, 8},
        {{0xFF}, 9, false, true, 0},
        {{0xFF, 0x80}, 9, true, true, 9},
        {{0xFF, 0x81}, 9, true, false, 9},  // a far spare bit set
        {{0x00, 0x7F}, 9, true, false, 0},  // only spare bits set
        {{0xFF, 0x80, 0x00}, 9, false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.bytes) + " for " + std::to_string(row.bits));
        const std::optional<Bitfield> field = Bitfield::FromBytes(row.bytes, row.bits);
        ASSERT_EQ(field.has_value(), row.accepted);
        if (!field) continue;
        EXPECT_EQ(field->size(), row.bits);
        EXPECT_EQ(Bytes(*field), row.bytes);  // kept as sent
        EXPECT_EQ(field->SpareBitsClear(), row.spare_clear);
        EXPECT_EQ(field->Count(), row.count);
        EXPECT_EQ(field->AllSet(), row.count == row.bits);
    }
}

TEST(Bitfield, IsSubsetOfWhenTheOtherOnlyAddsBits) {
    struct Row {
        std::string mine;
        std::string other;
        bool subset;
    };
    const Row rows[] = {
        {"", "", true},
        {"0000", "0000", true},
        {"0000", "1010", true},
        {"1010", "1110", true},
        {"1010", "1010", true},
        {"1010", "0010", false},            // takes bit 0 away
        {"000000001", "111111110", false},  // takes the bit in the second byte away
        {"000000001", "000000001", true},
        {"1010", "10100", false},  // of another size
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mine + " in " + row.other);
        EXPECT_EQ(Make(row.mine).IsSubsetOf(Make(row.other)), row.subset);
    }
}

TEST(Bitfield, SpareBitsSentByAPeerDoNotCountAsBits) {
    // Bits 0..3 of 4, with the four spare bits set on one side: the set bits are what count.
    const std::optional<Bitfield> spare = Bitfield::FromBytes(std::vector<uint8_t>{0x0F}, 4);
    ASSERT_TRUE(spare);
    EXPECT_TRUE(spare->IsSubsetOf(Make("0000")));
    EXPECT_TRUE(Make("0000").IsSubsetOf(*spare));
    EXPECT_FALSE(Make("0001").IsSubsetOf(*spare));
}

}  // namespace
}  // namespace vlk
