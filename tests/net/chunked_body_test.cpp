/*
 * Runs chunked HTTP bodies through ChunkedBody and checks the final status, the decoded bytes and
 * the failure reason. A table pairs each wire text with its expected outcome, and Decode plays
 * that text through a fresh decoder for one list of cut points. The test loop builds those lists,
 * so a size line, a CR LF pair, chunk data and a trailer each get split between two Feed calls,
 * and the decoder has to carry its state across.
 */
#include "kernel/net/chunked_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vlk {
namespace {

using Status = ChunkedBody::Status;
using Failure = ChunkedBody::Failure;

// 64 is 40 in hexadecimal: the row with size 40 fills the cap exactly, and the one with size 41 is
// a single byte over.
constexpr size_t kCap = 64;

// What is left after the last piece. The body also holds what was decoded before a failure.
struct Result {
    Status status;
    std::string body;
    Failure failure;
};

// Feeds wire in pieces cut at the given points (sorted, within the wire).
Result Decode(const std::string& wire, size_t cap, const std::vector<size_t>& cuts) {
    ChunkedBody decoder(cap);
    Result result{Status::kNeedMore, {}, Failure::kNone};
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the wire closes the last piece. With five bytes and cuts {2} the pieces are [0,
    // 2) and [2, 5); with no cuts there is one Feed.
    ends.push_back(wire.size());
    for (const size_t end : ends) {
        // Feeding goes on after kDone or kFailed, and the last status wins. The rows pass only if
        // a finished or failed decoder repeats its answer and adds nothing more to the body.
        result.status = decoder.Feed(std::string_view(wire).substr(from, end - from), result.body);
        from = end;
    }
    result.failure = decoder.failure();
    return result;
}

// Every row is decoded whole, one byte per read, and cut in two at every point: the outcome is
// the same however the bytes come.
TEST(ChunkedBody, DecodesAndBoundsInPiecesOfAnySize) {
    struct Row {
        const char* name;
        std::string wire;
        // Bounds the whole body, not one chunk: sizes 30 and 11 are 48 + 17 = 65, so the second
        // size line fails with 48 bytes already delivered. SIZE_MAX takes the cap out of play
        // where the size digits are on test.
        size_t cap;
        Status status;
        std::string body;
        Failure failure;
    } rows[] = {
        {"two chunks and a trailer", "5\r\nhello\r\n6\r\n world\r\n0\r\nExpires: never\r\n\r\n",
         kCap, Status::kDone, "hello world", Failure::kNone},
        {"bare newlines and extensions", "5;name=\"v\"\nhello\n0;last\n\n", kCap, Status::kDone,
         "hello", Failure::kNone},
        {"blanks before an extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", kCap, Status::kDone, "hello",
         Failure::kNone},
        {"hexadecimal in either case, leading zeros",
         "0A\r\n0123456789\r\n00b\r\nabcdefghijk\r\n0\r\n\r\n", kCap, Status::kDone,
         "0123456789abcdefghijk", Failure::kNone},
        {"chunk bytes that look like framing", "7\r\n0\r\n\r\nab\r\n0\r\n\r\n", kCap, Status::kDone,
         "0\r\n\r\nab", Failure::kNone},
        {"bytes after the end are not body", "0\r\n\r\n5\r\nhello\r\n", kCap, Status::kDone, "",
         Failure::kNone},
        {"exactly the cap", "40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n", kCap, Status::kDone,
         std::string(64, 'x'), Failure::kNone},
        {"no last chunk yet", "5\r\nhello\r\n", kCap, Status::kNeedMore, "hello", Failure::kNone},
        {"trailer not ended yet", "0\r\nX: y\r\n", kCap, Status::kNeedMore, "", Failure::kNone},
        {"size without digits", "\r\nhello", kCap, Status::kFailed, "", Failure::kMalformed},
        {"extension without a size", ";x\r\n", kCap, Status::kFailed, "", Failure::kMalformed},
        {"size with a sign", "-5\r\n", kCap, Status::kFailed, "", Failure::kMalformed},
        {"size not hexadecimal", "5g\r\nhello\r\n", kCap, Status::kFailed, "", Failure::kMalformed},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", kCap, Status::kFailed, "hello",
         Failure::kMalformed},
        {"CR without LF", "5\rhello", kCap, Status::kFailed, "", Failure::kMalformed},
        {"size line over its bound", "5;" + std::string(ChunkedBody::kMaxSizeLine, 'x'), kCap,
         Status::kFailed, "", Failure::kMalformed},
        {"more digits than a size may have",
         std::string(ChunkedBody::kMaxSizeDigits, '0') + "1\r\n", SIZE_MAX, Status::kFailed, "",
         Failure::kMalformed},
        {"the largest size the digits hold", "ffffffffffffffff\r\nab", SIZE_MAX, Status::kNeedMore,
         "ab", Failure::kNone},
        {"one chunk over the cap", "41\r\n", kCap, Status::kFailed, "", Failure::kTooLarge},
        {"a size that would overflow", "fffffffffffffff\r\n", kCap, Status::kFailed, "",
         Failure::kTooLarge},
        {"chunks adding up over the cap", "30\r\n" + std::string(48, 'x') + "\r\n11\r\n", kCap,
         Status::kFailed, std::string(48, 'x'), Failure::kTooLarge},
        {"trailer over its bound",
         "0\r\nX: " + std::string(ChunkedBody::kMaxTrailerBytes, 'y') + "\r\n\r\n", kCap,
         Status::kFailed, "", Failure::kTooLarge},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<size_t>> ways = {{}};
        std::vector<size_t> bytewise;
        // Cuts stay inside the wire, so no piece is empty. Three bytes give the ways {}, {1}, {2}
        // and {1, 2}.
        for (size_t i = 1; i < row.wire.size(); ++i) {
            bytewise.push_back(i);
            ways.push_back({i});
        }
        ways.push_back(bytewise);
        for (const auto& cuts : ways) {
            const Result result = Decode(row.wire, row.cap, cuts);
            ASSERT_EQ(result.status, row.status) << cuts.size() << " cuts";
            ASSERT_EQ(result.body, row.body) << cuts.size() << " cuts";
            ASSERT_EQ(result.failure, row.failure) << cuts.size() << " cuts";
        }
    }
}

}  // namespace
}  // namespace vlk
