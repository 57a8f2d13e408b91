#pragma once
// Distinct index types of a download's storage. Each wraps one unsigned number and converts
// neither from a plain integer (the constructor is explicit) nor into another index type, so a
// slot cannot be passed where a piece is meant, nor a file index where a block offset is.
//
//   PieceIndex   piece p of the torrent (0 .. piece count - 1)
//   SlotIndex    slot s of the destination files: bytes s * piece_length ... of the torrent
//                byte range, where some piece is stored (normally piece s, see slot_map.h)
//   FileIndex    file i of the torrent, in torrent order
//   BlockOffset  byte offset of a block inside its piece
//
// Shared by the storage and the transfer code (requests, the piece picker), so it includes
// nothing of either.

#include <cstdint>

namespace vlk {

namespace index_detail {

// One index type per Tag; the tags keep the types apart.
template <typename Tag>
struct Index {
    uint32_t value = 0;
    constexpr Index() = default;
    constexpr explicit Index(uint32_t v) : value(v) {}
    friend constexpr bool operator==(Index a, Index b) { return a.value == b.value; }
    friend constexpr bool operator!=(Index a, Index b) { return a.value != b.value; }
    friend constexpr bool operator<(Index a, Index b) { return a.value < b.value; }
};

struct PieceTag {};
struct SlotTag {};
struct FileTag {};
struct BlockOffsetTag {};

}  // namespace index_detail

using PieceIndex = index_detail::Index<index_detail::PieceTag>;
using SlotIndex = index_detail::Index<index_detail::SlotTag>;
using FileIndex = index_detail::Index<index_detail::FileTag>;
using BlockOffset = index_detail::Index<index_detail::BlockOffsetTag>;

}  // namespace vlk
