#include "kernel/storage/index_types.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vlk {
namespace {

// The index types are told apart at compile time: none is made from a plain number without
// saying which it is, and none turns into another.
template <typename From, typename To>
constexpr bool kConverts = std::is_convertible_v<From, To>;

static_assert(!kConverts<SlotIndex, PieceIndex> && !kConverts<PieceIndex, SlotIndex>);
static_assert(!kConverts<FileIndex, PieceIndex> && !kConverts<PieceIndex, FileIndex>);
static_assert(!kConverts<BlockOffset, PieceIndex> && !kConverts<PieceIndex, BlockOffset>);
static_assert(!kConverts<SlotIndex, FileIndex> && !kConverts<BlockOffset, SlotIndex>);
static_assert(!kConverts<uint32_t, PieceIndex> && !kConverts<int, SlotIndex>);
static_assert(!kConverts<PieceIndex, uint32_t> && !kConverts<SlotIndex, int32_t>);
static_assert(!std::is_constructible_v<PieceIndex, SlotIndex>);
static_assert(!std::is_constructible_v<SlotIndex, PieceIndex>);
static_assert(!std::is_assignable_v<PieceIndex&, SlotIndex>);

TEST(IndexTypesTest, CompareByValue) {
    EXPECT_EQ(PieceIndex(3), PieceIndex(3));
    EXPECT_NE(SlotIndex(3), SlotIndex(4));
    EXPECT_LT(FileIndex(1), FileIndex(2));
    EXPECT_EQ(BlockOffset().value, 0u);
}

}  // namespace
}  // namespace vlk
