#pragma once
// Bitfield: a set of numbered bits stored as the peer wire carries a piece set. Bit i is the
// most significant bit first: byte i / 8, mask 0x80 >> (i % 8).
//
//   bits:   0 1 2 3 4 5 6 7 | 8 9 . . . . . .
//   bytes:  [    byte 0     ] [ byte 1: 8, 9 and six spare bits ]
//
// Invariants: bytes().size() == (size() + 7) / 8. The spare bits of the last byte stay zero
// unless the bytes came from outside (FromBytes keeps them as sent, so SpareBitsClear() can
// tell a peer that sets them); Get, Count, AllSet and IsSubsetOf look at the first size()
// bits only. An index at or beyond size() reads as clear, and Set / Clear ignore it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vlk {

class Bitfield {
public:
    // Bytes that hold bits bits.
    static constexpr size_t ByteCount(uint32_t bits) { return (size_t{bits} + 7) / 8; }

    Bitfield() = default;
    // bits bits, all clear.
    explicit Bitfield(uint32_t bits) : size_(bits), bytes_(ByteCount(bits), 0) {}
    // bits bits from their wire bytes; nothing unless there are exactly ByteCount(bits).
    static std::optional<Bitfield> FromBytes(std::span<const uint8_t> bytes, uint32_t bits);

    bool Get(uint32_t i) const { return i < size_ && (bytes_[i / 8] & Mask(i)) != 0; }
    // False (and nothing changes) when i is out of range.
    bool Set(uint32_t i);
    bool Clear(uint32_t i);

    uint32_t size() const { return size_; }
    // Set bits among the first size().
    uint32_t Count() const;
    // Every bit set (true for no bits at all).
    bool AllSet() const { return Count() == size_; }
    // Every bit set here is set in other too (the two are of one size).
    bool IsSubsetOf(const Bitfield& other) const;
    // The spare bits of the last byte are zero, as a peer must send them.
    bool SpareBitsClear() const { return (bytes_.empty() ? 0 : bytes_.back() & SpareMask()) == 0; }
    std::span<const uint8_t> bytes() const { return bytes_; }

    friend bool operator==(const Bitfield&, const Bitfield&) = default;

private:
    static constexpr uint8_t Mask(uint32_t i) { return static_cast<uint8_t>(0x80u >> (i % 8)); }
    // The spare bits of the last byte.
    uint8_t SpareMask() const {
        return static_cast<uint8_t>(0xFFu >> (size_ % 8 == 0 ? 8 : size_ % 8));
    }
    // Byte k with its spare bits cleared.
    uint8_t Used(size_t k) const;

    uint32_t size_ = 0;
    std::vector<uint8_t> bytes_;
};

}  // namespace vlk
