/*
 * Checks gzip packing and bounded unpacking against zlib itself, so the kernel code is not judged
 * by its own output alone. Small helpers build the inputs: repeatable noise, deflate data in raw
 * or zlib framing, and gzip members with a chosen size claim. Tables of rows then go through the
 * gzip, chunked and whole-body inflaters. Success rows must return the original bytes, while
 * failure rows must leave the output empty or, for the chunked inflater, within its cap.
 */
#include "kernel/metainfo/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace vlk {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so fit only void functions. A
// failed compression is recorded, and whatever the stream holds is still returned.
std::string Compress(const std::string& data) {
    ByteStream out;
    EXPECT_TRUE(GzipCompress(data.data(), data.size(), out));
    return std::string(out.view());
}

// A linear congruential generator with a fixed seed, so the same n gives the same bytes in each
// run. The character comes from bits 16 to 23 of the state, because the low bits of such a
// generator repeat with short periods.
std::string Pseudorandom(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Lowest byte first, as gzip stores its trailer fields: 1000 (0x3E8) becomes E8 03 00 00. The four
// bytes must already exist, since the string is indexed and does not grow.
void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST(Gzip, RoundTripsAndFramesAsSpecified) {
    // The last input needs its explicit length because it begins with a NUL.
    const std::string inputs[] = {"x", "hello hello hello hello", std::string(100000, 'a'),
                                  Pseudorandom(70000), std::string("\0\1\2", 3)};
    for (const std::string& input : inputs) {
        const std::string packed = Compress(input);
        // Ten header bytes and eight trailer bytes make 18 the floor. Stopping here also keeps
        // size() - 8 below from wrapping.
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(packed.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10));
        const uint32_t crc = static_cast<uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
        // The trailer holds the CRC-32 of the unpacked data, then its length modulo 2^32.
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
    // Window bits 31 are 15 for the 32 KiB window plus 16, which asks zlib for gzip framing.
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
    // Unpacks to 5000 + 4 = 5004 bytes, so the claims of 100 and 6000 fall on either side of the
    // true size.
    const std::string good = Compress(std::string(5000, 'q') + "tail");
    auto with_size = [&](uint32_t size) {
        std::string s = good;
        PutLe32(s, s.size() - 4, size);
        return s;
    };
    std::string damaged = good;
    // Offset 12 lies past the ten-byte header, in the third byte of the deflate data; header and
    // trailer stay intact.
    damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
    struct Row {
        const char* what;
        std::string bytes;
    };
    // The truncated row keeps four deflate bytes and the true trailer, 22 bytes in total, so a
    // check for the minimum of 18 cannot reject it.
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
        // Old content in the stream shows that a failed call empties it rather than leaving it
        // alone.
        out.Write("previous", 8);
        EXPECT_FALSE(GzipDecompress(r.bytes.data(), r.bytes.size(), out)) << r.what;
        EXPECT_EQ(out.length(), 0) << r.what;
    }
}

// Raw deflate (framing kRaw) or a zlib stream (kZlib) of data at the best ratio.
std::string DeflateWith(const std::string& data, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so a single Z_FINISH call can end the stream;
    // the resize below drops the unused tail.
    std::string packed(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    return packed;
}

// A gzip member of the given deflate data whose trailer claims claimed bytes.
std::string Member(const std::string& raw, uint32_t claimed) {
    std::string member =
        std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10) + raw + std::string(8, '\0');
    PutLe32(member, member.size() - 4, claimed);
    return member;
}

