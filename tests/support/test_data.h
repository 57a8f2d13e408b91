#pragma once
// Deterministic test data: the same length and seed always give the same bytes, and different
// seeds give different bytes, so a piece or block put in the wrong place never matches by luck.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vlk::test {

// Bytes from a xorshift sequence started by seed.
inline std::vector<uint8_t> MakeData(uint64_t length, uint64_t seed) {
    std::vector<uint8_t> data(length);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& byte : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// The same bytes as MakeData, in a std::string (for file contents and string-based helpers).
inline std::string MakeText(uint64_t length, uint64_t seed) {
    const std::vector<uint8_t> data = MakeData(length, seed);
    return std::string(data.begin(), data.end());
}

// Raw bytes written as small integers, for wire messages that hold zeros: Bytes({5, 0}).
inline std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (const int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

}  // namespace vlk::test
