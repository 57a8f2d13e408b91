#pragma once
// ChunkedBody: undoes "Transfer-Encoding: chunked" as the bytes come, in pieces of any size:
//
//   <hex size>[;extension]\r\n <size bytes>\r\n ... 0[;extension]\r\n [trailer lines] \r\n
//
// Lines may also end with a bare "\n". Everything is bounded, since the server is not trusted:
// a size line (with its extensions) is at most kMaxSizeLine bytes, a size has at most
// kMaxSizeDigits hexadecimal digits and may not take the body past its cap (checked before the
// digits are added, so the parse never overflows), and the trailer lines together are at most
// kMaxTrailerBytes. Bytes after the final empty line are not body and are ignored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlk {

class ChunkedBody {
public:
    enum class Status { kNeedMore, kDone, kFailed };
    enum class Failure { kNone, kMalformed, kTooLarge };

    static constexpr size_t kMaxSizeLine = 1024;
    static constexpr size_t kMaxSizeDigits = 16;
    static constexpr size_t kMaxTrailerBytes = 8 * 1024;

    // max_body: the most decoded bytes the body may have.
    explicit ChunkedBody(size_t max_body) : max_body_(max_body) {}

    // Decodes data and appends the body bytes in it to body (which holds the body so far).
    // kDone once the last chunk and its trailer have come; kFailed (failure() tells why) on a
    // malformed or oversized body; after either, further data is ignored.
    Status Feed(std::string_view data, std::string& body);

    Failure failure() const { return failure_; }
    bool done() const { return phase_ == Phase::kDone; }

private:
    enum class Phase {
        kSize,       // hexadecimal digits of a chunk size
        kExtension,  // after the digits, up to the line end
        kData,       // remaining_ bytes of chunk data
        kDataEnd,    // the line end after chunk data
        kTrailer,    // trailer lines, up to an empty one
        kDone,
        kFailed
    };

    Status Fail(Failure why);

    size_t max_body_;
    Phase phase_ = Phase::kSize;
    Failure failure_ = Failure::kNone;
    uint64_t remaining_ = 0;  // chunk size being parsed, then data bytes still to come
    size_t digits_ = 0;       // hexadecimal digits of the size so far
    size_t line_bytes_ = 0;   // bytes of the current size or trailer line
    size_t trailer_bytes_ = 0;
    bool saw_cr_ = false;  // a '\r' of a line end came
};

}  // namespace vlk
