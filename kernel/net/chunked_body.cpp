/*
 * Decodes a chunked body with a state machine that keeps its place between calls, so a piece may
 * end anywhere, even inside a size or between '\r' and '\n'. Chunk data is copied in runs, while
 * size lines, line ends and trailers go byte by byte. The caller must pass the same growing body
 * to each call, because its length is what the cap is measured against.
 */
#include "kernel/net/chunked_body.h"

#include <algorithm>

#include "kernel/net/encoding.h"

namespace vlk {

ChunkedBody::Status ChunkedBody::Fail(Failure why) {
    failure_ = why;
    phase_ = Phase::kFailed;
    return Status::kFailed;
}

ChunkedBody::Status ChunkedBody::Feed(std::string_view data, std::string& body) {
    size_t i = 0;
    while (i < data.size()) {
        switch (phase_) {
            case Phase::kDone:
                return Status::kDone;
            case Phase::kFailed:
                return Status::kFailed;
            case Phase::kData: {
                const size_t n = static_cast<size_t>(
                    std::min<uint64_t>(remaining_, static_cast<uint64_t>(data.size() - i)));
                body.append(data.substr(i, n));
                i += n;
                remaining_ -= n;
                // remaining_ is back at zero here, which the next size line relies on as it builds
                // its value in the same field.
                if (remaining_ == 0) phase_ = Phase::kDataEnd;
                continue;
            }
            default:
                break;
        }
        const char c = data[i++];
        // A '\r' belongs to a line end only when the '\n' follows at once.
        if (saw_cr_ && c != '\n') return Fail(Failure::kMalformed);
        // The flag outlives the call, so a '\n' that opens the next piece still completes this
        // line end.
        if (c == '\r') {
            saw_cr_ = true;
            continue;
        }
        const bool line_end = c == '\n';
        saw_cr_ = false;
        switch (phase_) {
            case Phase::kSize:
            case Phase::kExtension: {
                if (++line_bytes_ > kMaxSizeLine) return Fail(Failure::kMalformed);
                // Hex letters inside an extension must not count as size digits, hence -1 there.
                const int digit = phase_ == Phase::kSize ? HexDigitValue(c) : -1;
                if (digit >= 0) {
                    if (++digits_ > kMaxSizeDigits) return Fail(Failure::kMalformed);
                    // The size may not take the body past its cap; checked before the digit is
                    // added, so the value never overflows.
                    const uint64_t room = max_body_ - std::min(max_body_, body.size());
                    const auto value = static_cast<uint64_t>(digit);
                    // With room 100 and 6 parsed so far, digit 4 passes (96 / 16 = 6) and gives
                    // 100; digit 5 fails (95 / 16 = 5).
                    if (room < value || remaining_ > (room - value) / 16) {
                        return Fail(Failure::kTooLarge);
                    }
                    remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
                    break;
                }
                if (digits_ == 0) return Fail(Failure::kMalformed);
                if (!line_end) {
                    // After the digits: extensions (";name=value"), possibly after blanks.
                    if (phase_ == Phase::kSize && c != ';' && c != ' ' && c != '\t') {
                        return Fail(Failure::kMalformed);
                    }
                    phase_ = Phase::kExtension;
                    break;
                }
                // The trailer phase takes a zero count at '\n' as the empty last line, so the size
                // line's count must not carry over.
                line_bytes_ = 0;
                digits_ = 0;
                phase_ = remaining_ == 0 ? Phase::kTrailer : Phase::kData;
                break;
            }
            case Phase::kDataEnd:
                if (!line_end) return Fail(Failure::kMalformed);
                phase_ = Phase::kSize;
                break;
            case Phase::kTrailer:
                if (line_end) {
                    if (line_bytes_ == 0) {
                        phase_ = Phase::kDone;
                        return Status::kDone;
                    }
                    line_bytes_ = 0;
                    break;
                }
                ++line_bytes_;
                // Unlike line_bytes_, this total is not reset per line, so many short lines also
                // reach the cap.
                if (++trailer_bytes_ > kMaxTrailerBytes) return Fail(Failure::kTooLarge);
                break;
            default:
                break;
        }
    }
    // Reached in these two phases only when data is empty, as the loop returns otherwise.
    if (phase_ == Phase::kDone) return Status::kDone;
    if (phase_ == Phase::kFailed) return Status::kFailed;
    return Status::kNeedMore;
}

}  // namespace vlk
