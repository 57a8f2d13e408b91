#pragma once
// Fixed-width integers in a byte buffer, in either byte order, independent of the host's.
//
//   big-endian (network order): the peer wire protocol, the UDP tracker protocol
//   little-endian:              the resume file, the piece store blob, the gzip trailer
//
// ReadX/WriteX work on a buffer the caller has sized; AppendX grows a byte container (a
// std::vector<uint8_t>, std::string ...). Buffers may be uint8_t, char, unsigned char or
// std::byte, so wire data held in a std::string needs no casts at the call site. Every function
// is constexpr and compiles to a plain load or store (with a byte swap where the orders differ).

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vlk {

template <typename T>
concept ByteType = sizeof(T) == 1 && (std::is_same_v<std::remove_cv_t<T>, char> ||
                                      std::is_same_v<std::remove_cv_t<T>, unsigned char> ||
                                      std::is_same_v<std::remove_cv_t<T>, signed char> ||
                                      std::is_same_v<std::remove_cv_t<T>, std::byte>);

namespace byte_order_detail {

template <typename Value, ByteType Byte>
constexpr Value ReadBig(const Byte* p) {
    Value value = 0;
    for (size_t i = 0; i < sizeof(Value); ++i) {
        value = static_cast<Value>(value << 8) | static_cast<uint8_t>(p[i]);
    }
    return value;
}

template <typename Value, ByteType Byte>
constexpr Value ReadLittle(const Byte* p) {
    Value value = 0;
    for (size_t i = sizeof(Value); i-- > 0;) {
        value = static_cast<Value>(value << 8) | static_cast<uint8_t>(p[i]);
    }
    return value;
}

template <typename Value, ByteType Byte>
constexpr void WriteBig(Byte* p, Value value) {
    for (size_t i = sizeof(Value); i-- > 0;) {
        p[i] = static_cast<Byte>(static_cast<uint8_t>(value));
        value = static_cast<Value>(value >> 4 >> 4);  // two shifts: no warning for 8-bit values
    }
}

template <typename Value, ByteType Byte>
constexpr void WriteLittle(Byte* p, Value value) {
    for (size_t i = 0; i < sizeof(Value); ++i) {
        p[i] = static_cast<Byte>(static_cast<uint8_t>(value));
        value = static_cast<Value>(value >> 4 >> 4);
    }
}

template <typename Value, typename Container>
void AppendBig(Container& out, Value value) {
    using Byte = typename Container::value_type;
    Byte bytes[sizeof(Value)] = {};
    WriteBig(bytes, value);
    out.insert(out.end(), bytes, bytes + sizeof(Value));
}

template <typename Value, typename Container>
void AppendLittle(Container& out, Value value) {
    using Byte = typename Container::value_type;
    Byte bytes[sizeof(Value)] = {};
    WriteLittle(bytes, value);
    out.insert(out.end(), bytes, bytes + sizeof(Value));
}

}  // namespace byte_order_detail

// Big-endian (network order).
template <ByteType B>
constexpr uint16_t ReadBigEndian16(const B* p) {
    return byte_order_detail::ReadBig<uint16_t>(p);
}
template <ByteType B>
constexpr uint32_t ReadBigEndian32(const B* p) {
    return byte_order_detail::ReadBig<uint32_t>(p);
}
template <ByteType B>
constexpr uint64_t ReadBigEndian64(const B* p) {
    return byte_order_detail::ReadBig<uint64_t>(p);
}
template <ByteType B>
constexpr void WriteBigEndian16(B* p, uint16_t value) {
    byte_order_detail::WriteBig(p, value);
}
template <ByteType B>
constexpr void WriteBigEndian32(B* p, uint32_t value) {
    byte_order_detail::WriteBig(p, value);
}
template <ByteType B>
constexpr void WriteBigEndian64(B* p, uint64_t value) {
    byte_order_detail::WriteBig(p, value);
}
template <typename Container>
void AppendBigEndian16(Container& out, uint16_t value) {
    byte_order_detail::AppendBig(out, value);
}
template <typename Container>
void AppendBigEndian32(Container& out, uint32_t value) {
    byte_order_detail::AppendBig(out, value);
}
template <typename Container>
void AppendBigEndian64(Container& out, uint64_t value) {
    byte_order_detail::AppendBig(out, value);
}

// Little-endian.
template <ByteType B>
constexpr uint16_t ReadLittleEndian16(const B* p) {
    return byte_order_detail::ReadLittle<uint16_t>(p);
}
template <ByteType B>
constexpr uint32_t ReadLittleEndian32(const B* p) {
    return byte_order_detail::ReadLittle<uint32_t>(p);
}
template <ByteType B>
constexpr uint64_t ReadLittleEndian64(const B* p) {
    return byte_order_detail::ReadLittle<uint64_t>(p);
}
template <ByteType B>
constexpr void WriteLittleEndian16(B* p, uint16_t value) {
    byte_order_detail::WriteLittle(p, value);
}
template <ByteType B>
constexpr void WriteLittleEndian32(B* p, uint32_t value) {
    byte_order_detail::WriteLittle(p, value);
}
template <ByteType B>
constexpr void WriteLittleEndian64(B* p, uint64_t value) {
    byte_order_detail::WriteLittle(p, value);
}
template <typename Container>
void AppendLittleEndian16(Container& out, uint16_t value) {
    byte_order_detail::AppendLittle(out, value);
}
template <typename Container>
void AppendLittleEndian32(Container& out, uint32_t value) {
    byte_order_detail::AppendLittle(out, value);
}
template <typename Container>
void AppendLittleEndian64(Container& out, uint64_t value) {
    byte_order_detail::AppendLittle(out, value);
}

}  // namespace vlk
