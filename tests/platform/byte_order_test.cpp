/*
 * Checks that fixed-width integers are read and written in big-endian and little-endian order, on
 * raw arrays, on growing containers and on char and std::byte buffers. One table drives a reader
 * and a writer per width and order through the same steps: read a known prefix, write the value
 * back into a guarded buffer, compare the bytes. A second test covers the appending forms, whose
 * output is compared byte by byte or read back. The assertions at namespace scope run during
 * compilation, so a break there stops the build.
 */
#include "kernel/platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vlk {
namespace {

// Each byte is different, so a wrong order or offset changes the value read.
constexpr uint8_t kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Reading is checked at compile time too: the helpers serve constant tables as well.
static_assert(ReadBigEndian32(kBytes) == 0x01234567u);
// Offset 6 takes the last two bytes, CD EF; the one at the lower address is the low half, which
// gives 0xEFCD.
static_assert(ReadLittleEndian16(kBytes + 6) == 0xEFCDu);

TEST(ByteOrder, ReadsAndWritesEveryWidthInBothOrders) {
    using Read = uint64_t (*)(const uint8_t*);
    using Write = void (*)(uint8_t*, uint64_t);
    struct Row {
        const char* name;
        size_t width;
        uint64_t value;  // of the first width bytes of kBytes
        Read read;
        Write write;
    };
    // Values travel as uint64_t so that one table can hold helpers of three widths. The lambdas
    // capture nothing, which lets them convert to the plain function pointers in Row.
    const Row rows[] = {
        {"big 16", 2, 0x0123, [](const uint8_t* p) -> uint64_t { return ReadBigEndian16(p); },
         [](uint8_t* p, uint64_t v) { WriteBigEndian16(p, static_cast<uint16_t>(v)); }},
        {"big 32", 4, 0x01234567, [](const uint8_t* p) -> uint64_t { return ReadBigEndian32(p); },
         [](uint8_t* p, uint64_t v) { WriteBigEndian32(p, static_cast<uint32_t>(v)); }},
        {"big 64", 8, 0x0123456789ABCDEF,
         [](const uint8_t* p) -> uint64_t { return ReadBigEndian64(p); },
         [](uint8_t* p, uint64_t v) { WriteBigEndian64(p, v); }},
        {"little 16", 2, 0x2301, [](const uint8_t* p) -> uint64_t { return ReadLittleEndian16(p); },
         [](uint8_t* p, uint64_t v) { WriteLittleEndian16(p, static_cast<uint16_t>(v)); }},
        {"little 32", 4, 0x67452301,
         [](const uint8_t* p) -> uint64_t { return ReadLittleEndian32(p); },
         [](uint8_t* p, uint64_t v) { WriteLittleEndian32(p, static_cast<uint32_t>(v)); }},
        {"little 64", 8, 0xEFCDAB8967452301,
         [](const uint8_t* p) -> uint64_t { return ReadLittleEndian64(p); },
         [](uint8_t* p, uint64_t v) { WriteLittleEndian64(p, v); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.read(kBytes), row.value);
        // The write puts back exactly the bytes read, and touches nothing beside them.
        std::array<uint8_t, 10> out{};
        // 0x55 does not occur in kBytes, so a stray copy of a data byte cannot pass for the
        // filler.
        out.fill(0x55);
        // Starting at offset 1 leaves a guard byte in front. The widest row fills 1 to 8 and has
        // its rear guard at 9, hence the array size of 10.
        row.write(out.data() + 1, row.value);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + 1 + row.width),
                  std::vector<uint8_t>(kBytes, kBytes + row.width));
        EXPECT_EQ(out[0], 0x55);
        EXPECT_EQ(out[1 + row.width], 0x55);
    }
}

TEST(ByteOrder, AppendsToByteContainersAndReadsCharBuffers) {
    // A wire message held in a std::string: length prefix, id, then a 32-bit index.
    std::string message;
    AppendBigEndian32(message, 5);
    message.push_back('\x04');
    AppendBigEndian32(message, 0x80000001u);
    // The length 9 has to be given: the literal begins with a zero byte, and a string built from
    // the pointer alone would be empty.
    EXPECT_EQ(message, std::string("\x00\x00\x00\x05\x04\x80\x00\x00\x01", 9));
    EXPECT_EQ(ReadBigEndian32(message.data() + 5), 0x80000001u);  // bytes above 0x7F as char

    std::vector<uint8_t> record;
    AppendLittleEndian16(record, 0xBEEF);
    AppendLittleEndian64(record, 0x1122334455667788u);
    AppendBigEndian16(record, 0xBEEF);
    AppendBigEndian64(record, 0x1122334455667788u);
    const std::vector<uint8_t> want = {0xEF, 0xBE, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                       0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(record, want);

    std::byte raw[4] = {};
    WriteLittleEndian32(raw, 0xFFFFFFFEu);
    EXPECT_EQ(ReadLittleEndian32(raw), 0xFFFFFFFEu);
    std::vector<uint8_t> appended;
    AppendLittleEndian32(appended, 0xFFFFFFFEu);
    EXPECT_EQ(ReadLittleEndian32(appended.data()), 0xFFFFFFFEu);
}

}  // namespace
}  // namespace vlk
