#include "kernel/metainfo/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vlk {
namespace {

std::string Compress(const std::string& data) {
    ByteStream out;
    EXPECT_TRUE(GzipCompress(data.data(), data.size(), out));
    return std::string(out.view());
}

std::string Pseudorandom(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST(Gzip, RoundTripsAndFramesAsSpecified) {
    const std::string inputs[] = {"x", "hello hello hello hello", std::string(100000, 'a'),
                                  Pseudorandom(70000), std::string("\0\1\2", 3)};
    for (const std::string& input : inputs) {
        const std::string packed = Compress(input);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(packed.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10));
        const uint32_t crc = static_cast<uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
        std::string trailer(8, '\0');
        PutLe32(trailer, 0, crc);
        PutLe32(trailer, 4, static_cast<uint32_t>(input.size()));
        EXPECT_EQ(packed.substr(packed.size() - 8), trailer);

        ByteStream out;
        ASSERT_TRUE(GzipDecompress(packed.data(), packed.size(), out)) << input.size();
        EXPECT_EQ(out.view(), input);
    }
}

TEST(Gzip, MembersFromOtherProgramsUnpack) {
    // zlib's own gzip writer (header without a file name), as tracker answers use.
    const std::string input = "d8:intervali1800e5:peers0:e";
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string packed(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    ByteStream out;
    ASSERT_TRUE(GzipDecompress(packed.data(), packed.size(), out));
    EXPECT_EQ(out.view(), input);
}

TEST(Gzip, HostileMembersFailWithEmptyOutput) {
    const std::string good = Compress(std::string(5000, 'q') + "tail");
    auto with_size = [&](uint32_t size) {
        std::string s = good;
        PutLe32(s, s.size() - 4, size);
        return s;
    };
    std::string damaged = good;
    damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
    struct Row {
        const char* what;
        std::string bytes;
    };
    const Row rows[] = {
        {"too short", good.substr(0, 17)},
        {"claimed size zero", with_size(0)},
        {"claimed size smaller than the data", with_size(100)},
        {"claimed size larger than the data", with_size(6000)},
        {"claimed size of 4 GiB", with_size(0xFFFFFFFFu)},
        {"claimed size beyond any deflate ratio", with_size(kMaxGunzipSize)},
        {"truncated deflate data", good.substr(0, 14) + good.substr(good.size() - 8)},
        {"damaged deflate data", damaged},
        {"not deflate at all", std::string(40, 'z')},
    };
    for (const Row& r : rows) {
        ByteStream out;
        out.Write("previous", 8);
        EXPECT_FALSE(GzipDecompress(r.bytes.data(), r.bytes.size(), out)) << r.what;
        EXPECT_EQ(out.length(), 0) << r.what;
    }
}

}  // namespace
}  // namespace vlk