TEST(Gzip, InflatesInBoundedChunks) {
    constexpr size_t kCap = 2u << 20;
    // 16 MiB of zeros packs into about 16 KiB: a bomb.
    const std::string bomb = DeflateWith(std::string(16u << 20, '\0'), -15);
    // Three full chunks and 17 bytes more: with at most kInflateChunk bytes per call, the sink
    // must be called at least four times.
    const std::string text = Pseudorandom(3 * kInflateChunk + 17);
    struct Row {
        const char* what;
        std::string data;
        DeflateFraming framing;
        size_t cap;
        bool ok;
    } rows[] = {
        {"raw, several chunks", DeflateWith(text, -15), DeflateFraming::kRaw, kCap, true},
        {"zlib, several chunks", DeflateWith(text, 15), DeflateFraming::kZlib, kCap, true},
        {"exactly the cap", DeflateWith(text, -15), DeflateFraming::kRaw, text.size(), true},
        {"one byte over the cap", DeflateWith(text, -15), DeflateFraming::kRaw, text.size() - 1,
         false},
        {"a bomb", bomb, DeflateFraming::kRaw, kCap, false},
        {"zlib data taken as raw", DeflateWith(text, 15), DeflateFraming::kRaw, kCap, false},
        {"cut off before the last block", DeflateWith(text, -15).substr(0, 100),
         DeflateFraming::kRaw, kCap, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out;
        size_t largest_chunk = 0;
        const bool ok = InflateChunked(r.data.data(), r.data.size(), r.framing, r.cap,
                                       [&](const uint8_t* bytes, size_t n) {
                                           largest_chunk = std::max(largest_chunk, n);
                                           out.append(reinterpret_cast<const char*>(bytes), n);
                                           return true;
                                       });
        EXPECT_EQ(ok, r.ok);
        // Holds for failed rows too: the sink may have received a first part before the failure,
        // but no more than the cap.
        EXPECT_LE(out.size(), r.cap);
        EXPECT_LE(largest_chunk, kInflateChunk);
        if (r.ok) {
            EXPECT_EQ(out, text);
        }
    }
    // A sink that refuses stops the inflater.
    const std::string packed = DeflateWith(text, -15);
    EXPECT_FALSE(InflateChunked(packed.data(), packed.size(), DeflateFraming::kRaw, kCap,
                                [](const uint8_t*, size_t) { return false; }));
}

TEST(Gzip, BombsFailWithinTheBound) {
    constexpr size_t kCap = 2u << 20;
    const std::string zeros(64u << 20, '\0');
    const std::string raw = DeflateWith(zeros, -15);
    // Both members carry the same deflate data and differ in the claim, so the bound has to hold
    // whether or not the claim is true.
    const std::string honest = Member(raw, static_cast<uint32_t>(zeros.size()));
    const std::string lying = Member(raw, 1000);
    const std::string fits = Compress(std::string(kCap, 'a'));
    struct Row {
        const char* what;
        const std::string& member;
        size_t cap;
        bool ok;
    } rows[] = {
        {"64 MiB claimed, 2 MiB allowed", honest, kCap, false},
        {"claims 1000 bytes, unpacks to 64 MiB", lying, kCap, false},
        {"claims 1000 bytes, unpacks to 64 MiB, default bound", lying, kMaxGunzipSize, false},
        {"exactly the bound", fits, kCap, true},
        {"one byte below the bound", fits, kCap - 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ByteStream out;
        EXPECT_EQ(GzipDecompress(r.member.data(), r.member.size(), out, r.cap), r.ok);
        EXPECT_EQ(out.length(), r.ok ? static_cast<int32_t>(kCap) : 0);
        // Checks memory as well as length: the buffer left after the call may not exceed the
        // bound, even on failure.
        EXPECT_LE(static_cast<size_t>(out.capacity()), r.cap);
    }
}

TEST(Gzip, DeflateBodiesInflateZlibOrRaw) {
    // 27 bytes of text and 5000 of noise make 5027, so the row over the bound allows 5026.
    const std::string text = "d8:intervali1800e5:peers0:e" + Pseudorandom(5000);
    struct Row {
        const char* what;
        std::string body;
        size_t cap;
        bool ok;
    } rows[] = {
        {"zlib stream", DeflateWith(text, 15), 1u << 20, true},
        {"bare deflate blocks", DeflateWith(text, -15), 1u << 20, true},
        {"over the bound", DeflateWith(text, 15), text.size() - 1, false},
        {"a bomb", DeflateWith(std::string(16u << 20, 'z'), 15), 2u << 20, false},
        {"not deflate", "d8:intervali1800e5:peers0:e", 1u << 20, false},
        {"empty", "", 1u << 20, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = "previous";
        // The caller does not say which framing the body has; the same call must accept both.
        EXPECT_EQ(InflateDeflateBody(r.body.data(), r.body.size(), r.cap, out), r.ok);
        EXPECT_EQ(out, r.ok ? text : "");
    }
}

}  // namespace
}  // namespace vlk
