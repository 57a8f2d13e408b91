/*
 * Pins down a growable byte buffer in which reads, peeks, seeks and writes share one position, and
 * a write ends the content where it stops. An empty stream has position -1 rather than 0, and the
 * tests expect that state again after a full discard, a reset or a move. StreamOf supplies filled
 * streams whose position is at the end, so tests that read or overwrite seek first. Several tests
 * also follow the capacity, which changes separately from the length.
 */
#include "kernel/platform/byte_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace vlk {
namespace {

ByteStream StreamOf(std::string_view bytes) {
    ByteStream s;
    s.Write(bytes);
    return s;
}

TEST(ByteStream, EmptyStreamHasNoPositionAndNothingToRead) {
    ByteStream s(16);
    EXPECT_EQ(s.position(), -1);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.capacity(), 16);
    uint8_t b = 0;
    EXPECT_EQ(s.ReadByte(&b), -1);
    EXPECT_EQ(s.PeekByte(&b), -1);
    // With no content there is nothing to clamp to, so a seek gives -1 from the start, the current
    // position and the end alike.
    for (int origin : {0, 1, 2}) EXPECT_EQ(s.Seek(3, origin), -1);
    // The first write takes position -1 as 0.
    EXPECT_EQ(s.Write("ab", 2), 2);
    EXPECT_EQ(s.position(), 2);
    EXPECT_EQ(s.view(), "ab");
}

TEST(ByteStream, SeekClampsToContent) {
    struct Row {
        int64_t start;
        int64_t offset;
        int origin;
        int32_t expected;
    };
    // Origin 0 counts from the start, 1 from the current position and 2 from the end; the target
    // is then held within 0 to 10. From 4, an offset of -9 gives -5 and so 0, while -3 from the
    // end gives 7. The 64-bit extremes must be clamped before they are narrowed: INT64_MAX cut to
    // 32 bits would be -1 and land at the wrong end.
    const Row rows[] = {
        {0, 4, 0, 4},    {0, 99, 0, 10}, {0, -5, 0, 0}, {4, 3, 1, 7},          {4, -9, 1, 0},
        {4, 100, 1, 10}, {0, -3, 2, 7},  {0, 2, 2, 10}, {0, INT64_MAX, 1, 10}, {5, INT64_MIN, 1, 0},
    };
    for (const Row& r : rows) {
        ByteStream s = StreamOf("0123456789");
        s.Seek(r.start, 0);
        EXPECT_EQ(s.Seek(r.offset, r.origin), r.expected)
            << r.start << " " << r.offset << " " << r.origin;
        EXPECT_EQ(s.position(), r.expected);
    }
}

TEST(ByteStream, ReadAndPeekStopAtTheEnd) {
    ByteStream s = StreamOf("hello");
    s.Seek(3, 0);
    char buf[8] = {};
    // Only 2 of the 8 bytes asked for remain after position 3, so the count is cut to 2. Peek
    // leaves the position alone, and the Read below gets the same bytes.
    EXPECT_EQ(s.Peek(buf, 8), 2);
    EXPECT_EQ(s.position(), 3);
    EXPECT_EQ(s.Read(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "lo");
    EXPECT_EQ(s.position(), 5);
    // At the end a read returns -1, not 0.
    EXPECT_EQ(s.Read(buf, 1), -1);
}

TEST(ByteStream, WriteCutsOffWhatFollows) {
    ByteStream s = StreamOf("0123456789");
    s.Seek(4, 0);
    // Four kept bytes and two new ones make the length 6; the old "6789" behind the write is
    // dropped as well.
    EXPECT_EQ(s.Write("ab", 2), 2);
    EXPECT_EQ(s.view(), "0123ab");
    EXPECT_EQ(s.position(), 6);
    s.Seek(0, 0);
    // Even a write of zero bytes cuts the content at the position, so at 0 it empties the stream.
    // A negative count is refused with -1.
    EXPECT_EQ(s.Write("", 0), 0);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.Write("x", -1), -1);
}

TEST(ByteStream, ManySmallWritesGrowCapacityGeometrically) {
    ByteStream s;
    std::set<int32_t> capacities;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(s.WriteByte(static_cast<uint8_t>(i)), 1);
        capacities.insert(s.capacity());
    }
    EXPECT_EQ(s.length(), 100000);
    // Doubling from one byte, for example, passes 100000 at 131072 and shows 18 different
    // capacities.
    EXPECT_LT(capacities.size(), 20u);  // a reallocation per write would give 100000
    // WriteByte got the low 8 bits of the index: 99999 modulo 256 is 159.
    EXPECT_EQ(s.data()[99999], static_cast<uint8_t>(99999));
}

