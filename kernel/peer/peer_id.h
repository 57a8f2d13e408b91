#pragma once
// PeerId: the 20 bytes a peer names itself with in the handshake and towards trackers.
//
// A struct rather than a bare byte array so that a peer id and an info hash (both 20 bytes)
// cannot be passed for one another. A peer id that is not known yet is 20 zero bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vlk {

struct PeerId {
    static constexpr size_t kLength = 20;

    std::array<uint8_t, kLength> bytes{};

    // The first kLength bytes at data.
    static PeerId FromBytes(const uint8_t* data) {
        PeerId id;
        std::copy(data, data + kLength, id.bytes.begin());
        return id;
    }
    bool IsZero() const {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    friend bool operator==(const PeerId&, const PeerId&) = default;
};

// The first eight bytes of this client's own peer id; the other twelve are generated.
inline constexpr std::string_view kOwnPeerIdPrefix = "*QLN065-";

}  // namespace vlk
