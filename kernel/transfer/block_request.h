#pragma once
// BlockRequest: one block of a piece as a request, a cancel or a piece header names it on the
// wire, and as the transfer logic keeps track of it.

#include <cstdint>

namespace vlk {

// Wire integers of a request, a cancel or a piece header, as sent.
struct BlockRequest {
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
    friend bool operator==(const BlockRequest&, const BlockRequest&) = default;
};

}  // namespace vlk