TEST(ByteStream, ReadTokenStopsAtTerminatorAndRefusesOthers) {
    struct Row {
        std::string input;
        int32_t max;
        bool ok;
        std::string token;
        int32_t position_after;
    };
    // The limit counts the terminator too: 31 digits and a colon fit in 32 bytes, while 32 digits
    // push the colon out of reach. On success the position is just past the terminator, so "123:"
    // ends at 4.
    const Row rows[] = {
        {"123:rest", 32, true, "123", 4},
        {":x", 32, true, "", 1},
        {"12a:", 32, false, "", 0},
        {"123", 32, false, "", 0},  // input ends without a terminator
        {std::string(31, '7') + ":", 32, true, std::string(31, '7'), 32},
        {std::string(32, '7') + ":", 32, false, "", 0},  // max bytes without terminator
        {std::string("1\0:", 3), 32, false, "", 0},      // a zero byte is never allowed
    };
    for (const Row& r : rows) {
        ByteStream s = StreamOf(r.input);
        s.Seek(0, 0);
        // One byte more than the largest limit, and zero-filled, so the token can be compared as a
        // C string.
        char out[33] = {};
        EXPECT_EQ(s.ReadToken("0123456789", ":", out, r.max), r.ok) << r.input;
        if (r.ok) {
            EXPECT_EQ(std::string(out), r.token);
            EXPECT_EQ(s.position(), r.position_after);
        }
    }
}

TEST(ByteStream, CommitScratchReplacesContent) {
    ByteStream s = StreamOf("old content");
    uint8_t* scratch = s.AcquireScratch(4);
    ASSERT_NE(scratch, nullptr);
    std::memcpy(scratch, "new!", 4);
    // Acquire, fill, commit is the required order. Only the 3 committed bytes of the 4 become
    // content, and the position ends behind them as after a write.
    EXPECT_TRUE(s.CommitScratch(3));
    EXPECT_EQ(s.view(), "new");
    EXPECT_EQ(s.position(), 3);

    // Pre-sizing: a stream of that capacity whose next writes overwrite from the start.
    ByteStream sized;
    sized.AcquireScratch(1000);
    sized.CommitScratch(1000);
    sized.Seek(0, 0);
    EXPECT_GE(sized.capacity(), 1000);
    sized.Write("abc", 3);
    EXPECT_EQ(sized.view(), "abc");

    // n <= 0 writes nothing.
    ByteStream empty;
    empty.AcquireScratch(8);
    EXPECT_TRUE(empty.CommitScratch(0));
    EXPECT_EQ(empty.length(), 0);
    EXPECT_EQ(empty.position(), -1);
}

TEST(ByteStream, DiscardFromEitherEnd) {
    struct Row {
        int32_t n;
        bool from_front;
        std::string expected;
    };
    // A count beyond the length is clamped: discarding 50 of 10 bytes empties the stream.
    const Row rows[] = {{3, true, "3456789"},
                        {3, false, "0123456"},
                        {0, true, "0123456789"},
                        {10, true, ""},
                        {50, false, ""}};
    for (const Row& r : rows) {
        ByteStream s = StreamOf("0123456789");
        s.Discard(r.n, r.from_front);
        EXPECT_EQ(s.view(), r.expected) << r.n << r.from_front;
        // Whichever end was cut, the position goes back to the start of what is left, or to -1
        // when nothing is.
        EXPECT_EQ(s.position(), r.expected.empty() ? -1 : 0);
    }
}

TEST(ByteStream, MovedFromStreamIsEmptyAndUsable) {
    ByteStream a = StreamOf("abc");
    ByteStream b = std::move(a);
    EXPECT_EQ(b.view(), "abc");
    EXPECT_EQ(a.capacity(), 0);  // NOLINT(bugprone-use-after-move): the state is specified
    EXPECT_EQ(a.position(), -1);
    EXPECT_EQ(a.Write("xy", 2), 2);
    EXPECT_EQ(a.view(), "xy");
}

TEST(ByteStream, ResetAndShrink) {
    ByteStream s = StreamOf("abcdef");
    s.Seek(2, 0);
    s.Write("x", 1);  // length 3, capacity larger
    s.Shrink();
    EXPECT_EQ(s.capacity(), 3);
    EXPECT_EQ(s.view(), "abx");

    const int32_t capacity = s.capacity();
    // Without release the memory stays but is zeroed, so old content cannot be read through
    // data(). Reset(true) gives up the memory too.
    s.Reset(false);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.position(), -1);
    EXPECT_EQ(s.capacity(), capacity);
    for (int32_t i = 0; i < capacity; ++i) EXPECT_EQ(s.data()[i], 0);
    s.Reset(true);
    EXPECT_EQ(s.capacity(), 0);
}

TEST(ByteStream, ReserveGrowsToExactlyTheSizeAsked) {
    ByteStream s = StreamOf("abc");
    ASSERT_TRUE(s.Reserve(1000));
    EXPECT_EQ(s.capacity(), 1000);
    EXPECT_EQ(s.view(), "abc");
    // Writes within the reserved size do not grow it; a smaller reservation changes nothing.
    s.Seek(0, 2);
    // The seek went to the end, so 3 + 997 bytes fill the reserved 1000 exactly.
    s.Write(std::string(997, 'x'));
    EXPECT_EQ(s.capacity(), 1000);
    ASSERT_TRUE(s.Reserve(10));
    EXPECT_EQ(s.capacity(), 1000);
}

}  // namespace
}  // namespace vlk
