/*
 * Builds and combines packed bit sets, with bounds checks at the bit level and masking of the last
 * byte wherever whole bytes are counted or compared.
 */
#include "kernel/platform/bitfield.h"

#include <bit>

namespace vlk {

std::optional<Bitfield> Bitfield::FromBytes(std::span<const uint8_t> bytes, uint32_t bits) {
    if (bytes.size() != ByteCount(bits)) return std::nullopt;
    Bitfield field;
    field.size_ = bits;
    field.bytes_.assign(bytes.begin(), bytes.end());
    return field;
}

bool Bitfield::Set(uint32_t i) {
    if (i >= size_) return false;
    bytes_[i / 8] |= Mask(i);
    return true;
}

bool Bitfield::Clear(uint32_t i) {
    if (i >= size_) return false;
    bytes_[i / 8] &= static_cast<uint8_t>(~Mask(i));
    return true;
}

// With 10 bits, SpareMask() is 0xFF >> 2 = 0x3F, so the last byte keeps only its top two bits.
uint8_t Bitfield::Used(size_t k) const {
    const uint8_t byte = bytes_[k];
    return k + 1 == bytes_.size() ? static_cast<uint8_t>(byte & ~SpareMask()) : byte;
}

uint32_t Bitfield::Count() const {
    uint32_t count = 0;
    for (size_t k = 0; k < bytes_.size(); ++k)
        count += static_cast<uint32_t>(std::popcount(Used(k)));
    return count;
}

bool Bitfield::IsSubsetOf(const Bitfield& other) const {
    if (size_ != other.size_) return false;
    for (size_t k = 0; k < bytes_.size(); ++k) {
        // The other side needs no masking, since Used(k) has already zeroed the spare positions.
        if ((Used(k) & ~other.bytes_[k]) != 0) return false;
    }
    return true;
}

}  // namespace vlk
