/*
 * Compares SHA-1 digests with known values, then checks that hashing in pieces through Update and
 * Final equals the one-call Sha1Of.
 */
#include "kernel/net/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/net/encoding.h"

namespace vlk {
namespace {

std::string Hex(const Sha1Hash& h) {
    return HexUpper(h.data(), h.size());
}

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(Hex(Sha1Of("", 0)), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(Hex(Sha1Of("abc", 3)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Sha1, UpdatesOfOddSizesMatchOneCall) {
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    Sha1 sha;
    size_t pos = 0;
    // Steps run 1, 4, 13, 40 and so on, so pieces start and end at varying offsets within SHA-1's
    // 64-byte blocks; min trims the last.
    for (size_t step = 1; pos < data.size(); step = step * 3 + 1) {
        const size_t n = std::min(step, data.size() - pos);
        sha.Update(data.data() + pos, n);
        pos += n;
    }
    sha.Final();
    EXPECT_EQ(Hex(sha.digest()), Hex(Sha1Of(data.data(), data.size())));
}

}  // namespace
}  // namespace vlk
